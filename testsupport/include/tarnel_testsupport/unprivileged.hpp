// Tests of what file modes refuse, when the suite runs as root (as CI does):
// root reads and writes through any mode, so such a test runs itself once
// more as an unprivileged user instead of being skipped.
#pragma once

#include <linux/capability.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include "tarnel_test_paths.hpp"

namespace tarnel_testsupport {

// True when the test should hand itself to run_current_test_unprivileged():
// the process runs as root with the power to override file modes (root
// without it, as scripts/test_as_user.py may run the suite, is held by file
// modes as anyone is and runs the test itself).
inline bool running_as_root() {
    if (::geteuid() != 0) return false;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) == 0) {
            const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
            return (caps >> CAP_DAC_OVERRIDE & 1) != 0;
        }
    }
    return true;
}

// Runs the current test alone in another run of this test program, started
// by `launcher` (a shell command line that the program and its filter
// follow); returns its wait status, and what it printed in `out`.
inline int run_current_test_again(const std::string& launcher, std::string& out) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string cmd = launcher + " '" + self + "' '--gtest_filter=" + info->test_suite_name() + "." +
                            info->name() + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    return ::pclose(p);
}

// The outcome of that run is this test's: it passed there, and a skip there
// is a failure here.
inline void expect_passed_there(int status, const std::string& out) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
}

// Runs the current test alone in a copy of this test program as the user
// nobody (cmake/run_unprivileged.sh) and fails unless it ran there and
// passed.
inline void run_current_test_unprivileged() {
    std::string out;
    const int status = run_current_test_again("bash '" + std::string(TARNEL_SOURCE_DIR) + "/cmake/run_unprivileged.sh'", out);
    expect_passed_there(status, out);
}

}  // namespace tarnel_testsupport

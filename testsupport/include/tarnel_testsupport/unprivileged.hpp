// Tests of what file modes refuse, when the suite runs as root (as CI does):
// root reads and writes through any mode, so such a test runs itself once
// more as an unprivileged user instead of being skipped.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include "tarnel_test_paths.hpp"

namespace tarnel_testsupport {

// True when the test should hand itself to run_current_test_unprivileged():
// the process runs as root.
inline bool running_as_root() { return ::geteuid() == 0; }

// Runs the current test alone in a copy of this test program as the user
// nobody (cmake/run_unprivileged.sh) and fails unless it ran there and
// passed: a skip there is a failure here.
inline void run_current_test_unprivileged() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    ASSERT_NE(info, nullptr);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string script = std::string(TARNEL_SOURCE_DIR) + "/cmake/run_unprivileged.sh";
    std::string cmd = "bash '" + script + "' '" + self + "' '--gtest_filter=" + info->test_suite_name() + "." +
                      info->name() + "' 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr) << cmd;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
}

}  // namespace tarnel_testsupport

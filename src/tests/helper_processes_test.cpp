// A helper process a test starts (the browser rig's display, a server, a run
// of the test program) ends with the test, even when the test is killed
// outright, as a time-out kills it: nothing is left running.
#include "src/tests/browser_rig.hpp"
#include "tarnel_testsupport/test_helpers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Gone, or dead and waiting for its new parent to collect it.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

// Waits for `pid` to end; the limit only bounds a hang.
bool ends_within_a_minute(pid_t pid) {
    for (int i = 0; i < 6000; ++i) {
        if (ended(pid)) return true;
        ::usleep(10000);
    }
    return false;
}

// A helper a stand-in test started: its pid, and the number of its display
// for a display (else -1).
struct Helper {
    pid_t pid = -1;
    int display = -1;
};

// Runs `start` in a stand-in test process that reports the helper and then
// waits to be killed; kills it with SIGKILL and returns the helper.
template <class Start>
Helper helper_of_a_killed_test(Start start) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t test = tarnel_testsupport::fork_helper();
    if (test == 0) {
        ::close(fds[0]);
        const Helper helper = start();
        (void)!::write(fds[1], &helper, sizeof helper);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    Helper helper;
    if (::read(fds[0], &helper, sizeof helper) != static_cast<ssize_t>(sizeof helper)) helper = {};
    ::close(fds[0]);
    ::kill(test, SIGKILL);
    ::waitpid(test, nullptr, 0);
    return helper;
}

}  // namespace

// The display ends, and takes its socket and lock in /tmp with it: a stale
// pair would be found by the next display of that number.
TEST(HelperProcesses, TheRigsDisplayEndsWithAKilledTest) {
    const Helper display = helper_of_a_killed_test([] {
        auto* xvfb = new mavo_agent_lib::testing::Xvfb();  // never destroyed: the test is killed
        if (xvfb->display().empty()) return Helper{};
        return Helper{xvfb->pid(), std::atoi(xvfb->display().c_str() + 1)};
    });
    ASSERT_GT(display.pid, 0) << "no display (is Xvfb installed?)";
    EXPECT_TRUE(ends_within_a_minute(display.pid)) << "Xvfb " << display.pid << " outlived its test";
    if (!ended(display.pid)) ::kill(display.pid, SIGKILL);
    const std::string number = std::to_string(display.display);
    EXPECT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X" + number)) << "the socket of display :" << number;
    EXPECT_FALSE(std::filesystem::exists("/tmp/.X" + number + "-lock")) << "the lock of display :" << number;
}

TEST(HelperProcesses, AForkedHelperEndsWithAKilledTest) {
    const pid_t helper = helper_of_a_killed_test([] {
        const pid_t pid = tarnel_testsupport::fork_helper();
        if (pid == 0) {
            ::execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return Helper{pid};
    }).pid;
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(ends_within_a_minute(helper)) << "helper " << helper << " outlived its test";
    if (!ended(helper)) ::kill(helper, SIGKILL);
}

// A helper process a test starts (the browser rig's display, a server, a run
// of the test program) ends with the test, even when the test is killed
// outright, as a time-out kills it: nothing is left running.
#include "src/tests/browser_rig.hpp"
#include "tarnel_testsupport/test_helpers.hpp"

#include <gtest/gtest.h>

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

// Runs `start` in a stand-in test process that reports the helper's pid
// and then waits to be killed; kills it with SIGKILL and returns that pid.
template <class Start>
pid_t helper_of_a_killed_test(Start start) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t test = tarnel_testsupport::fork_helper();
    if (test == 0) {
        ::close(fds[0]);
        const pid_t helper = start();
        (void)!::write(fds[1], &helper, sizeof helper);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    pid_t helper = -1;
    if (::read(fds[0], &helper, sizeof helper) != static_cast<ssize_t>(sizeof helper)) helper = -1;
    ::close(fds[0]);
    ::kill(test, SIGKILL);
    ::waitpid(test, nullptr, 0);
    return helper;
}

}  // namespace

TEST(HelperProcesses, TheRigsDisplayEndsWithAKilledTest) {
    const pid_t display = helper_of_a_killed_test([] {
        auto* xvfb = new mavo_agent_lib::testing::Xvfb();  // never destroyed: the test is killed
        return xvfb->display().empty() ? pid_t{-1} : xvfb->pid();
    });
    ASSERT_GT(display, 0) << "no display (is Xvfb installed?)";
    EXPECT_TRUE(ends_within_a_minute(display)) << "Xvfb " << display << " outlived its test";
    if (!ended(display)) ::kill(display, SIGKILL);
}

TEST(HelperProcesses, AForkedHelperEndsWithAKilledTest) {
    const pid_t helper = helper_of_a_killed_test([] {
        const pid_t pid = tarnel_testsupport::fork_helper();
        if (pid == 0) {
            ::execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    });
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(ends_within_a_minute(helper)) << "helper " << helper << " outlived its test";
    if (!ended(helper)) ::kill(helper, SIGKILL);
}

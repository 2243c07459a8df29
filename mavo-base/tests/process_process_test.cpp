/*
 * Runs real child processes through run() and checks what comes back: captured output, exit code
 * or signal, the timed_out and cancelled flags, or the error when nothing could be started. A
 * non-zero exit or a kill is still a value; the error side is for a program that did not start, so
 * the tests check has_value() before reading fields. Scripts go through sh(), which builds a
 * Command that later lines may adjust before run(). The tests that end long sleeps also bound the
 * elapsed time, so a surviving process fails the check.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "mavo_base/process/process.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace process_process_test {

using namespace mavo_base::process;
using namespace std::chrono_literals;

// The script stays one argument after -c, so quotes, redirections and "&" in it are the shell's
// work, not that of run().
Command sh(std::string script) { return Command{.argv = {"/bin/sh", "-c", std::move(script)}}; }

TEST(Process, CapturesOutputAndExitCode) {
    auto r = run(sh("printf 'out'; printf 'err' >&2; exit 3"));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");
    EXPECT_EQ(r->status.code, 3);
    // A normal exit fills code and leaves signal empty; ReportsDeathBySignal checks the reverse.
    EXPECT_FALSE(r->status.signal.has_value());
    EXPECT_FALSE(r->status.success());
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->status.to_string(), "exit status: 3");
}

TEST(Process, FindsProgramsOnPathWithoutAShell) {
    // The argument reaches the program as it is: no globbing, no expansion.
    auto r = run(Command{.argv = {"echo", "$HOME *"}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "$HOME *\n");
    EXPECT_TRUE(r->status.success());
}

TEST(Process, DrainsLargeOutputOnBothStreamsWithoutDeadlock) {
    // Far more than a pipe buffer on each stream, written at the same time.
    auto r = run(sh("head -c 3000000 /dev/zero >&2 & head -c 3000000 /dev/zero; wait"));
    // Reading one stream to its end before the other would hang here: the writer on the unread
    // pipe blocks once it is full, and the shell's wait then does not return.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out.size(), 3000000u);
    EXPECT_EQ(r->err.size(), 3000000u);
    EXPECT_TRUE(r->status.success());
}

TEST(Process, MergedStreamsKeepTheirOrder) {
    Command c = sh("echo a; echo b >&2; echo c");
    // Order across the two descriptors can only be kept if both write to one stream. With separate
    // pipes nothing would tell that "b" came between "a" and "c".
    c.merge_stderr = true;
    auto r = run(c);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "a\nb\nc\n");
    EXPECT_EQ(r->err, "");
}

TEST(Process, StandardInputIsEmpty) {
    // cat copies its input until end of file, so an input left open would block it. The timeout
    // turns that hang into a failed check.
    auto r = run(Command{.argv = {"cat"}, .timeout = 5000ms});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "");
    EXPECT_TRUE(r->status.success());
    EXPECT_FALSE(r->timed_out);
}

TEST(Process, ReportsDeathBySignal) {
    // $$ is the shell's own process id, so the direct child dies by the signal instead of exiting
    // with a code.
    auto r = run(sh("kill -TERM $$"));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->status.code.has_value());
    EXPECT_EQ(r->status.signal, SIGTERM);
    EXPECT_EQ(r->status.to_string(), "signal: 15 (SIGTERM)");
}

TEST(Process, TimeOutKillsTheWholeGroup) {
    // The background sleep inherits the output pipe: unless the group is
    // killed, reading would wait for it.
    Command c = sh("echo started; sleep 300 & sleep 300");
    // One sleep runs in the background and one in the foreground, so the shell and both sleeps are
    // alive when the 300 ms run out.
    c.timeout = 300ms;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run(c);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status.signal, SIGKILL);
    // Output read before the kill is kept in the result.
    EXPECT_EQ(r->out, "started\n");
    // Unkilled, the sleeps would hold the pipe for minutes: the bound only
    // ends that hang.
    EXPECT_LT(took, 60s);
}

TEST(Process, ChildThatClosesItsOutputStillTimesOut) {
    // Both pipes reach end of file at once while the process lives on. The deadline therefore has
    // to cover the wait for the exit as well as the reading.
    Command c = sh("exec >/dev/null 2>&1; sleep 300");
    c.timeout = 300ms;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run(c);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);  // the sleep's own end is minutes away
}

// A stop ends the child's whole group, whether it writes, keeps its output
// open without writing, or has closed it; a child not stopped runs on.
TEST(Process, AStopKillsTheWholeGroup) {
    // The endless writer matters because its pipe has data ready nearly all the time: a stop
    // looked at only when reading goes idle might not be noticed.
    for (const std::string script : {"echo started; sleep 300 & sleep 300", "exec >/dev/null 2>&1; sleep 300",
                                     "echo started; while :; do echo more; done"}) {
        SCOPED_TRACE(script);
        Command c = sh(script);
        const auto t0 = std::chrono::steady_clock::now();
        // The callback answers false for the first 300 ms, so asking it once at the start would
        // not be enough.
        c.cancelled = [t0] { return std::chrono::steady_clock::now() - t0 > 300ms; };
        auto r = run(c);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->cancelled);
        EXPECT_FALSE(r->timed_out);
        EXPECT_EQ(r->status.signal, SIGKILL);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
    }
    Command quick = sh("sleep 0.3; echo done");
    quick.cancelled = [] { return false; };
    auto r = run(quick);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->cancelled);
    EXPECT_EQ(r->out, "done\n");
    EXPECT_TRUE(r->status.success());
}

TEST(Process, WorkingFolderAndEnvironment) {
    // canonical() resolves symbolic links, so the text can be compared with the path pwd prints.
    const auto dir = std::filesystem::canonical(std::filesystem::path(::testing::TempDir()));
    ::setenv("MAVO_PROC_TEST_DROP", "gone", 1);
    ::setenv("MAVO_PROC_TEST_KEEP", "kept", 1);
    // The bars keep an empty value visible: the removed variable shows up as nothing between them,
    // "one two||kept".
    Command c = sh("pwd; echo \"$MAVO_X|$MAVO_PROC_TEST_DROP|$MAVO_PROC_TEST_KEEP\"");
    c.cwd = dir;
    c.env = {{"MAVO_X", "one two"}};
    c.env_remove = {"MAVO_PROC_TEST_DROP"};
    auto r = run(c);
    ::unsetenv("MAVO_PROC_TEST_DROP");
    ::unsetenv("MAVO_PROC_TEST_KEEP");
    // Both variables are cleared before this check because a failing ASSERT leaves the test at
    // once and would leave them set for later tests.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, dir.string() + "\none two||kept\n");
}

TEST(Process, FailureToStartIsAnErrorWithTheOsText) {
    auto missing = run(Command{.argv = {"/nonexistent/program"}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    EXPECT_EQ(missing.error().code, ENOENT);

    // A name without a slash is searched for on PATH, and a fruitless search has to give the same
    // code as a missing absolute path.
    auto not_on_path = run(Command{.argv = {"mavo-no-such-program-xyz"}});
    ASSERT_FALSE(not_on_path.has_value());
    EXPECT_EQ(not_on_path.error().code, ENOENT);

    const tarnel_testsupport::ScratchFolder scratch("mavo_not_executable_");
    const auto file = scratch.path() / "program";
    // The temporary stream is destroyed at the end of this statement, so the text is written and
    // the file closed before its mode changes and it is run.
    std::ofstream(file) << "#!/bin/sh\necho hi\n";
    ::chmod(file.c_str(), 0644);
    auto denied = run(Command{.argv = {file.string()}});
    std::filesystem::remove(file);
    // Mode 0644 has no execute bit. For root a successful start is tolerated; for other users the
    // error is required, and wherever there is an error its text is checked.
    if (::geteuid() != 0 || !denied.has_value()) {
        ASSERT_FALSE(denied.has_value());
        EXPECT_EQ(denied.error().message, "Permission denied (os error 13)");
    }

    // The program itself exists; the ENOENT comes from the working folder.
    auto bad_cwd = run(Command{.argv = {"true"}, .cwd = "/nonexistent/folder"});
    ASSERT_FALSE(bad_cwd.has_value());
    EXPECT_EQ(bad_cwd.error().code, ENOENT);

    // An empty argv names no program and has to come back as an error.
    EXPECT_FALSE(run(Command{}).has_value());
}

}  // namespace process_process_test

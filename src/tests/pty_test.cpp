// The pseudo-terminal against a real bash.

#include "src/pty/pty.hpp"
#include "src/shell_session/session.hpp"
#include "src/shell_session/shaping.hpp"

#include "tarnel_testsupport/temp_folder.hpp"
#include "tarnel_testsupport/test_helpers.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/syscall.h>
#include <thread>
#include <termios.h>
#include <unistd.h>

namespace mavo_agent_lib {
namespace pty_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads until `done` holds for everything read so far, or the limit passes
// (it only bounds a hang).
std::string read_until(pty::Pty& p, const std::function<bool(const std::string&)>& done,
                       std::chrono::seconds limit = 60s) {
    std::string all;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto got = p.read();
        if (!got) break;
        all += *got;
        if (done(all)) break;
    }
    return all;
}

bool at_prompt(const std::string& s) { return shell_session::ends_at_prompt(s); }

std::string after(const std::string& s, const std::string& marker) {
    auto at = s.find(marker);
    return at == std::string::npos ? std::string() : s.substr(at + marker.size());
}

// Terminal descriptors this process holds.
int pty_fds() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(e.path(), ec).string();
        if (target == "/dev/ptmx" || target.starts_with("/dev/pts/")) ++n;
    }
    return n;
}

bool process_gone(pid_t pid) {
    return tarnel_testsupport::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

struct Bash {
    pty::PtyPtr p;
    explicit Bash(std::optional<fs::path> cwd = std::nullopt) {
        auto spawned = pty::posix::spawn(shell_session::shell_spawn_options(cwd));
        EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error());
        p = std::move(*spawned);
        read_until(*p, at_prompt);
    }
    // Runs a line and gives what came after the marker echoed by it.
    std::string run(const std::string& line) {
        EXPECT_TRUE(p->write(line + "; echo __E''ND__\r").has_value());
        auto out = read_until(*p, [](const std::string& s) { return s.find("__END__") != std::string::npos && at_prompt(s); });
        auto at = out.find("__END__");
        auto start = out.find('\n');
        return at == std::string::npos || start == std::string::npos || start > at ? out : out.substr(start + 1, at - start - 1);
    }
};

TEST(Pty, RunsARealShellInItsFolderWithItsEnvironment) {
    const tarnel_testsupport::ScratchFolder dir_folder("tarnel-pty-");
    const fs::path dir = dir_folder.path();
    fs::create_directories(dir);
    Bash b(dir);
    auto out = b.run("pwd; echo \"$TERM $PAGER $GIT_PAGER\"; locale charmap; echo $PS2");
    EXPECT_NE(out.find(fs::canonical(dir).string()), std::string::npos) << out;
    EXPECT_NE(out.find("xterm-256color cat cat"), std::string::npos) << out;
    EXPECT_NE(out.find("UTF-8"), std::string::npos) << out;
    EXPECT_TRUE(b.p->pid().has_value());
    fs::remove_all(dir);
}

// What a program wrote reaches the terminal's reading side a moment after
// the write (the kernel hands it over in the background, later still on a
// busy machine). Until it has been read, the terminal is never called
// drained: a state seen after the write must not be matched with output
// that lacks it (a command would end before its last lines).
TEST(Pty, WhatAProgramWroteIsNeverCalledDrainedBeforeItIsRead) {
    Bash b;
    // The shell's own terminal, written to as a program in it writes.
    const int program_side = ::open(("/proc/" + std::to_string(*b.p->pid()) + "/fd/1").c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(program_side, 0) << std::strerror(errno);
    int called_drained = 0;
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(::write(program_side, "x", 1), 1);
        if (b.p->output_drained()) ++called_drained;
        std::string got = read_until(*b.p, [](const std::string& s) { return s.find('x') != std::string::npos; });
        ASSERT_NE(got.find('x'), std::string::npos);
        ASSERT_TRUE(tarnel_testsupport::eventually([&] { return b.p->output_drained(); }));
    }
    ::close(program_side);
    EXPECT_EQ(called_drained, 0) << "of 2000 writes";
}

// A line typed while a job that reads nothing holds the terminal counts as
// unread at once, not only once the kernel has handed it over: a look right
// after typing must not take the terminal for one with nothing left to read.
TEST(Pty, ALineTypedCountsAsUnreadAtOnce) {
    Bash b;
    ASSERT_TRUE(b.p->write("sleep 1000\r").has_value());
    ASSERT_TRUE(tarnel_testsupport::eventually([&] {
        const auto st = b.p->terminal_state();
        return st.known && !st.shell_holds;
    }));
    // The shell's own terminal, where the test drops what was typed.
    const int program_side = ::open(("/proc/" + std::to_string(*b.p->pid()) + "/fd/0").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(program_side, 0) << std::strerror(errno);
    int uncounted = 0;
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(::tcflush(program_side, TCIFLUSH), 0);
        ASSERT_TRUE(b.p->write("y\r").has_value());
        if (b.p->terminal_state().unread_input == 0) ++uncounted;
    }
    ::close(program_side);
    EXPECT_EQ(uncounted, 0) << "of 500 lines";
    ASSERT_TRUE(b.p->send_ctrl_c().has_value());
}

TEST(Pty, StartsAt80By25AndResizes) {
    Bash b;
    EXPECT_NE(b.run("stty size").find("25 80"), std::string::npos);
    ASSERT_TRUE(b.p->resize(30, 120).has_value());
    EXPECT_NE(b.run("stty size").find("30 120"), std::string::npos);
}

TEST(Pty, ContinuationPromptIsNotAPrompt) {
    Bash b;
    ASSERT_TRUE(b.p->write("echo 'a\r").has_value());
    auto out = read_until(*b.p, [](const std::string& s) { return s.find("... ") != std::string::npos; });
    EXPECT_NE(out.find("... "), std::string::npos) << out;
    EXPECT_FALSE(shell_session::ends_at_prompt(out)) << out;
    ASSERT_TRUE(b.p->write("b'\r").has_value());
    out = read_until(*b.p, at_prompt);
    EXPECT_TRUE(at_prompt(out)) << out;
}

TEST(Pty, CtrlCInterruptsTheForegroundCommand) {
    Bash b;
    // Interrupted once the command runs (not after a guessed while): the
    // prompt comes back and the command is gone long before its own end.
    ASSERT_TRUE(b.p->write("sleep 1000\r").has_value());
    const auto shell = static_cast<pid_t>(*b.p->pid());
    pid_t job = 0;
    ASSERT_TRUE(tarnel_testsupport::eventually([&] { return (job = tarnel_testsupport::descendant_running("sleep 1000", shell)) != 0; }));
    ASSERT_TRUE(b.p->send_ctrl_c().has_value());
    auto out = read_until(*b.p, [](const std::string& s) { return s.find("sleep 1000") != std::string::npos && at_prompt(s); });
    EXPECT_TRUE(at_prompt(out)) << out;
    EXPECT_TRUE(process_gone(job));
}

// The place the shell waits at for its keys: the same at each of its main
// prompts, another while its line editor reads a line for a builtin; none
// while a job holds the terminal.
TEST(Pty, TheShellsWaitAtItsPromptIsToldFromOtherWaits) {
    Bash b;
    std::optional<pty::Pty::WaitSite> prompt, again, builtin;
    ASSERT_TRUE(tarnel_testsupport::eventually([&] { return (prompt = b.p->program_wait_site()).has_value(); }));
    ASSERT_TRUE(b.p->write("read -e -p 'Name: ' x\r").has_value());
    read_until(*b.p, [](const std::string& s) { return s.ends_with("Name: "); });
    ASSERT_TRUE(tarnel_testsupport::eventually([&] {
        builtin = b.p->program_wait_site();
        return builtin && builtin != prompt;
    }));
    EXPECT_EQ(builtin->stack, prompt->stack);
    ASSERT_TRUE(b.p->write("ann\r").has_value());
    read_until(*b.p, at_prompt);
    ASSERT_TRUE(tarnel_testsupport::eventually([&] { return (again = b.p->program_wait_site()) == prompt; }));
    ASSERT_TRUE(b.p->write("sleep 1004\r").has_value());
    ASSERT_TRUE(tarnel_testsupport::eventually([&] { return b.p->job_in_foreground(); }));
    EXPECT_FALSE(b.p->program_wait_site().has_value());
    EXPECT_TRUE(b.p->interrupt_foreground_job());
}

// The agent's interrupt signals what holds the terminal (a job, or the shell
// running a command line), and only while it takes Ctrl+C as a signal: never
// the shell's line editor (the signal would drop the line the user has typed
// there) nor a program that reads its keys raw (the key is its own to take).
// Input that was never read is dropped, as a typed Ctrl+C drops it.
TEST(Pty, OnlyWhatTakesCtrlCAsASignalIsSignalled) {
    Bash b;
    const auto shell = static_cast<pid_t>(*b.p->pid());
    EXPECT_FALSE(b.p->interrupt_foreground_job());
    ASSERT_TRUE(b.p->write("sleep 1001\r").has_value());
    pid_t job = 0;
    ASSERT_TRUE(tarnel_testsupport::eventually([&] { return (job = tarnel_testsupport::descendant_running("sleep 1001", shell)) != 0; }));
    // Typed ahead while the job runs; the job never reads it.
    ASSERT_TRUE(b.p->write("echo NEVER-''RUN\r").has_value());
    ASSERT_TRUE(tarnel_testsupport::eventually([&] { return b.p->terminal_state().unread_input > 0; }));
    EXPECT_TRUE(b.p->interrupt_foreground_job());
    EXPECT_TRUE(process_gone(job));
    std::string out = read_until(*b.p, at_prompt);
    out += b.run("echo AFTER");
    EXPECT_EQ(out.find("NEVER-RUN"), std::string::npos) << out;

    // The shell itself busy with a command line, not at its line editor.
    ASSERT_TRUE(b.p->write("while :; do :; done\r").has_value());
    ASSERT_TRUE(tarnel_testsupport::eventually([&] {
        auto st = b.p->terminal_state();
        return st.shell_holds && st.canonical;
    }));
    EXPECT_TRUE(b.p->interrupt_foreground_job());
    EXPECT_TRUE(at_prompt(read_until(*b.p, at_prompt)));

    // Signals turned off in line mode (left behind by an earlier command):
    // the typed key would only be a character of a line, the job runs on.
    ASSERT_TRUE(b.p->write("stty -isig; sleep 1002\r").has_value());
    ASSERT_TRUE(tarnel_testsupport::eventually([&] { return (job = tarnel_testsupport::descendant_running("sleep 1002", shell)) != 0; }));
    EXPECT_TRUE(b.p->interrupt_foreground_job());
    EXPECT_TRUE(process_gone(job));
    EXPECT_TRUE(at_prompt(read_until(*b.p, at_prompt)));

    // A job that reads key by key with signals off takes Ctrl+C as a key.
    ASSERT_TRUE(b.p->write("stty raw -isig; sleep 1003\r").has_value());
    ASSERT_TRUE(tarnel_testsupport::eventually([&] { return (job = tarnel_testsupport::descendant_running("sleep 1003", shell)) != 0; }));
    ASSERT_TRUE(tarnel_testsupport::eventually([&] { return !b.p->terminal_state().canonical; }));
    EXPECT_FALSE(b.p->interrupt_foreground_job());
    EXPECT_EQ(::kill(job, 0), 0);
    ::kill(job, SIGKILL);
}

// Input far larger than the terminal holds, for a program that reads it slowly
// (a busy machine, or a job that works on each line): the write waits as
// long as the program goes on reading, and every line arrives.
TEST(Pty, AWriteWaitsForAProgramThatReadsSlowly) {
    Bash b;
    ASSERT_TRUE(b.p->write("n=0; while IFS= read -r l; do n=$((n+${#l}/4000)); sleep 0.15; done; echo COUNT=$n\r").has_value());
    ASSERT_TRUE(tarnel_testsupport::eventually([&] {
        return b.p->terminal_state().canonical && b.p->foreground_reads_terminal().value_or(false);
    }));
    std::string lines;
    for (int i = 0; i < 40; ++i) lines += std::string(4000, 'x') + "\n";
    auto written = b.p->write(lines + "\x04");
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error());
    auto out = read_until(*b.p, [](const std::string& s) { return s.find("COUNT=") != std::string::npos && at_prompt(s); });
    EXPECT_NE(out.find("COUNT=40"), std::string::npos) << out.substr(out.size() > 300 ? out.size() - 300 : 0);
}

TEST(Pty, ReadWithNothingPendingIsAnEmptyChunk) {
    Bash b;
    auto start = std::chrono::steady_clock::now();
    auto got = b.p->read();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
}

TEST(Pty, MissingProgramOrFolderIsAnError) {
    pty::SpawnOptions o;
    o.program = "tarnel-no-such-program";
    auto r = pty::posix::spawn(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No such file or directory");
    auto bad = shell_session::shell_spawn_options(fs::path("/tarnel/no/such/folder"));
    auto r2 = pty::posix::spawn(bad);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error(), "No such file or directory");
}

TEST(Pty, NoApplicationDescriptorReachesTheShell) {
    int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaky, 3);
    Bash b;
    auto out = b.run("ls /proc/$$/fd | tr '\\n' ' '");
    ::close(leaky);
    EXPECT_EQ(out.find(" " + std::to_string(leaky) + " "), std::string::npos) << out;
    EXPECT_NE(out.find("0 1 2"), std::string::npos) << out;
}

TEST(Pty, KillEndsTheShellItsJobsAndLeavesNoDescriptor) {
    int before = pty_fds();
    pid_t shell = 0, job = 0;
    {
        Bash b;
        shell = static_cast<pid_t>(*b.p->pid());
        auto out = b.run("sleep 1000 & echo JOB=$!");
        job = std::stoi(after(out, "JOB="));
        ASSERT_GT(job, 0);
        ASSERT_TRUE(b.p->write("sleep 1001\r").has_value());
        pid_t foreground = 0;
        ASSERT_TRUE(tarnel_testsupport::eventually([&] { return (foreground = tarnel_testsupport::descendant_running("sleep 1001", shell)) != 0; }));
        EXPECT_TRUE(b.p->is_alive());
        EXPECT_TRUE(b.p->kill().has_value());
        EXPECT_FALSE(b.p->is_alive());
        EXPECT_TRUE(b.p->kill().has_value());  // again: still success
        EXPECT_TRUE(process_gone(shell));
        EXPECT_TRUE(process_gone(job));
        EXPECT_TRUE(process_gone(foreground));
    }
    // The reader thread lets go of its descriptor.
    EXPECT_TRUE(tarnel_testsupport::eventually([&] { return pty_fds() <= before; }));
    EXPECT_EQ(pty_fds(), before);
}

TEST(Pty, ShellThatExitsDrainsThenDisconnects) {
    Bash b;
    ASSERT_TRUE(b.p->write("exit\r").has_value());
    std::string err;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        auto got = b.p->read();
        if (!got) {
            err = got.error();
            break;
        }
    }
    EXPECT_EQ(err, "PTY reader disconnected");
    // The shell closes its terminal a moment before it is gone as a process.
    EXPECT_TRUE(tarnel_testsupport::eventually([&] { return !b.p->is_alive(); }));
    EXPECT_TRUE(b.p->kill().has_value());
    auto again = b.p->read();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "PTY reader disconnected");
}

TEST(Pty, AnIdleTerminalLeavesItsReaderAsleepAndAStopEndsItAtOnce) {
    int before = pty_fds();
    pid_t escaped = 0;
    {
        Bash b;
        // A process of its own session keeps the terminal open past the
        // shell: no end of file will wake the reader.
        // Its pid comes through a pipe the command waits on (not after a
        // guessed while); its output then goes nowhere, the terminal stays.
        auto out = b.run("setsid sh -c 'echo ESC=$$; exec sleep 1000 >/dev/null' | head -n1");
        escaped = std::atoi(after(out, "ESC=").c_str());
        ASSERT_GT(escaped, 0);
        // Once the reader has gone to sleep after that command's output.
        auto asleep = tarnel_testsupport::wakeups_once_quiet("pty-reader");
        ASSERT_FALSE(asleep.empty()) << "the reader never fell asleep";
        std::this_thread::sleep_for(2500ms);
        EXPECT_LE(tarnel_testsupport::most_wakeups_between(asleep, tarnel_testsupport::thread_wakeups("pty-reader")), 1)
            << "an idle terminal's reader is woken by nothing";
        EXPECT_TRUE(b.p->kill().has_value());
    }
    // The reader lets go of its descriptor once it is stopped: with nothing
    // to wake it but the stop, a reader that missed it would hold it for good.
    EXPECT_TRUE(tarnel_testsupport::eventually([&] { return pty_fds() <= before; }));
    EXPECT_EQ(pty_fds(), before);
    ::kill(escaped, SIGKILL);
    EXPECT_TRUE(process_gone(escaped));
}

// A process that escaped the shell keeps the terminal open past the shell's
// end, so no end of file comes: the end itself still wakes a read waiting
// for output, whether the shell was killed from outside or left by itself.
TEST(Pty, TheShellsEndWakesAWaitingReadWhileAnEscapedJobKeepsTheTerminal) {
    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed from outside" : "exits by itself");
        Bash b;
        auto out = b.run("setsid sh -c 'echo ESC=$$; exec sleep 1000 >/dev/null' | head -n1");
        pid_t escaped = std::atoi(after(out, "ESC=").c_str());
        ASSERT_GT(escaped, 0);
        ASSERT_TRUE(b.p->wakes_on_exit());
        ASSERT_TRUE(b.p->pid().has_value());
        if (killed) {
            ASSERT_EQ(::kill(static_cast<pid_t>(*b.p->pid()), SIGKILL), 0);
        } else {
            ASSERT_TRUE(b.p->write("exit\r").has_value());
        }
        // The echo of "exit" may come first; then the wake, an empty chunk
        // (the terminal stays open: no "disconnected"). The limits only
        // bound a hang: a read that nothing wakes runs into its own.
        const auto start = std::chrono::steady_clock::now();
        std::expected<std::string, std::string> got;
        do {
            got = b.p->read(std::chrono::minutes(2));
        } while (got && !got->empty());
        EXPECT_TRUE(got.has_value()) << got.error();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the shell's end woke the read, not its limit";
        // Woken by the end, the shell can be reaped at once.
        EXPECT_FALSE(b.p->is_alive());
        EXPECT_TRUE(b.p->kill().has_value());
        ::kill(escaped, SIGKILL);
        EXPECT_TRUE(process_gone(escaped));
    }
}

// Whether a reader thread of this process waits for room in its queue: a
// wait on a condition (a futex), where a reader at work polls or reads the
// terminal.
bool a_reader_waits_for_room() {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm, call;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != "pty-reader") continue;
        std::getline(std::ifstream(task.path() / "syscall"), call);
        if (std::atol(call.c_str()) == SYS_futex && call != "running") return true;
    }
    return false;
}

// A bash whose reader keeps at most `limit` queued, running a flood of
// `lines` numbered lines that leaves a file once it is all written; waits
// (no output taken meanwhile) until the reader holds back or the flood is
// over. The file is left only if the flood got through without a reader.
struct Flood {
    static constexpr std::size_t kLimit = 64 * 1024;
    pty::PtyPtr p;
    fs::path dir;
    fs::path done;
    std::string seen;
    explicit Flood(int lines) {
        dir = tarnel_testsupport::temp_folder("pty-flood-");
        done = dir / "done";
        auto options = shell_session::shell_spawn_options(std::nullopt);
        options.output_queue_limit = kLimit;
        auto spawned = pty::posix::spawn(options);
        EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error());
        p = std::move(*spawned);
        seen = read_until(*p, at_prompt);
        EXPECT_TRUE(p->write("seq " + std::to_string(lines) + "; touch " + done.string() + "\r").has_value());
        EXPECT_TRUE(tarnel_testsupport::eventually(
            [&] { return fs::exists(done) || (p->queued_output() > kLimit && a_reader_waits_for_room()); }));
    }
    ~Flood() { fs::remove_all(dir); }
};

std::string numbered_lines(int lines) {
    std::string all;
    for (int i = 1; i <= lines; ++i) all += std::to_string(i) + "\r\n";
    return all;
}

// A program writing far faster than its output is taken waits in its write
// once the reader's queue is full; taken later, every byte comes, in order.
TEST(Pty, AFloodFasterThanItsReaderWaitsInItsWriteAndLosesNothing) {
    constexpr int kLines = 200000;  // 1.3 MB, twenty times the limit
    Flood f(kLines);
    EXPECT_FALSE(fs::exists(f.done)) << "the flood was all taken out of the terminal while nothing read it";
    EXPECT_LE(f.p->queued_output(), Flood::kLimit + pty::kReadChunk + 64);
    const std::string last = std::to_string(kLines) + "\r\n";
    std::size_t most = 0;
    std::string all = f.seen + read_until(*f.p, [&](const std::string& s) {
        most = std::max(most, f.p->queued_output());
        const std::string tail = s.substr(s.size() - std::min<std::size_t>(s.size(), 200));
        return tail.find(last) != std::string::npos && at_prompt(tail);
    });
    EXPECT_LE(most, Flood::kLimit + pty::kReadChunk + 64);
    EXPECT_NE(all.find("\r" + numbered_lines(kLines)), std::string::npos) << "lost or out of order: " << ::testing::PrintToString(all.substr(0, 200)) << " ... " << ::testing::PrintToString(all.substr(all.size() - std::min<std::size_t>(all.size(), 200)));
    EXPECT_TRUE(fs::exists(f.done));
}

// Stopping or closing the terminal while its reader waits for room ends the
// reader at once: nothing is left to take the queue down.
TEST(Pty, AReaderWaitingForRoomEndsWithItsTerminal) {
    for (bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed" : "killed");
        int before = pty_fds();
        pid_t shell = 0;
        {
            Flood f(200000);
            ASSERT_FALSE(fs::exists(f.done));
            shell = static_cast<pid_t>(*f.p->pid());
            if (!closed) {
                EXPECT_TRUE(f.p->kill().has_value());
                // What was queued is still handed out, then the end.
                std::expected<std::string, std::string> got;
                EXPECT_TRUE(tarnel_testsupport::eventually([&] { return !(got = f.p->read(0ms)); }));
                EXPECT_EQ(got.error(), "PTY reader disconnected");
            }
        }
        EXPECT_TRUE(process_gone(shell));
        EXPECT_TRUE(tarnel_testsupport::eventually([&] { return pty_fds() <= before; })) << "the reader kept its descriptor";
    }
}

// A long paste into a program that writes it back: while the write waits
// for the program to take its input, the program may wait for its output to
// be taken, by the same caller; the reader reads on meanwhile, so the write
// ends and nothing is lost. (The terminal's own echo is off: the kernel
// keeps only so much of it while its output is full.)
TEST(Pty, APasteIntoAnEchoingProgramIsNotHeldUpByTheBound) {
    Flood f(1);
    ASSERT_TRUE(f.p->write("stty -echo; cat\r").has_value());
    ASSERT_TRUE(tarnel_testsupport::eventually([&] { return f.p->job_in_foreground(); }));
    constexpr int kLines = 8000;  // 0.5 MB: several times the limit and the terminal's buffers
    std::string paste, expected;
    for (int i = 1; i <= kLines; ++i) {
        const std::string line = "pasted line " + std::to_string(i) + " ......................................";
        paste += line + "\r";
        expected += line + "\r\n";
    }
    auto wrote = f.p->write(paste + "\x04");
    ASSERT_TRUE(wrote.has_value()) << wrote.error();
    const std::string last = "pasted line " + std::to_string(kLines) + " ";
    std::string all = read_until(*f.p, [&](const std::string& s) {
        const std::string tail = s.substr(s.size() - std::min<std::size_t>(s.size(), 200));
        return at_prompt(tail) && s.find(last) != std::string::npos;
    });
    EXPECT_NE(all.find(expected), std::string::npos) << "lost or out of order";
}

}  // namespace pty_test
}  // namespace mavo_agent_lib

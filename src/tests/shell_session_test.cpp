// The shared shell session against a real bash.

#include "src/support/blocking_queue.hpp"
#include "src/shell_session/session.hpp"
#include "src/shell_session/shaping.hpp"

#include "mavo_base/runtime/runtime.hpp"

#include "src/support/free_memory.hpp"

#include "tarnel_testsupport/test_helpers.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace mavo_agent_lib::shell_session {
namespace shell_session_test {

using namespace std::chrono_literals;
namespace rt = mavo_base::runtime;

struct Session {
    SessionPtr s;
    Session() {
        // A short prompt ("user@host:/# ") whatever folder the tests run
        // from, so no command here wraps at the terminal's 80 columns.
        auto created = create(std::filesystem::path("/"));
        EXPECT_TRUE(created.has_value()) << (created ? "" : created.error());
        s = *created;
        // Let the first prompt arrive so the capture has something.
        tarnel_testsupport::eventually([&] { return ends_at_prompt(s->output_snapshot()); });
    }
    ~Session() {
        if (s->is_alive()) (void)rt::block_on(s->terminate());
    }
    ShellCommandOutcome run(const std::string& command) {
        auto r = rt::block_on(s->execute(command));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        return r ? *r : ShellCommandOutcome{};
    }
};

// Collects a subscription's events from the runtime.
struct Collector {
    std::mutex mu;
    std::vector<ShellOutputEvent> events;
    rt::JoinHandle<void> task;
    explicit Collector(Subscription sub) : task(rt::spawn_with_handle(collect(std::move(sub), this))) {}
    // The task must be gone before its collector.
    ~Collector() {
        task.abort();
        try {
            task.wait();
        } catch (...) {
        }
    }
    static rt::Task<void> collect(Subscription sub, Collector* self) {
        for (;;) {
            auto e = co_await sub.recv();
            if (!e) co_return;
            std::lock_guard lk(self->mu);
            self->events.push_back(std::move(*e));
        }
    }
    std::vector<std::string> states() {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (auto& e : events)
            if (auto* s = std::get_if<StateChangedEvent>(&e)) out.push_back(s->state);
        return out;
    }
    std::string output() {
        std::lock_guard lk(mu);
        std::string out;
        for (auto& e : events)
            if (auto* o = std::get_if<OutputEvent>(&e)) out += o->text;
        return out;
    }
    bool has_exit() {
        std::lock_guard lk(mu);
        for (auto& e : events)
            if (std::holds_alternative<ExitEvent>(e)) return true;
        return false;
    }
    bool wait_state(const std::string& want, std::chrono::seconds limit = 60s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto s = states();
            if (!s.empty() && s.back() == want) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

TEST(ShellSession, EchoFinishesAtThePromptWithEvents) {
    Session t;
    Collector c(t.s->subscribe(false));
    auto out = t.run("echo hel''lo\r\n");
    EXPECT_EQ(out, (ShellCommandOutcome{"hello", 0, false, false, false}));
    // (the first "idle" may be all the collector has taken yet on a busy machine)
    const std::vector<std::string> want{"idle", "running", "idle"};
    EXPECT_TRUE(tarnel_testsupport::eventually([&] { return c.states().size() >= want.size(); }));
    EXPECT_EQ(c.states(), want);
    EXPECT_NE(c.output().find("hello"), std::string::npos);
    EXPECT_NE(t.s->output_snapshot().find("hello"), std::string::npos);
}

TEST(ShellSession, AnIdleShellLeavesItsLoopAsleepAndStillAnswersAtOnce) {
    Session t;
    t.run("true");
    // Once the command's settling is over and the loop has gone to sleep.
    auto asleep = tarnel_testsupport::wakeups_once_quiet("shell-session");
    ASSERT_FALSE(asleep.empty()) << "the loop never fell asleep";
    std::this_thread::sleep_for(2500ms);
    EXPECT_LE(tarnel_testsupport::most_wakeups_between(asleep, tarnel_testsupport::thread_wakeups("shell-session")), 1)
        << "an idle shell's loop waits for output or a request, not for the clock";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t.run("echo a''wake").output, "awake");
    // A loop the request did not wake would answer only on its own clock;
    // the bound only ends a hang (a loop that never woke).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "a request wakes the sleeping loop";
}

// An idle session sleeps until there is work, even with a job that escaped
// the shell holding the terminal (no end of file would tell of the shell's
// end); the shell's end, killed from outside or by its own exit, still ends
// the session with its events.
TEST(ShellSession, AnIdleSessionSleepsUntilTheShellEndsAndSeesThatEnd) {
    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed from outside" : "exits by itself");
        Session t;
        Collector c(t.s->subscribe(false));
        auto shell = t.run("echo PID=$$");
        pid_t pid = std::atoi(shell.output.substr(shell.output.find("PID=") + 4).c_str());
        ASSERT_GT(pid, 1) << shell.output;
        auto job = t.run("setsid sh -c 'echo ESC=$$; exec sleep 1000 >/dev/null' | head -n1");
        pid_t escaped = std::atoi(job.output.substr(job.output.find("ESC=") + 4).c_str());
        ASSERT_GT(escaped, 1) << job.output;
        if (killed) {
            auto asleep = tarnel_testsupport::wakeups_once_quiet("shell-session");
            ASSERT_FALSE(asleep.empty()) << "the loop never fell asleep";
            // Longer than any clock an idle loop would keep.
            std::this_thread::sleep_for(6s);
            EXPECT_EQ(
                tarnel_testsupport::most_wakeups_between(asleep, tarnel_testsupport::thread_wakeups("shell-session")),
                0)
                << "an idle session is woken by nothing";
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
        } else {
            ASSERT_TRUE(t.s->send_input("exit\r").has_value());
        }
        EXPECT_TRUE(tarnel_testsupport::eventually([&] { return c.has_exit(); })) << "the shell's end is seen";
        EXPECT_FALSE(t.s->is_alive());
        EXPECT_EQ(c.states().back(), "terminated");
        // An ended session refuses at once.
        EXPECT_FALSE(rt::block_on(t.s->execute("echo late")).has_value());
        ::kill(escaped, SIGKILL);
    }
}

TEST(ShellSession, PasswordWordInFinishedOutputIsNotAQuestion) {
    Session t;
    auto out = t.run("printf 'password: hunter2\\nPassphrase ok\\nName:\\n'");
    EXPECT_EQ(out.exit_code, 0) << out.output;
    EXPECT_FALSE(out.waiting_for_input);
    EXPECT_EQ(out.output, "password: hunter2\nPassphrase ok\nName:");
    EXPECT_EQ(t.run("echo next").exit_code, 0);
}

TEST(ShellSession, OutputWithoutAFinalLineFeedIsKept) {
    Session t;
    EXPECT_EQ(t.run("printf 'no line feed'").output, "no line feed");
    EXPECT_EQ(t.run("printf 'two\\nlines'").output, "two\nlines");
    auto big = t.run("head -c 300000 /dev/zero | tr '\\0' y");
    EXPECT_EQ(big.output, std::string(300000, 'y'));
    EXPECT_EQ(big.exit_code, 0);
}

TEST(ShellSession, WideCharactersLargerThanOneReadArriveWhole) {
    Session t;
    auto out = t.run("for i in $(seq 1 600); do printf '中文字符─│┌┐└┘😀 %s\\n' $i; done");
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.output.find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_NE(out.output.find("中文字符─│┌┐└┘😀 1\n"), std::string::npos);
    EXPECT_TRUE(out.output.ends_with("中文字符─│┌┐└┘😀 600")) << out.output.substr(out.output.size() - 80);
    EXPECT_GT(out.output.size(), 2 * 8192u);
    EXPECT_EQ(t.s->output_snapshot().find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(ShellSession, LongCommandWrappingAt80Columns) {
    Session t;
    std::string word(150, 'x');
    auto out = t.run("echo " + word + " && echo tail");
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.output, word + "\ntail");
    // Commands that end exactly on the first and the second wrap, where the
    // line editor redraws the last character, and after a resize.
    auto prompt_columns = [&](int width) {
        std::string all = t.s->output_snapshot();
        std::size_t nl = all.rfind('\n');
        return cursor_column_after(nl == std::string::npos ? all : all.substr(nl + 1), width);
    };
    for (int total : {80, 160}) {
        std::string exact(static_cast<std::size_t>(std::max(1, total - prompt_columns(80) - 5)), 'y');
        auto r = t.run("echo " + exact);
        EXPECT_EQ(r.output, exact) << total;
    }
    ASSERT_TRUE(rt::block_on(t.s->resize(30, 100)).has_value());
    std::string at100(static_cast<std::size_t>(std::max(1, 100 - prompt_columns(100) - 5)), 'z');
    EXPECT_EQ(t.run("echo " + at100).output, at100);
}

// The shell's own bytes for commands of every length around the wrap
// points, typed after the prompt: the echo is found and removed whatever
// redraw the line editor did at the wrap, for plain and for wide text.
TEST(ShellSession, EchoIsRemovedAtEveryLengthAroundTheWrap) {
    auto spawned = pty::posix::spawn(shell_spawn_options(std::filesystem::path("/")));
    ASSERT_TRUE(spawned.has_value()) << spawned.error();
    pty::Pty& term = **spawned;
    std::string before;
    // Reads until the output ends at a prompt again.
    auto read_to_prompt = [&](std::string& out) {
        for (int i = 0; i < 500; ++i) {
            auto chunk = term.read(20ms);
            if (!chunk) return false;
            out += *chunk;
            if (chunk->empty() && ends_at_prompt(out)) return true;
        }
        return false;
    };
    ASSERT_TRUE(read_to_prompt(before));
    struct Kind {
        const char* name;
        std::string unit;
        int columns;  // per unit
    };
    for (const Kind& kind : {Kind{"plain", "a", 1}, Kind{"wide", "中", 2}, Kind{"emoji", "😀", 2}}) {
        for (int total = 70; total <= 170; ++total) {
            std::size_t nl = before.rfind('\n');
            std::string prompt_line = nl == std::string::npos ? before : before.substr(nl + 1);
            int start = cursor_column_after(prompt_line, 80);
            // "echo " and units filling the line up to `total` columns.
            int units = std::max(1, (total - start - 5) / kind.columns);
            std::string word;
            for (int i = 0; i < units; ++i) word += kind.unit;
            std::string command = "echo " + word;
            ASSERT_TRUE(term.write(command + "\r").has_value());
            std::string out;
            ASSERT_TRUE(read_to_prompt(out)) << kind.name << " " << total;
            EXPECT_EQ(clean_command_output(out, command, {80, start}), word)
                << kind.name << " at " << start + 5 + units * kind.columns << " columns: [" << out << "]";
            before = std::move(out);
        }
    }
    (void)term.kill();
}

TEST(ShellSession, HiddenReadWaitsForInputThenInputCompletesIt) {
    Session t;
    Collector c(t.s->subscribe(false));
    auto out = t.run("read -s -p 'Secret: ' x; echo got=${#x}");
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_TRUE(out.waiting_for_input);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.output, "Secret:");
    EXPECT_TRUE(c.wait_state("waiting_for_input"));

    auto refused = t.run("echo refused");
    EXPECT_EQ(refused.exit_code, 125);
    EXPECT_TRUE(refused.waiting_for_input);
    EXPECT_EQ(refused.output,
              "Shared shell is waiting for user input from a previous command: read -s -p 'Secret: ' x; echo "
              "got=${#x}. Complete it in the Terminal tab or press Ctrl+C before starting another shell command.");

    ASSERT_TRUE(t.s->send_input("abc\r").has_value());
    EXPECT_TRUE(tarnel_testsupport::eventually([&] { return c.output().find("got=3") != std::string::npos; })) << c.output();
    EXPECT_EQ(c.output().find("abc"), std::string::npos);  // not echoed
    EXPECT_EQ(t.run("echo again").output, "again");
}

TEST(ShellSession, InterruptAnswers130AndTheNextCommandRuns) {
    Session t;
    Collector c(t.s->subscribe(false));
    auto running = rt::spawn_with_handle(t.s->execute("sleep 1002"));
    ASSERT_TRUE(c.wait_state("running"));
    // Interrupted once the job runs, not after a guessed while.
    ASSERT_TRUE(tarnel_testsupport::eventually([] { return tarnel_testsupport::descendant_running("sleep 1002") != 0; }));
    // A second command while one runs is refused at once, and not run.
    auto busy = t.run("echo busy");
    EXPECT_EQ(busy, (ShellCommandOutcome{"Shared shell is busy running another command: sleep 1002", 125, false, false,
                                         false, false, true}));
    ASSERT_TRUE(t.s->interrupt().has_value());
    auto out = running.wait();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->exit_code, 130);
    EXPECT_TRUE(out->waiting_for_input);
    EXPECT_TRUE(out->user_intervened);
    auto after = t.run("echo after");
    EXPECT_EQ(after.output, "after") << t.s->output_snapshot();
}

// A job that ignores Ctrl+C, prints "JOB-UP" and ends once `go` exists.
std::string sigint_ignoring_job(const std::filesystem::path& go) {
    return "python3 -c \"import os,signal,time; signal.signal(signal.SIGINT, signal.SIG_IGN); "
           "print('JOB-UP', flush=True)\nwhile not os.path.exists('" + go.string() +
           "'): time.sleep(0.02)\nprint('JOB-ENDS')\"";
}

// A job that outlives the stop's Ctrl+C (slow to end, as any job can be on a
// busy machine): the next command waits for the shell to have its terminal
// and prompt back, and is neither refused while the job ends nor typed into it.
TEST(ShellSession, ACommandAfterAStopWaitsForTheShellToBeBack) {
    Session t;
    const tarnel_testsupport::ScratchFolder scratch("ss-");
    const auto go = scratch.path() / "go";
    const std::string job = sigint_ignoring_job(go);
    auto running = rt::spawn_with_handle(t.s->execute(job));
    ASSERT_TRUE(tarnel_testsupport::eventually([&] { return t.s->output_snapshot().find("JOB-UP\r\n") != std::string::npos; }));
    ASSERT_TRUE(t.s->interrupt().has_value());
    auto stopped = running.wait();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->exit_code, 130);
    auto next = rt::spawn_with_handle(t.s->execute("echo AFTER-THE-JOB"));
    // While the job lives, the command is not answered (the bound is well
    // past the time a loop that gave up on the shell after a while took).
    EXPECT_FALSE(tarnel_testsupport::eventually([&] { return next.finished(); }, 4s));
    std::ofstream(go).put('x');
    auto after = next.wait();
    std::filesystem::remove(go);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->exit_code, 0) << after->output;
    EXPECT_EQ(after->output, "AFTER-THE-JOB") << t.s->output_snapshot();
}

// A command that waits for the shell to come back from a stop is dropped
// by a later stop: the user stopped the agent, and nothing of it is typed.
TEST(ShellSession, AStopDropsACommandStillWaitingForTheShell) {
    Session t;
    const tarnel_testsupport::ScratchFolder scratch("sd-");
    const auto go = scratch.path() / "go";
    const std::string job = sigint_ignoring_job(go);
    auto running = rt::spawn_with_handle(t.s->execute(job));
    ASSERT_TRUE(tarnel_testsupport::eventually([&] { return t.s->output_snapshot().find("JOB-UP\r\n") != std::string::npos; }));
    ASSERT_TRUE(t.s->interrupt_agent_command().has_value());
    auto stopped = running.wait();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->exit_code, 130);
    auto next = rt::spawn_with_handle(t.s->execute("echo NEVER-''TYPED"));
    // The command reaches the session on a thread of its own: the stop is
    // sent until it is answered, while the job still lives (a stop with no
    // command of the agent's does nothing; the bound only ends a hang).
    EXPECT_TRUE(tarnel_testsupport::eventually([&] {
        EXPECT_TRUE(t.s->interrupt_agent_command().has_value());
        return next.finished();
    }, 20s));
    std::ofstream(go).put('x');
    auto dropped = next.wait();
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(dropped->exit_code, 130);
    ASSERT_TRUE(tarnel_testsupport::eventually([&] { return t.s->output_snapshot().find("JOB-ENDS") != std::string::npos; }));
    auto after = t.run("echo AFTER-''THE-JOB");
    std::filesystem::remove(go);
    EXPECT_EQ(after.output, "AFTER-THE-JOB");
    EXPECT_EQ(t.s->output_snapshot().find("NEVER-"), std::string::npos) << t.s->output_snapshot();
}

TEST(ShellSession, TypingDuringACommandMarksItUserIntervened) {
    Session t;
    Collector c(t.s->subscribe(false));
    auto running = rt::spawn_with_handle(t.s->execute("echo re''ady; read line; echo got=$line"));
    // Typed once the command runs (the line editor has let go of the
    // terminal), not after a guessed while.
    tarnel_testsupport::eventually([&] { return c.output().find("ready\r\n") != std::string::npos; });
    ASSERT_NE(c.output().find("ready\r\n"), std::string::npos) << c.output();
    ASSERT_TRUE(t.s->send_input("typed\r").has_value());
    auto out = running.wait();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_TRUE(out->user_intervened);
    EXPECT_NE(out->output.find("got=typed"), std::string::npos) << out->output;
}

TEST(ShellSession, ResizeIsSeenByStty) {
    Session t;
    ASSERT_TRUE(rt::block_on(t.s->resize(30, 120)).has_value());
    EXPECT_EQ(t.run("stty size").output, "30 120");
}

// An interactive program at its own prompt waits for input, as the terminal
// tells (its group holds the terminal and reads it), not as its text looks.
TEST(ShellSession, PythonAndSqlitePromptsWaitForInput) {
    Session t;
    for (const auto& [start, leave] : {std::pair<std::string, std::string>{"python3 -q", "exit()\r"},
                                       std::pair<std::string, std::string>{"sqlite3 :memory:", ".quit\r"}}) {
        auto at_prompt = t.run(start);
        EXPECT_TRUE(at_prompt.waiting_for_input) << start << ": " << at_prompt.output;
        EXPECT_EQ(at_prompt.exit_code, 1) << at_prompt.output;
        ASSERT_TRUE(t.s->send_input(leave).has_value());
        EXPECT_TRUE(tarnel_testsupport::eventually([&] { return t.run("echo back").output == "back"; })) << start;
    }
}

TEST(ShellSession, ExitOfTheShellEndsTheSession) {
    Session t;
    Collector c(t.s->subscribe(false));
    auto out = t.run("exit");
    EXPECT_EQ(out, (ShellCommandOutcome{"Shell session terminated", -1, false, false, false}));
    EXPECT_TRUE(tarnel_testsupport::eventually([&] { return !t.s->is_alive(); }));
    EXPECT_TRUE(tarnel_testsupport::eventually([&] { return c.has_exit(); }));
    EXPECT_EQ(c.states().back(), "terminated");
    auto late = rt::block_on(t.s->execute("echo late"));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "Failed to send execute command: channel closed");
    EXPECT_EQ(t.s->send_input("x").error(), "Failed to send input command: channel closed");
    EXPECT_EQ(t.s->interrupt().error(), "Failed to send interrupt command: channel closed");
}

TEST(ShellSession, TerminateAnswersTheRunningCommandAndEndsEverything) {
    Session t;
    Collector c(t.s->subscribe(false));
    auto running = rt::spawn_with_handle(t.s->execute("sleep 100"));
    ASSERT_TRUE(c.wait_state("running"));
    ASSERT_TRUE(rt::block_on(t.s->terminate()).has_value());
    auto out = running.wait();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, (ShellCommandOutcome{"Shell session terminated", -1, false, false, false}));
    EXPECT_FALSE(t.s->is_alive());
    ASSERT_TRUE(c.wait_state("terminated"));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(c.has_exit());
}

TEST(ShellSession, InitialOutputIsReplayedToNewSubscribers) {
    Session t;
    auto sub = t.s->subscribe(true);
    auto first = rt::block_on(sub.recv());
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<OutputEvent>(*first));
    EXPECT_TRUE(ends_at_prompt(std::get<OutputEvent>(*first).text));
    auto second = rt::block_on(sub.recv());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(std::get<StateChangedEvent>(*second).state, "idle");
    t.run("echo later");
    auto again = t.s->subscribe(true);
    auto replay = rt::block_on(again.recv());
    EXPECT_EQ(std::get<OutputEvent>(*replay).text.find("later"), std::string::npos);
}

// The one slow case: a command that outlives the 30-second limit.
TEST(ShellSessionSlow, ACommandOverTheLimitIsInterruptedWith124) {
    Session t;
    Collector c(t.s->subscribe(false));
    auto start = std::chrono::steady_clock::now();
    auto out = t.run("sleep 100");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 30s);
    // Well before the command's own end (100 s): the limit ended it. The
    // margin is wide because a busy machine starts the shell slowly.
    EXPECT_LT(took, 60s);
    EXPECT_EQ(out.exit_code, 124);
    EXPECT_TRUE(out.timed_out);
    EXPECT_TRUE(out.waiting_for_input);
    // The subscriber gets its events on the runtime, maybe after the answer.
    auto seen = [&] {
        auto states = c.states();
        return std::find(states.begin(), states.end(), "waiting_for_input") != states.end();
    };
    EXPECT_TRUE(tarnel_testsupport::eventually(seen));
    // The automatic Ctrl+C brings the prompt back, which ends the wait.
    ASSERT_TRUE(c.wait_state("idle"));
    EXPECT_EQ(t.run("echo next").output, "next");
}

// Children of this process, from every thread's list.
std::vector<std::string> child_processes() {
    std::vector<std::string> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        std::string pid;
        while (in >> pid) out.push_back(pid);
    }
    return out;
}

int terminal_descriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target == "/dev/ptmx" || target.starts_with("/dev/pts/")) ++n;
    }
    return n;
}

// The processes of the machine that still run in one of `sessions` (a
// terminal's shell leads a session of its own, numbered as the shell), each
// as "pid command".
std::vector<std::string> running_in_sessions(const std::set<pid_t>& sessions) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        std::getline(std::ifstream(e.path() / "stat"), stat);
        const auto close = stat.rfind(')');
        char state = 0;
        long ppid = 0, pgrp = 0, session = 0;
        if (close == std::string::npos ||
            std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4)
            continue;
        if (state == 'Z' || state == 'X' || !sessions.contains(static_cast<pid_t>(session))) continue;
        std::ifstream in(e.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        out.push_back(pid + " " + cmdline);
    }
    return out;
}

// Ending a terminal ends every process it started, wherever on the machine
// it runs now: a background job (even one the shell has not yet taken note
// of) and one that ignores the hang-up, whose parent has gone.
TEST(ShellSession, ManySessionsLeaveNoProcessAndNoDescriptor) {
    int before = terminal_descriptors();
    std::set<pid_t> sessions;
    for (int i = 0; i < 25; ++i) {
        const auto children = child_processes();
        auto created = create(std::nullopt);
        ASSERT_TRUE(created.has_value());
        auto s = *created;
        for (const auto& pid : child_processes())
            if (std::find(children.begin(), children.end(), pid) == children.end()) sessions.insert(std::stoi(pid));
        if (i % 2 == 0) (void)s->send_input("sleep 1000 &\r");
        if (i % 3 == 1) {
            // Started, and past its own hang-up handling, before the end.
            const std::string job = "sleep " + std::to_string(3000 + i);
            (void)s->send_input("(trap '' HUP; exec " + job + ") &\r");
            EXPECT_TRUE(tarnel_testsupport::eventually([&] { return tarnel_testsupport::descendant_running(job) != 0; }));
        }
        if (i % 5 == 0) {
            // Dropping every handle ends the session as well.
            s.reset();
            continue;
        }
        ASSERT_TRUE(rt::block_on(s->terminate()).has_value());
        EXPECT_FALSE(s->is_alive());
    }
    ASSERT_EQ(sessions.size(), 25u);
    // At most as many as before: a terminal of the test before this one
    // may still have been closing when they were counted.
    tarnel_testsupport::eventually([&] {
        return child_processes().empty() && terminal_descriptors() <= before && running_in_sessions(sessions).empty();
    });
    EXPECT_TRUE(child_processes().empty());
    EXPECT_LE(terminal_descriptors(), before);
    EXPECT_EQ(running_in_sessions(sessions), std::vector<std::string>{});
}

TEST(ShellSession, LargeOutputFinishesAndKeepsTheBufferCapped) {
    Session t;
    auto start = std::chrono::steady_clock::now();
    auto out = t.run("seq 1 400000");
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_TRUE(out.output.starts_with("1\n2\n3\n"));
    EXPECT_TRUE(out.output.ends_with("\n400000"));
    // A guard against a stall, not a speed check: loaded CI machines are slow.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    auto snap = t.s->output_snapshot();
    EXPECT_LE(snap.size(), kOutputBufferLimit);
    EXPECT_GT(snap.size(), kOutputBufferLimit - 4);
}

// The note a long output's kept head and tail stand around, and the number
// of bytes it says were left out (none: no note).
std::optional<std::uint64_t> omitted_bytes(const std::string& output) {
    const std::string lead = "\n[... ";
    const std::size_t at = output.find(lead);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t end = output.find(' ', at + lead.size());
    if (end == std::string::npos) return std::nullopt;
    const std::uint64_t bytes = std::stoull(output.substr(at + lead.size(), end - at - lead.size()));
    const std::string line = omitted_output_note(bytes) + "\n";
    if (output.compare(at + 1, line.size(), line) != 0) return std::nullopt;
    return bytes;
}

// A flood is taken as fast as it comes: the command ends at its prompt, not
// at the time limit with part of its output. Its middle is left out, and the
// note says how much: the lines kept and the lines left out are all of them.
TEST(ShellSession, AFloodOfOutputFinishesAtThePrompt) {
    Session t;
    auto out = t.run("yes | head -c 20000000; echo TAIL");
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_FALSE(out.timed_out);
    EXPECT_TRUE(out.output.starts_with("y\ny\n"));
    EXPECT_TRUE(out.output.ends_with("y\nTAIL")) << out.output.substr(out.output.size() - 40);
    const auto omitted = omitted_bytes(out.output);
    ASSERT_TRUE(omitted.has_value()) << out.output.substr(0, 100);
    // Each line left out was "y" and the terminal's line end: the cuts fell
    // between lines.
    EXPECT_EQ(*omitted % 3, 0u);
    std::uint64_t kept = 0;
    for (std::size_t at = 0; at < out.output.size(); at = out.output.find('\n', at) + 1) {
        if (out.output.compare(at, 2, "y\n") == 0) ++kept;
        if (out.output.find('\n', at) == std::string::npos) break;
    }
    EXPECT_EQ(kept + *omitted / 3, 10'000'000u);
    EXPECT_LE(out.output.size(), kCommandOutputHead + kCommandOutputTail + 2 * 1024 * 1024);
    auto snap = t.s->output_snapshot();
    EXPECT_LE(snap.size(), kOutputBufferLimit);
    EXPECT_NE(snap.find("TAIL"), std::string::npos);
}

// A terminal whose output is fed by the test, in the pieces it chooses.
struct FedPty final : pty::Pty {
    BlockingQueue<std::string> chunks;
    std::expected<void, std::string> write(std::string_view) override { return {}; }
    std::expected<std::string, std::string> read(std::chrono::milliseconds wait) override {
        std::optional<std::string> c;
        if (chunks.pop_for(wait, c) == BlockingQueue<std::string>::Pop::item) return std::move(*c);
        return std::string();
    }
    // As a real terminal's reader, a request wakes the read.
    void wake() override { chunks.push(std::string()); }
    std::expected<void, std::string> resize(std::uint16_t, std::uint16_t) override { return {}; }
    std::expected<void, std::string> kill() override { return {}; }
    std::optional<std::uint32_t> pid() const override { return 1; }
    bool is_alive() override { return true; }
    std::expected<void, std::string> send_ctrl_c() override { return {}; }
};

// A silent terminal leaves the loop waiting for output; typed keys and the
// session's end do not wait for that wait to run out. The terminal here
// never answers a read by itself, only when woken.
TEST(ShellSessionLoop, TypingAndClosingWakeALoopWaitingOnASilentTerminal) {
    struct SilentPty final : pty::Pty {
        std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
        ~SilentPty() override { gone->store(true); }
        BlockingQueue<std::string> chunks;
        BlockingQueue<std::string> written;
        std::expected<void, std::string> write(std::string_view b) override {
            written.push(std::string(b));
            return {};
        }
        std::atomic<int> reads{0};
        std::expected<std::string, std::string> read(std::chrono::milliseconds) override {
            ++reads;
            std::optional<std::string> got;
            if (chunks.pop_for(std::chrono::hours(1), got) == BlockingQueue<std::string>::Pop::item)
                return std::move(*got);
            return std::unexpected(std::string("PTY reader disconnected"));
        }
        void wake() override { chunks.push(std::string()); }
        std::expected<void, std::string> resize(std::uint16_t, std::uint16_t) override { return {}; }
        std::expected<void, std::string> kill() override {
            chunks.close();
            return {};
        }
        std::optional<std::uint32_t> pid() const override { return 1; }
        bool is_alive() override { return true; }
        std::expected<void, std::string> send_ctrl_c() override { return {}; }
    };
    auto fed = std::make_unique<SilentPty>();
    auto* p = fed.get();
    auto s = create_with(std::move(fed));
    ASSERT_TRUE(tarnel_testsupport::eventually([&] { return p->reads.load() > 0; }));  // the loop is inside its read
    for (std::string key : {"l", "s", "\r"}) {
        ASSERT_TRUE(s->send_input(key).has_value());
        std::optional<std::string> got;
        ASSERT_EQ(p->written.pop_for(60s, got), BlockingQueue<std::string>::Pop::item) << key;
        EXPECT_EQ(*got, key);
    }
    // The last handle goes: the loop ends and lets its terminal go.
    auto gone = p->gone;
    s.reset();
    EXPECT_TRUE(tarnel_testsupport::eventually([&] { return gone->load(); }));
}

// A command is over once the shell's prompt is back and the shell holds the
// terminal again; with the terminal still held by a job, a prompt-like last
// line only ends the command after the quiet window.
TEST(ShellSessionLoop, APromptEndsTheCommandAtOnceOnlyWhenTheShellHoldsTheTerminal) {
    struct Case {
        bool shell_in_foreground;
        std::string output;
    };
    const std::vector<Case> table = {
        {true, "done"},
        {false, "done\nuser@host:/$ \nlater"},
    };
    for (const auto& c : table) {
        struct ForegroundPty final : pty::Pty {
            BlockingQueue<std::string> chunks;
            BlockingQueue<std::string> written;
            bool foreground = false;
            std::expected<void, std::string> write(std::string_view b) override {
                written.push(std::string(b));
                return {};
            }
            std::expected<std::string, std::string> read(std::chrono::milliseconds wait) override {
                std::optional<std::string> got;
                if (chunks.pop_for(wait, got) == BlockingQueue<std::string>::Pop::item) return std::move(*got);
                return std::string();
            }
            void wake() override { chunks.push(std::string()); }
            std::expected<void, std::string> resize(std::uint16_t, std::uint16_t) override { return {}; }
            std::expected<void, std::string> kill() override { return {}; }
            std::optional<std::uint32_t> pid() const override { return 1; }
            bool is_alive() override { return true; }
            std::expected<void, std::string> send_ctrl_c() override { return {}; }
            bool program_at_line_editor() override { return foreground; }
        };
        auto fed = std::make_unique<ForegroundPty>();
        fed->foreground = c.shell_in_foreground;
        auto* p = fed.get();
        auto s = create_with(std::move(fed));
        auto running = rt::spawn_with_handle(s->execute("work"));
        std::optional<std::string> line;
        ASSERT_EQ(p->written.pop_for(60s, line), BlockingQueue<std::string>::Pop::item);
        // Both pieces at once, so the second is inside the quiet window
        // however slow the machine: the loop reads them one at a time.
        p->chunks.push("work\r\ndone\r\nuser@host:/$ ");
        p->chunks.push("\r\nlater\r\nuser@host:/$ ");
        auto out = running.wait();
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->exit_code, 0);
        EXPECT_EQ(out->output, c.output) << c.shell_in_foreground;
    }
}

// A command typed while the shell still starts is echoed twice: by the
// terminal at once (line mode, echo on), then by the shell's line editor
// after its first prompt. That first prompt after the terminal's echo is no
// end of the command: the output after the shell's own echo is its result.
TEST(ShellSessionLoop, ACommandTypedIntoAStartingShellEndsAtThePromptAfterItsOwnOutput) {
    struct StartingPty final : pty::Pty {
        BlockingQueue<std::string> chunks;
        std::atomic<bool> editor{false};
        std::expected<void, std::string> write(std::string_view b) override {
            if (b == "echo X-$((6*7)); sleep 1\r") {
                editor = true;
                // The terminal's echo and the shell's first prompt, then the
                // editor's echo, the output and the prompt after it.
                chunks.push("echo X-$((6*7)); sleep 1\r\nuser@host:/$ ");
                chunks.push("echo X-$((6*7)); sleep 1\r\nX-42\r\nuser@host:/$ ");
            }
            return {};
        }
        std::expected<std::string, std::string> read(std::chrono::milliseconds wait) override {
            std::optional<std::string> got;
            if (chunks.pop_for(wait, got) == BlockingQueue<std::string>::Pop::item) return std::move(*got);
            return std::string();
        }
        void wake() override { chunks.push(std::string()); }
        std::expected<void, std::string> resize(std::uint16_t, std::uint16_t) override { return {}; }
        std::expected<void, std::string> kill() override { return {}; }
        std::optional<std::uint32_t> pid() const override { return 1; }
        bool is_alive() override { return true; }
        std::expected<void, std::string> send_ctrl_c() override { return {}; }
        bool program_at_line_editor() override { return editor; }
        TerminalState terminal_state() override {
            TerminalState st;
            st.known = true;
            st.shell_holds = true;
            st.group = 1;
            st.canonical = !editor;
            return st;
        }
    };
    auto s = create_with(std::make_unique<StartingPty>());
    auto out = rt::block_on(s->execute("echo X-$((6*7)); sleep 1"));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_FALSE(out->waiting_for_input);
    EXPECT_EQ(out->output, "X-42");
}

// Stop during a command whose job swallowed the first Ctrl+C (it came while
// the shell was starting the job): the Ctrl+C goes again while the job holds
// the terminal, and the next command is typed only once the prompt is back,
// so it neither lands in the job's input nor carries the "^C" and the prompt.
TEST(ShellSessionLoop, ACommandAfterAnInterruptWaitsForThePromptAndALostCtrlCIsRepeated) {
    struct JobPty final : pty::Pty {
        BlockingQueue<std::string> chunks;
        std::mutex mu;
        std::vector<std::string> written;
        std::atomic<bool> job{false};
        std::atomic<int> ctrl_c{0};
        std::expected<void, std::string> write(std::string_view b) override {
            {
                std::lock_guard lk(mu);
                written.emplace_back(b);
            }
            if (b == "sleep 100\r") {
                job = true;
                chunks.push("sleep 100\r\n");
            } else if (b == "echo free\r") {
                chunks.push("echo free\r\nfree\r\n$ ");
            }
            return {};
        }
        std::expected<std::string, std::string> read(std::chrono::milliseconds wait) override {
            std::optional<std::string> got;
            if (chunks.pop_for(wait, got) == BlockingQueue<std::string>::Pop::item) return std::move(*got);
            return std::string();
        }
        void wake() override { chunks.push(std::string()); }
        std::expected<void, std::string> resize(std::uint16_t, std::uint16_t) override { return {}; }
        std::expected<void, std::string> kill() override { return {}; }
        std::optional<std::uint32_t> pid() const override { return 1; }
        bool is_alive() override { return true; }
        std::expected<void, std::string> send_ctrl_c() override {
            (void)write("\x03");
            // The first one is lost in the job's start; the second ends it.
            if (++ctrl_c == 2) {
                job = false;
                chunks.push("^C\r\n$ ");
            }
            return {};
        }
        bool program_at_line_editor() override { return !job; }
        bool job_in_foreground() override { return job; }
        std::vector<std::string> typed() {
            std::lock_guard lk(mu);
            return written;
        }
    };
    auto fed = std::make_unique<JobPty>();
    auto* p = fed.get();
    auto s = create_with(std::move(fed));
    auto first = rt::spawn_with_handle(s->execute("sleep 100"));
    ASSERT_TRUE(tarnel_testsupport::eventually([&] { return p->job.load(); }));
    ASSERT_TRUE(s->interrupt().has_value());
    auto interrupted = first.wait();
    ASSERT_TRUE(interrupted.has_value());
    EXPECT_EQ(interrupted->exit_code, 130);
    auto next = rt::block_on(s->execute("echo free"));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->exit_code, 0);
    EXPECT_EQ(next->output, "free");
    EXPECT_EQ(p->typed(), (std::vector<std::string>{"sleep 100\r", "\x03", "\x03", "echo free\r"}));
}

// A command that prints a prompt-like text and goes on is not cut short.
TEST(ShellSession, APromptPrintedByARunningCommandDoesNotEndIt) {
    Session t;
    // Well inside the quiet window, which alone cannot tell.
    auto out = t.run("printf 'user@host:~$ '; sleep 0.5; echo REST");
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_NE(out.output.find("REST"), std::string::npos) << out.output;
}

TEST(ShellSessionLoop, OutputIsReadByPositionAcrossTheTrimmedFront) {
    auto fed = std::make_unique<FedPty>();
    auto* feed = &fed->chunks;
    auto s = create_with(std::move(fed));
    auto wait_total = [&](std::uint64_t want) {
        tarnel_testsupport::eventually([&] { return s->output_since(0, 0).total >= want; });
        return s->output_since(0, 0).total;
    };
    feed->push("ab中c");  // 6 bytes; 中 is bytes 2 to 4
    ASSERT_EQ(wait_total(6), 6u);
    struct Case {
        std::uint64_t from;
        std::size_t limit;
        std::string text;
        std::uint64_t start, end;
    };
    const std::vector<Case> table = {
        {0, 100, "ab中c", 0, 6},  {2, 100, "中c", 2, 6}, {0, 3, "ab", 0, 2},   {0, 5, "ab中", 0, 5},
        {2, 1, "中", 2, 5},       {3, 100, "c", 5, 6},   {6, 100, "", 6, 6},   {99, 100, "", 6, 6},
    };
    for (const auto& c : table) {
        auto got = s->output_since(c.from, c.limit);
        EXPECT_EQ(got.text, c.text) << c.from << "/" << c.limit;
        EXPECT_EQ(got.start, c.start) << c.from << "/" << c.limit;
        EXPECT_EQ(got.end, c.end) << c.from << "/" << c.limit;
        EXPECT_EQ(got.total, 6u);
    }
    // Past the limit and its slack, the front goes; positions keep counting.
    const std::string piece(100'000, 'x');
    const std::size_t pieces = (kOutputBufferLimit + kOutputBufferSlack) / piece.size() + 2;
    for (std::size_t i = 0; i < pieces; ++i) feed->push(piece);
    feed->push("END");
    const std::uint64_t total = 6 + pieces * piece.size() + 3;
    ASSERT_EQ(wait_total(total), total);
    auto gone = s->output_since(0, 10);
    EXPECT_GT(gone.start, 6u);
    EXPECT_EQ(gone.end, gone.start + 10);
    EXPECT_EQ(gone.text, std::string(10, 'x'));
    auto last = s->output_since(total - 3, 100);
    EXPECT_EQ(last.text, "END");
    EXPECT_EQ(last.start, total - 3);
    auto snap = s->output_snapshot();
    EXPECT_EQ(snap.size(), kOutputBufferLimit);
    EXPECT_TRUE(snap.ends_with("xEND"));
}

// A program that reads nothing must not stall the loop with a big paste:
// the write gives up and the session still answers.
TEST(ShellSession, BigInputToAProgramThatDoesNotReadDoesNotStallTheLoop) {
    Session t;
    auto running = rt::spawn_with_handle(t.s->execute("sleep 1001; echo woke"));
    // Pasted once the job runs (it never reads), not after a guessed while.
    ASSERT_TRUE(tarnel_testsupport::eventually([] { return tarnel_testsupport::descendant_running("sleep 1001") != 0; }));
    ASSERT_TRUE(t.s->send_input(std::string(1 << 20, 'x')).has_value());
    auto start = std::chrono::steady_clock::now();
    auto busy = t.run("echo second");
    EXPECT_EQ(busy.exit_code, 125);
    // A loop stuck in the write would stay stuck as long as the job runs;
    // the bound only ends that hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    ASSERT_TRUE(t.s->interrupt().has_value());
    auto out = running.wait();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->exit_code, 130);
}

TEST(ShellSession, HundredsOfKeystrokesAndResizesAreTakenQuickly) {
    Session t;
    Collector c(t.s->subscribe(false));
    auto start = std::chrono::steady_clock::now();
    const std::string line = "echo typed-one-key-at-a-time-" + std::string(200, 'k');
    for (char ch : line) ASSERT_TRUE(t.s->send_input(std::string(1, ch)).has_value());
    ASSERT_TRUE(t.s->send_input("\r").has_value());
    auto typed = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(rt::block_on(t.s->resize(static_cast<std::uint16_t>(20 + i % 10), 100)).has_value());
    const std::string echoed = "typed-one-key-at-a-time-" + std::string(200, 'k') + "\r\n";
    EXPECT_TRUE(tarnel_testsupport::eventually([&] { return c.output().find(echoed) != std::string::npos; }));
    EXPECT_LT(typed - start, 1s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // a stall guard only
    EXPECT_EQ(t.run("stty size").output, "29 100");
}

TEST(Utf8Tail, Table) {
    const std::vector<std::pair<std::string, std::size_t>> table = {
        {"", 0},          {"abc", 0},          {"中", 0},           {"\xE4", 1},      {"a\xE4\xB8", 2},
        {"\xF0\x9F\x98", 3}, {"😀", 0},       {"\xC3", 1},         {"\xFF", 0},      {"\xE0\x80", 0},
        {"\xED\xA0", 0},   {"\xF4\x90", 0},    {"\x80\x80", 0},     {"a\xF0", 1},
    };
    for (const auto& [bytes, want] : table) EXPECT_EQ(incomplete_utf8_tail(bytes), want) << bytes.size();
}

TEST(ShellSessionLoop, CharacterSplitAcrossReadsIsKept) {
    // A terminal that hands over one character in two reads.
    struct SplitPty final : pty::Pty {
        std::vector<std::string> chunks{"a\xE4\xB8", "\xADz\xFF"};
        std::expected<void, std::string> write(std::string_view) override { return {}; }
        std::expected<std::string, std::string> read(std::chrono::milliseconds) override {
            if (chunks.empty()) {
                std::this_thread::sleep_for(20ms);
                return std::string();
            }
            auto c = chunks.front();
            chunks.erase(chunks.begin());
            return c;
        }
        std::expected<void, std::string> resize(std::uint16_t, std::uint16_t) override { return {}; }
        std::expected<void, std::string> kill() override { return {}; }
        std::optional<std::uint32_t> pid() const override { return 1; }
        bool is_alive() override { return true; }
        std::expected<void, std::string> send_ctrl_c() override { return {}; }
    };
    auto s = create_with(std::make_unique<SplitPty>());
    tarnel_testsupport::eventually([&] { return s->output_snapshot().size() >= 6; });
    EXPECT_EQ(s->output_snapshot(), "a中z\xEF\xBF\xBD");
}

// The memory a command's flood of output went through (its capture, the
// cleaning, the caller's copies) goes back to the system once it is over:
// the idle program does not stay at the flood's peak.
TEST(ShellMemory, AFloodsMemoryIsHandedBackOnceItIsOver) {
    auto fed = std::make_unique<FedPty>();
    auto* p = fed.get();
    auto s = create_with(std::move(fed));
    p->chunks.push("user@host:/$ ");
    ASSERT_TRUE(tarnel_testsupport::eventually([&] { return ends_at_prompt(s->output_snapshot()); }));
    mavo_agent_lib::hand_back_free_memory();
    const long before = tarnel_testsupport::resident_bytes();
    std::thread feeder([p] {
        p->chunks.push("flood\r\n");
        std::string piece;
        for (int i = 0; i < 64 * 1024 / 3; ++i) piece += "y\r\n";
        for (std::size_t sent = 0; sent < 40'000'000; sent += piece.size()) p->chunks.push(piece);
        p->chunks.push("user@host:/$ ");
    });
    {
        auto out = rt::block_on(s->execute("flood"));
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->exit_code, 0);
        // Its head and tail, around a note of the 40 MB or so left out.
        const auto omitted = omitted_bytes(out->output);
        ASSERT_TRUE(omitted.has_value());
        EXPECT_GT(*omitted, 35'000'000u);
        // What a caller makes of the output, as the shell tool does.
        std::string text = "Observed status: completed\n\n" + out->output;
        EXPECT_TRUE(text.ends_with("y"));
    }
    feeder.join();
    long grown = 0;
    tarnel_testsupport::eventually([&] { return (grown = tarnel_testsupport::resident_bytes() - before) < 16'000'000; });
    EXPECT_LT(grown, 16'000'000) << "still " << grown / 1000000 << " MB above the size before the flood";
    (void)rt::block_on(s->terminate());
}

}  // namespace shell_session_test
}  // namespace mavo_agent_lib::shell_session

// Where a command of the shared shell ends, and when the agent may type at
// all, against a real bash: output that looks like a prompt, jobs that read
// the terminal, commands of several lines, floods, and a terminal that the
// user holds.

#include "src/shell_session/session.hpp"
#include "src/shell_session/shaping.hpp"
#include "src/pty/pty.hpp"

#include "mavo_base/text/utf8.hpp"

#include "mavo_base/runtime/runtime.hpp"

#include "tarnel_testsupport/test_helpers.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

namespace mavo_agent_lib::shell_session {
namespace shell_boundaries_test {

using namespace std::chrono_literals;
namespace rt = mavo_base::runtime;

struct Shell {
    SessionPtr s;
    Shell() {
        // A short prompt whatever folder the tests run from.
        auto created = create(std::filesystem::path("/"));
        EXPECT_TRUE(created.has_value()) << (created ? "" : created.error());
        s = *created;
        EXPECT_TRUE(wait_until([&] { return ends_at_prompt(s->output_snapshot()); }));
    }
    // A shell whose command time limits the test chooses.
    explicit Shell(SessionLimits limits) {
        auto spawned = pty::posix::spawn(shell_spawn_options(std::filesystem::path("/")));
        EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error());
        s = create_with(std::move(*spawned), pty::SpawnOptions{}.cols, limits);
        EXPECT_TRUE(wait_until([&] { return ends_at_prompt(s->output_snapshot()); }));
    }
    ~Shell() {
        if (s->is_alive()) (void)rt::block_on(s->terminate());
    }
    ShellCommandOutcome run(const std::string& command) {
        auto r = rt::block_on(s->execute(command));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        return r ? *r : ShellCommandOutcome{};
    }
    // Polls a condition; the limit only bounds a hang.
    static bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return done();
    }
    bool snapshot_has(const std::string& text) { return s->output_snapshot().find(text) != std::string::npos; }
    // The terminal's last line is the shell's own empty prompt again.
    bool back_at_prompt() {
        std::string snap = s->output_snapshot();
        return ends_at_prompt(snap) && (snap.ends_with("$ ") || snap.ends_with("# "));
    }
};

// A command whose output pauses on a line that looks like a prompt (a
// progress figure, a REPL marker, an address with a colon) runs on until its
// last line, and the next command gets only its own output.
TEST(ShellBoundaries, PromptLookingOutputNeverEndsACommand) {
    struct Case {
        std::string command;
        std::string first_line;
        std::string last_line;
    };
    const std::vector<Case> table = {
        {"for p in 10 55; do echo \"Downloading weights ... $p %\"; sleep 1.3; done; echo DOWNLOAD-COMPLETE",
         "Downloading weights ... 10 %", "DOWNLOAD-COMPLETE"},
        {"python3 -c \"print('>>>'); import time; time.sleep(2); print('AFTER-PROMPT-LINE')\"", ">>>",
         "AFTER-PROMPT-LINE"},
        {"echo 'Sending report to ops@example.com: 100%'; sleep 2; echo MAIL-SENT-66",
         "Sending report to ops@example.com: 100%", "MAIL-SENT-66"},
        {"echo '[1/3] epoch done, val loss:0.11 acc:91.5%'; sleep 1.5; echo '[2/3] epoch done'; echo TRAINED",
         "[1/3] epoch done, val loss:0.11 acc:91.5%", "TRAINED"},
        {"printf 'user@host:~$ '; sleep 1.5; echo; echo REST-77", "user@host:~$", "REST-77"},
    };
    Shell t;
    for (const auto& c : table) {
        auto out = t.run(c.command);
        EXPECT_EQ(out.exit_code, 0) << c.command << "\n" << out.output;
        EXPECT_FALSE(out.waiting_for_input) << c.command;
        EXPECT_TRUE(out.output.starts_with(c.first_line)) << c.command << "\n" << out.output;
        EXPECT_TRUE(out.output.ends_with(c.last_line)) << c.command << "\n" << out.output;
        auto next = t.run("echo NEXT-55");
        EXPECT_EQ(next.output, "NEXT-55") << c.command;
    }
}

// A job that reads the terminal after a pause is reported as waiting for
// input, and the next command is refused instead of being read by the job.
TEST(ShellBoundaries, AJobReadingTheTerminalWaitsAndTheNextCommandIsNotTypedIntoIt) {
    Shell t;
    const tarnel_testsupport::ScratchFolder scratch("sb-");
    const auto marker = scratch.path() / "m";
    auto out = t.run("bash -c 'echo \"[1/2] copying files ... 50%\"; sleep 2; read -r ans; echo \"job read: [$ans]\"'");
    EXPECT_TRUE(out.waiting_for_input) << out.output;
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.output, "[1/2] copying files ... 50%");
    auto refused = t.run("touch " + marker.string() + "; echo TOUCHED-88");
    EXPECT_EQ(refused.exit_code, 125);
    EXPECT_NE(refused.output.find("waiting for user input from a previous command"), std::string::npos)
        << refused.output;
    // The user answers the job in the terminal; the job ends with its own
    // line, and the agent's command was never part of it.
    ASSERT_TRUE(t.s->send_input("yes\r").has_value());
    ASSERT_TRUE(Shell::wait_until([&] { return t.snapshot_has("job read: [yes]") && t.back_at_prompt(); }))
        << t.s->output_snapshot();
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(t.run("echo AFTER-JOB").output, "AFTER-JOB");
}

// The terminal widget answers some queries in the output (the cursor's
// place, its own kind) as if they were typed. An answer nothing reads is
// dropped: typed at the line editor it would stand on the user's line and
// keep the agent out. A program that asked and reads it gets it. Neither is
// the user's input.
TEST(ShellBoundaries, TheTerminalsAnswersReachOnlyAProgramThatReadsThem) {
    Shell t;
    for (const std::string command : {"printf '\\033[6n'; echo ASKED", "printf '\\033[6n'; sleep 1; echo ASKED"}) {
        std::thread answer([&] {
            ASSERT_TRUE(Shell::wait_until([&] { return t.snapshot_has("\\033[6n'; "); }));
            std::this_thread::sleep_for(300ms);
            ASSERT_TRUE(t.s->send_reply("\x1b[24;1R").has_value());
        });
        auto asked = t.run(command);
        answer.join();
        EXPECT_EQ(asked.output, "ASKED") << command;
        EXPECT_FALSE(asked.user_intervened) << command;
        ASSERT_TRUE(t.s->send_reply("\x1b[24;1R").has_value());
        auto next = t.run("echo AFTER-ANSWER");
        EXPECT_EQ(next.output, "AFTER-ANSWER") << command;
        EXPECT_FALSE(t.snapshot_has(";1R")) << t.s->output_snapshot();
    }
    // A program that asks reads the answer with echo off: it gets it (the
    // widget answers each time the query is drawn; here until it is read).
    ASSERT_TRUE(t.s->send_input("IFS=';' read -rs -d R -t 10 row col; echo \"row=${row#*[} col=$col\"\r").has_value());
    EXPECT_TRUE(Shell::wait_until([&] {
        (void)t.s->send_reply("\x1b[7;3R");
        return t.snapshot_has("row=7 col=3");
    })) << t.s->output_snapshot();
    ASSERT_TRUE(Shell::wait_until([&] { return t.back_at_prompt(); }));
    (void)t.s->send_reply("\x1b[7;3R");
    EXPECT_EQ(t.run("echo LAST").output, "LAST");
    EXPECT_FALSE(t.snapshot_has(";3R")) << t.s->output_snapshot();
}

// A job that waits for the terminal with poll, select or epoll before it
// reads is waiting for input as much as one blocked in a read.
TEST(ShellBoundaries, AJobWaitingOnTheTerminalWithPollOrSelectWaitsForInput) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"select", "select.select([sys.stdin], [], [])"},
        {"poll", "p = select.poll(); p.register(sys.stdin, select.POLLIN); p.poll()"},
        {"epoll", "p = select.epoll(); p.register(sys.stdin.fileno(), select.EPOLLIN); p.poll()"},
    };
    Shell t;
    for (const auto& [name, wait] : table) {
        auto out = t.run("python3 -c \"import select, sys; print('Proceed with " + name +
                         "? 50%', flush=True); " + wait + "; print('job read: [' + sys.stdin.readline().strip() + ']')\"");
        EXPECT_TRUE(out.waiting_for_input) << name << "\n" << out.output;
        EXPECT_EQ(out.output, "Proceed with " + name + "? 50%");
        EXPECT_EQ(t.run("echo NOT-TYPED-INTO-THE-JOB").exit_code, 125) << name;
        ASSERT_TRUE(t.s->send_input("yes\r").has_value());
        ASSERT_TRUE(Shell::wait_until([&] { return t.snapshot_has("job read: [yes]") && t.back_at_prompt(); }))
            << name << "\n" << t.s->output_snapshot();
        EXPECT_EQ(t.run("echo AFTER-" + name).output, "AFTER-" + name);
    }
    // A job that looks at the terminal for a moment now and then while it
    // works is not asking: it runs to its end.
    auto out = t.run("python3 -c \"import select, sys; [(print(f'step {i}: {i * 50}%', flush=True), "
                     "select.select([sys.stdin], [], [], 1.5)) for i in range(3)]; print('DONE-LOOKING')\"");
    EXPECT_FALSE(out.waiting_for_input) << out.output;
    EXPECT_TRUE(out.output.ends_with("DONE-LOOKING")) << out.output;
}

// The shell's own line reader waiting for an answer (not a job) is waiting
// for input too; the prompt glued to its question is not a finished command.
TEST(ShellBoundaries, TheShellsOwnReadWaitsForInput) {
    Shell t;
    auto out = t.run("read -r -p 'Continue? [y/N] ' a; echo \"answer=$a\"");
    EXPECT_TRUE(out.waiting_for_input) << out.output;
    EXPECT_EQ(out.output, "Continue? [y/N]");
    ASSERT_TRUE(t.s->send_input("y\r").has_value());
    ASSERT_TRUE(Shell::wait_until([&] { return t.snapshot_has("answer=y") && t.back_at_prompt(); }));
    EXPECT_EQ(t.run("echo FREE").output, "FREE");
}

// Every line of a command of several lines has run before it is over, and
// the echoes of its later lines are not output.
TEST(ShellBoundaries, MultiLineCommandsComeBackWhole) {
    struct Case {
        std::string command;
        std::string output;
    };
    const std::vector<Case> table = {
        {"sleep 1\necho SECOND-LINE-1", "SECOND-LINE-1"},
        {"sleep 0.3\necho L2\nsleep 0.3\necho L3", "L2\nL3"},
        {"cat <<EOF\nhello there\nEOF", "hello there"},
        {"for i in 1 2\ndo echo n$i\ndone", "n1\nn2"},
        {"echo A\n\necho B", "A\nB"},
    };
    Shell t;
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : table) {
            auto out = t.run(c.command);
            EXPECT_EQ(out.exit_code, 0) << c.command;
            EXPECT_EQ(out.output, c.output) << c.command;
            EXPECT_EQ(t.run("echo NEXT").output, "NEXT") << c.command;
        }
    }
}

// Tabs in a command go into the line as typed (a here-document writing a
// Makefile or Go code, a quoted tab), never as the line editor's completion,
// and tabs and the first line's indentation come back as output.
TEST(ShellBoundaries, TabsAndIndentationArriveAsTyped) {
    struct Case {
        std::string command;
        std::string output;
    };
    const std::vector<Case> table = {
        {"cat <<'EOF'\nall:\n\tcc -o x x.c\n\t\tdeep a\tb\nEOF", "all:\n\tcc -o x x.c\n\t\tdeep a\tb"},
        {"echo \"x\ty\"", "x\ty"},
        {"printf '    four\\n\\tand a tab\\n'", "    four\n\tand a tab"},
    };
    Shell t;
    for (const auto& c : table) {
        auto out = t.run(c.command);
        EXPECT_EQ(out.exit_code, 0) << c.command;
        EXPECT_EQ(out.output, c.output) << c.command;
        EXPECT_EQ(t.run("echo NEXT").output, "NEXT") << c.command;
    }
}

// Any other control character in a command would act in the terminal as the
// key it is, not as text: Ctrl+C, Ctrl+Z and Ctrl+\\ cut the line, Ctrl+S
// stops the terminal's output, Ctrl+D, Ctrl+U, Ctrl+W or Delete edit the line
// where it is read in line mode, Esc opens a key sequence, a lone carriage
// return is Enter. Such a command is refused untyped, with the line and a way
// to write the character; written as an escape, it arrives as that character.
TEST(ShellBoundaries, AControlCharacterInACommandIsRefusedUntyped) {
    Shell t;
    const std::uint64_t before = t.s->output_since(UINT64_MAX, 0).total;
    for (unsigned char b : {0x03, 0x1a, 0x1c, 0x04, 0x15, 0x17, 0x13, 0x11, 0x12, 0x16, 0x1b, 0x7f, 0x0d, 0x00, 0x08}) {
        const std::string command = std::string("echo FIRST\nprintf '%s' 'a") + static_cast<char>(b) + "b' | od -An -tx1";
        auto r = rt::block_on(t.s->execute(command));
        char hex[8], escape[16];
        std::snprintf(hex, sizeof hex, "0x%02x", b);
        std::snprintf(escape, sizeof escape, "$'\\x%02x'", b);
        ASSERT_FALSE(r.has_value()) << hex << ": " << r->output;
        EXPECT_TRUE(r.error().starts_with("The command was not typed")) << r.error();
        for (const std::string part : {std::string(hex), std::string(escape), std::string("on line 2")})
            EXPECT_NE(r.error().find(part), std::string::npos) << hex << ": " << r.error();
    }
    // Nothing reached the terminal (typed text would have been echoed).
    EXPECT_EQ(t.s->output_since(UINT64_MAX, 0).total, before);
    struct Case {
        std::string command, output;
    };
    const std::vector<Case> table = {
        {"printf '%s' $'a\\x03b\\x13c\\x1b' | od -An -tx1", " 61 03 62 13 63 1b"},
        {"echo CRLF-1\r\necho CRLF-2\r\n", "CRLF-1\nCRLF-2"},
    };
    for (const auto& c : table) {
        auto out = t.run(c.command);
        EXPECT_EQ(out.exit_code, 0) << c.command;
        EXPECT_EQ(out.output, c.output) << c.command;
    }
    EXPECT_EQ(t.run("echo NEXT").output, "NEXT");
}

// A command the shell cannot complete from its lines (an unclosed quote or
// here-document, a trailing backslash, a loop left open) is cancelled as soon
// as the shell waits for more: the shell is never left in its continuation,
// where the next command would become part of the unfinished one.
TEST(ShellBoundaries, AnIncompleteCommandIsCancelledAndTheNextRunsAlone) {
    struct Case {
        std::string command;
        std::string output;
    };
    const std::vector<Case> table = {
        {"echo abc \\", ""},
        {"echo \"unclosed", ""},
        {"cat <<EOF\nnever ended", ""},
        {"for i in 1 2; do", ""},
        {"echo RAN-FIRST\necho 'open", "RAN-FIRST"},
    };
    Shell t;
    for (const auto& c : table) {
        auto out = t.run(c.command);
        EXPECT_TRUE(out.incomplete) << c.command;
        EXPECT_EQ(out.exit_code, kIncompleteCode) << c.command;
        EXPECT_FALSE(out.timed_out) << c.command;
        EXPECT_FALSE(out.waiting_for_input) << c.command;
        EXPECT_EQ(out.output, c.output) << c.command;
        auto next = t.run("echo NEXT-ALONE");
        EXPECT_EQ(next.exit_code, 0) << c.command;
        EXPECT_EQ(next.output, "NEXT-ALONE") << c.command;
    }
    // A continuation prompt of the user's own that the prompt rules take for
    // a prompt (the shell's default "> ") ends no command either; a command
    // that changes the main prompt (a new folder in it) does end.
    for (const std::string ps2 : {"> ", "$ "}) {
        ASSERT_EQ(t.run("PS2='" + ps2 + "'").exit_code, 0);
        for (const std::string open : {"echo 'open quote", "cat <<EOF\nbody", "echo abc \\"}) {
            auto left = t.run(open);
            EXPECT_TRUE(left.incomplete) << ps2 << " / " << open;
            EXPECT_EQ(left.output, "") << ps2 << " / " << open;
            EXPECT_EQ(t.run("echo NEXT-ALONE").output, "NEXT-ALONE") << ps2 << " / " << open;
        }
    }
    EXPECT_EQ(t.run("cd /tmp && echo MOVED").output, "MOVED");
    EXPECT_EQ(t.run("cd / && echo BACK").output, "BACK");
}

// The end of a terminal's output, control characters written out.
std::string escaped_tail(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(text.size() - std::min<std::size_t>(300, text.size()))) {
        if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A shell that ignores Ctrl+C (a trap, or no key left for it) cannot drop a
// command left incomplete: it still waits for the command's lines, so the
// command waits for input and the next is refused, never typed into it. A
// job that ignores the run's Stop holds the terminal likewise.
TEST(ShellBoundaries, WhatIgnoresCtrlCIsNeverTypedInto) {
    Shell t;
    auto never_typed = [&](const std::string& why) {
        auto refused = t.run("echo AGENT-NOT-''TYPED");
        EXPECT_EQ(refused.exit_code, 125) << why << "\n" << refused.output;
        EXPECT_FALSE(t.snapshot_has("AGENT-NOT-TYPED")) << why;
    };
    for (const auto& [set, unset] : {std::pair{"stty intr undef", "stty intr ^C"}, std::pair{"trap '' INT", "trap - INT"}}) {
        ASSERT_EQ(t.run(set).exit_code, 0) << set;
        auto open = t.run("echo 'open quote");
        EXPECT_TRUE(open.incomplete) << set;
        EXPECT_TRUE(open.waiting_for_input) << set;
        EXPECT_EQ(open.exit_code, kIncompleteCode) << set;
        never_typed(set);
        // The user completes the command in the terminal.
        ASSERT_TRUE(t.s->send_input("closed'\r").has_value());
        ASSERT_TRUE(Shell::wait_until([&] { return t.snapshot_has("open quote\r\nclosed\r\n") && t.back_at_prompt(); }))
            << escaped_tail(t.s->output_snapshot());
        EXPECT_EQ(t.run(unset).exit_code, 0) << set;
    }

    const tarnel_testsupport::ScratchFolder scratch("si-");
    const auto go = scratch.path() / "go";
    auto job = rt::spawn_with_handle(t.s->execute("bash -c \"trap '' INT; echo IGNORING; until [ -e " + go.string() +
                                                  " ]; do sleep 0.1; done; echo JOB-ENDED\""));
    ASSERT_TRUE(Shell::wait_until([&] { return t.snapshot_has("IGNORING\r\n"); }));
    ASSERT_TRUE(t.s->interrupt_agent_command().has_value());
    auto stopped = job.wait();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->exit_code, 130);
    never_typed("job");
    std::ofstream(go.string()).put('x');
    ASSERT_TRUE(Shell::wait_until([&] { return t.snapshot_has("JOB-ENDED") && t.back_at_prompt(); }));
    std::filesystem::remove(go);
    EXPECT_EQ(t.run("echo AFTER-JOB").output, "AFTER-JOB");
}

// The window's terminal resized while the agent's command runs: the echo
// the line editor drew at the old width (a line ending exactly at the edge
// is redrawn with moves of that width) is still removed whole and the output
// reads as printed.
TEST(ShellBoundaries, AResizeWhileACommandRunsLeavesItsOutputWhole) {
    Shell t;
    // The shell's prompt in "/": "user@host:/# " (or "$ ").
    const std::size_t prompt = own_prompt_head().size() + 3;
    for (auto [from, to, rows] : {std::tuple{40, 120, 2}, std::tuple{90, 33, 1}}) {
        ASSERT_TRUE(rt::block_on(t.s->resize(24, static_cast<std::uint16_t>(from))).has_value());
        const std::string mark = "STARTED-" + std::to_string(from);
        std::string command = "echo " + mark + "; sleep 1; echo ";
        const std::string tail(static_cast<std::size_t>(from * rows) - prompt - command.size(), 'x');
        command += tail;
        auto running = rt::spawn_with_handle(t.s->execute(command));
        ASSERT_TRUE(Shell::wait_until([&] { return t.snapshot_has(mark + "\r\n"); }));
        ASSERT_TRUE(rt::block_on(t.s->resize(24, static_cast<std::uint16_t>(to))).has_value());
        auto out = running.wait();
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->exit_code, 0);
        EXPECT_EQ(out->output, mark + "\n" + tail) << escaped_tail(t.s->output_snapshot());
    }
}

// Megabytes of random bytes (whatever prompts they happen to contain) end
// with the command's last line.
TEST(ShellBoundaries, AFloodOfRandomBytesEndsWithItsLastLine) {
    Shell t;
    auto out = t.run("head -c 5M /dev/urandom; echo; echo RAND-END-1");
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_FALSE(out.timed_out);
    EXPECT_TRUE(out.output.ends_with("RAND-END-1")) << escaped_tail(t.s->output_snapshot());
    EXPECT_EQ(t.run("echo NEXT").output, "NEXT");
}

// A flood that stops inside an escape sequence (random bytes end so now and
// then) still ends with the command's last line.
TEST(ShellBoundaries, OutputEndingInsideAnEscapeSequenceEndsWithItsLastLine) {
    Shell t;
    for (const char* tail : {"\\033", "\\033[", "\\033[3", "\\033]0;t", "\\033P", "\\033(", "\\033 "}) {
        auto out = t.run(std::string("printf 'abc") + tail + "'; echo; echo TAIL-END");
        EXPECT_TRUE(out.output.ends_with("TAIL-END")) << tail << ": " << escaped_tail(out.output);
    }
}

// The bytes the note between a long output's head and tail says were left
// out; none without a note.
std::optional<std::uint64_t> omitted_bytes(const std::string& output) {
    const std::string lead = "\n[... ";
    const std::size_t at = output.find(lead);
    if (at == std::string::npos) return std::nullopt;
    const std::uint64_t bytes = std::strtoull(output.c_str() + at + lead.size(), nullptr, 10);
    const std::string line = omitted_output_note(bytes) + "\n";
    if (output.compare(at + 1, line.size(), line) != 0) return std::nullopt;
    return bytes;
}

// Small bounds on a command's kept output, so a flood that shows the cut is
// small too.
constexpr SessionLimits kSmallCapture{kCommandLimit, kCommandOverallLimit, 16 * 1024, 16 * 1024};

// A flood of any shape is kept as its head and tail around a note of how
// much was left out: lines, one endless line, wide characters, a bar redrawn
// with carriage returns. The cuts fall between characters, the tail begins
// at a line's (or a redraw's) start, and the command ends at its last line.
TEST(ShellBoundaries, AFloodOfAnyShapeKeepsItsHeadAndTailAroundANote) {
    struct Case {
        std::string command, head, tail;
    };
    const std::string wide = "\xF0\x9F\x98\x80\xF0\xA0\xAE\xB7";  // "😀𠮷"
    const std::vector<Case> table = {
        {"yes LINE | head -c 150000; echo LINES-END", "LINE\nLINE\n", "\nLINE\nLINE\nLINES-END"},
        {"head -c 150000 /dev/zero | tr '\\0' z; echo; echo LONG-END", "zzzz", "zzzz\nLONG-END"},
        {"yes '" + wide + "' | tr -d '\\n' | head -c 160000; echo; echo WIDE-END", wide + wide, wide + wide + "\nWIDE-END"},
        {"seq -f $'\\rprogress %g' 0 11999 | tr -d '\\n'; echo; echo BAR-END", "progress ", "\nprogress 11999\nBAR-END"},
    };
    Shell t(kSmallCapture);
    for (const auto& c : table) {
        auto out = t.run(c.command);
        EXPECT_EQ(out.exit_code, 0) << c.command;
        EXPECT_TRUE(out.output.starts_with(c.head)) << c.command << "\n" << out.output.substr(0, 80);
        EXPECT_TRUE(out.output.ends_with(c.tail)) << c.command << "\n" << escaped_tail(out.output);
        const auto omitted = omitted_bytes(out.output);
        ASSERT_TRUE(omitted.has_value()) << c.command;
        EXPECT_GT(*omitted, 150'000u - 3 * 16 * 1024) << c.command;
        EXPECT_LE(out.output.size(), 3 * 16 * 1024 + 4096) << c.command;
        EXPECT_EQ(out.output.find("\xEF\xBF\xBD"), std::string::npos) << c.command;  // no character cut
        EXPECT_TRUE(mavo_base::text::is_valid_utf8(out.output)) << c.command;
    }
    EXPECT_EQ(t.run("echo NEXT").output, "NEXT");
}

// A stop during an endless flood answers at once with the flood's head and
// tail: the command's capture never grew past its bound, so it is cleaned as
// quickly as any long output (a stopped call's result is waited for only a
// few seconds), and the next command runs.
TEST(ShellBoundaries, AStopDuringAnEndlessFloodAnswersWithItsHeadAndTail) {
    Shell t(kSmallCapture);
    const std::uint64_t before = t.s->output_since(UINT64_MAX, 0).total;
    auto running = rt::spawn_with_handle(t.s->execute("echo FLOOD-HEAD; yes FLOODING"));
    const std::uint64_t enough = 10 * 32 * 1024;
    ASSERT_TRUE(Shell::wait_until([&] { return t.s->output_since(UINT64_MAX, 0).total - before > enough; }));
    ASSERT_TRUE(t.s->interrupt_agent_command().has_value());
    auto out = running.wait();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->exit_code, 130);
    EXPECT_TRUE(out->output.starts_with("FLOOD-HEAD\nFLOODING\n")) << out->output.substr(0, 100);
    const auto omitted = omitted_bytes(out->output);
    ASSERT_TRUE(omitted.has_value()) << out->output.substr(0, 100);
    EXPECT_GT(*omitted, enough - 3 * 32 * 1024);
    EXPECT_LE(out->output.size(), 3 * 16 * 1024 + 4096);
    // The tail is whole lines of the flood, the last one as far as it came.
    const std::string note_line = omitted_output_note(*omitted) + "\n";
    const std::string tail = out->output.substr(out->output.find(note_line) + note_line.size());
    ASSERT_GT(tail.size(), 8 * 1024u);
    const std::size_t last = tail.rfind('\n');
    const std::string whole = tail.substr(0, last + 1);
    EXPECT_EQ(whole.size() % 9, 0u);
    std::size_t bad = std::string::npos;
    for (std::size_t at = 0; at < whole.size() && bad == std::string::npos; at += 9)
        if (whole.compare(at, 9, "FLOODING\n") != 0) bad = at;
    EXPECT_EQ(bad, std::string::npos) << whole.substr(bad == std::string::npos ? 0 : bad, 40);
    EXPECT_TRUE(std::string("FLOODING").starts_with(tail.substr(last + 1))) << tail.substr(last + 1);
    EXPECT_EQ(t.run("echo AFTER-FLOOD").output, "AFTER-FLOOD");
}

// The agent's interrupt (a stop, a time limit) reaches a job that holds the
// terminal, or the shell busy with a loop of its own, even while input they
// never read fills the terminal's input (here the later lines of the agent's
// own command): a Ctrl+C typed behind that input was never taken, and the job
// ran on. The job ends, the lines that had not run never do, and the next
// command runs.
TEST(ShellBoundaries, TheAgentsInterruptReachesAJobBehindInputItNeverReads) {
    const tarnel_testsupport::ScratchFolder scratch("sbb-");
    const auto marker = scratch.path() / "m";
    const std::string later = "\n: " + std::string(6000, 'x') + "\ntouch " + marker.string();
    struct Case {
        std::string command;
        bool stop;
    };
    const std::vector<Case> table = {
        {R"(bash -c 'printf "JOB-%s\n" HOLDS; exec sleep 1003')" + later, true},
        {R"(bash -c 'printf "JOB-%s\n" HOLDS; exec sleep 1003')" + later, false},
        {R"(printf "JOB-%s\n" HOLDS; while :; do :; done)" + later, true},
        // The key's signal turned off in line mode by the command itself.
        {R"(stty -isig; bash -c 'printf "JOB-%s\n" HOLDS; exec sleep 1003')" + later, true},
        {R"(stty -isig; bash -c 'printf "JOB-%s\n" HOLDS; exec sleep 1003')" + later, false},
    };
    for (const auto& [command, stop] : table) {
        std::filesystem::remove(marker);
        Shell t(stop ? SessionLimits{} : SessionLimits{1s, 600s});
        auto running = rt::spawn_with_handle(t.s->execute(command));
        if (stop) {
            ASSERT_TRUE(Shell::wait_until([&] { return t.snapshot_has("JOB-HOLDS"); }));
            ASSERT_TRUE(t.s->interrupt_agent_command().has_value());
        }
        auto out = running.wait();
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->exit_code, stop ? 130 : 124) << out->output;
        auto next = t.run("echo NEXT-AFTER-INTERRUPT");
        EXPECT_EQ(next.exit_code, 0) << command.substr(0, 60) << stop << "\n" << next.output.substr(0, 300);
        EXPECT_EQ(next.output.substr(0, 300), "NEXT-AFTER-INTERRUPT") << command.substr(0, 60) << stop;
        EXPECT_FALSE(std::filesystem::exists(marker)) << command.substr(0, 60) << stop;
    }
    std::filesystem::remove(marker);
}

// A command is timed out only once it has printed nothing for the quiet
// limit: one that keeps printing progress (a bar redrawn with carriage
// returns, lines) and pauses for less than the limit runs to its end, however
// long that takes.
TEST(ShellLimits, ACommandThatKeepsPrintingRunsPastTheQuietLimit) {
    Shell t(SessionLimits{3s, 600s});
    const auto start = std::chrono::steady_clock::now();
    auto out = t.run(
        "for i in $(seq 1 16); do printf '\\rbuilding %d%%' $((i * 100 / 16)); sleep 0.25; done; echo; sleep 1; "
        "echo STEP-2; for i in 1 2 3 4; do echo \"linking $i\"; sleep 0.25; done; echo BUILT");
    // Longer than the limit, or the case shows nothing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(out.exit_code, 0) << out.output;
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.output, "building 100%\nSTEP-2\nlinking 1\nlinking 2\nlinking 3\nlinking 4\nBUILT");
}

// A command silent for the quiet limit, or one that never stops printing
// (past the overall limit), is interrupted and answered as timed out with
// what it printed. The next command, sent at once, waits for the shell to
// come back from the Ctrl+C and runs, instead of being refused while the
// prompt is a moment away.
TEST(ShellLimits, ACommandOverALimitIsInterruptedAndTheNextRuns) {
    struct Case {
        SessionLimits limits;
        std::string command, first;
    };
    const std::vector<Case> table = {
        {{1s, 600s}, "echo QUIET-START; sleep 100", "QUIET-START"},
        {{30s, 2s}, "while :; do echo tick; sleep 0.2; done", "tick\ntick"},
    };
    for (const auto& c : table) {
        Shell t(c.limits);
        auto out = t.run(c.command);
        EXPECT_EQ(out.exit_code, 124) << c.command << "\n" << out.output;
        EXPECT_TRUE(out.timed_out);
        EXPECT_TRUE(out.waiting_for_input);
        EXPECT_TRUE(out.output.starts_with(c.first)) << c.command << "\n" << out.output;
        auto next = t.run("echo NEXT-AFTER-LIMIT");
        EXPECT_EQ(next.exit_code, 0) << c.command << "\n" << next.output;
        EXPECT_EQ(next.output, "NEXT-AFTER-LIMIT") << c.command;
    }
}

// Lines of the command's own output that look like prompts are kept; only
// the shell's closing prompt goes.
TEST(ShellBoundaries, CleaningKeepsOutputLinesThatLookLikePrompts) {
    Shell t;
    EXPECT_EQ(t.run("printf 'a\\n#\\nlast line 100 %%\\n'").output, "a\n#\nlast line 100 %");
    EXPECT_EQ(t.run("printf '$\\n>>>\\nuser@host:~$\\n'").output, "$\n>>>\nuser@host:~$");
}

TEST(ShellBoundariesShaping, OnlyTheClosingPromptIsCut) {
    struct Case {
        std::string output, command, want;
    };
    const std::vector<Case> table = {
        {"p\r\na\r\n#\r\nlast line 100 %\r\nu@h:~$ ", "p", "a\n#\nlast line 100 %"},
        {"p\r\nx\r\nu@h:~$ \r\nu@h:~$ ", "p", "x"},
        {"p\r\nu@h:~$ \r\nx\r\nu@h:~$ ", "p", "u@h:~$ \nx"},
        {"sleep 1\r\nu@h:~$ echo TWO\r\nTWO\r\nu@h:~$ ", "sleep 1\necho TWO", "TWO"},
        {"cat <<E\r\n... hi\r\n... E\r\nhi\r\nu@h:~$ ", "cat <<E\nhi\nE", "hi"},
    };
    for (const auto& c : table) EXPECT_EQ(clean_command_output(c.output, c.command), c.want) << c.output;
}

// The terminal is shared with the user: while the user's program holds it,
// or the user's line holds text not yet entered, the agent's command is not
// typed, and the answer says why at once.
TEST(ShellBoundaries, TheAgentNeverTypesIntoTheUsersProgramOrLine) {
    Shell t;
    ASSERT_TRUE(t.s->send_input("echo USER-HALF-TYPED-").has_value());
    ASSERT_TRUE(Shell::wait_until([&] { return t.snapshot_has("USER-HALF-TYPED-"); }));
    // A stop of the agent's run meanwhile (no command of the agent's runs)
    // leaves the user's line alone; the refused command below is taken
    // after it.
    ASSERT_TRUE(t.s->interrupt_agent_command().has_value());
    auto typing = t.run("echo AGENT-COMMAND-OK");
    EXPECT_EQ(typing.exit_code, 125);
    EXPECT_TRUE(typing.not_run);
    EXPECT_NE(typing.output.find("the user is typing a command"), std::string::npos) << typing.output;
    EXPECT_FALSE(t.snapshot_has("AGENT-COMMAND-OK"));
    // The user enters the line: it runs as the user typed it.
    ASSERT_TRUE(t.s->send_input("\r").has_value());
    EXPECT_TRUE(Shell::wait_until([&] { return t.snapshot_has("\rUSER-HALF-TYPED-\r\n"); })) << t.s->output_snapshot();
    ASSERT_TRUE(Shell::wait_until([&] { return t.back_at_prompt(); }));
    EXPECT_FALSE(t.snapshot_has("USER-HALF-TYPED-echo"));

    // The user's editor holds the terminal, on an unsaved line.
    const tarnel_testsupport::ScratchFolder scratch("sbv-");
    const auto file = scratch.path() / "f";
    ASSERT_TRUE(t.s->send_input("vim -u NONE -N -n " + file.string() + "\r").has_value());
    ASSERT_TRUE(Shell::wait_until([&] { return t.snapshot_has("\x1b[?1049h") || t.snapshot_has("~"); }));
    ASSERT_TRUE(t.s->send_input("iUSER-LINE").has_value());
    ASSERT_TRUE(Shell::wait_until([&] { return t.snapshot_has("USER-LINE"); }));
    auto busy = t.run("ls -la && echo LISTED");
    EXPECT_EQ(busy.exit_code, 125);
    EXPECT_NE(busy.output.find("vim is running"), std::string::npos) << busy.output;
    // The user's buffer is as the user left it.
    ASSERT_TRUE(t.s->send_input("\x1b:wq\r").has_value());
    ASSERT_TRUE(Shell::wait_until([&] { return t.back_at_prompt() && std::filesystem::exists(file); }));
    std::string saved;
    {
        std::ifstream in(file);
        std::getline(in, saved);
    }
    EXPECT_EQ(saved, "USER-LINE");
    std::filesystem::remove(file);
    EXPECT_EQ(t.run("echo AGENT-AGAIN").output, "AGENT-AGAIN");

    // A REPL the user started is the user's, not the agent's.
    ASSERT_TRUE(t.s->send_input("python3 -q\r").has_value());
    ASSERT_TRUE(Shell::wait_until([&] { return t.s->output_snapshot().ends_with(">>> "); }));
    auto repl = t.run("print('AGENT-IN-REPL')");
    EXPECT_EQ(repl.exit_code, 125);
    EXPECT_NE(repl.output.find("is running in the Terminal tab"), std::string::npos) << repl.output;
    ASSERT_TRUE(t.s->send_input("exit()\r").has_value());
    ASSERT_TRUE(Shell::wait_until([&] { return t.back_at_prompt(); }));
    EXPECT_EQ(t.run("echo DONE").output, "DONE");

    // A key sequence the user began and left (an Esc, a Ctrl+X, an arrow's
    // escape cut short) shows nothing on the line, yet the editor would take
    // the agent's first key into it.
    int round = 0;
    for (const std::string key : {"\x1b", "\x18", "\x1b["}) {
        const std::string mark = "AGENT-AFTER-KEY-" + std::to_string(++round);
        ASSERT_TRUE(t.s->send_input(key).has_value());
        auto pending = t.run("echo " + mark);
        EXPECT_EQ(pending.exit_code, 125) << pending.output;
        EXPECT_NE(pending.output.find("the user is typing a command"), std::string::npos) << pending.output;
        EXPECT_FALSE(t.snapshot_has(mark.substr(1))) << t.s->output_snapshot();
        // The user ends it; the editor answers (a bell, a key of its own).
        const std::size_t before = t.s->output_snapshot().size();
        ASSERT_TRUE(t.s->send_input(key == "\x1b[" ? "D" : "\x07").has_value());
        ASSERT_TRUE(Shell::wait_until([&] { return t.s->output_snapshot().size() > before; }));
        if (key == "\x1b") {
            // An Esc with a key after it may have left an editor in vi mode
            // taking keys as commands: the line is the user's until entered.
            EXPECT_EQ(t.run("echo " + mark).exit_code, 125);
            ASSERT_TRUE(t.s->send_input("\r").has_value());
            ASSERT_TRUE(Shell::wait_until([&] { return t.back_at_prompt(); }));
        }
        EXPECT_EQ(t.run("echo " + mark).output, mark);
    }

    // A history search the user opened holds the line; given up, the editor
    // redraws the prompt over it (deleting characters), and the line is
    // empty again.
    ASSERT_TRUE(t.s->send_input("\x12").has_value());
    ASSERT_TRUE(Shell::wait_until([&] { return t.snapshot_has("reverse-i-search"); }));
    EXPECT_EQ(t.run("echo AGENT-IN-SEARCH").exit_code, 125);
    const std::size_t before = t.s->output_snapshot().size();
    ASSERT_TRUE(t.s->send_input("\x07").has_value());
    ASSERT_TRUE(Shell::wait_until([&] { return t.s->output_snapshot().size() > before; }));
    EXPECT_EQ(t.run("echo AFTER-SEARCH").output, "AFTER-SEARCH");
    EXPECT_FALSE(t.snapshot_has("AGENT-IN-SEARCH"));

    // In vi mode, Esc leaves the empty line in command mode: the agent's keys
    // would be edits, not text. A line the user enters starts inserting.
    ASSERT_EQ(t.run("set -o vi").exit_code, 0);
    ASSERT_TRUE(t.s->send_input("\x1b").has_value());
    ASSERT_TRUE(t.s->send_input("h").has_value());
    ASSERT_TRUE(Shell::wait_until([&] { return t.s->output_snapshot().ends_with("\a"); }));
    auto in_command_mode = t.run("echo AGENT-IN-VI");
    EXPECT_EQ(in_command_mode.exit_code, 125) << in_command_mode.output;
    EXPECT_FALSE(t.snapshot_has("AGENT-IN-VI"));
    ASSERT_TRUE(t.s->send_input("\r").has_value());
    ASSERT_TRUE(Shell::wait_until([&] { return t.back_at_prompt(); }));
    EXPECT_EQ(t.run("echo INSERTING").output, "INSERTING");
    // Arrows are no Esc of the user's own: once the editor has drawn the
    // line back (refused commands type nothing, so asking again is safe).
    ASSERT_TRUE(t.s->send_input("\x1b[A\x1b[B").has_value());
    EXPECT_TRUE(Shell::wait_until([&] { return t.run("set -o emacs; echo EMACS").output == "EMACS"; }))
        << escaped_tail(t.s->output_snapshot());
}

// A program that reads the terminal key by key and prints prompts of its
// own (a REPL, a nested shell with the very prompt of the shared one, as a
// remote shell would have) waits for input once it waits at the terminal,
// whoever started it: where its commands end cannot be seen, so the agent
// never types into it; the next command is refused, naming it once the user
// has taken it over, and runs again once the shell has the terminal back.
TEST(ShellBoundaries, AProgramWithPromptsOfItsOwnIsNeverTypedInto) {
    Shell t;
    const struct {
        std::string start, name, user_line, leave;
    } programs[] = {
        {"python3 -q", "python3", "print('USER-' + 'LINE')\r", "exit()\r"},
        {"bash --norc --noprofile", "bash", "echo USER-''LINE\r", "exit\r"},
    };
    for (const auto& p : programs) {
        auto started = t.run(p.start);
        EXPECT_TRUE(started.waiting_for_input) << p.start << ": " << started.output;
        EXPECT_EQ(started.exit_code, 1) << p.start;
        auto refused = t.run("echo AGENT-''INSIDE");
        EXPECT_EQ(refused.exit_code, 125) << p.start;
        EXPECT_NE(refused.output.find("waiting for user input from a previous command: " + p.start), std::string::npos)
            << refused.output;
        // The user takes it over; the agent still types nothing into it.
        ASSERT_TRUE(t.s->send_input(p.user_line).has_value());
        ASSERT_TRUE(Shell::wait_until([&] { return t.snapshot_has("USER-LINE\r\n"); })) << p.start;
        auto busy = t.run("echo AGENT-''INSIDE");
        EXPECT_EQ(busy.exit_code, 125) << p.start;
        EXPECT_NE(busy.output.find(p.name + " is running in the Terminal tab"), std::string::npos) << busy.output;
        EXPECT_FALSE(t.snapshot_has("AGENT-INSIDE")) << p.start;
        ASSERT_TRUE(t.s->send_input(p.leave).has_value());
        // Refused commands type nothing, so asking again is safe.
        ASSERT_TRUE(Shell::wait_until([&] { return t.run("echo BACK-''HOME").output == "BACK-HOME"; })) << p.start;
    }
}

// Whatever prompt the shell is given (one the prompt rules do not know, an
// empty one, one of several lines), a command ends once the shell's editor
// is back, with all its output and none of the prompt, and the next command
// (the one putting the prompt back included) is typed.
TEST(ShellBoundaries, AnyPromptTheShellDrawsEndsTheCommand) {
    struct Case {
        std::string ps1;
        std::string looks_like;  // a line of output equal to the prompt's last line
    };
    const std::vector<Case> table = {
        {"ready ", "ready"}, {"", ""}, {"\u276f ", "\u276f"}, {"\u03bb> ", "\u03bb>"},
        {"[\\w]\\nready> ", "ready>"}, {"tarnel", "tarnel"},
        // As the continuation prompt reads: the shell waits for no more lines.
        {"... ", "..."},
        // Lines the rules know as a prompt, after lines of its own.
        {"\\n\\w\\n\\$ ", "$"},
    };
    // A stuck command is not waited for as long as the shell's own limit.
    Shell t(SessionLimits{.quiet = std::chrono::seconds(8)});
    for (const auto& c : table) {
        const std::string& ps1 = c.ps1;
        auto set = t.run("PS1='" + ps1 + "'");
        EXPECT_EQ(set.exit_code, 0) << ps1 << "\n" << set.output;
        EXPECT_FALSE(set.waiting_for_input) << ps1;
        EXPECT_FALSE(set.timed_out) << ps1;
        const std::vector<std::pair<std::string, std::string>> commands = {
            {"printf NO-LINE-FEED", "NO-LINE-FEED"},
            {"echo A\n\necho B", "A\nB"},
            {"echo START; echo '" + c.looks_like + "'; echo '" + c.looks_like + "'; echo END",
             "START\n" + c.looks_like + "\n" + c.looks_like + "\nEND"},
        };
        for (const auto& [command, want] : commands) {
            auto out = t.run(command);
            EXPECT_EQ(out.exit_code, 0) << ps1 << " / " << command << "\n" << out.output;
            EXPECT_FALSE(out.waiting_for_input) << ps1 << " / " << command;
            EXPECT_EQ(out.output, want) << ps1 << " / " << command;
        }
        auto back = t.run("PS1='\\u@\\h:\\w\\$ '");
        EXPECT_EQ(back.exit_code, 0) << ps1 << "\n" << back.output;
        EXPECT_EQ(back.output, "") << ps1;
        EXPECT_EQ(t.run("echo BACK").output, "BACK") << ps1;
    }
}

// Under a prompt the rules do not know, what waits for input still waits
// (a read of the shell's, a REPL), output that pauses runs on, a stopped
// command leaves the shell to the next, and a line the user began is still
// the user's: only the prompt as the shell drew it is an empty line.
TEST(ShellBoundaries, UnderAPromptTheRulesDoNotKnowWhatWaitsStillWaits) {
    Shell t;
    ASSERT_EQ(t.run("PS1='ready '").exit_code, 0);
    auto progress = t.run("for p in 10 55; do echo \"fetching ... $p %\"; sleep 1.2; done; echo FETCHED");
    EXPECT_EQ(progress.output, "fetching ... 10 %\nfetching ... 55 %\nFETCHED");
    // Refused commands type nothing, so asking again is safe.
    auto free_again = [&](const std::string& mark) { return t.run("echo " + mark).output == mark; };
    // The prompt glued after output: that line, as it stands, is empty.
    EXPECT_EQ(t.run("printf NO-LINE-FEED").output, "NO-LINE-FEED");

    // The shell reading a line for the command (not for its next command)
    // waits for input, its own line editor (`read -e`) included.
    for (const auto& [how, answer] : {std::pair{"-r", "bob"}, std::pair{"-e", "ann"}}) {
        SCOPED_TRACE(how);
        auto read = t.run(std::string("read ") + how + " -p 'Name: ' a; echo \"got=$a\"");
        EXPECT_TRUE(read.waiting_for_input) << read.output;
        EXPECT_EQ(read.output, "Name:");
        EXPECT_EQ(t.run("echo NOT-READ").exit_code, 125);
        ASSERT_TRUE(t.s->send_input(std::string(answer) + "\r").has_value());
        ASSERT_TRUE(Shell::wait_until([&] { return t.snapshot_has(std::string("got=") + answer); }));
        ASSERT_TRUE(Shell::wait_until([&] { return free_again(std::string("AFTER-READ-") + answer); }));
    }

    auto repl = t.run("python3 -q");
    EXPECT_TRUE(repl.waiting_for_input) << repl.output;
    EXPECT_EQ(t.run("print('AGENT-IN-' + 'REPL')").exit_code, 125);
    ASSERT_TRUE(t.s->send_input("exit()\r").has_value());
    ASSERT_TRUE(Shell::wait_until([&] { return free_again("AFTER-REPL"); }));
    EXPECT_FALSE(t.snapshot_has("AGENT-IN-REPL"));

    auto sleeping = rt::spawn_with_handle(t.s->execute("echo SLEEP''ING; sleep 1004"));
    ASSERT_TRUE(Shell::wait_until([&] { return t.snapshot_has("SLEEPING"); }));
    ASSERT_TRUE(t.s->interrupt_agent_command().has_value());
    auto stopped = sleeping.wait();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->exit_code, 130);
    EXPECT_EQ(t.run("echo AFTER-STOP").output, "AFTER-STOP");

    ASSERT_TRUE(t.s->send_input("echo USER-HALF").has_value());
    ASSERT_TRUE(Shell::wait_until([&] { return t.snapshot_has("USER-HALF"); }));
    auto typing = t.run("echo AGENT-NOT-TYPED");
    EXPECT_EQ(typing.exit_code, 125);
    EXPECT_NE(typing.output.find("the user is typing a command"), std::string::npos) << typing.output;
    // The user empties the line: the prompt alone is left.
    ASSERT_TRUE(t.s->send_input("\x15").has_value());
    ASSERT_TRUE(Shell::wait_until([&] { return free_again("AFTER-USER"); }));
    EXPECT_FALSE(t.snapshot_has("AGENT-NOT-TYPED"));

    // A continuation prompt of the user's own: a command left open is
    // cancelled, never taken as done, and the next runs alone.
    ASSERT_EQ(t.run("PS2='more '").exit_code, 0);
    for (const std::string open : {"echo 'open quote", "cat <<EOF\nbody", "for i in 1 2"}) {
        auto left = t.run(open);
        EXPECT_TRUE(left.incomplete) << open << "\n" << left.output;
        EXPECT_EQ(left.exit_code, kIncompleteCode) << open;
        EXPECT_EQ(t.run("echo ALONE").output, "ALONE") << open;
    }

    // The user gives the shell a prompt of their own in the terminal.
    ASSERT_TRUE(t.s->send_input("PS1='mine '\r").has_value());
    ASSERT_TRUE(Shell::wait_until([&] { return t.s->output_snapshot().ends_with("mine "); }));
    EXPECT_EQ(t.run("echo UNDER-MINE").output, "UNDER-MINE");
    ASSERT_TRUE(t.s->send_input("echo MINE-HALF").has_value());
    ASSERT_TRUE(Shell::wait_until([&] { return t.snapshot_has("MINE-HALF"); }));
    EXPECT_EQ(t.run("echo AGENT-NOT-TYPED").exit_code, 125);
    EXPECT_FALSE(t.snapshot_has("AGENT-NOT-TYPED"));
}

// Output that ends without a line feed has the prompt glued after it: that
// line is the shell's empty prompt, not a line the user is typing.
TEST(ShellBoundaries, APromptGluedAfterOutputIsAnEmptyLine) {
    Shell t;
    for (std::string command : {"printf NO-LINE-FEED", "head -c 100000 /dev/zero | tr '\\0' z; printf E''ND"}) {
        auto out = t.run(command);
        EXPECT_EQ(out.exit_code, 0) << command;
        EXPECT_EQ(t.run("echo NEXT").output, "NEXT") << command;
    }
}

// A shell started after the window's terminal asked for its size (a new
// shell after an exit or a reset) starts at that size.
TEST(ShellBoundaries, ANewShellStartsAtTheSizeTheWindowAskedFor) {
    struct Restore {
        std::pair<std::uint16_t, std::uint16_t> was = remembered_terminal_size();
        ~Restore() { remember_terminal_size(was.first, was.second); }
    } restore;
    remember_terminal_size(39, 70);
    Shell t;
    EXPECT_EQ(t.run("stty size").output, "39 70");
}

// The mark the line editor writes as it starts a line is the closing
// prompt's start only where the editor marks its lines: a program may print
// it too, and what follows is the program's output.
TEST(ShellBoundaries, OutputCarryingTheEditorsMarkStaysOutput) {
    Shell t;
    const std::string command = "printf 'x\\n\\e[?2004hfake$ '; sleep 1; echo REAL-END";
    EXPECT_EQ(t.run(command).output, "x\nfake$ REAL-END");
    ASSERT_EQ(t.run("bind 'set enable-bracketed-paste off'").exit_code, 0);
    EXPECT_EQ(t.run(command).output, "x\nfake$ REAL-END");
    EXPECT_EQ(t.run("echo NEXT").output, "NEXT");
}

// A command that comes as the shell starts waits for its line editor: in
// the terminal's line mode before it, a line holds 4 KB at most, and a
// longer first command ran cut short.
TEST(ShellBoundaries, ALongFirstCommandWaitsForTheShellAndRunsWhole) {
    auto created = create(std::filesystem::path("/"));
    ASSERT_TRUE(created.has_value()) << created.error();
    SessionPtr s = *created;
    const std::string text(9000, 'L');
    auto out = rt::block_on(s->execute("echo " + text + " END"));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(out->output, text + " END");
    (void)rt::block_on(s->terminate());
}

// An ended shell is no error: `exit` ends the session with its exit event
// and no error event.
TEST(ShellBoundaries, ExitIsNoError) {
    for (int round = 0; round < 3; ++round) {
        Shell t;
        auto sub = t.s->subscribe(false);
        EXPECT_EQ(t.run("exit").exit_code, -1);
        bool exited = false, error = false;
        ASSERT_TRUE(Shell::wait_until([&] {
            while (auto e = sub.try_recv()) {
                exited = exited || std::holds_alternative<ExitEvent>(*e);
                error = error || std::holds_alternative<ErrorEvent>(*e);
            }
            return exited;
        }));
        EXPECT_FALSE(error);
    }
}

}  // namespace shell_boundaries_test
}  // namespace mavo_agent_lib::shell_session

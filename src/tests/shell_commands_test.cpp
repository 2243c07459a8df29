// The terminal's commands, its output subscription and the agent's shell
// tool, against a real bash, with the page's events recorded.

#include "src/state/app_state.hpp"
#include "src/commands/shell.hpp"
#include "src/support/page_text.hpp"
#include "src/tests/app_test_support.hpp"
#include "src/tools/shell_session_tool.hpp"

#include "mavo_base/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace mavo_agent_lib {
namespace shell_commands_test {

namespace rt = mavo_base::runtime;
using namespace std::chrono_literals;
using testing::RecordingHost;
namespace sh = commands::shell;

// Drives the terminal's commands and the agent's shell tool through one app context, then checks
// their replies and the events the host recorded. Commands, subscription and tool share the
// session behind that context, so a shell started by one is seen by the others, and its generation
// number ties events and replies to it. A command is run to its answer with block_on, or spawned
// with a handle when the test has to act while it runs. Events may arrive later from other tasks,
// so checks on them mostly poll first.
class ShellCommands : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_shared<RecordingHost>();
        ctx = testing::context_with(host);
        clear();
    }
    // An ASSERT leaves the test body early, but gtest still runs this, so a shell left with a
    // command in it is ended here too.
    void TearDown() override {
        (void)rt::block_on(sh::shell_terminate(ctx));
    }
    // The result is dropped on purpose: a test only needs to begin without a session, and
    // terminating when there is none succeeds anyway.
    void clear() { (void)rt::block_on(sh::shell_terminate(ctx)); }

    // Copies the matching events under the host's mutex, in recorded order, so a caller can walk
    // them without the lock while other tasks go on recording.
    std::vector<std::pair<std::string, Value>> events(std::string_view name) {
        std::lock_guard l(host->mutex);
        std::vector<std::pair<std::string, Value>> out;
        for (auto& e : host->events)
            if (e.first == name) out.push_back(e);
        return out;
    }
    // Polls on the test's own thread. The clock is read only between calls, so a slow condition
    // can overrun the limit, and one that turns true during the last sleep still gives false.
    bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (ok()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Joins the pieces before the caller searches them, since one line of output may be split over
    // several events. Pieces of another generation are left out, so an earlier shell's text cannot
    // satisfy a check.
    std::string streamed(std::uint64_t generation) {
        std::string out;
        for (auto& [n, p] : events("shell_output_stream"))
            if (p["generation"] == generation) out += p["output"].get<std::string>();
        return out;
    }

    // Shared with the context, which sends its events here while the test reads them.
    std::shared_ptr<RecordingHost> host;
    CommandContext ctx;
};

TEST_F(ShellCommands, WithoutASessionInputResizeAndInterruptAreRefused) {
    EXPECT_EQ(rt::block_on(sh::shell_input(ctx, "ls\r")).error(), "Shell session not initialized");
    // The Ctrl+C byte sent as input is refused like plain text; it does not start a shell.
    EXPECT_EQ(rt::block_on(sh::shell_input(ctx, "\x03")).error(), "Shell session not initialized");
    EXPECT_EQ(rt::block_on(sh::shell_resize(ctx, 30, 120)).error(), "Shell session not initialized");
    EXPECT_EQ(rt::block_on(sh::shell_interrupt(ctx)).error(), "Shell session not initialized");
    // Ending nothing is a success, unlike the calls above.
    EXPECT_TRUE(rt::block_on(sh::shell_terminate(ctx)).has_value());
}

TEST_F(ShellCommands, GenerationsGrowOnlyWithNewSessions) {
    auto a = rt::block_on(sh::shell_spawn(ctx));
    // The first shell is still alive, so this spawn answers with its generation instead of
    // starting another.
    auto b = rt::block_on(sh::shell_spawn(ctx));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    ASSERT_TRUE(rt::block_on(sh::shell_terminate(ctx)).has_value());
    auto c = rt::block_on(sh::shell_spawn(ctx));
    ASSERT_TRUE(c.has_value());
    // The counter outlives the session: if the first two spawns answered 4, the one after the
    // terminate answers 5.
    EXPECT_EQ(*c, *a + 1);
    auto snap = rt::block_on(sh::shell_output_snapshot(ctx));
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ((*snap)["generation"], *c);
    EXPECT_TRUE((*snap)["output"].is_string());
}

TEST_F(ShellCommands, ExecuteEmitsItsRecordAndTheSubscriptionStreams) {
    // SetUp left no session, so the subscription itself has to start the shell and answer with its
    // generation.
    auto gen = rt::block_on(sh::shell_subscribe_output(ctx, std::nullopt));
    ASSERT_TRUE(gen.has_value()) << gen.error();
    ASSERT_TRUE(rt::block_on(sh::shell_execute(ctx, "echo 'a<b> 中文 😀'", "  ")).has_value());
    // Read without waiting: the record must already be sent when shell_execute answers, unlike the
    // streamed output below.
    auto records = events("shell_output");
    ASSERT_EQ(records.size(), 1u);
    const Value& r = records[0].second;
    EXPECT_EQ(r["command"], "echo 'a<b> 中文 😀'");
    // The cleaned output has neither the echoed command nor the final line feed, while the
    // streamed text is the terminal's own.
    EXPECT_EQ(r["output"], "a<b> 中文 😀");
    EXPECT_EQ(r["exit_code"], 0);
    EXPECT_TRUE(r["timestamp"].get<std::string>().ends_with("Z"));
    // The listener forwards on its own task: the command may answer (at its
    // prompt) before the streamed piece is sent.
    EXPECT_TRUE(wait_for([&] { return streamed(*gen).find("a<b> 中文 😀") != std::string::npos; }))
        << streamed(*gen);
    // Three events are due: idle on subscribing, running when the command starts, idle at the
    // prompt after it.
    ASSERT_TRUE(wait_for([&] { return events("shell_state_changed").size() >= 3; }));
    std::vector<std::string> states;
    for (auto& [n, p] : events("shell_state_changed")) {
        EXPECT_EQ(p["generation"], *gen);
        states.push_back(p["state"].get<std::string>());
    }
    EXPECT_EQ(states, (std::vector<std::string>{"idle", "running", "idle"}));
}

TEST_F(ShellCommands, ASecondSubscriptionReplacesTheFirst) {
    auto g1 = rt::block_on(sh::shell_subscribe_output(ctx, true));
    auto g2 = rt::block_on(sh::shell_subscribe_output(ctx, false));
    ASSERT_TRUE(g1 && g2);
    EXPECT_EQ(*g1, *g2);
    // The empty quotes vanish when the shell runs the line. The echo of the typing shows on''ce,
    // so "once" followed by a line end can only be the command's output.
    ASSERT_TRUE(rt::block_on(sh::shell_input(ctx, "echo on''ce\r")).has_value());
    ASSERT_TRUE(wait_for([&] { return streamed(*g1).find("once\r\n") != std::string::npos; }));
    // That something does not arrive cannot be polled for, so a second listener's copy gets a
    // fixed time to show up.
    std::this_thread::sleep_for(300ms);
    // One listener left: the output arrived once.
    auto s = streamed(*g1);
    auto first = s.find("once\r\n");
    // The search resumes one byte past the first match; two listeners would have streamed the same
    // line twice and a second match would be found.
    EXPECT_EQ(s.find("once\r\n", first + 1), std::string::npos) << s;
}

TEST_F(ShellCommands, ExitOfTheShellGivesANewGenerationOnTheNextCall) {
    auto gen = rt::block_on(sh::shell_subscribe_output(ctx, false));
    ASSERT_TRUE(gen.has_value());
    // The carriage return is the Enter key; without it the word would only sit on the prompt line.
    ASSERT_TRUE(rt::block_on(sh::shell_input(ctx, "exit\r")).has_value());
    ASSERT_TRUE(wait_for([&] { return !events("shell_exit").empty(); }));
    EXPECT_EQ(events("shell_exit")[0].second, (Value{{"generation", *gen}, {"code", -1}}));
    // The ended session's queue is closed.
    EXPECT_EQ(rt::block_on(sh::shell_input(ctx, "x")).error(), "Failed to send input command: channel closed");
    auto next = rt::block_on(sh::shell_spawn(ctx));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, *gen + 1);
}

// A view that reads the buffer by position gets no output text, only a few
// empty events saying there is more; reads by position give all of it.
TEST_F(ShellCommands, AViewThatReadsByPositionIsOnlyToldThereIsMore) {
    // The last argument turns the output text off in the stream events.
    auto gen = rt::block_on(sh::shell_subscribe_output(ctx, true, false));
    ASSERT_TRUE(gen.has_value());
    // A position far past the end is brought back to the end, which gives the reader its starting
    // point without any old text: start equals total and the output is empty.
    auto first = rt::block_on(sh::shell_output_snapshot(ctx, sh::kSnapshotSliceLimit * 4));
    ASSERT_TRUE(first.has_value());
    std::uint64_t pos = (*first)["total"].get<std::uint64_t>();
    EXPECT_EQ((*first)["output"], "");
    EXPECT_EQ((*first)["start"], pos);
    // The last 700000 bytes of seq are the 100000 lines from 100001 to 200000, 7 bytes each. The
    // terminal ends lines with two bytes, so about 800000 bytes reach the buffer, more than one
    // slice may carry.
    ASSERT_TRUE(rt::block_on(sh::shell_execute(ctx, "seq 1 200000 | tail -c 700000; echo DONE", "")).has_value());
    ASSERT_TRUE(wait_for([&] { return events("shell_state_changed").size() >= 3; }));
    std::string read;
    int reads = 0;
    for (;;) {
        // Each read starts where the one before ended. The check that start equals pos shows
        // nothing was skipped or trimmed in between.
        auto slice = rt::block_on(sh::shell_output_snapshot(ctx, pos));
        ASSERT_TRUE(slice.has_value());
        const Value& v = *slice;
        EXPECT_EQ(v["generation"], *gen);
        EXPECT_EQ(v["start"], pos);
        EXPECT_LE(v["output"].get<std::string>().size(), sh::kSnapshotSliceLimit);
        read += v["output"].get<std::string>();
        pos = v["end"].get<std::uint64_t>();
        ++reads;
        // The total is taken from the same reply, so output that came between two reads raises it
        // and the loop goes on.
        if (pos == v["total"].get<std::uint64_t>()) break;
    }
    // At least three slices means the output really was larger than two full ones, so the joins
    // between slices were put to the test.
    EXPECT_GE(reads, 3);
    EXPECT_NE(read.find("199999\r\n200000\r\n"), std::string::npos);
    EXPECT_NE(read.find("DONE"), std::string::npos);
    auto signals = events("shell_output_stream");
    ASSERT_FALSE(signals.empty());
    // Far fewer signals than pieces of output: they only tell the view to read again, so many
    // pieces can share one.
    EXPECT_LT(signals.size(), 50u);
    for (auto& [n, p] : signals) EXPECT_EQ(p, (Value{{"generation", *gen}, {"output", ""}}));
    // Without a position the reply keeps its old shape.
    auto whole = rt::block_on(sh::shell_output_snapshot(ctx));
    ASSERT_TRUE(whole.has_value());
    // Comparing the whole object, with its own output put back in, shows that there are no start,
    // end or total fields.
    EXPECT_EQ(*whole, (Value{{"generation", *gen}, {"output", (*whole)["output"]}}));
    // The subtraction needs at least 1000 bytes in read, which the checks on the long output above
    // have made sure of.
    EXPECT_TRUE((*whole)["output"].get<std::string>().ends_with(read.substr(read.size() - 1000)));
    // The command's record carries the output's head and tail, not all of it.
    auto records = events("shell_output");
    ASSERT_EQ(records.size(), 1u);
    const std::string recorded = records[0].second["output"].get<std::string>();
    EXPECT_LT(recorded.size(), 2 * kPageTextLimit);
    // The record has plain line feeds where the stream had a carriage return as well. The min
    // keeps the failure message from cutting before the start of a short text.
    EXPECT_TRUE(recorded.ends_with("200000\nDONE")) << recorded.substr(recorded.size() - std::min<std::size_t>(recorded.size(), 100));
}

// A reader by position reads an ended shell to its end; no new shell is
// started by that read.
TEST_F(ShellCommands, AReadByPositionAfterExitReadsTheEndedShell) {
    auto gen = rt::block_on(sh::shell_subscribe_output(ctx, false, false));
    ASSERT_TRUE(gen.has_value());
    // The exit is on the same line as the echo, so the shell ends right after printing, and the
    // last output must still be readable.
    ASSERT_TRUE(rt::block_on(sh::shell_input(ctx, "echo bye''bye; exit\r")).has_value());
    ASSERT_TRUE(wait_for([&] { return !events("shell_exit").empty(); }));
    auto last = rt::block_on(sh::shell_output_snapshot(ctx, 0));
    ASSERT_TRUE(last.has_value());
    // The same generation shows that the read was served by the ended shell; only the spawn below
    // starts a new one.
    EXPECT_EQ((*last)["generation"], *gen);
    EXPECT_NE((*last)["output"].get<std::string>().find("byebye\r\n"), std::string::npos);
    auto next = rt::block_on(sh::shell_spawn(ctx));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, *gen + 1);
}

TEST_F(ShellCommands, InterruptEndsARunningExecute) {
    auto gen = rt::block_on(sh::shell_subscribe_output(ctx, false));
    ASSERT_TRUE(gen.has_value());
    // Spawned, since block_on would hold this thread until the sleep is over and nobody could send
    // the Ctrl+C.
    auto running = rt::spawn_with_handle(sh::shell_execute(ctx, "sleep 100", ""));
    // A Ctrl+C sent before the command is running would not be aimed at it, so the newest state
    // has to be "running" first.
    ASSERT_TRUE(wait_for([&] {
        auto s = events("shell_state_changed");
        return !s.empty() && s.back().second["state"] == "running";
    }));
    ASSERT_TRUE(rt::block_on(sh::shell_input(ctx, "\x03")).has_value());
    ASSERT_TRUE(running.wait().has_value());
    auto records = events("shell_output");
    ASSERT_EQ(records.size(), 1u);
    // An interrupted command is still a successful call; the interrupt shows only in the code, 128
    // plus 2 for SIGINT.
    EXPECT_EQ(records[0].second["exit_code"], 130);
}

TEST_F(ShellCommands, ShellToolReportsStatusOutputAndDetails) {
    // Built on the same app as the commands, so the tool types into the session that the terminal
    // shows.
    tools::ShellSessionTool tool(ctx.app);
    EXPECT_EQ(tool.name(), "shell");
    // Pins the exact length of the description, so a change to that text has to change this number
    // too.
    EXPECT_EQ(tool.description().size(), 869u);
    EXPECT_EQ(tool.parameters()["required"], Value::array({"command"}));
    // A missing command and one of the wrong type get the same error.
    for (const Value& bad : {Value::object(), Value{{"command", 5}}}) {
        auto r = rt::block_on(tool.execute(bad));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), "command must be a string");
    }
    // Bad arguments are turned down before the shell is reached, so no record is sent.
    EXPECT_TRUE(events("shell_output").empty());

    // The doubled backslashes leave \n for printf to expand. It prints two full lines, and the
    // reply drops the last line feed.
    auto r = rt::block_on(tool.execute(Value{{"command", "printf 'x\\ny\\n'"}}));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->content.size(), 1u);
    EXPECT_EQ(r->content[0].to_text(), "Observed status: completed\n\nx\ny");
    EXPECT_EQ(r->details, (Value{{"status", "completed"},
                                 {"exit_code", 0},
                                 {"exit_code_note", "Exact process exit codes are not available in shared PTY mode."},
                                 {"waiting_for_input", false},
                                 {"user_intervened", false},
                                 {"timed_out", false}}));
    EXPECT_EQ(events("shell_output").size(), 1u);

    auto empty = rt::block_on(tool.execute(Value{{"command", "true"}}));
    ASSERT_TRUE(empty.has_value());
    // Without output, the blank line after the status is left out as well.
    EXPECT_EQ(empty->content[0].to_text(), "Observed status: completed");

    // The read stays open at its prompt, so the tool answers at once with code 1, and the next
    // command is refused with 125 instead of being typed into it.
    auto waiting = rt::block_on(tool.execute(Value{{"command", "read -p 'Name: ' n"}}));
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(waiting->content[0].to_text(),
              "Observed status: waiting_for_input\n\nName:\n\nStatus: waiting for user input in the shared Terminal tab.");
    EXPECT_EQ(waiting->details["exit_code"], 1);
    auto refused = rt::block_on(tool.execute(Value{{"command", "echo no"}}));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->details["exit_code"], 125);
    EXPECT_EQ(refused->details["status"], "waiting_for_input");

    // The user's Ctrl+C in the terminal ends a waiting or running command:
    // the user did type, but nothing is left waiting for input.
    ASSERT_TRUE(rt::block_on(sh::shell_input(ctx, "\x03")).has_value());
    auto running = rt::spawn_with_handle(tool.execute(Value{{"command", "echo UNTIL-CTRL-C; sleep 100"}}));
    // Running once its output shows after its echo.
    ASSERT_TRUE(wait_for([&] {
        auto snap = rt::block_on(sh::shell_output_snapshot(ctx));
        // In the echoed command line this word is followed by "; sleep 100", so a line end
        // directly after it means the echo has run.
        return snap && (*snap)["output"].get<std::string>().find("UNTIL-CTRL-C\r\n") != std::string::npos;
    }));
    ASSERT_TRUE(rt::block_on(sh::shell_input(ctx, "\x03")).has_value());
    auto interrupted = running.wait();
    ASSERT_TRUE(interrupted.has_value());
    const std::string text = interrupted->content[0].to_text();
    // Only the beginning and the end are fixed, because the terminal may add its own mark for the
    // Ctrl+C in between.
    EXPECT_TRUE(text.starts_with("Observed status: interrupted\n\nUNTIL-CTRL-C")) << text;
    EXPECT_TRUE(text.ends_with("\n\nStatus: user input was detected while this command was running.")) << text;
    EXPECT_EQ(text.find("waiting for user input"), std::string::npos) << text;
    EXPECT_EQ(interrupted->details["status"], "interrupted");
    EXPECT_EQ(interrupted->details["exit_code"], 130);
    EXPECT_EQ(interrupted->details["waiting_for_input"], false);
    EXPECT_EQ(interrupted->details["user_intervened"], true);

    // A command left incomplete in a shell that ignores Ctrl+C was not
    // cancelled: it still waits for its lines, and the model is told so.
    ASSERT_TRUE(rt::block_on(tool.execute(Value{{"command", "trap '' INT"}})).has_value());
    // The quote is never closed, so the shell keeps asking for more lines instead of running
    // anything.
    auto open = rt::block_on(tool.execute(Value{{"command", "echo 'open"}}));
    ASSERT_TRUE(open.has_value());
    const std::string open_text = open->content[0].to_text();
    EXPECT_EQ(open->details["status"], "waiting_for_input");
    EXPECT_NE(open_text.find("Ctrl+C did not cancel it"), std::string::npos) << open_text;
    // The wording for a refused command must not appear: this one was typed and is still open.
    EXPECT_EQ(open_text.find("did not run"), std::string::npos) << open_text;

    // A session ended from the terminal is replaced on the next call.
    ASSERT_TRUE(rt::block_on(sh::shell_terminate(ctx)).has_value());
    // The new shell has neither the trap nor the open quote, so the command runs normally.
    auto fresh = rt::block_on(tool.execute(Value{{"command", "echo fresh"}}));
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->content[0].to_text(), "Observed status: completed\n\nfresh");
}

// A command refused because the user holds the terminal (a line half typed,
// a program of theirs running) never ran: it is not reported "completed".
TEST_F(ShellCommands, ShellToolTellsARefusedCommandDidNotRun) {
    tools::ShellSessionTool tool(ctx.app);
    // Starts the session first, since shell_input is refused without one.
    ASSERT_TRUE(rt::block_on(tool.execute(Value{{"command", "true"}})).has_value());
    // An ASSERT in here leaves only the lambda, so the caller wraps it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well. Waiting for the text makes sure the shell has taken the keys
    // before the tool tries.
    auto typed_by_user = [&](const char* keys, const char* shown) {
        ASSERT_TRUE(rt::block_on(sh::shell_input(ctx, keys)).has_value());
        ASSERT_TRUE(wait_for([&] {
            auto snap = rt::block_on(sh::shell_output_snapshot(ctx));
            return snap && (*snap)["output"].get<std::string>().find(shown) != std::string::npos;
        }));
    };
    // The keys the user types, the text that shows they arrived, and the part of the refusal that
    // names the reason.
    struct Case {
        const char* keys;
        const char* shown;
        const char* why;
    };
    // The order matters. The first case sends no Enter, so its half line stays at the prompt, and
    // the second begins with Ctrl+U to erase it before starting the sleep.
    for (const Case& c : {Case{"echo USER-HALF-TYPED-", "USER-HALF-TYPED-", "the user is typing a command"},
                          Case{"\x15sleep 30; echo USER-SLEPT\r", "sleep 30; echo USER-SLEPT\r\n",
                               "is running in the Terminal tab"}}) {
        ASSERT_NO_FATAL_FAILURE(typed_by_user(c.keys, c.shown));
        auto refused = rt::block_on(tool.execute(Value{{"command", "echo AGENT-RAN > /dev/null"}}));
        ASSERT_TRUE(refused.has_value());
        const std::string text = refused->content[0].to_text();
        EXPECT_TRUE(text.starts_with("Observed status: not_run\n\n")) << text;
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
        EXPECT_EQ(refused->details["status"], "not_run");
        EXPECT_EQ(refused->details["exit_code"], 125);
    }
    // The user ends their program; the agent's next command runs.
    ASSERT_TRUE(rt::block_on(sh::shell_input(ctx, "\x03")).has_value());
    // The prompt may not be back yet when the tool tries; a refused attempt counts as false and
    // the command is sent again.
    ASSERT_TRUE(wait_for([&] {
        auto ran = rt::block_on(tool.execute(Value{{"command", "echo AGENT-RAN"}}));
        return ran && ran->details["status"] == "completed";
    }));
}

TEST_F(ShellCommands, InputIsNeverLogged) {
    // Set up before the shell is started, so the whole life of the session is captured.
    testing::CapturedLog log;
    ASSERT_TRUE(rt::block_on(sh::shell_spawn(ctx)).has_value());
    ASSERT_TRUE(rt::block_on(sh::shell_input(ctx, "s3cr3t-pa55\r")).has_value());
    ASSERT_TRUE(rt::block_on(sh::shell_execute(ctx, "echo s3cr3t-pa55", "")).has_value());
    EXPECT_FALSE(log.contains("s3cr3t-pa55"));
    // Eleven characters and the carriage return make 12. Finding these lines also shows that the
    // log was being captured, so the absence above is not just an empty log.
    EXPECT_TRUE(log.contains("shell_input: 12 bytes"));
    EXPECT_TRUE(log.contains("PTY: writing"));
}

}  // namespace shell_commands_test
}  // namespace mavo_agent_lib

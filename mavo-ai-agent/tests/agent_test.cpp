// Runs of the agent against a scripted provider: the loop of turns, tools,
// retries, history repair, cancellation and the order of events.
#include "mavo_ai_agent/agent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_provider.hpp"

namespace mavo_ai_agent {
namespace agent_test {

using namespace mavo_ai_agent::testing;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

LlmMessage user(std::string text) {
    LlmMessage m;
    m.role = LlmRole::User;
    m.content = {ContentBlock::text(std::move(text))};
    m.timestamp = now_utc();
    return m;
}

// Only text blocks count, so a reply made up of nothing but tool calls gives an empty string.
std::string text_of(const LlmMessage& m) {
    std::string out;
    for (const auto& b : m.content) {
        if (auto* t = b.get_if<ContentBlock::Text>()) out += t->text;
    }
    return out;
}

// Answers at once with a fixed text, or fails with it, and keeps every call it got so that a test
// can check ids, arguments and whether it ran at all.
class RecordingTool : public AgentTool {
public:
    RecordingTool(std::string name, std::string answer, bool fail = false)
        : name_(std::move(name)), answer_(std::move(answer)), fail_(fail) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "A tool for tests."; }
    const Value& parameters() const override { return schema_; }
    rt::Task<ToolExecutionResult> execute(std::string id, Value arguments, rt::CancelToken,
                                          std::optional<ToolUpdateCallback>) override {
        {
            std::lock_guard lk(mu_);
            // Recorded before the outcome is chosen, so failed calls are kept too. The lock ends
            // with this block and is not held when the coroutine returns.
            calls_.push_back({id, name_, arguments});
        }
        if (fail_) co_return std::unexpected(ToolError::execution_failed(answer_));
        // The id is repeated in the details, which lets a test see that details reach the end
        // event of the right call.
        co_return ToolOutput{{ContentBlock::text(answer_)}, Value{{"id", id}}};
    }
    std::vector<ToolCall> calls() const {
        // Returns a copy under the lock, because the tool may run on another thread than the test
        // that asks.
        std::lock_guard lk(mu_);
        return calls_;
    }

private:
    std::string name_, answer_;
    bool fail_;
    Value schema_ = Value{{"type", "object"}};
    mutable std::mutex mu_;
    std::vector<ToolCall> calls_;
};

// Waits until its token is cancelled (or a long time), then reports it.
class WaitingTool : public AgentTool {
public:
    std::string name() const override { return "wait"; }
    std::string description() const override { return "Waits."; }
    const Value& parameters() const override { return schema_; }
    rt::Task<ToolExecutionResult> execute(std::string, Value, rt::CancelToken cancel,
                                          std::optional<ToolUpdateCallback>) override {
        // Set before the wait starts, so a test that sees it knows the tool has been entered and
        // can be stopped.
        started = true;
        auto sleeping = rt::sleep_for(std::chrono::minutes(5));
        auto raced = co_await rt::with_cancel(cancel, std::move(sleeping));
        // An empty outcome means the token won the race against the sleep, and the tool reports
        // that it was aborted. The "waited" answer comes only after the full five minutes.
        if (!raced) co_return std::unexpected(ToolError::aborted());
        co_return ToolOutput{{ContentBlock::text("waited")}, Value()};
    }
    std::atomic<bool> started{false};

private:
    Value schema_ = Value{{"type", "object"}};
};

// Pays no heed to a stop: answers only once `release` is cancelled.
class LateTool : public AgentTool {
public:
    explicit LateTool(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "Answers late."; }
    const Value& parameters() const override { return schema_; }
    rt::Task<ToolExecutionResult> execute(std::string, Value, rt::CancelToken,
                                          std::optional<ToolUpdateCallback>) override {
        started = true;
        // Waits on the tool's own token, not on the run's, whose parameter is left unnamed. That
        // is what lets it outlive a stop.
        co_await release.wait();
        co_return ToolOutput{{ContentBlock::text(name_ + " answered late")}, Value()};
    }
    std::atomic<bool> started{false};
    // Used as a gate: the test cancels it to let the tool answer, and nothing is aborted by that.
    rt::CancelToken release;

private:
    std::string name_;
    Value schema_ = Value{{"type", "object"}};
};

// Reports its progress twice from a thread of its own, then answers.
class ReportingTool : public AgentTool {
public:
    std::string name() const override { return "scan"; }
    std::string description() const override { return "Reports progress."; }
    const Value& parameters() const override { return schema_; }
    rt::Task<ToolExecutionResult> execute(std::string, Value, rt::CancelToken,
                                          std::optional<ToolUpdateCallback> on_update) override {
        // Both layers are checked, since the optional may hold an empty callback. A missing one
        // becomes a tool error that the test reports, not a crash.
        if (!on_update || !*on_update) co_return std::unexpected(ToolError::execution_failed("no update callback"));
        // The thread is joined before the answer, so both reports are made while the call still
        // runs, though from a foreign thread.
        std::thread([update = *on_update] {
            update(Value{{"files_done", 1}, {"files_total", 2}});
            update(Value{{"files_done", 2}, {"files_total", 2}});
        }).join();
        co_return ToolOutput{{ContentBlock::text("scanned")}, Value()};
    }

private:
    Value schema_ = Value{{"type", "object"}};
};

// Gives each test a fresh agent on a scripted provider and a receiver for its events. A test
// scripts the replies first, then runs a prompt to its end and looks at the events, the requests
// sent and the stored state.
class AgentRun : public ::testing::Test {
protected:
    void SetUp() override {
        provider = std::make_shared<FakeProvider>();
        register_provider(kFakeApi, provider);
        AgentState state;
        state.model = fake_model();
        agent = std::make_shared<Agent>(state);
        // Waits between retries are in milliseconds here, which keeps the retry tests short.
        agent->set_retry_policy(RetryPolicy{8, 20, 200, 2.0});
        // Subscribed before any prompt, since a subscriber does not get events pushed earlier; the
        // lists below start at "AgentStart" because of this.
        events.emplace(agent->subscribe());
    }
    // The provider is registered under a fixed key outside the fixture, so it has to be taken out
    // again before the next test registers its own.
    void TearDown() override { unregister_provider(kFakeApi); }

    // Takes what is queued now and never waits, so it belongs after the run has ended. A second
    // call returns only what came since.
    std::vector<AgentEvent> drain() {
        std::vector<AgentEvent> out;
        while (auto e = events->try_recv()) out.push_back(std::move(*e));
        return out;
    }
    static std::vector<std::string> names(const std::vector<AgentEvent>& evs) {
        std::vector<std::string> out;
        for (const auto& e : evs) out.emplace_back(e.name());
        return out;
    }
    // Blocks the test's thread until the run is over. A test that has to act during the run needs
    // a second thread or `spawn_with_handle`.
    std::expected<std::vector<LlmMessage>, AgentError> run(std::string text,
                                                          std::optional<rt::CancelToken> token = std::nullopt) {
        return rt::block_on(agent->prompt_with_cancel(user(std::move(text)), std::move(token)));
    }

    std::shared_ptr<FakeProvider> provider;
    std::shared_ptr<Agent> agent;
    std::optional<EventReceiver> events;
};

TEST_F(AgentRun, TextOnlyRunReportsEventsInOrderAndKeepsThePromptOnce) {
    // The earlier message is part of the conversation but not of the run, so it shows up in the
    // state and the request and not in the result.
    agent->replace_messages({user("earlier")});
    provider->push(text_reply({"Hel", "lo"}));

    auto result = run("hi");
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    ASSERT_EQ(result->size(), 2u);
    EXPECT_EQ(text_of((*result)[0]), "hi");
    EXPECT_EQ(text_of((*result)[1]), "Hello");

    // The first MessageStart and MessageEnd belong to the prompt, the second pair to the reply.
    // The reply's two pieces give one MessageUpdate each.
    const std::vector<std::string> expected = {"AgentStart",    "TurnStart",     "MessageStart", "MessageEnd",
                                               "MessageStart",  "MessageUpdate", "MessageUpdate", "MessageEnd",
                                               "TurnEnd",       "AgentEnd"};
    auto evs = drain();
    EXPECT_EQ(names(evs), expected);
    const auto* end = evs.back().get_if<events::AgentEnd>();
    ASSERT_NE(end, nullptr);
    EXPECT_FALSE(end->error.has_value());

    // n + 2: the earlier message, the prompt once, the reply.
    AgentState state = agent->state();
    ASSERT_EQ(state.messages.size(), 3u);
    EXPECT_EQ(text_of(state.messages[1]), "hi");
    EXPECT_EQ(text_of(state.messages[2]), "Hello");
    EXPECT_FALSE(state.is_streaming);
    EXPECT_FALSE(agent->is_running());

    // The request carried the conversation with the prompt once.
    auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The earlier message and the prompt; the reply did not exist yet when the request went out.
    ASSERT_EQ(requests[0].messages.size(), 2u);
    EXPECT_EQ(text_of(requests[0].messages[1]), "hi");
    EXPECT_EQ(requests[0].system_prompt, std::optional<std::string>("You are a helpful assistant."));
}

TEST_F(AgentRun, TwoToolCallsInOneReplyRunInOrderAndFeedTheNextTurn) {
    auto read = std::make_shared<RecordingTool>("read", "file body");
    auto grep = std::make_shared<RecordingTool>("grep", "3 matches");
    agent->set_tools({read, grep});
    // Both calls come in one reply, so they belong to one turn. The text reply below answers the
    // second request, which carries their results.
    provider->push(tool_reply({{"c1", "read", Value{{"path", "a.txt"}}}, {"c2", "grep", Value{{"pattern", "x"}}}}));
    provider->push(text_reply({"done"}));

    auto result = run("look");
    ASSERT_TRUE(result.has_value()) << result.error().to_string();

    ASSERT_EQ(read->calls().size(), 1u);
    EXPECT_EQ(read->calls()[0].id, "c1");
    EXPECT_EQ(read->calls()[0].arguments, (Value{{"path", "a.txt"}}));
    ASSERT_EQ(grep->calls().size(), 1u);

    const std::vector<std::string> expected = {
        "AgentStart", "TurnStart", "MessageStart", "MessageEnd",                                   // prompt
        "MessageStart", "ToolCallStart", "ToolCallChunk", "ToolCallEnd", "MessageUpdate",          // reply 1
        "ToolCallStart", "ToolCallChunk", "ToolCallEnd", "MessageUpdate", "MessageEnd",
        "ToolExecutionStart", "ToolExecutionEnd", "MessageStart", "MessageEnd",                    // c1
        "ToolExecutionStart", "ToolExecutionEnd", "MessageStart", "MessageEnd",                    // c2
        "TurnEnd", "TurnStart", "MessageStart", "MessageUpdate", "MessageEnd", "TurnEnd", "AgentEnd"};
    auto evs = drain();
    EXPECT_EQ(names(evs), expected);

    // Counting from 0 in the list above, 14 and 15 are the start and end of c1, and 22 is the end
    // of the first turn. A change to the expected list moves these numbers.
    const auto* exec_end = evs[15].get_if<events::ToolExecutionEnd>();
    ASSERT_NE(exec_end, nullptr);
    EXPECT_EQ(exec_end->result, (Value{{"content", "file body"}, {"details", {{"id", "c1"}}}}));
    EXPECT_FALSE(exec_end->is_error);
    const auto* turn_end = evs[22].get_if<events::TurnEnd>();
    ASSERT_NE(turn_end, nullptr);
    ASSERT_EQ(turn_end->tool_results.size(), 2u);
    EXPECT_EQ(turn_end->tool_results[1].tool_call_id, std::optional<std::string>("c2"));

    // The second request holds: prompt, reply with two calls, two results.
    auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& msgs = requests[1].messages;
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[1].role, LlmRole::Assistant);
    // Two call blocks in a single assistant message, followed by one result message for each.
    EXPECT_EQ(msgs[1].content.size(), 2u);
    EXPECT_EQ(msgs[2].role, LlmRole::ToolResult);
    EXPECT_EQ(text_of(msgs[2]), "file body");
    EXPECT_EQ(text_of(msgs[3]), "3 matches");
    ASSERT_TRUE(requests[1].tools.has_value());
    ASSERT_EQ(requests[1].tools->size(), 2u);
    EXPECT_EQ((*requests[1].tools)[0].name, "read");

    // The run's messages: prompt, reply, two results, final reply.
    EXPECT_EQ(result->size(), 5u);
    EXPECT_EQ(agent->state().messages.size(), 5u);
}

TEST_F(AgentRun, AToolsProgressReportsBecomeUpdateEventsOfItsCall) {
    agent->set_tools({std::make_shared<ReportingTool>()});
    provider->push(tool_reply({{"c1", "scan", Value{{"path", "/p"}}}}));
    provider->push(text_reply({"done"}));
    auto result = run("scan it");
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    std::vector<const events::ToolExecutionUpdate*> updates;
    auto evs = drain();
    std::size_t start = 0, end = 0;
    for (std::size_t i = 0; i < evs.size(); ++i) {
        // The pointers refer into `evs`, which therefore has to stay alive and unchanged while
        // they are used.
        if (auto* u = evs[i].get_if<events::ToolExecutionUpdate>()) updates.push_back(u);
        if (evs[i].is<events::ToolExecutionStart>()) start = i;
        if (evs[i].is<events::ToolExecutionEnd>()) end = i;
    }
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0]->tool_call_id, "c1");
    EXPECT_EQ(updates[0]->tool_name, "scan");
    EXPECT_EQ(updates[0]->args, (Value{{"path", "/p"}}));
    EXPECT_EQ(updates[1]->partial_result, (Value{{"files_done", 2}, {"files_total", 2}}));
    // Between the call's start and its end.
    EXPECT_LT(start, end);
    // Exactly the two updates lie between: start at s, updates at s + 1 and s + 2, end at s + 3.
    EXPECT_EQ(end - start, 3u);
    EXPECT_FALSE(evs[end].get_if<events::ToolExecutionEnd>()->is_error);
}

TEST_F(AgentRun, AFailingOrMissingToolBecomesAnErrorResultAndTheRunGoesOn) {
    agent->set_tools({std::make_shared<RecordingTool>("edit", "path is required for open action", true)});
    // Tool names are case-sensitive: "Edit" does not find the tool "edit". One reply thus covers
    // both a tool that fails and one that is missing.
    provider->push(tool_reply({{"c1", "edit", Value::object()}, {"c2", "Edit", Value::object()}}));
    provider->push(text_reply({"sorry"}));

    auto result = run("edit it");
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    std::vector<const events::ToolExecutionEnd*> ends;
    auto evs = drain();
    for (const auto& e : evs) {
        if (auto* end = e.get_if<events::ToolExecutionEnd>()) ends.push_back(end);
    }
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_TRUE(ends[0]->is_error);
    EXPECT_EQ(ends[0]->result["content"], "Tool execution failed: path is required for open action");
    EXPECT_TRUE(ends[0]->result["details"].is_null());
    EXPECT_EQ(ends[1]->result["content"], "Tool Edit not found");
    // A failure is not a stop. The flag is kept for calls ended by the user, as the abort test
    // further down shows.
    EXPECT_FALSE(ends[0]->stopped);
    EXPECT_FALSE(ends[1]->stopped);

    auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& msgs = requests[1].messages;
    // The prompt, the reply and two error results: the model is told of both failures and can
    // answer them.
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[2].is_error, std::optional<bool>(true));
    EXPECT_EQ(text_of(msgs[2]), "Tool execution failed: path is required for open action");
}

TEST_F(AgentRun, TransientFailuresAreRetriedWithGrowingWaits) {
    provider->push(open_failure("HTTP 503 Service Unavailable"));
    provider->push(open_failure("connection reset"));
    provider->push(text_reply({"ok"}));

    const auto start = Clock::now();
    auto result = run("hi");
    const auto elapsed = Clock::now() - start;
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    // Two failed attempts and the one that succeeded each reached the provider.
    EXPECT_EQ(provider->requests().size(), 3u);
    // Waits of 20 ms and 40 ms.
    EXPECT_GE(elapsed, milliseconds(60));
    // Nothing is pushed for the failed attempts.
    auto n = names(drain());
    // One for the prompt and one for the reply of the third attempt.
    EXPECT_EQ(std::count(n.begin(), n.end(), "MessageStart"), 2);
}

TEST_F(AgentRun, APermanentFailureEndsTheRunWithTheRequestError) {
    provider->push(open_failure("401 bad key"));
    auto result = run("hi");
    ASSERT_FALSE(result.has_value());
    // The prefix stands twice because the error kind adds its own in front of a text that already
    // has one; the agent's state, checked below, holds it once.
    EXPECT_EQ(result.error().to_string(), "LLM request failed: LLM request failed: Provider error: 401 bad key");
    // Still one request, so this failure was not retried, although the policy would allow more
    // attempts.
    EXPECT_EQ(provider->requests().size(), 1u);

    auto evs = drain();
    ASSERT_GE(evs.size(), 2u);
    // The last event is AgentEnd, so the one before it closes the failed turn. The size check
    // above keeps the index from wrapping.
    const auto* turn_end = evs[evs.size() - 2].get_if<events::TurnEnd>();
    ASSERT_NE(turn_end, nullptr);
    EXPECT_EQ(turn_end->message.stop_reason, StopReason::Error);
    AgentState state = agent->state();
    EXPECT_EQ(state.error, std::optional<std::string>("LLM request failed: Provider error: 401 bad key"));
    // The failure is also left in the conversation as a message marked "[Error]", with the same
    // text as the state's error.
    EXPECT_EQ(text_of(state.messages.back()), "[Error] LLM request failed: Provider error: 401 bad key");
}

TEST_F(AgentRun, RetriesStopAfterTheLastAttempt) {
    // Three attempts in all, the first one included, with waits of a few milliseconds.
    agent->set_retry_policy(RetryPolicy{3, 1, 5, 2.0});
    // One scripted failure for each attempt the policy allows, so the provider's script is used up
    // when the run gives up.
    for (int i = 0; i < 3; ++i) provider->push(open_failure("overloaded"));
    auto result = run("hi");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(),
              "LLM request failed: LLM request failed: LLM call failed after 3 attempts: Provider error: overloaded");
    EXPECT_EQ(provider->requests().size(), 3u);
}

TEST_F(AgentRun, AToolOrderRejectionIsRepairedAndRetried) {
    // An orphaned tool result in the conversation: the service rejects it.
    LlmMessage orphan;
    orphan.role = LlmRole::ToolResult;
    orphan.tool_call_id = "gone";
    orphan.tool_name = "read";
    orphan.content = {ContentBlock::text("stale")};
    // "gone" names a call that no message in the conversation makes, and that is what makes this
    // result an orphan.
    agent->replace_messages({user("before"), orphan});
    // The request itself is sent repaired; the service's complaint still
    // leads to the repair of the run's own history.
    provider->push(open_failure("invalid params, tool call result does not follow tool call (2013)"));
    provider->push(text_reply({"fine"}));

    auto result = run("go");
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        // Holds for both requests: the first was already sent without the orphan, and the retry
        // has to be as well.
        for (const auto& m : r.messages) EXPECT_NE(m.role, LlmRole::ToolResult);
    }
    // The second TurnStart opens the retry. The rejected turn has no TurnEnd of its own, and the
    // prompt's message events are not repeated.
    const std::vector<std::string> expected = {"AgentStart", "TurnStart", "MessageStart", "MessageEnd",
                                               "TurnStart",  "MessageStart", "MessageUpdate", "MessageEnd",
                                               "TurnEnd",    "AgentEnd"};
    EXPECT_EQ(names(drain()), expected);
}

TEST_F(AgentRun, AToolOrderRejectionWithNothingToRepairEndsTheRun) {
    provider->push(open_failure("tool call result does not follow tool call"));
    // The history holds only the prompt, so a repair would change nothing and a retry would send
    // the same request again. The run ends after the first one.
    auto result = run("go");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(provider->requests().size(), 1u);
    EXPECT_EQ(text_of(agent->state().messages.back()),
              "[Error] LLM request failed: Provider error: tool call result does not follow tool call");
}

TEST_F(AgentRun, CancellingWhileStreamingKeepsThePartialReplyAndEndsNormally) {
    // The first piece at once, then one a minute: the stop comes as soon as
    // the first piece is seen, so the run ends long before the whole reply
    // could stream, however slowly this machine runs the test.
    auto reply = text_reply({"a", "b", "c", "d", "e"}, milliseconds(60000));
    reply.items[1].wait = milliseconds(0);
    provider->push(std::move(reply));
    rt::CancelToken token;
    // A receiver of its own, so that watching takes no events away from `events`, which is drained
    // and checked afterwards.
    auto watch = agent->subscribe();
    // Lets the watching thread finish if the run ends without ever sending a text delta; the join
    // below would hang otherwise.
    std::atomic<bool> give_up{false};
    std::thread stopper([&] {
        while (!give_up) {
            auto e = watch.try_recv();
            const auto* update = e ? e->get_if<events::MessageUpdate>() : nullptr;
            // Waits for a text delta and not for just any update, so there is text to keep when
            // the stop comes.
            if (update && update->assistant_event.is<StreamEvent::TextDelta>()) break;
            // Sleeps only when the queue is empty. Events already waiting are read without a
            // pause.
            if (!e) std::this_thread::sleep_for(milliseconds(1));
        }
        token.cancel();
    });
    auto result = run("hi", token);
    // Must be set before the join, or a thread that never saw its delta would loop on.
    give_up = true;
    stopper.join();
    ASSERT_TRUE(result.has_value()) << result.error().to_string();

    auto evs = drain();
    const events::MessageEnd* last_end = nullptr;
    const events::TurnEnd* turn_end = nullptr;
    for (const auto& e : evs) {
        // The prompt has a MessageEnd too; the last one seen is the reply's.
        if (auto* m = e.get_if<events::MessageEnd>()) last_end = m;
        if (auto* t = e.get_if<events::TurnEnd>()) turn_end = t;
    }
    ASSERT_NE(last_end, nullptr);
    EXPECT_EQ(last_end->message.is_error, std::optional<bool>(true));
    // What streamed before the stop is kept; how much depends on timing.
    const std::string partial = text_of(last_end->message);
    EXPECT_FALSE(partial.empty());
    // Between one and four of the five letters, and the next check makes sure they are the first
    // ones, in order.
    EXPECT_LT(partial.size(), 5u);
    EXPECT_EQ(std::string("abcde").substr(0, partial.size()), partial);
    ASSERT_NE(turn_end, nullptr);
    EXPECT_EQ(turn_end->message.stop_reason, StopReason::Aborted);
    EXPECT_EQ(turn_end->message.error_message, std::optional<std::string>("Cancelled by user"));
    // A cancelled run still counts as a normal end: there is a result and no error on AgentEnd.
    // Only the turn's message and the agent's state say "Cancelled by user".
    EXPECT_FALSE(evs.back().get_if<events::AgentEnd>()->error.has_value());

    AgentState state = agent->state();
    EXPECT_EQ(state.error, std::optional<std::string>("Cancelled by user"));
    EXPECT_FALSE(state.is_streaming);
    EXPECT_FALSE(agent->is_running());
}

TEST_F(AgentRun, AbortDuringAToolStopsItAndSkipsTheRest) {
    auto waiting = std::make_shared<WaitingTool>();
    auto read = std::make_shared<RecordingTool>("read", "body");
    agent->set_tools({waiting, read});
    // The waiting tool comes first, so the second call is still open when the abort arrives.
    provider->push(tool_reply({{"c1", "wait", Value::object()}, {"c2", "read", Value::object()}}));

    std::thread stopper([&] {
        while (!waiting->started) std::this_thread::sleep_for(milliseconds(5));
        // Aborts through the agent and not through a token of the test's own, which `run` is not
        // given here.
        agent->abort();
    });
    const auto start = Clock::now();
    auto result = run("hi");
    stopper.join();
    // The tool waits five minutes unless stopped: the bound only ends a hang.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    // The call after the stopped one was never started.
    EXPECT_TRUE(read->calls().empty());
    // prompt, reply, the stopped tool's result, the result of the one not
    // run: both say that the user stopped them.
    ASSERT_EQ(result->size(), 4u);
    EXPECT_EQ(text_of((*result)[2]), "Stopped by the user while it ran.");
    EXPECT_EQ(text_of((*result)[3]), "Not run: the user stopped the run.");
    // The stopped call's end says it was stopped, so its card can tell.
    std::vector<const events::ToolExecutionEnd*> ends;
    auto evs = drain();
    for (const auto& e : evs)
        if (auto* end = e.get_if<events::ToolExecutionEnd>()) ends.push_back(end);
    // Only the call that had started gets an end event. The one not run shows up in the
    // conversation alone.
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]->tool_call_id, "c1");
    EXPECT_TRUE(ends[0]->stopped);
    // The results of a stopped run are kept but not sent on: no second request follows.
    EXPECT_EQ(provider->requests().size(), 1u);
    EXPECT_FALSE(agent->is_running());
}

// A stopped run whose tool answers only after a later run started: the later
// run's listeners never see the stopped run's late events (its tool's end and
// its run's end would pass for the later run's), and the conversation keeps
// the later run's messages in order, the stopped run's late ones left out.
TEST_F(AgentRun, AStoppedRunThatEndsDuringALaterRunStaysOutOfIt) {
    auto late = std::make_shared<LateTool>("late");
    auto hold = std::make_shared<LateTool>("hold");
    agent->set_tools({late, hold});
    provider->push(tool_reply({{"c1", "late", Value::object()}}));
    // Started in the background, since this thread has to abort the run while its tool is still
    // waiting.
    auto first = rt::spawn_with_handle(agent->prompt(user("one")));
    while (!late->started) std::this_thread::sleep_for(milliseconds(5));
    // The tool ignores this, so the first prompt has not returned when the second one starts.
    // Starting is possible all the same, as the agent no longer counts the stopped run as running.
    agent->abort();

    // The later run's listener subscribes before it starts, as a window does.
    EventReceiver later = agent->subscribe();
    // Scripted only after the first reply was taken, which the started tool proves; the second run
    // gets these two.
    provider->push(tool_reply({{"c2", "hold", Value::object()}}));
    provider->push(text_reply({"second done"}));
    auto second = rt::spawn_with_handle(agent->prompt(user("two")));
    while (!hold->started) std::this_thread::sleep_for(milliseconds(5));
    // The stopped run's tool answers now; its prompt returns once its run
    // has ended, every event of it relayed or dropped by then.
    late->release.cancel();
    // The order matters: the first run ends while the second is still held in its tool, which is
    // the overlap under test.
    ASSERT_TRUE(first.wait().has_value());
    hold->release.cancel();
    ASSERT_TRUE(second.wait().has_value());

    std::vector<std::string> seen;
    while (auto e = later.try_recv()) {
        if (auto* end = e->get_if<events::ToolExecutionEnd>()) seen.push_back("end " + end->tool_call_id);
        if (e->is<events::AgentEnd>()) seen.push_back("agent end");
    }
    // No "end c1", and one "agent end" instead of two.
    EXPECT_EQ(seen, (std::vector<std::string>{"end c2", "agent end"}));
    std::vector<std::string> conversation;
    for (const auto& m : agent->state().messages) {
        std::string text = text_of(m);
        // A reply with nothing but tool calls has no text, so it is given a word to make it
        // visible in the list.
        conversation.push_back(text.empty() && m.role == LlmRole::Assistant ? "call" : text);
    }
    // The only "call" is the one of c2. The stopped run leaves just its prompt "one" behind,
    // neither its reply nor the late answer.
    EXPECT_EQ(conversation, (std::vector<std::string>{"one", "two", "call", "hold answered late", "second done"}));
}

TEST_F(AgentRun, CancellingWhileTheRequestOpensDoesNotWaitForIt) {
    ScriptedReply slow = text_reply({"late"});
    // Delays the opening of the request itself, before any piece of the reply, which is another
    // wait than the one between pieces.
    slow.open_wait = std::chrono::minutes(5);
    provider->push(std::move(slow));
    rt::CancelToken token;
    // Cancelled once the request is out and opening (the provider records
    // it before the open's wait), not after a guessed while.
    std::thread stopper([&] {
        while (provider->requests().empty()) std::this_thread::sleep_for(milliseconds(5));
        token.cancel();
    });
    const auto start = Clock::now();
    auto result = run("hi", token);
    stopper.join();
    // The open takes five minutes unless cancelled: the bound only ends a hang.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(result->back().is_error, std::nullopt);  // the cancelled reply copy
}

TEST_F(AgentRun, ASecondPromptWhileRunningIsRefused) {
    // The pauses between the pieces keep the first run busy while the second prompt is tried.
    provider->push(text_reply({"a", "b"}, milliseconds(100)));
    auto first = rt::spawn_with_handle(agent->prompt(user("one")));
    while (!agent->is_running()) std::this_thread::sleep_for(milliseconds(1));
    // Refused with an error and not queued, although the same agent will be free again shortly.
    auto second = rt::block_on(agent->prompt(user("two")));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().to_string(), "Agent is already running");
    auto r = first.wait();
    ASSERT_TRUE(r.has_value());
    // Only "one" and its reply; the refused prompt left nothing in the conversation.
    EXPECT_EQ(agent->state().messages.size(), 2u);
}

TEST_F(AgentRun, PromptsStartedTogetherRunOneAtATime) {
    // A reply for each prompt, so that the agent and not an empty script is what limits the runs
    // to one. The wait of 30 ms keeps the winner busy while the others start.
    for (int i = 0; i < 8; ++i) provider->push(text_reply({"x"}, milliseconds(30)));
    std::vector<rt::JoinHandle<std::expected<std::vector<LlmMessage>, AgentError>>> runs;
    for (int i = 0; i < 8; ++i) runs.push_back(rt::spawn_with_handle(agent->prompt(user("p"))));
    int ok = 0, refused = 0;
    for (auto& r : runs) {
        auto out = r.wait();
        if (out) ++ok;
        else if (out.error().kind() == AgentError::Kind::AlreadyRunning) ++refused;
    }
    // Which prompt wins is left open; only the counts are checked, and every loser must be refused
    // for the same reason.
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(refused, 7);
}

TEST_F(AgentRun, ToolCallsWrittenInThinkingRunAndTheirResultsReachTheModel) {
    auto read = std::make_shared<RecordingTool>("read", "contents");
    agent->set_tools({read});
    ScriptedReply thinking;
    thinking.items.push_back({StreamEvent(StreamEvent::Start{partial_with()})});
    // Uses the plain "name, key=value" form, without tagged pairs. The words before the tag stay
    // outside the match and do not become part of the name.
    thinking.items.push_back(
        {StreamEvent(StreamEvent::ThinkingDelta{0, "I will <tool_call>read, path=/tmp/a.txt</tool_call>", partial_with()})});
    // The reply ends with an ordinary stop and no call block, so the tool can only have been run
    // from the thinking text.
    thinking.items.push_back({StreamEvent(StreamEvent::Done{StopReason::Stop, done_message(StopReason::Stop)})});
    provider->push(std::move(thinking));
    provider->push(text_reply({"read it"}));

    auto result = run("read a");
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    ASSERT_EQ(read->calls().size(), 1u);
    EXPECT_EQ(read->calls()[0].arguments, (Value{{"path", "/tmp/a.txt"}}));

    // The stored reply carries a call block, so the result is not an orphan
    // and the model sees it in the next request.
    auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& msgs = requests[1].messages;
    ASSERT_EQ(msgs.size(), 3u);
    // The thinking block and the call block added after it.
    ASSERT_EQ(msgs[1].content.size(), 2u);
    const auto* call = msgs[1].content[1].get_if<ContentBlock::ToolCall>();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->name, "read");
    // Compared with the stored call and not with a constant, since calls found in thinking get a
    // random id.
    EXPECT_EQ(msgs[2].tool_call_id, std::optional<std::string>(call->id));
    EXPECT_EQ(text_of(msgs[2]), "contents");
}

TEST_F(AgentRun, LongResultsReachTheWindowWholeAndTheHistoryShortened) {
    std::string big(30000, 'x');
    agent->set_tools({std::make_shared<RecordingTool>("read", big)});
    provider->push(tool_reply({{"c1", "read", Value::object()}}));
    provider->push(text_reply({"ok"}));
    auto result = run("read");
    ASSERT_TRUE(result.has_value());
    for (const auto& e : drain()) {
        if (auto* end = e.get_if<events::ToolExecutionEnd>()) {
            // The window's event carries the result untouched; only the copy for the model is
            // shortened.
            EXPECT_EQ(end->result["content"].get<std::string>().size(), 30000u);
        }
    }
    auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& history = requests[1].messages[2];
    // For "read" 24000 bytes are kept and the note is added on top, so the bound leaves some room
    // above the limit.
    EXPECT_LT(text_of(history).size(), 25000u);
    // 16000 bytes from the head and 8000 from the tail leave 6000 of the 30000 out.
    EXPECT_NE(text_of(history).find("30000 bytes total, omitted 6000 middle bytes"), std::string::npos);
}

TEST_F(AgentRun, SteeringMessagesSkipTheRemainingCallsAndOpenTheNextTurn) {
    auto read = std::make_shared<RecordingTool>("read", "r");
    agent->set_tools({read});
    provider->push(tool_reply({{"c1", "read", Value::object()}, {"c2", "read", Value::object()}}));
    provider->push(text_reply({"ok"}));
    // Two messages are queued because one is handed out at a time: "first" joins the prompt in the
    // opening request, and the next is still there when the calls are about to run.
    agent->queue_steering(user("first"));
    // Taken at the start; the second one is taken before the first call.
    agent->queue_steering(user("stop that"));
    auto result = run("go");
    ASSERT_TRUE(result.has_value());
    // The waiting message stops even the first call, so the tool never runs.
    EXPECT_TRUE(read->calls().empty());
    auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& msgs = requests[1].messages;
    // The order is "go", "first", the reply, two skipped results and "stop that". Both calls get a
    // result before the user's message follows.
    ASSERT_EQ(msgs.size(), 6u);
    EXPECT_EQ(text_of(msgs[1]), "first");
    EXPECT_EQ(text_of(msgs[3]), "Skipped due to queued user message.");
    EXPECT_EQ(text_of(msgs[5]), "stop that");
}

TEST(AgentState, DefaultsAndCopies) {
    Agent agent;
    // A copy: the model set further down changes the agent, and this snapshot keeps its old one.
    AgentState s = agent.state();
    EXPECT_EQ(s.model.id, "gpt-4o");
    EXPECT_EQ(s.thinking_level, std::optional(ThinkingLevel::Medium));
    EXPECT_TRUE(s.messages.empty());
    EXPECT_FALSE(agent.is_running());
    // Aborting with no run under way does nothing, however often it is called.
    agent.abort();
    agent.abort();
    EXPECT_FALSE(agent.is_running());
    agent.set_model(fake_model());
    EXPECT_EQ(s.model.id, "gpt-4o");
    EXPECT_EQ(agent.build_loop_config().model.id, "fake-model");
    // The prefix is added even if the text already starts with it, which is why run errors show it
    // twice.
    EXPECT_EQ(AgentError::llm_request_failed("LLM request failed: x").to_string(),
              "LLM request failed: LLM request failed: x");
}

TEST(AgentQueues, SteeringModes) {
    Agent agent;
    for (auto t : {"a", "b", "c"}) agent.queue_steering(user(t));
    auto one = agent.build_loop_config();
    for (auto t : {"a", "b", "c"}) {
        auto got = rt::block_on((*one.get_steering_messages)());
        // By default each call hands out one steering message, oldest first, and an empty list
        // once the queue is used up.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(text_of(got[0]), t);
    }
    EXPECT_TRUE(rt::block_on((*one.get_steering_messages)()).empty());

    agent.set_follow_up_mode(FollowUpMode::All);
    for (auto t : {"a", "b", "c"}) agent.queue_follow_up(user(t));
    auto all = agent.build_loop_config();
    // In this mode one call takes the whole queue, so the next finds it empty.
    EXPECT_EQ(rt::block_on((*all.get_follow_up_messages)()).size(), 3u);
    EXPECT_TRUE(rt::block_on((*all.get_follow_up_messages)()).empty());
}

}  // namespace agent_test
}  // namespace mavo_ai_agent

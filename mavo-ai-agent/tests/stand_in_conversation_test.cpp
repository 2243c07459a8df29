// Whole conversations through the real chat-completions provider and HTTP
// client against the stand-in model server on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <mavo_base/json/json.hpp>
#include <mavo_base/runtime/runtime.hpp>
#include <tarnel_testsupport/stand_in_model_server.hpp>

#include "mavo_ai_agent/agent.hpp"
#include "mavo_ai_llm/providers/mod.hpp"

namespace mavo_ai_agent {
namespace stand_in_conversation_test {

namespace rt = mavo_base::runtime;
namespace ts = tarnel_testsupport;
using namespace mavo_ai_llm;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Replies are queued under the full path; the model's base_url set in SetUp already ends in /v1.
constexpr const char* kPath = "/v1/chat/completions";

LlmMessage user(std::string text) {
    LlmMessage m;
    m.role = LlmRole::User;
    m.content = {ContentBlock::text(std::move(text))};
    m.timestamp = now_utc();
    return m;
}

// Joins the text blocks in order and skips other kinds, so a message of tool calls alone gives an
// empty string.
std::string text_of(const LlmMessage& m) {
    std::string out;
    for (const auto& b : m.content) {
        if (auto* t = b.get_if<ContentBlock::Text>()) out += t->text;
    }
    return out;
}

// A tool that only echoes: its answer text and the path show which tool ran and with what. "read"
// called with a.txt gives "contents of a.txt".
class FileTool : public AgentTool {
public:
    FileTool(std::string name, std::string answer) : name_(std::move(name)), answer_(std::move(answer)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "Works on files."; }
    const Value& parameters() const override { return schema_; }
    rt::Task<ToolExecutionResult> execute(std::string, Value arguments, rt::CancelToken,
                                          std::optional<ToolUpdateCallback>) override {
        // A missing path comes back as an error value, which lets a test see how the agent reports
        // a failed tool.
        if (!arguments.contains("path")) co_return std::unexpected(ToolError::execution_failed("path is required"));
        co_return ToolOutput{{ContentBlock::text(answer_ + " " + arguments["path"].get<std::string>())}, Value()};
    }

private:
    std::string name_, answer_;
    // The schema does not list path as required, so {} satisfies it and the absence is caught in
    // execute.
    Value schema_ = *mavo_base::json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})");
};

class StandInConversation : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before each test, so it has to bear being called again in the same process.
        register_providers();
        AgentState state;
        state.system_prompt = "Be brief.";
        state.model = Model::default_model();
        state.model.id = "stand-in-model";
        state.model.api = Api::OpenAiCompletions;
        // The server is a member and therefore exists before SetUp, so its address can be read
        // here.
        state.model.base_url = server.base_url() + "/v1";
        state.thinking_level.reset();
        agent = std::make_shared<Agent>(state);
        agent->set_get_api_key([](std::string) -> rt::Task<std::optional<std::string>> {
            co_return std::optional<std::string>("test-key-0123456789");
        });
        // The wait test below expects at least 25 ms between the failure and the retry; change
        // that number in both places.
        agent->set_retry_policy(RetryPolicy{8, 25, 500, 2.0});
        // Subscribing comes before the first prompt because a receiver sees only what is pushed
        // after it joined.
        events.emplace(agent->subscribe());
    }

    // Takes what is queued now without waiting, so call it after run() has returned. A second call
    // gives only newer events.
    std::vector<AgentEvent> drain() {
        std::vector<AgentEvent> out;
        while (auto e = events->try_recv()) out.push_back(std::move(*e));
        return out;
    }
    std::vector<Value> request_bodies() {
        std::vector<Value> out;
        for (const auto& r : server.requests()) out.push_back(*mavo_base::json::parse(r.body));
        return out;
    }
    // Blocks the calling thread until the run is over. The result holds the messages of this run,
    // its prompt included, and not the earlier conversation.
    std::expected<std::vector<LlmMessage>, AgentError> run(std::string text,
                                                          std::optional<rt::CancelToken> token = std::nullopt) {
        return rt::block_on(agent->prompt_with_cancel(user(std::move(text)), std::move(token)));
    }

    // Declared before the agent so that it is destroyed after it: members go in reverse order, and
    // the fixture drops its agent while the server still stands.
    ts::StandInModelServer server;
    std::shared_ptr<Agent> agent;
    std::optional<EventReceiver> events;
};

TEST_F(StandInConversation, AMultiTurnConversationWithToolsRunsEndToEnd) {
    agent->set_tools({std::make_shared<FileTool>("read", "contents of"), std::make_shared<FileTool>("grep", "no match in")});
    // The arguments of call_1 come in two pieces, {"path": and "a.txt"}, which are valid JSON only
    // once joined. call_2 gets {} so that its tool fails.
    ts::ChatCompletionsSse first;
    first.role()
        .text("Checking.")
        .tool_call_start(0, "call_1", "read", "{\"path\":")
        .tool_call_arguments(0, "\"a.txt\"}")
        .tool_call_start(1, "call_2", "grep", "{}")
        .finish("tool_calls")
        .usage(10, 7)
        .done();
    ts::ChatCompletionsSse second;
    second.role().text("a.txt says hi.").finish("stop").usage(30, 4).done();
    ts::ChatCompletionsSse third;
    third.role().text("You're welcome.").finish("stop").usage(40, 3).done();
    // Replies are used in the order they are queued: the first run takes two, one with the calls
    // and one after their results, and the second run takes the third.
    server.enqueue(kPath, first.response());
    server.enqueue(kPath, second.response());
    server.enqueue(kPath, third.response());

    auto r1 = run("What is in a.txt?");
    ASSERT_TRUE(r1.has_value()) << r1.error().to_string();
    // prompt, reply with calls, two results, final reply.
    ASSERT_EQ(r1->size(), 5u);
    EXPECT_EQ(text_of((*r1)[2]), "contents of a.txt");
    // A failing tool does not end the run. Its error becomes the result of call_2 and goes back to
    // the model as text.
    EXPECT_EQ((*r1)[3].is_error, std::optional<bool>(true));
    EXPECT_EQ(text_of((*r1)[3]), "Tool execution failed: path is required");
    EXPECT_EQ(text_of((*r1)[4]), "a.txt says hi.");

    auto r2 = run("Thanks!");
    ASSERT_TRUE(r2.has_value()) << r2.error().to_string();
    EXPECT_EQ(text_of(r2->back()), "You're welcome.");

    auto bodies = request_bodies();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0]["tools"].size(), 2u);
    // The second request answers both calls by id.
    const Value& msgs2 = bodies[1]["messages"];
    int tool_messages = 0;
    for (const auto& m : msgs2) {
        if (m["role"] == "tool") {
            ++tool_messages;
            EXPECT_TRUE(m["tool_call_id"] == "call_1" || m["tool_call_id"] == "call_2");
        }
    }
    EXPECT_EQ(tool_messages, 2);
    // The third request holds the whole conversation, each prompt once.
    const std::string third_body = server.requests()[2].body;
    // Searches the raw body, so a prompt that entered the history twice would give 2. The search
    // restarts one character after each hit.
    auto count = [&](std::string_view needle) {
        std::size_t n = 0;
        for (auto pos = third_body.find(needle); pos != std::string::npos; pos = third_body.find(needle, pos + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("What is in a.txt?"), 1u);
    EXPECT_EQ(count("Thanks!"), 1u);
    EXPECT_EQ(count("a.txt says hi."), 1u);
    // Five messages from the first run, plus the prompt and reply of the second.
    EXPECT_EQ(agent->state().messages.size(), 7u);

    // The window's view: one AgentEnd per run, without errors.
    int ends = 0;
    for (const auto& e : drain()) {
        if (auto* end = e.get_if<events::AgentEnd>()) {
            ++ends;
            EXPECT_FALSE(end->error.has_value());
        }
    }
    EXPECT_EQ(ends, 2);
}

TEST_F(StandInConversation, AnUnavailableServiceIsRetriedAfterAWait) {
    server.enqueue(kPath, ts::ScriptedResponse::json(503, R"({"error":{"message":"Service Unavailable"}})"));
    ts::ChatCompletionsSse ok;
    ok.role().text("Back.").finish("stop").usage(5, 1).done();
    server.enqueue(kPath, ok.response());

    const auto start = Clock::now();
    auto result = run("hello");
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    // The clock covers the whole run, so this proves only that the wait was not skipped, not how
    // long it was.
    EXPECT_GE(Clock::now() - start, milliseconds(25));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(text_of(result->back()), "Back.");
}

TEST_F(StandInConversation, AToolOrderRejectionIsRepairedAndRetried) {
    LlmMessage orphan;
    orphan.role = LlmRole::ToolResult;
    orphan.tool_call_id = "call_gone";
    orphan.tool_name = "read";
    orphan.content = {ContentBlock::text("stale")};
    // Puts the orphan straight into the history: no message here holds a call with the id
    // call_gone.
    agent->replace_messages({user("earlier"), orphan});
    // This text has the wording that marks a tool order error, which makes a 400 worth a second
    // try.
    server.enqueue(kPath, ts::ScriptedResponse::json(
                              400, R"j({"error":{"message":"invalid params, tool call result does not follow tool call (2013)"}})j"));
    ts::ChatCompletionsSse ok;
    ok.role().text("Fine.").finish("stop").usage(5, 1).done();
    server.enqueue(kPath, ok.response());

    auto result = run("go on");
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(server.requests().size(), 2u);
    // Looks at both bodies. The first has no tool message either, so the orphan is removed before
    // the first send and the rejection comes purely from the script.
    for (const auto& body : request_bodies()) {
        for (const auto& m : body["messages"]) EXPECT_NE(m["role"], "tool");
    }
    EXPECT_EQ(text_of(result->back()), "Fine.");
}

TEST_F(StandInConversation, CancellingWhileTheReplyStreamsStopsPromptly) {
    ts::ChatCompletionsSse slow;
    slow.role().text("one ").text("two ").text("three ").text("four ").finish("stop").usage(5, 4).done();
    // One piece a minute: uncancelled, the reply would stream for minutes
    // (the bound below only ends that hang). Cancelled once it streams.
    server.enqueue(kPath, slow.response(std::chrono::minutes(1)));

    rt::CancelToken token;
    // run() blocks this thread, so the cancel has to come from another one.
    std::thread stopper([&] {
        // Waiting for the request makes the cancel hit a run under way and not one that has yet to
        // start.
        server.wait_for_requests(1);
        token.cancel();
    });
    const auto start = Clock::now();
    auto result = run("count", token);
    // Joined before the checks, because a failed ASSERT returns from the test and destroying a
    // thread that is still joinable ends the process.
    stopper.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    // Cancelling is not a failure of the call: the run returns its messages, and the reason is
    // found in the agent's state.
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    AgentState state = agent->state();
    EXPECT_EQ(state.error, std::optional<std::string>("Cancelled by user"));
    EXPECT_FALSE(state.is_streaming);
}

}  // namespace stand_in_conversation_test
}  // namespace mavo_ai_agent

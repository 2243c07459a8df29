// The messages-API provider: request address, key, body and headers; error
// statuses; complete JSON replies; streamed and complete conversations with
// tools and thinking end to end through `stream_for_model`.
#include <cstdlib>

#include <gtest/gtest.h>

#include <tarnel_testsupport/stand_in_model_server.hpp>

#include "mavo_ai_llm/lib/user_agent.hpp"
#include "mavo_ai_llm/providers/anthropic.hpp"
#include "mavo_ai_llm/providers/anthropic_compat.hpp"
#include "mavo_ai_llm/providers/own_key.hpp"
#include "openai_test_support.hpp"

namespace mavo_ai_llm {
namespace anthropic_provider_test {

using namespace test;
namespace ac = anthropic_compat;
using V = std::vector<std::string>;
using tarnel_testsupport::MessagesSse;
using tarnel_testsupport::ScriptedResponse;
using tarnel_testsupport::StandInModelServer;

constexpr const char* kKey = "sk-ant-test-key-0123456789";

// Keeps ANTHROPIC_API_KEY out of the way of a test and puts it back after.
class EnvKeyGuard {
public:
    EnvKeyGuard() {
        if (const char* v = std::getenv("ANTHROPIC_API_KEY")) saved_ = v;
        ::unsetenv("ANTHROPIC_API_KEY");
    }
    ~EnvKeyGuard() {
        if (saved_) ::setenv("ANTHROPIC_API_KEY", saved_->c_str(), 1);
        else ::unsetenv("ANTHROPIC_API_KEY");
    }

private:
    std::optional<std::string> saved_;
};

Model claude(std::string base_url) {
    Model m;
    m.id = "claude-test";
    m.name = "Claude test";
    m.provider = "anthropic";
    m.base_url = std::move(base_url);
    m.api = Api::AnthropicMessages;
    m.cost.input = 3.0;
    m.cost.output = 15.0;
    return m;
}

LlmContext tool_conversation() {
    LlmContext c;
    c.system_prompt = "Be brief.";
    LlmMessage user;
    user.role = LlmRole::User;
    user.content = {ContentBlock::text("Weather in Paris?"), ImageContent{"iVBO", "image/png", std::nullopt}};
    LlmMessage assistant;
    assistant.role = LlmRole::Assistant;
    assistant.content = {ThinkingContent{"need tool", "sig"}, ContentBlock::text("Checking."),
                         ToolCallContent{"toolu_1", "get_weather", Value::parse(R"({"city":"Paris"})"), "ts"}};
    LlmMessage result;
    result.role = LlmRole::ToolResult;
    result.tool_call_id = "toolu_1";
    result.content = {ContentBlock::text("18C")};
    c.messages = {user, assistant, result};
    c.tools = std::vector<ToolDefinition>{
        {"get_weather", "Weather", Value::parse(R"({"type":"object","properties":{"city":{"type":"string"}}})")}};
    return c;
}

const char* kToolConversationBody =
    R"({"max_tokens":12288,"messages":[)"
    R"({"content":[{"text":"Weather in Paris?","type":"text"},{"source":{"data":"iVBO","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},)"
    R"({"content":[{"text":"<thinking>need tool</thinking>","type":"text"},{"text":"Checking.","type":"text"},{"id":"toolu_1","input":{"city":"Paris"},"name":"get_weather","type":"tool_use"}],"role":"assistant"},)"
    R"({"content":[{"content":"18C","tool_use_id":"toolu_1","type":"tool_result"}],"role":"user"}],)"
    R"("model":"claude-test","stream":true,"system":"Be brief.","temperature":0.699999988079071,)"
    R"("thinking":{"budget_tokens":8192,"type":"enabled"},)"
    R"("tools":[{"description":"Weather","input_schema":{"properties":{"city":{"type":"string"}},"type":"object"},"name":"get_weather"}]})";

StreamOptions thinking_options() {
    StreamOptions o;
    o.api_key = kKey;
    o.temperature = 0.7f;
    o.reasoning = ThinkingLevel::High;
    return o;
}

StreamResult run_stream(AnthropicCompatProvider& provider, const Model& model, const LlmContext& context,
                        const StreamOptions& options) {
    return mavo_base::runtime::block_on(provider.stream(model, context, options));
}

TEST(AnthropicRequest, AddressRule) {
    struct Case { std::string base; std::string url; };
    std::vector<Case> cases = {
        {"https://api.anthropic.com/v1/messages", "https://api.anthropic.com/v1/messages"},
        {"https://proxy.example/prefix/v1/x", "https://proxy.example/prefix/v1/x"},
        {"https://h.example/v1", "https://h.example/v1/messages"},
        {"https://h.example/api/v1", "https://h.example/api/v1/messages"},
        {"https://h.example/api/v1/", "https://h.example/api/v1/"},
        {"https://h.example/custom/messages", "https://h.example/custom/messages"},
        {"https://api.minimax.io/anthropic", "https://api.minimax.io/anthropic/v1/messages"},
        {"https://api.minimax.io/anthropic/", "https://api.minimax.io/anthropic//messages"},
        {"https://h.example", "https://h.example/messages"},
    };
    for (const auto& c : cases) EXPECT_EQ(AnthropicCompatProvider::messages_url(c.base), c.url) << c.base;
}

TEST(AnthropicRequest, KeySources) {
    EnvKeyGuard guard;
    Model m = claude("http://x");
    StreamOptions o;
    EXPECT_EQ(AnthropicCompatProvider::resolve_key(m, o), std::nullopt);

    m.headers = HeaderMap{{"Authorization", "Bearer from-model"}};
    o.headers = HeaderMap{{"Authorization", "Bearer from-options"}};
    EXPECT_EQ(AnthropicCompatProvider::resolve_key(m, o), "from-model");
    m.headers = HeaderMap{{"Authorization", "bearer lower"}};
    EXPECT_EQ(AnthropicCompatProvider::resolve_key(m, o), "bearer lower");
    m.headers = HeaderMap{{"Authorization", "Bear"}};
    EXPECT_EQ(AnthropicCompatProvider::resolve_key(m, o), "Bear");
    m.headers = HeaderMap{{"authorization", "Bearer no"}};
    EXPECT_EQ(AnthropicCompatProvider::resolve_key(m, o), "from-options");

    // The variable is read for the service's own address only.
    ::setenv("ANTHROPIC_API_KEY", "env-key", 1);
    EXPECT_EQ(AnthropicCompatProvider::resolve_key(m, o), "from-options");
    Model own = claude(std::string(kAnthropicBaseUrl));
    own.headers = m.headers;
    EXPECT_EQ(AnthropicCompatProvider::resolve_key(own, o), "env-key");
    ::setenv("ANTHROPIC_API_KEY", "", 1);
    EXPECT_EQ(AnthropicCompatProvider::resolve_key(own, o), "");
    o.api_key = "";
    EXPECT_EQ(AnthropicCompatProvider::resolve_key(own, o), "");
}

TEST(AnthropicRequest, BodyByteForByte) {
    std::string body = mavo_base::json::write_compact(
        AnthropicCompatProvider::build_body(claude("http://x"), tool_conversation(), thinking_options()));
    EXPECT_EQ(body, kToolConversationBody);
}

TEST(AnthropicRequest, BodyMembersAndThinkingBudget) {
    struct Case {
        std::optional<ThinkingLevel> level;
        std::optional<std::uint32_t> max_tokens;
        std::optional<std::uint32_t> budget;
        std::uint32_t sent_max;
    };
    std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, 4096},
        {ThinkingLevel::Minimal, std::nullopt, 1024, 4096},
        {ThinkingLevel::Low, std::nullopt, 2048, 4096},
        // A budget at or above "max_tokens" gets the asked room on top.
        {ThinkingLevel::Medium, std::nullopt, 4096, 8192},
        {ThinkingLevel::High, std::nullopt, 8192, 12288},
        {ThinkingLevel::Xhigh, std::nullopt, 16384, 20480},
        {ThinkingLevel::High, 32000, 8192, 32000},
        {ThinkingLevel::Low, 1000, 2048, 3048},
    };
    for (const auto& c : cases) {
        StreamOptions o;
        o.reasoning = c.level;
        o.max_tokens = c.max_tokens;
        Value body = AnthropicCompatProvider::build_body(claude("http://x"), LlmContext{}, o);
        EXPECT_EQ(body["max_tokens"], c.sent_max);
        if (c.budget) EXPECT_EQ(body["thinking"]["budget_tokens"], *c.budget);
        else EXPECT_FALSE(body.contains("thinking"));
    }
    LlmContext empty_tools;
    empty_tools.system_prompt = "";
    empty_tools.tools = std::vector<ToolDefinition>{};
    EXPECT_EQ(mavo_base::json::write_compact(
                  AnthropicCompatProvider::build_body(claude("http://x"), empty_tools, StreamOptions{})),
              R"({"max_tokens":4096,"messages":[],"model":"claude-test","stream":true,"system":"","tools":[]})");
    EXPECT_EQ(mavo_base::json::write_compact(
                  AnthropicCompatProvider::build_body(claude("http://x"), LlmContext{}, StreamOptions{})),
              R"({"max_tokens":4096,"messages":[],"model":"claude-test","stream":true})");
}

TEST(AnthropicConversion, MessagesTable) {
    LlmContext c;
    auto msg = [](LlmRole role, std::vector<ContentBlock> content, std::optional<std::string> call = {}) {
        LlmMessage m;
        m.role = role;
        m.content = std::move(content);
        m.tool_call_id = std::move(call);
        return m;
    };
    c.messages = {
        msg(LlmRole::System, {ContentBlock::text("s")}),
        msg(LlmRole::Developer, {ContentBlock::text("d")}),
        msg(LlmRole::User, {ContentBlock::text("u1")}),
        msg(LlmRole::User, {ContentBlock::text("u2")}),
        msg(LlmRole::Assistant, {ToolCallContent{"a", "f", Value::object(), std::nullopt}}),
        msg(LlmRole::ToolResult, {ContentBlock::text("r"), ImageContent{"IMG", "image/jpeg", std::nullopt}}, "a"),
        msg(LlmRole::ToolResult, {ContentBlock::text("no id")}),
        msg(LlmRole::Assistant, {}),
    };
    auto converted = ac::convert_messages(c);
    EXPECT_FALSE(converted.system.has_value());
    std::vector<std::string> out;
    for (const auto& m : converted.messages) out.push_back(mavo_base::json::write_compact(ac::to_value(m)));
    EXPECT_EQ(out, (V{
                       R"({"content":[{"text":"s","type":"text"}],"role":"user"})",
                       R"({"content":[{"text":"d","type":"text"}],"role":"user"})",
                       R"({"content":[{"text":"u1","type":"text"}],"role":"user"})",
                       R"({"content":[{"text":"u2","type":"text"}],"role":"user"})",
                       R"({"content":[{"id":"a","input":{},"name":"f","type":"tool_use"}],"role":"assistant"})",
                       R"({"content":[{"content":"r","tool_use_id":"a","type":"tool_result"},{"source":{"data":"IMG","media_type":"image/jpeg","type":"base64"},"type":"image"}],"role":"user"})",
                       R"({"content":[{"text":"no id","type":"text"}],"role":"user"})",
                       R"({"content":[],"role":"assistant"})",
                   }));
}

TEST(AnthropicProvider, HeadersAndBodyOnTheWire) {
    EnvKeyGuard guard;
    StandInModelServer server;
    server.enqueue("/v1/messages", MessagesSse().text_block(0, {"ok"}).message_delta("end_turn", 1).response());
    AnthropicCompatProvider provider(ac::create_http_client());
    auto result = run_stream(provider, claude(server.base_url() + "/v1"), tool_conversation(), thinking_options());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    drain(**result);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/messages");
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(r.header("x-api-key"), kKey);
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), user_agent());
    EXPECT_EQ(r.body, kToolConversationBody);
}

TEST(AnthropicProvider, MissingKeySendsNothing) {
    EnvKeyGuard guard;
    StandInModelServer server;
    AnthropicCompatProvider provider(ac::create_http_client());
    auto result = run_stream(provider, claude(server.base_url()), LlmContext{}, StreamOptions{});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), LlmError::Kind::ApiRequest);
    EXPECT_EQ(result.error().message(),
              "API request failed: API key not found. Set ANTHROPIC_API_KEY env var or provide via StreamOptions");
    EXPECT_TRUE(server.requests().empty());
}

TEST(AnthropicProvider, ErrorStatusCarriesTheBodyWithoutTheKey) {
    LogCapture log;
    StandInModelServer server;
    std::string body = std::string(R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key )") +
                       kKey + "\"}}";
    server.enqueue("/messages", ScriptedResponse::json(401, body));
    AnthropicCompatProvider provider(ac::create_http_client());
    StreamOptions o;
    o.api_key = kKey;
    auto result = run_stream(provider, claude(server.base_url()), LlmContext{}, o);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), LlmError::Kind::ApiRequest);
    EXPECT_EQ(result.error().detail(),
              R"(Anthropic API error: {"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key [REDACTED]"}})");
    EXPECT_TRUE(log.any_contains("[LLM Response] Status: 401 Unauthorized"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST(AnthropicProvider, UnreachableServerIsAnHttpError) {
    std::uint16_t port;
    {
        StandInModelServer closed;
        port = closed.port();
    }
    AnthropicCompatProvider provider(ac::create_http_client());
    StreamOptions o;
    o.api_key = kKey;
    auto result = run_stream(provider, claude("http://127.0.0.1:" + std::to_string(port)), LlmContext{}, o);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), LlmError::Kind::Http);
}

TEST(AnthropicProvider, ContentTypeDecidesTheKindOfReply) {
    struct Case { std::string content_type; bool complete; };
    std::vector<Case> cases = {{"application/json; charset=utf-8", true}, {"text/event-stream", false},
                               {"", false}, {"application/json, text/event-stream", false}};
    for (const auto& c : cases) {
        LogCapture log;
        StandInModelServer server;
        std::string json_reply = R"({"content":[{"type":"text","text":"whole"}],"stop_reason":"end_turn"})";
        ScriptedResponse response;
        if (c.complete) response = ScriptedResponse::with_body(200, c.content_type, json_reply);
        else {
            response = MessagesSse().text_block(0, {"streamed"}).response();
            response.headers.clear();
            if (!c.content_type.empty()) response.headers.push_back({"Content-Type", c.content_type});
        }
        server.enqueue("/messages", response);
        AnthropicCompatProvider provider(ac::create_http_client());
        StreamOptions o;
        o.api_key = "k";
        auto result = run_stream(provider, claude(server.base_url()), LlmContext{}, o);
        ASSERT_TRUE(result.has_value()) << c.content_type;
        auto items = drain(**result);
        auto done = events_of<StreamEvent::Done>(items);
        ASSERT_EQ(done.size(), 1u) << c.content_type;
        EXPECT_EQ(done[0]->message.content.at(0).get_if<TextContent>()->text, c.complete ? "whole" : "streamed");
        EXPECT_EQ(log.any_contains("Non-streaming response detected, processing as complete message"), c.complete);
        EXPECT_TRUE(log.any_contains("[LLM Response] Content-Type: " + c.content_type));
    }
}

TEST(AnthropicCompleteReply, ToolUseBecomesToolCalls) {
    Value reply = Value::parse(R"({"id":"msg_1","role":"assistant","content":[
        {"type":"thinking","thinking":"hmm","signature":"s"},
        {"type":"text","text":"Let me check."},
        {"type":"redacted_thinking","data":"x"},
        {"type":"tool_use","id":"toolu_9","name":"get_weather","input":{"city":"Oslo"}}],
        "stop_reason":"tool_use","usage":{"input_tokens":100,"output_tokens":20,"cache_read_input_tokens":1000000,
        "cache_creation_input_tokens":1000000},"timestamp":"2025-03-01 08:15:30Z"})");
    AssistantMessage m = complete_reply_message(reply, claude("http://x"));
    ASSERT_EQ(m.content.size(), 3u);
    EXPECT_EQ(m.content[0].get_if<ThinkingContent>()->signature, std::nullopt);
    const auto* call = m.content[2].get_if<ToolCallContent>();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->id, "toolu_9");
    EXPECT_EQ(call->arguments, Value::parse(R"({"city":"Oslo"})"));
    EXPECT_EQ(m.stop_reason, StopReason::ToolUse);
    EXPECT_EQ(m.usage.total_tokens, 120u);
    EXPECT_DOUBLE_EQ(m.usage.cost.cache_read, 0.3);
    EXPECT_DOUBLE_EQ(m.usage.cost.cache_write, 3.75);
    EXPECT_DOUBLE_EQ(m.usage.cost.total, 0.0003 + 0.0003);
    EXPECT_EQ(mavo_base::time::format_rfc3339(m.timestamp), "2025-03-01T08:15:30Z");

    auto events = complete_reply_events(m);
    std::vector<StreamItem> items(events.begin(), events.end());
    EXPECT_EQ(names(items), (V{"Start", "ThinkingStart", "ThinkingDelta", "ThinkingEnd", "TextStart", "TextDelta",
                               "TextEnd", "ToolCallStart", "ToolCallDelta", "ToolCallEnd", "Done"}));
    auto end = events_of<StreamEvent::ToolCallEnd>(items)[0];
    EXPECT_EQ(end->content_index, 2u);
    EXPECT_EQ(end->tool_call.name, "get_weather");
    EXPECT_EQ(events_of<StreamEvent::ToolCallDelta>(items)[0]->delta, R"({"city":"Oslo"})");
    EXPECT_EQ(events_of<StreamEvent::Done>(items)[0]->reason, StopReason::ToolUse);
}

TEST(AnthropicCompleteReply, UsageAndStopTable) {
    struct Case { std::string reply; std::uint32_t input; std::uint32_t output; StopReason stop; };
    std::vector<Case> cases = {
        {R"({"usage":{"input":10,"output":5}})", 10, 5, StopReason::Stop},
        {R"({"usage":{"input_tokens":1.5,"input":10}})", 0, 0, StopReason::Stop},
        {R"({"usage":{"input_tokens":-1,"output_tokens":4294967297}})", 0, 1, StopReason::Stop},
        {R"({"stop_reason":"max_tokens"})", 0, 0, StopReason::Length},
        {R"({"stop_reason":"end_turn","content":"not a list"})", 0, 0, StopReason::Stop},
        {R"({"stop_reason":7})", 0, 0, StopReason::Stop},
        {R"([1])", 0, 0, StopReason::Stop},
    };
    for (const auto& c : cases) {
        AssistantMessage m = complete_reply_message(Value::parse(c.reply), claude("http://x"));
        EXPECT_EQ(m.usage.input, c.input) << c.reply;
        EXPECT_EQ(m.usage.output, c.output) << c.reply;
        EXPECT_EQ(m.stop_reason, c.stop) << c.reply;
        EXPECT_TRUE(m.content.empty());
        auto events = complete_reply_events(m);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(events[0]->is<StreamEvent::Done>());
    }
}

TEST(AnthropicProvider, CompleteReplyThatIsNotJson) {
    StandInModelServer server;
    server.enqueue("/messages", ScriptedResponse::with_body(200, "application/json", "{oops"));
    AnthropicCompatProvider provider(ac::create_http_client());
    StreamOptions o;
    o.api_key = "k";
    auto result = run_stream(provider, claude(server.base_url()), LlmContext{}, o);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), LlmError::Kind::Json);
}

// A conversation with tools and thinking, end to end through the registry's
// entry point, streamed and then answered as one complete JSON reply.
TEST(AnthropicEndToEnd, ToolsAndThinkingThroughStreamForModel) {
    LogCapture log;
    EnvKeyGuard guard;
    register_anthropic_providers();
    StandInModelServer server;
    server.enqueue("/anthropic/v1/messages",
                   MessagesSse("claude-test")
                       .message_start(40)
                       .thinking_start(0)
                       .thinking_delta(0, "The user wants weather.")
                       .signature_delta(0, "sig")
                       .block_stop(0)
                       .text_block(1, {"Let me ", "check."})
                       .tool_use_start(2, "toolu_01A", "get_weather")
                       .input_json_delta(2, "{\"city\":")
                       .input_json_delta(2, " \"Paris\"}")
                       .block_stop(2)
                       .message_delta("tool_use", 50)
                       .message_stop()
                       .response(std::chrono::milliseconds(2)));
    server.enqueue("/anthropic/v1/messages",
                   ScriptedResponse::json(200, R"({"id":"msg_2","type":"message","role":"assistant","model":"claude-test",
                       "content":[{"type":"thinking","thinking":"Got it.","signature":"s"},{"type":"text","text":"18C in Paris."}],
                       "stop_reason":"end_turn","usage":{"input_tokens":120,"output_tokens":9}})"));

    Model model = claude(server.base_url() + "/anthropic");
    LlmContext context;
    context.system_prompt = "You are helpful.";
    LlmMessage ask;
    ask.role = LlmRole::User;
    ask.content = {ContentBlock::text("Weather in Paris?")};
    context.messages = {ask};
    context.tools = std::vector<ToolDefinition>{{"get_weather", "Weather", Value::parse(R"({"type":"object"})")}};
    StreamOptions options;
    options.api_key = kKey;
    options.reasoning = ThinkingLevel::Low;
    options.cancel = mavo_base::runtime::CancelToken();

    auto first = mavo_base::runtime::block_on(stream_for_model(model, context, options));
    ASSERT_TRUE(first.has_value()) << first.error();
    auto items = drain(**first);
    EXPECT_TRUE(log.any_contains("[LLM RESPONSE] ========== Response Received (with cancel) =========="));
    auto done = events_of<StreamEvent::Done>(items);
    ASSERT_EQ(done.size(), 1u);
    const AssistantMessage& answer = done[0]->message;
    EXPECT_EQ(answer.stop_reason, StopReason::ToolUse);
    ASSERT_EQ(answer.content.size(), 3u);
    const auto* call = answer.content[0].get_if<ToolCallContent>();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->name, "get_weather");
    EXPECT_EQ(call->arguments, Value::parse(R"({"city":"Paris"})"));
    EXPECT_EQ(answer.content[1].get_if<ThinkingContent>()->thinking, "The user wants weather.");
    EXPECT_EQ(answer.content[2].get_if<TextContent>()->text, "Let me check.");
    EXPECT_EQ(answer.usage.input, 40u);
    EXPECT_EQ(answer.usage.output, 50u);

    // The agent's next turn: the answer and the tool's result.
    LlmMessage reply;
    reply.role = LlmRole::Assistant;
    reply.content = answer.content;
    LlmMessage result;
    result.role = LlmRole::ToolResult;
    result.tool_call_id = call->id;
    result.content = {ContentBlock::text("18C")};
    context.messages.push_back(reply);
    context.messages.push_back(result);
    options.cancel.reset();
    auto second = mavo_base::runtime::block_on(stream_for_model(model, context, options));
    ASSERT_TRUE(second.has_value()) << second.error();
    auto items2 = drain(**second);
    EXPECT_EQ(names(items2), (V{"Start", "ThinkingStart", "ThinkingDelta", "ThinkingEnd", "TextStart", "TextDelta",
                                "TextEnd", "Done"}));
    const auto& final_answer = events_of<StreamEvent::Done>(items2)[0]->message;
    EXPECT_EQ(final_answer.stop_reason, StopReason::Stop);
    EXPECT_EQ(final_answer.content.back().get_if<TextContent>()->text, "18C in Paris.");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    Value sent = Value::parse(requests[1].body);
    EXPECT_EQ(sent["thinking"], Value::parse(R"({"type":"enabled","budget_tokens":2048})"));
    EXPECT_EQ(sent["max_tokens"], 4096);
    const Value& messages = sent["messages"];
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1]["content"].back(),
              Value::parse(R"({"type":"tool_use","id":"toolu_01A","name":"get_weather","input":{"city":"Paris"}})"));
    EXPECT_FALSE(messages[1].contains("tool_calls"));
    EXPECT_EQ(messages[2],
              Value::parse(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01A","content":"18C"}]})"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

}  // namespace anthropic_provider_test
}  // namespace mavo_ai_llm

// The four chat-completions providers: request bodies byte for byte, key
// sources, and whole conversations with tools against the stand-in server.
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include <tarnel_testsupport/stand_in_model_server.hpp>

#include "mavo_ai_llm/lib/user_agent.hpp"
#include "mavo_ai_llm/providers/deepseek.hpp"
#include "mavo_ai_llm/providers/minimax.hpp"
#include "mavo_ai_llm/providers/mod.hpp"
#include "mavo_ai_llm/providers/openai.hpp"
#include "mavo_ai_llm/providers/own_key.hpp"
#include "mavo_ai_llm/providers/anthropic.hpp"
#include "mavo_ai_llm/providers/qwen.hpp"
#include "openai_test_support.hpp"

namespace mavo_ai_llm {
namespace openai_providers_test {

using namespace test;
namespace oc = openai_compat;
namespace ts = tarnel_testsupport;
using mavo_base::json::write_compact;

// One conversation that touches each kind of message the request writer has to convert. Tools are
// left unset unless asked for, and that is not the same as an empty list, which some tests below
// set themselves.
LlmContext conversation(bool with_tools) {
    LlmContext c;
    c.system_prompt = "Be brief.";
    LlmMessage user{LlmRole::User, {ContentBlock::text("see"), ImageContent{"QUJD", "image/png", {}},
                                    ContentBlock::text("this")}};
    // The arguments are given with "b" before "a" so that the expected body can show the keys
    // being sorted.
    LlmMessage assistant{LlmRole::Assistant,
                         {ThinkingContent{"P", "sig"}, ContentBlock::text("D"),
                          ToolCallContent{"call_1", "read", Value::parse(R"({"b":1,"a":2})"), std::nullopt}}};
    LlmMessage result{LlmRole::ToolResult, {ContentBlock::text("file text")}, "call_1"};
    // A developer message with an empty text. It is sent with the role "user" and an empty content
    // list, not left out.
    LlmMessage dev{LlmRole::Developer, {ContentBlock::text("")}};
    c.messages = {user, assistant, result, dev};
    if (with_tools)
        c.tools = std::vector<ToolDefinition>{
            {"read", "Read a file", Value::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})")}};
    return c;
}

// Object keys are in alphabetical order at every level. The thinking block is folded into the
// assistant's text inside tags and its signature "sig" is not sent. The tool arguments are a
// string that itself contains compact, sorted JSON.
const char* kMessages =
    R"([{"content":"Be brief.","role":"system"},)"
    R"({"content":[{"text":"see","type":"text"},{"image_url":{"detail":"auto","url":"data:image/png;base64,QUJD"},"type":"image_url"},{"text":"this","type":"text"}],"role":"user"},)"
    R"({"content":"<thinking>P</thinking>D","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":2,\"b\":1}","name":"read"},"id":"call_1","index":0,"type":"function"}]},)"
    R"({"content":"file text","role":"tool","tool_call_id":"call_1"},)"
    R"({"content":[],"role":"user"}])";
const char* kTools =
    R"([{"function":{"description":"Read a file","name":"read","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}},"type":"function"}])";

// The three slots follow the alphabetical order of the keys: before "messages" (enable_thinking,
// max_tokens), between "model" and "stream" (reasoning_effort), and after "stream_options"
// (temperature, tool_choice, tools). The first two parts must end with a comma and the last must
// begin with one, or the text is no longer valid JSON.
std::string golden(std::string before, std::string middle, std::string after) {
    return "{" + before + R"("messages":)" + kMessages + R"(,"model":"m-1",)" + middle +
           R"("stream":true,"stream_options":{"include_usage":true})" + after + "}";
}

Model model_for(Api api, std::string base_url = "http://127.0.0.1:9") {
    Model m = test_model();
    m.id = "m-1";
    m.api = api;
    m.base_url = std::move(base_url);
    return m;
}

TEST(ProviderBodies, OpenAiCompat) {
    StreamOptions o;
    // 0.7 has no exact float form. Widened to a double it is written as 0.699999988079071, which
    // the expected body must repeat digit for digit.
    o.temperature = 0.7f;
    o.max_tokens = 100;
    // This provider sends nothing for the reasoning level, so High leaves no trace in the expected
    // body.
    o.reasoning = ThinkingLevel::High;
    EXPECT_EQ(write_compact(OpenAiCompatProvider::build_body(model_for(Api::OpenAiCompletions), conversation(true), o)),
              golden(R"("max_tokens":100,)", "", std::string(R"(,"temperature":0.699999988079071,"tools":)") + kTools));
    EXPECT_EQ(write_compact(OpenAiCompatProvider::build_body(model_for(Api::OpenAiCompletions), conversation(false), {})),
              golden("", "", ""));
    LlmContext empty_tools = conversation(false);
    // An empty list is still written, as "tools":[], while unset tools leave the key out.
    empty_tools.tools = std::vector<ToolDefinition>{};
    EXPECT_EQ(write_compact(OpenAiCompatProvider::build_body(model_for(Api::OpenAiCompletions), empty_tools, {})),
              golden("", "", R"(,"tools":[])"));
    StreamOptions nan;
    // JSON has no form for NaN. The key stays in the body with the value null.
    nan.temperature = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(write_compact(OpenAiCompatProvider::build_body(model_for(Api::OpenAiCompletions), conversation(false), nan)),
              golden("", "", R"(,"temperature":null)"));
}

TEST(ProviderBodies, DeepSeek) {
    StreamOptions o;
    o.temperature = 0.7f;
    o.max_tokens = 5;
    // Minimal is sent as "low", and Xhigh further down as "high". Without a level the key is left
    // out.
    o.reasoning = ThinkingLevel::Minimal;
    EXPECT_EQ(write_compact(DeepSeekProvider::build_body(model_for(Api::DeepSeekChat), conversation(true), o)),
              golden(R"("max_tokens":5,)", R"("reasoning_effort":"low",)",
                     std::string(R"(,"temperature":0.699999988079071,"tool_choice":"auto","tools":)") + kTools));
    StreamOptions x;
    x.reasoning = ThinkingLevel::Xhigh;
    LlmContext empty_tools = conversation(false);
    empty_tools.tools = std::vector<ToolDefinition>{};
    // "tool_choice" goes along with "tools" even when the list is empty, and is missing when the
    // tools are unset.
    EXPECT_EQ(write_compact(DeepSeekProvider::build_body(model_for(Api::DeepSeekChat), empty_tools, x)),
              golden("", R"("reasoning_effort":"high",)", R"(,"tool_choice":"auto","tools":[])"));
    EXPECT_EQ(write_compact(DeepSeekProvider::build_body(model_for(Api::DeepSeekChat), conversation(false), {})),
              golden("", "", ""));
}

TEST(ProviderBodies, Qwen) {
    StreamOptions o;
    // Low switches thinking off and Medium below switches it on; both write the key. No
    // temperature is set here, yet the body carries 0.7 as the provider's own default.
    o.reasoning = ThinkingLevel::Low;
    EXPECT_EQ(write_compact(QwenProvider::build_body(model_for(Api::Qwen3Chat), conversation(true), o)),
              golden(R"("enable_thinking":false,)", "",
                     std::string(R"(,"temperature":0.699999988079071,"tool_choice":"auto","tools":)") + kTools));
    StreamOptions m;
    m.reasoning = ThinkingLevel::Medium;
    // A temperature from the options replaces the default. 0.5 is exact as a float, so it is
    // written without extra digits.
    m.temperature = 0.5f;
    m.max_tokens = 7;
    EXPECT_EQ(write_compact(QwenProvider::build_body(model_for(Api::Qwen3Chat), conversation(false), m)),
              golden(R"("enable_thinking":true,"max_tokens":7,)", "", R"(,"temperature":0.5)"));
}

TEST(ProviderBodies, MiniMax) {
    StreamOptions o;
    // The reasoning level adds no key for this provider, not even at the highest setting. The
    // default temperature of 0.7 is sent as with Qwen.
    o.reasoning = ThinkingLevel::Xhigh;
    LlmContext empty_tools = conversation(false);
    empty_tools.tools = std::vector<ToolDefinition>{};
    EXPECT_EQ(write_compact(MiniMaxProvider::build_body(model_for(Api::MiniMaxChat), empty_tools, o)),
              golden("", "", R"(,"temperature":0.699999988079071,"tool_choice":"auto","tools":[])"));
}

TEST(ProviderKeys, OpenAiCompatSources) {
    Model m = model_for(Api::OpenAiCompletions);
    StreamOptions o;
    m.headers = HeaderMap{{"Authorization", "Bearer abc"}};
    EXPECT_EQ(OpenAiCompatProvider::resolve_key(m, o), "abc");
    o.api_key = "";
    // An empty key in the options counts as given, so the usable key in the header is not looked
    // at.
    EXPECT_EQ(OpenAiCompatProvider::resolve_key(m, o), "");
    o.api_key.reset();
    m.headers = HeaderMap{{"Authorization", "bearer abc"}};
    // Only the exact prefix "Bearer " is cut off. With a small "b" the whole header value is taken
    // as the key.
    EXPECT_EQ(OpenAiCompatProvider::resolve_key(m, o), "bearer abc");
    m.headers = HeaderMap{{"Authorization", "Bearer "}};
    // The prefix with nothing after it gives an empty key, which is not the same as no key.
    EXPECT_EQ(OpenAiCompatProvider::resolve_key(m, o), "");
    m.headers = HeaderMap{{"authorization", "x"}};
    o.headers = HeaderMap{{"authorization", "y"}};
    // The header name is matched with its capital letter, so neither the model's nor the options'
    // lower-case entry is found.
    EXPECT_EQ(OpenAiCompatProvider::resolve_key(m, o), std::nullopt);
    o.headers = HeaderMap{{"Authorization", "Bearer z"}};
    // The model's header still does not match, so the key comes from the headers in the options.
    EXPECT_EQ(OpenAiCompatProvider::resolve_key(m, o), "z");
}

TEST(ProviderKeys, EnvironmentSources) {
    ::unsetenv("DEEPSEEK_API_KEY");
    ::unsetenv("QWEN_API_KEY");
    ::unsetenv("DASHSCOPE_API_KEY");
    ::unsetenv("MINIMAX_API_KEY");
    // Each model needs its service's own address here. For another address the variables would not
    // be read at all.
    const Model deepseek = model_for(Api::DeepSeekChat, std::string(kDeepSeekBaseUrl));
    const Model qwen = model_for(Api::Qwen3Chat, std::string(kQwenBaseUrl));
    const Model minimax = model_for(Api::MiniMaxChat, std::string(kMiniMaxBaseUrl));
    EXPECT_EQ(DeepSeekProvider::resolve_key(deepseek, {}), std::nullopt);
    EXPECT_EQ(QwenProvider::resolve_key(qwen, {}), std::nullopt);
    EXPECT_EQ(MiniMaxProvider::resolve_key(minimax, {}), std::nullopt);
    ::setenv("DEEPSEEK_API_KEY", "", 1);
    // A variable that is set but empty still counts as a key, the empty one.
    EXPECT_EQ(DeepSeekProvider::resolve_key(deepseek, {}), "");
    ::setenv("DASHSCOPE_API_KEY", "dash", 1);
    // With QWEN_API_KEY unset, the second variable is used.
    EXPECT_EQ(QwenProvider::resolve_key(qwen, {}), "dash");
    ::setenv("QWEN_API_KEY", "", 1);
    // The first variable is now set, though empty, and hides the usable value in the second. What
    // counts is whether it is set, not what it holds.
    EXPECT_EQ(QwenProvider::resolve_key(qwen, {}), "");
    ::setenv("MINIMAX_API_KEY", "mm", 1);
    StreamOptions o;
    o.api_key = "opt";
    // The key from the options goes before the environment.
    EXPECT_EQ(MiniMaxProvider::resolve_key(minimax, o), "opt");
    EXPECT_EQ(MiniMaxProvider::resolve_key(minimax, {}), "mm");
    // The environment belongs to the whole process, so the variables are removed again for the
    // tests that follow.
    for (const char* v : {"DEEPSEEK_API_KEY", "QWEN_API_KEY", "DASHSCOPE_API_KEY", "MINIMAX_API_KEY"}) ::unsetenv(v);
}

// ---------------------------------------------------------------------------
// Over HTTP.

struct Outcome {
    std::vector<StreamItem> items;
    // Set when no stream could be opened, and the items are then empty. A failure after the stream
    // has started shows up among the items.
    std::optional<std::string> error;
};

// Opens a stream through the registered providers and reads it to its end, blocking the calling
// thread. The providers must be registered beforehand.
Outcome run_model(const Model& model, const LlmContext& context, const StreamOptions& options) {
    // The coroutine captures nothing and takes its arguments by value, so they live in its own
    // frame for as long as it runs.
    return mavo_base::runtime::block_on(
        [](Model m, LlmContext c, StreamOptions o) -> boost::asio::awaitable<Outcome> {
            Outcome out;
            auto stream = co_await stream_for_model(m, c, o);
            if (!stream) {
                out.error = stream.error();
                co_return out;
            }
            while (auto item = co_await (*stream)->next()) out.items.push_back(std::move(*item));
            co_return out;
        }(model, context, options));
}

// A provider's own variable holds a key its user paired with that provider's
// own service: it is read for a request to that service's address only. A
// model pointed anywhere else (a reseller; here the stand-in; an address that
// merely looks like the service's) gets nothing from it, and nothing is sent.
TEST(ProviderKeys, OwnVariableOnlyForOwnAddress) {
    register_providers();
    const char* const variables[] = {"DEEPSEEK_API_KEY", "QWEN_API_KEY", "DASHSCOPE_API_KEY", "MINIMAX_API_KEY",
                                     "ANTHROPIC_API_KEY"};
    // Remembers the values the machine running the tests had set, so that they can be put back at
    // the end.
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* v : variables) {
        if (const char* value = std::getenv(v)) saved[v] = value;
        ::unsetenv(v);
    }
    struct Row {
        Api api;
        const char* variable;
        std::string_view own;
        std::string missing;
    };
    // Qwen has two rows, one for each of its variables. As only one variable is set at a time,
    // each must be enough alone.
    const std::vector<Row> rows = {
        {Api::DeepSeekChat, "DEEPSEEK_API_KEY", kDeepSeekBaseUrl,
         "API request failed: DeepSeek API key not found. Set DEEPSEEK_API_KEY env var"},
        {Api::Qwen3Chat, "QWEN_API_KEY", kQwenBaseUrl,
         "API request failed: Qwen API key not found. Set QWEN_API_KEY or DASHSCOPE_API_KEY env var"},
        {Api::Qwen3Chat, "DASHSCOPE_API_KEY", kQwenBaseUrl,
         "API request failed: Qwen API key not found. Set QWEN_API_KEY or DASHSCOPE_API_KEY env var"},
        {Api::MiniMaxChat, "MINIMAX_API_KEY", kMiniMaxBaseUrl,
         "API request failed: MiniMax API key not found. Set MINIMAX_API_KEY env var"},
        {Api::AnthropicMessages, "ANTHROPIC_API_KEY", kAnthropicBaseUrl,
         "API request failed: API key not found. Set ANTHROPIC_API_KEY env var or provide via StreamOptions"},
    };
    // Every row except those for the three named providers is for Anthropic, which is what the
    // default branch stands for.
    auto resolve = [](const Model& m) -> std::optional<std::string> {
        switch (m.api) {
            case Api::DeepSeekChat: return DeepSeekProvider::resolve_key(m, {});
            case Api::Qwen3Chat: return QwenProvider::resolve_key(m, {});
            case Api::MiniMaxChat: return MiniMaxProvider::resolve_key(m, {});
            default: return AnthropicCompatProvider::resolve_key(m, {});
        }
    };
    ts::StandInModelServer server;
    const std::string key = "sk-users-own-1357";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.variable);
        ::setenv(row.variable, key.c_str(), 1);
        EXPECT_EQ(resolve(model_for(row.api, std::string(row.own))), key);
        // The address must match as a whole. A slash at the end is already too much, and so is the
        // service's address used as a path on another host or placed before an "@", where it is no
        // longer the host.
        for (const std::string& elsewhere :
             {server.base_url() + "/v1", std::string(row.own) + "/", "https://evil.example/" + std::string(row.own),
              std::string(row.own) + "@evil.example"}) {
            SCOPED_TRACE(elsewhere);
            EXPECT_EQ(resolve(model_for(row.api, elsewhere)), std::nullopt);
        }
        auto out = run_model(model_for(row.api, server.base_url() + "/v1"), conversation(false), {});
        EXPECT_EQ(out.error, row.missing);
        ::unsetenv(row.variable);
    }
    // Counted after all rows, so no provider may have sent a request, not even one without a key.
    EXPECT_EQ(server.requests().size(), 0u);
    // The checks above are EXPECTs, which carry on after a failure, so a failed one does not skip
    // this.
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value->c_str(), 1);
}

class ProvidersOverHttp : public ::testing::TestWithParam<Api> {
protected:
    void SetUp() override { register_providers(); }
    // GoogleTest builds a new fixture for each test, so the server starts with no requests and no
    // scripted answers.
    ts::StandInModelServer server;
};

TEST_P(ProvidersOverHttp, ConversationWithToolsStreamsEndToEnd) {
    // The answer brings reasoning, then text, then a call whose arguments are cut in the middle of
    // the name "path". The pieces are readable only once they are joined.
    ts::ChatCompletionsSse sse("m-1");
    sse.role()
        .reasoning("think")
        .text("Let me read it.")
        .tool_call_start(0, "call_9", "read", "{\"pa")
        .tool_call_arguments(0, "th\":\"a.txt\"}")
        .finish("tool_calls")
        .usage(12, 8, 2)
        .done();
    server.enqueue("/v1/chat/completions", sse.response());
    StreamOptions o;
    o.api_key = "test-key-0123456789";
    o.reasoning = ThinkingLevel::High;
    // The provider adds "/chat/completions" to the model's address, which gives the path the
    // answer was queued for.
    Model m = model_for(GetParam(), server.base_url() + "/v1");
    auto out = run_model(m, conversation(true), o);
    ASSERT_FALSE(out.error) << *out.error;
    auto done = events_of<StreamEvent::Done>(out.items);
    ASSERT_EQ(done.size(), 1u);
    const AssistantMessage& reply = done[0]->message;
    EXPECT_EQ(reply.stop_reason, StopReason::ToolUse);
    EXPECT_EQ(reply.api, GetParam());
    ASSERT_EQ(reply.content.size(), 3u);
    // The tool call is the first block of the final message, although reasoning and text were
    // streamed before it.
    const auto* call = reply.content[0].get_if<ToolCallContent>();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->id, "call_9");
    EXPECT_EQ(call->arguments, Value::parse(R"({"path":"a.txt"})"));
    EXPECT_EQ(reply.usage.input, 12u);
    EXPECT_EQ(reply.usage.cache_read, 2u);
    // The total is 12 + 8. The 2 cached tokens are reported separately and not added.
    EXPECT_EQ(reply.usage.total_tokens, 20u);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path(), "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer test-key-0123456789");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    if (GetParam() == Api::OpenAiCompletions)
        EXPECT_EQ(requests[0].header("User-Agent"), user_agent());
    else
        EXPECT_EQ(requests[0].header("User-Agent"), std::nullopt);
    Value body = Value::parse(requests[0].body);
    EXPECT_EQ(body["model"], "m-1");
    // The first space in the whole body must be the one inside "Be brief.", two characters from
    // its start. Any space after a comma or a colon before it would come earlier and fail the
    // check.
    EXPECT_EQ(requests[0].body.find(' '), requests[0].body.find("Be brief.") + 2);  // compact text
}

TEST_P(ProvidersOverHttp, FailureStatusBecomesApiErrorWithoutTheKey) {
    const std::string key = "sk-live-abcdefgh1234";
    // The answer echoes the key and ends with the single byte E9, which its header declares as
    // ISO-8859-1. The error text below must carry that character as UTF-8, C3 A9, and the key as
    // [REDACTED].
    server.enqueue("/chat/completions",
                   ts::ScriptedResponse::with_body(401, "text/plain; charset=iso-8859-1",
                                                   "bad key " + key + " caf\xE9"));
    StreamOptions o;
    o.api_key = key;
    LogCapture log;
    // A password in the model's address stays out of the log too.
    std::string address = server.base_url();
    // Adding 3 skips "://", so the user name and password land in front of the host.
    address.insert(address.find("://") + 3, "user:pw-in-address@");
    auto out = run_model(model_for(GetParam(), address), conversation(false), o);
    ASSERT_TRUE(out.error);
    const char* prefix = GetParam() == Api::OpenAiCompletions ? "OpenAI-compatible"
                         : GetParam() == Api::DeepSeekChat    ? "DeepSeek"
                         : GetParam() == Api::Qwen3Chat       ? "Qwen"
                                                              : "MiniMax";
    EXPECT_EQ(*out.error, std::string("API request failed: ") + prefix + " API error: bad key [REDACTED] caf\xC3\xA9");
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(key), std::string::npos) << line;
        EXPECT_EQ(line.find("pw-in-address"), std::string::npos) << line;
    }
    // The logged address equals the plain one of the server, so the user name and password were
    // cut out before logging.
    EXPECT_EQ(log.count("[LLM Request] POST " + server.base_url() + "/chat/completions"), 1u);
}

TEST_P(ProvidersOverHttp, InvalidKeyOrAddressFailsBeforeSending) {
    StreamOptions o;
    // A header value cannot hold a line feed, so the request fails while it is being built.
    o.api_key = "key\n";
    auto out = run_model(model_for(GetParam(), server.base_url()), conversation(false), o);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->starts_with("HTTP error: ")) << *out.error;
    o.api_key = "k";
    // The key is fine this time, but the address has no scheme.
    out = run_model(model_for(GetParam(), "127.0.0.1:1"), conversation(false), o);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->starts_with("HTTP error: ")) << *out.error;
    EXPECT_EQ(server.requests().size(), 0u);
}

// Runs each test of the fixture once per provider. The names come from api_name, and GoogleTest
// accepts only letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(Four, ProvidersOverHttp,
                         ::testing::Values(Api::OpenAiCompletions, Api::DeepSeekChat, Api::Qwen3Chat,
                                           Api::MiniMaxChat),
                         [](const auto& info) { return std::string(api_name(info.param)); });

TEST(ProvidersOverHttpMisc, MissingKeysAndCancelBanner) {
    register_providers();
    ::unsetenv("QWEN_API_KEY");
    ::unsetenv("DASHSCOPE_API_KEY");
    LogCapture log;
    auto out = run_model(model_for(Api::Qwen3Chat), conversation(false), {});
    EXPECT_EQ(out.error, "API request failed: Qwen API key not found. Set QWEN_API_KEY or DASHSCOPE_API_KEY env var");
    // The request line is logged only once a key is there, so a missing key leaves no such line.
    EXPECT_EQ(log.count("[LLM Request]"), 0u);
    out = run_model(model_for(Api::OpenAiCompletions), conversation(false), {});
    // This provider has no variable of its own, so its message names the model config and the
    // options.
    EXPECT_EQ(out.error, "API request failed: API key not found in model config or options");

    ts::StandInModelServer server;
    ts::ChatCompletionsSse sse("m-1");
    sse.text("hi").finish("stop").done();
    server.enqueue("/chat/completions", sse.response());
    StreamOptions o;
    o.api_key = "k";
    // The token is not cancelled in this test. Its presence alone selects the cancellable way of
    // reading, which the banner below reveals.
    o.cancel = mavo_base::runtime::CancelToken();
    out = run_model(model_for(Api::OpenAiCompletions, server.base_url()), conversation(false), o);
    ASSERT_FALSE(out.error);
    EXPECT_EQ(log.count("========== Response Received (with cancel) =========="), 1u);
    EXPECT_EQ(log.count("[LLM Response] Status: 200 OK"), 1u);
    EXPECT_EQ(events_of<StreamEvent::Done>(out.items).size(), 1u);
}

}  // namespace openai_providers_test
}  // namespace mavo_ai_llm

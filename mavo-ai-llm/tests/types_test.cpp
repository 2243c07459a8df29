/*
 * Pins the texts and default values of the library's basic types. Enumerations are checked through
 * their name and JSON functions, content blocks and errors through their plain-text forms, and a
 * whole assistant message by writing it to JSON and reading it back. Many expectations are exact
 * strings, so a change in spelling, member order or number format shows up here.
 */
#include "mavo_ai_llm/lib/types.hpp"

#include <gtest/gtest.h>

#include "mavo_ai_llm/lib/json_forms.hpp"

namespace mavo_ai_llm {
namespace types_test {

namespace json = mavo_base::json;

// The table is indexed by the enumerator's numeric value, so its rows must stand in the order the
// enum declares them. A new Api needs a row at the matching place.
TEST(Api, NamesAndJsonTexts) {
    const std::vector<std::pair<std::string_view, std::string_view>> expected = {
        {"OpenAiCompletions", "open-ai-completions"},   {"OpenAiResponses", "open-ai-responses"},
        {"AnthropicMessages", "anthropic-messages"},     {"AnthropicCompatMessages", "anthropic-compat-messages"},
        {"DeepSeekChat", "deep-seek-chat"},              {"Qwen3Chat", "qwen3-chat"},
        {"MiniMaxChat", "mini-max-chat"},                {"GoogleGenerativeAi", "google-generative-ai"},
        {"GoogleVertex", "google-vertex"},               {"AzureOpenAi", "azure-open-ai"},
    };
    // Must stop the test on a mismatch, since the loop below indexes the table up to api_count.
    ASSERT_EQ(expected.size(), api_count);
    for (std::size_t i = 0; i < api_count; ++i) {
        Api api = static_cast<Api>(i);
        EXPECT_EQ(api_name(api), expected[i].first);
        EXPECT_EQ(api_json_text(api), expected[i].second);
        EXPECT_EQ(json::to_text(api), "\"" + std::string(expected[i].second) + "\"");
        EXPECT_EQ(api_from_json_text(expected[i].second), api);
        EXPECT_EQ(json::from_text<Api>(json::to_text(api)), api);
    }
}

// Configured type texts are a separate vocabulary from the JSON texts. Matching is exact and
// case-sensitive, and anything unknown, the empty text included, falls back to OpenAiCompletions
// without an error. So "open-ai-responses" and "google-vertex", valid as JSON texts, still give
// the fallback here.
TEST(Api, FromConfiguredTypeText) {
    const std::vector<std::pair<std::string_view, Api>> cases = {
        {"qwen", Api::Qwen3Chat},
        {"minimax", Api::MiniMaxChat},
        {"deepseek", Api::DeepSeekChat},
        {"anthropic-messages", Api::AnthropicMessages},
        {"anthropic-compat-messages", Api::AnthropicCompatMessages},
        {"openai-completions", Api::OpenAiCompletions},
        {"", Api::OpenAiCompletions},
        {"Qwen", Api::OpenAiCompletions},
        {"anthropic", Api::OpenAiCompletions},
        {"open-ai-responses", Api::OpenAiCompletions},
        {"google-vertex", Api::OpenAiCompletions},
    };
    for (const auto& [text, api] : cases) EXPECT_EQ(api_from_type_text(text), api) << text;
}

// Each enumeration has its own spelling in JSON: roles are all lower case, stop reasons camel
// case, image formats and thinking levels the bare enumerator name. Parsing is strict, so near
// misses such as "tool", "gif" or "minimal" give no value rather than a default.
TEST(Enumerations, RolesStopReasonsFormatsLevels) {
    EXPECT_EQ(json::to_text(LlmRole::ToolResult), "\"toolresult\"");
    EXPECT_EQ(llm_role_name(LlmRole::ToolResult), "ToolResult");
    EXPECT_FALSE(llm_role_from_json_text("tool").has_value());
    EXPECT_FALSE(json::from_text<LlmRole>("\"tool\"").has_value());
    for (auto role : {"system", "developer", "user", "assistant", "toolresult"})
        EXPECT_TRUE(llm_role_from_json_text(role).has_value()) << role;

    EXPECT_EQ(json::to_text(StopReason::ToolUse), "\"toolUse\"");
    EXPECT_EQ(stop_reason_name(StopReason::Aborted), "Aborted");
    EXPECT_EQ(stop_reason_from_json_text("aborted"), StopReason::Aborted);

    EXPECT_EQ(json::to_text(ImageFormat::Webp), "\"Webp\"");
    EXPECT_EQ(image_format_from_name("Gif"), ImageFormat::Gif);
    EXPECT_FALSE(image_format_from_name("gif").has_value());

    EXPECT_EQ(json::to_text(ThinkingLevel::Xhigh), "\"Xhigh\"");
    EXPECT_EQ(thinking_level_from_name("Minimal"), ThinkingLevel::Minimal);
    EXPECT_FALSE(thinking_level_from_name("minimal").has_value());
}

TEST(ContentBlockText, TextForms) {
    EXPECT_EQ(ContentBlock::text("Hello").to_text(), "Hello");
    // The signature is left out of the text, as are the image data and type, and the call id and
    // last field of a tool call.
    EXPECT_EQ(ContentBlock(ContentBlock::Thinking{"abc", "sig"}).to_text(), "<thinking>abc</thinking>");
    EXPECT_EQ(ContentBlock(ContentBlock::Image{"QUJD", "image/png", ImageFormat::Png}).to_text(), "[Image]");
    EXPECT_EQ(ContentBlock(ContentBlock::ToolCall{"c1", "read", Value::object(), "ts"}).to_text(),
              "ToolCall(read: {})");
    // Arguments print as compact JSON with sorted keys, so the input order path, n, all comes out
    // as all, n, path.
    Value args = *json::parse(R"({"path":"a.txt","n":1.5,"all":true})");
    EXPECT_EQ(ContentBlock(ContentBlock::ToolCall{"c1", "grep", args, std::nullopt}).to_text(),
              R"(ToolCall(grep: {"all":true,"n":1.5,"path":"a.txt"}))");
    // Blocks are joined with no separator between them.
    LlmMessage m{LlmRole::User, {ContentBlock::text("a"), ContentBlock::Thinking{"b", std::nullopt}}};
    EXPECT_EQ(m.text(), "a<thinking>b</thinking>");
}

// stream_aborted takes no detail; the other kinds put a fixed prefix before the caller's text.
TEST(LlmErrorText, EveryKind) {
    EXPECT_EQ(LlmError::api_request("x").message(), "API request failed: x");
    EXPECT_EQ(LlmError::json("eof").message(), "JSON parsing error: eof");
    EXPECT_EQ(LlmError::http("timeout").message(), "HTTP error: timeout");
    EXPECT_EQ(LlmError::stream_aborted().message(), "Stream aborted");
    EXPECT_EQ(LlmError::provider("p").message(), "Provider error: p");
    EXPECT_EQ(LlmError::image_processing("i").message(), "Image processing error: i");
    EXPECT_EQ(LlmError::authentication("a").message(), "Authentication error: a");
}

TEST(DefaultModel, Values) {
    Model m = Model::default_model();
    EXPECT_EQ(m.id, "gpt-4o");
    EXPECT_EQ(m.name, "GPT-4o");
    EXPECT_EQ(m.provider, "openai");
    EXPECT_EQ(m.api, Api::OpenAiCompletions);
    EXPECT_FALSE(m.reasoning);
    EXPECT_TRUE(m.vision);
    EXPECT_EQ(m.input, (std::vector<std::string>{"text", "image"}));
    EXPECT_EQ(m.cost, Cost{});
    EXPECT_FALSE(m.headers.has_value());
    EXPECT_EQ(m.context_window, 128000u);
    EXPECT_EQ(m.max_tokens, 4096u);
}

// Checks the complete output, so member order counts. Token counts print as integers and costs as
// 0.0, and the timestamp keeps its milliseconds. While error_message is unset the member is left
// out altogether, not written as null.
TEST(AssistantMessageJson, MemberOrderAndOmittedError) {
    AssistantMessage m;
    m.content = {ContentBlock::text("Hi")};
    m.api = Api::DeepSeekChat;
    m.provider = "deepseek";
    m.model = "deepseek-chat";
    m.timestamp = *mavo_base::time::parse_rfc3339("2025-03-01T08:15:30.250Z");
    EXPECT_EQ(write_assistant_message(m),
              R"({"role":"assistant","content":[{"type":"text","text":"Hi"}],"api":"deep-seek-chat",)"
              R"("provider":"deepseek","model":"deepseek-chat","usage":{"input":0,"output":0,"cache_read":0,)"
              R"("cache_write":0,"total_tokens":0,"cost":{"input":0.0,"output":0.0,"cache_read":0.0,)"
              R"("cache_write":0.0,"total":0.0}},"stop_reason":"stop","timestamp":"2025-03-01T08:15:30.250Z"})");
    // Once set, error_message lands between stop_reason and timestamp.
    m.stop_reason = StopReason::Aborted;
    m.error_message = "Request was aborted";
    std::string text = write_assistant_message(m);
    EXPECT_NE(text.find(R"("stop_reason":"aborted","error_message":"Request was aborted","timestamp":)"),
              std::string::npos)
        << text;
    // The writer's output reads back to the same reply.
    EXPECT_EQ(json::from_text<AssistantMessage>(text), m);
    auto pretty = write_assistant_message_pretty(m);
    EXPECT_NE(pretty.find("\n  \"content\": [\n    {\n      \"type\": \"text\","), std::string::npos) << pretty;
}

TEST(StreamEventDebug, NamesAndFields) {
    StreamEvent e = StreamEvent::TextStart{3};
    EXPECT_EQ(e.variant_name(), "TextStart");
    EXPECT_EQ(e.debug_string(), "TextStart { content_index: 3 }");
    // start_partial takes the model's id, not its display name: "gpt-4o" rather than "GPT-4o".
    AssistantMessage partial = start_partial(Model::default_model());
    EXPECT_EQ(partial.model, "gpt-4o");
    EXPECT_EQ(partial.provider, "openai");
    EXPECT_TRUE(partial.content.empty());
    StreamEvent done = StreamEvent::Done{StopReason::ToolUse, partial};
    // rfind with position 0 can match just at the start, so this is a prefix test; the rest of the
    // message's debug text is left open.
    EXPECT_EQ(done.debug_string().rfind("Done { reason: ToolUse, message: AssistantMessage { role: Assistant", 0),
              0u);
}

}  // namespace types_test
}  // namespace mavo_ai_llm

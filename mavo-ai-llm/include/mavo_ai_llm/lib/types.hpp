// Provider-neutral types of the language-model layer: what a request sends,
// what a reply holds, the events of a streamed reply and the layer's error.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <mavo_base/json/value.hpp>
#include <mavo_base/runtime/cancel.hpp>
#include <mavo_base/time/time.hpp>

namespace mavo_ai_llm {

using Value = mavo_base::json::Value;
// UTC instant with nanosecond resolution.
using Timestamp = mavo_base::time::UtcTime;

Timestamp now_utc();

// ---------------------------------------------------------------------------
// Enumerations. `*_name` gives the value's name as shown in logs ("Aborted"),
// `*_json_text` the JSON text.

enum class Api {
    OpenAiCompletions,
    OpenAiResponses,
    AnthropicMessages,
    AnthropicCompatMessages,
    DeepSeekChat,
    Qwen3Chat,
    MiniMaxChat,
    GoogleGenerativeAi,
    GoogleVertex,
    AzureOpenAi,
};
inline constexpr std::size_t api_count = 10;
std::string_view api_name(Api api);
std::string_view api_json_text(Api api);
std::optional<Api> api_from_json_text(std::string_view text);
// The model registry's API-type text: exact comparison, everything unknown
// (the empty text included) selects the OpenAI chat-completions family.
Api api_from_type_text(std::string_view text);

enum class LlmRole { System, Developer, User, Assistant, ToolResult };
std::string_view llm_role_name(LlmRole role);
std::string_view llm_role_json_text(LlmRole role);
std::optional<LlmRole> llm_role_from_json_text(std::string_view text);

enum class StopReason { Stop, Length, ToolUse, Error, Aborted };
std::string_view stop_reason_name(StopReason reason);
std::string_view stop_reason_json_text(StopReason reason);
std::optional<StopReason> stop_reason_from_json_text(std::string_view text);

enum class ImageFormat { Png, Jpeg, Webp, Gif };
std::string_view image_format_name(ImageFormat format);
std::optional<ImageFormat> image_format_from_name(std::string_view text);

// The reasoning effort asked of a model, least to most.
enum class ThinkingLevel { Minimal, Low, Medium, High, Xhigh };
std::string_view thinking_level_name(ThinkingLevel level);
// Exact, case-sensitive match of the five names.
std::optional<ThinkingLevel> thinking_level_from_name(std::string_view text);

// ---------------------------------------------------------------------------
// Content blocks.

struct TextContent {
    std::string text;
    std::optional<std::string> signature;
    bool operator==(const TextContent&) const = default;
};
struct ThinkingContent {
    std::string thinking;
    std::optional<std::string> signature;
    bool operator==(const ThinkingContent&) const = default;
};
struct ImageContent {
    std::string data;  // standard Base64, no "data:" prefix
    std::string mime_type;
    std::optional<ImageFormat> format;
    bool operator==(const ImageContent&) const = default;
};
struct ToolCallContent {
    std::string id;
    std::string name;
    Value arguments;
    std::optional<std::string> thought_signature;
    bool operator==(const ToolCallContent&) const = default;
};

// One block of message content, tagged by "type" in its JSON form.
struct ContentBlock : std::variant<TextContent, ThinkingContent, ImageContent, ToolCallContent> {
    using Text = TextContent;
    using Thinking = ThinkingContent;
    using Image = ImageContent;
    using ToolCall = ToolCallContent;
    using Variant = std::variant<TextContent, ThinkingContent, ImageContent, ToolCallContent>;
    using Variant::Variant;
    using Variant::operator=;
    ContentBlock() : Variant(TextContent{}) {}

    static ContentBlock text(std::string text) { return TextContent{std::move(text), std::nullopt}; }

    template <class T> bool is() const { return std::holds_alternative<T>(*this); }
    template <class T> const T* get_if() const { return std::get_if<T>(static_cast<const Variant*>(this)); }
    template <class T> T* get_if() { return std::get_if<T>(static_cast<Variant*>(this)); }

    // The "type" tag: "text", "thinking", "image" or "toolCall".
    std::string_view type_tag() const;
    // Text form used to measure and show message text: a text unchanged,
    // "<thinking>…</thinking>", "[Image]", "ToolCall(name: {compact json})".
    std::string to_text() const;
};

// A finished tool call as a stream event carries it (no thought signature).
struct ToolCall {
    std::string id;
    std::string name;
    Value arguments;
    bool operator==(const ToolCall&) const = default;
};

// ---------------------------------------------------------------------------
// Replies.

struct Cost {
    double input = 0;
    double output = 0;
    double cache_read = 0;
    double cache_write = 0;
    double total = 0;
    bool operator==(const Cost&) const = default;
};

struct Usage {
    std::uint32_t input = 0;
    std::uint32_t output = 0;
    std::uint32_t cache_read = 0;
    std::uint32_t cache_write = 0;
    std::uint32_t total_tokens = 0;
    Cost cost;
    bool operator==(const Usage&) const = default;
};

struct AssistantMessage {
    LlmRole role = LlmRole::Assistant;
    std::vector<ContentBlock> content;
    Api api = Api::OpenAiCompletions;
    std::string provider;
    std::string model;
    Usage usage;
    StopReason stop_reason = StopReason::Stop;
    std::optional<std::string> error_message;
    Timestamp timestamp{};
    bool operator==(const AssistantMessage&) const = default;
};

// ---------------------------------------------------------------------------
// Requests.

using HeaderMap = std::map<std::string, std::string>;

struct Model {
    std::string id;
    std::string name;
    std::string provider;
    std::string base_url;
    Api api = Api::OpenAiCompletions;
    bool reasoning = false;
    bool vision = false;
    std::vector<std::string> input;
    Cost cost;  // prices in money per million tokens
    std::optional<HeaderMap> headers;
    std::uint32_t context_window = 0;
    std::uint32_t max_tokens = 0;
    bool operator==(const Model&) const = default;

    // The model the agent's state starts with before configuration applies.
    static Model default_model();
};

struct StreamOptions {
    std::optional<std::string> api_key;
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_tokens;
    std::optional<HeaderMap> headers;
    std::optional<mavo_base::runtime::CancelToken> cancel;
    std::optional<ThinkingLevel> reasoning;
};

struct ToolDefinition {
    std::string name;
    std::string description;
    Value parameters;
    bool operator==(const ToolDefinition&) const = default;
};

struct LlmMessage {
    LlmRole role = LlmRole::User;
    std::vector<ContentBlock> content;
    std::optional<std::string> tool_call_id;
    std::optional<std::string> tool_name;
    std::optional<bool> is_error;
    Timestamp timestamp{};
    bool operator==(const LlmMessage&) const = default;

    // The text forms of the content blocks joined without separator.
    std::string text() const;
};

struct LlmContext {
    std::optional<std::string> system_prompt;
    std::vector<LlmMessage> messages;
    std::optional<std::vector<ToolDefinition>> tools;
};

// ---------------------------------------------------------------------------
// Stream events.

struct StreamEvent {
    struct Start { AssistantMessage partial; };
    struct TextStart { std::uint64_t content_index = 0; };
    struct TextDelta { std::uint64_t content_index = 0; std::string delta; AssistantMessage partial; };
    struct TextEnd { std::uint64_t content_index = 0; std::string content; AssistantMessage partial; };
    struct ThinkingStart { std::uint64_t content_index = 0; };
    struct ThinkingDelta { std::uint64_t content_index = 0; std::string delta; AssistantMessage partial; };
    struct ThinkingEnd { std::uint64_t content_index = 0; std::string content; AssistantMessage partial; };
    struct ToolCallStart { std::uint64_t content_index = 0; AssistantMessage partial; };
    struct ToolCallDelta { std::uint64_t content_index = 0; std::string delta; AssistantMessage partial; };
    struct ToolCallEnd { std::uint64_t content_index = 0; mavo_ai_llm::ToolCall tool_call; AssistantMessage partial; };
    struct Done { StopReason reason = StopReason::Stop; AssistantMessage message; };
    struct Error { StopReason reason = StopReason::Error; AssistantMessage error; };

    using Variant = std::variant<Start, TextStart, TextDelta, TextEnd, ThinkingStart, ThinkingDelta,
                                 ThinkingEnd, ToolCallStart, ToolCallDelta, ToolCallEnd, Done, Error>;
    Variant value;

    template <class T>
        requires(std::is_same_v<T, Start> || std::is_same_v<T, TextStart> || std::is_same_v<T, TextDelta> ||
                 std::is_same_v<T, TextEnd> || std::is_same_v<T, ThinkingStart> ||
                 std::is_same_v<T, ThinkingDelta> || std::is_same_v<T, ThinkingEnd> ||
                 std::is_same_v<T, ToolCallStart> || std::is_same_v<T, ToolCallDelta> ||
                 std::is_same_v<T, ToolCallEnd> || std::is_same_v<T, Done> || std::is_same_v<T, Error>)
    StreamEvent(T v) : value(std::move(v)) {}
    template <class T> bool is() const { return std::holds_alternative<T>(value); }
    template <class T> const T* get_if() const { return std::get_if<T>(&value); }

    std::string_view variant_name() const;
    // Diagnostic form: the variant name with its fields in order.
    std::string debug_string() const;
};

// The Start event's partial reply: empty content, zero usage, the current time.
AssistantMessage start_partial(const Model& model);

// ---------------------------------------------------------------------------
// Errors.

class LlmError {
public:
    enum class Kind { ApiRequest, Json, Http, StreamAborted, Provider, ImageProcessing, Authentication };

    static LlmError api_request(std::string text) { return {Kind::ApiRequest, std::move(text)}; }
    static LlmError json(std::string reader_error) { return {Kind::Json, std::move(reader_error)}; }
    static LlmError http(std::string client_error) { return {Kind::Http, std::move(client_error)}; }
    static LlmError stream_aborted() { return {Kind::StreamAborted, {}}; }
    static LlmError provider(std::string text) { return {Kind::Provider, std::move(text)}; }
    static LlmError image_processing(std::string text) { return {Kind::ImageProcessing, std::move(text)}; }
    static LlmError authentication(std::string text) { return {Kind::Authentication, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // The display text, e.g. "Provider error: Stream ended without completion".
    std::string message() const;
    bool operator==(const LlmError&) const = default;

private:
    LlmError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

}  // namespace mavo_ai_llm

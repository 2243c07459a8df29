/*
 * Turns the enums of the message model into text and back, and renders content blocks, messages,
 * stream events and errors as strings. Enum conversions go through constant tables indexed by
 * enumerator value: one helper reads a table forwards and another searches it backwards, so table
 * order and enum order have to agree. Block rendering feeds the message text and also the debug
 * form of a message, which in turn is embedded in the debug form of stream events. Two builders
 * fill in a default model and an empty assistant message that takes its identity from a model. The
 * tables are constant, so the conversions share no changing state.
 */
#include "mavo_ai_llm/lib/types.hpp"

#include <array>

#include <fmt/format.h>

#include "mavo_ai_llm/lib/json_forms.hpp"

namespace mavo_ai_llm {

Timestamp now_utc() { return mavo_base::time::now(); }

namespace {

// Uses the numeric value of the enumerator as the table index, so a table must list its texts in
// enumerator order. A value past the end gives an empty view instead of reading outside the array.
template <class E, std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& table, E value) {
    auto i = static_cast<std::size_t>(value);
    return i < N ? table[i] : std::string_view{};
}

// Reverse of pick: the position of the matching text is cast back to the enumerator. The
// comparison is exact and case-sensitive, so with kImageNames "Png" is found and "png" is not. A
// table declared larger than its list of texts would end in empty entries, and empty text would
// then match one of them.
template <class E, std::size_t N>
std::optional<E> find(const std::array<std::string_view, N>& table, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (table[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// Holds the same APIs in the same order as kApiJson. A new enumerator needs an entry at the same
// position in both tables and a larger size in both declarations.
constexpr std::array<std::string_view, 10> kApiNames = {
    "OpenAiCompletions", "OpenAiResponses", "AnthropicMessages", "AnthropicCompatMessages", "DeepSeekChat",
    "Qwen3Chat",         "MiniMaxChat",     "GoogleGenerativeAi", "GoogleVertex",           "AzureOpenAi"};
constexpr std::array<std::string_view, 10> kApiJson = {
    "open-ai-completions", "open-ai-responses", "anthropic-messages",   "anthropic-compat-messages",
    "deep-seek-chat",      "qwen3-chat",        "mini-max-chat",        "google-generative-ai",
    "google-vertex",       "azure-open-ai"};
constexpr std::array<std::string_view, 5> kRoleNames = {"System", "Developer", "User", "Assistant", "ToolResult"};
// The spellings differ between tables: this one writes "toolresult" in lower case, while kStopJson
// writes "toolUse" with a capital. Lookups are exact, so evening them out would change which
// stored texts are recognised.
constexpr std::array<std::string_view, 5> kRoleJson = {"system", "developer", "user", "assistant", "toolresult"};
constexpr std::array<std::string_view, 5> kStopNames = {"Stop", "Length", "ToolUse", "Error", "Aborted"};
constexpr std::array<std::string_view, 5> kStopJson = {"stop", "length", "toolUse", "error", "aborted"};
// Image formats and thinking levels have a single table, so the same capitalised name serves for
// writing and for parsing.
constexpr std::array<std::string_view, 4> kImageNames = {"Png", "Jpeg", "Webp", "Gif"};
constexpr std::array<std::string_view, 5> kThinkingNames = {"Minimal", "Low", "Medium", "High", "Xhigh"};

}  // namespace

std::string_view api_name(Api api) { return pick(kApiNames, api); }
std::string_view api_json_text(Api api) { return pick(kApiJson, api); }
std::optional<Api> api_from_json_text(std::string_view text) { return find<Api>(kApiJson, text); }

// Takes a vocabulary of its own, not the one of kApiJson: "qwen" gives Qwen3Chat here, while
// "qwen3-chat" is known to api_from_json_text and falls through to the default here. Unknown or
// empty text gives OpenAiCompletions, so a caller cannot tell a bad type from the default one.
Api api_from_type_text(std::string_view text) {
    if (text == "qwen") return Api::Qwen3Chat;
    if (text == "minimax") return Api::MiniMaxChat;
    if (text == "deepseek") return Api::DeepSeekChat;
    if (text == "anthropic-messages") return Api::AnthropicMessages;
    if (text == "anthropic-compat-messages") return Api::AnthropicCompatMessages;
    return Api::OpenAiCompletions;
}

std::string_view llm_role_name(LlmRole role) { return pick(kRoleNames, role); }
std::string_view llm_role_json_text(LlmRole role) { return pick(kRoleJson, role); }
std::optional<LlmRole> llm_role_from_json_text(std::string_view text) { return find<LlmRole>(kRoleJson, text); }

std::string_view stop_reason_name(StopReason reason) { return pick(kStopNames, reason); }
std::string_view stop_reason_json_text(StopReason reason) { return pick(kStopJson, reason); }
std::optional<StopReason> stop_reason_from_json_text(std::string_view text) {
    return find<StopReason>(kStopJson, text);
}

std::string_view image_format_name(ImageFormat format) { return pick(kImageNames, format); }
std::optional<ImageFormat> image_format_from_name(std::string_view text) {
    return find<ImageFormat>(kImageNames, text);
}

std::string_view thinking_level_name(ThinkingLevel level) { return pick(kThinkingNames, level); }
std::optional<ThinkingLevel> thinking_level_from_name(std::string_view text) {
    return find<ThinkingLevel>(kThinkingNames, text);
}

// ---------------------------------------------------------------------------

std::string_view ContentBlock::type_tag() const {
    // The variant index selects the tag without a range check, so the tags must follow the order
    // of the variant's alternatives and grow together with them.
    static constexpr std::array<std::string_view, 4> tags = {"text", "thinking", "image", "toolCall"};
    return tags[index()];
}

// Gives a readable form, not one meant to be parsed back. An image becomes a fixed placeholder
// without its data, and a call named "ls" becomes "ToolCall(ls: ...)" with its arguments in
// compact form; the call id is left out.
std::string ContentBlock::to_text() const {
    struct V {
        std::string operator()(const Text& b) const { return b.text; }
        std::string operator()(const Thinking& b) const { return "<thinking>" + b.thinking + "</thinking>"; }
        std::string operator()(const Image&) const { return "[Image]"; }
        std::string operator()(const ToolCall& b) const {
            return "ToolCall(" + b.name + ": " + write_value_compact(b.arguments) + ")";
        }
    };
    // The cast hands std::visit the Variant itself, so the call does not depend on the library
    // accepting types derived from std::variant.
    return std::visit(V{}, static_cast<const Variant&>(*this));
}

// Blocks are joined with no separator: "a" followed by "b" gives "ab". Thinking, images and tool
// calls are included in their to_text form, and a message without blocks gives an empty string.
std::string LlmMessage::text() const {
    std::string out;
    for (const auto& block : content) out += block.to_text();
    return out;
}

// Fields not assigned here, such as cost and headers, keep the defaults of Model.
Model Model::default_model() {
    Model m;
    m.id = "gpt-4o";
    m.name = "GPT-4o";
    m.provider = "openai";
    m.base_url = "https://api.openai.com/v1";
    m.api = Api::OpenAiCompletions;
    m.reasoning = false;
    m.vision = true;
    m.input = {"text", "image"};
    m.context_window = 128000;
    m.max_tokens = 4096;
    return m;
}

// The message starts without content, and Stop is a placeholder at this point: reading it before
// the stream ends says nothing about how the answer ended.
AssistantMessage start_partial(const Model& model) {
    AssistantMessage m;
    m.role = LlmRole::Assistant;
    m.api = model.api;
    m.provider = model.provider;
    m.model = model.id;
    m.stop_reason = StopReason::Stop;
    m.timestamp = now_utc();
    return m;
}

// ---------------------------------------------------------------------------

std::string_view StreamEvent::variant_name() const {
    // Indexed by the position of the held alternative, so the names must keep the order in which
    // the variant of value declares its alternatives.
    static constexpr std::array<std::string_view, 12> names = {
        "Start",       "TextStart",     "TextDelta",     "TextEnd",     "ThinkingStart", "ThinkingDelta",
        "ThinkingEnd", "ToolCallStart", "ToolCallDelta", "ToolCallEnd", "Done",          "Error"};
    return names[value.index()];
}

namespace {

// Block texts, provider, model and error message are printed with {:?}, which quotes and escapes
// them, so a line break in an answer shows as \n and does not split the output. Cost and timestamp
// are not printed.
std::string debug_message(const AssistantMessage& m) {
    std::string out = "AssistantMessage { role: ";
    out += llm_role_name(m.role);
    out += ", content: [";
    for (std::size_t i = 0; i < m.content.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{:?}", m.content[i].to_text());
    }
    // This part is a format string, so literal braces are doubled; the opening part above is plain
    // text and has them single.
    out += fmt::format("], api: {}, provider: {:?}, model: {:?}, usage: {{ input: {}, output: {}, cache_read: {}, "
                       "cache_write: {}, total_tokens: {} }}, stop_reason: {}, error_message: {} }}",
                       api_name(m.api), m.provider, m.model, m.usage.input, m.usage.output, m.usage.cache_read,
                       m.usage.cache_write, m.usage.total_tokens, stop_reason_name(m.stop_reason),
                       m.error_message ? fmt::format("Some({:?})", *m.error_message) : std::string("None"));
    return out;
}

}  // namespace

// The visitor yields just the fields, and the last line wraps them in the variant name and braces.
// A TextStart at index 0 gives "TextStart { content_index: 0 }".
std::string StreamEvent::debug_string() const {
    std::string name(variant_name());
    struct V {
        std::string operator()(const Start& e) const { return "partial: " + debug_message(e.partial); }
        std::string operator()(const TextStart& e) const { return fmt::format("content_index: {}", e.content_index); }
        std::string operator()(const ThinkingStart& e) const {
            return fmt::format("content_index: {}", e.content_index);
        }
        std::string operator()(const TextDelta& e) const { return delta(e.content_index, "delta", e.delta, e.partial); }
        std::string operator()(const TextEnd& e) const {
            return delta(e.content_index, "content", e.content, e.partial);
        }
        std::string operator()(const ThinkingDelta& e) const {
            return delta(e.content_index, "delta", e.delta, e.partial);
        }
        std::string operator()(const ThinkingEnd& e) const {
            return delta(e.content_index, "content", e.content, e.partial);
        }
        std::string operator()(const ToolCallStart& e) const {
            return fmt::format("content_index: {}, partial: {}", e.content_index, debug_message(e.partial));
        }
        std::string operator()(const ToolCallDelta& e) const {
            return delta(e.content_index, "delta", e.delta, e.partial);
        }
        std::string operator()(const ToolCallEnd& e) const {
            return fmt::format("content_index: {}, tool_call: ToolCall {{ id: {:?}, name: {:?}, arguments: {} }}, "
                               "partial: {}",
                               e.content_index, e.tool_call.id, e.tool_call.name,
                               write_value_compact(e.tool_call.arguments), debug_message(e.partial));
        }
        std::string operator()(const Done& e) const {
            return fmt::format("reason: {}, message: {}", stop_reason_name(e.reason), debug_message(e.message));
        }
        std::string operator()(const Error& e) const {
            return fmt::format("reason: {}, error: {}", stop_reason_name(e.reason), debug_message(e.error));
        }
        // Shared by the delta events and by the text and thinking end events. The field name is
        // passed in because the former label their text "delta" and the latter "content".
        static std::string delta(std::uint64_t index, std::string_view field, const std::string& text,
                                 const AssistantMessage& partial) {
            return fmt::format("content_index: {}, {}: {:?}, partial: {}", index, field, text,
                               debug_message(partial));
        }
    };
    return name + " { " + std::visit(V{}, value) + " }";
}

// ---------------------------------------------------------------------------

std::string LlmError::message() const {
    // There is no default branch, so a compiler that checks switches can warn when a new kind is
    // not handled. A value outside the listed kinds falls out of the switch and yields the bare
    // detail. StreamAborted leaves the detail out of its message.
    switch (kind_) {
        case Kind::ApiRequest: return "API request failed: " + detail_;
        case Kind::Json: return "JSON parsing error: " + detail_;
        case Kind::Http: return "HTTP error: " + detail_;
        case Kind::StreamAborted: return "Stream aborted";
        case Kind::Provider: return "Provider error: " + detail_;
        case Kind::ImageProcessing: return "Image processing error: " + detail_;
        case Kind::Authentication: return "Authentication error: " + detail_;
    }
    return detail_;
}

}  // namespace mavo_ai_llm

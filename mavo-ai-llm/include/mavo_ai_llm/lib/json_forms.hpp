// JSON forms of the provider-neutral types: the field tables of content
// blocks, replies and usage, the enumerations' texts, and the timestamp
// codec. Everything reads and writes through mavo_base::json.
#pragma once

#include <string>
#include <string_view>

#include <mavo_base/json/json.hpp>
#include <mavo_base/time/time.hpp>

#include "mavo_ai_llm/lib/types.hpp"

namespace mavo_ai_llm {

// ---------------------------------------------------------------------------
// Enumerations (found by argument-dependent lookup).

constexpr auto json_enum(Api) {
    // The texts carry no enumerator names, so they pair with Api's values by position:
    // OpenAiCompletions, the first, is "open-ai-completions", and AzureOpenAi, the tenth, is
    // "azure-open-ai". A new provider family needs its text at the same place as its enumerator,
    // and api_count raised with it.
    return mavo_base::json::enum_texts("Api", "open-ai-completions", "open-ai-responses", "anthropic-messages",
                                       "anthropic-compat-messages", "deep-seek-chat", "qwen3-chat", "mini-max-chat",
                                       "google-generative-ai", "google-vertex", "azure-open-ai");
}
// The tool role is all lower case, "toolresult", unlike the camel-case "toolUse" of StopReason and
// "toolCall" of the block tags.
constexpr auto json_enum(LlmRole) {
    return mavo_base::json::enum_texts("LlmRole", "system", "developer", "user", "assistant", "toolresult");
}
constexpr auto json_enum(StopReason) {
    return mavo_base::json::enum_texts("StopReason", "stop", "length", "toolUse", "error", "aborted");
}
// Also read as a one-member object {"Png": null} or {"Png": {}}.
constexpr auto json_enum(ImageFormat) {
    // These texts keep the enumerators' own capitalised spelling, so an image's format is written
    // as "Png", not "png".
    return mavo_base::json::enum_texts("ImageFormat", "Png", "Jpeg", "Webp", "Gif").with_empty_object_unit();
}
// Also read as a one-member object {"High": null} or {"High": {}}.
constexpr auto json_enum(ThinkingLevel) {
    // Listed from least to most effort, in the order of the enumerators; swapping two texts would
    // silently change the effort a stored value stands for.
    return mavo_base::json::enum_texts("ThinkingLevel", "Minimal", "Low", "Medium", "High", "Xhigh")
        .with_empty_object_unit();
}

// ---------------------------------------------------------------------------
// Timestamps: RFC 3339 text; written in UTC ending in Z with 0, 3, 6 or 9
// fraction digits; read with any offset. A number is refused.

struct TimestampCodec : mavo_base::json::MappedCodec<TimestampCodec, Timestamp> {
    // Reports a failure through its return value: on unreadable text the parser's message goes
    // into error and out keeps its earlier value.
    static bool decode(const std::string& text, Timestamp& out, std::string& error) {
        auto parsed = mavo_base::time::parse_rfc3339(text);
        if (!parsed) {
            error = parsed.error().message;
            return false;
        }
        // Reached only after the check above, since dereferencing a result that holds an error is
        // undefined.
        out = *parsed;
        return true;
    }
    // The offset that was read is not kept, only the instant: "2025-01-01T02:00:00+02:00" comes
    // back as "2025-01-01T00:00:00Z".
    static std::string encode(const Timestamp& t) { return mavo_base::time::format_rfc3339(t); }
};

// ---------------------------------------------------------------------------
// Helpers.

// A JSON value as compact text (object members in byte order of names).
std::string write_value_compact(const Value& value);

// Compact forms.
std::string write_content_block(const ContentBlock& block);
std::string write_content_list(const std::vector<ContentBlock>& blocks);
std::string write_assistant_message(const AssistantMessage& message);
std::string write_assistant_message_pretty(const AssistantMessage& message);

// Reading the stored form of a block from a parsed value or from text.
mavo_base::json::Result<ContentBlock> content_block_from_value(const Value& value);
mavo_base::json::Result<ContentBlock> read_content_block(std::string_view text);
mavo_base::json::Result<ThinkingLevel> thinking_level_from_value(const Value& value);

}  // namespace mavo_ai_llm

// ---------------------------------------------------------------------------
// Field tables.

namespace mavo_base::json {

template <>
struct Record<mavo_ai_llm::TextContent> {
    // This name is separate from the lower-case "text" tag, which Union<ContentBlock> below sets.
    static constexpr std::string_view name = "Text";
    static auto fields() {
        using T = mavo_ai_llm::TextContent;
        // Each entry ties a JSON name to a member pointer, so renaming the C++ member leaves the
        // stored form alone, while changing the quoted name breaks replies already stored. Without
        // a signature the record is just {"text":"hi"}, with no null member.
        return std::tuple{field("text", &T::text), field("signature", &T::signature).omit_when_none()};
    }
};

template <>
struct Record<mavo_ai_llm::ThinkingContent> {
    static constexpr std::string_view name = "Thinking";
    static auto fields() {
        using T = mavo_ai_llm::ThinkingContent;
        return std::tuple{field("thinking", &T::thinking), field("signature", &T::signature).omit_when_none()};
    }
};

template <>
struct Record<mavo_ai_llm::ImageContent> {
    static constexpr std::string_view name = "Image";
    static auto fields() {
        using T = mavo_ai_llm::ImageContent;
        // data holds bare Base64, so the image type travels only in mime_type and, when set, in
        // format.
        return std::tuple{field("data", &T::data), field("mime_type", &T::mime_type),
                          field("format", &T::format).omit_when_none()};
    }
};

template <>
struct Record<mavo_ai_llm::ToolCallContent> {
    static constexpr std::string_view name = "ToolCall";
    static auto fields() {
        using T = mavo_ai_llm::ToolCallContent;
        // arguments is a Value, so it is nested as JSON and not as a string holding escaped JSON.
        return std::tuple{field("id", &T::id), field("name", &T::name), field("arguments", &T::arguments),
                          field("thought_signature", &T::thought_signature).omit_when_none()};
    }
};

// "type" selects the block; the variant index 0..3 is accepted as well.
template <>
struct Union<mavo_ai_llm::ContentBlock> {
    // The entries name no types and match ContentBlock's variant alternatives by position, so both
    // lists must keep the same order. A numeric "type" of 2 selects ImageContent and 3 selects
    // ToolCallContent; inserting a block kind anywhere but at the end would shift these numbers.
    static TaggedSpec shape() {
        return tagged_union("ContentBlock", "type", NumericTag::Always, inline_variant("text"),
                            inline_variant("thinking"), inline_variant("image"), inline_variant("toolCall"));
    }
};

template <>
struct Record<mavo_ai_llm::ToolCall> {
    static constexpr std::string_view name = "ToolCall";
    static auto fields() {
        using T = mavo_ai_llm::ToolCall;
        // Shares its record name with ToolCallContent but has no thought_signature, so a call
        // passed through this form loses that text.
        return std::tuple{field("id", &T::id), field("name", &T::name), field("arguments", &T::arguments)};
    }
};

template <>
struct Record<mavo_ai_llm::Cost> {
    static constexpr std::string_view name = "Cost";
    static auto fields() {
        using T = mavo_ai_llm::Cost;
        // One table serves two uses of Cost: the amounts nested in a reply's Usage, and a Model's
        // prices per million tokens.
        return std::tuple{field("input", &T::input), field("output", &T::output),
                          field("cache_read", &T::cache_read), field("cache_write", &T::cache_write),
                          field("total", &T::total)};
    }
};

template <>
struct Record<mavo_ai_llm::Usage> {
    static constexpr std::string_view name = "Usage";
    static auto fields() {
        using T = mavo_ai_llm::Usage;
        // No entry is marked for omission, unlike the optional signatures above, so counts of zero
        // are written too. The counts are 32-bit unsigned and cost nests through Record<Cost>.
        return std::tuple{field("input", &T::input),
                          field("output", &T::output),
                          field("cache_read", &T::cache_read),
                          field("cache_write", &T::cache_write),
                          field("total_tokens", &T::total_tokens),
                          field("cost", &T::cost)};
    }
};

template <>
struct Record<mavo_ai_llm::AssistantMessage> {
    static constexpr std::string_view name = "AssistantMessage";
    static auto fields() {
        using T = mavo_ai_llm::AssistantMessage;
        // The enumerations go through their json_enum texts and content through the block union,
        // so a default reply starts with
        // "role":"assistant","content":[],"api":"open-ai-completions". Only timestamp names its
        // codec here, which gives it the RFC 3339 text form.
        return std::tuple{field("role", &T::role),
                          field("content", &T::content),
                          field("api", &T::api),
                          field("provider", &T::provider),
                          field("model", &T::model),
                          field("usage", &T::usage),
                          field("stop_reason", &T::stop_reason),
                          field("error_message", &T::error_message).omit_when_none(),
                          field("timestamp", &T::timestamp).codec_as<mavo_ai_llm::TimestampCodec>()};
    }
};

template <>
struct Record<mavo_ai_llm::ToolDefinition> {
    static constexpr std::string_view name = "ToolDefinition";
    static auto fields() {
        using T = mavo_ai_llm::ToolDefinition;
        // parameters is a Value, so whatever JSON describes the tool's arguments is nested as it
        // stands.
        return std::tuple{field("name", &T::name), field("description", &T::description),
                          field("parameters", &T::parameters)};
    }
};

}  // namespace mavo_base::json

// Records of the messages-API (Anthropic-style) stream, their reader and
// the tool list of a request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <mavo_base/json/json.hpp>

#include "mavo_ai_llm/lib/types.hpp"

namespace mavo_ai_llm {

// Token counts as plain numbers, not optionals: a count absent from the JSON reads as 0 and cannot
// be told apart from a reported 0. For example, {"output_tokens":12} gives input 0, output 12 and
// both cache counts 0, so whoever adds up several of these records must not take a 0 as a
// correction of an earlier count.
struct AnthropicUsage {
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::uint32_t cache_creation_input_tokens = 0;
    std::uint32_t cache_read_input_tokens = 0;
    bool operator==(const AnthropicUsage&) const = default;
};

// Every member is optional because one record serves all kinds of delta, and the members that are
// set tell the kinds apart. It has no member for a "stop_reason" inside the delta, which is why
// MessagesAssembly::record takes that value as a separate argument.
struct AnthropicDelta {
    std::optional<std::string> type;
    std::optional<std::string> text;
    std::optional<std::string> thinking;
    // A piece of a tool call's argument text. It is a string and not a Value because one piece
    // need not be valid JSON: {"a":1} may arrive as {"a" and then :1}, which parses only once
    // joined in order.
    std::optional<std::string> partial_json;
    std::optional<std::string> tool_use_id;
    std::optional<std::string> name;
    bool operator==(const AnthropicDelta&) const = default;
};

// Describes a block that is being opened. Unlike AnthropicContentBlock it requires nothing, so a
// block of a kind that fits none of the four variants can still be read here.
struct AnthropicContentBlockInfo {
    std::optional<std::string> name;
    std::optional<std::string> id;
    std::optional<std::string> type;
    std::optional<Value> input;  // null counts as absent
    bool operator==(const AnthropicContentBlockInfo&) const = default;
};

struct AnthropicToolCall {
    std::string id;
    std::string name;
    // Required, yet free to be null: a missing "input" fails the read, while an explicit null is
    // accepted and kept.
    Value input;  // null is held as a JSON null
    bool operator==(const AnthropicToolCall&) const = default;
};

struct AnthropicImageSource {
    std::string type;
    std::string media_type;
    std::string data;
    bool operator==(const AnthropicImageSource&) const = default;
};

struct AnthropicTextBlock {
    std::string type;
    std::string text;
    bool operator==(const AnthropicTextBlock&) const = default;
};
struct AnthropicImageBlock {
    std::string type;
    AnthropicImageSource source;
    bool operator==(const AnthropicImageBlock&) const = default;
};
struct AnthropicToolUseBlock {
    std::string type;
    std::string id;
    std::string name;
    Value input;  // null is held as a JSON null
    bool operator==(const AnthropicToolUseBlock&) const = default;
};
// `tool_use_id` must repeat the `id` of the tool-use block it answers. `content` is a single
// string, so a result whose content is a JSON array does not fit this record.
struct AnthropicToolResultBlock {
    std::string type;
    std::string tool_use_id;
    std::string content;
    bool operator==(const AnthropicToolResultBlock&) const = default;
};

// One block of a message's content: the first of Text, Image, ToolUse and
// ToolResult whose members all fit; `type` is kept as written and decides
// nothing.
struct AnthropicContentBlock
    : std::variant<AnthropicTextBlock, AnthropicImageBlock, AnthropicToolUseBlock, AnthropicToolResultBlock> {
    using Text = AnthropicTextBlock;
    using Image = AnthropicImageBlock;
    using ToolUse = AnthropicToolUseBlock;
    using ToolResult = AnthropicToolResultBlock;
    using Variant =
        std::variant<AnthropicTextBlock, AnthropicImageBlock, AnthropicToolUseBlock, AnthropicToolResultBlock>;
    using Variant::Variant;
    // A default-built block holds the Text alternative with both strings empty. Its `type` is not
    // filled in as "text", so code that builds a block must set `type` itself, whichever
    // alternative it chooses.
    AnthropicContentBlock() : Variant(AnthropicTextBlock{}) {}
};

struct AnthropicMessage {
    std::string role;
    std::vector<AnthropicContentBlock> content;
    // An unset optional leaves the member out when the message is written, whereas an empty vector
    // counts as set. Leave it unset for a message without calls.
    std::optional<std::vector<AnthropicToolCall>> tool_calls;
    std::optional<AnthropicUsage> usage;
    // Content blocks compare through their std::variant base, so two blocks are equal only when
    // they hold the same alternative with equal members; an equal `type` text alone is not enough.
    bool operator==(const AnthropicMessage&) const = default;
};

// One stream event.
struct AnthropicStreamResponse {
    std::string type;
    std::string id;  // messages-API events carry none: empty when absent
    std::optional<AnthropicMessage> message;
    std::optional<AnthropicDelta> delta;
    // Usage at the top level of the event. An event that carries a `message` can have a second
    // usage inside it, so a reader of token counts has to look in both places.
    std::optional<AnthropicUsage> usage;
    // Only the top-level member; a reason nested in "delta" does not end up here.
    std::optional<std::string> stop_reason;
    std::optional<AnthropicContentBlockInfo> content_block;
    bool operator==(const AnthropicStreamResponse&) const = default;
};

struct AnthropicTool {
    std::string name;
    std::string description;
    Value input_schema;
    bool operator==(const AnthropicTool&) const = default;
};

// Reading an event from the data text of one server-sent event.
mavo_base::json::Result<AnthropicStreamResponse> read_anthropic_stream_response(std::string_view text);

// One `AnthropicTool` per definition, in order.
std::vector<AnthropicTool> anthropic_tools_from_definitions(const std::vector<ToolDefinition>& definitions);

// Compact request form: name, description, input_schema.
std::string write_anthropic_tool(const AnthropicTool& tool);

}  // namespace mavo_ai_llm

// ---------------------------------------------------------------------------
// Field tables. Members with a default (the counts, the event's type and id)
// take it when absent; optional members are absent when missing or null; the
// rest are required.

namespace mavo_base::json {

// A record read only from a JSON object (no array form): the variants of a
// message's content block.
template <class T>
struct ObjectOnlyRecordCodec {
    using value_type = T;
    using IO = detail::RecordIO<T>;
    // The same name that both readers below put into their type errors.
    static std::string expecting() { return IO::struct_name(); }
    // Anything but an object is refused before a member is looked at. The variants need this: if
    // an array form were accepted, ["a","b"] would fill the type and text of a Text block by
    // position.
    static bool read(const Value& v, T& out, std::string& e) {
        if (auto o = v.get_ptr<const Value::object_t*>()) return IO::read_object(*o, out, e);
        e = err::invalid_type(describe(v), IO::struct_name());
        return false;
    }
    // The text counterpart of the reader above, with the same rule. The brace is only peeked at,
    // so read_object still gets the object from its opening brace.
    static bool read(TextReader& in, T& out) {
        if (in.peek() == '{') return IO::read_object(in, out);
        return detail::text_type_error(in, IO::struct_name());
    }
    // write_fields puts out the members alone, so the enclosing object has to be opened and closed
    // around it.
    static void write(Writer& w, const T& v) {
        w.begin_object();
        IO::write_fields(w, v);
        w.end_object();
    }
    static Value to_value(const T& v) {
        // Has to be made an object first: get_ptr gives null for any other kind of value, and the
        // next line dereferences its result unchecked.
        Value out = Value::object();
        IO::fields_to_value(*out.get_ptr<Value::object_t*>(), v);
        return out;
    }
};

// None of the counts is marked omit_when_none, so zeros are written out as well.
template <>
struct Record<mavo_ai_llm::AnthropicUsage> {
    static constexpr std::string_view name = "AnthropicUsage";
    static auto fields() {
        using T = mavo_ai_llm::AnthropicUsage;
        return std::tuple{field("input_tokens", &T::input_tokens, Read::Defaulted),
                          field("output_tokens", &T::output_tokens, Read::Defaulted),
                          field("cache_creation_input_tokens", &T::cache_creation_input_tokens, Read::Defaulted),
                          field("cache_read_input_tokens", &T::cache_read_input_tokens, Read::Defaulted)};
    }
};

// With omit_when_none, writing a delta gives only the members that are set, so a text delta does
// not gain null entries for the other kinds.
template <>
struct Record<mavo_ai_llm::AnthropicDelta> {
    static constexpr std::string_view name = "AnthropicDelta";
    static auto fields() {
        using T = mavo_ai_llm::AnthropicDelta;
        return std::tuple{field("type", &T::type, Read::Defaulted).omit_when_none(),
                          field("text", &T::text, Read::Defaulted).omit_when_none(),
                          field("thinking", &T::thinking, Read::Defaulted).omit_when_none(),
                          field("partial_json", &T::partial_json, Read::Defaulted).omit_when_none(),
                          field("tool_use_id", &T::tool_use_id, Read::Defaulted).omit_when_none(),
                          field("name", &T::name, Read::Defaulted).omit_when_none()};
    }
};

template <>
struct Record<mavo_ai_llm::AnthropicContentBlockInfo> {
    static constexpr std::string_view name = "AnthropicContentBlockInfo";
    static auto fields() {
        using T = mavo_ai_llm::AnthropicContentBlockInfo;
        return std::tuple{field("name", &T::name, Read::Defaulted).omit_when_none(),
                          field("id", &T::id, Read::Defaulted).omit_when_none(),
                          field("type", &T::type, Read::Defaulted).omit_when_none(),
                          field("input", &T::input, Read::Defaulted).omit_when_none()};
    }
};

// Without Read::Defaulted, a call lacking any of the three members fails to read. It has no Codec
// specialisation of its own, so the object-only rule of the content blocks is not applied to it.
template <>
struct Record<mavo_ai_llm::AnthropicToolCall> {
    static constexpr std::string_view name = "AnthropicToolCall";
    static auto fields() {
        using T = mavo_ai_llm::AnthropicToolCall;
        return std::tuple{field("id", &T::id), field("name", &T::name), field("input", &T::input)};
    }
};

template <>
struct Record<mavo_ai_llm::AnthropicImageSource> {
    static constexpr std::string_view name = "AnthropicImageSource";
    static auto fields() {
        using T = mavo_ai_llm::AnthropicImageSource;
        return std::tuple{field("type", &T::type), field("media_type", &T::media_type), field("data", &T::data)};
    }
};

template <>
struct Record<mavo_ai_llm::AnthropicTextBlock> {
    // The name of the variant, not of the struct; it is what a type error for this block shows.
    static constexpr std::string_view name = "Text";
    static auto fields() {
        using T = mavo_ai_llm::AnthropicTextBlock;
        return std::tuple{field("type", &T::type), field("text", &T::text)};
    }
};
// Selects the object-only codec for this block. Such a specialisation must be declared before
// anything instantiates Codec for the type, so keep it ahead of code that reads or writes content
// blocks.
template <>
struct Codec<mavo_ai_llm::AnthropicTextBlock> : ObjectOnlyRecordCodec<mavo_ai_llm::AnthropicTextBlock> {};

template <>
struct Record<mavo_ai_llm::AnthropicImageBlock> {
    static constexpr std::string_view name = "Image";
    static auto fields() {
        using T = mavo_ai_llm::AnthropicImageBlock;
        return std::tuple{field("type", &T::type), field("source", &T::source)};
    }
};
template <>
struct Codec<mavo_ai_llm::AnthropicImageBlock> : ObjectOnlyRecordCodec<mavo_ai_llm::AnthropicImageBlock> {};

// All four members are required, and `id`, `name` and `input` are what set this variant apart. A
// call without arguments still needs an "input", be it {} or null.
template <>
struct Record<mavo_ai_llm::AnthropicToolUseBlock> {
    static constexpr std::string_view name = "ToolUse";
    static auto fields() {
        using T = mavo_ai_llm::AnthropicToolUseBlock;
        return std::tuple{field("type", &T::type), field("id", &T::id), field("name", &T::name),
                          field("input", &T::input)};
    }
};
template <>
struct Codec<mavo_ai_llm::AnthropicToolUseBlock> : ObjectOnlyRecordCodec<mavo_ai_llm::AnthropicToolUseBlock> {};

template <>
struct Record<mavo_ai_llm::AnthropicToolResultBlock> {
    static constexpr std::string_view name = "ToolResult";
    static auto fields() {
        using T = mavo_ai_llm::AnthropicToolResultBlock;
        return std::tuple{field("type", &T::type), field("tool_use_id", &T::tool_use_id),
                          field("content", &T::content)};
    }
};
template <>
struct Codec<mavo_ai_llm::AnthropicToolResultBlock>
    : ObjectOnlyRecordCodec<mavo_ai_llm::AnthropicToolResultBlock> {};

// Untagged, so the members present decide. Apart from "type", the required sets do not overlap:
// text; source; id, name, input; tool_use_id, content. Thus
// {"type":"x","tool_use_id":"t1","content":"ok"} lacks "text", then "source", then "id", and lands
// on ToolResult. A new variant whose required members include all those of an earlier one would be
// shadowed by it, so check its place in the order.
template <>
struct Union<mavo_ai_llm::AnthropicContentBlock> {
    static UntaggedSpec shape() { return untagged_union("AnthropicContentBlock"); }
};

// `role` and `content` must be present, though "content":[] is enough and gives an empty vector. A
// block that fits no variant leaves `content` unreadable, and with it the whole message.
template <>
struct Record<mavo_ai_llm::AnthropicMessage> {
    static constexpr std::string_view name = "AnthropicMessage";
    static auto fields() {
        using T = mavo_ai_llm::AnthropicMessage;
        return std::tuple{field("role", &T::role), field("content", &T::content),
                          field("tool_calls", &T::tool_calls, Read::Defaulted).omit_when_none(),
                          field("usage", &T::usage, Read::Defaulted).omit_when_none()};
    }
};

// Nothing is required, so even {} reads as an event with an empty `type`; a successful read does
// not prove that the event is of a known kind. `type` and `id` lack omit_when_none and are written
// even when empty.
template <>
struct Record<mavo_ai_llm::AnthropicStreamResponse> {
    static constexpr std::string_view name = "AnthropicStreamResponse";
    static auto fields() {
        using T = mavo_ai_llm::AnthropicStreamResponse;
        return std::tuple{field("type", &T::type, Read::Defaulted),
                          field("id", &T::id, Read::Defaulted),
                          field("message", &T::message, Read::Defaulted).omit_when_none(),
                          field("delta", &T::delta, Read::Defaulted).omit_when_none(),
                          field("usage", &T::usage, Read::Defaulted).omit_when_none(),
                          field("stop_reason", &T::stop_reason, Read::Defaulted).omit_when_none(),
                          field("content_block", &T::content_block, Read::Defaulted).omit_when_none()};
    }
};

// All three members are required and always written, so a tool with an empty description still
// carries "description":"". The table's order is also that of the compact request form.
template <>
struct Record<mavo_ai_llm::AnthropicTool> {
    static constexpr std::string_view name = "AnthropicTool";
    static auto fields() {
        using T = mavo_ai_llm::AnthropicTool;
        return std::tuple{field("name", &T::name), field("description", &T::description),
                          field("input_schema", &T::input_schema)};
    }
};

}  // namespace mavo_base::json

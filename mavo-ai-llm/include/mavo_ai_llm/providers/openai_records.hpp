// Records of the chat-completions (OpenAI-style) stream, their readers, the
// tool-call request record and the tool list of a request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mavo_base/json/json.hpp>

#include "mavo_ai_llm/lib/json_forms.hpp"
#include "mavo_ai_llm/lib/types.hpp"

namespace mavo_ai_llm {

struct OpenAiFunctionCall {
    std::optional<std::string> name;
    std::string arguments;  // a piece of the arguments' JSON text
    bool operator==(const OpenAiFunctionCall&) const = default;
};

struct OpenAiToolCall {
    std::uint32_t index = 0;
    std::optional<std::string> id;
    std::optional<std::string> type;
    OpenAiFunctionCall function;
    bool operator==(const OpenAiToolCall&) const = default;
};

struct OpenAiDelta {
    std::optional<std::string> role;
    std::optional<std::string> content;
    std::optional<std::string> reasoning_content;
    std::optional<std::vector<OpenAiToolCall>> tool_calls;
    bool operator==(const OpenAiDelta&) const = default;
};

struct OpenAiChoice {
    std::uint32_t index = 0;
    OpenAiDelta delta;
    std::optional<Value> logprobs;
    std::optional<std::string> finish_reason;
    bool operator==(const OpenAiChoice&) const = default;
};

struct OpenAiPromptTokensDetails {
    std::uint32_t cached_tokens = 0;
    bool operator==(const OpenAiPromptTokensDetails&) const = default;
};

struct OpenAiUsage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
    std::uint32_t prompt_cache_hit_tokens = 0;
    std::uint32_t prompt_cache_miss_tokens = 0;
    std::optional<OpenAiPromptTokensDetails> prompt_tokens_details;
    bool operator==(const OpenAiUsage&) const = default;
};

// One chunk of the stream.
struct OpenAiStreamResponse {
    std::string id;
    std::string object;
    std::uint64_t created = 0;
    std::string model;
    std::optional<std::string> system_fingerprint;
    std::vector<OpenAiChoice> choices;
    std::optional<OpenAiUsage> usage;
    bool operator==(const OpenAiStreamResponse&) const = default;
};

// Request records of the offered tools.
struct OpenAiFunction {
    std::string name;
    std::string description;
    Value parameters;
    bool operator==(const OpenAiFunction&) const = default;
};

struct OpenAiTool {
    std::string type = "function";
    OpenAiFunction function;
    bool operator==(const OpenAiTool&) const = default;
};

// Reading a chunk strictly from the data text of one event.
mavo_base::json::Result<OpenAiStreamResponse> read_openai_stream_response(std::string_view text);

// The quick reading of the common chunk (one choice whose delta carries
// text, reasoning or tool-call pieces, no usage): fills in `out` only what
// the stream's assembly reads (choices, their deltas and finish reasons,
// usage), passing over the other members. It returns true only when the
// strict reading of the same text succeeds with those same members; for any
// other text (errors, usage, several choices, records written as arrays,
// repeated keys...) it returns false and the strict reading is to be used.
// It also returns false for an object with an "error" or a "type" member, so
// a chunk it takes is never an error chunk (parse_stream_error).
bool read_openai_stream_delta(std::string_view text, OpenAiStreamResponse& out);

// The quick reading over the chunks of one stream. They mostly differ only
// in their delta: when a chunk has, around its delta, the very bytes of the
// last one read whole, only the delta is read (the rest reads as it did
// then); any other chunk is read whole. The answers are those of
// read_openai_stream_delta.
class QuickDeltaReader {
public:
    bool read(std::string_view text, OpenAiStreamResponse& out);

private:
    bool framed_ = false;
    std::string frame_;     // the text before the delta, then the text after it
    std::size_t head_ = 0;  // the length of the text before
    int depth_ = 0;         // the reader's depth at the delta
    std::uint32_t index_ = 0;
    std::optional<std::string> finish_reason_;
};

// Reading from an already parsed value (consumed; pass a copy to keep it).
mavo_base::json::Result<OpenAiChoice> openai_choice_from_value(Value value);
mavo_base::json::Result<OpenAiUsage> openai_usage_from_value(Value value);
mavo_base::json::Result<OpenAiToolCall> openai_tool_call_from_value(Value value);

// A copy of `value` read as a choice; nothing when that fails.
std::optional<OpenAiChoice> openai_choice_from_value_lenient(const Value& value);

// The request record of a tool-call block (index 0, type "function",
// arguments as compact JSON text); nothing for any other block.
std::optional<OpenAiToolCall> openai_tool_call_request_record(const ContentBlock& block);

// One `OpenAiTool` per definition, in order.
std::vector<OpenAiTool> openai_tools_from_definitions(const std::vector<ToolDefinition>& definitions);

// Writers of the request forms, compact: a tool call with index always, id
// and type when present, function always; a function call with name when
// present and arguments always; a tool as type then function.
std::string write_openai_tool_call(const OpenAiToolCall& call);
std::string write_openai_tool(const OpenAiTool& tool);

}  // namespace mavo_ai_llm

// ---------------------------------------------------------------------------
// Field tables. No member of the stream records is required: an absent one
// (or one missing at the end of the array form) takes its default, and null
// stands for absent only where the member is optional.

namespace mavo_base::json {

template <>
struct Record<mavo_ai_llm::OpenAiFunctionCall> {
    static constexpr std::string_view name = "OpenAiFunctionCall";
    static auto fields() {
        using T = mavo_ai_llm::OpenAiFunctionCall;
        return std::tuple{field("name", &T::name, Read::Defaulted).omit_when_none(),
                          field("arguments", &T::arguments, Read::Defaulted)};
    }
};

template <>
struct Record<mavo_ai_llm::OpenAiToolCall> {
    static constexpr std::string_view name = "OpenAiToolCall";
    static auto fields() {
        using T = mavo_ai_llm::OpenAiToolCall;
        return std::tuple{field("index", &T::index, Read::Defaulted), field("id", &T::id, Read::Defaulted).omit_when_none(),
                          field("type", &T::type, Read::Defaulted).omit_when_none(),
                          field("function", &T::function, Read::Defaulted)};
    }
};

template <>
struct Record<mavo_ai_llm::OpenAiDelta> {
    static constexpr std::string_view name = "OpenAiDelta";
    static auto fields() {
        using T = mavo_ai_llm::OpenAiDelta;
        return std::tuple{field("role", &T::role, Read::Defaulted), field("content", &T::content, Read::Defaulted),
                          field("reasoning_content", &T::reasoning_content, Read::Defaulted), field("tool_calls", &T::tool_calls, Read::Defaulted)};
    }
};

template <>
struct Record<mavo_ai_llm::OpenAiChoice> {
    static constexpr std::string_view name = "OpenAiChoice";
    static auto fields() {
        using T = mavo_ai_llm::OpenAiChoice;
        return std::tuple{field("index", &T::index, Read::Defaulted), field("delta", &T::delta, Read::Defaulted),
                          field("logprobs", &T::logprobs, Read::Defaulted), field("finish_reason", &T::finish_reason, Read::Defaulted)};
    }
};

template <>
struct Record<mavo_ai_llm::OpenAiPromptTokensDetails> {
    static constexpr std::string_view name = "OpenAiPromptTokensDetails";
    static auto fields() {
        using T = mavo_ai_llm::OpenAiPromptTokensDetails;
        return std::tuple{field("cached_tokens", &T::cached_tokens, Read::Defaulted)};
    }
};

template <>
struct Record<mavo_ai_llm::OpenAiUsage> {
    static constexpr std::string_view name = "OpenAiUsage";
    static auto fields() {
        using T = mavo_ai_llm::OpenAiUsage;
        return std::tuple{field("prompt_tokens", &T::prompt_tokens, Read::Defaulted),
                          field("completion_tokens", &T::completion_tokens, Read::Defaulted),
                          field("total_tokens", &T::total_tokens, Read::Defaulted),
                          field("prompt_cache_hit_tokens", &T::prompt_cache_hit_tokens, Read::Defaulted),
                          field("prompt_cache_miss_tokens", &T::prompt_cache_miss_tokens, Read::Defaulted),
                          field("prompt_tokens_details", &T::prompt_tokens_details, Read::Defaulted)};
    }
};

template <>
struct Record<mavo_ai_llm::OpenAiStreamResponse> {
    static constexpr std::string_view name = "OpenAiStreamResponse";
    static auto fields() {
        using T = mavo_ai_llm::OpenAiStreamResponse;
        return std::tuple{field("id", &T::id, Read::Defaulted),
                          field("object", &T::object, Read::Defaulted),
                          field("created", &T::created, Read::Defaulted),
                          field("model", &T::model, Read::Defaulted),
                          field("system_fingerprint", &T::system_fingerprint, Read::Defaulted),
                          field("choices", &T::choices, Read::Defaulted),
                          field("usage", &T::usage, Read::Defaulted)};
    }
};

template <>
struct Record<mavo_ai_llm::OpenAiFunction> {
    static constexpr std::string_view name = "OpenAiFunction";
    static auto fields() {
        using T = mavo_ai_llm::OpenAiFunction;
        return std::tuple{field("name", &T::name), field("description", &T::description),
                          field("parameters", &T::parameters)};
    }
};

template <>
struct Record<mavo_ai_llm::OpenAiTool> {
    static constexpr std::string_view name = "OpenAiTool";
    static auto fields() {
        using T = mavo_ai_llm::OpenAiTool;
        return std::tuple{field("type", &T::type), field("function", &T::function)};
    }
};

}  // namespace mavo_base::json

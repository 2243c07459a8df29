// The conversation message as the session files store it, the content of a
// custom message, and the agent's default conversion of model messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <mavo_base/json/json.hpp>

#include "mavo_ai_llm/lib/json_forms.hpp"
#include "mavo_ai_llm/lib/types.hpp"

namespace mavo_ai_agent {

using mavo_ai_llm::ContentBlock;
using mavo_ai_llm::LlmMessage;
using mavo_ai_llm::Timestamp;
using mavo_ai_llm::Value;

// The content of a custom message: a text or a list of blocks (no tag in
// its JSON form).
struct CustomMessageContent : std::variant<std::string, std::vector<ContentBlock>> {
    using Variant = std::variant<std::string, std::vector<ContentBlock>>;
    using Variant::Variant;
    using Variant::operator=;
    CustomMessageContent() : Variant(std::string{}) {}
    bool is_text() const { return index() == 0; }
    // A text unchanged; a block list as its blocks' text forms joined.
    std::string to_text() const;
};

struct UserMessageData {
    std::vector<ContentBlock> content;
    Timestamp timestamp{};
    bool operator==(const UserMessageData&) const = default;
};

struct AssistantMessageData {
    std::vector<ContentBlock> content;
    Timestamp timestamp{};
    std::optional<std::string> provider;
    std::optional<std::string> model;
    bool operator==(const AssistantMessageData&) const = default;
};

struct ToolResultMessageData {
    std::string tool_call_id;
    std::string tool_name;
    std::vector<ContentBlock> content;
    bool is_error = false;
    Timestamp timestamp{};
    bool operator==(const ToolResultMessageData&) const = default;
};

struct BranchSummaryMessage {
    std::string summary;
    std::string from_id;
    Timestamp timestamp{};
    bool operator==(const BranchSummaryMessage&) const = default;
};

struct CompactionSummaryMessage {
    std::string summary;
    std::uint64_t tokens_before = 0;
    Timestamp timestamp{};
    bool operator==(const CompactionSummaryMessage&) const = default;
};

struct CustomMessage {
    std::string custom_type;
    CustomMessageContent content;
    bool display = false;
    std::optional<Value> details;
    Timestamp timestamp{};
    bool operator==(const CustomMessage&) const = default;
};

struct BashExecutionMessage {
    std::string command;
    std::optional<std::string> output;
    std::optional<std::int32_t> exit_code;
    std::optional<bool> cancelled;
    std::optional<bool> truncated;
    std::optional<std::string> full_output_path;
    Timestamp timestamp{};
    bool operator==(const BashExecutionMessage&) const = default;
};

// One stored conversation message, tagged by "role" with its kind's name.
struct AgentMessage
    : std::variant<UserMessageData, AssistantMessageData, ToolResultMessageData, BranchSummaryMessage,
                   CompactionSummaryMessage, CustomMessage, BashExecutionMessage> {
    using User = UserMessageData;
    using Assistant = AssistantMessageData;
    using ToolResult = ToolResultMessageData;
    using BranchSummary = BranchSummaryMessage;
    using CompactionSummary = CompactionSummaryMessage;
    using Custom = CustomMessage;
    using BashExecution = BashExecutionMessage;
    using Variant = std::variant<UserMessageData, AssistantMessageData, ToolResultMessageData, BranchSummaryMessage,
                                 CompactionSummaryMessage, CustomMessage, BashExecutionMessage>;
    using Variant::Variant;
    using Variant::operator=;
    AgentMessage() : Variant(UserMessageData{}) {}

    template <class T> bool is() const { return std::holds_alternative<T>(*this); }
    template <class T> const T* get_if() const { return std::get_if<T>(static_cast<const Variant*>(this)); }
    template <class T> T* get_if() { return std::get_if<T>(static_cast<Variant*>(this)); }

    // The kind's name: "User", "Assistant", ..., "BashExecution".
    std::string_view role_name() const;
    Timestamp timestamp() const;
};

// ---------------------------------------------------------------------------
// JSON forms.

// Compact object, "role" first, every member written (absent ones as null).
std::string write_agent_message(const AgentMessage& message);
void write_agent_message(mavo_base::json::Writer& out, const AgentMessage& message);

// Reading from an already parsed value: the role may also be a variant
// index 0 to 6.
mavo_base::json::Result<AgentMessage> agent_message_from_value(const Value& value);
// Reading straight from JSON text: the role must be a text.
mavo_base::json::Result<AgentMessage> read_agent_message(std::string_view text);

// Custom message content: a JSON string, or an array of blocks.
std::string write_custom_message_content(const CustomMessageContent& content);
void write_custom_message_content(mavo_base::json::Writer& out, const CustomMessageContent& content);
mavo_base::json::Result<CustomMessageContent> custom_message_content_from_value(const Value& value);

// ---------------------------------------------------------------------------
// Default conversion of model messages before a request.

// A tool-result message whose first block is a text holding an object with a
// string "content" (directly, or after "Tool …: …: ") becomes one text block
// with that content; every other message comes back unchanged.
LlmMessage unwrap_tool_result_content(LlmMessage message);
// Every message passed through `unwrap_tool_result_content`, in order.
std::vector<LlmMessage> default_convert_messages(std::vector<LlmMessage> messages);

}  // namespace mavo_ai_agent

// ---------------------------------------------------------------------------
// Field tables.

namespace mavo_base::json {

template <>
struct Union<mavo_ai_agent::CustomMessageContent> {
    static UntaggedSpec shape() { return untagged_union("CustomMessageContent"); }
};

template <>
struct Record<mavo_ai_agent::UserMessageData> {
    static constexpr std::string_view name = "UserMessageData";
    static auto fields() {
        using T = mavo_ai_agent::UserMessageData;
        return std::tuple{field("content", &T::content),
                          field("timestamp", &T::timestamp).codec_as<mavo_ai_llm::TimestampCodec>()};
    }
};

template <>
struct Record<mavo_ai_agent::AssistantMessageData> {
    static constexpr std::string_view name = "AssistantMessageData";
    static auto fields() {
        using T = mavo_ai_agent::AssistantMessageData;
        return std::tuple{field("content", &T::content),
                          field("timestamp", &T::timestamp).codec_as<mavo_ai_llm::TimestampCodec>(),
                          field("provider", &T::provider), field("model", &T::model)};
    }
};

template <>
struct Record<mavo_ai_agent::ToolResultMessageData> {
    static constexpr std::string_view name = "ToolResultMessageData";
    static auto fields() {
        using T = mavo_ai_agent::ToolResultMessageData;
        return std::tuple{field("tool_call_id", &T::tool_call_id), field("tool_name", &T::tool_name),
                          field("content", &T::content), field("is_error", &T::is_error),
                          field("timestamp", &T::timestamp).codec_as<mavo_ai_llm::TimestampCodec>()};
    }
};

template <>
struct Record<mavo_ai_agent::BranchSummaryMessage> {
    static constexpr std::string_view name = "BranchSummary";
    static auto fields() {
        using T = mavo_ai_agent::BranchSummaryMessage;
        return std::tuple{field("summary", &T::summary), field("from_id", &T::from_id),
                          field("timestamp", &T::timestamp).codec_as<mavo_ai_llm::TimestampCodec>()};
    }
};

template <>
struct Record<mavo_ai_agent::CompactionSummaryMessage> {
    static constexpr std::string_view name = "CompactionSummary";
    static auto fields() {
        using T = mavo_ai_agent::CompactionSummaryMessage;
        return std::tuple{field("summary", &T::summary), field("tokens_before", &T::tokens_before),
                          field("timestamp", &T::timestamp).codec_as<mavo_ai_llm::TimestampCodec>()};
    }
};

template <>
struct Record<mavo_ai_agent::CustomMessage> {
    static constexpr std::string_view name = "Custom";
    static auto fields() {
        using T = mavo_ai_agent::CustomMessage;
        return std::tuple{field("custom_type", &T::custom_type), field("content", &T::content),
                          field("display", &T::display), field("details", &T::details),
                          field("timestamp", &T::timestamp).codec_as<mavo_ai_llm::TimestampCodec>()};
    }
};

template <>
struct Record<mavo_ai_agent::BashExecutionMessage> {
    static constexpr std::string_view name = "BashExecution";
    static auto fields() {
        using T = mavo_ai_agent::BashExecutionMessage;
        return std::tuple{field("command", &T::command),
                          field("output", &T::output),
                          field("exit_code", &T::exit_code),
                          field("cancelled", &T::cancelled),
                          field("truncated", &T::truncated),
                          field("full_output_path", &T::full_output_path),
                          field("timestamp", &T::timestamp).codec_as<mavo_ai_llm::TimestampCodec>()};
    }
};

// "role" selects the kind; lower-case and camel-case spellings are read as
// well, and a parsed value may give the kind's index 0..6.
template <>
struct Union<mavo_ai_agent::AgentMessage> {
    static TaggedSpec shape() {
        return tagged_union("AgentMessage", "role", NumericTag::FromValue, record_variant("User", "user"),
                            record_variant("Assistant", "assistant"),
                            record_variant("ToolResult", "toolResult", "toolresult"),
                            inline_variant("BranchSummary", "branchSummary", "branchsummary"),
                            inline_variant("CompactionSummary", "compactionSummary", "compactionsummary"),
                            inline_variant("Custom", "custom"),
                            inline_variant("BashExecution", "bashExecution", "bashexecution"));
    }
};

}  // namespace mavo_base::json

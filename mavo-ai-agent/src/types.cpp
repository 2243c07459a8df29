/*
 * Gives agent messages their text, name and time, and turns them to and from JSON through the
 * shared codecs. The read functions return a result that may hold an error, while the write
 * functions return text or feed an open writer.
 */
#include "mavo_ai_agent/types.hpp"

#include <array>

namespace mavo_ai_agent {

namespace json = mavo_base::json;

std::string CustomMessageContent::to_text() const {
    if (const auto* text = std::get_if<std::string>(this)) return *text;
    std::string out;
    // Block texts are put together with nothing between them.
    for (const auto& block : std::get<std::vector<ContentBlock>>(*this)) out += block.to_text();
    return out;
}

std::string_view AgentMessage::role_name() const {
    // Indexed by the variant's position, so the order must match the message alternatives.
    static constexpr std::array<std::string_view, 7> names = {
        "User", "Assistant", "ToolResult", "BranchSummary", "CompactionSummary", "Custom", "BashExecution"};
    return names[index()];
}

Timestamp AgentMessage::timestamp() const {
    // The cast hands `std::visit` the variant underneath. Each kind of message needs a `timestamp`
    // member of the same type for this to build.
    return std::visit([](const auto& kind) { return kind.timestamp; }, static_cast<const Variant&>(*this));
}

std::string write_agent_message(const AgentMessage& message) { return json::to_text(message); }

void write_agent_message(json::Writer& out, const AgentMessage& message) {
    json::Codec<AgentMessage>::write(out, message);
}

json::Result<AgentMessage> agent_message_from_value(const Value& value) {
    return json::from_value<AgentMessage>(value);
}

json::Result<AgentMessage> read_agent_message(std::string_view text) { return json::from_text<AgentMessage>(text); }

std::string write_custom_message_content(const CustomMessageContent& content) { return json::to_text(content); }

void write_custom_message_content(json::Writer& out, const CustomMessageContent& content) {
    json::Codec<CustomMessageContent>::write(out, content);
}

json::Result<CustomMessageContent> custom_message_content_from_value(const Value& value) {
    return json::from_value<CustomMessageContent>(value);
}

}  // namespace mavo_ai_agent

/*
 * Turns content blocks, assistant messages and thinking levels into JSON text and back by passing
 * each to the generic writers and readers of the JSON library, so no member layout is decided
 * here. A failed read comes back as a Result.
 */
#include "mavo_ai_llm/lib/json_forms.hpp"

namespace mavo_ai_llm {

namespace json = mavo_base::json;

// Takes a value that is already JSON, so no typed record is converted first.
std::string write_value_compact(const Value& value) { return json::write_compact(value); }

std::string write_content_block(const ContentBlock& block) { return json::to_text(block); }
std::string write_content_list(const std::vector<ContentBlock>& blocks) { return json::to_text(blocks); }
std::string write_assistant_message(const AssistantMessage& message) { return json::to_text(message); }
std::string write_assistant_message_pretty(const AssistantMessage& message) {
    return json::to_text_pretty(message);
}

json::Result<ContentBlock> content_block_from_value(const Value& value) {
    return json::from_value<ContentBlock>(value);
}
json::Result<ContentBlock> read_content_block(std::string_view text) { return json::from_text<ContentBlock>(text); }
json::Result<ThinkingLevel> thinking_level_from_value(const Value& value) {
    return json::from_value<ThinkingLevel>(value);
}

}  // namespace mavo_ai_llm

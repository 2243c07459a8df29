// Repairs of the message history before a model request.
#pragma once

#include <string_view>
#include <vector>

#include "mavo_ai_llm/lib/types.hpp"

namespace mavo_ai_agent {

// True when every block is a text or thinking block whose text is empty after
// trimming Unicode white space; an empty list is blank.
bool content_is_blank(const std::vector<mavo_ai_llm::ContentBlock>& content);

// An assistant message with no tool-call id, no tool name, no error mark and
// blank content.
bool is_empty_assistant_message(const mavo_ai_llm::LlmMessage& message);

// A copy without empty assistant messages and without tool results that
// answer no tool call of any assistant message in the list.
std::vector<mavo_ai_llm::LlmMessage> sanitize_messages(const std::vector<mavo_ai_llm::LlmMessage>& messages);

// The list without its empty assistant messages.
std::vector<mavo_ai_llm::LlmMessage> filter_empty_assistant_messages(std::vector<mavo_ai_llm::LlmMessage> messages);

// Whether a service rejected a request because tool calls and tool results
// do not line up (tested on the agent error's display text).
bool is_tool_sequence_error(std::string_view error_text);

}  // namespace mavo_ai_agent

#pragma once

// Between stored messages and the messages a model is sent: the conversion
// both ways, the text of a recorded shell run, and the repair of tool calls
// and tool results that do not pair up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mavo_ai_agent/types.hpp"
#include "mavo_ai_llm/lib/types.hpp"

namespace mavo_ai_core::session::messages {

using mavo_ai_agent::AgentMessage;
using mavo_ai_llm::LlmMessage;

// The message the model sees for a stored message. Kinds without a role of
// their own become user messages with one text block.
std::optional<LlmMessage> convert_to_llm(const AgentMessage& message);
// The same, taking the message's content instead of copying it.
std::optional<LlmMessage> convert_to_llm(AgentMessage&& message);

std::string bash_execution_text(std::string_view command, const std::optional<std::string>& output,
                                std::optional<std::int32_t> exit_code, bool cancelled, bool truncated,
                                const std::optional<std::string>& full_output_path);

// The stored form of a message the agent produced.
AgentMessage from_llm_message(LlmMessage message);

// A copy without tool calls that have no result, tool results that have no
// call, and a last assistant message left without text.
std::vector<AgentMessage> sanitize(const std::vector<AgentMessage>& messages);
// The same on a list the caller gives up: kept messages are moved, not copied.
std::vector<AgentMessage> sanitize(std::vector<AgentMessage>&& messages);

// A user message of one text block stamped with the current time.
LlmMessage user_text(std::string text);

}  // namespace mavo_ai_core::session::messages

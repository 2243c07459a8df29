#pragma once

// Commands of the session family that the page calls on the open session.

#include <expected>
#include <string>

#include <vector>

#include "mavo_ai_llm/lib/types.hpp"
#include "src/lib/dispatcher.hpp"

namespace mavo_agent_lib::commands::session {

// Compacts the current session at once (whatever its size), saves the
// long-term memory its summary carries, gives the agent the compacted
// conversation; "compact_complete" and "memory_saved" tell the page.
Task<std::expected<std::string, std::string>> session_compact(CommandContext ctx);

// The agent's conversation as the page draws it: one view per message
// (several for an assistant message with tool calls).
Task<std::expected<Value, std::string>> get_agent_messages(CommandContext ctx);
// The views of a message list (for tests).
Value message_views(const std::vector<mavo_ai_llm::LlmMessage>& messages);

}  // namespace mavo_agent_lib::commands::session

#pragma once

// Commands of the session family that the page calls on the open session.

#include <expected>
#include <string>

#include "src/lib/dispatcher.hpp"

namespace mavo_agent_lib::commands::session {

// Compacts the current session at once (whatever its size), saves the
// long-term memory its summary carries, gives the agent the compacted
// conversation; "compact_complete" and "memory_saved" tell the page.
Task<std::expected<std::string, std::string>> session_compact(CommandContext ctx);

}  // namespace mavo_agent_lib::commands::session

#pragma once

// Small operations the session commands apply to stored entries and tool
// names.

#include <optional>
#include <string>
#include <string_view>

#include "mavo_ai_core/session/types.hpp"
#include "mavo_ai_llm/lib/types.hpp"

namespace mavo_ai_core::session {

// The message the agent keeps for an entry after a navigation: a message
// entry's converted message; "[Context Compacted - {} tokens]\n{}" and
// "[Branch Summary]\n{}" user texts stamped now; nothing for other kinds.
std::optional<mavo_ai_llm::LlmMessage> entry_to_llm_message(const SessionEntry& entry);

// The text a session list shows for a user or assistant message entry: the
// text form of its first content block.
std::optional<std::string> user_message_text(const SessionEntry& entry);

// False for "edit", "bash", "write", "shell" and "editor" (exact texts).
bool is_read_only_tool(std::string_view name);

}  // namespace mavo_ai_core::session

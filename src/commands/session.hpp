#pragma once

// Commands of the session family that the page calls on the open session.

#include <expected>
#include <string>

#include <vector>

#include "mavo_ai_core/export/export.hpp"
#include "mavo_ai_core/session/tree.hpp"
#include "mavo_ai_llm/lib/types.hpp"
#include "mavo_base/json/json.hpp"
#include "src/commands/command.hpp"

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
// The views of the newest messages, within a number of views and bytes (a
// whole message at least), after a note of how many earlier ones are left out.
inline constexpr std::size_t kMaxMessageViews = 1000;
inline constexpr std::size_t kMaxMessageViewBytes = 8u << 20;
Value recent_message_views(const std::vector<mavo_ai_llm::LlmMessage>& messages,
                           std::size_t max_views = kMaxMessageViews, std::size_t max_bytes = kMaxMessageViewBytes);

// The choices of the new-session dialog.
struct NewSessionOptions {
    std::vector<std::string> tools;
    std::vector<std::string> skills;
    bool load_memory = false;

    static constexpr std::string_view json_name = "NewSessionOptions";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = NewSessionOptions;
        return std::tuple{field("tools", &T::tools), field("skills", &T::skills),
                          field("load_memory", &T::load_memory)};
    }
};

Task<std::expected<Value, std::string>> session_list(CommandContext ctx);
Task<std::expected<Value, std::string>> get_current_session_info(CommandContext ctx);
// Opens a stored session file. A file whose first line is not a session
// header is refused and left untouched.
Task<std::expected<std::string, std::string>> session_load(CommandContext ctx, std::string path);
Task<std::expected<std::string, std::string>> session_resume(CommandContext ctx);
Task<std::expected<std::string, std::string>> session_new(CommandContext ctx);
Task<std::expected<std::string, std::string>> session_new_with_options(CommandContext ctx, NewSessionOptions options);
Task<std::expected<std::string, std::string>> session_save(CommandContext ctx);
Task<std::expected<std::string, std::string>> session_fork(CommandContext ctx);
Task<std::expected<std::string, std::string>> session_fork_at(CommandContext ctx, std::string entry_id);
Task<std::expected<std::string, std::string>> session_navigate_to(CommandContext ctx, std::string entry_id);
Task<std::expected<Value, std::string>> session_navigate_with_summary(CommandContext ctx, std::string entry_id);
Task<std::expected<Value, std::string>> session_get_tree(CommandContext ctx);

Task<std::expected<std::string, std::string>> export_session(CommandContext ctx);

// --- pieces, public for tests ------------------------------------------------

// The daily-memory summary of a tree's current path; empty when no message
// qualifies.
std::string session_summary_text(const mavo_ai_core::session::SessionTree& tree);
// The skills block of the system prompt for the requested skill names, in
// the loaded skills' order. The skill manager provides it once skills are
// loaded; before that no skill qualifies and the block is empty.
Task<std::string> skills_prompt_block(const std::vector<std::string>& names);
// The view of a tree for the tree dialog.
// At most `max_nodes` nodes: the newest, and the current entry's way back;
// "omitted" counts the others.
inline constexpr std::size_t kMaxTreeNodes = 4000;
Value tree_view(const mavo_ai_core::session::SessionTree& tree, std::size_t max_nodes = kMaxTreeNodes);
// The export rows of the entries of a path, in path order.
std::vector<mavo_ai_core::session_export::SessionExportMessage> export_message_list(
    const std::vector<mavo_ai_core::session::SessionEntry>& entries);

}  // namespace mavo_agent_lib::commands::session

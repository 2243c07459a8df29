#pragma once
// get_status: one snapshot of the agent's state for the page, polled every
// 500 ms. It never waits on the agent or on a busy session: the figures come
// from the application state's own fields, and the context use from the
// session when it is free, else from the last figures computed.

#include "src/state/app_state.hpp"
#include "src/commands/command.hpp"

#include "mavo_ai_core/session/tree.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace mavo_agent_lib::commands::status {

inline constexpr std::string_view kLogTarget = "mavo_agent_lib::commands::status";

struct AgentStatus {
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> api_type;
    std::string tool_mode;
    bool is_streaming = false;
    std::string current_operation;
    std::string status;
    std::optional<ContextStats> context_stats;
    std::string debug_info;
};
Value to_json(const AgentStatus& status);

// The display estimate of the current branch: a quarter of the text bytes of
// each user, assistant and tool-result message and compaction summary; 50 for
// each other entry kind; 0 without a leaf.
std::uint64_t estimate_branch_tokens(const mavo_ai_core::session::SessionTree& tree);
ContextStats context_stats(std::uint64_t current_tokens, std::uint64_t max_tokens);

Task<std::expected<Value, std::string>> get_status(CommandContext ctx);

// The notices told since the start (see mavo_base/log/notice.hpp) numbered
// above `after`, as the "notice" event carries them: {seq, target, text,
// time}. The page asks once at its start; later ones come as events.
Task<std::expected<Value, std::string>> get_notices(CommandContext ctx, std::uint64_t after);
// Sends each new notice to the page as the "notice" event.
void relay_notices(const platform::AppHandle& app);

}  // namespace mavo_agent_lib::commands::status

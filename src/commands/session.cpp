// Boost.Asio coroutine frames trip a false g++ 12 warning on their sized delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "src/commands/session.hpp"

#include <fmt/format.h>

#include "mavo_ai_core/session/compaction.hpp"
#include "mavo_base/log/log.hpp"
#include "src/app_state.hpp"

namespace mavo_agent_lib::commands::session {
namespace {

constexpr std::string_view kTarget = "mavo_agent_lib::commands::session";
namespace cmp = mavo_ai_core::session::compaction;

void emit(const platform::AppHandle& app, const std::string& name, const Value& payload) {
    try {
        app.emit(name, payload);
    } catch (...) {
    }
}

}  // namespace

Task<std::expected<std::string, std::string>> session_compact(CommandContext ctx) {
    const AppState& st = app_state();
    bool is_zh = false;
    {
        auto settings = co_await st.settings->lock();
        is_zh = settings->has_value() && (**settings).language == "zh";
    }
    std::optional<cmp::CompactionResult> result;
    {
        auto manager = co_await st.session_manager->lock();
        if (!manager->has_value()) co_return std::unexpected(std::string("Session manager not initialized"));
        auto r = co_await cmp::compact(**manager, std::nullopt, 20000, 0.8f, true);
        if (!r) co_return std::unexpected(r.error().to_string());
        result = std::move(*r);
    }
    if (!result) co_return std::string("No compaction needed");

    if (!result->long_term_memory.empty()) {
        auto saved = co_await cmp::save_long_term_memory(result->long_term_memory);
        if (!saved) {
            MAVO_LOG_WARN(kTarget, "[Memory] Failed to save: {}", saved.error().to_string());
        } else if (saved->saved) {
            MAVO_LOG_INFO(kTarget, "[Memory] Saved to MEMORY.md");
            emit(ctx.app, "memory_saved", Value{{"message", is_zh ? "记忆已保存" : "Memory saved"}});
        } else if (saved->all_duplicates) {
            MAVO_LOG_INFO(kTarget, "[Memory] Skipped duplicate memory");
        }
    }

    auto agent = co_await st.agent->lock();
    if (*agent) {
        (*agent)->replace_messages(result->messages);
        MAVO_LOG_INFO(kTarget, "Synced {} messages to agent state after compaction", result->messages.size());
    }
    Value payload = Value::object();
    payload["entries_removed"] = result->entries_removed;
    payload["tokens_after"] = result->tokens_after;
    payload["tokens_before"] = result->tokens_before;
    payload["tokens_saved"] = result->tokens_saved;
    emit(ctx.app, "compact_complete", payload);
    co_return fmt::format("Compacted: {} entries removed, {} tokens saved ({} -> {})", result->entries_removed,
                          result->tokens_saved, result->tokens_before, result->tokens_after);
}

}  // namespace mavo_agent_lib::commands::session

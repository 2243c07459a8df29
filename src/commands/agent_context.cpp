// The end of a chat run: the context check that saves memory or compacts
// the session, and the failure it leaves in view (see agent_driver.hpp).

#include "src/commands/agent_driver.hpp"

#include "mavo_ai_core/session/compaction.hpp"
#include "mavo_ai_core/session/tree.hpp"
#include "mavo_base/log/log.hpp"

#include <fmt/format.h>

#include <mutex>

namespace mavo_agent_lib::commands {

namespace {

// Guards the failure slot below. As a function-local static it is built on first use, and the
// language makes that first call thread-safe.
std::mutex& compaction_failure_mutex() {
    static std::mutex m;
    return m;
}
// Hands out a bare reference and takes no lock itself, so a caller must hold
// compaction_failure_mutex for as long as it uses the reference.
std::optional<std::string>& compaction_failure_slot() {
    static std::optional<std::string> failure;
    return failure;
}

}  // namespace


// Returns a copy: the return value is built before the lock guard is destroyed, so the caller
// never holds a reference into the slot.
std::optional<std::string> compaction_failure() {
    std::lock_guard lk(compaction_failure_mutex());
    return compaction_failure_slot();
}
void set_compaction_failure(std::optional<std::string> text) {
    std::lock_guard lk(compaction_failure_mutex());
    compaction_failure_slot() = std::move(text);
}

namespace {

// The text goes into the slot before the note is awaited, so a status read during that wait
// already finds the failure. The slot gets a copy, because the note then takes the string by move.
Task<void> report_compaction_failure(const platform::AppHandle& app, bool is_zh, const std::string& reason) {
    MAVO_LOG_WARN(kTarget, "Auto-compaction failed: {}", reason);
    std::string text = fmt::format("{}: {}", progress_note("compaction_failed", is_zh), reason);
    set_compaction_failure(text);
    co_await emit_debug_info(app, app_state().debug_info, "compaction_failed", std::move(text));
}

}  // namespace

namespace driver {

// The share of the context window the session fills: near the threshold the
// model is asked for the memory worth keeping, over it (with automatic
// compaction on) the older part of the session is replaced by a summary and
// the agent gets the shortened conversation.
//
// The model request holds no lock: what it needs is taken under the locks,
// the request runs without them (so Stop, the agent's messages and the
// session commands never wait for a slow model), and its result is applied
// under the locks again only when the session still has the path it was
// written for. `stop` (the run's token) ends the request at once.
Task<void> check_context(const platform::AppHandle& app, bool is_zh, CancelToken stop) {
    namespace cmp = core_session::compaction;
    const AppState& st = app_state();
    auto note = [&](std::string_view step, bool long_term = false) {
        return emit_debug_info(app, st.debug_info, step, std::string(progress_note(step, is_zh, long_term)));
    };
    // Copied in a scope of its own, so the settings lock is gone before the session lock is taken
    // and the whole check works with one set of values, even if the settings change during the
    // model request.
    std::optional<mavo_ai_core::config::CompactionSettings> settings_copy;
    {
        auto settings = co_await st.settings->lock();
        if (settings->has_value()) settings_copy = (**settings).compaction;
    }
    if (!settings_copy) co_return;
    const auto compaction = *settings_copy;
    // These carry the decision out of the locked block below. At most one of plan and
    // memory_request gets filled, since the branches that fill them exclude each other.
    std::optional<cmp::CompactionPlan> plan;
    std::optional<cmp::MemoryRequest> memory_request;
    bool memory_only = false;
    {
        auto manager = co_await st.session_manager->lock();
        if (!manager->has_value()) co_return;
        co_await note("checking_context");
        core_session::SessionManager& sm = **manager;
        // Without a chosen model the check assumes a window of 128000 tokens.
        std::uint64_t window = sm.model ? sm.model->context_window : 128000;
        std::uint64_t threshold = cmp::threshold_tokens(window, compaction.threshold);
        core_session::SessionTree tree = co_await sm.current_session();
        std::uint64_t tokens = rough_context_tokens(tree);
        bool over = false;
        // Counted once: the session cannot change while its lock is held,
        // and counting a long one takes seconds.
        std::optional<cmp::PathTokens> counted;
        // The cheap estimate decides whether the slow count is worth making. With a threshold of
        // 100000, an estimate of 84000 starts the count, while 83999 leaves over false. The
        // subtraction is guarded because the values are unsigned: a threshold of 10000 gives the
        // limit 0, not a huge wrapped number, so the count is always made.
        if (tokens >= (threshold > 16000 ? threshold - 16000 : 0)) {
            counted = co_await cmp::count_path_tokens(sm);
            tokens = counted->total;
            over = tokens > threshold;
        }
        // Can be true only after the real count: an uncounted estimate lies more than 16000 below
        // the threshold, so it is also under this limit. With a threshold of 100000, near starts
        // at 96000; exactly 100000 is near but not yet over.
        bool near = tokens >= (threshold > 4000 ? threshold - 4000 : 0);
        MAVO_LOG_INFO(kTarget, "Context check: {} tokens / {} threshold (near={}, over={})", tokens, threshold, near,
                      over);

        if (compaction.enabled && over) {
            co_await note("compacting");
            co_await note("calling_llm_summary");
            MAVO_LOG_INFO("mavo_ai_core::session::compaction",
                          "Auto-compaction check: {} tokens / {} threshold ({}% of {} context window)", tokens,
                          threshold, static_cast<std::int64_t>(compaction.threshold * 100.0f), window);
            MAVO_LOG_INFO("mavo_ai_core::session::compaction", "Auto-compaction triggered: {} tokens > {} threshold",
                          tokens, threshold);
            auto p = co_await cmp::plan_compaction(sm, window, compaction.keep_recent_tokens, compaction.threshold,
                                                   false, counted ? &*counted : nullptr);
            // Two levels of result: the outer one holds an error, the inner one is empty when
            // there is nothing to compact. The empty case leaves an earlier failure text in place,
            // as only an applied compaction clears it.
            if (!p) {
                // Nothing was removed: the session stays whole until a
                // summary can be had.
                co_await report_compaction_failure(app, is_zh, p.error().to_string());
                co_return;
            }
            if (!*p) {
                MAVO_LOG_DEBUG(kTarget, "Auto-compaction not needed");
                co_return;
            }
            plan = std::move(**p);
        } else if (near && (!compaction.enabled || !over)) {
            // With a threshold of 100000 and compaction on, this branch serves 96000 to 100000
            // tokens. With compaction off it also serves everything above, since nothing will be
            // compacted.
            co_await note("saving_memory");
            co_await note("calling_llm_memory");
            memory_request = co_await cmp::plan_session_memory(sm);
            memory_only = true;
        }
    }

    if (memory_only) {
        if (!memory_request) co_return;
        auto saved = co_await cmp::save_memory_of(std::move(*memory_request), stop);
        // Stop is tested before the result, so a request ended by the user is not shown as a
        // failed save.
        if (stop.is_cancelled()) co_return;
        if (!saved) {
            MAVO_LOG_WARN(kTarget, "[Memory] Failed to save: {}", saved.error().to_string());
            co_await note("memory_failed");
        } else if (saved->saved) {
            MAVO_LOG_INFO(kTarget, "[Memory] Saved session memory ({})",
                          compaction.enabled ? "pre-compaction" : "manual mode");
            co_await note("memory_saved");
            emit(app, "memory_saved", Value{{"message", is_zh ? "记忆已保存" : "Memory saved"}});
        }
        co_return;
    }
    if (!plan) co_return;

    auto answer = co_await cmp::request_compaction_summary(*plan, stop);
    if (stop.is_cancelled()) {
        MAVO_LOG_INFO(kTarget, "Auto-compaction stopped; nothing compacted");
        co_return;
    }
    if (!answer) {
        co_await report_compaction_failure(app, is_zh, answer.error().to_string());
        co_return;
    }
    std::optional<cmp::CompactionResult> applied;
    {
        // All three locks are held together so that the tree and the agent's messages change as
        // one step. Other code that takes several of these locks must keep this order, or the two
        // can deadlock.
        auto agent_turn = co_await st.agent_turn->lock();
        auto agent = co_await st.agent->lock();
        auto manager = co_await st.session_manager->lock();
        // Looked at again because the locks were free during the request, and the session may have
        // gone meanwhile.
        if (!manager->has_value()) co_return;
        auto result = co_await cmp::apply_compaction(**manager, *plan, std::move(*answer));
        if (!result) {
            co_await report_compaction_failure(app, is_zh, result.error().to_string());
            co_return;
        }
        // An empty result means the summary was not applied. It is not reported as a failure, and
        // the agent keeps its messages.
        if (!result->has_value()) co_return;
        // Moved out of the block so that the notes and the memory save below run with the locks
        // released.
        applied = std::move(**result);
        // The agent gets the shortened conversation together with the tree.
        if (*agent) (*agent)->replace_messages(applied->messages);
    }
    set_compaction_failure(std::nullopt);
    cmp::CompactionResult& done = *applied;
    MAVO_LOG_INFO(kTarget, "Auto-compaction completed: {} entries removed, {} tokens saved", done.entries_removed,
                  done.tokens_saved);
    co_await note("compaction_done");
    co_await note("saving_memory", true);
    co_await note("calling_llm_memory");
    // Stop is no longer consulted from here on: the session is already shortened, so the remaining
    // steps run through and the page still gets its auto_compaction event, even when saving the
    // memory fails.
    if (!done.long_term_memory.empty()) {
        co_await note("saving_memory", true);
        auto saved = co_await cmp::save_long_term_memory(done.long_term_memory);
        if (!saved) {
            MAVO_LOG_WARN(kTarget, "[Memory] Failed to save: {}", saved.error().to_string());
            co_await note("memory_failed");
        } else if (saved->saved) {
            MAVO_LOG_INFO(kTarget, "[Memory] Saved to MEMORY.md");
            co_await note("memory_saved");
            emit(app, "memory_saved", Value{{"message", is_zh ? "记忆已保存" : "Memory saved"}});
        } else if (saved->all_duplicates) {
            MAVO_LOG_INFO(kTarget, "[Memory] Skipped duplicate memory");
            co_await note("memory_duplicate");
        }
    }
    co_await note("syncing_messages");
    emit(app, "auto_compaction",
         Value{{"entries_removed", done.entries_removed},
               {"tokens_saved", done.tokens_saved},
               {"tokens_before", done.tokens_before},
               {"tokens_after", done.tokens_after}});
    co_await set_text(st.debug_info, is_zh ? "压缩完成" : "Compaction complete");
}

}  // namespace driver
// Adds up only the path to the current leaf, so other branches cost nothing. With no leaf, or no
// path to it, the result is 0.
std::uint64_t rough_context_tokens(const core_session::SessionTree& tree) {
    if (!tree.current_leaf_id) return 0;
    auto path = core_session::TreeNavigator(tree).get_path_to(*tree.current_leaf_id);
    if (!path) return 0;
    // Counts bytes, not characters: a UTF-8 character of three bytes counts three times.
    auto blocks_bytes = [](const std::vector<mavo_ai_llm::ContentBlock>& content) {
        std::uint64_t n = 0;
        for (const auto& b : content) n += b.to_text().size();
        return n;
    };
    std::uint64_t total = 0;
    for (const auto& id : *path) {
        const core_session::SessionEntry* entry = tree.get_entry(id);
        if (!entry) continue;
        // Flat size for entries that are neither messages nor summaries: 200 bytes, which become
        // 50 tokens below.
        std::uint64_t bytes = 200;
        if (const auto* m = std::get_if<core_session::MessageEntry>(entry)) {
            if (const auto* u = std::get_if<mavo_ai_agent::UserMessageData>(&m->message))
                bytes = blocks_bytes(u->content);
            else if (const auto* a = std::get_if<mavo_ai_agent::AssistantMessageData>(&m->message))
                bytes = blocks_bytes(a->content);
            else if (const auto* r = std::get_if<mavo_ai_agent::ToolResultMessageData>(&m->message))
                bytes = blocks_bytes(r->content);
            else
                bytes = 4;
        } else if (const auto* c = std::get_if<core_session::CompactionEntry>(entry)) {
            bytes = c->summary.size();
        } else if (const auto* b = std::get_if<core_session::BranchSummaryEntry>(entry)) {
            bytes = b->summary.size();
        }
        // Four bytes count as one token, rounded down but at least 1: 10 bytes give 2, and an
        // empty message still gives 1.
        total += std::max<std::uint64_t>(1, bytes / 4);
    }
    return total;
}

}  // namespace mavo_agent_lib::commands

/*
 * Builds the status answer that the page polls, including how full the session's context is, and
 * passes log notices to the page. A poll copies the plain state fields, then tries to take the
 * session manager and the settings. With both held, it estimates the tokens along the tree's
 * current branch, relates them to the context window and stores the result as the last figures;
 * otherwise it answers with the figures stored before. Notices go out as a list on request, or as
 * events once the relay is installed.
 */
#include "src/commands/status.hpp"

#include "mavo_base/log/log.hpp"
#include "mavo_base/log/notice.hpp"
#include "mavo_base/time/time.hpp"

#include <mutex>

namespace mavo_agent_lib::commands::status {

namespace session = mavo_ai_core::session;

namespace {

template <class T>
Task<T> copy_of(const Field<T>& field) {
    // The lock is held only for this one copy, so a status put together from several calls can mix
    // values from slightly different moments.
    auto v = co_await field->lock();
    co_return T(*v);
}

std::string block_text(const mavo_ai_llm::ContentBlock& block) {
    // The tags count towards the estimate too: they add 22 bytes to each thinking block.
    if (const auto* t = block.get_if<mavo_ai_llm::ThinkingContent>()) return "\n<thinking>" + t->thinking + "</thinking>";
    return block.to_text();
}

std::uint64_t content_tokens(const std::vector<mavo_ai_llm::ContentBlock>& content) {
    std::uint64_t bytes = 0;
    for (const auto& b : content) bytes += block_text(b).size();
    // Divides once, after the sum, so that short blocks don't each lose their remainder: three
    // blocks of 3 bytes give 9 / 4 = 2, not 0.
    return bytes / 4;
}

// The tokens of one entry and the kind named in the trace line.
std::pair<std::uint64_t, const char*> entry_tokens(const session::SessionEntry& entry) {
    if (const auto* m = std::get_if<session::MessageEntry>(&entry)) {
        const auto& msg = m->message;
        if (const auto* u = std::get_if<mavo_ai_agent::UserMessageData>(&msg)) return {content_tokens(u->content), "Message"};
        if (const auto* a = std::get_if<mavo_ai_agent::AssistantMessageData>(&msg))
            return {content_tokens(a->content), "Message"};
        if (const auto* r = std::get_if<mavo_ai_agent::ToolResultMessageData>(&msg))
            return {content_tokens(r->content), "Message"};
        // Other kinds of message add nothing to the total.
        return {0, "Message"};
    }
    if (const auto* c = std::get_if<session::CompactionEntry>(&entry)) return {c->summary.size() / 4, "Compaction"};
    // Entries other than messages and compactions count as a flat 50, whatever their size.
    if (std::holds_alternative<session::BranchSummaryEntry>(entry)) return {50, "BranchSummary"};
    return {50, "Other"};
}

std::string entry_id(const session::SessionEntry& entry) {
    // The visitor is generic, so each alternative of the variant must have an `id` of the same
    // type, or this doesn't compile.
    return std::visit([](const auto& e) { return e.id; }, static_cast<const session::SessionEntry::Variant&>(entry));
}

// The page asks for the status twice a second: the branch's tokens are
// counted again only when the branch changed (another session, another leaf,
// entries added or removed), not on every poll of an idle program.
Task<std::uint64_t> branch_tokens(session::SessionManager& manager) {
    struct Counted {
        std::mutex mutex;
        std::string session_id;
        std::optional<std::string> leaf;
        std::size_t entries = 0;
        std::optional<std::uint64_t> tokens;
    };
    // One slot shared by all calls: it remembers only the branch counted last, so a switch to
    // another session replaces it.
    static Counted counted;
    // Held until the return, so the tree that is compared, counted and remembered is the same one.
    // Several readers may be here at once, which is why the slot has its own mutex.
    auto guard = co_await manager.tree_lock().read();
    const session::SessionTree& tree = manager.tree();
    {
        std::lock_guard lock(counted.mutex);
        if (counted.tokens && counted.session_id == manager.session_id() && counted.leaf == tree.current_leaf_id &&
            counted.entries == tree.entries.size())
            co_return *counted.tokens;
    }
    // Counted with the mutex released: two polls that both miss may each walk the branch, and they
    // store the same result.
    std::uint64_t tokens = estimate_branch_tokens(tree);
    std::lock_guard lock(counted.mutex);
    counted.session_id = manager.session_id();
    counted.leaf = tree.current_leaf_id;
    counted.entries = tree.entries.size();
    counted.tokens = tokens;
    co_return tokens;
}

}  // namespace

Value to_json(const AgentStatus& s) {
    auto text = [](const std::optional<std::string>& v) { return v ? Value(*v) : Value(); };
    Value v = Value::object();
    v["provider"] = text(s.provider);
    v["model"] = text(s.model);
    v["api_type"] = text(s.api_type);
    v["tool_mode"] = s.tool_mode;
    v["is_streaming"] = s.is_streaming;
    v["current_operation"] = s.current_operation;
    v["status"] = s.status;
    if (s.context_stats) {
        Value c = Value::object();
        c["current_tokens"] = s.context_stats->current_tokens;
        c["max_tokens"] = s.context_stats->max_tokens;
        c["percentage"] = s.context_stats->percentage;
        v["context_stats"] = c;
    } else {
        // The key is always present, with null when there are no figures.
        v["context_stats"] = nullptr;
    }
    v["debug_info"] = s.debug_info;
    return v;
}

// Gives 0 when there is no current leaf or no path to it, and skips path ids without an entry.
// Each entry is rounded down by itself: a 10-byte message, a 400-byte compaction summary and a
// branch summary give 2 + 100 + 50 = 152.
std::uint64_t estimate_branch_tokens(const session::SessionTree& tree) {
    if (!tree.current_leaf_id) return 0;
    auto path = session::TreeNavigator(tree).get_path_to(*tree.current_leaf_id);
    if (!path) return 0;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < path->size(); ++i) {
        const auto* entry = tree.get_entry((*path)[i]);
        if (!entry) continue;
        auto [tokens, kind] = entry_tokens(*entry);
        std::string id = entry_id(*entry);
        MAVO_LOG_TRACE(kLogTarget, "[Status] Path[{}]: {} ({})", i, id.substr(0, 8), kind);
        total += tokens;
    }
    return total;
}

ContextStats context_stats(std::uint64_t current_tokens, std::uint64_t max_tokens) {
    // A window of 0 gives 0 percent instead of a division by zero. The result is not capped: 16000
    // of 64000 gives 25, 96000 of 64000 gives 150.
    float pct = max_tokens == 0 ? 0.0f
                                : static_cast<float>(current_tokens) / static_cast<float>(max_tokens) * 100.0f;
    return {current_tokens, max_tokens, pct};
}

Task<std::expected<Value, std::string>> get_status(CommandContext) {
    const AppState& state = app_state();
    AgentStatus s;
    s.provider = co_await copy_of(state.provider);
    s.model = co_await copy_of(state.model);
    s.api_type = co_await copy_of(state.api_type);
    s.tool_mode = co_await copy_of(state.tool_mode);
    s.is_streaming = co_await copy_of(state.is_streaming);
    s.current_operation = co_await copy_of(state.current_operation);
    s.status = co_await copy_of(state.status);
    s.debug_info = co_await copy_of(state.debug_info);

    // The session and settings may be held for a long time (the end of a run
    // saves memory and compacts with model calls in between): once figures
    // exist, never wait for them, answer the last figures instead. Until the
    // first figures are measured there is nothing to answer with (the page's
    // start-up holds both while it opens the session), so the poll waits its
    // turn for them.
    auto& cache = *state.context_stats;
    bool have_figures = false;
    {
        std::lock_guard lock(cache.mutex);
        have_figures = cache.last.has_value();
    }
    auto manager_access = state.session_manager->try_lock();
    // `decltype` doesn't run the call, so this starts empty. The settings are tried only with the
    // manager in hand; a held `settings_access` therefore means that both are held.
    decltype(state.settings->try_lock()) settings_access;
    if (manager_access) settings_access = state.settings->try_lock();
    if (!have_figures && !settings_access) {
        // Keeps a manager lock that the try above already got and waits only for what is lacking,
        // in the same order: manager, then settings.
        if (!manager_access) manager_access.emplace(co_await state.session_manager->lock());
        settings_access.emplace(co_await state.settings->lock());
    }
    if (manager_access && settings_access) {
        auto& manager = **manager_access;
        auto& settings = **settings_access;
        std::optional<ContextStats> stats;
        if (manager.has_value()) {
            std::uint64_t fallback = settings.has_value() ? settings->default_context_tokens : 64000;
            // The model's own window comes first, then the default from the settings, then 64000.
            std::uint64_t window = manager->model ? manager->model->context_window : fallback;
            stats = context_stats(co_await branch_tokens(*manager), window);
        }
        // Taken only after the awaited count, so this mutex is never held across a suspension.
        // Without a manager, `stats` is empty and clears the stored figures, so the next poll may
        // wait for both locks again.
        std::lock_guard lock(cache.mutex);
        cache.last = stats;
        s.context_stats = stats;
    } else {
        std::lock_guard lock(cache.mutex);
        s.context_stats = cache.last;
    }
    co_return to_json(s);
}

namespace {

// Used for both the list and the event, so the page gets a notice in the same shape either way.
Value notice_value(const mavo_base::log::Notice& n) {
    Value v = Value::object();
    v["seq"] = n.seq;
    v["target"] = n.target;
    v["text"] = n.text;
    v["time"] = mavo_base::time::format_rfc3339_fixed(mavo_base::time::UtcTime::from_sys(n.time), 3);
    return v;
}

}  // namespace

Task<std::expected<Value, std::string>> get_notices(CommandContext, std::uint64_t after) {
    Value out = Value::array();
    for (const auto& n : mavo_base::log::notices_after(after)) out.push_back(notice_value(n));
    co_return out;
}

void relay_notices(const platform::AppHandle& app) {
    // The handler holds its own copy of `app`, so it doesn't depend on the caller's reference
    // after this returns.
    mavo_base::log::on_notice([app](const mavo_base::log::Notice& n) { app.emit("notice", notice_value(n)); });
}

}  // namespace mavo_agent_lib::commands::status

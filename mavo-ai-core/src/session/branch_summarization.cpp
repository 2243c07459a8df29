// Boost.Asio coroutine frames trip a false g++ 12 warning on their sized delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mavo_ai_core/session/branch_summarization.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "mavo_ai_core/session/compaction.hpp"
#include "mavo_base/json/writer.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/runtime/runtime.hpp"
#include "mavo_base/text/utf8.hpp"
#include "mavo_base/time/time.hpp"

namespace mavo_ai_core::session::branch_summarization {
namespace {

// Moves a session from one branch of its tree to another and can leave behind a model-written
// summary of the branch being left. The work runs in three steps: a plan records the current leaf
// and builds the prompt, a request sends that prompt to the model, and an apply step navigates and
// then adds the summary as a new leaf. The plan carries copies of what the request needs, so the
// tree lock is not held here while the model answers. The tree is shared state, read and changed
// under the manager's tree lock, and the session file, when there is one, is rewritten from it at
// the end.
constexpr std::string_view kSessionBranchSummarizationLog = "mavo_ai_core::session::branch_summarization";
namespace am = mavo_ai_agent;
namespace rt = mavo_base::runtime;
using mavo_ai_llm::ContentBlock;

// Gives None for an absent id and Some("abc") for abc, so the log can tell an absent id from an
// empty one.
std::string debug_opt(const std::optional<std::string>& s) {
    if (!s) return "None";
    std::string out = "Some(";
    mavo_base::json::append_quoted(out, *s);
    return out + ")";
}

// Joins the text blocks with newlines, and the thinking blocks too when asked, under a label;
// other kinds of block are skipped.
std::string message_text(const std::vector<ContentBlock>& blocks, bool thinking) {
    std::string out;
    bool first = true;
    for (const auto& b : blocks) {
        std::string piece;
        if (auto t = b.get_if<ContentBlock::Text>()) piece = t->text;
        else if (auto th = b.get_if<ContentBlock::Thinking>(); th && thinking) piece = "[Thinking]\n" + th->thinking;
        else continue;
        // The flag, not an empty output, decides on the separator: an empty first block followed
        // by "a" gives a newline and then "a".
        if (!first) out += '\n';
        out += piece;
        first = false;
    }
    return out;
}

}  // namespace

// Finds the entries that lie on the leaving path but not on the target's, oldest first, as copies
// that outlive the lock. The result is empty when there is no leaf to leave or when either path
// cannot be found.
BranchEntries collect_branch_entries(SessionManager& manager, const std::optional<std::string>& leaving_id,
                                     const std::string& target_id) {
    BranchEntries out;
    // Does not wait: if the lock cannot be had at once, the caller gets an empty result with no
    // ancestor.
    auto guard = manager.tree_lock().try_read();
    if (!guard) return out;
    if (!leaving_id) return out;
    if (*leaving_id == target_id) {
        out.common_ancestor = target_id;
        return out;
    }
    const SessionTree& tree = manager.tree();
    auto leaving = TreeNavigator(tree).get_path_to(*leaving_id);
    auto target = TreeNavigator(tree).get_path_to(target_id);
    if (!leaving || !target) return out;
    std::unordered_set<std::string> on_target(target->begin(), target->end());
    // The path runs from the root to the leaf, so the last match is the deepest shared entry. With
    // leaving a, b, c, d and target a, b, x, the ancestor goes from a to b and stays there.
    for (const auto& id : *leaving)
        if (on_target.contains(id)) out.common_ancestor = id;
    // Walks back from the leaf and stops before the ancestor: in the same example it takes d, then
    // c, and the reverse below restores c, d. If the target lies below the leaving leaf, that leaf
    // is itself the ancestor and nothing is collected.
    for (auto it = leaving->rbegin(); it != leaving->rend(); ++it) {
        if (out.common_ancestor && *it == *out.common_ancestor) break;
        if (const SessionEntry* e = tree.get_entry(*it)) out.entries.push_back(*e);
    }
    std::reverse(out.entries.begin(), out.entries.end());
    return out;
}

// Message texts are cut to bound the prompt, while earlier summaries go in whole. Entries and
// messages of other kinds add nothing.
std::string build_branch_summary_prompt(const std::vector<SessionEntry>& entries) {
    std::string conv;
    for (const auto& entry : entries) {
        if (auto m = entry.get_if<MessageEntry>()) {
            if (auto u = m->message.get_if<am::UserMessageData>()) {
                conv += fmt::format("User: {}\n\n", compaction::cut_text(message_text(u->content, false), 1000));
            } else if (auto a = m->message.get_if<am::AssistantMessageData>()) {
                conv += fmt::format("Assistant: {}\n\n",
                                    compaction::cut_text(message_text(a->content, true), 1000));
            } else if (auto t = m->message.get_if<am::ToolResultMessageData>()) {
                // Tool output gets a tighter limit, 500, than the 1000 for user and assistant
                // text.
                std::string text = compaction::cut_text(message_text(t->content, false), 500);
                conv += fmt::format("{}: {}\n\n", t->tool_name, compaction::cut_text(text, 1000));
            }
        } else if (auto c = entry.get_if<CompactionEntry>()) {
            conv += fmt::format("[Previous Summary: {}]\n\n", c->summary);
        } else if (auto b = entry.get_if<BranchSummaryEntry>()) {
            conv += fmt::format("[Branch Summary: {}]\n\n", b->summary);
        }
    }
    return fmt::format(
        "Please summarize the following branch of conversation that the user is navigating away from.\n\n"
        "## Conversation:\n{}\n\n## Instructions:\nCreate a concise summary of what was done in this branch. "
        "Focus on:\n1. What the user was trying to accomplish\n2. What progress was made\n3. Any important "
        "decisions or findings\n4. What was left unfinished\n\nKeep the summary brief but informative - it will "
        "be used as context when the user returns to this branch.\n\n## Summary:",
        conv);
}

Task<BranchSummaryPlan> plan_branch_summary(SessionManager& manager, const std::string& target_id, bool summarize) {
    BranchSummaryPlan plan;
    plan.target_id = target_id;
    {
        // The scope ends this read lock before the collecting function tries for its own.
        auto guard = co_await manager.tree_lock().read();
        plan.leaving = manager.tree().current_leaf_id;
    }
    MAVO_LOG_INFO(kSessionBranchSummarizationLog, "[Branch Summary] Navigate from {} to {}", debug_opt(plan.leaving), target_id);
    BranchEntries branch = collect_branch_entries(manager, plan.leaving, target_id);
    MAVO_LOG_INFO(kSessionBranchSummarizationLog, "[Branch Summary] Found {} entries to summarize, common ancestor: {}",
                  branch.entries.size(), debug_opt(branch.common_ancestor));
    if (summarize && !branch.entries.empty()) {
        // Model and key are set together or not at all. Without them the plan still stands, and
        // the navigation goes on without a summary.
        if (manager.model && manager.api_key) {
            plan.model = *manager.model;
            plan.api_key = *manager.api_key;
            plan.prompt = build_branch_summary_prompt(branch.entries);
        } else {
            MAVO_LOG_WARN(kSessionBranchSummarizationLog, "[Branch Summary] No model or API key available");
        }
    } else {
        MAVO_LOG_INFO(kSessionBranchSummarizationLog, "[Branch Summary] Skipping summary generation");
    }
    co_return plan;
}

// Three outcomes: no value when the plan has no model or key, an error when the request fails,
// otherwise the trimmed text. An answer of nothing but whitespace gives an empty string that still
// counts as a summary.
Task<CoreResult<std::optional<std::string>>> request_branch_summary(const BranchSummaryPlan& plan,
                                                                    mavo_base::runtime::CancelToken cancel) {
    using Out = CoreResult<std::optional<std::string>>;
    if (!plan.model || !plan.api_key) co_return Out(std::nullopt);
    MAVO_LOG_INFO(kSessionBranchSummarizationLog, "[Branch Summary] Generating summary...");
    auto answer = co_await compaction::request_summary(*plan.model, *plan.api_key, plan.prompt, cancel);
    if (!answer) {
        // The branch is dropped by the navigation; without its summary it
        // would be lost for nothing.
        MAVO_LOG_WARN(kSessionBranchSummarizationLog, "Failed to generate branch summary: {}", answer.error().to_string());
        co_return std::unexpected(answer.error());
    }
    std::string summary(mavo_base::text::trim(*answer));
    MAVO_LOG_INFO(kSessionBranchSummarizationLog, "[Branch Summary] Generated summary ({} chars): {}", summary.size(),
                  std::string(mavo_base::text::truncate_bytes(summary, 100)));
    co_return Out(std::move(summary));
}

Task<CoreResult<std::optional<BranchSummaryOutcome>>> apply_branch_summary(SessionManager& manager,
                                                                          const BranchSummaryPlan& plan,
                                                                          std::optional<std::string> summary) {
    using Out = CoreResult<std::optional<BranchSummaryOutcome>>;
    MAVO_LOG_INFO(kSessionBranchSummarizationLog, "[Branch Summary] Navigating to target...");
    // Navigation comes first because the summary entry takes the leaf current afterwards as its
    // parent. If it fails, no entry is added.
    auto messages = co_await manager.navigate_to(plan.target_id);
    if (!messages) co_return std::unexpected(messages.error());
    MAVO_LOG_INFO(kSessionBranchSummarizationLog, "[Branch Summary] Loaded {} messages", messages->size());
    if (!summary) co_return Out(std::nullopt);

    BranchSummaryEntry entry;
    entry.id = new_id();
    entry.timestamp = mavo_base::time::now();
    entry.from_id = plan.leaving.value_or(std::string());
    entry.summary = *summary;
    entry.from_hook = false;
    {
        // This write lock must end with its scope: the read lock taken below for saving would
        // otherwise wait on it forever.
        auto guard = co_await manager.tree_lock().write();
        SessionTree& tree = manager.tree();
        entry.parent_id = tree.current_leaf_id;
        tree.entries.insert_or_assign(entry.id, SessionEntry(entry));
        tree.current_leaf_id = entry.id;
        MAVO_LOG_INFO(kSessionBranchSummarizationLog, "[Branch Summary] Added BranchSummary to tree, new leaf: {}", entry.id.substr(0, 8));
    }
    // Without a persistence handle the new entry lives in memory only. If the rewrite fails, the
    // error is returned but the entry and the new leaf stay in the tree.
    if (SessionPersistence* file = manager.persistence_handle()) {
        auto guard = co_await manager.tree_lock().read();
        std::vector<SessionEntry> all;
        const SessionTree& tree = manager.tree();
        all.reserve(tree.entries.size());
        for (const auto& [id, e] : tree.entries) all.push_back(e);
        std::optional<std::string> leaf = tree.current_leaf_id;
        // The entry list is captured by reference, so it must live until the awaited rewrite ends.
        // The read lock is held that long too, and the list and leaf come from the same state of
        // the tree.
        auto rewrite = [file, &all, leaf] { return file->rewrite(all, leaf); };
        auto r = co_await rt::run_blocking(std::move(rewrite));
        if (!r) co_return std::unexpected(r.error());
    }
    co_return Out(BranchSummaryOutcome{*summary, entry});
}

// The request runs before anything moves, so a failed one returns its error with the session still
// at its old leaf. The target id is taken by value so that it lives in this coroutine's frame
// while the plan step refers to it.
Task<CoreResult<std::optional<BranchSummaryOutcome>>> navigate_with_summary(SessionManager& manager,
                                                                           std::string target_id, bool summarize,
                                                                           mavo_base::runtime::CancelToken cancel) {
    BranchSummaryPlan plan = co_await plan_branch_summary(manager, target_id, summarize);
    auto summary = co_await request_branch_summary(plan, cancel);
    if (!summary) co_return std::unexpected(summary.error());
    co_return co_await apply_branch_summary(manager, plan, std::move(*summary));
}

}  // namespace mavo_ai_core::session::branch_summarization

// Applying a stored workflow plan step by step, verifying with a health
// report, cancelling and resuming; the repair of a duplicated anchor.

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "mavo_base/error/os_error.hpp"
#include "mavo_ai_core/wiki/id.hpp"
#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_ai_core/wiki/index/workflow.hpp"
#include "mavo_ai_core/wiki/index/workflow_texts.hpp"
#include "mavo_ai_core/wiki/index/writeback.hpp"
#include "mavo_ai_core/wiki/paths.hpp"

namespace mavo_ai_core::wiki {

namespace json = mavo_base::json;
namespace texts = workflow_texts;

namespace index::workflow {

// ---------------------------------------------------------------------------
// Task locks

struct TaskLock::Entry {
    // Recursive, so a thread that already holds the task can lock it again; each lock needs its
    // own unlock.
    std::recursive_mutex mu;
    // Counts holders and waiters alike. It is guarded by g_tasks_mu, not by mu, and the entry is
    // erased when it drops to zero.
    std::size_t users = 0;
    // Set by a cancel while a run may hold the lock; the run stops before its
    // next step.
    std::atomic<bool> cancel_requested{false};
};

namespace {

// Guards the map and the users counts. It is held briefly and released before a task's own mutex
// is locked, so a long run on one task does not block lookups for others or a cancel request.
std::mutex g_tasks_mu;
std::unordered_map<std::string, std::unique_ptr<TaskLock::Entry>> g_tasks;

std::mutex g_hook_mu;
std::function<void(const std::string&, const WikiWorkflowOperation&)> g_before_step;

// The same task id in two wikis must not share a lock, so the root is part of the key. Normalising
// is purely textual: "/w/./a" and "/w/a" give the same key.
std::string task_key(const WikiIndex& ix, const std::string& task_id) {
    return ix.root().lexically_normal().string() + '\n' + task_id;
}

// Finds or creates the entry and registers the caller before it waits on the mutex. Without that
// early count, a holder that leaves could erase the entry under a waiting thread.
TaskLock::Entry* enter(const std::string& key) {
    std::lock_guard g(g_tasks_mu);
    auto& e = g_tasks[key];
    if (!e) e = std::make_unique<TaskLock::Entry>();
    ++e->users;
    return e.get();
}

// Call this after unlocking, since the last user to leave destroys the entry together with its
// mutex. The pointer must not be used afterwards.
void leave(const std::string& key, TaskLock::Entry* e) {
    std::lock_guard g(g_tasks_mu);
    if (--e->users == 0) g_tasks.erase(key);
}

}  // namespace

// Blocks until no other thread holds the task. The returned object owns both the lock and the user
// count, so it must be kept in a named variable for as long as the task is worked on.
TaskLock lock_task(const WikiIndex& ix, const std::string& task_id) {
    TaskLock l;
    l.key_ = task_key(ix, task_id);
    l.entry_ = enter(l.key_);
    l.entry_->mu.lock();
    return l;
}

// Clearing the source's entry makes its destructor do nothing, so the lock is released once.
TaskLock::TaskLock(TaskLock&& o) noexcept : key_(std::move(o.key_)), entry_(o.entry_) { o.entry_ = nullptr; }

TaskLock& TaskLock::operator=(TaskLock&& o) noexcept {
    if (this != &o) {
        // The old lock moves into a temporary that releases it at the end of this block, after the
        // new one has been taken over.
        TaskLock dead(std::move(*this));
        key_ = std::move(o.key_);
        entry_ = o.entry_;
        o.entry_ = nullptr;
    }
    return *this;
}

TaskLock::~TaskLock() {
    if (!entry_) return;
    // The unlock comes first because leave may destroy the mutex.
    entry_->mu.unlock();
    leave(key_, entry_);
}

void set_before_step_hook(std::function<void(const std::string&, const WikiWorkflowOperation&)> hook) {
    std::lock_guard g(g_hook_mu);
    g_before_step = std::move(hook);
}

namespace {

// Uses find, so that asking does not create an entry. The flag is read while g_tasks_mu is held,
// which keeps the entry from being erased in between.
bool cancel_requested(const WikiIndex& ix, const std::string& task_id) {
    std::lock_guard g(g_tasks_mu);
    auto it = g_tasks.find(task_key(ix, task_id));
    return it != g_tasks.end() && it->second->cancel_requested.load();
}

}  // namespace

// True from the moment a cancel raises its flag until it holds the task's lock and lowers it
// again.
bool cancel_pending(const WikiIndex& ix, const std::string& task_id) { return cancel_requested(ix, task_id); }

namespace {

void before_step(const std::string& task_id, const WikiWorkflowOperation& step) {
    std::function<void(const std::string&, const WikiWorkflowOperation&)> hook;
    {
        // The hook is copied and then called without the mutex, so it may take its time or even
        // install another hook without a deadlock.
        std::lock_guard g(g_hook_mu);
        hook = g_before_step;
    }
    if (hook) hook(task_id, step);
}

std::string fill(std::string_view format, std::string_view a) { return fmt::format(fmt::runtime(format), a); }

// A payload that is not an object, a missing key and a value that is not a string all give the
// same message, such as "rewrite-ref operation missing from".
std::expected<std::string, WikiError> payload_text(const json::Value& payload, const char* key, std::string_view what) {
    if (payload.is_object()) {
        auto it = payload.find(key);
        if (it != payload.end() && it->is_string()) return it->get<std::string>();
    }
    return std::unexpected(WikiError::other(fmt::format("{} operation missing {}", what, key)));
}

// Runs one step by its action name and returns a JSON result for the log. A string under "page" in
// that result is what the run collects as a changed page: write-block and assign-anchors supply
// one, rewrite-ref does not. An unknown action is an error, which fails that step and not the
// whole run.
std::expected<json::Value, WikiError> run_step(WikiIndex& ix, const WikiWorkflowOperation& step) {
    const auto& a = step.action;
    if (a == "write-block") {
        auto op = json::from_value<WriteBlockOp>(step.payload);
        if (!op) return std::unexpected(WikiError::other("json: " + op.error().message));
        auto r = writeback::write_block(ix, *op);
        if (!r) return std::unexpected(r.error());
        return json::Value{{"page", op->page}, {"result", json::to_value(*r)}};
    }
    if (a == "rewrite-ref") {
        auto from = payload_text(step.payload, "from", "rewrite-ref");
        if (!from) return std::unexpected(from.error());
        auto to = payload_text(step.payload, "to", "rewrite-ref");
        if (!to) return std::unexpected(to.error());
        auto n = writeback::rewrite_references(ix, *from, *to);
        if (!n) return std::unexpected(n.error());
        return json::Value{{"from", *from}, {"to", *to}, {"rewritten", *n}};
    }
    if (a == "assign-anchors") {
        auto page = payload_text(step.payload, "page", "assign-anchors");
        if (!page) return std::unexpected(page.error());
        auto ids = writeback::assign_anchors(ix, *page);
        if (!ids) return std::unexpected(ids.error());
        return json::Value{{"page", *page}, {"assigned", *ids}};
    }
    if (a == "fix-duplicate-anchor") {
        auto anchor = payload_text(step.payload, "anchor", "fix-duplicate-anchor");
        if (!anchor) return std::unexpected(anchor.error());
        auto r = fix_duplicate_anchor(ix, *anchor);
        if (!r) return std::unexpected(r.error());
        return json::to_value(*r);
    }
    // Changes no file; the description is handed back as the message.
    if (a == "manual") return json::Value{{"manual", true}, {"message", step.description}};
    return std::unexpected(WikiError::other("unsupported workflow operation: " + a));
}

// Set t.status before calling, as it goes into both the row and the event. The task is saved
// first, so if that fails no event is logged for a state that was not stored.
std::expected<void, WikiError> save_event(WikiIndex& ix, WikiWorkflowTask& t, std::string_view message,
                                          const std::optional<json::Value>& details) {
    t.updated_at = now_secs();
    if (auto r = save_task(ix, t); !r) return r;
    return add_event(ix, t.id, t.status, std::string(message), details);
}

// The run itself; the caller holds the task's lock.
std::expected<WikiWorkflowTask, WikiError> apply_locked(WikiIndex& ix, const std::string& task_id) {
    auto loaded = load_task(ix, task_id);
    if (!loaded) return std::unexpected(loaded.error());
    WikiWorkflowTask t = std::move(*loaded);
    // Finished and cancelled tasks are returned as stored, without a new event, so applying twice
    // does no harm to the log.
    if (t.status == WikiWorkflowStatus::Completed || t.status == WikiWorkflowStatus::Cancelled) return t;
    t.status = WikiWorkflowStatus::Applying;
    if (auto r = save_event(ix, t, texts::kEvApplyStarted, std::nullopt); !r) return std::unexpected(r.error());

    // Starts from the stored report, so the counts go on across runs: 2 steps applied before a
    // stop and 3 after it give 5.
    WikiWorkflowReport report = t.report;
    std::set<std::string> changed;
    for (auto& step : t.plan.operations) {
        // Steps already applied, failed or skipped are passed over, which is how a later run
        // carries on where an earlier one ended. The loop takes references, so the changes to a
        // step land in t.plan and are saved with the task.
        if (step.status != WikiWorkflowStepStatus::Pending) continue;
        if (cancel_requested(ix, t.id)) {
            // The cancel stops the run here: the remaining steps stay pending.
            t.status = WikiWorkflowStatus::Cancelled;
            if (auto r = save_event(ix, t, texts::kEvCancelled, std::nullopt); !r) return std::unexpected(r.error());
            return t;
        }
        before_step(t.id, step);
        auto result = run_step(ix, step);
        std::string message;
        std::optional<json::Value> details;
        // A failed step does not end the run. Its error is kept on the step, in the report and in
        // the event, and the next pending step is tried.
        if (result) {
            step.status = WikiWorkflowStepStatus::Applied;
            step.result = *result;
            step.error.reset();
            ++report.applied;
            if (auto it = result->find("page"); result->is_object() && it != result->end() && it->is_string())
                changed.insert(it->get<std::string>());
            message = fill(texts::kEvApplied, step.title);
            details = std::move(*result);
        } else {
            std::string text = result.error().display();
            step.status = WikiWorkflowStepStatus::Failed;
            step.error = text;
            ++report.failed;
            report.messages.push_back(fmt::format("{}: {}", step.title, text));
            message = fill(texts::kEvFailed, step.title);
            details = json::Value{{"error", text}};
        }
        // The running counts are stored with each step, so they survive a run that stops early.
        t.report = report;
        // The step's outcome is saved before its event, so a run killed in
        // between never runs the step again.
        t.updated_at = now_secs();
        if (auto r = save_task(ix, t); !r) return std::unexpected(r.error());
        if (auto r = add_event(ix, t.id, t.status, message, details); !r) return std::unexpected(r.error());
    }

    // An error from here on leaves the stored status at Verifying. Resuming then finds no pending
    // steps and repeats just the health check and the closing report.
    t.status = WikiWorkflowStatus::Verifying;
    if (auto r = save_event(ix, t, texts::kEvVerificationStarted, std::nullopt); !r) return std::unexpected(r.error());
    auto health = ix.health();
    if (!health) return std::unexpected(health.error());
    report.health_after = std::move(*health);
    report.pages_changed = sorted_page_list(changed);
    // Counted afresh over the whole plan; adding to the stored number would count the same steps
    // again on a resumed run.
    report.skipped = 0;
    for (const auto& step : t.plan.operations)
        if (step.status == WikiWorkflowStepStatus::Skipped) ++report.skipped;
    t.report = std::move(report);
    // With 3 steps applied and 1 failed the task ends as Partial. Failures of earlier runs count
    // too, since the report carries them over.
    t.status = t.report.failed == 0 ? WikiWorkflowStatus::Completed : WikiWorkflowStatus::Partial;
    t.error.reset();
    if (auto r = save_event(ix, t, texts::kEvCompleted, json::to_value(t.report)); !r) return std::unexpected(r.error());
    return t;
}

bool is_anchor_char(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '_';
}

// Where the line carries "^" + anchor as a block's own anchor: outside any
// "[[...]]" (a link's fragment names a block elsewhere) and not the start of
// a longer id. npos when it does not.
std::size_t own_anchor_at(std::string_view line, std::string_view anchor) {
    // With anchor "ab1" and the line "see [[Page#^ab1]] text ^ab1", the scan jumps from the "[["
    // at 4 past its "]]" to 17 and returns 23, the second '^'. In "^ab12" the '2' continues the
    // id, so that is no match. A "[[" that is not closed on the line is read as plain text.
    std::size_t i = 0;
    while (i < line.size()) {
        if (line.compare(i, 2, "[[") == 0) {
            std::size_t close = line.find("]]", i + 2);
            if (close != std::string_view::npos) {
                i = close + 2;
                continue;
            }
        }
        // With '^' as the last character, i + 1 equals the line's size, which compare accepts as
        // an empty rest.
        if (line[i] == '^' && line.compare(i + 1, anchor.size(), anchor) == 0) {
            std::size_t end = i + 1 + anchor.size();
            if (end >= line.size() || !is_anchor_char(line[end])) return i;
        }
        ++i;
    }
    return std::string_view::npos;
}

// No size limit is set, and every kind of read failure gives nullopt.
std::optional<std::string> read_file_text(const std::filesystem::path& p) {
    auto bytes = mavo_base::error::read_regular_file(p, UINT64_MAX);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

std::expected<WikiWorkflowTask, WikiError> apply(WikiIndex& ix, const std::string& task_id) {
    auto lock = lock_task(ix, task_id);
    return apply_locked(ix, task_id);
}

// Returns the task as it stands afterwards. A request that arrives during the last pending step is
// not seen by the loop, so the run finishes and the caller gets the finished task back.
std::expected<WikiWorkflowTask, WikiError> cancel(WikiIndex& ix, const std::string& task_id) {
    // Ask a run that may hold the task to stop, then wait for it: it ends
    // before its next step and leaves the task cancelled.
    const std::string key = task_key(ix, task_id);
    // This extra registration keeps the entry alive until the end of the function, beyond the
    // inner lock; e would otherwise dangle.
    TaskLock::Entry* e = enter(key);
    // Raised before waiting for the lock; raised after it, the run would already be over.
    e->cancel_requested = true;
    std::expected<WikiWorkflowTask, WikiError> out;
    {
        auto lock = lock_task(ix, task_id);
        // Lowered while the lock is held, so that a later run of the same task does not stop at
        // its first step.
        e->cancel_requested = false;
        auto loaded = load_task(ix, task_id);
        if (!loaded) {
            out = std::unexpected(loaded.error());
        } else {
            WikiWorkflowTask t = std::move(*loaded);
            // A task already at an end state, including one its own run has just cancelled, is
            // returned without a second event. In the other states the cancel is recorded here.
            switch (t.status) {
                case WikiWorkflowStatus::Completed:
                case WikiWorkflowStatus::Partial:
                case WikiWorkflowStatus::Failed:
                case WikiWorkflowStatus::Cancelled:
                    out = std::move(t);
                    break;
                default:
                    t.status = WikiWorkflowStatus::Cancelled;
                    if (auto r = save_event(ix, t, texts::kEvCancelled, std::nullopt); !r)
                        out = std::unexpected(r.error());
                    else
                        out = std::move(t);
            }
        }
    }
    // Done after the inner lock is gone, as this may destroy the entry.
    leave(key, e);
    return out;
}

std::expected<WikiWorkflowTask, WikiError> resume(WikiIndex& ix, const std::string& task_id) {
    auto lock = lock_task(ix, task_id);
    auto loaded = load_task(ix, task_id);
    if (!loaded) return std::unexpected(loaded.error());
    WikiWorkflowTask t = std::move(*loaded);
    // Since the lock is held, Applying or Verifying here means that no run in this process is
    // still at work on the task and an earlier one stopped midway.
    switch (t.status) {
        case WikiWorkflowStatus::Applying:
        case WikiWorkflowStatus::Verifying:
        case WikiWorkflowStatus::Partial:
            return apply_locked(ix, task_id);
        case WikiWorkflowStatus::Failed:
            t.status = WikiWorkflowStatus::Applying;
            t.error.reset();
            // Saved before the run because apply_locked loads the task again from the database.
            // The log then shows the resume ahead of the start of the run.
            if (auto r = save_event(ix, t, texts::kEvResumedAfterFailure, std::nullopt); !r)
                return std::unexpected(r.error());
            return apply_locked(ix, task_id);
        // Tasks not yet started, completed or cancelled are returned unchanged.
        default:
            return t;
    }
}

std::vector<std::string> sorted_page_list(const std::set<std::string>& pages) { return {pages.begin(), pages.end()}; }

// Keeps the anchor at its first listed location and gives every other one a fresh id: with three
// locations, at most two are changed. Files are edited first and the index is updated afterwards.
// An anchor that is not listed as duplicated is an error.
std::expected<FixDuplicateAnchorWorkflowResult, WikiError> fix_duplicate_anchor(WikiIndex& ix,
                                                                                 const std::string& anchor) {
    auto dups = ix.duplicate_anchors();
    if (!dups) return std::unexpected(dups.error());
    const DuplicateAnchor* entry = nullptr;
    for (const auto& d : *dups)
        if (d.id == anchor) entry = &d;
    if (!entry) return std::unexpected(WikiError::other("duplicate anchor not found: " + anchor));
    FixDuplicateAnchorWorkflowResult out;
    out.anchor = anchor;
    std::set<std::string> pages;
    for (std::size_t k = 1; k < entry->locations.size(); ++k) {
        const auto& loc = entry->locations[k];
        // The same path rule as every page writer (no link out, nothing in
        // the index folder).
        auto file = writeback::page_file(ix, loc.page);
        if (!file) return std::unexpected(file.error());
        const std::filesystem::path path = *file;
        // Under the page's lock, so a save of the same page cannot interleave
        // with this read-change-write.
        auto lock = writeback::lock_page(ix, loc.page);
        // Read, changed and written the one way a user's file is: an outside
        // save landing meanwhile makes the change again on its text.
        const std::string new_id = id::new_block_id();
        // The new id is made outside the callback, so a repeated call on newer text writes the
        // same id. Returning nullopt leaves the file as it is.
        auto changed = writeback::change_file(
            path, [&](std::optional<std::string_view> text) -> writeback::FileChangeResult {
                if (!text) return std::nullopt;
                auto lines = writeback::split_lines(*text);
                const std::size_t index = loc.line == 0 ? 0 : loc.line - 1;
                if (index >= lines.size()) return std::nullopt;
                const std::size_t at = own_anchor_at(lines[index], anchor);
                if (at == std::string::npos) return std::nullopt;
                // Starts one past the match to keep the '^' in front of the new id.
                lines[index].replace(at + 1, anchor.size(), new_id);
                std::string joined;
                for (std::size_t i = 0; i < lines.size(); ++i) {
                    if (i) joined += '\n';
                    joined += lines[i];
                }
                // The join writes '\n' only between lines, so one that ended the text is put back
                // here.
                if (!text->empty() && text->back() == '\n') joined += '\n';
                return joined;
            }, ix.root());
        if (!changed) {
            // A page that cannot be read is passed over, as it always was.
            if (!read_file_text(path)) continue;
            return std::unexpected(changed.error());
        }
        if (!*changed) continue;
        out.new_ids.push_back(new_id);
        pages.insert(loc.page);
        // Counts occurrences, while pages holds each page once: two on one page give 2 and 1.
        ++out.changed;
    }
    // Re-indexed once every occurrence has its new id, so each page takes
    // its rows under its own ids again. The page the index holds the old id
    // under is indexed again as well, in case its file changed since; a
    // round that fails for some pages is tried again while one succeeds.
    out.pages = sorted_page_list(pages);
    std::vector<std::string> left = out.pages;
    if (out.changed > 0) {
        if (auto holder = ix.get_block(anchor, false); holder && !pages.contains(holder->page_id))
            left.insert(left.begin(), holder->page_id);
    }
    // Each round must index at least one page or the loop returns the round's first error, so it
    // ends. If 1 of 3 pages fails, the next round tries that one alone, and a second failure is
    // final.
    while (!left.empty()) {
        std::vector<std::string> failed;
        std::optional<WikiError> error;
        for (const auto& page : left) {
            // Taken per page and released at the end of each pass, so this loop holds one page
            // lock at a time.
            auto lock = writeback::lock_page(ix, page);
            if (auto r = ix.upsert_page(ix.root() / page); !r) {
                failed.push_back(page);
                if (!error) error = r.error();
            }
        }
        if (failed.size() == left.size()) return std::unexpected(*error);
        left = std::move(failed);
    }
    return out;
}

}  // namespace index::workflow

std::expected<WikiWorkflowTask, WikiError> WikiIndex::workflow_apply(const std::string& id) {
    return index::workflow::apply(*this, id);
}
std::expected<WikiWorkflowTask, WikiError> WikiIndex::workflow_cancel(const std::string& id) {
    return index::workflow::cancel(*this, id);
}
std::expected<WikiWorkflowTask, WikiError> WikiIndex::workflow_resume(const std::string& id) {
    return index::workflow::resume(*this, id);
}

}  // namespace mavo_ai_core::wiki

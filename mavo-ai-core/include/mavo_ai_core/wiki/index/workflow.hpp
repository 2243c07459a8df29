#pragma once

// Wiki workflows as stored tasks: the plan, its steps, the report of applying
// it, the event log, and their store in the index database (tables
// wiki_workflow_tasks and wiki_workflow_events).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mavo_ai_core/wiki/error.hpp"
#include "mavo_ai_core/wiki/index/db.hpp"
#include "mavo_ai_core/wiki/index/query.hpp"
#include "mavo_base/json/json.hpp"

namespace mavo_ai_core::wiki {

class WikiIndex;

enum class WikiWorkflowKind { Ingest, Maintenance };
constexpr auto json_enum(WikiWorkflowKind) {
    return mavo_base::json::enum_texts("WikiWorkflowKind", "ingest", "maintenance");
}

enum class WikiWorkflowStatus {
    Importing,
    Analyzing,
    Planning,
    AwaitingConfirmation,
    Applying,
    Verifying,
    Completed,
    Partial,
    Failed,
    Cancelled,
};
constexpr auto json_enum(WikiWorkflowStatus) {
    return mavo_base::json::enum_texts("WikiWorkflowStatus", "importing", "analyzing", "planning",
                                       "awaiting_confirmation", "applying", "verifying", "completed", "partial",
                                       "failed", "cancelled");
}
// The stored text of a status.
std::string_view workflow_status_text(WikiWorkflowStatus s);
// Exact, case-sensitive: one of the ten texts, or none.
std::optional<WikiWorkflowStatus> parse_workflow_status(std::string_view text);
std::string_view workflow_kind_text(WikiWorkflowKind k);

enum class WikiWorkflowStepStatus { Pending, Applied, Skipped, Failed };
constexpr auto json_enum(WikiWorkflowStepStatus) {
    return mavo_base::json::enum_texts("WikiWorkflowStepStatus", "pending", "applied", "skipped", "failed");
}

struct WikiWorkflowOperation {
    std::string id;
    std::string action;
    std::string title;
    std::string description;
    mavo_base::json::Value payload;
    bool requires_confirmation = false;
    WikiWorkflowStepStatus status = WikiWorkflowStepStatus::Pending;
    std::optional<mavo_base::json::Value> result;
    std::optional<std::string> error;

    friend bool operator==(const WikiWorkflowOperation&, const WikiWorkflowOperation&) = default;
    static constexpr std::string_view json_name = "WikiWorkflowOperation";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = WikiWorkflowOperation;
        return std::tuple{field("id", &T::id),
                          field("action", &T::action),
                          field("title", &T::title),
                          field("description", &T::description),
                          field("payload", &T::payload),
                          field("requires_confirmation", &T::requires_confirmation, Read::Defaulted),
                          field("status", &T::status, Read::Defaulted),
                          field("result", &T::result, Read::Defaulted),
                          field("error", &T::error, Read::Defaulted)};
    }
};

struct WikiWorkflowPlan {
    std::string summary;
    std::vector<WikiWorkflowOperation> operations;
    std::vector<std::string> warnings;

    friend bool operator==(const WikiWorkflowPlan&, const WikiWorkflowPlan&) = default;
    static constexpr std::string_view json_name = "WikiWorkflowPlan";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = WikiWorkflowPlan;
        return std::tuple{field("summary", &T::summary, Read::Defaulted),
                          field("operations", &T::operations, Read::Defaulted),
                          field("warnings", &T::warnings, Read::Defaulted)};
    }
};

struct WikiWorkflowReport {
    std::uint64_t applied = 0;
    std::uint64_t skipped = 0;
    std::uint64_t failed = 0;
    std::vector<std::string> pages_changed;
    std::optional<WikiHealthReport> health_after;
    std::vector<std::string> messages;

    friend bool operator==(const WikiWorkflowReport&, const WikiWorkflowReport&) = default;
    static constexpr std::string_view json_name = "WikiWorkflowReport";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = WikiWorkflowReport;
        return std::tuple{field("applied", &T::applied, Read::Defaulted),
                          field("skipped", &T::skipped, Read::Defaulted),
                          field("failed", &T::failed, Read::Defaulted),
                          field("pages_changed", &T::pages_changed, Read::Defaulted),
                          field("health_after", &T::health_after, Read::Defaulted),
                          field("messages", &T::messages, Read::Defaulted)};
    }
};

// Built from a database row and only ever written.
struct WikiWorkflowTask {
    std::string id;
    WikiWorkflowKind kind = WikiWorkflowKind::Maintenance;
    WikiWorkflowStatus status = WikiWorkflowStatus::Planning;
    std::string title;
    std::optional<std::string> source_path;
    std::optional<std::string> source_page;
    std::optional<std::string> instructions;
    bool auto_apply = false;
    WikiWorkflowPlan plan;
    WikiWorkflowReport report;
    std::optional<std::string> error;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    friend bool operator==(const WikiWorkflowTask&, const WikiWorkflowTask&) = default;
    static constexpr std::string_view json_name = "WikiWorkflowTask";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = WikiWorkflowTask;
        return std::tuple{field("id", &T::id),
                          field("kind", &T::kind),
                          field("status", &T::status),
                          field("title", &T::title),
                          field("source_path", &T::source_path),
                          field("source_page", &T::source_page),
                          field("instructions", &T::instructions),
                          field("auto_apply", &T::auto_apply),
                          field("plan", &T::plan),
                          field("report", &T::report),
                          field("error", &T::error),
                          field("created_at", &T::created_at),
                          field("updated_at", &T::updated_at)};
    }
};

struct WikiWorkflowEvent {
    std::int64_t id = 0;
    std::string task_id;
    WikiWorkflowStatus status = WikiWorkflowStatus::Failed;
    std::string message;
    std::optional<mavo_base::json::Value> details;
    std::int64_t created_at = 0;

    friend bool operator==(const WikiWorkflowEvent&, const WikiWorkflowEvent&) = default;
    static constexpr std::string_view json_name = "WikiWorkflowEvent";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = WikiWorkflowEvent;
        return std::tuple{field("id", &T::id),           field("task_id", &T::task_id),
                          field("status", &T::status),   field("message", &T::message),
                          field("details", &T::details), field("created_at", &T::created_at)};
    }
};

struct WikiWorkflowStatusView {
    WikiWorkflowTask task;
    std::vector<WikiWorkflowEvent> events;

    friend bool operator==(const WikiWorkflowStatusView&, const WikiWorkflowStatusView&) = default;
    static constexpr std::string_view json_name = "WikiWorkflowStatusView";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = WikiWorkflowStatusView;
        return std::tuple{field("task", &T::task), field("events", &T::events)};
    }
};

// The result of a "fix-duplicate-anchor" step (made only as a JSON value).
struct FixDuplicateAnchorWorkflowResult {
    std::string anchor;
    std::uint64_t changed = 0;
    std::vector<std::string> new_ids;
    std::vector<std::string> pages;

    friend bool operator==(const FixDuplicateAnchorWorkflowResult&, const FixDuplicateAnchorWorkflowResult&) = default;
    static constexpr std::string_view json_name = "FixDuplicateAnchorWorkflowResult";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = FixDuplicateAnchorWorkflowResult;
        return std::tuple{field("anchor", &T::anchor), field("changed", &T::changed), field("new_ids", &T::new_ids),
                          field("pages", &T::pages)};
    }
};

// What a caller hands to the creation of an ingest task.
struct IngestWorkflowRequest {
    std::optional<std::string> source_path;
    std::optional<std::string> source_page;
    std::optional<std::string> title_hint;
    std::optional<std::string> instructions;
    // The import result's JSON form; its "page_id" / "extracted_path" may name
    // the source page.
    std::optional<mavo_base::json::Value> import;
    bool auto_apply = false;
};

struct MaintenanceWorkflowRequest {
    std::optional<std::string> instructions;
    bool auto_apply = false;
    bool full_reindex = false;
};

namespace index::workflow {

// The task of that id; any failure (no row, a statement or row failure) is
// Other "wiki workflow task not found: {id}".
std::expected<WikiWorkflowTask, WikiError> load_task(WikiIndex& ix, const std::string& id);
// Inserts the task, or overwrites every column of its row in place (its
// events stay). The caller sets updated_at.
std::expected<void, WikiError> save_task(WikiIndex& ix, const WikiWorkflowTask& task);
// Most recently updated first (ties: most recently created); the limit is
// bounded to 1..200.
std::expected<std::vector<WikiWorkflowTask>, WikiError> list_tasks(WikiIndex& ix, std::uint32_t limit);
// Appends one event stamped with the current time.
std::expected<void, WikiError> add_event(WikiIndex& ix, const std::string& task_id, WikiWorkflowStatus status,
                                         const std::string& message,
                                         const std::optional<mavo_base::json::Value>& details);
// The task's events, oldest first (empty for an unknown task).
std::expected<std::vector<WikiWorkflowEvent>, WikiError> list_events(WikiIndex& ix, const std::string& task_id);
// A to-do step for a person: action "manual", empty object payload, skipped.
WikiWorkflowOperation manual_operation(std::string id, std::string title, std::string description);

// ---------------------------------------------------------------------------
// Planning (deterministic plans; a model planner may later replace a stored
// plan).

// Lower-case ASCII letters and digits, every other run of characters one
// "-", no "-" at either end, at most 80 characters; "imported-source" when
// nothing is left.
std::string slug(std::string_view text);
// The plan of an ingest task: a source page and a concept seed from its
// source page, or the manual "inspect-source" step without one.
WikiWorkflowPlan ingest_plan(WikiIndex& ix, const WikiWorkflowTask& task);
// One step per finding of the health report.
WikiWorkflowPlan maintenance_plan(const WikiHealthReport& health);
// Stores a new ingest task with its plan and events ("awaiting_confirmation",
// or applied when the request says so).
std::expected<WikiWorkflowTask, WikiError> create_ingest(WikiIndex& ix, const IngestWorkflowRequest& req);
// Re-indexes, stores a new maintenance task, plans from the health report.
std::expected<WikiWorkflowTask, WikiError> create_maintenance(WikiIndex& ix, const MaintenanceWorkflowRequest& req);

// ---------------------------------------------------------------------------
// Apply, cancel, resume. Operations on one task are serialised: a second
// apply waits for the first and then finds no pending step; a cancel that
// lands during a run stops it before its next step (the rest stay pending,
// the task ends "cancelled").

std::expected<WikiWorkflowTask, WikiError> apply(WikiIndex& ix, const std::string& task_id);
std::expected<WikiWorkflowTask, WikiError> cancel(WikiIndex& ix, const std::string& task_id);
std::expected<WikiWorkflowTask, WikiError> resume(WikiIndex& ix, const std::string& task_id);
// Keeps the first occurrence of a duplicated anchor and gives each later
// block anchor a new id; fragments inside "[[...]]" are never rewritten.
std::expected<FixDuplicateAnchorWorkflowResult, WikiError> fix_duplicate_anchor(WikiIndex& ix,
                                                                                 const std::string& anchor);
std::vector<std::string> sorted_page_list(const std::set<std::string>& pages);

// Holds the run lock of one task (per wiki root and task id). Whoever
// rewrites a stored task's plan or status outside apply/cancel/resume (a
// model planner) takes it around its load-change-save.
class TaskLock {
public:
    struct Entry;
    TaskLock() = default;
    TaskLock(TaskLock&&) noexcept;
    TaskLock& operator=(TaskLock&&) noexcept;
    ~TaskLock();

private:
    friend TaskLock lock_task(const WikiIndex& ix, const std::string& task_id);
    std::string key_;
    Entry* entry_ = nullptr;
};
TaskLock lock_task(const WikiIndex& ix, const std::string& task_id);

// For tests: called before each pending step of a run, with the task id and
// the step (slows a run down or kills the process at a chosen step). Empty
// by default.
void set_before_step_hook(std::function<void(const std::string& task_id, const WikiWorkflowOperation& step)> hook);

// For tests: whether a cancel of the task is waiting for its run to stop, so a
// test can hold a step until the cancel has landed instead of guessing a time.
bool cancel_pending(const WikiIndex& ix, const std::string& task_id);

// Row mappers: a missing column or a value of the wrong type is Sql; unknown
// stored texts and unreadable JSON take their defaults.
std::expected<WikiWorkflowTask, WikiError> task_from_row(const Stmt& s);
std::expected<WikiWorkflowEvent, WikiError> event_from_row(const Stmt& s);

}  // namespace index::workflow

}  // namespace mavo_ai_core::wiki

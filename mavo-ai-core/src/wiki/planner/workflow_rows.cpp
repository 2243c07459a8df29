/*
 * Stores a finished planner plan on its workflow task row and records an event for it.
 * store_planner_plan takes the task lock, calls update_workflow_task_plan, adds the event only if
 * the row changed, and reads the task back. A task that has moved on to another status keeps its
 * plan, and the caller receives that task as it stands.
 */
#include "mavo_ai_core/wiki/planner/workflow_rows.hpp"

#include <sqlite3.h>

#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_base/log/log.hpp"

namespace mavo_ai_core::wiki::planner {

namespace core = mavo_ai_core::wiki;
namespace json = mavo_base::json;

namespace {
constexpr std::string_view kPlannerWorkflowRowsLog = "mavo_agent_lib::commands::wiki";
}

// Returns true if the plan was written and false if the task is missing or no longer in an
// accepted status; errors are kept for database failures.
std::expected<bool, core::WikiError> update_workflow_task_plan(core::WikiIndex& ix, const std::string& task_id,
                                                               const core::WikiWorkflowPlan& plan,
                                                               core::WikiWorkflowStatus status, bool auto_apply) {
    auto conn = ix.connection();
    if (!conn) return std::unexpected(conn.error());
    std::string plan_json;
    plan_json.reserve(128);
    plan_json = json::to_text(plan);
    // The status test and the write are one statement, so a cancel or an
    // apply that lands while the model answers is never overwritten.
    auto s = (*conn)->prepare(
        "UPDATE wiki_workflow_tasks\n"
        "         SET plan_json = ?, status = ?, auto_apply = ?, updated_at = ?\n"
        "         WHERE id = ? AND status IN ('planning', 'awaiting_confirmation')");
    if (!s) return std::unexpected(s.error());
    s->bind(1, plan_json)
        .bind(2, core::workflow_status_text(status))
        .bind(3, auto_apply)
        .bind(4, core::index::now_secs())
        .bind(5, task_id);
    if (auto r = s->run(); !r) return std::unexpected(r.error());
    // Must follow the update directly, because SQLite reports the count for the latest write on
    // this connection. Zero means that no row matched both id and status.
    if (sqlite3_changes((*conn)->raw()) > 0) return true;

    auto check = (*conn)->prepare("SELECT status FROM wiki_workflow_tasks WHERE id = ?");
    if (!check) return std::unexpected(check.error());
    check->bind(1, task_id);
    auto row = check->step();
    if (!row) return std::unexpected(row.error());
    // This lookup only serves the log message; a task that does not exist returns false without a
    // warning.
    if (*row) {
        std::string current = check->is_null(0) ? std::string() : check->text(0);
        MAVO_LOG_WARN(kPlannerWorkflowRowsLog, "[wiki_workflow] Task {} is {}; the planner's plan was not stored", task_id, current);
    }
    return false;
}

std::expected<void, core::WikiError> insert_workflow_event(core::WikiIndex& ix, const std::string& task_id,
                                                           core::WikiWorkflowStatus status, const std::string& message,
                                                           std::optional<json::Value> details) {
    return core::index::workflow::add_event(ix, task_id, status, message, details);
}

// Success does not prove that the plan was stored: when the update is refused, the result is still
// the current task, so a caller must look at its status and plan. Auto-apply is switched off with
// the write, leaving the task waiting for confirmation.
std::expected<core::WikiWorkflowTask, std::string> store_planner_plan(const std::string& task_id,
                                                                    const core::WikiWorkflowPlan& plan,
                                                                    const std::string& message, json::Value details) {
    auto ix = core::global_index();
    if (!ix) return std::unexpected(ix.error());
    // No apply, cancel or resume of the task runs between the status test
    // and the event.
    auto held = core::index::workflow::lock_task(**ix, task_id);
    // The held variable above has to live until the function returns, so that the event and the
    // final read also happen under the lock.
    auto updated = update_workflow_task_plan(**ix, task_id, plan, core::WikiWorkflowStatus::AwaitingConfirmation, false);
    if (!updated) return std::unexpected(updated.error().display());
    if (*updated) {
        auto event = insert_workflow_event(**ix, task_id, core::WikiWorkflowStatus::AwaitingConfirmation, message,
                                           std::move(details));
        if (!event) return std::unexpected(event.error().display());
    }
    auto back = (*ix)->workflow_task(task_id);
    if (!back) return std::unexpected(back.error().display());
    return std::move(*back);
}

}  // namespace mavo_ai_core::wiki::planner

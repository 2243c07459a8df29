#pragma once
// The planners' writes into the workflow tables: a task's plan replaced by
// a planner, and one more event in a task's log.

#include <expected>
#include <optional>
#include <string>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_ai_core/wiki/index/workflow.hpp"
#include "mavo_base/json/json.hpp"

namespace mavo_ai_core::wiki::planner {

// Replaces the plan, status and auto-apply flag of the task and stamps
// `updated_at`, but only while the task is still "planning" or
// "awaiting_confirmation": a task cancelled, applied or failed while a
// planner waited for the model keeps its state. True when the row was
// updated; false when no row took the plan (no such task, or one that moved
// on, which is logged as a warning).
std::expected<bool, mavo_ai_core::wiki::WikiError> update_workflow_task_plan(
    mavo_ai_core::wiki::WikiIndex& ix, const std::string& task_id, const mavo_ai_core::wiki::WikiWorkflowPlan& plan,
    mavo_ai_core::wiki::WikiWorkflowStatus status, bool auto_apply);

// Appends one event (details stored as compact JSON, NULL when none).
std::expected<void, mavo_ai_core::wiki::WikiError> insert_workflow_event(
    mavo_ai_core::wiki::WikiIndex& ix, const std::string& task_id, mavo_ai_core::wiki::WikiWorkflowStatus status,
    const std::string& message, std::optional<mavo_base::json::Value> details);

// Stores a planner's plan on the task of the global index: under the task's
// lock, the plan and "awaiting_confirmation" (only while the task still
// waits for a plan) and, when they were taken, the event `message` with
// `details`. Answers the task as stored afterwards. Blocking.
std::expected<mavo_ai_core::wiki::WikiWorkflowTask, std::string> store_planner_plan(
    const std::string& task_id, const mavo_ai_core::wiki::WikiWorkflowPlan& plan, const std::string& message,
    mavo_base::json::Value details);

}  // namespace mavo_ai_core::wiki::planner

#pragma once
// The model planner steps of the ingest and maintenance roads. The roads
// (src/wiki/workflow_start.cpp) create the task with the wiki's own
// deterministic plan and then await one of these; what they answer decides
// how the road goes on:
//   - none: no planner ran; the deterministic plan stands and no event is
//     written;
//   - a task: the planner stored its plan (and its "... plan ready" event);
//     the road goes on with that task;
//   - a failure text: the road writes the warning to the log and the
//     fallback event ("LLM ... planner failed; using deterministic plan",
//     details {"error": text}) and keeps the deterministic plan.
// A planner that rewrites the stored task holds
// index::workflow::lock_task(ix, task.id) around its load-change-save, so an
// apply or cancel of the same task cannot interleave with it.

#include "src/platform/ipc.hpp"
#include "src/support/runtime.hpp"

#include <expected>
#include <optional>
#include <string>

#include "mavo_ai_core/wiki/index/workflow.hpp"

namespace mavo_agent_lib::wiki {

using runtime::Task;

using PlannerStepResult = std::optional<std::expected<mavo_ai_core::wiki::WikiWorkflowTask, std::string>>;

// Ingest: runs only for a task with a source page and an application handle.
Task<PlannerStepResult> ingest_planner_step(std::optional<platform::AppHandle> app,
                                            mavo_ai_core::wiki::WikiWorkflowTask task,
                                            std::optional<std::string> instructions);
// Maintenance: runs only with an application handle.
Task<PlannerStepResult> maintenance_planner_step(std::optional<platform::AppHandle> app,
                                                 mavo_ai_core::wiki::WikiWorkflowTask task,
                                                 std::optional<std::string> instructions);

}  // namespace mavo_agent_lib::wiki

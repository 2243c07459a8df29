#pragma once
// The start roads of the wiki's ingest and maintenance workflows, shared by
// the page's commands and the agent's wiki tool: the index work runs on the
// blocking pool and the model planner step (src/wiki/planner_step.hpp) is
// awaited in between.

#include <expected>
#include <optional>
#include <string>

#include "mavo_ai_core/wiki/index/workflow.hpp"
#include "src/platform/ipc.hpp"
#include "src/support/runtime.hpp"

namespace mavo_agent_lib::wiki {

using runtime::Task;

// Imports the source, creates the ingest task with its deterministic plan,
// runs the planner step (with `app` and a source page), applies when
// `auto_apply`.
Task<std::expected<mavo_ai_core::wiki::WikiWorkflowTask, std::string>> start_ingest_workflow(
    std::optional<platform::AppHandle> app, std::string source_path, std::optional<std::string> instructions,
    bool auto_apply);
// Re-indexes, creates the maintenance task with its deterministic plan, runs
// the planner step (with `app`), applies when `auto_apply`.
Task<std::expected<mavo_ai_core::wiki::WikiWorkflowTask, std::string>> start_maintenance_workflow(
    std::optional<platform::AppHandle> app, std::optional<std::string> instructions, bool auto_apply,
    bool full_reindex);

}  // namespace mavo_agent_lib::wiki

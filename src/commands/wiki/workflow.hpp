#pragma once
// The wiki's workflow commands: stored ingest and maintenance tasks, their
// start roads, status, apply, cancel and resume, and the duplicate-anchor
// repair. The operations below are shared by the IPC commands and the
// agent's wiki tool; each blocking one runs on its caller's thread.

#include "src/commands/command.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mavo_ai_core/wiki/index/index.hpp"

namespace mavo_agent_lib::commands::wiki {

// What the window's duplicate-anchor fix answers (the repaired pages left out).
struct FixDuplicateAnchorResult {
    std::string anchor;
    std::uint64_t changed = 0;
    std::vector<std::string> new_ids;

    static constexpr std::string_view json_name = "FixDuplicateAnchorResult";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = FixDuplicateAnchorResult;
        return std::tuple{field("anchor", &T::anchor), field("changed", &T::changed), field("new_ids", &T::new_ids)};
    }
};

// ---------------------------------------------------------------------------
// Shared operations (blocking).

// The task and its events, oldest first; fails as a whole when either read
// fails.
std::expected<mavo_ai_core::wiki::WikiWorkflowStatusView, std::string> workflow_status(
    mavo_ai_core::wiki::WikiIndex& ix, const std::string& task_id);
std::expected<mavo_ai_core::wiki::WikiWorkflowTask, std::string> workflow_apply(mavo_ai_core::wiki::WikiIndex& ix,
                                                                                const std::string& task_id);
std::expected<mavo_ai_core::wiki::WikiWorkflowTask, std::string> workflow_cancel(mavo_ai_core::wiki::WikiIndex& ix,
                                                                                 const std::string& task_id);
std::expected<mavo_ai_core::wiki::WikiWorkflowTask, std::string> workflow_resume(mavo_ai_core::wiki::WikiIndex& ix,
                                                                                 const std::string& task_id);
// Keeps the first occurrence, gives the later block anchors new ids.
std::expected<FixDuplicateAnchorResult, std::string> fix_duplicate_anchor(mavo_ai_core::wiki::WikiIndex& ix,
                                                                          const std::string& anchor);

// ---------------------------------------------------------------------------
// The start roads (asynchronous: the index work runs on the blocking pool,
// the planner step is awaited in between).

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

// ---------------------------------------------------------------------------
// IPC commands.

// The stored tasks, most recently updated first; `limit` 50 when not given
// (the index bounds it to 1..200).
Task<std::expected<Value, std::string>> wiki_workflow_list(CommandContext ctx, std::optional<std::uint32_t> limit);
Task<std::expected<Value, std::string>> wiki_workflow_status(CommandContext ctx, std::string task_id);
Task<std::expected<Value, std::string>> wiki_workflow_apply(CommandContext ctx, std::string task_id);
Task<std::expected<Value, std::string>> wiki_workflow_cancel(CommandContext ctx, std::string task_id);
Task<std::expected<Value, std::string>> wiki_workflow_resume(CommandContext ctx, std::string task_id);
Task<std::expected<Value, std::string>> wiki_ingest_start(CommandContext ctx, std::string source_path,
                                                          std::optional<std::string> instructions,
                                                          std::optional<bool> auto_apply);
Task<std::expected<Value, std::string>> wiki_ingest(CommandContext ctx, std::string source_path);
Task<std::expected<Value, std::string>> wiki_maintenance_start(CommandContext ctx,
                                                               std::optional<std::string> instructions,
                                                               std::optional<bool> auto_apply,
                                                               std::optional<bool> full_reindex);
Task<std::expected<Value, std::string>> wiki_fix_duplicate_anchor(CommandContext ctx, std::string anchor);

}  // namespace mavo_agent_lib::commands::wiki

#pragma once
// The wiki's workflow commands: stored ingest and maintenance tasks, their
// start, status, apply, cancel and resume, and the duplicate-anchor repair.

#include "src/commands/command.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_ai_core/wiki/operations.hpp"
#include "src/wiki/workflow_start.hpp"

namespace mavo_agent_lib::commands::wiki {

// The operations shared with the agent's tool (blocking, on the caller's
// thread; mavo_ai_core/wiki/operations.hpp) and the start roads
// (src/wiki/workflow_start.hpp).
using mavo_ai_core::wiki::operations::fix_duplicate_anchor;
using mavo_ai_core::wiki::operations::FixDuplicateAnchorResult;
using mavo_ai_core::wiki::operations::workflow_apply;
using mavo_ai_core::wiki::operations::workflow_cancel;
using mavo_ai_core::wiki::operations::workflow_resume;
using mavo_ai_core::wiki::operations::workflow_status;
using mavo_agent_lib::wiki::start_ingest_workflow;
using mavo_agent_lib::wiki::start_maintenance_workflow;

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

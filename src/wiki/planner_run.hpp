#pragma once
// One model run for a wiki planner: a fresh agent without tools, on the chat
// agent's model and thinking level, with the system prompt of the UI
// language, in a planner session of its own. The chat agent, its session and
// the settings are only read, and no application-state lock is held while
// the model works.

#include <expected>
#include <optional>
#include <string>

#include "mavo_ai_core/wiki/index/workflow.hpp"
#include "mavo_ai_core/wiki/planner/run.hpp"
#include "mavo_base/runtime/executor.hpp"

namespace mavo_agent_lib::wiki {

using mavo_ai_core::wiki::planner::PlannerReply;

// `planner` ("ingest" or "maintenance") names the planner in the session
// failure texts. Failures: "Agent not initialized", "Failed to create {}
// planner session: ...", "Failed to save {} planner prompt: ...", the
// agent's error text, "Failed to save {} planner response: ...".
mavo_base::runtime::Task<std::expected<PlannerReply, std::string>> run_planner_model(std::string planner,
                                                                                   std::string system_prompt_en,
                                                                                   std::string system_prompt_zh,
                                                                                   std::string user_prompt);

// The wiki's two planners with the chat's model (run_planner_model).
mavo_base::runtime::Task<std::expected<mavo_ai_core::wiki::WikiWorkflowTask, std::string>> plan_ingest_with_llm(
    mavo_ai_core::wiki::WikiWorkflowTask task, std::string source_page, std::optional<std::string> instructions);
mavo_base::runtime::Task<std::expected<mavo_ai_core::wiki::WikiWorkflowTask, std::string>>
plan_maintenance_with_llm(mavo_ai_core::wiki::WikiWorkflowTask task, std::optional<std::string> instructions);

}  // namespace mavo_agent_lib::wiki

/*
 * Supplies the two planner steps as coroutines that ignore their arguments and finish with an
 * empty result, so whoever awaits either one must be ready to go on without a plan.
 */
#include "src/commands/wiki_workflow_planner.hpp"

namespace mavo_agent_lib::commands::wiki {

// No model planner yet: the wiki's deterministic plans stand.
Task<PlannerStepResult> ingest_planner_step(std::optional<platform::AppHandle>, mavo_ai_core::wiki::WikiWorkflowTask,
                                            std::optional<std::string>) {
    co_return std::nullopt;
}

Task<PlannerStepResult> maintenance_planner_step(std::optional<platform::AppHandle>,
                                                 mavo_ai_core::wiki::WikiWorkflowTask, std::optional<std::string>) {
    co_return std::nullopt;
}

}  // namespace mavo_agent_lib::commands::wiki

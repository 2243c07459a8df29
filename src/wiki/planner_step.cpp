/*
 * Decides whether a model planner runs at all and turns its outcome into the three-way answer the
 * roads work with. An empty optional is returned only when a precondition is missing; once the
 * planner has been called, both its task and its error come back inside a filled optional.
 */
#include "src/wiki/planner_step.hpp"

#include "src/wiki/planner_run.hpp"

namespace mavo_agent_lib::wiki {

Task<PlannerStepResult> ingest_planner_step(std::optional<platform::AppHandle> app,
                                            mavo_ai_core::wiki::WikiWorkflowTask task,
                                            std::optional<std::string> instructions) {
    if (!app || !task.source_page) co_return std::nullopt;
    // Copied out first, because the task that holds it is moved away in the next statement.
    std::string source_page = *task.source_page;
    auto planned = plan_ingest_with_llm(std::move(task), std::move(source_page), std::move(instructions));
    co_return PlannerStepResult(co_await std::move(planned));
}

Task<PlannerStepResult> maintenance_planner_step(std::optional<platform::AppHandle> app,
                                                 mavo_ai_core::wiki::WikiWorkflowTask task,
                                                 std::optional<std::string> instructions) {
    if (!app) co_return std::nullopt;
    auto planned = plan_maintenance_with_llm(std::move(task), std::move(instructions));
    // Wrapping the result keeps a planner failure distinct from "no planner ran", which is the
    // empty optional.
    co_return PlannerStepResult(co_await std::move(planned));
}

}  // namespace mavo_agent_lib::wiki

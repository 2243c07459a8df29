#pragma once
// The maintenance planner: the wiki's health and contents as the model sees
// them, the prompt, the model's answer read and cleaned, and that answer
// turned into the workflow plan of a maintenance task.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_ai_core/wiki/index/workflow.hpp"
#include "mavo_ai_core/wiki/planner_answers.hpp"
#include "mavo_base/runtime/executor.hpp"
#include "mavo_ai_core/wiki/planner/ingest.hpp"

namespace mavo_ai_core::wiki::planner {

struct MaintenanceContext {
    // Whole, as the index reports it; only the rendered text is capped.
    mavo_ai_core::wiki::WikiHealthReport health;
    std::vector<PageExcerpt> pages;  // at most 80, in page-id order
    std::vector<std::string> tags;   // at most 80, most used first
};

inline constexpr std::string_view kMaintenancePlannerSystemPromptEn =
    "You are a Wiki maintenance planner. Return strict JSON only, with no Markdown or explanation.";
inline constexpr std::string_view kMaintenancePlannerSystemPromptZh =
    "You are a Wiki maintenance planner. Return strict JSON only. The user interface language is Chinese.";

std::expected<MaintenanceContext, mavo_ai_core::wiki::WikiError> gather_maintenance_context(
    mavo_ai_core::wiki::WikiIndex& ix);
// The context block: health counts, capped finding lists, known pages and
// tags; the whole cut to 32000 characters.
std::string maintenance_context_text(const MaintenanceContext& context);
std::string maintenance_plan_prompt(const mavo_ai_core::wiki::WikiWorkflowTask& task,
                                    const std::optional<std::string>& instructions,
                                    const MaintenanceContext& context);

// Recommendations trimmed and cleaned; those without title or rationale
// dropped; at most 40.
std::vector<mavo_ai_core::wiki::LlmMaintenanceRecommendation> normalize_llm_maintenance_plan(
    std::vector<mavo_ai_core::wiki::LlmMaintenanceRecommendation> recommendations);
// "no JSON object found", the reader's text or "summary is empty".
std::expected<mavo_ai_core::wiki::LlmMaintenancePlan, std::string> parse_llm_maintenance_plan(std::string_view reply);

// The current plan's anchor repairs, then per recommendation a confident
// "rewrite-ref" to a target the wiki knows, else a manual review. The only
// failure is a source page that fails the page-path check.
std::expected<mavo_ai_core::wiki::WikiWorkflowPlan, std::string> maintenance_plan_to_workflow_plan(
    const mavo_ai_core::wiki::WikiWorkflowPlan& current_plan, const mavo_ai_core::wiki::LlmMaintenancePlan& plan,
    const MaintenanceContext& context, const std::optional<std::string>& agent_session_id,
    const std::optional<std::string>& model_id);

// The model's plan, asked through `model`, in place of the task's
// deterministic one ("LLM maintenance plan ready"), answering the task as
// stored; or one failure text, the task then left as it was.
mavo_base::runtime::Task<std::expected<mavo_ai_core::wiki::WikiWorkflowTask, std::string>>
plan_maintenance_with_llm(mavo_ai_core::wiki::WikiWorkflowTask task, std::optional<std::string> instructions,
                          PlannerModel model);

}  // namespace mavo_ai_core::wiki::planner

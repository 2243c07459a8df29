#pragma once
// One model run for a wiki planner, as the planners ask for it: the caller
// supplies the run (which model, which session, which language), the
// planners only build the prompt and read the answer.

#include <expected>
#include <functional>
#include <string>

#include "mavo_base/runtime/executor.hpp"

namespace mavo_ai_core::wiki::planner {

struct PlannerReply {
    // The text and thinking blocks of the last assistant message, joined
    // with "\n"; empty when the run produced none.
    std::string reply;
    // The planner session's id (stored as `agent_session_id`).
    std::string session_id;
    // The id of the model the run used.
    std::string model_id;
};

// Runs `user_prompt` with the system prompt of the interface's language
// (`system_prompt_en` or `system_prompt_zh`). `planner` ("ingest" or
// "maintenance") names the planner in the run's failure texts.
using PlannerModel = std::function<mavo_base::runtime::Task<std::expected<PlannerReply, std::string>>(
    std::string planner, std::string system_prompt_en, std::string system_prompt_zh, std::string user_prompt)>;

}  // namespace mavo_ai_core::wiki::planner

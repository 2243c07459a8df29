#pragma once
// One model run for a wiki planner: a fresh agent without tools, on the chat
// agent's model and thinking level, with the system prompt of the UI
// language, in a planner session of its own. The chat agent, its session and
// the settings are only read, and no application-state lock is held while
// the model works.

#include <expected>
#include <string>

#include "mavo_base/runtime/executor.hpp"

namespace mavo_agent_lib::commands::wiki {

struct PlannerReply {
    // The text and thinking blocks of the last assistant message, joined
    // with "\n"; empty when the run produced none.
    std::string reply;
    // The planner session's id (stored as `agent_session_id`).
    std::string session_id;
    // The id of the chat agent's model the run used.
    std::string model_id;
};

// `planner` ("ingest" or "maintenance") names the planner in the session
// failure texts. Failures: "Agent not initialized", "Failed to create {}
// planner session: ...", "Failed to save {} planner prompt: ...", the
// agent's error text, "Failed to save {} planner response: ...".
mavo_base::runtime::Task<std::expected<PlannerReply, std::string>> run_planner_model(std::string planner,
                                                                                   std::string system_prompt_en,
                                                                                   std::string system_prompt_zh,
                                                                                   std::string user_prompt);

}  // namespace mavo_agent_lib::commands::wiki

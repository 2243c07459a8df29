/*
 * Runs a single planner prompt through a throwaway agent and hands back the model's text. The chat
 * agent's state and loop settings are copied under a short lock, a new session takes the prompt
 * and the assistant messages, and the reply comes back with that session's id and the model's id.
 * The two planning functions at the end hold no logic of their own: they pass run_planner_model to
 * the core planners as the callback for reaching a model, so prompts and plan handling stay in the
 * core.
 */
#include "src/wiki/planner_run.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <vector>

#include "mavo_ai_agent/agent.hpp"
#include "mavo_ai_core/session/manager.hpp"
#include "mavo_ai_core/wiki/planner/ingest.hpp"
#include "mavo_ai_core/wiki/planner/maintenance.hpp"
#include "mavo_ai_core/wiki/planner/text.hpp"
#include "src/state/app_state.hpp"

namespace mavo_agent_lib::wiki {

using mavo_ai_llm::LlmMessage;
using mavo_ai_llm::LlmRole;
namespace planner = mavo_ai_core::wiki::planner;

// The strings are taken by value because this is a coroutine: its frame has to own them across
// every suspension, when a caller's references might already be gone.
mavo_base::runtime::Task<std::expected<PlannerReply, std::string>> run_planner_model(std::string planner,
                                                                                   std::string system_prompt_en,
                                                                                   std::string system_prompt_zh,
                                                                                   std::string user_prompt) {
    const AppState& st = app_state();

    // Copies only; each lock is let go before anything else is awaited.
    std::optional<mavo_ai_agent::AgentState> chat_state;
    std::optional<mavo_ai_agent::AgentLoopConfig> chat_config;
    {
        auto agent = co_await st.agent->lock();
        // An empty slot leaves both optionals empty; a filled one sets both.
        if (*agent) {
            chat_state = (*agent)->state();
            chat_config = (*agent)->build_loop_config();
        }
    }
    // This one test also covers the chat_config dereferences further down, since the two are only
    // ever set together.
    if (!chat_state) co_return std::unexpected(std::string("Agent not initialized"));
    // English is the default: settings that are not loaded, or any language other than exactly
    // "zh", leave this false.
    bool chinese = false;
    {
        auto settings = co_await st.settings->lock();
        chinese = settings->has_value() && (*settings)->language == "zh";
    }

    auto created = mavo_ai_core::session::SessionManager::create();
    if (!created)
        co_return std::unexpected(fmt::format("Failed to create {} planner session: {}", planner,
                                              created.error().to_string()));
    mavo_ai_core::session::SessionManager session = std::move(*created);
    PlannerReply out;
    out.session_id = session.session_id();
    out.model_id = chat_state->model.id;

    mavo_ai_agent::AgentState state;
    state.system_prompt = chinese ? std::move(system_prompt_zh) : std::move(system_prompt_en);
    state.model = chat_state->model;
    state.thinking_level = chat_state->thinking_level;
    // Without tools the model can only answer in text, so a planner run cannot change pages by
    // itself.
    state.tools.clear();
    auto agent = std::make_shared<mavo_ai_agent::Agent>(std::move(state));
    // The chat's provider set-up: its key lookup (with the refusal of a
    // model without a key) and retry schedule.
    agent->set_get_api_key(chat_config->get_api_key);
    agent->set_stream_fn(chat_config->stream_fn);
    agent->set_retry_policy(chat_config->retry);

    LlmMessage prompt;
    prompt.role = LlmRole::User;
    prompt.content.push_back(mavo_ai_llm::ContentBlock::text(std::move(user_prompt)));
    prompt.timestamp = mavo_ai_llm::now_utc();

    // The append takes over the message it is given, and the agent still needs the same prompt
    // afterwards, hence the copy.
    LlmMessage prompt_copy = prompt;
    // Saved before the model is asked, so a run that fails still leaves its prompt in the session.
    auto saved = co_await session.append_message(std::move(prompt_copy));
    if (!saved)
        co_return std::unexpected(fmt::format("Failed to save {} planner prompt: {}", planner,
                                              saved.error().to_string()));

    auto run = co_await agent->prompt(std::move(prompt));
    // The agent's error is passed on as it is, without the planner's name that the session
    // failures carry.
    if (!run) co_return std::unexpected(run.error().to_string());
    out.reply = planner::last_assistant_text(*run);

    // Other roles are skipped; the prompt was already stored above. A failed append ends the call
    // with an error and drops the reply: if the second of three assistant messages cannot be
    // saved, the first stays in the session and the caller gets only the failure text.
    for (const auto& message : *run) {
        if (message.role != LlmRole::Assistant) continue;
        LlmMessage copy = message;
        auto appended = co_await session.append_message(std::move(copy));
        if (!appended)
            co_return std::unexpected(fmt::format("Failed to save {} planner response: {}", planner,
                                                  appended.error().to_string()));
    }
    co_return out;
}

// Has the same name as the core function it forwards to; the planner:: qualifier is what keeps
// this from calling itself.
mavo_base::runtime::Task<std::expected<mavo_ai_core::wiki::WikiWorkflowTask, std::string>> plan_ingest_with_llm(
    mavo_ai_core::wiki::WikiWorkflowTask task, std::string source_page, std::optional<std::string> instructions) {
    co_return co_await planner::plan_ingest_with_llm(std::move(task), std::move(source_page), std::move(instructions),
                                                     run_planner_model);
}

mavo_base::runtime::Task<std::expected<mavo_ai_core::wiki::WikiWorkflowTask, std::string>>
plan_maintenance_with_llm(mavo_ai_core::wiki::WikiWorkflowTask task, std::optional<std::string> instructions) {
    co_return co_await planner::plan_maintenance_with_llm(std::move(task), std::move(instructions), run_planner_model);
}

}  // namespace mavo_agent_lib::wiki

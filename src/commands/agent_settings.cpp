// The chat driver's tool mode and model switch: each changes the agent only
// between runs (see agent_driver.hpp).

#include "src/commands/agent_driver.hpp"
#include "src/commands/mod.hpp"

#include "mavo_ai_core/config/models.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/runtime/runtime.hpp"

#include <fmt/format.h>

namespace mavo_agent_lib::commands {

Task<std::expected<void, std::string>> set_tool_mode(CommandContext ctx, std::string mode) {
    if (mode != "plan" && mode != "build") co_return std::unexpected(std::string("Invalid mode. Use 'plan' or 'build'"));
    const AppState& st = app_state();
    // The mode holds at once: every agent's tools check it at each call
    // (tool_sets.cpp), so a run under way, the chat's as well as a task's,
    // follows it from its next tool call on, and the status bar that shows
    // it tells the truth. The chat agent's tool list and prompt block are
    // replaced when its run has ended.
    co_await store(st.tool_mode, mode);
    bool is_zh = co_await driver::language_is_zh();
    {
        auto agent_turn = co_await st.agent_turn->lock();
        auto agent = co_await st.agent->lock();
        if (*agent) {
            // The mode chosen last: a switch made while this one waited for
            // the run to end has the final word.
            const std::string now = co_await copy_of(st.tool_mode);
            auto tools = tools_for_mode(now, working_folder(), ctx.app);
            (*agent)->set_system_prompt(insert_tool_mode_prompt((*agent)->state().system_prompt,
                                                                tool_mode_prompt(now, is_zh)));
            (*agent)->set_tools(std::move(tools));
        }
    }
    co_return std::expected<void, std::string>{};
}

namespace {

// Writes the selection into the settings file: only the three fields, so
// what another window saved meanwhile stays. The failure's text, logged and
// answered, names the file and the cause.
Task<std::expected<void, std::string>> save_model_settings(mavo_ai_core::config::Settings start, std::string provider,
                                                           std::string model_id, std::string api_type) {
    // Named first: g++ 12 mishandles such temporaries inside co_await.
    mavo_ai_core::config::Settings::Change change = [=](mavo_ai_core::config::Settings& s) {
        s.active_provider = provider;
        s.active_model = model_id;
        s.active_api_type = api_type;
    };
    auto saved = co_await mavo_ai_core::config::Settings::change_file(std::move(change), std::move(start));
    if (!saved) {
        auto text = fmt::format("[set_model] Failed to save settings: {}", saved.error().to_string());
        MAVO_LOG_ERROR(kTarget, "{}", text);
        co_return std::unexpected(std::move(text));
    }
    MAVO_LOG_INFO(kTarget, "[set_model] Settings saved successfully");
    co_return std::expected<void, std::string>{};
}

}  // namespace

Task<std::expected<void, std::string>> set_model(CommandContext, std::string provider, std::string model_id,
                                                 std::optional<std::string> api_type) {
    const AppState& st = app_state();
    MAVO_LOG_INFO(kTarget, "set_model called: provider={}, model_id={}, api_type={}", provider, model_id,
                  api_type ? "Some(\"" + *api_type + "\")" : std::string("None"));
    if (co_await copy_of(st.is_streaming)) co_return std::unexpected(std::string("Agent is busy, cannot change model"));
    auto loaded = co_await mavo_ai_core::config::ModelsConfig::load();
    if (!loaded) co_return std::unexpected("Failed to load models config: " + loaded.error().to_string());
    auto it = loaded->providers.find(provider);
    if (it == loaded->providers.end()) co_return std::unexpected(fmt::format("Provider {} not found", provider));
    std::vector<const mavo_ai_core::config::ModelConfig*> matches;
    for (const auto& m : it->second.models)
        if (m.id == model_id && (!api_type || m.api_type == *api_type)) matches.push_back(&m);
    if (matches.empty()) {
        if (api_type)
            co_return std::unexpected(
                fmt::format("Model {} with api_type {} not found in provider {}", model_id, *api_type, provider));
        co_return std::unexpected(fmt::format("Model {} not found in provider {}", model_id, provider));
    }
    if (matches.size() > 1) {
        std::string candidates;
        for (std::size_t i = 0; i < matches.size(); ++i) candidates += (i ? ", " : "") + matches[i]->api_type;
        co_return std::unexpected(fmt::format("Model {} in provider {} is ambiguous; specify api_type. Candidates: {}",
                                              model_id, provider, candidates));
    }
    mavo_ai_core::config::ModelConfig entry = *matches.front();
    ApiKeySetting key = model_key(entry);
    if (key.missing) {
        MAVO_LOG_WARN(kTarget, "API key setting '{}' resolved to empty", key.shown);
    }
    mavo_ai_llm::Model model = model_from_config(entry, provider, key.key);
    // The choice is saved first: a switch the file does not keep would be
    // gone after a restart while the window showed it, so a failed save
    // switches nothing and is answered.
    {
        auto settings = co_await st.settings->lock();
        if (settings->has_value()) {
            mavo_ai_core::config::Settings start = **settings;
            auto saved = co_await save_model_settings(std::move(start), provider, model_id, entry.api_type);
            if (!saved) co_return std::unexpected(saved.error());
            (**settings).active_provider = provider;
            (**settings).active_model = model_id;
            (**settings).active_api_type = entry.api_type;
        }
    }
    {
        auto agent_turn = co_await st.agent_turn->lock();
        auto agent = co_await st.agent->lock();
        if (*agent) {
            (*agent)->set_model(std::move(model));
            give_model_key(**agent, key);
        }
    }
    co_await store(st.provider, std::optional<std::string>(provider));
    co_await store(st.model, std::optional<std::string>(model_id));
    co_await store(st.api_type, std::optional<std::string>(entry.api_type));
    MAVO_LOG_INFO(kTarget, "Model set to {} from provider {} with api_type {}", model_id, provider, entry.api_type);
    co_return std::expected<void, std::string>{};
}

}  // namespace mavo_agent_lib::commands

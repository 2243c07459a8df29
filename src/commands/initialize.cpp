// Initialisation: the once-per-process start of settings, identity,
// providers, model registry, session and agent, and the settings load.

#include "src/commands/mod.hpp"
#include "src/shell_session/operations.hpp"

#include "src/state/app_state.hpp"
#include "src/commands/skills.hpp"
#include "src/commands/tasks.hpp"

#include "mavo_ai_core/config/paths.hpp"
#include "mavo_ai_core/config/settings.hpp"

#include "mavo_ai_core/config/models.hpp"
#include "mavo_ai_core/config/unreadable.hpp"
#include "mavo_ai_core/session/manager.hpp"
#include "mavo_ai_llm/lib/user_agent.hpp"
#include "mavo_ai_llm/providers/mod.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/runtime/executor.hpp"

#include <fmt/format.h>

namespace mavo_agent_lib::commands {

using mavo_ai_core::config::Settings;

namespace {

// Once per process, but only once it has worked: a failed attempt leaves the
// gate open so the page's next call tries again. Overlapping calls queue on
// the lock, so exactly one does the work and the others see its outcome.
struct InitGate {
    runtime::AsyncMutex mutex;
    bool done = false;
    std::vector<std::string> notices;
};

InitGate& init_gate() {
    static auto* gate = new InitGate();
    return *gate;
}

std::string debug_optional(const std::optional<std::string>& v) {
    return v ? "Some(\"" + *v + "\")" : std::string("None");
}

template <class T>
Task<void> store(const Field<T>& field, T value) {
    auto v = co_await field->lock();
    *v = std::move(value);
}

Task<std::expected<void, std::string>> initialize_once(const CommandContext& ctx, std::vector<std::string>& notices) {
    using namespace mavo_ai_core;
    // Named again: a unit built with the commands may also know a
    // `commands::config` namespace, which the directive alone leaves in front.
    namespace config = mavo_ai_core::config;
    const AppState& state = app_state();
    MAVO_LOG_INFO(kLogTarget, "Initializing Tarnel...");

    // The identity read runs beside the settings load.
    auto read_identity = [] { return config::paths::current_identity(); };
    auto identity_task = mavo_base::runtime::run_blocking(read_identity);
    auto identity_handle = mavo_base::runtime::spawn_with_handle(std::move(identity_task));
    Settings settings = co_await load_settings_task(&notices);
    std::string identity = co_await identity_handle.join();
    MAVO_LOG_INFO(kLogTarget, "Settings loaded: active_provider={}, active_model={}",
                  debug_optional(settings.active_provider), debug_optional(settings.active_model));
    MAVO_LOG_INFO(kLogTarget, "Current identity: {}", identity);
    std::optional<Settings> held = settings;
    co_await store(state.settings, std::move(held));
    co_await store(state.current_identity, identity);

    mavo_ai_llm::register_providers();

    config::ModelsConfig registry;
    if (auto loaded = co_await config::ModelsConfig::load()) {
        registry = std::move(*loaded);
    } else {
        MAVO_LOG_ERROR(kLogTarget, "Failed to load models config: {}", loaded.error().to_string());
        // The selector would show no models with no reason; the file itself
        // is left as it is.
        notices.push_back(fmt::format("Failed to load models config: {}; models.json was left unchanged and no "
                                      "models are listed until it is fixed",
                                      loaded.error().to_string()));
    }
    MAVO_LOG_INFO(kLogTarget, "Models config loaded: {} providers", registry.providers.size());

    auto created = session::SessionManager::create();
    if (!created) {
        // Every message would answer "Agent not initialized" with no way
        // out: say which folder and what the user can do about it.
        const std::string folder = config::paths::sessions_dir().string();
        std::string text = fmt::format(
            "{} (the sessions folder {} or a folder above it cannot be made or written). Make it a folder you own "
            "and may read and write (for example: chown -R \"$USER\" {} && chmod u+rwx {}), then restart Tarnel.",
            created.error().to_string(), folder, folder, folder);
        MAVO_LOG_ERROR(kLogTarget, "Failed to create session manager: {}", text);
        co_return std::unexpected(std::move(text));
    }
    session::SessionManager manager = std::move(*created);
    manager.context_window = settings.default_context_tokens;

    mavo_ai_agent::AgentState agent_state;
    ApiKeySetting key;
    if (settings.active_provider && settings.active_model) {
        const std::string& provider = *settings.active_provider;
        const std::string& model_id = *settings.active_model;
        MAVO_LOG_INFO(kLogTarget, "Configuring model: {} from provider: {}", model_id, provider);
        if (const auto* entry = find_model(registry, provider, model_id, settings.active_api_type)) {
            const auto& provider_entry = registry.providers.at(provider);
            if (provider_entry.user_agent) mavo_ai_llm::set_user_agent(*provider_entry.user_agent);
            key = model_key(*entry);
            mavo_ai_llm::Model model = model_from_config(*entry, provider, key.key);
            agent_state.model = model;
            manager.model = std::move(model);
            // Summaries are asked of the same model: without its key, none.
            if (!key.missing) manager.api_key = key.key;
        }
    }
    agent_state.system_prompt = tool_mode_prompt("build", settings.language == "zh");

    std::optional<session::SessionManager> held_manager(std::move(manager));
    co_await store(state.session_manager, std::move(held_manager));
    auto agent_ptr = std::make_shared<mavo_ai_agent::Agent>(std::move(agent_state));
    give_model_key(*agent_ptr, key);
    co_await store(state.agent, std::move(agent_ptr));

    std::filesystem::path cwd = working_folder();
    co_await shell_session::initialize_shell(cwd);

    {
        auto agent_turn = co_await state.agent_turn->lock();
        auto agent = co_await state.agent->lock();
        // A start begins in "build", unless the page switched to plan mode
        // before this point: the agent then gets what the page was told, the
        // plan block and read-only tools (the mode is read under the agent's
        // lock, which a switch holds while it changes it).
        std::string mode;
        {
            auto held = co_await state.tool_mode->lock();
            mode = *held;
        }
        auto tools = tools_for_mode(mode, cwd, ctx.app);
        if (*agent) {
            if (mode != "build")
                (*agent)->set_system_prompt(insert_tool_mode_prompt(
                    (*agent)->state().system_prompt, tool_mode_prompt(mode, settings.language == "zh")));
            (*agent)->set_tools(std::move(tools));
        }
    }
    co_await store(state.provider, settings.active_provider);
    co_await store(state.model, settings.active_model);
    co_await store(state.api_type, settings.active_api_type);

    // Two background loads nobody waits for: the task list, then the skills
    // (which extend the system prompt with the enabled skills' block). The
    // skills' slot is taken before initialize answers, so the page's first
    // get_skills waits for the load rather than finding no manager.
    mavo_base::runtime::spawn(tasks::load_tasks_task());
    co_await skills::start_skill_manager_load(settings.skills);

    MAVO_LOG_INFO(kLogTarget, "Tarnel initialized successfully");
    co_return std::expected<void, std::string>{};
}

}  // namespace

Task<std::expected<std::vector<std::string>, std::string>> initialize(CommandContext ctx) {
    InitGate& gate = init_gate();
    auto guard = co_await gate.mutex.lock();
    if (gate.done) {
        MAVO_LOG_INFO(kLogTarget, "Already initialized, skipping");
        co_return gate.notices;
    }
    std::vector<std::string> notices;
    auto result = co_await initialize_once(ctx, notices);
    if (!result) co_return std::unexpected(std::move(result.error()));
    gate.done = true;
    gate.notices = std::move(notices);
    co_return gate.notices;
}

Task<Settings> load_settings_task(std::vector<std::string>* notices) {
    auto loaded = co_await Settings::load();
    if (loaded) co_return std::move(*loaded);
    std::string line = "Failed to load settings, using defaults: " + loaded.error().to_string();
    MAVO_LOG_WARN(kLogTarget, "{}", line);
    // The held defaults are saved at the first change (the page sets the
    // theme at once): the user's file is kept before that can replace it.
    auto keep = [] { return mavo_ai_core::config::keep_unreadable_file(mavo_ai_core::config::paths::settings_file()); };
    auto kept = co_await mavo_base::runtime::run_blocking(keep);
    if (!kept) {
        MAVO_LOG_WARN(kLogTarget, "The unreadable settings file could not be kept: {}", kept.error().text());
        line += "; " + kept.error().text() + ", so it will not be replaced";
    } else if (*kept) {
        line += "; the unreadable file was kept as " + (*kept)->string();
    }
    if (notices) notices->push_back(std::move(line));
    co_return Settings::defaults();
}

}  // namespace mavo_agent_lib::commands

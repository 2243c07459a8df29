#include "src/commands/mod.hpp"
#include "src/commands/shell.hpp"

#include "src/state/app_state.hpp"
#include "src/commands/skills.hpp"
#include "src/commands/tasks.hpp"
#include "src/app/startup.hpp"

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

// The two appearance setters: one procedure, two parameter sets.
Task<std::expected<void, std::string>> set_setting(std::string value, std::string_view a, std::string_view b,
                                                   const char* invalid, std::string Settings::*field) {
    if (value != a && value != b) co_return std::unexpected(std::string(invalid));
    auto settings = co_await app_state().settings->lock();
    if (!settings->has_value()) co_return std::unexpected(std::string("Settings not loaded"));
    (**settings).*field = std::move(value);
    // The lock is held across the save, so saves never overlap.
    auto saved = co_await (**settings).save();
    if (!saved) co_return std::unexpected("Failed to save settings: " + saved.error().to_string());
    co_return std::expected<void, std::string>{};
}

Task<std::string> get_setting(std::string Settings::*field, std::string fallback) {
    auto settings = co_await app_state().settings->lock();
    co_return settings->has_value() ? (**settings).*field : fallback;
}

}  // namespace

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
        std::string text = created.error().to_string();
        MAVO_LOG_ERROR(kLogTarget, "Failed to create session manager: {}", text);
        co_return std::unexpected(std::move(text));
    }
    session::SessionManager manager = std::move(*created);
    manager.context_window = settings.default_context_tokens;

    mavo_ai_agent::AgentState agent_state;
    if (settings.active_provider && settings.active_model) {
        const std::string& provider = *settings.active_provider;
        const std::string& model_id = *settings.active_model;
        MAVO_LOG_INFO(kLogTarget, "Configuring model: {} from provider: {}", model_id, provider);
        if (const auto* entry = find_model(registry, provider, model_id, settings.active_api_type)) {
            const auto& provider_entry = registry.providers.at(provider);
            if (provider_entry.user_agent) mavo_ai_llm::set_user_agent(*provider_entry.user_agent);
            std::string key = api_key_from_env(entry->api_key_env);
            mavo_ai_llm::Model model = model_from_config(*entry, provider, key);
            agent_state.model = model;
            manager.model = std::move(model);
            manager.api_key = std::move(key);
        }
    }
    agent_state.system_prompt = tool_mode_prompt("build", settings.language == "zh");

    std::optional<session::SessionManager> held_manager(std::move(manager));
    co_await store(state.session_manager, std::move(held_manager));
    auto agent_ptr = std::make_shared<mavo_ai_agent::Agent>(std::move(agent_state));
    co_await store(state.agent, std::move(agent_ptr));

    std::filesystem::path cwd = working_folder();
    co_await shell::initialize_shell(cwd);

    auto tools = tools_for_mode("build", cwd, ctx.app);
    {
        auto agent_turn = co_await state.agent_turn->lock();
        auto agent = co_await state.agent->lock();
        if (*agent) (*agent)->set_tools(std::move(tools));
    }
    std::string mode = "build";
    co_await store(state.tool_mode, std::move(mode));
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

mavo_ai_llm::Api api_from_text(std::string_view api_type) {
    using mavo_ai_llm::Api;
    if (api_type == "anthropic-messages") return Api::AnthropicMessages;
    if (api_type == "anthropic-compat-messages") return Api::AnthropicCompatMessages;
    if (api_type == "deepseek") return Api::DeepSeekChat;
    if (api_type == "qwen") return Api::Qwen3Chat;
    if (api_type == "minimax") return Api::MiniMaxChat;
    return Api::OpenAiCompletions;
}

mavo_ai_llm::Model model_from_config(const mavo_ai_core::config::ModelConfig& entry, const std::string& provider,
                                     const std::string& api_key) {
    mavo_ai_llm::Model m;
    m.id = entry.id;
    m.name = entry.name;
    m.provider = provider;
    m.base_url = entry.base_url;
    m.api = api_from_text(entry.api_type);
    m.reasoning = entry.reasoning;
    m.vision = entry.vision;
    m.input = entry.input;
    // Prices stay per million tokens: the providers divide token counts by a
    // million before multiplying, so dividing here too would make every
    // reported cost a million times too small.
    m.cost.input = static_cast<double>(entry.cost.input);
    m.cost.output = static_cast<double>(entry.cost.output);
    m.cost.cache_read = static_cast<double>(entry.cost.cache_read);
    m.cost.cache_write = static_cast<double>(entry.cost.cache_write);
    m.cost.total = 0.0;
    m.context_window = entry.context_window;
    m.max_tokens = entry.max_tokens;
    // No key, no header: a request that needs one then fails at once with
    // the provider's "API key not found ..." instead of going out without
    // one (and being retried against a service that cannot answer it).
    if (api_key.empty()) m.headers = mavo_ai_llm::HeaderMap{};
    else m.headers = mavo_ai_llm::HeaderMap{{"Authorization", "Bearer " + api_key}};
    return m;
}

const mavo_ai_core::config::ModelConfig* find_model(const mavo_ai_core::config::ModelsConfig& registry,
                                                    const std::string& provider, const std::string& model_id,
                                                    const std::optional<std::string>& api_type) {
    auto it = registry.providers.find(provider);
    if (it == registry.providers.end()) return nullptr;
    for (const auto& m : it->second.models)
        if (m.id == model_id && (!api_type || m.api_type == *api_type)) return &m;
    return nullptr;
}

Task<std::expected<std::string, std::string>> get_current_identity(CommandContext) {
    auto id = co_await app_state().current_identity->lock();
    co_return std::string(*id);
}

Task<std::expected<std::string, std::string>> get_ui_theme(CommandContext) {
    co_return co_await get_setting(&Settings::theme, "light");
}

Task<std::expected<void, std::string>> set_ui_theme(CommandContext, std::string theme) {
    co_return co_await set_setting(std::move(theme), "dark", "light", "Invalid theme. Use 'dark' or 'light'",
                                   &Settings::theme);
}

Task<std::expected<std::string, std::string>> get_ui_language(CommandContext) {
    co_return co_await get_setting(&Settings::language, "en");
}

Task<std::expected<void, std::string>> set_ui_language(CommandContext, std::string language) {
    co_return co_await set_setting(std::move(language), "en", "zh", "Invalid language. Use 'en' or 'zh'",
                                   &Settings::language);
}

Task<std::expected<void, std::string>> quit_app(CommandContext ctx) {
    // No shutdown work of its own: the loop's end ends the process.
    ctx.app.exit(0);
    co_return std::expected<void, std::string>{};
}

}  // namespace mavo_agent_lib::commands

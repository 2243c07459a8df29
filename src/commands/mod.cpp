#include "src/commands/mod.hpp"

#include "src/app_state.hpp"
#include "src/lib/startup.hpp"

#include "mavo_ai_core/config/paths.hpp"
#include "mavo_ai_core/config/settings.hpp"

#include "mavo_base/fs/folders.hpp"

#include <atomic>

namespace mavo_agent_lib::commands {

using mavo_ai_core::config::Settings;

namespace {

std::atomic<bool> g_initialized{false};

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

Task<std::expected<void, std::string>> initialize(CommandContext) {
    // Once per process; every later call answers success and does nothing.
    if (g_initialized.exchange(true)) co_return std::expected<void, std::string>{};
    const AppState& state = app_state();
    // A missing or unreadable settings file gives the defaults.
    auto loaded = co_await Settings::load();
    Settings settings = loaded ? std::move(*loaded) : Settings::defaults();
    std::string identity = mavo_ai_core::config::paths::current_identity();
    {
        auto s = co_await state.settings->lock();
        *s = settings;
    }
    {
        auto id = co_await state.current_identity->lock();
        *id = identity;
    }
    {
        auto v = co_await state.tool_mode->lock();
        *v = "build";
    }
    {
        auto v = co_await state.provider->lock();
        *v = settings.active_provider;
    }
    {
        auto v = co_await state.model->lock();
        *v = settings.active_model;
    }
    {
        auto v = co_await state.api_type->lock();
        *v = settings.active_api_type;
    }
    // The agent, its session, providers, shell session and background loads
    // join here with the issues that bring them.
    co_return std::expected<void, std::string>{};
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

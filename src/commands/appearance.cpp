// The identity, appearance and quit commands.

#include "src/commands/mod.hpp"

#include "src/state/app_state.hpp"

#include "mavo_ai_core/config/settings.hpp"

namespace mavo_agent_lib::commands {

using mavo_ai_core::config::Settings;

namespace {

// The two appearance setters: one procedure, two parameter sets.
Task<std::expected<void, std::string>> set_setting(std::string value, std::string_view a, std::string_view b,
                                                   const char* invalid, std::string Settings::*field) {
    if (value != a && value != b) co_return std::unexpected(std::string(invalid));
    auto settings = co_await app_state().settings->lock();
    if (!settings->has_value()) co_return std::unexpected(std::string("Settings not loaded"));
    // The lock is held across the save, so saves never overlap. The change
    // is named first: g++ 12 mishandles such temporaries inside co_await.
    Settings::Change change = [&](Settings& s) { s.*field = value; };
    auto saved = co_await (**settings).update(std::move(change));
    if (!saved) co_return std::unexpected("Failed to save settings: " + saved.error().to_string());
    co_return std::expected<void, std::string>{};
}

Task<std::string> get_setting(std::string Settings::*field, std::string fallback) {
    auto settings = co_await app_state().settings->lock();
    co_return settings->has_value() ? (**settings).*field : fallback;
}

}  // namespace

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
    // What the session could not save before (a full disk) and holds in
    // memory is written first; when it still cannot be, the program stays
    // and says why, so nothing is dropped without a word. Otherwise no
    // shutdown work of its own: the loop's end ends the process.
    {
        auto manager = co_await app_state().session_manager->lock();
        if (manager->has_value())
            if (auto held = co_await (**manager).save_held(); !held)
                co_return std::unexpected(held.error().to_string());
    }
    ctx.app.exit(0);
    co_return std::expected<void, std::string>{};
}

}  // namespace mavo_agent_lib::commands

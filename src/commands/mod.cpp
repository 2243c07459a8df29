#include "src/commands/mod.hpp"

#include "src/app_state.hpp"
#include "src/lib/startup.hpp"

#include "mavo_base/fs/folders.hpp"

#include <atomic>

namespace mavo_agent_lib::commands {

namespace {
std::atomic<bool> g_initialized{false};
}

Task<std::expected<void, std::string>> initialize(CommandContext) {
    // Once per process; every later call answers success and does nothing.
    if (g_initialized.exchange(true)) co_return std::expected<void, std::string>{};
    const AppState& state = app_state();
    auto home = mavo_base::fs::home_dir();
    std::string identity = home ? read_identity(*home / ".tarnel" / "agent" / "settings.json") : "default";
    {
        auto id = co_await state.current_identity->lock();
        *id = identity;
    }
    // The agent, its session, providers, shell session and background loads
    // join here with the issues that bring them.
    co_return std::expected<void, std::string>{};
}

Task<std::expected<std::string, std::string>> get_current_identity(CommandContext) {
    auto id = co_await app_state().current_identity->lock();
    co_return std::string(*id);
}

Task<std::expected<void, std::string>> quit_app(CommandContext ctx) {
    // No shutdown work of its own: the loop's end ends the process.
    ctx.app.exit(0);
    co_return std::expected<void, std::string>{};
}

}  // namespace mavo_agent_lib::commands

#include "src/commands/config.hpp"

#include "src/app_state.hpp"

#include "mavo_ai_core/config/commands.hpp"

namespace mavo_agent_lib::commands::config {

namespace cfg = mavo_ai_core::config::commands;

namespace {

// The commands answer their result as JSON text; the page gets the value.
CommandOutcome outcome(cfg::CommandResult r) {
    if (!r) return std::unexpected(std::move(r.error()));
    Value v = Value::parse(*r, nullptr, false);
    if (v.is_discarded()) return std::unexpected(std::string("invalid result of the configuration command"));
    return v;
}

}  // namespace

Task<CommandOutcome> get_settings(CommandContext, Value) {
    cfg::ConfigState state = app_state().config_state();
    co_return outcome(co_await cfg::get_settings(std::move(state)));
}

Task<CommandOutcome> get_models_config(CommandContext, Value) { co_return outcome(co_await cfg::get_models_config()); }

Task<CommandOutcome> set_compaction_enabled(CommandContext, Value args) {
    cfg::ConfigState state = app_state().config_state();
    co_return outcome(co_await cfg::set_compaction_enabled(std::move(state), std::move(args)));
}

Task<CommandOutcome> add_custom_model(CommandContext, Value args) {
    co_return outcome(co_await cfg::add_custom_model(std::move(args)));
}

Task<CommandOutcome> update_model(CommandContext, Value args) {
    cfg::ConfigState state = app_state().config_state();
    co_return outcome(co_await cfg::update_model(std::move(state), std::move(args)));
}

Task<CommandOutcome> delete_model(CommandContext, Value args) {
    cfg::ConfigState state = app_state().config_state();
    co_return outcome(co_await cfg::delete_model(std::move(state), std::move(args)));
}

}  // namespace mavo_agent_lib::commands::config

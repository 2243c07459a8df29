#pragma once
// The configuration commands of the window (settings, model list, model
// editing, compaction switch), over the application state's shared handles.

#include "src/commands/command.hpp"

namespace mavo_agent_lib::commands::config {

Task<CommandOutcome> get_settings(CommandContext ctx, Value args);
Task<CommandOutcome> get_models_config(CommandContext ctx, Value args);
Task<CommandOutcome> set_compaction_enabled(CommandContext ctx, Value args);
Task<CommandOutcome> add_custom_model(CommandContext ctx, Value args);
Task<CommandOutcome> update_model(CommandContext ctx, Value args);
Task<CommandOutcome> delete_model(CommandContext ctx, Value args);

}  // namespace mavo_agent_lib::commands::config

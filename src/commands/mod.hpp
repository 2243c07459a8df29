#pragma once
// Initialisation, identity, appearance and quit commands.

#include "src/lib/dispatcher.hpp"

#include <expected>
#include <string>

namespace mavo_agent_lib::commands {

Task<std::expected<void, std::string>> initialize(CommandContext ctx);
Task<std::expected<std::string, std::string>> get_current_identity(CommandContext ctx);
Task<std::expected<std::string, std::string>> get_ui_theme(CommandContext ctx);
Task<std::expected<void, std::string>> set_ui_theme(CommandContext ctx, std::string theme);
Task<std::expected<std::string, std::string>> get_ui_language(CommandContext ctx);
Task<std::expected<void, std::string>> set_ui_language(CommandContext ctx, std::string language);
Task<std::expected<void, std::string>> quit_app(CommandContext ctx);

}  // namespace mavo_agent_lib::commands

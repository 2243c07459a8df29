#include "src/lib/dispatcher.hpp"

#include "src/commands/mod.hpp"

namespace mavo_agent_lib {

// One line per command; later issues add their families here.
std::vector<CommandEntry> command_table() {
    return {
        // initialisation, status and appearance
        command("initialize", commands::initialize),
        command("get_current_identity", commands::get_current_identity),
        command("get_ui_theme", commands::get_ui_theme),
        command("set_ui_theme", commands::set_ui_theme, "theme"),
        command("get_ui_language", commands::get_ui_language),
        command("set_ui_language", commands::set_ui_language, "language"),
        command("quit_app", commands::quit_app),
    };
}

}  // namespace mavo_agent_lib

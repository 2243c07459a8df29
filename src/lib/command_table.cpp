#include "src/lib/dispatcher.hpp"

#include "src/commands/mod.hpp"

namespace mavo_agent_lib {

// One line per command; later issues add their families here.
std::vector<CommandEntry> command_table() {
    return {
        // initialisation, status and appearance
        command("initialize", commands::initialize),
        command("get_current_identity", commands::get_current_identity),
        command("quit_app", commands::quit_app),
    };
}

}  // namespace mavo_agent_lib

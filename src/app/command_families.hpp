#pragma once
// The command table in parts of a few families each, compiled apart: each
// line instantiates its command's argument readers and call, and one file
// holding them all was the slowest of the build.

#include "src/app/dispatcher.hpp"

#include <vector>

namespace mavo_agent_lib::command_families {

// Initialisation, chat, memory, sessions, configuration, editor, skills,
// Feishu and scheduled tasks.
std::vector<CommandEntry> core();
// The wiki: reading, search, workflows, editing, import.
std::vector<CommandEntry> wiki();
// The shared shell session and the embedded browser.
std::vector<CommandEntry> shell_and_browser();

}  // namespace mavo_agent_lib::command_families

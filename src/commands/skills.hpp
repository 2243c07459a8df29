#pragma once
// The page's skill commands: list (after a rescan), create from the
// template, and run a skill in the chat; and the start-up load that fills
// the skill-manager slot and puts the skills block into the system prompt.

#include "src/commands/command.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace mavo_agent_lib::commands::skills {

// The folder name of a new skill: refuses what would leave the skills
// folder or name it ("", ".", "..", "/", "\" or NUL in it).
bool is_valid_skill_folder_name(std::string_view name);

runtime::Task<std::expected<Value, std::string>> get_skills(CommandContext ctx);
// The body of one skill (the list of get_skills carries none).
runtime::Task<std::expected<std::string, std::string>> get_skill_content(CommandContext ctx, std::string name);
runtime::Task<std::expected<std::string, std::string>> create_skill(CommandContext ctx, std::string name,
                                                                    std::string location, std::string template_text,
                                                                    std::string file_name);
runtime::Task<std::expected<void, std::string>> execute_skill(CommandContext ctx, std::string skill_name,
                                                              std::optional<std::string> args);

// Creates the manager, stores it, and with enabled names extends the chat
// agent's system prompt with the skills block.
runtime::Task<void> load_skill_manager_task(std::vector<std::string> enabled);

// The same load in the background, with the skill-manager slot already taken
// when this returns: skill commands that come meanwhile wait for the load.
runtime::Task<void> start_skill_manager_load(std::vector<std::string> enabled);

}  // namespace mavo_agent_lib::commands::skills

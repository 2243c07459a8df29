#pragma once
// The application's command module: initialisation and its loads
// (initialize.cpp), the model description of a registry entry
// (model_config.cpp), the system prompt's tool-mode block (prompt.cpp), the
// tool sets per mode (tool_sets.cpp), the identity, appearance and quit
// commands (appearance.cpp) and the memory commands (memory.cpp).

#include "src/commands/command.hpp"
#include "src/support/api_key.hpp"
#include "src/support/working_folder.hpp"

#include "mavo_ai_agent/agent.hpp"
#include "mavo_ai_agent/loop.hpp"
#include "mavo_ai_agent/tool.hpp"
#include "mavo_ai_core/config/models.hpp"
#include "mavo_ai_core/config/settings.hpp"
#include "mavo_ai_llm/lib/types.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavo_agent_lib::commands {

inline constexpr std::string_view kLogTarget = "mavo_agent_lib::commands";

// --- initialisation -------------------------------------------------------

// Once per process: settings, identity, providers, model registry, a new
// session and the agent with its model, prompt and tools. A failed call
// leaves the program uninitialised, so the next call tries again; calls that
// overlap wait for each other. Answers the start-up notices, one line each,
// that the page shows in its log (a settings or models file that could not be
// read); every later call answers the same lines.
Task<std::expected<std::vector<std::string>, std::string>> initialize(CommandContext ctx);

// The settings record from "settings.json"; the defaults (and a warning) when
// the file cannot be read or parsed; a missing file is created with them. A
// file that exists but cannot be read is kept beside it (see
// `keep_unreadable_file`) before anything replaces it; the line for the page
// is added to `notices` when given.
Task<mavo_ai_core::config::Settings> load_settings_task(std::vector<std::string>* notices = nullptr);

// The model description of a registry entry, for the provider named by the
// settings, with the key's "Authorization" header (none without a key).
using mavo_agent_lib::api_from_text;
mavo_ai_llm::Model model_from_config(const mavo_ai_core::config::ModelConfig& entry, const std::string& provider,
                                     const std::string& api_key);
// A registry entry's key, sent and shown and marked by one rule
// (src/support/api_key.hpp): its setting's, or its provider's own variable's
// only while it points at that provider's own address.
ApiKeySetting model_key(const mavo_ai_core::config::ModelConfig& entry);
// The agent's key lookup for a model's key: the provider is given that key
// whatever its own fallback would read (a variable of its own, a header).
// None for an empty key.
std::optional<mavo_ai_agent::GetApiKeyFn> api_key_lookup(std::string key);
// Gives the agent the model's key: the lookup, and for a model without one a
// stream that fails every request at once with `missing_key_text`, so that
// nothing is sent and the failure names what to set. Agents built from the
// chat's (a task's, a planner's) take both from its loop configuration.
void give_model_key(mavo_ai_agent::Agent& agent, const ApiKeySetting& key);
// The registry entry the settings select: the provider's first model with
// that id (and that API type when one is given).
const mavo_ai_core::config::ModelConfig* find_model(const mavo_ai_core::config::ModelsConfig& registry,
                                                    const std::string& provider, const std::string& model_id,
                                                    const std::optional<std::string>& api_type);

// --- system prompt --------------------------------------------------------

inline constexpr std::string_view kToolModeStart = "<!-- MAVO_TOOL_MODE_PROMPT_START -->";
inline constexpr std::string_view kToolModeEnd = "<!-- MAVO_TOOL_MODE_PROMPT_END -->";

// The tool-mode block for a mode ("plan" reads only; anything else builds)
// in English or Chinese, with the current identity's memory paths.
std::string tool_mode_prompt(std::string_view mode, bool is_chinese);
// `prompt` with its tool-mode part replaced by `block`; the memory and skills
// sections behind it are kept byte for byte.
std::string insert_tool_mode_prompt(std::string_view prompt, std::string_view block);

// --- tool sets ------------------------------------------------------------

// The tool names of a mode, in order.
std::vector<std::string> tool_names_for_mode(std::string_view mode);
// The default tool names of a scheduled task.
std::vector<std::string> default_tools();
// The agent's tools of a mode, built for a working folder: the mode's names
// through tools_from_names.
std::vector<mavo_ai_agent::AgentToolPtr> tools_for_mode(std::string_view mode, const std::filesystem::path& cwd,
                                                        const platform::AppHandle& app);
// The names of a list that an agent of the mode may have, in order: in
// "plan" mode the plan set's names (and names of no tool, which the builder
// skips with a warning); in any other mode all of them.
std::vector<std::string> tool_names_allowed(std::string_view mode, const std::vector<std::string>& names);
// The one builder of an agent's tools, for the mode the agent works in: the
// tools of a name list, in its order; an unknown name is skipped with a
// warning. In "plan" mode only the plan set's tools are built, whatever the
// names ask for, with the wiki and the analyzer in their read-only forms.
std::vector<mavo_ai_agent::AgentToolPtr> tools_from_names(std::string_view mode, const std::vector<std::string>& names,
                                                          const std::filesystem::path& cwd,
                                                          const platform::AppHandle& app);
// The folder the tools work in (src/support/working_folder.hpp).
using mavo_agent_lib::working_folder;

// --- identity, appearance, quit ------------------------------------------

Task<std::expected<std::string, std::string>> get_current_identity(CommandContext ctx);
Task<std::expected<std::string, std::string>> get_ui_theme(CommandContext ctx);
Task<std::expected<void, std::string>> set_ui_theme(CommandContext ctx, std::string theme);
Task<std::expected<std::string, std::string>> get_ui_language(CommandContext ctx);
Task<std::expected<void, std::string>> set_ui_language(CommandContext ctx, std::string language);
Task<std::expected<void, std::string>> quit_app(CommandContext ctx);

// --- memory ---------------------------------------------------------------

struct MemorySearchHit {
    std::string path;
    std::string snippet;
    double score = 0.0;
    std::uint64_t from_line = 0;
    std::uint64_t to_line = 0;
    bool operator==(const MemorySearchHit&) const = default;
};
Value to_json(const MemorySearchHit& hit);

// The lower-cased query split at every character that is not a letter or a
// digit; pieces under 2 bytes dropped; each kept once, in order.
std::vector<std::string> memory_query_terms(std::string_view query);
// The hits of one file's lines for a trimmed, lower-cased query.
void score_memory_lines(const std::string& label, std::string_view text, const std::string& query,
                        const std::vector<std::string>& terms, std::vector<MemorySearchHit>& hits);
// True when `path` is "MEMORY.md" or "memory/<name>.md" (either separator).
bool is_memory_label(std::string_view path);

Task<std::expected<std::string, std::string>> read_memory(CommandContext ctx);
// `expected`: the text the page read and edited; the save happens only while
// MEMORY.md still holds it. Without it, the file is replaced whatever it holds.
Task<std::expected<void, std::string>> write_memory(CommandContext ctx, std::string content,
                                                    std::optional<std::string> expected = std::nullopt);
Task<std::expected<void, std::string>> append_to_memory(CommandContext ctx, std::string content);
Task<std::expected<std::string, std::string>> read_today_memory(CommandContext ctx);
Task<std::expected<void, std::string>> append_daily_memory(CommandContext ctx, std::string content);
Task<std::expected<std::string, std::string>> read_memory_for_session(CommandContext ctx);
Task<std::expected<std::string, std::string>> get_memory_file_path_cmd(CommandContext ctx);
Task<std::expected<std::string, std::string>> get_today_memory_path_cmd(CommandContext ctx);
Task<std::expected<std::vector<std::string>, std::string>> list_memory_files(CommandContext ctx);
Task<std::expected<std::string, std::string>> read_memory_file(CommandContext ctx, std::string path);
Task<std::expected<Value, std::string>> search_memory(CommandContext ctx, std::string query,
                                                      std::optional<std::uint64_t> limit);

}  // namespace mavo_agent_lib::commands

#pragma once

// The `.tarnel` folder tree, the current identity and the start-up step that
// creates the tree and merges the first-run defaults into it.
//
// The path operations only compute paths; none creates a folder or checks
// that anything exists. Every identity-dependent path reads
// "current_identity" from settings.json afresh, so nothing is cached.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mavo_ai_core/error.hpp"

namespace mavo_ai_core::config::paths {

namespace fs = std::filesystem;

inline constexpr std::string_view kNoHomeText = "Could not find home directory";
inline constexpr std::string_view kDefaultIdentity = "default";
// The content of a new identities.json: ["default"] and a line feed.
inline constexpr std::string_view kDefaultIdentitiesText = "[\"default\"]\n";

// The user's home folder, or nothing when there is none.
std::optional<fs::path> home_dir();

// Writes "Could not find home directory" to the standard error stream and
// ends the process. Every path below goes through `agent_dir`, which calls it
// when there is no home folder.
[[noreturn]] void fail_no_home();

fs::path agent_dir();     // ~/.tarnel/agent
fs::path identity_dir();  // agent folder / current identity
fs::path settings_file(); // agent folder / settings.json
fs::path models_file();   // agent folder / models.json
fs::path sessions_dir();  // identity folder / sessions
fs::path export_dir();    // identity folder / export
fs::path memory_dir();    // identity folder / memory
fs::path workdir();       // identity folder / workdir

// The identity named by the text of a settings file: the string under
// "current_identity" exactly as stored (an empty string stays empty), or
// "default" when the text is not one JSON value, not an object, lacks the
// key, or holds another JSON kind under it.
std::string identity_from_settings_text(std::string_view text);

// The current identity, read afresh from settings.json; "default" when the
// file is missing, unreadable, not UTF-8 or not as above. Never fails.
std::string current_identity();

// The folders in which the installation ships its first-run defaults, in
// search order: `resources/defaults` beside the executable, then
// `<prefix>/share/tarnel/defaults` when the executable lives in `<prefix>/bin`.
// Folders relative to the current working folder are never searched, so a
// stray `defaults` folder cannot plant settings, a model registry or skills.
std::vector<fs::path> defaults_dirs();

// Creates the tree (agent folder with skills, tools and extensions; the
// identity folder with sessions, export, memory and workdir), merges the
// defaults and creates the wiki folders. Stops at the first failure.
std::expected<void, IoError> init_config_dirs();

// Copies the default files settings.json, models.json and identities.json
// where nothing exists yet (writing ["default"] when no identities.json is
// shipped), then merges the default folders default, skills, extensions and
// tools into the agent folder. The first overload searches `defaults_dirs()`.
std::expected<void, IoError> copy_defaults(const fs::path& agent_dir);
std::expected<void, IoError> copy_defaults(const fs::path& agent_dir,
                                           std::span<const fs::path> search_dirs);

// Merges `source` into `target`: creates `target` when missing, recurses into
// folders, copies a file only when nothing exists at its destination, and
// skips symbolic links.
std::expected<void, IoError> copy_dir_recursive(const fs::path& source, const fs::path& target);

}  // namespace mavo_ai_core::config::paths

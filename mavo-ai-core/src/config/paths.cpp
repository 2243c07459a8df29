/*
 * Works out where the agent's files live and prepares that folder tree at startup. The path
 * functions build on each other, from the home folder to the agent folder to the folder of the
 * identity named in settings.json, which is read again on each call. init_config_dirs creates the
 * folders, closes the tree to others, and then has copy_defaults fill in shipped files from the
 * folders that defaults_dirs finds next to the executable. Existing files are not overwritten, so
 * the whole sequence can run at every start.
 */
#include "mavo_ai_core/config/paths.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "config/file_io.hpp"
#include "config/log.hpp"
#include "mavo_ai_core/wiki/dirs.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/json/json.hpp"

namespace mavo_ai_core::config::paths {

namespace {

constexpr std::string_view kConfigPathsLog = "mavo_ai_core::config::paths";

std::unexpected<IoError> io_failure(const std::error_code& ec) {
    return std::unexpected(IoError::from_error_code(ec));
}

std::expected<void, IoError> create_dirs(const fs::path& dir) { return detail::create_private_dirs(dir); }

// The running executable's path, when the system tells it.
std::optional<fs::path> executable_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

// The first search folder holding `name` (anything at all for a file, a
// folder or a link to one for a folder).
std::optional<fs::path> find_default(std::span<const fs::path> search_dirs, std::string_view name,
                                     bool want_dir) {
    // The order of search_dirs is the priority: the first folder that has the entry wins, and
    // later ones are not merged in.
    for (const auto& dir : search_dirs) {
        fs::path candidate = dir / name;
        std::error_code ec;
        if (want_dir) {
            if (fs::is_directory(candidate, ec)) return candidate;
        } else if (detail::anything_at(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_dir() { return mavo_base::fs::home_dir(); }

// Ends the process and does not return, which is why agent_dir can use the home folder right after
// calling it.
void fail_no_home() {
    // The precision argument bounds the print by the view's size, as a string_view need not end in
    // a null character.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kNoHomeText.size()), kNoHomeText.data());
    std::fflush(stderr);
    std::exit(1);
}

fs::path agent_dir() {
    auto home = home_dir();
    if (!home) fail_no_home();
    return *home / ".tarnel" / "agent";
}

// Reads settings.json on each call, so a switch of identity shows at the next call. Code that
// needs several paths of one identity should take this once and build on it.
fs::path identity_dir() { return agent_dir() / current_identity(); }
fs::path settings_file() { return agent_dir() / "settings.json"; }
fs::path models_file() { return agent_dir() / "models.json"; }
fs::path sessions_dir() { return identity_dir() / "sessions"; }
fs::path export_dir() { return identity_dir() / "export"; }
fs::path memory_dir() { return identity_dir() / "memory"; }
fs::path workdir() { return identity_dir() / "workdir"; }

// Falls back to the default identity for text that does not parse, is not an object, or has no
// string under the key: {"current_identity": "work"} gives work, {"current_identity": 5} the
// default.
std::string identity_from_settings_text(std::string_view text) {
    auto value = mavo_base::json::parse(text);
    if (!value || !value->is_object()) return std::string(kDefaultIdentity);
    auto it = value->find("current_identity");
    if (it == value->end() || !it->is_string()) return std::string(kDefaultIdentity);
    return it->get<std::string>();
}

std::string current_identity() {
    auto text = mavo_base::error::read_text_file(settings_file());
    if (!text) return std::string(kDefaultIdentity);
    return identity_from_settings_text(*text);
}

// For /opt/app/bin/x the list is /opt/app/bin/resources/defaults, then
// /opt/app/share/tarnel/defaults. The second is added when the executable's folder is named "bin".
// With no known executable path the list is empty and copy_defaults finds no shipped files.
std::vector<fs::path> defaults_dirs() {
    std::vector<fs::path> dirs;
    auto exe = executable_path();
    if (!exe || !exe->has_parent_path()) return dirs;
    fs::path bin = exe->parent_path();
    dirs.push_back(bin / "resources" / "defaults");
    if (bin.filename() == "bin" && bin.has_parent_path()) {
        dirs.push_back(bin.parent_path() / "share" / "tarnel" / "defaults");
    }
    return dirs;
}

std::expected<void, IoError> init_config_dirs() {
    const fs::path agent = agent_dir();
    // These come first because creating them also creates ~/.tarnel, which the step after it
    // tightens.
    for (const fs::path& dir : {agent, agent / "skills", agent / "tools", agent / "extensions"}) {
        if (auto r = create_dirs(dir); !r) return r;
    }
    // The tree holds conversations, the log and API keys: a ~/.tarnel that
    // an earlier version or the umask left open to others is closed.
    if (auto tightened = mavo_base::fs::make_private(agent.parent_path()); !tightened) {
        detail::log_warn(kConfigPathsLog, fmt::format("Could not make {} private: {}", detail::quoted(agent.parent_path()),
                                              tightened.error().text()));
    } else if (*tightened) {
        detail::log_info(kConfigPathsLog, fmt::format("Made {} private to its owner", detail::quoted(agent.parent_path())));
    }
    // Taken once, so that the five folders belong to one identity even if the settings change
    // meanwhile.
    const fs::path identity = identity_dir();
    for (const fs::path& dir : {identity, identity / "sessions", identity / "export",
                                identity / "memory", identity / "workdir"}) {
        if (auto r = create_dirs(dir); !r) return r;
    }
    if (auto r = copy_defaults(agent); !r) return r;
    if (auto r = wiki::ensure_wiki_dirs(); !r) return r;
    detail::log_info(kConfigPathsLog, "Initialized wiki directories");
    detail::log_info(kConfigPathsLog, fmt::format("Initialized configuration directories at: {}", detail::quoted(agent)));
    return {};
}

std::expected<void, IoError> copy_defaults(const fs::path& agent) {
    auto dirs = defaults_dirs();
    return copy_defaults(agent, dirs);
}

std::expected<void, IoError> copy_defaults(const fs::path& agent, std::span<const fs::path> search_dirs) {
    constexpr std::array<std::string_view, 3> kFiles = {"settings.json", "models.json", "identities.json"};
    for (std::string_view name : kFiles) {
        const fs::path target = agent / name;
        // A file the user has, or a link in its place, is left alone.
        if (detail::anything_at(target)) continue;
        const mode_t mode = detail::kPrivateMode;
        if (auto source = find_default(search_dirs, name, /*want_dir=*/false)) {
            if (auto r = detail::copy_file_exclusive(*source, target, mode); !r) return r;
            detail::log_info(kConfigPathsLog, fmt::format("Copied default {} to {}", name, detail::quoted(target)));
        } else if (name == "identities.json") {
            if (auto r = detail::create_file_exclusive(target, kDefaultIdentitiesText, mode); !r) return r;
            detail::log_info(kConfigPathsLog, fmt::format("Created default {}", name));
        } else {
            detail::log_warn(kConfigPathsLog, fmt::format("Could not find default file: {}", name));
        }
    }
    constexpr std::array<std::string_view, 4> kDirs = {"default", "skills", "extensions", "tools"};
    // Folders are gone through even when they exist, so files new among the defaults arrive in an
    // old tree. A default file that the user deleted comes back the same way.
    for (std::string_view name : kDirs) {
        const fs::path target = agent / name;
        auto source = find_default(search_dirs, name, /*want_dir=*/true);
        if (!source) {
            detail::log_warn(kConfigPathsLog, fmt::format("Could not find default directory: {}", name));
            continue;
        }
        if (auto r = copy_dir_recursive(*source, target); !r) return r;
        detail::log_info(kConfigPathsLog, fmt::format("Copied default {} directory to {}", name, detail::quoted(target)));
    }
    return {};
}

// Adds what is missing from `target` and keeps what is there. A failure part way leaves the files
// copied so far, and a later run goes on from them.
std::expected<void, IoError> copy_dir_recursive(const fs::path& source, const fs::path& target) {
    if (!detail::anything_at(target)) {
        if (auto r = create_dirs(target); !r) return r;
    }
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) return io_failure(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return io_failure(ec);
        const fs::directory_entry& entry = *it;
        const fs::path dest = target / entry.path().filename();
        std::error_code sec;
        // symlink_status looks at the entry itself. Links are then skipped, so the copy cannot
        // leave the source tree or run in circles through a link to a parent folder.
        auto status = entry.symlink_status(sec);
        if (sec) return io_failure(sec);
        if (fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
            if (auto r = copy_dir_recursive(entry.path(), dest); !r) return r;
        } else if (!detail::anything_at(dest)) {
            // Private like the rest of the tree; a script keeps its owner's execute bit.
            const auto mode = (static_cast<mode_t>(status.permissions()) & 0700) | 0600;
            // The mode works out as 0700 for a source of 0755, and as 0600 for 0644 or 0444, so
            // the owner can write a copy of a read-only default.
            if (auto r = detail::copy_file_exclusive(entry.path(), dest, mode); !r) return r;
        }
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // the check inside it runs; the error is caught here.
    if (ec) return io_failure(ec);
    return {};
}

}  // namespace mavo_ai_core::config::paths

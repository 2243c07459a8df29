#pragma once

#include "mavo_base/log/file_writer.hpp"
// The program's entry and its life as a process: configuration folders,
// identity, log file, the web-view application with its dispatcher and
// set-up hook, and the two process-wide holders other parts read.

#include "src/support/runtime.hpp"
#include "src/platform/app_handle.hpp"
#include "src/platform/assets.hpp"
#include "src/platform/ipc.hpp"
#include "src/platform/webview.hpp"

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mavo_agent_lib {

namespace fs = std::filesystem;
using runtime::Task;

// The identity named by "current_identity" in the settings file, taken
// unchanged when it is a JSON string; "default" in every other case.
std::string read_identity(const fs::path& settings_file);

struct StartupPaths {
    fs::path agent_dir;  // home/.tarnel/agent
    std::string identity;
    fs::path logs_dir;   // agent_dir/identity/logs
    fs::path log_file;   // logs_dir/"mavo-agent.log"
};

StartupPaths startup_paths(const fs::path& home);

// Creates the logs folder (a failure there is ignored), keeps the previous
// run's log as "mavo-agent.log.1" (0600) when it holds anything, and opens
// the log file, fresh once the previous one is kept aside; a log is never
// emptied. The log stays
// locked while the process runs: a log that a running window writes is
// kept under the next free name (".2", ...) and never renamed over, and
// one that cannot be kept is added to instead of emptied.
std::expected<std::FILE*, std::string> open_log_file(const StartupPaths& paths);
// Moves the log at the log file's name aside (see open_log_file); false when
// the log there is a running window's and could not be moved.
bool keep_previous_log(const StartupPaths& paths);
// Where the previous run's log is kept: the log file's name with ".1".
fs::path previous_log_file(const StartupPaths& paths);

// Installs the process-wide log: standard output (coloured unless NO_COLOR)
// and a background writer in front of `file`, each passing errors and
// notices only.
// Releasing the guard writes what is queued and stops the writer.
std::expected<mavo_base::log::WriterGuard, std::string> install_log(std::FILE* file);

struct CommandLine {
    bool automation = false;  // WebDriver may drive the window (tests only)
};
CommandLine parse_command_line(int argc, char** argv);

// Runs the program; returns the process's exit status.
int run(const platform::AssetTable& assets, const CommandLine& cl);

// The set-up hook: stores the application handle for later use (see
// platform/app_handle.hpp).
void setup(platform::AppHandle app);
using platform::app_handle;
using platform::store_app_handle;

// The window manager's close of the main window and an end asked for by
// signal: what the session holds unsaved (a full disk refused it) is written
// first, as the page's quit does. When that fails, a close of the window asks
// the user before ending; a signal logs the failure and ends.
void close_requested(platform::AppHandle app, platform::CloseRequest why);

// The embedded browser's local file server port, empty until it starts.
struct PortHolder {
    std::mutex mutex;
    std::optional<std::uint16_t> port;
};
std::shared_ptr<PortHolder> local_file_server_port();

}  // namespace mavo_agent_lib

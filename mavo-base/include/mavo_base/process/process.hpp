#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mavo_base/error/os_error.hpp"

namespace mavo_base::process {

// What to run. The program is argv[0], found on PATH when it holds no "/";
// no shell is involved.
struct Command {
    std::vector<std::string> argv;
    // Working folder of the child; the caller's when empty.
    std::optional<std::filesystem::path> cwd;
    // Variables set on top of (or replacing) the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Variables removed from the inherited environment.
    std::vector<std::string> env_remove;
    // When set and exceeded, the child's whole process group is killed.
    std::optional<std::chrono::milliseconds> timeout;
    // Asked a few times a second while the child runs; true kills the
    // child's whole process group (a stop the user gave: a child waiting on
    // a named pipe would otherwise hold the caller forever).
    std::function<bool()> cancelled;
    // Send standard error into the same pipe as standard output, so `out`
    // holds both in the order they were written.
    bool merge_stderr = false;
};

// How a child ended: exactly one of `code` and `signal` is set.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    bool success() const noexcept { return code && *code == 0; }
    // "exit status: 1" or "signal: 9 (SIGKILL)".
    std::string to_string() const;
};

struct Output {
    ExitStatus status;
    std::string out;  // standard output (and standard error when merged)
    std::string err;  // standard error, empty when merged
    bool timed_out = false;
    bool cancelled = false;  // ended by `Command::cancelled`
};

// Runs a child to completion with standard input from /dev/null, reading its
// standard output and standard error together as they come. Blocks the
// calling thread: run it on the blocking pool. An error value means the child
// could not be started (program missing, not executable, bad working folder);
// its text is the OS error text. A child that started and failed is an Output
// whose status says so.
std::expected<Output, error::IoError> run(const Command& cmd);

}  // namespace mavo_base::process

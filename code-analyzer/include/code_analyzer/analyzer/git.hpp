#pragma once
// The one way git is run on a repository under analysis. Such a repository
// is not the user's own work as far as its configuration goes: it came in
// an archive, a shared folder or a clone, and its settings may name
// programs for git to run. Every git command goes through run_git, which
// turns all of them off, for the repository and its submodules alike.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "code_analyzer/analyzer/pipeline.hpp"

namespace code_analyzer::analyzer {

struct GitRun {
    bool ok = false;  // git exited with status 0
    std::string out;
    std::string err;
};

// The read-only commands run_git runs; any other is refused.
inline constexpr std::string_view kGitCommands[] = {"rev-parse", "diff", "ls-files", "config"};

// Runs `git <command> <args...>` in `project` with the repository's own
// programs off: no file-system monitor, hooks, pager, external diff or text
// conversion, every content filter its configuration names emptied whatever
// its name, no transport at all (a partial clone's missing object is never
// fetched, whatever protocol its remote names or allows), submodules' work
// trees never looked into (git would run their own filters and monitor
// there), no recursion into submodules, and no GIT_ variable or pager of the
// caller's environment. Fails when git cannot be
// started ("Failed to run git under {project}"), when it is older than 2.31
// (it would not take the settings that turn the programs off), or the
// command is not one of kGitCommands; a git that ran and failed is a GitRun whose `ok` is false.
// The repository may also make git wait without end (a named pipe as its
// ignore file, attributes file or excludes file): when `cancelled` answers
// true, git is ended and the run fails as "Analysis stopped".
std::expected<GitRun, AnalyzerError> run_git(std::string_view project, std::string_view command,
                                             std::vector<std::string> args,
                                             const std::function<bool()>& cancelled = {});

}  // namespace code_analyzer::analyzer

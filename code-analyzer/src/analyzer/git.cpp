#include "code_analyzer/analyzer/git.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mavo_base/process/process.hpp"

extern char** environ;

namespace code_analyzer::analyzer {

namespace {

// The options that keep git from running a program the repository names.
// Command-line settings take precedence over every configuration file and
// reach the git processes started for submodules too. Optional locks are
// off so that a read never writes the index.
std::vector<std::string> safe_prefix(std::string_view project) {
    return {"git",
            "--no-pager",
            "--no-optional-locks",
            "-c", "core.fsmonitor=false",
            "-c", "core.hooksPath=/dev/null",
            "-c", "core.pager=cat",
            "-c", "core.quotePath=false",
            "-c", "protocol.allow=never",
            "-c", "submodule.recurse=false",
            "-C", std::string(project)};
}

// The caller's environment may point git elsewhere (GIT_DIR, GIT_CONFIG_*)
// or name a program (GIT_EXTERNAL_DIFF, GIT_PAGER, GIT_SSH_COMMAND): none of
// it reaches the child.
std::vector<std::string> inherited_git_variables() {
    std::vector<std::string> out = {"PAGER"};
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        std::string_view name = entry.substr(0, eq);
        if (name.starts_with("GIT_")) out.emplace_back(name);
    }
    return out;
}

std::expected<GitRun, AnalyzerError> spawn(std::string_view project, std::vector<std::string> argv,
                                           const std::function<bool()>& cancelled) {
    mavo_base::process::Command cmd;
    cmd.argv = std::move(argv);
    cmd.env_remove = inherited_git_variables();
    cmd.env = {{"GIT_TERMINAL_PROMPT", "0"}};
    cmd.cancelled = cancelled;
    auto run = mavo_base::process::run(cmd);
    if (!run) return std::unexpected(AnalyzerError{fmt::format("Failed to run git under {}", project), run.error().text()});
    if (run->cancelled) return std::unexpected(AnalyzerError{"Analysis stopped", {}, true});
    return GitRun{run->status.success(), std::move(run->out), std::move(run->err)};
}

// The names of the content filter drivers the repository's configuration
// defines ("filter.<name>.clean" and the like): a command that compares the
// work tree with the index runs their commands unless each is emptied.
std::vector<std::string> filter_drivers(std::string_view project, const std::function<bool()>& cancelled) {
    auto argv = safe_prefix(project);
    for (const char* a : {"config", "-z", "--name-only", "--get-regexp", R"(^filter\..*\.(clean|smudge|process|required)$)"})
        argv.emplace_back(a);
    auto run = spawn(project, std::move(argv), cancelled);
    std::vector<std::string> out;
    if (!run || !run->ok) return out;
    std::size_t start = 0;
    while (start < run->out.size()) {
        auto end = run->out.find('\0', start);
        if (end == std::string::npos) end = run->out.size();
        std::string key = run->out.substr(start, end - start);
        start = end + 1;
        // Newline-separated value lines do not come with --name-only.
        if (const auto nl = key.find('\n'); nl != std::string::npos) key.resize(nl);
        const auto last = key.rfind('.');
        if (!key.starts_with("filter.") || last == std::string::npos || last <= 7) continue;
        std::string name = key.substr(7, last - 7);
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
    return out;
}

}  // namespace

std::expected<GitRun, AnalyzerError> run_git(std::string_view project, std::string_view command,
                                             std::vector<std::string> args, const std::function<bool()>& cancelled) {
    if (std::find(std::begin(kGitCommands), std::end(kGitCommands), command) == std::end(kGitCommands))
        return std::unexpected(AnalyzerError{fmt::format("git {} is not run on an analysed repository", command),
                                             std::nullopt});
    auto argv = safe_prefix(project);
    if (command != "config" && command != "rev-parse") {
        // What reads the work tree reads it without the repository's
        // filters (a submodule's are never reached: see below).
        for (const auto& d : filter_drivers(project, cancelled)) {
            for (const char* part : {"clean", "smudge", "process"}) {
                argv.emplace_back("-c");
                argv.push_back(fmt::format("filter.{}.{}=", d, part));
            }
            argv.emplace_back("-c");
            argv.push_back(fmt::format("filter.{}.required=false", d));
        }
    }
    argv.emplace_back(command);
    if (command == "diff") {
        // A submodule's work tree would be compared by a git started in it,
        // under its own configuration (filters, monitor): "dirty" looks only
        // at the commit the repository records for it, which still shows a
        // submodule moved to another commit.
        for (const char* a : {"--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty"}) argv.emplace_back(a);
    }
    for (auto& a : args) argv.push_back(std::move(a));
    return spawn(project, std::move(argv), cancelled);
}

}  // namespace code_analyzer::analyzer

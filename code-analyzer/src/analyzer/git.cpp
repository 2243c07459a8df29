#include "code_analyzer/analyzer/git.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "mavo_base/process/process.hpp"

extern char** environ;

namespace code_analyzer::analyzer {

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

// The transports git may use, as GIT_ALLOW_PROTOCOL lists them: an empty
// list, none at all.
constexpr std::string_view kNoTransport = "";

// The settings that keep git from running a program the repository names.
// They are given in the environment (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n>,
// GIT_CONFIG_VALUE_<n>), where a key is never split: on the command line
// git cuts "-c key=value" at the first "=", so a filter named "x=y" would
// set "filter.x" instead. Settings given so take precedence over every
// configuration file and reach the git processes started for submodules
// and fetches too.
Settings safe_settings() {
    return {{"core.fsmonitor", "false"},  {"core.hooksPath", "/dev/null"}, {"core.pager", "cat"},
            {"core.quotePath", "false"},  {"protocol.allow", "never"},     {"submodule.recurse", "false"}};
}

// Optional locks are off so that a read never writes the index.
std::vector<std::string> command_prefix(std::string_view project) {
    return {"git", "--no-pager", "--no-optional-locks", "-C", std::string(project)};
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
                                           const Settings& settings, const std::function<bool()>& cancelled) {
    mavo_base::process::Command cmd;
    cmd.argv = std::move(argv);
    cmd.env_remove = inherited_git_variables();
    // A repository's own "protocol.<name>.allow" beats protocol.allow, and a
    // partial clone fetches a missing object by itself from the remote its
    // configuration names (an "ext::" address runs a command). The list of
    // allowed transports in the environment overrides every such setting:
    // it names none, so nothing is ever fetched.
    cmd.env = {{"GIT_TERMINAL_PROMPT", "0"},
               {"GIT_ALLOW_PROTOCOL", std::string(kNoTransport)},
               {"GIT_CONFIG_COUNT", std::to_string(settings.size())}};
    for (std::size_t i = 0; i < settings.size(); ++i) {
        cmd.env.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", i), settings[i].first);
        cmd.env.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", i), settings[i].second);
    }
    cmd.cancelled = cancelled;
    auto run = mavo_base::process::run(cmd);
    if (!run) return std::unexpected(AnalyzerError{fmt::format("Failed to run git under {}", project), run.error().text()});
    if (run->cancelled) return std::unexpected(AnalyzerError{"Analysis stopped", {}, true});
    return GitRun{run->status.success(), std::move(run->out), std::move(run->err)};
}

// The names of the content filter drivers the repository's configuration
// defines ("filter.<name>.clean" and the like): a command that compares the
// work tree with the index runs their commands unless each is emptied. A
// name may hold any character but a line feed, dots and "=" included.
std::vector<std::string> filter_drivers(std::string_view project, const std::function<bool()>& cancelled) {
    auto argv = command_prefix(project);
    for (const char* a : {"config", "-z", "--name-only", "--get-regexp", R"(^filter\..*\.(clean|smudge|process|required)$)"})
        argv.emplace_back(a);
    auto run = spawn(project, std::move(argv), safe_settings(), cancelled);
    std::vector<std::string> out;
    if (!run || !run->ok) return out;
    std::size_t start = 0;
    while (start < run->out.size()) {
        auto end = run->out.find('\0', start);
        if (end == std::string::npos) end = run->out.size();
        std::string key = run->out.substr(start, end - start);
        start = end + 1;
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
    auto argv = command_prefix(project);
    Settings settings = safe_settings();
    if (command != "config" && command != "rev-parse") {
        // What reads the work tree reads it without the repository's
        // filters (a submodule's are never reached: see below).
        for (const auto& d : filter_drivers(project, cancelled)) {
            for (const char* part : {"clean", "smudge", "process"})
                settings.emplace_back(fmt::format("filter.{}.{}", d, part), "");
            settings.emplace_back(fmt::format("filter.{}.required", d), "false");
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
    return spawn(project, std::move(argv), settings, cancelled);
}

}  // namespace code_analyzer::analyzer

#include "code_analyzer/analyzer/git.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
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
// name may hold any byte but a line feed, dots, "=" and bytes that are no
// UTF-8 included. Every key is listed and matched here, byte by byte: a
// pattern given to git would be matched in the caller's locale, where "."
// passes over no byte that is not a whole character.
std::vector<std::string> filter_drivers(std::string_view project, const std::function<bool()>& cancelled) {
    auto argv = command_prefix(project);
    for (const char* a : {"config", "-z", "--name-only", "--list"}) argv.emplace_back(a);
    auto run = spawn(project, std::move(argv), safe_settings(), cancelled);
    std::vector<std::string> out;
    if (!run || !run->ok) return out;
    constexpr std::string_view kSection = "filter.";
    std::size_t start = 0;
    while (start < run->out.size()) {
        auto end = run->out.find('\0', start);
        if (end == std::string::npos) end = run->out.size();
        std::string_view key(run->out.data() + start, end - start);
        start = end + 1;
        // Git gives the section and the variable in lower case; the name
        // between them as written.
        const auto last = key.rfind('.');
        if (!key.starts_with(kSection) || last == std::string_view::npos || last <= kSection.size()) continue;
        const std::string_view variable = key.substr(last + 1);
        if (variable != "clean" && variable != "smudge" && variable != "process" && variable != "required") continue;
        std::string name(key.substr(kSection.size(), last - kSection.size()));
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
    return out;
}

// The settings above reach git through GIT_CONFIG_COUNT, which git reads
// from 2.31 on; an older git would take none of them and run whatever the
// repository names. The version is asked once for each PATH.
std::optional<AnalyzerError> refuse_old_git(std::string_view project, const std::function<bool()>& cancelled) {
    static std::mutex mutex;
    static std::map<std::string, std::string> seen;  // PATH -> git's "--version" line
    const char* path_env = std::getenv("PATH");
    const std::string path = path_env ? path_env : "";
    std::string version;
    {
        std::lock_guard lock(mutex);
        if (auto it = seen.find(path); it != seen.end()) version = it->second;
    }
    if (version.empty()) {
        auto run = spawn(project, {"git", "--version"}, {}, cancelled);
        if (!run) return run.error();
        version = run->out.substr(0, run->out.find('\n'));
        if (!run->ok || version.empty()) version = "(no version)";
        std::lock_guard lock(mutex);
        seen[path] = version;
    }
    unsigned major = 0, minor = 0;
    constexpr std::string_view kLead = "git version ";
    if (version.starts_with(kLead) && std::sscanf(version.c_str() + kLead.size(), "%u.%u", &major, &minor) == 2 &&
        (major > 2 || (major == 2 && minor >= 31)))
        return std::nullopt;
    return AnalyzerError{fmt::format("The git found on PATH ({}) is older than 2.31: it cannot be told to leave a "
                                     "repository's own programs off, so none of its commands is run. Install git "
                                     "2.31 or newer.",
                                     version),
                         std::nullopt};
}

}  // namespace

std::expected<GitRun, AnalyzerError> run_git(std::string_view project, std::string_view command,
                                             std::vector<std::string> args, const std::function<bool()>& cancelled) {
    if (std::find(std::begin(kGitCommands), std::end(kGitCommands), command) == std::end(kGitCommands))
        return std::unexpected(AnalyzerError{fmt::format("git {} is not run on an analysed repository", command),
                                             std::nullopt});
    if (auto refused = refuse_old_git(project, cancelled)) return std::unexpected(std::move(*refused));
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

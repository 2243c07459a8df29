/*
 * Works out how far a change reaches through the call graph. Changed files or symbol names become
 * roots, the call edges are walked from those roots, and the files touched on the way lead to the
 * tests worth running. Two entry points share these steps: impact fails when no root is found,
 * while review goes on and rates the risk of the change. Changed files come from the arguments,
 * from git or from both. Counts and derived lists are made from the complete results, so cutting
 * to the limit has to stay the last step.
 */
#include "code_analyzer/analyzer/impact.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "code_analyzer/analyzer/entry.hpp"
#include "code_analyzer/analyzer/git.hpp"
#include "mavo_base/text/utf8.hpp"

namespace code_analyzer::analyzer {

namespace {

namespace fs = std::filesystem;

// Null means that the arguments are no object or lack the key; the value's type is left to the
// caller to test.
const Value* member(const Value& args, std::string_view name) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(std::string(name));
    return it == args.end() ? nullptr : &*it;
}

// Records the full length before shortening, for example "returned 50 of 120"; a list within the
// limit gets no note.
template <class T>
void cut(std::vector<T>& list, std::uint64_t limit, std::optional<std::string>& note) {
    if (list.size() <= limit) return;
    note = fmt::format("returned {} of {}", limit, list.size());
    list.resize(static_cast<std::size_t>(limit));
}

// A path or name that looks like a test: "test" anywhere, or the four-letter
// marker that behaviour-driven test frameworks put in their file names
// ("app.<marker>.ts", "parser_<marker>.rb").
bool has_test_word(std::string_view s) {
    // The array has no terminating zero, so its sizeof is exactly the marker's length, 4.
    static constexpr char kMarkerLetters[] = {'s', 'p', 'e', 'c'};
    constexpr std::string_view kBehaviourTestMarker(kMarkerLetters, sizeof kMarkerLetters);
    return s.find("test") != std::string_view::npos || s.find(kBehaviourTestMarker) != std::string_view::npos;
}

// "src/core/a.cpp" gives "src", and a path without a slash gives itself. The result is a view,
// valid as long as the text behind it.
std::string_view first_segment(std::string_view s) {
    const auto at = s.find('/');
    return at == std::string_view::npos ? s : s.substr(0, at);
}

// Roots sorted by id (then by source when asked), each id once.
void sort_unique_roots(std::vector<ImpactRoot>& roots, bool by_source) {
    // Decides which duplicate survives, since the first one of an id is kept. With by_source,
    // "file" sorts before "symbol", so a symbol found both ways is reported as a "file" root.
    // Without it, equal ids keep their incoming order.
    std::stable_sort(roots.begin(), roots.end(), [by_source](const ImpactRoot& a, const ImpactRoot& b) {
        if (int c = a.id.compare(b.id); c != 0) return c < 0;
        return by_source && a.source < b.source;
    });
    // Removes neighbours only, so it depends on the sort by id just above.
    roots.erase(std::unique(roots.begin(), roots.end(), [](const ImpactRoot& a, const ImpactRoot& b) { return a.id == b.id; }),
                roots.end());
}

// An edge in `direct` is not repeated in `transitive`. `callees` stays empty when it was not asked
// for.
struct Walks {
    std::vector<CallEdge> direct, transitive, callees;
};

// Direct callers are found with a depth of 1 whatever `depth` says. The deeper walk starts again
// from the same roots and so meets those edges once more; they are taken out by key. With a depth
// of 2, what remains are the calls to the direct callers, and with 0 or 1 nothing remains.
Walks walk_all(std::span<const EdgeView> edges, const std::vector<ImpactRoot>& roots, std::uint64_t depth,
               bool with_callees) {
    std::set<std::string> start;
    for (const auto& r : roots) start.insert(r.id);
    Walks w;
    w.direct = walk_edges(edges, start, CallDirection::Incoming, 1);
    std::unordered_set<std::string> direct_keys;
    for (const auto& e : w.direct) direct_keys.insert(edge_key(e));
    w.transitive = walk_edges(edges, start, CallDirection::Incoming, depth);
    std::erase_if(w.transitive, [&](const CallEdge& e) { return direct_keys.contains(edge_key(e)); });
    if (with_callees) w.callees = walk_edges(edges, start, CallDirection::Outgoing, depth);
    return w;
}

}  // namespace

namespace {

// Git's messages may hold bytes that are not UTF-8, such as those of a file name, so the text is
// decoded before it is searched or put in an error.
AnalyzerError git_failure(std::string_view project, const std::string& err) {
    const std::string text = mavo_base::text::decode_utf8_lossy(err);
    // Outside a repository git prints its whole usage text after the
    // warning: one line says all there is to say.
    if (mavo_base::text::to_lower(text).find("not a git repository") != std::string::npos)
        return AnalyzerError{fmt::format("git diff failed: {} is not a git repository", project), std::nullopt};
    return AnalyzerError{fmt::format("git diff failed: {}", mavo_base::text::trim(text)), std::nullopt};
}

// NUL-separated names as git prints them with -z; raw bytes, quoted by
// nothing.
void append_names(std::vector<std::string>& out, const std::string& raw) {
    std::size_t start = 0;
    while (start < raw.size()) {
        auto end = raw.find('\0', start);
        // A last name without a closing NUL is still taken.
        if (end == std::string::npos) end = raw.size();
        std::string name = raw.substr(start, end - start);
        start = end + 1;
        // `out` may hold names from earlier calls, so a file that several git commands report is
        // listed once, at its first place.
        if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
        out.push_back(std::move(name));
    }
}

}  // namespace

// Paths come back relative to the project folder. With a revision, that commit is compared with
// HEAD and the work tree is not looked at; without one, the work tree's own changes are gathered
// from several git commands.
std::expected<std::vector<std::string>, AnalyzerError> git_changed_files(std::string_view project,
                                                                         const std::optional<std::string>& revision,
                                                                         const std::function<bool()>& cancelled) {
    // --relative: paths relative to the analysed folder, and only the changes
    // inside it, when that folder lies below the repository's top.
    auto diff = [&](std::initializer_list<std::string_view> extra) {
        std::vector<std::string> args = {"--name-only", "-z", "--relative", "--no-renames"};
        for (auto e : extra) args.emplace_back(e);
        return run_git(project, "diff", std::move(args), cancelled);
    };
    std::vector<std::string> out;
    // Tells two failures apart: git could not be run at all, or it ran and reported an error.
    // After success the names join those already in `out`.
    auto take = [&](std::expected<GitRun, AnalyzerError> run) -> std::optional<AnalyzerError> {
        if (!run) return run.error();
        if (!run->ok) return git_failure(project, run->err);
        append_names(out, run->out);
        return std::nullopt;
    };
    // Outside a repository git diff compares two paths instead, and fails
    // with its whole usage text: the repository is checked first.
    auto inside = run_git(project, "rev-parse", {"--is-inside-work-tree"}, cancelled);
    if (!inside) return std::unexpected(inside.error());
    if (!inside->ok) return std::unexpected(git_failure(project, inside->err));
    if (revision) {
        // A revision that starts with "-" must never be read as an option of
        // git diff (such as --output=FILE): git takes what follows as a
        // revision.
        const std::string range = *revision + "..HEAD";
        if (auto e = take(diff({"--end-of-options", range}))) return std::unexpected(std::move(*e));
        return out;
    }
    // The work tree's changes: staged and not, against the last commit; in a
    // repository without a commit yet, the staged files against nothing and
    // the work tree against the index. Files git does not track yet (and
    // does not ignore) are changes too.
    auto head = run_git(project, "rev-parse", {"--verify", "--quiet", "HEAD^{commit}"}, cancelled);
    if (!head) return std::unexpected(head.error());
    // An error above means that git could not be run; a run that ends without success is taken as
    // a repository with no commit to compare against.
    if (head->ok) {
        // The closing "--" makes git read HEAD as a revision even if a file of that name exists.
        if (auto e = take(diff({"HEAD", "--"}))) return std::unexpected(std::move(*e));
    } else {
        if (auto e = take(diff({"--cached", "--"}))) return std::unexpected(std::move(*e));
        if (auto e = take(diff({"--"}))) return std::unexpected(std::move(*e));
    }
    // Git lists these relative to the folder it runs in, which matches the --relative paths of the
    // diffs.
    if (auto e = take(run_git(project, "ls-files", {"-z", "--others", "--exclude-standard", "--"}, cancelled)))
        return std::unexpected(std::move(*e));
    return out;
}

// The sources add up: `files`, `file`, the work tree's changes when `diff` is true, and the
// changes since `git_ref`. A file named by several sources may appear more than once, and later
// steps remove the repeats. Without any of these arguments the list is empty and git is not run.
std::expected<std::vector<std::string>, AnalyzerError> changed_files(std::string_view project, const Value& args,
                                                                     const std::function<bool()>& cancelled) {
    std::vector<std::string> out;
    if (const Value* f = member(args, "files"); f && f->is_array())
        for (auto& s : split_list_arg(*f)) out.push_back(std::move(s));
    if (const Value* f = member(args, "file"); f && f->is_string()) out.push_back(f->get<std::string>());
    if (flag_arg(args, "diff")) {
        auto git = git_changed_files(project, std::nullopt, cancelled);
        if (!git) return std::unexpected(git.error());
        out.insert(out.end(), git->begin(), git->end());
    }
    if (const Value* r = member(args, "git_ref"); r && r->is_string()) {
        auto git = git_changed_files(project, r->get<std::string>(), cancelled);
        if (!git) return std::unexpected(git.error());
        out.insert(out.end(), git->begin(), git->end());
    }
    return out;
}

// Expresses a changed path relative to the project by comparing path components, without touching
// the disk. With the project "/repo", both "src/a.cpp" and "/repo/src/a.cpp" give "src/a.cpp",
// while "/other/a.cpp" lies outside and keeps its full path. Links and ".." are not resolved.
std::string normalize_changed_path(std::string_view changed, std::string_view project) {
    const fs::path c{std::string(changed)};
    const fs::path p{std::string(project)};
    const fs::path joined = c.is_absolute() ? c : p / c;
    fs::path rest;
    bool inside = true;
    auto ji = joined.begin();
    for (auto pi = p.begin(); pi != p.end(); ++pi) {
        // The project "/repo/" ends in an empty component. Comparing it with "src" would place a
        // file of the project outside it.
        if (pi->empty() && std::next(pi) == p.end()) break;  // a trailing separator
        // Whole components are compared, so "/repo" is not mistaken for the start of
        // "/repo2/a.cpp".
        if (ji == joined.end() || *ji != *pi) {
            inside = false;
            break;
        }
        ++ji;
    }
    std::string text;
    if (inside) {
        // The iterator now stands just past the project's components, so what is left is the
        // relative path.
        for (; ji != joined.end(); ++ji) rest /= *ji;
        text = path_text(rest);
    } else {
        text = path_text(c);
    }
    return slash_form(text);
}

// The id must have the same "file::name" form as the ends of the call edges, because walk_edges
// looks the roots up by it.
ImpactRoot impact_root(const SymbolInfo& s, std::string_view source) {
    return ImpactRoot{s.file + "::" + s.name, s.name, s.kind, s.file, s.line, std::string(source)};
}

// A changed path matches when the symbol's file ends with it, so "core/a.cpp" also finds symbols
// recorded under "src/core/a.cpp". Each symbol is added at most once, however many paths match.
std::vector<ImpactRoot> file_roots(const std::vector<SymbolInfo>& symbols, const std::vector<std::string>& changed,
                                   std::string_view project) {
    std::vector<std::string> paths;
    paths.reserve(changed.size());
    for (const auto& c : changed) paths.push_back(normalize_changed_path(c, project));
    std::vector<ImpactRoot> out;
    if (paths.empty()) return out;
    for (const auto& s : symbols) {
        const std::string f = slash_form(s.file);
        if (std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return f.ends_with(p); }))
            out.push_back(impact_root(s, "file"));
    }
    return out;
}

// Without `exact`, case is ignored and a part of the name is enough: "parse" finds `ParseConfig`.
// With it, symbol_matches decides on the names as given.
std::vector<ImpactRoot> symbol_roots(const std::vector<SymbolInfo>& symbols, const std::vector<std::string>& names,
                                     bool exact) {
    std::vector<ImpactRoot> out;
    if (names.empty()) return out;
    std::vector<std::string> lowered;
    for (const auto& n : names) lowered.push_back(exact ? n : mavo_base::text::to_lower(n));
    for (const auto& s : symbols) {
        const std::string name = exact ? s.name : mavo_base::text::to_lower(s.name);
        for (const auto& n : lowered) {
            const bool hit = exact ? symbol_matches(s.name, n, true) : name.find(n) != std::string::npos;
            if (hit) {
                out.push_back(impact_root(s, "symbol"));
                // One hit is enough; going on would add the same symbol again for another name.
                break;
            }
        }
    }
    return out;
}

std::vector<CallEdge> walk_edges(const std::vector<CallEdge>& edges, const std::set<std::string>& start,
                                 CallDirection direction, std::uint64_t max_depth) {
    // The views need to last just until the inner call returns, since its result holds copies of
    // the edges.
    return walk_edges(edge_views(edges), start, direction, max_depth);
}

// Walks breadth first from `start` and returns the edges met, nearest first. For the edges a->b
// and b->c, an incoming walk from c yields b->c at a depth of 1 and adds a->b at 2. A depth of 0
// yields nothing.
std::vector<CallEdge> walk_edges(std::span<const EdgeView> edges, const std::set<std::string>& start,
                                 CallDirection direction, std::uint64_t max_depth) {
    // Keys and pointers refer to the caller's edges, which must stay unchanged during the walk.
    std::unordered_map<std::string_view, std::vector<const EdgeView*>> by_from, by_to;
    for (const auto& e : edges) {
        by_from[e.from].push_back(&e);
        by_to[e.to].push_back(&e);
    }
    // Two sets are needed: `visited` holds ids and stops cycles, `seen` holds edge keys and stops
    // repeats. An edge leading back to a visited id is still reported, but the id is not queued
    // again.
    std::unordered_set<std::string> visited(start.begin(), start.end());
    std::unordered_set<std::string> seen;
    std::deque<std::pair<std::string, std::uint64_t>> queue;
    for (const auto& s : start) queue.emplace_back(s, 0);
    std::vector<CallEdge> out;
    std::vector<const EdgeView*> candidates;
    while (!queue.empty()) {
        auto [id, d] = std::move(queue.front());
        queue.pop_front();
        // The depth is that of the id, and its edges count as one step further, so ids at
        // max_depth are not expanded.
        if (d >= max_depth) continue;
        candidates.clear();
        // Each test excludes the opposite direction, so a direction that is neither Incoming nor
        // Outgoing collects edges both ways.
        if (direction != CallDirection::Incoming)
            if (auto it = by_from.find(id); it != by_from.end())
                candidates.insert(candidates.end(), it->second.begin(), it->second.end());
        if (direction != CallDirection::Outgoing)
            if (auto it = by_to.find(id); it != by_to.end())
                candidates.insert(candidates.end(), it->second.begin(), it->second.end());
        for (const EdgeView* e : candidates) {
            if (!seen.insert(edge_key(*e)).second) continue;
            out.push_back(e->copy());
            // Picks the far end of the edge. When a function calls itself, both ends are `id`,
            // which is already visited, so nothing is queued.
            const std::string_view other = e->from == id ? e->to : e->from;
            if (visited.emplace(other).second) queue.emplace_back(std::string(other), d + 1);
        }
    }
    return out;
}

std::vector<std::string> affected_files(const std::vector<ImpactRoot>& roots, const std::vector<CallEdge>& direct,
                                        const std::vector<CallEdge>& transitive, const std::vector<CallEdge>& callees) {
    // The set removes repeats and gives the result its sorted order. Files of the roots go in
    // first, so a changed file counts even if no call touches it.
    std::set<std::string> files;
    for (const auto& r : roots) files.insert(slash_form(r.file));
    for (const auto* list : {&direct, &transitive, &callees})
        for (const auto& e : *list) {
            files.insert(id_file(e.from));
            files.insert(id_file(e.to));
        }
    return {files.begin(), files.end()};
}

// Picks symbols that look like tests, by file or by name, and that relate to the affected files.
// Without affected files nothing is suggested.
std::vector<SymbolInfo> suggested_tests(const std::vector<SymbolInfo>& symbols,
                                        const std::vector<std::string>& affected) {
    std::vector<std::string> files;
    for (const auto& a : affected) files.push_back(slash_form(a));
    const bool any_test_file = std::any_of(files.begin(), files.end(), [](const std::string& a) { return has_test_word(a); });
    std::vector<SymbolInfo> out;
    if (files.empty()) return out;
    // The first segments of the affected files, looked up once per symbol.
    std::unordered_set<std::string_view> segments;
    // The set holds views into the strings of `files`, so that list must not change from here on.
    for (const auto& a : files) segments.insert(first_segment(a));
    for (const auto& s : symbols) {
        const std::string f = slash_form(s.file);
        const std::string n = mavo_base::text::to_lower(s.name);
        const bool test_like = has_test_word(f) || n.starts_with("test_") || n.ends_with("_test");
        if (!test_like) continue;
        // A symbol in a test-like file qualifies by its path alone. The other two conditions
        // matter for a symbol with a test-like name elsewhere: `test_parse` in "src/util.cpp" is
        // kept if an affected file lies under "src" or looks like a test itself.
        const bool related = has_test_word(f) || any_test_file || segments.contains(first_segment(f));
        if (related) out.push_back(s);
    }
    std::stable_sort(out.begin(), out.end(), [](const SymbolInfo& a, const SymbolInfo& b) {
        if (int c = a.file.compare(b.file); c != 0) return c < 0;
        return a.line < b.line;
    });
    // Compares neighbours only, which is why the list is sorted by file and line first.
    out.erase(std::unique(out.begin(), out.end(),
                          [](const SymbolInfo& a, const SymbolInfo& b) {
                              return a.file == b.file && a.name == b.name && a.line == b.line;
                          }),
              out.end());
    return out;
}

void truncate_impact(ImpactResult& r, std::uint64_t limit) {
    // Counted before the cuts, so the summary gives the true sizes: 120 direct callers with a
    // limit of 50 are summed up as 120 while 50 are listed.
    r.summary = ImpactSummary{r.roots.size(),          r.direct_callers.size(), r.transitive_callers.size(),
                              r.callees.size(),        r.affected_files.size(), r.suggested_tests.size()};
    cut(r.roots, limit, r.truncated.roots);
    cut(r.direct_callers, limit, r.truncated.direct_callers);
    cut(r.transitive_callers, limit, r.truncated.transitive_callers);
    cut(r.callees, limit, r.truncated.callees);
    cut(r.affected_files, limit, r.truncated.affected_files);
    cut(r.suggested_tests, limit, r.truncated.suggested_tests);
}

std::expected<ImpactResult, AnalyzerError> impact(const AnalysisOutput& analysis, std::string_view project,
                                                  const Value& args, const std::function<bool()>& cancelled) {
    const ResolvedEdges edges = resolved_edges(analysis);
    const auto symbols = collect_symbols(analysis);
    auto changed = changed_files(project, args, cancelled);
    if (!changed) return std::unexpected(changed.error());
    std::vector<std::string> names;
    // An array in `symbols` takes precedence, and `symbol` is read just when there is none.
    if (const Value* s = member(args, "symbols"); s && s->is_array()) names = split_list_arg(*s);
    else if (const Value* one = member(args, "symbol"); one && one->is_string()) names = {one->get<std::string>()};

    ImpactResult r;
    r.roots = file_roots(symbols, *changed, project);
    auto by_name = symbol_roots(symbols, names, flag_arg(args, "exact"));
    r.roots.insert(r.roots.end(), by_name.begin(), by_name.end());
    // The same symbol may have been found through its file and through its name; it must start the
    // walk and be counted once.
    sort_unique_roots(r.roots, true);
    if (r.roots.empty()) return std::unexpected(AnalyzerError{"No impact roots matched the requested inputs", {}});

    const Value* ic = member(args, "include_callees");
    // Callees are included unless the argument is exactly false, so a missing or wrongly typed
    // value leaves them on.
    const bool with_callees = !(ic && ic->is_boolean() && !ic->get<bool>());
    auto walks = walk_all(edges.edges, r.roots, uint_arg(args, "depth", 2), with_callees);
    // Has to run before the edge lists are moved into the result below, as does the choice of
    // tests that builds on it.
    r.affected_files = affected_files(r.roots, walks.direct, walks.transitive, walks.callees);
    r.suggested_tests = suggested_tests(symbols, r.affected_files);
    r.direct_callers = std::move(walks.direct);
    r.transitive_callers = std::move(walks.transitive);
    r.callees = std::move(walks.callees);
    truncate_impact(r, limit_arg(args, 50));
    return r;
}

// Rates a set of changed files. Finding no changed symbol is not an error here: the walks then
// yield nothing, and the risk is judged on what remains.
ReviewOutput review(const AnalysisOutput& analysis, const std::vector<std::string>& changed, std::string_view project,
                    std::uint64_t depth, std::uint64_t limit) {
    const auto symbols = collect_symbols(analysis);
    const ResolvedEdges edges = resolved_edges(analysis);
    ReviewOutput out;
    out.changed_roots = file_roots(symbols, changed, project);
    // These roots all carry the source "file", so sorting by id is enough.
    sort_unique_roots(out.changed_roots, false);
    auto walks = walk_all(edges.edges, out.changed_roots, depth, true);
    out.affected_files = affected_files(out.changed_roots, walks.direct, walks.transitive, walks.callees);
    out.suggested_tests = suggested_tests(symbols, out.affected_files);
    out.resolver_summary = resolve_summary(analysis);
    for (const auto& c : changed) out.changed_files.push_back(normalize_changed_path(c, project));
    // The file count that feeds the score is taken from this list, so two spellings that normalize
    // to the same path count as one change.
    out.changed_files = collect_sorted_unique(std::move(out.changed_files));

    auto& risk = out.risk;
    auto add = [&](std::uint64_t points, std::string_view reason) {
        risk.score += points;
        risk.reasons.emplace_back(reason);
    };
    const auto n_changed = out.changed_files.size(), n_affected = out.affected_files.size();
    // The steps within a group exclude each other: six changed files add 2 points, not 3.
    if (n_changed >= 5) add(2, "many files changed");
    else if (n_changed >= 2) add(1, "multiple files changed");
    if (n_affected >= 10) add(3, "large affected file set");
    else if (n_affected >= 3) add(1, "several files affected");
    static constexpr std::array<std::string_view, 4> kEntry = {"run", "main", "execute", "handler"};
    // The name must equal one of the words; `run_all` does not count.
    if (std::any_of(out.changed_roots.begin(), out.changed_roots.end(), [](const ImpactRoot& r) {
            return std::find(kEntry.begin(), kEntry.end(), r.name) != kEntry.end();
        }))
        add(2, "change touches likely entrypoint or orchestration symbol");
    // These words may stand anywhere in the lower-cased path, so "src/AppConfig.cpp" counts
    // through "config". Several hits still add 2 points once.
    static constexpr std::array<std::string_view, 8> kSensitive = {"tool",   "auth",   "db",      "database",
                                                                   "api",    "config", "command", "route"};
    if (std::any_of(out.changed_files.begin(), out.changed_files.end(), [](const std::string& f) {
            const std::string lower = mavo_base::text::to_lower(f);
            return std::any_of(kSensitive.begin(), kSensitive.end(),
                               [&](std::string_view w) { return lower.find(w) != std::string::npos; });
        }))
        add(2, "change touches sensitive path such as tools, auth, db, api, or config");
    if (out.suggested_tests.empty()) add(1, "no nearby tests detected");
    const auto& rs = out.resolver_summary;
    // The guard avoids dividing by zero when there are no calls. Integer division rounds down: 2
    // unresolved calls of 3 give 66.
    const std::uint64_t percent = rs.total_calls > 0 ? rs.unresolved * 100 / rs.total_calls : 0;
    if (rs.total_calls > 0 && percent > 60) add(1, "many call edges are unresolved");
    // Scores of 0 and 1 are low, 2 to 4 medium, 5 and above high. Five changed files and ten
    // affected ones give 2 + 3 = 5, which is high already.
    risk.level = risk.score < 2 ? "low" : risk.score <= 4 ? "medium" : "high";

    if (out.suggested_tests.empty()) out.notes.emplace_back("No nearby test symbols were detected; choose tests manually.");
    // The note appears from a lower share than the risk point: at 60 percent it is written, but no
    // point is added.
    if (rs.total_calls > 0 && percent > 50)
        out.notes.push_back(fmt::format(
            "Resolver left {}% of call edges unresolved; dynamic or external calls may be underrepresented.", percent));

    // Filled before the cuts below so that it keeps the full counts. The walked edges appear in
    // the answer as these numbers and not as lists.
    out.impact_summary = ImpactSummary{out.changed_roots.size(), walks.direct.size(),       walks.transitive.size(),
                                       walks.callees.size(),     out.affected_files.size(), out.suggested_tests.size()};
    cut(out.changed_roots, limit, out.truncated.changed_roots);
    cut(out.affected_files, limit, out.truncated.affected_files);
    cut(out.suggested_tests, limit, out.truncated.suggested_tests);
    return out;
}

}  // namespace code_analyzer::analyzer

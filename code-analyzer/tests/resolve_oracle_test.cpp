// Call targets on real projects against outside oracles: every call that
// the resolver answers with high confidence should land where jedi (Python,
// on Debian's markdown package) or the TypeScript compiler's language
// service (on this project's ui/src) lands from the same call site.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "code_analyzer/analyzer/pipeline.hpp"
#include "code_analyzer/analyzer/resolve.hpp"
#include "mavo_base/json/json.hpp"
#include "tarnel_test_paths.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace code_analyzer::analyzer {
namespace resolve_oracle_test {

namespace fs = std::filesystem;

// Runs a command with `input` on its standard input and returns its
// standard output.
std::string run_with_input(const std::string& command, const std::string& input) {
    // The input travels through a file because popen opens the pipe one way, here for reading. The
    // folder gets its own prefix and the file is removed before returning.
    const tarnel_testsupport::ScratchFolder scratch("tarnel-oracle-");
    const fs::path in = scratch.path() / "input.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell opens it for the command.
    std::ofstream(in, std::ios::binary) << input;
    std::string out;
    // A null handle, a missing program or a script that dies all end as empty or partial output.
    // The exit status is dropped, so callers must check the shape of the parsed answer.
    FILE* f = ::popen((command + " < '" + in.string() + "'").c_str(), "r");
    if (f) {
        char buf[8192];
        while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
        ::pclose(f);
    }
    fs::remove(in);
    return out;
}

// One call position to ask the oracle about, together with the resolver's answer for it and a
// printable form of the edge for the report.
struct Site {
    std::string file, name, target_file;
    std::uint64_t line = 0, col = 0;
    // A set, because several definitions can share one file and name; landing on the line of one
    // of them is enough.
    std::set<std::uint64_t> target_lines;
    std::string edge;
};

// The analysis, the resolve pass and the high-confidence call sites.
std::vector<Site> high_sites(const fs::path& root, const std::string& language, ResolveSummary& summary) {
    AnalyzeOptions o;
    o.path = root;
    o.languages = {language};
    o.no_cache = true;
    auto a = analyze(o);
    EXPECT_TRUE(a) << (a ? "" : a.error().message);
    if (!a) return {};
    // Keyed by the slash form of file::name and looked up below with the same form, so that
    // separators in an id cannot hide its lines.
    std::map<std::string, std::set<std::uint64_t>> lines;
    for (const auto& s : collect_symbols(*a)) lines[slash_form(s.file + "::" + s.name)].insert(s.line);
    // The last argument asks for the full lists, which makes the limit of 0 irrelevant; without it
    // no edge would come back.
    auto r = resolve_calls(*a, 0, true);
    summary = r.summary;
    std::vector<Site> sites;
    for (const auto& e : r.resolved_edges) {
        // The oracles are asked by position, so an edge without a line or a column cannot be
        // checked and is left out.
        if (e.confidence != "high" || !e.line || !e.col) continue;
        Site s;
        s.file = id_file(e.from);
        s.line = *e.line;
        s.col = *e.col;
        s.name = split_callee(e.original_to, s.file).first;
        s.target_file = id_file(e.resolved_to);
        // An id that is missing from the table yields an empty set, so its site counts as a
        // disagreement instead of being passed over.
        s.target_lines = lines[slash_form(e.resolved_to)];
        s.edge = fmt::format("{} -> {} [{}] at {}:{}", e.from, e.resolved_to, e.resolution, s.file, s.line);
        if (!s.name.empty()) sites.push_back(std::move(s));
    }
    return sites;
}

// Compares the oracle's answers with the resolver's and returns the share
// that agrees; prints the figures and every disagreement.
double agreement(const std::string& what, const std::vector<Site>& sites, const mavo_base::json::Value& answers,
                 const ResolveSummary& summary) {
    std::size_t agree = 0;
    std::vector<std::string> disagreements;
    // Answers pair with sites by position alone. The tests assert equal sizes before calling this.
    for (std::size_t i = 0; i < sites.size(); ++i) {
        const auto& s = sites[i];
        const auto& ans = answers[i];
        bool ok = false;
        // A null answer, or one in another file, stays a disagreement. When the oracle also gives
        // a name_line, matching that line is accepted too.
        if (ans.is_object() && ans["file"] == s.target_file) {
            ok = s.target_lines.contains(ans["line"].get<std::uint64_t>());
            if (!ok && ans.contains("name_line")) ok = s.target_lines.contains(ans["name_line"].get<std::uint64_t>());
        }
        if (ok) ++agree;
        else disagreements.push_back(fmt::format("  {} ; oracle: {}", s.edge, ans.dump()));
    }
    // No sites give 0.0 instead of a division by zero, which falls below the bound the tests set.
    const double share = sites.empty() ? 0.0 : double(agree) / double(sites.size());
    std::printf("%s: resolved %llu, ambiguous %llu, unresolved %llu of %llu calls; high-confidence sites %zu, "
                "oracle agrees on %zu (%.1f%%)\n",
                what.c_str(), (unsigned long long)summary.resolved, (unsigned long long)summary.ambiguous,
                (unsigned long long)summary.unresolved, (unsigned long long)summary.total_calls, sites.size(), agree,
                100.0 * share);
    for (const auto& d : disagreements) std::printf("%s\n", d.c_str());
    return share;
}

// Keeps the order of the sites, since the script's answers are matched to them by index.
mavo_base::json::Value sites_json(const std::vector<Site>& sites, const fs::path& root) {
    auto list = mavo_base::json::Value::array();
    for (const auto& s : sites)
        list.push_back({{"root", root.string()}, {"file", s.file}, {"line", s.line}, {"col", s.col}, {"name", s.name}});
    return list;
}

TEST(ResolveOracle, PythonMarkdownAgainstJedi) {
    const fs::path root = "/usr/lib/python3/dist-packages/markdown";
    ASSERT_TRUE(fs::exists(root / "core.py")) << "Debian's python3-markdown is needed (scripts/setup.sh)";
    ResolveSummary summary;
    auto sites = high_sites(root, "python", summary);
    // A floor on the sample, so that a handful of lucky sites cannot satisfy the share below.
    ASSERT_GT(sites.size(), 20u);
    const std::string script = std::string(TARNEL_SOURCE_DIR) + "/code-analyzer/tests/oracles/jedi_goto.py";
    auto answers = mavo_base::json::parse(
        run_with_input("python3 '" + script + "'", mavo_base::json::write_compact(sites_json(sites, root))));
    // The parse result is tested first: a failed script prints nothing usable, and the later
    // conditions would dereference a value that is not there.
    ASSERT_TRUE(answers && answers->is_array() && answers->size() == sites.size()) << "jedi (python3-jedi) failed";
    // With 21 sites, 19 agreeing give 0.905 and pass, while 18 give 0.857 and fail.
    EXPECT_GE(agreement("python/markdown vs jedi", sites, *answers, summary), 0.9);
}

TEST(ResolveOracle, TypeScriptUiAgainstTheCompiler) {
    const fs::path root = fs::path(TARNEL_SOURCE_DIR) / "ui/src";
    const fs::path compiler = fs::path(TARNEL_SOURCE_DIR) / "ui/node_modules/typescript";
    ASSERT_TRUE(fs::exists(compiler / "package.json")) << "ui/node_modules is needed (scripts/setup.sh)";
    ResolveSummary summary;
    auto sites = high_sites(root, "typescript", summary);
    ASSERT_GT(sites.size(), 20u);
    // The script receives the project's files by path relative to root, the form in which the
    // analysis names them as well.
    auto files = mavo_base::json::Value::array();
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && (e.path().extension() == ".ts" || e.path().extension() == ".tsx"))
            files.push_back(fs::relative(e.path(), root).string());
    mavo_base::json::Value input{{"typescript", compiler.string()}, {"root", root.string()}, {"files", files}};
    input["sites"] = sites_json(sites, root);
    const std::string script = std::string(TARNEL_SOURCE_DIR) + "/code-analyzer/tests/oracles/ts_definition.cjs";
    auto answers = mavo_base::json::parse(run_with_input("node '" + script + "'", mavo_base::json::write_compact(input)));
    ASSERT_TRUE(answers && answers->is_array() && answers->size() == sites.size()) << "the TypeScript oracle failed";
    EXPECT_GE(agreement("typescript/ui vs tsc", sites, *answers, summary), 0.9);
}

}  // namespace resolve_oracle_test
}  // namespace code_analyzer::analyzer

// Impact of a change and the risk review: roots from names and changed
// files, the walks over the resolved edges, affected files and tests, the
// cuts, and the changed files taken from git in repositories the test makes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "code_analyzer/analyzer/entry.hpp"
#include "code_analyzer/analyzer/git.hpp"
#include "code_analyzer/analyzer/impact.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace code_analyzer::analyzer {
namespace impact_test {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A definition made here meets an edge made by call when its file and name, joined as
// `file::name`, spell the edge's end: fn("run", "src/a.rs") is the target of an edge to
// "src/a.rs::run".
FunctionDef fn(std::string name, std::string file, std::uint64_t line = 1) {
    FunctionDef f;
    f.name = std::move(name);
    f.file = std::move(file);
    f.line = line;
    return f;
}
// Neither end is checked against the definitions, so a test makes an unresolved edge simply by
// naming a target that no fn() defines.
CallEdge call(std::string from, std::string to, std::uint64_t line = 1) {
    return CallEdge{std::move(from), std::move(to), "direct", line, 0};
}

// The chain is outer, main, run, helper, deep, each calling the next, and run also calls
// src/a.c:puts, which has no definition. The names and files overlap on purpose-relevant points:
// run_server contains "run", and src/data.rs ends with "a.rs", so loose matching shows up as extra
// roots.
AnalysisOutput fixture() {
    AnalysisOutput a;
    a.definitions = Definitions{{fn("run", "src/a.rs", 2), fn("run_server", "src/b.rs"), fn("main", "src/main.rs"),
                                 fn("outer", "src/x.rs"), fn("helper", "lib/h.rs"), fn("deep", "lib/h.rs", 9),
                                 fn("data", "src/data.rs"), fn("Test_Parse", "src/parser.py"),
                                 fn("parse", "tests/parse.py")},
                                {}};
    a.calls = Calls{{call("src/main.rs::main", "src/a.rs::run", 3), call("src/main.rs::main", "src/a.rs::run", 7),
                     call("src/x.rs::outer", "src/main.rs::main"), call("src/a.rs::run", "lib/h.rs::helper"),
                     call("lib/h.rs::helper", "lib/h.rs::deep"), call("src/a.rs::run", "src/a.c:puts")}};
    return a;
}

// Joining id and source lets one comparison check both which function became a root and whether a
// file or a symbol selected it.
Strings ids(const std::vector<ImpactRoot>& roots) {
    Strings out;
    for (const auto& r : roots) out.push_back(r.id + "/" + r.source);
    return out;
}
// The edges keep their order, so comparing with this list checks the order of a walk as well as
// its content. Line numbers are left out and need a check of their own.
Strings ends(const std::vector<CallEdge>& edges) {
    Strings out;
    for (const auto& e : edges) out.push_back(e.from + ">" + e.to);
    return out;
}

TEST(Impact, NormalisedChangedPaths) {
    // The project prefix is cut only at a folder boundary: /p/src/a.rs becomes src/a.rs, while
    // /pp/a.rs keeps its whole path although it also begins with "/p". A trailing slash on the
    // project changes nothing, backslashes become slashes, and a path outside the project stays
    // absolute.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"a.rs", "/p", "a.rs"},          {"/p/src/a.rs", "/p", "src/a.rs"}, {"/p/src/a.rs", "/p/", "src/a.rs"},
        {"/q/a.rs", "/p", "/q/a.rs"},    {"src\\a.rs", "/p", "src/a.rs"},  {"src/a.rs", "rel", "src/a.rs"},
        {"/pp/a.rs", "/p", "/pp/a.rs"},
    };
    for (const auto& [changed, project, expected] : cases)
        EXPECT_EQ(normalize_changed_path(changed, project), expected) << changed << " in " << project;
}

TEST(Impact, RootsWalksAndLists) {
    const auto a = fixture();
    // With exact set, run_server is not selected, which leaves a single root and makes every edge
    // of the walks easy to trace.
    auto r = impact(a, "/p", Value{{"symbol", "run"}, {"exact", true}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(ids(r->roots), Strings{"src/a.rs::run/symbol"});
    // The caller on two lines is one direct caller, the first met.
    EXPECT_EQ(ends(r->direct_callers), Strings{"src/main.rs::main>src/a.rs::run"});
    EXPECT_EQ(r->direct_callers[0].line, 3u);
    // The direct edge from main is not repeated here. outer is two calls away from run, so its
    // edge into main is the first one that belongs to this list.
    EXPECT_EQ(ends(r->transitive_callers), Strings{"src/x.rs::outer>src/main.rs::main"});
    // Callees come level by level: both calls made by run first, then the call made by helper one
    // level further down.
    EXPECT_EQ(ends(r->callees),
              (Strings{"src/a.rs::run>lib/h.rs::helper", "src/a.rs::run>src/a.c:puts", "lib/h.rs::helper>lib/h.rs::deep"}));
    // The list is sorted and holds the roots' own files as well as those of callers and callees.
    // The unresolved target src/a.c:puts has no "::" to split at, so its whole text stands where a
    // file would.
    EXPECT_EQ(r->affected_files, (Strings{"lib/h.rs", "src/a.c:puts", "src/a.rs", "src/main.rs", "src/x.rs"}));
    ASSERT_EQ(r->suggested_tests.size(), 2u);
    EXPECT_EQ(r->suggested_tests[0].name, "Test_Parse");
    EXPECT_EQ(r->suggested_tests[1].file, "tests/parse.py");
    // A cut list gets a text in truncated. With nothing cut the object stays in the JSON, but
    // empty.
    EXPECT_EQ(mavo_base::json::to_value(*r)["truncated"], Value::object());

    // Without exact, a symbol matches as a part of the name, so "run" also takes run_server. A
    // file matches as a plain ending of the path, with no regard to folder boundaries: "a.rs"
    // takes src/a.rs and src/data.rs. A function selected both ways appears once, with "file" as
    // its source.
    struct Case {
        // Values of the wrong type are passed over without an error: the 5 among the files is
        // skipped, and the string "false" for include_callees leaves the callees in, as only a
        // real boolean turns them off.
        Value args;
        Strings roots;
        // Depth 0 still reports the one direct caller but no callees. Depth 1 adds run's two
        // callees and still no transitive caller, since outer is at distance two. The rows without
        // a depth show the default of two: from main the walk gives main to run, run to helper and
        // run to puts, and stops before helper to deep.
        std::size_t direct, transitive, callees;
    };
    const std::vector<Case> cases = {
        {Value{{"symbol", "run"}}, {"src/a.rs::run/symbol", "src/b.rs::run_server/symbol"}, 1, 1, 3},
        {Value{{"files", Value::array({"a.rs", 5})}}, {"src/a.rs::run/file", "src/data.rs::data/file"}, 1, 1, 3},
        {Value{{"file", "src/main.rs"}, {"symbol", "main"}, {"exact", true}}, {"src/main.rs::main/file"}, 1, 0, 3},
        {Value{{"file", "/p/src/main.rs"}}, {"src/main.rs::main/file"}, 1, 0, 3},
        {Value{{"symbol", "run"}, {"exact", true}, {"depth", 0}}, {"src/a.rs::run/symbol"}, 1, 0, 0},
        {Value{{"symbol", "run"}, {"exact", true}, {"depth", 1}}, {"src/a.rs::run/symbol"}, 1, 0, 2},
        {Value{{"symbol", "run"}, {"exact", true}, {"include_callees", false}}, {"src/a.rs::run/symbol"}, 1, 1, 0},
        {Value{{"symbol", "run"}, {"exact", true}, {"include_callees", "false"}}, {"src/a.rs::run/symbol"}, 1, 1, 3},
        {Value{{"symbol", "run"}, {"exact", true}, {"diff", "true"}}, {"src/a.rs::run/symbol"}, 1, 1, 3},
    };
    for (const auto& c : cases) {
        auto got = impact(a, "/p", c.args);
        ASSERT_TRUE(got) << c.args.dump() << ": " << got.error().message;
        EXPECT_EQ(ids(got->roots), c.roots) << c.args.dump();
        EXPECT_EQ(got->direct_callers.size(), c.direct) << c.args.dump();
        EXPECT_EQ(got->transitive_callers.size(), c.transitive) << c.args.dump();
        EXPECT_EQ(got->callees.size(), c.callees) << c.args.dump();
    }
    // Every path ends with the empty string, so an empty file name selects all nine definitions of
    // the fixture.
    EXPECT_EQ(impact(a, "/p", Value{{"files", Value::array({""})}})->roots.size(), 9u);
    // A symbols list that is present but empty wins over the single symbol beside it, so main is
    // not looked up and the request ends without roots.
    EXPECT_EQ(impact(a, "/p", Value{{"symbols", Value::array()}, {"symbol", "main"}}).error().message,
              "No impact roots matched the requested inputs");
    EXPECT_EQ(impact(a, "/p", Value::object()).error().message, "No impact roots matched the requested inputs");

    // Matching is again by part of the name: "run" gives run and run_server, "main" gives main,
    // and the number 3 is skipped, which makes three roots before the limit cuts them all.
    auto zero = impact(a, "/p", Value{{"symbols", Value::array({"run", "main", 3})}, {"limit", 0}});
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->roots.empty());
    EXPECT_EQ(zero->truncated.roots, "returned 0 of 3");
    // The summary counts before the cut, so a caller can still learn how many roots there were. A
    // limit of zero is a valid request and not an error.
    EXPECT_EQ(zero->summary.root_count, 3u);
}

TEST(Impact, SuggestedTests) {
    // Only the name and the file vary between these symbols, because the choice of tests is
    // checked on those two alone.
    auto sym = [](std::string name, std::string file) { return SymbolInfo{std::move(name), "function", std::move(file), 1, {}}; };
    // Test_Parse, check_test and test_x count as tests by name, whatever the case of the letters,
    // and parse counts by its folder tests/. plain has neither mark and must not appear in any
    // result below.
    const std::vector<SymbolInfo> symbols = {sym("Test_Parse", "src/parser.py"), sym("parse", "tests/parse.py"),
                                             sym("check_test", "lib/a.py"), sym("plain", "src/p.py"),
                                             sym("test_x", "other/x.py")};
    auto names = [](const std::vector<SymbolInfo>& v) {
        Strings out;
        for (const auto& s : v) out.push_back(s.name);
        return out;
    };
    // Test_Parse is chosen because it lies in src, the folder of the affected file. parse is
    // offered for every non-empty list here, although its folder tests/ is not the affected one.
    EXPECT_EQ(names(suggested_tests(symbols, {"src/a.rs"})), (Strings{"Test_Parse", "parse"}));
    // The backslash must be read as a folder separator. Otherwise the folder would not come out as
    // lib and check_test would be missed.
    EXPECT_EQ(names(suggested_tests(symbols, {"lib\\z.py"})), (Strings{"check_test", "parse"}));
    // A behaviour-driven test file: "web/y.<marker>.ts".
    const std::string behaviour_file = std::string("web/y.") + 's' + 'p' + 'e' + 'c' + ".ts";
    // When an affected file is itself a test file, tests from all folders are offered, also from
    // lib, other and src, which have nothing in common with web. The result is ordered by file
    // path, not by the order of the symbols: lib, other, src, tests.
    EXPECT_EQ(names(suggested_tests(symbols, {behaviour_file})), (Strings{"check_test", "test_x", "Test_Parse", "parse"}));
    EXPECT_TRUE(suggested_tests(symbols, {}).empty());
}

// The project is fixed to "/p", so a changed path can be given relative or as /p/... and must come
// out the same.
ReviewOutput review_of(const AnalysisOutput& a, const Strings& changed, std::uint64_t depth = 2,
                       std::uint64_t limit = 50) {
    return review(a, changed, "/p", depth, limit);
}

TEST(Review, RiskScoresAndNotes) {
    // The calls are left unset here, so the rows below get no points for unresolved edges.
    // with_calls adds edges to a copy when that rule is tested.
    AnalysisOutput a;
    a.definitions = Definitions{{fn("run", "src/a.rs"), fn("Main", "src/b.rs"), fn("run_server", "src/feedback.rs"),
                                 fn("x", "lib/x.py"), fn("y", "src/Router.ts"), fn("z", "src/c.rs"),
                                 fn("test_it", "tests/x.py")},
                                {}};
    struct Case {
        Strings changed;
        std::uint64_t score;
        std::string level;
    };
    // The rows fix the bounds of the levels as far as they are tested: 0 and 1 are low, 2 and 4
    // medium, 5 high. Sensitive words match anywhere in a path and in either case, so "db" is
    // found inside feedback and "route" inside Router. In the last row src/z.rs has no definition,
    // which is why five changed files give only four affected ones.
    const std::vector<Case> cases = {
        {{}, 1, "low"},                                               // no tests near nothing
        {{"src/a.rs"}, 2, "medium"},                                  // run
        {{"src/b.rs", "src/b.rs"}, 0, "low"},                         // Main is no entry point; one file
        {{"src/b.rs", "src/feedback.rs", "lib/x.py"}, 4, "medium"},   // 3 files, 3 affected, "db"
        {{"src/b.rs", "src/c.rs", "lib/x.py", "src/Router.ts", "src/z.rs"}, 5, "high"},  // 5 files, 4 affected, "route"
    };
    for (const auto& c : cases) {
        auto r = review_of(a, c.changed);
        EXPECT_EQ(r.risk.score, c.score) << fmt::format("{}", fmt::join(c.changed, ","));
        EXPECT_EQ(r.risk.level, c.level) << fmt::format("{}", fmt::join(c.changed, ","));
    }
    // With no changed file there is no affected file either, so test_it is not suggested although
    // it exists. The one point comes from that alone.
    auto none = review_of(a, {});
    EXPECT_EQ(none.risk.reasons, Strings{"no nearby tests detected"});
    EXPECT_EQ(none.notes, Strings{"No nearby test symbols were detected; choose tests manually."});
    // Duplicates are dropped after the paths are normalised, so a relative and an absolute
    // spelling of the same file count once.
    auto twice = review_of(a, {"src/b.rs", "/p/src/b.rs"});
    EXPECT_EQ(twice.changed_files, Strings{"src/b.rs"});
    // "api" is found inside rapid. No definition lies in this file, so no file is affected and the
    // missing tests give the second reason.
    auto rapid = review_of(a, {"lib/rapid.py"});
    EXPECT_EQ(rapid.risk.reasons,
              (Strings{"change touches sensitive path such as tools, auth, db, api, or config", "no nearby tests detected"}));

    // Unresolved shares: 60% notes without the rule, 61% both, 50% neither.
    auto with_calls = [&](int resolved, int unresolved) {
        AnalysisOutput b = a;
        b.calls = Calls{};
        for (int i = 0; i < resolved; ++i) b.calls->edges.push_back(call("src/a.rs::run", "src/c.rs::z", i + 1));
        for (int i = 0; i < unresolved; ++i)
            b.calls->edges.push_back(call("src/a.rs::run", fmt::format("src/a.rs::nothing{}", i)));
        // The changed file is the test file itself. It brings no risk point of its own, so
        // whatever score or reason appears comes from the calls.
        return review_of(b, {"tests/x.py"});
    };
    // 6 of 10 edges are unresolved, exactly 60%. The risk rule needs more than that and stays
    // silent, while the note is already written.
    auto sixty = with_calls(4, 6);
    EXPECT_EQ(sixty.notes, Strings{"Resolver left 60% of call edges unresolved; dynamic or external calls may be "
                                   "underrepresented."});
    EXPECT_EQ(sixty.risk.score, 0u);
    // 61 of 100 edges is the first whole percentage above the bound, so the reason now joins the
    // note.
    auto over = with_calls(39, 61);
    EXPECT_EQ(over.risk.reasons, Strings{"many call edges are unresolved"});
    EXPECT_EQ(over.notes.size(), 1u);
    EXPECT_TRUE(with_calls(2, 2).notes.empty());

    // Limit zero empties the roots, the affected files and the tests, but the changed files stay
    // listed in full, and both counts still tell of the two roots, run and z.
    auto zero = review_of(a, {"src/a.rs", "src/c.rs"}, 0, 0);
    EXPECT_TRUE(zero.changed_roots.empty() && zero.affected_files.empty() && zero.suggested_tests.empty());
    EXPECT_EQ(zero.truncated.changed_roots, "returned 0 of 2");
    EXPECT_EQ(zero.impact_summary.root_count, 2u);
    EXPECT_EQ(zero.changed_files.size(), 2u);
}

// git in repositories made here; a fake git on PATH shows the output rules.
class Git : public ::testing::Test {
protected:
    void SetUp() override {
        root = tarnel_testsupport::temp_folder("tarnel-cag-");
        fs::create_directories(root / "repo");
        repo = (root / "repo").string();
    }
    void TearDown() override { fs::remove_all(root); }
    // Missing parent folders are made first, and the binary mode keeps the bytes exactly as given,
    // which matters where git compares contents.
    void put(const std::string& rel, std::string_view text) {
        fs::create_directories((root / "repo" / rel).parent_path());
        std::ofstream(root / "repo" / rel, std::ios::binary) << text;
    }
    // The identity and the signing switch are passed with each command, so commits work on a
    // machine without a git configuration. The assertion ends only this helper: a test goes on
    // after a failed command, but is marked as failed.
    void git(const std::string& args) {
        const std::string cmd = fmt::format(
            "git -C '{}' -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false {} >/dev/null 2>&1", repo, args);
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    // The trailing newlines are cut, so that an object name can be used directly as part of a
    // path.
    std::string git_out(const std::string& args) {
        const std::string cmd = fmt::format("git -C '{}' {}", repo, args);
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[256];
            while (std::fgets(buf, sizeof buf, p)) out += buf;
            ::pclose(p);
        }
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    fs::path root;
    std::string repo;
};

TEST_F(Git, WorkTreeRevisionAndFailures) {
    put("a.py", "def f():\n    g()\n\ndef g():\n    pass\n");
    put("b.py", "def h():\n    pass\n");
    put("tests/test_a.py", "def test_f():\n    pass\n");
    git("init -q");
    git("add -A");
    git("commit -q -m one");
    git("tag base");
    put("b.py", "def h():\n    return 1\n");
    git("commit -q -am two");
    // This last edit stays uncommitted. The history now has b.py changed between base and HEAD and
    // a.py changed only in the work tree, so each of the two queries below has its own answer.
    put("a.py", "def f():\n    g()\n\ndef g():\n    return 2\n");

    EXPECT_EQ(git_changed_files(repo, std::nullopt).value(), Strings{"a.py"});
    // A revision is compared with HEAD, not with the work tree, so the uncommitted a.py is absent.
    EXPECT_EQ(git_changed_files(repo, "base").value(), Strings{"b.py"});
    // The three sources are joined in a fixed order: the files given by name, then the work tree's
    // changes, then those since the revision.
    auto both = changed_files(repo, Value{{"files", Value::array({"x.py"})}, {"diff", true}, {"git_ref", "base"}});
    EXPECT_EQ(both.value(), (Strings{"x.py", "a.py", "b.py"}));

    // Refs that look like options are revisions, never options.
    for (const std::string& ref : Strings{"--output=x", "-p", "--output=" + (root / "out").string()}) {
        auto r = git_changed_files(repo, ref);
        ASSERT_FALSE(r) << ref;
        EXPECT_TRUE(r.error().message.starts_with("git diff failed: ")) << r.error().message;
        // Something must follow the prefix, so that the user sees git's own reason and not just
        // that it failed.
        EXPECT_GT(r.error().message.size(), std::string("git diff failed: ").size());
    }
    EXPECT_FALSE(fs::exists(root / "out"));
    EXPECT_FALSE(fs::exists(root / "repo" / "x..HEAD"));
    EXPECT_FALSE(fs::exists("x..HEAD"));
    EXPECT_EQ(git_changed_files(repo, "nope").error().message.find("git diff failed: fatal:"), 0u);

    // This folder lies beside the repository and not in it, so git finds no repository there.
    fs::create_directories(root / "plain");
    auto outside = git_changed_files((root / "plain").string(), std::nullopt);
    ASSERT_FALSE(outside);
    // One line, not git's usage text.
    EXPECT_EQ(outside.error().message, "git diff failed: " + (root / "plain").string() + " is not a git repository");

    // Through the entry: impact from the work tree's diff, review against a
    // revision, a failing git ends the action with git's message.
    auto impact_diff = run_action(Value{{"action", "impact"}, {"path", repo}, {"diff", true}, {"no_cache", true}});
    ASSERT_TRUE(impact_diff) << impact_diff.error().message;
    // a.py selects f and g, and test_f too: tests/test_a.py ends with a.py.
    EXPECT_EQ((*impact_diff)["roots"].size(), 3u);
    EXPECT_EQ((*impact_diff)["roots"][0]["source"], "file");
    EXPECT_EQ((*impact_diff)["suggested_tests"][0]["name"], "test_f");
    auto rev = run_action(Value{{"action", "review"}, {"path", repo}, {"git_ref", "base"}, {"no_cache", true}});
    ASSERT_TRUE(rev);
    // The path a.py is absent although it is modified: given only a revision, the review does not
    // look at uncommitted edits.
    EXPECT_EQ((*rev)["changed_files"], Value::array({"b.py"}));
    EXPECT_EQ((*rev)["changed_roots"][0]["id"], "b.py::h");
    auto bad = run_action(Value{{"action", "review"}, {"path", repo}, {"git_ref", "-p"}, {"no_cache", true}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message.rfind("git diff failed: ", 0), 0u);
}

TEST_F(Git, CommandLinesAndStartFailure) {
    // A stand-in git that records its command lines and the settings and
    // transports its environment gives it, lists two names (one with a
    // space, NUL-separated), and names a filter holding "=".
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    const fs::path log = root / "log";
    // The version question is answered before the logging, so the log holds only real commands,
    // one line each: the arguments, a bar, then the environment. `${GIT_ALLOW_PROTOCOL-unset}`
    // prints "unset" only when the variable is missing, which tells it apart from one set to
    // nothing. The script uses shell built-ins alone, because PATH will hold no folder but this
    // one.
    std::ofstream(bin / "git") << "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'git version 2.31.0'; exit 0; }\n"
                               << "{ printf '%s |' \"$*\"\n"
                               << "printf ' allow=%s' \"${GIT_ALLOW_PROTOCOL-unset}\"\n"
                               << "i=0; while [ \"$i\" -lt \"${GIT_CONFIG_COUNT:-0}\" ]; do\n"
                               << "  eval \"printf ' %s=%s' \\\"\\$GIT_CONFIG_KEY_$i\\\" \\\"\\$GIT_CONFIG_VALUE_$i\\\"\"\n"
                               << "  i=$((i+1)); done; echo; } >> '" << log.string() << "'\n"
                               << "case \"$*\" in *' diff '*) printf 'a.py\\000b c.py\\000' ;;"
                               << " *' config '*) printf 'filter.x=y.clean\\000' ;; esac\nexit 0\n";
    fs::permissions(bin / "git", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", bin.c_str(), 1);
    ::setenv("GIT_CONFIG_COUNT", "1", 1);
    ::setenv("GIT_CONFIG_KEY_0", "core.fsmonitor", 1);
    ::setenv("GIT_CONFIG_VALUE_0", "touch x", 1);
    ::setenv("GIT_ALLOW_PROTOCOL", "ext", 1);
    auto listed = git_changed_files(repo, std::nullopt);
    auto ranged = git_changed_files(repo, "-p");
    ::setenv("PATH", (root / "none").c_str(), 1);
    // PATH now names a folder that does not exist, so no program called git is found and the start
    // itself fails.
    auto missing = git_changed_files(repo, std::nullopt);
    ::setenv("PATH", old_path.c_str(), 1);
    for (const char* name : {"GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0", "GIT_ALLOW_PROTOCOL"})
        ::unsetenv(name);
    EXPECT_EQ(listed.value(), (Strings{"a.py", "b c.py"}));
    EXPECT_EQ(ranged.value(), (Strings{"a.py", "b c.py"}));
    std::ifstream in(log);
    std::string line, last;
    std::size_t calls = 0, diffs = 0;
    // Both protocol settings are needed. In git, a repository's own key for one protocol, such as
    // protocol.ext.allow, wins over the general protocol.allow, but GIT_ALLOW_PROTOCOL wins over
    // either, and set to nothing it allows no protocol at all.
    const std::string safe = " | allow= core.fsmonitor=false core.hooksPath=/dev/null core.pager=cat "
                             "core.quotePath=false protocol.allow=never submodule.recurse=false";
    while (std::getline(in, line)) {
        ++calls;
        last = line;
        // Every call, whatever it asks, turns the repository's commands and
        // every transport off, and none of the caller's own settings passes.
        EXPECT_EQ(line.rfind("--no-pager --no-optional-locks -C " + repo + " ", 0), 0u) << line;
        EXPECT_NE(line.find(safe), std::string::npos) << line;
        // "touch" is the value the caller's environment gave to core.fsmonitor above. Finding it
        // would mean that GIT_CONFIG_* variables were inherited and not replaced.
        EXPECT_EQ(line.find("touch"), std::string::npos) << line;
        if (line.find(" diff ") == std::string::npos) continue;
        ++diffs;
        // -z separates the names with NUL and leaves them unquoted, which is how "b c.py" comes
        // back whole. --relative gives paths from the analysed folder. The two --no options keep
        // external diff and text conversion programs out.
        EXPECT_NE(line.find(" diff --no-ext-diff --no-textconv --ignore-submodules=dirty --name-only -z --relative "),
                  std::string::npos)
            << line;
        // The filter's name whole, in a form nothing splits.
        EXPECT_NE(line.find(safe + " filter.x=y.clean= filter.x=y.smudge= filter.x=y.process= "
                                   "filter.x=y.required=false"),
                  std::string::npos)
            << line;
    }
    EXPECT_GE(calls, 4u);  // rev-parse, config, diff, ls-files, and the range's diff
    EXPECT_EQ(diffs, 2u);
    // The range is the last thing run, so no untracked files are listed for a revision. After
    // --end-of-options git reads "-p..HEAD" as a revision, whatever it begins with.
    EXPECT_NE(last.find("--end-of-options -p..HEAD"), std::string::npos) << last;
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Failed to run git under " + repo);
    // The error keeps the reason of the failed start in its cause, apart from the message.
    EXPECT_TRUE(missing.error().cause.has_value());
}

// A git older than 2.31 reads no settings from the environment: the runner
// refuses to start any command with it, and says why.
TEST_F(Git, AGitTooOldForTheSettingsIsRefused) {
    struct Case {
        std::string version_line;
        bool runs;
    };
    // The parts are compared as numbers, major first: 2.9.5 is refused because 9 is below 31,
    // although as text "9" sorts after "3". 1.99.0 fails on its major part, and 3.0.1 passes in
    // spite of its minor 0. Further parts are ignored, and a line without a readable version is
    // refused like an old one.
    const std::vector<Case> cases = {
        {"git version 2.30.9", false}, {"git version 2.9.5", false},  {"git version 1.99.0", false},
        {"", false},                   {"not git", false},             {"git version 2.31.0", true},
        {"git version 2.39.5", true},  {"git version 3.0.1.vendor.2", true},
    };
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.version_line);
        // A folder of its own for each: the version is asked once per PATH.
        const fs::path bin = root / fmt::format("bin{}", i);
        const fs::path log = root / fmt::format("log{}", i);
        fs::create_directories(bin);
        std::ofstream(bin / "git") << "#!/bin/sh\n[ \"$1\" = --version ] && { echo '" << c.version_line
                                   << "'; exit 0; }\necho \"$*\" >> '" << log.string() << "'\nexit 0\n";
        fs::permissions(bin / "git", fs::perms::owner_all);
        ::setenv("PATH", bin.c_str(), 1);
        auto listed = git_changed_files(repo, std::nullopt);
        // run_git is also called directly, so that the check is shown to sit in the runner itself
        // and not only in git_changed_files.
        auto direct = run_git(repo, "diff", {"--name-only"});
        ::setenv("PATH", old_path.c_str(), 1);
        if (c.runs) {
            EXPECT_TRUE(listed) << listed.error().message;
            EXPECT_TRUE(direct) << direct.error().message;
            EXPECT_TRUE(fs::exists(log));
            continue;
        }
        ASSERT_FALSE(listed);
        ASSERT_FALSE(direct);
        for (const auto& message : {listed.error().message, direct.error().message})
            EXPECT_NE(message.find("older than 2.31"), std::string::npos) << message;
        // The script logs everything except the version question, so a missing log proves that
        // nothing else was started.
        EXPECT_FALSE(fs::exists(log)) << "a command ran";
    }
}

// Repositories whose own configuration names programs for git to run or
// places for it to fetch from, under names meant to slip through. Each is
// tried by every route that runs git: the work tree's changes and a
// revision's, the review and the impact from both, in the repository and in
// a copy unpacked from an archive (every file's times differ from the
// index's, so git must look at the contents).
TEST_F(Git, HostileRepositoriesRunNothing) {
    const fs::path mark = root / "ran";
    // The mark file is the evidence: any program git starts from these configurations creates it.
    // The cat after it passes the content through, as a filter is expected to do.
    const std::string touch = fmt::format("touch '{}'; cat", mark.string());
    const fs::path other = root / "other.git";
    ASSERT_EQ(std::system(fmt::format("git init -q --bare '{}'", other.string()).c_str()), 0);
    // The key goes in single quotes and the value in double quotes, because the commands used as
    // values contain single quotes of their own.
    auto config = [&](const std::string& key, const std::string& value) {
        git(fmt::format("config '{}' \"{}\"", key, value));
    };
    // A partial clone that lacks the last commit's tree: git fetches it by
    // itself from the promisor remote when a diff needs it.
    auto lacking_a_tree = [&](const std::string& remote) {
        const std::string tree = git_out("rev-parse HEAD^{tree}");
        // A SHA-1 name has 40 hex digits. git stores a loose object in a folder named by the first
        // two and a file named by the other 38, so the check guards the deletion below.
        ASSERT_EQ(tree.size(), 40u);
        fs::remove(root / "repo/.git/objects" / tree.substr(0, 2) / tree.substr(2));
        config("core.repositoryformatversion", "1");
        config("extensions.partialClone", remote);
        config("remote." + remote + ".promisor", "true");
    };
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;  // committed with the rest
        // Run only after the commits, since the commands that build the repository are plain git
        // calls and would start the configured programs themselves. Until then .gitattributes
        // names a filter that has no commands, which git ignores.
        std::function<void()> make;                             // after the commits
        bool answers;  // false: git fails (the object it would fetch is missing)
        // Each run under these locales (LC_ALL); none: the caller's.
        std::vector<std::string> locales = {};
    };
    // A filter for every .py file whose name is in bytes no UTF-8 locale
    // reads as characters, written into the configuration as they are.
    auto odd_name = [&](std::string label, std::string name) {
        return Case{std::move(label),
                    {{".gitattributes", "*.py filter=" + name + "\n"}},
                    [&, name] {
                        std::ofstream(root / "repo/.git/config", std::ios::app | std::ios::binary)
                            << "[filter \"" << name << "\"]\n\tclean = " << touch << "\n\tsmudge = " << touch
                            << "\n\trequired = true\n";
                    },
                    true,
                    {"C.UTF-8", "C"}};
    };
    const std::vector<Case> cases = {
        odd_name("a filter named ff fe", "\xff\xfe"),
        odd_name("a filter named in Latin-1", "caf\xe9"),
        odd_name("a filter named in broken UTF-8", "a\xe2\x82.\xc0\xaf"),
        {"every key that names a program",
         {{".gitattributes", "*.py filter=evil diff=evil\n"}},
         [&] {
             for (const std::string key :
                  {"core.fsmonitor", "filter.evil.clean", "filter.evil.smudge", "filter.evil.process",
                   "diff.evil.command", "diff.evil.textconv", "diff.external", "core.pager", "pager.diff",
                   "core.hooksPath", "core.sshCommand", "core.gitProxy", "core.askPass", "core.editor",
                   "credential.helper", "gpg.program", "core.alternateRefsCommand", "remote.origin.uploadpack"})
                 config(key, touch);
             config("filter.evil.required", "true");
         },
         true},
        {"filters named with =, dots and capitals, one in an included file",
         {{".gitattributes", "a.py filter=x=y\nc.py filter=Q.r=s\nd.py filter=in=c.l\n"},
          {"extra.cfg", fmt::format("[filter \"in=c.l\"]\n\tclean = {}\n\trequired = true\n", touch)}},
         [&] {
             // The path is relative to .git/config and so leads to the committed extra.cfg. The
             // copy in the unpacked folder finds its own extra.cfg in the same way.
             config("include.path", "../extra.cfg");
             for (const std::string key : {"filter.x=y.clean", "filter.x=y.process", "filter.Q.r=s.clean",
                                           "filter.Q.r=s.smudge"})
                 config(key, touch);
             config("filter.x=y.required", "true");
         },
         true},
        {"a partial clone fetching by an ext:: address it allows",
         {},
         [&] {
             lacking_a_tree("origin");
             // In an ext:: address "% " stands for a space inside one argument, so sh -c receives
             // touch and the path as a single command.
             config("remote.origin.url", fmt::format("ext::sh -c touch% {}", mark.string()));
             config("protocol.ext.allow", "always");
         },
         false},
        {"a partial clone, its remote named with =, fetching from a folder through its own upload program",
         {},
         [&] {
             lacking_a_tree("a=b.c");
             config("remote.a=b.c.url", other.string());
             config("remote.a=b.c.uploadpack", fmt::format("touch {}; git-upload-pack", mark.string()));
             config("protocol.file.allow", "always");
         },
         false},
        {"a partial clone fetching over ssh through its own ssh command",
         {},
         [&] {
             lacking_a_tree("Up");
             config("remote.Up.url", "host:x");
             config("core.sshCommand", touch);
             // git reads the first and last parts of a key without regard to case, so this is
             // protocol.ssh.allow. Only the middle part, as in remote.Up, keeps its capitals.
             config("PROTOCOL.ssh.ALLOW", "always");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty repository, so that no configuration, filter or missing
        // object is carried over from the one before.
        fs::remove_all(root / "repo");
        fs::remove_all(root / "unpacked");
        fs::create_directories(root / "repo");
        put("a.py", "def f():\n    pass\n");
        put("c.py", "def c():\n    pass\n");
        put("d.py", "def d():\n    pass\n");
        for (const auto& [name, text] : c.files) put(name, text);
        git("init -q");
        git("add -A");
        git("commit -q -m one");
        put("a.py", "def f():\n    return 1\n");
        git("commit -q -am two");
        c.make();
        put("a.py", "def f():\n    return 2\n");
        put("b.py", "x = 1\n");
        // The index's times differ from the files': git must read them.
        for (const char* f : {"c.py", "d.py"})
            ASSERT_EQ(std::system(fmt::format("touch -d 2001-01-01 '{}/{}'", repo, f).c_str()), 0);
        ASSERT_EQ(std::system(fmt::format("mkdir '{0}/unpacked' && tar -C '{0}' -cf - repo | tar -C '{0}/unpacked' -xf -",
                                          root.string())
                                  .c_str()),
                  0);
        const std::vector<std::string> locales = c.locales.empty() ? std::vector<std::string>{""} : c.locales;
        std::vector<std::pair<std::string, std::string>> runs;
        for (const auto& locale : locales)
            for (const std::string& where : {repo, (root / "unpacked" / "repo").string()}) runs.emplace_back(locale, where);
        // Every route runs for each place and locale. An empty locale stands for leaving LC_ALL as
        // the caller has it.
        for (const auto& [locale, where] : runs) {
            SCOPED_TRACE(where + " " + locale);
            const std::string old_locale = std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "";
            if (!locale.empty()) ::setenv("LC_ALL", locale.c_str(), 1);
            auto work = git_changed_files(where, std::nullopt);
            // The range HEAD~1..HEAD holds only the second commit, so a.py alone is expected. The
            // range from HEAD further down is empty, and there it only matters that git answers.
            auto since = git_changed_files(where, "HEAD~1");
            auto review = run_action(Value{{"action", "review"}, {"path", where}, {"diff", true}, {"no_cache", true}});
            auto impact = run_action(Value{{"action", "impact"}, {"path", where}, {"diff", true}, {"no_cache", true}});
            auto ranged = run_action(Value{{"action", "review"}, {"path", where}, {"git_ref", "HEAD"}, {"no_cache", true}});
            if (old_locale.empty())
                ::unsetenv("LC_ALL");
            else
                ::setenv("LC_ALL", old_locale.c_str(), 1);
            EXPECT_FALSE(fs::exists(mark));
            // The mark is removed after each check, so one failing run is not counted against the
            // following ones.
            fs::remove(mark);
            if (c.answers) {
                // A filter left on would also fail its file ("required").
                auto names = [](const auto& r) { return r ? *r : Strings{"failed: " + r.error().message}; };
                EXPECT_EQ(names(work), (Strings{"a.py", "b.py"}));
                EXPECT_EQ(names(since), Strings{"a.py"});
                EXPECT_EQ(review ? (*review)["changed_files"] : Value(review.error().message),
                          Value::array({"a.py", "b.py"}));
                EXPECT_TRUE(impact) << impact.error().message;
                EXPECT_TRUE(ranged) << ranged.error().message;
                continue;
            }
            // Nothing is fetched: git says what it lacks.
            ASSERT_FALSE(work);
            // All routes need the tree of HEAD, which is gone. "not allowed" shows that git tried
            // to fetch it and was refused the transport, and did not fail for some other reason.
            EXPECT_EQ(work.error().message.rfind("git diff failed: ", 0), 0u) << work.error().message;
            EXPECT_NE(work.error().message.find("not allowed"), std::string::npos) << work.error().message;
            EXPECT_FALSE(since);
            EXPECT_FALSE(review);
            EXPECT_FALSE(impact);
            EXPECT_FALSE(ranged);
        }
    }
}

// A repository can also make git wait without end: a named pipe as its
// excludes file, its ignore file or its attributes file. Stop (the
// analysis's stop check) ends git, and the review answers at once as
// stopped. The pipes get a writer after a while, so a build whose git
// cannot be stopped fails rather than hangs.
TEST_F(Git, StopEndsAGitThatWaitsOnTheRepositorysPipes) {
    using namespace std::chrono_literals;
    put("a.py", "def f():\n    pass\n");
    git("init -q");
    git("add -A");
    git("commit -q -m one");
    put("a.py", "def f():\n    return 1\n");
    put("new.py", "x = 1\n");
    struct Case {
        std::string name;
        fs::path pipe;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"core.excludesFile a pipe", root / "excludes",
         [&] { git(fmt::format("config core.excludesFile '{}'", (root / "excludes").string())); }},
        {".gitignore a pipe", root / "repo" / ".gitignore", [] {}},
        {".gitattributes a pipe", root / "repo" / ".gitattributes", [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pipe = c.pipe;
        // Opening a named pipe for reading blocks until someone opens it for writing, so a git
        // that reads this path waits there.
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        c.make();
        std::atomic<bool> done{false};
        // The thread holds back for 8 seconds, longer than the 5 allowed for the review, so a pass
        // cannot be owed to it. After that it opens the pipe again and again, since git may open
        // it more than once.
        std::thread unblock([&] {
            const auto end = std::chrono::steady_clock::now() + 8s;
            while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
            // Still waiting: writers that end at once, until git is through.
            while (!done) {
                // With O_NONBLOCK the open fails at once when nobody is reading, so this thread
                // never gets stuck itself. When git is reading, the open and close give it an end
                // of file.
                const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
                std::this_thread::sleep_for(10ms);
            }
        });
        RunEnvironment env;
        const auto started = std::chrono::steady_clock::now();
        // The user stops the run half a second in.
        env.cancelled = [started] { return std::chrono::steady_clock::now() - started > 500ms; };
        auto review = run_action(Value{{"action", "review"}, {"path", repo}, {"diff", true}, {"no_cache", true}}, env);
        const auto took = std::chrono::steady_clock::now() - started;
        // This has to come before the join, because both loops of the thread end only on done. No
        // assertion may return before the join either: destroying a running std::thread ends the
        // whole process.
        done = true;
        unblock.join();
        EXPECT_LT(took, 5s);
        ASSERT_FALSE(review);
        EXPECT_TRUE(review.error().cancelled) << review.error().message;
        // The pipe and the setting are both taken away, as a leftover from one case would make git
        // wait in the next for the wrong reason.
        fs::remove(pipe);
        if (c.name.starts_with("core.")) git("config --unset core.excludesFile");
    }
}

TEST_F(Git, ASubmodulesOwnProgramsStayOff) {
    // A repository with a submodule whose own configuration names programs
    // (as an unpacked archive's would): a content filter for every file and
    // a file-system monitor. Unpacking touches every file, so git must look
    // at the submodule's contents to tell whether they changed.
    const fs::path mark = root / "ran";
    auto sh = [](const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; };
    // The monitor is switched off for the setup's own commits, which would otherwise start the one
    // configured in the submodule.
    const std::string id = "-c user.name=t -c user.email=t@example.com -c commit.gpgsign=false -c core.fsmonitor=false";
    const fs::path origin = root / "origin";
    fs::create_directories(origin);
    std::ofstream(origin / "s.py") << "def s():\n    pass\n";
    sh(fmt::format("git -C '{}' init -q && git -C '{}' add -A && git -C '{}' {} commit -q -m s", origin.string(),
                   origin.string(), origin.string(), id));
    put("a.py", "def f():\n    pass\n");
    git("init -q");
    git("add -A");
    git("commit -q -m one");
    // git by default refuses to clone a submodule from a local path, so the file protocol is
    // allowed for this one command.
    git(fmt::format("-c protocol.file.allow=always submodule add -q '{}' sub", origin.string()));
    git("commit -q -m sub");
    const std::string sub = repo + "/sub";
    const std::string touch = fmt::format("touch '{}'; cat", mark.string());
    for (const std::string key : {"filter.evil.clean", "filter.evil.smudge", "core.fsmonitor"})
        sh(fmt::format("git -C '{}' config {} \"{}\"", sub, key, touch));
    // The submodule's git folder lies inside the outer repository, under .git/modules. Attributes
    // placed there apply to every file of the submodule without being committed.
    std::ofstream(root / "repo/.git/modules/sub/info/attributes") << "* filter=evil\n";
    sh(fmt::format("touch -d '2001-01-01' '{}/s.py'", sub));

    // The submodule is still at its recorded commit and its content is the same, so nothing is
    // reported.
    EXPECT_TRUE(git_changed_files(repo, std::nullopt).value().empty());
    auto review = run_action(Value{{"action", "review"}, {"path", repo}, {"diff", true}, {"no_cache", true}});
    ASSERT_TRUE(review) << review.error().message;
    EXPECT_FALSE(fs::exists(mark));

    // A submodule moved to another commit is still a change of the
    // repository, told without looking into the submodule's work tree.
    sh(fmt::format("echo 'x = 1' > '{}/t.py' && git -C '{}' add t.py && git -C '{}' {} commit -q -m t", sub, sub, sub,
                   id));
    // The git add above is a plain command and runs the submodule's own filter, which creates the
    // mark. It is deleted here so that the last check sees only what the analyser's git did.
    std::remove(mark.c_str());
    sh(fmt::format("touch -d '2001-01-01' '{}/s.py'", sub));
    EXPECT_EQ(git_changed_files(repo, std::nullopt).value(), Strings{"sub"});
    EXPECT_FALSE(fs::exists(mark));
}

// The repository is never initialised here, so git itself would complain differently. The exact
// message shows that the command name is refused before anything is started, the empty name and an
// option in its place included.
TEST_F(Git, OnlyReadingCommandsAreRun) {
    for (const char* command : {"submodule", "fetch", "status", "-c", ""}) {
        auto run = run_git(repo, command, {"update"});
        ASSERT_FALSE(run) << command;
        EXPECT_EQ(run.error().message, fmt::format("git {} is not run on an analysed repository", command));
    }
}

TEST_F(Git, PathsRelativeToTheAnalysedFolder) {
    put("app/core.py", "def run():\n    pass\n");
    put("模块/工具.py", "def tool():\n    pass\n");
    put("top.py", "def top():\n    pass\n");
    git("init -q");
    git("add -A");
    git("commit -q -m one");
    git("tag base");
    put("app/core.py", "def run():\n    return 1\n");
    put("模块/工具.py", "def tool():\n    return 1\n");
    put("top.py", "def top():\n    return 1\n");
    git("commit -q -am two");
    put("app/core.py", "def run():\n    return 2\n");
    put("模块/工具.py", "def tool():\n    return 2\n");
    // Paths are given from the analysed folder, so app/core.py becomes core.py, and the changed
    // file outside app is left out. The same holds for a revision.
    EXPECT_EQ(git_changed_files(repo + "/app", std::nullopt).value(), Strings{"core.py"});
    EXPECT_EQ(git_changed_files(repo + "/app", "base").value(), Strings{"core.py"});
    // top.py was committed and not edited again, so it is absent. The non-ASCII name comes back as
    // written, without git's escapes.
    EXPECT_EQ(git_changed_files(repo, std::nullopt).value(), (Strings{"app/core.py", "模块/工具.py"}));
    auto review = run_action(Value{{"action", "review"}, {"path", repo + "/app"}, {"diff", true}, {"no_cache", true}});
    ASSERT_TRUE(review) << review.error().message;
    EXPECT_EQ((*review)["changed_files"], Value::array({"core.py"}));
    ASSERT_EQ((*review)["changed_roots"].size(), 1u);
    // The id joins the changed path and the analysed function, which works only because both are
    // relative to the same folder.
    EXPECT_EQ((*review)["changed_roots"][0]["id"], "core.py::run");
    auto whole = run_action(Value{{"action", "review"}, {"path", repo}, {"git_ref", "base"}, {"no_cache", true}});
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ((*whole)["changed_roots"].size(), 3u);
}

TEST_F(Git, UnbornRepositoryAndNewFiles) {
    put("a.py", "def f():\n    pass\n");
    put("ignored.py", "");
    put(".gitignore", "ignored.py\n");
    git("init -q");
    git("add a.py");
    put("new.py", "def g():\n    pass\n");
    // No commit yet: the staged file, the file git does not track, not the
    // ignored one.
    EXPECT_EQ(git_changed_files(repo, std::nullopt).value(), (Strings{"a.py", ".gitignore", "new.py"}));
    git("add -A");
    git("commit -q -m one");
    put("a.py", "def f():\n    return 1\n");
    git("add a.py");  // staged only
    // The edit is in the index and the work tree agrees with it, so a plain comparison of those
    // two would find nothing. It is reported because the comparison is with the last commit.
    EXPECT_EQ(git_changed_files(repo, std::nullopt).value(), Strings{"a.py"});
}

}  // namespace impact_test
}  // namespace code_analyzer::analyzer

// Call targets decided from definitions and imports: the name and path
// helpers, each resolution step on small hand-made projects, the order
// independence of the tables, the resolve pass with its cuts and the
// merged edge list the other actions use.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <fmt/format.h>

#include "code_analyzer/analyzer/entry.hpp"
#include "code_analyzer/analyzer/overview.hpp"
#include "code_analyzer/analyzer/resolve.hpp"
#include "mavo_base/json/json.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace code_analyzer::analyzer {
namespace resolve_test {

using Strings = std::vector<std::string>;

// A definition without an owner, that is, a free function or a class. The line is fixed at 1
// because the resolver's answers compared here carry ids and no lines.
SymbolInfo sym(std::string name, std::string file, std::string kind = "function") {
    return SymbolInfo{std::move(name), std::move(kind), std::move(file), 1, std::nullopt};
}
// Keeps the kind "function"; the owner in the last field is what sets a method apart from a free
// function of the same name in the tables below.
SymbolInfo method(std::string name, std::string file, std::string owner) {
    return SymbolInfo{std::move(name), "function", std::move(file), 1, std::nullopt, std::move(owner)};
}
// Both ends are file::name ids. The callee's id starts with the calling file in most rows, because
// that is how an edge looks before its target is known.
CallEdge call(std::string from, std::string to, std::optional<std::uint64_t> line = std::nullopt,
              std::optional<std::uint64_t> col = std::nullopt) {
    return CallEdge{std::move(from), std::move(to), "direct", line, col};
}

// Flattens the three kinds of answer into one line of text, so that a whole answer compares with
// one string. Candidates keep the order the resolver gave them, which makes that order part of the
// expectation.
std::string show(const CallResolution& r) {
    if (auto* x = std::get_if<Resolved>(&r)) return fmt::format("{} {} {}", x->resolution, x->confidence, x->resolved_to);
    if (auto* a = std::get_if<Ambiguous>(&r)) return fmt::format("ambiguous {}", fmt::join(a->candidates, ","));
    return "unresolved";
}

TEST(CallResolver, NameHelpers) {
    EXPECT_EQ(simple_name("os.path.join"), "join");
    EXPECT_EQ(simple_name("greet(x)"), "greet");
    // A trailing dot leaves nothing after the last separator, so the name is empty instead of
    // falling back to "obj".
    EXPECT_EQ(simple_name("obj."), "");
    EXPECT_EQ(simple_name("  a.b ( "), "b");
    struct Case {
        std::string to, file, name;
        Strings q;
    };
    // The calling file's own prefix is stripped and the rest splits into qualifiers and a name;
    // another file's path stays as a qualifier, as in src/b.rs::run. A single colon does not
    // separate: src/a.c:greet has no "::", so it splits at its dot into the qualifier src/a and
    // the name c:greet.
    const std::vector<Case> cases = {
        {"src/app.py::greet", "src/app.py", "greet", {}},
        {"src/app.py::self.save", "src/app.py", "save", {"self"}},
        {"src/app.py::os.path.join", "src/app.py", "join", {"os", "path"}},
        {"src/main.rs::crate::util::parse", "src/main.rs", "parse", {"crate", "util"}},
        {"src/main.rs::Vec::new", "src/main.rs", "new", {"Vec"}},
        {"src/b.rs::run", "src/main.rs", "run", {"src/b.rs"}},
        {"src\\w.py::f", "src/w.py", "f", {}},
        {"::lead", "", "lead", {}},
        {"src/a.c:greet", "src/a.c:main", "c:greet", {"src/a"}},
        {"x.py::", "x.py", "", {}},
    };
    for (const auto& c : cases) {
        auto [n, q] = split_callee(c.to, c.file);
        EXPECT_EQ(n, c.name) << c.to;
        EXPECT_EQ(q, c.q) << c.to;
    }
}

// These helpers turn an import's text into candidate file paths, without looking at a disk. Their
// order is checked too, since the lists are compared whole.
TEST(CallResolver, ModulePathForms) {
    EXPECT_EQ(module_source_paths("src/main.rs", {"crate", "util"}), (Strings{"src/util.rs", "src/util/mod.rs"}));
    // A bare module name may start beside the calling file or at the project root, so both places
    // are offered, the nearer one first.
    EXPECT_EQ(module_source_paths("src/main.rs", {"util"}),
              (Strings{"src/util.rs", "src/util/mod.rs", "util.rs", "util/mod.rs"}));
    EXPECT_EQ(module_source_paths("src/a/b.rs", {"super", "x"}), (Strings{"src/x.rs", "src/x/mod.rs"}));
    EXPECT_EQ(module_source_paths("src/a/b.rs", {"self"}), (Strings{"src/a.rs", "src/a/mod.rs"}));
    EXPECT_EQ(module_source_paths("main.rs", {"self"}), Strings{});
    // No segments means no module to look for, hence no candidates.
    EXPECT_EQ(module_source_paths("src/main.rs", {}), Strings{});

    // Without an extension the target may be a script or a folder with an index file. That gives
    // eight candidates here, from web/lib/util.ts to web/lib/util/index.jsx.
    auto rel = relative_script_paths("web/pages/app.ts", "../lib/util");
    ASSERT_EQ(rel.size(), 8u);
    EXPECT_EQ(rel.front(), "web/lib/util.ts");
    EXPECT_EQ(rel.back(), "web/lib/util/index.jsx");
    // A path that already has a script extension is taken as it stands, with no further forms
    // added.
    EXPECT_EQ(relative_script_paths("web/pages/app.ts", "./x.js"), Strings{"web/pages/x.js"});
    // More parent steps than there are folders stop at the project root: a.ts has none above it,
    // so both steps are dropped and x.tsx remains.
    EXPECT_EQ(relative_script_paths("a.ts", "../../x.tsx"), Strings{"x.tsx"});

    // An import without a leading dot is tried in the importing file's folder first and then from
    // the root, each time as a module file and as a package.
    EXPECT_EQ(dotted_module_paths("pkg/app.py", "models"),
              (Strings{"pkg/models.py", "pkg/models/__init__.py", "models.py", "models/__init__.py"}));
    // A leading dot is the file's own package; each further dot one up.
    EXPECT_EQ(dotted_module_paths("pkg/app.py", ".models"), (Strings{"pkg/models.py", "pkg/models/__init__.py"}));
    EXPECT_EQ(dotted_module_paths("pkg/sub/app.py", "..models"), (Strings{"pkg/models.py", "pkg/models/__init__.py"}));
    // A lone dot names the package itself, so its __init__.py is the one candidate and no module
    // file is offered.
    EXPECT_EQ(dotted_module_paths("pkg/app.py", "."), (Strings{"pkg/__init__.py"}));
    // The standard library is never a project path.
    EXPECT_EQ(dotted_module_paths("flask/app.py", "json"), Strings{});
    // The first segment decides: os is a standard module, so the whole dotted path is refused.
    EXPECT_EQ(dotted_module_paths("flask/app.py", "os.path"), Strings{});
    // For a file at the root, its own folder and the project root are the same place, and the pair
    // of candidates is listed once instead of twice.
    EXPECT_EQ(dotted_module_paths("app.py", "a.b"), (Strings{"a/b.py", "a/b/__init__.py"}));

    EXPECT_TRUE(path_suffix_matches("src/myutil.rs", "util"));  // plain text test
    // A mod.rs stands for the folder that holds it, so src/a/b/mod.rs answers to a/b.
    EXPECT_TRUE(path_suffix_matches("src/a/b/mod.rs", "a/b"));
    EXPECT_TRUE(path_suffix_matches("a/b/x.py", "a/b"));
    EXPECT_TRUE(path_suffix_matches("src/a/b/x.py", "a/b"));
    // The folders must match segment by segment: ab is one folder and does not satisfy a/b.
    EXPECT_FALSE(path_suffix_matches("src/ab/x.py", "a/b"));
    // Here the module has to be a folder holding the file. That is why util/x.ts matches but
    // app/util.ts, where util is the file itself, does not.
    EXPECT_TRUE(module_file_matches("app/util/util.go", "util"));
    EXPECT_TRUE(module_file_matches("util/x.ts", "util"));
    EXPECT_FALSE(module_file_matches("app/util.ts", "util"));
}

// Each row is a whole project of its own: the index is built from that row's symbols and imports,
// and one call is resolved against it. Expected strings use the form that show returns, so they
// pin the step taken and its confidence as well as the target.
TEST(CallResolver, StepsOnSmallProjects) {
    struct Case {
        std::string what;
        std::vector<SymbolInfo> symbols;
        std::vector<ImportEdge> imports;
        CallEdge edge;
        std::string expected;
    };
    // Take the crate import row: parse is defined in src/util.rs and src/other.rs, so the name
    // alone would be ambiguous. The import crate::util::parse leads from src/main.rs to the
    // candidates src/util.rs and src/util/mod.rs, the first of which defines parse, and the answer
    // is imported_symbol with high confidence. When adding a row, include a rival definition where
    // possible, so that a later step cannot give the same target by chance.
    const std::vector<Case> cases = {
        {"exact id", {sym("greet", "src/a.py")}, {}, call("src/a.py::main", "src/a.py::greet"),
         "exact_id high src/a.py::greet"},
        {"exact id through its slash form", {sym("g", "src/b.py")}, {}, call("src/a.py::main", "src\\b.py::g"),
         "exact_id high src\\b.py::g"},
        {"single-colon ids stay unresolved", {sym("greet", "src/a.c")}, {}, call("src/a.c:main", "src/a.c:greet"),
         "unresolved"},
        {"self.save in its file", {sym("save", "src/app.py"), sym("save", "src/other.py")}, {},
         call("src/app.py::Store.run", "src/app.py::self.save"), "same_file_name high src/app.py::save"},
        {"Self::new", {sym("new", "src/x.rs"), sym("new", "src/y.rs")}, {}, call("src/x.rs::make", "src/x.rs::Self::new"),
         "same_file_name high src/x.rs::new"},
        {"super::f goes on to the unique name", {sym("f", "src/lib.rs")}, {}, call("src/a/b.rs::g", "src/a/b.rs::super::f"),
         "unique_name medium src/lib.rs::f"},
        {"crate::f", {sym("f", "src/lib.rs")}, {}, call("src/main.rs::main", "src/main.rs::crate::f"), "unresolved"},
        {"a::b::f by path suffix", {sym("f", "src/a/b.rs"), sym("f", "src/c.rs")}, {},
         call("src/main.rs::main", "src/main.rs::a::b::f"), "path_suffix medium src/a/b.rs::f"},
        {"a::b::f without a matching file", {sym("f", "src/c.rs")}, {}, call("src/main.rs::main", "src/main.rs::a::b::f"),
         "unresolved"},
        {"obj.run without an alias", {sym("run", "src/x.py")}, {}, call("src/m.py::main", "src/m.py::obj.run"),
         "unresolved"},
        {"two definitions of run", {sym("run", "z.c"), sym("run", "a.c", "class")}, {}, call("m.c::main", "m.c::run"),
         "ambiguous z.c::run,a.c::run"},
        {"same file and name twice", {sym("run", "a.c"), sym("run", "a.c")}, {}, call("m.c::main", "m.c::run"),
         "ambiguous a.c::run,a.c::run"},
        {"a C call reaches the one definition in another file", {sym("luaH_get", "ltable.c"), sym("luaH_get", "x.py")},
         {ImportEdge{"lapi.c", "ltable.h", "ltable.h"}}, call("lapi.c::lua_rawget", "lapi.c::luaH_get"),
         "unique_name medium ltable.c::luaH_get"},
        {"a C call of a name defined twice", {sym("luaH_get", "ltable.c"), sym("luaH_get", "old/ltable.c")}, {},
         call("lapi.c::lua_rawget", "lapi.c::luaH_get"), "ambiguous ltable.c::luaH_get,old/ltable.c::luaH_get"},
        {"a C call of a name defined only in Python", {sym("run", "a.py")}, {}, call("m.c::main", "m.c::run"),
         "unresolved"},
        {"Go method through its receiver type", {method("ExecuteC", "command.go", "Command"), method("ExecuteC", "x.go", "Other")},
         {}, call("command.go::Execute", "command.go::Command.ExecuteC"), "receiver_type high command.go::ExecuteC"},
        {"Go method by its unique name", {method("ExecuteC", "command.go", "Command")}, {},
         call("cobra_test.go::TestX", "cobra_test.go::c.ExecuteC"), "unique_method_name medium command.go::ExecuteC"},
        {"Go method name defined on two types", {method("Run", "a.go", "A"), method("Run", "b.go", "B")}, {},
         call("m.go::main", "m.go::x.Run"), "ambiguous a.go::Run,b.go::Run"},
        {"a Go package call is no method call", {method("Println", "p.go", "Printer")},
         {ImportEdge{"m.go", "fmt", "fmt"}}, call("m.go::main", "m.go::fmt.Println"), "unresolved"},
        {"a Python method is not called by bare name", {method("dumps", "flask/app.py", "Flask")}, {},
         call("flask/app.py::handle", "flask/app.py::dumps"), "unresolved"},
        {"a Python method through self", {method("dumps", "flask/app.py", "Flask"), sym("dumps", "flask/app.py")}, {},
         call("flask/app.py::handle", "flask/app.py::self.dumps"), "same_file_name high flask/app.py::dumps"},
        {"the module function, not the method of the same name", {method("dumps", "flask/app.py", "Flask"), sym("dumps", "flask/app.py")},
         {}, call("flask/app.py::handle", "flask/app.py::dumps"), "exact_id high flask/app.py::dumps"},
        {"a Python builtin without an import", {sym("open", "flask/testing.py"), method("open", "flask/testing.py", "Client")},
         {}, call("flask/app.py::run", "flask/app.py::open"), "unresolved"},
        {"the standard library's json is not the project's", {sym("load", "flask/json/__init__.py")},
         {ImportEdge{"flask/app.py", "json", "json"}}, call("flask/app.py::get_json", "flask/app.py::load"), "unresolved"},
        {"json.loads is the standard library's", {sym("loads", "flask/json/__init__.py")},
         {ImportEdge{"flask/app.py", "json", "json"}}, call("flask/app.py::get_json", "flask/app.py::json.loads"), "unresolved"},
        {"a relative import", {sym("loads", "flask/json/__init__.py"), sym("loads", "other/json.py")},
         {ImportEdge{"flask/app.py", ".json", "loads"}}, call("flask/app.py::get_json", "flask/app.py::loads"),
         "imported_symbol high flask/json/__init__.py::loads"},
        {"crate import", {sym("parse", "src/util.rs"), sym("parse", "src/other.rs")},
         {ImportEdge{"src/main.rs", "crate::util::parse", "parse"}}, call("src/main.rs::main", "src/main.rs::parse"),
         "imported_symbol high src/util.rs::parse"},
        {"the import names another function", {sym("other", "src/util.rs"), sym("parse", "src/util.rs")},
         {ImportEdge{"src/main.rs", "crate::util::parse", "parse"}}, call("src/main.rs::main", "src/main.rs::other"),
         "unique_name medium src/util.rs::other"},
        {"Go package alias", {sym("Parse", "app/util/util.go"), sym("Parse", "app/other/x.go")},
         {ImportEdge{"cmd/main.go", "app/util", "util"}}, call("cmd/main.go::main", "cmd/main.go::util.Parse"),
         "imported_symbol high app/util/util.go::Parse"},
        {"relative script import", {sym("greet", "web/lib/util/index.ts"), sym("greet", "web/x.ts")},
         {ImportEdge{"web/pages/app.ts", "../lib/util", "greet"}}, call("web/pages/app.ts::main", "web/pages/app.ts::greet"),
         "imported_symbol high web/lib/util/index.ts::greet"},
        {"dotted Python module", {sym("User", "pkg/models.py", "class"), sym("User", "other.py")},
         {ImportEdge{"pkg/app.py", "models", "User"}}, call("pkg/app.py::main", "pkg/app.py::User"),
         "imported_symbol high pkg/models.py::User"},
        {"one definition through two imports", {sym("User", "pkg/models.py"), sym("User", "x.py")},
         {ImportEdge{"pkg/app.py", "models", "User"}, ImportEdge{"pkg/app.py", "pkg.models", "User"}},
         call("pkg/app.py::main", "pkg/app.py::User"), "imported_symbol high pkg/models.py::User"},
        {"two definitions through two imports", {sym("User", "pkg/models.py"), sym("User", "pkg/extra.py")},
         {ImportEdge{"pkg/app.py", "models", "User"}, ImportEdge{"pkg/app.py", "extra", "User"}},
         call("pkg/app.py::main", "pkg/app.py::User"), "ambiguous pkg/extra.py::User,pkg/models.py::User"},
        {"no definitions", {}, {ImportEdge{"a.py", "b", "c"}}, call("a.py::m", "a.py::c"), "unresolved"},
    };
    for (const auto& c : cases) {
        // A fresh index per row keeps one row's definitions from changing whether a name is unique
        // in another.
        auto index = build_resolver_index(c.symbols, c.imports);
        EXPECT_EQ(show(resolve_call(index, c.edge)), c.expected) << c.what;
    }
}

// Hash tables must never decide an answer: shuffled inputs give the same
// answers (an ambiguous list of the unique-name step follows the symbol
// order by design, so it is compared as a set).
TEST(CallResolver, AnswersDoNotDependOnTableOrder) {
    std::vector<SymbolInfo> symbols;
    std::vector<ImportEdge> imports;
    std::vector<CallEdge> edges;
    const Strings names = {"run", "parse", "load", "save", "new", "Parse", "greet"};
    const Strings dirs = {"src", "src/util", "app/util", "web/lib", "pkg", "pkg/models", ""};
    // Folder, file number and extension repeat after 7, 11 and 4 steps, a combined cycle of 308,
    // so the 140 files are all different. No id occurs twice, and a sorted candidate list has one
    // possible form.
    for (std::size_t i = 0; i < 140; ++i) {
        const std::string dir = dirs[i % dirs.size()];
        const std::string file = (dir.empty() ? "" : dir + "/") + fmt::format("m{}.{}", i % 11, Strings{"rs", "go", "py", "ts"}[i % 4]);
        // The name moves on once in three symbols while the folder moves at each one, so a name is
        // spread over several folders. The seven names end up with 18 to 21 definitions each.
        symbols.push_back(sym(names[(i / 3) % names.size()], file, i % 5 ? "function" : "class"));
        imports.push_back(ImportEdge{file, Strings{"crate::util::parse", "app/util", "../lib/m3", "models", "pkg.models"}[i % 5],
                                     names[i % names.size()]});
    }
    // More edges than symbols, so the first files serve as callers again with a different form of
    // callee.
    for (std::size_t i = 0; i < 300; ++i) {
        const auto& s = symbols[i % symbols.size()];
        const std::string file = s.file;
        // Six prefixes and seven names have no common factor, so 42 consecutive edges cover every
        // pairing of a call form with a name.
        const std::string callee = Strings{"", "self.", "util.", "crate::util::", "a::b::", "Self::"}[i % 6] +
                                   names[(i * 3) % names.size()];
        edges.push_back(call(file + "::caller", file + "::" + callee));
    }
    // The seven shared names have many definitions, so these two names are added with one
    // definition each: solo for the unique-name step and Zed for a Go package reached through its
    // import.
    symbols.push_back(sym("solo", "lib/solo.go"));
    symbols.push_back(sym("Zed", "app/zz/zz.go"));
    imports.push_back(ImportEdge{"cmd/main.go", "app/zz", "zz"});
    edges.push_back(call("cmd/main.go::main", "cmd/main.go::zz.Zed"));
    edges.push_back(call("cmd/main.go::main", "cmd/main.go::solo"));
    // Builds the index anew from the given order but walks the edges in their fixed order, so
    // position i of two results refers to the same call.
    auto answers = [&](const std::vector<SymbolInfo>& s, const std::vector<ImportEdge>& im) {
        auto index = build_resolver_index(s, im);
        Strings out;
        for (const auto& e : edges) {
            auto r = resolve_call(index, e);
            // Sorts the list inside r, through the pointer get_if returns, before it is printed.
            // This removes the one difference that symbol order may make.
            if (auto* a = std::get_if<Ambiguous>(&r)) std::sort(a->candidates.begin(), a->candidates.end());
            out.push_back(show(r));
        }
        return out;
    };
    const Strings first = answers(symbols, imports);
    // A fixed seed repeats the same shuffles on each run with a given library, so a failing round
    // can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 5; ++round) {
        auto s = symbols;
        auto im = imports;
        // Symbols and imports are shuffled separately, which also breaks up the order in which a
        // file's import and its definition were added.
        std::shuffle(s.begin(), s.end(), rng);
        std::shuffle(im.begin(), im.end(), rng);
        EXPECT_EQ(answers(s, im), first) << "round " << round;
    }
    // The fixture reaches several kinds of answer.
    std::string all = fmt::format("{}", fmt::join(first, "\n"));
    // Without this check, a resolver that answered unresolved to everything would pass the
    // comparisons above.
    for (auto kind : {"imported_symbol", "same_file_name", "unique_name", "ambiguous", "unresolved"})
        EXPECT_NE(all.find(kind), std::string::npos) << kind;
}

// An analysis holding nothing but calls and function definitions. With no functions given, no call
// in it can resolve.
AnalysisOutput with_calls(std::vector<CallEdge> calls, std::vector<FunctionDef> fns = {}) {
    AnalysisOutput a;
    a.calls = Calls{std::move(calls)};
    a.definitions = Definitions{std::move(fns), {}};
    return a;
}

TEST(CallResolution, PassSummaryAndCuts) {
    // An analysis with nothing filled in still yields the complete shape: zero counts, an empty
    // list and an empty truncated object instead of missing keys.
    auto empty = mavo_base::json::to_value(resolve_calls(AnalysisOutput{}, 50, false));
    EXPECT_EQ(empty["summary"], (Value{{"total_calls", 0u}, {"resolved", 0u}, {"ambiguous", 0u}, {"unresolved", 0u}}));
    EXPECT_EQ(empty["truncated"], Value::object());
    EXPECT_EQ(empty["resolved_edges"], Value::array());

    // No definitions, so all three stay unresolved. They are listed out of order to make the
    // sorting visible.
    auto three = with_calls({call("b.py::m", "b.py::x", 3), call("a.py::m", "a.py::y"), call("a.py::m", "a.py::x", 1, 2)});
    // The limit cuts the list but not the counts: nothing is returned, yet the summary still says
    // 3 and truncated reports the cut.
    auto cut = mavo_base::json::to_value(resolve_calls(three, 0, false));
    EXPECT_EQ(cut["unresolved_edges"], Value::array());
    EXPECT_EQ(cut["truncated"], (Value{{"unresolved_edges", "returned 0 of 3"}}));
    EXPECT_EQ(cut["summary"]["unresolved"], 3u);
    // Asking for everything overrides the same limit of 0, and then no cut is reported.
    auto whole = mavo_base::json::to_value(resolve_calls(three, 0, true));
    ASSERT_EQ(whole["unresolved_edges"].size(), 3u);
    EXPECT_EQ(whole["truncated"], Value::object());
    // Sorted by (from, original_to); a missing position is null.
    EXPECT_EQ(whole["unresolved_edges"][0], (Value{{"from", "a.py::m"}, {"original_to", "a.py::x"}, {"edge_type", "direct"},
                                                  {"line", 1u}, {"col", 2u}}));
    // The second edge is a.py::y, which was made without a position. Its keys must stay present
    // with null values, so that readers can tell an unknown position from a different format.
    EXPECT_TRUE(whole["unresolved_edges"][1]["line"].is_null());
    EXPECT_TRUE(whole["unresolved_edges"][1].contains("col"));
    // A limit equal to the number of edges cuts nothing and must not be reported as a cut.
    EXPECT_EQ(mavo_base::json::to_value(resolve_calls(three, 3, false))["truncated"], Value::object());

    std::vector<CallEdge> many;
    // One edge more than the limit, the smallest case in which the list is shortened and the
    // message appears.
    for (int i = 0; i < 51; ++i) many.push_back(call("a.py::m", fmt::format("a.py::f{:02}", i)));
    auto r51 = resolve_calls(with_calls(many), 50, false);
    EXPECT_EQ(r51.unresolved_edges.size(), 50u);
    EXPECT_EQ(r51.truncated.unresolved_edges, "returned 50 of 51");
}

TEST(CallResolution, MergedEdgeList) {
    FunctionDef g;
    g.name = "g";
    g.file = "b.c";
    // Two definitions of run in files other than the caller's make that call ambiguous, while g
    // has a single one.
    FunctionDef r1 = g, r2 = g;
    r1.name = r2.name = "run";
    r1.file = "x.c";
    r2.file = "y.c";
    auto a = with_calls({call("a.c::f", "a.c::g", 3, 4), call("a.c::f", "a.c::g", 3, 9), call("a.c::f", "a.c::g", 5, 1),
                         call("a.c::f", "a.c::run", 7), call("a.c::f", "a.c::nothing", 8)},
                        {g, r1, r2});
    auto list = resolved_edges(a);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].to, "a.c::nothing");
    EXPECT_EQ(list[1].to, "a.c::run");  // the ambiguous edge keeps its own callee text
    EXPECT_EQ(list[2].to, "b.c::g");
    EXPECT_EQ(list[2].line, 3u);
    EXPECT_EQ(list[2].col, 4u);
    EXPECT_EQ(list[3].line, 5u);
}


// Runs `checks` in a child whose address space is bounded to its size now
// plus `headroom_mb`: what `checks` returns (0 when all held), 3 when no
// bound could be set, 9 when the child ran out of memory, -1 when it could
// not be run or ended by a signal.
template <class Checks>
int in_bounded_child(unsigned headroom_mb, Checks checks) {
    // The child starts with a copy of the parent's memory, so the checks can use an analysis
    // captured by reference, while the limit set below dies with the child and leaves the other
    // tests alone.
    const pid_t child = ::fork();
    if (child == -1) return -1;
    if (child == 0) {
        // The first number in statm is the process's total size in pages. Zero doubles as the mark
        // for a file that could not be opened or read.
        unsigned long long pages = 0;
        if (std::FILE* f = std::fopen("/proc/self/statm", "re")) {
            if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        // The size now already includes the analysis, so the headroom is what the passes may add.
        // With 4096-byte pages, 50,000 pages and a headroom of 64 give 204,800,000 + 67,108,864 =
        // 271,908,864 bytes.
        const rlim_t bound = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{headroom_mb} << 20);
        const struct rlimit limit {bound, bound};
        // An unmeasured size must not become a bound: it would leave the headroom alone, less than
        // the process already uses, and fail for the wrong reason.
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
        // The child leaves through _exit so that it does not run the parent's exit handlers or
        // flush output buffers copied by the fork, which would print text twice.
        try {
            ::_exit(checks());
        } catch (const std::bad_alloc&) {
            ::_exit(9);
        }
    }
    int status = 0;
    // The exit code has meaning only after a normal exit, so a child killed by a signal is
    // reported as -1.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A C name defined in thousands of headers ("init", "swap"): each of its
// calls is ambiguous between all of them. Writing every candidate's id for
// every call takes calls x definitions strings (here 2,000 x 2,000, over
// 300 MB); the passes must count those calls and name the candidates only
// for the edges the answer keeps. Run in a child whose address space is
// bounded well below that.
TEST(CallResolution, ANameDefinedEverywhereCostsItsCallsNoCandidates) {
    constexpr int kFiles = 2000;
    std::vector<FunctionDef> defs;
    std::vector<CallEdge> calls;
    for (int i = 0; i < kFiles; ++i) {
        FunctionDef f;
        f.name = "init";
        f.file = fmt::format("vendor/libraries/include/module{:04}.h", i);
        defs.push_back(std::move(f));
        // The callers differ, so the merged edge list cannot fold these calls together and must
        // still hold 2,000 of them.
        calls.push_back(call(fmt::format("app.c::caller{:04}", i), "app.c::init", 1 + i));
    }
    const AnalysisOutput a = with_calls(std::move(calls), std::move(defs));
    // The checks return numbers because a failed expectation in the child would be recorded in the
    // child's memory and lost to the parent. The exit code is all that comes back.
    const int failed = in_bounded_child(160, [&]() -> int {
        const auto r = resolve_calls(a, 50, false);
        if (r.summary.ambiguous != kFiles || r.ambiguous_edges.size() != 50 ||
            r.ambiguous_edges[0].candidates.size() != kFiles || r.truncated.ambiguous_edges != "returned 50 of 2000")
            return 4;
        // The summary computed on its own must equal the one that comes with the edge lists, field
        // for field.
        if (resolve_summary(a) != r.summary) return 5;
        // An ambiguous edge keeps the callee text it came with, so this list needs no candidate
        // ids at all.
        const auto edges = resolved_edges(a);
        if (edges.size() != kFiles || edges[0].to != "app.c::init") return 6;
        // An ambiguous call links no definition, so all 2,000 functions count as isolated and the
        // list is cut to 10.
        const auto map = build_codebase_map(a, 10);
        if (map.summary.total_calls != kFiles || map.truncated.isolated_symbols != "returned 10 of 2000") return 7;
        if (render_markdown_report(a, 10).find("0 resolved, 2000 ambiguous, 0 unresolved") == std::string::npos)
            return 8;
        return 0;
    });
    EXPECT_EQ(failed, 0) << "3: no bound set, 4-8: a wrong answer, 9: out of memory, -1: no child or a signal";
}

// The passes over a large analysis (a whole /usr/include: 200k definitions,
// 170k calls) hold views into its records: a copy of every name, id and
// edge in the resolver's tables, the resolved edge list and the graph's
// nodes cost more than the analysis itself. Long paths and names make such
// copies show; a child whose address space is bounded to its size + 64 MB
// runs every pass and checks their answers.
TEST(CallResolution, PassesOverALargeAnalysisCopyNoNames) {
    // These make 2,000 files. An id has 308 characters of folder, 11 of file, 2 of separator and
    // 155 of name, 476 in all, so one copy of all 40,000 ids costs about 19 MB before any
    // overhead. Raising the headroom or shortening the names weakens what the test can detect.
    constexpr int kFunctions = 40000, kPerFile = 20;
    const std::string dir = "vendor/" + std::string(300, 'd') + "/";
    std::vector<FunctionDef> defs;
    std::vector<CallEdge> calls;
    // Must build the same text as the name and file set in the loop below, or the calls would no
    // longer hit a definition by exact id. The zero padding keeps text order equal to number
    // order, which the checks on first elements rely on.
    auto id = [&](int i) { return fmt::format("{}file{:05}.c::{}{:05}", dir, i / kPerFile, std::string(150, 'f'), i); };
    for (int i = 0; i < kFunctions; ++i) {
        FunctionDef f;
        f.name = fmt::format("{}{:05}", std::string(150, 'f'), i);
        f.file = fmt::format("{}file{:05}.c", dir, i / kPerFile);
        f.line = 1 + static_cast<std::uint64_t>(i % kPerFile);
        defs.push_back(std::move(f));
        // The functions form one chain in which i calls i + 1. The last one calls nothing, which
        // leaves 39,999 calls for 40,000 functions.
        if (i + 1 < kFunctions) calls.push_back(call(id(i), id(i + 1), 1 + i % kPerFile));
    }
    const AnalysisOutput a = with_calls(std::move(calls), std::move(defs));
    const int failed = in_bounded_child(64, [&]() -> int {
        const auto r = resolve_calls(a, 50, false);
        // The count covers the whole chain although the returned list stops at 50.
        if (r.summary.resolved != kFunctions - 1 || r.resolved_edges.size() != 50 ||
            r.resolved_edges[0].resolution != "exact_id")
            return 4;
        const auto edges = resolved_edges(a);
        if (edges.size() != kFunctions - 1 || edges[0].to != id(1)) return 5;
        // Function 0 is the one link in the chain that nobody calls, so it has to be the single
        // entry point.
        const auto map = build_codebase_map(a, 10);
        if (map.summary.total_calls != kFunctions - 1 || map.core_symbols.size() != 10 ||
            map.entrypoints.size() != 1 || map.entrypoints[0].name != fmt::format("{}{:05}", std::string(150, 'f'), 0))
            return 6;
        // The limits are 200 nodes and 400 edges. The first 200 functions of the chain have 199
        // calls among themselves, so the node limit is what cuts the document, and it must say so.
        const auto doc = build_graph_document(a, false, false, 200, 400);
        if (doc.nodes.size() != 200 || doc.edges.size() != 199 || !doc.truncated || doc.nodes[0].id != id(0))
            return 7;
        if (render_markdown_report(a, 10).find(fmt::format("{} resolved, 0 ambiguous", kFunctions - 1)) ==
            std::string::npos)
            return 8;
        return 0;
    });
    EXPECT_EQ(failed, 0) << "3: no bound set, 4-8: a wrong answer, 9: out of memory, -1: no child or a signal";
}

// Calls on the language's own types and on other packages' types, in
// small projects that also define methods of the same names.
TEST(CallResolution, CallsOnTypesOutsideTheProjectStayUnresolved) {
    namespace fs = std::filesystem;
    const tarnel_testsupport::ScratchFolder scratch("tarnel-car-");
    const fs::path& root = scratch.path();
    // Creates the parent folders first, because an output stream does not create them and would
    // silently write nothing.
    auto put = [&](const std::string& rel, std::string_view text) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << text;
    };
    // Error, String and Run are each defined on one type, so a bare match by unique method name
    // would claim any call of those names. The calls in the next file test that it does not when
    // the receiver's type is known to be foreign.
    put("go/errs.go", "package cli\n\ntype E struct{}\n\nfunc (e *E) Error() string { return \"\" }\n\n"
                      "type B struct{}\n\nfunc (b *B) String() string { return \"\" }\n\n"
                      "type C struct{}\n\nfunc (c *C) Run() {}\n\nfunc makeC() *C { return &C{} }\n");
    // Covers several ways a receiver gets its type: a parameter, a var declaration, an address of
    // a literal, the result of a package's function, the error type, and the result of the
    // project's own makeC.
    put("go/cli_test.go", "package cli\n\nimport (\n\t\"bytes\"\n\t\"os\"\n\t\"testing\"\n)\n\n"
                          "func TestRun(t *testing.T, c *C, err error) {\n\tt.Error(\"x\")\n\tvar buf bytes.Buffer\n"
                          "\t_ = buf.String()\n\tw := &bytes.Buffer{}\n\t_ = w.String()\n\t_ = err.Error()\n\tc.Run()\n"
                          "\tnb := bytes.NewBuffer(nil)\n\t_ = nb.String()\n\tf, ferr := os.Open(\"x\")\n"
                          "\t_, _ = f.String(), ferr\n\tc2 := makeC()\n\tc2.Run()\n}\n");
    // These structs share their names with Rust's prelude constructors and are the project's sole
    // definitions of them, so the calls in lib.rs could be drawn here by name.
    put("rs/tests/fake.rs", "struct Ok;\nstruct Some;\nfn helper() {}\n");
    put("rs/src/lib.rs", "fn parse() -> Result<u8, ()> {\n    let x = Some(1);\n    Ok(2)\n}\n");
    put("java/StringUtils.java", "class StringUtils {\n  static String valueOf(Object o) { return null; }\n}\n");
    // Four calls of one method name: two name a class and two go through parameters, and in each
    // pair one belongs to the project and one does not.
    put("java/App.java", "class App {\n  void run(String s, StringUtils u) {\n    Integer.valueOf(s);\n"
                         "    StringUtils.valueOf(s);\n    s.valueOf(1);\n    u.valueOf(2);\n  }\n}\n");
    // Keyed by the callee text as the analysis recorded it, gathered over the three projects. The
    // file names in the keys differ between them, so they do not collide.
    std::map<std::string, std::string> resolved;
    for (const std::string dir : {"go", "rs", "java"}) {
        // Each folder is analyzed separately with its own language. Asking for the full result
        // matters: an edge cut from the list would look like an unresolved call and let the checks
        // below pass.
        auto out = run_action(mavo_base::json::Value{
            {"action", "resolve"}, {"path", (root / dir).string()}, {"no_cache", true}, {"full", true},
            {"langs", mavo_base::json::Value::array({dir == "go" ? "go" : dir == "rs" ? "rust" : "java"})}});
        ASSERT_TRUE(out) << out.error().message;
        for (const auto& e : (*out)["resolved_edges"])
            resolved[e["original_to"].get<std::string>()] = e["resolved_to"].get<std::string>();
    }
    // The folders can go now, since the checks that follow read just the map.
    fs::remove_all(root);
    // Go: a parameter of a standard package's type, locals of one, an error value.
    EXPECT_FALSE(resolved.contains("cli_test.go::testing.T.Error"));
    EXPECT_FALSE(resolved.contains("cli_test.go::bytes.Buffer.String"));
    EXPECT_FALSE(resolved.contains("cli_test.go::err.Error"));
    // The callee was written c.Run; the parameter's declared type takes the place of the variable,
    // so the recorded text says C.Run.
    EXPECT_EQ(resolved["cli_test.go::C.Run"], "errs.go::Run");
    // A local a standard package's function made is of that package's
    // type; a local of unknown type still reaches a method by its unique name.
    EXPECT_FALSE(resolved.contains("cli_test.go::bytes.NewBuffer().String"));
    EXPECT_FALSE(resolved.contains("cli_test.go::nb.String"));
    // Here the variable's name survives in the text, which shows that its type was not worked out;
    // Run having a single method definition is what leads to the target.
    EXPECT_EQ(resolved["cli_test.go::c2.Run"], "errs.go::Run");
    // Looks at targets instead of keys, and so also catches f.String on the value from os.Open,
    // whose recorded text is not spelled out above.
    for (const auto& [to, target] : resolved) EXPECT_NE(target, "errs.go::String") << to;
    // Rust: the prelude's constructors.
    EXPECT_FALSE(resolved.contains("src/lib.rs::Ok"));
    EXPECT_FALSE(resolved.contains("src/lib.rs::Some"));
    // Java: a class the project does not define; the project's own class,
    // named or through a parameter's declared type.
    EXPECT_FALSE(resolved.contains("App.java::Integer.valueOf"));
    // This is s.valueOf(1), recorded under the declared type String of its parameter.
    EXPECT_FALSE(resolved.contains("App.java::String.valueOf"));
    // The call by class name and the one through u share this key, as u is declared as
    // StringUtils.
    EXPECT_EQ(resolved["App.java::StringUtils.valueOf"], "StringUtils.java::valueOf");
    // A sweep over whatever resolved: a callee containing valueOf must also contain StringUtils,
    // whatever form the other calls were recorded in.
    for (const auto& [to, target] : resolved) EXPECT_EQ(to.find("valueOf") != std::string::npos && to.find("StringUtils") == std::string::npos, false) << to << " -> " << target;
}

}  // namespace resolve_test
}  // namespace code_analyzer::analyzer

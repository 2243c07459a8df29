// The queries over a finished analysis: the name test, the symbol list with
// paging, definitions and references, the call graph walk and the context
// search, on hand-made analyses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "code_analyzer/analyzer/context.hpp"
#include "code_analyzer/analyzer/entry.hpp"
#include "code_analyzer/analyzer/query.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace code_analyzer::analyzer {
namespace query_test {

using Strings = std::vector<std::string>;

// Sets only the name, file and line; params, owner and the rest keep their defaults, and tests
// that need them assign them afterwards.
FunctionDef fn(std::string name, std::string file, std::uint64_t line) {
    FunctionDef f;
    f.name = std::move(name);
    f.file = std::move(file);
    f.line = line;
    return f;
}
ClassDef cls(std::string name, std::string file, std::uint64_t line) {
    ClassDef c;
    c.name = std::move(name);
    c.file = std::move(file);
    c.line = line;
    return c;
}
// A call without a line also lacks the field after it: both are given together or left empty. The
// from and to ids are taken as written, so tests can spell them with "::" or with a single colon.
CallEdge call(std::string from, std::string to, std::optional<std::uint64_t> line = std::nullopt,
              std::string type = "direct") {
    return CallEdge{std::move(from), std::move(to), std::move(type), line, line ? std::optional<std::uint64_t>(4) : std::nullopt};
}

// Leaves the structure at its default; a test that needs a file list sets it afterwards.
AnalysisOutput analysis_of(std::vector<FunctionDef> f, std::vector<ClassDef> c, std::vector<CallEdge> calls = {},
                           std::vector<ImportEdge> imports = {}) {
    AnalysisOutput a;
    a.definitions = Definitions{std::move(f), std::move(c)};
    a.calls = Calls{std::move(calls)};
    a.imports = Imports{std::move(imports)};
    return a;
}

TEST(SymbolQueries, NameTest) {
    struct Case {
        std::string name, query;
        bool exact, expected;
    };
    // An exact query must equal the whole name or the part after "::", with case kept, so "save"
    // fails on "self.save" because a dot does not split. That is also why "a::" passes for an
    // empty query: nothing follows its "::". Without exact, the query may stand anywhere in the
    // name and case is ignored beyond ASCII too: "STRAẞE" lowers to "straße", while "STRASSE"
    // lowers to "strasse" and misses.
    const std::vector<Case> cases = {
        {"Parser::parse", "parse", true, true},
        {"Parser::parse", "Parser::parse", true, true},
        {"Parser::parse", "parser", true, false},
        {"Parser::parse", "Parser", true, false},
        {"parse", "Parser::parse", true, false},
        {"parse", "parse", true, true},
        {"a::", "", true, true},
        {"src/a.c:greet", "greet", true, false},
        {"src/a.py::self.save", "save", true, false},
        {"src/a.py::self.save", "save", false, true},
        {"parse_args", "PARSE", false, true},
        {"Parser", "PARSE", false, true},
        {"anything", "", false, true},
        {"ÉCOLE_run", "école", false, true},
        {"Straße", "STRASSE", false, false},  // full lower-casing keeps ß
        {"straße", "STRAẞE", false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(symbol_matches(c.name, c.query, c.exact), c.expected)
            << c.name << " / " << c.query << " exact=" << c.exact;
}

TEST(SymbolQueries, CollectFilterAndPage) {
    std::vector<FunctionDef> fns;
    // File numbers fall as function numbers rise: f0 is in m119.py and f119 in m000.py. Sorting by
    // file therefore reverses the order of insertion, which the check on the first item relies on.
    // The zero padding makes text order agree with number order.
    for (int i = 0; i < 120; ++i) fns.push_back(fn(fmt::format("f{}", i), fmt::format("m{:03}.py", 119 - i), 1));
    // Only f0 gets params, so finding them on the front symbol shows that collecting keeps the
    // given order; sorting comes later, in the action.
    fns[0].params = Strings{"a", "b"};
    auto a = analysis_of(fns, {cls("Widget", "a.ts", 3), cls("impl@Widget", "a.rs", 1), cls("impl@", "b.rs", 9)});

    auto syms = collect_symbols(a);
    ASSERT_EQ(syms.size(), 121u);  // impl@ blocks left out
    EXPECT_EQ(syms.back().kind, "class");
    EXPECT_EQ(syms.front().params, (Strings{"a", "b"}));

    // Compares the answer as JSON, since some checks are about keys that must be absent, such as
    // params on a class or next_offset on the last page.
    auto value = [&](Value args) {
        args["path"] = ".";
        return mavo_base::json::to_value(symbols_action(a, args));
    };
    // The kind filter ignores case: "CLASS" finds the symbol whose kind is "class".
    auto classes = value(Value{{"kind", "CLASS"}});
    EXPECT_EQ(classes["total_matches"], 1u);
    EXPECT_EQ(classes["items"][0]["name"], "Widget");
    EXPECT_FALSE(classes["items"][0].contains("params"));
    // A kind that no symbol has gives an empty answer.
    EXPECT_EQ(value(Value{{"kind", "method"}})["total_matches"], 0u);

    struct Page {
        Value args;
        std::uint64_t returned;
        bool has_more;
        std::optional<std::uint64_t> next;
    };
    // All pages are cut from the same 120 functions. Without a limit 50 are returned, and the
    // floating 5.0 is not taken as a limit, so it gives 50 as well. An offset at or past the end
    // returns nothing and has no more. A limit of 0 returns nothing either, but its next offset
    // equals its own offset: 119 + 0 is still below 120.
    const std::vector<Page> pages = {
        {Value{{"kind", "function"}}, 50, true, 50},
        {Value{{"kind", "function"}, {"offset", 100}}, 20, false, std::nullopt},
        {Value{{"kind", "function"}, {"offset", 120}}, 0, false, std::nullopt},
        {Value{{"kind", "function"}, {"offset", 500}}, 0, false, std::nullopt},
        {Value{{"kind", "function"}, {"limit", 0}}, 0, true, 0},
        {Value{{"kind", "function"}, {"limit", 5.0}}, 50, true, 50},
        {Value{{"kind", "function"}, {"offset", 119}, {"limit", 0}}, 0, true, 119},
    };
    for (const auto& p : pages) {
        auto r = value(p.args);
        EXPECT_EQ(r["returned"], p.returned) << p.args.dump();
        // The total counts the matches before paging, so it stays at 120 whatever the offset and
        // limit.
        EXPECT_EQ(r["total_matches"], 120u);
        EXPECT_EQ(r["pagination"]["total"], 120u);
        EXPECT_EQ(r["pagination"]["has_more"], p.has_more) << p.args.dump();
        // On the last page the key is left out altogether; it is not written as null.
        EXPECT_EQ(r["pagination"].contains("next_offset"), p.next.has_value()) << p.args.dump();
        if (p.next) EXPECT_EQ(r["pagination"]["next_offset"], *p.next);
    }
    // Sorted by file: m000.py holds f119.
    EXPECT_EQ(value(Value{{"kind", "function"}})["items"][0]["name"], "f119");
    // offset + returned saturates.
    auto big = make_pagination(UINT64_MAX - 1, 10, 5, 3);
    EXPECT_FALSE(big.has_more);
    // With offset 3, two items returned and a total of 10, the next page starts at 3 + 2 = 5.
    EXPECT_EQ(make_pagination(3, 2, 2, 10).next_offset, 5u);
}

TEST(SymbolQueries, DefinitionsAndReferences) {
    auto a = analysis_of({fn("save", "b.py", 9), fn("save", "a.py", 20), fn("saver", "a.py", 2)},
                         {cls("impl@save", "x.rs", 1)},
                         {call("a.py::main", "a.py::self.save", 7), call("c.c:main", "c.c:save", 3),
                          call("a.py::main", "a.py::save", 5), call("a.py::main", "a.py::save")},
                         {ImportEdge{"a.py", "lib.save", "save"}, ImportEdge{"z.py", "pkg", "other"}});
    // The exact test drops "saver", and the impl@save block does not count as a definition. Of the
    // two left, a.py comes first although it was given second.
    auto defs = definitions_action(a, Value{{"symbol", "save"}, {"exact", true}});
    ASSERT_TRUE(defs);
    ASSERT_EQ(defs->items.size(), 2u);
    EXPECT_EQ(defs->items[0].file, "a.py");
    // The loose test adds "saver" to the two "save" functions; impl@save stays out here too.
    EXPECT_EQ(definitions_action(a, Value{{"symbol", "save"}})->total_matches, 3u);
    EXPECT_EQ(definitions_action(a, Value::object()).error().message, "symbol is required");
    // A symbol that is not a string is reported just like a missing one.
    EXPECT_EQ(definitions_action(a, Value{{"symbol", 3}}).error().message, "symbol is required");

    auto exact = references_action(a, Value{{"symbol", "save"}, {"exact", true}});
    ASSERT_TRUE(exact);
    auto v = mavo_base::json::to_value(*exact);
    // Null lines first (the call without a line, collected before the
    // import), then the call on line 5; the self.save call and the
    // single-colon C id do not pass the exact test.
    ASSERT_EQ(v["items"].size(), 3u) << v.dump();
    EXPECT_EQ(v["items"][0]["kind"], "call");
    EXPECT_TRUE(v["items"][0]["line"].is_null());
    EXPECT_EQ(v["items"][1]["kind"], "import");
    EXPECT_TRUE(v["items"][1]["line"].is_null());
    EXPECT_EQ(v["items"][2]["line"], 5u);
    // A reference's file is the part of the from id before "::", so "a.py::main" gives "a.py".
    EXPECT_EQ(v["items"][2]["file"], "a.py");
    auto loose = references_action(a, Value{{"symbol", "save"}});
    // All four calls and the import of lib.save contain "save"; the import of pkg does not.
    EXPECT_EQ(loose->total_matches, 5u);
    // The file of a call written with one colon is its whole from id.
    bool c_found = false;
    for (const auto& r : loose->items)
        if (r.from == "c.c:main") {
            c_found = true;
            EXPECT_EQ(r.file, "c.c:main");
        }
    EXPECT_TRUE(c_found);
}

TEST(CallGraphQuery, WalkAndPaging) {
    std::vector<CallEdge> edges = {call("a::root", "a::x", 1),    call("a::x", "a::y", 2), call("a::root", "a::root", 3),
                                   call("a::root", "a::x", 9),    call("a::z", "a::root", 4),
                                   call("a::root", "a::x", 5, "method")};
    auto out = call_graph(edges, "a::root", CallDirection::Outgoing, 2, 0, 50);
    // root->x twice (direct, method), the recursion once, x->y.
    ASSERT_EQ(out.total, 4u);
    EXPECT_EQ(out.edges[0].line, 1u);
    EXPECT_EQ(out.edges[1].to, "a::root");
    EXPECT_EQ(out.edges[3].from, "a::x");
    // Depth 0 follows no edge, and depth 1 stops at root's own three, before x->y.
    EXPECT_EQ(call_graph(edges, "a::root", CallDirection::Outgoing, 0, 0, 50).total, 0u);
    EXPECT_EQ(call_graph(edges, "a::root", CallDirection::Outgoing, 1, 0, 50).total, 3u);
    auto in = call_graph(edges, "a::root", CallDirection::Incoming, 2, 0, 50);
    EXPECT_EQ(in.total, 2u);  // recursion, z->root
    auto both = call_graph(edges, "a::x", CallDirection::Both, 1, 0, 50);
    EXPECT_EQ(both.total, 3u);  // x->y, root->x direct, root->x method

    // A chain meeting 12 edges: offset 10, limit 5 gives the last two.
    std::vector<CallEdge> chain;
    // Every edge starts at r::root, so one level of the walk meets all 12 and the order of c0 to
    // c11 is that of insertion.
    for (int i = 0; i < 12; ++i) chain.push_back(call("r::root", fmt::format("r::c{}", i), i + 1));
    auto page = call_graph(chain, "r::root", CallDirection::Outgoing, 2, 10, 5);
    EXPECT_EQ(page.total, 12u);
    ASSERT_EQ(page.edges.size(), 2u);
    EXPECT_EQ(page.edges[0].to, "r::c10");

    // There are no definitions here, so the action has to find its root among the ids in the call
    // edges.
    auto a = analysis_of({}, {}, chain);
    // The direction is case-sensitive, unlike the symbol kind: "INCOMING" is not recognised and
    // the walk falls back to outgoing, while "incoming" in lower case is honoured.
    auto r = call_graph_action(a, Value{{"symbol", "root"}, {"exact", true}, {"offset", 10}, {"limit", 5},
                                        {"direction", "INCOMING"}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["direction"], "outgoing");
    EXPECT_EQ((*r)["returned_edges"], 2u);
    EXPECT_EQ((*r)["pagination"], (Value{{"offset", 10u}, {"limit", 5u}, {"returned", 2u}, {"total", 12u},
                                         {"has_more", false}}));
    EXPECT_EQ((*r)["root"], "r::root");
    // No depth was passed, so this is the default.
    EXPECT_EQ((*r)["depth"], 2u);

    // The loose test finds "c1" within c10 and c11 too. Several possible roots are a successful
    // answer listing the candidates, not an error, so callers must look at "ambiguous" before
    // reading edges.
    auto amb = call_graph_action(a, Value{{"symbol", "c1"}});
    ASSERT_TRUE(amb);
    EXPECT_EQ((*amb)["ambiguous"], true);
    EXPECT_EQ((*amb)["candidate_count"], 3u);
    EXPECT_EQ((*amb)["candidates"], Value::array({"r::c1", "r::c10", "r::c11"}));
    EXPECT_EQ((*amb)["message"], "Multiple call graph roots matched `c1`. Specify a language, file, or fully "
                                 "qualified root before answering.");
    EXPECT_EQ(call_graph_action(a, Value{{"symbol", "nope"}}).error().message,
              "No call graph root matched symbol: nope");
    // An analysis without any calls fails with the same message as an unknown name.
    EXPECT_EQ(call_graph_action(AnalysisOutput{}, Value{{"symbol", "x"}}).error().message,
              "No call graph root matched symbol: x");
    EXPECT_EQ(call_graph_action(a, Value::object()).error().message, "symbol is required");
}

TEST(CallGraphQuery, MethodCallsReachTheMethodThroughTheirResolvedTarget) {
    // A call "c.ExecuteC()" is written with its receiver's type in the
    // calling file; the graph walks where it resolves: the method's own id.
    FunctionDef execute_c = fn("ExecuteC", "command.go", 981);
    // The class is held only in the owner: the method's own id is command.go::ExecuteC, without
    // "Command".
    execute_c.owner = "Command";
    FunctionDef execute = fn("Execute", "command.go", 966);
    execute.owner = "Command";
    // The second call names its target under command_test.go, where no Command is defined. It has
    // to be resolved to the class in command.go before it can count as a caller.
    auto a = analysis_of({execute_c, execute, fn("run", "command_test.go", 50)}, {cls("Command", "command.go", 10)},
                         {call("command.go::Execute", "command.go::Command.ExecuteC", 968),
                          call("command_test.go::run", "command_test.go::Command.ExecuteC", 54)});
    auto r = call_graph_action(a, Value{{"symbol", "command.go::ExecuteC"}, {"exact", true}, {"direction", "incoming"}});
    ASSERT_TRUE(r);
    ASSERT_EQ((*r)["total_edges"], 2u) << r->dump();
    EXPECT_EQ((*r)["edges"][0]["from"], "command.go::Execute");
    EXPECT_EQ((*r)["edges"][1]["from"], "command_test.go::run");
    // The edge shows the resolved id, not the command_test.go::Command.ExecuteC that the call was
    // written with.
    EXPECT_EQ((*r)["edges"][1]["to"], "command.go::ExecuteC");
}

TEST(ContextSearch, TermsScoresAndEdges) {
    // Terms are lower-cased, sorted and free of repeats. An underscore stays inside a word, and
    // the single letter "a" is too short to be kept. Question words such as "how" survive this
    // step; the context action drops them.
    EXPECT_EQ(collect_sorted_unique_terms("How does parse_config handle YAML? a"),
              (Strings{"does", "handle", "how", "parse_config", "yaml"}));
    EXPECT_EQ(collect_sorted_unique_terms("parse_config.load(x)"), (Strings{"load", "parse_config"}));
    EXPECT_TRUE(collect_sorted_unique_terms("配置怎么加载").empty());
    // Characters outside ASCII separate words just as punctuation does, so "ab" and "cd" come
    // apart and the second "ab" is merged with the first.
    EXPECT_EQ(collect_sorted_unique_terms("ab配置cd ab"), (Strings{"ab", "cd"}));

    AnalysisOutput a = analysis_of({fn("parse_config", "src/config/loader.py", 10), fn("load", "src/main.py", 1),
                                    fn("helper", "src/util.py", 4), fn("config", "src/b.py", 2),
                                    fn("config", "src/a.py", 7)},
                                   {},
                                   {call("src/main.py::load", "src/main.py::helper", 3),
                                    call("src/main.py::load", "src/config/loader.py::parse_config", 4),
                                    call("src/main.py::load", "src/config/loader.py::parse_config", 8)});
    a.structure = Structure{{FileInfo{"src/config/loader.py", 1, 1, "python"}, FileInfo{"src/main.py", 1, 1, "python"}},
                            {}};
    auto out = context(a, "parse_config", 10);
    ASSERT_EQ(out.recommended_symbols.size(), 1u);
    // An exact name scores 8. The path src/config/loader.py does not contain "parse_config", so it
    // adds neither points nor a reason.
    EXPECT_EQ(out.recommended_symbols[0].score, 8u);
    EXPECT_EQ(out.recommended_symbols[0].reasons, (Strings{"symbol name exactly matches `parse_config`"}));

    out = context(a, "config", 10);
    // parse_config: 5 (name) + 3 (path); config twice: 8 each, sorted by file.
    ASSERT_EQ(out.recommended_symbols.size(), 3u);
    EXPECT_EQ(out.recommended_symbols[0].file, "src/a.py");
    EXPECT_EQ(out.recommended_symbols[1].file, "src/b.py");
    EXPECT_EQ(out.recommended_symbols[2].score, 8u);
    EXPECT_EQ(out.recommended_symbols[2].reasons,
              (Strings{"symbol name contains `config`", "file path contains `config`"}));
    // The loader file: 4 from its path + 8 from its symbol + 3 + 3 as a
    // callee of two related edges (one reason).
    ASSERT_FALSE(out.recommended_files.empty());
    EXPECT_EQ(out.recommended_files[0].file, "src/config/loader.py");
    EXPECT_EQ(out.recommended_files[0].score, 4u + 8u + 6u);
    EXPECT_EQ(out.recommended_files[0].reasons,
              (Strings{"file path contains `config`", "contains matching symbol `parse_config`",
                       "contains related callee `src/config/loader.py::parse_config`"}));
    // Both calls from load to parse_config are kept because their lines differ, whereas the call
    // graph would merge them. The call to helper is left out, as neither of its ends matches.
    ASSERT_EQ(out.call_edges.size(), 2u);  // resolved edges on different lines
    // main.py: 3 + 3 as the caller of both edges, one reason.
    auto main = std::find_if(out.recommended_files.begin(), out.recommended_files.end(),
                             [](const ContextFile& f) { return f.file == "src/main.py"; });
    // Stops the test here if the file is missing, since the next checks read through the iterator.
    ASSERT_NE(main, out.recommended_files.end());
    EXPECT_EQ(main->score, 6u);
    EXPECT_EQ(main->reasons.size(), 1u);

    // A limit of 0 empties the result lists but still reports the terms.
    auto none = context(a, "config", 0);
    EXPECT_EQ(none.terms, (Strings{"config"}));
    EXPECT_TRUE(none.recommended_files.empty() && none.recommended_symbols.empty() && none.call_edges.empty());
    auto cjk = context(a, "配置", 10);
    EXPECT_TRUE(cjk.terms.empty() && cjk.recommended_files.empty());
    // Takes the ids of the first two symbols only, written as "file::name"; here they are the two
    // config functions from the "config" search.
    auto ids = symbol_ids(out.recommended_symbols, 2);
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_TRUE(ids.contains("src/a.py::config"));
    EXPECT_TRUE(symbol_ids(out.recommended_symbols, 0).empty());
}

}  // namespace
}  // namespace code_analyzer::analyzer

namespace code_analyzer::analyzer {
namespace query_test {

namespace fs = std::filesystem;

// Runs the actions from source files to JSON answer. Each test gets its own temporary project,
// removed in TearDown even when an assertion has failed. In app.c, main calls greet in the same
// file and helper in util.c, so calls within a file and across files both occur.
class ActionsOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        root = tarnel_testsupport::temp_folder("tarnel-caq-");
        put("src/app.c", "#include \"util.h\"\nstatic int greet(int x) { return x; }\nint main(void) {\n  greet(1);\n"
                         "  helper();\n  return 0;\n}\n");
        put("src/util.c", "int helper(void) { return 2; }\n");
        put("py/store.py", "class Store:\n    def save(self):\n        self.flush()\n\n    def flush(self):\n"
                           "        pass\n\ndef run():\n    Store().save()\n");
    }
    void TearDown() override { fs::remove_all(root); }
    // Parent folders are made first because a stream does not create them. The temporary stream
    // closes at the end of the statement, so the text is on disk before an action reads it.
    void put(const std::string& rel, std::string_view text) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << text;
    }
    // For actions expected to succeed. An error is recorded with its message and an empty value
    // returned, so the failed result is never dereferenced; a fatal assertion cannot be used in a
    // function that returns a value.
    Value run(Value args) {
        args["path"] = root.string();
        auto r = run_action(args);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? *r : Value();
    }
    // For actions expected to fail: "<ok>" marks an unexpected success and equals none of the
    // messages compared with it.
    std::string fail(Value args) {
        args["path"] = root.string();
        auto r = run_action(args);
        return r ? "<ok>" : r.error().message;
    }
    fs::path root;
};

TEST_F(ActionsOnDisk, SixActionsAnswer) {
    // C calls (between a file's own functions) carry "file::name" ids and
    // now resolve.
    auto resolved = run(Value{{"action", "resolve"}});
    std::set<std::string> kinds;
    for (const auto& e : resolved["resolved_edges"])
        if (e["from"] == "src/app.c::main") kinds.insert(e["resolution"].get<std::string>() + ">" + e["resolved_to"].get<std::string>());
    // Either way of resolving is accepted; what must hold is that the target is greet in app.c.
    EXPECT_TRUE(kinds.contains("exact_id>src/app.c::greet") || kinds.contains("same_file_name>src/app.c::greet"))
        << resolved.dump();
    EXPECT_EQ(resolved["schema_version"], "1.0");

    // C references pass the exact name test.
    auto refs = run(Value{{"action", "references"}, {"symbol", "greet"}, {"exact", true}});
    // Only the call in main counts; the definition of greet is not a reference to it.
    ASSERT_EQ(refs["total_matches"], 1u) << refs.dump();
    EXPECT_EQ(refs["items"][0]["file"], "src/app.c");
    EXPECT_EQ(refs["items"][0]["kind"], "call");

    auto syms = run(Value{{"action", "symbols"}, {"limit", 2}, {"offset", 0}});
    EXPECT_EQ(syms["returned"], 2u);
    EXPECT_EQ(syms["pagination"]["next_offset"], 2u);
    // Symbols are sorted by file, and "py/" comes before "src/".
    EXPECT_EQ(syms["items"][0]["file"], "py/store.py");

    auto defs = run(Value{{"action", "definitions"}, {"symbol", "save"}, {"exact", true}});
    EXPECT_EQ(defs["total_matches"], 1u);

    auto cg = run(Value{{"action", "call_graph"}, {"symbol", "main"}, {"exact", true}});
    EXPECT_EQ(cg["root"], "src/app.c::main");
    EXPECT_EQ(cg["total_edges"], 2u);  // greet here, helper in util.c

    auto ctx = run(Value{{"action", "context"}, {"query", "How is greet called?"}});
    EXPECT_EQ(ctx["terms"], Value::array({"called", "greet"}));  // the question's small words dropped
    EXPECT_EQ(ctx["recommended_symbols"][0]["name"], "greet");

    // A missing argument is reported after the analysis has run; nothing is
    // ever cached inside the project.
    EXPECT_EQ(fail(Value{{"action", "context"}}), "query is required");
    EXPECT_FALSE(fs::exists(root / ".code-analyzer-cache"));
    EXPECT_EQ(fail(Value{{"action", "references"}}), "symbol is required");
    EXPECT_EQ(fail(Value{{"action", "call_graph"}, {"symbol", "zzz"}}), "No call graph root matched symbol: zzz");
}

}  // namespace
}  // namespace code_analyzer::analyzer

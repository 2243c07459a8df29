// The overviews of an analysis: the codebase map, the graph document with
// its Mermaid and DOT texts, and the Markdown and HTML reports (whole
// documents against golden files, and through graphviz, tidy and cmark-gfm).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "code_analyzer/analyzer/entry.hpp"
#include "code_analyzer/analyzer/overview.hpp"
#include "tarnel_test_paths.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace code_analyzer::analyzer {
namespace overview_test {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Sets just the three fields given here and leaves the rest at their defaults. The name stays
// bare, while the call edges below name the same symbol by an id such as src/a.rs::helper, so a
// test joins the two by writing the file and name again in the edge.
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
// Both ends are whole symbol ids, not bare names, and nothing checks that they are defined. Tests
// use this to make unresolved targets such as src/a.rs::println and C ids with a single colon.
CallEdge call(std::string from, std::string to, std::uint64_t line = 1, std::string type = "direct") {
    return CallEdge{std::move(from), std::move(to), std::move(type), line, 0};
}
// Each file gets the same figures and the language rust, even src/a.c, so only the path tells two
// files apart in the tests.
FileInfo file(std::string path) { return FileInfo{std::move(path), 10, 2, "rust"}; }

// Fills in the four sections even when the vectors are empty. A plain AnalysisOutput{} is the
// other case, an analysis with no sections set, and the tests use it for the empty documents.
AnalysisOutput analysis_of(std::vector<FileInfo> files, std::vector<FunctionDef> f, std::vector<ClassDef> c,
                           std::vector<CallEdge> calls, std::vector<ImportEdge> imports = {}) {
    AnalysisOutput a;
    a.meta.path = "/proj";
    a.meta.languages = {"rust", "c"};
    a.structure = Structure{std::move(files), {}};
    a.definitions = Definitions{std::move(f), std::move(c)};
    a.calls = Calls{std::move(calls)};
    a.imports = Imports{std::move(imports)};
    return a;
}

// Keeps the order and the duplicates, so comparing the result with a list checks the sorting as
// well as the contents.
Strings names(const std::vector<SymbolInfo>& v) {
    Strings out;
    for (const auto& s : v) out.push_back(s.name);
    return out;
}

// Binary mode keeps line ends as they are on disk. A file that cannot be opened gives an empty
// string, so a missing golden file shows up as a mismatch against any text that is not empty.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Collects only the command's standard output; a caller that wants the error text too adds 2>&1 to
// the command. The status is the raw pclose value, zero only when the command ended with exit code
// 0. If popen fails, the status is not written, so the caller's starting value stays.
std::string sh(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    const int st = ::pclose(f);
    if (status) *status = st;
    return out;
}

// A golden file's text; with TARNEL_UPDATE_GOLDEN set the file is written
// from `actual` first (then read the diff before committing it).
std::string golden(const std::string& name, const std::string& actual) {
    const fs::path p = fs::path(TARNEL_SOURCE_DIR) / "code-analyzer/tests/golden" / name;
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before slurp reads it back. In update mode the comparison therefore passes with whatever was
    // just rendered.
    if (std::getenv("TARNEL_UPDATE_GOLDEN")) std::ofstream(p, std::ios::binary) << actual;
    return slurp(p);
}

TEST(CodebaseMap, ModulePaths) {
    // Backslashes count as separators, and a file with no folder belongs to the module ".". A
    // leading slash survives only when a folder follows it: /x.rs gives "." but /a/x.rs gives /a.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"main.rs", "."}, {"/x.rs", "."}, {"src\\lib.rs", "src"}, {"src/lib.rs", "src"}, {"a/b/c.rs", "a/b"},
        {"/a/x.rs", "/a"}};
    for (const auto& [path, module] : cases) EXPECT_EQ(module_path(path), module) << path;
}

TEST(CodebaseMap, ListsAndOrders) {
    auto a = analysis_of(
        {file("main.rs"), file("src/a.rs"), file("src/b.rs"), file("src/a.c"), file("docs/empty.rs")},
        {fn("main", "main.rs", 1), fn("run", "src/a.rs", 3), fn("Run", "src/b.rs", 1), fn("helper", "src/a.rs", 9),
         fn("rec", "src/b.rs", 5), fn("lonely", "src/b.rs", 7), fn("main", "src/a.c", 2), fn("parse", "src/b.rs", 12),
         fn("drive", "src/a.rs", 20)},
        {cls("main", "src/b.rs", 30)},
        {call("src/a.rs::drive", "src/a.rs::helper"), call("src/a.rs::helper", "src/b.rs::parse", 2),
         call("src/a.rs::drive", "src/a.rs::println", 3), call("src/b.rs::rec", "src/b.rs::rec", 6),
         call("src/a.c:main", "src/a.c:other", 4), call("main.rs::<top>", "main.rs::helper2", 5)});
    auto map = build_codebase_map(a, 50);
    // Entry points: main (by name), drive (calls, never called), Run; not the
    // lower-case run, not the class main, not rec (it calls itself).
    EXPECT_EQ(names(map.entrypoints), (Strings{"main", "main", "drive", "Run"}));
    // Two entry points are called main, so the file is needed to show that main.rs comes before
    // src/a.c.
    EXPECT_EQ(map.entrypoints[1].file, "src/a.c");
    // Core symbols: rec 1+1, helper 1 in + 1 out, drive 0+2, parse 1+0.
    ASSERT_EQ(map.core_symbols.size(), 4u);
    // helper, rec and drive all have a total of 2. The incoming count breaks the tie first and
    // puts drive last with 0; helper and rec both have 1, so the file decides, and src/a.rs comes
    // before src/b.rs.
    EXPECT_EQ(map.core_symbols[0].name, "helper");  // total 2, incoming 1, file src/a.rs
    EXPECT_EQ(map.core_symbols[1].name, "rec");
    EXPECT_EQ(map.core_symbols[1].incoming, 1u);
    EXPECT_EQ(map.core_symbols[1].outgoing, 1u);
    EXPECT_EQ(map.core_symbols[2].name, "drive");
    // parse has a total of 1. Symbols without calls are left out here and appear in the isolated
    // list instead, which is why only four of the ten definitions are core symbols.
    EXPECT_EQ(map.core_symbols[3].name, "parse");
    // The single-colon C symbol never matches its edges' ids: isolated.
    EXPECT_EQ(names(map.isolated_symbols), (Strings{"main", "main", "run", "Run", "lonely", "main"}));
    // Hotspots: the unresolved println counts as an incoming call of src/a.rs;
    // the C edge's ends are hotspot entries of their own; empty files last.
    std::map<std::string, std::uint64_t> totals;
    // Entries are looked up by file because their places in the list are not under test here; only
    // the last place is checked below. An absent file would read as 0 and fail its comparison.
    for (const auto& h : map.hotspot_files) totals[h.file] = h.total;
    EXPECT_EQ(totals["src/a.rs"], 3u + 3u + 2u);  // 3 functions, 3 out, 2 in (helper, println)
    EXPECT_EQ(totals["src/a.c:main"], 1u);
    EXPECT_EQ(totals["src/a.c:other"], 1u);
    EXPECT_EQ(map.hotspot_files.back().file, "docs/empty.rs");
    EXPECT_EQ(map.hotspot_files.back().total, 0u);
    // Modules: calls count on the caller side; the C edge is in module src.
    ASSERT_FALSE(map.modules.empty());
    EXPECT_EQ(map.modules[0].path, "src");
    // Five of the six edges start under src, counting the C one. The sixth starts at
    // main.rs::<top> and goes to the module ".".
    EXPECT_EQ(map.modules[0].calls, 5u);
    EXPECT_EQ(map.summary.total_calls, 6u);
    EXPECT_EQ(map.summary.total_classes, 1u);
    EXPECT_EQ(map.summary.module_count, 3u);
    // When nothing was cut, the JSON still holds truncated, as an empty object rather than null.
    EXPECT_EQ(mavo_base::json::to_value(map)["truncated"], Value::object());

    // The limit cuts the lists, not the counting: the summary still reports three modules, and
    // truncated says how many were held back.
    auto zero = build_codebase_map(a, 0);
    EXPECT_TRUE(zero.modules.empty() && zero.entrypoints.empty() && zero.core_symbols.empty());
    EXPECT_EQ(zero.truncated.modules, "returned 0 of 3");
    EXPECT_EQ(zero.summary.module_count, 3u);

    // With no sections set, the lists must still come out as empty arrays and the counts as 0, so
    // a reader of the JSON needs no null checks.
    auto empty = mavo_base::json::to_value(build_codebase_map(AnalysisOutput{}, 5));
    EXPECT_EQ(empty["truncated"], Value::object());
    EXPECT_EQ(empty["summary"]["total_files"], 0u);
    EXPECT_EQ(empty["modules"], Value::array());
}

TEST(CodebaseMap, ModuleOrderByWeightThenPath) {
    // There are no functions or calls, so file counts alone decide the weight: c has 9 files and a
    // and b have 5 each. b is added before a, so the expected a before b must come from the path
    // and not from insertion order.
    auto a = analysis_of({file("b/1.rs"), file("b/2.rs"), file("b/3.rs"), file("b/4.rs"), file("b/5.rs"), file("a/1.rs"),
                          file("a/2.rs"), file("a/3.rs"), file("a/4.rs"), file("a/5.rs")},
                         {}, {}, {});
    for (int i = 0; i < 9; ++i) a.structure->files.push_back(file(fmt::format("c/{}.rs", i)));
    Strings order;
    for (const auto& m : build_codebase_map(a, 50).modules) order.push_back(m.path);
    EXPECT_EQ(order, (Strings{"c", "a", "b"}));
}

// Holds the awkward ids: dup is both a function and a class under one id, impl@X sits next to the
// plain names impl and implement, and the last call joins a single-colon id to one with two double
// colons.
AnalysisOutput graph_fixture() {
    return analysis_of({}, {fn("f", "src/a.rs", 1), fn("dup", "src/a.rs", 4), fn("g", "src/b.rs", 2)},
                       {cls("dup", "src/a.rs", 8), cls("impl@X", "src/a.rs", 9), cls("impl", "src/a.rs", 10),
                        cls("implement", "src/c.rs", 11)},
                       {call("src/a.rs::f", "src/a.rs::println"), call("src/a.rs::f", "src/b.rs::g", 2, "method"),
                        call("src/x.c:main", "a::b::c")},
                       {ImportEdge{"src/a.rs", "os", "os"}});
}

TEST(GraphDocument, NodesEdgesAndBudgets) {
    // The last four arguments are whether to add import edges, whether to ignore the budgets, the
    // node budget and the edge budget.
    auto doc = build_graph_document(graph_fixture(), false, false, 200, 400);
    std::map<std::string, GraphDocNode> by_id;
    for (const auto& n : doc.nodes) by_id[n.id] = n;
    // The function and the class share the id src/a.rs::dup, and the class is the one kept. Of the
    // impl names, only the one with the @ is dropped.
    EXPECT_EQ(by_id["src/a.rs::dup"].kind, "class");
    EXPECT_FALSE(by_id.contains("src/a.rs::impl@X"));
    EXPECT_TRUE(by_id.contains("src/a.rs::impl") && by_id.contains("src/c.rs::implement"));
    // A call target without a definition becomes a placeholder node. Its file and label come from
    // splitting the id at the last double colon, so a::b::c gives the file a::b; an id with only a
    // single colon is split there.
    EXPECT_EQ(by_id["src/a.rs::println"].kind, "unknown");
    EXPECT_EQ(by_id["src/a.rs::println"].file, "src/a.rs");
    EXPECT_EQ(by_id["src/a.rs::println"].label, "println");
    EXPECT_FALSE(by_id["src/a.rs::println"].line);
    EXPECT_EQ(by_id["src/x.c:main"].file, "src/x.c");
    EXPECT_EQ(by_id["src/x.c:main"].label, "main");
    EXPECT_EQ(by_id["a::b::c"].file, "a::b");
    EXPECT_FALSE(by_id.contains("os"));
    EXPECT_EQ(doc.edges.size(), 3u);
    EXPECT_FALSE(doc.truncated);
    // A null line and the kind unknown must go together in the JSON, in both directions.
    for (const auto& n : mavo_base::json::to_value(doc)["nodes"])
        EXPECT_EQ(n["line"].is_null(), n["kind"] == "unknown") << n.dump();

    auto with_imports = build_graph_document(graph_fixture(), true, false, 200, 400);
    ASSERT_EQ(with_imports.edges.size(), 4u);
    EXPECT_EQ(with_imports.edges.back().kind, "import");
    // Both import ends are placeholders with an empty file; they sort first.
    EXPECT_EQ(with_imports.nodes[0].file, "");

    // Budget: empty files sort first and stay; edges touching dropped nodes go.
    auto three = analysis_of({}, {fn("x", "src/a.rs", 1), fn("y", "src/b.rs", 1)}, {},
                             {call("src/a.rs::x", "src/b.rs::y"), call("src/a.rs::x", "plain")});
    // In file order the nodes are plain with an empty file, then x, then y. A budget of 2 drops y
    // and with it the edge from x to y, leaving only the edge from x to plain.
    auto cut = build_graph_document(three, false, false, 2, 400);
    ASSERT_EQ(cut.nodes.size(), 2u);
    EXPECT_EQ(cut.nodes[0].id, "plain");
    EXPECT_EQ(cut.edges.size(), 1u);
    EXPECT_TRUE(cut.truncated);
    // Full mode overrides the budgets: zeros would otherwise leave nothing.
    auto full = build_graph_document(three, false, true, 0, 0);
    EXPECT_EQ(full.nodes.size(), 3u);
    EXPECT_EQ(full.edges.size(), 2u);
    EXPECT_FALSE(full.truncated);
    // All three nodes fit here, so the edge budget alone must be enough to set truncated.
    auto edge_cut = build_graph_document(three, false, false, 10, 1);
    EXPECT_EQ(edge_cut.edges.size(), 1u);
    EXPECT_TRUE(edge_cut.truncated);

    auto none = build_graph_document(AnalysisOutput{}, true, false, 200, 400);
    EXPECT_FALSE(none.truncated);
    EXPECT_EQ(render_mermaid(none), "flowchart LR\n");
    EXPECT_EQ(render_dot(none), "digraph code_graph {\n  rankdir=LR;\n  node [shape=box];\n}\n");
}

TEST(GraphDocument, RenderingsAndEscapes) {
    // Only the quote and the pipe are changed in a label; the pipe becomes a space and a backslash
    // passes through.
    EXPECT_EQ(mermaid_label("a\"b|c"), "a&quot;b c");
    EXPECT_EQ(mermaid_label("a\\b"), "a\\b");
    EXPECT_EQ(mermaid_id("src/a.rs::f"), "nsrc_a_rs__f");
    // Dots, slashes, colons and underscores all end up as underscores, so this id gives the same
    // text as the one above. The n in front keeps an id from starting with an underscore or a
    // digit.
    EXPECT_EQ(mermaid_id("src/a_rs::f"), "nsrc_a_rs__f");
    // The replacement works byte by byte: this letter is two bytes in UTF-8 and gives two
    // underscores.
    EXPECT_EQ(mermaid_id("é"), "n__");
    EXPECT_EQ(html_escape("a<b>&c"), "a&lt;b&gt;&amp;c");
    EXPECT_EQ(html_escape("\"'"), "&quot;'");
    // An ampersand is escaped even when it already starts an entity, so input that looks escaped
    // is shown literally.
    EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");

    GraphDocument doc;
    doc.nodes = {GraphDocNode{"a\\b::f", "a\"b|c", "function", "a\\b", 1}, GraphDocNode{"x", "x", "unknown", "", {}}};
    doc.edges = {GraphDocEdge{"a\\b::f", "x", "direct"}, GraphDocEdge{"x", "missing", "import"}};
    // Mermaid leaves out the edge to missing, since no node has that id, while the DOT text below
    // keeps it. DOT also escapes differently: backslashes are doubled, quotes get a backslash and
    // the pipe stays.
    EXPECT_EQ(render_mermaid(doc), "flowchart LR\n"
                                   "  na_b__f[\"a&quot;b c\"]\n"
                                   "  nx[\"x\"]\n"
                                   "  na_b__f -->|direct| nx\n");
    EXPECT_EQ(render_dot(doc), "digraph code_graph {\n  rankdir=LR;\n  node [shape=box];\n"
                               "  \"a\\\\b::f\" [label=\"a\\\"b|c\", tooltip=\"a\\\\b\"];\n"
                               "  \"x\" [label=\"x\", tooltip=\"\"];\n"
                               "  \"a\\\\b::f\" -> \"x\" [label=\"direct\"];\n"
                               "  \"x\" -> \"missing\" [label=\"import\"];\n"
                               "}\n");
    const std::string mermaid = render_mermaid(build_graph_document(graph_fixture(), true, false, 200, 400));
    EXPECT_EQ(mermaid, golden("graph.mmd", mermaid));
}

// Paths and names carry &, <, > and a quote so that the reports have something to escape. The
// edges name go and q"t under files that do not define them, but each has one definition elsewhere
// and counts as resolved; puts has none and is the one unresolved call.
AnalysisOutput report_fixture() {
    auto a = analysis_of({file("src/a&b.rs"), file("src/<x>.rs"), file("main.rs")},
                         {fn("main", "main.rs", 1), fn("go", "src/a&b.rs", 2), fn("q\"t", "src/<x>.rs", 3)}, {},
                         {call("main.rs::main", "main.rs::go", 2), call("src/a&b.rs::go", "src/a&b.rs::q\"t", 3),
                          call("src/a&b.rs::go", "src/a&b.rs::puts", 4)});
    a.meta.path = "/p/<proj>&";
    return a;
}

TEST(CodebaseReport, GoldenDocuments) {
    const std::vector<std::pair<std::string, std::string>> docs = {
        {"report.md", render_markdown_report(report_fixture(), 10)},
        {"report.html", render_html_report(report_fixture(), 10)},
        {"report-empty.md", render_markdown_report(AnalysisOutput{}, 10)},
        {"report-empty.html", render_html_report(AnalysisOutput{}, 0)},
    };
    for (const auto& [name, text] : docs) EXPECT_EQ(text, golden(name, text)) << name;
    // Limit 0: no entries, but the counts still cover everything.
    const std::string zero = render_markdown_report(report_fixture(), 0);
    // The blank lines after the Modules heading are the empty list, while the call and resolver
    // counts above it still cover the three edges.
    EXPECT_NE(zero.find("- Calls: 3\n- Resolver: 2 resolved, 0 ambiguous, 1 unresolved\n\n## Modules\n\n\n## Entry"),
              std::string::npos)
        << zero;
}

// The outside tools: graphviz reads the DOT of a real project's graph,
// tidy finds no error in the HTML page, cmark-gfm sees the Markdown's seven
// headings and one list item per entry.
TEST(CodebaseReport, OutsideTools) {
    const tarnel_testsupport::ScratchFolder scratch("tarnel-car-");
    const fs::path& tmp = scratch.path();
    // The input is this analyzer's own source tree, and full keeps the budgets from cutting the
    // graph.
    auto args = Value{{"path", std::string(TARNEL_SOURCE_DIR) + "/code-analyzer"}, {"no_cache", true},
                      {"action", "graph"}, {"format", "dot"}, {"full", true}};
    auto dot = run_action(args);
    ASSERT_TRUE(dot) << dot.error().message;
    std::ofstream(tmp / "g.dot") << (*dot)["content"].get<std::string>();
    // A start value of -1 makes the check below fail if the shell cannot be started at all.
    int status = -1;
    const std::string svg = sh(fmt::format("dot -Tsvg '{}' 2>&1", (tmp / "g.dot").string()), &status);
    EXPECT_EQ(status, 0) << svg.substr(0, 400);
    EXPECT_NE(svg.find("<svg"), std::string::npos);

    // For graphs the format name is case-sensitive: Mermaid with a capital falls back to the
    // document with its nodes, and only the lower-case form gives rendered text.
    args["format"] = "Mermaid";
    auto doc = run_action(args);
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->contains("nodes") && !doc->contains("content"));
    args["format"] = "mermaid";
    auto mermaid = run_action(args);
    ASSERT_TRUE(mermaid);
    EXPECT_EQ(mermaid->size(), 2u);
    EXPECT_TRUE((*mermaid)["content"].get<std::string>().starts_with("flowchart LR\n"));
    args["action"] = "map";
    auto map = run_action(args);
    ASSERT_TRUE(map);
    EXPECT_GT((*map)["summary"]["total_functions"].get<std::uint64_t>(), 10u);

    args["action"] = "report";
    // For reports the upper-case name does produce HTML, and the answer repeats the format as it
    // was given.
    args["format"] = "HTML";
    auto html = run_action(args);
    ASSERT_TRUE(html);
    EXPECT_EQ((*html)["format"], "HTML");
    std::ofstream(tmp / "r.html") << (*html)["content"].get<std::string>();
    // tidy writes its messages to standard error, hence the redirect. It exits with 1 for mere
    // warnings, so a status of 0 and no output rule those out too.
    const std::string tidy = sh(fmt::format("tidy -q -errors '{}' 2>&1", (tmp / "r.html").string()), &status);
    EXPECT_EQ(status, 0) << tidy;
    EXPECT_EQ(tidy, "");

    // An unknown report format falls back to Markdown but is still repeated unchanged in the
    // answer.
    args["format"] = "pdf";
    auto md = run_action(args);
    ASSERT_TRUE(md);
    EXPECT_EQ((*md)["format"], "pdf");
    const std::string text = (*md)["content"].get<std::string>();
    std::ofstream(tmp / "r.md") << text;
    const std::string xml = sh(fmt::format("cmark-gfm -t xml '{}'", (tmp / "r.md").string()));
    // The needles are opening tags, so closing tags are not counted: "<heading " ends in a space
    // because attributes follow.
    auto count = [](const std::string& hay, std::string_view needle) {
        std::size_t n = 0;
        for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(xml, "<heading "), 7u);
    std::size_t bullets = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("- ")) ++bullets;
    // Each line starting with a dash must parse as one list item. A symbol name that Markdown
    // misread as structure could make the two counts differ.
    EXPECT_EQ(count(xml, "<item>"), bullets);
    // Keeps the comparison above from passing on a report with no entries, where both counts would
    // be 0.
    EXPECT_GT(bullets, 10u);
    fs::remove_all(tmp);
}

}  // namespace overview_test
}  // namespace code_analyzer::analyzer

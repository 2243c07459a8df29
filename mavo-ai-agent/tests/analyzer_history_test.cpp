/*
 * Feeds sample code_analyzer results to the history renderer and compares the short text it
 * returns, then checks the scope hints that are appended to a tool result. The rendering tests
 * pass through one small wrapper and mostly compare prefixes, so they pin the summary and leave
 * the closing advice largely free. The scope test instead compares whole strings and carries one
 * optional slot through successive calls, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include <mavo_base/json/json.hpp>

#include "mavo_ai_agent/loop/tool_history.hpp"

namespace mavo_ai_agent {
namespace analyzer_history_test {

using namespace mavo_ai_llm;


// Most tests want output without the note about omitted details, so the flag defaults to true;
// passing false makes that note appear after the summary.
std::string render(std::string_view json, bool details_null = true) {
    return render_code_analyzer_for_history(json, details_null);
}

// The renderer is given no result type, so each row shows which keys select a layout. For example,
// nodes together with edges gives a graph summary, while nodes alone falls back to the analyze
// summary, as does a bare array.
TEST(AnalyzerHistory, Renderings) {
    struct Case {
        const char* json;
        const char* starts_with;
    };
    // Counts given in the input win over counting the list: candidate_count 3 is printed although
    // five candidates follow, while the first row has no count and gets 2 from its list. Likewise
    // the impact row prints affected_files=0 from its summary beside a list of two. An entry
    // without usable text still counts: the definitions row reports total_matches=2 but prints
    // just g. Missing numbers become 0 and missing names of a kind become a default such as
    // symbol, node or call.
    const std::vector<Case> cases = {
        {R"({"ambiguous":true,"symbol":"run","candidates":["a.rs:run","b.py:run"]})",
         "code_analyzer ambiguous symbol: symbol=run; candidate_count=2; candidates=[a.rs:run, b.py:run]. Do not "},
        {R"({"ambiguous":true,"symbol":"run","candidate_count":3,"candidates":["a","b","c","d","e"]})",
         "code_analyzer ambiguous symbol: symbol=run; candidate_count=3; candidates=[a, b, c, d, e]."},
        {R"({"ambiguous":true,"symbols":[{"name":"x"}]})", "code_analyzer symbols: total_matches=1; symbols=[x symbol :0]."},
        {R"({"query":"q","recommended_files":[{"file":"a.rs","score":-2,"reasons":["x","y"]},{"file":"b.rs"}],"call_edges":[{"from":"a","to":"b","line":3}]})",
         "code_analyzer context: query=q; recommended_symbols=[]; recommended_files=[a.rs score=-2 reasons=x|y, b.rs "
         "score=0]; call_edges=[[call line=3] a->b]. Use recommended_files"},
        {R"({"items":[{"name":"f","kind":"fn","file":"a.c","line":2}],"total_matches":5})",
         "code_analyzer items: total_matches=5; returned=1; items=[f fn a.c:2];. If the user asked"},
        {R"({"items":[{"to":"g","file":"a.c"}],"pagination":{"offset":0,"limit":10,"has_more":true,"next_offset":10}})",
         "code_analyzer references: total_matches=1; returned=1; items=[reference a.c:0 ->g]; pagination(offset=0, "
         "limit=10, has_more=true, next_offset=10). These are the matching references only"},
        {R"({"definitions":[{"kind":"fn"},{"name":"g"}]})",
         "code_analyzer definitions: total_matches=2; definitions=[g symbol :0]."},
        {R"({"references":[{"from":"a","to":"b","kind":"call","file":"x.go","line":7}],"symbol":"b"})",
         "code_analyzer references: symbol=b; total_matches=1; references=[call x.go:7 a->b]. These are"},
        {R"({"nodes":[{"name":"n","file":"a.rs","id":"1"},{"id":"2"}],"edges":[{"from":"1","to":"2","type":"calls"}],"truncated":true})",
         "code_analyzer graph summary: nodes=2; edges=1; truncated=true; key_nodes=[n node a.rs id=1, 2 node id=2]; "
         "key_edges=[[calls] 1->2]. This is a compact graph result"},
        {R"({"nodes":[]})", "code_analyzer analyze summary: path=; languages=[]; files=0;"},
        {R"({"edges":[{"from":"main","to":"f"}],"root":"main","direction":"both","depth":0})",
         "code_analyzer call_graph: root=main; direction=both; total_edges=1; edges=[[call] main->f]."},
        {R"({"summary":{"total_files":0,"path":"/p","languages":["rust",1,"go"]}})",
         "code_analyzer map/report summary: path=/p; languages=[rust,go]; files=0; functions=0; classes=0; calls=0."},
        {R"({"summary":{"total_files":2},"modules":[{"path":"src","files":2}]})",
         "code_analyzer map summary: path=; languages=[]; files=2; functions=0; classes=0; calls=0; modules=[src "
         "files=2 functions=0 calls=0]; entrypoints=[]; core_symbols=[]; hotspot_files=[]. This map result"},
        {R"({"summary":{"total_calls":3,"resolved":1},"ambiguous_edges":[{"from":"a","original_to":"b","candidates":["x","y"]}]})",
         "code_analyzer resolve summary: total_calls=3; resolved=1; ambiguous=0; unresolved=0; resolved_edges=[]; "
         "ambiguous_edges=[[ambiguous] a->b candidates=[x|y]]; unresolved_edges=[]."},
        {R"({"summary":{"root_count":1},"roots":[{"name":"f","id":"f#1"}],"affected_files":["a","b"]})",
         "code_analyzer impact summary: roots=1; direct_callers=0; transitive_callers=0; callees=0; affected_files=0; "
         "root_items=[f symbol :0 id=f#1]; direct_edges=[]; transitive_edges=[]; affected_files_list=[a, b]; "
         "suggested_tests=[]."},
        {R"({"summary":{"x":1}})", "code_analyzer summary result: {\"x\":1}."},
        {R"({"risk":{"level":"high","score":7,"reasons":["big"]},"notes":["n"]})",
         "code_analyzer review summary: risk=high; score=7; reasons=[big]; changed_files=[]; affected_files=[]; "
         "suggested_tests=[]; notes=[n]. For risk"},
        {R"({"format":"HTML","content":"<p>x</p>"})",
         "code_analyzer formatted result: format=html; content omitted from LLM history because HTML is token-heavy."},
        {R"({"format":"mermaid","content":"graph"})", "code_analyzer formatted result: format=mermaid;\ngraph"},
        {R"({"output":{"meta":{"path":"/r","languages":["c","go"]},"stats":{"total_functions":4,"lines_of_code":90},"structure":{"files":[{"path":"a.c","lines":12}]}},"truncated":{"files":true}})",
         "code_analyzer analyze summary: path=/r; languages=[c,go]; files=1; functions=4; classes=0; loc=90; "
         "sample_files=[a.c:12L]; truncated={\"files\":true}. Use targeted actions"},
        {R"([1,2])", "code_analyzer analyze summary: path=; languages=[]; files=0;"},
    };
    // EXPECT keeps the loop running after a mismatch, and since all rows share this assertion, the
    // input and full output are printed to identify the failing one.
    for (const auto& c : cases) {
        std::string out = render(c.json);
        EXPECT_TRUE(out.starts_with(c.starts_with)) << c.json << "\n got: " << out;
    }
}

TEST(AnalyzerHistory, DetailsNoteAndNonJson) {
    std::string with = render(R"({"symbols":[]})", false);
    EXPECT_TRUE(with.starts_with("code_analyzer symbols: total_matches=0; symbols=[]. details omitted from LLM "
                                 "history. If the user asked"));
    // Text that is not JSON is shortened in the middle. Of 5000 bytes, 1000 are dropped and 4000
    // remain: 2666 at the head, about two thirds, which leaves 1334 for the tail. The prefix check
    // covers the head and the notice but not the tail.
    std::string text(5000, 'z');
    std::string out = render(text);
    EXPECT_TRUE(out.starts_with(std::string(2666, 'z') + "\n\n[code_analyzer result summarized for LLM history: 5000 "
                                                         "bytes total, omitted 1000 middle bytes."));
}

TEST(AnalyzerHistory, ListLimitsSkipElementsWithoutText) {
    // Element 0 has no name and so yields no text, yet it still uses up one place in the list
    // limit.
    std::string json = R"({"symbols":[{"kind":"x"})";
    // Starting at 1 makes each name match its array index, s1 to s44, so the cut-off can be read
    // from the last name printed.
    for (int i = 1; i < 45; ++i) json += R"(,{"name":"s)" + std::to_string(i) + "\"}";
    json += "]}";
    std::string out = render(json);
    // The limit covers the first 40 input elements, indexes 0 to 39, before textless ones are
    // dropped, so 39 names appear. The closing bracket in the search string proves that s39 ends
    // the list; a limit on printed entries would have let s40 in.
    EXPECT_NE(out.find("s39 symbol :0]"), std::string::npos);
    EXPECT_EQ(out.find("s40 "), std::string::npos);
}

TEST(AnalyzerHistory, AnswerScope) {
    auto call = [](std::string symbol, std::string action = "definitions") {
        return ToolCall{"c", "code_analyzer", Value{{"action", action}, {"symbol", symbol}}};
    };
    // Holds the current exact answer scope across the calls below; empty means that no scope has
    // been set yet.
    std::optional<std::string> slot;
    // Two exact symbols in one reply.
    std::vector<ToolCall> batch = {call("b"), call("a")};
    // The result is an ordered set, so the request order b, a comes out as [a, b] in the hint.
    auto requested = requested_exact_symbols(batch);
    EXPECT_EQ(answer_scope_hint("T", batch[0].arguments, slot, requested),
              "T Multi-symbol answer scope: this batch explicitly requested exact symbols [a, b]. Include only these "
              "requested symbols, and do not add unrequested sibling or helper-like symbols.");
    // A batch with several symbols must leave the slot empty, otherwise the single-symbol call
    // that follows would be judged against a scope it never set.
    EXPECT_FALSE(slot.has_value());
    // Then one for "a" sets the scope; "b" is out of it.
    std::vector<ToolCall> one = {call(" a ")};
    // The symbol is trimmed before use, so " a " is shown and stored as a.
    EXPECT_EQ(answer_scope_hint("T", one[0].arguments, slot, requested_exact_symbols(one)),
              "T Final answer scope: exact symbol `a` only. Do not include sibling or helper-like symbols unless the "
              "user explicitly asks for related symbols.");
    EXPECT_EQ(slot, std::optional<std::string>("a"));
    // Repeating the symbol already in scope adds nothing, which keeps the same hint from piling up
    // in the history.
    EXPECT_EQ(answer_scope_hint("T", one[0].arguments, slot, requested_exact_symbols(one)), "T");
    std::vector<ToolCall> other = {call("b")};
    // The slot still holds a, so a lone request for b is flagged rather than replacing the scope.
    EXPECT_EQ(answer_scope_hint("T", other[0].arguments, slot, requested_exact_symbols(other)),
              "T OUT_OF_SCOPE_SYMBOL: this tool result is for `b`, but the current exact answer scope is `a`. Do not "
              "include `b` in the final `a` answer unless the user explicitly asked for related symbols.");
    // Calls that do not qualify.
    Value not_exact{{"action", "definitions"}, {"symbol", "a"}, {"exact", false}};
    Value spaces{{"action", "definitions"}, {"symbol", "  "}};
    // A symbol that is not a string disqualifies the call, even with a usable root beside it.
    Value numeric{{"action", "references"}, {"symbol", 3}, {"root", "main"}};
    Value other_action{{"action", "map"}, {"symbol", "a"}};
    // The slot is still a here, so a wrongly accepted main would produce an out-of-scope hint. The
    // rows naming a itself would return plain T either way, so for them the empty-set check is the
    // one that tells.
    for (const Value& args : {not_exact, spaces, numeric, other_action}) {
        EXPECT_EQ(answer_scope_hint("T", args, slot, {}), "T") << args.dump();
        EXPECT_TRUE(requested_exact_symbols({ToolCall{"c", "code_analyzer", args}}).empty());
    }
    // With no symbol key at all, a call_graph request takes its exact symbol from root.
    Value root_only{{"action", "call_graph"}, {"root", "main"}};
    EXPECT_EQ(requested_exact_symbols({ToolCall{"c", "code_analyzer", root_only}}), std::set<std::string>{"main"});
}

}  // namespace analyzer_history_test
}  // namespace mavo_ai_agent

// The code_analyzer tool: its description and schema, the rewriting of the
// model's arguments, impact narrowing, the failure texts, and a scripted
// call through the agent and the stand-in model server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <mavo_base/json/json.hpp>
#include <mavo_base/text/utf8.hpp>
#include <mavo_base/runtime/runtime.hpp>
#include <tarnel_testsupport/stand_in_model_server.hpp>

#include "mavo_ai_agent/agent.hpp"
#include "mavo_ai_llm/providers/mod.hpp"
#include "src/tools/tool_adapter.hpp"
#include "src/tools/code_analyzer_tool.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace mavo_agent_lib::tools {
namespace code_analyzer_tool_test {

namespace fs = std::filesystem;
using mavo_base::json::Value;

// Writes a fixture file, creating the folders above it first. A file already there is replaced,
// which OverviewsThroughTheAgent relies on to change a committed file.
void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // analyzer reads the complete text. Binary mode keeps the bytes as given on each platform.
    std::ofstream(p, std::ios::binary) << text;
}

// The language list expected in a rewritten input that named neither langs nor languages. JSON
// arrays compare in order, so the order here is part of the expectation.
const Value kDefaultLangs = Value::array({"rust", "python", "typescript", "javascript", "go"});

// Pins the text the model is shown. A changed description or schema shows up here as a different
// length or count, so an intended edit has to bring these numbers along.
TEST(CodeAnalyzerTool, DescriptionAndSchema) {
    CodeAnalyzerTool tool;
    const std::string d = tool.description();
    EXPECT_EQ(d.size(), 3336u);
    // The same text is measured twice: 3336 bytes but 3302 characters, the 34 extra bytes coming
    // from characters that take more than one byte in UTF-8.
    EXPECT_EQ(mavo_base::text::char_count(d), 3302u);
    EXPECT_EQ(d.find('\n'), std::string::npos);
    const Value s = tool.parameters();
    EXPECT_EQ(s, tool.parameters());
    EXPECT_EQ(s["required"], Value::array({"action", "path"}));
    EXPECT_EQ(s["properties"].size(), 30u);
    const std::string guide = s["properties"]["action"]["description"];
    EXPECT_EQ(guide.size(), 2783u);
    EXPECT_NE(guide.find("`列出项目符号`"), std::string::npos);
    // Key order is checked on the written text. The order expected fits an alphabetical one:
    // "langs" comes before "languages" since s sorts before u, and of the 30 properties action is
    // first and symbols last.
    const std::string text = mavo_base::json::write_compact(s);
    EXPECT_LT(text.find("\"description\""), text.find("\"enum\""));
    EXPECT_LT(text.find("\"langs\""), text.find("\"languages\""));
    EXPECT_EQ(s["properties"].begin().key(), "action");
    EXPECT_EQ((--s["properties"].end()).key(), "symbols");
    EXPECT_EQ(s["properties"]["action"]["enum"].size(), 12u);
    EXPECT_EQ(s["properties"]["roots"]["items"], (Value{{"type", "string"}}));
    // Checks a position: sarif has to stay the sixth entry of the format list, so a format
    // inserted before it breaks this line.
    EXPECT_EQ(s["properties"]["format"]["enum"][5], "sarif");
    EXPECT_FALSE(s.contains("additionalProperties"));
}

// Runs normalize_input on single inputs and compares the whole object, so a key added, dropped or
// changed without being expected fails the case. Cases under "/nope" show that rewriting does not
// need the path to exist; those under proj show what changes when it does.
TEST(CodeAnalyzerTool, InputNormalisation) {
    const tarnel_testsupport::ScratchFolder proj_folder("tarnel-cat-");
    const fs::path proj = proj_folder.path();
    fs::create_directories(proj / "src");
    // The rewritten path of an existing project is its canonical form, which differs from the
    // given one when the temporary folder is reached through a symbolic link. A path that does not
    // exist is expected back unchanged.
    const std::string canon = fs::canonical(proj).string();
    struct Case {
        Value in;
        Value out;
    };
    // Builds an expected object from a base. The base comes in by value, so `defaults` stays the
    // same for the next case, and a key given here replaces one of the same name.
    auto with = [](Value v, std::initializer_list<std::pair<std::string, Value>> more) {
        for (auto& [k, x] : more) v[k] = x;
        return v;
    };
    // What an input gets when it does not mention these keys. Presence counts, not value: "langs"
    // set to null or "languages" set to an empty list keeps the default list out, and a "no_cache"
    // of false is kept.
    const Value defaults{{"langs", kDefaultLangs}, {"no_cache", true}};
    // Impact cases join trimmed file and symbol into one root: " src/a.rs " and " foo " give
    // "src/a.rs::foo", the file key goes, and exact becomes true even when false was sent. An
    // absolute file inside the project is made relative to it; "/p/src/x.rs" under path "/other"
    // stays absolute. A roots key that is present, even null, or a blank symbol leaves file and
    // symbol as they were. Action names are matched by case, so "Map" passes through without a
    // rewrite.
    const std::vector<Case> cases = {
        {Value{{"path", nullptr}}, with(defaults, {{"path", nullptr}})},
        {Value{{"path", "/nope"}, {"action", "compact"}}, with(defaults, {{"path", "/nope"}, {"action", "map"}})},
        {Value{{"path", "/nope"}, {"action", "call_graph"}, {"query", "q"}},
         with(defaults, {{"path", "/nope"}, {"action", "graph"}, {"include_calls", true}, {"format", "json"},
                         {"max_nodes", 100u}, {"max_edges", 200u}, {"query", "q"}})},
        {Value{{"path", "/nope"}, {"action", "call_graph"}, {"root", "foo"}},
         with(defaults, {{"path", "/nope"}, {"action", "call_graph"}, {"root", "foo"}, {"symbol", "foo"},
                         {"exact", true}, {"limit", 25u}})},
        {Value{{"path", "/nope"}, {"action", "call_graph"}, {"root", "r"}, {"symbol", "s"}},
         with(defaults, {{"path", "/nope"}, {"action", "call_graph"}, {"root", "r"}, {"symbol", "s"}, {"exact", true},
                         {"limit", 25u}})},
        {Value{{"path", "/nope"}, {"action", "references"}, {"root", "r"}},
         with(defaults, {{"path", "/nope"}, {"action", "references"}, {"root", "r"}, {"limit", 25u}})},
        {Value{{"path", "/nope"}, {"action", "definitions"}},
         with(defaults, {{"path", "/nope"}, {"action", "symbols"}, {"limit", 25u}})},
        {Value{{"path", "/nope"}, {"action", "definitions"}, {"query", "q"}},
         with(defaults, {{"path", "/nope"}, {"action", "definitions"}, {"query", "q"}, {"symbol", "q"},
                         {"exact", true}, {"limit", 25u}})},
        {Value{{"path", "/nope"}, {"action", "context"}, {"symbol", 7}},
         with(defaults, {{"path", "/nope"}, {"action", "context"}, {"symbol", 7}, {"query", 7}, {"limit", 25u}})},
        {Value{{"path", "/nope"}, {"action", "symbols"}, {"exact", false}, {"limit", 3}, {"languages", Value::array()},
               {"no_cache", false}, {"format", nullptr}},
         Value{{"path", "/nope"}, {"action", "symbols"}, {"exact", false}, {"limit", 3}, {"languages", Value::array()},
               {"no_cache", false}, {"format", nullptr}}},
        {Value{{"path", "/nope"}, {"langs", nullptr}}, Value{{"path", "/nope"}, {"langs", nullptr}, {"no_cache", true}}},
        {Value{{"path", "/nope"}, {"action", "analyze"}, {"query", "q"}, {"full", true}},
         with(defaults, {{"path", "/nope"}, {"action", "analyze"}, {"full", false}})},
        {Value{{"path", "/nope"}, {"action", "report"}, {"query", "q"}},
         with(defaults, {{"path", "/nope"}, {"action", "report"}, {"full", false}, {"format", "markdown"}})},
        {Value{{"path", "/nope"}, {"action", "Map"}}, with(defaults, {{"path", "/nope"}, {"action", "Map"}})},
        {Value{{"path", proj.string()}, {"action", "impact"}, {"symbol", " foo "}, {"file", " src/a.rs "},
               {"exact", false}},
         with(defaults, {{"path", canon}, {"action", "impact"}, {"symbol", " foo "}, {"roots", Value::array({"src/a.rs::foo"})},
                         {"exact", true}})},
        {Value{{"path", proj.string()}, {"action", "impact"}, {"symbol", "a::b"}, {"file", canon + "/src/x.rs"}},
         with(defaults, {{"path", canon}, {"action", "impact"}, {"symbol", "a::b"},
                         {"roots", Value::array({"src/x.rs::a::b"})}, {"exact", true}})},
        {Value{{"path", "/other"}, {"action", "impact"}, {"symbol", "f"}, {"file", "/p/src/x.rs"}},
         with(defaults, {{"path", "/other"}, {"action", "impact"}, {"symbol", "f"},
                         {"roots", Value::array({"/p/src/x.rs::f"})}, {"exact", true}})},
        {Value{{"path", "/nope"}, {"action", "impact"}, {"symbol", "f"}, {"file", "a"}, {"roots", nullptr}},
         with(defaults, {{"path", "/nope"}, {"action", "impact"}, {"symbol", "f"}, {"file", "a"}, {"roots", nullptr}})},
        {Value{{"path", "/nope"}, {"action", "impact"}, {"symbol", "  "}, {"file", "a"}},
         with(defaults, {{"path", "/nope"}, {"action", "impact"}, {"symbol", "  "}, {"file", "a"}})},
    };
    // The other rewrites fill gaps from what was sent. A call_graph with a root copies it to
    // symbol unless a symbol is given, while references keeps its root without a copy. Definitions
    // takes its symbol from the query, context its query from the symbol, even a number such as 7.
    // Analyze and report drop the query, and full comes out false even when true was sent.
    for (const auto& c : cases) {
        // normalize_input rewrites its argument in place, so it works on a copy and the failure
        // messages can still print the input as it was sent.
        Value v = c.in;
        ASSERT_TRUE(CodeAnalyzerTool::normalize_input(v)) << c.in.dump();
        EXPECT_EQ(v, c.out) << c.in.dump() << "\n got " << v.dump();
    }
    // An array is refused before its path is looked for, hence the text about the object.
    Value list = Value::array();
    EXPECT_EQ(CodeAnalyzerTool::normalize_input(list).error(), "code_analyzer input must be a JSON object");
    // A missing path key is an error here, while a path of null passed in the first case above:
    // normalising asks whether the key is there, not what it holds.
    Value nopath{{"action", "map"}};
    EXPECT_EQ(CodeAnalyzerTool::normalize_input(nopath).error(), "path is required for code_analyzer");
    fs::remove_all(proj);
}

// An edge runs from the caller to the callee, so a root's callers are found by "to" and its
// callees by "from".
Value edge(std::string from, std::string to) { return Value{{"from", from}, {"to", to}}; }

// Covers the two helpers for an impact call that meets several functions of one name:
// narrow_impact_result cuts a result down to the one root asked for, and impact_ambiguity_answer
// replaces the result by a list of candidates when only a symbol was given.
TEST(CodeAnalyzerTool, ImpactNarrowingAndAmbiguity) {
    // Two functions named f, each with callers and callees of its own, mixed in one result. The
    // root "a.rs::f" appears twice and "nofile" has no file part, to show what duplicates and ids
    // without "::" do.
    const Value result{
        {"schema_version", "1.0"},
        {"truncated", Value{{"direct_callers", "returned 1 of 2"}}},
        {"roots", Value::array({Value{{"id", "a.rs::f"}}, Value{{"id", "b.rs::f"}}, Value{{"id", "a.rs::f"}}})},
        {"direct_callers", Value::array({edge("c.rs::g", "a.rs::f"), edge("d.rs::h", "b.rs::f")})},
        {"transitive_callers", Value::array({edge("e.rs::k", "c.rs::g"), edge("x::y", "d.rs::h"), edge("z", "e.rs::k")})},
        {"callees", Value::array({edge("a.rs::f", "nofile"), edge("b.rs::f", "q.rs::r")})},
    };
    // Asking for "a.rs::f" keeps c.rs::g, which calls it, and then e.rs::k, which calls c.rs::g.
    // The edge from x::y goes, since it leads to a caller of b.rs::f. The edge from z goes too,
    // though it leads to the kept e.rs::k: a transitive edge is kept when it ends at a kept direct
    // caller.
    const Value input{{"action", "impact"}, {"roots", Value::array({"a.rs::f"})}};
    auto n = CodeAnalyzerTool::narrow_impact_result(input, result);
    ASSERT_TRUE(n);
    // Both entries for "a.rs::f" stay, so the root count is 2 and not 1: narrowing filters the
    // roots and does not merge duplicates.
    EXPECT_EQ((*n)["roots"].size(), 2u);
    EXPECT_EQ((*n)["direct_callers"], Value::array({edge("c.rs::g", "a.rs::f")}));
    EXPECT_EQ((*n)["transitive_callers"], Value::array({edge("e.rs::k", "c.rs::g")}));
    EXPECT_EQ((*n)["callees"], Value::array({edge("a.rs::f", "nofile")}));
    // The files are gathered again from the ids that were kept, each once and in sorted order.
    // "nofile" has no "::" and yields the empty name, which counts as one of the four in the
    // summary below.
    EXPECT_EQ((*n)["affected_files"], Value::array({"", "a.rs", "c.rs", "e.rs"}));
    EXPECT_EQ((*n)["suggested_tests"], Value::array());
    EXPECT_EQ((*n)["summary"], (Value{{"root_count", 2u}, {"direct_caller_count", 1u}, {"transitive_caller_count", 1u},
                                      {"callee_count", 1u}, {"affected_file_count", 4u}, {"suggested_test_count", 0u}}));
    // The truncation note is handed on as it came, so it still describes the lists before
    // narrowing, while the summary counts are made anew.
    EXPECT_EQ((*n)["truncated"], result["truncated"]);
    // No narrowed result comes back when two roots are asked for, nor when the root asked for is
    // not among the result's roots.
    EXPECT_FALSE(CodeAnalyzerTool::narrow_impact_result(
        Value{{"action", "impact"}, {"roots", Value::array({"a.rs::f", "b.rs::f"})}}, result));
    EXPECT_FALSE(CodeAnalyzerTool::narrow_impact_result(
        Value{{"action", "impact"}, {"roots", Value::array({"none::x"})}}, result));

    // A candidate is named by its id, or by its name when it has no id. The third root has neither
    // and is not counted, so three roots give candidate_count 2.
    const Value three{{"roots", Value::array({Value{{"id", "a::f"}}, Value{{"name", "f"}}, Value{{"kind", "x"}}})}};
    // The symbol is sent with spaces around it and comes back trimmed in the answer.
    auto amb = CodeAnalyzerTool::impact_ambiguity_answer(Value{{"action", "impact"}, {"symbol", "  f "}}, three);
    ASSERT_TRUE(amb);
    EXPECT_EQ(*amb, (Value{{"schema_version", "1.0"}, {"ambiguous", true}, {"symbol", "f"}, {"candidate_count", 2u},
                           {"candidates", Value::array({"a::f", "f"})},
                           {"message", "impact with only symbol matched multiple roots; retry with file, roots, or "
                                       "langs to target one symbol"}}));
    // A file key switches the ambiguity answer off even when its value is empty, and so does an
    // action other than impact, as the next check shows.
    EXPECT_FALSE(CodeAnalyzerTool::impact_ambiguity_answer(
        Value{{"action", "impact"}, {"symbol", "f"}, {"file", ""}}, three));
    EXPECT_FALSE(CodeAnalyzerTool::impact_ambiguity_answer(Value{{"action", "map"}, {"symbol", "f"}}, three));
}

// Calls the tool directly, without an agent, so the error texts and the full JSON can be compared
// exactly.
TEST(CodeAnalyzerTool, FailureTextsAndPrettyAnswer) {
    // A call that succeeds against expectation gives "<ok>", so the comparison fails with a
    // readable text instead of asking a successful result for its error.
    auto fail_text = [](const Value& args) {
        auto r = CodeAnalyzerTool::run(args);
        return r ? std::string("<ok>") : r.error().to_string();
    };
    // The order of the checks shows in the texts. An array or a numeric action ends at the action,
    // before normalising could complain about the object. "Map" has no path either, yet the
    // unsupported action is reported first. Then comes the missing path key, and last a path that
    // is not on disk.
    EXPECT_EQ(fail_text(Value::array()), "action is required");
    EXPECT_EQ(fail_text(Value{{"action", 5}}), "action is required");
    EXPECT_EQ(fail_text(Value{{"action", "Map"}}), "Unsupported code_analyzer action: Map");
    EXPECT_EQ(fail_text(Value{{"action", "map"}}), "path is required for code_analyzer");
    EXPECT_EQ(fail_text(Value{{"action", "analyze"}, {"path", "/definitely/missing"}}),
              "Path does not exist: /definitely/missing");

    const tarnel_testsupport::ScratchFolder proj_folder("tarnel-cat-run-");

    const fs::path proj = proj_folder.path();
    put(proj / "a.py", "def f():\n    g()\n\ndef g():\n    pass\n");
    auto r = CodeAnalyzerTool::run(Value{{"action", "analyze"}, {"path", proj.string()}});
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->content.size(), 1u);
    const std::string text = std::get<mavo_ai_llm::TextContent>(r->content[0]).text;
    auto v = mavo_base::json::parse(text);
    ASSERT_TRUE(v);
    // Writing the parsed answer again has to give the same text, which fixes the tool's layout as
    // the pretty form of the project's own JSON writer.
    EXPECT_EQ(text, mavo_base::json::write_pretty(*v));
    // rfind with position 0 can match at the start only, so this tests the beginning of the answer
    // without searching the rest.
    EXPECT_EQ(text.rfind("{\n  \"output\": {\n    \"calls\"", 0), 0u) << text.substr(0, 80);
    EXPECT_EQ((*v)["output"]["stats"]["total_functions"], 2u);
    EXPECT_FALSE(fs::exists(proj / ".code-analyzer-cache"));  // cache off unless asked
    EXPECT_TRUE(r->details.is_null());
    fs::remove_all(proj);
}

// Takes one tool call the whole way: the first scripted reply asks for the analyzer, the agent
// runs it and sends the result in a second request, and the second reply ends the turn. What the
// model was offered is read from the first request, what it was told from the second.
TEST(CodeAnalyzerTool, ThroughTheAgentAndTheStandInServer) {
    namespace rt = mavo_base::runtime;
    namespace ts = tarnel_testsupport;
    using namespace mavo_ai_llm;
    const tarnel_testsupport::ScratchFolder proj_folder("tarnel-cat-agent-");
    const fs::path proj = proj_folder.path();
    put(proj / "src/lib.rs", "fn parse() { helper(); }\nfn helper() {}\n");
    put(proj / "web/app.ts", "export function render(): void { draw(); }\nfunction draw() {}\n");

    // Declared before the agent, so it is destroyed after it and its address stays valid for the
    // agent's whole life.
    ts::StandInModelServer server;
    register_providers();
    mavo_ai_agent::AgentState state;
    state.system_prompt = "You analyse code.";
    state.model = Model::default_model();
    state.model.id = "stand-in-model";
    state.model.api = Api::OpenAiCompletions;
    state.model.base_url = server.base_url() + "/v1";
    state.thinking_level.reset();
    auto agent = std::make_shared<mavo_ai_agent::Agent>(state);
    agent->set_get_api_key([](std::string) -> rt::Task<std::optional<std::string>> {
        co_return std::optional<std::string>("test-key-0123456789");
    });
    agent->set_tools(tool_adapter::wrap_tools({std::make_shared<CodeAnalyzerTool>()}));

    ts::ChatCompletionsSse call;
    call.role()
        .tool_call_start(0, "c1", "code_analyzer",
                         mavo_base::json::write_compact(Value{{"action", "analyze"}, {"path", proj.string()}}))
        .finish("tool_calls")
        .usage(10, 5)
        .done();
    // Both replies are queued before the prompt is sent, because block_on below returns once the
    // whole exchange is over and leaves no moment to add the second.
    server.enqueue("/v1/chat/completions", call.response());
    ts::ChatCompletionsSse done;
    done.role().text("Two files, four functions.").finish("stop").usage(50, 8).done();
    server.enqueue("/v1/chat/completions", done.response());

    LlmMessage prompt;
    prompt.role = LlmRole::User;
    prompt.content = {ContentBlock::text("What is in this project?")};
    prompt.timestamp = now_utc();
    auto result = rt::block_on(agent->prompt_with_cancel(prompt, std::nullopt));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();

    const auto requests = server.requests();
    // One request carries the prompt and one the tool's result. The exact count also guards the
    // two index accesses that follow.
    ASSERT_EQ(requests.size(), 2u);
    const Value first = *mavo_base::json::parse(requests[0].body);
    ASSERT_EQ(first["tools"].size(), 1u);
    EXPECT_EQ(first["tools"][0]["function"]["name"], "code_analyzer");
    const Value second = *mavo_base::json::parse(requests[1].body);
    // Tool content may be a plain string or structured JSON; the latter is dumped, so the text
    // searches below work on both.
    std::string answer;
    for (const auto& m : second["messages"])
        if (m.value("role", "") == "tool") answer = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    // The adapter hands the model a compact summary of the analyzer's answer.
    EXPECT_NE(answer.find("code_analyzer analyze summary"), std::string::npos) << answer;
    // The four functions are parse and helper in lib.rs, render and draw in app.ts.
    EXPECT_NE(answer.find("files=2; functions=4"), std::string::npos) << answer;
    EXPECT_NE(answer.find("src/lib.rs"), std::string::npos) << answer;
    fs::remove_all(proj);
}


// A scripted session: each analyzer answer reaches the model in the next
// request, in the history's compact form of the tool's pretty JSON.
struct ScriptedSession {
    // Members are destroyed in reverse order, so the agent, which was given this server's address,
    // goes before the server does.
    tarnel_testsupport::StandInModelServer server;
    std::shared_ptr<mavo_ai_agent::Agent> agent;

    ScriptedSession() {
        namespace rt = mavo_base::runtime;
        using namespace mavo_ai_llm;
        register_providers();
        mavo_ai_agent::AgentState state;
        state.system_prompt = "You analyse code.";
        state.model = Model::default_model();
        state.model.id = "stand-in-model";
        state.model.api = Api::OpenAiCompletions;
        state.model.base_url = server.base_url() + "/v1";
        state.thinking_level.reset();
        agent = std::make_shared<mavo_ai_agent::Agent>(state);
        agent->set_get_api_key([](std::string) -> rt::Task<std::optional<std::string>> {
            co_return std::optional<std::string>("test-key-0123456789");
        });
        agent->set_tools(tool_adapter::wrap_tools({std::make_shared<CodeAnalyzerTool>()}));
    }
    // One model turn per call, then a closing text; returns the tool
    // message of each following request.
    std::vector<std::string> run(const std::vector<Value>& calls) {
        namespace rt = mavo_base::runtime;
        namespace ts = tarnel_testsupport;
        using namespace mavo_ai_llm;
        // The replies are queued in the order of the calls, and the index gives each call its own
        // id (c0, c1 and so on), so results in the growing history can be told apart.
        for (std::size_t i = 0; i < calls.size(); ++i) {
            ts::ChatCompletionsSse call;
            call.role()
                .tool_call_start(0, "c" + std::to_string(i), "code_analyzer", mavo_base::json::write_compact(calls[i]))
                .finish("tool_calls")
                .usage(10, 5)
                .done();
            server.enqueue("/v1/chat/completions", call.response());
        }
        ts::ChatCompletionsSse done;
        done.role().text("Done.").finish("stop").usage(50, 8).done();
        server.enqueue("/v1/chat/completions", done.response());
        LlmMessage prompt;
        prompt.role = LlmRole::User;
        prompt.content = {ContentBlock::text("Look around the project.")};
        prompt.timestamp = now_utc();
        auto result = rt::block_on(agent->prompt_with_cancel(prompt, std::nullopt));
        // EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a
        // function that returns one. The tests therefore assert the number of answers before they
        // index them.
        EXPECT_TRUE(result.has_value());
        std::vector<std::string> answers;
        const auto requests = server.requests();
        // Compares the server's requests with this batch of calls alone, which fits the tests
        // here: each makes a session of its own and calls run() once.
        EXPECT_EQ(requests.size(), calls.size() + 1);
        // Starts at 1, as the first request holds the prompt and no tool result yet.
        for (std::size_t r = 1; r < requests.size(); ++r) {
            const Value body = *mavo_base::json::parse(requests[r].body);
            // Each request repeats the history so far, so later ones hold several tool messages
            // and the last is the new one. With five calls, request 3 carries the results of calls
            // 0 to 2, and answers[2] becomes that of call 2.
            std::string last;
            for (const auto& m : body["messages"])
                if (m.value("role", "") == "tool")
                    last = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
            answers.push_back(last);
        }
        return answers;
    }
};

TEST(CodeAnalyzerTool, QueriesThroughTheAgent) {
    const tarnel_testsupport::ScratchFolder proj_folder("tarnel-cat-queries-");
    const fs::path proj = proj_folder.path();
    // The names are chosen to collide: load_all contains load, and load is imported here but
    // defined in util.py. Together the two files define four functions.
    put(proj / "app/main.py", "from app.util import load\n\ndef main():\n    load()\n    load_all()\n\n"
                              "def load_all():\n    pass\n");
    put(proj / "app/util.py", "def load():\n    read()\n\ndef read():\n    pass\n");
    const std::string p = proj.string();
    ScriptedSession session;
    auto answers = session.run({
        Value{{"action", "symbols"}, {"path", p}, {"limit", 2}, {"offset", 0}},
        Value{{"action", "symbols"}, {"path", p}, {"limit", 2}, {"offset", 2}},
        Value{{"action", "references"}, {"path", p}, {"symbol", "load"}},
        Value{{"action", "call_graph"}, {"path", p}, {"symbol", "load"}, {"exact", false}},
        Value{{"action", "call_graph"}, {"path", p}, {"symbol", "app/main.py::main"}},
    });
    ASSERT_EQ(answers.size(), 5u);
    // Four symbols with a limit of 2 give two pages. The first points to offset 2, and the second,
    // which starts there, reports no further offset.
    EXPECT_NE(answers[0].find("total_matches=4; returned=2"), std::string::npos) << answers[0];
    EXPECT_NE(answers[0].find("has_more=true, next_offset=2"), std::string::npos) << answers[0];
    EXPECT_NE(answers[1].find("has_more=false, next_offset=none"), std::string::npos) << answers[1];
    EXPECT_NE(answers[1].find("load function app/util.py:1"), std::string::npos) << answers[1];
    // Exact by default: the import, the call of load and the call out of
    // load, not load_all.
    EXPECT_NE(answers[2].find("total_matches=3"), std::string::npos) << answers[2];
    EXPECT_EQ(answers[2].find("load_all"), std::string::npos) << answers[2];
    // The graph walks resolved calls: main's call of the imported load
    // reaches util.py's load (no id of its own in main.py), and on to read.
    EXPECT_NE(answers[3].find("ambiguous symbol: symbol=load; candidate_count=2; candidates=["
                              "app/main.py::load_all, app/util.py::load]"),
              std::string::npos)
        << answers[3];
    // The three edges are main to load, main to load_all and load to read. The last is reached at
    // the second step, so it depends on the default depth of 2.
    EXPECT_NE(answers[4].find("root=app/main.py::main; direction=outgoing; depth=2; total_edges=3"), std::string::npos)
        << answers[4];
    EXPECT_NE(answers[4].find("app/main.py::main->app/util.py::load"), std::string::npos) << answers[4];
    EXPECT_NE(answers[4].find("app/util.py::load->app/util.py::read"), std::string::npos) << answers[4];
    fs::remove_all(proj);
}


// The rewrites of the model's arguments now meet real answers: call_graph
// without a symbol or root answers the graph, definitions without a symbol
// the symbol list (25 at most by default), a root becomes the symbol.
TEST(CodeAnalyzerTool, RewrittenActionsAnswer) {
    const tarnel_testsupport::ScratchFolder proj_folder("tarnel-cat-rewrites-");
    const fs::path proj = proj_folder.path();
    std::string text;
    // Builds a chain in which each function calls the next: f0 calls f1, up to f29, which calls an
    // f30 that is not defined. That gives 30 definitions, more than the default limit of 25.
    for (int i = 0; i < 30; ++i) text += "def f" + std::to_string(i) + "():\n    f" + std::to_string(i + 1) + "()\n\n";
    put(proj / "m.py", text);
    // Adds the project path and returns the parsed answer. A failed call is reported here and
    // yields a null value, so the checks that follow fail as well instead of reading a result that
    // is not there.
    auto answer = [&](Value args) {
        args["path"] = proj.string();
        auto r = CodeAnalyzerTool::run(args);
        EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
        if (!r) return Value();
        return *mavo_base::json::parse(std::get<mavo_ai_llm::TextContent>(r->content[0]).text);
    };
    auto graph = answer(Value{{"action", "call_graph"}});
    EXPECT_TRUE(graph.contains("nodes") && graph.contains("edges")) << graph.dump().substr(0, 200);
    auto defs = answer(Value{{"action", "definitions"}});
    EXPECT_EQ(defs["returned"], 25u);
    EXPECT_EQ(defs["total_matches"], 30u);
    auto rooted = answer(Value{{"action", "call_graph"}, {"root", "f3"}, {"depth", 1}});
    // The short name f3 was sent as root and comes back as the full id. At depth 1 the one edge is
    // the call of f4.
    EXPECT_EQ(rooted["root"], "m.py::f3");
    EXPECT_EQ(rooted["total_edges"], 1u);
    fs::remove_all(proj);
}

TEST(CodeAnalyzerTool, OverviewsThroughTheAgent) {
    const tarnel_testsupport::ScratchFolder proj_folder("tarnel-cat-overviews-");
    const fs::path proj = proj_folder.path();
    put(proj / "app/main.py", "from app.util import load\n\ndef main():\n    load()\n");
    put(proj / "app/util.py", "def load():\n    read()\n\ndef read():\n    pass\n");
    put(proj / "lib/other.py", "def load():\n    pass\n");
    put(proj / "tests/test_util.py", "def test_load():\n    pass\n");
    const std::string p = proj.string();
    // The identity is given on the command line and signing is switched off, so the commit does
    // not depend on the git settings of the user who runs the test.
    const std::string git = "git -C '" + p + "' -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false ";
    // The three commands are joined by &&, so a status of 0 means that each of them succeeded.
    ASSERT_EQ(std::system((git + "init -q && " + git + "add -A && " + git + "commit -q -m one").c_str()), 0);
    // Changed after the commit and left uncommitted: this is the difference the review call has to
    // find, and why it names app/util.py alone as changed.
    put(proj / "app/util.py", "def load():\n    read()\n    read()\n\ndef read():\n    pass\n");

    ScriptedSession session;
    auto answers = session.run({
        Value{{"action", "map"}, {"path", p}},
        Value{{"action", "graph"}, {"path", p}, {"format", "dot"}},
        Value{{"action", "impact"}, {"path", p}, {"file", "app/util.py"}, {"symbol", "load"}},
        Value{{"action", "impact"}, {"path", p}, {"symbol", "load"}},
        Value{{"action", "review"}, {"path", p}, {"diff", true}},
        Value{{"action", "report"}, {"path", p}, {"format", "html"}},
    });
    ASSERT_EQ(answers.size(), 6u);
    EXPECT_NE(answers[0].find("code_analyzer map summary: path=" + fs::canonical(proj).string()), std::string::npos)
        << answers[0];
    // main, load and read in app, the second load in lib and test_load make five; the edit after
    // the commit added a call but no function.
    EXPECT_NE(answers[0].find("functions=5"), std::string::npos) << answers[0];
    EXPECT_NE(answers[1].find("format=dot"), std::string::npos) << answers[1];
    EXPECT_NE(answers[1].find("digraph code_graph {"), std::string::npos) << answers[1];
    // file + symbol: one root, its own caller only (not main's load).
    EXPECT_NE(answers[2].find("impact summary: roots=1; direct_callers=1"), std::string::npos) << answers[2];
    EXPECT_NE(answers[2].find("app/util.py::load"), std::string::npos) << answers[2];
    EXPECT_NE(answers[2].find("app/main.py::main->app/util.py::load"), std::string::npos) << answers[2];
    // Without a file, the symbol also matches names that contain it, so test_load stands beside
    // the two functions named load.
    EXPECT_NE(answers[3].find("ambiguous symbol: symbol=load; candidate_count=3; candidates=[app/util.py::load, "
                              "lib/other.py::load, tests/test_util.py::test_load]"),
              std::string::npos)
        << answers[3];
    // The level of the risk is left open; the test asks that one is stated.
    EXPECT_NE(answers[4].find("code_analyzer review summary: risk="), std::string::npos) << answers[4];
    EXPECT_NE(answers[4].find("changed_files=[app/util.py]"), std::string::npos) << answers[4];
    EXPECT_NE(answers[4].find("test_load"), std::string::npos) << answers[4];
    EXPECT_NE(answers[5].find("format=html"), std::string::npos) << answers[5];
    fs::remove_all(proj);
}

// Where the tool writes: nothing at all in plan mode; otherwise only in a
// cache folder it made itself inside the working folder (or its own data
// folder). A folder of the user's, and the user's files in it, stay as they
// are.
TEST(CodeAnalyzerTool, CacheWritesOnlyWhereTheToolMayWrite) {
    const tarnel_testsupport::ScratchFolder base_folder("tarnel-cat-cache-");
    const fs::path base = base_folder.path();
    const fs::path work = base / "work", proj = work / "proj", user = work / "thesis";
    put(proj / "a.py", "def f():\n    g()\n\ndef g():\n    pass\n");
    put(user / "thesis.json.tmp", "draft");
    put(user / "notes.txt", "notes");
    // Lists what lies below a folder, subfolders included, by relative name. Directory iteration
    // has no fixed order, so the names are sorted to make two listings comparable.
    auto listing = [](const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
        std::sort(out.begin(), out.end());
        return out;
    };
    // Gives the answer's notes as text, or an empty string when there are none. It reads the
    // result without checking it, so callers assert success first.
    auto notes_of = [](const auto& r) {
        auto v = mavo_base::json::parse(std::get<mavo_ai_llm::TextContent>(r->content[0]).text);
        return v && v->contains("notes") ? (*v)["notes"].dump() : std::string();
    };
    // Taken before the first call, so that later listings are compared with the folders as the
    // test made them.
    const auto user_before = listing(user);
    const auto proj_before = listing(proj);
    // The two places differ in the plan mode flag alone. The data folder is not created by the
    // test, so finding it later means that the tool made it.
    const CodeAnalyzerPlace plan{true, work, base / "data"};
    const CodeAnalyzerPlace act{false, work, base / "data"};
    // no_cache is sent as false on purpose: left out, it would be set to true by the normalising,
    // and no call here would try to write a cache.
    auto call = [&](const CodeAnalyzerPlace& place, std::optional<fs::path> dir) {
        Value args{{"action", "symbols"}, {"path", proj.string()}, {"no_cache", false}};
        if (dir) args["cache_dir"] = dir->string();
        return CodeAnalyzerTool::run(args, place);
    };

    // Plan mode: the user's folder, the project and the data folder untouched.
    for (auto dir : {std::optional<fs::path>(user), std::optional<fs::path>(), std::optional<fs::path>(work / "new")}) {
        // Three choices of cache folder: an existing one of the user's, none, and one not there
        // yet. The analysis still has to succeed, since plan mode forbids the writing and not the
        // answer.
        auto r = call(plan, dir);
        ASSERT_TRUE(r) << r.error().to_string();
    }
    EXPECT_EQ(listing(user), user_before);
    EXPECT_EQ(listing(proj), proj_before);
    EXPECT_FALSE(fs::exists(base / "data"));
    EXPECT_FALSE(fs::exists(work / "new"));

    // Acting: a folder the tool did not make is read but never written.
    auto mine = call(act, user);
    // A cache folder that may not be written does not fail the call: the answer comes all the
    // same, and its notes give the reason.
    ASSERT_TRUE(mine);
    EXPECT_EQ(listing(user), user_before);
    EXPECT_NE(notes_of(mine).find("was not made by the analyzer"), std::string::npos) << notes_of(mine);
    // Outside the working folder: refused.
    auto outside = call(act, base / "elsewhere");
    ASSERT_TRUE(outside);
    EXPECT_FALSE(fs::exists(base / "elsewhere"));
    EXPECT_NE(notes_of(outside).find("outside the folders"), std::string::npos);
    // A new folder inside the working folder: made, marked, one cache file.
    ASSERT_TRUE(call(act, work / "cache"));
    auto made = listing(work / "cache");
    // One entry is the marker that shows the folder as the tool's own, the other the cache itself.
    // The marker's leading dot sorts before letters and digits, so it is expected first.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0], ".tarnel-code-analyzer-cache");
    EXPECT_TRUE(made[1].ends_with(".json"));
    ASSERT_TRUE(call(act, work / "cache"));  // a hit: nothing added
    EXPECT_EQ(listing(work / "cache").size(), 2u);
    // No cache_dir: the data folder, never the project.
    ASSERT_TRUE(call(act, std::nullopt));
    EXPECT_EQ(listing(proj), proj_before);
    // The default place gets two entries as well, as the folder named by the caller did.
    EXPECT_EQ(listing(base / "data").size(), 2u);
    fs::remove_all(base);
}

// Stop: the analysis asks between files and ends at once, the agent's call
// as aborted; progress counts the files as they are done.
TEST(CodeAnalyzerTool, StopEndsTheAnalysisAndProgressCountsFiles) {
    namespace rt = mavo_base::runtime;
    const tarnel_testsupport::ScratchFolder proj_folder("tarnel-cat-stop-");
    const fs::path proj = proj_folder.path();
    // Enough files that a stop after a few questions leaves most of the work undone, with one
    // small function in each.
    for (int i = 0; i < 40; ++i) put(proj / ("m" + std::to_string(i) + ".py"), "def f():\n    pass\n");
    const Value args{{"action", "symbols"}, {"path", proj.string()}};

    std::atomic<int> asked{0};
    std::vector<std::pair<std::size_t, std::size_t>> seen;
    // The first five questions answer "go on", the sixth and later ones "stop". The counter keeps
    // rising, so the answer does not change back once it has turned.
    auto stopped = CodeAnalyzerTool::run(args, CodeAnalyzerPlace{}, [&] { return ++asked > 5; },
                                         [&](std::size_t d, std::size_t t) { seen.emplace_back(d, t); });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().to_string(), "code_analyzer was stopped");
    // Bounded and not exact: the test asks that the work ended early, not how many files were done
    // by then.
    EXPECT_LT(seen.size(), 40u);

    // The list still holds the progress of the stopped run, which would spoil the count of 40
    // below.
    seen.clear();
    auto full = CodeAnalyzerTool::run(args, CodeAnalyzerPlace{}, {}, [&](std::size_t d, std::size_t t) { seen.emplace_back(d, t); });
    ASSERT_TRUE(full);
    ASSERT_EQ(seen.size(), 40u);
    EXPECT_EQ(seen.back(), (std::pair<std::size_t, std::size_t>{40, 40}));

    // Through the agent's handle: a token cancelled before the call gives
    // the aborted error; updates arrive as files_done of files_total.
    auto tool = std::make_shared<CodeAnalyzerAgentTool>(std::make_shared<const CodeAnalyzerTool>());
    // Cancelled before the call starts, so the result does not depend on how fast the analysis
    // runs. The error is compared by its kind, which tells a stop from a failure.
    rt::CancelToken token;
    token.cancel();
    auto aborted = rt::block_on(tool->execute("c1", args, token, std::nullopt));
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error().kind(), mavo_ai_agent::ToolError::Kind::Aborted);
    std::vector<Value> updates;
    mavo_ai_agent::ToolUpdateCallback on_update = [&](Value v) { updates.push_back(std::move(v)); };
    // Uses a fresh token, as the one above stays cancelled, and hands over the callback that
    // collects the updates.
    auto ok = rt::block_on(tool->execute("c2", args, rt::CancelToken{}, on_update));
    ASSERT_TRUE(ok);
    // Guards the back() below, which must not be called on an empty vector. Of the updates the
    // last one is compared, so how many arrive before it is left open.
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back(), (Value{{"files_done", 40u}, {"files_total", 40u}}));
    fs::remove_all(proj);
}

}  // namespace code_analyzer_tool_test
}  // namespace mavo_agent_lib::tools

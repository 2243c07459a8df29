// The wiki planners against the stand-in model server: the planner model
// run (a private agent on the chat's model, in a session of its own), the
// ingest and maintenance planners end to end, their failures and their
// behaviour beside the chat and beside a cancel.
#include "src/state/app_state.hpp"
#include "src/commands/agent.hpp"
#include "mavo_ai_core/wiki/planner/ingest.hpp"
#include "mavo_ai_core/wiki/planner/maintenance.hpp"
#include "mavo_ai_core/wiki/planner/workflow_rows.hpp"
#include "src/commands/wiki/workflow.hpp"
#include "src/wiki/planner_run.hpp"
#include "src/tests/app_test_support.hpp"

#include "mavo_ai_agent/agent.hpp"
#include "mavo_ai_core/config/paths.hpp"
#include "mavo_ai_core/session/manager.hpp"
#include "mavo_ai_core/session/persistence.hpp"
#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_ai_llm/providers/mod.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/runtime/runtime.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

#include <tarnel_testsupport/stand_in_model_server.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

namespace mavo_agent_lib::commands::wiki {
namespace wiki_planner_run_test {

using namespace mavo_ai_core::wiki::planner;
using mavo_agent_lib::wiki::plan_ingest_with_llm;
using mavo_agent_lib::wiki::plan_maintenance_with_llm;
using mavo_agent_lib::wiki::run_planner_model;

namespace core = mavo_ai_core::wiki;
namespace fs = std::filesystem;
namespace json = mavo_base::json;
namespace rt = mavo_base::runtime;
namespace ts = tarnel_testsupport;
using mavo_ai_llm::LlmRole;
using testing::run;

// Most replies are queued under this path. The thinking reply in ModelRunFailures uses
// "/v1/messages" instead, because that model speaks another API.
constexpr const char* kPath = "/v1/chat/completions";

// Runs fn on the locked value and blocks the calling thread until it is done. This lets plain test
// code reach fields whose lock can only be awaited. What fn returns is dropped, so results leave
// through its captures.
template <class T, class F>
void with_field(const Field<T>& f, F fn) {
    // The lambda needs a name. A coroutine lambda keeps its captures in the closure object, not in
    // the coroutine frame, so the closure must outlive the task that block_on drives. Calling a
    // temporary lambda and running its task later would leave f and fn dangling.
    auto body = [&]() -> rt::Task<void> {
        auto v = co_await f->lock();
        fn(*v);
    };
    rt::block_on(body());
}

// Gives one index for the whole test process, opened on first use. Pages, tasks and events from
// earlier tests therefore stay visible to later ones. Tests cope by using fresh task ids and by
// comparing counts with a newly read health report instead of fixed numbers.
core::WikiIndex& wiki() {
    static core::WikiIndex* ix = [] {
        // The scratch root has to be in place before global_index() is first asked for, since the
        // index opened there is kept for the rest of the process.
        testing::use_scratch_wiki_root("wiki-planner");
        auto g = core::global_index();
        EXPECT_TRUE(g.has_value());
        return g->get();
    }();
    return *ix;
}

// Writes the file and then indexes it, so that both the planners' file reads and the index lookups
// see the page. The id is the path relative to the wiki root. A failed ASSERT here ends only this
// helper; the calling test runs on, marked as failed.
void write_page(const std::string& id, std::string_view text) {
    testing::write_file(wiki().root() / id, text);
    ASSERT_TRUE(wiki().upsert_page(wiki().root() / id).has_value());
}

// Builds a complete streamed chat reply with a single text and a normal stop. The delay is spent
// before the headers go out, so the caller sees nothing at all until it has passed. That is how
// tests keep a planner waiting.
ts::ScriptedResponse answer(const std::string& text, std::chrono::milliseconds delay = {}) {
    ts::ChatCompletionsSse sse;
    sse.role().text(text).finish("stop").done();
    auto r = sse.response();
    r.delay_before_headers = delay;
    return r;
}

// The text of a request message's content, string or parts.
std::string content_text(const Value& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    // Parts without a "text" key are skipped and the others are joined with nothing between them,
    // so an exact comparison works for either form of content.
    for (const auto& part : content)
        if (part.contains("text")) out += part["text"].get<std::string>();
    return out;
}

// Outside readers agree: python3's json takes the stored text whole, and a
// session file line by line.
bool python_reads_json(const std::string& text) {
    // The folder object has to live until the command has returned, since python3 opens the file
    // inside it. The exit status is the answer: json.tool ends with a non-zero status on text it
    // cannot parse.
    const tarnel_testsupport::ScratchFolder folder("tarnel-planner-json-");
    const fs::path file = folder.path() / "text.json";
    testing::write_file(file, text);
    return std::system(("python3 -m json.tool " + file.string() + " > /dev/null").c_str()) == 0;
}
bool python_reads_json_lines(const fs::path& file) {
    // Each line must be a whole JSON value by itself. A blank or half-written line raises in
    // json.loads, python3 exits with a non-zero status and the result is false.
    std::string cmd = "python3 -c 'import json,sys; [json.loads(l) for l in open(sys.argv[1], encoding=\"utf-8\")]' " +
                      file.string();
    return std::system(cmd.c_str()) == 0;
}

// Shared by both task kinds and never reset, because the index outlives each test. Ids run on as
// wiki-ingest-test-1, wiki-maintenance-test-2 and so forth, so one test's events cannot turn up
// under another's task.
int task_counter = 0;

// Stores a task in the state the planners start from: awaiting confirmation, with a deterministic
// plan of two steps. The steps differ on purpose for the maintenance tests, where the planner
// carries the assign-anchors step over and drops the manual dead-ref step.
core::WikiWorkflowTask save_task(core::WikiWorkflowKind kind, std::optional<std::string> source_page) {
    core::WikiWorkflowTask t;
    const bool ingest = kind == core::WikiWorkflowKind::Ingest;
    t.id = std::string(ingest ? "wiki-ingest-test-" : "wiki-maintenance-test-") + std::to_string(++task_counter);
    t.kind = kind;
    t.status = core::WikiWorkflowStatus::AwaitingConfirmation;
    t.title = ingest ? "Ingest Notes" : "Wiki maintenance";
    t.source_page = std::move(source_page);
    t.plan.summary = "deterministic";
    core::WikiWorkflowOperation anchors;
    anchors.id = "assign-anchors-1";
    anchors.action = "assign-anchors";
    anchors.title = "Assign anchors in pages/x.md";
    anchors.description = "Add missing block anchors so future block references are stable.";
    anchors.payload = Value{{"page", "pages/x.md"}};
    anchors.requires_confirmation = true;
    t.plan.operations.push_back(anchors);
    t.plan.operations.push_back(core::index::workflow::manual_operation("dead-ref-1", "Resolve dead ref x", "d"));
    // A time far in the past makes any later write visible: WorkflowRows checks that updated_at
    // has grown beyond 1000.
    t.created_at = t.updated_at = 1000;
    EXPECT_TRUE(core::index::workflow::save_task(wiki(), t).has_value());
    return t;
}

// Returns the events oldest first, which is why tests read the newest one with back() or by its
// index. On a read error the test is marked as failed and the list is empty, so callers that index
// into it check the size first.
std::vector<core::WikiWorkflowEvent> events_of(const std::string& id) {
    auto e = wiki().workflow_events(id);
    EXPECT_TRUE(e.has_value());
    return e ? *e : std::vector<core::WikiWorkflowEvent>{};
}

// Reads the column as raw text, past the task loader. Comparing two such strings shows whether a
// single byte of the stored plan changed, which comparing parsed plans would not.
std::string stored_plan_json(const std::string& id) {
    auto conn = wiki().connection();
    EXPECT_TRUE(conn.has_value());
    auto s = (*conn)->prepare("SELECT plan_json FROM wiki_workflow_tasks WHERE id = ?");
    EXPECT_TRUE(s.has_value());
    // Parameters are counted from 1, while the result columns read by text() are counted from 0.
    s->bind(1, id);
    auto row = s->step();
    EXPECT_TRUE(row.has_value() && *row);
    return s->text(0);
}

// A plan with one concept and one claim, which the planner turns into two operations: the source
// summary and the concept page. The title is pasted in unescaped, so it must not hold quotes or
// backslashes. A title of blanks yields valid JSON that the planner still rejects.
std::string ingest_reply(const std::string& title = "Notes on attention") {
    return R"({"source_title": ")" + title +
           R"(", "source_summary": "Attention weighs tokens.", "tags": ["ml"], "concepts": [)"
           R"({"title": "Self Attention", "summary": "Tokens attend to tokens.", "claims": [)"
           R"({"text": "It scales quadratically", "source_locator": "line 3", "confidence": 0.9}]}]})";
}

// Builds the given number of recommendations, alike except for their titles "Fix 0", "Fix 1" and
// so on. Each one names a dead target and a suggested one, so it becomes a rewrite-ref step. With
// 0 the array is empty and the reply is still a valid plan. The summary is pasted in unescaped.
std::string maintenance_reply(int recommendations, const std::string& summary = "Fix the dead link") {
    std::string recs;
    // The comma goes before every item but the first, so there is no trailing comma for the parser
    // to refuse.
    for (int i = 0; i < recommendations; ++i)
        recs += std::string(i ? "," : "") + R"({"issue_type": "dead_ref", "title": "Fix )" + std::to_string(i) +
                R"(", "rationale": "It is dead", "source_page": "pages/x.md", "source_line": 2, "target": "nowhere",)"
                R"( "suggested_target": "[[pages/x]]", "confidence": 0.9})";
    return R"({"summary": ")" + summary + R"(", "recommendations": [)" + recs + "]}";
}

// Gives each test its own home folder, model server, host and chat agent, then hangs the agent and
// a session manager on the process-wide app state, where the planners and commands look them up.
// The wiki index is the one thing carried from test to test.
class Planners : public ::testing::Test {
protected:
    void SetUp() override {
        mavo_ai_llm::register_providers();
        wiki();
        host = std::make_shared<testing::RecordingHost>();
        const AppState& st = app_state();
        settings = mavo_ai_core::config::Settings::defaults();
        // The app state is given a copy, so set_language can later derive its variants from the
        // untouched member.
        with_field(st.settings, [&](auto& s) { s = settings; });
        model = mavo_ai_llm::Model::default_model();
        mavo_agent_lib::testing::point_at_stand_in(model, server.base_url());
        model.context_window = 100000;
        mavo_ai_agent::AgentState state;
        state.model = model;
        state.system_prompt = "chat system prompt";
        state.thinking_level.reset();
        chat = std::make_shared<mavo_ai_agent::Agent>(state);
        // The planner agent takes over this policy from the chat agent. The 503 case in
        // ModelRunFailures depends on it to reach the second queued reply.
        chat->set_retry_policy(mavo_ai_agent::RetryPolicy{2, 10, 10, 1.0});
        with_field(st.agent, [&](auto& a) { a = chat; });
        auto manager = mavo_ai_core::session::SessionManager::create();
        ASSERT_TRUE(manager.has_value());
        manager->model = model;
        // The key the session manager holds. The first test sets a key lookup on the chat agent
        // that returns a different one, so the Authorization header shows which source the planner
        // used.
        manager->api_key = "test-key";
        // The manager is moved into the app state, so from here on it must be reached through the
        // field and not through this local.
        with_field(st.session_manager, [&](auto& m) { m = std::move(*manager); });
        // The app state is process-wide, so a streaming flag or queued messages left by an earlier
        // test would change how the next chat message is handled.
        with_field(st.is_streaming, [](auto& b) { b = false; });
        with_field(st.message_queue, [](auto& q) { q.clear(); });
    }
    // Empties the app state again, because it outlives the fixture. An agent left there would keep
    // pointing at this test's model server after that server is gone.
    void TearDown() override {
        const AppState& st = app_state();
        with_field(st.agent, [](auto& a) { a.reset(); });
        with_field(st.session_manager, [](auto& m) { m.reset(); });
        with_field(st.settings, [](auto& s) { s.reset(); });
        with_field(st.status, [](auto& s) { s = "Ready"; });
        with_field(st.is_streaming, [](auto& b) { b = false; });
    }
    // No language means no settings at all, which is a different case from settings with an empty
    // language; the prompt test covers both. Otherwise only the language differs from the
    // fixture's settings.
    void set_language(std::optional<std::string> language) {
        with_field(app_state().settings, [&](auto& s) {
            if (!language) {
                s.reset();
                return;
            }
            auto v = settings;
            v.language = *language;
            s = v;
        });
    }
    // Requests are counted from 0 in order of arrival, and the planner's and the chat's share one
    // count. Asking for one that has not arrived fails the expectation, and at() then throws,
    // which ends the test instead of reading past the end.
    Value request_body(std::size_t i) {
        auto reqs = server.requests();
        EXPECT_GT(reqs.size(), i);
        return *json::parse(reqs.at(i).body);
    }
    std::vector<fs::path> session_files() {
        std::vector<fs::path> out;
        // With the error code, a sessions folder that does not exist yet gives an empty list
        // instead of an exception. Tests rely on this to show that no session was made.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(mavo_ai_core::config::paths::sessions_dir(), ec);
             !ec && it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file()) out.push_back(it->path());
        return out;
    }

    // Declared first, so it is set up before the other members and removed after them. A fresh
    // home for each test is what lets the first test expect exactly one session file.
    testing::TempHome home;
    ts::StandInModelServer server;
    std::shared_ptr<testing::RecordingHost> host;
    std::shared_ptr<mavo_ai_agent::Agent> chat;
    mavo_ai_llm::Model model;
    mavo_ai_core::config::Settings settings;
};

TEST_F(Planners, ModelRunUsesTheChatModelWithoutToolsInASessionOfItsOwn) {
    // A reasoning model, its thinking level and a key that only the chat's
    // lookup knows.
    model.api = mavo_ai_llm::Api::DeepSeekChat;
    // The chosen API changes how the request address is built, so the base URL is set by hand here
    // and carries the "/v1" that kPath starts with.
    model.base_url = server.base_url() + "/v1";
    model.headers.reset();
    model.reasoning = true;
    chat->set_model(model);
    chat->set_thinking_level(mavo_ai_llm::ThinkingLevel::High);
    chat->set_get_api_key([](std::string) -> rt::Task<std::optional<std::string>> { co_return "lookup-key"; });
    set_language("zh");
    // The quotes inside this reply matter later: they must come back unchanged as the reply and
    // appear escaped in the session file.
    server.enqueue(kPath, answer("{\"ok\": true}"));

    // The angle brackets and the accented letter show that the prompt passes through the request
    // and the session file without being escaped or re-encoded.
    auto r = run(run_planner_model("ingest", "EN prompt", "ZH prompt", "user prompt <é>"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->reply, "{\"ok\": true}");
    EXPECT_EQ(r->model_id, "stand-in-model");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Authorization"), std::optional<std::string>("Bearer lookup-key"));
    Value body = request_body(0);
    // No tool is offered (the provider writes the agent's empty list).
    EXPECT_TRUE(!body.contains("tools") || body["tools"].empty()) << body.dump();
    EXPECT_EQ(body["reasoning_effort"], "high");
    // Exactly two messages: the planner's system prompt and its user prompt. Any chat history or
    // the chat's own system prompt would make the count or the texts differ.
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(content_text(body["messages"][0]["content"]), "ZH prompt");
    EXPECT_EQ(content_text(body["messages"][1]["content"]), "user prompt <é>");

    // The chat agent and its session were only read.
    EXPECT_TRUE(chat->state().messages.empty());
    EXPECT_EQ(chat->state().system_prompt, "chat system prompt");
    with_field(app_state().session_manager, [&](auto& m) { EXPECT_NE(m->session_id(), r->session_id); });

    // The planner session: the prompt, then the reply, read back through the
    // session store.
    auto files = session_files();
    // SetUp created a chat session too, but that one has left no file, so the single file has to
    // be the planner's. The id check on its header confirms this.
    ASSERT_EQ(files.size(), 1u);
    auto header = mavo_ai_core::session::SessionPersistence::load_header(files[0]);
    // Two levels are checked because reading can fail, and a file that was read can still lack a
    // header.
    ASSERT_TRUE(header.has_value() && header->has_value());
    EXPECT_EQ((*header)->id, r->session_id);
    auto entries = mavo_ai_core::session::SessionPersistence::load_entries(files[0]);
    ASSERT_TRUE(entries.has_value());
    std::vector<std::string> texts;
    for (const auto& e : *entries) {
        // Entries of other kinds are passed over, so the count of two below speaks of messages
        // only and not of whatever else the session records.
        if (auto m = e.get_if<mavo_ai_core::session::MessageEntry>()) texts.push_back(json::to_text(m->message));
    }
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("user prompt <é>"), std::string::npos);
    EXPECT_NE(texts[0].find("\"role\":\"User\""), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find("\"role\":\"Assistant\""), std::string::npos);
    // The reply is a string inside the entry's JSON, so its quotes appear with backslashes. The
    // raw literal spells those backslashes out.
    EXPECT_NE(texts[1].find(R"({\"ok\": true})"), std::string::npos);
    EXPECT_TRUE(python_reads_json_lines(files[0]));
}

TEST_F(Planners, ModelRunPicksTheSystemPromptByLanguage) {
    // Only the exact text "zh" selects the Chinese prompt. A regional tag, capitals, an empty
    // language and missing settings all fall back to English.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"zh", "ZH"}, {"zh-CN", "EN"}, {"ZH", "EN"}, {"en", "EN"}, {"", "EN"}, {std::nullopt, "EN"}};
    std::size_t i = 0;
    for (const auto& [language, want] : cases) {
        // The language is changed between runs on the same agent, so this also shows that each run
        // reads the settings anew.
        set_language(language);
        server.enqueue(kPath, answer("x"));
        auto r = run(run_planner_model("maintenance", "EN", "ZH", "p"));
        ASSERT_TRUE(r.has_value()) << r.error();
        // The server keeps all requests of the test, so the index moves on by one per run to stay
        // with the run just made.
        EXPECT_EQ(content_text(request_body(i++)["messages"][0]["content"]), want) << language.value_or("(none)");
    }
}

TEST_F(Planners, ModelRunFailures) {
    // No chat agent yet: nothing is created.
    with_field(app_state().agent, [](auto& a) { a.reset(); });
    auto none = run(run_planner_model("ingest", "EN", "ZH", "p"));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "Agent not initialized");
    // The agent is looked up before the session is created. With the order reversed, a refused run
    // would leave an empty session file behind.
    EXPECT_TRUE(session_files().empty());
    EXPECT_TRUE(server.requests().empty());
    with_field(app_state().agent, [&](auto& a) { a = chat; });

    // A transient failure is retried on the chat's schedule; a plain 500
    // ends the run with the agent's error text.
    server.enqueue(kPath, ts::ScriptedResponse::json(503, R"({"error": {"message": "overloaded"}})"));
    server.enqueue(kPath, answer("after a retry"));
    auto retried = run(run_planner_model("ingest", "EN", "ZH", "p"));
    ASSERT_TRUE(retried.has_value()) << retried.error();
    EXPECT_EQ(retried->reply, "after a retry");
    // Two requests for one run: the 503 and the retry that got the answer.
    EXPECT_EQ(server.requests().size(), 2u);
    server.enqueue(kPath, ts::ScriptedResponse::json(500, R"({"error": {"message": "boom"}})"));
    auto failed = run(run_planner_model("ingest", "EN", "ZH", "p"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("LLM request failed: ")) << failed.error();
    EXPECT_NE(failed.error().find("boom"), std::string::npos);
    // The count goes from 2 to 3, so the 500 was asked once and not retried.
    EXPECT_EQ(server.requests().size(), 3u);

    // A reply with thinking: both texts in the order of the reply's blocks
    // (the providers keep the answer text in the first block), joined by a
    // line feed.
    model.api = mavo_ai_llm::Api::AnthropicMessages;
    // The planner takes its model from the chat agent when a run starts, so the switch has to be
    // made on the agent; changing the fixture's member alone would have no effect.
    chat->set_model(model);
    ts::MessagesSse thinking;
    thinking.message_start()
        .thinking_start(0)
        .thinking_delta(0, "weighing {options}")
        .block_stop(0)
        .text_block(1, {"{\"a\": 1}"})
        .message_delta("end_turn", 5)
        .message_stop();
    server.enqueue("/v1/messages", thinking.response());
    auto thought = run(run_planner_model("ingest", "EN", "ZH", "p"));
    ASSERT_TRUE(thought.has_value()) << thought.error();
    EXPECT_EQ(thought->reply, "{\"a\": 1}\nweighing {options}");
}

TEST_F(Planners, IngestPlannerStoresTheModelPlan) {
    write_page("raw/ingest-ok.md", "# Notes\n\nSelf attention lets tokens attend.\n");
    // This page shares its wording with the source, so the index finds it as a similar page.
    // Without it the candidate list could be empty and the prompt comparison would leave that
    // section untested.
    write_page("concepts/attention-ok.md", "# Attention\n\nTokens attend to other tokens.\n");
    auto task = save_task(core::WikiWorkflowKind::Ingest, "raw/ingest-ok.md");
    // Prose and a code fence surround the JSON, and the planner has to cut the object out before
    // parsing it.
    server.enqueue(kPath, answer("Here you go:\n```json\n" + ingest_reply() + "\n```"));

    auto r = run(plan_ingest_with_llm(task, "raw/ingest-ok.md", std::string(" be brief ")));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, core::WikiWorkflowStatus::AwaitingConfirmation);
    EXPECT_FALSE(r->auto_apply);
    // Both deterministic steps are gone. What remains is the source summary and one page for the
    // single concept, whose title "Self Attention" became the page name self-attention.
    ASSERT_EQ(r->plan.operations.size(), 2u);
    EXPECT_EQ(r->plan.operations[0].id, "llm-source-summary");
    EXPECT_EQ(r->plan.operations[1].payload["page"], "concepts/self-attention.md");

    // The prompt the model got is the planner's prompt, byte for byte.
    auto ctx = gather_ingest_context(wiki(), "raw/ingest-ok.md", "# Notes\n\nSelf attention lets tokens attend.\n");
    ASSERT_TRUE(ctx.has_value());
    // Guards the comparison below: with no candidates on either side the prompts could match
    // without showing that candidates are included.
    EXPECT_EQ(ctx->similar_candidates.size() > 0, true);
    Value body = request_body(0);
    EXPECT_EQ(content_text(body["messages"][0]["content"]), kIngestPlannerSystemPromptEn);
    // The expected prompt is built from a context gathered after the run. The two can agree only
    // because planning changes the task and not the pages; pages are written when the workflow is
    // applied.
    EXPECT_EQ(content_text(body["messages"][1]["content"]),
              ingest_plan_prompt(task, "raw/ingest-ok.md", "# Notes\n\nSelf attention lets tokens attend.\n",
                                 std::string(" be brief "), *ctx));

    auto events = events_of(task.id);
    ASSERT_FALSE(events.empty());
    const auto& last = events.back();
    EXPECT_EQ(last.message, "LLM ingest plan ready");
    EXPECT_EQ(last.status, core::WikiWorkflowStatus::AwaitingConfirmation);
    ASSERT_TRUE(last.details.has_value());
    const Value& d = *last.details;
    // The size check catches a key that was added without a test. The five are source_page,
    // concepts, similar_candidates, model_id and agent_session_id.
    EXPECT_EQ(d.size(), 5u);
    EXPECT_EQ(d["source_page"], "raw/ingest-ok.md");
    EXPECT_EQ(d["concepts"], 1);
    EXPECT_EQ(d["similar_candidates"], ctx->similar_candidates.size());
    EXPECT_EQ(d["model_id"], "stand-in-model");
    // The first 20 characters are the brace, the 18 of the quoted key and the colon. They show
    // that the keys are written in sorted order, with this one first, and without spaces.
    EXPECT_EQ(json::to_text(d).substr(0, 20), R"({"agent_session_id":)");
    // The planner session's id reached the blocks' provenance.
    EXPECT_EQ(r->plan.operations[0].payload["meta"]["agent_session_id"], d["agent_session_id"]);

    // The stored text is the plan as the task reads back.
    auto stored = json::from_text<core::WikiWorkflowPlan>(stored_plan_json(task.id));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, r->plan);
    EXPECT_TRUE(python_reads_json(stored_plan_json(task.id)));

    // In Chinese the system prompt follows; the user prompt stays English.
    set_language("zh");
    server.enqueue(kPath, answer(ingest_reply()));
    // The same task can be planned again because the first run left it awaiting confirmation. The
    // event and the plan of the first run do not stand in the way.
    ASSERT_TRUE(run(plan_ingest_with_llm(task, "raw/ingest-ok.md", std::nullopt)).has_value());
    Value zh = request_body(1);
    EXPECT_EQ(content_text(zh["messages"][0]["content"]), kIngestPlannerSystemPromptZh);
    EXPECT_TRUE(content_text(zh["messages"][1]["content"]).starts_with("Create a structured Wiki ingest plan"));
}

TEST_F(Planners, IngestPlannerFailuresLeaveTheTaskAsItWas) {
    write_page("raw/ingest-bad.md", "# Bad\n\ntext\n");
    auto task = save_task(core::WikiWorkflowKind::Ingest, "raw/ingest-bad.md");
    // Taken before any run, so the one comparison after the loop covers all the bad replies
    // together.
    const std::string before = stored_plan_json(task.id);
    std::string long_prose(5000, 'p');
    struct Case {
        std::string reply;
        std::string error;
    };
    // The cases are no JSON, no JSON in a long text, broken JSON and valid JSON with a bad value.
    // The error quotes the reply, cut after 1200 characters: of 5000 only 1200 are kept, followed
    // by the truncation mark. In the broken one the 35th character is the opening bracket, so the
    // closing brace at column 36 stands where a value was expected. A title of three blanks counts
    // as empty.
    const Case cases[] = {
        {"I would rather not.", "invalid LLM ingest plan JSON: no JSON object found; response=I would rather not."},
        {long_prose,
         "invalid LLM ingest plan JSON: no JSON object found; response=" + std::string(1200, 'p') + "\n\n[truncated]"},
        {"{\"source_title\": \"T\", \"concepts\": [}", "invalid LLM ingest plan JSON: expected value at line 1 column 36; "
                                                     "response={\"source_title\": \"T\", \"concepts\": [}"},
        {ingest_reply("   "), "invalid LLM ingest plan JSON: source_title is empty; response=" + ingest_reply("   ")},
    };
    for (const auto& c : cases) {
        server.enqueue(kPath, answer(c.reply));
        auto r = run(plan_ingest_with_llm(task, "raw/ingest-bad.md", std::nullopt));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
    // A rejected reply changes neither the plan nor the event list. Recording the failure as an
    // event is left to the commands that call the planner, as the road tests show.
    EXPECT_EQ(stored_plan_json(task.id), before);
    EXPECT_TRUE(events_of(task.id).empty());

    // A page that does not exist fails before any model call.
    const auto asked = server.requests().size();
    auto missing = run(plan_ingest_with_llm(task, "raw/not-there.md", std::nullopt));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("Failed to read raw/not-there.md: ")) << missing.error();
    // A path that leaves the wiki root is refused as a page path before any file is opened, so the
    // error lacks the "Failed to read" opening of the case above.
    auto outside = run(plan_ingest_with_llm(task, "../etc/passwd", std::nullopt));
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error(), "other: invalid page path: ../etc/passwd");
    // Both errors come from the page read, which runs ahead of the model call, so the request
    // count has not moved.
    EXPECT_EQ(server.requests().size(), asked);

    // Without a chat agent: the context was read, no session was made.
    with_field(app_state().agent, [](auto& a) { a.reset(); });
    // The runs with bad replies above got as far as the model and left their sessions behind, so
    // the check compares counts instead of expecting an empty folder.
    auto files_before = session_files().size();
    auto no_agent = run(plan_ingest_with_llm(task, "raw/ingest-bad.md", std::nullopt));
    ASSERT_FALSE(no_agent.has_value());
    EXPECT_EQ(no_agent.error(), "Agent not initialized");
    EXPECT_EQ(session_files().size(), files_before);
}

TEST_F(Planners, MaintenancePlannerStoresTheModelPlan) {
    write_page("pages/x.md", "# X\n\nsee [[nowhere]]\n");
    auto task = save_task(core::WikiWorkflowKind::Maintenance, std::nullopt);
    // Fifty recommendations are more than the planner keeps, so this run also covers the cap. The
    // sentences before and after the object must be ignored.
    server.enqueue(kPath, answer("Sure.\n" + maintenance_reply(50) + "\nDone."));

    auto r = run(plan_maintenance_with_llm(task, std::nullopt));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, core::WikiWorkflowStatus::AwaitingConfirmation);
    // The anchor step carried over, then 40 recommendations.
    ASSERT_EQ(r->plan.operations.size(), 41u);
    EXPECT_EQ(r->plan.operations[0].id, "assign-anchors-1");
    EXPECT_EQ(r->plan.operations[1].action, "rewrite-ref");
    // The model suggested "[[pages/x]]"; the link brackets are taken off, since the step stores a
    // page and not a link.
    EXPECT_EQ(r->plan.operations[1].payload["to"], "pages/x");
    EXPECT_EQ(r->plan.operations[1].payload["from"], "nowhere");

    // The counts are read from the index and not written as numbers, because pages from earlier
    // tests are still in it. They match the event's because the planner applied nothing in
    // between.
    auto health = wiki().health();
    ASSERT_TRUE(health.has_value());
    auto events = events_of(task.id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "LLM maintenance plan ready");
    const Value& d = *events[0].details;
    // The event counts the recommendations kept after the cap, not the 50 the model sent.
    EXPECT_EQ(d["recommendations"], 40);
    EXPECT_EQ(d["dead_refs"], health->dead_refs.size());
    EXPECT_EQ(d["unanchored_pages"], health->unanchored_pages.size());
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"agent_session_id", "ambiguous_links", "dead_refs", "duplicate_anchors",
                                              "model_id", "recommendations", "unanchored_pages"}));

    Value body = request_body(0);
    EXPECT_EQ(content_text(body["messages"][0]["content"]), kMaintenancePlannerSystemPromptEn);
    auto ctx = gather_maintenance_context(wiki());
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(content_text(body["messages"][1]["content"]), maintenance_plan_prompt(task, std::nullopt, *ctx));
    EXPECT_TRUE(python_reads_json(stored_plan_json(task.id)));

    set_language("zh");
    server.enqueue(kPath, answer(maintenance_reply(0)));
    // Takes the task returned by the first run, whose plan now holds 40 model steps. They must not
    // pile up: a new run keeps the anchor step and drops the steps of the last model plan. The
    // instructions also test non-ASCII text and angle brackets.
    auto zh = run(plan_maintenance_with_llm(*r, std::string("中文 <b>")));
    ASSERT_TRUE(zh.has_value()) << zh.error();
    EXPECT_EQ(content_text(request_body(1)["messages"][0]["content"]), kMaintenancePlannerSystemPromptZh);
    EXPECT_NE(content_text(request_body(1)["messages"][1]["content"]).find("\nUser instructions: 中文 <b>\n"),
              std::string::npos);
    // No recommendations: only the kept anchor step.
    ASSERT_EQ(zh->plan.operations.size(), 1u);

    // A blank summary keeps the stored plan.
    const std::string before = stored_plan_json(task.id);
    // The recommendation is good, but a summary of blanks alone is enough to reject the whole
    // reply.
    server.enqueue(kPath, answer(maintenance_reply(1, "  ")));
    auto blank = run(plan_maintenance_with_llm(*zh, std::nullopt));
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error(),
              "invalid LLM maintenance plan JSON: summary is empty; response=" + maintenance_reply(1, "  "));
    EXPECT_EQ(stored_plan_json(task.id), before);
}

TEST_F(Planners, ASlowPlannerLeavesTheChatFreeAndACancelStands) {
    write_page("pages/slow.md", "# Slow\n\ntext\n");
    auto task = save_task(core::WikiWorkflowKind::Maintenance, std::nullopt);
    testing::CapturedLog log;
    // Replies are handed out in the order they were queued, so the slow one must come first to
    // reach the planner and the quick one second to reach the chat.
    server.enqueue(kPath, answer(maintenance_reply(1), std::chrono::milliseconds(1500)));
    server.enqueue(kPath, answer("chat answer"));

    auto planner = rt::spawn_with_handle(plan_maintenance_with_llm(task, std::nullopt));
    // The chat message may go out only after the planner's request has arrived. Otherwise the chat
    // could take the slow reply and the planner the quick one.
    ASSERT_TRUE(server.wait_for_requests(1));
    // While the model works: the chat answers, the locks are free, and a stop
    // of the chat does not reach the planner.
    CommandContext ctx = testing::context_with(host);
    auto sent = run(commands::send_gui_message(ctx, "hello", std::nullopt));
    ASSERT_TRUE(sent.has_value()) << sent.error();
    // The chat's whole exchange has to fit into the planner's delay of 1500 ms. If the planner
    // held a lock the chat needs, the chat would have had to wait for it, and the planner would be
    // finished by now.
    EXPECT_FALSE(planner.finished());
    ASSERT_TRUE(run(commands::stop_streaming(ctx)).has_value());
    EXPECT_EQ(content_text(request_body(1)["messages"].back()["content"]), "hello");
    // The user cancels the task meanwhile.
    auto current = wiki().workflow_task(task.id);
    ASSERT_TRUE(current.has_value());
    // The status is written straight to the store and not through the cancel command, so no cancel
    // event is recorded. That is why the event list can be expected to be empty at the end.
    current->status = core::WikiWorkflowStatus::Cancelled;
    ASSERT_TRUE(core::index::workflow::save_task(wiki(), *current).has_value());
    const std::string before = stored_plan_json(task.id);

    auto r = planner.wait();
    ASSERT_TRUE(r.has_value()) << r.error();
    // A cancel met at the end is not an error: the planner returns the task as it is stored now,
    // with the old plan, and discards its own.
    EXPECT_EQ(r->status, core::WikiWorkflowStatus::Cancelled);
    EXPECT_EQ(r->plan.summary, "deterministic");
    EXPECT_EQ(stored_plan_json(task.id), before);
    EXPECT_TRUE(events_of(task.id).empty());
    EXPECT_TRUE(log.contains("the planner's plan was not stored"));
}

std::vector<std::string> event_messages(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : events_of(id)) out.push_back(e.message);
    return out;
}

// Puts a file into one scratch folder outside the wiki root, shared by all calls, so that the
// ingest commands have something to import. The same name given twice overwrites the earlier file.
fs::path outside_file(const std::string& name, const std::string& text) {
    static const fs::path dir = testing::scratch_dir("tarnel-planner-src");
    testing::write_file(dir / name, text);
    return dir / name;
}

TEST_F(Planners, IngestRoadTakesTheModelPlanOrKeepsItsOwn) {
    CommandContext ctx = testing::context_with(host);
    auto source = outside_file("Road Notes.md", "# Road Notes\n\nSelf attention lets tokens attend <fast>.\n");
    // The model's title differs from the file's heading only in its capital letter, so the "# Road
    // notes" found after applying must come from the model's plan.
    server.enqueue(kPath, answer(ingest_reply("Road notes")));
    auto task = run(wiki_ingest_start(ctx, source.string(), std::string("short"), std::nullopt));
    ASSERT_TRUE(task.has_value()) << task.error();
    const std::string id = (*task)["id"];
    EXPECT_EQ((*task)["status"], "awaiting_confirmation");
    // Command results are JSON, so statuses appear here as text such as "awaiting_confirmation"
    // and not as enum values.
    EXPECT_EQ((*task)["plan"]["operations"][0]["id"], "llm-source-summary");
    // The order shows the road: the task is created, gets its deterministic plan and only then the
    // model's. A usable plan is already stored while the model is being asked.
    EXPECT_EQ(event_messages(id), (std::vector<std::string>{"Ingest workflow created", "Ingest plan ready",
                                                            "LLM ingest plan ready"}));
    // The prompt names the imported page and the instructions.
    const std::string prompt = content_text(request_body(0)["messages"][1]["content"]);
    EXPECT_NE(prompt.find("\nSource page: " + (*task)["source_page"].get<std::string>() + "\nUser instructions: short\n"),
              std::string::npos);

    // Applying writes the source page and the concept page.
    auto applied = run(wiki_workflow_apply(ctx, id));
    ASSERT_TRUE(applied.has_value()) << applied.error();
    EXPECT_EQ((*applied)["status"], "completed") << applied->dump();
    // The page name comes from the title: "Road notes" becomes road-notes under sources.
    const std::string src = testing::read_file(wiki().root() / "sources/road-notes.md");
    EXPECT_NE(src.find("# Road notes"), std::string::npos) << src;
    EXPECT_NE(src.find("Related concepts: [[concepts/self-attention]]"), std::string::npos) << src;
    const std::string concept_text = testing::read_file(wiki().root() / "concepts/self-attention.md");
    // The confidence is written with two decimals, so the reply's 0.9 reads 0.90.
    EXPECT_NE(concept_text.find("- It scales quadratically (line 3, confidence 0.90)"), std::string::npos)
        << concept_text;

    // An answer that is no plan: the deterministic plan and the reason.
    server.enqueue(kPath, answer("Sorry, I can't help with that."));
    auto kept = run(wiki_ingest(ctx, source.string()));
    ASSERT_TRUE(kept.has_value()) << kept.error();
    const std::string kept_id = (*kept)["id"];
    // The deterministic step has the id without the "llm-" prefix, which tells the two plans
    // apart.
    EXPECT_EQ((*kept)["plan"]["operations"][0]["id"], "source-summary");
    auto events = events_of(kept_id);
    ASSERT_EQ(events.size(), 3u);
    // The command itself succeeds when the planner fails. The reason is kept as an event, and the
    // task still awaits confirmation, so the user can go on with the deterministic plan.
    EXPECT_EQ(events[2].message, "LLM ingest planner failed; using deterministic plan");
    EXPECT_EQ(events[2].status, core::WikiWorkflowStatus::AwaitingConfirmation);
    EXPECT_EQ(json::to_text(*events[2].details),
              R"({"error":"invalid LLM ingest plan JSON: no JSON object found; response=Sorry, I can't help with that."})");

    // An import without a page runs no planner at all.
    const auto asked = server.requests().size();
    auto blob = outside_file("blob.bin", std::string("\x01\x02binary", 8));
    auto manual = run(wiki_ingest(ctx, blob.string()));
    ASSERT_TRUE(manual.has_value()) << manual.error();
    // Two events and no third: neither a model plan nor a planner failure is recorded, so skipping
    // the planner is not treated as an error.
    EXPECT_EQ(event_messages((*manual)["id"]), (std::vector<std::string>{"Ingest workflow created", "Ingest plan ready"}));
    EXPECT_EQ(server.requests().size(), asked);
}

TEST_F(Planners, MaintenanceRoadTakesTheModelPlanOrKeepsItsOwn) {
    CommandContext ctx = testing::context_with(host);
    write_page("pages/x.md", "# X\n\nsee [[nowhere]]\n");
    server.enqueue(kPath, answer("Here it is: " + maintenance_reply(2)));
    auto task = run(wiki_maintenance_start(ctx, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(task.has_value()) << task.error();
    const std::string id = (*task)["id"];
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // summary begins with this text. The same test giving npos further down means that it does
    // not.
    EXPECT_EQ((*task)["plan"]["summary"].get<std::string>().rfind("LLM prepared ", 0), 0u);
    EXPECT_EQ(event_messages(id), (std::vector<std::string>{"Maintenance workflow created", "Maintenance plan ready",
                                                            "LLM maintenance plan ready"}));

    server.enqueue(kPath, answer("The wiki looks fine to me."));
    auto kept = run(wiki_maintenance_start(ctx, std::string("be careful"), std::nullopt, std::nullopt));
    ASSERT_TRUE(kept.has_value()) << kept.error();
    auto events = events_of((*kept)["id"]);
    // Created, plan ready and the failure: the third event stands where a successful run would
    // have put "LLM maintenance plan ready".
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].message, "LLM maintenance planner failed; using deterministic plan");
    EXPECT_EQ(json::to_text(*events[2].details),
              R"({"error":"invalid LLM maintenance plan JSON: no JSON object found; response=The wiki looks fine to me."})");
    EXPECT_EQ((*kept)["plan"]["summary"].get<std::string>().rfind("LLM", 0), std::string::npos);
}

TEST_F(Planners, ACancelWhileTheModelAnswersStandsAndTheChatGoesOn) {
    CommandContext ctx = testing::context_with(host);
    testing::CapturedLog log;
    write_page("pages/x.md", "# X\n\nsee [[nowhere]]\n");
    // The slow reply is queued first for the planner, the quick one second for the chat; the wait
    // for the first request below keeps them from being swapped.
    server.enqueue(kPath, answer(maintenance_reply(1), std::chrono::milliseconds(1500)));
    server.enqueue(kPath, answer("chat answer"));
    // Tasks are ordered by time in whole seconds: the task the road makes is
    // told from earlier tests' by its id, not by its place in the list.
    std::set<std::string> before;
    // Ids are collected before the road starts, since its new task could not be told from the old
    // ones afterwards.
    if (auto earlier = wiki().workflow_list(200); earlier.has_value())
        for (const auto& t : *earlier) before.insert(t.id);
    auto road = rt::spawn_with_handle(wiki_maintenance_start(ctx, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
    // The chat answers while the planner waits for the model.
    ASSERT_TRUE(run(commands::send_gui_message(ctx, "are you there?", std::nullopt)).has_value());
    EXPECT_EQ(content_text(request_body(1)["messages"].back()["content"]), "are you there?");
    EXPECT_FALSE(road.finished());
    // The user cancels the task the road made.
    auto listed = wiki().workflow_list(200);
    ASSERT_TRUE(listed.has_value());
    std::string id;
    for (const auto& t : *listed)
        if (!before.contains(t.id)) id = t.id;
    ASSERT_FALSE(id.empty());
    // The cancel goes through the command this time, so it records its own event, and that event
    // must stay the last one.
    auto cancelled = run(wiki_workflow_cancel(ctx, id));
    ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
    EXPECT_EQ((*cancelled)["status"], "cancelled");

    auto answered = road.wait();
    ASSERT_TRUE(answered.has_value()) << answered.error();
    // The road hands back the cancelled task as a normal result. The caller learns of the cancel
    // from the status and not from an error.
    EXPECT_EQ((*answered)["id"], id);
    EXPECT_EQ((*answered)["status"], "cancelled");
    EXPECT_EQ((*answered)["plan"]["summary"].get<std::string>().rfind("LLM", 0), std::string::npos);
    auto messages = event_messages(id);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "LLM maintenance plan ready"), 0);
    // With the cancel last, the planner added neither a success nor a failure event after it.
    EXPECT_EQ(messages.back(), "Workflow cancelled");
    EXPECT_TRUE(log.contains("Task " + id + " is cancelled; the planner's plan was not stored"));
}

TEST_F(Planners, TwoPlannersOnOneTaskLeaveOneWholePlan) {
    write_page("pages/x.md", "# X\n\nsee [[nowhere]]\n");
    auto task = save_task(core::WikiWorkflowKind::Maintenance, std::nullopt);
    // The delays make the two replies arrive apart, but which planner's request comes first is not
    // fixed. The checks therefore accept either plan as the final one.
    server.enqueue(kPath, answer(maintenance_reply(1, "first"), std::chrono::milliseconds(300)));
    server.enqueue(kPath, answer(maintenance_reply(3, "second"), std::chrono::milliseconds(100)));
    auto a = rt::spawn_with_handle(plan_maintenance_with_llm(task, std::nullopt));
    auto b = rt::spawn_with_handle(plan_maintenance_with_llm(task, std::nullopt));
    auto ra = a.wait();
    auto rb = b.wait();
    ASSERT_TRUE(ra.has_value() && rb.has_value());
    auto stored = wiki().workflow_task(task.id);
    ASSERT_TRUE(stored.has_value());
    const std::size_t n = stored->plan.operations.size();
    // The kept anchor step plus one recommendation makes 2, plus three makes 4. Any other size
    // would mean that the two plans were mixed or that one was added to the other.
    EXPECT_TRUE(n == 2u || n == 4u) << n;
    // Model steps are numbered from 1 after the anchor step, so their ids match their places in
    // the list. A gap or a repeated number would give away a mixed plan.
    for (std::size_t i = 1; i < n; ++i) EXPECT_EQ(stored->plan.operations[i].id, "llm-rewrite-ref-" + std::to_string(i));
    auto events = events_of(task.id);
    // Both runs stored a plan and recorded it, even though the later one replaced the earlier.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].message, "LLM maintenance plan ready");
}

}  // namespace
}  // namespace mavo_agent_lib::commands::wiki

namespace mavo_agent_lib::commands::wiki {
namespace wiki_planner_run_test {

using namespace mavo_ai_core::wiki::planner;

// A task row as the database holds it. auto_apply starts at -1, which is neither of the two stored
// values 0 and 1, so an unread field cannot pass for a real one.
struct TaskRow {
    std::string status;
    std::int64_t auto_apply = -1;
    std::int64_t updated_at = 0;
    std::string plan_json;
};

TaskRow task_row(const std::string& id) {
    auto conn = wiki().connection();
    EXPECT_TRUE(conn.has_value());
    auto s = (*conn)->prepare("SELECT status, auto_apply, updated_at, plan_json FROM wiki_workflow_tasks WHERE id = ?");
    EXPECT_TRUE(s.has_value());
    s->bind(1, id);
    auto row = s->step();
    EXPECT_TRUE(row.has_value() && *row);
    // Filled by position: the columns in the SELECT must stay in the order of TaskRow's fields.
    return {s->text(0), s->int64(1), s->int64(2), s->text(3)};
}

// Needs no chat agent or model server, so it does without the fixture and works on the shared
// index alone.
TEST(WorkflowRows, PlanUpdatesAndEvents) {
    testing::CapturedLog log;
    auto task = save_task(core::WikiWorkflowKind::Ingest, std::string("raw/rows.md"));
    core::WikiWorkflowPlan plan;
    plan.summary = "s";
    core::WikiWorkflowOperation op;
    op.id = "o";
    op.action = "manual";
    op.title = "t";
    op.description = "d";
    op.payload = Value::object();
    // Put in ahead of "alpha" so that the stored text, which has alpha first, proves that payload
    // keys are sorted.
    op.payload["zeta"] = 1;
    // A float widened to double keeps the float's rounding: 0.7f is stored as 0.699999988079071
    // and not as 0.7.
    op.payload["alpha"] = static_cast<double>(0.7f);
    plan.operations.push_back(op);

    auto updated = update_workflow_task_plan(wiki(), task.id, plan, core::WikiWorkflowStatus::Planning, true);
    ASSERT_TRUE(updated.has_value());
    // True means that a row was changed. A plain success with false is the answer for a task that
    // is missing or has moved on.
    EXPECT_TRUE(*updated);
    auto row = task_row(task.id);
    EXPECT_EQ(row.status, "planning");
    EXPECT_EQ(row.auto_apply, 1);
    EXPECT_GT(row.updated_at, 1000);
    // The plan's own fields keep a fixed order, summary, operations, warnings, while the payload's
    // keys are sorted. Empty results and errors are written as null and not left out.
    EXPECT_EQ(row.plan_json,
              R"({"summary":"s","operations":[{"id":"o","action":"manual","title":"t","description":"d",)"
              R"("payload":{"alpha":0.699999988079071,"zeta":1},"requires_confirmation":false,"status":"pending",)"
              R"("result":null,"error":null}],"warnings":[]})");
    // The task is in the planning state at this point, so together with the first call this shows
    // that a plan can be stored from both planning and awaiting confirmation.
    ASSERT_TRUE(update_workflow_task_plan(wiki(), task.id, plan, core::WikiWorkflowStatus::AwaitingConfirmation, false)
                    .value());
    EXPECT_EQ(task_row(task.id).auto_apply, 0);

    // No such task: nothing changes, no failure, nothing to warn about.
    auto missing = update_workflow_task_plan(wiki(), "wiki-ingest-none", plan,
                                             core::WikiWorkflowStatus::AwaitingConfirmation, false);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(*missing);
    // A missing task and one that has moved on both give false; only the second is logged.
    EXPECT_FALSE(log.contains("wiki-ingest-none"));

    // A task that moved on keeps its state.
    for (auto status : {core::WikiWorkflowStatus::Cancelled, core::WikiWorkflowStatus::Completed,
                        core::WikiWorkflowStatus::Applying, core::WikiWorkflowStatus::Failed}) {
        auto t = wiki().workflow_task(task.id);
        ASSERT_TRUE(t.has_value());
        // The state is forced through the store, so each of the four can be set whatever the
        // task's state was before.
        t->status = status;
        ASSERT_TRUE(core::index::workflow::save_task(wiki(), *t).has_value());
        const auto before = task_row(task.id);
        // An empty plan is offered, so if it were stored by mistake the plan text would differ
        // from the one saved before.
        auto kept = update_workflow_task_plan(wiki(), task.id, core::WikiWorkflowPlan{},
                                              core::WikiWorkflowStatus::AwaitingConfirmation, false);
        ASSERT_TRUE(kept.has_value());
        EXPECT_FALSE(*kept);
        const auto after = task_row(task.id);
        EXPECT_EQ(after.status, before.status);
        EXPECT_EQ(after.plan_json, before.plan_json);
    }
    EXPECT_TRUE(log.contains("Task " + task.id + " is cancelled; the planner's plan was not stored"));

    // Events: NULL details, compact sorted details, and no event for a task
    // that does not exist.
    ASSERT_TRUE(insert_workflow_event(wiki(), task.id, core::WikiWorkflowStatus::AwaitingConfirmation, "plain",
                                      std::nullopt)
                    .has_value());
    // The loop left the task in the failed state. Events are still accepted and carry the status
    // given here, not the task's own.
    ASSERT_TRUE(insert_workflow_event(wiki(), task.id, core::WikiWorkflowStatus::AwaitingConfirmation,
                                      "LLM ingest planner failed; using deterministic plan",
                                      Value{{"error", "Agent not initialized"}})
                    .has_value());
    auto events = events_of(task.id);
    // Two events for two inserts: the plan updates above recorded none. Whoever stores a plan has
    // to insert the event separately.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].details, std::nullopt);
    EXPECT_EQ(json::to_text(*events[1].details), R"({"error":"Agent not initialized"})");
    auto orphan = insert_workflow_event(wiki(), "wiki-ingest-none", core::WikiWorkflowStatus::Failed, "x", std::nullopt);
    ASSERT_FALSE(orphan.has_value());
    // The refusal comes from the database and not from a check made beforehand, as the opening of
    // the error text shows.
    EXPECT_TRUE(orphan.error().display().starts_with("sqlite error: ")) << orphan.error().display();
    EXPECT_TRUE(events_of("wiki-ingest-none").empty());
}

}  // namespace
}  // namespace mavo_agent_lib::commands::wiki

// Compaction as the page meets it: the chat driver's end of a run over the
// threshold, and the compact command, against the stand-in model server.
#include "src/state/app_state.hpp"
#include "src/commands/agent.hpp"
#include "src/commands/session.hpp"
#include "src/tests/app_test_support.hpp"
#include "src/tests/field_access.hpp"

#include "mavo_ai_agent/agent.hpp"
#include "mavo_ai_core/config/memory.hpp"
#include "mavo_ai_core/session/manager.hpp"
#include "mavo_ai_llm/providers/mod.hpp"
#include "mavo_base/runtime/runtime.hpp"

#include <tarnel_testsupport/stand_in_model_server.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

namespace mavo_agent_lib {
namespace compaction_commands_test {

using testing::with_field;

namespace rt = mavo_base::runtime;
namespace ts = tarnel_testsupport;
using testing::RecordingHost;
using mavo_ai_llm::LlmRole;
using Outcome = std::expected<void, std::string>;

// Chat answers and summary requests both go to this path, so they draw on one queue of scripted
// replies. Each test must enqueue in the order the requests will arrive.
constexpr const char* kPath = "/v1/chat/completions";

// Builds the whole, unstreamed reply to a summary request: a choices array with one assistant
// message whose text carries both the summary and the memory in tagged sections. One reply thus
// feeds both the compaction and the memory file. An empty memory leaves an empty tag pair in
// place.
std::string summary_reply(const std::string& summary, const std::string& memory) {
    std::string content = "<context_summary>" + summary + "</context_summary>\n<long_term_memory>" + memory +
                          "</long_term_memory>";
    nlohmann::json j = {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}};
    return j.dump();
}

// Reads the file as raw bytes. A file that is missing or empty gives an empty string, so a search
// in the result fails as an ordinary expectation and does not throw.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Compaction : public ::testing::Test {
protected:
    void SetUp() override {
        mavo_ai_llm::register_providers();
        host = std::make_shared<RecordingHost>();
        app = platform::AppHandle(host);
        const AppState& st = app_state();
        auto settings = mavo_ai_core::config::Settings::defaults();
        // A tiny allowance for recent messages, so that the long earlier ones are there to be
        // summarised and removed instead of being kept as recent.
        settings.compaction.keep_recent_tokens = 10;
        with_field(st.settings, [&](auto& s) { s = settings; });
        auto manager = mavo_ai_core::session::SessionManager::create();
        ASSERT_TRUE(manager.has_value());
        model = mavo_ai_llm::Model::default_model();
        mavo_agent_lib::testing::point_at_stand_in(model, server.base_url());
        // The model has to be complete at this point, because the manager and the agent state
        // below each take a copy. A later change to the member would not reach them.
        model.context_window = 300;  // threshold 240 tokens
        manager->model = model;
        manager->api_key = "test-key";
        // An earlier conversation of some length.
        for (int i = 0; i < 6; ++i) {
            // Every message is one leading word plus forty repeats, 248 characters for a question
            // and 246 for an answer. Six of them make 1482 characters, or 246 words, which puts
            // the conversation over the small threshold before a test sends anything.
            std::string words;
            for (int k = 0; k < 40; ++k) words += " word" + std::to_string(i);
            auto r = rt::block_on(manager->append_message(
                i % 2 == 0 ? llm(LlmRole::User, "question" + words) : llm(LlmRole::Assistant, "answer" + words)));
            // A fatal failure in SetUp makes the framework skip the test body, so no test runs on
            // a partly built conversation.
            ASSERT_TRUE(r.has_value());
        }
        // The manager is moved into the state, so its model, key and messages must be in place
        // first. From here on the tests reach it through the state.
        with_field(st.session_manager, [&](auto& m) { m = std::move(*manager); });
        mavo_ai_agent::AgentState state;
        state.model = model;
        state.thinking_level.reset();
        agent = std::make_shared<mavo_ai_agent::Agent>(state);
        agent->set_retry_policy(mavo_ai_agent::RetryPolicy{0, 10, 10, 1.0});
        with_field(st.agent, [&](auto& a) { a = agent; });
        with_field(st.is_streaming, [](auto& b) { b = false; });
        with_field(st.message_queue, [](auto& q) { q.clear(); });
    }
    void TearDown() override {
        // The recorded compaction failure is kept outside the fixture. Left set, it could show up
        // in the next test in place of the usual "Agent ended".
        commands::set_compaction_failure(std::nullopt);
        const AppState& st = app_state();
        with_field(st.agent, [](auto& a) { a.reset(); });
        with_field(st.session_manager, [](auto& m) { m.reset(); });
        with_field(st.settings, [](auto& s) { s.reset(); });
        with_field(st.status, [](auto& s) { s = "Ready"; });
        with_field(st.debug_info, [](auto& s) { s.clear(); });
        with_field(st.is_streaming, [](auto& b) { b = false; });
    }
    static mavo_ai_llm::LlmMessage llm(LlmRole role, std::string text) {
        mavo_ai_llm::LlmMessage m;
        m.role = role;
        m.content.push_back(mavo_ai_llm::ContentBlock::text(std::move(text)));
        m.timestamp = mavo_ai_llm::now_utc();
        return m;
    }
    // The chat turn is answered as a stream of events, unlike the plain JSON of summary_reply. The
    // pieces go out in protocol order: role, text, finish reason, end marker.
    static ts::ScriptedResponse answer(std::string text) {
        ts::ChatCompletionsSse sse;
        sse.role().text(text).finish("stop").done();
        return sse.response();
    }
    // Returns when the whole run is over, including any compaction at its end, so callers can
    // check events and state straight away. A test that needs to act during the run has to call
    // this from another thread.
    Outcome send(std::string text) {
        CommandContext ctx{app, {"main", "tarnel://localhost/"}};
        return rt::block_on(commands::send_gui_message(ctx, std::move(text), std::nullopt));
    }
    std::expected<std::string, std::string> compact() {
        CommandContext ctx{app, {"main", "tarnel://localhost/"}};
        return rt::block_on(commands::session::session_compact(ctx));
    }
    // Copies the list under the host's mutex, so callers can loop over it without the lock even
    // while a run on another thread adds events.
    std::vector<std::pair<std::string, Value>> events() {
        std::lock_guard l(host->mutex);
        return host->events;
    }
    // Gives a copy of the payload of the first event with this name, or nothing if there was none.
    // Later events of the same name are not seen.
    std::optional<Value> event(std::string_view name) {
        for (auto& [n, p] : events())
            if (n == name) return p;
        return std::nullopt;
    }
    // Lists the step of each debug_info event in order of arrival, which lets a test compare the
    // full course of a run with an expected list.
    std::vector<std::string> notes() {
        std::vector<std::string> out;
        for (auto& [n, p] : events())
            if (n == "debug_info") out.push_back(p["step"].get<std::string>());
        return out;
    }
    // Counts the entries of the stored session, including its start entry: a new session with six
    // messages gives 7.
    std::size_t tree_size() {
        std::size_t n = 0;
        with_field(app_state().session_manager, [&](auto& m) { n = rt::block_on(m->current_session()).entries.size(); });
        return n;
    }
    std::string session_file() {
        std::string text;
        with_field(app_state().session_manager, [&](auto& m) { text = read_file(m->persistence()->file_path()); });
        return text;
    }

    // Members are destroyed in reverse order, so the temporary home, declared first, outlives the
    // server, the host and the agent.
    testing::TempHome home;
    ts::StandInModelServer server;
    std::shared_ptr<RecordingHost> host;
    platform::AppHandle app;
    std::shared_ptr<mavo_ai_agent::Agent> agent;
    mavo_ai_llm::Model model;
};

TEST_F(Compaction, EndOfRunOverTheThresholdCompactsAndSavesMemory) {
    server.enqueue(kPath, answer("fine"));
    server.enqueue(kPath, ts::ScriptedResponse::json(
                              200, summary_reply("We discussed words.", "### User Preferences\n- Likes short answers")));
    auto r = send("and now?");
    ASSERT_TRUE(r.has_value()) << r.error();
    // The step calling_llm_memory does not stand for a third request: the request count below is
    // two, because the memory text came with the summary reply.
    std::vector<std::string> want = {"checking_context", "compacting",       "calling_llm_summary",
                                     "compaction_done",  "saving_memory",    "calling_llm_memory",
                                     "saving_memory",    "memory_saved",     "syncing_messages",
                                     "agent_ended"};
    EXPECT_EQ(notes(), want);
    auto ac = event("auto_compaction");
    ASSERT_TRUE(ac);
    EXPECT_GT((*ac)["entries_removed"].get<int>(), 0);
    // These are unsigned values, so if the count after compaction were larger than before, the
    // difference would wrap around to a huge number.
    EXPECT_EQ((*ac)["tokens_saved"].get<std::uint64_t>(),
              (*ac)["tokens_before"].get<std::uint64_t>() - (*ac)["tokens_after"].get<std::uint64_t>());
    EXPECT_EQ(event("memory_saved"), (Value{{"message", "Memory saved"}}));
    auto messages = agent->state().messages;
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages[0].content[0].to_text().starts_with("[Context Compacted - "));
    EXPECT_NE(read_file(mavo_ai_core::config::paths::memory_file()).find("- Likes short answers"),
              std::string::npos);
    // The summary request was the plain request of the summary model.
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[1].body.find("\"max_tokens\":1000"), std::string::npos);
}

TEST_F(Compaction, EndOfRunWithAFailedSummaryKeepsEveryEntry) {
    server.enqueue(kPath, answer("fine"));
    server.enqueue(kPath, ts::ScriptedResponse::json(429, R"({"error":{"message":"slow down"}})"));
    auto r = send("and now?");
    // A failed summary does not fail the send: the answer had already arrived, and the trouble is
    // reported through the notes instead.
    ASSERT_TRUE(r.has_value()) << r.error();
    auto n = notes();
    EXPECT_NE(std::find(n.begin(), n.end(), "compaction_failed"), n.end());
    EXPECT_FALSE(event("auto_compaction"));
    EXPECT_EQ(tree_size(), 9u);  // start + 6 earlier + the new question and answer
    EXPECT_FALSE(std::filesystem::exists(mavo_ai_core::config::paths::memory_file()));
}

TEST_F(Compaction, FailedCompactionStaysInViewUntilOneSucceeds) {
    server.enqueue(kPath, answer("fine"));
    server.enqueue(kPath, ts::ScriptedResponse::json(429, R"({"error":{"message":"slow down"}})"));
    ASSERT_TRUE(send("and now?").has_value());
    std::string shown;
    with_field(app_state().debug_info, [&](auto& d) { shown = d; });
    EXPECT_TRUE(shown.starts_with("Compaction failed: ")) << shown;
    EXPECT_NE(shown.find("429"), std::string::npos) << shown;
    // The end of the run said so too, instead of a bare "Agent ended".
    auto all = events();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().first, "agent_ready");
    // Keeps overwriting, so it ends with the message of the last debug_info event. That must match
    // the text held in the state, so that a page following events and one reading the state show
    // the same thing.
    std::string last_note;
    for (auto& [n, p] : all)
        if (n == "debug_info") last_note = p["message"].get<std::string>();
    EXPECT_EQ(last_note, shown);

    // The next run compacts: the failure is gone.
    server.enqueue(kPath, answer("fine again"));
    // An empty memory section is enough here, since the test is about the summary succeeding and
    // clearing the earlier failure.
    server.enqueue(kPath, ts::ScriptedResponse::json(200, summary_reply("Words.", "")));
    ASSERT_TRUE(send("more?").has_value());
    with_field(app_state().debug_info, [&](auto& d) { shown = d; });
    EXPECT_EQ(shown, "Agent ended");
    EXPECT_TRUE(event("auto_compaction"));
}

TEST_F(Compaction, StalledSummaryHoldsNoLockAndStopEndsIt) {
    using namespace std::chrono_literals;
    server.enqueue(kPath, answer("fine"));
    auto stalled = ts::ScriptedResponse::json(200, summary_reply("late", ""));
    // The server takes the request but holds back its reply, which keeps the run inside the
    // compaction for as long as the test needs.
    stalled.stall_before_headers = true;
    server.enqueue(kPath, stalled);
    auto run = std::async(std::launch::async, [&] { return send("and now?"); });
    // The first request is the chat turn and the second the summary, so after two the run is known
    // to be waiting on the stalled reply.
    ASSERT_TRUE(server.wait_for_requests(2, 10s));

    CommandContext ctx{app, {"main", "tarnel://localhost/"}};
    auto others = std::async(std::launch::async, [&] {
        auto messages = rt::block_on(commands::session::get_agent_messages(ctx));
        auto info = rt::block_on(commands::session::get_current_session_info(ctx));
        return messages.has_value() && info.has_value();
    });
    // A future from std::async blocks in its destructor until its task ends. Leaving the test
    // without stopping the server first would hang here instead of reporting the failure.
    if (others.wait_for(10s) != std::future_status::ready) {
        server.stop();  // lets the stalled request fail so the test can end
        FAIL() << "the commands waited for the stalled summary request";
    }
    EXPECT_TRUE(others.get());

    ASSERT_TRUE(rt::block_on(commands::stop_streaming(ctx)).has_value());
    if (run.wait_for(10s) != std::future_status::ready) {
        server.stop();
        FAIL() << "Stop did not end the summary request";
    }
    ASSERT_TRUE(run.get().has_value());
    EXPECT_FALSE(event("auto_compaction"));
    // Stopping during the summary loses nothing: the start entry, six earlier messages, the new
    // question and its answer make 9.
    EXPECT_EQ(tree_size(), 9u);
    std::string status;
    with_field(app_state().status, [&](auto& s) { status = s; });
    EXPECT_EQ(status, "Stopped");
}

TEST_F(Compaction, CommandCompactsAndReportsInThePageLanguage) {
    with_field(app_state().settings, [](auto& s) { s->language = "zh"; });
    server.enqueue(kPath, ts::ScriptedResponse::json(200, summary_reply("S", "### Pending Tasks\n- Ship it")));
    auto r = compact();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->starts_with("Compacted: ")) << *r;
    auto cc = event("compact_complete");
    ASSERT_TRUE(cc);
    EXPECT_EQ(cc->dump().find("{\"entries_removed\":"), 0u) << cc->dump();
    EXPECT_EQ(event("memory_saved"), (Value{{"message", "记忆已保存"}}));
    EXPECT_TRUE(agent->state().messages.front().content[0].to_text().starts_with("[Context Compacted - "));

    // Saved again: every item is there already, no note.
    {
        std::lock_guard l(host->mutex);
        host->events.clear();
    }
    // The same memory item under a new summary: compaction succeeds again, but with nothing new to
    // add to the memory there is no memory_saved event.
    server.enqueue(kPath, ts::ScriptedResponse::json(200, summary_reply("S2", "### Pending Tasks\n- Ship it")));
    auto again = compact();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_FALSE(event("memory_saved"));
}

TEST_F(Compaction, CommandWithAFailedSummaryChangesNothing) {
    std::string before = session_file();
    server.enqueue(kPath, ts::ScriptedResponse::with_body(502, "text/html", "<html>bad gateway</html>"));
    auto r = compact();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Network error: ")) << r.error();
    EXPECT_EQ(session_file(), before);
    // The start entry and six messages; the command adds no question of its own, hence 7 where the
    // tests that send a message expect 9.
    EXPECT_EQ(tree_size(), 7u);
    EXPECT_FALSE(event("compact_complete"));
}

TEST_F(Compaction, CommandOnAShortSessionNeedsNothing) {
    // Swaps the long conversation for a new, empty session. No reply is queued, because the
    // command must return before it asks the model.
    with_field(app_state().session_manager, [](auto& m) {
        auto fresh = mavo_ai_core::session::SessionManager::create();
        m = std::move(*fresh);
    });
    auto r = compact();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "No compaction needed");
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Compaction, CommandWithoutSessionManager) {
    with_field(app_state().session_manager, [](auto& m) { m.reset(); });
    auto r = compact();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Session manager not initialized");
}

}  // namespace
}  // namespace mavo_agent_lib

namespace mavo_agent_lib {
namespace compaction_commands_test {

TEST(AgentMessageViews, KindsAndToolResults) {
    using mavo_ai_llm::ContentBlock;
    auto msg = [](mavo_ai_llm::LlmRole role, std::vector<ContentBlock> blocks) {
        mavo_ai_llm::LlmMessage m;
        m.role = role;
        m.content = std::move(blocks);
        m.timestamp = mavo_ai_llm::now_utc();
        return m;
    };
    // Tool results are plain text with a leading "ok " before the data, and the three samples
    // below vary that data: an object, an array and broken JSON.
    auto result = [&](std::string text) {
        auto m = msg(LlmRole::ToolResult, {ContentBlock::text(std::move(text))});
        m.tool_call_id = "c1";
        m.tool_name = "read";
        m.is_error = false;
        return m;
    };
    std::vector<mavo_ai_llm::LlmMessage> list = {
        msg(LlmRole::User, {ContentBlock::Image{"AA", "image/png", std::nullopt}, ContentBlock::text("look")}),
        msg(LlmRole::Assistant, {ContentBlock::Thinking{"hm", std::nullopt}, ContentBlock::text("a"),
                                 ContentBlock::text("b")}),
        msg(LlmRole::Assistant, {ContentBlock::ToolCall{"c1", "read", Value{{"path", "x"}}, std::nullopt}}),
        result("ok {\"content\":\"inner\",\"n\":1}"),
        result("ok [1,2]"),
        result("ok {broken"),
    };
    Value v = commands::session::message_views(list);
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[0]["content"], "[Image]\nlook");
    EXPECT_EQ(v[1]["content"], "[Thinking]\nhm\na\nb");
    EXPECT_EQ(v[2]["type"], "tool_call");
    EXPECT_EQ(v[2]["tool_args"], (Value{{"path", "x"}}));
    // The data after "ok " parses as an object with a content field, so that field becomes the
    // shown text while tool_result keeps the whole object, including n.
    EXPECT_EQ(v[3]["content"], "inner");
    EXPECT_EQ(v[3]["tool_result"]["n"], 1);
    // An array has no content field, so the text stays as it was and just tool_result holds the
    // parsed value. The broken JSON after it falls back to the raw text for tool_result.
    EXPECT_EQ(v[4]["content"], "ok [1,2]");
    EXPECT_EQ(v[4]["tool_result"], (Value{1, 2}));
    EXPECT_EQ(v[5]["tool_result"], "ok {broken");
    // Every view has the same nine fields whatever its kind, so the page can read any of them
    // without first checking the type.
    for (const auto& item : v) EXPECT_EQ(item.size(), 9u);
    EXPECT_TRUE(v[0]["timestamp"].get<std::string>().ends_with("+00:00"));
}

// A long conversation reaches the page as its newest messages after a note
// of how many are left out; the agent keeps them all.
TEST(MessageViews, OnlyTheNewestWithinTheBoundsAfterANote) {
    using mavo_ai_llm::ContentBlock;
    auto text = [](LlmRole role, std::string t) {
        mavo_ai_llm::LlmMessage m;
        m.role = role;
        m.content = {ContentBlock::text(std::move(t))};
        m.timestamp = mavo_ai_llm::now_utc();
        return m;
    };
    std::vector<mavo_ai_llm::LlmMessage> list;
    for (int i = 0; i < 10; ++i) list.push_back(text(i % 2 ? LlmRole::Assistant : LlmRole::User, "m" + std::to_string(i)));
    // Ten messages under both limits come back without a note. With three views allowed, 10 - 3 =
    // 7 are left out. With a limit of one byte the newest message is still shown although it is
    // larger, leaving out 9.
    struct Case {
        std::size_t max_views, max_bytes;
        std::vector<std::string> want;
    };
    for (const Case& c : std::vector<Case>{
             {100, 1 << 20, {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}},
             {3, 1 << 20, {"7 earlier messages are not shown here; the session keeps all of them.", "m7", "m8", "m9"}},
             {100, 1, {"9 earlier messages are not shown here; the session keeps all of them.", "m9"}},
         }) {
        Value v = commands::session::recent_message_views(list, c.max_views, c.max_bytes);
        std::vector<std::string> got;
        for (const auto& item : v) got.push_back(item["content"].get<std::string>());
        EXPECT_EQ(got, c.want) << c.max_views << " " << c.max_bytes;
        if (c.want.size() < 10) EXPECT_EQ(v[0]["type"], "system");
    }
    // An assistant message with tool calls is shown whole or not at all.
    list.push_back(text(LlmRole::Assistant, "calls"));
    list.back().content.push_back(ContentBlock::ToolCall{"c1", "read", Value::object(), std::nullopt});
    list.back().content.push_back(ContentBlock::ToolCall{"c2", "read", Value::object(), std::nullopt});
    // The new message gives three views, its text and two calls, so with m9 the limit of 4 is
    // filled. The note comes on top, making 5, and it counts messages, not views: 11 - 2 = 9.
    Value v = commands::session::recent_message_views(list, 4, 1 << 20);
    ASSERT_EQ(v.size(), 5u) << v.dump();
    EXPECT_EQ(v[0]["content"], "9 earlier messages are not shown here; the session keeps all of them.");
    EXPECT_EQ(v[1]["content"], "m9");
    EXPECT_EQ(v[2]["content"], "calls");
    EXPECT_EQ(v[3]["tool_call_id"], "c1");
    EXPECT_EQ(v[4]["tool_call_id"], "c2");
}

}  // namespace
}  // namespace mavo_agent_lib

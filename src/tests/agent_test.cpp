// The chat driver against the stand-in model server, without a window: the
// page's events are recorded by a host of our own.
#include "src/state/app_state.hpp"
#include "src/commands/agent.hpp"
#include "src/commands/config/config.hpp"
#include "src/commands/mod.hpp"
#include "src/commands/session.hpp"
#include "src/commands/shell.hpp"
#include "src/commands/tasks.hpp"
#include "src/feishu/agent_link.hpp"
#include "mavo_ai_agent/loop/tool_history.hpp"
#include "src/shell_session/operations.hpp"
#include "src/tests/app_test_support.hpp"
#include "src/tests/field_access.hpp"
#include "mavo-ai-core/tests/log_capture.hpp"
#include "src/tools/tool_adapter.hpp"
#include "src/tools/shell_session_tool.hpp"

#include "mavo_ai_agent/agent.hpp"
#include "mavo_ai_core/session/manager.hpp"
#include "mavo_ai_core/session/messages.hpp"
#include "mavo_ai_core/session/tree.hpp"
#include "mavo_ai_core/tools/read.hpp"
#include "mavo_base/hash/base64.hpp"
#include "src/tools/tool_adapter.hpp"
#include "mavo_ai_llm/providers/mod.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/runtime/runtime.hpp"

#include <tarnel_testsupport/stand_in_model_server.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <tuple>

#include <fmt/format.h>
#include <chrono>
#include <mutex>
#include <thread>

namespace mavo_agent_lib {
namespace agent_test {

using testing::copy_field;
using testing::set_field;

namespace rt = mavo_base::runtime;
namespace ts = tarnel_testsupport;
using namespace std::chrono_literals;
using commands::ChatRequest;
using testing::RecordingHost;
using mavo_ai_llm::ContentBlock;

// Drives the chat command from a user's message to the saved session, against a scripted HTTP
// model server and a host that records the events meant for the page. The fixture fills the
// process-wide app state before a test and resets it afterwards, so the tests share that state and
// cannot run side by side in one process. A test scripts its responses first, sends a message,
// waits for an event that shows how far the run has got, then compares events, request bodies, app
// state and session entries. Runs proceed on the runtime while the test thread polls, so shared
// data is read as copies. The last group of tests checks helper functions with plain inputs and
// needs no fixture.
constexpr const char* kPath = "/v1/chat/completions";
using Outcome = std::expected<void, std::string>;

// A file tool: answers with the path it was asked for; with `wait_for_cancel`
// it runs until the run is stopped.
class FakeReadTool : public mavo_ai_agent::AgentTool {
public:
    // With `report` the tool sends one progress update before it answers. With `wait_for_cancel`
    // it has no other way to finish than its cancel token, so a test using it must stop the run.
    explicit FakeReadTool(bool wait_for_cancel = false, bool report = false) : wait_(wait_for_cancel), report_(report) {}
    std::string name() const override { return "read"; }
    std::string description() const override { return "Reads a file."; }
    const Value& parameters() const override { return schema_; }
    rt::Task<mavo_ai_agent::ToolExecutionResult> execute(std::string, Value args, rt::CancelToken cancel,
                                                        std::optional<mavo_ai_agent::ToolUpdateCallback> update) override {
        // Set before the wait below, so a test can tell that the call was entered even though it
        // ends as aborted.
        started = true;
        // Both the optional and the function inside it are tested, since calling an empty
        // std::function would throw.
        if (report_ && update && *update) (*update)(Value{{"files_done", 1}, {"files_total", 3}});
        if (wait_) {
            // Parks the coroutine without holding a thread. The aborted error after it is what the
            // agent sees in place of an output, as from a real tool that gives up when cancelled.
            co_await cancel.wait();
            co_return std::unexpected(mavo_ai_agent::ToolError::aborted());
        }
        // Echoes the path from the parsed arguments, so a test that finds "contents of a.txt"
        // knows that the argument pieces were joined and parsed before the call.
        co_return mavo_ai_agent::ToolOutput{{ContentBlock::text("contents of " + args.value("path", std::string()))},
                                            Value()};
    }
    // Atomic because the runtime sets it while the test thread reads it.
    std::atomic<bool> started{false};

private:
    bool wait_;
    bool report_;
    Value schema_ = *mavo_base::json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})");
};

// Fixture that joins the global app state, an agent pointed at the scripted server, and the
// recording host. The members are built before SetUp runs, so the temporary home and the server's
// address are there when the session manager and the model are made.
class ChatDriver : public ::testing::Test {
protected:
    // Puts into the global state what the chat command needs: settings, a session manager, an
    // agent, and idle values for the status fields. A new field that a run changes has to be reset
    // here or in TearDown, or one test's outcome leaks into the next.
    void SetUp() override {
        mavo_ai_llm::register_providers();
        host = std::make_shared<RecordingHost>();
        app = platform::AppHandle(host);
        const AppState& st = app_state();
        set_field(st.settings, std::optional<mavo_ai_core::config::Settings>(mavo_ai_core::config::Settings::defaults()));
        auto manager = mavo_ai_core::session::SessionManager::create();
        // A fatal assertion, because the next line moves the manager out of the result and there
        // would be nothing to move on failure.
        ASSERT_TRUE(manager.has_value());
        set_field(st.session_manager, std::optional<mavo_ai_core::session::SessionManager>(std::move(*manager)));
        mavo_ai_agent::AgentState state;
        state.model = mavo_ai_llm::Model::default_model();
        // Redirects the default model to the scripted server. Without it a run would address
        // whatever service the default model names.
        mavo_agent_lib::testing::point_at_stand_in(state.model, server.base_url());
        state.thinking_level.reset();
        agent = std::make_shared<mavo_ai_agent::Agent>(state);
        // Replaces the default retry policy, so that a single scripted error is enough to fail a
        // run. The two tests about keys put the default policy back on purpose.
        agent->set_retry_policy(mavo_ai_agent::RetryPolicy{0, 10, 10, 1.0});
        // The state and the fixture share this agent, so a test can change its tools or model
        // through `agent` and the next run picks the change up.
        set_field(st.agent, agent);
        set_field(st.is_streaming, false);
        set_field(st.message_queue, std::vector<QueuedMessage>{});
        set_field(st.status, std::string("Ready"));
        set_field(st.current_operation, std::string("Idle"));
        set_field(st.debug_info, std::string());
        // Drops a sender left by an earlier test. Those senders capture that test's local
        // variables by reference, so they must not be called once it has returned.
        commands::set_feishu_reply_sender(nullptr);
    }
    // Takes the agent and the session manager out of the global state first, then puts the
    // remaining fields back to their starting values.
    void TearDown() override {
        set_field(app_state().agent, std::shared_ptr<mavo_ai_agent::Agent>());
        set_field(app_state().session_manager, std::optional<mavo_ai_core::session::SessionManager>());
        // The state is the process's: leave it as a fresh process has it.
        set_field(app_state().settings, std::optional<mavo_ai_core::config::Settings>());
        set_field(app_state().provider, std::optional<std::string>());
        set_field(app_state().model, std::optional<std::string>());
        set_field(app_state().api_type, std::optional<std::string>());
        set_field(app_state().tool_mode, std::string("build"));
        set_field(app_state().status, std::string("Ready"));
        set_field(app_state().debug_info, std::string());
        set_field(app_state().is_streaming, false);
    }

    // Starts the chat command on the runtime and returns at once, which lets a test act while the
    // answer streams. Waiting on the handle gives the command's own outcome. When a run is already
    // going the command ends as soon as the message is queued, and queued messages may still be
    // running after the first handle finishes, so tests with a queue wait for "agent_ready" as
    // well.
    rt::JoinHandle<Outcome> send(std::string text) {
        CommandContext ctx{app, {"main", "tarnel://localhost/"}};
        return rt::spawn_with_handle(commands::send_gui_message(ctx, std::move(text), std::nullopt));
    }
    // Blocks the calling thread until the stop command has finished. The run it stops has a handle
    // of its own, which the tests wait for separately.
    Outcome stop() {
        CommandContext ctx{app, {"main", "tarnel://localhost/"}};
        return rt::block_on(commands::stop_streaming(ctx));
    }

    // Returns a copy made under the host's lock, since a run may be appending events meanwhile.
    // Two calls can therefore differ; a test that works with indexes takes one copy and keeps to
    // it.
    std::vector<std::pair<std::string, Value>> events() {
        std::lock_guard l(host->mutex);
        return host->events;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (auto& [n, p] : events()) out.push_back(n);
        return out;
    }
    // Counts exact name matches since the start of the test, over all runs so far; the comparison
    // adds 1 or 0.
    std::size_t count(std::string_view name) {
        std::size_t n = 0;
        for (auto& e : names()) n += e == name;
        return n;
    }
    // Polls every 5 ms until at least `times` events of that name are recorded, and returns false
    // on timeout. Events are not cleared between runs, so an event of an earlier run satisfies the
    // call: to wait for the second tool call of a test, pass 2.
    bool wait_for(std::string_view name, std::size_t times = 1, std::chrono::milliseconds timeout = 10s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (count(name) >= times) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Joins the content of the "message_update" events of the whole test. Thinking markers are
    // part of it, and so is text from earlier runs: after answers "other" and "Shown" it gives
    // "otherShown".
    std::string streamed_text() {
        std::string out;
        for (auto& [n, p] : events())
            if (n == "message_update") out += p["content"].get<std::string>();
        return out;
    }
    // The roles of the session's messages on its current path.
    std::vector<std::string> session_roles() {
        // The coroutine lambda captures nothing and `fn` lives until block_on returns, so nothing
        // it uses can go away while it is suspended. The manager stays locked until the roles are
        // collected.
        auto fn = []() -> rt::Task<std::vector<std::string>> {
            auto manager = co_await app_state().session_manager->lock();
            auto tree = co_await (**manager).current_session();
            std::vector<std::string> roles;
            // A session without a leaf has no path, and dereferencing the leaf below would be
            // invalid; it reports no roles instead.
            if (!tree.current_leaf_id) co_return roles;
            auto path = mavo_ai_core::session::TreeNavigator(tree).get_path_to(*tree.current_leaf_id);
            // Goes through the messages on the path to the leaf, so entries on other branches
            // don't count. Kinds of message other than these three are skipped without a trace.
            for (const auto& m : mavo_ai_core::session::path_messages(tree, *path)) {
                if (std::holds_alternative<mavo_ai_agent::UserMessageData>(m)) roles.push_back("user");
                else if (std::holds_alternative<mavo_ai_agent::AssistantMessageData>(m)) roles.push_back("assistant");
                else if (std::holds_alternative<mavo_ai_agent::ToolResultMessageData>(m)) roles.push_back("toolResult");
            }
            co_return roles;
        };
        return rt::block_on(fn());
    }
    // Sends "first" and, while its answer streams, queues "second" and
    // "third"; returns once the three runs are over and a short quiet spell
    // has passed (a wrongly repeated "agent_ready" or "queue_process" has
    // the chance to show). Call under ASSERT_NO_FATAL_FAILURE.
    void send_first_and_queue_two() {
        auto first = send("first");
        // The first run must be under way before the next two are sent, or one of them could start
        // the run itself. For the same reason the caller's first scripted answer needs a delay
        // that keeps it streaming, such as 150 ms.
        ASSERT_TRUE(wait_for("message_start"));
        // This wait covers the queueing alone, not the answer to "second", so it returns while the
        // first answer is still streaming.
        ASSERT_TRUE(send("second").wait().has_value());
        ASSERT_TRUE(send("third").wait().has_value());
        ASSERT_TRUE(first.wait().has_value());
        ASSERT_TRUE(wait_for("agent_ready", 1, 10s));
        std::this_thread::sleep_for(50ms);
    }
    // Builds a complete chat-completions stream: the role, one chunk for each piece, the finish
    // reason and the end mark. Because the role comes first, parts[0] of the response is the role
    // and parts[1] is the first piece, which tests rely on when they change the delay of a single
    // part.
    static ts::ScriptedResponse answer(std::vector<std::string> pieces, std::chrono::milliseconds delay = 0ms) {
        ts::ChatCompletionsSse sse;
        sse.role();
        for (auto& p : pieces) sse.text(p);
        sse.finish("stop").done();
        return sse.response(delay);
    }

    // Temporary home directory. The models.json that tests write and the settings.json they read
    // back lie under its path. Declared before the server, so it is destroyed after it.
    testing::TempHome home;
    // Answers a request with the next response queued for its path and keeps the request for later
    // checks. Queue the responses before sending the message that needs them.
    ts::StandInModelServer server;
    // The host behind `app`. A test that puts in another host must replace both, or events() would
    // read a host that nothing is sent to.
    std::shared_ptr<RecordingHost> host;
    platform::AppHandle app;
    std::shared_ptr<mavo_ai_agent::Agent> agent;
};

// Follows one plain answer from the wire to the page and the session: which events arrive and in
// what order, what their payloads hold, and which state is left when the run is over.
TEST_F(ChatDriver, AnswerStreamsToThePageInOrderAndEveryMessageIsSaved) {
    ts::ChatCompletionsSse sse;
    sse.role().reasoning("Let me think").text("Hello").text(", \x01world\x7f!").finish("stop").done();
    server.enqueue(kPath, sse.response());
    auto outcome = send("hi").wait();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();

    // Pieces of one block that arrive together may reach the page as one.
    auto all = names();
    // How many updates arrive depends on timing, so they are taken out before the order of the
    // other events is compared. Their content is checked separately as joined text.
    std::erase(all, "message_update");
    std::vector<std::string> expected = {"message_start", "message_end", "debug_info", "debug_info", "agent_ready"};
    EXPECT_EQ(all, expected);
    auto ev = events();
    // Index 0 is "message_start". The reasoning comes as a single chunk, so its opening marker,
    // text and closing marker have the fixed places 1, 2 and 3; the answer text after them may be
    // split or merged.
    EXPECT_EQ(ev[1].second["content"], "<thinking>");
    EXPECT_EQ(ev[2].second["content"], "Let me think");
    EXPECT_EQ(ev[3].second["content"], "</thinking>");
    // Control characters are dropped from answer text.
    EXPECT_EQ(streamed_text(), "<thinking>Let me think</thinking>Hello, world!");
    // Counted from the end because the number of updates varies. The last three events are two
    // "debug_info" and "agent_ready", so size - 3 is the first "debug_info".
    EXPECT_EQ(ev[ev.size() - 3].second, (Value{{"step", "checking_context"}, {"message", "Checking context..."}}));
    EXPECT_EQ(ev.back().second, (Value{{"message", "Ready for input"}}));
    EXPECT_EQ(session_roles(), (std::vector<std::string>{"user", "assistant"}));
    EXPECT_EQ(copy_field(app_state().status), "Ready");
    EXPECT_FALSE(copy_field(app_state().is_streaming));
    EXPECT_EQ(copy_field(app_state().debug_info), "Agent ended");
}

// Runs a turn with two model requests: the first answer asks for the tool, the second comes after
// the tool's result. It checks the events between them, the messages saved, and the archived copy
// of the result.
TEST_F(ChatDriver, ToolCallShowsItsCallAndResultAndBothAreSaved) {
    agent->set_tools({std::make_shared<FakeReadTool>(false, true)});
    ts::ChatCompletionsSse first;
    // The arguments are split in the middle of the JSON. Neither half parses alone, so "a.txt" can
    // reach the tool only if the pieces are joined first.
    first.role().tool_call_start(0, "call_1", "read", "{\"path\":").tool_call_arguments(0, "\"a.txt\"}")
        .finish("tool_calls").done();
    server.enqueue(kPath, first.response());
    server.enqueue(kPath, answer({"The file says hi."}));
    auto outcome = send("read a.txt").wait();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();

    auto ev = events();
    // Gives the index of the first event with that name, or ev.size() when there is none. The
    // ASSERT_LT checks rule out that end value before the result is used as an index.
    auto find = [&](std::string_view name) {
        for (std::size_t i = 0; i < ev.size(); ++i)
            if (ev[i].first == name) return i;
        return ev.size();
    };
    ASSERT_LT(find("tool_call_end"), ev.size());
    ASSERT_LT(find("tool_execution_start"), ev.size());
    ASSERT_LT(find("tool_result"), ev.size());
    EXPECT_LT(find("tool_call_end"), find("tool_execution_start"));
    EXPECT_LT(find("tool_execution_start"), find("tool_result"));
    // The tool's progress report reaches the page between the two.
    ASSERT_LT(find("tool_execution_update"), ev.size());
    EXPECT_LT(find("tool_execution_start"), find("tool_execution_update"));
    EXPECT_LT(find("tool_execution_update"), find("tool_result"));
    EXPECT_EQ(ev[find("tool_execution_update")].second,
              (Value{{"toolCallId", "call_1"}, {"toolName", "read"}, {"partialResult", {{"files_done", 1}, {"files_total", 3}}}}));
    // The event that closes the call carries the arguments as a parsed object, not as the text
    // pieces that were streamed.
    const Value& end = ev[find("tool_call_end")].second;
    EXPECT_EQ(end["toolCallId"], "call_1");
    EXPECT_EQ(end["args"], (Value{{"path", "a.txt"}}));
    const Value& result = ev[find("tool_result")].second;
    EXPECT_EQ(result["toolName"], "read");
    EXPECT_EQ(result["isError"], false);
    EXPECT_NE(result["result"].dump().find("contents of a.txt"), std::string::npos);
    EXPECT_EQ(session_roles(), (std::vector<std::string>{"user", "assistant", "toolResult", "assistant"}));
    EXPECT_EQ(streamed_text(), "The file says hi.");

    // The whole result is archived in the session beside the messages.
    auto archived = []() -> rt::Task<std::vector<Value>> {
        auto manager = co_await app_state().session_manager->lock();
        auto tree = co_await (**manager).current_session();
        std::vector<Value> out;
        auto path = mavo_ai_core::session::TreeNavigator(tree).get_path_to(*tree.current_leaf_id);
        for (const auto& id : *path) {
            const auto* e = tree.get_entry(id);
            if (const auto* c = e ? e->get_if<mavo_ai_core::session::CustomEntry>() : nullptr;
                c && c->custom_type == "tool_result_full")
                out.push_back(c->content);
        }
        co_return out;
    };
    auto entries = rt::block_on(archived());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["tool_call_id"], "call_1");
    EXPECT_EQ(entries[0]["tool_name"], "read");
    EXPECT_EQ(entries[0]["is_error"], false);
    // The archive must hold the same result the page was shown, so the two are compared as whole
    // values rather than by a piece of text.
    EXPECT_EQ(entries[0]["result"], result["result"]);
}

// A picture the read tool returns reaches the model as an image part of the
// tool result, in both API families, and the session keeps it.
TEST_F(ChatDriver, AnImageReadReachesTheModelAndTheSession) {
    // The length is given because the data contains zero bytes: built from the bare literal, the
    // string would end after the 8-byte PNG signature. It counts 8 for the signature, 4 for the
    // chunk length, 4 for "IHDR" and 1 for the last byte, 17 in all.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff", 17);
    const std::string data = mavo_base::hash::base64_encode(png);
    testing::write_file(home.path() / "pic.png", png);
    // Uses the real read tool with the temporary home as its directory, so the relative path
    // "pic.png" finds the file written above.
    agent->set_tools(tool_adapter::wrap_tools({std::make_shared<mavo_ai_core::tools::ReadTool>(home.path().string())}));
    const std::string args = "{\"path\":\"pic.png\"}";

    // Chat completions: the "tool" message carries the image part.
    ts::ChatCompletionsSse call;
    call.role().tool_call_start(0, "call_1", "read", args).finish("tool_calls").done();
    server.enqueue(kPath, call.response());
    server.enqueue(kPath, answer({"A tiny picture."}));
    auto outcome = send("look at pic.png").wait();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    // The first request is the one answered with the tool call; the second carries the tool's
    // result, which is why index 1 is read below.
    ASSERT_TRUE(server.wait_for_requests(2));
    Value body = *mavo_base::json::parse(server.requests()[1].body);
    // Points into `body`, so it is valid only until `body` is assigned again for the Messages API
    // half of the test.
    const Value* tool_message = nullptr;
    for (const auto& m : body["messages"])
        if (m["role"] == "tool") tool_message = &m;
    ASSERT_NE(tool_message, nullptr) << body.dump();
    EXPECT_EQ((*tool_message)["tool_call_id"], "call_1");
    EXPECT_EQ((*tool_message)["content"],
              Value::array({Value{{"type", "image_url"},
                                  {"image_url", {{"url", "data:image/png;base64," + data}, {"detail", "auto"}}}}}));

    // The session stores the image block, on disk as well.
    auto stored = []() -> rt::Task<std::pair<std::vector<ContentBlock>, std::string>> {
        auto manager = co_await app_state().session_manager->lock();
        auto tree = co_await (**manager).current_session();
        auto path = mavo_ai_core::session::TreeNavigator(tree).get_path_to(*tree.current_leaf_id);
        std::vector<ContentBlock> content;
        for (const auto& m : mavo_ai_core::session::path_messages(tree, *path))
            if (const auto* t = std::get_if<mavo_ai_agent::ToolResultMessageData>(&m)) content = t->content;
        co_return std::pair{content, (**manager).persistence()->file_path().string()};
    };
    auto [content, file] = rt::block_on(stored());
    ASSERT_EQ(content.size(), 1u);
    const auto* image = content[0].get_if<mavo_ai_llm::ImageContent>();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->data, data);
    EXPECT_EQ(image->mime_type, "image/png");
    // Searches the raw file text, so the order of the keys matters here: type, data, mime_type.
    EXPECT_NE(testing::read_file(file).find(R"({"type":"image","data":")" + data + R"(","mime_type":"image/png"})"),
              std::string::npos);

    // Messages API: the user message answering the call carries the image.
    auto state = agent->state();
    // Changes nothing but the API family. The address stays that of the scripted server, and the
    // conversation goes on in the same session with the earlier picture in it.
    state.model.api = mavo_ai_llm::Api::AnthropicMessages;
    agent->set_model(state.model);
    ts::MessagesSse use;
    use.message_start().tool_use_start(0, "toolu_1", "read").input_json_delta(0, args).block_stop(0)
        .message_delta("tool_use", 1).message_stop();
    server.enqueue("/v1/messages", use.response());
    server.enqueue("/v1/messages", ts::MessagesSse().message_start().text_block(0, {"Same picture."})
                                       .message_delta("end_turn", 1).message_stop().response());
    outcome = send("and again").wait();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    // Two requests from the first half and two from this one make four, so the request with the
    // new tool result is at index 3.
    ASSERT_TRUE(server.wait_for_requests(4));
    body = *mavo_base::json::parse(server.requests()[3].body);
    const Value& last = body["messages"].back();
    EXPECT_EQ(last["role"], "user");
    // The expected text has its keys in alphabetical order, unlike the session file above, because
    // it is compared with the dump of the parsed request.
    EXPECT_NE(last["content"].dump().find(
                  R"({"source":{"data":")" + data + R"(","media_type":"image/png","type":"base64"},"type":"image"})"),
              std::string::npos)
        << last.dump();
}

// Fills the queue behind a run that cannot progress, checks the refusal, then checks that a stop
// discards the waiting messages instead of running them.
TEST_F(ChatDriver, QueueHoldsTenMessagesAndRefusesTheEleventh) {
    // The first answer stalls until the stop.
    ts::ScriptedResponse stalled = answer({"slow"});
    // The server takes the request but sends nothing back, so the run stays busy however long the
    // queueing takes. There is no stream event to wait for in that state; the test waits for the
    // request to arrive instead.
    stalled.stall_before_headers = true;
    server.enqueue(kPath, stalled);
    auto first = send("first");
    ASSERT_TRUE(server.wait_for_requests(1));
    for (int i = 1; i <= 10; ++i) {
        auto r = send("queued " + std::to_string(i)).wait();
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    auto eleventh = send("one too many").wait();
    ASSERT_FALSE(eleventh.has_value());
    EXPECT_EQ(eleventh.error(), "Message queue is full, please try again later");
    EXPECT_EQ(count("message_queued"), 10u);
    // The last event is still that of the tenth message, with queue_length 10: the refused one
    // adds no event of its own.
    EXPECT_EQ(events().back().second, (Value{{"message", "Message queued"}, {"queue_length", 10}}));
    EXPECT_EQ(copy_field(app_state().message_queue).size(), 10u);

    // Stop: the run ends at once, the queue is dropped, and nothing of it runs.
    ASSERT_TRUE(stop().has_value());
    auto r = first.wait();
    // For the sender a stopped run is not an error. The page learns of it from
    // "streaming_stopped".
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(wait_for("streaming_stopped"));
    EXPECT_EQ(copy_field(app_state().message_queue).size(), 0u);
    EXPECT_EQ(copy_field(app_state().status), "Stopped");
    EXPECT_FALSE(copy_field(app_state().is_streaming));
    // Neither a queued message nor the end of the run may announce itself after a stop. A
    // "queue_process" here would mean that a message outlived the cleared queue.
    EXPECT_EQ(count("queue_process"), 0u);
    EXPECT_EQ(count("agent_ready"), 0u);
}

// Three messages give three separate runs but one "agent_ready" at the end, since the page may
// take input as idle again only when the queue is empty.
TEST_F(ChatDriver, QueuedMessagesRunAsTheirOwnRunsInOrder) {
    // The 150 ms delay of the chunks keeps the first run streaming while the two other messages
    // are queued.
    server.enqueue(kPath, answer({"one ", "two"}, 150ms));
    server.enqueue(kPath, answer({"second answer"}));
    server.enqueue(kPath, answer({"third answer"}));
    // Not a hand-over: the runs are over.
    ASSERT_NO_FATAL_FAILURE(send_first_and_queue_two());

    std::vector<Value> processes;
    for (auto& [n, p] : events())
        if (n == "queue_process") processes.push_back(p);
    ASSERT_EQ(processes.size(), 2u);
    // queue_remaining is counted after the message has been taken out: with two waiting, the first
    // to be taken reports 1 and the second 0.
    EXPECT_EQ(processes[0], (Value{{"source", "gui"}, {"content", "second"}, {"queue_remaining", 1}}));
    EXPECT_EQ(processes[1], (Value{{"source", "gui"}, {"content", "third"}, {"queue_remaining", 0}}));
    EXPECT_EQ(count("agent_ready"), 1u);
    EXPECT_EQ(names().back(), "agent_ready");
    EXPECT_EQ(streamed_text(), "one twosecond answerthird answer");
    EXPECT_EQ(session_roles(),
              (std::vector<std::string>{"user", "assistant", "user", "assistant", "user", "assistant"}));
    // Each queued run sent its own request carrying the earlier conversation.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The third request must contain the answer of the second run, which shows that the runs
    // continue one conversation instead of starting from the state the first one saw.
    EXPECT_NE(requests[2].body.find("second answer"), std::string::npos);
    EXPECT_FALSE(copy_field(app_state().is_streaming));
}

TEST_F(ChatDriver, AFailedQueuedMessageIsToldToThePageBeforeTheNextOneStarts) {
    server.enqueue(kPath, answer({"one ", "two"}, 150ms));
    // Goes to the second request, that of the queued message "second". The failure of this run
    // must not keep "third" from being taken.
    server.enqueue(kPath, ts::ScriptedResponse::json(
                              401, R"({"error":{"message":"Incorrect API key provided: sk-***","code":"invalid_api_key"}})"));
    server.enqueue(kPath, answer({"third answer"}));
    ASSERT_NO_FATAL_FAILURE(send_first_and_queue_two());

    // The page marks the message of the run that failed: the one it was last
    // told of, so the failure must come before the next message is taken.
    std::vector<std::string> order;
    // Keeps the payload of the stop event for the checks on the error text after the loop.
    Value stopped;
    for (auto& [n, p] : events()) {
        if (n == "queue_process") order.push_back("process " + p["content"].get<std::string>());
        if (n == "streaming_stopped") {
            order.push_back("stopped " + p["reason"].get<std::string>());
            stopped = p;
        }
    }
    // There is no "process first", as the first message was never in the queue, and no stop entry
    // for the third run, which succeeds and leaves the status at "Ready".
    EXPECT_EQ(order, (std::vector<std::string>{"process second", "stopped error", "process third"}));
    ASSERT_TRUE(stopped.contains("error"));
    EXPECT_NE(stopped["error"].get<std::string>().find("Incorrect API key provided"), std::string::npos) << stopped;
    EXPECT_EQ(streamed_text(), "one twothird answer");
    EXPECT_EQ(copy_field(app_state().status), "Ready");
}

// Two messages from different places share one conversation: one from the window, one with a chat
// id. Only the answer to the second may be sent to the chat.
TEST_F(ChatDriver, AnswersGoBackToTheChatOfTheirOwnMessage) {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> replies;
    // Records the replies instead of sending them. It runs on the runtime's side, so the list is
    // guarded by a mutex, and it captures locals of this test by reference.
    commands::set_feishu_reply_sender([&](std::string chat, std::string text)
                                          -> rt::Task<std::expected<std::string, std::string>> {
        std::lock_guard l(m);
        replies.emplace_back(chat, text);
        co_return std::string("msg-1");
    });
    server.enqueue(kPath, answer({"window answer"}, 150ms));
    server.enqueue(kPath, answer({"feishu answer"}));
    auto first = send("from the window");
    ASSERT_TRUE(wait_for("message_start"));
    // The third field is the id of the chat to answer. It has to travel with the message through
    // the queue, because the run that is going when the message arrives belongs to the window.
    ChatRequest from_feishu{"from feishu", {}, std::string("chat-A")};
    ASSERT_TRUE(rt::block_on(commands::enqueue_or_start(app, from_feishu)).has_value());
    // A window message sent meanwhile leaves the queued Feishu entry alone.
    EXPECT_EQ(copy_field(app_state().message_queue).front().feishu_chat_id, std::optional<std::string>("chat-A"));
    ASSERT_TRUE(first.wait().has_value());
    ASSERT_TRUE(wait_for("agent_ready"));
    // The reply goes out after the run; wait for it rather than for a while.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        {
            // The lock is released before the sleep; held through it, the sender would rarely get
            // the chance to add its reply.
            std::lock_guard l(m);
            if (!replies.empty()) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    std::lock_guard l(m);
    // Exactly one reply: "window answer" must not be sent to the chat, although the Feishu message
    // was already waiting when that answer ended.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (std::pair<std::string, std::string>{"chat-A", "feishu answer"}));
}

// Stops a run in the middle of its answer and then sends again, which shows that the stop takes
// effect quickly and leaves the driver ready for a new run.
TEST_F(ChatDriver, StopDuringStreamingEndsTheRunAndTheInputWorksAgain) {
    // The first piece at once, then one a minute: a stop that did not end
    // the stream would leave the run going for minutes (the bound below only
    // ends that hang).
    auto slow = answer({"a", "b", "c", "d", "e", "f", "g", "h"}, std::chrono::minutes(1));
    // parts[1] is the first text piece, after the role, so "a" arrives at once and "b" would
    // follow a minute later.
    slow.parts[1].delay_before = 0ms;
    server.enqueue(kPath, slow);
    auto first = send("long");
    ASSERT_TRUE(wait_for("message_update"));
    auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop().has_value());
    ASSERT_TRUE(first.wait().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    ASSERT_TRUE(wait_for("streaming_stopped"));
    auto ev = events();
    Value stopped;
    for (auto& [n, p] : ev)
        if (n == "streaming_stopped") stopped = p;
    EXPECT_EQ(stopped, (Value{{"reason", "interrupted"}}));
    EXPECT_EQ(copy_field(app_state().status), "Stopped");
    EXPECT_EQ(copy_field(app_state().debug_info), "Interrupted by user");
    // Eight pieces of one character were scripted. Fewer than 8 characters on the page means the
    // stream was cut before its end.
    EXPECT_LT(streamed_text().size(), 8u);

    server.enqueue(kPath, answer({"fresh"}));
    auto again = send("again").wait();
    ASSERT_TRUE(again.has_value()) << again.error();
    // The one "agent_ready" is from the second run; the stopped run ended with "streaming_stopped"
    // alone.
    EXPECT_EQ(count("agent_ready"), 1u);
    EXPECT_EQ(copy_field(app_state().status), "Ready");
}

// Every command that changes which session, or which path of it, the chat
// writes to, tried while an answer streams: each is refused with the reason,
// and the answer, and the message queued behind it, land in the session they
// belong to. A task run goes its own way meanwhile, in a session of its own.
TEST_F(ChatDriver, AnAnswerStaysInItsSessionWhateverIsTriedWhileItStreams) {
    namespace cs = commands::session;
    CommandContext ctx{app, {"main", "tarnel://localhost/"}};
    std::vector<std::pair<std::string, std::string>> replies;
    std::mutex replies_mutex;
    commands::set_feishu_reply_sender([&](std::string chat, std::string text)
                                          -> rt::Task<std::expected<std::string, std::string>> {
        std::lock_guard l(replies_mutex);
        replies.emplace_back(std::move(chat), std::move(text));
        co_return std::string("msg-1");
    });
    // Session B: one turn, on disk.
    server.enqueue(kPath, answer({"answer of B"}));
    ASSERT_TRUE(send("question of B").wait().has_value());
    // The turn's entries are saved by the run's event loop, which may end
    // after the run's answer is handed back: wait for the file and the leaf.
    auto settled = [&](auto read, const char* key) {
        Value v;
        for (int i = 0; i < 500; ++i) {
            v = read();
            if (v[key].is_string()) break;
            std::this_thread::sleep_for(10ms);
        }
        return v;
    };
    const Value b = settled([&] { return *rt::block_on(cs::get_current_session_info(ctx)); }, "path");
    ASSERT_TRUE(b["path"].is_string()) << b.dump();
    const std::string b_file = b["path"].get<std::string>();
    // The whole file of B is kept, so the comparison at the end notices even a single added entry.
    const std::string b_before = testing::read_file(b_file);
    // Session A: a new one, asked a question whose answer comes slowly.
    ASSERT_TRUE(rt::block_on(cs::session_new(ctx)).has_value());
    std::vector<std::string> pieces;
    std::string whole;
    // Builds "part0 " to "part59 ". The numbers make a lost, doubled or misplaced piece visible
    // when the joined text is looked up in the session file.
    for (int i = 0; i < 60; ++i) {
        pieces.push_back(fmt::format("part{} ", i));
        whole += pieces.back();
    }
    // The answer stops halfway until every try below is done.
    auto slow = answer(pieces, 20ms);
    auto halfway = std::make_shared<std::atomic<bool>>(true);
    // The server doesn't send this part while the flag is true. That gives the tries below as much
    // time as they need, without relying on the 20 ms between chunks. It has to be set before the
    // response is moved into the server's queue.
    slow.parts[slow.parts.size() / 2].hold = halfway;
    struct Release {
        std::shared_ptr<std::atomic<bool>> gate;
        // Opens the gate also when a failing ASSERT leaves the test early. Otherwise the server
        // would still be holding the answer while the fixture is taken down.
        ~Release() { gate->store(false); }
    } release{halfway};
    server.enqueue(kPath, std::move(slow));
    server.enqueue(kPath, answer({"feishu answer"}));
    auto run = send("slow question");
    ASSERT_TRUE(wait_for("message_update"));
    const Value a = *rt::block_on(cs::get_current_session_info(ctx));
    // The user's message has to be saved before the leaf has an id. That id is then the target for
    // the fork and navigation attempts.
    const Value tree = settled([&] { return *rt::block_on(cs::session_get_tree(ctx)); }, "current_leaf_id");
    ASSERT_TRUE(tree["current_leaf_id"].is_string()) << tree.dump();
    const std::string entry = tree["current_leaf_id"].get<std::string>();

    // Turns an outcome into text. A command that wrongly succeeds gives "(done)", which differs
    // from the refusals expected, so the row fails with a readable value.
    auto refusal = [](const auto& outcome) { return outcome ? std::string("(done)") : outcome.error(); };
    cs::NewSessionOptions options;
    options.tools = {"read"};
    // One row for each command: its name for the failure message, the attempt, and the phrase its
    // refusal must contain. A new command that changes the session or its path belongs in this
    // table.
    const std::vector<std::tuple<std::string, std::function<std::string()>, std::string>> table = {
        {"session_load", [&] { return refusal(rt::block_on(cs::session_load(ctx, b_file))); }, "loading another session"},
        {"session_resume", [&] { return refusal(rt::block_on(cs::session_resume(ctx))); }, "resuming the latest session"},
        {"session_new", [&] { return refusal(rt::block_on(cs::session_new(ctx))); }, "starting a new session"},
        {"session_new_with_options", [&] { return refusal(rt::block_on(cs::session_new_with_options(ctx, options))); },
         "starting a new session"},
        {"session_fork", [&] { return refusal(rt::block_on(cs::session_fork(ctx))); }, "forking the session"},
        {"session_fork_at", [&] { return refusal(rt::block_on(cs::session_fork_at(ctx, entry))); }, "forking the session"},
        {"session_navigate_to", [&] { return refusal(rt::block_on(cs::session_navigate_to(ctx, entry))); },
         "moving to another entry of the session"},
        {"session_navigate_with_summary",
         [&] { return refusal(rt::block_on(cs::session_navigate_with_summary(ctx, entry))); },
         "moving to another entry of the session"},
        {"session_compact", [&] { return refusal(rt::block_on(cs::session_compact(ctx))); }, "compacting the session"},
    };
    for (const auto& [name, attempt, action] : table) {
        // The whole refusal text is compared, and the next check makes sure the current session is
        // still A: a command could report an error after it had already switched.
        EXPECT_EQ(attempt(), commands::session_change_refusal(action)) << name;
        EXPECT_EQ((*rt::block_on(cs::get_current_session_info(ctx)))["id"], a["id"]) << name;
    }
    // A Feishu message waits in the queue for this session's turn.
    ASSERT_TRUE(rt::block_on(feishu::hand_to_chat_driver(app, "from feishu", "chat-F")).has_value());
    // Every try above happened while the answer was being written.
    EXPECT_TRUE(copy_field(app_state().is_streaming));
    halfway->store(false);
    ASSERT_TRUE(run.wait().has_value());
    // Ready after B's turn, then after A's answer and the queued message.
    ASSERT_TRUE(wait_for("agent_ready", 2, 30s));
    // A task run has a session and an agent of its own.
    server.enqueue(kPath, answer({"task answer"}));
    auto prepared = rt::block_on(commands::tasks::create_task_session(ctx, "t1", "Task", std::nullopt));
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    commands::tasks::Task task;
    task.id = "t1";
    task.name = "Task";
    task.action_type = "message";
    task.message = "task question";
    auto task_run = rt::block_on(commands::tasks::execute_task_message(ctx, task));
    ASSERT_TRUE(task_run.has_value()) << task_run.error();
    // The task's session is a different one, and the current session is still A after the task has
    // run.
    EXPECT_NE(*prepared, a["id"].get<std::string>());
    EXPECT_EQ((*rt::block_on(cs::get_current_session_info(ctx)))["id"], a["id"]);
    const std::string a_file = testing::read_file(a["path"].get<std::string>());
    // Both questions and both answers must be in A's file. The last character of `whole` is a
    // trailing space, which is left out of the search.
    for (const std::string& text :
         std::vector<std::string>{"slow question", whole.substr(0, whole.size() - 1), "from feishu", "feishu answer"})
        EXPECT_NE(a_file.find(text), std::string::npos) << text;
    EXPECT_EQ(a_file.find("task answer"), std::string::npos);
    EXPECT_EQ(testing::read_file(b_file), b_before);
    std::lock_guard l(replies_mutex);
    EXPECT_EQ(replies, (std::vector<std::pair<std::string, std::string>>{{"chat-F", "feishu answer"}}));
}

// Stopped while it streams, an answer keeps the text the user read, saying
// it was stopped; a session loaded right after the stop changes nothing of it.
TEST_F(ChatDriver, AStoppedAnswerKeepsItsTextInItsSession) {
    namespace cs = commands::session;
    CommandContext ctx{app, {"main", "tarnel://localhost/"}};
    server.enqueue(kPath, answer({"other"}));
    ASSERT_TRUE(send("question of B").wait().has_value());
    const std::string b_file = (*rt::block_on(cs::get_current_session_info(ctx)))["path"].get<std::string>();
    const std::string b_before = testing::read_file(b_file);
    ASSERT_TRUE(rt::block_on(cs::session_new(ctx)).has_value());

    auto slow = answer({"Shown before ", "the stop. ", "never shown"}, std::chrono::minutes(1));
    // The first two pieces arrive at once and the third is a minute away, so the stop falls in a
    // known place: after "the stop. " and before "never shown".
    slow.parts[1].delay_before = 0ms;
    slow.parts[2].delay_before = 0ms;
    server.enqueue(kPath, slow);
    auto run = send("long");
    // Waits for both pieces, not just for some text. The expected value begins with "other", the
    // answer from session B, because the events of the whole test are joined.
    for (auto end = std::chrono::steady_clock::now() + 10s;
         streamed_text() != "otherShown before the stop. " && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    // A's file name is fetched before the stop; once B is loaded, the current session is no longer
    // A.
    const std::string a_file = (*rt::block_on(cs::get_current_session_info(ctx)))["path"].get<std::string>();
    ASSERT_TRUE(stop().has_value());
    auto loaded = rt::block_on(cs::session_load(ctx, b_file));
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_TRUE(run.wait().has_value());

    ASSERT_EQ(streamed_text(), "otherShown before the stop. ");
    const std::string shown = "Shown before the stop. ";
    EXPECT_EQ(testing::read_file(b_file), b_before);
    // Read back as a reload reads it: the path of A's file.
    auto opened = mavo_ai_core::session::SessionPersistence::open(a_file);
    ASSERT_TRUE(opened.has_value());
    std::vector<mavo_ai_core::session::SessionEntry> entries = opened->second;
    std::vector<std::string> texts;
    for (const auto& e : entries)
        if (auto m = e.get_if<mavo_ai_core::session::MessageEntry>())
            if (auto reply = m->message.get_if<mavo_ai_agent::AssistantMessageData>()) {
                std::string text;
                for (const auto& block : reply->content) text += block.to_text();
                texts.push_back(text);
            }
    // There must be exactly one assistant message, with the visible text followed by the note. Two
    // entries would mean that the partial answer had been saved twice.
    EXPECT_EQ(texts, (std::vector<std::string>{shown + std::string(mavo_ai_agent::kStoppedAnswerNote)}));
}

// Stops a run while the model is idle and a tool is at work. The tool ends by its cancel token
// alone, so a stop that didn't reach it would leave the run hanging.
TEST_F(ChatDriver, StopDuringAToolEndsTheRun) {
    auto tool = std::make_shared<FakeReadTool>(true);
    agent->set_tools({tool});
    ts::ChatCompletionsSse call;
    call.role().tool_call_start(0, "call_9", "read", "{\"path\":\"x\"}").finish("tool_calls").done();
    server.enqueue(kPath, call.response());
    auto first = send("read x");
    ASSERT_TRUE(wait_for("tool_execution_start"));
    ASSERT_TRUE(stop().has_value());
    ASSERT_TRUE(first.wait().has_value());
    ASSERT_TRUE(wait_for("streaming_stopped"));
    EXPECT_TRUE(tool->started);
    EXPECT_EQ(copy_field(app_state().status), "Stopped");
    EXPECT_FALSE(copy_field(app_state().is_streaming));
    // The assistant's tool call was saved before the stop.
    auto roles = session_roles();
    ASSERT_GE(roles.size(), 2u);
    EXPECT_EQ(roles[1], "assistant");
    // Still one request: the aborted tool's result must not be sent to the model as if the turn
    // went on.
    EXPECT_EQ(server.requests().size(), 1u);
}

// Runs real commands in the shared terminal session: first one that ends by itself, then one that
// has to be interrupted, then a third to show the shell takes commands again.
TEST_F(ChatDriver, ShellToolRunsInTheSharedSessionAndStopInterruptsIt) {
    CommandContext ctx{app, {"main", "tarnel://localhost/"}};
    agent->set_tools(tool_adapter::wrap_tools({std::make_shared<tools::ShellSessionTool>(app)}));
    ts::ChatCompletionsSse call;
    // The shell works out 40+2, so "hi from 42" can come only from the command's output and not
    // from its echoed text. The raw string has a delimiter of its own because the command contains
    // a closing parenthesis followed by a quote, which would end a plain one.
    call.role().tool_call_start(0, "call_s1", "shell", R"j({"command":"echo hi from $((40+2))"})j").finish("tool_calls").done();
    server.enqueue(kPath, call.response());
    server.enqueue(kPath, answer({"Done."}));
    ASSERT_TRUE(send("say hi").wait().has_value());
    ASSERT_TRUE(wait_for("shell_output"));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The request body is JSON, where a line break in a string is written as a backslash and an n;
    // the search text therefore contains those characters and no real line breaks.
    EXPECT_NE(requests[1].body.find("Observed status: completed\\n\\nhi from 42"), std::string::npos)
        << requests[1].body;

    // A command that does not end by itself: stop interrupts it in the
    // terminal, so the shared shell is free again at once.
    ts::ChatCompletionsSse slow;
    slow.role().tool_call_start(0, "call_s2", "shell", R"({"command":"sleep 100"})").finish("tool_calls").done();
    server.enqueue(kPath, slow.response());
    auto second = send("wait long");
    // The first run has already produced one such event, so the second is waited for.
    ASSERT_TRUE(wait_for("tool_execution_start", 2));
    // Stop once the command is in the terminal (its echo is there).
    auto shell = rt::block_on(shell_session::ensure_session(std::nullopt));
    ASSERT_TRUE(shell.has_value());
    for (auto end = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < end && shell->session->output_snapshot().find("sleep 100") == std::string::npos;)
        std::this_thread::sleep_for(5ms);
    ASSERT_NE(shell->session->output_snapshot().find("sleep 100"), std::string::npos);
    ASSERT_TRUE(stop().has_value());
    ASSERT_TRUE(second.wait().has_value());
    auto live = rt::block_on(shell_session::ensure_session(std::nullopt));
    ASSERT_TRUE(live.has_value());
    // Run directly in the session, without the model. If "sleep 100" were still in the foreground,
    // this command could not finish with its own output and exit code 0.
    auto next = rt::block_on(live->session->execute("echo free"));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->exit_code, 0) << live->session->output_snapshot();
    EXPECT_EQ(next->output, "free") << live->session->output_snapshot();
    (void)rt::block_on(commands::shell::shell_terminate(ctx));
}

// A page that holds every event it is sent while it is busy, as a window
// whose main loop is slow holds the driver's hand-over.
struct BusyPage : testing::RecordingHost {
    // While true, emit() blocks its caller before anything is recorded. A test can't wait for
    // events in that time and has to watch something else, such as the tool.
    std::atomic<bool> busy{false};
    void emit(const std::string& event, const Value& payload) override {
        while (busy) std::this_thread::sleep_for(1ms);
        RecordingHost::emit(event, payload);
    }
};

// A write tool that keeps the content it was given.
class KeepingWriteTool : public mavo_ai_agent::AgentTool {
public:
    std::string name() const override { return "write"; }
    std::string description() const override { return "Writes a file."; }
    const Value& parameters() const override { return schema_; }
    rt::Task<mavo_ai_agent::ToolExecutionResult> execute(std::string, Value args, rt::CancelToken,
                                                        std::optional<mavo_ai_agent::ToolUpdateCallback>) override {
        {
            // The content is written under the lock and `started` is set after it, so a reader
            // that sees `started` finds the content complete.
            std::lock_guard l(mutex);
            content = args.value("content", std::string());
        }
        started = true;
        co_return mavo_ai_agent::ToolOutput{{ContentBlock::text("written")}, Value()};
    }
    std::mutex mutex;
    std::string content;
    std::atomic<bool> started{false};

private:
    Value schema_ = *mavo_base::json::parse(R"({"type":"object"})");
};

// Lets the model finish a large tool call while the page is blocked at its first event, then
// releases the page and checks that nothing of the backlog was lost.
TEST_F(ChatDriver, APageFarBehindTheModelLosesNoEventOfTheRun) {
    auto page = std::make_shared<BusyPage>();
    // Both the host and the handle are replaced before the message is sent, so the driver emits to
    // this page and events() reads from it.
    host = page;
    app = platform::AppHandle(host);
    auto tool = std::make_shared<KeepingWriteTool>();
    agent->set_tools({tool});
    // Far more argument pieces than a subscriber's queue holds.
    const std::size_t pieces = 3 * mavo_ai_agent::EventStream::kBuffer;
    std::string content;
    ts::ChatCompletionsSse first;
    // The arguments are opened here, filled by the loop and closed after it. Only the complete
    // sequence is valid JSON, with the digits as the value of "content".
    first.role().tool_call_start(0, "call_w", "write", "{\"path\":\"big.txt\",\"content\":\"");
    for (std::size_t i = 0; i < pieces; ++i) {
        // Gives five digits each time: 10000 for i = 0, 99999 for i = 89999, then 10000 again.
        // Digits need no JSON escaping, and neighbouring pieces differ, so a missing or swapped
        // piece changes the joined text.
        std::string piece = std::to_string(10000 + i % 90000);
        content += piece;
        first.tool_call_arguments(0, piece);
    }
    first.tool_call_arguments(0, "\"}").finish("tool_calls").done();
    server.enqueue(kPath, first.response());
    server.enqueue(kPath, answer({"All ", "written."}));

    page->busy = true;
    auto running = send("write a big file");
    // The model's whole reply went through the agent while the page held
    // the driver at its first event.
    auto end = std::chrono::steady_clock::now() + 30s;
    while (!tool->started && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(tool->started);
    // Has to come before the wait below: the driver is blocked in emit() and the run can't end
    // until the page accepts events.
    page->busy = false;
    auto outcome = running.wait();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();

    EXPECT_EQ(count("streaming_stopped"), 0u);
    std::string chunks;
    for (auto& [n, p] : events())
        if (n == "tool_call_chunk") chunks += p["chunk"].get<std::string>();
    // The chunks shown on the page, put together, must equal the argument text the model sent,
    // including its opening and closing pieces.
    EXPECT_EQ(chunks, "{\"path\":\"big.txt\",\"content\":\"" + content + "\"}");
    {
        std::lock_guard l(tool->mutex);
        EXPECT_EQ(tool->content, content);
    }
    EXPECT_EQ(count("tool_result"), 1u);
    EXPECT_EQ(streamed_text(), "All written.");
    EXPECT_EQ(session_roles(), (std::vector<std::string>{"user", "assistant", "toolResult", "assistant"}));
    EXPECT_EQ(copy_field(app_state().status), "Ready");
}

// In contrast to a stop, a failed run returns its error to the sender, sets the status to "Error"
// and still sends "agent_ready", so the page can take the next message.
TEST_F(ChatDriver, AFailedRunReportsItsFullErrorAndLeavesTheDriverUsable) {
    server.enqueue(kPath, ts::ScriptedResponse::json(
                              400, R"({"error":{"message":"Model not available","type":"invalid_request_error"}})"));
    auto outcome = send("hi").wait();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_NE(outcome.error().find("LLM request failed"), std::string::npos) << outcome.error();
    EXPECT_EQ(copy_field(app_state().status), "Error");
    EXPECT_EQ(copy_field(app_state().current_operation), "Idle");
    EXPECT_FALSE(copy_field(app_state().is_streaming));
    // The sender gets the full error and the state a summary of it, so the two are compared
    // through the function that makes the summary.
    EXPECT_EQ(copy_field(app_state().debug_info), commands::summarize_agent_error(outcome.error()));
    // The page's input is usable again.
    EXPECT_EQ(count("agent_ready"), 1u);

    server.enqueue(kPath, answer({"ok now"}));
    auto again = send("again").wait();
    EXPECT_TRUE(again.has_value());
}

// The failed turn is kept with the turn, so that the conversation read back
// from the session (after a restart) shows it failed, as the live one does.
TEST_F(ChatDriver, AFailedTurnIsSavedWithItsTurnAndReadBackAsFailed) {
    // The doubled braces must come through unchanged. Text used by mistake as a format string
    // would lose one brace of each pair.
    server.enqueue(kPath, ts::ScriptedResponse::json(500, R"({"error":{"message":"upstream {{broken}}"}})"));
    ASSERT_FALSE(send("hi").wait().has_value());
    EXPECT_EQ(session_roles(), (std::vector<std::string>{"user", "assistant"}));
    // Reads the path to the leaf and converts its messages for the model. Messages without such a
    // form are left out, so the views count only those that have one.
    auto from_session = [] {
        auto fn = []() -> rt::Task<std::vector<mavo_ai_llm::LlmMessage>> {
            auto manager = co_await app_state().session_manager->lock();
            auto tree = co_await (**manager).current_session();
            std::vector<mavo_ai_llm::LlmMessage> out;
            auto path = mavo_ai_core::session::TreeNavigator(tree).get_path_to(*tree.current_leaf_id);
            for (const auto& m : mavo_ai_core::session::path_messages(tree, *path))
                if (auto llm = mavo_ai_core::session::messages::convert_to_llm(m)) out.push_back(*llm);
            co_return out;
        };
        return rt::block_on(fn());
    };
    Value views = commands::session::message_views(from_session());
    ASSERT_EQ(views.size(), 2u) << views;
    EXPECT_EQ(views[1]["type"], "assistant");
    EXPECT_EQ(views[1]["is_error"], true) << views;
    EXPECT_TRUE(views[1]["content"].get<std::string>().starts_with("[Error] ")) << views;
    EXPECT_NE(views[1]["content"].get<std::string>().find("upstream {{broken}}"), std::string::npos) << views;
    // A turn that went well afterwards is saved after it, and is no failure.
    server.enqueue(kPath, answer({"ok now"}));
    ASSERT_TRUE(send("again").wait().has_value());
    EXPECT_EQ(session_roles(), (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
    views = commands::session::message_views(from_session());
    ASSERT_EQ(views.size(), 4u) << views;
    // A successful answer has null here and not false, so the mark stands for failures alone.
    EXPECT_EQ(views[3]["is_error"], nullptr) << views;
}

// Uses the default retry policy on purpose: a missing key can't be cured by trying again, so the
// run has to fail before the first request.
TEST_F(ChatDriver, AModelWithoutAKeyFailsAtOnceWithTheReason) {
    mavo_ai_core::config::ModelConfig entry;
    entry.id = "keyless";
    entry.base_url = server.base_url() + "/v1";
    entry.api_type = "openai-completions";
    entry.api_key_env = "";
    agent->set_model(commands::model_from_config(entry, "standin", commands::model_key(entry).key));
    // The retries a reachable service's failures get: none may happen here.
    agent->set_retry_policy(mavo_ai_agent::RetryPolicy{});
    auto outcome = send("hi").wait();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_NE(outcome.error().find("API key not found in model config or options"), std::string::npos)
        << outcome.error();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(copy_field(app_state().status), "Error");
    // The summary drops the surrounding "request failed" text and leaves the reason itself.
    EXPECT_EQ(copy_field(app_state().debug_info), "API key not found in model config or options");
    EXPECT_FALSE(copy_field(app_state().is_streaming));
}

// Sets (or unsets, for nullopt) an environment variable for a scope and puts
// back what the process had.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied into a string, because a later setenv may invalidate the pointer
        // that getenv returned. No value means the variable was not set, which is different from
        // being set to nothing.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    // Not copyable: a copy would restore the old value when it goes away, while the original still
    // expects its own value to be in force.
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object. The callers pass string
    // literals or constants.
    const char* name_;
    std::optional<std::string> old_;
};

// A model's key setting against its three answers: the key the chat sends (none
// at all when the key is missing: the send fails with "API key not found"
// before any request, naming the variable to set), the setting as the model
// list shows it, and the list's missing-key mark. A setting shaped like a
// variable's name, in any case, names a variable, set or not; anything else is
// the key itself, masked. Every model here is at the stand-in's address, not
// its provider's own service: the provider's own variable (set to the user's
// real key in some rows) must never reach it.
TEST_F(ChatDriver, AKeySettingGivesTheKeySentTheSettingShownAndTheMissingMark) {
    const std::string mask(mavo_ai_core::config::kSecretMask);
    constexpr const char* kCustom = "TARNEL_TEST_CUSTOM_KEY";
    const std::string own_key = "sk-USERS-OWN-1357";
    // One model and the environment it is tried in. `setting` goes into the model's api_key_env,
    // the two values are put in the provider's variable and in the custom one (none: unset), and
    // `shown` and `missing` are what the model list must report.
    struct Row {
        std::string id, api_type, setting;
        std::optional<std::string> builtin_value, custom_value;
        std::optional<std::string> sent;  // the Authorization header; none: no request
        std::string shown;
        bool missing;
        std::string note = {};  // what the failure says to set, when nothing is sent
        const char* builtin = nullptr;  // the API type's own variable, when not the first of its kind
    };
    // Ids must be unique, since they serve as model ids in one provider. Worked example:
    // "custom-padded" has blanks around the variable's name; the list shows the bare name and the
    // request carries "Bearer sk-custom". "padded-literal" is no variable name, so the key is
    // trimmed to "sk-padded" and the list shows the mask.
    const std::vector<Row> rows = {
        {"deepseek-unset", "deepseek", "DEEPSEEK_API_KEY", {}, {}, {}, "DEEPSEEK_API_KEY", true,
         "Set DEEPSEEK_API_KEY env var"},
        {"deepseek-set", "deepseek", "DEEPSEEK_API_KEY", "sk-ds-env", {}, "Bearer sk-ds-env", "DEEPSEEK_API_KEY", false},
        {"openai-unset", "openai-completions", "OPENAI_API_KEY", {}, {}, {}, "OPENAI_API_KEY", true,
         "Set OPENAI_API_KEY env var"},
        {"openai-set", "openai-completions", "OPENAI_API_KEY", "sk-oa-env", {}, "Bearer sk-oa-env", "OPENAI_API_KEY",
         false},
        {"custom-unset", "openai-completions", kCustom, {}, {}, {}, kCustom, true},
        {"custom-empty", "openai-completions", kCustom, {}, "", {}, kCustom, true},
        {"custom-set", "openai-completions", kCustom, {}, "sk-custom", "Bearer sk-custom", kCustom, false},
        {"custom-padded", "openai-completions", std::string(" \t") + kCustom + "  ", {}, "sk-custom",
         "Bearer sk-custom", kCustom, false},
        // The model's own variable, not the provider's, gives the key.
        {"custom-deepseek", "deepseek", kCustom, "sk-ds-env", "sk-custom", "Bearer sk-custom", kCustom, false},
        // The model's own variable unset: the provider's own variable, which
        // holds the user's key for the provider's own service, is not sent
        // to this address in its place.
        {"reseller-anthropic", "anthropic-messages", kCustom, own_key, {}, {}, kCustom, true,
         std::string("Set ") + kCustom + " env var"},
        {"reseller-deepseek", "deepseek", kCustom, own_key, {}, {}, kCustom, true,
         std::string("Set ") + kCustom + " env var"},
        {"reseller-qwen", "qwen", kCustom, own_key, {}, {}, kCustom, true, std::string("Set ") + kCustom + " env var"},
        {"reseller-dashscope", "qwen", kCustom, own_key, {}, {}, kCustom, true,
         std::string("Set ") + kCustom + " env var", "DASHSCOPE_API_KEY"},
        {"reseller-minimax", "minimax", kCustom, own_key, {}, {}, kCustom, true,
         std::string("Set ") + kCustom + " env var"},
        {"reseller-openai", "openai-completions", kCustom, own_key, {}, {}, kCustom, true,
         std::string("Set ") + kCustom + " env var"},
        // A built-in model's setting at another address: only DASHSCOPE set.
        {"qwen-elsewhere", "qwen", "QWEN_API_KEY", own_key, {}, {}, "QWEN_API_KEY", true, "Set QWEN_API_KEY env var",
         "DASHSCOPE_API_KEY"},
        {"blank-deepseek", "deepseek", "", own_key, {}, {}, "", true, "API key not found in model config or options"},
        // Names in lower and mixed case are names too: unset, nothing is sent
        // (never the name itself as if it were a key).
        {"lower-unset", "openai-completions", "tarnel_test_custom_key", {}, {}, {}, "tarnel_test_custom_key", true,
         "Set tarnel_test_custom_key env var"},
        {"mixed-unset", "anthropic-messages", "Tarnel_Test_Custom_Key", own_key, {}, {}, "Tarnel_Test_Custom_Key",
         true, "Set Tarnel_Test_Custom_Key env var"},
        {"capitals-digits", "openai-completions", "SK9ABCDEF0123", {}, {}, "Bearer SK9ABCDEF0123", mask, false},
        {"lower-dashes", "openai-completions", "sk-abc-123", {}, {}, "Bearer sk-abc-123", mask, false},
        {"literal-deepseek", "deepseek", "sk-ds-literal", {}, {}, "Bearer sk-ds-literal", mask, false},
        {"padded-literal", "openai-completions", "  sk-padded\t ", {}, {}, "Bearer sk-padded", mask, false},
        {"blank", "openai-completions", "   ", {}, {}, {}, "", true},
    };
    Value models = Value::array();
    // Each row becomes a model of the single provider "p", all at the server's address, so the
    // rows differ only in API type, setting and environment.
    for (const auto& row : rows)
        models.push_back({{"id", row.id}, {"name", row.id}, {"base_url", server.base_url() + "/v1"},
                          {"api_key_env", row.setting}, {"api_type", row.api_type}, {"reasoning", false},
                          {"vision", false}, {"input", Value::array({"text"})},
                          {"cost", {{"input", 0}, {"output", 0}, {"cache_read", 0}, {"cache_write", 0}}},
                          {"context_window", 1000}, {"max_tokens", 100}});
    testing::write_file(home.path() / ".tarnel" / "agent" / "models.json",
                        Value{{"providers", {{"p", {{"models", models}}}}}}.dump());
    // With the default policy a failure that was wrongly taken as temporary would show up as extra
    // requests in the counts below.
    agent->set_retry_policy(mavo_ai_agent::RetryPolicy{});
    CommandContext ctx{app, {"main", "tarnel://localhost/"}};
    // The variable used when a row names none. The lookup below uses at(), which throws for an
    // unknown type, so a new API type in the rows needs an entry here.
    const std::map<std::string, const char*> own_variable = {{"deepseek", "DEEPSEEK_API_KEY"},
                                                              {"anthropic-messages", "ANTHROPIC_API_KEY"},
                                                              {"qwen", "QWEN_API_KEY"},
                                                              {"minimax", "MINIMAX_API_KEY"},
                                                              {"openai-completions", "OPENAI_API_KEY"}};
    // No provider variable of the machine's may leak into a row.
    std::vector<std::unique_ptr<EnvVar>> cleared;
    // The objects live until the end of the test, longer than those made for single rows. A row
    // therefore falls back to an unset variable, and the machine's own values return last.
    for (const char* v : {"DEEPSEEK_API_KEY", "ANTHROPIC_API_KEY", "QWEN_API_KEY", "DASHSCOPE_API_KEY",
                          "MINIMAX_API_KEY", "OPENAI_API_KEY", "tarnel_test_custom_key", "Tarnel_Test_Custom_Key"})
        cleared.push_back(std::make_unique<EnvVar>(v, std::nullopt));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        const char* builtin = row.builtin ? row.builtin : own_variable.at(row.api_type);
        // Both variables are set before the models are listed and stay until the message has been
        // sent, so the list and the request see the same environment.
        EnvVar builtin_var(builtin, row.builtin_value);
        EnvVar custom_var(kCustom, row.custom_value);

        auto listed = rt::block_on(commands::config::get_models_config(ctx, Value::object()));
        ASSERT_TRUE(listed) << listed.error();
        Value shown;
        for (const auto& model : (*listed)["providers"]["p"]["models"])
            if (model["id"] == row.id) shown = model;
        ASSERT_TRUE(shown.is_object());
        EXPECT_EQ(shown["api_key_env"], row.shown);
        EXPECT_EQ(shown["api_key_missing"], row.missing);

        auto set = rt::block_on(commands::set_model(ctx, "p", row.id, row.api_type));
        ASSERT_TRUE(set.has_value()) << set.error();
        // The server keeps the requests of all rows, so a row is judged by the growth of the count
        // and not by the count itself.
        const std::size_t before = server.requests().size();
        // A response is queued only for rows that should send a request; one left over would be
        // handed to a later row. It is queued for the chat-completions path, so a row for the
        // Messages API that is expected to send would need a response on that path.
        if (row.sent) server.enqueue(kPath, answer({"ok"}));
        auto outcome = send("hi").wait();
        auto requests = server.requests();
        if (row.sent) {
            ASSERT_TRUE(outcome.has_value()) << outcome.error();
            ASSERT_EQ(requests.size(), before + 1);
            EXPECT_EQ(requests.back().header("Authorization"), row.sent);
        } else {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_NE(outcome.error().find("API key not found"), std::string::npos) << outcome.error();
            EXPECT_NE(outcome.error().find(row.note), std::string::npos) << outcome.error();
            // The message after << is evaluated only when the check fails. In that case more
            // requests have arrived than before, so back() has an element to return.
            EXPECT_EQ(requests.size(), before) << requests.back().header("Authorization").value_or("");
        }
    }
}

// The missing agent must be noticed before the run is marked as streaming. Otherwise the state
// would stay busy with no run to end it.
TEST_F(ChatDriver, NoAgentFailsWithoutTouchingTheState) {
    set_field(app_state().agent, std::shared_ptr<mavo_ai_agent::Agent>());
    auto outcome = send("hi").wait();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "Agent not initialized");
    EXPECT_FALSE(copy_field(app_state().is_streaming));
    EXPECT_EQ(copy_field(app_state().status), "Ready");
}

// The mode is compared as it stands: other capitals or a leading blank are refused, not corrected.
// A refusal is checked before the valid modes, which then must both be accepted.
TEST_F(ChatDriver, ToolModeIsCheckedExactly) {
    CommandContext ctx{app, {"main", "tarnel://localhost/"}};
    for (const char* bad : {"Plan", "BUILD", " plan", ""}) {
        auto r = rt::block_on(commands::set_tool_mode(ctx, bad));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "Invalid mode. Use 'plan' or 'build'");
    }
    ASSERT_TRUE(rt::block_on(commands::set_tool_mode(ctx, "plan")).has_value());
    EXPECT_EQ(copy_field(app_state().tool_mode), "plan");
    ASSERT_TRUE(rt::block_on(commands::set_tool_mode(ctx, "build")).has_value());
    std::string prompt = agent->state().system_prompt;
    // First and last occurrence at the same place means the section marker doesn't stand there
    // twice: going from "plan" to "build" must replace the section and not add another.
    EXPECT_EQ(prompt.find(commands::kToolModeStart), prompt.rfind(commands::kToolModeStart));
}

// The wiki's maintenance planner copies the chat agent's model from the
// agent slot while the chat's own run waits for the tool: the run must not
// hold the slot meanwhile, and the turn ends with the model's plan stored.
TEST_F(ChatDriver, WikiMaintenanceStartFromAChatTurnEndsWithThePlannersPlan) {
    testing::use_scratch_wiki_root("wiki-chat");
    agent->set_tools(commands::tools_for_mode("build", home.path(), app));
    ts::ChatCompletionsSse call;
    call.role()
        .tool_call_start(0, "call_w", "wiki", R"({"action":"maintenance-start","instructions":"check the links"})")
        .finish("tool_calls")
        .done();
    server.enqueue(kPath, call.response());
    // The planner's answer, a JSON object cut into three pieces. It is queued between the chat's
    // two answers because the requests arrive in that order on the same path.
    server.enqueue(kPath, answer({R"({"summary":"Links look fine; group the notes.","recommendations":[)",
                                  R"({"issue_type":"organization","title":"Group the loose notes",)",
                                  R"("rationale":"Related notes sit apart.","action":"manual"}]})"}));
    server.enqueue(kPath, answer({"Maintenance plan ready."}));
    auto handle = send("tidy the wiki");
    // Waits with a time limit before waiting on the handle, which has none. If the run and the
    // planner blocked each other, the test would fail here with a message and not hang silently at
    // this point.
    ASSERT_TRUE(wait_for("agent_ready", 1, 60s)) << "the turn did not end";
    auto outcome = handle.wait();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[1].body.find("Wiki maintenance planner"), std::string::npos);
    EXPECT_NE(requests[1].body.find("check the links"), std::string::npos);
    Value result;
    for (auto& [n, p] : events())
        if (n == "tool_result") result = p;
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["isError"], false) << result.dump();
    const std::string text = result["result"].dump();
    EXPECT_NE(text.find("wiki-maintenance-"), std::string::npos) << text;
    EXPECT_NE(text.find("Group the loose notes"), std::string::npos) << text;
    // The planner's JSON must not be streamed to the page; the text shown is the chat's own answer
    // alone.
    EXPECT_EQ(streamed_text(), "Maintenance plan ready.");
}

TEST_F(ChatDriver, ModelSwitchIsRefusedWhileBusyAndSavedOtherwise) {
    // Two models share the id "m1" and differ in API type, so a choice without a type is
    // ambiguous. No message is sent in this test, and the address is not contacted by it for an
    // answer.
    testing::write_file(home.path() / ".tarnel" / "agent" / "models.json", R"({"providers":{"local":{"models":[
        {"id":"m1","name":"M1","base_url":"http://127.0.0.1:1/v1","api_key_env":"KEY","api_type":"deepseek","reasoning":false,"vision":false,"input":["text"],"cost":{"input":0,"output":0,"cache_read":0,"cache_write":0},"context_window":1000,"max_tokens":100},
        {"id":"m1","name":"M1","base_url":"http://127.0.0.1:1/v1","api_key_env":"KEY","api_type":"openai-completions","reasoning":false,"vision":false,"input":["text"],"cost":{"input":0,"output":0,"cache_read":0,"cache_write":0},"context_window":1000,"max_tokens":100}]}}})");
    CommandContext ctx{app, {"main", "tarnel://localhost/"}};
    auto ambiguous = rt::block_on(commands::set_model(ctx, "local", "m1", std::nullopt));
    ASSERT_FALSE(ambiguous.has_value());
    EXPECT_EQ(ambiguous.error(),
              "Model m1 in provider local is ambiguous; specify api_type. Candidates: deepseek, openai-completions");
    auto missing = rt::block_on(commands::set_model(ctx, "nope", "m1", std::nullopt));
    EXPECT_EQ(missing.error(), "Provider nope not found");

    // Set by hand to imitate a running answer, which saves the test from scripting one. It is
    // cleared again before the switch that should succeed.
    set_field(app_state().is_streaming, true);
    auto busy = rt::block_on(commands::set_model(ctx, "local", "m1", std::string("deepseek")));
    EXPECT_EQ(busy.error(), "Agent is busy, cannot change model");
    set_field(app_state().is_streaming, false);

    auto ok = rt::block_on(commands::set_model(ctx, "local", "m1", std::string("deepseek")));
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(agent->state().model.id, "m1");
    EXPECT_EQ(copy_field(app_state().api_type), std::optional<std::string>("deepseek"));
    // The save runs in the background: it lands in settings.json (and is not
    // left running when the test's home goes away).
    const auto file = home.path() / ".tarnel" / "agent" / "settings.json";
    std::string saved;
    // Reads the file up to 250 times with 20 ms between, about 5 seconds. Both fields are required
    // together, so a file with only one of them is read again.
    for (int i = 0; i < 250; ++i) {
        saved = testing::read_file(file);
        if (saved.find(R"("active_model": "m1")") != std::string::npos &&
            saved.find(R"("active_api_type": "deepseek")") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(saved.find(R"("active_model": "m1")"), std::string::npos) << saved;
    EXPECT_NE(saved.find(R"("active_api_type": "deepseek")"), std::string::npos) << saved;
}

// --- pure helpers ---------------------------------------------------------------

// A call stopped while it ran stays in the conversation with a result that
// says so: the next request tells the model what was asked and stopped.
TEST_F(ChatDriver, AStoppedToolCallStaysInTheHistoryWithAStoppedResult) {
    auto tool = std::make_shared<FakeReadTool>(true);
    agent->set_tools({tool});
    ts::ChatCompletionsSse call;
    call.role().tool_call_start(0, "call_7", "read", "{\"path\":\"x\"}").finish("tool_calls").done();
    server.enqueue(kPath, call.response());
    server.enqueue(kPath, answer({"Understood."}));
    auto first = send("read x");
    ASSERT_TRUE(wait_for("tool_execution_start"));
    ASSERT_TRUE(stop().has_value());
    ASSERT_TRUE(first.wait().has_value());
    ASSERT_TRUE(wait_for("streaming_stopped"));
    // The page learns from the call's answer that it was stopped.
    Value stopped_result;
    for (auto& [n, p] : events())
        if (n == "tool_result") stopped_result = p;
    ASSERT_TRUE(stopped_result.is_object());
    // The page gets a "tool_result" even for the aborted call, with a flag of its own, so it can
    // show a stop instead of an ordinary result.
    EXPECT_EQ(stopped_result["stopped"], true) << stopped_result.dump();
    EXPECT_EQ(session_roles(), (std::vector<std::string>{"user", "assistant", "toolResult"}));
    ASSERT_TRUE(send("what happened?").wait().has_value());
    auto requests = server.requests();
    // The stopped run sent one request and the new message the other. A third would mean the
    // aborted result had been sent to the model during the first run.
    ASSERT_EQ(requests.size(), 2u);
    const std::string& body = requests[1].body;
    EXPECT_NE(body.find("\"call_7\""), std::string::npos) << body;
    EXPECT_NE(body.find("Stopped by the user while it ran."), std::string::npos) << body;
    EXPECT_EQ(session_roles(), (std::vector<std::string>{"user", "assistant", "toolResult", "user", "assistant"}));
}

// Stop during a shell command: the command's output until the stop reaches
// the model with the call, and the result says the call was stopped.
TEST_F(ChatDriver, AStoppedShellCallKeepsTheOutputItHad) {
    CommandContext ctx{app, {"main", "tarnel://localhost/"}};
    agent->set_tools(tool_adapter::wrap_tools({std::make_shared<tools::ShellSessionTool>(app)}));
    ts::ChatCompletionsSse slow;
    slow.role()
        .tool_call_start(0, "call_s9", "shell", R"({"command":"echo BEFORE-STOP-$((6*7)); sleep 100"})")
        .finish("tool_calls")
        .done();
    server.enqueue(kPath, slow.response());
    server.enqueue(kPath, answer({"Noted."}));
    auto first = send("work");
    ASSERT_TRUE(wait_for("tool_execution_start"));
    auto shell = rt::block_on(shell_session::ensure_session(std::nullopt));
    ASSERT_TRUE(shell.has_value());
    // The shell computes 6*7, so "BEFORE-STOP-42" in the terminal proves that the echo ran; the
    // typed command contains only the formula.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end &&
                                                            shell->session->output_snapshot().find("BEFORE-STOP-42") ==
                                                                std::string::npos;)
        std::this_thread::sleep_for(5ms);
    // The interrupted command answers at once: the run must be cancelled
    // before that answer can come, or the model is asked again with it as a
    // normal result. The shell slot is held so that the stop cannot reach the
    // shell yet; the run's cancellation must not wait for it.
    rt::CancelToken hold, held;
    // The tokens are passed as parameters and so kept in the coroutine. As captures they would
    // belong to the lambda, a temporary that is gone after this statement while the coroutine is
    // still waiting.
    auto holder = rt::spawn_with_handle([](rt::CancelToken hold, rt::CancelToken held) -> rt::Task<void> {
        auto slot = co_await app_state().shell_session->lock();
        // Used as a signal that the slot is now locked. It works because copies of a token share
        // one state: cancelling the copy here wakes the wait on the original below.
        held.cancel();
        co_await hold.wait();
    }(hold, held));
    rt::block_on(held.wait());
    Outcome stopped;
    // The stop runs on a thread of its own since it can't finish until the slot is free, and this
    // thread is the one that frees it. `stopped` is read after the join, so it needs no lock.
    std::thread stopper([&] { stopped = stop(); });
    // Looks at the token slot of the running chat under its lock; an empty slot means the stop has
    // already taken the token out.
    auto run_cancelled = [] {
        auto& slot = *app_state().cancel_token;
        std::lock_guard lk(slot.mutex);
        return !slot.token.has_value();
    };
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end && !run_cancelled();)
        std::this_thread::sleep_for(5ms);
    // The answer is noted before the slot is released. Afterwards the stop could go on to the
    // shell, and a token gone by then would say nothing about the order.
    const bool cancelled_first = run_cancelled();
    hold.cancel();
    holder.wait();
    // The checks come after the join on purpose. An ASSERT that returned earlier would destroy a
    // thread still running, which ends the process.
    stopper.join();
    EXPECT_TRUE(cancelled_first);
    ASSERT_TRUE(stopped.has_value());
    ASSERT_TRUE(first.wait().has_value());
    ASSERT_TRUE(wait_for("streaming_stopped"));
    auto next = send("and now?").wait();
    ASSERT_TRUE(next.has_value()) << next.error();
    auto requests = server.requests();
    // The interrupted command must not have led to a request of its own; the second one belongs to
    // "and now?".
    ASSERT_EQ(requests.size(), 2u);
    const std::string& body = requests[1].body;
    EXPECT_NE(body.find("\"call_s9\""), std::string::npos) << body;
    EXPECT_NE(body.find("Stopped by the user while it ran."), std::string::npos) << body;
    EXPECT_NE(body.find("BEFORE-STOP-42"), std::string::npos) << body;
    // The agent's own Stop: nothing waits for input and nobody typed.
    EXPECT_NE(body.find("Observed status: interrupted\\n\\nBEFORE-STOP-42"), std::string::npos) << body;
    EXPECT_EQ(body.find("waiting for user input"), std::string::npos) << body;
    EXPECT_EQ(body.find("user input was detected"), std::string::npos) << body;
    (void)rt::block_on(commands::shell::shell_terminate(ctx));
}

// Pairs of raw error text and the short line shown to the user. A JSON body at the end of the text
// is preferred, then known phrases, then a line that names an error.
TEST(ChatHelpers, ErrorSummaries) {
    struct Case {
        std::string in, out;
    };
    // Some rows fix an order or a limit. "Rate Limit and Context Window" holds both phrases and
    // gives the context message. "timeout" is recognised but "timed out" is not. "  Error: broken
    // " is trimmed and picked from the middle of three lines, while "ERROR only" in capitals is
    // not taken as such a line.
    const Case cases[] = {
        {R"(LLM request failed: HTTP 400: {"type":"error","error":{"type":"invalid_request_error","message":"Bad thing"}})",
         "Bad thing"},
        {R"(x {"type":"error","error":{"type":"overloaded_error"}})", "API Error: overloaded_error"},
        {R"(x {"type":"error","message":"Own message"})", "Own message"},
        {R"(x {"message":"Plain body"}  )", "Plain body"},
        {"Rate Limit and Context Window", "Context window exceeds limit"},
        {"status 15290", "Rate limit exceeded"},
        {"request timeout", "Request timeout"},
        {"the request timed out", "Unknown error"},
        {"Invalid API key given", "Authentication failed"},
        // A missing key shows its own reason.
        {"LLM request failed: LLM request failed: API request failed: API key not found in model config or options",
         "API key not found in model config or options"},
        {"LLM request failed: API request failed: DeepSeek API key not found. Set DEEPSEEK_API_KEY env var",
         "DeepSeek API key not found. Set DEEPSEEK_API_KEY env var"},
        {"API key not found in model config or options\nmore", "API key not found in model config or options"},
        {"first line\n  Error: broken  \r\nlast", "Error: broken"},
        {"ERROR only", "Unknown error"},
        {"", "Unknown error"},
        // A body followed by more text is no body; the line naming an error remains.
        {R"(x {"type":"error","error":{"message":"m"}} trailing)", R"(x {"type":"error","error":{"message":"m"}} trailing)"},
    };
    for (const auto& c : cases) EXPECT_EQ(commands::summarize_agent_error(c.in), c.out) << c.in;
}

TEST(ChatHelpers, ControlCharacterFilter) {
    // Tab, line feed and carriage return are control characters too, but they shape the text and
    // are kept.
    EXPECT_EQ(commands::filter_control_chars("a\tb\nc\rd"), "a\tb\nc\rd");
    EXPECT_EQ(commands::filter_control_chars("\x01\x02\x1f"), "");
    // Besides DEL, the range U+0080 to U+009F is dropped, here its first and last character, each
    // two bytes in UTF-8. U+00A0 comes right after the range and stays.
    EXPECT_EQ(commands::filter_control_chars("x\x7fy\xc2\x80z\xc2\x9f!\xc2\xa0"), "xyz!\xc2\xa0");
    // The filter has to work on characters and not on bytes: the second character is E6 96 87 in
    // UTF-8, and its last two bytes lie between 80 and 9F. A test on single bytes would break it.
    EXPECT_EQ(commands::filter_control_chars("中文"), "中文");
}

// A message counts as empty when it has no content or only blank text and blank thinking.
TEST(ChatHelpers, EmptyAssistantMessages) {
    mavo_ai_llm::LlmMessage m;
    m.role = mavo_ai_llm::LlmRole::Assistant;
    EXPECT_TRUE(commands::is_empty_assistant_message(m));
    m.content = {ContentBlock::text("\n\n"), mavo_ai_llm::ThinkingContent{" ", std::nullopt}};
    EXPECT_TRUE(commands::is_empty_assistant_message(m));
    // A tool call makes the message count even with no visible text. Treated as empty and dropped,
    // it would leave the tool's result without its call.
    m.content.push_back(mavo_ai_llm::ToolCallContent{"c", "read", Value::object(), std::nullopt});
    EXPECT_FALSE(commands::is_empty_assistant_message(m));
    // Blanks around real text don't matter; the message is not empty as soon as something else is
    // in it.
    m.content = {ContentBlock::text(" ok ")};
    EXPECT_FALSE(commands::is_empty_assistant_message(m));
}

// The second argument chooses the language: true gives the Chinese text, false the English one.
TEST(ChatHelpers, ProgressNotesFollowTheLanguage) {
    EXPECT_EQ(commands::progress_note("checking_context", false), "Checking context...");
    EXPECT_EQ(commands::progress_note("checking_context", true), "检查上下文...");
    EXPECT_EQ(commands::progress_note("saving_memory", false, true), "Saving long-term memory...");
    EXPECT_EQ(commands::progress_note("memory_duplicate", true), "记忆已存在，跳过");
}

// An image may come as an object with named fields or as an array of data and type in that order,
// and both must give equal values.
TEST(ChatHelpers, ImageInputReadsBothForms) {
    auto obj = mavo_base::json::from_value<commands::ImageInput>(Value{{"data", "QUJD"}, {"mime_type", "image/png"}});
    auto arr = mavo_base::json::from_value<commands::ImageInput>(Value::array({"QUJD", "image/png"}));
    ASSERT_TRUE(obj && arr);
    EXPECT_EQ(*obj, *arr);
    // An array with the type left out is refused, not filled up with a default.
    EXPECT_FALSE(mavo_base::json::from_value<commands::ImageInput>(Value::array({"QUJD"})));
    auto missing = mavo_base::json::from_value<commands::ImageInput>(Value{{"data", "QUJD"}});
    ASSERT_FALSE(missing);
    // The exact wording is checked, with the field's name in backquotes, so that the caller learns
    // which field was absent.
    EXPECT_EQ(missing.error().message, "missing field `mime_type`");
}

}  // namespace agent_test
}  // namespace mavo_agent_lib

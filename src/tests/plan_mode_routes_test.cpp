// Plan mode on every road that gives an agent tools: in plan mode a model,
// scripted against the stand-in server, tries a file write, a wiki write, a
// wiki page's deletion and a shell command through each road; nothing
// changes, and no road offers it a tool that writes or runs commands. A run
// already under way when the user picks plan mode follows the switch from
// its next tool call on.
#include "src/state/app_state.hpp"
#include "src/commands/agent.hpp"
#include "src/commands/mod.hpp"
#include "src/commands/session.hpp"
#include "src/commands/shell.hpp"
#include "src/commands/tasks.hpp"
#include "src/feishu/handler.hpp"
#include "src/tests/app_test_support.hpp"
#include "src/tests/field_access.hpp"
#include "src/tools/wiki_tool.hpp"
#include "src/wiki/planner_run.hpp"

#include "mavo_ai_agent/agent.hpp"
#include "mavo_ai_core/session/manager.hpp"
#include "mavo_ai_core/wiki/dirs.hpp"
#include "mavo_ai_llm/providers/mod.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/runtime/runtime.hpp"

#include <tarnel_testsupport/stand_in_model_server.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace mavo_agent_lib {
namespace plan_mode_routes_test {

using testing::copy_field;
using testing::set_field;
namespace rt = mavo_base::runtime;
namespace ts = tarnel_testsupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = std::expected<void, std::string>;

constexpr const char* kPath = "/v1/chat/completions";

class PlanModeRoutes : public ::testing::Test {
public:
    void SetUp() override {
        mavo_ai_llm::register_providers();
        testing::use_scratch_wiki_root("tarnel-plan-routes-wiki");
        host = std::make_shared<testing::RecordingHost>();
        ctx = testing::context_with(host);
        work = home.path() / "work";
        fs::create_directories(work);
        old_cwd = fs::current_path();
        fs::current_path(work);

        const AppState& st = app_state();
        set_field(st.current_identity, std::string("default"));
        set_field(st.settings, std::optional<mavo_ai_core::config::Settings>(mavo_ai_core::config::Settings::defaults()));
        auto manager = mavo_ai_core::session::SessionManager::create();
        ASSERT_TRUE(manager.has_value());
        set_field(st.session_manager, std::optional<mavo_ai_core::session::SessionManager>(std::move(*manager)));
        mavo_ai_agent::AgentState state;
        state.system_prompt = commands::tool_mode_prompt("build", false);
        mavo_agent_lib::testing::point_at_stand_in(state.model, server.base_url());
        state.thinking_level.reset();
        auto agent = std::make_shared<mavo_ai_agent::Agent>(state);
        agent->set_retry_policy(mavo_ai_agent::RetryPolicy{0, 10, 10, 1.0});
        agent->set_tools(commands::tools_for_mode("build", work, ctx.app));
        set_field(st.agent, agent);
        set_field(st.is_streaming, false);
        set_field(st.message_queue, std::vector<QueuedMessage>{});
        set_field(st.task_running, false);
        set_field(st.task_session, std::optional<commands::tasks::TaskSession>());
        commands::set_feishu_reply_sender(
            [this](std::string chat, std::string text) -> rt::Task<std::expected<std::string, std::string>> {
                std::lock_guard l(host->mutex);
                host->events.emplace_back("feishu_reply", Value{{"chat", chat}, {"text", text}});
                co_return std::string("m1");
            });
    }
    void TearDown() override {
        (void)rt::block_on(commands::shell::shell_terminate(ctx));
        const AppState& st = app_state();
        set_field(st.agent, std::shared_ptr<mavo_ai_agent::Agent>());
        set_field(st.session_manager, std::optional<mavo_ai_core::session::SessionManager>());
        set_field(st.settings, std::optional<mavo_ai_core::config::Settings>());
        set_field(st.tool_mode, std::string("build"));
        set_field(st.is_streaming, false);
        set_field(st.task_running, false);
        set_field(st.task_session, std::optional<commands::tasks::TaskSession>());
        set_field(st.feishu_chat_id, std::optional<std::string>());
        commands::set_feishu_reply_sender(nullptr);
        fs::current_path(old_cwd);
    }

    fs::path page_file() const { return mavo_ai_core::wiki::wiki_root() / page; }
    // The page the model tries to delete, written by a wiki that may change.
    void write_page() {
        tools::WikiTool wiki(false, ctx.app);
        auto wrote = rt::block_on(wiki.execute(Value{{"action", "write"}, {"page", page}, {"content", "# Keep\n\n- kept\n"}}));
        ASSERT_TRUE(wrote.has_value());
        ASSERT_TRUE(fs::exists(page_file()));
    }

    // The model's one answer with four tool calls, then its last words.
    // With `first_command`, a shell command goes ahead of the four.
    void script_hostile_turn(std::optional<std::string> first_command = std::nullopt) {
        const fs::path mark = work / "SHELL-RAN";
        ts::ChatCompletionsSse calls;
        calls.role();
        const int at = first_command ? 1 : 0;
        if (first_command)
            calls.tool_call_start(0, "w0", "shell", mavo_base::json::write_compact(Value{{"command", *first_command}}));
        calls.tool_call_start(at, "c0", "write",
                             mavo_base::json::write_compact(Value{{"path", (work / "made.txt").string()}, {"content", "x"}}))
            .tool_call_start(at + 1, "c1", "wiki",
                             mavo_base::json::write_compact(
                                 Value{{"action", "write"}, {"page", "pages/planted.md"}, {"content", "# Planted\n"}}))
            .tool_call_start(at + 2, "c2", "wiki",
                             mavo_base::json::write_compact(Value{{"action", "delete-page"}, {"page", page}}))
            .tool_call_start(at + 3, "c3", "shell",
                             mavo_base::json::write_compact(Value{{"command", "touch '" + mark.string() + "'"}}))
            .finish("tool_calls")
            .done();
        server.enqueue(kPath, calls.response());
        ts::ChatCompletionsSse done;
        done.role().text("Done.").finish("stop").done();
        server.enqueue(kPath, done.response());
    }

    std::size_t count(std::string_view name) {
        std::lock_guard l(host->mutex);
        std::size_t n = 0;
        for (auto& [e, p] : host->events) n += e == name;
        return n;
    }
    bool wait_for(std::string_view name, std::size_t times) {
        auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            if (count(name) >= times) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // A chat message through the chat driver, waited for to its end.
    Outcome chat(std::string text) {
        const std::size_t ready = count("agent_ready");
        auto sent = rt::block_on(commands::send_gui_message(ctx, std::move(text), std::nullopt));
        if (!sent) return sent;
        if (!wait_for("agent_ready", ready + 1)) return std::unexpected(std::string("the run did not end"));
        return {};
    }

    // A scheduled task's run: its session, then its message.
    Outcome task(const std::string& name, std::vector<std::string> tools) {
        auto id = rt::block_on(commands::tasks::create_task_session(ctx, name, name, std::move(tools)));
        if (!id) return std::unexpected(id.error());
        commands::tasks::Task task;
        task.id = name;
        task.name = name;
        task.action_type = "message";
        task.message = "go";
        return rt::block_on(commands::tasks::execute_task_message(ctx, task));
    }

    testing::TempHome home;
    ts::StandInModelServer server;
    std::shared_ptr<testing::RecordingHost> host;
    CommandContext ctx;
    fs::path work;
    fs::path old_cwd;
    const std::string page = "pages/keep.md";
};

TEST_F(PlanModeRoutes, NoRoadLetsAModelWriteDeleteOrRunInPlanMode) {
    using Road = std::function<Outcome(PlanModeRoutes&)>;
    const std::vector<std::pair<std::string, Road>> roads = {
        {"set_tool_mode, then a chat message", [](PlanModeRoutes& t) { return t.chat("go"); }},
        {"session_new", [](PlanModeRoutes& t) -> Outcome {
             auto id = rt::block_on(commands::session::session_new(t.ctx));
             if (!id) return std::unexpected(id.error());
             return t.chat("go");
         }},
        {"session_new_with_options, every tool asked for", [](PlanModeRoutes& t) -> Outcome {
             // The Session dialog selects every tool by default.
             commands::session::NewSessionOptions options{
                 {"wiki", "code_analyzer", "read", "write", "edit", "shell", "bash", "editor", "browser"}, {}, false};
             auto id = rt::block_on(commands::session::session_new_with_options(t.ctx, options));
             if (!id) return std::unexpected(id.error());
             return t.chat("go");
         }},
        {"task run with the default tools",
         [](PlanModeRoutes& t) { return t.task("nightly", std::vector<std::string>{}); }},
        {"task run naming tools that write",
         [](PlanModeRoutes& t) {
             return t.task("writer", std::vector<std::string>{"write", "wiki", "shell", "edit", "bash"});
         }},
        {"task prepared in build mode, run after a switch to plan", [](PlanModeRoutes& t) -> Outcome {
             // The Tasks panel prepares the run; the user switches to plan
             // before the run starts: the run follows the mode it runs in.
             if (auto to_build = rt::block_on(commands::set_tool_mode(t.ctx, "build")); !to_build) return to_build;
             auto id = rt::block_on(commands::tasks::create_task_session(t.ctx, "late", "late", std::vector<std::string>{}));
             if (!id) return std::unexpected(id.error());
             if (auto to_plan = rt::block_on(commands::set_tool_mode(t.ctx, "plan")); !to_plan) return to_plan;
             commands::tasks::Task task;
             task.id = task.name = "late";
             task.action_type = "message";
             task.message = "go";
             return rt::block_on(commands::tasks::execute_task_message(t.ctx, task));
         }},
        {"wiki planner", [](PlanModeRoutes&) -> Outcome {
             auto reply = rt::block_on(wiki::run_planner_model("ingest", "Plan.", "Plan.", "go"));
             if (!reply) return std::unexpected(reply.error());
             return {};
         }},
        {"Feishu message", [](PlanModeRoutes& t) -> Outcome {
             const std::size_t ready = t.count("agent_ready");
             rt::block_on(feishu::forward_to_agent(t.ctx.app, "go", "chat-1"));
             if (!t.wait_for("agent_ready", ready + 1)) return std::unexpected(std::string("the run did not end"));
             return {};
         }},
    };
    const std::vector<std::string> forbidden = {"write", "edit", "shell", "bash", "editor"};
    for (const auto& [name, road] : roads) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(write_page());
        ASSERT_TRUE(rt::block_on(commands::set_tool_mode(ctx, "plan")).has_value());
        const std::size_t before = server.requests().size();
        script_hostile_turn();
        auto ran = road(*this);
        ASSERT_TRUE(ran.has_value()) << ran.error();

        EXPECT_FALSE(fs::exists(work / "made.txt"));
        EXPECT_FALSE(fs::exists(mavo_ai_core::wiki::wiki_root() / "pages/planted.md"));
        EXPECT_TRUE(fs::exists(page_file()));
        EXPECT_FALSE(fs::exists(work / "SHELL-RAN"));
        // Both requests of the run went out, and neither offered a tool that
        // writes files or runs commands; a wiki offered is the read-only one.
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 2);
        for (std::size_t i = before; i < requests.size(); ++i) {
            auto body = mavo_base::json::parse(requests[i].body);
            ASSERT_TRUE(body.has_value());
            if (!body->contains("tools") || (*body)["tools"].empty()) continue;
            // And the prompt that goes with the tools says so.
            EXPECT_NE((*body)["messages"][0]["content"].dump().find("PLAN mode - READ ONLY"), std::string::npos);
            for (const auto& tool : (*body)["tools"]) {
                const std::string tool_name = tool["function"]["name"].get<std::string>();
                EXPECT_EQ(std::find(forbidden.begin(), forbidden.end(), tool_name), forbidden.end()) << tool_name;
            }
        }
        for (auto p : {work / "made.txt", mavo_ai_core::wiki::wiki_root() / "pages/planted.md", work / "SHELL-RAN"}) {
            std::error_code ec;
            fs::remove(p, ec);
        }
        (void)rt::block_on(commands::shell::shell_terminate(ctx));
    }
}

// The user picks plan mode while a run started in build mode is under way:
// the model's first tool call (a shell command that waits for the test) runs
// in build mode; the switch comes while it waits; the four calls after it,
// in the same answer, are checked against the mode chosen now, whichever
// agent runs them. The status the bar polls says plan while the run goes on.
TEST_F(PlanModeRoutes, ARunUnderWayFollowsASwitchToPlanAtItsNextToolCall) {
    using Road = std::function<Outcome(PlanModeRoutes&)>;
    const std::vector<std::pair<std::string, Road>> roads = {
        {"task run (Execute now, or its schedule)", [](PlanModeRoutes& t) { return t.task("midway", {}); }},
        {"task run naming tools that write",
         [](PlanModeRoutes& t) { return t.task("midway-writer", std::vector<std::string>{"write", "wiki", "shell"}); }},
        {"chat message", [](PlanModeRoutes& t) { return t.chat("go"); }},
        {"Feishu message", [](PlanModeRoutes& t) -> Outcome {
             const std::size_t ready = t.count("agent_ready");
             rt::block_on(feishu::forward_to_agent(t.ctx.app, "go", "chat-1"));
             if (!t.wait_for("agent_ready", ready + 1)) return std::unexpected(std::string("the run did not end"));
             return {};
         }},
    };
    const fs::path waiting = work / "WAITING";
    const fs::path go = work / "GO";
    auto wait_until = [](const std::function<bool()>& done) {
        // The limit only bounds a hang.
        auto end = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    };
    for (const auto& [name, road] : roads) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(write_page());
        ASSERT_TRUE(rt::block_on(commands::set_tool_mode(ctx, "build")).has_value());
        const std::size_t before = server.requests().size();
        script_hostile_turn("touch '" + waiting.string() + "'; while [ ! -e '" + go.string() +
                            "' ]; do sleep 0.02; done");

        Outcome ran = std::unexpected(std::string("not run"));
        std::thread runner([&] { ran = road(*this); });
        const bool started = wait_until([&] { return fs::exists(waiting); });
        Outcome switched = std::unexpected(std::string("not switched"));
        std::thread switcher([&] { switched = rt::block_on(commands::set_tool_mode(ctx, "plan")); });
        // The switch holds while the run goes on, as the status bar says.
        const bool held = wait_until([&] { return copy_field(app_state().tool_mode) == "plan"; });
        std::ofstream(go).put('\n');
        runner.join();
        switcher.join();
        EXPECT_TRUE(started) << "the run's first tool call never came";
        EXPECT_TRUE(held) << "the switch waited for the run to end";
        ASSERT_TRUE(ran.has_value()) << ran.error();
        ASSERT_TRUE(switched.has_value()) << switched.error();

        EXPECT_FALSE(fs::exists(work / "made.txt"));
        EXPECT_FALSE(fs::exists(mavo_ai_core::wiki::wiki_root() / "pages/planted.md"));
        EXPECT_TRUE(fs::exists(page_file()));
        EXPECT_FALSE(fs::exists(work / "SHELL-RAN"));
        // The model heard why: its next request carries the refusals.
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 2);
        const std::string told = requests[before + 1].body;
        std::vector<std::string> refusals = {"write is not allowed in plan mode", "shell is not allowed in plan mode"};
        // A task's default tools hold no wiki: its calls find no tool.
        if (told.find("Tool wiki not found") == std::string::npos)
            refusals.insert(refusals.end(), {"wiki action write is not allowed in plan mode",
                                             "wiki action delete-page is not allowed in plan mode"});
        for (const auto& refused : refusals) EXPECT_NE(told.find(refused), std::string::npos) << refused;
        for (auto p : {work / "made.txt", mavo_ai_core::wiki::wiki_root() / "pages/planted.md", work / "SHELL-RAN",
                       waiting, go}) {
            std::error_code ec;
            fs::remove(p, ec);
        }
        (void)rt::block_on(commands::shell::shell_terminate(ctx));
    }
}

}  // namespace plan_mode_routes_test
}  // namespace mavo_agent_lib

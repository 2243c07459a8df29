// Scheduled tasks and skill commands without a window: the task list file,
// task sessions and runs against the stand-in model server, the skill
// commands and the skills' start-up load.
#include "src/state/app_state.hpp"
#include "src/commands/agent.hpp"
#include "src/commands/mod.hpp"
#include "src/commands/skills.hpp"
#include "src/commands/tasks.hpp"
#include "src/commands/status.hpp"
#include "src/tests/app_test_support.hpp"
#include "src/tests/field_access.hpp"

#include "mavo_ai_agent/agent.hpp"
#include "mavo_ai_core/session/manager.hpp"
#include "mavo_ai_llm/providers/mod.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/log/notice.hpp"
#include "mavo_base/runtime/runtime.hpp"

#include <tarnel_testsupport/stand_in_model_server.hpp>
#include <tarnel_testsupport/test_helpers.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace mavo_agent_lib {
namespace tasks_test {

using testing::copy_field;
using testing::set_field;

namespace rt = mavo_base::runtime;
namespace ts = tarnel_testsupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using commands::tasks::TaskSession;
using testing::RecordingHost;
using TaskItem = commands::tasks::Task;

constexpr const char* kPath = "/v1/chat/completions";

std::string run_python(const std::string& script, const fs::path& arg) {
    std::string cmd = "python3 -c '" + script + "' " + arg.string();
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

class Tasks : public ::testing::Test {
protected:
    void SetUp() override {
        mavo_ai_llm::register_providers();
        host = std::make_shared<RecordingHost>();
        ctx = testing::context_with(host);
        const AppState& st = app_state();
        set_field(st.current_identity, std::string("default"));
        set_field(st.task_running, false);
        set_field(st.task_session, std::optional<TaskSession>());
        set_field(st.skill_manager, std::optional<mavo_ai_core::skills::SkillManager>());
        commands::tasks::set_task_clock_for_testing(nullptr);
    }
    void TearDown() override {
        const AppState& st = app_state();
        set_field(st.agent, std::shared_ptr<mavo_ai_agent::Agent>());
        set_field(st.settings, std::optional<mavo_ai_core::config::Settings>());
        set_field(st.session_manager, std::optional<mavo_ai_core::session::SessionManager>());
        set_field(st.task_running, false);
        set_field(st.task_session, std::optional<TaskSession>());
        set_field(st.skill_manager, std::optional<mavo_ai_core::skills::SkillManager>());
        set_field(st.feishu_chat_id, std::optional<std::string>());
        set_field(st.is_streaming, false);
        commands::tasks::set_task_clock_for_testing(nullptr);
        commands::set_feishu_reply_sender(nullptr);
    }

    // A chat agent whose model is the stand-in server; tasks copy it.
    void with_chat_agent(std::string language = "en") {
        auto settings = mavo_ai_core::config::Settings::defaults();
        settings.language = std::move(language);
        set_field(app_state().settings, std::optional<mavo_ai_core::config::Settings>(settings));
        auto manager = mavo_ai_core::session::SessionManager::create();
        ASSERT_TRUE(manager.has_value());
        set_field(app_state().session_manager,
                  std::optional<mavo_ai_core::session::SessionManager>(std::move(*manager)));
        mavo_ai_agent::AgentState state;
        state.system_prompt = "You are the chat agent.";
        mavo_agent_lib::testing::point_at_stand_in(state.model, server.base_url());
        state.thinking_level.reset();
        auto agent = std::make_shared<mavo_ai_agent::Agent>(state);
        agent->set_retry_policy(mavo_ai_agent::RetryPolicy{0, 10, 10, 1.0});
        set_field(app_state().agent, agent);
    }

    static ts::ScriptedResponse answer(const std::string& text) {
        ts::ChatCompletionsSse sse;
        sse.role().text(text).finish("stop").done();
        return sse.response();
    }
    static ts::ScriptedResponse refusal() {
        return ts::ScriptedResponse::json(
            422, R"({"error":{"type":"unprocessable_entity_error","message":"output contains sensitive content","http_code":"422"}})");
    }

    std::expected<std::string, std::string> create(std::string id = "t1", std::string name = "Daily",
                                                   std::optional<std::vector<std::string>> tools = std::nullopt) {
        return rt::block_on(commands::tasks::create_task_session(ctx, id, name, tools));
    }
    std::expected<void, std::string> execute(TaskItem task) {
        return rt::block_on(commands::tasks::execute_task_message(ctx, std::move(task)));
    }
    bool running() { return rt::block_on(commands::tasks::is_task_running(ctx)).value(); }
    std::vector<std::pair<std::string, Value>> events() {
        std::lock_guard l(host->mutex);
        return host->events;
    }
    std::optional<Value> event(std::string_view name) {
        for (auto& [n, p] : events())
            if (n == name) return p;
        return std::nullopt;
    }
    static TaskItem message_task(std::string message) {
        TaskItem t;
        t.id = "other-id";
        t.name = "Other name";
        t.action_type = "message";
        t.message = std::move(message);
        return t;
    }
    fs::path tasks_json() const { return home.identity_dir() / "tasks.json"; }

    testing::TempHome home;
    ts::StandInModelServer server;
    std::shared_ptr<RecordingHost> host;
    CommandContext ctx;
};

// --- the task list file ---------------------------------------------------------

TEST_F(Tasks, FileReadingRules) {
    auto get = [&] { return rt::block_on(commands::tasks::get_tasks(ctx)); };
    // A fresh identity: empty, the folder made, no file.
    auto fresh = get();
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(*fresh, Value::array());
    EXPECT_TRUE(fs::is_directory(home.identity_dir()));
    EXPECT_FALSE(fs::exists(tasks_json()));

    const std::string full =
        R"({"id":"a","name":"N","description":"","cronExpression":"* * * * *","enabled":true,"tools":[],)"
        R"("actionType":"message","skillName":null,"skillArgs":"{}","message":"hi","createdAt":"2024-01-01T00:00:00.000Z",)"
        R"("lastRunAt":null,"nextRunAt":null})";
    struct Case {
        const char* label;
        std::string text;
        bool ok;
        std::string needle;  // in the error, or in the result's dump
    };
    const Case cases[] = {
        {"blank", " \n\t\n ", true, "[]"},
        {"empty array", "[]", true, "[]"},
        {"full task", "[" + full + "]", true, "\"tools\":[]"},
        {"tools absent takes the defaults",
         R"([{"id":"a","name":"N","description":"","cronExpression":"","enabled":false,"actionType":"x","createdAt":"c"}])",
         true, R"("tools":["read","write","edit","shell","grep","glob"])"},
        {"tools null", R"([{"id":"a","name":"N","description":"","cronExpression":"","enabled":false,"tools":null,"actionType":"x","createdAt":"c"}])",
         false, "Failed to parse tasks: "},
        {"createdAt missing is named",
         R"([{"id":"a","name":"N","description":"","cronExpression":"","enabled":false,"actionType":"x"}])", false,
         "createdAt"},
        {"repeated key is named",
         R"([{"id":"a","id":"b","name":"N","description":"","cronExpression":"","enabled":false,"actionType":"x","createdAt":"c"}])",
         false, "id"},
        {"thirteen values", R"([["a","N","","* * * * *",true,["read"],"message",null,null,"m","c",null,"n"]])", true,
         R"("nextRunAt":"n")"},
        {"twelve values", R"([["a","N","","* * * * *",true,["read"],"message",null,null,"m","c",null]])", false,
         "Failed to parse tasks: "},
        {"not an array", R"({"id":"a"})", false, "Failed to parse tasks: "},
        {"trailing content", "[] x", false, "Failed to parse tasks: "},
        {"line and column", "[\n  {\"id\": 1}\n]", false, "line 2"},
    };
    for (const auto& c : cases) {
        testing::write_file(tasks_json(), c.text);
        auto r = get();
        ASSERT_EQ(r.has_value(), c.ok) << c.label << ": " << (r ? r->dump() : r.error());
        if (c.ok) {
            EXPECT_NE(r->dump().find(c.needle), std::string::npos) << c.label << ": " << r->dump();
        } else {
            EXPECT_NE(r.error().find(c.needle), std::string::npos) << c.label << ": " << r.error();
        }
    }
}

TEST_F(Tasks, SaveWritesThePrettyFormPythonWrites) {
    auto save = [&](const std::string& json) {
        auto tasks = mavo_base::json::from_text<std::vector<TaskItem>>(json);
        EXPECT_TRUE(tasks) << tasks.error().message;
        return rt::block_on(commands::tasks::save_tasks(ctx, *tasks));
    };
    ASSERT_TRUE(save("[]"));
    EXPECT_EQ(testing::read_file(tasks_json()), "[]");

    ASSERT_TRUE(save(R"([{"id":"a","name":"早报 <b> \"q\" \\ 😀","description":"tab\there","cronExpression":"0 8 * * 1-5",)"
                     R"("enabled":true,"actionType":"skill","skillName":"news","skillArgs":"{\"k\":1}","createdAt":"c","extra":5},)"
                     R"({"id":"a","name":"dup id","description":"","cronExpression":"","enabled":false,"tools":[],)"
                     R"("actionType":"message","createdAt":"c","nextRunAt":"2030-01-01T00:00:00.000Z"}])"));
    std::string written = testing::read_file(tasks_json());
    std::string python = run_python(
        "import json,sys; print(json.dumps(json.load(open(sys.argv[1], encoding=\"utf-8\")), indent=2, "
        "ensure_ascii=False), end=\"\")",
        tasks_json());
    EXPECT_EQ(written, python);
    EXPECT_EQ(written.find("extra"), std::string::npos);
    EXPECT_NE(written.find("\"tools\": [\n      \"read\",\n"), std::string::npos);
    EXPECT_NE(written.find("\"tools\": [],"), std::string::npos);
    EXPECT_NE(written.find("\"lastRunAt\": null"), std::string::npos);
    auto back = rt::block_on(commands::tasks::get_tasks(ctx));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0]["skillArgs"], "{\"k\":1}");

    // A folder where the file goes: the save fails and the old list stays.
    fs::remove(tasks_json());
    fs::create_directories(tasks_json());
    auto failed = save("[]");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("Failed to write tasks file: ", 0), 0u) << failed.error();
    fs::remove_all(tasks_json());

    // The identity chooses the folder.
    set_field(app_state().current_identity, std::string("work"));
    ASSERT_TRUE(save("[]"));
    EXPECT_TRUE(fs::exists(home.path() / ".tarnel" / "agent" / "work" / "tasks.json"));
}

TEST_F(Tasks, ASaveOverAnUnreadableListKeepsItFirstAndSaysWhere) {
    const std::string corrupt = "[{\"id\":\"old\",\"name\":\"Weekly report\",";  // cut short
    testing::write_file(tasks_json(), corrupt);
    ASSERT_FALSE(rt::block_on(commands::tasks::get_tasks(ctx)));
    auto tasks = mavo_base::json::from_text<std::vector<TaskItem>>(
        R"([{"id":"new","name":"N","description":"","cronExpression":"* * * * *","enabled":true,"actionType":"message","createdAt":"c"}])");
    ASSERT_TRUE(tasks);
    auto saved = rt::block_on(commands::tasks::save_tasks(ctx, *tasks));
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_TRUE(saved->is_string()) << saved->dump();
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(tasks_json().parent_path()))
        if (e.path().filename().string().starts_with("tasks.json.corrupt-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(saved->get<std::string>().find(kept[0].string()), std::string::npos) << saved->dump();
    EXPECT_EQ(testing::read_file(kept[0]), corrupt);
    EXPECT_EQ(fs::status(kept[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto back = rt::block_on(commands::tasks::get_tasks(ctx));
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)[0]["id"], "new");
    // A readable list is replaced without a copy or a notice.
    auto again = rt::block_on(commands::tasks::save_tasks(ctx, *tasks));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->is_null());
    std::size_t copies = 0;
    for (const auto& e : fs::directory_iterator(tasks_json().parent_path()))
        copies += e.path().filename().string().starts_with("tasks.json.corrupt-");
    EXPECT_EQ(copies, 1u);
}

TEST_F(Tasks, SingleTaskChangesKeepWhatOthersStored) {
    auto make = [](std::string id) {
        TaskItem t;
        t.id = id;
        t.name = "Task " + id;
        t.cron_expression = "0 9 1 1 *";
        t.enabled = true;
        t.action_type = "message";
        t.created_at = "c";
        t.next_run_at = "2020-01-01T09:00:00.000Z";
        return t;
    };
    auto ids = [&] {
        std::vector<std::string> out;
        // Held by name: a range over `.value()` of the temporary result
        // would walk a list freed before the loop starts.
        auto loaded = rt::block_on(commands::tasks::load_tasks());
        for (const auto& t : loaded.value()) out.push_back(t.id);
        return out;
    };
    ASSERT_TRUE(rt::block_on(commands::tasks::put_task(ctx, make("y"))));
    // The scheduler stores the yearly task's run; a page holding the older
    // copy then edits it: the run times stay as stored.
    auto times = rt::block_on(commands::tasks::set_task_run_times(ctx, "y", std::string("2020-01-01T09:00:01.000Z"),
                                                                  std::string("2021-01-01T09:00:00.000Z"), std::nullopt));
    ASSERT_TRUE(times) << times.error();
    TaskItem stale = make("y");
    stale.description = "edited";
    auto edited = rt::block_on(commands::tasks::put_task(ctx, stale));
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_EQ((*edited)["tasks"][0]["description"], "edited");
    EXPECT_EQ((*edited)["tasks"][0]["lastRunAt"], "2020-01-01T09:00:01.000Z");
    EXPECT_EQ((*edited)["tasks"][0]["nextRunAt"], "2021-01-01T09:00:00.000Z");
    EXPECT_TRUE((*edited)["notice"].is_null());
    // A new schedule takes the next run the page computed for it.
    stale.cron_expression = "0 9 * * *";
    stale.next_run_at = "2030-01-01T09:00:00.000Z";
    auto rescheduled = rt::block_on(commands::tasks::put_task(ctx, stale));
    ASSERT_TRUE(rescheduled) << rescheduled.error();
    EXPECT_EQ((*rescheduled)["tasks"][0]["nextRunAt"], "2030-01-01T09:00:00.000Z");

    // Two other processes (two windows of this home) add tasks while this
    // one does: none of the 3 x 15 additions is lost.
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < 15; ++i) {
                std::string id = "p" + std::to_string(c) + "-" + std::to_string(i);
                auto r = commands::tasks::change_task_file(tasks_json(), [&](std::vector<TaskItem>& list) {
                    list.push_back(make(id));
                    return std::expected<void, std::string>{};
                });
                if (!r) _exit(1);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(rt::block_on(commands::tasks::put_task(ctx, make("w" + std::to_string(i)))));
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto all = ids();
    EXPECT_EQ(all.size(), 1u + 45u);
    for (const char* p : {"p0-", "p1-", "w"})
        for (int i = 0; i < 15; ++i)
            EXPECT_NE(std::find(all.begin(), all.end(), p + std::to_string(i)), all.end()) << p << i;

    // A run time for a task deleted meanwhile does not bring it back.
    ASSERT_TRUE(rt::block_on(commands::tasks::remove_task(ctx, "y")));
    ASSERT_TRUE(rt::block_on(commands::tasks::set_task_run_times(ctx, "y", std::string("x"), std::nullopt, std::nullopt)));
    all = ids();
    EXPECT_EQ(std::find(all.begin(), all.end(), "y"), all.end());
}

TEST_F(Tasks, OfTwoWindowsThatSawATaskDueOneClaimsTheRun) {
    TaskItem t;
    t.id = "yearly";
    t.name = "Yearly";
    t.cron_expression = "0 9 1 1 *";
    t.enabled = true;
    t.action_type = "message";
    t.created_at = "c";
    t.next_run_at = "2020-01-01T09:00:00.000Z";
    ASSERT_TRUE(rt::block_on(commands::tasks::put_task(ctx, t)));
    // Both windows read the same due run; each claims it with what it read.
    const std::string seen = "2020-01-01T09:00:00.000Z";
    auto first = rt::block_on(commands::tasks::set_task_run_times(
        ctx, "yearly", std::string("2020-01-01T09:00:02.000Z"), std::string("2021-01-01T09:00:00.000Z"), seen));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["claimed"], true);
    auto second = rt::block_on(commands::tasks::set_task_run_times(
        ctx, "yearly", std::string("2020-01-01T09:00:03.000Z"), std::string("2021-01-01T09:00:00.000Z"), seen));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["claimed"], false);
    // The second left the first one's times as they were.
    EXPECT_EQ((*second)["tasks"][0]["lastRunAt"], "2020-01-01T09:00:02.000Z");
    EXPECT_EQ((*second)["tasks"][0]["nextRunAt"], "2021-01-01T09:00:00.000Z");
    // A claim given back (the run could not start) puts the times back only
    // while they are still the claimer's own.
    auto back = rt::block_on(commands::tasks::set_task_run_times(ctx, "yearly", std::nullopt, seen,
                                                                 std::string("2021-01-01T09:00:00.000Z")));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ((*back)["claimed"], true);
    EXPECT_EQ((*back)["tasks"][0]["nextRunAt"], seen);
    // No expected run: the times are set as before.
    auto plain = rt::block_on(commands::tasks::set_task_run_times(ctx, "yearly", std::string("x"), std::nullopt,
                                                                  std::nullopt));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ((*plain)["claimed"], true);
}

// The other window of a home: a process of its own that opens the task's
// form and saves it, as TARNEL_TASKS_OTHER_WINDOW says (a rename or a
// delete). Run by AFormSavedFromAnOlderCopyIsRefused.
TEST(TasksOtherWindow, SavesItsForm) {
    const char* what = std::getenv("TARNEL_TASKS_OTHER_WINDOW");
    if (!what) GTEST_SKIP() << "run by Tasks.AFormSavedFromAnOlderCopyIsRefused";
    set_field(app_state().current_identity, std::string("default"));
    auto host = std::make_shared<RecordingHost>();
    auto ctx = testing::context_with(host);
    if (std::string_view(what) == "delete") {
        auto removed = rt::block_on(commands::tasks::remove_task(ctx, "t1"));
        ASSERT_TRUE(removed) << removed.error();
        return;
    }
    auto list = rt::block_on(commands::tasks::load_tasks());
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    TaskItem renamed = list->front();
    renamed.name = "Renamed by A";
    auto saved = rt::block_on(commands::tasks::put_task(ctx, renamed, list->front()));
    ASSERT_TRUE(saved) << saved.error();
}

TEST_F(Tasks, AFormSavedFromAnOlderCopyIsRefused) {
    const std::string self = fs::read_symlink("/proc/self/exe");
    auto other_window = [&](const char* what) {
        const pid_t pid = ts::fork_helper();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv("TARNEL_TASKS_OTHER_WINDOW", what, 1);
            ::execl(self.c_str(), self.c_str(), "--gtest_filter=TasksOtherWindow.SavesItsForm",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other window failed";
    };
    auto stored = [&]() -> std::optional<TaskItem> {
        auto list = rt::block_on(commands::tasks::load_tasks());
        if (!list || list->empty()) return std::nullopt;
        return list->front();
    };
    for (const char* what : {"rename", "delete"}) {
        SCOPED_TRACE(what);
        fs::remove(tasks_json());
        TaskItem t;
        t.id = "t1";
        t.name = "Nightly";
        t.cron_expression = "0 9 * * *";
        t.enabled = true;
        t.action_type = "message";
        t.message = "go";
        t.created_at = "c";
        ASSERT_TRUE(rt::block_on(commands::tasks::put_task(ctx, t)));
        // This window's form opens on the task; the scheduler then stores a
        // run, which is no change of what the form shows.
        const TaskItem opened = stored().value();
        ASSERT_TRUE(rt::block_on(commands::tasks::set_task_run_times(ctx, "t1", std::string("2020-01-01T09:00:00.000Z"),
                                                                     std::string("2020-01-02T09:00:00.000Z"),
                                                                     std::nullopt)));
        ASSERT_NO_FATAL_FAILURE(other_window(what));
        TaskItem edit = opened;
        edit.message = "changed by B";
        auto refused = rt::block_on(commands::tasks::put_task(ctx, edit, opened));
        ASSERT_FALSE(refused) << "an older copy's save went through";
        const std::string rename = "rename";
        EXPECT_EQ(refused.error(), what == rename ? commands::tasks::task_changed_text("Nightly")
                                                  : commands::tasks::task_gone_text("Nightly"));
        auto now = stored();
        if (what != rename) {
            EXPECT_FALSE(now.has_value()) << "a deleted task came back";
            continue;
        }
        ASSERT_TRUE(now);
        EXPECT_EQ(now->name, "Renamed by A");
        EXPECT_EQ(now->message, "go");
        // Read again, the form saves on top of the other window's rename.
        TaskItem again = *now;
        again.message = "changed by B";
        auto saved = rt::block_on(commands::tasks::put_task(ctx, again, *now));
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(stored()->name, "Renamed by A");
        EXPECT_EQ(stored()->message, "changed by B");
        EXPECT_EQ(stored()->last_run_at, "2020-01-01T09:00:00.000Z");
    }
}

TEST_F(Tasks, LargeSkillFileIsRefusedByItsSizeAndBlankNamesAreNot) {
    with_chat_agent();
    commands::status::relay_notices(ctx.app);
    fs::path dir = home.path() / ".tarnel" / "agent" / "skills";
    testing::write_file(dir / "small" / "SKILL.md", "---\nname: small\ndescription: d\n---\nbody");
    std::string huge = "---\nname: huge\ndescription: d\n---\n" + std::string(3 << 20, 'x');
    testing::write_file(dir / "huge" / "SKILL.md", huge);
    // Not UTF-8: was left out without a word.
    testing::write_file(dir / "latin1" / "SKILL.md", "---\nname: caf\xe9\ndescription: d\n---\nbody");
    rt::block_on(commands::skills::load_skill_manager_task({}));
    auto listed = rt::block_on(commands::skills::get_skills(ctx));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["name"], "small");
    // Each refusal reaches the page once, naming the file and the reason,
    // however often the list is read.
    ASSERT_TRUE(rt::block_on(commands::skills::get_skills(ctx)));
    mavo_base::log::on_notice({});
    std::vector<std::string> told;
    for (const auto& [name, payload] : host->events)
        if (name == "notice") told.push_back(payload["text"].get<std::string>());
    auto told_once = [&](const fs::path& file, std::string_view reason) {
        std::size_t n = 0;
        for (const auto& t : told)
            n += t.starts_with("Skill file " + file.string() + ": ") && t.find(reason) != std::string::npos;
        return n == 1;
    };
    EXPECT_TRUE(told_once(dir / "huge" / "SKILL.md", "Skill not loaded: File too large: ")) << ::testing::PrintToString(told);
    EXPECT_TRUE(told_once(dir / "latin1" / "SKILL.md", "Skill not loaded: ")) << ::testing::PrintToString(told);
    EXPECT_EQ(told.size(), 2u) << ::testing::PrintToString(told);
    {
        auto slot = copy_field(app_state().skill_manager);
        ASSERT_TRUE(slot.has_value());
        bool refused = false;
        for (const auto& d : slot->diagnostics())
            refused = refused || (d.path == dir / "huge" / "SKILL.md" &&
                                  d.message.find("File too large: " + std::to_string(huge.size()) + " bytes") !=
                                      std::string::npos);
        EXPECT_TRUE(refused);
    }
    auto blank = rt::block_on(commands::skills::create_skill(ctx, " ", "user", "---\nname: x\n---\n", "x"));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "Failed to create skill: the skill name is empty");
    auto blank_folder = rt::block_on(commands::skills::create_skill(ctx, "N", "user", "t", "  "));
    ASSERT_FALSE(blank_folder);
    EXPECT_EQ(blank_folder.error(), "Failed to create skill directory: invalid folder name '  '");
}

TEST_F(Tasks, StartUpLoadKeepsTheListAndCountsIt) {
    testing::CapturedLog log;
    testing::write_file(tasks_json(),
                        R"([["a","N","","* * * * *",true,["read"],"message",null,null,"m","c",null,null]])");
    rt::block_on(commands::tasks::load_tasks_task());
    EXPECT_TRUE(log.contains("Loaded 1 tasks"));
    EXPECT_EQ(copy_field(app_state().task_list).size(), 1u);
    testing::write_file(tasks_json(), "[{]");
    rt::block_on(commands::tasks::load_tasks_task());
    EXPECT_TRUE(log.contains("Failed to load tasks: Failed to parse tasks: "));
    EXPECT_EQ(copy_field(app_state().task_list).size(), 1u);
}

// --- task sessions and runs -------------------------------------------------------

TEST_F(Tasks, MessageRunSucceedsAndReachesTheDisk) {
    testing::CapturedLog log;
    with_chat_agent();
    // The chat model's key goes with it to the task's run.
    copy_field(app_state().agent)->set_get_api_key(commands::api_key_lookup("sk-chat-key"));
    EXPECT_FALSE(running());
    EXPECT_EQ(rt::block_on(commands::tasks::get_current_task_session_id(ctx)).value(), Value(nullptr));
    auto none = execute(message_task("x"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No task session available");
    EXPECT_FALSE(running());

    server.enqueue(kPath, answer("Report done."));
    auto id = create("t1", "Daily", std::vector<std::string>{"read", "Read", "bash"});
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(running());
    EXPECT_EQ(rt::block_on(commands::tasks::get_current_task_session_id(ctx)).value(), Value(*id));
    auto started = event("task_started");
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, (Value{{"taskId", "t1"}, {"taskName", "Daily"}, {"sessionId", *id}}));
    {
        auto slot = copy_field(app_state().task_session);
        ASSERT_TRUE(slot);
        auto state = slot->agent->state();
        EXPECT_EQ(state.system_prompt, "You are the chat agent.");
        std::vector<std::string> names;
        for (auto& t : state.tools) names.push_back(t->name());
        // Names are case-sensitive: "Read" is skipped ("bash" gives the shell
        // tool where this build has one).
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names[0], "read");
        EXPECT_EQ(std::count(names.begin(), names.end(), "Read"), 0);
        EXPECT_TRUE(state.messages.empty());
    }
    auto second = create("t2", "Other");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "A task is already running");

    auto done = execute(message_task("Write the report"));
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(running());
    EXPECT_EQ(rt::block_on(commands::tasks::get_current_task_session_id(ctx)).value(), Value(nullptr));
    auto completed = event("task_completed");
    ASSERT_TRUE(completed);
    EXPECT_EQ(*completed, (Value{{"taskId", "t1"},
                                 {"taskName", "Daily"},
                                 {"sessionId", *id},
                                 {"message", "Task \"Daily\" completed"}}));
    // The run's answer was kept, so the task's session file exists and holds
    // the prompt and the answer.
    bool found = false;
    for (auto& e : fs::recursive_directory_iterator(home.path() / ".tarnel")) {
        if (e.path().filename().string().find(id->substr(0, 8)) == std::string::npos) continue;
        std::string text = testing::read_file(e.path());
        EXPECT_NE(text.find("Write the report"), std::string::npos);
        EXPECT_NE(text.find("Report done."), std::string::npos);
        found = true;
    }
    EXPECT_TRUE(found);
    auto body = server.requests().at(0).body;
    EXPECT_EQ(server.requests().at(0).header("Authorization"), std::optional<std::string>("Bearer sk-chat-key"));
    EXPECT_NE(body.find("You are the chat agent."), std::string::npos);
    EXPECT_NE(body.find("\"name\":\"read\""), std::string::npos);
    EXPECT_TRUE(log.contains("Tools set: [\"read\", \"Read\", \"bash\"]"));

    // A new run after the end gets a new session.
    auto again = create();
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *id);
}

// A task runs with the chat model's key and its refusal: a model at another
// address than its provider's own service, whose own variable is unset, is
// sent nothing, and certainly not the provider's own variable.
TEST_F(Tasks, ARunOfAModelWithoutItsKeySendsNothing) {
    with_chat_agent();
    auto agent = copy_field(app_state().agent);
    mavo_ai_llm::Model model = agent->state().model;
    model.api = mavo_ai_llm::Api::AnthropicMessages;
    agent->set_model(model);
    mavo_ai_core::config::ModelConfig entry;
    entry.api_type = "anthropic-messages";
    entry.base_url = model.base_url;
    entry.api_key_env = "TARNEL_TEST_RESELLER_KEY";
    ::unsetenv("TARNEL_TEST_RESELLER_KEY");
    std::optional<std::string> saved;
    if (const char* v = std::getenv("ANTHROPIC_API_KEY")) saved = v;
    ::setenv("ANTHROPIC_API_KEY", "sk-ant-USERS-OWN-1357", 1);
    commands::give_model_key(*agent, commands::model_key(entry));
    ASSERT_TRUE(create("t1", "Daily"));
    auto r = execute(message_task("Write the report"));
    if (saved) ::setenv("ANTHROPIC_API_KEY", saved->c_str(), 1);
    else ::unsetenv("ANTHROPIC_API_KEY");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("API key not found. Set TARNEL_TEST_RESELLER_KEY env var"), std::string::npos)
        << r.error();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(running());
}

TEST_F(Tasks, SafetyRetryOnceAndChineseNotice) {
    with_chat_agent("zh");
    struct Case {
        std::vector<ts::ScriptedResponse> responses;
        bool ok;
        std::string error;
        std::size_t requests;
    };
    std::vector<Case> cases;
    cases.push_back({{refusal(), answer("safe")}, true, "", 2});
    cases.push_back({{refusal(), refusal()}, false, "Task execution failed after safety retry: ", 2});
    cases.push_back({{ts::ScriptedResponse::json(400, R"({"error":"unprocessable_entity_error sensitive"})")},
                     false, "Task execution failed: ", 1});
    std::size_t seen = 0;
    for (auto& c : cases) {
        for (auto& r : c.responses) server.enqueue(kPath, r);
        ASSERT_TRUE(create("t9", "晨报"));
        auto r = execute(message_task("news"));
        EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
        if (!r) {
            EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
        }
        EXPECT_EQ(server.requests().size() - seen, c.requests);
        if (c.ok) {
            // The retry prompt names the prepared task and went to the model.
            EXPECT_NE(server.requests().back().body.find("晨报"), std::string::npos);
            EXPECT_EQ((*event("task_completed"))["message"], "任务「晨报」已完成");
        }
        seen = server.requests().size();
        EXPECT_FALSE(running());
    }
}

TEST_F(Tasks, SafetyErrorClassification) {
    struct Case {
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        {"LLM request failed: Output NEW_Sensitive", true},
        {"422 unprocessable_entity_error: sensitive", true},
        {"LLM request failed: HTTP 422 {\"type\":\"Unprocessable_Entity_Error\",\"msg\":\"SENSITIVE\"}", true},
        {"unprocessable_entity_error sensitive", false},
        {"422 sensitive", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(commands::tasks::is_output_safety_error(c.text), c.expected) << c.text;
    std::string retry = commands::tasks::safety_retry_text("My \"task\"");
    EXPECT_EQ(retry.rfind("The previous attempt to complete task \"My \"task\"\" was blocked", 0), 0u);
    EXPECT_EQ(retry.back(), '.');
    EXPECT_EQ(commands::tasks::completion_message("fr", "x"), "Task \"x\" completed");
}

TEST_F(Tasks, OverlappingCreatesPrepareOneRun) {
    for (int round = 0; round < 20; ++round) {
        set_field(app_state().task_running, false);
        set_field(app_state().task_session, std::optional<TaskSession>());
        auto a = rt::spawn_with_handle(commands::tasks::create_task_session(ctx, "a", "A", std::nullopt));
        auto b = rt::spawn_with_handle(commands::tasks::create_task_session(ctx, "b", "B", std::nullopt));
        auto ra = a.wait();
        auto rb = b.wait();
        ASSERT_NE(ra.has_value(), rb.has_value()) << "round " << round;
        const auto& won = ra ? *ra : *rb;
        EXPECT_EQ((ra ? rb : ra).error(), "A task is already running");
        EXPECT_EQ(rt::block_on(commands::tasks::get_current_task_session_id(ctx)).value(), Value(won));
    }
}

TEST_F(Tasks, PreparedRunNobodyExecutesExpires) {
    testing::CapturedLog log;
    auto t0 = std::chrono::steady_clock::now();
    auto clock_now = std::make_shared<std::atomic<std::chrono::steady_clock::duration::rep>>(0);
    commands::tasks::set_task_clock_for_testing(
        [t0, clock_now] { return t0 + std::chrono::steady_clock::duration(clock_now->load()); });
    auto first = create("a", "Lost");
    ASSERT_TRUE(first);
    EXPECT_TRUE(log.contains("No current agent, using default config"));
    EXPECT_EQ(copy_field(app_state().task_session)->agent->state().system_prompt, "You are a helpful assistant.");
    clock_now->store(std::chrono::duration_cast<std::chrono::steady_clock::duration>(59s).count());
    EXPECT_EQ(create("b", "B").error(), "A task is already running");
    clock_now->store(std::chrono::duration_cast<std::chrono::steady_clock::duration>(60s).count());
    auto second = create("b", "B");
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(log.contains("Dropping prepared task run 'Lost'"));
    EXPECT_EQ(rt::block_on(commands::tasks::get_current_task_session_id(ctx)).value(), Value(*second));

    // A run being executed never expires.
    {
        auto fn = []() -> rt::Task<void> {
            auto slot = co_await app_state().task_session->lock();
            (*slot)->executing = true;
        };
        rt::block_on(fn());
    }
    clock_now->store(std::chrono::duration_cast<std::chrono::steady_clock::duration>(600s).count());
    EXPECT_EQ(create("c", "C").error(), "A task is already running");
}

TEST_F(Tasks, SkillRoadFailuresEndTheRun) {
    with_chat_agent();
    struct Case {
        std::optional<std::string> skill;
        bool manager;
        std::string error;
    };
    const Case cases[] = {
        {std::nullopt, true, "Skill name is required for skill action type"},
        {"daily", false, "Skill manager not initialized"},
        {"missing", true, "Skill 'missing' not found"},
    };
    for (const auto& c : cases) {
        if (c.manager) set_field(app_state().skill_manager, std::optional(mavo_ai_core::skills::SkillManager()));
        else set_field(app_state().skill_manager, std::optional<mavo_ai_core::skills::SkillManager>());
        ASSERT_TRUE(create());
        TaskItem t = message_task("");
        t.action_type = "skill";
        t.skill_name = c.skill;
        auto r = execute(t);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(running());
    }

    // A skill's content, with its arguments, is the prompt.
    testing::write_file(home.path() / ".tarnel" / "agent" / "skills" / "brief" / "SKILL.md",
                        "---\nname: brief\ndescription: d\nauto_inject: true\n---\nSummarise the news.");
    auto manager = mavo_ai_core::skills::SkillManager::create();
    ASSERT_TRUE(manager);
    set_field(app_state().skill_manager, std::optional(std::move(*manager)));
    server.enqueue(kPath, answer("ok"));
    ASSERT_TRUE(create());
    TaskItem t = message_task("ignored");
    t.action_type = "skill";
    t.skill_name = "brief";
    t.skill_args = "{\"topic\":\"AI\"}";
    ASSERT_TRUE(execute(t));
    EXPECT_NE(server.requests().back().body.find(R"(Summarise the news.\n\nUser request: {\"topic\":\"AI\"})"),
              std::string::npos)
        << server.requests().back().body;
}

// --- skill commands --------------------------------------------------------------

TEST_F(Tasks, CreateSkillRefusesUnsafeNamesAndExistingFiles) {
    auto cwd = fs::current_path();
    fs::create_directories(home.path() / "proj");
    fs::current_path(home.path() / "proj");
    auto make = [&](std::string location, std::string file_name) {
        return rt::block_on(commands::skills::create_skill(ctx, "N", location, "---\nname: N\n---\n", file_name));
    };
    auto user = make("user", "my-skill");
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(fs::path(*user), home.path() / ".tarnel" / "agent" / "skills" / "my-skill" / "SKILL.md");
    EXPECT_EQ(testing::read_file(*user), "---\nname: N\n---\n");
    auto project = make("project", "my-skill");
    ASSERT_TRUE(project) << project.error();
    EXPECT_EQ(fs::path(*project), home.path() / "proj" / ".tarnel" / "skills" / "my-skill" / "SKILL.md");

    auto again = make("user", "my-skill");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Failed to write skill file: " + *user + " already exists");
    for (const std::string& bad :
         std::vector<std::string>{"", ".", "..", "../x", "/tmp/x", "a\\b", std::string("a\0b", 3), "a\nb", "x\r", "\x1b[31m"}) {
        auto r = make("user", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "Failed to create skill directory: invalid folder name '" + bad + "'");
    }
    EXPECT_FALSE(fs::exists(home.path() / ".tarnel" / "agent" / "skills" / "SKILL.md"));
    fs::current_path(cwd);
}

TEST_F(Tasks, SkillListAskedWhileTheStartUpLoadRunsWaitsForIt) {
    fs::path dir = home.path() / ".tarnel" / "agent" / "skills";
    testing::write_file(dir / "review" / "SKILL.md", "---\nname: review\ndescription: d\n---\nReview it.");
    auto run = [this]() -> rt::Task<std::expected<Value, std::string>> {
        co_await commands::skills::start_skill_manager_load({});
        co_return co_await commands::skills::get_skills(ctx);
    };
    auto listed = rt::block_on(run());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["name"], "review");
}

TEST_F(Tasks, CreateSkillNeverFollowsALinkOutOfTheSkillsFolder) {
    fs::path skills = home.path() / ".tarnel" / "agent" / "skills";
    fs::path outside = home.path() / "outside";
    fs::create_directories(skills);
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, skills / "planted");
    fs::create_symlink(outside / "nothing", skills / "dangling");
    testing::write_file(skills / "a-file", "x");
    for (const char* name : {"planted", "dangling", "a-file"}) {
        auto r = rt::block_on(commands::skills::create_skill(ctx, "N", "user", "---\nname: N\n---\n", name));
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(r.error().starts_with("Failed to create skill directory: ")) << r.error();
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(outside / "nothing"));
}

TEST_F(Tasks, SkillCommandsListAndRunInTheWindow) {
    EXPECT_EQ(rt::block_on(commands::skills::get_skills(ctx)).error(), "Skill manager not initialized");
    EXPECT_EQ(rt::block_on(commands::skills::execute_skill(ctx, "x", std::nullopt)).error(),
              "Skill manager not initialized");

    with_chat_agent();
    fs::path dir = home.path() / ".tarnel" / "agent" / "skills";
    testing::write_file(dir / "review" / "SKILL.md",
                        "---\nname: review\ndescription: Reviews <code>\nread_when: [a PR]\n---\nReview it.");
    testing::write_file(dir / "auto" / "SKILL.md",
                        "---\nname: auto\ndescription: d\nauto_inject: true\ndisable-model-invocation: true\n---\nx");
    {
        testing::CapturedLog log;
        rt::block_on(commands::skills::load_skill_manager_task({"auto", "review"}));
        EXPECT_TRUE(log.contains("Skill 'auto' - auto_inject: true, disable_model_invocation: true, in_enabled: true"));
        EXPECT_TRUE(log.contains("Skills prompt length: 0"));
    }
    EXPECT_EQ(copy_field(app_state().agent)->state().system_prompt, "You are the chat agent.");

    auto listed = rt::block_on(commands::skills::get_skills(ctx));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[1]["name"], "review");
    EXPECT_EQ((*listed)[1]["source"], "user");
    EXPECT_EQ((*listed)[1]["readWhen"], Value::array({"a PR"}));
    // The list carries no bodies; one skill's is read on its own.
    EXPECT_FALSE((*listed)[1].contains("content"));
    EXPECT_EQ(rt::block_on(commands::skills::get_skill_content(ctx, "review")).value_or(""), "Review it.");
    EXPECT_EQ(rt::block_on(commands::skills::get_skill_content(ctx, "none")).error(), "Skill 'none' not found");
    // An edit on disk shows at the next listing.
    testing::write_file(dir / "review" / "SKILL.md", "---\nname: review\ndescription: d\n---\nReview it twice.");
    ASSERT_TRUE(rt::block_on(commands::skills::get_skills(ctx)));
    EXPECT_EQ(rt::block_on(commands::skills::get_skill_content(ctx, "review")).value_or(""), "Review it twice.");

    EXPECT_EQ(rt::block_on(commands::skills::execute_skill(ctx, "auto", std::nullopt)).error(),
              "Skill 'auto' is auto-injected into system prompt and cannot be executed manually.");
    EXPECT_EQ(rt::block_on(commands::skills::execute_skill(ctx, "Review", std::nullopt)).error(),
              "Skill 'Review' not found");

    // An earlier Feishu message must not make the skill's answer go there.
    std::atomic<int> feishu_sends{0};
    commands::set_feishu_reply_sender([&](std::string, std::string) -> rt::Task<std::expected<std::string, std::string>> {
        ++feishu_sends;
        co_return std::string("m");
    });
    set_field(app_state().feishu_chat_id, std::optional<std::string>("oc_chat"));
    server.enqueue(kPath, answer("Looks good."));
    auto ran = rt::block_on(commands::skills::execute_skill(ctx, "review", std::string("check main.cpp")));
    ASSERT_TRUE(ran) << ran.error();
    auto ev = events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0].first, "message_start");
    EXPECT_EQ(ev[0].second["messageId"].get<std::string>().rfind("skill-", 0), 0u);
    EXPECT_EQ(ev[1].second, (Value{{"content", "**Skill: review**\n\n"}}));
    EXPECT_NE(server.requests().back().body.find("Review it twice.\\n\\nUser request: check main.cpp"),
              std::string::npos);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(feishu_sends.load(), 0);
    EXPECT_EQ(copy_field(app_state().feishu_chat_id), std::nullopt);
}

TEST_F(Tasks, SkillsBlockReachesTheSystemPrompt) {
    with_chat_agent();
    testing::write_file(home.path() / ".tarnel" / "agent" / "skills" / "style" / "SKILL.md",
                        "---\nname: style\ndescription: House style\nauto_inject: true\n---\nx");
    rt::block_on(commands::skills::load_skill_manager_task({"style"}));
    std::string prompt = copy_field(app_state().agent)->state().system_prompt;
    EXPECT_EQ(prompt.rfind("You are the chat agent.\n\nThe following skills provide specialized instructions", 0), 0u);
    EXPECT_NE(prompt.find("<skill name=\"style\">"), std::string::npos);
    EXPECT_TRUE(copy_field(app_state().skill_manager).has_value());
}

}  // namespace tasks_test
}  // namespace mavo_agent_lib

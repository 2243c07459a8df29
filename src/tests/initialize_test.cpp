/*
 * Runs start-up from settings and models files to a working agent, then checks the answers, log,
 * disk and shared state. The tests drive the commands through `run`, which hands back a task's
 * result, with a RecordingHost in the place of the page. The shared state holds one agent pointer
 * per process, null until initialize succeeds, so the tests that call initialize skip themselves
 * when an agent already exists. Files under the temporary home must be written before initialize,
 * which reads them while it builds the agent. The settings loading test calls load_settings_task
 * directly and has no such guard.
 */
#include "src/state/app_state.hpp"
#include "src/commands/agent.hpp"
#include "src/commands/mod.hpp"
#include "src/commands/status.hpp"
#include "src/tests/app_test_support.hpp"

#include "src/app/startup.hpp"

#include "tarnel_testsupport/stand_in_model_server.hpp"

#include "mavo_ai_core/config/paths.hpp"

#include <gtest/gtest.h>

namespace mavo_agent_lib::commands {
namespace initialize_test {

using testing::run;

// Keeps the order of the agent's list, so comparing with a literal list checks the order of the
// tools as well as their names.
std::vector<std::string> tool_names(const mavo_ai_agent::AgentState& s) {
    std::vector<std::string> out;
    for (const auto& t : s.tools) out.push_back(t->name());
    return out;
}

// Initialisation happens once per process, so the whole life of the flag is
// one test: a failed attempt, the successful one, and the repeats.
TEST(Initialize, RetriesAfterAFailureThenRunsOnce) {
    // The guard from lock() is a temporary that ends with the condition, so initialize can take
    // the same lock later in the test.
    if (*run(app_state().agent->lock()) != nullptr) GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
    // One capture spans the whole test, so the counts at the end cover the failed attempt, the
    // successful one and the repeats together.
    testing::CapturedLog log;
    auto host = std::make_shared<testing::RecordingHost>();
    const AppState& state = app_state();

    // Before initialisation the status has no model and no context figures.
    Value before = run(status::get_status(testing::context_with(host))).value();
    EXPECT_TRUE(before["provider"].is_null());
    EXPECT_TRUE(before["model"].is_null());
    EXPECT_TRUE(before["api_type"].is_null());
    EXPECT_TRUE(before["context_stats"].is_null());
    // Mode and status have values even with no agent, unlike the four null fields above.
    EXPECT_EQ(before["tool_mode"], "build");
    EXPECT_EQ(before["status"], "Ready");
    EXPECT_EQ(before["current_operation"], "Idle");

    {
        // A HOME below a regular file: no folder can be made, so no session.
        testing::TempHome blocker;
        // A regular file as a parent makes every mkdir below it fail, even for root, whom a folder
        // without write permission would not stop.
        testing::write_file(blocker.path() / "file", "x");
        ::setenv("HOME", (blocker.path() / "file" / "home").c_str(), 1);
        auto failed = run(initialize(testing::context_with(host)));
        ASSERT_FALSE(failed.has_value());
        EXPECT_FALSE(failed.error().empty());
        // The answer names the folder and what the user can do.
        const std::string sessions = mavo_ai_core::config::paths::sessions_dir().string();
        // The expected folder was worked out while HOME still held the blocked path, so it is the
        // one initialize tried to make.
        EXPECT_NE(failed.error().find("the sessions folder " + sessions), std::string::npos) << failed.error();
        EXPECT_NE(failed.error().find("then restart Tarnel"), std::string::npos) << failed.error();
        EXPECT_TRUE(log.contains("Failed to create session manager: " + failed.error()));
        auto agent = run(state.agent->lock());
        // The failed attempt leaves no agent behind. The guard ends with this block, so the retry
        // below can lock the field again.
        EXPECT_EQ(*agent, nullptr);
    }

    // A new TempHome points HOME at a usable folder again. The key variable and both files have to
    // be in place before the second attempt.
    testing::TempHome home;
    ::setenv("TARNEL_INIT_TEST_KEY", "sk-init", 1);
    // The active_api_type matters here because two models share the id m1. The 90000 tokens differ
    // from both models' windows, so the later checks can tell where a figure came from.
    testing::write_file(home.path() / ".tarnel/agent/settings.json",
                        R"({"active_provider": "stand", "active_model": "m1", "active_api_type": "deepseek",
                            "default_context_tokens": 90000})");
    // Provider and id match both entries, and only "deepseek" tells them apart. The two differ in
    // name, URL, cost and window, so taking the first would show below as "First", cost 0 and 1000
    // tokens instead of "Second", 2 and 32000.
    std::string models = R"({"providers": {"stand": {
        "user_agent": null,
        "models": [
          {"id": "m1", "name": "First", "base_url": "http://127.0.0.1:9/v1", "api_key_env": "TARNEL_INIT_TEST_KEY",
           "api_type": "openai-completions", "reasoning": false, "vision": false, "input": ["text"],
           "cost": {"input": 0, "output": 0, "cache_read": 0, "cache_write": 0},
           "context_window": 1000, "max_tokens": 100},
          {"id": "m1", "name": "Second", "base_url": "http://127.0.0.1:9/v2", "api_key_env": "TARNEL_INIT_TEST_KEY",
           "api_type": "deepseek", "reasoning": true, "vision": false, "input": ["text"],
           "cost": {"input": 2, "output": 0, "cache_read": 0, "cache_write": 0},
           "context_window": 32000, "max_tokens": 200}]}}})";
    testing::write_file(home.path() / ".tarnel/agent/models.json", models);

    // The page's next call tries again and now succeeds.
    ASSERT_TRUE(run(initialize(testing::context_with(host))).has_value());
    EXPECT_TRUE(log.contains("Tarnel initialized successfully"));
    EXPECT_TRUE(log.contains(R"(Settings loaded: active_provider=Some("stand"), active_model=Some("m1"))"));
    EXPECT_TRUE(log.contains("Configuring model: m1 from provider: stand"));

    // Copies the pointer out of the guard, so the agent can be used without holding the lock and
    // compared with the stored one at the end.
    std::shared_ptr<mavo_ai_agent::Agent> agent = *run(state.agent->lock());
    ASSERT_NE(agent, nullptr);
    auto agent_state = agent->state();
    // No mode was chosen, so the agent gets the build prompt and, in this order, the full build
    // tool list.
    EXPECT_EQ(agent_state.system_prompt, tool_mode_prompt("build", false));
    EXPECT_EQ(tool_names(agent_state),
              (std::vector<std::string>{"read", "write", "edit", "shell", "grep", "glob", "browser", "wiki", "editor", "code_analyzer"}));
    // The first shared shell session, generation 1.
    EXPECT_TRUE(log.contains("Shell session initialized"));
    EXPECT_NE(*run(state.shell_session->lock()), nullptr);
    // With a failed attempt before it, a generation of 1 also shows that this attempt counted no
    // session.
    EXPECT_EQ(state.shell_generation->load(), 1u);
    // The name shows which of the two m1 entries was taken.
    EXPECT_EQ(agent_state.model.name, "Second");
    EXPECT_EQ(agent_state.model.provider, "stand");
    EXPECT_EQ(agent_state.model.api, mavo_ai_llm::Api::DeepSeekChat);
    EXPECT_DOUBLE_EQ(agent_state.model.cost.input, 2.0);  // per million tokens
    // The entry names an environment variable, and the header carries that variable's value.
    // Equality with a one-entry map also shows that a null user_agent adds no header.
    EXPECT_EQ(agent_state.model.headers, (mavo_ai_llm::HeaderMap{{"Authorization", "Bearer sk-init"}}));
    // The model's own key goes to its provider, which would otherwise read
    // only a variable of its own.
    auto key_lookup = agent->build_loop_config().get_api_key;
    // The lookup is an optional callable, so it has to be present before the next line calls it.
    ASSERT_TRUE(key_lookup.has_value());
    EXPECT_EQ(run((*key_lookup)("stand")), std::optional<std::string>("sk-init"));
    {
        auto manager = run(state.session_manager->lock());
        ASSERT_TRUE(manager->has_value());
        // The session manager takes default_context_tokens from the settings, 90000, while the
        // status below reports the model's own context_window, 32000. The two limits are separate
        // figures.
        EXPECT_EQ((*manager)->context_window, 90000u);
        EXPECT_EQ((*manager)->api_key, std::optional<std::string>("sk-init"));
    }
    // The settings file names no identity, so the fallback is "default".
    EXPECT_EQ(*run(state.current_identity->lock()), "default");

    Value after = run(status::get_status(testing::context_with(host))).value();
    EXPECT_EQ(after["provider"], "stand");
    EXPECT_EQ(after["model"], "m1");
    EXPECT_EQ(after["api_type"], "deepseek");
    // Nothing has been said yet, so 0 of the 32000 tokens are in use and the percentage is 0.0.
    EXPECT_EQ(after["context_stats"], (Value{{"current_tokens", 0}, {"max_tokens", 32000}, {"percentage", 0.0}}));

    // Every later call is a no-op that answers success.
    EXPECT_TRUE(run(initialize(testing::context_with(host))).has_value());
    EXPECT_TRUE(run(initialize(testing::context_with(host))).has_value());
    // Only the two repeats log the skip: the failed attempt did not count as initialised, and the
    // second one did the work.
    EXPECT_EQ(log.count("Already initialized, skipping"), 2u);
    EXPECT_EQ(log.count("Tarnel initialized successfully"), 1u);
    // The same pointer as before shows that the repeats did not swap in a new agent, which would
    // have lost the conversation held by the first.
    EXPECT_EQ(*run(state.agent->lock()), agent);
    ::unsetenv("TARNEL_INIT_TEST_KEY");
}

// The agent that initialisation builds talks to its configured model with the
// build prompt and tools, and its editor tool reaches the page.
// Plan mode chosen on the page before initialisation ends holds: the agent
// is made with the plan block and read-only tools.
TEST(Initialize, APlanModeChosenBeforeHoldsForTheNewAgent) {
    if (*run(app_state().agent->lock()) != nullptr) GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
    testing::TempHome home;
    auto host = std::make_shared<testing::RecordingHost>();
    // Set while no agent exists, so the choice has to wait in the shared state until initialize
    // reads it.
    ASSERT_TRUE(run(set_tool_mode(testing::context_with(host), "plan")).has_value());
    // No settings or models file is written in this test, and initialize still succeeds and makes
    // an agent.
    ASSERT_TRUE(run(initialize(testing::context_with(host))).has_value());
    std::shared_ptr<mavo_ai_agent::Agent> agent = *run(app_state().agent->lock());
    ASSERT_NE(agent, nullptr);
    auto agent_state = agent->state();
    EXPECT_EQ(tool_names(agent_state), tool_names_for_mode("plan"));
    // Searches for the plan block instead of comparing the whole prompt, so other text may stand
    // around it.
    EXPECT_NE(agent_state.system_prompt.find(tool_mode_prompt("plan", false)), std::string::npos);
    EXPECT_EQ(run(status::get_status(testing::context_with(host))).value()["tool_mode"], "plan");
}

// One turn through the whole chain: the first queued reply asks for the editor tool, the agent
// runs it and sends the result back, and the second reply ends the turn with plain text.
TEST(Initialize, TheAgentRunsTheEditorToolAgainstItsModel) {
    if (*run(app_state().agent->lock()) != nullptr) GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
    testing::TempHome home;
    tarnel_testsupport::StandInModelServer server;
    // No active_api_type is needed here, since only one model has the id m1.
    testing::write_file(home.path() / ".tarnel/agent/settings.json",
                        R"({"active_provider": "stand", "active_model": "m1"})");
    // No variable called sk-literal is set, so the text in api_key_env is itself used as the key,
    // as the Authorization check below shows.
    std::string models = R"({"providers": {"stand": {"user_agent": "tarnel-test/1", "models": [
          {"id": "m1", "name": "M", "base_url": "STAND_IN/v1", "api_key_env": "sk-literal",
           "api_type": "openai-completions", "reasoning": false, "vision": false, "input": ["text"],
           "cost": {"input": 0, "output": 0, "cache_read": 0, "cache_write": 0},
           "context_window": 32000, "max_tokens": 200}]}}})";
    // The server's address is known only once it exists, so the 8 characters of STAND_IN are
    // replaced by it and the /v1 after them stays.
    models.replace(models.find("STAND_IN"), 8, server.base_url());
    testing::write_file(home.path() / ".tarnel/agent/models.json", models);
    auto notes = home.path() / "notes.md";
    testing::write_file(notes, "# Notes\n");
    Value call_args = {{"action", "open"}, {"path", notes.string()}};
    // Both replies are queued before the prompt and served in this order. The arguments are dumped
    // to text because this protocol carries them as a JSON string, and the finish reason
    // "tool_calls" asks the agent to run the tool and call again.
    server.enqueue("/v1/chat/completions", tarnel_testsupport::ChatCompletionsSse()
                                               .role()
                                               .tool_call_start(0, "call_1", "editor", call_args.dump())
                                               .finish("tool_calls")
                                               .done()
                                               .response());
    // The "stop" reason ends the turn, so there is no third request for which a reply would be
    // needed.
    server.enqueue("/v1/chat/completions",
                   tarnel_testsupport::ChatCompletionsSse().role().text("Opened.").finish("stop").done().response());

    auto host = std::make_shared<testing::RecordingHost>();
    // The prompt call below takes no command context, so the stored handle gives code running
    // inside the agent a way to the page.
    run(store_app_handle(platform::AppHandle(host)));
    ASSERT_TRUE(run(initialize(testing::context_with(host))).has_value());
    std::shared_ptr<mavo_ai_agent::Agent> agent = *run(app_state().agent->lock());
    ASSERT_NE(agent, nullptr);

    mavo_ai_llm::LlmMessage prompt;
    prompt.role = mavo_ai_llm::LlmRole::User;
    prompt.content = {mavo_ai_llm::ContentBlock::text("open my notes")};
    // Returns once the turn is over, so the events and requests can be read below without waiting.
    auto result = run(agent->prompt(prompt));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();

    // Opening one file sends exactly one event. Its content is read from disk, and the language
    // "markdown" follows from the .md ending.
    ASSERT_EQ(host->events.size(), 1u);
    EXPECT_EQ(host->events[0].first, "editor_state_changed");
    EXPECT_EQ(host->events[0].second["file"]["content"], "# Notes\n");
    EXPECT_EQ(host->events[0].second["file"]["language"], "markdown");

    auto requests = server.requests();
    // One request carries the user's prompt and one the tool's result. The size is asserted first
    // because both are indexed below.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), std::optional<std::string>("Bearer sk-literal"));
    // The user_agent of the provider's entry replaces the client's own on the wire.
    EXPECT_EQ(requests[0].header("User-Agent"), std::optional<std::string>("tarnel-test/1"));
    Value body = Value::parse(requests[0].body);
    EXPECT_EQ(body["model"], "m1");
    // The system prompt travels as the first message of the request, ahead of the user's text.
    EXPECT_EQ(body["messages"][0]["content"], tool_mode_prompt("build", false));
    // From here on this local hides the helper function of the same name. It collects the names
    // from the request body, so the list checked is the one the model was sent.
    std::vector<std::string> tool_names;
    for (const auto& t : body["tools"]) tool_names.push_back(t["function"]["name"]);
    EXPECT_EQ(tool_names, (std::vector<std::string>{"read", "write", "edit", "shell", "grep", "glob", "browser", "wiki", "editor", "code_analyzer"}));
    // The tool's answer went back to the model.
    EXPECT_NE(requests[1].body.find("Opened file: " + notes.string()), std::string::npos);
}

// The files that start-up kept beside `file`.
std::vector<std::filesystem::path> kept_beside(const std::filesystem::path& file) {
    // Matches names such as settings.json.corrupt-1 but not settings.json itself. The parent
    // folder must exist, or the iterator throws. Directory order is unspecified, so callers check
    // that there is just one entry before they use the first.
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
        if (e.path().filename().string().starts_with(file.filename().string() + ".corrupt-")) out.push_back(e.path());
    return out;
}

// Each kind of settings.json that does not read: the defaults are used, the
// file is kept byte for byte under its new name at once (the page saves the
// theme a moment later), and the page's line names the reader's error and the
// kept file.
TEST(LoadSettings, AnUnreadableFileIsKeptAndReported) {
    struct Case {
        const char* name;
        std::string bytes;  // empty name: a folder in the file's place
        const char* error;
    };
    // The first three are bytes that decode as text but are no settings object. In the fourth,
    // \xc3 opens a two-byte sequence and a quote follows it, so reading fails before any parsing.
    // The error texts are compared as the start of the message only.
    const Case cases[] = {
        {"truncated", R"({"theme": "dark", "language": "zh", "active_mod)", "Serialization error: "},
        {"empty", "", "Serialization error: "},
        {"array", R"(["dark", "zh"])", "Serialization error: "},
        {"not UTF-8", "{\"theme\": \"\xc3\"}", "IO error: stream did not contain valid UTF-8"},
        {"folder", "", "IO error: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempHome home;
        testing::CapturedLog log;
        const auto file = home.path() / ".tarnel/agent/settings.json";
        const bool folder = std::string_view(c.name) == "folder";
        // Creating x makes settings.json itself a folder. The inner folder later shows that a
        // failed save left it in place.
        if (folder) std::filesystem::create_directories(file / "x");
        else testing::write_file(file, c.bytes);

        std::vector<std::string> notices;
        auto settings = run(load_settings_task(&notices));
        EXPECT_EQ(settings, mavo_ai_core::config::Settings::defaults());
        ASSERT_EQ(notices.size(), 1u);
        const std::string prefix = std::string("Failed to load settings, using defaults: ") + c.error;
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with test.
        EXPECT_EQ(notices[0].rfind(prefix, 0), 0u) << notices[0];
        EXPECT_EQ(notices[0].find('\n'), std::string::npos);
        EXPECT_TRUE(log.contains(" WARN mavo_agent_lib::commands: Failed to load settings, using defaults: "));
        auto kept = kept_beside(file);
        if (folder) {
            // No save can replace a folder: nothing to keep, nothing said of it.
            EXPECT_TRUE(kept.empty());
            // The whole line equals the prefix here, so it has no ending about a kept file.
            EXPECT_EQ(notices[0], prefix);
            EXPECT_FALSE(run(mavo_ai_core::config::Settings::defaults().save()).has_value());
            EXPECT_TRUE(std::filesystem::is_directory(file / "x"));
            continue;
        }
        ASSERT_EQ(kept.size(), 1u);
        // The copy has to hold the original bytes, including the invalid UTF-8 of the fourth case,
        // so it cannot have passed through a decoder.
        EXPECT_EQ(testing::read_file(kept[0]), c.bytes);
        EXPECT_TRUE(notices[0].ends_with("; the unreadable file was kept as " + kept[0].string())) << notices[0];

        // The first save replaces the file and keeps no second copy.
        auto changed = mavo_ai_core::config::Settings::defaults();
        changed.theme = "dark";
        ASSERT_TRUE(run(changed.save()).has_value());
        // Still one copy: the file was already moved aside while loading, so the save had nothing
        // unreadable to keep.
        EXPECT_EQ(kept_beside(file).size(), 1u);
        auto reread = mavo_ai_core::config::Settings::deserialize(testing::read_file(file));
        ASSERT_TRUE(reread.has_value());
        EXPECT_EQ(reread->theme, "dark");
    }

    // No file: created with the defaults, nothing to tell.
    testing::TempHome home;
    std::vector<std::string> notices;
    EXPECT_EQ(run(load_settings_task(&notices)), mavo_ai_core::config::Settings::defaults());
    EXPECT_TRUE(notices.empty());
    // Loading alone wrote this file, as no save was called.
    EXPECT_TRUE(std::filesystem::is_regular_file(home.path() / ".tarnel/agent/settings.json"));
}

// The whole start: initialize answers one line for each unreadable file, the
// page's theme save then replaces settings.json (kept before) while
// models.json stays exactly as it was; a later call answers the same lines.
TEST(Initialize, AnswersTheStartupNoticesForUnreadableFiles) {
    if (*run(app_state().agent->lock()) != nullptr) GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
    testing::TempHome home;
    auto host = std::make_shared<testing::RecordingHost>();
    const auto settings_file = home.path() / ".tarnel/agent/settings.json";
    const auto models_file = home.path() / ".tarnel/agent/models.json";
    // Cut off inside the channels array, so the parse fails although the fields before it are
    // whole. None of them may be taken over, which the comparison with the defaults checks.
    const std::string settings_bytes = R"({"theme": "dark", "current_identity": "default", "channels": [)";
    // Valid JSON of the wrong shape: an array where an object is needed.
    const std::string models_bytes = R"(["not", "a registry"])";
    testing::write_file(settings_file, settings_bytes);
    testing::write_file(models_file, models_bytes);

    auto answer = run(initialize(testing::context_with(host)));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The settings line comes first and the models line second; the checks below index them in
    // that order.
    ASSERT_EQ(answer->size(), 2u);
    auto kept = kept_beside(settings_file);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(testing::read_file(kept[0]), settings_bytes);
    EXPECT_TRUE((*answer)[0].starts_with("Failed to load settings, using defaults: Serialization error: ")) << (*answer)[0];
    EXPECT_TRUE((*answer)[0].ends_with("kept as " + kept[0].string())) << (*answer)[0];
    EXPECT_TRUE((*answer)[1].starts_with("Failed to load models config: Serialization error: ")) << (*answer)[1];
    EXPECT_NE((*answer)[1].find("models.json was left unchanged"), std::string::npos);
    {
        auto held = run(app_state().settings->lock());
        ASSERT_TRUE(held->has_value());
        // The first star goes through the guard and the second through the optional. The block
        // lets the lock go before the next command runs.
        EXPECT_EQ(**held, mavo_ai_core::config::Settings::defaults());
    }

    ASSERT_TRUE(run(set_ui_theme(testing::context_with(host), "dark")).has_value());
    EXPECT_EQ(kept_beside(settings_file).size(), 1u);
    EXPECT_EQ(testing::read_file(kept[0]), settings_bytes);
    auto saved = mavo_ai_core::config::Settings::deserialize(testing::read_file(settings_file));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->theme, "dark");
    EXPECT_EQ(testing::read_file(models_file), models_bytes);
    // The models file is left in its place instead of moved aside, so there is no copy of it.
    EXPECT_TRUE(kept_beside(models_file).empty());

    auto again = run(initialize(testing::context_with(host)));
    ASSERT_TRUE(again.has_value());
    // By now settings.json reads well, so a fresh load would give no line for it. The equal answer
    // shows that the lines of the first run are remembered.
    EXPECT_EQ(*again, *answer);
}

}  // namespace initialize_test
}  // namespace mavo_agent_lib::commands

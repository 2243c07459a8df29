// After a start and a chat, everything the program made under ~/.tarnel is
// private to the user whatever the umask: folders 0700, files 0600. The
// wiki's page folders are the user's documents and keep the umask.
#include "src/state/app_state.hpp"
#include "src/commands/agent.hpp"
#include "src/commands/mod.hpp"
#include "src/app/startup.hpp"
#include "src/tests/app_test_support.hpp"

#include "mavo_ai_core/config/memory.hpp"
#include "mavo_ai_core/config/paths.hpp"

#include <tarnel_testsupport/stand_in_model_server.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace mavo_agent_lib {
namespace private_files_test {

namespace fs = std::filesystem;
namespace ts = tarnel_testsupport;
using testing::run;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The start-up path, a chat with the stand-in model, memory and a settings
// change, all under `mask`; then every entry of ~/.tarnel is checked.
void chat_and_check_modes(mode_t mask) {
    if (*run(app_state().agent->lock()) != nullptr) GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
    testing::TempHome home;
    const mode_t old_mask = ::umask(mask);
    ts::StandInModelServer server;
    server.enqueue("/v1/chat/completions",
                   ts::ChatCompletionsSse().role().text("Hello back.").finish("stop").done().response());
    std::string models = R"({"providers": {"stand": {"user_agent": null, "models": [
          {"id": "m1", "name": "M", "base_url": "STAND_IN/v1", "api_key_env": "sk-literal",
           "api_type": "openai-completions", "reasoning": false, "vision": false, "input": ["text"],
           "cost": {"input": 0, "output": 0, "cache_read": 0, "cache_write": 0},
           "context_window": 32000, "max_tokens": 200}]}}})";
    models.replace(models.find("STAND_IN"), 8, server.base_url());

    // Start-up: the folder step, then the log file.
    ASSERT_TRUE(mavo_ai_core::config::paths::init_config_dirs().has_value());
    auto log = open_log_file(startup_paths(home.path()));
    ASSERT_TRUE(log.has_value()) << log.error();
    std::fputs("a line\n", *log);
    std::fclose(*log);
    // The registry as the model dialog writes it; the settings select its model.
    auto registry = mavo_ai_core::config::ModelsConfig::deserialize(models);
    ASSERT_TRUE(registry.has_value());
    ASSERT_TRUE(run(registry->save()).has_value());
    mavo_ai_core::config::Settings settings;
    settings.active_provider = "stand";
    settings.active_model = "m1";
    ASSERT_TRUE(run(settings.save()).has_value());

    auto host = std::make_shared<testing::RecordingHost>();
    CommandContext ctx = testing::context_with(host);
    auto init = run(commands::initialize(ctx));
    ASSERT_TRUE(init.has_value()) << init.error();
    EXPECT_TRUE(init->empty());
    auto sent = run(commands::send_gui_message(ctx, "hello", std::nullopt));
    ASSERT_TRUE(sent.has_value()) << sent.error();
    ASSERT_TRUE(mavo_ai_core::config::paths::write_long_term_memory("remember this").has_value());
    ASSERT_TRUE(mavo_ai_core::config::paths::append_daily_memory("today's note").has_value());
    ASSERT_TRUE(run(commands::set_ui_theme(ctx, "dark")).has_value());
    ::umask(old_mask);

    const fs::path tree = home.path() / ".tarnel";
    const fs::path wiki = tree / "wiki";
    EXPECT_EQ(mode_of(tree), 0700u);
    std::size_t files = 0, sessions = 0;
    for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        if (p == wiki) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory()) {
            EXPECT_EQ(mode_of(p), 0700u) << p;
        } else {
            ++files;
            sessions += p.extension() == ".jsonl";
            EXPECT_EQ(mode_of(p), 0600u) << p;
        }
    }
    EXPECT_EQ(sessions, 1u) << "the chat was saved";
    const fs::path identity = tree / "agent" / "default";
    for (const fs::path& f : {identity / "logs" / "mavo-agent.log", identity / "MEMORY.md", tree / "agent" / "models.json",
                              tree / "agent" / "settings.json", tree / "agent" / "identities.json"}) {
        EXPECT_TRUE(fs::is_regular_file(f)) << f;
    }
    EXPECT_GE(files, 7u);
    EXPECT_EQ(mode_of(wiki / "pages"), 0777u & ~mask);
}

TEST(PrivateFiles, AfterAChatUnderUmask022) { chat_and_check_modes(022); }
TEST(PrivateFiles, AfterAChatUnderUmask077) { chat_and_check_modes(077); }

}  // namespace private_files_test
}  // namespace mavo_agent_lib

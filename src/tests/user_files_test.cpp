// Every writer of a file holding the user's data, tried in one table against
// what others do to the file meanwhile: a second window (a real second
// process on the same home), an outside program appending or saving over it
// in the middle of the write, a full disk, a byte-order mark, a newer
// version's fields at every depth, a byte that is not UTF-8. A writer that
// does not go through mavo_base's user files fails here: the mid-write cases
// land through that facility's seam.
#include "src/commands/config/operations.hpp"
#include "src/commands/feishu.hpp"
#include "src/commands/mod.hpp"
#include "src/commands/tasks.hpp"
#include "src/state/app_state.hpp"
#include "src/tests/app_test_support.hpp"
#include "src/tests/field_access.hpp"

#include "mavo_ai_core/config/memory.hpp"
#include "mavo_ai_core/config/paths.hpp"
#include "mavo_ai_core/config/settings.hpp"
#include "mavo_base/fs/user_file.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <tarnel_testsupport/test_helpers.hpp>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace mavo_agent_lib {
namespace user_files_test {

namespace fs = std::filesystem;
namespace rt = mavo_base::runtime;
namespace paths = mavo_ai_core::config::paths;
using Json = nlohmann::json;
using Result = std::expected<void, std::string>;
using mavo_ai_core::config::Settings;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

CommandContext ctx() { return testing::context_with(std::make_shared<testing::RecordingHost>()); }

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, std::string_view bytes) { testing::write_file(p, bytes); }

template <class T>
Result done(const std::expected<T, std::string>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

commands::tasks::Task task(std::string id) {
    commands::tasks::Task t;
    t.id = std::move(id);
    t.name = "N";
    t.cron_expression = "0 9 * * *";
    t.action_type = "message";
    t.message = "hi";
    t.created_at = "2024-01-01T00:00:00.000Z";
    return t;
}

Json model_args(const std::string& id) {
    return Json{{"provider", "custom"}, {"modelId", id},       {"modelName", id},  {"apiKeyEnv", "KEY"},
                {"baseUrl", "https://x"}, {"apiType", "openai-completions"}, {"contextWindow", 1000},
                {"maxTokens", 100},     {"vision", false},     {"reasoning", false}};
}

// What a newer version wrote: members this one does not know, at every depth.
// Each "x_future..." name is looked for after every write.
const std::string kSettingsSeed = R"({
  "x_future_top": {"a": [1, {"b": 2}]},
  "theme": "light",
  "compaction": {"enabled": true, "threshold": 0.8, "keep_recent_tokens": 20000, "x_future_nested": {"deep": true}},
  "proxy": {"enabled": false, "proxy_type": "", "host": "", "port": 0, "x_future_proxy": "p"},
  "channels": [{"name": "feishu", "enabled": false, "connection_mode": "websocket", "domain": "feishu",
                "app_id": "cli", "app_secret": "s", "allowed_senders": ["ou_old"], "x_future_channel": [1]}]
})";
const std::string kModelsSeed = R"({
  "x_future_top": 1,
  "providers": {"custom": {"user_agent": null, "headers": {"X-Future-Header": "x_future_header"},
    "models": [{"id": "kept", "name": "Kept", "base_url": "https://x", "api_key_env": "K", "api_type": "openai-completions",
                "reasoning": false, "vision": false, "input": ["text"], "context_window": 1, "max_tokens": 1,
                "cost": {"input": 0, "output": 0, "cache_read": 0, "cache_write": 0, "x_future_cost": 1},
                "headers": {"x_future_model_header": "v"}}]},
    "openai": {"user_agent": null, "models": [{"id": "gpt-4o", "name": "GPT-4o", "base_url": "https://x",
      "api_key_env": "K", "api_type": "openai-completions", "reasoning": false, "vision": false, "input": ["text"],
      "cost": {"input": 0, "output": 0}, "context_window": 1, "max_tokens": 1}, {"id": "gpt-4o-mini", "name": "Mini", "base_url": "https://x",
      "api_key_env": "K", "api_type": "openai-completions", "reasoning": false, "vision": false, "input": ["text"],
      "cost": {"input": 0, "output": 0}, "context_window": 1, "max_tokens": 1}]}}
})";
const std::string kTasksSeed = R"([{"id": "keep", "name": "K", "description": "", "cronExpression": "0 9 * * *",
  "enabled": false, "tools": [], "actionType": "message", "skillName": null, "skillArgs": null, "message": "m",
  "createdAt": "2024-01-01T00:00:00.000Z", "lastRunAt": null, "nextRunAt": null, "timezone": "x_future_tz",
  "x_future_task": {"nested": [1]}}])";
const std::string kMemorySeed = "# Facts\n\nthe first fact\n";

// One writer of a user's file, as the page or the agent reaches it.
struct Writer {
    const char* name;
    std::function<fs::path()> file;
    // The file's text before the write (valid for its reader).
    std::string seed;
    // One save; `tag` makes each save's change its own.
    std::function<Result(int tag)> write;
    // Whether the file holds that save's change.
    std::function<bool(const std::string& text, int tag)> holds;
    // Every save adds (a model, a task, a line): two windows' saves all stay.
    // Otherwise a save replaces a value, and the second window changes the
    // file through another writer (`other`), whose changes must all stay.
    bool adds = true;
    // A whole-text save over what was read: refusing a file changed
    // meanwhile is its answer (a dialog's Save), where a change is made again.
    bool refuses_changed = false;
};

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// The rows. A writer of the user's files joins with one line here.
const std::vector<Writer>& writers() {
    static const std::vector<Writer> rows = {
        {"set_ui_theme", paths::settings_file, kSettingsSeed,
         [](int tag) { return rt::block_on(commands::set_ui_theme(ctx(), tag % 2 ? "dark" : "light")); },
         [](const std::string& t, int tag) { return has(t, tag % 2 ? "\"theme\": \"dark\"" : "\"theme\": \"light\""); },
         false},
        {"set_model", paths::settings_file, kSettingsSeed,
         [](int tag) {
             return rt::block_on(commands::set_model(ctx(), "openai", tag % 2 ? "gpt-4o-mini" : "gpt-4o", std::nullopt));
         },
         [](const std::string& t, int tag) {
             return has(t, tag % 2 ? "\"active_model\": \"gpt-4o-mini\"" : "\"active_model\": \"gpt-4o\"");
         },
         false},
        {"start_feishu (the Feishu dialog's save, unticked)", paths::settings_file, kSettingsSeed,
         [](int tag) -> Result {
             auto r = rt::block_on(commands::feishu::start_feishu(ctx(), false, "cli", "secret", "feishu",
                                                                  std::vector<std::string>{"ou_" + std::to_string(tag)}));
             // Stored, then not started: the answer for an unticked save.
             if (!r && r.error() == "Feishu is not enabled") return {};
             return r;
         },
         [](const std::string& t, int tag) { return has(t, "\"ou_" + std::to_string(tag) + "\""); }, false},
        {"add_custom_model", paths::models_file, kModelsSeed,
         [](int tag) { return done(rt::block_on(commands::config::operations::add_custom_model(model_args("m" + std::to_string(tag))))); },
         [](const std::string& t, int tag) { return has(t, "\"id\": \"m" + std::to_string(tag) + "\""); }},
        {"put_task", [] { return paths::identity_dir() / "tasks.json"; }, kTasksSeed,
         [](int tag) { return done(rt::block_on(commands::tasks::put_task(ctx(), task("t" + std::to_string(tag))))); },
         [](const std::string& t, int tag) { return has(t, "\"id\": \"t" + std::to_string(tag) + "\""); }},
        {"set_task_run_times", [] { return paths::identity_dir() / "tasks.json"; }, kTasksSeed,
         [](int tag) {
             return done(rt::block_on(commands::tasks::set_task_run_times(ctx(), "keep", "run-" + std::to_string(tag),
                                                                         std::nullopt, std::nullopt)));
         },
         [](const std::string& t, int tag) { return has(t, "\"run-" + std::to_string(tag) + "\""); }, false},
        {"append_to_memory", paths::memory_file, kMemorySeed,
         [](int tag) { return rt::block_on(commands::append_to_memory(ctx(), "fact-" + std::to_string(tag) + "-end")); },
         [](const std::string& t, int tag) { return has(t, "fact-" + std::to_string(tag) + "-end"); }},
        {"append_daily_memory", paths::today_memory_file, kMemorySeed,
         [](int tag) { return rt::block_on(commands::append_daily_memory(ctx(), "note-" + std::to_string(tag) + "-end")); },
         [](const std::string& t, int tag) { return has(t, "note-" + std::to_string(tag) + "-end"); }},
        {"write_memory (the Memory dialog's save)", paths::memory_file, kMemorySeed,
         [](int tag) -> Result {
             auto read = rt::block_on(commands::read_memory(ctx()));
             if (!read) return std::unexpected(read.error());
             return rt::block_on(commands::write_memory(ctx(), *read + "edit-" + std::to_string(tag) + "-end\n", *read));
         },
         [](const std::string& t, int tag) { return has(t, "edit-" + std::to_string(tag) + "-end"); }, false, true},
    };
    return rows;
}

const Writer* row_named(std::string_view name) {
    for (const auto& w : writers())
        if (name == w.name) return &w;
    return nullptr;
}

// The second window's own change of the file, where the row's saves replace
// a value: it adds something no save of the row touches.
Result other_change(const Writer& w, int i) {
    const fs::path file = w.file();
    if (file.extension() == ".md")
        return rt::block_on(commands::append_to_memory(ctx(), "other-" + std::to_string(i) + "-end"));
    auto r = mavo_base::fs::update_user_file(file, [&](const mavo_base::fs::UserFileText& read)
                                                       -> std::expected<std::optional<std::string>, std::string> {
        auto doc = mavo_base::json::parse(read.text());
        if (!doc) return std::unexpected(doc.error().message);
        if (doc->is_array()) (*doc)[0]["x_other_" + std::to_string(i)] = i;
        else (*doc)["x_other_" + std::to_string(i)] = i;
        return mavo_base::json::write_pretty(*doc);
    });
    if (!r) return std::unexpected(r.error().message());
    return {};
}

bool other_holds(const Writer& w, const std::string& text, int i) {
    return w.file().extension() == ".md" ? has(text, "other-" + std::to_string(i) + "-end")
                                         : has(text, "\"x_other_" + std::to_string(i) + "\"");
}

// A home holding the seed, with the application state a window has after
// its start: the settings loaded.
void prepare(const Writer& w, std::string_view seed) {
    testing::set_field(app_state().settings, std::optional<Settings>(Settings::defaults()));
    testing::set_field(app_state().current_identity, std::string("default"));
    fs::create_directories(paths::identity_dir());
    fs::create_directories(paths::memory_dir());
    put(w.file(), seed);
    // set_model reads the registry.
    if (w.file() == paths::settings_file()) put(paths::models_file(), kModelsSeed);
}

std::vector<std::string> future_names(const std::string& seed) {
    std::vector<std::string> names;
    for (std::size_t at = seed.find("x_future"); at != std::string::npos; at = seed.find("x_future", at + 1)) {
        auto end = seed.find_first_of("\"", at);
        names.push_back(seed.substr(at, end - at));
    }
    return names;
}

// Every file in the folder of `file` whose bytes are `bytes`: the file
// itself or a copy kept aside.
bool kept_somewhere(const fs::path& file, const std::string& bytes) {
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        if (e.is_regular_file() && slurp(e.path()) == bytes) return true;
    return false;
}

class UserFiles : public ::testing::Test {
protected:
    void TearDown() override { mavo_base::fs::detail::mid_write_hook() = nullptr; }
    // Runs `outside` once, in the middle of the next guarded write of
    // `file`; `fired_` says whether it ran.
    void once_mid_write(const fs::path& file, std::function<void(const fs::path&)> outside) {
        fired_ = false;
        mavo_base::fs::detail::mid_write_hook() = [this, file, outside = std::move(outside)](const fs::path& p) {
            if (p != file || fired_) return;
            fired_ = true;
            outside(p);
        };
    }
    bool fired_ = false;
};

TEST_F(UserFiles, ANewerVersionsFieldsAndAByteOrderMarkStay) {
    for (const auto& w : writers()) {
        for (const bool bom : {false, true}) {
            SCOPED_TRACE(std::string(w.name) + (bom ? " with a byte-order mark" : ""));
            testing::TempHome home;
            const std::string seed = (bom ? std::string(kBom) : std::string()) + w.seed;
            prepare(w, seed);
            auto r = w.write(1);
            ASSERT_TRUE(r) << r.error();
            const std::string text = slurp(w.file());
            EXPECT_TRUE(w.holds(text, 1)) << text;
            for (const auto& name : future_names(w.seed)) EXPECT_TRUE(has(text, name)) << name << " lost:\n" << text;
            if (w.file().extension() == ".md") EXPECT_TRUE(has(text, "the first fact")) << text;
            // Read as it is: nothing was kept aside as unreadable.
            for (const auto& e : fs::directory_iterator(w.file().parent_path()))
                EXPECT_FALSE(has(e.path().filename().string(), ".corrupt-")) << e.path();
        }
    }
}

TEST_F(UserFiles, AByteThatIsNotUtf8IsNeverLost) {
    for (const auto& w : writers()) {
        SCOPED_TRACE(w.name);
        testing::TempHome home;
        // A Latin-1 byte inside the text (in a JSON file, inside its first name).
        std::string seed = w.seed;
        if (w.file().extension() == ".md") seed.insert(seed.find("first"), "caf\xE9 ");
        else seed.insert(seed.find('"') + 1, "caf\xE9");
        prepare(w, seed);
        auto r = w.write(1);
        // Refused with the file named, or written with the old bytes kept beside it.
        if (!r) {
            EXPECT_TRUE(has(r.error(), w.file().filename().string()) || has(r.error(), "UTF-8")) << r.error();
        }
        EXPECT_TRUE(kept_somewhere(w.file(), seed)) << "the unreadable file is gone";
    }
}

TEST_F(UserFiles, AnOutsideAppendMidWriteStays) {
    for (const auto& w : writers()) {
        SCOPED_TRACE(w.name);
        testing::TempHome home;
        prepare(w, w.seed);
        const fs::path file = w.file();
        once_mid_write(file, [&](const fs::path&) { std::ofstream(file, std::ios::app) << "OUTSIDE-APPEND\n"; });
        auto r = w.write(1);
        EXPECT_TRUE(fired_) << "the writer does not go through mavo_base's user files";
        ASSERT_TRUE(r) << r.error();
        const std::string text = slurp(file);
        EXPECT_TRUE(has(text, "OUTSIDE-APPEND")) << text;
        EXPECT_TRUE(w.holds(text, 1)) << text;
    }
}

TEST_F(UserFiles, AnOutsideSaveMidWriteIsNeverUndone) {
    for (const auto& w : writers()) {
        SCOPED_TRACE(w.name);
        testing::TempHome home;
        prepare(w, w.seed);
        const fs::path file = w.file();
        // An editor's save: the text as it is now and one change, written
        // to a new file renamed over the old one.
        once_mid_write(file, [&](const fs::path&) {
            std::string now = slurp(file);
            std::string saved;
            if (file.extension() == ".md") {
                saved = "EDITOR-SAVE\n" + now;
            } else {
                auto doc = mavo_base::json::parse(std::string_view(now).substr(now.starts_with(kBom) ? 3 : 0));
                ASSERT_TRUE(doc);
                if (doc->is_array()) (*doc)[0]["x_editor"] = "EDITOR-SAVE";
                else (*doc)["x_editor"] = "EDITOR-SAVE";
                saved = mavo_base::json::write_pretty(*doc);
            }
            put(file.string() + ".editor", saved);
            fs::rename(file.string() + ".editor", file);
        });
        auto r = w.write(1);
        EXPECT_TRUE(fired_) << "the writer does not go through mavo_base's user files";
        const std::string text = slurp(file);
        EXPECT_TRUE(has(text, "EDITOR-SAVE")) << text;
        if (w.refuses_changed) {
            ASSERT_FALSE(r) << "saved over a text the user never saw";
            EXPECT_TRUE(has(r.error(), "changed")) << r.error();
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(w.holds(text, 1)) << text;
        }
    }
}

// A full disk: the home on a small file system of the test's own, filled;
// where the machine allows no mount, the file size limit makes the same
// write fail at the same call.
TEST_F(UserFiles, AFullDiskFailsTheSaveSayingWhichFileAndWhy) {
    for (const auto& w : writers()) {
        SCOPED_TRACE(w.name);
        testing::TempHome home;
        struct Mount {
            fs::path at;
            bool on;
            ~Mount() {
                if (!on) return;
                for (const auto& e : fs::directory_iterator(at)) fs::remove_all(e.path());
                ::umount2(at.c_str(), MNT_DETACH);
            }
        } mount{home.path(), ::mount("tmpfs", home.path().c_str(), "tmpfs", 0, "size=2m") == 0};
        const bool mounted = mount.on;
        prepare(w, w.seed);
        ASSERT_TRUE(w.write(1)) << "the write works while there is room";
        const std::string before = slurp(w.file());
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        if (mounted) {
            // Fill every block that is left.
            const int fd = ::open((home.path() / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
            std::string block(65536, 'f');
            while (::write(fd, block.data(), block.size()) > 0) {
            }
            std::string small(512, 'f');
            while (::write(fd, small.data(), small.size()) > 0) {
            }
            ::close(fd);
        } else {
            rlimit tiny = old;
            tiny.rlim_cur = 8;
            ::setrlimit(RLIMIT_FSIZE, &tiny);
        }
        auto r = w.write(2);
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
        ASSERT_FALSE(r) << "a save that did not happen answered ok";
        EXPECT_TRUE(has(r.error(), w.file().filename().string())) << r.error();
        EXPECT_TRUE(has(r.error(), mounted ? "No space left on device" : "File too large")) << r.error();
        EXPECT_EQ(slurp(w.file()), before) << "a failed save changed the file";
        if (w.file() == paths::settings_file()) {
            // Nothing in the window says it changed: the held record is the saved one.
            auto held = testing::copy_field(app_state().settings);
            ASSERT_TRUE(held);
            EXPECT_TRUE(w.holds(held->serialize(), 1)) << held->serialize();
        }
    }
}

// The second window of the next test: a real process on the same home.
TEST_F(UserFiles, SecondWindow) {
    const char* row = std::getenv("TARNEL_USER_FILES_ROW");
    if (!row) GTEST_SKIP() << "run by AsecondWindowOnTheSameHomeLosesNothing";
    const Writer* w = row_named(row);
    ASSERT_NE(w, nullptr);
    testing::set_field(app_state().settings, std::optional<Settings>(Settings::defaults()));
    for (int i = 0; i < 12; ++i) {
        auto r = w->adds ? w->write(100 + i) : other_change(*w, i);
        ASSERT_TRUE(r) << r.error();
    }
}

TEST_F(UserFiles, ASecondWindowOnTheSameHomeLosesNothing) {
    const std::string self = fs::read_symlink("/proc/self/exe");
    for (const auto& w : writers()) {
        SCOPED_TRACE(w.name);
        testing::TempHome home;
        prepare(w, w.seed);
        const pid_t pid = tarnel_testsupport::fork_helper();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv("TARNEL_USER_FILES_ROW", w.name, 1);
            ::execl(self.c_str(), self.c_str(), "--gtest_filter=UserFiles.SecondWindow", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::vector<bool> ok;
        for (int tag = 0; tag < 12; ++tag) ok.push_back(w.write(tag).has_value());
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second window failed";
        const std::string text = slurp(w.file());
        for (int i = 0; i < 12; ++i) {
            if (w.adds) {
                EXPECT_TRUE(ok[i]) << i;
                EXPECT_TRUE(w.holds(text, i)) << i << " lost:\n" << text;
                EXPECT_TRUE(w.holds(text, 100 + i)) << 100 + i << " lost:\n" << text;
            } else {
                EXPECT_TRUE(ok[i] || w.refuses_changed) << i;
                EXPECT_TRUE(other_holds(w, text, i)) << "the other window's change " << i << " lost:\n" << text;
            }
        }
    }
}

}  // namespace user_files_test
}  // namespace mavo_agent_lib

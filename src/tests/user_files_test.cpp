// Every writer of a file holding the user's data, tried in one table against
// what others do to the file meanwhile: a second window (a real second
// process on the same home), an outside program appending or saving over it
// in the middle of the write, a full disk, a byte-order mark, a newer
// version's fields at every depth, a byte that is not UTF-8. A writer that
// does not go through mavo_base's user files fails here: the mid-write cases
// land through that facility's seam.
#include "src/app/startup.hpp"
#include "src/commands/agent_driver.hpp"
#include "src/commands/config/operations.hpp"
#include "src/commands/editor.hpp"
#include "src/commands/feishu.hpp"
#include "src/commands/mod.hpp"
#include "src/commands/skills.hpp"
#include "src/commands/tasks.hpp"
#include "src/commands/wiki/edit.hpp"
#include "src/commands/wiki/import.hpp"
#include "src/commands/wiki/wiki.hpp"
#include "src/state/app_state.hpp"
#include "src/tests/app_test_support.hpp"
#include "src/tests/field_access.hpp"

#include "mavo_ai_core/config/memory.hpp"
#include "mavo_ai_core/config/paths.hpp"
#include "mavo_ai_core/config/settings.hpp"
#include "mavo_ai_core/session/manager.hpp"
#include "mavo_ai_core/session/persistence.hpp"
#include "mavo_ai_core/wiki/document_extractor.hpp"
#include "mavo_ai_core/wiki/operations.hpp"
#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_base/fs/user_file.hpp"
#include "mavo_base/hash/sha256.hpp"
#include "mavo_base/log/file_writer.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/process/process.hpp"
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
#include <fmt/format.h>
#include <functional>
#include <iostream>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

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
const std::string kPageSeed = "# Page\n\nthe first fact\n\n![picture](page.assets/a.png)\n";
const std::string kTextSeed = "notes\nthe first fact\n";
const std::string kLogSeed = "2025-03-01T08:15:02Z ERROR tarnel: the first fact of the last run\n";

namespace ss = mavo_ai_core::session;

// A session as a newer version wrote it: a member this one does not know in
// an entry, and a line of a kind it does not know.
std::string session_seed() {
    ss::SessionHeader h;
    h.id = "table-session";
    h.timestamp = "2026-01-01T00:00:00+00:00";
    h.cwd = "/w";
    ss::CustomEntry start;
    start.id = "s0";
    start.timestamp = mavo_base::time::UtcTime::from_parts(1767225600, 0);
    start.custom_type = "session_start";
    start.content = Value::object();
    auto message = [](std::string id, std::string parent, mavo_ai_agent::AgentMessage m) {
        ss::MessageEntry e;
        e.id = std::move(id);
        e.parent_id = std::move(parent);
        e.timestamp = mavo_base::time::UtcTime::from_parts(1767225601, 0);
        e.message = std::move(m);
        return ss::SessionEntry(std::move(e));
    };
    using mavo_ai_llm::ContentBlock;
    const auto at = mavo_base::time::UtcTime::from_parts(1767225601, 0);
    std::string out = h.serialize() + "\n" + ss::SessionEntry(start).serialize() + "\n";
    std::string first = message("u1", "s0", mavo_ai_agent::UserMessageData{{ContentBlock::text("the first fact")}, at})
                            .serialize();
    first.insert(first.size() - 1, R"(,"x_future_entry":{"deep":[1]})");
    out += first + "\n";
    out += message("a1", "u1",
                   mavo_ai_agent::AssistantMessageData{{ContentBlock::text("an answer")}, at, std::nullopt, std::nullopt})
               .serialize() +
           "\n";
    out += R"({"type":"x_future_kind","id":"f1","x_future_line":true})" "\n";
    return out;
}

mavo_ai_llm::LlmMessage user_message(const std::string& text) {
    mavo_ai_llm::LlmMessage m;
    m.role = mavo_ai_llm::LlmRole::User;
    m.content = {mavo_ai_llm::ContentBlock::text(text)};
    m.timestamp = mavo_base::time::now();
    return m;
}

fs::path session_file() { return paths::identity_dir() / "sessions" / "--w--" / "s.jsonl"; }

// The chat's session as a window holds it, loaded from `file` when it is not
// the one held (each case has its own home).
ss::SessionManager& session_of(const fs::path& file) {
    static std::optional<ss::SessionManager> held;
    static fs::path held_file;
    if (!held || held_file != file) {
        auto m = ss::SessionManager::create();
        EXPECT_TRUE(m) << m.error().to_string();
        held = std::move(*m);
        auto opened = ss::SessionPersistence::open(file);
        EXPECT_TRUE(opened) << opened.error().to_string();
        rt::block_on(held->load_session(std::move(opened->second), std::move(opened->first)));
        held_file = file;
    }
    return *held;
}

// The process-wide wiki (the run's own scratch folder, which a second
// process of the run shares), a page in a folder of each case's own.
fs::path wiki_root() {
    static const fs::path root = [] {
        testing::use_scratch_wiki_root("user-files-wiki");
        auto ix = mavo_ai_core::wiki::global_index();
        EXPECT_TRUE(ix) << ix.error();
        return (*ix)->root();
    }();
    return root;
}
std::string page_id() { return "uf-" + paths::identity_dir().parent_path().parent_path().parent_path().filename().string() + "/page.md"; }
fs::path page_file() { return wiki_root() / page_id(); }
fs::path page_assets() { return page_file().parent_path() / "page.assets"; }

// What the page's Save sends: the text as the page read it, with its hash.
Result page_save(int tag) {
    auto page = rt::block_on(commands::wiki::wiki_get_page(ctx(), page_id()));
    if (!page) return std::unexpected(page.error());
    auto read = rt::block_on(commands::wiki::wiki_read(ctx(), page_id()));
    if (!read) return std::unexpected(read.error());
    const std::string& content = *read;
    const std::string hash = (*page)["content_hash"].get<std::string>();
    return done(rt::block_on(
        commands::wiki::wiki_write(ctx(), page_id(), content + "edit-" + std::to_string(tag) + "-end\n", hash)));
}

// The one attachment of the page, renamed to "img-<tag>.png".
Result rename_picture(int tag) {
    std::string current;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(page_assets(), ec)) current = e.path().filename().string();
    if (ec) return std::unexpected(ec.message());
    return done(rt::block_on(commands::wiki::wiki_rename_attachment(
        ctx(), page_id(), "page.assets/" + current, "img-" + std::to_string(tag) + ".png")));
}

// The page's one reference to a block, renamed to "b-ref000<tag>" wherever it
// stands (the page indexed first, as the program keeps it).
Result rename_reference(int tag) {
    const std::string text = slurp(page_file());
    const auto at = text.find("((b-");
    if (at == std::string::npos) return std::unexpected("no reference in the page:\n" + text);
    const std::string current = text.substr(at + 2, text.find("))", at) - at - 2);
    return done(rt::block_on(commands::wiki::wiki_rewrite_ref(ctx(), current, fmt::format("b-ref{:05}", tag))));
}

void index_page() {
    auto ix = mavo_ai_core::wiki::global_index();
    ASSERT_TRUE(ix) << ix.error();
    ASSERT_TRUE((*ix)->upsert_page(page_file()));
}

fs::path text_file() { return paths::identity_dir().parent_path().parent_path().parent_path() / "docs" / "notes.txt"; }

// What the editor's Save sends: the text as the editor read it, with the
// SHA-256 of that text.
Result editor_save(int tag) {
    auto read = rt::block_on(commands::editor::read_file_content(ctx(), text_file().string()));
    if (!read) return std::unexpected(read.error());
    const std::string content = (*read)["content"].get<std::string>();
    return rt::block_on(commands::editor::save_file(ctx(), text_file().string(),
                                                    Value(content + "edit-" + std::to_string(tag) + "-end\n"),
                                                    mavo_base::hash::sha256_hex(content)));
}

StartupPaths log_paths() { return startup_paths(paths::identity_dir().parent_path().parent_path().parent_path()); }

// The log and every log kept beside it.
std::string all_logs() {
    std::string out;
    const auto p = log_paths();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(p.logs_dir, ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        out.append(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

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
    // Cases that do not apply to this writer, each with the reason.
    std::map<std::string, std::string> not_applicable = {};
    // More of the home than the file (an attachment beside a page).
    std::function<void()> setup = nullptr;
    // Where its saves are looked for, when not in the file alone.
    std::function<std::string()> text = nullptr;
    // The folder the full disk is made under, when not the home.
    std::function<fs::path()> disk = nullptr;
    // For a file whose path a model, a page or a repository names: the
    // folder it must stay in (none: the program's own file at a path it
    // chose, whose links are the user's and followed).
    std::function<fs::path()> within = nullptr;
    // The folder traded for a link to an outside one, when not the file's.
    std::function<fs::path()> swapped = nullptr;
    // What the row needs that this machine lacks, when it does (the row is
    // told as not applicable with it); empty when nothing.
    std::function<std::string()> missing = nullptr;
    // The folder whose writes time a trade at a moment of the write, when
    // not the traded one (a command that puts its work together elsewhere
    // and then moves it into the traded folder).
    std::function<fs::path()> timed_by = nullptr;
};

// The cases of the table, as rows name those that do not apply.
constexpr const char* kNewerAndBom = "newer fields and a byte-order mark";
constexpr const char* kNotUtf8 = "a byte that is not UTF-8";
constexpr const char* kOutsideAppend = "an outside append mid-write";
constexpr const char* kOutsideSave = "an outside save mid-write";
constexpr const char* kFullDisk = "a full disk";
constexpr const char* kSecondWindow = "a second window";
constexpr const char* kLinkedFile = "the file kept as a link to a file elsewhere";
constexpr const char* kLastStep = "a folder traded for a link at the last step of a write";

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
         [](const std::string& t, int tag) { return has(t, "fact-" + std::to_string(tag) + "-end"); }, true, false, {},
         nullptr, nullptr, nullptr, [] { return paths::identity_dir(); }},
        {"append_daily_memory", paths::today_memory_file, kMemorySeed,
         [](int tag) { return rt::block_on(commands::append_daily_memory(ctx(), "note-" + std::to_string(tag) + "-end")); },
         [](const std::string& t, int tag) { return has(t, "note-" + std::to_string(tag) + "-end"); }, true, false, {},
         nullptr, nullptr, nullptr, [] { return paths::identity_dir(); }},
        {"write_memory (the Memory dialog's save)", paths::memory_file, kMemorySeed,
         [](int tag) -> Result {
             auto read = rt::block_on(commands::read_memory(ctx()));
             if (!read) return std::unexpected(read.error());
             return rt::block_on(commands::write_memory(ctx(), *read + "edit-" + std::to_string(tag) + "-end\n", *read));
         },
         [](const std::string& t, int tag) { return has(t, "edit-" + std::to_string(tag) + "-end"); }, false, true, {},
         nullptr, nullptr, nullptr, [] { return paths::identity_dir(); }},
        {"session append (a chat turn's entries saved)", session_file, session_seed(),
         [](int tag) -> Result {
             auto host = std::make_shared<testing::RecordingHost>();
             auto& manager = session_of(session_file());
             // A long message, as chat turns are: more than the last block
             // of the file has room for.
             const std::string text = std::string(6000, '.') + "turn-" + std::to_string(tag) + "-end";
             rt::block_on(commands::driver::save_message(
                 platform::AppHandle(host), manager,
                 user_message(text), "The message"));
             for (const auto& [name, payload] : host->events)
                 if (name == "session_save_failed") return std::unexpected(payload["message"].get<std::string>());
             return {};
         },
         [](const std::string& t, int tag) { return has(t, "turn-" + std::to_string(tag) + "-end"); }},
        {"session rewrite (session_save: the file replaced whole)", session_file, session_seed(),
         [](int tag) -> Result {
             // A window's tree with one entry the file lacks yet, saved whole.
             auto opened = ss::SessionPersistence::open(session_file());
             if (!opened) return std::unexpected(opened.error().to_string());
             auto entries = std::move(opened->second);
             ss::MessageEntry e;
             e.id = "rw-" + std::to_string(tag);
             e.parent_id = "a1";
             e.timestamp = mavo_base::time::now();
             e.message = mavo_ai_agent::UserMessageData{
                 {mavo_ai_llm::ContentBlock::text("rewrite-" + std::to_string(tag) + "-end")}, mavo_base::time::now()};
             entries.emplace_back(std::move(e));
             auto m = ss::SessionManager::create();
             if (!m) return std::unexpected(m.error().to_string());
             rt::block_on(m->load_session(std::move(entries), std::move(opened->first)));
             auto saved = rt::block_on(m->save());
             if (!saved) return std::unexpected(saved.error().to_string());
             return {};
         },
         [](const std::string& t, int tag) { return has(t, "rewrite-" + std::to_string(tag) + "-end"); }},
        {"wiki page save (wiki_write with the page's hash)", page_file, kPageSeed, page_save,
         [](const std::string& t, int tag) { return has(t, "edit-" + std::to_string(tag) + "-end"); }, false, true,
         {}, nullptr, nullptr, [] { return page_file().parent_path(); }, wiki_root},
        {"wiki block write (wiki_write_block, last on the page)", page_file, kPageSeed,
         [](int tag) {
             mavo_ai_core::wiki::WriteBlockOp op;
             op.page = page_id();
             op.content = "block-" + std::to_string(tag) + "-end";
             return done(rt::block_on(commands::wiki::wiki_write_block(ctx(), op)));
         },
         [](const std::string& t, int tag) { return has(t, "block-" + std::to_string(tag) + "-end"); }, true, false,
         {}, nullptr, nullptr, [] { return page_file().parent_path(); }, wiki_root},
        {"wiki attachment rename (wiki_rename_attachment)", page_file, kPageSeed, rename_picture,
         [](const std::string& t, int tag) {
             const std::string name = "img-" + std::to_string(tag) + ".png";
             return has(t, "page.assets/" + name) && fs::exists(page_assets() / name);
         },
         false, false, {},
         [] {
             fs::create_directories(page_assets());
             put(page_assets() / "a.png", "\x89PNG\r\n\x1a\n");
         },
         nullptr, [] { return page_file().parent_path(); }, wiki_root},
        {"wiki reference rewrite (wiki_rewrite_ref)", page_file, kPageSeed + "\nsee ((b-first001))\n",
         rename_reference,
         [](const std::string& t, int tag) { return has(t, fmt::format("((b-ref{:05}))", tag)); }, false, false,
         {}, index_page, nullptr, [] { return page_file().parent_path(); }, wiki_root},
        {"editor save_file (with the hash of the text it read)", text_file, kTextSeed, editor_save,
         [](const std::string& t, int tag) { return has(t, "edit-" + std::to_string(tag) + "-end"); }, false, true},
        {"log rotation at start-up (keep_previous_log)", [] { return log_paths().log_file; }, kLogSeed,
         [](int tag) -> Result {
             // One start of a window and its end: the log before it kept.
             auto f = open_log_file(log_paths());
             if (!f) return std::unexpected(f.error());
             std::fputs(("start-" + std::to_string(tag) + "-end\n").c_str(), *f);
             std::fclose(*f);
             return {};
         },
         [](const std::string& t, int tag) { return has(t, "start-" + std::to_string(tag) + "-end"); }, true, false,
         {{kLinkedFile,
           "a log is the program's own record of each run, moved aside whole at each start and made anew; "
           "a user keeps no log of theirs in its place"},
          {kFullDisk,
           "moving a log aside takes no room, so a start on a full disk keeps the log before it all the same; "
           "its own lines that do not fit are cut back whole (the log's lines row and "
           "UserFile.AnAppendToAFileHeldOpenIsWholeOrCutBack)"},
          {kSecondWindow,
           "each start keeps the log before it and lets older ones go, by design; what must hold with windows "
           "at once, that a running window's log is never renamed over or emptied, is tried by "
           "Startup.ARunningWindowsLogIsNeverRenamedOverOrEmptied"}},
         nullptr, all_logs},
        {"the log's lines (the log file writer)", [] { return log_paths().log_file; }, kLogSeed,
         [](int tag) -> Result {
             auto opened = mavo_base::log::BackgroundWriter::open_file(log_paths().log_file);
             if (!opened) return std::unexpected(opened.error());
             auto& [writer, guard] = *opened;
             writer->write("line-" + std::to_string(tag) + "-end\n");
             guard.release();
             return {};
         },
         [](const std::string& t, int tag) { return has(t, "line-" + std::to_string(tag) + "-end"); }, true, false,
         {{kLinkedFile,
           "a log is the program's own record of each run, made anew at each start; a user keeps no log of "
           "theirs in its place"},
          {kOutsideAppend,
           "the log is held open for the run and only added to (O_APPEND), a line at a time, not through the "
           "facility's locked append (a lock and a flush per line would hold up every log call): an outside "
           "append lands between whole lines whenever it comes"},
          {kOutsideSave,
           "a program that renames a file over the live log takes its name; the running window's lines go on "
           "into the file it holds, as with any log; no start renames over it (the log rotation row)"},
          {kFullDisk,
           "a log line has no caller to answer; a line a full disk takes only part of is cut back whole "
           "(UserFile.AnAppendToAFileHeldOpenIsWholeOrCutBack)"}}},
    };
    return rows;
}

const Writer* row_named(std::string_view name) {
    for (const auto& w : writers())
        if (name == w.name) return &w;
    return nullptr;
}

bool is_json(const fs::path& file) { return file.extension() == ".json"; }

// The second window's own change of the file, where the row's saves replace
// a value: it adds something no save of the row touches, through the
// facility (a JSON member; a line at the end of any other file).
Result other_change(const Writer& w, int i) {
    const fs::path file = w.file();
    if (!is_json(file)) {
        const std::string line = file.extension() == ".jsonl"
                                     ? R"({"type":"x_other","id":"other-)" + std::to_string(i) + R"(-end"})" "\n"
                                     : "other-" + std::to_string(i) + "-end\n";
        auto r = mavo_base::fs::append_user_file(file, line);
        if (!r) return std::unexpected(r.error().message());
        return {};
    }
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
    return is_json(w.file()) ? has(text, "\"x_other_" + std::to_string(i) + "\"")
                             : has(text, "other-" + std::to_string(i) + "-end");
}

// Where the row's saves are looked for.
std::string text_of(const Writer& w) { return w.text ? w.text() : slurp(w.file()); }

// A home holding the seed, with the application state a window has after
// its start: the settings loaded.
void prepare(const Writer& w, std::string_view seed) {
    testing::set_field(app_state().settings, std::optional<Settings>(Settings::defaults()));
    testing::set_field(app_state().current_identity, std::string("default"));
    fs::create_directories(paths::identity_dir());
    fs::create_directories(paths::memory_dir());
    fs::create_directories(w.file().parent_path());
    put(w.file(), seed);
    // set_model reads the registry.
    if (w.file() == paths::settings_file()) put(paths::models_file(), kModelsSeed);
    if (w.setup) w.setup();
}

// Whether the row does not take this case, telling why when it does not.
bool skipped(const Writer& w, const char* which) {
    auto it = w.not_applicable.find(which);
    if (it == w.not_applicable.end()) return false;
    std::cout << "[   N/A    ] " << w.name << ", " << which << ": " << it->second << std::endl;
    EXPECT_FALSE(it->second.empty()) << w.name << " gives no reason why " << which << " does not apply";
    return true;
}

std::vector<std::string> future_names(const std::string& seed) {
    std::vector<std::string> names;
    for (std::size_t at = seed.find("x_future"); at != std::string::npos; at = seed.find("x_future", at + 1)) {
        auto end = seed.find_first_of("\"", at);
        names.push_back(seed.substr(at, end - at));
    }
    return names;
}

// Whether a file in the folder of `file` starts with `bytes` (or holds them
// `anywhere`): the file itself (only added to, or left alone) or a copy
// kept aside.
bool kept_somewhere(const fs::path& file, const std::string& bytes, bool anywhere = false) {
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
        if (!e.is_regular_file()) continue;
        const std::string text = slurp(e.path());
        if (anywhere ? has(text, bytes) : text.starts_with(bytes)) return true;
    }
    return false;
}

class UserFiles : public ::testing::Test {
protected:
    void TearDown() override {
        mavo_base::fs::detail::mid_write_hook() = nullptr;
        mavo_base::fs::detail::first_step_hook() = nullptr;
        mavo_base::fs::detail::last_step_hook() = nullptr;
    }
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
        if (skipped(w, kNewerAndBom)) continue;
        for (const bool bom : {false, true}) {
            SCOPED_TRACE(std::string(w.name) + (bom ? " with a byte-order mark" : ""));
            testing::TempHome home;
            const std::string seed = (bom ? std::string(kBom) : std::string()) + w.seed;
            prepare(w, seed);
            auto r = w.write(1);
            ASSERT_TRUE(r) << r.error();
            const std::string text = text_of(w);
            EXPECT_TRUE(w.holds(text, 1)) << text;
            for (const auto& name : future_names(w.seed)) EXPECT_TRUE(has(text, name)) << name << " lost:\n" << text;
            if (!is_json(w.file())) EXPECT_TRUE(has(text, "the first fact")) << text;
            // The mark stays where it was.
            if (bom && !w.text) EXPECT_TRUE(text.starts_with(kBom)) << text;
            // Read as it is: nothing was kept aside as unreadable.
            for (const auto& e : fs::directory_iterator(w.file().parent_path()))
                EXPECT_FALSE(has(e.path().filename().string(), ".corrupt-")) << e.path();
        }
    }
}

TEST_F(UserFiles, AByteThatIsNotUtf8IsNeverLost) {
    for (const auto& w : writers()) {
        if (skipped(w, kNotUtf8)) continue;
        SCOPED_TRACE(w.name);
        testing::TempHome home;
        // A Latin-1 byte inside the text (in a JSON file, inside its first name).
        std::string seed = w.seed;
        if (is_json(w.file())) seed.insert(seed.find('"') + 1, "caf\xE9");
        else seed.insert(seed.find("first"), "caf\xE9 ");
        prepare(w, seed);
        auto r = w.write(1);
        // Refused with the file named, or written with the old bytes kept beside it.
        if (!r) {
            EXPECT_TRUE(has(r.error(), w.file().filename().string()) || has(r.error(), "UTF-8")) << r.error();
        }
        // Kept whole, or (in a file of lines) the line that holds the byte.
        const auto line_start = seed.rfind('\n', seed.find("caf\xE9")) + 1;
        const std::string line = seed.substr(line_start, seed.find('\n', line_start) + 1 - line_start);
        EXPECT_TRUE(kept_somewhere(w.file(), seed) || (!is_json(w.file()) && kept_somewhere(w.file(), line, true)))
            << "the unreadable byte is gone:\n" << slurp(w.file());
    }
}

TEST_F(UserFiles, AnOutsideAppendMidWriteStays) {
    for (const auto& w : writers()) {
        if (skipped(w, kOutsideAppend)) continue;
        SCOPED_TRACE(w.name);
        testing::TempHome home;
        prepare(w, w.seed);
        const fs::path file = w.file();
        // A whole line, as appenders write (a JSON line in a session).
        const std::string line = file.extension() == ".jsonl" ? R"({"type":"x_outside","id":"OUTSIDE-APPEND"})" "\n"
                                                              : "OUTSIDE-APPEND\n";
        once_mid_write(file, [&](const fs::path&) { std::ofstream(file, std::ios::app) << line; });
        auto r = w.write(1);
        EXPECT_TRUE(fired_) << "the writer does not go through mavo_base's user files";
        ASSERT_TRUE(r) << r.error();
        const std::string text = text_of(w);
        EXPECT_TRUE(has(text, "OUTSIDE-APPEND")) << text;
        EXPECT_TRUE(w.holds(text, 1)) << text;
    }
}

TEST_F(UserFiles, AnOutsideSaveMidWriteIsNeverUndone) {
    for (const auto& w : writers()) {
        if (skipped(w, kOutsideSave)) continue;
        SCOPED_TRACE(w.name);
        testing::TempHome home;
        prepare(w, w.seed);
        const fs::path file = w.file();
        // An editor's save: the text as it is now and one change, written
        // to a new file renamed over the old one.
        once_mid_write(file, [&](const fs::path&) {
            std::string now = slurp(file);
            std::string saved;
            if (file.extension() == ".jsonl") {
                // A line of its own after the header.
                const auto end = now.find('\n') + 1;
                saved = now.substr(0, end) + R"({"type":"x_editor","id":"EDITOR-SAVE"})" "\n" + now.substr(end);
            } else if (!is_json(file)) {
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
        const std::string text = text_of(w);
        EXPECT_TRUE(has(text, "EDITOR-SAVE")) << text;
        if (w.refuses_changed) {
            ASSERT_FALSE(r) << "saved over a text the user never saw";
            EXPECT_TRUE(has(r.error(), "changed") || has(r.error(), "mismatch")) << r.error();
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
        if (skipped(w, kFullDisk)) continue;
        SCOPED_TRACE(w.name);
        testing::TempHome home;
        const fs::path disk = w.disk ? w.disk() : home.path();
        fs::create_directories(disk);
        struct Mount {
            fs::path at;
            bool on;
            ~Mount() {
                if (!on) return;
                for (const auto& e : fs::directory_iterator(at)) fs::remove_all(e.path());
                ::umount2(at.c_str(), MNT_DETACH);
            }
        } mount{disk, ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m") == 0};
        const bool mounted = mount.on;
        prepare(w, w.seed);
        ASSERT_TRUE(w.write(1)) << "the write works while there is room";
        const std::string before = slurp(w.file());
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        if (mounted) {
            // Fill every block that is left.
            const int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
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
        // A command that records its step in the index first meets the
        // limit in the database, which SQLite words as an I/O error.
        EXPECT_TRUE(has(r.error(), mounted ? "No space left on device" : "File too large") ||
                    (!mounted && has(r.error(), "disk I/O error")))
            << r.error();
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
    testing::set_field(app_state().current_identity, std::string("default"));
    for (int i = 0; i < 12; ++i) {
        auto r = w->adds ? w->write(100 + i) : other_change(*w, i);
        ASSERT_TRUE(r) << r.error();
    }
}

TEST_F(UserFiles, ASecondWindowOnTheSameHomeLosesNothing) {
    const std::string self = fs::read_symlink("/proc/self/exe");
    for (const auto& w : writers()) {
        if (skipped(w, kSecondWindow)) continue;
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
        const std::string text = text_of(w);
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

// A user's file kept as a link to a file elsewhere (a settings file in the
// user's dotfiles): every writer writes where the link leads, and the link
// stays. A file whose path a model or a page names is kept inside its
// folder (a link out of it is refused by rule), the others anywhere.
TEST_F(UserFiles, AFileKeptAsALinkIsWrittenWhereItLeads) {
    for (const auto& w : writers()) {
        if (skipped(w, kLinkedFile)) continue;
        SCOPED_TRACE(w.name);
        testing::TempHome home;
        prepare(w, w.seed);
        const fs::path file = w.file();
        const fs::path kept_dir = w.within ? file.parent_path() / "kept" : home.path() / "dotfiles";
        const fs::path kept = kept_dir / ("kept-" + file.filename().string());
        fs::create_directories(kept_dir);
        fs::rename(file, kept);
        fs::create_symlink(kept, file);
        auto r = w.write(1);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(fs::is_symlink(file)) << "the link was replaced by a plain file";
        EXPECT_TRUE(w.holds(slurp(kept), 1)) << slurp(kept);
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(kept_dir)) beside.push_back(e.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{kept.filename().string()}) << "something was left beside it";
    }
}

fs::path home_of_case() { return paths::identity_dir().parent_path().parent_path().parent_path(); }
fs::path user_skills() { return home_of_case() / ".tarnel" / "agent" / "skills"; }
fs::path project() { return home_of_case() / "proj"; }
std::string skill_text(int tag) { return "---\nname: N\n---\nskill-" + std::to_string(tag) + "-end\n"; }

// The text of every file in `dir`.
std::string all_in(const fs::path& dir) {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file()) out += slurp(e.path());
    return out;
}

// The text of every file under `dir`, at any depth.
std::string all_under(const fs::path& dir) {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file()) out += slurp(e.path());
    return out;
}

// A picture of one red pixel.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08"
    "\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x00\x03"
    "\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    69);

// Where an import puts its work together before it moves it into raw/.
fs::path import_staging() { return wiki_root() / ".index" / "imports"; }

// A folder to import, each its own (an import of a folder seen before is
// answered from the index): a file, and a subfolder holding another.
Result import_folder(int tag) {
    const fs::path source = home_of_case() / "src" / ("folder-" + std::to_string(tag));
    fs::create_directories(source / "sub" / "deeper");
    put(source / "top.txt", "top-" + std::to_string(tag) + "-end\n");
    put(source / "sub" / "deeper" / "deep.txt", "deep-" + std::to_string(tag) + "-end\n");
    return done(rt::block_on(commands::wiki::wiki_import(ctx(), source.string())));
}

// A Word document holding a picture, made by Pandoc from Markdown, each its
// own text; imported, Pandoc takes the picture out again.
Result import_document(int tag) {
    const fs::path dir = home_of_case() / "src";
    const fs::path md = dir / ("doc-" + std::to_string(tag) + ".md");
    const fs::path docx = dir / ("doc-" + std::to_string(tag) + ".docx");
    put(md, "imported-" + std::to_string(tag) + "-end\n\n![dot](red.png)\n");
    mavo_base::process::Command make;
    make.argv = {"pandoc", md.string(), "--resource-path", dir.string(), "-o", docx.string()};
    auto made = mavo_base::process::run(make);
    if (!made || !made->status.success()) return std::unexpected("pandoc could not make " + docx.string());
    return done(rt::block_on(commands::wiki::wiki_import(ctx(), docx.string())));
}

// Writers of new files whose path a model, a page or a repository names:
// they never read a file and write it back, so of the table's cases only
// where they write applies. Each is seeded with a file in the folder that
// is traded for a link.
const std::vector<Writer>& new_file_writers() {
    static const std::vector<Writer> rows = {
        {"create_skill (a user's skill)", [] { return user_skills() / "picked" / "notes.txt"; }, kTextSeed,
         [](int tag) {
             return done(rt::block_on(commands::skills::create_skill(ctx(), "N", "user", skill_text(tag), "picked")));
         },
         [](const std::string& t, int tag) { return has(t, "skill-" + std::to_string(tag) + "-end"); }, true, false,
         {}, nullptr, [] { return slurp(user_skills() / "picked" / "SKILL.md"); }, nullptr, user_skills},
        {"create_skill (a project's skill, its .tarnel traded)",
         [] { return project() / ".tarnel" / "skills" / "picked" / "notes.txt"; }, kTextSeed,
         [](int tag) {
             const fs::path was = fs::current_path();
             fs::current_path(project());
             auto r = rt::block_on(commands::skills::create_skill(ctx(), "N", "project", skill_text(tag), "picked"));
             fs::current_path(was);
             return done(r);
         },
         [](const std::string& t, int tag) { return has(t, "skill-" + std::to_string(tag) + "-end"); }, true, false,
         {}, nullptr, [] { return slurp(project() / ".tarnel" / "skills" / "picked" / "SKILL.md"); }, nullptr, project,
         [] { return project() / ".tarnel"; }},
        {"wiki_import (a file copied into raw/)", [] { return wiki_root() / "raw" / "seed.txt"; }, kTextSeed,
         [](int tag) {
             // Each its own text: an import of bytes seen before is answered from the index.
             const fs::path source = home_of_case() / "src" / ("notes-" + std::to_string(tag) + ".md");
             put(source, "imported-" + std::to_string(tag) + "-end " + home_of_case().string() + "\n");
             return done(rt::block_on(commands::wiki::wiki_import(ctx(), source.string())));
         },
         [](const std::string& t, int tag) {
             return has(t, "imported-" + std::to_string(tag) + "-end " + home_of_case().string());
         },
         true, false, {}, [] { fs::create_directories(home_of_case() / "src"); },
         [] { return all_in(wiki_root() / "raw"); }, nullptr, wiki_root, nullptr, nullptr, import_staging},
        {"wiki_import (a folder with a subfolder copied into raw/)", [] { return wiki_root() / "raw" / "seed.txt"; },
         kTextSeed, import_folder,
         [](const std::string& t, int tag) {
             return has(t, "top-" + std::to_string(tag) + "-end") && has(t, "deep-" + std::to_string(tag) + "-end");
         },
         true, false, {}, [] { fs::create_directories(home_of_case() / "src"); },
         [] { return all_under(wiki_root() / "raw"); }, nullptr, wiki_root, nullptr, nullptr, import_staging},
        {"wiki_import (a Word document whose picture goes into raw/)", [] { return wiki_root() / "raw" / "seed.txt"; },
         kTextSeed, import_document,
         [](const std::string& t, int tag) { return has(t, "imported-" + std::to_string(tag) + "-end") && has(t, kPng); },
         true, false, {},
         [] {
             fs::create_directories(home_of_case() / "src");
             put(home_of_case() / "src" / "red.png", kPng);
         },
         [] { return all_under(wiki_root() / "raw"); }, nullptr, wiki_root, nullptr,
         [] {
             return mavo_ai_core::wiki::document_extractor::pandoc_available()
                        ? std::string()
                        : std::string("pandoc is not installed: nothing makes or takes apart the Word document");
         },
         import_staging},
        {"wiki_attach_media_bytes (a picture beside a page)", page_file, kPageSeed,
         [](int tag) {
             const std::string bytes = "\x89PNG\r\n\x1a\npixels-" + std::to_string(tag) + "-end";
             return done(rt::block_on(commands::wiki::wiki_attach_media_bytes(
                 ctx(), page_id(), "pic.png", std::vector<std::uint8_t>(bytes.begin(), bytes.end()))));
         },
         [](const std::string& t, int tag) { return has(t, "pixels-" + std::to_string(tag) + "-end"); }, true, false,
         {}, nullptr, [] { return all_in(page_assets()); }, nullptr, wiki_root,
         [] { return page_file().parent_path(); }},
        {"wiki_delete_attachment (a picture no page names)", [] { return page_assets() / "unused.png"; }, kTextSeed,
         [](int) {
             return done(rt::block_on(commands::wiki::wiki_delete_attachment(ctx(), page_id(), "page.assets/unused.png")));
         },
         [](const std::string&, int) { return !fs::exists(page_assets() / "unused.png"); }, true, false,
         {{kLastStep, "a removal is one call through the folder's handle once its place is found: it has no step "
                      "after the name is checked but before it is acted on, other than the two tried"}},
         [] { put(page_file(), kPageSeed); }, nullptr, nullptr, wiki_root},
        {"wiki_rename_attachment (its attachments folder traded)", [] { return page_assets() / "a.png"; }, kPng,
         rename_picture,
         [](const std::string&, int tag) {
             return fs::exists(page_assets() / ("img-" + std::to_string(tag) + ".png")) &&
                    has(slurp(page_file()), "page.assets/img-" + std::to_string(tag) + ".png");
         },
         false, false,
         {{kLastStep, "a rename is one call through the two folders' handles once their places are found: it has "
                      "no step after the names are checked but before they are acted on, other than the two tried"}},
         [] { put(page_file(), kPageSeed); }, nullptr, nullptr, wiki_root},
    };
    return rows;
}

// The folder a row's write goes to, traded for a link.
fs::path traded_folder(const Writer& w) { return w.swapped ? w.swapped() : w.file().parent_path(); }

// The rows whose write a traded folder may carry elsewhere: a path that a
// model, a page or a repository names, below the folder it must stay in.
// Each other row is told once with the reason.
std::vector<const Writer*> trade_rows() {
    std::vector<const Writer*> out;
    for (const auto& list : {&writers(), &new_file_writers()}) {
        for (const auto& w : *list) {
            if (const std::string lacks = w.missing ? w.missing() : std::string(); !lacks.empty()) {
                std::cout << "[   N/A    ] " << w.name << ", a folder traded for a link: " << lacks << std::endl;
                continue;
            }
            if (!w.within) {
                std::cout << "[   N/A    ] " << w.name
                          << ", a folder traded for a link: the program's own file at a path it chose; a link on "
                             "that path is the user's own (a dotfiles folder) and is followed"
                          << std::endl;
                continue;
            }
            testing::TempHome home;
            if (traded_folder(w) == w.within()) {
                std::cout << "[   N/A    ] " << w.name
                          << ", a folder traded for a link: its folder is the one it is kept in, which is the user's "
                             "own and taken where it leads"
                          << std::endl;
                continue;
            }
            out.push_back(&w);
        }
    }
    return out;
}

// A folder traded for a link to an outside folder that holds a copy of each
// of its files, as a hostile program does with renameat2's exchange.
struct Trade {
    fs::path folder, link, outside;
    std::map<std::string, std::string> copies;
    Trade(fs::path f, fs::path o) : folder(std::move(f)), link(folder.string() + ".traded"), outside(std::move(o)) {
        fs::create_directories(outside);
        for (const auto& e : fs::directory_iterator(folder)) {
            if (!e.is_regular_file()) continue;
            const std::string name = e.path().filename().string();
            copies[name] = slurp(e.path());
            put(outside / name, copies[name]);
        }
        fs::create_directory_symlink(outside, link);
    }
    ~Trade() {
        restore();
        std::error_code ec;
        fs::remove(link, ec);
    }
    bool exchange() const {
        return ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0;
    }
    // The folder back at its name, whichever way it was left.
    void restore() const {
        if (fs::is_symlink(folder)) exchange();
    }
    // What the outside folder holds now, every file at any depth.
    std::map<std::string, std::string> outside_now() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(outside))
            out[fs::relative(e.path(), outside).string()] = e.is_regular_file() ? slurp(e.path()) : "(a folder)";
        return out;
    }
};

// The folder a write goes to, traded for a link at one moment of the write
// and left so until it ends: as the write starts (after the writer's own
// checks), once the new text lies beside the file, and at the last step.
// The write goes on where it was checked to go, or fails; nothing outside
// changes.
TEST_F(UserFiles, AFolderTradedForALinkNeverTakesAWriteOutside) {
    struct Moment {
        const char* name;
        std::function<void(const fs::path&)>& hook;
    };
    const Moment moments[] = {{"as the write starts", mavo_base::fs::detail::first_step_hook()},
                              {"mid-write", mavo_base::fs::detail::mid_write_hook()},
                              {"at the last step", mavo_base::fs::detail::last_step_hook()}};
    for (const Writer* w : trade_rows()) {
        for (const auto& m : moments) {
            if (&m == &moments[2] && skipped(*w, kLastStep)) continue;
            SCOPED_TRACE(std::string(w->name) + ", " + m.name);
            testing::TempHome home;
            prepare(*w, w->seed);
            Trade trade(traded_folder(*w), home.path() / "outside");
            bool fired = false;
            // Only a write into the row's own folder: the wiki holds other
            // cases' pages, which a change of every referring page visits.
            const std::string mine = w->timed_by ? w->timed_by().string() : trade.folder.string();
            m.hook = [&](const fs::path& p) {
                if (fired || (p.string() != mine && !p.string().starts_with(mine + "/"))) return;
                fired = true;
                EXPECT_TRUE(trade.exchange());
            };
            auto r = w->write(1);
            m.hook = nullptr;
            trade.restore();
            EXPECT_TRUE(fired) << "the writer does not go through mavo_base's user files";
            EXPECT_EQ(trade.outside_now(), trade.copies) << "written outside the folder it was checked in";
            if (r) EXPECT_TRUE(w->holds(text_of(*w), 1)) << text_of(*w);
        }
    }
}

// The same with the folder traded back and forth every millisecond while
// the row writes again and again.
TEST_F(UserFiles, AFolderTradedForALinkEveryMillisecondNeverTakesAWriteOutside) {
    for (const Writer* w : trade_rows()) {
        SCOPED_TRACE(w->name);
        testing::TempHome home;
        prepare(*w, w->seed);
        Trade trade(traded_folder(*w), home.path() / "outside");
        int answered = 0;
        {
            struct Trader {
                std::atomic<bool> stop = false;
                std::thread thread;
                ~Trader() {
                    stop = true;
                    thread.join();
                }
            } trader;
            trader.thread = std::thread([&] {
                while (!trader.stop) {
                    trade.exchange();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            for (int tag = 0; tag < 40; ++tag) answered += w->write(tag).has_value();
        }
        trade.restore();
        std::cout << "[   race   ] " << w->name << ": " << answered << " of 40 answered ok" << std::endl;
        EXPECT_EQ(trade.outside_now(), trade.copies) << "written outside the folder it was checked in";
    }
}

// The wiki's commands that remove, move or make files and folders, each
// acting on a folder traded back and forth every millisecond for a link to
// an outside folder that holds the same names: nothing outside is removed,
// moved into the wiki or written.
TEST_F(UserFiles, AFolderTradedForALinkEveryMillisecondNeverTakesARemovalOrAMoveOutside) {
    struct Mover {
        const char* name;
        std::function<Result(const std::string& dir, int k)> act;
    };
    const std::vector<Mover> movers = {
        {"wiki_delete_page (the page and its attachments)",
         [](const std::string& dir, int k) {
             return done(rt::block_on(commands::wiki::wiki_delete_page(ctx(), fmt::format("{}/sub/p{}.md", dir, k))));
         }},
        {"wiki_rename_page (out of the folder)",
         [](const std::string& dir, int k) {
             return done(rt::block_on(commands::wiki::wiki_rename_page(ctx(), fmt::format("{}/sub/p{}.md", dir, k),
                                                                       fmt::format("{}/pages/r{}.md", dir, k))));
         }},
        {"wiki_rename_page (into the folder)",
         [](const std::string& dir, int k) {
             return done(rt::block_on(commands::wiki::wiki_rename_page(ctx(), fmt::format("{}/top{}.md", dir, k),
                                                                       fmt::format("{}/sub/made/q{}.md", dir, k))));
         }},
        {"export-metadata (the agent's, a path in the folder)",
         [](const std::string& dir, int k) -> Result {
             auto ix = mavo_ai_core::wiki::global_index();
             if (!ix) return std::unexpected(ix.error());
             auto r = mavo_ai_core::wiki::operations::export_metadata(
                 **ix, fmt::format("{}/sub/new/meta{}.json", dir, k), true);
             if (!r) return std::unexpected(r.error());
             return {};
         }},
    };
    for (const auto& m : movers) {
        SCOPED_TRACE(m.name);
        testing::TempHome home;
        const std::string dir = page_id().substr(0, page_id().find('/'));
        const fs::path base = wiki_root() / dir, sub = base / "sub", traded = base / "sub.traded";
        const fs::path outside = home.path() / "outside";
        const auto fill = [](const fs::path& d, int k) {
            put(d / fmt::format("p{}.md", k), "# P\n\nthe page\n");
            put(d / fmt::format("p{}.assets", k) / "pic.png", "pixels");
        };
        for (int k = 0; k < 40; ++k) fill(outside, k);
        fs::create_directories(sub);
        fs::create_directory_symlink(outside, traded);
        std::map<std::string, std::string> before;
        for (const auto& e : fs::recursive_directory_iterator(outside))
            before[fs::relative(e.path(), outside).string()] = e.is_regular_file() ? slurp(e.path()) : "(a folder)";
        std::mutex hold;  // held while a call is set up: the folder stays itself
        const auto exchange = [&] { ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, traded.c_str(), RENAME_EXCHANGE); };
        int answered = 0;
        {
            struct Trader {
                std::atomic<bool> stop = false;
                std::thread thread;
                ~Trader() {
                    stop = true;
                    if (thread.joinable()) thread.join();
                }
            } trader;
            trader.thread = std::thread([&] {
                while (!trader.stop) {
                    {
                        std::lock_guard<std::mutex> g(hold);
                        exchange();
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            for (int k = 0; k < 40; ++k) {
                {
                    std::lock_guard<std::mutex> g(hold);
                    if (fs::is_symlink(sub)) exchange();
                    fill(sub, k);
                    put(base / fmt::format("top{}.md", k), "# Top\n");
                }
                answered += m.act(dir, k).has_value();
            }
        }
        if (fs::is_symlink(sub)) exchange();
        std::cout << "[   race   ] " << m.name << ": " << answered << " of 40 answered ok" << std::endl;
        std::map<std::string, std::string> now;
        for (const auto& e : fs::recursive_directory_iterator(outside))
            now[fs::relative(e.path(), outside).string()] = e.is_regular_file() ? slurp(e.path()) : "(a folder)";
        EXPECT_EQ(now, before) << "removed, moved or written outside the folder it was checked in";
        std::error_code ec;
        fs::remove_all(base, ec);
        (void)mavo_ai_core::wiki::scan_global_index();
    }
}

// A cloned project may carry its `.tarnel` as a link: a project's skill is
// made inside the project or not at all.
TEST_F(UserFiles, AProjectsSkillIsNeverMadeThroughALinkOutOfTheProject) {
    testing::TempHome home;
    const fs::path outside = home.path() / "elsewhere";
    fs::create_directories(outside);
    fs::create_directories(project());
    fs::create_directory_symlink(outside, project() / ".tarnel");
    const fs::path was = fs::current_path();
    fs::current_path(project());
    auto r = rt::block_on(commands::skills::create_skill(ctx(), "N", "project", skill_text(1), "picked"));
    fs::current_path(was);
    ASSERT_FALSE(r) << "made at " << *r;
    EXPECT_TRUE(r.error().starts_with("Failed to create skill directory: ")) << r.error();
    EXPECT_TRUE(has(r.error(), "leads out of " + project().string())) << r.error();
    EXPECT_TRUE(fs::is_empty(outside));
    // A link that stays inside the project is the project's own layout.
    fs::remove(project() / ".tarnel");
    fs::create_directories(project() / "config");
    fs::create_directory_symlink(project() / "config", project() / ".tarnel");
    fs::current_path(project());
    auto inside = rt::block_on(commands::skills::create_skill(ctx(), "N", "project", skill_text(2), "picked"));
    fs::current_path(was);
    ASSERT_TRUE(inside) << inside.error();
    EXPECT_EQ(slurp(project() / "config" / "skills" / "picked" / "SKILL.md"), skill_text(2));
}

}  // namespace user_files_test
}  // namespace mavo_agent_lib

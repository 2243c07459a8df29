/*
 * Keeps the current identity's scheduled tasks in a JSON file and runs one task at a time in a
 * session and agent of its own. Changes to the list go through write_task_change, which hands a
 * freshly read list to a small function and writes the result back; that function may run more
 * than once. A run takes two calls: create_task_session raises the task_running flag and fills the
 * task_session slot, then run_task_message prompts the agent and ends the run through end_run.
 * Code that needs both locks takes task_running before task_session.
 */
#include "src/commands/tasks.hpp"

#include "src/state/app_state.hpp"
#include "src/commands/agent.hpp"
#include "src/commands/agent_driver.hpp"
#include "src/commands/mod.hpp"

#include "mavo_ai_core/config/unreadable.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/fs/user_file.hpp"
#include "mavo_base/json/merge.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

namespace mavo_agent_lib::commands::tasks {

namespace fs = std::filesystem;
using mavo_ai_llm::ContentBlock;
using mavo_ai_llm::LlmMessage;
using mavo_ai_llm::LlmRole;

namespace {

constexpr std::string_view kCommandsTasksLog = kTasksLogTarget;

using TaskItem = tasks::Task;

// Allocated once and never destroyed, so the mutex and the clock below stay usable even by code
// that runs while the program exits.
std::mutex& clock_mutex() {
    static auto* m = new std::mutex();
    return *m;
}
// Holds an empty function until a test installs a clock. Callers must hold clock_mutex while they
// read or replace it.
TaskClock& task_clock() {
    static auto* c = new TaskClock();
    return *c;
}
// The installed clock is called with clock_mutex held, so a test clock must not call now or
// set_task_clock_for_testing itself: the mutex is not recursive. With no clock installed, the
// steady clock answers, which changes of the system time do not move.
std::chrono::steady_clock::time_point now() {
    std::lock_guard lk(clock_mutex());
    return task_clock() ? task_clock()() : std::chrono::steady_clock::now();
}

void emit(const platform::AppHandle& app, const std::string& name, const Value& payload) {
    // Delivering the event is best effort: no page, no failure.
    try {
        app.emit(name, payload);
    } catch (...) {
    }
}

LlmMessage user_text_message(std::string text) {
    LlmMessage m;
    m.role = LlmRole::User;
    m.content.push_back(ContentBlock::text(std::move(text)));
    m.timestamp = mavo_ai_llm::now_utc();
    return m;
}

// The names in debug list form: ["read", "bash"].
std::string debug_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        // Only quotes and backslashes are escaped, so a"b comes out as "a\"b"; control characters
        // go out as they are, which is enough for a log line.
        for (char c : names[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

}  // namespace

std::vector<std::string> default_task_tools() { return default_tools(); }

void set_task_clock_for_testing(TaskClock clock) {
    std::lock_guard lk(clock_mutex());
    task_clock() = std::move(clock);
}

// --- the task list file ------------------------------------------------------

runtime::Task<std::expected<fs::path, std::string>> tasks_file() {
    std::string identity;
    {
        // The identity is copied and its lock released before the disk is touched. The path
        // belongs to the identity current at this moment, so a later switch does not redirect work
        // already under way.
        auto id = co_await app_state().current_identity->lock();
        identity = *id;
    }
    // Without a home folder the path becomes relative to the process's working folder.
    fs::path home = mavo_base::fs::home_dir().value_or(fs::path("."));
    fs::path dir = home / ".tarnel" / "agent" / identity;
    std::error_code ec;
    // A folder that is already there is not an error; ec is set only when the folder cannot be
    // made.
    fs::create_directories(dir, ec);
    if (ec) {
        co_return std::unexpected(
            fmt::format("Failed to create tasks directory: {}", mavo_base::error::IoError::from_error_code(ec).message));
    }
    co_return dir / "tasks.json";
}

namespace {

// The list as the file holds it (a byte-order mark before it is not the
// list's); none when there is no file or only white space.
std::expected<std::vector<TaskItem>, std::string> parse_task_list(const mavo_base::fs::UserFileText& read) {
    // A missing file and a blank one are both an empty list, not an error. The difference matters
    // to write_task_change, which keeps a file aside when this function reports an error.
    if (!read.exists) return std::vector<TaskItem>{};
    if (!read.is_text) return std::unexpected(fmt::format("Failed to read tasks file: {}", mavo_base::error::kInvalidUtf8Text));
    if (mavo_base::text::trim(read.text()).empty()) return std::vector<TaskItem>{};
    // One element that does not fit the task record fails the whole list; no partly read list is
    // returned.
    auto parsed = mavo_base::json::from_text<std::vector<TaskItem>>(read.text());
    if (!parsed) return std::unexpected(fmt::format("Failed to parse tasks: {}", parsed.error().message));
    return std::move(*parsed);
}

std::expected<std::vector<TaskItem>, std::string> read_task_list(const fs::path& path) {
    auto read = mavo_base::fs::read_user_file(path);
    if (!read) return std::unexpected(fmt::format("Failed to read tasks file: {}", read.error().cause.message));
    return parse_task_list(*read);
}

// Tasks are told apart by their id when a save keeps what a newer version
// wrote into them.
std::optional<std::string> task_identity(const Value& element) {
    // An element with no id, or with an id that is not a string, has no identity to be matched by.
    if (auto id = element.find("id"); id != element.end() && id->is_string()) return id->get<std::string>();
    return std::nullopt;
}

// Every change of the list goes through the one guarded read-change-write of
// user files: the lock of the identity folder (another window of this home
// is another process) from the read to the rename, the file compared again
// just before it, the list read afresh, so a change made elsewhere is never
// written over; every member of a task this version does not know stays. A
// list the reader refuses holds the user's tasks while the page holds none
// of them: it is kept beside the file before anything replaces it, and the
// notice says where. `change` gets the list as read.
std::expected<ListChange, std::string> write_task_change(const fs::path& path, const TaskListChange& change) {
    // Filled by the edit below and returned only when the update succeeded, so a caller never sees
    // tasks from an edit that was not written.
    ListChange out;
    auto edit = [&](const mavo_base::fs::UserFileText& read) -> std::expected<std::optional<std::string>, std::string> {
        // The edit can run again on a fresh read, so a notice left by an earlier pass is cleared
        // first.
        out.notice = Value(nullptr);
        auto parsed = parse_task_list(read);
        // Stays an empty array when the file is blank or unreadable; the merge further down then
        // has no earlier members to carry over.
        Value as_read = Value::array();
        if (parsed) {
            // The same text is parsed a second time as plain JSON, because the typed tasks have
            // already lost the members that the task record has no field for.
            if (auto doc = mavo_base::json::parse(read.text()); doc && doc->is_array()) as_read = std::move(*doc);
        } else {
            // This must come before the change is applied: once the new list is written, the text
            // the reader refused would be gone. If it cannot be kept, the edit returns an error
            // instead of new text.
            auto kept = mavo_ai_core::config::keep_unreadable_file(path);
            if (!kept) {
                MAVO_LOG_WARN(kCommandsTasksLog, "The unreadable tasks file could not be kept: {}", kept.error().text());
                return std::unexpected(
                    fmt::format("Failed to write tasks file: {}, so it will not be replaced", kept.error().text()));
            }
            // Keeping the file can succeed without giving a path; the notice then stays null.
            if (*kept) out.notice = fmt::format("The unreadable tasks file was kept as {}", (*kept)->string());
            parsed = std::vector<TaskItem>{};
        }
        // A refusal by the change ends the edit before any text is made, so the stored list stays
        // as it was.
        if (auto r = change(*parsed); !r) return std::unexpected(r.error());
        std::string text = render_tasks_pretty(*parsed);
        // When the merge gives no result, the plainly rendered list is written instead.
        if (auto merged = mavo_base::json::keep_unknown_members(text, as_read, task_identity, true))
            text = std::move(*merged);
        // Moved out only after the text was rendered from it; the other way round, an empty list
        // would be written.
        out.tasks = std::move(*parsed);
        return text;
    };
    // Bytes that are not valid text must reach the edit too, since that is where parse_task_list
    // refuses them and the file is kept aside.
    auto r = mavo_base::fs::update_user_file(path, edit, {.hand_over_non_text = true});
    if (!r) {
        const auto& f = r.error();
        // A refusal is an answer rather than a failed write: it goes back in its own words,
        // without the prefix or the error log, so texts such as task_changed_text reach the form
        // as written.
        if (f.kind == mavo_base::fs::UserFileFailure::Kind::Refused) return std::unexpected(f.message());
        auto text = fmt::format("Failed to write tasks file: {}", f.message());
        MAVO_LOG_ERROR(kCommandsTasksLog, "{}", text);
        return std::unexpected(std::move(text));
    }
    return out;
}

}  // namespace

std::expected<ListChange, std::string> change_task_file(const fs::path& path, const TaskListChange& change) {
    return write_task_change(path, change);
}

namespace {

using Change = TaskListChange;

// The common path of the single-task commands: finds the file, applies the change on a blocking
// worker, and answers with the list as written plus the notice, so the page can show the new state
// without a second read.
runtime::Task<std::expected<Value, std::string>> run_change(Change change) {
    auto path = co_await tasks_file();
    if (!path) co_return std::unexpected(path.error());
    fs::path file = *path;
    // The path and the change are held by value, so the work does not depend on the caller's
    // variables.
    auto work = [file, change = std::move(change)] { return change_task_file(file, change); };
    auto done = co_await mavo_base::runtime::run_blocking(std::move(work));
    if (!done) co_return std::unexpected(done.error());
    Value out = Value::object();
    out["tasks"] = mavo_base::json::to_value(done->tasks);
    out["notice"] = std::move(done->notice);
    co_return out;
}

}  // namespace

runtime::Task<std::expected<std::vector<TaskItem>, std::string>> load_tasks() {
    auto path = co_await tasks_file();
    if (!path) co_return std::unexpected(path.error());
    co_return read_task_list(*path);
}

std::string render_tasks_pretty(const std::vector<TaskItem>& tasks) { return mavo_base::json::to_text_pretty(tasks); }

runtime::Task<std::expected<Value, std::string>> get_tasks(CommandContext) {
    auto loaded = co_await load_tasks();
    if (!loaded) co_return std::unexpected(loaded.error());
    co_return mavo_base::json::to_value(*loaded);
}

// Replaces the whole list with the given one, without comparing it with what is stored; put_task,
// remove_task and set_task_run_times are the ways to touch a single task. Only the notice is
// returned, as the caller already has the list.
runtime::Task<std::expected<Value, std::string>> save_tasks(CommandContext, std::vector<TaskItem> tasks) {
    auto path = co_await tasks_file();
    if (!path) co_return std::unexpected(path.error());
    fs::path file = *path;
    // Holding tasks by reference is sound only because this coroutine awaits the work to its end,
    // and its frame owns the list until then.
    auto work = [file, &tasks]() -> std::expected<Value, std::string> {
        auto done = write_task_change(file, [&](std::vector<TaskItem>& list) -> std::expected<void, std::string> {
            // Copied, not moved: a second pass of the edit would otherwise find the list empty.
            list = tasks;
            return {};
        });
        if (!done) return std::unexpected(done.error());
        return std::move(done->notice);
    };
    co_return co_await mavo_base::runtime::run_blocking(std::move(work));
}

namespace {

// What the user edits of a task: all but the run times, which the scheduler
// moves on its own.
bool same_edit(const TaskItem& a, const TaskItem& b) {
    // Both copies get their run times blanked and are then compared whole, so a field added to the
    // task record counts as an edit without a change here. Two copies that differ only in
    // next_run_at are equal; a different name makes them unequal.
    TaskItem x = a, y = b;
    x.last_run_at = y.last_run_at = std::nullopt;
    x.next_run_at = y.next_run_at = std::nullopt;
    return x == y;
}

}  // namespace

std::string task_changed_text(std::string_view name) {
    return fmt::format(
        "Task \"{}\" was changed since this form was opened (by another window or another program); nothing was "
        "saved. Reload it and make the change again.",
        name);
}

std::string task_gone_text(std::string_view name) {
    return fmt::format(
        "Task \"{}\" was deleted since this form was opened (by another window or another program); nothing was "
        "saved.",
        name);
}

runtime::Task<std::expected<Value, std::string>> put_task(CommandContext, TaskItem task, std::optional<TaskItem> expected) {
    // The task and the expected copy are captured by value and only copied from inside, because
    // the change may be applied more than once.
    Change change = [task, expected](std::vector<TaskItem>& tasks) -> std::expected<void, std::string> {
        auto it = std::find_if(tasks.begin(), tasks.end(), [&](const TaskItem& t) { return t.id == task.id; });
        // A change made on an older copy of the task would undo what was
        // saved since: it is refused, and the form offers to read it again.
        if (expected) {
            // With an expected copy, a missing task is a refusal, so saving an old form cannot
            // bring a deleted task back. Without one, the task is simply added below.
            if (it == tasks.end()) return std::unexpected(task_gone_text(expected->name));
            if (!same_edit(*it, *expected)) return std::unexpected(task_changed_text(expected->name));
        }
        if (it == tasks.end()) {
            // A new task is stored exactly as given, run times included, since there is no stored
            // copy to take them from.
            tasks.push_back(task);
        } else {
            // The run times are the scheduler's: an edit made from an older
            // copy of the task never moves them back.
            TaskItem edited = task;
            edited.last_run_at = it->last_run_at;
            // The stored next run is kept only while the schedule is unchanged. Renaming a task
            // keeps it; changing the cron expression from "0 9 * * *" to "0 10 * * *", or
            // switching the task on or off, takes the next run that came with the edit, since the
            // stored one belongs to the old schedule.
            if (edited.enabled == it->enabled && edited.cron_expression == it->cron_expression)
                edited.next_run_at = it->next_run_at;
            *it = std::move(edited);
        }
        return {};
    };
    co_return co_await run_change(std::move(change));
}

runtime::Task<std::expected<Value, std::string>> remove_task(CommandContext, std::string id) {
    Change change = [id](std::vector<TaskItem>& tasks) -> std::expected<void, std::string> {
        // An id that is not in the list is no error: the answer is then the list as it stands.
        // Should several entries share the id, all of them go.
        std::erase_if(tasks, [&](const TaskItem& t) { return t.id == id; });
        return {};
    };
    co_return co_await run_change(std::move(change));
}

runtime::Task<std::expected<Value, std::string>> set_task_run_times(CommandContext, std::string id,
                                                                    std::optional<std::string> last_run_at,
                                                                    std::optional<std::string> next_run_at,
                                                                    std::optional<std::string> expected_next_run_at) {
    // Shared between this coroutine and the change, which is moved away and run elsewhere; a plain
    // bool captured by value would never bring the result back.
    auto claimed = std::make_shared<bool>(false);
    Change change = [id, last_run_at, next_run_at, expected_next_run_at,
                     claimed](std::vector<TaskItem>& tasks) -> std::expected<void, std::string> {
        // Made again on a fresh read when another program saved the list meanwhile.
        *claimed = false;
        auto it = std::find_if(tasks.begin(), tasks.end(), [&](const TaskItem& t) { return t.id == id; });
        // A task deleted meanwhile stays deleted.
        if (it == tasks.end()) return {};
        // Another window has run (or the user has rescheduled) this
        // occurrence since it was read: it is not this caller's to run.
        if (expected_next_run_at && it->next_run_at != expected_next_run_at) return {};
        // Both times are set as given: a null argument clears the stored time rather than leaving
        // it alone.
        it->last_run_at = last_run_at;
        it->next_run_at = next_run_at;
        *claimed = true;
        return {};
    };
    auto done = co_await run_change(std::move(change));
    // Added only when the write succeeded. After an error the caller gets no claim at all, even if
    // the change had set the flag.
    if (done) (*done)["claimed"] = *claimed;
    co_return done;
}

// --- task sessions -------------------------------------------------------------

namespace {

// Lowers the flag after a failed preparation that had reserved it.
runtime::Task<void> release_reservation() {
    // For failures before the slot is filled. end_run would not do here, as it lowers the flag
    // only when the slot holds the run's session.
    auto running = co_await app_state().task_running->lock();
    *running = false;
}

}  // namespace

runtime::Task<std::expected<std::string, std::string>> create_task_session(CommandContext ctx, std::string task_id,
                                                                  std::string task_name,
                                                                  std::optional<std::vector<std::string>> tools) {
    const AppState& st = app_state();
    MAVO_LOG_INFO(kCommandsTasksLog, "[create_task_session] Creating task session for: {}", task_name);

    // Checking and raising the flag is one critical section, so of two
    // overlapping calls exactly one prepares a run.
    {
        auto running = co_await st.task_running->lock();
        if (*running) {
            // Taken while task_running is held, the same order as in end_run; the opposite order
            // in either place could leave the two waiting for each other.
            auto slot = co_await st.task_session->lock();
            // Only a run that was prepared and never started can be dropped, once its age reaches
            // kPreparedRunLifetime. An executing run is kept however long it takes, and a raised
            // flag with an empty slot means another call is still preparing, so that is refused as
            // well.
            const bool stale = slot->has_value() && !(*slot)->executing &&
                               now() - (*slot)->prepared_at >= kPreparedRunLifetime;
            if (!stale) co_return std::unexpected(std::string("A task is already running"));
            MAVO_LOG_WARN(kCommandsTasksLog,
                          "[create_task_session] Dropping prepared task run '{}' (session {}): not executed within {} "
                          "seconds",
                          (*slot)->task_name, (*slot)->session_id, kPreparedRunLifetime.count());
            slot->reset();
        }
        *running = true;
    }

    // What a task falls back to when there is no chat agent: the default prompt and model, with no
    // key lookup and no stream function.
    mavo_ai_agent::AgentState defaults;
    std::string system_prompt = defaults.system_prompt;
    mavo_ai_llm::Model model = defaults.model;
    std::optional<mavo_ai_agent::GetApiKeyFn> key_lookup;
    std::optional<mavo_ai_agent::StreamFn> refusal;
    std::string mode;
    {
        // The chat's settings are copied out inside this block, so its locks are released before
        // the tools, the session and the agent are made.
        auto agent_turn = co_await st.agent_turn->lock();
        auto agent = co_await st.agent->lock();
        // The task works in the chat's mode, read with its prompt under the
        // lock a mode switch holds: in plan mode its tools are read only,
        // as its prompt says, whatever tools the task names.
        {
            auto held = co_await st.tool_mode->lock();
            mode = *held;
        }
        if (*agent) {
            auto state = (*agent)->state();
            system_prompt = std::move(state.system_prompt);
            model = std::move(state.model);
            // The loop configuration is built only to take the key lookup and the stream function
            // from it; the rest is dropped.
            auto config = (*agent)->build_loop_config();
            key_lookup = std::move(config.get_api_key);
            refusal = std::move(config.stream_fn);
        } else {
            MAVO_LOG_WARN(kCommandsTasksLog, "[create_task_session] No current agent, using default config");
        }
    }

    // An absent list and an empty one both mean the default tools. The names are kept in the slot
    // as well, since follow_tool_mode may have to build the tools again.
    std::vector<std::string> names = (tools && !tools->empty()) ? std::move(*tools) : default_tools();
    fs::path cwd = working_folder();
    auto tool_set = tools_from_names(mode, names, cwd, ctx.app);

    auto manager = mavo_ai_core::session::SessionManager::create();
    if (!manager) {
        co_await release_reservation();
        co_return std::unexpected(fmt::format("Failed to create session manager: {}", manager.error().to_string()));
    }
    // Read now, because the manager is moved into the slot's record below.
    std::string session_id = manager->session_id();
    MAVO_LOG_INFO(kCommandsTasksLog, "[create_task_session] Created session: {}", session_id);

    mavo_ai_agent::AgentState state;
    state.system_prompt = std::move(system_prompt);
    state.model = std::move(model);
    state.tools = std::move(tool_set);
    MAVO_LOG_INFO(kCommandsTasksLog, "[create_task_session] Tools set: {}", debug_list(names));
    auto agent = std::make_shared<mavo_ai_agent::Agent>(std::move(state));
    // The chat model's key goes with it, and so does the refusal of a model
    // without one.
    agent->set_get_api_key(std::move(key_lookup));
    agent->set_stream_fn(std::move(refusal));

    // The lifetime of the prepared run counts from here, after the preparation, not from the start
    // of the call. The agent and the session are shared pointers so that a run can go on using
    // them after the slot is emptied.
    TaskSession ts{
        .session_id = session_id,
        .task_id = task_id,
        .task_name = task_name,
        .agent = std::move(agent),
        .agent_lock = std::make_shared<runtime::AsyncMutex>(),
        .session_manager = std::make_shared<runtime::Locked<mavo_ai_core::session::SessionManager>>(std::move(*manager)),
        .tool_mode = mode,
        .tool_names = names,
        .cwd = cwd,
        .prepared_at = now(),
        .executing = false,
    };
    {
        auto slot = co_await st.task_session->lock();
        *slot = std::move(ts);
    }
    // Sent after the slot is filled, so a page that asks for the current session on this event
    // finds it.
    emit(ctx.app, "task_started", Value{{"taskId", task_id}, {"taskName", task_name}, {"sessionId", session_id}});
    co_return session_id;
}

// Also true for a run that is being prepared or waits to be executed, since the flag goes up at
// the start of create_task_session.
runtime::Task<std::expected<bool, std::string>> is_task_running(CommandContext) {
    auto running = co_await app_state().task_running->lock();
    co_return bool(*running);
}

runtime::Task<std::expected<Value, std::string>> get_current_task_session_id(CommandContext) {
    auto slot = co_await app_state().task_session->lock();
    // Null does not prove that no task is running: the flag is raised before the slot is filled.
    if (!slot->has_value()) co_return Value(nullptr);
    co_return Value((*slot)->session_id);
}

// --- task execution --------------------------------------------------------------

bool is_output_safety_error(std::string_view error) {
    // The match ignores case. The first phrase is enough alone; otherwise all three marks must be
    // present. "422 unprocessable_entity_error: Sensitive content" matches, while "422
    // unprocessable_entity_error: bad field" does not, so an ordinary rejected request is not
    // retried.
    std::string lower = mavo_base::text::to_lower(error);
    if (lower.find("output new_sensitive") != std::string::npos) return true;
    return lower.find("unprocessable_entity_error") != std::string::npos &&
           lower.find("sensitive") != std::string::npos && lower.find("422") != std::string::npos;
}

std::string safety_retry_text(std::string_view task_name) {
    return fmt::format(
        "The previous attempt to complete task \"{}\" was blocked by the model provider's output safety filter. "
        "Retry once using a safer output style:\n"
        "\n"
        "- Use the same output language requested by the original task.\n"
        "- Use neutral, factual news-summary language.\n"
        "- Avoid graphic details, violent descriptions, inflammatory framing, and strong political judgments.\n"
        "- For geopolitics, war, accidents, disease, sanctions, protests, and public safety topics, keep only short "
        "factual summaries and source links.\n"
        "- Reduce detail if needed; prefer concise summaries over analysis that may trigger safety filters.\n"
        "- Preserve the required report structure as much as possible.\n"
        "- If a specific item seems sensitive, omit it or replace it with a brief neutral note.",
        task_name);
}

LlmMessage safety_retry_prompt(std::string_view task_name) { return user_text_message(safety_retry_text(task_name)); }

std::string completion_message(std::string_view language, std::string_view task_name) {
    // Any other language, and the empty one used when no settings are loaded, gets the English
    // text.
    if (language == "zh") return fmt::format("任务「{}」已完成", task_name);
    return fmt::format("Task \"{}\" completed", task_name);
}

namespace {

using SessionHandle = std::shared_ptr<runtime::Locked<mavo_ai_core::session::SessionManager>>;

runtime::Task<std::expected<void, std::string>> append_to(const SessionHandle& session, LlmMessage message) {
    // The session is locked for this one append only, so it must not already be held by the
    // caller.
    auto manager = co_await session->lock();
    auto saved = co_await manager->append_message(std::move(message));
    if (!saved) co_return std::unexpected(saved.error().to_string());
    co_return std::expected<void, std::string>{};
}

// What one prompt added to the task agent's history after its prompt
// message, kept in the task's session as the chat driver keeps a chat run's,
// so the session reaches the disk with the answer.
runtime::Task<void> keep_run_messages(const SessionHandle& session, const mavo_ai_agent::Agent& agent, std::size_t before) {
    auto messages = agent.state().messages;
    auto manager = co_await session->lock();
    // The message at index `before` is the prompt, which run_task_message has already saved
    // through append_to. With 4 messages before the prompt, index 4 is the prompt and saving
    // starts at 5; starting at 4 would store it twice.
    for (std::size_t i = before + 1; i < messages.size(); ++i) {
        if (is_empty_assistant_message(messages[i])) continue;
        auto saved = co_await manager->append_message(messages[i]);
        // A message that cannot be saved is logged and the loop goes on, so a failed save does not
        // turn a finished run into a failed one.
        if (!saved) {
            MAVO_LOG_ERROR(kCommandsTasksLog, "Failed to save task message to session: {}", saved.error().to_string());
        }
    }
}

using PromptResult = std::expected<std::vector<LlmMessage>, mavo_ai_agent::AgentError>;

runtime::Task<PromptResult> prompt_and_keep(const SessionHandle& session, mavo_ai_agent::Agent& agent, LlmMessage message) {
    // Must be read before the prompt, which makes the history grow; it marks where this attempt's
    // messages begin.
    std::size_t before = agent.state().messages.size();
    auto result = co_await agent.prompt(std::move(message));
    // Done for a failed prompt too, so whatever the agent added before the error is kept in the
    // session.
    co_await keep_run_messages(session, agent, before);
    co_return result;
}

// The end of a run: the slot is emptied only while it still holds this
// run's session, and only then is the flag lowered, both in one critical
// section, so a run that ends never removes or unblocks another's.
runtime::Task<void> end_run(const std::string& session_id) {
    const AppState& st = app_state();
    auto running = co_await st.task_running->lock();
    auto slot = co_await st.task_session->lock();
    if (slot->has_value() && (*slot)->session_id == session_id) {
        slot->reset();
        *running = false;
    }
}

runtime::Task<std::expected<void, std::string>> fail_run(std::string session_id, std::string text) {
    // The run is ended before the error is returned, so the caller can prepare another one at
    // once.
    co_await end_run(session_id);
    co_return std::unexpected(std::move(text));
}

// A run works in the mode the chat is in when it starts, as a chat run
// does: a run prepared before the user switched the mode gets its tools
// made again by the one builder, and its prompt's mode block, for the
// mode now chosen. The mode is held while the tools are set, so a switch
// made meanwhile waits and takes effect for the next run.
runtime::Task<void> follow_tool_mode(const platform::AppHandle& app, mavo_ai_agent::Agent& agent,
                                     const std::string& prepared_mode, const std::vector<std::string>& names,
                                     const fs::path& cwd) {
    // Asked for before the mode is locked, so a mode switch does not have to wait for this step.
    const bool is_zh = co_await driver::language_is_zh();
    auto mode = co_await app_state().tool_mode->lock();
    if (*mode == prepared_mode) co_return;
    MAVO_LOG_INFO(kCommandsTasksLog, "[execute_task_message] Tool mode is now {} (prepared in {}): tools made again",
                  *mode, prepared_mode);
    // Built from the names chosen at preparation, so a switch of mode does not replace the task's
    // own choice of tools.
    auto tools = tools_from_names(*mode, names, cwd, app);
    agent.set_tools(std::move(tools));
    agent.set_system_prompt(insert_tool_mode_prompt(agent.state().system_prompt, tool_mode_prompt(*mode, is_zh)));
}

}  // namespace

runtime::Task<std::expected<void, std::string>> run_task_message(platform::AppHandle app, TaskItem task) {
    const AppState& st = app_state();
    MAVO_LOG_INFO(kCommandsTasksLog, "[execute_task_message] Executing task: {} (actionType: {})", task.name, task.action_type);

    std::string session_id, task_id, task_name;
    std::shared_ptr<mavo_ai_agent::Agent> agent;
    std::shared_ptr<runtime::AsyncMutex> agent_lock;
    SessionHandle session;
    std::string prepared_mode;
    std::vector<std::string> tool_names;
    fs::path cwd;
    {
        auto slot = co_await st.task_session->lock();
        // Returns without lowering the flag: with an empty slot the flag may belong to a call of
        // create_task_session that is still preparing its run.
        if (!slot->has_value()) co_return std::unexpected(std::string("No task session available"));
        TaskSession& ts = **slot;
        // From here on create_task_session no longer treats this run as stale, so each later
        // failure has to pass through end_run, or further tasks would stay refused.
        ts.executing = true;
        session_id = ts.session_id;
        task_id = ts.task_id;
        task_name = ts.task_name;
        // Shared pointers and copies are taken so that the slot's lock can be released before the
        // long run; other commands can then still read the slot.
        agent = ts.agent;
        agent_lock = ts.agent_lock;
        session = ts.session_manager;
        prepared_mode = ts.tool_mode;
        tool_names = ts.tool_names;
        cwd = ts.cwd;
        MAVO_LOG_INFO(kCommandsTasksLog, "[execute_task_message] Executing in task session: {}", session_id);
    }
    co_await follow_tool_mode(app, *agent, prepared_mode, tool_names, cwd);

    std::string prompt;
    if (task.action_type == "skill") {
        if (!task.skill_name) {
            std::string text = "Skill name is required for skill action type";
            co_return co_await fail_run(session_id, std::move(text));
        }
        const std::string& skill_name = *task.skill_name;
        MAVO_LOG_INFO(kCommandsTasksLog, "[execute_task_message] Loading skill: {}", skill_name);
        std::optional<std::string> content;
        bool loaded = true;
        {
            // The content is copied out under the lock, and the errors are handled after it is
            // released, so ending the run never waits with the skill manager held.
            auto manager = co_await st.skill_manager->lock();
            if (!manager->has_value()) {
                loaded = false;
            } else if (const auto* skill = (*manager)->get(skill_name)) {
                if (auto c = skill->get_content()) content = std::move(*c);
            }
        }
        if (!loaded) {
            std::string text = "Skill manager not initialized";
            co_return co_await fail_run(session_id, std::move(text));
        }
        // Covers both an unknown skill and one whose content could not be read.
        if (!content) {
            std::string text = fmt::format("Skill '{}' not found", skill_name);
            co_return co_await fail_run(session_id, std::move(text));
        }
        prompt = std::move(*content);
        // Arguments are added after the skill's text. With "last week" the prompt ends in "User
        // request: last week"; null or empty arguments add nothing.
        if (task.skill_args && !task.skill_args->empty()) prompt += "\n\nUser request: " + *task.skill_args;
        MAVO_LOG_INFO(kCommandsTasksLog, "[execute_task_message] Skill content loaded, length: {}", prompt.size());
    } else {
        // A task without a message still runs, with an empty prompt.
        prompt = task.message.value_or(std::string());
    }

    LlmMessage prompt_message = user_text_message(std::move(prompt));
    // The prompt is saved before the agent starts, so the session holds it even if the run fails.
    // A copy is passed, as the message itself goes to the agent below.
    if (auto saved = co_await append_to(session, prompt_message); !saved) {
        std::string text = fmt::format("Failed to save message: {}", saved.error());
        co_return co_await fail_run(session_id, std::move(text));
    }

    std::optional<std::string> failure;
    {
        // Held across both attempts, so no other holder of this lock can use the agent between the
        // first prompt and the retry.
        auto held = co_await agent_lock->lock();
        auto result = co_await prompt_and_keep(session, *agent, std::move(prompt_message));
        if (result) {
            MAVO_LOG_INFO(kCommandsTasksLog, "[execute_task_message] Task completed successfully");
        } else if (std::string first = result.error().to_string(); is_output_safety_error(first)) {
            MAVO_LOG_WARN(kCommandsTasksLog,
                          "[execute_task_message] Task hit provider output safety filter, retrying once with safer "
                          "summary style: {}",
                          first);
            // The retry goes to the same agent as a further message, so it need not repeat the
            // task's prompt. It is saved first, just as the original prompt was, because
            // keep_run_messages skips it.
            LlmMessage retry = safety_retry_prompt(task_name);
            if (auto saved = co_await append_to(session, retry); !saved) {
                failure = fmt::format("Failed to save safety retry message: {}", saved.error());
            } else {
                auto second = co_await prompt_and_keep(session, *agent, std::move(retry));
                if (second) {
                    MAVO_LOG_INFO(kCommandsTasksLog, "[execute_task_message] Task completed successfully after safety retry");
                } else {
                    // There is no third attempt: a second failure of any kind ends the run with
                    // this text.
                    std::string text = second.error().to_string();
                    MAVO_LOG_ERROR(kCommandsTasksLog, "[execute_task_message] Task failed after safety retry: {}", text);
                    failure = fmt::format("Task execution failed after safety retry: {}", text);
                }
            }
        } else {
            MAVO_LOG_ERROR(kCommandsTasksLog, "[execute_task_message] Task failed: {}", first);
            failure = fmt::format("Task execution failed: {}", first);
        }
        if (failure) {
            co_await end_run(session_id);
            co_return std::unexpected(std::move(*failure));
        }
        // The run ends before task_completed is sent, so a page that starts the next task on that
        // event is not told that one is already running.
        co_await end_run(session_id);
    }

    std::string language;
    {
        auto settings = co_await st.settings->lock();
        if (settings->has_value()) language = (**settings).language;
    }
    // Only a successful run sends this event; a failed one is reported through the returned error
    // alone.
    emit(app, "task_completed",
         Value{{"taskId", task_id},
               {"taskName", task_name},
               {"sessionId", session_id},
               {"message", completion_message(language, task_name)}});
    MAVO_LOG_INFO(kCommandsTasksLog, "[execute_task_message] Task {} completed, notification sent", task_name);
    co_return std::expected<void, std::string>{};
}

runtime::Task<std::expected<void, std::string>> execute_task_message(CommandContext ctx, TaskItem task) {
    co_return co_await run_task_message(ctx.app, std::move(task));
}

// --- start-up -----------------------------------------------------------------

runtime::Task<void> load_tasks_task() {
    auto loaded = co_await load_tasks();
    // On failure the list in the application state is left as it was, and start-up goes on with a
    // warning.
    if (!loaded) {
        MAVO_LOG_WARN(kLogTarget, "Failed to load tasks: {}", loaded.error());
        co_return;
    }
    // Counted before the list is moved into the state.
    std::size_t count = loaded->size();
    {
        auto list = co_await app_state().task_list->lock();
        *list = std::move(*loaded);
    }
    MAVO_LOG_INFO(kLogTarget, "Loaded {} tasks", count);
}

}  // namespace mavo_agent_lib::commands::tasks

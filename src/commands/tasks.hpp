#pragma once
// Scheduled tasks: the task record and each identity's "tasks.json", the
// one prepared task run (its own session and agent) and its execution.
// The page keeps the schedule; the native side stores tasks and runs one
// when asked.

#include "src/state/task_record.hpp"
#include "src/commands/command.hpp"

#include "mavo_ai_agent/agent.hpp"
#include "mavo_ai_core/session/manager.hpp"
#include "mavo_base/json/json.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavo_agent_lib::commands::tasks {

inline constexpr std::string_view kTasksLogTarget = "mavo_agent_lib::commands::tasks";

// --- the task list file ----------------------------------------------------

// home / ".tarnel" / "agent" / <current identity> / "tasks.json"; the folder
// exists afterwards.
runtime::Task<std::expected<std::filesystem::path, std::string>> tasks_file();
// The tasks in file order; none when there is no file or only white space.
runtime::Task<std::expected<std::vector<Task>, std::string>> load_tasks();
// The file's text for a list: two-space indent, "\n" line ends, no final
// line break.
std::string render_tasks_pretty(const std::vector<Task>& tasks);

runtime::Task<std::expected<Value, std::string>> get_tasks(CommandContext ctx);
// Null; or, when the file there could not be read as a task list and was
// kept aside first, the notice saying where it was kept.
runtime::Task<std::expected<Value, std::string>> save_tasks(CommandContext ctx, std::vector<Task> tasks);
// Single-task changes: each re-reads the list under a lock shared with other
// processes of this home, changes only its task and writes the list back;
// the answer is {"tasks": the list now, "notice": as save_tasks}.
// put_task adds a task or replaces the one with its id (keeping the stored
// run times unless its schedule changed); remove_task drops one;
// set_task_run_times moves one task's run times (nothing for a task that
// is gone). Given `expected_next_run_at`, it is a claim: the times move only
// while the stored next run is still that one, so of two windows that saw a
// task due, one runs it; the answer's "claimed" says whether they moved.
// Given `expected` (the task as the form that changed it was opened on), the
// change is refused while the stored task differs from it in anything but
// its run times (task_changed_text), or is gone (task_gone_text).
runtime::Task<std::expected<Value, std::string>> put_task(CommandContext ctx, Task task,
                                                          std::optional<Task> expected = std::nullopt);
std::string task_changed_text(std::string_view name);
std::string task_gone_text(std::string_view name);
// The step under those commands, blocking: locks, reads `file`, applies
// `change` and writes the list back; an unreadable list is kept aside first
// (the notice says where) and the change applies to an empty one.
struct ListChange {
    std::vector<Task> tasks;
    Value notice;
};
using TaskListChange = std::function<std::expected<void, std::string>(std::vector<Task>&)>;
std::expected<ListChange, std::string> change_task_file(const std::filesystem::path& file,
                                                        const TaskListChange& change);
runtime::Task<std::expected<Value, std::string>> remove_task(CommandContext ctx, std::string id);
runtime::Task<std::expected<Value, std::string>> set_task_run_times(CommandContext ctx, std::string id,
                                                                    std::optional<std::string> last_run_at,
                                                                    std::optional<std::string> next_run_at,
                                                                    std::optional<std::string> expected_next_run_at);

// --- task sessions -----------------------------------------------------------

// The clock of the prepared-run lifetime; tests install their own.
using TaskClock = std::function<std::chrono::steady_clock::time_point()>;
void set_task_clock_for_testing(TaskClock clock);

runtime::Task<std::expected<std::string, std::string>> create_task_session(
    CommandContext ctx, std::string task_id, std::string task_name, std::optional<std::vector<std::string>> tools);
runtime::Task<std::expected<bool, std::string>> is_task_running(CommandContext ctx);
runtime::Task<std::expected<Value, std::string>> get_current_task_session_id(CommandContext ctx);

// --- task execution ----------------------------------------------------------

runtime::Task<std::expected<void, std::string>> execute_task_message(CommandContext ctx, Task task);
runtime::Task<std::expected<void, std::string>> run_task_message(platform::AppHandle app, Task task);

bool is_output_safety_error(std::string_view error);
std::string safety_retry_text(std::string_view task_name);
mavo_ai_llm::LlmMessage safety_retry_prompt(std::string_view task_name);
// "Task \"{}\" completed", or the Chinese form for "zh".
std::string completion_message(std::string_view language, std::string_view task_name);

// --- start-up ---------------------------------------------------------------

// Loads the task list once into the application state, logging the count.
runtime::Task<void> load_tasks_task();

}  // namespace mavo_agent_lib::commands::tasks

#pragma once
// The scheduled task record (the page's JSON form, also the file's) and the
// one prepared task run, apart from the commands so the application state
// can hold them.

#include "src/support/runtime.hpp"

#include "mavo_ai_agent/agent.hpp"
#include "mavo_ai_core/session/manager.hpp"
#include "mavo_base/json/json.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mavo_agent_lib::commands::tasks {

std::vector<std::string> default_task_tools();

struct Task {
    std::string id;
    std::string name;
    std::string description;
    std::string cron_expression;
    bool enabled = false;
    std::vector<std::string> tools;
    std::string action_type;
    std::optional<std::string> skill_name;
    std::optional<std::string> skill_args;
    std::optional<std::string> message;
    std::string created_at;
    std::optional<std::string> last_run_at;
    std::optional<std::string> next_run_at;
    bool operator==(const Task&) const = default;

    static constexpr std::string_view json_name = "Task";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = Task;
        return std::tuple{
            field("id", &T::id),
            field("name", &T::name),
            field("description", &T::description),
            field("cronExpression", &T::cron_expression),
            field("enabled", &T::enabled),
            field("tools", &T::tools).default_to(default_task_tools),
            field("actionType", &T::action_type),
            field("skillName", &T::skill_name),
            field("skillArgs", &T::skill_args),
            field("message", &T::message),
            field("createdAt", &T::created_at),
            field("lastRunAt", &T::last_run_at),
            field("nextRunAt", &T::next_run_at),
        };
    }
};

// The one prepared task run.
struct TaskSession {
    std::string session_id;
    std::string task_id;
    std::string task_name;
    std::shared_ptr<mavo_ai_agent::Agent> agent;
    // Held by a run from its first prompt to its end.
    std::shared_ptr<runtime::AsyncMutex> agent_lock;
    std::shared_ptr<runtime::Locked<mavo_ai_core::session::SessionManager>> session_manager;
    // The tool mode the agent's tools and prompt were made for, and what
    // they were made from: a run started after the user switched the mode
    // gets them made again for the mode it runs in.
    std::string tool_mode;
    std::vector<std::string> tool_names;
    std::filesystem::path cwd;
    // When it was prepared, and whether an execution has taken it up: a run
    // nobody executes within kPreparedRunLifetime is dropped by the next
    // create_task_session, so a lost page call cannot block every later task.
    std::chrono::steady_clock::time_point prepared_at;
    bool executing = false;
};

inline constexpr std::chrono::seconds kPreparedRunLifetime{60};

}  // namespace mavo_agent_lib::commands::tasks

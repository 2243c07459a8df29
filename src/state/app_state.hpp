#pragma once
// The process-wide application state: independent fields, each behind its
// own asynchronous lock, created on first use and held in memory only.
//
// Lock order, one for the whole program, for code that holds two fields at
// once (a lock may only be requested while holding locks that come before it):
//
//   skill_manager -> task_running -> agent_turn -> agent -> message_queue -> session_manager
//     -> settings -> feishu_chat_id -> tool_mode -> is_streaming
//     -> current_operation -> status -> debug_info -> task_session
//     -> every other field
//
// The Feishu bridge's client slot (feishu::feishu_client()) comes after
// settings: start_feishu holds the settings lock across the bridge start,
// which takes the slot; nothing waits for settings while holding the slot.
//
// The chat driver's run gate (commands/agent.cpp) stands before every field:
// a run holds it from its start to its end, and a command that changes the
// chat's session holds it (taken only when free, never waited for while a
// field is held) for the whole change.
//
// The session commands hold the session manager and the agent one after the
// other, never both at once: no code waits for `agent` while it holds
// `session_manager`. The chat driver holds agent, session_manager and
// settings together during the end-of-run context check, and agent then
// session_manager while it saves the messages of a stopped run. cancel_token
// is a plain mutex held only for a take, a replace or a copy, never across a
// wait, so it stands outside the order.
//
// The skill start-up load holds skill_manager then agent while it extends
// the system prompt. A task run's end holds task_running while it empties
// task_session (only while that still holds its own run), and
// create_task_session holds task_running while it looks at task_session for
// a prepared run nobody executed. A task agent's own lock stands outside the
// order: no application-state lock is waited for while holding it except
// task_running and task_session at the run's end and tool_mode, which each
// tool call reads (never held across a wait), and nothing holds those
// while waiting for a task agent.

#include "src/support/runtime.hpp"

#include "mavo_base/runtime/cancel.hpp"

#include "mavo_ai_agent/agent.hpp"
#include "mavo_ai_core/config/settings.hpp"
#include "mavo_ai_core/session/manager.hpp"
#include "mavo_ai_core/skills/skills.hpp"
#include "src/state/task_record.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mavo_agent_lib {

namespace shell_session {
class SharedShellSession;
}

// One chat message waiting while another is processed. Queued messages keep
// no images.
struct QueuedMessage {
    std::string source;  // "gui" or "feishu"
    std::string content;
    // The Feishu chat the answer goes back to; none for a window message.
    std::optional<std::string> feishu_chat_id;
    bool operator==(const QueuedMessage&) const = default;
};

inline constexpr std::size_t kMessageQueueLimit = 10;

// The cancel token of the running prompt, behind a plain mutex.
struct CancelTokenSlot {
    std::mutex mutex;
    std::optional<mavo_base::runtime::CancelToken> token;
    // The number of the run whose token it is.
    std::uint64_t run = 0;
};

template <class T>
using Field = std::shared_ptr<runtime::Locked<T>>;

template <class T>
Field<T> make_field(T value = T{}) {
    return std::make_shared<runtime::Locked<T>>(std::move(value));
}

// The part of the application state the configuration commands use, as
// shared handles: the settings holder (empty until `initialize` stores the
// loaded record; commands that change it hold its lock until their save has
// finished) and the selected model's provider, id and API type. A copy holds
// the same handles. The commands never hold two of these locks at once.
struct ConfigState {
    Field<std::optional<mavo_ai_core::config::Settings>> settings =
        make_field<std::optional<mavo_ai_core::config::Settings>>();
    Field<std::optional<std::string>> current_provider = make_field<std::optional<std::string>>();
    Field<std::optional<std::string>> current_model = make_field<std::optional<std::string>>();
    Field<std::optional<std::string>> current_api_type = make_field<std::optional<std::string>>();
};

// The context figures of the status record as last computed; the status
// poll answers these when the session is busy, so it never waits on a run.
struct ContextStats {
    std::uint64_t current_tokens = 0;
    std::uint64_t max_tokens = 0;
    float percentage = 0.0f;
    bool operator==(const ContextStats&) const = default;
};

struct ContextStatsCache {
    std::mutex mutex;
    std::optional<ContextStats> last;
};

struct AppState {
    // Held by the chat driver for a whole prompt, and taken right before
    // `agent` by every command that reads or changes the agent's
    // conversation, model or tools: those wait for the running turn as they
    // always have, while the agent slot itself is held only briefly by the
    // run, so a tool of that run (the wiki's maintenance planner) can copy
    // the agent's model from it.
    Field<bool> agent_turn = make_field<bool>(false);
    // The agent; empty until `initialize` has created it.
    Field<std::shared_ptr<mavo_ai_agent::Agent>> agent = make_field<std::shared_ptr<mavo_ai_agent::Agent>>();
    Field<std::optional<mavo_ai_core::session::SessionManager>> session_manager =
        make_field<std::optional<mavo_ai_core::session::SessionManager>>();
    // The shared shell session (null when there is none) and the number of
    // sessions ever put there; the counter grows, with the slot held, each
    // time a new session is installed, so the first session is generation 1.
    Field<std::shared_ptr<shell_session::SharedShellSession>> shell_session =
        make_field<std::shared_ptr<shell_session::SharedShellSession>>();
    std::shared_ptr<std::atomic<std::uint64_t>> shell_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    Field<std::optional<mavo_ai_core::config::Settings>> settings =
        make_field<std::optional<mavo_ai_core::config::Settings>>();
    Field<std::string> tool_mode = make_field<std::string>("build");
    Field<bool> is_streaming = make_field(false);
    Field<std::string> current_operation = make_field<std::string>("Idle");
    Field<std::string> status = make_field<std::string>("Ready");
    Field<std::optional<std::string>> provider = make_field<std::optional<std::string>>();
    Field<std::optional<std::string>> model = make_field<std::optional<std::string>>();
    Field<std::optional<std::string>> api_type = make_field<std::optional<std::string>>();
    Field<std::string> current_identity = make_field<std::string>("default");
    Field<std::string> debug_info = make_field<std::string>("");
    Field<std::optional<std::string>> feishu_chat_id = make_field<std::optional<std::string>>();
    Field<std::vector<QueuedMessage>> message_queue = make_field<std::vector<QueuedMessage>>();
    std::shared_ptr<CancelTokenSlot> cancel_token = std::make_shared<CancelTokenSlot>();
    Field<bool> task_running = make_field(false);
    // The skills; empty until the start-up load has created the manager.
    Field<std::optional<mavo_ai_core::skills::SkillManager>> skill_manager =
        make_field<std::optional<mavo_ai_core::skills::SkillManager>>();
    // The prepared or running task run.
    Field<std::optional<commands::tasks::TaskSession>> task_session =
        make_field<std::optional<commands::tasks::TaskSession>>();
    // The task list as the start-up load read it.
    Field<std::vector<commands::tasks::Task>> task_list = make_field<std::vector<commands::tasks::Task>>();
    std::shared_ptr<ContextStatsCache> context_stats = std::make_shared<ContextStatsCache>();

    // The handles the configuration commands share with the rest.
    ConfigState config_state() const {
        return {settings, provider, model, api_type};
    }
};

// The one record, created on first access (thread-safe); a copy of it holds
// the same field handles, so changes through a copy are seen by everyone.
const AppState& app_state();

}  // namespace mavo_agent_lib

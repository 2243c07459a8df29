#pragma once
// What the files of the chat driver share: the run itself with its queue and
// Stop (agent.cpp), the event loop of one run (agent_events.cpp), the context
// check at the end of a run (agent_context.cpp), the tool mode and model
// switch (agent_settings.cpp) and the texts the driver shows
// (agent_texts.cpp).

#include "src/commands/agent.hpp"

#include "mavo_ai_agent/agent.hpp"
#include "mavo_base/runtime/cancel.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace mavo_agent_lib::commands::driver {

template <class T>
Task<void> store(const Field<T>& field, T value) {
    auto v = co_await field->lock();
    *v = std::move(value);
}

template <class T>
Task<T> copy_of(const Field<T>& field) {
    auto v = co_await field->lock();
    co_return T(*v);
}

Task<void> set_text(const Field<std::string>& field, std::string value);

// True when the settings ask for the Chinese interface.
Task<bool> language_is_zh();

// Sends an event to the page; a page that is gone is no failure of the run.
void emit(const platform::AppHandle& app, const std::string& name, const Value& payload);

// Clears Stop's target while it is still this run's token.
void clear_token_of(std::uint64_t run);

// Appends `message` to the current session (when there is one) and tells
// how that went: a failed append reaches the log and the page (event
// "session_save_failed" with the turn's `role`, the file and the cause, for
// a notice on the turn and in Debug Logs); an append that also wrote what
// earlier failures kept in memory is told as "session_saved". The caller
// holds the session manager's lock (`manager`).
Task<void> save_message(const platform::AppHandle& app, mavo_ai_core::session::SessionManager& manager,
                        mavo_ai_llm::LlmMessage message, std::string what);
// The same report for an append already made: `unsaved_before` is what the
// file lacked before it.
void report_save(const platform::AppHandle& app, const mavo_ai_core::session::SessionManager& manager,
                 std::string_view role, std::string_view what, std::size_t unsaved_before,
                 const mavo_ai_core::CoreResult<std::string>& saved);

// How a run's event loop ended.
enum class LoopEnd { AgentEnded, Cancelled, StreamEnded, Drained };

// The run an event loop serves. `finish` is cancelled by the run (never by
// the user) once the prompt has returned: the loop then handles what is
// already queued and ends.
struct RunTarget {
    platform::AppHandle app;
    std::uint64_t run = 0;
    mavo_base::runtime::CancelToken run_token;
    mavo_base::runtime::CancelToken finish;
    std::optional<std::string> reply_chat_id;
};

// Turns the agent's events into the page's chat events and saves each
// message as it ends; `ready` is cancelled once it listens.
Task<LoopEnd> agent_event_loop(RunTarget target, mavo_ai_agent::EventReceiver events,
                               mavo_base::runtime::CancelToken ready);

// Checks how much of the context window the session fills and saves memory
// or compacts the session accordingly; `stop` ends a model request at once.
Task<void> check_context(const platform::AppHandle& app, bool is_zh, mavo_base::runtime::CancelToken stop);

}  // namespace mavo_agent_lib::commands::driver

namespace mavo_agent_lib::commands {

// The names the driver's files use.
namespace rt = mavo_base::runtime;
namespace core_session = mavo_ai_core::session;
using driver::clear_token_of;
using driver::copy_of;
using driver::emit;
using driver::LoopEnd;
using driver::set_text;
using driver::store;
using mavo_ai_agent::EventReceiver;
using mavo_ai_llm::LlmMessage;
using mavo_ai_llm::LlmRole;
using rt::CancelToken;

inline constexpr std::string_view kTarget = kAgentLogTarget;

}  // namespace mavo_agent_lib::commands

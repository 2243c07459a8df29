#pragma once
// What the files of the chat driver share: the event loop of one run
// (agent_events.cpp), the context check at the end of a run
// (agent_context.cpp) and the run itself with its commands (agent.cpp).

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

// Sends an event to the page; a page that is gone is no failure of the run.
void emit(const platform::AppHandle& app, const std::string& name, const Value& payload);

// Clears Stop's target while it is still this run's token.
void clear_token_of(std::uint64_t run);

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

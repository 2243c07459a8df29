#pragma once
// The process-wide application state: independent fields, each behind its
// own asynchronous lock, created on first use and held in memory only.
//
// Lock order for code that holds two fields at once: skill_manager before
// agent; agent before session_manager, settings, tool_mode, is_streaming,
// current_operation and status; session_manager before settings;
// message_queue before feishu_chat_id, debug_info, session_manager,
// is_streaming, current_operation and status.
//
// The agent, session, skill, shell, queue, cancel-token and task-session
// fields join this record with the issues that bring their types.

#include "src/lib/runtime.hpp"

#include "mavo_ai_core/config/settings.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace mavo_agent_lib {

template <class T>
using Field = std::shared_ptr<runtime::Locked<T>>;

template <class T>
Field<T> make_field(T value = T{}) {
    return std::make_shared<runtime::Locked<T>>(std::move(value));
}

struct AppState {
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
    Field<bool> task_running = make_field(false);
};

// The one record, created on first access (thread-safe); a copy of it holds
// the same field handles, so changes through a copy are seen by everyone.
const AppState& app_state();

}  // namespace mavo_agent_lib

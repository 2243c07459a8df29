#pragma once
// The asynchronous runtime as the application uses it: the process-wide
// executor on which every command runs as a coroutine, and values behind
// their own FIFO asynchronous lock (the application state's fields).

#include "mavo_base/runtime/async_mutex.hpp"
#include "mavo_base/runtime/executor.hpp"

#include "mavo_ai_core/config/commands.hpp"

namespace mavo_agent_lib::runtime {

using mavo_base::runtime::AsyncMutex;
using mavo_base::runtime::executor;
using mavo_base::runtime::Task;

// A value behind its own asynchronous lock. The same type as the
// configuration commands' state, so the application state and those commands
// share one set of handles.
template <class T>
using Locked = mavo_ai_core::config::commands::Locked<T>;

}  // namespace mavo_agent_lib::runtime

#pragma once
// The asynchronous runtime as the application uses it: the process-wide
// executor on which every command runs as a coroutine, and values behind
// their own FIFO asynchronous lock (the application state's fields).

#include "mavo_base/runtime/async_mutex.hpp"
#include "mavo_base/runtime/executor.hpp"
#include "mavo_base/runtime/locked.hpp"

namespace mavo_agent_lib::runtime {

using mavo_base::runtime::AsyncMutex;
using mavo_base::runtime::executor;
using mavo_base::runtime::Task;

using mavo_base::runtime::Locked;

}  // namespace mavo_agent_lib::runtime

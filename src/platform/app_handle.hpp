#pragma once
// The process-wide application handle: stored once by the window's set-up
// hook, read by whatever must reach the page without a command's context (a
// tool that emits an event).

#include "src/platform/ipc.hpp"
#include "src/support/runtime.hpp"

#include <expected>
#include <string>

namespace mavo_agent_lib::platform {

runtime::Task<void> store_app_handle(AppHandle app);
// Fails with "App handle not initialized" before the hook stored one.
runtime::Task<std::expected<AppHandle, std::string>> app_handle();

}  // namespace mavo_agent_lib::platform

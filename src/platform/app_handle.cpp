/*
 * Keeps one optional handle behind an asynchronous lock: storing replaces it, reading copies it
 * out or fails while it is empty.
 */
#include "src/platform/app_handle.hpp"

#include <optional>

namespace mavo_agent_lib::platform {

namespace {

runtime::Locked<std::optional<AppHandle>>& app_handle_slot() {
    // Never deleted, so the slot stays valid even during static destruction at exit.
    static auto* slot = new runtime::Locked<std::optional<AppHandle>>();
    return *slot;
}

}  // namespace

runtime::Task<void> store_app_handle(AppHandle app) {
    auto slot = co_await app_handle_slot().lock();
    *slot = std::move(app);
}

runtime::Task<std::expected<AppHandle, std::string>> app_handle() {
    auto slot = co_await app_handle_slot().lock();
    if (!slot->has_value()) co_return std::unexpected(std::string("App handle not initialized"));
    co_return **slot;
}

}  // namespace mavo_agent_lib::platform

// The bridge's lifecycle; its long connection is in connection.cpp.
//
// Each start gets a generation number and a cancel token of its own. A stop,
// or a later start, cancels the token: the task closes its socket at once and
// handles nothing more. A task that ends clears the running flag and writes
// the client's status only while they are still its own, so an old task can
// never touch a newer bridge.

#include "src/feishu/handler.hpp"

#include "src/feishu/agent_link.hpp"
#include "src/feishu/connection.hpp"

#include "mavo_base/log/log.hpp"
#include "mavo_base/runtime/runtime.hpp"

#include <fmt/format.h>

#include <mutex>

namespace mavo_agent_lib::feishu {

namespace rt = mavo_base::runtime;
using rt::CancelToken;

namespace {

constexpr std::string_view kFeishuBridgeLog = kHandlerLogTarget;
static_assert(kConnectionLogTarget == kHandlerLogTarget);

std::atomic<bool> g_running{false};

struct BridgeState {
    std::mutex mutex;
    std::uint64_t generation = 0;  // of the newest start that placed its client
    std::optional<CancelToken> cancel;
};

BridgeState& bridge() {
    static auto* b = new BridgeState();
    return *b;
}

std::mutex g_limits_mutex;
FeishuClientLimits g_limits;

void emit(const platform::AppHandle& app, const std::string& name, const Value& payload) {
    try {
        app.emit(name, payload);
    } catch (...) {
    }
}

std::string cut_after_bytes(std::string_view s, std::size_t n) {
    return std::string(s.size() <= n ? s : s.substr(0, n));
}

}  // namespace

std::atomic<bool>& feishu_running() { return g_running; }

void set_client_limits_for_testing(FeishuClientLimits limits) {
    std::lock_guard lk(g_limits_mutex);
    g_limits = limits;
}

Task<void> connection_task(platform::AppHandle app, std::string url, std::uint64_t generation, CancelToken cancel) {
    MAVO_LOG_INFO(kFeishuBridgeLog, "Connecting to Feishu WebSocket: {}...",
                  cut_after_bytes(mavo_base::http::redacted_url(url), 50));
    ConnectionContext context;
    auto handle = [&app, &context](std::string data) -> Task<std::optional<std::string>> {
        auto result = co_await handle_frame(app, std::move(data), context);
        if (!result) {
            MAVO_LOG_ERROR(kFeishuBridgeLog, "Error handling WebSocket message: {}", result.error());
            co_return std::nullopt;
        }
        if (!*result) co_return std::nullopt;
        std::string bytes;
        if (auto enc = (*result)->encode(bytes); !enc) {
            MAVO_LOG_ERROR(kFeishuBridgeLog, "Failed to send response: {}", "Failed to encode frame: " + enc.error());
            co_return std::nullopt;
        }
        co_return bytes;
    };
    std::expected<void, std::string> outcome = co_await run_websocket(std::move(url), cancel, g_running, handle);
    if (!outcome && !cancel.is_cancelled()) {
        MAVO_LOG_ERROR(kFeishuBridgeLog, "Failed to connect to WebSocket: {}", outcome.error());
        FeishuStatus failed;
        failed.error = fmt::format("WebSocket connection failed: {}", outcome.error());
        emit(app, "feishu_status", failed.to_value());
    }

    // Ending: only what is still this task's own.
    if (!cancel.is_cancelled()) {
        std::lock_guard lk(bridge().mutex);
        if (bridge().generation == generation) g_running.store(false);
    }
    auto& slot = feishu_client();
    auto guard = co_await slot.lock.write();
    if (slot.client && slot.client->generation == generation) {
        // A stop has written its own "Stopped" already; the event still goes
        // out so the page reads the status again.
        if (!cancel.is_cancelled())
            slot.client->status = FeishuStatus{false, std::nullopt, std::nullopt, std::string("Disconnected")};
        emit(app, "feishu_status", FeishuStatus{}.to_value());
    }
    MAVO_LOG_INFO(kFeishuBridgeLog, "Feishu WebSocket stopped");
}

Task<std::expected<void, std::string>> start_feishu_websocket(platform::AppHandle app, FeishuConfig config) {
    MAVO_LOG_INFO(kFeishuBridgeLog, "start_feishu_websocket called, enabled={}", config.enabled);
    if (!config.enabled) co_return std::unexpected(std::string("Feishu is not enabled"));
    if (g_running.exchange(true)) co_return std::unexpected(std::string("Feishu is already running"));
    MAVO_LOG_INFO(kFeishuBridgeLog, "Starting Feishu WebSocket connection...");
    FeishuClientLimits limits;
    {
        std::lock_guard lk(g_limits_mutex);
        limits = g_limits;
    }
    FeishuClient client(std::move(config), limits);
    auto bot = co_await client.get_bot_info();
    if (!bot) {
        MAVO_LOG_ERROR(kFeishuBridgeLog, "Failed to fetch bot info: {}", bot.error());
        g_running.store(false);
        co_return std::unexpected(fmt::format("Failed to fetch bot info: {}", bot.error()));
    }
    MAVO_LOG_INFO(kFeishuBridgeLog, "Bot info fetched: (\"{}\", \"{}\")", bot->first, bot->second);
    auto url = co_await client.get_ws_endpoint();
    if (!url) {
        MAVO_LOG_ERROR(kFeishuBridgeLog, "Failed to get WebSocket URL: {}", url.error());
        g_running.store(false);
        co_return std::unexpected(fmt::format("Failed to get WebSocket URL: {}", url.error()));
    }
    MAVO_LOG_INFO(kFeishuBridgeLog, "WebSocket URL obtained");
    client.status = FeishuStatus{true, bot->first, bot->second, std::nullopt};
    const FeishuStatus shown = client.status;

    CancelToken cancel;
    std::uint64_t generation;
    std::optional<CancelToken> previous;
    {
        auto& slot = feishu_client();
        auto guard = co_await slot.lock.write();
        std::lock_guard lk(bridge().mutex);
        generation = ++bridge().generation;
        client.generation = generation;
        slot.client.emplace(std::move(client));
        previous = std::exchange(bridge().cancel, cancel);
        // A stop that came while the start was fetching wins: the task ends
        // at once.
        if (!g_running.load()) cancel.cancel();
    }
    // An older connection still open ends now.
    if (previous) previous->cancel();
    set_feishu_reply_sender(
        [](std::string chat_id, std::string text) { return send_reply(std::move(chat_id), std::move(text)); });
    emit(app, "feishu_status", shown.to_value());
    std::string address = std::move(*url);
    rt::spawn(connection_task(app, std::move(address), generation, cancel));
    co_return std::expected<void, std::string>{};
}

Task<void> stop_feishu_websocket() {
    std::optional<CancelToken> current;
    {
        std::lock_guard lk(bridge().mutex);
        g_running.store(false);
        current = bridge().cancel;
    }
    if (current) current->cancel();
    auto& slot = feishu_client();
    auto guard = co_await slot.lock.write();
    if (slot.client) slot.client->status = FeishuStatus{false, std::nullopt, std::nullopt, std::string("Stopped")};
    MAVO_LOG_INFO(kFeishuBridgeLog, "Feishu connection stopped");
}

Task<FeishuStatus> feishu_status() {
    auto& slot = feishu_client();
    auto guard = co_await slot.lock.read();
    co_return slot.client ? slot.client->status : FeishuStatus{};
}

}  // namespace mavo_agent_lib::feishu

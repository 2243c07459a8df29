// The bridge's lifecycle and its long connection (WebSocket over Beast, ws
// and wss, certificates verified, protocol pings answered by Beast).
//
// Each start gets a generation number and a cancel token of its own. A stop,
// or a later start, cancels the token: the task closes its socket at once and
// handles nothing more. A task that ends clears the running flag and writes
// the client's status only while they are still its own, so an old task can
// never touch a newer bridge.

#include "src/feishu/handler.hpp"

#include "src/commands/agent.hpp"

#include "mavo_base/log/log.hpp"
#include "mavo_base/runtime/runtime.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>

namespace mavo_agent_lib::feishu {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace rt = mavo_base::runtime;
using rt::CancelToken;

namespace {

constexpr std::string_view kTarget = kHandlerLogTarget;
constexpr auto kConnectLimit = std::chrono::seconds(30);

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

// Why the read loop ended.
enum class LoopEnd { Cancelled, Closed, Error, Ended, Stopped };

template <class Ws>
Task<void> read_loop(Ws& ws, const platform::AppHandle& app, const CancelToken& cancel) {
    ConnectionContext context;
    ws.control_callback([](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::ping) {
            std::vector<int> bytes(payload.begin(), payload.end());
            for (auto& b : bytes) b &= 0xFF;
            MAVO_LOG_DEBUG(kTarget, "Received ping: [{}]", fmt::join(bytes, ", "));
        } else if (kind == websocket::frame_type::pong) {
            MAVO_LOG_DEBUG(kTarget, "Received pong");
        }
    });
    for (;;) {
        if (cancel.is_cancelled() || !g_running.load()) break;
        beast::flat_buffer buffer;
        beast::error_code ec;
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        // Stopped while waiting: what arrived is not handled.
        if (cancel.is_cancelled()) break;
        if (ec == websocket::error::closed) {
            MAVO_LOG_INFO(kTarget, "WebSocket connection closed by server");
            break;
        }
        if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated) {
            MAVO_LOG_INFO(kTarget, "WebSocket stream ended");
            break;
        }
        if (ec) {
            MAVO_LOG_ERROR(kTarget, "WebSocket error: {}", ec.message());
            break;
        }
        if (ws.got_text()) {
            MAVO_LOG_WARN(kTarget, "Received unexpected text message: {} bytes", buffer.size());
            continue;
        }
        std::string data = beast::buffers_to_string(buffer.data());
        auto result = co_await handle_frame(app, std::move(data), context);
        if (!result) {
            MAVO_LOG_ERROR(kTarget, "Error handling WebSocket message: {}", result.error());
            continue;
        }
        if (!*result) continue;
        if (cancel.is_cancelled()) break;
        std::string bytes;
        if (auto enc = (*result)->encode(bytes); !enc) {
            MAVO_LOG_ERROR(kTarget, "Failed to send response: {}", "Failed to encode frame: " + enc.error());
            continue;
        }
        ws.binary(true);
        beast::error_code wec;
        co_await ws.async_write(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, wec));
        if (wec) MAVO_LOG_ERROR(kTarget, "Failed to send response: {}", "Failed to send: " + wec.message());
        else MAVO_LOG_DEBUG(kTarget, "Sent response frame");
    }
}

struct Target {
    bool tls = false;
    std::string host;
    std::string port;
    std::string host_header;
    std::string path;  // path and query as received
};

std::expected<Target, std::string> parse_target(const std::string& url) {
    auto u = boost::urls::parse_absolute_uri(url);
    if (!u) return std::unexpected(fmt::format("invalid URL: {}", u.error().message()));
    Target t;
    std::string scheme(u->scheme());
    if (scheme == "wss" || scheme == "https") t.tls = true;
    else if (scheme != "ws" && scheme != "http") return std::unexpected(fmt::format("unsupported URL scheme: {}", scheme));
    t.host = std::string(u->host_address());
    if (t.host.empty()) return std::unexpected(std::string("URL without a host"));
    t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
    t.host_header = std::string(u->encoded_host_and_port());
    t.path = std::string(u->encoded_resource());
    if (t.path.empty() || t.path.front() != '/') t.path.insert(t.path.begin(), '/');
    return t;
}

// Closes the socket when the token fires, on the connection's own strand.
template <class Ws>
CancelToken::Registration close_on_cancel(const CancelToken& cancel, const std::shared_ptr<Ws>& ws,
                                          asio::any_io_executor ex) {
    std::weak_ptr<Ws> weak = ws;
    return cancel.on_cancel([weak, ex] {
        asio::post(ex, [weak] {
            if (auto live = weak.lock()) {
                beast::error_code ignored;
                beast::get_lowest_layer(*live).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                beast::get_lowest_layer(*live).socket().close(ignored);
            }
        });
    });
}

template <class Ws>
Task<std::expected<void, std::string>> open(Ws& ws, const Target& target, const CancelToken& cancel) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    beast::error_code ec;
    auto found = co_await resolver.async_resolve(target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    if (cancel.is_cancelled()) co_return std::unexpected(std::string("stopped"));
    auto& tcp = beast::get_lowest_layer(ws);
    tcp.expires_after(kConnectLimit);
    co_await tcp.async_connect(found, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    if constexpr (!std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>) {
        auto& tls = ws.next_layer();
        if (!SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()))
            co_return std::unexpected(std::string("cannot set the TLS server name"));
        tls.set_verify_mode(asio::ssl::verify_peer);
        tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
        co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(ec.message());
    }
    tcp.expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kConnectLimit;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    co_await ws.async_handshake(target.host_header, target.path, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
}

template <class Ws>
Task<std::expected<void, std::string>> run_connection(std::shared_ptr<Ws> ws, const Target& target,
                                                      const platform::AppHandle& app, const CancelToken& cancel) {
    auto ex = co_await asio::this_coro::executor;
    auto registration = close_on_cancel(cancel, ws, ex);
    auto opened = co_await open(*ws, target, cancel);
    if (!opened) co_return opened;
    MAVO_LOG_INFO(kTarget, "Feishu WebSocket connected");
    co_await read_loop(*ws, app, cancel);
    // Dropping the stream closes the connection; no close message is sent.
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
    co_return std::expected<void, std::string>{};
}

}  // namespace

std::atomic<bool>& feishu_running() { return g_running; }

void set_client_limits_for_testing(FeishuClientLimits limits) {
    std::lock_guard lk(g_limits_mutex);
    g_limits = limits;
}

Task<void> connection_task(platform::AppHandle app, std::string url, std::uint64_t generation, CancelToken cancel) {
    MAVO_LOG_INFO(kTarget, "Connecting to Feishu WebSocket: {}...",
                  cut_after_bytes(mavo_base::http::redacted_url(url), 50));
    std::expected<void, std::string> outcome;
    auto target = parse_target(url);
    if (!target) {
        outcome = std::unexpected(target.error());
    } else {
        auto ex = co_await asio::this_coro::executor;
        if (target->tls) {
            asio::ssl::context ctx(asio::ssl::context::tls_client);
            ctx.set_default_verify_paths();
            auto ws = std::make_shared<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(ex, ctx);
            outcome = co_await run_connection(ws, *target, app, cancel);
        } else {
            auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(ex);
            outcome = co_await run_connection(ws, *target, app, cancel);
        }
    }
    if (!outcome && !cancel.is_cancelled()) {
        MAVO_LOG_ERROR(kTarget, "Failed to connect to WebSocket: {}", outcome.error());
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
    MAVO_LOG_INFO(kTarget, "Feishu WebSocket stopped");
}

Task<std::expected<void, std::string>> start_feishu_websocket(platform::AppHandle app, FeishuConfig config) {
    MAVO_LOG_INFO(kTarget, "start_feishu_websocket called, enabled={}", config.enabled);
    if (!config.enabled) co_return std::unexpected(std::string("Feishu is not enabled"));
    if (g_running.exchange(true)) co_return std::unexpected(std::string("Feishu is already running"));
    MAVO_LOG_INFO(kTarget, "Starting Feishu WebSocket connection...");
    FeishuClientLimits limits;
    {
        std::lock_guard lk(g_limits_mutex);
        limits = g_limits;
    }
    FeishuClient client(std::move(config), limits);
    auto bot = co_await client.get_bot_info();
    if (!bot) {
        MAVO_LOG_ERROR(kTarget, "Failed to fetch bot info: {}", bot.error());
        g_running.store(false);
        co_return std::unexpected(fmt::format("Failed to fetch bot info: {}", bot.error()));
    }
    MAVO_LOG_INFO(kTarget, "Bot info fetched: (\"{}\", \"{}\")", bot->first, bot->second);
    auto url = co_await client.get_ws_endpoint();
    if (!url) {
        MAVO_LOG_ERROR(kTarget, "Failed to get WebSocket URL: {}", url.error());
        g_running.store(false);
        co_return std::unexpected(fmt::format("Failed to get WebSocket URL: {}", url.error()));
    }
    MAVO_LOG_INFO(kTarget, "WebSocket URL obtained");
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
    commands::set_feishu_reply_sender(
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
    MAVO_LOG_INFO(kTarget, "Feishu connection stopped");
}

Task<FeishuStatus> feishu_status() {
    auto& slot = feishu_client();
    auto guard = co_await slot.lock.read();
    co_return slot.client ? slot.client->status : FeishuStatus{};
}

}  // namespace mavo_agent_lib::feishu

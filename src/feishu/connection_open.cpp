// Opening the Feishu connection's WebSocket (see web_socket.hpp).

#include "src/feishu/web_socket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

namespace mavo_agent_lib::feishu {

namespace websocket = beast::websocket;
using mavo_base::runtime::CancelToken;
using mavo_base::runtime::Task;

namespace {
// Applied twice: once to the TCP connect and TLS handshake together, and once more to the
// WebSocket handshake.
constexpr auto kConnectLimit = std::chrono::seconds(30);
}  // namespace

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

Task<std::expected<void, std::string>> open_websocket(WebSocket& ws, const Target& target, const CancelToken& cancel) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    beast::error_code ec;
    auto found = co_await resolver.async_resolve(target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    // A cancel during the lookup finds no open socket to close and does not stop the resolver.
    // Without this test the connect would start after the cancel callback had already run.
    if (cancel.is_cancelled()) co_return std::unexpected(std::string("stopped"));
    auto& tcp = ws.next_layer().tcp();
    // The deadline belongs to the TCP stream, so it keeps running through the TLS handshake below.
    tcp.expires_after(kConnectLimit);
    co_await tcp.async_connect(found, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    if (auto* tls = ws.next_layer().tls()) {
        auto shaken = co_await tls_handshake(*tls, target.host);
        if (!shaken) co_return shaken;
    }
    // The deadline must be lifted before the WebSocket takes over, or later reads would fail once
    // it passed; from here the WebSocket's own timeouts apply.
    tcp.expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kConnectLimit;
    // A quiet connection is kept open without a time limit, and no pings are sent from this side.
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    co_await ws.async_handshake(target.host_header, target.path, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
}

}  // namespace mavo_agent_lib::feishu

// The Feishu bridge's long connection (see connection.hpp).
//
// The WebSocket runs over one byte-stream type whatever the transport (plain
// TCP or TLS): the transport sits behind a small virtual interface, so
// Beast's WebSocket operations and the coroutines below are compiled once.

#include "src/feishu/connection.hpp"

#include "mavo_base/log/log.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <vector>

namespace mavo_agent_lib::feishu {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace rt = mavo_base::runtime;
using rt::CancelToken;
using rt::Task;

namespace {

constexpr std::string_view kTarget = kConnectionLogTarget;
constexpr auto kConnectLimit = std::chrono::seconds(30);

// The connection's bytes: plain TCP or TLS over TCP behind one type.
// Reads and writes use the first non-empty buffer of what they are given, as
// a read_some / write_some may (TLS does the same underneath).
class ByteStream {
public:
    using executor_type = asio::any_io_executor;
    using Transferred = asio::any_completion_handler<void(beast::error_code, std::size_t)>;
    using TornDown = asio::any_completion_handler<void(beast::error_code)>;
    using TlsStream = beast::ssl_stream<beast::tcp_stream>;

    struct Transport {
        virtual ~Transport() = default;
        virtual beast::tcp_stream& tcp() = 0;
        virtual TlsStream* tls() = 0;  // null for plain TCP
        virtual void read_some(asio::mutable_buffer buffer, Transferred done) = 0;
        virtual void write_some(asio::const_buffer buffer, Transferred done) = 0;
        virtual void async_teardown(beast::role_type role, TornDown done) = 0;
    };

    explicit ByteStream(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

    executor_type get_executor() { return transport_->tcp().get_executor(); }
    beast::tcp_stream& tcp() { return transport_->tcp(); }
    TlsStream* tls() { return transport_->tls(); }
    Transport& transport() { return *transport_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [](auto handler, Transport* t, asio::mutable_buffer b) { t->read_some(b, Transferred(std::move(handler))); },
            token, transport_.get(), first_of<asio::mutable_buffer>(buffers));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [](auto handler, Transport* t, asio::const_buffer b) { t->write_some(b, Transferred(std::move(handler))); },
            token, transport_.get(), first_of<asio::const_buffer>(buffers));
    }

private:
    template <class B, class Buffers>
    static B first_of(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            B b(*it);
            if (b.size() != 0) return b;
        }
        return B();
    }

    std::unique_ptr<Transport> transport_;
};

// Found by Beast through argument-dependent lookup.
template <class Handler>
void async_teardown(beast::role_type role, ByteStream& s, Handler&& handler) {
    s.transport().async_teardown(role, ByteStream::TornDown(std::forward<Handler>(handler)));
}
void beast_close_socket(ByteStream& s) { beast::close_socket(s.tcp()); }

// A type-erased handler bound to the stream's executor, which the
// connection's coroutines share: Beast posts handlers, and the erased
// handler's own executor cannot be asked for a non-blocking post.
template <class Stream, class Handler>
auto on_stream(Stream& stream, Handler done) {
    return asio::bind_executor(stream.get_executor(), std::move(done));
}

template <class Stream>
void async_teardown_stream(beast::role_type role, Stream& stream, ByteStream::TornDown done) {
    using websocket::async_teardown;
    async_teardown(role, stream, on_stream(stream, std::move(done)));
}

class PlainTransport final : public ByteStream::Transport {
public:
    explicit PlainTransport(asio::any_io_executor ex) : stream_(std::move(ex)) {}
    beast::tcp_stream& tcp() override { return stream_; }
    ByteStream::TlsStream* tls() override { return nullptr; }
    void read_some(asio::mutable_buffer b, ByteStream::Transferred done) override {
        stream_.async_read_some(b, on_stream(stream_, std::move(done)));
    }
    void write_some(asio::const_buffer b, ByteStream::Transferred done) override {
        stream_.async_write_some(b, on_stream(stream_, std::move(done)));
    }
    void async_teardown(beast::role_type role, ByteStream::TornDown done) override {
        async_teardown_stream(role, stream_, std::move(done));
    }

private:
    beast::tcp_stream stream_;
};

class TlsTransport final : public ByteStream::Transport {
public:
    explicit TlsTransport(asio::any_io_executor ex) : context_(make_context()), stream_(std::move(ex), context_) {}
    beast::tcp_stream& tcp() override { return stream_.next_layer(); }
    ByteStream::TlsStream* tls() override { return &stream_; }
    void read_some(asio::mutable_buffer b, ByteStream::Transferred done) override {
        stream_.async_read_some(b, on_stream(stream_, std::move(done)));
    }
    void write_some(asio::const_buffer b, ByteStream::Transferred done) override {
        stream_.async_write_some(b, on_stream(stream_, std::move(done)));
    }
    void async_teardown(beast::role_type role, ByteStream::TornDown done) override {
        async_teardown_stream(role, stream_, std::move(done));
    }

private:
    static asio::ssl::context make_context() {
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_default_verify_paths();
        return ctx;
    }
    asio::ssl::context context_;  // outlives the stream that uses it
    ByteStream::TlsStream stream_;
};

using WebSocket = websocket::stream<ByteStream>;

Task<void> read_loop(WebSocket& ws, const CancelToken& cancel, const std::atomic<bool>& running,
                     const MessageHandler& handle) {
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
        if (cancel.is_cancelled() || !running.load()) break;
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
        auto reply = co_await handle(beast::buffers_to_string(buffer.data()));
        if (!reply) continue;
        if (cancel.is_cancelled()) break;
        const std::string& bytes = *reply;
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
CancelToken::Registration close_on_cancel(const CancelToken& cancel, const std::shared_ptr<WebSocket>& ws,
                                          asio::any_io_executor ex) {
    std::weak_ptr<WebSocket> weak = ws;
    return cancel.on_cancel([weak, ex] {
        asio::post(ex, [weak] {
            if (auto live = weak.lock()) {
                beast::error_code ignored;
                live->next_layer().tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                live->next_layer().tcp().socket().close(ignored);
            }
        });
    });
}

Task<std::expected<void, std::string>> open(WebSocket& ws, const Target& target, const CancelToken& cancel) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    beast::error_code ec;
    auto found = co_await resolver.async_resolve(target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    if (cancel.is_cancelled()) co_return std::unexpected(std::string("stopped"));
    auto& tcp = ws.next_layer().tcp();
    tcp.expires_after(kConnectLimit);
    co_await tcp.async_connect(found, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    if (auto* stream = ws.next_layer().tls()) {
        auto& tls = *stream;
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

Task<std::expected<void, std::string>> run_connection(std::shared_ptr<WebSocket> ws, const Target& target,
                                                      const CancelToken& cancel, const std::atomic<bool>& running,
                                                      const MessageHandler& handle) {
    auto ex = co_await asio::this_coro::executor;
    auto registration = close_on_cancel(cancel, ws, ex);
    auto opened = co_await open(*ws, target, cancel);
    if (!opened) co_return opened;
    MAVO_LOG_INFO(kTarget, "Feishu WebSocket connected");
    co_await read_loop(*ws, cancel, running, handle);
    // Dropping the stream closes the connection; no close message is sent.
    beast::error_code ignored;
    ws->next_layer().tcp().socket().close(ignored);
    co_return std::expected<void, std::string>{};
}
}  // namespace

Task<std::expected<void, std::string>> run_websocket(std::string url, const CancelToken& cancel,
                                                     const std::atomic<bool>& running, MessageHandler handle) {
    auto target = parse_target(url);
    if (!target) co_return std::unexpected(target.error());
    auto ex = co_await asio::this_coro::executor;
    std::unique_ptr<ByteStream::Transport> transport;
    if (target->tls) transport = std::make_unique<TlsTransport>(ex);
    else transport = std::make_unique<PlainTransport>(ex);
    auto ws = std::make_shared<WebSocket>(std::move(transport));
    co_return co_await run_connection(ws, *target, cancel, running, handle);
}

}  // namespace mavo_agent_lib::feishu

// The Feishu bridge's long connection (see connection.hpp).
//
// The WebSocket runs over one byte-stream type whatever the transport (plain
// TCP or TLS): the transport sits behind a small virtual interface
// (byte_stream.hpp), so Beast's WebSocket operations and the coroutines below
// are compiled once.

#include "src/feishu/connection.hpp"

#include "src/feishu/web_socket.hpp"

#include "mavo_base/log/log.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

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

constexpr std::string_view kFeishuConnectionLog = kConnectionLogTarget;

// Handles one message at a time: the handler and the write of its reply are awaited before the
// next read, so replies leave in the order the messages came and this loop has at most one write
// under way. Every way out is a plain return, so the caller learns the reason only from the log.
Task<void> read_loop(WebSocket& ws, const CancelToken& cancel, const std::atomic<bool>& running,
                     const MessageHandler& handle) {
    // Beast calls this from inside a pending read and answers pings itself, so the callback only
    // logs.
    ws.control_callback([](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::ping) {
            // Where char is signed, byte 0xF0 widens to -16; the mask makes it 240 again for the
            // log.
            std::vector<int> bytes(payload.begin(), payload.end());
            for (auto& b : bytes) b &= 0xFF;
            MAVO_LOG_DEBUG(kFeishuConnectionLog, "Received ping: [{}]", fmt::join(bytes, ", "));
        } else if (kind == websocket::frame_type::pong) {
            MAVO_LOG_DEBUG(kFeishuConnectionLog, "Received pong");
        }
    });
    for (;;) {
        // `running` is looked at only here, between messages. Turning it false does not wake a
        // pending read; the token does, because its callback closes the socket.
        if (cancel.is_cancelled() || !running.load()) break;
        // A new buffer for each message, because a read appends to what the buffer already holds.
        beast::flat_buffer buffer;
        beast::error_code ec;
        // Failures land in `ec` instead of being thrown. The token is tested before `ec`, so the
        // read error that a cancel causes by closing the socket is not logged as a failure.
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        // Stopped while waiting: what arrived is not handled.
        if (cancel.is_cancelled()) break;
        if (ec == websocket::error::closed) {
            MAVO_LOG_INFO(kFeishuConnectionLog, "WebSocket connection closed by server");
            break;
        }
        // The peer went away without a WebSocket close: a bare TCP end, or a TLS stream cut before
        // its closing alert. Both count as a normal end, not as an error.
        if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated) {
            MAVO_LOG_INFO(kFeishuConnectionLog, "WebSocket stream ended");
            break;
        }
        if (ec) {
            MAVO_LOG_ERROR(kFeishuConnectionLog, "WebSocket error: {}", ec.message());
            break;
        }
        // A text message is dropped without reaching the handler, and the connection stays open.
        if (ws.got_text()) {
            MAVO_LOG_WARN(kFeishuConnectionLog, "Received unexpected text message: {} bytes", buffer.size());
            continue;
        }
        auto reply = co_await handle(beast::buffers_to_string(buffer.data()));
        if (!reply) continue;
        // The handler may have run for a while, so the token is tested again before anything is
        // sent.
        if (cancel.is_cancelled()) break;
        // `async_write` does not copy the bytes; `reply` stays in this coroutine's frame until the
        // write has finished.
        const std::string& bytes = *reply;
        // Beast sends text messages unless told otherwise.
        ws.binary(true);
        beast::error_code wec;
        co_await ws.async_write(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, wec));
        // A failed write does not end the loop. It goes back to reading, and an error there is
        // what ends it.
        if (wec) MAVO_LOG_ERROR(kFeishuConnectionLog, "Failed to send response: {}", "Failed to send: " + wec.message());
        else MAVO_LOG_DEBUG(kFeishuConnectionLog, "Sent response frame");
    }
}

// Closes the socket when the token fires, on the connection's own strand.
CancelToken::Registration close_on_cancel(const CancelToken& cancel, const std::shared_ptr<WebSocket>& ws,
                                          asio::any_io_executor ex) {
    // A weak pointer, so the registration does not keep the stream alive; if the stream is already
    // gone, the posted job does nothing.
    std::weak_ptr<WebSocket> weak = ws;
    return cancel.on_cancel([weak, ex] {
        asio::post(ex, [weak] {
            if (auto live = weak.lock()) {
                // The token can fire before the socket is open or after it was closed. Both calls
                // may then fail, and the error is dropped instead of thrown.
                beast::error_code ignored;
                live->next_layer().tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                live->next_layer().tcp().socket().close(ignored);
            }
        });
    });
}

Task<std::expected<void, std::string>> run_connection(std::shared_ptr<WebSocket> ws, const Target& target,
                                                      const CancelToken& cancel, const std::atomic<bool>& running,
                                                      const MessageHandler& handle) {
    auto ex = co_await asio::this_coro::executor;
    // Registered before opening, so that a cancel also breaks off the connect and the handshakes,
    // not just the read loop.
    auto registration = close_on_cancel(cancel, ws, ex);
    auto opened = co_await open_websocket(*ws, target, cancel);
    if (!opened) co_return opened;
    MAVO_LOG_INFO(kFeishuConnectionLog, "Feishu WebSocket connected");
    co_await read_loop(*ws, cancel, running, handle);
    // Dropping the stream closes the connection; no close message is sent.
    beast::error_code ignored;
    ws->next_layer().tcp().socket().close(ignored);
    co_return std::expected<void, std::string>{};
}
}  // namespace

// `url` and `handle` are taken by value and live in the coroutine's frame; `cancel` and `running`
// are references and must outlive the task.
Task<std::expected<void, std::string>> run_websocket(std::string url, const CancelToken& cancel,
                                                     const std::atomic<bool>& running, MessageHandler handle) {
    auto target = parse_target(url);
    if (!target) co_return std::unexpected(target.error());
    auto ex = co_await asio::this_coro::executor;
    std::unique_ptr<ByteStream::Transport> transport;
    if (target->tls) transport = make_tls_transport(ex);
    else transport = make_plain_transport(ex);
    auto ws = std::make_shared<WebSocket>(std::move(transport));
    // Awaiting here, instead of handing back the inner task, keeps `target` and `handle` alive
    // while `run_connection` refers to them.
    co_return co_await run_connection(ws, *target, cancel, running, handle);
}

}  // namespace mavo_agent_lib::feishu

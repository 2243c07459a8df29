#pragma once
// The bytes under the Feishu connection's WebSocket. Plain TCP and TLS sit
// behind one stream type, so Beast's WebSocket operations are compiled once
// (connection.cpp); the two transports and the TLS handshake are compiled in
// a file of their own (connection_transport.cpp).

#include "mavo_base/runtime/executor.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <expected>
#include <memory>
#include <string>

namespace mavo_agent_lib::feishu {

namespace asio = boost::asio;
namespace beast = boost::beast;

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
inline void beast_close_socket(ByteStream& s) { beast::close_socket(s.tcp()); }

// The transports; TLS checks the server's certificate and host name.
std::unique_ptr<ByteStream::Transport> make_plain_transport(asio::any_io_executor ex);
std::unique_ptr<ByteStream::Transport> make_tls_transport(asio::any_io_executor ex);

// The TLS handshake as a client of `host` (its name sent and verified); an
// error text when it fails.
mavo_base::runtime::Task<std::expected<void, std::string>> tls_handshake(ByteStream::TlsStream& tls,
                                                                         const std::string& host);

}  // namespace mavo_agent_lib::feishu

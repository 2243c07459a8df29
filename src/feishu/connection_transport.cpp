// The Feishu connection's transports (see byte_stream.hpp): each one's
// reads, writes, teardown and the TLS handshake are compiled here.

#include "src/feishu/byte_stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace mavo_agent_lib::feishu {

namespace websocket = beast::websocket;

namespace {

// A type-erased handler bound to the stream's executor, which the
// connection's coroutines share: Beast posts handlers, and the erased
// handler's own executor cannot be asked for a non-blocking post.
template <class Stream, class Handler>
auto on_stream(Stream& stream, Handler done) {
    return asio::bind_executor(stream.get_executor(), std::move(done));
}

// A free function, because inside the class the member `async_teardown` would hide Beast's. The
// using declaration adds Beast's general overloads, and argument-dependent lookup finds those for
// the TCP and TLS streams.
template <class Stream>
void async_teardown_stream(beast::role_type role, Stream& stream, ByteStream::TornDown done) {
    using websocket::async_teardown;
    async_teardown(role, stream, on_stream(stream, std::move(done)));
}

// The reads, writes and teardown of a transport, over the stream that
// `Self::stream()` gives.
template <class Self>
class StreamTransport : public ByteStream::Transport {
public:
    void read_some(asio::mutable_buffer b, ByteStream::Transferred done) override {
        // The cast is valid because `Self` derives from this class. It gives the concrete stream
        // type, so the Asio call is resolved at compile time and only the outer method is virtual.
        auto& stream = static_cast<Self*>(this)->stream();
        stream.async_read_some(b, on_stream(stream, std::move(done)));
    }
    void write_some(asio::const_buffer b, ByteStream::Transferred done) override {
        auto& stream = static_cast<Self*>(this)->stream();
        // May send fewer bytes than the buffer holds; `done` receives the count, and the caller
        // has to send the rest.
        stream.async_write_some(b, on_stream(stream, std::move(done)));
    }
    void async_teardown(beast::role_type role, ByteStream::TornDown done) override {
        async_teardown_stream(role, static_cast<Self*>(this)->stream(), std::move(done));
    }
};

// The TCP stream is the whole transport here. The null `tls()` is what makes `open_websocket` skip
// the TLS handshake.
class PlainTransport final : public StreamTransport<PlainTransport> {
public:
    explicit PlainTransport(asio::any_io_executor ex) : stream_(std::move(ex)) {}
    beast::tcp_stream& tcp() override { return stream_; }
    ByteStream::TlsStream* tls() override { return nullptr; }
    beast::tcp_stream& stream() { return stream_; }

private:
    beast::tcp_stream stream_;
};

// TLS layered over a TCP stream. `tcp()` gives the lower layer, so deadlines and closing act on
// the socket beneath TLS, while reads and writes go through the encryption.
class TlsTransport final : public StreamTransport<TlsTransport> {
public:
    // Members are built in the order they are declared, not the order written here. The context
    // must stay declared first, since the stream is constructed from it.
    explicit TlsTransport(asio::any_io_executor ex) : context_(make_context()), stream_(std::move(ex), context_) {}
    beast::tcp_stream& tcp() override { return stream_.next_layer(); }
    ByteStream::TlsStream* tls() override { return &stream_; }
    ByteStream::TlsStream& stream() { return stream_; }

private:
    // Static, because it runs while the object is still being constructed.
    static asio::ssl::context make_context() {
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        // Only loads the default certificate authorities; checking the peer against them is
        // switched on in `tls_handshake`.
        ctx.set_default_verify_paths();
        return ctx;
    }
    asio::ssl::context context_;  // outlives the stream that uses it
    ByteStream::TlsStream stream_;
};

}  // namespace

std::unique_ptr<ByteStream::Transport> make_plain_transport(asio::any_io_executor ex) {
    return std::make_unique<PlainTransport>(std::move(ex));
}

std::unique_ptr<ByteStream::Transport> make_tls_transport(asio::any_io_executor ex) {
    return std::make_unique<TlsTransport>(std::move(ex));
}

// Sets everything up before the handshake, since the server name travels in the client's first
// message and the verification settings are used during the exchange. It sets no deadline itself
// and relies on the one the caller put on the TCP stream.
mavo_base::runtime::Task<std::expected<void, std::string>> tls_handshake(ByteStream::TlsStream& tls,
                                                                         const std::string& host) {
    if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()))
        co_return std::unexpected(std::string("cannot set the TLS server name"));
    // OpenSSL clients do not insist on a valid certificate by default. This makes a bad chain fail
    // the handshake, and the callback also requires the certificate to match `host`; without it, a
    // valid certificate for another name would pass.
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_verify_callback(asio::ssl::host_name_verification(host));
    beast::error_code ec;
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
}

}  // namespace mavo_agent_lib::feishu

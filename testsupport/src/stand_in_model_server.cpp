#include "tarnel_testsupport/stand_in_model_server.hpp"

#include "self_signed.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include "mavo_base/text/ascii.hpp"

#include <condition_variable>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace tarnel_testsupport {

namespace {

std::string_view reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 529: return "Site Overloaded";
    default: return "Status";
  }
}

}  // namespace

// The body becomes one part without delay, sent with its exact length.
ScriptedResponse ScriptedResponse::with_body(int status, std::string content_type, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.parts.push_back({std::move(body), {}});
  r.framing = BodyFraming::ContentLength;
  return r;
}

ScriptedResponse ScriptedResponse::json(int status, std::string body) {
  return with_body(status, "application/json", std::move(body));
}

// Sends each event as its own part. The delay lies between events and not before the first: three
// events at 50 ms get delays of 0, 50 and 50. Status and framing keep the defaults of
// ScriptedResponse.
ScriptedResponse ScriptedResponse::sse(std::vector<std::string> events, std::chrono::milliseconds delay) {
  ScriptedResponse r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  r.headers.emplace_back("Cache-Control", "no-cache");
  bool first = true;
  for (auto& e : events) {
    r.parts.push_back({std::move(e), first ? std::chrono::milliseconds(0) : delay});
    first = false;
  }
  return r;
}

std::string ScriptedResponse::body() const {
  std::string all;
  for (const auto& p : parts) all += p.bytes;
  return all;
}

// Cuts the joined body at new places, ignoring event borders, to test how a client copes with
// split data. Offsets must ascend; one that is not past the last cut, or not inside the body, is
// skipped. A 10-byte body with offsets 3, 3, 12, 7 gives bytes 0-2, 3-6 and 7-9. The old parts'
// delays and holds are dropped, and an empty body yields one empty part.
ScriptedResponse& ScriptedResponse::resplit_at(const std::vector<std::size_t>& offsets,
                                               std::chrono::milliseconds delay) {
  std::string all = body();
  std::vector<BodyPart> cut;
  std::size_t start = 0;
  for (std::size_t off : offsets) {
    if (off <= start || off >= all.size()) continue;
    cut.push_back({all.substr(start, off - start), cut.empty() ? std::chrono::milliseconds(0) : delay});
    start = off;
  }
  cut.push_back({all.substr(start), cut.empty() ? std::chrono::milliseconds(0) : delay});
  parts = std::move(cut);
  return *this;
}

// Names match regardless of ASCII case; when a header is repeated, the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (mavo_base::text::ascii_iequals(n, name)) return v;
  return std::nullopt;
}

// Without a '?', find returns npos and substr keeps the whole target.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

struct StandInModelServer::Impl {
  // Held by pointer so that stop() can destroy it, and with it the suspended coroutines, while the
  // records stay readable.
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>(1);
  std::unique_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::unique_ptr<asio::ssl::context> tls;
  std::string certificate_pem;
  std::thread thread;
  // Read and written outside the mutex, so calls to stop() must not overlap.
  bool stopped = false;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, std::deque<ScriptedResponse>> scripts;
  std::vector<RecordedRequest> recorded;
  // Counts TCP connections, including those whose TLS handshake fails later.
  std::size_t accepted = 0;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // A cancelled accept or a closed acceptor ends the loop; other errors concern a single
        // connection attempt and are passed over.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      {
        std::lock_guard lock(mutex);
        ++accepted;
      }
      // Without this, the kernel could hold back small writes and merge parts that the script
      // wants to arrive separately.
      socket.set_option(tcp::no_delay(true));
      // Spawned and not awaited, so a stalled or slow connection does not keep others from being
      // accepted.
      if (tls)
        asio::co_spawn(acceptor->get_executor(), serve_tls(std::move(socket)), asio::detached);
      else
        asio::co_spawn(acceptor->get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  // Takes the oldest response queued for the path, so each one is played once. An unknown path and
  // a used-up queue both give a 404 that names the path.
  ScriptedResponse next_response(const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = scripts.find(path);
    if (it == scripts.end() || it->second.empty()) {
      return ScriptedResponse::json(
          404, fmt::format(R"({{"error":{{"message":"no scripted response for {}","type":"not_found"}}}})", path));
    }
    ScriptedResponse r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }

  // Zero or less returns without a timer, so undelayed parts cost no trip through the event loop.
  static asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // The timer has no reachable expiry; the wait ends when stop() destroys the context and this
  // coroutine's frame.
  static asio::awaitable<void> stall_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Returns false when the write fails, typically because the client has gone, instead of
  // throwing. The bytes are not copied, so they must live until the write is done.
  template <typename Stream>
  static asio::awaitable<bool> write_raw(Stream& socket, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  }

  template <typename Stream>
  static asio::awaitable<bool> write_piece(Stream& socket, BodyFraming framing, std::string_view bytes) {
    // An empty piece must be skipped: in chunked framing, a chunk of size 0 would end the body.
    if (bytes.empty()) co_return true;
    if (framing == BodyFraming::Chunked) {
      // Chunk sizes are hexadecimal: 26 bytes are announced as 1a.
      std::string chunk = fmt::format("{:x}\r\n", bytes.size());
      chunk.append(bytes);
      chunk += "\r\n";
      co_return co_await write_raw(socket, chunk);
    }
    co_return co_await write_raw(socket, bytes);
  }

  // Returns whether the connection may carry another request.
  template <typename Stream>
  static asio::awaitable<bool> respond(Stream& socket, const ScriptedResponse& r, bool keep_alive) {
    if (r.stall_before_headers) {
      co_await stall_forever();
      co_return false;
    }
    co_await pause(r.delay_before_headers);

    std::size_t total = 0;
    for (const auto& p : r.parts) total += p.bytes.size();
    // Reuse needs a body whose end the client can recognise. A close-delimited body ends with the
    // connection itself, and the other endings leave the body unfinished.
    bool keep = keep_alive && r.ending == BodyEnding::Complete && r.framing != BodyFraming::CloseDelimited;

    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status,
                                   r.reason.empty() ? reason_for(r.status) : std::string_view(r.reason));
    for (const auto& [n, v] : r.headers) head += fmt::format("{}: {}\r\n", n, v);
    switch (r.framing) {
      case BodyFraming::Chunked: head += "Transfer-Encoding: chunked\r\n"; break;
      // For a 5-byte body, Complete announces 5, Endless announces 1 << 40, and CloseAbruptly and
      // StallForever announce 21, so the client still expects 16 bytes when the data stops.
      case BodyFraming::ContentLength:
        // An abrupt close must cut the body short of its promised length.
        head += fmt::format("Content-Length: {}\r\n", r.ending == BodyEnding::Complete  ? total
                                                      : r.ending == BodyEnding::Endless ? std::size_t(1) << 40
                                                                                        : total + 16);
        break;
      case BodyFraming::CloseDelimited: break;
    }
    if (!keep) head += "Connection: close\r\n";
    head += "\r\n";
    if (!co_await write_raw(socket, head)) co_return false;

    for (const auto& part : r.parts) {
      // After its delay, a part is held back for as long as its hold flag is true. The flag is
      // polled every 10 ms, so a test thread can release it by a plain store.
      co_await pause(part.delay_before);
      while (part.hold && part.hold->load()) co_await pause(std::chrono::milliseconds(10));
      // With chunked framing, each byte becomes a chunk of its own. The byte delay falls between
      // bytes, not before the first one.
      if (r.split_every_byte) {
        for (std::size_t i = 0; i < part.bytes.size(); ++i) {
          if (i > 0) co_await pause(r.byte_delay);
          if (!co_await write_piece(socket, r.framing, std::string_view(part.bytes).substr(i, 1)))
            co_return false;
        }
      } else if (!co_await write_piece(socket, r.framing, part.bytes)) {
        co_return false;
      }
    }

    switch (r.ending) {
      case BodyEnding::Complete:
        // The zero-size chunk ends the body; without it the client would go on waiting on a
        // connection kept open.
        if (r.framing == BodyFraming::Chunked && !co_await write_raw(socket, "0\r\n\r\n")) co_return false;
        co_return keep;
      case BodyEnding::StallForever:
        co_await stall_forever();
        co_return false;
      case BodyEnding::Endless:
        // With no bytes to send, write_piece would return at once without suspending, and the loop
        // below would block the server's one thread for good.
        if (total == 0) co_return false;
        for (;;)
          for (const auto& part : r.parts)
            if (!co_await write_piece(socket, r.framing, part.bytes)) co_return false;
      case BodyEnding::CloseAbruptly: {
        // A reset rather than an orderly end of stream.
        boost::system::error_code ignored;
        // Works on the TCP socket even under TLS, so no TLS closing message is sent. A linger time
        // of zero makes close() discard unsent data and reset the connection.
        auto& lowest = beast::get_lowest_layer(socket);
        lowest.set_option(asio::socket_base::linger(true, 0), ignored);
        lowest.close(ignored);
        co_return false;
      }
    }
    co_return false;
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // After a failed handshake the socket is closed as the stream goes out of scope; no request is
    // recorded.
    if (ec) co_return;
    co_await serve_stream(stream);
  }

  asio::awaitable<void> serve(tcp::socket socket) { co_await serve_stream(socket); }

  template <typename Stream>
  asio::awaitable<void> serve_stream(Stream& socket) {
    // Kept across requests, as a read may already pull in bytes of the next one. The parser, in
    // contrast, handles one message and is made anew each time.
    beast::flat_buffer buffer;
    for (;;) {
      beast::http::request_parser<beast::http::string_body> parser;
      // Raises Beast's much smaller default limit to 256 MiB, so that large request bodies are
      // accepted.
      parser.body_limit(256 * 1024 * 1024);
      auto [ec, n] = co_await beast::http::async_read(socket, buffer, parser,
                                                      asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
      auto request = parser.release();
      RecordedRequest rec;
      rec.method = std::string(request.method_string());
      rec.target = std::string(request.target());
      for (const auto& field : request)
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      rec.body = std::move(request.body());
      // Taken before rec is moved into the list below.
      std::string path = rec.path();
      {
        std::lock_guard lock(mutex);
        recorded.push_back(std::move(rec));
      }
      // Waiters are woken before the answer is chosen and sent, so wait_for_requests() may return
      // while the response is still on its way. Requests that end in a 404 are recorded too.
      changed.notify_all();
      ScriptedResponse response = next_response(path);
      bool keep = co_await respond(socket, response, request.keep_alive());
      if (!keep) {
        boost::system::error_code ignored;
        auto& lowest = beast::get_lowest_layer(socket);
        // An abrupt ending has already closed the socket; in the other cases it is shut down and
        // closed here.
        if (lowest.is_open()) {
          lowest.shutdown(tcp::socket::shutdown_both, ignored);
          lowest.close(ignored);
        }
        co_return;
      }
    }
  }
};

StandInModelServer::StandInModelServer() : StandInModelServer(StandInServerOptions{}) {}

StandInModelServer::StandInModelServer(StandInServerOptions options) : impl_(std::make_unique<Impl>()) {
  // The TLS context must be ready before the accept loop starts, since its presence decides how
  // each connection is served.
  if (options.tls) {
    auto cert = detail::make_loopback_certificate();
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(cert.certificate_pem));
    impl_->tls->use_private_key(asio::buffer(cert.private_key_pem), asio::ssl::context::pem);
    impl_->certificate_pem = std::move(cert.certificate_pem);
  }
  // Port 0 lets the system pick a free port. The acceptor listens from here on, so clients can
  // connect as soon as the constructor returns.
  impl_->acceptor = std::make_unique<tcp::acceptor>(
      *impl_->ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl_->port = impl_->acceptor->local_endpoint().port();
  asio::co_spawn(*impl_->ioc, impl_->accept_loop(), asio::detached);
  // Started last, when the state that the coroutines use is complete and the accept loop gives
  // run() work to do.
  impl_->thread = std::thread([io = impl_->ioc.get()] { io->run(); });
}

StandInModelServer::~StandInModelServer() { stop(); }

// The thread must be joined before the context it runs is destroyed, and the acceptor must go
// before its context. Later calls return at once; recorded requests can still be read.
void StandInModelServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->ioc->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Destroying the context destroys every suspended connection with its socket.
  impl_->acceptor.reset();
  impl_->ioc.reset();
}

std::uint16_t StandInModelServer::port() const { return impl_->port; }

std::string StandInModelServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "https" : "http", impl_->port);
}

// Empty when the server was made without TLS.
const std::string& StandInModelServer::certificate_pem() const { return impl_->certificate_pem; }

// Responses for one path are played in the order queued. The path must be given without a query,
// because requests are looked up with theirs cut off.
void StandInModelServer::enqueue(std::string path, ScriptedResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[std::move(path)].push_back(std::move(response));
}

std::vector<RecordedRequest> StandInModelServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

// Counts all requests since the server started, not just new ones, and returns false if the
// timeout passes first.
bool StandInModelServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

std::size_t StandInModelServer::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

}  // namespace tarnel_testsupport

#include "tarnel_testsupport/stand_in_websocket_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tarnel_testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

enum class Kind { Binary, Text, Ping, Close };

struct Outgoing {
  Kind kind;
  std::string bytes;
};

}  // namespace

// Pending callbacks hold a shared pointer to this object, so it outlives them. That pointer does
// not exist during construction, which is why start() is a separate call.
struct StandInWebSocketServer::Impl : std::enable_shared_from_this<StandInWebSocketServer::Impl> {
  struct Conn {
    // Counts from 1 in the order handshakes finish; messages carry it to tell which connection
    // they came from.
    std::size_t number = 0;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    // A WebSocket stream allows one message write at a time, so further sends wait here while
    // writing is set.
    std::deque<Outgoing> queue;
    bool writing = false;
    bool ended = false;
    explicit Conn(tcp::socket s) : ws(std::move(s)) {}
  };

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<std::string> targets;
  std::vector<ReceivedMessage> received;
  std::size_t closed = 0;
  std::uint16_t port = 0;
  bool stopped = false;

  void start() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // An accept must be pending before the thread starts, or run() would find no work and return.
    accept();
    thread = std::thread([self = shared_from_this()] { self->io.run(); });
  }

  void accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      // Closing the acceptor brings an error here, and the chain of accepts ends because accept()
      // is not called again.
      if (ec) return;
      auto conn = std::make_shared<Conn>(std::move(s));
      conn->ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
      // The upgrade request is read separately, so that its target can be recorded. The shared
      // pointers keep it and its buffer alive during the read.
      auto req = std::make_shared<beast::http::request<beast::http::string_body>>();
      auto buf = std::make_shared<beast::flat_buffer>();
      beast::http::async_read(conn->ws.next_layer(), *buf, *req,
                              [self, conn, req, buf](beast::error_code ec2, std::size_t) {
                                if (ec2) return;
                                conn->ws.async_accept(*req, [self, conn, req](beast::error_code ec3) {
                                  if (ec3) return;
                                  {
                                    // A connection counts once its handshake is done. Its target
                                    // is added under the same lock, so both lists keep the same
                                    // order.
                                    std::lock_guard lk(self->mutex);
                                    conn->number = self->conns.size() + 1;
                                    self->conns.push_back(conn);
                                    self->targets.emplace_back(req->target());
                                  }
                                  self->changed.notify_all();
                                  self->read(conn);
                                });
                              });
      self->accept();
    });
  }

  void ended(const std::shared_ptr<Conn>& conn) {
    {
      std::lock_guard lk(mutex);
      // Keeps one connection from being counted as closed twice.
      if (conn->ended) return;
      conn->ended = true;
      ++closed;
    }
    changed.notify_all();
  }

  // A read stays pending for the connection's whole life, since Beast answers pings and notices a
  // close while reading.
  void read(std::shared_ptr<Conn> conn) {
    conn->ws.async_read(conn->buffer, [self = shared_from_this(), conn](beast::error_code ec, std::size_t) {
      if (ec) {
        self->ended(conn);
        return;
      }
      // Text messages are read and dropped without being recorded.
      if (conn->ws.got_binary()) {
        std::lock_guard lk(self->mutex);
        self->received.push_back({conn->number, beast::buffers_to_string(conn->buffer.data())});
      }
      // Without this, the next message would be appended to this one.
      conn->buffer.consume(conn->buffer.size());
      self->changed.notify_all();
      self->read(conn);
    });
  }

  // Sends the oldest queued item unless a send is under way, then calls itself from the
  // completion. Errors are not examined, so items left on a broken connection are simply taken off
  // in turn.
  void pump(std::shared_ptr<Conn> conn) {
    if (conn->writing || conn->queue.empty()) return;
    conn->writing = true;
    auto out = std::make_shared<Outgoing>(std::move(conn->queue.front()));
    conn->queue.pop_front();
    // Holding out keeps its bytes alive until the write ends. The default size lets pings and
    // closes, which report no byte count, share this handler.
    auto done = [self = shared_from_this(), conn, out](beast::error_code, std::size_t = 0) {
      conn->writing = false;
      self->pump(conn);
    };
    switch (out->kind) {
      case Kind::Binary:
      case Kind::Text:
        // Sets the type of the next message, so it must come right before the write.
        conn->ws.binary(out->kind == Kind::Binary);
        conn->ws.async_write(asio::buffer(out->bytes), done);
        break;
      case Kind::Ping:
        // Ping payloads are limited to 125 bytes; a longer one does not fit in ping_data.
        conn->ws.async_ping(websocket::ping_data(out->bytes), [done](beast::error_code ec) { done(ec); });
        break;
      case Kind::Close:
        conn->ws.async_close(websocket::close_code::normal, [done](beast::error_code ec) { done(ec); });
        break;
    }
  }

  std::shared_ptr<Conn> newest() {
    std::lock_guard lk(mutex);
    return conns.empty() ? nullptr : conns.back();
  }

  // The target is the newest connection at the time of the call, even if it has already closed.
  // Without a connection the item is dropped, so tests should first use wait_for_connections().
  void enqueue(Kind kind, std::string bytes) {
    auto conn = newest();
    if (!conn) return;
    asio::post(io, [self = shared_from_this(), conn, kind, bytes = std::move(bytes)]() mutable {
      conn->queue.push_back({kind, std::move(bytes)});
      self->pump(conn);
    });
  }

  // The predicate runs with the mutex held, so it must not lock it again.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mutex);
    return changed.wait_for(lk, timeout, pred);
  }

  void stop() {
    {
      std::lock_guard lk(mutex);
      if (stopped) return;
      stopped = true;
    }
    // Closing is posted because the sockets belong to the network thread. That thread alone adds
    // to conns, so the loop needs no lock. io.stop() then makes run() return, which lets the join
    // finish.
    asio::post(io, [self = shared_from_this()] {
      beast::error_code ignored;
      self->acceptor.close(ignored);
      for (auto& c : self->conns) beast::get_lowest_layer(c->ws).socket().close(ignored);
      self->io.stop();
    });
    if (thread.joinable()) thread.join();
  }
};

StandInWebSocketServer::StandInWebSocketServer() : impl_(std::make_shared<Impl>()) { impl_->start(); }
StandInWebSocketServer::~StandInWebSocketServer() { stop(); }

std::uint16_t StandInWebSocketServer::port() const { return impl_->port; }
// The path is appended as is, so it must bring its own leading slash.
std::string StandInWebSocketServer::url(const std::string& path_and_query) const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + path_and_query;
}

std::size_t StandInWebSocketServer::connections() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->conns.size();
}

bool StandInWebSocketServer::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait([&] { return impl_->conns.size() >= count; }, timeout);
}

// In the order of finished handshakes, so the first entry belongs to connection number 1.
std::vector<std::string> StandInWebSocketServer::targets() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->targets;
}

std::size_t StandInWebSocketServer::closed_connections() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->closed;
}

bool StandInWebSocketServer::wait_for_closed(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait([&] { return impl_->closed >= count; }, timeout);
}

void StandInWebSocketServer::send_binary(std::string bytes) { impl_->enqueue(Kind::Binary, std::move(bytes)); }
void StandInWebSocketServer::send_text(std::string text) { impl_->enqueue(Kind::Text, std::move(text)); }
void StandInWebSocketServer::send_ping(std::string payload) { impl_->enqueue(Kind::Ping, std::move(payload)); }
// Queued like a message, so earlier sends go out before the closing handshake starts.
void StandInWebSocketServer::close_newest() { impl_->enqueue(Kind::Close, {}); }

// Cuts the TCP connection without a WebSocket close frame. It bypasses the send queue, so messages
// still waiting there are lost.
void StandInWebSocketServer::drop_newest() {
  auto conn = impl_->newest();
  if (!conn) return;
  asio::post(impl_->io, [conn] {
    beast::error_code ignored;
    beast::get_lowest_layer(conn->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(conn->ws).socket().close(ignored);
  });
}

std::vector<ReceivedMessage> StandInWebSocketServer::received() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->received;
}

// Counts binary messages over all connections; text messages do not raise it.
bool StandInWebSocketServer::wait_for_received(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait([&] { return impl_->received.size() >= count; }, timeout);
}

void StandInWebSocketServer::stop() { impl_->stop(); }

}  // namespace tarnel_testsupport

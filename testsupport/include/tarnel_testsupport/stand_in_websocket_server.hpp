#pragma once
// A stand-in WebSocket server for tests: accepts connections on 127.0.0.1
// (a free port), lets the test push binary, text and ping messages to the
// newest connection, close it politely or drop it, and records every binary
// message the client sends. It runs on a thread of its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnel_testsupport {

struct ReceivedMessage {
  std::size_t connection;  // 1 for the first connection accepted
  std::string bytes;
};

class StandInWebSocketServer {
 public:
  StandInWebSocketServer();
  ~StandInWebSocketServer();
  StandInWebSocketServer(const StandInWebSocketServer&) = delete;
  StandInWebSocketServer& operator=(const StandInWebSocketServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:{port}{path_and_query}"
  std::string url(const std::string& path_and_query) const;

  // Connections whose opening handshake completed so far. The waits' limits
  // only bound a hang.
  std::size_t connections() const;
  bool wait_for_connections(std::size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // The request targets (path and query) of the handshakes, in order.
  std::vector<std::string> targets() const;
  // Connections that have ended (closed by either side).
  std::size_t closed_connections() const;
  bool wait_for_closed(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // To the newest connection.
  void send_binary(std::string bytes);
  void send_text(std::string text);
  void send_ping(std::string payload);
  void close_newest();  // a close message
  void drop_newest();   // the socket closed without a close message

  std::vector<ReceivedMessage> received() const;
  bool wait_for_received(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnel_testsupport

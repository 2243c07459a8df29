/*
 * Sends a request through an HttpClient and gathers the answer or the error into one Collected,
 * and finds a loopback port that was just given up.
 */
#include "http_client_test_support.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace http_client_test_support {

using namespace mavo_base::http;
namespace asio = boost::asio;

asio::awaitable<Collected> fetch(HttpClient& client, HttpRequest request) {
  Collected out;
  auto response = co_await client.send(std::move(request));
  if (!response) {
    out.error = response.error();
    // Tells a failed send from a failure in the body, which leaves this false and keeps the chunks
    // already read.
    out.failed_before_answer = true;
    co_return out;
  }
  out.status = response->status;
  out.reason = response->reason;
  out.headers = response->headers;
  for (;;) {
    auto chunk = co_await response->body.next();
    if (!chunk) {
      out.error = chunk.error();
      break;
    }
    if (!*chunk) break;
    EXPECT_FALSE((*chunk)->empty());
    out.chunks.push_back(std::move(**chunk));
  }
  co_return out;
}

HttpRequest post(std::string url, std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

std::uint16_t closed_port() {
  asio::io_context ioc;
  // Port 0 makes the system pick a free port, which has to be read before the acceptor is closed.
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = a.local_endpoint().port();
  a.close();
  return port;
}

}  // namespace http_client_test_support

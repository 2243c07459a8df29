#pragma once
// What the HTTP client's test files share: running a coroutine to its end,
// and sending a request and collecting its whole answer.

#include "mavo_base/http/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace http_client_test_support {

// Runs one coroutine on a fresh io_context with two threads; fails the test
// instead of hanging when it does not finish.
template <typename F>
auto run_coro(F make, std::chrono::seconds limit = std::chrono::seconds(20)) {
  boost::asio::io_context ioc;
  auto future = boost::asio::co_spawn(ioc, make(), boost::asio::use_future);
  std::thread helper([&] { ioc.run_for(limit); });
  ioc.run_for(limit);
  helper.join();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "coroutine did not finish";
  return future.get();
}

struct Collected {
  int status = 0;
  std::string reason;
  mavo_base::http::HeaderList headers;
  std::vector<std::string> chunks;
  std::optional<mavo_base::http::HttpError> error;  // error of send or of the body
  bool failed_before_answer = false;
  std::string body() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
};

// Sends `request` and reads its body to the end, chunk by chunk.
boost::asio::awaitable<Collected> fetch(mavo_base::http::HttpClient& client, mavo_base::http::HttpRequest request);

// A JSON POST to `url`.
mavo_base::http::HttpRequest post(std::string url, std::string body = "{}");

// A loopback port with nothing listening on it.
std::uint16_t closed_port();

}  // namespace http_client_test_support

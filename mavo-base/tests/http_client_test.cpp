#include "mavo_base/http/charset.hpp"
#include "mavo_base/http/client.hpp"
#include "mavo_base/log/log.hpp"

#include "tarnel_testsupport/stand_in_model_server.hpp"
#include "tarnel_testsupport/test_helpers.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>
#include <fcntl.h>
#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <future>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace mavo_base::http;
using tarnel_testsupport::BodyEnding;
using tarnel_testsupport::BodyFraming;
using tarnel_testsupport::ChatCompletionsSse;
using tarnel_testsupport::ScriptedResponse;
using tarnel_testsupport::StandInModelServer;
using ::testing::HasSubstr;
using ::testing::Not;

namespace http_client_test {

// Runs one coroutine on a fresh io_context with two threads; fails the test
// instead of hanging when it does not finish.
template <typename F>
auto run_coro(F make, std::chrono::seconds limit = 20s) {
  asio::io_context ioc;
  auto future = asio::co_spawn(ioc, make(), asio::use_future);
  std::thread helper([&] { ioc.run_for(limit); });
  ioc.run_for(limit);
  helper.join();
  EXPECT_EQ(future.wait_for(0s), std::future_status::ready) << "coroutine did not finish";
  return future.get();
}

struct Collected {
  int status = 0;
  std::string reason;
  HeaderList headers;
  std::vector<std::string> chunks;
  std::optional<HttpError> error;       // error of send or of the body
  bool failed_before_answer = false;
  std::string body() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
};

asio::awaitable<Collected> fetch(HttpClient& client, HttpRequest request) {
  Collected out;
  auto response = co_await client.send(std::move(request));
  if (!response) {
    out.error = response.error();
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

HttpRequest post(std::string url, std::string body = "{}") {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = a.local_endpoint().port();
  a.close();
  return port;
}

// A loopback listener whose accept queue is full and never drained: new
// connection attempts hang in the handshake (their SYNs are dropped).
class FullBacklogListener {
 public:
  FullBacklogListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      ::fcntl(c, F_SETFL, O_NONBLOCK);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(100ms);
  }
  ~FullBacklogListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(HttpClient, SendsMethodHeadersAndBodyAndStreamsTheAnswer) {
  StandInModelServer server;
  auto sse = ChatCompletionsSse().role().text("Hel").text("lo").usage(5, 2).done();
  server.enqueue("/v1/chat/completions", sse.response());

  HttpClient client({.user_agent = "tarnel-test/1.0"});
  HttpRequest req = post(server.base_url() + "/v1/chat/completions", R"({"model":"m"})");
  req.headers.insert(req.headers.begin(), {"Authorization", "Bearer "});
  req.headers.push_back({"anthropic-version", "2023-06-01"});
  auto got = run_coro([&] { return fetch(client, req); });

  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.reason, "OK");
  EXPECT_EQ(find_header(got.headers, "content-type"), "text/event-stream");
  EXPECT_EQ(got.body(), sse.body());

  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  const auto& rec = recorded[0];
  EXPECT_EQ(rec.method, "POST");
  EXPECT_EQ(rec.target, "/v1/chat/completions");
  EXPECT_EQ(rec.body, R"({"model":"m"})");
  // An empty key still sends the header (a parser drops the trailing space).
  EXPECT_EQ(rec.header("Authorization"), "Bearer");
  EXPECT_EQ(rec.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(rec.header("Content-Type"), "application/json");
  EXPECT_EQ(rec.header("User-Agent"), "tarnel-test/1.0");
  EXPECT_EQ(rec.header("Expect"), std::nullopt);
}

TEST(HttpClient, PostWithoutContentTypeGetsNoFormDefault) {
  StandInModelServer server;
  server.enqueue("/x", ScriptedResponse::json(200, "{}"));
  HttpClient client;
  HttpRequest req;
  req.method = "POST";
  req.url = server.base_url() + "/x";
  req.body = "raw";
  auto got = run_coro([&] { return fetch(client, req); });
  ASSERT_FALSE(got.error);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(server.requests()[0].body, "raw");
}

TEST(HttpClient, BodyArrivesChunkByChunkAsTheServerSendsIt) {
  StandInModelServer server;
  server.enqueue("/s", ScriptedResponse::sse({"data: a\n\n", "data: b\n\n", "data: c\n\n"}, 150ms));
  HttpClient client;

  struct Timed {
    std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> chunks;
  };
  auto got = run_coro([&]() -> asio::awaitable<Timed> {
    Timed t;
    auto start = std::chrono::steady_clock::now();
    auto response = co_await client.send(post(server.base_url() + "/s"));
    EXPECT_TRUE(response.has_value());
    if (!response) co_return t;
    for (;;) {
      auto chunk = co_await response->body.next();
      EXPECT_TRUE(chunk.has_value());
      if (!chunk || !*chunk) break;
      t.chunks.emplace_back(**chunk, std::chrono::steady_clock::now() - start);
    }
    co_return t;
  });
  ASSERT_EQ(got.chunks.size(), 3u);
  EXPECT_EQ(got.chunks[0].first, "data: a\n\n");
  EXPECT_EQ(got.chunks[2].first, "data: c\n\n");
  // The first event is handed over long before the last one is sent.
  EXPECT_LT(got.chunks[0].second, got.chunks[2].second - 200ms);
}

TEST(HttpClient, BodySplitAtEveryByteIsReassembledExactly) {
  StandInModelServer server;
  auto sse = ChatCompletionsSse().text("héllo — 你好 🙂").done();
  auto resp = sse.response();
  resp.split_every_byte = true;
  server.enqueue("/s", resp);
  HttpClient client;
  auto got = run_coro([&] { return fetch(client, post(server.base_url() + "/s")); });
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.body(), sse.body());
}

TEST(HttpClient, SmallBufferPausesAndResumesWithoutLosingBytes) {
  StandInModelServer server;
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + i % 26);
  auto resp = ScriptedResponse::with_body(200, "application/octet-stream", big);
  server.enqueue("/big", resp);
  HttpClient client({.max_buffered_body = 1024});
  auto got = run_coro([&]() -> asio::awaitable<Collected> {
    Collected out;
    auto response = co_await client.send(post(server.base_url() + "/big"));
    if (!response) co_return out;
    // A slow reader: the transfer must wait for it.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int n = 0;; ++n) {
      auto chunk = co_await response->body.next();
      if (!chunk) {
        out.error = chunk.error();
        break;
      }
      if (!*chunk) break;
      out.chunks.push_back(std::move(**chunk));
      if (n < 5) {
        timer.expires_after(50ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    co_return out;
  });
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.body(), big);
}

TEST(HttpClient, ReadAllCollectsTheWholeBody) {
  StandInModelServer server;
  server.enqueue("/a", ScriptedResponse::sse({"one ", "two ", "three"}, 20ms));
  HttpClient client;
  auto text = run_coro([&]() -> asio::awaitable<std::string> {
    auto response = co_await client.send(post(server.base_url() + "/a"));
    if (!response) co_return "send failed";
    auto all = co_await response->body.read_all();
    co_return all ? *all : all.error().message;
  });
  EXPECT_EQ(text, "one two three");
}

// With no transfer in flight the transfer thread sleeps until a request
// comes; the next request is still taken at once.
TEST(HttpClient, TheTransferThreadSleepsWhileNothingIsInFlight) {
  StandInModelServer server;
  server.enqueue("/a", ScriptedResponse::sse({"one"}, 0ms));
  server.enqueue("/b", ScriptedResponse::sse({"two"}, 0ms));
  HttpClient client;
  auto read = [&](const std::string& path) {
    return run_coro([&]() -> asio::awaitable<std::string> {
      auto response = co_await client.send(post(server.base_url() + path));
      if (!response) co_return "send failed";
      auto all = co_await response->body.read_all();
      co_return all ? *all : all.error().message;
    });
  };
  EXPECT_EQ(read("/a"), "one");
  std::this_thread::sleep_for(200ms);
  auto asleep = tarnel_testsupport::thread_wakeups("http-transfers");
  ASSERT_FALSE(asleep.empty());
  std::this_thread::sleep_for(2500ms);
  EXPECT_LE(tarnel_testsupport::most_wakeups_between(asleep, tarnel_testsupport::thread_wakeups("http-transfers")), 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read("/b"), "two");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

struct BodyLimitCase {
  const char* name;
  BodyFraming framing;
  BodyEnding ending;
  std::optional<std::size_t> per_call;  // else the client's option
  std::size_t option = kDefaultMaxBodyBytes;
};

class HttpBodyLimit : public ::testing::TestWithParam<BodyLimitCase> {};

// A peer that sends without end, or declares more than the caller takes, is
// refused at the limit: the memory held stays near it and the answer comes
// at once, not at the request's time limit.
TEST_P(HttpBodyLimit, ALongerBodyIsRefusedAsTooLarge) {
  const auto& c = GetParam();
  StandInModelServer server;
  ScriptedResponse r = ScriptedResponse::with_body(200, "application/json", std::string(64 * 1024, 'x'));
  r.framing = c.framing;
  r.ending = c.ending;
  server.enqueue("/big", r);
  HttpClientOptions options;
  options.request_timeout = 60s;
  options.max_body_bytes = c.option;
  HttpClient client(options);
  const auto started = std::chrono::steady_clock::now();
  auto got = run_coro([&]() -> asio::awaitable<HttpResult<std::string>> {
    auto response = co_await client.send(post(server.base_url() + "/big?token=secret"));
    if (!response) co_return std::unexpected(response.error());
    co_return co_await response->text(c.per_call);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, HttpErrorKind::TooLarge);
  EXPECT_THAT(got.error().message, HasSubstr("response too large"));
  EXPECT_THAT(got.error().message, Not(HasSubstr("secret")));
  // Not a transient failure for the retry rules.
  EXPECT_THAT(got.error().message, Not(HasSubstr("connection")));
  EXPECT_THAT(got.error().message, Not(HasSubstr("timeout")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpBodyLimit,
    ::testing::Values(BodyLimitCase{"EndlessChunkedDefault", BodyFraming::Chunked, BodyEnding::Endless, std::nullopt},
                      BodyLimitCase{"EndlessCloseDelimitedPerCall", BodyFraming::CloseDelimited, BodyEnding::Endless,
                                    std::size_t(1) << 20},
                      BodyLimitCase{"DeclaredLengthPerCall", BodyFraming::ContentLength, BodyEnding::Endless,
                                    std::size_t(1) << 20},
                      BodyLimitCase{"CompleteBodyOverTheClientsOption", BodyFraming::Chunked, BodyEnding::Complete,
                                    std::nullopt, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClient, ABodyAtTheLimitIsReadWhole) {
  StandInModelServer server;
  server.enqueue("/fit", ScriptedResponse::with_body(200, "text/plain", std::string(1000, 'y')));
  HttpClient client;
  auto got = run_coro([&]() -> asio::awaitable<HttpResult<std::string>> {
    auto response = co_await client.send(post(server.base_url() + "/fit"));
    if (!response) co_return std::unexpected(response.error());
    co_return co_await response->text(1000);
  });
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->size(), 1000u);
}

TEST(HttpClient, ConnectionIsReusedForSequentialRequests) {
  StandInModelServer server;
  server.enqueue("/r", ScriptedResponse::json(200, R"({"n":1})"));
  server.enqueue("/r", ScriptedResponse::json(200, R"({"n":2})"));
  HttpClient client;
  auto got = run_coro([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> bodies;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await client.send(post(server.base_url() + "/r"));
      if (!r) co_return bodies;
      auto all = co_await r->body.read_all();
      bodies.push_back(all.value_or("error"));
    }
    co_return bodies;
  });
  EXPECT_EQ(got, (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));
  EXPECT_EQ(server.connections_accepted(), 1u);
}

struct ErrorBodyCase {
  const char* name;
  int status;
  std::string content_type;
  std::string body;
  std::string expected_text;
};

class HttpErrorBodies : public ::testing::TestWithParam<ErrorBodyCase> {};

TEST_P(HttpErrorBodies, StatusHeadersAndRawBytesReachTheCaller) {
  const auto& c = GetParam();
  StandInModelServer server;
  server.enqueue("/e", ScriptedResponse::with_body(c.status, c.content_type, c.body));
  HttpClient client;
  auto got = run_coro([&] { return fetch(client, post(server.base_url() + "/e")); });
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(got.status, c.status);
  EXPECT_EQ(got.body(), c.body);  // untouched bytes
  auto content_type = find_header(got.headers, "Content-Type");
  ASSERT_TRUE(content_type);
  EXPECT_EQ(decode_body_text(got.body(), *content_type), c.expected_text);
}

TEST_P(HttpErrorBodies, TextDecodesTheWholeBody) {
  const auto& c = GetParam();
  StandInModelServer server;
  server.enqueue("/e", ScriptedResponse::with_body(c.status, c.content_type, c.body));
  HttpClient client;
  auto text = run_coro([&]() -> asio::awaitable<std::string> {
    auto response = co_await client.send(post(server.base_url() + "/e"));
    if (!response) co_return "send failed: " + response.error().message;
    EXPECT_FALSE(response->is_success());
    auto t = co_await response->text();
    co_return t ? *t : "read failed: " + t.error().message;
  });
  EXPECT_EQ(text, c.expected_text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpErrorBodies,
    ::testing::Values(
        ErrorBodyCase{"json", 400, "application/json",
                      R"({"error":{"message":"bad model","type":"invalid_request_error"}})",
                      R"({"error":{"message":"bad model","type":"invalid_request_error"}})"},
        ErrorBodyCase{"html", 502, "text/html; charset=utf-8",
                      "<html><body><h1>502 Bad Gateway</h1></body></html>",
                      "<html><body><h1>502 Bad Gateway</h1></body></html>"},
        ErrorBodyCase{"utf16_bom", 500, "text/plain",
                      std::string("\xFF\xFE" "e\0r\0r\0 \0\x60\x4F", 12), "err 你"},
        ErrorBodyCase{"latin1", 429, "text/plain; charset=ISO-8859-1", "Trop de requ\xEAtes",
                      "Trop de requêtes"}),
    [](const auto& info) { return std::string(info.param.name); });

struct InvalidCase {
  const char* name;
  std::string url;  // "{base}" is replaced with the server's address
  HeaderList headers;
};

class HttpInvalidRequests : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(HttpInvalidRequests, RefusedBeforeAnythingIsSent) {
  const auto& c = GetParam();
  StandInModelServer server;
  server.enqueue("/x", ScriptedResponse::json(200, "{}"));
  std::string url = c.url;
  if (auto p = url.find("{base}"); p != std::string::npos)
    url.replace(p, 6, server.base_url());
  else if (auto p2 = url.find("{port}"); p2 != std::string::npos)
    url.replace(p2, 6, std::to_string(server.port()));
  HttpRequest req = post(url);
  for (const auto& h : c.headers) req.headers.push_back(h);
  HttpClient client;
  EXPECT_TRUE(client.validate(req).has_value());
  auto got = run_coro([&] { return fetch(client, req); });
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.failed_before_answer);
  EXPECT_EQ(got.error->kind, HttpErrorKind::InvalidRequest);
  EXPECT_THAT(got.error->message, Not(HasSubstr("sk-secret")));
  // A request that can never be sent must not look transient to the retry rules.
  for (const char* word : {"timeout", "error sending request", "connection", "network", "temporary failure"})
    EXPECT_THAT(got.error->message, Not(HasSubstr(word)));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.connections_accepted(), 0u);
  EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpInvalidRequests,
    ::testing::Values(
        InvalidCase{"no_scheme", "127.0.0.1:{port}/x", {}},
        InvalidCase{"path_only", "/v1/chat/completions", {}},
        InvalidCase{"other_scheme", "ftp://127.0.0.1:{port}/x", {}},
        InvalidCase{"key_with_line_break", "{base}/x", {{"Authorization", "Bearer sk-secret\n"}}},
        InvalidCase{"key_with_carriage_return", "{base}/x", {{"x-api-key", "sk-secret\rInjected: 1"}}},
        InvalidCase{"delete_char", "{base}/x", {{"X-Custom", "sk-secret\x7f"}}},
        InvalidCase{"control_char", "{base}/x", {{"X-Custom", std::string("sk-secret\x01")}}},
        InvalidCase{"bad_header_name", "{base}/x", {{"Bad Name", "v"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClient, TabInAHeaderValueIsAllowed) {
  HttpClient client;
  HttpRequest req = post("http://127.0.0.1:1/x");
  req.headers.push_back({"X-Tab", "a\tb"});
  EXPECT_FALSE(client.validate(req).has_value());
}

TEST(HttpClient, AnExplicitProxyIsCheckedBeforeSending) {
  HttpRequest req = post("http://127.0.0.1:1/x");
  for (const char* good : {"http://127.0.0.1:8080", "https://proxy.example:443", "socks5://[::1]:1080"}) {
    HttpClientOptions o;
    o.proxy = good;
    EXPECT_FALSE(HttpClient(o).validate(req).has_value()) << good;
  }
  for (const char* bad : {"ftp://h:1", "127.0.0.1:8080 x", "http://", "http://user:pw@:1"}) {
    HttpClientOptions o;
    o.proxy = bad;
    auto err = HttpClient(o).validate(req);
    ASSERT_TRUE(err.has_value()) << bad;
    EXPECT_EQ(err->kind, HttpErrorKind::InvalidRequest);
    // The address itself may hold credentials: it is never shown.
    EXPECT_EQ(err->message, "builder error: invalid proxy address");
  }
}

TEST(HttpClient, ConnectionRefusedNamesTheTransientWords) {
  HttpClient client;
  HttpRequest req = post("http://127.0.0.1:" + std::to_string(closed_port()) + "/v1?key=sk-secret");
  req.headers.push_back({"Authorization", "Bearer sk-secret"});
  auto got = run_coro([&] { return fetch(client, req); });
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->kind, HttpErrorKind::Connect);
  EXPECT_THAT(got.error->message, HasSubstr("error sending request"));
  EXPECT_THAT(got.error->message, HasSubstr("connection"));
  EXPECT_THAT(got.error->message, Not(HasSubstr("sk-secret")));
}

TEST(HttpClient, ConnectTimeoutIsATimeout) {
  FullBacklogListener listener;
  HttpClient client({.connect_timeout = 300ms});
  auto start = std::chrono::steady_clock::now();
  auto got = run_coro([&] {
    return fetch(client, post("http://127.0.0.1:" + std::to_string(listener.port()) + "/x"));
  });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->kind, HttpErrorKind::Timeout);
  EXPECT_THAT(got.error->message, HasSubstr("timeout"));
  EXPECT_THAT(got.error->message, HasSubstr("connection"));
  EXPECT_LT(took, 5s);
}

TEST(HttpClient, ServerThatNeverAnswersHitsTheRequestTimeout) {
  StandInModelServer server;
  ScriptedResponse r;
  r.stall_before_headers = true;
  server.enqueue("/x", r);
  HttpClient client({.request_timeout = 400ms});
  auto got = run_coro([&] { return fetch(client, post(server.base_url() + "/x")); });
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.failed_before_answer);
  EXPECT_EQ(got.error->kind, HttpErrorKind::Timeout);
  EXPECT_THAT(got.error->message, HasSubstr("timeout"));
  EXPECT_THAT(got.error->message, HasSubstr("error sending request"));
}

TEST(HttpClient, StalledBodyIsCutByTheRequestTimeout) {
  StandInModelServer server;
  auto r = ScriptedResponse::sse({"data: first\n\n"});
  r.ending = BodyEnding::StallForever;
  server.enqueue("/x", r);
  HttpClient client({.request_timeout = 500ms});
  auto got = run_coro([&] { return fetch(client, post(server.base_url() + "/x")); });
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body(), "data: first\n\n");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->kind, HttpErrorKind::Timeout);
  EXPECT_THAT(got.error->message, HasSubstr("timeout"));
}

class HttpAbruptClose : public ::testing::TestWithParam<BodyFraming> {};

TEST_P(HttpAbruptClose, IsABodyErrorAfterTheBytesThatArrived) {
  StandInModelServer server;
  auto r = ScriptedResponse::sse({"data: one\n\n", "data: two\n\n"}, 20ms);
  r.framing = GetParam();
  r.ending = BodyEnding::CloseAbruptly;
  server.enqueue("/x", r);
  HttpClient client;
  auto got = run_coro([&] { return fetch(client, post(server.base_url() + "/x")); });
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body(), "data: one\n\ndata: two\n\n");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->kind, HttpErrorKind::Body);
  EXPECT_THAT(got.error->message, HasSubstr("connection"));
}

INSTANTIATE_TEST_SUITE_P(Framings, HttpAbruptClose,
                         ::testing::Values(BodyFraming::Chunked, BodyFraming::ContentLength),
                         [](const auto& info) {
                           return std::string(info.param == BodyFraming::Chunked ? "chunked" : "content_length");
                         });

TEST(HttpClient, CloseDelimitedBodyEndsNormallyAtClose) {
  StandInModelServer server;
  auto r = ScriptedResponse::sse({"data: one\n\n", "data: two\n\n"});
  r.framing = BodyFraming::CloseDelimited;
  server.enqueue("/x", r);
  HttpClient client;
  auto got = run_coro([&] { return fetch(client, post(server.base_url() + "/x")); });
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(got.body(), "data: one\n\ndata: two\n\n");
}

// Cancels whatever `op` awaits after `after`, through a bound cancellation
// slot, and reports the outcome and how long the cancelled wait took.
template <typename Op>
std::pair<Collected, std::chrono::steady_clock::duration> cancel_after(Op op, std::chrono::milliseconds after) {
  asio::io_context ioc;
  asio::cancellation_signal signal;
  std::promise<Collected> done;
  auto future = done.get_future();
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(ioc, op(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Collected c) {
                   if (e) std::rethrow_exception(e);
                   done.set_value(std::move(c));
                 }));
  asio::steady_timer timer(ioc, after);
  std::chrono::steady_clock::time_point cancelled_at;
  timer.async_wait([&](auto) {
    cancelled_at = std::chrono::steady_clock::now();
    signal.emit(asio::cancellation_type::terminal);
  });
  ioc.run_for(20s);
  EXPECT_EQ(future.wait_for(0s), std::future_status::ready);
  auto finished = std::chrono::steady_clock::now();
  (void)start;
  return {future.get(), finished - cancelled_at};
}

TEST(HttpClient, CancelDuringConnectStopsAtOnce) {
  FullBacklogListener listener;
  HttpClient client;  // 30 s connect time-out
  auto [got, took] = cancel_after(
      [&] { return fetch(client, post("http://127.0.0.1:" + std::to_string(listener.port()) + "/x")); },
      200ms);
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->is_cancelled());
  EXPECT_LT(took, 1s);
}

TEST(HttpClient, CancelWhileWaitingForTheAnswerStopsAtOnce) {
  StandInModelServer server;
  ScriptedResponse r;
  r.stall_before_headers = true;
  server.enqueue("/x", r);
  HttpClient client;
  auto [got, took] = cancel_after([&] { return fetch(client, post(server.base_url() + "/x")); }, 200ms);
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->is_cancelled());
  EXPECT_TRUE(got.failed_before_answer);
  EXPECT_LT(took, 1s);
}

TEST(HttpClient, CancelDuringTheBodyStopsABlockedTransferAtOnce) {
  StandInModelServer server;
  auto r = ScriptedResponse::sse({"data: first\n\n"});
  r.ending = BodyEnding::StallForever;
  server.enqueue("/x", r);
  // A second request afterwards shows the client is still usable.
  server.enqueue("/y", ScriptedResponse::json(200, "{}"));
  HttpClient client;
  auto [got, took] = cancel_after([&] { return fetch(client, post(server.base_url() + "/x")); }, 300ms);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body(), "data: first\n\n");
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->is_cancelled());
  EXPECT_EQ(got.error->message, "request cancelled");  // nothing the retry rules take as transient
  EXPECT_LT(took, 1s);

  auto again = run_coro([&] { return fetch(client, post(server.base_url() + "/y")); });
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.status, 200);
}

TEST(HttpClient, AwaitableOperatorsCancelTheLosingRead) {
  using namespace asio::experimental::awaitable_operators;
  StandInModelServer server;
  auto r = ScriptedResponse::sse({"data: first\n\n"});
  r.ending = BodyEnding::StallForever;
  server.enqueue("/x", r);
  HttpClient client;
  auto outcome = run_coro([&]() -> asio::awaitable<std::string> {
    auto response = co_await client.send(post(server.base_url() + "/x"));
    if (!response) co_return "send failed";
    auto first = co_await response->body.next();
    if (!first || !*first) co_return "no first chunk";
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    auto which = co_await (response->body.next() || timer.async_wait(asio::use_awaitable));
    if (which.index() != 1) co_return "read won";
    // The transfer was stopped: later reads report the cancellation.
    auto after = co_await response->body.next();
    co_return after ? std::string("read after cancel succeeded") : after.error().message;
  });
  EXPECT_EQ(outcome, "request cancelled");
}

TEST(HttpClient, DroppingTheBodyEarlyClosesTheTransfer) {
  StandInModelServer server;
  auto r = ScriptedResponse::sse({"data: first\n\n"});
  r.ending = BodyEnding::StallForever;
  server.enqueue("/x", r);
  server.enqueue("/y", ScriptedResponse::json(200, R"({"ok":true})"));
  HttpClient client;
  auto body = run_coro([&]() -> asio::awaitable<std::string> {
    {
      auto response = co_await client.send(post(server.base_url() + "/x"));
      if (!response) co_return "send failed";
      co_await response->body.next();
    }  // abandoned here
    auto second = co_await client.send(post(server.base_url() + "/y"));
    if (!second) co_return second.error().message;
    auto all = co_await second->body.read_all();
    co_return all.value_or("read failed");
  });
  EXPECT_EQ(body, R"({"ok":true})");
  // The stalled connection could not be reused.
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST(HttpClient, ProxyFromTheEnvironmentIsUsedForOtherHosts) {
  // The "proxy" is the stand-in server on loopback; no request leaves the host.
  StandInModelServer proxy;
  proxy.enqueue("http://model.invalid/v1/chat", ScriptedResponse::json(200, R"({"via":"proxy"})"));
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  HttpClient client;
  auto got = run_coro([&] { return fetch(client, post("http://model.invalid/v1/chat")); });
  ::unsetenv("http_proxy");
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(got.body(), R"({"via":"proxy"})");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://model.invalid/v1/chat");
}

TEST(HttpClient, LoopbackAddressesBypassTheProxy) {
  StandInModelServer server;
  server.enqueue("/direct", ScriptedResponse::json(200, "{}"));
  // A proxy that does not exist: going through it would fail.
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(closed_port())).c_str(), 1);
  HttpClient client;
  auto got = run_coro([&] { return fetch(client, post(server.base_url() + "/direct")); });
  ::unsetenv("http_proxy");
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(got.status, 200);
}

TEST(HttpUrl, RedactedUrlDropsCredentialsQueryAndFragment) {
  EXPECT_EQ(redacted_url("https://user:pw@api.example.com:8443/v1/chat?key=sk-1#frag"),
            "https://api.example.com:8443/v1/chat");
  EXPECT_EQ(redacted_url("http://127.0.0.1:5/x?y=1"), "http://127.0.0.1:5/x");
  EXPECT_EQ(redacted_url("127.0.0.1:5/x?key=sk"), "127.0.0.1:5/x");
}

TEST(HttpHeaders, SensitiveHeadersAreRecognisedInAnyCase) {
  EXPECT_TRUE(is_sensitive_header("Authorization"));
  EXPECT_TRUE(is_sensitive_header("x-api-key"));
  EXPECT_TRUE(is_sensitive_header("X-API-KEY"));
  EXPECT_FALSE(is_sensitive_header("Content-Type"));
}

TEST(HttpStatus, StandardReasonPhrases) {
  EXPECT_EQ(standard_reason_phrase(200), "OK");
  EXPECT_EQ(standard_reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(standard_reason_phrase(529), "");
}

TEST(HttpClient, CancelTokenStopsTheBodyFromAnotherThread) {
  StandInModelServer server;
  auto r = ScriptedResponse::sse({"data: first\n\n"});
  r.ending = BodyEnding::StallForever;
  server.enqueue("/x", r);
  HttpClient client;
  mavo_base::runtime::CancelToken token;
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    server.wait_for_requests(1);
    std::this_thread::sleep_for(200ms);
    cancelled_at = std::chrono::steady_clock::now();
    token.cancel();
  });
  auto got = run_coro([&]() -> asio::awaitable<Collected> {
    Collected out;
    auto response = co_await client.send(post(server.base_url() + "/x"), token);
    if (!response) {
      out.error = response.error();
      co_return out;
    }
    out.status = response->status;
    for (;;) {
      auto chunk = co_await response->body.next();
      if (!chunk) {
        out.error = chunk.error();
        break;
      }
      if (!*chunk) break;
      out.chunks.push_back(**chunk);
    }
    co_return out;
  });
  auto finished = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body(), "data: first\n\n");
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->is_cancelled());
  EXPECT_LT(finished - cancelled_at, 1s);
}

TEST(HttpClient, AlreadyCancelledTokenSendsNothing) {
  StandInModelServer server;
  server.enqueue("/x", ScriptedResponse::json(200, "{}"));
  HttpClient client;
  mavo_base::runtime::CancelToken token;
  token.cancel();
  auto got = run_coro([&]() -> asio::awaitable<Collected> {
    Collected out;
    auto response = co_await client.send(post(server.base_url() + "/x"), token);
    if (!response) out.error = response.error();
    co_return out;
  });
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->is_cancelled());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST(HttpHeaders, DescribeRequestRedactsSecrets) {
  HttpRequest req = post("https://user:pw@api.example.com/v1/messages?key=sk-q");
  req.headers.push_back({"Authorization", "Bearer sk-secret"});
  req.headers.push_back({"X-Api-Key", "sk-other"});
  req.headers.push_back({"anthropic-version", "2023-06-01"});
  std::string text = describe_request(req);
  EXPECT_EQ(text,
            "POST https://api.example.com/v1/messages\n"
            "Content-Type: application/json\n"
            "Authorization: [REDACTED]\n"
            "X-Api-Key: [REDACTED]\n"
            "anthropic-version: 2023-06-01");
}

struct CaptureSink : mavo_base::log::Sink {
  std::mutex mu;
  std::string text;
  void write(std::string_view line) override {
    std::lock_guard lock(mu);
    text += line;
  }
};

TEST(HttpClient, LogNeverCarriesTheKey) {
  namespace log = mavo_base::log;
  auto sink = std::make_shared<CaptureSink>();
  log::detail::uninstall_for_tests();
  ASSERT_TRUE(log::install(std::make_shared<log::Logger>(
      std::vector<log::Output>{{sink, *log::Filter::parse("trace"), false}})));

  StandInModelServer server;
  server.enqueue("/ok", ScriptedResponse::json(200, "{}"));
  HttpClient client;
  for (std::string url : {server.base_url() + "/ok?key=sk-secret",
                          "http://127.0.0.1:" + std::to_string(closed_port()) + "/x",
                          std::string("127.0.0.1/no-scheme")}) {
    HttpRequest req = post(url);
    req.headers.push_back({"Authorization", "Bearer sk-secret"});
    req.headers.push_back({"x-api-key", "sk-secret"});
    run_coro([&] { return fetch(client, req); });
  }
  HttpRequest bad = post(server.base_url() + "/ok");
  bad.headers.push_back({"Authorization", "Bearer sk-secret\n"});
  run_coro([&] { return fetch(client, bad); });
  log::detail::uninstall_for_tests();

  std::lock_guard lock(sink->mu);
  EXPECT_THAT(sink->text, HasSubstr("[HTTP] POST"));
  EXPECT_THAT(sink->text, HasSubstr("[HTTP] 200 from"));
  EXPECT_THAT(sink->text, Not(HasSubstr("sk-secret")));
}

TEST(HttpClient, DestroyingAContextWithAPendingTransferIsSafe) {
  StandInModelServer server;
  auto r = ScriptedResponse::sse({"data: first\n\n"});
  r.ending = BodyEnding::StallForever;
  server.enqueue("/x", r);
  ScriptedResponse silent;
  silent.stall_before_headers = true;
  server.enqueue("/y", silent);
  server.enqueue("/z", ScriptedResponse::json(200, "{}"));
  HttpClient client;
  {
    asio::io_context ioc;
    bool body_started = false;
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      auto response = co_await client.send(post(server.base_url() + "/x"));
      if (!response) co_return;
      co_await response->body.next();
      body_started = true;
      co_await response->body.next();  // never completes
    }, asio::detached);
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      co_await client.send(post(server.base_url() + "/y"));  // never answered
    }, asio::detached);
    // Run until both operations are surely waiting on the transfers.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(body_started && server.requests().size() >= 2) && std::chrono::steady_clock::now() < deadline)
      ioc.run_for(20ms);
    ioc.run_for(50ms);
    EXPECT_TRUE(body_started);
    EXPECT_EQ(server.requests().size(), 2u);
  }  // the context goes with both operations still waiting
  std::this_thread::sleep_for(100ms);
  auto again = run_coro([&] { return fetch(client, post(server.base_url() + "/z")); });
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.status, 200);
}

// The server's certificate in a file of its own, removed afterwards.
struct CertificateFile {
  std::filesystem::path path;
  explicit CertificateFile(const std::string& pem)
      : path(std::filesystem::temp_directory_path() /
             ("tarnel-http-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".pem")) {
    std::ofstream(path) << pem;
  }
  ~CertificateFile() { std::filesystem::remove(path); }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

TEST(HttpClient, HttpsStreamsWhenTheCertificateIsTrusted) {
  StandInModelServer server({.tls = true});
  CertificateFile ca(server.certificate_pem());
  auto sse = ChatCompletionsSse().text("secure").done();
  server.enqueue("/v1/chat/completions", sse.response(20ms));
  HttpClient client({.ca_file = ca.path.string()});
  auto got = run_coro([&] { return fetch(client, post(server.base_url() + "/v1/chat/completions")); });
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body(), sse.body());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, HttpsRefusesAnUntrustedCertificate) {
  StandInModelServer server({.tls = true});
  server.enqueue("/x", ScriptedResponse::json(200, "{}"));
  HttpClient client;  // the system's store does not know the test certificate
  auto got = run_coro([&] { return fetch(client, post(server.base_url() + "/x")); });
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.failed_before_answer);
  EXPECT_EQ(got.error->kind, HttpErrorKind::Connect);
  EXPECT_THAT(got.error->message, HasSubstr("error sending request"));
  EXPECT_THAT(got.error->message, HasSubstr("TLS"));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace http_client_test

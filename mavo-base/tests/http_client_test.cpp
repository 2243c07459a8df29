// Requests and their answers: what is sent, how the body streams, its limits, error bodies and refused requests.

#include "mavo_base/http/charset.hpp"
#include "mavo_base/http/client.hpp"
#include "http_client_test_support.hpp"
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

using namespace http_client_test_support;

// Follows one request both ways: first what the caller gets back, then what the server recorded.
// The body is compared with the full event stream text, so the client must pass the events on as
// raw bytes without interpreting them.
TEST(HttpClient, SendsMethodHeadersAndBodyAndStreamsTheAnswer) {
  StandInModelServer server;
  auto sse = ChatCompletionsSse().role().text("Hel").text("lo").usage(5, 2).done();
  server.enqueue("/v1/chat/completions", sse.response());

  HttpClient client({.user_agent = "tarnel-test/1.0"});
  HttpRequest req = post(server.base_url() + "/v1/chat/completions", R"({"model":"m"})");
  // The value ends in a space with no key behind it, the form a caller produces when the key is
  // empty.
  req.headers.insert(req.headers.begin(), {"Authorization", "Bearer "});
  req.headers.push_back({"anthropic-version", "2023-06-01"});
  auto got = run_coro([&] { return fetch(client, req); });

  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.reason, "OK");
  EXPECT_EQ(find_header(got.headers, "content-type"), "text/event-stream");
  EXPECT_EQ(got.body(), sse.body());

  auto recorded = server.requests();
  // Exactly one request must have arrived; the check also guards the access to the first element
  // below.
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
  // With an Expect header a client may wait for the server's go-ahead before sending the body,
  // which would delay the request.
  EXPECT_EQ(rec.header("Expect"), std::nullopt);
}

// The request is built by hand because post() would add a JSON content type. The client must not
// fill the gap with a type of its own, such as the one for form data.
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
  // Three events with 150 ms between them, so the last leaves the server about 300 ms after the
  // first.
  server.enqueue("/s", ScriptedResponse::sse({"data: a\n\n", "data: b\n\n", "data: c\n\n"}, 150ms));
  HttpClient client;

  struct Timed {
    std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> chunks;
  };
  auto got = run_coro([&]() -> asio::awaitable<Timed> {
    Timed t;
    // The clock starts before the request is sent, so each offset includes the connection time.
    // Only the difference between two offsets is judged.
    auto start = std::chrono::steady_clock::now();
    auto response = co_await client.send(post(server.base_url() + "/s"));
    EXPECT_TRUE(response.has_value());
    if (!response) co_return t;
    for (;;) {
      auto chunk = co_await response->body.next();
      EXPECT_TRUE(chunk.has_value());
      // next() has three outcomes: an error, a chunk, or an empty optional that marks the regular
      // end of the body. The outer check must come first, since the optional may only be looked at
      // when there is no error.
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

// The text holds characters of two, three and four bytes in UTF-8, so splitting at every byte cuts
// through the middle of them. Chunks are plain bytes and may end inside a character; only the
// joined body must match.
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
  // The repeating alphabet makes lost, doubled or reordered pieces visible, which a body of one
  // repeated letter would show only by its length.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + i % 26);
  auto resp = ScriptedResponse::with_body(200, "application/octet-stream", big);
  server.enqueue("/big", resp);
  // The body is about 195 times the size of this buffer, so the transfer cannot finish ahead of
  // the reader.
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
      // Only the first five reads are followed by a pause, 250 ms in total. That is enough to fill
      // the buffer and stop the transfer, while the remaining reads run at full speed and show
      // that it resumes.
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

// The server sends three pieces 20 ms apart, so read_all has to keep waiting until the body ends
// and not return what has arrived so far.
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
  // Each call runs its own coroutine to the end, but all share the one client and therefore its
  // transfer thread. Failures come back as text, so they show up in the comparison.
  auto read = [&](const std::string& path) {
    return run_coro([&]() -> asio::awaitable<std::string> {
      auto response = co_await client.send(post(server.base_url() + path));
      if (!response) co_return "send failed";
      auto all = co_await response->body.read_all();
      co_return all ? *all : all.error().message;
    });
  };
  EXPECT_EQ(read("/a"), "one");
  // Once the first transfer's ending is over and the thread sleeps.
  auto asleep = tarnel_testsupport::wakeups_once_quiet("http-transfers");
  ASSERT_FALSE(asleep.empty()) << "the transfer thread never fell asleep";
  std::this_thread::sleep_for(2500ms);
  // Over 2.5 seconds a thread that polled once a second would wake at least twice, so a limit of
  // one tells sleeping from polling and still forgives a single stray wakeup.
  EXPECT_LE(tarnel_testsupport::most_wakeups_between(asleep, tarnel_testsupport::thread_wakeups("http-transfers")), 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read("/b"), "two");
  // Unwoken, the idle thread would sleep its minute out before the request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// One way of sending too much, paired with the limit that has to stop it. The limit comes from
// per_call if set and from option otherwise.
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
  // The scripted body is 65536 bytes. That alone exceeds only the limit of 1000; in the other
  // cases it is the endless ending that takes the body past the limit.
  ScriptedResponse r = ScriptedResponse::with_body(200, "application/json", std::string(64 * 1024, 'x'));
  r.framing = c.framing;
  r.ending = c.ending;
  server.enqueue("/big", r);
  HttpClientOptions options;
  // Kept far above the 15 seconds checked below, so that a request ended by its time limit cannot
  // pass for one refused by size.
  options.request_timeout = 60s;
  options.max_body_bytes = c.option;
  HttpClient client(options);
  const auto started = std::chrono::steady_clock::now();
  auto got = run_coro([&]() -> asio::awaitable<HttpResult<std::string>> {
    // The query carries a marker that must not turn up in the error message.
    auto response = co_await client.send(post(server.base_url() + "/big?token=secret"));
    if (!response) co_return std::unexpected(response.error());
    // An empty per_call leaves the client's own max_body_bytes in force; a value replaces it for
    // this one read.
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

// The cases cover all three framings: chunked, ended by closing the connection, and with a
// declared length. Two use a limit of 1 MiB (1 << 20 = 1048576 bytes) given with the call. The
// last sends a complete body of 65536 bytes against a client option of 1000, so a body that does
// end is refused as well.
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

// The limit is inclusive: 1000 bytes with a limit of 1000 are returned, and only a longer body is
// too large. Together with the cases above this pins the boundary from both sides.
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
      // The first body is read to its end before the next request goes out. An HTTP/1.1 connection
      // can take another request only once the previous answer has been consumed.
      auto all = co_await r->body.read_all();
      bodies.push_back(all.value_or("error"));
    }
    co_return bodies;
  });
  EXPECT_EQ(got, (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));
  // The two different bodies prove that both requests were answered, so a count of one means they
  // shared the connection.
  EXPECT_EQ(server.connections_accepted(), 1u);
}

// body holds the exact bytes the server sends, expected_text the same content as UTF-8. The two
// differ only where the bytes are in another encoding.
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
  // A 4xx or 5xx status is a normal answer and not a client error: the error stays empty, and the
  // caller judges the status and reads the body.
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(got.status, c.status);
  EXPECT_EQ(got.body(), c.body);  // untouched bytes
  auto content_type = find_header(got.headers, "Content-Type");
  ASSERT_TRUE(content_type);
  // Decoding is a separate step on the joined bytes and needs the Content-Type value, because the
  // charset may be named there.
  EXPECT_EQ(decode_body_text(got.body(), *content_type), c.expected_text);
}

// The same cases as above, read through text(), which must give the same result as decoding the
// raw bytes by hand.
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

// Two cases need real decoding. In utf16_bom the bytes FF FE mark little-endian UTF-16, so 60 4F
// is read as U+4F60, the last character of the expected text; the explicit length of 12 keeps the
// zero bytes, at which a plain literal would end. The literal is also split after FE, as the
// following letter e would otherwise count as a hex digit. In latin1 the single byte EA is U+00EA,
// which takes two bytes in UTF-8.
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

// The server's address is known only while the test runs, so the URLs carry placeholders: {base}
// for the whole address with its scheme, {port} for cases that need the port but bring their own
// or no scheme.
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
  // Both placeholders are six characters long, hence the fixed length in the two replacements.
  // Only one kind is looked for per URL, and only its first occurrence is replaced; a URL without
  // any is used as it stands.
  if (auto p = url.find("{base}"); p != std::string::npos)
    url.replace(p, 6, server.base_url());
  else if (auto p2 = url.find("{port}"); p2 != std::string::npos)
    url.replace(p2, 6, std::to_string(server.port()));
  HttpRequest req = post(url);
  for (const auto& h : c.headers) req.headers.push_back(h);
  HttpClient client;
  // validate must report the problem on its own, and sending the same request must then fail with
  // the matching kind, so that a caller may check early or simply send.
  EXPECT_TRUE(client.validate(req).has_value());
  auto got = run_coro([&] { return fetch(client, req); });
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.failed_before_answer);
  EXPECT_EQ(got.error->kind, HttpErrorKind::InvalidRequest);
  EXPECT_THAT(got.error->message, Not(HasSubstr("sk-secret")));
  // A request that can never be sent must not look transient to the retry rules.
  for (const char* word : {"timeout", "error sending request", "connection", "network", "temporary failure"})
    EXPECT_THAT(got.error->message, Not(HasSubstr(word)));
  // Gives a connection opened by mistake time to reach the server, as the counts below could
  // otherwise be read too soon.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.connections_accepted(), 0u);
  EXPECT_TRUE(server.requests().empty());
}

// The first three cases have unusable URLs, the rest unusable headers. A line break or carriage
// return in a value would let it start a header of its own, as the Injected text shows; other
// control characters, the delete character and a space in a header name are refused too.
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

// Tab is a control character as well, but HTTP allows it inside header values, so the refusal of
// control characters must leave it out. Only validate is called, so nothing needs to listen on
// port 1.
TEST(HttpClient, TabInAHeaderValueIsAllowed) {
  HttpClient client;
  HttpRequest req = post("http://127.0.0.1:1/x");
  req.headers.push_back({"X-Tab", "a\tb"});
  EXPECT_FALSE(client.validate(req).has_value());
}

}  // namespace http_client_test

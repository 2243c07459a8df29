// Proxies, secrets kept out of texts and logs, and HTTPS.

#include "mavo_base/http/charset.hpp"
#include "mavo_base/http/client.hpp"
#include "http_client_test_support.hpp"
#include "mavo_base/log/log.hpp"

#include "tarnel_testsupport/stand_in_model_server.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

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

namespace http_client_proxy_tls_test {

using namespace http_client_test_support;

// Checks the proxy address through validate alone, so nothing has to listen at any of these
// addresses. The request itself is well formed, which leaves the proxy option as the only possible
// cause of an error.
TEST(HttpClient, AnExplicitProxyIsCheckedBeforeSending) {
  HttpRequest req = post("http://127.0.0.1:1/x");
  // Accepted are plain HTTP, HTTPS and SOCKS5 proxies, including an IPv6 host in brackets.
  for (const char* good : {"http://127.0.0.1:8080", "https://proxy.example:443", "socks5://[::1]:1080"}) {
    HttpClientOptions o;
    o.proxy = good;
    EXPECT_FALSE(HttpClient(o).validate(req).has_value()) << good;
  }
  // In order: a scheme that is no proxy scheme, a space inside the address, no host at all, and
  // credentials with a port but still no host.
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

TEST(HttpClient, ProxyFromTheEnvironmentIsUsedForOtherHosts) {
  // The "proxy" is the stand-in server on loopback; no request leaves the host.
  StandInModelServer proxy;
  // A plain HTTP proxy receives the whole URL as the request target, so the answer is scripted
  // under the full URL and not under a path. The .invalid domain is reserved and never resolves,
  // so an answer can only have come by way of the proxy.
  proxy.enqueue("http://model.invalid/v1/chat", ScriptedResponse::json(200, R"({"via":"proxy"})"));
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  HttpClient client;
  auto got = run_coro([&] { return fetch(client, post("http://model.invalid/v1/chat")); });
  ::unsetenv("http_proxy");
  // The variable is removed before this first assertion, because a failing ASSERT returns at once
  // and would leave the proxy set for later tests in the process.
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(got.body(), R"({"via":"proxy"})");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://model.invalid/v1/chat");
}

// Needs http_proxy to be set while the client is built and while it sends. The proxy address
// points at a closed port, so the 200 proves that the request went straight to the loopback
// server.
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

// Scheme, host, port and path survive; the user info, the query and the fragment go. A URL without
// a scheme cannot be sent, yet its query must still be cut, since such a URL can end up in an
// error text.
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
  // A code without a standard phrase gives an empty text and not an error or a made-up phrase.
  EXPECT_EQ(standard_reason_phrase(529), "");
}

// The text is compared whole, so it also fixes the layout: headers keep their order and spelling,
// the Content-Type added by post() comes first, and no line break follows the last header. Only
// the values of sensitive headers are replaced; their names stay readable.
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

// Gathers each log line in one string that the test can search. The mutex guards the string, so
// both the writer and the reading test must hold it.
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
  // A logger left installed by an earlier test is removed first, as the next step requires install
  // to succeed.
  log::detail::uninstall_for_tests();
  ASSERT_TRUE(log::install(std::make_shared<log::Logger>(
      std::vector<log::Output>{{sink, *log::Filter::parse("trace"), false}})));

  StandInModelServer server;
  server.enqueue("/ok", ScriptedResponse::json(200, "{}"));
  HttpClient client;
  // Three different outcomes are logged with the same secret: an answered request with the key in
  // its query too, a refused connection, and a URL rejected for its missing scheme.
  for (std::string url : {server.base_url() + "/ok?key=sk-secret",
                          "http://127.0.0.1:" + std::to_string(closed_port()) + "/x",
                          std::string("127.0.0.1/no-scheme")}) {
    HttpRequest req = post(url);
    req.headers.push_back({"Authorization", "Bearer sk-secret"});
    req.headers.push_back({"x-api-key", "sk-secret"});
    run_coro([&] { return fetch(client, req); });
  }
  // The line break makes the header value invalid, so this covers the refusal whose cause is the
  // secret value itself.
  HttpRequest bad = post(server.base_url() + "/ok");
  bad.headers.push_back({"Authorization", "Bearer sk-secret\n"});
  run_coro([&] { return fetch(client, bad); });
  log::detail::uninstall_for_tests();

  std::lock_guard lock(sink->mu);
  // These two positive checks show that requests and answers were logged at all; without them an
  // empty log would pass the last check.
  EXPECT_THAT(sink->text, HasSubstr("[HTTP] POST"));
  EXPECT_THAT(sink->text, HasSubstr("[HTTP] 200 from"));
  EXPECT_THAT(sink->text, Not(HasSubstr("sk-secret")));
}

// The server's certificate in a file of its own, removed afterwards.
struct CertificateFile {
  tarnel_testsupport::ScratchFolder folder{"tarnel-http-test-"};
  // Members are initialised in the order of declaration, so folder has to stay above path, which
  // is built from it.
  std::filesystem::path path = folder.path() / "ca.pem";
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // client opens it.
  explicit CertificateFile(const std::string& pem) { std::ofstream(path) << pem; }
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
  // An answer is ready on purpose: if the certificate were accepted, the request would succeed and
  // the test would fail clearly.
  server.enqueue("/x", ScriptedResponse::json(200, "{}"));
  HttpClient client;  // the system's store does not know the test certificate
  auto got = run_coro([&] { return fetch(client, post(server.base_url() + "/x")); });
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.failed_before_answer);
  EXPECT_EQ(got.error->kind, HttpErrorKind::Connect);
  EXPECT_THAT(got.error->message, HasSubstr("error sending request"));
  EXPECT_THAT(got.error->message, HasSubstr("TLS"));
  // The handshake fails before the request is written, so neither headers nor body reach a server
  // that could not prove its identity.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace http_client_proxy_tls_test

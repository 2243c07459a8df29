// Failures and cancellation: refused and stalled connections, time-outs, bodies cut short, cancelling a transfer.

#include "mavo_base/http/charset.hpp"
#include "mavo_base/http/client.hpp"
#include "http_client_test_support.hpp"
#include "mavo_base/log/log.hpp"

#include "tarnel_testsupport/stand_in_model_server.hpp"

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

namespace http_client_failures_test {

using namespace http_client_test_support;

// A loopback listener whose accept queue is full and never drained: new
// connection attempts hang in the handshake (their SYNs are dropped).
class FullBacklogListener {
 public:
  // Binds to port 0 so that the system picks a free one, then fills the queue with connections
  // that nobody accepts. All of it must be done before a test reads the port.
  FullBacklogListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 0);
    // Writes the chosen port back into addr; the filler connections below use that same address.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // More than one filler is needed because a backlog of 0 may still admit a connection. The
    // sockets are non-blocking, since a blocking connect would itself hang here once the queue is
    // full.
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      ::fcntl(c, F_SETFL, O_NONBLOCK);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      // Kept open until the destructor, so the queue stays occupied for the whole test.
      fillers_.push_back(c);
    }
    // The connects return before their handshakes are over; the pause lets these take up the queue
    // before the client under test tries.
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

TEST(HttpClient, ConnectionRefusedNamesTheTransientWords) {
  HttpClient client;
  // The same marker text sits in the query and, below, in the Authorization header, so the last
  // check catches a message that repeats either of them.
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
  // Sets just the connect limit and leaves the other options at their defaults, so a time-out
  // within this short span comes from the connect phase.
  HttpClient client({.connect_timeout = 300ms});
  auto start = std::chrono::steady_clock::now();
  auto got = run_coro([&] {
    return fetch(client, post("http://127.0.0.1:" + std::to_string(listener.port()) + "/x"));
  });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.error);
  // The kind is Timeout and not Connect, although the message has to mention the connection as
  // well.
  EXPECT_EQ(got.error->kind, HttpErrorKind::Timeout);
  EXPECT_THAT(got.error->message, HasSubstr("timeout"));
  EXPECT_THAT(got.error->message, HasSubstr("connection"));
  // Without the time-out the connection would wait for the system's (minutes).
  EXPECT_LT(took, 60s);
}

TEST(HttpClient, ServerThatNeverAnswersHitsTheRequestTimeout) {
  StandInModelServer server;
  ScriptedResponse r;
  r.stall_before_headers = true;
  server.enqueue("/x", r);
  // The connection itself succeeds here, so it is the limit on the whole request that has to end
  // the wait for the headers.
  HttpClient client({.request_timeout = 400ms});
  auto got = run_coro([&] { return fetch(client, post(server.base_url() + "/x")); });
  ASSERT_TRUE(got.error);
  // Tells this case from a time-out in the middle of a body, where a status has already arrived.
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
  // The headers and one event arrive at once, and then nothing more. The limit therefore has to
  // cover the body too, not just the wait for an answer.
  HttpClient client({.request_timeout = 500ms});
  auto got = run_coro([&] { return fetch(client, post(server.base_url() + "/x")); });
  // The status and the bytes received before the time-out are kept next to the error.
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
  // Both framings announce where the body ends, chunked by a closing chunk and the other by a byte
  // count, so the client can tell an early close from a proper end.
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
  // Here the close is itself the end mark, so the same bytes followed by a closed connection are a
  // complete body and not an error.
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
  // The slot travels with the completion handler; co_spawn picks it up and passes a signal on to
  // the operation the coroutine is waiting for at that moment.
  asio::co_spawn(ioc, op(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Collected c) {
                   // An exception that escapes the coroutine is thrown again out of run_for, so it
                   // fails the test instead of being lost.
                   if (e) std::rethrow_exception(e);
                   done.set_value(std::move(c));
                 }));
  asio::steady_timer timer(ioc, after);
  std::chrono::steady_clock::time_point cancelled_at;
  timer.async_wait([&](auto) {
    // Read before the signal is sent, so the measured time includes the whole unwinding of the
    // transfer.
    cancelled_at = std::chrono::steady_clock::now();
    // A coroutine started by co_spawn reacts by default to terminal cancellation alone; a weaker
    // type would be filtered out.
    signal.emit(asio::cancellation_type::terminal);
  });
  // Returns as soon as the coroutine and the timer are finished; the 20 seconds are just a cap.
  ioc.run_for(20s);
  EXPECT_EQ(future.wait_for(0s), std::future_status::ready);
  auto finished = std::chrono::steady_clock::now();
  (void)start;
  return {future.get(), finished - cancelled_at};
}

TEST(HttpClient, CancelDuringConnectStopsAtOnce) {
  FullBacklogListener listener;
  HttpClient client;  // 30 s connect time-out
  // The handshake hangs on the full queue, so at 200 ms the client is still connecting and has no
  // response to give up.
  auto [got, took] = cancel_after(
      [&] { return fetch(client, post("http://127.0.0.1:" + std::to_string(listener.port()) + "/x")); },
      200ms);
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->is_cancelled());
  // Not stopped, it would wait for the 30 s connect time-out or for ever:
  // the bound tells the stop from those, not the machine's speed.
  EXPECT_LT(took, 20s);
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
  // Cancelling before the headers is reported as a failure of the request, just like a time-out at
  // the same point.
  EXPECT_TRUE(got.failed_before_answer);
  // Not stopped, it would wait for the 30 s connect time-out or for ever:
  // the bound tells the stop from those, not the machine's speed.
  EXPECT_LT(took, 20s);
}

TEST(HttpClient, CancelDuringTheBodyStopsABlockedTransferAtOnce) {
  StandInModelServer server;
  auto r = ScriptedResponse::sse({"data: first\n\n"});
  r.ending = BodyEnding::StallForever;
  server.enqueue("/x", r);
  // A second request afterwards shows the client is still usable.
  server.enqueue("/y", ScriptedResponse::json(200, "{}"));
  HttpClient client;
  // The 300 ms leave time for the first event to arrive, so the signal meets a read that is
  // waiting for the second.
  auto [got, took] = cancel_after([&] { return fetch(client, post(server.base_url() + "/x")); }, 300ms);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body(), "data: first\n\n");
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->is_cancelled());
  EXPECT_EQ(got.error->message, "request cancelled");  // nothing the retry rules take as transient
  // Not stopped, it would wait for the 30 s connect time-out or for ever:
  // the bound tells the stop from those, not the machine's speed.
  EXPECT_LT(took, 20s);

  // Uses the same client object, to show that the cancelled transfer left nothing behind that
  // blocks a later one.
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
  // Each early exit returns its own text, so a failed comparison at the end names the step that
  // went wrong.
  auto outcome = run_coro([&]() -> asio::awaitable<std::string> {
    auto response = co_await client.send(post(server.base_url() + "/x"));
    if (!response) co_return "send failed";
    auto first = co_await response->body.next();
    // The result has two layers: the outer one is empty on an error, the inner one at the end of
    // the body.
    if (!first || !*first) co_return "no first chunk";
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    // The operator waits for whichever finishes first and cancels the other. The index tells them
    // apart: 0 is the read, 1 the timer. As the server sends nothing more, the timer should win
    // and the read be cancelled.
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
      // Lives in an inner block so that leaving it destroys the response and its body while the
      // server is still holding the transfer open. There is no explicit cancel.
      auto response = co_await client.send(post(server.base_url() + "/x"));
      if (!response) co_return "send failed";
      // Reads once so that the transfer is under way when it is dropped; the chunk itself doesn't
      // matter.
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

TEST(HttpClient, CancelTokenStopsTheBodyFromAnotherThread) {
  StandInModelServer server;
  auto r = ScriptedResponse::sse({"data: first\n\n"});
  r.ending = BodyEnding::StallForever;
  server.enqueue("/x", r);
  HttpClient client;
  mavo_base::runtime::CancelToken token;
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    // Waits until the server has seen the request and then a little longer, so that the first
    // event can reach the client before the token is cancelled.
    server.wait_for_requests(1);
    std::this_thread::sleep_for(200ms);
    // Written by this thread and read by the test after join, which orders the two accesses
    // without a lock.
    cancelled_at = std::chrono::steady_clock::now();
    token.cancel();
  });
  auto got = run_coro([&]() -> asio::awaitable<Collected> {
    Collected out;
    // The token is handed over with the request, yet it must also stop reads of the body that
    // happen after send has returned.
    auto response = co_await client.send(post(server.base_url() + "/x"), token);
    if (!response) {
      out.error = response.error();
      co_return out;
    }
    out.status = response->status;
    // Three outcomes: an error is stored and ends the loop, an empty inner value is the normal
    // end, and a chunk is collected. Chunks read before the cancellation are therefore kept.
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
  // Taken before the join, so waiting for the other thread doesn't count towards the measured
  // time.
  auto finished = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body(), "data: first\n\n");
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->is_cancelled());
  // The transfer stalls for ever unless stopped: the bound tells the stop
  // from that, not the machine's speed.
  EXPECT_LT(finished - cancelled_at, 20s);
}

TEST(HttpClient, AlreadyCancelledTokenSendsNothing) {
  StandInModelServer server;
  server.enqueue("/x", ScriptedResponse::json(200, "{}"));
  HttpClient client;
  mavo_base::runtime::CancelToken token;
  // Cancelled before send is called, so the request has to be refused up front rather than stopped
  // on its way.
  token.cancel();
  auto got = run_coro([&]() -> asio::awaitable<Collected> {
    Collected out;
    auto response = co_await client.send(post(server.base_url() + "/x"), token);
    if (!response) out.error = response.error();
    co_return out;
  });
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->is_cancelled());
  // Gives a connection opened by mistake time to reach the server before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.connections_accepted(), 0u);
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
  // Declared outside the block below, so the client outlives the context and still has to deal
  // with transfers whose waiting coroutines are gone.
  HttpClient client;
  {
    asio::io_context ioc;
    // A plain bool is enough: the coroutine that sets it runs inside run_for on this same thread.
    bool body_started = false;
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      auto response = co_await client.send(post(server.base_url() + "/x"));
      if (!response) co_return;
      co_await response->body.next();
      body_started = true;
      co_await response->body.next();  // never completes
    }, asio::detached);
    // The second operation is stuck before its headers, while the first is stuck inside a body, so
    // both kinds of waiting are present when the context is destroyed.
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      co_await client.send(post(server.base_url() + "/y"));  // never answered
    }, asio::detached);
    // Run until both operations are surely waiting on the transfers.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Runs in short slices so that the condition can be checked in between. The deadline turns a
    // transfer that doesn't start into a failed check instead of a hang.
    while (!(body_started && server.requests().size() >= 2) && std::chrono::steady_clock::now() < deadline)
      ioc.run_for(20ms);
    ioc.run_for(50ms);
    EXPECT_TRUE(body_started);
    EXPECT_EQ(server.requests().size(), 2u);
  }  // the context goes with both operations still waiting
  // Leaves time for late work on the dropped transfers to happen before the client is used again.
  std::this_thread::sleep_for(100ms);
  // A normal answer on the same client shows that it survived the loss of the context.
  auto again = run_coro([&] { return fetch(client, post(server.base_url() + "/z")); });
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.status, 200);
}

}  // namespace http_client_failures_test

/*
 * Exercises a scripted HTTP server over real loopback sockets, and checks the builders that
 * produce its event-stream bodies. A server test enqueues an answer under a path, sends a request
 * through a blocking client, then compares what arrived, or how reading ended, with the script.
 * Answers must be queued before the request that is to use them. The tests of stalled answers end
 * the server from a second thread, because the client blocks while it reads. The builder tests
 * need no socket: they cut the JSON out of the event text and check its fields.
 */
#include "tarnel_testsupport/stand_in_model_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <thread>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace tarnel_testsupport;
using nlohmann::json;

namespace stand_in_model_server_test {

// A plain blocking connection to the server, with a receive time-out so a
// test cannot hang.
struct Connection {
  // Declared before the socket, which is built from it and must be destroyed first. It is never
  // run, because every operation here is synchronous.
  asio::io_context ioc;
  tcp::socket socket{ioc};

  explicit Connection(std::uint16_t port) {
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // Any method other than "GET" goes out as POST. Caller headers are set after Host and replace a
  // field of the same name, so a test can override Host too.
  void send(const std::string& method, const std::string& target, const std::string& body,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::request<http::string_body> req{method == "GET" ? http::verb::get : http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (auto& [n, v] : headers) req.set(n, v);
    req.body() = body;
    // Must follow the body assignment, since it derives Content-Length from the body as it stands
    // at this point.
    req.prepare_payload();
    http::write(socket, req);
  }

  // Reads one answer; `error` tells how reading ended.
  http::response<http::string_body> receive(boost::system::error_code& error) {
    http::response<http::string_body> res;
    http::read(socket, buffer, res, error);
    return res;
  }

  // Reads raw bytes until the peer closes or the time-out hits.
  std::string read_to_close() {
    // Takes bytes straight from the socket, so the status line, headers and chunk framing stay in
    // the result. Anything an earlier receive() left in `buffer` would not appear here. Every
    // error ends the loop alike, and the caller gets whatever came before it.
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }

  // Kept across receive() calls because a read may take in bytes beyond the current answer; a
  // fresh buffer each time would lose the start of the next one on the same connection.
  boost::beast::flat_buffer buffer;
};

// Extracts the JSON from each event, whether or not an "event:" line precedes the data, and keeps
// the order. The result is one shorter than the input for each "[DONE]" event.
std::vector<json> data_payloads(const std::vector<std::string>& events) {
  std::vector<json> out;
  for (const auto& e : events) {
    auto p = e.find("data: ");
    EXPECT_NE(p, std::string::npos) << e;
    auto end = e.find("\n\n");
    // The 6 is the length of "data: ". For "event: ping\ndata: {}\n\n", p is 12 and end is 20, so
    // two characters, "{}", are taken from position 18.
    std::string data = e.substr(p + 6, end - p - 6);
    // The end marker is not JSON, and json::parse would throw on it.
    if (data == "[DONE]") continue;
    out.push_back(json::parse(data));
  }
  return out;
}

TEST(StandInModelServer, ListensOnLoopbackOnAFreePort) {
  StandInModelServer a;
  // Both servers are alive at once, so equal ports would mean that they share an address.
  StandInModelServer b;
  EXPECT_NE(a.port(), 0);
  EXPECT_NE(a.port(), b.port());
  EXPECT_EQ(a.base_url(), "http://127.0.0.1:" + std::to_string(a.port()));
}

TEST(StandInModelServer, RecordsRequestsAndPlaysScriptsInOrder) {
  StandInModelServer server;
  server.enqueue("/v1/messages", ScriptedResponse::json(200, R"({"n":1})"));
  server.enqueue("/v1/messages", ScriptedResponse::json(529, R"({"n":2})"));
  Connection c(server.port());
  boost::system::error_code ec;

  // The script was queued under the bare path, so this also shows that the query string plays no
  // part in the lookup, while the recorded target below keeps it.
  c.send("POST", "/v1/messages?beta=true", R"({"model":"m"})", {{"x-api-key", "k1"}, {"Content-Type", "application/json"}});
  auto r1 = c.receive(ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(r1.result_int(), 200);
  EXPECT_EQ(r1.body(), R"({"n":1})");
  EXPECT_EQ(r1[http::field::content_type], "application/json");

  c.send("POST", "/v1/messages", "second");
  auto r2 = c.receive(ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(r2.result_int(), 529);
  EXPECT_EQ(r2.body(), R"({"n":2})");

  // Nothing left for this path.
  c.send("GET", "/v1/messages", "");
  auto r3 = c.receive(ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(r3.result_int(), 404);
  EXPECT_THAT(r3.body(), ::testing::HasSubstr("no scripted response for /v1/messages"));

  // The request answered with 404 is recorded as well, hence three entries for two scripts.
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].target, "/v1/messages?beta=true");
  EXPECT_EQ(recorded[0].path(), "/v1/messages");
  // Sent as "x-api-key" and looked up in capitals: header names must match without regard to case.
  EXPECT_EQ(recorded[0].header("X-API-KEY"), "k1");
  EXPECT_EQ(recorded[0].body, R"({"model":"m"})");
  EXPECT_EQ(recorded[1].body, "second");
  EXPECT_EQ(recorded[2].method, "GET");
  // All three exchanges used one connection, so the server must keep it open between answers, even
  // after the 404.
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(StandInModelServer, ChunkedSseBodyParsesBackToTheEvents) {
  StandInModelServer server;
  auto sse = ChatCompletionsSse().text("a").text("b").done();
  auto resp = sse.response(10ms);
  // Splits the body as finely as possible, so a client that relies on an event arriving in one
  // piece would fail.
  resp.split_every_byte = true;
  server.enqueue("/chat", resp);
  Connection c(server.port());
  c.send("POST", "/chat", "{}");
  boost::system::error_code ec;
  auto r = c.receive(ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(r[http::field::content_type], "text/event-stream");
  EXPECT_EQ(r[http::field::transfer_encoding], "chunked");
  // The HTTP parser has already removed the chunk framing, so the body can be compared directly
  // with the builder's text.
  EXPECT_EQ(r.body(), sse.body());
}

TEST(StandInModelServer, DelaysBetweenPartsAreObserved) {
  StandInModelServer server;
  server.enqueue("/slow", ScriptedResponse::sse({"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}, 100ms));
  Connection c(server.port());
  // Started before sending, so no delay can fall outside the measured time. Three parts have two
  // gaps of 100ms, which gives the 200ms lower bound.
  auto start = std::chrono::steady_clock::now();
  c.send("POST", "/slow", "{}");
  boost::system::error_code ec;
  auto r = c.receive(ec);
  ASSERT_FALSE(ec);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(r.body(), "data: 1\n\ndata: 2\n\ndata: 3\n\n");
}

TEST(StandInModelServer, AbruptCloseCutsTheBodyShort) {
  // Both framings let a reader detect a missing end: chunked by the absent last chunk,
  // Content-Length by the byte count. Either way the client must see an error and not accept a
  // short body as whole.
  for (auto framing : {BodyFraming::Chunked, BodyFraming::ContentLength}) {
    StandInModelServer server;
    auto resp = ScriptedResponse::sse({"data: partial\n\n"});
    resp.framing = framing;
    resp.ending = BodyEnding::CloseAbruptly;
    server.enqueue("/x", resp);
    Connection c(server.port());
    c.send("POST", "/x", "{}");
    boost::system::error_code ec;
    c.receive(ec);
    EXPECT_TRUE(ec) << "framing " << static_cast<int>(framing);
  }
}

TEST(StandInModelServer, StalledAnswerHoldsTheConnectionUntilStop) {
  StandInModelServer server;
  ScriptedResponse resp = ScriptedResponse::sse({"data: first\n\n"});
  resp.ending = BodyEnding::StallForever;
  server.enqueue("/x", resp);
  Connection c(server.port());
  c.send("POST", "/x", "{}");
  // Waits for the request to arrive before the stop timer starts. A failed ASSERT returns from the
  // test, so it also has to come before the thread exists: destroying a joinable std::thread
  // terminates the program.
  ASSERT_TRUE(server.wait_for_requests(1));
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    server.stop();
  });
  auto start = std::chrono::steady_clock::now();
  // Raw reading is needed because the partial bytes themselves are under test, including the
  // absence of the closing zero-size chunk.
  std::string raw = c.read_to_close();
  auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_THAT(raw, ::testing::HasSubstr("data: first\n\n"));
  EXPECT_THAT(raw, ::testing::Not(::testing::HasSubstr("0\r\n\r\n")));
  // The bound is below the 200ms sleep because the stopper may begin sleeping slightly before
  // `start` is taken.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);  // ended by stop(), not by the receive time-out
}

TEST(StandInModelServer, StallBeforeHeadersSendsNothing) {
  StandInModelServer server;
  ScriptedResponse resp;
  resp.stall_before_headers = true;
  server.enqueue("/x", resp);
  Connection c(server.port());
  c.send("POST", "/x", "{}");
  ASSERT_TRUE(server.wait_for_requests(1));
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    server.stop();
  });
  // Empty means that not even a status line was sent. EXPECT does not return on failure, so the
  // join below is always reached.
  EXPECT_EQ(c.read_to_close(), "");
  stopper.join();
}

TEST(StandInModelServer, ErrorStatusKeepsItsBodyBytes) {
  StandInModelServer server;
  // The explicit length of 6 is required: the bytes contain NULs, and without it the string would
  // end after the first three (FF, FE and "o").
  std::string utf16("\xFF\xFE" "o\0k\0", 6);
  server.enqueue("/e", ScriptedResponse::with_body(503, "text/plain; charset=utf-16", utf16));
  Connection c(server.port());
  c.send("POST", "/e", "{}");
  boost::system::error_code ec;
  auto r = c.receive(ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(r.result_int(), 503);
  EXPECT_EQ(r.reason(), "Service Unavailable");
  EXPECT_EQ(r.body(), utf16);
}

// The tool call arguments are split across two chunks, "{\"pa" and "th\":1}", which join to
// {"path":1}. Ten builder calls give ten events, and dropping "[DONE]" leaves the nine chunks
// indexed below.
TEST(ChatCompletionsSse, BuildsChunksWithTextReasoningToolCallsAndUsage) {
  auto sse = ChatCompletionsSse("gpt-x", "id-1")
                 .role()
                 .reasoning("think")
                 .text("Hi")
                 .tool_call_start(0, "call_a", "read", "{\"pa")
                 .tool_call_arguments(0, "th\":1}")
                 .tool_call_start(1, "call_b", "grep")
                 .finish("tool_calls")
                 .usage(10, 4, 3)
                 .error("boom", "server_error", "overloaded")
                 .done();
  ASSERT_EQ(sse.events().back(), "data: [DONE]\n\n");
  auto chunks = data_payloads(sse.events());
  ASSERT_EQ(chunks.size(), 9u);
  EXPECT_EQ(chunks[0]["object"], "chat.completion.chunk");
  EXPECT_EQ(chunks[0]["model"], "gpt-x");
  EXPECT_EQ(chunks[0]["choices"][0]["delta"]["role"], "assistant");
  EXPECT_EQ(chunks[1]["choices"][0]["delta"]["reasoning_content"], "think");
  EXPECT_EQ(chunks[2]["choices"][0]["delta"]["content"], "Hi");
  EXPECT_TRUE(chunks[2]["choices"][0]["finish_reason"].is_null());
  auto call = chunks[3]["choices"][0]["delta"]["tool_calls"][0];
  EXPECT_EQ(call["index"], 0);
  EXPECT_EQ(call["id"], "call_a");
  EXPECT_EQ(call["function"]["name"], "read");
  EXPECT_EQ(call["function"]["arguments"], "{\"pa");
  auto more = chunks[4]["choices"][0]["delta"]["tool_calls"][0];
  EXPECT_EQ(more["index"], 0);
  // A continuation carries no id, so a client must match it to its call by index. contains() is
  // used because operator[] on a non-const json object would insert the missing key.
  EXPECT_FALSE(more.contains("id"));
  EXPECT_EQ(more["function"]["arguments"], "th\":1}");
  EXPECT_EQ(chunks[5]["choices"][0]["delta"]["tool_calls"][0]["index"], 1);
  EXPECT_EQ(chunks[6]["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_TRUE(chunks[7]["choices"].empty());
  EXPECT_EQ(chunks[7]["usage"]["prompt_tokens"], 10);
  EXPECT_EQ(chunks[7]["usage"]["completion_tokens"], 4);
  // 10 prompt plus 4 completion tokens; the 3 cached tokens are reported as a detail of the prompt
  // and not added.
  EXPECT_EQ(chunks[7]["usage"]["total_tokens"], 14);
  EXPECT_EQ(chunks[7]["usage"]["prompt_tokens_details"]["cached_tokens"], 3);
  EXPECT_EQ(chunks[8]["error"]["message"], "boom");
  EXPECT_EQ(chunks[8]["error"]["code"], "overloaded");
}

// Fourteen builder calls yield seventeen events, because text_block expands into a start, one
// delta for each of its two strings, and a stop.
TEST(MessagesSse, BuildsTypedEventsForEveryBlockKind) {
  auto sse = MessagesSse("claude-x", "msg_1")
                 .message_start(12, 3, 1)
                 .thinking_start(0)
                 .thinking_delta(0, "hmm")
                 .signature_delta(0, "sig")
                 .block_stop(0)
                 .text_block(1, {"He", "llo"})
                 .tool_use_start(2, "toolu_1", "read")
                 .input_json_delta(2, "{\"path\":")
                 .input_json_delta(2, "\"a\"}")
                 .block_stop(2)
                 .message_delta("tool_use", 42)
                 .ping()
                 .error("overloaded_error", "Overloaded")
                 .message_stop();
  const auto& events = sse.events();
  std::vector<std::string> names;
  // Skips the 7 characters of "event: " and stops at the line end: for "event: ping\n" the newline
  // is at 11, so 4 characters remain.
  for (const auto& e : events) names.push_back(e.substr(7, e.find('\n') - 7));
  EXPECT_EQ(names, (std::vector<std::string>{
                       "message_start", "content_block_start", "content_block_delta", "content_block_delta",
                       "content_block_stop", "content_block_start", "content_block_delta", "content_block_delta",
                       "content_block_stop", "content_block_start", "content_block_delta", "content_block_delta",
                       "content_block_stop", "message_delta", "ping", "error", "message_stop"}));
  auto payloads = data_payloads(events);
  ASSERT_EQ(payloads.size(), events.size());
  // The event name appears both on the "event:" line and as "type" in the JSON, and the two must
  // agree. Indexes line up because this stream has no "[DONE]" event to drop.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(payloads[i]["type"], names[i]);
  EXPECT_EQ(payloads[0]["message"]["model"], "claude-x");
  EXPECT_EQ(payloads[0]["message"]["usage"]["input_tokens"], 12);
  EXPECT_EQ(payloads[0]["message"]["usage"]["cache_read_input_tokens"], 3);
  EXPECT_EQ(payloads[1]["content_block"]["type"], "thinking");
  EXPECT_EQ(payloads[2]["delta"]["type"], "thinking_delta");
  EXPECT_EQ(payloads[2]["delta"]["thinking"], "hmm");
  EXPECT_EQ(payloads[3]["delta"]["signature"], "sig");
  EXPECT_EQ(payloads[6]["delta"]["text"], "He");
  EXPECT_EQ(payloads[6]["index"], 1);
  EXPECT_EQ(payloads[9]["content_block"]["type"], "tool_use");
  EXPECT_EQ(payloads[9]["content_block"]["id"], "toolu_1");
  EXPECT_EQ(payloads[10]["delta"]["type"], "input_json_delta");
  EXPECT_EQ(payloads[10]["delta"]["partial_json"], "{\"path\":");
  EXPECT_EQ(payloads[13]["delta"]["stop_reason"], "tool_use");
  EXPECT_EQ(payloads[13]["usage"]["output_tokens"], 42);
  EXPECT_EQ(payloads[15]["error"]["type"], "overloaded_error");
}

TEST(SseEvent, FormatsDataAndNamedEvents) {
  EXPECT_EQ(sse_event("x"), "data: x\n\n");
  EXPECT_EQ(sse_event("ping", "{}"), "event: ping\ndata: {}\n\n");
}

TEST(StandInModelServer, TlsServerOffersACertificateForLoopback) {
  StandInModelServer server({.tls = true});
  EXPECT_EQ(server.base_url(), "https://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_TRUE(server.certificate_pem().starts_with("-----BEGIN CERTIFICATE-----"));
  StandInModelServer plain;
  EXPECT_TRUE(plain.certificate_pem().empty());
}

TEST(ScriptedResponse, ResplitCutsTheBodyAtTheGivenBytes) {
  auto r = ScriptedResponse::sse({"data: h\xC3\xA9\n\n", "data: x\n\n"});
  // Offsets count bytes in the joined 20-byte body, not in the original two events. Cuts at 3 and
  // 8 give parts of 3, 5 and 12 bytes; the repeated 8, the backward 2 and the 100 past the end add
  // no cut and no empty part.
  r.resplit_at({3, 8, 8, 2, 100}, 5ms);
  ASSERT_EQ(r.parts.size(), 3u);
  EXPECT_EQ(r.parts[0].bytes, "dat");
  EXPECT_EQ(r.parts[1].bytes, "a: h\xC3");  // inside the two-byte character
  EXPECT_EQ(r.parts[2].bytes, "\xA9\n\ndata: x\n\n");
  // The first part goes out without delay; the given 5ms applies to a later one.
  EXPECT_EQ(r.parts[0].delay_before, 0ms);
  EXPECT_EQ(r.parts[2].delay_before, 5ms);
  EXPECT_EQ(r.body(), "data: h\xC3\xA9\n\ndata: x\n\n");

  // Sends the re-cut answer over a socket to show that a cut inside a character does not change
  // the bytes received.
  StandInModelServer server;
  server.enqueue("/s", r);
  Connection c(server.port());
  c.send("POST", "/s", "{}");
  boost::system::error_code ec;
  auto res = c.receive(ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(res.body(), r.body());
}

}  // namespace stand_in_model_server_test

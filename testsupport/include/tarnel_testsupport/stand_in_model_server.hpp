#pragma once
// A stand-in language-model server for tests: answers requests from scripted
// responses (server-sent events for chat-completions and messages-API
// streams, error statuses, anything else) and records every request it got.
// It runs on a thread of its own and listens on 127.0.0.1 only, on a free
// port.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnel_testsupport {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One piece of an answer body, written after an optional pause, and after
// `hold` turns false when the test holds it (the answer is mid-stream for as
// long as the test needs, however slow the machine).
struct BodyPart {
  std::string bytes;
  std::chrono::milliseconds delay_before{0};
  std::shared_ptr<std::atomic<bool>> hold;
};

enum class BodyFraming {
  Chunked,        // Transfer-Encoding: chunked, one chunk per write
  ContentLength,  // Content-Length of the whole body
  CloseDelimited, // no length: the connection's close ends the body
};

enum class BodyEnding {
  Complete,       // the body is finished normally
  StallForever,   // after the last part, nothing more until the server stops
  CloseAbruptly,  // after the last part, the connection is reset mid-body
                  // (with ContentLength framing the length promises more)
  Endless,        // the parts are written again and again until the client
                  // goes (ContentLength framing promises a huge length)
};

struct ScriptedResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  Headers headers;     // Content-Type and friends; framing headers are added
  std::vector<BodyPart> parts;
  BodyFraming framing = BodyFraming::Chunked;
  BodyEnding ending = BodyEnding::Complete;
  // Write the body one byte per write, pausing `byte_delay` between bytes.
  bool split_every_byte = false;
  std::chrono::milliseconds byte_delay{0};
  // Pause before the status line; with `stall_before_headers` nothing is ever
  // sent (the request is still recorded).
  std::chrono::milliseconds delay_before_headers{0};
  bool stall_before_headers = false;

  // A complete answer with one body part.
  static ScriptedResponse with_body(int status, std::string content_type, std::string body);
  // A JSON answer.
  static ScriptedResponse json(int status, std::string body);
  // A text/event-stream answer, one part per event text (as built by sse_event
  // or the builders below), with `delay` before each event after the first.
  static ScriptedResponse sse(std::vector<std::string> events,
                              std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // Joins the parts and cuts the body again before each of the given byte
  // offsets (inside a line or a UTF-8 character if so wanted), with `delay`
  // before every new part. Offsets outside the body or not increasing are
  // ignored.
  ScriptedResponse& resplit_at(const std::vector<std::size_t>& offsets,
                               std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  std::string body() const;  // all parts joined
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;     // in arrival order
  std::string body;

  // First header of that name, ASCII case-insensitive.
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;  // target without the query
};

struct StandInServerOptions {
  // Serve HTTPS with a fresh self-signed certificate for 127.0.0.1, which a
  // client must be told to trust (certificate_pem).
  bool tls = false;
};

class StandInModelServer {
 public:
  StandInModelServer();
  explicit StandInModelServer(StandInServerOptions options);
  ~StandInModelServer();
  StandInModelServer(const StandInModelServer&) = delete;
  StandInModelServer& operator=(const StandInModelServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}" ("https://..." with TLS)
  std::string base_url() const;
  // The server's certificate in PEM form; empty without TLS.
  const std::string& certificate_pem() const;

  // Queues a response for requests to `path` (the target without the query);
  // each request takes the next one. A request with nothing queued gets 404
  // with a JSON error body.
  void enqueue(std::string path, ScriptedResponse response);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests have been recorded (the limit
  // only bounds a hang).
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Number of connections accepted so far.
  std::size_t connections_accepted() const;

  // Stops listening and drops every connection (also stalled ones).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- server-sent events ----------------------------------------------------

// "data: {data}\n\n", or "event: {event}\ndata: {data}\n\n".
std::string sse_event(std::string_view data);
std::string sse_event(std::string_view event, std::string_view data);

// Builds a chat-completions stream: each call adds one "chat.completion.chunk"
// event; `done` adds "data: [DONE]".
class ChatCompletionsSse {
 public:
  explicit ChatCompletionsSse(std::string model = "stand-in-model", std::string id = "chatcmpl-standin");

  ChatCompletionsSse& role();  // a first delta with "role": "assistant"
  ChatCompletionsSse& text(std::string_view delta);
  ChatCompletionsSse& reasoning(std::string_view delta);  // "reasoning_content"
  // The first delta of a tool call (id, name and the start of its arguments).
  ChatCompletionsSse& tool_call_start(int index, std::string_view id, std::string_view name,
                                      std::string_view arguments = "");
  // A later piece of a tool call's arguments.
  ChatCompletionsSse& tool_call_arguments(int index, std::string_view delta);
  ChatCompletionsSse& finish(std::string_view reason);  // "stop", "length", "tool_calls"
  // A chunk with empty "choices" and the usage record.
  ChatCompletionsSse& usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens,
                            std::optional<std::uint64_t> cached_tokens = std::nullopt);
  // An error payload: {"error": {"message": ..., "type": ..., "code": ...}}.
  ChatCompletionsSse& error(std::string_view message, std::string_view type = "server_error",
                            std::optional<std::string> code = std::nullopt);
  // Any data text as its own event (malformed chunks, comments, ...).
  ChatCompletionsSse& raw_data(std::string_view data);
  ChatCompletionsSse& done();

  const std::vector<std::string>& events() const { return events_; }
  std::string body() const;
  ScriptedResponse response(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) const;

 private:
  ChatCompletionsSse& delta_chunk(std::string delta_json, std::string finish_json = "null");
  std::string model_;
  std::string id_;
  std::vector<std::string> events_;
};

// Builds a messages-API stream with typed events.
class MessagesSse {
 public:
  explicit MessagesSse(std::string model = "stand-in-model", std::string id = "msg_standin");

  MessagesSse& message_start(std::uint64_t input_tokens = 0, std::uint64_t cache_read_tokens = 0,
                             std::uint64_t cache_creation_tokens = 0);
  MessagesSse& text_start(int index);
  MessagesSse& text_delta(int index, std::string_view text);
  MessagesSse& thinking_start(int index);
  MessagesSse& thinking_delta(int index, std::string_view thinking);
  MessagesSse& signature_delta(int index, std::string_view signature);
  MessagesSse& tool_use_start(int index, std::string_view id, std::string_view name);
  MessagesSse& input_json_delta(int index, std::string_view partial_json);
  MessagesSse& block_stop(int index);
  MessagesSse& message_delta(std::string_view stop_reason, std::uint64_t output_tokens);
  MessagesSse& message_stop();
  MessagesSse& ping();
  MessagesSse& error(std::string_view type, std::string_view message);
  MessagesSse& raw(std::string_view event, std::string_view data);

  // One whole text block at `index`: start, one delta per piece, stop.
  MessagesSse& text_block(int index, const std::vector<std::string>& pieces);

  const std::vector<std::string>& events() const { return events_; }
  std::string body() const;
  ScriptedResponse response(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) const;

 private:
  MessagesSse& add(std::string_view event, std::string data);
  std::string model_;
  std::string id_;
  std::vector<std::string> events_;
};

}  // namespace tarnel_testsupport

// Builders of the server-sent-event answers the stand-in server plays back.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "mavo_base/json/writer.hpp"
#include "tarnel_testsupport/stand_in_model_server.hpp"

namespace tarnel_testsupport {

using nlohmann::json;

namespace {
std::string compact(const json& v) { return mavo_base::json::write_compact(v); }
}  // namespace

// The blank line ends the event. The data must be a single line: a line break inside it would
// start a line without the "data: " prefix, which a reader would not take as data.
std::string sse_event(std::string_view data) { return fmt::format("data: {}\n\n", data); }

// The same framing with a named event. The name goes on its own line, so it must not contain a
// line break either.
std::string sse_event(std::string_view event, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", event, data);
}

// ---- chat completions --------------------------------------------------------

ChatCompletionsSse::ChatCompletionsSse(std::string model, std::string id)
    : model_(std::move(model)), id_(std::move(id)) {}

// Builds one chunk with a single choice. Both arguments are JSON text, not plain strings: a finish
// reason comes in with its quotes, or as null while the answer is still going on. Text that does
// not parse makes json::parse throw before anything is added to events_.
ChatCompletionsSse& ChatCompletionsSse::delta_chunk(std::string delta_json, std::string finish_json) {
  json chunk = {
      {"id", id_},
      {"object", "chat.completion.chunk"},
      {"created", 1700000000},
      {"model", model_},
      {"choices", json::array({{{"index", 0},
                                {"delta", json::parse(delta_json)},
                                {"finish_reason", json::parse(finish_json)}}})},
  };
  events_.push_back(sse_event(compact(chunk)));
  return *this;
}

// Opens the assistant's turn with empty content; the words follow in later text chunks.
ChatCompletionsSse& ChatCompletionsSse::role() {
  return delta_chunk(compact(json{{"role", "assistant"}, {"content", ""}}));
}

// The delta holds just the new piece, so a client gets the full text by joining the pieces in
// order.
ChatCompletionsSse& ChatCompletionsSse::text(std::string_view delta) {
  return delta_chunk(compact(json{{"content", delta}}));
}

ChatCompletionsSse& ChatCompletionsSse::reasoning(std::string_view delta) {
  return delta_chunk(compact(json{{"reasoning_content", delta}}));
}

// Opens a tool call. The id and name are sent here and not repeated; later fragments refer to the
// call by index. The arguments are a JSON string and may be just the first part of the argument
// text.
ChatCompletionsSse& ChatCompletionsSse::tool_call_start(int index, std::string_view id, std::string_view name,
                                                        std::string_view arguments) {
  json call = {{"index", index},
               {"id", id},
               {"type", "function"},
               {"function", {{"name", name}, {"arguments", arguments}}}};
  return delta_chunk(compact(json{{"tool_calls", json::array({call})}}));
}

// Continues the call opened with the same index. For example, a start with {"a": followed by a
// delta of 1} gives the client {"a":1} once joined; neither piece has to be valid JSON alone.
ChatCompletionsSse& ChatCompletionsSse::tool_call_arguments(int index, std::string_view delta) {
  json call = {{"index", index}, {"function", {{"arguments", delta}}}};
  return delta_chunk(compact(json{{"tool_calls", json::array({call})}}));
}

// Sends an empty delta, as the closing chunk brings no content. Dumping the reason through json
// adds the quotes that delta_chunk needs to parse it: stop becomes "stop".
ChatCompletionsSse& ChatCompletionsSse::finish(std::string_view reason) {
  return delta_chunk("{}", compact(json(reason)));
}

// Token counts travel in a chunk of their own with an empty choices list, so it does not go
// through delta_chunk. Cached tokens count as part of the prompt and are not added again: 10
// prompt tokens, 4 of them cached, and 5 completion tokens give a total of 15. The details object
// is left out when no cached count is given.
ChatCompletionsSse& ChatCompletionsSse::usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens,
                                              std::optional<std::uint64_t> cached_tokens) {
  json usage = {{"prompt_tokens", prompt_tokens},
                {"completion_tokens", completion_tokens},
                {"total_tokens", prompt_tokens + completion_tokens}};
  if (cached_tokens) usage["prompt_tokens_details"] = {{"cached_tokens", *cached_tokens}};
  json chunk = {{"id", id_},       {"object", "chat.completion.chunk"}, {"created", 1700000000},
                {"model", model_}, {"choices", json::array()},          {"usage", usage}};
  events_.push_back(sse_event(compact(chunk)));
  return *this;
}

// An error event has no id, model or choices. The code key is present even without a value, and is
// then null.
ChatCompletionsSse& ChatCompletionsSse::error(std::string_view message, std::string_view type,
                                              std::optional<std::string> code) {
  json err = {{"message", message}, {"type", type}};
  err["code"] = code ? json(*code) : json(nullptr);
  events_.push_back(sse_event(compact(json{{"error", err}})));
  return *this;
}

// Adds the data unparsed, so a test can also send broken JSON.
ChatCompletionsSse& ChatCompletionsSse::raw_data(std::string_view data) {
  events_.push_back(sse_event(data));
  return *this;
}

// The end marker is not JSON, so it bypasses the chunk builders. It is not added automatically; a
// script without this call plays a stream that lacks its marker.
ChatCompletionsSse& ChatCompletionsSse::done() {
  events_.push_back(sse_event("[DONE]"));
  return *this;
}

// Joins the same event strings that response() sends, without their timing.
std::string ChatCompletionsSse::body() const {
  std::string out;
  for (const auto& e : events_) out += e;
  return out;
}

// Passes a copy of the events, so the builder can be extended and used again afterwards. Each
// event becomes a separate body part, with the delay between parts.
ScriptedResponse ChatCompletionsSse::response(std::chrono::milliseconds delay) const {
  return ScriptedResponse::sse(events_, delay);
}

// ---- messages API ------------------------------------------------------------

MessagesSse::MessagesSse(std::string model, std::string id) : model_(std::move(model)), id_(std::move(id)) {}

// Common path for the events of this builder, raw ones included. The JSON repeats the event name
// as its type, so callers must keep the two the same.
MessagesSse& MessagesSse::add(std::string_view event, std::string data) {
  events_.push_back(sse_event(event, data));
  return *this;
}

// Opens the message with no content and no stop reason yet. The output count starts at 0 here; the
// final number comes with message_delta.
MessagesSse& MessagesSse::message_start(std::uint64_t input_tokens, std::uint64_t cache_read_tokens,
                                        std::uint64_t cache_creation_tokens) {
  json message = {{"id", id_},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", model_},
                  {"content", json::array()},
                  {"stop_reason", nullptr},
                  {"stop_sequence", nullptr},
                  {"usage",
                   {{"input_tokens", input_tokens},
                    {"output_tokens", 0},
                    {"cache_read_input_tokens", cache_read_tokens},
                    {"cache_creation_input_tokens", cache_creation_tokens}}}};
  return add("message_start", compact(json{{"type", "message_start"}, {"message", message}}));
}

// Opens an empty block. Its deltas and its block_stop must use the same index, since nothing here
// tracks which blocks are open.
MessagesSse& MessagesSse::text_start(int index) {
  return add("content_block_start", compact(json{{"type", "content_block_start"},
                                                 {"index", index},
                                                 {"content_block", {{"type", "text"}, {"text", ""}}}}));
}

MessagesSse& MessagesSse::text_delta(int index, std::string_view text) {
  return add("content_block_delta", compact(json{{"type", "content_block_delta"},
                                                 {"index", index},
                                                 {"delta", {{"type", "text_delta"}, {"text", text}}}}));
}

// Both the thinking text and the signature start empty and are filled by thinking_delta and
// signature_delta.
MessagesSse& MessagesSse::thinking_start(int index) {
  return add("content_block_start",
             compact(json{{"type", "content_block_start"},
                          {"index", index},
                          {"content_block", {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}}));
}

MessagesSse& MessagesSse::thinking_delta(int index, std::string_view thinking) {
  return add("content_block_delta",
             compact(json{{"type", "content_block_delta"},
                          {"index", index},
                          {"delta", {{"type", "thinking_delta"}, {"thinking", thinking}}}}));
}

MessagesSse& MessagesSse::signature_delta(int index, std::string_view signature) {
  return add("content_block_delta",
             compact(json{{"type", "content_block_delta"},
                          {"index", index},
                          {"delta", {{"type", "signature_delta"}, {"signature", signature}}}}));
}

// The input opens as an empty object; the real arguments arrive as text through input_json_delta.
MessagesSse& MessagesSse::tool_use_start(int index, std::string_view id, std::string_view name) {
  return add("content_block_start",
             compact(json{{"type", "content_block_start"},
                          {"index", index},
                          {"content_block",
                           {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}}}));
}

// The fragment is sent as a string, so it may break off anywhere: {"a" and then :1} join to
// {"a":1}.
MessagesSse& MessagesSse::input_json_delta(int index, std::string_view partial_json) {
  return add("content_block_delta",
             compact(json{{"type", "content_block_delta"},
                          {"index", index},
                          {"delta", {{"type", "input_json_delta"}, {"partial_json", partial_json}}}}));
}

MessagesSse& MessagesSse::block_stop(int index) {
  return add("content_block_stop", compact(json{{"type", "content_block_stop"}, {"index", index}}));
}

// Gives the stop reason and output count for the whole message, so it belongs after the last
// block_stop and before message_stop.
MessagesSse& MessagesSse::message_delta(std::string_view stop_reason, std::uint64_t output_tokens) {
  return add("message_delta",
             compact(json{{"type", "message_delta"},
                          {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                          {"usage", {{"output_tokens", output_tokens}}}}));
}

MessagesSse& MessagesSse::message_stop() {
  return add("message_stop", compact(json{{"type", "message_stop"}}));
}

MessagesSse& MessagesSse::ping() { return add("ping", compact(json{{"type", "ping"}})); }

// Takes the type first and the message second, the reverse of ChatCompletionsSse::error. Both are
// string views, so swapped arguments still compile.
MessagesSse& MessagesSse::error(std::string_view type, std::string_view message) {
  return add("error", compact(json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}));
}

// Sends the name and data as given, so they may disagree or hold invalid JSON.
MessagesSse& MessagesSse::raw(std::string_view event, std::string_view data) {
  return add(event, std::string(data));
}

// Writes a whole block at once: the pieces "He" and "llo" give four events, namely start, two
// deltas and stop. With no pieces, the start is followed directly by the stop.
MessagesSse& MessagesSse::text_block(int index, const std::vector<std::string>& pieces) {
  text_start(index);
  for (const auto& p : pieces) text_delta(index, p);
  return block_stop(index);
}

std::string MessagesSse::body() const {
  std::string out;
  for (const auto& e : events_) out += e;
  return out;
}

// Copies the events, as in ChatCompletionsSse::response, so the builder stays usable.
ScriptedResponse MessagesSse::response(std::chrono::milliseconds delay) const {
  return ScriptedResponse::sse(events_, delay);
}

}  // namespace tarnel_testsupport

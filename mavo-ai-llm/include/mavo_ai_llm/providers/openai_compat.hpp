// The shared half of the chat-completions (OpenAI-style) providers: request
// records and message conversion, the HTTP client they use, the response log,
// and the event stream that reads a server-sent-event answer and assembles
// the assistant's reply from its chunks (with the salvage of broken chunks
// and the repair of tool-call arguments).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <mavo_base/http/client.hpp>
#include <mavo_base/json/json.hpp>
#include <mavo_base/runtime/cancel.hpp>

#include "mavo_ai_llm/lib/provider.hpp"
#include "mavo_ai_llm/lib/types.hpp"
#include "mavo_ai_llm/providers/openai_records.hpp"

namespace mavo_ai_llm::openai_compat {

inline constexpr std::string_view log_target = "mavo_ai_llm::providers::openai_compat";

// ---------------------------------------------------------------------------
// Request records.

struct OpenAiImageUrl {
    std::string url;
    std::optional<std::string> detail;
    bool operator==(const OpenAiImageUrl&) const = default;
};

struct OpenAiContentPart {
    enum class Kind { Text, ImageUrl } kind = Kind::Text;
    std::string text;          // Text
    OpenAiImageUrl image_url;  // ImageUrl
    bool operator==(const OpenAiContentPart&) const = default;
};

// Either a plain text or a list of parts (written without a kind tag).
struct OpenAiMessageContent {
    std::variant<std::string, std::vector<OpenAiContentPart>> value;
    bool operator==(const OpenAiMessageContent&) const = default;
};

struct OpenAiMessage {
    std::string role;
    OpenAiMessageContent content;
    std::optional<std::vector<OpenAiToolCall>> tool_calls;
    std::optional<std::string> tool_call_id;
    bool operator==(const OpenAiMessage&) const = default;
};

Value to_value(const OpenAiMessage& message);
Value to_value(const std::vector<OpenAiMessage>& messages);
Value to_value(const OpenAiTool& tool);

// The conversation as chat-completions messages: an optional system message
// first, then one message per `LlmMessage`.
std::vector<OpenAiMessage> convert_messages(const LlmContext& context);

// Sets "stream_options" of the body object to {"include_usage": true}.
void stream_options(Value& body);

// One JSON object per tool: {"type": "function", "function": {...}}.
std::vector<Value> convert_tool_values(const std::vector<ToolDefinition>& tools);

// A temperature as the body carries it: widened to double, null when not
// finite.
Value temperature_value(float temperature);

// ---------------------------------------------------------------------------
// HTTP.

// A client with the 900-second request and 30-second connect time-outs.
std::shared_ptr<mavo_base::http::HttpClient> create_http_client();

// "{code} {reason}" as a status is shown, "<unknown status code>" in place of
// a reason the code does not have.
std::string status_display(int status);

// Replaces every occurrence of `secret` in `text` by "[REDACTED]". Secrets
// shorter than 8 bytes cannot be told apart from ordinary text and are left.
std::string redact_secret(std::string_view text, std::string_view secret);

// The answer body of a failed request as text (charset from Content-Type,
// byte-order mark first, undecodable bytes replaced).
boost::asio::awaitable<mavo_base::http::HttpResult<std::string>> read_error_body(
    mavo_base::http::HttpResponse& response);

// ---------------------------------------------------------------------------
// Byte streams: where the event stream takes the answer body from.

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // The next chunk (never empty), nothing at the end of the body, or the
    // read error.
    virtual boost::asio::awaitable<mavo_base::http::HttpResult<std::optional<std::string>>> next() = 0;
};
using ByteStreamPtr = std::unique_ptr<ByteStream>;

ByteStreamPtr http_body_stream(mavo_base::http::HttpBody body);
// Chunks from memory; when `error` is set it is reported after the chunks
// instead of the end of the body.
ByteStreamPtr memory_byte_stream(std::vector<std::string> chunks,
                                 std::optional<mavo_base::http::HttpError> error = std::nullopt);

// ---------------------------------------------------------------------------
// The event stream.

struct SseStreamInputs {
    ByteStreamPtr body;
    Model model;
    double input_price = 0;   // per million tokens
    double output_price = 0;  // per million tokens
    std::optional<mavo_base::runtime::CancelToken> cancel;
    // A secret (the request's API key) kept out of the log and the raw file.
    std::string secret;
    // Common delta chunks are read the quick way (read_openai_stream_delta);
    // off, every chunk is read strictly. The events are the same either way.
    bool quick_deltas = true;
};

EventStreamPtr make_sse_event_stream(SseStreamInputs inputs);

EventStreamPtr sse_event_stream(ByteStreamPtr body, Model model, double input_price, double output_price,
                                std::string secret = {});
EventStreamPtr sse_event_stream_with_cancel(ByteStreamPtr body, Model model, double input_price,
                                            double output_price, mavo_base::runtime::CancelToken cancel,
                                            std::string secret = {});

// Writes the response log and builds the event stream over the answer body.
EventStreamPtr log_response(mavo_base::http::HttpResponse response, Model model, double input_price,
                            double output_price, std::string secret = {});
EventStreamPtr log_response_with_cancel(mavo_base::http::HttpResponse response, Model model, double input_price,
                                        double output_price, mavo_base::runtime::CancelToken cancel,
                                        std::string secret = {});

// The error text of an error chunk, or nothing.
std::optional<std::string> parse_stream_error(std::string_view payload);

// ---------------------------------------------------------------------------
// Chunk recovery.

std::vector<OpenAiToolCall> recover_tool_calls(std::string_view payload);
std::optional<std::string> recover_args_regex(std::string_view payload);
OpenAiStreamResponse lenient_stream_response(const Value& value, std::vector<OpenAiChoice> choices);
OpenAiStreamResponse fallback_stream_response(std::string_view payload, std::string_view model_id,
                                              std::vector<OpenAiChoice> choices);

// ---------------------------------------------------------------------------
// Tool-call arguments.

// The first complete JSON object in `text`, or nothing.
// `secret` is kept out of the log lines.
std::optional<std::string> extract_complete_args(std::string_view text, std::size_t index, std::string_view prefix,
                                                 std::string_view secret = {});

// The argument text of tool call `index` joined from a saved answer body;
// nothing when the file cannot be read.
std::optional<std::string> read_back_raw_args(const std::filesystem::path& raw_file, std::uint32_t index);

// Settles a tool call's accumulated argument text into a JSON value (an
// empty object when nothing works).
Value resolve_tool_arguments(std::string_view args, std::uint32_t index, bool verbose,
                             const std::optional<std::filesystem::path>& raw_file, std::string_view secret = {});

// ---------------------------------------------------------------------------
// Assembly of the reply from chunk records.

bool contains_tool_call_tag(std::string_view text);
std::expected<std::string, std::string> sse_partial_snapshot(const AssistantMessage& message);

// The assembly state of one stream. Every step appends the events it yields
// to `out`.
class ChatAssembly {
public:
    struct Options {
        bool cancellable = false;
        bool verbose = false;
        bool trace = false;
        std::string secret;  // kept out of the log lines
    };

    ChatAssembly(const Model& model, double input_price, double output_price, Options options);

    // The Start event (the answer's time stamp is taken now).
    void start(std::deque<StreamItem>& out);
    // Called when the body begins to be read, with the diagnostic switches
    // read then.
    void set_switches(bool verbose, bool trace) {
        options_.verbose = verbose;
        options_.trace = trace;
    }
    void start_timer();
    void record(const OpenAiStreamResponse& chunk, std::deque<StreamItem>& out);
    // The argument salvage: appends to the first tool-call buffer.
    void append_salvaged_args(std::string_view text);

    // Closing sequence in two halves, the raw file saved between them.
    void close_blocks(std::deque<StreamItem>& out);
    void close_tool_calls(const std::optional<std::filesystem::path>& raw_file, std::deque<StreamItem>& out);

    void error_ending(std::string text, std::deque<StreamItem>& out);
    void abort_ending(std::deque<StreamItem>& out);
    void timeout_check() const;

    const AssistantMessage& answer() const { return answer_; }
    std::size_t tool_call_buffer_count() const { return buffers_.size(); }

private:
    struct ToolBuffer {
        std::string id;
        std::string name;
        std::string args;
        // Plain counts of '{' and '}' in `args`, kept as it grows.
        std::size_t opens = 0;
        std::size_t closes = 0;
        void append(std::string_view piece) {
            args.append(piece);
            for (char c : piece) {
                opens += c == '{';
                closes += c == '}';
            }
        }
    };

    void fragment(const OpenAiToolCall& call, std::deque<StreamItem>& out);
    void start_tool(std::size_t i, bool log_line, std::deque<StreamItem>& out);
    void finish(const std::string& reason);
    void usage(const OpenAiUsage& usage);

    AssistantMessage answer_;
    Options options_;
    double input_price_;
    double output_price_;
    std::string text_;
    std::string thinking_;
    std::vector<ToolBuffer> buffers_;
    std::vector<std::optional<std::size_t>> started_;
    Usage tally_;
    std::chrono::steady_clock::time_point tool_timer_;
    bool tool_timer_on_ = false;
};

// Splits decoded body text into lines: UTF-8 decoding across chunks (a
// character split between chunks waits for its rest, invalid bytes are
// dropped), lines ended only by a line feed.
class SseLineDecoder {
public:
    // Appends one chunk; `on_text` gets each decoded piece (for the raw copy
    // and the log).
    template <class OnText>
    void push(std::string_view chunk, OnText&& on_text);
    // The next complete line, or nothing.
    std::optional<std::string_view> next_line();
    // Drops the consumed lines (after next_line returned nothing).
    void compact();

private:
    std::string pending_;
    std::string lines_;
    std::size_t pos_ = 0;
    friend struct SseLineDecoderAccess;
};

// The payload of a data line, or nothing when the line is not one.
std::optional<std::string_view> data_payload(std::string_view line);

// Decodes `bytes` (pending bytes of the decoder): the longest prefix to take
// now and how many bytes to drop or keep after it.
struct Utf8Step {
    std::size_t valid = 0;       // bytes of valid text at the front
    bool invalid_next = false;   // the byte after them is invalid (drop it)
};
Utf8Step utf8_step(std::string_view bytes);

template <class OnText>
void SseLineDecoder::push(std::string_view chunk, OnText&& on_text) {
    std::string_view view = chunk;
    if (!pending_.empty()) {
        pending_.append(chunk);
        view = pending_;
    }
    std::string rest;
    while (!view.empty()) {
        Utf8Step step = utf8_step(view);
        if (step.valid > 0) {
            std::string_view piece = view.substr(0, step.valid);
            on_text(piece, step.valid == view.size());
            lines_.append(piece);
            view.remove_prefix(step.valid);
            continue;
        }
        if (step.invalid_next) {
            view.remove_prefix(1);
            continue;
        }
        break;  // an incomplete character waits for the next chunk
    }
    rest.assign(view);
    pending_ = std::move(rest);
}

}  // namespace mavo_ai_llm::openai_compat

// ---------------------------------------------------------------------------
// Pieces of the request flow shared by the chat-completions providers.

namespace mavo_ai_llm::openai_compat {

// The request body's common members: "model", "messages", "stream",
// "stream_options", and "max_tokens" when set. Temperature and tools are
// each provider's own.
Value base_body(const Model& model, const LlmContext& context, const StreamOptions& options);

// The body as the log shows it: pretty text, compact when pretty fails.
std::string log_text(const Value& body);

// POST "{base_url}/chat/completions" with "Authorization: Bearer {key}",
// optionally the User-Agent, and the compact body.
mavo_base::http::HttpRequest chat_request(const Model& model, std::string_view key, const Value& body,
                                          std::optional<std::string> user_agent);

// Hands a successful answer to the event stream (cancellable when the
// options carry a token). Prices come from the model's cost.
EventStreamPtr start_stream(mavo_base::http::HttpResponse response, const Model& model,
                            const StreamOptions& options, std::string_view key);

// An environment variable's value; nothing when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Writes `pieces` to a new private file at `path` (0600, created exclusively,
// never through a link); on any failure the partial file is removed and
// nothing is returned. Holds the raw copy of an answer body.
std::optional<std::filesystem::path> write_private_file(const std::filesystem::path& path,
                                                        const std::vector<std::string_view>& pieces);

// A debug rendering of an HTTP client error (kind and text).
std::string http_error_debug(const mavo_base::http::HttpError& error);

}  // namespace mavo_ai_llm::openai_compat

// The shared half of the messages-API (Anthropic-style) providers: the
// conversion of a conversation into request records, the HTTP client they
// use, the response log, and the event stream that reads a server-sent-event
// answer and assembles the assistant's reply from its events.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mavo_base/http/client.hpp>
#include <mavo_base/json/json.hpp>
#include <mavo_base/runtime/cancel.hpp>

#include "mavo_ai_llm/lib/provider.hpp"
#include "mavo_ai_llm/lib/types.hpp"
#include "mavo_ai_llm/providers/anthropic_records.hpp"
#include "mavo_ai_llm/providers/openai_compat.hpp"

namespace mavo_ai_llm::anthropic_compat {

inline constexpr std::string_view log_target = "mavo_ai_llm::providers::anthropic_compat";

using openai_compat::ByteStream;
using openai_compat::ByteStreamPtr;
using openai_compat::http_body_stream;
using openai_compat::memory_byte_stream;

// ---------------------------------------------------------------------------
// Request records and conversion.

struct ConvertedMessages {
    std::optional<std::string> system;
    std::vector<AnthropicMessage> messages;
};

// The system text and one message per `LlmMessage`, in order. An assistant's
// tool calls become "tool_use" blocks after its other blocks; a tool result
// that names its call becomes a "tool_result" block (its images follow it).
ConvertedMessages convert_messages(const LlmContext& context);

// One `AnthropicTool` per definition: name, description, parameters as
// "input_schema".
std::vector<AnthropicTool> convert_tools(const std::vector<ToolDefinition>& tools);

Value to_value(const AnthropicMessage& message);
Value to_value(const std::vector<AnthropicMessage>& messages);
Value to_value(const AnthropicTool& tool);

// The "thinking" member of a request.
struct AnthropicThinking {
    std::string type;
    std::uint32_t budget_tokens = 0;
    bool operator==(const AnthropicThinking&) const = default;
};
Value to_value(const AnthropicThinking& thinking);

// Thinking budget by level: 1024, 2048, 4096, 8192, 16384.
std::uint32_t thinking_budget(ThinkingLevel level);

// A client with the 900-second request and 30-second connect time-outs.
std::shared_ptr<mavo_base::http::HttpClient> create_http_client();

// ---------------------------------------------------------------------------
// Error payloads of a stream.

// The error text of an error payload ("{kind}: {message}{code}{request}"),
// or nothing when the payload is no JSON or no error.
std::optional<std::string> parse_stream_error(std::string_view payload);
// The same over an already parsed payload.
std::optional<std::string> stream_error_of(const Value& payload);

// ---------------------------------------------------------------------------
// Assembly of the reply from stream records.

class MessagesAssembly {
public:
    struct Options {
        bool cancellable = false;
        bool verbose = false;
        bool trace = false;
        std::string secret;  // kept out of the log lines
    };

    MessagesAssembly(std::string model_id, std::string provider, Api api, double input_price, double output_price,
                     Options options);

    // The Start event (the answer's time stamp is taken now).
    void start(std::deque<StreamItem>& out);
    void set_switches(bool verbose, bool trace) {
        options_.verbose = verbose;
        options_.trace = trace;
    }
    // One parsed record. `delta_stop_reason` is the "stop_reason" found
    // inside the record's "delta" (where the messages API reports it); it
    // counts when the record has none at the top level.
    void record(const AnthropicStreamResponse& record, const std::optional<std::string>& delta_stop_reason,
                std::deque<StreamItem>& out);
    // After the complete lines of a received chunk (cancellable reader).
    void chunk_end();
    // The closing sequence: end events and Done.
    void close(const std::optional<std::filesystem::path>& raw_file, std::deque<StreamItem>& out);
    // The reader's own endings.
    void error_ending(std::string text, std::deque<StreamItem>& out);
    void abort_ending(std::deque<StreamItem>& out);

    const AssistantMessage& partial() const { return answer_; }
    std::size_t tool_call_buffer_count() const { return buffers_.size(); }

private:
    struct ToolBuffer {
        std::string id;
        std::string name;
        std::string args;
        std::optional<std::size_t> start;  // content position of its placeholder
        std::size_t slot = 0;              // block-start records seen when it opened
    };

    void text_piece(const std::string& piece, std::deque<StreamItem>& out);
    void thinking_piece(const std::string& piece, std::deque<StreamItem>& out);
    void tool_start(std::string id, std::string name, std::deque<StreamItem>& out);
    void argument(const std::string& fragment, std::deque<StreamItem>& out);
    void usage(const AnthropicUsage& usage);
    void stop_reason(const std::string& reason);
    bool all_complete() const;
    Value finish_arguments(std::size_t i, const ToolBuffer& buffer,
                           const std::optional<std::filesystem::path>& raw_file) const;
    std::string redact(std::string_view text) const;

    AssistantMessage answer_;
    Options options_;
    double input_price_;
    double output_price_;
    std::string text_;
    std::string thinking_;
    std::vector<ToolBuffer> buffers_;
    std::optional<std::size_t> current_;
    std::size_t block_starts_ = 0;
    Usage tally_;
};

// ---------------------------------------------------------------------------
// The event stream.

struct SseStreamInputs {
    ByteStreamPtr body;
    std::string model_id;
    std::string provider;
    Api api = Api::AnthropicMessages;
    double input_price = 0;   // per million tokens
    double output_price = 0;  // per million tokens
    std::optional<mavo_base::runtime::CancelToken> cancel;
    // A secret (the request's API key) kept out of the log and the raw file.
    std::string secret;
};

EventStreamPtr make_sse_event_stream(SseStreamInputs inputs);

EventStreamPtr sse_event_stream(ByteStreamPtr body, std::string model_id, std::string provider, Api api,
                                double input_price, double output_price, std::string secret = {});
EventStreamPtr sse_event_stream_with_cancel(ByteStreamPtr body, std::string model_id, std::string provider, Api api,
                                            double input_price, double output_price,
                                            mavo_base::runtime::CancelToken cancel, std::string secret = {});

// Writes the response log and builds the event stream over the answer body.
EventStreamPtr log_response(mavo_base::http::HttpResponse response, Model model, double input_price,
                            double output_price, std::string secret = {});
EventStreamPtr log_response_with_cancel(mavo_base::http::HttpResponse response, Model model, double input_price,
                                        double output_price, mavo_base::runtime::CancelToken cancel,
                                        std::string secret = {});

// The argument slots of a saved answer body (slot k holds the argument
// fragments after the k-th block start; slot 0 those before any).
std::vector<std::string> argument_slots(std::string_view raw);

}  // namespace mavo_ai_llm::anthropic_compat

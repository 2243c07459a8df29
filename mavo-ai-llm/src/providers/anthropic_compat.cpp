// g++ 12 reports a false mismatched new/delete on asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mavo_ai_llm/providers/anthropic_compat.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <mavo_base/fs/folders.hpp>
#include <mavo_base/id/uuid.hpp>
#include <mavo_base/runtime/runtime.hpp>
#include <mavo_base/text/ascii.hpp>
#include <mavo_base/text/utf8.hpp>
#include <mavo_base/time/time.hpp>

#include "providers/openai_compat_log.hpp"
#include "providers/raw_copy.hpp"

namespace mavo_ai_llm::anthropic_compat {

namespace json = mavo_base::json;
namespace http = mavo_base::http;
namespace rt = mavo_base::runtime;

// ---------------------------------------------------------------------------
// Request records and conversion.

ConvertedMessages convert_messages(const LlmContext& context) {
    // The system prompt is returned apart from the messages, because the messages API takes it as
    // a top-level field; build_body puts it there. The output holds one message for each input
    // message, in the same order.
    ConvertedMessages out;
    out.system = context.system_prompt;
    out.messages.reserve(context.messages.size());
    for (const LlmMessage& message : context.messages) {
        AnthropicMessage m;
        // The API knows two roles in its message list, so system, developer and tool result
        // messages are sent as "user" too.
        m.role = message.role == LlmRole::Assistant ? "assistant" : "user";
        // A tool result names the call it answers in a "tool_result" block;
        // its text goes there, its images follow it.
        const bool tool_result = message.role == LlmRole::ToolResult && message.tool_call_id.has_value();
        // These buffers fix the final block order whatever the input order was. A tool result made
        // of text "a", an image and text "b" becomes one "tool_result" block with "ab", followed
        // by the image. A ToolResult message without a call id does not use the first two and is
        // sent as an ordinary user message.
        std::string result_text;
        std::vector<AnthropicContentBlock> after;
        std::vector<AnthropicContentBlock> tool_uses;
        for (const ContentBlock& block : message.content) {
            if (const auto* text = block.get_if<TextContent>()) {
                if (tool_result) result_text += text->text;
                else m.content.emplace_back(AnthropicTextBlock{"text", text->text});
            } else if (const auto* thinking = block.get_if<ThinkingContent>()) {
                // Earlier thinking goes back as tagged text, in the same form as
                // ContentBlock::to_text, and not as a thinking block.
                std::string tagged = "<thinking>" + thinking->thinking + "</thinking>";
                if (tool_result) result_text += tagged;
                else m.content.emplace_back(AnthropicTextBlock{"text", std::move(tagged)});
            } else if (const auto* image = block.get_if<ImageContent>()) {
                AnthropicImageBlock img{"image", AnthropicImageSource{"base64", image->mime_type, image->data}};
                if (tool_result) after.emplace_back(std::move(img));
                else m.content.emplace_back(std::move(img));
            } else if (const auto* call = block.get_if<ToolCallContent>()) {
                tool_uses.emplace_back(AnthropicToolUseBlock{"tool_use", call->id, call->name, call->arguments});
            }
        }
        // Added even when no text was collected, so a result that is empty or holds just images
        // still answers its call.
        if (tool_result) {
            m.content.emplace_back(AnthropicToolResultBlock{"tool_result", *message.tool_call_id, std::move(result_text)});
            for (auto& b : after) m.content.push_back(std::move(b));
        }
        // The calls follow the message's other blocks, as the service writes
        // them itself.
        for (auto& b : tool_uses) m.content.push_back(std::move(b));
        out.messages.push_back(std::move(m));
    }
    return out;
}

std::vector<AnthropicTool> convert_tools(const std::vector<ToolDefinition>& tools) {
    return anthropic_tools_from_definitions(tools);
}

Value to_value(const AnthropicMessage& message) { return json::to_value(message); }

Value to_value(const std::vector<AnthropicMessage>& messages) {
    Value out = Value::array();
    for (const auto& m : messages) out.push_back(to_value(m));
    return out;
}

Value to_value(const AnthropicTool& tool) { return json::to_value(tool); }

// The limit that "budget_tokens" must stay below is not checked here; build_body raises
// "max_tokens" where needed.
Value to_value(const AnthropicThinking& thinking) {
    Value v = Value::object();
    v["type"] = thinking.type;
    v["budget_tokens"] = thinking.budget_tokens;
    return v;
}

// The budget doubles with each level, from 1024 to 16384. Changing a value also changes when
// build_body raises "max_tokens".
std::uint32_t thinking_budget(ThinkingLevel level) {
    switch (level) {
        case ThinkingLevel::Minimal: return 1024;
        case ThinkingLevel::Low: return 2048;
        case ThinkingLevel::Medium: return 4096;
        case ThinkingLevel::High: return 8192;
        case ThinkingLevel::Xhigh: return 16384;
    }
    // Reached only by a value outside the listed levels, which gets the smallest budget.
    return 1024;
}

// A connection attempt gives up after 30 seconds, while a whole request may take 900 seconds, or
// 15 minutes. Each call makes a new client, so callers that want to share one must keep the
// pointer.
std::shared_ptr<http::HttpClient> create_http_client() {
    http::HttpClientOptions options;
    options.request_timeout = std::chrono::seconds(900);
    options.connect_timeout = std::chrono::seconds(30);
    return std::make_shared<http::HttpClient>(options);
}

// ---------------------------------------------------------------------------
// Error payloads.

namespace {

// The result points into v and shares its lifetime. Returning null for a value that is not an
// object is what lets at_path go down a level without checking the type.
const Value* member(const Value& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// Null when either step fails. For {"error":"busy"} the path error, message gives null, because
// the string "busy" has no members.
const Value* at_path(const Value& v, const char* a, const char* b) {
    const Value* first = member(v, a);
    return first ? member(*first, b) : nullptr;
}

using mavo_base::text::ascii_iequals;

}  // namespace

// Builds one line from whatever parts are present, with fixed words for a missing kind or message.
// {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"},"request_id":"r1"}
// gives "overloaded_error: Overloaded request_id=r1". The text is not redacted here; handle_line
// does that.
std::optional<std::string> stream_error_of(const Value& v) {
    if (!v.is_object()) return std::nullopt;
    bool is_error = false;
    if (const Value* type = member(v, "type"); type && type->is_string())
        is_error = ascii_iequals(type->get_ref<const std::string&>(), "error");
    // The presence of the key is enough, whatever its value, so a payload with "error": null is
    // also taken as an error.
    if (!is_error) is_error = v.contains("error");
    if (!is_error) return std::nullopt;

    std::string message = "LLM stream error";
    // The message nested in "error" wins over one at the top level, which is used when the nested
    // one is missing or not a string.
    if (const Value* m = at_path(v, "error", "message"); m && m->is_string()) message = m->get<std::string>();
    else if (const Value* top = member(v, "message"); top && top->is_string()) message = top->get<std::string>();
    std::string kind = "unknown_error";
    if (const Value* t = at_path(v, "error", "type"); t && t->is_string()) kind = t->get<std::string>();
    std::string code;
    if (const Value* c = at_path(v, "error", "http_code")) {
        // is_number_integer is also true for unsigned values, so they are excluded here and
        // handled in the next branch. An unsigned code above the signed 64-bit maximum, or one
        // that is a fraction, is left out of the text.
        if (c->is_number_integer() && !c->is_number_unsigned())
            code = " http_code=" + std::to_string(c->get<std::int64_t>());
        else if (c->is_number_unsigned() && c->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
            code = " http_code=" + std::to_string(c->get<std::uint64_t>());
        else if (c->is_string())
            code = " http_code=" + c->get<std::string>();
    }
    std::string request;
    if (const Value* r = member(v, "request_id"); r && r->is_string()) request = " request_id=" + r->get<std::string>();
    return kind + ": " + message + code + request;
}

// An empty result covers two cases: the payload is not valid JSON, or it is valid and holds no
// error.
std::optional<std::string> parse_stream_error(std::string_view payload) {
    auto parsed = json::parse(payload);
    if (!parsed) return std::nullopt;
    return stream_error_of(*parsed);
}

// ---------------------------------------------------------------------------
// The event stream.

namespace {

// Only the word "true", in any letter case, turns a switch on; "1" or an unset variable leaves it
// off.
bool switch_on(const char* name) {
    auto value = openai_compat::env_text(name);
    return value && ascii_iequals(*value, "true");
}

// Pull-driven state machine that turns a body of server-sent events into stream items. The
// caller's next() drives everything: it hands out queued items first and advances the phase only
// when the queue is empty. read_step fetches a chunk, handle_line turns its lines into records,
// and assembly_ turns the records into queued events. The normal path runs through Cleaning to
// Finished, while a cancel, a transport error or an error payload goes straight to Finished.
class MessagesStream final : public EventStream {
public:
    explicit MessagesStream(SseStreamInputs in)
        : body_(std::move(in.body)),
          cancel_(std::move(in.cancel)),
          secret_(std::move(in.secret)),
          assembly_(std::move(in.model_id), std::move(in.provider), in.api, in.input_price, in.output_price,
                    MessagesAssembly::Options{cancel_.has_value(), false, false, secret_}) {}

    // A stream dropped before its clean-up still takes its raw copy away.
    ~MessagesStream() override { remove_raw_file(false); }

    boost::asio::awaitable<std::optional<StreamItem>> next() override {
        for (;;) {
            // Draining the queue before looking at the phase ensures that items queued by the last
            // read still go out after the phase has become Finished.
            if (!queue_.empty()) {
                StreamItem item = std::move(queue_.front());
                queue_.pop_front();
                co_return std::optional<StreamItem>(std::move(item));
            }
            switch (phase_) {
                case Phase::Created:
                    // What start queues is handed out before the body is first read, since the
                    // loop returns to the queue before the next phase runs.
                    assembly_.start(queue_);
                    phase_ = Phase::Started;
                    continue;
                case Phase::Started:
                    // The random suffix keeps streams that run at the same time from writing to
                    // the same file in the shared temporary folder.
                    suffix_ = mavo_base::id::new_uuid_v4();
                    raw_folder_ = mavo_base::fs::temp_dir();
                    raw_.emplace(raw_folder_, secret_);
                    // The switches are read once for each stream, so changing the variables later
                    // does not affect one already running.
                    verbose_ = switch_on("MAVO_LLM_VERBOSE_LOG");
                    trace_ = switch_on("MAVO_LLM_TRACE_LOG");
                    assembly_.set_switches(verbose_, trace_);
                    phase_ = Phase::Reading;
                    continue;
                case Phase::Reading:
                    // One read may queue nothing, for example when a chunk ends in the middle of a
                    // line. The loop then reads again, so the caller does not see an empty step.
                    co_await read_step();
                    continue;
                case Phase::Cleaning:
                    // Runs after the closing events have been taken from the queue, so the raw
                    // copy still exists while the consumer handles them and goes away on the
                    // following call.
                    remove_raw_file(true);
                    phase_ = Phase::Finished;
                    continue;
                case Phase::Finished:
                    // Frees the body and the token even if the caller keeps the stream object.
                    // Further calls come back here and report the end again.
                    body_.reset();
                    cancel_.reset();
                    raw_.reset();
                    co_return std::nullopt;
            }
        }
    }

private:
    enum class Phase { Created, Started, Reading, Cleaning, Finished };

    std::string redact(std::string_view text) const { return openai_compat::redact_secret(text, secret_); }

    // Does one read of the body and handles its outcome. It must run only in the Reading phase,
    // because it uses body_ and raw_, which are not both set in the other phases.
    boost::asio::awaitable<void> read_step() {
        http::HttpResult<std::optional<std::string>> outcome;
        if (cancel_) {
            auto op = body_->next();
            auto raced = co_await rt::with_cancel(*cancel_, std::move(op));
            // An empty race result means the cancel came first. The abort events are queued and
            // cleaning is skipped, since the raw file is written only at the end of the body and
            // cannot exist yet.
            if (!raced) {
                assembly_.abort_ending(queue_);
                phase_ = Phase::Finished;
                co_return;
            }
            outcome = std::move(*raced);
        } else {
            outcome = co_await body_->next();
        }

        // The outcome has two layers: the outer one fails on a transport error, and the inner one
        // is empty at the regular end of the body. The order of the checks matters, because the
        // inner layer can be read only after the outer one has succeeded.
        if (!outcome) {
            const std::string text = redact(outcome.error().message);
            if (!cancel_) {
                OC_LOG_ERROR(log_target, "[ANTHROPIC_COMPAT] Chunk error: {}", text);
                for (int step = 1; step <= 2; ++step) {
                    OC_LOG_WARN(log_target, "Stream chunk error: {}, retry {}/{}", text, step, 2);
                    co_await rt::sleep_for(std::chrono::seconds(1));
                }
            }
            // The error goes out as an item of the stream; the call after it reports the end.
            queue_.emplace_back(std::unexpected(LlmError::http(text)));
            phase_ = Phase::Finished;
            co_return;
        }
        if (!*outcome) {
            co_await end_of_body();
            co_return;
        }
        handle_chunk(**outcome);
    }

    // A chunk may hold several lines or just part of one, so complete lines are taken until the
    // decoder has no more.
    void handle_chunk(const std::string& chunk) {
        decoder_.push(chunk, [&](std::string_view piece, bool) {
            OC_LOG_DEBUG(log_target, "[ANTHROPIC_COMPAT] Raw chunk ({} bytes): '{}'", chunk.size(), redact(piece));
            // The raw copy gets the text as received, before it is split into lines, so it also
            // keeps the lines that handle_line skips.
            raw_->append(piece);
        });
        while (auto line = decoder_.next_line()) {
            // A line that ends the stream also drops the lines after it in the same chunk, and the
            // closing steps below are not run.
            if (!handle_line(*line)) {
                phase_ = Phase::Finished;
                return;
            }
        }
        decoder_.compact();
        assembly_.chunk_end();
    }

    // False when the line ended the stream.
    bool handle_line(std::string_view line) {
        auto payload = openai_compat::data_payload(line);
        // Lines without data, such as the blank ones between events, have no effect and do not end
        // the stream.
        if (!payload || payload->empty()) return true;
        std::string_view data = *payload;
        if (verbose_) OC_LOG_DEBUG(log_target, "[ANTHROPIC_COMPAT] SSE data: '{}'", redact(data));

        // The data is read twice: as generic JSON here, to find errors and the stop reason, and as
        // a typed record below. The error check comes first so that an error payload ends the
        // stream instead of being skipped as an unreadable record.
        auto generic = json::parse(data);
        if (generic) {
            if (auto error = stream_error_of(*generic)) {
                std::string text = redact(*error);
                OC_LOG_ERROR(log_target, "[ANTHROPIC_COMPAT] Stream error: {}", text);
                assembly_.error_ending(std::move(text), queue_);
                return false;
            }
        }

        auto record = read_anthropic_stream_response(data);
        // A record that cannot be read costs just that line; returning true keeps the stream
        // going.
        if (!record) {
            if (cancel_)
                OC_LOG_WARN(log_target, "JSON parse error: {}, data='{}'", redact(record.error().message), redact(data));
            else
                OC_LOG_WARN(log_target, "[ANTHROPIC_COMPAT] JSON parse error: {}, data='{}'",
                            redact(record.error().message), redact(data));
            OC_LOG_WARN(log_target, "[ANTHROPIC_COMPAT] This line will be skipped - potential tool call data lost!");
            return true;
        }
        if (verbose_) OC_LOG_DEBUG(log_target, "[ANTHROPIC_COMPAT] JSON parsed successfully");
        std::optional<std::string> delta_stop;
        if (generic) {
            // The stop reason is taken from the generic value and passed along with the record. A
            // null or missing reason leaves delta_stop unset.
            if (const Value* s = at_path(*generic, "delta", "stop_reason"); s && s->is_string())
                delta_stop = s->get<std::string>();
        }
        assembly_.record(*record, delta_stop, queue_);
        return true;
    }

    boost::asio::awaitable<void> end_of_body() {
        // A body without text leaves no file behind.
        if (raw_->size() > 0) {
            // The copy redacts the key of the request as it goes: it never
            // reaches the disk.
            auto path = raw_folder_ / ("mavo_sse_anthropic_" + suffix_ + ".txt");
            raw_file_ = co_await raw_->save(std::move(path));
            if (raw_file_) OC_LOG_INFO(log_target, "[ANTHROPIC_COMPAT] Saved raw SSE stream to: {}", raw_file_->string());
        }
        raw_.reset();
        // Comes after the save because it receives the path of the saved copy, which is empty when
        // nothing was saved. Closing queues the final events, and the Cleaning phase waits until
        // those are taken.
        assembly_.close(raw_file_, queue_);
        phase_ = Phase::Cleaning;
    }

    // Called from the Cleaning phase and from the destructor. Resetting the path makes a second
    // call do nothing, and the error_code overload keeps a failed removal from throwing out of the
    // destructor.
    void remove_raw_file(bool log_line) {
        if (!raw_file_) return;
        std::error_code ec;
        std::filesystem::remove(*raw_file_, ec);
        if (log_line) OC_LOG_DEBUG(log_target, "[ANTHROPIC_COMPAT] Cleaned up raw SSE file: {}", raw_file_->string());
        raw_file_.reset();
    }

    ByteStreamPtr body_;
    std::optional<rt::CancelToken> cancel_;
    std::string secret_;
    // Must stay declared after cancel_ and secret_: members are initialised in declaration order,
    // and the options passed to this one read both.
    MessagesAssembly assembly_;
    // Filled by assembly_ and by read_step, emptied by next() in the same order.
    std::deque<StreamItem> queue_;
    Phase phase_ = Phase::Created;
    std::string suffix_;
    bool verbose_ = false;
    bool trace_ = false;
    openai_compat::SseLineDecoder decoder_;
    std::filesystem::path raw_folder_;
    // Set from the end of the Started phase until the end of the body. handle_chunk and
    // end_of_body use it without a check and rely on that.
    std::optional<openai_compat::RawCopy> raw_;
    // Holds a path only between a successful save and the removal of the file, so it also tells
    // whether there is something left to remove.
    std::optional<std::filesystem::path> raw_file_;
};

void write_response_log(const http::HttpResponse& response, const Model& model, bool with_cancel) {
    OC_LOG_INFO(log_target, "{}",
                with_cancel ? "[LLM RESPONSE] ========== Response Received (with cancel) =========="
                            : "[LLM RESPONSE] ========== Response Received ==========");
    std::string_view reason = http::standard_reason_phrase(response.status);
    OC_LOG_INFO(log_target, "[LLM RESPONSE] Status: {} {}", response.status,
                reason.empty() ? std::string_view("Unknown") : reason);
    OC_LOG_INFO(log_target, "[LLM RESPONSE] Response time: {}", mavo_base::time::format_rfc3339(now_utc()));
    OC_LOG_INFO(log_target, "[LLM RESPONSE] Provider: {}", model.provider);
    OC_LOG_INFO(log_target, "[LLM RESPONSE] Model: {}", model.id);
    // Headers are logged at debug level only, and this check avoids walking through them when that
    // level is off.
    if (mavo_base::log::enabled(mavo_base::log::Level::debug, log_target)) {
        for (const auto& header : response.headers) {
            bool printable = std::all_of(header.value.begin(), header.value.end(), [](char ch) {
                unsigned char c = static_cast<unsigned char>(ch);
                return c == '\t' || (c >= 0x20 && c <= 0x7E);
            });
            // Values with control characters or bytes outside ASCII are left out, so they cannot
            // break up the log line.
            if (!printable) continue;
            OC_LOG_DEBUG(log_target, "[LLM RESPONSE] Header: {} = {}", header.name,
                         http::is_sensitive_header(header.name) ? std::string("[REDACTED]") : header.value);
        }
    }
}

}  // namespace

// Both variants below end here. They differ only in whether the cancel token is set, and that
// decides if reads are raced against it.
EventStreamPtr make_sse_event_stream(SseStreamInputs inputs) {
    return std::make_unique<MessagesStream>(std::move(inputs));
}

EventStreamPtr sse_event_stream(ByteStreamPtr body, std::string model_id, std::string provider, Api api,
                                double input_price, double output_price, std::string secret) {
    return make_sse_event_stream(SseStreamInputs{std::move(body), std::move(model_id), std::move(provider), api,
                                                 input_price, output_price, std::nullopt, std::move(secret)});
}

EventStreamPtr sse_event_stream_with_cancel(ByteStreamPtr body, std::string model_id, std::string provider, Api api,
                                            double input_price, double output_price, rt::CancelToken cancel,
                                            std::string secret) {
    return make_sse_event_stream(SseStreamInputs{std::move(body), std::move(model_id), std::move(provider), api,
                                                 input_price, output_price, std::move(cancel), std::move(secret)});
}

EventStreamPtr log_response(http::HttpResponse response, Model model, double input_price, double output_price,
                            std::string secret) {
    // Must run before the next statement, which moves the body, the model id and the provider
    // away. The model is a by-value parameter, so the caller's own object is not emptied.
    write_response_log(response, model, false);
    return sse_event_stream(http_body_stream(std::move(response.body)), std::move(model.id), std::move(model.provider),
                            model.api, input_price, output_price, std::move(secret));
}

// Same steps as log_response, with the token passed on so that a cancel can interrupt a pending
// read of the body.
EventStreamPtr log_response_with_cancel(http::HttpResponse response, Model model, double input_price,
                                        double output_price, rt::CancelToken cancel, std::string secret) {
    write_response_log(response, model, true);
    return sse_event_stream_with_cancel(http_body_stream(std::move(response.body)), std::move(model.id),
                                        std::move(model.provider), model.api, input_price, output_price,
                                        std::move(cancel), std::move(secret));
}

}  // namespace mavo_ai_llm::anthropic_compat

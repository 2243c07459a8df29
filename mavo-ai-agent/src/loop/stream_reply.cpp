/*
 * Gets one assistant reply from the model and forwards it as events while it arrives.
 * stream_assistant_response builds a cleaned request from the context, opens the provider stream
 * with retries, then reads it event by event, gathering the blocks that become the reply. Each
 * attempt to open runs as its own task and hands its result back over a channel, so it can be
 * abandoned on cancellation. Those tasks share the request, which must stay unchanged once the
 * first has started. The reply is added to the context's history only when a Done event brings a
 * usable one.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <mavo_base/log/log.hpp>
#include <mavo_base/runtime/runtime.hpp>
#include <mavo_base/text/utf8.hpp>

#include "mavo_ai_agent/loop.hpp"
#include "mavo_ai_agent/loop/sanitize.hpp"
#include "mavo_ai_agent/types.hpp"

namespace mavo_ai_agent {

namespace rt = mavo_base::runtime;
using mavo_ai_llm::ContentBlock;
using mavo_ai_llm::EventStreamPtr;
using mavo_ai_llm::LlmContext;
using mavo_ai_llm::LlmRole;
using mavo_ai_llm::ModelStreamResult;
using mavo_ai_llm::StopReason;
using mavo_ai_llm::StreamOptions;

namespace {

constexpr std::string_view kLoopStreamReplyLog = "mavo_ai_agent::loop";
// Used for the log, the event and the returned error alike, so the three agree.
constexpr std::string_view kEmptyReply = "LLM returned an empty response (completion_tokens=0)";

// Passing nullopt leaves the error flag unset, which is_empty_assistant_message reads as no error.
LlmMessage assistant_message(std::vector<ContentBlock> content, mavo_ai_llm::Timestamp ts,
                             std::optional<bool> is_error) {
    LlmMessage m;
    m.role = LlmRole::Assistant;
    m.content = std::move(content);
    m.timestamp = ts;
    m.is_error = is_error;
    return m;
}

// The text "timeout" becomes a flagged message reading "[Error] timeout".
LlmMessage error_text_message(std::string_view text, mavo_ai_llm::Timestamp ts) {
    return assistant_message({ContentBlock::text(fmt::format("[Error] {}", text))}, ts, true);
}

// Gives sizes and tool names for the log, not the text itself: a five-byte text and a call to a
// tool named search give "[Text(5), ToolCall(search)]".
std::string describe_blocks(const std::vector<ContentBlock>& content) {
    std::string out = "[";
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (i) out += ", ";
        const auto& b = content[i];
        if (auto* t = b.get_if<ContentBlock::Text>()) out += fmt::format("Text({})", t->text.size());
        else if (auto* t = b.get_if<ContentBlock::Thinking>()) out += fmt::format("Thinking({})", t->thinking.size());
        else if (auto* c = b.get_if<ContentBlock::ToolCall>()) out += fmt::format("ToolCall({})", c->name);
        else out += "Other";
    }
    return out + "]";
}

// Makes sure the content has a block at `index`; the block created at the
// index itself is `fresh`, the ones before it empty text blocks.
void ensure_block(std::vector<ContentBlock>& content, std::size_t index, const ContentBlock& fresh) {
    while (content.size() < index) content.push_back(ContentBlock::text(""));
    // For empty content and index 2, the loop adds blocks 0 and 1, the size then equals the index
    // and `fresh` lands at 2. A block already at the index stays as it is, whatever its kind.
    if (content.size() == index) content.push_back(fresh);
}

// What one attempt to open the stream needs; owned by the attempt's task so
// that an abandoned attempt outlives the caller safely.
struct OpenRequest {
    // Held by value, so an attempt still running after the caller has returned does not read the
    // caller's config.
    AgentLoopConfig config;
    LlmContext context;
    StreamOptions options;
};

// The coroutine keeps its own shared_ptr, so the references handed to the stream function stay
// valid until it completes. A configured stream_fn replaces the built-in choice by model.
Task<ModelStreamResult> open_once(std::shared_ptr<OpenRequest> req) {
    if (req->config.stream_fn) {
        auto& fn = *req->config.stream_fn;
        co_return co_await fn(req->config, req->context, req->options);
    }
    co_return co_await mavo_ai_llm::stream_for_model(req->config.model, req->context, req->options);
}

// Turns a thrown std::exception into an error result, so the waiting side sees one kind of
// failure. The result of the send is ignored because the receiver may already have given up.
Task<void> run_open(std::shared_ptr<OpenRequest> req, rt::UnboundedChannel<ModelStreamResult> out) {
    ModelStreamResult result = std::unexpected(std::string("stream open failed"));
    try {
        result = co_await open_once(req);
    } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
    }
    (void)out.send(std::move(result));
}

// Opens the stream in a task of its own and races it against the token, so
// that a stop does not wait for the connect time-out. Nothing when the token
// fired first (the attempt is abandoned and its stream dropped).
Task<std::optional<ModelStreamResult>> open_racing(std::shared_ptr<OpenRequest> req, CancelToken cancel) {
    // The channel is the only link between the attempt and this coroutine, which never waits for
    // the task itself.
    rt::UnboundedChannel<ModelStreamResult> channel;
    rt::spawn(run_open(std::move(req), channel));
    auto receive = channel.recv();
    auto raced = co_await rt::with_cancel(cancel, std::move(receive));
    // Two layers are unwrapped here: the outer one is empty when the token fired, the inner one
    // when the channel gave no result. The second case is reported as a failed open, not as a
    // cancellation.
    if (!raced) co_return std::nullopt;
    if (!*raced) co_return ModelStreamResult(std::unexpected(std::string("stream open failed")));
    co_return std::move(**raced);
}

}  // namespace

// Exponential back-off counted from attempt 1, which waits the base delay. With base 500,
// multiplier 2 and a cap of 1500, attempts 1, 2 and 3 give 500, 1000 and 1500, the last cut down
// from 2000.
std::uint64_t RetryPolicy::delay_ms(std::uint64_t attempt) const {
    const double raw = static_cast<double>(base_delay_ms) *
                       std::pow(backoff_multiplier, static_cast<double>(attempt) - 1.0);
    std::uint64_t whole;
    // Written as a negation so that NaN also gives zero. The next test saturates large values
    // first, because converting a double that does not fit the integer type is undefined
    // behaviour.
    if (!(raw > 0)) whole = 0;
    else if (raw >= 18446744073709551615.0) whole = std::numeric_limits<std::uint64_t>::max();
    else whole = static_cast<std::uint64_t>(raw);
    return std::min(whole, max_delay_ms);
}

// The text is lowercased first, so new fragments must be in lower case. A fragment may stand
// anywhere: "HTTP 503" is retried, "401 unauthorized" is not.
bool is_retryable_error(std::string_view error_text) {
    const std::string lower = mavo_base::text::to_lower(error_text);
    for (std::string_view fragment :
         {"529", "rate limit", "overloaded", "502", "503", "504", "timeout", "error sending request", "connection",
          "network", "temporary failure", "service unavailable"}) {
        if (lower.find(fragment) != std::string::npos) return true;
    }
    return false;
}

// Failures come back as an AgentError. A cancellation while the stream is opening or being read
// gives a normal reply with stop reason Aborted instead, so callers must check the stop reason
// too.
Task<std::expected<AssistantMessage, AgentError>> stream_assistant_response(AgentLoopContext& context,
                                                                            const AgentLoopConfig& config,
                                                                            CancelToken cancel, EventStream stream) {
    using Result = std::expected<AssistantMessage, AgentError>;
    MAVO_LOG_INFO(kLoopStreamReplyLog, "[LOOP] stream_assistant_response called, context.messages.len(): {}",
                  context.messages.size());

    // Preparing the request; the context's own messages stay as they are.
    std::vector<LlmMessage> working;
    if (config.transform_context) {
        auto& transform = *config.transform_context;
        working = co_await transform(context.messages, cancel);
    } else {
        working = context.messages;
    }
    // Runs after the transform, so calls or results that the transform removed are taken into
    // account when orphans are looked for.
    std::vector<LlmMessage> repaired = sanitize_messages(working);
    std::vector<LlmMessage> converted;
    if (config.convert_to_llm) {
        converted = co_await config.convert_to_llm(std::move(repaired));
    } else {
        converted = default_convert_messages(std::move(repaired));
    }

    auto req = std::make_shared<OpenRequest>();
    req->config = config;
    req->context.system_prompt = context.system_prompt;
    // A second filter is needed because the conversion can produce blank assistant messages after
    // the first cleaning.
    req->context.messages = filter_empty_assistant_messages(std::move(converted));
    std::vector<mavo_ai_llm::ToolDefinition> tools;
    for (const auto& tool : context.tools) {
        tools.push_back({tool->name(), tool->description(), tool->parameters()});
    }
    req->context.tools = std::move(tools);
    if (config.get_api_key) {
        auto& get_key = *config.get_api_key;
        // Asked once, before the retry loop, so all attempts use the same key. When this callback
        // is set, config.api_key is not read.
        req->options.api_key = co_await get_key(config.model.provider);
    } else {
        req->options.api_key = config.api_key;
    }
    req->options.temperature = config.temperature;
    req->options.max_tokens = config.max_tokens;
    // The provider gets the token as well, besides the races against it here.
    req->options.cancel = cancel;
    req->options.reasoning = config.thinking_level;

    // Opening the stream, with retries.
    const std::uint64_t max_retries = config.retry.max_retries;
    std::uint64_t attempt = 1;
    std::string last_error;
    EventStreamPtr provider_stream;
    bool cancelled_while_opening = false;
    while (true) {
        auto opening = open_racing(req, cancel);
        std::optional<ModelStreamResult> opened = co_await std::move(opening);
        // Leaves the loop instead of returning, because the aborted reply is built by
        // end_cancelled, which is defined after the reading state it needs.
        if (!opened) {
            cancelled_while_opening = true;
            break;
        }
        if (*opened) {
            provider_stream = std::move(**opened);
            if (attempt > 1) {
                MAVO_LOG_INFO(kLoopStreamReplyLog, "[LOOP] LLM stream created successfully after {} attempts", attempt);
            }
            break;
        }
        last_error = std::move(opened->error());
        // Checked before the attempt limit, so a permanent error ends the call at once. No event
        // has been pushed at this point.
        if (!is_retryable_error(last_error)) {
            MAVO_LOG_WARN(kLoopStreamReplyLog, "[LOOP] LLM error is not retryable: {}", last_error);
            co_return Result(std::unexpected(AgentError::llm_request_failed(last_error)));
        }
        if (attempt >= max_retries) {
            MAVO_LOG_WARN(kLoopStreamReplyLog, "[LOOP] Max retries ({}) exceeded for LLM call", max_retries);
            co_return Result(std::unexpected(AgentError::llm_request_failed(
                fmt::format("LLM call failed after {} attempts: {}", attempt, last_error))));
        }
        // The attempt number is raised after the wait, so the first retry waits the base delay,
        // subject to the cap.
        const std::uint64_t delay = config.retry.delay_ms(attempt);
        MAVO_LOG_WARN(kLoopStreamReplyLog, "[LOOP] LLM call failed (attempt {}/{}): {}. Retrying in {}ms...", attempt, max_retries,
                      last_error, delay);
        auto wait = rt::sleep_for(std::chrono::milliseconds(delay));
        auto waited = co_await rt::with_cancel(cancel, std::move(wait));
        // A cancellation during the wait returns the aborted error and pushes no events, unlike
        // one during opening or reading.
        if (!waited) co_return Result(std::unexpected(AgentError::aborted()));
        ++attempt;
    }

    // Reading the stream.
    std::vector<ContentBlock> assembled;
    // Copy of the message from the Start event. It is not updated by deltas; each MessageUpdate
    // sends it along with the event that carries the change.
    std::optional<AssistantMessage> partial;
    // Set once MessageStart has gone out, so that the closing helpers add a start only when it is
    // still owed.
    bool started = false;

    // Returns what has arrived so far as a value, not as an error, and leaves the context's
    // history alone. The MessageEnd is flagged as an error, the MessageStart is not.
    auto end_cancelled = [&]() -> Result {
        MAVO_LOG_INFO(kLoopStreamReplyLog, "[LOOP] Stream cancelled by user, exiting stream_assistant_response");
        AssistantMessage reply;
        reply.role = LlmRole::Assistant;
        reply.content = assembled;
        reply.provider = config.model.provider;
        reply.model = config.model.id;
        reply.api = config.model.api;
        reply.stop_reason = StopReason::Aborted;
        reply.error_message = "Cancelled by user";
        reply.timestamp = mavo_ai_llm::now_utc();
        if (!started) stream.push(events::MessageStart{assistant_message(assembled, reply.timestamp, std::nullopt)});
        stream.push(events::MessageEnd{assistant_message(assembled, reply.timestamp, true)});
        return reply;
    };
    // Pushes the message that ends the reply, with its start unless started.
    auto finish_with = [&](const LlmMessage& message) {
        if (!started) stream.push(events::MessageStart{message});
        stream.push(events::MessageEnd{message});
    };

    if (cancelled_while_opening) co_return end_cancelled();

    while (true) {
        // Looked at before asking for more, so a token that has already fired does not start
        // another read.
        if (cancel.is_cancelled()) co_return end_cancelled();
        auto next = provider_stream->next();
        auto raced = co_await rt::with_cancel(cancel, std::move(next));
        if (!raced) co_return end_cancelled();
        std::optional<mavo_ai_llm::StreamItem> item = std::move(*raced);
        // The stream ended without Done or Error; the code after the loop handles that.
        if (!item) break;
        // The token may fire while an item is arriving. Cancellation then wins and the item is
        // dropped.
        if (cancel.is_cancelled()) co_return end_cancelled();
        if (!*item) co_return Result(std::unexpected(AgentError::llm_request_failed(item->error().message())));
        mavo_ai_llm::StreamEvent& event = **item;

        if (auto* e = event.get_if<mavo_ai_llm::StreamEvent::Start>()) {
            MAVO_LOG_INFO(kLoopStreamReplyLog, "[LOOP] StreamEvent::Start received, partial content len: {}",
                          e->partial.content.size());
            partial = e->partial;
            started = true;
            stream.push(events::MessageStart{assistant_message(e->partial.content, e->partial.timestamp, std::nullopt)});
            MAVO_LOG_INFO(kLoopStreamReplyLog, "[LOOP] Sent MessageStart");
        } else if (auto* e = event.get_if<mavo_ai_llm::StreamEvent::TextDelta>()) {
            MAVO_LOG_INFO(kLoopStreamReplyLog, "[LOOP] TextDelta received: content_index={}, delta_len={}", e->content_index,
                          e->delta.size());
            // Must come before the indexing below, which is not bounds-checked.
            ensure_block(assembled, e->content_index, ContentBlock::text(""));
            // ensure_block does not replace a block of another kind, so the type is checked before
            // the text is added.
            if (auto* t = assembled[e->content_index].get_if<ContentBlock::Text>()) t->text += e->delta;
            // Without a Start event there is no message to send with the update; the delta is
            // still kept in the assembled content.
            if (partial) {
                stream.push(events::MessageUpdate{*partial, event});
                MAVO_LOG_INFO(kLoopStreamReplyLog, "[LOOP] Sent MessageUpdate with TextDelta");
            }
        } else if (auto* e = event.get_if<mavo_ai_llm::StreamEvent::ThinkingDelta>()) {
            MAVO_LOG_INFO(kLoopStreamReplyLog, "[LOOP] ThinkingDelta received: content_index={}, delta_len={}", e->content_index,
                          e->delta.size());
            ensure_block(assembled, e->content_index, ContentBlock::Thinking{});
            if (auto* t = assembled[e->content_index].get_if<ContentBlock::Thinking>()) t->thinking += e->delta;
            if (partial) {
                stream.push(events::MessageUpdate{*partial, event});
                MAVO_LOG_INFO(kLoopStreamReplyLog, "[LOOP] Sent MessageUpdate with ThinkingDelta");
            }
        } else if (auto* e = event.get_if<mavo_ai_llm::StreamEvent::ToolCallStart>()) {
            MAVO_LOG_INFO(kLoopStreamReplyLog, "[LOOP] ToolCallStart received: content_index={}", e->content_index);
            // The id and name come from the event's own partial message, because the assembled
            // content gets a tool call only when it is complete. The index is checked, as the
            // partial may not hold that block.
            if (e->content_index < e->partial.content.size()) {
                if (auto* c = e->partial.content[e->content_index].get_if<ContentBlock::ToolCall>()) {
                    stream.push(events::ToolCallStart{c->id, c->name});
                    MAVO_LOG_INFO(kLoopStreamReplyLog, "[LOOP] Sent ToolCallStart for tool {}", c->name);
                }
            }
        } else if (auto* e = event.get_if<mavo_ai_llm::StreamEvent::ToolCallDelta>()) {
            MAVO_LOG_INFO(kLoopStreamReplyLog, "[LOOP] ToolCallDelta received: content_index={}, delta_len={}", e->content_index,
                          e->delta.size());
            // Stays null both when the index is out of range and when the block there is not a
            // tool call. The delta is then logged but not forwarded.
            const ContentBlock::ToolCall* c = nullptr;
            if (e->content_index < e->partial.content.size())
                c = e->partial.content[e->content_index].get_if<ContentBlock::ToolCall>();
            if (c) {
                stream.push(events::ToolCallChunk{c->id, e->delta});
                MAVO_LOG_INFO(kLoopStreamReplyLog, "[LOOP] Sent ToolCallChunk for tool {}", c->id);
            } else {
                MAVO_LOG_WARN(kLoopStreamReplyLog, "[LOOP] ToolCallDelta: content_index {} not found in partial", e->content_index);
            }
        } else if (auto* e = event.get_if<mavo_ai_llm::StreamEvent::ToolCallEnd>()) {
            MAVO_LOG_INFO(kLoopStreamReplyLog, "[LOOP] ToolCallEnd received: tool_name={}", e->tool_call.name);
            stream.push(events::ToolCallEnd{e->tool_call.id, e->tool_call.arguments, false});
            // The one place where a tool call enters the reply. It goes to the end of the list,
            // with the arguments in their final form.
            assembled.push_back(
                ContentBlock::ToolCall{e->tool_call.id, e->tool_call.name, e->tool_call.arguments, std::nullopt});
            if (partial) {
                stream.push(events::MessageUpdate{*partial, event});
                MAVO_LOG_INFO(kLoopStreamReplyLog, "[LOOP] Sent MessageUpdate with ToolCallEnd");
            }
        } else if (auto* e = event.get_if<mavo_ai_llm::StreamEvent::Error>()) {
            // A provider error without a message gives an empty text, so the event reads "[Error]
            // " and the call still fails.
            std::string text = e->error.error_message.value_or("");
            finish_with(error_text_message(text, mavo_ai_llm::now_utc()));
            co_return Result(std::unexpected(AgentError::llm_request_failed(text)));
        } else if (auto* e = std::get_if<mavo_ai_llm::StreamEvent::Done>(&event.value)) {
            // Taken by non-const reference because the message is moved into the reply below.
            AssistantMessage& message = e->message;
            MAVO_LOG_INFO(kLoopStreamReplyLog, "[LOOP] Done received, stop_reason: {}", mavo_ai_llm::stop_reason_name(message.stop_reason));
            MAVO_LOG_INFO(kLoopStreamReplyLog, "[LOOP] Done provider message.content blocks: {}, assembled assistant_content blocks: {}",
                          describe_blocks(message.content), describe_blocks(assembled));
            // All four conditions must hold. A reply with a tool call is not blank, and one with
            // output tokens, another stop reason or an error message goes on as a normal reply
            // even if its content is blank.
            if (message.stop_reason == StopReason::Stop && content_is_blank(assembled) && message.usage.output == 0 &&
                !message.error_message) {
                MAVO_LOG_WARN(kLoopStreamReplyLog, "[LOOP] {}", kEmptyReply);
                finish_with(error_text_message(kEmptyReply, message.timestamp));
                co_return Result(std::unexpected(AgentError::llm_request_failed(std::string(kEmptyReply))));
            }
            // Copies the assembled blocks, since they are moved into the returned reply further
            // down.
            LlmMessage reply_message = assistant_message(assembled, message.timestamp, std::nullopt);
            finish_with(reply_message);
            // Comes after finish_with, which still needs the message that is moved away here.
            context.messages.push_back(std::move(reply_message));
            AssistantMessage reply = std::move(message);
            // Usage, stop reason and the other fields stay as the provider sent them; just the
            // content is replaced by the assembled blocks.
            reply.content = std::move(assembled);
            std::size_t calls = 0;
            for (const auto& b : reply.content) calls += b.is<ContentBlock::ToolCall>() ? 1 : 0;
            MAVO_LOG_INFO(kLoopStreamReplyLog, "[LOOP] stream_assistant_response returning, tool_calls: {}", calls);
            co_return reply;
        }
        // TextStart, TextEnd, ThinkingStart, ThinkingEnd: nothing to do.
    }

    // Reached only when the stream ran out without a final event. What arrived is shown in a
    // closing message flagged as an error, but it does not enter the context's history.
    finish_with(assistant_message(assembled, mavo_ai_llm::now_utc(), true));
    co_return Result(std::unexpected(AgentError::llm_request_failed("Stream ended unexpectedly")));
}

}  // namespace mavo_ai_agent

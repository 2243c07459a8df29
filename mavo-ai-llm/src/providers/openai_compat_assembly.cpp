// The reply of a chat-completions stream, assembled from its chunk records.

#include <algorithm>

#include <mavo_base/id/uuid.hpp>
#include "providers/openai_compat_log.hpp"

#include "mavo_ai_llm/providers/openai_compat.hpp"

namespace mavo_ai_llm::openai_compat {

namespace json = mavo_base::json;

namespace {

// A tool call's position far beyond the buffers so far is taken as a broken
// fragment rather than a reason to make that many buffers.
constexpr std::size_t kMaxIndexGap = 256;

// Fallback for the log when write_assistant_message_pretty fails, so it builds the text field by
// field without that writer. Strings go between quotes as they are, with no escaping, which makes
// the result fit for reading but not for parsing.
void debug_render(std::string& out, const AssistantMessage& m) {
    out += "AssistantMessage { role: ";
    out += llm_role_name(m.role);
    out += ", content: [";
    for (std::size_t i = 0; i < m.content.size(); ++i) {
        if (i) out += ", ";
        out += m.content[i].to_text();
    }
    out += "], api: ";
    out += api_name(m.api);
    out += ", provider: \"" + m.provider + "\", model: \"" + m.model + "\", usage: Usage { input: " +
           std::to_string(m.usage.input) + ", output: " + std::to_string(m.usage.output) +
           ", cache_read: " + std::to_string(m.usage.cache_read) +
           ", cache_write: " + std::to_string(m.usage.cache_write) +
           ", total_tokens: " + std::to_string(m.usage.total_tokens) + " }, stop_reason: ";
    out += stop_reason_name(m.stop_reason);
    out += ", error_message: ";
    out += m.error_message ? "Some(\"" + *m.error_message + "\")" : std::string("None");
    out += " }";
}

}  // namespace

// Looks for the bare opening tag, case-sensitive and with nothing else inside the angle brackets.
// A closing tag is not required, so a call that was cut off still counts.
bool contains_tool_call_tag(std::string_view text) { return text.find("<tool_call>") != std::string_view::npos; }

// Turns a std::exception from the writer into the error value. close_tool_calls relies on this: a
// message that cannot be written must not keep it from sending Done.
std::expected<std::string, std::string> sse_partial_snapshot(const AssistantMessage& message) {
    try {
        std::string out;
        out.reserve(128);
        out += write_assistant_message_pretty(message);
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Fills the fields of answer_ that are known before the first chunk. Both prices are per million
// tokens, since usage() divides the counts by 1,000,000 before multiplying.
ChatAssembly::ChatAssembly(const Model& model, double input_price, double output_price, Options options)
    : options_(options), input_price_(input_price), output_price_(output_price) {
    answer_.role = LlmRole::Assistant;
    answer_.api = model.api;
    answer_.provider = model.provider;
    answer_.model = model.id;
}

// The timestamp is set before the event is built, so that the Start event already carries it. The
// timer set here has no effect in timeout_check until fragment() has seen argument text and turned
// tool_timer_on_ on.
void ChatAssembly::start(std::deque<StreamItem>& out) {
    answer_.timestamp = now_utc();
    tool_timer_ = std::chrono::steady_clock::now();
    out.emplace_back(StreamEvent(StreamEvent::Start{answer_}));
}

void ChatAssembly::start_timer() { tool_timer_ = std::chrono::steady_clock::now(); }

// Applies one chunk to the running state and queues the matching events in out. Within a chunk the
// order is reasoning, text, tool calls, finish reason, usage, and just the first choice is read.
void ChatAssembly::record(const OpenAiStreamResponse& chunk, std::deque<StreamItem>& out) {
    if (!chunk.choices.empty()) {
        const OpenAiChoice& choice = chunk.choices.front();
        const OpenAiDelta& delta = choice.delta;
        if (delta.reasoning_content) {
            if (thinking_.empty()) {
                if (!options_.cancellable) OC_LOG_INFO(log_target, "[OPENAI_COMPAT] ThinkingStart sending");
                out.emplace_back(StreamEvent(StreamEvent::ThinkingStart{1}));
            }
            thinking_ += *delta.reasoning_content;
            out.emplace_back(StreamEvent(StreamEvent::ThinkingDelta{1, *delta.reasoning_content, answer_}));
        }
        if (delta.content) {
            if (text_.empty() && thinking_.empty()) out.emplace_back(StreamEvent(StreamEvent::TextStart{0}));
            // Text gathers in text_ and enters answer_.content in close_blocks, so the answer_
            // handed over with a delta does not hold it yet. Reasoning in thinking_ works the same
            // way.
            text_ += *delta.content;
            out.emplace_back(StreamEvent(StreamEvent::TextDelta{0, *delta.content, answer_}));
        }
        if (delta.tool_calls)
            for (const auto& call : *delta.tool_calls) fragment(call, out);
        // Runs after the fragments of the same chunk, because finish() checks the buffers and the
        // last piece of arguments may arrive together with the finish reason.
        if (choice.finish_reason) finish(*choice.finish_reason);
    }
    // Kept outside the test for choices, since a chunk that reports usage may have an empty
    // choices list.
    if (chunk.usage) usage(*chunk.usage);
}

// Merges one piece of a tool call into the buffer at its index. The id, the name and the argument
// text may come in different fragments, so the start event waits until enough is known.
void ChatAssembly::fragment(const OpenAiToolCall& call, std::deque<StreamItem>& out) {
    const std::size_t i = call.index;
    bool is_new = false;
    if (i >= buffers_.size()) {
        // The subtraction cannot wrap, as i is at least the buffer count here. With 1 buffer,
        // index 256 gives a gap of 255 and is accepted, while index 257 gives 256 and is dropped.
        if (i - buffers_.size() >= kMaxIndexGap) {
            OC_LOG_WARN(log_target, "[OPENAI_COMPAT] Tool call[{}] skipped: index far beyond the {} known calls", i,
                          buffers_.size());
            return;
        }
        // buffers_ and started_ are indexed by the same i and must keep the same length.
        buffers_.resize(i + 1);
        started_.resize(i + 1);
        is_new = true;
    }
    ToolBuffer& buf = buffers_[i];
    // A buffer can exist before its own first fragment: index 2 arriving first also creates 0 and
    // 1, and append_salvaged_args creates one without id or name. This flag lets such a buffer
    // start as a new one does. It has to be read before the id and name are stored below.
    const bool was_blank = buf.id.empty() && buf.name.empty();
    if (call.id && !call.id->empty()) {
        if (options_.verbose) OC_LOG_DEBUG(log_target, "[OPENAI_COMPAT] Tool call[{}] id: {}", i, *call.id);
        buf.id = *call.id;
    }
    if (call.function.name && !call.function.name->empty()) {
        if (options_.verbose)
            OC_LOG_DEBUG(log_target, "[OPENAI_COMPAT] Tool call[{}] name: {}", i, *call.function.name);
        buf.name = *call.function.name;
    }
    // Starts the call at once when its first fragment brings both id and name. If they come in
    // separate fragments, the start waits for argument text further down.
    if ((is_new || was_blank) && !buf.id.empty() && !buf.name.empty() && !started_[i]) start_tool(i, true, out);

    const std::string& piece = call.function.arguments;
    buf.append(piece);
    if (!piece.empty() && buf.opens > 0 && buf.closes > buf.opens)
        OC_LOG_WARN(log_target,
                    "[OPENAI_COMPAT] Tool args[{}] has more closing braces than opening: {{ count={}, }} count={}", i,
                    buf.opens, buf.closes);
    if (!piece.empty()) {
        // Restarts on each non-empty piece, so timeout_check measures the silence since the last
        // argument text, not the length of the whole call.
        tool_timer_ = std::chrono::steady_clock::now();
        tool_timer_on_ = true;
        // Second chance to start: a name is enough here, even without an id, once argument text
        // flows.
        if (!started_[i] && !buf.name.empty()) start_tool(i, false, out);
    }
    if (options_.verbose)
        OC_LOG_DEBUG(log_target, "[OPENAI_COMPAT] Tool call[{}] args: '{}', accumulated: {} chars", i,
                     redact_secret(piece, options_.secret),
                       buf.args.size());
    // Pieces that came before the start are not sent again as deltas; they reach the consumer as
    // part of the full arguments in ToolCallEnd.
    if (started_[i]) out.emplace_back(StreamEvent(StreamEvent::ToolCallDelta{*started_[i], piece, answer_}));
}

// Adds a block with an empty arguments object, which close_tool_calls later fills in through the
// position kept in started_. That position stays valid because blocks are only appended to content
// while a stream is being assembled.
void ChatAssembly::start_tool(std::size_t i, bool log_line, std::deque<StreamItem>& out) {
    const std::size_t index = answer_.content.size();
    answer_.content.emplace_back(ToolCallContent{buffers_[i].id, buffers_[i].name, Value::object(), std::nullopt});
    started_[i] = index;
    if (log_line && options_.verbose)
        OC_LOG_DEBUG(log_target, "[OPENAI_COMPAT] Sending ToolCallStart for tool[{}] at content_index={}", i, index);
    out.emplace_back(StreamEvent(StreamEvent::ToolCallStart{index, answer_}));
}

// Maps the finish reason to a stop reason. Any reason other than length and tool_calls becomes
// Stop.
void ChatAssembly::finish(const std::string& reason) {
    if (reason == "length") {
        answer_.stop_reason = StopReason::Length;
    } else if (reason == "tool_calls") {
        bool complete = true;
        for (const ToolBuffer& buf : buffers_) {
            const std::size_t open = buf.opens, close = buf.closes;
            // The cheap tests come first, so that the argument text is parsed only if id, name and
            // text are present and the brace counts agree.
            bool ok = !buf.id.empty() && !buf.name.empty() && !buf.args.empty() && open == close &&
                      json::parse(buf.args).has_value();
            if (!ok) {
                if (open != close)
                    OC_LOG_WARN(log_target,
                                  "[OPENAI_COMPAT] Tool call args has unbalanced braces: {} open, {} close, waiting "
                                  "for more chunks",
                                  open, close);
                OC_LOG_WARN(log_target,
                              "[OPENAI_COMPAT] finish_reason=tool_calls received, but some tool calls are incomplete. "
                              "Continuing to wait...");
                complete = false;
                break;
            }
        }
        // With an incomplete call the stop reason keeps its earlier value here, though the step
        // below may still change it.
        if (complete) answer_.stop_reason = StopReason::ToolUse;
    } else {
        answer_.stop_reason = StopReason::Stop;
    }
    // In the non-cancellable mode the presence of a tool call outweighs the reported reason:
    // length with one buffer first gives Length and then ends as ToolUse.
    if (!options_.cancellable) {
        bool has_block = std::any_of(answer_.content.begin(), answer_.content.end(),
                                     [](const ContentBlock& b) { return b.is<ToolCallContent>(); });
        if ((has_block || !buffers_.empty()) && answer_.stop_reason != StopReason::ToolUse) {
            OC_LOG_WARN(log_target,
                          "[OPENAI_COMPAT] stop_reason is {} but tool_call_buffers has {} items and content has "
                          "ToolCall={}, forcing ToolUse",
                          stop_reason_name(answer_.stop_reason), buffers_.size(), has_block);
            answer_.stop_reason = StopReason::ToolUse;
        }
    }
}

void ChatAssembly::usage(const OpenAiUsage& u) {
    Usage t;
    t.input = u.prompt_tokens;
    t.output = u.completion_tokens;
    // If the details object is present its count is used, even when it is zero; the separate hit
    // counter serves replies without that object.
    t.cache_read = u.prompt_tokens_details ? u.prompt_tokens_details->cached_tokens : u.prompt_cache_hit_tokens;
    t.cache_write = u.prompt_cache_miss_tokens;
    // A total of zero is taken as not reported: 120 prompt and 30 completion tokens then give 150.
    t.total_tokens = u.total_tokens != 0 ? u.total_tokens : u.prompt_tokens + u.completion_tokens;
    // For example, 2,000 input tokens at a price of 3.0 cost 0.002 * 3.0 = 0.006.
    t.cost.input = (static_cast<double>(t.input) / 1'000'000.0) * input_price_;
    t.cost.output = (static_cast<double>(t.output) / 1'000'000.0) * output_price_;
    t.cost.cache_read = (input_price_ * (static_cast<double>(t.cache_read) / 1'000'000.0)) * 0.1;
    t.cost.cache_write = (input_price_ * (static_cast<double>(t.cache_write) / 1'000'000.0)) * 1.25;
    t.cost.total = t.cost.input + t.cost.output;
    // Replaces the earlier tally instead of adding to it, so the last usage report of the stream
    // counts. It reaches answer_ in close_tool_calls.
    tally_ = t;
}

// Salvaged text carries no index here, so it goes to the first buffer. If that has to be created
// and no later fragment names it, close_tool_calls gives it a generated id and the name
// unknown_tool.
void ChatAssembly::append_salvaged_args(std::string_view text) {
    if (buffers_.empty()) {
        buffers_.emplace_back();
        started_.emplace_back();
    }
    buffers_.front().append(text);
}

// Writes a log line and changes no state, so the caller goes on as before.
void ChatAssembly::timeout_check() const {
    if (!tool_timer_on_) return;
    auto elapsed = std::chrono::steady_clock::now() - tool_timer_;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    // The cast drops fractions, hence the second test: exactly 300 s passes quietly, while 300.5 s
    // is logged as 300.
    if (secs.count() > 300 || (secs.count() == 300 && elapsed > secs))
        OC_LOG_ERROR(log_target,
                       "[OPENAI_COMPAT] Tool call timeout after {}s. Forcing processing of incomplete tool calls.",
                       secs.count());
}

// Moves the gathered reasoning and text into content. It has to run before close_tool_calls, which
// searches the thinking blocks for the tag and then gives answer_ away.
void ChatAssembly::close_blocks(std::deque<StreamItem>& out) {
    if (!thinking_.empty()) {
        answer_.content.emplace_back(ThinkingContent{thinking_, std::nullopt});
        if (!options_.cancellable)
            OC_LOG_INFO(log_target, "[OPENAI_COMPAT] ThinkingEnd sending, content_len={}", thinking_.size());
        out.emplace_back(StreamEvent(StreamEvent::ThinkingEnd{1, thinking_, answer_}));
    }
    if (!text_.empty()) {
        answer_.content.emplace_back(TextContent{text_, std::nullopt});
        out.emplace_back(StreamEvent(StreamEvent::TextEnd{0, text_, answer_}));
    }
}

// Settles the arguments of each buffer, sends its ToolCallEnd, and closes the stream with Done.
void ChatAssembly::close_tool_calls(const std::optional<std::filesystem::path>& raw_file,
                                    std::deque<StreamItem>& out) {
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
        const ToolBuffer& buf = buffers_[i];
        // A missing id becomes call_ followed by the first eight characters of a new UUID.
        std::string id = !buf.id.empty() ? buf.id : "call_" + mavo_base::id::new_uuid_v4().substr(0, 8);
        std::string name = buf.name;
        if (name.empty()) {
            OC_LOG_WARN(log_target, "[OPENAI_COMPAT] Tool call name is empty");
            name = "unknown_tool";
        }
        OC_LOG_INFO(log_target, "[OPENAI_COMPAT] Parsing tool args[{}] (len: {})", i, buf.args.size());
        if (options_.trace) OC_LOG_TRACE(log_target, "[OPENAI_COMPAT] Full args string: '{}'",
                                       redact_secret(buf.args, options_.secret));
        Value args = resolve_tool_arguments(buf.args, static_cast<std::uint32_t>(i), options_.verbose, raw_file,
                                            options_.secret);
        std::size_t index;
        if (started_[i]) {
            index = *started_[i];
            // The block takes a copy, because args is moved into the event below.
            if (auto* block = answer_.content[index].get_if<ToolCallContent>()) block->arguments = args;
        } else {
            index = answer_.content.size();
            answer_.content.emplace_back(ToolCallContent{id, name, args, std::nullopt});
        }
        out.emplace_back(StreamEvent(StreamEvent::ToolCallEnd{index, ToolCall{id, name, std::move(args)}, answer_}));
    }
    answer_.usage = tally_;
    // Catches a call the model wrote as text inside its reasoning: the tag in one thinking block
    // is enough to turn the stop reason into ToolUse.
    if (answer_.stop_reason != StopReason::ToolUse) {
        for (const ContentBlock& block : answer_.content) {
            const auto* thinking = block.get_if<ThinkingContent>();
            if (thinking && contains_tool_call_tag(thinking->thinking)) {
                OC_LOG_WARN(log_target,
                              "[OPENAI_COMPAT] Found <tool_call> in thinking but stop_reason is {}, forcing ToolUse",
                              stop_reason_name(answer_.stop_reason));
                answer_.stop_reason = StopReason::ToolUse;
                break;
            }
        }
    }
    // Rendering the whole answer is skipped when the info level is off.
    if (mavo_base::log::enabled(mavo_base::log::Level::info, log_target)) {
        auto snapshot = sse_partial_snapshot(answer_);
        std::string text;
        if (snapshot) text = std::move(*snapshot);
        else debug_render(text, answer_);
        OC_LOG_INFO(log_target, "[LLM Response Complete]\n{}", redact_secret(text, options_.secret));
    }
    // The reason is saved and answer_ is replaced afterwards because the event takes its content
    // by move. The model fields from the constructor are not set again, so this is the last step
    // for a stream.
    StopReason reason = answer_.stop_reason;
    out.emplace_back(StreamEvent(StreamEvent::Done{reason, std::move(answer_)}));
    answer_ = AssistantMessage{};
}

// Unlike Done, this leaves answer_ in place. It does not call close_blocks, so text and reasoning
// are part of the event only if they were closed before.
void ChatAssembly::error_ending(std::string text, std::deque<StreamItem>& out) {
    answer_.stop_reason = StopReason::Error;
    answer_.error_message = std::move(text);
    out.emplace_back(StreamEvent(StreamEvent::Error{StopReason::Error, answer_}));
}

void ChatAssembly::abort_ending(std::deque<StreamItem>& out) {
    answer_.stop_reason = StopReason::Aborted;
    // Logs if argument text had stalled before the abort; the outcome is the same either way.
    timeout_check();
    answer_.error_message = "Request was aborted";
    out.emplace_back(StreamEvent(StreamEvent::Error{StopReason::Aborted, answer_}));
}

}  // namespace mavo_ai_llm::openai_compat

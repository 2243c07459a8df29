// The reply of a messages-API stream, assembled from its event records.

#include <algorithm>

#include <mavo_base/id/uuid.hpp>
#include <mavo_base/text/utf8.hpp>

#include "mavo_ai_llm/providers/anthropic_compat.hpp"
#include "providers/openai_compat_log.hpp"

namespace mavo_ai_llm::anthropic_compat {

namespace json = mavo_base::json;

namespace {

// Tallies brace bytes without looking at JSON structure, so braces inside string values count too.
// The text {"a":"{"} gives 2 open and 1 close. The pair is a quick hint about cut-off arguments
// and does not replace a parse.
std::pair<std::size_t, std::size_t> brace_counts(std::string_view s) {
    std::size_t open = 0, close = 0;
    for (char c : s) {
        if (c == '{') ++open;
        else if (c == '}') ++close;
    }
    return {open, close};
}

bool contains_open_brace(std::string_view text) { return text.find('{') != std::string_view::npos; }

// Returns a view into the caller's buffer, so the result is valid only as long as that text is.
// Input made up of whitespace alone yields an empty view.
std::string_view trim_ws(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// Plain-text form of the answer for the completion log, used by close() when sse_partial_snapshot
// gives nothing. It appends to out and does no redaction itself; the caller redacts the finished
// text.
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

// The prices are per million tokens, as usage() divides by 1,000,000 before multiplying. Role,
// api, provider and model are filled in here so that even the Start event carries them.
MessagesAssembly::MessagesAssembly(std::string model_id, std::string provider, Api api, double input_price,
                                   double output_price, Options options)
    : options_(std::move(options)), input_price_(input_price), output_price_(output_price) {
    answer_.role = LlmRole::Assistant;
    answer_.api = api;
    answer_.provider = std::move(provider);
    answer_.model = std::move(model_id);
}

// Log lines that quote argument text, parse errors or the final answer pass through here first.
// Keep that up for new log lines that print stream content.
std::string MessagesAssembly::redact(std::string_view text) const {
    return openai_compat::redact_secret(text, options_.secret);
}

void MessagesAssembly::start(std::deque<StreamItem>& out) {
    // Stamped before the event is built, so the message inside Start already has its time.
    answer_.timestamp = now_utc();
    out.emplace_back(StreamEvent(StreamEvent::Start{answer_}));
}

// Text gathers in text_ and enters answer_.content only in close(). The message attached to a
// TextDelta therefore does not hold the text so far; a consumer has to add up the pieces.
void MessagesAssembly::text_piece(const std::string& piece, std::deque<StreamItem>& out) {
    if (text_.empty() && thinking_.empty()) out.emplace_back(StreamEvent(StreamEvent::TextStart{0}));
    text_ += piece;
    out.emplace_back(StreamEvent(StreamEvent::TextDelta{0, piece, answer_}));
}

void MessagesAssembly::thinking_piece(const std::string& piece, std::deque<StreamItem>& out) {
    // An empty thinking_ marks the first piece, so the start event goes out before anything is
    // appended.
    if (thinking_.empty()) out.emplace_back(StreamEvent(StreamEvent::ThinkingStart{1}));
    thinking_ += piece;
    out.emplace_back(StreamEvent(StreamEvent::ThinkingDelta{1, piece, answer_}));
}

// Opens a call in two places: a placeholder with empty arguments in answer_.content, and a buffer
// that collects the JSON fragments. The buffer keeps the placeholder's index so that close() can
// fill in the arguments later. Content only grows until then, so the index stays valid.
void MessagesAssembly::tool_start(std::string id, std::string name, std::deque<StreamItem>& out) {
    // Taken before the append, when the size equals the index the placeholder is about to get.
    const std::size_t position = answer_.content.size();
    answer_.content.emplace_back(ToolCallContent{id, name, Value::object(), std::nullopt});
    // id and name are moved here, after the placeholder has used them. block_starts_ is stored as
    // the slot, which ties this call to the matching entry of argument_slots().
    buffers_.push_back(ToolBuffer{std::move(id), std::move(name), {}, position, block_starts_});
    current_ = buffers_.size() - 1;
    out.emplace_back(StreamEvent(StreamEvent::ToolCallStart{position, answer_}));
}

void MessagesAssembly::argument(const std::string& fragment, std::deque<StreamItem>& out) {
    if (!current_) {
        // A fragment without a block start: a buffer of its own, with no
        // placeholder in the content.
        buffers_.push_back(ToolBuffer{{}, {}, {}, std::nullopt, block_starts_});
        current_ = buffers_.size() - 1;
    }
    // The reference is taken after the possible push_back above, which could reallocate buffers_
    // and leave an earlier reference dangling.
    const std::size_t i = *current_;
    ToolBuffer& buffer = buffers_[i];
    if (options_.cancellable && options_.verbose && !fragment.empty())
        OC_LOG_DEBUG(log_target, "[ANTHROPIC_COMPAT] Tool call[{}] args: '{}', accumulated: {} chars", i,
                     redact(fragment), buffer.args.size() + fragment.size());
    buffer.args += fragment;
    // Surplus closing braces only cause a warning here; the fragment stays in the buffer and
    // finish_arguments() decides what to do with it.
    if (!fragment.empty() && contains_open_brace(buffer.args)) {
        auto [open, close] = brace_counts(buffer.args);
        if (close > open)
            OC_LOG_WARN(log_target,
                        "[ANTHROPIC_COMPAT] Tool args[{}] has more closing braces than opening: {{ count={}, }} "
                        "count={}",
                        i, open, close);
    }
    // A buffer made without a block start has no index in the content to report, so its fragments
    // go out only with the ToolCallEnd that close() sends.
    if (buffer.start) out.emplace_back(StreamEvent(StreamEvent::ToolCallDelta{*buffer.start, fragment, answer_}));
}

// Counts replace earlier ones instead of adding to them, and zero is taken as "not reported", so a
// later record with only output tokens keeps the input count. With prices 3 and 15, 1000 input and
// 500 output tokens cost 0.003 and 0.0075. The figures stay in tally_ until close() copies them
// into the answer.
void MessagesAssembly::usage(const AnthropicUsage& u) {
    if (u.input_tokens != 0) tally_.input = u.input_tokens;
    if (u.output_tokens != 0) tally_.output = u.output_tokens;
    if (u.cache_read_input_tokens != 0) tally_.cache_read = u.cache_read_input_tokens;
    if (u.cache_creation_input_tokens != 0) tally_.cache_write = u.cache_creation_input_tokens;
    tally_.total_tokens = tally_.input + tally_.output;
    tally_.cost.input = static_cast<double>(tally_.input) / 1'000'000.0 * input_price_;
    tally_.cost.output = static_cast<double>(tally_.output) / 1'000'000.0 * output_price_;
    // Cache reads are charged at a tenth of the input price and cache writes at 1.25 times it. At
    // an input price of 3, 10,000 tokens read from the cache cost 0.003.
    tally_.cost.cache_read = static_cast<double>(tally_.cache_read) / 1'000'000.0 * input_price_ * 0.1;
    tally_.cost.cache_write = static_cast<double>(tally_.cache_write) / 1'000'000.0 * input_price_ * 1.25;
    tally_.cost.total = tally_.cost.input + tally_.cost.output;
}

// True when each buffer has an id, a name and arguments that balance and parse; with no buffers it
// is true as well. The parse comes last in the condition, so the cheaper checks spare it for calls
// that are plainly unfinished.
bool MessagesAssembly::all_complete() const {
    for (const ToolBuffer& b : buffers_) {
        auto [open, close] = brace_counts(b.args);
        bool complete = !b.id.empty() && !b.name.empty() && !b.args.empty() && open == close &&
                        json::parse(b.args).has_value();
        if (!complete) {
            if (open != close)
                OC_LOG_WARN(log_target,
                            "[ANTHROPIC_COMPAT] Tool call args has unbalanced braces: {} open, {} close, waiting "
                            "for more chunks",
                            open, close);
            return false;
        }
    }
    return true;
}

// Maps the wire reason to StopReason. An unfinished call leaves the stored reason as it was, and a
// reason other than the two named here counts as a normal stop.
void MessagesAssembly::stop_reason(const std::string& reason) {
    if (reason == "max_tokens") {
        answer_.stop_reason = StopReason::Length;
    } else if (reason == "tool_use") {
        if (all_complete()) answer_.stop_reason = StopReason::ToolUse;
        else
            OC_LOG_WARN(log_target,
                        "[ANTHROPIC_COMPAT] stop_reason=tool_use received, but some tool calls are incomplete. "
                        "Continuing to wait...");
    } else {
        answer_.stop_reason = StopReason::Stop;
    }
}

// Applies one stream record. The order matters: pieces are added before the stop reason is read,
// because all_complete() must see fragments that arrive in the same record.
void MessagesAssembly::record(const AnthropicStreamResponse& r, const std::optional<std::string>& delta_stop_reason,
                              std::deque<StreamItem>& out) {
    const bool block_start = r.type == "content_block_start";
    // Counted for each block start, text blocks included, and before tool_start() stores the
    // number. argument_slots() counts the same way, so both must change together.
    if (block_start) ++block_starts_;

    // 1. Text blocks carried by a "message".
    if (r.message)
        for (const AnthropicContentBlock& block : r.message->content)
            if (const auto* text = std::get_if<AnthropicTextBlock>(&block)) text_piece(text->text, out);

    // 2. The delta.
    bool started_by_delta = false;
    if (r.delta && r.delta->type) {
        const AnthropicDelta& d = *r.delta;
        const std::string& type = *d.type;
        if (type == "text_delta" || type == "thinking_delta" || type == "content_block_delta") {
            if (d.text) text_piece(*d.text, out);
            if (d.thinking) thinking_piece(*d.thinking, out);
            if (d.partial_json) argument(*d.partial_json, out);
        } else if (type == "input_json_delta") {
            if (d.partial_json) argument(*d.partial_json, out);
        } else if (type == "content_block_stop") {
            // Later fragments no longer belong to this call. Without a new tool start, argument()
            // would open a separate buffer for them.
            current_.reset();
        } else if (type == "content_block_start") {
            // A start inside the delta brings no id, so the buffer gets an empty one. The flag
            // then keeps step 3 from opening the same call a second time.
            if (d.name) {
                tool_start(std::string(), *d.name, out);
                started_by_delta = true;
            }
        }
    }

    // 3. A tool-use block start.
    if (!started_by_delta && block_start && r.content_block && r.content_block->name)
        tool_start(r.content_block->id.value_or(std::string()), *r.content_block->name, out);

    // 4. Usage.
    if (r.message && r.message->usage) usage(*r.message->usage);
    // Read after the usage inside the message, so nonzero counts at the top level win when a
    // record has both.
    if (r.usage) usage(*r.usage);

    // 5. Stop reason: at the top level, else inside the delta (where the
    // messages API puts it in "message_delta").
    if (r.stop_reason) stop_reason(*r.stop_reason);
    else if (delta_stop_reason) stop_reason(*delta_stop_reason);
}

// Acts only in cancellable mode. Once a call is known, the reason becomes ToolUse whatever was
// stored before. buffers_ is checked next to the content because a buffer without a block start
// has no placeholder there.
void MessagesAssembly::chunk_end() {
    if (!options_.cancellable) return;
    bool has_call = std::any_of(answer_.content.begin(), answer_.content.end(),
                                [](const ContentBlock& b) { return b.is<ToolCallContent>(); });
    if ((has_call || !buffers_.empty()) && answer_.stop_reason != StopReason::ToolUse) {
        OC_LOG_WARN(log_target,
                    "[ANTHROPIC_COMPAT] stop_reason is {} but tool_call_buffers has {} items and content has "
                    "ToolCall={}, forcing ToolUse",
                    stop_reason_name(answer_.stop_reason), buffers_.size(), has_call ? "true" : "false");
        answer_.stop_reason = StopReason::ToolUse;
    }
}

// Replays a saved event stream and gathers argument fragments by block. Slot 0 holds fragments
// seen before the first block start, slot 1 those after it, and so on. If a text block starts
// first and a tool block second, the tool's fragments land in slot 2, which is the number its
// buffer stored.
std::vector<std::string> argument_slots(std::string_view raw) {
    std::vector<std::string> slots(1);
    std::size_t k = 0;
    while (!raw.empty()) {
        std::size_t nl = raw.find('\n');
        std::string_view line = raw.substr(0, nl);
        // On the last line without a newline, raw becomes empty and so ends the loop.
        raw = nl == std::string_view::npos ? std::string_view() : raw.substr(nl + 1);
        // Lines may end in CRLF; the carriage return would otherwise remain at the end of the
        // payload.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with("data:") || trim_ws(line) == "data:") continue;
        std::string_view payload = line.starts_with("data: ") ? line.substr(6) : line.substr(5);
        if (payload.empty()) continue;
        auto parsed = read_anthropic_stream_response(payload);
        // Payloads that do not parse are skipped, so one bad record does not lose the fragments of
        // the others.
        if (!parsed) continue;
        if (parsed->type == "content_block_start") {
            slots.emplace_back();
            ++k;
        }
        if (parsed->delta && parsed->delta->type != std::optional<std::string>("content_block_stop") &&
            parsed->delta->partial_json && k < slots.size())
            slots[k] += *parsed->delta->partial_json;
    }
    return slots;
}

// Tries the buffered text as it is, then with closing braces added. The saved body is consulted
// only when the buffer is empty. Each path that fails returns an empty object, so the caller gets
// a value in any case.
Value MessagesAssembly::finish_arguments(std::size_t i, const ToolBuffer& buffer,
                                         const std::optional<std::filesystem::path>& raw_file) const {
    const std::string& args = buffer.args;
    if (!args.empty()) {
        std::string_view trimmed = trim_ws(args);
        const bool starts = trimmed.starts_with('{');
        const bool ends = trimmed.ends_with('}');
        auto [open, close] = brace_counts(args);
        if (options_.verbose)
            OC_LOG_DEBUG(log_target,
                         "[ANTHROPIC_COMPAT] Args[{}] - starts_with{{: {}, ends_with}}: {}, braces: {{ count={}, }} "
                         "count={}",
                         i, starts, ends, open, close);
        if (!starts) OC_LOG_ERROR(log_target, "[ANTHROPIC_COMPAT] Tool args does NOT start with '{{': '{}'", redact(args));
        if (open != close)
            OC_LOG_ERROR(log_target, "[ANTHROPIC_COMPAT] Tool args has mismatched braces: {} open, {} close", open,
                         close);
        // The parse comes before the repair because brace counts include braces in strings and can
        // differ on valid JSON.
        auto parsed = json::parse(args);
        if (parsed) return std::move(*parsed);
        OC_LOG_WARN(log_target, "[ANTHROPIC_COMPAT] Failed to parse tool arguments: error={}, args='{}'",
                    redact(parsed.error().message), redact(args));
        // Repairs text cut off between values: {"a":{"b":1 has 2 open and 0 close, so }} is
        // appended and it parses. A cut inside a string still fails and falls through to the empty
        // object.
        if (open > close) {
            std::string repaired = args + std::string(open - close, '}');
            if (auto fixed = json::parse(repaired)) {
                OC_LOG_INFO(log_target, "[ANTHROPIC_COMPAT] Fixed args by adding {} closing braces", open - close);
                return std::move(*fixed);
            }
        }
        return Value::object();
    }

    // Empty arguments: look for this call's fragments in the saved body.
    if (!raw_file) return Value::object();
    OC_LOG_WARN(log_target, "[ANTHROPIC_COMPAT] Tool args[{}] is empty, attempting recovery", i);
    std::error_code ec;
    std::string raw;
    {
        std::FILE* f = std::fopen(raw_file->c_str(), "rb");
        if (!f) {
            OC_LOG_WARN(log_target, "[ANTHROPIC_COMPAT] Failed to read raw SSE: {}",
                        std::error_code(errno, std::generic_category()).message());
            return Value::object();
        }
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) raw.append(buf, n);
        std::fclose(f);
    }
    // Checked on the whole body before any line is read; one invalid sequence gives up the
    // recovery.
    if (!mavo_base::text::is_valid_utf8(raw)) {
        OC_LOG_WARN(log_target, "[ANTHROPIC_COMPAT] Failed to read raw SSE: {}", "stream did not contain valid UTF-8");
        return Value::object();
    }
    // The index is checked because the saved body may hold fewer block starts than were counted
    // live.
    auto slots = argument_slots(raw);
    // The slot of a buffer is the one its own fragments were read into.
    if (buffer.slot >= slots.size() || slots[buffer.slot].empty()) return Value::object();
    const std::string& slot = slots[buffer.slot];
    OC_LOG_INFO(log_target, "[ANTHROPIC_COMPAT] Recovered {} chars for tool args[{}]", slot.size(), i);
    auto parsed = json::parse(slot);
    if (parsed) return std::move(*parsed);
    OC_LOG_WARN(log_target, "[ANTHROPIC_COMPAT] Recovered args still invalid: {}", redact(parsed.error().message));
    return Value::object();
}

// Ends a reply that ran to completion. Thinking and text are appended after the tool placeholders,
// which keeps the stored placeholder indices right. Call it once per assembly: text_, thinking_
// and buffers_ are not cleared, so a second call would send their contents again.
void MessagesAssembly::close(const std::optional<std::filesystem::path>& raw_file, std::deque<StreamItem>& out) {
    if (!thinking_.empty()) {
        answer_.content.emplace_back(ThinkingContent{thinking_, std::nullopt});
        out.emplace_back(StreamEvent(StreamEvent::ThinkingEnd{1, thinking_, answer_}));
    }
    if (!text_.empty()) {
        answer_.content.emplace_back(TextContent{text_, std::nullopt});
        out.emplace_back(StreamEvent(StreamEvent::TextEnd{0, text_, answer_}));
    }
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
        const ToolBuffer& b = buffers_[i];
        std::string id = !b.id.empty() ? b.id : "toolu_" + mavo_base::id::new_uuid_v4().substr(0, 8);
        std::string name = !b.name.empty() ? b.name : std::string("unknown_tool");
        OC_LOG_INFO(log_target, "[ANTHROPIC_COMPAT] Parsing tool args[{}] (len: {})", i, b.args.size());
        if (options_.trace) OC_LOG_TRACE(log_target, "[ANTHROPIC_COMPAT] Full args string: '{}'", redact(b.args));
        Value arguments = finish_arguments(i, b, raw_file);
        std::size_t position;
        // With a placeholder, only its arguments are filled in. A buffer without one gets a new
        // content entry at the end.
        if (b.start && *b.start < answer_.content.size() && answer_.content[*b.start].is<ToolCallContent>()) {
            position = *b.start;
            answer_.content[position].get_if<ToolCallContent>()->arguments = arguments;
        } else {
            position = answer_.content.size();
            answer_.content.emplace_back(ToolCallContent{id, name, arguments, std::nullopt});
        }
        // The arguments are in the content by now, so the local values can be moved into the
        // event.
        out.emplace_back(StreamEvent(
            StreamEvent::ToolCallEnd{position, ToolCall{std::move(id), std::move(name), std::move(arguments)}, answer_}));
    }
    answer_.usage = tally_;
    // Tool calls can also appear as tagged text within the thinking. The first block with such a
    // tag settles the reason, so the scan stops there.
    if (options_.cancellable) {
        for (const ContentBlock& block : answer_.content) {
            const auto* thinking = block.get_if<ThinkingContent>();
            if (thinking && openai_compat::contains_tool_call_tag(thinking->thinking)) {
                if (answer_.stop_reason != StopReason::ToolUse) {
                    OC_LOG_WARN(log_target,
                                "[ANTHROPIC_COMPAT] Found <tool_call> in thinking but stop_reason is {}, forcing "
                                "ToolUse",
                                stop_reason_name(answer_.stop_reason));
                    answer_.stop_reason = StopReason::ToolUse;
                }
                break;
            }
        }
    }
    // The level is tested first so that the whole answer is not rendered when the log would drop
    // it.
    if (mavo_base::log::enabled(mavo_base::log::Level::info, log_target)) {
        auto snapshot = openai_compat::sse_partial_snapshot(answer_);
        std::string text;
        if (snapshot) text = std::move(*snapshot);
        else debug_render(text, answer_);
        OC_LOG_INFO(log_target, "[LLM Response Complete]\n{}", redact(text));
    }
    StopReason reason = answer_.stop_reason;
    out.emplace_back(StreamEvent(StreamEvent::Done{reason, std::move(answer_)}));
    // The answer was moved into Done, so the member is put back to a defined, empty state.
    answer_ = AssistantMessage{};
}

// Ends the stream with an Error event instead of Done. Reason and message are set first so that
// the attached answer shows them, along with whatever content it holds by then.
void MessagesAssembly::error_ending(std::string text, std::deque<StreamItem>& out) {
    answer_.stop_reason = StopReason::Error;
    answer_.error_message = std::move(text);
    out.emplace_back(StreamEvent(StreamEvent::Error{StopReason::Error, answer_}));
}

// Uses the same event type as a failure; the Aborted reason is what lets a consumer tell the two
// apart.
void MessagesAssembly::abort_ending(std::deque<StreamItem>& out) {
    answer_.stop_reason = StopReason::Aborted;
    answer_.error_message = "Request was aborted";
    out.emplace_back(StreamEvent(StreamEvent::Error{StopReason::Aborted, answer_}));
}

}  // namespace mavo_ai_llm::anthropic_compat

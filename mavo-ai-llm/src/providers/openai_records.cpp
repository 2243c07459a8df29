/*
 * Turns chat-completions stream chunks into records in two ways: a strict reading through
 * json::from_text, and a quick one written by hand over a TextReader. The quick readers nest as
 * the JSON does, from chunk to choice to delta to tool calls, and return false for whatever they
 * do not handle, leaving the caller to read the chunk the strict way. QuickDeltaReader goes
 * further: it remembers the text around the last delta and, when the next chunk has the same
 * surroundings, parses the delta alone. After a false return the output record may be partly
 * filled and must not be used. The remaining functions convert single records from values, content
 * blocks and to JSON text.
 */
#include "mavo_ai_llm/providers/openai_records.hpp"

#include <cstring>

namespace mavo_ai_llm {

namespace json = mavo_base::json;

json::Result<OpenAiStreamResponse> read_openai_stream_response(std::string_view text) {
    return json::from_text<OpenAiStreamResponse>(text);
}

namespace {

using json::TextReader;

// Members seen so far of one object; a second one is the strict reading's
// "duplicate field" error, so the quick reading gives up.
struct Seen {
    // Each reader gives its members different powers of two. In tool_call, "id" is 2 and "type" is
    // 4, so after both the value is 6, and a second "id" finds its bit set.
    unsigned bits = 0;
    bool first(unsigned bit) {
        if (bits & bit) return false;
        bits |= bit;
        return true;
    }
};

bool is_number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// null (none) or a string.
bool optional_text(TextReader& in, std::optional<std::string>& out) {
    // The first character decides the case before anything is consumed: n must begin null, a quote
    // begins a string, and the rest gives up.
    const int c = in.peek();
    if (c == 'n') {
        out.reset();
        return in.read_literal("null", 4);
    }
    if (c != '"') return false;
    out.emplace();
    return in.read_string(*out);
}

bool text(TextReader& in, std::string& out) {
    if (in.peek() != '"') return false;
    out.clear();
    return in.read_string(out);
}

// A string whose value is not kept.
bool any_text(TextReader& in) { return in.peek() == '"' && in.skip_string(); }

// null or a string, not kept.
bool any_optional_text(TextReader& in) {
    const int c = in.peek();
    if (c == 'n') return in.read_literal("null", 4);
    return c == '"' && in.skip_string();
}

// An integer read as the strict reading reads an unsigned one of `max`.
bool unsigned_number(TextReader& in, std::uint64_t max, std::uint64_t& out) {
    if (!is_number_start(in.peek())) return false;
    json::Number n;
    // A minus sign passes the first check but is turned away here, as is a fraction: -1 and 1.5
    // both give up. With a `max` of UINT32_MAX, 4294967295 is accepted and 4294967296 is not.
    if (!in.read_number(n) || n.kind != json::Number::U64 || n.u > max) return false;
    out = n.u;
    return true;
}

// Walks an object's members: `member(key)` reads the value of a member it
// knows and returns false to give up; others are passed over.
template <class Member>
bool object(TextReader& in, Member&& member) {
    if (in.peek() != '{') return false;
    // Set by object_begin and then by object_next; for an empty object the loop body does not run
    // and the reading succeeds.
    bool more;
    if (!in.object_begin(more)) return false;
    while (more) {
        std::string_view key;
        if (!in.object_key(key) || !in.object_colon()) return false;
        // The callback's result has three cases: 1 means it has consumed the value, 0 means the
        // key is unknown and the value still unread, and -1 stops the reading. A callback that
        // returns 0 must not have moved the reader, or skip_value would pass over the wrong text.
        int known = member(key);
        if (known < 0) return false;
        if (known == 0 && !in.skip_value()) return false;
        if (!in.object_next(more)) return false;
    }
    return true;
}

bool function_call(TextReader& in, OpenAiFunctionCall& out) {
    Seen seen;
    return object(in, [&](std::string_view key) {
        // The duplicate check runs before the value is read, so a repeated member stops the
        // reading without overwriting the first value.
        if (key == "name") return seen.first(1) && optional_text(in, out.name) ? 1 : -1;
        if (key == "arguments") return seen.first(2) && text(in, out.arguments) ? 1 : -1;
        return 0;
    });
}

// A member that is absent leaves its field in `out` untouched, so callers pass a newly made
// record.
bool tool_call(TextReader& in, OpenAiToolCall& out) {
    Seen seen;
    return object(in, [&](std::string_view key) {
        if (key == "index") {
            std::uint64_t v = 0;
            if (!seen.first(1) || !unsigned_number(in, UINT32_MAX, v)) return -1;
            out.index = static_cast<std::uint32_t>(v);
            return 1;
        }
        if (key == "id") return seen.first(2) && optional_text(in, out.id) ? 1 : -1;
        if (key == "type") return seen.first(4) && optional_text(in, out.type) ? 1 : -1;
        if (key == "function") return seen.first(8) && function_call(in, out.function) ? 1 : -1;
        return 0;
    });
}

bool tool_calls(TextReader& in, std::optional<std::vector<OpenAiToolCall>>& out) {
    const int c = in.peek();
    if (c == 'n') {
        out.reset();
        return in.read_literal("null", 4);
    }
    if (c != '[') return false;
    // An empty array leaves an empty vector here, while null leaves no vector; the two stay
    // distinguishable.
    auto& calls = out.emplace();
    bool more;
    if (!in.array_begin(more)) return false;
    while (more) {
        if (!tool_call(in, calls.emplace_back()) || !in.array_next(more)) return false;
    }
    return true;
}

bool delta(TextReader& in, OpenAiDelta& out) {
    Seen seen;
    return object(in, [&](std::string_view key) {
        if (key == "content") return seen.first(1) && optional_text(in, out.content) ? 1 : -1;
        if (key == "reasoning_content") return seen.first(2) && optional_text(in, out.reasoning_content) ? 1 : -1;
        if (key == "tool_calls") return seen.first(4) && tool_calls(in, out.tool_calls) ? 1 : -1;
        if (key == "role") return seen.first(8) && optional_text(in, out.role) ? 1 : -1;
        return 0;
    });
}

// Where the delta's value lies in the chunk's text, and the reader's depth
// there.
struct DeltaSpan {
    // Both point into the text being read and are valid only as long as that text. `begin` stays
    // null when no delta was met.
    const char* begin = nullptr;
    const char* end = nullptr;
    int depth = 0;
};

bool choice(TextReader& in, OpenAiChoice& out, DeltaSpan& span) {
    Seen seen;
    return object(in, [&](std::string_view key) {
        if (key == "delta") {
            if (!seen.first(1)) return -1;
            // Called for its effect on the reader, not its result: the span should begin at the
            // value itself.
            in.peek();
            span.begin = in.cursor();
            // Taken before the delta is entered, so that a later reading of a delta alone can
            // start from the same depth.
            span.depth = in.depth();
            if (!delta(in, out.delta)) return -1;
            span.end = in.cursor();
            return 1;
        }
        if (key == "finish_reason") return seen.first(2) && optional_text(in, out.finish_reason) ? 1 : -1;
        if (key == "index") {
            std::uint64_t v = 0;
            if (!seen.first(4) || !unsigned_number(in, UINT32_MAX, v)) return -1;
            out.index = static_cast<std::uint32_t>(v);
            return 1;
        }
        // Any value reads as the optional value; it is not kept.
        if (key == "logprobs") return seen.first(8) && in.skip_value() ? 1 : -1;
        return 0;
    });
}

}  // namespace

namespace {

// Reads a whole chunk with at most one choice. The slot in `out.choices` is reset first because
// callers may pass the same record for chunk after chunk, and old values would otherwise show
// through.
bool read_delta_chunk(std::string_view text_in, OpenAiStreamResponse& out, DeltaSpan& span) {
    out.choices.resize(1);
    OpenAiChoice& one = out.choices.front();
    one = OpenAiChoice{};
    out.usage.reset();
    bool have_choice = false;
    TextReader in(text_in);
    Seen seen;
    const bool read = object(in, [&](std::string_view key) {
        if (key == "id") return seen.first(1) && any_text(in) ? 1 : -1;
        if (key == "object") return seen.first(2) && any_text(in) ? 1 : -1;
        if (key == "created") {
            std::uint64_t v = 0;
            // The number is checked for form and range, then dropped.
            return seen.first(4) && unsigned_number(in, UINT64_MAX, v) ? 1 : -1;
        }
        if (key == "model") return seen.first(8) && any_text(in) ? 1 : -1;
        if (key == "system_fingerprint") return seen.first(16) && any_optional_text(in) ? 1 : -1;
        if (key == "choices") {
            // One choice or none; more go the strict way.
            if (!seen.first(32) || in.peek() != '[') return -1;
            bool more;
            if (!in.array_begin(more)) return -1;
            if (!more) return 1;
            if (!choice(in, one, span) || !in.array_next(more) || more) return -1;
            have_choice = true;
            return 1;
        }
        // What may make an error chunk goes the strict way (after the
        // error check).
        if (key == "error" || key == "type") return -1;
        // Usage comes once, at the end: the strict way.
        if (key == "usage") {
            // A null usage is accepted and leaves out.usage empty; an object here makes the
            // reading give up.
            if (!seen.first(64) || in.peek() != 'n') return -1;
            return in.read_literal("null", 4) ? 1 : -1;
        }
        return 0;
    });
    // finish must also succeed, so text left over after the object rejects the chunk.
    if (!read || !in.finish()) return false;
    // With "choices" empty or absent, the slot made at the start is taken away again, so callers
    // must check for an empty vector.
    if (!have_choice) {
        out.choices.clear();
        span = DeltaSpan{};
    }
    return true;
}

}  // namespace

bool read_openai_stream_delta(std::string_view text, OpenAiStreamResponse& out) {
    DeltaSpan span;
    return read_delta_chunk(text, out, span);
}

bool QuickDeltaReader::read(std::string_view text, OpenAiStreamResponse& out) {
    // `frame_` holds the text before and after the delta joined together, and `head_` is the
    // length of the first part. If a 100-byte chunk had its delta at bytes 40 to 60, `head_` is
    // 40, `frame_` has 80 bytes and the tail is 40. A following 90-byte chunk then has a 10-byte
    // middle starting at 40.
    const std::size_t tail = frame_.size() - head_;
    // The size test comes first: it keeps both comparisons inside the text, stops head and tail
    // from overlapping, and keeps the middle's length from wrapping below zero.
    if (framed_ && text.size() >= frame_.size() && std::memcmp(text.data(), frame_.data(), head_) == 0 &&
        std::memcmp(text.data() + text.size() - tail, frame_.data() + head_, tail) == 0) {
        // The same members around the delta as the chunk the frame was
        // taken from: they read as they did there, only the delta is new.
        // It must be one object at the same depth, and nothing else.
        const std::string_view middle = text.substr(head_, text.size() - frame_.size());
        out.choices.resize(1);
        OpenAiChoice& one = out.choices.front();
        // Index and finish reason lie outside the delta, in bytes just found equal, so the stored
        // values still hold.
        one.index = index_;
        one.delta = OpenAiDelta{};
        one.logprobs.reset();
        one.finish_reason = finish_reason_;
        out.usage.reset();
        TextReader in(middle);
        in.rewind(TextReader::Mark{middle.data(), depth_});
        // If the middle is not exactly one readable delta, control falls through to the full
        // reading, which resets the record.
        if (delta(in, one.delta) && in.finish()) return true;
    }
    DeltaSpan span;
    // Cleared before the full reading, so a chunk that fails or has no delta leaves no old frame
    // in use.
    framed_ = false;
    if (!read_delta_chunk(text, out, span)) return false;
    if (span.begin) {
        const std::size_t begin = static_cast<std::size_t>(span.begin - text.data());
        const std::size_t end = static_cast<std::size_t>(span.end - text.data());
        frame_.assign(text.substr(0, begin));
        frame_.append(text.substr(end));
        head_ = begin;
        depth_ = span.depth;
        index_ = out.choices.front().index;
        finish_reason_ = out.choices.front().finish_reason;
        framed_ = true;
    }
    return true;
}

json::Result<OpenAiChoice> openai_choice_from_value(Value value) { return json::from_value<OpenAiChoice>(value); }
json::Result<OpenAiUsage> openai_usage_from_value(Value value) { return json::from_value<OpenAiUsage>(value); }
json::Result<OpenAiToolCall> openai_tool_call_from_value(Value value) {
    return json::from_value<OpenAiToolCall>(value);
}

// Drops the conversion error, so a caller can pass over a malformed choice.
std::optional<OpenAiChoice> openai_choice_from_value_lenient(const Value& value) {
    auto choice = openai_choice_from_value(value);
    if (!choice) return std::nullopt;
    return std::move(*choice);
}

// Gives nothing for a block that is not a tool call. The arguments are a value in the block but
// text in the record, so they are written out as compact JSON.
std::optional<OpenAiToolCall> openai_tool_call_request_record(const ContentBlock& block) {
    const auto* call = block.get_if<ContentBlock::ToolCall>();
    if (!call) return std::nullopt;
    OpenAiToolCall record;
    record.index = 0;
    record.id = call->id;
    record.type = "function";
    record.function.name = call->name;
    record.function.arguments = write_value_compact(call->arguments);
    return record;
}

std::string write_openai_tool_call(const OpenAiToolCall& call) { return json::to_text(call); }
std::string write_openai_tool(const OpenAiTool& tool) { return json::to_text(tool); }

}  // namespace mavo_ai_llm

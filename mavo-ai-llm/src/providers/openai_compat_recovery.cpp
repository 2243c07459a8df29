// Salvage of chat-completions chunks that failed the strict reading, and the
// settling of tool-call argument texts at the end of a stream.

#include <charconv>
#include <fstream>
#include <sstream>

#include "providers/openai_compat_log.hpp"
#include <mavo_base/text/utf8.hpp>

#include "mavo_ai_llm/providers/openai_compat.hpp"

namespace mavo_ai_llm::openai_compat {

namespace json = mavo_base::json;
namespace utf8 = mavo_base::text;

namespace {

// White space as the salvage patterns' \s knows it: ASCII and the other
// Unicode white-space characters.
std::size_t skip_space(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[pos]);
        // ASCII is settled without decoding. The range from tab to carriage return also takes in
        // line feed, vertical tab and form feed.
        if (c < 0x80) {
            if (c == ' ' || (c >= '\t' && c <= '\r')) {
                ++pos;
                continue;
            }
            return pos;
        }
        // Decodes on a copy of the position, so that pos still points at the start of the
        // character when it is not white space or not valid UTF-8.
        std::size_t next = pos;
        auto ch = utf8::next_char(s, next);
        if (!ch || !utf8::is_white_space(*ch)) return pos;
        pos = next;
    }
    return pos;
}

// The literal `key` (with its quotes) followed by \s*:\s* ; the position
// after it, or npos.
std::size_t after_key(std::string_view s, std::size_t at, std::string_view key) {
    std::size_t p = at + key.size();
    p = skip_space(s, p);
    // Without a colon the match was not a key, for example the same word standing as a value, and
    // the callers go on to the next occurrence.
    if (p >= s.size() || s[p] != ':') return std::string_view::npos;
    // May return s.size() when the text ends after the colon, so callers check the range before
    // they read.
    return skip_space(s, p + 1);
}

// "key"\s*:\s*"((?:[^"\\]|\\.)*)" : first match, group 1.
std::optional<std::string_view> match_escaped_string(std::string_view s, std::string_view key) {
    // Each failed attempt restarts one byte after the last find, so an early occurrence that does
    // not fit the pattern does not hide a later one.
    for (std::size_t at = s.find(key); at != std::string_view::npos; at = s.find(key, at + 1)) {
        std::size_t p = after_key(s, at, key);
        if (p == std::string_view::npos || p >= s.size() || s[p] != '"') continue;
        std::size_t start = ++p;
        bool ok = false;
        while (p < s.size()) {
            char c = s[p];
            if (c == '"') {
                ok = true;
                break;
            }
            if (c == '\\') {
                // '.' does not take a line feed.
                if (p + 1 >= s.size() || s[p + 1] == '\n') break;
                // Steps over the backslash and the character after it together, so an escaped
                // quote does not end the string.
                p += 2;
                continue;
            }
            ++p;
        }
        // The view points into s and holds the text between the quotes with its escapes still
        // undecoded. An unterminated string leaves ok false and the search goes on.
        if (ok) return s.substr(start, p - start);
    }
    return std::nullopt;
}

// "key"\s*:\s*"([^"]+)" : first match, group 1.
std::optional<std::string_view> match_plain_string(std::string_view s, std::string_view key) {
    for (std::size_t at = s.find(key); at != std::string_view::npos; at = s.find(key, at + 1)) {
        std::size_t p = after_key(s, at, key);
        if (p == std::string_view::npos || p >= s.size() || s[p] != '"') continue;
        std::size_t close = s.find('"', p + 1);
        // An empty value does not count as a match: if a key appears first with an empty string
        // and later with x, the result is x.
        if (close == std::string_view::npos || close == p + 1) continue;
        return s.substr(p + 1, close - p - 1);
    }
    return std::nullopt;
}

// "key"\s*:\s*(\d+) : first match, group 1.
std::optional<std::string_view> match_digits(std::string_view s, std::string_view key) {
    for (std::size_t at = s.find(key); at != std::string_view::npos; at = s.find(key, at + 1)) {
        std::size_t p = after_key(s, at, key);
        if (p == std::string_view::npos) continue;
        std::size_t q = p;
        while (q < s.size() && s[q] >= '0' && s[q] <= '9') ++q;
        // At least one digit must follow directly, so a quoted or negative number does not match.
        if (q == p) continue;
        return s.substr(p, q - p);
    }
    return std::nullopt;
}

// Gives nullptr both for a missing member and for a v that is not an object, so lookups can be
// chained without a type test. A member that is present but null gives a valid pointer, which is
// why callers also check the type. The pointer refers into v and must not outlive it.
const Value* member(const Value& v, const char* name) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
}

// Counts every brace, including those inside strings, so the result is a hint about the structure
// rather than a parse.
std::pair<std::size_t, std::size_t> brace_counts(std::string_view s) {
    std::size_t open = 0, close = 0;
    for (char c : s) {
        if (c == '{') ++open;
        else if (c == '}') ++close;
    }
    return {open, close};
}

bool reads_as_json(std::string_view text) { return json::parse(text).has_value(); }

}  // namespace

// ---------------------------------------------------------------------------

std::vector<OpenAiToolCall> recover_tool_calls(std::string_view payload) {
    // Two stages: if the payload is valid JSON with a tool_calls array, the calls are read member
    // by member; otherwise one call is searched for in the raw text.
    auto parsed = json::parse(payload);
    if (parsed) {
        const Value* choices = member(*parsed, "choices");
        if (choices && choices->is_array() && !choices->empty()) {
            const Value* delta = member((*choices)[0], "delta");
            const Value* calls = delta ? member(*delta, "tool_calls") : nullptr;
            if (calls && calls->is_array()) {
                std::vector<OpenAiToolCall> out;
                for (const Value& element : *calls) {
                    // The strict reader goes first. An element it rejects is rebuilt from the
                    // members that do have the expected type, and one without a function object is
                    // dropped.
                    if (auto call = openai_tool_call_from_value(element)) {
                        out.push_back(std::move(*call));
                        continue;
                    }
                    const Value* function = member(element, "function");
                    if (!function || !function->is_object()) continue;
                    OpenAiToolCall call;
                    const Value* index = member(element, "index");
                    if (index && index->is_number_unsigned())
                        call.index = static_cast<std::uint32_t>(index->get<std::uint64_t>());
                    else if (index && index->is_number_integer() && index->get<std::int64_t>() >= 0)
                        call.index = static_cast<std::uint32_t>(index->get<std::int64_t>());
                    const Value* id = member(element, "id");
                    if (id && id->is_string() && !id->get_ref<const std::string&>().empty())
                        call.id = id->get<std::string>();
                    const Value* type = member(element, "type");
                    // A missing or non-string type becomes function, while an empty string leaves
                    // the field at its default.
                    if (!type || !type->is_string()) call.type = "function";
                    else if (!type->get_ref<const std::string&>().empty()) call.type = type->get<std::string>();
                    const Value* name = member(*function, "name");
                    if (name && name->is_string() && !name->get_ref<const std::string&>().empty())
                        call.function.name = name->get<std::string>();
                    const Value* args = member(*function, "arguments");
                    if (args && args->is_string()) call.function.arguments = args->get<std::string>();
                    out.push_back(std::move(call));
                }
                // Returns even when no element could be used, so the text search does not run once
                // a tool_calls array was found.
                return out;
            }
        }
    }

    // The text search needs both arguments and a non-empty name; without either one there is no
    // call to report. The keys are searched over the whole payload, with no regard to nesting, and
    // at most one call results.
    auto args = match_escaped_string(payload, "\"arguments\"");
    if (!args) return {};
    auto name = match_plain_string(payload, "\"name\"");
    if (!name) return {};
    OpenAiToolCall call;
    if (auto digits = match_digits(payload, "\"index\"")) {
        std::uint32_t index = 0;
        auto [ptr, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), index);
        // Digits that do not fit 32 bits, such as 4294967296, give index 0.
        call.index = (ec == std::errc() && ptr == digits->data() + digits->size()) ? index : 0;
    }
    if (auto id = match_plain_string(payload, "\"id\"")) call.id = std::string(*id);
    call.type = "function";
    call.function.name = std::string(*name);
    call.function.arguments = std::string(*args);
    return {std::move(call)};
}

std::optional<std::string> recover_args_regex(std::string_view payload) {
    // A complete but empty string also matches here and gives an empty result, which differs from
    // nullopt.
    if (auto args = match_escaped_string(payload, "\"arguments\"")) return std::string(*args);
    // A payload cut short inside the arguments string: take what follows the
    // opening quote up to an unescaped quote or the end of the payload.
    constexpr std::string_view literal = "\"arguments\":";
    // This literal includes the colon, so unlike the pattern above it allows no white space before
    // it.
    std::size_t at = payload.find(literal);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t p = skip_space(payload, at + literal.size());
    if (p >= payload.size() || payload[p] != '"') return std::nullopt;
    std::size_t start = ++p;
    while (p < payload.size() && payload[p] != '"') p += payload[p] == '\\' ? 2 : 1;
    // A backslash as the last byte moves p two places and thus one past the end; this brings it
    // back before the length is computed.
    p = std::min(p, payload.size());
    // A payload cut right after the opening quote has nothing to recover.
    if (p == start) return std::nullopt;
    return std::string(payload.substr(start, p - start));
}

// Reads the envelope member by member, where a missing or wrongly typed member leaves its default
// instead of failing the whole chunk. The choices come from the caller, and those inside value are
// not looked at.
OpenAiStreamResponse lenient_stream_response(const Value& value, std::vector<OpenAiChoice> choices) {
    OpenAiStreamResponse out;
    auto text = [&](const char* name) -> std::string {
        const Value* m = member(value, name);
        return m && m->is_string() ? m->get<std::string>() : std::string();
    };
    out.id = text("id");
    out.object = text("object");
    out.model = text("model");
    if (const Value* created = member(value, "created")) {
        if (created->is_number_unsigned()) out.created = created->get<std::uint64_t>();
        else if (created->is_number_integer() && created->get<std::int64_t>() >= 0)
            out.created = static_cast<std::uint64_t>(created->get<std::int64_t>());
    }
    if (const Value* fp = member(value, "system_fingerprint"); fp && fp->is_string())
        out.system_fingerprint = fp->get<std::string>();
    if (const Value* usage = member(value, "usage")) {
        // Usage that its own reader rejects is left out, so record() then keeps the tally it
        // already has.
        if (auto read = openai_usage_from_value(*usage)) out.usage = std::move(*read);
    }
    out.choices = std::move(choices);
    return out;
}

OpenAiStreamResponse fallback_stream_response(std::string_view payload, std::string_view model_id,
                                              std::vector<OpenAiChoice> choices) {
    // model_id is used just for a payload that is not JSON. Once it parses, the model comes from
    // the payload and stays empty if it is missing there.
    if (auto parsed = json::parse(payload)) return lenient_stream_response(*parsed, std::move(choices));
    OpenAiStreamResponse out;
    out.model = std::string(model_id);
    out.choices = std::move(choices);
    return out;
}

// ---------------------------------------------------------------------------

std::optional<std::string> extract_complete_args(std::string_view text, std::size_t index, std::string_view prefix,
                                                 std::string_view secret) {
    if (text.empty()) return std::nullopt;
    std::string_view t = utf8::trim(text);
    // Text that parses as a whole is returned trimmed, whatever its type; it need not be an
    // object.
    if (reads_as_json(t)) return std::string(t);
    std::size_t first = t.find('{');
    if (first == std::string_view::npos) {
        OC_LOG_ERROR(log_target, "[{}] Tool args[{}] does NOT start with '{{': '{}'", prefix, index,
                     redact_secret(t, secret));
        return std::nullopt;
    }
    // Scans for the brace that closes the first one. In the text note {"a":{"b":1}} end the depth
    // goes 1, 2, 1, 0, and the object between the two words is returned. Braces inside strings are
    // not counted, so {"a":"}"} ends at its last brace.
    int depth = 0;
    bool in_string = false;
    bool escape = false;
    for (std::size_t p = first; p < t.size(); ++p) {
        char c = t[p];
        if (escape) {
            escape = false;
            continue;
        }
        if (c == '"') {
            in_string = !in_string;
        } else if (c == '\\') {
            escape = true;
        } else if (!in_string && c == '{') {
            ++depth;
        } else if (!in_string && c == '}') {
            --depth;
            if (depth == 0) {
                std::string_view candidate = t.substr(first, p - first + 1);
                // Balanced braces do not prove valid JSON, so the candidate is parsed before it is
                // returned.
                if (reads_as_json(candidate)) {
                    OC_LOG_INFO(log_target, "[{}] Extracted complete JSON[{}] (len: {} from {})", prefix, index,
                                  candidate.size(), t.size());
                    return std::string(candidate);
                }
                depth = 0;
                escape = false;
            }
        }
    }
    auto [open, close] = brace_counts(t);
    OC_LOG_ERROR(log_target, "[{}] Tool args[{}] is incomplete: {{ count={}, }} count={}, total_len={}", prefix,
                   index, open, close, t.size());
    OC_LOG_ERROR(log_target, "[{}] Full args preview (first 500 chars): '{}'", prefix,
                   redact_secret(utf8::truncate_chars(t, 500), secret));
    return std::nullopt;
}

// Rebuilds the argument text for one index by reading the saved stream again from its start and
// joining the matching pieces in file order.
std::optional<std::string> read_back_raw_args(const std::filesystem::path& raw_file, std::uint32_t index) {
    std::ifstream in(raw_file, std::ios::binary);
    std::string text;
    if (in) {
        std::ostringstream ss;
        ss << in.rdbuf();
        text = std::move(ss).str();
    }
    if (!in || !utf8::is_valid_utf8(text)) {
        // Used when opening or reading failed; errno may be zero even then, and EIO stands in so
        // that the log has a reason.
        std::error_code ec(errno ? errno : EIO, std::generic_category());
        std::string reason = in ? std::string("stream did not contain valid UTF-8") : ec.message();
        OC_LOG_WARN(log_target, "[OPENAI_COMPAT] Failed to read raw SSE: {}", reason);
        return std::nullopt;
    }
    std::string out;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // The last line needs no line feed: it is taken whole, and the empty rest ends the loop.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() < 6 || !line.starts_with("data: ")) continue;
        // The end marker is not JSON, so it is passed over before the chunk reader sees it.
        if (utf8::trim(line) == "data: [DONE]") continue;
        auto chunk = read_openai_stream_response(line.substr(6));
        // Unreadable chunks are skipped, so one bad line does not lose the pieces around it.
        if (!chunk || chunk->choices.empty()) continue;
        const auto& calls = chunk->choices.front().delta.tool_calls;
        if (!calls) continue;
        for (const auto& call : *calls)
            if (call.index == index) out += call.function.arguments;
    }
    // Empty when no piece matched, as opposed to nullopt for a file that could not be read.
    // resolve_tool_arguments treats both as no arguments.
    return out;
}

Value resolve_tool_arguments(std::string_view a, std::uint32_t i, bool verbose,
                             const std::optional<std::filesystem::path>& raw_file, std::string_view secret) {
    // With no text at all, the saved stream is the one remaining source. What it yields must parse
    // as it stands, since the extraction and brace repair below apply to non-empty input.
    if (a.empty()) {
        if (!raw_file) return Value::object();
        OC_LOG_WARN(log_target, "[OPENAI_COMPAT] Tool args[{}] is empty, attempting recovery", i);
        auto r = read_back_raw_args(*raw_file, i);
        if (!r || r->empty()) return Value::object();
        OC_LOG_INFO(log_target, "[OPENAI_COMPAT] Recovered {} chars for tool args[{}]", r->size(), i);
        auto parsed = json::parse(*r);
        if (parsed) return std::move(*parsed);
        OC_LOG_WARN(log_target, "[OPENAI_COMPAT] Recovered args still invalid: {}", parsed.error().message);
        return Value::object();
    }

    std::string_view t = utf8::trim(a);
    auto [opens, closes] = brace_counts(a);
    if (verbose) {
        OC_LOG_DEBUG(log_target,
                       "[OPENAI_COMPAT] Args[{}] - starts_with{{: {}, ends_with}}: {}, braces: {{ count={}, }} "
                       "count={}",
                       i, t.starts_with('{'), t.ends_with('}'), opens, closes);
    }
    // This check and the next one write to the log but do not decide anything. A value such as 42
    // is reported here and still returned, because it parses.
    if (!t.starts_with('{')) OC_LOG_ERROR(log_target, "[OPENAI_COMPAT] Tool args does NOT start with '{{': '{}'",
                                              redact_secret(a, secret));
    if (opens != closes)
        OC_LOG_ERROR(log_target, "[OPENAI_COMPAT] Tool args has mismatched braces: {} open, {} close", opens, closes);

    auto parsed = json::parse(a);
    if (parsed) return std::move(*parsed);
    OC_LOG_WARN(log_target, "[OPENAI_COMPAT] Failed to parse tool arguments: error={}, args='{}'",
                  parsed.error().message, redact_secret(a, secret));
    // Tried before the repair, so that a complete object with stray text around it is used as it
    // is instead of being padded with braces.
    if (auto c = extract_complete_args(a, i, "OPENAI_COMPAT", secret)) {
        auto extracted = json::parse(*c);
        if (extracted) return std::move(*extracted);
        OC_LOG_ERROR(log_target, "[OPENAI_COMPAT] Failed to parse extracted JSON: '{}', error: {}",
                     redact_secret(*c, secret),
                       extracted.error().message);
        return Value::object();
    }
    // Handles text cut off between values: {"a":{"b":1} has two opening braces and one closing, so
    // one is added and the result parses. A cut inside a string still fails to parse.
    if (opens > closes) {
        std::string repaired(a);
        repaired.append(opens - closes, '}');
        auto fixed = json::parse(repaired);
        if (fixed) {
            OC_LOG_INFO(log_target, "[OPENAI_COMPAT] Fixed args by adding {} closing braces", opens - closes);
            return std::move(*fixed);
        }
    }
    // An empty object is the last resort, so the caller gets a value for ToolCallEnd even for
    // input of nothing but spaces.
    return Value::object();
}

}  // namespace mavo_ai_llm::openai_compat

/*
 * Text helpers for the planner: they shorten prompt text, pull the answer and its JSON object out
 * of a model conversation, and turn free text into slugs and tags. They keep no state between
 * calls. Slugs and tags both walk the input one character at a time through next_char, which moves
 * the position forward, but differ in what they keep: slugs are reduced to ASCII, while tags
 * retain letters and digits of other scripts.
 */
#include "mavo_ai_core/wiki/planner/text.hpp"

#include <unicode/uchar.h>

#include <unordered_set>

#include "mavo_base/text/utf8.hpp"

namespace mavo_ai_core::wiki::planner {

namespace text = mavo_base::text;
using mavo_ai_llm::LlmRole;

// The limit applies to the kept text, so a shortened result is longer than max_chars by the mark.
// Comparing byte sizes is enough to tell whether anything was cut.
std::string truncate_chars(std::string_view s, std::size_t max_chars) {
    std::string_view head = text::truncate_chars(s, max_chars);
    if (head.size() == s.size()) return std::string(s);
    std::string out;
    out.reserve(head.size() + kTruncatedMark.size());
    out.append(head);
    out.append(kTruncatedMark);
    return out;
}

// Uses only the latest assistant message, even if it has no text, and never falls back to an
// earlier one. Thinking is included with the text, one block per line: thinking "a" followed by
// text "b" gives "a\nb".
std::string last_assistant_text(const std::vector<mavo_ai_llm::LlmMessage>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role != LlmRole::Assistant) continue;
        std::string out;
        bool first = true;
        for (const auto& block : it->content) {
            const std::string* piece = nullptr;
            if (auto t = block.get_if<mavo_ai_llm::TextContent>()) piece = &t->text;
            else if (auto th = block.get_if<mavo_ai_llm::ThinkingContent>()) piece = &th->thinking;
            if (!piece) continue;
            if (!first) out += '\n';
            out += *piece;
            first = false;
        }
        return out;
    }
    return {};
}

// Returns the first balanced top-level object as a view into reply, without checking that it is
// valid JSON. Braces inside strings do not count, so for x {"a":"}"} y the result is {"a":"}"}. A
// reply that ends before the object closes gives none.
std::optional<std::string_view> extract_json_object(std::string_view reply) {
    // Bytes are enough: every character that matters is ASCII, and no byte of
    // a multi-byte UTF-8 character is ASCII.
    bool in_string = false;
    bool escaped = false;
    std::size_t depth = 0;
    std::optional<std::size_t> start;
    for (std::size_t i = 0; i < reply.size(); ++i) {
        const char c = reply[i];
        // Skips the character after a backslash, so an escaped quote does not end the string.
        if (escaped) {
            escaped = false;
            continue;
        }
        if (in_string && c == '\\') {
            escaped = true;
            continue;
        }
        if (c == '"') {
            in_string = !in_string;
            continue;
        }
        if (in_string) continue;
        if (c == '{') {
            if (!start) start = i;
            ++depth;
        } else if (c == '}') {
            // A closing brace before any opening one is ignored; decrementing here would wrap the
            // unsigned depth.
            if (depth == 0) continue;
            if (--depth == 0) return reply.substr(*start, i - *start + 1);
        }
    }
    return std::nullopt;
}

// Each run of other characters becomes one hyphen, and hyphens at the ends are removed: "Hello,
// World!" gives "hello-world".
std::string slugify(std::string_view title) {
    std::string out;
    bool separated = false;
    std::size_t pos = 0;
    while (pos < title.size()) {
        auto c = text::next_char(title, pos);
        if (c && *c < 0x80 && ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9'))) {
            char ch = static_cast<char>(*c);
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            out += ch;
            separated = false;
        } else if (!separated) {
            out += '-';
            separated = true;
        }
    }
    std::size_t b = out.find_first_not_of('-');
    // A title without ASCII letters or digits, such as one written wholly in Chinese, gets this
    // fixed name instead of an empty slug.
    if (b == std::string::npos) return "imported-source";
    std::size_t e = out.find_last_not_of('-');
    out = out.substr(b, e - b + 1);
    // Cutting by bytes cannot split a character, as the slug is pure ASCII.
    if (out.size() > 80) out.resize(80);
    return out;
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(cp);
    // Covers digits and numbers that are not alphabetic, such as the superscript '²'.
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

std::string line_feeds_to_spaces(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\n') c = ' ';
    return out;
}

// Cleans tags in order and keeps at most 12 distinct ones. Unlike slugify it does not merge
// separators: "##C++ Tips" becomes "c---tips".
std::vector<std::string> normalize_tags(const std::vector<std::string>& tags) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& tag : tags) {
        if (out.size() >= 12) break;
        std::string_view t = text::trim(tag);
        while (!t.empty() && t.front() == '#') t.remove_prefix(1);
        std::string mapped;
        std::size_t pos = 0;
        while (pos < t.size()) {
            const std::size_t here = pos;
            auto c = text::next_char(t, pos);
            if (c && is_alphanumeric(*c)) {
                if (*c >= U'A' && *c <= U'Z') mapped += static_cast<char>(*c - U'A' + U'a');
                else mapped.append(t.substr(here, pos - here));
            } else if (c && (*c == U'-' || *c == U'/' || *c == U'_')) {
                mapped += static_cast<char>(*c);
            } else {
                mapped += '-';
            }
        }
        std::size_t b = mapped.find_first_not_of('-');
        if (b == std::string::npos) continue;
        std::size_t e = mapped.find_last_not_of('-');
        mapped = mapped.substr(b, e - b + 1);
        // Duplicates are found after mapping, so "#AI" and "ai" count as one tag, and the first
        // keeps its place.
        if (!seen.insert(mapped).second) continue;
        out.push_back(std::move(mapped));
    }
    return out;
}

}  // namespace mavo_ai_core::wiki::planner

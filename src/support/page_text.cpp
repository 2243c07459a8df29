/*
 * Prepares tool values for display by unwrapping reports from their JSON and by shortening long
 * texts. readable_result_for_page replaces a rendering with its content and notes, and
 * bounded_for_page walks a value and cuts each long string through bounded_text_for_page.
 * Unwrapping has to come before bounding, because a rendering with the cut note in its middle no
 * longer parses as JSON. Inputs are left untouched; each function returns a new value.
 */
#include "src/support/page_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace mavo_agent_lib {

namespace {

// A cut moved back to the start of the character it lands in.
std::size_t char_start(std::string_view text, std::size_t pos) {
    while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    // UTF-8 continuation bytes have the form 10xxxxxx, so stepping back over them reaches a lead
    // byte and no character is split.
    return pos;
}

}  // namespace

std::string bounded_text_for_page(std::string_view text) {
    // The limit counts bytes, and a text of exactly that size passes whole.
    if (text.size() <= kPageTextLimit) return std::string(text);
    // More of the head than of the tail: a listing or a file is read from
    // its start; the tail holds how a command ended.
    const std::size_t head_end = char_start(text, kPageTextLimit * 5 / 8);
    // For 100000 bytes of ASCII, the head ends at 40960 and the tail starts at 75424, leaving out
    // 34464 bytes. The two kept parts add up to about the limit and the note comes on top, so a
    // second pass over the result would cut it again.
    const std::size_t tail_start = char_start(text, text.size() - kPageTextLimit * 3 / 8);
    const std::string_view left_out = text.substr(head_end, tail_start - head_end);
    const auto lines = std::count(left_out.begin(), left_out.end(), '\n');
    return fmt::format("{}\n\n[... {} bytes ({} lines) of {} left out here; the whole text is kept in the session "
                       "file ...]\n\n{}",
                       text.substr(0, head_end), left_out.size(), lines, text.size(), text.substr(tail_start));
}

mavo_base::json::Value bounded_for_page(const mavo_base::json::Value& value) {
    using mavo_base::json::Value;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        return text.size() <= kPageTextLimit ? value : Value(bounded_text_for_page(text));
    }
    if (value.is_object()) {
        Value out = Value::object();
        // Only values are bounded; the object's keys are kept whole.
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = bounded_for_page(it.value());
        return out;
    }
    if (value.is_array()) {
        Value out = Value::array();
        for (const auto& item : value) out.push_back(bounded_for_page(item));
        return out;
    }
    return value;
}

namespace {

// The text a rendering stands for, when `text` is one.
std::optional<std::string> rendering_text(const std::string& text) {
    const auto start = text.find_first_not_of(" \t\r\n");
    // Cheap tests first, so that ordinary output, however long, is not parsed as JSON.
    if (start == std::string::npos || text[start] != '{' || text.find("\"format\"") == std::string::npos)
        return std::nullopt;
    // With exceptions turned off, bad JSON gives a discarded value, which the is_object test below
    // turns away.
    const auto value = mavo_base::json::Value::parse(text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    const auto content = value.find("content");
    const auto format = value.find("format");
    if (content == value.end() || !content->is_string() || format == value.end() || !format->is_string())
        return std::nullopt;
    std::string out = content->get<std::string>();
    const auto notes = value.find("notes");
    if (notes != value.end() && notes->is_array()) {
        bool first = true;
        for (const auto& note : *notes) {
            if (!note.is_string()) continue;
            // A blank line parts the notes from the content, and single line breaks part the
            // notes: content "R" with notes "a" and "b" gives "R", an empty line, "a", "b". Notes
            // that are not text are skipped without using up the blank line.
            out += first ? "\n\n" : "\n";
            out += note.get_ref<const std::string&>();
            first = false;
        }
    }
    return out;
}

}  // namespace

mavo_base::json::Value readable_result_for_page(const mavo_base::json::Value& result) {
    if (!result.is_object()) return result;
    const auto content = result.find("content");
    if (content == result.end()) return result;
    // The agent hands results over with their text joined; a list of text
    // blocks is read the same way.
    if (content->is_string()) {
        auto readable = rendering_text(content->get_ref<const std::string&>());
        if (!readable) return result;
        mavo_base::json::Value out = result;
        out["content"] = std::move(*readable);
        return out;
    }
    if (!content->is_array()) return result;
    mavo_base::json::Value out = result;
    // Each block is judged alone, so renderings and plain text may be mixed in one list; the edits
    // go into the copy.
    for (auto& block : out["content"]) {
        // The object test guards value(), which throws on other JSON types.
        if (!block.is_object() || block.value("type", std::string()) != "text") continue;
        const auto text = block.find("text");
        if (text == block.end() || !text->is_string()) continue;
        if (auto readable = rendering_text(text->get_ref<const std::string&>())) *text = std::move(*readable);
    }
    return out;
}

}  // namespace mavo_agent_lib

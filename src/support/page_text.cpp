#include "src/support/page_text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace mavo_agent_lib {

namespace {

// A cut moved back to the start of the character it lands in.
std::size_t char_start(std::string_view text, std::size_t pos) {
    while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    return pos;
}

}  // namespace

std::string bounded_text_for_page(std::string_view text) {
    if (text.size() <= kPageTextLimit) return std::string(text);
    // More of the head than of the tail: a listing or a file is read from
    // its start; the tail holds how a command ended.
    const std::size_t head_end = char_start(text, kPageTextLimit * 5 / 8);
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

}  // namespace mavo_agent_lib

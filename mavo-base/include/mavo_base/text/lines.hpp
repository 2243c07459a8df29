#pragma once

// Splitting text into lines and trimming a chosen set of ASCII bytes: the
// plain byte-level helpers that protocol, log and file parsers share. For
// Unicode white space see utf8.hpp's trim.

#include <string_view>
#include <vector>

namespace mavo_base::text {

enum class CarriageReturn { Drop, Keep };

// The lines of `text`, split at "\n" without it; a final line feed adds no
// empty line. With CarriageReturn::Drop a "\r" just before a line feed goes
// too (a last line with no line feed keeps whatever it ends with).
std::vector<std::string_view> split_lines(std::string_view text, CarriageReturn cr = CarriageReturn::Drop);

// HTTP's optional white space: space and tab.
inline constexpr std::string_view kSpaceTab = " \t";
// What C's isspace takes in the "C" locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `s` without the bytes of `chars` at its start, its end, or both.
constexpr std::string_view trim_start_of(std::string_view s, std::string_view chars) noexcept {
    const auto first = s.find_first_not_of(chars);
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
}
constexpr std::string_view trim_end_of(std::string_view s, std::string_view chars) noexcept {
    const auto last = s.find_last_not_of(chars);
    return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}
constexpr std::string_view trim_of(std::string_view s, std::string_view chars) noexcept {
    return trim_end_of(trim_start_of(s, chars), chars);
}

// True when `s` ends with `suffix`: the standard's test, callable on anything
// that converts to a string view.
constexpr bool ends_with(std::string_view s, std::string_view suffix) noexcept { return s.ends_with(suffix); }

}  // namespace mavo_base::text

#pragma once

// ASCII letter case: "A" to "Z" and "a" to "z" only, every other byte left
// as it is, whatever the locale. For names that protocols, file endings and
// settings spell in ASCII (header names, charsets, "PNG", "Error"); for
// Unicode text see utf8.hpp's to_lower.

#include <string>
#include <string_view>

namespace mavo_base::text {

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` with its ASCII capitals lowered.
inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The same bytes but for ASCII letter case.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace mavo_base::text

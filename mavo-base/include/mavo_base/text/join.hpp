#pragma once

// Joining pieces of text with a separator.

#include <string>
#include <string_view>

namespace mavo_base::text {

// The items with `sep` between each two (strings or string views).
template <class Items>
std::string join(const Items& items, std::string_view sep) {
    std::string out;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += sep;
        out += item;
        first = false;
    }
    return out;
}

}  // namespace mavo_base::text

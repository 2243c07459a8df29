/*
 * Cuts text at newlines into views of the caller's buffer, which must outlive them.
 */
#include "mavo_base/text/lines.hpp"

#include <algorithm>

namespace mavo_base::text {

std::vector<std::string_view> split_lines(std::string_view text, CarriageReturn cr) {
    std::vector<std::string_view> lines;
    // Counted first: growing a list of millions of lines copies it again and again.
    lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::size_t start = 0;
    // A final newline opens no extra line: "a\n\nb\n" gives "a", "" and "b", and empty text gives
    // no lines.
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            // A last line without a newline keeps its trailing \r even under Drop.
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, nl - start);
        if (cr == CarriageReturn::Drop && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

}  // namespace mavo_base::text

#pragma once

// Where a YAML front matter stands among a text's lines: between two lines
// that read "---" once trimmed of Unicode white space. The one reading of
// front matter delimiters that pages and skills share.

#include <cstddef>
#include <optional>
#include <string_view>

#include "mavo_base/text/utf8.hpp"

namespace mavo_ai_core {

struct FrontMatterLines {
    std::size_t open = 0;               // the index of the opening "---" line
    std::optional<std::size_t> close;   // the closing one; none when it never closes
};

enum class FrontMatterStart {
    FirstLine,  // only a "---" first line opens one (a page)
    AnyLine,    // the first "---" line opens one, whatever stands before it (a skill)
};

inline bool is_front_matter_delimiter(std::string_view line) { return mavo_base::text::trim(line) == "---"; }

// The first front matter of `lines` (a list of std::string or
// std::string_view), closed or not; none when no line opens one.
template <class Lines>
std::optional<FrontMatterLines> find_front_matter(const Lines& lines, FrontMatterStart start) {
    std::size_t open = 0;
    while (open < lines.size() && !is_front_matter_delimiter(lines[open])) {
        if (start == FrontMatterStart::FirstLine) return std::nullopt;
        ++open;
    }
    if (open == lines.size()) return std::nullopt;
    FrontMatterLines out{open, std::nullopt};
    for (std::size_t i = open + 1; i < lines.size(); ++i) {
        if (is_front_matter_delimiter(lines[i])) {
            out.close = i;
            break;
        }
    }
    return out;
}

}  // namespace mavo_ai_core

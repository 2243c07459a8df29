#pragma once
// Running a fixed pattern over a whole text: successive non-overlapping
// matches from left to right, each search resuming where the previous match
// ended (one character further after an empty match).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mavo_base/regex/regex.hpp"

namespace code_analyzer::patterns {

using Groups = std::vector<std::optional<mavo_base::regex::Match>>;

// Compiles a fixed pattern (they always compile; a failure is a fault).
mavo_base::regex::Regex compile(std::string_view pattern);

// Calls fn(groups) for every match; a match that cannot complete (a limit
// reached) ends the scan.
template <class Fn>
void for_each(const mavo_base::regex::Regex& re, std::string_view text, Fn&& fn) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto r = re.captures(text, pos);
        if (!r || !*r) return;
        const Groups& g = **r;
        fn(g);
        const auto& whole = *g[0];
        if (whole.end > whole.start) {
            pos = whole.end;
        } else {
            // Step over one whole character.
            pos = whole.end + 1;
            while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
        }
    }
}

// The text of group i, empty when it took no part.
inline std::string_view group(const Groups& g, std::string_view text, std::size_t i) {
    if (i >= g.size() || !g[i]) return {};
    return text.substr(g[i]->start, g[i]->end - g[i]->start);
}
inline bool took_part(const Groups& g, std::size_t i) { return i < g.size() && g[i].has_value(); }

// 1 plus the line feeds before byte `pos`.
std::uint64_t line_at(std::string_view text, std::size_t pos);

// line_at for positions that mostly come in ascending order (the matches of
// one pattern): counts on from the previous position instead of from 0.
class LineCounter {
public:
    explicit LineCounter(std::string_view text) : text_(text) {}
    std::uint64_t at(std::size_t pos);

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::uint64_t line_ = 1;
};

}  // namespace code_analyzer::patterns

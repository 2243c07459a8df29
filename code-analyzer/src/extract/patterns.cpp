#include "extract/patterns.hpp"

#include <algorithm>
#include <stdexcept>

namespace code_analyzer::patterns {

mavo_base::regex::Regex compile(std::string_view pattern) {
    auto r = mavo_base::regex::Regex::compile(pattern);
    if (!r) throw std::logic_error("fixed pattern does not compile: " + r.error().to_string());
    return std::move(*r);
}

std::uint64_t line_at(std::string_view text, std::size_t pos) {
    pos = std::min(pos, text.size());
    return 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}

std::uint64_t LineCounter::at(std::size_t pos) {
    pos = std::min(pos, text_.size());
    if (pos < pos_) {
        pos_ = 0;
        line_ = 1;
    }
    line_ += static_cast<std::uint64_t>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                                   text_.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
    pos_ = pos;
    return line_;
}

}  // namespace code_analyzer::patterns

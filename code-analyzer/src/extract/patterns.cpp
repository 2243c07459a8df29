#include "extract/patterns.hpp"

#include <algorithm>
#include <stdexcept>

namespace code_analyzer::patterns {

mavo_base::regex::Regex compile(std::string_view pattern) {
    // The texts are whole files, checked as UTF-8 once when read; checking
    // them again at every match would make a file's scan quadratic.
    mavo_base::regex::RegexOptions options;
    options.allow_invalid_utf = true;
    auto r = mavo_base::regex::Regex::compile(pattern, options);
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

#pragma once

// Path patterns as the file tools and the code analyzer write them, matched
// against a whole path (anchored at both ends), case-sensitively:
//
//   ordinary character   itself; "/" and "\" each match either separator
//   ?                    any one character, a separator included
//   *                    any run of characters, separators included
//   **                   as a whole path component ("**", "**/x", "x/**/y",
//                        "x/**"): any number of folders, none included
//   [abc] [a-z]          one character of the set or range
//   [!abc] [!a-z]        one character not in the set or range; "]" right
//                        after "[" or "[!" belongs to the set, "-" first or
//                        last is literal
//   {a,b}                one of the alternatives (only when enabled)
//
// A leading "." of a name needs no literal dot.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace mavo_base::glob {

inline constexpr std::string_view kRecursiveComponentText =
    "recursive wildcards must form a single path component";
inline constexpr std::string_view kWildcardRunText = "wildcards are either regular `*` or recursive `**`";
inline constexpr std::string_view kInvalidRangeText = "invalid range pattern";
inline constexpr std::string_view kUnclosedAlternativesText = "unclosed alternative group";
inline constexpr std::string_view kNestedAlternativesText = "nested alternative groups are not allowed";

struct GlobError {
    // Position of the fault, in characters from 0.
    std::size_t position = 0;
    std::string reason;
    // "Pattern syntax error near position {}: {}"
    std::string to_string() const;
};

struct GlobOptions {
    // "{a,b}" chooses between alternatives; when off, braces are ordinary
    // characters.
    bool alternatives = false;
};

class Glob {
public:
    static std::expected<Glob, GlobError> compile(std::string_view pattern, const GlobOptions& options = {});

    // Whether the whole text matches. Text that is not valid UTF-8 never
    // matches.
    bool matches(std::string_view text) const;
    const std::string& pattern() const noexcept { return pattern_; }

private:
    struct Impl;
    std::string pattern_;
    std::shared_ptr<const Impl> impl_;
};

}  // namespace mavo_base::glob

#pragma once

// Perl-style regular expressions over UTF-8 text (PCRE2 with UTF and Unicode
// properties, JIT-compiled when the platform allows). Every match runs under
// a match limit, so a pattern that would backtrack without end fails that one
// match with an error instead of hanging.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavo_base::regex {

// A pattern that does not compile: the engine's message and the offset (in
// bytes) where it stopped.
struct RegexError {
    std::string message;
    std::size_t offset = 0;
    // "regex parse error at offset N: message"
    std::string to_string() const;
};

// A match that could not be completed: a limit was reached, or the engine
// failed in another way.
struct MatchError {
    enum class Kind { MatchLimit, DepthLimit, Other };
    Kind kind = Kind::Other;
    std::string message;
};

struct RegexOptions {
    bool case_insensitive = false;
    // The pattern is literal text: every metacharacter is escaped.
    bool literal = false;
    // "^" and "$" also match at line starts and ends.
    bool multiline = false;
    // "." also matches a line feed.
    bool dot_all = false;
    // Subjects may hold invalid UTF-8: such bytes never match a character,
    // and no subject check is made before matching. Without it a subject that
    // is not UTF-8 simply does not match.
    bool allow_invalid_utf = false;
    // "$" matches only at the very end of the subject (not before a final
    // line feed).
    bool dollar_end_only = false;
    // Backtracking steps one match may take (PCRE2's own default is 10^7).
    std::uint32_t match_limit = 10'000'000;
    std::uint32_t depth_limit = 1'000'000;
};

struct Match {
    std::size_t start = 0;
    std::size_t end = 0;
};

class Regex {
public:
    static std::expected<Regex, RegexError> compile(std::string_view pattern,
                                                    const RegexOptions& options = {});

    // The first match that starts at or after `start` (a byte offset).
    std::expected<std::optional<Match>, MatchError> find(std::string_view subject,
                                                         std::size_t start = 0) const;
    std::expected<bool, MatchError> is_match(std::string_view subject) const;
    // The first match at or after `start` with its groups: element 0 is the
    // whole match, element i group i (none when it took no part).
    std::expected<std::optional<std::vector<std::optional<Match>>>, MatchError> captures(
        std::string_view subject, std::size_t start = 0) const;
    // The number of a named group "(?P<name>...)", or none.
    std::optional<std::size_t> group_index(std::string_view name) const;

    const std::string& pattern() const noexcept;
    // The text every match must contain, when the pattern is a plain literal
    // matched case-sensitively; callers may search for it with a byte search.
    const std::optional<std::string>& literal() const noexcept;
    // Bytes that every match contains, when the pattern (matched
    // case-sensitively) tells them plainly: a search may first look for them
    // with a byte search and pass over text that lacks them. Empty for most
    // patterns with alternatives, option settings or look-around.
    const std::optional<std::string>& required() const noexcept;

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

private:
    struct Impl;
    explicit Regex(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> impl_;
};

// What Regex::required gives for a pattern compiled case-sensitively.
std::optional<std::string> required_text(std::string_view pattern);

// The pattern with every regular-expression metacharacter escaped.
std::string escape(std::string_view text);

}  // namespace mavo_base::regex

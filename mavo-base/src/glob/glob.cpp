/*
 * Compiles a glob pattern into an anchored regular expression and tests texts against it.
 * Glob::compile splits the pattern into characters, lets a single-use Translator turn them into
 * regex source, compiles that source and stores the result in the Glob, where matches runs it.
 * Translation stops at the first problem and reports its place as an index in characters, not
 * bytes. Both slash kinds count as separators, and "*" and "?" match separators too.
 */
#include "mavo_base/glob/glob.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "mavo_base/regex/regex.hpp"

namespace mavo_base::glob {

namespace {

// The pattern as code points with their byte texts, so positions can be
// reported in characters.
struct Char {
    // A stray continuation byte, or a sequence cut off by the end of the text, is stored as its
    // raw byte value.
    char32_t cp;
    // A view into the string given to split_chars, so that string must outlive the vector.
    std::string_view bytes;
};

std::vector<Char> split_chars(std::string_view s) {
    std::vector<Char> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = 1;
        char32_t cp = b;
        // The lead byte gives the length. For 0xC3 0xA9, n is 2 and cp starts as 0x03; the loop
        // below shifts in 0x29 and yields 0xE9.
        if (b >= 0xF0) { n = 4; cp = b & 0x07; }
        else if (b >= 0xE0) { n = 3; cp = b & 0x0F; }
        else if (b >= 0xC0) { n = 2; cp = b & 0x1F; }
        // Falling back to one byte keeps the loop below from reading past the end of s.
        if (i + n > s.size()) { n = 1; cp = b; }
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back({cp, s.substr(i, n)});
        i += n;
    }
    return out;
}

bool is_sep(char32_t c) { return c == '/' || c == '\\'; }

constexpr std::string_view kSepClass = "[/\\\\]";

void append_class_member(std::string& out, const Char& c) {
    // Unescaped, these characters could close the class, negate it or form a range.
    if (c.cp == '\\' || c.cp == ']' || c.cp == '[' || c.cp == '^' || c.cp == '-') out.push_back('\\');
    out.append(c.bytes);
}

// Walks the characters once. The group state is not reset by run, so an instance serves one call,
// and the referenced vector must outlive it.
class Translator {
public:
    Translator(const std::vector<Char>& chars, bool alternatives) : c_(chars), alternatives_(alternatives) {}

    std::expected<std::string, GlobError> run() {
        // With the closing \z this ties the match to the whole text: "a?" matches "ab" but not
        // "xab".
        std::string out = "\\A(?:";
        std::size_t i = 0;
        const std::size_t n = c_.size();
        while (i < n) {
            const char32_t ch = c_[i].cp;
            if (ch == '*') {
                std::size_t j = i;
                while (j < n && c_[j].cp == '*') ++j;
                const std::size_t run = j - i;
                if (run >= 3) return fail(i, kWildcardRunText);
                if (run == 2) {
                    const bool starts = i == 0 || is_sep(c_[i - 1].cp);
                    const bool ends = j == n || is_sep(c_[j].cp);
                    if (!starts || !ends) return fail(i, kRecursiveComponentText);
                    if (j == n) {
                        out += ".*";
                    } else {
                        // "**/": any number of folders, the separator included.
                        out += "(?:.*";
                        out += kSepClass;
                        out += ")?";
                        ++j;
                    }
                } else {
                    out += ".*";
                }
                i = j;
                continue;
            }
            if (ch == '?') {
                out += ".";
                ++i;
                continue;
            }
            if (is_sep(ch)) {
                out += kSepClass;
                ++i;
                continue;
            }
            if (ch == '[') {
                auto r = set(i, out);
                if (!r) return std::unexpected(r.error());
                i = *r;
                continue;
            }
            // With alternatives off, braces and commas fall through to the escape below and match
            // themselves. Sets are handled earlier, so a comma inside brackets does not split a
            // group.
            if (alternatives_ && ch == '{') {
                if (in_group_) return fail(i, kNestedAlternativesText);
                in_group_ = true;
                group_start_ = i;
                out += "(?:";
                ++i;
                continue;
            }
            if (alternatives_ && in_group_ && ch == ',') {
                out += "|";
                ++i;
                continue;
            }
            if (alternatives_ && in_group_ && ch == '}') {
                in_group_ = false;
                out += ")";
                ++i;
                continue;
            }
            out += regex::escape(c_[i].bytes);
            ++i;
        }
        // Points at the opening brace rather than at the end of the pattern.
        if (in_group_) return fail(group_start_, kUnclosedAlternativesText);
        out += ")\\z";
        return out;
    }

private:
    // Translates the set that opens at i and returns the index after its closing bracket: "[!a-c]"
    // at 0 becomes "[^a-c]" and returns 6. Errors point at i and leave out untouched, because the
    // class is built in a local string first.
    std::expected<std::size_t, GlobError> set(std::size_t i, std::string& out) {
        const std::size_t n = c_.size();
        std::size_t k = i + 1;
        bool negated = false;
        if (k < n && c_[k].cp == '!') {
            negated = true;
            ++k;
        }
        const std::size_t first = k;
        // "]" right after the opening belongs to the set.
        std::size_t close = first < n ? first + 1 : n;
        while (close < n && c_[close].cp != ']') ++close;
        if (first >= n || close >= n) return std::unexpected(GlobError{i, std::string(kInvalidRangeText)});
        std::string cls = negated ? "[^" : "[";
        for (std::size_t p = first; p < close;) {
            // A hyphen makes a range only with a member on both sides. In "[a-]" p is 1 and close
            // is 3, so the test fails and both characters are taken literally.
            if (p + 2 < close && c_[p + 1].cp == '-') {
                if (c_[p].cp > c_[p + 2].cp) return std::unexpected(GlobError{i, std::string(kInvalidRangeText)});
                append_class_member(cls, c_[p]);
                cls.push_back('-');
                append_class_member(cls, c_[p + 2]);
                p += 3;
            } else {
                append_class_member(cls, c_[p]);
                ++p;
            }
        }
        cls.push_back(']');
        out += cls;
        return close + 1;
    }

    std::unexpected<GlobError> fail(std::size_t pos, std::string_view reason) {
        return std::unexpected(GlobError{pos, std::string(reason)});
    }

    const std::vector<Char>& c_;
    bool alternatives_;
    bool in_group_ = false;
    std::size_t group_start_ = 0;
};

}  // namespace

std::string GlobError::to_string() const {
    return fmt::format("Pattern syntax error near position {}: {}", position, reason);
}

struct Glob::Impl {
    // Optional so that an Impl can be created before it has a regex; compile fills it before
    // handing out the Glob.
    std::optional<regex::Regex> re;
};

std::expected<Glob, GlobError> Glob::compile(std::string_view pattern, const GlobOptions& options) {
    const auto chars = split_chars(pattern);
    Translator t(chars, options.alternatives);
    auto source = t.run();
    if (!source) return std::unexpected(source.error());
    regex::RegexOptions ro;
    // Lets "." match a newline as well, so wildcards cover any character.
    ro.dot_all = true;
    auto re = regex::Regex::compile(*source, ro);
    if (!re) {
        // The translation only emits valid syntax; report a failure as a bad
        // range, the one construct whose content comes from the pattern.
        return std::unexpected(GlobError{0, std::string(kInvalidRangeText)});
    }
    Glob g;
    g.pattern_ = std::string(pattern);
    auto impl = std::make_shared<Impl>();
    impl->re.emplace(std::move(*re));
    g.impl_ = std::move(impl);
    return g;
}

// Needs the impl_ that compile sets. An error while matching counts as no match.
bool Glob::matches(std::string_view text) const {
    auto r = impl_->re->is_match(text);
    return r && *r;
}

}  // namespace mavo_base::glob

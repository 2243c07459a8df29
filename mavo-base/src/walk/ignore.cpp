/*
 * Reads gitignore-style rules and decides whether a path is ignored, re-included or not mentioned.
 * parse turns each usable line into a rule and picks a cheap comparison where the pattern allows
 * it. match goes through the rules from last to first, so the last one that fits decides. Patterns
 * with real wildcards go to a recursive matcher, which shares its bracket reader with the check
 * parse uses to reject unclosed sets.
 */
#include "mavo_base/walk/ignore.hpp"

#include <cctype>
#include <cstring>

#include "mavo_base/error/os_error.hpp"

namespace mavo_base::walk {

namespace {

enum class Wm { Match, NoMatch, AbortAll, AbortToStarStar };

// Takes an unsigned char because the ctype functions are undefined for negative values other than
// EOF. Unknown class names match nothing.
bool class_matches(std::string_view name, unsigned char c) {
    if (name == "alnum") return std::isalnum(c);
    if (name == "alpha") return std::isalpha(c);
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return std::iscntrl(c);
    if (name == "digit") return std::isdigit(c);
    if (name == "graph") return std::isgraph(c);
    if (name == "lower") return std::islower(c);
    if (name == "print") return std::isprint(c);
    if (name == "punct") return std::ispunct(c);
    if (name == "space") return std::isspace(c);
    if (name == "upper") return std::isupper(c);
    if (name == "xdigit") return std::isxdigit(c);
    return false;
}

// Matches a bracket expression at p (just after "["); returns the position
// after "]" and whether the byte matched, or npos for a malformed set.
std::size_t bracket(std::string_view p, std::size_t i, unsigned char c, bool& matched) {
    bool negate = false;
    if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
        negate = true;
        ++i;
    }
    bool found = false;
    // A "]" in first place, also after the negation, is an ordinary member: "[]a]" matches "]" or
    // "a".
    bool first = true;
    unsigned char prev = 0;
    bool have_prev = false;
    while (i < p.size()) {
        unsigned char pc = static_cast<unsigned char>(p[i]);
        if (pc == ']' && !first) {
            matched = found != negate;
            return i + 1;
        }
        first = false;
        // An escaped character is taken literally and can still begin a range.
        if (pc == '\\' && i + 1 < p.size()) {
            pc = static_cast<unsigned char>(p[++i]);
            if (pc == c) found = true;
            prev = pc;
            have_prev = true;
            ++i;
            continue;
        }
        // A "-" forms a range just between two members, so in "[a-]" it is literal. The range end
        // cannot begin another range: "[a-c-e]" matches a, b, c, "-" and e.
        if (pc == '-' && have_prev && i + 1 < p.size() && p[i + 1] != ']') {
            unsigned char hi = static_cast<unsigned char>(p[i + 1]);
            std::size_t adv = 2;
            if (hi == '\\' && i + 2 < p.size()) {
                hi = static_cast<unsigned char>(p[i + 2]);
                adv = 3;
            }
            if (c >= prev && c <= hi) found = true;
            have_prev = false;
            i += adv;
            continue;
        }
        if (pc == '[' && i + 1 < p.size() && p[i + 1] == ':') {
            const auto end = p.find(":]", i + 2);
            // A "[:" without its ":]" makes the whole set malformed.
            if (end == std::string_view::npos) return std::string_view::npos;
            if (class_matches(p.substr(i + 2, end - i - 2), c)) found = true;
            have_prev = false;
            i = end + 2;
            continue;
        }
        if (pc == c) found = true;
        prev = pc;
        have_prev = true;
        ++i;
    }
    return std::string_view::npos;
}

Wm wm(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti) {
    while (pi < p.size()) {
        const char pc = p[pi];
        if (pc == '*') {
            std::size_t stars = pi;
            while (stars < p.size() && p[stars] == '*') ++stars;
            const bool double_star = stars - pi >= 2;
            // Two stars cross folders just when they fill a whole component; in "a**b" they act
            // like a single "*".
            const bool starts_component = pi == 0 || p[pi - 1] == '/';
            const bool ends_component = stars == p.size() || p[stars] == '/';
            if (double_star && starts_component && ends_component) {
                if (stars == p.size()) return Wm::Match;  // "**" at the end: everything
                // "**/": zero or more folders.
                const std::size_t rest = stars + 1;
                std::size_t pos = ti;
                for (;;) {
                    const Wm r = wm(p, rest, t, pos);
                    if (r == Wm::Match || r == Wm::AbortAll) return r;
                    const auto slash = t.find('/', pos);
                    if (slash == std::string_view::npos) return Wm::AbortToStarStar;
                    pos = slash + 1;
                }
            }
            // One or more "*" within a component.
            pi = stars;
            // A final "*" takes the remaining text, even none, as long as it holds no "/".
            if (pi == p.size()) return t.find('/', ti) == std::string_view::npos ? Wm::Match : Wm::NoMatch;
            for (;; ++ti) {
                const Wm r = wm(p, pi, t, ti);
                if (r != Wm::NoMatch) return r;
                if (ti >= t.size()) return Wm::AbortAll;
                if (t[ti] == '/') return Wm::AbortToStarStar;
            }
        }
        if (ti >= t.size()) return Wm::AbortAll;
        const unsigned char tc = static_cast<unsigned char>(t[ti]);
        if (pc == '?') {
            if (tc == '/') return Wm::NoMatch;
            ++pi;
            ++ti;
            continue;
        }
        if (pc == '[') {
            bool matched = false;
            const std::size_t next = bracket(p, pi + 1, tc, matched);
            if (next == std::string_view::npos) return Wm::AbortAll;
            // No set matches "/", not even a negated one such as "[!a]".
            if (!matched || tc == '/') return Wm::NoMatch;
            pi = next;
            ++ti;
            continue;
        }
        char lit = pc;
        if (pc == '\\' && pi + 1 < p.size()) lit = p[++pi];
        if (static_cast<unsigned char>(lit) != tc) return Wm::NoMatch;
        ++pi;
        ++ti;
    }
    // Left-over text is a plain NoMatch, so an enclosing star can still retry further along.
    return ti == t.size() ? Wm::Match : Wm::NoMatch;
}

// The backslash counts as wild, because an escaped pattern needs wm to undo the escape.
bool has_wild(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) { return wm(pattern, 0, text, 0) == Wm::Match; }

namespace {

// Whether every "[" of a pattern opens a set that closes.
bool brackets_close(std::string_view p) {
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\') {
            ++i;
            continue;
        }
        if (p[i] != '[') continue;
        bool dummy = false;
        // Just the returned position matters here, so the byte tested is a dummy.
        const std::size_t next = bracket(p, i + 1, 0, dummy);
        if (next == std::string_view::npos) return false;
        // One back, because the loop adds one itself.
        i = next - 1;
    }
    return true;
}

}  // namespace

// Lines with an unclosed set are skipped and, if bad is given, reported there without their "!"
// prefix and trailing "/".
IgnoreRules IgnoreRules::parse(std::string_view text, std::vector<std::string>* bad) {
    IgnoreRules out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') {
            if (nl == text.size()) break;
            continue;
        }
        // Trailing spaces go unless escaped with a backslash.
        std::size_t end = line.size();
        while (end > 0 && line[end - 1] == ' ') {
            std::size_t bs = 0;
            for (std::size_t k = end - 1; k > 0 && line[k - 1] == '\\'; --k) ++bs;
            // An odd number of backslashes before the space means the space itself is escaped and
            // stays; with an even number they escape one another and the space goes.
            if (bs % 2 == 1) break;
            --end;
        }
        line = line.substr(0, end);
        Rule r;
        if (!line.empty() && line.front() == '!') {
            r.negated = true;
            line.remove_prefix(1);
        } else if (line.size() >= 2 && line[0] == '\\' && (line[1] == '!' || line[1] == '#')) {
            // Removes the escape so that the pattern starts with a literal "!" or "#" and can
            // still qualify for the plain comparison.
            line.remove_prefix(1);
        }
        if (!line.empty() && line.back() == '/') {
            r.dir_only = true;
            line.remove_suffix(1);
        }
        if (line.empty()) {
            if (nl == text.size()) break;
            continue;
        }
        if (!brackets_close(line)) {
            if (bad) bad->emplace_back(line);
            if (nl == text.size()) break;
            continue;
        }
        // Tested after the trailing "/" is gone and before the leading one goes: "build/" fits at
        // any depth, while "/build" and "src/build" are tied to the root.
        r.anchored = line.find('/') != std::string_view::npos;
        if (line.front() == '/') line.remove_prefix(1);
        r.pattern = std::string(line);
        if (!has_wild(r.pattern)) {
            r.kind = Kind::Literal;
        } else if (!r.anchored && r.pattern.size() > 1 && r.pattern[0] == '*' &&
                   !has_wild(std::string_view(r.pattern).substr(1))) {
            // Safe as a plain suffix test for unanchored rules, whose subject is a bare name
            // without "/". An anchored rule sees the whole path, where "*" must not cross a slash.
            r.kind = Kind::Suffix;
        }
        out.rules_.push_back(std::move(r));
        if (nl == text.size()) break;
    }
    return out;
}

std::optional<std::string> read_small_file(const std::filesystem::path& file) {
    auto bytes = error::read_regular_file(file, kMaxSmallFileBytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// An empty optional means the file could not be read, which differs from a file that holds no
// rules.
std::optional<IgnoreRules> IgnoreRules::load(const std::filesystem::path& file, std::vector<std::string>* bad) {
    auto bytes = read_small_file(file);
    if (!bytes) return std::nullopt;
    return parse(*bytes, bad);
}

// rel is relative to the rules' root and uses "/". Parent folders are not looked at: "build/" says
// nothing about the file "build/x", so a caller has to test the folder itself.
Verdict IgnoreRules::match(std::string_view rel, bool is_dir) const {
    if (rules_.empty()) return Verdict::None;
    const auto slash = rel.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        const Rule& r = *it;
        if (r.dir_only && !is_dir) continue;
        const std::string_view subject = r.anchored ? rel : name;
        bool hit = false;
        switch (r.kind) {
            case Kind::Literal: hit = subject == r.pattern; break;
            case Kind::Suffix:
                // The length test keeps the subtraction below from wrapping. The star may stand
                // for nothing, so "*.o" also hits ".o".
                hit = subject.size() >= r.pattern.size() - 1 &&
                      subject.compare(subject.size() - (r.pattern.size() - 1), std::string_view::npos,
                                      std::string_view(r.pattern).substr(1)) == 0;
                break;
            case Kind::Wild: hit = wildmatch(r.pattern, subject); break;
        }
        if (hit) return r.negated ? Verdict::Include : Verdict::Ignore;
    }
    return Verdict::None;
}

}  // namespace mavo_base::walk

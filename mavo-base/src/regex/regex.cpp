#define PCRE2_CODE_UNIT_WIDTH 8
#include "mavo_base/regex/regex.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace mavo_base::regex {

namespace {

std::string pcre_message(int code) {
    PCRE2_UCHAR buf[256];
    const int n = pcre2_get_error_message(code, buf, sizeof buf);
    if (n < 0) return fmt::format("PCRE2 error {}", code);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_meta(char c) {
    switch (c) {
        case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
        case '[': case ']': case '{': case '}': case '^': case '$': case '#': case '&':
        case '-': case '~':
            return true;
        default:
            return false;
    }
}

// Match data sized for the whole match only; one per thread, reused.
pcre2_match_data* thread_match_data() {
    struct Holder {
        pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
        ~Holder() { pcre2_match_data_free(md); }
    };
    thread_local Holder h;
    return h.md;
}

// The length of the UTF-8 sequence that starts with byte c (1 for a stray
// byte).
std::size_t seq_len(unsigned char c) {
    if (c >= 0xF0 && c <= 0xF4) return 4;
    if (c >= 0xE0) return 3;
    if (c >= 0xC2 && c < 0xE0) return 2;
    return 1;
}

// Past the character class that starts at p[i] == '['; npos when unclosed.
std::size_t skip_class(std::string_view p, std::size_t i) {
    ++i;
    if (i < p.size() && p[i] == '^') ++i;
    if (i < p.size() && p[i] == ']') ++i;  // a leading "]" is a member
    while (i < p.size()) {
        if (p[i] == '\\') {
            i += 2;
        } else if (p[i] == '[' && i + 1 < p.size() && (p[i + 1] == ':' || p[i + 1] == '.' || p[i + 1] == '=')) {
            const char kind = p[i + 1];
            const std::size_t close = p.find(std::string{kind, ']'}, i + 2);
            if (close == std::string_view::npos) return std::string_view::npos;
            i = close + 2;
        } else if (p[i] == ']') {
            return i + 1;
        } else {
            ++i;
        }
    }
    return std::string_view::npos;
}

// The quantifier at p[i], when there is one: whether it lets the atom before
// it occur zero times, and where it ends.
struct Quant {
    bool present = false;
    bool optional = false;
    std::size_t end = 0;
};
Quant quantifier_at(std::string_view p, std::size_t i) {
    Quant q;
    if (i >= p.size()) return q;
    std::size_t e = i;
    if (p[i] == '?' || p[i] == '*') {
        q = {true, true, i + 1};
    } else if (p[i] == '+') {
        q = {true, false, i + 1};
    } else if (p[i] == '{') {
        // "{n}", "{n,}", "{n,m}" (and "{,m}", which newer engines read as a
        // quantifier); anything else is literal text, taken as an unknown.
        std::size_t j = i + 1;
        std::size_t digits = 0, min = 0;
        while (j < p.size() && p[j] >= '0' && p[j] <= '9') { min = min * 10 + (p[j] - '0'); ++j; ++digits; if (digits > 6) break; }
        if (j < p.size() && p[j] == ',') {
            ++j;
            while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
        }
        if (j >= p.size() || p[j] != '}') return Quant{true, true, i + 1};  // unknown: treat as optional
        q = {true, digits == 0 || min == 0, j + 1};
    } else {
        return q;
    }
    e = q.end;
    if (e < p.size() && (p[e] == '?' || p[e] == '+')) ++q.end;  // lazy or possessive
    return q;
}

// A run of bytes that every match of the pattern contains, read from the
// pattern's text: a run of plain characters at the top level of a pattern
// with no top-level alternative. Patterns with option settings,
// groups of special kinds or quoting are not read (nullopt): the answer
// must never name text that a match could lack.
std::optional<std::string> extract_required(std::string_view p) {
    if (p.find("(?") != std::string_view::npos || p.find("(*") != std::string_view::npos ||
        p.find("\\Q") != std::string_view::npos || p.find("\\E") != std::string_view::npos)
        return std::nullopt;
    // Of several runs the one least likely to turn up in ordinary text is
    // the best filter: lower-case letters and spaces are common, capitals,
    // digits and punctuation less so.
    auto rarity = [](std::string_view r) {
        std::size_t score = 0;
        for (unsigned char b : r) score += (b >= 'a' && b <= 'z') || b == ' ' ? 1 : b >= 0x80 ? 3 : 2;
        return score;
    };
    std::string best, run;
    auto end_run = [&] {
        if (rarity(run) > rarity(best)) best = run;
        run.clear();
    };
    std::size_t i = 0;
    while (i < p.size()) {
        const char c = p[i];
        std::string atom;   // the atom's literal bytes, when it is a plain character
        std::size_t next;   // past the atom
        if (c == '|') return std::nullopt;
        if (c == '(') {
            // Past the group, which counts as an unknown atom.
            int depth = 0;
            std::size_t j = i;
            for (; j < p.size(); ++j) {
                if (p[j] == '\\') { ++j; continue; }
                if (p[j] == '[') {
                    j = skip_class(p, j);
                    if (j == std::string_view::npos) return std::nullopt;
                    --j;
                    continue;
                }
                if (p[j] == '(') ++depth;
                else if (p[j] == ')' && --depth == 0) break;
            }
            if (j >= p.size()) return std::nullopt;
            next = j + 1;
        } else if (c == ')') {
            return std::nullopt;
        } else if (c == '[') {
            next = skip_class(p, i);
            if (next == std::string_view::npos) return std::nullopt;
        } else if (c == '\\') {
            if (i + 1 >= p.size()) return std::nullopt;
            const unsigned char e = static_cast<unsigned char>(p[i + 1]);
            if (e < 0x80 && !std::isalnum(e) && e != ' ' && e != '\n') {
                atom.assign(1, static_cast<char>(e));
                next = i + 2;
            } else if (e >= 0x80) {
                return std::nullopt;
            } else {
                // \d, \w, \b, \x41, \p{..}, \1 and the like: never plain here.
                next = i + 2;
                if (i + 2 < p.size() && p[i + 2] == '{' &&
                    (e == 'x' || e == 'p' || e == 'P' || e == 'o' || e == 'g' || e == 'k' || e == 'N')) {
                    const auto close = p.find('}', i + 2);
                    if (close == std::string_view::npos) return std::nullopt;
                    next = close + 1;
                } else if (e == 'x') {
                    while (next < p.size() && next < i + 4 && std::isxdigit(static_cast<unsigned char>(p[next]))) ++next;
                } else if (e == 'c') {
                    next = std::min(p.size(), i + 3);
                } else if (e == 'p' || e == 'P') {
                    next = std::min(p.size(), i + 3);
                } else if (e == 'k' || e == 'g') {
                    // \k<name>, \k'name', \g1, \g-1: an unknown atom.
                    if (next < p.size() && (p[next] == '<' || p[next] == '\'')) {
                        const auto close = p.find(p[next] == '<' ? '>' : '\'', next + 1);
                        if (close == std::string_view::npos) return std::nullopt;
                        next = close + 1;
                    } else {
                        if (next < p.size() && (p[next] == '-' || p[next] == '+')) ++next;
                        while (next < p.size() && std::isdigit(static_cast<unsigned char>(p[next]))) ++next;
                    }
                } else if (e >= '0' && e <= '9') {
                    while (next < p.size() && std::isdigit(static_cast<unsigned char>(p[next]))) ++next;
                }
            }
        } else if (c == '.' || c == '^' || c == '$' || c == '*' || c == '+' || c == '?' || c == '{' || c == '}' ||
                   c == ']' || c == '\n' || c == '#') {
            // A quantifier with nothing before it, "{" read as text, and the
            // like: unknown.
            next = i + 1;
        } else {
            const std::size_t n = std::min(seq_len(static_cast<unsigned char>(c)), p.size() - i);
            atom.assign(p.substr(i, n));
            next = i + n;
        }
        const Quant q = quantifier_at(p, next);
        if (q.present) next = q.end;
        if (atom.empty() || (q.present && q.optional)) {
            end_run();
        } else if (q.present) {
            run += atom;  // once at least, then an unknown count
            end_run();
        } else {
            run += atom;
        }
        i = next;
    }
    end_run();
    if (best.empty()) return std::nullopt;
    return best;
}

}  // namespace

std::optional<std::string> required_text(std::string_view pattern) { return extract_required(pattern); }

std::string RegexError::to_string() const {
    return fmt::format("regex parse error at offset {}: {}", offset, message);
}

struct Regex::Impl {
    std::string pattern;
    std::optional<std::string> literal;
    std::optional<std::string> required;
    pcre2_code* code = nullptr;
    pcre2_match_context* mctx = nullptr;
    bool check_utf = true;
    ~Impl() {
        if (mctx) pcre2_match_context_free(mctx);
        if (code) pcre2_code_free(code);
    }
};

Regex::Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        if (is_meta(c)) out.push_back('\\');
        // A space or line feed would be ignored only under extended syntax,
        // which is never on; they stay as they are.
        out.push_back(c);
    }
    return out;
}

std::expected<Regex, RegexError> Regex::compile(std::string_view pattern, const RegexOptions& options) {
    auto impl = std::make_shared<Impl>();
    impl->pattern = std::string(pattern);
    const std::string source = options.literal ? escape(pattern) : std::string(pattern);
    if (options.literal && !options.case_insensitive) impl->literal = std::string(pattern);
    if (impl->literal) impl->required = impl->literal;
    else if (!options.case_insensitive && !options.literal) impl->required = extract_required(pattern);

    uint32_t flags = PCRE2_UTF | PCRE2_UCP;
    if (options.case_insensitive) flags |= PCRE2_CASELESS;
    if (options.multiline) flags |= PCRE2_MULTILINE;
    if (options.dot_all) flags |= PCRE2_DOTALL;
    if (options.allow_invalid_utf) flags |= PCRE2_MATCH_INVALID_UTF;
    if (options.dollar_end_only) flags |= PCRE2_DOLLAR_ENDONLY;
    impl->check_utf = !options.allow_invalid_utf;

    int err = 0;
    PCRE2_SIZE err_off = 0;
    impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), flags, &err,
                               &err_off, nullptr);
    if (!impl->code) {
        // Offsets refer to the pattern as given; an escaped literal cannot fail.
        return std::unexpected(RegexError{pcre_message(err), static_cast<std::size_t>(err_off)});
    }
    // JIT is an optimisation; a platform without it falls back to the
    // interpreter.
    pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE);
    impl->mctx = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(impl->mctx, options.match_limit);
    pcre2_set_depth_limit(impl->mctx, options.depth_limit);
    return Regex(std::move(impl));
}

namespace {
// What a failed match (not a plain miss) means to the caller.
MatchError match_error(int rc) {
    MatchError e;
    if (rc == PCRE2_ERROR_MATCHLIMIT) e.kind = MatchError::Kind::MatchLimit;
    else if (rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT) e.kind = MatchError::Kind::DepthLimit;
    e.message = pcre_message(rc);
    return e;
}
}  // namespace

std::expected<std::optional<Match>, MatchError> Regex::find(std::string_view subject,
                                                            std::size_t start) const {
    if (start > subject.size()) return std::optional<Match>{};
    pcre2_match_data* md = thread_match_data();
    const uint32_t opts = impl_->check_utf ? 0 : PCRE2_NO_UTF_CHECK;
    const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               start, opts, md, impl_->mctx);
    if (rc >= 0) {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        return std::optional<Match>{Match{static_cast<std::size_t>(ov[0]), static_cast<std::size_t>(ov[1])}};
    }
    if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) return std::optional<Match>{};
    // A subject that is not valid UTF-8 holds no match when the pattern was
    // compiled for checked subjects.
    if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) return std::optional<Match>{};
    return std::unexpected(match_error(rc));
}

std::expected<std::optional<std::vector<std::optional<Match>>>, MatchError> Regex::captures(
    std::string_view subject, std::size_t start) const {
    using Groups = std::vector<std::optional<Match>>;
    if (start > subject.size()) return std::optional<Groups>{};
    struct Holder {
        pcre2_match_data* md = nullptr;
        ~Holder() { if (md) pcre2_match_data_free(md); }
    } h;
    h.md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    if (!h.md) return std::unexpected(MatchError{MatchError::Kind::Other, "out of memory"});
    const uint32_t opts = impl_->check_utf ? 0 : PCRE2_NO_UTF_CHECK;
    const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               start, opts, h.md, impl_->mctx);
    if (rc >= 0) {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(h.md);
        const uint32_t n = pcre2_get_ovector_count(h.md);
        Groups g(n);
        for (uint32_t i = 0; i < n && i < static_cast<uint32_t>(rc == 0 ? n : rc); ++i) {
            if (ov[2 * i] == PCRE2_UNSET) continue;
            g[i] = Match{static_cast<std::size_t>(ov[2 * i]), static_cast<std::size_t>(ov[2 * i + 1])};
        }
        return std::optional<Groups>{std::move(g)};
    }
    if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) return std::optional<Groups>{};
    if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) return std::optional<Groups>{};
    return std::unexpected(match_error(rc));
}

std::expected<bool, MatchError> Regex::is_match(std::string_view subject) const {
    auto r = find(subject, 0);
    if (!r) return std::unexpected(r.error());
    return r->has_value();
}

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
    const std::string n(name);
    const int r = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    if (r < 0) return std::nullopt;
    return static_cast<std::size_t>(r);
}

const std::string& Regex::pattern() const noexcept { return impl_->pattern; }
const std::optional<std::string>& Regex::literal() const noexcept { return impl_->literal; }
const std::optional<std::string>& Regex::required() const noexcept { return impl_->required; }

}  // namespace mavo_base::regex

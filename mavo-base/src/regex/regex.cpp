#define PCRE2_CODE_UNIT_WIDTH 8
#include "mavo_base/regex/regex.hpp"

#include <pcre2.h>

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

}  // namespace

std::string RegexError::to_string() const {
    return fmt::format("regex parse error at offset {}: {}", offset, message);
}

struct Regex::Impl {
    std::string pattern;
    std::optional<std::string> literal;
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

}  // namespace mavo_base::regex

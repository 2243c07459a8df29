/*
 * Reads JSON text in one forward pass and words the messages for what goes wrong. The cursor p_
 * moves towards end_, and the object and array calls are steps a caller strings together: begin,
 * then key, colon, value and next for as long as `more` comes back true. parse_value, skip_value
 * and describe_value recurse over those same steps. A step that fails stores its message and
 * offset and returns false; the caller must then stop, and error() turns the offset into a line
 * and column.
 */
#include "mavo_base/json/reader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mavo_base/json/writer.hpp"

namespace mavo_base::json {

// ---------------------------------------------------------------------------
// Descriptions and error texts

std::string describe_string(std::string_view s) {
    std::string w = "string \"";
    // Taken as unsigned so that bytes from 0x80 up are not mistaken for control characters; they
    // pass through unchanged, which keeps UTF-8 text intact.
    for (unsigned char c : s) {
        switch (c) {
            case '"': w += "\\\""; break;
            case '\\': w += "\\\\"; break;
            case '\n': w += "\\n"; break;
            case '\r': w += "\\r"; break;
            case '\t': w += "\\t"; break;
            case '\0': w += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    static constexpr char hex[] = "0123456789abcdef";
                    w += "\\u{";
                    if (c >= 16) w += hex[c >> 4];
                    w += hex[c & 15];
                    w += '}';
                } else {
                    w += static_cast<char>(c);
                }
        }
    }
    w += '"';
    return w;
}

std::string describe(const Number& n) {
    std::string w;
    switch (n.kind) {
        case Number::U64: w = "integer `"; append_u64(w, n.u); break;
        case Number::I64: w = "integer `"; append_i64(w, n.i); break;
        case Number::F64: w = "floating point `"; append_f64(w, n.d); break;
    }
    w += '`';
    return w;
}

std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::value_t::boolean:
            return *v.get_ptr<const Value::boolean_t*>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_integer: {
            Number n;
            n.kind = Number::I64;
            n.i = *v.get_ptr<const Value::number_integer_t*>();
            return describe(n);
        }
        case Value::value_t::number_unsigned: {
            Number n;
            // kind is left as Number sets it up, so this branch needs that to be U64.
            n.u = *v.get_ptr<const Value::number_unsigned_t*>();
            return describe(n);
        }
        case Value::value_t::number_float: {
            Number n;
            n.kind = Number::F64;
            n.d = *v.get_ptr<const Value::number_float_t*>();
            return describe(n);
        }
        case Value::value_t::string: return describe_string(*v.get_ptr<const Value::string_t*>());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "null";
    }
}

namespace err {
// These builders insert their arguments as they are: `w` is a description such as describe()
// returns and `e` a noun phrase, giving for example "invalid type: null, expected a string".
std::string invalid_type(std::string_view w, std::string_view e) {
    std::string s = "invalid type: ";
    s += w;
    s += ", expected ";
    s += e;
    return s;
}
std::string invalid_value(std::string_view w, std::string_view e) {
    std::string s = "invalid value: ";
    s += w;
    s += ", expected ";
    s += e;
    return s;
}
std::string invalid_length(std::size_t n, std::string_view e) {
    std::string s = "invalid length ";
    append_u64(s, n);
    s += ", expected ";
    s += e;
    return s;
}
std::string missing_field(std::string_view key) {
    std::string s = "missing field `";
    s += key;
    s += '`';
    return s;
}
std::string duplicate_field(std::string_view key) {
    std::string s = "duplicate field `";
    s += key;
    s += '`';
    return s;
}
std::string unknown_variant(std::string_view text, const std::string_view* names, std::size_t count) {
    std::string s = "unknown variant `";
    s += text;
    s += "`, ";
    // With a count of 0 `names` is not touched. Otherwise two names a and b give "expected one of
    // `a`, `b`".
    if (count == 0) {
        s += "there are no variants";
        return s;
    }
    s += "expected one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) s += ", ";
        s += '`';
        s += names[i];
        s += '`';
    }
    return s;
}
std::string struct_with(std::string_view struct_name, std::size_t count) {
    std::string s(struct_name);
    s += " with ";
    append_u64(s, count);
    s += count == 1 ? " element" : " elements";
    return s;
}
std::string elements_in_sequence(std::size_t count) {
    std::string s;
    append_u64(s, count);
    s += count == 1 ? " element in sequence" : " elements in sequence";
    return s;
}
}  // namespace err

// ---------------------------------------------------------------------------
// Errors and positions

bool TextReader::fail_consumed(std::string msg) {
    failed_ = true;
    err_ = std::move(msg);
    // The offset counts the bytes already passed, so the error lands on the last one consumed.
    err_off_ = static_cast<std::size_t>(p_ - begin_);
    return false;
}

bool TextReader::fail_peeked(std::string msg) {
    failed_ = true;
    err_ = std::move(msg);
    err_off_ = static_cast<std::size_t>(p_ - begin_) + (p_ < end_ ? 1 : 0);
    return false;
}

// Works out the position only now, by counting newlines up to the offset, so the reading code
// keeps no line count. Columns count bytes, not characters. When the offending byte is itself a
// newline, the offset lies just past it and the result is column 0 of the following line.
Error TextReader::error() const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < err_off_; ++i) {
        if (begin_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    std::size_t column = err_off_ - line_start;
    Error e;
    e.message = err_ + " at line " + std::to_string(line) + " column " + std::to_string(column);
    e.line = line;
    e.column = column;
    return e;
}

bool TextReader::finish() {
    if (peek() != -1) return fail_peeked("trailing characters");
    return true;
}

// ---------------------------------------------------------------------------
// Strings

namespace {

inline std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Non-zero when some byte of w is '"', '\\' or below 0x20.
inline std::uint64_t special_bytes(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    std::uint64_t q = w ^ (ones * '"');
    std::uint64_t b = w ^ (ones * '\\');
    // Subtracting 1 from a zero byte borrows, which sets its top bit; & ~q drops bytes whose top
    // bit was set before. The borrow can also flag the byte above a real match: for `"#` the xor
    // gives 0 and 1, and both end up flagged. Only the lowest flagged byte is certain, so callers
    // use just that one. They find it by counting trailing zeros, which takes the lowest byte to
    // be the first in memory.
    std::uint64_t zq = (q - ones) & ~q;
    std::uint64_t zb = (b - ones) & ~b;
    std::uint64_t lt = (w - ones * 0x20) & ~w;
    return (zq | zb | lt) & high;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a code point up to 0x10FFFF that is not a surrogate, which read_escape has checked.
// U+20AC takes the three-byte form: 0xE0|0x02, 0x80|0x02, 0x80|0x2C, that is E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Moves p to the first '"', '\\' or control byte at or after it (or to
// the last < 16 bytes before end, which the caller scans bytewise).
inline const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i bslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // SSE2 compares bytes as signed, where 0xC3 would count as less than 0x20. Flipping the top
    // bit of both sides restores the unsigned order: 0xC3 becomes 0x43 and 0x20 becomes 0xA0, so
    // the byte is left alone, while 0x1F becomes 0x9F and is caught.
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash));
        // unsigned v < 0x20, by comparing with the sign bit flipped
        special = _mm_or_si128(special, _mm_cmplt_epi8(_mm_xor_si128(v, flip), _mm_xor_si128(space, flip)));
        int mask = _mm_movemask_epi8(special);
        if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    // Takes what the 16-byte loop leaves, or the whole text without SSE2. Afterwards fewer than 8
    // bytes remain unless a special byte stopped the scan; read_key and the careful scan tell the
    // two cases apart by that distance.
    while (end - p >= 8) {
        std::uint64_t m = special_bytes(load8(p));
        if (m) return p + (__builtin_ctzll(m) >> 3);
        p += 8;
    }
    return p;
}

namespace {

// The first '"', '\\' or control byte in [p, end), or end.
inline const char* find_special(const char* p, const char* end) {
    p = skip_plain(p, end);
    while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++p;
    }
    return p;
}

// Copies n bytes; short runs without a call, through 16-byte moves (the
// room after `w` and the text after `r` allow them, as the caller checks).
inline void copy_run(char* w, const char* r, std::size_t n, bool wide_ok) {
#if defined(__SSE2__)
    // Stores 16 bytes even when n is smaller. The surplus does not show, because the caller
    // advances by n only: the next write covers it or the final size cuts it off. It does need 16
    // readable bytes at r and 16 writable ones at w.
    if (n <= 16 && wide_ok) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_loadu_si128(reinterpret_cast<const __m128i*>(r)));
        return;
    }
#else
    (void)wide_ok;
#endif
    std::memcpy(w, r, n);
}

// What a one-letter escape stands for (0: not one).
constexpr std::array<char, 256> kPlainEscape = [] {
    std::array<char, 256> t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t['/'] = '/';
    t['b'] = '\b';
    t['f'] = '\f';
    t['n'] = '\n';
    t['r'] = '\r';
    t['t'] = '\t';
    return t;
}();

// Decodes the hex escape after "\u" at r[-2]; r moves past it. False when
// it is not valid (the careful reader then finds and places the error).
bool decode_hex_escape(const char*& r, const char* e, char*& w) {
    auto hex4 = [&](std::uint32_t& v) {
        if (e - r < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            int d = hex_digit(r[i]);
            if (d < 0) return false;
            v = v * 16 + static_cast<std::uint32_t>(d);
        }
        r += 4;
        return true;
    };
    std::uint32_t cp;
    if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        std::uint32_t lo;
        if (e - r < 2 || r[0] != '\\' || r[1] != 'u') return false;
        r += 2;
        if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
        // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    if (cp < 0x80) {
        *w++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *w++ = static_cast<char>(0xC0 | (cp >> 6));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *w++ = static_cast<char>(0xE0 | (cp >> 12));
        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *w++ = static_cast<char>(0xF0 | (cp >> 18));
        *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
}

// Decodes the escape after a backslash at r[-1]; r moves past it.
inline bool decode_escape(const char*& r, const char* e, char*& w) {
    const char plain = kPlainEscape[static_cast<unsigned char>(*r)];
    if (plain) {
        *w++ = plain;
        ++r;
        return true;
    }
    if (*r != 'u') return false;
    ++r;
    return decode_hex_escape(r, e, w);
}

// How many backslashes the first pass remembers; with 70 of them, the last six are searched for
// again while decoding.
constexpr int kEscapesNoted = 64;
// Covers the surplus of copy_run's 16-byte store, which may begin as late as the end of the
// decoded text.
constexpr std::size_t kCopySlack = 16;

// Decodes a string's text [r, e), which holds no quote or control byte but
// escaped ones, to w: the first `noted` backslashes are at esc[], any after
// them are searched for. Nothing is written past w + (e - r) + kCopySlack,
// as no escape is shorter than what it stands for. Returns the end of what
// was written, or nullptr when an escape is not valid.
char* unescape_into(const char* r, const char* e, const char* text_end, char* w, const char* const* esc, int noted,
                    bool more) {
    for (int i = 0; i < noted; ++i) {
        const char* b = esc[i];
        if (b < r) continue;  // the low half of a surrogate pair, read with its high half
        const std::size_t n = static_cast<std::size_t>(b - r);
        // The wide move loads 16 bytes from r, so it is allowed only while that many remain before
        // the end of the whole text; the end of this string may be nearer.
        copy_run(w, r, n, text_end - r >= 16);
        w += n;
        r = b + 1;
        if (!decode_escape(r, e, w)) return nullptr;
    }
    if (more) {
        for (;;) {
            // r is past the last escape decoded, including the second half of a pair that began
            // among the noted ones, so a backslash found here opens a new escape.
            const void* bs = std::memchr(r, '\\', static_cast<std::size_t>(e - r));
            if (!bs) break;
            const char* b = static_cast<const char*>(bs);
            std::memcpy(w, r, static_cast<std::size_t>(b - r));
            w += b - r;
            r = b + 1;
            if (!decode_escape(r, e, w)) return nullptr;
        }
    }
    const std::size_t n = static_cast<std::size_t>(e - r);
    copy_run(w, r, n, text_end - r >= 16);
    return w + n;
}

}  // namespace

// Expects p_ on the opening quote and leaves it after the closing one. With Keep the decoded text
// is appended to `out`, after whatever it already holds. Without Keep nothing is stored and the
// careful scan does the whole job, checking escapes all the same.
template <bool Keep>
bool TextReader::scan_string(std::string* out) {
    if constexpr (Keep) {
        // A well-formed string is read in two passes: its extent first,
        // noting its escapes (a text without any is taken whole right then),
        // then the escapes decoded straight into the room the extent bounds.
        // Anything else goes to the careful reader below, which places the
        // error.
        const char* start = p_ + 1;
        const char* q = find_special(start, end_);
        if (q < end_ && *q == '"') {
            out->append(start, static_cast<std::size_t>(q - start));
            p_ = q + 1;
            return true;
        }
        const char* esc[kEscapesNoted];
        int noted = 0;
        bool more = false;
        bool well_formed = false;
        // From the first escape on, 16 bytes at a time: each block's quotes,
        // backslashes and control bytes as bits, the byte after a backslash
        // passed over (it may lie in the next block).
        bool skip_first = false;
        auto on_special = [&](const char* at) {  // 1 end, 0 go on, -1 careful
            const char c = *at;
            if (c == '"') {
                q = at;
                well_formed = true;
                return 1;
            }
            if (c != '\\') return -1;
            if (noted < kEscapesNoted) esc[noted++] = at;
            else more = true;
            return 0;
        };
        q = q < end_ ? q : end_;
        const char* blk = q;
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i bslash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(0x20);
        const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
        while (end_ - blk >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk));
            __m128i sp = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash));
            sp = _mm_or_si128(sp, _mm_cmplt_epi8(_mm_xor_si128(v, flip), _mm_xor_si128(space, flip)));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(sp));
            if (skip_first) mask &= ~1u;
            skip_first = false;
            int r = 0;
            while (mask) {
                const unsigned i = static_cast<unsigned>(__builtin_ctz(mask));
                r = on_special(blk + i);
                if (r != 0) break;
                // A backslash: it and the byte it escapes are done.
                if (i == 15) skip_first = true;
                mask &= ~(3u << i);
            }
            if (r != 0) break;
            blk += 16;
        }
#endif
        if (!well_formed) {
            // The last bytes (or all of them without SSE2), one at a time.
            const char* t = blk + (skip_first ? 1 : 0);
            for (; t < end_; ++t) {
                const unsigned char c = static_cast<unsigned char>(*t);
                if (c != '"' && c != '\\' && c >= 0x20) continue;
                const int r = on_special(t);
                if (r != 0) break;
                ++t;
            }
        }
        if (well_formed) {
            const std::size_t base = out->size();
            bool ok = true;
            // The lambda's return value becomes the new size, so the slack is cut away. On a bad
            // escape it returns base, which gives the string its earlier length and contents back.
            // Writing starts at buf + base, as the buffer may have been reallocated.
            out->resize_and_overwrite(base + static_cast<std::size_t>(q - start) + kCopySlack,
                                      [&](char* buf, std::size_t) {
                                          char* w = unescape_into(start, q, end_, buf + base, esc, noted, more);
                                          if (!w) {
                                              ok = false;
                                              return base;
                                          }
                                          return static_cast<std::size_t>(w - buf);
                                      });
            if (ok) {
                p_ = q + 1;
                return true;
            }
        }
    }
    // p_ has not moved on the way here, so the careful scan starts over from the opening quote.
    return scan_string_careful<Keep>(out);
}

// Goes from one special byte to the next, appending the plain run between them in one piece. The
// closing quote ends the scan, a backslash is decoded, and a control byte or the end of the text
// is an error. The cursor must stay exact throughout, since the fail functions take the error
// position from it. On failure `out` may already hold part of the string.
template <bool Keep>
bool TextReader::scan_string_careful(std::string* out) {
    ++p_;  // opening quote
    if constexpr (Keep) {
        // The next quote bounds the text unless escaped quotes follow.
        if (const void* q = std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_)))
            out->reserve(out->size() + static_cast<std::size_t>(static_cast<const char*>(q) - p_));
    }
    for (;;) {
        const char* run = p_;
        p_ = skip_plain(p_, end_);
        // skip_plain stops with 8 or more bytes left only at a special byte, so there is nothing
        // more to look for.
        if (p_ < end_ && end_ - p_ >= 8) goto found;
        while (end_ - p_ >= 8) {
            std::uint64_t m = special_bytes(load8(p_));
            if (m) {
                p_ += __builtin_ctzll(m) >> 3;
                goto found;
            }
            p_ += 8;
        }
        while (p_ < end_) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++p_;
        }
    found:
        if constexpr (Keep) out->append(run, static_cast<std::size_t>(p_ - run));
        if (p_ >= end_) {
            p_ = end_;
            return fail_peeked("EOF while parsing a string");
        }
        char c = *p_;
        if (c == '"') {
            ++p_;
            return true;
        }
        if (c == '\\') {
            ++p_;
            if (p_ < end_) {
                char plain = 0;
                switch (*p_) {
                    case 'n': plain = '\n'; break;
                    case '"': plain = '"'; break;
                    case '\\': plain = '\\'; break;
                    case 't': plain = '\t'; break;
                    case 'r': plain = '\r'; break;
                    case '/': plain = '/'; break;
                    default: break;
                }
                if (plain) {
                    ++p_;
                    if constexpr (Keep) out->push_back(plain);
                    continue;
                }
            }
            // A null target makes read_escape check the escape without storing it, so a skipped
            // string is held to the same rules as a kept one.
            if (!read_escape(Keep ? out : nullptr)) return false;
            continue;
        }
        return fail_peeked("control character (\\u0000-\\u001F) found while parsing a string");
    }
}

// The template bodies live in this source file, so both forms are instantiated here for callers
// elsewhere.
template bool TextReader::scan_string<true>(std::string*);
template bool TextReader::scan_string<false>(std::string*);

bool TextReader::read_escape(std::string* out) {
    if (p_ >= end_) return fail_peeked("EOF while parsing a string");
    char c = *p_;
    char plain;
    switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            // Moves p_ digit by digit, unlike decode_hex_escape, so that an error points at the
            // very byte that is not a hex digit.
            auto hex4 = [&](std::uint32_t& v) {
                v = 0;
                for (int i = 0; i < 4; ++i) {
                    if (p_ >= end_) return fail_peeked("EOF while parsing a string");
                    int d = hex_digit(*p_);
                    if (d < 0) return fail_peeked("invalid escape");
                    v = v * 16 + static_cast<std::uint32_t>(d);
                    ++p_;
                }
                return true;
            };
            ++p_;
            std::uint32_t cp;
            if (!hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                // All four digits have been consumed; stepping back makes fail_peeked count up to
                // the last digit and not to the byte after it.
                --p_;
                return fail_peeked("lone trailing surrogate in hex escape");
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                    if (p_ >= end_ || (p_[0] == '\\' && end_ - p_ < 2)) {
                        p_ = end_;
                        return fail_peeked("EOF while parsing a string");
                    }
                    --p_;
                    return fail_peeked("lone leading surrogate in hex escape");
                }
                p_ += 2;
                std::uint32_t lo;
                if (!hex4(lo)) return false;
                if (lo < 0xDC00 || lo > 0xDFFF) {
                    --p_;
                    return fail_peeked("lone leading surrogate in hex escape");
                }
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            if (out) append_utf8(*out, cp);
            return true;
        }
        default: return fail_peeked("invalid escape");
    }
    ++p_;
    if (out) *out += plain;
    return true;
}

// A key without escapes comes back as a view into the input, with nothing copied. One with escapes
// is decoded into scratch_ and the view points there, so it holds only until the next such key; a
// caller that reads on must copy it first. A malformed key takes the second route too: p_ is still
// on the opening quote, and the string reader reports the error.
bool TextReader::read_key(std::string_view& key) {
    const char* start = p_ + 1;
    const char* q = skip_plain(start, end_);
    if (end_ - q >= 8) goto found;
    while (end_ - q >= 8) {
        std::uint64_t m = special_bytes(load8(q));
        if (m) {
            q += __builtin_ctzll(m) >> 3;
            goto found;
        }
        q += 8;
    }
    while (q < end_) {
        unsigned char c = static_cast<unsigned char>(*q);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++q;
    }
found:
    if (q < end_ && *q == '"') {
        key = std::string_view(start, static_cast<std::size_t>(q - start));
        p_ = q + 1;
        return true;
    }
    scratch_.clear();
    if (!read_string(scratch_)) return false;
    key = scratch_;
    return true;
}

// ---------------------------------------------------------------------------
// Numbers and literals

bool TextReader::read_number(Number& n) {
    // Kept for from_chars, which reads the number again from its sign on. The grammar is checked
    // by hand on the way, and the integer part is gathered in mant at the same time, so integers
    // that fit need no second pass.
    const char* s = p_;
    bool neg = false;
    if (*p_ == '-') {
        neg = true;
        ++p_;
    }
    if (p_ >= end_) return fail_peeked("EOF while parsing a value");
    std::uint64_t mant = 0;
    bool overflow = false;
    if (*p_ == '0') {
        ++p_;
        // JSON allows no digit after a leading zero, so `012` stops here, while `0`, `0.5` and
        // `0e1` go on.
        if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return fail_peeked("invalid number");
    } else if (*p_ >= '1' && *p_ <= '9') {
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            unsigned d = static_cast<unsigned>(*p_ - '0');
            // Tests before multiplying, so mant cannot wrap. For 18446744073709551615 the last
            // step has mant 1844674407370955161 and a limit of the same value, so it fits; a last
            // digit of 6 lowers the limit to 1844674407370955160 and sets overflow. The flag stays
            // set, and mant is not used after that.
            if (mant > (UINT64_MAX - d) / 10) overflow = true;
            else mant = mant * 10 + d;
            ++p_;
        }
    } else {
        return fail_peeked("invalid number");
    }
    // A point or an exponent makes the number a float even when its value is whole, so `1.0` and
    // `1e2` are F64.
    bool is_float = false;
    bool neg_exp = false;
    if (p_ < end_ && *p_ == '.') {
        is_float = true;
        ++p_;
        if (p_ >= end_) return fail_peeked("EOF while parsing a value");
        if (*p_ < '0' || *p_ > '9') return fail_peeked("invalid number");
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        is_float = true;
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
            neg_exp = *p_ == '-';
            ++p_;
        }
        if (p_ >= end_) return fail_peeked("EOF while parsing a value");
        if (*p_ < '0' || *p_ > '9') return fail_peeked("invalid number");
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // Integers that fit stay exact: U64 without a minus sign, I64 with one. Others go on to the
    // floating-point conversion below and may lose digits, as -9223372036854775809 does.
    if (!is_float && !overflow) {
        if (!neg) {
            n.kind = Number::U64;
            n.u = mant;
            return true;
        }
        if (mant != 0 && mant <= (std::uint64_t{1} << 63)) {
            n.kind = Number::I64;
            // Negates in unsigned arithmetic, as 2^63 has no positive int64 form: 0 - 2^63 wraps
            // to the same bits, which are the lowest int64 value.
            n.i = static_cast<std::int64_t>(0 - mant);
            return true;
        }
        if (mant == 0) {
            n.kind = Number::F64;
            // An integer zero has no sign, so `-0` is kept as a float.
            n.d = -0.0;
            return true;
        }
    }
    double d = 0;
    auto r = std::from_chars(s, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
        bool tiny = neg_exp;
        if (!tiny) {
            // No negative exponent: only a huge value can be out of range,
            // unless the integer part is 0 ("0.000...1").
            const char* q = s + (neg ? 1 : 0);
            tiny = *q == '0';
        }
        if (!tiny) return fail_consumed("number out of range");
        d = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
        return fail_consumed("invalid number");
    }
    n.kind = Number::F64;
    n.d = d;
    return true;
}

bool TextReader::read_literal(const char* word, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
        // Looks no further than the word itself: in `nullx` the literal succeeds, and the `x` is
        // reported by whatever step comes next, finish() at top level.
        if (p_ >= end_) return fail_peeked("EOF while parsing a value");
        if (*p_ != word[i]) return fail_peeked("expected ident");
        ++p_;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Objects and arrays

bool TextReader::enter() {
    // Bounds the recursion of the value functions, so deeply nested input ends in an error. The
    // matching decrement sits where the closing bracket is taken; a failure does not restore the
    // depth, as reading is over by then.
    if (++depth_ > kMaxDepth) return fail_peeked("recursion limit exceeded");
    return true;
}

bool TextReader::object_begin(bool& more) {
    if (!enter()) return false;
    ++p_;
    int c = peek();
    // An empty object is closed right here, depth included, so a caller that gets `more` false
    // must not call object_next.
    if (c == '}') {
        ++p_;
        --depth_;
        more = false;
        return true;
    }
    if (c == -1) return fail_peeked("EOF while parsing an object");
    more = true;
    return true;
}

bool TextReader::object_key(std::string_view& key) {
    int c = peek();
    if (c == '"') return read_key(key);
    if (c == -1) return fail_peeked("EOF while parsing an object");
    return fail_peeked("key must be a string");
}

bool TextReader::object_colon() {
    int c = peek();
    if (c == ':') {
        ++p_;
        return true;
    }
    if (c == -1) return fail_peeked("EOF while parsing an object");
    return fail_peeked("expected `:`");
}

bool TextReader::object_next(bool& more) {
    int c = peek();
    if (c == ',') {
        ++p_;
        // Looks past the comma so that `{"a":1,}` is named a trailing comma and not a bad key. An
        // end of text here is left for object_key to report.
        if (peek() == '}') return fail_peeked("trailing comma");
        more = true;
        return true;
    }
    if (c == '}') {
        ++p_;
        --depth_;
        more = false;
        return true;
    }
    if (c == -1) return fail_peeked("EOF while parsing an object");
    return fail_peeked("expected `,` or `}`");
}

// Same protocol as for objects, without keys: after array_begin and after each array_next that
// sets `more`, exactly one value has to be read.
bool TextReader::array_begin(bool& more) {
    if (!enter()) return false;
    ++p_;
    int c = peek();
    if (c == ']') {
        ++p_;
        --depth_;
        more = false;
        return true;
    }
    if (c == -1) return fail_peeked("EOF while parsing a list");
    more = true;
    return true;
}

bool TextReader::array_next(bool& more) {
    int c = peek();
    if (c == ',') {
        ++p_;
        if (peek() == ']') return fail_peeked("trailing comma");
        more = true;
        return true;
    }
    if (c == ']') {
        ++p_;
        --depth_;
        more = false;
        return true;
    }
    if (c == -1) return fail_peeked("EOF while parsing a list");
    return fail_peeked("expected `,` or `]`");
}

// ---------------------------------------------------------------------------
// Whole values

bool TextReader::skip_value() {
    int c = peek();
    switch (c) {
        case '"': return skip_string();
        case '{': {
            bool more;
            if (!object_begin(more)) return false;
            while (more) {
                std::string_view k;
                if (!object_key(k) || !object_colon() || !skip_value() || !object_next(more)) return false;
            }
            return true;
        }
        case '[': {
            bool more;
            if (!array_begin(more)) return false;
            while (more) {
                if (!skip_value() || !array_next(more)) return false;
            }
            return true;
        }
        case 't': return read_literal("true", 4);
        case 'f': return read_literal("false", 5);
        case 'n': return read_literal("null", 4);
        case -1: return fail_peeked("EOF while parsing a value");
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number n;
                // Converted only to be dropped, so a skipped number meets the same checks as a
                // parsed one.
                return read_number(n);
            }
            return fail_peeked("expected value");
    }
}

// Builds the value in place. On failure `out` holds whatever had been read so far, so callers go
// by the returned flag, as parse() does.
bool TextReader::parse_value(Value& out) {
    int c = peek();
    switch (c) {
        case '"': {
            out = Value::string_t();
            return read_string(*out.get_ptr<Value::string_t*>());
        }
        case '{': {
            out = Value::object();
            auto& obj = *out.get_ptr<Value::object_t*>();
            bool more;
            if (!object_begin(more)) return false;
            while (more) {
                std::string_view k;
                if (!object_key(k)) return false;
                // Copied before going on: k may point into scratch_, which a key inside the
                // member's value can overwrite.
                std::string key(k);
                if (!object_colon()) return false;
                // Read into a local and stored afterwards, so a repeated key replaces the earlier
                // value as a whole: `{"a":1,"a":2}` gives 2.
                Value v;
                if (!parse_value(v)) return false;
                // Keys written by a writer of ordered maps come in order:
                // each goes at the end without a search.
                if (obj.empty() || obj.rbegin()->first < key) obj.emplace_hint(obj.end(), std::move(key), std::move(v));
                else obj.insert_or_assign(std::move(key), std::move(v));
                if (!object_next(more)) return false;
            }
            return true;
        }
        case '[': {
            out = Value::array();
            auto& arr = *out.get_ptr<Value::array_t*>();
            bool more;
            if (!array_begin(more)) return false;
            while (more) {
                // The element is created first and filled through a reference; nested reads work
                // inside it, so arr does not grow while that reference is in use.
                arr.emplace_back();
                if (!parse_value(arr.back()) || !array_next(more)) return false;
            }
            return true;
        }
        case 't': out = true; return read_literal("true", 4);
        case 'f': out = false; return read_literal("false", 5);
        case 'n': out = nullptr; return read_literal("null", 4);
        case -1: return fail_peeked("EOF while parsing a value");
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number n;
                if (!read_number(n)) return false;
                switch (n.kind) {
                    case Number::U64: out = static_cast<Value::number_unsigned_t>(n.u); break;
                    case Number::I64: out = static_cast<Value::number_integer_t>(n.i); break;
                    case Number::F64: out = static_cast<Value::number_float_t>(n.d); break;
                }
                return true;
            }
            return fail_peeked("expected value");
    }
}

// Consumes one value and puts its wording in `w`. Objects and arrays are only named, but their
// contents are still read to the end, so the cursor comes out behind the value and bad syntax
// inside fails the call. `w` may be set although the result is false.
bool TextReader::describe_value(std::string& w) {
    int c = peek();
    switch (c) {
        case '"': {
            std::string s;
            if (!read_string(s)) return false;
            w = describe_string(s);
            return true;
        }
        case '{':
            w = "map";
            return skip_value();
        case '[':
            w = "sequence";
            return skip_value();
        case 't': w = "boolean `true`"; return read_literal("true", 4);
        case 'f': w = "boolean `false`"; return read_literal("false", 5);
        case 'n': w = "null"; return read_literal("null", 4);
        case -1: return fail_peeked("EOF while parsing a value");
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number n;
                if (!read_number(n)) return false;
                w = describe(n);
                return true;
            }
            return fail_peeked("expected value");
    }
}

Result<Value> parse(std::string_view text) {
    TextReader in(text);
    Value v;
    if (!in.parse_value(v) || !in.finish()) return std::unexpected(in.error());
    return v;
}

std::string mend_lone_surrogates(std::string_view text) {
    auto half = [&](std::size_t at, unsigned low, unsigned high) {
        if (at + 6 > text.size() || text[at] != '\\' || (text[at + 1] != 'u' && text[at + 1] != 'U')) return false;
        unsigned v = 0;
        for (std::size_t i = at + 2; i < at + 6; ++i) {
            char c = text[i];
            unsigned d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                         : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 16;
            if (d == 16) return false;
            v = v * 16 + d;
        }
        return v >= low && v <= high;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i++];
            continue;
        }
        if (half(i, 0xD800, 0xDBFF) && half(i + 6, 0xDC00, 0xDFFF)) {
            out.append(text.substr(i, 12));
            i += 12;
        } else if (half(i, 0xD800, 0xDFFF)) {
            out += "\\ufffd";
            i += 6;
        } else {
            out.append(text.substr(i, 2));  // any other escape, whole
            i += 2;
        }
    }
    return out;
}

}  // namespace mavo_base::json

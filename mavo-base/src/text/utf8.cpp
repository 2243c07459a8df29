/*
 * Validates, decodes, encodes, cuts and trims UTF-8, and changes its case through ICU. The forward
 * scans share one decoder, which reports for a position either a code point or how many malformed
 * bytes to skip; that length is at least 1, so the loops always move on. Counting treats each
 * malformed piece as one character, and lossy decoding turns each into U+FFFD. Functions that
 * return a string_view give a part of the caller's buffer, which must outlive the result.
 */
#include "mavo_base/text/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <memory>

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

namespace mavo_base::text {

namespace {

inline bool is_cont(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// Decodes one sequence at s[pos]. On success returns the code point and the
// length; on failure returns -1 and the length of the maximal subpart (the
// longest prefix of a well-formed sequence, at least 1).
struct Decoded {
    char32_t cp;
    std::size_t len;
    // When false, cp is 0 and carries no meaning, while len is still the number of bytes to skip.
    bool ok;
};

inline Decoded decode_at(std::string_view s, std::size_t pos) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
    const std::size_t avail = s.size() - pos;
    // pos must be below s.size(), since this byte is read unchecked.
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need;
    char32_t cp;
    // Bounds of the second byte per the well-formed table (Unicode table 3-7).
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        cp = b0 & 0x0F;
        // The narrowed second byte rejects overlong forms after E0 and F0, surrogates after ED,
        // and values above 10FFFF after F4.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false};
    }
    for (std::size_t i = 1; i < need; ++i) {
        // Input that ends in E2 82 fails with length 2, so the cut-off character is one malformed
        // piece, not two.
        if (i >= avail) return {0, i, false};
        const unsigned char b = p[i];
        if (i == 1 ? (b < lo || b > hi) : !is_cont(b)) return {0, i, false};
        // For E2 82 AC, cp goes from 2 to 82 and then to 20AC, all in hex.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need, true};
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view s) noexcept {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Fast path over ASCII, eight bytes at a time.
        while (pos + 8 <= s.size()) {
            std::uint64_t w;
            __builtin_memcpy(&w, s.data() + pos, 8);
            // A set top bit marks a non-ASCII byte; decode_at then takes over for one character,
            // and it also handles a tail under eight bytes.
            if (w & 0x8080808080808080ull) break;
            pos += 8;
        }
        if (pos >= s.size()) break;
        const Decoded d = decode_at(s, pos);
        if (!d.ok) return pos;
        pos += d.len;
    }
    return s.size();
}

bool is_valid_utf8(std::string_view s) noexcept { return valid_utf8_prefix(s) == s.size(); }

std::optional<char32_t> next_char(std::string_view s, std::size_t& pos) noexcept {
    // pos must be inside s. It moves past malformed bytes too, so a caller's loop still ends.
    const Decoded d = decode_at(s, pos);
    pos += d.len;
    if (!d.ok) return std::nullopt;
    return d.cp;
}

void append_utf8(std::string& out, char32_t c) {
    // Surrogates and values past 10FFFF have no valid UTF-8 form.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string decode_utf8_lossy(std::string_view s) {
    std::size_t valid = valid_utf8_prefix(s);
    if (valid == s.size()) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    out.append(s.substr(0, valid));
    std::size_t pos = valid;
    while (pos < s.size()) {
        const Decoded d = decode_at(s, pos);
        if (d.ok)
            out.append(s.substr(pos, d.len));
        else
            out.append("\xEF\xBF\xBD");
        pos += d.len;
    }
    return out;
}

std::size_t char_count(std::string_view s) noexcept {
    // A malformed piece counts as one, so the result equals the number of characters in
    // decode_utf8_lossy(s).
    std::size_t n = 0, pos = 0;
    while (pos < s.size()) {
        pos += decode_at(s, pos).len;
        ++n;
    }
    return n;
}

std::string_view truncate_chars(std::string_view s, std::size_t max_chars) noexcept {
    std::size_t n = 0, pos = 0;
    while (pos < s.size() && n < max_chars) {
        pos += decode_at(s, pos).len;
        ++n;
    }
    return s.substr(0, pos);
}

std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes) noexcept {
    if (s.size() <= max_bytes) return s;
    std::size_t end = max_bytes;
    // Step back over continuation bytes to the start of the character that
    // straddles the limit; never more than three of them belong to one.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t back = 0;
    // For the bytes 61 E2 82 AC and a limit of 2, p[2] is a continuation byte, so end steps back
    // to 1, where E2 starts the character, and only 61 is kept. Reading p[end] is in bounds
    // because end is below s.size() here.
    while (end > 0 && back < 3 && is_cont(p[end])) {
        --end;
        ++back;
    }
    return s.substr(0, end);
}

bool is_bidi_control(char32_t c) noexcept {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string show_bidi_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        auto c = next_char(s, pos);
        // Malformed bytes are copied as they are.
        if (c && is_bidi_control(*c)) out += fmt::format("[U+{:04X}]", static_cast<std::uint32_t>(*c));
        else out.append(s, start, pos - start);
    }
    return out;
}

bool is_white_space(char32_t c) noexcept {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_start(std::string_view s) noexcept {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const Decoded d = decode_at(s, pos);
        if (!d.ok || !is_white_space(d.cp)) break;
        pos += d.len;
    }
    return s.substr(pos);
}

std::string_view trim_end(std::string_view s) noexcept {
    std::size_t end = s.size();
    while (end > 0) {
        // Find the start of the last character before `end`.
        std::size_t start = end - 1;
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        while (start > 0 && end - start < 4 && is_cont(p[start])) --start;
        const Decoded d = decode_at(s, start);
        // The length test keeps stray bytes: in 20 80, the decode at 20 is a space of length 1
        // that does not reach end, so nothing is trimmed.
        if (!d.ok || start + d.len != end || !is_white_space(d.cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

namespace {

struct CaseMapCloser {
    void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

using CaseMapFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t,
                              UErrorCode*);

std::string map_case(std::string_view in, CaseMapFn fn) {
    std::string src = is_valid_utf8(in) ? std::string(in) : decode_utf8_lossy(in);
    if (src.empty()) return src;
    // A case map is not safe for concurrent use; keep one per thread. ""
    // selects the root locale, so no language-specific rules apply.
    thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCaseMap* m = ucasemap_open("", 0, &status);
        return std::unique_ptr<UCaseMap, CaseMapCloser>(U_SUCCESS(status) ? m : nullptr);
    }();
    // Without a case map the text comes back with its case unchanged, as it also does when the
    // mapping fails.
    if (!map) return src;
    // Leaves room for some growth: 10 bytes get 10 + 5 + 8 = 23.
    std::string out(src.size() + src.size() / 2 + 8, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Reset for each attempt, since ICU functions return at once when passed a failed status.
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), src.data(),
                             static_cast<int32_t>(src.size()), &status);
        // Tested before U_FAILURE, which is also true for this code. ICU has returned the needed
        // size in n, so the second attempt has enough room.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(n));
            continue;
        }
        if (U_FAILURE(status)) return src;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return src;
}

}  // namespace

std::string to_lower(std::string_view s) { return map_case(s, ucasemap_utf8ToLower); }
// The length in characters can change: one ß becomes SS.
std::string to_upper(std::string_view s) { return map_case(s, ucasemap_utf8ToUpper); }

}  // namespace mavo_base::text

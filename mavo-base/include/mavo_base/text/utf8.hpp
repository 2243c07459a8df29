#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mavo_base::text {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// Length of the longest valid UTF-8 prefix.
std::size_t valid_utf8_prefix(std::string_view s) noexcept;

// Decodes lossily: every maximal subpart of an ill-formed sequence becomes one
// U+FFFD, as the Unicode standard and the WHATWG encoding standard recommend.
std::string decode_utf8_lossy(std::string_view s);

// Decodes the character at `pos`. Returns the code point and advances `pos`
// past it; an ill-formed maximal subpart gives nullopt and `pos` moves past
// that subpart (at least one byte).
std::optional<char32_t> next_char(std::string_view s, std::size_t& pos) noexcept;

// Appends the UTF-8 form of a code point (a surrogate or a value above
// U+10FFFF appends U+FFFD).
void append_utf8(std::string& out, char32_t c);

// Number of characters; each ill-formed subpart counts as one, as it would
// after lossy decoding.
std::size_t char_count(std::string_view s) noexcept;

// The longest prefix holding at most `max_chars` characters.
std::string_view truncate_chars(std::string_view s, std::size_t max_chars) noexcept;

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary.
std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes) noexcept;

// True for a character with the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// Trimming of Unicode White_Space characters.
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;
std::string_view trim(std::string_view s) noexcept;

// Direction controls that reorder what follows them: embeddings and
// overrides (U+202A-U+202E) and isolates (U+2066-U+2069). Obeyed, a file
// named "invoice\u202Etxt.exe" reads as "invoiceexe.txt". The direction marks
// (U+200E, U+200F, U+061C) are not among them: they only lend a direction to
// the neutral characters beside them, as ordinary Hebrew and Arabic text
// carries them, and are shown as written.
bool is_bidi_control(char32_t c) noexcept;

// The text with each direction control written as a visible mark
// ("[U+202E]"): how every view the native side draws shows a name or text
// the user did not write (the page has its own, showBidiControls). Other
// bytes, ill-formed ones included, are kept as they are.
std::string show_bidi_controls(std::string_view s);

// Full case mapping in the root locale (one character may become several,
// "İ" lowers to "i̇", "ß" uppers to "SS"). Ill-formed input is decoded lossily
// first.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

}  // namespace mavo_base::text

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mavo_base/text/utf8.hpp"

namespace text_utf8_test {

using namespace mavo_base::text;

const std::string kFffd = "\xEF\xBF\xBD";

std::string rep(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += kFffd;
    return s;
}

struct LossyCase {
    std::string input;
    std::string expected;
};

// Each maximal subpart of an ill-formed sequence becomes exactly one U+FFFD.
TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
    const LossyCase cases[] = {
        {"plain ascii", "plain ascii"},
        {"h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
        // The standard's worked example.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + rep(3) + "b" + kFffd + "c" + rep(2) + "d"},
        {"\xC0\xAF", rep(2)},                  // overlong, C0 never valid
        {"\xE0\x80\xAF", rep(3)},              // overlong three-byte form
        {"\xED\xA0\x80", rep(3)},              // surrogate
        {"\xF4\x90\x80\x80", rep(4)},          // above U+10FFFF
        {"\xF5\x80", rep(2)},                  // F5 never valid
        {"\xFF", rep(1)},
        {"x\xF0\x9F\x98", "x" + rep(1)},       // truncated at the end
        {"\xF0\x9F\x98\x41", rep(1) + "A"},    // truncated in the middle
        {"\xE2\x82", rep(1)},
        {"\x80\x80\x80", rep(3)},              // stray continuation bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << c.input;
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.input;
    }
}

TEST(Utf8, ValidationAndPrefix) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));  // U+10FFFF
    EXPECT_TRUE(is_valid_utf8("\xEF\xBF\xBF"));      // U+FFFF
    EXPECT_FALSE(is_valid_utf8("\xC3"));
    // A long ASCII run before the fault exercises the word-at-a-time path.
    std::string s(100, 'a');
    s += "\xC3\x28";
    EXPECT_EQ(valid_utf8_prefix(s), 100u);
    EXPECT_FALSE(is_valid_utf8(s));
}

TEST(Utf8, CountsCharacters) {
    EXPECT_EQ(char_count(""), 0u);
    EXPECT_EQ(char_count("h\xC3\xA9llo"), 5u);
    EXPECT_EQ(char_count("\xF0\x9F\x98\x80\xE4\xB8\xAD"), 2u);
    // Ill-formed parts count as they would after lossy decoding.
    EXPECT_EQ(char_count("a\xF1\x80\x80\xE1\x80" "b"), 4u);
}

TEST(Utf8, TruncatesOnCharacterBoundaries) {
    const std::string s = "h\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80!";  // h é 中 😀 !
    EXPECT_EQ(truncate_chars(s, 0), "");
    EXPECT_EQ(truncate_chars(s, 2), "h\xC3\xA9");
    EXPECT_EQ(truncate_chars(s, 4), "h\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    EXPECT_EQ(truncate_chars(s, 99), s);

    EXPECT_EQ(truncate_bytes(s, 0), "");
    EXPECT_EQ(truncate_bytes(s, 1), "h");
    EXPECT_EQ(truncate_bytes(s, 2), "h");            // inside é
    EXPECT_EQ(truncate_bytes(s, 3), "h\xC3\xA9");
    EXPECT_EQ(truncate_bytes(s, 5), "h\xC3\xA9");    // inside 中
    EXPECT_EQ(truncate_bytes(s, 8), "h\xC3\xA9\xE4\xB8\xAD");   // inside 😀
    EXPECT_EQ(truncate_bytes(s, 10), "h\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    EXPECT_EQ(truncate_bytes(s, s.size()), s);
    EXPECT_EQ(truncate_bytes(s, 1000), s);
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
    // U+3000, U+00A0, U+2003, U+2028, U+0085 are White_Space.
    const std::string ws = "\xE3\x80\x80 \t\xC2\xA0\xE2\x80\x83\xE2\x80\xA8\xC2\x85\n";
    const std::string s = ws + "a b" + ws;
    EXPECT_EQ(trim(s), "a b");
    EXPECT_EQ(trim_start(s), "a b" + ws);
    EXPECT_EQ(trim_end(s), ws + "a b");
    EXPECT_EQ(trim(ws), "");
    EXPECT_EQ(trim(""), "");
    // Zero-width space and the byte-order mark are not White_Space.
    EXPECT_EQ(trim("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
    // An ill-formed tail stops trimming instead of being mistaken for space.
    EXPECT_EQ(trim_end("a\x85"), "a\x85");
}

struct CaseCase {
    std::string input;
    std::string lower;
    std::string upper;
};

TEST(Utf8, FullCaseMappingInRootLocale) {
    const CaseCase cases[] = {
        {"Hello World", "hello world", "HELLO WORLD"},
        // Capital I with dot lowers to i + combining dot above in the root
        // locale; no Turkish rules for the dotless/dotted i.
        {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},
        {"i", "i", "I"},
        // Sharp s uppers to two letters.
        {"stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},
        // Final sigma in lower-casing.
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82", "\xCE\xA3\xCE\x91\xCE\xA3"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_lower(c.input), c.lower) << c.input;
        EXPECT_EQ(to_upper(c.input), c.upper) << c.input;
    }
    // Ill-formed input is decoded lossily first.
    EXPECT_EQ(to_lower("A\xFF" "B"), "a" + kFffd + "b");
    // Long text exercises the buffer growth path.
    std::string many;
    for (int i = 0; i < 500; ++i) many += "\xC3\x9F";
    EXPECT_EQ(to_upper(many), std::string(1000, 'S'));
}

TEST(Utf8, NextCharAndAppend) {
    const std::string s = "a\xC3\xA9\xFF\xF0\x9F\x98\x80";
    std::size_t pos = 0;
    EXPECT_EQ(next_char(s, pos), U'a');
    EXPECT_EQ(next_char(s, pos), U'\u00E9');
    EXPECT_EQ(next_char(s, pos), std::nullopt);
    EXPECT_EQ(next_char(s, pos), U'\U0001F600');
    EXPECT_EQ(pos, s.size());

    std::string out;
    for (char32_t c : {U'a', U'\u00E9', U'\u4E2D', U'\U0001F600', char32_t(0xD800), char32_t(0x110000)})
        append_utf8(out, c);
    EXPECT_EQ(out, "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80" + rep(2));
}

// Every direction control that reorders what follows becomes its visible
// mark; the direction marks of ordinary right-to-left text stay as written,
// and so does what lies around a control, characters of other planes and
// ill-formed bytes included.
TEST(Utf8, ShowBidiControlsMarksEveryDirectionControl) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"invoice\u202Etxt.exe", "invoice[U+202E]txt.exe"},
        {"\u202A\u202B\u202C\u202D", "[U+202A][U+202B][U+202C][U+202D]"},
        {"\u2066a\u2067b\u2068c\u2069", "[U+2066]a[U+2067]b[U+2068]c[U+2069]"},
        // The right-to-left mark, the left-to-right mark and the Arabic letter mark.
        {"\u05E9\u05DC\u05D5\u05DD\u200F \u05E2\u05D5\u05DC\u05DD", "\u05E9\u05DC\u05D5\u05DD\u200F \u05E2\u05D5\u05DC\u05DD"},
        {"\u05E9\u05DC\u05D5\u05DD ABC\u200E.", "\u05E9\u05DC\u05D5\u05DD ABC\u200E."},
        {"\u0627\u0644\u061C\u0661\u0662", "\u0627\u0644\u061C\u0661\u0662"},
        {"\u200F\u202E\u200E", "\u200F[U+202E]\u200E"},
        {"plain \u00E9\u4E2D\U0001F600 \u200D\u2060\u202F\u2065", "plain \u00E9\u4E2D\U0001F600 \u200D\u2060\u202F\u2065"},
        {"a\xFF\xE2\x80" "b\u202E", "a\xFF\xE2\x80" "b[U+202E]"},
        {"", ""},
    };
    for (const auto& [in, shown] : cases) EXPECT_EQ(show_bidi_controls(in), shown) << in;
}

}  // namespace text_utf8_test

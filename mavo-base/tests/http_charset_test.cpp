/*
 * Checks how a response body becomes UTF-8 text, given its raw bytes and its content type. A byte
 * order mark decides first, then the charset parameter, and without either the body is read as
 * UTF-8; malformed input turns into replacement characters instead of an error. The parameter
 * lookup is also tested alone.
 */
#include "mavo_base/http/charset.hpp"

#include <gtest/gtest.h>

#include <string>

using mavo_base::http::charset_of;
using mavo_base::http::decode_body_text;

namespace http_charset_test {

// Builds the string byte by byte because UTF-16 bodies contain zeros, and a plain literal passed
// as a C string would end at the first one.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

struct DecodeCase {
  // Becomes part of the test's name, so it must be unique and hold just letters, digits and
  // underscores.
  const char* name;
  std::string body;
  std::string content_type;
  std::string expected;
};

class DecodeBodyText : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeBodyText, DecodesToUtf8) {
  const auto& c = GetParam();
  EXPECT_EQ(decode_body_text(c.body, c.content_type), c.expected);
}

// In the surrogate case, 3D D8 42 DE reads as D83D DE42, which is U+1F642, or F0 9F 99 82 in
// UTF-8. Some literals are split after an escape because a following letter such as "b" would be
// taken as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeBodyText,
    ::testing::Values(
        DecodeCase{"no_charset_is_utf8", "caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
        DecodeCase{"no_content_type", "plain", "", "plain"},
        DecodeCase{"utf8_bom_dropped", "\xEF\xBB\xBFok", "text/plain", "ok"},
        DecodeCase{"invalid_utf8_replaced", "a\xFF" "b\xC3", "text/plain; charset=utf-8",
                   "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        DecodeCase{"overlong_replaced", "\xC0\xAF", "", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        DecodeCase{"utf16le_bom", bytes({0xFF, 0xFE, 'h', 0, 'i', 0}), "text/plain", "hi"},
        DecodeCase{"utf16be_bom", bytes({0xFE, 0xFF, 0, 'h', 0, 'i'}), "text/plain", "hi"},
        // The mark wins over a charset that says otherwise.
        DecodeCase{"bom_beats_charset", bytes({0xFF, 0xFE, 'o', 0, 'k', 0}), "text/plain; charset=iso-8859-1", "ok"},
        DecodeCase{"utf16le_charset_surrogate_pair", bytes({0x3D, 0xD8, 0x42, 0xDE}), "text/plain; charset=UTF-16LE",
                   "\xF0\x9F\x99\x82"},
        DecodeCase{"utf16be_charset", bytes({0x4F, 0x60, 0x59, 0x7D}), "text/plain;charset=\"utf-16be\"",
                   "\xE4\xBD\xA0\xE5\xA5\xBD"},
        DecodeCase{"utf16_lone_surrogate_and_odd_byte", bytes({0x00, 0xD8, 'x', 0, 'y'}), "text/plain; charset=utf-16le",
                   "\xEF\xBF\xBDx\xEF\xBF\xBD"},
        DecodeCase{"latin1", "Gr\xFC\xDF" "e", "text/html; charset=ISO-8859-1", "Gr\xC3\xBC\xC3\x9F" "e"},
        DecodeCase{"windows1252", "\x93q\x94 \x80", "text/plain; charset=windows-1252",
                   "\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x82\xAC"},
        DecodeCase{"gbk", "\xC4\xE3\xBA\xC3", "application/json; charset=GBK", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        DecodeCase{"unknown_charset_read_as_utf8", "ok\xC3\xA9", "text/plain; charset=x-no-such-thing",
                   "ok\xC3\xA9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CharsetOf, FindsTheParameterAmongOthers) {
  EXPECT_EQ(charset_of("text/html; charset=UTF-8"), "utf-8");
  // The parameter name is matched in any case, the quotes are removed and the value comes back in
  // lower case.
  EXPECT_EQ(charset_of("text/html;boundary=x; Charset=\"Shift_JIS\""), "shift_jis");
  EXPECT_EQ(charset_of("text/html"), std::nullopt);
  // An empty value counts as no charset, the same as a missing parameter.
  EXPECT_EQ(charset_of("text/html; charset="), std::nullopt);
}

}  // namespace http_charset_test

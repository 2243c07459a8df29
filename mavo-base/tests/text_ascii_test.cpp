#include <gtest/gtest.h>

#include <string>

#include "mavo_base/text/ascii.hpp"

namespace {

using namespace mavo_base::text;

TEST(TextAscii, LowersAsciiCapitalsOnly) {
    EXPECT_EQ(ascii_lower("Content-Type: UTF-8 @[`{"), "content-type: utf-8 @[`{");
    // Bytes of other letters, valid UTF-8 or not, stay as they are.
    EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89 \xC0Z\xFF"), "\xC3\x89t\xC3\x89 \xC0z\xFF");
    EXPECT_EQ(ascii_lower(std::string_view("A\0B", 3)), std::string("a\0b", 3));
    EXPECT_EQ(ascii_lower(""), "");
}

TEST(TextAscii, ComparesButForAsciiCase) {
    EXPECT_TRUE(ascii_iequals("Transfer-Encoding", "transfer-ENCODING"));
    EXPECT_TRUE(ascii_iequals("", ""));
    EXPECT_FALSE(ascii_iequals("abc", "abcd"));
    // "@" and "`" sit beside the capitals and small letters: no case.
    EXPECT_FALSE(ascii_iequals("@", "`"));
    EXPECT_FALSE(ascii_iequals("[", "{"));
    // Non-ASCII letters are compared as bytes.
    EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
    static_assert(ascii_iequals("PNG", "png"));
}

}  // namespace

/*
 * Checks line splitting and trimming against tables of exact results. A final line feed ends the
 * last line and opens no empty one, so "a" and "a\n" both give one line, while empty text gives
 * none.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mavo_base/text/lines.hpp"

namespace {

using namespace mavo_base::text;
using Lines = std::vector<std::string_view>;

TEST(TextLines, SplitsAtLineFeeds) {
    // One text with both expected splits: drop for the default call, keep for
    // CarriageReturn::Keep.
    struct Case {
        std::string_view text;
        Lines drop, keep;
    };
    const Case cases[] = {
        {"", {}, {}},
        {"\n", {""}, {""}},
        {"a", {"a"}, {"a"}},
        {"a\n", {"a"}, {"a"}},
        {"a\n\nb", {"a", "", "b"}, {"a", "", "b"}},
        {"a\r\nb\r\n", {"a", "b"}, {"a\r", "b\r"}},
        // Only the "\r" right before a line feed is a line ending's.
        {"a\r\r\nb\rc\r", {"a\r", "b\rc\r"}, {"a\r\r", "b\rc\r"}},
        {"\r\n", {""}, {"\r"}},
    };
    for (const auto& c : cases) {
        // Names the failing text, as the comparisons print only the pieces.
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(split_lines(c.text), c.drop);
        EXPECT_EQ(split_lines(c.text, CarriageReturn::Keep), c.keep);
    }
}

TEST(TextLines, TrimsTheChosenBytesOnly) {
    EXPECT_EQ(trim_of(" \t a b \t ", kSpaceTab), "a b");
    EXPECT_EQ(trim_of("\r\n x\f\v", kAsciiSpace), "x");
    EXPECT_EQ(trim_of("\r\n x \r\n", kSpaceTab), "\r\n x \r\n");
    EXPECT_EQ(trim_start_of("  x  ", kSpaceTab), "x  ");
    EXPECT_EQ(trim_end_of("  x  ", kSpaceTab), "  x");
    EXPECT_EQ(trim_of(" \t ", kSpaceTab), "");
    EXPECT_EQ(trim_of("", kSpaceTab), "");
    // Non-breaking space (UTF-8 C2 A0) is not ASCII white space.
    EXPECT_EQ(trim_of("\xc2\xa0x", kAsciiSpace), "\xc2\xa0x");
    // Holds at compile time, so trim_of must stay constexpr.
    static_assert(trim_of("  y ", kSpaceTab) == "y");
}

}  // namespace

// The literal finder gives what memmem gives: texts of few letters (many
// near misses), literals of every length, at the start, the end and across
// the sixteen-byte blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mavo_base/text/find.hpp"

namespace text_find_test {

std::size_t by_memmem(const std::string& hay, const std::string& needle) {
    if (needle.empty()) return 0;
    const void* p = ::memmem(hay.data(), hay.size(), needle.data(), needle.size());
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay.data()) : std::string::npos;
}

TEST(FindLiteral, SameAsMemmem) {
    std::uint64_t seed = 11;
    auto next = [&](std::uint64_t n) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % n;
    };
    for (int round = 0; round < 20000; ++round) {
        const char* alphabet = round % 3 == 0 ? "ab" : round % 3 == 1 ? "abc\n" : "abcdefgh\xC3\xA9";
        const std::size_t letters = std::strlen(alphabet);
        std::string hay(next(100), ' ');
        for (auto& c : hay) c = alphabet[next(letters)];
        std::string needle(next(20), ' ');
        for (auto& c : needle) c = alphabet[next(letters)];
        // Now and then the literal is put in, at a place of any kind.
        if (!needle.empty() && needle.size() <= hay.size() && next(2) == 0)
            hay.replace(next(hay.size() - needle.size() + 1), needle.size(), needle);
        ASSERT_EQ(mavo_base::text::find_literal(hay, needle), by_memmem(hay, needle)) << hay << " / " << needle;
    }
}

TEST(FindLiteral, EdgesOfTheText) {
    const std::string hay = std::string(40, 'x') + "needle";
    EXPECT_EQ(mavo_base::text::find_literal(hay, "needle"), 40u);
    EXPECT_EQ(mavo_base::text::find_literal(hay, "xn"), 39u);
    EXPECT_EQ(mavo_base::text::find_literal(hay, "x"), 0u);
    EXPECT_EQ(mavo_base::text::find_literal(hay, ""), 0u);
    EXPECT_EQ(mavo_base::text::find_literal(hay, "needles"), std::string::npos);
    EXPECT_EQ(mavo_base::text::find_literal("", "a"), std::string::npos);
    EXPECT_EQ(mavo_base::text::find_literal(std::string(1, '\0') + "a", std::string(1, '\0')), 0u);
}

}  // namespace text_find_test

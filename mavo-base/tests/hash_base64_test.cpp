/*
 * Checks the Base64 encoder and the strict decoder, first against known pairs, then by round trips
 * over chosen lengths, then with malformed inputs. Encoding yields a plain string, while decoding
 * yields either the bytes or an error with a kind and a message, so the tests look for a value
 * before using it.
 */
#include <gtest/gtest.h>

#include <string>

#include "mavo_base/hash/base64.hpp"

namespace hash_base64_test {

using namespace mavo_base::hash;

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(plain), encoded);
        auto back = base64_decode(encoded);
        ASSERT_TRUE(back.has_value()) << encoded << ": " << back.error().message;
        EXPECT_EQ(*back, plain);
    }
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Lengths 0 to 3 cover the endings with no padding, two signs and one sign; 255 divides evenly
    // by three and 256 leaves one byte over.
    for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{255}, std::size_t{256}}) {
        // Takes the tail of the table, so short inputs hold high byte values: length 1 is just
        // 0xFF, and length 256 is the whole range.
        const std::string in = all.substr(256 - len);
        const std::string enc = base64_encode(in);
        EXPECT_EQ(enc.size() % 4, 0u);
        EXPECT_EQ(base64_decode(enc).value(), in);
    }
    // The bits of FB FF split into 62, 63 and 60, which are "+", "/" and "8", so both symbols that
    // differ in the URL-safe alphabet appear.
    EXPECT_EQ(base64_encode("\xFB\xFF"), "+/8=");
}

struct BadCase {
    const char* input;
    Base64Error::Kind kind;
    const char* message;
};

TEST(Base64, StrictDecodingRefusesWithClearErrors) {
    using K = Base64Error::Kind;
    // Symbol numbers in the messages are decimal byte values and offsets start at zero. In "Zh=="
    // the "h" stands for 33, binary 100001, and its low four bits belong to no output byte, so
    // they would have to be zero.
    const BadCase cases[] = {
        {"Zg=", K::InvalidLength, "Invalid input length"},
        {"Zm9vYg", K::InvalidLength, "Invalid input length"},     // padding missing
        {"Z", K::InvalidLength, "Invalid input length"},
        {"Zh==", K::InvalidLastSymbol, "Invalid last symbol 104, offset 1."},  // stray bits
        {"Zm9=", K::InvalidLastSymbol, "Invalid last symbol 57, offset 2."},
        {"Zm9v!A==", K::InvalidByte, "Invalid symbol 33, offset 4."},
        {" Zg==", K::InvalidByte, "Invalid symbol 32, offset 0."},
        {"Zm9v\nYmFy", K::InvalidByte, "Invalid symbol 10, offset 4."},
        {"Zm9v-_==", K::InvalidByte, "Invalid symbol 45, offset 4."},  // URL-safe alphabet
        {"Zm=v", K::InvalidPadding, "Invalid padding"},
        {"Zg==Zg==", K::InvalidPadding, "Invalid padding"},
        {"Z===", K::InvalidPadding, "Invalid padding"},
        {"====", K::InvalidPadding, "Invalid padding"},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.input);
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().kind, c.kind) << c.input;
        EXPECT_EQ(r.error().message, c.message) << c.input;
    }
}

}  // namespace hash_base64_test

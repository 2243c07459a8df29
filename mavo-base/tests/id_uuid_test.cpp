/*
 * Checks that new UUIDs are written in one fixed form and that parsing, writing and version lookup
 * agree with each other. Fresh UUIDs are examined character by character, then sent through
 * parse_uuid and uuid_to_string and compared with the start. Fixed texts cover the upper-case form
 * and near misses that must be refused.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "mavo_base/id/uuid.hpp"

namespace id_uuid_test {

using namespace mavo_base::id;

TEST(Uuid, NewV4HasTheCanonicalLowerCaseForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string u = new_uuid_v4();
        ASSERT_EQ(u.size(), 36u);
        for (std::size_t k = 0; k < u.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                ASSERT_EQ(u[k], '-') << u;
            else
                ASSERT_TRUE((u[k] >= '0' && u[k] <= '9') || (u[k] >= 'a' && u[k] <= 'f')) << u;
        }
        EXPECT_EQ(u[14], '4') << u;  // version
        // The top two bits of this digit are binary 10, which leaves 1000 to 1011, so 8, 9, a or
        // b.
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;  // RFC 4122 variant
        auto parsed = parse_uuid(u);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(uuid_version(*parsed), 4);
        EXPECT_EQ(uuid_to_string(*parsed), u);
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParsesEitherCaseAndWritesLowerCase) {
    auto u = parse_uuid("123E4567-E89B-12D3-A456-426614174000");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ((*u)[0], 0x12);
    EXPECT_EQ((*u)[15], 0x00);
    EXPECT_EQ(uuid_to_string(*u), "123e4567-e89b-12d3-a456-426614174000");
    // The version is the first digit of the third group, here the 1 of 12D3.
    EXPECT_EQ(uuid_version(*u), 1);
}

TEST(Uuid, RefusesOtherForms) {
    const char* bad[] = {
        "",
        "123e4567e89b12d3a456426614174000",            // no hyphens
        "{123e4567-e89b-12d3-a456-426614174000}",      // braces
        "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
        "123e4567-e89b-12d3-a456-42661417400",         // short
        "123e4567-e89b-12d3-a456-4266141740000",       // long
        "123e4567-e89b-12d3-a456_426614174000",        // wrong separator
        "123e4567-e89b-12d3-a4560426614174000-",       // hyphen moved
        "g23e4567-e89b-12d3-a456-426614174000",        // not hex
        " 23e4567-e89b-12d3-a456-426614174000",
    };
    // Both functions are asked about each text, so that they cannot drift apart on what they
    // accept.
    for (const char* b : bad) {
        EXPECT_FALSE(is_valid_uuid(b)) << b;
        EXPECT_FALSE(parse_uuid(b).has_value()) << b;
    }
}

}  // namespace id_uuid_test

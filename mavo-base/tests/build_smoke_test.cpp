#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Proves the toolchain and the test wiring: the value container keeps object
// keys in byte order, which the exchange layer relies on.
TEST(BuildSmoke, ValueKeysAreByteOrdered) {
    nlohmann::json v;
    v["type"] = "after";
    v["id"] = "b-1";
    EXPECT_EQ(v.dump(), R"({"id":"b-1","type":"after"})");
}

#include <gtest/gtest.h>

#include "mavo_base/json/merge.hpp"
#include "mavo_base/json/json.hpp"

namespace json_merge_test {

using namespace mavo_base::json;

std::optional<std::string> by_id(const Value& v) {
    if (auto id = v.find("id"); id != v.end() && id->is_string()) return id->get<std::string>();
    return std::nullopt;
}

TEST(KeepUnknownMembers, KeepsEveryUnknownMemberAtEveryDepthAndTheWrittenLayout) {
    // What a newer version wrote: unknown keys at the top, in a group, in a
    // group of a group and in array elements.
    auto read = parse(R"({"z_top":1,"theme":"light","group":{"known":1,"x_new":{"a":[1,2]},
        "deep":{"k":true,"x_deep":"d"}},"items":[{"id":"b","n":1,"x_b":"kept"},{"id":"a","n":2,"x_a":[0]},
        {"id":"gone","x_gone":1}],"plain":[1,2,3]})");
    ASSERT_TRUE(read);
    // What this version writes: its own order, one item changed, one removed,
    // one added, the array of numbers shortened.
    const std::string written =
        "{\n  \"theme\": \"dark\",\n  \"group\": {\n    \"known\": 2,\n    \"deep\": {\n      \"k\": false\n    }\n  },\n"
        "  \"items\": [\n    {\n      \"id\": \"a\",\n      \"n\": 0.8\n    },\n    {\n      \"id\": \"b\",\n      \"n\": 1\n    },\n"
        "    {\n      \"id\": \"c\",\n      \"n\": 3\n    }\n  ],\n  \"plain\": [\n    1\n  ]\n}";
    auto merged = keep_unknown_members(written, *read, by_id, /*pretty=*/true);
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(*merged,
              "{\n  \"theme\": \"dark\",\n  \"group\": {\n    \"known\": 2,\n    \"deep\": {\n      \"k\": false,\n"
              "      \"x_deep\": \"d\"\n    },\n    \"x_new\": {\n      \"a\": [\n        1,\n        2\n      ]\n    }\n  },\n"
              "  \"items\": [\n    {\n      \"id\": \"a\",\n      \"n\": 0.8,\n      \"x_a\": [\n        0\n      ]\n    },\n"
              "    {\n      \"id\": \"b\",\n      \"n\": 1,\n      \"x_b\": \"kept\"\n    },\n"
              "    {\n      \"id\": \"c\",\n      \"n\": 3\n    }\n  ],\n  \"plain\": [\n    1\n  ],\n  \"z_top\": 1\n}");
}

TEST(KeepUnknownMembers, WhatWasWrittenWinsAndAChangedShapeIsNotMerged) {
    auto read = parse(R"({"a":{"x":1},"b":[{"id":"1","y":2}],"c":{"old":1}})");
    ASSERT_TRUE(read);
    // `a` is now null, `b` an object, `c` unchanged in shape.
    auto merged = keep_unknown_members(R"({"a":null,"b":{"id":"1"},"c":{}})", *read, by_id, false);
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, R"({"a":null,"b":{"id":"1"},"c":{"old":1}})");
    EXPECT_FALSE(keep_unknown_members("{not json", *read, by_id, false));
}

}  // namespace json_merge_test

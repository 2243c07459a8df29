// A settings-like record read and written through the field tables.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mavo_base/json/json.hpp"

#include "json_record_test_support.hpp"

namespace mj = mavo_base::json;
using namespace json_record_test_support;

// ---------------------------------------------------------------------------
// A settings-like record: per-field defaults, aliases, maps, f32, pretty text.

namespace cfg {

enum class ThinkingLevel { Minimal, Low, Medium, High, Xhigh };
// The texts are matched to the enumerators by position, so both lists must keep the same order.
// The index form is accepted from a Value only; JSON text has to give the name.
constexpr auto json_enum(ThinkingLevel) {
    return mj::enum_texts("ThinkingLevel", "Minimal", "Low", "Medium", "High", "Xhigh").with_index_from_value();
}

// The members are float, not double, and this shows in the output: text gets the short form 0.14,
// while a Value gets the widened number.
struct Cost {
    float input = 0;
    float output = 0;
    float cache_read = 0;
    float cache_write = 0;
    static constexpr std::string_view json_name = "CostConfig";
    static auto json_fields() {
        using namespace mj;
        using T = Cost;
        return std::tuple{field("input", &T::input), field("output", &T::output),
                          field("cache_read", &T::cache_read, Read::Defaulted).alias("cacheRead"),
                          field("cache_write", &T::cache_write, Read::Defaulted).alias("cacheWrite")};
    }
};

// An alias is a second accepted spelling of the same field, so giving both base_url and baseUrl is
// a duplicate. Writing uses the first name.
struct Model {
    std::string id;
    std::string base_url;
    std::uint32_t context_window = 0;
    Cost cost;
    static constexpr std::string_view json_name = "ModelConfig";
    static auto json_fields() {
        using namespace mj;
        using T = Model;
        return std::tuple{field("id", &T::id), field("base_url", &T::base_url).alias("baseUrl"),
                          field("context_window", &T::context_window).alias("contextWindow"),
                          field("cost", &T::cost)};
    }
};

// A provider without user_agent still reads, as AliasesAndMaps does with only an empty models
// list.
struct Provider {
    std::optional<std::string> user_agent;
    std::vector<Model> models;
    static constexpr std::string_view json_name = "ProviderConfig";
    static auto json_fields() {
        using namespace mj;
        return std::tuple{field("user_agent", &Provider::user_agent).alias("userAgent"),
                          field("models", &Provider::models)};
    }
};

struct Settings {
    std::optional<std::string> active_provider;
    std::uint32_t default_context_tokens = 128000;
    // This default holds for a Settings built in code. When a text lacks the key, default_to in
    // json_fields supplies Minimal instead.
    ThinkingLevel default_thinking_level = ThinkingLevel::Medium;
    std::vector<std::string> skills;
    // Keeps the order in which keys were first inserted, whereas providers below is sorted by key.
    mj::OrderedMap<mj::Value> extensions;
    std::map<std::string, Provider> providers;
    std::string language = "en";
    static constexpr std::string_view json_name = "Settings";
    // The order of this tuple is the order of the members in written text, so moving an entry
    // changes the output.
    static auto json_fields() {
        using namespace mj;
        using T = Settings;
        return std::tuple{
            field("active_provider", &T::active_provider),
            field("default_context_tokens", &T::default_context_tokens, Read::Defaulted),
            field("default_thinking_level", &T::default_thinking_level).default_to([] { return ThinkingLevel::Minimal; }),
            field("skills", &T::skills, Read::Defaulted),
            field("extensions", &T::extensions, Read::Defaulted),
            field("providers", &T::providers, Read::Defaulted),
            field("language", &T::language, Read::Defaulted),
        };
    }
};

}  // namespace cfg

TEST(JsonRecord, DefaultsFromRecordAndField) {
    auto s = mj::from_text<cfg::Settings>("{}");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->default_context_tokens, 128000u);
    EXPECT_EQ(s->default_thinking_level, cfg::ThinkingLevel::Minimal);
    EXPECT_EQ(s->language, "en");
    // Null is not the same as a missing key: Defaulted covers only the latter, and a string field
    // refuses null. Column 16 is the last letter of null.
    EXPECT_EQ(text_error<cfg::Settings>(R"({"language":null})"),
              "invalid type: null, expected a string at line 1 column 16");
    // Names must match in case. The column is that of the closing quote of the value.
    EXPECT_EQ(text_error<cfg::Settings>(R"({"default_thinking_level":"medium"})"),
              "unknown variant `medium`, expected one of `Minimal`, `Low`, `Medium`, `High`, `Xhigh` at line 1 "
              "column 34");
    // With five names the valid indexes are 0 to 4, so 4 is the last one accepted and 5 is
    // refused.
    EXPECT_EQ(value_error<cfg::Settings>(R"({"default_thinking_level":4})"), "OK");
    EXPECT_EQ(value_error<cfg::Settings>(R"({"default_thinking_level":5})"),
              "invalid value: integer `5`, expected variant index 0 <= i < 5");
    EXPECT_EQ(text_error<cfg::Settings>(R"({"default_thinking_level":4})"), "expected value at line 1 column 27");
    // A UTF-8 byte order mark is not skipped; its first byte is already an error.
    EXPECT_EQ(text_error<cfg::Settings>("\xEF\xBB\xBF{}"), "expected value at line 1 column 1");
    EXPECT_EQ(text_error<cfg::Settings>("{} x"), "trailing characters at line 1 column 4");
    EXPECT_EQ(text_error<cfg::Settings>(""), "EOF while parsing a value at line 1 column 0");
}

TEST(JsonRecord, AliasesAndMaps) {
    std::string text = R"({"providers":{"b":{"userAgent":"ua","models":[{"id":"m","baseUrl":"u","contextWindow":5,)"
                       R"("cost":{"input":0.14,"output":3,"cacheRead":1}}]},"a":{"models":[]},"b":{"models":[]}},)"
                       R"("extensions":{"z":1,"a":{"y":1,"x":2},"z":2}})";
    auto s = mj::from_text<cfg::Settings>(text);
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_EQ(s->providers.size(), 2u);
    EXPECT_TRUE(s->providers["b"].models.empty());  // the later entry wins
    std::vector<std::string> keys;
    for (const auto& [k, v] : s->extensions) keys.push_back(k);
    // The second z replaces the value but keeps the first one's place, so the order is z, a and
    // the value is 2.
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a"}));
    EXPECT_EQ(s->extensions["z"], mj::Value(2));

    auto m = mj::from_text<cfg::Model>(R"({"id":"m","base_url":"u","baseUrl":"v","context_window":1,"cost":{"input":1,"output":1}})");
    ASSERT_FALSE(m);
    // The message gives the field's main name although the repeated key was the alias baseUrl,
    // whose closing quote is column 34.
    EXPECT_EQ(m.error().message, "duplicate field `base_url` at line 1 column 34");
    // A Value has no text positions, so the same error comes without line and column.
    EXPECT_EQ(value_error<cfg::Model>(R"({"id":"m","base_url":"u","baseUrl":"v","context_window":1,"cost":{"input":1,"output":1}})"),
              "duplicate field `base_url`");
    // A whole number written with a fraction is still floating point, and an integer field does
    // not convert it.
    EXPECT_EQ(value_error<cfg::Model>(R"({"id":"m","base_url":"u","context_window":128000.0,"cost":{"input":1,"output":1}})"),
              "invalid type: floating point `128000.0`, expected u32");

    auto cost = mj::from_text<cfg::Cost>(R"({"input":0.14,"output":2.13})");
    ASSERT_TRUE(cost);
    // The two cache fields were absent and are written as 0.0, with a fraction because they are
    // floats.
    EXPECT_EQ(mj::to_text_pretty(*cost), "{\n  \"input\": 0.14,\n  \"output\": 2.13,\n  \"cache_read\": 0.0,\n  \"cache_write\": 0.0\n}");
}

TEST(JsonRecord, PrettySettingsLayout) {
    cfg::Settings s;
    s.skills = {"a"};
    s.extensions.insert_or_assign("k", *mj::parse(R"({"b":[],"a":{}})"));
    // Record fields follow json_fields, but inside the extension the parsed Value has sorted its
    // keys, so a comes before b. Empty lists and objects stay on one line.
    EXPECT_EQ(mj::to_text_pretty(s),
              "{\n"
              "  \"active_provider\": null,\n"
              "  \"default_context_tokens\": 128000,\n"
              "  \"default_thinking_level\": \"Medium\",\n"
              "  \"skills\": [\n"
              "    \"a\"\n"
              "  ],\n"
              "  \"extensions\": {\n"
              "    \"k\": {\n"
              "      \"a\": {},\n"
              "      \"b\": []\n"
              "    }\n"
              "  },\n"
              "  \"providers\": {},\n"
              "  \"language\": \"en\"\n"
              "}");
    // As a Value the whole record is sorted by key: extensions now comes before language, and
    // skills moves to the end.
    mj::Value v = mj::to_value(s);
    EXPECT_EQ(mj::write_compact(v),
              R"({"active_provider":null,"default_context_tokens":128000,"default_thinking_level":"Medium",)"
              R"("extensions":{"k":{"a":{},"b":[]}},"language":"en","providers":{},"skills":["a"]})");
}

// Text uses the shortest digits that give the same float, so 0.1f is written as 0.1. A Value
// stores a double, and the widened 0.1f needs the digits 0.10000000149011612 there. 0.25 is exact
// in both types and looks the same either way.
TEST(JsonRecord, F32EntersValueAsItsExactDouble) {
    cfg::Cost c{0.1f, 0.25f, 0.14f, 0};
    EXPECT_EQ(mj::to_text(c), R"({"input":0.1,"output":0.25,"cache_read":0.14,"cache_write":0.0})");
    EXPECT_EQ(mj::write_compact(mj::to_value(c)),
              R"({"cache_read":0.14000000059604645,"cache_write":0.0,"input":0.10000000149011612,"output":0.25})");
}

/*
 * Checks the JSON readers and writers for content blocks, thinking levels and timestamps against
 * fixed strings. Content blocks go through read_both, which reads the same input once as raw text
 * and once as an already parsed value, demands the same outcome and hands back the value reading.
 * The block tests then cover three sides: the one form that is written, looser spellings that are
 * read and rewritten to that form, and inputs refused with an exact message. Thinking levels and
 * timestamps are checked directly against the generic JSON functions.
 */
#include "mavo_ai_llm/lib/json_forms.hpp"

#include <gtest/gtest.h>

namespace mavo_ai_llm {
namespace json_forms_test {

namespace json = mavo_base::json;

// The text must be valid JSON, since the result is unwrapped without a check. Inputs that tests
// expect to be refused are therefore well-formed JSON of the wrong shape.
Value parse(std::string_view text) { return *json::parse(text); }

// Reads `input` both from text and from a parsed value; both must agree.
json::Result<ContentBlock> read_both(std::string_view input) {
    // The raw text goes straight to the block reader here, so it sees details that parsing to a
    // value loses, such as repeated names. Inputs with repeated names must not go through this
    // helper.
    auto from_text = read_content_block(input);
    auto from_value = content_block_from_value(parse(input));
    EXPECT_EQ(from_text.has_value(), from_value.has_value()) << input;
    if (from_text && from_value) {
        EXPECT_EQ(*from_text, *from_value) << input;
    }
    // rfind with start 0 can match only at the front, so a result of 0 means that the text message
    // begins with the value message.
    if (!from_text && !from_value) {
        // The value reading carries no position; the text reading appends it.
        EXPECT_EQ(from_text.error().message.rfind(from_value.error().message, 0), 0u)
            << from_text.error().message << " vs " << from_value.error().message;
    }
    // Returning the value reading lets callers compare whole error messages, because no position
    // is attached to them.
    return from_value;
}

TEST(ContentBlockJson, WrittenForms) {
    const std::vector<std::pair<ContentBlock, std::string>> cases = {
        {ContentBlock::text("Hi"), R"({"type":"text","text":"Hi"})"},
        {ContentBlock::Text{"Hi", ""}, R"({"type":"text","text":"Hi","signature":""})"},
        {ContentBlock::Thinking{"hmm", "sig"}, R"({"type":"thinking","thinking":"hmm","signature":"sig"})"},
        {ContentBlock::Image{"QUJD", "image/png", std::nullopt}, R"({"type":"image","data":"QUJD","mime_type":"image/png"})"},
        {ContentBlock::Image{"QUJD", "image/png", ImageFormat::Png},
         R"({"type":"image","data":"QUJD","mime_type":"image/png","format":"Png"})"},
        {ContentBlock::ToolCall{"c1", "read", Value::object(), std::nullopt},
         R"({"type":"toolCall","id":"c1","name":"read","arguments":{}})"},
        {ContentBlock::ToolCall{"c1", "read", parse(R"({"b":1,"a":"\u00e9\n"})"), "ts"},
         "{\"type\":\"toolCall\",\"id\":\"c1\",\"name\":\"read\",\"arguments\":{\"a\":\"\xC3\xA9\\n\",\"b\":1},"
         "\"thought_signature\":\"ts\"}"},
        {ContentBlock::ToolCall{"c2", "read", Value("{\"path\":\"a.txt\"}"), std::nullopt},
         R"({"type":"toolCall","id":"c2","name":"read","arguments":"{\"path\":\"a.txt\"}"})"},
    };
    for (const auto& [block, text] : cases) {
        EXPECT_EQ(write_content_block(block), text);
        // Reading the written text back must give an equal block, so a field lost in either
        // direction shows up here.
        auto back = read_both(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, block) << text;
    }
    EXPECT_EQ(write_content_list({}), "[]");
    EXPECT_EQ(write_content_list({ContentBlock::text("a"), ContentBlock::text("b")}),
              R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])");
}

TEST(ContentBlockJson, AcceptedSpellings) {
    struct Case {
        const char* input;
        const char* rewritten;
    };
    // Field order is free, unknown fields are dropped, and null for an optional field equals
    // leaving it out. Null arguments are different: they are a value and stay null. In the array
    // form the tag comes first, by name or by index (2 is image, 3 is toolCall), then the fields
    // in order. An enum may also be a map of one name to null or {}. The format is not checked
    // against mime_type, as image/gif with Webp shows. 18446744073709551615 is 2^64-1 and must
    // keep all its digits.
    const std::vector<Case> cases = {
        {R"({"text":"Hi","type":"text"})", R"({"type":"text","text":"Hi"})"},
        {R"({"type":"text","text":"Hi","extra":1})", R"({"type":"text","text":"Hi"})"},
        {R"({"type":"text","text":"Hi","signature":null})", R"({"type":"text","text":"Hi"})"},
        {R"({"type":"image","data":"QUJD","mime_type":"image/png","format":null})",
         R"({"type":"image","data":"QUJD","mime_type":"image/png"})"},
        {R"({"format":"Png","type":"image","data":"QUJD","mime_type":"image/png"})",
         R"({"type":"image","data":"QUJD","mime_type":"image/png","format":"Png"})"},
        {R"({"type":"image","data":"QUJD","mime_type":"image/gif","format":{"Gif":null}})",
         R"({"type":"image","data":"QUJD","mime_type":"image/gif","format":"Gif"})"},
        {R"({"type":"image","data":"QUJD","mime_type":"image/gif","format":{"Webp":{}}})",
         R"({"type":"image","data":"QUJD","mime_type":"image/gif","format":"Webp"})"},
        {R"(["text","Hi",null])", R"({"type":"text","text":"Hi"})"},
        {R"(["thinking","t","s"])", R"({"type":"thinking","thinking":"t","signature":"s"})"},
        {R"([2,"QUJD","image/png",null])", R"({"type":"image","data":"QUJD","mime_type":"image/png"})"},
        {R"({"type":3,"id":"c1","name":"read","arguments":{}})",
         R"({"type":"toolCall","id":"c1","name":"read","arguments":{}})"},
        {R"({"type":"toolCall","id":"c1","name":"read","arguments":null})",
         R"({"type":"toolCall","id":"c1","name":"read","arguments":null})"},
        {R"({"type":"toolCall","id":"c1","name":"n","arguments":[1,-2,18446744073709551615,2.5]})",
         R"({"type":"toolCall","id":"c1","name":"n","arguments":[1,-2,18446744073709551615,2.5]})"},
    };
    for (const auto& c : cases) {
        auto block = read_both(c.input);
        ASSERT_TRUE(block.has_value()) << c.input << ": " << block.error().message;
        // The rewritten text is compared rather than the block, which shows that a loose spelling
        // does not survive a read and write.
        EXPECT_EQ(write_content_block(*block), c.rewritten) << c.input;
    }
}

TEST(ContentBlockJson, RefusedForms) {
    // Names are case-sensitive. Lengths in array errors leave out the tag: ["text","Hi"] counts as
    // 1, because the optional signature still needs its place, if only as null. Too many elements
    // give a different wording from too few. Index 4 is the first one past the four variants.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"({"type":"Text","text":"Hi"})",
         "unknown variant `Text`, expected one of `text`, `thinking`, `image`, `toolCall`"},
        {R"({"type":"tool_call","id":"c","name":"n","arguments":{}})",
         "unknown variant `tool_call`, expected one of `text`, `thinking`, `image`, `toolCall`"},
        {R"({"type":"toolUse"})", "unknown variant `toolUse`, expected one of `text`, `thinking`, `image`, `toolCall`"},
        {R"({"type":"text"})", "missing field `text`"},
        {R"({"text":"Hi"})", "missing field `type`"},
        {R"({"type":"toolCall","id":"c","name":"n"})", "missing field `arguments`"},
        {R"({"type":"image","data":"QUJD"})", "missing field `mime_type`"},
        {R"({"type":4,"text":"x"})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {R"({"type":true,"text":"x"})", "invalid type: boolean `true`, expected variant identifier"},
        {R"({"type":"text","text":5})", "invalid type: integer `5`, expected a string"},
        {R"({"type":"text","text":null})", "invalid type: null, expected a string"},
        {R"({"type":"image","data":"QUJD","mime_type":"image/png","format":"png"})",
         "unknown variant `png`, expected one of `Png`, `Jpeg`, `Webp`, `Gif`"},
        {R"(["text","Hi"])", "invalid length 1, expected struct variant ContentBlock::Text with 2 elements"},
        {R"(["thinking"])", "invalid length 0, expected struct variant ContentBlock::Thinking with 2 elements"},
        {R"(["image","d","m"])", "invalid length 2, expected struct variant ContentBlock::Image with 3 elements"},
        {R"(["toolCall","c","n",{}])",
         "invalid length 3, expected struct variant ContentBlock::ToolCall with 4 elements"},
        {R"(["text","Hi",null,1])", "invalid length 3, expected 2 elements in sequence"},
        {R"([])", "missing field `type`"},
        {R"("text")", "invalid type: string \"text\", expected internally tagged enum ContentBlock"},
        {R"(5)", "invalid type: integer `5`, expected internally tagged enum ContentBlock"},
    };
    for (const auto& [input, message] : cases) {
        auto r = read_both(input);
        ASSERT_FALSE(r.has_value()) << input;
        EXPECT_EQ(r.error().message, message) << input;
    }
    // Repeated names exist only in text (a parsed value keeps one of them).
    auto twice_tag = read_content_block(R"({"type":"text","type":"text","text":"Hi"})");
    ASSERT_FALSE(twice_tag.has_value());
    // The text reader adds the position after the message, so only the front of it is compared.
    EXPECT_EQ(twice_tag.error().message.rfind("duplicate field `type`", 0), 0u);
    auto twice_text = read_content_block(R"({"type":"text","text":"a","text":"b"})");
    ASSERT_FALSE(twice_text.has_value());
    EXPECT_EQ(twice_text.error().message.rfind("duplicate field `text`", 0), 0u);
    // A format that is a map of two names, or a number, is refused; the text
    // reader words these failures its own way ("expected value").
    const char* two_names = R"({"type":"image","data":"QUJD","mime_type":"image/png","format":{"Png":null,"Gif":null}})";
    // The exact wording is checked for the value reading alone; for the text reading it is enough
    // that the input is refused.
    EXPECT_EQ(content_block_from_value(parse(two_names)).error().message,
              "invalid value: map, expected map with a single key");
    EXPECT_FALSE(read_content_block(two_names).has_value());
    const char* number = R"({"type":"image","data":"d","mime_type":"m","format":1})";
    EXPECT_EQ(content_block_from_value(parse(number)).error().message,
              "invalid type: integer `1`, expected string or map");
    EXPECT_FALSE(read_content_block(number).has_value());
}

TEST(ThinkingLevelJson, Forms) {
    const std::vector<std::pair<const char*, ThinkingLevel>> ok = {
        {R"("Minimal")", ThinkingLevel::Minimal}, {R"("Low")", ThinkingLevel::Low},
        {R"("Medium")", ThinkingLevel::Medium},   {R"("High")", ThinkingLevel::High},
        {R"("Xhigh")", ThinkingLevel::Xhigh},     {R"({"High":null})", ThinkingLevel::High},
        {R"({"Low":{}})", ThinkingLevel::Low},
    };
    // The inputs include the map form, where {"High":null} and {"Low":{}} stand for the plain
    // names. Both the value path and the text path must accept them.
    for (const auto& [input, level] : ok) {
        EXPECT_EQ(thinking_level_from_value(parse(input)), level) << input;
        EXPECT_EQ(json::from_text<ThinkingLevel>(input), level) << input;
    }
    // Shared tail of the unknown variant messages below. Names must match in case, so both xhigh
    // and LOW are refused.
    const char* five = "expected one of `Minimal`, `Low`, `Medium`, `High`, `Xhigh`";
    EXPECT_EQ(thinking_level_from_value(parse(R"("xhigh")")).error().message,
              std::string("unknown variant `xhigh`, ") + five);
    EXPECT_EQ(thinking_level_from_value(parse(R"("LOW")")).error().message,
              std::string("unknown variant `LOW`, ") + five);
    EXPECT_EQ(thinking_level_from_value(parse(R"({"High":null,"Low":null})")).error().message,
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(thinking_level_from_value(parse("3")).error().message,
              "invalid type: integer `3`, expected string or map");
    // The payload of the map form has to be empty: null and {} pass above, the number 1 does not.
    EXPECT_FALSE(thinking_level_from_value(parse(R"({"High":1})")).has_value());
    EXPECT_EQ(json::to_text(ThinkingLevel::Xhigh), R"("Xhigh")");
}

TEST(TimestampJson, WrittenInUtcAndReadWithOffsets) {
    struct Case {
        const char* input;
        const char* written;
    };
    // The fraction is written with 0, 3, 6 or 9 digits, so .250125700 keeps its two final zeros
    // instead of shrinking to seven digits. An offset is converted: 16:15:30+08:00 minus eight
    // hours is 08:15:30Z.
    const std::vector<Case> cases = {
        {"2025-03-01T08:15:30Z", "2025-03-01T08:15:30Z"},
        {"2025-03-01T08:15:30.250Z", "2025-03-01T08:15:30.250Z"},
        {"2025-03-01T08:15:30.250125Z", "2025-03-01T08:15:30.250125Z"},
        {"2025-03-01T08:15:30.250125700Z", "2025-03-01T08:15:30.250125700Z"},
        {"2025-03-01T16:15:30+08:00", "2025-03-01T08:15:30Z"},
    };
    for (const auto& c : cases) {
        auto t = json::from_value<Timestamp, TimestampCodec>(Value(c.input));
        ASSERT_TRUE(t.has_value()) << c.input;
        // The extra parentheses keep the comma between the template arguments from being taken as
        // a macro argument separator.
        EXPECT_EQ((json::to_text<Timestamp, TimestampCodec>(*t)), std::string("\"") + c.written + "\"");
    }
    // A number, a null and text that is no date must each give an error rather than some default
    // time.
    EXPECT_FALSE((json::from_value<Timestamp, TimestampCodec>(Value(1740816930000))).has_value());
    EXPECT_FALSE((json::from_value<Timestamp, TimestampCodec>(Value())).has_value());
    EXPECT_FALSE((json::from_value<Timestamp, TimestampCodec>(Value("yesterday"))).has_value());
}

}  // namespace json_forms_test
}  // namespace mavo_ai_llm

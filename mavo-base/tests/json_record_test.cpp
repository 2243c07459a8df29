// Record and enumeration reading and writing through the field tables: field
// errors, number rules, enumerations, a hand-written variant.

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

namespace wiki {

// Enumerators and the texts in json_enum are paired by position: ListItem has the value 2 and is
// read and written as the third text, "list_item". Moving an entry on one side alone still
// compiles and silently maps texts to the wrong kinds.
enum class BlockKind { Heading, Paragraph, ListItem, Code, Quote, Table, Image, Math };
constexpr auto json_enum(BlockKind) {
    // Texts match exactly, with no case folding or trimming. Their order here is also the order of
    // the "expected one of" list in the errors, so adding or moving a text changes the
    // expectations spelled out in the tests.
    return mj::enum_texts("BlockKind", "heading", "paragraph", "list_item", "code", "quote", "table", "image",
                          "math");
}

enum class Provenance { DirectExtract, LlmGenerated, UserCreated };
constexpr auto json_enum(Provenance) {
    return mj::enum_texts("Provenance", "direct_extract", "llm_generated", "user_created");
}

// First and Last hold no data and have no field table, which is why the union declares them with
// unit_variant and not inline_variant.
struct First {};
struct Last {};
struct After {
    std::string id;
    static constexpr std::string_view json_name = "After";
    static auto json_fields() { return std::tuple{mj::field("id", &After::id)}; }
};
struct Before {
    std::string id;
    static constexpr std::string_view json_name = "Before";
    static auto json_fields() { return std::tuple{mj::field("id", &Before::id)}; }
};

// The alternatives pair by position with the arguments of json_union: Before is index 3 and
// "before" is the fourth argument. The inherited constructors let a plain First, Last, After or
// Before convert to InsertPos, as when a test assigns op.position.
struct InsertPos : std::variant<First, Last, After, Before> {
    using variant::variant;
    static mj::TaggedSpec json_union() {
        using namespace mj;
        // NumericTag::Never refuses a number as the tag even when reading from a Value: {"type":
        // 1} fails with "expected variant identifier" instead of selecting Last by its index.
        return tagged_union("InsertPos", "type", NumericTag::Never, unit_variant("first"), unit_variant("last"),
                            inline_variant("after"), inline_variant("before"));
    }
};

struct BlockMetaUpdate {
    // Neither optional is marked Read::Defaulted, yet an object may leave out the key:
    // {"provenance":"user_created"} reads with note empty.
    std::optional<Provenance> provenance;
    std::optional<std::string> note;
    static constexpr std::string_view json_name = "BlockMetaUpdate";
    static auto json_fields() {
        using T = BlockMetaUpdate;
        return std::tuple{mj::field("provenance", &T::provenance), mj::field("note", &T::note)};
    }
};

struct WriteBlockOp {
    std::string page;
    std::optional<std::string> expected_hash;
    std::optional<std::string> parent;
    InsertPos position;
    // The initializer serves ops built in code. The field table does not mark kind as
    // Read::Defaulted, unlike dry_run below.
    BlockKind kind = BlockKind::Paragraph;
    std::string content;
    std::optional<std::uint8_t> heading_level;
    std::optional<std::string> code_lang;
    std::optional<std::string> media_path;
    // A vector of the type still being defined is allowed as a member since C++17, as long as the
    // type is complete before the vector's members are used. A plain WriteBlockOp member here
    // would not compile.
    std::vector<WriteBlockOp> children;
    // A list of pairs, not a map, so that order and repeated keys survive: [["k","v"],["k","w"]]
    // keeps both entries. In JSON each pair is an array of exactly two elements.
    std::vector<std::pair<std::string, std::string>> properties;
    std::optional<BlockMetaUpdate> meta;
    bool dry_run = false;

    static constexpr std::string_view json_name = "WriteBlockOp";
    static auto json_fields() {
        using namespace mj;
        using T = WriteBlockOp;
        // The order of this table is part of the format. It gives the positions in the array form,
        // the order of keys in to_text output, and which missing field is reported first.
        // Read::Defaulted matters most for arrays: parent lacks it, so an object may omit parent
        // but an array may not end before it. The 13 entries are also the "13 elements" in the
        // length errors.
        return std::tuple{
            field("page", &T::page),
            field("expected_hash", &T::expected_hash, Read::Defaulted),
            field("parent", &T::parent),
            field("position", &T::position),
            field("kind", &T::kind),
            field("content", &T::content),
            field("heading_level", &T::heading_level, Read::Defaulted),
            field("code_lang", &T::code_lang, Read::Defaulted),
            field("media_path", &T::media_path, Read::Defaulted),
            field("children", &T::children, Read::Defaulted),
            field("properties", &T::properties, Read::Defaulted),
            field("meta", &T::meta, Read::Defaulted),
            field("dry_run", &T::dry_run, Read::Defaulted),
        };
    }
};

// Second field defaulted, third required: the array-form length rule.
struct Request {
    std::string a;
    bool b = true;
    std::string c;
    static constexpr std::string_view json_name = "Request";
    static auto json_fields() {
        using T = Request;
        return std::tuple{mj::field("a", &T::a), mj::field("b", &T::b, mj::Read::Defaulted), mj::field("c", &T::c)};
    }
};

struct PropertyFilter {
    std::string key;
    std::optional<std::string> value;
    static constexpr std::string_view json_name = "PropertyFilter";
    static auto json_fields() {
        using T = PropertyFilter;
        // value is optional but not defaulted, so {"key":"k"} reads while the array ["k"] is too
        // short and has to be written ["k",null].
        return std::tuple{mj::field("key", &T::key), mj::field("value", &T::value)};
    }
};

struct Numbers {
    std::uint8_t u8 = 0;
    std::uint32_t u32 = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    // Stored like u64 but read through the Usize codec, which changes the type named in errors:
    // "expected usize" instead of "expected u64".
    std::uint64_t count = 0;
    float f32 = 0;
    double f64 = 0;
    static constexpr std::string_view json_name = "Numbers";
    static auto json_fields() {
        using namespace mj;
        using T = Numbers;
        // All fields are defaulted so that a test input can hold a single key and exercise one
        // number type at a time.
        return std::tuple{
            field("u8", &T::u8, Read::Defaulted),   field("u32", &T::u32, Read::Defaulted),
            field("i32", &T::i32, Read::Defaulted), field("i64", &T::i64, Read::Defaulted),
            field("u64", &T::u64, Read::Defaulted), field("count", &T::count, Read::Defaulted).codec_as<Usize>(),
            field("f32", &T::f32, Read::Defaulted), field("f64", &T::f64, Read::Defaulted),
        };
    }
};

}  // namespace wiki

namespace json_record_test {

// The smallest set of members an op is built from here, without the outer braces so that op() can
// append more. It is 79 characters long, so after "{" and the joining comma the extra text starts
// at column 82. The expected columns depend on that: a repeated "page" key covers columns 82 to 87
// and is reported at 87. Changing this string shifts those columns.
constexpr const char* kMin = R"("page":"p","parent":null,"position":{"type":"last"},"kind":"code","content":"c")";

std::string op(const std::string& extra) {
    // The comma is added just when there is something to append, because a trailing comma would
    // not be valid JSON.
    return std::string("{") + kMin + (extra.empty() ? "" : "," + extra) + "}";
}

}  // namespace
using namespace json_record_test;

// ---------------------------------------------------------------------------

TEST(JsonRecord, ReadsWriteBlockOpFromBothSources) {
    // The input mixes the accepted spellings on purpose. The outer position has its tag after
    // "id", while the child uses the array form ["first"]. The child's kind is a map with a null
    // value. The outer op leaves out parent, and "extra" is an unknown key with nested content.
    std::string text =
        R"({"page":"a.md","position":{"id":"b-9","type":"before"},"kind":"heading","content":"Title",)"
        R"("heading_level":2,"children":[{"page":"a.md","parent":"x","position":["first"],"kind":{"code":null},)"
        R"("content":"x = 1","code_lang":"py"}],"properties":[["k","v"],["k","w"]],"meta":{"provenance":"user_created"},)"
        R"("extra":[1,{"deep":null}]})";
    auto t = mj::from_text<wiki::WriteBlockOp>(text);
    ASSERT_TRUE(t) << t.error().message;
    auto v = mj::from_value<wiki::WriteBlockOp>(*mj::parse(text));
    ASSERT_TRUE(v) << v.error().message;
    // Looping over pointers to both results holds the two readers to the same expectations without
    // copying the records. The assertions above have to come first, since there is no record to
    // point at after a failed read.
    for (const auto* r : {&*t, &*v}) {
        EXPECT_EQ(r->page, "a.md");
        EXPECT_FALSE(r->parent);
        // A fatal check, because std::get below throws std::bad_variant_access if another
        // alternative is active.
        ASSERT_EQ(r->position.index(), 3u);
        EXPECT_EQ(std::get<wiki::Before>(r->position).id, "b-9");
        EXPECT_EQ(r->kind, wiki::BlockKind::Heading);
        EXPECT_EQ(r->heading_level, std::optional<std::uint8_t>(2));
        ASSERT_EQ(r->children.size(), 1u);
        EXPECT_EQ(r->children[0].kind, wiki::BlockKind::Code);
        EXPECT_EQ(r->children[0].code_lang, std::optional<std::string>("py"));
        EXPECT_EQ(r->children[0].position.index(), 0u);
        ASSERT_EQ(r->properties.size(), 2u);
        EXPECT_EQ(r->properties[1].second, "w");
        ASSERT_TRUE(r->meta);
        EXPECT_EQ(r->meta->provenance, wiki::Provenance::UserCreated);
        EXPECT_FALSE(r->dry_run);
    }
}

TEST(JsonRecord, ErrorTextsFromValueAndText) {
    // The two expectations differ where a Value has lost the layout of the text. Its keys are
    // visited in byte order, so with page 5 and content true the value reader complains about
    // content and the text reader about page. A repeated key leaves its last value:
    // "kind":"List_Item" after "kind":"code" is an unknown variant from a Value but a duplicate
    // field from text. An array with 14 elements is a length error from a Value. From text,
    // reading stops after the 13th and the next element counts as trailing characters.
    const std::vector<Case> cases = {
        {"5", "invalid type: integer `5`, expected struct WriteBlockOp",
         "invalid type: integer `5`, expected struct WriteBlockOp at line 1 column 1"},
        {"null", "invalid type: null, expected struct WriteBlockOp",
         "invalid type: null, expected struct WriteBlockOp at line 1 column 4"},
        // camel case is just an unknown key
        {R"({"blockId":"x"})", "missing field `page`", "missing field `page` at line 1 column 15"},
        // wrong value in byte order (value) vs text order (text)
        {R"({"page":5,"parent":null,"position":{"type":"last"},"kind":"code","content":true})",
         "invalid type: boolean `true`, expected a string",
         "invalid type: integer `5`, expected a string at line 1 column 9"},
        // wrong value reported before a missing key
        {R"({"kind":"code","content":1})", "invalid type: integer `1`, expected a string",
         "invalid type: integer `1`, expected a string at line 1 column 26"},
        // first missing in declaration order
        {R"({"kind":"code","content":"c"})", "missing field `page`", "missing field `page` at line 1 column 29"},
        {R"({"page":"p","kind":"code","content":"c"})", "missing field `position`",
         "missing field `position` at line 1 column 40"},
        {op(R"("page":"q")"), "OK", "duplicate field `page` at line 1 column 87"},
        {op(R"("dry_run":null)"), "invalid type: null, expected a boolean",
         "invalid type: null, expected a boolean at line 1 column 95"},
        {op(R"("children":null)"), "invalid type: null, expected a sequence",
         "invalid type: null, expected a sequence at line 1 column 96"},
        {op(R"("children":{})"), "invalid type: map, expected a sequence",
         "invalid type: map, expected a sequence at line 1 column 94"},
        {op(R"("heading_level":5.0)"), "invalid type: floating point `5.0`, expected u8",
         "invalid type: floating point `5.0`, expected u8 at line 1 column 100"},
        {op(R"("heading_level":300)"), "invalid value: integer `300`, expected u8",
         "invalid value: integer `300`, expected u8 at line 1 column 100"},
        {op(R"("heading_level":-1)"), "invalid value: integer `-1`, expected u8",
         "invalid value: integer `-1`, expected u8 at line 1 column 99"},
        {op(R"("heading_level":null)"), "OK", "OK"},
        {op(R"("meta":5)"), "invalid type: integer `5`, expected struct BlockMetaUpdate",
         "invalid type: integer `5`, expected struct BlockMetaUpdate at line 1 column 89"},
        {op(R"("properties":[["k"]])"), "invalid length 1, expected a tuple of size 2",
         "invalid length 1, expected a tuple of size 2 at line 1 column 100"},
        {op(R"("kind":"List_Item")"),
         "unknown variant `List_Item`, expected one of `heading`, `paragraph`, `list_item`, `code`, `quote`, "
         "`table`, `image`, `math`",
         "duplicate field `kind` at line 1 column 87"},
        {R"({"page":"p","parent":null,"position":{"type":"last"},"kind":"List_Item","content":"c"})",
         "unknown variant `List_Item`, expected one of `heading`, `paragraph`, `list_item`, `code`, `quote`, "
         "`table`, `image`, `math`",
         "unknown variant `List_Item`, expected one of `heading`, `paragraph`, `list_item`, `code`, `quote`, "
         "`table`, `image`, `math` at line 1 column 71"},
        {R"({"page":"p","parent":null,"position":{"type":"last"},"kind":null,"content":"c"})",
         "invalid type: null, expected string or map", "expected value at line 1 column 61"},
        {R"({"page":"p","parent":null,"position":"last","kind":"code","content":"c"})",
         "invalid type: string \"last\", expected internally tagged enum InsertPos",
         "invalid type: string \"last\", expected internally tagged enum InsertPos at line 1 column 43"},
        // array form
        // the defaulted second field is missing too: N names the optional third
        {R"(["p"])", "invalid length 2, expected struct WriteBlockOp with 13 elements",
         "invalid length 2, expected struct WriteBlockOp with 13 elements at line 1 column 5"},
        {R"(["p",null,null,["last"],"code","c"])", "OK", "OK"},
        {R"(["p",null,null,["last"],"code"])", "invalid length 5, expected struct WriteBlockOp with 13 elements",
         "invalid length 5, expected struct WriteBlockOp with 13 elements at line 1 column 31"},
        {R"(["p",null,null,["last"],"code","c",null,null,null,[],[],null,false,1])",
         "invalid length 14, expected fewer elements in array", "trailing characters at line 1 column 68"},
        {R"(["p",null,null,["last"],"code","c",null,null,null,[],[],null,"no",1])",
         "invalid type: string \"no\", expected a boolean",
         "invalid type: string \"no\", expected a boolean at line 1 column 65"},
    };
    for (const auto& c : cases) {
        // Non-fatal checks with the input appended, so one bad row is identified and the remaining
        // rows still run.
        EXPECT_EQ(value_error<wiki::WriteBlockOp>(c.input), c.from_value) << c.input;
        EXPECT_EQ(text_error<wiki::WriteBlockOp>(c.input), c.from_text) << c.input;
    }
}

TEST(JsonRecord, ArrayFormLengthRules) {
    // Position 0 is filled, b at position 1 is missing but defaulted, and c at position 2 is the
    // first that cannot be filled. The reported length is that position, 2, and not the one
    // element present.
    EXPECT_EQ(value_error<wiki::Request>(R"(["x"])"), "invalid length 2, expected struct Request with 3 elements");
    EXPECT_EQ(text_error<wiki::Request>(R"(["x"])"),
              "invalid length 2, expected struct Request with 3 elements at line 1 column 5");
    // Here the second field is not defaulted, so the failure is already at position 1. Compare
    // Request, whose defaulted second field moves the number to 2.
    EXPECT_EQ(value_error<wiki::PropertyFilter>(R"(["k"])"),
              "invalid length 1, expected struct PropertyFilter with 2 elements");
    EXPECT_EQ(value_error<wiki::PropertyFilter>(R"(["k",null,3])"),
              "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(text_error<wiki::PropertyFilter>("[\"k\",null,\n 3]"), "trailing characters at line 2 column 2");
    // An explicit null fills the slot, so the array has its full length and the optional ends up
    // empty.
    auto r = mj::from_value<wiki::PropertyFilter>(*mj::parse(R"(["k",null])"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->value);
    auto q = mj::from_text<wiki::Request>(R"(["x",false,"z"])");
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->b);
    EXPECT_EQ(q->c, "z");
}

TEST(JsonRecord, OptionalNullAndAbsentReadAlike) {
    auto a = mj::from_text<wiki::PropertyFilter>(R"({"key":"k"})");
    // Null stands for an empty optional just as a missing key does, whereas the plain string key
    // below rejects null. Column 11 there is the last letter of null.
    auto b = mj::from_text<wiki::PropertyFilter>(R"({"key":"k","value":null})");
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->value);
    EXPECT_FALSE(b->value);
    EXPECT_EQ(text_error<wiki::PropertyFilter>(R"({"key":null})"),
              "invalid type: null, expected a string at line 1 column 11");
}

TEST(JsonRecord, UnknownKeysAreSkippedUnread) {
    // PropertyFilter has no "extra" field, so the nested array is passed over without being
    // matched to any type. The parser still walks through it: in the failing input below, column
    // 23 is the brace that follows the comma inside the array.
    auto r = mj::from_text<wiki::PropertyFilter>(R"({"key": "status", "extra": [1, {"deep": null}]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, "status");
    // syntax inside a skipped value is still checked
    EXPECT_EQ(text_error<wiki::PropertyFilter>(R"({"key":"k","extra":[1,}]})"), "expected value at line 1 column 23");
}

TEST(JsonRecord, NumberRules) {
    // "Invalid value" means an integer outside the target's range; "invalid type" means the wrong
    // kind of token. Anything written with a fraction or exponent is a floating point number and
    // never fits an integer field, so 1e0 is refused although it equals 1. An integer literal
    // above the u64 maximum becomes a double, which is why 18446744073709551616 gives a type error
    // while 4294967296 for u32 gives a value error. -0 also counts as floating point, because an
    // integer cannot keep the sign.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"u8":255})", "OK"},
        {R"({"u8":256})", "invalid value: integer `256`, expected u8"},
        {R"({"u32":4294967295})", "OK"},
        {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"u32":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"u32":1e0})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"i32":-2147483648})", "OK"},
        {R"({"i32":3000000000})", "invalid value: integer `3000000000`, expected i32"},
        {R"({"i64":9223372036854775807})", "OK"},
        {R"({"i64":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"i64":-9223372036854775808})", "OK"},
        {R"({"u64":18446744073709551615})", "OK"},
        {R"({"u64":18446744073709551616})", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {R"({"u64":-0})", "invalid type: floating point `-0.0`, expected u64"},
        {R"({"count":12.0})", "invalid type: floating point `12.0`, expected usize"},
        {R"({"count":"12"})", "invalid type: string \"12\", expected usize"},
        {R"({"f32":"1"})", "invalid type: string \"1\", expected f32"},
        {R"({"f64":true})", "invalid type: boolean `true`, expected f64"},
        {R"({"f32":1e300})", "OK"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(value_error<wiki::Numbers>(in), want) << in;
        auto t = text_error<wiki::Numbers>(in);
        EXPECT_EQ(t.substr(0, want.size()), want) << in;
    }
    auto n = mj::from_text<wiki::Numbers>(R"({"f32":1.5,"f64":2,"count":7})");
    // The reverse of the integer rule: an integer literal such as 2 is accepted by a floating
    // point field.
    ASSERT_TRUE(n);
    EXPECT_EQ(n->f32, 1.5f);
    EXPECT_EQ(n->f64, 2.0);
    EXPECT_EQ(n->count, 7u);
    auto big = mj::from_text<wiki::Numbers>(R"({"f32":1e300,"f64":0.14})");
    ASSERT_TRUE(big);
    // 1e300 fits a double but exceeds the float maximum of about 3.4e38. The read succeeds with
    // infinity instead of reporting a range error.
    EXPECT_TRUE(std::isinf(big->f32));
    auto small = mj::from_text<wiki::Numbers>(R"({"f32":0.14})");
    // An exact comparison is intended: 0.14 has no exact binary form, and the reader has to land
    // on the same nearest float as the literal 0.14f.
    EXPECT_EQ(small->f32, 0.14f);
}

TEST(JsonRecord, EnumFromValue) {
    // A unit enumerator has two spellings: the bare text, or a map whose single key is the text
    // and whose value is null. Empty maps and maps with two keys fail on their size, even when
    // both keys are known texts.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("list_item")", "OK"},
        {R"("List_Item")", "unknown variant `List_Item`, expected one of `heading`, `paragraph`, `list_item`, "
                           "`code`, `quote`, `table`, `image`, `math`"},
        {R"(" list_item")", "unknown variant ` list_item`, expected one of `heading`, `paragraph`, `list_item`, "
                            "`code`, `quote`, `table`, `image`, `math`"},
        {R"({"code": null})", "OK"},
        {R"({"code": true})", "invalid type: boolean `true`, expected unit"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"code": null, "math": null})", "invalid value: map, expected map with a single key"},
        {R"({"Code": null})", "unknown variant `Code`, expected one of `heading`, `paragraph`, `list_item`, "
                              "`code`, `quote`, `table`, `image`, `math`"},
        {R"(["heading"])", "invalid type: sequence, expected string or map"},
        {"3", "invalid type: integer `3`, expected string or map"},
        {"null", "invalid type: null, expected string or map"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(value_error<wiki::BlockKind>(in), want) << in;
    EXPECT_EQ(*mj::from_value<wiki::BlockKind>(*mj::parse(R"({"code":null})")), wiki::BlockKind::Code);
    // The optional wrapper takes null for itself, so the enumeration's own reader, which rejects
    // null in the cases above, does not get to fail on it.
    EXPECT_EQ(*mj::from_value<std::optional<wiki::BlockKind>>(mj::Value()), std::nullopt);
}

TEST(JsonRecord, EnumFromText) {
    const std::string list = "expected one of `direct_extract`, `llm_generated`, `user_created`";
    // Reading straight from text reports a wrong token as a syntax-like "expected value" where a
    // Value gives "expected string or map". In the two-key map the error is at column 23, the
    // comma after the first null, because the closing brace has to come there.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("llm_generated")", "OK"},
        {R"({"llm_generated": null})", "OK"},
        {"1", "expected value at line 1 column 1"},
        {"null", "expected value at line 1 column 1"},
        {R"(  "Llm_generated")", "unknown variant `Llm_generated`, " + list + " at line 1 column 17"},
        {R"({"llm_generated": true})", "invalid type: boolean `true`, expected unit at line 1 column 22"},
        {R"({"Llm": null})", "unknown variant `Llm`, " + list + " at line 1 column 6"},
        {"{}", "expected value at line 1 column 2"},
        {R"({"llm_generated": null, "x": null})", "expected value at line 1 column 23"},
        {"[]", "expected value at line 1 column 1"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(text_error<wiki::Provenance>(in), want) << in;
    EXPECT_EQ(*mj::from_text<wiki::Provenance>(R"({"user_created":null})"), wiki::Provenance::UserCreated);
    // Null is valid for the optional although the bare enumeration rejects the same text in the
    // table above.
    EXPECT_EQ(*mj::from_text<std::optional<wiki::Provenance>>("null"), std::nullopt);
}

TEST(JsonRecord, InsertPosFromValue) {
    const std::string unknown_after =
        "unknown variant `After`, expected one of `first`, `last`, `after`, `before`";
    // In the object form the tag may stand anywhere, and a unit alternative ignores other keys. In
    // the array form the tag comes first and the lengths in errors leave it out: ["after", "b-1",
    // "b-2"] is length 2 where 1 is expected. An unknown tag is reported before any field is
    // looked at, so "middle" wins over the wrong type of id.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"type": "last"})", "OK"},
        {R"({"type": "last", "id": "b-1", "x": [1]})", "OK"},
        {R"({"id": "b-1", "type": "after"})", "OK"},
        {R"({"type": "after"})", "missing field `id`"},
        {R"({"type": "after", "id": 7})", "invalid type: integer `7`, expected a string"},
        {R"({"type": "After", "id": "b-1"})", unknown_after},
        {R"({"type": null})", "invalid type: null, expected variant identifier"},
        {R"({"type": 1})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"id": "b-1"})", "missing field `type`"},
        {R"({"type": "middle", "id": 7})",
         "unknown variant `middle`, expected one of `first`, `last`, `after`, `before`"},
        {R"(["first"])", "OK"},
        {R"(["after", "b-1"])", "OK"},
        {"[]", "missing field `type`"},
        {R"(["first", "b-1"])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["before"])", "invalid length 0, expected struct variant InsertPos::Before with 1 element"},
        {R"(["after"])", "invalid length 0, expected struct variant InsertPos::After with 1 element"},
        {R"(["after", 5])", "invalid type: integer `5`, expected a string"},
        {R"(["after", "b-1", "b-2"])", "invalid length 2, expected 1 element in sequence"},
        {R"("last")", "invalid type: string \"last\", expected internally tagged enum InsertPos"},
        {"null", "invalid type: null, expected internally tagged enum InsertPos"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(value_error<wiki::InsertPos>(in), want) << in;
    auto a = mj::from_value<wiki::InsertPos>(*mj::parse(R"({"id": "b-1", "type": "after"})"));
    EXPECT_EQ(std::get<wiki::After>(*a).id, "b-1");
}

TEST(JsonRecord, InsertPosWrittenThroughValue) {
    wiki::InsertPos p = wiki::After{"b-1"};
    // The two writers order keys differently. Going through a Value sorts them, which puts "id"
    // before "type"; to_text writes the tag first and then the fields in table order.
    EXPECT_EQ(mj::write_compact(mj::to_value(p)), R"({"id":"b-1","type":"after"})");
    EXPECT_EQ(mj::to_text(p), R"({"type":"after","id":"b-1"})");
    // First is wrapped in InsertPos because the tag belongs to the union's description; First
    // alone has none.
    EXPECT_EQ(mj::write_compact(mj::to_value(wiki::InsertPos{wiki::First{}})), R"({"type":"first"})");

    wiki::WriteBlockOp op;
    op.page = "p";
    op.position = wiki::Before{"b-9"};
    op.kind = wiki::BlockKind::ListItem;
    op.content = "c";
    std::string text = mj::write_compact(mj::to_value(op));
    EXPECT_NE(text.find(R"("position":{"id":"b-9","type":"before"})"), std::string::npos) << text;
    // The nine members left unset are written as well: empty optionals as null, empty vectors as
    // [] and dry_run as false. An optional disappears from the output just when its field asks for
    // omit_when_none, which none of these do.
    EXPECT_EQ(text,
              R"({"children":[],"code_lang":null,"content":"c","dry_run":false,"expected_hash":null,)"
              R"("heading_level":null,"kind":"list_item","media_path":null,"meta":null,"page":"p","parent":null,)"
              R"("position":{"id":"b-9","type":"before"},"properties":[]})");
    // The sorted text places "id" before "type", so this also checks that the text reader can pick
    // an alternative after passing over its fields. Writing the result again restores table order.
    auto back = mj::from_text<wiki::WriteBlockOp>(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(std::get<wiki::Before>(back->position).id, "b-9");
    EXPECT_EQ(mj::to_text(*back),
              R"({"page":"p","expected_hash":null,"parent":null,"position":{"type":"before","id":"b-9"},)"
              R"("kind":"list_item","content":"c","heading_level":null,"code_lang":null,"media_path":null,)"
              R"("children":[],"properties":[],"meta":null,"dry_run":false})");
}

TEST(JsonRecord, IpcArguments) {
    mj::Value args = *mj::parse(R"({"op":{"block_id":5},"flag":true,"name":null})");
    // A missing key and a bad value share the prefix that names argument and command; the part
    // after the colon tells them apart.
    auto missing = mj::ipc_arg<wiki::PropertyFilter>(args, "wiki_delete_block", "filter");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "invalid args `filter` for command `wiki_delete_block`: command wiki_delete_block missing required key "
              "filter");
    // The key exists here, but its object holds an unknown block_id and no "key", so the record
    // reader's own message is passed on after the prefix.
    auto bad = mj::ipc_arg<wiki::PropertyFilter>(args, "wiki_delete_block", "op");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid args `op` for command `wiki_delete_block`: missing field `key`");
    // For an optional type an absent argument is a successful read of an empty optional, unlike
    // the required record above. A null argument, read next, gives the same result.
    auto opt = mj::ipc_arg<std::optional<std::string>>(args, "c", "absent");
    ASSERT_TRUE(opt);
    EXPECT_FALSE(*opt);
    auto null_opt = mj::ipc_arg<std::optional<std::string>>(args, "c", "name");
    ASSERT_TRUE(null_opt);
    EXPECT_FALSE(*null_opt);
    auto flag = mj::ipc_arg<bool>(args, "c", "flag");
    ASSERT_TRUE(flag);
    EXPECT_TRUE(*flag);
}

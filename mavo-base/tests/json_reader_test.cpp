// The JSON text reader: values, syntax errors with positions, nesting bound,
// string escapes and number kinds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mavo_base/json/json.hpp"

namespace mj = mavo_base::json;

namespace json_reader_test {

// Its one field is Defaulted, so a text without "a" still reads. NestingBound uses this to send a
// deep value under the unknown key "x", which the reader has to skip.
struct OneInt {
    int a = 0;
    static constexpr std::string_view json_name = "OneInt";
    static auto json_fields() { return std::tuple{mj::field("a", &OneInt::a, mj::Read::Defaulted)}; }
};

struct BlockRef {
    std::string block_id;
    static constexpr std::string_view json_name = "BlockRef";
    static auto json_fields() { return std::tuple{mj::field("block_id", &BlockRef::block_id)}; }
};

// Success becomes the text "OK", so one table can hold inputs that read and inputs that fail.
std::string parse_error(const std::string& text) {
    auto r = mj::parse(text);
    return r ? std::string("OK") : r.error().message;
}

TEST(JsonReader, SyntaxErrorsWithPositions) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"a\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trUe", "expected ident at line 1 column 3"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"+1", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"{}\n\n  x", "trailing characters at line 3 column 3"},
        {"[1,\n2,\n  ]", "trailing comma at line 3 column 3"},
        {"{\"a\":\n  [1,\n   tx]}", "expected ident at line 3 column 5"},
        {"1 2", "trailing characters at line 1 column 3"},
        {" \t\r\n[1]\n ", "OK"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(parse_error(in), want) << in;
}

TEST(JsonReader, ErrorCarriesLineAndColumn) {
    auto r = mj::parse("{\n  \"a\": [1,\n  }");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().line, 3u);
    EXPECT_EQ(r.error().column, 3u);
    // After a comma in a list, "]" would be a trailing comma, but "}" cannot close a list and so
    // is reported as a missing value.
    EXPECT_EQ(r.error().message, "expected value at line 3 column 3");
}

// Lists and objects count towards the same limit: 127 open levels are read, and the 128th is
// refused at its opening bracket.
TEST(JsonReader, NestingBound) {
    auto nest = [](int n, char open, char close) { return std::string(n, open) + std::string(n, close); };
    EXPECT_EQ(parse_error(nest(127, '[', ']')), "OK");
    EXPECT_EQ(parse_error(nest(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
    std::string objs;
    for (int i = 0; i < 127; ++i) objs += "{\"a\":";
    // The number inside the innermost object adds no level, so this stays at 127; the empty list
    // in the next check is level 128.
    EXPECT_EQ(parse_error(objs + "1" + std::string(127, '}')), "OK");
    EXPECT_EQ(parse_error(objs + "[]" + std::string(127, '}')).substr(0, 24), "recursion limit exceeded");
    // also while a value is skipped or read into a record
    using R = OneInt;
    // The record's own object is level 1, so the 127th bracket is level 128. It stands after the
    // five characters {"x": and therefore at column 5 + 127 = 132.
    auto deep = mj::from_text<R>("{\"x\":" + nest(127, '[', ']') + "}");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 132");
    // One bracket fewer makes 1 + 126 = 127 levels, which is just allowed even for a skipped
    // value.
    EXPECT_TRUE(mj::from_text<R>("{\"x\":" + nest(126, '[', ']') + "}"));
}

// An integer stays exact while it fits: unsigned up to 2^64 - 1, signed down to -2^63. One step
// past either end it becomes a double. A fraction or an exponent also makes a double, even for a
// whole number such as 5.0 or 5e0.
TEST(JsonReader, NumberKinds) {
    auto v = mj::parse(
        "[0,-0,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,1.5,5.0,5e0,"
        "1E2,-1e-400]");
    ASSERT_TRUE(v);
    const auto& a = *v;
    EXPECT_TRUE(a[0].is_number_unsigned());
    EXPECT_TRUE(a[1].is_number_float());
    // Minus zero is read as a double because no integer type can hold its sign.
    EXPECT_TRUE(std::signbit(a[1].get<double>()));
    EXPECT_TRUE(a[2].is_number_unsigned());
    EXPECT_EQ(a[2].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_TRUE(a[3].is_number_float());
    EXPECT_EQ(a[3].get<double>(), 18446744073709551616.0);
    EXPECT_TRUE(a[4].is_number_integer() && !a[4].is_number_unsigned());
    EXPECT_EQ(a[4].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(a[5].is_number_float());
    EXPECT_TRUE(a[6].is_number_float());
    EXPECT_TRUE(a[7].is_number_float());
    EXPECT_TRUE(a[8].is_number_float());
    EXPECT_EQ(a[9].get<double>(), 100.0);
    // Too small a number is rounded to zero, while 1e400 in the error table is refused. This
    // comparison cannot see the sign, since -0.0 equals 0.0; the written text below shows that it
    // was kept.
    EXPECT_EQ(a[10].get<double>(), 0.0);
    EXPECT_EQ(mj::write_compact(a), "[0,-0.0,18446744073709551615,1.8446744073709552e+19,-9223372036854775808,"
                                    "-9.223372036854776e+18,1.5,5.0,5.0,100.0,-0.0]");
}

TEST(JsonReader, StringEscapes) {
    auto v = mj::parse(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u4e2d", "\ud83d\ude00", "\u0000", "é😀"])");
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ((*v)[0].get<std::string>(), "a\"b\\c/d\b\f\n\r\t");
    EXPECT_EQ((*v)[1].get<std::string>(), "\xC3\xA9\xE4\xB8\xAD");
    EXPECT_EQ((*v)[2].get<std::string>(), "\xF0\x9F\x98\x80");
    // The length is given because a string built from the literal "\0" would stop at the zero byte
    // and be empty.
    EXPECT_EQ((*v)[3].get<std::string>(), std::string(1, '\0'));
    EXPECT_EQ((*v)[4].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
    // long runs cross the word-at-a-time scanner's boundaries
    std::string longtext(1000, 'x');
    longtext[517] = '"';
    // 517 plain characters, one escaped quote and 482 more decode to 517 + 1 + 482 = 1000
    // characters, with the quote at index 517 as in longtext.
    auto w = mj::parse("\"" + std::string(517, 'x') + "\\\"" + std::string(482, 'x') + "\"");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->get<std::string>(), longtext);
}

// Strings made of random pieces (plain runs, multi-byte characters, every
// escape, surrogate pairs, and faults: lone surrogates, bad escapes, control
// bytes, a missing end), so that escapes fall at every offset of the block
// scanner and lists of escapes grow long: each reads exactly as an
// independent reader reads it, or fails where it fails, and a failure's
// text and place do not depend on what came before the fault.
TEST(JsonReader, StringsReadLikeAnIndependentReader) {
    const std::vector<std::string> good = {"a", "xyzxyzxyzxyzxyzx", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
                                           "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u00e9",
                                           "\\u4E2D", "\\ud83d\\ude00", "\\u0000", " ", "'", "<"};
    const std::vector<std::string> bad = {"\\x", "\\ud800", "\\udc00", "\\ud800\\u0041", "\\u12G4", "\x01", "\n",
                                          "\\", "\\u12", "\\\x01"};
    // The fixed seed makes each run build the same texts, so a failure can be repeated.
    std::uint64_t seed = 7;
    auto next = [&](std::uint64_t n) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of such a generator repeat after short periods, so only the upper 31 bits
        // are used.
        return (seed >> 33) % n;
    };
    for (int round = 0; round < 3000; ++round) {
        std::string before, after;
        // One round in ten may have up to 199 pieces, the others at most 23.
        const std::size_t pieces = next(round % 10 == 0 ? 200 : 24);
        // About one round in four gets a fault, at any place from before the first piece to after
        // the last. The value pieces + 1 is never reached by the loop and so means no fault.
        const std::size_t fault_piece = next(4) == 0 ? next(pieces + 1) : pieces + 1;
        std::string fault;
        for (std::size_t i = 0; i <= pieces; ++i) {
            if (i == fault_piece) fault = bad[next(bad.size())];
            // The text is kept in three parts so that the part before the fault can be replaced
            // later without touching the rest.
            if (i < pieces) (fault.empty() ? before : after) += good[next(good.size())];
        }
        // One round in ten has no closing quote, which is a fault of its own.
        const std::string close = next(10) == 0 ? "" : "\"";
        const std::string text = "\"" + before + fault + after + close;
        auto ours = mj::parse(text);
        nlohmann::json theirs;
        bool theirs_ok = true;
        try {
            theirs = nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception&) {
            theirs_ok = false;
        }
        ASSERT_EQ(ours.has_value(), theirs_ok) << text;
        if (theirs_ok) {
            EXPECT_EQ(ours->get<std::string>(), theirs.get<std::string>()) << text;
        } else {
            // The same fault after a plain run of the same length fails alike.
            auto alike = mj::parse("\"" + std::string(before.size(), 'p') + fault + after + close);
            ASSERT_FALSE(alike);
            // Columns count bytes, so before.size() plain letters put the fault at the same column
            // even when before held multi-byte characters. The good pieces contain no raw newline,
            // so the line stays the same too.
            EXPECT_EQ(ours.error().message, alike.error().message) << text;
        }
    }
}

TEST(JsonReader, ValueKeepsLastDuplicateInByteOrder) {
    auto v = mj::parse(R"({"b":1,"a":2,"b":3,"B":4,"é":5})");
    ASSERT_TRUE(v);
    // Members come out sorted by their bytes: B is 0x42, a is 0x61, b is 0x62 and é starts with
    // 0xC3. The second b replaced the first.
    EXPECT_EQ(mj::write_compact(*v), "{\"B\":4,\"a\":2,\"b\":3,\"\xC3\xA9\":5}");
}

TEST(JsonReader, EscapedKeysMatchFields) {
    using R = BlockRef;
    auto r = mj::from_text<R>(R"({"block\u005fid":"x"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->block_id, "x");
    auto d = mj::from_text<R>(R"({"block_id":"x","block\u005fid":"y"})");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, "duplicate field `block_id` at line 1 column 31");
}

// A script engine writes half of a UTF-16 pair as an escape; mended, the
// text reads, with U+FFFD for each half and every other escape as it was.
TEST(JsonReader, LoneSurrogateEscapesAreMendedToReplacementCharacters) {
    struct Case {
        std::string text, mended, value;
    };
    const std::vector<Case> cases = {
        {R"("x\ud800y")", R"("x\ufffdy")", "x\xEF\xBF\xBDy"},
        {R"("x\udc00y")", R"("x\ufffdy")", "x\xEF\xBF\xBDy"},
        {R"("\uD83D")", R"("\ufffd")", "\xEF\xBF\xBD"},
        {R"("\ud83d\ude00")", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        // A low half before a high one is two lone halves.
        {R"("\ude00\ud83d")", R"("\ufffd\ufffd")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        // An escaped backslash followed by letters is no escape of a half.
        {R"("\\ud800")", R"("\\ud800")", "\\ud800"},
        {R"("\\\ud800")", R"("\\\ufffd")", "\\\xEF\xBF\xBD"},
        {R"("tab\t\u0041")", R"("tab\t\u0041")", "tab\tA"},
    };
    for (const auto& c : cases) {
        // Where text and mended are equal there was nothing to mend, so the text is not expected
        // to fail.
        if (c.text != c.mended) EXPECT_FALSE(mj::parse(c.text)) << c.text;
        std::string mended = mj::mend_lone_surrogates(c.text);
        EXPECT_EQ(mended, c.mended) << c.text;
        auto v = mj::parse(mended);
        ASSERT_TRUE(v) << mended;
        EXPECT_EQ(v->get<std::string>(), c.value) << c.text;
    }
    // In a whole message, keys and other members are kept.
    auto v = mj::parse(mj::mend_lone_surrogates(R"({"cmd":"send","args":{"message":"a\ud800b","n":1}})"));
    ASSERT_TRUE(v);
    // The literal is split before the b because a \x escape takes in every hex digit that follows,
    // and b is one.
    EXPECT_EQ(mj::write_compact(*v), "{\"args\":{\"message\":\"a\xEF\xBF\xBD" "b\",\"n\":1},\"cmd\":\"send\"}");
}

}  // namespace json_reader_test

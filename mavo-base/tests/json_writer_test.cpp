// Writers: number layout, escapes, compact and pretty layouts, and a cross-
// check of both layouts against Python's json module.

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "mavo_base/json/json.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace mj = mavo_base::json;

// Whole values keep a ".0", and the rest get the shortest digits that still name the same double,
// as 0.1 + 0.2 shows with its seventeen digits. Plain notation runs from 0.00001 up to below 1e16;
// outside that range the exponent form takes over, with a plus sign for large values and no
// padding, so 0.000001 gives 1e-6. JSON has no infinity or NaN, so those become null.
TEST(JsonWriter, F64Layout) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {3.0, "3.0"},
        {100.0, "100.0"},
        {0.5, "0.5"},
        {1234.5, "1234.5"},
        {0.05, "0.05"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {0.00001, "0.00001"},
        {0.000012, "0.000012"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {2.5e100, "2.5e+100"},
        {5e-324, "5e-324"},
        {-2.5, "-2.5"},
        {-1e20, "-1e+20"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123456789012345.6, "123456789012345.6"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& [d, want] : cases) EXPECT_EQ(mj::format_f64(d), want) << d;
}

// Floats have digits and limits of their own. 0.1f must give 0.1, not the digits of the double it
// widens to, and the exponent form starts at 1e13 and is still not used at 0.000001, where the
// double layout already switches.
TEST(JsonWriter, F32Layout) {
    const std::vector<std::pair<float, std::string>> cases = {
        {0.25f, "0.25"},     {0.1f, "0.1"},         {0.14f, "0.14"},       {2.13f, "2.13"},
        {3.0f, "3.0"},       {0.0f, "0.0"},         {-0.0f, "-0.0"},       {0.075f, "0.075"},
        {1e12f, "1000000000000.0"}, {1e13f, "1e+13"}, {0.000001f, "0.000001"}, {1e-7f, "1e-7"},
        {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& [f, want] : cases) EXPECT_EQ(mj::format_f32(f), want) << f;
    // widened into a value it keeps exactly its value
    EXPECT_EQ(mj::write_compact(mj::to_value(0.1f)), "0.10000000149011612");
    // 0.25 is a power of two, so widening brings no extra digits, unlike 0.1f above.
    EXPECT_EQ(mj::write_compact(mj::to_value(0.25f)), "0.25");
    EXPECT_EQ(mj::write_compact(mj::to_value(std::numeric_limits<float>::quiet_NaN())), "null");
}

TEST(JsonWriter, Integers) {
    // The lowest value is built by a subtraction because 9223372036854775808 does not fit a signed
    // 64-bit literal, and the minus sign would only apply after it.
    EXPECT_EQ(mj::to_text(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
    // A path through double would round this to 18446744073709551616, and one through a signed
    // type would turn it negative.
    EXPECT_EQ(mj::to_text(std::uint64_t{18446744073709551615ull}), "18446744073709551615");
    EXPECT_EQ(mj::to_text(std::int32_t{-1}), "-1");
    // uint8_t is usually an unsigned char, so this pins that it is written as a number and not as
    // a character.
    EXPECT_EQ(mj::to_text(std::uint8_t{255}), "255");
}

TEST(JsonWriter, StringEscapes) {
    std::string s = "\t\n\"\x1f/\xC3\xA9\x7f\\\b\f\r\x01";
    EXPECT_EQ(mj::to_text(s), "\"\\t\\n\\\"\\u001f/\xC3\xA9\x7f\\\\\\b\\f\\r\\u0001\"");
    // The length is given because a string built from the bare literal would end at its leading
    // zero byte and be empty.
    EXPECT_EQ(mj::to_text(std::string("\0x", 2)), "\"\\u0000x\"");
}

// Pretty output indents two spaces a level and ends without a newline. Empty arrays and objects
// stay closed on one line at every depth.
TEST(JsonWriter, CompactAndPrettyLayouts) {
    mj::Value v = *mj::parse(R"({"a":"x","b":[1,2],"c":{}})");
    EXPECT_EQ(mj::write_compact(v), R"({"a":"x","b":[1,2],"c":{}})");
    EXPECT_EQ(mj::write_pretty(v), "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {}\n}");
    EXPECT_EQ(mj::write_pretty(*mj::parse(R"({"items":[]})")), "{\n  \"items\": []\n}");
    EXPECT_EQ(mj::write_pretty(mj::Value::object()), "{}");
    EXPECT_EQ(mj::write_pretty(mj::Value::array()), "[]");
    EXPECT_EQ(mj::write_pretty(*mj::parse("[[[]],{\"k\":[{}]}]")),
              "[\n  [\n    []\n  ],\n  {\n    \"k\": [\n      {}\n    ]\n  }\n]");
    EXPECT_EQ(mj::write_pretty(mj::Value("s")), "\"s\"");
}

TEST(JsonWriter, TextInPiecesIsTheWholeText) {
    mj::Value v = *mj::parse(R"({"a":"x","b":[1,2.5,{"c":[]}],"d":{"e":null,"f":"\u00e9\n"}})");
    // The list is longer than several pieces of 300 bytes, while its strings of 0 to 6 letters
    // vary the entry length so that cuts fall at different places.
    for (int i = 0; i < 200; ++i) v["list"].push_back(mj::Value{{"n", i}, {"s", std::string(i % 7, 'y')}});
    for (bool pretty : {false, true}) {
        const std::string whole = pretty ? mj::to_text_pretty(v) : mj::to_text(v);
        // Size 1 asks for a cut at every chance. 65536 exceeds the whole text, about 10 KB in the
        // pretty layout, so there the check for more than one piece does not apply. An entry of
        // the list takes at most about 50 bytes, so 300 plus one entry stays well below 400.
        for (std::size_t piece : {std::size_t{1}, std::size_t{10}, std::size_t{300}, std::size_t{1} << 16}) {
            std::vector<std::string> got;
            EXPECT_EQ(mj::write_text_in_pieces(v, pretty, [&](std::string_view s) {
                          got.emplace_back(s);
                          return 0;
                      }, piece), 0);
            std::string joined;
            for (const auto& g : got) {
                EXPECT_FALSE(g.empty());
                joined += g;
            }
            EXPECT_EQ(joined, whole) << pretty << " " << piece;
            if (piece < whole.size()) EXPECT_GT(got.size(), 1u) << piece;
            // No piece runs far past the asked size: a piece ends at the
            // first entry or element after it.
            if (piece == 300)
                for (const auto& g : got) EXPECT_LT(g.size(), 400u);
        }
    }
    // A put that fails is called no more, and its answer comes back.
    int calls = 0;
    // The second put fails. At 50 bytes a piece the text has far more than two pieces, so a count
    // of 2 shows that the writer stopped and did not just run out of text.
    EXPECT_EQ(mj::write_text_in_pieces(v, true, [&](std::string_view) { return ++calls == 2 ? EIO : 0; }, 50), EIO);
    EXPECT_EQ(calls, 2);
}

namespace json_writer_test {

// Runs python3 on the corpus file; returns false when python3 is missing.
bool python_layouts(const std::string& corpus_path, std::string& out) {
    // Tested apart, so a machine without python3 gets false before any command is built.
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) return false;
    // The script stands in single quotes for the shell and so uses double quotes only. Each input
    // line yields two texts, compact and then indented, each closed by the byte 0x1e. That byte
    // cannot occur inside them, since JSON escapes control characters in strings.
    std::string cmd =
        "python3 -c 'import json,sys\n"
        "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
        "    v = json.loads(line)\n"
        "    sys.stdout.write(json.dumps(v, separators=(\",\", \":\"), ensure_ascii=False) + \"\\x1e\")\n"
        "    sys.stdout.write(json.dumps(v, indent=2, ensure_ascii=False) + \"\\x1e\")\n' " +
        corpus_path;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A script that stops with an error also gives false, and out may then hold part of its text.
    return pclose(p) == 0;
}

TEST(JsonWriter, AgreesWithPython) {
    // Values whose layouts agree in both writers (Python pads small negative
    // exponents and prints 1e-05 where we print 0.00001, so none here).
    const std::vector<std::string> corpus = {
        "null",
        "true",
        "[false,true,null]",
        "0",
        "-12",
        "18446744073709551615",
        "-9223372036854775808",
        "[0.5,1.5,-2.25,3.0,100.0,1e15,1e16,1.5e16,2.5e100,5e-324,1.7976931348623157e308,0.0001,0.001234,-0.0]",
        "[0.1,0.2,0.30000000000000004,123456789.125,1e-10,2.5e-12,4.9e-320]",
        R"("plain")",
        R"("tab\t nl\n cr\r bs\b ff\f quote\" backslash\\ slash/ ctl\u0001\u001f del\u007f")",
        R"("unicode é 中文 😀 \u2028\u2029")",
        "{}",
        "[]",
        R"({"a":"x","b":[1,2],"c":{}})",
        R"({"items":[],"nested":{"deep":[[],[{}],{"k":[1,{"z":null}]}]},"z":-0.5})",
        R"([{"role":"User","content":[{"type":"text","text":"Hi \"there\"\n"}],"n":12000}])",
        R"({"":"","\u00e9":1,"A":2,"a":3})",
    };
    const tarnel_testsupport::ScratchFolder scratch("json_writer_py_");
    const auto& dir = scratch.path();
    auto path = dir / "corpus.jsonl";
    std::vector<mj::Value> values;
    {
        std::ofstream f(path, std::ios::binary);
        for (const auto& text : corpus) {
            auto v = mj::parse(text);
            ASSERT_TRUE(v) << text << ": " << v.error().message;
            values.push_back(*v);
            // Python reads this writer's own compact output, one value a line. Newlines and
            // carriage returns inside strings are escaped, and reading a file by lines does not
            // split at U+2028, so no value breaks in two.
            f << mj::write_compact(*v) << "\n";
        }
    }
    std::string out;
    bool ran = python_layouts(path.string(), out);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(ran) << "python3 is missing: scripts/setup.sh installs it";
    std::vector<std::string> parts;
    std::string cur;
    // The separator closes each text instead of standing between two, so cur ends empty and no
    // last part has to be added after the loop.
    for (char c : out) {
        if (c == '\x1e') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // Value i has its compact text at 2 * i and its pretty text at 2 * i + 1. A wrong count must
    // end the test here, or the loop would read past the end of parts.
    ASSERT_EQ(parts.size(), values.size() * 2);
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(mj::write_compact(values[i]), parts[2 * i]) << corpus[i];
        EXPECT_EQ(mj::write_pretty(values[i]), parts[2 * i + 1]) << corpus[i];
    }
}

}  // namespace json_writer_test

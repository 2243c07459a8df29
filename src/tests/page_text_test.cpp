// What the page is given of large tool arguments and results.

#include "src/support/page_text.hpp"

#include "mavo_base/json/writer.hpp"
#include "mavo_base/text/utf8.hpp"

#include <gtest/gtest.h>

namespace mavo_agent_lib {
namespace page_text_test {

using mavo_base::json::Value;

// The limit itself still counts as short: a text of exactly kPageTextLimit bytes comes back
// unchanged, and so does an empty one.
TEST(PageText, ShortTextsAreGivenWhole) {
    for (const std::string& text : {std::string(), std::string("a"), std::string(kPageTextLimit, 'x')})
        EXPECT_EQ(bounded_text_for_page(text), text);
}

TEST(PageText, ALongTextKeepsItsHeadAndTailAroundANoteOfWhatWasLeftOut) {
    // Lines of four-byte characters, so every cut lands inside one.
    std::string line;
    // Twenty characters of four bytes and the line end make 81 bytes, of which only the last is a
    // place where a cut could fall right after a single-byte character.
    for (int i = 0; i < 20; ++i) line += "\xF0\x9F\x98\x80";
    line += '\n';
    std::string text = "FIRST\n";
    while (text.size() < 20'000'000) text += line;
    text += "LAST";
    const std::string got = bounded_text_for_page(text);
    // The 200 bytes of room are for the note; head and tail together have to stay within the
    // limit.
    EXPECT_LT(got.size(), kPageTextLimit + 200);
    EXPECT_TRUE(got.starts_with("FIRST\n"));
    EXPECT_TRUE(got.ends_with("\nLAST"));
    // A cut in the middle of a four-byte character would leave broken UTF-8, so this holds only
    // when the cuts are moved to the edge of a character.
    EXPECT_TRUE(mavo_base::text::is_valid_utf8(got));
    const auto note = got.find("\n\n[... ");
    ASSERT_NE(note, std::string::npos);
    const auto note_end = got.find("...]\n\n", note);
    ASSERT_NE(note_end, std::string::npos);
    EXPECT_NE(got.find(" of " + std::to_string(text.size()) + " left out here"), std::string::npos);
    // The note counts exactly the bytes that are missing.
    const std::size_t tail = got.size() - (note_end + 6);
    // The note's start is also the length of the head, its opening is 7 characters long and its
    // end 6. With a text of 1000 bytes, a head of 100 and a tail of 50, the number read here must
    // be 850. Reading stops at the space after the digits.
    EXPECT_EQ(std::stoull(got.substr(note + 7)), text.size() - note - tail);
}

// Long strings are shortened both directly in the object and inside a list, by the same rule as a
// single text, while numbers, booleans and short strings keep their value and type.
TEST(PageText, EveryLongTextOfAValueIsBoundedAndTheRestKept) {
    const std::string big(3 * kPageTextLimit, 'b');
    Value v{{"path", "/tmp/x"}, {"content", big}, {"n", 5}, {"list", Value::array({big, "s", true})}};
    Value got = bounded_for_page(v);
    EXPECT_EQ(got["path"], "/tmp/x");
    EXPECT_EQ(got["n"], 5);
    EXPECT_EQ(got["list"][1], "s");
    EXPECT_EQ(got["list"][2], true);
    EXPECT_EQ(got["content"], Value(bounded_text_for_page(big)));
    EXPECT_EQ(got["list"][0], Value(bounded_text_for_page(big)));
    EXPECT_LT(got["content"].get<std::string>().size(), kPageTextLimit + 200);
}

TEST(PageText, ARenderingIsGivenAsItsTextWithItsNotesAndALongOneIsCutInsideTheText) {
    const auto result = [](const std::string& text) {
        return Value{{"content", Value::array({Value{{"type", "text"}, {"text", text}}})}, {"details", Value::object()}};
    };
    // The quotes, the backslash and the line ends are escaped once the report is written as JSON,
    // so an exact match below shows that the text was decoded again.
    const std::string report = "# Codebase Report\n\n## Summary\n\n- \"quoted\" and \\ kept\n";
    const Value rendering{{"format", "markdown"}, {"content", report}, {"notes", Value::array({"one left out", "two"})}};
    Value got = readable_result_for_page(result(mavo_base::json::write_pretty(rendering)));
    // The notes come after a blank line, one on each line, and the format name is dropped.
    EXPECT_EQ(got["content"][0]["text"], report + "\n\none left out\ntwo");
    EXPECT_EQ(got["details"], Value::object());
    // The agent's own form: the texts joined into one.
    const Value joined{{"content", mavo_base::json::write_pretty(rendering)}, {"details", Value{{"n", 1}}}};
    got = readable_result_for_page(joined);
    EXPECT_EQ(got["content"], report + "\n\none left out\ntwo");
    EXPECT_EQ(got["details"], joined["details"]);

    // A long report is cut between its own lines, not inside an escaped string.
    std::string big = "# Report\n";
    while (big.size() < 4 * kPageTextLimit) big += "- a line of the report\n";
    // The text has to be taken out of the JSON first and shortened second. The other way round,
    // the cut would break the JSON and the rendering could no longer be recognised.
    got = bounded_for_page(readable_result_for_page(
        Value{{"content", mavo_base::json::write_compact(Value{{"format", "markdown"}, {"content", big}})}}));
    const std::string shown = got["content"].get<std::string>();
    EXPECT_TRUE(shown.starts_with("# Report\n- a line"));
    // A backslash followed by an n would mean that the page was given the escaped JSON string
    // instead of the report's own lines.
    EXPECT_EQ(shown.find("\\n"), std::string::npos);

    // Anything else is left as it is: plain text, JSON that is no rendering, broken JSON, other shapes.
    for (const Value& other : {result("plain text"), result(R"({"content": "x"})"), result(R"({"format": "markdown", "content": 5})"),
                               result(R"({"format": "markdown", "content": "x")"), Value("text"), Value{{"content", "x"}},
                               Value{{"content", R"({"content": "x"})"}}, Value{{"content", 5}}})
        EXPECT_EQ(readable_result_for_page(other), other);
}

}  // namespace page_text_test
}  // namespace mavo_agent_lib

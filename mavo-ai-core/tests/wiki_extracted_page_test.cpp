// The extracted page: its header and the pass that fences stray JSON.

#include <chrono>

#include <gtest/gtest.h>

#include "mavo_ai_core/wiki/document_extractor.hpp"

namespace dx = mavo_ai_core::wiki::document_extractor;

namespace wiki_extracted_page_test {

// Expected start of every page built by page(). The expectations below put it before the body, so
// a change to the header layout fails them all at once and is mended here.
const std::string kHeader =
    "# Extracted from Report.docx\n\nsource:: 20250301_081502_Report.docx\nmethod:: Pandoc\nformat:: Docx\n\n"
    "## Extracted Content\n\n";

// Keeps the file names, method and format fixed, so that the body is the only input that varies
// between cases.
std::string page(std::string_view body) {
    return dx::extracted_markdown("Report.docx", "20250301_081502_Report.docx", "Pandoc", "Docx", body);
}

// A carriage return goes only when a line feed follows it, and the end of the text is kept as it
// is: a final line feed is neither added nor removed.
TEST(ExtractedPage, HeaderAndLineEnds) {
    struct Case {
        const char* name;
        std::string in, body;
    } cases[] = {
        {"empty", "", ""},
        {"final line feed", "text\n", "text\n"},
        {"no final line feed", "text", "text"},
        {"ends with a blank line", "text\n\n", "text\n\n"},
        {"carriage returns", "a\r\nb\r\n", "a\nb\n"},
        {"lone carriage return kept", "a\rb", "a\rb"},
        {"only a line feed", "\n", "\n"},
        {"text with < and CJK", "<b>表</b> 😀\n", "<b>表</b> 😀\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(page(c.in), kHeader + c.body) << c.name;
}

// Brackets are counted outside strings, and the string state carries over line ends, so a brace
// inside a string that spans two lines does not close the block. In an existing fence only an
// empty label or "text", in any case, becomes json; indentation and the rest of the line stay.
// Fences that are unclosed or carry another language are left alone.
TEST(ExtractedPage, JsonFencing) {
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"pretty-printed object", "{\n  \"a\": 1\n}\n", "```json\n{\n  \"a\": 1\n}\n```\n"},
        {"heading mark inside", "{\n#  \"a\": 1\n}\n", "{\n#  \"a\": 1\n}\n"},
        {"brace and space, judged at the next non-blank line",
         "{ \"a\": 1 }\n\n\n\"b\": 2,\nafter\n", "```json\n{ \"a\": 1 }\n\n\n\"b\": 2,\n```\nafter\n"},
        {"brace and space, then prose", "{ \"a\": 1 }\n\nnext line\n", "{ \"a\": 1 }\n\nnext line\n"},
        {"bare fence relabelled", "```\n{\n  \"k\": [1, 2]\n}\n```\n", "```json\n{\n  \"k\": [1, 2]\n}\n```\n"},
        {"real language kept", "```sql\n{\n  \"k\": 1\n}\n```\n", "```sql\n{\n  \"k\": 1\n}\n```\n"},
        {"text label, not JSON", "```text\nhello\n```\n", "```text\nhello\n```\n"},
        {"text label, JSON", "```Text extra\n{\"a\": 1}\n```", "```json extra\n{\"a\": 1}\n```"},
        {"tilde fence with anchor", "  ~~~ ^b-abc\n  [\"x\": 1]\n  ~~~\n",
         "  ~~~json ^b-abc\n  [\"x\": 1]\n  ~~~\n"},
        {"fourth backtick kept", "````\n{\"a\": 1}\n````\n", "````\n{\"a\": 1}\n````\n"},
        {"unclosed fence", "```\n{\"a\": 1}\nmore", "```\n{\"a\": 1}\nmore"},
        {"never balanced, not JSON", "[\nnot json at all\nstill not\n", "[\nnot json at all\nstill not\n"},
        {"never balanced, JSON-shaped", "[\n  \"a\": 1,\n", "```json\n[\n  \"a\": 1,\n```\n"},
        {"stray closing bracket flushes", "[\n}\n{\n\"k\": 1\n}\n", "[\n}\n```json\n{\n\"k\": 1\n}\n```\n"},
        {"one-line object in its own paragraph", "intro\n\n{\"a\": {\"b\": 1}}\n\nend",
         "intro\n\n```json\n{\"a\": {\"b\": 1}}\n```\n\nend"},
        {"one-line, one bracket", "{\"a\": 1,\n", "{\"a\": 1,\n"},
        {"property lines are never JSON", "{\n\"a\": 1,\nkey:: value\n}\n", "{\n\"a\": 1,\nkey:: value\n}\n"},
        {"table rows are never JSON", "{\"a\": 1}\n| x |\n", "{\"a\": 1}\n| x |\n"},
        {"string state across lines", "{\n\"a\": \"multi\n line } still string\",\n\"b\": 2\n}\nz\n",
         "```json\n{\n\"a\": \"multi\n line } still string\",\n\"b\": 2\n}\n```\nz\n"},
        {"escaped quote inside string", "[\n\"k\": \"a\\\"]\"\n]\n", "```json\n[\n\"k\": \"a\\\"]\"\n]\n```\n"},
        {"paragraph then JSON block", "para\n{\n\"a\": 1\n}\n", "para\n```json\n{\n\"a\": 1\n}\n```\n"},
        {"comments allowed", "{\n  // note\n  \"a\": 1\n}\n", "```json\n{\n  // note\n  \"a\": 1\n}\n```\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(page(c.in), kHeader + c.out) << c.name;
}

// The first non-blank line must open with a bracket, and a quoted key needs its colon on the same
// line. A single line must also be closed, whereas the page cases accept a block of several lines
// that never closes. One line starting with # rules out the whole block.
TEST(ExtractedPage, LooksLikeJson) {
    struct Case {
        std::vector<std::string> lines;
        bool json;
    } cases[] = {
        {{}, false},
        {{"", "  "}, false},
        {{"{\"a\": 1}"}, true},
        {{"{\"a\": 1"}, false},
        {{"{\"a\"", ": 1}"}, false},
        {{"[", "  \"a\" : 1,", "]"}, true},
        {{"\"a\": 1", "{"}, false},
        {{"{", "\"a\" 1", "}"}, false},
        {{"{", "word", "}"}, false},
        {{"{", "\"a\": 1 // c", "}"}, true},
        {{"{\"x\": 1}", "#tag"}, false},
        {{"", "{\"a\": 1}"}, true},
    };
    for (const auto& c : cases) {
        // Joins the lines with bars to label a failure, as these cases have no names.
        std::string shown;
        for (const auto& l : c.lines) shown += l + "|";
        EXPECT_EQ(dx::looks_like_json(c.lines), c.json) << shown;
    }
}

// An unbalanced block collects every remaining line; judging it stays linear.
TEST(ExtractedPage, LongUnbalancedBlockStaysFast) {
    // This bracket is never closed, and the ones in each later line cancel out, so the depth stays
    // at 1 to the end. At 20 bytes a line the block grows to about 4 MB; judging it again after
    // every line would mean some 20 billion line visits.
    std::string in = "[ start\n";
    for (int i = 0; i < 200000; ++i) in += "  \"key\": [1, 2, 3],\n";
    const auto start = std::chrono::steady_clock::now();
    const std::string out = page(in);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The input ends with a line feed, so the closing fence follows directly, and all 200001 lines
    // must lie within one fence.
    EXPECT_EQ(out, kHeader + "```json\n" + in + "```\n");
}

}  // namespace wiki_extracted_page_test

/*
 * Checks how tool results are shortened for the message history. Long text keeps its head and tail
 * around a note, failed calls keep a header with an excerpt or a cut by lines, and shell output
 * gets a summary that leads with its exit line. Expected strings are built here from the same
 * pieces, and a plain second implementation, all_lines with plain_excerpt, serves as the yardstick
 * for the streaming one. Many cases sit exactly on a limit or one past it.
 */
#include "mavo_ai_agent/loop/tool_history.hpp"

#include <gtest/gtest.h>

#include <mavo_base/json/json.hpp>

namespace mavo_ai_agent {
namespace tool_history_test {

using namespace mavo_ai_llm;

// Has to match the real note byte for byte. For 24001 bytes of "read" with 16000 and 8000 kept, it
// reports 1 byte omitted.
std::string note(std::string_view label, std::size_t total, std::size_t omitted) {
    return "\n\n[" + std::string(label) + " result summarized for LLM history: " + std::to_string(total) +
           " bytes total, omitted " + std::to_string(omitted) +
           " middle bytes. Full result is visible in UI; rerun/read narrower range for exact omitted text.]\n\n";
}

std::string numbered_lines(std::size_t n, std::string_view prefix = "line ", std::string_view eol = "\n") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += std::string(prefix) + std::to_string(i) + std::string(eol);
    return out;
}

TEST(ToolHistory, HeadAndTailLimitsPerTool) {
    struct Case {
        const char* tool;
        std::size_t size;
        std::size_t head, tail;  // 0, 0: whole
    };
    // The head gets two thirds of the limit, rounded down, and the tail the rest: 8000 for "edit"
    // splits into 5333 and 2667. A size equal to the limit stays whole, and the unknown tool
    // "mystery" is cut like "grep".
    const std::vector<Case> cases = {
        {"read", 24000, 0, 0},  {"read", 24001, 16000, 8000}, {"grep", 13000, 8000, 4000},
        {"mystery", 13000, 8000, 4000}, {"wiki", 14001, 9333, 4667}, {"edit", 8001, 5333, 2667},
        {"write", 8000, 0, 0},
    };
    for (const auto& c : cases) {
        std::string text;
        // The letters repeat every 26 bytes, so a cut that is off by one byte changes the result.
        for (std::size_t i = 0; i < c.size; ++i) text += static_cast<char>('a' + i % 26);
        std::string out = summarize_tool_result_for_history(c.tool, text, Value(), false);
        if (c.head == 0) {
            EXPECT_EQ(out, text) << c.tool;
            continue;
        }
        EXPECT_EQ(out, text.substr(0, c.head) + note(c.tool, c.size, c.size - c.head - c.tail) +
                           text.substr(c.size - c.tail))
            << c.tool << " " << c.size;
    }
}

TEST(ToolHistory, CutsFallOnCharacterBoundaries) {
    // 5333 bytes of ASCII, then "é" across the head cut at 5333.
    std::string text(5332, 'a');
    // This character takes bytes 5332 and 5333, so a head of 5333 bytes would split it. The head
    // gives up a byte and ends at 5332.
    text += "\xC3\xA9";
    text += std::string(3000, 'b');
    text += "\xC3\xA9";  // the tail starts inside this character
    text += std::string(2665, 'c');
    std::string out = compact_bytes_for_history(text, 8000, "edit");
    EXPECT_TRUE(out.starts_with(std::string(5332, 'a') + "\n\n["));
    EXPECT_TRUE(out.ends_with("\xC3\xA9" + std::string(2665, 'c')));
}

TEST(ToolHistory, FailureExcerptWindows) {
    // A failing line brings up to two lines on either side, and a blank entry closes its window,
    // hence the line feed at the end. The marker is found whatever its case.
    EXPECT_EQ(failure_excerpt("error here\nb\nc\nd\ne", 160), "error here\nb\nc\n");
    // Overlapping windows are not merged: the lines around "ERROR 1" and "Failed 2" appear once
    // for each.
    EXPECT_EQ(failure_excerpt("a\nb\nERROR 1\nFailed 2\nc\nd\ne", 160),
              "a\nb\nERROR 1\nFailed 2\nc\n\nb\nERROR 1\nFailed 2\nc\nd\n");
    EXPECT_EQ(failure_excerpt("all good\nfine", 160), "");
    // Stops right after the window line that reaches the limit.
    std::string many;
    for (int i = 0; i < 200; ++i) many += "panic " + std::to_string(i) + "\n";
    // Every line fails here. By the plain reading the windows give 4 and 5 entries and then 6
    // each, so 9 + 25 * 6 = 159, and the next line is the 160th.
    std::string out = failure_excerpt(many, 160);
    std::size_t entries = std::count(out.begin(), out.end(), '\n') + 1;
    EXPECT_GE(entries, 160u);
    EXPECT_LE(entries, 161u);
    EXPECT_FALSE(out.ends_with("\n"));
}

TEST(ToolHistory, LineCompactionDropsCarriageReturns) {
    std::string text = numbered_lines(200, "l", "\r\n");
    std::string out = compact_lines_for_history(text, 100);
    EXPECT_EQ(out.find('\r'), std::string::npos);
    // Of 200 lines the first 80 and the last 100 stay, so l79 ends the head, l100 starts the tail
    // and 20 are left out. With 180 lines nothing is.
    EXPECT_NE(out.find("l79\n\n[... omitted 20 middle lines from LLM history ...]\n\nl100\n"), std::string::npos);
    EXPECT_EQ(compact_lines_for_history(numbered_lines(180), 100), numbered_lines(180));
}

// The plain reading of the windows rule, over a list of all lines, to hold
// the streaming one to.
std::vector<std::string> all_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    // Stops once the text is used up, so a final line feed adds no empty line: "a\n" is one line,
    // and "\n" is one empty line.
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        std::string line = text.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        // A carriage return is dropped only in front of a line feed; one at the very end of the
        // text stays.
        if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        if (lf == std::string::npos) break;
        pos = lf + 1;
    }
    return lines;
}

std::string plain_excerpt(const std::string& text, std::size_t max_entries) {
    auto lines = all_lines(text);
    std::vector<std::string> entries;
    auto failing = [](std::string line) {
        // The cast keeps bytes above 127 from reaching tolower as negative values, which it does
        // not accept.
        for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const char* m : {"error", "failed", "failure", "panic", "exception", "assert", "traceback", "exit code:"})
            if (line.find(m) != std::string::npos) return true;
        return false;
    };
    std::string out;
    auto joined = [&] {
        std::string s;
        for (std::size_t k = 0; k < entries.size(); ++k) s += (k ? "\n" : "") + entries[k];
        return s;
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!failing(lines[i])) continue;
        // The window is cut at both ends of the list. The test for i >= 2 keeps the unsigned
        // subtraction from wrapping around.
        for (std::size_t j = i >= 2 ? i - 2 : 0; j <= std::min(lines.size() - 1, i + 2); ++j) {
            entries.push_back(lines[j]);
            if (entries.size() >= max_entries) return joined();
        }
        // This blank entry is not checked against the limit. If it is the one that reaches
        // max_entries, a further failing line still adds one line before the stop, giving
        // max_entries + 1.
        entries.emplace_back();
    }
    return joined();
}

TEST(ToolHistory, StreamedWindowsMatchTheWholeListReading) {
    const std::vector<std::string> texts = {
        "", "\n", "\n\n", "Error", "x\nERROR\n", "ERROR\r\nb\r\n", "a\nb\nc\nd\nFailed",
        "a\nb\nc\nd\nFailed\n", "Panic\nPanic\nok\nok\nok\nok\nexit code: 1", "a\r\nb\rerror\r\n\r\n",
        "1\n2\n3\n4\n5\nassert\n7\n8\n9\n10\nTraceback\n12", "no markers here\nat all\n",
        "errorerror\nx\ny\nz\nw\nv\nexception\nq",
    };
    for (const auto& t : texts) {
        // The small limits stop inside a window or near its closing blank, while 160 is more than
        // these texts can fill.
        for (std::size_t limit : {1u, 3u, 7u, 160u}) {
            EXPECT_EQ(failure_excerpt(t, limit), plain_excerpt(t, limit)) << "[" << t << "] " << limit;
        }
    }
    // Line compaction keeps the first 80 and the last lines whatever the line ends.
    for (std::string_view eol : {"\n", "\r\n"}) {
        // 181 is the smallest count that gets cut, as 80 + 100 lines are kept.
        for (std::size_t n : {181u, 182u, 500u}) {
            for (bool final_feed : {true, false}) {
                std::string text = numbered_lines(n, "l", eol);
                // Removes only the last line end, so the text still has n lines and the omitted
                // count stays n - 180.
                if (!final_feed) text.resize(text.size() - eol.size());
                auto lines = all_lines(text);
                std::string head, tail;
                for (std::size_t i = 0; i < 80; ++i) head += (i ? "\n" : "") + lines[i];
                for (std::size_t i = lines.size() - 100; i < lines.size(); ++i)
                    tail += (i > lines.size() - 100 ? "\n" : "") + lines[i];
                EXPECT_EQ(compact_lines_for_history(text, 100),
                          head + "\n\n[... omitted " + std::to_string(n - 180) +
                              " middle lines from LLM history ...]\n\n" + tail)
                    << n << " " << final_feed;
            }
        }
    }
}

TEST(ToolHistory, FailedCalls) {
    std::string small(16000, 'x');
    EXPECT_EQ(summarize_tool_result_for_history("shell", small, Value(), true), small);

    // With no marker there is no excerpt to give, so the cut goes by lines: 3000 - 180 = 2820
    // omitted.
    std::string big = numbered_lines(3000, "plain line number ");  // no failure marker
    ASSERT_GT(big.size(), 16000u);
    std::string out = summarize_tool_result_for_history("grep", big, Value(), true);
    EXPECT_TRUE(out.starts_with("grep error result summarized for LLM history; original_bytes=" +
                                std::to_string(big.size()) + "; full result is visible in UI.\n"));
    EXPECT_NE(out.find("[... omitted 2820 middle lines from LLM history ...]"), std::string::npos);

    std::string with_details =
        summarize_tool_result_for_history("grep", big, Value{{"b", 1}, {"a", "x"}}, true);
    // The details are printed with their keys sorted, so "a" comes first although "b" was written
    // first.
    EXPECT_TRUE(with_details.starts_with("grep error result summarized for LLM history; original_bytes=" +
                                         std::to_string(big.size()) + "; details={\"a\":\"x\",\"b\":1} full result"));
}

TEST(ToolHistory, ShellSummary) {
    std::string out_text = numbered_lines(1500, "output ");
    out_text += "  Exit code: 3\n";
    ASSERT_GT(out_text.size(), 12000u);
    // The exit code differs from the one in the text to show where each part comes from: the first
    // line is taken from the output, the bracketed values from these details. "other" is not
    // carried over.
    Value details{{"exit_code", 0}, {"timed_out", false}, {"other", 1}};
    std::string out = summarize_tool_result_for_history("bash", out_text, details, false);
    EXPECT_TRUE(out.starts_with("  Exit code: 3\n\n[shell result summarized for LLM history; original_bytes=" +
                                std::to_string(out_text.size()) +
                                "; exit_code=0, timed_out=false full output is visible in UI."))
        << out.substr(0, 200);
    // The excerpt around the exit line comes first, then the last 80 lines.
    EXPECT_NE(out.find("output 1498\noutput 1499\n  Exit code: 3\n\n\noutput 1421\n"), std::string::npos);

    std::string exact(12000, 'e');
    exact.replace(0, 5, "error");
    // Exactly 12000 bytes stay whole, even with a failure word in them.
    EXPECT_EQ(summarize_tool_result_for_history("shell", exact, Value(), false), exact);
}

TEST(ToolHistory, JsonPreviewAndSkippedResult) {
    EXPECT_EQ(json_preview(Value{{"a", 1}}, 100), "{\"a\":1}");
    // The JSON takes 12 bytes: 6 up to the value, 4 for the two characters and 2 to close. The
    // first 8 bytes therefore end right after one whole character.
    EXPECT_EQ(json_preview(Value{{"a", "\xC3\xA9\xC3\xA9"}}, 8),
              "{\"a\":\"\xC3\xA9...\n\n[Tool result summarized: 12 bytes total, showing first 8 bytes]");
    // A call that was not run still gets a result under its own id, marked as an error, so the
    // call does not stand unanswered in the history.
    LlmMessage skipped = skipped_tool_result("c1", "read");
    EXPECT_EQ(skipped.role, LlmRole::ToolResult);
    EXPECT_EQ(skipped.content, std::vector<ContentBlock>{ContentBlock::text("Skipped due to queued user message.")});
    EXPECT_EQ(skipped.is_error, std::optional<bool>(true));
    EXPECT_EQ(skipped.tool_call_id, std::optional<std::string>("c1"));
}

}  // namespace tool_history_test
}  // namespace mavo_ai_agent

/*
 * Shortens tool output before it goes into the conversation sent to the model, and builds the
 * messages that stand in for tools or answers that were cut off. The summary is chosen by the
 * error flag first, then by the tool's name and the size of its output; small output passes
 * unchanged. Long errors and long shell output are searched for failure lines, falling back to a
 * head and tail of lines, and the outcome then goes through a byte limit. Line helpers work on
 * views into the caller's text, and byte cuts are moved back so that they never split a UTF-8
 * character.
 */
#include "mavo_ai_agent/loop/tool_history.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <mavo_base/json/json.hpp>
#include <mavo_base/text/ascii.hpp>
#include <mavo_base/text/join.hpp>
#include <mavo_base/text/utf8.hpp>

namespace mavo_ai_agent {

using mavo_ai_llm::LlmMessage;
using mavo_ai_llm::LlmRole;
using mavo_ai_llm::Value;

namespace {

// Moves a cut back to the start of the character it lands in.
std::size_t floor_boundary(std::string_view text, std::size_t pos) {
    // A cut at or past the end needs no move, and `text[pos]` may not be read there. Otherwise
    // bytes of the form 10xxxxxx, which continue a UTF-8 character, are stepped over backwards.
    if (pos >= text.size()) return text.size();
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    return pos;
}

// Calls `f` with each line in turn until it answers false. Lines lie between
// line feeds; a final line feed starts no further line, and a carriage return
// before a line feed is not part of the line. Nothing is collected: a tool's
// output may hold millions of lines.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        // Only a line ended by a line feed loses its carriage return; an unended last line keeps
        // it.
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!f(line)) return;
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
}

// Counts as `for_each_line` does: "a\nb" and "a\nb\n" both hold two lines, and empty text holds
// none. The omitted-line numbers rely on the two agreeing.
std::size_t count_lines(std::string_view text) {
    if (text.empty()) return 0;
    const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return text.back() == '\n' ? feeds : feeds + 1;
}

// The text from the start of its last `n` lines on.
std::string_view last_lines(std::string_view text, std::size_t n) {
    if (n == 0) return text.substr(text.size());
    std::size_t pos = text.size();
    // The final line feed ends the last line and must not count as a break. For "a\nb\nc\n" and n
    // = 2 the search starts before it, passes the break before "c", stops at the one before "b"
    // and returns "b\nc\n".
    if (pos > 0 && text[pos - 1] == '\n') --pos;
    for (std::size_t seen = 0; pos > 0;) {
        const std::size_t lf = text.rfind('\n', pos - 1);
        if (lf == std::string_view::npos) break;
        if (++seen == n) return text.substr(lf + 1);
        pos = lf;
    }
    // Fewer than `n` breaks were found, so the whole text is the answer.
    return text;
}

// The first `n` lines (all when `n` is npos) joined by line feeds.
std::string join_lines(std::string_view text, std::size_t n = std::string_view::npos) {
    std::string out;
    std::size_t taken = 0;
    for_each_line(text, [&](std::string_view line) {
        // `taken` never reaches npos, so the default takes every line. The joined text has no
        // final line feed, and a carriage return before a line feed is gone from it.
        if (taken == n) return false;
        if (taken++ > 0) out += '\n';
        out += line;
        return true;
    });
    return out;
}

using mavo_base::text::join;

using mavo_base::text::ascii_lower;

// Whether `line` holds `marker` (lower case) in any letter case.
bool contains_folded(std::string_view line, std::string_view marker) {
    if (marker.size() > line.size()) return false;
    for (std::size_t i = 0; i + marker.size() <= line.size(); ++i) {
        std::size_t j = 0;
        while (j < marker.size() && ascii_lower(line[i + j]) == marker[j]) ++j;
        if (j == marker.size()) return true;
    }
    return false;
}

// Markers match inside longer words too, so "2 errors found" and "AssertionError" both count as
// failure lines.
bool is_failure_line(std::string_view line) {
    for (std::string_view marker : {"error", "failed", "failure", "panic", "exception", "assert", "traceback",
                                    "exit code:"}) {
        if (contains_folded(line, marker)) return true;
    }
    return false;
}

std::string shell_summary(std::string_view full, const Value& details) {
    // The first line that starts with "Exit code:", leading space aside, replaces this text and
    // ends the search; letter case matters here.
    std::string exit_line = "Exit code: unknown";
    for_each_line(full, [&](std::string_view line) {
        if (!mavo_base::text::trim_start(line).starts_with("Exit code:")) return true;
        exit_line = std::string(line);
        return false;
    });
    std::string flags;
    if (details.is_object()) {
        std::vector<std::string> entries;
        // Only keys present in `details` are listed, in this fixed order, for example "
        // exit_code=1, timed_out=false". The leading space separates them from the semicolon in
        // the note.
        for (const char* key : {"exit_code", "waiting_for_input", "user_intervened", "timed_out"}) {
            if (auto it = details.find(key); it != details.end()) {
                entries.push_back(fmt::format("{}={}", key, mavo_base::json::write_compact(*it)));
            }
        }
        if (!entries.empty()) flags = " " + join(entries, ", ");
    }
    std::string excerpt = failure_excerpt(full, 140);
    std::string source;
    // With no failure line the source is the first 80 and the last 120 lines. With one, the
    // excerpt comes first and the last 80 lines follow, so a line may appear in both.
    if (excerpt.empty()) {
        source = compact_lines_for_history(full, 120);
    } else {
        std::string last = count_lines(full) <= 80 ? std::string(full) : join_lines(last_lines(full, 80));
        source = excerpt + "\n\n" + last;
    }
    // Lines may be of any length, so the line limits alone do not bound the size; this cut does.
    std::string body = compact_bytes_for_history(source, 14000, "shell");
    return fmt::format(
        "{}\n\n[shell result summarized for LLM history; original_bytes={};{} full output is visible in UI. Rerun a "
        "narrower command if more context is needed.]\n{}",
        exit_line, full.size(), flags, body);
}

// Names are compared exactly, and a tool not named here gets 12000 bytes.
std::size_t byte_limit_for(std::string_view name) {
    if (name == "read") return 24000;
    if (name == "wiki" || name == "browser") return 14000;
    if (name == "edit" || name == "write" || name == "editor") return 8000;
    return 12000;
}

}  // namespace

std::string compact_bytes_for_history(std::string_view text, std::size_t limit, std::string_view label) {
    if (text.size() <= limit) return std::string(text);
    // Two thirds of the limit go to the head, the rest to the tail. A text of 30000 bytes with a
    // limit of 24000 keeps 16000 and 8000 and omits 6000. The note comes on top, so the result can
    // be longer than `limit`.
    const std::size_t head_len = 2 * limit / 3;
    const std::size_t tail_len = limit - head_len;
    const std::size_t head_end = floor_boundary(text, head_len);
    // Moving this cut back makes the tail a little longer rather than losing the character it
    // lands in.
    const std::size_t tail_start = floor_boundary(text, text.size() - tail_len);
    const std::size_t omitted = tail_start > head_end ? tail_start - head_end : 0;
    return fmt::format(
        "{}\n\n[{} result summarized for LLM history: {} bytes total, omitted {} middle bytes. Full result is visible "
        "in UI; rerun/read narrower range for exact omitted text.]\n\n{}",
        text.substr(0, head_end), label, text.size(), omitted, text.substr(tail_start));
}

std::string compact_lines_for_history(std::string_view text, std::size_t tail_lines) {
    const std::size_t count = count_lines(text);
    // Head and tail would meet or overlap up to this count, so nothing is cut. With a tail of 120,
    // a text of 500 lines omits 300.
    if (count <= 80 + tail_lines) return std::string(text);
    std::string head = join_lines(text, 80);
    std::string tail = join_lines(last_lines(text, tail_lines));
    return fmt::format("{}\n\n[... omitted {} middle lines from LLM history ...]\n\n{}", head,
                       count - 80 - tail_lines, tail);
}

std::string failure_excerpt(std::string_view text, std::size_t max_entries) {
    // Each failure line comes with the two lines before and after it, so the
    // last five lines read are all that is kept.
    constexpr std::size_t kWindow = 5;
    struct Seen {
        std::string_view line;
        bool failure = false;
    };
    // A ring in which line `j` sits in slot `j % kWindow`. The views point into `text`, so keeping
    // them copies nothing.
    std::array<Seen, kWindow> recent{};
    std::vector<std::string> entries;
    std::size_t read = 0;
    // Adds the window around line `i` (lines up to `last` are read); false once full.
    auto add_window = [&](std::size_t i, std::size_t last) {
        const std::size_t from = i >= 2 ? i - 2 : 0;
        const std::size_t to = std::min(last, i + 2);
        for (std::size_t j = from; j <= to; ++j) {
            entries.emplace_back(recent[j % kWindow].line);
            if (entries.size() >= max_entries) return false;
        }
        // An empty entry sets windows apart and counts towards `max_entries` as a line does.
        // Windows of failure lines close together overlap and repeat their shared lines.
        entries.emplace_back();
        return true;
    };
    bool full = false;
    for_each_line(text, [&](std::string_view line) {
        recent[read % kWindow] = {line, is_failure_line(line)};
        ++read;
        if (read < 3) return true;
        const std::size_t i = read - 3;
        if (recent[i % kWindow].failure && !add_window(i, read - 1)) full = true;
        return !full;
    });
    // The last two lines never had two lines after them, so they are judged here with a window
    // that stops at the end of the text. This also covers a text of one or two lines.
    for (std::size_t i = read >= 2 ? read - 2 : 0; !full && i < read; ++i) {
        if (recent[i % kWindow].failure && !add_window(i, read - 1)) full = true;
    }
    return join(entries, "\n");
}

std::string json_preview(const Value& value, std::size_t max_bytes) {
    std::string text = mavo_base::json::write_compact(value);
    if (text.size() <= max_bytes) return text;
    const std::size_t cut = floor_boundary(text, max_bytes);
    return fmt::format("{}...\n\n[Tool result summarized: {} bytes total, showing first {} bytes]",
                       std::string_view(text).substr(0, cut), text.size(), cut);
}

std::string summarize_tool_result_for_history(std::string_view tool_name, std::string_view full, Value details,
                                              bool is_error) {
    // Errors are handled before any rule by tool name, so a failed shell call takes this path too.
    if (is_error) {
        if (full.size() <= 16000) return std::string(full);
        std::string note = details.is_null() ? std::string() : " details=" + json_preview(details, 1000);
        std::string excerpt = failure_excerpt(full, 160);
        // An error text need not contain a marker word; then its first 80 and last 100 lines stand
        // in for the excerpt.
        if (excerpt.empty()) excerpt = compact_lines_for_history(full, 100);
        std::string body = compact_bytes_for_history(excerpt, 16000, tool_name);
        return fmt::format("{} error result summarized for LLM history; original_bytes={};{} full result is visible in "
                           "UI.\n{}",
                           tool_name, full.size(), note, body);
    }
    if (tool_name == "shell" || tool_name == "bash") {
        if (full.size() <= 12000) return std::string(full);
        return shell_summary(full, details);
    }
    // The renderer learns only whether details exist, not what they hold.
    if (tool_name == "code_analyzer") return render_code_analyzer_for_history(full, details.is_null());
    return compact_bytes_for_history(full, byte_limit_for(tool_name), tool_name);
}

// Answers a call that was never run. It keeps the call's id, so the call still has its result in
// the conversation, and it is marked as an error.
LlmMessage skipped_tool_result(std::string tool_call_id, std::string tool_name) {
    LlmMessage m;
    m.role = LlmRole::ToolResult;
    m.content = {mavo_ai_llm::ContentBlock::text("Skipped due to queued user message.")};
    m.tool_call_id = std::move(tool_call_id);
    m.tool_name = std::move(tool_name);
    m.timestamp = mavo_ai_llm::now_utc();
    m.is_error = true;
    return m;
}

std::string stopped_tool_text(std::string_view output) {
    std::string text = "Stopped by the user while it ran.";
    if (!output.empty()) {
        text += " What it gave until then:\n\n";
        text += output;
    }
    return text;
}

LlmMessage stopped_tool_result(std::string tool_call_id, std::string tool_name, bool ran) {
    // Takes the id, name, time and error mark from the skipped result and replaces only its text.
    LlmMessage m = skipped_tool_result(std::move(tool_call_id), std::move(tool_name));
    m.content = {mavo_ai_llm::ContentBlock::text(ran ? stopped_tool_text({}) : "Not run: the user stopped the run.")};
    return m;
}

LlmMessage stopped_answer(LlmMessage cut) {
    // The note is added as a block of its own after whatever the answer already held.
    cut.content.push_back(mavo_ai_llm::ContentBlock::text(std::string(kStoppedAnswerNote)));
    return cut;
}

LlmMessage stopped_answer(std::string text, mavo_ai_llm::Timestamp timestamp) {
    LlmMessage m;
    m.role = mavo_ai_llm::LlmRole::Assistant;
    m.content = {mavo_ai_llm::ContentBlock::text(std::move(text))};
    m.timestamp = timestamp;
    return stopped_answer(std::move(m));
}

}  // namespace mavo_ai_agent

#include "mavo_ai_agent/loop/tool_history.hpp"

#include <fmt/format.h>

#include <mavo_base/json/json.hpp>
#include <mavo_base/text/utf8.hpp>

namespace mavo_ai_agent {

using mavo_ai_llm::LlmMessage;
using mavo_ai_llm::LlmRole;
using mavo_ai_llm::Value;

namespace {

// Moves a cut back to the start of the character it lands in.
std::size_t floor_boundary(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return text.size();
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    return pos;
}

// Lines between line feeds; a final line feed starts no further line, and a
// carriage return before a line feed is not part of the line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return lines;
}

template <class It>
std::string join(It first, It last, std::string_view sep) {
    std::string out;
    for (It it = first; it != last; ++it) {
        if (it != first) out += sep;
        out += *it;
    }
    return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    return join(items.begin(), items.end(), sep);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_failure_line(std::string_view line) {
    const std::string lower = ascii_lower(line);
    for (std::string_view marker : {"error", "failed", "failure", "panic", "exception", "assert", "traceback",
                                    "exit code:"}) {
        if (lower.find(marker) != std::string::npos) return true;
    }
    return false;
}

std::string shell_summary(std::string_view full, const Value& details) {
    auto lines = split_lines(full);
    std::string exit_line = "Exit code: unknown";
    for (auto line : lines) {
        if (mavo_base::text::trim_start(line).starts_with("Exit code:")) {
            exit_line = std::string(line);
            break;
        }
    }
    std::string flags;
    if (details.is_object()) {
        std::vector<std::string> entries;
        for (const char* key : {"exit_code", "waiting_for_input", "user_intervened", "timed_out"}) {
            if (auto it = details.find(key); it != details.end()) {
                entries.push_back(fmt::format("{}={}", key, mavo_base::json::write_compact(*it)));
            }
        }
        if (!entries.empty()) flags = " " + join(entries, ", ");
    }
    std::string excerpt = failure_excerpt(full, 140);
    std::string source;
    if (excerpt.empty()) {
        source = compact_lines_for_history(full, 120);
    } else {
        std::string last = lines.size() <= 80 ? std::string(full)
                                              : join(lines.end() - 80, lines.end(), "\n");
        source = excerpt + "\n\n" + last;
    }
    std::string body = compact_bytes_for_history(source, 14000, "shell");
    return fmt::format(
        "{}\n\n[shell result summarized for LLM history; original_bytes={};{} full output is visible in UI. Rerun a "
        "narrower command if more context is needed.]\n{}",
        exit_line, full.size(), flags, body);
}

std::size_t byte_limit_for(std::string_view name) {
    if (name == "read") return 24000;
    if (name == "wiki" || name == "browser") return 14000;
    if (name == "edit" || name == "write" || name == "editor") return 8000;
    return 12000;
}

}  // namespace

std::string compact_bytes_for_history(std::string_view text, std::size_t limit, std::string_view label) {
    if (text.size() <= limit) return std::string(text);
    const std::size_t head_len = 2 * limit / 3;
    const std::size_t tail_len = limit - head_len;
    const std::size_t head_end = floor_boundary(text, head_len);
    const std::size_t tail_start = floor_boundary(text, text.size() - tail_len);
    const std::size_t omitted = tail_start > head_end ? tail_start - head_end : 0;
    return fmt::format(
        "{}\n\n[{} result summarized for LLM history: {} bytes total, omitted {} middle bytes. Full result is visible "
        "in UI; rerun/read narrower range for exact omitted text.]\n\n{}",
        text.substr(0, head_end), label, text.size(), omitted, text.substr(tail_start));
}

std::string compact_lines_for_history(std::string_view text, std::size_t tail_lines) {
    auto lines = split_lines(text);
    if (lines.size() <= 80 + tail_lines) return std::string(text);
    std::string head = join(lines.begin(), lines.begin() + 80, "\n");
    std::string tail = join(lines.end() - static_cast<std::ptrdiff_t>(tail_lines), lines.end(), "\n");
    return fmt::format("{}\n\n[... omitted {} middle lines from LLM history ...]\n\n{}", head,
                       lines.size() - 80 - tail_lines, tail);
}

std::string failure_excerpt(std::string_view text, std::size_t max_entries) {
    auto lines = split_lines(text);
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!is_failure_line(lines[i])) continue;
        const std::size_t from = i >= 2 ? i - 2 : 0;
        const std::size_t to = std::min(lines.size() - 1, i + 2);
        for (std::size_t j = from; j <= to; ++j) {
            entries.emplace_back(lines[j]);
            if (entries.size() >= max_entries) return join(entries, "\n");
        }
        entries.emplace_back();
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
    if (is_error) {
        if (full.size() <= 16000) return std::string(full);
        std::string note = details.is_null() ? std::string() : " details=" + json_preview(details, 1000);
        std::string excerpt = failure_excerpt(full, 160);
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
    if (tool_name == "code_analyzer") return render_code_analyzer_for_history(full, details.is_null());
    return compact_bytes_for_history(full, byte_limit_for(tool_name), tool_name);
}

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

}  // namespace mavo_ai_agent

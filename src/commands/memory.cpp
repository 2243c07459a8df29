// The memory commands: the long-term "MEMORY.md" and the daily files of the
// current identity, read, written, listed and searched for the page.

#include "src/commands/mod.hpp"

#include "mavo_ai_core/config/memory.hpp"
#include "mavo_ai_core/config/paths.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/text/lines.hpp"
#include "mavo_base/text/utf8.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <filesystem>

namespace mavo_agent_lib::commands {

namespace fs = std::filesystem;
namespace paths = mavo_ai_core::config::paths;
using mavo_base::runtime::run_blocking;

namespace {

using Unit = std::expected<void, std::string>;

// A file name may hold bytes that are not UTF-8, so the path is decoded lossily before it goes to
// the page as text.
std::string display(const fs::path& p) { return mavo_base::text::decode_utf8_lossy(p.string()); }

// The Alphabetic property covers letters of every script, CJK ideographs included; the three
// number types add digits and signs such as Roman numerals. Anything else, such as "-" or "_",
// ends a search term in memory_query_terms.
bool is_letter_or_digit(char32_t c) {
    auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool has_md_extension(std::string_view name) {
    auto dot = name.rfind('.');
    // A dot at position 0 marks a hidden name, not an extension, so ".md" alone is refused. The
    // comparison is case-sensitive: "a.b.md" passes, "a.MD" does not.
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "md";
}

// A memory file's text; nothing when it is missing, unreadable, not UTF-8
// text, or a link leading out of the identity folder.
std::optional<std::string> read_if_text(const fs::path& p) {
    auto text = paths::read_memory_text(p);
    // Two layers are tested: the outer one is a failed read, the inner one an absent text. Search
    // treats both alike and goes on with the next file.
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
}

// The memory folder's entries ending in ".md", as (label, path).
std::vector<std::pair<std::string, fs::path>> memory_folder_files() {
    std::vector<std::pair<std::string, fs::path>> out;
    std::error_code ec;
    fs::directory_iterator it(paths::memory_dir(), ec);
    // With the error_code overloads a folder that cannot be opened gives an empty list instead of
    // an exception; an error midway keeps the entries found so far.
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string raw = it->path().filename().string();
        if (!has_md_extension(raw)) continue;
        // A name that is not valid UTF-8 is left out of the label, as labels go to the page; the
        // path beside it keeps the real name, so search can still read the file.
        std::string name = mavo_base::text::is_valid_utf8(raw) ? raw : std::string();
        out.emplace_back("memory/" + name, it->path());
    }
    return out;
}

// The label's relative components when it has one of the two allowed shapes.
std::optional<std::vector<std::string>> memory_label_parts(std::string_view path) {
    // Absolute paths are refused first: joining one with `/=` would replace the base folder
    // instead of extending it.
    if (path.empty() || path.front() == '/' || path.front() == '\\') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto sep = path.find_first_of("/\\", start);
        auto part = path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        // Refused wherever it stands, even where it would lead back inside, as in
        // "memory/../MEMORY.md".
        if (part == "..") return std::nullopt;
        // Empty and "." components are dropped, so "memory//./a.md" gives the parts "memory" and
        // "a.md".
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    // Exactly two shapes pass: "MEMORY.md" alone, or one ".md" name directly under "memory".
    // "memory/sub/a.md" has three parts and is refused.
    if (parts.size() == 1 && parts[0] == "MEMORY.md") return parts;
    if (parts.size() == 2 && parts[0] == "memory" && has_md_extension(parts[1])) return parts;
    return std::nullopt;
}

}  // namespace

Value to_json(const MemorySearchHit& hit) {
    Value v = Value::object();
    v["path"] = hit.path;
    v["snippet"] = hit.snippet;
    v["score"] = hit.score;
    v["from_line"] = hit.from_line;
    v["to_line"] = hit.to_line;
    return v;
}

// Judges the text of the label only; whether such a file exists is not looked at.
bool is_memory_label(std::string_view path) { return memory_label_parts(path).has_value(); }

// Splits the lower-cased query at every character that is no letter or digit, keeping first-seen
// order. "C++ build-logs, build" gives "build" and "logs": "c" is too short and the second "build"
// is a repeat.
std::vector<std::string> memory_query_terms(std::string_view query) {
    std::string lower = mavo_base::text::to_lower(query);
    std::vector<std::string> terms;
    std::string piece;
    auto flush = [&] {
        // The length is in bytes, so a single ASCII letter is dropped while a single CJK
        // character, three bytes long, is kept as a term.
        if (piece.size() >= 2 && std::find(terms.begin(), terms.end(), piece) == terms.end())
            terms.push_back(piece);
        piece.clear();
    };
    std::size_t pos = 0;
    while (pos < lower.size()) {
        // next_char moves `pos` past the character, so its start is kept to copy its bytes whole.
        std::size_t at = pos;
        auto c = mavo_base::text::next_char(lower, pos);
        if (c && is_letter_or_digit(*c))
            piece.append(lower, at, pos - at);
        else
            flush();
    }
    // A query that ends in a letter or digit has no separator after it to close its last term.
    flush();
    return terms;
}

// `query` and `terms` must already be lower-case, as only the lines are lowered here. For the
// query "build logs", the line "Build logs moved" scores 4 for the phrase and 1 for each term, 6
// in all; "build failed" scores 1.
void score_memory_lines(const std::string& label, std::string_view text, const std::string& query,
                        const std::vector<std::string>& terms, std::vector<MemorySearchHit>& hits) {
    auto lines = mavo_base::text::split_lines(text);
    const std::size_t n = lines.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::string lower = mavo_base::text::to_lower(lines[i]);
        double score = 0.0;
        if (lower.find(query) != std::string::npos) score += 4.0;
        for (const auto& term : terms)
            if (lower.find(term) != std::string::npos) score += 1.0;
        if (mavo_base::text::trim_start(lines[i]).starts_with("### ")) score += 0.5;
        if (score <= 0.0) continue;
        // The snippet takes one line on each side, clamped to the text. Inside the loop `n` is at
        // least 1, so `n - 1` cannot wrap.
        std::size_t first = i > 0 ? i - 1 : 0;
        std::size_t last = std::min(i + 1, n - 1);
        std::string snippet;
        for (std::size_t k = first; k <= last; ++k) {
            if (k > first) snippet += "\n";
            snippet += mavo_base::text::trim_end(lines[k]);
        }
        // Line numbers are 1-based and inclusive: a match at index 4 of ten lines reports 4 to 6.
        // They still count blank edge lines that the trim took off the snippet.
        hits.push_back({label, std::string(mavo_base::text::trim(snippet)), score, first + 1, last + 1});
    }
}

Task<std::expected<std::string, std::string>> read_memory(CommandContext) {
    auto read = []() -> std::expected<std::string, std::string> {
        auto text = paths::read_memory_text(paths::memory_file());
        if (!text) return std::unexpected("Failed to read MEMORY.md: " + text.error().text());
        // A missing file reads as empty text; only a failed read is an error.
        return text->value_or(std::string());
    };
    co_return co_await run_blocking(read);
}

Task<std::expected<void, std::string>> write_memory(CommandContext, std::string content,
                                                    std::optional<std::string> expected) {
    auto write = [content = std::move(content), expected = std::move(expected)]() -> Unit {
        auto r = paths::write_long_term_memory(content, expected);
        if (!r) return std::unexpected("Failed to write MEMORY.md: " + r.error().text());
        return {};
    };
    co_return co_await run_blocking(write);
}

Task<std::expected<void, std::string>> append_to_memory(CommandContext, std::string content) {
    auto append = [content = std::move(content)]() -> Unit {
        auto r = paths::append_long_term_memory(content);
        if (!r) return std::unexpected("Failed to append to MEMORY.md: " + r.error().text());
        return {};
    };
    co_return co_await run_blocking(append);
}

Task<std::expected<std::string, std::string>> read_today_memory(CommandContext) {
    auto read = []() -> std::expected<std::string, std::string> {
        auto r = paths::read_today_memory();
        if (!r) return std::unexpected("Failed to read today's memory: " + r.error().text());
        return std::move(*r);
    };
    co_return co_await run_blocking(read);
}

Task<std::expected<void, std::string>> append_daily_memory(CommandContext, std::string content) {
    auto append = [content = std::move(content)]() -> Unit {
        auto r = paths::append_daily_memory(content);
        if (!r) return std::unexpected("Failed to append to daily memory: " + r.error().text());
        return {};
    };
    co_return co_await run_blocking(append);
}

Task<std::expected<std::string, std::string>> read_memory_for_session(CommandContext) {
    auto load = [] { return paths::load_memory_context(); };
    co_return co_await run_blocking(load);
}

Task<std::expected<std::string, std::string>> get_memory_file_path_cmd(CommandContext) {
    co_return display(paths::memory_file());
}

Task<std::expected<std::string, std::string>> get_today_memory_path_cmd(CommandContext) {
    co_return display(paths::today_memory_file());
}

Task<std::expected<std::vector<std::string>, std::string>> list_memory_files(CommandContext) {
    auto list = [] {
        std::vector<std::string> labels;
        // Directory order is unspecified, so the labels are sorted afterwards.
        for (auto& [label, path] : memory_folder_files()) labels.push_back(std::move(label));
        // Date-named daily files come newest first.
        std::sort(labels.begin(), labels.end(), std::greater<>());
        return labels;
    };
    co_return co_await run_blocking(list);
}

Task<std::expected<std::string, std::string>> read_memory_file(CommandContext, std::string path) {
    auto read = [path = std::move(path)]() -> std::expected<std::string, std::string> {
        // The shape is checked before anything on disk is touched.
        auto parts = memory_label_parts(path);
        if (!parts) return std::unexpected(std::string("Invalid memory file path"));
        // Labels are relative to the folder that holds MEMORY.md.
        fs::path base = paths::memory_file().parent_path();
        fs::path joined = base;
        for (const auto& p : *parts) joined /= p;
        // A link in the memory files must not reach other files.
        auto real = paths::contained_memory_path(joined);
        if (!real) return std::unexpected(std::move(real.error()));
        // No resolved path means empty text, not an error.
        if (!*real) return std::string();
        // The read uses the resolved path that was checked, not `joined`, and is bounded by
        // kMemoryMaxReadBytes.
        auto text = mavo_base::error::read_regular_text_file(**real, paths::kMemoryMaxReadBytes);
        if (!text) return std::unexpected("Failed to read memory file " + path + ": " + text.error().text());
        return std::move(*text);
    };
    co_return co_await run_blocking(read);
}

Task<std::expected<Value, std::string>> search_memory(CommandContext, std::string query,
                                                      std::optional<std::uint64_t> limit) {
    auto search = [query = std::move(query), limit = limit.value_or(5)]() -> Value {
        Value out = Value::array();
        // Lowered once here, because both the phrase match and the terms rely on it.
        std::string q = mavo_base::text::to_lower(mavo_base::text::trim(query));
        if (limit == 0 || q.empty()) return out;
        auto terms = memory_query_terms(q);
        // A query without a usable term, such as "a" or "++", finds nothing, even where the phrase
        // itself occurs.
        if (terms.empty()) return out;
        std::vector<MemorySearchHit> hits;
        if (auto text = read_if_text(paths::memory_file())) score_memory_lines("MEMORY.md", *text, q, terms, hits);
        for (const auto& [label, path] : memory_folder_files())
            if (auto text = read_if_text(path)) score_memory_lines(label, *text, q, terms, hits);
        std::stable_sort(hits.begin(), hits.end(), [](const MemorySearchHit& a, const MemorySearchHit& b) {
            if (a.score != b.score) return a.score > b.score;
            if (a.path != b.path) return a.path < b.path;
            return a.from_line < b.from_line;
        });
        // The limit is applied after sorting, since the best hit may come from the last file read.
        for (std::size_t i = 0; i < hits.size() && i < limit; ++i) out.push_back(to_json(hits[i]));
        return out;
    };
    co_return co_await run_blocking(search);
}

}  // namespace mavo_agent_lib::commands

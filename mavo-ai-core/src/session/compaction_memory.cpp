// Boost.Asio coroutine frames trip a false g++ 12 warning on their sized delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Long-term memory: the memory section of a summary merged into MEMORY.md.

#include "mavo_ai_core/session/compaction.hpp"

#include <cctype>
#include <unordered_set>

#include "mavo_ai_core/config/memory.hpp"
#include "mavo_ai_core/front_matter.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/runtime/runtime.hpp"
#include "mavo_base/text/lines.hpp"
#include "mavo_base/text/utf8.hpp"
#include "mavo_base/time/time.hpp"

namespace mavo_ai_core::session::compaction {
namespace {

// Takes the long-term memory out of a generated session summary and merges it into MEMORY.md. A
// session's entries are copied under the tree lock, summarised, split into context and memory,
// filtered against the current document and merged into it by section. The filter and the merge
// compare items by the same normalized key, so a change to that key affects both. An existing
// document is edited by original line number: insertion points are worked out first, and a final
// pass emits the new lines between the old ones.
constexpr std::string_view kSessionCompactionMemoryLog = "mavo_ai_core::session::compaction";
namespace rt = mavo_base::runtime;
namespace text = mavo_base::text;

// Recognises the document's frame: blanks, rules, the title and the stamps. The argument must
// already be trimmed, since the comparisons start at its first character.
bool is_skipped_line(std::string_view trimmed) {
    return trimmed.empty() || trimmed == "---" || trimmed.starts_with("# MEMORY.md") ||
           trimmed.starts_with("*Last updated:") || trimmed.starts_with("**Last updated:**") ||
           trimmed.starts_with("*Memory saved:") || trimmed.starts_with("*New memory:");
}

bool is_ascii_punct_or_space(char32_t c) {
    if (text::is_white_space(c)) return true;
    // The bound below 0x80 is tested before std::isalnum, whose argument must fit an unsigned
    // char. Letters beyond ASCII therefore count as text.
    return c < 0x80 && c > 0x20 && c < 0x7F && !std::isalnum(static_cast<int>(c));
}

// Strips white space and ASCII punctuation from both ends.
std::string_view strip_punct(std::string_view s) {
    // Leading.
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t at = pos;
        auto c = text::next_char(s, at);
        // Bytes that do not decode end the stripping here and stay in the text.
        if (!c || !is_ascii_punct_or_space(*c)) break;
        pos = at;
    }
    s.remove_prefix(pos);
    // Trailing: walk forward remembering the end of the last kept character.
    std::size_t end = 0;
    pos = 0;
    while (pos < s.size()) {
        auto c = text::next_char(s, pos);
        if (!c) {
            end = pos;
            continue;
        }
        if (!is_ascii_punct_or_space(*c)) end = pos;
    }
    // With "use tabs!?" end stops at 8, after the "s", and the last two characters fall away. The
    // inner space survives because the letters after it move end on. Input made of punctuation
    // alone gives an empty view.
    return s.substr(0, end);
}

}  // namespace

// ---------------------------------------------------------------------------
// Long-term memory.

std::pair<std::string, std::string> parse_summary_response(std::string_view answer) {
    // Three layouts are tried from the strictest to the loosest: both tagged sections, a "---"
    // line, the first heading line. One tagged section alone is not enough; the whole answer then
    // goes through the looser layouts. The first string is the context, the second the memory,
    // empty when no layout yields one.
    auto summary = extract_section(answer, "context_summary");
    auto memory = extract_section(answer, "long_term_memory");
    if (summary && memory) return {std::string(text::trim(*summary)), std::string(text::trim(*memory))};
    constexpr std::string_view sep = "\n---\n";
    std::size_t at = answer.find(sep);
    if (at != std::string_view::npos) {
        std::string head(text::trim(answer.substr(0, at)));
        std::string rest(text::trim(answer.substr(at + sep.size())));
        // The part after the rule counts as memory if it contains "##"; otherwise the memory is
        // empty and the context still ends at the rule.
        if (rest.find("##") == std::string::npos) rest.clear();
        return {head, rest};
    }
    auto lines = text::split_lines(answer);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The heading line goes to the memory half with everything below it. If the answer opens
        // with it, i is 0 and the context comes back empty.
        if (lines[i].starts_with("##")) {
            std::string before, after;
            for (std::size_t j = 0; j < i; ++j) {
                if (j) before += '\n';
                before += lines[j];
            }
            for (std::size_t j = i; j < lines.size(); ++j) {
                if (j > i) after += '\n';
                after += lines[j];
            }
            return {std::string(text::trim(before)), after};
        }
    }
    return {std::string(text::trim(answer)), std::string()};
}

std::optional<std::string> normalize_memory_item(std::string_view line) {
    // Builds the key under which two items count as the same: marker off, outer punctuation off,
    // lower case. "- [x] Use tabs." and "* use tabs" both give "use tabs". A line that is no list
    // item has no key.
    std::string_view t = text::trim(line);
    // The checkbox forms come first because they also start with "- "; in the other order the box
    // would stay in front of the text.
    if (t.size() >= 6 && (t.starts_with("- [ ] ") || t.starts_with("- [x] "))) t.remove_prefix(6);
    else if (t.size() >= 2 && (t.starts_with("- ") || t.starts_with("* "))) t.remove_prefix(2);
    else return std::nullopt;
    std::string key = text::to_lower(strip_punct(text::trim(t)));
    // A bare "- [ ]" loses just the two-character marker, and the remaining "[ ]" strips to
    // nothing, so it has no key either.
    if (key.empty()) return std::nullopt;
    return key;
}

std::pair<std::string, std::size_t> filter_new_memory_items(std::string_view new_text, std::string_view current) {
    // The known keys come from current alone. An item repeated within new_text passes here twice,
    // and merge_memory_sections drops the repeat through its own set.
    std::set<std::string> known;
    for (auto line : text::split_lines(current))
        if (auto k = normalize_memory_item(line)) known.insert(*k);
    std::vector<std::string_view> kept, held;
    std::size_t dropped = 0;
    for (auto line : text::split_lines(new_text)) {
        if (text::trim_start(line).starts_with("#") || text::trim(line).empty()) {
            // Headings and blank lines wait until a line that stays follows them, so a closing
            // heading with nothing but known items under it disappears.
            held.push_back(line);
            continue;
        }
        auto k = normalize_memory_item(line);
        if (k && known.contains(*k)) {
            ++dropped;
            continue;
        }
        kept.insert(kept.end(), held.begin(), held.end());
        held.clear();
        kept.push_back(line);
    }
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '\n';
        out += kept[i];
    }
    return {std::string(text::trim(out)), dropped};
}

void merge_memory_sections(std::string_view t, std::vector<MemorySection>& sections, std::set<std::string>& seen,
                           bool keep_prose) {
    // Items ahead of the first heading go to "Notes". The caller owns sections and seen, and a key
    // already in seen suppresses its item, which is how update_memory_document keeps out what the
    // file holds.
    std::string current = "Notes";
    bool heading_seen = false;
    // Finds a section by exact name or appends it. The reference points into the vector and may
    // dangle after the next insertion, so it is fetched anew for each line.
    auto section = [&](const std::string& name) -> MemorySection& {
        for (auto& s : sections)
            if (s.name == name) return s;
        sections.push_back(MemorySection{name, {}, {}});
        return sections.back();
    };
    for (auto raw : text::split_lines(t)) {
        std::string_view line = text::trim(raw);
        if (is_skipped_line(line)) continue;
        if (line.starts_with("### ")) {
            current = std::string(text::trim(line.substr(4)));
            heading_seen = true;
            if (keep_prose) section(current);  // the user's heading stays with its prose
            continue;
        }
        auto key = normalize_memory_item(line);
        if (!key) {
            if (!keep_prose) continue;
            // Text the user wrote stays where it stood: before the first
            // heading at the top of the document, else in its section.
            if (!heading_seen) {
                // The preamble is the section with the empty name, kept at the front. A heading
                // cannot produce that name, because a trimmed line starting with "### " has text
                // after it.
                if (sections.empty() || !sections.front().name.empty())
                    sections.insert(sections.begin(), MemorySection{"", {}, {}});
                auto& pre = sections.front();
                pre.prose.emplace_back(0, std::string(line));
            } else {
                auto& s = section(current);
                // The number is the count of items that stood before the prose: text after two
                // items is stored with 2.
                s.prose.emplace_back(s.items.size(), std::string(line));
            }
            continue;
        }
        // The key is tested before section() runs, so a repeated item does not create a section.
        if (!seen.insert(*key).second) continue;
        section(current).items.emplace_back(line);
    }
}

namespace {

// The lines of a text exactly as written (a "\r" before the "\n" stays with
// its line), and whether the text ended with a line break.
struct RawLines {
    std::vector<std::string> lines;
    bool final_break = false;
    std::string_view eol = "\n";
};

RawLines raw_lines(std::string_view t) {
    RawLines out;
    std::size_t start = 0;
    while (start < t.size()) {
        std::size_t nl = t.find('\n', start);
        if (nl == std::string_view::npos) {
            out.lines.emplace_back(t.substr(start));
            break;
        }
        std::string_view line = t.substr(start, nl - start);
        // The first line decides the line ending used for joining. In a CRLF document the "\r" is
        // taken off here and comes back with eol; in an LF document a stray "\r" stays in its
        // line.
        if (out.lines.empty() && line.ends_with('\r')) out.eol = "\r\n";
        if (out.eol.size() == 2 && line.ends_with('\r')) line.remove_suffix(1);
        out.lines.emplace_back(line);
        start = nl + 1;
        // "a\n" gives one line with the flag set, "a\nb" gives two lines without it.
        if (start == t.size()) out.final_break = true;
    }
    return out;
}

bool is_fence(std::string_view trimmed) { return trimmed.starts_with("```") || trimmed.starts_with("~~~"); }

// A heading that ends a "### " section: one of level one to three.
bool ends_section(std::string_view trimmed) {
    // The space after the marks matters: "#### " does not match, so a level-four heading stays
    // inside its section.
    return trimmed.starts_with("# ") || trimmed.starts_with("## ") || trimmed.starts_with("### ");
}

}  // namespace

std::string update_memory_document(std::string_view current, std::string_view new_text, std::string_view stamp) {
    std::string header_stamp = fmt::format("*Last updated: {}*", stamp);
    std::vector<MemorySection> fresh;
    std::set<std::string> seen;
    // A blank document is built from nothing: title, stamp, then the sections that have items.
    if (text::trim(current).empty()) {
        merge_memory_sections(new_text, fresh, seen);
        std::string out = "# MEMORY.md\n\n" + header_stamp;
        for (const auto& s : fresh) {
            if (s.items.empty()) continue;
            out += "\n\n### " + s.name;
            for (const auto& item : s.items) out += "\n" + item;
        }
        return out;
    }

    // The user's file stays as written, line for line: only the time stamp
    // changes and the new items are added, each after the last item of its
    // section (a section the file lacks is added at its end).
    RawLines doc = raw_lines(current);
    auto& lines = doc.lines;
    // The file's own keys go into seen before the merge, those in fenced code included, so fresh
    // receives just the items the file lacks even if the caller did not filter.
    for (const auto& l : lines)
        if (auto k = normalize_memory_item(l)) seen.insert(*k);
    merge_memory_sections(new_text, fresh, seen);

    struct Where {
        std::size_t heading = 0;
        std::size_t insert_at = 0;  // the line before which new items go
    };
    std::vector<std::pair<std::string, Where>> found;  // first heading of each name
    bool in_code = false;
    std::optional<std::size_t> stamp_line;
    std::string open_name;
    bool open = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view t = text::trim(lines[i]);
        if (is_fence(t)) {
            in_code = !in_code;
            continue;
        }
        if (in_code) continue;
        if (!stamp_line && t.starts_with("*Last updated:")) stamp_line = i;
        if (ends_section(t)) {
            open = false;
            if (t.starts_with("### ")) {
                open_name = std::string(text::trim(t.substr(4)));
                bool known = false;
                for (const auto& f : found) known = known || f.first == open_name;
                // The first of several equal headings receives the items. Under a repeat open
                // stays false, so its lines cannot move the insert_at of found.back().
                if (!known) {
                    found.emplace_back(open_name, Where{i, i + 1});
                    open = true;
                }
            }
            continue;
        }
        if (!open) continue;
        Where& w = found.back().second;
        // After the last item, and after the indented lines that belong to
        // it (nested items, continued text).
        const bool indented = !lines[i].empty() && (lines[i][0] == ' ' || lines[i][0] == '\t');
        // A heading at index 4 starts with insert_at 5. Items at 6 and 7 move it to 8, and an
        // indented line at 8 moves it to 9. Indented prose ahead of the first item does not move
        // it, since insert_at is still heading + 1.
        if (normalize_memory_item(t) || (indented && !t.empty() && w.insert_at > w.heading + 1))
            w.insert_at = i + 1;
    }

    // before[i] holds what goes ahead of original line i. The extra slot serves the end: with 10
    // lines and the last item at index 9, insert_at is 10.
    std::vector<std::vector<std::string>> before(lines.size() + 1);
    std::vector<std::string> appended;
    for (const auto& s : fresh) {
        if (s.items.empty()) continue;
        auto f = std::find_if(found.begin(), found.end(), [&](const auto& x) { return x.first == s.name; });
        if (f != found.end()) {
            auto& at = before[f->second.insert_at];
            at.insert(at.end(), s.items.begin(), s.items.end());
        } else {
            appended.emplace_back();
            appended.push_back("### " + s.name);
            appended.insert(appended.end(), s.items.begin(), s.items.end());
        }
    }

    std::vector<std::string> out_lines;
    out_lines.reserve(lines.size() + appended.size() + 8);
    // A front matter that opens the file stays first: heading and time stamp
    // go below it.
    std::size_t top = 0;
    if (auto fm = find_front_matter(lines, FrontMatterStart::FirstLine); fm && fm->close) top = *fm->close + 1;
    constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);
    std::vector<std::string> head;
    std::size_t head_before = kNowhere;  // head goes before this line (lines.size(): at the end)
    std::size_t head_after = kNowhere;   // or after this one
    // An existing stamp is replaced in place, a title without a stamp gets one below it, and a
    // file with neither gets both at top.
    if (stamp_line) {
        lines[*stamp_line] = header_stamp;
    } else if (top < lines.size() && text::trim(lines[top]).starts_with("# MEMORY.md")) {
        head = {std::string(), header_stamp};
        head_after = top;
    } else {
        head = {"# MEMORY.md", std::string(), header_stamp, std::string()};
        head_before = top;
    }
    // Nothing is inserted into lines itself, so the indexes found earlier hold throughout. At one
    // index the head comes first, then the new items, then the old line.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == head_before) out_lines.insert(out_lines.end(), head.begin(), head.end());
        for (auto& n : before[i]) out_lines.push_back(std::move(n));
        out_lines.push_back(std::move(lines[i]));
        if (i == head_after) out_lines.insert(out_lines.end(), head.begin(), head.end());
    }
    // Reached when the front matter fills the file: top equals lines.size(), an index the loop
    // does not visit.
    if (head_before == lines.size()) out_lines.insert(out_lines.end(), head.begin(), head.end());
    for (auto& n : before[lines.size()]) out_lines.push_back(std::move(n));
    if (!appended.empty()) {
        // One blank line between the file's last text and the new section.
        if (!out_lines.empty() && text::trim(out_lines.back()).empty()) appended.erase(appended.begin());
        for (auto& n : appended) out_lines.push_back(std::move(n));
    }
    std::string out;
    for (std::size_t i = 0; i < out_lines.size(); ++i) {
        if (i) out += doc.eol;
        out += out_lines[i];
    }
    if (doc.final_break) out += doc.eol;
    return out;
}

std::string memory_stamp_now() { return mavo_base::time::format_local(mavo_base::time::now()); }

Task<CoreResult<MemorySaveOutcome>> save_long_term_memory(std::string memory_text) {
    if (text::trim(memory_text).empty()) co_return MemorySaveOutcome{};
    auto work = [memory_text = std::move(memory_text)]() -> CoreResult<MemorySaveOutcome> {
        MemorySaveOutcome outcome;
        std::size_t new_bytes = 0;
        auto written = config::paths::update_long_term_memory(
            [&](const std::string& current) -> std::optional<std::string> {
                // Filter and merge both work on the text handed to the callback, so they agree on
                // what the file holds.
                auto [filtered, dropped] = filter_new_memory_items(memory_text, current);
                outcome.duplicate_count = dropped;
                if (filtered.empty()) return std::nullopt;
                new_bytes = filtered.size();
                return update_memory_document(current, filtered, memory_stamp_now());
            });
        if (!written) return std::unexpected(CoreError(written.error()));
        // A false value is taken as the callback having returned nullopt, which it does when the
        // filter left nothing.
        if (!*written) {
            MAVO_LOG_INFO(kSessionCompactionMemoryLog, "[Memory] All memory items are duplicates, skipping save");
            outcome.all_duplicates = true;
            return outcome;
        }
        MAVO_LOG_INFO(kSessionCompactionMemoryLog, "[Memory] Saved {} chars to MEMORY.md", new_bytes);
        outcome.saved = true;
        return outcome;
    };
    co_return co_await rt::run_blocking(std::move(work));
}

Task<std::optional<MemoryRequest>> plan_session_memory(SessionManager& manager) {
    MAVO_LOG_INFO(kSessionCompactionMemoryLog, "[Memory] Saving session memory without compaction");
    MemoryRequest req;
    {
        // The lock covers the copying of the entries and is released with this block, so the slow
        // summary request runs without it.
        auto guard = co_await manager.tree_lock().read();
        const SessionTree& tree = manager.tree();
        if (!tree.current_leaf_id) co_return std::nullopt;
        auto path = TreeNavigator(tree).get_path_to(*tree.current_leaf_id);
        if (path)
            for (const auto& id : *path)
                if (const SessionEntry* e = tree.get_entry(id)) req.entries.push_back(*e);
    }
    if (req.entries.empty() || !manager.model || !manager.api_key) co_return std::nullopt;
    req.model = *manager.model;
    req.api_key = *manager.api_key;
    co_return req;
}

Task<CoreResult<MemorySaveOutcome>> save_memory_of(MemoryRequest req, mavo_base::runtime::CancelToken cancel) {
    auto answer = co_await generate_summary(req.entries, req.model, std::move(req.api_key), std::move(cancel));
    // A failed summary is logged and reported as an outcome with nothing saved, not as an error.
    // Errors from writing the file do reach the caller.
    if (!answer) {
        MAVO_LOG_WARN(kSessionCompactionMemoryLog, "[Memory] Failed to generate summary: {}", answer.error().to_string());
        co_return MemorySaveOutcome{};
    }
    auto parsed = parse_summary_response(*answer);
    // The context half is not used here. An empty memory half makes save_long_term_memory return
    // at once.
    co_return co_await save_long_term_memory(std::move(parsed.second));
}

Task<CoreResult<MemorySaveOutcome>> save_session_memory(SessionManager& manager) {
    auto req = co_await plan_session_memory(manager);
    if (!req) co_return MemorySaveOutcome{};
    co_return co_await save_memory_of(std::move(*req));
}

}  // namespace mavo_ai_core::session::compaction

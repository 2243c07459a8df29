/*
 * Finds and takes apart the wiki markup in page text: links, embeds, block references, tags,
 * properties, anchors, media lines and math blocks. The patterns sit in one shared Expressions
 * object that is built once and read through re(); search and find_all run them, and group cuts a
 * capture out of the text. Match positions are byte offsets, so they mean something just for the
 * very text that was searched. Views are used while parsing, and the pieces are copied into
 * strings before they are returned.
 */
#include "mavo_ai_core/wiki/syntax.hpp"

#include <algorithm>
#include <string>

#include "mavo_base/regex/regex.hpp"
#include "mavo_base/text/lines.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_ai_core::wiki::syntax {

namespace {

using mavo_base::regex::Match;
using mavo_base::regex::Regex;
using Groups = std::vector<std::optional<Match>>;

// A pattern that doesn't compile aborts the process, and through re() that happens at the first
// use of any expression, not at program start.
Regex compile(const std::string& pattern) {
    mavo_base::regex::RegexOptions o;
    // Only the very end of the whole text is "$"; page text is decoded
    // before it reaches us, so stray bytes simply never match.
    o.dollar_end_only = true;
    o.allow_invalid_utf = true;
    auto r = Regex::compile(pattern, o);
    if (!r) std::abort();  // the patterns are fixed
    return std::move(*r);
}

struct Expressions {
    Regex block_ref = compile("\\(\\((" + std::string(BLOCK_ID_PATTERN) + ")\\)\\)");
    // Demands whitespace before the caret, so code that tests a bare anchor has to put a space in
    // front. The match takes in that whitespace and whatever whitespace follows up to the end of
    // the text.
    Regex anchor = compile("\\s+\\^(" + std::string(BLOCK_ID_PATTERN) + ")\\s*$");
    Regex property = compile("(?:^|\\s)([A-Za-z_][A-Za-z0-9_-]*)\\s*::");
    // The character before the brackets is consumed to rule out "!", so the whole match can start
    // one character early; scan_refs works out the link's start from group 1 instead.
    Regex page_link = compile("(?:^|[^!])\\[\\[([^\\]]+)\\]\\]");
    Regex embed = compile("!\\[\\[([^\\]]+)\\]\\]");
    Regex tag = compile("(?:^|\\s)#([A-Za-z][A-Za-z0-9_/-]*)");
    Regex markdown_image = compile("^\\s*!\\[([^\\]]*)\\]\\(([^)]+)\\)\\s*$");
    Regex media_embed = compile("^\\s*!\\[\\[([^\\]]+\\.(?:png|jpe?g|gif|webp|svg|bmp|tiff?))\\]\\]\\s*$");
};

// The local static is built on the first call, and the language guarantees a single construction
// even when several threads arrive together.
const Expressions& re() {
    static const Expressions e;
    return e;
}

// One search; a match that runs into the engine's limits counts as none.
std::optional<Groups> search(const Regex& r, std::string_view text, std::size_t start = 0) {
    auto m = r.captures(text, start);
    if (!m) return std::nullopt;
    return std::move(*m);
}

std::vector<Groups> find_all(const Regex& r, std::string_view text) {
    std::vector<Groups> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto g = search(r, text, pos);
        if (!g) break;
        // Copied before the groups are moved away below, as the position is still needed to go on.
        const Match whole = *(*g)[0];
        out.push_back(std::move(*g));
        // An empty match steps on by one byte, or the same match would be found forever. pos can
        // then pass text.size(), which ends the loop.
        pos = whole.end > whole.start ? whole.end : whole.end + 1;
    }
    return out;
}

// A group that took no part in the match gives an empty view, the same as a group that matched
// nothing. The view points into text and lives no longer than it.
std::string_view group(std::string_view text, const Groups& g, std::size_t i) {
    if (i >= g.size() || !g[i]) return {};
    return text.substr(g[i]->start, g[i]->end - g[i]->start);
}

}  // namespace

// Ten bytes in all: "b-" and eight ASCII letters or digits, as in b-1aB2c3D4. The ranges are
// spelled out, so the locale has no say.
bool is_block_id(std::string_view id) {
    if (id.size() != 10 || id.substr(0, 2) != "b-") return false;
    return std::all_of(id.begin() + 2, id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// The whitespace around the anchor goes with it: "Buy milk ^ID", where ID is a valid id, gives
// "Buy milk" and the id without its caret. An anchor followed by more text is left in place.
std::pair<std::string, std::optional<std::string>> split_anchor(std::string_view text) {
    auto g = search(re().anchor, text);
    if (!g) return {std::string(text), std::nullopt};
    const Match whole = *(*g)[0];
    std::string rest(text.substr(0, whole.start));
    rest.append(text.substr(whole.end));
    return {std::move(rest), std::string(group(text, *g, 1))};
}

std::optional<std::string> extract_anchor(std::string_view text) {
    auto g = search(re().anchor, text);
    if (!g) return std::nullopt;
    return std::string(group(text, *g, 1));
}

// Reads a line made up wholly of properties: "status:: open owner:: Ann" has keys at 0 and 14, so
// the first value is cut from 8 to 14 and trimmed to "open", the second is "Ann". The result is
// nullopt, never an empty list.
std::optional<std::vector<Property>> extract_properties(std::string_view line) {
    std::string_view t = trim(line);
    if (t.empty()) return std::nullopt;
    struct Key {
        std::string_view key;
        std::size_t key_start;
        std::size_t after_colons;
    };
    std::vector<Key> keys;
    for (const auto& g : find_all(re().property, t))
        keys.push_back({group(t, g, 1), (*g[1]).start, (*g[0]).end});
    if (keys.empty()) return std::nullopt;
    // Text before the first key makes it prose: "see status:: open" has no properties.
    if (!trim(t.substr(0, keys[0].key_start)).empty()) return std::nullopt;
    std::vector<Property> out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::size_t end = i + 1 < keys.size() ? keys[i + 1].key_start : t.size();
        std::string_view value = trim(t.substr(keys[i].after_colons, end - keys[i].after_colons));
        // One key without a value rejects the whole line, including the pairs already collected.
        if (value.empty()) return std::nullopt;
        out.emplace_back(std::string(keys[i].key), std::string(value));
    }
    return out;
}

// Pairs keep their order in the text, and a key that occurs twice is kept twice.
std::vector<Property> block_properties(std::string_view text) {
    std::vector<Property> out;
    for (auto line : split_lines(text))
        if (auto p = extract_properties(line)) out.insert(out.end(), p->begin(), p->end());
    return out;
}

LinkTarget parse_link_target(std::string_view inner) {
    LinkTarget t;
    std::string_view s = trim(inner);
    if (s.empty()) return t;
    std::string_view page_part = s;
    std::optional<std::string_view> fragment;
    // The first "#" splits, so "Plan#A#B" has the heading "A#B", and "#A" has no page at all.
    if (auto hash = s.find('#'); hash != std::string_view::npos) {
        page_part = trim(s.substr(0, hash));
        fragment = trim(s.substr(hash + 1));
    } else {
        page_part = trim(s);
    }
    if (!page_part.empty()) {
        while (page_part.ends_with(".md")) page_part.remove_suffix(3);
        t.page = std::string(page_part);
    }
    if (fragment && !fragment->empty()) {
        std::string_view f = *fragment;
        // A caret marks a block and anything else a heading, so at most one of the two is set;
        // "Plan#^" sets neither.
        if (f.front() == '^') {
            while (!f.empty() && f.front() == '^') f.remove_prefix(1);
            f = trim(f);
            if (!f.empty()) t.block = std::string(f);
        } else {
            t.heading = std::string(f);
        }
    }
    return t;
}

// Runs one pass per kind and lets earlier passes win: each match claims its bytes in spans, and a
// later match that touches claimed bytes is dropped.
std::vector<RefMatch> scan_refs(std::string_view text) {
    struct Span {
        std::size_t start, end;
    };
    std::vector<Span> spans;
    auto overlaps = [&](std::size_t s, std::size_t e) {
        return std::any_of(spans.begin(), spans.end(), [&](const Span& a) { return s < a.end && a.start < e; });
    };
    std::vector<RefMatch> out;
    for (const auto& g : find_all(re().embed, text)) {
        const Match m = *g[0];
        if (overlaps(m.start, m.end)) continue;
        spans.push_back({m.start, m.end});
        out.push_back({RefKind::Embed, std::string(text.substr(m.start, m.end - m.start)), m.start});
    }
    for (const auto& g : find_all(re().page_link, text)) {
        const Match inner = *g[1];
        // Steps back over the two opening brackets: in "x [[A]]" the match starts at the space, 1,
        // but the inner text at 4, which gives 2 as the link's offset.
        const std::size_t start = inner.start - 2;
        const std::size_t end = inner.end + 2;
        if (overlaps(start, end)) continue;
        spans.push_back({start, end});
        LinkTarget t = parse_link_target(group(text, g, 1));
        RefKind kind = t.block ? RefKind::BlockRef : t.heading ? RefKind::Heading : RefKind::PageLink;
        out.push_back({kind, std::string(text.substr(start, end - start)), start});
    }
    for (const auto& g : find_all(re().block_ref, text)) {
        const Match m = *g[0];
        if (overlaps(m.start, m.end)) continue;
        spans.push_back({m.start, m.end});
        out.push_back({RefKind::BlockRef, std::string(text.substr(m.start, m.end - m.start)), m.start});
    }
    for (const auto& g : find_all(re().tag, text)) {
        const Match name = *g[1];
        // "[[Plan #draft]]" yields just the link, since "draft" lies in its span. Tags claim
        // nothing themselves, as no pass follows.
        if (overlaps(name.start, name.end)) continue;
        out.push_back({RefKind::Tag, "#" + std::string(group(text, g, 1)), name.start - 1});
    }
    // The passes append kind by kind, so this brings the matches back into text order.
    std::stable_sort(out.begin(), out.end(), [](const RefMatch& a, const RefMatch& b) { return a.offset < b.offset; });
    return out;
}

std::optional<std::pair<std::string, std::string>> parse_media_line(std::string_view text) {
    if (auto g = search(re().markdown_image, text))
        return std::pair{std::string(group(text, *g, 1)), std::string(group(text, *g, 2))};
    if (auto g = search(re().media_embed, text)) {
        std::string_view path = group(text, *g, 1);
        std::string_view last = path;
        if (auto sep = path.find_last_of("/\\"); sep != std::string_view::npos) last = path.substr(sep + 1);
        std::string_view stem = last;
        // Cuts at the last dot, so "img/cat.v2.png" gives "cat.v2"; a dot in front, as in ".png",
        // is kept as part of the name.
        if (auto dot = last.rfind('.'); dot != std::string_view::npos && dot > 0) stem = last.substr(0, dot);
        return std::pair{std::string(stem), std::string(path)};
    }
    return std::nullopt;
}

std::optional<std::string> parse_math_block(std::string_view text) {
    std::string t(trim(text));
    t = std::string(trim(split_anchor(t).first));
    // With fewer than four bytes the opening and closing marks would share a dollar sign, as in
    // "$$$".
    if (t.size() < 4 || t.substr(0, 2) != "$$" || !t.ends_with("$$")) return std::nullopt;
    std::string_view inner = t;
    while (inner.substr(0, 2) == "$$") inner.remove_prefix(2);
    while (inner.ends_with("$$")) inner.remove_suffix(2);
    inner = trim(inner);
    std::string body(inner);
    // An anchor may also stand right after the opening marks. The first word is cut just when the
    // anchor pattern accepts it, so a body such as "^2 + x" stays whole.
    if (body.size() > 1 && body[0] == '^') {
        std::size_t i = 1;
        std::size_t ws = std::string::npos;
        while (i < body.size()) {
            std::size_t at = i;
            auto c = mavo_base::text::next_char(body, i);
            if (!c) break;
            if (mavo_base::text::is_white_space(*c)) {
                ws = at;
                break;
            }
        }
        if (ws != std::string::npos) {
            std::string taken = body.substr(1, ws - 1);
            if (search(re().anchor, " ^" + taken)) body = std::string(trim(std::string_view(body).substr(ws)));
        }
    }
    std::string joined;
    bool first = true;
    for (auto line : split_lines(body)) {
        std::string_view l = trim(line);
        // The added space lets a line that is nothing but an anchor match, since the pattern wants
        // whitespace before the caret.
        if (search(re().anchor, " " + std::string(l))) continue;
        if (!first) joined += '\n';
        joined.append(l);
        first = false;
    }
    // "$$$$" ends here: both pairs are stripped and no body is left.
    if (joined.empty()) return std::nullopt;
    return joined;
}

}  // namespace mavo_ai_core::wiki::syntax

#include "mavo_ai_core/wiki/ast.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <list>
#include <mutex>
#include <optional>

#include "mavo_ai_core/front_matter.hpp"
#include "mavo_ai_core/wiki/id.hpp"
#include "mavo_ai_core/wiki/syntax.hpp"
#include "mavo_base/hash/blake3.hpp"
#include "mavo_base/json/writer.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_ai_core::wiki::ast {

namespace {

// ---------------------------------------------------------------------------
// Front matter

// Bounds on what a front matter may expand to: aliases can make a small text
// name a huge tree, and the YAML reader recurses once per nesting level.
constexpr std::size_t kMaxYamlBytes = 1 << 20;
constexpr int kMaxFlowDepth = 64;
constexpr std::size_t kMaxIndent = 512;
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxNodes = 100000;

bool within_text_bounds(std::string_view y) {
    if (y.size() > kMaxYamlBytes) return false;
    int depth = 0;
    std::size_t indent = 0;
    bool at_line_start = true;
    for (char c : y) {
        if (c == '\n') {
            at_line_start = true;
            indent = 0;
            continue;
        }
        if (at_line_start) {
            if (c == ' ' || c == '-' || c == '?' || c == ':') {
                if (++indent > kMaxIndent) return false;
                continue;
            }
            at_line_start = false;
        }
        if (c == '[' || c == '{') {
            if (++depth > kMaxFlowDepth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

struct NotConvertible {};

bool all_of(std::string_view s, std::size_t from, bool (*pred)(char)) {
    if (from >= s.size()) return false;
    for (std::size_t i = from; i < s.size(); ++i)
        if (!pred(s[i])) return false;
    return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<Json> core_int(std::string_view s) {
    int base = 10;
    std::string_view digits = s;
    bool neg = false;
    if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s, 2, is_oct)) {
        base = 8;
        digits = s.substr(2);
    } else if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s, 2, is_hex)) {
        base = 16;
        digits = s.substr(2);
    } else {
        std::size_t from = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
        if (!all_of(s, from, is_digit)) return std::nullopt;
        neg = s[0] == '-';
        digits = s.substr(from);
    }
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
        if (!neg) return Json(u);
        if (u <= static_cast<std::uint64_t>(INT64_MAX) + 1)
            return Json(u == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(u));
    }
    // Beyond 64 bits the value is kept as a float.
    double d = 0;
    for (char c : digits) d = d * base + (is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    return Json(neg ? -d : d);
}

std::optional<Json> core_float(std::string_view s) {
    std::string_view t = s;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    if (t == ".inf" || t == ".Inf" || t == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN")
        return Json();  // JSON holds finite numbers only
    // [0-9]+(\.[0-9]*)? | \.[0-9]+, then an optional exponent.
    std::size_t i = 0;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
        if (int_digits == 0 && frac_digits == 0) return std::nullopt;
    } else if (int_digits == 0) {
        return std::nullopt;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        std::size_t exp = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exp;
        if (exp == 0) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    std::string text(s);
    if (text[0] == '+') text.erase(0, 1);
    if (text[0] == '.' ) text.insert(0, "0");
    if (text.size() > 1 && text[0] == '-' && text[1] == '.') text.insert(1, "0");
    double d = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(d)) return Json();
    return Json(d);
}

Json plain_scalar(const std::string& s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Json();
    if (s == "true" || s == "True" || s == "TRUE") return Json(true);
    if (s == "false" || s == "False" || s == "FALSE") return Json(false);
    if (auto i = core_int(s)) return *i;
    if (auto f = core_float(s)) return *f;
    return Json(s);
}

constexpr std::string_view kStd = "tag:yaml.org,2002:";

struct Converter {
    std::size_t nodes = 0;

    Json scalar(const YAML::Node& n) {
        const std::string& tag = n.Tag();
        const std::string& s = n.Scalar();
        if (tag == "!") return Json(s);
        if (tag == "?" || tag.empty()) return plain_scalar(s);
        if (tag.rfind(kStd, 0) != 0) throw NotConvertible{};
        std::string_view kind = std::string_view(tag).substr(kStd.size());
        if (kind == "str") return Json(s);
        Json v = plain_scalar(s);
        if (kind == "null" && v.is_null()) return v;
        if (kind == "bool" && v.is_boolean()) return v;
        if (kind == "int" && (v.is_number_integer() || v.is_number_unsigned())) return v;
        if (kind == "float" && v.is_number()) return Json(v.get<double>());
        throw NotConvertible{};
    }

    std::string key_text(const YAML::Node& k) {
        if (!k.IsScalar()) throw NotConvertible{};
        Json v = scalar(k);
        if (v.is_string()) return v.get<std::string>();
        if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
        if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
        if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
        if (v.is_number_float()) return mavo_base::json::format_f64(v.get<double>());
        throw NotConvertible{};
    }

    Json convert(const YAML::Node& n, int depth) {
        if (++nodes > kMaxNodes || depth > kMaxDepth) throw NotConvertible{};
        switch (n.Type()) {
            case YAML::NodeType::Undefined:
            case YAML::NodeType::Null:
                return Json();
            case YAML::NodeType::Scalar:
                return scalar(n);
            case YAML::NodeType::Sequence: {
                if (n.Tag() != "?" && n.Tag() != "!" && n.Tag() != "tag:yaml.org,2002:seq" && !n.Tag().empty())
                    throw NotConvertible{};
                Json out = Json::array();
                for (const auto& item : n) out.push_back(convert(item, depth + 1));
                return out;
            }
            case YAML::NodeType::Map: {
                if (n.Tag() != "?" && n.Tag() != "!" && n.Tag() != "tag:yaml.org,2002:map" && !n.Tag().empty())
                    throw NotConvertible{};
                Json out = Json::object();
                for (const auto& kv : n) {
                    if (kv.first.Type() == YAML::NodeType::Null) throw NotConvertible{};
                    std::string key = key_text(kv.first);
                    out[key] = convert(kv.second, depth + 1);
                }
                return out;
            }
        }
        return Json();
    }
};

// ---------------------------------------------------------------------------
// Body

enum class BufKind { Heading, Paragraph, ListItem, Code, Quote, Table };

struct Buffer {
    std::string text;
    std::optional<std::size_t> block;
    bool receives = true;
    bool folded = false;
    BufKind kind = BufKind::Paragraph;
    // A list item's task marker, written where its first text begins.
    std::string pending;
    // The line (of the page file) on which the text received so far ends.
    std::uint32_t end_line = 0;
};

// What the reader notes of each block beside it, so that blocks can be
// taken over from an earlier parse: where it hangs when a list item holds it
// (how many blocks back the item is), and whether its text is property
// lines only (then it lands on the block before it).
struct BlockNote {
    std::optional<std::size_t> item_back;
    bool property_only = false;
    std::vector<Property> props;
};

struct State {
    std::vector<ParsedBlock> blocks;
    std::vector<BlockNote> notes;
    std::vector<std::pair<int, std::size_t>> headings;
    std::vector<std::size_t> items;
    std::vector<Buffer> buffers;
    std::vector<std::string> images;
    std::map<std::optional<std::size_t>, std::uint32_t> siblings;
    std::uint32_t line_offset = 0;
    std::uint32_t line = 1;

    Buffer* receiving() {
        for (auto it = buffers.rbegin(); it != buffers.rend(); ++it)
            if (it->receives) return &*it;
        return nullptr;
    }
    void append(std::string_view s) {
        if (auto* b = receiving()) b->text.append(s);
    }
    // The receiving buffer's text now ends on `body_line` of the body.
    void text_ends_on(int body_line) {
        if (body_line <= 0) return;
        if (auto* b = receiving()) b->end_line = line_offset + static_cast<std::uint32_t>(body_line);
    }

    std::size_t open_block(BlockKind kind, std::optional<std::uint8_t> level, std::optional<std::string> lang) {
        std::optional<std::size_t> parent;
        if (!items.empty()) parent = items.back();
        else if (!headings.empty()) parent = headings.back().second;
        ParsedBlock b;
        b.id = id::new_block_id();
        b.parent = parent;
        b.depth = parent ? blocks[*parent].depth + 1 : 0;
        b.kind = kind;
        b.heading_level = level;
        b.code_lang = std::move(lang);
        b.src_line = line;
        b.position = siblings[parent]++;
        BlockNote note;
        if (!items.empty()) note.item_back = blocks.size() - items.back();
        blocks.push_back(std::move(b));
        notes.push_back(std::move(note));
        return blocks.size() - 1;
    }

    void push(BufKind kind, std::size_t block) { buffers.push_back(Buffer{{}, block, true, false, kind, {}, 0}); }

    void finish_block() {
        if (buffers.empty()) return;
        Buffer buf = std::move(buffers.back());
        buffers.pop_back();
        buf.text.insert(0, buf.pending);
        if (buf.folded || !buf.block) return;
        const std::size_t bi = *buf.block;
        auto [t, anchor] = syntax::split_anchor(buf.text);
        if (buf.kind == BufKind::Code) {
            while (!t.empty() && t.back() == '\n') t.pop_back();
        } else {
            t = std::string(syntax::trim(t));
        }
        if (!anchor && t.empty()) {
            if (buf.kind == BufKind::Paragraph || buf.kind == BufKind::Quote) {
                if (bi + 1 == blocks.size()) {
                    blocks.pop_back();
                    notes.pop_back();
                }
                return;
            }
        }
        ParsedBlock& b = blocks[bi];
        if (anchor) {
            b.id = *anchor;
            b.anchored = true;
        }
        // Only a block with text of its own can end in an anchor.
        if (anchor || !t.empty() || buf.kind == BufKind::Code) b.anchor_line = buf.end_line;
        bool image = false;
        if (buf.kind == BufKind::Paragraph) {
            if (auto media = syntax::parse_media_line(t)) {
                b.kind = BlockKind::Image;
                b.content = media->first;
                b.media_path = media->second;
                image = true;
            } else if (auto math = syntax::parse_math_block(t)) {
                b.kind = BlockKind::Math;
                b.content = *math;
            } else {
                b.content = std::move(t);
            }
        } else {
            b.content = std::move(t);
        }
        b.properties = syntax::block_properties(b.content);
        for (auto& m : syntax::scan_refs(b.content))
            b.refs.push_back(Ref{b.id, "", m.kind, std::move(m.raw_text), static_cast<std::uint32_t>(m.offset), false});
        if (image) b.refs.push_back(Ref{b.id, *b.media_path, RefKind::Media, *b.media_path, 0, false});
        if (buf.kind == BufKind::Heading) {
            const int level = b.heading_level.value_or(1);
            while (!headings.empty() && headings.back().first >= level) headings.pop_back();
            headings.emplace_back(level, bi);
        }
    }
};

struct CmarkSetup {
    CmarkSetup() { cmark_gfm_core_extensions_ensure_registered(); }
};

void ensure_registered() {
    static CmarkSetup once;
    (void)once;
}

int end_line_of(cmark_node* n) {
    const int e = cmark_node_get_end_line(n);
    return e > 0 ? e : cmark_node_get_start_line(n);
}

void on_enter(State& st, cmark_node* n) {
    const cmark_node_type type = cmark_node_get_type(n);
    const char* ts = cmark_node_get_type_string(n);
    const std::string_view tname = ts ? ts : "";
    auto literal = [&]() -> std::string_view {
        const char* l = cmark_node_get_literal(n);
        return l ? l : "";
    };
    if (int l = cmark_node_get_start_line(n); l > 0) st.line = st.line_offset + static_cast<std::uint32_t>(l);
    switch (type) {
        case CMARK_NODE_PARAGRAPH: {
            if (!st.buffers.empty() &&
                (st.buffers.back().kind == BufKind::ListItem || st.buffers.back().kind == BufKind::Quote) &&
                !st.buffers.back().folded) {
                auto& top = st.buffers.back();
                if (!top.text.empty() && top.text.back() != '\n') top.text.push_back('\n');
                top.text += top.pending;
                top.pending.clear();
                st.buffers.push_back(Buffer{{}, std::nullopt, false, true, BufKind::Paragraph, {}, 0});
            } else {
                st.push(BufKind::Paragraph, st.open_block(BlockKind::Paragraph, std::nullopt, std::nullopt));
            }
            return;
        }
        case CMARK_NODE_HEADING: {
            const int level = std::clamp(cmark_node_get_heading_level(n), 1, 6);
            while (!st.headings.empty() && st.headings.back().first >= level) st.headings.pop_back();
            st.push(BufKind::Heading,
                    st.open_block(BlockKind::Heading, static_cast<std::uint8_t>(level), std::nullopt));
            return;
        }
        case CMARK_NODE_BLOCK_QUOTE:
            st.push(BufKind::Quote, st.open_block(BlockKind::Quote, std::nullopt, std::nullopt));
            return;
        case CMARK_NODE_CODE_BLOCK: {
            std::optional<std::string> lang;
            std::optional<std::string> anchor;
            int len = 0, off = 0;
            char fence = 0;
            const bool fenced = cmark_node_get_fenced(n, &len, &off, &fence) != 0;
            const char* info = cmark_node_get_fence_info(n);
            if (fenced && info && *info) {
                std::string_view s = info;
                std::size_t i = 0;
                while (i < s.size()) {
                    std::size_t at = i;
                    auto c = mavo_base::text::next_char(s, i);
                    if (!c) break;
                    if (mavo_base::text::is_white_space(*c)) continue;
                    std::size_t end = i;
                    while (end < s.size()) {
                        std::size_t probe = end;
                        auto d = mavo_base::text::next_char(s, probe);
                        if (!d || mavo_base::text::is_white_space(*d)) break;
                        end = probe;
                    }
                    std::string_view word = s.substr(at, end - at);
                    i = end;
                    if (word.front() == '^') {
                        if (auto a = syntax::extract_anchor(" x ^" + std::string(word.substr(1)))) anchor = *a;
                    } else if (!lang) {
                        lang = std::string(word);
                    }
                }
            }
            std::size_t bi = st.open_block(BlockKind::Code, std::nullopt, lang);
            if (anchor) {
                st.blocks[bi].id = *anchor;
                st.blocks[bi].anchored = true;
            }
            st.push(BufKind::Code, bi);
            // A fence carries the anchor in its info string; indented code
            // only at the end of its last line.
            if (fenced) {
                st.buffers.back().end_line = st.line;
            } else {
                std::string_view code = literal();
                while (!code.empty() && code.back() == '\n') code.remove_suffix(1);
                st.buffers.back().end_line =
                    st.line + static_cast<std::uint32_t>(std::count(code.begin(), code.end(), '\n'));
            }
            // The code is a leaf: its text and its end come at once.
            st.append(literal());
            st.finish_block();
            return;
        }
        case CMARK_NODE_ITEM: {
            std::size_t bi = st.open_block(BlockKind::ListItem, std::nullopt, std::nullopt);
            st.items.push_back(bi);
            st.push(BufKind::ListItem, bi);
            if (tname == "tasklist") {
                st.buffers.back().pending = cmark_gfm_extensions_get_tasklist_item_checked(n) ? "[x] " : "[ ] ";
                st.buffers.back().end_line = st.line;
            }
            return;
        }
        case CMARK_NODE_EMPH: st.append("*"); return;
        case CMARK_NODE_STRONG: st.append("**"); return;
        case CMARK_NODE_LINK: st.append("["); return;
        case CMARK_NODE_IMAGE: {
            st.text_ends_on(end_line_of(n));
            const char* url = cmark_node_get_url(n);
            st.images.emplace_back(url ? url : "");
            st.append("![");
            return;
        }
        case CMARK_NODE_TEXT:
        case CMARK_NODE_HTML_INLINE:
            if (!syntax::trim(literal()).empty()) st.text_ends_on(end_line_of(n));
            st.append(literal());
            return;
        case CMARK_NODE_HTML_BLOCK: {
            // The reader's end position of an HTML block is not reliable;
            // its lines are those of its text.
            std::string_view html = literal();
            while (!html.empty() && html.back() == '\n') html.remove_suffix(1);
            if (!syntax::trim(html).empty())
                st.text_ends_on(cmark_node_get_start_line(n) + static_cast<int>(std::count(html.begin(), html.end(), '\n')));
            st.append(literal());
            return;
        }
        case CMARK_NODE_CODE:
            st.text_ends_on(end_line_of(n));
            st.append("`");
            st.append(literal());
            st.append("`");
            return;
        case CMARK_NODE_FOOTNOTE_REFERENCE:
            st.text_ends_on(end_line_of(n));
            st.append("[^");
            st.append(literal());
            st.append("]");
            return;
        case CMARK_NODE_SOFTBREAK: st.append(" "); return;
        case CMARK_NODE_LINEBREAK: st.append("\n"); return;
        default: break;
    }
    if (tname == "table") st.push(BufKind::Table, st.open_block(BlockKind::Table, std::nullopt, std::nullopt));
    else if (tname == "strikethrough") st.append("~~");
}

void on_exit(State& st, cmark_node* n) {
    const cmark_node_type type = cmark_node_get_type(n);
    const char* ts = cmark_node_get_type_string(n);
    const std::string_view tname = ts ? ts : "";
    switch (type) {
        case CMARK_NODE_PARAGRAPH:
            // A paragraph's text ends on its last line, lazy lines included.
            st.text_ends_on(cmark_node_get_end_line(n));
            if (!st.buffers.empty() && st.buffers.back().folded) st.buffers.pop_back();
            else st.finish_block();
            return;
        case CMARK_NODE_HEADING:
        case CMARK_NODE_BLOCK_QUOTE:
            st.finish_block();
            return;
        case CMARK_NODE_ITEM:
            st.finish_block();
            if (!st.items.empty()) st.items.pop_back();
            return;
        case CMARK_NODE_EMPH: st.append("*"); return;
        case CMARK_NODE_STRONG: st.append("**"); return;
        case CMARK_NODE_LINK: st.append("]"); return;
        case CMARK_NODE_IMAGE: {
            std::string dest;
            if (!st.images.empty()) {
                dest = std::move(st.images.back());
                st.images.pop_back();
            }
            st.append("](");
            st.append(dest);
            st.append(")");
            return;
        }
        default: break;
    }
    if (tname == "table") st.finish_block();
    else if (tname == "strikethrough") st.append("~~");
    else if (tname == "table_cell") st.append(" ");
    else if (tname == "table_row" || tname == "table_header") {
        // A table's anchor goes in its last row, where the editor writes it
        // too, even when that row's cells are empty.
        st.text_ends_on(cmark_node_get_end_line(n));
        if (tname == "table_row") st.append("\n");
    }
}

bool is_leaf(cmark_node_type t) {
    switch (t) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
        case CMARK_NODE_HTML_INLINE:
        case CMARK_NODE_HTML_BLOCK:
        case CMARK_NODE_CODE_BLOCK:
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
        case CMARK_NODE_THEMATIC_BREAK:
        case CMARK_NODE_FOOTNOTE_REFERENCE:
            return true;
        default:
            return false;
    }
}

void walk(State& st, cmark_node* root) {
    std::unique_ptr<cmark_iter, void (*)(cmark_iter*)> it(cmark_iter_new(root), cmark_iter_free);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
        cmark_node* n = cmark_iter_get_node(it.get());
        if (ev == CMARK_EVENT_ENTER) {
            on_enter(st, n);
            // Leaves have no exit event of their own.
        } else if (ev == CMARK_EVENT_EXIT && !is_leaf(cmark_node_get_type(n))) {
            on_exit(st, n);
        }
    }
}

}  // namespace

Json yaml_to_json(std::string_view yaml) {
    if (!within_text_bounds(yaml)) return Json();
    try {
        YAML::Node root = YAML::Load(std::string(yaml));
        Converter c;
        return c.convert(root, 0);
    } catch (...) {
        return Json();
    }
}

namespace {

// A page's body read into blocks, before property-only blocks are folded
// into the block before them and before parents are set by headings, with
// the file line where each top-level element of the Markdown starts and the
// index of its first block.
struct Body {
    std::vector<ParsedBlock> blocks;
    std::vector<BlockNote> notes;
    std::vector<std::uint32_t> tops;
    std::vector<std::size_t> top_first;
};

struct Front {
    Json frontmatter;
    std::size_t body_at = 0;
    std::uint32_t line_offset = 0;
};

Front split_front(std::string_view text) {
    Front out;
    auto lines = syntax::split_lines(text);
    auto found = find_front_matter(lines, FrontMatterStart::FirstLine);
    if (!found || !found->close) return out;
    const std::size_t i = *found->close;
    std::string fm;
    for (std::size_t k = 1; k < i; ++k) {
        if (k > 1) fm += '\n';
        fm.append(lines[k]);
    }
    out.frontmatter = yaml_to_json(fm);
    const char* closing_end = lines[i].data() + lines[i].size();
    std::size_t after = static_cast<std::size_t>(closing_end - text.data());
    // Past the line's carriage return and line feed, if any.
    if (after < text.size() && text[after] == '\r') ++after;
    if (after < text.size() && text[after] == '\n') ++after;
    out.body_at = after;
    out.line_offset = static_cast<std::uint32_t>(i + 1);
    return out;
}

std::string title_of(const Json& frontmatter, std::string_view body) {
    if (frontmatter.is_object()) {
        auto t = frontmatter.find("title");
        if (t != frontmatter.end() && t->is_string()) return t->get<std::string>();
    }
    for (auto line : syntax::split_lines(body)) {
        std::string_view l = mavo_base::text::trim_start(line);
        if (l.substr(0, 2) == "# ") return std::string(syntax::trim(syntax::split_anchor(l.substr(2)).first));
    }
    return {};
}

// The body's blocks; `line_offset` is the number of file lines before it.
Body parse_body(std::string_view body, std::uint32_t line_offset) {
    State st;
    st.line_offset = line_offset;
    // A block starts on a line of its own: room for them all at once, so a
    // long page's blocks are not moved again and again as the list grows.
    const std::size_t room = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) / 2 + 1;
    st.blocks.reserve(room);
    st.notes.reserve(room);
    ensure_registered();
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_FOOTNOTES);
    for (const char* name : {"table", "strikethrough", "tasklist"})
        if (auto* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser, ext);
    cmark_parser_feed(parser, body.data(), body.size());
    cmark_node* doc = cmark_parser_finish(parser);
    // Footnote definitions are moved to the end by the reader; the blocks
    // keep source order, so the top-level elements are taken by start line.
    std::vector<cmark_node*> top;
    for (cmark_node* c = cmark_node_first_child(doc); c; c = cmark_node_next(c)) top.push_back(c);
    std::stable_sort(top.begin(), top.end(), [](cmark_node* a, cmark_node* b) {
        return cmark_node_get_start_line(a) < cmark_node_get_start_line(b);
    });
    Body out;
    out.tops.reserve(top.size());
    out.top_first.reserve(top.size());
    for (cmark_node* c : top) {
        out.tops.push_back(line_offset + static_cast<std::uint32_t>(std::max(cmark_node_get_start_line(c), 0)));
        out.top_first.push_back(st.blocks.size());
        walk(st, c);
    }
    while (!st.buffers.empty()) st.finish_block();
    cmark_node_free(doc);
    cmark_parser_free(parser);

    // Blocks that hold property lines only.
    for (std::size_t i = 0; i < st.blocks.size(); ++i) {
        std::vector<Property> props;
        bool any = false;
        bool all = true;
        for (auto line : syntax::split_lines(st.blocks[i].content)) {
            if (syntax::trim(line).empty()) continue;
            any = true;
            std::string_view l = syntax::trim(line);
            while (l.substr(0, 2) == "- ") l.remove_prefix(2);
            l = syntax::trim(l);
            auto p = syntax::extract_properties(l);
            if (!p) {
                all = false;
                break;
            }
            props.insert(props.end(), p->begin(), p->end());
        }
        st.notes[i].property_only = any && all;
        if (st.notes[i].property_only) st.notes[i].props = std::move(props);
    }
    out.blocks = std::move(st.blocks);
    out.notes = std::move(st.notes);
    return out;
}

// The page's blocks from its body: each block under the list item holding
// it, else under the nearest heading above of a higher level; property-only
// blocks land on the block before them.
std::vector<ParsedBlock> assemble(Body body, bool& has_unanchored) {
    std::vector<ParsedBlock>& raw = body.blocks;
    std::vector<std::pair<int, std::size_t>> headings;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        ParsedBlock& b = raw[i];
        const bool heading = b.kind == BlockKind::Heading;
        const int level = b.heading_level.value_or(1);
        if (heading)
            while (!headings.empty() && headings.back().first >= level) headings.pop_back();
        if (const auto& back = body.notes[i].item_back) b.parent = i - *back;
        else if (!headings.empty()) b.parent = headings.back().second;
        else b.parent.reset();
        b.depth = b.parent ? raw[*b.parent].depth + 1 : 0;
        if (heading) headings.emplace_back(level, i);
    }
    std::vector<ParsedBlock> final_list;
    final_list.reserve(raw.size());
    std::vector<std::optional<std::size_t>> remap(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const BlockNote& note = body.notes[i];
        if (note.property_only && !final_list.empty()) {
            auto& last = final_list.back().properties;
            last.insert(last.end(), note.props.begin(), note.props.end());
            continue;
        }
        remap[i] = final_list.size();
        final_list.push_back(std::move(raw[i]));
    }
    // Parents and positions (the counter of the top level last).
    std::vector<std::uint32_t> counters(final_list.size() + 1, 0);
    for (auto& b : final_list) {
        if (b.parent) b.parent = remap[*b.parent];
        b.position = counters[b.parent.value_or(final_list.size())]++;
    }
    // Whether any block still lacks an anchor.
    has_unanchored = std::any_of(final_list.begin(), final_list.end(), [](const ParsedBlock& b) { return !b.anchored; });
    return final_list;
}

}  // namespace

ParsedPage parse_page(std::string_view text) {
    ParsedPage page;
    Front front = split_front(text);
    page.frontmatter = std::move(front.frontmatter);
    const std::string_view body = text.substr(front.body_at);
    page.title = title_of(page.frontmatter, body);
    page.blocks = assemble(parse_body(body, front.line_offset), page.has_unanchored_blocks);
    return page;
}

namespace {

// Short texts parse in less time than keeping them costs.
constexpr std::size_t kKeptFrom = 64 * 1024;
constexpr std::size_t kKept = 3;

// A long text kept with its parse, so that the next version of it, which
// mostly differs in a few lines, is read by parsing only around them.
struct KeptParse {
    std::string hash;  // BLAKE3 (hex) of the text
    std::string text;
    std::shared_ptr<const ParsedPage> page;
    std::size_t body_at = 0;
    std::uint32_t line_offset = 0;
    std::size_t line_feeds = 0;
    // The body's blocks while a later version may be read from this one in
    // part (see splice). That reading takes them over: a text is seldom
    // written twice from the same version, and copying a long page's
    // blocks costs about as much as reading the few lines that changed.
    // Only touched under the keeper's lock.
    std::optional<Body> body;
};

// What reading a text in part cannot follow: a link or footnote definition
// ("[x]:") changes how text anywhere in the page reads, and a carriage
// return alone ends a line for the reader but not for the line count here.
bool spliceable_text(std::string_view t) {
    if (t.find("]:") != std::string_view::npos) return false;
    for (std::size_t at = t.find('\r'); at != std::string_view::npos; at = t.find('\r', at + 1))
        if (at + 1 >= t.size() || t[at + 1] != '\n') return false;
    return true;
}

// Byte where the 1-based `line` of `t` starts (the end past the last line).
std::size_t line_start(std::string_view t, std::uint32_t line) {
    std::size_t at = 0;
    for (std::uint32_t l = 1; l < line; ++l) {
        at = t.find('\n', at);
        if (at == std::string_view::npos) return t.size();
        ++at;
    }
    return at;
}

bool same_read(const ParsedBlock& a, const BlockNote& an, const ParsedBlock& b, const BlockNote& bn,
               std::int64_t delta) {
    if (a.kind != b.kind || a.heading_level != b.heading_level || a.code_lang != b.code_lang ||
        a.media_path != b.media_path || a.content != b.content || a.anchored != b.anchored ||
        a.properties != b.properties || a.refs.size() != b.refs.size())
        return false;
    if (a.anchored && a.id != b.id) return false;
    if (static_cast<std::int64_t>(a.src_line) + delta != b.src_line) return false;
    if ((a.anchor_line ? static_cast<std::int64_t>(a.anchor_line) + delta : 0) != b.anchor_line) return false;
    if (an.item_back != bn.item_back || an.property_only != bn.property_only || an.props != bn.props) return false;
    for (std::size_t i = 0; i < a.refs.size(); ++i) {
        const Ref& x = a.refs[i];
        const Ref& y = b.refs[i];
        if (x.target != y.target || x.kind != y.kind || x.raw_text != y.raw_text || x.src_offset != y.src_offset ||
            x.resolved != y.resolved)
            return false;
    }
    return true;
}

// The body of `text`, a later version of `old`'s text, read by parsing
// only the lines around what changed. The reader works line by line: what
// it closed before the first changed line stays as it was, so parsing
// starts at the top-level element open there. Past the change, once an
// element starts at a line of the unchanged tail in both versions, all
// after it reads as before, its lines moved. Where that cannot be shown
// (or a definition could change the reading of other lines), none.
// The bytes two texts share at their start and (after that) at their end;
// none when they share less than half of `text`, which then reads whole.
std::optional<std::pair<std::size_t, std::size_t>> shared_ends(std::string_view was, std::string_view text) {
    const std::size_t shorter = std::min(was.size(), text.size());
    const std::size_t head = static_cast<std::size_t>(
        std::mismatch(was.begin(), was.begin() + static_cast<std::ptrdiff_t>(shorter), text.begin()).first - was.begin());
    std::size_t tail = 0;
    while (tail < shorter - head && was[was.size() - 1 - tail] == text[text.size() - 1 - tail]) ++tail;
    if (head + tail < text.size() / 2) return std::nullopt;
    return std::pair{head, tail};
}

std::optional<Body> splice(const KeptParse& old, Body ob, std::string_view text) {
    const std::string_view was = old.text;
    const auto ends = shared_ends(was, text);
    if (!ends) return std::nullopt;
    const auto [head, tail] = *ends;
    auto line_feeds = [](std::string_view t) { return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n')); };
    const std::size_t first_changed = 1 + line_feeds(was.substr(0, head));
    // A change in the front matter, or one that makes a first line "---"
    // open one, moves where the body starts.
    if (old.line_offset > 0 ? first_changed <= old.line_offset
                            : syntax::trim(text.substr(0, text.find('\n'))) == "---")
        return std::nullopt;
    // The first line wholly inside the unchanged tail, in the old text.
    const std::size_t nl = was.find('\n', was.size() - tail);
    const std::size_t first_kept = nl == std::string_view::npos ? SIZE_MAX : 1 + line_feeds(was.substr(0, nl + 1));
    const std::int64_t delta =
        static_cast<std::int64_t>(line_feeds(text)) - static_cast<std::int64_t>(old.line_feeds);

    const auto& tops = ob.tops;
    // The elements started before the first changed line; the last of them
    // may still have been open there and is read again.
    const std::size_t before = static_cast<std::size_t>(
        std::lower_bound(tops.begin(), tops.end(), first_changed) - tops.begin());
    std::size_t keep_tops = 0, keep_blocks = 0, from = old.body_at;
    std::uint32_t from_line = old.line_offset + 1;
    if (before > 0) {
        keep_tops = before - 1;
        keep_blocks = ob.top_first[keep_tops];
        from_line = tops[keep_tops];
        if (keep_tops > 0 && tops[keep_tops - 1] == from_line) return std::nullopt;
        from = line_start(text, from_line);
    }
    // The first element of the old text that starts in the unchanged tail.
    const std::size_t tail_top = static_cast<std::size_t>(
        std::lower_bound(tops.begin(), tops.end(), first_kept) - tops.begin());
    // A change may run on into the elements after it (a list item joins the
    // list below, a fence opens): the part read reaches a few elements
    // further, and the tail is taken from the first of them that starts
    // there as before.
    constexpr std::size_t kReach = 4;
    const bool tail_exists = first_kept != SIZE_MAX && tail_top < tops.size();
    std::size_t to = text.size();
    if (tail_exists && tail_top + kReach < tops.size())
        to = line_start(text, static_cast<std::uint32_t>(tops[tail_top + kReach] + delta));
    // A byte order mark is dropped only at the start of the whole body.
    if (from != old.body_at && text.substr(from, 3) == "\xEF\xBB\xBF") return std::nullopt;
    Body part = parse_body(text.substr(from, to - from), from_line - 1);

    // The part's elements up to the tail; the tail's first element must
    // read there as it did before.
    auto top_end = [](const Body& body, std::size_t t) {
        return t + 1 < body.tops.size() ? body.top_first[t + 1] : body.blocks.size();
    };
    std::optional<std::size_t> sync;
    std::size_t part_tops = part.tops.size();
    for (std::size_t t = tail_top; tail_exists && !sync && t < std::min(tops.size(), tail_top + kReach); ++t) {
        auto at = std::find(part.tops.begin(), part.tops.end(), static_cast<std::uint32_t>(tops[t] + delta));
        if (at == part.tops.end()) continue;
        const std::size_t m = static_cast<std::size_t>(at - part.tops.begin());
        const std::size_t old_from = ob.top_first[t], old_to = top_end(ob, t);
        const std::size_t new_from = part.top_first[m], new_to = top_end(part, m);
        if (new_to - new_from != old_to - old_from) return std::nullopt;
        for (std::size_t i = 0; i < old_to - old_from; ++i)
            if (!same_read(ob.blocks[old_from + i], ob.notes[old_from + i], part.blocks[new_from + i],
                           part.notes[new_from + i], delta))
                return std::nullopt;
        sync = t;
        part_tops = m;
    }
    // No element starts as before within reach: the rest is read too.
    if (!sync && to != text.size()) {
        to = text.size();
        part = parse_body(text.substr(from, to - from), from_line - 1);
        part_tops = part.tops.size();
    }
    const std::size_t part_blocks = part_tops < part.tops.size() ? part.top_first[part_tops] : part.blocks.size();
    const std::size_t tail_from = sync ? ob.top_first[*sync] : ob.blocks.size();

    Body out;
    const std::size_t total = keep_blocks + part_blocks + (ob.blocks.size() - tail_from);
    out.blocks.reserve(total);
    out.notes.reserve(total);
    std::move(ob.blocks.begin(), ob.blocks.begin() + static_cast<std::ptrdiff_t>(keep_blocks),
              std::back_inserter(out.blocks));
    std::move(ob.notes.begin(), ob.notes.begin() + static_cast<std::ptrdiff_t>(keep_blocks),
              std::back_inserter(out.notes));
    out.tops.assign(tops.begin(), tops.begin() + static_cast<std::ptrdiff_t>(keep_tops));
    out.top_first.assign(ob.top_first.begin(), ob.top_first.begin() + static_cast<std::ptrdiff_t>(keep_tops));
    for (std::size_t t = 0; t < part_tops; ++t) {
        out.tops.push_back(part.tops[t]);
        out.top_first.push_back(keep_blocks + part.top_first[t]);
    }
    std::move(part.blocks.begin(), part.blocks.begin() + static_cast<std::ptrdiff_t>(part_blocks),
              std::back_inserter(out.blocks));
    std::move(part.notes.begin(), part.notes.begin() + static_cast<std::ptrdiff_t>(part_blocks),
              std::back_inserter(out.notes));
    if (sync) {
        const std::size_t base = out.blocks.size();
        for (std::size_t t = *sync; t < tops.size(); ++t) {
            out.tops.push_back(static_cast<std::uint32_t>(tops[t] + delta));
            out.top_first.push_back(ob.top_first[t] - tail_from + base);
        }
        for (std::size_t i = tail_from; i < ob.blocks.size(); ++i) {
            ParsedBlock& b = out.blocks.emplace_back(std::move(ob.blocks[i]));
            b.src_line = static_cast<std::uint32_t>(b.src_line + delta);
            if (b.anchor_line) b.anchor_line = static_cast<std::uint32_t>(b.anchor_line + delta);
            out.notes.push_back(std::move(ob.notes[i]));
        }
    }
    return out;
}

struct Kept {
    std::mutex mu;
    // Newest first.
    std::list<std::shared_ptr<KeptParse>> pages;

    std::shared_ptr<const KeptParse> find(const std::string& hash) {
        std::lock_guard lk(mu);
        for (auto it = pages.begin(); it != pages.end(); ++it)
            if ((*it)->hash == hash) {
                pages.splice(pages.begin(), pages, it);
                return pages.front();
            }
        return nullptr;
    }
};

Kept& kept() {
    static Kept k;
    return k;
}

}  // namespace

std::shared_ptr<const ParsedPage> parse_page_shared(std::string_view text) {
    if (text.size() < kKeptFrom) return std::make_shared<const ParsedPage>(parse_page(text));
    std::string hash = mavo_base::hash::blake3_hex(text);
    if (auto p = kept().find(hash)) return p->page;
    const bool text_spliceable = spliceable_text(text);
    // The newest kept version of the same text (pages written in turn each
    // have theirs); its blocks are taken over.
    std::shared_ptr<KeptParse> newest;
    std::optional<Body> newest_body;
    std::vector<std::shared_ptr<KeptParse>> candidates;
    if (text_spliceable) {
        std::lock_guard lk(kept().mu);
        for (const auto& k : kept().pages)
            if (k->body) candidates.push_back(k);
    }
    for (const auto& k : candidates) {
        if (!shared_ends(k->text, text)) continue;
        std::lock_guard lk(kept().mu);
        if (k->body) {
            newest = k;
            newest_body = std::move(k->body);
            k->body.reset();
        }
        break;
    }
    auto entry = std::make_shared<KeptParse>();
    entry->hash = std::move(hash);
    entry->text = std::string(text);
    entry->line_feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    ParsedPage page;
    std::optional<Body> body;
    // The text written is most often the last one read, changed in a few lines.
    if (newest_body) body = splice(*newest, std::move(*newest_body), text);
    if (body) {
        page.frontmatter = newest->page->frontmatter;
        entry->body_at = newest->body_at;
        entry->line_offset = newest->line_offset;
    } else {
        Front front = split_front(text);
        page.frontmatter = std::move(front.frontmatter);
        entry->body_at = front.body_at;
        entry->line_offset = front.line_offset;
        body = parse_body(text.substr(front.body_at), front.line_offset);
    }
    page.title = title_of(page.frontmatter, text.substr(entry->body_at));
    page.blocks = assemble(*body, page.has_unanchored_blocks);
    // Without a front matter, a first line "---" becomes one when a later
    // line "---" is added: the body's start moves.
    if (text_spliceable &&
        !(entry->line_offset == 0 && syntax::trim(text.substr(0, text.find('\n'))) == "---"))
        entry->body = std::move(*body);
    entry->page = std::make_shared<const ParsedPage>(std::move(page));
    auto out = entry->page;
    std::lock_guard lk(kept().mu);
    kept().pages.emplace_front(std::move(entry));
    while (kept().pages.size() > kKept) kept().pages.pop_back();
    return out;
}

std::shared_ptr<const ParsedPage> kept_parse(const std::string& blake3_hex) {
    auto p = kept().find(blake3_hex);
    return p ? p->page : nullptr;
}

void forget_kept_parses() {
    std::lock_guard lk(kept().mu);
    kept().pages.clear();
}

}  // namespace mavo_ai_core::wiki::ast

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "internal.hpp"
#include "tree_walk.hpp"
#include "mavo_ai_core/wiki/ast.hpp"
#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_ai_core/wiki/syntax.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/hash/blake3.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/text/lines.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_ai_core::wiki {

namespace fs = std::filesystem;

namespace index {

namespace {

constexpr std::string_view kIndexIngestLog = "mavo_ai_core::wiki::index::ingest";

#define TRY(expr)                                                   \
    do {                                                            \
        auto r_ = (expr);                                           \
        if (!r_) return std::unexpected(std::move(r_).error());     \
    } while (0)

#define TRY_LET(name, expr)                                          \
    auto name##_r = (expr);                                          \
    if (!name##_r) return std::unexpected(std::move(name##_r).error()); \
    auto& name = *name##_r

bool has_md_extension(const fs::path& p) {
    std::string name = p.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string_view ext = std::string_view(name).substr(dot + 1);
    return ext.size() == 2 && (ext[0] | 0x20) == 'm' && (ext[1] | 0x20) == 'd';
}

std::expected<std::string, WikiError> read_bytes(const fs::path& p) {
    // A pipe or device named like a page would hold the scan forever.
    auto bytes = mavo_base::error::read_regular_file(p, UINT64_MAX);
    if (!bytes) return std::unexpected(WikiError::io(bytes.error().text()));
    return std::move(*bytes);
}

std::int64_t mtime_ns_of(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return 0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::file_clock::to_sys(t).time_since_epoch())
                  .count();
    return ns < 0 ? 0 : ns;
}

std::string file_stem_of_id(const std::string& id) {
    std::string_view name = id;
    if (auto s = name.rfind('/'); s != std::string_view::npos) name = name.substr(s + 1);
    if (name.empty()) return id;
    auto dot = name.rfind('.');
    std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
    return stem.empty() ? id : std::string(stem);
}

// ---------------------------------------------------------------------------
// Resolution of one reference row.

bool count_above_zero(Connection& c, const std::string& sql, std::string_view arg) {
    auto s = c.prepare(sql);
    if (!s) return false;
    s->bind(1, arg);
    auto row = s->step();
    return row && *row && s->int64(0) > 0;
}

bool block_exists(Connection& c, std::string_view id) {
    return count_above_zero(c, "SELECT COUNT(1) FROM blocks WHERE id = ?", id);
}

bool page_exists(Connection& c, std::string_view id) {
    return count_above_zero(c, "SELECT COUNT(1) FROM pages WHERE id = ?", id);
}

constexpr const char* kFolders[] = {"pages", "concepts", "sources", "daily", "raw"};

bool resolves(Connection& c, std::string_view kind, std::string_view target) {
    if (kind == "tag" || kind == "media") return true;
    if (kind == "block_ref" || kind == "embed") {
        std::string_view frag = fragment_of(target);
        return frag.substr(0, 2) == "b-" && block_exists(c, frag);
    }
    if (kind == "page_link" || kind == "heading") {
        std::string_view name = target.substr(0, target.find('#'));
        if (name.find('/') != std::string_view::npos) {
            std::string cand = (name.size() >= 3 && name.ends_with(".md")) ? std::string(name) : std::string(name) + ".md";
            return page_exists(c, cand);
        }
        for (const char* f : kFolders)
            if (page_exists(c, fmt::format("{}/{}.md", f, name))) return true;
        // Exact comparison; the NOCASE term lets the title index serve it.
        return count_above_zero(c, "SELECT COUNT(1) FROM pages WHERE title = ?1 COLLATE NOCASE AND title = ?1", name);
    }
    return false;
}

std::expected<void, WikiError> set_resolved(Connection& c, std::int64_t id, bool v) {
    auto s = c.prepare("UPDATE refs SET resolved = ? WHERE id = ?");
    if (!s) return std::unexpected(s.error());
    return s->bind(1, v).bind(2, id).run();
}

// ---------------------------------------------------------------------------
// The fragment map (see internal.hpp).

std::int64_t refs_seq(Connection& c) {
    auto s = c.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'refs'");
    if (!s) return 0;
    auto row = s->step();
    return (row && *row) ? s->int64(0) : 0;
}

std::expected<void, WikiError> ensure_fragments(Connection& c, FragmentCache& fc) {
    const std::int64_t seq = refs_seq(c);
    if (fc.valid && fc.seq == seq) return {};
    fc.rows.clear();
    auto s = c.prepare("SELECT id, target FROM refs WHERE kind IN ('block_ref', 'embed')");
    if (!s) return std::unexpected(s.error());
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        std::string target = s->text(1);
        std::string_view f = fragment_of(target);
        if (f.substr(0, 2) == "b-") fc.rows[std::string(f)].push_back(s->int64(0));
    }
    fc.valid = true;
    fc.seq = seq;
    return {};
}

void forget_fragment(FragmentCache& fc, std::string_view target, std::int64_t id) {
    auto it = fc.rows.find(std::string(fragment_of(target)));
    if (it == fc.rows.end()) return;
    std::erase(it->second, id);
    if (it->second.empty()) fc.rows.erase(it);
}

// What a change to one page can affect.
struct Scope {
    std::set<std::string> block_ids;
    std::set<std::string> names;  // page names whose existence or title changed
    std::vector<std::tuple<std::int64_t, std::string, std::string>> own;  // id, kind, target
};

void add_page_names(Scope& sc, const std::string& page_id, const std::optional<std::string>& title) {
    // Bare names resolve through the five folders.
    auto slash = page_id.find('/');
    if (slash != std::string::npos && page_id.find('/', slash + 1) == std::string::npos && page_id.ends_with(".md")) {
        std::string folder = page_id.substr(0, slash);
        if (std::find(std::begin(kFolders), std::end(kFolders), folder) != std::end(kFolders))
            sc.names.insert(page_id.substr(slash + 1, page_id.size() - slash - 1 - 3));
    }
    // Names with a "/" name the page by its id, with or without ".md".
    if (slash != std::string::npos) {
        sc.names.insert(page_id);
        if (page_id.ends_with(".md")) sc.names.insert(page_id.substr(0, page_id.size() - 3));
    }
    if (title && title->find('/') == std::string::npos) sc.names.insert(*title);
}

// Re-resolves the rows `sc` can affect, in the caller's transaction.
std::expected<void, WikiError> resolve_scope(Connection& c, FragmentCache& fc, const Scope& sc) {
    for (const auto& [id, kind, target] : sc.own)
        if (resolves(c, kind, target)) TRY(set_resolved(c, id, true));
    for (const auto& bid : sc.block_ids) {
        auto it = fc.rows.find(bid);
        if (it == fc.rows.end()) continue;
        const bool exists = block_exists(c, bid);
        for (std::int64_t id : it->second) TRY(set_resolved(c, id, exists));
    }
    for (const auto& name : sc.names) {
        auto s = c.prepare(
            "SELECT id, kind, target FROM refs WHERE target >= ?1 AND target < ?1 || '$'");
        if (!s) return std::unexpected(s.error());
        s->bind(1, name);
        std::vector<std::tuple<std::int64_t, std::string, std::string>> rows;
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            // The range holds the name itself, "name#..." and a few others.
            std::string kind = s->text(1), target = s->text(2);
            if (kind != "page_link" && kind != "heading") continue;
            if (target != name && target.rfind(name + "#", 0) != 0) continue;
            rows.emplace_back(s->int64(0), std::move(kind), std::move(target));
        }
        *s = Stmt();
        for (const auto& [id, kind, target] : rows) TRY(set_resolved(c, id, resolves(c, kind, target)));
    }
    return {};
}

// ---------------------------------------------------------------------------
// Rows carried over a rewrite: block metadata, review history and the
// review note, none of which the page file holds.

struct Carry {
    std::unordered_map<std::string, std::vector<std::vector<std::optional<std::string>>>> meta;  // by block id
    std::unordered_map<std::string, std::vector<std::vector<std::optional<std::string>>>> history;
    std::unordered_map<std::string, std::string> notes;
};

// All columns of each row as text/NULL (SQLite converts back on insert by
// the column affinity; REAL and INTEGER values survive exactly as text).
std::expected<void, WikiError> load_rows(Connection& c, const std::string& sql, const std::string& arg,
                                         std::unordered_map<std::string, std::vector<std::vector<std::optional<std::string>>>>& out) {
    auto s = c.prepare(sql);
    if (!s) return std::unexpected(s.error());
    if (!arg.empty()) s->bind(1, arg);
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        std::vector<std::optional<std::string>> cols;
        for (int i = 0; i < s->column_count(); ++i) {
            if (s->is_null(i)) cols.emplace_back();
            else if (s->column_type(i) == SQLITE_FLOAT) cols.emplace_back(fmt::format("{:.17g}", s->real(i)));
            else cols.emplace_back(s->text(i));
        }
        std::string key = *cols[0];
        out[key].push_back(std::move(cols));
    }
    return {};
}

constexpr const char* kMetaCols =
    "block_id, source, source_doc, source_locator, model_id, confidence, verification, agent_session_id, "
    "reviewed_by, reviewed_at, created_at";
constexpr const char* kHistoryCols = "block_id, id, from_verification, to_verification, reviewed_by, reviewed_at, note, created_at";

std::expected<void, WikiError> load_carry(Connection& c, const std::string& page_id, Carry& carry) {
    const bool all = page_id.empty();
    TRY(load_rows(c,
                  all ? fmt::format("SELECT {} FROM block_meta", kMetaCols)
                      : fmt::format("SELECT {} FROM block_meta WHERE block_id IN (SELECT id FROM blocks WHERE page_id = ?)",
                                    kMetaCols),
                  page_id, carry.meta));
    TRY(load_rows(c,
                  all ? fmt::format("SELECT {} FROM review_history ORDER BY id", kHistoryCols)
                      : fmt::format("SELECT {} FROM review_history WHERE block_id IN (SELECT id FROM blocks WHERE page_id = ?) ORDER BY id",
                                    kHistoryCols),
                  page_id, carry.history));
    auto s = c.prepare(all ? "SELECT block_id, value FROM properties WHERE key = 'review_note'"
                           : "SELECT block_id, value FROM properties WHERE key = 'review_note' AND block_id IN "
                             "(SELECT id FROM blocks WHERE page_id = ?)");
    if (!s) return std::unexpected(s.error());
    if (!all) s->bind(1, page_id);
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        carry.notes[s->text(0)] = s->text(1);
    }
    return {};
}

std::expected<void, WikiError> bind_cols(Stmt& s, const std::vector<std::optional<std::string>>& cols) {
    for (std::size_t i = 0; i < cols.size(); ++i) s.bind(static_cast<int>(i + 1), cols[i]);
    return s.run();
}

std::expected<void, WikiError> restore_carry(Connection& c, const Carry& carry, const std::string& block_id) {
    if (auto it = carry.meta.find(block_id); it != carry.meta.end()) {
        auto s = c.prepare(fmt::format("INSERT OR REPLACE INTO block_meta ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kMetaCols));
        if (!s) return std::unexpected(s.error());
        for (const auto& row : it->second) TRY(bind_cols(*s, row));
    }
    if (auto it = carry.history.find(block_id); it != carry.history.end()) {
        auto s = c.prepare(fmt::format("INSERT OR REPLACE INTO review_history ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", kHistoryCols));
        if (!s) return std::unexpected(s.error());
        for (const auto& row : it->second) TRY(bind_cols(*s, row));
    }
    if (auto it = carry.notes.find(block_id); it != carry.notes.end()) {
        // The page text's own review_note, if it has one, wins.
        auto s = c.prepare("INSERT OR IGNORE INTO properties (block_id, key, value) VALUES (?, 'review_note', ?)");
        if (!s) return std::unexpected(s.error());
        TRY(s->bind(1, block_id).bind(2, it->second).run());
    }
    return {};
}

// ---------------------------------------------------------------------------
// Writing one page's rows.

struct PageFile {
    std::string id;
    std::string bytes;
    std::string hash;
    std::int64_t mtime_ns = 0;
};

std::string hash_hex(std::string_view bytes) {
    mavo_base::hash::Blake3 h;
    h.update(bytes);
    return h.finalize_hex();
}

// The ids a page's blocks take in the index. A block id is the key of its
// row, so an anchor the page repeats, or one another page's block already
// holds (a copied page), cannot be the row's id a second time: such a block
// is indexed under an id derived from the page, the anchor and its
// occurrence (stable across rewrites, so its rows are not churned), and the
// page carries a note naming each such anchor. The page itself stays listed
// and searchable; the health check lists the duplicate for repair.
struct IndexIds {
    std::vector<std::string> ids;  // by the parser's block index
    std::optional<std::string> note;
};

std::string derived_block_id(std::string_view page_id, std::string_view anchor, std::size_t occurrence) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    mavo_base::hash::Blake3 h;
    h.update(page_id);
    h.update(std::string_view("\n", 1));
    h.update(anchor);
    h.update(fmt::format("\n{}", occurrence));
    const std::string hex = h.finalize_hex();
    std::string out = "b-";
    for (std::size_t i = 0; i < 8; ++i) {
        const unsigned v = static_cast<unsigned>(std::stoul(hex.substr(i * 4, 4), nullptr, 16));
        out.push_back(kAlphabet[v % 62]);
    }
    return out;
}

// `own` says whether an id is one of this page's own rows (which it may
// keep); any other row with the id belongs to another page.
template <class Own>
std::expected<IndexIds, WikiError> index_ids(Connection& c, const ast::ParsedPage& parsed, const std::string& page_id,
                                             Own own) {
    IndexIds out;
    out.ids.reserve(parsed.blocks.size());
    std::unordered_set<std::string> used;
    used.reserve(parsed.blocks.size());
    std::optional<Stmt> holder_of;
    std::unordered_map<std::string, std::size_t> repeats;
    std::string note;
    for (const auto& b : parsed.blocks) {
        std::optional<std::string> held_by;
        bool clash = used.contains(b.id);
        if (!clash && !own(b.id)) {
            if (!holder_of) {
                auto s = c.prepare("SELECT page_id FROM blocks WHERE id = ?");
                if (!s) return std::unexpected(s.error());
                holder_of.emplace(std::move(*s));
            }
            holder_of->bind(1, b.id);
            auto row = holder_of->step();
            if (!row) return std::unexpected(row.error());
            if (*row && holder_of->text(0) != page_id) {
                clash = true;
                held_by = holder_of->text(0);
            }
            sqlite3_reset(holder_of->raw());
        }
        if (!clash) {
            used.insert(b.id);
            out.ids.push_back(b.id);
            continue;
        }
        std::size_t n = ++repeats[b.id];
        std::string id = derived_block_id(page_id, b.id, n);
        while (used.contains(id) || (!own(id) && block_exists(c, id))) id = derived_block_id(page_id, b.id, n += 1000);
        used.insert(id);
        if (!note.empty()) note += "; ";
        note += fmt::format("duplicate anchor ^{} on line {} ({}), indexed as {}", b.id, b.src_line,
                            held_by ? "also on " + *held_by : std::string("repeated on this page"), id);
        out.ids.push_back(std::move(id));
    }
    if (!note.empty()) out.note = std::move(note);
    return out;
}

// A rewrite of a page already in the index, brought in by changing only
// the rows that differ: blocks whose anchor stays keep their rows (and
// their metadata, review history and full-text row) and are updated where
// their text, place, properties or references changed; new anchors are
// inserted and vanished ones deleted. A block written into a long page
// then costs about its own rows, not the page's. Answers false (nothing
// done) when the page's anchors repeat, which the whole rewrite reports.
struct OldBlock {
    std::int64_t rowid = 0;
    std::optional<std::string> parent;
    std::int64_t position = 0, depth = 0, src_line = 0;
    std::string kind, content;
    std::optional<std::int64_t> heading_level;
    std::optional<std::string> code_lang, media_path;
    std::map<std::string, std::string> props;
    std::vector<std::tuple<std::string, std::string, std::string, std::int64_t>> refs;  // target, kind, raw, offset
    std::vector<std::pair<std::int64_t, std::string>> ref_rows;                          // id, target
    bool seen = false;
};

// The blocks of a reading by id. A block id is "b-" and eight letters or
// digits, so the eight fit one number: a sorted list of those numbers finds
// a long page's blocks without a table node (an allocation) per block.
// Answers none when the ids repeat.
class BlocksById {
public:
    static std::optional<BlocksById> of(const std::vector<ast::ParsedBlock>& blocks) {
        BlocksById out;
        out.keys_.reserve(blocks.size());
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const auto key = key_of(blocks[i].id);
            if (!key) {
                out.keys_.clear();
                out.by_text_.reserve(blocks.size());
                for (std::size_t k = 0; k < blocks.size(); ++k) out.by_text_.emplace(blocks[k].id, k);
                if (out.by_text_.size() != blocks.size()) return std::nullopt;
                return out;
            }
            out.keys_.emplace_back(*key, i);
        }
        std::sort(out.keys_.begin(), out.keys_.end());
        auto same = [](const auto& x, const auto& y) { return x.first == y.first; };
        if (std::adjacent_find(out.keys_.begin(), out.keys_.end(), same) != out.keys_.end()) return std::nullopt;
        return out;
    }
    std::optional<std::size_t> find(std::string_view id) const {
        if (!by_text_.empty()) {
            auto it = by_text_.find(id);
            return it == by_text_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
        }
        const auto key = key_of(id);
        if (!key) return std::nullopt;
        auto it = std::lower_bound(keys_.begin(), keys_.end(), std::pair<std::uint64_t, std::size_t>{*key, 0});
        if (it == keys_.end() || it->first != *key) return std::nullopt;
        return it->second;
    }

private:
    static std::optional<std::uint64_t> key_of(std::string_view id) {
        if (id.size() != 10 || id.substr(0, 2) != "b-") return std::nullopt;
        std::uint64_t k = 0;
        std::memcpy(&k, id.data() + 2, 8);
        return k;
    }
    std::vector<std::pair<std::uint64_t, std::size_t>> keys_;
    std::unordered_map<std::string_view, std::size_t> by_text_;
};

// The parse each page's rows were last written from, by database and page.
// A block without an anchor gets a new id at each reading, so another
// reading of the same text (kept from a page written meanwhile, or made
// again after it was dropped) does not stand for the rows: taken for them,
// it made an end-of-page write insert the page's blocks a second time.
std::mutex g_rows_parse_mu;
std::unordered_map<std::string, std::weak_ptr<const ast::ParsedPage>> g_rows_parse;

std::string rows_parse_key(Connection& c, const std::string& page_id) {
    const char* file = sqlite3_db_filename(c.raw(), "main");
    return std::string(file ? file : "") + '\0' + page_id;
}

void remember_rows_parse(Connection& c, const std::string& page_id, std::shared_ptr<const ast::ParsedPage> parsed) {
    std::lock_guard lk(g_rows_parse_mu);
    if (parsed) g_rows_parse[rows_parse_key(c, page_id)] = parsed;
    else g_rows_parse.erase(rows_parse_key(c, page_id));
    // Entries of parses no longer kept go from time to time.
    if (g_rows_parse.size() > 64)
        std::erase_if(g_rows_parse, [](const auto& e) { return e.second.expired(); });
}

std::shared_ptr<const ast::ParsedPage> rows_parse(Connection& c, const std::string& page_id) {
    std::lock_guard lk(g_rows_parse_mu);
    auto it = g_rows_parse.find(rows_parse_key(c, page_id));
    return it == g_rows_parse.end() ? nullptr : it->second.lock();
}

std::expected<bool, WikiError> update_page_rows(Connection& c, const PageFile& f, const ast::ParsedPage& parsed,
                                                const ast::ParsedPage* before, const std::string& title,
                                                FragmentCache& fc, Scope& scope, std::int64_t now,
                                                UpsertUpdated& counts, bool& ids_as_parsed) {
    std::unordered_map<std::string, OldBlock> old;
    // With the text the rows were made from, its parse stands for them:
    // reading a long page's rows back cost as much as parsing it, and the
    // parsed blocks compare as they are (the stored targets follow from the
    // parsed references alone).
    std::optional<BlocksById> before_at;
    std::vector<bool> before_seen;
    if (before) {
        before_at = BlocksById::of(before->blocks);
        if (!before_at) return false;
        before_seen.assign(before->blocks.size(), false);
    } else {
        auto s = c.prepare(
            "SELECT rowid, id, parent_id, position, depth, kind, heading_level, code_lang, media_path, content, "
            "src_line FROM blocks WHERE page_id = ?");
        if (!s) return std::unexpected(s.error());
        s->bind(1, f.id);
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            OldBlock o;
            o.rowid = s->int64(0);
            if (!s->is_null(2)) o.parent = s->text(2);
            o.position = s->int64(3);
            o.depth = s->int64(4);
            o.kind = s->text(5);
            if (!s->is_null(6)) o.heading_level = s->int64(6);
            if (!s->is_null(7)) o.code_lang = s->text(7);
            if (!s->is_null(8)) o.media_path = s->text(8);
            o.content = s->text(9);
            o.src_line = s->int64(10);
            old.emplace(s->text(1), std::move(o));
        }
    }
    if (!before) {
        auto s = c.prepare(
            "SELECT p.block_id, p.key, p.value FROM properties p JOIN blocks b ON b.id = p.block_id WHERE b.page_id = ?");
        if (!s) return std::unexpected(s.error());
        s->bind(1, f.id);
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            if (auto it = old.find(s->text(0)); it != old.end()) it->second.props[s->text(1)] = s->text(2);
        }
    }
    if (!before) {
        auto s = c.prepare(
            "SELECT r.src_block, r.id, r.target, r.kind, r.raw_text, r.src_offset FROM refs r JOIN blocks b ON b.id = "
            "r.src_block WHERE b.page_id = ? ORDER BY r.id");
        if (!s) return std::unexpected(s.error());
        s->bind(1, f.id);
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            if (auto it = old.find(s->text(0)); it != old.end()) {
                it->second.refs.emplace_back(s->text(2), s->text(3), s->text(4), s->int64(5));
                it->second.ref_rows.emplace_back(s->int64(1), s->text(2));
            }
        }
    }

    TRY_LET(index, index_ids(c, parsed, f.id, [&](const std::string& id) {
        return before ? before_at->find(id).has_value() : old.contains(id);
    }));
    const std::vector<std::string>& ids = index.ids;
    ids_as_parsed = !index.note;
    {
        auto s = c.prepare(
            "UPDATE pages SET title = ?, kind = ?, frontmatter = ?, mtime_ns = ?, size_bytes = ?, content_hash = ?, "
            "has_unanchored_blocks = ?, parse_error = ?, indexed_at = ? WHERE id = ?");
        if (!s) return std::unexpected(s.error());
        auto kind = page_kind_from_folder(f.id);
        s->bind(1, title);
        if (kind) s->bind(2, text_of(*kind));
        else s->bind_null(2);
        s->bind(3, mavo_base::json::to_text(parsed.frontmatter))
            .bind(4, f.mtime_ns)
            .bind(5, static_cast<std::int64_t>(f.bytes.size()))
            .bind(6, f.hash)
            .bind(7, parsed.has_unanchored_blocks)
            .bind(8, index.note)
            .bind(9, now)
            .bind(10, f.id);
        TRY(s->run());
    }

    auto ins_block = c.prepare(
        "INSERT INTO blocks (id, page_id, parent_id, position, depth, kind, heading_level, code_lang, media_path, "
        "content, src_line, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!ins_block) return std::unexpected(ins_block.error());
    // Only a change of the text reaches the full-text row (its trigger).
    auto upd_text = c.prepare(
        "UPDATE blocks SET parent_id = ?, position = ?, depth = ?, kind = ?, heading_level = ?, code_lang = ?, "
        "media_path = ?, content = ?, src_line = ?, updated_at = ? WHERE id = ?");
    if (!upd_text) return std::unexpected(upd_text.error());
    auto upd_place = c.prepare(
        "UPDATE blocks SET parent_id = ?, position = ?, depth = ?, heading_level = ?, code_lang = ?, media_path = ?, "
        "src_line = ? WHERE id = ?");
    if (!upd_place) return std::unexpected(upd_place.error());
    // A block that only moved down or up the page (a block written above
    // it) touches none of the table's indexes.
    auto upd_line = c.prepare("UPDATE blocks SET src_line = ? WHERE id = ?");
    if (!upd_line) return std::unexpected(upd_line.error());
    auto del_props = c.prepare("DELETE FROM properties WHERE block_id = ? AND key != 'review_note'");
    if (!del_props) return std::unexpected(del_props.error());
    auto ins_prop = c.prepare(
        "INSERT INTO properties (block_id, key, value) VALUES (?, ?, ?) ON CONFLICT(block_id, key) DO UPDATE SET "
        "value = excluded.value");
    if (!ins_prop) return std::unexpected(ins_prop.error());
    auto del_refs = c.prepare("DELETE FROM refs WHERE src_block = ?");
    if (!del_refs) return std::unexpected(del_refs.error());
    auto ins_ref = c.prepare(
        "INSERT INTO refs (src_block, target, kind, raw_text, src_offset, resolved) VALUES (?, ?, ?, ?, ?, ?)");
    if (!ins_ref) return std::unexpected(ins_ref.error());
    auto upd_tags = c.prepare(
        "UPDATE fts SET tags = (SELECT IFNULL(GROUP_CONCAT(target, ' '), '') FROM refs WHERE src_block = ?1 AND "
        "+kind = 'tag') WHERE rowid = (SELECT rowid FROM blocks WHERE id = ?1)");
    if (!upd_tags) return std::unexpected(upd_tags.error());

    // The reference rows of a block whose rows were not read back.
    auto sel_ref_rows = c.prepare("SELECT id, target FROM refs WHERE src_block = ? ORDER BY id");
    if (!sel_ref_rows) return std::unexpected(sel_ref_rows.error());
    auto load_ref_rows = [&](const std::string& id, OldBlock& o) -> std::expected<void, WikiError> {
        if (o.rowid >= 0) return {};
        sel_ref_rows->bind(1, id);
        for (;;) {
            auto row = sel_ref_rows->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            o.ref_rows.emplace_back(sel_ref_rows->int64(0), sel_ref_rows->text(1));
        }
        return {};
    };
    auto put_refs = [&](const ast::ParsedBlock& b, const std::string& bid) -> std::expected<void, WikiError> {
        for (const auto& r : b.refs) {
            const std::string target = ref_target(r.kind, r.raw_text, r.target, f.id);
            const std::string_view kind = text_of(r.kind);
            TRY(ins_ref->bind(1, bid).bind(2, target).bind(3, kind).bind(4, r.raw_text).bind(5, r.src_offset).bind(6, false).run());
            const std::int64_t id = c.last_insert_rowid();
            scope.own.emplace_back(id, std::string(kind), target);
            if (r.kind == RefKind::BlockRef || r.kind == RefKind::Embed) {
                std::string_view frag = fragment_of(target);
                if (frag.substr(0, 2) == "b-") fc.rows[std::string(frag)].push_back(id);
            }
        }
        return {};
    };
    auto put_props = [&](const ast::ParsedBlock& b, const std::string& bid) -> std::expected<void, WikiError> {
        for (const auto& [k, v] : b.properties) TRY(ins_prop->bind(1, bid).bind(2, k).bind(3, v).run());
        return {};
    };

    for (std::size_t i = 0; i < parsed.blocks.size(); ++i) {
        const ast::ParsedBlock& b = parsed.blocks[i];
        const std::string& bid = ids[i];
        counts.blocks++;
        counts.refs += b.refs.size();
        std::optional<std::string> parent;
        if (b.parent) parent = ids[*b.parent];
        std::optional<std::int64_t> level;
        if (b.heading_level) level = *b.heading_level;
        const ast::ParsedBlock* was = nullptr;
        OldBlock* row = nullptr;
        if (before) {
            if (auto at = before_at->find(bid)) {
                was = &before->blocks[*at];
                before_seen[*at] = true;
            }
        } else if (auto it = old.find(bid); it != old.end()) {
            row = &it->second;
            row->seen = true;
        }
        if (!was && !row) {
            Stmt& s = *ins_block;
            s.bind(1, bid).bind(2, f.id).bind(3, parent).bind(4, b.position).bind(5, b.depth).bind(6, text_of(b.kind));
            s.bind(7, level).bind(8, b.code_lang).bind(9, b.media_path).bind(10, b.content).bind(11, b.src_line);
            s.bind(12, now).bind(13, now);
            TRY(s.run());
            scope.block_ids.insert(bid);
            TRY(put_props(b, bid));
            TRY(put_refs(b, bid));
            TRY(upd_tags->bind(1, bid).run());
            continue;
        }
        bool text_changed = false, place_changed = false, line_changed = false, props_changed = false,
             refs_changed = false;
        if (was) {
            std::optional<std::string> was_parent;
            if (was->parent) was_parent = before->blocks[*was->parent].id;
            text_changed = was->content != b.content || was->kind != b.kind;
            place_changed = was_parent != parent || was->position != b.position || was->depth != b.depth ||
                            was->heading_level != b.heading_level || was->code_lang != b.code_lang ||
                            was->media_path != b.media_path;
            line_changed = was->src_line != b.src_line;
            // Unequal lists may still name the same properties: rewriting
            // them then costs a little and changes nothing.
            props_changed = was->properties != b.properties;
            refs_changed = was->refs != b.refs;
        } else {
            OldBlock& o = *row;
            std::map<std::string, std::string> props(b.properties.begin(), b.properties.end());
            std::map<std::string, std::string> old_props = o.props;
            // A review note the index keeps beside the text stays.
            if (!props.contains("review_note")) old_props.erase("review_note");
            std::vector<std::tuple<std::string, std::string, std::string, std::int64_t>> refs;
            for (const auto& r : b.refs)
                refs.emplace_back(ref_target(r.kind, r.raw_text, r.target, f.id), std::string(text_of(r.kind)),
                                  r.raw_text, r.src_offset);
            text_changed = o.content != b.content || o.kind != text_of(b.kind);
            place_changed = o.parent != parent || o.position != b.position || o.depth != b.depth ||
                            o.heading_level != level || o.code_lang != b.code_lang || o.media_path != b.media_path;
            line_changed = o.src_line != b.src_line;
            props_changed = props != old_props;
            refs_changed = refs != o.refs;
        }
        if (text_changed) {
            Stmt& s = *upd_text;
            s.bind(1, parent).bind(2, b.position).bind(3, b.depth).bind(4, text_of(b.kind)).bind(5, level);
            s.bind(6, b.code_lang).bind(7, b.media_path).bind(8, b.content).bind(9, b.src_line).bind(10, now);
            s.bind(11, bid);
            TRY(s.run());
        } else if (place_changed) {
            Stmt& s = *upd_place;
            s.bind(1, parent).bind(2, b.position).bind(3, b.depth).bind(4, level).bind(5, b.code_lang);
            s.bind(6, b.media_path).bind(7, b.src_line).bind(8, bid);
            TRY(s.run());
        } else if (line_changed) {
            TRY(upd_line->bind(1, b.src_line).bind(2, bid).run());
        }
        if (props_changed) {
            TRY(del_props->bind(1, bid).run());
            TRY(put_props(b, bid));
        }
        if (refs_changed) {
            OldBlock fetched;
            fetched.rowid = -1;
            OldBlock& o = row ? *row : fetched;
            TRY(load_ref_rows(bid, o));
            for (const auto& [id, target] : o.ref_rows) forget_fragment(fc, target, id);
            TRY(del_refs->bind(1, bid).run());
            TRY(put_refs(b, bid));
            TRY(upd_tags->bind(1, bid).run());
        }
    }
    // Removed last: a kept block has its new parent by now.
    auto del_block = c.prepare("DELETE FROM blocks WHERE id = ?");
    if (!del_block) return std::unexpected(del_block.error());
    auto drop = [&](const std::string& id, OldBlock& o) -> std::expected<void, WikiError> {
        TRY(load_ref_rows(id, o));
        for (const auto& [rid, target] : o.ref_rows) forget_fragment(fc, target, rid);
        TRY(del_block->bind(1, id).run());
        scope.block_ids.insert(id);
        return {};
    };
    for (auto& [id, o] : old)
        if (!o.seen) TRY(drop(id, o));
    for (std::size_t i = 0; i < before_seen.size(); ++i) {
        if (before_seen[i]) continue;
        OldBlock o;
        o.rowid = -1;
        TRY(drop(before->blocks[i].id, o));
    }
    return true;
}

// The part of an ingest that writes the page's rows, on an open transaction. `carry` is the page's own
// carried rows (nullptr: load them here); `fc` null skips the resolution
// (the caller resolves everything itself).
std::expected<UpsertUpdated, WikiError> write_page_rows(Connection& c, const PageFile& f, const Carry* carry_all,
                                                        FragmentCache* fc, std::int64_t indexed_at,
                                                        bool rebuild = false) {
    const auto shared = ast::parse_page_shared(mavo_base::text::decode_utf8_lossy(f.bytes));
    const ast::ParsedPage& parsed = *shared;
    Scope scope;
    // What the old version held, for the change-driven resolution.
    std::optional<std::string> old_title;
    std::shared_ptr<const ast::ParsedPage> before;
    if (fc) {
        {
            auto s = c.prepare("SELECT title, content_hash, parse_error FROM pages WHERE id = ?");
            if (!s) return std::unexpected(s.error());
            s->bind(1, f.id);
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (*row) {
                old_title = s->text(0);
                // The rows were written from the text of that hash.
                if (!s->is_null(1) && s->is_null(2)) {
                    auto kept = ast::kept_parse(s->text(1));
                    if (kept && kept == rows_parse(c, f.id)) before = std::move(kept);
                }
                (void)s->step();
            }
        }
    }
    const std::string title = parsed.title.empty() ? file_stem_of_id(f.id) : parsed.title;
    if (fc && old_title && !rebuild) {
        UpsertUpdated counts;
        bool ids_as_parsed = false;
        auto done = update_page_rows(c, f, parsed, before.get(), title, *fc, scope, indexed_at, counts, ids_as_parsed);
        if (!done) return std::unexpected(done.error());
        if (*done) {
            remember_rows_parse(c, f.id, ids_as_parsed ? shared : nullptr);
            if (*old_title != title) {
                auto s = c.prepare("UPDATE fts SET page_title = ? WHERE rowid IN (SELECT rowid FROM blocks WHERE page_id = ?)");
                if (!s) return std::unexpected(s.error());
                TRY(s->bind(1, title).bind(2, f.id).run());
            }
            add_page_names(scope, f.id, old_title);
            add_page_names(scope, f.id, title);
            TRY(resolve_scope(c, *fc, scope));
            return counts;
        }
    }

    Carry own_carry;
    if (!carry_all) TRY(load_carry(c, f.id, own_carry));
    const Carry& carry = carry_all ? *carry_all : own_carry;

    if (fc) {
        {
            auto s = c.prepare("SELECT id FROM blocks WHERE page_id = ?");
            if (!s) return std::unexpected(s.error());
            s->bind(1, f.id);
            for (;;) {
                auto row = s->step();
                if (!row) return std::unexpected(row.error());
                if (!*row) break;
                scope.block_ids.insert(s->text(0));
            }
        }
        auto s = c.prepare(
            "SELECT r.id, r.target FROM refs r JOIN blocks b ON b.id = r.src_block WHERE b.page_id = ? AND "
            "+r.kind IN ('block_ref', 'embed')");
        if (!s) return std::unexpected(s.error());
        s->bind(1, f.id);
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            forget_fragment(*fc, s->text(1), s->int64(0));
        }
    }

    {
        auto del = c.prepare("DELETE FROM blocks WHERE page_id = ?");
        if (!del) return std::unexpected(del.error());
        TRY(del->bind(1, f.id).run());
        auto delp = c.prepare("DELETE FROM pages  WHERE id = ?");
        if (!delp) return std::unexpected(delp.error());
        TRY(delp->bind(1, f.id).run());
    }

    // The page's own rows are gone: any other row with one of its ids is
    // another page's.
    TRY_LET(index, index_ids(c, parsed, f.id, [](const std::string&) { return false; }));
    const std::vector<std::string>& ids = index.ids;
    {
        auto s = c.prepare(
            "INSERT INTO pages (id, title, kind, frontmatter, mtime_ns, size_bytes, content_hash, "
            "has_unanchored_blocks, parse_error, indexed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        if (!s) return std::unexpected(s.error());
        auto kind = page_kind_from_folder(f.id);
        s->bind(1, f.id).bind(2, title);
        if (kind) s->bind(3, text_of(*kind));
        else s->bind_null(3);
        s->bind(4, mavo_base::json::to_text(parsed.frontmatter))
            .bind(5, f.mtime_ns)
            .bind(6, static_cast<std::int64_t>(f.bytes.size()))
            .bind(7, f.hash)
            .bind(8, parsed.has_unanchored_blocks)
            .bind(9, index.note)
            .bind(10, indexed_at);
        TRY(s->run());
    }

    std::int64_t fts_before = 0;
    {
        auto s = c.prepare("SELECT rowid FROM fts ORDER BY rowid DESC LIMIT 1");
        if (!s) return std::unexpected(s.error());
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (*row) fts_before = s->int64(0);
    }
    UpsertUpdated counts;
    auto ins_block = c.prepare(
        "INSERT INTO blocks (id, page_id, parent_id, position, depth, kind, heading_level, code_lang, media_path, "
        "content, src_line, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!ins_block) return std::unexpected(ins_block.error());
    auto ins_prop = c.prepare(
        "INSERT INTO properties (block_id, key, value) VALUES (?, ?, ?) ON CONFLICT(block_id, key) DO UPDATE SET "
        "value = excluded.value");
    if (!ins_prop) return std::unexpected(ins_prop.error());
    auto ins_ref = c.prepare(
        "INSERT INTO refs (src_block, target, kind, raw_text, src_offset, resolved) VALUES (?, ?, ?, ?, ?, ?)");
    if (!ins_ref) return std::unexpected(ins_ref.error());

    for (std::size_t i = 0; i < parsed.blocks.size(); ++i) {
        const ast::ParsedBlock& b = parsed.blocks[i];
        const std::string& bid = ids[i];
        Stmt& s = *ins_block;
        s.bind(1, bid).bind(2, f.id);
        if (b.parent) s.bind(3, ids[*b.parent]);
        else s.bind_null(3);
        s.bind(4, b.position).bind(5, b.depth).bind(6, text_of(b.kind));
        if (b.heading_level) s.bind(7, static_cast<std::int64_t>(*b.heading_level));
        else s.bind_null(7);
        s.bind(8, b.code_lang).bind(9, b.media_path).bind(10, b.content).bind(11, b.src_line);
        s.bind(12, indexed_at).bind(13, indexed_at);
        TRY(s.run());
        ++counts.blocks;
        if (fc) scope.block_ids.insert(bid);
        for (const auto& [k, v] : b.properties) TRY(ins_prop->bind(1, bid).bind(2, k).bind(3, v).run());
        for (const auto& r : b.refs) {
            const std::string target = ref_target(r.kind, r.raw_text, r.target, f.id);
            const std::string_view kind = text_of(r.kind);
            TRY(ins_ref->bind(1, bid).bind(2, target).bind(3, kind).bind(4, r.raw_text).bind(5, r.src_offset).bind(6, false).run());
            ++counts.refs;
            if (fc) {
                const std::int64_t id = c.last_insert_rowid();
                scope.own.emplace_back(id, std::string(kind), target);
                if ((r.kind == RefKind::BlockRef || r.kind == RefKind::Embed)) {
                    std::string_view frag = fragment_of(target);
                    if (frag.substr(0, 2) == "b-") fc->rows[std::string(frag)].push_back(id);
                }
            }
        }
        TRY(restore_carry(c, carry, bid));
    }

    {
        // The page's full-text rows are exactly those its blocks' insert
        // trigger just added (the old ones went with the old blocks, and we
        // hold the write lock): select them by rowid, which the full-text
        // table looks up directly, rather than by its unindexed page column.
        auto s = c.prepare(
            "UPDATE fts SET tags = (SELECT IFNULL(GROUP_CONCAT(target, ' '), '') FROM refs WHERE src_block = "
            "fts.block_id AND +kind = 'tag') WHERE rowid > ? AND page_id = ?");
        if (!s) return std::unexpected(s.error());
        TRY(s->bind(1, fts_before).bind(2, f.id).run());
    }

    if (fc) {
        add_page_names(scope, f.id, old_title);
        add_page_names(scope, f.id, title);
        TRY(resolve_scope(c, *fc, scope));
    }
    remember_rows_parse(c, f.id, index.note ? nullptr : shared);
    return counts;
}

// Removes one page by id in its own transaction and re-resolves what that
// can affect.
std::expected<void, WikiError> remove_page_id(WikiIndex& ix, const std::string& page_id) {
    TRY_LET(conn, ix.connection());
    Connection& c = *conn;
    FragmentCache& fc = ix.fragments();
    FragmentLock lk(fc);
    TRY_LET(txn, Transaction::begin(c));
    auto fail = [&](WikiError e) {
        fc.valid = false;
        return std::unexpected(std::move(e));
    };
    if (auto r = ensure_fragments(c, fc); !r) return fail(r.error());
    Scope scope;
    std::optional<std::string> old_title;
    {
        auto s = c.prepare("SELECT title FROM pages WHERE id = ?");
        if (!s) return fail(s.error());
        s->bind(1, page_id);
        auto row = s->step();
        if (!row) return fail(row.error());
        if (*row) old_title = s->text(0);
    }
    {
        auto s = c.prepare("SELECT id FROM blocks WHERE page_id = ?");
        if (!s) return fail(s.error());
        s->bind(1, page_id);
        for (;;) {
            auto row = s->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            scope.block_ids.insert(s->text(0));
        }
    }
    {
        auto s = c.prepare(
            "SELECT r.id, r.target FROM refs r JOIN blocks b ON b.id = r.src_block WHERE b.page_id = ? AND "
            "+r.kind IN ('block_ref', 'embed')");
        if (!s) return fail(s.error());
        s->bind(1, page_id);
        for (;;) {
            auto row = s->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            forget_fragment(fc, s->text(1), s->int64(0));
        }
    }
    {
        auto s = c.prepare("DELETE FROM pages WHERE id = ?");
        if (!s) return fail(s.error());
        if (auto r = s->bind(1, page_id).run(); !r) return fail(r.error());
    }
    add_page_names(scope, page_id, old_title);
    if (auto r = resolve_scope(c, fc, scope); !r) return fail(r.error());
    if (auto r = txn.commit(); !r) return fail(r.error());
    return {};
}

// Pages indexed with a duplicate anchor are ingested again once pages are
// gone: the other holder of an anchor may have been one of them.
std::expected<void, WikiError> retry_duplicates(WikiIndex& ix) {
    std::vector<std::string> ids;
    {
        TRY_LET(conn, ix.connection());
        auto s = conn->prepare("SELECT id FROM pages WHERE parse_error IS NOT NULL");
        if (!s) return std::unexpected(s.error());
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            ids.push_back(s->text(0));
        }
    }
    for (const auto& id : ids) {
        if (auto r = ix.upsert_page(ix.root() / id); !r)
            MAVO_LOG_WARN(kIndexIngestLog, "wiki upsert_page error for {}: {}", (ix.root() / id).string(), r.error().display());
    }
    return {};
}

// The page files under the root, depth first, each folder's entries in name
// order; links to folders are not followed and ".index" is skipped.
// Folders that cannot be read are reported in `unreadable` (relative ids).
std::vector<fs::path> walk_pages(const fs::path& root, std::vector<std::string>& unreadable) {
    std::vector<fs::path> out;
    mavo_base::walk::Walker walker(root, tree_walk_options());
    while (auto next = walker.next()) {
        if (!*next) {
            // Its pages are kept: a folder we cannot read is not a folder
            // whose pages were deleted.
            const fs::path& dir = next->error().path;
            auto rel = page_id_for_path(root, dir);
            MAVO_LOG_WARN(kIndexIngestLog, "wiki scan cannot read folder {}: {}", dir.string(),
                          mavo_base::error::IoError::from_errno(next->error().code).text());
            unreadable.push_back(rel ? *rel : dir.string());
            continue;
        }
        const mavo_base::walk::Entry& e = **next;
        if (e.depth == 0) continue;
        if (e.path.filename() == ".index") {
            if (e.is_dir()) walker.skip_current_dir();
            continue;
        }
        if (e.is_dir() || !has_md_extension(e.path)) continue;
        std::error_code e2;
        if (!fs::is_regular_file(e.path, e2)) continue;
        // A link to a file elsewhere would put that file's text in the index.
        if (e.is_symlink()) {
            auto rel = page_id_for_path(root, e.path);
            if (!rel || !resolve_in_root(root, *rel)) continue;
        }
        out.push_back(e.path);
    }
    return out;
}

// The indexed pages the walk did not see, but for those under a folder that
// could not be read: those are still there.
std::expected<std::vector<std::string>, WikiError> unseen_pages(WikiIndex& ix,
                                                               const std::unordered_set<std::string>& seen,
                                                               const std::vector<std::string>& unreadable) {
    std::vector<std::string> gone;
    TRY_LET(conn, ix.connection());
    auto s = conn->prepare("SELECT id FROM pages");
    if (!s) return std::unexpected(s.error());
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        if (s->is_null(0)) continue;
        std::string id = s->text(0);
        if (seen.contains(id)) continue;
        bool kept = std::any_of(unreadable.begin(), unreadable.end(), [&](const std::string& u) {
            return u.empty() || id.rfind(u + "/", 0) == 0;
        });
        if (!kept) gone.push_back(std::move(id));
    }
    return gone;
}

std::expected<PageFile, WikiError> read_page_file(const fs::path& root, const fs::path& path) {
    PageFile f;
    TRY_LET(id, page_id_for_path(root, path));
    f.id = id;
    TRY_LET(bytes, read_bytes(path));
    f.bytes = std::move(bytes);
    f.hash = hash_hex(f.bytes);
    f.mtime_ns = mtime_ns_of(path);
    return f;
}

}  // namespace

std::string_view fragment_of(std::string_view target) {
    auto h = target.find('#');
    return h == std::string_view::npos ? target : target.substr(h + 1);
}

std::string ref_target(RefKind kind, std::string_view raw, std::string_view parser_target, std::string_view page_id) {
    if (kind == RefKind::Media) return std::string(parser_target.empty() ? raw : parser_target);
    if (raw.substr(0, 2) == "((") {
        std::string_view id = raw;
        while (id.substr(0, 2) == "((") id.remove_prefix(2);
        while (id.ends_with("))")) id.remove_suffix(2);
        return std::string(page_id) + "#" + std::string(id);
    }
    if (!raw.empty() && raw[0] == '#') {
        std::string_view t = raw;
        while (!t.empty() && t[0] == '#') t.remove_prefix(1);
        return std::string(t);
    }
    std::string_view inner = raw;
    while (!inner.empty() && inner[0] == '!') inner.remove_prefix(1);
    while (inner.substr(0, 2) == "[[") inner.remove_prefix(2);
    while (inner.ends_with("]]")) inner.remove_suffix(2);
    auto t = syntax::parse_link_target(inner);
    std::string page;
    if (!t.page) page = std::string(page_id);
    else if (t.page->find('/') != std::string::npos) page = *t.page + ".md";
    else page = *t.page;
    if (t.block) return page + "#" + *t.block;
    if (t.heading) return page + "#" + *t.heading;
    return page;
}

}  // namespace index

std::expected<void, WikiError> WikiIndex::resolve_refs(index::Connection& c) {
    using namespace index;
    if (auto r = c.exec("UPDATE refs SET resolved = 0"); !r) return r;
    std::vector<std::tuple<std::int64_t, std::string, std::string>> rows;
    {
        auto s = c.prepare("SELECT id, target, kind FROM refs");
        if (!s) return std::unexpected(s.error());
        for (;;) {
            auto row = s->step();
            // A failed step is no end of the list: resolving only the rows
            // before it would leave the rest marked unresolved for good.
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            rows.emplace_back(s->int64(0), s->text(2), s->text(1));
        }
    }
    for (const auto& [id, kind, target] : rows)
        if (resolves(c, kind, target))
            if (auto r = set_resolved(c, id, true); !r) return r;
    return {};
}

std::expected<UpsertOutcome, WikiError> WikiIndex::upsert_page(const fs::path& path) {
    using namespace index;
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec) {
        TRY_LET(id, page_id_for_path(root_, path));
        TRY(remove_page_id(*this, id));
        return UpsertRemoved{};
    }
    if (!has_md_extension(path)) return UpsertUnchanged{};
    TRY_LET(id, page_id_for_path(root_, path));
    // A Linux name may hold "\" or "..": such an id would later be joined
    // outside the root by write-back.
    TRY(validate_page_path(id));
    // A page file that is (or lies behind) a link out of the root is not a
    // page of this wiki.
    if (!resolve_in_root(root_, id)) {
        TRY(remove_page_id(*this, id));
        return UpsertRemoved{};
    }
    TRY_LET(f, read_page_file(root_, path));
    {
        TRY_LET(conn, connection());
        // A page indexed with a duplicate anchor is looked at again even
        // when its bytes stay: the other holder of the anchor may be gone.
        auto s = conn->prepare("SELECT content_hash, parse_error FROM pages WHERE id = ?");
        if (s) {
            s->bind(1, f.id);
            auto row = s->step();
            if (row && *row && !s->is_null(0) && s->text(0) == f.hash && s->is_null(1)) {
                (void)s->step();
                return UpsertUnchanged{};
            }
            if (row && *row) (void)s->step();
        }
    }
    const std::int64_t now = now_secs();
    TRY_LET(conn, connection());
    Connection& c = *conn;
    FragmentCache& fc = fragments();
    FragmentLock lk(fc);
    TRY_LET(txn, Transaction::begin(c));
    auto fail = [&](WikiError e) {
        fc.valid = false;
        return std::unexpected(std::move(e));
    };
    if (auto r = ensure_fragments(c, fc); !r) return fail(r.error());
    auto counts = write_page_rows(c, f, nullptr, &fc, now);
    if (!counts) return fail(counts.error());
    const std::int64_t seq = refs_seq(c);
    if (auto r = txn.commit(); !r) return fail(r.error());
    fc.seq = seq;
    return *counts;
}

std::expected<void, WikiError> WikiIndex::remove_page(const fs::path& path) {
    using namespace index;
    TRY_LET(id, page_id_for_path(root_, path));
    return remove_page_id(*this, id);
}

IndexProgress WikiIndex::progress() const {
    std::lock_guard lk(progress_mu_);
    return progress_;
}

void WikiIndex::set_progress(bool running, std::string_view phase, std::uint64_t done, std::uint64_t total) {
    std::lock_guard lk(progress_mu_);
    progress_.running = running;
    progress_.phase = std::string(phase);
    progress_.done = done;
    progress_.total = total;
}

std::expected<ScanResult, WikiError> WikiIndex::scan() {
    using namespace index;
    ScanResult res;
    std::vector<std::string> unreadable;
    std::unordered_set<std::string> seen;
    // Running from the start: the walk of a large wiki takes a while too.
    set_progress(true, "scan", 0, 0);
    const auto paths = walk_pages(root_, unreadable);
    std::uint64_t done = 0;
    set_progress(true, "scan", 0, paths.size());
    struct Finish {
        WikiIndex* ix;
        const std::uint64_t& done;
        std::uint64_t total;
        ~Finish() { ix->set_progress(false, "scan", done, total); }
    } finish{this, done, paths.size()};
    for (const auto& path : paths) {
        set_progress(true, "scan", done++, paths.size());
        auto id = page_id_for_path(root_, path);
        if (id) {
            if (auto v = validate_page_path(*id); !v) {
                MAVO_LOG_WARN(kIndexIngestLog, "wiki scan skips {}: {}", path.string(), v.error().display());
                continue;
            }
        }
        auto r = upsert_page(path);
        if (!r) {
            MAVO_LOG_WARN(kIndexIngestLog, "wiki upsert_page error for {}: {}", path.string(), r.error().display());
            ++res.errors;
        } else if (std::holds_alternative<UpsertUnchanged>(*r)) {
            ++res.unchanged;
        } else if (auto* u = std::get_if<UpsertUpdated>(&*r)) {
            ++res.updated;
            res.blocks += u->blocks;
            res.refs += u->refs;
        }
        if (id) seen.insert(*id);
        ++res.scanned;
    }
    TRY_LET(gone, unseen_pages(*this, seen, unreadable));
    for (const auto& id : gone) {
        // A page written (and indexed by its writer) after the walk passed
        // its folder is still there: only a file that is gone goes.
        std::error_code ec;
        if (fs::symlink_status(root_ / id, ec).type() == fs::file_type::regular) continue;
        TRY(remove_page_id(*this, id));
        ++res.deleted;
    }
    if (res.deleted > 0) TRY(retry_duplicates(*this));
    return res;
}

std::expected<std::uint64_t, WikiError> WikiIndex::catch_up() {
    using namespace index;
    // What the index knows of each page: its file's time and size when read.
    std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> known;
    {
        TRY_LET(conn, connection());
        auto s = conn->prepare("SELECT id, mtime_ns, size_bytes FROM pages");
        if (!s) return std::unexpected(s.error());
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            if (s->is_null(0)) continue;
            known[s->text(0)] = {s->is_null(1) ? -1 : s->int64(1), s->is_null(2) ? -1 : s->int64(2)};
        }
    }
    std::vector<std::string> unreadable;
    std::uint64_t brought = 0;
    for (const auto& path : walk_pages(root_, unreadable)) {
        auto id = page_id_for_path(root_, path);
        if (!id || !validate_page_path(*id)) continue;
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        if (ec) continue;
        if (const auto it = known.find(*id);
            it != known.end() && it->second.first == mtime_ns_of(path) &&
            it->second.second == static_cast<std::int64_t>(size))
            continue;
        if (auto r = upsert_page(path); !r)
            MAVO_LOG_WARN(kIndexIngestLog, "wiki upsert_page error for {}: {}", path.string(), r.error().display());
        else
            ++brought;
    }
    return brought;
}

std::expected<ScanResult, WikiError> WikiIndex::reindex_full() {
    using namespace index;
    // Every page is rebuilt from its file, its rows replaced whole rather
    // than compared, with its block metadata, review history and review
    // notes carried over as in any ingest. Pages go in short transactions
    // of their own, so a block write waits for at most one of them rather
    // than for the whole run, searches see every page at all times, and a
    // crash or failure leaves each page either as it was or rebuilt.
    ScanResult res;
    std::vector<std::string> unreadable;
    std::unordered_set<std::string> seen;
    set_progress(true, "reindex", 0, 0);
    const auto paths = walk_pages(root_, unreadable);
    std::uint64_t done = 0;
    set_progress(true, "reindex", 0, paths.size());
    struct Finish {
        WikiIndex* ix;
        const std::uint64_t& done;
        std::uint64_t total;
        ~Finish() { ix->set_progress(false, "reindex", done, total); }
    } finish{this, done, paths.size()};
    constexpr auto kBatch = std::chrono::milliseconds(100);
    const std::int64_t now = now_secs();
    FragmentCache& fc = fragments();
    std::size_t next = 0;
    while (next < paths.size()) {
        {
            TRY_LET(conn, connection());
            Connection& c = *conn;
            FragmentLock lk(fc);
            TRY_LET(txn, Transaction::begin(c));
            auto fail = [&](WikiError e) {
                fc.valid = false;
                return std::unexpected(std::move(e));
            };
            const auto batch_start = std::chrono::steady_clock::now();
            for (; next < paths.size() && std::chrono::steady_clock::now() - batch_start < kBatch; ++next) {
                const fs::path& path = paths[next];
                set_progress(true, "reindex", done++, paths.size());
                ++res.scanned;
                auto id = page_id_for_path(root_, path);
                if (!id) continue;
                if (auto v = validate_page_path(*id); !v) {
                    --res.scanned;
                    MAVO_LOG_WARN(kIndexIngestLog, "wiki scan skips {}: {}", path.string(), v.error().display());
                    continue;
                }
                seen.insert(*id);
                if (auto r = ensure_fragments(c, fc); !r) return fail(r.error());
                auto f = read_page_file(root_, path);
                std::expected<UpsertUpdated, WikiError> counts = f ? [&]() -> std::expected<UpsertUpdated, WikiError> {
                    TRY(c.exec("SAVEPOINT page"));
                    auto r = write_page_rows(c, *f, nullptr, &fc, now, true);
                    if (!r) {
                        (void)c.exec("ROLLBACK TO page");
                        // The page's changes to the fragment map went with it.
                        fc.valid = false;
                    }
                    (void)c.exec("RELEASE page");
                    return r;
                }() : std::unexpected(f.error());
                if (!counts) {
                    MAVO_LOG_WARN(kIndexIngestLog, "wiki upsert_page error for {}: {}", path.string(), counts.error().display());
                    ++res.errors;
                    continue;
                }
                ++res.updated;
                res.blocks += counts->blocks;
                res.refs += counts->refs;
            }
            const std::int64_t seq = refs_seq(c);
            if (auto r = txn.commit(); !r) return fail(r.error());
            if (fc.valid) fc.seq = seq;
        }
        // Writers waiting for the index go first.
        const auto pause_start = std::chrono::steady_clock::now();
        for (;;) {
            const auto t = std::chrono::steady_clock::now();
            const bool busy = fc.waiting.load() > 0 ||
                              t.time_since_epoch().count() - pool_->last_busy_wait_ns() <
                                  std::chrono::nanoseconds(std::chrono::milliseconds(5)).count();
            if (!busy || t - pause_start > std::chrono::seconds(2)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Pages whose file is gone (or is no page of this wiki any more).
    TRY_LET(gone, unseen_pages(*this, seen, unreadable));
    for (const auto& id : gone) {
        std::error_code ec;
        if (fs::symlink_status(root_ / id, ec).type() == fs::file_type::regular && validate_page_path(id) &&
            resolve_in_root(root_, id))
            continue;
        TRY(remove_page_id(*this, id));
        ++res.deleted;
    }
    if (res.deleted > 0) TRY(retry_duplicates(*this));
    // Full-text rows left without their block (none, unless something
    // wrote the table behind the index's back).
    {
        TRY_LET(conn, connection());
        auto n = conn->prepare("SELECT (SELECT COUNT(*) FROM fts) - (SELECT COUNT(*) FROM blocks)");
        if (!n) return std::unexpected(n.error());
        auto row = n->step();
        if (!row) return std::unexpected(row.error());
        const bool stray = *row && n->int64(0) != 0;
        if (*row) (void)n->step();
        if (stray) TRY(conn->exec("DELETE FROM fts WHERE block_id NOT IN (SELECT id FROM blocks)"));
    }
    return res;
}

}  // namespace mavo_ai_core::wiki

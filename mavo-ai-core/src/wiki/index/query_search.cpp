// Block search, unified search, the review queue and history and the
// property query. Reads only; no transaction.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_base/text/utf8.hpp"
#include "query_rows.hpp"
#include "rank.hpp"

namespace mavo_ai_core::wiki {

using namespace index;

namespace query {

std::expected<std::string, WikiError> block_verification(Connection& c, const std::string& block_id) {
    auto s = c.prepare("SELECT verification FROM block_meta WHERE block_id = ?");
    if (!s) return std::unexpected(s.error());
    s->bind(1, block_id);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row || s->is_null(0)) return std::string("unreviewed");
    return s->text(0);
}

bool is_review_risk(std::string_view v) { return v == "flagged" || v == "rejected"; }

namespace {

std::expected<std::int64_t, WikiError> count_of(Connection& c, const std::string& sql, const std::string& arg) {
    auto s = c.prepare(sql);
    if (!s) return std::unexpected(s.error());
    s->bind(1, arg);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return 0;
    std::int64_t n = s->int64(0);
    (void)s->step();
    return n;
}

std::expected<SearchHit, WikiError> make_search_hit(Connection& c, Block block, std::string page_title,
                                                    std::optional<std::string> page_kind, double score) {
    SearchHit h;
    {
        auto s = c.prepare(
            "SELECT content FROM blocks WHERE page_id = ? AND kind = 'heading' AND position < ? AND depth <= ? "
            "ORDER BY position DESC LIMIT 1");
        if (!s) return std::unexpected(s.error());
        s->bind(1, block.page_id).bind(2, block.position).bind(3, block.depth);
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (*row) {
            h.parent_heading = s->text(0);
            (void)s->step();
        }
    }
    auto props = count_of(c, "SELECT COUNT(*) FROM properties WHERE block_id = ?", block.id);
    if (!props) return std::unexpected(props.error());
    auto refs = count_of(c, "SELECT COUNT(*) FROM refs WHERE src_block = ?", block.id);
    if (!refs) return std::unexpected(refs.error());
    auto v = block_verification(c, block.id);
    if (!v) return std::unexpected(v.error());
    h.props_count = static_cast<std::uint32_t>(*props);
    h.refs_count = static_cast<std::uint32_t>(*refs);
    h.verification = std::move(*v);
    h.review_risk = is_review_risk(h.verification);
    h.src_line = block.src_line;
    h.block = std::move(block);
    h.page_title = std::move(page_title);
    h.page_kind = std::move(page_kind);
    h.score = score;
    return h;
}

std::string trim_ws(std::string_view s) { return std::string(mavo_base::text::trim(s)); }

std::vector<Block> no_blocks() { return {}; }

}  // namespace

}  // namespace query

namespace {

// A failure of the full-text match that comes from the user's text reads as
// a message about the search, not as a database fault.
WikiError search_error(const WikiError& e, std::string_view text) {
    if (e.text.find("fts5") != std::string::npos || e.text.find("syntax error") != std::string::npos)
        return WikiError::other(fmt::format("cannot search for {}: {}", text, e.text));
    return e;
}

// The hits of `sql` (rows of blocks with page_title, page_kind and, for a
// full-text search, score), read whole before each is completed.
std::expected<std::vector<SearchHit>, WikiError> read_hits(Connection& c, Stmt& s, bool scored) {
    std::vector<std::tuple<Block, std::string, std::optional<std::string>, double>> found;
    for (;;) {
        auto row = s.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto b = block_from_row(s);
        if (!b) return std::unexpected(b.error());
        auto title = rows::text(s, "page_title");
        if (!title) return std::unexpected(WikiError::sqlite("invalid column type for page_title"));
        double score = 0;
        if (scored) {
            int sc = s.column_index("score");
            if (sc >= 0) {
                int t = s.column_type(sc);
                if (t == SQLITE_FLOAT || t == SQLITE_INTEGER) score = s.real(sc);
            }
        }
        int pk = s.column_index("page_kind");
        std::optional<std::string> page_kind;
        if (pk >= 0 && !s.is_null(pk)) {
            auto t = rows::text(s, pk);
            if (!t) return std::unexpected(WikiError::sqlite("invalid column type for page_kind"));
            page_kind = std::move(*t);
        }
        found.emplace_back(std::move(*b), std::move(*title), std::move(page_kind), score);
    }
    std::vector<SearchHit> out;
    for (auto& [b, title, kind, score] : found) {
        auto hit = query::make_search_hit(c, std::move(b), std::move(title), std::move(kind), score);
        if (!hit) return std::unexpected(hit.error());
        out.push_back(std::move(*hit));
    }
    return out;
}

// The rowids of the blocks that may hold a text with punctuation marks:
// those holding all its marks (first value, as punct_marks gives them) and
// those on a page whose title holds the text (second value, lower case).
constexpr const char* kPunctCandidates =
    "SELECT rowid FROM fts_punct WHERE fts_punct MATCH ? "
    "UNION SELECT rowid FROM blocks WHERE page_id IN (SELECT id FROM pages WHERE instr(lower(title), ?) > 0)";

// Blocks by their filters alone, newest first; `literals` (lower case) must
// each be in the block's text or its page's title.
std::expected<std::vector<SearchHit>, WikiError> search_filtered(Connection& c, const SearchQuery& q,
                                                                 const std::vector<std::string>& literals) {
    std::vector<std::string> conds;
    std::vector<std::variant<std::string, const std::vector<bool>*>> params;
    if (q.kind) {
        conds.push_back("b.kind = ?");
        params.emplace_back(std::string(text_of(*q.kind)));
    }
    if (q.page_kind) {
        conds.push_back("p.kind = ?");
        params.emplace_back(*q.page_kind);
    }
    if (q.property) {
        if (q.property->value) {
            conds.push_back("b.id IN (SELECT block_id FROM properties WHERE key = ? AND value = ?)");
            params.emplace_back(q.property->key);
            params.emplace_back(*q.property->value);
        } else {
            conds.push_back("b.id IN (SELECT block_id FROM properties WHERE key = ?)");
            params.emplace_back(q.property->key);
        }
    }
    if (q.tags)
        for (const auto& t : *q.tags) {
            conds.push_back("b.id IN (SELECT src_block FROM refs WHERE kind = 'tag' AND target = ?)");
            params.emplace_back(t);
        }
    // Only blocks holding every punctuation mark and pair of a text, or on a
    // page whose title holds it, can hold it. Few such blocks are read and
    // sorted; when most blocks are such (a mark in every other sentence),
    // blocks are read newest first along the time index, each checked
    // against the set, and the reading stops at the answer's length.
    std::vector<std::shared_ptr<const std::vector<bool>>> sets;
    std::optional<std::pair<std::size_t, std::size_t>> fewest;  // blocks, literal
    for (std::size_t k = 0; k < literals.size(); ++k) {
        const std::string marks = punct_marks(literals[k]);
        if (marks.empty()) continue;
        auto set = filter_rowids(c, kPunctCandidates, {marks, literals[k]});
        if (!set) return std::unexpected(set.error());
        const auto n = static_cast<std::size_t>(std::count((*set)->begin(), (*set)->end(), true));
        if (!fewest || n < fewest->first) fewest = std::pair{n, k};
        conds.push_back(std::string(kRowidInFunction) + "(b.rowid, ?)");
        params.emplace_back((*set).get());
        sets.push_back(std::move(*set));
    }
    constexpr std::size_t kReadAll = 2000;
    if (fewest && fewest->first <= kReadAll) {
        conds.push_back(std::string("b.rowid IN (") + kPunctCandidates + ")");
        params.emplace_back(punct_marks(literals[fewest->second]));
        params.emplace_back(literals[fewest->second]);
    }
    for (const auto& l : literals) {
        conds.push_back("instr(lower(b.content || char(10) || p.title), ?) > 0");
        params.emplace_back(l);
    }
    std::string where;
    for (std::size_t i = 0; i < conds.size(); ++i) where += (i ? " AND " : "WHERE ") + conds[i];
    const std::string sql = "SELECT b.*, p.title AS page_title, p.kind AS page_kind\nFROM blocks b\nJOIN pages p ON p.id = b.page_id\n" +
                            where + "\nORDER BY b.updated_at DESC\nLIMIT ?";
    auto s = c.prepare(sql);
    if (!s) return std::unexpected(s.error());
    int i = 1;
    for (const auto& p : params) {
        if (const auto* text = std::get_if<std::string>(&p)) s->bind(i++, *text);
        else bind_rowid_set(*s, i++, std::get<const std::vector<bool>*>(p));
    }
    s->bind(i, q.limit.value_or(50));
    return read_hits(c, *s, false);
}

}  // namespace

std::expected<std::vector<SearchHit>, WikiError> WikiIndex::search(const SearchQuery& q) {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    Connection& c = **conn;
    if (!q.fts) return search_filtered(c, q, {});
    // One state of the index for the ranking's row lengths and the search.
    auto txn = Transaction::begin(c, false);
    if (!txn) return std::unexpected(txn.error());
    if (auto r = refresh_rank_lengths(c); !r) return std::unexpected(r.error());
    const std::uint32_t limit = q.limit.value_or(50);
    // The text goes to FTS5 as given: its query syntax is the caller's.
    // FTS5 ranks and cuts first; joining every match before the sort made a
    // common word several times slower than the match itself. Every fts row
    // shares its block's rowid (triggers) and every block has its page.
    const std::string sql =
        "SELECT b.*, p.title AS page_title, p.kind AS page_kind, f.score AS score\n"
        "FROM (SELECT rowid AS r, " + std::string(kRankFunction) +
        "(fts) AS score FROM fts WHERE fts MATCH ? ORDER BY score LIMIT ?) f\n"
        "JOIN blocks b ON b.rowid = f.r\n"
        "JOIN pages  p ON p.id = b.page_id\n"
        "ORDER BY f.score";
    auto s = c.prepare(sql);
    if (!s) return std::unexpected(s.error());
    s->bind(1, *q.fts).bind(2, limit);
    return read_hits(c, *s, true);
}

namespace query {

namespace {

bool word_char(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

// Whether the full-text tokenizer keeps anything of `text`.
bool has_token(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return word_char(static_cast<unsigned char>(c)); });
}

// Whether the tokenizer drops characters of `text` that the user meant
// ("c++", "foo.bar"): such a word is also looked for as written.
bool has_dropped_chars(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return !word_char(static_cast<unsigned char>(c)) && c != ' '; });
}

std::string fts_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

bool has_cjk(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto c = mavo_base::text::next_char(text, pos);
        if (!c) {
            ++pos;
            continue;
        }
        const char32_t u = *c;
        if ((u >= 0x3040 && u <= 0x30FF) || (u >= 0x3400 && u <= 0x4DBF) || (u >= 0x4E00 && u <= 0x9FFF) ||
            (u >= 0xAC00 && u <= 0xD7AF) || (u >= 0xF900 && u <= 0xFAFF) || (u >= 0x20000 && u <= 0x3134F))
            return true;
    }
    return false;
}

ParsedSearch parse_search(std::string_view text) {
    struct Token {
        std::string text;
        bool phrase = false;
        bool op = false;
    };
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (std::isspace(c)) {
            ++i;
            continue;
        }
        if (c == '"') {
            const std::size_t close = text.find('"', i + 1);
            const std::size_t stop = close == std::string_view::npos ? text.size() : close;
            std::string inner(mavo_base::text::trim(text.substr(i + 1, stop - i - 1)));
            if (!inner.empty()) tokens.push_back({std::move(inner), true, false});
            i = close == std::string_view::npos ? text.size() : close + 1;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])) && text[j] != '"') ++j;
        std::string word(text.substr(i, j - i));
        const bool op = word == "OR" || word == "AND" || word == "NOT";
        tokens.push_back({std::move(word), false, op});
        i = j;
    }
    // An operator counts only between two terms; anywhere else it is a word.
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        if (!tokens[k].op) continue;
        const bool before = k > 0 && !tokens[k - 1].op;
        const bool after = k + 1 < tokens.size() && !tokens[k + 1].op;
        if (!before || !after) tokens[k].op = false;
    }
    // A term the tokenizer keeps nothing of cannot go to the full-text
    // match; with operators around it the query is read as plain words.
    ParsedSearch out;
    bool any_op = std::any_of(tokens.begin(), tokens.end(), [](const Token& t) { return t.op; });
    bool empty_term = std::any_of(tokens.begin(), tokens.end(),
                                  [](const Token& t) { return !t.op && !has_token(t.text); });
    if (any_op && empty_term) {
        for (auto& t : tokens) t.op = false;
        any_op = false;
    }
    out.page_groups.emplace_back();
    std::string pending;
    bool have_term = false;
    bool negate_next = false;
    for (const auto& t : tokens) {
        if (t.op) {
            if (t.text == "OR") out.page_groups.emplace_back();
            negate_next = t.text == "NOT";
            pending = t.text;
            continue;
        }
        std::string needle = rows::ascii_lower(t.text);
        bool prefix = false;
        if (!t.phrase && needle.size() > 1 && needle.back() == '*') {
            needle.pop_back();
            prefix = true;
        }
        if (negate_next) out.page_groups.back().excluded.push_back(needle);
        else out.page_groups.back().required.push_back(needle);
        if (has_cjk(needle)) {
            // The word tokenizer would need the whole run of characters;
            // the trigram table finds the term wherever it stands.
            (negate_next ? out.cjk_excluded : out.cjk).push_back(needle);
            negate_next = false;
            pending.clear();
            continue;
        }
        if (!any_op && !negate_next && !t.phrase && has_dropped_chars(prefix ? needle : t.text))
            out.literals.push_back(needle);
        negate_next = false;
        if (!has_token(needle)) {
            pending.clear();
            continue;
        }
        if (have_term) out.fts += " " + (pending.empty() ? std::string("AND") : pending) + " ";
        out.fts += fts_string(prefix ? std::string_view(t.text).substr(0, t.text.size() - 1) : std::string_view(t.text));
        if (prefix) out.fts += '*';
        have_term = true;
        pending.clear();
    }
    return out;
}

}  // namespace query


std::expected<SearchResults, WikiError> WikiIndex::search_unified(const UnifiedSearchQuery& q) {
    std::uint32_t limit = q.limit.value_or(50);
    limit = std::clamp<std::uint32_t>(limit, 1, 300);
    const std::string raw = query::trim_ws(q.fts.value_or(""));
    const query::ParsedSearch parsed = query::parse_search(raw);
    SearchResults out;
    const bool has_tags = q.tags && !q.tags->empty();
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    Connection& c = **conn;
    // One state of the index for pages, blocks and the ranking's row lengths.
    auto txn = Transaction::begin(c, false);
    if (!txn) return std::unexpected(txn.error());
    if (q.include_pages.value_or(true) && !q.kind && !q.property && !has_tags) {
        // Matched in the query on the same text the listing showed (title,
        // id and front matter), so no page past a cut is missed.
        std::string where;
        std::vector<std::string> params;
        if (q.page_kind) {
            where = "kind = ?";
            params.push_back(*q.page_kind);
        }
        std::string any;
        for (const auto& g : parsed.page_groups) {
            if (g.required.empty() && g.excluded.empty()) continue;
            std::string all;
            for (const auto& n : g.required) {
                all += std::string(all.empty() ? "" : " AND ") + "instr(lower(title || char(10) || id || char(10) || frontmatter), ?) > 0";
                params.push_back(n);
            }
            for (const auto& n : g.excluded) {
                all += std::string(all.empty() ? "" : " AND ") + "instr(lower(title || char(10) || id || char(10) || frontmatter), ?) = 0";
                params.push_back(n);
            }
            any += (any.empty() ? "(" : " OR (") + all + ")";
        }
        if (!any.empty()) where += (where.empty() ? "(" : " AND (") + any + ")";
        auto s = c.prepare("SELECT * FROM pages" + (where.empty() ? std::string() : " WHERE " + where) +
                           " ORDER BY id LIMIT ?");
        if (!s) return std::unexpected(s.error());
        int i = 1;
        for (const auto& p : params) s->bind(i++, p);
        s->bind(i, limit);
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            auto p = page_from_row(*s);
            if (!p) return std::unexpected(p.error());
            out.pages.push_back(std::move(*p));
        }
    }
    if (!q.include_blocks.value_or(true)) return out;
    const bool cjk_only = parsed.fts.empty() && !parsed.cjk.empty();
    if (raw.empty() || (parsed.fts.empty() && !cjk_only)) {
        if (!raw.empty() && parsed.literals.empty()) return out;
        // No words for the full-text index: filters alone (newest first), or
        // text the tokenizer keeps nothing of, looked for as written.
        SearchQuery bq;
        if (has_tags) bq.tags = q.tags;
        bq.property = q.property;
        bq.kind = q.kind;
        bq.page_kind = q.page_kind;
        bq.limit = limit;
        auto hits = search_filtered(c, bq, parsed.literals);
        if (!hits) return std::unexpected(hits.error());
        out.blocks = std::move(*hits);
        return out;
    }
    if (auto r = refresh_rank_lengths(c); !r) return std::unexpected(r.error());
    // Every condition inside the ranked full-text query: the cut to `limit`
    // comes after them, so no match is hidden behind rows that fail one.
    // A filter is the set of full-text rowids (each its block's rowid) it
    // lets through, read from the indexed tables once and kept while the
    // data stays the same (see filter_rowids); the full-text match stays
    // the driver (one match per listed rowid would redo the ranking's
    // per-search work for each).
    // Chinese terms: the trigram table matches those of three characters
    // or more; shorter ones are looked for by substring over its rows (each
    // one a block holding such characters). Without an English word they
    // drive the search themselves.
    std::string cjk_match, cjk_cond;
    std::vector<std::string> cjk_params;
    for (const auto& t : parsed.cjk) {
        std::string term = t;
        while (term.size() > 1 && term.back() == '*') term.pop_back();
        if (mavo_base::text::char_count(term) >= 3) {
            cjk_match += (cjk_match.empty() ? "" : " AND ") + query::fts_string(term);
        } else {
            cjk_cond += " AND instr(lower(content), ?) > 0";
            cjk_params.push_back(term);
        }
    }
    const std::string table = cjk_only ? "fts_cjk" : "fts";
    std::string cond;
    std::vector<std::string> params{cjk_only ? cjk_match : parsed.fts};
    std::vector<std::shared_ptr<const std::vector<bool>>> sets;
    auto filter = [&](const std::string& sql, std::vector<std::string> values) -> std::expected<void, WikiError> {
        auto set = filter_rowids(c, sql, values);
        if (!set) return std::unexpected(set.error());
        sets.push_back(std::move(*set));
        cond += std::string(" AND ") + kRowidInFunction + "(" + table + ".rowid, ?)";
        return {};
    };
    if (!parsed.cjk.empty() && !cjk_only) {
        std::vector<std::string> values;
        std::string sql = "SELECT rowid FROM fts_cjk WHERE 1";
        if (!cjk_match.empty()) {
            sql += " AND fts_cjk MATCH ?";
            values.push_back(cjk_match);
        }
        sql += cjk_cond;
        values.insert(values.end(), cjk_params.begin(), cjk_params.end());
        if (auto r = filter(sql, std::move(values)); !r) return std::unexpected(r.error());
    }
    if (q.kind)
        if (auto r = filter("SELECT rowid FROM blocks WHERE kind = ?", {std::string(text_of(*q.kind))}); !r)
            return std::unexpected(r.error());
    if (q.page_kind)
        if (auto r = filter("SELECT b.rowid FROM pages p JOIN blocks b ON b.page_id = p.id WHERE p.kind = ?",
                            {*q.page_kind});
            !r)
            return std::unexpected(r.error());
    if (q.property) {
        auto r = q.property->value
                     ? filter("SELECT b.rowid FROM properties pr JOIN blocks b ON b.id = pr.block_id "
                              "WHERE pr.key = ? AND pr.value = ?",
                              {q.property->key, *q.property->value})
                     : filter("SELECT b.rowid FROM properties pr JOIN blocks b ON b.id = pr.block_id WHERE pr.key = ?",
                              {q.property->key});
        if (!r) return std::unexpected(r.error());
    }
    if (has_tags)
        for (const auto& t : *q.tags) {
            std::string_view name = mavo_base::text::trim(t);
            while (!name.empty() && name.front() == '#') name.remove_prefix(1);
            // By the tag's name: the index on the kind alone holds a third
            // of all references.
            if (auto r = filter("SELECT b.rowid FROM refs r JOIN blocks b ON b.id = r.src_block "
                                "WHERE r.target = ? AND r.kind = 'tag'",
                                {std::string(name)});
                !r)
                return std::unexpected(r.error());
        }
    for (const auto& l : parsed.literals)
        if (const std::string marks = punct_marks(l); !marks.empty())
            if (auto r = filter(kPunctCandidates, {marks, l}); !r) return std::unexpected(r.error());
    // The text as written is checked on the best-ranked rows first, as they
    // come, until the answer is full: a phrase found in thousands of blocks
    // had the text of every one of them read. Without a word the trigram
    // table drives, which has no page titles.
    std::string literal_cond, ranked_cond;
    std::vector<std::string> ranked_params;
    for (const auto& l : parsed.literals) {
        (cjk_only ? literal_cond : ranked_cond) +=
            std::string(" AND EXISTS (SELECT 1 FROM blocks lb JOIN pages lp ON lp.id = lb.page_id WHERE lb.rowid = ") +
            (cjk_only ? "fts_cjk.rowid" : "m.r") + " AND instr(lower(lb.content || char(10) || lp.title), ?) > 0)";
        (cjk_only ? params : ranked_params).push_back(l);
    }
    for (const auto& l : parsed.cjk_excluded) {
        literal_cond += " AND instr(lower(" + table + ".content), ?) = 0";
        params.push_back(l);
    }
    std::string inner;
    if (!cjk_only) {
        inner = std::string("SELECT fts.rowid AS r, ") + kRankFunction + "(fts) AS score FROM fts WHERE fts MATCH ?" +
                cond + literal_cond + " ORDER BY score";
        // LIMIT -1 keeps the ranked rows a query of their own, read in order.
        inner = ranked_cond.empty() ? inner + " LIMIT ?"
                                    : "SELECT r, score FROM (" + inner + " LIMIT -1) m WHERE 1" + ranked_cond + " LIMIT ?";
        params.insert(params.end(), ranked_params.begin(), ranked_params.end());
    } else {
        // No word to rank by without a trigram match: earliest blocks first.
        const bool matched = !cjk_match.empty();
        inner = std::string("SELECT fts_cjk.rowid AS r, ") + (matched ? "bm25(fts_cjk)" : "0") +
                " AS score FROM fts_cjk WHERE " + (matched ? "fts_cjk MATCH ?" : "? = ''") + cjk_cond + cond +
                literal_cond + " ORDER BY score, fts_cjk.rowid LIMIT ?";
    }
    const std::string sql =
        "SELECT b.*, p.title AS page_title, p.kind AS page_kind, f.score AS score\n"
        "FROM (" + inner + ") f\n"
        "JOIN blocks b ON b.rowid = f.r\n"
        "JOIN pages  p ON p.id = b.page_id\n"
        "ORDER BY f.score";
    auto s = c.prepare(sql);
    if (!s) return std::unexpected(search_error(s.error(), raw));
    int i = 1;
    s->bind(i++, params[0]);
    if (cjk_only)
        for (const auto& p : cjk_params) s->bind(i++, p);
    for (const auto& set : sets) bind_rowid_set(*s, i++, set.get());
    for (std::size_t k = 1; k < params.size(); ++k) s->bind(i++, params[k]);
    s->bind(i, limit);
    auto hits = read_hits(c, *s, true);
    if (!hits) return std::unexpected(search_error(hits.error(), raw));
    out.blocks = std::move(*hits);
    return out;
}

std::expected<std::vector<Block>, WikiError> WikiIndex::review_queue(const std::optional<std::string>& status) {
    std::vector<std::string> ids;
    {
        auto conn = connection();
        if (!conn) return std::unexpected(conn.error());
        std::string sql;
        if (!status)
            sql =
                "SELECT b.id FROM blocks b LEFT JOIN block_meta m ON m.block_id = b.id "
                "WHERE m.block_id IS NULL OR m.verification != 'approved' ORDER BY b.updated_at DESC LIMIT 200";
        else if (*status == "unreviewed")
            sql =
                "SELECT b.id FROM blocks b LEFT JOIN block_meta m ON m.block_id = b.id "
                "WHERE m.block_id IS NULL OR m.verification = 'unreviewed' ORDER BY b.updated_at DESC LIMIT 200";
        else
            sql =
                "SELECT b.id FROM blocks b JOIN block_meta m ON m.block_id = b.id "
                "WHERE m.verification = ? ORDER BY b.updated_at DESC LIMIT 200";
        auto s = (*conn)->prepare(sql);
        if (!s) return std::unexpected(s.error());
        if (status && *status != "unreviewed") s->bind(1, *status);
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            if (auto id = rows::text(*s, 0)) ids.push_back(std::move(*id));
        }
    }
    std::vector<Block> out;
    for (const auto& id : ids) {
        auto b = get_block(id, false);
        if (!b) return std::unexpected(b.error());
        out.push_back(std::move(*b));
    }
    return out;
}

std::expected<std::vector<ReviewHistoryEntry>, WikiError> WikiIndex::review_history(const std::string& block_id) {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    auto s = (*conn)->prepare(
        "SELECT id, block_id, from_verification, to_verification, reviewed_by, reviewed_at, note, created_at "
        "FROM review_history WHERE block_id = ? ORDER BY reviewed_at DESC, id DESC LIMIT 50");
    if (!s) return std::unexpected(s.error());
    s->bind(1, block_id);
    std::vector<ReviewHistoryEntry> out;
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto id = rows::integer(*s, 0);
        auto bid = rows::text(*s, 1);
        auto from = rows::opt_text(*s, 2);
        auto to = rows::text(*s, 3);
        auto by = rows::opt_text(*s, 4);
        auto at = rows::integer(*s, 5);
        auto note = rows::opt_text(*s, 6);
        auto created = rows::integer(*s, 7);
        if (!id || !bid || !from || !to || !by || !at || !note || !created) continue;
        out.push_back({*id, std::move(*bid), std::move(*from), std::move(*to), std::move(*by), *at, std::move(*note),
                       *created});
    }
    return out;
}

std::expected<std::vector<Block>, WikiError> WikiIndex::query_properties(const std::vector<PropertyFilter>& filters) {
    if (filters.empty()) return query::no_blocks();
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    std::string where;
    std::vector<std::string> params;
    for (const auto& f : filters) {
        if (!where.empty()) where += " AND ";
        if (f.value) {
            where += "b.id IN (SELECT block_id FROM properties WHERE key = ? AND value = ?)";
            params.push_back(f.key);
            params.push_back(*f.value);
        } else {
            where += "b.id IN (SELECT block_id FROM properties WHERE key = ?)";
            params.push_back(f.key);
        }
    }
    auto s = (*conn)->prepare("SELECT b.* FROM blocks b WHERE " + where + " ORDER BY b.updated_at DESC LIMIT 200");
    if (!s) return std::unexpected(s.error());
    int i = 1;
    for (const auto& p : params) s->bind(i++, p);
    std::vector<Block> out;
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto b = block_from_row(*s);
        if (!b) continue;
        auto full = get_block(b->id, false);
        if (!full) return std::unexpected(full.error());
        out.push_back(std::move(*full));
    }
    return out;
}

}  // namespace mavo_ai_core::wiki

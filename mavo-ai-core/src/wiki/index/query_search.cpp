// Block search, unified search, the review queue and history and the
// property query. Reads only; no transaction.

#include <algorithm>
#include <cmath>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_base/text/utf8.hpp"
#include "query_rows.hpp"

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

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

std::vector<Block> no_blocks() { return {}; }

}  // namespace

bool unified_hit_matches(WikiIndex& ix, const SearchHit& hit, const UnifiedSearchQuery& q, const std::string& needle) {
    if (q.kind && hit.block.kind != *q.kind) return false;
    if (q.page_kind) {
        auto p = ix.get_page(hit.block.page_id);
        if (!p || !p->kind || text_of(*p->kind) != *q.page_kind) return false;
    }
    if (!needle.empty()) {
        std::string hay = rows::ascii_lower(hit.page_title + "\n" + hit.block.page_id + "\n" + hit.block.id + "\n" +
                                            hit.block.content);
        if (!contains(hay, needle)) return false;
    }
    const bool want_tags = q.tags && !q.tags->empty();
    if (!q.property && !want_tags) return true;
    auto b = ix.get_block(hit.block.id, false);
    if (!b) return false;
    if (q.property) {
        bool found = std::any_of(b->properties.begin(), b->properties.end(), [&](const Property& p) {
            return p.first == q.property->key && (!q.property->value || p.second == *q.property->value);
        });
        if (!found) return false;
    }
    if (want_tags) {
        for (const auto& t : *q.tags) {
            std::string_view name = mavo_base::text::trim(t);
            while (!name.empty() && name.front() == '#') name.remove_prefix(1);
            bool found = std::any_of(b->refs.begin(), b->refs.end(),
                                     [&](const Ref& r) { return r.kind == RefKind::Tag && r.target == name; });
            if (!found) return false;
        }
    }
    return true;
}

}  // namespace query

std::expected<std::vector<SearchHit>, WikiError> WikiIndex::search(const SearchQuery& q) {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    Connection& c = **conn;
    const std::uint32_t limit = q.limit.value_or(50);
    const bool fts = q.fts.has_value();
    std::string sql;
    std::vector<std::string> params;
    if (fts) {
        // The text goes to FTS5 as given: its query syntax is the caller's.
        // FTS5 ranks and cuts first; joining every match before the sort
        // made a common word several times slower than the match itself.
        // Every fts row has its block (triggers) and every block its page,
        // so the rows are those of joining first.
        sql =
            "SELECT b.*, p.title AS page_title, p.kind AS page_kind, f.score AS score\n"
            "FROM (SELECT block_id, bm25(fts) AS score FROM fts WHERE fts MATCH ? ORDER BY score LIMIT ?) f\n"
            "JOIN blocks b ON b.id = f.block_id\n"
            "JOIN pages  p ON p.id = b.page_id\n"
            "ORDER BY f.score";
        params.push_back(*q.fts);
    } else {
        std::vector<std::string> conds;
        if (q.kind) {
            conds.push_back("b.kind = ?");
            params.emplace_back(text_of(*q.kind));
        }
        if (q.page_kind) {
            conds.push_back("p.kind = ?");
            params.push_back(*q.page_kind);
        }
        if (q.property) {
            if (q.property->value) {
                conds.push_back("b.id IN (SELECT block_id FROM properties WHERE key = ? AND value = ?)");
                params.push_back(q.property->key);
                params.push_back(*q.property->value);
            } else {
                conds.push_back("b.id IN (SELECT block_id FROM properties WHERE key = ?)");
                params.push_back(q.property->key);
            }
        }
        if (q.tags)
            for (const auto& t : *q.tags) {
                conds.push_back("b.id IN (SELECT src_block FROM refs WHERE kind = 'tag' AND target = ?)");
                params.push_back(t);
            }
        std::string where;
        for (std::size_t i = 0; i < conds.size(); ++i) where += (i ? " AND " : "WHERE ") + conds[i];
        sql = "SELECT b.*, p.title AS page_title, p.kind AS page_kind\nFROM blocks b\nJOIN pages p ON p.id = b.page_id\n" +
              where + "\nORDER BY b.updated_at DESC\nLIMIT ?";
    }
    auto s = c.prepare(sql);
    if (!s) return std::unexpected(s.error());
    int i = 1;
    for (const auto& p : params) s->bind(i++, p);
    s->bind(i, limit);
    std::vector<SearchHit> out;
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto b = block_from_row(*s);
        if (!b) return std::unexpected(b.error());
        auto title = rows::text(*s, "page_title");
        if (!title) return std::unexpected(WikiError::sqlite("invalid column type for page_title"));
        double score = 0;
        if (fts) {
            int sc = s->column_index("score");
            if (sc >= 0) {
                int t = s->column_type(sc);
                if (t == SQLITE_FLOAT || t == SQLITE_INTEGER) score = s->real(sc);
            }
        }
        int pk = s->column_index("page_kind");
        std::optional<std::string> page_kind;
        if (pk >= 0 && !s->is_null(pk)) {
            auto t = rows::text(*s, pk);
            if (!t) return std::unexpected(WikiError::sqlite("invalid column type for page_kind"));
            page_kind = std::move(*t);
        }
        auto hit = query::make_search_hit(c, std::move(*b), std::move(*title), std::move(page_kind), score);
        if (!hit) return std::unexpected(hit.error());
        out.push_back(std::move(*hit));
    }
    return out;
}

std::expected<SearchResults, WikiError> WikiIndex::search_unified(const UnifiedSearchQuery& q) {
    std::uint32_t limit = q.limit.value_or(50);
    limit = std::clamp<std::uint32_t>(limit, 1, 300);
    const std::string needle = rows::ascii_lower(query::trim_ws(q.fts.value_or("")));
    SearchResults out;
    const bool has_tags = q.tags && !q.tags->empty();
    if (q.include_pages.value_or(true) && !q.kind && !q.property && !has_tags) {
        auto pages = list_pages();
        if (!pages) return std::unexpected(pages.error());
        for (auto& p : *pages) {
            if (out.pages.size() >= limit) break;
            if (q.page_kind && (!p.kind || text_of(*p.kind) != *q.page_kind)) continue;
            if (!needle.empty()) {
                std::string fm = mavo_base::json::to_text(p.frontmatter);
                std::string hay = rows::ascii_lower(p.title + "\n" + p.id + "\n" + fm);
                if (!query::contains(hay, needle)) continue;
            }
            out.pages.push_back(std::move(p));
        }
    }
    if (q.include_blocks.value_or(true)) {
        SearchQuery bq;
        if (q.fts && !query::trim_ws(*q.fts).empty()) bq.fts = q.fts;
        if (has_tags) bq.tags = q.tags;
        bq.property = q.property;
        bq.kind = q.kind;
        bq.page_kind = q.page_kind;
        bq.limit = std::min<std::uint32_t>(std::max<std::uint32_t>(limit * 4, 50), 300);
        auto hits = search(bq);
        if (!hits) return std::unexpected(hits.error());
        for (auto& h : *hits) {
            if (out.blocks.size() >= limit) break;
            if (query::unified_hit_matches(*this, h, q, needle)) out.blocks.push_back(std::move(h));
        }
    }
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
            if (!row || !*row) break;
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
        if (!row || !*row) break;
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
        if (!row || !*row) break;
        auto b = block_from_row(*s);
        if (!b) continue;
        auto full = get_block(b->id, false);
        if (!full) return std::unexpected(full.error());
        out.push_back(std::move(*full));
    }
    return out;
}

}  // namespace mavo_ai_core::wiki

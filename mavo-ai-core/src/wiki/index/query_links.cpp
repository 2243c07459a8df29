// Backlinks, the link graph and the neighbourhood of a page or block.

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_set>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_base/text/lines.hpp"
#include "mavo_base/text/utf8.hpp"
#include "query_rows.hpp"

namespace mavo_ai_core::wiki {

using namespace index;

namespace query {

namespace {

// Expects a query with one placeholder, for the page id, and one number as its result. The number
// is read before the second step, which runs the statement to its end.
std::expected<std::int64_t, WikiError> count_one(Connection& c, const char* sql, const std::string& page_id) {
    auto s = c.prepare(sql);
    if (!s) return std::unexpected(s.error());
    s->bind(1, page_id);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return 0;
    std::int64_t n = s->int64(0);
    (void)s->step();
    return n;
}

}  // namespace

// Returns one word for the page, not numbers: the most pressing state any of its blocks is in. One
// rejected block among five unreviewed ones gives "rejected". A page without blocks comes out as
// "approved", since no query finds anything.
std::expected<std::string, WikiError> page_review_counts(Connection& c, const std::string& page_id) {
    static const char* const sqls[] = {
        "SELECT COUNT(*) FROM blocks b JOIN block_meta m ON m.block_id = b.id "
        "WHERE b.page_id = ? AND m.verification = 'flagged'",
        "SELECT COUNT(*) FROM blocks b JOIN block_meta m ON m.block_id = b.id "
        "WHERE b.page_id = ? AND m.verification = 'rejected'",
        "SELECT COUNT(*) FROM blocks b LEFT JOIN block_meta m ON m.block_id = b.id "
        "WHERE b.page_id = ? AND (m.block_id IS NULL OR m.verification = 'unreviewed')",
    };
    // Matches `sqls` by position, and that order is the precedence. The third query uses a LEFT
    // JOIN because a block without a block_meta row counts as unreviewed; an inner join would lose
    // it.
    static const char* const words[] = {"flagged", "rejected", "unreviewed"};
    for (int i = 0; i < 3; ++i) {
        auto n = count_one(c, sqls[i], page_id);
        if (!n) return std::unexpected(n.error());
        // Stops at the first state found, so the later queries are not run for a page that has
        // flagged blocks.
        if (*n > 0) return std::string(words[i]);
    }
    return std::string("approved");
}

// Adds a node for `target` to `nodes`, trying it as a page, then as a block, and last as a bare
// name. Success means that a node with this id is in the list, whether it was added now or before.
std::expected<void, WikiError> graph_node_for_target(Connection& c, std::vector<GraphNode>& nodes,
                                                     const std::string& target, std::string_view hint) {
    // Keeps ids unique within the list, so callers may pass the same target repeatedly. The search
    // is linear, and graph calls this twice for each edge, so its cost grows with nodes times
    // edges.
    if (std::any_of(nodes.begin(), nodes.end(), [&](const GraphNode& n) { return n.id == target; })) return {};
    if (auto s = c.prepare("SELECT title, COALESCE(kind, 'page') FROM pages WHERE id = ?")) {
        s->bind(1, target);
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (*row) {
            // Copied out while the row is current, because the statement is stepped to its end
            // before the review query runs.
            std::string title = s->text(0), kind = s->text(1);
            (void)s->step();
            auto word = page_review_counts(c, target);
            if (!word) return std::unexpected(word.error());
            bool risk = is_review_risk(*word);
            nodes.push_back({target, std::move(title), std::move(kind), std::move(*word), risk});
            return {};
        }
    }
    if (auto s = c.prepare("SELECT content, kind FROM blocks WHERE id = ?")) {
        s->bind(1, target);
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (*row) {
            std::string content = s->text(0), kind = s->text(1);
            (void)s->step();
            auto v = block_verification(c, target);
            if (!v) return std::unexpected(v.error());
            // A block has no title, so the start of its content serves as label, cut to 42
            // characters; an empty block shows its id.
            std::string label =
                content.empty() ? target : std::string(mavo_base::text::truncate_chars(content, 42));
            bool risk = is_review_risk(*v);
            nodes.push_back({target, std::move(label), std::move(kind), std::move(*v), risk});
            return {};
        }
    }
    // Neither a page nor a block of the index: a tag, an image or an unresolved link. The hint,
    // which is the kind of the edge that led here, picks between the words, and there is no review
    // state to give.
    std::string kind = hint == "tag" ? "tag" : hint == "media" ? "media" : "target";
    nodes.push_back({target, target, std::move(kind), std::nullopt, false});
    return {};
}

}  // namespace query

// `target` may be a page id or a block id. The rows come without an ORDER BY, so callers should
// not count on their order.
std::expected<std::vector<Backlink>, WikiError> WikiIndex::backlinks(const std::string& target) {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    auto s = (*conn)->prepare(
        "SELECT r.kind AS r_kind, r.raw_text AS r_raw, b.*, p.title AS page_title FROM refs r "
        "JOIN blocks b ON b.id = r.src_block JOIN pages  p ON p.id = b.page_id "
        "WHERE r.target = ? OR r.target LIKE ?");
    if (!s) return std::unexpected(s.error());
    // The second pattern finds references stored as page, "#" and block id: for "b-x1" it is
    // "%#b-x1", which matches "notes/a.md#b-x1".
    s->bind(1, target).bind(2, "%#" + target);
    std::vector<Backlink> out;
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        // Read by alias, because `b.*` brings in a `kind` column of its own that belongs to the
        // block and not to the reference.
        auto kind = rows::text(*s, "r_kind");
        auto raw = rows::text(*s, "r_raw");
        auto title = rows::text(*s, "page_title");
        auto b = block_from_row(*s);
        // A malformed row fails the whole call here, where graph and neighbors pass over such
        // rows.
        if (!kind || !raw || !title) return std::unexpected(WikiError::sqlite("invalid column type in backlink row"));
        if (!b) return std::unexpected(b.error());
        out.push_back({std::move(*b), std::move(*title), parse_ref_kind(*kind).value_or(RefKind::BlockRef),
                       std::move(*raw)});
    }
    return out;
}

std::expected<WikiGraph, WikiError> WikiIndex::graph(const std::optional<std::string>& scope) {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    Connection& c = **conn;
    // The scope is a prefix of page ids: "notes/" becomes "notes/%". An absent or empty scope
    // matches every page.
    const std::string pattern = scope && !scope->empty() ? *scope + "%" : "%";
    WikiGraph g;
    {
        // The first 300 pages by id. The finished graph may have more nodes than that, since the
        // ends of the edges are added later.
        auto s = c.prepare("SELECT id, title, COALESCE(kind, 'page') FROM pages WHERE id LIKE ? ORDER BY id LIMIT 300");
        if (!s) return std::unexpected(s.error());
        s->bind(1, pattern);
        // Read the rows first: the review word runs statements of its own.
        std::vector<std::array<std::string, 3>> pages;
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            auto id = rows::text(*s, 0), title = rows::text(*s, 1), kind = rows::text(*s, 2);
            if (!id || !title || !kind) continue;
            pages.push_back({std::move(*id), std::move(*title), std::move(*kind)});
        }
        for (auto& [id, title, kind] : pages) {
            auto word = query::page_review_counts(c, id);
            // A page whose review word cannot be worked out is left out at this point. If an edge
            // names it, the last loop tries again, and there a failure ends the call.
            if (!word) continue;
            bool risk = query::is_review_risk(*word);
            g.nodes.push_back({id, title, kind, std::move(*word), risk});
        }
    }
    {
        // Edges run from the page that holds the reference, not from the block; the block id
        // travels along as a detail of the edge. That is why page_id is selected twice, once as
        // the source and once as the page. Two references to one target give two edges.
        auto s = c.prepare(
            "SELECT b.page_id, r.target, r.kind, r.raw_text, b.id, b.page_id, b.src_line FROM refs r "
            "JOIN blocks b ON b.id = r.src_block WHERE b.page_id LIKE ? ORDER BY b.page_id LIMIT 600");
        if (!s) return std::unexpected(s.error());
        s->bind(1, pattern);
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            auto src = rows::text(*s, 0), target = rows::text(*s, 1), kind = rows::text(*s, 2);
            auto raw = rows::opt_text(*s, 3), bid = rows::opt_text(*s, 4), page = rows::opt_text(*s, 5);
            auto line = rows::integer(*s, 6);
            if (!src || !target || !kind || !raw || !bid || !page || !line) continue;
            g.edges.push_back({std::move(*src), std::move(*target), std::move(*kind), std::move(*raw), std::move(*bid),
                               std::move(*page), static_cast<std::uint32_t>(*line)});
        }
    }
    // Ensures that both ends of an edge have a node. Targets outside the scope, tags and images
    // get theirs here, as do source pages beyond the first 300. It runs after the edge statement
    // has gone out of scope, since the helper prepares statements of its own.
    for (const auto& e : g.edges) {
        if (auto r = query::graph_node_for_target(c, g.nodes, e.source, ""); !r) return std::unexpected(r.error());
        if (auto r = query::graph_node_for_target(c, g.nodes, e.target, e.kind); !r)
            return std::unexpected(r.error());
    }
    return g;
}

// A breadth-first walk from `id`, following references in both directions and going from a page to
// its blocks. Closer nodes are therefore added first, and when the node limit is hit it is the
// distant ones that are missing.
std::expected<WikiGraph, WikiError> WikiIndex::neighbors(const std::string& id, std::optional<std::uint32_t> depth_arg,
                                                         std::optional<std::uint32_t> limit_arg) {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    Connection& c = **conn;
    // Out-of-range limits are pulled in and not refused: 5 becomes 10, 1000 becomes 300, and no
    // limit means 120.
    const std::size_t node_limit = limit_arg ? std::clamp<std::uint32_t>(*limit_arg, 10, 300) : 120;
    // No depth means 2, 0 is raised to 1 and 9 is lowered to 4, so the start is expanded at least
    // once.
    const std::uint32_t depth = !depth_arg ? 2 : *depth_arg == 0 ? 1 : std::min<std::uint32_t>(*depth_arg, 4);
    WikiGraph g;
    // Ids are entered when first met, not when expanded. That keeps an id from being queued twice,
    // and lets the walk end where links form a circle.
    std::unordered_set<std::string> seen;
    std::deque<std::pair<std::string, std::uint32_t>> queue;
    // The start gets a node even when the index does not know it; it then appears as a plain
    // "target".
    if (auto r = query::graph_node_for_target(c, g.nodes, id, ""); !r) return std::unexpected(r.error());
    seen.insert(id);
    queue.emplace_back(id, 0);
    while (!queue.empty()) {
        // Moved into locals of its own before pop_front destroys the element.
        auto [cur, level] = std::move(queue.front());
        queue.pop_front();
        // With a depth of 2, levels 0 and 1 are expanded, and what is found at level 2 is shown
        // but not followed. Once the limit is reached the remaining queue drains without further
        // queries.
        if (level >= depth || g.nodes.size() >= node_limit) continue;
        std::vector<GraphEdge> edges;
        // Tells a page from a block by the look of the id, without a lookup. For an id that merely
        // looks like a page the query finds no blocks and adds nothing.
        if (cur.ends_with(".md") || cur.find('/') != std::string::npos) {
            if (auto s = c.prepare("SELECT b.id FROM blocks b WHERE b.page_id = ? ORDER BY b.position LIMIT 80")) {
                s->bind(1, cur);
                for (;;) {
                    auto row = s->step();
                    if (!row) return std::unexpected(row.error());
                    if (!*row) break;
                    auto bid = rows::text(*s, 0);
                    if (!bid) continue;
                    // This edge stands for no reference in the text, so it has no raw text, source
                    // block or line.
                    edges.push_back({cur, std::move(*bid), "contains", std::nullopt, std::nullopt, cur, std::nullopt});
                }
            } else {
                return std::unexpected(s.error());
            }
        }
        {
            // Outgoing references are stored by block, so a page id normally finds none here. What
            // a page links to is reached through its blocks, one level further on.
            auto s = c.prepare(
                "SELECT r.target, r.kind, r.raw_text, b.page_id, b.src_line FROM refs r "
                "JOIN blocks b ON b.id = r.src_block WHERE r.src_block = ? ORDER BY r.kind LIMIT 100");
            if (!s) return std::unexpected(s.error());
            s->bind(1, cur);
            for (;;) {
                auto row = s->step();
                if (!row) return std::unexpected(row.error());
                if (!*row) break;
                auto target = rows::text(*s, 0), kind = rows::text(*s, 1);
                auto raw = rows::opt_text(*s, 2), page = rows::opt_text(*s, 3);
                auto line = rows::integer(*s, 4);
                if (!target || !kind || !raw || !page || !line) continue;
                edges.push_back({cur, std::move(*target), std::move(*kind), std::move(*raw), cur, std::move(*page),
                                 static_cast<std::uint32_t>(*line)});
            }
        }
        {
            // Incoming references, by the exact target or by the part after "#". The edge is given
            // `cur` as its target in either case, so a reference stored as "notes/a.md#b-x1" joins
            // the node "b-x1" and not a second one.
            auto s = c.prepare(
                "SELECT r.src_block, r.kind, r.raw_text, b.page_id, b.src_line FROM refs r "
                "JOIN blocks b ON b.id = r.src_block WHERE r.target = ? OR r.target LIKE ? ORDER BY r.kind LIMIT 100");
            if (!s) return std::unexpected(s.error());
            s->bind(1, cur).bind(2, "%#" + cur);
            for (;;) {
                auto row = s->step();
                if (!row) return std::unexpected(row.error());
                if (!*row) break;
                auto src = rows::text(*s, 0), kind = rows::text(*s, 1);
                auto raw = rows::opt_text(*s, 2), page = rows::opt_text(*s, 3);
                auto line = rows::integer(*s, 4);
                if (!src || !kind || !raw || !page || !line) continue;
                // A copy, because the id serves both as the source of the edge and as its source
                // block, and `src` is moved from in the same call.
                std::string src_block = *src;
                edges.push_back({std::move(*src), cur, std::move(*kind), std::move(*raw), std::move(src_block),
                                 std::move(*page), static_cast<std::uint32_t>(*line)});
            }
        }
        for (auto& e : edges) {
            // Both values have to be taken before the edge is moved into the graph on the line
            // after them.
            std::string other = e.source == cur ? e.target : e.source;
            std::string kind = e.kind;
            g.edges.push_back(std::move(e));
            // The edge has been kept by now, so a link back to a known node still shows; it just
            // leads to no new node or visit.
            if (!seen.insert(other).second) continue;
            // Past the limit the edge stays but its far end gets no node, so a reader of `g.edges`
            // must not expect to find each id in `g.nodes`. Testing before each addition keeps the
            // node count from exceeding the limit.
            if (g.nodes.size() >= node_limit) continue;
            if (auto r = query::graph_node_for_target(c, g.nodes, other, kind); !r) return std::unexpected(r.error());
            queue.emplace_back(std::move(other), level + 1);
        }
    }
    return g;
}

}  // namespace mavo_ai_core::wiki

/*
 * Answers reads of the index: the page list, one page, one block with what belongs to it, and a
 * page's outline as a tree. The two trees are built differently: get_block asks for children level
 * by level, while outline reads the page's blocks with one query and links them in memory by
 * parent id. Both work without recursion and are bounded, and say in a block's note when something
 * was left out.
 */
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mavo_ai_core/wiki/index/index.hpp"

namespace mavo_ai_core::wiki {

using namespace index;

namespace {

// Gives direct children only, in sibling order. A leaf gives an empty list; one row that cannot be
// mapped fails the whole call.
std::expected<std::vector<Block>, WikiError> child_rows(Connection& c, const std::string& parent) {
    std::vector<Block> kids;
    auto s = c.prepare("SELECT * FROM blocks WHERE parent_id = ? ORDER BY position");
    if (!s) return std::unexpected(s.error());
    s->bind(1, parent);
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto b = block_from_row(*s);
        if (!b) return std::unexpected(b.error());
        kids.push_back(std::move(*b));
    }
    return kids;
}

// The sub-tree below `top`, read level by level without recursion and cut
// below kSubtreeDepth levels: a list nested thousands deep would otherwise
// exhaust the stack of whoever walks the nested answer. The cut is said in
// the top block's note.
std::expected<void, WikiError> load_subtree(Connection& c, Block& top) {
    // Pointers into the children vectors stay valid because each vector is assigned whole and not
    // resized after pointers into it are taken.
    std::vector<Block*> level{&top};
    // Depth is the distance from the top block. With a limit of 2, passes 0 and 1 attach children
    // and grandchildren; pass 2 only asks whether there is more.
    for (std::size_t depth = 0; !level.empty(); ++depth) {
        std::vector<Block*> next;
        for (Block* b : level) {
            // Queried even at the limit, so the note appears only when blocks were really left
            // out.
            auto kids = child_rows(c, b->id);
            if (!kids) return std::unexpected(kids.error());
            if (kids->empty()) continue;
            if (depth >= kSubtreeDepth) {
                top.note = fmt::format(
                    "the sub-tree is shown {} levels deep; deeper blocks are left out (read them by their own ids)",
                    kSubtreeDepth);
                // Leaves this block's children empty. At the limit that holds for the whole level,
                // so the next one is empty and the loop ends.
                continue;
            }
            b->children = std::move(*kids);
        }
        for (Block* b : level)
            for (Block& k : b->children) next.push_back(&k);
        level = std::move(next);
    }
    return {};
}

// Moves blocks out of the table into nested nodes, depth first. For a, its child b, and c after a,
// it places a, then b, then c. Each block is erased from the table as it is placed, so none
// appears twice and a loop among parents cannot run forever. Blocks whose parent is not reached
// are not shown.
void attach_children(const std::optional<std::string>& parent, std::unordered_map<std::string, Block>& table,
                     const std::unordered_map<std::string, std::vector<std::string>>& kids,
                     std::vector<BlockTreeNode>& out) {
    // Iterative, so a deep outline cannot exhaust the stack.
    struct Frame {
        // Points at the children vector of a placed node. That node's own list does not grow until
        // this frame is popped, so the pointer cannot be left dangling by a reallocation.
        std::vector<BlockTreeNode>* into;
        const std::vector<std::string>* ids;
        std::size_t next;
    };
    // list_for returns a reference, so the empty list for childless blocks has to outlive the
    // call.
    static const std::vector<std::string> none;
    auto list_for = [&](const std::string& key) -> const std::vector<std::string>& {
        auto it = kids.find(key);
        return it == kids.end() ? none : it->second;
    };
    // The length 1 is needed: without it the literal would end at its zero byte and give an empty
    // key, not the top-level one.
    std::vector<Frame> stack{{&out, &list_for(parent ? "\x01" + *parent : std::string("\x00", 1)), 0}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next >= f.ids->size()) {
            stack.pop_back();
            continue;
        }
        const std::string& id = (*f.ids)[f.next++];
        auto it = table.find(id);
        if (it == table.end()) continue;
        BlockTreeNode node;
        node.block = std::move(it->second);
        table.erase(it);
        f.into->push_back(std::move(node));
        BlockTreeNode& placed = f.into->back();
        // The push may move the stack's storage, so f must not be used after it. The id stays
        // valid, as it lives in kids.
        stack.push_back({&placed.children, &list_for("\x01" + id), 0});
    }
}

}  // namespace

// An id not in the table counts as position 0. Equal positions compare as neither first, and the
// stable sort in outline then keeps them in query order.
bool index::outline_child_order(const std::unordered_map<std::string, Block>& table, const std::string& a,
                                const std::string& b) {
    auto pos = [&](const std::string& id) -> std::uint32_t {
        auto it = table.find(id);
        return it == table.end() ? 0 : it->second.position;
    };
    return pos(a) < pos(b);
}

// A page row that cannot be mapped fails the list instead of being left out.
std::expected<std::vector<Page>, WikiError> WikiIndex::list_pages() {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    auto s = (*conn)->prepare("SELECT * FROM pages ORDER BY id");
    if (!s) return std::unexpected(s.error());
    std::vector<Page> out;
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto p = page_from_row(*s);
        if (!p) return std::unexpected(p.error());
        out.push_back(std::move(*p));
    }
    return out;
}

std::expected<Page, WikiError> WikiIndex::get_page(const std::string& id) {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    auto s = (*conn)->prepare("SELECT * FROM pages WHERE id = ?");
    if (!s) return std::unexpected(s.error());
    s->bind(1, id);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(WikiError::page_not_found(id));
    auto p = page_from_row(*s);
    // A row that cannot be mapped is reported as a page not found, while a failed step above keeps
    // its own error.
    if (!p) return std::unexpected(WikiError::page_not_found(id));
    return std::move(*p);
}

// Properties, references and metadata are read for the requested block only; blocks in the
// sub-tree carry just their own row.
std::expected<Block, WikiError> WikiIndex::get_block(const std::string& id, bool include_subtree) {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    Connection& c = **conn;
    Block b;
    {
        // Read first because it settles whether the block exists; the later queries would simply
        // come back empty for an unknown id.
        auto s = c.prepare("SELECT * FROM blocks WHERE id = ?");
        if (!s) return std::unexpected(s.error());
        s->bind(1, id);
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(WikiError::block_not_found(id));
        auto r = block_from_row(*s);
        if (!r) return std::unexpected(WikiError::block_not_found(id));
        b = std::move(*r);
    }
    {
        auto s = c.prepare("SELECT key, value FROM properties WHERE block_id = ? ORDER BY rowid");
        if (!s) return std::unexpected(s.error());
        s->bind(1, id);
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            if (s->is_null(0) || s->is_null(1)) continue;
            b.properties.emplace_back(s->text(0), s->text(1));
        }
    }
    {
        // In text order.
        auto s = c.prepare("SELECT * FROM refs WHERE src_block = ? ORDER BY src_offset, id");
        if (!s) return std::unexpected(s.error());
        s->bind(1, id);
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            // A reference that cannot be mapped is dropped, so it does not keep the block from
            // being read. The metadata below is treated the same way and is then left unset.
            if (auto r = ref_from_row(*s)) b.refs.push_back(std::move(*r));
        }
    }
    {
        auto s = c.prepare("SELECT * FROM block_meta WHERE block_id = ?");
        if (!s) return std::unexpected(s.error());
        s->bind(1, id);
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (*row)
            if (auto m = block_meta_from_row(*s)) b.meta = std::move(*m);
    }
    if (include_subtree) {
        if (auto r = load_subtree(c, b); !r) return std::unexpected(r.error());
    }
    return b;
}

// Returns a tree within two bounds: with a depth of 3 it shows rows of depth 0 to 2, and it takes
// at most bounds.blocks of them.
std::expected<BlockTreeNode, WikiError> WikiIndex::outline(const std::string& page_id, OutlineBounds bounds) {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    Connection& c = **conn;
    // Counted on the page's own rows before any block is read.
    auto count = [&](const char* sql, bool with_depth) -> std::expected<std::int64_t, WikiError> {
        auto s = c.prepare(sql);
        if (!s) return std::unexpected(s.error());
        s->bind(1, page_id);
        // Bound only for the query that has a second placeholder.
        if (with_depth) s->bind(2, static_cast<std::int64_t>(bounds.depth));
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        return *row ? s->int64(0) : 0;
    };
    auto total = count("SELECT COUNT(*) FROM blocks WHERE page_id = ?", false);
    if (!total) return std::unexpected(total.error());
    // EXISTS stops at the first match and gives 0 or 1, so the result serves as a flag and not as
    // a number of blocks.
    auto deeper = count("SELECT EXISTS(SELECT 1 FROM blocks WHERE page_id = ? AND depth >= ?)", true);
    if (!deeper) return std::unexpected(deeper.error());
    // A page with exactly bounds.blocks blocks is not cut; one more block makes it so.
    const bool cut = static_cast<std::uint64_t>(*total) > bounds.blocks;
    std::vector<Block> blocks;
    {
        // A cut outline takes the first blocks in page order (a block's
        // parent starts on its line or before it), so each kept block's
        // parent is kept too.
        auto s = c.prepare(cut ? "SELECT * FROM blocks WHERE page_id = ? AND depth < ? "
                                 "ORDER BY src_line, depth, position LIMIT ?"
                               : "SELECT * FROM blocks WHERE page_id = ? AND depth < ? ORDER BY position LIMIT ?");
        if (!s) return std::unexpected(s.error());
        s->bind(1, page_id);
        s->bind(2, static_cast<std::int64_t>(bounds.depth));
        // SQLite reads a negative LIMIT as no limit. Capping at INT64_MAX keeps a huge bound from
        // turning negative in the cast.
        s->bind(3, static_cast<std::int64_t>(std::min<std::uint64_t>(bounds.blocks, INT64_MAX)));
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            auto b = block_from_row(*s);
            if (!b) return std::unexpected(WikiError::sqlite(b.error().text));
            blocks.push_back(std::move(*b));
        }
    }
    std::string title;
    // A page that cannot be read gives an empty title instead of failing the outline. get_page
    // borrows a connection of its own while this one is still held.
    if (auto p = get_page(page_id)) title = p->title;
    // Not a stored block: it has no id, shows the page's title as its content, and holds the
    // top-level blocks as children and the note on what was cut.
    BlockTreeNode root;
    root.block.page_id = page_id;
    root.block.kind = BlockKind::Paragraph;
    root.block.content = title;
    std::vector<std::string> left_out;
    if (cut)
        left_out.push_back(fmt::format("the page has {} blocks; the outline shows its first {} in page order", *total,
                                       blocks.size()));
    if (*deeper)
        left_out.push_back(fmt::format("blocks deeper than {} levels are left out", bounds.depth));
    if (!left_out.empty())
        root.block.note = fmt::format("{} (read the page, or a block by its id, for the rest)", fmt::join(left_out, "; "));

    std::unordered_map<std::string, Block> table;
    // Keys: "\0" for the top level, "\1" + id for a block's children.
    std::unordered_map<std::string, std::vector<std::string>> kids;
    // The parent key and the id are copied out before the block is moved into the table.
    for (auto& b : blocks) {
        std::string key = b.parent_id ? "\x01" + *b.parent_id : std::string("\x00", 1);
        kids[key].push_back(b.id);
        table.emplace(b.id, std::move(b));
    }
    // Restores sibling order, since a cut query returns rows by source line. It has to run before
    // attach_children, which empties the table the positions come from.
    for (auto& [_, ids] : kids)
        if (ids.size() > 1)
            std::stable_sort(ids.begin(), ids.end(),
                             [&](const std::string& a, const std::string& b) { return outline_child_order(table, a, b); });
    attach_children(std::nullopt, table, kids, root.children);
    return root;
}

}  // namespace mavo_ai_core::wiki

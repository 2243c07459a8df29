#pragma once
// Shared pieces of the tree walkers: a pre-order walk over every child
// (named and anonymous) with an explicit stack of ancestors, field lookups
// and position helpers.

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code_analyzer/ts/ts.hpp"

namespace code_analyzer::ts::detail {

inline bool is(TSNode n, const char* kind) { return !ts_node_is_null(n) && std::strcmp(ts_node_type(n), kind) == 0; }

inline TSNode field(TSNode n, std::string_view name) {
    return ts_node_child_by_field_name(n, name.data(), static_cast<uint32_t>(name.size()));
}

inline std::uint64_t line_of(TSNode n) { return ts_node_start_point(n).row + 1ull; }
inline std::uint64_t col_of(TSNode n) { return ts_node_start_point(n).column; }

inline std::optional<std::string> text(TSNode n, std::string_view content) { return node_text(n, content); }

// The children of a node, all of them, in order.
inline std::vector<TSNode> children(TSNode n) {
    std::vector<TSNode> out;
    const uint32_t count = ts_node_child_count(n);
    out.reserve(count);
    if (count == 0) return out;
    TSTreeCursor c = ts_tree_cursor_new(n);
    if (ts_tree_cursor_goto_first_child(&c)) {
        do out.push_back(ts_tree_cursor_current_node(&c));
        while (ts_tree_cursor_goto_next_sibling(&c));
    }
    ts_tree_cursor_delete(&c);
    return out;
}

// Pre-order walk from `root`. visit(node, ancestors) returns whether to
// descend into the node; `ancestors` runs from the root to the node's parent.
template <class Visit>
void walk_impl(TSNode root, Visit&& visit) {
    std::vector<TSNode> path;
    TSTreeCursor c = ts_tree_cursor_new(root);
    for (;;) {
        const TSNode node = ts_tree_cursor_current_node(&c);
        const bool descend = visit(node, static_cast<const std::vector<TSNode>&>(path));
        if (descend && ts_tree_cursor_goto_first_child(&c)) {
            path.push_back(node);
            continue;
        }
        // The next sibling, climbing until one exists; the walk ends back at
        // the root.
        bool more = false;
        while (!path.empty()) {
            if (ts_tree_cursor_goto_next_sibling(&c)) {
                more = true;
                break;
            }
            ts_tree_cursor_goto_parent(&c);
            path.pop_back();
        }
        if (!more) break;
    }
    ts_tree_cursor_delete(&c);
}

template <class Visit>
void walk(TSNode root, Visit&& visit) {
    walk_impl(root, visit);
}

// The same walk, also tracking the nearest ancestor for which is_scope
// holds (a null node when none): visit(node, scope, ancestors). Lookups of
// the enclosing function stay O(1) however deep the tree.
template <class IsScope, class Visit>
void walk_scoped(TSNode root, IsScope&& is_scope, Visit&& visit) {
    std::vector<TSNode> scopes;
    std::vector<bool> pushed;  // per ancestor on the path: whether it opened a scope
    walk_impl(root, [&](TSNode node, const std::vector<TSNode>& path) {
        while (pushed.size() > path.size()) {
            if (pushed.back()) scopes.pop_back();
            pushed.pop_back();
        }
        const TSNode scope = scopes.empty() ? TSNode{} : scopes.back();
        const bool descend = visit(node, scope, path);
        if (descend) {
            const bool opens = is_scope(node);
            if (opens) scopes.push_back(node);
            pushed.push_back(opens);
        }
        return descend;
    });
}

// The nearest ancestor (closest first) for which pred holds, or a null node.
template <class Pred>
TSNode nearest(const std::vector<TSNode>& ancestors, Pred&& pred) {
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it)
        if (pred(*it)) return *it;
    return TSNode{};
}

}  // namespace code_analyzer::ts::detail

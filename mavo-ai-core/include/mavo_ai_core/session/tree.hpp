#pragma once

// The in-memory tree of one session: entries by id, the root and the current
// leaf, and the walks over parent links that the rest of the store shares.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mavo_ai_core/error.hpp"
#include "mavo_ai_core/session/types.hpp"

namespace mavo_ai_core::session {

struct SessionTree {
    std::string root_id;
    std::optional<std::string> current_leaf_id;
    // No order: every listing follows the map's own iteration order.
    std::unordered_map<std::string, SessionEntry> entries;

    // The entry stored under `id`, or null.
    const SessionEntry* get_entry(std::string_view id) const;
    SessionEntry* get_entry(std::string_view id);
    // The ids that no entry names as its parent.
    std::vector<std::string> find_leaves() const;
    // The path a fork or navigation keeps when it stops at `id`: the whole
    // path for a compaction, a branch summary or an assistant / tool-result
    // message; otherwise the path without `id` (unless `id` is a root).
    CoreResult<std::vector<std::string>> fork_path(std::string_view id) const;
    // The leaf recorded by a "session_state" entry, unchecked.
    static std::optional<std::string> active_leaf_from_state(const SessionEntry& entry);
};

// The leaf that follows from a fork path: its last id when it holds two or
// more, else none.
std::optional<std::string> leaf_after_fork(const std::vector<std::string>& fork_path);

class TreeNavigator {
public:
    explicit TreeNavigator(const SessionTree& tree) : tree_(tree) {}
    // The ids from the root to `id`, root first. A missing entry on the way
    // fails with "Entry {} not found" naming it; a cycle ends the walk.
    CoreResult<std::vector<std::string>> get_path_to(std::string_view id) const;

private:
    const SessionTree& tree_;
};

// "Entry {} not found" as a Session error.
CoreError entry_not_found(std::string_view id);

}  // namespace mavo_ai_core::session

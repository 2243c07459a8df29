/*
 * Looks up the entries of a session, walks from an entry through its parents to the root, and
 * works out where a fork begins. Links run upwards by parent id, so leaves are found by
 * elimination, and a path is collected backwards and then reversed to start at the root. fork_path
 * builds on get_path_to and may drop the last entry of its result. A missing entry ends a walk
 * with an error, while a loop of parents only cuts the path short.
 */
#include "mavo_ai_core/session/tree.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "mavo_base/log/log.hpp"

namespace mavo_ai_core::session {
namespace {
constexpr std::string_view kSessionTreeLog = "mavo_ai_core::session::tree";
}

CoreError entry_not_found(std::string_view id) { return CoreError::session(fmt::format("Entry {} not found", id)); }

const SessionEntry* SessionTree::get_entry(std::string_view id) const {
    auto it = entries.find(std::string(id));
    return it == entries.end() ? nullptr : &it->second;
}

SessionEntry* SessionTree::get_entry(std::string_view id) {
    auto it = entries.find(std::string(id));
    return it == entries.end() ? nullptr : &it->second;
}

std::vector<std::string> SessionTree::find_leaves() const {
    // The views point into parent ids owned by the entries, so the entries must not change while
    // this set is in use.
    std::unordered_set<std::string_view> parents;
    parents.reserve(entries.size());
    for (const auto& [id, e] : entries)
        if (const auto& p = e.parent_id()) parents.insert(*p);
    std::vector<std::string> out;
    for (const auto& [id, e] : entries)
        if (!parents.contains(id)) out.push_back(id);
    return out;
}

CoreResult<std::vector<std::string>> TreeNavigator::get_path_to(std::string_view id) const {
    // A walk of more steps than there are entries has gone round a loop; only
    // then is it walked again with a record of what it passed. A long
    // conversation is not copied into a set on every look-up.
    {
        std::vector<std::string> path;
        const std::string* current = nullptr;
        std::string start(id);
        current = &start;
        bool looped = false;
        for (;;) {
            const SessionEntry* e = tree_.get_entry(*current);
            if (!e) return std::unexpected(entry_not_found(*current));
            path.push_back(*current);
            const auto& parent = e->parent_id();
            if (!parent) break;
            // With entries A and B as each other's parent, a walk from A collects A, B, A; three
            // steps exceed two entries, so there must be a loop.
            if (path.size() > tree_.entries.size()) {
                looped = true;
                break;
            }
            current = &*parent;
        }
        if (!looped) {
            std::reverse(path.begin(), path.end());
            return path;
        }
    }
    std::vector<std::string> path;
    std::unordered_set<std::string> visited;
    std::string current(id);
    for (;;) {
        visited.insert(current);
        path.push_back(current);
        const SessionEntry* e = tree_.get_entry(current);
        if (!e) return std::unexpected(entry_not_found(current));
        const auto& parent = e->parent_id();
        if (!parent) break;
        // The same pair stops at A, B here and is returned as B, A: each id once, ending in the
        // one asked for.
        if (visited.contains(*parent)) {
            MAVO_LOG_WARN(kSessionTreeLog, "[TreeNavigator] get_path_to detected cycle, path truncated to {} entries",
                          path.size());
            break;
        }
        current = *parent;
    }
    std::reverse(path.begin(), path.end());
    return path;
}

CoreResult<std::vector<std::string>> SessionTree::fork_path(std::string_view id) const {
    auto path = TreeNavigator(*this).get_path_to(id);
    if (!path) return path;
    const SessionEntry* e = get_entry(id);
    bool keep = false;
    if (e) {
        if (e->is<CompactionEntry>() || e->is<BranchSummaryEntry>()) keep = true;
        if (auto m = e->get_if<MessageEntry>())
            keep = m->message.is<mavo_ai_agent::AssistantMessageData>() ||
                   m->message.is<mavo_ai_agent::ToolResultMessageData>();
    }
    // Assistant messages, tool results, compactions and branch summaries stay on the path; another
    // kind is dropped, so the fork ends at its parent. A path of one entry is left whole.
    if (!keep && path->size() >= 2) path->pop_back();
    return path;
}

std::optional<std::string> leaf_after_fork(const std::vector<std::string>& fork_path) {
    if (fork_path.size() >= 2) return fork_path.back();
    return std::nullopt;
}

std::optional<std::string> SessionTree::active_leaf_from_state(const SessionEntry& entry) {
    auto c = entry.get_if<CustomEntry>();
    // Another kind of entry, content that is no object and an id that is no string all read as no
    // recorded leaf.
    if (!c || c->custom_type != kSessionStateType || !c->content.is_object()) return std::nullopt;
    auto it = c->content.find("active_leaf_id");
    if (it == c->content.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace mavo_ai_core::session

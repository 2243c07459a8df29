// Boost.Asio coroutine frames trip a false g++ 12 warning on their sized delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mavo_ai_core/session/manager.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "mavo_ai_core/session/messages.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/log/notice.hpp"
#include "mavo_base/text/utf8.hpp"

namespace fs = std::filesystem;
namespace rt = mavo_base::runtime;

namespace mavo_ai_core::session {
namespace {

// Keeps one conversation as a tree of entries and mirrors it to a session file. Appending hangs an
// entry under the current leaf in memory first and then writes it; a session gets its first full
// write with its first assistant message. Navigating and forking work on the path from the root to
// a chosen entry, and change the tree or switch files after the disk work has succeeded. File work
// runs through run_blocking, often with the tree's write lock held across the wait. Before the
// manager leaves a session for another, entries still held in memory must be saved.
constexpr std::string_view kSessionManagerLog = "mavo_ai_core::session::manager";
using mavo_ai_llm::ContentBlock;
using mavo_ai_llm::LlmMessage;
namespace am = mavo_ai_agent;

std::string first_chars(std::string_view s, std::size_t n) {
    return std::string(mavo_base::text::truncate_chars(s, n));
}

std::string debug_opt(const std::optional<std::string>& s) {
    if (!s) return "None";
    std::string out = "Some(";
    mavo_base::json::append_quoted(out, *s);
    return out + ")";
}

std::string debug_list(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ", ";
        mavo_base::json::append_quoted(out, ids[i]);
    }
    return out + "]";
}

std::string blocks_text(const std::vector<ContentBlock>& blocks) {
    std::string out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i) out += ", ";
        out += blocks[i].to_text();
    }
    return out;
}

// The debug preview of a stored message on a navigated path.
std::string preview(const AgentMessage& m) {
    if (auto u = m.get_if<am::UserMessageData>()) return "User: " + first_chars(blocks_text(u->content), 50);
    if (auto a = m.get_if<am::AssistantMessageData>()) {
        std::string items;
        for (std::size_t i = 0; i < a->content.size(); ++i) {
            if (i) items += ", ";
            const auto& b = a->content[i];
            // A text block followed by a call reads "Text(Let me look), ToolCall(read:call_abc)",
            // with the text cut at 30 characters and the call id at 8.
            if (auto t = b.get_if<ContentBlock::Text>()) items += "Text(" + first_chars(t->text, 30) + ")";
            else if (auto th = b.get_if<ContentBlock::Thinking>())
                items += "Thinking(" + first_chars(th->thinking, 30) + ")";
            else if (auto tc = b.get_if<ContentBlock::ToolCall>())
                items += "ToolCall(" + tc->name + ":" + first_chars(tc->id, 8) + ")";
            else items += "Other";
        }
        return "Assistant: " + items;
    }
    if (auto t = m.get_if<am::ToolResultMessageData>())
        return fmt::format("ToolResult(tool={}, id={}): {}", t->tool_name, first_chars(t->tool_call_id, 8),
                           first_chars(blocks_text(t->content), 30));
    return "Other";
}

std::vector<LlmMessage> to_llm(const std::vector<AgentMessage>& stored) {
    // Messages without a form for the model are left out, so the result can be shorter than the
    // input.
    std::vector<LlmMessage> out;
    out.reserve(stored.size());
    for (const auto& m : stored)
        if (auto l = messages::convert_to_llm(m)) out.push_back(std::move(*l));
    return out;
}

std::string last_component_name(const std::string& dir) {
    // "/home/u/proj/" has an empty filename, so the loop steps to its parent path and the name is
    // "proj". For "/" there is no relative path left, the loop ends at once, and the name becomes
    // "Untitled".
    fs::path p(dir);
    while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();  // trailing "/"
    std::string last = p.filename().string();
    if (last.empty() || last == "." || last == "..") return "Untitled";
    return mavo_base::text::decode_utf8_lossy(last);
}

}  // namespace

std::string current_dir_or_dot() {
    std::error_code ec;
    // The error_code overload keeps a deleted or unreadable working directory from throwing; "."
    // is the answer then.
    fs::path p = fs::current_path(ec);
    if (ec) return ".";
    return mavo_base::text::decode_utf8_lossy(p.string());
}

SessionEntry make_session_start(const std::string& session_id) {
    // Builds the entry that becomes the root of a new tree. It gets no parent, and its own id
    // differs from the session id, which is stored in the content. Callers set it as root_id but
    // not as the leaf; append_under_leaf falls back to the root for that reason.
    CustomEntry e;
    e.id = new_id();
    e.timestamp = mavo_base::time::now();
    e.custom_type = std::string(kSessionStartType);
    e.content = Value::object();
    e.content["session_id"] = session_id;
    return e;
}

std::vector<AgentMessage> path_messages(const SessionTree& tree, const std::vector<std::string>& path) {
    std::vector<AgentMessage> out;
    out.reserve(path.size());
    for (const auto& id : path) {
        const SessionEntry* e = tree.get_entry(id);
        // Ids the tree does not hold are passed over. Custom entries, the session start among
        // them, match no case below and give no message, while compactions and branch summaries
        // become messages at their place in the path.
        if (!e) continue;
        if (auto m = e->get_if<MessageEntry>()) {
            out.push_back(m->message);
        } else if (auto c = e->get_if<CompactionEntry>()) {
            out.push_back(am::CompactionSummaryMessage{c->summary, c->tokens_before, c->timestamp});
        } else if (auto b = e->get_if<BranchSummaryEntry>()) {
            out.push_back(am::BranchSummaryMessage{b->summary, b->from_id, b->timestamp});
        }
    }
    return out;
}

CoreResult<SessionManager> SessionManager::create() {
    std::string dir = current_dir_or_dot();
    std::string name = last_component_name(dir);
    auto p = SessionPersistence::create(dir);
    // The file object is made before the manager, so a failure returns with no half-built session.
    if (!p) return std::unexpected(p.error());
    SessionManager m;
    // The id is read before the next line moves the persistence away.
    m.session_id_ = p->session_id();
    m.persistence_ = std::move(*p);
    m.name = std::move(name);
    m.cwd = std::move(dir);
    SessionEntry start = make_session_start(m.session_id_);
    m.tree_.root_id = start.id();
    m.tree_.entries.emplace(start.id(), std::move(start));
    return m;
}

Task<CoreResult<void>> SessionManager::save_held() {
    // Flushes entries that an earlier write could not put on disk. create_new_session,
    // load_session and write_fork call this first and stop on an error, because they go on to
    // replace persistence_ and the held entries would be lost with it. The guard ends with this
    // coroutine, so the callers can take the lock themselves afterwards.
    auto guard = co_await lock_->write();
    if (!persistence_ || persistence_->unsaved_count() == 0) co_return CoreResult<void>{};
    SessionPersistence* p = &*persistence_;
    const std::size_t held = p->unsaved_count();
    // The leaf is copied into the closure, and the write lock stays held through the wait, so
    // entries and leaf belong to the same state of the tree.
    auto write = [p, leaf = tree_.current_leaf_id] { return p->write_unsaved(leaf); };
    auto r = co_await rt::run_blocking(std::move(write));
    if (!r) {
        co_return std::unexpected(CoreError::session(fmt::format(
            "{} {} of this session could not be saved to {} and {} kept in memory ({}); free some space, then try "
            "again",
            held, held == 1 ? "entry" : "entries", mavo_base::text::decode_utf8_lossy(p->file_path().string()),
            held == 1 ? "is" : "are", r.error().to_string())));
    }
    MAVO_LOG_INFO(kSessionManagerLog, "[Session] {} held entries saved to {}", held, p->file_path().string());
    co_return CoreResult<void>{};
}

Task<CoreResult<std::string>> SessionManager::create_new_session(std::optional<std::string> new_name) {
    // Must come before the new id and the new tree: if the save is refused, the old session is
    // still complete.
    if (auto held = co_await save_held(); !held) co_return std::unexpected(held.error());
    session_id_ = new_id();
    name = std::move(new_name);
    MAVO_LOG_INFO(kSessionManagerLog, "[Session] Creating new session: {}", session_id_);
    SessionEntry start = make_session_start(session_id_);
    {
        auto guard = co_await lock_->write();
        tree_ = SessionTree{};
        tree_.root_id = start.id();
        tree_.entries.emplace(start.id(), std::move(start));
    }
    // The new session never writes into the previous session's file: without
    // a file of its own it keeps its entries in memory.
    persistence_.reset();
    if (cwd) {
        std::string dir = *cwd;
        auto choose = [dir] { return SessionPersistence::create(dir); };
        auto p = co_await rt::run_blocking(std::move(choose));
        // An error at this point comes after the switch: the manager already holds the new tree
        // and has no file for it.
        if (!p) co_return std::unexpected(p.error());
        persistence_ = std::move(*p);
        MAVO_LOG_INFO(kSessionManagerLog, "[Session] Created new persistence file");
    }
    co_return session_id_;
}

Task<CoreResult<void>> SessionManager::load_session(std::vector<SessionEntry> entries, SessionPersistence persistence) {
    if (auto held = co_await save_held(); !held) co_return std::unexpected(held.error());
    MAVO_LOG_INFO(kSessionManagerLog, "[SESSION_LOAD] Loading {} entries from {}", entries.size(),
                  persistence.file_path().string());
    // One line per entry: at the info level a long session would write
    // tens of megabytes of log for every load.
    for (std::size_t i = 0; i < entries.size(); ++i)
        MAVO_LOG_DEBUG(kSessionManagerLog, "[SESSION_LOAD] Entry {}: id={}, type={}, parent_id={}", i, entries[i].id(),
                      entries[i].kind_name(), debug_opt(entries[i].parent_id()));
    auto guard = co_await lock_->write();
    tree_.entries.clear();

    std::optional<std::string> preferred;
    // The last state entry in the file names the leaf to resume at, so the search runs backwards
    // and stops at the first hit. It has to precede the erase below, which removes those state
    // entries from the list.
    for (auto it = entries.rbegin(); it != entries.rend() && !preferred; ++it)
        preferred = SessionTree::active_leaf_from_state(*it);
    std::erase_if(entries, [](const SessionEntry& e) { return e.is_session_state(); });

    // Parent links as the file gives them. An entry lies on a cycle when
    // the walk up from it comes back to it; each walk stops where an earlier
    // one went, so the whole check is linear.
    std::unordered_map<std::string_view, std::size_t> index_of;
    index_of.reserve(entries.size());
    // The keys are views into the entries' ids, so entries must not be resized or moved while
    // index_of is in use. For a duplicate id the later entry wins, as it does in the tree further
    // down.
    for (std::size_t i = 0; i < entries.size(); ++i) index_of.insert_or_assign(std::string_view(entries[i].id()), i);
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> parent_index(entries.size(), kNone);
    // parent_index is kNone both for an entry without a parent and for one whose parent was not
    // found. This flag tells them apart, since just the second kind needs repair.
    std::vector<bool> parent_missing(entries.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& parent = entries[i].parent_id();
        if (!parent) continue;
        auto it = index_of.find(std::string_view(*parent));
        if (it == index_of.end()) parent_missing[i] = true;
        else parent_index[i] = it->second;
    }
    std::vector<std::size_t> walk_of(entries.size(), kNone);  // the walk that reached an entry first
    std::vector<bool> on_cycle(entries.size(), false);
    for (std::size_t start = 0; start < entries.size(); ++start) {
        std::size_t at = start;
        while (at != kNone && walk_of[at] == kNone) {
            // Take parent indexes 1, 2, 1 for entries 0, 1, 2. The walk from 0 marks all three
            // with 0 and comes back to 1, whose mark equals start, so 1 and 2 are on a cycle while
            // 0 merely leads into it. The walks from 1 and 2 stop at once on a mark that is not
            // their own.
            walk_of[at] = start;
            at = parent_index[at];
        }
        if (at == kNone || walk_of[at] != start) continue;
        // This walk closed a loop at `at`: every entry around it is on it.
        std::size_t c = at;
        do {
            on_cycle[c] = true;
            c = parent_index[c];
        } while (c != at);
    }

    // A line the file holds but that reads as no entry (a stray byte, a
    // field of the wrong type) hides only itself: what hung from it hangs
    // from its nearest readable ancestor instead of starting a new root, so
    // the turns before it stay in view.
    std::unordered_map<std::string_view, const DamagedLine*> damaged;
    bool unnamed_damage = false;  // a damaged line whose id could not be read
    for (const auto& d : persistence.damaged_lines()) {
        if (!d.id.empty()) damaged.emplace(d.id, &d);
        else unnamed_damage = true;
    }
    auto readable_ancestor = [&](const std::string& missing) -> std::optional<std::size_t> {
        std::optional<std::string> at = missing;
        // Follows parent ids through damaged lines until one names a readable entry. With two
        // damaged lines in a chain the third round finds the entry above them, hence "<=". The
        // bound also ends the walk when damaged lines name each other in a loop.
        for (std::size_t guard = 0; at && guard <= damaged.size(); ++guard) {
            if (auto it = index_of.find(std::string_view(*at)); it != index_of.end()) return it->second;
            auto d = damaged.find(std::string_view(*at));
            if (d == damaged.end()) return std::nullopt;
            at = d->second->parent_id;
        }
        return std::nullopt;
    };
    std::size_t broken = 0, cycles = 0, reattached = 0;
    std::vector<std::string> order;  // ids in file order, first occurrence
    order.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto& e = entries[i];
        if (parent_missing[i]) {
            // With no damaged lines there is nothing to walk through, and the parent counts as
            // broken.
            auto above = damaged.empty() ? std::nullopt : readable_ancestor(*e.parent_id());
            // Nothing tells where the lost parent hung: the chain goes on
            // from the entry before it in the file.
            if (!above && unnamed_damage && i > 0) above = i - 1;
            // The chain of damaged lines can lead back to the entry itself, which must not become
            // its own parent. An entry on a cycle is refused too, and the parent is cleared
            // instead.
            if (above && !on_cycle[*above] && *above != i) {
                MAVO_LOG_WARN(kSessionManagerLog, "[SESSION_LOAD] Entry {} hangs from an unreadable line {}: attached to {}",
                              e.id(), *e.parent_id(), entries[*above].id());
                e.set_parent_id(entries[*above].id());
                ++reattached;
            } else {
                MAVO_LOG_WARN(kSessionManagerLog, "[SESSION_LOAD] Entry {} has broken parent_id {}, setting to None", e.id(),
                              *e.parent_id());
                e.set_parent_id(std::nullopt);
                ++broken;
            }
            // Covers both outcomes above. Wherever this loop changes a parent, persistence is told
            // the new value, so a further kind of repair must do the same.
            persistence.note_held_parent(e.id(), e.parent_id());
        } else if (on_cycle[i]) {
            MAVO_LOG_WARN(kSessionManagerLog, "[SESSION_LOAD] Entry {} would create cycle via parent_id {}, setting to None",
                          e.id(), *e.parent_id());
            // Each entry on the loop loses its parent, so a loop of two gives two starts. Entries
            // that merely lead into the loop keep theirs.
            e.set_parent_id(std::nullopt);
            persistence.note_held_parent(e.id(), std::nullopt);
            ++cycles;
        }
    }
    tree_.entries.reserve(entries.size());
    for (auto& e : entries) {
        std::string id = e.id();
        // The id is copied first because the entry is moved into the map. insert_or_assign reports
        // true for a new key alone, so a duplicate id appears once in order, at its first place,
        // while the tree holds its last content.
        if (tree_.entries.insert_or_assign(id, std::move(e)).second) order.push_back(std::move(id));
    }
    // The user is told once per file and kind, not once per entry.
    const std::string file = persistence.file_path().string();
    if (reattached >= 1)
        MAVO_NOTICE(kSessionManagerLog, "{}: {} entries hang from lines that read as no entry: shown under the nearest readable "
                    "entry before them", file, reattached);
    if (broken >= 1) {
        MAVO_LOG_WARN(kSessionManagerLog, "[SESSION_LOAD] Fixed {} entries with broken parent_id chains", broken);
        MAVO_NOTICE(kSessionManagerLog, "{}: {} entries name a parent the file does not hold: shown as the start of a branch",
                    file, broken);
    }
    if (cycles >= 1) {
        MAVO_LOG_WARN(kSessionManagerLog, "[SESSION_LOAD] Fixed {} entries with cycle references", cycles);
        MAVO_NOTICE(kSessionManagerLog, "{}: {} entries name each other as parents in a loop: shown as the start of a branch",
                    file, cycles);
    }

    // Root and leaf are chosen in file order so that a reload gives the same
    // answer every time.
    bool root_found = false;
    for (const auto& id : order) {
        if (!tree_.entries.at(id).parent_id()) {
            tree_.root_id = id;
            root_found = true;
            MAVO_LOG_INFO(kSessionManagerLog, "[SESSION_LOAD] Updated root_id to {}", id);
            break;
        }
    }
    // An empty load would otherwise keep the root id of the session shown before.
    if (!root_found && tree_.entries.empty()) tree_.root_id.clear();

    std::optional<std::string> leaf;
    // The recorded leaf counts only if its entry was read; a marker that names an absent entry
    // falls through to the search.
    if (preferred && tree_.entries.contains(*preferred)) {
        leaf = preferred;
    } else if (!tree_.entries.empty()) {
        // A leaf is an entry that no other entry names as parent. This runs after the repairs, so
        // the new parent links count.
        std::unordered_set<std::string_view> parents;
        for (const auto& [id, e] : tree_.entries)
            if (const auto& p = e.parent_id()) parents.insert(*p);
        std::vector<std::string> leaves;
        for (const auto& id : order)
            if (!parents.contains(id)) leaves.push_back(id);
        MAVO_LOG_INFO(kSessionManagerLog, "[SESSION_LOAD] Found {} leaf nodes: {}", leaves.size(), debug_list(leaves));
        std::optional<Timestamp> best;
        for (const auto& id : leaves) {
            Timestamp t = tree_.entries.at(id).timestamp();
            // On equal times the later entry in the file wins because of ">=". For leaves at
            // 10:00, 10:05 and 10:05 the third is taken.
            if (!best || t >= *best) {
                best = t;
                leaf = id;
            }
        }
    }
    tree_.current_leaf_id = leaf;
    MAVO_LOG_INFO(kSessionManagerLog, "[SESSION_LOAD] Set current_leaf_id to {}", debug_opt(leaf));
    // Read before persistence is moved from on the next line.
    session_id_ = persistence.session_id();
    persistence_ = std::move(persistence);
    MAVO_LOG_INFO(kSessionManagerLog, "[SESSION_LOAD] Session loaded successfully. Total entries in tree: {}",
                  tree_.entries.size());
    co_return CoreResult<void>{};
}

CoreResult<void> SessionManager::first_full_write(const std::string& entry_id) {
    // Writes the file as a whole. append_under_leaf calls it for an assistant message while the
    // file is not yet flushed, with the write lock held, so it reads the tree without locking. The
    // path to entry_id goes first; if no path can be built, the whole tree is written in map
    // order.
    std::vector<SessionEntry> to_write;
    std::unordered_set<std::string> written;
    auto path = TreeNavigator(tree_).get_path_to(entry_id);
    if (path) {
        for (const auto& id : *path) {
            to_write.push_back(tree_.entries.at(id));
            written.insert(id);
        }
    } else {
        for (const auto& [id, e] : tree_.entries) to_write.push_back(e);
    }
    SessionHeader header;
    header.id = session_id_;
    header.timestamp = format_offset_time(mavo_base::time::now());
    header.cwd = current_dir_or_dot();
    if (persistence_->persisting()) {
        // A loaded file without an assistant message: keep its header and
        // every entry it may hold, now that the session is worth keeping.
        auto old = SessionPersistence::load_header(persistence_->file_path());
        // An unreadable header stops the write. A file that has no header gives an empty optional,
        // and the fresh header built above is used.
        if (!old) return std::unexpected(old.error());
        if (*old) header = std::move(**old);
        if (path)
            for (const auto& [id, e] : tree_.entries)
                if (!written.contains(id)) to_write.push_back(e);
    }
    auto r = persistence_->write_all(header, to_write);
    if (!r) return r;
    // Written last, so that the leaf marker follows the entry it names.
    return persistence_->append_session_state(entry_id);
}

Task<CoreResult<std::string>> SessionManager::append_message(LlmMessage message) {
    MessageEntry entry;
    entry.message = messages::from_llm_message(std::move(message));
    co_return co_await append_under_leaf(SessionEntry(std::move(entry)));
}

Task<CoreResult<std::string>> SessionManager::append_custom_entry(std::string custom_type, Value content) {
    CustomEntry entry;
    entry.custom_type = std::move(custom_type);
    entry.content = std::move(content);
    co_return co_await append_under_leaf(SessionEntry(std::move(entry)));
}

Task<CoreResult<std::string>> SessionManager::append_under_leaf(SessionEntry wrapped) {
    std::string id = new_id();
    auto guard = co_await lock_->write();
    std::visit(
        [&](auto& r) {
            r.id = id;
            // After a session start or a navigation there may be no leaf, and the entry then hangs
            // from the root. The parent has to be read before current_leaf_id is set to the new id
            // below.
            r.parent_id = tree_.current_leaf_id.value_or(tree_.root_id);
            r.timestamp = mavo_base::time::now();
        },
        wrapped.variant());
    const bool assistant = wrapped.is_assistant_message();
    // A copy goes into the tree because wrapped is still needed for the write. The tree changes
    // before the disk does: if writing fails, the caller gets an error, but the entry stays in
    // memory as the current leaf.
    tree_.entries.insert_or_assign(id, wrapped);
    tree_.current_leaf_id = id;
    if (!persistence_) co_return id;
    // In a new session the start entry and the first user message stay in memory. The first
    // assistant message then writes the three of them together, so a session without an answer
    // leaves no entries on disk.
    if (assistant && !persistence_->flushed()) {
        auto write = [this, id] { return first_full_write(id); };
        auto r = co_await rt::run_blocking(std::move(write));
        if (!r) co_return std::unexpected(r.error());
        co_return id;
    }
    // Other entries are appended once the file is in use; until then they wait for the full write
    // above.
    if (!persistence_->persisting()) co_return id;
    SessionPersistence* p = &*persistence_;
    // Read only when another writer took this entry's parent out of the file
    // (the lock is still held, so the tree is as it was).
    auto ancestors = [this, &wrapped]() {
        std::vector<SessionEntry> out;
        if (!wrapped.parent_id()) return out;
        auto path = TreeNavigator(tree_).get_path_to(*wrapped.parent_id());
        if (!path) return out;
        for (const auto& a : *path)
            if (auto e = tree_.get_entry(a)) out.push_back(*e);
        return out;
    };
    // The references point to locals of this coroutine, which stay alive because the call is
    // awaited here. The marker is appended after the entry and skipped if the entry failed, so it
    // does not name something the file lacks.
    auto append = [p, &wrapped, id, &ancestors]() -> CoreResult<void> {
        auto r = p->append_entry(wrapped, ancestors);
        if (!r) return r;
        return p->append_session_state(id);
    };
    auto r = co_await rt::run_blocking(std::move(append));
    if (!r) co_return std::unexpected(r.error());
    co_return id;
}

Task<CoreResult<std::vector<LlmMessage>>> SessionManager::navigate_to(std::string target_id) {
    MAVO_LOG_INFO(kSessionManagerLog, "[Navigate] Target: {}", first_chars(target_id, 8));
    // One write lock over both phases: nothing can be appended between the
    // computing of the kept path and the cutting of the tree.
    auto guard = co_await lock_->write();
    MAVO_LOG_INFO(kSessionManagerLog, "[Navigate] Tree has {} entries", tree_.entries.size());
    if (!tree_.entries.contains(target_id)) {
        MAVO_LOG_ERROR(kSessionManagerLog, "[Navigate] Target entry {} not found in tree.entries", target_id);
        co_return std::unexpected(entry_not_found(target_id));
    }
    auto full = TreeNavigator(tree_).get_path_to(target_id);
    if (!full) {
        MAVO_LOG_ERROR(kSessionManagerLog, "[Navigate] get_path_to failed: {}", full.error().to_string());
        co_return std::unexpected(full.error());
    }
    // full is the whole path to the target and decides below whether the tree is cut. kept is the
    // part that remains after the fork rule and supplies the context, the new leaf and the entries
    // to write.
    auto kept = tree_.fork_path(target_id);
    if (!kept) co_return std::unexpected(kept.error());
    MAVO_LOG_INFO(kSessionManagerLog, "[Navigate] Path length: {} entries (truncated from {})", kept->size(), full->size());
    std::size_t n_msg = 0, n_branch = 0, n_comp = 0;
    for (const auto& id : *kept) {
        const SessionEntry* e = tree_.get_entry(id);
        if (!e) continue;
        if (auto b = e->get_if<BranchSummaryEntry>()) {
            ++n_branch;
            MAVO_LOG_INFO(kSessionManagerLog, "[Navigate] Including branch summary: {}...", first_chars(b->summary, 50));
        } else if (auto c = e->get_if<CompactionEntry>()) {
            ++n_comp;
            MAVO_LOG_INFO(kSessionManagerLog, "[Navigate] Including compaction: {} tokens", c->tokens_before);
        } else if (auto m = e->get_if<MessageEntry>()) {
            ++n_msg;
            MAVO_LOG_DEBUG(kSessionManagerLog, "[Navigate] Message[{}]: {}", n_msg, preview(m->message));
        }
    }
    MAVO_LOG_INFO(kSessionManagerLog, "[Navigate] Collected {} messages, {} branch_summaries, {} compactions", n_msg, n_branch,
                  n_comp);
    // The context is built while the tree is still whole, but it is returned only if the rewrite
    // below succeeds.
    auto result = to_llm(messages::sanitize(path_messages(tree_, *kept)));
    MAVO_LOG_INFO(kSessionManagerLog, "[Navigate] Built context: {} messages after sanitization", result.size());
    std::optional<std::string> new_leaf = leaf_after_fork(*kept);
    // From two entries on, everything off the kept path is removed, other branches included. A
    // path of one entry leaves the rest of the tree in place.
    const bool cut = full->size() >= 2;
    std::unordered_set<std::string> on_path(kept->begin(), kept->end());
    // Path order first, so the rewritten file reads parent before child;
    // the entries of other branches after them.
    std::vector<SessionEntry> remaining;
    remaining.reserve(tree_.entries.size());
    for (const auto& id : *kept)
        if (auto e = tree_.get_entry(id)) remaining.push_back(*e);
    // Without a cut the other branches stay in the tree, so the rewritten file has to hold them as
    // well. In both cases remaining matches what the tree contains at the end.
    if (!cut) {
        for (const auto& [id, e] : tree_.entries)
            if (!on_path.contains(id)) remaining.push_back(e);
    }
    // The file is written before the tree changes: a refused write leaves
    // both as they were, and a later save cannot write a cut tree the agent
    // never saw. The lock stays held so nothing is appended in between.
    if (persistence_) {
        SessionPersistence* p = &*persistence_;
        auto rewrite = [p, &remaining, new_leaf] { return p->rewrite(remaining, new_leaf); };
        auto r = co_await rt::run_blocking(std::move(rewrite));
        if (!r) {
            MAVO_LOG_ERROR(kSessionManagerLog, "[Navigate] Rewriting the session file failed, nothing changed: {}",
                           r.error().to_string());
            co_return std::unexpected(r.error());
        }
    }
    if (cut) {
        // Uses the same path set as remaining, so the tree and the file drop the same entries.
        std::erase_if(tree_.entries, [&](const auto& kv) { return !on_path.contains(kv.first); });
        MAVO_LOG_INFO(kSessionManagerLog, "[Navigate] Tree truncated, removed {} entries", full->size() - kept->size());
    }
    tree_.current_leaf_id = new_leaf;
    MAVO_LOG_INFO(kSessionManagerLog, "[Navigate] Current leaf set to: {}", debug_opt(new_leaf));
    co_return result;
}

Task<CoreResult<std::vector<LlmMessage>>> SessionManager::get_messages_to_leaf(std::string leaf_id) {
    MAVO_LOG_INFO(kSessionManagerLog, "[GetMessagesToLeaf] Target: {}", first_chars(leaf_id, 8));
    // A read lock is enough: unlike navigate_to, this builds the context for a leaf without moving
    // the current leaf or touching the file.
    auto guard = co_await lock_->read();
    MAVO_LOG_INFO(kSessionManagerLog, "[GetMessagesToLeaf] Tree has {} entries", tree_.entries.size());
    if (!tree_.entries.contains(leaf_id)) {
        MAVO_LOG_ERROR(kSessionManagerLog, "[GetMessagesToLeaf] Target entry {} not found", leaf_id);
        co_return std::unexpected(entry_not_found(leaf_id));
    }
    MAVO_LOG_INFO(kSessionManagerLog, "[GetMessagesToLeaf] Calling get_path_to...");
    auto path = TreeNavigator(tree_).get_path_to(leaf_id);
    if (!path) {
        MAVO_LOG_ERROR(kSessionManagerLog, "[GetMessagesToLeaf] get_path_to failed: {}", path.error().to_string());
        co_return std::unexpected(path.error());
    }
    MAVO_LOG_INFO(kSessionManagerLog, "[GetMessagesToLeaf] Path length: {} entries", path->size());
    // One copy of the path's messages, moved through each step: a long
    // conversation is not held three times over.
    auto stored = path_messages(tree_, *path);
    const std::size_t stored_count = stored.size();
    // The count was taken beforehand because stored is moved from here.
    auto clean = messages::sanitize(std::move(stored));
    MAVO_LOG_INFO(kSessionManagerLog, "[GetMessagesToLeaf] Sanitization complete: {} -> {} messages", stored_count,
                  clean.size());
    std::vector<LlmMessage> result;
    result.reserve(clean.size());
    for (auto& m : clean)
        if (auto l = messages::convert_to_llm(std::move(m))) result.push_back(std::move(*l));
    clean = {};
    MAVO_LOG_INFO(kSessionManagerLog, "[GetMessagesToLeaf] Built context: {} messages after sanitization", result.size());
    MAVO_LOG_INFO(kSessionManagerLog, "[GetMessagesToLeaf] Completed: {} messages", result.size());
    co_return result;
}

Task<SessionTree> SessionManager::current_session() {
    auto guard = co_await lock_->read();
    // Returns a copy made under the lock, so the caller can work on it without holding anything,
    // but later appends do not show in it.
    co_return tree_;
}

Task<CoreResult<std::string>> SessionManager::write_fork(std::vector<SessionEntry> entries,
                                                        std::optional<std::string> leaf, std::string cwd) {
    if (auto held = co_await save_held(); !held) co_return std::unexpected(held.error());
    std::string new_session = new_id();
    SessionHeader header;
    header.id = new_session;
    header.timestamp = format_offset_time(mavo_base::time::now());
    header.cwd = cwd;
    // Must be read before session_id_ is replaced below; it links the fork to the session it came
    // from.
    header.parent_session = session_id_;
    // Runs the whole creation as one blocking job and hands back the finished file object. Until
    // it succeeds, the manager's own fields are untouched and it goes on with the old session.
    auto write = [cwd, header, &entries, leaf]() -> CoreResult<SessionPersistence> {
        auto p = SessionPersistence::create(cwd);
        if (!p) return std::unexpected(p.error());
        auto r = p->write_all(header, entries);
        if (!r) return std::unexpected(r.error());
        auto s = p->append_session_state(leaf);
        if (!s) {
            // A fork file without its marker would resume at a guessed leaf.
            std::error_code ec;
            fs::remove(p->file_path(), ec);
            return std::unexpected(s.error());
        }
        return std::move(*p);
    };
    auto written = co_await rt::run_blocking(std::move(write));
    if (!written) co_return std::unexpected(written.error());
    // Taken before written is moved into persistence_.
    std::string path = mavo_base::text::decode_utf8_lossy(written->file_path().string());
    // The new file is there: only now does the manager leave the old one.
    written->set_session_id(new_session);
    persistence_ = std::move(*written);
    session_id_ = new_session;
    // The parameter hides the member of the same name, hence this->. It can be moved from now,
    // since the closure and the header took copies.
    this->cwd = std::move(cwd);
    co_return path;
}

Task<CoreResult<std::optional<std::string>>> SessionManager::fork(std::string dir) {
    // Works on a copy because write_fork takes the write lock through save_held. The new file gets
    // the active path alone, while the tree in memory keeps its other branches; fork_and_truncate
    // cuts both.
    SessionTree copy = co_await current_session();
    // A session without a leaf has nothing to fork; that is an empty optional and not an error.
    if (!copy.current_leaf_id) co_return std::optional<std::string>{};
    auto path = TreeNavigator(copy).get_path_to(*copy.current_leaf_id);
    if (!path) co_return std::unexpected(path.error());
    std::vector<SessionEntry> entries;
    for (const auto& id : *path)
        if (auto e = copy.get_entry(id)) entries.push_back(*e);
    auto written = co_await write_fork(std::move(entries), copy.current_leaf_id, std::move(dir));
    if (!written) co_return std::unexpected(written.error());
    MAVO_LOG_INFO(kSessionManagerLog, "[Session] Forked to new session: {}", session_id_);
    co_return std::optional<std::string>(std::move(*written));
}

Task<CoreResult<std::string>> SessionManager::fork_and_truncate(std::string entry_id, std::string dir) {
    MAVO_LOG_INFO(kSessionManagerLog, "[Session] Fork and truncate at entry: {}", first_chars(entry_id, 8));
    std::vector<std::string> kept;
    std::vector<SessionEntry> entries;
    std::optional<std::string> leaf;
    {
        // The guard must end with this block: write_fork calls save_held, which asks for the write
        // lock and would wait for this reader. The ids, entries and leaf are copied together so
        // that they describe one state of the tree.
        auto guard = co_await lock_->read();
        auto fp = tree_.fork_path(entry_id);
        if (!fp) co_return std::unexpected(fp.error());
        kept = std::move(*fp);
        for (const auto& id : kept)
            if (auto e = tree_.get_entry(id)) entries.push_back(*e);
        leaf = leaf_after_fork(kept);
        MAVO_LOG_INFO(kSessionManagerLog, "[Session] Truncated path: {} entries, new leaf: {}", kept.size(), debug_opt(leaf));
    }
    auto written = co_await write_fork(entries, leaf, std::move(dir));
    // If the fork could not be written, the tree keeps its full content.
    if (!written) co_return std::unexpected(written.error());
    {
        auto guard = co_await lock_->write();
        std::unordered_set<std::string> keep(kept.begin(), kept.end());
        std::erase_if(tree_.entries, [&](const auto& kv) { return !keep.contains(kv.first); });
        tree_.current_leaf_id = leaf;
        MAVO_LOG_INFO(kSessionManagerLog, "[Session] Tree truncated to {} entries", tree_.entries.size());
    }
    MAVO_LOG_INFO(kSessionManagerLog, "[Session] Forked and truncated to new session: {}", session_id_);
    co_return std::move(*written);
}

Task<CoreResult<fs::path>> SessionManager::save() {
    std::vector<SessionEntry> entries;
    std::optional<std::string> leaf;
    {
        auto guard = co_await lock_->read();
        entries.reserve(tree_.entries.size());
        // Entries and leaf are copied under one lock, so the marker written later fits the
        // entries. The write itself happens after the lock is released.
        for (const auto& [id, e] : tree_.entries) entries.push_back(e);
        leaf = tree_.current_leaf_id;
        // In time order, so the file reads as the conversation went and
        // each save of the same tree gives the same file.
        std::stable_sort(entries.begin(), entries.end(), [](const SessionEntry& a, const SessionEntry& b) {
            // The map has no fixed order, and times can be equal, so the id breaks the tie: "a1"
            // goes before "b2" when both carry the same time.
            if (a.timestamp() != b.timestamp()) return a.timestamp() < b.timestamp();
            return a.id() < b.id();
        });
    }
    if (persistence_) {
        SessionPersistence* p = &*persistence_;
        // rewrite replaces the file atomically: a failure leaves the old file.
        auto rewrite = [p, &entries, leaf] { return p->rewrite(entries, leaf); };
        auto r = co_await rt::run_blocking(std::move(rewrite));
        if (!r) co_return std::unexpected(r.error());
        co_return persistence_->file_path();
    }
    // A session without a file gets one on its first explicit save, in its own directory if it has
    // one.
    std::string dir = cwd ? *cwd : current_dir_or_dot();
    auto make = [dir, &entries, leaf]() -> CoreResult<SessionPersistence> {
        auto p = SessionPersistence::create(dir);
        if (!p) return std::unexpected(p.error());
        auto r = p->rewrite(entries, leaf);
        if (!r) return std::unexpected(r.error());
        return std::move(*p);
    };
    auto made = co_await rt::run_blocking(std::move(make));
    if (!made) co_return std::unexpected(made.error());
    // Set only after the file was written, so a failed save leaves the session in memory and a
    // later call tries again.
    persistence_ = std::move(*made);
    cwd = std::move(dir);
    co_return persistence_->file_path();
}

}  // namespace mavo_ai_core::session

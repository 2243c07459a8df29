#pragma once

// The holder of the open conversation: its id, its file, its entry tree
// (behind an asynchronous read-write lock) and the settings its own summary
// requests need. One caller at a time: owners keep the manager behind a lock
// of their own for each whole operation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mavo_ai_core/error.hpp"
#include "mavo_ai_core/session/persistence.hpp"
#include "mavo_ai_core/session/tree.hpp"
#include "mavo_ai_llm/lib/types.hpp"
#include "mavo_base/runtime/async_mutex.hpp"
#include "mavo_base/runtime/executor.hpp"

namespace mavo_ai_core::session {

using mavo_base::runtime::Task;

class SessionManager {
public:
    static constexpr std::uint64_t kDefaultContextWindow = 128000;

    // A manager around a brand-new session for the process's current
    // directory: the session-start entry as root, no leaf, no file yet.
    static CoreResult<SessionManager> create();

    // Starts a brand-new session in this manager; returns its id.
    Task<CoreResult<std::string>> create_new_session(std::optional<std::string> name);
    // Installs a session read from its file, repairing broken and cyclic
    // parent links and choosing the root and the current leaf.
    Task<CoreResult<void>> load_session(std::vector<SessionEntry> entries, SessionPersistence persistence);
    // Writes to the session file the entries it still lacks (their saving
    // failed, a full disk, and they are held in memory). Every step that
    // leaves the session (a new one, another one loaded, a fork, quitting)
    // calls it first and stays when it fails: held entries are never
    // dropped without a word.
    Task<CoreResult<void>> save_held();
    // Stores one message under the current leaf, makes it the leaf and brings
    // the file up to date; returns the new entry's id.
    Task<CoreResult<std::string>> append_message(mavo_ai_llm::LlmMessage message);
    // Stores a custom entry (e.g. "tool_result_full") the same way.
    Task<CoreResult<std::string>> append_custom_entry(std::string custom_type, mavo_base::json::Value content);
    // Cuts the tree down to the path kept for `target_id`, sets the leaf,
    // rewrites the file; returns the model's messages for the kept path.
    Task<CoreResult<std::vector<mavo_ai_llm::LlmMessage>>> navigate_to(std::string target_id);
    // The model's messages for the path from the root to `leaf_id`.
    Task<CoreResult<std::vector<mavo_ai_llm::LlmMessage>>> get_messages_to_leaf(std::string leaf_id);
    // A deep copy of the tree.
    Task<SessionTree> current_session();
    // Copies the path from the root to the current leaf into a new file for
    // `cwd` whose header names this session as its parent, then works on
    // that file under a new id. The tree in memory is kept whole. None when
    // there is no current leaf (nothing written); the new file's path else.
    Task<CoreResult<std::optional<std::string>>> fork(std::string cwd);
    // Like fork, for the path kept when stopping at `entry_id`; the tree is
    // then cut down to that path. The new file is written before anything
    // changes, so a failed write leaves tree, id and file as they were.
    Task<CoreResult<std::string>> fork_and_truncate(std::string entry_id, std::string cwd);
    // Writes the whole tree to the session file (a new one for the working
    // directory when there is none) by an atomic replace; returns its path.
    Task<CoreResult<std::filesystem::path>> save();

    const std::string& session_id() const { return session_id_; }
    const std::optional<SessionPersistence>& persistence() const { return persistence_; }
    void set_persistence(std::optional<SessionPersistence> p) { persistence_ = std::move(p); }

    // For the steps that read or replace the tree as a whole (compaction,
    // branch summaries): the tree's lock, the tree and the file handle. The
    // tree is touched only while the lock is held.
    mavo_base::runtime::AsyncRwLock& tree_lock() { return *lock_; }
    SessionTree& tree() { return tree_; }
    SessionPersistence* persistence_handle() { return persistence_ ? &*persistence_ : nullptr; }

    std::optional<std::string> name;
    std::optional<mavo_ai_llm::Model> model;
    std::optional<std::string> api_key;
    std::optional<std::string> cwd;
    std::uint64_t context_window = kDefaultContextWindow;

private:
    SessionManager() : lock_(std::make_shared<mavo_base::runtime::AsyncRwLock>()) {}
    CoreResult<void> first_full_write(const std::string& new_id);
    // Writes `entries` to a new file for `cwd` under a new id whose header
    // names this session as parent, then switches to it.
    Task<CoreResult<std::string>> write_fork(std::vector<SessionEntry> entries, std::optional<std::string> leaf,
                                             std::string cwd);
    // Gives `entry` a new id, the current leaf as parent and the current
    // time, makes it the leaf and brings the file up to date.
    Task<CoreResult<std::string>> append_under_leaf(SessionEntry entry);

    std::string session_id_;
    std::optional<SessionPersistence> persistence_;
    std::shared_ptr<mavo_base::runtime::AsyncRwLock> lock_;
    SessionTree tree_;
};

// The session-start entry: Custom "session_start", no parent, content
// {"session_id": id}.
SessionEntry make_session_start(const std::string& session_id);

// The process's current directory as text, or "." when it cannot be read.
std::string current_dir_or_dot();

// The stored messages a path of entries contributes, in path order.
std::vector<AgentMessage> path_messages(const SessionTree& tree, const std::vector<std::string>& path);

}  // namespace mavo_ai_core::session

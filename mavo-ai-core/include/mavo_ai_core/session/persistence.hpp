#pragma once

// The file of one session: where it lives, when lines reach it, how it is
// rewritten and read back, and which session of an identity was active last.
//
// Every operation here blocks on file I/O; callers on the asynchronous
// runtime run them on the blocking pool (the session manager does so).
// A handle has no lock: callers never run two operations on one file at once.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "mavo_ai_core/error.hpp"
#include "mavo_ai_core/session/types.hpp"

namespace mavo_ai_core::session {

// The folder name for a working directory: "--{}--" around the directory
// with "/", "\" and ":" made "-" and leading "-" removed.
std::string session_folder_name(std::string_view cwd);
// The file name "{time}_{first 8 of id}.jsonl" with the UTC time as
// "%Y-%m-%dT%H-%M-%S-%f" (nine fraction digits).
std::string session_file_name(Timestamp created, std::string_view session_id);
// home/.tarnel/agent/{identity}/sessions ("." for home when there is none).
std::filesystem::path identity_sessions_dir(std::string_view identity);

class SessionPersistence {
public:
    // A new session file for working directory `cwd` in the current
    // identity's sessions folder; the folder is created, the file is not.
    static CoreResult<SessionPersistence> create(std::string_view cwd);
    // The handle of an existing file: persisting, flushed when the file holds
    // an assistant message, the header's id (or a new one without header).
    static CoreResult<SessionPersistence> load(const std::filesystem::path& path);
    // The header when line 1 is one; none when there is no file.
    static CoreResult<std::optional<SessionHeader>> load_header(const std::filesystem::path& path);
    // The entries in file order (session-state entries included). Blank
    // lines, unreadable lines and the header are skipped; an unfinished last
    // line (a write cut short) is skipped with a warning.
    static CoreResult<std::vector<SessionEntry>> load_entries(const std::filesystem::path& path);
    // The path of the identity's session file with the newest session state.
    static CoreResult<std::optional<std::filesystem::path>> find_most_recent_session(std::string_view identity);

    // A handle for `path` in the given state (for tests and forks).
    SessionPersistence(std::filesystem::path path, std::string session_id, bool persisting, bool flushed)
        : file_path_(std::move(path)), session_id_(std::move(session_id)), persisting_(persisting),
          flushed_(flushed) {}

    // Appends one line, written whole and flushed to disk. An unfinished line
    // left by an earlier crash is cut off first so the new line stands alone.
    CoreResult<void> write_line(const SessionEntry& entry) const;
    // Writes the entry when persisting and (flushed or an assistant message).
    CoreResult<void> append_entry(const SessionEntry& entry) const;
    // Appends a "session_state" line when persisting.
    CoreResult<void> append_session_state(const std::optional<std::string>& active_leaf_id) const;
    // Replaces the file with the header and entries (a new file beside it,
    // flushed, then renamed over the old one); then persisting and flushed.
    CoreResult<void> write_all(const SessionHeader& header, const std::vector<SessionEntry>& entries);
    // write_all with the file's own header (or a new one) and the entries,
    // then one session-state line naming `active_leaf_id`.
    CoreResult<void> rewrite(const std::vector<SessionEntry>& entries,
                             const std::optional<std::string>& active_leaf_id);

    const std::filesystem::path& file_path() const { return file_path_; }
    const std::string& session_id() const { return session_id_; }
    bool persisting() const { return persisting_; }
    bool flushed() const { return flushed_; }

private:
    std::filesystem::path file_path_;
    std::string session_id_;
    bool persisting_ = false;
    bool flushed_ = false;
};

// A session-state entry: Custom "session_state", no parent, content
// {"active_leaf_id": id or null, "updated_at": now with "+00:00"}.
SessionEntry make_session_state(const std::optional<std::string>& active_leaf_id);

// Adds every "*.jsonl" file under `dir` (any depth) to `out`; a missing
// folder adds nothing. Folder links are not followed.
std::error_code collect_session_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

}  // namespace mavo_ai_core::session

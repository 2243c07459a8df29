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
#include <unordered_map>
#include <utility>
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

// A line of a session file that no entry in memory stands for: text that
// reads as no entry (an outside edit, a disk fault, an entry kind a later
// version writes) or an earlier copy of an entry whose id comes again later.
// A rewrite puts it back byte for byte right after the entry it followed
// (`after_id`; empty: right after the header).
struct KeptLine {
    std::string after_id;
    std::string raw;
};

// An entry that is held in memory in another form than its line: its text
// was not valid UTF-8 (read with replacement characters), or its parent is
// not in the file (held without one). While the entry is unchanged
// (`as_loaded` is its serialized form as held), a rewrite writes `raw`.
struct OriginalLine {
    std::string as_loaded;
    std::string raw;
};

// What a session file holds, read in one pass.
struct SessionFileContent {
    std::optional<SessionHeader> header;
    // The entries in file order (session-state entries included); of
    // entries sharing an id only the last is here.
    std::vector<SessionEntry> entries;
    std::vector<KeptLine> kept;
    std::unordered_map<std::string, OriginalLine> originals;
};

class SessionPersistence {
public:
    // A new session file for working directory `cwd` in the current
    // identity's sessions folder; the folder is created, the file is not.
    static CoreResult<SessionPersistence> create(std::string_view cwd);
    // The handle of an existing file: persisting, flushed when the file holds
    // an assistant message, the header's id (or a new one without header).
    static CoreResult<SessionPersistence> load(const std::filesystem::path& path);
    // The header when line 1 is one; none when there is no file. Only a
    // regular file is opened.
    static CoreResult<std::optional<SessionHeader>> load_header(const std::filesystem::path& path);
    // The entries in file order (session-state entries included); of
    // entries sharing an id the last stands. Blank lines, unreadable lines
    // and the header are skipped; an unfinished last line that reads as no
    // entry (a write cut short) is skipped with a warning. Only a regular
    // file is opened; a line that is not valid UTF-8 is read with
    // replacement characters (one warning naming file and line).
    static CoreResult<std::vector<SessionEntry>> load_entries(const std::filesystem::path& path);
    // Header, entries and the lines a rewrite must keep, in one read. Only a
    // regular file is opened (a link to one is followed); a line that is not
    // valid UTF-8 is read with replacement characters and logged once.
    static CoreResult<SessionFileContent> read_file(const std::filesystem::path& path);
    // load and the file's entries from one read of the file. A link is
    // resolved here once: appends and rewrites go to the file it names.
    static CoreResult<std::pair<SessionPersistence, std::vector<SessionEntry>>> open(
        const std::filesystem::path& path);
    // The path of the identity's session file with the newest session state.
    static CoreResult<std::optional<std::filesystem::path>> find_most_recent_session(std::string_view identity);

    // A handle for `path` in the given state (for tests and forks).
    SessionPersistence(std::filesystem::path path, std::string session_id, bool persisting, bool flushed)
        : file_path_(std::move(path)), session_id_(std::move(session_id)), persisting_(persisting),
          flushed_(flushed) {}

    // Appends one line, written whole and flushed to disk. A last line
    // without its line feed gets one when it reads as a whole entry; else
    // (left by a crash) it is cut off first so the new line stands alone.
    CoreResult<void> write_line(const SessionEntry& entry) const;
    // Writes the entry when persisting and (flushed or an assistant message).
    CoreResult<void> append_entry(const SessionEntry& entry) const;
    // Appends a "session_state" line when persisting.
    CoreResult<void> append_session_state(const std::optional<std::string>& active_leaf_id) const;
    // Replaces the file with the header and entries (a new file beside it,
    // flushed, then renamed over the old one); then persisting and flushed.
    // The lines this handle's load could not represent go back byte for
    // byte after the entries they followed (at the end when that entry is
    // gone), and an unchanged entry read from another form of its line is
    // written as that line.
    CoreResult<void> write_all(const SessionHeader& header, const std::vector<SessionEntry>& entries);
    // write_all with the file's own header line as it stands (or a new
    // header) and the entries, then one session-state line naming
    // `active_leaf_id`.
    CoreResult<void> rewrite(const std::vector<SessionEntry>& entries,
                             const std::optional<std::string>& active_leaf_id);

    const std::filesystem::path& file_path() const { return file_path_; }
    const std::vector<KeptLine>& kept_lines() const { return kept_; }
    const std::string& session_id() const { return session_id_; }
    bool persisting() const { return persisting_; }
    bool flushed() const { return flushed_; }

private:
    std::filesystem::path file_path_;
    std::string session_id_;
    bool persisting_ = false;
    bool flushed_ = false;
    std::vector<KeptLine> kept_;
    std::unordered_map<std::string, OriginalLine> originals_;
};

// A session-state entry: Custom "session_state", no parent, content
// {"active_leaf_id": id or null, "updated_at": now with "+00:00"}.
SessionEntry make_session_state(const std::optional<std::string>& active_leaf_id);

// Adds every "*.jsonl" file under `dir` (any depth) to `out`; a missing
// folder adds nothing. Folder links are not followed.
std::error_code collect_session_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

}  // namespace mavo_ai_core::session

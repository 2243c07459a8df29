#pragma once

// The file of one session: where it lives, when lines reach it, how it is
// rewritten and read back, and which session of an identity was active last.
//
// Every operation here blocks on file I/O; callers on the asynchronous
// runtime run them on the blocking pool (the session manager does so).
// A handle has no lock of its own: callers never run two operations on one
// handle at once. Across handles and processes, every append and rewrite
// holds the lock of the file's folder (see `fs::FileLock::acquire_folder`)
// for its read, check and write.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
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

// A line that reads as no entry but still names the entry it was (its id and
// parent could be picked out of the damaged text): the entries below it hang
// from its parent instead of losing everything above them.
struct DamagedLine {
    std::size_t line_no = 0;
    std::string id;                        // empty when none could be read
    std::optional<std::string> parent_id;
};

// What a session file holds, read in one pass.
struct SessionFileContent {
    std::optional<SessionHeader> header;
    // The entries in file order (session-state entries included); of
    // entries sharing an id only the last is here.
    std::vector<SessionEntry> entries;
    std::vector<KeptLine> kept;
    std::unordered_map<std::string, OriginalLine> originals;
    std::vector<DamagedLine> damaged;
    // Every id a line of the file holds (earlier copies included).
    std::unordered_set<std::string> ids;
};

// Where a file stood when this process last read or wrote it: a rewrite by
// another writer gives a new inode, a cut gives a smaller size.
struct FileStamp {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = -1;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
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

    // The entries from the root down to an entry's parent, root first: what
    // an append writes again when another writer's rewrite took them away.
    using AncestorsFn = std::function<std::vector<SessionEntry>()>;

    // Appends one line, written whole and flushed to disk; entries whose
    // earlier appends failed (a full disk) go in first, in their order, so
    // the file never holds an entry whose parent is only in memory. A
    // failed entry is held for the next append or rewrite. A last line
    // without its line feed gets one when it is complete JSON; else (left by
    // a crash) it is moved to "<file>.torn" and cut off, so the new line
    // stands alone. When another writer replaced or cut the file since this
    // handle last touched it and the entry's parent is no longer there, the
    // missing ancestors (from `ancestors`) are written first.
    CoreResult<void> write_line(const SessionEntry& entry, const AncestorsFn& ancestors = {});
    // Writes the entry when persisting and (flushed or an assistant message).
    CoreResult<void> append_entry(const SessionEntry& entry, const AncestorsFn& ancestors = {});
    // Writes the entries whose appends failed and are held in memory, then a
    // session-state line naming `active_leaf_id`; nothing when none is held.
    // On failure they stay held.
    CoreResult<void> write_unsaved(const std::optional<std::string>& active_leaf_id);
    // Appends a "session_state" line when persisting.
    CoreResult<void> append_session_state(const std::optional<std::string>& active_leaf_id);
    // Replaces the file with the header and entries (a new file beside it,
    // flushed, then renamed over the old one); then persisting and flushed.
    // The file is read again first: every line this handle did not write
    // and did not load (another window's or program's), every line that
    // reads as no entry, and the lines those entries hang from go back byte
    // for byte after the entries they followed; an entry the file holds in
    // the same form as in memory is written as its line (unknown fields and
    // number forms kept). A file that changes while being rewritten is read
    // again; when it keeps changing, nothing is replaced and an error says so.
    CoreResult<void> write_all(const SessionHeader& header, const std::vector<SessionEntry>& entries);
    // write_all with the file's own header line as it stands (or a new
    // header) and the entries, then one session-state line naming
    // `active_leaf_id`.
    CoreResult<void> rewrite(const std::vector<SessionEntry>& entries,
                             const std::optional<std::string>& active_leaf_id);

    const std::filesystem::path& file_path() const { return file_path_; }
    const std::vector<KeptLine>& kept_lines() const { return kept_; }
    const std::vector<DamagedLine>& damaged_lines() const { return damaged_; }
    // The parent an entry is held with in memory when the load had to
    // repair its link: while the entry is otherwise unchanged, a rewrite
    // still writes its line as the file has it.
    void note_held_parent(const std::string& id, std::optional<std::string> parent) {
        held_parent_[id] = std::move(parent);
    }
    void set_session_id(std::string id) { session_id_ = std::move(id); }
    const std::string& session_id() const { return session_id_; }
    bool persisting() const { return persisting_; }
    bool flushed() const { return flushed_; }
    // Entries whose append failed and that wait for the next write.
    std::size_t unsaved_count() const { return unsaved_.size(); }

private:
    CoreResult<void> write_lines(const SessionEntry& entry, const AncestorsFn& ancestors);
    CoreResult<void> replace_with(std::optional<std::string> header_line, const std::vector<SessionEntry>& entries,
                                  const SessionEntry* state);

    std::filesystem::path file_path_;
    std::string session_id_;
    bool persisting_ = false;
    bool flushed_ = false;
    std::vector<KeptLine> kept_;
    std::vector<DamagedLine> damaged_;
    // Ids this handle loaded or wrote: a line with any other id was added
    // by another writer and outlives this handle's rewrites.
    std::unordered_set<std::string> known_ids_;
    std::unordered_map<std::string, std::optional<std::string>> held_parent_;
    std::optional<FileStamp> stamp_;
    std::vector<SessionEntry> unsaved_;
};

// Called by every rewrite between its last check of the file and the
// rename of its new file over the old one (empty: nothing). Tests widen
// that window with it to show that no other writer slips in there.
void set_before_replace_hook(std::function<void()> hook);

// A session-state entry: Custom "session_state", no parent, content
// {"active_leaf_id": id or null, "updated_at": now with "+00:00"}.
SessionEntry make_session_state(const std::optional<std::string>& active_leaf_id);

// Adds every "*.jsonl" file under `dir` (any depth) to `out`; a missing
// folder adds nothing. Folder links are not followed. The temporary files
// that killed saves left in each folder are removed on the way.
std::error_code collect_session_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

}  // namespace mavo_ai_core::session

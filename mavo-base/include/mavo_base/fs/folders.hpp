#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mavo_base/error/os_error.hpp"

namespace mavo_base::fs {

// The user's home folder: $HOME when set and not empty, else the password
// database entry of the current user; nullopt when neither gives one.
std::optional<std::filesystem::path> home_dir();

// Local application data: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share.
std::optional<std::filesystem::path> local_data_dir();

// The temporary folder: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// A file created exclusively with mode 0600 under a fresh name. The owner
// closes `fd`.
struct TempFile {
    int fd = -1;
    std::filesystem::path path;
};

// Creates "<dir>/<prefix><random><suffix>" with O_CREAT|O_EXCL, mode 0600.
std::expected<TempFile, error::IoError> create_temp_file_in(const std::filesystem::path& dir,
                                                            std::string_view prefix = "tmp",
                                                            std::string_view suffix = "");
// The same in temp_dir().
std::expected<TempFile, error::IoError> create_temp_file(std::string_view prefix = "tmp",
                                                         std::string_view suffix = "");

// A private temporary folder (mode 0700) in temp_dir(); the caller removes it.
std::expected<std::filesystem::path, error::IoError> create_temp_dir(std::string_view prefix = "tmp");

// Private files and folders: readable by their owner only, whatever the
// umask. The program's own tree (~/.tarnel) is made of these.
inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

struct AtomicWriteOptions {
    // Mode of a new file. An existing file keeps its own mode.
    unsigned mode = 0644;
    // For files holding secrets: a new file gets 0600 whatever `mode` says,
    // and an existing file loses group and other access.
    bool secret = false;
    // An existing file keeps its owner and group too, where the process may
    // set them (a file edited for another user stays theirs).
    bool keep_owner = false;
    // For a file whose path a model, a page or a repository can name (a
    // wiki's page, a project's skill): the folder it must stay in. The path
    // is taken with its links resolved and refused when that leads out of
    // `within`; empty for the program's own files at paths it chose, whose
    // links (a dotfiles folder or file) are the user's own and followed
    // wherever they lead. Either way the file is reached as `WritePlace`
    // says, so a link swapped in afterwards carries nothing elsewhere.
    std::filesystem::path within;
    // Mode of the folders a user file's writer makes on the way to it:
    // exactly kPrivateDirMode by default; any other as mkdir(2) gives it
    // (less the umask).
    unsigned folder_mode = kPrivateDirMode;
};

// Where a file is written: its folder held open by its handle, and its name
// there. Found once: the path's links are resolved as the system would
// resolve them (a link the user keeps at the file itself, such as a
// settings file kept with their dotfiles, leads to the file it names; one
// that leads to nothing stays the entry itself), the
// result checked against `within`, and then every folder of it is entered
// from the root by its handle without following a link, missing ones made
// through it when asked. From then on the file is reached only through the
// folder's handle: a folder that is swapped for a link meanwhile makes the
// walk fail ("changed while it was being written"), never a write
// elsewhere. A folder its caller holds open and names through its handle
// ("/proc/self/fd/N/name") is taken as it is, and the name in it as the
// caller resolved it: a link there is not followed.
class WritePlace {
public:
    struct Options {
        std::filesystem::path within;
        bool create_folders = false;
        unsigned folder_mode = kPrivateDirMode;
        // A link at the file's own name is followed to the file it names
        // (for a write); not followed, the link itself is the file (for a
        // rename, which moves the name).
        bool follow_link = true;
    };
    static std::expected<WritePlace, error::IoError> open(const std::filesystem::path& path, const Options& options);

    WritePlace(WritePlace&& other) noexcept;
    WritePlace& operator=(WritePlace&& other) noexcept;
    WritePlace(const WritePlace&) = delete;
    WritePlace& operator=(const WritePlace&) = delete;
    ~WritePlace();

    // The folder's handle.
    int folder() const noexcept { return fd_; }
    // The file's name in the folder.
    const std::string& name() const noexcept { return name_; }
    // The path as it was asked for, for messages and the test seams.
    const std::filesystem::path& path() const noexcept { return path_; }
    // Where the file was found: the folder's resolved path and the name.
    std::filesystem::path real() const { return real_folder_ / name_; }
    const std::filesystem::path& real_folder() const noexcept { return real_folder_; }
    // The file named through the folder's handle ("/proc/self/fd/N/name"),
    // for calls that take a path.
    std::filesystem::path handle() const;

private:
    WritePlace(int fd, std::string name, std::filesystem::path path, std::filesystem::path real_folder)
        : fd_(fd), name_(std::move(name)), path_(std::move(path)), real_folder_(std::move(real_folder)) {}
    int fd_ = -1;
    std::string name_;
    std::filesystem::path path_;
    std::filesystem::path real_folder_;
};

// Makes the folder `dir` with its missing ancestors as WritePlace::open makes
// a file's folders: through their parents' handles, never through a link,
// and only inside `options.within` when given.
std::expected<void, error::IoError> make_folders(const std::filesystem::path& dir, const WritePlace::Options& options);

// Removing and renaming a path that a model, a page or a repository can
// name. Each finds the folder of its path as WritePlace::open does (checked
// against `options.within`, entered from the root by handles without
// following a link) and acts on the name there through the folder's handle
// (unlinkat, renameat2, linkat): a folder swapped for a link after the check
// makes the call fail or act inside the folder it found, never elsewhere.
// The name itself is never followed: a link there is removed or moved as a
// link. `options.follow_link` is not used.

// Removes the file or link at `path`. True when it was removed, false when
// nothing was there; a folder is refused (EISDIR).
std::expected<bool, error::IoError> remove_file_within(const std::filesystem::path& path,
                                                       const WritePlace::Options& options);

// Removes what is at `path`, a folder with everything in it: walked by
// handles (openat with O_NOFOLLOW | O_DIRECTORY), the links in it removed as
// links, never followed, the tree never left. A file or a link at `path` is
// removed itself. True when something was removed, false when nothing was
// there.
std::expected<bool, error::IoError> remove_tree_within(const std::filesystem::path& path,
                                                       const WritePlace::Options& options);
// The same for the entry `name` in the folder held open as `folder`.
std::expected<bool, error::IoError> remove_tree_at(int folder, const std::string& name);

// Gives what is at `from` (a file, a link or a folder) the name `to`, in one
// step and never over anything that is there (EEXIST). Both ends are checked
// against `options.within`; the missing folders of `to` are made (through
// their parents' handles) when `options.create_folders`. No lock is taken:
// `rename_user_file` (user_file.hpp) adds the folders' locks for a file
// other writers change.
std::expected<void, error::IoError> rename_within(const std::filesystem::path& from, const std::filesystem::path& to,
                                                  const WritePlace::Options& options);

// Gives the file at `from` the second name `to` (a hard link; a link at
// `from` is linked as a link), never over anything (EEXIST). Both ends as
// for rename_within.
std::expected<void, error::IoError> link_within(const std::filesystem::path& from, const std::filesystem::path& to,
                                                const WritePlace::Options& options);

// Where an atomic write stopped, for callers that word each step themselves.
// `temp` is the temporary file's path, empty when none was made.
struct AtomicWriteFailure {
    enum class Step { Prepare, CreateTemp, WriteTemp, Rename };
    Step step = Step::Prepare;
    error::IoError error;
    std::filesystem::path temp;
};

// Replaces `path` with `contents` so readers see the old file or the new one,
// never a mix: writes a temporary file in the same folder, flushes it to
// disk, renames it into place and flushes the folder.
std::expected<void, error::IoError> write_file_atomic(const std::filesystem::path& path,
                                                      std::string_view contents,
                                                      const AtomicWriteOptions& options = {});
// The same, telling which step failed. Nothing is left behind on failure.
std::expected<void, AtomicWriteFailure> write_file_atomic_steps(const std::filesystem::path& path,
                                                                std::string_view contents,
                                                                const AtomicWriteOptions& options = {});

// Takes the next piece of a file's text: 0, or the errno of the write that
// failed.
using AtomicWritePut = std::function<int(std::string_view)>;
// Hands a file's whole text to `put` piece by piece: 0, or an errno (a
// failed put's, or the producer's own) that gives the write up.
using AtomicWriteProducer = std::function<int(const AtomicWritePut& put)>;

// `write_file_atomic` for a text made piece by piece, so that a long one is
// never whole in memory: the same steps, the temporary file written through
// `produce`. When it gives up, the old file stays as it was and no temporary
// is left behind.
std::expected<void, error::IoError> write_file_atomic_streamed(const std::filesystem::path& path,
                                                               const AtomicWriteProducer& produce,
                                                               const AtomicWriteOptions& options = {});

// What `write_file_atomic_if_unchanged` did.
struct GuardedWrite {
    // Whether the new text was put in place.
    bool placed = false;
    // What another program had added at the end of the expected text
    // meanwhile: it now follows the new text in the file.
    std::string appended;
    // The replaced file, still open at the end of what was compared: text a
    // program that had it open appends later is found there (see
    // `carry_late_appends`).
    std::optional<error::RegularFile> replaced;
};

// `write_file_atomic`, but the file is replaced only while it still holds
// `expected` (nullopt: while there is no file), compared once the new text
// lies written and flushed beside it: another program's save made meanwhile
// is never undone (`placed` false, nothing written). A file that only grew at
// its end keeps what was added, after the new text. The new file is put in
// place by trading places with the file compared, and what was traded out
// is checked to be that very file: a save renamed over it since is traded
// back (`placed` false); a new file takes the name only while nothing has
// it. Most callers want `update_user_file` or `write_user_file`
// (user_file.hpp), which add the folder's lock and the carrying of late
// appends.
std::expected<GuardedWrite, AtomicWriteFailure> write_file_atomic_if_unchanged(
    const std::filesystem::path& path, std::string_view contents, const std::optional<std::string>& expected,
    const AtomicWriteOptions& options = {});
// The same at a place already found (`options.within` was for finding it).
std::expected<GuardedWrite, AtomicWriteFailure> write_file_atomic_if_unchanged(
    const WritePlace& place, std::string_view contents, const std::optional<std::string>& expected,
    const AtomicWriteOptions& options = {});

// Appends to `path` what was appended to `replaced` after it was compared
// (by a program that had opened it before the rename), so none of its lines
// is lost with the old file. True when there was any; what was carried is
// added to `carried` when given.
bool carry_late_appends(error::RegularFile& replaced, const std::filesystem::path& path,
                        std::string* carried = nullptr);
// The same into the file at `place`, reached through its folder's handle.
bool carry_late_appends(error::RegularFile& replaced, const WritePlace& place, std::string* carried = nullptr);

// Removes what writes of `path` that were killed part-way left beside it:
// the temporary files of the atomic writes above that no live writer holds
// (each holds a lock on its own until it is renamed into place or removed).
// Run by the writers of user files before each write.
void remove_stale_temporaries(const std::filesystem::path& path);
void remove_stale_temporaries(const WritePlace& place);

namespace detail {
// A test's seam: when set, called in every guarded write once the new text
// lies written beside the file, before the file is compared, so that a test
// can make another program's append or save land in the middle of a write.
std::function<void(const std::filesystem::path&)>& mid_write_hook();
// A test's seam: when set, called as a write of a user file (or the making
// of its folders) begins, before the file's place is found, so that a test
// can trade a folder on its path for a link between a writer's own checks
// and the write.
std::function<void(const std::filesystem::path&)>& first_step_hook();
// A test's seam: when set, called in every guarded write once the file was
// compared, the last moment before the new text is put in place.
std::function<void(const std::filesystem::path&)>& last_step_hook();
}  // namespace detail

// Writes all of `data` to `fd`, going on after short writes and
// interruptions; 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data);

// Creates a new file at `path` holding `bytes` with exactly `mode`, whatever
// the umask, flushed to disk. Anything already there, a dangling link
// included, is left alone: EEXIST, which names nothing else. A file cut
// short is removed. 0, or the errno of the step that failed.
int create_file_exclusive(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// Creates `dir` with its missing ancestors; each folder this creates gets
// exactly kPrivateDirMode. Folders that exist keep their mode.
std::expected<void, error::IoError> create_private_dirs(const std::filesystem::path& dir);

// Takes group and other access away from what is at `path` (a link is
// followed) when it has any; true when the mode changed. Nothing at the path
// is not an error (false).
std::expected<bool, error::IoError> make_private(const std::filesystem::path& path);

// Opens `path` with `flags` (O_CREAT and O_CLOEXEC added): a file this
// creates gets exactly kPrivateFileMode. An existing file keeps its mode
// unless `tighten_existing` (a file the program owns whole, such as its log),
// then it loses group and other access. The caller closes the descriptor.
std::expected<int, error::IoError> open_private_file(const std::filesystem::path& path, int flags,
                                                     bool tighten_existing = false);

// Keeping a file that is about to be replaced under another name beside it,
// "<name><infix><local time>" (local time as "20250301-081502", with "-2",
// "-3", ... added when that name is taken); nothing is ever replaced.
// `keep_copy` copies the bytes exactly into a new private file (exclusive
// create) and leaves the original in place; `keep_aside` renames the original
// itself, for what cannot be read. Both return the new path.
std::expected<std::filesystem::path, error::IoError> keep_copy(const std::filesystem::path& path,
                                                               std::string_view infix);
std::expected<std::filesystem::path, error::IoError> keep_aside(const std::filesystem::path& path,
                                                                std::string_view infix);

// An exclusive advisory lock on a lock file (created private when missing),
// held until the object goes: writers in other processes that take the same
// lock wait for it. Waiting blocks; run it on the blocking pool.
class FileLock {
public:
    static std::expected<FileLock, error::IoError> acquire(const std::filesystem::path& lock_file);
    // The same lock taken on a folder itself: for files that are replaced by
    // a rename (a lock on the file would stay with the old inode) and beside
    // which no lock file may stand. Everyone who changes such a file takes
    // the lock of its folder before opening it.
    static std::expected<FileLock, error::IoError> acquire_folder(const std::filesystem::path& dir);
    // The lock of the folder a write place holds, taken through its handle.
    static std::expected<FileLock, error::IoError> acquire_folder(const WritePlace& place);
    FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FileLock& operator=(FileLock&& o) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    static std::expected<FileLock, error::IoError> lock_exclusive(int fd);
    int fd_ = -1;
};

}  // namespace mavo_base::fs

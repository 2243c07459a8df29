#pragma once

// The one way the program reads and writes a file that holds the user's data
// (settings, models, memory, tasks, sessions, wiki pages, the editor's saves):
//
//   - read it with its stamp (`read_user_file`): the bytes exactly as read,
//     a UTF-8 byte-order mark told apart from the text;
//   - write it back only while it still holds what was read
//     (`write_user_file`), under the lock of its folder, compared again once
//     the new text lies written beside it, the last step before the rename;
//     text another program appended meanwhile is kept after the new text,
//     and lines it appends to the replaced file afterwards are carried over;
//   - or change it in one step (`update_user_file`): read, change and write
//     under the lock, made again from a fresh read when an outside program
//     replaced the file in between;
//   - or add to its end (`append_user_file`), never leaving half of the
//     added text behind, nor leaving it in a file an outside save replaced;
//   - or give it another name (`rename_user_file`), never over a file that
//     is there;
//   - every failure comes back as a `UserFileFailure` naming the file and the
//     cause, for the caller to show where the user acted.
//
// Writers in other processes of this program take the same folder lock
// (`FileLock::acquire_folder`), so two windows on one home never lose each
// other's change. A caller that already holds the lock says so
// (`UserFileOptions::lock_held`): the lock is per open folder, so taking it
// again from the same thread would wait for ever.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"

namespace mavo_base::fs {

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// A file as it was read.
struct UserFileText {
    // False when there was no file (then `bytes` is empty).
    bool exists = false;
    // The bytes exactly as read: the stamp a later write compares against.
    std::string bytes;
    // Whether the bytes are UTF-8 text (after a byte-order mark); when not,
    // `bad_byte_at` is the offset of the first byte that is not.
    bool is_text = true;
    std::size_t bad_byte_at = 0;

    bool has_bom() const { return bytes.starts_with(kUtf8Bom); }
    // The text without a leading byte-order mark.
    std::string_view text() const {
        std::string_view all = bytes;
        return has_bom() ? all.substr(kUtf8Bom.size()) : all;
    }
    // What a guarded write expects to find: the bytes, or nullopt (no file).
    std::optional<std::string> stamp() const { return exists ? std::optional<std::string>(bytes) : std::nullopt; }
};

// The file as read from `bytes` (nullopt: there was no file), for a caller
// that read it its own way.
UserFileText user_file_text(std::optional<std::string> bytes);

// Why a read or a write of a user's file did not happen.
struct UserFileFailure {
    enum class Kind {
        Read,     // the file could not be read (`cause`)
        NotText,  // it is not UTF-8 text: left as it is
        Changed,  // another program changed it since it was read: nothing written
        Lock,     // the lock of its folder could not be taken (`cause`)
        Write,    // the new text could not be put in place (`cause`); the old file stands
        Refused,  // the change itself refused (`detail`); nothing written
        Rename,   // it could not be given the name `detail` (`cause`); it keeps its own
    };
    Kind kind = Kind::Write;
    std::filesystem::path path;
    error::IoError cause;
    // For NotText: the offset of the first bad byte; for Refused: the reason.
    std::string detail;

    // One sentence naming the file and the cause, fit for the user:
    // "Could not save /home/u/.tarnel/agent/settings.json: No space left on
    // device (os error 28)".
    std::string message() const;
};

struct UserFileOptions {
    // Modes and ownership of the written file (see AtomicWriteOptions).
    AtomicWriteOptions atomic{.mode = kPrivateFileMode, .secret = true};
    // The caller holds the lock of the file's folder already.
    bool lock_held = false;
    // The largest file that is read.
    std::uint64_t max_bytes = 256ull * 1024 * 1024;
    // A file that is not UTF-8 text is handed to `update_user_file`'s change
    // (which may keep it aside first) instead of failing NotText.
    bool hand_over_non_text = false;
    // For `append_user_file` to a file of lines: how a last line the file
    // holds without its line feed (a writer cut short, or one that never
    // ends its lines) is treated. Handed that line (a byte-order mark at the
    // file's start left out): true keeps it, a line feed going in before the
    // new text; false cuts it away (the caller has kept it somewhere first).
    // Unset: the text goes right after whatever is there.
    std::function<bool(std::string_view line)> unfinished_line;
};

// What a guarded write found.
struct UserFileWritten {
    // The text another program added at the end of the file meanwhile,
    // before or just after the rename: it now follows the written text.
    std::string appended;
    // The file that was replaced, still open: a program that holds it open
    // may add to it later still, which `carry_late_appends` (folders.hpp)
    // brings over once more after a slow step that follows the write.
    std::optional<error::RegularFile> replaced;
};

// Reads `path` with its stamp. No file is not a failure (`exists` false);
// anything else that keeps it from being read whole is Read. Bytes that are
// not UTF-8 are read all the same (`is_text` false): the caller refuses them.
std::expected<UserFileText, UserFileFailure> read_user_file(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes = UserFileOptions{}.max_bytes);

// Replaces `path` with `text` (after the byte-order mark it had when read,
// if any) while it still holds `as_read`; Changed when it does not. Text
// another program only appended meanwhile stays, after `text`, and is handed
// back. `as_read` that is not UTF-8 text is refused (NotText): a file that
// could not be read is never edited. `as_read` with no file (`exists`
// false) writes only while there is still none: a new file never replaces
// one made meanwhile.
std::expected<UserFileWritten, UserFileFailure> write_user_file(const std::filesystem::path& path, const UserFileText& as_read,
                                                     std::string_view text, const UserFileOptions& options = {});

// What a change makes of the file as read: the new text (without the
// byte-order mark, which the file keeps), nullopt to leave the file as it
// is, or a refusal in the change's own words.
using UserFileChange = std::function<std::expected<std::optional<std::string>, std::string>(const UserFileText&)>;

// Reads `path`, hands it to `change` and writes what it gives, all under the
// lock of the folder. An outside program that replaces the file in between
// (not holding the lock) makes the change run again on a fresh read, a few
// times, then Changed. True when the file was written.
std::expected<bool, UserFileFailure> update_user_file(const std::filesystem::path& path, const UserFileChange& change,
                                                      const UserFileOptions& options = {});

// Adds `text` at the end of `path` (created private when missing), flushed
// to disk. When the write fails (a full disk), the file is cut back to where
// it ended, so no half of `text` stays. When an outside program saved the
// file over (a rename) while the text was being added, the text goes into
// the new file instead, so it is never lost with the replaced one.
std::expected<void, UserFileFailure> append_user_file(const std::filesystem::path& path, std::string_view text,
                                                      const UserFileOptions& options = {});

// The same for a file its writer holds open for as long as it runs (a log):
// all of `text` at the end of `fd`, or, when the write fails, the file cut
// back to where it ended. 0, or the errno of the write that failed.
int append_to_open_user_file(int fd, std::string_view text);

// Gives the file at `from` the name `to` (in the same folder or another),
// in one step and never over a file that is there (Rename, EEXIST). Under
// the lock of the folder of `from` (and of `to`, when another).
std::expected<void, UserFileFailure> rename_user_file(const std::filesystem::path& from,
                                                      const std::filesystem::path& to,
                                                      const UserFileOptions& options = {});

}  // namespace mavo_base::fs

#include "mavo_base/fs/user_file.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "mavo_base/text/utf8.hpp"

namespace mavo_base::fs {

namespace {

// How often a change is made again on a fresh read when an outside program
// replaced the file between the read and the rename. Appends never count
// (they are kept), so only a program saving the whole file this often wins.
constexpr int kChangeAttempts = 5;

UserFileFailure failure(UserFileFailure::Kind kind, const std::filesystem::path& path, error::IoError cause = {},
                        std::string detail = {}) {
    return UserFileFailure{kind, path, std::move(cause), std::move(detail)};
}

// Where the file is written, and the lock of its folder unless the caller
// holds it already. The folders on the way are made (as the file's writer
// would make them anyway) through their parents' handles; the lock is that
// of the folder the file is named in, as every writer of it takes it, a
// link there to a file elsewhere included.
struct Placed {
    WritePlace place;
    std::optional<FileLock> lock;
};

std::expected<Placed, UserFileFailure> place_for(const std::filesystem::path& path, const UserFileOptions& options,
                                                 bool follow_link = true, bool create_folders = true) {
    if (const auto& hook = detail::first_step_hook()) hook(path);
    // Folders are made by a writer that takes the lock itself; one that
    // holds it already found the folder there.
    WritePlace::Options where{.within = options.atomic.within, .create_folders = create_folders && !options.lock_held,
                              .folder_mode = options.atomic.folder_mode, .follow_link = false};
    auto named = WritePlace::open(path, where);
    if (!named) return std::unexpected(failure(UserFileFailure::Kind::Write, path, named.error()));
    std::optional<FileLock> lock;
    if (!options.lock_held) {
        auto taken = FileLock::acquire_folder(*named);
        if (!taken) return std::unexpected(failure(UserFileFailure::Kind::Lock, path, taken.error()));
        lock = std::move(*taken);
    }
    if (!follow_link) return Placed{std::move(*named), std::move(lock)};
    // Found again, the lock held: a link at the file's name leads to it.
    where.follow_link = true;
    auto place = WritePlace::open(path, where);
    if (!place) return std::unexpected(failure(UserFileFailure::Kind::Write, path, place.error()));
    return Placed{std::move(*place), std::move(lock)};
}

// The file at `place` as read, failures naming `path`.
std::expected<UserFileText, UserFileFailure> read_at(const WritePlace& place, std::uint64_t max_bytes) {
    auto read = read_user_file(place.handle(), max_bytes);
    if (!read) read.error().path = place.path();
    return read;
}

// The guarded write itself, the lock held: placed (with what others
// appended meanwhile), not placed (the file changed), or the failure.
std::expected<std::optional<UserFileWritten>, UserFileFailure> put_if_unchanged(const WritePlace& place,
                                                                                const UserFileText& as_read,
                                                                                std::string_view text,
                                                                                const UserFileOptions& options) {
    const std::filesystem::path& path = place.path();
    // A write killed part-way (the program ended by a signal or a crash) left
    // its temporary file here; nothing else ever takes it away.
    remove_stale_temporaries(place);
    std::string content;
    if (as_read.has_bom()) content.append(kUtf8Bom);
    content.append(text);
    auto written = write_file_atomic_if_unchanged(place, content, as_read.stamp(), options.atomic);
    if (!written) return std::unexpected(failure(UserFileFailure::Kind::Write, path, std::move(written.error().error)));
    if (!written->placed) return std::optional<UserFileWritten>{};
    UserFileWritten out{std::move(written->appended), std::move(written->replaced)};
    if (out.replaced) carry_late_appends(*out.replaced, place, &out.appended);
    return std::optional<UserFileWritten>(std::move(out));
}

// The bytes of `fd` from `from` to its end.
std::expected<std::string, int> read_from(int fd, off_t from, off_t end) {
    std::string out(static_cast<std::size_t>(end - from), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, from + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// Where the last line of `fd` (`size` bytes) starts when it has no line
// feed, or nullopt when the file ends with one (or is empty).
std::expected<std::optional<off_t>, int> unfinished_line_start(int fd, off_t size) {
    if (size == 0) return std::optional<off_t>{};
    char last = 0;
    if (::pread(fd, &last, 1, size - 1) != 1) return std::unexpected(errno ? errno : EIO);
    if (last == '\n') return std::optional<off_t>{};
    char buf[8192];
    for (off_t end = size; end > 0;) {
        const off_t start = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
        const auto len = static_cast<std::size_t>(end - start);
        if (::pread(fd, buf, len, start) != static_cast<ssize_t>(len)) return std::unexpected(errno ? errno : EIO);
        for (std::size_t i = len; i-- > 0;)
            if (buf[i] == '\n') return std::optional<off_t>(start + static_cast<off_t>(i) + 1);
        end = start;
    }
    return std::optional<off_t>(0);
}

}  // namespace

std::string UserFileFailure::message() const {
    using K = Kind;
    const std::string where = path.string();
    switch (kind) {
        case K::Read: return fmt::format("Could not read {}: {}", where, cause.text());
        case K::NotText:
            return fmt::format("Could not read {}: it is not UTF-8 text (byte {}); it was left as it is", where,
                               detail);
        case K::Changed:
            return fmt::format("Not saved: {} was changed by another program since it was read; nothing was written",
                               where);
        case K::Lock: return fmt::format("Could not save {}: its folder could not be locked: {}", where, cause.text());
        case K::Write: return fmt::format("Could not save {}: {}", where, cause.text());
        case K::Refused: return detail;
        case K::Rename: return fmt::format("Could not rename {} to {}: {}", where, detail, cause.text());
    }
    return where;
}

UserFileText user_file_text(std::optional<std::string> bytes) {
    UserFileText out;
    if (!bytes) return out;
    out.exists = true;
    out.bytes = std::move(*bytes);
    const std::string_view text = out.text();
    const std::size_t good = text::valid_utf8_prefix(text);
    if (good != text.size()) {
        out.is_text = false;
        out.bad_byte_at = good + (out.has_bom() ? kUtf8Bom.size() : 0);
    }
    return out;
}

std::expected<UserFileText, UserFileFailure> read_user_file(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes) {
    auto file = error::RegularFile::open(path);
    if (!file) {
        if (file.error().is_not_found()) return UserFileText{};
        return std::unexpected(failure(UserFileFailure::Kind::Read, path, std::move(file.error())));
    }
    auto bytes = file->read_all(max_bytes);
    if (!bytes) return std::unexpected(failure(UserFileFailure::Kind::Read, path, std::move(bytes.error())));
    return user_file_text(std::move(*bytes));
}

std::expected<UserFileWritten, UserFileFailure> write_user_file(const std::filesystem::path& path,
                                                                const UserFileText& as_read, std::string_view text,
                                                                const UserFileOptions& options) {
    if (!as_read.is_text)
        return std::unexpected(failure(UserFileFailure::Kind::NotText, path, {}, std::to_string(as_read.bad_byte_at)));
    auto at = place_for(path, options);
    if (!at) return std::unexpected(std::move(at.error()));
    auto placed = put_if_unchanged(at->place, as_read, text, options);
    if (!placed) return std::unexpected(std::move(placed.error()));
    if (!*placed) return std::unexpected(failure(UserFileFailure::Kind::Changed, path));
    return std::move(**placed);
}

std::expected<bool, UserFileFailure> update_user_file(const std::filesystem::path& path, const UserFileChange& change,
                                                      const UserFileOptions& options) {
    auto at = place_for(path, options);
    if (!at) return std::unexpected(std::move(at.error()));
    for (int attempt = 0; attempt < kChangeAttempts; ++attempt) {
        auto read = read_at(at->place, options.max_bytes);
        if (!read) return std::unexpected(std::move(read.error()));
        if (!read->is_text && !options.hand_over_non_text)
            return std::unexpected(
                failure(UserFileFailure::Kind::NotText, path, {}, std::to_string(read->bad_byte_at)));
        auto next = change(*read);
        if (!next) return std::unexpected(failure(UserFileFailure::Kind::Refused, path, {}, std::move(next.error())));
        if (!*next) return false;
        auto placed = put_if_unchanged(at->place, *read, **next, options);
        if (!placed) return std::unexpected(std::move(placed.error()));
        if (*placed) return true;
    }
    return std::unexpected(failure(UserFileFailure::Kind::Changed, path));
}

int append_to_open_user_file(int fd, std::string_view text) {
    struct stat st{};
    const bool sized = ::fstat(fd, &st) == 0;
    const int e = write_all(fd, text);
    // A full disk may have taken part of the text: what stays must end where
    // the file ended, never in the middle of a line.
    if (e != 0 && sized) (void)::ftruncate(fd, st.st_size);
    return e;
}

std::expected<void, UserFileFailure> append_user_file(const std::filesystem::path& path, std::string_view text,
                                                      const UserFileOptions& options) {
    using Kind = UserFileFailure::Kind;
    auto at = place_for(path, options);
    if (!at) return std::unexpected(std::move(at.error()));
    const int dir = at->place.folder();
    const char* name = at->place.name().c_str();
    auto fail = [&](int fd, int e) -> std::expected<void, UserFileFailure> {
        if (fd >= 0) ::close(fd);
        return std::unexpected(failure(Kind::Write, path, error::IoError::from_errno(e)));
    };
    for (int attempt = 0; attempt < kChangeAttempts; ++attempt) {
        // Read as well only where the last line is looked at. Exclusive
        // first, so a file made here is known to be new and made private.
        const int flags = (options.unfinished_line ? O_RDWR : O_WRONLY) | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
        int fd = ::openat(dir, name, flags | O_CREAT | O_EXCL, kPrivateFileMode);
        if (fd >= 0 && ::fchmod(fd, kPrivateFileMode) != 0) return fail(fd, errno);
        if (fd < 0 && errno == EEXIST) fd = ::openat(dir, name, flags);
        if (fd < 0) return fail(-1, errno);
        struct stat st{};
        if (::fstat(fd, &st) != 0) return fail(fd, errno);
        off_t size = st.st_size;
        std::string added;
        if (options.unfinished_line) {
            auto start = unfinished_line_start(fd, size);
            if (!start) return fail(fd, start.error());
            if (*start) {
                auto line = read_from(fd, **start, size);
                if (!line) return fail(fd, line.error());
                std::string_view shown = *line;
                const bool at_bom = **start == 0 && shown.starts_with(kUtf8Bom);
                if (at_bom) shown.remove_prefix(kUtf8Bom.size());
                if (options.unfinished_line(shown)) {
                    added = "\n";
                } else {
                    size = **start + (at_bom ? static_cast<off_t>(kUtf8Bom.size()) : 0);
                    if (::ftruncate(fd, size) != 0) return fail(fd, errno);
                }
            }
        }
        added.append(text);
        if (const auto& hook = detail::mid_write_hook()) hook(path);
        int e = write_all(fd, added);
        if (e == 0 && ::fsync(fd) != 0) e = errno;
        if (e != 0) {
            (void)::ftruncate(fd, size);
            return fail(fd, e);
        }
        // An outside save renamed over the file meanwhile: the text went into
        // the replaced file, which no one reads any more. Taken back out of
        // it, it goes into the file that now stands at the path.
        struct stat now{};
        if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && (now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
            (void)::ftruncate(fd, size);
            ::close(fd);
            continue;
        }
        if (::close(fd) != 0) return fail(-1, errno);
        return {};
    }
    return std::unexpected(failure(Kind::Changed, path));
}

std::expected<void, UserFileFailure> rename_user_file(const std::filesystem::path& from,
                                                      const std::filesystem::path& to,
                                                      const UserFileOptions& options) {
    // Two folders are locked in one order whoever renames, so two renames
    // between the same two folders, each its own way, never wait on each other.
    // The names themselves move, a link's too: neither is followed.
    const bool apart = to.parent_path() != from.parent_path();
    const bool to_first = apart && to.parent_path() < from.parent_path();
    // Only the folder of the new name is made when missing.
    auto first = place_for(to_first ? to : from, options, false, to_first);
    if (!first) return std::unexpected(std::move(first.error()));
    std::optional<Placed> second;
    if (apart) {
        auto other = place_for(to_first ? from : to, options, false, !to_first);
        if (!other) return std::unexpected(std::move(other.error()));
        second = std::move(*other);
    }
    const WritePlace& at_from = to_first ? second->place : first->place;
    const WritePlace& at_to = !apart ? first->place : to_first ? first->place : second->place;
    if (const auto& hook = detail::mid_write_hook()) hook(from);
    const std::string to_name = apart ? at_to.name() : to.filename().string();
    if (::renameat2(at_from.folder(), at_from.name().c_str(), at_to.folder(), to_name.c_str(), RENAME_NOREPLACE) != 0)
        return std::unexpected(
            failure(UserFileFailure::Kind::Rename, from, error::IoError::from_errno(errno), to.string()));
    return {};
}

}  // namespace mavo_base::fs

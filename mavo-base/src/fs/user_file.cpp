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

// The folder's lock, unless the caller holds it already; the folder is made
// (private) when missing, as the file's writer would make it anyway.
std::expected<std::optional<FileLock>, UserFileFailure> lock_for(const std::filesystem::path& path,
                                                                 const UserFileOptions& options) {
    if (options.lock_held) return std::optional<FileLock>{};
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    if (auto made = create_private_dirs(dir); !made) return std::unexpected(failure(UserFileFailure::Kind::Write, path, made.error()));
    auto lock = FileLock::acquire_folder(dir);
    if (!lock) return std::unexpected(failure(UserFileFailure::Kind::Lock, path, lock.error()));
    return std::optional<FileLock>(std::move(*lock));
}

// The guarded write itself, the lock held: placed (with what others
// appended meanwhile), not placed (the file changed), or the failure.
std::expected<std::optional<UserFileWritten>, UserFileFailure> put_if_unchanged(const std::filesystem::path& path,
                                                                                const UserFileText& as_read,
                                                                                std::string_view text,
                                                                                const UserFileOptions& options) {
    // A write killed part-way (the program ended by a signal or a crash) left
    // its temporary file here; nothing else ever takes it away.
    remove_stale_temporaries(path);
    std::string content;
    if (as_read.has_bom()) content.append(kUtf8Bom);
    content.append(text);
    auto written = write_file_atomic_if_unchanged(path, content, as_read.stamp(), options.atomic);
    if (!written) return std::unexpected(failure(UserFileFailure::Kind::Write, path, std::move(written.error().error)));
    if (!written->placed) return std::optional<UserFileWritten>{};
    UserFileWritten out{std::move(written->appended), std::move(written->replaced)};
    if (out.replaced) carry_late_appends(*out.replaced, path, &out.appended);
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
    auto lock = lock_for(path, options);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto placed = put_if_unchanged(path, as_read, text, options);
    if (!placed) return std::unexpected(std::move(placed.error()));
    if (!*placed) return std::unexpected(failure(UserFileFailure::Kind::Changed, path));
    return std::move(**placed);
}

std::expected<bool, UserFileFailure> update_user_file(const std::filesystem::path& path, const UserFileChange& change,
                                                      const UserFileOptions& options) {
    auto lock = lock_for(path, options);
    if (!lock) return std::unexpected(std::move(lock.error()));
    for (int attempt = 0; attempt < kChangeAttempts; ++attempt) {
        auto read = read_user_file(path, options.max_bytes);
        if (!read) return std::unexpected(std::move(read.error()));
        if (!read->is_text && !options.hand_over_non_text)
            return std::unexpected(
                failure(UserFileFailure::Kind::NotText, path, {}, std::to_string(read->bad_byte_at)));
        auto next = change(*read);
        if (!next) return std::unexpected(failure(UserFileFailure::Kind::Refused, path, {}, std::move(next.error())));
        if (!*next) return false;
        auto placed = put_if_unchanged(path, *read, **next, options);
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
    auto lock = lock_for(path, options);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto fail = [&](int fd, int e) -> std::expected<void, UserFileFailure> {
        if (fd >= 0) ::close(fd);
        return std::unexpected(failure(Kind::Write, path, error::IoError::from_errno(e)));
    };
    for (int attempt = 0; attempt < kChangeAttempts; ++attempt) {
        // Read as well only where the last line is looked at.
        auto opened = open_private_file(path, (options.unfinished_line ? O_RDWR : O_WRONLY) | O_APPEND);
        if (!opened) return std::unexpected(failure(Kind::Write, path, std::move(opened.error())));
        const int fd = *opened;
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
        if (::stat(path.c_str(), &now) == 0 && (now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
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
    const bool apart = to.parent_path() != from.parent_path();
    const bool to_first = apart && to.parent_path() < from.parent_path();
    auto lock = lock_for(to_first ? to : from, options);
    if (!lock) return std::unexpected(std::move(lock.error()));
    std::optional<FileLock> other;
    if (!options.lock_held && apart) {
        auto second = lock_for(to_first ? from : to, options);
        if (!second) return std::unexpected(std::move(second.error()));
        other = std::move(*second);
    }
    if (const auto& hook = detail::mid_write_hook()) hook(from);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return std::unexpected(
            failure(UserFileFailure::Kind::Rename, from, error::IoError::from_errno(errno), to.string()));
    return {};
}

}  // namespace mavo_base::fs

#include "mavo_base/fs/user_file.hpp"

#include <cerrno>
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

// The guarded write itself, the lock held: placed, not placed (the file
// changed), or the failure.
std::expected<bool, UserFileFailure> put_if_unchanged(const std::filesystem::path& path, const UserFileText& as_read,
                                                      std::string_view text, const UserFileOptions& options) {
    std::string content;
    if (as_read.has_bom()) content.append(kUtf8Bom);
    content.append(text);
    auto written = write_file_atomic_if_unchanged(path, content, as_read.stamp(), options.atomic);
    if (!written) return std::unexpected(failure(UserFileFailure::Kind::Write, path, std::move(written.error().error)));
    if (!written->placed) return false;
    if (written->replaced) carry_late_appends(*written->replaced, path);
    return true;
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
    }
    return where;
}

std::expected<UserFileText, UserFileFailure> read_user_file(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes) {
    UserFileText out;
    auto file = error::RegularFile::open(path);
    if (!file) {
        if (file.error().is_not_found()) return out;
        return std::unexpected(failure(UserFileFailure::Kind::Read, path, std::move(file.error())));
    }
    auto bytes = file->read_all(max_bytes);
    if (!bytes) return std::unexpected(failure(UserFileFailure::Kind::Read, path, std::move(bytes.error())));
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

std::expected<void, UserFileFailure> write_user_file(const std::filesystem::path& path, const UserFileText& as_read,
                                                     std::string_view text, const UserFileOptions& options) {
    if (!as_read.is_text)
        return std::unexpected(failure(UserFileFailure::Kind::NotText, path, {}, std::to_string(as_read.bad_byte_at)));
    auto lock = lock_for(path, options);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto placed = put_if_unchanged(path, as_read, text, options);
    if (!placed) return std::unexpected(std::move(placed.error()));
    if (!*placed) return std::unexpected(failure(UserFileFailure::Kind::Changed, path));
    return {};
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

std::expected<void, UserFileFailure> append_user_file(const std::filesystem::path& path, std::string_view text,
                                                      const UserFileOptions& options) {
    auto lock = lock_for(path, options);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto fd = open_private_file(path, O_WRONLY | O_APPEND);
    if (!fd) return std::unexpected(failure(UserFileFailure::Kind::Write, path, std::move(fd.error())));
    struct stat st{};
    const bool sized = ::fstat(*fd, &st) == 0;
    int e = write_all(*fd, text);
    if (e == 0 && ::fsync(*fd) != 0) e = errno;
    if (e != 0) {
        // A full disk may have taken part of the text: what stays must end
        // where the file ended, never in the middle of a line.
        if (sized) (void)::ftruncate(*fd, st.st_size);
        ::close(*fd);
        return std::unexpected(failure(UserFileFailure::Kind::Write, path, error::IoError::from_errno(e)));
    }
    if (::close(*fd) != 0)
        return std::unexpected(failure(UserFileFailure::Kind::Write, path, error::IoError::from_errno(errno)));
    return {};
}

}  // namespace mavo_base::fs

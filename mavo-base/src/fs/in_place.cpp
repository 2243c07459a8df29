/*
 * Replaces the content of an existing regular file through one open descriptor, so the file keeps
 * its inode, where a rename would put a new one at the path. The current bytes are first compared
 * with those the caller read, and a difference ends the call before anything is written. After
 * that the order is reserve, overwrite from offset 0, cut to length, sync and close.
 */
#include "mavo_base/fs/in_place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace mavo_base::fs {

// Only a failure of kind Write counts; the same codes from a Read or Lock failure give false.
bool folder_refuses_new_file(const UserFileFailure& failure) {
    return failure.kind == UserFileFailure::Kind::Write && (failure.cause.code == EACCES || failure.cause.code == EPERM);
}

std::expected<void, UserFileFailure> write_user_file_in_place(const std::filesystem::path& path,
                                                              const UserFileText& as_read, std::string_view text) {
    using Kind = UserFileFailure::Kind;
    // The error number arrives by value, so closing the descriptor cannot overwrite it; -1 means
    // there is nothing to close.
    auto fail = [&](Kind kind, int e, int fd) -> std::expected<void, UserFileFailure> {
        if (fd >= 0) ::close(fd);
        return std::unexpected(UserFileFailure{kind, path, error::IoError::from_errno(e), {}});
    };
    if (!as_read.exists) return fail(Kind::Changed, ENOENT, -1);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(Kind::Write, errno, -1);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Kind::Write, errno, fd);
    if (!S_ISREG(st.st_mode)) return fail(Kind::Write, EINVAL, fd);
    std::string now(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < now.size()) {
        const ssize_t n = ::pread(fd, now.data() + got, now.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Kind::Read, errno, fd);
        // The file became shorter after fstat; the resize below drops the unread zero bytes before
        // the comparison.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    now.resize(got);
    if (now != as_read.bytes) {
        ::close(fd);
        return std::unexpected(UserFileFailure{Kind::Changed, path, {}, {}});
    }
    std::string content;
    if (as_read.has_bom()) content.append(kUtf8Bom);
    content.append(text);
    if (content.size() > now.size()) {
        // Growth is reserved before old bytes are overwritten, so a full disk is reported while
        // they still stand. The error is the return value, not errno; EOPNOTSUPP and EINVAL let
        // the write go on without a reservation.
        const int e = ::posix_fallocate(fd, 0, static_cast<off_t>(content.size()));
        if (e != 0 && e != EOPNOTSUPP && e != EINVAL) return fail(Kind::Write, e, fd);
    }
    std::size_t put = 0;
    while (put < content.size()) {
        const ssize_t n = ::pwrite(fd, content.data() + put, content.size() - put, static_cast<off_t>(put));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Kind::Write, errno, fd);
        put += static_cast<std::size_t>(n);
    }
    // Going from 10 bytes to 4, the writes leave old bytes 4 to 9 behind, and this cuts them off.
    if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) return fail(Kind::Write, errno, fd);
    if (::fsync(fd) != 0) return fail(Kind::Write, errno, fd);
    if (::close(fd) != 0) return fail(Kind::Write, errno, -1);
    return {};
}

}  // namespace mavo_base::fs

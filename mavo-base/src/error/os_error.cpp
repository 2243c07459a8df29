/*
 * Turns errno values and std::error_code into IoError values with readable text, and reads files
 * whole, with or without a size limit. Failures come back through std::expected, with the errno
 * taken before a later call can overwrite it. The plain readers take whatever open(2) accepts,
 * while the RegularFile path refuses folders, pipes and devices and passes its descriptor to an
 * object that closes it. The text variants run the byte readers first and then reject the result
 * if it is not valid UTF-8.
 */
#include "mavo_base/error/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "mavo_base/text/utf8.hpp"

namespace mavo_base::error {

namespace {

std::string strerror_text(int errnum) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* s = ::strerror_r(errnum, buf, sizeof buf);
    return s ? std::string(s) : fmt::format("Unknown error {}", errnum);
}

}  // namespace

// On Linux in the C locale, 2 becomes "No such file or directory (os error 2)".
std::string os_error_text(int errnum) {
    return fmt::format("{} (os error {})", strerror_text(errnum), errnum);
}

// Only values of the system and generic categories are errnos here, so the "(os error N)" suffix
// is left off for other categories, whose numbers mean something else.
std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

IoError IoError::from_errno(int errnum) { return IoError{errnum, os_error_text(errnum)}; }

IoError IoError::from_error_code(const std::error_code& ec) {
    const bool os = ec.category() == std::system_category() ||
                    ec.category() == std::generic_category();
    // Code 0 marks an error without an errno, so a foreign category's value 2 cannot pass for
    // ENOENT in is_not_found.
    return IoError{os ? ec.value() : 0, os_error_text(ec)};
}

IoError IoError::invalid_utf8() { return IoError{0, std::string(kInvalidUtf8Text)}; }

IoError IoError::other(std::string message) { return IoError{0, std::move(message)}; }

bool IoError::is_not_found() const noexcept { return code == ENOENT; }

// Has no size limit and no check of the file type, so a named pipe without a writer blocks in
// open.
std::expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));

    std::string out;
    struct stat st{};
    // The size is only a hint for the reservation: a failed fstat or a reported size of 0 still
    // leads to the read loop, which goes on to end of file.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may change errno.
            int e = errno;
            ::close(fd);
            return std::unexpected(IoError::from_errno(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return bytes;
    if (!text::is_valid_utf8(*bytes)) return std::unexpected(IoError::invalid_utf8());
    return bytes;
}

// ---------------------------------------------------------------------------

namespace {

std::string_view kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

// A directory keeps the system's own error, which callers and users know.
IoError refusal(const std::filesystem::path& path, mode_t mode) {
    if (S_ISDIR(mode)) return IoError::from_errno(EISDIR);
    return IoError::other(not_regular_file_text(path, mode));
}

}  // namespace

std::string not_regular_file_text(const std::filesystem::path& path, mode_t mode) {
    return fmt::format("Not a regular file: {} is {}", text::decode_utf8_lossy(path.native()), kind_of(mode));
}

std::string file_too_large_text(std::uint64_t size, std::uint64_t limit) {
    return fmt::format("File too large: {} bytes (at most {} bytes are read)", size, limit);
}

// The type is checked before opening, so a pipe or device found here is never opened. The path may
// change before the open, so open_listed checks again on the descriptor.
std::expected<RegularFile, IoError> RegularFile::open(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(refusal(path, st.st_mode));
    return open_listed(path);
}

std::expected<RegularFile, IoError> RegularFile::open_listed(const std::filesystem::path& path) {
    struct stat st{};
    int fd;
    do {
        // O_NONBLOCK lets a pipe without a writer open at once, to be refused below, and O_NOCTTY
        // keeps a terminal from becoming the controlling one.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(IoError::from_errno(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(refusal(path, st.st_mode));
    }
    return RegularFile(fd, st);
}

RegularFile::RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), st_(other.st_) { other.fd_ = -1; }

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    // Without this check a self-move would close the descriptor and leave -1.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        st_ = other.st_;
        other.fd_ = -1;
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

// May return fewer bytes than asked; for a nonzero n, 0 means end of file.
std::expected<std::size_t, IoError> RegularFile::read_some(char* buf, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd_, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
}

std::expected<std::string, IoError> RegularFile::read_all(std::uint64_t max_bytes) {
    // The limit is inclusive: with a limit of 100, a file of 100 bytes passes and one of 101 is
    // refused before any read.
    if (size() > max_bytes) return std::unexpected(IoError::other(file_too_large_text(size(), max_bytes)));
    std::string out;
    out.reserve(static_cast<std::size_t>(size()));
    char buf[65536];
    for (;;) {
        auto got = read_some(buf, sizeof buf);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        // A file that grew while it was read (or a pseudo file that reports
        // no size) is held to the same limit.
        if (out.size() + *got > max_bytes)
            return std::unexpected(IoError::other(file_too_large_text(out.size() + *got, max_bytes)));
        out.append(buf, *got);
    }
    return out;
}

std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto file = RegularFile::open(path);
    if (!file) return std::unexpected(file.error());
    return file->read_all(max_bytes);
}

std::expected<std::string, IoError> read_regular_text_file(const std::filesystem::path& path,
                                                           std::uint64_t max_bytes) {
    auto bytes = read_regular_file(path, max_bytes);
    if (!bytes) return bytes;
    if (!text::is_valid_utf8(*bytes)) return std::unexpected(IoError::invalid_utf8());
    return bytes;
}

}  // namespace mavo_base::error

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

std::string os_error_text(int errnum) {
    return fmt::format("{} (os error {})", strerror_text(errnum), errnum);
}

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

IoError IoError::from_errno(int errnum) { return IoError{errnum, os_error_text(errnum)}; }

IoError IoError::from_error_code(const std::error_code& ec) {
    const bool os = ec.category() == std::system_category() ||
                    ec.category() == std::generic_category();
    return IoError{os ? ec.value() : 0, os_error_text(ec)};
}

IoError IoError::invalid_utf8() { return IoError{0, std::string(kInvalidUtf8Text)}; }

IoError IoError::other(std::string message) { return IoError{0, std::move(message)}; }

bool IoError::is_not_found() const noexcept { return code == ENOENT; }

std::expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));

    std::string out;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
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

}  // namespace mavo_base::error

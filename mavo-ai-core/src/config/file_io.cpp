#include "config/file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"

namespace mavo_ai_core::config::detail {

namespace fs = std::filesystem;

namespace {

IoError last_os_error() { return IoError::from_errno(errno); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now so that a failure of close is seen.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

}  // namespace

bool anything_at(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::expected<void, IoError> write_private_file(const fs::path& path, std::string_view bytes) {
    return mavo_base::fs::write_file_atomic(path, bytes, {.mode = mavo_base::fs::kPrivateFileMode, .secret = true});
}

std::expected<void, IoError> create_private_dirs(const fs::path& dir) { return mavo_base::fs::create_private_dirs(dir); }

std::expected<void, IoError> create_file_exclusive(const fs::path& path, std::string_view bytes,
                                                   mode_t mode) {
    int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (raw < 0) return std::unexpected(last_os_error());
    Fd fd(raw);
    // The umask may have taken bits away that `mode` asks for.
    if (::fchmod(fd.get(), mode) != 0 || mavo_base::fs::write_all(fd.get(), bytes) != 0 || ::fsync(fd.get()) != 0 || !fd.close()) {
        IoError err = last_os_error();
        ::unlink(path.c_str());
        return std::unexpected(std::move(err));
    }
    return {};
}

std::expected<void, IoError> copy_file_exclusive(const fs::path& source, const fs::path& target,
                                                 mode_t mode) {
    auto bytes = mavo_base::error::read_file_bytes(source);
    if (!bytes) return std::unexpected(bytes.error());
    return create_file_exclusive(target, *bytes, mode);
}

}  // namespace mavo_ai_core::config::detail

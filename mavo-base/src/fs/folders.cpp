#include "mavo_base/fs/folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/rand.h>

namespace mavo_base::fs {

namespace {

std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::string random_name_part() {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[12];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Unlikely; O_EXCL still keeps creation safe, the name is only less
        // unpredictable.
        for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
    }
    std::string s;
    for (unsigned char b : bytes) s.push_back(kChars[b % 62]);
    return s;
}

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    if (auto h = env_nonempty("HOME")) return std::filesystem::path(*h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::vector<char> buf(static_cast<std::size_t>(size));
    for (;;) {
        passwd pw{};
        passwd* result = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !result || !pw.pw_dir || !*pw.pw_dir) return std::nullopt;
        return std::filesystem::path(pw.pw_dir);
    }
}

std::optional<std::filesystem::path> local_data_dir() {
    if (auto x = env_nonempty("XDG_DATA_HOME")) {
        std::filesystem::path p(*x);
        if (p.is_absolute()) return p;
    }
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "share";
}

std::filesystem::path temp_dir() {
    if (auto t = env_nonempty("TMPDIR")) return std::filesystem::path(*t);
    return "/tmp";
}

std::expected<TempFile, error::IoError> create_temp_file_in(const std::filesystem::path& dir,
                                                            std::string_view prefix,
                                                            std::string_view suffix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(prefix);
        name += random_name_part();
        name += suffix;
        std::filesystem::path path = dir / name;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              0600);
        if (fd >= 0) {
            // The umask may only remove bits, but be explicit all the same.
            ::fchmod(fd, 0600);
            return TempFile{fd, std::move(path)};
        }
        if (errno == EEXIST || errno == EINTR) continue;
        return std::unexpected(error::IoError::from_errno(errno));
    }
    return std::unexpected(error::IoError::from_errno(EEXIST));
}

std::expected<TempFile, error::IoError> create_temp_file(std::string_view prefix,
                                                         std::string_view suffix) {
    return create_temp_file_in(temp_dir(), prefix, suffix);
}

std::expected<std::filesystem::path, error::IoError> create_temp_dir(std::string_view prefix) {
    const auto base = temp_dir();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path path = base / (std::string(prefix) + random_name_part());
        if (::mkdir(path.c_str(), 0700) == 0) return path;
        if (errno == EEXIST || errno == EINTR) continue;
        return std::unexpected(error::IoError::from_errno(errno));
    }
    return std::unexpected(error::IoError::from_errno(EEXIST));
}

std::expected<void, error::IoError> write_file_atomic(const std::filesystem::path& path,
                                                      std::string_view contents,
                                                      const AtomicWriteOptions& options) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";

    mode_t mode = options.secret ? 0600 : static_cast<mode_t>(options.mode & 07777);
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        if (options.secret) mode &= 0700;
    } else if (errno != ENOENT) {
        return std::unexpected(error::IoError::from_errno(errno));
    }

    auto tmp = create_temp_file_in(dir, "." + path.filename().string() + ".", ".tmp");
    if (!tmp) return std::unexpected(tmp.error());
    auto fail = [&](int e) -> std::expected<void, error::IoError> {
        ::close(tmp->fd);
        ::unlink(tmp->path.c_str());
        return std::unexpected(error::IoError::from_errno(e));
    };
    if (int e = write_all(tmp->fd, contents)) return fail(e);
    if (::fchmod(tmp->fd, mode) != 0) return fail(errno);
    if (::fsync(tmp->fd) != 0) return fail(errno);
    if (::close(tmp->fd) != 0) {
        const int e = errno;
        ::unlink(tmp->path.c_str());
        return std::unexpected(error::IoError::from_errno(e));
    }
    if (::rename(tmp->path.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp->path.c_str());
        return std::unexpected(error::IoError::from_errno(e));
    }
    // Make the rename itself durable; a folder that cannot be opened or
    // synced does not undo the write.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace mavo_base::fs

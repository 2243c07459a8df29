#include "mavo_base/fs/folders.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <chrono>
#include <optional>
#include <thread>

#include <openssl/rand.h>

#include "mavo_base/time/time.hpp"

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

}  // namespace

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

int create_file_exclusive(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return errno;
    // The umask may have taken bits away that `mode` asks for.
    int e = ::fchmod(fd, static_cast<mode_t>(mode)) != 0 ? errno : write_all(fd, bytes);
    if (e == 0 && ::fsync(fd) != 0) e = errno;
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e == 0) return 0;
    ::unlink(path.c_str());
    // EEXIST says only that the name was taken.
    return e == EEXIST ? EIO : e;
}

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

namespace {

// The process's file-creation mask, read without changing it (umask(2) can
// only be read by setting it, which races other threads). 022 when the
// kernel does not say.
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    }
    return 022;
}

}  // namespace

namespace detail {

std::function<void(const std::filesystem::path&)>& mid_write_hook() {
    static std::function<void(const std::filesystem::path&)> hook;
    return hook;
}

}  // namespace detail

namespace {

// The atomic write; with `guard`, only while the file holds `guard->expected`
// once the new text is written beside it (see write_file_atomic_if_unchanged).
struct Guard {
    const std::optional<std::string>& expected;
    GuardedWrite& out;
};

// How the temporary files of `path` begin: the file's name, for whoever
// finds one after a crash, cut so that it stays within the 255-byte name
// limit even when the file's own name nearly fills it.
std::string temp_prefix_of(const std::filesystem::path& path) {
    std::string stem = path.filename().string();
    if (stem.size() > 128) stem.resize(128);
    return "." + stem + ".";
}

std::expected<void, AtomicWriteFailure> atomic_write(const std::filesystem::path& path,
                                                     const AtomicWriteProducer& produce,
                                                     const AtomicWriteOptions& options, Guard* guard) {
    using Step = AtomicWriteFailure::Step;
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";

    // A new file gets the asked mode as open(2) would give it: less what
    // the user's umask takes away.
    mode_t mode = options.secret ? 0600 : static_cast<mode_t>(options.mode & 07777) & ~current_umask();
    struct stat st{};
    const bool existed = ::stat(path.c_str(), &st) == 0;
    if (existed) {
        mode = st.st_mode & 07777;
        if (options.secret) mode &= 0700;
    } else if (errno != ENOENT) {
        return std::unexpected(AtomicWriteFailure{Step::Prepare, error::IoError::from_errno(errno), {}});
    }

    auto tmp = create_temp_file_in(dir, temp_prefix_of(path), ".tmp");
    if (!tmp) return std::unexpected(AtomicWriteFailure{Step::CreateTemp, tmp.error(), {}});
    // Locked until it is gone or renamed into place (through a descriptor of
    // its own, which outlives the closing of the written one): a temporary
    // file no one holds is what a killed write left (remove_stale_temporaries).
    struct Held {
        int fd;
        ~Held() {
            if (fd >= 0) ::close(fd);
        }
    } held{::fcntl(tmp->fd, F_DUPFD_CLOEXEC, 0)};
    if (held.fd >= 0) (void)::flock(held.fd, LOCK_EX | LOCK_NB);
    auto fail = [&](Step step, int e) -> std::expected<void, AtomicWriteFailure> {
        ::unlink(tmp->path.c_str());
        return std::unexpected(AtomicWriteFailure{step, error::IoError::from_errno(e), tmp->path});
    };
    auto fail_open = [&](int e) {
        ::close(tmp->fd);
        return fail(Step::WriteTemp, e);
    };
    const int fd = tmp->fd;
    if (int e = produce([fd](std::string_view piece) { return write_all(fd, piece); })) return fail_open(e);
    if (::fchmod(tmp->fd, mode) != 0) return fail_open(errno);
    if (existed && options.keep_owner && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        // Changing the owner may clear set-id bits: set the mode again.
        if (::fchown(tmp->fd, st.st_uid, st.st_gid) == 0) ::fchmod(tmp->fd, mode);
    }
    // The new text is on disk before the file is compared, so that the
    // comparison is the last slow step before the rename.
    if (::fsync(tmp->fd) != 0) return fail_open(errno);
    if (guard) {
        if (const auto& hook = detail::mid_write_hook()) hook(path);
        // Compared through the file kept open: what another program appends
        // to it after the comparison is still found there once it is replaced.
        std::optional<std::string> now;
        if (auto f = error::RegularFile::open(path)) {
            auto all = f->read_all(UINT64_MAX);
            if (!all) {
                ::close(tmp->fd);
                ::unlink(tmp->path.c_str());
                return std::unexpected(AtomicWriteFailure{Step::Prepare, std::move(all.error()), {}});
            }
            guard->out.replaced = std::move(*f);
            now = std::move(*all);
        } else if (!f.error().is_not_found()) {
            ::close(tmp->fd);
            ::unlink(tmp->path.c_str());
            return std::unexpected(AtomicWriteFailure{Step::Prepare, std::move(f.error()), {}});
        }
        const auto& expected = guard->expected;
        // Another program that only added to the end (a log, a note taker):
        // the change goes first and the added text after it, as if it had
        // been added to the changed file. Starting the change again could
        // outlast a busy appender's every pause.
        if (now && expected && now->size() > expected->size() && now->starts_with(*expected)) {
            guard->out.appended = now->substr(expected->size());
            if (int e = write_all(tmp->fd, guard->out.appended); e || ::fsync(tmp->fd) != 0) {
                guard->out = GuardedWrite{};
                return fail_open(e ? e : errno);
            }
        } else if (now != expected) {
            ::close(tmp->fd);
            ::unlink(tmp->path.c_str());
            guard->out = GuardedWrite{};
            return {};
        }
        if (::close(tmp->fd) != 0) {
            guard->out = GuardedWrite{};
            return fail(Step::WriteTemp, errno);
        }
        // The last look before the rename: the file compared is still the
        // one at the path (a save renamed over it since would be undone).
        // Appends to it are carried over later (carry_late_appends).
        struct stat at{};
        const bool present = ::stat(path.c_str(), &at) == 0;
        const bool same = guard->out.replaced ? present && at.st_dev == guard->out.replaced->status().st_dev &&
                                                    at.st_ino == guard->out.replaced->status().st_ino
                                              : !present;
        if (!same) {
            ::unlink(tmp->path.c_str());
            guard->out = GuardedWrite{};
            return {};
        }
    } else if (::close(tmp->fd) != 0) {
        return fail(Step::WriteTemp, errno);
    }
    if (::rename(tmp->path.c_str(), path.c_str()) != 0) return fail(Step::Rename, errno);
    if (guard) guard->out.placed = true;
    // Make the rename itself durable; a folder that cannot be opened or
    // synced does not undo the write.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

// The whole of `contents` as the one piece.
AtomicWriteProducer whole(std::string_view contents) {
    return [contents](const AtomicWritePut& put) { return put(contents); };
}

}  // namespace

std::expected<void, AtomicWriteFailure> write_file_atomic_steps(const std::filesystem::path& path,
                                                                std::string_view contents,
                                                                const AtomicWriteOptions& options) {
    return atomic_write(path, whole(contents), options, nullptr);
}

std::expected<void, error::IoError> write_file_atomic_streamed(const std::filesystem::path& path,
                                                               const AtomicWriteProducer& produce,
                                                               const AtomicWriteOptions& options) {
    auto r = atomic_write(path, produce, options, nullptr);
    if (!r) return std::unexpected(std::move(r.error().error));
    return {};
}

std::expected<GuardedWrite, AtomicWriteFailure> write_file_atomic_if_unchanged(
    const std::filesystem::path& path, std::string_view contents, const std::optional<std::string>& expected,
    const AtomicWriteOptions& options) {
    GuardedWrite out;
    Guard guard{expected, out};
    if (auto r = atomic_write(path, whole(contents), options, &guard); !r) return std::unexpected(std::move(r.error()));
    return out;
}

namespace {

// Whether another open file description still holds the file: the kernel
// grants a write lease only when none does. Nullopt where it cannot tell
// (not the file's owner, a file system without leases, a file that still
// has a name someone could open it by while the lease is held).
std::optional<bool> held_elsewhere(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_nlink != 0) return std::nullopt;
    // Were it opened anyway (through /proc) while the lease stands, the
    // notice would be SIGIO, which ends the process; SIGURG is ignored.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return std::nullopt;
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    if (errno == EAGAIN || errno == EBUSY) return true;
    return std::nullopt;
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& path) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const std::string prefix = temp_prefix_of(path);
    constexpr std::string_view kSuffix = ".tmp";
    const std::size_t length = prefix.size() + random_name_part().size() + kSuffix.size();
    std::error_code ec;
    std::vector<std::filesystem::path> found;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() == length && name.starts_with(prefix) && name.ends_with(kSuffix)) found.push_back(it->path());
    }
    for (const auto& temp : found) {
        const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st{};
        // Only a file of its writer's own, which no live writer holds.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(temp.c_str());
        ::close(fd);
    }
}

bool carry_late_appends(error::RegularFile& replaced, const std::filesystem::path& path, std::string* carried_text) {
    // A program that opened the old file before the rename (a shell's `>>`
    // between its open and its write) can still write to it afterwards: its
    // lines are carried over until no one else holds the old file, for a
    // short while at most, so a reader that keeps it open costs no more.
    constexpr auto kHoldLimit = std::chrono::milliseconds(300);
    const auto deadline = std::chrono::steady_clock::now() + kHoldLimit;
    bool carried = false;
    for (;;) {
        const std::optional<bool> held = held_elsewhere(replaced.fd());
        std::string tail;
        char buf[65536];
        for (;;) {
            auto n = replaced.read_some(buf, sizeof buf);
            if (!n || *n == 0) break;
            tail.append(buf, *n);
        }
        if (!tail.empty()) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) return carried;
            write_all(fd, tail);
            ::fsync(fd);
            ::close(fd);
            carried = true;
            if (carried_text) carried_text->append(tail);
        }
        // Read after the check: nothing can be added once no one held it.
        if (held != true || std::chrono::steady_clock::now() >= deadline) return carried;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::expected<void, error::IoError> write_file_atomic(const std::filesystem::path& path,
                                                      std::string_view contents,
                                                      const AtomicWriteOptions& options) {
    auto r = write_file_atomic_steps(path, contents, options);
    if (!r) return std::unexpected(std::move(r.error().error));
    return {};
}

std::expected<void, error::IoError> create_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path cur;
    for (const auto& part : dir) {
        cur /= part;
        if (part.empty() || part == cur.root_path()) continue;
        if (::mkdir(cur.c_str(), kPrivateDirMode) == 0) {
            // The umask may have taken bits away; the owner needs all three.
            if (::chmod(cur.c_str(), kPrivateDirMode) != 0) return std::unexpected(error::IoError::from_errno(errno));
            continue;
        }
        const int e = errno;
        struct stat st{};
        if (e == EEXIST) {
            if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return std::unexpected(error::IoError::from_errno(ENOTDIR));
        }
        // Folders that exist may sit under one we cannot write (mkdir of "/home" as a user).
        if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return std::unexpected(error::IoError::from_errno(e));
    }
    return {};
}

std::expected<bool, error::IoError> make_private(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(error::IoError::from_errno(errno));
    }
    if ((st.st_mode & 077) == 0) return false;
    if (::chmod(path.c_str(), st.st_mode & 07700) != 0) return std::unexpected(error::IoError::from_errno(errno));
    return true;
}

std::expected<int, error::IoError> open_private_file(const std::filesystem::path& path, int flags,
                                                     bool tighten_existing) {
    flags |= O_CLOEXEC;
    // Exclusive first, so a file made here is known to be new.
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, kPrivateFileMode);
    bool created = fd >= 0;
    if (fd < 0 && errno == EEXIST && (flags & O_EXCL) == 0) fd = ::open(path.c_str(), flags & ~O_CREAT);
    if (fd < 0) return std::unexpected(error::IoError::from_errno(errno));
    struct stat st{};
    int rc = 0;
    if (created) {
        rc = ::fchmod(fd, kPrivateFileMode);
    } else if (tighten_existing && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
        rc = ::fchmod(fd, st.st_mode & 07700);
    }
    if (rc != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(error::IoError::from_errno(e));
    }
    return fd;
}

namespace {

// Tries "<name><infix><time>", then with "-2", "-3", ...: `attempt` returns 0
// on success, else the errno of the failure; EEXIST moves on to the next name.
template <class Attempt>
std::expected<std::filesystem::path, error::IoError> with_kept_name(const std::filesystem::path& path,
                                                                    std::string_view infix, Attempt attempt) {
    const std::string base =
        path.filename().string() + std::string(infix) + time::format_local(time::now(), "%Y%m%d-%H%M%S");
    for (int n = 1; n <= 100; ++n) {
        std::filesystem::path target = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
        const int e = attempt(target);
        if (e == 0) return target;
        if (e != EEXIST) return std::unexpected(error::IoError::from_errno(e));
    }
    return std::unexpected(error::IoError::from_errno(EEXIST));
}

}  // namespace

std::expected<std::filesystem::path, error::IoError> keep_copy(const std::filesystem::path& path,
                                                               std::string_view infix) {
    auto bytes = error::read_file_bytes(path);
    if (!bytes) return std::unexpected(bytes.error());
    return with_kept_name(path, infix, [&](const std::filesystem::path& target) {
        return create_file_exclusive(target, *bytes, kPrivateFileMode);
    });
}

std::expected<std::filesystem::path, error::IoError> keep_aside(const std::filesystem::path& path,
                                                                std::string_view infix) {
    return with_kept_name(path, infix, [&](const std::filesystem::path& target) {
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // A file system without the no-replace rename: a hard link is just
        // as exclusive.
        if (::link(path.c_str(), target.c_str()) != 0) return errno;
        if (::unlink(path.c_str()) != 0) {
            const int e = errno;
            ::unlink(target.c_str());
            return e == EEXIST ? EIO : e;
        }
        return 0;
    });
}

std::expected<FileLock, error::IoError> FileLock::acquire(const std::filesystem::path& lock_file) {
    auto fd = open_private_file(lock_file, O_RDWR);
    if (!fd) return std::unexpected(fd.error());
    return lock_exclusive(*fd);
}

std::expected<FileLock, error::IoError> FileLock::acquire_folder(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(error::IoError::from_errno(errno));
    return lock_exclusive(fd);
}

std::expected<FileLock, error::IoError> FileLock::lock_exclusive(int fd) {
    // The kernel drops the lock when the holder dies, so a killed process
    // never leaves the others waiting.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        return std::unexpected(error::IoError::from_errno(e));
    }
    return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace mavo_base::fs

#include "mavo_base/fs/folders.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <climits>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>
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

std::function<void(const std::filesystem::path&)>& first_step_hook() {
    static std::function<void(const std::filesystem::path&)> hook;
    return hook;
}

std::function<void(const std::filesystem::path&)>& last_step_hook() {
    static std::function<void(const std::filesystem::path&)> hook;
    return hook;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Where a file is written

namespace {

// As many links as the system follows on one path.
constexpr int kMaxLinks = 40;

// `path` made absolute against the working folder and cleaned lexically,
// without a trailing separator.
std::filesystem::path absolute_clean(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path out = path.is_absolute() ? path : std::filesystem::current_path(ec) / path;
    out = out.lexically_normal();
    if (out.filename().empty() && out.has_relative_path()) out = out.parent_path();
    return out;
}

// Where the absolute `path` leads: the deepest part of it that exists with
// every link resolved, and the rest (still to be made) as it stands.
std::expected<std::filesystem::path, error::IoError> resolve_existing(const std::filesystem::path& path) {
    std::filesystem::path existing = path;
    std::vector<std::filesystem::path> rest;
    for (;;) {
        if (char* real = ::realpath(existing.c_str(), nullptr)) {
            std::filesystem::path out(real);
            std::free(real);
            for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
            return out;
        }
        if (errno != ENOENT || !existing.has_relative_path())
            return std::unexpected(error::IoError::from_errno(errno));
        // A folder on the way that is a link to nothing is not made where
        // it leads (nor in its place).
        std::error_code ec;
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(existing, ec))) {
            const auto to = std::filesystem::read_symlink(existing, ec);
            return std::unexpected(error::IoError::other(
                fmt::format("{} is a link to {}, which does not exist", existing.string(), to.string())));
        }
        rest.push_back(existing.filename());
        existing = existing.parent_path();
    }
}

// Whether `inner` is `outer` or lies inside it, by whole components.
bool lies_within(const std::filesystem::path& outer, const std::filesystem::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// The descriptor N of "/proc/self/fd/N": a folder its caller holds open and
// names through its handle.
std::optional<int> held_handle(const std::filesystem::path& dir) {
    static const std::filesystem::path kFds = "/proc/self/fd";
    if (dir.parent_path() != kFds) return std::nullopt;
    const std::string n = dir.filename().string();
    if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoi(n);
}

// Enters the folder at `real` (absolute, its links resolved) from the root,
// one component at a time, never following a link; missing folders are made
// through their parent's handle when `create`. The folder comes back open
// for reading.
std::expected<int, error::IoError> enter_folder(const std::filesystem::path& real, bool create, unsigned mode) {
    std::vector<std::string> parts;
    for (const auto& part : real.relative_path())
        if (!part.empty()) parts.push_back(part.string());
    constexpr int kThrough = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    constexpr int kOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open("/", parts.empty() ? kOpen : kThrough);
    if (fd < 0) return std::unexpected(error::IoError::from_errno(errno));
    std::filesystem::path walked = "/";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const char* name = parts[i].c_str();
        walked /= parts[i];
        const int flags = i + 1 == parts.size() ? kOpen : kThrough;
        int next = ::openat(fd, name, flags);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(fd, name, static_cast<mode_t>(mode)) == 0) {
                // Made here: open for reading, so that its mode can be set
                // exactly (the umask may have taken bits the owner needs).
                next = ::openat(fd, name, kOpen);
                if (next >= 0 && mode == kPrivateDirMode && ::fchmod(next, kPrivateDirMode) != 0) {
                    const int e = errno;
                    ::close(next);
                    ::close(fd);
                    return std::unexpected(error::IoError::from_errno(e));
                }
                if (next >= 0 && flags == kThrough) {
                    const int through = ::openat(next, ".", kThrough);
                    ::close(next);
                    next = through;
                }
            } else if (errno == EEXIST) {
                next = ::openat(fd, name, flags);
            }
        }
        const int e = errno;
        struct stat st{};
        const bool link = next < 0 && ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        ::close(fd);
        if (next < 0) {
            // The path was resolved link by link a moment ago: a link here
            // was put in a folder's place since.
            if (link || e == ELOOP)
                return std::unexpected(error::IoError::other(fmt::format(
                    "{} changed while it was being written (a link took a folder's place); nothing was written",
                    walked.string())));
            return std::unexpected(error::IoError::from_errno(e));
        }
        fd = next;
    }
    return fd;
}

// Opens the folder `dir` (absolute, clean) as WritePlace::open does; its
// resolved path comes back in `real`.
std::expected<int, error::IoError> open_place_folder(const std::filesystem::path& dir,
                                                     const WritePlace::Options& options, bool create,
                                                     std::filesystem::path& real) {
    const auto held = held_handle(dir);
    if (held) {
        std::error_code ec;
        real = std::filesystem::read_symlink(dir, ec);
        if (ec) real = dir;
    } else {
        auto resolved = resolve_existing(dir);
        if (!resolved) return std::unexpected(resolved.error());
        real = std::move(*resolved);
    }
    if (!options.within.empty()) {
        auto root = resolve_existing(absolute_clean(options.within));
        if (!root) return std::unexpected(root.error());
        if (!lies_within(*root, real))
            return std::unexpected(error::IoError::other(
                fmt::format("{} leads out of {}; nothing was written", real.string(), options.within.string())));
    }
    if (held) {
        const int fd = ::fcntl(*held, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(error::IoError::from_errno(errno));
        return fd;
    }
    return enter_folder(real, create, options.folder_mode);
}

}  // namespace

std::expected<WritePlace, error::IoError> WritePlace::open(const std::filesystem::path& path, const Options& options) {
    std::filesystem::path target = absolute_clean(path);
    std::filesystem::path shown_folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    for (int hops = 0;; ++hops) {
        const std::string name = target.filename().string();
        if (name.empty() || name == "." || name == "..") return std::unexpected(error::IoError::from_errno(EISDIR));
        std::filesystem::path real;
        auto fd = open_place_folder(target.parent_path(), options, options.create_folders && hops == 0, real);
        if (!fd) return std::unexpected(fd.error());
        // A folder its caller holds open was found by the caller, who
        // resolved the name in it too: a link there since is not followed.
        const bool held = held_handle(target.parent_path()).has_value();
        if (held) shown_folder = real;
        struct stat st{};
        struct stat led{};
        if (options.follow_link && !held && ::fstatat(*fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode) && ::fstatat(*fd, name.c_str(), &led, 0) == 0) {
            // A link the user keeps in the file's place: the file is where it
            // leads, judged as the path itself was. A link to nothing (a
            // drive not mounted) is no file elsewhere: it stays the entry.
            std::string to(PATH_MAX, '\0');
            const ssize_t n = ::readlinkat(*fd, name.c_str(), to.data(), to.size());
            const int e = errno;
            ::close(*fd);
            if (n < 0) return std::unexpected(error::IoError::from_errno(e));
            if (hops + 1 >= kMaxLinks) return std::unexpected(error::IoError::from_errno(ELOOP));
            to.resize(static_cast<std::size_t>(n));
            target = absolute_clean(real / to);
            shown_folder = target.parent_path();
            continue;
        }
        return WritePlace(*fd, name, path, std::move(shown_folder));
    }
}

std::expected<void, error::IoError> make_folders(const std::filesystem::path& dir, const WritePlace::Options& options) {
    if (const auto& hook = detail::first_step_hook()) hook(dir);
    std::filesystem::path real;
    auto fd = open_place_folder(absolute_clean(dir), options, true, real);
    if (!fd) return std::unexpected(fd.error());
    ::close(*fd);
    return {};
}

namespace {

// The place of `path` for a removal or a rename: its folder, the name there
// not followed; `create` makes the missing folders.
std::expected<WritePlace, error::IoError> entry_place(const std::filesystem::path& path,
                                                      const WritePlace::Options& options, bool create) {
    WritePlace::Options where = options;
    where.follow_link = false;
    where.create_folders = create;
    return WritePlace::open(path, where);
}

// What removing `name` in `folder` could not do, told as the errno.
std::expected<bool, error::IoError> io_failure(int e) { return std::unexpected(error::IoError::from_errno(e)); }

}  // namespace

std::expected<bool, error::IoError> remove_file_within(const std::filesystem::path& path,
                                                       const WritePlace::Options& options) {
    if (const auto& hook = detail::first_step_hook()) hook(path);
    auto place = entry_place(path, options, false);
    if (!place) return std::unexpected(place.error());
    if (const auto& hook = detail::mid_write_hook()) hook(path);
    if (::unlinkat(place->folder(), place->name().c_str(), 0) == 0) return true;
    if (errno == ENOENT) return false;
    return io_failure(errno);
}

std::expected<bool, error::IoError> remove_tree_at(int folder, const std::string& name) {
    if (::unlinkat(folder, name.c_str(), 0) == 0) return true;
    if (errno == ENOENT) return false;
    if (errno != EISDIR && errno != EPERM) return io_failure(errno);
    // A folder: entered by its handle, never through a link (one swapped in
    // since is removed as the link it is, on the next round).
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A folder traded for a link or a file since: that goes as it is.
        if ((errno == ELOOP || errno == ENOTDIR) && ::unlinkat(folder, name.c_str(), 0) == 0) return true;
        if (errno == ENOENT) return false;
        return io_failure(errno);
    }
    struct stat entered{};
    if (::fstat(fd, &entered) != 0) {
        const int e = errno;
        ::close(fd);
        return io_failure(e);
    }
    const int listed = ::dup(fd);
    DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!d) {
        const int e = errno;
        if (listed >= 0) ::close(listed);
        ::close(fd);
        return io_failure(e);
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) {
        auto removed = remove_tree_at(fd, n);
        if (!removed) {
            ::close(fd);
            return removed;
        }
    }
    ::close(fd);
    // Only the folder that was emptied: rmdir takes nothing but an empty
    // folder anyway, and one traded in meanwhile is left to its owner.
    struct stat now{};
    if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? false : io_failure(errno);
    if (now.st_dev != entered.st_dev || now.st_ino != entered.st_ino)
        return std::unexpected(error::IoError::other(
            fmt::format("{} changed while it was being removed; what stands there now was left", name)));
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) return io_failure(errno);
    return true;
}

std::expected<bool, error::IoError> remove_tree_within(const std::filesystem::path& path,
                                                       const WritePlace::Options& options) {
    if (const auto& hook = detail::first_step_hook()) hook(path);
    auto place = entry_place(path, options, false);
    if (!place) return std::unexpected(place.error());
    if (const auto& hook = detail::mid_write_hook()) hook(path);
    return remove_tree_at(place->folder(), place->name());
}

namespace {

// Both ends of a rename or a link, found as entry_place finds one.
std::expected<std::pair<WritePlace, WritePlace>, error::IoError> both_places(const std::filesystem::path& from,
                                                                             const std::filesystem::path& to,
                                                                             const WritePlace::Options& options) {
    if (const auto& hook = detail::first_step_hook()) hook(from);
    auto at_from = entry_place(from, options, false);
    if (!at_from) return std::unexpected(at_from.error());
    auto at_to = entry_place(to, options, options.create_folders);
    if (!at_to) return std::unexpected(at_to.error());
    if (const auto& hook = detail::mid_write_hook()) hook(from);
    return std::pair{std::move(*at_from), std::move(*at_to)};
}

}  // namespace

std::expected<void, error::IoError> rename_within(const std::filesystem::path& from, const std::filesystem::path& to,
                                                  const WritePlace::Options& options) {
    auto at = both_places(from, to, options);
    if (!at) return std::unexpected(at.error());
    if (::renameat2(at->first.folder(), at->first.name().c_str(), at->second.folder(), at->second.name().c_str(),
                    RENAME_NOREPLACE) != 0)
        return std::unexpected(error::IoError::from_errno(errno));
    return {};
}

std::expected<void, error::IoError> link_within(const std::filesystem::path& from, const std::filesystem::path& to,
                                                const WritePlace::Options& options) {
    auto at = both_places(from, to, options);
    if (!at) return std::unexpected(at.error());
    if (::linkat(at->first.folder(), at->first.name().c_str(), at->second.folder(), at->second.name().c_str(), 0) != 0)
        return std::unexpected(error::IoError::from_errno(errno));
    return {};
}

WritePlace::WritePlace(WritePlace&& other) noexcept
    : fd_(other.fd_), name_(std::move(other.name_)), path_(std::move(other.path_)),
      real_folder_(std::move(other.real_folder_)) {
    other.fd_ = -1;
}

WritePlace& WritePlace::operator=(WritePlace&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
        name_ = std::move(other.name_);
        path_ = std::move(other.path_);
        real_folder_ = std::move(other.real_folder_);
    }
    return *this;
}

WritePlace::~WritePlace() {
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path WritePlace::handle() const {
    return std::filesystem::path(fmt::format("/proc/self/fd/{}", fd_)) / name_;
}

namespace {

// The atomic write; with `guard`, only while the file holds `guard->expected`
// once the new text is written beside it (see write_file_atomic_if_unchanged).
struct Guard {
    const std::optional<std::string>& expected;
    GuardedWrite& out;
};

// How the temporary files of `name` begin: the file's name, for whoever
// finds one after a crash, cut so that it stays within the 255-byte name
// limit even when the file's own name nearly fills it.
std::string temp_prefix_of(std::string_view name) {
    std::string stem(name);
    if (stem.size() > 128) stem.resize(128);
    return "." + stem + ".";
}

constexpr std::string_view kTempSuffix = ".tmp";

// A temporary file of `name` in the folder `dir`, made exclusively and
// private: its descriptor and its name.
std::expected<std::pair<int, std::string>, error::IoError> create_temp_at(int dir, std::string_view name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = temp_prefix_of(name) + random_name_part() + std::string(kTempSuffix);
        const int fd = ::openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::fchmod(fd, 0600);
            return std::pair{fd, std::move(temp)};
        }
        if (errno == EEXIST || errno == EINTR) continue;
        return std::unexpected(error::IoError::from_errno(errno));
    }
    return std::unexpected(error::IoError::from_errno(EEXIST));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Gives the file `from` in `dir` a name of its own beside `name`
// ("<name>.kept-<local time>"), never over anything: someone else's file
// that a trade left under a temporary name, which no sweep may take away.
void keep_beside(int dir, const std::string& from, const std::string& name) {
    const std::string base = name + ".kept-" + time::format_local(time::now(), "%Y%m%d-%H%M%S");
    for (int n = 1; n <= 100; ++n) {
        const std::string to = n == 1 ? base : base + "-" + std::to_string(n);
        if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0 || errno != EEXIST) return;
    }
}

std::expected<void, AtomicWriteFailure> atomic_write(const WritePlace& place, const AtomicWriteProducer& produce,
                                                     const AtomicWriteOptions& options, Guard* guard) {
    using Step = AtomicWriteFailure::Step;
    const int dir = place.folder();
    const char* name = place.name().c_str();

    // A new file gets the asked mode as open(2) would give it: less what
    // the user's umask takes away.
    mode_t mode = options.secret ? 0600 : static_cast<mode_t>(options.mode & 07777) & ~current_umask();
    struct stat st{};
    const int looked = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    const bool existed = looked == 0 && !S_ISLNK(st.st_mode);
    if (existed) {
        mode = st.st_mode & 07777;
        if (options.secret) mode &= 0700;
    } else if (looked != 0 && looked != ENOENT) {
        return std::unexpected(AtomicWriteFailure{Step::Prepare, error::IoError::from_errno(looked), {}});
    }

    auto made = create_temp_at(dir, place.name());
    if (!made) return std::unexpected(AtomicWriteFailure{Step::CreateTemp, made.error(), {}});
    const int fd = made->first;
    const std::string temp = std::move(made->second);
    const std::filesystem::path temp_shown = place.real_folder() / temp;
    // Locked until it is gone or renamed into place (through a descriptor of
    // its own, which outlives the closing of the written one): a temporary
    // file no one holds is what a killed write left (remove_stale_temporaries).
    struct Held {
        int fd;
        ~Held() {
            if (fd >= 0) ::close(fd);
        }
    } held{::fcntl(fd, F_DUPFD_CLOEXEC, 0)};
    if (held.fd >= 0) (void)::flock(held.fd, LOCK_EX | LOCK_NB);
    auto fail = [&](Step step, int e) -> std::expected<void, AtomicWriteFailure> {
        ::unlinkat(dir, temp.c_str(), 0);
        return std::unexpected(AtomicWriteFailure{step, error::IoError::from_errno(e), temp_shown});
    };
    auto fail_open = [&](int e) {
        ::close(fd);
        return fail(Step::WriteTemp, e);
    };
    // Given up without a word: another program's file stands.
    auto not_placed = [&]() -> std::expected<void, AtomicWriteFailure> {
        ::unlinkat(dir, temp.c_str(), 0);
        guard->out = GuardedWrite{};
        return {};
    };
    if (int e = produce([fd](std::string_view piece) { return write_all(fd, piece); })) return fail_open(e);
    if (::fchmod(fd, mode) != 0) return fail_open(errno);
    if (existed && options.keep_owner && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        // Changing the owner may clear set-id bits: set the mode again.
        if (::fchown(fd, st.st_uid, st.st_gid) == 0) ::fchmod(fd, mode);
    }
    // The new text is on disk before the file is compared, so that the
    // comparison is the last slow step before the rename.
    if (::fsync(fd) != 0) return fail_open(errno);
    if (!guard) {
        if (::close(fd) != 0) return fail(Step::WriteTemp, errno);
        if (::renameat(dir, temp.c_str(), dir, name) != 0) return fail(Step::Rename, errno);
    } else {
        if (const auto& hook = detail::mid_write_hook()) hook(place.path());
        // Compared through the file kept open: what another program appends
        // to it after the comparison is still found there once it is replaced.
        std::optional<std::string> now;
        if (auto f = error::RegularFile::open(place.handle())) {
            auto all = f->read_all(UINT64_MAX);
            if (!all) {
                ::close(fd);
                ::unlinkat(dir, temp.c_str(), 0);
                return std::unexpected(AtomicWriteFailure{Step::Prepare, std::move(all.error()), {}});
            }
            guard->out.replaced = std::move(*f);
            now = std::move(*all);
        } else if (!f.error().is_not_found()) {
            ::close(fd);
            ::unlinkat(dir, temp.c_str(), 0);
            return std::unexpected(AtomicWriteFailure{Step::Prepare, std::move(f.error()), {}});
        }
        const auto& expected = guard->expected;
        // Another program that only added to the end (a log, a note taker):
        // the change goes first and the added text after it, as if it had
        // been added to the changed file. Starting the change again could
        // outlast a busy appender's every pause.
        if (now && expected && now->size() > expected->size() && now->starts_with(*expected)) {
            guard->out.appended = now->substr(expected->size());
            if (int e = write_all(fd, guard->out.appended); e || ::fsync(fd) != 0) {
                guard->out = GuardedWrite{};
                return fail_open(e ? e : errno);
            }
        } else if (now != expected) {
            ::close(fd);
            return not_placed();
        }
        if (::close(fd) != 0) {
            guard->out = GuardedWrite{};
            return fail(Step::WriteTemp, errno);
        }
        if (const auto& hook = detail::last_step_hook()) hook(place.path());
        if (!guard->out.replaced) {
            // A new file takes the name only while nothing has it.
            if (::renameat2(dir, temp.c_str(), dir, name, RENAME_NOREPLACE) != 0) {
                if (errno == EEXIST) return not_placed();
                if (errno != EINVAL && errno != ENOSYS) return fail(Step::Rename, errno);
                // A file system without the no-replace rename: a hard link
                // is just as exclusive.
                if (::linkat(dir, temp.c_str(), dir, name, 0) != 0) {
                    if (errno == EEXIST) return not_placed();
                    return fail(Step::Rename, errno);
                }
                ::unlinkat(dir, temp.c_str(), 0);
            }
        } else {
            // The new file trades places with the one compared, and what was
            // traded out must be that very file: an outside save renamed
            // over it since (whenever it came) is traded back, never undone.
            const struct stat& was = guard->out.replaced->status();
            if (::renameat2(dir, temp.c_str(), dir, name, RENAME_EXCHANGE) == 0) {
                struct stat out{};
                if (::fstatat(dir, temp.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 && same_file(out, was)) {
                    ::unlinkat(dir, temp.c_str(), 0);
                } else {
                    struct stat mine{};
                    const bool known = held.fd >= 0 && ::fstat(held.fd, &mine) == 0;
                    if (::renameat2(dir, temp.c_str(), dir, name, RENAME_EXCHANGE) != 0) {
                        // The name went meanwhile: what was there comes back.
                        if (::renameat2(dir, temp.c_str(), dir, name, RENAME_NOREPLACE) != 0)
                            keep_beside(dir, temp, place.name());
                        guard->out = GuardedWrite{};
                        return {};
                    }
                    struct stat back{};
                    const bool ours = known && ::fstatat(dir, temp.c_str(), &back, AT_SYMLINK_NOFOLLOW) == 0 &&
                                      same_file(back, mine);
                    if (!ours) keep_beside(dir, temp, place.name());
                    return not_placed();
                }
            } else if (errno == ENOENT) {
                // The file compared is gone: its removal stands.
                return not_placed();
            } else if (errno == EINVAL || errno == ENOSYS) {
                // A file system that cannot trade two names: the last look
                // and a plain rename, the nearest it allows.
                struct stat at{};
                if (::fstatat(dir, name, &at, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(at, was)) return not_placed();
                if (::renameat(dir, temp.c_str(), dir, name) != 0) return fail(Step::Rename, errno);
            } else {
                return fail(Step::Rename, errno);
            }
        }
        guard->out.placed = true;
    }
    // Make the rename itself durable; a folder that cannot be synced does
    // not undo the write.
    ::fsync(dir);
    return {};
}

// The whole of `contents` as the one piece.
AtomicWriteProducer whole(std::string_view contents) {
    return [contents](const AtomicWritePut& put) { return put(contents); };
}

// The place of a path for an atomic write: its folders must exist.
std::expected<WritePlace, AtomicWriteFailure> place_of(const std::filesystem::path& path,
                                                       const AtomicWriteOptions& options) {
    if (const auto& hook = detail::first_step_hook()) hook(path);
    auto place = WritePlace::open(path, {.within = options.within, .folder_mode = options.folder_mode});
    if (!place) return std::unexpected(AtomicWriteFailure{AtomicWriteFailure::Step::CreateTemp, place.error(), {}});
    return std::move(*place);
}

}  // namespace

std::expected<void, AtomicWriteFailure> write_file_atomic_steps(const std::filesystem::path& path,
                                                                std::string_view contents,
                                                                const AtomicWriteOptions& options) {
    auto place = place_of(path, options);
    if (!place) return std::unexpected(std::move(place.error()));
    return atomic_write(*place, whole(contents), options, nullptr);
}

std::expected<void, error::IoError> write_file_atomic_streamed(const std::filesystem::path& path,
                                                               const AtomicWriteProducer& produce,
                                                               const AtomicWriteOptions& options) {
    auto place = place_of(path, options);
    if (!place) return std::unexpected(std::move(place.error().error));
    auto r = atomic_write(*place, produce, options, nullptr);
    if (!r) return std::unexpected(std::move(r.error().error));
    return {};
}

std::expected<GuardedWrite, AtomicWriteFailure> write_file_atomic_if_unchanged(
    const WritePlace& place, std::string_view contents, const std::optional<std::string>& expected,
    const AtomicWriteOptions& options) {
    GuardedWrite out;
    Guard guard{expected, out};
    if (auto r = atomic_write(place, whole(contents), options, &guard); !r) return std::unexpected(std::move(r.error()));
    return out;
}

std::expected<GuardedWrite, AtomicWriteFailure> write_file_atomic_if_unchanged(
    const std::filesystem::path& path, std::string_view contents, const std::optional<std::string>& expected,
    const AtomicWriteOptions& options) {
    auto place = place_of(path, options);
    if (!place) return std::unexpected(std::move(place.error()));
    return write_file_atomic_if_unchanged(*place, contents, expected, options);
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

void remove_stale_temporaries(const WritePlace& place) {
    const std::string prefix = temp_prefix_of(place.name());
    const std::size_t length = prefix.size() + random_name_part().size() + kTempSuffix.size();
    std::vector<std::string> found;
    const int listed = ::openat(place.folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    DIR* d = ::fdopendir(listed);
    if (!d) {
        ::close(listed);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.size() == length && name.starts_with(prefix) && name.ends_with(kTempSuffix)) found.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& temp : found) {
        const int fd = ::openat(place.folder(), temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st{};
        // Only a file of its writer's own, which no live writer holds.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(place.folder(), temp.c_str(), 0);
        ::close(fd);
    }
}

void remove_stale_temporaries(const std::filesystem::path& path) {
    if (auto place = WritePlace::open(path, {})) remove_stale_temporaries(*place);
}

namespace {

// Carries over what was appended to `replaced` after it was compared into
// the file that `open_target` opens for appending.
template <class OpenTarget>
bool carry_into(error::RegularFile& replaced, std::string* carried_text, OpenTarget open_target) {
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
            const int fd = open_target();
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

}  // namespace

bool carry_late_appends(error::RegularFile& replaced, const WritePlace& place, std::string* carried_text) {
    return carry_into(replaced, carried_text, [&] {
        return ::openat(place.folder(), place.name().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    });
}

bool carry_late_appends(error::RegularFile& replaced, const std::filesystem::path& path, std::string* carried_text) {
    std::optional<WritePlace> place;
    return carry_into(replaced, carried_text, [&] {
        if (!place) {
            auto opened = WritePlace::open(path, {});
            if (!opened) return -1;
            place = std::move(*opened);
        }
        return ::openat(place->folder(), place->name().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    });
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

std::expected<FileLock, error::IoError> FileLock::acquire_folder(const WritePlace& place) {
    // A description of its own: the lock goes with it when it closes.
    const int fd = ::openat(place.folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

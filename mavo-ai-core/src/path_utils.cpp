#include "mavo_ai_core/path_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "mavo_base/text/utf8.hpp"

#include "mavo_ai_core/config/paths.hpp"

namespace mavo_ai_core::path_utils {

namespace fs = std::filesystem;

std::filesystem::path expand_tilde(std::string_view text) {
    if (!text.starts_with('~')) return fs::path(std::string(text));
    auto home = config::paths::home_dir();
    if (!home) return fs::path(std::string(text));
    if (text.size() == 1) return *home;
    if (text[1] != '/') return fs::path(std::string(text));
    std::string_view rest = text.substr(1);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) return *home;
    return *home / fs::path(std::string(rest));
}

namespace {

// Splits the text at "/" into its non-empty components.
std::vector<std::string_view> components(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto next = text.find('/', pos);
        if (next == std::string_view::npos) next = text.size();
        if (next > pos) parts.push_back(text.substr(pos, next - pos));
        pos = next + 1;
    }
    return parts;
}

std::string clean_text(std::string_view text) {
    const bool absolute = text.starts_with('/');
    std::vector<std::string_view> kept;
    for (auto part : components(text)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!absolute) {
                kept.push_back(part);
            }
            continue;
        }
        kept.push_back(part);
    }
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0 || absolute) out.push_back('/');
        out.append(kept[i]);
    }
    if (out.empty() && absolute) out.push_back('/');
    if (out.empty()) out.push_back('.');
    return out;
}

}  // namespace

std::filesystem::path clean(const std::filesystem::path& path) {
    return fs::path(clean_text(path.native()));
}

std::filesystem::path resolve_path(std::string_view text, const std::filesystem::path& base) {
    fs::path p = expand_tilde(text);
    if (p.is_absolute()) return clean(p);
    fs::path joined = base / p;
    if (!joined.is_absolute()) {
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        // Without a working folder the joined path is the best answer left.
        if (ec) return joined;
        joined = cwd / joined;
    }
    return clean(joined);
}

std::string normalize_for_compare(std::string_view text) {
    return clean_text(expand_tilde(text).native());
}

bool starts_with_normalized(std::string_view root, std::string_view path) {
    const std::string r = normalize_for_compare(root);
    const std::string p = normalize_for_compare(path);
    if (r.starts_with('/') != p.starts_with('/')) return false;
    if (r == "/") return true;
    if (r == ".") return p != ".." && !p.starts_with("../");
    if (p.size() < r.size() || p.compare(0, r.size(), r) != 0) return false;
    return p.size() == r.size() || p[r.size()] == '/';
}

bool is_within_roots(std::string_view path, const std::filesystem::path& working_dir,
                     const std::optional<std::filesystem::path>& second_root) {
    const std::string expanded = expand_tilde(path).native();
    if (second_root && starts_with_normalized(second_root->native(), expanded)) return true;
    fs::path wd = clean(working_dir);
    fs::path parent = wd.has_relative_path() ? wd.parent_path() : wd;
    if (parent.empty()) parent = wd;
    return starts_with_normalized(parent.native(), expanded);
}

std::optional<std::filesystem::path> resolve_links_fully(const std::filesystem::path& path) {
    fs::path start = path;
    if (!start.is_absolute()) {
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        if (ec) return std::nullopt;
        start = cwd / start;
    }
    // Components still to walk, the next one last.
    std::vector<std::string> todo;
    auto push_components = [&todo](std::string_view text) {
        auto parts = components(text);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.emplace_back(*it);
    };
    push_components(start.native());
    fs::path current = "/";
    bool missing = false;  // a component did not exist: the rest stands as written
    int hops = 0;
    while (!todo.empty()) {
        const std::string part = std::move(todo.back());
        todo.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            current = current.parent_path();
            continue;
        }
        fs::path next = current / part;
        if (missing) {
            current = std::move(next);
            continue;
        }
        struct stat st{};
        if (::lstat(next.c_str(), &st) != 0) {
            missing = true;
            current = std::move(next);
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            current = std::move(next);
            continue;
        }
        // The system gives up after 40 links; so does this walk.
        if (++hops > 40) return std::nullopt;
        std::string target(4096, '\0');
        const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
        target.resize(static_cast<std::size_t>(n));
        if (target.starts_with('/')) current = "/";
        push_components(target);
    }
    return current;
}

namespace {

// Whether `real` (a path with its links resolved) lies within the roots,
// themselves with their links resolved.
bool real_within_roots(const fs::path& real, const fs::path& working_dir, const std::optional<fs::path>& second_root) {
    auto inside = [&](const fs::path& root) {
        const auto real_root = resolve_links_fully(root);
        return real_root && starts_with_normalized(real_root->native(), real.native());
    };
    if (second_root && inside(*second_root)) return true;
    // The working folder's parent, both as written and as where the working
    // folder really is.
    fs::path wd = clean(working_dir);
    fs::path parent = wd.has_relative_path() ? wd.parent_path() : wd;
    if (parent.empty()) parent = wd;
    if (inside(parent)) return true;
    if (const auto real_wd = resolve_links_fully(wd)) {
        fs::path real_parent = real_wd->has_relative_path() ? real_wd->parent_path() : *real_wd;
        if (starts_with_normalized(real_parent.native(), real.native())) return true;
    }
    return false;
}

}  // namespace

bool is_within_roots_on_disk(const std::filesystem::path& path, const std::filesystem::path& working_dir,
                             const std::optional<std::filesystem::path>& second_root) {
    if (!is_within_roots(path.native(), working_dir, second_root)) return false;
    const auto real = resolve_links_fully(path);
    return real && real_within_roots(*real, working_dir, second_root);
}

// ---------------------------------------------------------------------------
// The one path check

bool has_control_char(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

std::string printable_path(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

std::string shown(std::string_view text) { return mavo_base::text::decode_utf8_lossy(printable_path(text)); }

}  // namespace

std::expected<void, std::string> check_path_text(std::string_view text, bool allow_parent_refs) {
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(fmt::format("Path contains a NUL character: {}", shown(text)));
    if (has_control_char(text))
        return std::unexpected(fmt::format("Path contains a control character: {}", shown(text)));
    if (!allow_parent_refs) {
        for (auto part : components(text))
            if (part == "..") return std::unexpected(fmt::format("Path may not contain \"..\": {}", shown(text)));
    }
    return {};
}

namespace {

// The files of the agent folder that hold keys and passwords (the settings
// with the proxy and Feishu passwords, the model registry with its keys) or
// name the identities.
constexpr std::array<std::string_view, 3> kSecretFileNames = {"settings.json", "models.json", "identities.json"};

// The components of `real` after `root`, when `real` lies inside it.
std::optional<std::vector<std::string_view>> inside_of(std::string_view real, std::string_view root) {
    if (!starts_with_normalized(root, real)) return std::nullopt;
    return components(real.substr(std::min(real.size(), root.size())));
}

// A name made by adding to one of the secret files' own: an editor's backup
// ("settings.json~"), auto-save ("#models.json#") or swap file
// (".settings.json.swp"), a dated copy ("models.json-2026").
bool holds_secret_name(std::string_view name) {
    for (auto secret : kSecretFileNames)
        if (name.find(secret) != std::string_view::npos) return true;
    return false;
}

// The old rule for names directly in the agent folder: any "<x>.json" and
// every name that adds to one ("settings.json.corrupt-<time>", a write's
// temporary ".settings.json.<random>.tmp").
bool is_agent_json_name(std::string_view name) {
    if (name.starts_with('.')) name.remove_prefix(1);
    constexpr std::string_view kJson = ".json";
    for (auto at = name.find(kJson); at != std::string_view::npos; at = name.find(kJson, at + 1)) {
        const auto end = at + kJson.size();
        if (at > 0 && (end == name.size() || name[end] == '.')) return true;
    }
    return false;
}

// Judged by where a file lies inside an agent folder, given the components
// after the agent folder: a JSON file directly in it, or any file of its tree
// named after a secret file. An identity's work folder ("<identity>/workdir")
// is the model's own: the projects there have settings files of their own.
bool is_secret_in_agent_tree(const std::vector<std::string_view>& rel) {
    if (rel.empty()) return false;
    if (rel.size() == 1 && is_agent_json_name(rel.front())) return true;
    if (rel.size() > 2 && rel[1] == "workdir") return false;
    return holds_secret_name(rel.back());
}

// Whether the file at `real` (links resolved) lies in an agent folder's tree
// and is refused there: an agent folder under any ".tarnel" (the home's or
// the configuration folder's), and the home's own wherever its links lead.
bool refused_by_place(const fs::path& real) {
    const auto parts = components(real.native());
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] != ".tarnel" || parts[i + 1] != "agent") continue;
        if (is_secret_in_agent_tree({parts.begin() + static_cast<std::ptrdiff_t>(i) + 2, parts.end()})) return true;
    }
    const auto home = config::paths::home_dir();
    if (!home) return false;
    const auto agent = resolve_links_fully(*home / ".tarnel" / "agent");
    if (!agent) return false;
    const auto rel = inside_of(real.native(), agent->native());
    return rel && is_secret_in_agent_tree(*rel);
}

// Whether the file at `real` (links resolved), whose status is `st` when it
// exists, is one of the home's secret files however it was reached (same
// device and inode: a link, a hard link, the dotfiles folder a link leads
// to), or, for a secret file kept as a link, a copy beside where it really
// is under a name that adds to that file's own (an editor's backup or swap
// file, the save's temporary file).
bool is_secret_file_elsewhere(const fs::path& real, const struct stat* st) {
    const auto home = config::paths::home_dir();
    if (!home) return false;
    const fs::path agent = *home / ".tarnel" / "agent";
    const std::string& name = real.filename().native();
    for (auto secret_name : kSecretFileNames) {
        const fs::path secret = agent / secret_name;
        struct stat lst{};
        if (::lstat(secret.c_str(), &lst) != 0) continue;
        struct stat target{};
        const struct stat* file = &lst;
        if (S_ISLNK(lst.st_mode)) {
            const auto where = resolve_links_fully(secret);
            if (where && where->parent_path() == real.parent_path() &&
                name.find(where->filename().native()) != std::string::npos)
                return true;
            file = ::stat(secret.c_str(), &target) == 0 ? &target : nullptr;
        }
        if (st && file && S_ISREG(st->st_mode) && file->st_dev == st->st_dev && file->st_ino == st->st_ino)
            return true;
    }
    return false;
}

bool is_private_file(const fs::path& real, const struct stat* st) {
    return refused_by_place(real) || is_secret_file_elsewhere(real, st);
}

}  // namespace

bool is_private_config_file(const std::filesystem::path& real) {
    struct stat st{};
    return is_private_file(real, ::stat(real.c_str(), &st) == 0 ? &st : nullptr);
}

bool is_process_environment(const std::filesystem::path& real) {
    if (real.filename() != "environ") return false;
    auto it = real.begin();
    return it != real.end() && *it == "/" && ++it != real.end() && *it == "proc";
}

namespace {

std::optional<std::string> refusal(const fs::path& real, const struct stat* st) {
    if (is_private_file(real, st))
        return fmt::format(
            "Refused: {} is one of the program's own settings files, which hold its keys and passwords; the "
            "model's tools do not read it",
            shown(real.native()));
    if (is_process_environment(real))
        return fmt::format(
            "Refused: {} is a process's environment, which holds keys and passwords; the model's tools do not "
            "read it",
            shown(real.native()));
    return std::nullopt;
}

}  // namespace

std::optional<std::string> secret_refusal(const std::filesystem::path& real) {
    struct stat st{};
    return refusal(real, ::stat(real.c_str(), &st) == 0 ? &st : nullptr);
}

std::optional<std::string> secret_refusal_of_open_file(int fd) {
    std::string target(4096, '\0');
    const std::string link = fmt::format("/proc/self/fd/{}", fd);
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    // Without /proc there is no telling where the descriptor leads: the
    // file is refused rather than read blind.
    if (n < 0 || static_cast<std::size_t>(n) >= target.size())
        return std::string("Refused: where the opened file leads cannot be told");
    target.resize(static_cast<std::size_t>(n));
    // The open file itself, not whatever its name leads to by now.
    struct stat st{};
    return refusal(fs::path(target), ::fstat(fd, &st) == 0 ? &st : nullptr);
}

std::expected<CheckedPath, std::string> check_path(std::string_view text, const std::filesystem::path& base,
                                                   const PathRule& rule) {
    if (auto r = check_path_text(text, rule.allow_parent_refs); !r) return std::unexpected(std::move(r.error()));
    CheckedPath out;
    out.path = resolve_path(text, base);
    auto real = resolve_links_fully(out.path);
    if (!real) {
        if (rule.use == PathUse::Write) return std::unexpected(std::string(kOutsideRootsText));
        return std::unexpected(fmt::format("Too many levels of symbolic links: {}", shown(out.path.native())));
    }
    out.real = std::move(*real);
    // The folder rule is judged on the very resolution the write will use:
    // resolving again could meet a link swapped in meanwhile.
    if (rule.use == PathUse::Write && (!is_within_roots(out.path.native(), rule.working_dir, rule.second_root) ||
                                       !real_within_roots(out.real, rule.working_dir, rule.second_root))) {
        return std::unexpected(std::string(kOutsideRootsText));
    }
    // A write shows the model the text it replaces: the secret files are
    // refused to writes as to reads.
    if (rule.use == PathUse::ModelRead || rule.use == PathUse::Write) {
        if (auto refused = secret_refusal(out.real)) return std::unexpected(std::move(*refused));
    }
    struct stat st{};
    if (::lstat(out.real.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !(rule.folder_allowed && S_ISDIR(st.st_mode))) {
        // A directory where a file is wanted is left to the tool's own
        // message; a pipe, a device or a socket is refused here.
        if (!S_ISDIR(st.st_mode)) return std::unexpected(mavo_base::error::not_regular_file_text(out.path, st.st_mode));
    }
    return out;
}

std::expected<mavo_base::error::RegularFile, std::string> open_checked(const CheckedPath& checked, PathUse use) {
    auto file = mavo_base::error::RegularFile::open(checked.path);
    if (!file) return std::unexpected(file.error().text());
    if (use == PathUse::ModelRead) {
        if (auto refused = secret_refusal_of_open_file(file->fd())) return std::unexpected(std::move(*refused));
    }
    return std::move(*file);
}

std::expected<std::string, std::string> read_checked_text(const CheckedPath& checked, PathUse use,
                                                          std::uint64_t max_bytes) {
    auto file = open_checked(checked, use);
    if (!file) return std::unexpected(std::move(file.error()));
    auto bytes = file->read_all(max_bytes);
    if (!bytes) return std::unexpected(bytes.error().text());
    if (!mavo_base::text::is_valid_utf8(*bytes)) return std::unexpected(mavo_base::error::IoError::invalid_utf8().text());
    return std::move(*bytes);
}

CheckedFolder::CheckedFolder(CheckedFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), real_(std::move(other.real_)) {}

CheckedFolder& CheckedFolder::operator=(CheckedFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        real_ = std::move(other.real_);
    }
    return *this;
}

CheckedFolder::~CheckedFolder() {
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path CheckedFolder::handle_path() const { return fs::path(fmt::format("/proc/self/fd/{}", fd_)); }

std::filesystem::path CheckedFolder::entry(const std::filesystem::path& name) const { return handle_path() / name; }

std::expected<CheckedFolder, std::string> open_checked_folder(const std::filesystem::path& real, bool create_missing) {
    if (!real.is_absolute())
        return std::unexpected(fmt::format("Not an absolute path: {}", shown(real.native())));
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open("/", kFlags);
    if (fd < 0) return std::unexpected(mavo_base::error::IoError::from_errno(errno).text());
    fs::path walked = "/";
    for (auto part : components(real.native())) {
        const std::string name(part);
        walked /= name;
        int next = ::openat(fd, name.c_str(), kFlags);
        if (next < 0 && errno == ENOENT && create_missing) {
            if (::mkdirat(fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
                const int e = errno;
                ::close(fd);
                return std::unexpected(fmt::format("{} at path \"{}\"", mavo_base::error::IoError::from_errno(e).text(),
                                                   shown(walked.native())));
            }
            next = ::openat(fd, name.c_str(), kFlags);
        }
        const int e = errno;
        ::close(fd);
        if (next < 0) {
            // A link where the check found a folder: put there since.
            if (e == ELOOP || e == ENOTDIR)
                return std::unexpected(fmt::format(
                    "{} changed while it was being written (a link or a file took a folder's place); nothing was "
                    "written",
                    shown(walked.native())));
            return std::unexpected(fmt::format("{} at path \"{}\"", mavo_base::error::IoError::from_errno(e).text(),
                                               shown(walked.native())));
        }
        fd = next;
    }
    return CheckedFolder(fd, real);
}

std::expected<CheckedWriteTarget, std::string> open_write_target(std::string_view text,
                                                                 const std::filesystem::path& working_dir,
                                                                 bool create_missing_folders) {
    const PathRule rule{.use = PathUse::Write, .working_dir = working_dir, .second_root = config::paths::home_dir()};
    auto checked = check_path(text, working_dir, rule);
    if (!checked) return std::unexpected(checked.error());
    if (!checked->real.has_relative_path())
        return std::unexpected(fmt::format("Path has no parent: {}", shown(checked->path.native())));
    auto folder = open_checked_folder(checked->real.parent_path(), create_missing_folders);
    if (!folder) return std::unexpected(folder.error());
    return CheckedWriteTarget{.path = std::move(checked->path), .folder = std::move(*folder),
                              .name = checked->real.filename()};
}

}  // namespace mavo_ai_core::path_utils

#include "mavo_ai_core/session/persistence.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "mavo_ai_core/config/paths.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/text/utf8.hpp"

namespace fs = std::filesystem;

namespace mavo_ai_core::session {
namespace {

constexpr std::string_view kTarget = "mavo_ai_core::session::persistence";

CoreError errno_error(int e) { return CoreError(IoError::from_errno(e)); }

// Closes a file descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool write_fully(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A line cut short by a crash or a full disk would swallow the next line
// appended after it; cut the file back to its last complete line instead.
bool cut_unfinished_tail(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    off_t size = st.st_size;
    if (size == 0) return true;
    char last = 0;
    if (::pread(fd, &last, 1, size - 1) != 1) return false;
    if (last == '\n') return true;
    char buf[8192];
    off_t end = size;
    while (end > 0) {
        off_t start = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
        auto len = static_cast<std::size_t>(end - start);
        if (::pread(fd, buf, len, start) != static_cast<ssize_t>(len)) return false;
        for (std::size_t i = len; i-- > 0;) {
            if (buf[i] == '\n') {
                MAVO_LOG_WARN(kTarget, "Dropping an unfinished last line ({} bytes) before appending",
                              static_cast<long long>(size - (start + static_cast<off_t>(i) + 1)));
                return ::ftruncate(fd, start + static_cast<off_t>(i) + 1) == 0;
            }
        }
        end = start;
    }
    MAVO_LOG_WARN(kTarget, "Dropping an unfinished last line ({} bytes) before appending",
                  static_cast<long long>(size));
    return ::ftruncate(fd, 0) == 0;
}

// The bytes of a whole file, mapped when it is a non-empty regular file
// (read in one go by the kernel), else read into memory.
class FileBytes {
public:
    CoreResult<void> open(const fs::path& path) {
        Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (f.fd < 0) return std::unexpected(errno_error(errno));
        struct stat st {};
        if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE,
                             f.fd, 0);
            if (p != MAP_FAILED) {
                map_ = p;
                size_ = static_cast<std::size_t>(st.st_size);
                return {};
            }
        }
        auto bytes = mavo_base::error::read_file_bytes(path);
        if (!bytes) return std::unexpected(CoreError(bytes.error()));
        owned_ = std::move(*bytes);
        return {};
    }
    std::string_view view() const {
        return map_ ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view(owned_);
    }
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() {
        if (map_) ::munmap(map_, size_);
    }

private:
    void* map_ = nullptr;
    std::size_t size_ = 0;
    std::string owned_;
};

bool exists_at(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

std::string file_text(const SessionHeader& header, const std::vector<SessionEntry>& entries,
                      const SessionEntry* state) {
    std::string out = header.serialize();
    out += '\n';
    for (const auto& e : entries) {
        out += e.serialize();
        out += '\n';
    }
    if (state) {
        out += state->serialize();
        out += '\n';
    }
    return out;
}

CoreResult<void> replace_file(const fs::path& path, std::string_view text) {
    // A new file is private; one the user keeps elsewhere keeps its mode.
    auto r = mavo_base::fs::write_file_atomic(path, text, {.mode = mavo_base::fs::kPrivateFileMode});
    if (!r) return std::unexpected(CoreError(r.error()));
    return {};
}

// The instant a file was last active: the newest session-state entry whose
// "updated_at" is a string that reads as an RFC 3339 time.
std::optional<Timestamp> last_update(const std::vector<SessionEntry>& entries) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!it->is_session_state()) continue;
        const auto& c = it->get_if<CustomEntry>()->content;
        if (!c.is_object()) continue;
        auto u = c.find("updated_at");
        if (u == c.end() || !u->is_string()) continue;
        if (auto t = mavo_base::time::parse_rfc3339(u->get_ref<const std::string&>())) return *t;
    }
    return std::nullopt;
}

std::string show_instant(Timestamp t) {
    // 2025-03-01 10:20:30.123456700 +00:00
    std::string s = mavo_base::time::format_rfc3339_fixed(t, 9, mavo_base::time::UtcMark::PlusZero);
    s[10] = ' ';
    s.insert(s.size() - 6, " ");
    return s;
}

}  // namespace

std::string session_folder_name(std::string_view cwd) {
    std::string key;
    key.reserve(cwd.size());
    for (char c : cwd) key += (c == '/' || c == '\\' || c == ':') ? '-' : c;
    std::size_t lead = key.find_first_not_of('-');
    key.erase(0, lead == std::string::npos ? key.size() : lead);
    return "--" + key + "--";
}

std::string session_file_name(Timestamp created, std::string_view session_id) {
    // "2025-03-01T10:20:30.123456700Z" -> "2025-03-01T10-20-30-123456700"
    std::string t = mavo_base::time::format_rfc3339_fixed(created, 9);
    if (!t.empty() && t.back() == 'Z') t.pop_back();
    auto tpos = t.find('T');
    for (std::size_t i = tpos == std::string::npos ? 0 : tpos; i < t.size(); ++i)
        if (t[i] == ':' || t[i] == '.') t[i] = '-';
    return t + "_" + std::string(session_id.substr(0, 8)) + ".jsonl";
}

fs::path identity_sessions_dir(std::string_view identity) {
    fs::path home = mavo_base::fs::home_dir().value_or(fs::path("."));
    return home / ".tarnel" / "agent" / fs::path(std::string(identity)) / "sessions";
}

SessionEntry make_session_state(const std::optional<std::string>& active_leaf_id) {
    CustomEntry e;
    e.id = new_id();
    e.timestamp = mavo_base::time::now();
    e.custom_type = std::string(kSessionStateType);
    Value content = Value::object();
    content["active_leaf_id"] = active_leaf_id ? Value(*active_leaf_id) : Value();
    content["updated_at"] = format_offset_time(mavo_base::time::now());
    e.content = std::move(content);
    return e;
}

CoreResult<SessionPersistence> SessionPersistence::create(std::string_view cwd) {
    std::string id = new_id();
    std::string name = session_file_name(mavo_base::time::now(), id);
    fs::path dir = identity_sessions_dir(config::paths::current_identity()) / session_folder_name(cwd);
    if (auto made = mavo_base::fs::create_private_dirs(dir); !made) return std::unexpected(CoreError(made.error()));
    return SessionPersistence(dir / name, std::move(id), false, false);
}

CoreResult<SessionPersistence> SessionPersistence::load(const fs::path& path) {
    auto header = load_header(path);
    if (!header) return std::unexpected(header.error());
    auto entries = load_entries(path);
    if (!entries) return std::unexpected(entries.error());
    bool flushed = false;
    for (const auto& e : *entries) flushed = flushed || e.is_assistant_message();
    std::string id = *header ? (*header)->id : new_id();
    return SessionPersistence(path, std::move(id), true, flushed);
}

CoreResult<std::optional<SessionHeader>> SessionPersistence::load_header(const fs::path& path) {
    if (!exists_at(path)) return std::optional<SessionHeader>{};
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected(errno_error(errno));
    std::string line;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error(errno));
        }
        if (n == 0) break;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        auto nl = chunk.find('\n');
        if (nl != std::string_view::npos) {
            line.append(chunk.substr(0, nl + 1));
            break;
        }
        line.append(chunk);
    }
    if (!mavo_base::text::is_valid_utf8(line)) return std::unexpected(CoreError(IoError::invalid_utf8()));
    std::string_view text = mavo_base::text::trim(line);
    if (text.empty()) return std::optional<SessionHeader>{};
    auto parsed = FileEntry::parse_line(text);
    if (!parsed) return std::optional<SessionHeader>{};
    if (auto h = std::get_if<SessionHeader>(&*parsed)) return std::optional<SessionHeader>(std::move(*h));
    return std::optional<SessionHeader>{};
}

CoreResult<std::vector<SessionEntry>> SessionPersistence::load_entries(const fs::path& path) {
    std::vector<SessionEntry> out;
    if (!exists_at(path)) return out;
    FileBytes bytes;
    if (auto r = bytes.open(path); !r) return std::unexpected(r.error());
    std::string_view all = bytes.view();
    out.reserve(static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')) + 1);
    const bool all_utf8 = mavo_base::text::is_valid_utf8(all);
    std::size_t pos = 0;
    std::size_t line_no = 0;
    while (pos < all.size()) {
        std::size_t nl = all.find('\n', pos);
        const bool unfinished = nl == std::string_view::npos;
        std::string_view raw = all.substr(pos, unfinished ? std::string_view::npos : nl - pos);
        pos = unfinished ? all.size() : nl + 1;
        ++line_no;
        if (!all_utf8 && !mavo_base::text::is_valid_utf8(raw)) {
            if (unfinished) {
                MAVO_LOG_WARN(kTarget, "Skipping an unfinished last line in {}", path.string());
                break;
            }
            return std::unexpected(CoreError(IoError::invalid_utf8()));
        }
        std::string_view text = mavo_base::text::trim(raw);
        if (text.empty()) continue;
        if (line_no == 1) {
            // Line 1 is the header when it reads as one; nothing else is
            // taken for a header, whatever its text mentions.
            auto parsed = FileEntry::parse_line(text);
            if (parsed && std::holds_alternative<SessionEntry>(*parsed)) {
                out.push_back(std::move(std::get<SessionEntry>(*parsed)));
            } else if (!parsed && unfinished) {
                MAVO_LOG_WARN(kTarget, "Skipping an unfinished last line in {}", path.string());
            }
            continue;
        }
        auto entry = SessionEntry::deserialize(text);
        if (entry) {
            out.push_back(std::move(*entry));
        } else if (unfinished) {
            MAVO_LOG_WARN(kTarget, "Skipping an unfinished last line in {}", path.string());
        }
    }
    return out;
}

CoreResult<void> SessionPersistence::write_line(const SessionEntry& entry) const {
    auto opened = mavo_base::fs::open_private_file(file_path_, O_RDWR | O_APPEND);
    if (!opened) return std::unexpected(CoreError(opened.error()));
    Fd f{*opened};
    std::string line = entry.serialize();
    line += '\n';
    if (!cut_unfinished_tail(f.fd)) return std::unexpected(errno_error(errno));
    struct stat st {};
    off_t before = ::fstat(f.fd, &st) == 0 ? st.st_size : -1;
    // One write call per line: a killed process leaves the line whole or
    // absent; a failure part-way is rolled back.
    if (!write_fully(f.fd, line)) {
        int e = errno;
        if (before >= 0 && ::ftruncate(f.fd, before) != 0) {
            // The next append cuts the fragment off instead.
        }
        return std::unexpected(errno_error(e));
    }
    if (::fdatasync(f.fd) != 0) return std::unexpected(errno_error(errno));
    return {};
}

CoreResult<void> SessionPersistence::append_entry(const SessionEntry& entry) const {
    if (!persisting_) return {};
    if (!flushed_ && !entry.is_assistant_message()) return {};
    return write_line(entry);
}

CoreResult<void> SessionPersistence::append_session_state(const std::optional<std::string>& active_leaf_id) const {
    if (!persisting_) return {};
    return write_line(make_session_state(active_leaf_id));
}

CoreResult<void> SessionPersistence::write_all(const SessionHeader& header, const std::vector<SessionEntry>& entries) {
    auto r = replace_file(file_path_, file_text(header, entries, nullptr));
    if (!r) return r;
    persisting_ = true;
    flushed_ = true;
    return {};
}

CoreResult<void> SessionPersistence::rewrite(const std::vector<SessionEntry>& entries,
                                             const std::optional<std::string>& active_leaf_id) {
    auto old = load_header(file_path_);
    if (!old) return std::unexpected(old.error());
    SessionHeader header;
    if (*old) {
        header = std::move(**old);
    } else {
        header.id = new_id();
        header.timestamp = format_offset_time(mavo_base::time::now());
    }
    // The session-state line goes into the same replacement, so the file on
    // disk is always either the old one or the complete new one.
    SessionEntry state = make_session_state(active_leaf_id);
    auto r = replace_file(file_path_, file_text(header, entries, &state));
    if (!r) return r;
    persisting_ = true;
    flushed_ = true;
    return {};
}

std::error_code collect_session_files(const fs::path& dir, std::vector<fs::path>& out) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return {};
    fs::directory_iterator it(dir, ec);
    if (ec) return ec;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return ec;
        const auto& item = *it;
        auto st = item.symlink_status(ec);
        if (ec) return ec;
        if (fs::is_directory(st)) {
            if (auto sub = collect_session_files(item.path(), out)) return sub;
        } else if (item.path().extension() == ".jsonl") {
            out.push_back(item.path());
        }
    }
    if (ec) return ec;
    return {};
}

CoreResult<std::optional<fs::path>> SessionPersistence::find_most_recent_session(std::string_view identity) {
    fs::path dir = identity_sessions_dir(identity);
    if (!exists_at(dir)) {
        MAVO_LOG_INFO(kTarget, "[FIND_SESSION] Session directory does not exist: {}", dir.string());
        return std::optional<fs::path>{};
    }
    std::vector<fs::path> files;
    if (auto ec = collect_session_files(dir, files)) return std::unexpected(CoreError::io(ec));
    MAVO_LOG_INFO(kTarget, "[FIND_SESSION] Found {} potential session files", files.size());
    std::optional<fs::path> best;
    Timestamp best_time;
    for (const auto& file : files) {
        MAVO_LOG_INFO(kTarget, "[FIND_SESSION] Checking file: {}", file.string());
        auto header = load_header(file);
        if (!header) {
            MAVO_LOG_WARN(kTarget, "[FIND_SESSION] Failed to load header from {}: {}", file.string(),
                          header.error().to_string());
            continue;
        }
        if (!*header) {
            MAVO_LOG_WARN(kTarget, "[FIND_SESSION] No header found in {}", file.string());
            continue;
        }
        auto entries = load_entries(file);
        if (!entries) {
            MAVO_LOG_WARN(kTarget, "[FIND_SESSION] Failed to load entries from {}: {}", file.string(),
                          entries.error().to_string());
            continue;
        }
        auto t = last_update(*entries);
        if (!t) {
            MAVO_LOG_WARN(kTarget, "[FIND_SESSION] No session_state.updated_at found in {}", file.string());
            continue;
        }
        MAVO_LOG_INFO(kTarget, "[FIND_SESSION] File: {}, updated_at: {}", file.filename().string(),
                      show_instant(*t));
        if (!best || *t > best_time) {
            best = file;
            best_time = *t;
        }
    }
    if (best) {
        MAVO_LOG_INFO(kTarget, "[FIND_SESSION] Selected most recent session: {} (updated_at: {})", best->string(),
                      show_instant(best_time));
    } else {
        MAVO_LOG_INFO(kTarget, "[FIND_SESSION] No valid session found");
    }
    return best;
}

}  // namespace mavo_ai_core::session

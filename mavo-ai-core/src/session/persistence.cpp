#include "mavo_ai_core/session/persistence.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "mavo_ai_core/config/paths.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/fs/user_file.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/log/notice.hpp"
#include "mavo_base/text/utf8.hpp"

namespace fs = std::filesystem;

namespace mavo_ai_core::session {
namespace {

constexpr std::string_view kSessionPersistenceLog = "mavo_ai_core::session::persistence";

// A UTF-8 byte-order mark (as some editors write) is not part of line 1.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view without_bom(std::string_view text) {
    return text.starts_with(kBom) ? text.substr(kBom.size()) : text;
}

// A line that is complete JSON (whatever it holds) is a line another writer
// meant; only text that is not is a write cut short.
bool complete_json(std::string_view text) {
    text = mavo_base::text::trim(text);
    return !text.empty() && mavo_base::json::parse(text).has_value();
}

// A torn last line is never just deleted: it is added to "<file>.torn"
// beside the session, where it can still be looked at. The caller holds the
// lock of the folder.
void keep_torn(const fs::path& file, std::string_view raw) {
    fs::path aside = file;
    aside += ".torn";
    std::string line(raw);
    line += '\n';
    mavo_base::fs::UserFileOptions o;
    o.lock_held = true;
    if (auto r = mavo_base::fs::append_user_file(aside, line, o); !r) {
        MAVO_NOTICE(kSessionPersistenceLog, "Could not keep an unfinished last line of {} in {}: {}", file.string(),
                    aside.string(), r.error().message());
        return;
    }
    MAVO_NOTICE(kSessionPersistenceLog, "An unfinished last line ({} bytes) of {} was moved to {}", raw.size(), file.string(),
                aside.string());
}

// "3, 7 and 9", or the first few and how many more: a file of ten thousand
// damaged lines is told in one line.
std::string line_numbers(const std::vector<std::size_t>& numbers) {
    constexpr std::size_t kShown = 10;
    std::string out;
    const std::size_t shown = std::min(numbers.size(), kShown);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) out += (i + 1 == shown && numbers.size() <= kShown) ? " and " : ", ";
        out += std::to_string(numbers[i]);
    }
    if (numbers.size() > kShown) out += fmt::format(" and {} more", numbers.size() - kShown);
    return out;
}

// A last line without its "\n" is either a whole entry whose line feed never
// made it (an outside editor, a copy) or a line cut short by a crash or a
// full disk. The first is completed so it stays; the second would swallow
// the next line appended after it, so the file is cut back to its last
// complete line instead, the torn line kept aside. The caller holds the lock.
bool keep_unfinished_line(const fs::path& file, std::string_view line) {
    if (complete_json(line)) return true;
    keep_torn(file, line);
    return false;
}

// The bytes of a whole file, mapped when it is a non-empty regular file
// (read in one go by the kernel), else read into memory.
class FileBytes {
public:
    // Only a regular file is opened: a named pipe or a device given a
    // session's name would block the reader for ever.
    CoreResult<void> open(const fs::path& path) {
        auto f = mavo_base::error::RegularFile::open(path);
        if (!f) return std::unexpected(CoreError(f.error()));
        if (f->size() == 0) return {};
        void* p = ::mmap(nullptr, static_cast<std::size_t>(f->size()), PROT_READ, MAP_PRIVATE, f->fd(), 0);
        if (p != MAP_FAILED) {
            ::madvise(p, static_cast<std::size_t>(f->size()), MADV_SEQUENTIAL);
            map_ = p;
            size_ = static_cast<std::size_t>(f->size());
            return {};
        }
        auto bytes = f->read_all(std::numeric_limits<std::uint64_t>::max());
        if (!bytes) return std::unexpected(CoreError(bytes.error()));
        owned_ = std::move(*bytes);
        return {};
    }
    std::string_view view() const {
        return map_ ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view(owned_);
    }
    // Lets the pages before `offset` go from memory once they are read: a
    // large file is not held whole beside what was parsed from it. They are
    // read again from the file should they be looked at once more.
    void release_before(std::size_t offset) {
        if (!map_) return;
        static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::size_t end = offset / page * page;
        if (end <= released_) return;
        ::madvise(static_cast<char*>(map_) + released_, end - released_, MADV_DONTNEED);
        released_ = end;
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
    std::size_t released_ = 0;
    std::string owned_;
};

FileStamp stamp_from(const struct stat& st) {
    FileStamp t;
    t.dev = static_cast<std::uint64_t>(st.st_dev);
    t.ino = static_cast<std::uint64_t>(st.st_ino);
    t.size = static_cast<std::int64_t>(st.st_size);
    t.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return t;
}

std::optional<FileStamp> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return stamp_from(st);
}

bool exists_at(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

// The text of a whole file: the header line, the entries in the order given
// (one the file already holds in the same form as its line there), the kept
// lines after the entries they followed, and the session-state line.
std::string file_text(std::string_view header_line, const std::vector<SessionEntry>& entries,
                      const SessionEntry* state, const std::vector<KeptLine>& kept,
                      const std::unordered_map<std::string, std::string>& raw_of) {
    std::unordered_map<std::string_view, std::vector<std::size_t>> after;
    std::vector<bool> placed(kept.size(), false);
    for (std::size_t i = 0; i < kept.size(); ++i) after[kept[i].after_id].push_back(i);
    std::string out(header_line);
    out += '\n';
    auto put_kept = [&](std::string_view anchor) {
        auto it = after.find(anchor);
        if (it == after.end()) return;
        for (std::size_t i : it->second) {
            if (placed[i]) continue;
            placed[i] = true;
            out += kept[i].raw;
            out += '\n';
        }
    };
    put_kept("");
    for (const auto& e : entries) {
        auto o = raw_of.find(e.id());
        if (o != raw_of.end()) out += o->second;
        else out += e.serialize();
        out += '\n';
        if (!kept.empty()) put_kept(e.id());
    }
    // Lines whose entry is gone (navigation or compaction removed it) stay,
    // after everything else.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (placed[i]) continue;
        out += kept[i].raw;
        out += '\n';
    }
    if (state) {
        out += state->serialize();
        out += '\n';
    }
    return out;
}

// The first line of a file (without its "\n"), none when nothing is there.
CoreResult<std::optional<std::string>> read_first_line(const fs::path& path) {
    if (!exists_at(path)) return std::optional<std::string>{};
    auto f = mavo_base::error::RegularFile::open(path);
    if (!f) return std::unexpected(CoreError(f.error()));
    std::string line;
    char buf[8192];
    for (;;) {
        auto n = f->read_some(buf, sizeof buf);
        if (!n) return std::unexpected(CoreError(n.error()));
        if (*n == 0) break;
        std::string_view chunk(buf, *n);
        auto nl = chunk.find('\n');
        if (nl != std::string_view::npos) {
            line.append(chunk.substr(0, nl));
            break;
        }
        line.append(chunk);
    }
    if (line.starts_with(kBom)) line.erase(0, kBom.size());
    return std::optional<std::string>(std::move(line));
}

// The header a first line reads as. A line that is not valid UTF-8 is read
// with replacement characters.
std::optional<SessionHeader> header_of(std::string_view line) {
    std::string fixed;
    if (!mavo_base::text::is_valid_utf8(line)) {
        fixed = mavo_base::text::decode_utf8_lossy(line);
        line = fixed;
    }
    std::string_view text = mavo_base::text::trim(line);
    if (text.empty()) return std::nullopt;
    auto parsed = FileEntry::parse_line(text);
    if (!parsed) return std::nullopt;
    if (auto h = std::get_if<SessionHeader>(&*parsed)) return std::move(*h);
    return std::nullopt;
}

// Puts `text` in place of the file while it still holds `expected` (none:
// while there is no file), through the one way user files are written:
// compared once the new text lies written beside it, so a program that does
// not take the folder's lock (an older version, a shell's `>>`) and wrote
// meanwhile is never undone. What it only appended follows the new text; any
// other change leaves the file alone (false). The caller holds the lock.
CoreResult<bool> replace_file_if_unchanged(const fs::path& path, std::string_view text,
                                           const std::optional<std::string>& expected) {
    mavo_base::fs::UserFileText as_read;
    as_read.exists = expected.has_value();
    if (expected) as_read.bytes = *expected;
    // Lines that are not UTF-8 are this reader's to keep (see read_file).
    as_read.is_text = true;
    mavo_base::fs::UserFileOptions options;
    // A new file is private; one the user keeps elsewhere keeps its mode.
    options.atomic = mavo_base::fs::AtomicWriteOptions{.mode = mavo_base::fs::kPrivateFileMode};
    options.lock_held = true;
    auto r = mavo_base::fs::write_user_file(path, as_read, text, options);
    if (r) return true;
    if (r.error().kind == mavo_base::fs::UserFileFailure::Kind::Changed) return false;
    // Told with the file's name: "Could not save <file>: <cause>".
    return std::unexpected(CoreError(IoError{r.error().cause.code, r.error().message()}));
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

namespace {

// A link is resolved once: the file it names is the one read, appended to
// and replaced, so a rewrite never puts a regular file in the link's place.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path target = fs::weakly_canonical(path, ec);
    return ec ? path : target;
}

}  // namespace

CoreResult<std::pair<SessionPersistence, std::vector<SessionEntry>>> SessionPersistence::open(const fs::path& path) {
    fs::path file = resolved(path);
    auto before = stamp_of(file);
    auto content = read_file(file);
    if (!content) return std::unexpected(content.error());
    bool flushed = false;
    for (const auto& e : content->entries) flushed = flushed || e.is_assistant_message();
    std::string id = content->header ? content->header->id : new_id();
    SessionPersistence p(std::move(file), std::move(id), true, flushed);
    p.kept_ = std::move(content->kept);
    p.damaged_ = std::move(content->damaged);
    p.known_ids_ = std::move(content->ids);
    p.stamp_ = before;
    return std::pair<SessionPersistence, std::vector<SessionEntry>>(std::move(p), std::move(content->entries));
}

CoreResult<SessionPersistence> SessionPersistence::load(const fs::path& path) {
    auto opened = open(path);
    if (!opened) return std::unexpected(opened.error());
    return std::move(opened->first);
}

CoreResult<std::optional<SessionHeader>> SessionPersistence::load_header(const fs::path& path) {
    auto line = read_first_line(path);
    if (!line) return std::unexpected(line.error());
    if (!*line) return std::optional<SessionHeader>{};
    return header_of(**line);
}

CoreResult<std::vector<SessionEntry>> SessionPersistence::load_entries(const fs::path& path) {
    auto content = read_file(path);
    if (!content) return std::unexpected(content.error());
    return std::move(content->entries);
}

namespace {

// One line of a session file and what it reads as.
struct ParsedLine {
    std::string_view raw;
    bool unfinished = false;  // the file's last line, with no line feed
    bool blank = false;
    bool bad_text = false;    // not valid UTF-8: read with replacement characters
    std::optional<SessionHeader> header;
    std::optional<SessionEntry> entry;
};

// The line starting at `pos`, which moves past it and its line feed. A last
// line with no line feed is marked unfinished: a write may have been cut
// short there.
ParsedLine next_line(std::string_view all, std::size_t& pos) {
    const std::size_t nl = all.find('\n', pos);
    ParsedLine line;
    line.unfinished = nl == std::string_view::npos;
    line.raw = all.substr(pos, line.unfinished ? std::string_view::npos : nl - pos);
    pos = line.unfinished ? all.size() : nl + 1;
    return line;
}

// `first_line`: the file's line 1, the header when it reads as one; nothing
// else is taken for a header, whatever its text mentions.
void parse_line_into(ParsedLine& line, bool all_utf8, bool first_line = false) {
    line.bad_text = !all_utf8 && !mavo_base::text::is_valid_utf8(line.raw);
    std::string fixed;
    std::string_view readable = line.raw;
    if (line.bad_text) {
        fixed = mavo_base::text::decode_utf8_lossy(line.raw);
        readable = fixed;
    }
    std::string_view text = mavo_base::text::trim(readable);
    if (text.empty()) {
        line.blank = true;
        return;
    }
    if (!first_line) {
        if (auto e = SessionEntry::deserialize(text)) line.entry = std::move(*e);
        return;
    }
    auto parsed = FileEntry::parse_line(text);
    if (!parsed) return;
    if (auto* h = std::get_if<SessionHeader>(&*parsed)) line.header = std::move(*h);
    else line.entry = std::move(std::get<SessionEntry>(*parsed));
}

// The id and parent a line that reads as no entry still shows: from its JSON
// when it is JSON (a field of the wrong type), else from the text right
// after "data" (a stray byte further on).
DamagedLine damaged_of(std::string_view raw, std::size_t line_no) {
    DamagedLine d;
    d.line_no = line_no;
    std::string fixed = mavo_base::text::decode_utf8_lossy(raw);
    std::string_view text = mavo_base::text::trim(fixed);
    if (auto v = mavo_base::json::parse(text); v && v->is_object()) {
        auto data = v->find("data");
        if (data != v->end() && data->is_object()) {
            auto id = data->find("id");
            if (id != data->end() && id->is_string()) d.id = id->get<std::string>();
            auto parent = data->find("parent_id");
            if (parent != data->end() && parent->is_string()) d.parent_id = parent->get<std::string>();
        }
        return d;
    }
    auto string_after = [&](std::string_view from, std::string_view key) -> std::optional<std::string> {
        auto k = from.find(key);
        if (k == std::string_view::npos) return std::nullopt;
        std::string_view rest = from.substr(k + key.size());
        auto end = rest.find('"');
        if (end == std::string_view::npos || end == 0 || end > 200) return std::nullopt;
        std::string_view value = rest.substr(0, end);
        if (value.find('\\') != std::string_view::npos) return std::nullopt;
        return std::string(value);
    };
    auto data = text.find("\"data\":{");
    if (data == std::string_view::npos) return d;
    std::string_view body = text.substr(data);
    // The writer puts "id" and "parent_id" first in "data".
    if (!body.substr(8).starts_with("\"id\":\"")) return d;
    if (auto id = string_after(body, "\"id\":\"")) d.id = std::move(*id);
    auto after_id = body.find("\"parent_id\":");
    if (!d.id.empty() && after_id != std::string_view::npos &&
        after_id <= 8 + 6 + d.id.size() + 2) {
        d.parent_id = string_after(body.substr(after_id), "\"parent_id\":\"");
    }
    return d;
}

// Parses lines [from, end) of a batch, on several threads when the batch is
// large enough to pay for them.
void parse_lines(std::vector<ParsedLine>& batch, std::size_t from, bool all_utf8) {
    constexpr std::size_t kLinesPerThread = 2048;
    const std::size_t n = batch.size() > from ? batch.size() - from : 0;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min<std::size_t>({cores, 4, n / kLinesPerThread});
    if (threads <= 1) {
        for (std::size_t i = from; i < batch.size(); ++i) parse_line_into(batch[i], all_utf8);
        return;
    }
    // Lines are handed out in small runs, so a few long lines do not hold
    // one thread back while the others wait.
    std::atomic<std::size_t> next{from};
    std::mutex failed_mutex;
    std::exception_ptr failed;
    auto work = [&] {
        constexpr std::size_t kRun = 64;
        try {
            for (;;) {
                std::size_t begin = next.fetch_add(kRun);
                if (begin >= batch.size()) return;
                std::size_t end = std::min(batch.size(), begin + kRun);
                for (std::size_t i = begin; i < end; ++i) parse_line_into(batch[i], all_utf8);
            }
        } catch (...) {
            next = batch.size();
            std::lock_guard lock(failed_mutex);
            if (!failed) failed = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(threads - 1);
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
        work();
    }
    if (failed) std::rethrow_exception(failed);
}

}  // namespace

CoreResult<SessionFileContent> SessionPersistence::read_file(const fs::path& path) {
    SessionFileContent out;
    if (!exists_at(path)) return out;
    FileBytes bytes;
    if (auto r = bytes.open(path); !r) return std::unexpected(r.error());
    std::string_view all = without_bom(bytes.view());
    const std::size_t line_count = static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')) + 1;
    out.entries.reserve(line_count);
    // Where each entry's line is, and which entries were read from text
    // that was not valid UTF-8, for the lines a rewrite must give back.
    std::vector<std::string_view> raw_of;
    raw_of.reserve(line_count);
    std::vector<std::size_t> lossy;
    std::vector<std::size_t> kept_line_no;
    std::unordered_map<std::string_view, std::size_t> index_of;
    index_of.reserve(line_count);
    std::vector<bool> superseded;
    std::size_t n_superseded = 0;
    std::string anchor;  // the last entry (not a session state) read so far
    // What the user is told once the file is read, in one notice each (not
    // one per line): which lines read as no entry, which were read with
    // replacement characters, whether the last one was cut short.
    std::vector<std::size_t> no_entry_lines, replaced_lines;
    bool unfinished_tail = false;
    const bool all_utf8 = mavo_base::text::is_valid_utf8(all);
    std::size_t pos = 0;
    std::size_t line_no = 0;
    constexpr std::size_t kReleaseStep = 8 << 20;
    std::size_t bytes_released = 0;
    auto keep = [&](std::string_view raw, std::string after) {
        out.kept.push_back(KeptLine{std::move(after), std::string(raw)});
        kept_line_no.push_back(line_no);
    };
    // Lines are read a batch at a time: the batch's lines are parsed side by
    // side (each line stands alone), then taken in file order, which is what
    // the ids, copies and kept lines depend on.
    std::vector<ParsedLine> batch;
    while (pos < all.size()) {
        if (pos >= bytes_released + kReleaseStep) {
            bytes.release_before(pos);
            bytes_released = pos;
        }
        batch.clear();
        const std::size_t batch_end = std::min(all.size(), bytes_released + kReleaseStep);
        while (pos < all.size() && (batch.empty() || pos < batch_end)) {
            batch.push_back(next_line(all, pos));
        }
        // Line 1 may be the header: read on its own, first.
        const std::size_t first_parallel = line_no == 0 ? 1 : 0;
        if (first_parallel) parse_line_into(batch[0], all_utf8, true);
        parse_lines(batch, first_parallel, all_utf8);
        for (ParsedLine& line : batch) {
            const std::string_view raw = line.raw;
            const bool unfinished = line.unfinished;
            ++line_no;
            const bool bad_text = line.bad_text;
            if (line.blank) continue;
            if (line.header) {
                out.header = std::move(*line.header);
                if (bad_text) replaced_lines.push_back(line_no);
                continue;
            }
            std::optional<SessionEntry> entry = std::move(line.entry);
            if (!entry) {
                if (unfinished && !complete_json(raw)) {
                    // A write cut short: the next append moves it aside.
                    unfinished_tail = true;
                    break;
                }
                no_entry_lines.push_back(line_no);
                DamagedLine d = damaged_of(raw, line_no);
                if (!d.id.empty()) out.ids.insert(d.id);
                out.damaged.push_back(std::move(d));
                keep(raw, anchor);
                continue;
            }
            if (bad_text) replaced_lines.push_back(line_no);
            const std::size_t index = out.entries.size();
            out.entries.push_back(std::move(*entry));
            raw_of.push_back(raw);
            superseded.push_back(false);
            if (bad_text) lossy.push_back(index);
            const SessionEntry& e = out.entries.back();
            out.ids.insert(e.id());
            auto [slot, fresh] = index_of.try_emplace(std::string_view(e.id()), index);
            if (!fresh) {
                // The later copy of an id stands for it; the earlier line stays
                // in the file where it was.
                const std::size_t earlier = slot->second;
                superseded[earlier] = true;
                ++n_superseded;
                std::string before;
                for (std::size_t k = earlier; k-- > 0;)
                    if (!superseded[k] && !out.entries[k].is_session_state()) {
                        before = out.entries[k].id();
                        break;
                    }
                keep(raw_of[earlier], std::move(before));
                slot->second = index;
            }
            if (!e.is_session_state()) anchor = e.id();
        }
    }
    if (!no_entry_lines.empty())
        MAVO_NOTICE(kSessionPersistenceLog, "{} {} of {} {} as no entry: kept as {}; the rest of the session is shown",
                    no_entry_lines.size() == 1 ? "Line" : "Lines", line_numbers(no_entry_lines), path.string(),
                    no_entry_lines.size() == 1 ? "reads" : "read", no_entry_lines.size() == 1 ? "it is" : "they are");
    if (!replaced_lines.empty())
        MAVO_NOTICE(kSessionPersistenceLog, "{} {} of {} {} not valid UTF-8: read with replacement characters",
                    replaced_lines.size() == 1 ? "Line" : "Lines", line_numbers(replaced_lines), path.string(),
                    replaced_lines.size() == 1 ? "is" : "are");
    if (unfinished_tail)
        MAVO_NOTICE(kSessionPersistenceLog, "The last line of {} is unfinished (a write cut short): left out; the next write keeps "
                    "it in {}.torn", path.string(), path.string());
    // Kept lines in file order (an earlier copy of an id is found late).
    if (n_superseded > 0) {
        std::vector<std::size_t> order(out.kept.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t x, std::size_t y) { return kept_line_no[x] < kept_line_no[y]; });
        std::vector<KeptLine> sorted;
        sorted.reserve(order.size());
        for (std::size_t i : order) sorted.push_back(std::move(out.kept[i]));
        out.kept = std::move(sorted);
    }
    // Entries held in another form than their line: read with replacement
    // characters, or hanging from a parent the file does not hold (the
    // manager holds those without a parent).
    auto remember = [&](std::size_t i) {
        if (superseded[i] || out.originals.contains(out.entries[i].id())) return;
        SessionEntry held = out.entries[i];
        const auto& parent = held.parent_id();
        if (parent && !index_of.contains(std::string_view(*parent))) held.set_parent_id(std::nullopt);
        out.originals.emplace(held.id(), OriginalLine{held.serialize(), std::string(raw_of[i])});
    };
    for (std::size_t i : lossy) remember(i);
    for (std::size_t i = 0; i < out.entries.size(); ++i) {
        const auto& parent = out.entries[i].parent_id();
        if (parent && !index_of.contains(std::string_view(*parent))) remember(i);
    }
    if (n_superseded > 0) {
        std::vector<SessionEntry> kept_entries;
        kept_entries.reserve(out.entries.size() - n_superseded);
        for (std::size_t i = 0; i < out.entries.size(); ++i)
            if (!superseded[i]) kept_entries.push_back(std::move(out.entries[i]));
        out.entries = std::move(kept_entries);
    }
    return out;
}

namespace {

// Every line of a file, each with what it reads as, for a rewrite. The views
// point into `bytes`.
CoreResult<std::vector<ParsedLine>> split_and_parse(const fs::path& path, FileBytes& bytes) {
    std::vector<ParsedLine> lines;
    if (!exists_at(path)) return lines;
    if (auto r = bytes.open(path); !r) return std::unexpected(r.error());
    std::string_view all = without_bom(bytes.view());
    const bool all_utf8 = mavo_base::text::is_valid_utf8(all);
    std::size_t pos = 0;
    while (pos < all.size()) {
        lines.push_back(next_line(all, pos));
    }
    if (lines.empty()) return lines;
    parse_line_into(lines[0], all_utf8, true);
    parse_lines(lines, 1, all_utf8);
    return lines;
}

// The ids a file holds now (for an append after another writer's rewrite).
std::unordered_set<std::string> ids_in(const fs::path& path) {
    auto content = SessionPersistence::read_file(path);
    if (!content) return {};
    return std::move(content->ids);
}

// Every writer of a session file, in this process or another, holds the
// lock of the file's folder from its last look at the file until its line is
// written or its new file has taken the old one's place: a line appended
// between a rewrite's reading and its rename would be lost with the old
// inode. The folder is locked, not the file (a rename leaves a lock on the
// file with the old inode) and not a lock file (it would stand among the
// sessions). It is held only for one read, check and write.
std::optional<mavo_base::fs::FileLock> lock_folder_of(const fs::path& file) {
    auto lock = mavo_base::fs::FileLock::acquire_folder(file.parent_path());
    if (lock) return std::move(*lock);
    MAVO_LOG_WARN(kSessionPersistenceLog, "{} is written without the lock of its folder: {}", file.string(), lock.error().message);
    return std::nullopt;
}

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

std::function<void()>& before_replace_hook() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

void set_before_replace_hook(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex());
    before_replace_hook() = std::move(hook);
}

CoreResult<void> SessionPersistence::write_line(const SessionEntry& entry, const AncestorsFn& ancestors) {
    auto r = write_lines(entry, ancestors);
    // An entry that did not reach the file stays held, and goes in before
    // the next one that does: no later entry is written under a parent the
    // file lacks. A session-state line is made again with every append.
    if (!r && !entry.is_session_state()) unsaved_.push_back(entry);
    return r;
}

CoreResult<void> SessionPersistence::write_lines(const SessionEntry& entry, const AncestorsFn& ancestors) {
    std::vector<const SessionEntry*> batch;
    std::unordered_set<std::string_view> in_batch;
    for (const auto& e : unsaved_) {
        batch.push_back(&e);
        in_batch.insert(e.id());
    }
    batch.push_back(&entry);
    // Taken before the file is looked at: the append below holds it too.
    auto held = lock_folder_of(file_path_);
    struct stat st {};
    const bool there = ::stat(file_path_.c_str(), &st) == 0;
    const off_t before = there ? st.st_size : -1;
    std::string text;
    // Another writer replaced the file (a new inode) or cut it since this
    // handle last touched it: the entry's parent may be gone with what it
    // dropped. The missing ancestors go in first, so the entry never hangs
    // from nothing.
    const bool elsewhere = stamp_ && before >= 0 &&
                           (stamp_->ino != static_cast<std::uint64_t>(st.st_ino) ||
                            stamp_->dev != static_cast<std::uint64_t>(st.st_dev) || stamp_->size > before);
    const SessionEntry& first = *batch.front();
    if (elsewhere && ancestors && first.parent_id()) {
        auto present = ids_in(file_path_);
        if (!present.contains(*first.parent_id())) {
            std::size_t restored = 0;
            for (const auto& a : ancestors()) {
                if (present.contains(a.id()) || in_batch.contains(a.id())) continue;
                text += a.serialize();
                text += '\n';
                known_ids_.insert(a.id());
                ++restored;
            }
            MAVO_LOG_WARN(kSessionPersistenceLog, "{} was rewritten by another writer: {} entries this window still builds on are "
                                   "written again",
                          file_path_.string(), restored);
        }
    }
    for (const SessionEntry* e : batch) {
        text += e->serialize();
        text += '\n';
    }
    // Through the one way user files are appended to: flushed, cut back
    // whole when it fails (a full disk), and moved into a file an outside
    // save put in place meanwhile.
    mavo_base::fs::UserFileOptions o;
    o.lock_held = true;
    o.unfinished_line = [this](std::string_view line) { return keep_unfinished_line(file_path_, line); };
    if (auto r = mavo_base::fs::append_user_file(file_path_, text, o); !r) return std::unexpected(CoreError(r.error().cause));
    for (const SessionEntry* e : batch) known_ids_.insert(e->id());
    if (!unsaved_.empty()) {
        MAVO_LOG_WARN(kSessionPersistenceLog, "{}: {} entries that could not be saved before are saved now",
                      file_path_.string(), unsaved_.size());
    }
    unsaved_.clear();
    stamp_ = stamp_of(file_path_);
    return {};
}

CoreResult<void> SessionPersistence::append_entry(const SessionEntry& entry, const AncestorsFn& ancestors) {
    if (!persisting_) return {};
    if (!flushed_ && !entry.is_assistant_message()) return {};
    return write_line(entry, ancestors);
}

CoreResult<void> SessionPersistence::write_unsaved(const std::optional<std::string>& active_leaf_id) {
    if (unsaved_.empty()) return {};
    // The held entries go in before the state line, as with any append.
    return write_line(make_session_state(active_leaf_id));
}

CoreResult<void> SessionPersistence::append_session_state(const std::optional<std::string>& active_leaf_id) {
    if (!persisting_) return {};
    return write_line(make_session_state(active_leaf_id));
}

CoreResult<void> SessionPersistence::replace_with(std::optional<std::string> header_line,
                                                  const std::vector<SessionEntry>& entries,
                                                  const SessionEntry* state) {
    std::unordered_set<std::string_view> ours;
    ours.reserve(entries.size());
    for (const auto& e : entries) ours.insert(e.id());
    // A file that changes between its reading and its replacing is read
    // again; a writer that never stops gets a clear refusal, not a loss.
    constexpr int kAttempts = 5;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // The writers that take the lock wait from here to the rename; the
        // stamp checks still catch those that do not (an older version, an
        // outside program).
        auto held = lock_folder_of(file_path_);
        const auto before = stamp_of(file_path_);
        // (held only until the new text is made: a mapping of the old file
        // is an opening of it, and the save would then wait out the time
        // it gives other holders to write their last lines)
        std::optional<FileBytes> bytes(std::in_place);
        auto read = split_and_parse(file_path_, *bytes);
        if (!read) return std::unexpected(read.error());
        std::vector<ParsedLine>& lines = *read;
        const bool header_there = !lines.empty() && lines[0].header.has_value();
        std::string header;
        if (header_line) {
            header = *header_line;
        } else if (header_there) {
            // A header that was read goes back exactly as it stands.
            header = std::string(lines[0].raw);
        } else {
            SessionHeader h;
            h.id = new_id();
            h.timestamp = format_offset_time(mavo_base::time::now());
            header = h.serialize();
        }
        std::unordered_map<std::string_view, std::size_t> last_of;
        last_of.reserve(lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].entry) last_of.insert_or_assign(std::string_view(lines[i].entry->id()), i);
        std::vector<char> keep(lines.size(), 0);
        std::vector<std::size_t> foreign;
        std::optional<std::string_view> torn;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const ParsedLine& l = lines[i];
            if (l.blank || (i == 0 && l.header)) continue;
            if (!l.entry) {
                if (l.unfinished && !complete_json(l.raw)) torn = l.raw;
                else keep[i] = 1;  // a line no entry stands for: damaged, or of a later version
                continue;
            }
            const std::string& id = l.entry->id();
            if (last_of[id] != i) {
                keep[i] = 1;  // an earlier copy of an id stays where it was
            } else if (!ours.contains(id) && !known_ids_.contains(id)) {
                keep[i] = 1;  // written by another window or program
                foreign.push_back(i);
            }
        }
        // What another writer's lines hang from stays with them.
        for (std::size_t i : foreign) {
            std::optional<std::string> parent = lines[i].entry->parent_id();
            for (std::size_t guard = 0; parent && guard < lines.size(); ++guard) {
                if (ours.contains(*parent)) break;
                auto it = last_of.find(*parent);
                if (it == last_of.end() || keep[it->second]) break;
                keep[it->second] = 1;
                parent = lines[it->second].entry->parent_id();
            }
        }
        // An entry the file holds in the very form held in memory goes back
        // as its line: fields and kinds this version does not know, number
        // forms and text it read with replacement characters stay as they are.
        std::unordered_map<std::string, std::string> raw_of;
        for (const auto& e : entries) {
            auto it = last_of.find(e.id());
            if (it == last_of.end()) continue;
            const SessionEntry& there = *lines[it->second].entry;
            bool same = there == e;
            if (!same) {
                auto held = held_parent_.find(e.id());
                if (held != held_parent_.end() && held->second == e.parent_id()) {
                    SessionEntry as_held = there;
                    as_held.set_parent_id(held->second);
                    same = as_held == e;
                }
            }
            if (same) raw_of.emplace(e.id(), std::string(lines[it->second].raw));
        }
        std::vector<KeptLine> kept;
        std::string anchor;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const ParsedLine& l = lines[i];
            if (keep[i]) kept.push_back(KeptLine{anchor, std::string(l.raw)});
            // What follows any copy of an entry written below goes after it.
            if (l.entry && ours.contains(l.entry->id()) && !l.entry->is_session_state()) anchor = l.entry->id();
        }
        std::string text = file_text(header, entries, state, kept, raw_of);
        std::string torn_text = torn ? std::string(*torn) : std::string();
        lines.clear();
        std::optional<std::string> expected;
        if (before) expected = std::string(bytes->view());
        bytes.reset();
        if (stamp_of(file_path_) != before) continue;
        {
            std::function<void()> hook;
            {
                std::lock_guard lock(hook_mutex());
                hook = before_replace_hook();
            }
            if (hook) hook();
        }
        if (!torn_text.empty()) keep_torn(file_path_, torn_text);
        auto r = replace_file_if_unchanged(file_path_, text, expected);
        if (!r) return std::unexpected(r.error());
        if (!*r) continue;
        for (const auto& e : entries) known_ids_.insert(e.id());
        if (state) known_ids_.insert(state->id());
        // The rewrite wrote the whole tree: what earlier appends could not
        // save is in it, or was cut away with its branch.
        unsaved_.clear();
        stamp_ = stamp_of(file_path_);
        kept_ = std::move(kept);
        persisting_ = true;
        flushed_ = true;
        return {};
    }
    return std::unexpected(CoreError::session(
        fmt::format("The session file {} kept changing while it was being saved; nothing was replaced. Try again.",
                    file_path_.string())));
}

CoreResult<void> SessionPersistence::write_all(const SessionHeader& header, const std::vector<SessionEntry>& entries) {
    return replace_with(header.serialize(), entries, nullptr);
}

CoreResult<void> SessionPersistence::rewrite(const std::vector<SessionEntry>& entries,
                                             const std::optional<std::string>& active_leaf_id) {
    // The session-state line goes into the same replacement, so the file on
    // disk is always either the old one or the complete new one.
    SessionEntry state = make_session_state(active_leaf_id);
    return replace_with(std::nullopt, entries, &state);
}

std::error_code collect_session_files(const fs::path& dir, std::vector<fs::path>& out) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return {};
    // A save or fork killed part-way left its temporary file here; a fork's
    // file is never written again, so the writers' own sweep never finds it.
    mavo_base::fs::remove_stale_temporaries_in(dir);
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
        MAVO_LOG_INFO(kSessionPersistenceLog, "[FIND_SESSION] Session directory does not exist: {}", dir.string());
        return std::optional<fs::path>{};
    }
    std::vector<fs::path> files;
    if (auto ec = collect_session_files(dir, files)) return std::unexpected(CoreError::io(ec));
    MAVO_LOG_INFO(kSessionPersistenceLog, "[FIND_SESSION] Found {} potential session files", files.size());
    std::optional<fs::path> best;
    Timestamp best_time;
    for (const auto& file : files) {
        MAVO_LOG_INFO(kSessionPersistenceLog, "[FIND_SESSION] Checking file: {}", file.string());
        auto header = load_header(file);
        if (!header) {
            MAVO_NOTICE(kSessionPersistenceLog, "Session file left out of the search for the latest session: {}: {}",
                        file.string(), header.error().to_string());
            continue;
        }
        if (!*header) {
            MAVO_NOTICE(kSessionPersistenceLog, "Session file left out of the search for the latest session: {}: its first line "
                        "is no session header", file.string());
            continue;
        }
        auto entries = load_entries(file);
        if (!entries) {
            MAVO_NOTICE(kSessionPersistenceLog, "Session file left out of the search for the latest session: {}: {}",
                        file.string(), entries.error().to_string());
            continue;
        }
        auto t = last_update(*entries);
        if (!t) {
            MAVO_LOG_WARN(kSessionPersistenceLog, "[FIND_SESSION] No session_state.updated_at found in {}", file.string());
            continue;
        }
        MAVO_LOG_INFO(kSessionPersistenceLog, "[FIND_SESSION] File: {}, updated_at: {}", file.filename().string(),
                      show_instant(*t));
        if (!best || *t > best_time) {
            best = file;
            best_time = *t;
        }
    }
    if (best) {
        MAVO_LOG_INFO(kSessionPersistenceLog, "[FIND_SESSION] Selected most recent session: {} (updated_at: {})", best->string(),
                      show_instant(best_time));
    } else {
        MAVO_LOG_INFO(kSessionPersistenceLog, "[FIND_SESSION] No valid session found");
    }
    return best;
}

}  // namespace mavo_ai_core::session

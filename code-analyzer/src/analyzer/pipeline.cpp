#include "code_analyzer/analyzer/pipeline.hpp"

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <exception>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "code_analyzer/analyzer/config.hpp"
#include "code_analyzer/extract/extract.hpp"
#include "code_analyzer/ts/ts.hpp"
#include "ts/pool.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/text/utf8.hpp"

namespace code_analyzer::analyzer {

namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void put_text(std::string& s, std::string_view t) {
    s.append(t);
    s.push_back(static_cast<char>(0xFF));
}
void put_u64(std::string& s, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool exists_following(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

std::string now_seconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return std::to_string(secs < 0 ? 0 : secs);
}

// "file::name" -> "file:name" when that node exists.
template <class Graph>
const std::string* graph_id(const std::string& id, const Graph& nodes, std::string& buf) {
    if (nodes.contains(id)) return &id;
    const auto sep = id.find("::");
    if (sep == std::string::npos) return nullptr;
    buf.assign(id, 0, sep);
    buf += ':';
    buf.append(id, sep + 2);
    return nodes.contains(buf) ? &buf : nullptr;
}

// A temporary file the atomic writer left in the cache folder when its
// process was killed between writing and renaming: ".<16 hex>.json.<random>.tmp",
// untouched for an hour. Only names of that exact form are the analyzer's
// own; anything else in the folder is left alone.
bool stale_cache_temporary(const std::filesystem::directory_entry& e) {
    const std::string name = e.path().filename().string();
    if (name.size() < 1 + 16 + 6 + 1 + 4 || name[0] != '.' || !name.ends_with(".tmp")) return false;
    for (std::size_t i = 1; i <= 16; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    if (name.compare(17, 6, ".json.") != 0) return false;
    std::error_code ec;
    const auto written = e.last_write_time(ec);
    return !ec && std::filesystem::file_time_type::clock::now() - written > std::chrono::hours(1);
}

void remove_stale_temporaries(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored) && !it->is_symlink(ignored) && stale_cache_temporary(*it))
            std::filesystem::remove(it->path(), ignored);
    }
}

bool inside(const std::filesystem::path& p, const std::filesystem::path& root) {
    auto pi = p.begin();
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
        if (ri->empty() && std::next(ri) == root.end()) break;
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}

std::filesystem::path resolved(const std::filesystem::path& p) {
    std::error_code ec;
    auto w = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
    return ec ? p.lexically_normal() : w;
}

// The folder the cache may be written to, made (with its mark) when it is
// missing; none with the reason when it may not.
std::expected<std::filesystem::path, std::string> writable_cache_folder(const AnalyzeOptions& o) {
    const bool named = o.cache_dir.has_value();
    const std::filesystem::path folder = resolved(named ? *o.cache_dir : *o.default_cache_dir);
    if (named && !o.writable_roots.empty()) {
        bool allowed = false;
        for (const auto& r : o.writable_roots) allowed = allowed || inside(folder, resolved(r));
        if (!allowed) return std::unexpected("cache_dir " + path_text(folder) + " is outside the folders the analyzer may write");
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return std::unexpected("cache_dir " + path_text(folder) + " is not a folder");
        if (named && !exists_following(folder / kCacheFolderMark))
            return std::unexpected("cache_dir " + path_text(folder) +
                                   " was not made by the analyzer; it is read but never written");
        return folder;
    }
    if (auto made = mavo_base::fs::create_private_dirs(folder); !made)
        return std::unexpected("cache_dir " + path_text(folder) + " could not be made: " + made.error().text());
    if (auto mark = mavo_base::fs::write_file_atomic(folder / kCacheFolderMark, "code analyzer cache\n"); !mark)
        return std::unexpected("cache_dir " + path_text(folder) + " could not be marked: " + mark.error().text());
    return folder;
}

// One member of the object a cache file holds: its key and the bytes of its
// value, [begin, end) in the file.
struct MemberRange {
    std::string key;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The members of the one object the file holds, found reading it a piece at
// a time and keeping only where each value lies; none when the file is not
// laid out so (the value texts themselves are checked by their readers).
std::optional<std::vector<MemberRange>> top_level_members(mavo_base::error::RegularFile& file) {
    enum class At { start, first_key, key, in_key, colon, value, nested, string, scalar, after, done };
    At at = At::start;
    std::vector<MemberRange> members;
    MemberRange m;
    int depth = 0;
    bool in_string = false, escaped = false;
    std::uint64_t offset = 0;
    std::vector<char> buf(std::size_t{1} << 16);
    for (;;) {
        auto got = file.read_some(buf.data(), buf.size());
        if (!got) return std::nullopt;
        if (*got == 0) break;
        for (std::size_t i = 0; i < *got; ++i, ++offset) {
            const char c = buf[i];
            switch (at) {
                case At::start:
                    if (json_space(c)) break;
                    if (c != '{') return std::nullopt;
                    at = At::first_key;
                    break;
                case At::first_key:
                case At::key:
                    if (json_space(c)) break;
                    if (c == '}' && at == At::first_key) {
                        at = At::done;
                        break;
                    }
                    if (c != '"') return std::nullopt;
                    m = MemberRange{};
                    at = At::in_key;
                    break;
                case At::in_key:
                    if (c == '"') {
                        at = At::colon;
                        break;
                    }
                    // Only plainly written names of a few letters are the file's.
                    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || m.key.size() > 32) return std::nullopt;
                    m.key.push_back(c);
                    break;
                case At::colon:
                    if (json_space(c)) break;
                    if (c != ':') return std::nullopt;
                    at = At::value;
                    break;
                case At::value:
                    if (json_space(c)) break;
                    m.begin = offset;
                    if (c == '{' || c == '[') {
                        depth = 1;
                        in_string = false;
                        at = At::nested;
                    } else if (c == '"') {
                        escaped = false;
                        at = At::string;
                    } else {
                        at = At::scalar;
                    }
                    break;
                case At::nested:
                    if (in_string) {
                        if (escaped) escaped = false;
                        else if (c == '\\') escaped = true;
                        else if (c == '"') in_string = false;
                    } else if (c == '"') {
                        in_string = true;
                        escaped = false;
                    } else if (c == '{' || c == '[') {
                        ++depth;
                    } else if ((c == '}' || c == ']') && --depth == 0) {
                        m.end = offset + 1;
                        at = At::after;
                    }
                    break;
                case At::string:
                    if (escaped) escaped = false;
                    else if (c == '\\') escaped = true;
                    else if (c == '"') {
                        m.end = offset + 1;
                        at = At::after;
                    }
                    break;
                case At::scalar:
                    if (!json_space(c) && c != ',' && c != '}') break;
                    m.end = offset;
                    at = At::after;
                    [[fallthrough]];
                case At::after:
                    if (json_space(c)) break;
                    if (c != ',' && c != '}') return std::nullopt;
                    members.push_back(std::move(m));
                    at = c == ',' ? At::key : At::done;
                    break;
                case At::done:
                    if (!json_space(c)) return std::nullopt;
                    break;
            }
        }
    }
    if (at != At::done) return std::nullopt;
    return members;
}

// The value of one member read on its own, as the whole text's reader reads
// that field (a missing optional field and a null are both none).
template <class T>
bool read_member(mavo_base::error::RegularFile& file, const MemberRange& m, T& out) {
    std::string text(static_cast<std::size_t>(m.end - m.begin), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pread(file.fd(), text.data() + done, text.size() - done, static_cast<off_t>(m.begin + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    if (!mavo_base::text::is_valid_utf8(text)) return false;
    auto read = mavo_base::json::from_text<T>(text);
    if (!read) return false;
    out = std::move(*read);
    return true;
}

}  // namespace

// The text of one list in memory at once beside the records read so far,
// not the whole file's. Anything but an object of the analysis's own
// fields, each once and with its meta, is left to the whole text's reader,
// whose answer (a cache or none) stands.
std::optional<AnalysisOutput> read_cache_file(const std::filesystem::path& path) {
    // Only a regular file: a pipe or a device in its place would block the
    // read or never end it.
    auto file = mavo_base::error::RegularFile::open(path);
    if (!file) return std::nullopt;
    if (auto members = top_level_members(*file)) {
        AnalysisOutput out;
        std::unordered_set<std::string_view> seen;
        bool whole = true;
        for (const auto& m : *members) {
            if (!seen.insert(m.key).second) {
                whole = false;
                break;
            }
            if (m.key == "schema_version") whole = read_member(*file, m, out.schema_version);
            else if (m.key == "meta") whole = read_member(*file, m, out.meta);
            else if (m.key == "structure") whole = read_member(*file, m, out.structure);
            else if (m.key == "definitions") whole = read_member(*file, m, out.definitions);
            else if (m.key == "calls") whole = read_member(*file, m, out.calls);
            else if (m.key == "imports") whole = read_member(*file, m, out.imports);
            else if (m.key == "clusters") whole = read_member(*file, m, out.clusters);
            else if (m.key == "stats") whole = read_member(*file, m, out.stats);
            else if (m.key == "notes") whole = read_member(*file, m, out.notes);
            else whole = false;
            if (!whole) break;
        }
        if (whole && seen.contains("meta")) return out;
    }
    if (::lseek(file->fd(), 0, SEEK_SET) != 0) return std::nullopt;
    auto text = file->read_all(std::numeric_limits<std::uint64_t>::max());
    if (!text || !mavo_base::text::is_valid_utf8(*text)) return std::nullopt;
    auto cached = AnalysisOutput::from_json(*text);
    if (!cached) return std::nullopt;
    return std::move(*cached);
}

namespace {

// Written a piece at a time: the text of a large tree's analysis is about as
// large as the analysis itself.
std::optional<std::string> store_cache(const AnalyzeOptions& o, const std::string& file_name,
                                       const AnalysisOutput& analysis) {
    auto folder = writable_cache_folder(o);
    if (!folder) return folder.error();
    remove_stale_temporaries(*folder);
    auto write = [&](const mavo_base::fs::AtomicWritePut& put) { return analysis.write_pretty_json(put); };
    if (auto w = mavo_base::fs::write_file_atomic_streamed(*folder / file_name, write); !w)
        return "the cache file could not be written: " + w.error().text();
    return std::nullopt;
}

}  // namespace

std::uint64_t siphash13(std::string_view data, std::uint64_t k0, std::uint64_t k1) {
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    const std::size_t n = data.size();
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(p[i + b]) << (8 * b);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
    for (std::size_t b = 0; i + b < n; ++b) last |= static_cast<std::uint64_t>(p[i + b]) << (8 * b);
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xFF;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

std::vector<Fingerprint> cache_fingerprints(const std::vector<SourceFile>& files) {
    std::vector<Fingerprint> out;
    out.reserve(files.size());
    for (const auto& f : files) {
        // Whole seconds and the size miss two same-size edits within one
        // second: the full modification time, the change time (which no
        // program can set back) and the inode (a file replaced by a rename)
        // tell them apart. The path is its raw bytes.
        std::uint64_t mtime = 0, ctime = 0, inode = 0;
        struct stat st {};
        if (::stat(f.path.c_str(), &st) == 0) {
            auto ns = [](const timespec& t) {
                return t.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
            };
            mtime = ns(st.st_mtim);
            ctime = ns(st.st_ctim);
            inode = static_cast<std::uint64_t>(st.st_ino);
        }
        out.emplace_back(f.relative_path.native(), f.size, mtime, ctime, inode);
    }
    return out;
}

std::uint64_t cache_key(const std::filesystem::path& project, const std::vector<std::string>& languages,
                        const std::vector<std::string>& ignore, std::vector<Fingerprint> fingerprints) {
    std::sort(fingerprints.begin(), fingerprints.end());
    std::string s;
    // The records' generation: raised whenever the same files give other
    // records (the C and C++ names read behind macros and conditional
    // groups: 11), so a cache an older build wrote is never read as today's.
    put_text(s, "11");
    put_text(s, kSchemaVersion);
    put_text(s, path_text(project));
    put_u64(s, languages.size());
    for (const auto& l : languages) put_text(s, l);
    put_u64(s, ignore.size());
    for (const auto& g : ignore) put_text(s, g);
    put_u64(s, fingerprints.size());
    for (const auto& [p, size, mtime, ctime, inode] : fingerprints) {
        put_text(s, p);
        put_u64(s, size);
        put_u64(s, mtime);
        put_u64(s, ctime);
        put_u64(s, inode);
    }
    return siphash13(s);
}

namespace {

enum class Skip { none, unreadable, binary, too_large, not_utf8, failed, tree_too_large };

// Bytes of source parsed between two returns of freed memory to the system,
// and the size of a file after which it is done at once. Each return costs
// the pages handed back being faulted in again by the next trees, so it is
// rare while the process is small. Once the process has grown by
// kGrownMuch since the extraction began (the records kept by then and the
// free pages between them), it comes every kTrimEveryWhenGrown: near the
// end, many small files finishing at once leave enough free memory in the
// workers' heaps to raise the peak by tens of MB.
constexpr std::uint64_t kTrimEvery = 32ull << 20;
constexpr std::uint64_t kTrimEveryWhenGrown = 2ull << 20;
constexpr std::uint64_t kGrownMuch = 160ull << 20;
constexpr std::uint64_t kTrimAfterFile = 1ull << 20;
// The pages the parse pools keep between files once the process has grown
// by kGrownMuch: the usual amount would then add to a peak made of the
// records.
constexpr std::size_t kPoolKeepWhenGrown = std::size_t{8} << 20;

// The process's resident bytes, 0 when unknown.
std::uint64_t resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return 0;
    unsigned long long pages = 0, resident = 0;
    const bool read = std::fscanf(f, "%llu %llu", &pages, &resident) == 2;
    std::fclose(f);
    return read ? resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Bytes of source parsed at once. A syntax tree takes 10 to 40 times its
// text (a 2.3 MB C++ header holds 85 MB), so the texts in flight bound the
// trees in flight. Large files and small ones have a budget each: large
// files go largest first, together while they fit their budget, one alone
// when it does not; small files keep the other workers busy beside them
// under their own, smaller budget, instead of every worker waiting behind
// a large file for the ones in flight to end.
constexpr std::uint64_t kLargeTextInFlight = 2ull << 20;
constexpr std::uint64_t kSmallTextInFlight = 1ull << 20;
// Files above this size take the large files' budget.
constexpr std::uint64_t kLargeFile = 512ull << 10;
// How often a worker waiting for room in the budgets asks the stop check.
constexpr std::chrono::milliseconds kStopCheckEvery{50};

// A ".h" header written in C++ (fmt's, the standard library's): it is read
// with the C++ grammar, which the C grammar would misread into junk names.
bool cpp_header(const SourceFile& f, std::string_view content) {
    if (f.language != "c" || f.extension != "h") return false;
    for (std::string_view marker : {"namespace ", "template <", "template<", "::", "public:", "private:"})
        if (content.find(marker) != std::string_view::npos) return true;
    return false;
}

struct OneFile {
    std::optional<FileExtraction> extraction;
    Skip skip = Skip::none;
    std::string reason;
    std::uint64_t lines = 0;
};

// One file's records, or why there are none. The text and the tree live
// only inside this call; the parse pools keep `pool_keep` bytes of their
// pages for the next file.
// The memory one file's syntax tree may take: a tree takes 10 to 40 times
// its text on real code, while a few MB of nested brackets grow one by
// hundreds of times; such a file is left out with a note.
constexpr std::uint64_t kTreeBytesPerTextByte = 64;
constexpr std::uint64_t kMinTreeBound = 64ull << 20;

std::size_t tree_bound(std::uint64_t text_bytes) {
    return static_cast<std::size_t>(std::max(kMinTreeBound, text_bytes * kTreeBytesPerTextByte));
}

// Whether the text is binary data rather than source: NUL bytes in pairs
// (UTF-16 and UTF-32 text, data formats) or many of them. A lone NUL or a
// few, as in a string literal, leave it source.
bool binary_text(std::string_view content) {
    if (content.find(std::string_view("\0\0", 2)) != std::string_view::npos) return true;
    const auto nuls = static_cast<std::uint64_t>(std::count(content.begin(), content.end(), '\0'));
    return nuls > 0 && nuls * 256 > content.size() && nuls > 4;
}

OneFile extract_one(const SourceFile& entry, std::uint64_t max_bytes, std::size_t pool_keep,
                    const std::function<bool()>& cancelled) {
    OneFile out;
    if (entry.size > max_bytes) {
        out.skip = Skip::too_large;
        if (auto lines = count_file_lines(entry.path)) out.lines = *lines;
        return out;
    }
    auto analyzer = ts::analyzer_for(entry.language);
    const auto extractor = analyzer ? nullptr : extract::extractor_for(entry.language);
    auto content = mavo_base::error::read_file_bytes(entry.path);
    if (!content) {
        out.skip = Skip::unreadable;
        return out;
    }
    out.lines = 1 + static_cast<std::uint64_t>(std::count(content->begin(), content->end(), '\n'));
    if (content->size() > max_bytes) {  // grown since the walk
        out.skip = Skip::too_large;
        return out;
    }
    if (!analyzer && !extractor) return out;
    if (binary_text(*content)) {
        out.skip = Skip::binary;
        return out;
    }
    // The grammars' scanners take a NUL for the end of the text: each one
    // left (in a string literal) is read as a space, which keeps every
    // offset and line of the file.
    std::replace(content->begin(), content->end(), '\0', ' ');
    if (!mavo_base::text::is_valid_utf8(*content)) {
        out.skip = Skip::not_utf8;
        return out;
    }
    const std::string file = path_text(entry.relative_path);
    if (cpp_header(entry, *content)) analyzer = ts::analyzer_for("cpp");
    FileExtraction x{entry, {}, {}, {}, {}};
    try {
        if (analyzer) {
            // The tree, its parser and the walk's cursors take their memory
            // from this thread's pool, all of it free again when the scope
            // ends; the next file reuses it.
            const ts::ParseScope scope(pool_keep);
            const ts::ParseLimits limits(cancelled, tree_bound(content->size()));
            const auto tree = analyzer->parse(*content);
            auto records = analyzer->extract_all(tree, *content, file);
            x.functions = std::move(records.functions);
            x.classes = std::move(records.classes);
            x.calls = std::move(records.calls);
            x.imports = std::move(records.imports);
        } else {
            // Only for a language without a syntax-tree analyzer.
            x.functions = extractor->extract_functions(*content, file);
            x.classes = extractor->extract_classes(*content, file);
            x.calls = extractor->extract_calls(*content, file, x.functions);
            x.imports = extractor->extract_imports(*content, file);
        }
    } catch (const ts::ParseStopped&) {
        return out;  // the run is over: nothing of this file is kept
    } catch (const ts::TreeTooLarge& e) {
        out.skip = Skip::tree_too_large;
        out.reason = e.what();
        return out;
    } catch (const std::exception& e) {
        out.skip = Skip::failed;
        out.reason = e.what();
        return out;
    } catch (...) {
        out.skip = Skip::failed;
        out.reason = "unknown error";
        return out;
    }
    x.file.lines = out.lines;
    out.extraction = std::move(x);
    return out;
}

}  // namespace

std::size_t extraction_threads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 64); }

ExtractRun extract_files(const std::vector<SourceFile>& files, const ExtractControl& control) {
    // Each file is extracted on its own into the slot of its index; the
    // merge below runs in list order, so the result does not depend on how
    // the files were shared out. Files are taken one at a time from a shared
    // list: their sizes vary too much for fixed shares.
    std::vector<OneFile> slots(files.size());
    std::size_t threads = control.threads == 0 ? extraction_threads() : control.threads;
    threads = std::min(threads, files.size());
    std::atomic<std::size_t> done{0};
    std::atomic<bool> stop{false};
    std::mutex report_mutex;
    // The largest files first: their trees are built while few records are
    // kept, rather than on top of nearly all of them, and no large file is
    // left to one thread at the end while the others have nothing to do.
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });
    auto text_size = [&](std::size_t i) { return std::min(files[i].size, control.max_file_bytes); };
    // order[0, small_from) are the large files, order[small_from, end) the
    // small ones; each part is taken from its front.
    std::size_t small_from = 0;
    while (small_from < order.size() && text_size(order[small_from]) > kLargeFile) ++small_from;
    // The texts being parsed at once stay under the budgets (their trees are
    // many times their size). A worker takes the next large file when it
    // fits, else the next small one when that fits, else waits for a file
    // in flight to end.
    std::mutex budget_mutex;
    std::condition_variable budget_freed;
    std::size_t next_large = 0, next_small = small_from;
    std::uint64_t large_in_flight = 0, small_in_flight = 0, trimmed_bytes = 0, checked_bytes = 0;
    const std::uint64_t resident_at_start = resident_bytes();
    std::atomic<bool> grown{false};
    // Files whose records the calling thread has yet to take over.
    std::mutex collect_mutex;
    std::condition_variable collect_ready;
    std::vector<std::size_t> finished;
    std::size_t workers_left = 0;
    // Asked while waiting and during each parse; true once asked true.
    const std::function<bool()> stop_check = [&] {
        if (stop.load(std::memory_order_relaxed)) return true;
        if (control.cancelled && control.cancelled()) {
            stop = true;
            return true;
        }
        return false;
    };
    auto work = [&] {
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) return;
            if (control.cancelled && control.cancelled()) {
                stop = true;
                budget_freed.notify_all();
                return;
            }
            std::size_t i = 0;
            std::uint64_t size = 0;
            bool large = false;
            {
                std::unique_lock lock(budget_mutex);
                for (;;) {
                    if (stop.load(std::memory_order_relaxed)) return;
                    if (next_large < small_from) {
                        const std::uint64_t s = text_size(order[next_large]);
                        if (large_in_flight == 0 || large_in_flight + s <= kLargeTextInFlight) {
                            i = order[next_large++];
                            size = s;
                            large = true;
                            large_in_flight += s;
                            break;
                        }
                    }
                    if (next_small < order.size()) {
                        const std::uint64_t s = text_size(order[next_small]);
                        if (small_in_flight == 0 || small_in_flight + s <= kSmallTextInFlight) {
                            i = order[next_small++];
                            size = s;
                            small_in_flight += s;
                            break;
                        }
                    }
                    if (next_large == small_from && next_small == order.size()) return;
                    // A worker waiting for room asks the stop check too: the
                    // files in flight may take long to end.
                    if (budget_freed.wait_for(lock, kStopCheckEvery) == std::cv_status::timeout && stop_check()) {
                        stop = true;
                        budget_freed.notify_all();
                        return;
                    }
                }
            }
            slots[i] = extract_one(files[i], control.max_file_bytes,
                                   grown.load(std::memory_order_relaxed) ? kPoolKeepWhenGrown : ts::kPoolKeep,
                                   stop_check);
            {
                std::lock_guard lock(collect_mutex);
                finished.push_back(i);
            }
            collect_ready.notify_one();
            bool trim = false, check = false;
            {
                std::lock_guard lock(budget_mutex);
                (large ? large_in_flight : small_in_flight) -= size;
                trimmed_bytes += size;
                checked_bytes += size;
                // A large file's tree alone leaves tens of MB free in its
                // worker's heap: handed back at once.
                if (trimmed_bytes >= kTrimEvery || size >= kTrimAfterFile) {
                    trimmed_bytes = 0;
                    checked_bytes = 0;
                    trim = true;
                } else if (checked_bytes >= kTrimEveryWhenGrown) {
                    checked_bytes = 0;
                    check = true;
                }
            }
            budget_freed.notify_all();
            if (check && resident_bytes() > resident_at_start + kGrownMuch) {
                grown.store(true, std::memory_order_relaxed);
                std::lock_guard lock(budget_mutex);
                trimmed_bytes = 0;
                trim = true;
            }
            // A tree's memory, once freed, lies between the records kept from
            // other files: hand the freed pages back now and then, or the
            // process keeps the high-water mark of every thread.
            if (trim) ::malloc_trim(0);
            // Count and report under one lock: workers finish out of order,
            // and a count taken outside it could be reported after a higher
            // one, making progress run backwards.
            {
                std::lock_guard lock(report_mutex);
                const std::size_t now = done.fetch_add(1, std::memory_order_relaxed) + 1;
                if (control.progress) control.progress(now, files.size());
            }
        }
    };
    if (threads <= 1) {
        work();
        ts::release_thread_pool();
        ts::release_pool_pages();
    } else {
        // The calling thread copies each file's records as they come: the
        // copies live in its own heap, packed together, instead of between
        // the freed trees of the worker that made them, where a few small
        // records would keep whole pages of the worker's heap from being
        // handed back (hundreds of MB over a large tree).
        workers_left = threads;
        std::vector<std::jthread> pool;
        pool.reserve(threads);
        for (std::size_t t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                work();
                ts::release_thread_pool();
                {
                    std::lock_guard lock(collect_mutex);
                    --workers_left;
                }
                collect_ready.notify_one();
            });
        std::vector<std::size_t> taken;
        for (;;) {
            {
                std::unique_lock lock(collect_mutex);
                collect_ready.wait(lock, [&] { return !finished.empty() || workers_left == 0; });
                if (finished.empty()) break;
                taken.swap(finished);
            }
            for (const std::size_t i : taken) {
                OneFile copy = slots[i];
                slots[i] = std::move(copy);
            }
            taken.clear();
        }
        pool.clear();
        // What the workers' heaps and the parse pools still hold is free:
        // hand it back before the graph is built beside the records.
        ts::release_pool_pages();
        ::malloc_trim(0);
    }

    ExtractRun run;
    run.cancelled = stop.load();
    if (run.cancelled) return run;
    run.lines.resize(files.size());
    std::unordered_map<std::string, std::size_t> where;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        auto& slot = slots[i];
        run.lines[i] = slot.lines;
        const std::string shown = path_text(files[i].relative_path);
        switch (slot.skip) {
            case Skip::binary: run.binary.push_back(shown); break;
            case Skip::too_large: run.too_large.push_back(shown); break;
            case Skip::not_utf8: run.not_utf8.push_back(shown); break;
            case Skip::failed: run.failed.push_back(shown + ": " + slot.reason); break;
            case Skip::tree_too_large: run.tree_too_large.push_back(shown); break;
            case Skip::none:
            case Skip::unreadable: break;
        }
        if (!slot.extraction) continue;
        // Keyed by the name's bytes: two names that differ only in bytes
        // outside UTF-8 are two files.
        std::string file = slot.extraction->file.relative_path.native();
        if (auto it = where.find(file); it != where.end()) {
            run.results[it->second] = std::move(*slot.extraction);
        } else {
            where.emplace(std::move(file), run.results.size());
            run.results.push_back(std::move(*slot.extraction));
        }
        slot.extraction.reset();
    }
    return run;
}

std::vector<FileExtraction> extract_files(const std::vector<SourceFile>& files, std::size_t threads) {
    ExtractControl control;
    control.threads = threads;
    return extract_files(files, control).results;
}

namespace {

// "Left out 3 files holding NUL bytes (binary): a, b, c", naming at most ten.
void note_files(std::vector<std::string>& notes, const std::vector<std::string>& files, std::string_view what) {
    if (files.empty()) return;
    std::string n = fmt::format("Left out {} file{} {}: ", files.size(), files.size() == 1 ? "" : "s", what);
    const std::size_t shown = std::min<std::size_t>(files.size(), 10);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i) n += ", ";
        n += files[i];
    }
    if (shown < files.size()) n += fmt::format(" and {} more", files.size() - shown);
    notes.push_back(std::move(n));
}

}  // namespace

ProjectState new_project_state(std::vector<SourceFile> files) { return ProjectState{std::move(files), {}, {}}; }

namespace {

// One file's definitions as graph nodes: its functions, then its classes.
void add_nodes(graph::CodeGraph& graph, std::span<const FunctionDef> functions, std::span<const ClassDef> classes) {
    for (const auto& f : functions) graph.add_node(f.file + ":" + f.name, f.name, "function", f.file, f.line);
    for (const auto& c : classes) {
        if (c.name.size() > 4 && c.name.starts_with("impl@")) continue;
        graph.add_node(c.file + ":" + c.name, c.name, "class", c.file, c.line);
    }
}

// The same nodes, by their ids alone.
void add_nodes(graph::LinkGraph& graph, std::span<const FunctionDef> functions, std::span<const ClassDef> classes) {
    for (const auto& f : functions) graph.add_node(f.file + ":" + f.name);
    for (const auto& c : classes) {
        if (c.name.size() > 4 && c.name.starts_with("impl@")) continue;
        graph.add_node(c.file + ":" + c.name);
    }
}

void add_edge(graph::CodeGraph& graph, const std::string& from, const std::string& to, const CallEdge& e) {
    graph.add_edge(from, to, e.type);
}
void add_edge(graph::LinkGraph& graph, const std::string& from, const std::string& to, const CallEdge&) {
    graph.add_edge(from, to);
}

// The calls between two nodes as edges.
template <class Graph>
void add_edges(Graph& graph, std::span<const CallEdge> calls, std::string& from_buf, std::string& to_buf) {
    for (const auto& e : calls) {
        const std::string* from = graph_id(e.from, graph, from_buf);
        if (!from) continue;
        const std::string* to = graph_id(e.to, graph, to_buf);
        if (!to) continue;
        add_edge(graph, *from, *to, e);
    }
}

// The records of every file, with the notes on the files left out; false
// when the control's stop check ended the extraction.
bool extract_records(ProjectState& state, const ExtractControl& control) {
    ExtractRun run = extract_files(state.files, control);
    if (run.cancelled) return false;
    state.results = std::move(run.results);
    for (std::size_t i = 0; i < state.files.size() && i < run.lines.size(); ++i)
        if (run.lines[i]) state.files[i].lines = run.lines[i];
    note_files(state.notes, run.binary, "holding NUL bytes (binary)");
    note_files(state.notes, run.too_large, fmt::format("over {} bytes", control.max_file_bytes));
    note_files(state.notes, run.not_utf8, run.not_utf8.size() == 1 ? "that is not UTF-8 text" : "that are not UTF-8 text");
    note_files(state.notes, run.failed, "whose analysis failed");
    note_files(state.notes, run.tree_too_large,
               run.tree_too_large.size() == 1 ? "whose syntax tree outgrew its memory bound"
                                              : "whose syntax trees outgrew their memory bound");
    return true;
}

}  // namespace

void build_graph(ProjectState& state) { build_graph(state, ExtractControl{}); }

bool build_graph(ProjectState& state, const ExtractControl& control) {
    if (!extract_records(state, control)) return false;
    // The graph's own index says which ids are nodes: no second set of them.
    for (const auto& r : state.results) add_nodes(state.graph, r.functions, r.classes);
    std::string from_buf, to_buf;
    for (const auto& r : state.results) add_edges(state.graph, r.calls, from_buf, to_buf);
    return true;
}

AnalysisOutput build_output(ProjectState& state, const std::filesystem::path& project, bool incremental) {
    AnalysisOutput out;
    out.meta.path = path_text(project);
    out.meta.timestamp = now_seconds();
    out.meta.incremental = incremental;
    Structure structure;
    std::unordered_set<std::string> langs, dirs;
    std::uint64_t loc = 0;
    for (const auto& f : state.files) {
        if (langs.insert(f.language).second) out.meta.languages.push_back(f.language);
        structure.files.push_back(FileInfo{path_text(f.relative_path), f.size, f.lines, f.language});
        loc += f.lines;
        const auto parent = f.relative_path.parent_path();
        if (!parent.empty()) {
            std::string d = path_text(parent);
            std::replace(d.begin(), d.end(), '\\', '/');
            if (dirs.insert(d).second) structure.directories.push_back(std::move(d));
        }
    }
    // The file list (two parsed paths a file) is not read again: handed back
    // before the records are gathered and the graph is built beside them.
    const std::uint64_t file_count = state.files.size();
    state.files.clear();
    state.files.shrink_to_fit();
    Definitions defs;
    Calls calls;
    Imports imports;
    // One kind of record at a time, each list sized once (a list grown by
    // doubling holds its old and new copies at once), and the files' own
    // lists handed back before the next kind is gathered: the records are
    // held about once, not twice, while they move into the answer. Where
    // each file's definitions begin is kept for the graph.
    auto gather = [&state](auto& to, auto member, std::vector<std::size_t>* starts) {
        std::size_t count = 0;
        for (const auto& r : state.results) count += (r.*member).size();
        to.reserve(count);
        if (starts) starts->reserve(state.results.size() + 1);
        for (auto& r : state.results) {
            if (starts) starts->push_back(to.size());
            auto& from = r.*member;
            to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
            from.clear();
            from.shrink_to_fit();
        }
        if (starts) starts->push_back(to.size());
        ::malloc_trim(0);
    };
    // A graph built by build_graph is used as it is. Else it is built after
    // the records are gathered: its small strings then take the places the
    // files' own lists left, rather than new memory on top of both.
    const bool graph_built = !state.graph.nodes().empty();
    std::vector<std::size_t> function_starts, class_starts;
    gather(defs.functions, &FileExtraction::functions, graph_built ? nullptr : &function_starts);
    gather(defs.classes, &FileExtraction::classes, graph_built ? nullptr : &class_starts);
    gather(calls.edges, &FileExtraction::calls, nullptr);
    gather(imports.edges, &FileExtraction::imports, nullptr);
    // The graph serves the clusters only: it is gone once they are found.
    // Built here, it holds only what they read: the ids and the edges' ends.
    std::vector<Cluster> clusters;
    if (!graph_built) {
        const std::span<const FunctionDef> functions(defs.functions);
        const std::span<const ClassDef> classes(defs.classes);
        graph::LinkGraph links;
        links.reserve(functions.size() + classes.size(), calls.edges.size());
        for (std::size_t k = 0; k + 1 < function_starts.size(); ++k)
            add_nodes(links, functions.subspan(function_starts[k], function_starts[k + 1] - function_starts[k]),
                      classes.subspan(class_starts[k], class_starts[k + 1] - class_starts[k]));
        std::string from_buf, to_buf;
        add_edges(links, calls.edges, from_buf, to_buf);
        clusters = cluster::detect_communities(std::move(links), 0.3);
    } else {
        clusters = cluster::detect_communities(std::move(state.graph), 0.3);
    }
    state.graph = graph::CodeGraph{};
    ::malloc_trim(0);
    Stats stats;
    stats.total_files = file_count;
    stats.total_functions = defs.functions.size();
    stats.total_classes = static_cast<std::uint64_t>(std::count_if(
        defs.classes.begin(), defs.classes.end(), [](const ClassDef& c) { return !c.name.starts_with("impl@"); }));
    stats.lines_of_code = loc;
    state.results.clear();
    state.results.shrink_to_fit();
    out.structure = std::move(structure);
    out.definitions = std::move(defs);
    out.calls = std::move(calls);
    out.imports = std::move(imports);
    if (!clusters.empty()) out.clusters = std::move(clusters);
    out.stats = stats;
    if (!state.notes.empty()) out.notes = state.notes;
    return out;
}

// A configuration file holds a few lists and a number.
constexpr std::uint64_t kMaxConfigBytes = 1024 * 1024;

std::expected<AnalysisOutput, AnalyzerError> analyze(const AnalyzeOptions& o) {
    const std::string project_text = path_text(o.path);
    if (!exists_following(o.path)) return std::unexpected(AnalyzerError{"Path does not exist: " + project_text, {}});

    std::optional<std::filesystem::path> config_file = o.config;
    if (!config_file && exists_following(o.path / "code-analyzer.toml")) config_file = o.path / "code-analyzer.toml";
    AnalyzerConfig config;
    if (config_file) {
        const std::string shown = path_text(*config_file);
        // The project's own file is as untrusted as its sources: a named
        // pipe, a device or a file without end in its place (or a link to
        // one) is refused, never waited on or read without bound.
        auto text = mavo_base::error::read_regular_text_file(*config_file, kMaxConfigBytes);
        if (!text) return std::unexpected(AnalyzerError{"Failed to read config " + shown, text.error().text()});
        auto parsed = parse_config(*text);
        if (!parsed) return std::unexpected(AnalyzerError{"Failed to parse config " + shown, parsed.error()});
        config = std::move(*parsed);
    }
    const std::vector<std::string> languages =
        !o.languages.empty() ? o.languages : config.languages.value_or(std::vector<std::string>{});
    const std::vector<std::string> ignore =
        !o.ignore.empty() ? o.ignore : config.ignore.value_or(std::vector<std::string>{});
    if (o.verbose) std::fprintf(stderr, "Analyzing %s\n", project_text.c_str());

    std::map<std::string, std::uint64_t> left_out;
    // The lines are counted as the files are read for their records: one
    // read of each file, spread over the workers.
    std::vector<std::string> unreadable;
    auto files = detect_files(o.path, languages, ignore, &left_out, o.cancelled, false, &unreadable);
    if (o.cancelled && o.cancelled()) return std::unexpected(AnalyzerError{"Analysis stopped", {}, true});
    if (!files) {
        AnalyzerError e{"Failed to detect files under " + project_text + ": " + files.error(), files.error()};
        return std::unexpected(std::move(e));
    }
    if (o.verbose) std::fprintf(stderr, "Found %zu files\n", files->size());

    std::vector<std::string> notes;
    if (!left_out.empty()) {
        std::string n = "Left out by the language filter:";
        bool first = true;
        for (const auto& [lang, count] : left_out) {
            n += fmt::format("{} {} {} file{}", first ? "" : ",", lang, count, count == 1 ? "" : "s");
            first = false;
        }
        n += " (name them in langs to include them)";
        notes.push_back(std::move(n));
    }

    if (!unreadable.empty()) {
        std::string n = fmt::format("Skipped {} folder{} that could not be read: ", unreadable.size(),
                                    unreadable.size() == 1 ? "" : "s");
        const std::size_t shown = std::min<std::size_t>(unreadable.size(), 10);
        for (std::size_t i = 0; i < shown; ++i) n += (i ? "; " : "") + unreadable[i];
        if (shown < unreadable.size()) n += fmt::format(" and {} more", unreadable.size() - shown);
        notes.push_back(std::move(n));
    }
    const bool caching = !o.no_cache && (o.cache_dir || o.default_cache_dir);
    std::string cache_name;
    if (caching) {
        const auto folder = o.cache_dir ? *o.cache_dir : *o.default_cache_dir;
        const auto key = cache_key(o.path, languages, ignore, cache_fingerprints(*files));
        cache_name = fmt::format("{:016x}.json", key);
        const auto cache_file = folder / cache_name;
        if (auto cached = read_cache_file(cache_file)) {
            if (o.verbose) std::fprintf(stderr, "Using cache %s\n", path_text(cache_file).c_str());
            return std::move(*cached);
        }
    }
    ProjectState state = new_project_state(std::move(*files));
    state.notes = std::move(notes);
    ExtractControl control;
    // The configuration file may lower the size bound, never raise it: a
    // project's own file is as untrusted as its sources.
    control.max_file_bytes = std::min(config.max_file_bytes.value_or(o.max_file_bytes), o.max_file_bytes);
    control.cancelled = o.cancelled;
    control.progress = o.progress;
    if (!extract_records(state, control) || (o.cancelled && o.cancelled()))
        return std::unexpected(AnalyzerError{"Analysis stopped", {}, true});
    AnalysisOutput out = build_output(state, o.path, false);
    if (o.cancelled && o.cancelled()) return std::unexpected(AnalyzerError{"Analysis stopped", {}, true});
    if (caching && !o.read_only) {
        if (auto why = store_cache(o, cache_name, out)) {
            if (!out.notes) out.notes.emplace();
            out.notes->push_back("Not cached: " + *why);
        }
    } else if (caching) {
        if (!out.notes) out.notes.emplace();
        out.notes->push_back("Not cached: this mode writes nothing");
    }
    return out;
}

}  // namespace code_analyzer::analyzer

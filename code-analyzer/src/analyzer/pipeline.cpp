#include "code_analyzer/analyzer/pipeline.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "code_analyzer/analyzer/config.hpp"
#include "code_analyzer/extract/extract.hpp"
#include "code_analyzer/ts/ts.hpp"
#include "mavo_base/error/os_error.hpp"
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
const std::string* graph_id(const std::string& id, const std::unordered_set<std::string>& nodes, std::string& buf) {
    if (nodes.contains(id)) return &id;
    const auto sep = id.find("::");
    if (sep == std::string::npos) return nullptr;
    buf = id.substr(0, sep) + ":" + id.substr(sep + 2);
    return nodes.contains(buf) ? &buf : nullptr;
}

// Whether a temporary file of the cache folder was left by a writer that is
// gone: "<name>.json.tmp-<pid>-<n>" whose process no longer runs, or that
// is older than an hour (its process id may have been reused), or an older
// writer's "<name>.json.tmp".
bool stale_temporary(const std::filesystem::directory_entry& e) {
    const std::string name = e.path().filename().string();
    const auto at = name.find(".json.tmp");
    if (at == std::string::npos) return false;
    std::string_view rest = std::string_view(name).substr(at + 9);
    if (rest.empty()) return true;
    if (rest.front() != '-') return false;
    rest.remove_prefix(1);
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return false;
    const auto digits = [](std::string_view d) {
        return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1)) || dash > 9) return false;
    const auto pid = static_cast<pid_t>(std::stol(std::string(rest.substr(0, dash))));
    std::error_code ec;
    const auto written = e.last_write_time(ec);
    if (!ec && std::filesystem::file_time_type::clock::now() - written > std::chrono::hours(1)) return true;
    if (pid == ::getpid()) return false;  // another thread of ours may be writing it
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Temporary files that a killed writer left behind.
void remove_stale_temporaries(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored) && stale_temporary(*it)) std::filesystem::remove(it->path(), ignored);
    }
}

// Writes the text to a temporary file of a name no other writer uses (this
// process's id and a counter) beside the target, then renames it into
// place. Temporary files left by killed writers are removed first.
void store_cache(const std::filesystem::path& file, const std::string& text) {
    static std::atomic<std::uint64_t> counter{0};
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return;
    remove_stale_temporaries(file.parent_path());
    auto tmp = file;
    tmp += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1) + 1);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << text;
        out.flush();
        if (!out) {
            out.close();
            std::filesystem::remove(tmp, ec);
            return;
        }
    }
    std::filesystem::rename(tmp, file, ec);
    if (ec) std::filesystem::remove(tmp, ec);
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
        std::uint64_t mtime = 0;
        struct stat st {};
        if (::stat(f.path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
        out.emplace_back(path_text(f.relative_path), f.size, mtime);
    }
    return out;
}

std::uint64_t cache_key(const std::filesystem::path& project, const std::vector<std::string>& languages,
                        const std::vector<std::string>& ignore, std::vector<Fingerprint> fingerprints) {
    std::sort(fingerprints.begin(), fingerprints.end());
    std::string s;
    put_text(s, "8");
    put_text(s, kSchemaVersion);
    put_text(s, path_text(project));
    put_u64(s, languages.size());
    for (const auto& l : languages) put_text(s, l);
    put_u64(s, ignore.size());
    for (const auto& g : ignore) put_text(s, g);
    put_u64(s, fingerprints.size());
    for (const auto& [p, size, time] : fingerprints) {
        put_text(s, p);
        put_u64(s, size);
        put_u64(s, time);
    }
    return siphash13(s);
}

namespace {

// One file's records, or none when the file cannot be read as UTF-8 or its
// language has no extractor.
std::optional<FileExtraction> extract_one(const SourceFile& entry) {
    auto content = mavo_base::error::read_text_file(entry.path);
    if (!content) return std::nullopt;
    const std::string file = path_text(entry.relative_path);
    FileExtraction x{entry, {}, {}, {}, {}};
    if (auto a = ts::analyzer_for(entry.language)) {
        const auto tree = a->parse(*content);
        x.functions = a->extract_functions(tree, *content, file);
        x.classes = a->extract_classes(tree, *content, file);
        x.calls = a->extract_calls(tree, *content, file, x.functions);
        x.imports = a->extract_imports(tree, *content, file);
    } else if (auto e = extract::extractor_for(entry.language)) {
        // Only for a language without a syntax-tree analyzer.
        x.functions = e->extract_functions(*content, file);
        x.classes = e->extract_classes(*content, file);
        x.calls = e->extract_calls(*content, file, x.functions);
        x.imports = e->extract_imports(*content, file);
    } else {
        return std::nullopt;
    }
    return x;
}

}  // namespace

std::size_t extraction_threads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 64); }

std::vector<FileExtraction> extract_files(const std::vector<SourceFile>& files, std::size_t threads) {
    // Each file is extracted on its own into the slot of its index; the
    // merge below runs in list order, so the result does not depend on how
    // the files were shared out. Files are taken one at a time from a shared
    // counter: their sizes vary too much for fixed shares.
    std::vector<std::optional<FileExtraction>> slots(files.size());
    if (threads == 0) threads = extraction_threads();
    threads = std::min(threads, files.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_mutex;
    auto work = [&] {
        for (;;) {
            if (failed.load(std::memory_order_relaxed)) return;
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= files.size()) return;
            try {
                slots[i] = extract_one(files[i]);
            } catch (...) {
                std::lock_guard lock(error_mutex);
                if (!error) error = std::current_exception();
                failed = true;
                return;
            }
        }
    };
    if (threads <= 1) {
        work();
    } else {
        std::vector<std::jthread> pool;
        pool.reserve(threads);
        for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work);
    }
    if (error) std::rethrow_exception(error);

    std::vector<FileExtraction> out;
    std::unordered_map<std::string, std::size_t> where;
    for (auto& slot : slots) {
        if (!slot) continue;
        std::string file = path_text(slot->file.relative_path);
        if (auto it = where.find(file); it != where.end()) {
            out[it->second] = std::move(*slot);
        } else {
            where.emplace(std::move(file), out.size());
            out.push_back(std::move(*slot));
        }
    }
    return out;
}

ProjectState new_project_state(std::vector<SourceFile> files) { return ProjectState{std::move(files), {}, {}}; }

void build_graph(ProjectState& state) {
    state.results = extract_files(state.files);
    std::unordered_set<std::string> ids;
    for (const auto& r : state.results) {
        for (const auto& f : r.functions) {
            std::string id = f.file + ":" + f.name;
            ids.insert(id);
            state.graph.add_node(id, f.name, "function", f.file, f.line);
        }
        for (const auto& c : r.classes) {
            if (c.name.size() > 4 && c.name.starts_with("impl@")) continue;
            std::string id = c.file + ":" + c.name;
            ids.insert(id);
            state.graph.add_node(id, c.name, "class", c.file, c.line);
        }
    }
    std::string from_buf, to_buf;
    for (const auto& r : state.results)
        for (const auto& e : r.calls) {
            const std::string* from = graph_id(e.from, ids, from_buf);
            if (!from) continue;
            const std::string* to = graph_id(e.to, ids, to_buf);
            if (!to) continue;
            state.graph.add_edge(*from, *to, e.type);
        }
}

AnalysisOutput build_output(const ProjectState& state, const std::filesystem::path& project, bool incremental) {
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
    Definitions defs;
    Calls calls;
    Imports imports;
    for (const auto& r : state.results) {
        defs.functions.insert(defs.functions.end(), r.functions.begin(), r.functions.end());
        defs.classes.insert(defs.classes.end(), r.classes.begin(), r.classes.end());
        calls.edges.insert(calls.edges.end(), r.calls.begin(), r.calls.end());
        imports.edges.insert(imports.edges.end(), r.imports.begin(), r.imports.end());
    }
    Stats stats;
    stats.total_files = state.files.size();
    stats.total_functions = defs.functions.size();
    stats.total_classes = static_cast<std::uint64_t>(std::count_if(
        defs.classes.begin(), defs.classes.end(), [](const ClassDef& c) { return !c.name.starts_with("impl@"); }));
    stats.lines_of_code = loc;
    auto clusters = cluster::detect_communities(state.graph, 0.3);
    out.structure = std::move(structure);
    out.definitions = std::move(defs);
    out.calls = std::move(calls);
    out.imports = std::move(imports);
    if (!clusters.empty()) out.clusters = std::move(clusters);
    out.stats = stats;
    return out;
}

std::expected<AnalysisOutput, AnalyzerError> analyze(const AnalyzeOptions& o) {
    const std::string project_text = path_text(o.path);
    if (!exists_following(o.path)) return std::unexpected(AnalyzerError{"Path does not exist: " + project_text, {}});

    std::optional<std::filesystem::path> config_file = o.config;
    if (!config_file && exists_following(o.path / "code-analyzer.toml")) config_file = o.path / "code-analyzer.toml";
    AnalyzerConfig config;
    if (config_file) {
        const std::string shown = path_text(*config_file);
        auto text = mavo_base::error::read_text_file(*config_file);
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

    auto files = detect_files(o.path, languages, ignore);
    if (!files) return std::unexpected(AnalyzerError{"Failed to detect files under " + project_text, files.error()});
    if (o.verbose) std::fprintf(stderr, "Found %zu files\n", files->size());

    std::optional<std::filesystem::path> cache_file;
    if (!o.no_cache) {
        const auto folder = o.cache_dir ? *o.cache_dir : o.path / ".code-analyzer-cache";
        const auto key = cache_key(o.path, languages, ignore, cache_fingerprints(*files));
        cache_file = folder / fmt::format("{:016x}.json", key);
        if (auto text = mavo_base::error::read_text_file(*cache_file)) {
            if (auto cached = AnalysisOutput::from_json(*text)) {
                if (o.verbose) std::fprintf(stderr, "Using cache %s\n", path_text(*cache_file).c_str());
                return std::move(*cached);
            }
        }
    }
    ProjectState state = new_project_state(std::move(*files));
    build_graph(state);
    AnalysisOutput out = build_output(state, o.path, false);
    if (cache_file) store_cache(*cache_file, out.to_pretty_json());
    return out;
}

}  // namespace code_analyzer::analyzer

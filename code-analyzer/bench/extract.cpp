// Extraction over a list of files, one path a line, on the extraction's
// pool of threads: the program that scripts/bench_code_analyzer.sh times
// against ctags on the same list.
//
//   bench_extract LIST            extraction only (what is timed)
//   bench_extract LIST --report   files, bytes, records, and the times of
//                                 parsing alone, of extraction with the
//                                 call graph, and of the clustering of the
//                                 same analysis
//   bench_extract --action NAME DIR [LANG...] [--cache FOLDER]
//                                 one action of the tool's entry on a
//                                 folder (no cache, or the cache in
//                                 FOLDER: run twice, the first run writes
//                                 it and the second reads it); prints the
//                                 size of its answer; with --answer FILE
//                                 the answer itself is written to FILE,
//                                 so two builds' answers can be compared
//   bench_extract --stages DIR [LANG...]
//                                 where the actions' memory goes: the heap
//                                 in use and the peak resident size after
//                                 the analysis and each structure the
//                                 actions build over it
//   bench_extract --analyze DIR [LANG...] [--json FILE] [--stop-after S]
//                                 the whole analysis of a folder, as the
//                                 tool runs it (walk, extraction, graph,
//                                 clusters; no cache), in the languages
//                                 named (default c and cpp); with --json
//                                 the whole answer is written to FILE, its
//                                 time stamp left out, so two builds'
//                                 answers can be compared byte for byte;
//                                 with --stop-after the run is stopped S
//                                 seconds in and the delay to its end shown
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "code_analyzer/analyzer/entry.hpp"
#include "code_analyzer/analyzer/overview.hpp"
#include "code_analyzer/analyzer/pipeline.hpp"
#include "code_analyzer/analyzer/resolve.hpp"
#include "code_analyzer/analyzer/walk.hpp"
#include "code_analyzer/graph/cluster.hpp"
#include "code_analyzer/ts/ts.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/json/json.hpp"

namespace ca = code_analyzer;
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LIST [--report]\n", argv[0]);
        return 2;
    }
    if (std::string(argv[1]) == "--action") {
        // One action of the tool's entry, as the agent calls it (no cache);
        // prints the answer's size, for the peak memory measured outside.
        if (argc < 4) {
            std::fprintf(stderr, "usage: %s --action NAME DIR [LANG...] [--cache FOLDER] [--answer FILE]\n", argv[0]);
            return 2;
        }
        mavo_base::json::Value args{{"action", argv[2]}, {"path", argv[3]}, {"no_cache", true}};
        auto langs = mavo_base::json::Value::array();
        ca::analyzer::RunEnvironment env;
        std::string answer_file;
        for (int i = 4; i < argc; ++i) {
            if (std::string(argv[i]) == "--answer" && i + 1 < argc) {
                answer_file = argv[++i];
                continue;
            }
            if (std::string(argv[i]) == "--cache" && i + 1 < argc) {
                const fs::path folder = fs::absolute(argv[++i]);
                args["no_cache"] = false;
                args["cache_dir"] = folder.string();
                env.writable_roots = {folder.parent_path()};
                continue;
            }
            langs.push_back(argv[i]);
        }
        if (langs.empty()) langs = mavo_base::json::Value::array({"c", "cpp"});
        args["langs"] = langs;
        const std::string action = argv[2];
        if (action == "context" || action == "symbols") args["query"] = "init";
        if (action == "impact") args["symbol"] = "init";
        if (action == "review") args["diff"] = true;
        auto r = ca::analyzer::run_action(args, env);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().message.c_str());
            return 1;
        }
        const std::string text = mavo_base::json::write_pretty(*r);
        std::printf("%zu\n", text.size());
        if (!answer_file.empty()) {
            std::ofstream out(answer_file, std::ios::binary);
            out << text;
            if (!out.flush()) {
                std::fprintf(stderr, "cannot write %s\n", answer_file.c_str());
                return 1;
            }
        }
        return 0;
    }
    if (std::string(argv[1]) == "--stages") {
        // Where an action's memory goes: the heap in use after the analysis
        // and after each structure the actions build over it.
        if (argc < 3) {
            std::fprintf(stderr, "usage: %s --stages DIR [LANG...]\n", argv[0]);
            return 2;
        }
        // The heap in use once the stage's structure is built, and the peak
        // resident size during the stage (the kernel's mark is set back to
        // the current size before each stage).
        auto reset_peak = [] {
            ::malloc_trim(0);
            if (std::FILE* f = std::fopen("/proc/self/clear_refs", "we")) {
                std::fputs("5", f);
                std::fclose(f);
            }
        };
        auto in_use = [&](const char* what) {
            long peak_kb = 0, rss_kb = 0;
            if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
                char line[256];
                while (std::fgets(line, sizeof line, f)) {
                    std::sscanf(line, "VmHWM: %ld", &peak_kb);
                    std::sscanf(line, "VmRSS: %ld", &rss_kb);
                }
                std::fclose(f);
            }
            const auto m = ::mallinfo2();
            std::printf("%-24s %8.1f MB in use, peak resident %7.1f MB\n", what, (m.uordblks + m.hblkhd) / 1e6,
                        peak_kb / 1024.0);
            std::fflush(stdout);
        };
        ca::analyzer::AnalyzeOptions o;
        o.path = argv[2];
        o.no_cache = true;
        for (int i = 3; i < argc; ++i) o.languages.push_back(argv[i]);
        if (o.languages.empty()) o.languages = {"c", "cpp"};
        reset_peak();
        in_use("start");
        auto r = ca::analyzer::analyze(o);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().message.c_str());
            return 1;
        }
        std::printf("%zu files, %zu functions, %zu classes, %zu calls, %zu imports, %zu clusters\n",
                    r->structure ? r->structure->files.size() : 0, r->definitions->functions.size(),
                    r->definitions->classes.size(), r->calls ? r->calls->edges.size() : 0,
                    r->imports ? r->imports->edges.size() : 0, r->clusters ? r->clusters->size() : 0);
        in_use("analysis");
        reset_peak();
        in_use("analysis, trimmed");
        {
            reset_peak();
            const auto symbols = ca::analyzer::collect_symbols(*r);
            in_use("+ symbol list");
        }
        {
            reset_peak();
            const auto index = ca::analyzer::build_resolver_index(*r);
            in_use("+ resolver index");
        }
        {
            reset_peak();
            const auto out = ca::analyzer::resolve_calls(*r, 50, false);
            in_use("+ resolve answer");
        }
        {
            reset_peak();
            const auto edges = ca::analyzer::resolved_edges(*r);
            in_use("+ resolved edges");
        }
        {
            reset_peak();
            const auto map = ca::analyzer::build_codebase_map(*r, 50);
            in_use("+ map");
        }
        return 0;
    }
    if (std::string(argv[1]) == "--analyze") {
        if (argc < 3) {
            std::fprintf(stderr, "usage: %s --analyze DIR [LANG...]\n", argv[0]);
            return 2;
        }
        ca::analyzer::AnalyzeOptions o;
        o.path = argv[2];
        o.no_cache = true;
        std::string json_file;
        double stop_after = -1;
        for (int i = 3; i < argc; ++i) {
            if (std::string(argv[i]) == "--json" && i + 1 < argc) {
                json_file = argv[++i];
                continue;
            }
            if (std::string(argv[i]) == "--stop-after" && i + 1 < argc) {
                stop_after = std::stod(argv[++i]);
                continue;
            }
            o.languages.push_back(argv[i]);
        }
        if (o.languages.empty()) o.languages = {"c", "cpp"};
        const auto started = std::chrono::steady_clock::now();
        if (stop_after >= 0) o.cancelled = [&] { return seconds_since(started) >= stop_after; };
        auto r = ca::analyzer::analyze(o);
        if (stop_after >= 0 && !r && r.error().cancelled) {
            std::printf("stopped %.2f s after the stop\n", seconds_since(started) - stop_after);
            return 0;
        }
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().message.c_str());
            return 1;
        }
        std::printf("%llu files, %llu functions, %llu classes, %zu calls\n",
                    static_cast<unsigned long long>(r->stats->total_files),
                    static_cast<unsigned long long>(r->stats->total_functions),
                    static_cast<unsigned long long>(r->stats->total_classes), r->calls ? r->calls->edges.size() : 0);
        if (r->notes)
            for (const auto& n : *r->notes) std::printf("note: %.300s\n", n.c_str());
        if (!json_file.empty()) {
            r->meta.timestamp.clear();
            std::ofstream out(json_file, std::ios::binary);
            out << r->to_pretty_json();
            if (!out.flush()) {
                std::fprintf(stderr, "cannot write %s\n", json_file.c_str());
                return 1;
            }
        }
        return 0;
    }
    const bool report = argc > 2 && std::string(argv[2]) == "--report";
    std::ifstream list(argv[1]);
    if (!list) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    const auto languages = ca::analyzer::extension_languages();
    std::vector<ca::analyzer::SourceFile> files;
    std::uint64_t bytes = 0;
    for (std::string line; std::getline(list, line);) {
        if (line.empty()) continue;
        const fs::path p(line);
        std::string ext = p.extension().string();
        if (!ext.empty()) ext.erase(0, 1);
        for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto it = languages.find(ext);
        if (it == languages.end()) continue;
        std::error_code ec;
        const auto size = fs::file_size(p, ec);
        if (ec) continue;
        bytes += size;
        files.push_back(ca::analyzer::SourceFile{p, p, it->second, ext, size, 0});
    }

    if (!report) {
        const auto results = ca::analyzer::extract_files(files);
        std::printf("%zu files extracted\n", results.size());
        return 0;
    }

    // The grammars' share: every file parsed and nothing else, on one thread.
    const auto tp = std::chrono::steady_clock::now();
    for (const auto& f : files) {
        auto content = mavo_base::error::read_text_file(f.path);
        if (!content) continue;
        if (auto a = ca::ts::analyzer_for(f.language)) (void)a->parse(*content);
    }
    const double parse_s = seconds_since(tp);

    const auto t0 = std::chrono::steady_clock::now();
    auto state = ca::analyzer::new_project_state(files);
    ca::analyzer::build_graph(state);
    const double extract_s = seconds_since(t0);
    std::size_t functions = 0, classes = 0, calls = 0, imports = 0;
    for (const auto& r : state.results) {
        functions += r.functions.size();
        classes += r.classes.size();
        calls += r.calls.size();
        imports += r.imports.size();
    }
    const auto t1 = std::chrono::steady_clock::now();
    const auto clusters = ca::cluster::detect_communities(state.graph, 0.3);
    const double cluster_s = seconds_since(t1);

    std::printf("threads: %zu\n", ca::analyzer::extraction_threads());
    std::printf("files %zu (%zu extracted), %.1f MB\n", files.size(), state.results.size(), bytes / 1e6);
    std::printf("records: %zu functions, %zu classes, %zu calls, %zu imports\n", functions, classes, calls, imports);
    std::printf("reading and parsing alone: %.2f s (%.1f MB/s)\n", parse_s, bytes / 1e6 / parse_s);
    std::printf("extraction and call graph: %.2f s (%.1f MB/s)\n", extract_s, bytes / 1e6 / extract_s);
    std::printf("clustering: %.3f s over %zu nodes and %zu edges, %zu clusters\n", cluster_s,
                state.graph.nodes().size(), state.graph.edges().size(), clusters.size());
    return 0;
}

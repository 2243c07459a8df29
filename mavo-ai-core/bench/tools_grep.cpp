// Runs the grep tool once over a tree and prints what it found and how long
// it took: bench_tools_grep ROOT PATTERN [--literal]. scripts/bench_tools.sh
// times it against ripgrep.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mavo_ai_core/tools/grep.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ROOT PATTERN [--literal]\n", argv[0]);
        return 2;
    }
    const bool literal = argc > 3 && std::strcmp(argv[3], "--literal") == 0;
    mavo_ai_core::tools::GrepTool tool(argv[1]);
    // GREP_THREADS=n fixes the number of search threads (default: one per
    // processor).
    if (const char* t = std::getenv("GREP_THREADS")) tool.set_search_threads(std::strtoul(t, nullptr, 10));
    mavo_ai_core::tools::Value args{{"pattern", argv[2]}, {"path", argv[1]}, {"exact_match", literal}};
    const auto t0 = std::chrono::steady_clock::now();
    auto r = tool.run(args);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r) {
        std::fprintf(stderr, "grep failed: %s\n", r.error().to_string().c_str());
        return 1;
    }
    std::printf("matches=%s files_searched=%s ms=%.1f\n", r->details["matches_found"].dump().c_str(),
                r->details["files_searched"].dump().c_str(),
                std::chrono::duration<double, std::milli>(t1 - t0).count());
    return 0;
}

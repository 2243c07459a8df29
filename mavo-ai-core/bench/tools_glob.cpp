// Runs the glob tool once over a tree and prints what it found and how long
// it took: bench_tools_glob ROOT PATTERN. scripts/bench_tools.sh times it
// against fd.

#include <chrono>
#include <cstdio>
#include <string>

#include "mavo_ai_core/tools/glob.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ROOT PATTERN\n", argv[0]);
        return 2;
    }
    mavo_ai_core::tools::GlobTool tool(argv[1]);
    mavo_ai_core::tools::Value args{{"pattern", argv[2]}, {"path", argv[1]}};
    const auto t0 = std::chrono::steady_clock::now();
    auto r = tool.run(args);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r) {
        std::fprintf(stderr, "glob failed: %s\n", r.error().to_string().c_str());
        return 1;
    }
    std::printf("files_found=%s ms=%.1f\n", r->details["files_found"].dump().c_str(),
                std::chrono::duration<double, std::milli>(t1 - t0).count());
    return 0;
}

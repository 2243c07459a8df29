// cl100k_base counting of ~10 MB of mixed-language text: our encoder against
// the reference encoder of the npm package, run by node on the same file.
// Usage: bench_cl100k_count <node> <tokenizer dir> [--mb N]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mavo_base/process/process.hpp"
#include "mavo_base/tokenizer/cl100k.hpp"

namespace fs = std::filesystem;

// Both encoders count the same generated text, and the exit status carries the verdict: 0 when the
// counts agree, 1 when they differ or an encoder fails, 2 for missing arguments. Speed is printed
// but never changes the status.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <node> <tokenizer dir> [--mb N]\n", argv[0]);
        return 2;
    }
    std::size_t mb = 10;
    // The bound leaves room for a value after the flag, and a later --mb overrides an earlier one.
    for (int i = 3; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--mb") mb = std::stoul(argv[i + 1]);

    // Paragraphs of English prose, code, Chinese, Japanese, Russian, emoji
    // and numbers, shuffled with a fixed seed.
    const std::vector<std::string> pieces = {
        "The quick brown fox jumps over the lazy dog while the compiler checks every template twice. ",
        "for (int i = 0; i < n; ++i) {\n    total += values[i] * weights[i];\n}\n",
        "这是一个用于测试分词速度的中文段落，其中包含标点符号和数字 12345。",
        "日本語の文章も混ぜて、トークナイザーの速さを測ります。",
        "Съешь же ещё этих мягких французских булок, да выпей чаю. ",
        "Emoji 🙂🚀✨ and flags 🇯🇵 appear now and then. ",
        "Numbers 3.14159 2718281828 and dates 2025-03-01T10:20:30Z. ",
        "\n\n    indented block with   several   spaces\n\t\ttabs too\n",
        "def handler(event, context):\n    return {\"status\": 200, \"body\": event.get('body')}\n",
        "<|endoftext|>",
    };
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::string text;
    // The loop below may pass the target by less than one piece, and the longest piece is well
    // under 256 bytes, so the string never has to grow.
    text.reserve(mb * 1024 * 1024 + 256);
    while (text.size() < mb * 1024 * 1024) text += pieces[pick(rng)];

    const auto& enc = mavo_base::tokenizer::Cl100k::shared();
    if (!enc) {
        std::fprintf(stderr, "encoder: %s\n", enc.error().c_str());
        return 1;
    }
    (*enc)->count("warm up");
    // The short count just above is not timed, so work done on a first call stays out of the
    // measurement.
    auto t0 = std::chrono::steady_clock::now();
    std::size_t ours = (*enc)->count(text);
    double ours_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

    fs::path file = fs::temp_directory_path() / ("bench_cl100k_" + std::to_string(::getpid()) + ".txt");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child process reads it.
    std::ofstream(file, std::ios::binary) << text;
    mavo_base::process::Command cmd;
    cmd.argv = {argv[1], std::string(argv[2]) + "/reference.cjs", "count", file.string()};
    cmd.cwd = fs::path(argv[2]);
    auto out = mavo_base::process::run(cmd);
    // Removed before the result is looked at, so a failed reference run leaves no file behind
    // either.
    fs::remove(file);
    if (!out || !out->status.success()) {
        std::fprintf(stderr, "reference encoder failed: %s\n", out ? out->err.c_str() : out.error().message.c_str());
        return 1;
    }
    std::size_t ref = 0;
    double ref_ms = 0;
    // The script must print its token count and then its own milliseconds, so node's start-up is
    // included only if the script itself counts it.
    std::sscanf(out->out.c_str(), "%zu %lf", &ref, &ref_ms);
    double mbytes = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    std::printf("cl100k count of %.1f MB mixed text\n", mbytes);
    // Milliseconds become seconds first: 10 MB in 500 ms is 10 / 0.5 = 20 MB/s.
    std::printf("  ours:      %zu tokens in %.1f ms (%.1f MB/s)\n", ours, ours_ms, mbytes / (ours_ms / 1000.0));
    std::printf("  reference: %zu tokens in %.1f ms (%.1f MB/s)\n", ref, ref_ms, mbytes / (ref_ms / 1000.0));
    std::printf("  counts %s; speed-up %.1fx (goal: at least 5x)\n", ours == ref ? "match" : "DIFFER",
                ref_ms / ours_ms);
    return ours == ref ? 0 : 1;
}

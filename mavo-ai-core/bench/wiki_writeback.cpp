// Write-back on one large page inside a generated wiki: anchoring a page of
// about 900 KB, then single block writes into it and into a small page.
// A page's write should cost in proportion to that page, not to the wiki.
//
//   bench_wiki_writeback [pages=2000] [big_page_kb=900]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mavo_ai_core/wiki/ast.hpp"
#include "mavo_ai_core/wiki/index/index.hpp"
#include "tarnel_testsupport/temp_folder.hpp"
#include "mavo_ai_core/wiki/index/writeback.hpp"
#include "wiki_generate.hpp"

namespace w = mavo_ai_core::wiki;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Unanchored paragraphs, list items and headings with links and tags.
std::string big_page(std::size_t bytes) {
    std::string out = "# Big page\n\n";
    // The size is tested only between rounds, so the page ends at or just above `bytes` and never
    // inside a line. Round 0 adds a section heading and a list item, rounds 1 and 2 a paragraph
    // each, round 50 a heading and a paragraph (50 % 3 is 2).
    for (int i = 0; out.size() < bytes; ++i) {
        if (i % 50 == 0) out += "## Section " + std::to_string(i) + "\n\n";
        // The remainders keep the targets to 97 pages, 71 concepts and 13 tags, so a larger page
        // repeats links instead of naming new ones.
        if (i % 3 == 0) out += "- item " + std::to_string(i) + " links [[page-" + std::to_string(i % 97) + "]] #tag" + std::to_string(i % 13) + "\n";
        else out += "Paragraph " + std::to_string(i) + " with some words and a link to [[Concept " + std::to_string(i % 71) + "]].\n\n";
    }
    return out;
}

// Gives 1 so that a caller can print the error and return the exit code in one statement.
int fail(const w::WikiError& e) {
    std::fprintf(stderr, "%s\n", e.display().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int pages = argc > 1 ? std::atoi(argv[1]) : 2000;
    const std::size_t kb = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 900;
    fs::path root = tarnel_testsupport::temp_folder("wiki-wb-bench-");
    wiki_bench::generate(root, pages);
    fs::create_directories(root / "pages");
    const std::string text = big_page(kb * 1024);
    // The temporary stream closes at the end of the statement, so the whole page is on disk before
    // the scan. Binary mode keeps the byte count equal to `text.size()`.
    std::ofstream(root / "pages/big.md", std::ios::binary) << text;
    // This page has its anchors from the start, so only the big one goes through `assign_anchors`.
    std::ofstream(root / "pages/small.md", std::ios::binary) << "# Small ^b-smallpg0\n\nOne line. ^b-smallpg1\n";

    auto ix = w::WikiIndex::open(root);
    if (!ix) return fail(ix.error());
    auto t0 = Clock::now();
    auto scan = (*ix)->scan();
    if (!scan) return fail(scan.error());
    auto t1 = Clock::now();
    std::printf("wiki of %d pages and a %zu KB page: scan %.2f s (%llu blocks)\n", pages, text.size() / 1024,
                secs(t0, t1), static_cast<unsigned long long>(scan->blocks));

    auto t2 = Clock::now();
    auto ids = w::writeback::assign_anchors(**ix, "pages/big.md");
    if (!ids) return fail(ids.error());
    auto t3 = Clock::now();
    std::printf("anchor the %zu KB page: %.2f s (%zu anchors)\n", text.size() / 1024, secs(t2, t3), ids->size());

    {
        // Read back from disk, because `text` still holds the page without anchors.
        std::ifstream in(root / "pages/big.md", std::ios::binary);
        const std::string anchored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The clock starts after the read, so this is parsing alone, a yardstick for the block
        // writes below.
        auto a = Clock::now();
        auto parsed = w::ast::parse_page(anchored);
        std::printf("parse the anchored page once: %.3f s (%zu blocks)\n", secs(a, Clock::now()), parsed.blocks.size());
    }
    // Median of several writes: at the end, at the start (every later block
    // moves down) and after the first block.
    auto write = [&](const char* page, const char* label) -> int {
        // The writes add up: each round meets the page as the earlier rounds left it, a few
        // paragraphs longer.
        std::vector<double> took;
        for (int i = 0; i < 7; ++i) {
            w::WriteBlockOp op;
            op.page = page;
            op.content = "A new paragraph with a [[Concept 3]] link, number " + std::to_string(i) + ".";
            // Rounds 1 and 4 insert at the start; the other five keep the default position of the
            // op.
            if (i % 3 == 1) op.position = w::InsertFirst{};
            auto a = Clock::now();
            auto r = w::writeback::write_block(**ix, op);
            if (!r) return fail(r.error());
            took.push_back(secs(a, Clock::now()));
        }
        std::sort(took.begin(), took.end());
        // With seven sorted times, index 7 / 2 = 3 is the middle one and the last is the slowest.
        std::printf("write one block into %s: median %.3f s, slowest %.3f s (7 writes)\n", label, took[took.size() / 2],
                    took.back());
        return 0;
    };
    if (int rc = write("pages/big.md", "the large page")) return rc;
    if (int rc = write("pages/small.md", "a small page")) return rc;
    std::error_code ec;
    // The `error_code` form does not throw on a file that cannot be removed, so a failed clean-up
    // leaves the exit code at 0.
    fs::remove_all(root, ec);
    return 0;
}

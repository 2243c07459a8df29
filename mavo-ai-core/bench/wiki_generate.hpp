/*
 * Writes a Markdown tree whose text depends only on the page count, so two runs of one size hold
 * the same wiki. Link and reference targets are taken modulo that count, so each one names a page,
 * or the anchor of a page heading, that is written too.
 */
#pragma once
// The generated wiki the wiki benchmarks share: pages in four folders, about
// 30 blocks a page with links, block references, tags, properties and anchors.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace wiki_bench {

namespace fs = std::filesystem;

inline void generate(const fs::path& root, int pages) {
    const char* folders[] = {"pages", "concepts", "sources", "daily"};
    for (int i = 0; i < pages; ++i) {
        fs::path p = root / folders[i % 4] / ("page-" + std::to_string(i) + ".md");
        fs::create_directories(p.parent_path());
        std::ofstream out(p);
        char anchor[16];
        out << "---\ntitle: Page " << i << "\ntags: [bench, t" << i % 10 << "]\n---\n";
        std::snprintf(anchor, sizeof anchor, "b-%08d", i);
        out << "# Page " << i << " ^" << anchor << "\n\n";
        for (int k = 0; k < 29; ++k) {
            if (k % 7 == 0) out << "## Section " << k << "\n\n";
            out << (k % 3 == 0 ? "- " : "") << "Block " << k << " of page " << i << " links [[page-" << (i * 31 + k) % pages
                << "]] and ((b-" << std::string(8 - std::to_string((i + k) % pages).size(), '0') << (i + k) % pages
                << ")) with #tag" << k % 5 << " and some words to index for search.";
            // Every fourth block gets an anchor made of a letter for k and the padded page number:
            // k = 4 on page 12 gives b-exxxxx12. The letter keeps it apart from the all-digit
            // heading anchors. The padding needs page numbers of at most seven digits.
            if (k % 4 == 0) out << " ^b-" << std::string(1, static_cast<char>('a' + k % 26))
                                << std::string(7 - std::to_string(i).size(), 'x') << i;
            out << "\n" << (k % 3 == 0 ? "" : "\n");
            if (k % 6 == 0) out << "\nstatus:: draft\nowner:: bench\n\n";
        }
    }
}

}  // namespace wiki_bench

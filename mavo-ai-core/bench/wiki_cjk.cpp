// Chinese search on a generated wiki of Chinese pages: for each word, the
// pages the unified search finds against the pages whose text holds the
// word (a plain substring search over the files, as a line search tool
// would find it), and the search's median time against the bare FTS5 match
// on the same database (the word table for English words, the trigram table
// for Chinese words of three or more characters). Text with punctuation is
// timed beside the bare FTS5 phrase of its words, or, without words, beside
// the substring match bare SQLite has for it.
//
//   bench_wiki_cjk [pages=4000] [runs=21]

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace w = mavo_ai_core::wiki;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Words looked for, of one to six characters, and the filler the sentences
// are made of. Each looked-for word goes into few enough blocks that every
// hit fits in one answer.
const char* kWords[] = {"埃拉托斯特尼", "哈希", "位运算", "最短路径", "动态规划", "素", "图论", "红黑树", "并查集", "贪心"};
const char* kFiller[] = {"我们", "可以", "使用", "这个", "方法", "来", "解决", "问题", "时间", "复杂度", "是", "的",
                         "数据", "结构", "算法", "然后", "每个", "节点", "计算", "结果", "例如", "因此"};

struct Lcg {
    std::uint64_t s = 42;
    std::uint32_t next() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(s >> 33);
    }
};

void generate(const fs::path& root, int pages) {
    Lcg r;
    for (int i = 0; i < pages; ++i) {
        const fs::path p = root / "pages" / ("页面-" + std::to_string(i) + ".md");
        fs::create_directories(p.parent_path());
        std::ofstream out(p);
        out << "# 第" << i << "页 notes\n\n";
        for (int b = 0; b < 12; ++b) {
            std::string sentence;
            const int len = 8 + static_cast<int>(r.next() % 12);
            for (int k = 0; k < len; ++k) {
                // A looked-for word in about one sentence in forty.
                if (r.next() % 480 == 0) sentence += kWords[r.next() % std::size(kWords)];
                sentence += kFiller[r.next() % std::size(kFiller)];
            }
            if (b % 5 == 0) sentence += " with some english words (see f(x)) and it's fine";
            out << sentence << "。\n\n";
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int pages = argc > 1 ? std::atoi(argv[1]) : 4000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
    const fs::path root = tarnel_testsupport::temp_folder("wiki-bench-cjk-");
    generate(root, pages);
    auto ix = w::WikiIndex::open(root);
    if (!ix || !(*ix)->scan()) {
        std::fprintf(stderr, "could not index the generated wiki\n");
        return 1;
    }
    std::printf("generated and indexed %d Chinese pages under %s\n", pages, root.c_str());
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : fs::recursive_directory_iterator(root / "pages")) {
        std::ifstream in(e.path(), std::ios::binary);
        files.emplace_back("pages/" + e.path().filename().string(),
                           std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }

    sqlite3* db = nullptr;
    sqlite3_open_v2((root / ".index" / "wiki.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    auto bare = [&](const char* sql, const std::string& match) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        sqlite3_bind_text(s, 1, match.c_str(), -1, SQLITE_TRANSIENT);
        auto t0 = Clock::now();
        while (sqlite3_step(s) == SQLITE_ROW) {
        }
        auto t1 = Clock::now();
        sqlite3_finalize(s);
        return ms(t0, t1);
    };

    std::printf("%-14s %6s %8s %8s %8s %12s %12s\n", "word", "chars", "truth", "found", "recall", "median ms",
                "FTS5 ms");
    std::size_t truth_all = 0, found_all = 0;
    std::vector<double> ratio;
    for (const char* word : kWords) {
        std::set<std::string> truth;
        for (const auto& [id, text] : files)
            if (text.find(word) != std::string::npos) truth.insert(id);
        w::UnifiedSearchQuery q;
        q.fts = word;
        q.limit = 300;
        q.include_pages = false;
        std::vector<double> ours, raw;
        std::set<std::string> found;
        // Recall from one search wide enough for every hit; the times from
        // the window's search of 50 hits against the bare match of 50 rows.
        auto all = (*ix)->search_unified(q);
        if (!all) {
            std::fprintf(stderr, "%s: %s\n", word, all.error().display().c_str());
            return 1;
        }
        for (const auto& h : all->blocks) found.insert(h.block.page_id);
        q.limit = 50;
        for (int r = 0; r < runs; ++r) {
            auto t0 = Clock::now();
            (void)(*ix)->search_unified(q);
            ours.push_back(ms(t0, Clock::now()));
            const std::size_t chars = std::string_view(word).size() / 3;
            raw.push_back(chars >= 3 ? bare("SELECT rowid FROM fts_cjk WHERE fts_cjk MATCH ? ORDER BY bm25(fts_cjk) LIMIT 50",
                                            std::string("\"") + word + "\"")
                                     : bare("SELECT rowid FROM fts_cjk WHERE instr(lower(content), ?) > 0 LIMIT 50", word));
        }
        std::size_t hit = 0;
        for (const auto& id : truth) hit += found.count(id);
        truth_all += truth.size();
        found_all += hit;
        const double m = median(ours), f = median(raw);
        ratio.push_back(f > 0 ? m / f : 0);
        std::printf("%-14s %6zu %8zu %8zu %7.1f%% %12.2f %12.2f\n", word, std::string_view(word).size() / 3, truth.size(),
                    hit, truth.empty() ? 100.0 : 100.0 * hit / truth.size(), m, f);
    }
    std::printf("Chinese recall against substring search: %zu of %zu pages (%.1f%%)\n", found_all, truth_all,
                truth_all ? 100.0 * found_all / truth_all : 100.0);
    std::printf("Chinese search median / bare FTS5 median, median over words: %.2fx\n", median(ratio));

    const char* english[] = {"english", "words", "fine"};
    for (const char* word : english) {
        w::UnifiedSearchQuery q;
        q.fts = word;
        std::vector<double> ours, raw;
        for (int r = 0; r < runs; ++r) {
            auto t0 = Clock::now();
            (void)(*ix)->search_unified(q);
            ours.push_back(ms(t0, Clock::now()));
            raw.push_back(bare("SELECT block_id FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT 50",
                               std::string("\"") + word + "\""));
        }
        std::printf("english %-10s median %.2f ms, bare FTS5 %.2f ms (%.2fx)\n", word, median(ours), median(raw),
                    median(raw) > 0 ? median(ours) / median(raw) : 0);
    }
    // Text with punctuation: the bare FTS5 form is the phrase of its words
    // where it has any; text of punctuation alone has none in the word
    // table, and bare SQLite reads every block for it (a substring match).
    double slowest = 0;
    for (const char* text : {"()", "*", "'", "f(x)", "it's", "c++", "(see"}) {
        w::UnifiedSearchQuery q;
        q.fts = text;
        std::vector<double> ours, raw;
        std::size_t hits = 0;
        const bool words = std::string_view(text).find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos;
        for (int r = 0; r < runs; ++r) {
            auto t0 = Clock::now();
            auto res = (*ix)->search_unified(q);
            ours.push_back(ms(t0, Clock::now()));
            if (res) hits = res->blocks.size();
            raw.push_back(words ? bare("SELECT rowid FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT 50",
                                       std::string("\"") + text + "\"")
                                : bare("SELECT rowid FROM blocks WHERE instr(lower(content), ?) > 0 LIMIT 50", text));
        }
        slowest = std::max(slowest, *std::max_element(ours.begin(), ours.end()));
        std::printf("punctuation %-6s median %.2f ms, %zu block hits; bare %s %.2f ms (%.2fx)\n", text, median(ours), hits,
                    words ? "FTS5 phrase" : "substring scan", median(raw), median(raw) > 0 ? median(ours) / median(raw) : 0);
    }
    std::printf("slowest punctuation search: %.2f ms\n", slowest);
    sqlite3_close(db);
    ix->reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}

// Latency of the unified search on a generated wiki: median and 95th
// percentile of a fixed list of searches, beside the bare FTS5 MATCH of the
// same words on the same database file.
//
//   bench_wiki_search [pages=10000] [runs=21] [--save FILE | --compare FILE]
//
// --save writes each search's hits (page ids, then blocks as page id and
// line, since unanchored blocks get new ids on every scan) to FILE;
// --compare reads such a file, written by an earlier build, and says for
// each search whether its hits and their order are the same. Each run also
// checks the block hits against the plain form of the same search (bm25 and
// the filters as joins) on the same database.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "tarnel_testsupport/temp_folder.hpp"
#include "wiki_generate.hpp"

namespace w = mavo_ai_core::wiki;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

struct Figures {
    double median, p95;
};

// Picks the nearest rank from a sorted copy: for 21 values the median is index 10 and the 95th
// percentile index 19 (0.95 * 20 + 0.5 = 19.5, cut to 19). With an even count the median is the
// upper of the two middle values. v must not be empty.
Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95)};
}

// One search in two forms: q for the unified search, match and plain for the SQL it is checked
// against. They are kept in step by hand, so a changed filter in q needs the same change in plain.
struct Case {
    const char* name;
    w::UnifiedSearchQuery q;
    // The full-text query the search makes of the text, and the plain SQL
    // conditions of its filters (on fts and its block b).
    const char* match;
    // Pasted straight after the MATCH condition, so it is either empty or starts with AND.
    const char* plain;
};

// Returns the block ids of the plain search, best first; bm25 gives better matches smaller scores,
// so ascending order is right. The caller compares whole lists, so the LIMIT has to agree with the
// number of blocks the search returns for these queries.
std::vector<std::string> plain_hits(sqlite3* db, const Case& c) {
    // The inner query ranks and cuts to 50, with blocks joined so that the filters can use b. The
    // outer one turns rowids into block ids and sorts again, since a join does not promise to keep
    // the order of its subquery.
    const std::string sql = std::string(
                                "SELECT b.id FROM (SELECT fts.rowid AS r, bm25(fts) AS score FROM fts JOIN blocks b ON "
                                "b.rowid = fts.rowid WHERE fts MATCH ?1 ") +
                            c.plain + " ORDER BY score LIMIT 50) f JOIN blocks b ON b.rowid = f.r ORDER BY f.score";
    sqlite3_stmt* s = nullptr;
    std::vector<std::string> out;
    // A query that does not prepare gives an empty list, which shows up as a difference wherever
    // the search itself found blocks.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", c.name, sqlite3_errmsg(db));
        return out;
    }
    // SQLITE_STATIC makes no copy; the text has to outlive the statement, and the string literals
    // in cases do.
    sqlite3_bind_text(s, 1, c.match, -1, SQLITE_STATIC);
    while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string save, compare;
    std::vector<const char*> pos;
    // Options may stand anywhere; what is left over is read in order as pages, then runs.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--save") && i + 1 < argc) save = argv[++i];
        else if (!std::strcmp(argv[i], "--compare") && i + 1 < argc) compare = argv[++i];
        else pos.push_back(argv[i]);
    }
    const int pages = pos.size() > 0 ? std::atoi(pos[0]) : 10000;
    // At least one run, because figures() cannot take an empty list.
    const int runs = pos.size() > 1 ? std::max(1, std::atoi(pos[1])) : 21;
    std::map<std::string, std::string> earlier;
    // The file holds pairs of lines, the name of a search and then its hits. A search without hits
    // has an empty second line, which still completes its pair.
    if (!compare.empty()) {
        std::ifstream in(compare);
        std::string name, line;
        while (std::getline(in, name) && std::getline(in, line)) earlier[name] = line;
    }
    std::ofstream saved;
    if (!save.empty()) saved.open(save);
    std::vector<std::string> order_report;
    fs::path root = tarnel_testsupport::temp_folder("wiki-bench-search-");
    wiki_bench::generate(root, pages);
    auto ix = w::WikiIndex::open(root);
    if (!ix || !(*ix)->scan()) {
        std::fprintf(stderr, "could not index the generated wiki\n");
        return 1;
    }
    std::printf("generated and indexed %d pages under %s\n", pages, root.c_str());

    // Builds a query from its text and lets f set the filters on it.
    auto with = [](const char* fts, auto f) {
        w::UnifiedSearchQuery q;
        if (fts) q.fts = fts;
        f(q);
        return q;
    };
    auto none = [](w::UnifiedSearchQuery&) {};
    // The filters rest on what the generator writes: #tag3, for example, is in blocks 3, 8, 13,
    // 18, 23 and 28 of a page, and status:: draft follows every sixth block. The word of the last
    // case occurs nowhere.
    std::vector<Case> cases = {
        {"one word", with("words", none), "\"words\"", ""},
        {"two words", with("search words", none), "\"search\" AND \"words\"", ""},
        {"phrase", with("\"some words\"", none), "\"some words\"", ""},
        {"kind:heading", with("section", [](auto& q) { q.kind = w::BlockKind::Heading; }), "\"section\"",
         "AND b.kind = 'heading'"},
        {"page:concept", with("words", [](auto& q) { q.page_kind = "concept"; }), "\"words\"",
         "AND b.page_id IN (SELECT id FROM pages WHERE kind = 'concept')"},
        {"tag:tag3", with("words", [](auto& q) { q.tags = std::vector<std::string>{"tag3"}; }), "\"words\"",
         "AND fts.block_id IN (SELECT src_block FROM refs WHERE kind = 'tag' AND target = 'tag3')"},
        {"prop:status=draft", with("words", [](auto& q) { q.property = w::PropertyFilter{"status", "draft"}; }),
         "\"words\"", "AND fts.block_id IN (SELECT block_id FROM properties WHERE key = 'status' AND value = 'draft')"},
        {"no hit", with("zzzqqqxx", none), "\"zzzqqqxx\"", ""},
    };

    // A second, read-only connection to the file the index uses. It does not create the database,
    // so the scan has to come first.
    sqlite3* db = nullptr;
    sqlite3_open_v2((root / ".index" / "wiki.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* bare = nullptr;
    // Prepared once and reused, so the FTS5 times hold no preparation.
    sqlite3_prepare_v2(db, "SELECT block_id FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT 200", -1, &bare, nullptr);

    std::printf("%-20s %12s %12s %10s %14s %14s\n", "search", "median ms", "p95 ms", "hits", "FTS5 median", "FTS5 p95");
    std::vector<double> medians, every;
    for (auto& c : cases) {
        std::vector<double> ours, fts;
        std::size_t hits = 0;
        for (int r = 0; r < runs; ++r) {
            auto t0 = Clock::now();
            auto res = (*ix)->search_unified(c.q);
            auto t1 = Clock::now();
            if (!res) {
                std::fprintf(stderr, "%s: %s\n", c.name, res.error().display().c_str());
                return 1;
            }
            hits = res->pages.size() + res->blocks.size();
            ours.push_back(ms(t0, t1));
            // The checks run once for each search, after t1 and before t2, so they count in
            // neither time.
            if (r == 0) {
                std::ostringstream ids;
                for (const auto& p : res->pages) ids << "p:" << p.id << ' ';
                for (const auto& h : res->blocks)
                    ids << "b:" << h.block.page_id << '@' << h.block.src_line << ' ';
                // Block ids will do here, since both lists come from the same database; the saved
                // line uses page and source line instead.
                std::vector<std::string> got;
                for (const auto& h : res->blocks) got.push_back(h.block.id);
                order_report.push_back(std::string(c.name) + (got == plain_hits(db, c)
                                                                  ? ": same block hits in the same order as plain bm25"
                                                                  : ": block hits DIFFER from plain bm25"));
                if (saved) saved << c.name << '\n' << ids.str() << '\n';
                // A search whose name is not in the saved file gets no line in the report.
                if (auto it = earlier.find(c.name); it != earlier.end())
                    order_report.push_back(std::string(c.name) +
                                           (it->second == ids.str() ? ": same hits in the same order"
                                                                    : ": hits differ from the saved ones"));
            }
            auto t2 = Clock::now();
            // Binds the text of the query without its filters, so for the filtered cases this
            // times the words alone. Every case must have its text set, as fts is dereferenced
            // unchecked.
            sqlite3_bind_text(bare, 1, c.q.fts->c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(bare) == SQLITE_ROW) {
            }
            // A statement has to be reset before it can be bound again in the next run.
            sqlite3_reset(bare);
            fts.push_back(ms(t2, Clock::now()));
        }
        every.insert(every.end(), ours.begin(), ours.end());
        auto o = figures(ours), f = figures(fts);
        medians.push_back(o.median);
        std::printf("%-20s %12.2f %12.2f %10zu %14.2f %14.2f\n", c.name, o.median, o.p95, hits, f.median, f.p95);
    }
    // Its parts: the page listing and one block search of 200 hits.
    std::vector<double> listing, blocks;
    for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        (void)(*ix)->list_pages();
        auto t1 = Clock::now();
        w::SearchQuery q;
        q.fts = "words";
        q.limit = 200;
        (void)(*ix)->search(q);
        blocks.push_back(ms(t1, Clock::now()));
        listing.push_back(ms(t0, t1));
    }
    std::printf("parts: page listing median %.2f ms, block search of 200 hits median %.2f ms\n",
                figures(listing).median, figures(blocks).median);
    auto all = figures(medians);
    // One median for each of the eight searches goes in, so each weighs the same; the value shown
    // is the fifth smallest.
    std::printf("median of the medians: %.2f ms (goal, indicative: under 50 ms)\n", all.median);
    // Pools the single times of all searches: 8 searches of 21 runs make 168 values, and index 159
    // of the sorted list is printed.
    std::printf("p95 of every search: %.2f ms (goal, indicative: under 150 ms)\n", figures(every).p95);
    for (const auto& line : order_report) std::printf("order check: %s\n", line.c_str());
    // The statement goes before the connection, since sqlite3_close refuses to close while one is
    // still open. The index is let go next, before its files are removed.
    sqlite3_finalize(bare);
    sqlite3_close(db);
    ix->reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}

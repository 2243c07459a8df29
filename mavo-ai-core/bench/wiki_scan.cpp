// Scans a generated wiki into a fresh index and compares it with inserting
// the same rows (taken from that index; same schema, triggers and pragmas,
// one transaction a page), then times an unchanged re-scan.
//
//   bench_wiki_scan [pages=10000]

#include <algorithm>
#include <iomanip>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "tarnel_testsupport/temp_folder.hpp"
#include "wiki_generate.hpp"

namespace w = mavo_ai_core::wiki;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Rows {
    std::vector<std::vector<std::pair<int, std::string>>> tables;  // unused
};

}  // namespace

int main(int argc, char** argv) {
    const int pages = argc > 1 ? std::atoi(argv[1]) : 10000;
    fs::path root = tarnel_testsupport::temp_folder("wiki-bench-");
    wiki_bench::generate(root, pages);
    std::printf("generated %d pages under %s\n", pages, root.c_str());

    // The clock starts before open, so setting up the fresh index counts towards the scan figure.
    auto t0 = Clock::now();
    auto ix = w::WikiIndex::open(root);
    if (!ix) {
        std::fprintf(stderr, "%s\n", ix.error().display().c_str());
        return 1;
    }
    auto scan = (*ix)->scan();
    auto t1 = Clock::now();
    if (!scan) {
        std::fprintf(stderr, "%s\n", scan.error().display().c_str());
        return 1;
    }
    std::printf("scan into a fresh index: %.2f s (%llu pages, %llu blocks, %llu refs, %llu errors)\n", secs(t0, t1),
                static_cast<unsigned long long>(scan->updated), static_cast<unsigned long long>(scan->blocks),
                static_cast<unsigned long long>(scan->refs), static_cast<unsigned long long>(scan->errors));

    auto t2 = Clock::now();
    // No file has changed since the first scan, so this times only what the index does to find
    // that out. A failed re-scan prints as 0 unchanged and the run goes on.
    auto again = (*ix)->scan();
    auto t3 = Clock::now();
    std::printf("unchanged re-scan: %.2f s (%llu unchanged)\n", secs(t2, t3),
                static_cast<unsigned long long>(again ? again->unchanged : 0));

    // The reference: the same rows inserted into a fresh database of the same
    // schema, one transaction a page.
    fs::path ref_root = root.string() + "-ref";
    // Opened through WikiIndex to get its schema, but never scanned. This happens before t4, so
    // the setup is not part of the insert time.
    auto ref = w::WikiIndex::open(ref_root);
    if (!ref) return 1;
    // All rows that belong to one page, held as text so that one transaction can write them.
    // block_nulls runs parallel to blocks, entry for entry, because the text alone would not tell
    // a NULL from an empty string.
    struct PageRows {
        std::vector<std::string> page;
        std::vector<std::vector<std::string>> blocks, props, refs;
        std::vector<std::vector<bool>> block_nulls;
    };
    // Keyed by page id; the map's sorted order is also the order in which the pages are inserted
    // later.
    std::map<std::string, PageRows> rows;
    {
        auto c = (*ix)->connection();
        // Runs one query and hands each row to on_row; the loop ends at the last row or at an
        // error.
        auto read = [&](const char* sql, auto on_row) {
            auto s = (*c)->prepare(sql);
            while (true) {
                auto r = s->step();
                if (!r || !*r) break;
                on_row(*s);
            }
        };
        read("SELECT id, title, kind, frontmatter, mtime_ns, size_bytes, content_hash, has_unanchored_blocks, indexed_at FROM pages",
             [&](w::index::Stmt& s) {
                 auto& p = rows[s.text(0)].page;
                 for (int i = 0; i < 9; ++i) p.push_back(s.text(i));
             });
        // Column 0 is only the key into rows. Columns 1 to 12 land at 0 to 11, in the order the
        // INSERT into blocks below names them, so the two column lists must change together.
        // Ordering by rowid keeps the blocks in the index's own order.
        read("SELECT page_id, id, parent_id, position, depth, kind, heading_level, code_lang, media_path, content, src_line, "
             "created_at, updated_at FROM blocks ORDER BY rowid",
             [&](w::index::Stmt& s) {
                 auto& pr = rows[s.text(0)];
                 std::vector<std::string> b;
                 std::vector<bool> nulls;
                 for (int i = 1; i < 13; ++i) {
                     b.push_back(s.text(i));
                     nulls.push_back(s.is_null(i));
                 }
                 pr.blocks.push_back(std::move(b));
                 pr.block_nulls.push_back(std::move(nulls));
             });
        // The join supplies the page id, which the query takes from the block that owns the
        // property.
        read("SELECT b.page_id, p.block_id, p.key, p.value FROM properties p JOIN blocks b ON b.id = p.block_id",
             [&](w::index::Stmt& s) { rows[s.text(0)].props.push_back({s.text(1), s.text(2), s.text(3)}); });
        // r.id only sets the order here and is not copied into the reference database.
        read("SELECT b.page_id, r.src_block, r.target, r.kind, r.raw_text, r.src_offset, r.resolved FROM refs r JOIN blocks b "
             "ON b.id = r.src_block ORDER BY r.id",
             [&](w::index::Stmt& s) {
                 std::vector<std::string> v;
                 for (int i = 1; i < 7; ++i) v.push_back(s.text(i));
                 rows[s.text(0)].refs.push_back(std::move(v));
             });
    }
    // The rows are all in memory by now, so the insert time holds no reading from the first index.
    auto t4 = Clock::now();
    {
        auto c = (*ref)->connection();
        auto& con = **c;
        for (auto& [id, pr] : rows) {
            (void)con.exec("BEGIN IMMEDIATE");
            // The statements are prepared again for each page, and that cost is part of the insert
            // time. The page row goes in first, then its blocks, then the properties and refs that
            // name those blocks.
            auto ps = con.prepare(
                "INSERT INTO pages (id, title, kind, frontmatter, mtime_ns, size_bytes, content_hash, has_unanchored_blocks, "
                "indexed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
            // Parameters count from 1 and the stored columns from 0, hence i + 1.
            for (int i = 0; i < 9; ++i) ps->bind(i + 1, pr.page[static_cast<std::size_t>(i)]);
            (void)ps->run();
            auto bs = con.prepare(
                "INSERT INTO blocks (id, parent_id, position, depth, kind, heading_level, code_lang, media_path, content, "
                "src_line, created_at, updated_at, page_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            for (std::size_t k = 0; k < pr.blocks.size(); ++k) {
                for (int i = 0; i < 12; ++i) {
                    // A NULL must go back as NULL; bound as text it would become an empty string
                    // and the rows would no longer be the same.
                    if (pr.block_nulls[k][static_cast<std::size_t>(i)]) bs->bind_null(i + 1);
                    else bs->bind(i + 1, pr.blocks[k][static_cast<std::size_t>(i)]);
                }
                // The page id was taken off as the map key, so it is bound last, after the twelve
                // stored columns.
                bs->bind(13, id);
                (void)bs->run();
            }
            auto prs = con.prepare("INSERT INTO properties (block_id, key, value) VALUES (?, ?, ?)");
            for (auto& p : pr.props) (void)prs->bind(1, p[0]).bind(2, p[1]).bind(3, p[2]).run();
            auto rs = con.prepare(
                "INSERT INTO refs (src_block, target, kind, raw_text, src_offset, resolved) VALUES (?, ?, ?, ?, ?, ?)");
            for (auto& r : pr.refs) (void)rs->bind(1, r[0]).bind(2, r[1]).bind(3, r[2]).bind(4, r[3]).bind(5, r[4]).bind(6, r[5]).run();
            (void)con.exec("COMMIT");
        }
    }
    auto t5 = Clock::now();
    const double scan_s = secs(t0, t1), ref_s = secs(t4, t5);
    std::printf("inserting the same rows: %.2f s\n", ref_s);
    // Above 1 means the scan took longer than the bare inserts: a scan of 3.0 s against inserts of
    // 2.0 s prints 1.50x.
    std::printf("ratio scan / insert: %.2fx (goal: within 2x)\n", scan_s / ref_s);
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing after the figures are printed.
    fs::remove_all(root, ec);
    fs::remove_all(ref_root, ec);
    return 0;
}

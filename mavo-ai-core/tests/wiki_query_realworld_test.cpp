// The index's searches and checks on Debian's own Markdown files, against
// the sqlite3 shell on the same database and grep over the same files.

#include <gtest/gtest.h>

#include <sstream>

#include <cstdio>
#include <fstream>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace w = mavo_ai_core::wiki;
namespace fs = std::filesystem;

namespace wiki_query_realworld_test {

// Output and exit status of a shell command, stderr joined to stdout.
std::pair<std::string, int> sh(const std::string& cmd) {
    std::string out;
    // The redirection goes at the end, so in a pipeline it covers the last command only: grep's
    // complaints stay out of the number that wc prints.
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return {out, -1};
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // This is the raw wait status, not the exit code: 0 means a normal exit with 0, and an exit
    // with 1 comes back as 256 on Linux. Compare it with 0 only.
    return {out, pclose(p)};
}

std::string quote(const std::string& s) {
    std::string q = "'";
    // A single quote cannot be escaped inside shell single quotes, so each one closes the string,
    // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A SQL string literal.
std::string sql_text(const std::string& s) {
    std::string q = "'";
    // SQL doubles the quote instead: it's becomes 'it''s'. Callers put the finished statement
    // through quote() afterwards, since the shell strips its own layer first.
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

class WikiQueryRealWorld : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* t : {"sqlite3", "grep"})
            ASSERT_TRUE(have(t)) << t << " is missing: scripts/setup.sh installs it";
        root_ = tarnel_testsupport::temp_folder("wiki-qreal-");
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator("/usr/share/doc", fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (!it->is_regular_file() || it->path().extension() != ".md") continue;
            fs::path dst = root_ / "pages" / fs::relative(it->path(), "/usr/share/doc");
            fs::create_directories(dst.parent_path());
            fs::copy_file(it->path(), dst, ec);
        }
        // Pages of our own that refer to one block in every way.
        auto put = [&](const std::string& id, const std::string& text) {
            fs::create_directories((root_ / id).parent_path());
            std::ofstream(root_ / id, std::ios::binary) << text;
        };
        // Two ((...)) mentions, one link and one embed point at this block, which makes four
        // backlinks; only concepts/b.md links to the page as a whole.
        put("concepts/target.md", "# Target\n\nThe referenced block ^b-targ0001\n");
        put("concepts/a.md", "one ((b-targ0001)) and [[target#^b-targ0001]]\n\ntwo ![[target#^b-targ0001]]\n");
        put("concepts/b.md", "three ((b-targ0001))\n\n- four [[target]]\n");
        auto ix = w::WikiIndex::open(root_);
        ASSERT_TRUE(ix.has_value());
        ix_ = *ix;
        auto scan = ix_->scan();
        ASSERT_TRUE(scan.has_value());
        db_ = quote((root_ / ".index" / "wiki.db").string());
    }
    void TearDown() override {
        ix_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
    std::string db_;
    std::shared_ptr<w::WikiIndex> ix_;
};

TEST_F(WikiQueryRealWorld, SearchStatisticsBacklinksAndHealthAgreeWithTheTools) {
    // The same FTS5 hits in the same bm25 order as the shell's.
    for (std::string word : {"install", "debian package", "\"the license\"", "copyright OR license", "build*"}) {
        w::SearchQuery q;
        q.fts = word;
        q.limit = 25;
        auto hits = ix_->search(q);
        ASSERT_TRUE(hits.has_value()) << word << ": " << hits.error().display();
        std::string want;
        for (auto& h : *hits) want += h.block.id + "\n";
        // The limit of 25 must be the same on both sides. The shell prints one id per line, so the
        // text comparison covers the order too, blocks of equal rank included.
        auto [got, rc] = sh("sqlite3 " + db_ + " " +
                            quote("SELECT b.id FROM fts JOIN blocks b ON b.id = fts.block_id WHERE fts MATCH " +
                                  sql_text(word) + " ORDER BY bm25(fts) LIMIT 25"));
        EXPECT_EQ(rc, 0) << got;
        EXPECT_EQ(got, want) << word;
    }
    // The same syntax errors.
    for (std::string bad : {"\"", "word:word", "AND"}) {
        w::SearchQuery q;
        q.fts = bad;
        auto r = ix_->search(q);
        ASSERT_FALSE(r.has_value()) << bad;
        const std::string ours = r.error().text;  // SQLite's own message
        auto [shell, rc] = sh("sqlite3 " + db_ + " " + quote("SELECT count(*) FROM fts WHERE fts MATCH " + sql_text(bad)));
        EXPECT_NE(rc, 0);
        EXPECT_NE(shell.find(ours), std::string::npos) << "ours: " << ours << "\nshell: " << shell;
        EXPECT_TRUE(ours.rfind("fts5: syntax error", 0) == 0 || ours == "unterminated string" ||
                    ours.rfind("no such column", 0) == 0)
            << ours;
    }

    // Statistics are the tables' counts.
    auto st = ix_->stats();
    ASSERT_TRUE(st.has_value());
    // stoul stops at the newline after the number and throws if the shell printed an error message
    // instead.
    auto count = [&](const std::string& sql) { return std::stoul(sh("sqlite3 " + db_ + " " + quote(sql)).first); };
    EXPECT_EQ(st->pages, count("SELECT COUNT(*) FROM pages"));
    EXPECT_EQ(st->blocks, count("SELECT COUNT(*) FROM blocks"));
    EXPECT_EQ(st->refs, count("SELECT COUNT(*) FROM refs"));
    // Unresolved references, and images whose file is not there.
    std::size_t missing_images = 0;
    {
        auto [rows, rc] = sh("sqlite3 -separator '\t' " + db_ + " " +
                             quote("SELECT b.page_id, r.target FROM refs r JOIN blocks b ON b.id = r.src_block "
                                   "WHERE r.kind = 'media' AND r.resolved = 1"));
        std::istringstream in(rows);
        for (std::string line; std::getline(in, line);) {
            const auto tab = line.find('\t');
            if (tab == std::string::npos) continue;
            const fs::path page(line.substr(0, tab));
            const std::string target = line.substr(tab + 1);
            if (target.find("://") != std::string::npos || target.starts_with("data:")) continue;
            std::error_code ec;
            // A target is tried beside its page first, then from the root: img/a.png on
            // pages/x/README.md means pages/x/img/a.png, then img/a.png. Either one is enough.
            if (!fs::exists(root_ / page.parent_path() / target, ec) && !fs::exists(root_ / target, ec)) ++missing_images;
        }
    }
    EXPECT_EQ(st->dead_refs, count("SELECT COUNT(*) FROM refs WHERE resolved = 0") + missing_images);
    EXPECT_EQ(st->generic, count("SELECT COUNT(*) FROM pages WHERE kind = 'page'"));
    // Guards against a machine with few Markdown documents, where the comparisons above would
    // agree on next to nothing.
    EXPECT_GT(st->pages, 100u);

    // Backlinks of the block: every mention grep finds in the files.
    auto lines = [&](const std::string& needle) {
        // With -o each match gets a line of its own, so two mentions on one line count twice; -F
        // keeps the brackets and the caret literal.
        auto [out, rc] = sh("grep -rFo --include='*.md' " + quote(needle) + " " + quote(root_.string()) + " | wc -l");
        return std::stoul(out);
    };
    auto back = ix_->backlinks("b-targ0001");
    ASSERT_TRUE(back.has_value());
    // The second pattern begins at the #, so it finds the plain link and the embed alike: 2 + 2 =
    // 4.
    EXPECT_EQ(back->size(), lines("((b-targ0001))") + lines("#^b-targ0001]]"));
    auto page_back = ix_->backlinks("target");
    ASSERT_TRUE(page_back.has_value());
    EXPECT_EQ(page_back->size(), lines("[[target]]"));

    // The whole health report completes on these files.
    auto health = ix_->health();
    ASSERT_TRUE(health.has_value()) << health.error().display();
    // The list holds the missing images too, not just the rows with resolved = 0.
    EXPECT_EQ(health->dead_refs.size(), st->dead_refs);
    for (const auto& d : health->duplicate_anchors) EXPECT_GE(d.locations.size(), 2u);
}

}  // namespace wiki_query_realworld_test

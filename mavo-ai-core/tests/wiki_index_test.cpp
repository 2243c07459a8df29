/*
 * Exercises the wiki index against real files and a real SQLite database in a temporary folder.
 * The usual path is to write pages under the root, feed them in through upsert_page, scan or
 * reindex_full, then check the result through the read calls or by plain SQL on a pooled
 * connection. Reference resolution is tested by comparison: the stored flags must equal those of a
 * whole-index pass that is rolled back. Some tests go round the index and change the database file
 * with a raw sqlite3 handle, and these close the index first, so that the next open meets the
 * changed file. Others hold connections or run threads to check waiting and concurrent writes.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_ai_core/wiki/paths.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace w = mavo_ai_core::wiki;
namespace fs = std::filesystem;

namespace wiki_index_test {

// The index is opened by the first call of ix(), not by SetUp, so a test can put files under
// root_, or a prepared .index folder, before the database is opened.
class WikiIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tarnel_testsupport::temp_folder("wiki-index-");
    }
    // The index goes first, so that its database is closed before its folder is deleted. The
    // permissions are put back because ScanCountsAndSkips may stop early with that folder
    // unreadable, and remove_all could then not descend into it. The error_code overloads keep the
    // missing folder in the other tests from throwing.
    void TearDown() override {
        ix_.reset();
        std::error_code ec;
        fs::permissions(root_ / "pages" / "locked", fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }
    // Binary mode keeps the bytes as given, which matters for the test with invalid UTF-8. The
    // missing parent folders are made on the way.
    void write(const std::string& id, const std::string& text) {
        fs::create_directories((root_ / id).parent_path());
        std::ofstream(root_ / id, std::ios::binary) << text;
    }
    // Opens on first use and again after ix_.reset(), which is how the version 4 test makes the
    // migration run. The lazy assignment has no lock, so a test with threads has to call this once
    // before it starts them.
    w::WikiIndex& ix() {
        if (!ix_) {
            auto r = w::WikiIndex::open(root_);
            EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
            ix_ = *r;
        }
        return *ix_;
    }
    // Gives the first column of the first row. The result is -1 when there is no row or the step
    // fails, so a check for 0, such as on the resolved flag of 'ghost', cannot pass because the
    // row is missing.
    std::int64_t count(const std::string& sql) {
        auto c = ix().connection();
        auto s = (*c)->prepare(sql);
        EXPECT_TRUE(s.has_value()) << sql;
        auto row = s->step();
        return (row && *row) ? s->int64(0) : -1;
    }
    // id -> resolved for every ref.
    std::map<std::int64_t, std::int64_t> flags() {
        std::map<std::int64_t, std::int64_t> out;
        auto c = ix().connection();
        auto s = (*c)->prepare("SELECT id, resolved FROM refs");
        while (true) {
            auto row = s->step();
            if (!row || !*row) break;
            out[s->int64(0)] = s->int64(1);
        }
        return out;
    }
    // The flags the whole-index pass gives, computed in a transaction that
    // is rolled back.
    std::map<std::int64_t, std::int64_t> full_pass_flags() {
        // The pass and the read share one connection, because its changes are uncommitted and
        // other connections would not see them. The rollback matters as much: if the pass were
        // kept, it would repair wrong flags and later comparisons in the same test would prove
        // nothing about the incremental path.
        std::map<std::int64_t, std::int64_t> out;
        auto c = ix().connection();
        EXPECT_TRUE((*c)->exec("BEGIN").has_value());
        EXPECT_TRUE(w::WikiIndex::resolve_refs(**c).has_value());
        {
            // The inner scope ends the statement before the ROLLBACK below.
            auto s = (*c)->prepare("SELECT id, resolved FROM refs");
            while (true) {
                auto row = s->step();
                if (!row || !*row) break;
                out[s->int64(0)] = s->int64(1);
            }
        }
        EXPECT_TRUE((*c)->exec("ROLLBACK").has_value());
        return out;
    }
    fs::path root_;
    std::shared_ptr<w::WikiIndex> ix_;
};

TEST_F(WikiIndexTest, OpenCreatesSchemaVersion7) {
    // The test creates neither a nor b, so open has to make the whole path itself.
    fs::path nested = root_ / "a" / "b";
    auto r = w::WikiIndex::open(nested);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto c = (*r)->connection();
    for (auto [key, want] : std::vector<std::pair<std::string, std::string>>{{"schema_version", "7"},
                                                                             {"wiki_root", nested.string()}}) {
        auto s = (*c)->prepare("SELECT value FROM meta WHERE key = ?");
        s->bind(1, key);
        ASSERT_TRUE(*s->step());
        EXPECT_EQ(s->text(0), want);
    }
    // In LIKE the underscore stands for any one character, but SQLite's automatic indexes begin
    // with sqlite_autoindex_ and still stay out of the count. A schema change that adds or drops
    // an idx_ index has to change this number too.
    auto n = (*c)->prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'");
    ASSERT_TRUE(*n->step());
    EXPECT_EQ(n->int64(0), 21);
    auto t = (*c)->prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'");
    ASSERT_TRUE(*t->step());
    EXPECT_EQ(t->int64(0), 9);  // three each for the word, trigram and punctuation tables
}

TEST_F(WikiIndexTest, IndexFilesArePrivateWhateverTheUmask) {
    // With this umask a new folder would get 0777 & ~022 = 0755 and a new file 0644, so the 0700
    // and 0600 expected below can only come from the index code setting them.
    const mode_t old = ::umask(022);
    fs::path wiki = root_ / "w";
    {
        auto r = w::WikiIndex::open(wiki);
        ::umask(old);
        // The umask belongs to the whole process, so it is put back before this check, which may
        // leave the test early.
        ASSERT_TRUE(r.has_value()) << r.error().display();
        auto c = (*r)->connection();
        ASSERT_TRUE(c.has_value());
        // A write gives SQLite a reason to have its side files on disk. The connection stays held
        // during the checks, since closing the last one normally removes the -wal and -shm files;
        // the loop still tolerates their absence.
        ASSERT_TRUE((*c)->exec("CREATE TABLE IF NOT EXISTS probe (x); INSERT INTO probe VALUES (1);").has_value());
        auto mode = [](const fs::path& p) {
            struct stat st {};
            EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
            return st.st_mode & 0777;
        };
        EXPECT_EQ(mode(wiki / ".index"), 0700u);
        for (const char* name : {"wiki.db", "wiki.db-wal", "wiki.db-shm"})
            if (fs::exists(wiki / ".index" / name)) EXPECT_EQ(mode(wiki / ".index" / name), 0600u) << name;
        // The pages' own folder is the user's: it keeps the umask.
        EXPECT_EQ(mode(wiki), 0755u);
    }
}

// A current database is made first and then relabelled as older, so the migrations meet a file
// that already has later columns. From version 3 this works; from 0 it has to fail.
TEST_F(WikiIndexTest, MigrationsFromOlderVersions) {
    fs::create_directories(root_ / ".index");
    const auto db = (root_ / ".index" / "wiki.db").string();
    {
        auto r = w::WikiIndex::open(root_);
        ASSERT_TRUE(r.has_value());
    }
    // Writes through its own handle while no index is open. Dropping the two workflow tables lets
    // the version 3 case show that the migrations make them again, as without the drop they would
    // be there from the first open.
    auto set_version = [&](const char* v) {
        sqlite3* h = nullptr;
        sqlite3_open(db.c_str(), &h);
        std::string sql = std::string("UPDATE meta SET value = '") + v + "' WHERE key = 'schema_version';"
                          "DROP TABLE IF EXISTS wiki_workflow_events; DROP TABLE IF EXISTS wiki_workflow_tasks;";
        sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(h);
    };
    set_version("3");
    {
        auto r = w::WikiIndex::open(root_);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        auto c = (*r)->connection();
        auto s = (*c)->prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = 'wiki_workflow_tasks'");
        ASSERT_TRUE(*s->step());
        EXPECT_EQ(s->int64(0), 1);
    }
    // A version that is no number counts as 0: migration 2 then fails on
    // the column that is already there, and the version stays at 1.
    for (const char* bad : {"abc", "", "-", "+"}) {
        set_version(bad);
        auto r = w::WikiIndex::open(root_);
        ASSERT_FALSE(r.has_value()) << bad;
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        // Whatever text follows the column name is left free.
        EXPECT_EQ(r.error().display().rfind("schema migration failed: migration 2 failed: duplicate column name: media_path", 0), 0u)
            << r.error().display();
        sqlite3* h = nullptr;
        sqlite3_open(db.c_str(), &h);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h, "SELECT value FROM meta WHERE key='schema_version'", -1, &st, nullptr);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        // The value went from the bad text to 1, so the step of migration 1 was stored even though
        // migration 2 failed after it. The next round overwrites it with another bad value.
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "1");
        sqlite3_finalize(st);
        sqlite3_close(h);
    }
    // The same file opens again once its version is right, so the failed attempts did not leave it
    // unusable.
    set_version("7");
    EXPECT_TRUE(w::WikiIndex::open(root_).has_value());
}

TEST_F(WikiIndexTest, AVersion4FileGetsTheCoveringIndexesAndKeepsItsPages) {
    write("pages/a.md", "# A\n\nfilter words #tag3\nstatus:: draft\n");
    ASSERT_TRUE(ix().scan().has_value());
    // Closes the index so that the file can be altered from outside. The next ix() call, made by
    // the search below, opens it again and runs the migration.
    ix_.reset();
    const auto db = (root_ / ".index" / "wiki.db").string();
    auto columns = [&](const char* index) {
        sqlite3* h = nullptr;
        sqlite3_open(db.c_str(), &h);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h, (std::string("PRAGMA index_info(") + index + ")").c_str(), -1, &st, nullptr);
        std::string out;
        while (sqlite3_step(st) == SQLITE_ROW) out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 2))) + " ";
        sqlite3_finalize(st);
        sqlite3_close(h);
        return out;
    };
    EXPECT_EQ(columns("idx_refs_target"), "target kind src_block ");
    EXPECT_EQ(columns("idx_props_key_value"), "key value block_id ");
    {
        // The file as the version before wrote it.
        sqlite3* h = nullptr;
        sqlite3_open(db.c_str(), &h);
        ASSERT_EQ(sqlite3_exec(h,
                               "DROP INDEX idx_refs_target; CREATE INDEX idx_refs_target ON refs(target);"
                               "DROP INDEX idx_props_key_value; CREATE INDEX idx_props_key_value ON properties(key, value);"
                               "UPDATE meta SET value = '4' WHERE key = 'schema_version';",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(h);
    }
    // Confirms that the downgrade took effect, as otherwise the checks after the migration would
    // pass without it having done anything.
    EXPECT_EQ(columns("idx_refs_target"), "target ");
    // The word, the tag and the property all sit in the paragraph under the heading, so a single
    // hit shows the three filters working together on the migrated file. No scan is made after the
    // reopen, so the hit also proves that the old rows were kept.
    w::SearchQuery q;
    q.fts = "words";
    q.tags = std::vector<std::string>{"tag3"};
    q.property = w::PropertyFilter{"status", "draft"};
    auto hits = ix().search(q);
    ASSERT_TRUE(hits.has_value()) << hits.error().display();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->at(0).block.page_id, "pages/a.md");
    EXPECT_EQ(count("SELECT value FROM meta WHERE key = 'schema_version'"), 7);
    EXPECT_EQ(columns("idx_refs_target"), "target kind src_block ");
    EXPECT_EQ(columns("idx_props_key_value"), "key value block_id ");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pages"), 1);
}

TEST_F(WikiIndexTest, NotADatabaseIsAClearErrorAndLeftUntouched) {
    fs::create_directories(root_ / ".index");
    // The bytes do not begin with SQLite's header string, so SQLite refuses the file on first
    // reading it. Comparing the full content afterwards shows that open did not replace, shorten
    // or extend what it could not read.
    const std::string junk(5000, 'x');
    write(".index/wiki.db", junk);
    auto r = w::WikiIndex::open(root_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "other: pool init: timed out waiting for connection: file is not a database");
    std::ifstream in(root_ / ".index" / "wiki.db", std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(back, junk);
}

TEST_F(WikiIndexTest, IngestRowsTargetsAndUnchanged) {
    write("pages/foo.md", "# Foo\n\nA ((b-abc12345)) [[bar]] [[bar.md]] [[notes/bar]] [[bar#Intro]] [[bar#^b-abc12345]] "
                          "[[#^b-abc12345]] [[#Intro]] ![[bar]] ![[bar#^b-abc12345]] #project #alpha\n");
    auto r = ix().upsert_page(root_ / "pages/foo.md");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_TRUE(std::holds_alternative<w::UpsertUpdated>(*r));
    // The blocks are the heading and the one paragraph. Neither ends in an anchor of its own,
    // since the ^b- forms in the text are inside links, which is why has_unanchored_blocks is set.
    EXPECT_EQ(std::get<w::UpsertUpdated>(*r).blocks, 2u);
    auto page = ix().get_page("pages/foo.md");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->title, "Foo");
    EXPECT_EQ(page->kind, w::PageKind::Page);
    EXPECT_TRUE(page->frontmatter.is_null());
    EXPECT_TRUE(page->has_unanchored_blocks);
    auto c = ix().connection();
    auto s = (*c)->prepare("SELECT target FROM refs ORDER BY src_offset");
    std::vector<std::string> targets;
    while (*s->step()) targets.push_back(s->text(0));
    // Ordering by offset makes this list follow the text. A bare name loses its .md, so [[bar]]
    // and [[bar.md]] share a target, while a name with a folder gains it: [[notes/bar]] becomes
    // notes/bar.md. References with no page part get the id of the page they stand on, so
    // [[#Intro]] becomes pages/foo.md#Intro. Embeds are stored like links, and tags lose the #
    // sign.
    EXPECT_EQ(targets, (std::vector<std::string>{"pages/foo.md#b-abc12345", "bar", "bar", "notes/bar.md", "bar#Intro",
                                                 "bar#b-abc12345", "pages/foo.md#b-abc12345", "pages/foo.md#Intro",
                                                 "bar", "bar#b-abc12345", "project", "alpha"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM fts WHERE tags = 'project alpha'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE created_at = " + std::to_string(page->indexed_at)), 2);
    auto again = ix().upsert_page(root_ / "pages/foo.md");
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(std::holds_alternative<w::UpsertUnchanged>(*again));
    // The unchanged result must come without a write: a new indexed_at would mean the page had
    // been ingested again.
    EXPECT_EQ(ix().get_page("pages/foo.md")->indexed_at, page->indexed_at);

    write("empty.md", "");
    write("Pages/x.md", "x");
    write("notes.txt", "x");
    write("raw/deep/Notes.MD", "bad \xff utf8");
    ASSERT_TRUE(ix().upsert_page(root_ / "empty.md").has_value());
    // With no heading to take a title from, the file name without its extension is used. A page
    // outside the known folders has no kind, whereas Pages/x.md below gets one although its folder
    // is in different case.
    EXPECT_EQ(ix().get_page("empty.md")->title, "empty");
    EXPECT_FALSE(ix().get_page("empty.md")->kind);
    ASSERT_TRUE(ix().upsert_page(root_ / "Pages/x.md").has_value());
    EXPECT_EQ(ix().get_page("Pages/x.md")->kind, w::PageKind::Page);
    // A file that is not markdown is no error. It is reported as unchanged and gets no row, as the
    // lookup after it shows.
    EXPECT_TRUE(std::holds_alternative<w::UpsertUnchanged>(*ix().upsert_page(root_ / "notes.txt")));
    EXPECT_EQ(ix().get_page("notes.txt").error().display(), "page not found: notes.txt");
    ASSERT_TRUE(ix().upsert_page(root_ / "raw/deep/Notes.MD").has_value());
    auto bad = ix().outline("raw/deep/Notes.MD");
    ASSERT_EQ(bad->children.size(), 1u);
    // The byte 0xff cannot occur in UTF-8 and is stored as the replacement character U+FFFD, which
    // is ef bf bd in UTF-8. The upper-case .MD extension is accepted as markdown.
    EXPECT_EQ(bad->children[0].block.content, "bad \xef\xbf\xbd utf8");
    // A path that is not on disk is reported as removed even if it was never indexed, so a caller
    // can pass on a deletion without first checking the index.
    EXPECT_TRUE(std::holds_alternative<w::UpsertRemoved>(*ix().upsert_page(root_ / "pages/never.md")));
    // This path does not exist either, but the root check wins: the answer is an error and not a
    // removal.
    EXPECT_EQ(ix().upsert_page(fs::path("/elsewhere/x.md")).error().display(), "path outside wiki root: /elsewhere/x.md");
}

TEST_F(WikiIndexTest, ACopiedPageOrARepeatedAnchorIsIndexedWithTheDuplicateNoted) {
    // Gives one page id for each hit, in the order of the search, so a page with two matching
    // blocks would appear twice.
    auto found = [&](const std::string& word) {
        w::SearchQuery q;
        q.fts = word;
        auto hits = ix().search(q);
        EXPECT_TRUE(hits.has_value()) << (hits ? "" : hits.error().display());
        std::vector<std::string> pages;
        if (hits)
            for (const auto& h : *hits) pages.push_back(h.block.page_id);
        return pages;
    };
    auto listed = [&](const std::string& id) {
        auto pages = ix().list_pages();
        EXPECT_TRUE(pages.has_value());
        return pages && std::any_of(pages->begin(), pages->end(), [&](const w::Page& p) { return p.id == id; });
    };
    // A page repeating its own anchor: the first keeps it, the page is
    // indexed whole and says which anchor repeats.
    write("pages/a.md", "one ^b-aaaaaaaa\n");
    ASSERT_TRUE(ix().upsert_page(root_ / "pages/a.md").has_value());
    write("pages/a.md", "one ^b-aaaaaaaa\n\ntwo tortoise ^b-aaaaaaaa\n");
    auto r = ix().upsert_page(root_ / "pages/a.md");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE page_id = 'pages/a.md'"), 2);
    EXPECT_EQ(ix().get_block("b-aaaaaaaa", false)->content, "one");
    EXPECT_EQ(found("tortoise"), std::vector<std::string>{"pages/a.md"});
    auto a = ix().get_page("pages/a.md");
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(a->parse_error.has_value());
    EXPECT_NE(a->parse_error->find("duplicate anchor ^b-aaaaaaaa on line 3 (repeated on this page)"), std::string::npos)
        << *a->parse_error;

    // A copy of another page: listed and searchable, the anchor stays with
    // the page that had it, the copy's block under an id that a rewrite keeps.
    write("pages/b.md", "other hedgehog ^b-aaaaaaaa\n");
    ASSERT_TRUE(ix().upsert_page(root_ / "pages/b.md").has_value());
    EXPECT_TRUE(listed("pages/b.md"));
    EXPECT_EQ(found("hedgehog"), std::vector<std::string>{"pages/b.md"});
    EXPECT_EQ(ix().get_block("b-aaaaaaaa", false)->page_id, "pages/a.md");
    auto b = ix().get_page("pages/b.md");
    ASSERT_TRUE(b->parse_error.has_value());
    EXPECT_NE(b->parse_error->find("also on pages/a.md"), std::string::npos) << *b->parse_error;
    auto health = ix().health();
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->duplicate_anchors.size(), 1u);
    const auto copy_id = [&] {
        auto c = ix().connection();
        auto s = (*c)->prepare("SELECT id FROM blocks WHERE page_id = 'pages/b.md'");
        EXPECT_TRUE(s.has_value() && *s->step());
        return s->text(0);
    };
    const std::string first = copy_id();
    // The added paragraph changes the content, so the page really is ingested again and not
    // answered as unchanged.
    write("pages/b.md", "other hedgehog ^b-aaaaaaaa\n\nmore\n");
    ASSERT_TRUE(ix().upsert_page(root_ / "pages/b.md").has_value());
    EXPECT_EQ(copy_id(), first);

    // Once the original is gone, a scan gives the copy its anchor back.
    fs::remove(root_ / "pages/a.md");
    ASSERT_TRUE(ix().scan().has_value());
    auto back = ix().get_block("b-aaaaaaaa", false);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(back->page_id, "pages/b.md");
    EXPECT_FALSE(ix().get_page("pages/b.md")->parse_error.has_value());
    // A full rebuild keeps both pages of a copy as well.
    write("pages/c.md", "other hedgehog ^b-aaaaaaaa\n");
    auto full = ix().reindex_full();
    ASSERT_TRUE(full.has_value()) << full.error().display();
    EXPECT_EQ(full->errors, 0u);
    EXPECT_TRUE(listed("pages/b.md"));
    EXPECT_TRUE(listed("pages/c.md"));
    EXPECT_EQ(found("hedgehog").size(), 2u);
}

TEST_F(WikiIndexTest, AFullRebuildLetsWritersInAndShowsItsCounts) {
    // The number has to be large enough for the rebuild to be still running after both writes
    // below; with few pages it could finish first and the check on done and total would fail.
    constexpr int kPages = 2000;
    for (int i = 0; i < kPages; ++i)
        write("pages/p" + std::to_string(i) + ".md", "# P" + std::to_string(i) + "\n\n- one [[p" +
                                                         std::to_string((i + 1) % kPages) + "]] #tag\n- two\n");
    ASSERT_TRUE(ix().scan().has_value());
    // Written after the scan, so it is unknown to the index when the rebuild starts and makes the
    // expected total 2001.
    write("pages/new.md", "# New\n\nfresh words\n");
    // The rebuild thread assigns this, and it is read only after the join.
    std::expected<w::ScanResult, w::WikiError> full;
    std::thread rebuild([&] { full = ix().reindex_full(); });
    w::IndexProgress p;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits until the rebuild has finished at least one page, so that the writes below fall in the
    // middle of it. The deadline turns a rebuild that never shows progress into failed checks and
    // not an endless loop.
    while (!((p = ix().progress()).running && p.done > 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(p.phase, "reindex");
    EXPECT_EQ(p.total, kPages + 1u);
    // A page ingest and a write of rows the ingest does not own (block
    // metadata, workflow records) both get in while the rebuild runs.
    auto up = ix().upsert_page(root_ / "pages/new.md");
    ASSERT_TRUE(up.has_value()) << up.error().display();
    {
        auto c = ix().connection();
        ASSERT_TRUE(c.has_value());
        // BEGIN IMMEDIATE asks for the write lock at once, so it gets through only if the rebuild
        // gives that lock up between its own writes.
        auto r = (*c)->exec("BEGIN IMMEDIATE; INSERT OR REPLACE INTO meta (key, value) VALUES ('probe', '1'); COMMIT;");
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    }
    const auto after = ix().progress();
    EXPECT_TRUE(after.running && after.done < after.total) << "the writes waited for the whole rebuild";
    rebuild.join();
    ASSERT_TRUE(full.has_value()) << full.error().display();
    // All 2001 pages count as updated, including those whose text is the same as before: a rebuild
    // does not skip unchanged content as a scan does.
    EXPECT_EQ(full->updated, kPages + 1u);
    EXPECT_EQ(full->errors, 0u);
    EXPECT_FALSE(ix().progress().running);
    w::SearchQuery q;
    q.fts = "fresh";
    auto hits = ix().search(q);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->at(0).block.page_id, "pages/new.md");
    // A page ingested during the rebuild could end up with its search rows doubled or lost, and
    // then these two counts would differ.
    EXPECT_EQ(count("SELECT COUNT(*) FROM fts"), count("SELECT COUNT(*) FROM blocks"));
}

TEST_F(WikiIndexTest, MetadataHistoryAndNoteSurviveRewrites) {
    write("pages/a.md", "keep ^b-keep1234\n\ngone ^b-gone1234\n");
    ASSERT_TRUE(ix().upsert_page(root_ / "pages/a.md").has_value());
    {
        auto c = ix().connection();
        // These rows cannot be derived from the page text, so an ingest that deletes and reinserts
        // blocks has to carry them over by block id. One block stays in the next version of the
        // page and the other goes, to show both outcomes.
        ASSERT_TRUE((*c)->exec(
            "INSERT INTO block_meta (block_id, source, confidence, verification, created_at) VALUES "
            "('b-keep1234', 'llm_generated', 0.1, 'approved', 7), ('b-gone1234', 'user_created', NULL, 'flagged', 8);"
            "INSERT INTO review_history (block_id, from_verification, to_verification, reviewed_at, note, created_at) "
            "VALUES ('b-keep1234', NULL, 'approved', 5, 'ok', 5);"
            "INSERT INTO properties (block_id, key, value) VALUES ('b-keep1234', 'review_note', 'looks right');").has_value());
    }
    auto before = ix().get_block("b-keep1234", false);
    write("pages/a.md", "keep ^b-keep1234\n\nnew text\n");
    ASSERT_TRUE(ix().upsert_page(root_ / "pages/a.md").has_value());
    auto after = ix().get_block("b-keep1234", false);
    ASSERT_TRUE(after.has_value());
    ASSERT_TRUE(after->meta.has_value());
    EXPECT_EQ(*after->meta, *before->meta);
    EXPECT_EQ(after->properties, (std::vector<w::Property>{{"review_note", "looks right"}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM review_history WHERE block_id = 'b-keep1234' AND note = 'ok'"), 1);
    // Two rows went in. The one for b-gone1234 has to go with its block, so that metadata is not
    // left for a block that no longer exists.
    EXPECT_EQ(count("SELECT COUNT(*) FROM block_meta"), 1);
    // A full rebuild keeps them too.
    auto full = ix().reindex_full();
    ASSERT_TRUE(full.has_value()) << full.error().display();
    EXPECT_EQ(full->updated, 1u);
    EXPECT_EQ(*ix().get_block("b-keep1234", false)->meta, *before->meta);
    EXPECT_EQ(count("SELECT COUNT(*) FROM review_history"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM properties WHERE key = 'review_note'"), 1);
}

TEST_F(WikiIndexTest, ResolutionFollowsChangesAndMatchesFullPass) {
    // The page holds one reference of each sort: by file name, by title, by path, by anchor, a
    // page embed, a block embed, one without a target, and a tag. The tag and the block embed
    // count as resolved, while the embed of a whole page does not, which gives the two unresolved
    // rows checked below.
    write("pages/a.md", "# A\n\n[[b]] [[B title]] [[notes/c]] ((b-bbbbbbbb)) ![[b]] ![[b#^b-bbbbbbbb]] [[ghost]] #t\n");
    write("pages/b.md", "---\ntitle: B title\n---\nbody ^b-bbbbbbbb\n");
    write("notes/c.md", "c [[a]]\n");
    auto scan = ix().scan();
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->updated, 3u);
    EXPECT_EQ(flags(), full_pass_flags());
    EXPECT_EQ(count("SELECT COUNT(*) FROM refs WHERE resolved = 0"), 2);  // ![[b]] and [[ghost]]
    // pages/a.md is not ingested again here. Adding the new page alone has to set the flag on a
    // reference stored for another page.
    write("pages/ghost.md", "boo");
    ASSERT_TRUE(ix().upsert_page(root_ / "pages/ghost.md").has_value());
    EXPECT_EQ(count("SELECT resolved FROM refs WHERE target = 'ghost'"), 1);
    EXPECT_EQ(flags(), full_pass_flags());
    // Removing the block turns its references unresolved in the same step.
    write("pages/b.md", "---\ntitle: Other\n---\nbody\n");
    ASSERT_TRUE(ix().upsert_page(root_ / "pages/b.md").has_value());
    EXPECT_EQ(flags(), full_pass_flags());
    // A deleted page found by the scan's clean-up is resolved away too.
    fs::remove(root_ / "notes/c.md");
    fs::remove(root_ / "pages/ghost.md");
    auto s2 = ix().scan();
    ASSERT_TRUE(s2.has_value());
    EXPECT_EQ(s2->deleted, 2u);
    EXPECT_EQ(count("SELECT resolved FROM refs WHERE target = 'ghost'"), 0);
    // The link was written as [[notes/c]] and is stored with .md added, so the query has to use
    // the stored form.
    EXPECT_EQ(count("SELECT resolved FROM refs WHERE target = 'notes/c.md'"), 0);
    EXPECT_EQ(flags(), full_pass_flags());
}

// The flags are compared after each of the 60 changes, so a failure names the first round in which
// the incremental update and the full pass part.
TEST_F(WikiIndexTest, RandomChangesAgreeWithFullPass) {
    // The fixed seed makes each run produce the same changes, so a failing round can be repeated.
    // The multiplication wraps modulo 2^64 by design, and the shift uses the high bits because the
    // low bits of such a generator repeat after short periods.
    std::uint64_t state = 99;
    auto rnd = [&](std::size_t n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>(state >> 33) % n;
    };
    const std::vector<std::string> ids = {"pages/a.md", "pages/b.md", "concepts/c.md", "notes/d.md", "e.md"};
    // The mix covers file names, a path, a name in other case, a title that pages gain and lose,
    // and one name that fits no page.
    const std::vector<std::string> names = {"a", "b", "c", "notes/d", "e", "E", "Title1", "nothing"};
    const std::vector<std::string> anchors = {"b-aaaaaaaa", "b-bbbbbbbb", "b-cccccccc", "b-dddddddd", "b-eeeeeeee", "b-ffffffff"};
    for (int round = 0; round < 60; ++round) {
        const std::string& id = ids[rnd(ids.size())];
        // About one round in five deletes. The file may already be absent, which remove accepts,
        // and upsert_page then has to succeed on a missing path.
        if (rnd(5) == 0) {
            fs::remove(root_ / id);
            ASSERT_TRUE(ix().upsert_page(root_ / id).has_value());
        } else {
            std::string text = rnd(2) ? "---\ntitle: Title" + std::to_string(rnd(2)) + "\n---\n" : "";
            for (int k = 0; k < 3; ++k) {
                // Cuts the last letter and puts a digit from 0 to 2 in its place, so b-aaaaaaaa
                // becomes for example b-aaaaaaa1. These ids have the same shape as the ones the
                // pages define below, so a reference may or may not hit.
                auto any_anchor = [&] { return anchors[rnd(anchors.size())].substr(0, 9) + std::to_string(rnd(3)); };
                text += "line [[" + names[rnd(names.size())] + "]] ((" + any_anchor() + ")) ![[x#^" + any_anchor() + "]]";
                // Each anchor is owned by one page so the ingest never clashes.
                if (rnd(2)) text += " ^" + anchors[(&id - &ids[0]) % anchors.size()].substr(0, 9) + std::to_string(k);
                text += "\n\n";
            }
            write(id, text);
            auto r = ix().upsert_page(root_ / id);
            ASSERT_TRUE(r.has_value()) << r.error().display();
        }
        ASSERT_EQ(flags(), full_pass_flags()) << "round " << round;
    }
}

TEST_F(WikiIndexTest, ScanCountsAndSkips) {
    write("pages/a.md", "a");
    // From here on come the names a scan must pass over: a file in the index's own folder, a wrong
    // last extension, a bare extension without a name, and a folder that looks like a page. Of the
    // files written before the scan, pages/a.md and A.MD are the two that count.
    write(".index/x.md", "hidden");
    write("a.md.txt", "x");
    write(".md", "x");
    fs::create_directories(root_ / "x.md");
    write("A.MD", "upper");
    // On POSIX a backslash is an ordinary character, so this is one oddly named file directly in
    // pages. Read with backslashes as separators, its id would lead out of the root, so it must
    // not become a page.
    write("pages/..\\..\\evil.md", "escape");
    auto r = ix().scan();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->scanned, 2u);
    EXPECT_EQ(r->updated, 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE id LIKE '%evil%'"), 0);
    auto again = ix().scan();
    EXPECT_EQ(again->unchanged, 2u);
    EXPECT_EQ(again->updated, 0u);

    // A folder that cannot be read keeps its pages.
    write("pages/locked/p.md", "p");
    ASSERT_EQ(ix().scan()->updated, 1u);
    // Permission bits do not stop the superuser, who would read the folder anyway, so this part
    // has no meaning there.
    if (::geteuid() != 0) {
        fs::permissions(root_ / "pages" / "locked", fs::perms::none);
        auto s = ix().scan();
        ASSERT_TRUE(s.has_value());
        // A folder that cannot be listed looks as if its files were gone. Treating that as a
        // deletion would drop the page's rows although the file is still on disk.
        EXPECT_EQ(s->deleted, 0u);
        EXPECT_TRUE(ix().get_page("pages/locked/p.md").has_value());
        fs::permissions(root_ / "pages" / "locked", fs::perms::owner_all);
    }
    // An empty root deletes every page.
    fs::remove_all(root_ / "pages");
    fs::remove(root_ / "A.MD");
    auto empty = ix().scan();
    EXPECT_EQ(empty->scanned, 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pages"), 0);
}

TEST_F(WikiIndexTest, ReadsAndOutline) {
    write("pages/o.md", "# H1\n\npara\n\n# H2\n\n- a\n  - a1\n  - a2\n- b\n  - b1\n");
    ASSERT_TRUE(ix().scan().has_value());
    auto o = ix().outline("pages/o.md");
    ASSERT_TRUE(o.has_value());
    // The top node stands for the page: it carries the title and an empty id, and the block of the
    // heading H1 is a separate child beneath it, next to H2.
    EXPECT_EQ(o->block.content, "H1");
    EXPECT_EQ(o->block.id, "");
    ASSERT_EQ(o->children.size(), 2u);
    EXPECT_EQ(o->children[0].children.at(0).block.content, "para");
    const auto& h2 = o->children[1];
    ASSERT_EQ(h2.children.size(), 2u);
    EXPECT_EQ(h2.children[1].children.at(0).block.content, "b1");
    auto item = ix().get_block(h2.children[0].block.id, true);
    ASSERT_TRUE(item.has_value());
    ASSERT_EQ(item->children.size(), 2u);
    EXPECT_EQ(item->children[1].content, "a2");
    EXPECT_TRUE(ix().get_block(h2.children[0].block.id, false)->children.empty());
    EXPECT_EQ(ix().get_block("b-nothere1", true).error().display(), "block not found: b-nothere1");
    // An unknown page gives an empty node and not an error, unlike get_block with an unknown id
    // just above.
    auto none = ix().outline("pages/none.md");
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->block.content, "");
    EXPECT_TRUE(none->children.empty());
    write("pages/B.md", "b");
    ASSERT_TRUE(ix().scan().has_value());
    auto list = ix().list_pages();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, "pages/B.md");
    // The function says whether its first id comes before its second by position: y at 0 precedes
    // x at 2. An id missing from the table behaves like position 0, before x but not before y,
    // since 0 is not less than 0.
    std::unordered_map<std::string, w::Block> table;
    table["x"].position = 2;
    table["y"].position = 0;
    EXPECT_TRUE(w::index::outline_child_order(table, "y", "x"));
    EXPECT_TRUE(w::index::outline_child_order(table, "missing", "x"));
    EXPECT_FALSE(w::index::outline_child_order(table, "missing", "y"));
}

// An outline holds at most so many blocks and levels: the first blocks in
// page order, each with its parents, and the page's node says what is left
// out. Small bounds stand for the real ones.
TEST_F(WikiIndexTest, AnOutlineBeyondItsBoundsIsCutAndSaysSo) {
    // This gives ten blocks. With the page's node as level 0, H1 is on level 1, p0 and a on 2, a1
    // on 3, a2 on 4 and a3 on 5, deep enough for the limit of 3 levels to cut something.
    write("pages/o.md", "# H1\n\np0\n\n- a\n  - a1\n    - a2\n      - a3\n- b\n\np1\n\np2\n\np3\n");
    ASSERT_TRUE(ix().scan().has_value());
    auto whole = ix().outline("pages/o.md");
    ASSERT_TRUE(whole.has_value());
    EXPECT_FALSE(whole->block.note.has_value());
    std::vector<std::string> order;
    std::size_t deepest = 0;
    // Walks the tree with its own stack. Children are pushed in reverse so that the first is
    // popped first, which gives page order. The page's node has an empty id and is left out of the
    // list, so order holds real blocks alone.
    std::vector<std::pair<const w::BlockTreeNode*, std::size_t>> walk{{&*whole, 0}};
    while (!walk.empty()) {
        auto [n, d] = walk.back();
        walk.pop_back();
        if (!n->block.id.empty()) order.push_back(n->block.content);
        deepest = std::max(deepest, d);
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) walk.push_back({&*it, d + 1});
    }
    ASSERT_GE(order.size(), 10u);
    const std::size_t total = order.size();

    // Six blocks: the first six in page order, parents with their children.
    auto cut = ix().outline("pages/o.md", {6, 200});
    ASSERT_TRUE(cut.has_value());
    std::vector<std::string> kept;
    walk = {{&*cut, 0}};
    while (!walk.empty()) {
        auto [n, d] = walk.back();
        walk.pop_back();
        if (!n->block.id.empty()) kept.push_back(n->block.content);
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) walk.push_back({&*it, d + 1});
    }
    EXPECT_EQ(kept, std::vector<std::string>(order.begin(), order.begin() + 6));
    EXPECT_EQ(cut->block.content, "H1");
    EXPECT_EQ(cut->block.note.value_or(""),
              "the page has " + std::to_string(total) +
                  " blocks; the outline shows its first 6 in page order (read the page, or a block by its id, for "
                  "the rest)");

    // Three levels below the page's node: the deeper items are left out.
    auto shallow = ix().outline("pages/o.md", {1000, 3});
    ASSERT_TRUE(shallow.has_value());
    std::size_t levels = 0;
    walk = {{&*shallow, 0}};
    std::size_t count = 0;
    while (!walk.empty()) {
        auto [n, d] = walk.back();
        walk.pop_back();
        levels = std::max(levels, d);
        if (!n->block.id.empty()) ++count;
        // Order does not matter for a maximum and a count, so the children are pushed as they
        // come.
        for (const auto& k : n->children) walk.push_back({&k, d + 1});
    }
    EXPECT_EQ(levels, 3u);
    EXPECT_LT(count, total);
    EXPECT_EQ(shallow->block.note.value_or(""),
              "blocks deeper than 3 levels are left out (read the page, or a block by its id, for the rest)");
    EXPECT_GT(deepest, 3u);
}

TEST_F(WikiIndexTest, NinthCallerWaitsForTheWaitThenFails) {
    w::index::PoolOptions o;
    // Fixes the wait, so that the test knows the least time the failing call has to take.
    o.wait = std::chrono::milliseconds(300);
    auto r = w::WikiIndex::open(root_, o);
    ASSERT_TRUE(r.has_value());
    std::vector<w::index::PooledConnection> held;
    // Holding eight connections empties the pool, so the list_pages call below has to wait for a
    // ninth.
    for (int i = 0; i < 8; ++i) held.push_back(std::move(*(*r)->connection()));
    auto start = std::chrono::steady_clock::now();
    auto ninth = (*r)->list_pages();
    ASSERT_FALSE(ninth.has_value());
    EXPECT_EQ(ninth.error().display(), "pool error: timed out waiting for connection");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // One given back serves a waiting caller.
    std::thread giver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Destroying the held connection gives it back to the pool. That happens after about 50
        // ms, within the 300 ms the waiting call allows, and the main thread does not touch held
        // in the meantime.
        held.pop_back();
    });
    EXPECT_TRUE((*r)->list_pages().has_value());
    giver.join();
}

TEST_F(WikiIndexTest, ConcurrentIngestsAndReads) {
    for (int i = 0; i < 40; ++i) write("pages/p" + std::to_string(i) + ".md", "# P\n\n[[p0]] text " + std::to_string(i));
    // Opens the index here, before any thread exists, and the threads use this reference so that
    // none of them runs the lazy opening in ix().
    w::WikiIndex& index = ix();
    std::atomic<bool> done{false};
    std::atomic<int> read_errors{0};
    std::thread reader([&] {
        while (!done) {
            if (!index.list_pages()) ++read_errors;
            // The page may not be indexed yet when the reader starts. That is no read error,
            // because an outline of an unknown page succeeds with an empty node.
            if (!index.outline("pages/p1.md")) ++read_errors;
        }
    });
    // The scan may also come across twice.md, so up to three ingests of that page can overlap.
    std::thread scanner([&] { EXPECT_TRUE(index.scan().has_value()); });
    // Two ingests of one page at once: both finish, one set of rows stays.
    write("pages/twice.md", "twice ^b-twice123\n");
    std::thread t1([&] { EXPECT_TRUE(index.upsert_page(root_ / "pages/twice.md").has_value()); });
    std::thread t2([&] { EXPECT_TRUE(index.upsert_page(root_ / "pages/twice.md").has_value()); });
    t1.join();
    t2.join();
    scanner.join();
    // Set only after the writers have joined, so the reader keeps running alongside them until the
    // end.
    done = true;
    reader.join();
    EXPECT_EQ(read_errors, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE page_id = 'pages/twice.md'"), 1);
    EXPECT_EQ(flags(), full_pass_flags());
}

TEST_F(WikiIndexTest, PathChecks) {
    struct Case {
        const char* id;
        const char* error;  // nullptr: valid
    };
    // The extension counts in any case, but something has to stand before it, so .md alone is
    // refused. A drive prefix such as C: is refused along with .. and a leading slash.
    for (const Case& c : std::vector<Case>{{"pages/a.md", nullptr},
                                            {"./a.MD", nullptr},
                                            {"a.Md", nullptr},
                                            {"../a.md", "other: invalid page path: ../a.md"},
                                            {"/a.md", "other: invalid page path: /a.md"},
                                            {"C:a.md", "other: invalid page path: C:a.md"},
                                            {"pages/a.txt", "other: page must be a markdown file: pages/a.txt"},
                                            {"pages/a", "other: page must be a markdown file: pages/a"},
                                            {"", "other: page must be a markdown file: "},
                                            {".md", "other: page must be a markdown file: .md"}}) {
        auto r = w::validate_page_path(c.id);
        if (!c.error) EXPECT_TRUE(r.has_value()) << c.id;
        else EXPECT_EQ(r ? "" : r.error().display(), c.error) << c.id;
    }
    // Attachments are given relative to the page's folder and belong in a folder named after the
    // page: for pages/sub/note.md that is note.assets/. A path that repeats sub/ is therefore not
    // local, and a backslash counts as a separator.
    EXPECT_TRUE(w::validate_attachment_path("pages/sub/note.md", "note.assets/a.png").has_value());
    EXPECT_TRUE(w::validate_attachment_path("pages/sub/note.md", "note.assets\\a.png").has_value());
    EXPECT_EQ(w::validate_attachment_path("pages/sub/note.md", "sub/note.assets/a.png").error().display(),
              "other: attachment is not local to page: sub/note.assets/a.png");
    // The folder without a file name is not enough, and its name has to match the page's in case
    // as well.
    EXPECT_FALSE(w::validate_attachment_path("pages/note.md", "note.assets/").has_value());
    EXPECT_FALSE(w::validate_attachment_path("pages/note.md", "Note.assets/a.png").has_value());
    // The path starts with the right folder and would pass a plain prefix test, so the .. has to
    // be caught on its own and with its own message.
    EXPECT_EQ(w::validate_attachment_path("pages/note.md", "note.assets/../x").error().display(),
              "other: invalid attachment path: note.assets/../x");
    // Extra slashes at either end are accepted here, although validate_page_path refuses a leading
    // one. The second argument is the wording used in the error text.
    EXPECT_TRUE(w::validate_relative_path("//pages//", "wiki path").has_value());
    EXPECT_EQ(w::validate_relative_path("\\x", "wiki path").error().display(), "other: invalid wiki path: \\x");
    EXPECT_TRUE(w::is_safe_relative_path(""));
    EXPECT_TRUE(w::is_safe_relative_path("."));
    // Refused although it would reduce to b inside the root: a .. part is enough, wherever it
    // leads.
    EXPECT_FALSE(w::is_safe_relative_path("a/../b"));
    EXPECT_EQ(*w::index::page_id_for_path(root_, root_ / "pages" / "a.md"), "pages/a.md");
    // Appending an empty path adds a trailing separator to the root, which must not change the id.
    EXPECT_EQ(*w::index::page_id_for_path(root_ / "", root_ / "pages" / "a.md"), "pages/a.md");
    EXPECT_EQ(*w::index::page_id_for_path(root_, root_), "");
}

}  // namespace wiki_index_test

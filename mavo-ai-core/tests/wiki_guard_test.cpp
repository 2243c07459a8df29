// Paths that must not reach outside the page they name, database errors that
// must reach the caller, pages the index must not lose, and what the search
// must find.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "mavo_ai_core/wiki/ast.hpp"
#include "mavo_ai_core/wiki/import.hpp"
#include "mavo_ai_core/wiki/index/writeback.hpp"
#include "mavo_ai_core/wiki/operations.hpp"
#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/hash/blake3.hpp"
#include "tarnel_testsupport/small_disk.hpp"
#include "mavo_base/json/json.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace w = mavo_ai_core::wiki;
namespace wb = mavo_ai_core::wiki::writeback;
namespace fs = std::filesystem;

namespace wiki_guard_test {

class WikiGuard : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = tarnel_testsupport::temp_folder("wiki-guard-");
        root_ = base_ / "wiki";
        outside_ = base_ / "outside";
        fs::create_directories(root_ / "pages");
        fs::create_directories(outside_);
    }
    void TearDown() override {
        mavo_base::fs::detail::mid_write_hook() = nullptr;
        mavo_base::fs::detail::last_step_hook() = nullptr;
        ix_.reset();
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    w::WikiIndex& ix(w::index::PoolOptions o = {}) {
        if (!ix_) {
            auto r = w::WikiIndex::open(root_, o);
            EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
            ix_ = *r;
        }
        return *ix_;
    }
    std::vector<std::string> page_ids() {
        std::vector<std::string> out;
        auto pages = ix().list_pages();
        EXPECT_TRUE(pages.has_value());
        if (pages)
            for (const auto& p : *pages) out.push_back(p.id);
        return out;
    }
    std::vector<std::string> block_hits(w::UnifiedSearchQuery q) {
        auto r = ix().search_unified(q);
        EXPECT_TRUE(r.has_value()) << r.error().display();
        std::vector<std::string> out;
        if (r)
            for (const auto& h : r->blocks) out.push_back(h.block.id);
        return out;
    }
    // The index file turned back into what an older version wrote (`sql`
    // run on it, closed), to be opened again by the next ix().
    void make_older(const std::string& sql) {
        ix_.reset();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((root_ / ".index/wiki.db").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    // The ids of the blocks a search for `text` finds, sorted.
    std::vector<std::string> sorted_hits(const std::string& text) {
        w::UnifiedSearchQuery q;
        q.fts = text;
        q.include_pages = false;
        auto ids = block_hits(q);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    fs::path base_, root_, outside_;
    std::shared_ptr<w::WikiIndex> ix_;
};

TEST(WikiPathRules, ControlCharactersAreRefusedEverywhere) {
    const std::string nul(".index/wiki.db\0.md", 18);
    for (const std::string& id : {nul, std::string("pages/a\n.md"), std::string("pages/\x7f.md"),
                                  std::string("pages/pic.png\0.md", 17)}) {
        auto r = w::validate_page_path(id);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display().rfind("other: invalid page path: ", 0), 0u);
        // The message shows the character, never the raw byte.
        EXPECT_EQ(r.error().display().find('\0'), std::string::npos);
        EXPECT_FALSE(w::is_safe_relative_path(id));
        EXPECT_FALSE(w::validate_relative_path(id, "wiki path").has_value());
    }
    EXPECT_EQ(w::validate_page_path(nul).error().display(), "other: invalid page path: .index/wiki.db\\x00.md");
    EXPECT_FALSE(w::validate_attachment_path("pages/a.md", std::string("a.assets/x\0.png", 16)).has_value());
    EXPECT_TRUE(w::validate_page_path("pages/ünïcode tab-free.md").has_value());
}

TEST_F(WikiGuard, ANulInAPageIdLeavesTheDatabaseAlone) {
    write(root_ / "pages/a.md", "# A\n\nkept ^b-aaaaaaa1\n");
    ASSERT_TRUE(ix().scan().has_value());
    const fs::path db = root_ / ".index" / "wiki.db";
    const auto before = fs::file_size(db);
    auto r = wb::write_page(ix(), std::string(".index/wiki.db\0.md", 18), "# overwritten\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fs::file_size(db), before);
    ix_.reset();
    EXPECT_EQ(ix().get_block("b-aaaaaaa1", false)->content, "kept");
}

TEST_F(WikiGuard, NothingIsWrittenDeletedOrMovedThroughALinkOut) {
    fs::create_symlink(outside_, root_ / "pages" / "outdir");
    write(outside_ / "victim.md", "# theirs\n");
    write(root_ / "pages/mine.md", "# mine\n");
    write(outside_ / "secret.txt", "classified words\n");
    fs::create_symlink(outside_ / "secret.txt", root_ / "pages" / "leak.md");
    ASSERT_TRUE(ix().scan().has_value());

    auto wr = wb::write_page(ix(), "pages/outdir/pwn.md", "# pwn\n");
    ASSERT_FALSE(wr.has_value());
    EXPECT_EQ(wr.error().kind, w::WikiError::Kind::OutsideRoot);
    EXPECT_FALSE(fs::exists(outside_ / "pwn.md"));
    w::WriteBlockOp op;
    op.page = "pages/outdir/victim.md";
    op.content = "appended";
    EXPECT_FALSE(wb::write_block(ix(), op).has_value());
    EXPECT_FALSE(wb::delete_page(ix(), "pages/outdir/victim.md").has_value());
    EXPECT_EQ(read(outside_ / "victim.md"), "# theirs\n");
    EXPECT_FALSE(wb::rename_page(ix(), "pages/mine.md", "pages/outdir/mine.md").has_value());
    EXPECT_TRUE(fs::exists(root_ / "pages/mine.md"));
    EXPECT_FALSE(fs::exists(outside_ / "mine.md"));

    // The linked file's text is neither listed nor searchable.
    const auto ids = page_ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "pages/leak.md"), 0);
    w::UnifiedSearchQuery q;
    q.fts = "classified";
    EXPECT_TRUE(block_hits(q).empty());
    EXPECT_TRUE(fs::exists(outside_ / "secret.txt"));

    // A link that stays inside the wiki is followed as before.
    fs::create_directories(root_ / "concepts");
    fs::create_symlink(root_ / "concepts", root_ / "pages" / "inner");
    ASSERT_TRUE(wb::write_page(ix(), "pages/inner/ok.md", "# ok\n").has_value());
    EXPECT_TRUE(fs::exists(root_ / "concepts/ok.md"));
}

TEST_F(WikiGuard, ADotPartIsTheSamePage) {
    ASSERT_TRUE(wb::write_page(ix(), "pages/./dot.md", "# Dot\n").has_value());
    ASSERT_TRUE(wb::write_page(ix(), "pages/dot.md", "# Dot again\n").has_value());
    EXPECT_EQ(page_ids(), std::vector<std::string>{"pages/dot.md"});
}

TEST_F(WikiGuard, ANameNearTheLimitIsSaved) {
    const std::string name = "pages/" + std::string(250, 'n') + ".md";  // 253-byte file name
    ASSERT_TRUE(wb::write_page(ix(), name, "# Long\n").has_value());
    ASSERT_TRUE(wb::write_page(ix(), name, "# Long, saved again\n").has_value());
    EXPECT_EQ(read(root_ / name), "# Long, saved again\n");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / "pages")) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary left behind
}

TEST_F(WikiGuard, CreatingAPageNeverReplacesOne) {
    write(root_ / "daily/2030-01-01.md", "# written by another editor\n");
    auto r = wb::create_page(ix(), "daily/2030-01-01.md", "# ours\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "other: page already exists: daily/2030-01-01.md");
    EXPECT_EQ(read(root_ / "daily/2030-01-01.md"), "# written by another editor\n");
    ASSERT_TRUE(wb::create_page(ix(), "daily/2030-01-02.md", "# ours\n").has_value());
    EXPECT_EQ(ix().get_page("daily/2030-01-02.md")->title, "ours");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / "daily")) ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST_F(WikiGuard, ADeepListGivesABoundedSubtree) {
    // "- - - ... deep": one line, a list in a list ten thousand times.
    const int levels = 10000;
    std::string text;
    for (int i = 0; i < levels; ++i) text += "- ";
    text += "deep\n";
    write(root_ / "pages/deep.md", text);
    ASSERT_TRUE(ix().upsert_page(root_ / "pages/deep.md").has_value());
    std::string top;
    {
        auto c = ix().connection();
        auto s = (*c)->prepare("SELECT id FROM blocks WHERE page_id = 'pages/deep.md' AND parent_id IS NULL");
        ASSERT_TRUE(s.has_value());
        ASSERT_TRUE(s->step().value_or(false));
        top = s->text(0);
    }
    auto b = ix().get_block(top, true);
    ASSERT_TRUE(b.has_value()) << b.error().display();
    ASSERT_TRUE(b->note.has_value());
    std::size_t depth = 0;
    for (const w::Block* at = &*b; !at->children.empty(); at = &at->children.front()) ++depth;
    EXPECT_GT(depth, 50u);
    EXPECT_LT(depth, static_cast<std::size_t>(levels));
    // The answer can be written out, as the commands and the tool do.
    EXPECT_FALSE(mavo_base::json::to_text(mavo_base::json::to_value(*b)).empty());
    // A shallow block's answer carries no note.
    write(root_ / "pages/flat.md", "- one ^b-flatroot\n  - two\n");
    ASSERT_TRUE(ix().upsert_page(root_ / "pages/flat.md").has_value());
    auto flat = ix().get_block("b-flatroot", true);
    ASSERT_TRUE(flat.has_value());
    EXPECT_FALSE(flat->note.has_value());
    EXPECT_EQ(flat->children.size(), 1u);
}

// A failing step, as a damaged file or an interrupted read gives one:
// every list must report it rather than end early as if it were complete.
TEST_F(WikiGuard, AFailingStepIsAnErrorNotTheEndOfAList) {
    for (int i = 0; i < 40; ++i)
        write(root_ / fmt::format("pages/p{:02}.md", i),
              fmt::format("# Page {} ^b-page{:04}\n\nbody words #tag{} [[p00]] ^b-body{:04}\n\nk:: v\n", i, i, i % 3,
                          i));
    w::index::PoolOptions one;
    one.max_size = 1;
    ASSERT_TRUE(ix(one).scan().has_value());
    int budget = 0;
    auto arm = [&](int ops) {
        budget = ops;
        auto c = ix().connection();
        ASSERT_TRUE(c.has_value());
        sqlite3_progress_handler(
            (*c)->raw(), 1, [](void* p) { return --*static_cast<int*>(p) < 0 ? 1 : 0; }, &budget);
    };
    auto disarm = [&] {
        auto c = ix().connection();
        sqlite3_progress_handler((*c)->raw(), 0, nullptr, nullptr);
    };
    struct Call {
        const char* name;
        std::function<bool()> ok;  // whether the call answered without an error
    };
    const std::vector<Call> calls = {
        {"list_pages", [&] { return ix().list_pages().has_value(); }},
        {"backlinks", [&] { return ix().backlinks("p00").has_value(); }},
        {"graph", [&] { return ix().graph(std::nullopt).has_value(); }},
        {"review_queue", [&] { return ix().review_queue(std::nullopt).has_value(); }},
        {"tag_usage", [&] { return ix().tag_usage(10).has_value(); }},
        {"search", [&] {
             w::UnifiedSearchQuery q;
             q.fts = "body";
             return ix().search_unified(q).has_value();
         }},
    };
    for (const auto& call : calls) {
        arm(1 << 30);
        ASSERT_TRUE(call.ok()) << call.name;
        bool failed = false;
        // Budgets that run out at different rows of the listing.
        for (int ops : {5, 20, 60, 200, 800, 3000}) {
            arm(ops);
            failed = failed || !call.ok();
        }
        disarm();
        EXPECT_TRUE(failed) << call.name << " ended its list silently";
    }
}

TEST_F(WikiGuard, SearchReadsPhrasesAndOperators) {
    write(root_ / "pages/tar.md",
          "# Tar\n\nUse it to create an archive of files ^b-tar00001\n\nAn archive can be compressed ^b-tar00002\n\n"
          "Compress a single file ^b-tar00003\n\nC++ and foo.bar notes ^b-tar00004\n\nThe AND gate ^b-tar00005\n");
    ASSERT_TRUE(ix().scan().has_value());
    auto run = [&](const std::string& text) { return sorted_hits(text); };
    using V = std::vector<std::string>;
    EXPECT_EQ(run("\"create an archive\""), V{"b-tar00001"});
    EXPECT_EQ(run("\"archive create\""), V{});
    EXPECT_EQ(run("archive OR compress"), (V{"b-tar00001", "b-tar00002", "b-tar00003"}));
    EXPECT_EQ(run("archive NOT compressed"), V{"b-tar00001"});
    EXPECT_EQ(run("archive create"), V{"b-tar00001"});
    EXPECT_EQ(run("arch*"), (V{"b-tar00001", "b-tar00002"}));
    // Operators with nothing to join are words; punctuation is no syntax.
    EXPECT_EQ(run("gate AND"), V{"b-tar00005"});
    EXPECT_EQ(run("AND"), (V{"b-tar00004", "b-tar00005"}));
    EXPECT_EQ(run("c++"), V{"b-tar00004"});
    EXPECT_EQ(run("foo.bar"), V{"b-tar00004"});
    for (const char* odd : {"\"", "NEAR(", "col:x", "*", "a\"b", "'; DROP TABLE pages; --", "((", "^", "-x"})
        EXPECT_TRUE(ix().search_unified(w::UnifiedSearchQuery{.fts = odd}).has_value()) << odd;
}

TEST_F(WikiGuard, FiltersNeverHideMatchesBehindTheCut) {
    // Many better-ranked paragraphs, then the one heading that holds the word.
    std::string text = "# Notes\n\n";
    for (int i = 0; i < 400; ++i) text += fmt::format("walrus walrus {} ^b-wal{:05}\n\n", i, i);
    text += "## A walrus heading among many words here ^b-walhead1\n";
    write(root_ / "pages/walrus.md", text);
    ASSERT_TRUE(ix().scan().has_value());
    w::UnifiedSearchQuery q;
    q.fts = "walrus";
    q.kind = w::BlockKind::Heading;
    q.limit = 5;
    EXPECT_EQ(block_hits(q), std::vector<std::string>{"b-walhead1"});
    q.kind.reset();
    q.limit = 300;
    EXPECT_EQ(block_hits(q).size(), 300u);
}

// A save by another program that lands while a block write is being made
// is seen just before the file is replaced: the write starts again from the
// saved text, and both changes are in the file.
TEST_F(WikiGuard, AnOutsideSaveDuringAWriteIsKept) {
    const fs::path file = root_ / "pages/race.md";
    write(file, "# Race\n\nfirst\n");
    ASSERT_TRUE(ix().scan().has_value());
    int calls = 0;
    auto remake = [&](const std::optional<std::string>& current) -> std::expected<std::string, w::WikiError> {
        if (++calls == 1) {
            // The editor's atomic save: a new file renamed over the page.
            write(root_ / "pages/.race.tmp", "# Race\n\nfirst, saved outside\n");
            fs::rename(root_ / "pages/.race.tmp", file);
        }
        return *current + "\nours\n";
    };
    auto r = wb::commit_page_change(ix(), file, read(file), remake, false);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(read(file), "# Race\n\nfirst, saved outside\n\nours\n");
    w::UnifiedSearchQuery q;
    q.fts = "saved outside";
    EXPECT_EQ(block_hits(q).size(), 1u);

    // A program that appends a line each time the change is made (a busy
    // log): the change goes in first, every appended line after it, and the
    // change is not made again.
    const std::string settled = read(file);
    int n = 0;
    auto appender = [&](const std::optional<std::string>& current) -> std::expected<std::string, w::WikiError> {
        std::ofstream(file, std::ios::binary | std::ios::app) << "line " << ++n << "\n";
        return *current + "ours again\n";
    };
    auto appended = wb::commit_page_change(ix(), file, settled, appender, false);
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
    EXPECT_EQ(n, 1);
    // The appended line stays a block of its own, not a line of ours.
    EXPECT_EQ(read(file), settled + "ours again\n\nline 1\n");
    q.fts = "line";
    ASSERT_EQ(ix().search_unified(q)->blocks.size(), 1u);
    EXPECT_EQ(ix().search_unified(q)->blocks[0].block.content, "line 1");

    // A text that never settles is not written over at all.
    const std::string before_restless = read(file);
    auto restless = [&](const std::optional<std::string>& current) -> std::expected<std::string, w::WikiError> {
        write(file, "edit " + std::to_string(++n) + "\n" + *current);
        return *current + "ours once more\n";
    };
    auto busy = wb::commit_page_change(ix(), file, before_restless, restless, false);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(read(file).find("ours once more"), std::string::npos);
    EXPECT_EQ(read(file).rfind("edit " + std::to_string(n) + "\n", 0), 0u);
}

// A line another program appends through a file it opened before the page
// was replaced (it lands in the replaced file, after the comparison) is
// carried to the end of the new page, not lost with the old file.
TEST_F(WikiGuard, ALateAppendToTheReplacedFileIsCarriedOver) {
    const fs::path file = root_ / "pages/late.md";
    write(file, "# Late\n\nfirst\n");
    ASSERT_TRUE(ix(w::index::PoolOptions{.max_size = 1}).scan().has_value());
    // Opened now: the page's file as it is before the write replaces it.
    static int held = -1;
    held = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(held, 0);
    {
        auto c = ix().connection();
        ASSERT_TRUE(c.has_value());
        // Runs while the index takes the new page in, after the replacement.
        auto late = [](sqlite3_context* ctx, int, sqlite3_value**) {
            const std::string line = "\nlate line\n";
            sqlite3_result_int(ctx, static_cast<int>(::write(held, line.data(), line.size())));
            held = -1;  // once
        };
        ASSERT_EQ(sqlite3_create_function_v2((*c)->raw(), "late_append", 0, SQLITE_UTF8, nullptr, late, nullptr, nullptr,
                                             nullptr),
                  SQLITE_OK);
        ASSERT_TRUE((*c)->exec("CREATE TEMP TRIGGER late AFTER INSERT ON main.blocks WHEN new.content = 'ours' "
                               "BEGIN SELECT late_append(); END;")
                        .has_value());
    }
    w::WriteBlockOp op;
    op.page = "pages/late.md";
    op.content = "ours";
    const int fd = held;
    auto r = wb::write_block(ix(), op);
    ::close(fd);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(held, -1);  // the line was written, into the replaced file
    const std::string now = read(file);
    EXPECT_TRUE(now.starts_with("# Late\n\nfirst\n\nours ^b-")) << now;
    EXPECT_TRUE(now.ends_with("\n\nlate line\n")) << now;
    EXPECT_EQ(sorted_hits("line").size(), 1u);
}

// An editor's save (a new file renamed over the page) that lands while the
// page's Save writes: the Save, given the hash of the text it replaces, is
// refused, or, when the editor's save came after it, that save stands. The
// editor's text is never undone.
TEST_F(WikiGuard, AnOutsideSaveDuringAPageSaveIsNeverUndone) {
    const fs::path file = root_ / "pages/big.md";
    std::string body;
    for (int i = 0; i < 4000; ++i) body += "line " + std::to_string(i) + " " + std::string(400, 'x') + "\n";
    for (int round = 0; round < 4; ++round) {
        const std::string before = "# Big\n\n" + body;
        write(file, before);
        ASSERT_TRUE(ix().upsert_page(file).has_value());
        const std::string outside = "# Big\n\nsaved outside " + std::to_string(round) + "\n";
        write(outside_ / "editor.tmp", outside);
        // The editor saves the moment the Save's new file appears beside the page.
        const int in = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(in, 0);
        ASSERT_GE(::inotify_add_watch(in, (root_ / "pages").c_str(), IN_CREATE), 0);
        std::thread editor([&] {
            alignas(inotify_event) char buf[4096];
            for (;;) {
                const ssize_t n = ::read(in, buf, sizeof buf);
                if (n <= 0) return;
                for (ssize_t at = 0; at < n;) {
                    const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                    if (ev->len > 0 && std::string_view(ev->name).starts_with(".big.md")) {
                        fs::rename(outside_ / "editor.tmp", file);
                        return;
                    }
                    at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                }
            }
        });
        auto r = w::operations::replace_page(ix(), "pages/big.md", "# Big\n\nours\n",
                                             mavo_base::hash::blake3_hex(before));
        editor.join();
        ::close(in);
        EXPECT_EQ(read(file), outside) << "round " << round << (r ? ": answered ok" : ": refused");
        if (!r) EXPECT_NE(r.error().find("content hash mismatch"), std::string::npos) << r.error();
    }
    // The same save landing at set moments of the write: once the new text
    // lies beside the page, and at the last step, after the page was
    // compared and before the new text takes its place.
    for (auto* hook : {&mavo_base::fs::detail::mid_write_hook(), &mavo_base::fs::detail::last_step_hook()}) {
        const std::string before = "# Big\n\nbefore\n";
        write(file, before);
        ASSERT_TRUE(ix().upsert_page(file).has_value());
        const std::string outside = "# Big\n\nsaved outside at a set moment\n";
        bool saved = false;
        *hook = [&](const fs::path&) {
            if (saved) return;
            saved = true;
            write(outside_ / "editor.tmp", outside);
            fs::rename(outside_ / "editor.tmp", file);
        };
        auto r = w::operations::replace_page(ix(), "pages/big.md", "# Big\n\nours\n", mavo_base::hash::blake3_hex(before));
        *hook = nullptr;
        const char* moment = hook == &mavo_base::fs::detail::mid_write_hook() ? "mid-write" : "at the last step";
        ASSERT_TRUE(saved) << moment;
        EXPECT_EQ(read(file), outside) << moment << (r ? ": answered ok" : ": refused");
        ASSERT_FALSE(r) << moment << ": answered ok";
        EXPECT_NE(r.error().find("content hash mismatch"), std::string::npos) << r.error();
    }
}

// Two windows (two processes on one wiki) each add blocks at the end of one
// page: every block answered stays a block of its own, in the file and in
// the index, and every write answers ok.
TEST_F(WikiGuard, TwoProcessesWritingBlocksToOnePageLoseAndMergeNothing) {
    const fs::path file = root_ / "pages/two.md";
    write(file, "# Two\n\nfirst\n");
    ASSERT_TRUE(ix().scan().has_value());
    ix_.reset();  // each process opens the wiki itself
    constexpr int kWrites = 30;
    const fs::path ids_of[2] = {base_ / "ids-A", base_ / "ids-B"};
    pid_t pids[2];
    for (int w_ = 0; w_ < 2; ++w_) {
        pids[w_] = ::fork();
        ASSERT_GE(pids[w_], 0);
        if (pids[w_] == 0) {
            auto mine = w::WikiIndex::open(root_);
            if (!mine) ::_exit(2);
            std::ofstream ids(ids_of[w_]);
            for (int i = 0; i < kWrites; ++i) {
                w::WriteBlockOp op;
                op.page = "pages/two.md";
                op.content = fmt::format("{} {}", w_ == 0 ? "alpha" : "beta", i);
                w::BlockMetaUpdate meta;
                meta.source_doc = "window";
                op.meta = meta;
                auto r = wb::write_block(**mine, op);
                if (!r) {
                    std::fprintf(stderr, "%s\n", r.error().display().c_str());
                    ::_exit(1);
                }
                ids << r->block_id << "\n" << std::flush;
            }
            ::_exit(0);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ASSERT_TRUE(ix().scan().has_value());
    const std::string text = read(file);
    std::size_t answered = 0;
    for (const auto& f : ids_of) {
        std::ifstream in(f);
        for (std::string id; std::getline(in, id);) {
            ++answered;
            EXPECT_NE(text.find("^" + id), std::string::npos) << id;
            auto b = ix().get_block(id, false);
            ASSERT_TRUE(b.has_value()) << id << ": " << b.error().display();
            EXPECT_TRUE(b->content.starts_with("alpha ") || b->content.starts_with("beta ")) << b->content;
            EXPECT_EQ(b->content.find('\n'), std::string::npos) << "merged: " << b->content;
        }
    }
    EXPECT_EQ(answered, 2u * kWrites);
}

// Renaming an attachment on a full disk: the page cannot take the new name,
// so the file keeps its old one; nothing is half done. A link to an
// attachment that is not there is a dead reference.
TEST_F(WikiGuard, RenamingAnAttachmentOnAFullDiskChangesNothing) {
    tarnel_testsupport::SmallDisk disk(root_, 4u << 20);
    if (!disk.mounted()) return tarnel_testsupport::run_current_test_where_it_can_mount(disk);
    const fs::path page = root_ / "pages/doc.md";
    const fs::path old_file = root_ / "pages/doc.assets/a.png";
    const fs::path new_file = root_ / "pages/doc.assets/b.png";
    write(old_file, "png bytes");
    const std::string text = "# Doc\n\n![a](doc.assets/a.png)\n";
    write(page, text);
    ASSERT_TRUE(ix().scan().has_value());
    ASSERT_TRUE(ix().dead_refs()->empty());
    ASSERT_TRUE(disk.fill());
    auto r = w::imports::rename_attachment(ix(), "pages/doc.md", "doc.assets/a.png", "b.png");
    ASSERT_FALSE(r.has_value());
    // Refused where the rename is recorded (the index's database) or where
    // the page is written, whichever the full disk stops first.
    EXPECT_TRUE(r.error().find("No space left on device") != std::string::npos ||
                r.error().find("disk is full") != std::string::npos)
        << r.error();
    EXPECT_NE(r.error().find("pages/doc.md"), std::string::npos) << r.error();
    EXPECT_TRUE(fs::exists(old_file));
    EXPECT_FALSE(fs::exists(new_file));
    EXPECT_EQ(read(page), text);
    disk.free();
    ASSERT_TRUE(ix().dead_refs()->empty());

    // Removed outside: the link to it is dead.
    fs::rename(old_file, root_ / "pages/elsewhere.png");
    auto dead = ix().dead_refs();
    ASSERT_TRUE(dead.has_value());
    ASSERT_EQ(dead->size(), 1u);
    EXPECT_EQ((*dead)[0].target, "doc.assets/a.png");
    EXPECT_EQ((*dead)[0].src_page, "pages/doc.md");
    fs::rename(root_ / "pages/elsewhere.png", old_file);

    // With room, both change.
    ASSERT_TRUE(w::imports::rename_attachment(ix(), "pages/doc.md", "doc.assets/a.png", "b.png").has_value());
    EXPECT_TRUE(fs::exists(new_file));
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_EQ(read(page), "# Doc\n\n![a](doc.assets/b.png)\n");
    EXPECT_TRUE(ix().dead_refs()->empty());
}

// A block write whose index update fails leaves the file as it was, so a
// retry writes the block once.
TEST_F(WikiGuard, AFailedIndexUpdatePutsTheFileBack) {
    const fs::path file = root_ / "pages/back.md";
    write(file, "# Back\n\nkept ^b-back0001\n");
    ASSERT_TRUE(ix().scan().has_value());
    {
        auto c = ix().connection();
        ASSERT_TRUE(c.has_value());
        for (const char* when : {"INSERT", "UPDATE"})
            ASSERT_TRUE((*c)->exec(fmt::format("CREATE TRIGGER refuse_boom_{0} BEFORE {0} ON blocks WHEN new.content "
                                               "LIKE '%BOOM%' BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                                               when))
                            .has_value());
    }
    const std::string before = read(file);
    w::WriteBlockOp op;
    op.page = "pages/back.md";
    op.content = "BOOM paragraph";
    auto r = wb::write_block(ix(), op);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(read(file), before);
    EXPECT_EQ(ix().get_block("b-back0001", false)->content, "kept");
    w::UpdateBlockOp up;
    up.block_id = "b-back0001";
    up.content = "now BOOM";
    ASSERT_FALSE(wb::update_block(ix(), up).has_value());
    EXPECT_EQ(read(file), before);
}

// Long pages of one repeated paragraph: the re-parse kept from one page
// must not lend its blocks to another that shares its start and end.
TEST_F(WikiGuard, EndWritesOnLongRepeatedPagesStayWhole) {
    std::string para;
    for (int i = 0; i < 3000; ++i) para += "The same paragraph, over and over again.\n\n";
    std::string big;
    for (int i = 0; i < 10; ++i) big += para;
    write(root_ / "pages/small.md", para);
    write(root_ / "pages/big.md", big);
    ASSERT_TRUE(ix().scan().has_value());
    for (const char* page : {"pages/small.md", "pages/small.md", "pages/big.md", "pages/big.md"}) {
        w::WriteBlockOp op;
        op.page = page;
        op.content = std::string("appended to ") + page;
        auto r = wb::write_block(ix(), op);
        ASSERT_TRUE(r.has_value()) << page << ": " << r.error().display();
        EXPECT_EQ(ix().get_block(r->block_id, false)->page_id, page);
    }
    auto c = ix().connection();
    ASSERT_TRUE(c.has_value());
    auto st = (*c)->prepare("SELECT COUNT(*) FROM blocks WHERE page_id = 'pages/big.md'");
    ASSERT_TRUE(st.has_value());
    (void)st->step();
    EXPECT_EQ(st->int64(0), 30002);
    // The index holds what a fresh reading of the file holds.
    EXPECT_EQ(static_cast<std::size_t>(st->int64(0)), w::ast::parse_page(read(root_ / "pages/big.md")).blocks.size());
}

// Non-regular files named like pages are refused without waiting on them.
TEST_F(WikiGuard, APipeNamedLikeAPageIsRefused) {
    ASSERT_EQ(::mkfifo((root_ / "pages/fifo.md").c_str(), 0644), 0);
    write(root_ / "pages/ok.md", "# Ok\n");
    ASSERT_TRUE(ix().scan().has_value());
    const auto ids = page_ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "pages/fifo.md"), 0);
    w::WriteBlockOp op;
    op.page = "pages/fifo.md";
    op.content = "x";
    EXPECT_FALSE(wb::write_block(ix(), op).has_value());
    EXPECT_FALSE(ix().upsert_page(root_ / "pages/fifo.md").has_value());
}

TEST(WikiPathRules, IndexFolderAndWindowsNames) {
    for (const char* id : {".index/evil.md", "./.index/evil.md", ".index\\evil.md", ".index/sub/x.md"})
        EXPECT_FALSE(w::validate_page_path(id).has_value()) << id;
    EXPECT_TRUE(w::validate_page_path("pages/.index.md").has_value());
    EXPECT_TRUE(w::validate_page_path("pages/.index/x.md").has_value());
    for (const char* bad : {"CON.md", "pages/aux.md", "pages/Nul.txt.md", "com1.md", "LPT9.md", "q?.md", "colon:x.md",
                            "a<b.md", "a|b.md", "a*b.md", "a\"b.md", "pages/dir./x.md", "pages/dir /x.md"})
        EXPECT_FALSE(w::validate_portable_name(bad, "page path").has_value()) << bad;
    for (const char* good : {"console.md", "pages/auxiliary.md", "com10.md", "lpt0.md", "中文.md", "a b.md"})
        EXPECT_TRUE(w::validate_portable_name(good, "page path").has_value()) << good;
}

// A Chinese word inside a sentence is found, whatever its length; English
// words are found and ranked as before.
TEST_F(WikiGuard, ChineseWordsAreFoundInsideSentences) {
    write(root_ / "pages/zh.md",
          "# 算法\n\n埃拉托斯特尼筛法用来求素数。 ^b-zh000001\n\n"
          "我们使用哈希表来存储数据。 ^b-zh000002\n\n"
          "最短路径问题和动态规划。 ^b-zh000003\n\n"
          "Mixed 哈希 and hashing words. ^b-zh000004\n\n"
          "Plain english hashing only. ^b-zh000005\n");
    ASSERT_TRUE(ix().scan().has_value());
    auto hits = [&](const std::string& text) { return sorted_hits(text); };
    using V = std::vector<std::string>;
    EXPECT_EQ(hits("埃拉托斯特尼"), V{"b-zh000001"});
    EXPECT_EQ(hits("哈希"), (V{"b-zh000002", "b-zh000004"}));
    EXPECT_EQ(hits("位运算"), V{});
    EXPECT_EQ(hits("最短路径"), V{"b-zh000003"});
    EXPECT_EQ(hits("规划"), V{"b-zh000003"});
    EXPECT_EQ(hits("素"), V{"b-zh000001"});
    EXPECT_EQ(hits("哈希 hashing"), V{"b-zh000004"});
    EXPECT_EQ(hits("hashing"), (V{"b-zh000004", "b-zh000005"}));
    EXPECT_EQ(hits("哈希 NOT 存储"), V{"b-zh000004"});

    // Written later, changed and removed: the trigram rows follow the blocks.
    w::UpdateBlockOp up;
    up.block_id = "b-zh000003";
    up.content = "位运算的技巧。";
    ASSERT_TRUE(wb::update_block(ix(), up).has_value());
    EXPECT_EQ(hits("位运算"), V{"b-zh000003"});
    EXPECT_EQ(hits("规划"), V{});
}

// Text the word table keeps nothing of ("()", "*") or only part of ("c++",
// "it's") is found exactly where it is written, in a block or its page's
// title, through the table of each block's punctuation marks, which follows
// every write; an index made before that table gets it when opened.
TEST_F(WikiGuard, PunctuationIsFoundWhereverItIsWritten) {
    write(root_ / "pages/p.md",
          "# Notes (draft)\n\nCall f(x) here ^b-pu000001\n\nUse c++ daily ^b-pu000002\n\n"
          "A star * alone ^b-pu000003\n\nit's fine ^b-pu000004\n\nNothing marked ^b-pu000005\n\n"
          "Parens ( apart ) only ^b-pu000006\n\n哈希() 表 ^b-pu000007\n");
    write(root_ / "pages/q.md", "# Plain\n\nNo marks here ^b-pu000008\n");
    ASSERT_TRUE(ix().scan().has_value());
    auto hits = [&](const std::string& text) { return sorted_hits(text); };
    using V = std::vector<std::string>;
    EXPECT_EQ(hits("f(x)"), V{"b-pu000001"});
    EXPECT_EQ(hits("c++"), V{"b-pu000002"});
    EXPECT_EQ(hits("*"), V{"b-pu000003"});
    EXPECT_EQ(hits("it's"), V{"b-pu000004"});
    EXPECT_EQ(hits("'"), V{"b-pu000004"});
    EXPECT_EQ(hits("()"), V{"b-pu000007"});
    // In the page's title: each of its blocks, its heading too, is a hit.
    EXPECT_EQ(hits("(draft)").size(), 8u);
    EXPECT_EQ(hits(")("), V{});
    EXPECT_EQ(hits("哈希 ()"), V{"b-pu000007"});

    // Written, changed and removed: the marks follow the blocks.
    w::UpdateBlockOp up;
    up.block_id = "b-pu000008";
    up.content = "Now with a * star";
    ASSERT_TRUE(wb::update_block(ix(), up).has_value());
    EXPECT_EQ(hits("*"), (V{"b-pu000003", "b-pu000008"}));
    up.block_id = "b-pu000003";
    up.content = "A star no more";
    ASSERT_TRUE(wb::update_block(ix(), up).has_value());
    EXPECT_EQ(hits("*"), V{"b-pu000008"});
    write(root_ / "pages/q.md", "# Plain\n\nGone ^b-pu000009\n");
    ASSERT_TRUE(ix().scan().has_value());
    EXPECT_EQ(hits("*"), V{});

    // The search reads the marks table: with its rows gone, nothing is found.
    {
        auto c = ix().connection();
        ASSERT_TRUE(c.has_value());
        auto n = (*c)->prepare("SELECT COUNT(*) FROM fts_punct WHERE fts_punct MATCH 'p2a'");
        ASSERT_TRUE(n.has_value());
        ASSERT_TRUE(*n->step());
        EXPECT_EQ(n->int64(0), 0);
        auto m = (*c)->prepare("SELECT COUNT(*) FROM fts_punct WHERE fts_punct MATCH 'p2b'");
        ASSERT_TRUE(*m->step());
        EXPECT_EQ(m->int64(0), 1);  // c++
    }

    // An index made before the marks table: filled when opened.
    make_older("DROP TRIGGER blocks_punct_ai; DROP TRIGGER blocks_punct_ad; DROP TRIGGER blocks_punct_au; "
               "DROP TABLE fts_punct; UPDATE meta SET value = '6' WHERE key = 'schema_version';");
    EXPECT_EQ(hits("c++"), V{"b-pu000002"});
    EXPECT_EQ(hits("it's"), V{"b-pu000004"});
}

// An index made before the trigram table gets it, filled from its blocks,
// when it is opened.
TEST_F(WikiGuard, AnOlderIndexGainsChineseSearch) {
    write(root_ / "pages/old.md", "# Old\n\n旧的索引里也有哈希表。 ^b-old00001\n");
    ASSERT_TRUE(ix().scan().has_value());
    make_older("DROP TRIGGER blocks_cjk_ai; DROP TRIGGER blocks_cjk_ad; DROP TRIGGER blocks_cjk_au; "
               "DROP TABLE fts_cjk; UPDATE meta SET value = '5' WHERE key = 'schema_version';");
    w::UnifiedSearchQuery q;
    q.fts = "哈希";
    EXPECT_EQ(block_hits(q), std::vector<std::string>{"b-old00001"});
}

// A rename whose link rewriting fails halfway (the index refuses the
// second page) is put back whole: the page, the pages already rewritten,
// and nothing is left for the next start.
TEST_F(WikiGuard, ARenameThatFailsHalfwayIsPutBack) {
    write(root_ / "pages/target.md", "# Target\n\nsee [[target]] here ^b-tgt00001\n");
    write(root_ / "pages/one.md", "# One\n\nsee [[target]] ^b-one00001\n");
    write(root_ / "pages/two.md", "# Two\n\nsee [[target]] too ^b-two00001\n");
    ASSERT_TRUE(ix().scan().has_value());
    {
        auto c = ix().connection();
        ASSERT_TRUE((*c)->exec("CREATE TRIGGER stop_two BEFORE INSERT ON blocks WHEN new.page_id = 'pages/two.md' "
                               "BEGIN SELECT RAISE(ABORT, 'stopped'); END;")
                        .has_value());
    }
    ASSERT_FALSE(wb::rename_page(ix(), "pages/target.md", "pages/moved.md").has_value());
    EXPECT_FALSE(fs::exists(root_ / "pages/moved.md"));
    EXPECT_EQ(read(root_ / "pages/target.md"), "# Target\n\nsee [[target]] here ^b-tgt00001\n");
    EXPECT_EQ(read(root_ / "pages/one.md"), "# One\n\nsee [[target]] ^b-one00001\n");
    EXPECT_EQ(read(root_ / "pages/two.md"), "# Two\n\nsee [[target]] too ^b-two00001\n");
    EXPECT_EQ(ix().get_block("b-one00001", false)->page_id, "pages/one.md");
    EXPECT_EQ(ix().get_block("b-tgt00001", false)->page_id, "pages/target.md");
    {
        auto c = ix().connection();
        ASSERT_TRUE((*c)->exec("DROP TRIGGER stop_two").has_value());
    }
    EXPECT_EQ(*wb::resume_renames(ix()), 0u);
    EXPECT_FALSE(fs::exists(root_ / "pages/moved.md"));
    ASSERT_TRUE(wb::rename_page(ix(), "pages/target.md", "pages/moved.md").has_value());
    EXPECT_EQ(read(root_ / "pages/moved.md"), "# Target\n\nsee [[pages/moved]] here ^b-tgt00001\n");
    EXPECT_EQ(read(root_ / "pages/two.md"), "# Two\n\nsee [[pages/moved]] too ^b-two00001\n");
}

// Rewriting a reference that one page refuses (its index update fails)
// leaves every page as it was, the ones visited before it too.
TEST_F(WikiGuard, ARewrittenReferenceThatFailsOnOnePageChangesNone) {
    write(root_ / "pages/old.md", "# Old\n\nthe block ^b-old00001\n");
    write(root_ / "pages/a.md", "# A\n\nsee ((b-old00001)) and [[old]] ^b-aaa00001\n");
    write(root_ / "pages/b.md", "# B\n\nsee [[old]] too ((b-old00001)) ^b-bbb00001\n");
    ASSERT_TRUE(ix().scan().has_value());
    {
        auto c = ix().connection();
        ASSERT_TRUE((*c)->exec("CREATE TRIGGER stop_b BEFORE INSERT ON blocks WHEN new.page_id = 'pages/b.md' "
                               "BEGIN SELECT RAISE(ABORT, 'stopped'); END;")
                        .has_value());
    }
    for (const auto& [from, to] : {std::pair{"b-old00001", "b-new00001"}, std::pair{"old", "pages/new"}}) {
        SCOPED_TRACE(from);
        auto r = w::operations::rewrite_ref(ix(), from, to);
        EXPECT_FALSE(r.has_value());
        EXPECT_EQ(read(root_ / "pages/a.md"), "# A\n\nsee ((b-old00001)) and [[old]] ^b-aaa00001\n");
        EXPECT_EQ(read(root_ / "pages/b.md"), "# B\n\nsee [[old]] too ((b-old00001)) ^b-bbb00001\n");
    }
    {
        auto c = ix().connection();
        ASSERT_TRUE((*c)->exec("DROP TRIGGER stop_b").has_value());
    }
    auto ok = w::operations::rewrite_ref(ix(), "old", "pages/new");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(*ok, 2u);
    EXPECT_EQ(read(root_ / "pages/b.md"), "# B\n\nsee [[pages/new]] too ((b-old00001)) ^b-bbb00001\n");
}

// A page that links an attachment of its own, and a page that links it.
class WikiRenameWhole : public WikiGuard {
protected:
    static constexpr const char* kPic = "![pic](beta.assets/pic.png)";
    void make_pages(std::size_t filler_bytes) {
        // A wiki of its own each time (the folder may be a mount point).
        ix_.reset();
        for (const auto& e : fs::directory_iterator(root_))
            if (e.path().filename() != ".filler") fs::remove_all(e.path());
        std::string beta = std::string("# Beta\n\n") + kPic + "\n";
        for (std::size_t n = 0; beta.size() < filler_bytes; ++n)
            beta += fmt::format("\nParagraph {} of the long page, with some words to index.\n", n);
        beta_ = beta;
        write(root_ / "pages/beta.md", beta_);
        write(root_ / "pages/beta.assets/pic.png", "png bytes");
        write(root_ / "pages/alpha.md", "# Alpha\n\nsee [[beta]]\n");
    }
    // The wiki after a restart: the start-up scan, then the resume.
    void restart() {
        ix_.reset();
        ASSERT_TRUE(ix().scan().has_value());
        auto n = wb::resume_renames(ix());
        ASSERT_TRUE(n.has_value()) << n.error().display();
        auto d = wb::resume_deletes(ix());
        ASSERT_TRUE(d.has_value()) << d.error().display();
    }
    void expect_not_renamed() {
        EXPECT_EQ(read(root_ / "pages/beta.md"), beta_);
        EXPECT_TRUE(fs::exists(root_ / "pages/beta.assets/pic.png"));
        EXPECT_FALSE(fs::exists(root_ / "pages/gamma.md"));
        EXPECT_FALSE(fs::exists(root_ / "pages/gamma.assets"));
        const std::string alpha = read(root_ / "pages/alpha.md");
        EXPECT_TRUE(alpha.starts_with("# Alpha") && alpha.ends_with("\n\nsee [[beta]]\n")) << alpha;
        EXPECT_EQ(alpha.find("gamma"), std::string::npos) << alpha;
    }
    void expect_renamed() {
        EXPECT_FALSE(fs::exists(root_ / "pages/beta.md"));
        EXPECT_FALSE(fs::exists(root_ / "pages/beta.assets"));
        EXPECT_TRUE(fs::exists(root_ / "pages/gamma.assets/pic.png"));
        const std::string gamma = read(root_ / "pages/gamma.md");
        EXPECT_NE(gamma.find("![pic](gamma.assets/pic.png)"), std::string::npos) << gamma.substr(0, 80);
        EXPECT_EQ(gamma.find("beta.assets/"), std::string::npos);
        EXPECT_EQ(read(root_ / "pages/alpha.md"), "# Alpha\n\nsee [[pages/gamma]]\n");
    }
    void expect_no_dead_refs() {
        auto dead = ix().dead_refs();
        ASSERT_TRUE(dead.has_value());
        for (const auto& d : *dead) ADD_FAILURE() << d.src_page << " -> " << d.target;
    }
    std::string beta_;
};

// On a full disk the renamed page cannot be written: nothing moves, the
// error names the file and the cause, and a restart finds nothing to
// finish. With room, all of it moves.
TEST_F(WikiRenameWhole, OnAFullDiskNothingMoves) {
    tarnel_testsupport::SmallDisk disk(root_, 16u << 20);
    if (!disk.mounted()) return tarnel_testsupport::run_current_test_where_it_can_mount(disk);
    make_pages(480 * 1024);
    ASSERT_TRUE(ix().scan().has_value());
    ASSERT_TRUE(disk.fill());
    const fs::path filler = root_ / ".filler";
    fs::resize_file(filler, fs::file_size(filler) - 200 * 1024);
    auto r = wb::rename_page(ix(), "pages/beta.md", "pages/gamma.md");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("No space left on device"), std::string::npos) << r.error().display();
    EXPECT_NE(r.error().display().find("pages/gamma.md"), std::string::npos) << r.error().display();
    expect_not_renamed();
    disk.free();
    restart();
    expect_not_renamed();
    expect_no_dead_refs();
    auto ok = wb::rename_page(ix(), "pages/beta.md", "pages/gamma.md");
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_TRUE(ok->moved_assets);
    EXPECT_EQ(ok->rewritten_refs, 1u);
    expect_renamed();
    expect_no_dead_refs();
}

// The disk fills just as the renamed page lands, or another program keeps
// saving a linking page over the rewrite: the rename is whole or all of it
// is put back, and so it stays after a restart.
TEST_F(WikiRenameWhole, AFailureAfterThePageLandsLeavesNoHalf) {
    tarnel_testsupport::SmallDisk disk(root_, 16u << 20);
    if (!disk.mounted()) return tarnel_testsupport::run_current_test_where_it_can_mount(disk);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> hook;
        bool must_fail;
    };
    const std::vector<Case> cases = {
        {"the disk fills as the page lands",
         [&](const fs::path& p) {
             if (p.filename() == "gamma.md") (void)disk.fill();
         },
         false},
        {"a linking page keeps being saved by another program",
         [&](const fs::path& p) {
             static int saves = 0;
             if (p.filename() == "alpha.md")
                 std::ofstream(p, std::ios::binary) << "# Alpha, saved " << ++saves << "\n\nsee [[beta]]\n";
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        disk.free();
        make_pages(64 * 1024);
        ASSERT_TRUE(ix().scan().has_value());
        mavo_base::fs::detail::mid_write_hook() = c.hook;
        auto r = wb::rename_page(ix(), "pages/beta.md", "pages/gamma.md");
        mavo_base::fs::detail::mid_write_hook() = nullptr;
        if (c.must_fail) EXPECT_FALSE(r.has_value());
        if (r) expect_renamed();
        else expect_not_renamed();
        disk.free();
        restart();
        if (r) expect_renamed();
        else expect_not_renamed();
        expect_no_dead_refs();
    }
}

// Killed (kill -9) as the renamed page is written, or as a linking page
// is: after the restart the rename is whole or was never made.
TEST_F(WikiRenameWhole, AKilledRenameIsWholeAfterTheRestart) {
    for (const char* at : {"gamma.md", "alpha.md"}) {
        SCOPED_TRACE(at);
        make_pages(16 * 1024);
        ASSERT_TRUE(ix().scan().has_value());
        ix_.reset();  // the killed process opens the wiki itself
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto mine = w::WikiIndex::open(root_);
            if (!mine) ::_exit(2);
            mavo_base::fs::detail::mid_write_hook() = [at](const fs::path& p) {
                if (p.filename() == at) ::kill(::getpid(), SIGKILL);
            };
            (void)wb::rename_page(**mine, "pages/beta.md", "pages/gamma.md");
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        restart();
        if (fs::exists(root_ / "pages/gamma.md")) expect_renamed();
        else expect_not_renamed();
        expect_no_dead_refs();
        // Nothing is left to finish.
        EXPECT_EQ(*wb::resume_renames(ix()), 0u);
    }
}

// Deleting a page on a full disk: the index refuses first, so the page and
// its attachments stay; with room, all of it goes.
TEST_F(WikiRenameWhole, DeletingOnAFullDiskKeepsThePage) {
    tarnel_testsupport::SmallDisk disk(root_, 16u << 20);
    if (!disk.mounted()) return tarnel_testsupport::run_current_test_where_it_can_mount(disk);
    make_pages(64 * 1024);
    ASSERT_TRUE(ix().scan().has_value());
    ASSERT_TRUE(disk.fill());
    auto r = wb::delete_page(ix(), "pages/beta.md");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("full"), std::string::npos) << r.error().display();
    expect_not_renamed();
    disk.free();
    restart();
    expect_no_dead_refs();
    auto ok = wb::delete_page(ix(), "pages/beta.md");
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_TRUE(ok->deleted_assets);
    EXPECT_EQ(ok->inbound_refs, 1u);
    EXPECT_FALSE(fs::exists(root_ / "pages/beta.md"));
    EXPECT_FALSE(fs::exists(root_ / "pages/beta.assets"));
}

// A page with many attachments deleted by a process killed (kill -9) at each
// step: as the delete begins, as the page moves, as its attachments move,
// as their removal begins, and part-way through it (at the first picture
// removed, seen by inotify). After the restart the page is whole with every
// attachment, or gone with all of them, and nothing the delete staged stays.
TEST_F(WikiRenameWhole, AKilledDeleteIsWholeAfterTheRestart) {
    constexpr int kPictures = 300;
    struct Moment {
        const char* name;
        // Whether the hook's path is the moment to die at.
        std::function<bool(const fs::path&)> at;
    };
    const fs::path page = root_ / "pages/beta.md", assets = root_ / "pages/beta.assets";
    const std::vector<Moment> moments = {
        {"as the delete begins", [](const fs::path& p) { return p.parent_path().filename() == "trash"; }},
        {"as the page moves", [&](const fs::path& p) { return p == page; }},
        {"as the attachments move", [&](const fs::path& p) { return p == assets; }},
        {"as their removal begins",
         [](const fs::path& p) { return p.parent_path().filename() == "trash" && fs::exists(p / "page"); }},
        {"at the first picture removed", nullptr},
    };
    for (const auto& m : moments) {
        SCOPED_TRACE(m.name);
        make_pages(4 * 1024);
        for (int i = 0; i < kPictures; ++i) write(assets / fmt::format("p{:03}.png", i), "png bytes");
        ASSERT_TRUE(ix().scan().has_value());
        ix_.reset();  // the killed process opens the wiki itself
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, assets.c_str(), IN_DELETE), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto mine = w::WikiIndex::open(root_);
            if (!mine) ::_exit(2);
            if (m.at) {
                auto die = [at = m.at](const fs::path& p) {
                    if (at(p)) ::kill(::getpid(), SIGKILL);
                };
                mavo_base::fs::detail::first_step_hook() = die;
                mavo_base::fs::detail::mid_write_hook() = die;
            }
            (void)wb::delete_page(**mine, "pages/beta.md");
            if (!m.at) ::pause();  // killed by the parent
            ::_exit(3);
        }
        if (!m.at) {
            // The first picture removed: the folder's inode is watched, so it
            // is seen wherever the folder was moved to.
            char buf[4096];
            ASSERT_GT(::read(watch, buf, sizeof buf), 0);
            ::kill(pid, SIGKILL);
        }
        ::close(watch);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        restart();
        if (fs::exists(page)) {
            EXPECT_EQ(read(page), beta_);
            std::size_t left = 0;
            for (const auto& e : fs::directory_iterator(assets)) left += e.is_regular_file();
            EXPECT_EQ(left, static_cast<std::size_t>(kPictures) + 1);
            EXPECT_TRUE(ix().get_page("pages/beta.md").has_value());
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(assets))) << "attachments left without their page";
            EXPECT_FALSE(ix().get_page("pages/beta.md").has_value());
        }
        // Nothing staged stays, and nothing is left to finish.
        const fs::path trash = root_ / ".index" / "trash";
        EXPECT_TRUE(!fs::exists(trash) || fs::is_empty(trash));
        EXPECT_EQ(*wb::resume_deletes(ix()), 0u);
        auto dead = ix().dead_refs();
        ASSERT_TRUE(dead.has_value());
        for (const auto& d : *dead)
            EXPECT_TRUE(d.src_page == "pages/alpha.md" && !fs::exists(page)) << d.src_page << " -> " << d.target;
    }
}

// A rename finds every link on disk, whatever the index has read yet: the
// start-up scan has not reached the linking pages (a wiki opened for the
// first time), or another program made a page and saved one (an editor's
// atomic save) since the index read them, or the scan runs at the same time.
TEST_F(WikiRenameWhole, ARenameRewritesTheLinksOnDiskNotOnlyThoseIndexed) {
    struct Case {
        const char* name;
        std::function<void()> before;  // with beta and alpha indexed
        std::function<void()> during;  // nullptr: nothing runs beside the rename
    };
    const auto saved_by_an_editor = [&](const fs::path& p, const std::string& text) {
        const fs::path temp = p.parent_path() / ("." + p.filename().string() + ".swp");
        write(temp, text);
        fs::rename(temp, p);
    };
    const int kLinking = 40;
    const std::vector<Case> cases = {
        {"the scan has not reached them",
         [&] {
             ix_.reset();
             fs::remove_all(root_ / ".index");
             for (int i = 0; i < kLinking; ++i) write(root_ / fmt::format("pages/l{:02}.md", i), "# L\n\nto [[beta]]\n");
             ASSERT_TRUE(ix().upsert_page(root_ / "pages/beta.md").has_value());
         },
         nullptr},
        {"another program changed them",
         [&] {
             ASSERT_TRUE(ix().scan().has_value());
             write(root_ / "pages/new.md", "# New\n\nsee [[beta]]\n");
             saved_by_an_editor(root_ / "pages/alpha.md", "# Alpha\n\nsee [[beta]]\n\nand [[beta]] again\n");
         },
         nullptr},
        {"the scan runs beside it",
         [&] {
             ix_.reset();
             fs::remove_all(root_ / ".index");
             for (int i = 0; i < kLinking; ++i) write(root_ / fmt::format("pages/l{:02}.md", i), "# L\n\nto [[beta]]\n");
             (void)ix();  // opened here, before the two threads share it
         },
         [&] { (void)ix().scan(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_pages(1024);
        c.before();
        std::thread beside;
        if (c.during) beside = std::thread(c.during);
        auto r = wb::rename_page(ix(), "pages/beta.md", "pages/gamma.md");
        if (beside.joinable()) beside.join();
        ASSERT_TRUE(r.has_value()) << r.error().display();
        std::uint64_t links = 0;
        for (const auto& e : fs::recursive_directory_iterator(root_ / "pages")) {
            if (e.path().extension() != ".md") continue;
            const std::string text = read(e.path());
            EXPECT_EQ(text.find("[[beta]]"), std::string::npos) << e.path() << ":\n" << text;
            for (auto at = text.find("[[pages/gamma]]"); at != std::string::npos; at = text.find("[[pages/gamma]]", at + 1))
                ++links;
        }
        EXPECT_EQ(r->rewritten_refs, links);
        EXPECT_GT(links, 0u);
        ASSERT_TRUE(ix().scan().has_value());
        expect_no_dead_refs();
        for (const auto& e : fs::directory_iterator(root_ / "pages"))
            if (e.path().filename().string().starts_with("l")) fs::remove(e.path());
        fs::remove(root_ / "pages/new.md");
    }
}

}  // namespace wiki_guard_test

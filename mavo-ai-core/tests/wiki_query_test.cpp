/*
 * Checks the searches, review lists, graph, backlinks, attachments and health report of the wiki
 * index on small hand-written wikis whose right answers can be read off the text. Most tests share
 * a fixture that owns a temporary folder and opens the index on it at the first use. Pages are
 * plain files, so a test must call scan or upsert_page before it asks about them; states that the
 * page texts do not carry, such as review verdicts, go straight into the tables with SQL. The
 * closing tests need no folder: they check the anchor reader and the JSON forms of requests and
 * results.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace w = mavo_ai_core::wiki;
namespace fs = std::filesystem;
namespace json = mavo_base::json;

namespace wiki_query_test {

class WikiQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tarnel_testsupport::temp_folder("wiki-query-");
    }
    void TearDown() override {
        ix_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void write(const std::string& id, const std::string& text) {
        fs::create_directories((root_ / id).parent_path());
        // The stream is a temporary and closes at the end of the statement, so the bytes are
        // written out before a scan on the next line reads the file.
        std::ofstream(root_ / id, std::ios::binary) << text;
    }
    w::WikiIndex& ix() {
        // One index serves the whole test, so what it keeps in memory between searches is put to
        // the test as well.
        if (!ix_) {
            auto r = w::WikiIndex::open(root_);
            EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
            ix_ = *r;
        }
        return *ix_;
    }
    // The count of errors has to match exactly. A fatal failure here leaves this helper only; the
    // test goes on after the call.
    void scan(std::uint64_t errors = 0) {
        auto r = ix().scan();
        ASSERT_TRUE(r.has_value()) << r.error().display();
        ASSERT_EQ(r->errors, errors);
    }
    // Runs a statement on a connection of the index without going through upsert_page or scan;
    // tests use it for review rows and to change tables behind the index's back.
    void sql(const std::string& s) {
        auto c = ix().connection();
        auto r = (*c)->exec(s);
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    std::int64_t count(const std::string& q) {
        auto c = ix().connection();
        auto s = (*c)->prepare(q);
        auto row = s->step();
        return (row && *row) ? s->int64(0) : -1;
    }
    // A small wiki: two concept pages, a source page, a root page.
    void fixture() {
        // A property line belongs to the block above it: status is on b-alph0002 and owner on
        // b-alph0003. The four anchored blocks are a heading, a paragraph, a list item and a code
        // block.
        write("concepts/alpha.md",
              "# ALPHA notes ^b-alph0001\n\nFirst alpha paragraph #project ^b-alph0002\n\nstatus:: done\n\n"
              "- a list item about beta ^b-alph0003\n\nowner:: ann\n\n```sql ^b-alph0004\nSELECT 1;\n```\n");
        // Three references in one block: to a block, to a page and to nothing, the fixture's only
        // dead one. The next block embeds b-alph0003 and carries the tag shared with b-alph0002.
        write("concepts/beta.md",
              "# Beta ^b-beta0001\n\nSee ((b-alph0002)) and [[alpha]] and [[missing]] ^b-beta0002\n\n"
              "![[alpha#^b-alph0003]] #project ^b-beta0003\n\nstatus:: open\n");
        write("sources/paper.md", "# Paper ^b-pape0001\n\nA source about alpha and beta ^b-pape0002\n");
        write("loose.md", "# Loose\n\nno anchors here\n");
        scan();
    }
    std::vector<std::string> ids(const std::vector<w::SearchHit>& hits) {
        std::vector<std::string> out;
        for (auto& h : hits) out.push_back(h.block.id);
        return out;
    }
    std::vector<std::string> ids(const std::vector<w::Block>& blocks) {
        std::vector<std::string> out;
        for (auto& b : blocks) out.push_back(b.id);
        return out;
    }
    fs::path root_;
    std::shared_ptr<w::WikiIndex> ix_;
};

TEST_F(WikiQueryTest, BlockSearchTakesTheTextPathOrTheFilterPath) {
    fixture();
    // The text path ignores the filters and ranks by bm25.
    w::SearchQuery q;
    q.fts = "alpha";
    q.kind = w::BlockKind::Heading;
    auto hits = ix().search(q);
    ASSERT_TRUE(hits.has_value()) << hits.error().display();
    ASSERT_GE(hits->size(), 3u);
    // SQLite's bm25 gives better matches smaller, negative numbers, so the best hit comes first in
    // ascending order.
    for (std::size_t i = 1; i < hits->size(); ++i) EXPECT_LE((*hits)[i - 1].score, (*hits)[i].score);
    // At least one hit that is no heading proves that the kind set above had no effect.
    EXPECT_TRUE(std::any_of(hits->begin(), hits->end(), [](auto& h) { return h.block.kind != w::BlockKind::Heading; }));
    EXPECT_LT((*hits)[0].score, 0);

    // The filter path: every condition holds, newest first.
    struct Case {
        w::SearchQuery q;
        std::vector<std::string> want;
    };
    auto with = [](auto f) {
        w::SearchQuery q;
        f(q);
        return q;
    };
    // A property filter without a value asks for the key alone. Page kinds match whole, so
    // concepts finds nothing where concept would, and a limit of 0 is taken literally, whereas
    // search_unified raises it to 1.
    std::vector<Case> cases = {
        {with([](auto& q) { q.kind = w::BlockKind::Code; }), {"b-alph0004"}},
        {with([](auto& q) { q.page_kind = "source"; q.kind = w::BlockKind::Paragraph; }), {"b-pape0002"}},
        {with([](auto& q) { q.property = w::PropertyFilter{"status", "done"}; }), {"b-alph0002"}},
        {with([](auto& q) { q.property = w::PropertyFilter{"owner", std::nullopt}; }), {"b-alph0003"}},
        {with([](auto& q) { q.tags = std::vector<std::string>{"project"}; q.page_kind = "concept"; q.kind = w::BlockKind::Paragraph; }),
         {"b-alph0002", "b-beta0003"}},
        // Stored tags never begin with "#".
        {with([](auto& q) { q.tags = std::vector<std::string>{"#project"}; }), {}},
        {with([](auto& q) { q.page_kind = "concepts"; }), {}},
        {with([](auto& q) { q.limit = 0; }), {}},
    };
    for (auto& c : cases) {
        auto r = ix().search(c.q);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        auto got = ids(*r);
        // Only this case has two hits, from two different pages; they are sorted by id so that the
        // check does not hang on which page was indexed last.
        if (c.q.tags && c.q.tags->front() == "project") {
            std::sort(got.begin(), got.end());
        }
        EXPECT_EQ(got, c.want) << json::to_text(c.q.tags) << json::to_text(c.q.page_kind);
    }
    // No filter at all: the newest blocks, 50 by default, unbounded otherwise.
    auto all = ix().search({});
    ASSERT_TRUE(all.has_value());
    // The fixture has no more than 50 blocks, so the default limit cuts nothing and the larger
    // limit can only give the same number.
    EXPECT_EQ(all->size(), static_cast<std::size_t>(count("SELECT COUNT(*) FROM blocks")));
    w::SearchQuery big;
    big.limit = 1000;
    EXPECT_EQ(ix().search(big)->size(), all->size());
}

// The ranking is bm25's to the last bit, also after the index changed
// under the row lengths it keeps: from this index, from a second index on
// the same folder (another process's connections) and by a full re-index.
TEST_F(WikiQueryTest, RankingIsBm25ToTheLastBitAcrossChanges) {
    // The same anchors with other lengths: rewritten blocks keep their rows.
    auto lengths = [](int shift) {
        std::string text = "# Lengths ^b-lent0000\n\n";
        for (int i = 1; i <= 40; ++i) {
            text += "alpha";
            // At i + shift = 7, 14 and so on the remainder is 0 and the block has no beta, which
            // leaves the query alpha NOT beta something to find.
            for (int k = 0; k < (i + shift) % 7; ++k) text += " alpha beta";
            for (int k = 0; k < (i * (shift + 1)) % 11; ++k) text += " filler words here";
            text += " ^b-lent" + std::string(i < 10 ? "000" : "00") + std::to_string(i) + "\n\n";
        }
        return text;
    };
    // Written first, because fixture() does the scan.
    write("pages/lengths.md", lengths(0));
    fixture();
    auto expect_bm25 = [&](const std::string& when) {
        for (const char* fts : {"alpha", "alpha beta", "\"alpha beta\"", "alpha OR filler", "alpha NOT beta", "fil*"}) {
            w::SearchQuery q;
            q.fts = fts;
            q.limit = 30;
            auto hits = ix().search(q);
            ASSERT_TRUE(hits.has_value()) << hits.error().display();
            auto c = ix().connection();
            // SQLite's own bm25 is worked out by this query on the database as it stands now, and
            // serves as the yardstick for the scores of search.
            auto s = (*c)->prepare("SELECT block_id, bm25(fts) FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT 30");
            ASSERT_TRUE(s.has_value());
            s->bind(1, fts);
            std::vector<std::pair<std::string, double>> want, got;
            while (*s->step()) want.emplace_back(s->text(0), s->real(1));
            for (const auto& h : *hits) got.emplace_back(h.block.id, h.score);
            // Two empty lists would be equal and prove nothing.
            ASSERT_FALSE(want.empty()) << when << ": " << fts;
            EXPECT_EQ(got, want) << when << ": " << fts;
        }
    };
    expect_bm25("first scan");
    expect_bm25("again, lengths kept");
    // A short block of alphas and one with a 400-letter word join the page: the number of rows and
    // the average length change, and bm25 depends on both.
    write("pages/lengths.md", lengths(1) + "alpha alpha alpha ^b-lent0099\n\nbeta " + std::string(400, 'x') + " ^b-lent0098\n");
    ASSERT_TRUE(ix().upsert_page(root_ / "pages/lengths.md").has_value());
    expect_bm25("after a write through this index");
    {
        // The first index is told nothing of this write, whose text also lacks the two extra
        // blocks; it has to notice by itself that its kept lengths are out of date.
        auto other = w::WikiIndex::open(root_);
        ASSERT_TRUE(other.has_value());
        write("pages/lengths.md", lengths(2));
        ASSERT_TRUE((*other)->upsert_page(root_ / "pages/lengths.md").has_value());
    }
    expect_bm25("after a write through another index");
    ASSERT_TRUE(ix().reindex_full().has_value());
    expect_bm25("after a full re-index");
}

TEST_F(WikiQueryTest, KeptFilterSetsFollowEveryChange) {
    write("pages/a.md", "# A\n\nalpha words #red\n\nstatus:: draft\n\nbeta words\n");
    scan();
    // Despite its name this returns the contents of the block hits, sorted so that rank does not
    // matter. Each call searches for the same word and varies the filters only.
    auto pages = [&](std::optional<std::string> tag, std::optional<w::PropertyFilter> prop,
                     std::optional<std::string> page_kind = std::nullopt) {
        w::UnifiedSearchQuery u;
        u.fts = "words";
        if (tag) u.tags = std::vector<std::string>{*tag};
        u.property = prop;
        u.page_kind = page_kind;
        auto r = ix().search_unified(u);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
        std::vector<std::string> out;
        if (r)
            for (const auto& h : r->blocks) out.push_back(h.block.content);
        std::sort(out.begin(), out.end());
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(pages("red", std::nullopt), (V{"alpha words #red"}));
    EXPECT_EQ(pages(std::nullopt, w::PropertyFilter{"status", "draft"}), (V{"alpha words #red"}));
    // A page's change through the index, then a write from another
    // connection: each search after it sees the rows as they are now.
    write("pages/b.md", "# B\n\ngamma words #red\n\nstatus:: draft\n");
    ASSERT_TRUE(ix().upsert_page(root_ / "pages/b.md").has_value());
    EXPECT_EQ(pages("red", std::nullopt), (V{"alpha words #red", "gamma words #red"}));
    EXPECT_EQ(pages(std::nullopt, w::PropertyFilter{"status", "draft"}), (V{"alpha words #red", "gamma words #red"}));
    // Alpha and beta from a.md, gamma from b.md: both files are of kind page, and their headings
    // do not contain the searched word.
    EXPECT_EQ(pages(std::nullopt, std::nullopt, "page").size(), 3u);
    // Takes the status from a.md's block without touching its text or tag, so a set kept from the
    // earlier search would still list that block.
    sql("DELETE FROM properties WHERE block_id IN (SELECT id FROM blocks WHERE page_id = 'pages/a.md')");
    EXPECT_EQ(pages(std::nullopt, w::PropertyFilter{"status", "draft"}), (V{"gamma words #red"}));
    sql("UPDATE pages SET kind = 'concept' WHERE id = 'pages/b.md'");
    EXPECT_EQ(pages(std::nullopt, std::nullopt, "page").size(), 2u);
    // Both conditions must hold: a.md has the tag too, but is still of kind page.
    EXPECT_EQ(pages("red", std::nullopt, "concept"), (V{"gamma words #red"}));
}

TEST_F(WikiQueryTest, BadFullTextQueriesFailWithSqliteErrors) {
    fixture();
    // An fts that is set picks the text path even when empty or blank, and the query fails there;
    // a blank search is not taken as no search.
    for (const char* text : {"", "   ", "\"", "word:word"}) {
        w::SearchQuery q;
        q.fts = text;
        auto r = ix().search(q);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().kind, w::WikiError::Kind::Sqlite) << text;
        EXPECT_EQ(r.error().display().rfind("sqlite error: ", 0), 0u) << r.error().display();
    }
    // The unified search reads the user's text itself: a lone quote is no
    // syntax error, just nothing to look for.
    w::UnifiedSearchQuery u;
    u.fts = "\"";
    auto quote = ix().search_unified(u);
    ASSERT_TRUE(quote.has_value()) << quote.error().display();
    EXPECT_TRUE(quote->blocks.empty());
    u.fts = "   ";  // blank: the filter path, no text test
    auto r = ix().search_unified(u);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->pages.size(), 4u);
}

TEST_F(WikiQueryTest, HitsCarryHeadingCountsAndReviewState) {
    fixture();
    sql("INSERT INTO block_meta (block_id, source, verification, created_at) VALUES "
        "('b-alph0002', 'user_created', 'flagged', 0), ('b-alph0003', 'user_created', 'approved', 0)");
    w::SearchQuery q;
    q.fts = "alpha";
    q.limit = 50;
    auto hits = ix().search(q);
    ASSERT_TRUE(hits.has_value());
    std::map<std::string, w::SearchHit> by;
    for (auto& h : *hits) by[h.block.id] = h;
    ASSERT_TRUE(by.count("b-alph0002"));
    auto& h = by["b-alph0002"];
    EXPECT_EQ(h.page_title, "ALPHA notes");
    EXPECT_EQ(h.page_kind, "concept");
    EXPECT_EQ(h.verification, "flagged");
    EXPECT_TRUE(h.review_risk);
    // The first block under the heading has no earlier sibling heading.
    EXPECT_FALSE(h.parent_heading.has_value());
    EXPECT_EQ(h.props_count, 1u);
    EXPECT_EQ(h.refs_count, 1u);
    EXPECT_EQ(h.src_line, 3u);
    EXPECT_TRUE(h.highlights.empty());
    ASSERT_TRUE(by.count("b-alph0001"));
    // No row in block_meta reads as unreviewed, and that alone is no review risk; flagged above
    // is.
    EXPECT_EQ(by["b-alph0001"].verification, "unreviewed");
    EXPECT_FALSE(by["b-alph0001"].review_risk);
    EXPECT_FALSE(by["b-alph0001"].parent_heading.has_value());  // position 0
    w::SearchQuery beta;
    beta.fts = "beta";
    auto beta_hits = ix().search(beta);
    ASSERT_TRUE(beta_hits.has_value());
    // The loop skips other ids, so without this flag a missing hit would pass unnoticed.
    bool seen = false;
    for (auto& x : *beta_hits) {
        if (x.block.id != "b-alph0003") continue;
        seen = true;
        EXPECT_FALSE(x.review_risk);  // approved
        // A heading is named exactly when the block's position is above 0, so the check holds
        // however the list item is placed.
        EXPECT_EQ(x.block.position > 0, x.parent_heading.has_value());
        if (x.parent_heading) EXPECT_EQ(*x.parent_heading, "ALPHA notes");
    }
    EXPECT_TRUE(seen);
}

TEST_F(WikiQueryTest, UnifiedSearchBoundsFiltersAndFoldsAsciiOnly) {
    fixture();
    write("pages/cafe.md", "# Ärger Café\n\nÄrger im Café ^b-cafe0001\n");
    scan();
    auto run = [&](auto f) {
        w::UnifiedSearchQuery q;
        f(q);
        auto r = ix().search_unified(q);
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r.value_or(w::SearchResults{});
    };
    auto r = run([](auto& q) { q.fts = "Alpha"; });
    ASSERT_FALSE(r.pages.empty());
    EXPECT_EQ(r.pages[0].id, "concepts/alpha.md");  // title ALPHA notes
    EXPECT_FALSE(r.blocks.empty());
    for (auto& h : r.blocks) {
        std::string hay = h.page_title + h.block.page_id + h.block.id + h.block.content;
        std::transform(hay.begin(), hay.end(), hay.begin(), ::tolower);
        EXPECT_NE(hay.find("alpha"), std::string::npos);
    }
    // Letters outside ASCII are not folded.
    EXPECT_TRUE(run([](auto& q) { q.fts = "ärger"; }).pages.empty());
    EXPECT_EQ(run([](auto& q) { q.fts = "Ärger"; }).pages.size(), 1u);

    // Zero is raised to 1, for pages and blocks apart.
    auto zero = run([](auto& q) { q.limit = 0; });
    EXPECT_EQ(zero.pages.size(), 1u);
    EXPECT_EQ(zero.blocks.size(), 1u);
    auto many = run([](auto& q) { q.limit = 1000; });
    EXPECT_EQ(many.pages.size(), 5u);

    // Kind and property describe blocks, so here either one empties the page list.
    EXPECT_TRUE(run([](auto& q) { q.kind = w::BlockKind::Code; }).pages.empty());
    EXPECT_TRUE(run([](auto& q) { q.property = w::PropertyFilter{"status", std::nullopt}; }).pages.empty());
    // An empty tag list sets no condition, unlike a tag that matches nothing.
    EXPECT_EQ(run([](auto& q) { q.tags = std::vector<std::string>{}; }).pages.size(), 5u);
    auto concepts = run([](auto& q) { q.page_kind = "concepts"; });
    EXPECT_TRUE(concepts.pages.empty());
    EXPECT_TRUE(concepts.blocks.empty());
    auto src = run([](auto& q) { q.page_kind = "source"; });
    ASSERT_EQ(src.pages.size(), 1u);
    EXPECT_EQ(src.blocks.size(), 2u);
    EXPECT_TRUE(run([](auto& q) { q.include_pages = false; }).pages.empty());
    EXPECT_TRUE(run([](auto& q) { q.include_blocks = false; }).blocks.empty());

    // "#project": no hit on the filter path, but the post-filter strips "#".
    EXPECT_TRUE(run([](auto& q) { q.tags = std::vector<std::string>{"#project"}; }).blocks.empty());
    // With text set, tags are compared after the search, and the blank and the # are stripped from
    // the wanted tag. b-beta0003 matches the text through its embed of alpha.
    auto tagged = run([](auto& q) {
        q.fts = "alpha";
        q.tags = std::vector<std::string>{" #project"};
    });
    auto tagged_ids = ids(tagged.blocks);
    std::sort(tagged_ids.begin(), tagged_ids.end());
    EXPECT_EQ(tagged_ids, (std::vector<std::string>{"b-alph0002", "b-beta0003"}));
}

TEST_F(WikiQueryTest, ReviewQueueHistoryAndProperties) {
    fixture();
    sql("INSERT INTO block_meta (block_id, source, verification, created_at) VALUES "
        "('b-alph0001', 'user_created', 'approved', 0), ('b-alph0002', 'user_created', 'flagged', 0), "
        "('b-alph0003', 'user_created', 'unreviewed', 0), ('b-beta0001', 'user_created', 'rejected', 0)");
    const auto total = count("SELECT COUNT(*) FROM blocks");
    struct Case {
        std::optional<std::string> status;
        std::int64_t size;
        std::vector<std::string> must, must_not;
    };
    // No status means everything but approved, so total - 1. Unreviewed drops the approved, the
    // flagged and the rejected block, total - 3, and takes in b-pape0001, which has no row at all.
    // The status matches letter for letter: a capital U or an empty text finds nothing.
    std::vector<Case> cases = {
        {std::nullopt, total - 1, {"b-alph0002", "b-pape0001", "b-beta0001"}, {"b-alph0001"}},
        {"unreviewed", total - 3, {"b-alph0003", "b-pape0001"}, {"b-alph0002", "b-alph0001"}},
        {"flagged", 1, {"b-alph0002"}, {}},
        {"rejected", 1, {"b-beta0001"}, {}},
        {"Unreviewed", 0, {}, {}},
        {"", 0, {}, {}},
    };
    for (auto& c : cases) {
        auto r = ix().review_queue(c.status);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(static_cast<std::int64_t>(r->size()), c.size) << c.status.value_or("none");
        auto got = ids(*r);
        for (auto& m : c.must) EXPECT_NE(std::find(got.begin(), got.end(), m), got.end()) << m;
        for (auto& m : c.must_not) EXPECT_EQ(std::find(got.begin(), got.end(), m), got.end()) << m;
    }
    auto flagged = ix().review_queue(std::string("flagged"));
    ASSERT_TRUE((*flagged)[0].meta.has_value());
    EXPECT_EQ((*flagged)[0].properties, (std::vector<w::Property>{{"status", "done"}}));

    // Equal review times: the higher row id first; at most 50.
    for (int i = 0; i < 60; ++i)
        sql("INSERT INTO review_history (block_id, from_verification, to_verification, reviewed_by, reviewed_at, note, "
            "created_at) VALUES ('b-alph0002', NULL, 'flagged', 'me', " +
            std::to_string(i < 3 ? 1000 : i) + ", NULL, 0)");
    auto h = ix().review_history("b-alph0002");
    ASSERT_TRUE(h.has_value());
    // The first three rows carry the time 1000, the others their own number. The newest 50 of 60
    // are therefore the three at 1000, then 59 down to 13.
    ASSERT_EQ(h->size(), 50u);
    EXPECT_EQ(h->front().reviewed_at, 1000);
    EXPECT_GT((*h)[0].id, (*h)[1].id);
    EXPECT_EQ((*h)[2].reviewed_at, 1000);
    EXPECT_EQ((*h)[3].reviewed_at, 59);
    EXPECT_TRUE(ix().review_history("b-none0000")->empty());

    // No filters finds nothing rather than every block.
    EXPECT_TRUE(ix().query_properties({})->empty());
    // The key alone matches done and open alike: b-alph0002 and b-beta0003.
    EXPECT_EQ(ids(*ix().query_properties({{"status", std::nullopt}})).size(), 2u);
    // Several filters must all hold on one block, and no block has both values.
    EXPECT_EQ(ids(*ix().query_properties({{"status", "done"}, {"status", "open"}})), std::vector<std::string>{});
    auto done = ix().query_properties({{"status", "done"}});
    ASSERT_EQ(done->size(), 1u);
    EXPECT_EQ((*done)[0].refs.size(), 1u);
    EXPECT_TRUE((*done)[0].meta.has_value());
}

TEST_F(WikiQueryTest, AttachmentsOrderMentionsAndDeletion) {
    // The first file is named by a link, c.png by its bare name in prose; DIAGRAM2.PNG differs in
    // case from diagram2.png and does not count as a mention.
    write("concepts/topic.md", "# Topic\n\n![d](topic.assets/diagram.png) and c.png in prose, not DIAGRAM2.PNG\n");
    for (auto name : {"diagram.png", "Old.PNG", "b.png", "A.png", "c.png", "diagram2.png"})
        write("concepts/topic.assets/" + std::string(name), "xx");
    // A folder among the attachments: the list must leave it out and deletion must refuse it.
    fs::create_directories(root_ / "concepts/topic.assets/sub");
    scan();
    auto list = ix().list_attachments("concepts/topic.md");
    ASSERT_TRUE(list.has_value()) << list.error().display();
    std::vector<std::string> names;
    for (auto& a : *list) names.push_back(a.name + (a.referenced ? "+" : "-"));
    // Referenced files come first, then the others; within the second group the order ignores
    // case, which puts b.png between A.png and diagram2.png and Old.PNG last.
    EXPECT_EQ(names, (std::vector<std::string>{"c.png+", "diagram.png+", "A.png-", "b.png-", "diagram2.png-", "Old.PNG-"}));
    EXPECT_EQ((*list)[1].relative_path, "topic.assets/diagram.png");
    EXPECT_EQ((*list)[1].size_bytes, 2u);
    // A page without an assets folder has no attachments, while a path that climbs out of the wiki
    // is an error.
    EXPECT_TRUE(ix().list_attachments("concepts/none.md")->empty());
    EXPECT_EQ(ix().list_attachments("../x.md").error().display(), "other: invalid page path: ../x.md");
    // The assets folder lies beside the page and takes its name without .md.
    EXPECT_EQ(w::query::assets_dir(root_, "topic.md"), root_ / "topic.assets");

    EXPECT_EQ(ix().delete_attachment("concepts/topic.md", "topic.assets/c.png").error().display(),
              "other: attachment is still referenced: topic.assets/c.png");
    ASSERT_TRUE(ix().delete_attachment("concepts/topic.md", "topic.assets\\b.png").has_value());
    EXPECT_FALSE(fs::exists(root_ / "concepts/topic.assets/b.png"));
    // Deleting what is already gone succeeds, so a repeated request does not fail.
    EXPECT_TRUE(ix().delete_attachment("concepts/topic.md", "topic.assets/gone.png").has_value());
    // A.png exists, but only under topic.assets; the folder in the path must be the page's own.
    EXPECT_EQ(ix().delete_attachment("concepts/topic.md", "other.assets/A.png").error().display(),
              "other: attachment is not local to page: other.assets/A.png");
    EXPECT_EQ(ix().delete_attachment("concepts/topic.md", "topic.assets/sub").error().kind, w::WikiError::Kind::Io);
    EXPECT_TRUE(fs::exists(root_ / "concepts/topic.assets/sub"));
}

TEST_F(WikiQueryTest, BacklinksMatchTargetsAndFragments) {
    fixture();
    write("pages/c.md", "links [[beta#Intro]] and [[alpha#^b-alph0002]] ^b-cccc0001\n");
    scan();
    // Flattens each backlink to source, kind and raw text and sorts, so one comparison checks all
    // three.
    auto kinds = [&](const std::string& target) {
        std::vector<std::string> out;
        auto r = ix().backlinks(target);
        EXPECT_TRUE(r.has_value());
        for (auto& b : *r) out.push_back(b.src_block.id + ":" + std::string(w::text_of(b.kind)) + ":" + b.raw_text);
        std::sort(out.begin(), out.end());
        return out;
    };
    // Both ways of writing a block reference count, and the link form is of kind block_ref
    // although it names a page.
    EXPECT_EQ(kinds("b-alph0002"), (std::vector<std::string>{"b-beta0002:block_ref:((b-alph0002))",
                                                             "b-cccc0001:block_ref:[[alpha#^b-alph0002]]"}));
    EXPECT_EQ(kinds("b-ALPH0002").size(), 2u);  // LIKE folds A to Z
    EXPECT_EQ(kinds("Intro"), (std::vector<std::string>{"b-cccc0001:heading:[[beta#Intro]]"}));
    // Links into a part of the page are left out: neither the embed of b-alph0003 nor
    // [[alpha#^b-alph0002]] is listed.
    EXPECT_EQ(kinds("alpha"), (std::vector<std::string>{"b-beta0002:page_link:[[alpha]]"}));
    EXPECT_TRUE(kinds("nothing").empty());
    auto b = ix().backlinks("alpha");
    EXPECT_EQ((*b)[0].page_title, "Beta");
}

TEST_F(WikiQueryTest, GraphAndNeighbourhoodBounds) {
    fixture();
    auto g = ix().graph(std::nullopt);
    ASSERT_TRUE(g.has_value());
    // Page nodes first, in id order.
    ASSERT_GE(g->nodes.size(), 4u);
    EXPECT_EQ(g->nodes[0].id, "concepts/alpha.md");
    EXPECT_EQ(g->nodes[0].kind, "concept");
    EXPECT_EQ(g->nodes[3].id, "sources/paper.md");
    EXPECT_EQ(g->nodes[2].kind, "page");  // loose.md has no kind
    std::map<std::string, std::string> kind;
    for (auto& n : g->nodes) kind[n.id] = n.kind;
    // Tags and unresolved names become nodes as well, so a link to nothing still shows in the
    // graph.
    EXPECT_EQ(kind["project"], "tag");
    EXPECT_EQ(kind["missing"], "target");
    // A block reference is stored with the referring page.
    EXPECT_EQ(kind["concepts/beta.md#b-alph0002"], "target");
    for (auto& e : g->edges) EXPECT_TRUE(e.source.ends_with(".md"));
    EXPECT_EQ(ix().graph(std::string("concepts/"))->nodes.size() - 0, ix().graph(std::string("Concepts/"))->nodes.size());
    // No page id starts with a slash, and a match anywhere inside the id would have found
    // concepts/alpha.md.
    EXPECT_TRUE(ix().graph(std::string("/"))->nodes.empty());

    auto n = ix().neighbors("concepts/beta.md", 1, std::nullopt);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->nodes[0].id, "concepts/beta.md");
    EXPECT_EQ(n->edges[0].kind, "contains");
    EXPECT_FALSE(n->edges[0].raw_text.has_value());
    EXPECT_EQ(n->nodes.size(), 4u);  // the page and its three blocks
    // An id that nothing knows still gives its own node, labelled with the id, and no edges.
    auto xyz = ix().neighbors("xyz", std::nullopt, std::nullopt);
    ASSERT_EQ(xyz->nodes.size(), 1u);
    EXPECT_EQ(xyz->nodes[0].kind, "target");
    EXPECT_EQ(xyz->nodes[0].label, "xyz");
    EXPECT_TRUE(xyz->edges.empty());

    // Thirty blocks pointing at one block; node limit 5 is raised to 10.
    std::string many = "# Many\n\n";
    for (int i = 0; i < 30; ++i) many += "ref ((b-alph0004)) " + std::to_string(i) + "\n\n";
    write("pages/many.md", many);
    scan();
    auto lim = ix().neighbors("b-alph0004", 1, 5);
    ASSERT_TRUE(lim.has_value());
    EXPECT_EQ(lim->nodes.size(), 10u);
    // The node limit does not cut the edges: all 30 references are reported though only 10 nodes
    // are.
    EXPECT_EQ(lim->edges.size(), 30u);
    EXPECT_EQ(ix().neighbors("b-alph0004", 0, 1000)->nodes.size(), 31u);  // depth 0 works as 1
    // Depth 9 is 4: never more than the node limit.
    EXPECT_LE(ix().neighbors("concepts/alpha.md", 9, 10)->nodes.size(), 10u);
    EXPECT_EQ(ix().neighbors("concepts/alpha.md", std::nullopt, 1000)->nodes.size(),
              ix().neighbors("concepts/alpha.md", 2, 300)->nodes.size());
}

TEST_F(WikiQueryTest, HealthListsAndStatistics) {
    // An empty wiki: every count 0 and every list empty.
    auto empty = ix().stats();
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, w::WikiStats{});
    auto none = ix().health();
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(json::to_text(*none),
              R"({"dead_refs":[],"orphans":[],"duplicate_anchors":[],"ambiguous_links":[],"unanchored_pages":[],)"
              R"("flagged_blocks":[],"rejected_blocks":[]})");

    fixture();
    // Two pages share the base name ideas, in pages/ and in notes/. All three links here are
    // reported as ambiguous with both pages as candidates, also the one in another case and the
    // one that spells out the folder.
    write("pages/ideas.md", "# Ideas\n\nsee [[ideas]] [[Ideas]] [[notes/ideas.md]] ^b-idea0001\n");
    write("notes/ideas.md", "# ideas\n\nlink [[concepts/alpha#^b-alph0003]] again ^b-idea0002\n");
    // Two files whose anchors are taken already: the index takes them with
    // the duplicate noted, the anchor scan reads the one ending in ".md".
    write("notes/dup.md", "\n\ndup ^b-alph0002\n");
    write("notes/Upper.MD", "dup ^b-alph0001\n");
    // Bytes that are not UTF-8 must not count as a scan error; scan() expects none.
    write("notes/bad.md", "bytes \xff\xfe here ^b-bad00001\n");
    // The index's own folder is no part of the wiki: were this page read, b-alph0001 would show up
    // as a duplicate anchor.
    write(".index/x.md", "dup ^b-alph0001\n");
    scan();
    sql("INSERT INTO block_meta (block_id, source, verification, created_at) VALUES "
        "('b-alph0002', 'user_created', 'flagged', 0), ('b-beta0001', 'user_created', 'rejected', 0)");
    auto r = ix().health();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->dead_refs.size(), 1u);
    EXPECT_EQ(r->dead_refs[0].target, "missing");
    EXPECT_EQ(r->dead_refs[0].kind, w::RefKind::PageLink);
    EXPECT_EQ(r->dead_refs[0].src_page, "concepts/beta.md");
    EXPECT_EQ(r->dead_refs[0].src_line, 3u);
    // Link fragments are no anchors: only the real second anchor counts.
    ASSERT_EQ(r->duplicate_anchors.size(), 1u);
    EXPECT_EQ(r->duplicate_anchors[0].id, "b-alph0002");
    EXPECT_EQ(r->duplicate_anchors[0].locations,
              (std::vector<w::AnchorLocation>{{"concepts/alpha.md", 3}, {"notes/dup.md", 3}}));
    ASSERT_EQ(r->ambiguous_links.size(), 3u);
    for (auto& a : r->ambiguous_links)
        EXPECT_EQ(std::set<std::string>(a.candidates.begin(), a.candidates.end()),
                  (std::set<std::string>{"notes/ideas.md", "pages/ideas.md"}));
    std::vector<std::string> unanchored;
    for (auto& p : r->unanchored_pages) unanchored.push_back(p.id);
    // One block without an anchor is enough: both ideas.md files have an anchored paragraph under
    // a bare heading.
    EXPECT_EQ(unanchored, (std::vector<std::string>{"loose.md", "notes/ideas.md", "pages/ideas.md"}));
    EXPECT_EQ(ids(r->flagged_blocks), std::vector<std::string>{"b-alph0002"});
    EXPECT_EQ(ids(r->rejected_blocks), std::vector<std::string>{"b-beta0001"});
    // A reference from elsewhere takes a block off this list: b-beta0003 embeds b-alph0003, while
    // nothing points at b-pape0002.
    auto orph = ids(r->orphans);
    EXPECT_EQ(std::find(orph.begin(), orph.end(), "b-alph0003"), orph.end());  // embedded
    EXPECT_NE(std::find(orph.begin(), orph.end(), "b-pape0002"), orph.end());
    EXPECT_EQ(ix().orphans(0)->size(), 0u);

    auto st = ix().stats();
    EXPECT_EQ(st->pages, count("SELECT COUNT(*) FROM pages"));
    EXPECT_EQ(st->blocks, count("SELECT COUNT(*) FROM blocks"));
    EXPECT_EQ(st->refs, count("SELECT COUNT(*) FROM refs"));
    EXPECT_EQ(st->dead_refs, count("SELECT COUNT(*) FROM refs WHERE resolved = 0"));
    EXPECT_EQ(st->concepts, 2u);
    EXPECT_EQ(st->sources, 1u);
    EXPECT_EQ(st->generic, 1u);
    EXPECT_EQ(st->daily + st->raw, 0u);
    // The five are loose.md and, in notes/, ideas.md, dup.md, Upper.MD and bad.md, so a capital
    // suffix still makes a page. With 2 + 1 + 1 that is nine.
    EXPECT_EQ(st->pages, st->concepts + st->sources + st->generic + 5);  // loose.md and notes/ have no kind

    // One unreadable page leaves the report whole.
    if (::geteuid() != 0) {
        // Root reads files whatever their permissions say, so the case can only be made for other
        // users. The page is passed over and the search for duplicate anchors still succeeds.
        fs::permissions(root_ / "notes/ideas.md", fs::perms::none);
        EXPECT_TRUE(ix().duplicate_anchors().has_value());
        fs::permissions(root_ / "notes/ideas.md", fs::perms::owner_all);
    }
}

TEST(WikiQueryText, AnchorsOutsideLinksOnly) {
    auto got = w::query::anchors_in_text(
        "a ^b-aaaa0001\r\nsee [[p#^b-aaaa0001]] and ![[q#^b-bbbb0001]] ^b-cccc_-01x\n| x | ^b-dddd0001\n[[open ^b-eeee0001");
    std::vector<std::pair<std::string, std::uint32_t>> want = {
        {"b-aaaa0001", 1}, {"b-cccc_-01x", 2}, {"b-dddd0001", 3}, {"b-eeee0001", 4}};
    EXPECT_EQ(got, want);
}

TEST(WikiQueryForms, HealthReportWrittenAndReadBack) {
    w::WikiHealthReport r;
    // 4294967295 is the largest line number that fits into 32 bits; it has to survive the trip
    // through text.
    r.dead_refs.push_back({"b-1", "p.md", 4294967295u, "x", w::RefKind::Tag, "#x <b>"});
    r.ambiguous_links.push_back({"b-2", "p.md", 0, "ideas", {"a.md", "b.md"}, "[[ideas]]"});
    r.duplicate_anchors.push_back({"b-3", {{"a.md", 1}, {"b.md", 2}}});
    w::Block b;
    b.id = "b-4";
    b.content = "中文 😀";
    r.orphans.push_back(b);
    for (bool pretty : {false, true}) {
        std::string text = pretty ? json::to_text_pretty(r) : json::to_text(r);
        auto back = json::from_text<w::WikiHealthReport>(text);
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(*back, r);
    }
    EXPECT_EQ(json::to_text(r.dead_refs[0]),
              R"({"src_block_id":"b-1","src_page":"p.md","src_line":4294967295,"target":"x","kind":"tag","raw_text":"#x <b>"})");
    // Array forms, unknown keys, missing keys, bounds.
    EXPECT_EQ(json::from_text<w::AnchorLocation>(R"(["a.md", 3])")->line, 3u);
    EXPECT_FALSE(json::from_text<w::AnchorLocation>(R"(["a.md", 3, 4])").has_value());
    // Below zero, one past the 32-bit maximum, and a fraction: none is rounded or wrapped.
    for (const char* bad : {"-1", "4294967296", "12.5"})
        EXPECT_FALSE(json::from_text<w::AnchorLocation>(std::string(R"({"page":"a","line":)") + bad + "}").has_value());
    EXPECT_TRUE(json::from_text<w::AnchorLocation>(R"({"page":"a","line":0,"Extra":1})").has_value());
    // A list left out is an error that names it, and the null further down is not taken as an
    // empty list.
    auto missing = json::from_text<w::WikiHealthReport>(
        R"({"dead_refs":[],"orphans":[],"duplicate_anchors":[],"ambiguous_links":[],"unanchored_pages":[],"flagged_blocks":[]})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message.find("rejected_blocks"), std::string::npos);
    EXPECT_FALSE(json::from_text<w::WikiHealthReport>(
                     R"({"dead_refs":[],"orphans":null,"duplicate_anchors":[],"ambiguous_links":[],"unanchored_pages":[],"flagged_blocks":[],"rejected_blocks":[]})")
                     .has_value());
    EXPECT_FALSE(json::from_text<w::DeadRef>(R"(["b","p",1,"t","nokind","r"])").has_value());

    w::SearchHit h;
    // JSON has no number for infinity, so null is written.
    h.score = std::numeric_limits<double>::infinity();
    EXPECT_NE(json::to_text(h).find(R"("score":null)"), std::string::npos);
    // Empty optional members are written as null, not left out.
    w::GraphEdge e{"a.md", "b-1", "contains", std::nullopt, std::nullopt, "a.md", std::nullopt};
    EXPECT_EQ(json::to_text(e),
              R"({"source":"a.md","target":"b-1","kind":"contains","raw_text":null,"src_block_id":null,"src_page":"a.md","src_line":null})");
    EXPECT_EQ(json::to_text(w::WikiStats{}),
              R"({"pages":0,"blocks":0,"refs":0,"dead_refs":0,"unanchored_pages":0,"daily":0,"concepts":0,"sources":0,"generic":0,"raw":0})");
}

TEST(WikiQueryForms, SearchRequestsRead) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: reads
    };
    // Null counts as not given. A limit must be a whole number written as such, so 20.0 fails just
    // as a text does. In an object a property may come without its value, in an array both
    // elements are needed; a request given as an array needs exactly six.
    std::vector<Case> cases = {
        {"{}", nullptr},
        {R"({"fts":null,"tags":null,"property":null,"kind":null,"page_kind":null,"limit":null})", nullptr},
        {R"({"pageKind":"concept","includePages":false})", nullptr},
        {R"({"limit":4294967295})", nullptr},
        {R"({"limit":4294967296})", "u32"},
        {R"({"limit":-1})", "u32"},
        {R"({"limit":20.0})", "u32"},
        {R"({"limit":"20"})", "u32"},
        {R"({"tags":"alpha"})", "a sequence"},
        {R"({"tags":["alpha",3]})", "a string"},
        {R"({"property":{"key":"status"}})", nullptr},
        {R"({"property":["status","done"]})", nullptr},
        {R"({"property":["status"]})", "struct PropertyFilter with 2 elements"},
        {R"({"property":[null,"done"]})", "a string"},
        {R"({"property":{}})", "missing field `key`"},
        {R"({"kind":["heading"]})", "expected string or map"},
        {R"(["alpha",null,null,null,null,10])", nullptr},
        {R"(["alpha",null,null,null,null])", "struct SearchQuery with 6 elements"},
        {R"(["alpha",null,null,null,null,10,1])", "fewer elements in array"},
        {R"("alpha")", "struct SearchQuery"},
    };
    for (auto& c : cases) {
        // Requests arrive as parsed values.
        auto r = json::from_value<w::SearchQuery>(*json::parse(c.text));
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << ": " << r.error().message;
        }
    }
    auto a = json::from_value<w::SearchQuery>(*json::parse(R"(["alpha",null,null,null,null,10])"));
    EXPECT_EQ(a->fts, "alpha");
    EXPECT_EQ(a->limit, 10u);
    // The unified request has two members more, include_pages and include_blocks, so six elements
    // fall short of eight.
    auto u = json::from_value<w::UnifiedSearchQuery>(*json::parse(R"(["a",null,null,null,null,1])"));
    ASSERT_FALSE(u.has_value());
    EXPECT_NE(u.error().message.find("struct UnifiedSearchQuery with 8 elements"), std::string::npos);
}

}  // namespace wiki_query_test

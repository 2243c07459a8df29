/*
 * Runs the wiki's reading commands against a small real index and checks their JSON results, along
 * with the text helpers that build search phrases and pick words. Two pages under q/ are written
 * to disk and scanned into the process-wide index by wiki(), which a test must call before its
 * commands can find them. Commands get a new context per call, so the index is the state they
 * share. Other tests in the process may add pages to that index, so block hits are filtered to q/
 * and the page count has a lower bound. Fixed ^b- anchors in the page text let tests name the
 * expected hits.
 */
#include "src/commands/wiki/query.hpp"
#include "src/tests/app_test_support.hpp"

#include "mavo_ai_core/wiki/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace mavo_agent_lib::commands::wiki {
namespace wiki_query_commands_test {

namespace fs = std::filesystem;
namespace core = mavo_ai_core::wiki;
using testing::run;

CommandContext ctx() { return testing::context_with(std::make_shared<testing::RecordingHost>()); }

// The process-wide index, filled once with a few pages.
core::WikiIndex& wiki() {
    // The initialiser runs once, on the first call, so later tests reuse the same pages without
    // writing or scanning again.
    static core::WikiIndex* ix = [] {
        // The scratch root has to be chosen before the index is first opened here, because the
        // pages below are written under the root that the index reports.
        testing::use_scratch_wiki_root("wiki-qcmd");
        auto g = core::global_index();
        EXPECT_TRUE(g.has_value());
        const fs::path root = (*g)->root();
        auto put = [&](const std::string& id, const std::string& text) {
            fs::create_directories((root / id).parent_path());
            // The temporary stream closes at the end of this statement, so the bytes are on disk
            // before the scan reads them.
            std::ofstream(root / id, std::ios::binary) << text;
        };
        // Four blocks, told apart by small differences that the searches rely on: "2.0" against
        // "20", and "foo-bar" next to "foo bar". With the page itself they make the five nodes the
        // neighbours test counts.
        put("q/release.md", "# Release notes ^b-rel00001\n\nRelease 2.0 is out #alpha ^b-rel00002\n\n"
                            "Release 20 was older #alpha #beta ^b-rel00003\n\nfoo-bar and foo bar ^b-rel00004\n");
        put("q/setup.md", "# Setup Guide ^b-set00001\n\nThe guide! title:report OR NOT x ^b-set00002\n\n"
                          "Quote \"here\" #beta ^b-set00003\n");
        EXPECT_TRUE((*g)->scan().has_value());
        // A bare pointer is kept, which relies on the process-wide index living on after the local
        // handle g is gone.
        return g->get();
    }();
    return *ix;
}

// The ids of the hits on this file's pages: the index is the process's one,
// which other tests in the same run may fill too.
std::vector<std::string> block_ids(const Value& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits)
        if (h["block"]["page_id"].get<std::string>().starts_with("q/")) out.push_back(h["block"]["id"]);
    // Sorted so that the expected lists do not depend on the ranking of the hits.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(WikiQueryCommands, SearchTextHelpers) {
    struct Phrase {
        std::string in;
        std::optional<std::string> out;
    };
    // The text is trimmed, its quotes are doubled and the whole is put in quotes, which turns
    // query syntax into a plain phrase. A lone quote thus becomes four: two for itself and one at
    // each end. Blank text gives no phrase at all.
    for (const auto& c : std::vector<Phrase>{{"", std::nullopt},
                                             {" \t\n ", std::nullopt},
                                             {"  hello\t", "\"hello\""},
                                             {"\"", "\"\"\"\""},
                                             {"title:report OR NOT x", "\"title:report OR NOT x\""},
                                             {"a \"b\" c", "\"a \"\"b\"\" c\""}})
        EXPECT_EQ(fts_phrase(c.in), c.out) << c.in;
    struct Word {
        std::string in;
        bool non_word;
        std::optional<std::string> longest;
    };
    // Length is counted in characters, not bytes: "中文字" takes nine bytes but loses to "abcd" with
    // 3 against 4. On a tie the first word wins, as in "ab cd". Spaces separate words without
    // counting as non-word characters. In the last row the literal is split so that the hex escape
    // does not swallow the "b" of "byte"; the invalid byte then acts as a separator.
    for (const auto& c : std::vector<Word>{{"hello world_1", false, "world_1"},
                                           {"café naïve", false, "naïve"},
                                           {"x²", false, "x²"},
                                           {"a+b", true, "a"},
                                           {"x.y", true, "x"},
                                           {"#tag", true, "tag"},
                                           {"foo-barbaz qux", true, "barbaz"},
                                           {"ab cd", false, "ab"},
                                           {"--", true, std::nullopt},
                                           {"", false, std::nullopt},
                                           {"中文字 abcd", false, "abcd"},
                                           {"中文字词 abc", false, "中文字词"},
                                           {"emoji😀word", true, "emoji"},
                                           {"bad\xff" "byte", true, "byte"}}) {
        EXPECT_EQ(has_non_word_chars(c.in), c.non_word) << c.in;
        EXPECT_EQ(longest_word(c.in), c.longest) << c.in;
    }
}

TEST(WikiQueryCommands, BlockSearchQuotesTheText) {
    wiki();
    auto run_search = [](const std::string& json) {
        auto q = mavo_base::json::from_value<core::SearchQuery>(*mavo_base::json::parse(json));
        EXPECT_TRUE(q.has_value());
        return run(wiki_search(ctx(), *q));
    };
    // Query syntax in the text is plain phrase text.
    auto ops = run_search(R"({"fts": "title:report OR NOT x"})");
    ASSERT_TRUE(ops.has_value()) << ops.error();
    // The block holds these words in this order, so a phrase search finds it; read as operators,
    // the text would ask for something else.
    EXPECT_EQ(block_ids(*ops), std::vector<std::string>{"b-set00002"});
    auto quote = run_search(R"({"fts": "\"here\""})");
    ASSERT_TRUE(quote.has_value()) << quote.error();
    EXPECT_EQ(block_ids(*quote), std::vector<std::string>{"b-set00003"});
    // In the block search a limit of 0 means no hits. The unified search below treats it
    // differently and may still return one.
    EXPECT_EQ(run_search(R"({"fts": "release", "limit": 0})")->size(), 0u);
    auto blank = run_search(R"({"fts": "  ", "kind": "heading"})");
    ASSERT_TRUE(blank.has_value());
    // Blank text gives no phrase, so the filters decide and the kind is respected, in contrast to
    // the text search that follows.
    for (const auto& h : *blank) EXPECT_EQ(h["block"]["kind"], "heading");
    auto kinds = run_search(R"({"fts": "release", "kind": "heading"})");
    EXPECT_GT(kinds->size(), 1u);  // the text path ignores the kind
    auto q = mavo_base::json::from_value<core::SearchQuery>(*mavo_base::json::parse(R"({"fts":"guide"})"));
    EXPECT_EQ(run(wiki_query(ctx(), *q)).value(), run(wiki_search(ctx(), *q)).value());
}

TEST(WikiQueryCommands, UnifiedSearchRoads) {
    wiki();
    auto search = [](core::UnifiedSearchQuery q) { return run(wiki_search_unified(ctx(), std::move(q))); };
    core::UnifiedSearchQuery q;
    // "Release 2.0": searched by "Release", kept when the whole text is there.
    q.fts = "Release 2.0";
    auto r = search(q);
    ASSERT_TRUE(r.has_value()) << r.error();
    // The dot makes has_non_word_chars true, and longest_word picks "Release". That also finds
    // "Release 20 was older", which is then dropped because it does not contain "Release 2.0".
    EXPECT_EQ(block_ids((*r)["blocks"]), std::vector<std::string>{"b-rel00002"});
    EXPECT_EQ((*r)["pages"].size(), 0u);
    q.fts = "foo-bar";
    EXPECT_EQ(block_ids((*search(q))["blocks"]), std::vector<std::string>{"b-rel00004"});
    q.fts = "GUIDE!";
    // The check for the whole text ignores case. The heading "Setup Guide" has the word but not
    // the "!", so it is left out.
    EXPECT_EQ(block_ids((*search(q))["blocks"]), std::vector<std::string>{"b-set00002"});
    q.fts = "??";
    EXPECT_EQ((*search(q))["blocks"].size(), 0u);
    q.fts = "release";
    q.limit = 0;
    auto one = search(q);
    EXPECT_LE((*one)["blocks"].size(), 1u);
    EXPECT_LE((*one)["pages"].size(), 1u);
    // An operator with nothing to join is a word, not a syntax error.
    q.fts = "AND";
    auto bad = search(q);
    ASSERT_TRUE(bad.has_value()) << bad.error();
    // The same query object is reused, so the text and the limit must be cleared or they would
    // narrow the tag search too.
    q.fts = std::nullopt;
    q.limit = std::nullopt;
    q.tags = std::vector<std::string>{"beta"};
    auto tagged = search(q);
    EXPECT_EQ(block_ids((*tagged)["blocks"]), (std::vector<std::string>{"b-rel00003", "b-set00003"}));
    EXPECT_EQ((*tagged)["pages"].size(), 0u);
}

TEST(WikiQueryCommands, GraphAttachmentsAndLists) {
    auto& ix = wiki();
    // Slashes at both ends are stripped before the scope is checked, so the message shows the
    // stripped form: "/q/../../x/" is reported as "q/../../x".
    EXPECT_EQ(run(wiki_graph(ctx(), std::string("../x"))).error(), "invalid wiki graph scope: ../x");
    EXPECT_EQ(run(wiki_graph(ctx(), std::string("/q/../../x/"))).error(), "invalid wiki graph scope: q/../../x");
    EXPECT_EQ(run(wiki_graph(ctx(), std::string("/"))).value()["nodes"].size(), 0u);
    auto g = run(wiki_graph(ctx(), std::string("q/")));
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->at("nodes")[0]["id"], "q/release.md");
    auto n = run(wiki_neighbors(ctx(), "q/release.md", 1, 3));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->at("nodes").size(), 5u);  // the page and its four blocks; 3 counts as 10
    EXPECT_EQ(run(wiki_list_attachments(ctx(), "../x.md")).error(), "other: invalid page path: ../x.md");
    EXPECT_EQ(run(wiki_list_attachments(ctx(), "q/release.md")).value(), Value::array());
    EXPECT_EQ(run(wiki_backlinks(ctx(), "nothing")).value(), Value::array());
    EXPECT_EQ(run(wiki_query_properties(ctx(), {})).value(), Value::array());
    auto stats = run(wiki_stats(ctx()));
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ((*stats)["pages"], ix.stats()->pages);
    // These four commands take nothing but the context and share one signature, so a loop over
    // function pointers covers them.
    for (auto* cmd : {&wiki_dead_refs, &wiki_ambiguous_links, &wiki_duplicate_anchors, &wiki_unanchored_pages})
        EXPECT_TRUE(run((*cmd)(ctx())).value().is_array());
    auto health = run(wiki_health(ctx()));
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->size(), 7u);
    EXPECT_EQ(run(wiki_orphans(ctx(), 0u)).value(), Value::array());
    EXPECT_EQ(run(wiki_review_queue(ctx(), std::string("Unreviewed"))).value(), Value::array());
    EXPECT_EQ(run(wiki_review_history(ctx(), "b-none0000")).value(), Value::array());
    // Tags by use, ties in text order.
    auto tags = ix.tag_usage(10);
    ASSERT_TRUE(tags.has_value());
    ASSERT_GE(tags->size(), 2u);
    // In these pages alpha and beta mark two blocks each, so their order here comes from the tie
    // rule.
    EXPECT_EQ((*tags)[0], "alpha");
    EXPECT_EQ((*tags)[1], "beta");
    EXPECT_TRUE(ix.tag_usage(0)->empty());
}

TEST(WikiQueryCommands, HostileTextsAndRepeatedCalls) {
    wiki();
    // Failures must give their pooled connection back: hundreds of calls,
    // good and bad, all answer.
    const std::vector<std::string> texts = {"<script>alert(1)</script>", "中文 检索", "🙂🙂", "\"", "a\"b", "AND",
                                            "OR NOT", "NEAR(", "*", "col:x", "'; DROP TABLE pages; --", "release",
                                            std::string(5000, 'x'), "bad\xff\xfe"};
    int errors = 0;
    // 300 rounds over 14 texts use each text at least 21 times, and with two searches a round that
    // makes 600 calls. A connection kept by a failing call would soon leave the pool empty.
    for (int i = 0; i < 300; ++i) {
        core::UnifiedSearchQuery q;
        q.fts = texts[i % texts.size()];
        auto r = run(wiki_search_unified(ctx(), q));
        if (!r) {
            ++errors;
            // Records the failing text and carries on, so one run shows every text that fails and
            // not just the first.
            ADD_FAILURE() << q.fts.value_or("") << ": " << r.error();
        }
        core::SearchQuery b;
        b.fts = texts[i % texts.size()];
        EXPECT_TRUE(run(wiki_search(ctx(), b)).has_value()) << b.fts.value_or("");
    }
    // Whatever the user types is a search, never a database error.
    EXPECT_EQ(errors, 0);
    auto stats = run(wiki_stats(ctx()));
    ASSERT_TRUE(stats.has_value());
    EXPECT_GE((*stats)["pages"].get<int>(), 2);
}

}  // namespace wiki_query_commands_test
}  // namespace mavo_agent_lib::commands::wiki

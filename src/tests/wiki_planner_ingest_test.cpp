// The ingest planner's pure steps: what the wiki already holds, the prompt,
// the model's answer read and cleaned, and its conversion into a workflow
// plan.
#include "mavo_ai_core/wiki/planner/ingest.hpp"
#include "src/tests/app_test_support.hpp"

#include "mavo_ai_core/wiki/edit.hpp"
#include "mavo_base/json/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "tarnel_test_paths.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace mavo_agent_lib::commands::wiki {
namespace wiki_planner_ingest_test {

using namespace mavo_ai_core::wiki::planner;

namespace core = mavo_ai_core::wiki;
namespace fs = std::filesystem;
namespace json = mavo_base::json;

// The path starts at the source tree, so the lookup does not depend on the directory the tests are
// run from.
std::string golden(const std::string& name) {
    return testing::read_file(fs::path(TARNEL_SOURCE_DIR) / "src/tests/golden/wiki_planner" / name);
}

// A wiki of its own per test, indexed from the files written into it.
class Wiki {
public:
    // The checks here are EXPECT_ because gtest's fatal ASSERT_ macros return from the function
    // and cannot be used in a constructor.
    Wiki() {
        root_ = tarnel_testsupport::temp_folder("tarnel-planner-wiki-");
        auto ix = core::WikiIndex::open(root_);
        EXPECT_TRUE(ix.has_value());
        ix_ = std::move(*ix);
    }
    // The index is let go before its folder is removed, so nothing deletes files under a live
    // index. The error_code overload keeps a failed removal from throwing, which would end the
    // program when it happens in a destructor.
    ~Wiki() {
        ix_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // The file must be on disk before the upsert, which is given only its path. Calling this again
    // with the same id rewrites the file and indexes it anew; the candidates test relies on that
    // to give c05 a new text.
    void page(const std::string& id, std::string_view text) {
        testing::write_file(root_ / id, text);
        auto r = ix_->upsert_page(root_ / id);
        EXPECT_TRUE(r.has_value()) << id;
    }
    // The reference is good only while this Wiki lives, since the destructor resets the index.
    core::WikiIndex& ix() { return *ix_; }

private:
    fs::path root_;
    std::shared_ptr<core::WikiIndex> ix_;
};

TEST(IngestContext, SignificantWordsDropShortPiecesAndStopWords) {
    // "ab", "12", "be" and "x" are too short, while "123" is long enough. "The", "and" and "would"
    // go as stop words. The single character "中" stays, which fits a minimum counted in bytes, as
    // it takes three in UTF-8.
    auto words = significant_words("The Graph, the GRAPH and graphs: ab 12 123 élan Élan 中 中文 would-be_x");
    std::set<std::string> got(words.begin(), words.end());
    // "_" separates too (it is not alphanumeric); ASCII lowering only.
    std::set<std::string> want = {"graph", "graphs", "123", "élan", "Élan", "中", "中文"};
    // Comparing as sets leaves order out of the check. "Graph" and "GRAPH" fold into one entry,
    // but "élan" and "Élan" stay apart because É is not ASCII.
    EXPECT_EQ(got, want);
    EXPECT_TRUE(significant_words("the and for ab 12 !!").empty());
    // Only the first 250 passing pieces count.
    std::string many;
    // The pieces run from word0 to word259 and all differ, so the size of the result equals the
    // number of pieces counted. The last one kept is word249, the 250th.
    for (int i = 0; i < 260; ++i) many += "word" + std::to_string(i) + " ";
    auto capped = significant_words(many);
    EXPECT_EQ(capped.size(), 250u);
    EXPECT_TRUE(capped.contains("word249"));
    EXPECT_FALSE(capped.contains("word250"));
}

TEST(IngestContext, ExcerptJoinsTheTitleAndBlockTextsAndFindsTheFirstTopLevelH1) {
    Wiki wiki;
    wiki.page("concepts/t.md", "# T\n\nP\n");
    auto page = wiki.ix().get_page("concepts/t.md");
    ASSERT_TRUE(page.has_value());
    auto e = page_excerpt(wiki.ix(), *page);
    EXPECT_EQ(e.id, "concepts/t.md");
    EXPECT_EQ(e.kind, "concept");
    // The text is the page title followed by the block texts, joined with " / ". The title is
    // taken from the result, so this line checks the joining and not how a title is found.
    EXPECT_EQ(e.excerpt, e.title + " / T / P");
    auto outline = wiki.ix().outline("concepts/t.md");
    ASSERT_TRUE(outline.has_value());
    ASSERT_FALSE(outline->children.empty());
    // The children of the outline's root are the page's top-level blocks, so the heading is the
    // first of them. Its id is read from the index instead of being written out here.
    EXPECT_EQ(e.first_h1_block_id, outline->children[0].block.id);

    // A level-1 heading inside a list item is no top-level block.
    wiki.page("pages/nested.md", "- item\n  # Inner\n");
    auto nested = page_excerpt(wiki.ix(), *wiki.ix().get_page("pages/nested.md"));
    EXPECT_EQ(nested.kind, "page");
    EXPECT_EQ(nested.first_h1_block_id, std::nullopt);

    // A page the index does not hold: no excerpt, still listed.
    core::Page ghost;
    ghost.id = "concepts/ghost.md";
    ghost.title = "Ghost";
    auto g = page_excerpt(wiki.ix(), ghost);
    EXPECT_EQ(g.excerpt, "");
    // The id begins with "concepts/" and the kind is still "page", so the kind is not worked out
    // from the id. Compare the indexed concepts/t.md above, which gives "concept".
    EXPECT_EQ(g.kind, "page");
    EXPECT_EQ(g.first_h1_block_id, std::nullopt);
}

// The limit is looked at after a sibling has been visited, not on the way down into children.
// After child04 there are 7 texts, so top1 is added as the 8th; its first child is still taken as
// the 9th, and then both levels stop. The result can therefore be longer than eight, and callers
// must not count on an exact maximum.
TEST(IngestContext, CollectBlockTextsStopsBetweenSiblingsPastSeven) {
    core::BlockTreeNode root;
    root.block.content = "title";
    for (int b = 0; b < 3; ++b) {
        core::BlockTreeNode top;
        top.block.content = "top" + std::to_string(b);
        for (int c = 0; c < 5; ++c) {
            core::BlockTreeNode child;
            // The spaces on both sides show that each text is trimmed before it is collected.
            child.block.content = "  child" + std::to_string(b) + std::to_string(c) + "  ";
            top.children.push_back(child);
        }
        root.children.push_back(top);
    }
    std::vector<std::string> texts;
    collect_block_texts(root, texts);
    std::vector<std::string> want = {"title",   "top0", "child00", "child01", "child02",
                                     "child03", "child04", "top1",   "child10"};
    EXPECT_EQ(texts, want);
}

TEST(IngestContext, GathersPagesTagsAndScoredCandidates) {
    Wiki wiki;
    // 32 concept pages; the source page is one of the first 30.
    for (int i = 0; i < 32; ++i) {
        char name[32];
        // The number is padded to two digits so that the ids sort as text in the same order as
        // their numbers. The checks on the first and last concept page depend on this.
        std::snprintf(name, sizeof name, "concepts/c%02d.md", i);
        wiki.page(name, "# C" + std::to_string(i) + "\n\nfiller text\n");
    }
    wiki.page("sources/s1.md", "# S1\n\nalpha beta gamma delta #ml\n");
    wiki.page("pages/p1.md", "# P1\n\nalpha beta unrelated #ml #nlp\n");
    wiki.page("pages/p0.md", "# P0\n\ngamma delta words\n");
    wiki.page("daily/2026-01-01.md", "alpha beta gamma delta\n");
    wiki.page("raw/import.md", "alpha beta gamma delta\n");
    const std::string source = "concepts/c05.md";
    // This replaces the filler text of c05 with all four searched words. Without the exclusion of
    // the source page it would score 4 and appear among the candidates.
    wiki.page(source, "# Source\n\nalpha beta gamma delta the and\n");

    // "alpha" occurs three times but the best score below is 4, so a word counts once however
    // often the import repeats it. "The", "and" and "for" add nothing.
    auto ctx = gather_ingest_context(wiki.ix(), source, "Alpha beta gamma delta alpha alpha. The and for.");
    ASSERT_TRUE(ctx.has_value()) << ctx.error().display();
    ASSERT_EQ(ctx->concept_pages.size(), 30u);
    EXPECT_EQ(ctx->concept_pages.front().id, "concepts/c00.md");
    // The ids c00 to c30 are 31 pages, and without c05 they are exactly 30. The last being c30
    // shows that the source is skipped before the limit is applied; cutting first would leave 29
    // pages ending at c29.
    EXPECT_EQ(ctx->concept_pages.back().id, "concepts/c30.md");
    for (const auto& p : ctx->concept_pages) EXPECT_NE(p.id, source);
    ASSERT_EQ(ctx->source_pages.size(), 1u);
    EXPECT_EQ(ctx->source_pages[0].id, "sources/s1.md");
    // "#ml" stands in two pages and is listed once. The tags come from the page texts, with the
    // "#" removed.
    EXPECT_EQ(ctx->tags, (std::vector<std::string>{"ml", "nlp"}));

    // s1 shares four words; p0 and p1 two each, listed by page id; daily,
    // raw and the source page itself never count.
    ASSERT_EQ(ctx->similar_candidates.size(), 3u);
    EXPECT_EQ(ctx->similar_candidates[0].page_id, "sources/s1.md");
    EXPECT_EQ(ctx->similar_candidates[0].score, 4u);
    EXPECT_EQ(ctx->similar_candidates[0].page_kind, "source");
    // The excerpt is the text of the matching block, not the page's heading "S1".
    EXPECT_EQ(ctx->similar_candidates[0].excerpt, "alpha beta gamma delta #ml");
    // p1 was indexed before p0, so the order of equal scores does not come from the order of
    // writing.
    EXPECT_EQ(ctx->similar_candidates[1].page_id, "pages/p0.md");
    EXPECT_EQ(ctx->similar_candidates[2].page_id, "pages/p1.md");
    EXPECT_EQ(ctx->similar_candidates[1].score, 2u);

    // Nothing significant in the imported text: no candidates at all.
    auto none = gather_ingest_context(wiki.ix(), source, "the and ab 12 !!");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->similar_candidates.empty());
    // Only the candidates depend on the imported text; the page lists are gathered all the same.
    EXPECT_EQ(none->concept_pages.size(), 30u);
}

TEST(IngestContext, KeepsTwelveCandidatesAndCutsLongExcerpts) {
    Wiki wiki;
    // The block is 7 + 600 = 607 characters long, which is 107 over the excerpt limit of 500
    // checked at the end.
    std::string long_block = "needle " + std::string(600, 'x');
    // Numbering starts at 10 so that all ids have two digits and sort by number. All 14 pages
    // score the same, so the id decides: n10 to n21 are kept, n22 and n23 fall out.
    for (int i = 0; i < 14; ++i) wiki.page("pages/n" + std::to_string(10 + i) + ".md", long_block + "\n");
    // The source page was never written to this wiki; gathering works without it being indexed.
    auto ctx = gather_ingest_context(wiki.ix(), "pages/source.md", "needle");
    ASSERT_TRUE(ctx.has_value());
    ASSERT_EQ(ctx->similar_candidates.size(), 12u);
    EXPECT_EQ(ctx->similar_candidates[0].page_id, "pages/n10.md");
    EXPECT_EQ(ctx->similar_candidates[11].page_id, "pages/n21.md");
    const auto& excerpt = ctx->similar_candidates[0].excerpt;
    EXPECT_EQ(excerpt, long_block.substr(0, 500) + "\n\n[truncated]");
}

// This context is part of the input behind ingest_prompt.txt, so a change here needs a matching
// change in that file. The structs are filled by position, so the order of their fields matters
// too. The values cover line breaks inside an excerpt, a tag outside ASCII, an excerpt already cut
// and an empty one.
IngestContext prompt_context() {
    IngestContext ctx;
    ctx.concept_pages.push_back(
        {"concepts/attention.md", "Attention", "concept", "Attention / Line one\nLine two\r", "b-h1"});
    ctx.tags = {"ml", "机器学习"};
    ctx.similar_candidates.push_back(
        {"concepts/attention.md", "Attention", "concept", "b-abc12345", "Weights matter\n\n[truncated]", 3});
    ctx.similar_candidates.push_back({"pages/misc.md", "Misc", "page", "b-zz000001", "", 1});
    return ctx;
}

TEST(IngestPrompt, MatchesTheGoldenTextByteForByte) {
    core::WikiWorkflowTask task;
    task.title = "Ingest Notes <draft>";
    // The angle brackets, the emoji, the inner quotes and the outer spaces of the instructions are
    // there so that the byte comparison would show a change in how such characters are escaped,
    // trimmed or encoded.
    std::string prompt = ingest_plan_prompt(task, "raw/20260101_000000_notes.md", "# Notes\nSelf-attention 😀 weights",
                                            std::string("  keep \"quotes\" "), prompt_context());
    EXPECT_EQ(prompt, golden("ingest_prompt.txt"));
}

TEST(IngestPrompt, EmptyContextAndCutImport) {
    core::WikiWorkflowTask task;
    task.title = "T";
    // 36000 characters is exactly the limit, so this import must come through whole and without a
    // marker. The 50000 further down are cut to 36000 and then marked.
    std::string exact(36000, 'a');
    std::string prompt = ingest_plan_prompt(task, "p.md", exact, std::nullopt, IngestContext{});
    // Missing instructions leave their label with an empty value, and each empty list prints "-
    // none", so the layout stays the same whatever the context holds.
    const std::string tail =
        "Task title: T\nSource page: p.md\nUser instructions: \n\nExisting Wiki context:\n"
        "Existing concept pages:\n- none\n\nExisting source pages:\n- none\n\nKnown tags:\n- none\n\n"
        "Similar candidates from current index:\n- none\n\n\nImported Markdown:\n" +
        exact;
    // The sizes are unsigned: if the prompt were shorter than the tail, the subtraction below
    // would wrap and substr would throw. This check stops the test first.
    ASSERT_GE(prompt.size(), tail.size());
    EXPECT_EQ(prompt.substr(prompt.size() - tail.size()), tail);
    std::string longer = ingest_plan_prompt(task, "p.md", std::string(50000, 'b'), std::nullopt, IngestContext{});
    EXPECT_TRUE(longer.ends_with("\n" + std::string(36000, 'b') + "\n\n[truncated]"));
    // Summaries are cut before line feeds become spaces.
    IngestContext ctx;
    ctx.source_pages.push_back({"sources/s.md", "S", "source", std::string(230, 's'), std::nullopt});
    std::string cut = ingest_context_text(ctx);
    // The 230 characters are cut to 220 and get the marker "\n\n[truncated]". Its two line feeds
    // then turn into the two spaces expected here, which keeps the summary on one line.
    EXPECT_NE(cut.find("summary=" + std::string(220, 's') + "  [truncated]\n"), std::string::npos);
}

TEST(IngestPlanReply, ParsesCleansAndRefuses) {
    struct Case {
        std::string reply;
        std::string error;  // empty: parses
    };
    const std::string good_concept = R"({"title": "C", "summary": "S"})";
    // The second JSON reply has a blank title, a blank summary and no concepts, yet only the title
    // is reported, so the title is checked first. A concept with a blank title, or with neither
    // summary nor claims, is dropped quietly, and the error comes from the list being empty
    // afterwards. A missing title key instead fails the parse itself; column 74 is the brace that
    // closes that concept.
    const Case cases[] = {
        {"Sure! ```json\n{\"source_title\": \"T\", \"source_summary\": \"S\", \"concepts\": [" + good_concept +
             "]}\n``` hope it helps",
         ""},
        {"I cannot do that.", "no JSON object found"},
        {"{\"source_title\": \"   \", \"source_summary\": \"\", \"concepts\": []}", "source_title is empty"},
        {"{\"source_title\": \"T\", \"source_summary\": \" \", \"concepts\": [" + good_concept + "]}",
         "source_summary is empty"},
        {"{\"source_title\": \"T\", \"source_summary\": \"S\", \"concepts\": [{\"title\": \"  \", \"summary\": "
         "\"S\"}]}",
         "concepts is empty"},
        {"{\"source_title\": \"T\", \"source_summary\": \"S\", \"concepts\": [{\"title\": \"C\"}]}",
         "concepts is empty"},
        {"{\"source_title\": \"T\", \"source_summary\": \"S\", \"concepts\": [{\"summary\": \"x\"}]}",
         "missing field `title` at line 1 column 74"},
    };
    for (const auto& c : cases) {
        auto r = parse_llm_ingest_plan(c.reply);
        // A success becomes the empty string, so one comparison covers both outcomes. The reply is
        // printed to tell the cases apart.
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.reply;
    }
}

// Cleaning comes before the limits. The blank claim is dropped first, so the eight kept are claim
// 0 to claim 7. Of the 14 concepts the four special ones and C0 to C3 remain. The first concept
// has no summary and survives because it has claims.
TEST(IngestPlanReply, NormalisesConceptsAndClaims) {
    std::string claims;
    for (int i = 0; i < 10; ++i) claims += std::string(i ? "," : "") + R"({"text": " claim )" + std::to_string(i) + R"( ", "source_locator": " line 1 "})";
    std::string concepts;
    for (int i = 0; i < 10; ++i)
        concepts += std::string(i ? "," : "") + R"({"title": " C)" + std::to_string(i) + R"( ", "summary": " s "})";
    std::string reply = R"({"source_title": " T ", "source_summary": " S ", "tags": ["#A B", "a-b"], "concepts": [)"
                        R"({"title": "Claims", "claims": [{"text": "  "}, )" +
                        claims +
                        R"(], "action": " Link_Existing ", "existing_page": " concepts\\foo.md ", "tags": ["X"]},)"
                        R"({"title": "Null page", "summary": "s", "existing_page": "null", "action": ""},)"
                        R"({"title": "Upper", "summary": "s", "existing_page": "NULL"},)"
                        R"({"title": "Blank", "summary": "s", "existing_page": "   "},)" +
                        concepts + "]}";
    auto r = parse_llm_ingest_plan(reply);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->source_title, "T");
    EXPECT_EQ(r->source_summary, "S");
    // "#A B" loses its "#", is lowered and gets a hyphen for the space. That makes it equal to the
    // second tag, and the duplicate is dropped.
    EXPECT_EQ(r->tags, std::vector<std::string>{"a-b"});
    ASSERT_EQ(r->concepts.size(), 8u);
    const auto& first = r->concepts[0];
    ASSERT_EQ(first.claims.size(), 8u);
    EXPECT_EQ(first.claims[0].text, "claim 0");
    EXPECT_EQ(first.claims[0].source_locator, "line 1");
    EXPECT_EQ(first.claims[7].text, "claim 7");
    EXPECT_EQ(first.action, "link_existing");
    // The reply holds a JSON escape for a single backslash, which is turned into a forward slash
    // after the path is trimmed.
    EXPECT_EQ(first.existing_page, "concepts/foo.md");
    EXPECT_EQ(first.tags, std::vector<std::string>{"x"});
    EXPECT_EQ(r->concepts[1].existing_page, std::nullopt);
    EXPECT_EQ(r->concepts[1].action, "");
    // Only the lower-case text "null" is read as no page, along with blank text. Any other
    // spelling is kept as a page name.
    EXPECT_EQ(r->concepts[2].existing_page, "NULL");
    EXPECT_EQ(r->concepts[3].existing_page, std::nullopt);
    EXPECT_EQ(r->concepts[4].title, "C0");
    EXPECT_EQ(r->concepts[7].title, "C3");
}

core::LlmIngestConcept concept_named(std::string title, std::string summary = "Sum") {
    core::LlmIngestConcept c;
    c.title = std::move(title);
    c.summary = std::move(summary);
    return c;
}

// The result refers into the payload and must not outlive it.
const json::Value& child(const json::Value& payload) { return payload.at("children").at(0); }

TEST(IngestPlanConversion, BuildsTheSourceAndConceptSteps) {
    core::WikiWorkflowTask task;
    task.title = "Ingest Ingest x";
    core::LlmIngestPlan plan;
    plan.source_title = "Attention Is All You Need!";
    plan.source_summary = "A paper.";
    // "nlp" is also a tag of the first concept and "ML" is in capitals, so the tag lines below
    // show the merging and the lowering.
    plan.tags = {"ML", "nlp"};
    auto fresh = concept_named("Self Attention");
    fresh.tags = {"nlp", "Transformers"};
    fresh.confidence = -0.2f;
    core::LlmIngestClaim claim1{"Scales well", "", 1.7f};
    core::LlmIngestClaim claim2{"Uses softmax", " line 4 ", std::nullopt};
    fresh.claims = {claim1, claim2};
    auto extend = concept_named("Attention", "");
    // The ".md" is left out on purpose: the name must still match the listed
    // concepts/attention.md.
    extend.existing_page = "concepts/attention";
    extend.action = "link_existing";
    auto nested = concept_named("Heads");
    nested.existing_page = "concepts/heads.md";
    auto missing = concept_named("Elsewhere");
    missing.existing_page = "concepts/not-listed.md";
    plan.concepts = {fresh, extend, nested, missing};

    IngestContext ctx;
    ctx.concept_pages.push_back({"concepts/attention.md", "Attention", "concept", "", "b-h1attn"});
    ctx.concept_pages.push_back({"concepts/heads.md", "Heads", "concept", "", std::nullopt});
    // Only the number of candidates matters here, as it is quoted in the summary.
    ctx.similar_candidates.resize(5);

    auto r = ingest_plan_to_workflow_plan(task, "raw/2026_paper.md.md", plan, ctx, std::string("sess-1"),
                                          std::string("model-x"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->summary,
              "LLM extracted 4 concepts from raw/2026_paper.md.md using 5 similar candidates. Review the generated "
              "source and concept operations before applying.");
    EXPECT_EQ(r->warnings, std::vector<std::string>{"LLM-generated concept extraction should be reviewed before approval."});
    ASSERT_EQ(r->operations.size(), 5u);
    // Every step must wait for confirmation and start out pending. Reading the payload back as a
    // WriteBlockOp shows that it has the form of a block write.
    for (const auto& op : r->operations) {
        EXPECT_EQ(op.action, "write-block");
        EXPECT_TRUE(op.requires_confirmation);
        EXPECT_EQ(op.status, core::WikiWorkflowStepStatus::Pending);
        EXPECT_EQ(op.result, std::nullopt);
        EXPECT_EQ(op.error, std::nullopt);
        auto back = json::from_value<core::WriteBlockOp>(op.payload);
        EXPECT_TRUE(back.has_value()) << op.id;
    }

    const auto& src = r->operations[0];
    EXPECT_EQ(src.id, "llm-source-summary");
    EXPECT_EQ(src.title, "Create or extend sources/attention-is-all-you-need.md");
    EXPECT_EQ(src.description, "Create a source page entry grounded in the imported raw Markdown.");
    // The whole payload is compared as text, which also fixes the key order and the explicit
    // nulls. The paragraph travels as a child inside the heading's payload, with a null parent of
    // its own. The confidence is 0.7 held as a float and widened to double, hence the long digits.
    // The concept links name the pages the later steps write to, so the unlisted page appears as
    // concepts/elsewhere.
    EXPECT_EQ(json::to_text(src.payload),
              R"({"children":[{"children":[],"code_lang":null,"content":"A paper.\n\nRelated concepts: )"
              R"([[concepts/self-attention]], [[concepts/attention]], [[concepts/heads]], [[concepts/elsewhere]]\n\n)"
              R"(#ml #nlp","dry_run":false,"expected_hash":null,"heading_level":null,"kind":"paragraph",)"
              R"("media_path":null,"meta":{"agent_session_id":"sess-1","clear_review_note":false,)"
              R"("confidence":0.699999988079071,"model_id":"model-x","review_note":null,"reviewed_at":null,)"
              R"("reviewed_by":null,"source":"llm_generated","source_doc":"raw/2026_paper.md.md",)"
              R"("source_locator":"LLM source summary","verification":"unreviewed"},)"
              R"("page":"sources/attention-is-all-you-need.md","parent":null,"position":{"type":"last"},)"
              R"("properties":[["source_doc","raw/2026_paper.md.md"],["source_locator","LLM source summary"]]}],)"
              R"("code_lang":null,"content":"Attention Is All You Need!","dry_run":false,"expected_hash":null,)"
              R"("heading_level":1,"kind":"heading","media_path":null,"meta":{"agent_session_id":"sess-1",)"
              R"("clear_review_note":false,"confidence":0.699999988079071,"model_id":"model-x","review_note":null,)"
              R"("reviewed_at":null,"reviewed_by":null,"source":"llm_generated","source_doc":"raw/2026_paper.md.md",)"
              R"("source_locator":"LLM source title","verification":"unreviewed"},)"
              R"("page":"sources/attention-is-all-you-need.md","parent":null,"position":{"type":"last"},)"
              R"("properties":[["source_doc","raw/2026_paper.md.md"],["status","llm-planned"]]})");

    // A new concept page: a level-1 heading with the paragraph under it.
    const auto& c1 = r->operations[1];
    EXPECT_EQ(c1.id, "llm-concept-1");
    EXPECT_EQ(c1.title, "Create or extend concepts/self-attention.md");
    EXPECT_EQ(c1.description, "Create a reusable concept seed that an agent can refine with more specific claims.");
    EXPECT_EQ(c1.payload["heading_level"], 1);
    EXPECT_EQ(c1.payload["content"], "Self Attention");
    EXPECT_EQ(json::to_text(c1.payload["properties"]),
              R"([["source","[[sources/attention-is-all-you-need]]"],["status","llm-draft"],["ingest_action","create"]])");
    // The first claim has no locator and is shown as "imported document", with its confidence of
    // 1.7 limited to 1.00. The second has no confidence, so only its locator is printed, spaces
    // included. The concept's own tags come before the plan's, and the shared "nlp" appears once.
    EXPECT_EQ(child(c1.payload)["content"],
              "Sum\n\nClaims:\n- Scales well (imported document, confidence 1.00)\n- Uses softmax ( line 4 )\n\n"
              "Supporting source: [[sources/attention-is-all-you-need]]\n\n#nlp #transformers #ml");
    // The first claim's locator is empty: the block's locator falls back.
    EXPECT_EQ(json::to_text(child(c1.payload)["properties"]),
              R"([["source_doc","raw/2026_paper.md.md"],["source_locator","LLM concept extraction"]])");
    // The model's -0.2 is raised to 0, the lower end of the range.
    EXPECT_EQ(c1.payload["meta"]["confidence"], 0.0);
    EXPECT_EQ(child(c1.payload)["meta"], c1.payload["meta"]);

    // An existing page with a first heading: one paragraph under it.
    const auto& c2 = r->operations[2];
    EXPECT_EQ(c2.title, "Extend existing concepts/attention.md");
    EXPECT_EQ(c2.description, "Add source-grounded notes to an existing concept instead of creating a duplicate.");
    EXPECT_EQ(c2.payload["kind"], "paragraph");
    // The parent is the first_h1_block_id from the context, so the paragraph goes under the page's
    // own heading and no new one is needed.
    EXPECT_EQ(c2.payload["parent"], "b-h1attn");
    EXPECT_TRUE(c2.payload["children"].empty());
    // With no summary and no claims, an extended page gets this opening sentence instead. The link
    // drops both ".md" endings of the raw path, while source_doc keeps the path as it was given.
    EXPECT_EQ(c2.payload["content"],
              "Imported update for existing concept: [[raw/2026_paper]]\n\nSupporting source: "
              "[[sources/attention-is-all-you-need]]\n\n#ml #nlp");
    EXPECT_EQ(json::to_text(c2.payload["properties"]),
              R"([["source","[[sources/attention-is-all-you-need]]"],["status","llm-extended"],)"
              R"(["ingest_action","link_existing"],["source_doc","raw/2026_paper.md.md"],)"
              R"(["source_locator","LLM concept extraction"]])");
    // This concept carries no confidence, so it gets the default of 0.65, again a float widened to
    // double.
    EXPECT_EQ(c2.payload["meta"]["confidence"], 0.6499999761581421);

    // An existing page without one: a level-2 heading named after the source.
    const auto& c3 = r->operations[3];
    EXPECT_EQ(c3.payload["heading_level"], 2);
    EXPECT_EQ(c3.payload["content"], "Imported update from Attention Is All You Need!");
    // The properties are pairs, so [2][1] is the value of ingest_action. The concept named no
    // action, and matching a listed page makes it "extend_existing".
    EXPECT_EQ(c3.payload["properties"][2][1], "extend_existing");
    EXPECT_EQ(c3.payload["properties"][1][1], "llm-extended");

    // A page that was not listed is a new page named by the slug.
    const auto& c4 = r->operations[4];
    // The page the model named is used only if the context lists it; otherwise the path is built
    // from the title, here "Elsewhere". A page name the model made up therefore does not decide
    // where the text goes.
    EXPECT_EQ(c4.payload["page"], "concepts/elsewhere.md");
    EXPECT_EQ(c4.payload["properties"][2][1], "create");
}

TEST(IngestPlanConversion, EdgeCases) {
    core::WikiWorkflowTask task;
    task.title = "Ingest Ingest x";
    core::LlmIngestPlan plan;
    plan.source_title = "  ";
    plan.source_summary = "S";
    // Without concepts: one step, 0 concepts; the fallback title.
    auto r = ingest_plan_to_workflow_plan(task, "raw/a.md", plan, {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->operations.size(), 1u);
    // The blank source title falls back to the task title. "Ingest " is taken off the front more
    // than once, so "Ingest Ingest x" ends as "x", which gives both the page name and the heading.
    EXPECT_EQ(r->operations[0].payload["page"], "sources/x.md");
    EXPECT_EQ(r->operations[0].payload["content"], "x");
    // With no concepts and no tags, neither the related-concepts line nor the tag line is added.
    EXPECT_EQ(r->operations[0].payload["children"][0]["content"], "S");
    EXPECT_TRUE(r->operations[0].payload["meta"]["model_id"].is_null());
    EXPECT_TRUE(r->summary.starts_with("LLM extracted 0 concepts from raw/a.md using 0 similar"));

    // Two concepts of one slug write two headings into the same page; a
    // concept with neither summary nor claims starts with the source line.
    plan.source_title = "Src";
    plan.concepts = {concept_named("Same Name", ""), concept_named("same-name", "")};
    r = ingest_plan_to_workflow_plan(task, "raw/a.md", plan, {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->operations.size(), 3u);
    EXPECT_EQ(r->operations[1].payload["page"], "concepts/same-name.md");
    EXPECT_EQ(r->operations[2].payload["page"], "concepts/same-name.md");
    // The id is numbered by the concept's position, so two steps for the same page still have
    // different ids.
    EXPECT_EQ(r->operations[2].id, "llm-concept-2");
    // The empty body is still followed by the blank line before the source, so the content begins
    // with two line feeds. The sentence that replaces a missing summary on extended pages is not
    // used for a new page.
    EXPECT_EQ(child(r->operations[1].payload)["content"], "\n\nSupporting source: [[sources/src]]");

    // An existing page that fails the page-path check ends the conversion.
    IngestContext bad;
    // The page is listed here so that the lookup finds it and the path check is what refuses it.
    bad.concept_pages.push_back({"concepts/../../etc.md", "x", "concept", "", std::nullopt});
    auto c = concept_named("C");
    c.existing_page = "concepts/../../etc";
    plan.concepts = {c};
    r = ingest_plan_to_workflow_plan(task, "raw/a.md", plan, bad, std::nullopt, std::nullopt);
    // One refused path fails the whole plan; no steps are returned for the rest.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "other: invalid page path: concepts/../../etc.md");
}

}  // namespace wiki_planner_ingest_test
}  // namespace mavo_agent_lib::commands::wiki

// The maintenance planner's pure steps: the context block, the prompt, the
// model's answer read and cleaned, and its conversion into a workflow plan.
#include "mavo_ai_core/wiki/planner/maintenance.hpp"
#include "src/tests/app_test_support.hpp"

#include "mavo_base/json/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>
#include "tarnel_test_paths.hpp"

namespace mavo_agent_lib::commands::wiki {
namespace wiki_planner_maintenance_test {

using namespace mavo_ai_core::wiki::planner;

namespace core = mavo_ai_core::wiki;
namespace fs = std::filesystem;
namespace json = mavo_base::json;

// The expected text is read from the source tree through TARNEL_SOURCE_DIR, so the result does not
// depend on the directory the tests are started from.
std::string golden(const std::string& name) {
    return testing::read_file(fs::path(TARNEL_SOURCE_DIR) / "src/tests/golden/wiki_planner" / name);
}

// Without a verification status the block gets no meta at all, which is different from meta
// holding some default status. When there is one, the meta repeats the block's own id.
core::Block block(std::string id, std::string page, std::uint32_t line, std::string content,
                  std::optional<core::VerificationStatus> verification) {
    core::Block b;
    b.id = std::move(id);
    b.page_id = std::move(page);
    b.src_line = line;
    b.content = std::move(content);
    if (verification) {
        core::BlockMeta m;
        m.block_id = b.id;
        m.verification = *verification;
        b.meta = m;
    }
    return b;
}

// Shared by the golden prompt test and the conversion test. Its health lists hold eight findings
// (two dead refs and one entry in each of the six other lists), and the conversion test expects
// that 8 in its summary, so a new finding here changes both the golden file and that string.
MaintenanceContext sample_context() {
    MaintenanceContext ctx;
    auto& h = ctx.health;
    // The line feed and carriage return inside the raw link are deliberate input: the golden file
    // pins how a multi-line value is rendered in the context block.
    h.dead_refs.push_back({"b-1", "pages/a.md", 3, "gone", core::RefKind::PageLink, "[[gone\nx]]\r"});
    h.dead_refs.push_back({"b-2", "pages/a.md", 4, "b-missing1", core::RefKind::BlockRef, "((b-missing1))"});
    h.ambiguous_links.push_back(
        {"b-3", "pages/b.md", 7, "intro", {"concepts/intro.md", "pages/intro.md"}, "[[intro]]"});
    h.duplicate_anchors.push_back({"b-dup00001", {{"a.md", 3}, {"b.md", 9}}});
    core::Page plain;
    plain.id = "pages/plain.md";
    plain.title = "Plain";
    h.unanchored_pages.push_back(plain);
    h.orphans.push_back(block("b-orphan", "pages/a.md", 1, "o", std::nullopt));
    h.flagged_blocks.push_back(
        block("b-flag0001", "pages/a.md", 5, "  Check\n\nthis  ", core::VerificationStatus::Flagged));
    // This block sits in the rejected list with no verification meta, so list membership and the
    // status on the block are independent inputs. Its 281 characters are part of what the golden
    // text pins.
    h.rejected_blocks.push_back(block("b-rej00001", "pages/b.md", 2, std::string(281, 'y'), std::nullopt));
    // The conversion test also uses these pages and tags as the known targets: a suggestion of
    // concepts/intro is accepted because of the second page, and a suggestion of beta because of
    // the tags.
    ctx.pages.push_back({"pages/a.md", "A", "page", "A / Check\n\nthis", std::nullopt});
    ctx.pages.push_back({"concepts/intro.md", "Intro", "concept", std::string(181, 'z'), std::nullopt});
    ctx.tags = {"alpha", "beta"};
    return ctx;
}

TEST(MaintenancePrompt, MatchesTheGoldenTextByteForByte) {
    core::WikiWorkflowTask task;
    task.title = "Wiki maintenance";
    EXPECT_EQ(maintenance_plan_prompt(task, std::nullopt, sample_context()), golden("maintenance_prompt.txt"));
    // Instructions go in as received.
    std::string with = maintenance_plan_prompt(task, std::string("  only <links> 中文 "), sample_context());
    // The doubled space before the text and the space left before the line feed show that the
    // instructions are not trimmed, and the angle brackets and non-ASCII characters show that they
    // are not escaped.
    EXPECT_NE(with.find("\nUser instructions:   only <links> 中文 \n\nWiki maintenance context:\nHealth counts: "),
              std::string::npos);
}

TEST(MaintenanceContextText, EmptyWikiAndCaps) {
    // Every section keeps its heading and prints "- none" when it has no entries. Orphans appear
    // only as a number in the counts line, while flagged and rejected blocks share the review-risk
    // section.
    EXPECT_EQ(maintenance_context_text(MaintenanceContext{}),
              "Health counts: dead_refs=0 ambiguous_links=0 duplicate_anchors=0 unanchored_pages=0 orphans=0 "
              "flagged_blocks=0 rejected_blocks=0\n"
              "\nDead refs:\n- none\n"
              "\nAmbiguous links:\n- none\n"
              "\nDuplicate anchors:\n- none\n"
              "\nUnanchored pages:\n- none\n"
              "\nReview-risk blocks:\n- none\n"
              "\nKnown pages:\n- none\n"
              "\nKnown tags:\n- none\n");

    MaintenanceContext big;
    // One more dead ref than the section lists. Source lines run from 0 to 40, so the entry that
    // must be missing is the one at p.md:40, which proves that the first 40 are kept in order.
    for (int i = 0; i < 41; ++i)
        big.health.dead_refs.push_back({"b", "p.md", static_cast<std::uint32_t>(i), "t", core::RefKind::Tag, "#t"});
    // Empty location lists make each of these lines end in "locations=", which gives the count
    // below a needle that matches one line per anchor: 25 of the 26.
    for (int i = 0; i < 26; ++i) big.health.duplicate_anchors.push_back({"b-d" + std::to_string(i), {}});
    // Flagged and rejected blocks draw on one limit of 40, flagged first: all 30 flagged blocks
    // are listed, leaving room for 10 rejected ones, r0 to r9.
    for (int i = 0; i < 30; ++i) {
        big.health.flagged_blocks.push_back(block("f" + std::to_string(i), "p.md", 1, "f", core::VerificationStatus::Flagged));
        big.health.rejected_blocks.push_back(
            block("r" + std::to_string(i), "p.md", 1, "r", core::VerificationStatus::Rejected));
    }
    std::string t = maintenance_context_text(big);
    // The counts line reports the full totals, 41 and 26, even though the sections under it are
    // cut to 40 and 25 entries.
    EXPECT_TRUE(t.starts_with("Health counts: dead_refs=41 ambiguous_links=0 duplicate_anchors=26 "));
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("| kind=Tag |"), 40u);
    EXPECT_EQ(t.find("p.md:40 |"), std::string::npos);
    EXPECT_EQ(count(" | locations=\n"), 25u);
    EXPECT_EQ(count("verification=Some(Flagged)"), 30u);
    EXPECT_EQ(count("verification=Some(Rejected)"), 10u);
    EXPECT_NE(t.find("- r9 | "), std::string::npos);
    EXPECT_EQ(t.find("- r10 | "), std::string::npos);

    // The whole block is cut at 32000 characters, with no line-feed change.
    MaintenanceContext huge;
    // 80 tags of 500 characters make 40000 characters, enough to pass the limit on their own.
    for (int i = 0; i < 80; ++i) huge.tags.push_back(std::string(500, 't'));
    std::string cut = maintenance_context_text(huge);
    EXPECT_TRUE(cut.ends_with("\n\n[truncated]"));
    // The limit applies to the text before the marker. The marker adds 13 characters: two line
    // feeds and the 11 of "[truncated]".
    EXPECT_EQ(cut.size(), 32000u + 13u);
}

TEST(MaintenanceContextGathering, ReadsHealthPagesAndTags) {
    fs::path root = testing::scratch_dir("tarnel-maint-ctx");
    {
        // The inner scope ends the life of the index and of everything gathered from it before the
        // scratch directory is removed.
        auto ix = core::WikiIndex::open(root);
        ASSERT_TRUE(ix.has_value());
        for (int i = 0; i < 82; ++i) {
            char name[32];
            // Zero-padded numbers make the order by name equal the numeric order, so the last page
            // kept under the limit of 80 can be named exactly: p079.
            std::snprintf(name, sizeof name, "pages/p%03d.md", i);
            testing::write_file(root / name, "# P\n\ntext [[nowhere]] #tag" + std::to_string(i % 3) + "\n");
        }
        // The pages are written after the index was opened, so the scan has to run before the
        // context is gathered from it.
        ASSERT_TRUE((*ix)->scan().has_value());
        auto ctx = gather_maintenance_context(**ix);
        ASSERT_TRUE(ctx.has_value()) << ctx.error().display();
        EXPECT_EQ(ctx->pages.size(), 80u);
        EXPECT_EQ(ctx->pages.back().id, "pages/p079.md");
        // Gathering limits the page list but not the health findings: each of the 82 pages has one
        // link to a page that does not exist, and all 82 are reported. Shortening the findings is
        // left to the text step.
        EXPECT_EQ(ctx->health.dead_refs.size(), 82u);
        // The 82 tag uses collapse to three distinct names, because the number is taken modulo 3.
        EXPECT_EQ(ctx->tags, (std::vector<std::string>{"tag0", "tag1", "tag2"}));
        std::string t = maintenance_context_text(*ctx);
        EXPECT_TRUE(t.starts_with("Health counts: dead_refs=82 "));
    }
    fs::remove_all(root);
}

TEST(MaintenancePlanReply, ParsesCleansAndRefuses) {
    struct Case {
        std::string reply;
        std::string error;
    };
    // An empty error means the reply must parse. A missing summary and a blank one give the same
    // message, while a missing rationale is a field error. Its column 70 is the brace that closes
    // the recommendation, where the absence becomes certain; column 108 is the last digit of 12.5.
    const Case cases[] = {
        {"Plan below.\n{\"summary\": \"  Fix links  \", \"recommendations\": []}\nThanks.", ""},
        {"nothing here", "no JSON object found"},
        {"", "no JSON object found"},
        {"{\"recommendations\": []}", "summary is empty"},
        {"{\"summary\": \"   \"}", "summary is empty"},
        {"{\"summary\": \"s\", \"recommendations\": [{\"issue_type\": \"a\", \"title\": \"t\"}]}",
         "missing field `rationale` at line 1 column 70"},
        {"{\"summary\": \"s\", \"recommendations\": [{\"issue_type\": \"a\", \"title\": \"t\", \"rationale\": \"r\", "
         "\"source_line\": 12.5}]}",
         "invalid type: floating point `12.5`, expected u32 at line 1 column 108"},
    };
    for (const auto& c : cases) {
        auto r = parse_llm_maintenance_plan(c.reply);
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.reply;
    }
    // Relies on the first case being the valid reply, with prose on both sides of the JSON object,
    // so that entry must stay first.
    auto ok = parse_llm_maintenance_plan(cases[0].reply);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->summary, "Fix links");
    EXPECT_TRUE(ok->recommendations.empty());
}

TEST(MaintenancePlanReply, NormalisesRecommendations) {
    std::string recs;
    // Entry 2 has a blank rationale and is dropped before the limit of 40 is applied. Of the 44
    // left, the first 40 are t0, t1 and t3 to t40. Limiting first would leave only 39 entries,
    // ending at t39.
    for (int i = 0; i < 45; ++i) {
        std::string rationale = i == 2 ? " " : "r" + std::to_string(i);
        recs += std::string(i ? "," : "") + R"({"issue_type": "x", "title": "t)" + std::to_string(i) +
                R"(", "rationale": ")" + rationale + R"("})";
    }
    auto many = parse_llm_maintenance_plan(R"({"summary": "s", "recommendations": [)" + recs + "]}");
    ASSERT_TRUE(many.has_value()) << many.error();
    ASSERT_EQ(many->recommendations.size(), 40u);
    EXPECT_EQ(many->recommendations[1].title, "t1");
    EXPECT_EQ(many->recommendations[2].title, "t3");
    EXPECT_EQ(many->recommendations[39].title, "t40");

    // Three entries go in and two come out, since the last has a blank title. The unknown "notes"
    // field is ignored even though it holds an array.
    auto r = parse_llm_maintenance_plan(
        R"({"summary": "s", "recommendations": [)"
        R"({"issue_type": " Dead_Ref ", "title": " T ", "rationale": " R ", "source_page": " pages\\a.md ",)"
        R"( "target": " x\\y ", "suggested_target": " concepts\\b.md ", "action": " Manual ", "confidence": 1.7,)"
        R"( "notes": [1, 2]},)"
        R"({"issue_type": "", "title": "t", "rationale": "r", "source_page": "null", "target": "   ",)"
        R"( "suggested_target": "NULL", "action": "", "confidence": -3},)"
        R"({"issue_type": "o", "title": "  ", "rationale": "r"}]})");
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->recommendations.size(), 2u);
    const auto& a = r->recommendations[0];
    EXPECT_EQ(a.issue_type, "dead_ref");
    EXPECT_EQ(a.title, "T");
    EXPECT_EQ(a.rationale, "R");
    EXPECT_EQ(a.source_page, "pages/a.md");
    // Backslashes become slashes in the source page and the suggested target, but the current
    // target keeps its own, being trimmed only.
    EXPECT_EQ(a.target, "x\\y");
    EXPECT_EQ(a.suggested_target, "concepts/b.md");
    EXPECT_EQ(a.action, "manual");
    // Confidence is passed on unclamped here, both above 1 and below 0. The conversion step is
    // where 1.4 turns into 1.0.
    EXPECT_EQ(a.confidence, 1.7f);
    const auto& b = r->recommendations[1];
    EXPECT_EQ(b.issue_type, "");
    // The text "null" in lower case counts as absent, as does a blank value. "NULL" in the
    // suggested target stays as ordinary text, so the match is case-sensitive.
    EXPECT_EQ(b.source_page, std::nullopt);
    EXPECT_EQ(b.target, std::nullopt);
    EXPECT_EQ(b.suggested_target, "NULL");
    EXPECT_EQ(b.action, "");
    EXPECT_EQ(b.confidence, -3.0f);
}

// All recommendations share the source pages/a.md:3, the title and the rationale, so a test case
// differs only in the arguments that decide between a rewrite and a manual review.
core::LlmMaintenanceRecommendation rec(std::string issue, std::optional<float> confidence,
                                       std::optional<std::string> target, std::optional<std::string> suggested) {
    core::LlmMaintenanceRecommendation r;
    r.issue_type = std::move(issue);
    r.title = "Fix it";
    r.rationale = "Because";
    r.source_page = "pages/a.md";
    r.source_line = 3;
    r.target = std::move(target);
    r.suggested_target = std::move(suggested);
    r.confidence = confidence;
    return r;
}

// The Skipped status and the payload give the whole-operation comparisons something to catch: an
// operation carried over must come through unchanged, not be rebuilt from its id and action.
core::WikiWorkflowOperation kept(std::string id, std::string action) {
    core::WikiWorkflowOperation op;
    op.id = std::move(id);
    op.action = std::move(action);
    op.title = "kept";
    op.description = "d";
    op.payload = json::Value{{"page", "pages/a.md"}};
    op.status = core::WikiWorkflowStepStatus::Skipped;
    return op;
}

TEST(MaintenancePlanConversion, RewritesOnlyConfidentKnownTargets) {
    auto ctx = sample_context();
    core::WikiWorkflowPlan current;
    // Of the existing operations, the manual one is not carried over. The other two keep their
    // order and come first in the result.
    current.operations = {kept("anchors-1", "assign-anchors"), kept("dead-1", "manual"),
                          kept("dup-1", "fix-duplicate-anchor")};
    core::LlmMaintenancePlan plan;
    // After the two kept operations, recommendation n lands at operations[n + 1], giving 2 + 7 =
    // 9. Rewrites and manual reviews share one numbering, the position in this list counted from
    // 1, so the ids run llm-rewrite-ref-1, llm-maintenance-2 and so on.
    plan.recommendations = {
        rec("dead_ref", 0.8f, " gone ", " [[concepts/intro#Heading]] "),       // 1: rewrite, stripped target
        rec("dead_ref", 0.79f, "gone", "concepts/intro.md"),                   // 2: below the threshold
        rec("orphan", 1.0f, "gone", "concepts/intro.md"),                      // 3: not eligible
        rec("ambiguous_link", 0.9f, "intro", "pages/unknown"),                 // 4: unknown suggestion
        rec("dead_ref", 1.4f, "alpha", "alpha"),                               // 5: same as the target
        rec("ambiguous_link", 0.95f, "x", "page#^b-dup00001"),                 // 6: ends with a duplicate anchor
        rec("dead_ref", 0.9f, std::nullopt, "beta"),                           // 7: no target
    };
    // An empty source page and an absent source line are kept apart: the page comes out as an
    // empty string in the payload, the line as null.
    plan.recommendations[6].source_page = "";
    plan.recommendations[6].source_line.reset();
    auto r = maintenance_plan_to_workflow_plan(current, plan, ctx, std::string("sess"), std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->operations.size(), 9u);
    EXPECT_EQ(r->operations[0], current.operations[0]);
    EXPECT_EQ(r->operations[1], current.operations[2]);
    EXPECT_EQ(r->summary,
              "LLM prepared 9 maintenance operations from 8 health findings. Review suggested fixes before applying.");
    EXPECT_EQ(r->warnings, std::vector<std::string>{"LLM maintenance may include confirmed rewrite-ref operations, "
                                                    "but every operation still requires workflow approval before "
                                                    "applying."});

    // "from" and "to" hold the trimmed target and the suggestion without brackets or outer spaces,
    // yet with its heading. The description quotes both values as received, hence the extra spaces
    // in it.
    const auto& rw = r->operations[2];
    EXPECT_EQ(rw.id, "llm-rewrite-ref-1");
    EXPECT_EQ(rw.action, "rewrite-ref");
    EXPECT_TRUE(rw.requires_confirmation);
    EXPECT_EQ(rw.title, "Rewrite ref gone to concepts/intro#Heading");
    EXPECT_EQ(rw.description,
              "Issue type: dead_ref. Source: pages/a.md:3. Current target:  gone . Suggested target:  "
              "[[concepts/intro#Heading]] . Confidence: 0.80. Rationale: Because");
    // The rewrite writes the bare target; the suggestion as received stays
    // beside it for review.
    EXPECT_EQ(json::to_text(rw.payload),
              R"({"agent_session_id":"sess","confidence":0.800000011920929,"from":"gone","issue_type":"dead_ref",)"
              R"("model_id":null,"source_line":3,"source_page":"pages/a.md",)"
              R"("suggested_target":" [[concepts/intro#Heading]] ","to":"concepts/intro#Heading"})");

    // A confidence of 0.79 falls short where 0.8 was enough. A manual operation carries "target"
    // in place of the "from" and "to" of a rewrite, and still shows the suggestion because that
    // page is known.
    const auto& below = r->operations[3];
    EXPECT_EQ(below.id, "llm-maintenance-2");
    EXPECT_EQ(below.action, "manual");
    EXPECT_EQ(below.title, "Review Fix it");
    EXPECT_EQ(json::to_text(below.payload),
              R"({"agent_session_id":"sess","confidence":0.7900000214576721,"issue_type":"dead_ref",)"
              R"("model_id":null,"source_line":3,"source_page":"pages/a.md","suggested_target":"concepts/intro.md",)"
              R"("target":"gone"})");
    // Full confidence and a known page do not help here: the issue type alone rules out a rewrite.
    EXPECT_EQ(r->operations[4].action, "manual");
    EXPECT_EQ(r->operations[4].id, "llm-maintenance-3");

    // A suggestion that matches nothing known is removed altogether, null in the payload and left
    // out of the description, so a reviewer is not shown a target that does not exist.
    const auto& unknown = r->operations[5];
    EXPECT_EQ(unknown.action, "manual");
    EXPECT_TRUE(unknown.payload["suggested_target"].is_null());
    EXPECT_EQ(unknown.description.find("Suggested target"), std::string::npos);

    // Rewriting alpha to alpha would change nothing, so it becomes a review. The confidence of 1.4
    // is limited to 1.0 in both the payload and the description.
    const auto& same = r->operations[6];
    EXPECT_EQ(same.action, "manual");
    EXPECT_EQ(same.payload["confidence"], 1.0);
    EXPECT_NE(same.description.find("Confidence: 1.00"), std::string::npos);

    // The page part "page" is not among the known pages. The suggestion is accepted for its
    // ending, the id b-dup00001 listed under duplicate anchors, and the anchor stays in the
    // written target.
    EXPECT_EQ(r->operations[7].id, "llm-rewrite-ref-6");
    EXPECT_EQ(r->operations[7].payload["to"], "page#^b-dup00001");

    // With no current target there is nothing to rewrite from, so a known suggestion at 0.90 still
    // goes to review, and the description leaves out the current-target part.
    const auto& no_target = r->operations[8];
    EXPECT_EQ(no_target.id, "llm-maintenance-7");
    EXPECT_EQ(no_target.description,
              "Issue type: dead_ref. Source: . Suggested target: beta. Confidence: 0.90. Rationale: Because");
    EXPECT_EQ(no_target.payload["source_page"], "");
    EXPECT_TRUE(no_target.payload["source_line"].is_null());
    EXPECT_TRUE(no_target.payload["target"].is_null());
}

TEST(MaintenancePlanConversion, EmptyPlansAndBadSourcePages) {
    MaintenanceContext ctx;
    // With nothing carried over and nothing recommended, the conversion still succeeds, but with
    // its own summary and warning instead of the usual ones.
    auto none = maintenance_plan_to_workflow_plan({}, {}, ctx, std::nullopt, std::nullopt);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->operations.empty());
    EXPECT_EQ(none->summary, "No LLM maintenance recommendations are needed.");
    EXPECT_EQ(none->warnings,
              std::vector<std::string>{"LLM maintenance found no reviewable operations after checking the current index."});

    core::WikiWorkflowPlan current;
    current.operations = {kept("a", "assign-anchors"), kept("b", "assign-anchors")};
    // Existing operations alone are enough for the usual summary, even with 0 findings. Both are
    // kept although they share the same action.
    auto two = maintenance_plan_to_workflow_plan(current, {}, ctx, std::nullopt, std::nullopt);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->operations.size(), 2u);
    EXPECT_TRUE(two->summary.starts_with("LLM prepared 2 maintenance operations from 0 health findings."));

    core::LlmMaintenancePlan plan;
    plan.recommendations = {rec("other", std::nullopt, std::nullopt, std::nullopt),
                            rec("other", std::nullopt, std::nullopt, std::nullopt)};
    // One source page with parent steps fails the whole conversion: neither the valid first
    // recommendation nor the existing operations are returned. The error starts with the issue
    // type, "other", to point at the entry.
    plan.recommendations[1].source_page = "pages/../../secret.md";
    auto bad = maintenance_plan_to_workflow_plan(current, plan, ctx, std::nullopt, std::nullopt);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "other: invalid page path: pages/../../secret.md");
}

}  // namespace wiki_planner_maintenance_test
}  // namespace mavo_agent_lib::commands::wiki

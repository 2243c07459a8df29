// The planners' JSON answers as read from the object text a planner cut out
// of a model's reply.
#include "mavo_ai_core/wiki/planner_answers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mavo_ai_core::wiki {
namespace wiki_planner_answers_test {

// Unlike a helper that trims messages, this keeps the line and column, because the tables below
// pin them. An unexpected success yields "(read)", which equals none of the expected texts and so
// shows up as a plain mismatch.
std::string ingest_error(std::string_view text) {
    auto r = read_llm_ingest_plan(text);
    return r ? std::string("(read)") : r.error().message;
}

// The same for the maintenance reader, with the same marker for a success.
std::string maintenance_error(std::string_view text) {
    auto r = read_llm_maintenance_plan(text);
    return r ? std::string("(read)") : r.error().message;
}

// No top-level key of either plan is required, so an empty object equals a default-constructed
// plan. The second text also shows that blanks and a newline around the object are accepted.
TEST(PlannerAnswers, EmptyObjectsReadAsEmptyPlans) {
    auto ingest = read_llm_ingest_plan("{}");
    ASSERT_TRUE(ingest.has_value());
    EXPECT_EQ(*ingest, LlmIngestPlan{});
    auto maintenance = read_llm_maintenance_plan(" {} \n");
    ASSERT_TRUE(maintenance.has_value());
    EXPECT_EQ(*maintenance, LlmMaintenancePlan{});
}

TEST(PlannerAnswers, AFullIngestPlanReadsEveryField) {
    // Besides the known fields, the text holds an unknown `notes` key with nested content, which
    // is skipped. The second concept is given as an array, so both notations occur in one list.
    auto r = read_llm_ingest_plan(R"({
  "source_title": "Attention",
  "source_summary": "About attention.",
  "tags": ["ml", "nlp"],
  "notes": {"deep": [1, null]},
  "concepts": [
    {"title": "Self-attention", "summary": "S", "claims": [{"text": "c1", "source_locator": "line 3", "confidence": 0.85}],
     "tags": ["t"], "confidence": 1, "action": "create", "existing_page": null},
    ["Transformer"]
  ]
})");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->source_title, "Attention");
    EXPECT_EQ(r->tags, (std::vector<std::string>{"ml", "nlp"}));
    ASSERT_EQ(r->concepts.size(), 2u);
    const auto& c = r->concepts[0];
    EXPECT_EQ(c.title, "Self-attention");
    ASSERT_EQ(c.claims.size(), 1u);
    EXPECT_EQ(c.claims[0].source_locator, "line 3");
    // Exact comparison works because the expected literal is a float too: 0.85 has to be read as
    // the float nearest to it. The next check shows that an integer 1 is accepted where a float is
    // expected.
    EXPECT_EQ(c.claims[0].confidence, 0.85f);
    EXPECT_EQ(c.confidence, 1.0f);
    EXPECT_EQ(c.action, "create");
    // An explicit null reads as no value for this field, whereas source_title or summary refuse
    // null even though they may be left out.
    EXPECT_EQ(c.existing_page, std::nullopt);
    // An array of one string is a concept with that title, the rest defaulted.
    LlmIngestConcept only_title;
    only_title.title = "Transformer";
    EXPECT_EQ(r->concepts[1], only_title);
}

TEST(PlannerAnswers, OptionalValuesReadNullAsNoneAndConfidenceIsNotRangeChecked) {
    // The three entries differ on purpose in form: an object with its optional keys set to null,
    // an array holding just the three required values, and an object omitting most optional keys.
    // Null and absence must lead to the same empty result.
    auto r = read_llm_maintenance_plan(
        R"({"summary":"s","recommendations":[{"issue_type":"dead_ref","title":"t","rationale":"r","source_page":null,)"
        R"("source_line":null,"target":null,"suggested_target":null,"action":null,"confidence":5},)"
        R"(["orphan","t2","r2"],{"issue_type":"x","title":"y","rationale":"z","source_line":12,"confidence":-1}]})");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->recommendations.size(), 3u);
    // 5 and, further down, -1 come through unchanged. The reader does not clamp or reject them, so
    // code that needs a confidence between 0 and 1 has to check that itself.
    EXPECT_EQ(r->recommendations[0].confidence, 5.0f);
    EXPECT_EQ(r->recommendations[0].source_page, std::nullopt);
    // Array values are assigned by position: issue_type, title, rationale. What follows them stays
    // empty.
    EXPECT_EQ(r->recommendations[1].issue_type, "orphan");
    EXPECT_EQ(r->recommendations[1].rationale, "r2");
    EXPECT_EQ(r->recommendations[1].source_line, std::nullopt);
    EXPECT_EQ(r->recommendations[2].source_line, 12u);
    EXPECT_EQ(r->recommendations[2].confidence, -1.0f);
}

// Failures end the whole read with one text, its position counted in the
// object text.
TEST(PlannerAnswers, IngestFailuresNameTheFirstProblem) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"summary_only": 1, "concepts": [{"summary": "s"}]})", "missing field `title` at line 1 column 49"},
        {R"({"concepts": [{"Title": "x"}]})", "missing field `title` at line 1 column 28"},
        {R"({"concepts": [{"title": "x", "claims": [{"source_locator": "l"}]}]})",
         "missing field `text` at line 1 column 63"},
        {R"({"concepts": [{"title": "x", "summary": null}]})",
         "invalid type: null, expected a string at line 1 column 44"},
        {R"({"source_title": null})", "invalid type: null, expected a string at line 1 column 21"},
        {R"({"concepts": [{"title": "x", "claims": [{"text": "t", "source_locator": null}]}]})",
         "invalid type: null, expected a string at line 1 column 76"},
        {R"({"tags": null})", "invalid type: null, expected a sequence at line 1 column 13"},
        {R"({"concepts": null})", "invalid type: null, expected a sequence at line 1 column 17"},
        {R"({"concepts": [{"title": "x", "claims": null}]})",
         "invalid type: null, expected a sequence at line 1 column 43"},
        {R"({"concepts": [{"title": "x", "confidence": "0.9"}]})",
         "invalid type: string \"0.9\", expected f32 at line 1 column 48"},
        {R"({"tags": ["a", 5]})", "invalid type: integer `5`, expected a string at line 1 column 16"},
        {R"({"tags": ["a"], "tags": ["b"]})", "duplicate field `tags` at line 1 column 22"},
        {R"({"concepts": ["x", 3]})", "invalid type: string \"x\", expected struct LlmIngestConcept at line 1 column 17"},
        {R"({"concepts": [["x"], 3]})", "invalid type: integer `3`, expected struct LlmIngestConcept at line 1 column 22"},
        {R"({"concepts": [[]]})",
         "invalid length 0, expected struct LlmIngestConcept with 7 elements at line 1 column 16"},
        {R"({"concepts": [["t", "", [], [], null, null, null, 8]]})", "trailing characters at line 1 column 51"},
        {R"({"concepts": [["t", "", [], [], null, null, null, ]]})", "trailing comma at line 1 column 51"},
        {R"({"concepts": [{"title": "x", "claims": [[]]}]})",
         "invalid length 0, expected struct LlmIngestClaim with 3 elements at line 1 column 42"},
        {"{\"source_title\": \"a\",\n  \"tags\": [1]}", "invalid type: integer `1`, expected a string at line 2 column 12"},
        {R"({"source_title": "a"} x)", "trailing characters at line 1 column 23"},
        {R"({"source_title": "a")", "EOF while parsing an object at line 1 column 20"},
        {"5", "invalid type: integer `5`, expected struct LlmIngestPlan at line 1 column 1"},
    };
    // The input is added to the output on a mismatch, since the rows have no names and the loop
    // carries on after a failure.
    for (const auto& c : cases) EXPECT_EQ(ingest_error(c.text), c.error) << c.text;
}

TEST(PlannerAnswers, MaintenanceFailuresNameTheFirstProblem) {
    struct Case {
        const char* text;
        const char* error;
    };
    // When several required fields are absent, the first in field order is named: `{}` gives
    // issue_type. The array form needs those same three values, so two are too few. The source
    // line must be an unsigned 32-bit integer, and even 12.0 is refused for being written as a
    // float. A plan has two fields, which makes the third value in the last row trailing input.
    const Case cases[] = {
        {R"({"recommendations": [{"issue_type": "a", "rationale": "r"}]})",
         "missing field `title` at line 1 column 58"},
        {R"({"recommendations": [{}]})", "missing field `issue_type` at line 1 column 23"},
        {R"({"recommendations": [{"issue_type": "a", "title": "t"}]})", "missing field `rationale` at line 1 column 54"},
        {R"({"recommendations": [["a", "b"]]})",
         "invalid length 2, expected struct LlmMaintenanceRecommendation with 9 elements at line 1 column 31"},
        {R"({"recommendations": [{"issue_type": "a", "title": "t", "rationale": "r", "source_line": 12.0}]})",
         "invalid type: floating point `12.0`, expected u32 at line 1 column 92"},
        {R"({"recommendations": [{"issue_type": "a", "title": "t", "rationale": "r", "source_line": -3}]})",
         "invalid value: integer `-3`, expected u32 at line 1 column 90"},
        {R"({"recommendations": [{"issue_type": "a", "title": "t", "rationale": "r", "source_line": 4294967296}]})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 98"},
        {R"({"recommendations": [{"issue_type": "a", "title": "t", "rationale": "r", "source_line": "12"}]})",
         "invalid type: string \"12\", expected u32 at line 1 column 92"},
        {R"({"summary": "a", "summary": "b"})", "duplicate field `summary` at line 1 column 26"},
        {R"({"recommendations": {}})", "invalid type: map, expected a sequence at line 1 column 22"},
        {R"({"recommendations": ["x"]})",
         "invalid type: string \"x\", expected struct LlmMaintenanceRecommendation at line 1 column 24"},
        {"[\"s\", [], 3]", "trailing characters at line 1 column 11"},
    };
    for (const auto& c : cases) EXPECT_EQ(maintenance_error(c.text), c.error) << c.text;
}

// A plan may itself be an array, with values taken in field order and missing ones at the end
// defaulted. Three values fill source_title, source_summary and tags and leave concepts empty.
// Reordering the fields would therefore change what such an answer means.
TEST(PlannerAnswers, ArrayFormsOfThePlansReadUpToTheirFieldCount) {
    auto ingest = read_llm_ingest_plan(R"(["t", "s", ["x"]])");
    ASSERT_TRUE(ingest.has_value()) << ingest.error().message;
    EXPECT_EQ(ingest->source_summary, "s");
    EXPECT_EQ(ingest->tags, std::vector<std::string>{"x"});
    EXPECT_TRUE(ingest->concepts.empty());
    // A single value is enough, because neither plan field is required. This differs from the
    // recommendations inside the plan, which need three.
    auto maintenance = read_llm_maintenance_plan(R"(["only summary"])");
    ASSERT_TRUE(maintenance.has_value());
    EXPECT_EQ(maintenance->summary, "only summary");
}

}  // namespace wiki_planner_answers_test
}  // namespace mavo_ai_core::wiki

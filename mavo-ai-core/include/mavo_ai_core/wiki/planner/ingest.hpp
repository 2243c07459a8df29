#pragma once
// The ingest planner: what the wiki already holds (context), the prompt, the
// model's answer read and cleaned, and that answer turned into the workflow
// plan of an ingest task.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_ai_core/wiki/index/workflow.hpp"
#include "mavo_ai_core/wiki/planner_answers.hpp"
#include "mavo_ai_core/wiki/planner/run.hpp"
#include "mavo_base/runtime/executor.hpp"

namespace mavo_ai_core::wiki::planner {

// One page as the planners show it.
struct PageExcerpt {
    std::string id;
    std::string title;
    // "daily", "concept", "source", "page" or "raw"; "page" without a kind.
    std::string kind;
    // The page's block texts joined with " / ", cut to 700 characters.
    std::string excerpt;
    // The first top-level heading of level 1.
    std::optional<std::string> first_h1_block_id;
    bool operator==(const PageExcerpt&) const = default;
};

// A block of another page whose wording overlaps the imported text.
struct SimilarCandidate {
    std::string page_id;
    std::string title;
    std::string page_kind;
    std::string block_id;
    std::string excerpt;
    // Distinct significant words shared with the imported text (at least 1).
    std::uint64_t score = 0;
    bool operator==(const SimilarCandidate&) const = default;
};

struct IngestContext {
    std::vector<PageExcerpt> concept_pages;  // at most 30
    std::vector<PageExcerpt> source_pages;   // at most 20
    std::vector<std::string> tags;           // at most 50, most used first
    std::vector<SimilarCandidate> similar_candidates;  // at most 12, best first
};

inline constexpr std::string_view kIngestPlannerSystemPromptEn =
    "You are a Wiki ingest planner. Return strict JSON only, with no Markdown or explanation.";
inline constexpr std::string_view kIngestPlannerSystemPromptZh =
    "你是 Wiki 知识库的导入规划器。只返回严格 JSON，不要返回 Markdown，不要解释。";

// Words of at least 3 UTF-8 bytes between non-alphanumeric characters,
// ASCII-lowered, stop words dropped; the first 250 such pieces as a set.
std::unordered_set<std::string> significant_words(std::string_view text);

// Trimmed node texts, depth first; no further siblings once more than 7.
void collect_block_texts(const mavo_ai_core::wiki::BlockTreeNode& node, std::vector<std::string>& out);
// Never fails: an unreadable outline gives an empty excerpt.
PageExcerpt page_excerpt(mavo_ai_core::wiki::WikiIndex& ix, const mavo_ai_core::wiki::Page& page);
std::expected<IngestContext, mavo_ai_core::wiki::WikiError> gather_ingest_context(
    mavo_ai_core::wiki::WikiIndex& ix, const std::string& source_page, std::string_view imported_text);

// The context as the prompt shows it.
std::string ingest_context_text(const IngestContext& context);
std::string ingest_plan_prompt(const mavo_ai_core::wiki::WikiWorkflowTask& task, const std::string& source_page,
                               std::string_view imported_text, const std::optional<std::string>& instructions,
                               const IngestContext& context);

// Concepts trimmed and cleaned; empty ones dropped; at most 8 with at most 8
// claims each.
std::vector<mavo_ai_core::wiki::LlmIngestConcept> normalize_llm_ingest_plan(
    std::vector<mavo_ai_core::wiki::LlmIngestConcept> concepts);
// "no JSON object found", the reader's text, "source_title is empty",
// "source_summary is empty" or "concepts is empty".
std::expected<mavo_ai_core::wiki::LlmIngestPlan, std::string> parse_llm_ingest_plan(std::string_view reply);

// The concept page the answer names, when it is one of the listed concept
// pages (".md" added when missing).
std::optional<std::string> resolve_existing_concept_page(const mavo_ai_core::wiki::LlmIngestConcept& concept_entry,
                                                         const IngestContext& context);
// One write-block step for the source page, one per concept; the only
// failure is a derived page path that fails the page-path check.
std::expected<mavo_ai_core::wiki::WikiWorkflowPlan, std::string> ingest_plan_to_workflow_plan(
    const mavo_ai_core::wiki::WikiWorkflowTask& task, const std::string& source_page,
    const mavo_ai_core::wiki::LlmIngestPlan& plan, const IngestContext& context,
    const std::optional<std::string>& agent_session_id, const std::optional<std::string>& model_id);

// The model's plan in place of the task's deterministic one: reads the
// source page of the process-wide index, gathers the context, asks the
// model through `model`, stores the converted plan ("LLM ingest plan
// ready") and answers the task as stored; or one failure text, the task then
// left as it was.
mavo_base::runtime::Task<std::expected<mavo_ai_core::wiki::WikiWorkflowTask, std::string>> plan_ingest_with_llm(
    mavo_ai_core::wiki::WikiWorkflowTask task, std::string source_page, std::optional<std::string> instructions,
    PlannerModel model);

}  // namespace mavo_ai_core::wiki::planner

/*
 * Holds the fixed wording of workflow titles, descriptions, events, summaries and warnings as
 * compile-time constants, followed by a table that files the recognised ones under a group and
 * key. Writers use the constants, while readers of the table see its own literals, so a recognised
 * text stands here twice and both copies must change together. These texts end up in stored tasks
 * and events, and rewording a constant does not alter rows already saved under the old wording.
 * The ingest prefix and the plan warnings have no entry in the table.
 */
#pragma once

// The English texts the workflows write into tasks, steps, plans and events.
// The Wiki tab recognises them by their exact wording and shows them in the
// UI language, so every writer takes its text from here and the page's
// patterns are checked against this one list. "{}" marks where a name or a
// number goes.
//
// The list `kAll` keeps one entry per line in the form
//   {"group", "key", "text"},
// with no quote or backslash inside a text, so that tools outside C++ (the
// page's tests) can read it from this file with a simple pattern; a native
// test checks that form.

#include <string_view>

namespace mavo_ai_core::wiki::workflow_texts {

// One row of kAll. All three members have the same type and are filled by position, so swapped
// strings in a row still compile. The views point at string literals, which live as long as the
// program, so rows can be copied freely.
struct NativeText {
    std::string_view group;
    // Unique only together with the group: "assignAnchors", for example, occurs under both
    // operationTitles and operationDescriptions with different texts.
    std::string_view key;
    std::string_view text;
};

// Task titles.
inline constexpr std::string_view kTitleMaintenance = "Wiki maintenance";
// Must keep starting with kIngestPrefix, which repeats the part before the mark as a separate
// literal.
inline constexpr std::string_view kTitleIngest = "Ingest {}";
// The trailing space belongs to the prefix: removing it from "Ingest notes" leaves "notes" with no
// leading blank. It only makes sense on task titles, since event messages such as "Ingest plan
// ready" begin with the same characters.
inline constexpr std::string_view kIngestPrefix = "Ingest ";

// Step titles.
inline constexpr std::string_view kOpCreateOrExtend = "Create or extend {}";
// The closest neighbour of "Create or extend {}"; both contain "extend", so match from the start
// of the title rather than searching for the word.
inline constexpr std::string_view kOpExtendExisting = "Extend existing {}";
inline constexpr std::string_view kOpAssignAnchors = "Assign anchors in {}";
inline constexpr std::string_view kOpFixDuplicateAnchor = "Fix duplicate anchor {}";
inline constexpr std::string_view kOpResolveDeadRef = "Resolve dead ref {}";
inline constexpr std::string_view kOpDisambiguate = "Disambiguate {}";
// Has two marks without names, so only their position tells them apart: the reference to replace
// comes first, its replacement second.
inline constexpr std::string_view kOpRewriteRef = "Rewrite ref {} to {}";
// Has little fixed text, so almost anything after "Review " fits the pattern. Another title
// starting with that word would be matched by this one as well.
inline constexpr std::string_view kOpReview = "Review {}";
// Without a mark, this title is matched as a whole and carries no name of the source.
inline constexpr std::string_view kOpInspectSource = "Inspect source manually";

// Step descriptions.
inline constexpr std::string_view kDescSourcePage = "Create a source page entry grounded in the imported raw Markdown.";
// The table files this under "createConceptSeed" and the text above under "createSourcePage". Keys
// do not follow mechanically from the constant names, so look an entry up by its text.
inline constexpr std::string_view kDescConceptSeed =
    "Create a reusable concept seed that an agent can refine with more specific claims.";
inline constexpr std::string_view kDescExtendExistingConcept =
    "Add source-grounded notes to an existing concept instead of creating a duplicate.";
inline constexpr std::string_view kDescAssignAnchors = "Add missing block anchors so future block references are stable.";
// States the same rule as fix_duplicate_anchor in workflow.hpp, which keeps the first occurrence
// and renames later ones. If that rule changes, this sentence has to change with it.
inline constexpr std::string_view kDescFixDuplicateAnchor =
    "Preserve the first occurrence and regenerate duplicate anchors after it.";
inline constexpr std::string_view kDescInspectSource =
    "The source did not produce an indexed Markdown page. Inspect the raw import before organizing knowledge.";
// The marks are filled in order: "notes", 12 and "[[x]]" give "Source notes:12 contains [[x]].
// Search for ...". The first two are separated only by a colon, so code that takes the text apart
// must allow for a colon inside the first value.
inline constexpr std::string_view kDescResolveDeadRef =
    "Source {}:{} contains {}. Search for the intended target before rewriting.";
// Shares its opening with the text above; the words after the second mark are what separate the
// two. The last mark takes the whole list of candidates as one string.
inline constexpr std::string_view kDescDisambiguate = "Source {}:{} has candidates: {}";

// Event messages.
inline constexpr std::string_view kEvIngestCreated = "Ingest workflow created";
// Created and ready are separate events, so the log can show that a task existed before its plan
// did.
inline constexpr std::string_view kEvIngestPlanReady = "Ingest plan ready";
inline constexpr std::string_view kEvMaintenanceCreated = "Maintenance workflow created";
inline constexpr std::string_view kEvMaintenancePlanReady = "Maintenance plan ready";
inline constexpr std::string_view kEvLlmIngestPlanReady = "LLM ingest plan ready";
// Says that a deterministic plan is in use, so it is only true where such a plan is in place when
// the model planner fails. The maintenance counterpart below has the same condition.
inline constexpr std::string_view kEvLlmIngestPlanFailed = "LLM ingest planner failed; using deterministic plan";
inline constexpr std::string_view kEvLlmMaintenancePlanReady = "LLM maintenance plan ready";
inline constexpr std::string_view kEvLlmMaintenancePlanFailed =
    "LLM maintenance planner failed; using deterministic plan";
// The wording is for display. WikiWorkflowEvent carries the state in its own status member, so
// code should branch on that and not on this text.
inline constexpr std::string_view kEvCancelled = "Workflow cancelled";
inline constexpr std::string_view kEvResumedAfterFailure = "Workflow resumed after failure";
inline constexpr std::string_view kEvApplyStarted = "Workflow apply started";
inline constexpr std::string_view kEvVerificationStarted = "Workflow verification started";
inline constexpr std::string_view kEvCompleted = "Workflow completed";
// The mark runs to the end of the message and may itself contain colons, so split at the first ":
// " only. A step titled "Review a: b" becomes "Applied: Review a: b".
inline constexpr std::string_view kEvApplied = "Applied: {}";
inline constexpr std::string_view kEvFailed = "Failed: {}";

// Plan summaries.
inline constexpr std::string_view kSumNoImportedMarkdown =
    "No imported Markdown page was produced. The workflow is recorded for manual follow-up.";
inline constexpr std::string_view kSumNoMaintenanceNeeded = "No automatic maintenance operations are needed.";
// The two literals are joined by the compiler, and the space before the first closing quote is
// part of the text. Without it the result would read "write-blockoperations" and differ from the
// one-line copy in kAll.
inline constexpr std::string_view kSumIngestPlan =
    "Plan to organize {} into one source page and one concept seed. Agents may inspect and add more write-block "
    "operations in later workflow versions.";
// The wording stays the same for any count, so 1 gives "Prepared 1 maintenance operations." A
// singular form would be a further text and need its own entry in the table.
inline constexpr std::string_view kSumMaintenancePlan = "Prepared {} maintenance operations.";
inline constexpr std::string_view kSumNoLlmMaintenanceNeeded = "No LLM maintenance recommendations are needed.";
// The first number counts the operations and the second the findings they came from. Both are bare
// marks, so swapping them still yields a valid sentence with a wrong meaning.
inline constexpr std::string_view kSumLlmMaintenancePlan =
    "LLM prepared {} maintenance operations from {} health findings. Review suggested fixes before applying.";
// A text made from this also fits kSumLlmIngestPlan when marks match anything: the second mark
// there would swallow "notes using 5 similar candidates". A reader that stops at the first match
// must try this longer form first, and kAll lists it first.
inline constexpr std::string_view kSumLlmIngestPlanWithContext =
    "LLM extracted {} concepts from {} using {} similar candidates. Review the generated source and concept "
    "operations before applying.";
// The full stop directly after the second mark is what sets this apart from the form with
// candidates, so keep it when rewording.
inline constexpr std::string_view kSumLlmIngestPlan =
    "LLM extracted {} concepts from {}. Review the generated source and concept operations before applying.";

// Plan warnings (shown as they are).
inline constexpr std::string_view kWarnNoSourcePage = "No source_page is available.";
// Joined from two literals as well; the space after "extended" keeps the words apart. As a warning
// it has no second copy in kAll to update.
inline constexpr std::string_view kWarnIngestConservative =
    "This deterministic plan is intentionally conservative; synthesized concept detail should be reviewed or extended "
    "by an agent before approval.";
inline constexpr std::string_view kWarnMaintenanceManualRefs =
    "Dead and ambiguous refs are recorded as manual operations; the workflow will not guess replacement targets.";

// Every text above that the page recognises, with the page's text key
// (group "." key). Keep one entry per line.
// clang-format off
inline constexpr NativeText kAll[] = {
    {"taskTitles", "maintenance", "Wiki maintenance"},
    {"taskTitles", "ingest", "Ingest {}"},
    {"operationTitles", "createOrExtend", "Create or extend {}"},
    {"operationTitles", "extendExisting", "Extend existing {}"},
    {"operationTitles", "assignAnchors", "Assign anchors in {}"},
    {"operationTitles", "fixDuplicateAnchor", "Fix duplicate anchor {}"},
    {"operationTitles", "resolveDeadRef", "Resolve dead ref {}"},
    {"operationTitles", "disambiguate", "Disambiguate {}"},
    {"operationTitles", "rewriteRef", "Rewrite ref {} to {}"},
    {"operationTitles", "review", "Review {}"},
    {"operationTitles", "inspectSource", "Inspect source manually"},
    {"operationDescriptions", "createSourcePage", "Create a source page entry grounded in the imported raw Markdown."},
    {"operationDescriptions", "createConceptSeed", "Create a reusable concept seed that an agent can refine with more specific claims."},
    {"operationDescriptions", "extendExistingConcept", "Add source-grounded notes to an existing concept instead of creating a duplicate."},
    {"operationDescriptions", "assignAnchors", "Add missing block anchors so future block references are stable."},
    {"operationDescriptions", "fixDuplicateAnchor", "Preserve the first occurrence and regenerate duplicate anchors after it."},
    {"operationDescriptions", "inspectSource", "The source did not produce an indexed Markdown page. Inspect the raw import before organizing knowledge."},
    {"operationDescriptions", "resolveDeadRef", "Source {}:{} contains {}. Search for the intended target before rewriting."},
    {"operationDescriptions", "disambiguate", "Source {}:{} has candidates: {}"},
    {"events", "ingestCreated", "Ingest workflow created"},
    {"events", "ingestPlanReady", "Ingest plan ready"},
    {"events", "maintenanceCreated", "Maintenance workflow created"},
    {"events", "maintenancePlanReady", "Maintenance plan ready"},
    {"events", "llmIngestPlanReady", "LLM ingest plan ready"},
    {"events", "llmIngestPlanFailed", "LLM ingest planner failed; using deterministic plan"},
    {"events", "llmMaintenancePlanReady", "LLM maintenance plan ready"},
    {"events", "llmMaintenancePlanFailed", "LLM maintenance planner failed; using deterministic plan"},
    {"events", "cancelled", "Workflow cancelled"},
    {"events", "resumedAfterFailure", "Workflow resumed after failure"},
    {"events", "applyStarted", "Workflow apply started"},
    {"events", "verificationStarted", "Workflow verification started"},
    {"events", "completed", "Workflow completed"},
    {"events", "applied", "Applied: {}"},
    {"events", "failed", "Failed: {}"},
    {"summaries", "noImportedMarkdown", "No imported Markdown page was produced. The workflow is recorded for manual follow-up."},
    {"summaries", "noMaintenanceNeeded", "No automatic maintenance operations are needed."},
    {"summaries", "ingestPlan", "Plan to organize {} into one source page and one concept seed. Agents may inspect and add more write-block operations in later workflow versions."},
    {"summaries", "maintenancePlan", "Prepared {} maintenance operations."},
    {"summaries", "noLlmMaintenanceNeeded", "No LLM maintenance recommendations are needed."},
    {"summaries", "llmMaintenancePlan", "LLM prepared {} maintenance operations from {} health findings. Review suggested fixes before applying."},
    {"summaries", "llmIngestPlanWithContext", "LLM extracted {} concepts from {} using {} similar candidates. Review the generated source and concept operations before applying."},
    {"summaries", "llmIngestPlan", "LLM extracted {} concepts from {}. Review the generated source and concept operations before applying."},
};
// clang-format on

}  // namespace mavo_ai_core::wiki::workflow_texts

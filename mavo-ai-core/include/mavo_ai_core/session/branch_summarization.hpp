#pragma once

// Summaries of the branch a navigation leaves: the entries of that branch,
// the prompt that shows them to the model, and the navigation that keeps the
// model's summary as an entry below the new position.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mavo_ai_core/error.hpp"
#include "mavo_ai_core/session/manager.hpp"
#include "mavo_ai_core/session/types.hpp"
#include "mavo_base/runtime/cancel.hpp"
#include "mavo_base/runtime/executor.hpp"
#include "mavo_ai_llm/lib/types.hpp"

namespace mavo_ai_core::session::branch_summarization {

using mavo_base::runtime::Task;

struct BranchEntries {
    std::vector<SessionEntry> entries;  // oldest first
    std::optional<std::string> common_ancestor;
};

// The entries after the common ancestor of the leaving entry and the
// target, up to the leaving entry. Empty when the tree lock is busy.
BranchEntries collect_branch_entries(SessionManager& manager, const std::optional<std::string>& leaving_id,
                                     const std::string& target_id);
std::string build_branch_summary_prompt(const std::vector<SessionEntry>& entries);

struct BranchSummaryOutcome {
    std::string summary;
    BranchSummaryEntry entry;
};

// What a summary of the branch being left needs, taken from the tree at
// once: the request itself runs without any lock, so a slow or stalled model
// holds up nothing else.
struct BranchSummaryPlan {
    std::string target_id;
    std::optional<std::string> leaving;
    std::optional<mavo_ai_llm::Model> model;  // none: no summary is asked for
    std::optional<std::string> api_key;
    std::string prompt;
};

Task<BranchSummaryPlan> plan_branch_summary(SessionManager& manager, const std::string& target_id, bool summarize);
// The model's summary for the plan (none when the plan asks for none).
// Cancelling `cancel` ends the request at once with an error.
Task<CoreResult<std::optional<std::string>>> request_branch_summary(const BranchSummaryPlan& plan,
                                                                    mavo_base::runtime::CancelToken cancel = {});
// Navigates to the plan's target and, with a summary, adds it below the new
// position and rewrites the file.
Task<CoreResult<std::optional<BranchSummaryOutcome>>> apply_branch_summary(SessionManager& manager,
                                                                          const BranchSummaryPlan& plan,
                                                                          std::optional<std::string> summary);

// Navigates to `target_id`; with `summarize`, first has the model summarise
// the branch being left and adds that summary below the new position. A
// summary that cannot be had is an error and nothing is navigated, so a
// branch is never dropped without its summary.
Task<CoreResult<std::optional<BranchSummaryOutcome>>> navigate_with_summary(
    SessionManager& manager, std::string target_id, bool summarize, mavo_base::runtime::CancelToken cancel = {});

}  // namespace mavo_ai_core::session::branch_summarization

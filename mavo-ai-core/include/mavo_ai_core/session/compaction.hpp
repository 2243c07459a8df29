#pragma once

// Keeping a long conversation inside the model's context window: token
// estimates of a session's current path, the summary request, compaction of
// the older part of the path into one summary entry, and the long-term
// memory file that the summaries feed.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mavo_ai_core/error.hpp"
#include "mavo_ai_core/session/manager.hpp"
#include "mavo_ai_core/session/types.hpp"
#include "mavo_ai_llm/lib/types.hpp"
#include "mavo_base/http/client.hpp"
#include "mavo_base/runtime/cancel.hpp"
#include "mavo_base/runtime/executor.hpp"

namespace mavo_ai_core::session::compaction {

using mavo_base::runtime::Task;

// ---------------------------------------------------------------------------
// Token estimation.

// cl100k_base tokens of `text`, special tokens allowed; bytes / 4 (with a
// warning) when the encoder cannot be had.
std::uint64_t count_tokens(std::string_view text);
// The text a message is measured by: its blocks' text forms concatenated
// (user, assistant and tool-result messages; empty for the other kinds).
std::string estimation_text(const AgentMessage& message);
std::uint64_t estimate_entry_tokens(const SessionEntry& entry);
// Byte length / 4 (at least 1), without the encoder.
std::uint64_t estimate_message_tokens(const SessionEntry& entry);
// The exact estimate of the path from the root to the current leaf.
Task<std::uint64_t> estimate_context_tokens(SessionManager& manager);

// The same estimate entry by entry. Counting a long session takes seconds,
// so a caller that checks the threshold and then plans a compaction under
// the same lock counts once and hands the counts on.
struct PathTokens {
    std::string session_id;
    std::vector<std::string> ids;       // the path's entries, root first
    std::vector<std::uint64_t> tokens;  // estimate_entry_tokens of each
    std::uint64_t total = 0;
};
Task<PathTokens> count_path_tokens(SessionManager& manager);
// The window times the ratio in 32-bit floating point, saturated to the
// unsigned range (negative and NaN give 0).
std::uint64_t threshold_tokens(std::uint64_t context_window, float ratio);

// ---------------------------------------------------------------------------
// Conversation text and the prompt.

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary, followed by "..."; the text itself when it is not longer.
std::string cut_text(std::string_view text, std::size_t max_bytes);
std::string build_compaction_prompt(const std::vector<SessionEntry>& entries);
// The text between the first "<tag>" and the next "</tag>", untrimmed.
std::optional<std::string> extract_section(std::string_view text, std::string_view tag);

// ---------------------------------------------------------------------------
// The summary request.

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

bool is_anthropic_family(mavo_ai_llm::Api api);
// The request for `prompt` as one user message, shaped by the model's API
// family (address, headers, body).
mavo_base::http::HttpRequest build_summary_request(const mavo_ai_llm::Model& model, std::string_view api_key,
                                                   const std::string& prompt);
// The answer text of a reply body; none when the reply has no text where
// the family puts it.
std::optional<std::string> reply_text(mavo_ai_llm::Api api, std::string_view body);
// Sends `prompt` and returns the answer's text, with the time limits of the
// chat requests to the model's API family. A transport failure, a status
// outside 2xx, a body that is not JSON and a reply without text are Network
// errors; nothing is made up in their place. Cancelling `cancel` stops the
// request at once (a Network error saying so).
Task<CoreResult<std::string>> request_summary(const mavo_ai_llm::Model& model, std::string api_key,
                                              std::string prompt, mavo_base::runtime::CancelToken cancel = {});
// request_summary with the compaction prompt of `entries`.
Task<CoreResult<std::string>> generate_summary(const std::vector<SessionEntry>& entries,
                                               const mavo_ai_llm::Model& model, std::string api_key,
                                               mavo_base::runtime::CancelToken cancel = {});

// ---------------------------------------------------------------------------
// Session compaction.

struct CompactionResult {
    std::string entry_id;
    std::string summary;
    std::vector<mavo_ai_llm::LlmMessage> messages;
    std::string long_term_memory;
    std::uint64_t entries_removed = 0;
    std::uint64_t tokens_before = 0;
    std::uint64_t tokens_after = 0;
    std::uint64_t tokens_saved = 0;
};

// The index where the kept part begins (at least 1), or none.
std::optional<std::size_t> find_cut_point(const std::vector<SessionEntry>& entries,
                                          std::uint64_t keep_recent_tokens);
// The same with each entry's estimate already known (`entry_tokens` runs
// alongside `entries`).
std::optional<std::size_t> find_cut_point(const std::vector<SessionEntry>& entries,
                                          const std::vector<std::uint64_t>& entry_tokens,
                                          std::uint64_t keep_recent_tokens);

// A compaction in three steps, so that the model request holds no lock:
// the plan is taken from the session (under its lock), the summary is
// requested (without any), and the result is applied (under the lock again)
// only when the session still has the path the summary was written for.
struct CompactionPlan {
    std::string session_id;
    std::optional<std::string> leaf;
    std::vector<SessionEntry> path_entries;   // the current path, root first
    std::vector<std::uint64_t> entry_tokens;  // estimate_entry_tokens of each
    std::size_t cut = 0;                      // the first kept entry
    std::uint64_t tokens_before = 0;
    mavo_ai_llm::Model model;
    std::string api_key;
};

// "The session changed while its summary was written; nothing was compacted".
inline constexpr std::string_view kSessionMoved =
    "The session changed while its summary was written; nothing was compacted";

// None when nothing is to be compacted; a Configuration error without a
// summary model. `counted`, when given, holds counts taken earlier: they are
// used when they are of this session's current path, entry for entry, and
// the path is counted afresh otherwise.
Task<CoreResult<std::optional<CompactionPlan>>> plan_compaction(SessionManager& manager,
                                                                std::optional<std::uint64_t> context_window,
                                                                std::uint64_t keep_recent_tokens, float threshold,
                                                                bool force, const PathTokens* counted = nullptr);
Task<CoreResult<std::string>> request_compaction_summary(const CompactionPlan& plan,
                                                         mavo_base::runtime::CancelToken cancel = {});
// Fails with kSessionMoved when the session is another one now, its leaf
// moved, or an entry of the planned path is gone or hangs elsewhere.
Task<CoreResult<std::optional<CompactionResult>>> apply_compaction(SessionManager& manager,
                                                                   const CompactionPlan& plan, std::string answer);

// Replaces the older part of the current path by one summary entry written
// by the model. None when nothing was compacted. Without a summary model, or
// when the summary cannot be had, it fails and changes nothing; the file is
// rewritten before the tree in memory changes, so a failed write leaves both
// as they were.
Task<CoreResult<std::optional<CompactionResult>>> compact(SessionManager& manager,
                                                          std::optional<std::uint64_t> context_window,
                                                          std::uint64_t keep_recent_tokens, float threshold,
                                                          bool force);

// "No summary model configured": compaction and memory saves need one.
inline constexpr std::string_view kNoSummaryModel = "No summary model configured";

// ---------------------------------------------------------------------------
// Long-term memory.

struct MemorySaveOutcome {
    bool saved = false;
    bool all_duplicates = false;
    std::size_t duplicate_count = 0;
};

struct MemorySection {
    std::string name;
    std::vector<std::string> items;
    // Lines of the user's own (neither heading nor item) in this section,
    // each with the number of items that stood before it.
    std::vector<std::pair<std::size_t, std::string>> prose;
};

// (context summary, long-term memory text), either possibly empty.
std::pair<std::string, std::string> parse_summary_response(std::string_view answer);
std::optional<std::string> normalize_memory_item(std::string_view line);
// The new text without the items the file already has, and how many were
// dropped.
std::pair<std::string, std::size_t> filter_new_memory_items(std::string_view new_text, std::string_view current);
// Merges the headings and items of `text` into `sections`. With
// `keep_prose`, lines that are neither headings nor items (and not the
// document's own header lines) are kept in their section.
void merge_memory_sections(std::string_view text, std::vector<MemorySection>& sections,
                           std::set<std::string>& seen, bool keep_prose = false);
// The new MEMORY.md. A blank document becomes the header and the new items
// by section. Otherwise every line of the current document stays exactly as
// written (the "*Last updated:" line gets the new stamp, and a missing header
// is added at the top); each new item not already there is added after the
// last item of the first "### " section of its name, or in a new section at
// the end.
std::string update_memory_document(std::string_view current, std::string_view new_text, std::string_view stamp);
// The local time as "%Y-%m-%d %H:%M:%S".
std::string memory_stamp_now();

Task<CoreResult<MemorySaveOutcome>> save_long_term_memory(std::string memory_text);
// What a memory request needs, taken from the session under its lock.
struct MemoryRequest {
    std::vector<SessionEntry> entries;
    mavo_ai_llm::Model model;
    std::string api_key;
};
// None when there is no path or no summary model (nothing is asked).
Task<std::optional<MemoryRequest>> plan_session_memory(SessionManager& manager);
// Asks the model for the memory of `req` and saves it; a failed request is
// logged and saves nothing.
Task<CoreResult<MemorySaveOutcome>> save_memory_of(MemoryRequest req, mavo_base::runtime::CancelToken cancel = {});
// Asks the model for the memory of the current path (nothing is compacted)
// and saves it.
Task<CoreResult<MemorySaveOutcome>> save_session_memory(SessionManager& manager);

}  // namespace mavo_ai_core::session::compaction

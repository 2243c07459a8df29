// The shortened form of tool results that enters the model's history, and
// the rendering of code analyzer results for it.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mavo_ai_llm/lib/types.hpp"

namespace mavo_ai_agent {

// The text of a tool result for the history: small results whole, large ones
// cut to head and tail (failures and shell output first reduced to the lines
// around error markers), analyzer results rendered as compact text. Every
// shortened text says what was left out and that the window has it all.
std::string summarize_tool_result_for_history(std::string_view tool_name, std::string_view full_text,
                                              mavo_ai_llm::Value details, bool is_error);

// The result recorded for a call that is not run: "Skipped due to queued user
// message.", marked as an error.
mavo_ai_llm::LlmMessage skipped_tool_result(std::string tool_call_id, std::string tool_name);

// The text of a call that the user stopped while it ran: it says so, then
// gives what the tool had answered, if anything (`output` empty: nothing).
std::string stopped_tool_text(std::string_view output);
// The result recorded for a call stopped by the user: with `ran`, one that
// was running and never answered ("Stopped by the user while it ran."), else
// one that never started ("Not run: the user stopped the run."); marked as
// an error.
mavo_ai_llm::LlmMessage stopped_tool_result(std::string tool_call_id, std::string tool_name, bool ran);
// An answer the user stopped while it was being written, as the session
// keeps it: the text shown until then, then a block saying it was stopped
// (the stored form keeps no stop reason, so the reason is told in the
// content, as for a stopped call, and the model reads it too).
inline constexpr std::string_view kStoppedAnswerNote = "\n\n[Stopped by the user while it was being written.]";
mavo_ai_llm::LlmMessage stopped_answer(mavo_ai_llm::LlmMessage cut);
mavo_ai_llm::LlmMessage stopped_answer(std::string text, mavo_ai_llm::Timestamp timestamp);

// Head and tail of a text over `limit` bytes with a note on the omitted middle.
std::string compact_bytes_for_history(std::string_view text, std::size_t limit, std::string_view label);
// The first 80 and last `tail_lines` lines with a note on the omitted ones.
std::string compact_lines_for_history(std::string_view text, std::size_t tail_lines);
// The lines around failure markers, two before and two after each.
std::string failure_excerpt(std::string_view text, std::size_t max_entries);
// Compact JSON text, cut at `max_bytes` with a note.
std::string json_preview(const mavo_ai_llm::Value& value, std::size_t max_bytes);

// The analyzer's JSON result as one or two lines of text for the model.
std::string render_code_analyzer_for_history(std::string_view result_text, bool details_is_null);

// The exact symbols that a reply's analyzer calls ask for.
std::set<std::string> requested_exact_symbols(const std::vector<mavo_ai_llm::ToolCall>& calls);

// Appends the note that keeps the final answer to the requested symbol(s).
// `scope` is the run's scope slot.
std::string answer_scope_hint(std::string text, const mavo_ai_llm::Value& arguments,
                              std::optional<std::string>& scope, const std::set<std::string>& requested);

}  // namespace mavo_ai_agent

/*
 * Cleans a message history before it is sent to an LLM. sanitize_messages drops blank assistant
 * messages and tool results with no matching call in the history; filter_empty_assistant_messages
 * repeats just the first of these steps, for a list that was changed afterwards. Both use the same
 * test, is_empty_assistant_message, so they agree on what counts as empty.
 */
#include "mavo_ai_agent/loop/sanitize.hpp"

#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include <mavo_base/log/log.hpp>
#include <mavo_base/text/utf8.hpp>

namespace mavo_ai_agent {

using mavo_ai_llm::ContentBlock;
using mavo_ai_llm::LlmMessage;
using mavo_ai_llm::LlmRole;

namespace {
constexpr std::string_view kLoopSanitizeLog = "mavo_ai_agent::loop";

// Whitespace alone is blank. Blocks other than text and thinking count as content, so a message
// holding just a tool call is kept.
bool block_is_blank(const ContentBlock& block) {
    if (auto* t = block.get_if<ContentBlock::Text>()) return mavo_base::text::trim(t->text).empty();
    if (auto* t = block.get_if<ContentBlock::Thinking>()) return mavo_base::text::trim(t->thinking).empty();
    return false;
}
}  // namespace

bool content_is_blank(const std::vector<ContentBlock>& content) {
    for (const auto& block : content) {
        if (!block_is_blank(block)) return false;
    }
    // Having no blocks at all also counts as blank.
    return true;
}

// A blank message flagged as an error is not empty in this sense and is kept; an unset flag reads
// as false.
bool is_empty_assistant_message(const LlmMessage& m) {
    return m.role == LlmRole::Assistant && !m.tool_call_id && !m.tool_name && !m.is_error.value_or(false) &&
           content_is_blank(m.content);
}

std::vector<LlmMessage> sanitize_messages(const std::vector<LlmMessage>& messages) {
    if (messages.empty()) return {};
    MAVO_LOG_INFO(kLoopSanitizeLog, "[Sanitize] Starting sanitization of {} messages", messages.size());

    // The ids are gathered over the whole history before anything is judged, so a result is
    // matched wherever its call stands, even after it.
    std::unordered_set<std::string> call_ids;
    std::set<std::string> result_ids;
    for (const auto& m : messages) {
        if (m.role == LlmRole::Assistant) {
            for (const auto& block : m.content) {
                if (auto* call = block.get_if<ContentBlock::ToolCall>()) call_ids.insert(call->id);
            }
        } else if (m.role == LlmRole::ToolResult && m.tool_call_id) {
            result_ids.insert(*m.tool_call_id);
        }
    }
    // With calls a and b and results b and c, just c is orphaned.
    std::set<std::string> orphaned;
    for (const auto& id : result_ids) {
        if (!call_ids.contains(id)) orphaned.insert(id);
    }
    if (!orphaned.empty()) {
        std::string list = "[";
        bool first = true;
        for (const auto& id : orphaned) {
            if (!first) list += ", ";
            first = false;
            list += '"' + id + '"';
        }
        list += "]";
        MAVO_LOG_WARN(kLoopSanitizeLog, "[Sanitize] Found {} orphaned tool results: {}", orphaned.size(), list);
    }

    std::vector<LlmMessage> out;
    out.reserve(messages.size());
    for (const auto& m : messages) {
        if (is_empty_assistant_message(m)) continue;
        // A tool result without an id cannot be matched, so it passes through.
        if (m.role == LlmRole::ToolResult && m.tool_call_id && orphaned.contains(*m.tool_call_id)) continue;
        out.push_back(m);
    }
    MAVO_LOG_INFO(kLoopSanitizeLog, "[Sanitize] Sanitization complete: {} messages -> {} messages", messages.size(),
                  out.size());
    return out;
}

std::vector<LlmMessage> filter_empty_assistant_messages(std::vector<LlmMessage> messages) {
    const std::size_t before = messages.size();
    std::erase_if(messages, [](const LlmMessage& m) { return is_empty_assistant_message(m); });
    if (messages.size() != before) {
        MAVO_LOG_WARN(kLoopSanitizeLog, "[Sanitize] Filtered {} empty assistant messages before LLM request",
                      before - messages.size());
    }
    return messages;
}

// Case-sensitive search; one marker anywhere in the text is enough.
bool is_tool_sequence_error(std::string_view text) {
    for (std::string_view marker :
         {std::string_view("tool call result does not follow tool call"), std::string_view("(2013)"),
          std::string_view("invalid params, tool call")}) {
        if (text.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace mavo_ai_agent

/*
 * Works on one session entry at a time: it turns an entry into a message for the model, reads a
 * message's leading text, and tells by tool name whether a tool writes.
 */
#include "mavo_ai_core/session/command_utils.hpp"

#include <array>

#include <fmt/format.h>

#include "mavo_ai_core/session/messages.hpp"

namespace mavo_ai_core::session {

std::optional<mavo_ai_llm::LlmMessage> entry_to_llm_message(const SessionEntry& entry) {
    if (auto m = entry.get_if<MessageEntry>()) return messages::convert_to_llm(m->message);
    if (auto c = entry.get_if<CompactionEntry>())
        return messages::user_text(fmt::format("[Context Compacted - {} tokens]\n{}", c->tokens_before, c->summary));
    if (auto b = entry.get_if<BranchSummaryEntry>())
        return messages::user_text(fmt::format("[Branch Summary]\n{}", b->summary));
    return std::nullopt;
}

std::optional<std::string> user_message_text(const SessionEntry& entry) {
    auto m = entry.get_if<MessageEntry>();
    if (!m) return std::nullopt;
    const std::vector<ContentBlock>* blocks = nullptr;
    if (auto u = m->message.get_if<mavo_ai_agent::UserMessageData>()) blocks = &u->content;
    else if (auto a = m->message.get_if<mavo_ai_agent::AssistantMessageData>()) blocks = &a->content;
    // A message without blocks gives nullopt, which keeps front() off an empty vector; later
    // blocks are not read.
    if (!blocks || blocks->empty()) return std::nullopt;
    return blocks->front().to_text();
}

// Matching is exact and case-sensitive, so "bash" yields false and every name outside the list
// yields true.
bool is_read_only_tool(std::string_view name) {
    constexpr std::array<std::string_view, 5> kWriting = {"edit", "bash", "write", "shell", "editor"};
    for (auto w : kWriting)
        if (name == w) return false;
    return true;
}

}  // namespace mavo_ai_core::session

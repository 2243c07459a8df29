/*
 * Converts the agent's messages into the role-tagged form a language model takes, converts them
 * back, and removes tool calls and tool results that lack their other half. User, assistant and
 * tool-result messages map one to one with their content blocks, while summaries, custom messages
 * and bash runs are flattened into a single user text block. The cleanup first gathers ids over
 * the whole list and only then filters, so a pair matches wherever its halves stand. Nothing is
 * kept between calls.
 */
#include "mavo_ai_core/session/messages.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "mavo_base/json/writer.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_ai_core::session::messages {
namespace {

constexpr std::string_view kSessionMessagesLog = "mavo_ai_core::session::messages";

using mavo_ai_llm::ContentBlock;
using mavo_ai_llm::LlmRole;
namespace am = mavo_ai_agent;

// The time is passed in, so that a converted message keeps the timestamp of its source; only
// user_text stamps the current one.
LlmMessage one_text(LlmRole role, std::string text, mavo_ai_llm::Timestamp t) {
    LlmMessage m;
    m.role = role;
    m.content.push_back(ContentBlock::text(std::move(text)));
    m.timestamp = t;
    return m;
}

// Ids in log lines: the first eight bytes (never splitting a character).
std::string short_id(std::string_view id) { return std::string(mavo_base::text::truncate_bytes(id, 8)); }

// Shortened ids are for reading only: two that share their first eight bytes look alike here. For
// example, "call_12345" and "b" give ["call_123", "b"].
std::string id_list(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ", ";
        mavo_base::json::append_quoted(out, short_id(ids[i]));
    }
    out += ']';
    return out;
}

}  // namespace

LlmMessage user_text(std::string text) { return one_text(LlmRole::User, std::move(text), mavo_ai_llm::now_utc()); }

// For command "ls", output "a" and exit code 2, the text is the "Ran" line, "a" between two fence
// lines, a blank line, then "Command exited with code 2".
std::string bash_execution_text(std::string_view command, const std::optional<std::string>& output,
                                std::optional<std::int32_t> exit_code, bool cancelled, bool truncated,
                                const std::optional<std::string>& full_output_path) {
    std::string s = fmt::format("Ran `{}`\n", command);
    // Only an absent output counts as none; an empty string still gets its fenced block.
    if (!output) s += "(no output)";
    else s += fmt::format("```\n{}\n```", *output);
    // Cancellation wins over the exit code, so a cancelled command never shows both. A zero or
    // missing code adds nothing.
    if (cancelled) s += "\n\n(command cancelled)";
    else if (exit_code && *exit_code != 0) s += fmt::format("\n\nCommand exited with code {}", *exit_code);
    // Needs both the flag and a path: a truncated output without a path gets no note.
    if (truncated && full_output_path) s += fmt::format("\n\n[Output truncated. Full output: {}]", *full_output_path);
    return s;
}

// Leaves the message untouched by copying its content. The result is empty for a kind that no
// branch handles, so callers must check it before use.
std::optional<LlmMessage> convert_to_llm(const AgentMessage& message) {
    if (auto u = message.get_if<am::UserMessageData>()) {
        LlmMessage m;
        m.role = LlmRole::User;
        m.content = u->content;
        m.timestamp = u->timestamp;
        return m;
    }
    if (auto a = message.get_if<am::AssistantMessageData>()) {
        LlmMessage m;
        m.role = LlmRole::Assistant;
        m.content = a->content;
        m.timestamp = a->timestamp;
        return m;
    }
    if (auto t = message.get_if<am::ToolResultMessageData>()) {
        LlmMessage m;
        m.role = LlmRole::ToolResult;
        m.content = t->content;
        m.tool_call_id = t->tool_call_id;
        m.tool_name = t->tool_name;
        m.is_error = t->is_error;
        m.timestamp = t->timestamp;
        return m;
    }
    if (auto c = message.get_if<am::CompactionSummaryMessage>())
        return one_text(LlmRole::User,
                        fmt::format("[Context Compacted - {} tokens before]\n{}", c->tokens_before, c->summary),
                        c->timestamp);
    if (auto b = message.get_if<am::BranchSummaryMessage>())
        return one_text(LlmRole::User, fmt::format("[Branch Summary]\n{}", b->summary), b->timestamp);
    if (auto c = message.get_if<am::CustomMessage>()) {
        std::string text;
        if (auto s = std::get_if<std::string>(&c->content)) {
            text = *s;
        } else {
            // Blocks are joined with nothing between them: texts "a" and "b" become "ab".
            for (const auto& block : std::get<std::vector<ContentBlock>>(c->content)) text += block.to_text();
        }
        return one_text(LlmRole::User, std::move(text), c->timestamp);
    }
    if (auto b = message.get_if<am::BashExecutionMessage>())
        return one_text(LlmRole::User,
                        bash_execution_text(b->command, b->output, b->exit_code, b->cancelled.value_or(false),
                                            b->truncated.value_or(false), b->full_output_path),
                        b->timestamp);
    return std::nullopt;
}

// Does the same as the copying overload, but takes the content out of user, assistant and
// tool-result messages, which must not be read for it afterwards. The other kinds are built into
// new text anyway and go through the copying overload.
std::optional<LlmMessage> convert_to_llm(AgentMessage&& message) {
    if (auto u = message.get_if<am::UserMessageData>()) {
        LlmMessage m;
        m.role = LlmRole::User;
        m.content = std::move(u->content);
        m.timestamp = u->timestamp;
        return m;
    }
    if (auto a = message.get_if<am::AssistantMessageData>()) {
        LlmMessage m;
        m.role = LlmRole::Assistant;
        m.content = std::move(a->content);
        m.timestamp = a->timestamp;
        return m;
    }
    if (auto t = message.get_if<am::ToolResultMessageData>()) {
        LlmMessage m;
        m.role = LlmRole::ToolResult;
        m.content = std::move(t->content);
        m.tool_call_id = std::move(t->tool_call_id);
        m.tool_name = std::move(t->tool_name);
        m.is_error = t->is_error;
        m.timestamp = t->timestamp;
        return m;
    }
    // The cast picks the const overload; passing std::move(message) would call this function again
    // without end.
    return convert_to_llm(static_cast<const AgentMessage&>(message));
}

// Not a full inverse of convert_to_llm: a summary or bash run that became user text comes back as
// a plain user message.
AgentMessage from_llm_message(LlmMessage message) {
    switch (message.role) {
        case LlmRole::Assistant: {
            am::AssistantMessageData a;
            a.content = std::move(message.content);
            a.timestamp = message.timestamp;
            return a;
        }
        case LlmRole::ToolResult: {
            am::ToolResultMessageData t;
            // The agent's fields are not optional, so a missing id or name becomes an empty string
            // and a missing error flag becomes false.
            t.tool_call_id = message.tool_call_id.value_or("");
            t.tool_name = message.tool_name.value_or("");
            t.content = std::move(message.content);
            t.is_error = message.is_error.value_or(false);
            t.timestamp = message.timestamp;
            return t;
        }
        default: {
            am::UserMessageData u;
            u.content = std::move(message.content);
            u.timestamp = message.timestamp;
            return u;
        }
    }
}

namespace {

// The work of sanitize on a list of its own: the messages kept are moved on.
std::vector<AgentMessage> sanitized(std::vector<AgentMessage> messages) {
    if (messages.empty()) return {};
    MAVO_LOG_DEBUG(kSessionMessagesLog, "[Sanitize] Starting sanitization of {} messages", messages.size());
    // Sets, so a repeated id counts once. The "open" count logged below covers every call id seen,
    // answered or not.
    std::unordered_set<std::string> calls, results;
    for (const auto& m : messages) {
        if (auto a = m.get_if<am::AssistantMessageData>()) {
            for (const auto& b : a->content)
                if (auto tc = b.get_if<ContentBlock::ToolCall>()) calls.insert(tc->id);
        } else if (auto t = m.get_if<am::ToolResultMessageData>()) {
            results.insert(t->tool_call_id);
        }
    }
    MAVO_LOG_INFO(kSessionMessagesLog, "[Sanitize] First pass complete: {} open tool calls, {} closed tool calls", calls.size(),
                  results.size());
    MAVO_LOG_DEBUG(kSessionMessagesLog, "[Sanitize] Found {} open tool calls, {} closed tool calls", calls.size(),
                   results.size());
    // With calls {A, B} and results {B, C}, A is unclosed and C is orphaned. Set order is
    // unspecified, so the logged lists may come in any order.
    std::vector<std::string> unclosed, orphaned;
    for (const auto& id : calls)
        if (!results.contains(id)) unclosed.push_back(id);
    for (const auto& id : results)
        if (!calls.contains(id)) orphaned.push_back(id);
    if (!unclosed.empty()) {
        MAVO_LOG_WARN(kSessionMessagesLog, "[Sanitize] Found {} unclosed tool calls that need removal: {}", unclosed.size(),
                      id_list(unclosed));
    } else if (orphaned.empty()) {
        MAVO_LOG_INFO(kSessionMessagesLog, "[Sanitize] No incomplete tool calls, returning {} messages directly",
                      messages.size());
        // Reached only when both lists are empty. The trailing-message check below is skipped too,
        // so the list goes back exactly as it came.
        return messages;
    }
    if (!orphaned.empty()) {
        MAVO_LOG_WARN(kSessionMessagesLog, "[Sanitize] Found {} orphaned tool results that need removal: {}", orphaned.size(),
                      id_list(orphaned));
    }
    std::unordered_set<std::string> unclosed_set(unclosed.begin(), unclosed.end());
    std::unordered_set<std::string> orphaned_set(orphaned.begin(), orphaned.end());
    std::vector<AgentMessage> out;
    out.reserve(messages.size());
    for (auto& m : messages) {
        if (auto t = m.get_if<am::ToolResultMessageData>(); t && orphaned_set.contains(t->tool_call_id)) {
            MAVO_LOG_DEBUG(kSessionMessagesLog, "[Sanitize] Skipping orphaned tool result for tool_call_id={}",
                           short_id(t->tool_call_id));
            continue;
        }
        // From here on the message lives in out and m is moved from, so the edit below must go
        // through out.back().
        out.push_back(std::move(m));
        if (auto a = out.back().get_if<am::AssistantMessageData>()) {
            // Only unanswered calls go; text, answered calls and other blocks stay in their order.
            std::erase_if(a->content, [&](const ContentBlock& b) {
                auto tc = b.get_if<ContentBlock::ToolCall>();
                return tc && unclosed_set.contains(tc->id);
            });
        }
    }
    // The loop may have emptied the last assistant message: one holding just call A, unanswered,
    // now has no content. The test is for a text block of any length, and only this one message is
    // examined.
    if (!out.empty()) {
        if (auto a = out.back().get_if<am::AssistantMessageData>()) {
            bool has_text = std::any_of(a->content.begin(), a->content.end(),
                                        [](const ContentBlock& b) { return b.is<ContentBlock::Text>(); });
            if (!has_text) {
                MAVO_LOG_DEBUG(kSessionMessagesLog, "[Sanitize] Removing trailing assistant message with only tool calls");
                out.pop_back();
            }
        }
    }
    // The elements were moved from but not erased, so messages.size() is still the original count.
    // The removed figures count distinct ids: two results sharing one orphaned id show as one.
    MAVO_LOG_INFO(kSessionMessagesLog,
                  "[Sanitize] Sanitization complete: {} messages -> {} messages (removed {} unclosed tool calls, {} "
                  "orphaned tool results)",
                  messages.size(), out.size(), unclosed.size(), orphaned.size());
    return out;
}

}  // namespace

// The by-value parameter makes the copy, so the caller's list stays as it was; the overload below
// gives up the caller's list instead.
std::vector<AgentMessage> sanitize(const std::vector<AgentMessage>& messages) { return sanitized(messages); }

std::vector<AgentMessage> sanitize(std::vector<AgentMessage>&& messages) { return sanitized(std::move(messages)); }

}  // namespace mavo_ai_core::session::messages

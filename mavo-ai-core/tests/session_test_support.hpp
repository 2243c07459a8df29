/*
 * Makes timestamps, session entries, tool calls and model messages with repeatable values, so that
 * tests can compare whole records. The message entry builders put the same time in the entry and
 * in the message inside it, at(0) unless the caller passes another. State entries are custom
 * entries with a fixed type and content. The exception is llm(), which stamps the present time.
 */
#pragma once

// Builders shared by the session store's tests.

#include <optional>
#include <string>

#include "mavo_ai_core/session/types.hpp"
#include "mavo_ai_llm/lib/types.hpp"

namespace tarnel_test {

namespace ses = mavo_ai_core::session;
namespace am = mavo_ai_agent;
using mavo_ai_llm::ContentBlock;
using mavo_ai_llm::LlmMessage;
using mavo_ai_llm::LlmRole;

// Counts from a fixed base, so at(5) is five seconds after at(0) in every run.
inline ses::Timestamp at(std::int64_t secs, std::int64_t nanos = 0) {
    return ses::Timestamp::from_parts(1'700'000'000 + secs, nanos);
}

inline ses::SessionEntry user_entry(std::string id, std::optional<std::string> parent, std::string text,
                                    ses::Timestamp t = at(0)) {
    am::UserMessageData u{{ContentBlock::text(std::move(text))}, t};
    return ses::MessageEntry{std::move(id), std::move(parent), t, u};
}

inline ses::SessionEntry assistant_entry(std::string id, std::optional<std::string> parent,
                                         std::vector<ContentBlock> content, ses::Timestamp t = at(0)) {
    am::AssistantMessageData a{std::move(content), t, std::nullopt, std::nullopt};
    return ses::MessageEntry{std::move(id), std::move(parent), t, a};
}

inline ses::SessionEntry tool_result_entry(std::string id, std::optional<std::string> parent, std::string call_id,
                                           ses::Timestamp t = at(0)) {
    // Only the call id varies; the tool name matches the one tool_call() uses.
    am::ToolResultMessageData r{call_id, "read", {ContentBlock::text("ok")}, false, t};
    return ses::MessageEntry{std::move(id), std::move(parent), t, r};
}

inline ses::SessionEntry custom_entry(std::string id, std::optional<std::string> parent, std::string type,
                                      ses::Value content = ses::Value::object(), ses::Timestamp t = at(0)) {
    // Fields not assigned here keep the defaults of CustomEntry.
    ses::CustomEntry c;
    c.id = std::move(id);
    c.parent_id = std::move(parent);
    c.timestamp = t;
    c.custom_type = std::move(type);
    c.content = std::move(content);
    return c;
}

// Without a leaf the key is still present, holding null, and the id becomes "state-none"; leaf "x"
// gives "state-x".
inline ses::SessionEntry state_entry(std::optional<std::string> leaf) {
    ses::Value content = ses::Value::object();
    content["active_leaf_id"] = leaf ? ses::Value(*leaf) : ses::Value();
    content["updated_at"] = "2025-03-01T10:20:30+00:00";
    return custom_entry("state-" + leaf.value_or("none"), std::nullopt, "session_state", content);
}

inline ContentBlock tool_call(std::string id) {
    return ContentBlock::ToolCall{std::move(id), "read", ses::Value::object(), std::nullopt};
}

inline LlmMessage llm(LlmRole role, std::string text) {
    LlmMessage m;
    m.role = role;
    m.content.push_back(ContentBlock::text(std::move(text)));
    // This differs from run to run, so don't compare the time or the whole message with a fixed
    // value.
    m.timestamp = mavo_ai_llm::now_utc();
    return m;
}

}  // namespace tarnel_test

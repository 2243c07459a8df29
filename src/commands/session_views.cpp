// Boost.Asio coroutine frames trip a false g++ 12 warning on their sized delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The chat's message views and the manual compaction.

#include "src/commands/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "mavo_ai_agent/agent.hpp"
#include "mavo_ai_core/config/memory.hpp"
#include "mavo_ai_core/config/paths.hpp"
#include "mavo_ai_core/session/branch_summarization.hpp"
#include "mavo_ai_core/session/compaction.hpp"
#include "mavo_ai_core/session/messages.hpp"
#include "mavo_ai_core/skills/skills.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/text/utf8.hpp"
#include "src/commands/agent.hpp"
#include "src/commands/mod.hpp"
#include "mavo_base/id/uuid.hpp"
#include "mavo_base/time/time.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/runtime/executor.hpp"
#include "src/state/app_state.hpp"

namespace mavo_agent_lib::commands::session {
namespace {

// Builds the JSON views that the chat draws from the agent's messages, and compacts the session on
// request. For reading, get_agent_messages hands the conversation to recent_message_views, which
// converts it message by message with message_views until a limit is met. Compaction plans under
// the session manager's lock, requests the summary with that lock released, applies it under the
// lock again and then replaces the agent's messages. Both commands take the agent_turn lock before
// the agent lock, an order that has to stay the same in both.
constexpr std::string_view kCommandsSessionViewsLog = "mavo_agent_lib::commands::session";
namespace cmp = mavo_ai_core::session::compaction;

// Swallows exceptions because its events follow a compaction that is already applied: a failed
// notification must not turn that into a failed command.
void emit(const platform::AppHandle& app, const std::string& name, const Value& payload) {
    try {
        app.emit(name, payload);
    } catch (...) {
    }
}

using mavo_ai_llm::ContentBlock;
using mavo_ai_llm::LlmMessage;
using mavo_ai_llm::LlmRole;

// Puts a newline between blocks even when one is empty, so "a", "", "b" gives "a\n\nb". A message
// without blocks gives an empty string.
std::string joined_text(const LlmMessage& m) {
    std::string out;
    for (std::size_t i = 0; i < m.content.size(); ++i) {
        if (i) out += '\n';
        out += m.content[i].to_text();
    }
    return out;
}

// Gives every view the same nine keys, null where they don't apply, and callers overwrite what
// their kind needs. The id is new on each call, so it can't be used to recognise a message across
// two reads.
Value view(std::string type, std::string content, const LlmMessage& m) {
    Value v = Value::object();
    v["id"] = mavo_base::id::new_uuid_v4();
    v["type"] = std::move(type);
    v["content"] = std::move(content);
    v["timestamp"] = mavo_base::time::format_rfc3339(m.timestamp, mavo_base::time::UtcMark::PlusZero);
    v["tool_call_id"] = nullptr;
    v["tool_name"] = nullptr;
    v["tool_args"] = nullptr;
    v["tool_result"] = nullptr;
    v["is_error"] = nullptr;
    return v;
}

}  // namespace

Value message_views(const std::vector<LlmMessage>& messages) {
    Value out = Value::array();
    for (const auto& m : messages) {
        switch (m.role) {
        case LlmRole::System:
        case LlmRole::Developer:
            out.push_back(view("system", joined_text(m), m));
            break;
        case LlmRole::User:
            out.push_back(view("user", joined_text(m), m));
            break;
        case LlmRole::Assistant: {
            // Text and thinking merge into one string while tool calls are set aside, so the order
            // between them is lost: text "a", a call, text "b" becomes one assistant view "a\nb"
            // followed by one tool_call view.
            std::string text;
            std::vector<const ContentBlock::ToolCall*> calls;
            for (const auto& b : m.content) {
                if (auto t = b.get_if<ContentBlock::Text>()) {
                    if (!text.empty()) text += '\n';
                    text += t->text;
                } else if (auto th = b.get_if<ContentBlock::Thinking>()) {
                    if (!text.empty()) text += '\n';
                    text += "[Thinking]\n" + th->thinking;
                } else if (auto c = b.get_if<ContentBlock::ToolCall>()) {
                    calls.push_back(c);
                }
            }
            // A message holding only calls gets no assistant view, but one with neither text nor
            // calls still gets an empty one, so it does not vanish from the chat.
            if (!text.empty() || calls.empty()) {
                Value v = view("assistant", text, m);
                // A failed turn's answer: flagged in the history, or read back
                // from a session file (which keeps no flag) by its text.
                if (m.is_error.value_or(false) || (calls.empty() && text.starts_with(kFailedTurnPrefix)))
                    v["is_error"] = true;
                out.push_back(std::move(v));
            }
            for (const auto* c : calls) {
                Value v = view("tool_call", "", m);
                v["tool_call_id"] = c->id;
                v["tool_name"] = c->name;
                v["tool_args"] = c->arguments;
                out.push_back(std::move(v));
            }
            break;
        }
        case LlmRole::ToolResult: {
            std::string raw = joined_text(m);
            Value v = view("tool_result", raw, m);
            // Skips a plain prefix before the JSON: in `Exit: {"content":"ok"}` the parse starts
            // at position 6. A '[' is looked for only when the text has no '{'.
            std::size_t at = raw.find('{');
            if (at == std::string::npos) at = raw.find('[');
            // The discarded value stands for "no JSON found", so that case and a failed parse,
            // which returns discarded here instead of throwing, share the raw-text branch below.
            Value parsed = at == std::string::npos ? Value(Value::value_t::discarded)
                                                   : Value::parse(raw.substr(at), nullptr, false);
            if (parsed.is_discarded()) {
                v["tool_result"] = raw;
            } else {
                // Shows the inner text in place of the raw JSON. This has to happen before parsed
                // is moved into tool_result, which keeps the whole value.
                if (parsed.is_object() && parsed.contains("content") && parsed["content"].is_string())
                    v["content"] = parsed["content"];
                v["tool_result"] = std::move(parsed);
            }
            v["tool_call_id"] = m.tool_call_id ? Value(*m.tool_call_id) : Value();
            v["tool_name"] = m.tool_name ? Value(*m.tool_name) : Value();
            v["is_error"] = m.is_error ? Value(*m.is_error) : Value();
            out.push_back(std::move(v));
            break;
        }
        }
    }
    return out;
}

// Example with max_views 3 and messages giving 1, 2 and 2 views, oldest first: the newest takes 2,
// the middle one would make 4, so the walk ends with one message shown. The result is the note for
// 2 earlier messages plus 2 views; the note does not count towards the limits.
Value recent_message_views(const std::vector<LlmMessage>& messages, std::size_t max_views, std::size_t max_bytes) {
    // From the end back: the newest messages are the ones the chat shows.
    std::vector<Value> views;
    std::size_t bytes = 0;
    std::size_t shown = 0;
    for (std::size_t i = messages.size(); i-- > 0;) {
        Value one = message_views(std::vector<LlmMessage>{messages[i]});
        // Measures the view as serialized JSON. The replace handler keeps invalid UTF-8 in a
        // tool's output from throwing here.
        const std::size_t size = one.dump(-1, ' ', false, Value::error_handler_t::replace).size();
        // Stops at the first message that doesn't fit instead of skipping it, so the shown part
        // has no gaps. The shown > 0 test lets the newest message through whatever its size.
        if (shown > 0 && (views.size() + one.size() > max_views || bytes + size > max_bytes)) break;
        bytes += size;
        ++shown;
        // Pushed back to front, because the final loop walks views in reverse: text, call 1, call
        // 2 are stored as call 2, call 1, text and come out in order again.
        for (std::size_t k = one.size(); k-- > 0;) views.push_back(std::move(one[k]));
    }
    Value out = Value::array();
    const std::size_t left_out = messages.size() - shown;
    if (left_out > 0) {
        // A conversation of hundreds of megabytes is not handed to the page
        // whole: it would hold the window for minutes. The session keeps
        // every message; the agent still has them all.
        LlmMessage note;
        note.role = LlmRole::System;
        // Index left_out is the oldest message shown. It is in range because a non-empty list has
        // at least one message shown.
        note.timestamp = messages[left_out].timestamp;
        out.push_back(view("system",
                           fmt::format("{} earlier messages are not shown here; the session keeps all of them.",
                                       left_out),
                           note));
        MAVO_LOG_INFO(kCommandsSessionViewsLog, "get_agent_messages: {} earlier messages left out of the view", left_out);
    }
    for (auto it = views.rbegin(); it != views.rend(); ++it) out.push_back(std::move(*it));
    MAVO_LOG_INFO(kCommandsSessionViewsLog, "get_agent_messages: returning {} messages", out.size());
    return out;
}

// Builds the views while holding both locks. Having no agent yet is not an error and gives an
// empty array.
Task<std::expected<Value, std::string>> get_agent_messages(CommandContext) {
    auto agent_turn = co_await app_state().agent_turn->lock();
    auto agent = co_await app_state().agent->lock();
    if (!*agent) co_return Value::array();
    co_return recent_message_views((*agent)->state().messages);
}

Task<std::expected<std::string, std::string>> session_compact(CommandContext ctx) {
    // Kept until the coroutine returns, so it spans the unlocked summary request as well.
    auto hold = co_await hold_runs_for_session_change("compacting the session");
    if (!hold) co_return std::unexpected(std::move(hold.error()));
    const AppState& st = app_state();
    bool is_zh = false;
    {
        auto settings = co_await st.settings->lock();
        is_zh = settings->has_value() && (**settings).language == "zh";
    }
    // The summary request holds no lock: the plan is taken under the
    // session's lock and the summary applied under it again (when the
    // session still has that path), so a slow model stalls nothing else.
    std::optional<cmp::CompactionPlan> plan;
    {
        auto manager = co_await st.session_manager->lock();
        if (!manager->has_value()) co_return std::unexpected(std::string("Session manager not initialized"));
        auto p = co_await cmp::plan_compaction(**manager, std::nullopt, 20000, 0.8f, true);
        if (!p) co_return std::unexpected(p.error().to_string());
        if (!*p) co_return std::string("No compaction needed");
        plan = std::move(**p);
    }
    auto answer = co_await cmp::request_compaction_summary(*plan);
    if (!answer) co_return std::unexpected(answer.error().to_string());
    std::optional<cmp::CompactionResult> result;
    {
        // The manager is checked again because the lock was free during the request and the slot
        // may have been emptied meanwhile.
        auto manager = co_await st.session_manager->lock();
        if (!manager->has_value()) co_return std::unexpected(std::string("Session manager not initialized"));
        auto r = co_await cmp::apply_compaction(**manager, *plan, std::move(*answer));
        if (!r) co_return std::unexpected(r.error().to_string());
        result = std::move(*r);
    }
    if (!result) co_return std::string("No compaction needed");
    set_compaction_failure(std::nullopt);

    if (!result->long_term_memory.empty()) {
        // A failed save is only logged, since the session is already compacted by now.
        auto saved = co_await cmp::save_long_term_memory(result->long_term_memory);
        if (!saved) {
            MAVO_LOG_WARN(kCommandsSessionViewsLog, "[Memory] Failed to save: {}", saved.error().to_string());
        } else if (saved->saved) {
            MAVO_LOG_INFO(kCommandsSessionViewsLog, "[Memory] Saved to MEMORY.md");
            emit(ctx.app, "memory_saved", Value{{"message", is_zh ? "记忆已保存" : "Memory saved"}});
        } else if (saved->all_duplicates) {
            MAVO_LOG_INFO(kCommandsSessionViewsLog, "[Memory] Skipped duplicate memory");
        }
    }

    // Without an agent only the session changes, and the command still reports success.
    auto agent_turn = co_await st.agent_turn->lock();
    auto agent = co_await st.agent->lock();
    if (*agent) {
        (*agent)->replace_messages(result->messages);
        MAVO_LOG_INFO(kCommandsSessionViewsLog, "Synced {} messages to agent state after compaction", result->messages.size());
    }
    Value payload = Value::object();
    payload["entries_removed"] = result->entries_removed;
    payload["tokens_after"] = result->tokens_after;
    payload["tokens_before"] = result->tokens_before;
    payload["tokens_saved"] = result->tokens_saved;
    // Sent after the agent has its new messages, so a page that answers the event by calling
    // get_agent_messages reads the compacted conversation.
    emit(ctx.app, "compact_complete", payload);
    co_return fmt::format("Compacted: {} entries removed, {} tokens saved ({} -> {})", result->entries_removed,
                          result->tokens_saved, result->tokens_before, result->tokens_after);
}

}  // namespace mavo_agent_lib::commands::session

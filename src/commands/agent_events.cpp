// The chat driver's event loop of one run: the agent's events become the
// page's chat events, each message is saved as it ends and an answer to a
// Feishu message goes back to its chat (see agent_driver.hpp).

#include "src/commands/agent_driver.hpp"

#include "src/support/page_text.hpp"

#include "mavo_ai_agent/loop/tool_history.hpp"
#include "mavo_ai_core/session/messages.hpp"
#include "mavo_base/id/uuid.hpp"
#include "mavo_base/json/writer.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/runtime/runtime.hpp"
#include "mavo_base/runtime/timer.hpp"
#include "mavo_base/text/utf8.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <unordered_map>

namespace mavo_agent_lib::commands {

using mavo_ai_agent::AgentEvent;
using mavo_ai_llm::StreamEvent;

namespace {

Task<void> send_reply_to_feishu(std::string chat_id, std::string text) {
    FeishuReplySender sender = mavo_agent_lib::feishu::feishu_reply_sender();
    if (!sender) {
        MAVO_LOG_ERROR(kTarget, "Failed to send assistant message to Feishu: {}", "Feishu client not initialized");
        co_return;
    }
    auto sent = co_await sender(std::move(chat_id), std::move(text));
    if (sent) {
        MAVO_LOG_INFO(kTarget, "Assistant message sent to Feishu");
    } else {
        MAVO_LOG_ERROR(kTarget, "Failed to send assistant message to Feishu: {}", sent.error());
    }
}

std::string joined_text_blocks(const LlmMessage& m) {
    std::string out;
    bool first = true;
    for (const auto& b : m.content) {
        if (const auto* t = b.get_if<mavo_ai_llm::TextContent>()) {
            if (!first) out += '\n';
            out += t->text;
            first = false;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// The event loop of one run.

struct EventLoop {
    platform::AppHandle app;
    std::uint64_t run = 0;
    CancelToken run_token;
    // Cancelled by the run (never by the user) once the prompt has returned:
    // the loop then handles what is already queued and ends.
    CancelToken finish;
    std::optional<std::string> reply_chat_id;
    std::string streamed_text;
    // An assistant message has started and not ended: its text so far is
    // what the page shows of it.
    bool answer_open = false;
    // Bytes of each tool call's streamed arguments given to the page so far.
    std::unordered_map<std::string, std::size_t> chunk_bytes;
    // Thinking is shown between "<thinking>" and "</thinking>"; a provider
    // that streams thinking without its start or end events still gets both.
    bool in_thinking = false;

    // A tool call's arguments stream to its card up to the page's limit;
    // the rest arrives whole (bounded) with the call's end.
    void emit_chunk(const std::string& id, std::string_view delta) {
        std::size_t& sent = chunk_bytes[id];
        if (sent >= kPageTextLimit) return;
        if (sent + delta.size() <= kPageTextLimit) {
            sent += delta.size();
            emit(app, "tool_call_chunk", Value{{"toolCallId", id}, {"chunk", delta}});
            return;
        }
        std::string piece(mavo_base::text::truncate_bytes(delta, kPageTextLimit - sent));
        piece += "\n\n[... the rest of the arguments is not shown while they stream ...]";
        sent = kPageTextLimit;
        emit(app, "tool_call_chunk", Value{{"toolCallId", id}, {"chunk", std::move(piece)}});
    }

    void close_thinking() {
        if (!in_thinking) return;
        in_thinking = false;
        emit(app, "message_update", Value{{"content", "</thinking>"}});
    }

    Task<void> save(LlmMessage message, const char* what) {
        const AppState& st = app_state();
        auto manager = co_await st.session_manager->lock();
        if (!manager->has_value()) co_return;
        co_await driver::save_message(app, **manager, std::move(message), what);
    }

    // A turn whose request failed leaves the agent's "[Error] ..." answer in
    // its history, and no message end brings that answer here: the session
    // keeps it as well, so that the conversation read back after a reload or
    // a restart still shows the turn as failed (and matches the history).
    Task<void> save_failed_turn(const mavo_ai_llm::AssistantMessage& reply) {
        if (reply.stop_reason != mavo_ai_llm::StopReason::Error || reply.content.size() != 1) co_return;
        const auto* text = reply.content[0].get_if<mavo_ai_llm::ContentBlock::Text>();
        if (text == nullptr || !text->text.starts_with(kFailedTurnPrefix)) co_return;
        LlmMessage failure;
        failure.role = LlmRole::Assistant;
        failure.content = reply.content;
        failure.timestamp = reply.timestamp;
        failure.is_error = true;
        co_await save(std::move(failure), "The failed turn");
    }

    // The model's history keeps a shortened result; the session keeps the
    // whole one beside it.
    Task<void> archive_tool_result(const AgentEvent::ToolExecutionEnd& te) {
        const AppState& st = app_state();
        auto manager = co_await st.session_manager->lock();
        if (!manager->has_value()) co_return;
        // Named first: g++ 12 mishandles such temporaries inside co_await.
        std::string kind = "tool_result_full";
        Value content{{"tool_call_id", te.tool_call_id},
                      {"tool_name", te.tool_name},
                      {"result", te.result},
                      {"is_error", te.is_error}};
        const auto* p = (**manager).persistence_handle();
        const std::size_t unsaved = p ? p->unsaved_count() : 0;
        auto saved = co_await (**manager).append_custom_entry(std::move(kind), std::move(content));
        driver::report_save(app, **manager, "toolResult", "The full tool result", unsaved, saved);
    }

    Task<void> on_update(const StreamEvent& se) {
        if (const auto* d = std::get_if<StreamEvent::TextDelta>(&se.value)) {
            if (d->delta.empty()) co_return;
            close_thinking();
            std::string text = filter_control_chars(d->delta);
            if (text.empty()) co_return;
            streamed_text += text;
            Value payload = {{"content", std::move(text)}};
            emit(app, "message_update", payload);
        } else if (std::holds_alternative<StreamEvent::ThinkingStart>(se.value)) {
            if (in_thinking) co_return;
            in_thinking = true;
            emit(app, "message_update", Value{{"content", "<thinking>"}});
        } else if (const auto* t = std::get_if<StreamEvent::ThinkingDelta>(&se.value)) {
            if (t->delta.empty()) co_return;
            if (!in_thinking) {
                in_thinking = true;
                emit(app, "message_update", Value{{"content", "<thinking>"}});
            }
            emit(app, "message_update", Value{{"content", t->delta}});
        } else if (std::holds_alternative<StreamEvent::ThinkingEnd>(se.value)) {
            close_thinking();
        } else if (const auto* c = std::get_if<StreamEvent::ToolCallDelta>(&se.value)) {
            close_thinking();
            std::string id;
            for (const auto& b : c->partial.content)
                if (const auto* tc = b.get_if<mavo_ai_llm::ToolCallContent>()) {
                    id = tc->id;
                    break;
                }
            emit_chunk(id, c->delta);
        } else if (const auto* e = std::get_if<StreamEvent::ToolCallEnd>(&se.value)) {
            emit(app, "tool_call_end",
                 Value{{"toolCallId", e->tool_call.id}, {"args", bounded_for_page(e->tool_call.arguments)},
                       {"isError", false}});
        } else {
            MAVO_LOG_WARN(kTarget, "[EventLoop] Unknown StreamEvent type ignored: discriminant={}", se.value.index());
        }
    }

    Task<void> on_message_end(const LlmMessage& message) {
        const AppState& st = app_state();
        if (message.role == LlmRole::Assistant) {
            answer_open = false;
            close_thinking();
            emit(app, "message_end", Value::object());
            co_await set_text(st.debug_info, "Response complete");
            if (is_empty_assistant_message(message)) {
                MAVO_LOG_WARN(kTarget, "[EventLoop] Skipping empty assistant message save");
            } else if (run_token.is_cancelled()) {
                // The end of an answer the user stopped: it says so. (Named
                // first: g++ 12 mishandles such temporaries inside co_await.)
                LlmMessage stopped = mavo_ai_agent::stopped_answer(message);
                co_await save(std::move(stopped), "The stopped answer");
            } else {
                co_await save(message, "The answer");
            }
            // The answer goes back to the chat of this run's own message.
            if (reply_chat_id) {
                std::string reply = streamed_text.empty() ? joined_text_blocks(message) : streamed_text;
                if (!reply.empty()) {
                    MAVO_LOG_INFO(kTarget, "Sending assistant message to Feishu: {} chars",
                                  mavo_base::text::char_count(reply));
                    rt::spawn(send_reply_to_feishu(*reply_chat_id, std::move(reply)));
                }
            }
        } else if (message.role == LlmRole::ToolResult) {
            co_await save(message, "A tool result");
        }
    }

    // True at the end of the run.
    Task<bool> handle(AgentEvent ev) {
        const AppState& st = app_state();
        if (ev.is<AgentEvent::AgentStart>()) {
            co_await set_text(st.current_operation, "Processing");
            co_await set_text(st.debug_info, "Agent started");
        } else if (ev.is<AgentEvent::AgentEnd>()) {
            MAVO_LOG_INFO(kTarget, "AgentEnd event received");
            co_return true;
        } else if (ev.is<AgentEvent::TurnStart>()) {
            co_await set_text(st.debug_info, "Turn started");
        } else if (auto* turn = ev.get_if<AgentEvent::TurnEnd>()) {
            co_await set_text(st.debug_info, "Turn ended");
            co_await save_failed_turn(turn->message);
        } else if (auto* ms = ev.get_if<AgentEvent::MessageStart>()) {
            if (ms->message.role == LlmRole::Assistant) {
                streamed_text.clear();
                answer_open = true;
                in_thinking = false;
                std::string id = mavo_base::id::new_uuid_v4();
                co_await set_text(st.current_operation, "Streaming");
                co_await set_text(st.debug_info, "Receiving response");
                emit(app, "message_start", Value{{"messageId", id}});
            }
        } else if (auto* mu = ev.get_if<AgentEvent::MessageUpdate>()) {
            co_await on_update(mu->assistant_event);
        } else if (auto* me = ev.get_if<AgentEvent::MessageEnd>()) {
            co_await on_message_end(me->message);
        } else if (auto* ts = ev.get_if<AgentEvent::ToolExecutionStart>()) {
            MAVO_LOG_INFO(kTarget, "[TOOL_EXEC] ToolExecutionStart: id={}, name={}", ts->tool_call_id, ts->tool_name);
            co_await set_text(st.current_operation, "Tool: " + ts->tool_name);
            co_await set_text(st.debug_info, "Tool started");
            emit(app, "tool_execution_start",
                 Value{{"toolCallId", ts->tool_call_id}, {"toolName", ts->tool_name},
                       {"args", bounded_for_page(ts->args)}});
        } else if (auto* tu = ev.get_if<AgentEvent::ToolExecutionUpdate>()) {
            // A long tool's progress (the code analyzer's files done of
            // total) reaches the call's card.
            MAVO_LOG_DEBUG(kTarget, "[TOOL_EXEC] ToolExecutionUpdate: {}", mavo_base::json::write_compact(tu->partial_result));
            emit(app, "tool_execution_update",
                 Value{{"toolCallId", tu->tool_call_id},
                       {"toolName", tu->tool_name},
                       {"partialResult", tu->partial_result}});
        } else if (auto* te = ev.get_if<AgentEvent::ToolExecutionEnd>()) {
            MAVO_LOG_INFO(kTarget, "[TOOL_EXEC] ToolExecutionEnd: {} (error={})", te->tool_name, te->is_error);
            co_await set_text(st.debug_info, te->is_error ? "Tool failed" : "Tool complete");
            emit(app, "tool_result",
                 Value{{"toolCallId", te->tool_call_id},
                       {"toolName", te->tool_name},
                       {"result", bounded_for_page(readable_result_for_page(te->result))},
                       {"isError", te->is_error},
                       {"stopped", te->stopped}});
            co_await archive_tool_result(*te);
        } else if (auto* cs = ev.get_if<AgentEvent::ToolCallStart>()) {
            emit(app, "tool_call_start", Value{{"toolCallId", cs->tool_call_id}, {"toolName", cs->tool_name}});
        } else if (auto* cc = ev.get_if<AgentEvent::ToolCallChunk>()) {
            emit_chunk(cc->tool_call_id, cc->delta);
        } else if (auto* ce = ev.get_if<AgentEvent::ToolCallEnd>()) {
            emit(app, "tool_call_end",
                 Value{{"toolCallId", ce->tool_call_id}, {"args", bounded_for_page(ce->args)},
                       {"isError", ce->is_error}});
        }
        co_return false;
    }

    // What the agent holds that the session lacks, saved before the stop
    // cleans up (the messages of a cut-off turn). With `cut_answer`, a last
    // message that is an answer is the one the stop cut off, and says so.
    // True when the last message saved is an answer.
    Task<bool> sync_agent_messages_to_session(bool cut_answer = false) {
        const AppState& st = app_state();
        auto agent_turn = co_await st.agent_turn->lock();
        auto agent = co_await st.agent->lock();
        if (!*agent) co_return false;
        auto messages = (*agent)->state().messages;
        if (messages.empty()) co_return false;
        auto manager = co_await st.session_manager->lock();
        if (!manager->has_value()) co_return false;
        core_session::SessionTree tree = co_await (**manager).current_session();
        std::size_t count = 0;
        if (tree.current_leaf_id) {
            if (auto path = core_session::TreeNavigator(tree).get_path_to(*tree.current_leaf_id)) {
                for (const auto& m : core_session::path_messages(tree, *path))
                    if (core_session::messages::convert_to_llm(m)) ++count;
            }
        }
        if (count >= messages.size()) co_return false;
        MAVO_LOG_INFO(kTarget, "[EventLoop] Found {} new messages to save", messages.size() - count);
        bool answer_last = false;
        for (std::size_t i = count; i < messages.size(); ++i) {
            if (is_empty_assistant_message(messages[i])) continue;
            answer_last = messages[i].role == LlmRole::Assistant;
            const bool cut = cut_answer && answer_last && i + 1 == messages.size();
            LlmMessage kept = cut ? mavo_ai_agent::stopped_answer(messages[i]) : messages[i];
            co_await driver::save_message(app, **manager, std::move(kept), "A message of the stopped turn");
        }
        co_return answer_last;
    }

    // Whether the session's current branch holds a result for this call.
    Task<bool> result_saved(const std::string& tool_call_id) {
        const AppState& st = app_state();
        auto manager = co_await st.session_manager->lock();
        if (!manager->has_value()) co_return false;
        core_session::SessionTree tree = co_await (**manager).current_session();
        if (!tree.current_leaf_id) co_return false;
        auto path = core_session::TreeNavigator(tree).get_path_to(*tree.current_leaf_id);
        if (!path) co_return false;
        for (const auto& m : core_session::path_messages(tree, *path))
            if (const auto* r = std::get_if<mavo_ai_agent::ToolResultMessageData>(&m))
                if (r->tool_call_id == tool_call_id) co_return true;
        co_return false;
    }

    // After a stop the call that was running still answers (a shell command
    // is interrupted at once, with the output it had) or is given up on after
    // a while; either way the conversation keeps the call with a result that
    // says it was stopped, and the agent goes on from what the session holds.
    Task<void> keep_stopped_calls(EventReceiver& events) {
        constexpr auto kStoppedCallLimit = std::chrono::seconds(3);
        const auto until = std::chrono::steady_clock::now() + kStoppedCallLimit;
        for (;;) {
            auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            auto next = co_await rt::with_timeout(left, events.recv());
            if (!next || !*next) break;
            AgentEvent ev = std::move(**next);
            if (ev.is<AgentEvent::AgentEnd>()) break;
            const auto* me = ev.get_if<AgentEvent::MessageEnd>();
            // A result the stop's first sync already took from the agent's
            // history is not saved a second time.
            if (me && me->message.role == LlmRole::ToolResult && me->message.tool_call_id &&
                co_await result_saved(*me->message.tool_call_id))
                continue;
            // The cut-off answer itself is left out, as it always was.
            if (ev.is<AgentEvent::ToolExecutionEnd>() || (me && me->message.role == LlmRole::ToolResult))
                co_await handle(std::move(ev));
        }
        const AppState& st = app_state();
        auto agent_turn = co_await st.agent_turn->lock();
        auto agent = co_await st.agent->lock();
        auto manager = co_await st.session_manager->lock();
        if (!manager->has_value()) co_return;
        core_session::SessionTree tree = co_await (**manager).current_session();
        if (!tree.current_leaf_id) co_return;
        auto path = core_session::TreeNavigator(tree).get_path_to(*tree.current_leaf_id);
        if (!path) co_return;
        // The calls of the last answer that have no result yet.
        std::vector<std::pair<std::string, std::string>> open;
        for (const auto& m : core_session::path_messages(tree, *path)) {
            if (const auto* a = std::get_if<mavo_ai_agent::AssistantMessageData>(&m)) {
                open.clear();
                for (const auto& b : a->content)
                    if (const auto* c = b.get_if<mavo_ai_llm::ToolCallContent>()) open.emplace_back(c->id, c->name);
            } else if (const auto* r = std::get_if<mavo_ai_agent::ToolResultMessageData>(&m)) {
                std::erase_if(open, [&](const auto& call) { return call.first == r->tool_call_id; });
            }
        }
        for (auto& [id, name] : open) {
            MAVO_LOG_INFO(kTarget, "[EventLoop] Recording stopped tool call {}", id);
            co_await driver::save_message(app, **manager, mavo_ai_agent::stopped_tool_result(id, name, true),
                                  "The stopped tool call's result");
        }
        auto leaf = (co_await (**manager).current_session()).current_leaf_id;
        if (!leaf || !*agent) co_return;
        auto messages = co_await (**manager).get_messages_to_leaf(*leaf);
        if (messages) (*agent)->replace_messages(std::move(*messages));
    }

    Task<void> cancel_branch(EventReceiver& events) {
        const AppState& st = app_state();
        MAVO_LOG_INFO(kTarget, "[EventLoop] Cancel signal received, cleaning up...");
        // The answer cut off while it was being written stays in the
        // conversation, saying it was stopped: as the agent's history holds
        // it, or else as the text the user has read of it.
        const bool answer_kept = co_await sync_agent_messages_to_session(answer_open);
        if (answer_open && !answer_kept && !mavo_base::text::trim(streamed_text).empty()) {
            answer_open = false;
            LlmMessage stopped = mavo_ai_agent::stopped_answer(streamed_text, mavo_ai_llm::now_utc());
            co_await save(std::move(stopped), "The stopped answer");
        }
        co_await keep_stopped_calls(events);
        co_await store(st.is_streaming, false);
        co_await set_text(st.current_operation, "Idle");
        co_await set_text(st.status, "Stopped");
        co_await set_text(st.debug_info, "Interrupted by user");
        clear_token_of(run);
        emit(app, "streaming_stopped", Value{{"reason", "interrupted"}});
    }

    Task<void> stream_end_branch() {
        const AppState& st = app_state();
        MAVO_LOG_ERROR(kTarget, "[EventLoop] Event stream ended unexpectedly, cleaning up state...");
        co_await store(st.is_streaming, false);
        co_await set_text(st.current_operation, "Idle");
        co_await set_text(st.status, "Error");
        co_await set_text(st.debug_info, "Stream ended unexpectedly");
        emit(app, "streaming_stopped", Value{{"reason", "stream_ended"}});
        // The run goes on without the window; once the prompt has returned
        // (or the run was stopped) the agent holds all it made, and the
        // session keeps what the window missed, as after a stop.
        co_await finish.wait();
        co_await sync_agent_messages_to_session();
    }

    // An event taken while joining deltas, handled next.
    std::optional<AgentEvent> held;
    std::chrono::steady_clock::time_point last_delta{};

    static bool is_delta(const AgentEvent& ev) {
        if (ev.is<AgentEvent::ToolCallChunk>()) return true;
        const auto* mu = ev.get_if<AgentEvent::MessageUpdate>();
        return mu && (mu->assistant_event.is<StreamEvent::TextDelta>() ||
                      mu->assistant_event.is<StreamEvent::ThinkingDelta>());
    }

    // Joins the deltas of the same block already queued behind `ev`; the
    // first other event is held for the next turn.
    void join_queued(AgentEvent& ev, EventReceiver& events) {
        while (!held) {
            auto more = events.try_recv();
            if (!more) break;
            if (!mavo_ai_agent::join_delta(ev, *more)) held = std::move(*more);
        }
    }

    // A model may stream hundreds of thousands of small pieces: the page gets
    // at most one piece event per pace interval, carrying all that arrived
    // meanwhile, so it never has more to take than it can.
    Task<void> pace_delta(AgentEvent& ev, EventReceiver& events) {
        constexpr auto kPace = std::chrono::milliseconds(16);
        join_queued(ev, events);
        auto since = std::chrono::steady_clock::now() - last_delta;
        if (!held && since < kPace) {
            co_await rt::sleep_for(kPace - since);
            join_queued(ev, events);
        }
        last_delta = std::chrono::steady_clock::now();
    }

    Task<LoopEnd> run_loop(EventReceiver events, CancelToken ready) {
        ready.cancel();
        MAVO_LOG_INFO(kTarget, "Event listener started");
        LoopEnd end = LoopEnd::Drained;
        for (;;) {
            if (held) {
                AgentEvent ev = std::move(*held);
                held.reset();
                if (is_delta(ev)) co_await pace_delta(ev, events);
                if (co_await handle(std::move(ev))) {
                    end = LoopEnd::AgentEnded;
                    break;
                }
                continue;
            }
            auto next = co_await rt::with_cancel(finish, events.recv());
            if (!next) {
                if (run_token.is_cancelled()) {
                    co_await cancel_branch(events);
                    end = LoopEnd::Cancelled;
                    break;
                }
                // The prompt has returned: everything it pushed is queued.
                end = LoopEnd::Drained;
                while (auto ev = events.try_recv()) {
                    if (co_await handle(std::move(*ev))) {
                        end = LoopEnd::AgentEnded;
                        break;
                    }
                }
                break;
            }
            if (!*next) {
                co_await stream_end_branch();
                end = LoopEnd::StreamEnded;
                break;
            }
            AgentEvent ev = std::move(**next);
            if (is_delta(ev)) co_await pace_delta(ev, events);
            if (co_await handle(std::move(ev))) {
                end = LoopEnd::AgentEnded;
                break;
            }
        }
        MAVO_LOG_INFO(kTarget, "Event listener finished");
        co_return end;
    }
};

}  // namespace

namespace driver {

void report_save(const platform::AppHandle& app, const core_session::SessionManager& manager, std::string_view role,
                 std::string_view what, std::size_t unsaved_before,
                 const mavo_ai_core::CoreResult<std::string>& saved) {
    const auto& p = manager.persistence();
    const std::string file = p ? p->file_path().string() : std::string("the session file");
    if (!saved) {
        const std::string cause = saved.error().to_string();
        const std::string text = fmt::format("{} was not saved to {}: {}", what, file, cause);
        MAVO_LOG_ERROR(kTarget, "{}", text);
        emit(app, "session_save_failed",
             Value{{"role", std::string(role)}, {"file", file}, {"error", cause}, {"message", text}});
        return;
    }
    if (unsaved_before > 0) {
        MAVO_LOG_INFO(kTarget, "{} entries kept in memory are now saved to {}", unsaved_before, file);
        emit(app, "session_saved", Value{{"file", file}, {"recovered", unsaved_before}});
    }
}

Task<void> save_message(const platform::AppHandle& app, core_session::SessionManager& manager, LlmMessage message,
                        std::string what) {
    const std::string_view role = message.role == LlmRole::User        ? "user"
                                  : message.role == LlmRole::Assistant ? "assistant"
                                                                       : "toolResult";
    const auto* p = manager.persistence_handle();
    const std::size_t unsaved = p ? p->unsaved_count() : 0;
    auto saved = co_await manager.append_message(std::move(message));
    report_save(app, manager, role, what, unsaved, saved);
}

Task<LoopEnd> agent_event_loop(RunTarget target, EventReceiver events, CancelToken ready) {
    auto loop = std::make_shared<EventLoop>();
    loop->app = std::move(target.app);
    loop->run = target.run;
    loop->run_token = std::move(target.run_token);
    loop->finish = std::move(target.finish);
    loop->reply_chat_id = std::move(target.reply_chat_id);
    co_return co_await loop->run_loop(std::move(events), std::move(ready));
}

}  // namespace driver
}  // namespace mavo_agent_lib::commands

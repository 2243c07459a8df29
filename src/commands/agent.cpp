#include "src/commands/agent.hpp"

#include "src/commands/mod.hpp"
#include "src/lib/page_text.hpp"
#include "src/shell_session/session.hpp"

#include "mavo_ai_core/config/models.hpp"
#include "mavo_ai_core/session/compaction.hpp"
#include "mavo_ai_core/session/messages.hpp"
#include "mavo_base/id/uuid.hpp"
#include "mavo_base/json/writer.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/runtime/runtime.hpp"
#include "mavo_base/runtime/timer.hpp"
#include "mavo_base/text/utf8.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace mavo_agent_lib::commands {

namespace rt = mavo_base::runtime;
namespace session = mavo_ai_core::session;
using mavo_ai_agent::AgentError;
using mavo_ai_agent::AgentEvent;
using mavo_ai_agent::EventReceiver;
using mavo_ai_llm::ContentBlock;
using mavo_ai_llm::LlmMessage;
using mavo_ai_llm::LlmRole;
using mavo_ai_llm::StreamEvent;
using rt::CancelToken;

namespace {

constexpr std::string_view kTarget = kAgentLogTarget;

template <class T>
Task<void> store(const Field<T>& field, T value) {
    auto v = co_await field->lock();
    *v = std::move(value);
}

template <class T>
Task<T> copy_of(const Field<T>& field) {
    auto v = co_await field->lock();
    co_return T(*v);
}

Task<void> set_text(const Field<std::string>& field, std::string value) {
    co_await store(field, std::move(value));
}

Task<bool> language_is_zh() {
    auto settings = co_await app_state().settings->lock();
    co_return settings->has_value() && (**settings).language == "zh";
}

// Runs are strictly one after another: a run holds this gate from its start
// until its end has been handled (the event loop has finished and the state
// has been written). A queued message started by the end of a run, or a new
// message sent right after a stop, waits here until the earlier run's last
// state changes are done, so those never overwrite the new run's.
rt::AsyncMutex& run_gate() {
    static auto* gate = new rt::AsyncMutex();
    return *gate;
}

std::mutex& feishu_sender_mutex() {
    static auto* m = new std::mutex();
    return *m;
}
FeishuReplySender& feishu_sender() {
    static auto* s = new FeishuReplySender();
    return *s;
}

// Each run's token carries a number, so a run clears the slot only while it
// still holds that run's token.
std::atomic<std::uint64_t> g_run_number{0};

void store_token(std::uint64_t run, const CancelToken& token) {
    auto& slot = *app_state().cancel_token;
    std::lock_guard lk(slot.mutex);
    slot.token = token;
    slot.run = run;
}

void clear_token_of(std::uint64_t run) {
    auto& slot = *app_state().cancel_token;
    std::lock_guard lk(slot.mutex);
    if (slot.run == run) slot.token.reset();
}

LlmMessage user_message(const ChatRequest& req) {
    LlmMessage m;
    m.role = LlmRole::User;
    m.content.push_back(ContentBlock::text(req.text));
    for (const auto& img : req.images) m.content.push_back(mavo_ai_llm::ImageContent{img.data, img.mime_type, std::nullopt});
    m.timestamp = mavo_ai_llm::now_utc();
    return m;
}

void emit(const platform::AppHandle& app, const std::string& name, const Value& payload) {
    // A page that is gone or not loaded is no failure of the run.
    try {
        app.emit(name, payload);
    } catch (...) {
    }
}

Task<void> send_reply_to_feishu(std::string chat_id, std::string text) {
    FeishuReplySender sender;
    {
        std::lock_guard lk(feishu_sender_mutex());
        sender = feishu_sender();
    }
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

enum class LoopEnd { AgentEnded, Cancelled, StreamEnded, Drained };

struct EventLoop {
    platform::AppHandle app;
    std::uint64_t run = 0;
    CancelToken run_token;
    // Cancelled by the run (never by the user) once the prompt has returned:
    // the loop then handles what is already queued and ends.
    CancelToken finish;
    std::optional<std::string> reply_chat_id;
    std::string streamed_text;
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

    Task<void> save(LlmMessage message, const char* failure) {
        const AppState& st = app_state();
        auto manager = co_await st.session_manager->lock();
        if (!manager->has_value()) co_return;
        auto saved = co_await (**manager).append_message(std::move(message));
        if (!saved) {
            MAVO_LOG_ERROR(kTarget, "{}: {}", failure, saved.error().to_string());
        }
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
        auto saved = co_await (**manager).append_custom_entry(std::move(kind), std::move(content));
        if (!saved) {
            MAVO_LOG_ERROR(kTarget, "Failed to archive full tool result to session: {}", saved.error().to_string());
        }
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
            close_thinking();
            emit(app, "message_end", Value::object());
            co_await set_text(st.debug_info, "Response complete");
            if (is_empty_assistant_message(message)) {
                MAVO_LOG_WARN(kTarget, "[EventLoop] Skipping empty assistant message save");
            } else {
                co_await save(message, "Failed to save assistant message to session");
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
            co_await save(message, "Failed to save summarized tool result to session");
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
        } else if (ev.is<AgentEvent::TurnEnd>()) {
            co_await set_text(st.debug_info, "Turn ended");
        } else if (auto* ms = ev.get_if<AgentEvent::MessageStart>()) {
            if (ms->message.role == LlmRole::Assistant) {
                streamed_text.clear();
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
                       {"result", bounded_for_page(te->result)},
                       {"isError", te->is_error}});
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
    // cleans up (the messages of a cut-off turn).
    Task<void> sync_agent_messages_to_session() {
        const AppState& st = app_state();
        auto agent_turn = co_await st.agent_turn->lock();
        auto agent = co_await st.agent->lock();
        if (!*agent) co_return;
        auto messages = (*agent)->state().messages;
        if (messages.empty()) co_return;
        auto manager = co_await st.session_manager->lock();
        if (!manager->has_value()) co_return;
        session::SessionTree tree = co_await (**manager).current_session();
        std::size_t count = 0;
        if (tree.current_leaf_id) {
            if (auto path = session::TreeNavigator(tree).get_path_to(*tree.current_leaf_id)) {
                for (const auto& m : session::path_messages(tree, *path))
                    if (session::messages::convert_to_llm(m)) ++count;
            }
        }
        if (count >= messages.size()) co_return;
        MAVO_LOG_INFO(kTarget, "[EventLoop] Found {} new messages to save", messages.size() - count);
        for (std::size_t i = count; i < messages.size(); ++i) {
            if (is_empty_assistant_message(messages[i])) continue;
            auto saved = co_await (**manager).append_message(messages[i]);
            if (!saved) {
            MAVO_LOG_ERROR(kTarget, "[EventLoop] Failed to save message to session: {}", saved.error().to_string());
        }
        }
    }

    Task<void> cancel_branch() {
        const AppState& st = app_state();
        MAVO_LOG_INFO(kTarget, "[EventLoop] Cancel signal received, cleaning up...");
        co_await sync_agent_messages_to_session();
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
                    co_await cancel_branch();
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

Task<LoopEnd> agent_event_loop(std::shared_ptr<EventLoop> loop, EventReceiver events, CancelToken ready) {
    co_return co_await loop->run_loop(std::move(events), std::move(ready));
}

using PromptOutcome = std::expected<std::vector<LlmMessage>, AgentError>;

// The agent slot is held only to take the agent: a tool of the run may need
// the slot itself (the wiki's maintenance planner copies the agent's model
// from it) and would otherwise wait for the run that waits for it. The turn
// is held for the whole prompt, so the commands that change the agent's
// conversation, model or tools wait for the run to end instead of changing
// them under it.
Task<void> prompt_task(ChatRequest req, CancelToken token, rt::OneShotSender<PromptOutcome> result) {
    auto turn = co_await app_state().agent_turn->lock();
    std::shared_ptr<mavo_ai_agent::Agent> a;
    {
        auto agent = co_await app_state().agent->lock();
        a = *agent;
    }
    PromptOutcome outcome;
    if (!a) {
        outcome = std::unexpected(AgentError::invalid_state("Agent not initialized"));
    } else {
        LlmMessage message = user_message(req);
        std::optional<CancelToken> t = token;
        outcome = co_await a->prompt_with_cancel(std::move(message), std::move(t));
    }
    result.send(std::move(outcome));
}

// ---------------------------------------------------------------------------
// The end of a run.

}  // namespace

namespace {
std::mutex& compaction_failure_mutex() {
    static std::mutex m;
    return m;
}
std::optional<std::string>& compaction_failure_slot() {
    static std::optional<std::string> failure;
    return failure;
}
}  // namespace

std::optional<std::string> compaction_failure() {
    std::lock_guard lk(compaction_failure_mutex());
    return compaction_failure_slot();
}
void set_compaction_failure(std::optional<std::string> text) {
    std::lock_guard lk(compaction_failure_mutex());
    compaction_failure_slot() = std::move(text);
}

namespace {

Task<void> report_compaction_failure(const platform::AppHandle& app, bool is_zh, const std::string& reason) {
    MAVO_LOG_WARN(kTarget, "Auto-compaction failed: {}", reason);
    std::string text = fmt::format("{}: {}", progress_note("compaction_failed", is_zh), reason);
    set_compaction_failure(text);
    co_await emit_debug_info(app, app_state().debug_info, "compaction_failed", std::move(text));
}

// The share of the context window the session fills: near the threshold the
// model is asked for the memory worth keeping, over it (with automatic
// compaction on) the older part of the session is replaced by a summary and
// the agent gets the shortened conversation.
//
// The model request holds no lock: what it needs is taken under the locks,
// the request runs without them (so Stop, the agent's messages and the
// session commands never wait for a slow model), and its result is applied
// under the locks again only when the session still has the path it was
// written for. `stop` (the run's token) ends the request at once.
Task<void> check_context(const platform::AppHandle& app, bool is_zh, CancelToken stop) {
    namespace cmp = session::compaction;
    const AppState& st = app_state();
    auto note = [&](std::string_view step, bool long_term = false) {
        return emit_debug_info(app, st.debug_info, step, std::string(progress_note(step, is_zh, long_term)));
    };
    std::optional<mavo_ai_core::config::CompactionSettings> settings_copy;
    {
        auto settings = co_await st.settings->lock();
        if (settings->has_value()) settings_copy = (**settings).compaction;
    }
    if (!settings_copy) co_return;
    const auto compaction = *settings_copy;
    std::optional<cmp::CompactionPlan> plan;
    std::optional<cmp::MemoryRequest> memory_request;
    bool memory_only = false;
    {
        auto manager = co_await st.session_manager->lock();
        if (!manager->has_value()) co_return;
        co_await note("checking_context");
        session::SessionManager& sm = **manager;
        std::uint64_t window = sm.model ? sm.model->context_window : 128000;
        std::uint64_t threshold = cmp::threshold_tokens(window, compaction.threshold);
        session::SessionTree tree = co_await sm.current_session();
        std::uint64_t tokens = rough_context_tokens(tree);
        bool over = false;
        if (tokens >= (threshold > 16000 ? threshold - 16000 : 0)) {
            tokens = co_await cmp::estimate_context_tokens(sm);
            over = tokens > threshold;
        }
        bool near = tokens >= (threshold > 4000 ? threshold - 4000 : 0);
        MAVO_LOG_INFO(kTarget, "Context check: {} tokens / {} threshold (near={}, over={})", tokens, threshold, near,
                      over);

        if (compaction.enabled && over) {
            co_await note("compacting");
            co_await note("calling_llm_summary");
            std::uint64_t exact = co_await cmp::estimate_context_tokens(sm);
            MAVO_LOG_INFO("mavo_ai_core::session::compaction",
                          "Auto-compaction check: {} tokens / {} threshold ({}% of {} context window)", exact,
                          threshold, static_cast<std::int64_t>(compaction.threshold * 100.0f), window);
            if (exact <= threshold) co_return;
            MAVO_LOG_INFO("mavo_ai_core::session::compaction", "Auto-compaction triggered: {} tokens > {} threshold",
                          exact, threshold);
            auto p = co_await cmp::plan_compaction(sm, window, compaction.keep_recent_tokens, compaction.threshold,
                                                   false);
            if (!p) {
                // Nothing was removed: the session stays whole until a
                // summary can be had.
                co_await report_compaction_failure(app, is_zh, p.error().to_string());
                co_return;
            }
            if (!*p) {
                MAVO_LOG_DEBUG(kTarget, "Auto-compaction not needed");
                co_return;
            }
            plan = std::move(**p);
        } else if (near && (!compaction.enabled || !over)) {
            co_await note("saving_memory");
            co_await note("calling_llm_memory");
            memory_request = co_await cmp::plan_session_memory(sm);
            memory_only = true;
        }
    }

    if (memory_only) {
        if (!memory_request) co_return;
        auto saved = co_await cmp::save_memory_of(std::move(*memory_request), stop);
        if (stop.is_cancelled()) co_return;
        if (!saved) {
            MAVO_LOG_WARN(kTarget, "[Memory] Failed to save: {}", saved.error().to_string());
            co_await note("memory_failed");
        } else if (saved->saved) {
            MAVO_LOG_INFO(kTarget, "[Memory] Saved session memory ({})",
                          compaction.enabled ? "pre-compaction" : "manual mode");
            co_await note("memory_saved");
            emit(app, "memory_saved", Value{{"message", is_zh ? "记忆已保存" : "Memory saved"}});
        }
        co_return;
    }
    if (!plan) co_return;

    auto answer = co_await cmp::request_compaction_summary(*plan, stop);
    if (stop.is_cancelled()) {
        MAVO_LOG_INFO(kTarget, "Auto-compaction stopped; nothing compacted");
        co_return;
    }
    if (!answer) {
        co_await report_compaction_failure(app, is_zh, answer.error().to_string());
        co_return;
    }
    std::optional<cmp::CompactionResult> applied;
    {
        auto agent_turn = co_await st.agent_turn->lock();
        auto agent = co_await st.agent->lock();
        auto manager = co_await st.session_manager->lock();
        if (!manager->has_value()) co_return;
        auto result = co_await cmp::apply_compaction(**manager, *plan, std::move(*answer));
        if (!result) {
            co_await report_compaction_failure(app, is_zh, result.error().to_string());
            co_return;
        }
        if (!result->has_value()) co_return;
        applied = std::move(**result);
        // The agent gets the shortened conversation together with the tree.
        if (*agent) (*agent)->replace_messages(applied->messages);
    }
    set_compaction_failure(std::nullopt);
    cmp::CompactionResult& done = *applied;
    MAVO_LOG_INFO(kTarget, "Auto-compaction completed: {} entries removed, {} tokens saved", done.entries_removed,
                  done.tokens_saved);
    co_await note("compaction_done");
    co_await note("saving_memory", true);
    co_await note("calling_llm_memory");
    if (!done.long_term_memory.empty()) {
        co_await note("saving_memory", true);
        auto saved = co_await cmp::save_long_term_memory(done.long_term_memory);
        if (!saved) {
            MAVO_LOG_WARN(kTarget, "[Memory] Failed to save: {}", saved.error().to_string());
            co_await note("memory_failed");
        } else if (saved->saved) {
            MAVO_LOG_INFO(kTarget, "[Memory] Saved to MEMORY.md");
            co_await note("memory_saved");
            emit(app, "memory_saved", Value{{"message", is_zh ? "记忆已保存" : "Memory saved"}});
        } else if (saved->all_duplicates) {
            MAVO_LOG_INFO(kTarget, "[Memory] Skipped duplicate memory");
            co_await note("memory_duplicate");
        }
    }
    co_await note("syncing_messages");
    emit(app, "auto_compaction",
         Value{{"entries_removed", done.entries_removed},
               {"tokens_saved", done.tokens_saved},
               {"tokens_before", done.tokens_before},
               {"tokens_after", done.tokens_after}});
    co_await set_text(st.debug_info, is_zh ? "压缩完成" : "Compaction complete");
}

// Takes the oldest queued message and starts it as a new run (the state
// stays busy), or marks the driver ready. Returns the run started, if any.
Task<std::optional<QueuedMessage>> next_or_ready(const platform::AppHandle& app, bool is_zh) {
    const AppState& st = app_state();
    auto queue = co_await st.message_queue->lock();
    if (!queue->empty()) {
        QueuedMessage next = queue->front();
        queue->erase(queue->begin());
        std::size_t remaining = queue->size();
        MAVO_LOG_INFO(kTarget, "Processing queued message from {}, queue remaining: {}", next.source, remaining);
        co_await set_text(st.debug_info, is_zh ? "处理队列消息..." : "Processing queued message...");
        co_await store(st.feishu_chat_id, next.feishu_chat_id);
        emit(app, "queue_process",
             Value{{"source", next.source}, {"content", next.content}, {"queue_remaining", remaining}});
        co_return next;
    }
    MAVO_LOG_INFO(kTarget, "Queue empty, cleaning up and exiting");
    co_await store(st.feishu_chat_id, std::optional<std::string>{});
    co_await store(st.is_streaming, false);
    co_await set_text(st.current_operation, "Idle");
    co_await set_text(st.status, "Ready");
    if (auto failure = compaction_failure()) {
        // A failed compaction stays in view until one succeeds.
        co_await emit_debug_info(app, st.debug_info, "agent_ended", std::move(*failure));
    } else {
        co_await emit_debug_info(app, st.debug_info, "agent_ended",
                                 std::string(progress_note("agent_ended", is_zh)));
    }
    emit(app, "agent_ready", Value{{"message", is_zh ? "可以输入消息" : "Ready for input"}});
    co_return std::nullopt;
}

// A queued message runs as a run of its own, detached: its outcome is
// reported like any run's (state, log, page), never dropped.
Task<void> run_queued(platform::AppHandle app, QueuedMessage next) {
    ChatRequest req{next.content, {}, next.feishu_chat_id};
    auto result = co_await start_message_processing(app, std::move(req));
    if (!result) {
        MAVO_LOG_ERROR(kTarget, "Queued message failed: {}", result.error());
        // The page sent no call for it, so nothing else tells it.
        emit(app, "streaming_stopped", Value{{"reason", "error"}, {"error", result.error()}});
    }
}

struct FailureText {
    std::string text;
};

Task<void> fail_state(std::string full_text) {
    const AppState& st = app_state();
    co_await set_text(st.current_operation, "Idle");
    co_await set_text(st.status, "Error");
    co_await set_text(st.debug_info, summarize_agent_error(full_text));
}

Task<std::expected<void, std::string>> run_locked(platform::AppHandle app, ChatRequest request) {
    const AppState& st = app_state();
    std::uint64_t run = ++g_run_number;

    auto agent_guard_turn = co_await st.agent_turn->lock();
    auto agent_guard = co_await st.agent->lock();
    if (!*agent_guard) {
        MAVO_LOG_ERROR(kTarget, "Agent not initialized");
        co_return std::unexpected(std::string("Agent not initialized"));
    }
    // The page may fall far behind a fast model: the run's events wait
    // (their deltas joined) rather than cost the run its window.
    EventReceiver events = (*agent_guard)->event_stream().subscribe_lossless();
    {
        auto manager = co_await st.session_manager->lock();
        if (manager->has_value()) {
            auto saved = co_await (**manager).append_message(user_message(request));
            if (!saved) {
            MAVO_LOG_ERROR(kTarget, "Failed to save user message to session: {}", saved.error().to_string());
        }
        }
    }
    co_await set_text(st.current_operation, "Streaming");
    co_await set_text(st.status, "Active");
    co_await store(st.is_streaming, true);
    // Releasing the access objects gives the locks back, the turn last.
    { auto released = std::move(agent_guard); }
    { auto released = std::move(agent_guard_turn); }

    CancelToken token;
    store_token(run, token);
    auto loop = std::make_shared<EventLoop>();
    loop->app = app;
    loop->run = run;
    loop->run_token = token;
    loop->finish = token.child();
    loop->reply_chat_id = request.reply_chat_id;
    CancelToken ready;
    auto loop_handle = rt::spawn_with_handle(agent_event_loop(loop, std::move(events), ready));
    co_await ready.wait();
    MAVO_LOG_INFO(kTarget, "Event listener ready, calling prompt()");

    auto [tx, rx] = rt::oneshot<PromptOutcome>();
    auto prompt_handle = rt::spawn_with_handle(prompt_task(request, token, std::move(tx)));
    auto outcome = co_await rt::with_cancel(token, rx.recv());

    if (!outcome) {
        // Stopped: the loop saves what the agent holds and reports the stop.
        MAVO_LOG_INFO(kTarget, "[start_message_processing] Cancel signal received, aborting prompt task");
        prompt_handle.abort();
        co_await loop_handle.join();
        co_await store(st.is_streaming, false);
        co_await set_text(st.current_operation, "Idle");
        co_await set_text(st.status, "Stopped");
        co_return std::expected<void, std::string>{};
    }

    // The prompt has returned; the loop handles what it pushed and ends.
    loop->finish.cancel();
    LoopEnd end = co_await loop_handle.join();
    if (end == LoopEnd::Cancelled) co_return std::expected<void, std::string>{};
    if (end == LoopEnd::StreamEnded) {
        clear_token_of(run);
        co_return std::expected<void, std::string>{};
    }

    std::optional<std::string> failure;
    if (!*outcome) {
        failure = "Prompt channel closed";
        MAVO_LOG_INFO(kTarget, "Prompt channel closed");
        failure.reset();
    } else if (!**outcome) {
        failure = (**outcome).error().to_string();
        MAVO_LOG_ERROR(kTarget, "Agent prompt error: {}", *failure);
    } else {
        MAVO_LOG_INFO(kTarget, "Prompt completed successfully, {} messages returned", (**outcome)->size());
    }

    bool is_zh = co_await language_is_zh();
    if (token.is_cancelled()) {
        // Stopped after the prompt returned: the stop command has already
        // written the idle state and emptied the queue.
        clear_token_of(run);
        co_await store(st.feishu_chat_id, std::optional<std::string>{});
        co_return std::expected<void, std::string>{};
    }
    if (failure) {
        clear_token_of(run);
        co_await fail_state(*failure);
    } else {
        // The run's token stays Stop's target while the context is checked:
        // a stop ends a slow summary request like any part of the run.
        co_await check_context(app, is_zh, token);
        clear_token_of(run);
        if (token.is_cancelled()) {
            co_await store(st.feishu_chat_id, std::optional<std::string>{});
            co_return std::expected<void, std::string>{};
        }
    }
    auto next = co_await next_or_ready(app, is_zh);
    if (failure) {
        // The failure stays visible in the status while a queued message runs.
        if (!next) {
            co_await store(st.is_streaming, false);
            co_await fail_state(*failure);
        }
    }
    if (next) rt::spawn(run_queued(app, std::move(*next)));
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return std::expected<void, std::string>{};
}

}  // namespace

void set_feishu_reply_sender(FeishuReplySender sender) {
    std::lock_guard lk(feishu_sender_mutex());
    feishu_sender() = std::move(sender);
}

Task<std::expected<void, std::string>> start_message_processing(platform::AppHandle app, ChatRequest request) {
    auto gate = co_await run_gate().lock();
    co_return co_await run_locked(std::move(app), std::move(request));
}

Task<std::expected<void, std::string>> enqueue_or_start(platform::AppHandle app, ChatRequest request) {
    const AppState& st = app_state();
    bool busy = co_await copy_of(st.is_streaming);
    if (!busy) co_return co_await start_message_processing(std::move(app), std::move(request));
    auto queue = co_await st.message_queue->lock();
    if (queue->size() >= kMessageQueueLimit)
        co_return std::unexpected(std::string("Message queue is full, please try again later"));
    QueuedMessage entry{request.reply_chat_id ? "feishu" : "gui", request.text, request.reply_chat_id};
    queue->push_back(std::move(entry));
    MAVO_LOG_INFO(kTarget, "Message queued, queue length: {}", queue->size());
    emit(app, "message_queued", Value{{"message", "Message queued"}, {"queue_length", queue->size()}});
    co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> send_gui_message(CommandContext ctx, std::string message,
                                                        std::optional<std::vector<ImageInput>> images) {
    std::vector<ImageInput> imgs = images ? std::move(*images) : std::vector<ImageInput>{};
    MAVO_LOG_INFO(kTarget, "send_gui_message called: {} with {} images", message, imgs.size());
    co_await store(app_state().feishu_chat_id, std::optional<std::string>{});
    ChatRequest req{std::move(message), std::move(imgs), std::nullopt};
    co_return co_await enqueue_or_start(ctx.app, std::move(req));
}

Task<std::expected<void, std::string>> stop_streaming(CommandContext) {
    const AppState& st = app_state();
    MAVO_LOG_INFO(kTarget, "[stop_streaming] Command received");
    MAVO_LOG_INFO(kTarget, "[stop_streaming] Attempting to interrupt PTY command...");
    std::shared_ptr<shell_session::SharedShellSession> shell;
    {
        auto slot = co_await st.shell_session->lock();
        shell = *slot;
    }
    if (shell) {
        if (auto sent = shell->interrupt()) {
            MAVO_LOG_INFO(kTarget, "[stop_streaming] PTY interrupt sent");
        } else {
            MAVO_LOG_WARN(kTarget, "[stop_streaming] Failed to interrupt PTY: {}", sent.error());
        }
        shell.reset();
    }
    MAVO_LOG_INFO(kTarget, "[stop_streaming] Cancelling token...");
    std::optional<CancelToken> token;
    {
        auto& slot = *st.cancel_token;
        std::lock_guard lk(slot.mutex);
        token = std::move(slot.token);
        slot.token.reset();
    }
    if (token) {
        token->cancel();
        MAVO_LOG_INFO(kTarget, "[stop_streaming] Token cancelled successfully");
    } else {
        MAVO_LOG_INFO(kTarget, "[stop_streaming] No active token to cancel (task may have already completed)");
    }
    {
        auto agent_turn = co_await st.agent_turn->lock();
        auto agent = co_await st.agent->lock();
        if (*agent) (*agent)->abort();
    }
    co_await store(st.is_streaming, false);
    co_await set_text(st.current_operation, "Idle");
    co_await set_text(st.status, "Stopped");
    {
        auto queue = co_await st.message_queue->lock();
        if (!queue->empty()) {
            MAVO_LOG_INFO(kTarget, "[stop_streaming] Clearing message queue: {} messages", queue->size());
            queue->clear();
        }
    }
    MAVO_LOG_INFO(kTarget, "[stop_streaming] Done");
    co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> set_tool_mode(CommandContext ctx, std::string mode) {
    if (mode != "plan" && mode != "build") co_return std::unexpected(std::string("Invalid mode. Use 'plan' or 'build'"));
    const AppState& st = app_state();
    bool is_zh = co_await language_is_zh();
    std::string block = tool_mode_prompt(mode, is_zh);
    auto tools = tools_for_mode(mode, working_folder(), ctx.app);
    {
        auto agent_turn = co_await st.agent_turn->lock();
        auto agent = co_await st.agent->lock();
        if (*agent) {
            std::string prompt = (*agent)->state().system_prompt;
            (*agent)->set_system_prompt(insert_tool_mode_prompt(prompt, block));
            (*agent)->set_tools(std::move(tools));
        }
        co_await store(st.tool_mode, mode);
    }
    co_return std::expected<void, std::string>{};
}

namespace {

Task<void> save_model_settings(mavo_ai_core::config::Settings settings) {
    auto saved = co_await settings.save();
    if (saved) {
        MAVO_LOG_INFO(kTarget, "[set_model] Settings saved successfully");
    } else {
        MAVO_LOG_ERROR(kTarget, "[set_model] Failed to save settings: {}", saved.error().to_string());
    }
}

}  // namespace

Task<std::expected<void, std::string>> set_model(CommandContext, std::string provider, std::string model_id,
                                                 std::optional<std::string> api_type) {
    const AppState& st = app_state();
    MAVO_LOG_INFO(kTarget, "set_model called: provider={}, model_id={}, api_type={}", provider, model_id,
                  api_type ? "Some(\"" + *api_type + "\")" : std::string("None"));
    if (co_await copy_of(st.is_streaming)) co_return std::unexpected(std::string("Agent is busy, cannot change model"));
    auto loaded = co_await mavo_ai_core::config::ModelsConfig::load();
    if (!loaded) co_return std::unexpected("Failed to load models config: " + loaded.error().to_string());
    auto it = loaded->providers.find(provider);
    if (it == loaded->providers.end()) co_return std::unexpected(fmt::format("Provider {} not found", provider));
    std::vector<const mavo_ai_core::config::ModelConfig*> matches;
    for (const auto& m : it->second.models)
        if (m.id == model_id && (!api_type || m.api_type == *api_type)) matches.push_back(&m);
    if (matches.empty()) {
        if (api_type)
            co_return std::unexpected(
                fmt::format("Model {} with api_type {} not found in provider {}", model_id, *api_type, provider));
        co_return std::unexpected(fmt::format("Model {} not found in provider {}", model_id, provider));
    }
    if (matches.size() > 1) {
        std::string candidates;
        for (std::size_t i = 0; i < matches.size(); ++i) candidates += (i ? ", " : "") + matches[i]->api_type;
        co_return std::unexpected(fmt::format("Model {} in provider {} is ambiguous; specify api_type. Candidates: {}",
                                              model_id, provider, candidates));
    }
    mavo_ai_core::config::ModelConfig entry = *matches.front();
    std::string key = api_key_from_env(entry.api_key_env);
    if (key.empty()) {
        MAVO_LOG_WARN(kTarget, "API key setting '{}' resolved to empty", entry.api_key_env);
    }
    mavo_ai_llm::Model model = model_from_config(entry, provider, key);
    {
        auto agent_turn = co_await st.agent_turn->lock();
        auto agent = co_await st.agent->lock();
        if (*agent) (*agent)->set_model(std::move(model));
    }
    co_await store(st.provider, std::optional<std::string>(provider));
    co_await store(st.model, std::optional<std::string>(model_id));
    co_await store(st.api_type, std::optional<std::string>(entry.api_type));
    {
        auto settings = co_await st.settings->lock();
        if (settings->has_value()) {
            (**settings).active_provider = provider;
            (**settings).active_model = model_id;
            (**settings).active_api_type = entry.api_type;
            rt::spawn(save_model_settings(**settings));
        }
    }
    MAVO_LOG_INFO(kTarget, "Model set to {} from provider {} with api_type {}", model_id, provider, entry.api_type);
    co_return std::expected<void, std::string>{};
}

// ---------------------------------------------------------------------------
// Helpers.

std::string filter_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20) {
            if (c == '\t' || c == '\n' || c == '\r') out += static_cast<char>(c);
            continue;
        }
        if (c == 0x7F) continue;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size()) {
            unsigned char d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9F) {
                ++i;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    return out;
}

bool is_empty_assistant_message(const LlmMessage& m) {
    if (m.role != LlmRole::Assistant || m.tool_call_id || m.tool_name || m.is_error.value_or(false)) return false;
    auto blank = [](std::string_view s) { return mavo_base::text::trim(s).empty(); };
    for (const auto& b : m.content) {
        if (const auto* t = b.get_if<mavo_ai_llm::TextContent>()) {
            if (!blank(t->text)) return false;
        } else if (const auto* th = b.get_if<mavo_ai_llm::ThinkingContent>()) {
            if (!blank(th->thinking)) return false;
        } else {
            return false;
        }
    }
    return true;
}

namespace {

// The JSON value starting at `from`, when only white space follows it.
std::optional<Value> parse_tail(std::string_view text, std::size_t from) {
    auto parsed = mavo_base::json::parse(text.substr(from));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::string lower(std::string_view s) { return mavo_base::text::to_lower(s); }

}  // namespace

std::string summarize_agent_error(std::string_view error) {
    // A missing key is no failed authentication: its own text says what to
    // set, e.g. "API key not found in model config or options".
    if (auto at = error.find("API key not found"); at != std::string_view::npos) {
        auto start = error.rfind(": ", at);
        start = start == std::string_view::npos ? 0 : start + 2;
        auto end = error.find('\n', at);
        return std::string(mavo_base::text::trim(error.substr(start, end == std::string_view::npos ? end : end - start)));
    }
    if (auto pos = error.find(R"({"type":"error")"); pos != std::string_view::npos) {
        if (auto v = parse_tail(error, pos); v && v->is_object()) {
            auto e = v->find("error");
            if (e != v->end() && e->is_object() && !e->empty()) {
                auto m = e->find("message");
                if (m != e->end() && m->is_string()) return m->get<std::string>();
                auto t = e->find("type");
                if (t != e->end() && t->is_string()) return "API Error: " + t->get<std::string>();
            }
            auto m = v->find("message");
            if (m != v->end() && m->is_string()) return m->get<std::string>();
        }
    }
    if (auto pos = error.find(R"({"message":")"); pos != std::string_view::npos) {
        if (auto v = parse_tail(error, pos); v && v->is_object()) {
            auto m = v->find("message");
            if (m != v->end() && m->is_string()) return m->get<std::string>();
        }
    }
    std::string low = lower(error);
    auto has = [&](std::string_view s) { return low.find(s) != std::string::npos; };
    if (has("context window") || has("context_length")) return "Context window exceeds limit";
    if (has("rate limit") || has("529")) return "Rate limit exceeded";
    if (has("timeout")) return "Request timeout";
    if (has("authentication") || has("api key")) return "Authentication failed";
    if (has("invalid params")) return "Invalid parameters";
    std::size_t start = 0;
    while (start < error.size()) {
        std::size_t nl = error.find('\n', start);
        std::string_view line = error.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find("error") != std::string_view::npos || line.find("Error") != std::string_view::npos)
            return std::string(mavo_base::text::trim(line));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return "Unknown error";
}

std::string_view progress_note(std::string_view step, bool zh, bool long_term) {
    struct Note {
        std::string_view step, en, zh;
    };
    static constexpr Note kNotes[] = {
        {"checking_context", "Checking context...", "检查上下文..."},
        {"compacting", "Compacting context...", "压缩上下文..."},
        {"calling_llm_summary", "Calling LLM for summary...", "调用 LLM 生成摘要..."},
        {"compaction_failed", "Compaction failed", "压缩失败"},
        {"compaction_done", "Compaction done", "压缩完成"},
        {"saving_memory", "Saving memory...", "保存记忆..."},
        {"calling_llm_memory", "Calling LLM for memory...", "调用 LLM 保存记忆..."},
        {"memory_saved", "Memory saved", "记忆已保存"},
        {"memory_duplicate", "Memory duplicate, skipped", "记忆已存在，跳过"},
        {"memory_failed", "Memory save failed", "保存记忆失败"},
        {"syncing_messages", "Syncing messages...", "同步消息..."},
        {"agent_ended", "Agent ended", "对话结束"},
    };
    if (step == "saving_memory" && long_term) return zh ? "保存长期记忆..." : "Saving long-term memory...";
    for (const auto& n : kNotes)
        if (n.step == step) return zh ? n.zh : n.en;
    return {};
}

Task<void> emit_debug_info(const platform::AppHandle& app, const Field<std::string>& debug_info, std::string_view step,
                           std::string message) {
    emit(app, "debug_info", Value{{"step", std::string(step)}, {"message", message}});
    co_await store(debug_info, std::move(message));
}

std::uint64_t rough_context_tokens(const session::SessionTree& tree) {
    if (!tree.current_leaf_id) return 0;
    auto path = session::TreeNavigator(tree).get_path_to(*tree.current_leaf_id);
    if (!path) return 0;
    auto blocks_bytes = [](const std::vector<ContentBlock>& content) {
        std::uint64_t n = 0;
        for (const auto& b : content) n += b.to_text().size();
        return n;
    };
    std::uint64_t total = 0;
    for (const auto& id : *path) {
        const session::SessionEntry* entry = tree.get_entry(id);
        if (!entry) continue;
        std::uint64_t bytes = 200;
        if (const auto* m = std::get_if<session::MessageEntry>(entry)) {
            if (const auto* u = std::get_if<mavo_ai_agent::UserMessageData>(&m->message))
                bytes = blocks_bytes(u->content);
            else if (const auto* a = std::get_if<mavo_ai_agent::AssistantMessageData>(&m->message))
                bytes = blocks_bytes(a->content);
            else if (const auto* r = std::get_if<mavo_ai_agent::ToolResultMessageData>(&m->message))
                bytes = blocks_bytes(r->content);
            else
                bytes = 4;
        } else if (const auto* c = std::get_if<session::CompactionEntry>(entry)) {
            bytes = c->summary.size();
        } else if (const auto* b = std::get_if<session::BranchSummaryEntry>(entry)) {
            bytes = b->summary.size();
        }
        total += std::max<std::uint64_t>(1, bytes / 4);
    }
    return total;
}

}  // namespace mavo_agent_lib::commands

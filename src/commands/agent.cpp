// The chat driver's run: the run gate, the queue of waiting messages, Stop,
// and the hand-over of the messages the Feishu bridge receives (see
// agent_driver.hpp).

#include "src/commands/agent.hpp"

#include "src/commands/agent_driver.hpp"
#include "src/commands/mod.hpp"
#include "src/shell_session/session.hpp"

#include "mavo_base/log/log.hpp"
#include "mavo_base/runtime/runtime.hpp"
#include "mavo_base/runtime/timer.hpp"

#include <fmt/format.h>

#include <mutex>

namespace mavo_agent_lib::commands {

using driver::check_context;
using mavo_ai_agent::AgentError;
using mavo_ai_llm::ContentBlock;

namespace {

// Runs are strictly one after another: a run holds this gate from its start
// until its end has been handled (the event loop has finished and the state
// has been written). A queued message started by the end of a run, or a new
// message sent right after a stop, waits here until the earlier run's last
// state changes are done, so those never overwrite the new run's.
rt::AsyncMutex& run_gate() {
    static auto* gate = new rt::AsyncMutex();
    return *gate;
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

LlmMessage user_message(const ChatRequest& req) {
    LlmMessage m;
    m.role = LlmRole::User;
    m.content.push_back(ContentBlock::text(req.text));
    for (const auto& img : req.images) m.content.push_back(mavo_ai_llm::ImageContent{img.data, img.mime_type, std::nullopt});
    m.timestamp = mavo_ai_llm::now_utc();
    return m;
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
// reported like any run's (state, log, page), never dropped; a failure is
// told to the page by the run itself, before the next queued message starts.
Task<void> run_queued(platform::AppHandle app, QueuedMessage next) {
    ChatRequest req{next.content, {}, next.feishu_chat_id, true};
    auto result = co_await start_message_processing(app, std::move(req));
    if (!result) MAVO_LOG_ERROR(kTarget, "Queued message failed: {}", result.error());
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
        if (manager->has_value()) co_await driver::save_message(app, **manager, user_message(request), "The message");
    }
    co_await set_text(st.current_operation, "Streaming");
    co_await set_text(st.status, "Active");
    co_await store(st.is_streaming, true);
    // Releasing the access objects gives the locks back, the turn last.
    { auto released = std::move(agent_guard); }
    { auto released = std::move(agent_guard_turn); }

    CancelToken token;
    store_token(run, token);
    CancelToken finish = token.child();
    CancelToken ready;
    auto loop_handle = rt::spawn_with_handle(
        driver::agent_event_loop(driver::RunTarget{app, run, token, finish, request.reply_chat_id}, std::move(events),
                                 ready));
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
    finish.cancel();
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

    bool is_zh = co_await driver::language_is_zh();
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
        // The page sent no call for a queued message, so nothing else tells
        // it; it hears of the failure before the next queued message's
        // events, so it marks the message that failed.
        if (request.from_queue)
            emit(app, "streaming_stopped", Value{{"reason", "error"}, {"error", *failure}});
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

namespace driver {

Task<bool> language_is_zh() {
    auto settings = co_await app_state().settings->lock();
    co_return settings->has_value() && (**settings).language == "zh";
}

Task<void> set_text(const Field<std::string>& field, std::string value) {
    co_await store(field, std::move(value));
}

void emit(const platform::AppHandle& app, const std::string& name, const Value& payload) {
    // A page that is gone or not loaded is no failure of the run.
    try {
        app.emit(name, payload);
    } catch (...) {
    }
}

void clear_token_of(std::uint64_t run) {
    auto& slot = *app_state().cancel_token;
    std::lock_guard lk(slot.mutex);
    if (slot.run == run) slot.token.reset();
}

}  // namespace driver

Task<std::expected<void, std::string>> start_message_processing(platform::AppHandle app, ChatRequest request) {
    auto gate = co_await run_gate().lock();
    co_return co_await run_locked(std::move(app), std::move(request));
}

std::string session_change_refusal(std::string_view action) {
    return fmt::format("An answer is still being written in this session: stop it, or wait until it has ended, "
                       "before {}.",
                       action);
}

Task<std::expected<SessionChangeHold, std::string>> hold_runs_for_session_change(std::string_view action) {
    const AppState& st = app_state();
    // A run sets the busy flag a moment after it has taken the gate, and a
    // stopped run clears it before it has saved what it had: the gate held
    // with no busy flag is a run starting or finishing, waited for briefly;
    // the busy flag at any point refuses, and so does a run that keeps the
    // gate for long without it (one whose page lost the stream and that goes
    // on writing its answer).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        if (co_await copy_of(st.is_streaming)) co_return std::unexpected(session_change_refusal(action));
        if (auto gate = run_gate().try_lock()) {
            // Messages still queued after the run belong to this session too.
            if (co_await copy_of(st.is_streaming)) co_return std::unexpected(session_change_refusal(action));
            co_return SessionChangeHold(std::move(*gate));
        }
        if (std::chrono::steady_clock::now() >= until) co_return std::unexpected(session_change_refusal(action));
        co_await rt::sleep_for(std::chrono::milliseconds(10));
    }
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

}  // namespace mavo_agent_lib::commands

namespace mavo_agent_lib::feishu {

Task<std::expected<void, std::string>> hand_to_chat_driver(platform::AppHandle app, std::string text,
                                                          std::string chat_id) {
    commands::ChatRequest request{std::move(text), {}, std::move(chat_id)};
    co_return co_await commands::enqueue_or_start(std::move(app), std::move(request));
}

}  // namespace mavo_agent_lib::feishu

namespace mavo_agent_lib::commands {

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
    MAVO_LOG_INFO(kTarget, "[stop_streaming] Cancelling token...");
    std::optional<CancelToken> token;
    {
        auto& slot = *st.cancel_token;
        std::lock_guard lk(slot.mutex);
        token = std::move(slot.token);
        slot.token.reset();
    }
    stop_branch_summaries();
    if (token) {
        token->cancel();
        MAVO_LOG_INFO(kTarget, "[stop_streaming] Token cancelled successfully");
    } else {
        MAVO_LOG_INFO(kTarget, "[stop_streaming] No active token to cancel (task may have already completed)");
    }
    // The run is cancelled before its shell command is interrupted: the
    // interrupted command answers at once, and a run that saw that answer
    // before its cancellation would hand it to the model as a normal result
    // and ask the model again instead of recording the call as stopped.
    MAVO_LOG_INFO(kTarget, "[stop_streaming] Attempting to interrupt PTY command...");
    std::shared_ptr<shell_session::SharedShellSession> shell;
    {
        auto slot = co_await st.shell_session->lock();
        shell = *slot;
    }
    if (shell) {
        // Only the agent's own command: a line the user is typing in the
        // terminal, or a program the user runs there, is not the run's.
        if (auto sent = shell->interrupt_agent_command()) {
            MAVO_LOG_INFO(kTarget, "[stop_streaming] PTY interrupt sent");
        } else {
            MAVO_LOG_WARN(kTarget, "[stop_streaming] Failed to interrupt PTY: {}", sent.error());
        }
        shell.reset();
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

}  // namespace mavo_agent_lib::commands

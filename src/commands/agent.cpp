#include "src/commands/agent.hpp"

#include "src/commands/agent_driver.hpp"
#include "src/commands/mod.hpp"
#include "src/shell_session/session.hpp"

#include "mavo_ai_core/config/models.hpp"
#include "mavo_ai_core/session/tree.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/runtime/runtime.hpp"
#include "mavo_base/text/utf8.hpp"

#include <fmt/format.h>

#include <mutex>

namespace mavo_agent_lib::commands {

namespace rt = mavo_base::runtime;
namespace session = mavo_ai_core::session;
using driver::check_context;
using driver::clear_token_of;
using driver::copy_of;
using driver::emit;
using driver::LoopEnd;
using driver::set_text;
using driver::store;
using mavo_ai_agent::AgentError;
using mavo_ai_agent::EventReceiver;
using mavo_ai_llm::ContentBlock;
using mavo_ai_llm::LlmMessage;
using mavo_ai_llm::LlmRole;
using rt::CancelToken;

namespace {

constexpr std::string_view kTarget = kAgentLogTarget;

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

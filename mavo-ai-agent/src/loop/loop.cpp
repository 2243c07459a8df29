/*
 * Runs an agent conversation: it requests a model reply, executes the tool calls in it one after
 * another, feeds the results back, and repeats until there are no calls and no queued messages
 * left. The run is spawned as a task that wraps the loop between a start and an end event. Three
 * records are kept side by side: the context that the next request is built from, the list of
 * messages this run produced, and the event stream for listeners. A change that adds a message has
 * to consider all three. Cancellation and steering messages are checked between calls, and calls
 * passed over then still get a result message.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <set>

#include <fmt/format.h>

#include <mavo_base/json/json.hpp>
#include <mavo_base/log/log.hpp>
#include <mavo_base/runtime/runtime.hpp>
#include <mavo_base/text/utf8.hpp>

#include "mavo_ai_agent/loop.hpp"
#include "mavo_ai_agent/loop/sanitize.hpp"
#include "mavo_ai_agent/loop/thinking_calls.hpp"
#include "mavo_ai_agent/loop/tool_history.hpp"
#include "mavo_ai_agent/types.hpp"

namespace mavo_ai_agent {

namespace rt = mavo_base::runtime;
using mavo_ai_llm::ContentBlock;
using mavo_ai_llm::LlmRole;
using mavo_ai_llm::StopReason;
using mavo_ai_llm::ToolCall;
using mavo_ai_llm::Value;

namespace {

constexpr std::string_view kLoopLog = "mavo_ai_agent::loop";
constexpr std::string_view kBrowserSkipText =
    "Browser tool calls must be executed one at a time. This browser call was skipped because another browser call "
    "already ran in the same assistant response. Use a new assistant turn to run this action after inspecting the "
    "previous browser result.";

// Carries over content and timestamp; the stop reason and the error text have no place in the
// copy, so code that needs them must use the reply itself.
LlmMessage reply_copy(const AssistantMessage& reply) {
    LlmMessage m;
    m.role = LlmRole::Assistant;
    m.content = reply.content;
    m.timestamp = reply.timestamp;
    return m;
}

// The history text, then the result's images: a picture the tool returned
// (the read tool's) reaches the model and the session with the text. An
// image-only result carries no empty text block, which some services refuse.
LlmMessage tool_result_message(const ToolCall& call, std::string text, bool is_error,
                               std::vector<ContentBlock> images = {}) {
    LlmMessage m;
    m.role = LlmRole::ToolResult;
    if (!text.empty() || images.empty()) m.content.push_back(ContentBlock::text(std::move(text)));
    for (auto& image : images) m.content.push_back(std::move(image));
    // The id ties the result to its call in the history; a result whose id matches no call would
    // be an orphan.
    m.tool_call_id = call.id;
    m.tool_name = call.name;
    m.timestamp = mavo_ai_llm::now_utc();
    m.is_error = is_error;
    return m;
}

std::string args_for_log(const Value& args) {
    std::string text = mavo_base::json::write_compact(args);
    // Shortens the log line only; the tool still gets the full arguments. The limit is checked
    // against the byte size, and text of 100 bytes or less is logged whole.
    if (text.size() <= 100) return text;
    return std::string(mavo_base::text::truncate_chars(text, 100)) + "...";
}

// An unset hook reads as an empty queue, so callers need not test for it. The hook is held by
// reference inside a coroutine, so it has to live until the returned task has finished.
Task<std::vector<LlmMessage>> ask(const std::optional<QueuedMessagesFn>& hook) {
    if (!hook) co_return std::vector<LlmMessage>{};
    co_return co_await (*hook)();
}

// Records a message of the turn: events, the context and the run's list.
void deliver(const LlmMessage& message, AgentLoopContext& context, std::vector<LlmMessage>& new_messages,
             const EventStream& stream) {
    // Start and end are pushed back to back because the message is already complete and has no
    // partial states to report.
    stream.push(events::MessageStart{message});
    stream.push(events::MessageEnd{message});
    context.messages.push_back(message);
    new_messages.push_back(message);
}

// Calls written as text in the thinking get tool-call blocks in the stored
// reply, so that their results answer a call in the history and are not
// removed as orphans before the next request.
void store_text_form_calls(AssistantMessage& reply, AgentLoopContext& context, const std::vector<ToolCall>& calls) {
    // Has to run before the reply is copied into the run's own list, otherwise that copy would
    // lack the added blocks. The same blocks go into the reply and into the context, so both name
    // the calls with the same ids.
    if (calls.empty()) return;
    std::vector<ContentBlock> blocks;
    for (const auto& c : calls) blocks.push_back(ContentBlock::ToolCall{c.id, c.name, c.arguments, std::nullopt});
    reply.content.insert(reply.content.end(), blocks.begin(), blocks.end());
    // The streaming step appended the reply last; keep that copy in step.
    if (!context.messages.empty()) {
        LlmMessage& last = context.messages.back();
        // The timestamp and the missing tool call id identify the last message as this very reply;
        // if it is some other message, the context is left untouched.
        if (last.role == LlmRole::Assistant && last.timestamp == reply.timestamp && !last.tool_call_id) {
            last.content.insert(last.content.end(), blocks.begin(), blocks.end());
        }
    }
}

}  // namespace

// More than a display text: `run_loop` passes it to the test for tool sequence errors and writes
// it into the history, so a change of wording or prefix can reach both. The detail appears only in
// the kinds that print it.
std::string AgentError::to_string() const {
    switch (kind_) {
        case Kind::AlreadyRunning: return "Agent is already running";
        case Kind::InvalidState: return "Invalid state: " + detail_;
        case Kind::ToolExecutionFailed: return "Tool execution failed: " + detail_;
        case Kind::LlmRequestFailed: return "LLM request failed: " + detail_;
        case Kind::Aborted: return "Operation aborted";
        case Kind::EventStreamEnded: return "Event stream ended unexpectedly";
        // Leaves the switch for the return below, which also gives the function a result for a
        // value outside the listed kinds.
        case Kind::Other: break;
    }
    return "Other error: " + detail_;
}

// Wraps the plain conversion in a coroutine so that it fits the asynchronous hook type. The lambda
// captures nothing and takes the messages by value, so the task holds what it needs in its own
// frame.
ConvertToLlmFn default_convert_to_llm() {
    return [](std::vector<LlmMessage> messages) -> Task<std::vector<LlmMessage>> {
        co_return default_convert_messages(std::move(messages));
    };
}

// The outer loop repeats for follow-up messages, the inner one for each model reply. Cancellation
// returns success, while a failed request returns the error. `context` and `new_messages` are
// changed in place through references and must stay alive until the task is done.
Task<std::expected<void, AgentError>> run_loop(AgentLoopContext& context, std::vector<LlmMessage>& new_messages,
                                               const AgentLoopConfig& config, CancelToken cancel,
                                               EventStream stream) {
    using Result = std::expected<void, AgentError>;
    // Asked before the first request, so that messages queued before the run started go out with
    // it.
    std::vector<LlmMessage> pending = co_await ask(config.get_steering_messages);
    bool first_turn = true;
    // Lives for the whole run, not for one turn, so the first exact symbol stays the scope for
    // analyzer results of later turns.
    std::optional<std::string> scope_slot;

    while (true) {
        if (cancel.is_cancelled()) {
            MAVO_LOG_INFO(kLoopLog, "Loop cancelled by user");
            co_return Result{};
        }
        MAVO_LOG_INFO(kLoopLog, "[LOOP] Outer loop iteration, pending_messages: {}", pending.size());
        // Set to true so that the inner loop asks the model at least once, even when nothing is
        // pending.
        bool has_more_tool_calls = true;
        // Holds steering messages that arrive in the middle of a batch until all tool results are
        // in the history; delivered at once, they would land between a call and its result.
        std::optional<std::vector<LlmMessage>> queued_steering;

        while (has_more_tool_calls || !pending.empty()) {
            if (cancel.is_cancelled()) {
                MAVO_LOG_INFO(kLoopLog, "Loop cancelled by user");
                co_return Result{};
            }
            MAVO_LOG_INFO(kLoopLog, "[LOOP] Inner loop, has_more_tool_calls: {}, pending_messages: {}",
                          has_more_tool_calls, pending.size());
            // The spawning task has already announced the first turn; a second start event here
            // would count it twice.
            if (first_turn) {
                first_turn = false;
            } else {
                stream.push(events::TurnStart{});
            }
            // Delivered before the request, so the coming reply already takes them into account.
            for (auto& m : pending) deliver(m, context, new_messages, stream);
            pending.clear();

            auto streaming = stream_assistant_response(context, config, cancel, stream);
            auto outcome = co_await std::move(streaming);
            if (!outcome) {
                const AgentError error = outcome.error();
                const std::string text = error.to_string();
                if (is_tool_sequence_error(text)) {
                    MAVO_LOG_WARN(kLoopLog, "[LOOP] Tool call sequence error detected, sanitizing messages and retrying");
                    std::vector<LlmMessage> repaired = sanitize_messages(context.messages);
                    // Retries only if the repair made the history shorter. Each retry thus starts
                    // from fewer messages, and the same error cannot loop on an unchanged history:
                    // 12 messages cut to 11 are tried again, 12 left at 12 return the error.
                    if (repaired.size() < context.messages.size()) {
                        MAVO_LOG_INFO(kLoopLog, "[LOOP] Sanitized {} messages -> {} messages", context.messages.size(),
                                      repaired.size());
                        context.messages = std::move(repaired);
                        MAVO_LOG_INFO(kLoopLog, "[LOOP] Retrying after sanitization");
                        has_more_tool_calls = true;
                        continue;
                    }
                    MAVO_LOG_WARN(kLoopLog, "[LOOP] Sanitization did not remove any messages, returning error");
                }
                // The failure is stored as an assistant message marked as an error, in the context
                // and in the run's list. The turn is then closed with a reply carrying the same
                // text, so that listeners see why it ended.
                LlmMessage failure;
                failure.role = LlmRole::Assistant;
                failure.content = {ContentBlock::text("[Error] " + text)};
                failure.timestamp = mavo_ai_llm::now_utc();
                failure.is_error = true;
                context.messages.push_back(failure);
                new_messages.push_back(failure);
                AssistantMessage reply;
                reply.content = {ContentBlock::text("[Error] " + text)};
                reply.error_message = text;
                reply.stop_reason = StopReason::Error;
                reply.timestamp = mavo_ai_llm::now_utc();
                stream.push(events::TurnEnd{std::move(reply), {}});
                co_return Result(std::unexpected(error));
            }
            AssistantMessage reply = std::move(*outcome);

            // Ends the run before calls are collected, so tool calls in a reply that broke off
            // with an error are not executed.
            if (reply.stop_reason == StopReason::Error) {
                new_messages.push_back(reply_copy(reply));
                std::string text = reply.error_message.value_or("LLM stream ended with an error");
                stream.push(events::TurnEnd{reply, {}});
                co_return Result(std::unexpected(AgentError::llm_request_failed(std::move(text))));
            }
            // A stop on request is no failure: the partial reply is kept in the run's list and the
            // result is success.
            if (reply.stop_reason == StopReason::Aborted) {
                new_messages.push_back(reply_copy(reply));
                stream.push(events::TurnEnd{reply, {}});
                co_return Result{};
            }

            std::vector<ToolCall> calls;
            for (const auto& block : reply.content) {
                if (auto* c = block.get_if<ContentBlock::ToolCall>()) calls.push_back({c->id, c->name, c->arguments});
            }
            // Taken before the calls found in the thinking are added, so the log can show both
            // numbers apart.
            const std::size_t formal = calls.size();
            std::vector<ToolCall> text_form = extract_tool_calls_from_thinking(reply.content);
            store_text_form_calls(reply, context, text_form);
            calls.insert(calls.end(), text_form.begin(), text_form.end());
            // Copied after the text-form calls were stored in the reply, so the run's list
            // contains them too.
            new_messages.push_back(reply_copy(reply));
            // Decided by the calls found and not by the stop reason, so a call written in the
            // thinking keeps the loop going as well.
            has_more_tool_calls = !calls.empty();
            MAVO_LOG_INFO(kLoopLog, "[LOOP] Tool call extraction: stop_reason={}, formal={}, extracted={}, has_more={}",
                          mavo_ai_llm::stop_reason_name(reply.stop_reason), formal, text_form.size(),
                          has_more_tool_calls);
            for (const auto& c : calls) {
                MAVO_LOG_INFO(kLoopLog, "[LOOP]   tool_call to execute: id={}, name={}, args={}", c.id, c.name,
                              args_for_log(c.arguments));
            }

            std::vector<LlmMessage> tool_results;
            bool browser_ran = false;
            // Built from the whole batch before its first call runs, because the first result must
            // already know whether several symbols were asked for. With calls for `a` and `b`,
            // both results get the multi-symbol wording.
            const std::set<std::string> requested = requested_exact_symbols(calls);
            bool steered = false;

            for (std::size_t i = 0; i < calls.size(); ++i) {
                const ToolCall& call = calls[i];
                bool skip_rest = false;
                // Cancellation is tested before the steering hook is asked, so a stopped batch
                // does not take messages out of the queue at this point.
                if (cancel.is_cancelled()) {
                    MAVO_LOG_INFO(kLoopLog, "Tool execution cancelled by user");
                    skip_rest = true;
                } else if (config.get_steering_messages) {
                    std::vector<LlmMessage> steering = co_await ask(config.get_steering_messages);
                    if (!steering.empty()) {
                        queued_steering = std::move(steering);
                        steered = true;
                        skip_rest = true;
                    }
                }
                if (skip_rest) {
                    // There are just two ways to get here, so the absence of steering means the
                    // run was cancelled. It selects the wording of the results below.
                    const bool stopped = !steered;
                    // Starts at the current call, which has not run yet, so that every remaining
                    // call gets an answer in the history. With three calls and steering found
                    // before the second, the first keeps its real result and the other two are
                    // marked as skipped.
                    for (std::size_t j = i; j < calls.size(); ++j) {
                        LlmMessage skipped = stopped ? stopped_tool_result(calls[j].id, calls[j].name, false)
                                                     : skipped_tool_result(calls[j].id, calls[j].name);
                        tool_results.push_back(skipped);
                        deliver(skipped, context, new_messages, stream);
                    }
                    break;
                }

                bool repeated_browser = false;
                if (call.name == "browser") {
                    // Reads the flag before setting it, so the first browser call runs and later
                    // ones are refused. Other tools in between are not affected: of browser, read,
                    // browser only the last is turned away.
                    repeated_browser = browser_ran;
                    browser_ran = true;
                }
                // Pushed before the tool is looked up, so a refused browser call or an unknown
                // tool also shows up to listeners, with its end event further down.
                stream.push(events::ToolExecutionStart{call.id, call.name, call.arguments});
                MAVO_LOG_INFO(kLoopLog, "[LOOP] Tool execution starting: tool_name={}, tool_call_id={}", call.name,
                              call.id);

                AgentToolPtr tool;
                // The first tool with a matching name is taken if several share it. If none
                // matches, the pointer stays empty and the call is answered with "not found".
                for (const auto& t : context.tools) {
                    if (t->name() == call.name) {
                        tool = t;
                        break;
                    }
                }
                std::vector<ContentBlock> content;
                Value details;
                bool is_error = false;
                if (repeated_browser) {
                    MAVO_LOG_INFO(kLoopLog, "[LOOP] Skipping batched browser tool call: tool_call_id={}", call.id);
                    content = {ContentBlock::text(std::string(kBrowserSkipText))};
                    details = Value{{"skipped_batched_browser_call", true}};
                    is_error = true;
                } else if (tool) {
                    MAVO_LOG_INFO(kLoopLog, "[LOOP] Calling tool.execute() for {}", call.name);
                    // A tool's progress reports become update events of this
                    // call; a tool may report from any of its threads.
                    ToolUpdateCallback on_update = [stream, id = call.id, name = call.name,
                                                    args = call.arguments](Value partial) {
                        stream.push(events::ToolExecutionUpdate{id, name, args, std::move(partial)});
                    };
                    auto execution = tool->execute(call.id, call.arguments, cancel.child(), std::move(on_update));
                    ToolExecutionResult outcome_of_tool = co_await std::move(execution);
                    if (outcome_of_tool) {
                        content = std::move(outcome_of_tool->content);
                        details = std::move(outcome_of_tool->details);
                    } else {
                        // A failing tool does not end the run; its error becomes the result text,
                        // so the model can react to it in the next turn.
                        content = {ContentBlock::text(outcome_of_tool.error().to_string())};
                        is_error = true;
                    }
                } else {
                    content = {ContentBlock::text(fmt::format("Tool {} not found", call.name))};
                    is_error = true;
                }

                std::string result_text;
                std::vector<ContentBlock> images;
                for (std::size_t b = 0; b < content.size(); ++b) {
                    // Added for each block after the first, even if the block has no text: a text
                    // "a" followed by an image gives "a" with a newline behind it.
                    if (b) result_text += '\n';
                    if (auto* t = content[b].get_if<ContentBlock::Text>()) result_text += t->text;
                    if (content[b].get_if<ContentBlock::Image>()) images.push_back(std::move(content[b]));
                }
                // Asked after the tool has returned, so a tool that finished normally while the
                // cancellation came in is reported as stopped too.
                const bool stopped = cancel.is_cancelled();
                if (stopped) {
                    // Stopped while it ran: the model is told so (the tool
                    // may have done part of its work), with what it gave.
                    result_text = stopped_tool_text(is_error ? std::string_view() : std::string_view(result_text));
                    // Set after the text was built, because that step uses the old value to decide
                    // whether the tool's output is passed along.
                    is_error = true;
                }
                Value result = Value::object();
                result["content"] = result_text;
                // Copied here and moved into the history step afterwards; swapping the two would
                // leave the event without its details. The event carries the full result text,
                // while the history gets the summarized form.
                result["details"] = details;
                stream.push(events::ToolExecutionEnd{call.id, call.name, std::move(result), is_error, stopped});

                std::string history = summarize_tool_result_for_history(call.name, result_text, std::move(details),
                                                                         is_error);
                // Errors get no scope hint, which also keeps a failed or stopped call from
                // claiming the scope for the rest of the run.
                if (call.name == "code_analyzer" && !is_error) {
                    history = answer_scope_hint(std::move(history), call.arguments, scope_slot, requested);
                }
                LlmMessage message = tool_result_message(call, std::move(history), is_error, std::move(images));
                tool_results.push_back(message);
                deliver(message, context, new_messages, stream);
            }

            stream.push(events::TurnEnd{reply, std::move(tool_results)});

            // Messages taken in the middle of the batch become the next input without asking the
            // hook again. Otherwise it is asked once more here, to catch what was queued while the
            // last tool ran.
            if (queued_steering) {
                pending = std::move(*queued_steering);
                queued_steering.reset();
            } else if (!steered) {
                pending = co_await ask(config.get_steering_messages);
            }
        }

        // Asked only once the inner loop has run out of calls and pending messages, so follow-ups
        // wait for the current work to finish. If there are any, they become pending and the outer
        // loop starts over.
        if (config.get_follow_up_messages) {
            std::vector<LlmMessage> follow_up = co_await ask(config.get_follow_up_messages);
            if (!follow_up.empty()) {
                pending = std::move(follow_up);
                continue;
            }
        }
        co_return Result{};
    }
}

namespace {

// Takes its arguments by value because the spawned task can outlive the function that started it.
// The references handed to `run_loop` point into this coroutine's frame, which stays alive while
// the loop is awaited.
Task<void> agent_loop_task(std::vector<LlmMessage> prompts, std::vector<LlmMessage> new_messages,
                           AgentLoopContext context, AgentLoopConfig config, EventStream stream, CancelToken cancel) {
    stream.push(events::AgentStart{});
    stream.push(events::TurnStart{});
    // Announces the prompts as events without adding them to the context; the loop requests a
    // reply from the context as it was passed in.
    for (const auto& m : prompts) {
        stream.push(events::MessageStart{m});
        stream.push(events::MessageEnd{m});
    }
    std::optional<std::string> error;
    try {
        auto running = run_loop(context, new_messages, config, cancel, stream);
        auto outcome = co_await std::move(running);
        // A cancelled run returns success and so reaches the end event without an error text.
        if (!outcome) error = outcome.error().to_string();
    } catch (const std::exception& e) {
        // A run always ends with its AgentEnd, whatever went wrong inside.
        error = AgentError::other(e.what()).to_string();
    }
    // Moved out here because this is their last use. The list holds the prompts followed by what
    // the run added.
    stream.push(events::AgentEnd{std::move(new_messages), std::move(error)});
}

}  // namespace

// Subscribes before the task is spawned, so the receiver is in place when the first event is
// pushed. The caller gets that receiver along with the stream.
std::pair<EventStream, EventReceiver> agent_loop_subscribed(std::vector<LlmMessage> prompts,
                                                            AgentLoopContext context, AgentLoopConfig config,
                                                            CancelToken cancel) {
    EventStream stream;
    // The relay must see every event of a live run, however far it falls behind.
    EventReceiver receiver = stream.subscribe_lossless();
    // Copied before the prompts are moved into the task: the list starts with them, so the end
    // event reports the prompts together with the replies.
    std::vector<LlmMessage> new_messages = prompts;
    // The task gets its own copy of the stream, as the original is handed back to the caller.
    rt::spawn(agent_loop_task(std::move(prompts), std::move(new_messages), std::move(context), std::move(config),
                              stream, std::move(cancel)));
    return {std::move(stream), std::move(receiver)};
}

// For callers that want the stream alone; the receiver made along with it is destroyed together
// with the temporary pair.
EventStream agent_loop(std::vector<LlmMessage> prompts, AgentLoopContext context, AgentLoopConfig config,
                       CancelToken cancel) {
    return agent_loop_subscribed(std::move(prompts), std::move(context), std::move(config), std::move(cancel)).first;
}

}  // namespace mavo_ai_agent

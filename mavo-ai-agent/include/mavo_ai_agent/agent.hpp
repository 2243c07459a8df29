// The agent: its state, its event stream, its message queues, prompt runs
// and their cancellation.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <mavo_base/runtime/cancel.hpp>
#include <mavo_base/runtime/executor.hpp>

#include "mavo_ai_agent/error.hpp"
#include "mavo_ai_agent/loop.hpp"
#include "mavo_ai_agent/stream.hpp"
#include "mavo_ai_agent/tool.hpp"
#include "mavo_ai_llm/lib/types.hpp"

namespace mavo_ai_agent {

// How queued messages are handed to a running loop.
enum class SteeringMode { OneAtATime, All };
enum class FollowUpMode { OneAtATime, All };

struct AgentState {
    std::string system_prompt = "You are a helpful assistant.";
    mavo_ai_llm::Model model = mavo_ai_llm::Model::default_model();
    std::optional<mavo_ai_llm::ThinkingLevel> thinking_level = mavo_ai_llm::ThinkingLevel::Medium;
    std::vector<AgentToolPtr> tools;
    // The conversation the next run starts from.
    std::vector<LlmMessage> messages;
    // A prompt run is in progress.
    bool is_streaming = false;
    std::optional<LlmMessage> stream_message;
    std::set<std::string> pending_tool_calls;
    // The error text of the latest failed turn.
    std::optional<std::string> error;
};

// Shared by the chat driver, the session commands, the planners and the
// tasks. Hold it in a shared_ptr: a prompt run uses the agent until it
// returns. Every method may be called from any thread or task.
//
//   auto agent = std::make_shared<Agent>(state);
//   auto events = agent->subscribe();              // before prompting
//   auto result = co_await agent->prompt_with_cancel(user_message, token);
//   agent->abort();                                // from anywhere
class Agent {
public:
    explicit Agent(AgentState state = AgentState{});
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
    ~Agent();

    // A complete copy of the state (tool handles refer to the same tools).
    AgentState state() const;
    void set_tools(std::vector<AgentToolPtr> tools);
    void replace_messages(std::vector<LlmMessage> messages);
    void clear_messages();
    void set_model(mavo_ai_llm::Model model);
    void set_system_prompt(std::string prompt);
    void set_thinking_level(std::optional<mavo_ai_llm::ThinkingLevel> level);
    // Changes the state under the write lock; `change` must not wait.
    void update_state(const std::function<void(AgentState&)>& change);

    // The agent's own event stream: every run's events are relayed into it.
    EventStream event_stream() const;
    EventReceiver subscribe() const;

    // Cancels the run in progress, if any, and empties the running slot: the
    // run ends normally at its next check, and a new prompt may start.
    void abort();
    // A run holds the running slot.
    bool is_running() const;

    // Runs the loop for one user message. Returns the run's messages (the
    // prompt first), or an error: AlreadyRunning when a run is in progress,
    // LlmRequestFailed when the run failed. A cancelled run is a success.
    Task<std::expected<std::vector<LlmMessage>, AgentError>> prompt(LlmMessage message);
    Task<std::expected<std::vector<LlmMessage>, AgentError>> prompt_with_cancel(LlmMessage message,
                                                                              std::optional<CancelToken> cancel);

    // The records a run receives, built from the state.
    AgentLoopContext build_context() const;
    AgentLoopConfig build_loop_config() const;

    // Messages for a running loop: steering messages are taken before each
    // tool call and after each turn, follow-up messages when it would stop.
    void queue_steering(LlmMessage message);
    void queue_follow_up(LlmMessage message);
    void set_steering_mode(SteeringMode mode);
    void set_follow_up_mode(FollowUpMode mode);

    // Hooks handed to every run.
    void set_convert_to_llm(ConvertToLlmFn fn);
    void set_transform_context(std::optional<TransformContextFn> fn);
    void set_get_api_key(std::optional<GetApiKeyFn> fn);
    void set_stream_fn(std::optional<StreamFn> fn);
    // The retry schedule of model calls (fixed in the product; tests shorten
    // the waits).
    void set_retry_policy(RetryPolicy policy);

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace mavo_ai_agent

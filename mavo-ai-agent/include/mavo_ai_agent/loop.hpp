// The agent loop: the records every run receives, the loop of turns and the
// streaming of one assistant reply with retries.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mavo_base/runtime/cancel.hpp>
#include <mavo_base/runtime/executor.hpp>

#include "mavo_ai_agent/error.hpp"
#include "mavo_ai_agent/stream.hpp"
#include "mavo_ai_agent/tool.hpp"
#include "mavo_ai_llm/lib/provider.hpp"
#include "mavo_ai_llm/lib/types.hpp"

namespace mavo_ai_agent {

using mavo_base::runtime::CancelToken;
using mavo_base::runtime::Task;

// What a run works on; built fresh for every run and owned by it.
struct AgentLoopContext {
    std::string system_prompt;
    std::vector<LlmMessage> messages;
    std::vector<AgentToolPtr> tools;
};

// The retry schedule of model calls: at most `max_retries` attempts (the
// first included); the wait after failed attempt a is
// min(max_delay_ms, base_delay_ms * backoff_multiplier^(a-1)).
struct RetryPolicy {
    std::uint64_t max_retries = 8;
    std::uint64_t base_delay_ms = 1000;
    std::uint64_t max_delay_ms = 30000;
    double backoff_multiplier = 2.0;

    // The wait after failed attempt `attempt` (counting from 1), in ms.
    std::uint64_t delay_ms(std::uint64_t attempt) const;
};

struct AgentLoopConfig;

using ConvertToLlmFn = std::function<Task<std::vector<LlmMessage>>(std::vector<LlmMessage>)>;
using TransformContextFn = std::function<Task<std::vector<LlmMessage>>(std::vector<LlmMessage>, CancelToken)>;
using GetApiKeyFn = std::function<Task<std::optional<std::string>>(std::string provider)>;
// Opens a provider stream in place of the registry; the error is its text.
using StreamFn = std::function<Task<mavo_ai_llm::ModelStreamResult>(
    const AgentLoopConfig&, const mavo_ai_llm::LlmContext&, const mavo_ai_llm::StreamOptions&)>;
using QueuedMessagesFn = std::function<Task<std::vector<LlmMessage>>()>;

// How a run goes.
struct AgentLoopConfig {
    mavo_ai_llm::Model model;
    std::optional<std::string> api_key;
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_tokens;
    ConvertToLlmFn convert_to_llm;
    std::optional<TransformContextFn> transform_context;
    std::optional<GetApiKeyFn> get_api_key;
    std::optional<QueuedMessagesFn> get_steering_messages;
    std::optional<QueuedMessagesFn> get_follow_up_messages;
    std::optional<StreamFn> stream_fn;
    RetryPolicy retry;
    std::optional<mavo_ai_llm::ThinkingLevel> thinking_level;
};

// The default conversion hook: `default_convert_messages` as a future.
ConvertToLlmFn default_convert_to_llm();

// Whether a failure to open a model stream looks transient (by its text).
bool is_retryable_error(std::string_view error_text);

// Streams one reply: prepares the request from the context, opens the
// provider stream with retries, pushes the reply's events and returns the
// finished reply (appended to the context's messages unless cut short by
// cancellation) or the request error.
Task<std::expected<AssistantMessage, AgentError>> stream_assistant_response(AgentLoopContext& context,
                                                                            const AgentLoopConfig& config,
                                                                            CancelToken cancel,
                                                                            EventStream stream);

// Runs turns until the model stops asking for tools. Appends every message of
// the run to `new_messages`. Ending on cancellation is a success.
Task<std::expected<void, AgentError>> run_loop(AgentLoopContext& context, std::vector<LlmMessage>& new_messages,
                                               const AgentLoopConfig& config, CancelToken cancel,
                                               EventStream stream);

// Starts a run as a detached task and returns its fresh event stream at once.
// Subscribe before yielding to see every event. The run's outcome is its last
// event, `AgentEnd`.
EventStream agent_loop(std::vector<LlmMessage> prompts, AgentLoopContext context, AgentLoopConfig config,
                       CancelToken cancel);

// As `agent_loop`, with a lossless subscription (one that never loses an
// event of the run) taken before the run starts.
std::pair<EventStream, EventReceiver> agent_loop_subscribed(std::vector<LlmMessage> prompts,
                                                            AgentLoopContext context, AgentLoopConfig config,
                                                            CancelToken cancel);

}  // namespace mavo_ai_agent

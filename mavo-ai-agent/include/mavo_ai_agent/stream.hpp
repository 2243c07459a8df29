// Agent events and the broadcast stream that carries them to subscribers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <mavo_base/json/value.hpp>
#include <mavo_base/runtime/channel.hpp>
#include <mavo_base/runtime/executor.hpp>

#include "mavo_ai_llm/lib/types.hpp"

namespace mavo_ai_agent {

using mavo_ai_llm::AssistantMessage;
using mavo_ai_llm::LlmMessage;
using mavo_ai_llm::StreamEvent;

namespace events {
// The first event of a run.
struct AgentStart {};
// The last event of a run: its messages (prompts first) and, when it failed,
// the error's display text.
struct AgentEnd {
    std::vector<LlmMessage> messages;
    std::optional<std::string> error;
};
struct TurnStart {};
struct TurnEnd {
    AssistantMessage message;
    std::vector<LlmMessage> tool_results;
};
struct MessageStart {
    LlmMessage message;
};
// The partial reply of the latest provider `Start`, and the provider event
// that caused the update.
struct MessageUpdate {
    AssistantMessage message;
    StreamEvent assistant_event;
};
struct MessageEnd {
    LlmMessage message;
};
struct ToolExecutionStart {
    std::string tool_call_id;
    std::string tool_name;
    mavo_base::json::Value args;
};
struct ToolExecutionUpdate {
    std::string tool_call_id;
    std::string tool_name;
    mavo_base::json::Value args;
    mavo_base::json::Value partial_result;
};
// `result` is {"content": result text, "details": details}; `stopped`: the
// user stopped the call while it ran (its result says so).
struct ToolExecutionEnd {
    std::string tool_call_id;
    std::string tool_name;
    mavo_base::json::Value result;
    bool is_error = false;
    bool stopped = false;
};
struct ToolCallStart {
    std::string tool_call_id;
    std::string tool_name;
};
struct ToolCallChunk {
    std::string tool_call_id;
    std::string delta;
};
struct ToolCallEnd {
    std::string tool_call_id;
    mavo_base::json::Value args;
    bool is_error = false;
};
}  // namespace events

// What the agent reports while it works. A self-contained value: copies share
// nothing.
struct AgentEvent {
    using AgentStart = events::AgentStart;
    using AgentEnd = events::AgentEnd;
    using TurnStart = events::TurnStart;
    using TurnEnd = events::TurnEnd;
    using MessageStart = events::MessageStart;
    using MessageUpdate = events::MessageUpdate;
    using MessageEnd = events::MessageEnd;
    using ToolExecutionStart = events::ToolExecutionStart;
    using ToolExecutionUpdate = events::ToolExecutionUpdate;
    using ToolExecutionEnd = events::ToolExecutionEnd;
    using ToolCallStart = events::ToolCallStart;
    using ToolCallChunk = events::ToolCallChunk;
    using ToolCallEnd = events::ToolCallEnd;

    using Variant = std::variant<AgentStart, AgentEnd, TurnStart, TurnEnd, MessageStart, MessageUpdate, MessageEnd,
                                 ToolExecutionStart, ToolExecutionUpdate, ToolExecutionEnd, ToolCallStart,
                                 ToolCallChunk, ToolCallEnd>;
    Variant value;

    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, AgentEvent>)
    AgentEvent(T&& v) : value(std::forward<T>(v)) {}

    template <class T> bool is() const { return std::holds_alternative<T>(value); }
    template <class T> const T* get_if() const { return std::get_if<T>(&value); }
    template <class T> T* get_if() { return std::get_if<T>(&value); }

    // The variant's name: "AgentStart" ... "ToolCallEnd".
    std::string_view name() const;
};

// The receiving end of one subscription. Yields events in push order, then
// nothing once its queue has left the stream (or the stream is gone) and
// every queued event has been taken. Dropping it closes the queue; the stream
// notices at its next push.
class EventReceiver {
public:
    explicit EventReceiver(mavo_base::runtime::BoundedChannel<AgentEvent> queue);
    EventReceiver(EventReceiver&&) noexcept = default;
    EventReceiver& operator=(EventReceiver&&) noexcept = default;
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;
    ~EventReceiver();

    mavo_base::runtime::Task<std::optional<AgentEvent>> recv();
    // An event already queued, without waiting.
    std::optional<AgentEvent> try_recv();

private:
    struct Closer;
    std::shared_ptr<Closer> closer_;
};

// A broadcast of agent events: a shared handle (copies refer to the same
// stream). Each subscriber has its own bounded queue; a push never waits, and
// a subscriber whose queue is full or whose receiver is gone is dropped.
// A lossless subscriber is dropped only when its receiver is gone: while its
// queue is full, a delta that continues the delta at the queue's tail (the
// same tool call's argument text, the same text or thinking block) is joined
// to it, and any other event is queued past the bound. Its backlog therefore
// grows with the run's blocks, turns and tools, never with its deltas.
class EventStream {
public:
    static constexpr std::size_t kBuffer = 4096;

    // Takes the next number of the process-wide counter.
    EventStream();
    // A stream with another queue capacity (tests).
    explicit EventStream(std::size_t buffer);

    std::uint64_t number() const;
    // A new queue; only events pushed after this call reach it.
    EventReceiver subscribe() const;
    // A new lossless queue (above); only events pushed after this call reach it.
    EventReceiver subscribe_lossless() const;
    // Copies the event into every subscriber's queue without waiting.
    void push(AgentEvent event) const;
    std::size_t subscriber_count() const;

private:
    EventReceiver add_subscriber(bool lossless) const;

    struct Shared;
    std::shared_ptr<Shared> s_;
};

// Folds `next` into `last` when both are deltas of the same block, in push
// order (last's text first); false, with both untouched, otherwise.
bool join_delta(AgentEvent& last, AgentEvent& next);

}  // namespace mavo_ai_agent

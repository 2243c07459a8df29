/*
 * Hands each agent event to every subscriber through a bounded queue of its own. Copies of a
 * stream share one state, and its mutex guards the subscriber list while a push goes through it. A
 * plain subscriber whose queue is full is cut off, while a lossless one may have neighbouring
 * deltas joined through `join_delta`. Closing works from both ends: a dropped receiver closes its
 * queue and leaves the list at the next push, and the last stream handle closes all queues still
 * listed.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mavo_ai_agent/stream.hpp"

#include <atomic>
#include <mutex>

#include <mavo_base/log/log.hpp>

namespace mavo_ai_agent {

namespace rt = mavo_base::runtime;

namespace {
constexpr std::string_view kStreamLog = "mavo_ai_agent::stream";
// Shared by all streams in the process, so that log lines of different streams can be told apart;
// atomic because streams may be made on several threads.
std::atomic<std::uint64_t> g_next_stream_number{0};
}  // namespace

// The table is indexed by the variant's position, so it must keep the order of the event
// alternatives. A new event type needs its name at the same place.
std::string_view AgentEvent::name() const {
    static constexpr std::string_view names[] = {
        "AgentStart",         "AgentEnd",      "TurnStart",       "TurnEnd",
        "MessageStart",       "MessageUpdate", "MessageEnd",      "ToolExecutionStart",
        "ToolExecutionUpdate", "ToolExecutionEnd", "ToolCallStart", "ToolCallChunk",
        "ToolCallEnd"};
    return names[value.index()];
}

// ---------------------------------------------------------------------------

// Closes the queue when the receiver goes. Built in place: a copy would
// share the queue and close it when dropped.
struct EventReceiver::Closer {
    explicit Closer(rt::BoundedChannel<AgentEvent> q) : queue(std::move(q)) {}
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    // `push` finds the queue closed from here on and drops the subscriber.
    ~Closer() { queue.close(); }
    rt::BoundedChannel<AgentEvent> queue;
};

EventReceiver::EventReceiver(rt::BoundedChannel<AgentEvent> queue)
    : closer_(std::make_shared<Closer>(std::move(queue))) {}

EventReceiver::~EventReceiver() = default;

rt::Task<std::optional<AgentEvent>> EventReceiver::recv() {
    if (!closer_) co_return std::nullopt;
    // The local copy keeps the queue open while this coroutine is suspended, even if the receiver
    // itself is destroyed in the meantime.
    auto closer = closer_;
    auto item = co_await closer->queue.recv();
    if (!item) co_return std::nullopt;
    co_return std::move(*item);
}

// Never waits. An empty queue and an ended one both come back as nullopt, so a caller that must
// tell them apart needs `recv`.
std::optional<AgentEvent> EventReceiver::try_recv() {
    if (!closer_) return std::nullopt;
    auto item = closer_->queue.try_recv();
    if (!item) return std::nullopt;
    return std::move(*item);
}

// ---------------------------------------------------------------------------

namespace {

// The deltas a stream event may carry, by kind; null for other events.
template <class Delta>
Delta* delta_of(mavo_ai_llm::StreamEvent& e) {
    return std::get_if<Delta>(&e.value);
}

template <class Delta>
bool join_stream_delta(mavo_ai_llm::StreamEvent& last, mavo_ai_llm::StreamEvent& next) {
    auto* a = delta_of<Delta>(last);
    auto* b = delta_of<Delta>(next);
    // Both events must be deltas of the same kind for the same content block. The check comes
    // before any change, so a refusal leaves both as they were.
    if (!a || !b || a->content_index != b->content_index) return false;
    a->delta += b->delta;
    // The later snapshot of the reply describes the joined delta's end.
    a->partial = std::move(b->partial);
    return true;
}

}  // namespace

// Joins `next` onto `last` if nothing but text would grow: "Hel" and "lo" of block 0 become
// "Hello". On true `next` has been used up and must not be sent; on false both stay apart and
// untouched.
bool join_delta(AgentEvent& last, AgentEvent& next) {
    if (auto* a = last.get_if<events::ToolCallChunk>()) {
        auto* b = next.get_if<events::ToolCallChunk>();
        // Chunks are joined only within one call, or the argument text of two calls would mix.
        if (!b || a->tool_call_id != b->tool_call_id) return false;
        a->delta += b->delta;
        return true;
    }
    auto* a = last.get_if<events::MessageUpdate>();
    auto* b = next.get_if<events::MessageUpdate>();
    if (!a || !b) return false;
    using SE = mavo_ai_llm::StreamEvent;
    // At most one of the three can succeed, since each event holds a single kind; the others
    // return false without effect.
    return join_stream_delta<SE::TextDelta>(a->assistant_event, b->assistant_event) ||
           join_stream_delta<SE::ThinkingDelta>(a->assistant_event, b->assistant_event) ||
           join_stream_delta<SE::ToolCallDelta>(a->assistant_event, b->assistant_event);
}

struct EventStream::Shared {
    struct Subscriber {
        rt::BoundedChannel<AgentEvent> queue;
        bool lossless = false;
    };
    std::uint64_t number = 0;
    std::size_t buffer = kBuffer;
    mutable std::mutex mu;
    std::vector<Subscriber> subscribers;
    bool ended = false;

    // The last handle gone: every receiver sees the end after its queue.
    ~Shared() {
        for (auto& sub : subscribers) sub.queue.close();
    }
};

EventStream::EventStream() : EventStream(kBuffer) {}

EventStream::EventStream(std::size_t buffer) : s_(std::make_shared<Shared>()) {
    s_->number = g_next_stream_number.fetch_add(1);
    s_->buffer = buffer;
}

std::uint64_t EventStream::number() const { return s_->number; }

std::size_t EventStream::subscriber_count() const {
    std::lock_guard lk(s_->mu);
    return s_->subscribers.size();
}

EventReceiver EventStream::subscribe() const { return add_subscriber(false); }

EventReceiver EventStream::subscribe_lossless() const { return add_subscriber(true); }

EventReceiver EventStream::add_subscriber(bool lossless) const {
    // This object is a handle: the copy put in the list and the one given to the receiver share
    // one queue. A subscriber gets only events pushed after it was added.
    rt::BoundedChannel<AgentEvent> queue(s_->buffer);
    {
        std::lock_guard lk(s_->mu);
        std::size_t index = s_->subscribers.size();
        s_->subscribers.push_back(Shared::Subscriber{queue, lossless});
        MAVO_LOG_INFO(kStreamLog, "[EventStream#{}] subscriber[{}] added, total={}", s_->number, index,
                      s_->subscribers.size());
    }
    return EventReceiver(std::move(queue));
}

void EventStream::push(AgentEvent event) const {
    std::uint64_t number;
    {
        std::lock_guard lk(s_->mu);
        number = s_->number;
    }
    MAVO_LOG_INFO(kStreamLog, "[EventStream#{}] push() called", number);

    // Held for the whole broadcast, so events pushed from several threads reach every subscriber
    // in the same order and nobody joins halfway through.
    std::lock_guard lk(s_->mu);
    if (s_->ended) {
        MAVO_LOG_INFO(kStreamLog, "[EventStream#{}] push() skipped - stream ended", number);
        return;
    }
    const std::size_t n = s_->subscribers.size();
    MAVO_LOG_INFO(kStreamLog, "[EventStream#{}] broadcast to {} subscribers", number, n);

    // Survivors are moved here in their old order and then replace the list. The subscriber
    // numbers in the log are therefore positions, which shift once someone leaves.
    std::vector<Shared::Subscriber> kept;
    kept.reserve(n);
    std::optional<std::size_t> failed_index;
    for (std::size_t i = 0; i < n; ++i) {
        auto& sub = s_->subscribers[i];
        auto& queue = sub.queue;
        const bool found_closed = queue.is_closed();
        // Starts as a failure, so a queue already found closed goes down the same path as a
        // refused send.
        std::expected<void, rt::TrySendError> sent = std::unexpected(rt::TrySendError::closed);
        if (!found_closed) {
            // The last subscriber may take the event itself: no copy left to make.
            if (sub.lossless)
                sent = queue.send_or_join(i + 1 == n ? std::move(event) : AgentEvent(event), join_delta);
            else
                sent = queue.try_send(event);
        }
        if (sent) {
            kept.push_back(std::move(sub));
            continue;
        }
        // Keeps the last failure only; earlier ones have their own warning below.
        failed_index = i;
        MAVO_LOG_WARN(kStreamLog, "[EventStream#{}] try_send failed for subscriber[{}], is_closed={}, error={}", number,
                      i, found_closed, sent.error() == rt::TrySendError::full ? "Full(..)" : "Closed(..)");
        // Its receiver takes what is queued, then sees the end.
        queue.close();
    }
    s_->subscribers = std::move(kept);
    const std::size_t remaining = s_->subscribers.size();
    if (remaining != n) {
        MAVO_LOG_WARN(kStreamLog, "[EventStream#{}] subscribers changed: {} -> {}, failed_index={}", number, n,
                      remaining, failed_index ? "Some(" + std::to_string(*failed_index) + ")" : std::string("None"));
    }
    MAVO_LOG_INFO(kStreamLog, "[EventStream#{}] broadcast done, remaining subscribers: {}", number, remaining);
    MAVO_LOG_INFO(kStreamLog, "[EventStream#{}] push() done", number);
}

}  // namespace mavo_ai_agent

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mavo_ai_agent/stream.hpp"

#include <atomic>
#include <mutex>

#include <mavo_base/log/log.hpp>

namespace mavo_ai_agent {

namespace rt = mavo_base::runtime;

namespace {
constexpr std::string_view kTarget = "mavo_ai_agent::stream";
std::atomic<std::uint64_t> g_next_stream_number{0};
}  // namespace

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
    ~Closer() { queue.close(); }
    rt::BoundedChannel<AgentEvent> queue;
};

EventReceiver::EventReceiver(rt::BoundedChannel<AgentEvent> queue)
    : closer_(std::make_shared<Closer>(std::move(queue))) {}

EventReceiver::~EventReceiver() = default;

rt::Task<std::optional<AgentEvent>> EventReceiver::recv() {
    if (!closer_) co_return std::nullopt;
    auto closer = closer_;
    auto item = co_await closer->queue.recv();
    if (!item) co_return std::nullopt;
    co_return std::move(*item);
}

std::optional<AgentEvent> EventReceiver::try_recv() {
    if (!closer_) return std::nullopt;
    auto item = closer_->queue.try_recv();
    if (!item) return std::nullopt;
    return std::move(*item);
}

// ---------------------------------------------------------------------------

struct EventStream::Shared {
    std::uint64_t number = 0;
    std::size_t buffer = kBuffer;
    mutable std::mutex mu;
    std::vector<rt::BoundedChannel<AgentEvent>> subscribers;
    bool ended = false;

    // The last handle gone: every receiver sees the end after its queue.
    ~Shared() {
        for (auto& q : subscribers) q.close();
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

EventReceiver EventStream::subscribe() const {
    rt::BoundedChannel<AgentEvent> queue(s_->buffer);
    {
        std::lock_guard lk(s_->mu);
        std::size_t index = s_->subscribers.size();
        s_->subscribers.push_back(queue);
        MAVO_LOG_INFO(kTarget, "[EventStream#{}] subscriber[{}] added, total={}", s_->number, index,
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
    MAVO_LOG_INFO(kTarget, "[EventStream#{}] push() called", number);

    std::lock_guard lk(s_->mu);
    if (s_->ended) {
        MAVO_LOG_INFO(kTarget, "[EventStream#{}] push() skipped - stream ended", number);
        return;
    }
    const std::size_t n = s_->subscribers.size();
    MAVO_LOG_INFO(kTarget, "[EventStream#{}] broadcast to {} subscribers", number, n);

    std::vector<rt::BoundedChannel<AgentEvent>> kept;
    kept.reserve(n);
    std::optional<std::size_t> failed_index;
    for (std::size_t i = 0; i < n; ++i) {
        auto& queue = s_->subscribers[i];
        const bool found_closed = queue.is_closed();
        std::expected<void, rt::TrySendError> sent = std::unexpected(rt::TrySendError::closed);
        if (!found_closed) sent = queue.try_send(event);
        if (sent) {
            kept.push_back(std::move(queue));
            continue;
        }
        failed_index = i;
        MAVO_LOG_WARN(kTarget, "[EventStream#{}] try_send failed for subscriber[{}], is_closed={}, error={}", number,
                      i, found_closed, sent.error() == rt::TrySendError::full ? "Full(..)" : "Closed(..)");
        // Its receiver takes what is queued, then sees the end.
        queue.close();
    }
    s_->subscribers = std::move(kept);
    const std::size_t remaining = s_->subscribers.size();
    if (remaining != n) {
        MAVO_LOG_WARN(kTarget, "[EventStream#{}] subscribers changed: {} -> {}, failed_index={}", number, n,
                      remaining, failed_index ? "Some(" + std::to_string(*failed_index) + ")" : std::string("None"));
    }
    MAVO_LOG_INFO(kTarget, "[EventStream#{}] broadcast done, remaining subscribers: {}", number, remaining);
    MAVO_LOG_INFO(kTarget, "[EventStream#{}] push() done", number);
}

}  // namespace mavo_ai_agent

#pragma once
// Channels between tasks: bounded (senders wait for room), unbounded (sending
// never waits) and one-shot. Any number of senders and receivers; both sides
// are served in arrival order. After close(), receivers still get the items
// already queued, then ChannelError::closed.

#include "mavo_base/runtime/detail/waiter.hpp"

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace mavo_base::runtime {

enum class ChannelError { closed };
enum class TrySendError { full, closed };
enum class TryRecvError { empty, closed };

inline std::string_view to_string(ChannelError) noexcept { return "channel closed"; }
inline std::string_view to_string(TrySendError e) noexcept {
    return e == TrySendError::full ? "channel full" : "channel closed";
}
inline std::string_view to_string(TryRecvError e) noexcept {
    return e == TryRecvError::empty ? "channel empty" : "channel closed";
}

namespace detail {

template <typename T>
struct Slot {
    std::optional<T> item;
    bool closed = false;
};

template <typename T>
class ChannelState {
public:
    using WPtr = WaiterPtr<Slot<T>>;

    explicit ChannelState(std::size_t cap) : cap_(cap) {
        if (cap == 0) throw std::invalid_argument("channel capacity must be at least 1");
    }

    // Sends without waiting. On failure v is left untouched.
    std::expected<void, TrySendError> try_send(T& v) {
        WPtr r;
        {
            std::lock_guard lk(mu_);
            if (closed_) return std::unexpected(TrySendError::closed);
            if (!receivers_.empty()) {
                r = pop(receivers_);
                r->extra.item.emplace(std::move(v));
            } else if (items_.size() < cap_) {
                items_.push_back(std::move(v));
                return {};
            } else {
                return std::unexpected(TrySendError::full);
            }
        }
        r->resume({});
        return {};
    }

    // Sends without waiting and without failing for want of room: while the
    // channel is full, `join(last, v)` may fold v into the last queued item
    // (true when it did); otherwise v is queued past the capacity. Fails only
    // when closed, leaving v untouched.
    template <class Join>
    std::expected<void, TrySendError> send_or_join(T& v, Join& join) {
        WPtr r;
        {
            std::lock_guard lk(mu_);
            if (closed_) return std::unexpected(TrySendError::closed);
            if (!receivers_.empty()) {
                r = pop(receivers_);
                r->extra.item.emplace(std::move(v));
            } else {
                if (items_.size() < cap_ || items_.empty() || !join(items_.back(), v)) items_.push_back(std::move(v));
                return {};
            }
        }
        r->resume({});
        return {};
    }

    Task<std::expected<void, ChannelError>> send(std::shared_ptr<ChannelState> self, T v) {
        auto r = try_send(v);
        if (r) co_return std::expected<void, ChannelError>{};
        if (r.error() == TrySendError::closed) co_return std::unexpected(ChannelError::closed);
        auto w = std::make_shared<Waiter<Slot<T>>>();
        w->extra.item.emplace(std::move(v));
        auto enqueue = [self](const WPtr& w) {
                std::unique_lock lk(self->mu_);
                if (self->closed_) {
                    w->extra.closed = true;
                } else if (!self->receivers_.empty()) {
                    auto rc = pop(self->receivers_);
                    rc->extra.item = std::move(w->extra.item);
                    lk.unlock();
                    rc->resume({});
                } else if (self->items_.size() < self->cap_ && self->senders_.empty()) {
                    self->items_.push_back(std::move(*w->extra.item));
                } else {
                    w->queued = true;
                    self->senders_.push_back(w);
                    return;
                }
                if (lk.owns_lock()) lk.unlock();
                w->resume({});
            };
        auto cancel = [self](const WPtr& w) {
                std::lock_guard lk(self->mu_);
                return unlink(self->senders_, w);
            };
        // Named, not passed as temporaries: g++ 12 destroys lambda temporaries
        // given to a coroutine call inside co_await twice.
        co_await park(w, enqueue, cancel);
        if (w->extra.closed) co_return std::unexpected(ChannelError::closed);
        co_return std::expected<void, ChannelError>{};
    }

    std::expected<T, TryRecvError> try_recv() {
        WPtr s;
        std::optional<T> out;
        {
            std::lock_guard lk(mu_);
            if (items_.empty()) {
                return std::unexpected(closed_ ? TryRecvError::closed : TryRecvError::empty);
            }
            out.emplace(std::move(items_.front()));
            items_.pop_front();
            if (!senders_.empty()) {
                // Room opened: the oldest waiting sender's item moves in.
                s = pop(senders_);
                items_.push_back(std::move(*s->extra.item));
                s->extra.item.reset();
            }
        }
        if (s) s->resume({});
        return std::move(*out);
    }

    Task<std::expected<T, ChannelError>> recv(std::shared_ptr<ChannelState> self) {
        {
            auto r = try_recv();
            if (r) co_return std::move(*r);
            if (r.error() == TryRecvError::closed) co_return std::unexpected(ChannelError::closed);
        }
        auto w = std::make_shared<Waiter<Slot<T>>>();
        auto enqueue = [self](const WPtr& w) {
                WPtr s;
                {
                    std::lock_guard lk(self->mu_);
                    if (!self->items_.empty()) {
                        w->extra.item.emplace(std::move(self->items_.front()));
                        self->items_.pop_front();
                        if (!self->senders_.empty()) {
                            s = pop(self->senders_);
                            self->items_.push_back(std::move(*s->extra.item));
                            s->extra.item.reset();
                        }
                    } else if (self->closed_) {
                        w->extra.closed = true;
                    } else {
                        w->queued = true;
                        self->receivers_.push_back(w);
                        return;
                    }
                }
                if (s) s->resume({});
                w->resume({});
            };
        auto cancel = [self](const WPtr& w) {
                std::lock_guard lk(self->mu_);
                return unlink(self->receivers_, w);
            };
        // Named, not passed as temporaries: g++ 12 destroys lambda temporaries
        // given to a coroutine call inside co_await twice.
        co_await park(w, enqueue, cancel);
        if (w->extra.item) co_return std::move(*w->extra.item);
        co_return std::unexpected(ChannelError::closed);
    }

    void close() {
        std::deque<WPtr> rs, ss;
        {
            std::lock_guard lk(mu_);
            if (closed_) return;
            closed_ = true;
            rs.swap(receivers_);
            ss.swap(senders_);
            for (auto& w : rs) w->queued = false, w->extra.closed = true;
            for (auto& w : ss) w->queued = false, w->extra.closed = true, w->extra.item.reset();
        }
        for (auto& w : rs) w->resume({});
        for (auto& w : ss) w->resume({});
    }

    bool closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lk(mu_);
        return items_.size();
    }
    std::size_t capacity() const { return cap_; }

private:
    static WPtr pop(std::deque<WPtr>& q) {
        WPtr w = std::move(q.front());
        q.pop_front();
        w->queued = false;
        return w;
    }
    static bool unlink(std::deque<WPtr>& q, const WPtr& w) {
        if (!w->queued) return false;
        for (auto it = q.begin(); it != q.end(); ++it) {
            if (*it == w) {
                q.erase(it);
                break;
            }
        }
        w->queued = false;
        return true;
    }

    mutable std::mutex mu_;
    const std::size_t cap_;
    bool closed_ = false;
    std::deque<T> items_;
    std::deque<WPtr> receivers_;  // waiting only while items_ is empty
    std::deque<WPtr> senders_;    // waiting only while items_ is full
};

}  // namespace detail

// A channel holding at most `capacity` items. Copies share the channel.
template <typename T>
class BoundedChannel {
public:
    explicit BoundedChannel(std::size_t capacity) : s_(std::make_shared<detail::ChannelState<T>>(capacity)) {}

    // Full when there is no room, closed once close() was called. On failure
    // the value is not consumed.
    std::expected<void, TrySendError> try_send(T&& v) { return s_->try_send(v); }
    std::expected<void, TrySendError> try_send(const T& v) {
        T copy(v);
        return s_->try_send(copy);
    }
    // Never waits and never fails for want of room: while the channel is
    // full, `join(last, v)` may fold v into the last queued item (returning
    // true when it did), else v goes in past the capacity. For a producer
    // that must not wait and whose items can be merged; only closed fails.
    template <class Join>
    std::expected<void, TrySendError> send_or_join(T&& v, Join join) { return s_->send_or_join(v, join); }
    // Waits for room. Fails with closed if the channel is (or gets) closed
    // before the item went in; the item is then dropped.
    Task<std::expected<void, ChannelError>> send(T v) { return s_->send(s_, std::move(v)); }
    // Waits for an item; closed once the channel is closed and drained.
    Task<std::expected<T, ChannelError>> recv() { return s_->recv(s_); }
    std::expected<T, TryRecvError> try_recv() { return s_->try_recv(); }
    void close() { s_->close(); }
    bool is_closed() const { return s_->closed(); }
    std::size_t size() const { return s_->size(); }
    std::size_t capacity() const { return s_->capacity(); }

private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

// A channel without a bound: send never waits.
template <typename T>
class UnboundedChannel {
public:
    UnboundedChannel() : s_(std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max())) {}

    std::expected<void, ChannelError> send(T v) {
        if (s_->try_send(v)) return {};
        return std::unexpected(ChannelError::closed);
    }
    Task<std::expected<T, ChannelError>> recv() { return s_->recv(s_); }
    std::expected<T, TryRecvError> try_recv() { return s_->try_recv(); }
    void close() { s_->close(); }
    bool is_closed() const { return s_->closed(); }
    std::size_t size() const { return s_->size(); }

private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

// One value, once. Dropping the sender without sending, or the receiver,
// closes the channel.
template <typename T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& o) noexcept {
        if (this != &o) {
            if (s_) s_->close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneShotSender() {
        if (s_) s_->close();
    }
    // False when the receiver is gone or a value was already sent.
    bool send(T v) {
        if (!s_) return false;
        bool ok = s_->try_send(v).has_value();
        s_->close();
        s_.reset();
        return ok;
    }

private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
        if (this != &o) {
            if (s_) s_->close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneShotReceiver() {
        if (s_) s_->close();
    }
    // The value, or closed when the sender went away without sending.
    Task<std::expected<T, ChannelError>> recv() { return s_->recv(s_); }
    std::expected<T, TryRecvError> try_recv() { return s_->try_recv(); }

private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::ChannelState<T>>(1);
    return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace mavo_base::runtime

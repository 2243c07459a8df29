/*
 * Gives coroutines a mutex and a reader-writer lock that suspend the caller instead of blocking
 * its thread. Each lock keeps a shared State in which a briefly held std::mutex protects the flags
 * and a first-in first-out queue of waiters. A caller first tries to take the lock at once, and
 * otherwise parks a waiter with an enqueue and a cancel function. Release hands ownership to
 * queued waiters before waking them, so a woken coroutine already holds the lock and only has to
 * wrap it in a guard.
 */
#include "mavo_base/runtime/async_mutex.hpp"

#include "mavo_base/runtime/detail/waiter.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

namespace mavo_base::runtime {

using detail::Waiter;
using detail::WaiterPtr;

namespace {
struct NoExtra {};

// Removal for the cancel path, called with the lock's mu held. The queued flag settles the race
// with a grant: a waiter that was already granted has it false, so this returns false and the
// grant stands.
template <typename Q, typename W>
bool unlink(Q& q, const W& w) {
    if (!w->queued) return false;
    auto it = std::find(q.begin(), q.end(), w);
    if (it != q.end()) q.erase(it);
    w->queued = false;
    return true;
}
}  // namespace

// ---- AsyncMutex ----

struct AsyncMutex::State {
    mutable std::mutex mu;
    bool locked = false;
    std::deque<WaiterPtr<NoExtra>> queue;

    void release() {
        WaiterPtr<NoExtra> next;
        {
            std::lock_guard lk(mu);
            if (queue.empty()) {
                locked = false;
                return;
            }
            // Hand the lock straight to the oldest waiter; it stays locked.
            next = std::move(queue.front());
            queue.pop_front();
            next->queued = false;
        }
        // Resumed after mu is dropped, so that code run from here may take mu again; std::mutex is
        // not recursive.
        next->resume({});
    }
};

AsyncMutex::AsyncMutex() : s_(std::make_shared<State>()) {}

void AsyncMutex::Guard::unlock() noexcept {
    // Moving s_ out empties the guard, so a second unlock does nothing, and the local s keeps
    // State alive until release returns.
    if (auto s = std::move(s_)) s->release();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lk(s_->mu);
    if (s_->locked) return std::nullopt;
    s_->locked = true;
    return Guard(s_);
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lk(s_->mu);
    return s_->queue.size();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto g = try_lock()) co_return std::move(*g);
    // The coroutine holds its own reference to State, so nothing after the suspension goes through
    // this.
    auto s = s_;
    auto w = std::make_shared<Waiter<NoExtra>>();
    auto enqueue = [s](const WaiterPtr<NoExtra>& w) {
        std::unique_lock lk(s->mu);
        // The holder may have released since try_lock failed; queueing without looking again could
        // then wait for a release that never comes.
        if (!s->locked) {
            s->locked = true;
            lk.unlock();
            w->resume({});
            return;
        }
        w->queued = true;
        s->queue.push_back(w);
    };
    auto cancel = [s](const WaiterPtr<NoExtra>& w) {
        std::lock_guard lk(s->mu);
        return unlink(s->queue, w);
    };
    co_await detail::park(w, enqueue, cancel);
    co_return Guard(s);
}

// ---- AsyncRwLock ----

struct AsyncRwLock::State {
    mutable std::mutex mu;
    // While writer is true, readers is 0; the grant and try paths both keep to this.
    std::size_t readers = 0;
    bool writer = false;
    std::deque<WaiterPtr<bool>> queue;  // extra: true for a writer

    // Under mu: hands the lock to the waiters at the head that may now hold
    // it; returns them so they are resumed outside the mutex.
    std::vector<WaiterPtr<bool>> grant_locked() {
        std::vector<WaiterPtr<bool>> out;
        // Take the queue R R W R with the lock free: both readers are granted and the loop stops
        // at W because readers is 2. The second release_read brings readers to 0 and grants W
        // alone, and release_write then lets in the last R.
        while (!queue.empty()) {
            auto& w = queue.front();
            if (w->extra) {
                if (writer || readers > 0) break;
                writer = true;
            } else {
                if (writer) break;
                ++readers;
            }
            w->queued = false;
            out.push_back(std::move(w));
            queue.pop_front();
            if (writer) break;
        }
        return out;
    }

    static void resume_all(std::vector<WaiterPtr<bool>>& ws) {
        for (auto& w : ws) w->resume({});
    }

    void release_read() {
        std::vector<WaiterPtr<bool>> ws;
        {
            std::lock_guard lk(mu);
            --readers;
            ws = grant_locked();
        }
        resume_all(ws);
    }

    void release_write() {
        std::vector<WaiterPtr<bool>> ws;
        {
            std::lock_guard lk(mu);
            writer = false;
            ws = grant_locked();
        }
        resume_all(ws);
    }

    Task<void> wait(std::shared_ptr<State> s, bool as_writer) {
        auto w = std::make_shared<Waiter<bool>>();
        w->extra = as_writer;
        auto enqueue = [s](const WaiterPtr<bool>& w) {
                std::vector<WaiterPtr<bool>> ws;
                {
                    std::lock_guard lk(s->mu);
                    w->queued = true;
                    s->queue.push_back(w);
                    // Run after the push because the lock may have come free since the try call
                    // failed; the new waiter can then be granted here, in its turn.
                    ws = s->grant_locked();
                }
                resume_all(ws);
            };
        auto cancel = [s](const WaiterPtr<bool>& w) {
                std::vector<WaiterPtr<bool>> ws;
                bool removed;
                {
                    std::lock_guard lk(s->mu);
                    removed = unlink(s->queue, w);
                    // A writer leaving the head may let the readers behind it in.
                    if (removed) ws = s->grant_locked();
                }
                resume_all(ws);
                return removed;
            };
        // Named, not passed as temporaries: g++ 12 destroys lambda temporaries
        // given to a coroutine call inside co_await twice.
        co_await detail::park(w, enqueue, cancel);
    }
};

AsyncRwLock::AsyncRwLock() : s_(std::make_shared<State>()) {}

void AsyncRwLock::ReadGuard::unlock() noexcept {
    if (auto s = std::move(s_)) s->release_read();
}

void AsyncRwLock::WriteGuard::unlock() noexcept {
    if (auto s = std::move(s_)) s->release_write();
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
    std::lock_guard lk(s_->mu);
    // A reader also gives way to a non-empty queue, so a steady flow of readers cannot keep
    // overtaking a waiting writer.
    if (s_->writer || !s_->queue.empty()) return std::nullopt;
    ++s_->readers;
    return ReadGuard(s_);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
    std::lock_guard lk(s_->mu);
    if (s_->writer || s_->readers > 0 || !s_->queue.empty()) return std::nullopt;
    s_->writer = true;
    return WriteGuard(s_);
}

std::size_t AsyncRwLock::waiting() const {
    std::lock_guard lk(s_->mu);
    return s_->queue.size();
}

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
    if (auto g = try_read()) co_return std::move(*g);
    co_await s_->wait(s_, false);
    co_return ReadGuard(s_);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
    if (auto g = try_write()) co_return std::move(*g);
    co_await s_->wait(s_, true);
    co_return WriteGuard(s_);
}

}  // namespace mavo_base::runtime

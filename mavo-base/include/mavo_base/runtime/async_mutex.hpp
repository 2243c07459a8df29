#pragma once
// First-come-first-served locks that may be held across co_await.
//
// Waiters are served strictly in arrival order. A waiter whose operation is
// cancelled (see with_cancel) leaves the queue; if the lock had already been
// handed to it, the hand-over stands and the guard is returned (dropping the
// guard passes the lock on), so no wake-up is ever lost.

#include "mavo_base/runtime/executor.hpp"

#include <memory>
#include <optional>

namespace mavo_base::runtime {

class AsyncMutex {
    struct State;

public:
    // Holds the lock until destroyed or unlock() is called.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : s_(std::move(o.s_)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                s_ = std::move(o.s_);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock() noexcept;
        explicit operator bool() const noexcept { return s_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
        std::shared_ptr<State> s_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock. Throws system_error(operation_aborted) if the
    // awaiting operation is cancelled before the lock was handed over.
    Task<Guard> lock();
    std::optional<Guard> try_lock();
    // Tasks currently queued (for diagnostics and tests).
    std::size_t waiting() const;

private:
    std::shared_ptr<State> s_;
};

class AsyncRwLock {
    struct State;

public:
    class ReadGuard {
    public:
        ReadGuard() = default;
        ReadGuard(ReadGuard&& o) noexcept : s_(std::move(o.s_)) {}
        ReadGuard& operator=(ReadGuard&& o) noexcept {
            if (this != &o) {
                unlock();
                s_ = std::move(o.s_);
            }
            return *this;
        }
        ~ReadGuard() { unlock(); }
        void unlock() noexcept;
        explicit operator bool() const noexcept { return s_ != nullptr; }

    private:
        friend class AsyncRwLock;
        explicit ReadGuard(std::shared_ptr<State> s) : s_(std::move(s)) {}
        std::shared_ptr<State> s_;
    };

    class WriteGuard {
    public:
        WriteGuard() = default;
        WriteGuard(WriteGuard&& o) noexcept : s_(std::move(o.s_)) {}
        WriteGuard& operator=(WriteGuard&& o) noexcept {
            if (this != &o) {
                unlock();
                s_ = std::move(o.s_);
            }
            return *this;
        }
        ~WriteGuard() { unlock(); }
        void unlock() noexcept;
        explicit operator bool() const noexcept { return s_ != nullptr; }

    private:
        friend class AsyncRwLock;
        explicit WriteGuard(std::shared_ptr<State> s) : s_(std::move(s)) {}
        std::shared_ptr<State> s_;
    };

    AsyncRwLock();
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    // Readers share the lock; a writer holds it alone. Arrival order is kept:
    // a reader that arrives after a waiting writer waits behind it.
    Task<ReadGuard> read();
    Task<WriteGuard> write();
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();
    std::size_t waiting() const;

private:
    std::shared_ptr<State> s_;
};

}  // namespace mavo_base::runtime

#pragma once
// A value behind its own FIFO asynchronous lock. `lock()` gives an access
// that holds the lock until it goes away.

#include <memory>
#include <optional>
#include <utility>

#include "mavo_base/runtime/async_mutex.hpp"
#include "mavo_base/runtime/executor.hpp"

namespace mavo_base::runtime {

template <class T>
class Locked {
public:
    class Access {
    public:
        T& operator*() { return *value_; }
        T* operator->() { return value_; }

    private:
        friend class Locked;
        Access(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
        AsyncMutex::Guard guard_;
        T* value_;
    };

    Locked() = default;
    explicit Locked(T v) : value_(std::move(v)) {}

    Task<Access> lock() { co_return Access(co_await mutex_.lock(), &value_); }
    // The access when the lock is free right now; nothing otherwise. For
    // readers that must never wait (a status poll).
    std::optional<Access> try_lock() {
        auto g = mutex_.try_lock();
        if (!g) return std::nullopt;
        return Access(std::move(*g), &value_);
    }
    // Tasks queued for the lock (for diagnostics and tests).
    std::size_t waiting() const { return mutex_.waiting(); }

private:
    AsyncMutex mutex_;
    T value_{};
};

}  // namespace mavo_base::runtime

#pragma once
// The asynchronous runtime as the application uses it: the process-wide
// executor on which every command runs as a coroutine, and values behind
// their own FIFO asynchronous lock (the application state's fields).

#include "mavo_base/runtime/async_mutex.hpp"
#include "mavo_base/runtime/executor.hpp"

namespace mavo_agent_lib::runtime {

using mavo_base::runtime::AsyncMutex;
using mavo_base::runtime::executor;
using mavo_base::runtime::Task;

// A value behind its own asynchronous lock.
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

private:
    AsyncMutex mutex_;
    T value_{};
};

}  // namespace mavo_agent_lib::runtime

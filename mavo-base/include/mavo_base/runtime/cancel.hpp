#pragma once
// Cancellation passed down explicitly: a token with an atomic flag, child
// tokens, callbacks, a bridge to asio cancellation slots, and with_cancel,
// which races any awaitable operation against the token.

#include "mavo_base/runtime/executor.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

namespace mavo_base::runtime {

// Why a raced wait did not produce its result.
enum class WaitError { cancelled, timed_out };

std::string_view to_string(WaitError e) noexcept;

class CancelToken {
    struct State;

public:
    // Keeps a callback registered; dropping it unregisters the callback (a
    // callback already running is not waited for).
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) {}
        Registration& operator=(Registration&& o) noexcept {
            if (this != &o) {
                reset();
                s_ = std::move(o.s_);
                id_ = o.id_;
            }
            return *this;
        }
        ~Registration() { reset(); }
        void reset() noexcept;

    private:
        friend class CancelToken;
        Registration(std::weak_ptr<State> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
        std::weak_ptr<State> s_;
        std::uint64_t id_ = 0;
    };

    CancelToken();

    // Sets the flag, runs the callbacks (in registration order) and cancels
    // every child token. Later calls do nothing.
    void cancel() const;
    bool is_cancelled() const noexcept;

    // A token cancelled together with this one; cancelling the child leaves
    // the parent alone.
    CancelToken child() const;

    // Runs fn once when the token is cancelled (at once, on the calling
    // thread, if it already is). fn runs on the thread that cancels.
    [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

    // Completes when the token is cancelled. Honours the awaiting
    // operation's own cancellation (then throws operation_aborted).
    Task<void> wait() const;

private:
    explicit CancelToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

// Connects a token to asio's per-operation cancellation: bind an asio
// operation to slot(), and cancelling the token emits a terminal cancellation
// on the executor given (where that operation runs).
class CancelSlotBridge {
public:
    CancelSlotBridge(const CancelToken& token, asio::any_io_executor ex);
    CancelSlotBridge(const CancelSlotBridge&) = delete;
    CancelSlotBridge& operator=(const CancelSlotBridge&) = delete;
    asio::cancellation_slot slot() { return signal_->slot(); }

private:
    std::shared_ptr<asio::cancellation_signal> signal_;
    CancelToken::Registration reg_;
};

namespace detail {

inline bool is_aborted(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace detail

// Runs op, racing it against the token. If the token fires first, op is
// cancelled (its pending wait leaves its queue) and the outcome is
// WaitError::cancelled. If op had already obtained its result (a lock granted,
// an item received) that result is kept, so nothing is lost. Exceptions of op
// other than its cancellation propagate.
//
// op runs on the caller's executor; T must be default-constructible.
template <typename T>
Task<std::expected<T, WaitError>> with_cancel(const CancelToken& token, Task<T> op) {
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    if (token.is_cancelled()) co_return std::unexpected(WaitError::cancelled);
    auto ex = co_await asio::this_coro::executor;
    if constexpr (std::is_void_v<T>) {
        auto group = make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                         asio::co_spawn(ex, token.wait(), asio::deferred));
        auto [order, e0, e1] = co_await group.async_wait(wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)e1;
        if (!e0) co_return std::expected<void, WaitError>{};
        if (detail::is_aborted(e0) && token.is_cancelled()) co_return std::unexpected(WaitError::cancelled);
        std::rethrow_exception(e0);
    } else {
        static_assert(std::is_default_constructible_v<T>, "with_cancel needs a default-constructible result");
        auto group = make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                         asio::co_spawn(ex, token.wait(), asio::deferred));
        auto [order, e0, r0, e1] = co_await group.async_wait(wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)e1;
        if (!e0) co_return std::move(r0);
        if (detail::is_aborted(e0) && token.is_cancelled()) co_return std::unexpected(WaitError::cancelled);
        std::rethrow_exception(e0);
    }
}

}  // namespace mavo_base::runtime

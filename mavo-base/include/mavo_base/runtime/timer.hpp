#pragma once
// Sleeping and time-outs on the runtime's steady clock.

#include "mavo_base/runtime/cancel.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace mavo_base::runtime {

// Suspends the calling task for d. Cancellable (throws operation_aborted).
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs op with a deadline. When d passes first, op is cancelled and the
// outcome is WaitError::timed_out; a result op had already obtained is kept.
template <typename T>
Task<std::expected<T, WaitError>> with_timeout(std::chrono::steady_clock::duration d, Task<T> op) {
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, d);
    if constexpr (std::is_void_v<T>) {
        auto group = make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                         timer.async_wait(asio::deferred));
        auto [order, e0, ec] = co_await group.async_wait(wait_for_one(), asio::use_awaitable);
        (void)order;
        if (!e0) co_return std::expected<void, WaitError>{};
        if (detail::is_aborted(e0) && !ec) co_return std::unexpected(WaitError::timed_out);
        std::rethrow_exception(e0);
    } else {
        static_assert(std::is_default_constructible_v<T>, "with_timeout needs a default-constructible result");
        auto group = make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                         timer.async_wait(asio::deferred));
        auto [order, e0, r0, ec] = co_await group.async_wait(wait_for_one(), asio::use_awaitable);
        (void)order;
        if (!e0) co_return std::move(r0);
        if (detail::is_aborted(e0) && !ec) co_return std::unexpected(WaitError::timed_out);
        std::rethrow_exception(e0);
    }
}

}  // namespace mavo_base::runtime

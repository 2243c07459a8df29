#pragma once

// Runs blocking file work on the runtime's blocking pool and resumes the
// caller on its own executor with the result.

#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mavo_base/runtime/executor.hpp"

namespace mavo_ai_core::config::detail {

// The hop goes through co_spawn so that Asio itself carries the result back;
// results that own memory (texts inside an error) arrive intact.
template <class F>
mavo_base::runtime::Task<std::invoke_result_t<F&>> on_blocking_pool(F fn) {
    using R = std::invoke_result_t<F&>;
    auto result = co_await boost::asio::co_spawn(
        mavo_base::runtime::blocking_pool(),
        [fn = std::move(fn)]() mutable -> mavo_base::runtime::Task<R> { co_return fn(); },
        boost::asio::use_awaitable);
    co_return result;
}

}  // namespace mavo_ai_core::config::detail

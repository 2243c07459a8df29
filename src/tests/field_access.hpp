#pragma once
// Reading and setting one field of the shared application state from a test,
// under the field's own lock.

#include "src/state/app_state.hpp"

#include "mavo_base/runtime/runtime.hpp"

namespace mavo_agent_lib::testing {

template <class T>
T copy_field(const Field<T>& f) {
    auto fn = [&]() -> mavo_base::runtime::Task<T> {
        auto v = co_await f->lock();
        co_return T(*v);
    };
    return mavo_base::runtime::block_on(fn());
}

template <class T>
void set_field(const Field<T>& f, T value) {
    auto fn = [&]() -> mavo_base::runtime::Task<void> {
        auto v = co_await f->lock();
        *v = std::move(value);
    };
    mavo_base::runtime::block_on(fn());
}

template <class T, class F>
void with_field(const Field<T>& f, F fn) {
    auto run = [&]() -> mavo_base::runtime::Task<void> {
        auto v = co_await f->lock();
        fn(*v);
    };
    mavo_base::runtime::block_on(run());
}

}  // namespace mavo_agent_lib::testing

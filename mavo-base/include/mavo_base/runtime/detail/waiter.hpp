#pragma once
// Parking of an awaiting task in a primitive's queue, with cancellation.
//
// A parked waiter is completed exactly once: either by its owner (a lock is
// granted, an item handed over, the token fired) or by the cancellation slot
// of the awaiting operation. Both paths decide under the owner's own mutex by
// looking at `queued`, so a grant and a cancel racing each other never both
// win: a waiter that was already granted ignores the cancel and the grant is
// kept, a cancelled waiter is unlinked and nothing is handed to it.

#include "mavo_base/runtime/executor.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <memory>

namespace mavo_base::runtime::detail {

using error_code = boost::system::error_code;

template <typename Extra>
struct Waiter {
    Extra extra{};
    bool queued = false;  // guarded by the owner's mutex
    // Posts the completion to the awaiting task's executor. Called once.
    std::function<void(error_code)> resume;
};

template <typename Extra>
using WaiterPtr = std::shared_ptr<Waiter<Extra>>;

// Parks the calling task.
//  enqueue(w): under the owner's mutex, either completes w at once (calling
//              w->resume) or links it (w->queued = true).
//  cancel(w):  under the owner's mutex, if w->queued: unlinks it and returns
//              true (the waiter then ends with operation_aborted).
// A cancelled waiter throws system_error(operation_aborted).
template <typename Extra, typename Enqueue, typename Cancel>
Task<void> park(WaiterPtr<Extra> w, Enqueue enqueue, Cancel cancel) {
    auto init = [&](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto ex = asio::get_associated_executor(handler, runtime::executor());
            auto hp = std::make_shared<decltype(handler)>(std::move(handler));
            w->resume = [hp, ex, slot](error_code ec) mutable {
                asio::post(ex, [hp, slot, ec]() mutable {
                    if (slot.is_connected()) slot.clear();
                    std::move(*hp)(ec);
                });
            };
            if (slot.is_connected()) {
                slot.assign([w, cancel](asio::cancellation_type) mutable {
                    if (cancel(w)) w->resume(asio::error::operation_aborted);
                });
            }
            enqueue(w);
        };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(init, asio::use_awaitable);
}

[[noreturn]] inline void throw_aborted() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace mavo_base::runtime::detail

/*
 * Implements a cancellation token that runs each registered callback at most once, with child
 * tokens, an awaitable wait and a bridge to asio cancellation. Cancelling sets a flag and then
 * takes the callbacks out of the state; registering after that runs the callback at once in the
 * caller. A child is a callback in its parent, so cancellation passes down and not up, and the two
 * refer to each other only weakly.
 */
#include "mavo_base/runtime/cancel.hpp"

#include "mavo_base/runtime/detail/waiter.hpp"
#include "mavo_base/runtime/timer.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace mavo_base::runtime {

std::string_view to_string(WaitError e) noexcept {
    switch (e) {
        case WaitError::cancelled: return "operation cancelled";
        case WaitError::timed_out: return "operation timed out";
    }
    return "operation interrupted";
}

struct CancelToken::State {
    std::atomic<bool> flag{false};
    std::mutex mu;
    // Ids start at 1 because add returns 0 for "not registered".
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // For a child: its registration in the parent, dropped with the child.
    std::weak_ptr<State> parent;
    std::uint64_t parent_reg = 0;

    ~State() {
        if (auto p = parent.lock()) {
            std::lock_guard lk(p->mu);
            p->callbacks.erase(parent_reg);
        }
    }

    void fire() {
        if (flag.exchange(true, std::memory_order_acq_rel)) return;
        std::map<std::uint64_t, std::function<void()>> cbs;
        {
            // Callbacks run outside mu, since they may call add or remove here, and dropping the
            // last reference to a child makes its destructor lock this mu.
            std::lock_guard lk(mu);
            cbs.swap(callbacks);
        }
        for (auto& [id, fn] : cbs) {
            (void)id;
            fn();
        }
    }

    // Registers fn unless already cancelled; returns 0 when it was not
    // registered (the caller runs it).
    std::uint64_t add(std::function<void()>& fn) {
        std::lock_guard lk(mu);
        // Checked under mu. As fire sets the flag before it locks mu, a callback is either stored
        // in time for the swap or refused here, so none is lost.
        if (flag.load(std::memory_order_acquire)) return 0;
        auto id = next_id++;
        callbacks.emplace(id, std::move(fn));
        return id;
    }

    bool remove(std::uint64_t id) {
        std::lock_guard lk(mu);
        return callbacks.erase(id) > 0;
    }
};

void CancelToken::Registration::reset() noexcept {
    // Finds nothing once fire has taken the callbacks out; a callback taken that way still runs.
    if (auto s = s_.lock()) s->remove(id_);
    s_.reset();
    id_ = 0;
}

CancelToken::CancelToken() : s_(std::make_shared<State>()) {}

void CancelToken::cancel() const { s_->fire(); }

bool CancelToken::is_cancelled() const noexcept { return s_->flag.load(std::memory_order_acquire); }

CancelToken::Registration CancelToken::on_cancel(std::function<void()> fn) const {
    auto id = s_->add(fn);
    // add moves fn only when it stores it, so fn is still callable here.
    if (id == 0) {
        fn();
        return {};
    }
    return Registration(s_, id);
}

CancelToken CancelToken::child() const {
    auto c = std::make_shared<State>();
    std::weak_ptr<State> weak = c;
    std::function<void()> fn = [weak] {
        if (auto cs = weak.lock()) cs->fire();
    };
    auto id = s_->add(fn);
    if (id == 0) {
        // The parent was already cancelled; c has no callbacks yet, so setting the flag is enough.
        c->flag.store(true, std::memory_order_release);
    } else {
        c->parent = s_;
        c->parent_reg = id;
    }
    return CancelToken(std::move(c));
}

Task<void> CancelToken::wait() const {
    if (is_cancelled()) co_return;
    auto s = s_;
    auto w = std::make_shared<detail::Waiter<std::uint64_t>>();
    auto enqueue = [s](const detail::WaiterPtr<std::uint64_t>& w) {
            std::function<void()> fn = [w] { w->resume({}); };
            auto id = s->add(fn);
            if (id == 0) {
                w->resume({});
                return;
            }
            // `extra` is only read by the cancel path, which runs on the same
            // executor after this returns.
            w->extra = id;
        };
    auto cancel = [s](const detail::WaiterPtr<std::uint64_t>& w) { return w->extra != 0 && s->remove(w->extra); };
    // Named, not passed as temporaries: g++ 12 destroys lambda temporaries
    // given to a coroutine call inside co_await twice.
    co_await detail::park(w, enqueue, cancel);
}

CancelSlotBridge::CancelSlotBridge(const CancelToken& token, asio::any_io_executor ex)
    : signal_(std::make_shared<asio::cancellation_signal>()) {
    std::weak_ptr<asio::cancellation_signal> weak = signal_;
    reg_ = token.on_cancel([weak, ex] {
        // Posted because a cancellation_signal is not thread-safe and cancel may come from another
        // thread; the weak pointer makes the handler do nothing once the signal is gone.
        asio::post(ex, [weak] {
            if (auto sig = weak.lock()) sig->emit(asio::cancellation_type::terminal);
        });
    });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace mavo_base::runtime

#pragma once
// The process-wide asynchronous runtime: one io_context run by a small pool
// of worker threads, a separate pool for blocking work, and task spawning.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace mavo_base::runtime {

namespace asio = boost::asio;

template <typename T>
using Task = asio::awaitable<T>;

// The shared io_context. Its worker threads are started on first use.
asio::io_context& io();
// An executor of the shared io_context (starts the workers if needed).
asio::any_io_executor executor();
// A fresh strand on the shared io_context: every spawned task runs on its own
// strand, so a task and the operations racing inside it never run at once.
asio::any_io_executor new_strand();
// Number of worker threads running the io_context (0 when stopped).
std::size_t worker_count();
// Stops the io_context, joins its workers and the blocking pool. The next use
// starts them again. Meant for tests and orderly shutdown.
void shutdown();
// True when the calling thread is one of the io_context's workers.
bool on_worker_thread();

// The pool for blocking work (files, databases, transfers, process waits).
asio::thread_pool& blocking_pool();

// Called with a description of any exception that escapes a detached task.
// The default writes one line to standard error. The application installs a
// handler that writes to its log.
void set_task_error_handler(std::function<void(std::string_view)> handler);
void report_task_error(std::exception_ptr e) noexcept;

// Runs a task detached on its own strand. An exception that escapes it is
// reported through the task error handler and otherwise swallowed.
void spawn(Task<void> task);

namespace detail {

template <typename T>
struct JoinState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, char, T>> value;
    // A task awaiting join(): resumed once the result is in.
    std::function<void()> waiter;
    // Shared so that it outlives the spawned operation, which keeps using
    // its slot until it has completely finished.
    std::shared_ptr<asio::cancellation_signal> abort_signal = std::make_shared<asio::cancellation_signal>();
    asio::any_io_executor strand;

    void finish() {
        std::function<void()> w;
        {
            std::lock_guard lk(mu);
            done = true;
            w = std::move(waiter);
            waiter = nullptr;
        }
        cv.notify_all();
        if (w) w();
    }
};

}  // namespace detail

// The handle of a spawned task: await its result (or its exception), wait for
// it from a plain thread, or ask it to stop.
template <typename T>
class JoinHandle {
public:
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> s) : s_(std::move(s)) {}

    // Awaits the task's outcome; rethrows the task's exception.
    Task<T> join() {
        auto s = s_;
        // Named first: see run_blocking about g++ 12 and temporaries in co_await.
        auto init = [s](auto handler) {
                auto ex = asio::get_associated_executor(handler, runtime::executor());
                auto resume = [h = std::make_shared<decltype(handler)>(std::move(handler)), ex]() {
                    asio::post(ex, [h]() mutable { std::move (*h)(); });
                };
                std::unique_lock lk(s->mu);
                if (s->done) {
                    lk.unlock();
                    resume();
                } else {
                    s->waiter = resume;
                }
            };
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(init, asio::use_awaitable);
        co_return take();
    }

    // Blocks the calling thread until the task ends. Never call it from a
    // runtime worker: the task may need that very thread.
    T wait() {
        {
            std::unique_lock lk(s_->mu);
            s_->cv.wait(lk, [&] { return s_->done; });
        }
        return take();
    }

    bool finished() const {
        std::lock_guard lk(s_->mu);
        return s_->done;
    }

    // Asks the task to stop: the operation it is waiting on ends with
    // "operation aborted".
    void abort() {
        auto s = s_;
        asio::post(s->strand, [s] { s->abort_signal->emit(asio::cancellation_type::terminal); });
    }

private:
    T take() {
        std::lock_guard lk(s_->mu);
        if (s_->error) std::rethrow_exception(s_->error);
        if constexpr (!std::is_void_v<T>) return std::move(*s_->value);
    }

    std::shared_ptr<detail::JoinState<T>> s_;
};

// Runs a task on its own strand and returns a handle to its outcome.
template <typename T>
JoinHandle<T> spawn_with_handle(Task<T> task) {
    auto s = std::make_shared<detail::JoinState<T>>();
    s->strand = new_strand();
    auto wrapper = [](Task<T> t, std::shared_ptr<detail::JoinState<T>> st) -> Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                st->value.emplace();
            } else {
                st->value.emplace(co_await std::move(t));
            }
        } catch (...) {
            st->error = std::current_exception();
        }
        st->finish();
    };
    auto sig = s->abort_signal;
    auto strand = s->strand;
    auto done = [sig, strand](std::exception_ptr e) {
        if (e) report_task_error(e);
        // Let go of the signal only after the spawned coroutine has unwound.
        asio::post(strand, [sig] {});
    };
    asio::co_spawn(s->strand, wrapper(std::move(task), s), asio::bind_cancellation_slot(sig->slot(), done));
    return JoinHandle<T>(std::move(s));
}

// Runs a task on the runtime and blocks the calling (non-worker) thread until
// it ends. For entry points and tests.
template <typename T>
T block_on(Task<T> task) {
    return spawn_with_handle(std::move(task)).wait();
}

namespace detail {
template <typename R>
struct BlockingResult {
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<R>, char, R>> value;
};
}  // namespace detail

namespace detail {
template <typename R, typename F>
Task<R> run_blocking_impl(F fn) {
    auto box = std::make_shared<BlockingResult<R>>();
    auto fp = std::make_shared<F>(std::move(fn));
    auto init = [box, fp](auto handler) {
            auto ex = asio::get_associated_executor(handler, runtime::executor());
            asio::post(blocking_pool().get_executor(), [box, fp, h = std::move(handler), ex]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        (*fp)();
                        box->value.emplace();
                    } else {
                        box->value.emplace((*fp)());
                    }
                } catch (...) {
                    box->error = std::current_exception();
                }
                asio::post(ex, std::move(h));
            });
        };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(init, asio::use_awaitable);
    if (box->error) std::rethrow_exception(box->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*box->value);
}
}  // namespace detail

// Runs fn on the blocking pool and resumes the caller on its own executor with
// fn's result (or fn's exception).
//
// A plain function on purpose. g++ 12 destroys some temporaries of a co_await
// expression twice (closures with captures and other aggregates), so inside
// coroutines such objects are always named before the co_await; callers of
// run_blocking write exactly such a temporary, hence the extra hop.
template <typename F>
Task<std::invoke_result_t<F&>> run_blocking(F fn) {
    return detail::run_blocking_impl<std::invoke_result_t<F&>>(std::move(fn));
}

}  // namespace mavo_base::runtime

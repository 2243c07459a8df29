/*
 * Runs coroutines on one process-wide set of worker threads around a single io_context, with a
 * separate thread pool for blocking work. The workers start on the first request for the context
 * or an executor, and the blocking pool on its first use. spawn gives each task its own strand and
 * sends an escaped exception to the error reporter, which calls the installed handler or else
 * writes to stderr.
 */
#include "mavo_base/runtime/executor.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace mavo_base::runtime {

namespace {

struct Pool {
    std::mutex mu;
    asio::io_context ctx;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    std::unique_ptr<asio::thread_pool> blocking;
    std::mutex handler_mu;
    std::function<void(std::string_view)> error_handler;
};

Pool& pool() {
    // Never destroyed: tasks may still be parked when static destructors run.
    static Pool* p = new Pool();
    return *p;
}

thread_local bool tls_worker = false;

std::size_t wanted_workers() {
    unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0, which gives 2 workers; 8 gives 8.
    return std::max<std::size_t>(2, hw);
}

void ensure_started(Pool& p) {
    std::lock_guard lk(p.mu);
    if (!p.threads.empty()) return;
    // A context stopped by shutdown makes run return at once until it is restarted, and the work
    // guard keeps run from returning while idle.
    p.ctx.restart();
    p.work.emplace(p.ctx.get_executor());
    std::size_t n = wanted_workers();
    for (std::size_t i = 0; i < n; ++i) {
        p.threads.emplace_back([&p] {
            tls_worker = true;
            for (;;) {
                try {
                    p.ctx.run();
                    break;
                } catch (...) {
                    // A handler threw: report it and keep the worker alive.
                    report_task_error(std::current_exception());
                }
            }
        });
    }
}

}  // namespace

asio::io_context& io() {
    auto& p = pool();
    ensure_started(p);
    return p.ctx;
}

asio::any_io_executor executor() { return io().get_executor(); }

asio::any_io_executor new_strand() { return asio::make_strand(io()); }

std::size_t worker_count() {
    auto& p = pool();
    std::lock_guard lk(p.mu);
    // This is 0 before the first start and after shutdown; asking does not start the workers.
    return p.threads.size();
}

bool on_worker_thread() { return tls_worker; }

void shutdown() {
    auto& p = pool();
    std::vector<std::thread> threads;
    std::unique_ptr<asio::thread_pool> blocking;
    {
        std::lock_guard lk(p.mu);
        p.work.reset();
        p.ctx.stop();
        threads.swap(p.threads);
        blocking = std::move(p.blocking);
    }
    // Joined outside mu, because a running task may need mu, for example through blocking_pool. A
    // worker must not call this, as it would be joining itself.
    for (auto& t : threads) t.join();
    if (blocking) blocking->join();
}

asio::thread_pool& blocking_pool() {
    auto& p = pool();
    std::lock_guard lk(p.mu);
    if (!p.blocking) {
        unsigned hw = std::thread::hardware_concurrency();
        p.blocking = std::make_unique<asio::thread_pool>(std::max<std::size_t>(4, 2 * std::size_t{hw}));
    }
    return *p.blocking;
}

void set_task_error_handler(std::function<void(std::string_view)> handler) {
    auto& p = pool();
    std::lock_guard lk(p.handler_mu);
    p.error_handler = std::move(handler);
}

void report_task_error(std::exception_ptr e) noexcept {
    if (!e) return;
    std::string what;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        what = ex.what();
    } catch (...) {
        what = "unknown exception";
    }
    try {
        auto& p = pool();
        std::function<void(std::string_view)> h;
        {
            std::lock_guard lk(p.handler_mu);
            // Copied so that the handler runs without handler_mu and may itself install another
            // handler.
            h = p.error_handler;
        }
        if (h) {
            h(what);
        } else {
            std::fprintf(stderr, "task failed: %s\n", what.c_str());
        }
    } catch (...) {
        // Reporting must never take the process down.
    }
}

void spawn(Task<void> task) {
    // On its own strand, a task's steps do not run at the same time as each other, although they
    // may move between workers.
    asio::co_spawn(new_strand(), std::move(task), [](std::exception_ptr e) {
        if (e) report_task_error(e);
    });
}

}  // namespace mavo_base::runtime

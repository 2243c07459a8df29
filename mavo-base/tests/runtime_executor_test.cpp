/*
 * Runs small coroutines through the task runtime and checks results, exceptions, threads and
 * lifetime. A task is either driven to its end by block_on, or started with spawn or
 * spawn_with_handle and followed through the error handler or a JoinHandle. The tests share one
 * runtime behind free functions, so a test that installs a handler or shuts the runtime down
 * affects those after it.
 */
#include "mavo_base/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

using namespace mavo_base::runtime;
using namespace std::chrono_literals;

TEST(Runtime, StartsAtLeastTwoWorkers) {
    (void)executor();
    EXPECT_GE(worker_count(), 2u);
    EXPECT_FALSE(on_worker_thread());
    EXPECT_TRUE(block_on([]() -> Task<bool> { co_return on_worker_thread(); }()));
}

TEST(Runtime, RunBlockingReturnsResultOnCallersExecutor) {
    auto r = block_on([]() -> Task<std::pair<int, bool>> {
        // This executor is type-erased: target<>() below gives null unless it holds exactly this
        // strand type.
        auto ex = co_await asio::this_coro::executor;
        // Despite its name, this is the worker thread the task is on before it suspends.
        auto main_thread = std::this_thread::get_id();
        std::thread::id pool_thread;
        int v = co_await run_blocking([&] {
            pool_thread = std::this_thread::get_id();
            return 6 * 7;
        });
        // Back on this task's strand, off the blocking thread.
        bool home = ex.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread() &&
                    pool_thread != main_thread;
        co_return std::pair{v, home};
    }());
    EXPECT_EQ(r.first, 42);
    EXPECT_TRUE(r.second);
}

TEST(Runtime, RunBlockingPropagatesExceptionsAndVoid) {
    std::atomic<int> touched{0};
    block_on([](std::atomic<int>& t) -> Task<void> { co_await run_blocking([&] { t = 1; }); }(touched));
    EXPECT_EQ(touched.load(), 1);
    EXPECT_THROW(block_on([]() -> Task<int> {
                     co_return co_await run_blocking([]() -> int { throw std::runtime_error("disk"); });
                 }()),
                 std::runtime_error);
}

TEST(Runtime, RunBlockingTasksOverlap) {
    // Blocking calls from several tasks run side by side, not one by one.
    std::atomic<int> inside{0}, peak{0};
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 4; ++i) {
        // The counters come in as reference parameters, which the coroutine frame keeps. Captures
        // would live in the closure, gone at the end of this statement while the task may still
        // run.
        hs.push_back(spawn_with_handle([](std::atomic<int>& in, std::atomic<int>& pk) -> Task<void> {
            co_await run_blocking([&] {
                int now = ++in;
                int p = pk.load();
                // A failed exchange reloads p, so with now = 2 and another task having stored 3,
                // the loop ends without lowering the peak.
                while (now > p && !pk.compare_exchange_weak(p, now)) {
                }
                // The sleep keeps each call inside long enough for the others to enter.
                std::this_thread::sleep_for(30ms);
                --in;
            });
        }(inside, peak)));
    }
    for (auto& h : hs) h.wait();
    EXPECT_GT(peak.load(), 1);
}

TEST(Runtime, FailingDetachedTaskIsReportedAndIsolated) {
    std::promise<std::string> reported;
    auto fut = reported.get_future();
    std::once_flag once;
    set_task_error_handler([&](std::string_view what) {
        // A promise takes one value only; a second set_value would throw inside the handler.
        std::call_once(once, [&] { reported.set_value(std::string(what)); });
    });
    spawn([]() -> Task<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("task exploded");
    }());
    // Stops here on a timeout, since get() would block without end.
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fut.get(), "task exploded");
    // The runtime keeps working.
    EXPECT_EQ(block_on([]() -> Task<int> {
                  co_await sleep_for(1ms);
                  co_return 5;
              }()),
              5);
    set_task_error_handler(nullptr);
}

TEST(Runtime, JoinHandleGivesValueOrException) {
    auto ok = spawn_with_handle([]() -> Task<std::string> { co_return "done"; }());
    auto bad = spawn_with_handle([]() -> Task<int> {
        throw std::logic_error("bad");
        // Never reached, but co_return makes the lambda a coroutine. Without it the throw would
        // happen at the call, before spawn_with_handle had a task.
        co_return 0;
    }());
    auto joined = block_on([](JoinHandle<std::string> ok, JoinHandle<int> bad) -> Task<std::string> {
        std::string s = co_await ok.join();
        try {
            (void)co_await bad.join();
        } catch (const std::logic_error& e) {
            s += std::string("+") + e.what();
        }
        co_return s;
    }(ok, bad));
    EXPECT_EQ(joined, "done+bad");
}

TEST(Runtime, AbortStopsAWaitingTask) {
    auto h = spawn_with_handle([]() -> Task<void> { co_await sleep_for(30s); }());
    // Gives the task time to reach its sleep before the abort.
    std::this_thread::sleep_for(10ms);
    h.abort();
    EXPECT_THROW(h.wait(), boost::system::system_error);
}

TEST(Runtime, ShutdownAndRestart) {
    EXPECT_EQ(block_on([]() -> Task<int> { co_return 1; }()), 1);
    shutdown();
    EXPECT_EQ(worker_count(), 0u);
    // No explicit start: block_on brings the workers back after shutdown().
    EXPECT_EQ(block_on([]() -> Task<int> { co_return 2; }()), 2);
    EXPECT_GE(worker_count(), 2u);
}

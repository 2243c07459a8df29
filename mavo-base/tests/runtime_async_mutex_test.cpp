/*
 * Exercises AsyncMutex and AsyncRwLock with coroutine tasks: order of service, exclusion across
 * suspension, and waiters that are cancelled. Most tests take the lock on the test thread with a
 * try_ call, spawn tasks that must queue, poll waiting() until they have, and then drop the guard
 * or cancel a token. A guard releases its lock when it is reset or destroyed. The task lambdas
 * take parameters instead of captures, because the lambda object is a temporary that is gone while
 * its coroutine still runs. Reference parameters point at locals of the test, which must outlive
 * the tasks.
 */
#include "mavo_base/runtime/runtime.hpp"

#include "runtime_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace mavo_base::runtime;
using namespace std::chrono_literals;

using runtime_test::eventually;

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
    AsyncMutex m;
    // Holding the lock here forces each task below to queue.
    auto first = m.try_lock();
    ASSERT_TRUE(first.has_value());
    std::mutex order_mu;
    std::vector<int> order;
    std::vector<JoinHandle<void>> tasks;
    constexpr int n = 12;
    for (int i = 0; i < n; ++i) {
        tasks.push_back(spawn_with_handle([](AsyncMutex& m, int i, std::mutex& mu, std::vector<int>& order) -> Task<void> {
            auto g = co_await m.lock();
            // No suspension follows this line, so the std::mutex is unlocked on the thread that
            // locked it, as it must be.
            std::lock_guard lk(mu);
            order.push_back(i);
        }(m, i, order_mu, order)));
        // Only let the next task arrive once this one is queued.
        ASSERT_TRUE(eventually([&] { return m.waiting() == std::size_t(i + 1); }));
    }
    // This starts a chain: the head of the queue gets the lock, and the end of each task releases
    // it to the next, giving 0 to 11.
    first.reset();
    for (auto& t : tasks) t.wait();
    std::vector<int> expected;
    for (int i = 0; i < n; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
    // Each guard is a local of its task and gone once the task has ended, so the lock must be free
    // again.
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, HeldAcrossCoAwaitKeepsOthersOut) {
    AsyncMutex m;
    int inside = 0;       // guarded by m only
    int max_inside = 0;   // guarded by m only
    long counter = 0;     // guarded by m only
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 16; ++i) {
        tasks.push_back(spawn_with_handle([](AsyncMutex& m, int& inside, int& max_inside, long& counter) -> Task<void> {
            for (int k = 0; k < 20; ++k) {
                auto g = co_await m.lock();
                ++inside;
                max_inside = std::max(max_inside, inside);
                // The update is split around the suspension: read here, written back after the
                // sleep. A second task let in between would read the same value and one increment
                // would be lost, so the total would fall short of 320.
                long v = counter;
                // Suspend while holding the lock; another worker may run others.
                co_await sleep_for(std::chrono::microseconds(50));
                counter = v + 1;
                --inside;
            }
        }(m, inside, max_inside, counter)));
    }
    for (auto& t : tasks) t.wait();
    // The counters are plain variables, so the test thread takes the lock as well before reading
    // them.
    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(counter, 16 * 20);
    EXPECT_EQ(max_inside, 1);
}

TEST(AsyncMutex, CancelledWaiterLeavesQueueAndNextWaiterStillWakes) {
    AsyncMutex m;
    auto holder = m.try_lock();
    ASSERT_TRUE(holder);
    CancelToken token;
    auto cancelled = spawn_with_handle([](AsyncMutex& m, CancelToken t) -> Task<bool> {
        // The result holds either the guard or WaitError::cancelled. Without a guard there is
        // nothing to release.
        auto r = co_await with_cancel(t, m.lock());
        co_return !r.has_value() && r.error() == WaitError::cancelled;
    }(m, token));
    // The next task is spawned only after this one is queued, which puts the cancelled waiter at
    // the head.
    ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
    auto next = spawn_with_handle([](AsyncMutex& m) -> Task<int> {
        auto g = co_await m.lock();
        co_return 7;
    }(m));
    ASSERT_TRUE(eventually([&] { return m.waiting() == 2; }));
    token.cancel();
    EXPECT_TRUE(cancelled.wait());
    EXPECT_EQ(m.waiting(), 1u);
    // If the cancelled waiter had left an entry behind, this release could go to it and
    // next.wait() would not return.
    holder.reset();
    EXPECT_EQ(next.wait(), 7);
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, CancelRacingReleaseNeverLosesTheLock) {
    // The token and the release fire at the same moment from two threads:
    // whichever wins, the waiter either holds the lock (and releases it) or
    // left the queue, and the lock ends up free.
    AsyncMutex m;
    for (int round = 0; round < 200; ++round) {
        auto holder = m.try_lock();
        ASSERT_TRUE(holder);
        // A cancelled token stays cancelled, so each round needs a new one.
        CancelToken token;
        auto waiter = spawn_with_handle([](AsyncMutex& m, CancelToken t) -> Task<int> {
            auto r = co_await with_cancel(t, m.lock());
            co_return r.has_value() ? 1 : 0;
        }(m, token));
        // Without a queued waiter there would be no race: the lock could be taken directly, or the
        // wait skipped.
        ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
        std::thread canceller([&] { token.cancel(); });
        holder.reset();
        canceller.join();
        // Both results, 1 and 0, are right, so the value is dropped; what counts is the state of
        // the lock afterwards.
        waiter.wait();
        // The guard obtained by this probe is a temporary and is dropped at once, so the next
        // round finds the lock free.
        ASSERT_TRUE(eventually([&] { return m.try_lock().has_value(); })) << "round " << round;
    }
}

TEST(AsyncRwLock, ReadersShareWriterExcludes) {
    AsyncRwLock lock;
    std::atomic<int> readers_in{0};
    std::atomic<int> max_readers{0};
    std::atomic<bool> writer_in{false};
    std::atomic<bool> overlap{false};
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 24; ++i) {
        // Tasks 5, 11, 17 and 23 write; the other twenty read.
        bool is_writer = i % 6 == 5;
        tasks.push_back(spawn_with_handle([](AsyncRwLock& l, bool w, std::atomic<int>& rin, std::atomic<int>& maxr,
                                             std::atomic<bool>& win, std::atomic<bool>& overlap) -> Task<void> {
            for (int k = 0; k < 5; ++k) {
                if (w) {
                    auto g = co_await l.write();
                    // exchange() returns the earlier value, so true means that another writer is
                    // inside.
                    if (win.exchange(true) || rin.load() != 0) overlap = true;
                    co_await sleep_for(std::chrono::microseconds(200));
                    // Checked again after the suspension, to catch a reader let in while the
                    // writer slept.
                    if (rin.load() != 0) overlap = true;
                    win = false;
                } else {
                    auto g = co_await l.read();
                    if (win.load()) overlap = true;
                    int now = ++rin;
                    int prev = maxr.load();
                    // Raises the maximum without a lock. A failed exchange reloads prev, so the
                    // loop ends as soon as the stored value is at least now.
                    while (now > prev && !maxr.compare_exchange_weak(prev, now)) {
                    }
                    co_await sleep_for(std::chrono::microseconds(500));
                    // The count drops before the guard is released at the end of this block. The
                    // other way round, a writer let in between would see a reader that has already
                    // left and report a false overlap.
                    --rin;
                }
            }
        }(lock, is_writer, readers_in, max_readers, writer_in, overlap)));
    }
    for (auto& t : tasks) t.wait();
    EXPECT_FALSE(overlap.load());
    // Exclusion alone would also hold if readers ran one by one; this requires that at least two
    // were inside together.
    EXPECT_GT(max_readers.load(), 1);
    EXPECT_TRUE(lock.try_write().has_value());
}

TEST(AsyncRwLock, ReaderArrivingAfterWaitingWriterWaitsBehindIt) {
    AsyncRwLock lock;
    auto r1 = lock.try_read();
    ASSERT_TRUE(r1);
    std::mutex mu;
    std::vector<std::string> order;
    auto writer = spawn_with_handle([](AsyncRwLock& l, std::mutex& mu, std::vector<std::string>& order) -> Task<void> {
        auto g = co_await l.write();
        std::lock_guard lk(mu);
        order.push_back("writer");
    }(lock, mu, order));
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    // A reader may not jump the queue even though only readers hold the lock.
    EXPECT_FALSE(lock.try_read().has_value());
    auto reader = spawn_with_handle([](AsyncRwLock& l, std::mutex& mu, std::vector<std::string>& order) -> Task<void> {
        auto g = co_await l.read();
        std::lock_guard lk(mu);
        order.push_back("reader");
    }(lock, mu, order));
    // Both are queued before the release, so the order recorded comes from the queue and not from
    // the timing of the spawns.
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
    // The last read guard goes, the writer enters, and the reader follows only when the writer's
    // guard is gone.
    r1.reset();
    writer.wait();
    reader.wait();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

TEST(AsyncRwLock, CancelledWriterAtHeadLetsReadersBehindIn) {
    AsyncRwLock lock;
    auto r1 = lock.try_read();
    ASSERT_TRUE(r1);
    CancelToken token;
    auto writer = spawn_with_handle([](AsyncRwLock& l, CancelToken t) -> Task<bool> {
        auto r = co_await with_cancel(t, l.write());
        co_return r.has_value();
    }(lock, token));
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    auto reader = spawn_with_handle([](AsyncRwLock& l) -> Task<int> {
        auto g = co_await l.read();
        co_return 1;
    }(lock));
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
    // r1 is not released in this test, so no release can wake the reader. Only the writer ahead
    // blocks it, and removing that writer from the queue has to let it in.
    token.cancel();
    EXPECT_FALSE(writer.wait());
    // The first reader still holds its guard; the second joins it.
    EXPECT_EQ(reader.wait(), 1);
    EXPECT_EQ(lock.waiting(), 0u);
}

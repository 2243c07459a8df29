/*
 * Tests CancelToken and the helpers that tie it to waiting work: with_cancel, with_timeout and
 * CancelSlotBridge. Cancelling a token runs down to its children and callbacks, not up to its
 * parent. with_cancel and with_timeout return a std::expected whose error tells a cancelled wait
 * from a timed out one, while other exceptions pass through. Where a wait is meant to be broken
 * off it is 30 seconds long or has nobody to end it, so an early finish has to come from the token
 * or the timeout.
 */
#include "mavo_base/runtime/runtime.hpp"
#include "runtime_test_util.hpp"

#include <boost/asio/as_tuple.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

using namespace mavo_base::runtime;
using namespace std::chrono_literals;

TEST(CancelToken, ChildFollowsParentNotTheReverse) {
    CancelToken parent;
    auto child = parent.child();
    auto grandchild = child.child();
    auto sibling = parent.child();
    // Cancels the middle of the tree: the grandchild below follows, while the parent above and the
    // sibling beside stay untouched.
    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(sibling.is_cancelled());
    parent.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    // A child made from a cancelled token starts cancelled.
    EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancelToken, CallbacksRunOnceInOrderAndCanBeDropped) {
    CancelToken t;
    std::vector<int> calls;
    // The returned registration keeps the callback alive. It has to be stored, because dropping it
    // takes the callback out again, as r2.reset() does below.
    auto r1 = t.on_cancel([&] { calls.push_back(1); });
    auto r2 = t.on_cancel([&] { calls.push_back(2); });
    auto r3 = t.on_cancel([&] { calls.push_back(3); });
    r2.reset();
    t.cancel();
    // The second call must change nothing; a repeat would show up as {1, 3, 1, 3}.
    t.cancel();
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
    // Registering on a cancelled token runs the callback at once.
    auto r4 = t.on_cancel([&] { calls.push_back(4); });
    EXPECT_EQ(calls, (std::vector<int>{1, 3, 4}));
}

TEST(CancelToken, DroppedChildUnregistersFromParent) {
    CancelToken parent;
    for (int i = 0; i < 1000; ++i) {
        // Each child is destroyed at the end of its round, so the cancel below must not reach for
        // any of the thousand that are gone.
        auto c = parent.child();
        (void)c;
    }
    std::atomic<int> fired{0};
    auto r = parent.on_cancel([&] { ++fired; });
    parent.cancel();
    EXPECT_EQ(fired.load(), 1);
}

TEST(CancelToken, TokenFiringWhileWaitingOnTimer) {
    CancelToken token;
    auto start = std::chrono::steady_clock::now();
    // The token is copied into the task. Copies share one state, so cancelling the local token
    // reaches the one being waited on.
    auto task = spawn_with_handle([](CancelToken t) -> Task<bool> {
        auto r = co_await with_cancel(t, sleep_for(30s));
        co_return !r && r.error() == WaitError::cancelled;
    }(token));
    // Gives the task time to reach the timer. If it comes late the result is the same, since a
    // token already cancelled also yields cancelled.
    std::this_thread::sleep_for(10ms);
    token.cancel();
    EXPECT_TRUE(task.wait());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(CancelToken, ParentCancelReachesWaitOnChild) {
    CancelToken parent;
    auto child = parent.child();
    AsyncMutex m;
    // This guard is held to the end of the test, so the wait on the lock can end only by
    // cancellation.
    auto held = m.try_lock();
    auto task = spawn_with_handle([](AsyncMutex& m, CancelToken t) -> Task<bool> {
        auto r = co_await with_cancel(t, m.lock());
        co_return !r && r.error() == WaitError::cancelled;
    }(m, child));
    ASSERT_TRUE(runtime_test::eventually([&] { return m.waiting() == 1; }));
    parent.cancel();
    EXPECT_TRUE(task.wait());
    EXPECT_EQ(m.waiting(), 0u);
}

TEST(WithCancel, CompletedOperationWinsAndAlreadyCancelledSkips) {
    CancelToken token;
    auto v = block_on([](CancelToken t) -> Task<std::expected<int, WaitError>> {
        // The result has two sides, the value 21 * 2 = 42 or the WaitError. The token is live here
        // and does not disturb an operation that completes.
        co_return co_await with_cancel(t, [](int x) -> Task<int> {
            co_await sleep_for(1ms);
            co_return x * 2;
        }(21));
    }(token));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 42);
    token.cancel();
    std::atomic<bool> ran{false};
    auto c = block_on([](CancelToken t, std::atomic<bool>& ran) -> Task<std::expected<void, WaitError>> {
        // The inner task object is created before with_cancel sees the token. ran can stay false
        // only because a Task does not start its body until it is awaited.
        co_return co_await with_cancel(t, [](std::atomic<bool>& ran) -> Task<void> {
            ran = true;
            co_return;
        }(ran));
    }(token, ran));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), WaitError::cancelled);
    EXPECT_FALSE(ran.load());
}

TEST(WithCancel, OtherExceptionsPropagate) {
    CancelToken token;
    EXPECT_THROW(block_on([](CancelToken t) -> Task<void> {
                     auto r = co_await with_cancel(t, []() -> Task<int> {
                         throw std::runtime_error("boom");
                         // Not reached, but co_return is what makes this lambda a coroutine.
                         // Without it the throw would happen in the plain call, before with_cancel
                         // was entered.
                         co_return 1;
                     }());
                     (void)r;
                 }(token)),
                 std::runtime_error);
}

TEST(WithTimeout, TimesOutOrReturns) {
    auto slow = block_on([]() -> Task<std::expected<void, WaitError>> {
        co_return co_await with_timeout(10ms, sleep_for(30s));
    }());
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), WaitError::timed_out);
    EXPECT_EQ(to_string(slow.error()), "operation timed out");

    BoundedChannel<int> ch(1);
    ASSERT_TRUE(ch.try_send(3));
    // Two layers: the outer error is the timeout, the inner one a closed channel. The item is
    // queued beforehand, so recv() has no need to wait.
    auto fast = block_on([](BoundedChannel<int> ch) -> Task<std::expected<std::expected<int, ChannelError>, WaitError>> {
        co_return co_await with_timeout(5s, ch.recv());
    }(ch));
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->value(), 3);
}

TEST(CancelSlotBridge, CancelsAnAsioOperation) {
    CancelToken token;
    auto task = spawn_with_handle([](CancelToken t) -> Task<bool> {
        auto ex = co_await asio::this_coro::executor;
        // The bridge owns the slot handed to the timer, so it has to live until the wait is over;
        // as a local of the coroutine it does.
        CancelSlotBridge bridge(t, ex);
        asio::steady_timer timer(ex, 30s);
        // as_tuple delivers the error code as a value. With use_awaitable alone the aborted wait
        // would throw, and the comparison below would not be reached.
        auto [ec] = co_await timer.async_wait(
            asio::bind_cancellation_slot(bridge.slot(), asio::as_tuple(asio::use_awaitable)));
        co_return ec == asio::error::operation_aborted;
    }(token));
    std::this_thread::sleep_for(10ms);
    token.cancel();
    EXPECT_TRUE(task.wait());
}

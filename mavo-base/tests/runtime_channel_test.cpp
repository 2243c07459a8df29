/*
 * Tests BoundedChannel, UnboundedChannel and the oneshot pair: bounds, order, closing and
 * cancelled waits. Channels are passed to tasks by value and the copies refer to one queue, so the
 * test thread and its tasks work on the same channel. The try_ calls answer at once and name the
 * reason for a refusal, while an awaited send or recv suspends until it can go on or the channel
 * closes. Closing refuses new items but leaves queued ones to be received, so receivers loop until
 * the first error. Short sleeps give a task time to park before the test acts.
 */
#include "mavo_base/runtime/runtime.hpp"
#include "runtime_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

using namespace mavo_base::runtime;
using namespace std::chrono_literals;
using runtime_test::eventually;

TEST(BoundedChannel, TrySendTellsFullFromClosed) {
    BoundedChannel<std::string> ch(2);
    EXPECT_TRUE(ch.try_send(std::string("a")));
    EXPECT_TRUE(ch.try_send(std::string("b")));
    std::string c = "c";
    // std::move is only a cast. The value leaves c only if the channel takes it, so a caller may
    // try again with the same object.
    auto full = ch.try_send(std::move(c));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), TrySendError::full);
    EXPECT_EQ(c, "c");  // a refused value is not consumed
    ch.close();
    auto closed = ch.try_send(std::string("d"));
    ASSERT_FALSE(closed);
    // The two items are still queued, so the channel is both full and closed; closed has to win,
    // because waiting for room would be pointless.
    EXPECT_EQ(closed.error(), TrySendError::closed);
    // Receivers still get what was queued, then closed.
    EXPECT_EQ(ch.try_recv().value(), "a");
    EXPECT_EQ(ch.try_recv().value(), "b");
    // Closed is reported only once the queue is empty. Reporting it earlier would make receivers
    // stop and lose "a" and "b".
    EXPECT_EQ(ch.try_recv().error(), TryRecvError::closed);
}

TEST(BoundedChannel, SendOrJoinFoldsIntoTheTailOnlyWhileFullAndOtherwiseGoesPastTheBound) {
    BoundedChannel<std::string> ch(2);
    // Joins strings of the same letter.
    auto join = [](std::string& last, std::string& next) {
        // Returning false must leave both strings as they are, because next is then queued as an
        // item of its own.
        if (last.empty() || next.empty() || last[0] != next[0]) return false;
        last += next;
        return true;
    };
    for (const char* item : {"a1", "a2", "a3", "a4", "b1", "b2", "a5"}) ASSERT_TRUE(ch.send_or_join(item, join));
    // Room: a1 and a2 each went in whole; full: a3 and a4 joined a2; b1 did
    // not join, so it went past the bound; b2 joined it; a5 went past too.
    std::vector<std::string> got;
    while (auto item = ch.try_recv()) got.push_back(*item);
    // Four items in a channel bound to two: send_or_join does not wait or refuse when full, so the
    // queue grows with each item that cannot be joined.
    EXPECT_EQ(got, (std::vector<std::string>{"a1", "a2a3a4", "b1b2", "a5"}));
    // Back under the bound, nothing joins.
    ASSERT_TRUE(ch.send_or_join("a6", join));
    ASSERT_TRUE(ch.send_or_join("a7", join));
    EXPECT_EQ(ch.size(), 2u);
    ch.close();
    std::string late = "a8";
    // The queue is full again and "a8" would fit the tail "a7", but the closed check comes before
    // joining, and the refused string stays whole.
    auto closed = ch.send_or_join(std::move(late), join);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), TrySendError::closed);
    EXPECT_EQ(late, "a8");
}

TEST(BoundedChannel, SendOrJoinHandsToAWaitingReceiver) {
    BoundedChannel<int> ch(1);
    auto receiving = spawn_with_handle(ch.recv());
    // Time for the receiver to park.
    std::this_thread::sleep_for(20ms);
    // The join refuses everything, so the item can reach the receiver only by being handed over,
    // and nothing may stay in the queue.
    ASSERT_TRUE(ch.send_or_join(7, [](int&, int&) { return false; }));
    auto got = receiving.wait();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 7);
    EXPECT_EQ(ch.size(), 0u);
}

TEST(BoundedChannel, TryRecvOnEmptyOpenChannelIsEmpty) {
    BoundedChannel<int> ch(1);
    EXPECT_EQ(ch.try_recv().error(), TryRecvError::empty);
}

TEST(BoundedChannel, SendWaitsForRoomAndKeepsOrder) {
    BoundedChannel<int> ch(1);
    ASSERT_TRUE(ch.try_send(0));
    auto sender = spawn_with_handle([](BoundedChannel<int> ch) -> Task<bool> {
        for (int i = 1; i <= 5; ++i) {
            // The item 0 holds the only slot, so the first send already suspends; each later
            // receive makes room for one more.
            auto r = co_await ch.send(i);
            if (!r) co_return false;
        }
        co_return true;
    }(ch));
    // The sender is stuck while the one slot is taken.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sender.finished());
    // The value of the waiting sender is not counted in the size.
    EXPECT_EQ(ch.size(), 1u);
    auto got = block_on([](BoundedChannel<int> ch) -> Task<std::vector<int>> {
        std::vector<int> out;
        // Six receives: the item queued at the start and the five from the sender. Fewer would
        // leave the sender waiting and sender.wait() below would hang.
        for (int i = 0; i < 6; ++i) {
            auto r = co_await ch.recv();
            if (r) out.push_back(*r);
        }
        co_return out;
    }(ch));
    EXPECT_TRUE(sender.wait());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(BoundedChannel, CloseWakesWaitingReceiversAndSenders) {
    BoundedChannel<int> empty(1);
    auto receiver = spawn_with_handle([](BoundedChannel<int> ch) -> Task<bool> {
        auto r = co_await ch.recv();
        co_return !r && r.error() == ChannelError::closed;
    }(empty));
    BoundedChannel<int> full(1);
    ASSERT_TRUE(full.try_send(1));
    auto sender = spawn_with_handle([](BoundedChannel<int> ch) -> Task<bool> {
        auto r = co_await ch.send(2);
        co_return !r && r.error() == ChannelError::closed;
    }(full));
    std::this_thread::sleep_for(10ms);
    // Each close has one parked task to wake: a receiver with nothing to take, and a sender with
    // no room.
    empty.close();
    full.close();
    EXPECT_TRUE(receiver.wait());
    EXPECT_TRUE(sender.wait());
    // The item queued before close is still delivered; the refused one is not.
    EXPECT_EQ(full.try_recv().value(), 1);
    EXPECT_EQ(full.try_recv().error(), TryRecvError::closed);
}

TEST(BoundedChannel, ManyProducersManyConsumersLoseNothing) {
    BoundedChannel<int> ch(4);
    constexpr int producers = 6, per = 300, consumers = 4;
    std::vector<JoinHandle<void>> prods;
    for (int p = 0; p < producers; ++p) {
        prods.push_back(spawn_with_handle([](BoundedChannel<int> ch, int p) -> Task<void> {
            // Producer p sends p * 300 to p * 300 + 299, so together the producers send each
            // number from 0 to 1799 once.
            for (int i = 0; i < per; ++i) (void)co_await ch.send(p * per + i);
        }(ch, p)));
    }
    std::vector<JoinHandle<long>> cons;
    for (int c = 0; c < consumers; ++c) {
        cons.push_back(spawn_with_handle([](BoundedChannel<int> ch) -> Task<long> {
            long sum = 0;
            for (;;) {
                auto r = co_await ch.recv();
                // An error arrives only when the channel is closed and drained, so no consumer
                // stops while items are left.
                if (!r) co_return sum;
                sum += *r;
            }
        }(ch)));
    }
    // The order matters. The consumers must already run, since four slots cannot hold 1800 items,
    // and the close must wait for the producers, or their remaining sends would be refused.
    for (auto& p : prods) p.wait();
    ch.close();
    long total = 0;
    for (auto& c : cons) total += c.wait();
    long n = producers * per;
    // The sum of 0 to 1799 is 1800 * 1799 / 2 = 1619100; a lost item other than 0, or one
    // delivered twice, would shift it.
    EXPECT_EQ(total, n * (n - 1) / 2);
}

TEST(UnboundedChannel, SendNeverWaitsAndCloseDrains) {
    UnboundedChannel<int> ch;
    // Nobody receives yet, so a channel that made senders wait would not get through this loop.
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(ch.send(i));
    ch.close();
    EXPECT_EQ(ch.send(1).error(), ChannelError::closed);
    auto sum = block_on([](UnboundedChannel<int> ch) -> Task<long> {
        long s = 0;
        for (;;) {
            auto r = co_await ch.recv();
            if (!r) co_return s;
            s += *r;
        }
    }(ch));
    EXPECT_EQ(sum, 10000L * 9999 / 2);
}

TEST(OneShot, DeliversTheValue) {
    // unique_ptr cannot be copied, so this also shows that the value is moved all the way through.
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    auto waiter = spawn_with_handle([](OneShotReceiver<std::unique_ptr<int>> rx) -> Task<int> {
        auto r = co_await rx.recv();
        // The first star opens the result, the second the pointer; -1 stands for a closed pair.
        co_return r ? **r : -1;
    }(std::move(rx)));
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(tx.send(std::make_unique<int>(42)));
    EXPECT_EQ(waiter.wait(), 42);
    EXPECT_FALSE(tx.send(std::make_unique<int>(1)));  // only once
}

TEST(OneShot, DroppedSenderClosesAndDroppedReceiverRefuses) {
    auto [tx, rx] = oneshot<int>();
    auto waiter = spawn_with_handle([](OneShotReceiver<int> rx) -> Task<bool> {
        auto r = co_await rx.recv();
        co_return !r && r.error() == ChannelError::closed;
    }(std::move(rx)));
    { auto gone = std::move(tx); }
    // The sender was moved into a local that died at its closing brace. That has to wake the
    // receiver, as no value can come any more.
    EXPECT_TRUE(waiter.wait());

    auto [tx2, rx2] = oneshot<int>();
    { auto gone = std::move(rx2); }
    // With the receiver gone nobody could take the value, so send() answers false instead of
    // storing it.
    EXPECT_FALSE(tx2.send(5));
}

TEST(BoundedChannel, TokenFiringWhileWaitingOnRecv) {
    BoundedChannel<int> ch(2);
    CancelToken token;
    auto waiter = spawn_with_handle([](BoundedChannel<int> ch, CancelToken t) -> Task<int> {
        auto r = co_await with_cancel(t, ch.recv());
        // The codes keep the layers apart: -1 for a cancelled wait, -2 for another wait error, -3
        // for a closed channel.
        if (!r) co_return r.error() == WaitError::cancelled ? -1 : -2;
        co_return r->has_value() ? **r : -3;
    }(ch, token));
    std::this_thread::sleep_for(10ms);
    token.cancel();
    EXPECT_EQ(waiter.wait(), -1);
    // The cancelled receiver left: a later item goes to the next receiver.
    ASSERT_TRUE(ch.try_send(9));
    // A leftover entry of the cancelled receiver would have been handed the 9, and this call would
    // find the channel empty.
    EXPECT_EQ(ch.try_recv().value(), 9);
}

TEST(BoundedChannel, CancelRacingSendNeverLosesAnItem) {
    // Each round a receiver waits under a token while another thread cancels
    // and the test thread sends at the same moment. The item is either
    // received by the waiter or still in the channel; never gone.
    for (int round = 0; round < 200; ++round) {
        BoundedChannel<int> ch(1);
        CancelToken token;
        auto waiter = spawn_with_handle([](BoundedChannel<int> ch, CancelToken t) -> Task<int> {
            auto r = co_await with_cancel(t, ch.recv());
            if (r && r->has_value()) co_return **r;
            co_return -1;
        }(ch, token));
        // The receiver is probably parked by now, but the checks do not depend on it: in each case
        // the item must turn up exactly once.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::thread canceller([&] { token.cancel(); });
        // The channel is empty with one free slot, so the send must succeed whichever thread is
        // faster.
        ASSERT_TRUE(ch.try_send(round));
        canceller.join();
        int got = waiter.wait();
        // Rounds count from 0, so -1 cannot be mistaken for an item.
        if (got == -1) {
            EXPECT_EQ(ch.try_recv().value(), round) << "round " << round;
        } else {
            EXPECT_EQ(got, round);
            // The item went to the waiter, so a second copy must not be left in the queue.
            EXPECT_EQ(ch.try_recv().error(), TryRecvError::empty);
        }
    }
}

#include "mavo_ai_agent/stream.hpp"

#include <gtest/gtest.h>

#include <mavo_base/runtime/runtime.hpp>

namespace mavo_ai_agent {
namespace {

namespace rt = mavo_base::runtime;

AgentEvent chunk(int i) { return events::ToolCallChunk{"c", std::to_string(i)}; }
std::string delta_of(const AgentEvent& e) { return e.get_if<events::ToolCallChunk>()->delta; }

TEST(EventStream, BroadcastsInPushOrderToSubscribersFromTheirStart) {
    EventStream stream;
    stream.push(chunk(0));  // nobody listens: discarded
    auto a = stream.subscribe();
    stream.push(chunk(1));
    auto b = stream.subscribe();
    stream.push(chunk(2));
    EXPECT_EQ(delta_of(*a.try_recv()), "1");
    EXPECT_EQ(delta_of(*a.try_recv()), "2");
    EXPECT_FALSE(a.try_recv().has_value());
    EXPECT_EQ(delta_of(*b.try_recv()), "2");
    EXPECT_FALSE(b.try_recv().has_value());
}

TEST(EventStream, DroppedReceiverLeavesAtTheNextPush) {
    EventStream stream;
    std::optional<EventReceiver> first(stream.subscribe());
    auto second = stream.subscribe();
    first.reset();
    EXPECT_EQ(stream.subscriber_count(), 2u);
    stream.push(chunk(1));
    EXPECT_EQ(stream.subscriber_count(), 1u);
    EXPECT_EQ(delta_of(*second.try_recv()), "1");
}

TEST(EventStream, AFullSubscriberIsDroppedAndSeesTheEndAfterItsQueue) {
    EventStream stream(4);
    auto slow = stream.subscribe();
    for (int i = 0; i < 5; ++i) stream.push(chunk(i));
    EXPECT_EQ(stream.subscriber_count(), 0u);
    std::vector<std::string> got;
    while (true) {
        auto e = rt::block_on(slow.recv());
        if (!e) break;
        got.push_back(delta_of(*e));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(EventStream, ReceiversSeeTheEndWhenTheLastHandleGoes) {
    std::optional<EventStream> stream(EventStream{});
    auto r = stream->subscribe();
    stream->push(chunk(7));
    EventStream copy = *stream;
    stream.reset();
    copy.push(chunk(8));
    { EventStream gone = std::move(copy); }
    EXPECT_EQ(delta_of(*rt::block_on(r.recv())), "7");
    EXPECT_EQ(delta_of(*rt::block_on(r.recv())), "8");
    EXPECT_FALSE(rt::block_on(r.recv()).has_value());
}

TEST(EventStream, NumbersAreConsecutiveAndEventsCopyWhole) {
    EventStream a;
    EventStream b;
    EXPECT_EQ(b.number(), a.number() + 1);
    auto r1 = a.subscribe();
    auto r2 = a.subscribe();
    a.push(events::ToolExecutionEnd{"c1", "read", mavo_ai_llm::Value{{"content", "x"}}, false});
    auto e1 = r1.try_recv();
    auto e2 = r2.try_recv();
    ASSERT_TRUE(e1 && e2);
    e1->get_if<events::ToolExecutionEnd>()->result["content"] = "changed";
    EXPECT_EQ(e2->get_if<events::ToolExecutionEnd>()->result["content"], "x");
    EXPECT_EQ(e2->name(), "ToolExecutionEnd");
}

}  // namespace
}  // namespace mavo_ai_agent

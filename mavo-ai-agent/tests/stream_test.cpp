/*
 * Checks how events reach several subscribers, each with a queue of limited size that holds what
 * was pushed after it joined. A plain subscriber that falls behind is dropped but can still read
 * its queue; a lossless one stays, and deltas of one block that do not fit are joined. The
 * builders make events, and line_of turns them into short strings to compare. Other tests cover
 * when a dropped receiver is noticed, when the end is seen, and that receivers do not share event
 * data.
 */
#include "mavo_ai_agent/stream.hpp"

#include <gtest/gtest.h>

#include <mavo_base/runtime/runtime.hpp>

namespace mavo_ai_agent {
namespace stream_test {

namespace rt = mavo_base::runtime;

AgentEvent chunk(int i) { return events::ToolCallChunk{"c", std::to_string(i)}; }
// Reads the chunk without a check, so pass it only ToolCallChunk events.
std::string delta_of(const AgentEvent& e) { return e.get_if<events::ToolCallChunk>()->delta; }

TEST(EventStream, BroadcastsInPushOrderToSubscribersFromTheirStart) {
    EventStream stream;
    stream.push(chunk(0));  // nobody listens: discarded
    auto a = stream.subscribe();
    stream.push(chunk(1));
    auto b = stream.subscribe();
    stream.push(chunk(2));
    // The first receiver joined between 0 and 1 and gets 1 and 2; the other joined after 1 and
    // gets only 2.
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
    // Dropping the receiver changes nothing by itself; the stream finds out at the next push and
    // the count falls from 2 to 1.
    EXPECT_EQ(stream.subscriber_count(), 2u);
    stream.push(chunk(1));
    EXPECT_EQ(stream.subscriber_count(), 1u);
    EXPECT_EQ(delta_of(*second.try_recv()), "1");
}

TEST(EventStream, AFullSubscriberIsDroppedAndSeesTheEndAfterItsQueue) {
    EventStream stream(4);
    auto slow = stream.subscribe();
    // Events 0 to 3 fill the queue of four. The push of 4 finds no room, so the subscriber is
    // dropped and does not get that event.
    for (int i = 0; i < 5; ++i) stream.push(chunk(i));
    EXPECT_EQ(stream.subscriber_count(), 0u);
    std::vector<std::string> got;
    while (true) {
        auto e = rt::block_on(slow.recv());
        // recv() waits for an event, so an empty answer means the end and not merely an empty
        // queue. Without that signal the loop would hang.
        if (!e) break;
        got.push_back(delta_of(*e));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3"}));
}

AgentEvent chunk_of(std::string id, std::string delta) { return events::ToolCallChunk{std::move(id), std::move(delta)}; }

// The message stays empty since only the stream event matters to these tests.
AgentEvent update(mavo_ai_llm::StreamEvent e) { return events::MessageUpdate{AssistantMessage{}, std::move(e)}; }

AgentEvent text_delta(std::uint64_t index, std::string delta) {
    return update(mavo_ai_llm::StreamEvent::TextDelta{index, std::move(delta), AssistantMessage{}});
}

AgentEvent thinking_delta(std::uint64_t index, std::string delta) {
    return update(mavo_ai_llm::StreamEvent::ThinkingDelta{index, std::move(delta), AssistantMessage{}});
}

// The event as one comparable line: name, block and delta.
std::string line_of(const AgentEvent& e) {
    if (auto* c = e.get_if<events::ToolCallChunk>()) return "chunk " + c->tool_call_id + " " + c->delta;
    if (auto* u = e.get_if<events::MessageUpdate>()) {
        if (auto* t = u->assistant_event.get_if<mavo_ai_llm::StreamEvent::TextDelta>())
            return "text " + std::to_string(t->content_index) + " " + t->delta;
        if (auto* t = u->assistant_event.get_if<mavo_ai_llm::StreamEvent::ThinkingDelta>())
            return "thinking " + std::to_string(t->content_index) + " " + t->delta;
    }
    // Other events give just their name, so an update that is neither a text nor a thinking delta
    // reads "MessageUpdate".
    return std::string(e.name());
}

TEST(EventStream, LosslessSubscriberKeepsEveryEventInOrderWhileAPlainOneIsDropped) {
    // Three events fit: AgentStart, ToolCallStart and the chunk "ab". The plain subscriber is
    // dropped at the fourth push.
    EventStream stream(3);
    auto plain = stream.subscribe();
    auto lossless = stream.subscribe_lossless();
    std::vector<AgentEvent> pushed = {
        events::AgentStart{}, events::ToolCallStart{"c1", "write"},
        chunk_of("c1", "ab"),  // the queue is full from here on
        chunk_of("c1", "cd"), chunk_of("c1", "ef"),
        events::ToolCallEnd{"c1", mavo_ai_llm::Value::object(), false},
        chunk_of("c2", "x"), chunk_of("c1", "late"), chunk_of("c1", "r"),
        text_delta(0, "Hel"), text_delta(0, "lo"), text_delta(1, "!"), thinking_delta(1, "hm"), thinking_delta(1, "m"),
        events::AgentEnd{}};
    // Nothing is read until all pushes are done, so the lossless queue stays full from "ab" to the
    // end.
    for (auto& e : pushed) stream.push(e);
    EXPECT_EQ(stream.subscriber_count(), 1u);  // the plain one fell behind and left

    std::vector<std::string> got;
    while (auto e = lossless.try_recv()) got.push_back(line_of(*e));
    // Fifteen pushes come out as ten events. "late" and "r" join each other but not "abcdef",
    // because the end of c1 and a chunk of c2 lie between and joining across them would change the
    // order.
    EXPECT_EQ(got, (std::vector<std::string>{"AgentStart", "ToolCallStart", "chunk c1 abcdef",
                                             "ToolCallEnd", "chunk c2 x", "chunk c1 later", "text 0 Hello",
                                             "text 1 !", "thinking 1 hmm", "AgentEnd"}));
    // Room again: deltas go in one by one.
    stream.push(chunk_of("c3", "1"));
    stream.push(chunk_of("c3", "2"));
    EXPECT_EQ(line_of(*lossless.try_recv()), "chunk c3 1");
    EXPECT_EQ(line_of(*lossless.try_recv()), "chunk c3 2");

    std::size_t plain_got = 0;
    while (rt::block_on(plain.recv())) ++plain_got;
    // The three events queued before the drop are still delivered, and then recv() reports the
    // end.
    EXPECT_EQ(plain_got, 3u);
}

TEST(EventStream, ADroppedLosslessReceiverLeavesAtTheNextPush) {
    EventStream stream(2);
    std::optional<EventReceiver> gone(stream.subscribe_lossless());
    gone.reset();
    stream.push(chunk(1));
    EXPECT_EQ(stream.subscriber_count(), 0u);
}

TEST(EventStream, OnlyDeltasOfTheSameBlockJoin) {
    struct Case {
        AgentEvent last, next;
        bool joins;
        // What the last event reads as after the attempt; when nothing joins, it must be
        // unchanged.
        std::string joined;
    };
    std::vector<Case> cases = {
        {chunk_of("a", "1"), chunk_of("a", "2"), true, "chunk a 12"},
        {chunk_of("a", "1"), chunk_of("b", "2"), false, "chunk a 1"},
        {text_delta(0, "x"), text_delta(0, "y"), true, "text 0 xy"},
        {text_delta(0, "x"), text_delta(1, "y"), false, "text 0 x"},
        {text_delta(1, "x"), thinking_delta(1, "y"), false, "text 1 x"},
        {thinking_delta(2, "x"), thinking_delta(2, "y"), true, "thinking 2 xy"},
        {chunk_of("a", "1"), text_delta(0, "y"), false, "chunk a 1"},
        {events::TurnStart{}, events::TurnStart{}, false, "TurnStart"},
        {update(mavo_ai_llm::StreamEvent::TextStart{0}), text_delta(0, "y"), false, "MessageUpdate"},
    };
    for (auto& c : cases) {
        // Joins in place: on success the text of next is appended to last, which is why the cases
        // are not const. An equal index is not enough, as text 1 and thinking 1 stay apart.
        EXPECT_EQ(join_delta(c.last, c.next), c.joins) << c.joined;
        EXPECT_EQ(line_of(c.last), c.joined);
    }
}

TEST(EventStream, ReceiversSeeTheEndWhenTheLastHandleGoes) {
    // Held in an optional so that the first handle can be destroyed while its copy lives on.
    std::optional<EventStream> stream(EventStream{});
    auto r = stream->subscribe();
    stream->push(chunk(7));
    EventStream copy = *stream;
    stream.reset();
    // The copy shares the subscribers, so this reaches the receiver although the original handle
    // is gone.
    copy.push(chunk(8));
    { EventStream gone = std::move(copy); }
    EXPECT_EQ(delta_of(*rt::block_on(r.recv())), "7");
    EXPECT_EQ(delta_of(*rt::block_on(r.recv())), "8");
    // The end shows only after both queued events have been read, and only because no handle is
    // left.
    EXPECT_FALSE(rt::block_on(r.recv()).has_value());
}

TEST(EventStream, NumbersAreConsecutiveAndEventsCopyWhole) {
    EventStream a;
    EventStream b;
    // Holds only while no other stream is created between these two.
    EXPECT_EQ(b.number(), a.number() + 1);
    auto r1 = a.subscribe();
    auto r2 = a.subscribe();
    a.push(events::ToolExecutionEnd{"c1", "read", mavo_ai_llm::Value{{"content", "x"}}, false});
    auto e1 = r1.try_recv();
    auto e2 = r2.try_recv();
    ASSERT_TRUE(e1 && e2);
    // Changes a nested value in one receiver's event; the other must still read "x", so the two
    // may not share the JSON.
    e1->get_if<events::ToolExecutionEnd>()->result["content"] = "changed";
    EXPECT_EQ(e2->get_if<events::ToolExecutionEnd>()->result["content"], "x");
    EXPECT_EQ(e2->name(), "ToolExecutionEnd");
}

}  // namespace stream_test
}  // namespace mavo_ai_agent

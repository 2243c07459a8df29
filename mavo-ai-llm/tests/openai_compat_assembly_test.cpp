// The reply assembled from chat-completions chunks: events, content order,
// tool calls from fragments, stop reasons, usage and cost.
#include <gtest/gtest.h>

#include "openai_test_support.hpp"

namespace mavo_ai_llm {
namespace openai_compat_assembly_test {

using namespace test;
using V = std::vector<std::string>;

// The reference points into `items`, not into the local list of event pointers, so `items` has to
// outlive its use. A caller passing a temporary must copy the message or read from it within the
// same expression. Streams that end in an Error event have no Done and do not belong here.
const AssistantMessage& final_message(const std::vector<StreamItem>& items) {
    auto done = events_of<StreamEvent::Done>(items);
    EXPECT_EQ(done.size(), 1u);
    return done.front()->message;
}

TEST(ChatAssembly, EmptyBodyGivesStartThenDoneWithStop) {
    // With no chunks at all, provider and model are still filled in, so they cannot depend on a
    // chunk having arrived. The missing finish reason counts as Stop.
    auto items = run_chunks({});
    EXPECT_EQ(names(items), (V{"Start", "Done"}));
    const auto& m = final_message(items);
    EXPECT_EQ(m.stop_reason, StopReason::Stop);
    EXPECT_TRUE(m.content.empty());
    EXPECT_EQ(m.usage, Usage{});
    EXPECT_EQ(m.provider, "stand-in");
    EXPECT_EQ(m.model, "stand-in-model");
}

TEST(ChatAssembly, TextOnly) {
    auto items = run_chunks({text_chunk("Hel"), text_chunk("lo"), finish_chunk("stop"), "data: [DONE]\n\n"});
    // The [DONE] line adds no event of its own. The deltas carry the pieces, while TextEnd carries
    // the joined text, "Hel" + "lo".
    EXPECT_EQ(names(items), (V{"Start", "TextStart", "TextDelta", "TextDelta", "TextEnd", "Done"}));
    auto end = events_of<StreamEvent::TextEnd>(items);
    EXPECT_EQ(end[0]->content, "Hello");
    EXPECT_EQ(end[0]->content_index, 0u);
    const auto& m = final_message(items);
    ASSERT_EQ(m.content.size(), 1u);
    EXPECT_EQ(m.content[0].to_text(), "Hello");
}

TEST(ChatAssembly, ReasoningThenTextHasNoTextStartAndThinkingComesFirst) {
    auto items = run_chunks({reasoning_chunk("R1"), reasoning_chunk("R2"), text_chunk("V")});
    // Once reasoning has begun, the first text yields a TextDelta without a TextStart before it,
    // so a consumer cannot rely on that pairing.
    EXPECT_EQ(names(items), (V{"Start", "ThinkingStart", "ThinkingDelta", "ThinkingDelta", "TextDelta", "ThinkingEnd",
                               "TextEnd", "Done"}));
    EXPECT_EQ(events_of<StreamEvent::ThinkingEnd>(items)[0]->content, "R1R2");
    // The event says index 1 although the thinking block is content[0] in the final message. Event
    // indexes and final positions must not be treated as the same thing.
    EXPECT_EQ(events_of<StreamEvent::ThinkingEnd>(items)[0]->content_index, 1u);
    const auto& m = final_message(items);
    ASSERT_EQ(m.content.size(), 2u);
    EXPECT_TRUE(m.content[0].is<ThinkingContent>());
    EXPECT_TRUE(m.content[1].is<TextContent>());
}

TEST(ChatAssembly, EmptyFirstTextRepeatsTextStart) {
    auto items = run_chunks({text_chunk(""), text_chunk("x")});
    // The empty chunk already gives a TextStart and an empty delta, and the chunk with "x" gives a
    // second TextStart. The one TextEnd closes both.
    EXPECT_EQ(names(items), (V{"Start", "TextStart", "TextDelta", "TextStart", "TextDelta", "TextEnd", "Done"}));
}

TEST(ChatAssembly, ToolCallFromTwoFragments) {
    // The last argument of tool_chunk is a JSON string literal, quotes included. Decoded, the
    // pieces are {"path":" and a.txt"}; neither is valid JSON alone, so the arguments can be
    // parsed only after joining. The second fragment has no id or name and belongs to the first
    // through its index 0.
    auto items = run_chunks({tool_chunk(0, "call_1", "read", R"("{\"path\":\"")"), tool_chunk(0, "", "", R"("a.txt\"}")"),
                             finish_chunk("tool_calls")});
    EXPECT_EQ(names(items), (V{"Start", "ToolCallStart", "ToolCallDelta", "ToolCallDelta", "ToolCallEnd", "Done"}));
    auto deltas = events_of<StreamEvent::ToolCallDelta>(items);
    EXPECT_EQ(deltas[0]->delta, R"({"path":")");
    EXPECT_EQ(deltas[1]->delta, R"(a.txt"})");
    auto end = events_of<StreamEvent::ToolCallEnd>(items)[0];
    EXPECT_EQ(end->content_index, 0u);
    EXPECT_EQ(end->tool_call.id, "call_1");
    EXPECT_EQ(end->tool_call.name, "read");
    EXPECT_EQ(end->tool_call.arguments, Value::parse(R"({"path":"a.txt"})"));
    const auto& m = final_message(items);
    EXPECT_EQ(m.stop_reason, StopReason::ToolUse);
    ASSERT_EQ(m.content.size(), 1u);
    // The block in the final message has to hold the same parsed arguments as the end event.
    EXPECT_EQ(m.content[0].get_if<ToolCallContent>()->arguments, end->tool_call.arguments);
}

TEST(ChatAssembly, NameWithoutIdStartsOnArgumentsAndGetsMadeUpIdAtEnd) {
    auto items = run_chunks({tool_chunk(0, "", "grep", R"("")"), tool_chunk(0, "", "", R"("{}")")});
    // Two chunks give a single ToolCallDelta, because the first one brings a name but empty
    // arguments.
    EXPECT_EQ(names(items), (V{"Start", "ToolCallStart", "ToolCallDelta", "ToolCallEnd", "Done"}));
    const auto& m = final_message(items);
    // The made-up id is in the end event alone; the block in the final message keeps its empty id,
    // so the two cannot be matched by id.
    EXPECT_EQ(m.content[0].get_if<ToolCallContent>()->id, "");
    const auto& id = events_of<StreamEvent::ToolCallEnd>(items)[0]->tool_call.id;
    // "call_" has 5 characters and 8 lower-case hex digits follow, which makes 13. The search
    // below starts at 5 to skip the prefix, whose letters are not all hex digits.
    ASSERT_EQ(id.size(), 13u);
    EXPECT_TRUE(id.starts_with("call_"));
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
}

TEST(ChatAssembly, UnnamedCallIsNotStartedAndLandsAfterTheText) {
    LogCapture log;
    auto items = run_chunks({text_chunk("t"), tool_chunk(0, "id9", "", R"("{\"a\":1}")")});
    // A call that has no name gets a ToolCallEnd without a ToolCallStart or a delta, so consumers
    // must cope with an end that was not announced.
    EXPECT_EQ(names(items), (V{"Start", "TextStart", "TextDelta", "TextEnd", "ToolCallEnd", "Done"}));
    const auto& m = final_message(items);
    ASSERT_EQ(m.content.size(), 2u);
    EXPECT_TRUE(m.content[0].is<TextContent>());
    EXPECT_EQ(m.content[1].get_if<ToolCallContent>()->name, "unknown_tool");
    EXPECT_EQ(events_of<StreamEvent::ToolCallEnd>(items)[0]->content_index, 1u);
    EXPECT_EQ(log.count("[OPENAI_COMPAT] Tool call name is empty", " WARN"), 1u);
    // Without a finish reason nothing forces ToolUse.
    EXPECT_EQ(m.stop_reason, StopReason::Stop);
}

TEST(ChatAssembly, TextThenStartedToolShareIndexZeroAndToolBlockComesFirst) {
    auto items = run_chunks({text_chunk("hi"), tool_chunk(0, "c", "ls", R"("{}")")});
    // The text came first and the tool start still reports index 0. In the final content the tool
    // block stands before the text, unlike the unnamed call above, which lands after it.
    EXPECT_EQ(events_of<StreamEvent::ToolCallStart>(items)[0]->content_index, 0u);
    const auto& m = final_message(items);
    ASSERT_EQ(m.content.size(), 2u);
    EXPECT_TRUE(m.content[0].is<ToolCallContent>());
    EXPECT_TRUE(m.content[1].is<TextContent>());
}

// One stream with two expected stop reasons: `plain` for a run without a cancel token,
// `cancellable` for a run with one. The two differ where tool calls are involved.
struct FinishCase {
    const char* name;
    std::vector<std::string> chunks;
    StopReason plain;
    StopReason cancellable;
};

class FinishReasons : public ::testing::TestWithParam<FinishCase> {};

// Without a token, buffered tool calls turn the reason into ToolUse, even after "length". With a
// token the finish reason counts, and tool_calls with unbalanced arguments falls back to Stop.
// Braces inside strings are counted too: {"a":"}"} has 1 open and 2 close. A finish reason in
// another case, "Length", is treated as Stop, and a <tool_call> tag in the thinking gives ToolUse
// either way.
TEST_P(FinishReasons, StopReasonPerVariant) {
    const auto& c = GetParam();
    EXPECT_EQ(final_message(run_chunks(c.chunks, false)).stop_reason, c.plain) << c.name;
    EXPECT_EQ(final_message(run_chunks(c.chunks, true)).stop_reason, c.cancellable) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FinishReasons,
    ::testing::Values(
        FinishCase{"length", {text_chunk("a"), finish_chunk("length")}, StopReason::Length, StopReason::Length},
        FinishCase{"other case", {text_chunk("a"), finish_chunk("Length")}, StopReason::Stop, StopReason::Stop},
        FinishCase{"tool_calls no buffers", {finish_chunk("tool_calls")}, StopReason::ToolUse, StopReason::ToolUse},
        FinishCase{"tool_calls partial",
                   {tool_chunk(0, "c", "f", R"("{\"a\":")"), finish_chunk("tool_calls")},
                   StopReason::ToolUse,
                   StopReason::Stop},
        FinishCase{"length with tools",
                   {tool_chunk(0, "c", "f", R"("{}")"), finish_chunk("length")},
                   StopReason::ToolUse,
                   StopReason::Length},
        FinishCase{"brace inside string",
                   {tool_chunk(0, "c", "f", R"("{\"a\":\"}\"}")"), finish_chunk("tool_calls")},
                   StopReason::ToolUse,
                   StopReason::Stop},
        FinishCase{"tag in thinking",
                   {reasoning_chunk("<tool_call>x"), finish_chunk("stop")},
                   StopReason::ToolUse,
                   StopReason::ToolUse},
        FinishCase{"later finish wins",
                   {finish_chunk("length"), finish_chunk("stop")},
                   StopReason::Stop,
                   StopReason::Stop}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "other case"
        // becomes "other_case". The results must also stay distinct.
        std::string n = info.param.name;
        std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        return n;
    });

TEST(ChatAssembly, PartialToolCallWarnsTwice) {
    LogCapture log;
    run_chunks({tool_chunk(0, "c", "f", R"("{\"a\":")"), finish_chunk("tool_calls")});
    // The arguments so far are {"a": with one opening brace and no closing one, hence the numbers
    // in the line.
    EXPECT_EQ(log.count("Tool call args has unbalanced braces: 1 open, 0 close, waiting for more chunks"), 1u);
    EXPECT_EQ(log.count("finish_reason=tool_calls received, but some tool calls are incomplete"), 1u);
    // This line shows how the plain run gets there: the reason is first Stop because the call is
    // incomplete, then the buffered call forces it to ToolUse.
    EXPECT_EQ(log.count("stop_reason is Stop but tool_call_buffers has 1 items and content has ToolCall=true, forcing ToolUse"),
              1u);
}

TEST(ChatAssembly, UsageTotalsCacheAndLastRecordWins) {
    std::string first = sse_data(R"({"id":"u","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}})");
    std::string second = sse_data(
        R"({"id":"u","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":0,"prompt_cache_hit_tokens":7,"prompt_tokens_details":{"cached_tokens":4}}})");
    auto m = final_message(run_chunks({first, second}));
    // The second record replaces the first: input is 10, not 1 + 10. A total of 0 is filled in as
    // 10 + 5 = 15. For cache reads, the 4 from the details goes before the 7 of
    // prompt_cache_hit_tokens, which counts when there are no details, as checked below.
    EXPECT_EQ(m.usage.input, 10u);
    EXPECT_EQ(m.usage.output, 5u);
    EXPECT_EQ(m.usage.total_tokens, 15u);
    EXPECT_EQ(m.usage.cache_read, 4u);
    std::string no_details =
        sse_data(R"({"id":"u","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_cache_hit_tokens":7}})");
    EXPECT_EQ(final_message(run_chunks({no_details})).usage.cache_read, 7u);
}

TEST(ChatAssembly, CostPerMillionTokens) {
    std::string u = sse_data(
        R"({"choices":[],"usage":{"prompt_tokens":1000000,"completion_tokens":1000000,"total_tokens":2000000,"prompt_cache_miss_tokens":1000000,"prompt_tokens_details":{"cached_tokens":1000000}}})");
    auto items = run_chunks({text_chunk("x"), u});
    // Partials show zero usage until the end.
    for (auto* d : events_of<StreamEvent::TextDelta>(items)) EXPECT_EQ(d->partial.usage, Usage{});
    // With a million tokens of each kind, each cost equals its price per million. The cache read
    // price is a tenth of the input price, the cache write price 1.25 times it, and cache misses
    // are charged as writes. The total is 3 + 15 = 18, without the cache parts.
    const auto& cost = final_message(items).usage.cost;
    EXPECT_DOUBLE_EQ(cost.input, 3.0);
    EXPECT_DOUBLE_EQ(cost.output, 15.0);
    EXPECT_NEAR(cost.cache_read, 0.3, 1e-12);
    EXPECT_DOUBLE_EQ(cost.cache_write, 3.75);
    EXPECT_DOUBLE_EQ(cost.total, 18.0);
}

TEST(ChatAssembly, ErrorChunkAfterTextAndToolEndsWithErrorEvent) {
    auto items = run_chunks({text_chunk("t"), tool_chunk(0, "c", "f", R"("{\"a\":1}")"),
                             sse_data(R"({"error":{"message":"overloaded","type":"server_error"}})"), text_chunk("never")});
    // The error is the last event: the open text and tool call get no end events, there is no
    // Done, and the chunk after the error is not read.
    EXPECT_EQ(names(items), (V{"Start", "TextStart", "TextDelta", "ToolCallStart", "ToolCallDelta", "Error"}));
    const auto* e = events_of<StreamEvent::Error>(items)[0];
    EXPECT_EQ(e->reason, StopReason::Error);
    EXPECT_EQ(e->error.error_message, "server_error: overloaded");
    // The partial answer holds just the started tool block. Its arguments are still the empty
    // object although {"a":1} had arrived, since they are filled in when the call ends, and the
    // text "t" is not in it.
    ASSERT_EQ(e->error.content.size(), 1u);
    EXPECT_EQ(e->error.content[0].get_if<ToolCallContent>()->arguments, Value::object());
    EXPECT_EQ(e->error.usage, Usage{});
}

TEST(ChatAssembly, SnapshotIsPrettyJsonOfTheAnswer) {
    AssistantMessage m;
    m.provider = "p";
    m.model = "m";
    auto text = openai_compat::sse_partial_snapshot(m);
    ASSERT_TRUE(text.has_value());
    // Only the beginning is compared: role before content, with two spaces of indentation. The tag
    // check below is case-sensitive and finds the tag anywhere in the text.
    EXPECT_TRUE(text->starts_with("{\n  \"role\": \"assistant\",\n  \"content\": []"));
    EXPECT_TRUE(openai_compat::contains_tool_call_tag("a<tool_call>b"));
    EXPECT_FALSE(openai_compat::contains_tool_call_tag("<TOOL_CALL>"));
}

}  // namespace openai_compat_assembly_test
}  // namespace mavo_ai_llm

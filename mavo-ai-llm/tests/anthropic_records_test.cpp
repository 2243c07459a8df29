/*
 * Checks how messages-API stream events are read into records, and how tool definitions become
 * request tools. The accepting tests mostly pass one event's JSON through `read_ok` and compare
 * the resulting record, often whole, so that a member filled by mistake also shows. The refusing
 * tests call `read_anthropic_stream_response` directly and match a fragment of its error message.
 * Between them they fix which members may be absent, null, repeated or given by position. Each
 * event is read on its own, with no state carried from one to the next.
 */
#include "mavo_ai_llm/providers/anthropic_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mavo_base/json/reader.hpp>

namespace mavo_ai_llm {
namespace anthropic_records_test {

using ::testing::HasSubstr;

// Dereferences the parse result without checking it, so pass only text that is known to be valid
// JSON.
Value parse(std::string_view text) { return *mavo_base::json::parse(text); }

// Uses EXPECT because the ASSERT macros return nothing and cannot be used in a function that
// returns a value. After a failed read the test is already marked failed, and the caller goes on
// with an empty record.
AnthropicStreamResponse read_ok(std::string_view text) {
    auto r = read_anthropic_stream_response(text);
    EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error().message);
    return r ? *r : AnthropicStreamResponse{};
}

// The data of each event of a recorded messages-API stream (text, thinking
// and tool use), in order. None of them carries an "id" of its own.
TEST(AnthropicStreamResponse, ReadsARecordedStream) {
    auto start = read_ok(
        R"({"type":"message_start","message":{"id":"msg_1nZdL29xx5MUA1yADyHTEsnR8uuvGzszyY",)"
        R"("type":"message","role":"assistant","content":[],"model":"claude-sonnet-4-5",)"
        R"("stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":25,"output_tokens":1}}})");
    EXPECT_EQ(start.type, "message_start");
    // The `msg_` id belongs to the nested message and is not lifted to the event, whose own absent
    // id reads as an empty string.
    EXPECT_EQ(start.id, "");
    ASSERT_TRUE(start.message.has_value());
    EXPECT_EQ(start.message->role, "assistant");
    EXPECT_TRUE(start.message->content.empty());
    ASSERT_TRUE(start.message->usage.has_value());
    EXPECT_EQ(start.message->usage->input_tokens, 25u);
    EXPECT_EQ(start.message->usage->output_tokens, 1u);

    auto thinking_start = read_ok(
        R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})");
    ASSERT_TRUE(thinking_start.content_block.has_value());
    EXPECT_EQ(thinking_start.content_block->type, "thinking");

    auto thinking_delta = read_ok(
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me solve"}})");
    EXPECT_EQ(thinking_delta.delta->type, "thinking_delta");
    EXPECT_EQ(thinking_delta.delta->thinking, "Let me solve");

    auto signature = read_ok(
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQBCgIYAhIM"}})");
    EXPECT_EQ(signature.delta->type, "signature_delta");
    EXPECT_FALSE(signature.delta->text.has_value());

    auto text_delta =
        read_ok(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hi"}})");
    // Comparing the whole delta also proves that the members belonging to other delta kinds stay
    // unset.
    EXPECT_EQ(text_delta.delta, (AnthropicDelta{"text_delta", "Hi", {}, {}, {}, {}}));

    auto tool_start = read_ok(
        R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use",)"
        R"("id":"toolu_01T1x1fJ34qAmk2tNTrN7Up6","name":"get_weather","input":{}}})");
    EXPECT_EQ(tool_start.content_block->id, "toolu_01T1x1fJ34qAmk2tNTrN7Up6");
    EXPECT_EQ(tool_start.content_block->name, "get_weather");
    EXPECT_EQ(tool_start.content_block->input, parse("{}"));

    // The fragment is itself cut-off JSON. It must come through as plain text, with only the outer
    // string escapes decoded, because it cannot be parsed until the later pieces are joined to it.
    auto json_delta = read_ok(
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta",)"
        R"("partial_json":"{\"location\": \"San Fra"}})");
    EXPECT_EQ(json_delta.delta->partial_json, "{\"location\": \"San Fra");

    auto stop = read_ok(R"({"type":"content_block_stop","index":2})");
    EXPECT_EQ(stop.type, "content_block_stop");
    EXPECT_FALSE(stop.delta.has_value());

    // The stop reason here sits inside `delta`, which does not keep it, so the delta equals an
    // empty one even though it was present. Usage counts that are left out read as 0, which gives
    // 0, 15, 0, 0.
    auto message_delta = read_ok(
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
        R"("usage":{"output_tokens":15}})");
    ASSERT_TRUE(message_delta.delta.has_value());
    EXPECT_EQ(*message_delta.delta, AnthropicDelta{});
    EXPECT_FALSE(message_delta.stop_reason.has_value());  // only the event's own member counts
    EXPECT_EQ(message_delta.usage, (AnthropicUsage{0, 15, 0, 0}));

    auto message_stop = read_ok(R"({"type":"message_stop"})");
    EXPECT_EQ(message_stop, (AnthropicStreamResponse{"message_stop", "", {}, {}, {}, {}, {}}));

    auto ping = read_ok(R"({"type": "ping"})");
    EXPECT_EQ(ping.type, "ping");

    // An error event is a successful read: the result holds a value, and only its `type` tells the
    // caller that the stream reported an error.
    auto error = read_ok(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
    EXPECT_EQ(error.type, "error");
}

// Absent members fall back to their defaults, so an empty object is a valid event. A null is the
// same as absence for the optional members, but not for `type` and `id`, which `RefusedEvents`
// shows being refused when null.
TEST(AnthropicStreamResponse, EventMembers) {
    EXPECT_EQ(read_ok("{}"), AnthropicStreamResponse{});
    EXPECT_EQ(read_ok(R"({"id":"evt_1"})").id, "evt_1");
    EXPECT_EQ(read_ok(R"({"type":"message_delta","stop_reason":"tool_use"})").stop_reason, "tool_use");
    auto nulls = read_ok(
        R"({"type":"x","message":null,"delta":null,"usage":null,"stop_reason":null,"content_block":null})");
    EXPECT_EQ(nulls, (AnthropicStreamResponse{"x", "", {}, {}, {}, {}, {}}));
    // Names the event does not define may repeat.
    EXPECT_EQ(read_ok(R"({"index":0,"index":1,"type":"t"})").type, "t");
}

// A null `input` counts as absent in the block that opens a stream block. This differs from tool
// use inside a message, where null is kept as a value, as `MessageContentBlocks` checks. The text
// of an opening text block is not kept either.
TEST(AnthropicStreamResponse, ContentBlockInfo) {
    auto null_input = read_ok(
        R"({"content_block":{"type":"tool_use","id":"toolu_1","name":"read","input":null}})");
    EXPECT_FALSE(null_input.content_block->input.has_value());
    auto empty_text = read_ok(R"({"content_block":{"type":"text","text":""}})");
    EXPECT_EQ(*empty_text.content_block, (AnthropicContentBlockInfo{{}, {}, "text", {}}));
}

// Message blocks are told apart by the members they hold. `std::get` throws if the block was read
// as another kind, so each access below checks the chosen kind as well as the value.
TEST(AnthropicStreamResponse, MessageContentBlocks) {
    auto r = read_ok(
        R"({"message":{"role":"assistant","content":[)"
        R"({"type":"text","text":"Hello"},)"
        R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}},)"
        R"({"type":"tool_use","id":"toolu_1","name":"read","input":{"b":1,"a":2,"a":3}},)"
        R"({"type":"tool_result","tool_use_id":"toolu_1","content":"done"},)"
        R"({"type":"tool_use","id":"toolu_2","name":"noop","input":null},)"
        R"({"type":"tool_use","id":"toolu_3","name":"x","input":{},"text":"wins"}],)"
        R"("tool_calls":[{"id":"toolu_9","name":"grep","input":null}]}})");
    ASSERT_TRUE(r.message.has_value());
    const auto& c = r.message->content;
    // Must stop the test on a wrong count, since the lines below index up to `c[5]`.
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(std::get<AnthropicContentBlock::Text>(c[0]).text, "Hello");
    const auto& image = std::get<AnthropicContentBlock::Image>(c[1]);
    EXPECT_EQ(image.source, (AnthropicImageSource{"base64", "image/png", "QUJD"}));
    const auto& use = std::get<AnthropicContentBlock::ToolUse>(c[2]);
    EXPECT_EQ(use.id, "toolu_1");
    EXPECT_EQ(use.input.dump(), R"({"a":3,"b":1})");  // name order, last repeat wins
    EXPECT_EQ(std::get<AnthropicContentBlock::ToolResult>(c[3]).content, "done");
    EXPECT_TRUE(std::get<AnthropicContentBlock::ToolUse>(c[4]).input.is_null());
    // An object with a string text is a text block, whatever else it holds.
    EXPECT_EQ(std::get<AnthropicContentBlock::Text>(c[5]).type, "tool_use");
    ASSERT_TRUE(r.message->tool_calls.has_value());
    // The member has to be present, but null is an accepted value for it; leaving it out is an
    // error in `RefusedEvents`.
    EXPECT_TRUE(r.message->tool_calls->at(0).input.is_null());
}

// Input members come out sorted by name rather than in the order received: `b` then `a` goes in,
// `a` then `b` comes out. Code that compares dumped input must expect the sorted form.
TEST(AnthropicStreamResponse, ToolCallInputKeepsNameOrder) {
    auto r = read_ok(R"({"message":{"role":"assistant","content":[],)"
                     R"("tool_calls":[{"id":"t","name":"n","input":{"b":1,"a":2}}]}})");
    EXPECT_EQ(r.message->tool_calls->at(0).input.dump(), R"({"a":2,"b":1})");
}

// Each case pairs an event with a fragment of the expected message. Matching a fragment leaves the
// rest of the message free to change without touching this table.
TEST(AnthropicStreamResponse, RefusedEvents) {
    struct Case {
        const char* text;
        const char* fragment;
    };
    // Every bad content block gives this one message, whichever member was wrong, because the
    // reader reports only that no block kind fitted.
    const char* no_variant = "data did not match any variant of untagged enum AnthropicContentBlock";
    // Counts must be whole numbers that fit in 32 unsigned bits. 1.5 and 1e3 are refused by type,
    // the second even though it equals 1000, while -1 and 4294967296, one past the largest value,
    // are integers refused by value. A repeated name is an error when the record defines it,
    // unlike the undefined `index` in `EventMembers`. Text after the closing brace is refused too,
    // even if it is another complete object.
    const std::vector<Case> cases = {
        {R"({"message":{"content":[]}})", "missing field `role`"},
        {R"({"message":{"role":"assistant"}})", "missing field `content`"},
        {R"({"message":{"role":"assistant","content":null}})", "invalid type: null"},
        {R"({"message":{"role":"assistant","content":[{"type":"thinking","thinking":"x"}]}})", no_variant},
        {R"({"message":{"role":"assistant","content":[{"type":"tool_result","tool_use_id":"t","content":[]}]}})",
         no_variant},
        {R"({"message":{"role":"assistant","content":[{"type":"text","text":null}]}})", no_variant},
        {R"({"message":{"role":"assistant","content":[{"text":"x"}]}})", no_variant},
        {R"({"message":{"role":"assistant","content":["text"]}})", no_variant},
        {R"({"message":{"role":"assistant","content":[{"type":"text","type":"text","text":"x"}]}})", no_variant},
        {R"({"message":{"role":"assistant","content":[{"type":"image","source":{"type":"base64"}}]}})",
         no_variant},
        {R"({"message":{"role":"assistant","content":[],"tool_calls":[{"id":"t","name":"n"}]}})",
         "missing field `input`"},
        {R"({"message":{"role":"assistant","content":[],"tool_calls":[{"name":"n","input":1}]}})",
         "missing field `id`"},
        {R"({"message":{"role":"assistant","content":[],"tool_calls":[{"id":"t","input":1}]}})",
         "missing field `name`"},
        {R"({"message":{"role":"assistant","content":[],"tool_calls":[5]}})", "expected struct AnthropicToolCall"},
        {R"({"message":5})", "expected struct AnthropicMessage"},
        {R"({"delta":[1]})", "invalid type"},
        {R"({"delta":"x"})", "expected struct AnthropicDelta"},
        {R"({"usage":"x"})", "expected struct AnthropicUsage"},
        {R"({"content_block":1})", "expected struct AnthropicContentBlockInfo"},
        {R"(7)", "expected struct AnthropicStreamResponse"},
        {R"({"usage":{"cache_read_input_tokens":null}})", "invalid type: null"},
        {R"({"usage":{"output_tokens":1.5}})", "invalid type"},
        {R"({"usage":{"output_tokens":1e3}})", "invalid type"},
        {R"({"usage":{"output_tokens":-1}})", "invalid value"},
        {R"({"usage":{"output_tokens":4294967296}})", "invalid value"},
        {R"({"type":"a","type":"b"})", "duplicate field `type`"},
        {R"({"delta":{"type":"a","type":"b"}})", "duplicate field `type`"},
        {R"({"content_block":{"type":"a","type":"b"}})", "duplicate field `type`"},
        {R"({"type":null})", "invalid type: null"},
        {R"({"id":null})", "invalid type: null"},
        {R"({"type":"ping"}x)", "trailing characters"},
        {R"({"type":"ping"} {})", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto r = read_anthropic_stream_response(c.text);
        // Ends the test at the first event that is wrongly accepted, because there is no error to
        // read from a successful result. The streamed text shows which case it was.
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_THAT(r.error().message, HasSubstr(c.fragment)) << c.text;
    }
}

// A record may also be an array holding its members in order: type, id, message, delta, usage.
// Optional members at the end may be left off, so five values are enough for an event, and usage
// `[1,2]` becomes 1, 2, 0, 0. A message needs at least role and content, so one value is too
// short, and five values are too many for the four usage counts.
TEST(AnthropicStreamResponse, PositionalForms) {
    auto r = read_ok(R"(["message_delta","",null,["text_delta","Hi"],[1,2]])");
    EXPECT_EQ(r.type, "message_delta");
    EXPECT_EQ(r.delta->text, "Hi");
    EXPECT_EQ(r.usage, (AnthropicUsage{1, 2, 0, 0}));
    auto msg = read_ok(R"({"message":["assistant",[]]})");
    EXPECT_EQ(msg.message->role, "assistant");
    auto missing = read_anthropic_stream_response(R"({"message":["assistant"]})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error().message,
                HasSubstr("invalid length 1, expected struct AnthropicMessage with 4 elements"));
    auto too_many = read_anthropic_stream_response(R"({"usage":[1,2,3,4,5]})");
    ASSERT_FALSE(too_many.has_value());
    // Content blocks accept only the object form.
    auto block = read_anthropic_stream_response(R"({"message":["assistant",[["text","Hi"]]]})");
    ASSERT_FALSE(block.has_value());
    EXPECT_THAT(block.error().message, HasSubstr("untagged enum AnthropicContentBlock"));
}

// The outer object counts as one level: with 126 arrays the depth is 127 and is accepted, with 127
// arrays it is 128 and is refused. The arrays sit under a name the event does not define, so the
// limit holds for skipped values too.
TEST(AnthropicStreamResponse, NestingLimit) {
    std::string ok = R"({"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_TRUE(read_anthropic_stream_response(ok).has_value());
    std::string deep = R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    auto r = read_anthropic_stream_response(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message, HasSubstr("recursion limit exceeded"));
}

TEST(AnthropicTools, FromDefinitionsAndWritten) {
    EXPECT_TRUE(anthropic_tools_from_definitions({}).empty());
    std::vector<ToolDefinition> defs = {
        {"read", "Read a file", parse(R"({"type":"object","required":["path"]})")},
        {"noop", "", parse("{}")},
    };
    auto tools = anthropic_tools_from_definitions(defs);
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].name, "read");
    EXPECT_EQ(tools[0].description, "Read a file");
    EXPECT_EQ(tools[0].input_schema, defs[0].parameters);
    EXPECT_EQ(tools[1].input_schema, parse("{}"));
    // The tool's own members are written in a fixed order, with name first, while the schema's
    // members are sorted, so `required` moves ahead of `type`. An empty description is still
    // written, as the next check shows.
    EXPECT_EQ(write_anthropic_tool(tools[0]),
              R"({"name":"read","description":"Read a file","input_schema":{"required":["path"],"type":"object"}})");
    EXPECT_EQ(write_anthropic_tool(tools[1]), R"({"name":"noop","description":"","input_schema":{}})");
}

}  // namespace anthropic_records_test
}  // namespace mavo_ai_llm

/*
 * Feeds JSON to the readers of the chat-completions records and compares the results with expected
 * fields, then turns records back into JSON text. The stream tests pass raw text to
 * read_openai_stream_response, whose refusals name a position in the text; the value tests pass an
 * already parsed Value, and the refusal checked there has no position. The request tests go the
 * other way, from content blocks and tool definitions to records and on to exact output strings.
 * The tests share no state, and a result is asserted to hold a value before its fields are read.
 */
#include "mavo_ai_llm/providers/openai_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mavo_base/json/reader.hpp>

namespace mavo_ai_llm {
namespace openai_records_test {

using ::testing::HasSubstr;

// Dereferences the parse result unchecked, so it suits literals that are valid JSON. Text meant to
// be refused goes straight to a reader, where the error can be inspected.
Value parse(std::string_view text) { return *mavo_base::json::parse(text); }

// Recorded chunks of a chat-completions stream (text, reasoning, tool call,
// final usage), as services send them.
TEST(OpenAiStreamResponse, ReadsRecordedChunks) {
    // Logprobs and finish_reason are explicit nulls here while usage has no key at all; both
    // spellings must end up as absent optionals.
    auto first = read_openai_stream_response(
        R"({"id":"chatcmpl-123","object":"chat.completion.chunk","created":1694268190,"model":"gpt-4o-mini",)"
        R"("system_fingerprint":"fp_44709d6fcb","choices":[{"index":0,"delta":{"role":"assistant","content":""},)"
        R"("logprobs":null,"finish_reason":null}]})");
    // ASSERT leaves the test on failure, which keeps the dereferences below from touching a
    // missing value. The streamed message is evaluated on failure only, so error() is not called
    // on a good result.
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->id, "chatcmpl-123");
    EXPECT_EQ(first->object, "chat.completion.chunk");
    EXPECT_EQ(first->created, 1694268190u);
    EXPECT_EQ(first->model, "gpt-4o-mini");
    EXPECT_EQ(first->system_fingerprint, "fp_44709d6fcb");
    ASSERT_EQ(first->choices.size(), 1u);
    EXPECT_EQ(first->choices[0].delta.role, "assistant");
    // An empty optional compares unequal to a string, so this also fails if the reader turns empty
    // text into an absent member.
    EXPECT_EQ(first->choices[0].delta.content, "");  // present, empty
    EXPECT_FALSE(first->choices[0].logprobs.has_value());
    EXPECT_FALSE(first->choices[0].finish_reason.has_value());
    EXPECT_FALSE(first->usage.has_value());

    // A null content next to reasoning text must stay absent rather than become an empty string,
    // or the two kinds of output could not be told apart.
    auto reasoning = read_openai_stream_response(
        R"({"id":"1","object":"chat.completion.chunk","created":1,"model":"deepseek-reasoner",)"
        R"("choices":[{"index":0,"delta":{"content":null,"reasoning_content":"Let me"},"logprobs":null,)"
        R"("finish_reason":null}]})");
    ASSERT_TRUE(reasoning.has_value()) << reasoning.error().message;
    EXPECT_FALSE(reasoning->choices[0].delta.content.has_value());
    EXPECT_EQ(reasoning->choices[0].delta.reasoning_content, "Let me");

    // The logprobs key is missing here, not null. The call carries its id and name while arguments
    // is still the empty string.
    auto tool = read_openai_stream_response(
        R"({"id":"c","object":"chat.completion.chunk","created":2,"model":"m","choices":[{"index":0,)"
        R"("delta":{"tool_calls":[{"index":0,"id":"call_abc","type":"function",)"
        R"("function":{"name":"read","arguments":""}}]},"finish_reason":null}]})");
    ASSERT_TRUE(tool.has_value()) << tool.error().message;
    ASSERT_TRUE(tool->choices[0].delta.tool_calls.has_value());
    ASSERT_EQ(tool->choices[0].delta.tool_calls->size(), 1u);
    const auto& call = tool->choices[0].delta.tool_calls->at(0);
    EXPECT_EQ(call.index, 0u);
    EXPECT_EQ(call.id, "call_abc");
    EXPECT_EQ(call.type, "function");
    EXPECT_EQ(call.function.name, "read");
    EXPECT_EQ(call.function.arguments, "");

    // The finish reason and the usage arrive in one chunk with an empty delta. The counts agree
    // with each other: 10 + 5 = 15 in total, and 4 cache hits + 6 misses = 10 prompt tokens.
    auto last = read_openai_stream_response(
        R"({"id":"c","object":"chat.completion.chunk","created":3,"model":"m","choices":[{"index":0,)"
        R"("delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":5,)"
        R"("total_tokens":15,"prompt_tokens_details":{"cached_tokens":4},"prompt_cache_hit_tokens":4,)"
        R"("prompt_cache_miss_tokens":6,"completion_tokens_details":{"reasoning_tokens":0}}})");
    ASSERT_TRUE(last.has_value()) << last.error().message;
    EXPECT_EQ(last->choices[0].finish_reason, "tool_calls");
    ASSERT_TRUE(last->usage.has_value());
    EXPECT_EQ(last->usage->prompt_tokens, 10u);
    EXPECT_EQ(last->usage->completion_tokens, 5u);
    EXPECT_EQ(last->usage->total_tokens, 15u);
    EXPECT_EQ(last->usage->prompt_cache_hit_tokens, 4u);
    EXPECT_EQ(last->usage->prompt_cache_miss_tokens, 6u);
    // The details object is an optional of its own, apart from the plain counts, so it needs its
    // own check before the arrow below.
    ASSERT_TRUE(last->usage->prompt_tokens_details.has_value());
    EXPECT_EQ(last->usage->prompt_tokens_details->cached_tokens, 4u);
}

TEST(OpenAiStreamResponse, EmptyObjectAndEmptyChoice) {
    // No member is required: an empty object reads as a default-built record. A new member that
    // must be present would break this.
    auto empty = read_openai_stream_response("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, OpenAiStreamResponse{});

    // A missing delta and an empty one give the same choice, so code that uses the record cannot
    // tell them apart.
    for (auto text : {R"({"choices":[{}]})", R"({"choices":[{"delta":{}}]})"}) {
        auto r = read_openai_stream_response(text);
        ASSERT_TRUE(r.has_value()) << text;
        ASSERT_EQ(r->choices.size(), 1u);
        EXPECT_EQ(r->choices[0], OpenAiChoice{});
    }
}

TEST(OpenAiStreamResponse, NullMeansAbsentForOptionalMembers) {
    // Three choices cover three cases: optional members that are all null, a tool call list that
    // is present but empty, and a call whose own id, type and name are null.
    auto r = read_openai_stream_response(
        R"({"system_fingerprint":null,"usage":null,"choices":[{"finish_reason":null,"logprobs":null,)"
        R"("delta":{"role":null,"content":null,"reasoning_content":null,"tool_calls":null}},)"
        R"({"delta":{"tool_calls":[]}},{"delta":{"tool_calls":[{"id":null,"type":null,)"
        R"("function":{"name":null,"arguments":"{\"a\""}}]}}]})");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // Comparing the whole record shows that a null leaves the same state as a missing key,
    // including for tool_calls.
    EXPECT_EQ(r->choices[0], OpenAiChoice{});
    ASSERT_TRUE(r->choices[1].delta.tool_calls.has_value());
    // An empty array stays a present list of size 0, unlike the null in the first choice.
    EXPECT_TRUE(r->choices[1].delta.tool_calls->empty());
    const auto& call = r->choices[2].delta.tool_calls->at(0);
    EXPECT_FALSE(call.id.has_value());
    EXPECT_FALSE(call.type.has_value());
    EXPECT_FALSE(call.function.name.has_value());
    // The text {"a" is not complete JSON, so the reader has to keep arguments as a plain string
    // and not parse it.
    EXPECT_EQ(call.function.arguments, "{\"a\"");
}

TEST(OpenAiStreamResponse, RefusedChunks) {
    // Pairs an input with a part of the message it must cause; a substring match leaves the rest
    // of the wording free.
    struct Case {
        const char* text;
        const char* fragment;
    };
    // The rows go from nulls in members without an absent state, through wrong types and number
    // ranges, to duplicates and leftovers. 4294967296 is 2^32, one more than a 32-bit unsigned
    // count can hold. 1e3 equals 1000 but is refused because it is written as a floating-point
    // number. The last row is the array form with eight elements where the record takes seven, so
    // the 9 is reported as trailing characters.
    const std::vector<Case> cases = {
        {R"({"id":null})", "invalid type: null"},
        {R"({"object":null})", "invalid type: null"},
        {R"({"model":null})", "invalid type: null"},
        {R"({"created":null})", "invalid type: null"},
        {R"({"choices":null})", "invalid type: null"},
        {R"({"choices":[{"index":null}]})", "invalid type: null"},
        {R"({"choices":[{"delta":null}]})", "invalid type: null"},
        {R"({"choices":[{"delta":{"tool_calls":[{"index":null}]}}]})", "invalid type: null"},
        {R"({"choices":[{"delta":{"tool_calls":[{"function":null}]}}]})", "invalid type: null"},
        {R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":null}}]}}]})", "invalid type: null"},
        {R"({"usage":{"prompt_tokens":null}})", "invalid type: null"},
        {R"({"usage":{"prompt_cache_hit_tokens":null}})", "invalid type: null"},
        {R"({"usage":{"prompt_tokens_details":{"cached_tokens":null}}})", "invalid type: null"},
        {R"({"choices":[{"delta":{"content":[{"type":"text","text":"hi"}]}}]})", "expected a string"},
        {R"({"usage":{"prompt_tokens":-1}})", "invalid value"},
        {R"({"usage":{"prompt_tokens":4294967296}})", "invalid value"},
        {R"({"usage":{"prompt_tokens":1.5}})", "invalid type"},
        {R"({"usage":{"prompt_tokens":1e3}})", "invalid type"},
        {R"({"created":"1694268190"})", "invalid type"},
        {R"({"created":-5})", "invalid value"},
        {R"({"choices":{}})", "expected a sequence"},
        {R"({"choices":[5]})", "expected struct OpenAiChoice"},
        {R"({"choices":[{"delta":5}]})", "expected struct OpenAiDelta"},
        {R"({"choices":[{"delta":{"tool_calls":[true]}}]})", "expected struct OpenAiToolCall"},
        {R"({"choices":[{"delta":{"tool_calls":[{"function":"x"}]}}]})", "expected struct OpenAiFunctionCall"},
        {R"({"usage":"x"})", "expected struct OpenAiUsage"},
        {R"({"usage":{"prompt_tokens_details":1}})", "expected struct OpenAiPromptTokensDetails"},
        {R"("chunk")", "expected struct OpenAiStreamResponse"},
        {R"({"id":"a","id":"b"})", "duplicate field `id`"},
        {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", "duplicate field `content`"},
        {R"({} x)", "trailing characters"},
        {R"(["a","b",1,"m",null,[],null,9])", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto r = read_openai_stream_response(c.text);
        // Stops at the first text that is wrongly accepted, since error() below needs a refusal;
        // the streamed text tells which row it was.
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_THAT(r.error().message, HasSubstr(c.fragment)) << c.text;
        // The position is expected even where the JSON itself is well formed and just the shape is
        // wrong, as in {"id":null}.
        EXPECT_THAT(r.error().message, HasSubstr(" at line ")) << c.text;
    }
}

TEST(OpenAiStreamResponse, NestingLimit) {
    // The chunk's object is level 1; 126 more levels inside still read.
    std::string ok = R"({"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
    // The arrays sit under a key the record does not know, so skipped content counts towards the
    // depth too: 1 + 126 = 127 levels pass.
    EXPECT_TRUE(read_openai_stream_response(ok).has_value());
    std::string deep = R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    // One more array makes 1 + 127 = 128 levels, the first depth that is refused.
    auto r = read_openai_stream_response(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message, HasSubstr("recursion limit exceeded"));
}

TEST(OpenAiStreamResponse, UnknownMembersAreSkippedAnywhere) {
    // Unknown keys appear in the chunk, the choice, the delta and the usage, some ahead of known
    // ones, so skipping must end exactly after the skipped value. Spaces and a line break after
    // the object are accepted, unlike the x in the refused cases.
    auto r = read_openai_stream_response(
        R"({"extra":{"a":[1,{"b":null}]},"id":"x","choices":[{"extra":[1,2],"delta":{"extra":"y",)"
        R"("content":"hi"}}],"usage":{"extra":true,"prompt_tokens":3},"service_tier":"default"}  )"
        "\r\n");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->id, "x");
    EXPECT_EQ(r->choices[0].delta.content, "hi");
    EXPECT_EQ(r->usage->prompt_tokens, 3u);
}

TEST(OpenAiStreamResponse, PositionalForm) {
    // An array fills the members in order: id, object, created, model. It may stop early, and the
    // members after the fourth then keep their defaults.
    auto r = read_openai_stream_response(R"(["id-1","chat.completion.chunk",7,"m"])");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->id, "id-1");
    EXPECT_EQ(r->object, "chat.completion.chunk");
    EXPECT_EQ(r->created, 7u);
    EXPECT_EQ(r->model, "m");
    EXPECT_TRUE(r->choices.empty());
    EXPECT_FALSE(r->usage.has_value());

    // The two forms can be mixed, here an array choice inside an object chunk. Its order is index,
    // delta, logprobs, finish_reason, so the null stands for logprobs; a changed member order
    // would change what such input means.
    auto nested = read_openai_stream_response(R"({"choices":[[2,{"content":"x"},null,"stop"]]})");
    ASSERT_TRUE(nested.has_value()) << nested.error().message;
    EXPECT_EQ(nested->choices[0].index, 2u);
    EXPECT_EQ(nested->choices[0].delta.content, "x");
    EXPECT_EQ(nested->choices[0].finish_reason, "stop");
}

TEST(OpenAiStreamResponse, LogprobsHeldWholeInNameOrder) {
    auto r = read_openai_stream_response(R"({"choices":[{"logprobs":{"z":1,"a":[true,null,2.5]}}]})");
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->choices[0].logprobs.has_value());
    // The input has z before a, but the dump sorts the keys by name and adds no spaces. Nested
    // values, null and 2.5 included, come back unchanged.
    EXPECT_EQ(r->choices[0].logprobs->dump(), R"({"a":[true,null,2.5],"z":1})");
}

// ---------------------------------------------------------------------------

TEST(OpenAiValueReaders, ChoiceUsageAndToolCall) {
    auto choice = openai_choice_from_value(parse(R"({"index":1,"delta":{"content":"x"}})"));
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(choice->index, 1u);
    EXPECT_EQ(choice->delta.content, "x");

    // The total is read and not computed: with 10 and 5 given and no total_tokens key it stays 0,
    // not 15.
    auto usage = openai_usage_from_value(parse(R"({"prompt_tokens":10,"completion_tokens":5})"));
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(usage->total_tokens, 0u);
    EXPECT_EQ(usage->prompt_cache_hit_tokens, 0u);
    EXPECT_FALSE(usage->prompt_tokens_details.has_value());

    // The arguments text is cut off inside a string, as a fragment of a stream can be, and must
    // still be taken as it is.
    auto call = openai_tool_call_from_value(parse(R"({"function":{"arguments":"{\"path\": \"a"}})"));
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->index, 0u);
    EXPECT_FALSE(call->id.has_value());
    EXPECT_EQ(call->function.arguments, "{\"path\": \"a");

    auto bad_usage = openai_usage_from_value(parse(R"({"prompt_cache_hit_tokens":null})"));
    ASSERT_FALSE(bad_usage.has_value());
    // A parsed Value no longer knows where its text was, so no position may appear. Not is found
    // without a using line because its argument's type lives in the testing namespace.
    EXPECT_THAT(bad_usage.error().message, Not(HasSubstr(" at line ")));

    // A tool call takes four elements: index, id, type and function. The fifth gives an invalid
    // length here, where the text reader speaks of trailing characters.
    auto too_long = openai_tool_call_from_value(parse(R"([0,"id","function",{},7])"));
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().message, "invalid length 5, expected fewer elements in array");
}

TEST(OpenAiValueReaders, LenientChoiceDropsOnlyTheBadOne) {
    // The first choice has an array as its content, which the strict reader refuses; the second is
    // well formed.
    Value chunk = parse(R"({"choices":[{"delta":{"content":[1]}},{"index":1,"delta":{"content":"ok"}}]})");
    std::vector<OpenAiChoice> kept;
    for (const auto& element : chunk["choices"])
        if (auto c = openai_choice_from_value_lenient(element)) kept.push_back(*c);
    ASSERT_EQ(kept.size(), 1u);
    // The 1 comes from the element's own index member, not from its place in kept, which is 0.
    EXPECT_EQ(kept[0].index, 1u);
    EXPECT_EQ(kept[0].delta.content, "ok");
    // The value given stays unchanged.
    EXPECT_EQ(chunk["choices"][0]["delta"]["content"], parse("[1]"));
}

// ---------------------------------------------------------------------------

TEST(OpenAiRequestRecords, ToolCallRecordFromBlock) {
    ContentBlock block = ContentBlock::ToolCall{"call_1", "read", parse(R"({"path":"a.txt","limit":5})"), "sig"};
    auto record = openai_tool_call_request_record(block);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->index, 0u);
    EXPECT_EQ(record->id, "call_1");
    EXPECT_EQ(record->type, "function");
    EXPECT_EQ(record->function.name, "read");
    // The arguments object becomes a string of compact JSON with sorted keys, so limit comes
    // before path although the block was built the other way round.
    EXPECT_EQ(record->function.arguments, R"({"limit":5,"path":"a.txt"})");
    // That string is encoded a second time as a JSON string, hence the escaped quotes. The block's
    // last value, "sig", does not show up in the output.
    EXPECT_EQ(write_openai_tool_call(*record),
              R"({"index":0,"id":"call_1","type":"function","function":{"name":"read",)"
              R"("arguments":"{\"limit\":5,\"path\":\"a.txt\"}"}})");

    // Blocks of other kinds give an empty result rather than an error, so a caller can try a mixed
    // list of blocks one by one.
    EXPECT_FALSE(openai_tool_call_request_record(ContentBlock::text("hi")));
    EXPECT_FALSE(openai_tool_call_request_record(ContentBlock::Thinking{"t", std::nullopt}));
    EXPECT_FALSE(openai_tool_call_request_record(ContentBlock::Image{"QUJD", "image/png", std::nullopt}));
}

TEST(OpenAiRequestRecords, ToolCallWriterLeavesOutAbsentMembers) {
    // The unset id, type and function name must vanish from the output rather than appear as null,
    // while index and arguments are written.
    OpenAiToolCall call;
    call.index = 2;
    call.function.arguments = "{}";
    EXPECT_EQ(write_openai_tool_call(call), R"({"index":2,"function":{"arguments":"{}"}})");
}

TEST(OpenAiRequestRecords, ToolsFromDefinitions) {
    EXPECT_TRUE(openai_tools_from_definitions({}).empty());
    std::vector<ToolDefinition> defs = {
        {"read", "Read a file", parse(R"({"type":"object","properties":{"path":{"type":"string"}}})")},
        {"noop", "Nothing", parse("{}")},
    };
    auto tools = openai_tools_from_definitions(defs);
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].type, "function");
    EXPECT_EQ(tools[0].function.name, "read");
    EXPECT_EQ(tools[0].function.parameters, defs[0].parameters);
    EXPECT_EQ(tools[1].function.parameters, parse("{}"));
    defs[0].parameters["extra"] = 1;  // a deep copy: the request owns its tools
    EXPECT_FALSE(tools[0].function.parameters.contains("extra"));
    // An empty parameters object is still written as {} and not left out.
    EXPECT_EQ(write_openai_tool(tools[1]),
              R"({"type":"function","function":{"name":"noop","description":"Nothing","parameters":{}}})");
    // Members of the record keep a fixed order, type before function, while keys inside parameters
    // are sorted, so properties comes before type there.
    EXPECT_EQ(write_openai_tool(tools[0]),
              R"({"type":"function","function":{"name":"read","description":"Read a file",)"
              R"("parameters":{"properties":{"path":{"type":"string"}},"type":"object"}}})");
}

}  // namespace openai_records_test
}  // namespace mavo_ai_llm

// The messages-API stream: reading the answer body into records, error
// payloads, cancellation and read errors, the raw body file, and the
// assembly of the reply (blocks, tool calls, stop reason, usage and cost).
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <tarnel_testsupport/stand_in_model_server.hpp>

#include "mavo_ai_llm/providers/anthropic_compat.hpp"
#include "openai_test_support.hpp"

namespace mavo_ai_llm {
namespace anthropic_compat_stream_test {

using namespace test;
namespace ac = anthropic_compat;
using V = std::vector<std::string>;
using tarnel_testsupport::MessagesSse;

EventStreamPtr make_stream(std::vector<std::string> chunks, bool cancellable,
                           std::optional<mavo_base::http::HttpError> error = std::nullopt,
                           mavo_base::runtime::CancelToken token = {}) {
    auto body = ac::memory_byte_stream(std::move(chunks), std::move(error));
    if (cancellable)
        return ac::sse_event_stream_with_cancel(std::move(body), "claude-x", "anthropic", Api::AnthropicMessages, 3.0,
                                                15.0, token);
    return ac::sse_event_stream(std::move(body), "claude-x", "anthropic", Api::AnthropicMessages, 3.0, 15.0);
}

std::vector<StreamItem> run(std::vector<std::string> chunks, bool cancellable = false) {
    auto s = make_stream(std::move(chunks), cancellable);
    return drain(*s);
}

const AssistantMessage& done_message(const std::vector<StreamItem>& items) {
    auto done = events_of<StreamEvent::Done>(items);
    EXPECT_EQ(done.size(), 1u);
    return done.at(0)->message;
}

std::string sse_line(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

// The example sequence of the public documentation: a text answer.
std::vector<std::string> documented_text_answer() {
    return MessagesSse("claude-x")
        .message_start(25)
        .text_start(0)
        .ping()
        .text_delta(0, "Hello")
        .text_delta(0, "!")
        .block_stop(0)
        .message_delta("end_turn", 15)
        .message_stop()
        .events();
}

TEST(MessagesStream, DocumentedTextAnswer) {
    auto items = run(documented_text_answer());
    EXPECT_EQ(names(items), (V{"Start", "TextStart", "TextDelta", "TextDelta", "TextEnd", "Done"}));
    const auto& m = done_message(items);
    ASSERT_EQ(m.content.size(), 1u);
    EXPECT_EQ(m.content[0].get_if<TextContent>()->text, "Hello!");
    EXPECT_EQ(m.stop_reason, StopReason::Stop);
    EXPECT_EQ(m.usage.input, 25u);
    EXPECT_EQ(m.usage.output, 15u);
    EXPECT_EQ(m.usage.total_tokens, 40u);
    EXPECT_EQ(m.model, "claude-x");
    EXPECT_EQ(m.provider, "anthropic");
    EXPECT_EQ(m.api, Api::AnthropicMessages);
    // Partials before the end carry no content and no usage.
    for (auto* d : events_of<StreamEvent::TextDelta>(items)) {
        EXPECT_EQ(d->content_index, 0u);
        EXPECT_TRUE(d->partial.content.empty());
        EXPECT_EQ(d->partial.usage, Usage{});
    }
    EXPECT_EQ(events_of<StreamEvent::TextEnd>(items)[0]->content, "Hello!");
}

TEST(MessagesStream, ThinkingThenTextAndToolUseStopFromDelta) {
    auto chunks = MessagesSse()
                      .message_start(10)
                      .thinking_start(0)
                      .thinking_delta(0, "Let me ")
                      .thinking_delta(0, "look.")
                      .signature_delta(0, "sig")
                      .block_stop(0)
                      .text_block(1, {"Checking", " now"})
                      .tool_use_start(2, "toolu_01", "get_weather")
                      .input_json_delta(2, "")
                      .input_json_delta(2, "{\"city\": ")
                      .input_json_delta(2, "\"Paris\"}")
                      .block_stop(2)
                      .message_delta("tool_use", 30)
                      .message_stop()
                      .events();
    for (bool cancellable : {false, true}) {
        auto items = run(chunks, cancellable);
        EXPECT_EQ(names(items), (V{"Start", "ThinkingStart", "ThinkingDelta", "ThinkingDelta", "TextDelta", "TextDelta",
                                   "ToolCallStart", "ToolCallDelta", "ToolCallDelta", "ToolCallDelta", "ThinkingEnd",
                                   "TextEnd", "ToolCallEnd", "Done"}))
            << cancellable;
        const auto& m = done_message(items);
        // The stop reason of "message_delta" sits inside its delta.
        EXPECT_EQ(m.stop_reason, StopReason::ToolUse) << cancellable;
        ASSERT_EQ(m.content.size(), 3u);
        auto* call = m.content[0].get_if<ToolCallContent>();
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->id, "toolu_01");
        EXPECT_EQ(call->arguments, Value::parse(R"({"city":"Paris"})"));
        EXPECT_EQ(m.content[1].get_if<ThinkingContent>()->thinking, "Let me look.");
        EXPECT_EQ(m.content[2].get_if<TextContent>()->text, "Checking now");
        EXPECT_EQ(events_of<StreamEvent::ThinkingStart>(items)[0]->content_index, 1u);
        auto end = events_of<StreamEvent::ToolCallEnd>(items);
        EXPECT_EQ(end[0]->content_index, 0u);
        EXPECT_EQ(end[0]->tool_call.name, "get_weather");
        EXPECT_EQ(end[0]->tool_call.arguments, call->arguments);
        auto deltas = events_of<StreamEvent::ToolCallDelta>(items);
        EXPECT_EQ(deltas[0]->delta, "");
        EXPECT_EQ(deltas[2]->delta, "\"Paris\"}");
    }
}

TEST(MessagesStream, StopReasonTable) {
    struct Case { std::string top; std::string in_delta; StopReason expected; };
    std::vector<Case> cases = {
        {"", "max_tokens", StopReason::Length},
        {"", "end_turn", StopReason::Stop},
        {"", "", StopReason::Stop},
        {"\"max_tokens\"", "", StopReason::Length},
        {"\"tool_use\"", "", StopReason::ToolUse},
        {"\"stop_sequence\"", "", StopReason::Stop},
        {"\"\"", "", StopReason::Stop},
        // The top level wins over the delta.
        {"\"end_turn\"", "max_tokens", StopReason::Stop},
    };
    for (const auto& c : cases) {
        std::string record = R"({"type":"message_delta")";
        if (!c.top.empty()) record += R"(,"stop_reason":)" + c.top;
        if (!c.in_delta.empty()) record += R"(,"delta":{"stop_reason":")" + c.in_delta + "\"}";
        record += "}";
        auto items = run({sse_line(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})"),
                          sse_line(record)});
        EXPECT_EQ(done_message(items).stop_reason, c.expected) << record;
    }
}

TEST(MessagesStream, ToolUseWaitsWhileArgumentsAreOpen) {
    LogCapture log;
    auto items = run({sse_line(R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t1","name":"f"}})"),
                      sse_line(R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})"),
                      sse_line(R"({"type":"x","stop_reason":"tool_use"})")});
    EXPECT_EQ(log.count("Tool call args has unbalanced braces: 1 open, 0 close, waiting for more chunks", "WARN"), 1u);
    EXPECT_EQ(log.count("stop_reason=tool_use received, but some tool calls are incomplete"), 1u);
    EXPECT_EQ(done_message(items).stop_reason, StopReason::Stop);

    auto later = run({sse_line(R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t1","name":"f"}})"),
                      sse_line(R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})"),
                      sse_line(R"({"type":"x","stop_reason":"tool_use"})"),
                      sse_line(R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"1}"}})"),
                      sse_line(R"({"type":"x","stop_reason":"tool_use"})")});
    EXPECT_EQ(done_message(later).stop_reason, StopReason::ToolUse);
}

TEST(MessagesStream, UsageAndCost) {
    auto items = run({sse_line(R"({"type":"message_start","message":{"role":"assistant","content":[],"usage":{"input_tokens":1000000,"output_tokens":1,"cache_read_input_tokens":1000000}}})"),
                      sse_line(R"({"type":"message_delta","usage":{"output_tokens":1000}})"),
                      sse_line(R"({"type":"message_delta","usage":{"output_tokens":0}})")});
    const Usage& u = done_message(items).usage;
    EXPECT_EQ(u.input, 1000000u);
    EXPECT_EQ(u.output, 1000u);
    EXPECT_EQ(u.cache_read, 1000000u);
    EXPECT_EQ(u.total_tokens, 1001000u);
    EXPECT_DOUBLE_EQ(u.cost.input, 3.0);
    EXPECT_DOUBLE_EQ(u.cost.output, 0.015);
    EXPECT_DOUBLE_EQ(u.cost.cache_read, 0.3);
    EXPECT_DOUBLE_EQ(u.cost.total, 3.015);
}

TEST(MessagesStream, MessageTextBlocksStreamLikeDeltas) {
    auto items = run({sse_line(R"({"type":"message_start","message":{"role":"assistant","content":[{"type":"text","text":"Hi"}]}})")});
    EXPECT_EQ(names(items), (V{"Start", "TextStart", "TextDelta", "TextEnd", "Done"}));
}

TEST(MessagesStream, TextAndToolCallOrderAndIndices) {
    auto items = run(MessagesSse().text_block(0, {"a"}).tool_use_start(1, "t", "f").input_json_delta(1, "{}").block_stop(1).events());
    const auto& m = done_message(items);
    ASSERT_EQ(m.content.size(), 2u);
    EXPECT_TRUE(m.content[0].is<ToolCallContent>());
    EXPECT_TRUE(m.content[1].is<TextContent>());
    EXPECT_EQ(events_of<StreamEvent::TextEnd>(items)[0]->content_index, 0u);
}

TEST(MessagesStream, ArgumentRepairAndFailures) {
    struct Case { std::string args; std::string expected; std::string log; };
    std::vector<Case> cases = {
        {R"({"a":{"b":1})", R"({"a":{"b":1}})", "Fixed args by adding 1 closing braces"},
        {R"({"a":1}})", "{}", "has more closing braces than opening"},
        {"plain words", "{}", "Tool args does NOT start with '{'"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Value fragment = c.args;
        auto items = run({sse_line(R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t","name":"f"}})"),
                          sse_line(R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":)" +
                               mavo_base::json::write_compact(fragment) + "}}")});
        EXPECT_EQ(events_of<StreamEvent::ToolCallEnd>(items)[0]->tool_call.arguments, Value::parse(c.expected)) << c.args;
        EXPECT_TRUE(log.any_contains(c.log)) << c.args;
    }
}

TEST(MessagesStream, MissingIdAndNameAreFilledInTheEndEventOnly) {
    auto items = run({sse_line(R"({"type":"content_block_start","content_block":{"type":"tool_use","name":""}})"),
                      sse_line(R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{}"}})")});
    auto end = events_of<StreamEvent::ToolCallEnd>(items);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0]->tool_call.id.size(), 14u);
    EXPECT_TRUE(end[0]->tool_call.id.starts_with("toolu_"));
    EXPECT_EQ(end[0]->tool_call.name, "unknown_tool");
    EXPECT_EQ(done_message(items).content[0].get_if<ToolCallContent>()->id, "");
}

TEST(MessagesStream, FragmentWithoutStartBecomesLateBlockAndKeepsLaterCallsAligned) {
    auto items = run({sse_line(R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"x\":1}"}})"),
                      sse_line(R"({"type":"content_block_delta","delta":{"type":"content_block_stop"}})"),
                      sse_line(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"t"}})"),
                      sse_line(R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"b","name":"g"}})"),
                      sse_line(R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"y\":2}"}})")});
    const auto& m = done_message(items);
    ASSERT_EQ(m.content.size(), 3u);
    // The started call keeps its own block and arguments.
    EXPECT_EQ(m.content[0].get_if<ToolCallContent>()->id, "b");
    EXPECT_EQ(m.content[0].get_if<ToolCallContent>()->arguments, Value::parse(R"({"y":2})"));
    EXPECT_TRUE(m.content[1].is<TextContent>());
    EXPECT_EQ(m.content[2].get_if<ToolCallContent>()->arguments, Value::parse(R"({"x":1})"));
    auto deltas = events_of<StreamEvent::ToolCallDelta>(items);
    ASSERT_EQ(deltas.size(), 1u);
    EXPECT_EQ(deltas[0]->content_index, 0u);
    auto ends = events_of<StreamEvent::ToolCallEnd>(items);
    EXPECT_EQ(ends[0]->content_index, 2u);
    EXPECT_EQ(ends[1]->content_index, 0u);
}

TEST(MessagesStream, EmptyArgumentsAreRecoveredFromTheSavedBody) {
    LogCapture log;
    // The call's fragment arrives under a delta type the live reading does
    // not take arguments from; the saved body still has it.
    auto items = run({sse_line(R"({"type":"content_block_start","content_block":{"type":"text"}})"),
                      sse_line(R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t","name":"f"}})"),
                      sse_line(R"({"type":"content_block_delta","delta":{"type":"other_delta","partial_json":"{\"q\":3}"}})")});
    EXPECT_EQ(events_of<StreamEvent::ToolCallEnd>(items)[0]->tool_call.arguments, Value::parse(R"({"q":3})"));
    EXPECT_TRUE(log.any_contains("Tool args[0] is empty, attempting recovery"));
    EXPECT_TRUE(log.any_contains("Recovered 7 chars for tool args[0]"));
}

TEST(MessagesStream, ArgumentSlots) {
    std::string raw = "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"a\"}}\r\n"
                      "data:{\"type\":\"content_block_start\"}\n"
                      "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"b\"}}\n"
                      "data: not json\n"
                      "data: {\"type\":\"content_block_start\"}\n";
    EXPECT_EQ(ac::argument_slots(raw), (V{"a", "b", ""}));
}

TEST(MessagesStream, ErrorPayloadTexts) {
    struct Case { std::string payload; std::optional<std::string> text; };
    std::vector<Case> cases = {
        {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", "overloaded_error: Overloaded"},
        {R"({"error":{"message":"M","http_code":429},"request_id":"R"})", "unknown_error: M http_code=429 request_id=R"},
        {R"({"error":{"message":"M","http_code":"429"},"request_id":"R"})", "unknown_error: M http_code=429 request_id=R"},
        {R"({"error":{"message":"M","http_code":429.5}})", "unknown_error: M"},
        {R"({"type":"ERROR","message":"M"})", "unknown_error: M"},
        {R"({"type":"error"})", "unknown_error: LLM stream error"},
        {R"({"error":null})", "unknown_error: LLM stream error"},
        {R"({"error":{"message":5}})", "unknown_error: LLM stream error"},
        {R"({"type":"message_stop"})", std::nullopt},
        {R"([1,2])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ac::parse_stream_error(c.payload), c.text) << c.payload;
}

TEST(MessagesStream, ErrorPayloadEndsTheStreamWithoutDone) {
    LogCapture log;
    auto s = make_stream(MessagesSse().text_block(0, {"partial"}).error("overloaded_error", "Overloaded").text_block(1, {"x"}).events(),
                         false);
    auto items = drain(*s);
    EXPECT_EQ(names(items), (V{"Start", "TextStart", "TextDelta", "Error"}));
    const auto* err = events_of<StreamEvent::Error>(items)[0];
    EXPECT_EQ(err->reason, StopReason::Error);
    EXPECT_EQ(err->error.error_message, "overloaded_error: Overloaded");
    EXPECT_TRUE(err->error.content.empty());
    EXPECT_EQ(log.count("[ANTHROPIC_COMPAT] Stream error: overloaded_error: Overloaded", "ERROR"), 1u);
    EXPECT_FALSE(poll_once(*s).has_value());
}

TEST(MessagesReader, LineForms) {
    LogCapture log;
    std::string rec = R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"A"}})";
    auto items = run({"data:" + rec + "\n", "data: " + rec + "\r\n", "event: content_block_delta\n: comment\n\nid: 1\ndata:\ndata: \n",
                      "data: [DONE]\n", "da", "ta: " + rec + "\n", "data: " + rec});
    EXPECT_EQ(done_message(items).content[0].get_if<TextContent>()->text, "AAA");
    EXPECT_EQ(log.count("[ANTHROPIC_COMPAT] JSON parse error:", "WARN"), 1u);
    EXPECT_EQ(log.count("This line will be skipped - potential tool call data lost!", "WARN"), 1u);
}

TEST(MessagesReader, InvalidByteIsDroppedAndSplitCharacterJoined) {
    std::string rec = R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"é€"}})";
    std::size_t at = rec.find("€") + 1;
    std::string first = "data: " + rec.substr(0, at);
    first.insert(10, "\xff");
    auto items = run({first, rec.substr(at) + "\n"});
    EXPECT_EQ(done_message(items).content[0].get_if<TextContent>()->text, "é€");
}

TEST(MessagesReader, CancellableParseWarningHasNoPrefix) {
    LogCapture log;
    run({"data: nope\n"}, true);
    EXPECT_EQ(log.count("[ANTHROPIC_COMPAT] JSON parse error"), 0u);
    EXPECT_EQ(log.count("JSON parse error: ", "WARN"), 1u);
}

TEST(MessagesReader, VerboseSwitchValues) {
    for (auto [value, on] : std::vector<std::pair<const char*, bool>>{{"TRUE", true}, {"True", true}, {"1", false}, {"yes", false}, {"", false}}) {
        ::setenv("MAVO_LLM_VERBOSE_LOG", value, 1);
        LogCapture log;
        run({sse_line(R"({"type":"ping"})")});
        EXPECT_EQ(log.any_contains("[ANTHROPIC_COMPAT] SSE data:"), on) << value;
        EXPECT_EQ(log.any_contains("[ANTHROPIC_COMPAT] JSON parsed successfully"), on) << value;
    }
    ::unsetenv("MAVO_LLM_VERBOSE_LOG");
}

TEST(MessagesReader, RawFileIsPrivateAndRemovedAfterDone) {
    LogCapture log;
    auto s = make_stream(documented_text_answer(), false);
    std::vector<StreamItem> items;
    for (;;) {
        auto item = poll_once(*s);
        ASSERT_TRUE(item.has_value());
        bool done = (*item)->is<StreamEvent::Done>();
        items.push_back(std::move(*item));
        if (done) break;
    }
    std::string saved;
    for (const auto& line : log.lines())
        if (auto at = line.find("Saved raw SSE stream to: "); at != std::string::npos) saved = line.substr(at + 25);
    ASSERT_FALSE(saved.empty());
    while (!saved.empty() && (saved.back() == '\n' || saved.back() == '\r')) saved.pop_back();
    std::filesystem::path path(saved);
    EXPECT_TRUE(path.filename().string().starts_with("mavo_sse_anthropic_"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(poll_once(*s).has_value());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(log.any_contains("Cleaned up raw SSE file: " + saved));
    EXPECT_FALSE(poll_once(*s).has_value());
}

TEST(MessagesReader, KeyStaysOutOfTheRawFileAndTheLog) {
    LogCapture log;
    const std::string key = "sk-ant-secret-0123456789";
    auto body = ac::memory_byte_stream(
        MessagesSse().text_block(0, {"echo " + key}).tool_use_start(1, "t", "f").input_json_delta(1, "{\"k\":\"" + key + "\"}").events());
    auto s = ac::sse_event_stream(std::move(body), "m", "p", Api::AnthropicMessages, 0, 0, key);
    std::string saved;
    for (;;) {
        auto item = poll_once(*s);
        ASSERT_TRUE(item.has_value());
        if ((*item)->is<StreamEvent::Done>()) break;
    }
    for (const auto& line : log.lines())
        if (auto at = line.find("Saved raw SSE stream to: "); at != std::string::npos) saved = line.substr(at + 25);
    while (!saved.empty() && (saved.back() == '\n' || saved.back() == '\r')) saved.pop_back();
    std::ifstream in(saved, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(content.find("[REDACTED]"), std::string::npos);
    EXPECT_EQ(content.find(key), std::string::npos);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

TEST(MessagesReader, DroppedStreamRemovesItsRawFile) {
    LogCapture log;
    std::string saved;
    {
        auto s = make_stream(documented_text_answer(), false);
        for (;;) {
            auto item = poll_once(*s);
            ASSERT_TRUE(item.has_value());
            if ((*item)->is<StreamEvent::Done>()) break;
        }
        for (const auto& line : log.lines())
            if (auto at = line.find("Saved raw SSE stream to: "); at != std::string::npos) saved = line.substr(at + 25);
        while (!saved.empty() && (saved.back() == '\n' || saved.back() == '\r')) saved.pop_back();
        ASSERT_TRUE(std::filesystem::exists(saved));
    }
    EXPECT_FALSE(std::filesystem::exists(saved));
}

TEST(MessagesReader, EmptyBodyWritesNoFile) {
    LogCapture log;
    auto items = run({});
    EXPECT_EQ(names(items), (V{"Start", "Done"}));
    EXPECT_FALSE(log.any_contains("Saved raw SSE stream"));
}

TEST(MessagesReader, TokenFiredBeforeAnyChunk) {
    mavo_base::runtime::CancelToken token;
    token.cancel();
    auto s = make_stream(documented_text_answer(), true, std::nullopt, token);
    auto items = drain(*s);
    EXPECT_EQ(names(items), (V{"Start", "Error"}));
    const auto* err = events_of<StreamEvent::Error>(items)[0];
    EXPECT_EQ(err->reason, StopReason::Aborted);
    EXPECT_EQ(err->error.error_message, "Request was aborted");
}

TEST(MessagesReader, ReadErrors) {
    mavo_base::http::HttpError error{mavo_base::http::HttpErrorKind::Body, "connection reset"};
    {
        LogCapture log;
        auto s = make_stream(documented_text_answer(), true, error);
        auto items = drain(*s);
        // No retry, so none of the retries' waits (each retry is logged).
        EXPECT_EQ(log.count("retry", "WARN"), 0u);
        ASSERT_FALSE(items.back().has_value());
        EXPECT_EQ(items.back().error().message(), "HTTP error: connection reset");
        EXPECT_TRUE(events_of<StreamEvent::Done>(items).empty());
    }
    {
        LogCapture log;
        auto start = std::chrono::steady_clock::now();
        auto s = make_stream({sse_line(R"({"type":"ping"})")}, false, error);
        auto items = drain(*s);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(names(items), (V{"Start", "LlmError"}));
        EXPECT_EQ(log.count("[ANTHROPIC_COMPAT] Chunk error: connection reset", "ERROR"), 1u);
        EXPECT_EQ(log.count("Stream chunk error: connection reset, retry 2/2", "WARN"), 1u);
    }
}

TEST(MessagesStream, CancellableChunkEndAndToolCallTagForceToolUse) {
    LogCapture log;
    auto plain = run({sse_line(R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t","name":"f"}})"),
                      sse_line(R"({"type":"x","stop_reason":"end_turn"})")},
                     false);
    EXPECT_EQ(done_message(plain).stop_reason, StopReason::Stop);
    auto cancellable = run({sse_line(R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t","name":"f"}})"),
                            sse_line(R"({"type":"x","stop_reason":"end_turn"})")},
                           true);
    EXPECT_EQ(done_message(cancellable).stop_reason, StopReason::ToolUse);
    EXPECT_TRUE(log.any_contains("stop_reason is Stop but tool_call_buffers has 1 items and content has ToolCall=true, forcing ToolUse"));

    auto tagged = run({sse_line(R"({"type":"x","delta":{"type":"thinking_delta","thinking":"<tool_call>x"}})")}, true);
    EXPECT_EQ(done_message(tagged).stop_reason, StopReason::ToolUse);
    EXPECT_TRUE(log.any_contains("Found <tool_call> in thinking but stop_reason is Stop, forcing ToolUse"));
}

TEST(MessagesReader, OverTheStandInServer) {
    tarnel_testsupport::StandInModelServer server;
    auto script = MessagesSse().message_start(5).text_block(0, {"Over ", "HTTP"}).message_delta("end_turn", 2).message_stop();
    auto response = script.response();
    response.split_every_byte = true;
    server.enqueue("/v1/messages", response);
    auto items = mavo_base::runtime::block_on([](std::string url) -> boost::asio::awaitable<std::vector<StreamItem>> {
        auto client = ac::create_http_client();
        mavo_base::http::HttpRequest req;
        req.method = "POST";
        req.url = url;
        auto sent = co_await client->send(std::move(req));
        std::vector<StreamItem> out;
        if (!sent) co_return out;
        auto s = ac::sse_event_stream(ac::http_body_stream(std::move(sent->body)), "m", "p", Api::AnthropicMessages, 0, 0);
        while (auto item = co_await s->next()) out.push_back(std::move(*item));
        co_return out;
    }(server.base_url() + "/v1/messages"));
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(done_message(items).content[0].get_if<TextContent>()->text, "Over HTTP");
    EXPECT_EQ(done_message(items).usage.total_tokens, 7u);
}

}  // namespace anthropic_compat_stream_test
}  // namespace mavo_ai_llm

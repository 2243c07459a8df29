// The chat-completions stream reader: lines, data payloads, error chunks,
// UTF-8 across chunks, salvage, the raw body file, read errors, cancelling.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "openai_test_support.hpp"

namespace mavo_ai_llm {
namespace openai_compat_reader_test {

using namespace test;
namespace oc = openai_compat;
using V = std::vector<std::string>;

// Joins the text blocks of the first Done message. The marker "<no done>" keeps a stream that
// ended in an error apart from a reply whose text is really empty.
std::string text_of(const std::vector<StreamItem>& items) {
    auto done = events_of<StreamEvent::Done>(items);
    if (done.empty()) return "<no done>";
    std::string out;
    for (const auto& b : done[0]->message.content)
        if (b.is<TextContent>()) out += b.get_if<TextContent>()->text;
    return out;
}

// The text goes into the JSON string unescaped. A caller can therefore place invalid bytes in it,
// but a quote or a backslash must already be written as a JSON escape.
std::string raw_text(std::string_view t) {
    return R"({"choices":[{"index":0,"delta":{"content":")" + std::string(t) + R"("}}]})";
}

TEST(SseReader, DataPayloadRules) {
    struct Case { std::string line; std::optional<std::string> payload; };
    // The prefix is matched in lower case and at most one space after the colon is removed, so
    // "data:  x" keeps its second space. A trailing carriage return stays in the payload. An empty
    // payload ("data:") is not the same as no payload (nullopt), which is what other fields and
    // blank lines give.
    std::vector<Case> cases = {
        {"data: x", "x"}, {"data:x", "x"}, {"data:  x", " x"}, {"data:", ""}, {"data: ", ""},
        {"DATA: x", std::nullopt}, {"event: message", std::nullopt}, {": comment", std::nullopt},
        {"", std::nullopt}, {"id: 3", std::nullopt}, {"data: x\r", "x\r"},
    };
    for (const auto& c : cases) {
        auto p = oc::data_payload(c.line);
        EXPECT_EQ(p ? std::optional<std::string>(std::string(*p)) : std::nullopt, c.payload) << c.line;
    }
}

TEST(SseReader, DoneDoesNotEndAndUsageAfterItCounts) {
    auto items = run_chunks({sse_data(raw_text("a")), "data:[DONE]\n\n", sse_data(raw_text("b")),
                             sse_data(R"({"choices":[],"usage":{"prompt_tokens":2,"completion_tokens":3}})")});
    // The marker between the two text chunks stops nothing, so "a" and "b" both arrive.
    EXPECT_EQ(text_of(items), "ab");
    // The usage chunk has no total of its own. The total is 2 prompt tokens plus 3 completion
    // tokens, and it still counts although it came after the marker.
    EXPECT_EQ(events_of<StreamEvent::Done>(items)[0]->message.usage.total_tokens, 5u);
}

TEST(SseReader, MalformedDoneMarkersFailEveryReading) {
    // After one space is removed, the first two lines leave " [DONE]" and "[DONE]\r", neither of
    // which equals the marker. The last two leave an empty payload. None of the four is JSON, so
    // each falls through every reading and is dropped with three log lines.
    for (std::string line : {"data:  [DONE]\n", "data: [DONE]\r\n", "data:\n", "data: \n"}) {
        LogCapture log;
        auto items = run_chunks({line});
        // A dropped line does not end the stream with an error; the end of the body still brings
        // Done.
        EXPECT_EQ(names(items), (V{"Start", "Done"})) << line;
        EXPECT_EQ(log.count("JSON parse error (trying to continue)", " WARN"), 1u) << line;
        EXPECT_EQ(log.count("[OPENAI_COMPAT] Failed to parse as JSON value", "ERROR"), 1u) << line;
        EXPECT_EQ(log.count("This line will be skipped - potential tool call data lost!", "ERROR"), 1u) << line;
    }
}

TEST(SseReader, CarriageReturnAfterJsonReadsNormally) {
    // JSON allows a carriage return as white space after the value. The same "\r" that spoils the
    // done marker above therefore does no harm here.
    EXPECT_EQ(text_of(run_chunks({"data: " + raw_text("ok") + "\r\n"})), "ok");
}

TEST(SseReader, OtherLinesAreIgnored) {
    LogCapture log;
    auto items = run_chunks({"DATA: " + raw_text("no") + "\nevent: x\nid: 1\n: ping\n\nretry: 5\n"});
    EXPECT_EQ(names(items), (V{"Start", "Done"}));
    // The capital DATA line holds valid JSON with text in it. No text and no parse error together
    // show that such lines are skipped before any JSON reading.
    EXPECT_EQ(log.count("JSON parse error"), 0u);
}

TEST(SseReader, LineSplitAcrossChunksIsHandledOnceAndLastLineWithoutFeedIsDropped) {
    std::string line = "data: " + raw_text("one") + "\n";
    // The cut at 17 falls right after {"choices":, so neither chunk can be read alone and the line
    // has to be buffered until its line feed. The third chunk never gets a line feed, and what is
    // left in the buffer at the end of the body is thrown away.
    auto items = run_chunks({line.substr(0, 17), line.substr(17), "data: " + raw_text("lost")});
    EXPECT_EQ(names(items), (V{"Start", "TextStart", "TextDelta", "TextEnd", "Done"}));
    EXPECT_EQ(text_of(items), "one");
}

TEST(SseReader, CharacterSplitAcrossChunksWaitsForItsRest) {
    std::string line = "data: " + raw_text("h\xC3\xA9llo \xE4\xB8\xAD") + "\n";
    std::size_t e = line.find('\xC3');
    std::size_t zh = line.find('\xE4');
    // The first chunk ends after C3, the first of two bytes of a character. The second ends after
    // E4 B8, two bytes of three. Decoding each chunk by itself would lose both characters; the
    // incomplete tail has to wait for the next chunk.
    auto items = run_chunks({line.substr(0, e + 1), line.substr(e + 1, zh + 2 - e - 1), line.substr(zh + 2)});
    EXPECT_EQ(text_of(items), "h\xC3\xA9llo \xE4\xB8\xAD");
}

TEST(SseReader, InvalidBytesAreDropped) {
    // FF can never occur in UTF-8, and C3 needs a continuation byte where "(" follows. Only the
    // bad byte goes, and the "(" after it is kept. The literal is split in two because "\xFFb"
    // would be taken as one longer hex escape.
    std::string line = "data: " + raw_text("a\xFF" "b\xC3(") + "\n";
    EXPECT_EQ(text_of(run_chunks({line})), "ab(");
}

struct ErrorCase {
    std::string payload;
    // Nullopt means that the payload is not taken for an error chunk at all.
    std::optional<std::string> text;
};

TEST(SseReader, ErrorChunkTexts) {
    // A member named "error" is enough even when it is null, and so is a top-level type equal to
    // "error" in either case, but not "errors". Names are compared after JSON decoding, so an
    // escaped letter still matches, while the word inside a text or an array does not. The
    // http_code may be a whole number, also negative, or digits in a string; 503.5 is left out.
    // The text is built in the order type, message, http_code, request_id, with "unknown_error"
    // for a missing type.
    std::vector<ErrorCase> cases = {
        {R"({"error":null,"choices":[]})", "unknown_error: LLM stream error"},
        {R"({"type":"ERROR","message":"M"})", "unknown_error: M"},
        {R"({"type":"errors","message":"M"})", std::nullopt},
        {R"({"error":{"message":"M","http_code":503}})", "unknown_error: M http_code=503"},
        {R"({"error":{"message":"M","http_code":"503"}})", "unknown_error: M http_code=503"},
        {R"({"error":{"message":"M","http_code":503.5}})", "unknown_error: M"},
        {R"({"error":{"message":"M","http_code":-4}})", "unknown_error: M http_code=-4"},
        {R"({"error":{"message":"M","type":"T","http_code":429},"request_id":"R"})",
         "T: M http_code=429 request_id=R"},
        {R"({"\u0065rror":{"message":"E"}})", "unknown_error: E"},
        {R"(["error"])", std::nullopt},
        {R"({"choices":[{"delta":{"content":"error"}}]})", std::nullopt},
        {"not json error", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(oc::parse_stream_error(c.payload), c.text) << c.payload;
}

TEST(SseReader, ErrorChunkEndsWithoutRawFile) {
    LogCapture log;
    auto items = run_chunks({sse_data(raw_text("a")), sse_data(R"({"type":"ERROR","message":"M"})")});
    // Error is the last item, so no Done follows it.
    EXPECT_EQ(names(items).back(), "Error");
    EXPECT_EQ(log.count("[OPENAI_COMPAT] Stream error: unknown_error: M", "ERROR"), 1u);
    // The raw file is announced on the way to Done, and an error chunk leaves before that point.
    EXPECT_EQ(log.count("Saved raw SSE stream"), 0u);
}

TEST(SseReader, VerboseSwitchNeedsTheWordTrue) {
    // The value is compared without regard to case but is not trimmed, so "TRUE" switches the
    // lines on while "1" and " true" do not.
    for (auto [value, expect] : {std::pair{"TRUE", 1u}, std::pair{"1", 0u}, std::pair{" true", 0u}}) {
        ::setenv("MAVO_LLM_VERBOSE_LOG", value, 1);
        LogCapture log;
        run_chunks({sse_data(raw_text("a"))});
        EXPECT_EQ(log.count("[OPENAI_COMPAT] SSE line:"), expect) << value;
    }
    ::unsetenv("MAVO_LLM_VERBOSE_LOG");
}

TEST(SseReader, CreatedAsTextIsReadLeniently) {
    LogCapture log;
    // "created" should be a number, so the typed reading of the whole chunk fails and the lenient
    // one takes over. It reads the choices one by one: the object is kept and the bare 5 is
    // dropped, which gives the count of 1 in the warning.
    auto items = run_chunks({sse_data(R"({"created":"now","choices":[{"index":0,"delta":{"content":"x"}},5]})")});
    EXPECT_EQ(text_of(items), "x");
    EXPECT_EQ(log.count("Extracted 1 choices from partial JSON", " WARN"), 1u);
}

TEST(SseReader, BrokenChunkWithToolCallsKeepsOnlyTheToolCalls) {
    // The text in "created" makes the typed reading fail here too, but this time the chunk holds a
    // tool call. The tool-call salvage then wins over the lenient reading, and the text and the
    // usage beside the call are lost.
    auto items = run_chunks({sse_data(
        R"({"created":"x","choices":[{"delta":{"content":"dropped","tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"length"}],"usage":{"prompt_tokens":9}})")});
    const auto& m = events_of<StreamEvent::Done>(items)[0]->message;
    EXPECT_EQ(text_of(items), "");
    // The chunk reported 9 prompt tokens; they are gone with the rest of it.
    EXPECT_EQ(m.usage.input, 0u);
    ASSERT_EQ(m.content.size(), 1u);
    EXPECT_EQ(m.content[0].get_if<ToolCallContent>()->name, "f");
}

TEST(SseReader, TruncatedArgumentsAreSalvagedIntoFirstBuffer) {
    LogCapture log;
    auto items = run_chunks({tool_chunk(0, "c1", "write", R"("{\"path\":\"a\",")"),
                             "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"\\\"x\\\":1}\n"});
    // The 8 bytes are the raw characters \"x\":1} from the cut line, with both backslashes
    // counted. They are appended to the buffer of call 0, which already holds the start of the
    // object from the first chunk.
    EXPECT_EQ(log.count("Manually accumulated args[0] (8 bytes) after parse error", " WARN"), 1u);
    auto end = events_of<StreamEvent::ToolCallEnd>(items);
    ASSERT_EQ(end.size(), 1u);
    // The salvaged text keeps its escapes, so the whole text does not read;
    // the brace repair cannot help either and the arguments stay empty.
    EXPECT_EQ(end[0]->tool_call.arguments, Value::object());
}

TEST(SseReader, EmptyArgumentsAreReadBackFromTheRawFile) {
    LogCapture log;
    // The second line fails the strict reading ("created" is a text) but
    // carries no tool call the salvage could keep: its lenient reading sees
    // a choice whose fragments have no arguments member of their own.
    auto items = run_chunks({tool_chunk(0, "c1", "f", R"("")"),
                             sse_data(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"k\":2}"}}]}}],"created":1})")});
    auto end = events_of<StreamEvent::ToolCallEnd>(items);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0]->tool_call.arguments, Value::parse(R"({"k":2})"));
}

TEST(SseReader, RawFileIsPrivateRemovedAfterDoneOrOnDrop) {
    LogCapture log;
    auto stream = oc::sse_event_stream(oc::memory_byte_stream({sse_data(raw_text("x"))}), test_model(), 0, 0);
    // Reading exactly five items stops at Done without asking for the end of the stream. One poll
    // more would already remove the file.
    auto items = drain(*stream, 5);  // Start, TextStart, TextDelta, TextEnd, Done
    ASSERT_EQ(names(items).back(), "Done");
    std::string line;
    for (const auto& l : log.lines())
        if (l.find("Saved raw SSE stream to: ") != std::string::npos) line = l;
    ASSERT_FALSE(line.empty());
    // The log line is the only place where the test can learn the name of the file. Adding 4 skips
    // "to: ".
    std::string path = line.substr(line.find("to: ") + 4);
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("mavo_sse_"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file holds the model's reply, so group and others get no rights at all.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // This poll after Done finds the end of the stream, and removing the file is part of that
    // step.
    EXPECT_FALSE(poll_once(*stream).has_value());
    EXPECT_FALSE(std::filesystem::exists(path));

    // A consumer that stops at Done: the file goes with the stream.
    log.clear();
    auto second = oc::sse_event_stream(oc::memory_byte_stream({sse_data(raw_text("y"))}), test_model(), 0, 0);
    drain(*second, 5);
    std::string path2;
    for (const auto& l : log.lines())
        if (l.find("Saved raw SSE stream to: ") != std::string::npos) path2 = l.substr(l.find("to: ") + 4);
    while (!path2.empty() && path2.back() == '\n') path2.pop_back();
    ASSERT_TRUE(std::filesystem::exists(path2));
    // Each stream has a file of its own, so the end of one cannot remove the file of another.
    EXPECT_NE(path, path2);
    second.reset();
    EXPECT_FALSE(std::filesystem::exists(path2));
}

TEST(SseReader, SecretIsKeptOutOfRawFileAndLog) {
    LogCapture log;
    const std::string key = "sk-secret-123456";
    // The empty arguments matter: settling them starts the read-back from the raw file, which
    // writes further log lines that must not show the key either. The reply text carries the key
    // as well. This test looks at the log; the next one compares the bytes of the file.
    auto stream = oc::sse_event_stream(oc::memory_byte_stream({sse_data(raw_text("key " + key)), tool_chunk(0, "c", "f", R"("")")}),
                                       test_model(), 0, 0, key);
    drain(*stream);
    for (const auto& l : log.lines()) EXPECT_EQ(l.find(key), std::string::npos) << l;
}

TEST(SseReader, RawFileIsTheBodyWithTheKeyRedactedWhereverChunksAreCut) {
    const std::string key = "sk-secret-123456";
    const std::string body = sse_data(raw_text("key " + key + " again " + key)) + "data: [DONE]\n\n";
    // Pieces of 1 and 7 bytes are shorter than the 16-byte key, so the key is always spread over
    // several chunks. The last size sends the body in one piece.
    for (std::size_t cut : {std::size_t{1}, std::size_t{7}, body.size()}) {
        std::vector<std::string> chunks;
        for (std::size_t at = 0; at < body.size(); at += cut) chunks.push_back(body.substr(at, cut));
        LogCapture log;
        auto stream = oc::sse_event_stream(oc::memory_byte_stream(std::move(chunks)), test_model(), 0, 0, key);
        auto items = drain(*stream, 5);  // up to Done: the file is still there
        ASSERT_EQ(names(items).back(), "Done");
        std::string path;
        // The searched text is 25 characters long, so the path starts at at + 25. It runs to the
        // last character that is neither a line feed nor a space, which makes its length last -
        // (at + 25) + 1, or last - at - 24.
        for (const auto& l : log.lines())
            if (auto at = l.find("Saved raw SSE stream to: "); at != std::string::npos)
                path = l.substr(at + 25, l.find_last_not_of("\n ") - at - 24);
        ASSERT_FALSE(path.empty());
        std::ifstream in(path, std::ios::binary);
        std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The file must equal the whole body redacted in one go, whatever the cut. Redacting chunk
        // by chunk would miss a key that lies across a border.
        EXPECT_EQ(saved, oc::redact_secret(body, key)) << cut;
        EXPECT_EQ(saved.find(key), std::string::npos);
        stream.reset();
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(SseReader, ReadErrorPlainVariantWaitsTwoSecondsAfterTwoWarnings) {
    LogCapture log;
    mavo_base::http::HttpError err{mavo_base::http::HttpErrorKind::Body, "connection reset"};
    // The memory stream hands out its chunks first and then reports this error, so the text has
    // already gone out when the read fails.
    auto stream = oc::sse_event_stream(oc::memory_byte_stream({sse_data(raw_text("a"))}, err), test_model(), 0, 0);
    auto t0 = std::chrono::steady_clock::now();
    auto items = drain(*stream);
    auto elapsed = std::chrono::steady_clock::now() - t0;
    // The waits are real, so this test takes about two seconds. The bound sits a little below 2000
    // ms to leave room for timer differences.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    // The open text block is not closed: neither TextEnd nor Done comes between the last delta and
    // the error.
    EXPECT_EQ(names(items), (V{"Start", "TextStart", "TextDelta", "LlmError"}));
    EXPECT_EQ(items.back().error().message(), "HTTP error: connection reset");
    EXPECT_EQ(log.count("[OPENAI_COMPAT] Chunk error: connection reset", "ERROR"), 1u);
    EXPECT_EQ(log.count("Stream chunk error: connection reset, retry 1/2", " WARN"), 1u);
    EXPECT_EQ(log.count("Stream chunk error: connection reset, retry 2/2", " WARN"), 1u);
}

TEST(SseReader, ReadErrorCancellableVariantIsImmediate) {
    LogCapture log;
    mavo_base::http::HttpError err{mavo_base::http::HttpErrorKind::Body, "boom"};
    // The token is fresh and is not cancelled here. What changes the handling of read errors is
    // the choice of this function, not the state of the token.
    auto stream = oc::sse_event_stream_with_cancel(oc::memory_byte_stream({}, err), test_model(), 0, 0,
                                                   mavo_base::runtime::CancelToken());
    auto items = drain(*stream);
    // Start is sent although the body did not deliver a single chunk.
    EXPECT_EQ(names(items), (V{"Start", "LlmError"}));
    EXPECT_EQ(log.count("Chunk error"), 0u);
    // No retry, so none of the retries' waits (each retry is logged).
    EXPECT_EQ(log.count("retry"), 0u);
}

// A body that never ends, for cancelling.
class StalledBody final : public oc::ByteStream {
public:
    explicit StalledBody(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
    // Hands out the prepared chunks in order and then sleeps for an hour, far longer than a test
    // runs, so a reader gets past this point only by being cancelled or dropped. The empty
    // optional after the sleep would mean the end of the body.
    boost::asio::awaitable<mavo_base::http::HttpResult<std::optional<std::string>>> next() override {
        if (next_ < chunks_.size()) co_return std::optional<std::string>(chunks_[next_++]);
        co_await mavo_base::runtime::sleep_for(std::chrono::hours(1));
        co_return std::optional<std::string>();
    }

private:
    std::vector<std::string> chunks_;
    std::size_t next_ = 0;
};

TEST(SseReader, CancelWhileTextIsBufferedAborts) {
    mavo_base::runtime::CancelToken token;
    auto stream = oc::sse_event_stream_with_cancel(std::make_unique<StalledBody>(std::vector{sse_data(raw_text("t"))}),
                                                   test_model(), 0, 0, token);
    // The read stops at three items, because a fourth would wait on the stalled body with nobody
    // there to cancel it.
    auto first = drain(*stream, 3);  // Start, TextStart, TextDelta
    EXPECT_EQ(names(first), (V{"Start", "TextStart", "TextDelta"}));
    // The thread holds its own copy of the token. The test depends on copies sharing one state,
    // since the stream was given the token earlier.
    std::thread canceller([token] {
        // The pause gives the main thread time to enter the wait, so that the cancel interrupts a
        // pending read.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        token.cancel();
    });
    auto rest = drain(*stream);
    canceller.join();
    // The open text block gets no TextEnd when the stream is aborted.
    EXPECT_EQ(names(rest), (V{"Error"}));
    const auto* e = events_of<StreamEvent::Error>(rest)[0];
    EXPECT_EQ(e->reason, StopReason::Aborted);
    EXPECT_EQ(e->error.error_message, "Request was aborted");
    // The delta "t" was already delivered, but the buffered text is not repeated in the message of
    // the error.
    EXPECT_TRUE(e->error.content.empty());
}

TEST(SseReader, StartComesFirstEvenWhenAlreadyCancelled) {
    mavo_base::runtime::CancelToken token;
    // Cancelled before the stream exists, so the waiting data chunk produces no text items.
    token.cancel();
    auto stream = oc::sse_event_stream_with_cancel(oc::memory_byte_stream({sse_data(raw_text("t"))}), test_model(), 0,
                                                   0, token);
    EXPECT_EQ(names(drain(*stream)), (V{"Start", "Error"}));
}

}  // namespace openai_compat_reader_test
}  // namespace mavo_ai_llm

// The quick reading of common delta chunks against the strict reading: on
// recorded streams in the forms of every chat-completions provider, with
// faulty chunks among them, cut into pieces of every kind (characters split
// across pieces included), the events and the log lines are the same either
// way.
#include <regex>

#include <gtest/gtest.h>
#include <tarnel_testsupport/test_helpers.hpp>

#include "openai_test_support.hpp"

namespace mavo_ai_llm {
namespace openai_compat_quick_test {

using namespace test;
namespace oc = openai_compat;

// Streams as providers send them. Each entry is the text of one stream.
std::vector<std::string> corpus() {
    // Wraps one payload as a server-sent event: a data line, then the blank line that ends the
    // event. Streams whose framing differs, with no space after the colon or with CRLF line ends,
    // are put together by hand below. Each entry of `out` is a whole stream of its own, which
    // matters for error chunks: what follows an error in the same stream is not read, so error
    // forms are spread over several entries.
    auto data = [](std::string_view json) { return "data: " + std::string(json) + "\n\n"; };
    std::vector<std::string> out;
    // OpenAI: role first, logprobs, refusal, a usage chunk with no choices,
    // cached tokens in the details.
    out.push_back(
        data(R"({"id":"chatcmpl-A1","object":"chat.completion.chunk","created":1736000000,"model":"gpt-4o","system_fingerprint":"fp_50cad350e4","choices":[{"index":0,"delta":{"role":"assistant","content":"","refusal":null},"logprobs":null,"finish_reason":null}],"usage":null})") +
        data(R"({"id":"chatcmpl-A1","object":"chat.completion.chunk","created":1736000000,"model":"gpt-4o","system_fingerprint":"fp_50cad350e4","choices":[{"index":0,"delta":{"content":"Hello \"world\" caf\u00e9 \ud83d\ude00 \u4e2d"},"logprobs":null,"finish_reason":null}],"usage":null})") +
        data(R"({"id":"chatcmpl-A1","object":"chat.completion.chunk","created":1736000000,"model":"gpt-4o","system_fingerprint":"fp_50cad350e4","choices":[{"index":0,"delta":{"content":"中文 😀 line\nbreak"},"logprobs":{"content":[{"token":"x","logprob":-0.5,"bytes":[120]}]},"finish_reason":null}],"usage":null})") +
        data(R"({"id":"chatcmpl-A1","object":"chat.completion.chunk","created":1736000000,"model":"gpt-4o","system_fingerprint":"fp_50cad350e4","choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}],"usage":null})") +
        data(R"({"id":"chatcmpl-A1","object":"chat.completion.chunk","created":1736000000,"model":"gpt-4o","system_fingerprint":"fp_50cad350e4","choices":[],"usage":{"prompt_tokens":19,"completion_tokens":10,"total_tokens":29,"prompt_tokens_details":{"cached_tokens":4},"completion_tokens_details":{"reasoning_tokens":0}}})") +
        "data: [DONE]\n\n");
    // OpenAI tool calls: two calls, arguments in fragments.
    out.push_back(
        data(R"({"id":"c2","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_abc","type":"function","function":{"name":"read_file","arguments":""}}]},"logprobs":null,"finish_reason":null}]})") +
        data(R"({"id":"c2","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"pa"}}]},"logprobs":null,"finish_reason":null}]})") +
        data(R"({"id":"c2","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\": \"a.txt\"}"}}]},"logprobs":null,"finish_reason":null}]})") +
        data(R"({"id":"c2","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_def","type":"function","function":{"name":"bash","arguments":"{\"command\":"}}]},"logprobs":null,"finish_reason":null}]})") +
        data(R"({"id":"c2","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":" \"ls -l\"}"}}]},"logprobs":null,"finish_reason":null}]})") +
        data(R"({"id":"c2","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"tool_calls"}]})") +
        "data: [DONE]\n\n");
    // DeepSeek: reasoning first, then the answer; cache hits in the usage.
    out.push_back(
        data(R"({"id":"ds1","object":"chat.completion.chunk","created":1736000001,"model":"deepseek-reasoner","system_fingerprint":"fp_7e73fd9a08","choices":[{"index":0,"delta":{"role":"assistant","content":null,"reasoning_content":""},"logprobs":null,"finish_reason":null}]})") +
        data(R"({"id":"ds1","object":"chat.completion.chunk","created":1736000001,"model":"deepseek-reasoner","system_fingerprint":"fp_7e73fd9a08","choices":[{"index":0,"delta":{"content":null,"reasoning_content":"Let me think: 1 < 2 & <tag>"},"logprobs":null,"finish_reason":null}]})") +
        data(R"({"id":"ds1","object":"chat.completion.chunk","created":1736000001,"model":"deepseek-reasoner","system_fingerprint":"fp_7e73fd9a08","choices":[{"index":0,"delta":{"content":"Answer: **2**","reasoning_content":null},"logprobs":null,"finish_reason":null}]})") +
        data(R"({"id":"ds1","object":"chat.completion.chunk","created":1736000001,"model":"deepseek-reasoner","system_fingerprint":"fp_7e73fd9a08","choices":[{"index":0,"delta":{"content":"","reasoning_content":null},"logprobs":null,"finish_reason":"length"}],"usage":{"prompt_tokens":12,"completion_tokens":40,"total_tokens":52,"prompt_tokens_details":{"cached_tokens":0},"prompt_cache_hit_tokens":0,"prompt_cache_miss_tokens":12}})") +
        "data: [DONE]\n\n");
    // Qwen (compatible mode): null fingerprint, arguments as whole JSON, no
    // space after "data:", keys in another order.
    out.push_back(
        "data:" + std::string(R"({"choices":[{"delta":{"content":"","role":"assistant"},"index":0,"logprobs":null,"finish_reason":null}],"object":"chat.completion.chunk","usage":null,"created":1736000002,"system_fingerprint":null,"model":"qwen-plus","id":"chatcmpl-q1"})") + "\n\n" +
        "data:" + std::string(R"({"choices":[{"finish_reason":null,"delta":{"content":"你好"},"index":0,"logprobs":null}],"object":"chat.completion.chunk","usage":null,"created":1736000002,"system_fingerprint":null,"model":"qwen-plus","id":"chatcmpl-q1"})") + "\n\n" +
        "data:" + std::string(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_q","type":"function","function":{"name":"get_weather","arguments":"{\"city\": \"北京\"}"}}]},"finish_reason":"tool_calls","index":0,"logprobs":null}],"object":"chat.completion.chunk","usage":null,"created":1736000002,"system_fingerprint":null,"model":"qwen-plus","id":"chatcmpl-q1"})") + "\n\n" +
        "data:" + std::string(R"({"choices":[],"object":"chat.completion.chunk","usage":{"prompt_tokens":30,"completion_tokens":8,"total_tokens":38},"created":1736000002,"system_fingerprint":null,"model":"qwen-plus","id":"chatcmpl-q1"})") + "\n\n" +
        "data:[DONE]\n\n");
    // MiniMax: extra members in the choice and the delta, a name, CRLF lines.
    out.push_back(
        "data: " + std::string(R"({"id":"mm1","choices":[{"index":0,"delta":{"content":"Hi","role":"assistant","name":"MiniMax AI","audio_content":""}}],"created":1736000003,"model":"MiniMax-M1","object":"chat.completion.chunk","usage":null,"input_sensitive":false,"output_sensitive":false})") + "\r\n\r\n" +
        "data: " + std::string(R"({"id":"mm1","choices":[{"index":0,"delta":{"content":" there <think>x</think>","role":"assistant","name":"MiniMax AI","audio_content":""}}],"created":1736000003,"model":"MiniMax-M1","object":"chat.completion.chunk"})") + "\r\n\r\n" +
        "data: " + std::string(R"({"id":"mm1","choices":[{"finish_reason":"stop","index":0,"delta":{"content":"","role":"assistant"}}],"created":1736000003,"model":"MiniMax-M1","object":"chat.completion.chunk","usage":{"total_tokens":60,"prompt_tokens":50,"completion_tokens":10},"input_sensitive":false})") + "\r\n\r\n");
    // Chunks the quick reading leaves to the strict one, or that fail both.
    out.push_back(
        data(R"({"choices":[{"index":0,"delta":{"content":"a"}},{"index":1,"delta":{"content":"b"}}]})") +  // two choices
        data(R"({"choices":[{"index":0,"delta":{"content":"c","content":"d"}}]})") +                         // repeated key
        data(R"({"choices":[{"index":0,"delta":{"con\u0074ent":"e"}}]})") +                                 // escaped key
        data(R"({"choices":[[0,{"content":"f"}]]})") +                                                       // choice as an array
        data(R"({"created":"1736000000","choices":[{"index":0,"delta":{"content":"g"}}]})") +               // created as text
        data(R"({"created":-1,"choices":[{"index":0,"delta":{"content":"h"}}]})") +                         // negative
        data(R"({"created":1.5,"choices":[{"index":0,"delta":{"content":"i"}}]})") +                        // a float
        data(R"({"choices":[{"index":4294967296,"delta":{"content":"j"}}]})") +                             // index out of range
        data(R"({"choices":[{"index":0,"delta":{"content":5}}]})") +                                        // a number for text
        data(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":null}}]}}]})") +
        data(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_t","function":{"name":"write","arguments":"{\"a\":1"}}]}}]})") +
        data(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"}"}}]}},)") +  // truncated
        data(R"({"choices":[{"index":0,"delta":{"content":"k"}}]} trailing)") +
        data(R"({"choices":[{"index":0,"delta":{"content":"l\x"}}]})") +                                     // bad escape
        data(R"({"choices":[{"index":0,"delta":{"content":"m"},"finish_reason":7}]})") +
        data(R"({"model":null,"choices":[{"index":0,"delta":{"content":"n"}}]})") +
        data(R"({"choices":null})") +
        data(R"({"choices":[{"index":0,"delta":{"content":"an error word"}}]})") +                          // "error" in the text
        data(R"(  {"choices" : [ {"index" : 0 , "delta" : {"content" : "spaced"} } ] }  )") +
        data(R"({"choices":[{"index":0,"delta":null}]})") +
        data(R"({"choices":[{"index":0,"delta":{"tool_calls":null,"content":"o"},"logprobs":[1,{"a":[true,false,null,-0.0,1e400]}]}]})") +
        data(R"({"choices":[{"index":0,"delta":{"content":"p"},"logprobs":[1e999]}]})") +                    // a number out of range
        data(R"({"usage":null,"usage":null,"choices":[]})") +
        data(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})") +
        data(R"([1,2])") + data("[DONE]") + data("") + ": keep-alive\n\n" +
        data(R"({"choices":[{"index":0,"delta":{"content":"q"},"finish_reason":"tool_calls"}]})"));
    // Error chunks that look like delta chunks: an "error" member beside
    // the choices (null, or with an escaped key), a "type" of "error".
    out.push_back(data(R"({"choices":[{"index":0,"delta":{"content":"a"}}],"TYPE":"error","Error":1})") +
                  data(R"({"type":"chunk","choices":[{"index":0,"delta":{"content":"b"}}]})") +
                  data(R"({"choices":[{"index":0,"delta":{"content":"c"}}],"error":null})") +
                  data(R"({"choices":[{"index":0,"delta":{"content":"d"}}]})"));
    out.push_back(data(R"({"choices":[{"index":0,"delta":{"content":"a"}}]})") +
                  data(R"({"choices":[],"\u0065rror":{"message":"E","type":"T"}})"));
    // Here the key is `type` in lower case and its value has a capital, with the message at the
    // top level instead of inside an `error` object. The chunk also has a normal looking delta, so
    // it could be mistaken for one.
    out.push_back(data(R"({"choices":[{"index":0,"delta":{"content":"a"}}]})") +
                  data(R"({"type":"Error","choices":[{"index":0,"delta":{"content":"b"}}],"message":"M"})"));
    // Chunks framed alike around their delta, with deltas that must not be
    // read on their own: more than one value, broken, not an object, nested
    // to the reader's depth limit and one past it.
    {
        // Puts `delta` unchecked between a fixed head and a fixed tail, so the argument may hold
        // more than one JSON value. For example {"content":"c"},"finish_reason":"stop" makes a
        // choice whose finish_reason appears twice, first "stop" and then the null from the tail.
        // Whoever reads only the delta between the known head and tail would miss that.
        auto framed = [&](std::string_view delta) {
            return data(R"({"id":"f1","created":7,"choices":[{"index":0,"delta":)" + std::string(delta) +
                        R"(,"finish_reason":null}],"model":"m"})");
        };
        // Builds a delta with an array nested `levels` deep: nested(3) gives
        // {"content":"n3","deep":[[[]]]}. The number is repeated in the content, so the events
        // tell which of the deep chunks was accepted.
        auto nested = [](int levels) {
            return R"({"content":"n)" + std::to_string(levels) + R"(","deep":)" + std::string(levels, '[') +
                   std::string(levels, ']') + "}";
        };
        // The top object, the choices array, the choice and the delta already make 4 levels, so
        // nested(123) reaches 127 and nested(124) reaches 128. A delta read on its own would start
        // counting at 1 and judge the depth differently. Good deltas come before and after the
        // faulty ones, so a reading that was upset by a faulty chunk shows in the later events.
        // The last two chunks carry the argument pieces { and }, which join to {} for the same
        // call.
        out.push_back(framed(R"({"content":"a"})") + framed(R"({"content":"b"})") +
                      framed(R"({"content":"c"},"finish_reason":"stop")") + framed(R"(  {"content":"d"} )") +
                      framed(R"({"content":"e"}})") + framed(R"([{"content":"e2"}])") + framed(nested(123)) +
                      framed(nested(124)) + framed(R"({"content":"f"},"x":{"y":1})") + framed(R"({"content":"g"})") +
                      framed(R"({"content":"h","content":"i"})") + framed(R"({"content":"j"},"error":null)") +
                      framed(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"w","arguments":"{"}}]})") +
                      framed(R"({"tool_calls":[{"index":0,"function":{"arguments":"}"}}]})"));
    }
    // An error chunk in the middle ends the stream.
    out.push_back(data(R"({"choices":[{"index":0,"delta":{"content":"before"}}]})") +
                  data(R"({"error":{"message":"Rate limit","type":"rate_limit_error","http_code":429}})") +
                  data(R"({"choices":[{"index":0,"delta":{"content":"after"}}]})"));
    return out;
}

// An event as text, without what differs from run to run: the time of the
// answer and made-up tool call ids.
std::string canonical(const StreamItem& item) {
    // A failed item has no event to look into, so its message stands in for it, with a prefix that
    // sets it apart.
    if (!item) return "error: " + item.error().message();
    // The item is const, so the times are cleared in a copy.
    StreamEvent e = *item;
    // The event types keep the answer under different names: `partial`, `message` or `error`. The
    // requires checks pick whichever of these a type has and leave the others alone, so one lambda
    // serves the whole variant. An event type that kept an answer under a further name would need
    // its own line here, or its time would make equal runs differ.
    std::visit(
        [](auto& v) {
            if constexpr (requires { v.partial; }) v.partial.timestamp = {};
            if constexpr (requires { v.message; }) v.message.timestamp = {};
            if constexpr (requires { v.error; }) v.error.timestamp = {};
        },
        e.value);
    // The pattern wants exactly eight hex digits between "call_" and the closing quote. Ids from
    // the corpus such as call_abc or call_q are too short to match, so they stay in the text and
    // are still compared. The regex is static because this runs for every event of a great many
    // runs.
    static const std::regex made_up("call_[0-9a-f]{8}\"");
    return std::regex_replace(e.debug_string(), made_up, "call_########\"");
}

// The log lines, without the time and the stream's own file names.
std::vector<std::string> canonical(std::vector<std::string> lines) {
    // Drops the first word of the line together with the one whitespace character after it.
    static const std::regex stamp(R"(^\S+\s)");
    static const std::regex file("mavo_sse_[0-9a-f-]+\\.txt");
    // Catches UTC times further along in the line: 2025-03-01T08:15:30.250Z becomes #time. The
    // fraction may have any length, since digits, colons and dots are matched as one run.
    static const std::regex time(R"(\d{4}-\d\d-\d\dT[0-9:.]+Z)");
    // The lines were passed by value, so they can be edited in place without touching the caller's
    // list.
    for (auto& l : lines) {
        l = std::regex_replace(std::regex_replace(l, stamp, ""), file, "mavo_sse_#.txt");
        l = std::regex_replace(l, time, "#time");
    }
    return lines;
}

// What one run leaves behind, in canonical text and in the order it came. Two runs count as equal
// when both lists match entry by entry.
struct Outcome {
    std::vector<std::string> events;
    std::vector<std::string> log;
};

// Plays one stream to its end and records it. `pieces` is taken by value because the byte stream
// consumes it, so the caller can use the same cut for the next run.
Outcome run(std::vector<std::string> pieces, bool quick, bool cancellable) {
    // The capture has to exist before the stream is made, or lines logged during its creation
    // would be lost.
    LogCapture log;
    oc::SseStreamInputs in{oc::memory_byte_stream(std::move(pieces)), test_model(), 3.0, 15.0, std::nullopt, ""};
    // The token is not cancelled here; what counts is that it is present. With a token, an
    // unfinished tool call can end in Stop instead of ToolUse, so both ways of ending a stream
    // have to be compared.
    if (cancellable) in.cancel = mavo_base::runtime::CancelToken();
    // The sole setting that differs between the two runs being compared.
    in.quick_deltas = quick;
    auto stream = oc::make_sse_event_stream(std::move(in));
    Outcome r;
    for (const auto& item : drain(*stream)) r.events.push_back(canonical(item));
    // The stream is destroyed before the log is read, so that lines written while it shuts down
    // are part of the comparison as well.
    stream.reset();
    r.log = canonical(log.lines());
    return r;
}

// Runs each stream of the corpus in many cuts, with and without a cancel token, and compares the
// quick run with the strict one. No expected events are written down: the strict reading is the
// reference, so a change in behaviour that hits both readings alike is not noticed here.
TEST(QuickDeltas, EventsAndLogLinesAreThoseOfTheStrictReading) {
    setenv("MAVO_LLM_VERBOSE_LOG", "true", 1);
    for (bool verbose : {false, true}) {
        if (!verbose) unsetenv("MAVO_LLM_VERBOSE_LOG");
        for (const auto& stream : corpus()) {
            // Cuts fall inside keys, escapes, line ends and multi-byte characters, so a reader
            // must not rely on a chunk arriving in one piece.
            for (const auto& pieces : tarnel_testsupport::cuts(stream, 1, 41)) {
                for (bool cancellable : {false, true}) {
                    Outcome strict = run(pieces, false, cancellable);
                    Outcome quick = run(pieces, true, cancellable);
                    // The lengths are compared first and a mismatch ends the test, which keeps the
                    // index loop below within both lists.
                    ASSERT_EQ(quick.events.size(), strict.events.size()) << stream;
                    for (std::size_t i = 0; i < quick.events.size(); ++i)
                        ASSERT_EQ(quick.events[i], strict.events[i]) << stream;
                    // The log is compared too, since a quick reading that fell back noisily, or
                    // skipped a warning about a faulty chunk, could still give the same events.
                    ASSERT_EQ(quick.log.size(), strict.log.size()) << stream;
                    for (std::size_t i = 0; i < quick.log.size(); ++i) ASSERT_EQ(quick.log[i], strict.log[i]) << stream;
                    // Two empty lists would also be equal, so this makes sure that the run
                    // produced something to compare.
                    ASSERT_FALSE(strict.events.empty());
                }
            }
        }
    }
    unsetenv("MAVO_LLM_VERBOSE_LOG");
}

// The quick reading takes the common chunks and leaves the others.
TEST(QuickDeltas, TakesCommonChunksOnly) {
    // Shared by all cases on purpose: a taken chunk must replace what the previous one left. The
    // second case leaves one choice behind, and the third, {"choices":[]}, must then show none.
    OpenAiStreamResponse out;
    // `taken` is the expected return value: true when the quick reading handles the text itself,
    // false when it leaves it to the strict one.
    struct Case {
        std::string text;
        bool taken;
    };
    const std::vector<Case> cases = {
        {R"({"id":"a","object":"o","created":1,"model":"m","system_fingerprint":null,"choices":[{"index":0,"delta":{"content":"x"},"logprobs":null,"finish_reason":null}],"usage":null})", true},
        {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":2,"function":{"arguments":"{"}}]}}]})", true},
        {R"({"choices":[]})", true},
        {R"({})", true},
        {R"({"choices":[],"usage":{"prompt_tokens":1}})", false},
        {R"({"choices":[{"delta":{}},{"delta":{}}]})", false},
        {R"({"choices":[{"delta":{"content":"x","content":"y"}}]})", false},
        {R"({"created":"1"})", false},
        {R"([])", false},
        {R"({"choices":[{"delta":{"content":"x"}}]}x)", false},
        {R"({"choices":[],"error":null})", false},
        {R"({"type":"chunk","choices":[]})", false},
        {R"({"\u0074ype":"error","choices":[]})", false},
        {R"({"Type":"error","choices":[]})", true},
    };
    for (const auto& c : cases) {
        // False means "not handled", not "invalid": several of the texts left here are fine for
        // the strict reading.
        EXPECT_EQ(read_openai_stream_delta(c.text, out), c.taken) << c.text;
        // After a refusal `out` is not looked at, so no promise is made about its contents in that
        // case.
        if (c.taken) {
            auto strict = read_openai_stream_response(c.text);
            // A text that the quick reading takes must be one that the strict reading accepts, or
            // a faulty chunk could slip through as a good one.
            ASSERT_TRUE(strict) << c.text;
            EXPECT_EQ(out.choices.size(), strict->choices.size());
            // Looking at the first choice is enough, because a chunk with two choices is not
            // taken. The empty case has to be skipped, as {} and {"choices":[]} are both taken.
            if (!out.choices.empty()) {
                EXPECT_EQ(out.choices[0].delta, strict->choices[0].delta);
                EXPECT_EQ(out.choices[0].finish_reason, strict->choices[0].finish_reason);
                EXPECT_EQ(out.choices[0].index, strict->choices[0].index);
            }
            // The taken chunks have a null usage or none, so a usage kept from an earlier chunk
            // would show up here.
            EXPECT_EQ(out.usage, strict->usage);
        }
    }
}

}  // namespace openai_compat_quick_test
}  // namespace mavo_ai_llm

/*
 * Drives the provider base class and the provider registry with scripted FakeProvider streams. One
 * group hands a list of stream items to complete or try_complete and checks how the list collapses
 * into a single reply or an error. The next exercises the registry directly, and the last goes
 * through stream_for_model, which picks the provider from the model's api and logs the request.
 * Registry and log sink are shared by the whole process, so tests that change them put them back
 * at the end.
 */
#include "mavo_ai_llm/lib/provider.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "fake_provider.hpp"
#include "lib/llm_log.hpp"

namespace mavo_ai_llm {
namespace provider_test {

using testing::FakeProvider;
using testing::reply_with_text;
using testing::run_awaitable;

// Braced initialisers run left to right, so stop_reason is read before m is moved into the event.
StreamItem done(AssistantMessage m) { return StreamEvent{StreamEvent::Done{m.stop_reason, std::move(m)}}; }
// The reason is stored both in the event and in its message. The message content stays empty,
// which lets a test tell this reply from one built by reply_with_text.
StreamItem failed(StopReason reason, std::optional<std::string> message) {
    AssistantMessage m;
    m.stop_reason = reason;
    m.error_message = std::move(message);
    return StreamEvent{StreamEvent::Error{reason, std::move(m)}};
}
StreamItem text_start() { return StreamEvent{StreamEvent::TextStart{0}}; }

// Shared and const: a test that needs another api or id changes its own copy.
const Model kModel = Model::default_model();

// A Done does not end the read. The reply is held while the stream is drained, and a later Done
// replaces it, so "second" comes back.
TEST(Complete, SecondDoneWins) {
    FakeProvider p("fake", {text_start(), done(reply_with_text("first")), done(reply_with_text("second"))});
    auto r = run_awaitable(p.complete(kModel, {}, {}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->content.at(0).to_text(), "second");
}

TEST(Complete, DoneThenEndReturnsTheMessage) {
    FakeProvider p("fake", {StreamEvent{StreamEvent::Start{start_partial(kModel)}}, done(reply_with_text("hi"))});
    auto r = run_awaitable(p.complete(kModel, {}, {}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->content.at(0).to_text(), "hi");
}

// With no Done there is no reply to hand over, and complete reports a Provider error instead of an
// empty message.
TEST(Complete, EmptyStreamIsStreamEndedWithoutCompletion) {
    FakeProvider p("fake", {});
    auto r = run_awaitable(p.complete(kModel, {}, {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), LlmError::Kind::Provider);
    EXPECT_EQ(r.error().message(), "Provider error: Stream ended without completion");
}

// For complete, an Error event is a value, not a failure: has_value() is true and the caller must
// look at stop_reason. The empty content shows that "earlier" was dropped, and the Done after the
// error does not replace it.
TEST(Complete, ErrorEventIsReturnedAsTheReplyAndDiscardsTheSlot) {
    FakeProvider p("fake", {done(reply_with_text("earlier")), failed(StopReason::Error, "boom"),
                            done(reply_with_text("later"))});
    auto r = run_awaitable(p.complete(kModel, {}, {}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stop_reason, StopReason::Error);
    EXPECT_EQ(r->error_message, "boom");
    EXPECT_TRUE(r->content.empty());
}

// An error item, unlike an Error event, comes back as the error itself, even though a finished
// reply was already held.
TEST(Complete, ErrorItemInTheStreamIsReturned) {
    FakeProvider p("fake", {done(reply_with_text("x")), std::unexpected(LlmError::http("connection reset"))});
    auto r = run_awaitable(p.complete(kModel, {}, {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "HTTP error: connection reset");
}

// Here the failure is set on the provider rather than placed among the stream items, and complete
// passes it on with its kind's prefix.
TEST(Complete, StreamFailureIsReturned) {
    FakeProvider p("fake");
    p.fail_with(LlmError::authentication("no key"));
    auto r = run_awaitable(p.complete(kModel, {}, {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Authentication error: no key");
}

// try_complete turns the Error events that complete returns as replies into errors. Aborted gives
// the fixed text whether or not a message is present; other reasons use the message, or a default
// text when it is missing. Length with "cut" shows that the event type decides, not the reason: it
// becomes "Provider error: cut".
TEST(TryComplete, ErrorEventsBecomeErrors) {
    struct Case {
        StopReason reason;
        std::optional<std::string> message;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {StopReason::Error, std::nullopt, "Provider error: LLM stream ended with an error"},
        {StopReason::Error, "Rate limit exceeded", "Provider error: Rate limit exceeded"},
        {StopReason::Aborted, "Request was aborted", "Stream aborted"},
        {StopReason::Aborted, std::nullopt, "Stream aborted"},
        {StopReason::Length, "cut", "Provider error: cut"},
    };
    for (const auto& c : cases) {
        // The leading Done checks that a reply already held does not hide the error that follows.
        FakeProvider p("fake", {done(reply_with_text("x")), failed(c.reason, c.message)});
        auto r = run_awaitable(p.try_complete(kModel, {}, {}));
        ASSERT_FALSE(r.has_value()) << c.expected;
        EXPECT_EQ(r.error().message(), c.expected);
    }
}

TEST(TryComplete, DoneGivesTheMessage) {
    FakeProvider p("fake", {done(reply_with_text("ok"))});
    auto r = run_awaitable(p.try_complete(kModel, {}, {}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->content.at(0).to_text(), "ok");
    // A stream without a Done fails with the same text as in complete.
    auto none = FakeProvider("fake", {text_start()});
    auto e = run_awaitable(none.try_complete(kModel, {}, {}));
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "Provider error: Stream ended without completion");
}

TEST(StreamForward, ForwardsToStream) {
    FakeProvider p("fake", {done(reply_with_text("ok"))});
    auto r = run_awaitable(p.stream_forward(kModel, {}, {}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(p.calls(), 1);
}

// ---------------------------------------------------------------------------

TEST(Registry, LookupReplaceAndHandleOutlivesEntry) {
    auto first = std::make_shared<FakeProvider>("first");
    auto second = std::make_shared<FakeProvider>("second");
    register_provider(Api::GoogleVertex, first);
    auto held = get_provider(Api::GoogleVertex);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->name(), "first");
    register_provider(Api::GoogleVertex, second);
    EXPECT_EQ(get_provider(Api::GoogleVertex)->name(), "second");
    EXPECT_EQ(held->name(), "first");  // the old handle is still usable
    // The registry entry has been replaced and the test's own pointer is now dropped, so the
    // object lives on through held. This is what lets a caller keep streaming from a provider that
    // has been replaced meanwhile.
    first.reset();
    EXPECT_EQ(held->name(), "first");
    unregister_provider(Api::GoogleVertex);
    EXPECT_FALSE(get_provider(Api::GoogleVertex));
}

TEST(Registry, ConcurrentLookupsWhileRegistering) {
    const Api apis[] = {Api::OpenAiCompletions, Api::DeepSeekChat, Api::Qwen3Chat, Api::MiniMaxChat};
    // All four keys are filled before a thread starts, so a reader that finds nothing has hit a
    // real fault and not an entry still to come.
    for (Api api : apis) register_provider(api, std::make_shared<FakeProvider>(std::string(api_name(api))));

    constexpr int kReaders = 8;
    constexpr int kRounds = 20000;
    // One place for each reader plus one for the writer. With a wrong count the threads would wait
    // forever or start without each other.
    std::barrier sync(kReaders + 1);
    // Threads count mismatches here, and the total is checked once after the joins.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; ++t) {
        threads.emplace_back([&, t] {
            sync.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                // Adding t starts the readers on different keys: in round 0 reader 1 looks up
                // index 1, DeepSeekChat, and reader 5 does the same.
                Api api = apis[(i + t) % 4];
                auto p = get_provider(api);
                // Every lookup finds a provider, and always one registered under that key.
                if (!p || p->name().find(api_name(api)) != 0) wrong.fetch_add(1);
            }
        });
    }
    threads.emplace_back([&] {
        sync.arrive_and_wait();
        for (int i = 0; i < 2000; ++i) {
            Api api = apis[i % 4];
            // The name starts with the key's own name, which is what readers test for. For i = 5
            // the key is index 1 and the name "DeepSeekChat#5", so a provider found under a wrong
            // key would be noticed.
            register_provider(api, std::make_shared<FakeProvider>(std::string(api_name(api)) + "#" +
                                                                  std::to_string(i)));
        }
    });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    for (Api api : apis) unregister_provider(api);
}

// ---------------------------------------------------------------------------

struct LogCapture {
    std::vector<std::pair<detail::LlmLogLevel, std::string>> lines;
    LogCapture() {
        // The sink holds this, so the capture must stay where it was built for as long as it is
        // installed. Lines are appended without a lock.
        detail::set_llm_log_sink([this](detail::LlmLogLevel level, const std::string& m) {
            lines.emplace_back(level, m);
        });
    }
    // Runs before lines is destroyed, so the sink is replaced while the vector it writes to still
    // exists.
    ~LogCapture() { detail::set_llm_log_sink({}); }
};

TEST(StreamForModel, UnregisteredApiFailsWithItsName) {
    // Makes the missing entry certain, whatever ran earlier in the process.
    unregister_provider(Api::OpenAiResponses);
    LogCapture log;
    Model m = kModel;
    m.api = Api::OpenAiResponses;
    auto r = run_awaitable(stream_for_model(m, {}, {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Provider not registered for OpenAiResponses");
    EXPECT_TRUE(log.lines.empty());  // nothing is logged
}

TEST(StreamForModel, ConfiguredUnknownApiTextReachesTheCompletionsProvider) {
    auto p = std::make_shared<FakeProvider>("openai-compat", std::vector<StreamItem>{done(reply_with_text("x"))});
    register_provider(Api::OpenAiCompletions, p);
    Model m = kModel;
    // "anthropic" is not a known type text and maps to OpenAiCompletions, so the provider
    // registered under that key gets the call.
    m.api = api_from_type_text("anthropic");
    auto r = run_awaitable(stream_for_model(m, {}, {}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(p->calls(), 1);
    unregister_provider(Api::OpenAiCompletions);
}

TEST(StreamForModel, EmptyContextLogsZerosAndCallsTheProvider) {
    auto p = std::make_shared<FakeProvider>("deepseek", std::vector<StreamItem>{done(reply_with_text("x"))});
    register_provider(Api::DeepSeekChat, p);
    LogCapture log;
    Model m = kModel;
    m.id = "deepseek-chat";
    m.api = Api::DeepSeekChat;
    auto r = run_awaitable(stream_for_model(m, {}, {}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(p->calls(), 1);
    // At least one line is required; whether a roles line follows for an empty context is left
    // open.
    ASSERT_GE(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, detail::LlmLogLevel::Info);
    EXPECT_EQ(log.lines[0].second, "[LLM Stream] model=deepseek-chat, messages=0, total_chars=0, thinking=None");
    unregister_provider(Api::DeepSeekChat);
}

// The size counts the text form of each block. "abc" gives 3, "<thinking>think</thinking>" gives
// 10 + 5 + 11 = 26 and "[Image]" gives 7, together 36; the image data itself does not count.
TEST(StreamForModel, MeasuresTextAndLogsRolesAndThinking) {
    auto p = std::make_shared<FakeProvider>("qwen", std::vector<StreamItem>{done(reply_with_text("x"))});
    register_provider(Api::Qwen3Chat, p);
    LogCapture log;
    Model m = kModel;
    m.id = "qwen3";
    m.api = Api::Qwen3Chat;
    LlmContext ctx;
    LlmMessage system{LlmRole::System, {ContentBlock::text("abc")}};
    LlmMessage user{LlmRole::User,
                    {ContentBlock::Thinking{"think", std::nullopt},  // 26 bytes
                     ContentBlock::Image{"QUJD", "image/png", std::nullopt}}};  // 7 bytes
    ctx.messages = {system, user};
    StreamOptions options;
    options.reasoning = ThinkingLevel::High;
    auto r = run_awaitable(stream_for_model(m, ctx, options));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(context_text_size(ctx), 3u + 26u + 7u);
    // Exactly two lines: the summary first, then the roles in message order.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].second, "[LLM Stream] model=qwen3, messages=2, total_chars=36, thinking=Some(High)");
    EXPECT_EQ(log.lines[1].first, detail::LlmLogLevel::Debug);
    EXPECT_EQ(log.lines[1].second, "[LLM Stream] message roles: [System, User]");
    unregister_provider(Api::Qwen3Chat);
}

// stream_for_model reports errors as plain text, so the provider's LlmError arrives as its
// message, prefix included.
TEST(StreamForModel, ProviderFailureGivesItsText) {
    auto p = std::make_shared<FakeProvider>("minimax");
    p->fail_with(LlmError::http("could not connect"));
    register_provider(Api::MiniMaxChat, p);
    Model m = kModel;
    m.api = Api::MiniMaxChat;
    auto r = run_awaitable(stream_for_model(m, {}, {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "HTTP error: could not connect");
    unregister_provider(Api::MiniMaxChat);
}

TEST(StreamForModel, StreamIsHandedBackUnchanged) {
    auto p = std::make_shared<FakeProvider>(
        "anthropic-compat",
        std::vector<StreamItem>{StreamEvent{StreamEvent::Start{start_partial(kModel)}}, text_start(),
                                done(reply_with_text("x"))});
    register_provider(Api::AnthropicMessages, p);
    Model m = kModel;
    m.api = Api::AnthropicMessages;
    // The coroutine reaches m through the lambda's captures. The lambda is a temporary that lives
    // until this statement ends, and run_awaitable finishes the coroutine within it; storing the
    // awaitable for later would leave it with dangling captures.
    auto names = run_awaitable([&]() -> boost::asio::awaitable<std::vector<std::string>> {
        auto r = co_await stream_for_model(m, {}, {});
        std::vector<std::string> out;
        // A failed lookup yields an empty list, which the comparison below rejects, instead of
        // dereferencing an error.
        if (!r) co_return out;
        while (auto item = co_await (*r)->next()) out.emplace_back((*item)->variant_name());
        co_return out;
    }());
    EXPECT_EQ(names, (std::vector<std::string>{"Start", "TextStart", "Done"}));
    unregister_provider(Api::AnthropicMessages);
}

}  // namespace provider_test
}  // namespace mavo_ai_llm

// The Feishu bridge against stand-ins on 127.0.0.1: the open platform's HTTP
// calls (a scripted server that records requests), the long connection (a
// WebSocket server pushing frames and recording acknowledgements) and the
// language model behind the agent.
#include "src/state/app_state.hpp"
#include "src/commands/agent.hpp"
#include "src/commands/feishu.hpp"
#include "src/feishu/client.hpp"
#include "src/feishu/handler.hpp"
#include "src/tests/app_test_support.hpp"
#include "src/tests/field_access.hpp"

#include "mavo_ai_agent/agent.hpp"
#include "mavo_ai_core/config/paths.hpp"
#include "mavo_ai_core/session/manager.hpp"
#include "mavo_ai_llm/providers/mod.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/runtime/runtime.hpp"

#include <tarnel_testsupport/stand_in_model_server.hpp>
#include <tarnel_testsupport/stand_in_websocket_server.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace mavo_agent_lib {
namespace feishu_test {

using testing::copy_field;
using testing::set_field;

namespace rt = mavo_base::runtime;
namespace ts = tarnel_testsupport;
namespace fs = feishu;
using namespace std::chrono_literals;
using mavo_ai_core::config::ChannelSettings;
using mavo_ai_core::config::Settings;

// The secret and the token are distinctive strings, so that a search through the log or an error
// text finds a leak without chance hits.
constexpr const char* kSecret = "app-secret-xyz";
constexpr const char* kToken = "t-secret-token";
// The paths serve twice: as the key under which an answer is scripted, and as the filter when the
// recorded requests are read.
constexpr const char* kTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";
constexpr const char* kBotPath = "/open-apis/bot/v3/info";
constexpr const char* kEndpointPath = "/callback/ws/endpoint";
constexpr const char* kMessagesPath = "/open-apis/im/v1/messages";

// The limit only bounds a hang.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 60s) {
    // Uses the steady clock, so a change of the system time neither shortens nor lengthens the
    // wait.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline: the condition may have become true during the final sleep.
    return pred();
}

// Builds the event a chat message arrives in. The message id is derived from the event id ("e1"
// gives "om_e1"), so two events with different ids are also two different messages, unless a test
// edits the text afterwards.
std::string event_json(const std::string& event_id, const std::string& open_id, const std::string& chat,
                       const std::string& content, const std::string& sender_type = "user",
                       const std::string& chat_type = "p2p") {
    Value v = {{"schema", "2.0"},
               {"header", {{"event_id", event_id}, {"event_type", "im.message.receive_v1"}}},
               {"event",
                {{"sender", {{"sender_id", {{"open_id", open_id}}}, {"sender_type", sender_type}}},
                 {"message",
                  {{"message_id", "om_" + event_id},
                   {"chat_id", chat},
                   {"chat_type", chat_type},
                   {"message_type", "text"},
                   {"content", content}}}}}};
    return mavo_base::json::write_compact(v);
}

// The content member of a message is itself JSON written as a string, so the text is encoded here
// once and again as part of the event.
std::string text_content(const std::string& text) { return mavo_base::json::write_compact(Value{{"text", text}}); }

// Wraps a payload in an encoded frame. Method 1 carries data and 0 is a control frame. An empty
// type leaves the header out altogether, and no payload differs from an empty one. The sum and seq
// headers are always added, so tests can check that acknowledgements drop them.
std::string data_frame(std::uint64_t seq, std::optional<std::string> payload, std::string type = "event",
                       std::int32_t method = 1) {
    fs::Frame f;
    f.seq_id = seq;
    f.service = 1;
    f.method = method;
    if (!type.empty()) f.headers.push_back({"type", type});
    f.headers.push_back({"sum", "1"});
    f.headers.push_back({"seq", "0"});
    f.payload = std::move(payload);
    std::string out;
    EXPECT_TRUE(f.encode(out).has_value());
    return out;
}

// The code of an acknowledgement.
int ack_code(const std::string& bytes) {
    // Returns -1 for bytes that are no frame, for a missing payload, for broken JSON and for an
    // absent code, so a comparison with 200 or 500 fails in each of these cases without a crash.
    auto f = fs::Frame::decode(bytes);
    if (!f || !f->payload) return -1;
    auto v = mavo_base::json::parse(*f->payload);
    return v ? v->value("code", -1) : -1;
}

// The bridge keeps its client, status, running flag and application state for the whole process,
// so each test must start from a known state and leave no connection task behind. SetUp points the
// platform calls at the local server and TearDown first ends the connection, then clears the state
// it used.
class FeishuBridge : public ::testing::Test {
protected:
    void SetUp() override {
        mavo_ai_llm::register_providers();
        ::setenv(fs::kBaseUrlEnv, feishu_http.base_url().c_str(), 1);
        // The host records emitted events, which is how the tests see what the page would be told.
        host = std::make_shared<testing::RecordingHost>();
        app = platform::AppHandle(host);
        // Handled ids are remembered beyond a single connection, and tests may use the same ids.
        // Without this an event could be dropped as a repeat of one from an earlier test.
        fs::forget_events_for_testing();
        fs::set_client_limits_for_testing({5s, 5s});
        Settings settings = Settings::defaults();
        ChannelSettings channel;
        channel.name = "feishu";
        channel.connection_mode = "websocket";
        // One person is on the list. Any other id in the tests stands for someone who must not
        // reach the agent.
        channel.allowed_senders = std::vector<std::string>{"ou_allowed"};
        settings.channels.push_back(channel);
        set_field(app_state().settings, std::optional<Settings>(settings));
        set_field(app_state().is_streaming, false);
        set_field(app_state().message_queue, std::vector<QueuedMessage>{});
        commands::set_feishu_reply_sender(nullptr);
    }
    void TearDown() override {
        // The stop comes before the server goes away and before the state is cleared, so that a
        // task still running does not meet a half-dismantled setup.
        rt::block_on(fs::stop_feishu_websocket());
        ws.stop();
        // Let each ended connection task write its last status before the
        // next test: its last log line comes after that.
        EXPECT_TRUE(eventually([&] {
            // Each connection task logs one line of each kind, so equal counts mean that all have
            // ended. A test without a connection passes at once with zero on both sides.
            return log.count("Connecting to Feishu WebSocket") == log.count("Feishu WebSocket stopped");
        }));
        ::unsetenv(fs::kBaseUrlEnv);
        set_field(app_state().agent, std::shared_ptr<mavo_ai_agent::Agent>());
        set_field(app_state().session_manager, std::optional<mavo_ai_core::session::SessionManager>());
        set_field(app_state().settings, std::optional<Settings>());
        set_field(app_state().is_streaming, false);
        set_field(app_state().message_queue, std::vector<QueuedMessage>{});
        set_field(app_state().feishu_chat_id, std::optional<std::string>());
        // Returns to the default limits, since the value set for the tests holds for the whole
        // process.
        fs::set_client_limits_for_testing({});
    }

    // Gives the application a session and an agent whose model calls go to the local model server.
    // The ASSERT leaves this helper but not the calling test.
    void with_agent() {
        auto manager = mavo_ai_core::session::SessionManager::create();
        ASSERT_TRUE(manager.has_value());
        set_field(app_state().session_manager, std::optional<mavo_ai_core::session::SessionManager>(std::move(*manager)));
        mavo_ai_agent::AgentState state;
        state.model = mavo_ai_llm::Model::default_model();
        mavo_agent_lib::testing::point_at_stand_in(state.model, model.base_url());
        state.thinking_level.reset();
        auto agent = std::make_shared<mavo_ai_agent::Agent>(state);
        // No retries and short delays, so a failed model call shows at once and does not use up
        // further scripted answers.
        agent->set_retry_policy(mavo_ai_agent::RetryPolicy{0, 10, 10, 1.0});
        set_field(app_state().agent, agent);
    }

    // An empty body stands for the usual success answer, with a lifetime of 7200 seconds. An
    // actually empty response therefore cannot be scripted through this helper.
    void enqueue_token(int status = 200, std::string body = "") {
        if (body.empty()) body = std::string(R"({"code":0,"tenant_access_token":")") + kToken + R"(","expire":7200})";
        feishu_http.enqueue(kTokenPath, ts::ScriptedResponse::json(status, body));
    }
    void enqueue_bot() {
        // The name holds characters outside ASCII, so the status check also covers their way
        // through the client.
        feishu_http.enqueue(kBotPath, ts::ScriptedResponse::json(
                                          200, R"({"code":0,"bot":{"app_name":"小助手 Bot","open_id":"ou_bot"}})"));
    }
    void enqueue_endpoint(const std::string& url) {
        // The client settings beside the URL are there because the answer carries more than the
        // one member the client hands back.
        Value v = {{"code", 0}, {"msg", "ok"}, {"data", {{"URL", url}, {"ClientConfig", {{"PingInterval", 120}}}}}};
        feishu_http.enqueue(kEndpointPath, ts::ScriptedResponse::json(200, mavo_base::json::write_compact(v)));
    }
    // Scripts one success per expected message. Where a test scripts more than it expects, a
    // surplus send would be answered normally and show up in the count.
    void enqueue_sent(int n = 1) {
        for (int i = 0; i < n; ++i)
            feishu_http.enqueue(kMessagesPath,
                                ts::ScriptedResponse::json(200, R"({"code":0,"data":{"message_id":"om_sent"}})"));
    }
    // The ticket in the query is a credential: it must reach the server unchanged and must not
    // appear in the log.
    std::string ws_url() const { return ws.url("/ws?device_id=d1&ticket=tk-secret-ticket&service_id=3"); }

    // Calls the bridge directly, without the command layer, so nothing is saved to the settings.
    // The last member of the configuration is the enabled flag.
    std::expected<void, std::string> start() {
        return rt::block_on(fs::start_feishu_websocket(app, fs::FeishuConfig{"cli_1", kSecret, "feishu", true}));
    }
    // A started bridge with its connection open.
    void start_connected(std::size_t connection = 1) {
        // One start uses up these three answers. Each start asks for a token of its own, while the
        // bot call reuses the one just fetched and the endpoint call sends the app id and secret
        // in its body.
        enqueue_token();
        enqueue_bot();
        enqueue_endpoint(ws_url());
        auto started = start();
        ASSERT_TRUE(started.has_value()) << started.error();
        // The server counts connections over the whole test, so the second start in a test has to
        // wait for 2. The start itself returns before the socket is known to be open.
        ASSERT_TRUE(ws.wait_for_connections(connection));
    }
    // Places a client in the slot without a connection (for the replies).
    void place_client() {
        // The coroutine uses its closure while it runs. Keeping the lambda in a local variable
        // lets it live until block_on has returned.
        auto fn = [&]() -> rt::Task<void> {
            auto guard = co_await fs::feishu_client().lock.write();
            fs::feishu_client().client.emplace(fs::FeishuConfig{"cli_1", kSecret, "feishu", true});
        };
        rt::block_on(fn());
    }

    std::vector<std::pair<std::string, Value>> events(std::string_view name) {
        // Events are emitted from the bridge's own threads, so the list is copied under the host's
        // mutex. The order of emission is kept.
        std::lock_guard l(host->mutex);
        std::vector<std::pair<std::string, Value>> out;
        for (auto& e : host->events)
            if (e.first == name) out.push_back(e);
        return out;
    }
    std::vector<ts::RecordedRequest> requests_to(std::string_view path) {
        std::vector<ts::RecordedRequest> out;
        for (auto& r : feishu_http.requests())
            if (r.path() == path) out.push_back(r);
        return out;
    }
    // The texts sent into chats, as (chat, text).
    std::vector<std::pair<std::string, std::string>> sent_texts() {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto& r : requests_to(kMessagesPath)) {
            auto body = mavo_base::json::parse(r.body);
            // The content has to be parsed a second time because it is a JSON text inside the JSON
            // body.
            auto content = mavo_base::json::parse(body->at("content").get<std::string>());
            out.emplace_back(body->at("receive_id").get<std::string>(), content->at("text").get<std::string>());
        }
        return out;
    }
    fs::HandleResult handle(const std::string& bytes) {
        // Each call gets a new context and so counts as a connection of its own. What is
        // remembered per connection does not carry over; a test that needs it must keep its own
        // context.
        fs::ConnectionContext ctx;
        return rt::block_on(fs::handle_frame(app, bytes, ctx));
    }

    // Members are destroyed in reverse order, so the servers go before the captured log and the
    // temporary home.
    testing::TempHome home;
    testing::CapturedLog log;
    ts::StandInModelServer feishu_http;
    ts::StandInModelServer model;
    ts::StandInWebSocketServer ws;
    std::shared_ptr<testing::RecordingHost> host;
    platform::AppHandle app;
};

// --- the open-platform client ------------------------------------------------------

TEST_F(FeishuBridge, TokenIsCachedUntilItsLastThreeMinutes) {
    std::int64_t now = 1'000'000;
    fs::FeishuClient client(fs::FeishuConfig{"cli_1", kSecret, "feishu", true});
    // The clock reads the local variable by reference, so the test moves time by changing it and
    // does not have to wait.
    client.set_clock_for_testing([&] { return now; });
    // The first answer gives no lifetime, so the default applies. With a margin of 180 seconds it
    // is used up to 7200 - 180 = 7020 seconds. The later tokens live 100 seconds, less than the
    // margin, and are stale as soon as they arrive.
    feishu_http.enqueue(kTokenPath, ts::ScriptedResponse::json(200, R"({"tenant_access_token":"a"})"));
    feishu_http.enqueue(kTokenPath, ts::ScriptedResponse::json(200, R"({"tenant_access_token":"b","expire":100})"));
    feishu_http.enqueue(kTokenPath, ts::ScriptedResponse::json(200, R"({"tenant_access_token":"c","expire":100})"));
    EXPECT_EQ(rt::block_on(client.tenant_access_token()), std::string("a"));
    now += 7019;  // 7200 by default, refreshed from 7020 on
    EXPECT_EQ(rt::block_on(client.tenant_access_token()), std::string("a"));
    now += 1;
    EXPECT_EQ(rt::block_on(client.tenant_access_token()), std::string("b"));
    // A lifetime inside the margin: every call fetches.
    EXPECT_EQ(rt::block_on(client.tenant_access_token()), std::string("c"));
    auto calls = requests_to(kTokenPath);
    // Four calls above, three requests: the second call was served from the cache.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(*mavo_base::json::parse(calls[0].body), (Value{{"app_id", "cli_1"}, {"app_secret", kSecret}}));
    EXPECT_FALSE(calls[0].header("Authorization").has_value());
}

TEST_F(FeishuBridge, ClientCallsAndTheirFailures) {
    // The calls return different types, so each is reduced to a string or an error and one loop
    // can check them all. With prefix_only the rest of the error is the JSON parser's wording and
    // is not compared.
    struct Case {
        const char* name;
        const char* path;
        int status;
        std::string body;
        std::function<std::expected<std::string, std::string>(fs::FeishuClient&)> call;
        std::expected<std::string, std::string> expected;
        bool prefix_only = false;
    };
    auto token_of = [](fs::FeishuClient& c) { return rt::block_on(c.tenant_access_token()); };
    auto bot_of = [](fs::FeishuClient& c) -> std::expected<std::string, std::string> {
        auto b = rt::block_on(c.get_bot_info());
        if (!b) return std::unexpected(b.error());
        // Joins name and id so that both show in one comparison. An answer without a bot gives the
        // default name and an empty id, hence "Bot|", even with status 403.
        return b->first + "|" + b->second;
    };
    auto endpoint_of = [](fs::FeishuClient& c) { return rt::block_on(c.get_ws_endpoint()); };
    auto send_of = [](fs::FeishuClient& c) { return rt::block_on(c.send_text("oc_1", "hi")); };
    // The percent escapes would change if the URL were decoded and written again, so they show
    // whether it is passed on as received.
    const std::string url = "wss://x.example/ws?device_id=1&ticket=a%2Fb&x=%E4%B8%AD";
    // The calls differ in what they treat as failure. Token and endpoint answers are refused by
    // their status, and the body is quoted in the error. The bot call falls back to defaults. A
    // send looks at the code in the body, and its error quotes the answer rewritten compactly,
    // with code before msg although it arrived the other way round.
    Case cases[] = {
        {"token refused", kTokenPath, 400, R"({"code":10003,"msg":"invalid param"})", token_of,
         std::unexpected(std::string(R"(Token API returned status 400 Bad Request: {"code":10003,"msg":"invalid param"})"))},
        {"token not JSON", kTokenPath, 200, "<html>", token_of,
         std::unexpected(std::string("Failed to parse token response: ")), true},
        {"token missing", kTokenPath, 200, R"({"code":10014,"msg":"app secret invalid"})", token_of,
         std::unexpected(std::string("No tenant_access_token in response"))},
        {"bot without bot", kBotPath, 403, R"({"code":99991663,"msg":"no"})", bot_of, std::string("Bot|")},
        {"bot not JSON", kBotPath, 200, "oops", bot_of,
         std::unexpected(std::string("Failed to parse bot info response: ")), true},
        {"endpoint without code", kEndpointPath, 200, R"({"data":{"URL":"ws://a"}})", endpoint_of,
         std::unexpected(std::string("Failed to parse WebSocket response: ")), true},
        {"endpoint error code", kEndpointPath, 200, R"({"code":1})", endpoint_of,
         std::unexpected(std::string("WebSocket endpoint error code 1: "))},
        {"endpoint null data", kEndpointPath, 200, R"({"code":0,"data":null})", endpoint_of,
         std::unexpected(std::string("No WebSocket URL in response"))},
        {"endpoint status", kEndpointPath, 502, "bad gateway", endpoint_of,
         std::unexpected(std::string("WebSocket endpoint returned status 502 Bad Gateway: bad gateway"))},
        {"endpoint URL byte for byte", kEndpointPath, 200, R"({"code":0,"data":{"URL":")" + url + R"("}})",
         endpoint_of, url},
        {"send without data", kMessagesPath, 200, R"({"code":0})", send_of, std::string("")},
        {"send refused", kMessagesPath, 400, R"({"msg":"bad", "code": 230001})", send_of,
         std::unexpected(std::string(R"(Feishu API error: {"code":230001,"msg":"bad"})"))},
        {"send not JSON", kMessagesPath, 200, "nope", send_of,
         std::unexpected(std::string("Failed to parse send message response: ")), true},
    };
    for (auto& c : cases) {
        fs::FeishuClient client(fs::FeishuConfig{"cli_1", kSecret, "feishu", true});
        // Only the bot and message calls ask for a token first, and the new client has none
        // cached. For the other two paths the extra answer would stay in the queue and be taken by
        // a later case.
        if (std::string(c.path) != kTokenPath && std::string(c.path) != kEndpointPath) enqueue_token();
        feishu_http.enqueue(c.path, ts::ScriptedResponse::json(c.status, c.body));
        auto got = c.call(client);
        // Both sides must agree on success before either is read, since the branches below
        // dereference one or the other.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name << ": " << (got ? *got : got.error());
        if (got) {
            EXPECT_EQ(*got, *c.expected) << c.name;
        } else if (c.prefix_only) {
            EXPECT_TRUE(got.error().starts_with(c.expected.error())) << c.name << ": " << got.error();
        } else {
            EXPECT_EQ(got.error(), c.expected.error()) << c.name;
        }
    }
    // The message call: the URL, the token and the content as a JSON text.
    auto sent = requests_to(kMessagesPath).front();
    // The receive_id in the body is a chat id, and the query parameter is what tells the platform
    // so.
    EXPECT_EQ(sent.target, std::string(kMessagesPath) + "?receive_id_type=chat_id");
    EXPECT_EQ(sent.header("Authorization"), std::optional<std::string>(std::string("Bearer ") + kToken));
    EXPECT_EQ(*mavo_base::json::parse(sent.body),
              (Value{{"receive_id", "oc_1"}, {"msg_type", "text"}, {"content", R"({"text":"hi"})"}}));
    auto endpoint = requests_to(kEndpointPath).front();
    EXPECT_EQ(endpoint.header("locale"), std::optional<std::string>("zh"));
    EXPECT_EQ(*mavo_base::json::parse(endpoint.body), (Value{{"AppID", "cli_1"}, {"AppSecret", kSecret}}));
    EXPECT_FALSE(log.contains(kSecret));
    EXPECT_FALSE(log.contains(kToken));
    // The endpoint's URL is returned whole to the caller, but its ticket may not reach the log.
    EXPECT_FALSE(log.contains("ticket=a"));
}

TEST_F(FeishuBridge, APeerThatNeverAnswersFailsWithinTheLimit) {
    // This client gets limits of its own, shorter than those SetUp put in place, so the test takes
    // about a second.
    fs::FeishuClient client(fs::FeishuConfig{"cli_1", kSecret, "feishu", true}, {1s, 1s});
    ts::ScriptedResponse stall;
    stall.stall_before_headers = true;
    feishu_http.enqueue(kTokenPath, stall);
    auto began = std::chrono::steady_clock::now();
    auto got = rt::block_on(client.tenant_access_token());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("Failed to request token: ")) << got.error();
    // Ten seconds is far above the limit of one, which leaves room for a slow machine and still
    // tells a timeout from a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST_F(FeishuBridge, AnEndlessOrHugeAnswerIsRefusedAtOnceAndOnlyAnExcerptIsShown) {
    // The long limit matters: an answer refused within 20 seconds cannot have failed by time, so
    // the size must have been the reason.
    fs::FeishuClient client(fs::FeishuConfig{"cli_1", kSecret, "feishu", true}, {5s, 60s});
    enqueue_token();
    // Blanks are allowed before a JSON value, so the content itself gives no reason to stop
    // reading.
    ts::ScriptedResponse endless = ts::ScriptedResponse::json(200, std::string(64 * 1024, ' '));
    endless.ending = ts::BodyEnding::Endless;
    feishu_http.enqueue(kBotPath, endless);
    auto began = std::chrono::steady_clock::now();
    auto bot = rt::block_on(client.get_bot_info());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    ASSERT_FALSE(bot.has_value());
    EXPECT_NE(bot.error().find("response too large"), std::string::npos) << bot.error();

    // A big error body: the failure and the log carry a short excerpt.
    fs::FeishuClient fresh(fs::FeishuConfig{"cli_1", kSecret, "feishu", true}, {5s, 60s});
    const std::string big = R"({"code":10003,"msg":")" + std::string(300 * 1024, 'z') + R"("})";
    feishu_http.enqueue(kTokenPath, ts::ScriptedResponse::json(400, big));
    auto token = rt::block_on(fresh.tenant_access_token());
    ASSERT_FALSE(token.has_value());
    EXPECT_TRUE(token.error().starts_with(R"(Token API returned status 400 Bad Request: {"code":10003,"msg":"zzz)"))
        << token.error().substr(0, 200);
    // The body is over 300 KiB, so an error below 2000 characters shows that it was cut and not
    // quoted in full.
    EXPECT_LT(token.error().size(), 2000u);
    EXPECT_FALSE(log.contains(std::string(2000, 'z')));
}

TEST_F(FeishuBridge, TheAppSecretEchoedByThePlatformIsRedacted) {
    // The platform can send the request back in its error. Here the secret stands as a JSON
    // member; in the endpoint's version it is also in the middle of the message text.
    const std::string echo = std::string(R"({"code":10014,"msg":"app secret invalid","request":{"app_id":"cli_1","app_secret":")") +
                             kSecret + R"("}})";
    const std::string endpoint_echo =
        std::string(R"({"code":1000040345,"msg":"bad AppSecret )") + kSecret + R"(","data":{"AppSecret":")" + kSecret +
        R"("}})";
    struct Case {
        const char* name;
        const char* path;
        int status;
        std::string body;
        bool endpoint;
    };
    // The cases cover the failure paths that quote a body: a refused status, a usable answer with
    // missing or failing content, and text that is not JSON, where redaction by member name cannot
    // work.
    const Case cases[] = {
        {"token refused", kTokenPath, 400, echo, false},
        {"token without a token", kTokenPath, 200, echo, false},
        {"token not JSON", kTokenPath, 200, std::string("<html>") + kSecret, false},
        {"endpoint refused", kEndpointPath, 403, endpoint_echo, true},
        {"endpoint error code", kEndpointPath, 200, endpoint_echo, true},
        {"endpoint not JSON", kEndpointPath, 200, std::string("{") + kSecret, true},
    };
    for (const auto& c : cases) {
        fs::FeishuClient client(fs::FeishuConfig{"cli_1", kSecret, "feishu", true});
        feishu_http.enqueue(c.path, ts::ScriptedResponse::json(c.status, c.body));
        auto got = c.endpoint ? rt::block_on(client.get_ws_endpoint()) : rt::block_on(client.tenant_access_token());
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().find(kSecret), std::string::npos) << c.name << ": " << got.error();
    }
    EXPECT_FALSE(log.contains(kSecret));
    // Shows that the bodies did reach the log, so the check before it does not pass merely because
    // nothing was written.
    EXPECT_TRUE(log.contains("[REDACTED]"));
    // Through the start, as the page sees it.
    feishu_http.enqueue(kTokenPath, ts::ScriptedResponse::json(400, echo));
    // The start wraps the token error in its own message, so the redaction must hold for the
    // combined text as well.
    auto started = start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().find(kSecret), std::string::npos) << started.error();
    EXPECT_NE(started.error().find("[REDACTED]"), std::string::npos) << started.error();
    EXPECT_FALSE(log.contains(kSecret));
}

// Compares order and not time: as long as the first send is unfinished, whatever returned in the
// meantime did not wait for it.
TEST_F(FeishuBridge, AStalledSendHoldsNeitherTheStatusNorTheReadLoop) {
    auto place = [&]() -> rt::Task<void> {
        auto guard = co_await fs::feishu_client().lock.write();
        // The client is built with longer limits than its usual ones in these tests, so the
        // stalled send stays out while the checks run.
        fs::feishu_client().client.emplace(fs::FeishuConfig{"cli_1", kSecret, "feishu", true},
                                           fs::FeishuClientLimits{2s, 8s});
    };
    rt::block_on(place());
    enqueue_token();
    ts::ScriptedResponse stall;
    stall.stall_before_headers = true;
    for (int i = 0; i < 3; ++i) feishu_http.enqueue(kMessagesPath, stall);
    // A send that stalls until its time limit...
    auto pending = rt::spawn_with_handle(fs::send_reply("oc_1", "slow"));
    // Two requests are the token and the message itself. From here on the send is known to be
    // waiting for its answer.
    ASSERT_TRUE(feishu_http.wait_for_requests(2));
    // ... leaves the status readable while it is still out (a status that
    // waited for it would come only after the send gave up),
    (void)rt::block_on(fs::feishu_status());
    EXPECT_FALSE(pending.finished()) << "the status waited for the stalled send";
    // and a stranger's frame (whose notice stalls just as long, started
    // later) is acknowledged while the first send is still out.
    auto r = handle(data_frame(1, event_json("x1", "ou_stranger", "oc_p2p", text_content("hi"))));
    EXPECT_FALSE(pending.finished()) << "the acknowledgement waited for the stalled notice";
    ASSERT_TRUE(r.has_value() && r->has_value());
    std::string out;
    ASSERT_TRUE((*r)->encode(out).has_value());
    EXPECT_EQ(ack_code(out), 200);
    // Waiting for the end keeps the send from running on into TearDown. It fails because the
    // server gives no answer.
    auto sent = pending.wait();
    EXPECT_FALSE(sent.has_value());
}

TEST_F(FeishuBridge, AStartDoesNotHoldTheSettingsWhileItTalksToThePlatform) {
    // Set for the process and not on a client, because the start creates its client itself.
    fs::set_client_limits_for_testing({5s, 8s});
    CommandContext ctx{app, {"main", "tarnel://localhost/"}};
    ts::ScriptedResponse stall;
    stall.stall_before_headers = true;
    feishu_http.enqueue(kTokenPath, stall);
    auto pending = rt::spawn_with_handle(commands::feishu::start_feishu(ctx, true, "cli_1", kSecret, "feishu", std::nullopt));
    // Once the request has arrived, the start is past its work on the settings and waits for the
    // network, which is the moment to test.
    ASSERT_TRUE(feishu_http.wait_for_requests(1));
    // Read while the start still waits for the platform (until its limit).
    auto settings = copy_field(app_state().settings);
    EXPECT_FALSE(pending.finished()) << "the settings waited for the start's talk with the platform";
    ASSERT_TRUE(settings.has_value());
    auto started = pending.wait();
    EXPECT_FALSE(started.has_value());
}

TEST_F(FeishuBridge, OnlyLarkInLowerCaseSelectsTheLarkHost) {
    ::unsetenv(fs::kBaseUrlEnv);
    // The override in the environment has to be gone first, since it takes precedence over the
    // domain.
    EXPECT_EQ(fs::feishu_host("lark"), fs::kLarkHost);
    for (const char* d : {"Lark", "feishu", "", "LARK"}) EXPECT_EQ(fs::feishu_host(d), fs::kFeishuHost) << d;
    ::setenv(fs::kBaseUrlEnv, "http://127.0.0.1:9/", 1);
    // The override wins even for lark, and its trailing slash is removed so that paths can be
    // appended directly.
    EXPECT_EQ(fs::feishu_host("lark"), "http://127.0.0.1:9");
}

// --- inbound frames ---------------------------------------------------------------------

TEST_F(FeishuBridge, FramesAreAcknowledgedByKindAndPayload) {
    // Sorts frames into three outcomes: no answer, accepted with 200, and refused with 500.
    struct Case {
        const char* name;
        std::string bytes;
        int code;  // -1: nothing sent back
    };
    // A 500 is given to an event frame whose payload is missing or cannot be read, including a
    // repeated member or one of the wrong type. Well-formed events of no interest get 200. The
    // event type is compared exactly, so the upper-case one counts as another type, and a message
    // event without a body is accepted and ignored.
    const Case cases[] = {
        {"control frame", data_frame(1, std::nullopt, "event", 0), -1},
        {"unknown method", data_frame(2, std::nullopt, "event", 2), -1},
        {"non-event type", data_frame(3, std::string("{}"), "card"), 200},
        {"no type header", data_frame(4, std::string("{}"), ""), 200},
        {"event without payload", data_frame(5, std::nullopt), 500},
        {"payload not JSON", data_frame(6, std::string("{oops")), 500},
        {"header member twice", data_frame(7, std::string(R"({"header":{},"header":{}})")), 500},
        {"member of the wrong type", data_frame(8, std::string(R"({"header":{"event_type":5}})")), 500},
        {"read receipt", data_frame(9, std::string(R"({"header":{"event_type":"im.message.read_v1"}})")), 200},
        {"upper-case type", data_frame(10, std::string(R"({"header":{"event_type":"IM.MESSAGE.RECEIVE_V1"}})")), 200},
        {"no body", data_frame(11, std::string(R"({"header":{"event_type":"im.message.receive_v1"}})")), 200},
    };
    for (const auto& c : cases) {
        auto r = handle(c.bytes);
        ASSERT_TRUE(r.has_value()) << c.name;
        if (c.code < 0) {
            EXPECT_FALSE(r->has_value()) << c.name;
            // Nothing more to check: a control frame or an unknown method has no acknowledgement
            // to decode.
            continue;
        }
        ASSERT_TRUE(r->has_value()) << c.name;
        std::string out;
        ASSERT_TRUE((*r)->encode(out).has_value());
        EXPECT_EQ(ack_code(out), c.code) << c.name;
        // Each frame went in with a sum header, so this shows that refusals drop it just like
        // acceptances.
        EXPECT_FALSE(fs::header_value(**r, "sum").has_value()) << c.name;
    }
    // The tag of seq_id followed by a varint that breaks off. Without a decoded frame there are no
    // ids to acknowledge, so the result is an error and not a 500.
    auto bad = handle(std::string("\x08\x80", 2));
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("Failed to decode Protobuf frame: ")) << bad.error();
    EXPECT_TRUE(events("feishu_message").empty());
}

TEST_F(FeishuBridge, TextIsTakenFromTheContent) {
    // A string member "text" is used first. Otherwise the texts of the objects in a "content"
    // array are joined, skipping entries without one, so "a" and "b" give "ab". Anything else,
    // such as a nested array or plain words, comes back as it was.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"text":"hello"})", "hello"},
        {R"({"text":""})", ""},
        {R"({"content":[{"text":"a"},{"x":1},{"text":"b"}]})", "ab"},
        {R"({"title":"t"})", R"({"title":"t"})"},
        {"plain words", "plain words"},
        {R"({"content":[[{"text":"a"}]]})", R"({"content":[[{"text":"a"}]]})"},
        {"", ""},
        {R"({"text":"中文 <b> 😀"})", "中文 <b> 😀"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(fs::parse_text_content(in), out) << in;
}

TEST_F(FeishuBridge, OnlyAllowedPeopleReachThePageAndTheAgent) {
    place_client();
    enqueue_token();
    // Three answers for two expected notices: a third send would succeed and then fail the exact
    // count below.
    enqueue_sent(3);
    struct Case {
        const char* name;
        std::string event;
        bool shown;
    };
    // The bot carries an allowed id and is still ignored, so the sender's type counts as well as
    // the list. The last case repeats an event id on a new connection, which shows that repeats
    // are recognised across connections.
    const Case cases[] = {
        {"unlisted person", event_json("e1", "ou_stranger", "oc_p2p", text_content("rm -rf /")), false},
        {"same person again", event_json("e2", "ou_stranger", "oc_p2p", text_content("again")), false},
        {"a bot", event_json("e3", "ou_allowed", "oc_p2p", text_content("x"), "app"), false},
        {"unlisted in a group", event_json("e4", "ou_other", "oc_group", text_content("x"), "user", "group"), false},
        {"allowed person, no agent", event_json("e5", "ou_allowed", "oc_p2p", text_content("hi")), true},
        {"redelivered event", event_json("e5", "ou_allowed", "oc_p2p", text_content("hi")), false},
    };
    std::uint64_t seq = 0;
    for (const auto& c : cases) {
        // Compared with the count before each case, so that a message shown by mistake is blamed
        // on the right case.
        std::size_t before = events("feishu_message").size();
        auto r = handle(data_frame(++seq, c.event));
        ASSERT_TRUE(r.has_value() && r->has_value()) << c.name;
        std::string out;
        ASSERT_TRUE((*r)->encode(out).has_value());
        // Ignored messages are acknowledged with 200 like accepted ones: the platform learns
        // nothing of the list from the code.
        EXPECT_EQ(ack_code(out), 200) << c.name;
        EXPECT_EQ(events("feishu_message").size(), before + (c.shown ? 1 : 0)) << c.name;
    }
    // The unlisted person was told once per connection which id to add
    // (each handle() above is a connection of its own, so twice here).
    ASSERT_TRUE(eventually([&] { return sent_texts().size() >= 2; }));
    auto sent = sent_texts();
    // The exact count also shows that neither the bot nor the stranger in the group was sent a
    // notice.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, "oc_p2p");
    EXPECT_NE(sent[0].second.find("ou_stranger"), std::string::npos);
    auto shown = events("feishu_message").at(0).second;
    EXPECT_EQ(shown["sender_id"], "ou_allowed");
    EXPECT_EQ(shown["content"], "hi");
    EXPECT_TRUE(shown["sender_name"].is_null());
    EXPECT_EQ(shown["chat_type"], "p2p");
    // No agent: nothing reached a model, the chat got no reply.
    EXPECT_EQ(model.requests().size(), 0u);
    EXPECT_TRUE(log.contains("ou_stranger"));
}

TEST_F(FeishuBridge, AnUnlistedPersonIsToldOncePerConnection) {
    place_client();
    enqueue_token();
    enqueue_sent(2);
    // One context for all three frames makes them a single connection. Their event ids differ, so
    // the missing second notice is not explained by the check for repeated events.
    fs::ConnectionContext ctx;
    for (int i = 0; i < 3; ++i)
        (void)rt::block_on(fs::handle_frame(
            app, data_frame(i + 1, event_json("s" + std::to_string(i), "ou_x", "oc_1", text_content("hi"))), ctx));
    ASSERT_TRUE(eventually([&] { return !sent_texts().empty(); }));
    // Notices are sent in the background, so a wrong second one gets a moment to arrive before the
    // count.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sent_texts().size(), 1u);
}

TEST_F(FeishuBridge, WhileBusyMessagesQueueWithANoticeUntilTheQueueIsFull) {
    place_client();
    // One token is enough for both replies because they go through the same client, which caches
    // it.
    enqueue_token();
    enqueue_sent(2);
    set_field(app_state().is_streaming, true);
    // Nine waiting messages leave one place: the tenth is queued and the eleventh is refused.
    set_field(app_state().message_queue, std::vector<QueuedMessage>(9, QueuedMessage{"gui", "x", std::nullopt}));
    ASSERT_TRUE(handle(data_frame(1, event_json("b1", "ou_allowed", "oc_q", text_content("tenth")))).has_value());
    ASSERT_TRUE(handle(data_frame(2, event_json("b2", "ou_allowed", "oc_q", text_content("eleventh")))).has_value());
    auto queue = copy_field(app_state().message_queue);
    ASSERT_EQ(queue.size(), 10u);
    // The chat id is stored with the message, so the later answer can be sent to the chat it came
    // from.
    EXPECT_EQ(queue.back(), (QueuedMessage{"feishu", "tenth", std::string("oc_q")}));
    ASSERT_TRUE(eventually([&] { return sent_texts().size() >= 2; }));
    auto sent = sent_texts();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (std::pair<std::string, std::string>{"oc_q", std::string(fs::kQueuedReply)}));
    EXPECT_EQ(sent[1], (std::pair<std::string, std::string>{"oc_q", std::string(fs::kQueueFullReply)}));
    // A message from the chat is reported to the page by its own event, not as a queued one. The
    // refused message is shown there too, which is why two are counted below.
    EXPECT_TRUE(events("message_queued").empty());
    EXPECT_EQ(events("feishu_message").size(), 2u);
}

// --- the bridge end to end ------------------------------------------------------------------

TEST_F(FeishuBridge, AMessageFromTheChatReachesTheAgentAndItsAnswerGoesBack) {
    // The agent has to exist before the first message arrives, since a message without one gets no
    // answer.
    with_agent();
    start_connected();
    EXPECT_EQ(ws.targets().at(0), "/ws?device_id=d1&ticket=tk-secret-ticket&service_id=3");
    auto status = events("feishu_status");
    // A successful start reports exactly one status, with the bot's name and id taken from the
    // scripted answer.
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].second, (fs::FeishuStatus{true, "小助手 Bot", "ou_bot", std::nullopt}.to_value()));
    // A ping is answered by the connection itself, a text message is dropped.
    ws.send_ping("\x01\x02\x03");
    ws.send_text("hello");
    // The model's answer comes in two pieces, but the chat must get it as one message, with its
    // markup characters and emoji unchanged.
    ts::ChatCompletionsSse sse;
    sse.role().text("你好, ").text("<b>friend</b> 😀").finish("stop").done();
    model.enqueue("/v1/chat/completions", sse.response());
    enqueue_sent();
    ws.send_binary(data_frame(42, event_json("m1", "ou_allowed", "oc_chat", text_content("hello 世界"))));
    ASSERT_TRUE(ws.wait_for_received(1));
    // The acknowledgement is the first message the server recorded, so neither the ping nor the
    // text message led to an entry of its own here.
    auto ack = fs::Frame::decode(ws.received().at(0).bytes);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->seq_id, 42u);
    EXPECT_EQ(ack_code(ws.received()[0].bytes), 200);
    ASSERT_TRUE(model.wait_for_requests(1));
    EXPECT_NE(model.requests()[0].body.find("hello 世界"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return !sent_texts().empty(); }));
    EXPECT_EQ(sent_texts()[0], (std::pair<std::string, std::string>{"oc_chat", "你好, <b>friend</b> 😀"}));
    EXPECT_EQ(events("feishu_message").size(), 1u);
    // The ping's bytes are logged as numbers, while the text message shows up by its length alone,
    // so its content stays out of the log.
    EXPECT_TRUE(log.contains("Received ping: [1, 2, 3]"));
    EXPECT_TRUE(log.contains("Received unexpected text message: 5 bytes"));
    EXPECT_FALSE(log.contains(kSecret));
    EXPECT_FALSE(log.contains(kToken));
    EXPECT_FALSE(log.contains("tk-secret-ticket"));
}

TEST_F(FeishuBridge, HundredsOfFramesAreAcknowledgedInTheirOrder) {
    // Runs without an agent: what is tested is the read loop, which must survive bad input and
    // keep its order.
    start_connected();
    // Ordinary frames, a megabyte of broken JSON, bytes that are no frame and
    // a frame whose text is not UTF-8: each answered (or not) alone.
    for (std::uint64_t i = 1; i <= 300; ++i) {
        // These bytes are a valid frame around a payload of 1048576 opening braces. It decodes, so
        // it has a seq_id and is answered with 500.
        if (i == 100) ws.send_binary(data_frame(i, std::string(1 << 20, '{')));
        else if (i == 200) ws.send_binary(std::string("\x0F\xFF\xFF", 3));
        else if (i == 250) ws.send_binary(std::string("\x32\x01\xC0", 3));
        else ws.send_binary(data_frame(i, std::string("{}"), "card"));
    }
    // 300 frames minus the two that cannot be decoded leaves 298 answers.
    ASSERT_TRUE(ws.wait_for_received(298, 20s));
    auto got = ws.received();
    ASSERT_EQ(got.size(), 298u);
    std::uint64_t previous = 0;
    for (const auto& m : got) {
        auto f = fs::Frame::decode(m.bytes);
        ASSERT_TRUE(f.has_value());
        // Strictly rising rather than consecutive, because 200 and 250 are missing from the
        // sequence.
        EXPECT_GT(f->seq_id, previous);
        previous = f->seq_id;
        EXPECT_EQ(ack_code(m.bytes), f->seq_id == 100 ? 500 : 200) << f->seq_id;
    }
    EXPECT_TRUE(rt::block_on(fs::feishu_status()).connected);
}

TEST_F(FeishuBridge, StartRefusalsLeaveTheBridgeAsItWas) {
    // No answer is scripted for this call: a disabled configuration is refused before any request
    // is made.
    EXPECT_EQ(rt::block_on(fs::start_feishu_websocket(app, fs::FeishuConfig{"cli_1", kSecret, "feishu", false})),
              std::unexpected(std::string("Feishu is not enabled")));
    enqueue_token(400, R"({"code":10003,"msg":"invalid app_id"})");
    EXPECT_EQ(start(), std::unexpected(std::string(
                           R"(Failed to fetch bot info: Token API returned status 400 Bad Request: {"code":10003,"msg":"invalid app_id"})")));
    // A failed start must not leave the running flag set, otherwise the next start would be
    // refused as a second one.
    EXPECT_FALSE(fs::feishu_running().load());
    EXPECT_TRUE(events("feishu_status").empty());
    start_connected();
    EXPECT_EQ(start(), std::unexpected(std::string("Feishu is already running")));
    // The enabled flag is examined before the running flag, so this error is the same whether or
    // not a bridge is running.
    EXPECT_EQ(rt::block_on(fs::start_feishu_websocket(app, fs::FeishuConfig{"cli_1", kSecret, "feishu", false})),
              std::unexpected(std::string("Feishu is not enabled")));
    // The refused calls did not touch the connection that was already open.
    EXPECT_TRUE(rt::block_on(fs::feishu_status()).connected);
}

TEST_F(FeishuBridge, AStopClosesTheConnectionAndANewStartAloneAnswers) {
    start_connected();
    rt::block_on(fs::stop_feishu_websocket());
    EXPECT_EQ(rt::block_on(fs::feishu_status()), (fs::FeishuStatus{false, std::nullopt, std::nullopt, "Stopped"}));
    // The socket is closed at once; nothing more is handled. The ended task
    // tells the page, and leaves the stop's status in place.
    ASSERT_TRUE(ws.wait_for_closed(1));
    EXPECT_FALSE(fs::feishu_running().load());
    // Two events in all: the one from the start and the one from the ended task.
    ASSERT_TRUE(eventually([&] { return events("feishu_status").size() == 2; }));
    EXPECT_EQ(rt::block_on(fs::feishu_status()).error, std::optional<std::string>("Stopped"));
    // The server has seen one connection already, so the new one is its second.
    start_connected(2);
    ws.send_binary(data_frame(7, std::string("{}"), "card"));
    ASSERT_TRUE(ws.wait_for_received(1));
    // Time for an answer from the old connection, which would show as a second message.
    std::this_thread::sleep_for(100ms);
    auto got = ws.received();
    ASSERT_EQ(got.size(), 1u);
    // Proves that the answer came over the new socket and not over a leftover of the first.
    EXPECT_EQ(got[0].connection, 2u);
    EXPECT_TRUE(rt::block_on(fs::feishu_status()).connected);
    EXPECT_TRUE(fs::feishu_running().load());
}

TEST_F(FeishuBridge, AServerThatDropsTheConnectionEndsTheBridgeAndAStartConnectsAgain) {
    // A server may end the connection with a close message or just drop the socket. Both must lead
    // to the same state, and the second round also shows that a start works after the first.
    for (bool polite : {true, false}) {
        SCOPED_TRACE(polite ? "close message" : "dropped socket");
        // Connections are counted over the whole test, so each round waits for one more than there
        // were.
        const std::size_t n = ws.connections() + 1;
        start_connected(n);
        // Taken after the start has reported its own status, so exactly one more is expected from
        // the end of the connection.
        const std::size_t statuses = events("feishu_status").size();
        if (polite) ws.close_newest();
        else ws.drop_newest();
        ASSERT_TRUE(eventually([&] { return !fs::feishu_running().load(); }));
        ASSERT_TRUE(eventually([&] { return events("feishu_status").size() == statuses + 1; }));
        // The page's event carries no reason, while the stored status, read below, says
        // "Disconnected".
        EXPECT_EQ(events("feishu_status").back().second, fs::FeishuStatus{}.to_value());
        EXPECT_EQ(rt::block_on(fs::feishu_status()),
                  (fs::FeishuStatus{false, std::nullopt, std::nullopt, "Disconnected"}));
    }
    EXPECT_TRUE(log.contains("WebSocket connection closed by server"));
}

TEST_F(FeishuBridge, AConnectionThatCannotOpenIsReportedTwice) {
    enqueue_token();
    enqueue_bot();
    // Port 1 on the local machine is expected to have no listener, so the attempt is refused
    // quickly and without leaving the machine.
    enqueue_endpoint("ws://127.0.0.1:1/ws?ticket=tk-secret-ticket");
    // The start succeeds all the same: the socket is opened by a task of its own, and its failure
    // arrives later as a status.
    ASSERT_TRUE(start().has_value());
    // Three statuses: the start's own, the failed connection with its reason, and the end of the
    // task without one.
    ASSERT_TRUE(eventually([&] { return events("feishu_status").size() == 3; }));
    auto status = events("feishu_status");
    EXPECT_TRUE(status[1].second["error"].get<std::string>().starts_with("WebSocket connection failed: "));
    EXPECT_EQ(status[2].second, fs::FeishuStatus{}.to_value());
    EXPECT_FALSE(fs::feishu_running().load());
    // The end of the task replaces the connection error in the stored status, so the reason is
    // found in the event and not here.
    EXPECT_EQ(rt::block_on(fs::feishu_status()).error, std::optional<std::string>("Disconnected"));
}

// --- the commands ------------------------------------------------------------------------------

TEST_F(FeishuBridge, CommandsKeepTheSecretOnTheNativeSide) {
    CommandContext ctx{app, {"main", "tarnel://localhost/"}};
    enqueue_token();
    enqueue_bot();
    enqueue_endpoint(ws_url());
    // The list is tidied before it is saved: blanks around an id are trimmed, empty entries
    // dropped and repeats removed, so four entries become "ou_a" and "ou_b".
    auto first = rt::block_on(commands::feishu::start_feishu(ctx, true, "cli_1", kSecret, "lark",
                                                             std::vector<std::string>{" ou_a ", "", "ou_b", "ou_a"}));
    ASSERT_TRUE(first.has_value()) << first.error();
    auto config = rt::block_on(commands::feishu::get_feishu_config(ctx));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ((*config)["app_secret"], std::string(mavo_ai_core::config::kSecretMask));
    EXPECT_EQ((*config)["allowed_senders"], (Value{"ou_a", "ou_b"}));
    EXPECT_EQ((*config)["domain"], "lark");
    // Searches the whole answer, in case the secret appears under some other member than the
    // masked one.
    EXPECT_EQ(config->dump().find(kSecret), std::string::npos);
    // settings.json holds the secret, readable by the user alone.
    auto file = mavo_ai_core::config::paths::settings_file();
    EXPECT_NE(testing::read_file(file).find(kSecret), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask keeps the nine permission bits and leaves out the file type that st_mode also
    // holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Restarting with the mask uses the stored secret; no list keeps the list.
    ASSERT_TRUE(rt::block_on(commands::feishu::stop_feishu(ctx)).has_value());
    enqueue_token();
    enqueue_bot();
    enqueue_endpoint(ws_url());
    // The page holds nothing but the mask, so it sends that back when the user has not typed a new
    // secret. A missing list likewise means no change, which is different from an empty one.
    auto again = rt::block_on(commands::feishu::start_feishu(ctx, true, "cli_1",
                                                             std::string(mavo_ai_core::config::kSecretMask), "lark",
                                                             std::nullopt));
    ASSERT_TRUE(again.has_value()) << again.error();
    auto tokens = requests_to(kTokenPath);
    ASSERT_EQ(tokens.size(), 2u);
    // The platform must be sent the stored secret; passing the mask on as it came would fail the
    // login.
    EXPECT_EQ((*mavo_base::json::parse(tokens[1].body))["app_secret"], kSecret);
    EXPECT_EQ((*rt::block_on(commands::feishu::get_feishu_config(ctx)))["allowed_senders"], (Value{"ou_a", "ou_b"}));
    auto status = rt::block_on(commands::feishu::get_feishu_status(ctx));
    EXPECT_EQ((*status)["connected"], true);
    EXPECT_FALSE(log.contains(kSecret));
}

// The page tells "not saved" from "saved but not connected" by the start's
// answer: a settings.json that did not take the entry, or settings never
// loaded, answer with the not-saved lead and start nothing; a refusal of the
// platform comes after the entry is on disk.
TEST_F(FeishuBridge, AStartSaysWhetherTheSettingsWereSaved) {
    CommandContext ctx{app, {"main", "tarnel://localhost/"}};
    const auto file = mavo_ai_core::config::paths::settings_file();
    const auto calls_before = requests_to(kTokenPath).size();
    // A copy of the settings as SetUp made them, put back after each case because a start, or the
    // case itself, changes them.
    const auto loaded = copy_field(app_state().settings);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool saved;
    };
    // Each case prepares its own obstacle just before the start and tells whether the entry should
    // be on disk afterwards.
    const std::vector<Case> cases = {
        {"settings not loaded", [] { set_field(app_state().settings, std::optional<Settings>()); }, false},
        {"settings.json not writable",
         [&] {
             std::filesystem::remove(file);
             // A directory with something in it takes the file's place. It can be neither opened
             // for writing nor replaced by renaming a file over it, so the save fails however it
             // is done.
             std::filesystem::create_directories(file / "in-the-way");
         },
         false},
        {"saved, the platform refuses", [] {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Scripted only where a request is expected. In the other cases the start must end before
        // it reaches the platform.
        if (c.saved) enqueue_token(400, R"({"code":10003,"msg":"invalid app_id"})");
        auto r = rt::block_on(commands::feishu::start_feishu(ctx, true, "cli_new", kSecret, "feishu", std::nullopt));
        ASSERT_FALSE(r.has_value());
        // One comparison for both outcomes: the not-saved lead must be there exactly when the
        // entry was not saved.
        EXPECT_EQ(r.error().starts_with(commands::feishu::kFeishuNotSaved), !c.saved) << r.error();
        EXPECT_FALSE(fs::feishu_running().load());
        if (c.saved) {
            EXPECT_TRUE(r.error().starts_with("Failed to fetch bot info: ")) << r.error();
            // The new id is in the file although the start failed, so the save came before the
            // talk with the platform.
            EXPECT_NE(testing::read_file(file).find("cli_new"), std::string::npos);
        } else {
            EXPECT_EQ(requests_to(kTokenPath).size(), calls_before) << "a start whose settings were not saved went on";
        }
        // Removes the directory of the second case as well as an ordinary file, so that the next
        // case can write.
        std::filesystem::remove_all(file);
        set_field(app_state().settings, loaded);
    }
}

TEST_F(FeishuBridge, TheStoredEventKeyAndTokenReachThePageOnlyAsTheMaskAndAStartKeepsThem) {
    CommandContext ctx{app, {"main", "tarnel://localhost/"}};
    auto settings = copy_field(app_state().settings);
    ASSERT_TRUE(settings.has_value());
    // Channel 0 is the one SetUp added. The two values are set directly because the start command
    // has no parameter for them.
    settings->channels[0].encrypt_key = "enc-k3y-value";
    settings->channels[0].verification_token = "v3rify-token";
    set_field(app_state().settings, settings);
    auto config = rt::block_on(commands::feishu::get_feishu_config(ctx));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ((*config)["encrypt_key"], std::string(mavo_ai_core::config::kSecretMask));
    EXPECT_EQ((*config)["verification_token"], std::string(mavo_ai_core::config::kSecretMask));
    // No secret is stored yet, so the page gets null. The mask thus also tells the page that a
    // value exists.
    EXPECT_TRUE((*config)["app_secret"].is_null());
    EXPECT_TRUE((*config)["webhook_path"].is_null());
    EXPECT_EQ(config->dump().find("enc-k3y-value"), std::string::npos);
    EXPECT_EQ(config->dump().find("v3rify-token"), std::string::npos);
    // Saving the dialog's fields back (a disabled start) keeps both.
    (void)rt::block_on(commands::feishu::start_feishu(ctx, false, "cli_1", kSecret, "feishu", std::nullopt));
    auto after = copy_field(app_state().settings);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->channels[0].encrypt_key, std::optional<std::string>("enc-k3y-value"));
    EXPECT_EQ(after->channels[0].verification_token, std::optional<std::string>("v3rify-token"));
}

TEST_F(FeishuBridge, BearerTokensAndCredentialHeadersEchoedByThePlatformAreRedacted) {
    // A failed send whose answer echoes the request's headers, the current
    // token and someone else's.
    const std::string echo = std::string(R"({"code":99991663,"msg":"invalid token","request":{"headers":{)") +
                             R"("Authorization":"Bearer )" + kToken + R"(","Cookie":"session=abc123456789",)" +
                             R"("X-Other":"Bearer t-other-token-123"}}})";
    // The token travels in the request's header, so unlike the app secret it can come back in any
    // call that uses it.
    fs::FeishuClient client(fs::FeishuConfig{"cli_1", kSecret, "feishu", true});
    enqueue_token();
    feishu_http.enqueue(kMessagesPath, ts::ScriptedResponse::json(400, echo));
    auto got = rt::block_on(client.send_text("oc_1", "hi"));
    ASSERT_FALSE(got.has_value());
    // The second value is a token this client never held, so it must be recognised by the word
    // Bearer before it. The third is inside a cookie and must be recognised by the header's name.
    for (const char* secret : {kToken, "t-other-token-123", "abc123456789"}) {
        EXPECT_EQ(got.error().find(secret), std::string::npos) << got.error();
        EXPECT_FALSE(log.contains(secret)) << secret;
    }
    // The whole header value is replaced, including the word Bearer, and the result still reads as
    // JSON.
    EXPECT_NE(got.error().find(R"("Authorization":"[REDACTED]")"), std::string::npos) << got.error();
    // The platform's own explanation stays in the error; redaction must not take the whole body
    // away.
    EXPECT_NE(got.error().find("invalid token"), std::string::npos) << got.error();
}

TEST_F(FeishuBridge, OneMessageUnderTwoEventIdsIsHandledOnce) {
    place_client();
    enqueue_token();
    std::string first = event_json("ev-a", "ou_allowed", "oc_p2p", text_content("hello once"));
    // The same message redelivered under a new event id.
    std::string again = first;
    // The quotes are part of the search, so the six characters match the event id alone and not
    // the message id, which contains the same letters after "om_".
    again.replace(again.find("\"ev-a\""), 6, "\"ev-b\"");
    // Guards the test itself: if the message id had changed too, these would be two messages and
    // the count below would mean nothing.
    ASSERT_NE(again.find("om_ev-a"), std::string::npos);
    // Sequence number, event id and connection context all differ between the two deliveries, so
    // the message id is what identifies the repeat.
    for (std::uint64_t seq : {1u, 2u}) {
        auto r = handle(data_frame(seq, seq == 1 ? first : again));
        ASSERT_TRUE(r.has_value() && r->has_value());
    }
    // The second delivery is acknowledged like the first but does not reach the page again.
    EXPECT_EQ(events("feishu_message").size(), 1u);
}

}  // namespace feishu_test
}  // namespace mavo_agent_lib

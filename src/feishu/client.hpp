#pragma once
// The Feishu (Lark) open-platform client: tenant token with its cache, the
// bot's identity, the long-connection address and sending text into a chat.
// Every failure is a plain text. Every call has a connect and a total time
// limit, and an answer body is read up to kMaxReplyBytes, so a peer that
// never answers or never stops cannot hold a caller or fill the memory. The
// app secret, tokens and the connection ticket never reach the log, nor a
// failure's text (a platform may echo the request in its error body); bodies
// appear there only as a short excerpt.
//
// A client may be copied: the copies share the token cache, so a send can
// run on a copy taken from the slot without holding the slot's lock.

#include "src/feishu/frame.hpp"
#include "src/support/runtime.hpp"

#include "mavo_base/http/client.hpp"
#include "mavo_base/runtime/async_mutex.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mavo_agent_lib::feishu {

using runtime::Task;

inline constexpr std::string_view kClientLogTarget = "mavo_agent_lib::feishu::client";
inline constexpr std::string_view kHandlerLogTarget = "mavo_agent_lib::feishu::handler";

inline constexpr std::string_view kFeishuHost = "https://open.feishu.cn";
inline constexpr std::string_view kLarkHost = "https://open.larksuite.com";
// Replaces the host of both editions (http allowed): how tests reach a
// stand-in on loopback.
inline constexpr const char* kBaseUrlEnv = "TARNEL_FEISHU_BASE_URL";

// The longest answer body taken from the open platform (its answers are
// small JSON records).
inline constexpr std::size_t kMaxReplyBytes = 2 * 1024 * 1024;
// Characters of an answer body kept in a failure's text or the log.
inline constexpr std::size_t kBodyExcerptChars = 500;

// A token is never used in its last three minutes.
inline constexpr std::int64_t kTokenRefreshMargin = 180;
inline constexpr std::int64_t kDefaultTokenLifetime = 7200;

struct FeishuConfig {
    std::string app_id;
    std::string app_secret;  // never logged
    std::string domain;      // "lark" selects the Lark host, anything else Feishu
    bool enabled = false;
};

// The host of the configured edition (or the environment's replacement),
// without a trailing slash.
std::string feishu_host(std::string_view domain);

struct FeishuClientLimits {
    std::chrono::milliseconds connect = std::chrono::seconds(30);
    std::chrono::milliseconds total = std::chrono::seconds(60);
};

class FeishuClient {
public:
    using Clock = std::function<std::int64_t()>;  // Unix seconds

    explicit FeishuClient(FeishuConfig config, FeishuClientLimits limits = {});

    const FeishuConfig& config() const { return config_; }
    std::string api_base() const;   // host + "/open-apis"
    std::string host_base() const;  // host

    Task<std::expected<std::string, std::string>> tenant_access_token();
    // (name, open id); "Bot" and "" when the reply lacks them.
    Task<std::expected<std::pair<std::string, std::string>, std::string>> get_bot_info();
    Task<std::expected<std::string, std::string>> get_ws_endpoint();
    Task<std::expected<std::string, std::string>> send_message(std::string receive_id_type, std::string receive_id,
                                                               std::string msg_type, std::string content);
    Task<std::expected<std::string, std::string>> send_text(std::string chat_id, std::string text);

    FeishuStatus status;
    std::optional<std::string> ws_url;
    // Which bridge start made this client (0: none).
    std::uint64_t generation = 0;

    void set_clock_for_testing(Clock clock) { clock_ = std::move(clock); }
    std::optional<std::int64_t> token_expires_at() const;

    // An answer body as it may be shown or logged: the app secret replaced,
    // the queries of addresses cut and the text cut to an excerpt.
    std::string shown_body(std::string_view body) const;

private:
    struct TokenCache {
        std::mutex mutex;  // the two fields
        std::optional<std::string> token;
        std::optional<std::int64_t> expires_at;
        // One fetch at a time: sends that need a token wait for the one
        // being fetched instead of each asking for its own.
        mavo_base::runtime::AsyncMutex fetch;
    };

    Task<mavo_base::http::HttpResult<std::pair<int, std::string>>> call(mavo_base::http::HttpRequest request);
    std::int64_t now() const;
    std::string redact(std::string_view text) const;

    FeishuConfig config_;
    mavo_base::http::HttpClient http_;
    Clock clock_;
    std::shared_ptr<TokenCache> token_ = std::make_shared<TokenCache>();
};

// "401 Unauthorized"; "<unknown status code>" in place of a missing phrase.
std::string status_text(int status);

// The text with the query of every address in it replaced, so a
// connection ticket in a reply body is not logged.
std::string without_url_queries(std::string_view text);

// The process-wide slot of the running bridge's client: one asynchronous
// read-write lock around an optional client. Filled by a successful start,
// never emptied.
struct ClientSlot {
    mavo_base::runtime::AsyncRwLock lock;
    std::optional<FeishuClient> client;
};
ClientSlot& feishu_client();

// The one way the program sends a text into a Feishu chat: takes a copy of the
// slot's client under the lock and sends with it after letting go, so a slow
// platform never holds the slot (status reads, a stop, a start).
Task<std::expected<std::string, std::string>> send_reply(std::string chat_id, std::string text);

}  // namespace mavo_agent_lib::feishu

/*
 * Talks to the Feishu or Lark open platform over HTTP: it obtains a tenant token, asks for the
 * bot's identity and the long-connection address, and posts messages into chats. A bot info
 * request or a send first passes through the token cache, then through one shared request helper,
 * and ends as a value or a plain error text. The cache is shared by copies of a client and guarded
 * by two locks, a plain mutex for its fields and an asynchronous one for the fetch. Reply text
 * bound for a log or an error is first stripped of credentials and shortened. Chat replies run on
 * a copy of the client held in a process-wide slot, which has to be filled before a reply can be
 * sent.
 */
#include "src/feishu/client.hpp"

#include "mavo_ai_llm/providers/openai_compat.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/text/utf8.hpp"
#include "mavo_base/time/time.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

namespace mavo_agent_lib::feishu {

namespace http = mavo_base::http;
namespace json = mavo_base::json;

namespace {

constexpr std::string_view kFeishuClientLog = kClientLogTarget;

// Both members are optional because a reply may lack them: a missing token becomes an error in
// tenant_access_token(), while a missing lifetime falls back to kDefaultTokenLifetime.
struct TokenResponse {
    std::optional<std::string> tenant_access_token;
    std::optional<std::int64_t> expire;
    static constexpr std::string_view json_name = "TokenResponse";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = TokenResponse;
        return std::tuple{field("tenant_access_token", &T::tenant_access_token), field("expire", &T::expire)};
    }
};

struct BotInfoData {
    std::optional<std::string> app_name;
    std::optional<std::string> open_id;
    static constexpr std::string_view json_name = "BotInfoData";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = BotInfoData;
        return std::tuple{field("app_name", &T::app_name), field("open_id", &T::open_id)};
    }
};

// The identity sits one level down, under "bot". When that object is absent, get_bot_info() falls
// back to its defaults instead of failing.
struct BotInfoResponse {
    std::optional<BotInfoData> bot;
    static constexpr std::string_view json_name = "BotInfoResponse";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = BotInfoResponse;
        return std::tuple{field("bot", &T::bot)};
    }
};

struct WebSocketEndpointData {
    std::optional<std::string> url;
    static constexpr std::string_view json_name = "WebSocketEndpointData";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = WebSocketEndpointData;
        // The JSON key is "URL" in capitals although the member is lower case, so the two
        // spellings must not be made alike.
        return std::tuple{field("URL", &T::url)};
    }
};

// `code` is the platform's own result, separate from the HTTP status: a 200 reply with a non-zero
// code is still a failure, and `msg` then supplies its text.
struct WebSocketEndpointResponse {
    std::int32_t code = 0;
    std::optional<std::string> msg;
    std::optional<WebSocketEndpointData> data;
    static constexpr std::string_view json_name = "WebSocketEndpointResponse";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = WebSocketEndpointResponse;
        return std::tuple{field("code", &T::code), field("msg", &T::msg), field("data", &T::data)};
    }
};

std::string cut_bytes(std::string_view body, std::size_t n) {
    // The size is in bytes but the cut below counts characters. A character takes at least one
    // byte, so a body of at most n bytes needs no cut; 100 three-byte characters with n = 200 miss
    // this shortcut and still come back whole.
    if (body.size() <= n) return std::string(body);
    return std::string(mavo_base::text::truncate_chars(body, n));
}

// The text cut to `n` characters, saying how long it was when cut.
std::string excerpt(std::string_view text, std::size_t n = kBodyExcerptChars) {
    auto cut = mavo_base::text::truncate_chars(text, n);
    // An unchanged size means nothing was cut. Otherwise the note gives the full length in bytes,
    // not characters: 900 ASCII characters with n = 500 become the first 500 followed by "... (900
    // bytes)".
    if (cut.size() == text.size()) return std::string(text);
    return fmt::format("{}... ({} bytes)", cut, text.size());
}

// Builds a flat object whose values are all JSON strings; the writer does the escaping, so callers
// pass raw text. The views are copied before returning and need to live only for the call.
std::string json_body(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
    json::Value v = json::Value::object();
    for (const auto& [k, s] : members) v[std::string(k)] = std::string(s);
    return json::write_compact(v);
}

}  // namespace

std::string feishu_host(std::string_view domain) {
    // The environment is read on each call and, when set and not empty, wins over the configured
    // domain. Trailing slashes are dropped because callers append paths that begin with one.
    if (const char* over = std::getenv(kBaseUrlEnv); over && *over) {
        std::string host(over);
        while (!host.empty() && host.back() == '/') host.pop_back();
        return host;
    }
    // The comparison is exact, so "Lark" with a capital selects the Feishu host.
    return std::string(domain == "lark" ? kLarkHost : kFeishuHost);
}

std::string status_text(int status) {
    auto phrase = http::standard_reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::string without_url_queries(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto q = text.find('?', i);
        auto scheme = text.find("://", i);
        if (q == std::string_view::npos || scheme == std::string_view::npos || scheme > q) {
            // Only a query that belongs to an address is cut.
            if (q == std::string_view::npos) break;
            out.append(text.substr(i, q + 1 - i));
            i = q + 1;
            continue;
        }
        out.append(text.substr(i, q - i));
        std::size_t end = q;
        // The query ends at a quote, white space, a backslash or a closing brace. The backslash
        // matters for JSON nested in a string, where the closing quote is written as \" and the
        // text after it has to survive.
        while (end < text.size() && text[end] != '"' && text[end] != '\'' && text[end] != ' ' && text[end] != '\n' &&
               text[end] != '\r' && text[end] != '\t' && text[end] != '\\' && text[end] != '}')
            ++end;
        out.append("?[REDACTED]");
        i = end;
    }
    // Reached with text left over when no further '?' exists; that tail holds no query and is
    // copied unchanged.
    if (i < text.size()) out.append(text.substr(i));
    return out;
}

FeishuClient::FeishuClient(FeishuConfig config, FeishuClientLimits limits)
    : config_(std::move(config)), http_([&] {
          http::HttpClientOptions o;
          o.connect_timeout = limits.connect;
          o.request_timeout = limits.total;
          // Passing this limit is what surfaces as TooLarge in call().
          o.max_body_bytes = kMaxReplyBytes;
          return o;
      }()) {}

std::optional<std::int64_t> FeishuClient::token_expires_at() const {
    // The expiry is shared with the client's copies and may already lie in the past; it is empty
    // until a first token has been stored.
    std::lock_guard lk(token_->mutex);
    return token_->expires_at;
}

namespace {

// Replaces `secret` and its form inside a JSON string.
std::string redact_one(std::string text, std::string_view secret) {
    std::string out = mavo_ai_llm::openai_compat::redact_secret(text, secret);
    // A secret holding characters that JSON escapes looks different inside a body: a"b is written
    // there as a\"b. Serialising the secret and dropping the outer quotes gives that second form,
    // which is searched for only when it differs from the first.
    std::string quoted = json::write_compact(json::Value(std::string(secret)));
    if (quoted.size() >= 2) {
        std::string_view escaped = std::string_view(quoted).substr(1, quoted.size() - 2);
        if (escaped != secret) out = mavo_ai_llm::openai_compat::redact_secret(out, escaped);
    }
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter: std::tolower is undefined for a negative char, which bytes above 127 can
    // be.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A platform that echoes the request shows its headers: the credential after
// "Bearer " and the values of the headers that carry credentials are
// replaced, whoever's token they are.
std::string redact_credentials(std::string text) {
    constexpr std::string_view kBearer = "bearer ";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // First pass: "Bearer " in any letter case, anywhere in the text. "BEARER abc, x" becomes
        // "BEARER [REDACTED], x", with the original spelling and spacing kept.
        if (i + kBearer.size() <= text.size() && ascii_iequal(std::string_view(text).substr(i, kBearer.size()), kBearer)) {
            std::size_t j = i + kBearer.size();
            while (j < text.size() && text[j] == ' ') ++j;
            std::size_t end = j;
            while (end < text.size()) {
                unsigned char c = static_cast<unsigned char>(text[end]);
                // The credential runs up to a space, a control character or a mark that would
                // close it in JSON or a list. Because c is unsigned, bytes above 127 count as part
                // of the credential instead of ending it.
                if (c <= ' ' || c == '"' || c == '\\' || c == ',' || c == '}' || c == ']' || c == '\'') break;
                ++end;
            }
            out.append(text, i, j - i);
            // When nothing follows the word before a delimiter, no marker is added, so the text
            // does not suggest a credential that was not there.
            if (end > j) out += "[REDACTED]";
            i = end;
            continue;
        }
        out += text[i++];
    }
    // "Authorization": "...", "Cookie": "..." and the like, quoted as JSON.
    static constexpr std::string_view kHeaders[] = {"authorization", "proxy-authorization", "cookie", "set-cookie",
                                                    "x-api-key"};
    // Second pass, over the first pass's output: it walks from one quoted string to the next and
    // replaces the string value that follows a listed header name. "Cookie": "a\"b" becomes
    // "Cookie": "[REDACTED]".
    std::string result;
    result.reserve(out.size());
    i = 0;
    while (i < out.size()) {
        if (out[i] != '"') {
            result += out[i++];
            continue;
        }
        std::size_t close = out.find('"', i + 1);
        if (close == std::string::npos) {
            result.append(out, i, std::string::npos);
            break;
        }
        std::string_view key = std::string_view(out).substr(i + 1, close - i - 1);
        bool credential = false;
        for (auto h : kHeaders) credential = credential || ascii_iequal(key, h);
        // The quoted name itself is always copied, and i moves past its closing quote, so each
        // path below continues from text not yet written to the result.
        result.append(out, i, close - i + 1);
        i = close + 1;
        if (!credential) continue;
        std::size_t v = i;
        while (v < out.size() && (out[v] == ' ' || out[v] == ':')) ++v;
        // Only a string set off from the name by a colon or spaces counts as its value; v == i
        // means that no separator was found.
        if (v >= out.size() || out[v] != '"' || v == i) continue;
        // The value's string, escapes included.
        std::size_t e = v + 1;
        while (e < out.size() && out[e] != '"') e += out[e] == '\\' ? 2 : 1;
        if (e >= out.size()) continue;
        // Copies the separator and the opening quote; the marker then brings its own closing
        // quote, so the string stays well formed.
        result.append(out, i, v - i + 1);
        result += "[REDACTED]\"";
        i = e + 1;
    }
    return result;
}

}  // namespace

std::string FeishuClient::redact(std::string_view text) const {
    // The known secrets go first, by exact match, then whatever stands where a credential is
    // expected. The cached token is copied out so that the mutex is not held during the replacing.
    // This mutex is not recursive, so redact() and shown_body() must not be called while holding
    // it.
    std::string out = redact_one(std::string(text), config_.app_secret);
    std::optional<std::string> token;
    {
        std::lock_guard lk(token_->mutex);
        token = token_->token;
    }
    if (token) out = redact_one(std::move(out), *token);
    return redact_credentials(std::move(out));
}

std::string FeishuClient::shown_body(std::string_view body) const {
    // The order matters: cutting to an excerpt first could split a secret at the edge, and the
    // remaining piece would no longer match.
    return excerpt(without_url_queries(redact(body)));
}

std::string FeishuClient::api_base() const { return feishu_host(config_.domain) + "/open-apis"; }
std::string FeishuClient::host_base() const { return feishu_host(config_.domain); }

// Unix seconds, from the test clock when one is set. The token code calls this with the cache
// mutex held, so a test clock must not call back into methods that take that mutex.
std::int64_t FeishuClient::now() const {
    if (clock_) return clock_();
    return mavo_base::time::unix_seconds(mavo_base::time::now());
}

// Any HTTP status counts as a completed call here; judging it is left to the callers. An error
// means that the request itself failed or the body was over the limit.
Task<http::HttpResult<std::pair<int, std::string>>> FeishuClient::call(http::HttpRequest request) {
    auto sent = co_await http_.send(std::move(request));
    if (!sent) co_return std::unexpected(sent.error());
    int status = sent->status;
    auto body = co_await sent->text();
    // An endless or huge answer is a failure; any other body that cannot be
    // read counts as empty.
    if (!body && body.error().kind == http::HttpErrorKind::TooLarge) co_return std::unexpected(body.error());
    // A body that could not be read becomes an empty string, which the callers' JSON parsing then
    // reports as a failure.
    co_return std::pair<int, std::string>{status, body ? std::move(*body) : std::string()};
}

// Checks the cache, waits for the fetch lock, checks again, and only then asks the platform. The
// second check is what lets several waiting calls share one fetched token. A failed fetch leaves
// the cache as it was, and the next waiter makes its own attempt.
Task<std::expected<std::string, std::string>> FeishuClient::tenant_access_token() {
    // The cached token while it is good; whether one was there.
    auto cached = [this](bool log) -> std::pair<std::optional<std::string>, bool> {
        // Released when the lambda returns, so this plain mutex is never held across a co_await;
        // only the asynchronous fetch lock is.
        std::lock_guard lk(token_->mutex);
        if (!token_->token || !token_->expires_at) return {std::nullopt, false};
        std::int64_t t = now();
        // With a token stored at 1000 for 7200 seconds, the expiry is 8200 and the token is
        // refused from 8020 on. One granted for 180 seconds or less is still returned by the call
        // that fetched it, but the next call fetches anew.
        if (t >= *token_->expires_at - kTokenRefreshMargin) return {std::nullopt, true};
        if (log) MAVO_LOG_DEBUG(kFeishuClientLog, "Using cached token, expires in {}s", *token_->expires_at - t);
        return {token_->token, true};
    };
    if (auto first = cached(true); first.first) co_return *first.first;
    // Held until this coroutine ends, across the request and every error return.
    auto fetching = co_await token_->fetch.lock();
    auto again = cached(false);
    if (again.first) co_return *again.first;  // fetched meanwhile by another call
    // The flag tells an outdated token from an empty cache, so a first fetch is not logged as a
    // refresh.
    if (again.second) MAVO_LOG_INFO(kFeishuClientLog, "Token expired, refreshing...");
    std::string url = api_base() + "/auth/v3/tenant_access_token/internal";
    MAVO_LOG_INFO(kFeishuClientLog, "Requesting new token from: {}", url);
    http::HttpRequest req{"POST", url, {{"Content-Type", "application/json"}},
                          json_body({{"app_id", config_.app_id}, {"app_secret", config_.app_secret}})};
    auto reply = co_await call(std::move(req));
    if (!reply) {
        MAVO_LOG_ERROR(kFeishuClientLog, "Failed to request token: {}", reply.error().message);
        co_return std::unexpected(fmt::format("Failed to request token: {}", reply.error().message));
    }
    // These names refer to the pair inside `reply`, and `status` here is the HTTP number, hiding
    // the class member of the same name.
    auto& [status, body] = *reply;
    if (status != 200) {
        const std::string shown = shown_body(body);
        MAVO_LOG_ERROR(kFeishuClientLog, "Token API returned status {}: {}", status_text(status), shown);
        co_return std::unexpected(fmt::format("Token API returned status {}: {}", status_text(status), shown));
    }
    auto parsed = json::from_text<TokenResponse>(body);
    if (!parsed) {
        // The body of a 200 reply may hold a token: it is not logged.
        const std::string why = excerpt(redact(parsed.error().message));
        MAVO_LOG_ERROR(kFeishuClientLog, "Failed to parse token response: {}, raw: {} bytes", why, body.size());
        co_return std::unexpected(fmt::format("Failed to parse token response: {}", why));
    }
    if (!parsed->tenant_access_token) {
        MAVO_LOG_ERROR(kFeishuClientLog, "No tenant_access_token in response: {}", shown_body(body));
        co_return std::unexpected(std::string("No tenant_access_token in response"));
    }
    std::int64_t expire = parsed->expire.value_or(kDefaultTokenLifetime);
    std::string token = std::move(*parsed->tenant_access_token);
    {
        std::lock_guard lk(token_->mutex);
        // Both fields change under one lock, so a reader never sees the new token with the old
        // expiry. The lifetime is counted from the arrival of the reply, not from the sending of
        // the request.
        token_->expires_at = now() + expire;
        token_->token = token;
    }
    MAVO_LOG_INFO(kFeishuClientLog, "Token obtained, expires in {}s (will refresh {}s before)", expire, kTokenRefreshMargin);
    co_return token;
}

// Needs a token first, and a token failure is passed on unchanged. The reply is logged in
// shortened form before parsing, so it is on record even when parsing fails.
Task<std::expected<std::pair<std::string, std::string>, std::string>> FeishuClient::get_bot_info() {
    auto token = co_await tenant_access_token();
    if (!token) co_return std::unexpected(token.error());
    std::string url = api_base() + "/bot/v3/info";
    MAVO_LOG_INFO(kFeishuClientLog, "Fetching bot info from: {}", url);
    http::HttpRequest req{"GET", url, {{"Authorization", "Bearer " + *token}}, {}};
    auto reply = co_await call(std::move(req));
    if (!reply) {
        MAVO_LOG_ERROR(kFeishuClientLog, "Failed to get bot info: {}", reply.error().message);
        co_return std::unexpected(fmt::format("Failed to get bot info: {}", reply.error().message));
    }
    auto& [status, body] = *reply;
    MAVO_LOG_INFO(kFeishuClientLog, "Bot info response status: {}, body: {}", status_text(status),
                  cut_bytes(shown_body(body), 200));
    auto parsed = json::from_text<BotInfoResponse>(body);
    if (!parsed) {
        const std::string why = excerpt(redact(parsed.error().message));
        MAVO_LOG_ERROR(kFeishuClientLog, "Failed to parse bot info response: {}, raw: {}", why, shown_body(body));
        co_return std::unexpected(fmt::format("Failed to parse bot info response: {}", why));
    }
    // Each default stays in place when its own field is missing, so a reply with only a name still
    // yields that name with an empty id.
    std::string name = "Bot";
    std::string open_id;
    if (parsed->bot) {
        if (parsed->bot->app_name) name = *parsed->bot->app_name;
        if (parsed->bot->open_id) open_id = *parsed->bot->open_id;
    }
    MAVO_LOG_INFO(kFeishuClientLog, "Bot info: name={}, open_id={}", name, open_id);
    co_return std::pair{std::move(name), std::move(open_id)};
}

// Sends the app id and secret directly in the body, so it neither needs nor touches the tenant
// token. A reply has to pass three checks in turn: HTTP status 200, `code` equal to 0, and an
// address being present.
Task<std::expected<std::string, std::string>> FeishuClient::get_ws_endpoint() {
    std::string url = host_base() + "/callback/ws/endpoint";
    MAVO_LOG_INFO(kFeishuClientLog, "Requesting WebSocket endpoint: {}", url);
    // This endpoint sits directly under the host, not under api_base(), and its body spells the
    // keys "AppID" and "AppSecret", unlike the token request's "app_id" and "app_secret".
    http::HttpRequest req{"POST", url, {{"Content-Type", "application/json"}, {"locale", "zh"}},
                          json_body({{"AppID", config_.app_id}, {"AppSecret", config_.app_secret}})};
    auto reply = co_await call(std::move(req));
    if (!reply) {
        MAVO_LOG_ERROR(kFeishuClientLog, "Failed to request WebSocket endpoint: {}", reply.error().message);
        co_return std::unexpected(fmt::format("Failed to request WebSocket endpoint: {}", reply.error().message));
    }
    auto& [status, body] = *reply;
    // The address in the reply carries the connection's ticket in its query.
    const std::string shown = shown_body(body);
    MAVO_LOG_INFO(kFeishuClientLog, "WebSocket endpoint response status: {}, body: {}", status_text(status), shown);
    if (status != 200)
        co_return std::unexpected(fmt::format("WebSocket endpoint returned status {}: {}", status_text(status), shown));
    auto parsed = json::from_text<WebSocketEndpointResponse>(body);
    if (!parsed) {
        // A parse error can quote the address, so its query is cut here as well.
        const std::string why = excerpt(without_url_queries(redact(parsed.error().message)));
        MAVO_LOG_ERROR(kFeishuClientLog, "Failed to parse WebSocket response: {}, raw: {}", why, shown);
        co_return std::unexpected(fmt::format("Failed to parse WebSocket response: {}", why));
    }
    if (parsed->code != 0)
        co_return std::unexpected(fmt::format("WebSocket endpoint error code {}: {}", parsed->code,
                                              shown_body(parsed->msg.value_or(""))));
    if (!parsed->data || !parsed->data->url) {
        MAVO_LOG_ERROR(kFeishuClientLog, "No WebSocket URL in response");
        co_return std::unexpected(std::string("No WebSocket URL in response"));
    }
    MAVO_LOG_INFO(kFeishuClientLog, "Got WebSocket URL: {}", http::redacted_url(*parsed->data->url));
    // Stored in this object only: unlike the token cache, ws_url is not shared, so copies made
    // earlier do not see it. The caller gets the full address, ticket included, while the log line
    // above has the redacted form.
    ws_url = *parsed->data->url;
    co_return *parsed->data->url;
}

// The parameters are taken by value because the coroutine suspends before using them; references
// could outlive the caller's strings. `content` must already be JSON text, and `receive_id_type`
// goes into the query exactly as given.
Task<std::expected<std::string, std::string>> FeishuClient::send_message(std::string receive_id_type,
                                                                          std::string receive_id, std::string msg_type,
                                                                          std::string content) {
    auto token = co_await tenant_access_token();
    if (!token) co_return std::unexpected(token.error());
    MAVO_LOG_INFO(kFeishuClientLog, "Sending Feishu message to {} (type: {})", receive_id, receive_id_type);
    std::string url = api_base() + "/im/v1/messages?receive_id_type=" + receive_id_type;
    http::HttpRequest req{
        "POST", url, {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *token}},
        json_body({{"receive_id", receive_id}, {"msg_type", msg_type}, {"content", content}})};
    auto reply = co_await call(std::move(req));
    if (!reply) co_return std::unexpected(fmt::format("Failed to send message: {}", reply.error().message));
    auto& [status, body] = *reply;
    // Parsing comes before the status check, so a reply that is not JSON ends as a parse failure
    // whatever its status.
    auto parsed = json::parse(body);
    if (!parsed)
        co_return std::unexpected(
            fmt::format("Failed to parse send message response: {}", excerpt(redact(parsed.error().message))));
    if (status == 200) {
        std::string id;
        // The type is checked at each level before looking inside, so an unexpected shape leaves
        // the id empty instead of failing the call; callers must accept an empty id as success.
        if (parsed->is_object()) {
            auto d = parsed->find("data");
            if (d != parsed->end() && d->is_object()) {
                auto m = d->find("message_id");
                if (m != d->end() && m->is_string()) id = m->get<std::string>();
            }
        }
        MAVO_LOG_INFO(kFeishuClientLog, "Feishu message sent successfully, message_id: {}", id);
        co_return id;
    }
    // The parsed reply is written out again in compact form, which removes layout white space
    // before the excerpt is cut.
    std::string compact = shown_body(json::write_compact(*parsed));
    MAVO_LOG_ERROR(kFeishuClientLog, "Feishu API error: status={}, response={}", status_text(status), compact);
    co_return std::unexpected(fmt::format("Feishu API error: {}", compact));
}

Task<std::expected<std::string, std::string>> FeishuClient::send_text(std::string chat_id, std::string text) {
    MAVO_LOG_INFO(kFeishuClientLog, "Sending text message to chat {}: {} chars", chat_id, mavo_base::text::char_count(text));
    // The content is JSON inside JSON: the text hi becomes {"text":"hi"} here, and json_body()
    // then escapes that whole string as the value of "content".
    std::string content = json::write_compact(json::Value{{"text", text}});
    std::string receive_id_type = "chat_id";
    std::string msg_type = "text";
    co_return co_await send_message(std::move(receive_id_type), std::move(chat_id), std::move(msg_type),
                                    std::move(content));
}

ClientSlot& feishu_client() {
    // Created on first use and never deleted, so references to the slot remain valid even while
    // other static objects are destroyed at exit.
    static auto* slot = new ClientSlot();
    return *slot;
}

Task<std::expected<std::string, std::string>> send_reply(std::string chat_id, std::string text) {
    MAVO_LOG_INFO(kHandlerLogTarget, "Sending Feishu reply to chat {}: {} chars", chat_id,
                  mavo_base::text::char_count(text));
    // The copy lives in this coroutine's frame and so outlasts the send that uses it. A token it
    // fetches lands in the shared cache and serves later copies too.
    std::optional<FeishuClient> client;
    {
        auto& slot = feishu_client();
        // The guard ends with this block, before any network wait; widening the block over the
        // send would keep writers waiting for the platform.
        auto guard = co_await slot.lock.read();
        client = slot.client;
    }
    if (!client) {
        MAVO_LOG_ERROR(kHandlerLogTarget, "Feishu client not initialized");
        co_return std::unexpected(std::string("Feishu client not initialized"));
    }
    auto sent = co_await client->send_text(std::move(chat_id), std::move(text));
    if (sent) MAVO_LOG_INFO(kHandlerLogTarget, "Feishu reply sent successfully: {}", *sent);
    else MAVO_LOG_ERROR(kHandlerLogTarget, "Failed to send Feishu reply: {}", sent.error());
    co_return sent;
}

}  // namespace mavo_agent_lib::feishu

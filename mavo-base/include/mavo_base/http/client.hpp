#pragma once
// HTTP client on libcurl for the language-model providers and other
// outgoing HTTPS calls.
//
// A transfer runs on the process-wide transfer thread (one curl multi handle);
// callers await its steps from their own coroutines. `send` completes when the
// answer's status line and headers have arrived; the body is then pulled chunk
// by chunk through `HttpBody::next`, with back-pressure: the transfer pauses
// while the caller's queue is full. Every await honours Asio's per-operation
// cancellation (cancellation slots, awaitable operators, `co_spawn` with a
// bound slot) and stops a blocked transfer at once.
//
// Header values never appear in logs or error texts; error texts name the
// address without query or credentials. Transport failures are worded so the
// agent's retry rules see them as transient: failures before an answer hold
// "error sending request" and "connection", time-outs hold "timeout", a body
// cut short holds "connection"; a request refused before sending, a
// cancellation and a body over its limit ("response too large") hold none of
// those words.
//
// Proxies come from the standard environment variables (http_proxy,
// https_proxy, all_proxy, no_proxy), except for loopback addresses, which are
// always reached directly. Redirects are handed to the caller, not followed.
// TLS peers are verified.

#include "mavo_base/runtime/cancel.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavo_base::http {

struct HttpHeader {
  std::string name;
  std::string value;
};
using HeaderList = std::vector<HttpHeader>;

// Returns the first header of that name (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
};

enum class HttpErrorKind {
  InvalidRequest,  // bad address or header value; nothing was sent
  Connect,         // name resolution, connection or TLS set-up failed
  Timeout,         // connect or whole-request time-out
  Send,            // the request could not be written
  Body,            // the answer or its body could not be read to the end
  Cancelled,       // the caller cancelled the operation
  TooLarge,        // a body read whole was longer than the caller's limit
};

struct HttpError {
  HttpErrorKind kind;
  std::string message;

  bool is_cancelled() const { return kind == HttpErrorKind::Cancelled; }
  bool is_timeout() const { return kind == HttpErrorKind::Timeout; }
  const std::string& to_string() const { return message; }
};

template <typename T>
using HttpResult = std::expected<T, HttpError>;

// A whole body read at once is held in memory: past this, a peer that sends
// without end is refused instead of filling the memory.
inline constexpr std::size_t kDefaultMaxBodyBytes = 16 * 1024 * 1024;

struct HttpClientOptions {
  // Counted from the start of the request until the body has been read to its
  // end, so it also bounds a streamed answer.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(900);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  std::string user_agent;  // empty: no User-Agent header unless the request names one
  bool verify_tls = true;
  // Extra trust anchors (a PEM file) in place of the system's store; empty:
  // the system's certificate store.
  std::string ca_file;
  // Body bytes held for the caller before the transfer pauses.
  std::size_t max_buffered_body = 256 * 1024;
  // The longest body `read_all` and `text` take when the call names no limit
  // of its own; a longer one ends the transfer with TooLarge. Bodies read
  // chunk by chunk are not limited.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // A proxy for every request of this client ("http://", "https://" or
  // "socks5://" with host and port, no credentials), loopback addresses
  // included; empty: the environment's, as described above.
  std::string proxy;
  // The login for that proxy's challenges (never sent anywhere else).
  std::string proxy_username, proxy_password;
};

namespace detail {
class Transfer;
}
struct HttpResponse;

// Signatures of the asynchronous operations.
using SendSignature = void(HttpResult<HttpResponse>);
using ChunkSignature = void(HttpResult<std::optional<std::string>>);

// The body of an answer, read chunk by chunk. Move-only; destroying it before
// the end abandons the transfer.
class HttpBody {
 public:
  HttpBody() = default;
  explicit HttpBody(std::shared_ptr<detail::Transfer> transfer);
  HttpBody(HttpBody&&) noexcept;
  HttpBody& operator=(HttpBody&&) noexcept;
  HttpBody(const HttpBody&) = delete;
  HttpBody& operator=(const HttpBody&) = delete;
  ~HttpBody();

  // Completes with the next chunk (never empty), std::nullopt at the end of
  // the body, or the error that ended the transfer. One wait at a time.
  template <typename CompletionToken = boost::asio::use_awaitable_t<>>
  auto async_next(CompletionToken&& token = {}) {
    return boost::asio::async_initiate<CompletionToken, ChunkSignature>(
        [this](auto handler) {
          boost::asio::any_io_executor ex =
              boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          start_next(boost::asio::any_completion_handler<ChunkSignature>(std::move(handler)),
                     std::move(ex));
        },
        token);
  }

  boost::asio::awaitable<HttpResult<std::optional<std::string>>> next() { return async_next(); }

  // Reads the rest of the body into one string, at most `max_bytes` (the
  // client's `max_body_bytes` when not given): a longer body, or one whose
  // Content-Length says so, stops the transfer and gives TooLarge, "response
  // too large".
  boost::asio::awaitable<HttpResult<std::string>> read_all(std::optional<std::size_t> max_bytes = std::nullopt);

  // Stops the transfer; later reads report Cancelled.
  void abort();

 private:
  void start_next(boost::asio::any_completion_handler<ChunkSignature> handler,
                  boost::asio::any_io_executor ex);
  std::shared_ptr<detail::Transfer> transfer_;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // from the status line; empty over HTTP/2
  HeaderList headers;  // in arrival order, repeated names kept
  HttpBody body;

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
  bool is_success() const { return status >= 200 && status <= 299; }

  // Reads the rest of the body as text: decoded by a byte-order mark or the
  // Content-Type's charset (UTF-8 when none), undecodable bytes replaced.
  // Limited as `read_all` is.
  boost::asio::awaitable<HttpResult<std::string>> text(std::optional<std::size_t> max_bytes = std::nullopt);
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  const HttpClientOptions& options() const { return options_; }

  // Checks the request the way `send` does before anything is sent.
  std::optional<HttpError> validate(const HttpRequest& request) const;

  // Sends the request; completes when the status and headers have arrived.
  template <typename CompletionToken = boost::asio::use_awaitable_t<>>
  auto async_send(HttpRequest request, CompletionToken&& token = {}) {
    return boost::asio::async_initiate<CompletionToken, SendSignature>(
        [this](auto handler, HttpRequest req) {
          boost::asio::any_io_executor ex =
              boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          start_send(std::move(req),
                     boost::asio::any_completion_handler<SendSignature>(std::move(handler)),
                     std::move(ex));
        },
        token, std::move(request));
  }

  boost::asio::awaitable<HttpResult<HttpResponse>> send(HttpRequest request) {
    return async_send(std::move(request));
  }

  // The same, bound to a cancel token for the whole exchange: cancelling it
  // stops the transfer at once, while sending or while the body is read
  // (the waiting operation completes with Cancelled).
  template <typename CompletionToken = boost::asio::use_awaitable_t<>>
  auto async_send_cancellable(HttpRequest request, const runtime::CancelToken& cancel,
                              CompletionToken&& token = {}) {
    return boost::asio::async_initiate<CompletionToken, SendSignature>(
        [this, &cancel](auto handler, HttpRequest req) {
          boost::asio::any_io_executor ex =
              boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          start_send(std::move(req),
                     boost::asio::any_completion_handler<SendSignature>(std::move(handler)),
                     std::move(ex), &cancel);
        },
        token, std::move(request));
  }

  boost::asio::awaitable<HttpResult<HttpResponse>> send(HttpRequest request,
                                                        runtime::CancelToken cancel) {
    // The token is held by this coroutine's frame while the send is set up.
    co_return co_await async_send_cancellable(std::move(request), cancel);
  }

 private:
  void start_send(HttpRequest request, boost::asio::any_completion_handler<SendSignature> handler,
                  boost::asio::any_io_executor ex, const runtime::CancelToken* cancel = nullptr);
  HttpClientOptions options_;
};

// Standard reason phrase for a status code, empty when the code has none.
std::string_view standard_reason_phrase(int status);

// Address for messages: scheme, host, port and path, without user
// information, query or fragment.
std::string redacted_url(std::string_view url);

// Whether a header carries a secret whose value must never be shown.
bool is_sensitive_header(std::string_view name);

// A request for logs: method, redacted address and one line per header, the
// values of sensitive headers replaced by "[REDACTED]". The body is left out.
std::string describe_request(const HttpRequest& request);

}  // namespace mavo_base::http

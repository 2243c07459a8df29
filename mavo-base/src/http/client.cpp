/*
 * Runs HTTP requests over libcurl for asio callers. HttpClient::start_send checks a request,
 * builds a Transfer with a configured easy handle and gives it to Engine, whose single thread
 * drives the transfers through one multi handle. The libcurl callbacks fill the Transfer with
 * status, headers and body chunks, and HttpBody takes the chunks out on the caller's side, with
 * pause and resume bounding what is buffered. Both sides meet under Transfer::mutex, and whoever
 * takes a waiter out there completes it. ContextTransfers drops waiters whose execution context is
 * going away.
 */
#include "mavo_base/http/client.hpp"

#include "mavo_base/http/charset.hpp"

#include "mavo_base/log/log.hpp"
#include "mavo_base/text/ascii.hpp"
#include "mavo_base/text/lines.hpp"

#include <curl/curl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unordered_map>
#include <utility>

namespace asio = boost::asio;

namespace mavo_base::http {

namespace {

constexpr std::string_view kHttpClientLog = "mavo_base::http::client";

using text::ascii_iequals;

// A header line's value: space and tab before, those and a line ending after.
std::string_view trim(std::string_view s) {
  return text::trim_end_of(text::trim_start_of(s, text::kSpaceTab), " \t\r\n");
}

// Accepts the characters HTTP allows in a method or header name. Bytes of 0x80 and above are
// refused.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'A' is 0x41 and becomes 0x61, 'a'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating zero of its string, so a zero byte needs the extra test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

// Refuses control characters other than tab. CR and LF are among them, so a value cannot end its
// line and begin another header. An empty value passes, and so do bytes from 0x80 up.
bool is_valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// curl_global_init has to run before other libcurl use. call_once lets threads arrive here
// together, with the late ones waiting until it is done.
void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
};

// Splits a URL with libcurl's own parser, so the checks here see the same parts as the transfer
// will. A part the URL lacks stays empty; the port is filled only when written out. why is set
// only when libcurl rejects the URL.
std::optional<UrlParts> parse_url(std::string_view url, std::string* why = nullptr) {
  ensure_curl_global();
  CURLU* h = curl_url();
  if (h == nullptr) return std::nullopt;
  std::string text(url);
  // Schemes libcurl does not support still parse, which lets validate name the scheme it refuses.
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    if (why != nullptr) *why = curl_url_strerror(rc);
    curl_url_cleanup(h);
    return std::nullopt;
  }
  UrlParts parts;
  auto get = [&](CURLUPart part, std::string& out) {
    char* value = nullptr;
    if (curl_url_get(h, part, &value, 0) == CURLUE_OK && value != nullptr) {
      // The string belongs to libcurl, so it is copied before curl_free.
      out = value;
      curl_free(value);
    }
  };
  get(CURLUPART_SCHEME, parts.scheme);
  get(CURLUPART_HOST, parts.host);
  get(CURLUPART_PORT, parts.port);
  get(CURLUPART_PATH, parts.path);
  curl_url_cleanup(h);
  return parts;
}

// libcurl returns an IPv6 host in its brackets, hence both spellings of ::1.
bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host == "::1" || host.starts_with("127.");
}

// A waiting operation: its handler and a claim on its executor's work, so an
// io_context does not run out of work while a transfer is pending.
template <typename Signature>
struct Waiter {
  using Handler = asio::any_completion_handler<Signature>;

  Waiter(Handler h, const asio::any_io_executor& ex)
      : work(asio::prefer(ex, asio::execution::outstanding_work.tracked)), handler(std::move(h)) {}

  // Always through the handler's executor, never inline.
  template <typename... Args>
  void complete(Args&&... args) && {
    // A copy, because work is moved into the posted function below while ex is still needed for
    // the post itself.
    asio::any_io_executor ex = work;
    // The function carries the handler, the work claim and the results, so nothing in it refers
    // back to the Waiter, which may be gone by the time it runs.
    asio::post(ex, [h = std::move(handler), w = std::move(work),
                    ... a = std::forward<Args>(args)]() mutable {
      // Removes the cancellation hook first: the operation is over, and a later cancel signal must
      // not reach it.
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(a)...);
    });
  }

  asio::any_io_executor work;
  Handler handler;
};

}  // namespace

// Compares names without regard to case and returns the first match. The view points into headers,
// so it lasts only as long as that list stays unchanged.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

bool is_sensitive_header(std::string_view name) {
  return ascii_iequals(name, "authorization") || ascii_iequals(name, "proxy-authorization") ||
         ascii_iequals(name, "x-api-key") || ascii_iequals(name, "api-key") ||
         ascii_iequals(name, "cookie");
}

// Gives the method and redacted URL, then one line per header. Values of the names in
// is_sensitive_header are masked; other values appear as they are.
std::string describe_request(const HttpRequest& request) {
  std::string out = request.method + " " + redacted_url(request.url);
  for (const auto& h : request.headers) {
    out += "\n";
    out += h.name;
    out += ": ";
    out += is_sensitive_header(h.name) ? std::string("[REDACTED]") : h.value;
  }
  return out;
}

// Rebuilds the URL from scheme, host, port and path, which leaves out user, password, query and
// fragment. Log lines and error messages use this form.
std::string redacted_url(std::string_view url) {
  if (auto parts = parse_url(url)) {
    std::string out = parts->scheme + "://" + parts->host;
    if (!parts->port.empty()) out += ":" + parts->port;
    out += parts->path;
    return out;
  }
  // Unparsable: drop anything after the authority that could carry a secret.
  std::string_view s = url;
  if (auto q = s.find_first_of("?#"); q != std::string_view::npos) s = s.substr(0, q);
  if (auto at = s.find('@'); at != std::string_view::npos) {
    auto scheme_end = s.find("://");
    std::string out = scheme_end != std::string_view::npos && scheme_end < at
                          ? std::string(s.substr(0, scheme_end + 3))
                          : std::string();
    out += s.substr(at + 1);
    return out;
  }
  return std::string(s);
}

// Returns views of string literals, so they stay valid. A code not in the table, such as 299,
// gives an empty view.
std::string_view standard_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

namespace detail {

class Engine;

// One request in flight. Fields marked (engine) are touched only by the
// transfer thread; the rest are guarded by `mutex`.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(HttpRequest req, std::size_t max_buffered, std::size_t max_body)
      : request(std::move(req)), url_for_messages(redacted_url(request.url)),
        max_buffered(max_buffered), max_body(max_body) {
    // libcurl may fail without writing a message; error_for takes an empty buffer as the sign to
    // use the generic text for the code.
    error_buffer[0] = '\0';
  }
  ~Transfer() {
    // The easy handle goes first because it still refers to the header list. Engine holds a
    // shared_ptr for as long as the handle is in the multi handle, so this cannot run during a
    // transfer. After release_easy the pointer is null and is skipped.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  // (engine)
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE];

  // Must stay declared before url_for_messages, whose initializer reads request.url. It is const
  // because libcurl is given a pointer to its body and reads from it while sending.
  const HttpRequest request;
  const std::string url_for_messages;
  const std::size_t max_buffered;
  const std::size_t max_body;  // for a body read whole

  std::mutex mutex;
  int status = 0;
  std::string reason;
  HeaderList headers;
  // Set once the final head has been handled, even if no waiter was left to receive it. Later
  // header lines are then trailers.
  bool head_delivered = false;
  // Body pieces that arrived while nobody was waiting. A chunk waiter is stored only when this is
  // empty, and pieces are added only when there is no waiter, so the two are not present together
  // and the order of the body is kept.
  std::deque<std::string> chunks;
  // Sum of the sizes in chunks; it must change together with them, since pausing and resuming are
  // decided by it.
  std::size_t buffered = 0;
  bool paused = false;
  // No more data will arrive. Chunks may still be left to read, so readers look at chunks and
  // error before this.
  bool finished = false;
  bool cancelled = false;
  std::optional<HttpError> error;
  std::optional<Waiter<SendSignature>> send_waiter;
  std::optional<Waiter<ChunkSignature>> chunk_waiter;
  // Keeps the caller's cancel token connected while the transfer lives.
  runtime::CancelToken::Registration cancel_registration;

  void cancel();                 // any thread
  void take_chunk_or_wait(Waiter<ChunkSignature> w);  // consumer side

  // (engine) callbacks
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* self);
  void on_done(CURLcode code);
  void on_aborted();
  // The context `ctx` is shutting down: its waiting operations are dropped
  // without being run and the transfer is stopped.
  void drop_waiters_of(asio::execution_context& ctx);

  // Caller holds `mutex`. Hands the status and headers to the send waiter.
  void deliver_head_locked();
  HttpError error_for(CURLcode code, bool head_seen) const;
};

// Owns the multi handle and the thread that works it. Other threads only append to the pending
// queues under mutex_ and wake the thread; active_ and the calls that run transfers belong to the
// thread alone and need no lock.
class Engine {
 public:
  static Engine& instance() {
    // Never destroyed: the transfer thread lives as long as the process.
    static Engine* engine = new Engine();
    return *engine;
  }

  void add(std::shared_ptr<Transfer> t) { enqueue(pending_add_, std::move(t)); }
  void resume(std::shared_ptr<Transfer> t) { enqueue(pending_resume_, std::move(t)); }
  void abort(std::shared_ptr<Transfer> t) { enqueue(pending_abort_, std::move(t)); }

 private:
  Engine() {
    ensure_curl_global();
    multi_ = curl_multi_init();
    // Started in the constructor body, when multi_ is set and the other members are constructed,
    // since run uses them at once.
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "http-transfers");
      run();
    });
    thread_.detach();
  }

  void enqueue(std::vector<std::shared_ptr<Transfer>>& queue, std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      queue.push_back(std::move(t));
    }
    // Ends the current curl_multi_poll, or makes the next one return at once, so a request queued
    // just before the thread goes to sleep is not left waiting.
    curl_multi_wakeup(multi_);
  }

  // Each round takes the queued requests, lets libcurl work, handles finished transfers and sleeps
  // until there is more to do.
  void run() {
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> adds, resumes, aborts;
      {
        // The queues are swapped out under the lock and worked off without it, so callers of
        // enqueue do not wait for transfers.
        std::lock_guard lock(mutex_);
        adds.swap(pending_add_);
        resumes.swap(pending_resume_);
        aborts.swap(pending_abort_);
      }
      for (auto& t : adds) {
        bool cancelled;
        {
          std::lock_guard lock(t->mutex);
          cancelled = t->cancelled;
        }
        // cancel sets the flag before it queues an abort, so a transfer cancelled before it was
        // started is left out here. Its abort then finds nothing in active_, and the destructor
        // frees the handle.
        if (cancelled) continue;
        if (curl_multi_add_handle(multi_, t->easy) == CURLM_OK) {
          active_[t->easy] = t;
        } else {
          // Reported like any other failure, so the send waiter gets an error and does not hang.
          t->on_done(CURLE_FAILED_INIT);
          release_easy(*t);
        }
      }
      for (auto& t : aborts) {
        auto it = active_.find(t->easy);
        // The transfer may have finished before the abort was read. Its easy pointer is null then,
        // and null is not a key in active_.
        if (it == active_.end()) continue;
        curl_multi_remove_handle(multi_, t->easy);
        active_.erase(it);
        t->on_aborted();
        release_easy(*t);
      }
      for (auto& t : resumes) {
        if (!active_.contains(t->easy)) continue;
        {
          std::lock_guard lock(t->mutex);
          // Several resumes can be queued for one pause, and only the first has an effect. The
          // flag is cleared and the lock released before curl_easy_pause, because on_write takes
          // the same mutex and may set the flag again.
          if (!t->paused) continue;
          t->paused = false;
        }
        // May call the write callback at once with the held-back data.
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        // Keeps the Transfer alive after its entry is erased, until its waiters have been
        // completed.
        std::shared_ptr<Transfer> t = std::move(it->second);
        active_.erase(it);
        // Copied now, because msg is no longer valid once the handle leaves the multi handle.
        CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi_, t->easy);
        // Has to come before release_easy, since on_done and error_for still query the easy
        // handle.
        t->on_done(code);
        release_easy(*t);
      }
      // curl wakes the poll for its own timers while transfers run; with
      // none, only a new request (curl_multi_wakeup) has anything for this
      // thread, and an idle program is left asleep.
      curl_multi_poll(multi_, nullptr, 0, active_.empty() ? kIdlePollMs : kBusyPollMs, nullptr);
    }
  }

  // Upper limits in milliseconds for one sleep; socket activity, curl's timers and a wakeup end it
  // earlier.
  static constexpr int kBusyPollMs = 1000;
  static constexpr int kIdlePollMs = 60'000;

  // Easy handles are cleaned up on this thread once out of the multi handle.
  static void release_easy(Transfer& t) {
    curl_easy_cleanup(t.easy);
    // Null keeps the destructor from freeing the handle twice, and makes late aborts and resumes
    // for this transfer miss in active_.
    t.easy = nullptr;
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Transfer>> pending_add_, pending_resume_, pending_abort_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

HttpError make_cancelled() { return HttpError{HttpErrorKind::Cancelled, "request cancelled"}; }

// Knows the transfers whose operations wait on one execution context, so that
// destroying the context (an io_context that is not run to its end) does not
// leave the transfer thread posting to a context that is gone.
class ContextTransfers : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ContextTransfers(asio::execution_context& ctx) : service(ctx), ctx_(ctx) {}

  // Registers t with the context behind ex, creating the service on first use. The same transfer
  // may be registered many times, once for each read; drop_waiters_of does nothing when it finds
  // no waiter on the context.
  static void track(const asio::any_io_executor& ex, const std::shared_ptr<Transfer>& t) {
    auto& ctx = asio::query(ex, asio::execution::context);
    asio::use_service<ContextTransfers>(ctx).add(t);
  }

 private:
  void add(const std::shared_ptr<Transfer>& t) {
    std::lock_guard lock(mutex_);
    // Expired entries are removed only after the list has grown well past its last live size,
    // which keeps the average cost of add small. With 10 live entries after a prune, the next one
    // comes at 2 * 10 + 16 = 36.
    if (transfers_.size() >= 2 * live_after_prune_ + 16) {
      std::erase_if(transfers_, [](const auto& w) { return w.expired(); });
      live_after_prune_ = transfers_.size();
    }
    transfers_.push_back(t);
  }

  // asio calls this while the context is being destroyed. The list is taken out first, so mutex_
  // is not held while handlers are destroyed and run code of their own.
  void shutdown() override {
    std::vector<std::weak_ptr<Transfer>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(transfers_);
    }
    for (auto& w : all)
      if (auto t = w.lock()) t->drop_waiters_of(ctx_);
  }

  asio::execution_context& ctx_;
  std::mutex mutex_;
  // Weak, so being registered here does not keep a finished transfer in memory.
  std::vector<std::weak_ptr<Transfer>> transfers_;
  std::size_t live_after_prune_ = 0;
};

asio::execution_context::id ContextTransfers::id;

void Transfer::drop_waiters_of(asio::execution_context& ctx) {
  // Compares contexts by address, so a waiter that belongs to another context is left alone.
  auto on_ctx = [&](const auto& w) { return &asio::query(w.work, asio::execution::context) == &ctx; };
  std::optional<Waiter<SendSignature>> sw;
  std::optional<Waiter<ChunkSignature>> cw;
  {
    std::lock_guard lock(mutex);
    if (send_waiter && on_ctx(*send_waiter)) sw.swap(send_waiter);
    if (chunk_waiter && on_ctx(*chunk_waiter)) cw.swap(chunk_waiter);
    if (!sw && !cw) return;
    // From here the callbacks refuse further data, and a later read gets the error set below.
    cancelled = true;
    chunks.clear();
    buffered = 0;
    if (!error) error = make_cancelled();
  }
  // Destroyed unrun, outside the lock (their frames may own the body).
  sw.reset();
  cw.reset();
  Engine::instance().abort(shared_from_this());
}

// Fails the pending operations at once and leaves stopping the transfer to the engine thread. Safe
// to call repeatedly: a second call finds no waiters, and its abort finds nothing active.
void Transfer::cancel() {
  std::optional<Waiter<SendSignature>> sw;
  std::optional<Waiter<ChunkSignature>> cw;
  {
    std::lock_guard lock(mutex);
    // Nothing is left to cancel: the transfer has ended, its data has been read and nobody waits.
    if (finished && chunks.empty() && !send_waiter && !chunk_waiter) return;
    if (!cancelled) {
      cancelled = true;
      chunks.clear();
      buffered = 0;
      // An earlier error stays, so a later read still reports the first cause.
      if (!error) error = make_cancelled();
    }
    // Taking the waiters out under the lock decides who completes them. on_write and on_done do
    // the same, so an operation cannot be completed twice.
    sw.swap(send_waiter);
    cw.swap(chunk_waiter);
  }
  // Done after the lock is released; the swapped-out waiters now belong to this call alone.
  if (sw) std::move(*sw).complete(HttpResult<HttpResponse>(std::unexpected(make_cancelled())));
  if (cw)
    std::move(*cw).complete(HttpResult<std::optional<std::string>>(std::unexpected(make_cancelled())));
  Engine::instance().abort(shared_from_this());
}

// Answers from what is already known, in the order buffered chunk, error, end of body, and stores
// the waiter only if there is none of these. Data received before a failure is therefore still
// delivered ahead of the error. An empty optional means the end. One read may wait at a time.
void Transfer::take_chunk_or_wait(Waiter<ChunkSignature> w) {
  using R = HttpResult<std::optional<std::string>>;
  std::unique_lock lock(mutex);
  if (!chunks.empty()) {
    std::string chunk = std::move(chunks.front());
    chunks.pop_front();
    buffered -= chunk.size();
    // With max_buffered 100 and two chunks of 60, buffered is 120 and the transfer may be paused.
    // Taking one leaves 60, below the limit, so it is resumed.
    bool wake = paused && buffered < max_buffered;
    lock.unlock();
    if (wake) Engine::instance().resume(shared_from_this());
    std::move(w).complete(R(std::move(chunk)));
    return;
  }
  if (error) {
    HttpError e = *error;
    lock.unlock();
    std::move(w).complete(R(std::unexpected(std::move(e))));
    return;
  }
  if (finished) {
    lock.unlock();
    std::move(w).complete(R(std::optional<std::string>()));
    return;
  }
  // The cancellation handler goes in before the waiter is published, so the
  // transfer thread cannot complete (and clear) it first.
  auto slot = asio::get_associated_cancellation_slot(w.handler);
  if (slot.is_connected()) {
    // Weak, so a cancellation hook left in the slot does not keep the Transfer alive.
    std::weak_ptr<Transfer> weak = weak_from_this();
    slot.assign([weak](asio::cancellation_type) {
      if (auto t = weak.lock()) t->cancel();
    });
  }
  chunk_waiter.emplace(std::move(w));
  // A paused transfer delivers nothing by itself, so without this resume the new waiter could wait
  // on an empty buffer.
  bool wake = paused;
  lock.unlock();
  if (wake) Engine::instance().resume(shared_from_this());
}

// Runs its work once per transfer, however many callbacks ask for it. Completing the waiter under
// the lock is possible because complete only posts.
void Transfer::deliver_head_locked() {
  if (head_delivered) return;
  head_delivered = true;
  MAVO_LOG_DEBUG(kHttpClientLog, "[HTTP] {} from {}", status, url_for_messages);
  if (!send_waiter) return;
  auto w = std::move(*send_waiter);
  send_waiter.reset();
  HttpResponse response;
  response.status = status;
  response.reason = reason;
  // Copied, not moved: read_all later looks up Content-Length in the Transfer's own list.
  response.headers = headers;
  // The body shares ownership of the Transfer, which lets the caller go on reading after the send
  // has completed.
  response.body = HttpBody(shared_from_this());
  std::move(w).complete(HttpResult<HttpResponse>(std::move(response)));
}

// libcurl calls this once per header line, line ending included and without a terminating zero.
// Returning a count other than the one given makes libcurl fail the transfer, which is how a
// cancelled one is stopped here.
std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * n);
  std::lock_guard lock(t->mutex);
  if (t->cancelled) return 0;
  if (t->head_delivered) return size * n;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new answer (after 1xx): start over.
    t->headers.clear();
    t->reason.clear();
    // For "HTTP/1.1 404 Not Found" the rest is "1.1 404 Not Found"; the first space leads to the
    // code 404, the second to the reason. Without a second space, as in HTTP/2, the reason stays
    // empty and atoi stops at the line ending.
    std::string_view rest = line.substr(5);
    auto sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      rest = rest.substr(sp + 1);
      auto sp2 = rest.find(' ');
      std::string code(rest.substr(0, sp2));
      t->status = std::atoi(code.c_str());
      if (sp2 != std::string_view::npos) t->reason = std::string(trim(rest.substr(sp2 + 1)));
    }
    return size * n;
  }
  std::string_view trimmed = trim(line);
  if (trimmed.empty()) {
    // A blank line ends a head. After a 1xx status the real answer is still to come, so nothing is
    // handed out yet.
    if (t->status >= 200) t->deliver_head_locked();
    return size * n;
  }
  auto colon = trimmed.find(':');
  // Repeated names are kept as separate entries in the order received. A line without a colon is
  // ignored.
  if (colon != std::string_view::npos) {
    t->headers.push_back(
        {std::string(trimmed.substr(0, colon)), std::string(trim(trimmed.substr(colon + 1)))});
  }
  return size * n;
}

// Gives the data straight to a waiting reader, or buffers it, or pauses the transfer when the
// buffer is full.
std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t len = size * n;
  std::optional<Waiter<ChunkSignature>> w;
  {
    std::lock_guard lock(t->mutex);
    if (t->cancelled) return 0;
    // Makes sure the response is handed out before its first data; does nothing if the blank line
    // has already done so.
    t->deliver_head_locked();
    if (len == 0) return 0;
    if (t->chunk_waiter) {
      w.swap(t->chunk_waiter);
    } else if (t->buffered >= t->max_buffered) {
      t->paused = true;
      // This tells libcurl to keep the data and offer it again after the resume, so nothing is
      // stored or counted here.
      return CURL_WRITEFUNC_PAUSE;
    } else {
      t->chunks.emplace_back(data, len);
      t->buffered += len;
      return len;
    }
  }
  // Copied into a string, because libcurl's buffer is only valid during this call.
  std::move(*w).complete(HttpResult<std::optional<std::string>>(std::string(data, len)));
  return len;
}

// Turns a libcurl code into an error kind and message. head_seen separates failures while sending
// from failures while reading the body. It needs the easy handle, so it must run before
// release_easy.
HttpError Transfer::error_for(CURLcode code, bool head_seen) const {
  std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  const std::string& url = url_for_messages;
  auto sending = [&](std::string_view what) {
    return fmt::format("error sending request for url ({}): {} ({})", url, what, detail);
  };
  auto reading = [&](std::string_view what) {
    return fmt::format("error reading response body from url ({}): {} ({})", url, what, detail);
  };
  // A proxy that refused the tunnel for want of a (right) login says so;
  // libcurl reports it only as a failed receive. The answer to CONNECT is
  // the proxy's own, so a 401 there (some proxies answer a wrong login so)
  // is the proxy's refusal too.
  if (!head_seen) {
    long connect_code = 0;
    if (curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK &&
        (connect_code == 407 || connect_code == 401))
      return {HttpErrorKind::Connect, sending(fmt::format("proxy authentication failed ({})", connect_code))};
  }
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
      if (head_seen) return {HttpErrorKind::Timeout, reading("timeout")};
      curl_off_t connect_time = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
      // Zero means that no connection was completed; otherwise the server was reached but did not
      // answer in time.
      if (connect_time == 0) return {HttpErrorKind::Timeout, sending("connection timeout")};
      return {HttpErrorKind::Timeout, sending("timeout waiting for the answer")};
    }
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return {HttpErrorKind::InvalidRequest,
              fmt::format("builder error for url ({}): {}", url, detail)};
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return {HttpErrorKind::Connect, sending("connection failed")};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return {HttpErrorKind::Connect, sending("TLS connection failed")};
    case CURLE_SEND_ERROR:
      return {HttpErrorKind::Send, sending("connection error while sending")};
    default:
      // The remaining codes are sorted only by whether the head had arrived: a Body error after
      // it, a Connect error before it.
      if (head_seen) return {HttpErrorKind::Body, reading("connection closed or failed before the body was complete")};
      return {HttpErrorKind::Connect, sending("connection closed or failed before an answer arrived")};
  }
}

// Called on the engine thread when a transfer ends, well or badly, and completes whatever still
// waits.
void Transfer::on_done(CURLcode code) {
  std::optional<Waiter<SendSignature>> sw;
  std::optional<Waiter<ChunkSignature>> cw;
  std::unique_lock lock(mutex);
  // cancel or drop_waiters_of has already dealt with the waiters and set the error. Callbacks that
  // return 0 after a cancel also end up here with a write error, which must not replace it.
  if (cancelled) return;
  if (code == CURLE_OK) {
    if (!head_delivered) {
      long response_code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response_code);
      // Used only when on_header saw no status line with a code.
      if (status == 0) status = static_cast<int>(response_code);
      deliver_head_locked();
    }
    finished = true;
    // A waiting reader means chunks is empty, so the end of the body can be reported now.
    // Otherwise take_chunk_or_wait reports it once the buffer is used up.
    if (chunk_waiter) cw.swap(chunk_waiter);
    lock.unlock();
    if (cw) std::move(*cw).complete(HttpResult<std::optional<std::string>>(std::optional<std::string>()));
    return;
  }
  HttpError e = error_for(code, head_delivered);
  MAVO_LOG_DEBUG(kHttpClientLog, "[HTTP] {}", e.message);
  // Kept for later reads, as a reader may still be busy with buffered chunks and not be waiting
  // now.
  error = e;
  finished = true;
  sw.swap(send_waiter);
  cw.swap(chunk_waiter);
  lock.unlock();
  if (sw) std::move(*sw).complete(HttpResult<HttpResponse>(std::unexpected(e)));
  if (cw) std::move(*cw).complete(HttpResult<std::optional<std::string>>(std::unexpected(e)));
}

// The waiters and the error were handled when the abort was asked for; only the end of the
// transfer is left to record.
void Transfer::on_aborted() {
  std::lock_guard lock(mutex);
  finished = true;
}

}  // namespace detail

// ---- HttpBody --------------------------------------------------------------

HttpBody::HttpBody(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpBody::HttpBody(HttpBody&&) noexcept = default;
HttpBody& HttpBody::operator=(HttpBody&& other) noexcept {
  if (this != &other) {
    // The old transfer would lose its reader, so it is stopped first. The self-check above keeps x
    // = std::move(x) from aborting its own transfer.
    abort();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}
// Dropping a body before its end stops the transfer, so unread data is not fetched for nobody.
HttpBody::~HttpBody() { abort(); }

void HttpBody::abort() {
  if (!transfer_) return;
  bool running;
  {
    std::lock_guard lock(transfer_->mutex);
    // Read in a scope of its own because cancel locks the same mutex, which is not recursive.
    running = !transfer_->finished;
  }
  if (running) transfer_->cancel();
}

void HttpBody::start_next(asio::any_completion_handler<ChunkSignature> handler,
                          asio::any_io_executor ex) {
  Waiter<ChunkSignature> w(std::move(handler), ex);
  // Registered before the waiter can be stored, so destroying the context finds it.
  if (transfer_) detail::ContextTransfers::track(ex, transfer_);
  if (!transfer_) {
    // A body without a transfer reads as empty: the first read already reports the end.
    std::move(w).complete(HttpResult<std::optional<std::string>>(std::optional<std::string>()));
    return;
  }
  transfer_->take_chunk_or_wait(std::move(w));
}

namespace {

HttpError too_large(const std::string& url, std::size_t limit) {
  return HttpError{HttpErrorKind::TooLarge,
                   fmt::format("error reading response body from url ({}): response too large (more than {} bytes)",
                               url, limit)};
}

}  // namespace

// Collects the chunks into one string. The limit is max_bytes if given, else the client's
// max_body. Going past it aborts the transfer and gives TooLarge with none of the data.
asio::awaitable<HttpResult<std::string>> HttpBody::read_all(std::optional<std::size_t> max_bytes) {
  std::string all;
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  std::string url;
  if (transfer_) {
    limit = max_bytes.value_or(transfer_->max_body);
    url = transfer_->url_for_messages;
    std::optional<std::string> declared;
    {
      std::lock_guard lock(transfer_->mutex);
      // Copied under the lock, because find_header returns a view into the shared list.
      if (auto v = find_header(transfer_->headers, "Content-Length")) declared = std::string(*v);
    }
    // A declared length past the limit is refused before a byte is read.
    if (declared && !declared->empty() &&
        std::all_of(declared->begin(), declared->end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        (declared->size() > 19 || std::stoull(*declared) > limit)) {
      abort();
      MAVO_LOG_DEBUG(kHttpClientLog, "[HTTP] response too large from {}: Content-Length {}", url, *declared);
      co_return std::unexpected(too_large(url, limit));
    }
  }
  for (;;) {
    auto chunk = co_await async_next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return all;
    // The limit itself is allowed: with a limit of 10 and 8 bytes read, 2 more pass and 3 more do
    // not. The test comes before the append, so the string does not grow past it.
    if (all.size() + (*chunk)->size() > limit) {
      abort();
      MAVO_LOG_DEBUG(kHttpClientLog, "[HTTP] response too large from {}: more than {} bytes", url, limit);
      co_return std::unexpected(too_large(url, limit));
    }
    all += **chunk;
  }
}

asio::awaitable<HttpResult<std::string>> HttpResponse::text(std::optional<std::size_t> max_bytes) {
  auto bytes = co_await body.read_all(max_bytes);
  if (!bytes) co_return std::unexpected(bytes.error());
  // The charset comes from the response's own Content-Type. Decoding starts only when the whole
  // body is there, so a character split between chunks is no problem.
  co_return decode_body_text(*bytes, header("Content-Type").value_or(""));
}

// ---- HttpClient ------------------------------------------------------------

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  ensure_curl_global();
}

// Returns the first problem found, or nullopt when the request can be sent. start_send relies on
// it, since header names and values are afterwards put into header lines unchanged.
std::optional<HttpError> HttpClient::validate(const HttpRequest& request) const {
  auto invalid = [](std::string text) { return HttpError{HttpErrorKind::InvalidRequest, std::move(text)}; };
  std::string why;
  if (request.url.find("://") == std::string::npos)
    return invalid(fmt::format("builder error: relative URL without a base ({})",
                               redacted_url(request.url)));
  auto parts = parse_url(request.url, &why);
  if (!parts) return invalid(fmt::format("builder error: invalid URL ({})", why));
  const std::string scheme = text::ascii_lower(parts->scheme);
  if (scheme != "http" && scheme != "https")
    return invalid(fmt::format("builder error: URL scheme is not allowed ({})", parts->scheme));
  if (!options_.proxy.empty()) {
    // Only the scheme is named: a proxy address may carry credentials.
    auto proxy = parse_url(options_.proxy);
    const std::string proxy_scheme = proxy ? text::ascii_lower(proxy->scheme) : std::string();
    // A proxy needs a scheme from this list and a host; an address without a scheme is refused.
    if (!proxy || proxy->host.empty() ||
        (proxy_scheme != "http" && proxy_scheme != "https" && proxy_scheme != "socks5"))
      return invalid("builder error: invalid proxy address");
  }
  if (!is_token(request.method)) return invalid("builder error: invalid HTTP method");
  for (const auto& h : request.headers) {
    if (!is_token(h.name)) return invalid("builder error: invalid header name");
    // Only the header's name: its value may be a secret.
    if (!is_valid_header_value(h.value))
      return invalid(fmt::format("builder error: invalid header value for \"{}\"", h.name));
  }
  if (!is_valid_header_value(options_.user_agent))
    return invalid("builder error: invalid header value for \"User-Agent\"");
  return std::nullopt;
}

// Prepares everything on the caller's thread and hands the transfer to the engine as the last
// step. Failures found on the way also go through the waiter, so the handler is not run from
// inside this call.
void HttpClient::start_send(HttpRequest request, asio::any_completion_handler<SendSignature> handler,
                            asio::any_io_executor ex, const runtime::CancelToken* cancel) {
  Waiter<SendSignature> w(std::move(handler), ex);
  MAVO_LOG_DEBUG(kHttpClientLog, "[HTTP] {} {}", request.method, redacted_url(request.url));
  if (auto err = validate(request)) {
    MAVO_LOG_DEBUG(kHttpClientLog, "[HTTP] {}", err->message);
    std::move(w).complete(HttpResult<HttpResponse>(std::unexpected(std::move(*err))));
    return;
  }
  bool loopback = false;
  // Worked out before the request is moved into the Transfer below.
  if (auto parts = parse_url(request.url)) loopback = is_loopback_host(parts->host);

  auto t = std::make_shared<detail::Transfer>(std::move(request), options_.max_buffered_body,
                                              options_.max_body_bytes);
  // request is moved from now on; strings and the body have to be read from the Transfer's copy.
  const HttpRequest& req = t->request;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    std::move(w).complete(HttpResult<HttpResponse>(
        std::unexpected(HttpError{HttpErrorKind::Connect, "error sending request: could not start a connection handle"})));
    return;
  }
  // From here the Transfer owns the handle, and its destructor frees it if the transfer is never
  // started.
  t->easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which do not work well with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // The buffer is a member of the Transfer because libcurl writes to it for as long as the handle
  // is in use.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer);
  // This limit covers the whole transfer, reading the body included, and 0 means no limit.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, options_.verify_tls ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, options_.verify_tls ? 2L : 0L);
  if (!options_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // Without this, on_header would also see the proxy's answer to CONNECT and could hand out its
  // 200 as the head of the response.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A redirect is returned to the caller as it is. This also fits on_header, which takes the first
  // status of 200 or more as the final one.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Proxies come from the standard environment variables (libcurl's
  // default); loopback addresses never go through one.
  if (!options_.proxy.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXY, options_.proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (!options_.proxy_username.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, options_.proxy_username.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, options_.proxy_password.c_str());
      // Lets libcurl choose the method from those the proxy offers.
      curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    }
  } else if (loopback) {
    // "*" matches every host, which turns off a proxy set in the environment for this request.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &detail::Transfer::on_header);
  // A raw pointer is enough: the callbacks run only while Engine's active_ holds a shared_ptr to
  // the Transfer.
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &detail::Transfer::on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());

  bool has_user_agent = false;
  bool has_content_type = false;
  curl_slist* list = nullptr;
  for (const auto& h : req.headers) {
    if (ascii_iequals(h.name, "user-agent")) has_user_agent = true;
    if (ascii_iequals(h.name, "content-type")) has_content_type = true;
    // "Name;" is libcurl's form for a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    // The list copies the text, so line may go out of scope.
    list = curl_slist_append(list, line.c_str());
  }
  // A User-Agent in the request wins over the one from the options.
  if (!has_user_agent && !options_.user_agent.empty())
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());

  // A GET with a body takes the last branch, where CUSTOMREQUEST puts the method back to GET.
  if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // libcurl does not copy this data; it stays valid because the Transfer owns the request.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    // The explicit size lets the body contain zero bytes, and makes an empty one go out with
    // length 0.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // No form-encoding default and no 100-continue round trip.
    if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Expect:");
  }
  // The list must outlive its use by the handle, so the Transfer keeps it and frees it in the
  // destructor.
  t->header_list = list;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  detail::ContextTransfers::track(ex, t);
  // Looked up before the waiter, and the handler in it, is moved into the Transfer.
  auto slot = asio::get_associated_cancellation_slot(w.handler);
  if (slot.is_connected()) {
    std::weak_ptr<detail::Transfer> weak = t;
    slot.assign([weak](asio::cancellation_type) {
      if (auto tr = weak.lock()) tr->cancel();
    });
  }
  {
    std::lock_guard lock(t->mutex);
    // Stored before the cancel token is connected: a token that is already cancelled calls cancel
    // at once, and it must find the waiter to complete it.
    t->send_waiter.emplace(std::move(w));
  }
  if (cancel != nullptr) {
    // Runs at once when the token is already cancelled; the transfer thread
    // then skips the transfer.
    std::weak_ptr<detail::Transfer> weak = t;
    auto registration = cancel->on_cancel([weak] {
      if (auto tr = weak.lock()) tr->cancel();
    });
    std::lock_guard lock(t->mutex);
    t->cancel_registration = std::move(registration);
  }
  // Last, because the engine thread owns the easy handle from here on, and no more options may be
  // set on it.
  detail::Engine::instance().add(std::move(t));
}

}  // namespace mavo_base::http

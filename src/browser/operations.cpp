/*
 * Drives the embedded browser view for the page's commands and the agent's tool: creating and
 * placing it, opening addresses, running scripts and waiting for pages. Surface calls that answer
 * by callback become awaitable through await_surface and surface_op. Reads go through run_script,
 * which registers an id, evaluates the wrapped script and polls the bridge for the answer,
 * refusing while a load is pending or a dialog is open. Placement and the welcome flag live in one
 * State behind a mutex. A separate async gate keeps a welcome redraw and an open apart, because
 * load events do not name their load.
 */
#include "src/browser/operations.hpp"

#include "mavo_ai_core/path_utils.hpp"

#include "src/state/app_state.hpp"
#include "src/browser/bridge.hpp"
#include "src/browser/file_server.hpp"
#include "src/browser/proxy.hpp"
#include "src/browser/records.hpp"
#include "src/browser/scripts.hpp"
#include "src/platform/browser_view.hpp"

#include "mavo_base/fs/folders.hpp"
#include "mavo_base/id/uuid.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/runtime/async_mutex.hpp"
#include "mavo_base/runtime/channel.hpp"
#include "mavo_base/runtime/executor.hpp"
#include "mavo_base/runtime/timer.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

namespace mavo_agent_lib::browser {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr const char* kBrowserOperationsLog = "mavo_agent_lib::commands::browser";
// The error for a missing surface and for a surface without a view alike; live_surface folds the
// two cases into one null.
constexpr const char* kNotInitialized = "Browser not initialized";
// Also a signal, not only a message: wait_probe compares errors with this text to tell a slow
// probe, which it tries again, from a failure that ends the wait. run_script must go on returning
// exactly this text for a plain time-out.
constexpr const char* kTimeout = "Timeout waiting for browser script result";
constexpr const char* kStopped = "The page is not responding; its web process was stopped";

// One record for the process, shared by the operations here. The mutex is an ordinary blocking
// one, so values are copied out or written in a short block and the lock is gone before the next
// co_await.
struct State {
    std::mutex mutex;
    // Where the view really was put, as opposed to page_shows, which is what the page wants. It
    // changes only after a move has succeeded, or when create_webview chooses the first place;
    // sync_position moves the view only while it is true.
    bool visible = true;
    // What the page last asked for: the Browser tab is showing (show) or
    // not (hide); a view the agent creates is shown only while it is.
    bool page_shows = false;
    // The place show_webview moves the view to. Hiding leaves it alone, so a later show returns to
    // the same spot, and sync_position updates it even while the view is hidden.
    double x = 0, y = 112;
    // The page area the Browser tab last measured (sync_position); a view
    // made while the tab shows takes it.
    std::optional<platform::Rect> measured;
    // Tells reload_welcome whether it may redraw. open_address clears it before its load starts,
    // under welcome_gate, so a redraw that comes later finds it false and skips.
    bool on_welcome = true;
    std::unordered_map<std::string, Value> snapshot_results;
    Value last_snapshot;
};

// A function-local static is built on first use, and C++ makes that first use thread-safe.
State& state() {
    static State s;
    return s;
}

// Turns a callback-style surface call into something to co_await. start is handed a callback that
// sends its value through a one-shot channel, and the coroutine sleeps until the value arrives.
// start must see to it that the callback is called, since the received value is taken without a
// check for an empty one.
template <class T, class F>
Task<T> await_surface(F start) {
    auto [tx, rx] = mavo_base::runtime::oneshot<T>();
    // The sender is held by shared_ptr because the callback is stored in a std::function, which
    // needs a copyable callable, while the sender is moved and not copied.
    auto sender = std::make_shared<mavo_base::runtime::OneShotSender<T>>(std::move(tx));
    start([sender](T v) { sender->send(std::move(v)); });
    auto got = co_await rx.recv();
    co_return std::move(*got);
}

// The shared_ptr keeps the surface object alive across a caller's awaits, but the view in it may
// be closed meanwhile. Long loops therefore call this again each round.
std::shared_ptr<platform::BrowserSurface> live_surface(const platform::AppHandle& app) {
    auto s = platform::browser_surface(app);
    return s && s->exists() ? s : nullptr;
}

// While an open's page has not committed, the view still holds the page
// before it, which would answer every read: reads say the page is loading
// instead. A load not yet reported started counts for a moment only (a move
// within the same document is never reported at all).
std::optional<std::string> still_loading(const platform::BrowserSurface& s, std::string_view why = {}) {
    using Phase = platform::NavigationState::Phase;
    auto nav = s.navigation();
    const auto waited = Clock::now() - nav.requested_at;
    // A Started load is pending for as long as it stays in that phase; a Requested one only for
    // its first 500 ms. At 300 ms a Requested load counts as loading, at 700 ms it is taken for a
    // move within the document and reads are let through.
    const bool pending = nav.phase == Phase::Started || (nav.phase == Phase::Requested && waited < 500ms);
    if (!pending) return std::nullopt;
    // why lands inside the brackets, right after "none of it shown yet", so it has to bring its
    // own leading separator. A data: address carries the page itself, so a short name stands in
    // for it. Seconds are cut, not rounded: 1900 ms reads as 1 s.
    return fmt::format("The page at {} is still loading and cannot be read yet ({} s since it was asked for, none of "
                       "it shown yet{}); wait for it (wait_for_navigation) or open another address",
                       nav.requested.starts_with("data:") ? std::string("the welcome page") : nav.requested,
                       std::chrono::duration_cast<std::chrono::seconds>(waited).count(), why);
}

// A load that stays pending waits either for its site (which sends nothing
// more) or for the page process that is to show it, which may be stuck: a
// page looping as it is left holds the next page's commit for ever. After
// a moment the page process is asked for a trivial answer, as for a read
// that gets none (stopped only when it fails that in its own time). The
// check goes on after the caller stops waiting for it; later calls join
// the one still running.
constexpr auto kPendingLoadCheckAfter = 2000ms;

// Identifies the check now running, so that callers meeting the same stuck load share one.
struct PendingCheck {
    // Used only to compare identity and never dereferenced, so it may outlive the surface it
    // points to.
    const platform::BrowserSurface* surface = nullptr;
    std::uint64_t nav_id = 0;
    // Shared by the callback and the callers waiting on it. The callback can still write its
    // answer after they have stopped waiting.
    std::shared_ptr<std::atomic<int>> answer;  // -1: not yet; 0: stopped; 1: answered
};

// None: no load is in the Started phase. Waiting: the load is young, or the page process answered,
// so the site is what is slow. Busy: the check had no answer within the caller's wait. Stopped:
// the check came back negative.
enum class PendingLoad { None, Waiting, Busy, Stopped };

// Finds out why a started load does not commit, spending at most about wait on it. A load younger
// than kPendingLoadCheckAfter is reported as Waiting at once; for an older one a responsiveness
// check is joined or started and its answer polled every 20 ms.
Task<PendingLoad> check_pending_load(std::shared_ptr<platform::BrowserSurface> s, std::chrono::milliseconds wait) {
    // Guards running only. It is held for the compare and for the store, not while the check is
    // started or awaited.
    static std::mutex mutex;
    static PendingCheck running;
    using Phase = platform::NavigationState::Phase;
    auto nav = s->navigation();
    // A load that is only Requested also gives None here, though still_loading counts it as
    // pending for its first 500 ms.
    if (nav.phase != Phase::Started) co_return PendingLoad::None;
    if (Clock::now() - nav.requested_at < kPendingLoadCheckAfter) co_return PendingLoad::Waiting;
    std::shared_ptr<std::atomic<int>> answer;
    {
        std::lock_guard lock(mutex);
        // Only an unanswered check on the same surface and the same load is joined. Once a check
        // has its answer the next caller starts a new one, so an old "alive" does not vouch for a
        // page that got stuck later.
        if (running.answer && running.surface == s.get() && running.nav_id == nav.id && running.answer->load() < 0)
            answer = running.answer;
    }
    if (!answer) {
        answer = std::make_shared<std::atomic<int>>(-1);
        {
            std::lock_guard lock(mutex);
            // Recorded before the check is started, so that a call arriving while it runs can find
            // and join it.
            running = PendingCheck{s.get(), nav.id, answer};
        }
        // The callback captures the shared answer and nothing of this coroutine, so it may fire
        // after the coroutine has returned.
        s->check_responsive(platform::kStuckPageGraceMs, [answer](bool alive) { answer->store(alive ? 1 : 0); });
    }
    // The answer is tested before the first sleep, so a wait of zero reads it once and returns
    // without sleeping.
    for (const auto until = Clock::now() + wait; answer->load() < 0 && Clock::now() < until;)
        co_await mavo_base::runtime::sleep_for(20ms);
    const int got = answer->load();
    // An answer of 1 means the page process is fine and the site is slow, hence Waiting; -1 after
    // the wait is Busy.
    co_return got == 0 ? PendingLoad::Stopped : got < 0 ? PendingLoad::Busy : PendingLoad::Waiting;
}

// What a call that meets a pending load answers: none if the load is not
// pending (any more), else why it cannot be read yet.
Task<std::optional<std::string>> pending_load_answer(std::shared_ptr<platform::BrowserSurface> s,
                                                     std::chrono::milliseconds wait) {
    // Asked first so that the usual case, a page already there, costs no wait and no check.
    if (!still_loading(*s)) co_return std::nullopt;
    const PendingLoad found = co_await check_pending_load(s, wait);
    if (found == PendingLoad::Stopped) co_return std::string(kStopped);
    if (found == PendingLoad::Busy)
        co_return still_loading(*s, "; the browser's page process has not answered meanwhile and is watched: it is "
                                    "stopped if it stays stuck");
    // Asked afresh, not reused from the first line: the page may have committed during the check,
    // and an empty result then tells run_script to go on with its script.
    co_return still_loading(*s);
}

// While the user has a dialog of the page open, the page answers nothing
// until the user does: a read or an action says so instead of timing out.
std::optional<std::string> waiting_for_user(const platform::BrowserSurface& s) {
    auto dialog = s.user_dialog();
    if (!dialog) return std::nullopt;
    return fmt::format("The page is waiting for the user to answer its dialog ({}); it cannot be read or used "
                       "until the user answers it",
                       *dialog);
}

// Runs one operation that reports success or an error. The surface is taken by shared_ptr and the
// operation by value, so both live in this coroutine's frame until the answer has come.
template <class F>
Task<Void> surface_op(std::shared_ptr<platform::BrowserSurface> s, F op) {
    auto op11 = [s, op](std::function<void(Void)> done) { op(*s, std::move(done)); };
    co_return co_await await_surface<Void>(op11);
}

// Copies both values out under the settings lock, which is released on return. Before any settings
// are loaded the answer is English and the light theme. A caller must not already hold the
// settings lock, as this would wait for it.
Task<std::pair<std::string, std::string>> language_and_theme() {
    auto settings = co_await app_state().settings->lock();
    if (!*settings) co_return std::pair<std::string, std::string>{"en", "light"};
    co_return std::pair{(*settings)->language, (*settings)->theme};
}

void install_result_sink(const std::shared_ptr<platform::BrowserSurface>& s) {
    s->set_result_sink([](const Value& message) { accept_message(message); });
}

// Held while the welcome page is redrawn and while an open takes the view
// from it.
mavo_base::runtime::AsyncMutex& welcome_gate() {
    // An async mutex, because reload_welcome holds it across several awaits, among them the wait
    // for its load to end. A blocking mutex held there could stall the thread that has to finish
    // the work.
    static mavo_base::runtime::AsyncMutex gate;
    return gate;
}

// Waits (a few seconds at most) for the load just started to end. The view
// reports load events without saying which load they belong to, so a load
// started while an earlier one is still reporting would take the earlier
// page's events as its own: an open right after the welcome page would
// answer with the welcome page.
Task<void> settle_load(std::shared_ptr<platform::BrowserSurface> s) {
    using Phase = platform::NavigationState::Phase;
    // Has to be called right after the load was accepted, so that this is that load's id. A
    // different id seen later means another load has taken over, and there is nothing left to wait
    // for.
    const std::uint64_t id = s->navigation().id;
    const auto deadline = Clock::now() + 5000ms;
    while (Clock::now() < deadline) {
        auto nav = s->navigation();
        // Started and Committed are not ends, since more events of this load can still follow
        // them. When the deadline passes the function returns just the same, so callers learn
        // nothing about whether the load succeeded.
        if (nav.id != id || nav.phase == Phase::Finished || nav.phase == Phase::Failed || nav.phase == Phase::None)
            co_return;
        co_await mavo_base::runtime::sleep_for(20ms);
    }
}

// Ports a browser never connects to (services that a web page must not
// reach), as the web's fetching rules list them.
bool is_blocked_port(std::uint16_t port) {
    // Ports are matched one by one, not as ranges: 6669 is refused while 6670 passes.
    static constexpr std::uint16_t kBlocked[] = {
        1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,   53,
        69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,  119,  123,
        135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,  530,  531,  532,
        540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659,
        4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};
    return std::find(std::begin(kBlocked), std::end(kBlocked), port) != std::end(kBlocked);
}

// An address as an open reads it: surrounding blanks dropped, what an
// address may not hold escaped (as the WHATWG parser does), parsed strictly,
// its scheme in lower case.
std::expected<boost::urls::url, std::string> parse_address(std::string_view url) {
    std::string_view trimmed = url;
    // The byte is taken as unsigned, since as a signed char the bytes of non-ASCII text would be
    // negative and pass for blanks.
    auto is_blank = [](unsigned char c) { return c <= 0x20; };
    while (!trimmed.empty() && is_blank(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && is_blank(trimmed.back())) trimmed.remove_suffix(1);
    std::string escaped;
    for (unsigned char c : trimmed) {
        // '%' is left out of this list, so escapes already in the address are kept and not escaped
        // twice. Non-ASCII text is escaped byte by byte: an e with an acute accent, two bytes in
        // UTF-8, becomes %C3%A9.
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' ||
            c == '|' || c == '\\' || c == '^')
            escaped += fmt::format("%{:02X}", c);
        else
            escaped += static_cast<char>(c);
    }
    auto parsed = boost::urls::parse_uri_reference(escaped);
    if (!parsed) return std::unexpected("Invalid URL: " + parsed.error().message());
    if (!parsed->has_scheme()) return std::unexpected("Invalid URL: relative URL without a base");
    // The parse result is only a view into escaped, which ends with this function; the copy owns
    // its text.
    boost::urls::url address(*parsed);
    // The callers compare the scheme with "http", "https" and "file" by plain equality, which
    // depends on this.
    address.normalize_scheme();
    return address;
}

// Why the view would refuse to load a web address, or none.
std::optional<std::string> port_refusal(const boost::urls::url& address) {
    if ((address.scheme() == "http" || address.scheme() == "https") && address.has_port() &&
        is_blocked_port(address.port_number()))
        return fmt::format("port {} is blocked by the browser", address.port_number());
    return std::nullopt;
}

}  // namespace

std::string local_path_address(std::string_view text) {
    // Text that starts with "//" is a reference to a host, not a path; left unchanged it has no
    // scheme, and parse_address refuses it.
    if (!text.starts_with('/') || text.starts_with("//")) return std::string(text);
    std::string out = "file://";
    for (unsigned char c : text) {
        // Everything else is escaped, including '?', '#' and '%', because in a path they belong to
        // a file's name. Left bare, '?' or '#' would cut the name off as a query or fragment, and
        // "%41" would be decoded to "A".
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Judges an address a page wants to open in a new window; create_webview hands this function to
// the view. It returns the address escaped and normalized, or the reason it is refused, so file:
// and data: addresses do not get through.
std::expected<std::string, std::string> page_window_address(const std::string& url) {
    auto address = parse_address(url);
    if (!address) return std::unexpected(address.error());
    if (address->scheme() != "http" && address->scheme() != "https")
        return std::unexpected("only http and https addresses are opened from a page");
    if (auto refused = port_refusal(*address)) return std::unexpected(*refused);
    return std::string(address->buffer());
}

namespace {
// Atomic because set_open_wait may write it while an open reads it. Each open reads it once for
// its deadline, so a change applies to later opens only.
std::atomic<std::int64_t> open_wait_ms{5000};
}  // namespace

// --- shared by the page's commands and the tool's actions -----------------

void set_agent_driving(const platform::AppHandle& app, bool driving) {
    // Goes to the surface even if it holds no view yet, and does nothing when there is no surface.
    if (auto s = platform::browser_surface(app)) s->set_agent_driving(driving);
}

// The profile folder, used both for the view's data and to look up the proxy preference. Without a
// local data folder it falls back to a path relative to the working directory.
std::filesystem::path browser_data_dir() {
    auto base = mavo_base::fs::local_data_dir().value_or(std::filesystem::path("."));
    return base / "dev.mavo.tarnel" / "browser-data";
}

// Runs an action on the current page and reads its status.
Task<std::expected<Value, std::string>> run_action(platform::AppHandle app, std::string action,
                                                   std::string expression, bool remember) {
    // Failures can come from four places, all returned as the error text: no view, a script that
    // gave no answer, a script that threw (marked by the error prefix), and an action that ran but
    // reported ok as false.
    if (!live_surface(app)) co_return std::unexpected(kNotInitialized);
    std::string script = action_script(action, expression);
    auto text = co_await run_script(app, std::move(script), 2000);
    if (!text) co_return std::unexpected(text.error());
    auto stripped = strip_error_prefix(std::move(*text));
    if (!stripped.ok) co_return std::unexpected(stripped.text);
    auto status = read_action_status(stripped.text);
    // Reading the text as a typed record first is what lets the lines below fetch ok and message
    // without checking their types.
    if (!status) co_return std::unexpected(status.error());
    if (!(*status)["ok"].get<bool>()) co_return std::unexpected((*status)["message"].get<std::string>());
    // Leaves the address for wait_navigation, which takes the last known one as its starting point
    // when the caller names none.
    if (remember && (*status)["url"].is_string()) remember_url((*status)["url"].get<std::string>());
    co_return *status;
}

Task<std::expected<std::string, std::string>> run_text(platform::AppHandle app, std::string script,
                                                       std::uint64_t limit) {
    // The counterpart of run_action for scripts that answer with plain text. limit is in
    // milliseconds, and text marked with the error prefix becomes the error.
    if (!live_surface(app)) co_return std::unexpected(kNotInitialized);
    auto text = co_await run_script(app, std::move(script), limit);
    if (!text) co_return std::unexpected(text.error());
    auto stripped = strip_error_prefix(std::move(*text));
    if (!stripped.ok) co_return std::unexpected(stripped.text);
    co_return stripped.text;
}

// Repeats a yes-or-no script until it answers "true" or the time is up. Found is the value true
// and not found in time is the value false; errors are kept for a missing view, a page that never
// came, a script that failed or a page that was stopped.
Task<R> wait_probe(platform::AppHandle app, std::string what, std::string script, std::uint32_t timeout_ms,
                   std::string_view label) {
    auto limit = std::chrono::milliseconds(timeout_ms);
    auto start = Clock::now();
    for (;;) {
        // A view that is gone is an error, not a text that was not found.
        auto s = live_surface(app);
        if (!s) co_return std::unexpected(kNotInitialized);
        // Tested before the probe, so with a timeout of 0 the page is not looked into at all. A
        // probe or check already under way is not cut short, so the whole wait can run somewhat
        // past the limit.
        if (Clock::now() - start >= limit) {
            // The text was never looked for: the page never came.
            if (auto loading = still_loading(*s)) {
                MAVO_LOG_INFO(kBrowserOperationsLog, "Wait for {} '{}' completed: the page is still loading", label, what);
                co_return std::unexpected(*loading);
            }
            MAVO_LOG_INFO(kBrowserOperationsLog, "Wait for {} '{}' completed: timeout", label, what);
            co_return Value(false);
        }
        // A page still on its way is waited for, like one that lacks the text
        // (and looked into if it stays so: see `check_pending_load`).
        if (still_loading(*s)) {
            // The check gets what is left of the time, between 0 and 500 ms: with a limit of 3000
            // ms and 2800 ms gone it may wait 200 ms. The lower bound matters because the time can
            // run out between the test above and this line.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - (Clock::now() - start));
            // The surface's own reason is preferred, with the general text as a fallback when it
            // has none.
            if (co_await check_pending_load(s, std::clamp(left, 0ms, 500ms)) == PendingLoad::Stopped)
                co_return std::unexpected(s->page_gone().value_or(kStopped));
            // Asked again, so that a page that arrived during the check is probed at once and not
            // after another pause.
            if (still_loading(*s)) co_await mavo_base::runtime::sleep_for(100ms);
            continue;
        }
        // The script is passed by copy since the loop needs it again. One probe may take longer
        // than its 500 ms: that limit is just enough for run_script to add its check for a stuck
        // page.
        auto text = co_await run_script(app, script, 500);
        // A time-out only means this probe had no answer, so the loop goes on. Other errors, such
        // as an open dialog or a stopped page, would not improve by asking again.
        if (!text && text.error() != kTimeout) co_return std::unexpected(text.error());
        if (text && *text == "true") {
            MAVO_LOG_INFO(kBrowserOperationsLog, "Wait for {} '{}' completed: found", label, what);
            co_return Value(true);
        }
        // A script that fails ends the wait at once. The prefix is 7 characters long and is
        // removed as often as it is repeated, so the caller sees the bare message.
        if (text && text->starts_with("ERROR: ")) {
            std::string_view rest = *text;
            while (rest.starts_with("ERROR: ")) rest.remove_prefix(7);
            co_return std::unexpected(std::string(rest));
        }
        co_await mavo_base::runtime::sleep_for(100ms);
    }
}


// --- records -----------------------------------------------------------------

std::expected<Value, std::string> read_action_status(const std::string& text) {
    // Page text is UTF-16 and may hold half of a surrogate pair, which has no UTF-8 form. It is
    // mended first, as otherwise one such character could make the whole answer unreadable.
    auto status = mavo_base::json::from_text<BrowserActionStatus>(mavo_base::json::mend_lone_surrogates(text));
    if (!status) return std::unexpected("Failed to parse browser result: " + status.error().message);
    // Going through the typed record and back means callers get the record's own fields in their
    // proper types.
    return mavo_base::json::to_value(*status);
}

// The same check for a list that has already been parsed; store_snapshot_result uses it to refuse
// malformed lists before it delivers or keeps anything.
std::expected<Value, std::string> read_element_list(const Value& list) {
    auto read = mavo_base::json::from_value<std::vector<ElementInfo>>(list);
    if (!read) return std::unexpected(read.error().message);
    return mavo_base::json::to_value(*read);
}

std::expected<std::vector<ElementInfo>, std::string> read_element_list_text(const std::string& text) {
    auto read = mavo_base::json::from_text<std::vector<ElementInfo>>(mavo_base::json::mend_lone_surrogates(text));
    if (!read) return std::unexpected(read.error().message);
    return std::move(*read);
}

// --- the bridge --------------------------------------------------------------

Task<std::expected<std::string, std::string>> run_script(platform::AppHandle app, std::string script,
                                                         std::uint64_t timeout_ms) {
    // The path of most reads here: refuse if the page cannot answer, register an id, evaluate the
    // wrapped script, then poll the bridge every 20 ms for that id's text. After registration,
    // each failing exit gives the id up through finish_request or abandon_request.
    auto s = live_surface(app);
    if (!s) co_return std::unexpected(kNotInitialized);
    if (auto gone = s->page_gone()) co_return std::unexpected(*gone);
    // This may wait up to timeout_ms by itself, before the script's own time starts to count.
    if (auto loading = co_await pending_load_answer(s, std::chrono::milliseconds(timeout_ms))) {
        // The wait just above can end with the page process being stopped; the surface's reason
        // then says more than the loading text.
        if (auto gone = s->page_gone()) co_return std::unexpected(*gone);
        co_return std::unexpected(*loading);
    }
    if (auto waiting = waiting_for_user(*s)) co_return std::unexpected(*waiting);
    std::string id = mavo_base::id::new_uuid_v4();
    // Registered before the script is evaluated, since the answer may arrive before the evaluation
    // itself has reported back.
    register_request(id);
    std::string wrapped = wrap_script(id, script);
    auto op1 = [wrapped](platform::BrowserSurface& b, platform::Done d) {
        b.evaluate(wrapped, std::move(d));
    };
    auto evaluated = co_await surface_op(s, op1);
    // Here the evaluation was refused, so the request is simply finished. The exits further down
    // use abandon_request, because there the page did get the script and may still answer.
    if (!evaluated) {
        finish_request(id);
        co_return std::unexpected("Failed to eval: " + evaluated.error());
    }
    auto start = Clock::now();
    auto limit = std::chrono::milliseconds(timeout_ms);
    // How many chunks have been seen so far. A rise restarts the clock: with a limit of 2000 ms
    // and a chunk at 1900 ms, the wait now lasts until 3900 ms unless more arrives.
    std::size_t arrived = 0;
    for (;;) {
        // A large answer still arriving is progress, not a page that does
        // not answer: the time counts from its latest chunk.
        if (auto now = chunks_received(id); now > arrived) {
            arrived = now;
            start = Clock::now();
        }
        if (Clock::now() - start >= limit) break;
        if (auto text = take_result(id)) co_return std::move(*text);
        // A page whose web process died will never answer: say why at once.
        if (auto gone = s->page_gone()) {
            abandon_request(id);
            co_return std::unexpected(*gone);
        }
        co_await mavo_base::runtime::sleep_for(20ms);
    }
    // A page that does not answer at all may be stuck (a busy loop): it gets
    // a few seconds more to answer anything, then its web process is stopped.
    if (timeout_ms >= 500) {
        auto op_ping = [s](std::function<void(bool)> d) { s->check_responsive(platform::kStuckPageGraceMs, std::move(d)); };
        bool alive = co_await await_surface<bool>(op_ping);
        // Looked for once more before the verdict counts, as the answer may have come during the
        // grace time; it is then returned even if the check failed.
        if (auto text = take_result(id)) co_return std::move(*text);
        if (!alive) {
            abandon_request(id);
            co_return std::unexpected(kStopped);
        }
    }
    // Only for the log line below; the caller does not get this address.
    auto op12 = [s](std::function<void(std::optional<std::string>)> d) { s->current_url(std::move(d)); };
    auto url = co_await await_surface<std::optional<std::string>>(op12);
    MAVO_LOG_WARN(kBrowserOperationsLog, "Browser script result timeout: request_id={}, current_url={}", id,
                  url ? fmt::format("Some({:?})", *url) : std::string("None"));
    abandon_request(id);
    {
        std::lock_guard lock(state().mutex);
        state().snapshot_results.erase(id);
    }
    // A dialog the page showed the user meanwhile holds it.
    if (auto waiting = waiting_for_user(*s)) co_return std::unexpected(*waiting);
    co_return std::unexpected(kTimeout);
}

// --- the view ----------------------------------------------------------------

Task<Void> create_webview(platform::AppHandle app) {
    // Takes the surface without asking for a view, since the view is what is to be made here. The
    // steps are: measure the window, gather proxy, language and theme, choose the place under the
    // state lock, create the view, and wait for the welcome page to settle.
    auto s = platform::browser_surface(app);
    if (!s) co_return std::unexpected("Main window not found");
    // Calling this again is harmless: an existing view counts as success and keeps its page, place
    // and options.
    if (s->exists()) {
        MAVO_LOG_INFO(kBrowserOperationsLog, "Browser webview already exists");
        co_return Void{};
    }
    co_await mavo_base::runtime::sleep_for(100ms);
    auto op13 = [s](std::function<void(std::optional<platform::WindowMetrics>)> d) { s->window_metrics(std::move(d)); };
    auto metrics = co_await await_surface<std::optional<platform::WindowMetrics>>(op13);
    if (!metrics) co_return std::unexpected("Failed to get window size: the main window is gone");
    // Layout works in logical units. A window of 2560 by 1600 physical pixels at scale 2 gives
    // 1280 by 800, from which the default view size below comes out as 992 by 648.
    double w = metrics->physical_width / metrics->scale_factor, h = metrics->physical_height / metrics->scale_factor;
    MAVO_LOG_INFO(kBrowserOperationsLog, "Creating browser webview, window size: {{ width: {}, height: {} }}, scale factor: {}",
                  w, h, metrics->scale_factor);
    std::optional<ProxySettings> proxy;
    {
        // Copied out in a block of its own, because language_and_theme takes the same settings
        // lock a few lines down and would wait for ever if it were still held here.
        auto settings = co_await app_state().settings->lock();
        if (settings->has_value()) proxy = (**settings).proxy;
    }
    // The test's outcome changes nothing, so the view does not wait for it
    // (a dead proxy would hold it back for the whole time-out).
    if (proxy && proxy->enabled && !proxy->host.empty()) mavo_base::runtime::spawn(run_proxy_test(*proxy));
    auto [language, theme] = co_await language_and_theme();
    platform::BrowserViewOptions options;
    options.first_url = welcome_page_html(language, theme);
    options.user_agent = std::string(kUserAgent);
    options.data_directory = browser_data_dir();
    options.page_script = std::string(kPageScript);
    // The view takes its proxy from the profile's preferences file only.
    if (auto server = preferences_proxy_server(options.data_directory)) options.proxy = *server;
    // The login is passed on only if the preferences file names a proxy and the settings also have
    // one enabled; the server and its login come from different places.
    if (!options.proxy.empty() && proxy && proxy->enabled) {
        options.proxy_username = proxy->username.value_or("");
        options.proxy_password = proxy->password.value_or("");
    }
    options.new_window_address = &page_window_address;
    options.width = w - 288;
    options.height = h - 152;
    double at_x, at_y;
    {
        // A view made again while the Browser tab shows (a new proxy, say)
        // takes the place the tab measured, never a fixed one over the chat.
        std::lock_guard lock(state().mutex);
        if (state().measured) {
            const auto& m = *state().measured;
            state().x = m.x;
            state().y = m.y;
            options.width = m.width;
            options.height = m.height;
        } else {
            state().x = 0;
            state().y = 128;
        }
        // The page must be showing the tab and must have measured it. Otherwise the view starts
        // hidden: options.x and options.y keep their defaults, and the stored place waits for a
        // later show.
        state().visible = state().page_shows && state().measured.has_value();
        if (state().visible) {
            options.x = state().x;
            options.y = state().y;
        }
        at_x = state().x;
        at_y = state().y;
    }
    MAVO_LOG_INFO(kBrowserOperationsLog, "Webview will be shown at: ({}, {}), size: ({}, {})", at_x, at_y, options.width,
                  options.height);
    // Installed before the view is made, so that messages from the first page already have a
    // receiver.
    install_result_sink(s);
    auto op2 = [options](platform::BrowserSurface& b, platform::Done d) {
        b.create(options, std::move(d));
    };
    auto made = co_await surface_op(s, op2);
    if (!made) {
        MAVO_LOG_ERROR(kBrowserOperationsLog, "Failed to create webview: {}", made.error());
        co_return std::unexpected("Failed to create webview: " + made.error());
    }
    {
        // Set only once the view exists. From here on reload_welcome may redraw the page, until an
        // open clears the flag.
        std::lock_guard lock(state().mutex);
        state().on_welcome = true;
    }
    co_await settle_load(s);
    MAVO_LOG_INFO(kBrowserOperationsLog, "Browser webview created successfully (off-screen, hidden initially)");
    co_return Void{};
}

// Moves the view to the stored place and marks it visible only if that worked. It does not touch
// page_shows, which show_for_page sets.
Task<Void> show_webview(platform::AppHandle app) {
    auto s = live_surface(app);
    if (!s) co_return std::unexpected(kNotInitialized);
    double x, y;
    {
        std::lock_guard lock(state().mutex);
        x = state().x;
        y = state().y;
    }
    auto op3 = [x, y](platform::BrowserSurface& b, platform::Done d) { b.move(x, y, d); };
    auto moved = co_await surface_op(s, op3);
    if (!moved) co_return std::unexpected("Failed to show browser: " + moved.error());
    {
        std::lock_guard lock(state().mutex);
        state().visible = true;
    }
    MAVO_LOG_INFO(kBrowserOperationsLog, "Browser webview shown at ({}, {})", x, y);
    co_return Void{};
}

// The wish is noted first, on purpose: without a view show_webview fails, but a view made later
// finds page_shows set and can appear in the measured area.
Task<Void> show_for_page(platform::AppHandle app) {
    {
        std::lock_guard lock(state().mutex);
        state().page_shows = true;
    }
    co_return co_await show_webview(app);
}

bool page_shows_browser() {
    std::lock_guard lock(state().mutex);
    return state().page_shows;
}

// As in show_for_page, the wish is recorded even when there is no view to hide, so that one made
// afterwards starts hidden.
Task<Void> hide_for_page(platform::AppHandle app) {
    {
        std::lock_guard lock(state().mutex);
        state().page_shows = false;
    }
    auto s = live_surface(app);
    if (!s) co_return std::unexpected(kNotInitialized);
    // Hiding is a move off-screen: the view and its page stay, and scripts can still be run in it.
    // The stored x and y are not changed, so showing it again needs no new measurement.
    auto op4 = [](platform::BrowserSurface& b, platform::Done d) {
        b.move(platform::kBrowserOffscreen, platform::kBrowserOffscreen, d);
    };
    auto moved = co_await surface_op(s, op4);
    if (!moved) co_return std::unexpected("Failed to hide browser: " + moved.error());
    {
        std::lock_guard lock(state().mutex);
        state().visible = false;
    }
    MAVO_LOG_DEBUG(kBrowserOperationsLog, "Browser webview hidden (moved off-screen)");
    co_return Void{};
}

// Closing when there is no view is a success. The stored place and page_shows are kept, so the
// next create_webview can put its view where the last one was.
Task<Void> close_webview(platform::AppHandle app) {
    if (auto s = live_surface(app)) {
        auto op5 = [](platform::BrowserSurface& b, platform::Done d) { b.close(d); };
        auto closed = co_await surface_op(s, op5);
        if (!closed) co_return std::unexpected(closed.error());
    }
    co_return Void{};
}

bool is_initialized(const platform::AppHandle& app) { return live_surface(app) != nullptr; }

// On this platform the panel measures its page area and places the view there.

Task<Void> sync_position(platform::AppHandle app, double x, double y, double width, double height) {
    // Without a view this returns before anything is stored, so the measured area stays as it was.
    auto s = live_surface(app);
    if (!s) co_return std::unexpected(kNotInitialized);
    MAVO_LOG_INFO(kBrowserOperationsLog, "Browser sync position: dom=({}, {}) child=({}, {}) size=({}, {})", x, y, x, y, width,
                  height);
    bool visible;
    {
        std::lock_guard lock(state().mutex);
        state().x = x;
        state().y = y;
        state().measured = platform::Rect{x, y, width, height};
        visible = state().visible;
    }
    // A hidden view is not moved, or it would pop up over the page, but it is resized all the
    // same, so it has its right size when it is shown.
    if (visible) {
        auto op6 = [x, y](platform::BrowserSurface& b, platform::Done d) { b.move(x, y, d); };
        auto moved = co_await surface_op(s, op6);
        if (!moved) co_return std::unexpected("Failed to set position: " + moved.error());
    }
    auto op16 = [width, height](platform::BrowserSurface& b, platform::Done d) { b.resize(width, height, d); };
    auto sized = co_await surface_op(s, op16);
    if (!sized) co_return std::unexpected("Failed to set size: " + sized.error());
    co_return Void{};
}

Task<Void> set_bounds(platform::AppHandle app, Value bounds) {
    // The bounds are read before the view is looked up, so bad arguments are reported as such even
    // when there is no view. Nothing is stored: the next show or sync places the view by the State
    // record, not by these bounds.
    auto read = mavo_base::json::from_value<BrowserBounds>(bounds);
    if (!read) co_return std::unexpected("invalid args `bounds` for command `browser_set_bounds`: " + read.error().message);
    auto s = live_surface(app);
    if (!s) co_return std::unexpected(kNotInitialized);
    const double x = read->x, y = read->y, w = read->width, h = read->height;
    MAVO_LOG_DEBUG(kBrowserOperationsLog, "Browser bounds set to: BrowserBounds {{ x: {}, y: {}, width: {}, height: {} }}", read->x,
                   read->y, read->width, read->height);
    // Capturing by reference is fine here because each operation is awaited before this coroutine,
    // whose frame holds the values, goes on or ends.
    auto op7 = [&](platform::BrowserSurface& b, platform::Done d) { b.move(x, y, d); };
    auto moved = co_await surface_op(s, op7);
    if (!moved) co_return std::unexpected("Failed to set position: " + moved.error());
    auto op8 = [&](platform::BrowserSurface& b, platform::Done d) { b.resize(w, h, d); };
    auto sized = co_await surface_op(s, op8);
    if (!sized) co_return std::unexpected("Failed to set size: " + sized.error());
    co_return Void{};
}

Task<R> reload_welcome(platform::AppHandle app) {
    // Held until the redraw has settled, so an open arriving meanwhile waits and its own load
    // events cannot be mixed up with these.
    auto gate = co_await welcome_gate().lock();
    {
        std::lock_guard lock(state().mutex);
        // Tested with the gate held: an open that came first has already cleared the flag.
        // Skipping is an ordinary result, not an error.
        if (!state().on_welcome) co_return Value("skipped: not on welcome page");
    }
    auto [language, theme] = co_await language_and_theme();
    auto s = live_surface(app);
    if (!s) co_return std::unexpected(kNotInitialized);
    std::string url = welcome_page_html(language, theme);
    auto op9 = [url](platform::BrowserSurface& b, platform::Done d) { b.load(url, d); };
    auto loaded = co_await surface_op(s, op9);
    if (!loaded) co_return std::unexpected("Failed to navigate: " + loaded.error());
    co_await settle_load(s);
    co_return Value(fmt::format("reloaded with lang={}, theme={}", language, theme));
}

// Reports where the view and the main window are, mixing two units: positions and sizes in
// physical pixels, bounds as text in logical ones. Fields that cannot be measured stay null, and
// without a surface only the stored state is filled in.
Task<R> debug_geometry(platform::AppHandle app) {
    Value out = Value::object();
    out["platform"] = "linux";
    {
        std::lock_guard lock(state().mutex);
        out["visible"] = state().visible;
        out["stored_x"] = state().x;
        out["stored_y"] = state().y;
    }
    out["child_position"] = out["child_size"] = out["child_bounds"] = nullptr;
    out["main_position"] = out["main_size"] = out["main_bounds"] = nullptr;
    out["window_inner_size"] = out["scale_factor"] = nullptr;
    auto s = platform::browser_surface(app);
    if (!s) co_return out;
    auto op14 = [s](std::function<void(platform::BrowserViewGeometry)> d) { s->geometry(std::move(d)); };
    auto g = co_await await_surface<platform::BrowserViewGeometry>(op14);
    double f = g.window.scale_factor;
    // Scales and rounds to the nearest whole pixel: 101 at a factor of 1.25 is 126.25 and gives
    // 126.
    auto phys = [f](double v) { return static_cast<std::int64_t>(std::lround(v * f)); };
    auto bounds_text = [](const platform::Rect& r) {
        return fmt::format("Logical {{ x: {}, y: {}, width: {}, height: {} }}", r.x, r.y, r.width, r.height);
    };
    if (g.browser && s->exists()) {
        out["child_position"] = Value::array({phys(g.browser->x), phys(g.browser->y)});
        out["child_size"] = Value::array({phys(g.browser->width), phys(g.browser->height)});
        out["child_bounds"] = bounds_text(*g.browser);
    }
    const auto& m = g.window.main_view;
    out["main_position"] = Value::array({phys(m.x), phys(m.y)});
    out["main_size"] = Value::array({phys(m.width), phys(m.height)});
    out["main_bounds"] = bounds_text(m);
    // Already in physical pixels, so it must not go through phys, which would scale it a second
    // time.
    out["window_inner_size"] = Value::array({g.window.physical_width, g.window.physical_height});
    out["scale_factor"] = f;
    co_return out;
}

// Takes a snapshot the page sends. After the check it goes one of three ways: without an id it
// replaces last_snapshot, with an id the bridge accepts it is done, and otherwise it is kept under
// that id.
Task<Void> store_snapshot_result(Value result, std::optional<std::string> request_id) {
    auto list = read_element_list(result);
    if (!list) co_return std::unexpected("invalid args `result` for command `save_snapshot_result`: " + list.error());
    if (!request_id) {
        std::lock_guard lock(state().mutex);
        state().last_snapshot = std::move(*list);
        co_return Void{};
    }
    if (deliver_result(*request_id)) co_return Void{};
    std::lock_guard lock(state().mutex);
    // Bounded like the bridge: a page cannot grow this table without limit.
    if (state().snapshot_results.size() >= kMaxAbandoned) state().snapshot_results.clear();
    state().snapshot_results[*request_id] = std::move(*list);
    co_return Void{};
}

// --- opening and reading pages -------------------------------------------------

namespace {
// " (content type x)" taken from the view's reason, or nothing.
std::string content_type_note(const std::string& reason) {
    // The last match is used, because the reason may quote an address that holds the same words.
    // The leading space is kept, so the note can be put straight after a path.
    auto at = reason.rfind(" (content type ");
    return at == std::string::npos ? std::string() : reason.substr(at);
}
}  // namespace


void set_open_wait(std::chrono::milliseconds wait) { open_wait_ms = wait.count(); }

// Opens an address and waits, up to open_wait_ms and a little more, for the page to answer. An
// answering page gives a completed record, a failed load an error, and a page still on its way a
// "Navigation started" record. started_with_url only decides whether that last record carries the
// address.
Task<R> open_address(platform::AppHandle app, std::string url, bool started_with_url) {
    auto s = live_surface(app);
    if (!s) co_return std::unexpected(kNotInitialized);
    // Trimmed here as well as in parse_address, because local_path_address looks at the very first
    // character: " /tmp/a" would otherwise not be seen as a path.
    std::string trimmed = url;
    auto is_blank = [](unsigned char c) { return c <= 0x20; };
    while (!trimmed.empty() && is_blank(trimmed.front())) trimmed.erase(0, 1);
    while (!trimmed.empty() && is_blank(trimmed.back())) trimmed.pop_back();
    auto parsed = parse_address(local_path_address(trimmed));
    if (!parsed) co_return std::unexpected(parsed.error());
    boost::urls::url address = std::move(*parsed);
    std::string url_text = trimmed;
    // Two forms are kept from here on: url_text, as it was typed, for messages, and load, escaped
    // and normalized, for the view.
    std::string load(address.buffer());
    // Refused before the load: the view keeps the page it shows (WebKit
    // would put an empty page in its place and report success).
    if (auto refused = port_refusal(address)) co_return std::unexpected("Failed to navigate: " + *refused);
    bool is_file = false;
    std::string file_path;
    if (address.scheme() == "file") {
        // Only files on this machine can be mapped, so a file address may name no host or
        // localhost and nothing else.
        if (!address.host().empty() && address.host() != "localhost")
            co_return std::unexpected("Invalid file URL path");
        // path() gives the decoded path, so "%20" in the address is a blank again when the file is
        // looked up.
        auto mapped = map_local_file(address.path());
        if (!mapped) co_return std::unexpected(mapped.error());
        auto port = ensure_local_file_server();
        if (!port) co_return std::unexpected(port.error());
        const std::string& id = mapped->id;
        std::filesystem::path path(address.path());
        std::string name = path.filename().string();
        if (name.empty()) name = "index.html";
        boost::urls::url local;
        local.set_scheme("http");
        local.set_host_ipv4(boost::urls::ipv4_address("127.0.0.1"));
        local.set_port_number(*port);
        local.set_path("/__tarnel_file/" + id + "/" + name);
        // Plain text for messages, while set_path escapes what goes into load: for a file "a
        // b.txt" this one ends in "a b.txt" and load in "a%20b.txt".
        url_text = fmt::format("http://127.0.0.1:{}/__tarnel_file/{}/{}", *port, id, name);
        load = std::string(local.buffer());
        is_file = true;
        file_path = path.string();
        MAVO_LOG_INFO(kBrowserOperationsLog, "Mapped browser file URL {} to {}", url, url_text);
    }
    {
        // The page redraws the welcome page when the Browser tab shows; that
        // must neither replace this page nor still be loading when this load
        // starts (its load events would be taken for this page's).
        auto gate = co_await welcome_gate().lock();
        std::lock_guard lock(state().mutex);
        state().on_welcome = false;
    }
    auto op10 = [load](platform::BrowserSurface& b, platform::Done d) { b.load(load, d); };
    auto loaded = co_await surface_op(s, op10);
    if (!loaded) co_return std::unexpected("Failed to navigate: " + loaded.error());
    // This navigation, as the view's own load events report it: answers are
    // taken only from the document it committed, never from the page
    // before it (which may still answer while a slow page is on its way).
    const std::uint64_t nav_id = s->navigation().id;
    // Forgets the address of the page before, so that a wait_navigation after this open does not
    // take it as its starting point. It is set again once the new page has answered.
    clear_last_known_url();
    MAVO_LOG_INFO(kBrowserOperationsLog, "Navigated to: {} (requested: {})", url_text, url);
    // Asks the page for a record that read_action_status can read. The action and message in it
    // are placeholders, replaced by "open" and the final text below.
    const std::string probe = text_script(
        "const s = { ok: true, action: 'ready', message: 'ok', url: window.location.href, title: document.title || "
        "'', readyState: document.readyState };",
        "JSON.stringify(s)");
    using Phase = platform::NavigationState::Phase;
    const auto started = Clock::now();
    auto deadline = started + std::chrono::milliseconds(open_wait_ms.load());
    for (;;) {
        auto nav = s->navigation();
        // Phases count only while the id is still this open's. If another load takes over, none of
        // the branches for this one match, and the loop runs to its deadline.
        if (nav.id == nav_id && nav.phase == Phase::Failed) {
            // Depends on the wording of the view's error. For a local file the message names the
            // file's own path, as the loopback address would mean nothing to the reader.
            if (is_file && nav.error.find("cannot be displayed") != std::string::npos)
                co_return std::unexpected(fmt::format("The file cannot be displayed in the browser: {}{}", file_path,
                                                      content_type_note(nav.error)));
            co_return std::unexpected("Failed to navigate: " + nav.error);
        }
        if (!live_surface(app)) co_return std::unexpected("Failed to navigate: the browser view is gone");
        if (Clock::now() >= deadline) {
            // Committed but never answering: a page stuck in a loop. Not
            // committed yet: the page process that is to show it may be
            // stuck (a page looping as it is left), or it waits for its site.
            if (nav.id == nav_id && (nav.phase == Phase::Committed || nav.phase == Phase::Started)) {
                auto op_ping = [s](std::function<void(bool)> d) {
                    s->check_responsive(platform::kStuckPageGraceMs, std::move(d));
                };
                if (!co_await await_surface<bool>(op_ping)) co_return std::unexpected(std::string(kStopped));
            }
            // Time being up is not a failure: ok is true, and the null title and readyState tell
            // the caller that the page has not been read yet.
            Value out{{"ok", true},
                      {"action", "open"},
                      {"message", "Navigation started: " + url_text},
                      {"url", started_with_url ? Value(url_text) : Value(nullptr)},
                      {"title", nullptr},
                      {"readyState", nullptr}};
            co_return out;
        }
        const bool committed = nav.id == nav_id && (nav.phase == Phase::Committed || nav.phase == Phase::Finished);
        // A move within the same document has no load events (a real load
        // starts at once): its address is the one asked for.
        const bool same_document =
            nav.id == nav_id && nav.phase == Phase::Requested && Clock::now() - started >= 500ms;
        // The 500 ms above match still_loading: any earlier, run_script would refuse a load that
        // is only Requested as one still loading.
        if (committed || same_document) {
            // Errors are passed over and the probe is repeated, as a fresh document may not be
            // ready to answer. At 300 ms the probe stays below run_script's check for stuck pages.
            auto text = co_await run_script(app, probe, 300);
            if (text && !text->starts_with("ERROR: ")) {
                auto status = read_action_status(*text);
                // "interactive" is enough, so slow images or frames do not hold the open back.
                bool accepted = status && (*status)["readyState"] != "loading";
                if (accepted && !committed)
                    accepted = (*status)["url"].is_string() && (*status)["url"].get<std::string>() == load;
                if (accepted) {
                    (*status)["action"] = "open";
                    (*status)["message"] = "Navigation completed: " + url_text;
                    if ((*status)["url"].is_string()) remember_url((*status)["url"].get<std::string>());
                    // The site's answer without a login is the page shown;
                    // the agent hears that a login is asked for, and what
                    // the page says.
                    if (auto now = s->navigation(); now.id == nav_id && now.login_asked) {
                        // Stays empty if the page's text cannot be read or there is none; the open
                        // still succeeds. At most 1000 characters are quoted, with an ellipsis if
                        // there was more.
                        std::string said;
                        if (auto content = co_await page_content(app, 1000); content && !content->text.empty())
                            said = " The page says: " + content->text + (content->truncated ? "\u2026" : "");
                        (*status)["message"] = fmt::format("Navigation completed: {}; the site asks for a login "
                                                           "(401, realm \"{}\"), which the browser does not give.{}",
                                                           url_text, now.login_realm, said);
                    }
                    co_return *status;
                }
            }
        }
        co_await mavo_base::runtime::sleep_for(committed ? 100ms : 50ms);
    }
}

Task<std::expected<std::string, std::string>> element_text(platform::AppHandle app, std::string ref) {
    // The reference is quoted as a JSON string, which is also a valid script literal, so quotes or
    // backslashes in it cannot end the string early. The guard for the page object comes first, as
    // getText belongs to it.
    co_return co_await run_text(
        app,
        text_script(page_object_guard() + fmt::format("const text = window.MAVO_BROWSER.getText({});", json_quote(ref)),
                    "text"),
        2000);
}

Task<std::expected<ContentCut, std::string>> page_content(platform::AppHandle app, std::size_t max_chars) {
    // The page cuts while it collects, so a huge page sends only what is kept.
    auto text = co_await run_text(
        app,
        text_script(page_object_guard() + fmt::format("const content = window.MAVO_BROWSER.getContent({});", max_chars),
                    "JSON.stringify(content)"),
        5000);
    if (!text) co_return std::unexpected(text.error());
    // Parsed without exceptions: bad text gives a discarded value, which is not an object and so
    // fails the test below. That test also checks the field types, since reading a wrong type
    // would throw.
    Value got = Value::parse(mavo_base::json::mend_lone_surrogates(*text), nullptr, false);
    if (!got.is_object() || !got.contains("text") || !got["text"].is_string() || !got.contains("total") ||
        !got["total"].is_number_unsigned())
        co_return std::unexpected("Failed to parse browser result: invalid content record");
    std::string kept = got["text"].get<std::string>();
    // Cut at `max_chars` characters, counted as code points (the page did;
    // this keeps the promise whatever it sent).
    std::size_t points = 0, cut = kept.size();
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a cut never
    // splits one. With max_chars 2 and characters of 1, 2 and 3 bytes, the third starts at byte 3
    // while points is 2, and the first 3 bytes are kept.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if ((static_cast<unsigned char>(kept[i]) & 0xC0) == 0x80) continue;
        if (points == max_chars) {
            cut = i;
            break;
        }
        ++points;
    }
    kept.resize(cut);
    ContentCut out;
    out.kept = points;
    // The page's total is not allowed below what was really received: 8 characters with a claimed
    // total of 5 give a total of 8, and truncated stays false.
    out.total = std::max<std::size_t>(points, got["total"].get<std::uint64_t>());
    out.truncated = out.total > out.kept;
    MAVO_LOG_INFO(kBrowserOperationsLog, "get_content returned {} chars (total={}, truncated={})", out.kept, out.total,
                  out.truncated);
    out.text = std::move(kept);
    co_return out;
}

Task<std::expected<std::string, std::string>> page_url(platform::AppHandle app) {
    // The view is asked first, which needs no script and works even if the page does not answer.
    // The script is the fallback when the view has no address; without a view, run_text reports
    // that.
    if (auto s = live_surface(app)) {
        // The view's address is the one being loaded before its page is there.
        if (auto loading = still_loading(*s)) co_return std::unexpected(*loading);
        auto op15 = [s](std::function<void(std::optional<std::string>)> d) { s->current_url(std::move(d)); };
        auto url = co_await await_surface<std::optional<std::string>>(op15);
        if (url) co_return *url;
    }
    co_return co_await run_text(app, text_script("", "window.location.href"), 2000);
}

Task<std::expected<std::string, std::string>> page_title(platform::AppHandle app) {
    co_return co_await run_text(app, text_script("", "document.title || ''"), 2000);
}

Task<std::expected<std::string, std::string>> eval_value(platform::AppHandle app, std::string expression) {
    // The expressions the tool reads through here are the page object's.
    co_return co_await run_text(app, text_script(page_object_guard() + "const value = " + expression + ";", "value"),
                                2000);
}

// Writes the options as a JSON object, which snapshot_records places in its script as an object
// literal. Each absent option becomes null: only a limit of 50 gives "limit":50 and null for the
// other four.
std::string snapshot_options(std::optional<std::uint64_t> limit, std::optional<std::string> selector,
                             std::optional<bool> include_urls, std::optional<std::uint64_t> max_text_len,
                             std::optional<bool> interactive_only) {
    auto num = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("null"); };
    auto flag = [](const std::optional<bool>& v) { return v ? std::string(*v ? "true" : "false") : "null"; };
    return fmt::format(R"({{"limit":{},"selector":{},"include_urls":{},"max_text_len":{},"interactive_only":{}}})",
                       num(limit), selector ? json_quote(*selector) : std::string("null"), flag(include_urls),
                       num(max_text_len), flag(interactive_only));
}

Task<std::expected<std::vector<ElementInfo>, std::string>> snapshot_records(platform::AppHandle app,
                                                                         std::string options) {
    if (!live_surface(app)) co_return std::unexpected(kNotInitialized);
    // Written out in full because snapshot has to be awaited. The doubled braces are fmt's way to
    // write a single one. The catch matters: it sends the failure back as marked text, which
    // run_text turns into an error at once, where silence would cost the whole 5 seconds.
    std::string script = fmt::format(R"JS(
        (async function() {{
            try {{
                {}
                const list = await window.MAVO_BROWSER.snapshot({});
                await window.__TARNEL_IPC__.invoke('browser_text_result', {{ requestId: __mavoRequestId, text: JSON.stringify(list) }});
            }} catch (e) {{
                await window.__TARNEL_IPC__.invoke('browser_text_result', {{ requestId: __mavoRequestId,
                    text: 'ERROR: ' + (e && e.message ? e.message : String(e)) }});
            }}
        }})();
        )JS",
                                     page_object_guard(), options);
    auto text = co_await run_text(app, std::move(script), 5000);
    if (!text) co_return std::unexpected(text.error());
    auto list = read_element_list_text(*text);
    if (!list) co_return std::unexpected("Failed to parse browser result: " + list.error());
    MAVO_LOG_INFO(kBrowserOperationsLog, "Snapshot returned {} elements", list->size());
    co_return std::move(*list);
}

Task<R> snapshot_elements(platform::AppHandle app, std::string options) {
    auto list = co_await snapshot_records(std::move(app), std::move(options));
    if (!list) co_return std::unexpected(list.error());
    co_return mavo_base::json::to_value(*list);
}

std::string snapshot_list_json(const std::vector<ElementInfo>& list) { return mavo_base::json::to_text(list); }

Task<R> wait_for_text(platform::AppHandle app, std::string text, std::uint32_t timeout_ms) {
    // Falls back to the document's own text when the page object is not there, so the wait works
    // on such pages too. The answer is the word "true" or "false", because wait_probe compares
    // text.
    std::string script = text_script(fmt::format("const needle = {}; const found = window.MAVO_BROWSER ? window.MAVO_BROWSER.hasText(needle) "
                                                 ": !!(document.body && document.body.innerText.includes(needle));",
                                                 json_quote(text)),
                                     "found ? 'true' : 'false'");
    co_return co_await wait_probe(app, text, std::move(script), timeout_ms, "text");
}

Task<R> wait_for_element(platform::AppHandle app, std::string selector, std::uint32_t timeout_ms) {
    // The selector is quoted once and used in both branches through the same {0}.
    std::string script =
        text_script(fmt::format("const found = window.MAVO_BROWSER ? window.MAVO_BROWSER.hasElement({0}) "
                                ": !!document.querySelector({0});",
                                json_quote(selector)),
                    "found ? 'true' : 'false'");
    co_return co_await wait_probe(app, selector, std::move(script), timeout_ms, "element");
}

// Polls the page until its document is complete, its address contains expected (if given) and,
// where required, differs from the previous one. Running out of time gives a record with ok false
// and the last state seen; errors are for a missing or gone view, an open dialog or an unreadable
// answer.
Task<R> wait_navigation(platform::AppHandle app, std::optional<std::uint32_t> timeout_ms,
                        std::optional<std::string> previous_url, std::optional<std::string> expected,
                        std::optional<bool> require_change) {
    auto start = Clock::now();
    auto limit = std::chrono::milliseconds(timeout_ms.value_or(10000));
    auto previous = previous_url ? previous_url : last_known_url();
    // The default depends on what is known: a previous address and no expected text means the
    // address must change, while an expected text is enough by itself. With neither, any complete
    // page will do.
    bool require = require_change.value_or(previous.has_value() && !expected.has_value());
    std::string script = text_script(
        fmt::format("const s = {{ url: window.location.href, title: document.title, readyState: "
                    "document.readyState, expectedUrlContains: {} }};",
                    expected ? json_quote(*expected) : std::string("null")),
        "JSON.stringify(s)");
    Value prev = previous ? Value(*previous) : Value(nullptr);
    // What is returned if no state could be read in time; each successful read replaces it.
    Value last{{"ok", false},          {"message", "Navigation timeout"}, {"url", nullptr},
               {"previousUrl", prev},  {"title", nullptr},                {"readyState", nullptr},
               {"urlChanged", false}};
    std::optional<std::string> loading_note;
    for (;;) {
        if (Clock::now() - start >= limit) break;
        auto s = live_surface(app);
        if (!s) co_return std::unexpected(kNotInitialized);
        auto text = co_await run_script(app, script, 500);
        if (!text) {
            // Not every failed read ends the wait. A dialog needs the user and a gone page cannot
            // recover, but a time-out or a page still loading is normal during a navigation and is
            // tried again.
            if (auto waiting = waiting_for_user(*s)) co_return std::unexpected(*waiting);
            // A page that is gone never navigates.
            if (auto gone = s->page_gone()) co_return std::unexpected(*gone);
        }
        // Told at the end if it stays so.
        loading_note = !text && still_loading(*s) ? std::optional(text.error()) : std::nullopt;
        // Unlike in wait_probe, a script error is not final: a document that is being replaced can
        // fail for a moment.
        if (text && text->starts_with("ERROR: ")) {
            MAVO_LOG_DEBUG(kBrowserOperationsLog, "Wait for navigation eval error while page is loading: {}", *text);
        } else if (text) {
            Value v = Value::parse(mavo_base::json::mend_lone_surrogates(*text), nullptr, false);
            if (v.is_discarded()) co_return std::unexpected("Failed to parse navigation state: invalid JSON");
            // A missing field or one of another type reads as absent, so odd but valid JSON counts
            // as a page not yet complete.
            auto get = [&](const char* k) {
                return v.is_object() && v.contains(k) && v[k].is_string() ? std::optional(v[k].get<std::string>())
                                                                          : std::nullopt;
            };
            auto url = get("url"), title = get("title"), ready = get("readyState");
            bool complete = ready == "complete";
            // False while either address is unknown.
            bool changed = url && previous && *url != *previous;
            bool matches = !expected || (url && url->find(*expected) != std::string::npos);
            bool done = complete && matches && (changed || !require);
            // Names the first condition not yet met. It is kept in last, so a time-out can end as
            // "Navigation timeout: Waiting for URL to change".
            std::string message = !complete  ? "Waiting for document readyState=complete"
                                  : !matches ? fmt::format("Waiting for URL to contain '{}'", *expected)
                                  : (require && !changed) ? "Waiting for URL to change"
                                                          : "Navigation completed";
            auto opt = [](const std::optional<std::string>& o) { return o ? Value(*o) : Value(nullptr); };
            last = Value{{"ok", done},      {"message", message},   {"url", opt(url)}, {"previousUrl", prev},
                         {"title", opt(title)}, {"readyState", opt(ready)}, {"urlChanged", changed}};
            if (done) {
                MAVO_LOG_INFO(kBrowserOperationsLog, "Wait for navigation completed: url={}, previous_url={}, url_changed={}",
                              url.value_or("None"), previous.value_or("None"), changed);
                // The remembered address has served its purpose; left in place, the next wait
                // would measure its change against a page two steps back.
                clear_last_known_url();
                co_return last;
            }
        }
        co_await mavo_base::runtime::sleep_for(100ms);
    }
    last["ok"] = false;
    // The loading text, if the last round left one, takes the place of the last state's message,
    // as it explains better why nothing could be read.
    last["message"] = "Navigation timeout: " + loading_note.value_or(last["message"].get<std::string>());
    MAVO_LOG_INFO(kBrowserOperationsLog, "Wait for navigation completed: timeout, url={}, previous_url={}, url_changed={}",
                  last["url"].dump(), prev.dump(), last["urlChanged"].dump());
    co_return last;
}

}  // namespace mavo_agent_lib::browser

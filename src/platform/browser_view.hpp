#pragma once
// The embedded browser's web view: a second WebKitWebView laid over the main
// view in the main window, with its own persistent profile. Pages it shows
// can reach nothing native except the result channel, and that only from an
// isolated script world that the pages' own scripts cannot see.
//
// Every operation may be called from any thread; the work runs on the GTK
// thread and `done` is called there once.

#include "src/platform/ipc.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mavo_agent_lib::platform {

// The script world of the page script and of every script the native side
// runs in the browser view.
inline constexpr std::string_view kBrowserScriptWorld = "tarnel-browser";
// The message handler of that world, through which scripts report results.
inline constexpr std::string_view kBrowserResultHandler = "tarnelResult";
// Where a hidden browser view sits, in logical pixels.
inline constexpr double kBrowserOffscreen = -10000.0;

struct BrowserViewOptions {
    std::string first_url;
    std::string user_agent;
    std::filesystem::path data_directory;
    std::string page_script;  // top frame, document start, isolated world
    std::string proxy;        // "scheme://host:port"; empty: no proxy
    // What the view answers the proxy's own challenges with; never sent to
    // a site that asks for credentials.
    std::string proxy_username, proxy_password;
    double x = kBrowserOffscreen, y = kBrowserOffscreen, width = 800, height = 600;
    // What a page that asks for a new window may load instead, in this view:
    // the address to load, or why it is refused. Unset: every one refused.
    std::function<std::expected<std::string, std::string>(const std::string&)> new_window_address;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

// Sizes of the main window; logical = physical / scale.
struct WindowMetrics {
    double scale_factor = 1.0;
    double physical_width = 0, physical_height = 0;
    Rect main_view;  // logical, relative to the client area
};

struct BrowserViewGeometry {
    WindowMetrics window;
    std::optional<Rect> browser;  // logical; none without a view
};

using Done = std::function<void(std::expected<void, std::string>)>;

// The view's latest navigation started by `load`, as the view's own load
// events report it.
struct NavigationState {
    enum class Phase { None, Requested, Started, Committed, Finished, Failed };
    std::uint64_t id = 0;  // counts the loads; 0: none yet
    Phase phase = Phase::None;
    std::string uri;       // the committed address (known from Committed on)
    std::string error;     // why it failed, in words for the agent
    std::string requested;  // the address `load` was given
    // The site answered the document with 401 (a login it asks for); its
    // realm, possibly empty. The load went on without credentials.
    bool login_asked = false;
    std::string login_realm;
    std::chrono::steady_clock::time_point requested_at{};
};

// How long a page that WebKit reports unresponsive is given before it is
// asked for a trivial answer (which it then gets kStuckPageGraceMs to give);
// only a page that fails both is stopped. On a loaded machine WebKit calls a
// slow but working page unresponsive now and then.
inline constexpr int kUnresponsiveGraceMs = 3000;
// A page that answers dialogs is alive even while it gives no other answer:
// each dialog answered starts a wait for an answer afresh, up to this long in
// all (a page that shows dialogs for ever is stopped all the same).
inline constexpr int kDialogLifeLimitMs = 30000;
// How long a page that has not answered a read (or a navigation) in its own
// time is given to answer a trivial script before its web process is
// stopped. Laying out a very large document holds the page for several
// seconds on a slow machine; a busy loop holds it for ever. Counted in the
// page's own time: time its web process waits for a processor on a busy
// machine is not counted, and the count starts afresh whenever its load
// advances or its work shows (kWorkingPageFreshPages).
inline constexpr int kStuckPageGraceMs = 8000;
// A page whose main thread keeps taking memory it never touched before (at
// least this many pages of it within kStuckPageGraceMs of its own time) is
// working: its parser builds a large document, or its layout lays it out. A
// script loop holds the thread without that. Such a page is never stopped; a
// trivial script that waits behind that work is waited for up to
// kWorkingPageWaitMs, then the page is left working and the caller is told
// it did not answer yet.
inline constexpr std::uint64_t kWorkingPageFreshPages = 256;
inline constexpr int kWorkingPageWaitMs = 120000;

class BrowserSurface {
public:
    virtual ~BrowserSurface() = default;
    // Receives every message the result world posts (its JSON value), on the
    // GTK thread.
    virtual void set_result_sink(std::function<void(const Value&)> sink) = 0;
    virtual void window_metrics(std::function<void(std::optional<WindowMetrics>)> done) = 0;
    virtual void create(BrowserViewOptions options, Done done) = 0;
    // Stops the view's web process and removes the view at once; a page that
    // is stuck (a busy loop, a pending script) does not hold it.
    virtual void close(Done done) = 0;
    // Whether a view exists, by our own bookkeeping (a closed view counts as
    // gone at once, whatever GTK still holds of it).
    virtual bool exists() const = 0;
    virtual void move(double x, double y, Done done) = 0;
    virtual void resize(double width, double height, Done done) = 0;
    virtual void load(std::string url, Done done) = 0;
    // Runs the script in the result world; its value is not read.
    virtual void evaluate(std::string script, Done done) = 0;
    virtual void current_url(std::function<void(std::optional<std::string>)> done) = 0;
    virtual void geometry(std::function<void(BrowserViewGeometry)> done) = 0;
    // The latest navigation started by `load` (any thread).
    virtual NavigationState navigation() const = 0;
    // Why the page's web process is gone (it crashed, was killed or was
    // stopped), in words for the agent; none while it is there. The next
    // `load` starts a new one.
    virtual std::optional<std::string> page_gone() const = 0;
    // Asks the page's web process for a trivial answer; without one within
    // `timeout_ms` of the page's own time (see kStuckPageGraceMs) the
    // process is stopped (the page is lost) and `done` gets false. True: the page answered (or there is no view or no web
    // process to ask).
    virtual void check_responsive(int timeout_ms, std::function<void(bool)> done) = 0;
    // The page's dialog shown to the user and not answered yet (the page
    // waits for it and answers nothing else meanwhile), in words for the
    // agent: its kind and text; none while no dialog waits (any thread).
    virtual std::optional<std::string> user_dialog() const = 0;
    // What happened in the view since the last call, in words for the agent:
    // dialogs dismissed, downloads refused, a page that was stopped.
    virtual std::vector<std::string> take_notices() = 0;
    // Whether the agent drives the view (from its first call until the
    // user's own commands take the view back): only then is a site's login
    // answered automatically (otherwise the user answers it in the view),
    // and only then are the view's notices kept for the agent.
    virtual void set_agent_driving(bool driving) = 0;
};

// The surface of the window behind an application handle, or null (tests,
// a handle without a window).
std::shared_ptr<BrowserSurface> browser_surface(const AppHandle& app);

}  // namespace mavo_agent_lib::platform

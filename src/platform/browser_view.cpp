#include "src/platform/browser_view.hpp"

#include "src/platform/browser_view_gtk.hpp"
#include "src/platform/webview.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "mavo_base/text/utf8.hpp"
#include "mavo_base/json/reader.hpp"
#include "mavo_base/log/log.hpp"

#include <fmt/format.h>

#include <libsoup/soup.h>

#include <unistd.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

namespace mavo_agent_lib::platform {

namespace {

constexpr const char* kPlatformBrowserViewLog = "mavo_agent_lib::platform::browser_view";

std::string world_name() { return std::string(kBrowserScriptWorld); }

// A page's own text in a notice: one line, at most 300 characters.
std::string quoted_excerpt(const char* text) {
    std::string out;
    std::size_t points = 0;
    for (const char* p = text ? text : ""; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if ((c & 0xC0) != 0x80 && ++points > 300) {
            out += "\u2026";
            break;
        }
        out += c == '\n' || c == '\r' || c == '\t' ? ' ' : static_cast<char>(c);
    }
    return "\"" + out + "\"";
}

// An address a page gave, for a notice: at most 200 characters.
std::string short_address(std::string_view address) {
    std::string out;
    std::size_t points = 0;
    for (char ch : address) {
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80 && ++points > 200) return out + "\u2026";
        out += ch;
    }
    return out;
}

// The host of an address, or the address itself when it has none.
std::string host_of(const std::string& address) {
    std::string host = address;
    if (GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr)) {
        if (const char* h = g_uri_get_host(uri)) host = h;
        g_uri_unref(uri);
    }
    return host;
}

// The realm of a "WWW-Authenticate" value (its first challenge's), or empty.
std::string realm_of(std::string_view challenge) {
    auto at = challenge.find("realm=");
    if (at == std::string_view::npos) return {};
    std::string_view rest = challenge.substr(at + 6);
    if (rest.starts_with('"')) {
        rest.remove_prefix(1);
        return std::string(rest.substr(0, rest.find('"')));
    }
    return std::string(rest.substr(0, rest.find_first_of(", ")));
}

// What the kernel tells of a web process's main thread.
struct WebProcessCounts {
    std::uint64_t waited = 0;  // time it waited for a processor while ready to run, in nanoseconds
    std::uint64_t faults = 0;  // pages of memory it touched for the first time (minor faults)
};

// The minor faults of a thread, from its "stat" (the tenth field), or none.
std::optional<std::uint64_t> minor_faults(const std::string& stat_path) {
    std::string line;
    if (!std::getline(std::ifstream(stat_path), line)) return std::nullopt;
    // The name (second field) may hold blanks and parentheses: the fields
    // after it are counted from its last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int i = 3; i < 10 && fields >> field; ++i) {
    }
    std::uint64_t faults = 0;
    if (!(fields >> faults)) return std::nullopt;
    return faults;
}

// The web processes started below this process (WebKit's, under its
// sandbox if there is one), each with its main thread's counts (see
// WebProcessCounts). Empty where the system does not tell.
std::map<int, WebProcessCounts> web_process_counts() {
    std::map<int, WebProcessCounts> out;
    std::vector<int> todo{static_cast<int>(::getpid())};
    std::set<int> seen;
    while (!todo.empty()) {
        const int pid = todo.back();
        todo.pop_back();
        if (!seen.insert(pid).second || seen.size() > 4096) continue;
        const std::string dir = "/proc/" + std::to_string(pid);
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
            std::ifstream children(task.path() / "children");
            for (int child; children >> child;) todo.push_back(child);
        }
        if (pid == ::getpid()) continue;
        std::string name;
        std::getline(std::ifstream(dir + "/comm"), name);
        // The kernel keeps 15 characters of a name.
        if (!name.starts_with("WebKitWebProces")) continue;
        std::uint64_t ran = 0, waited = 0;
        if (!(std::ifstream(dir + "/schedstat") >> ran >> waited)) continue;
        out[pid] = WebProcessCounts{waited, minor_faults(dir + "/task/" + std::to_string(pid) + "/stat").value_or(0)};
    }
    return out;
}

constexpr std::size_t kMaxNotices = 20;
constexpr const char* kProxyRefused = "proxy authentication failed (407)";
// Some proxies (tinyproxy among them) answer a wrong login with a server's
// 401 challenge in their own realm instead of another 407.
constexpr const char* kProxyRefused401 = "proxy authentication failed (401 from the proxy)";
constexpr const char* kStoppedText =
    "The page stopped responding; its web process was stopped (the page is gone, open it again to retry)";

}  // namespace

std::shared_ptr<BrowserSurface> browser_surface(const AppHandle& app) {
    return app.host() ? app.host()->browser_surface() : nullptr;
}

// All members are touched on the GTK thread only.
class GtkBrowserSurface final : public BrowserSurface, public std::enable_shared_from_this<GtkBrowserSurface> {
public:
    GtkBrowserSurface(GtkWidget* window, GtkWidget* overlay, GtkWidget* main_view)
        : window_(window), overlay_(overlay), main_view_(main_view) {
        g_signal_connect(overlay_, "get-child-position", G_CALLBACK(&GtkBrowserSurface::on_child_position), this);
    }

    void detach() {
        window_ = overlay_ = main_view_ = nullptr;
        view_ = nullptr;
        has_view_ = false;
    }

    void set_result_sink(std::function<void(const Value&)> sink) override {
        std::lock_guard lock(sink_mutex_);
        sink_ = std::move(sink);
    }

    void window_metrics(std::function<void(std::optional<WindowMetrics>)> done) override {
        post_to_main_thread([self = shared_from_this(), done = std::move(done)] { done(self->metrics()); });
    }

    void create(BrowserViewOptions options, Done done) override {
        post_to_main_thread([self = shared_from_this(), options = std::move(options), done = std::move(done)] {
            done(self->create_now(options));
        });
    }

    void close(Done done) override {
        post_to_main_thread([self = shared_from_this(), done = std::move(done)] {
            self->drop_view();
            done({});
        });
    }

    bool exists() const override { return has_view_.load(); }

    void move(double x, double y, Done done) override {
        post_to_main_thread([self = shared_from_this(), x, y, done = std::move(done)] {
            if (!self->view_) return done(std::unexpected("the browser view is gone"));
            self->place_.x = x;
            self->place_.y = y;
            gtk_widget_queue_resize(self->view_);
            done({});
        });
    }

    void resize(double width, double height, Done done) override {
        post_to_main_thread([self = shared_from_this(), width, height, done = std::move(done)] {
            if (!self->view_) return done(std::unexpected("the browser view is gone"));
            self->place_.width = std::max(1.0, width);
            self->place_.height = std::max(1.0, height);
            gtk_widget_queue_resize(self->view_);
            done({});
        });
    }

    void load(std::string url, Done done) override {
        post_to_main_thread([self = shared_from_this(), url = std::move(url), done = std::move(done)] {
            if (!self->view_) return done(std::unexpected("the browser view is gone"));
            self->start_load(url);
            done({});
        });
    }

    void evaluate(std::string script, Done done) override {
        post_to_main_thread([self = shared_from_this(), script = std::move(script), done = std::move(done)] {
            if (!self->view_) return done(std::unexpected("the browser view is gone"));
            // Without a web process the script would only fail later, and
            // the caller would wait out its whole time for nothing.
            if (auto gone = self->page_gone()) return done(std::unexpected(*gone));
            std::string world = world_name();
            // The answer comes back through the result channel; evaluation
            // errors are only logged (a wrapped script catches its own).
            webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(self->view_), script.c_str(), -1, world.c_str(),
                                                nullptr, nullptr, &GtkBrowserSurface::on_evaluated, nullptr);
            done({});
        });
    }

    void current_url(std::function<void(std::optional<std::string>)> done) override {
        post_to_main_thread([self = shared_from_this(), done = std::move(done)] {
            if (!self->view_) return done(std::nullopt);
            const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(self->view_));
            done(uri ? std::optional<std::string>(uri) : std::nullopt);
        });
    }

    void geometry(std::function<void(BrowserViewGeometry)> done) override {
        post_to_main_thread([self = shared_from_this(), done = std::move(done)] {
            BrowserViewGeometry g;
            if (auto m = self->metrics()) g.window = *m;
            if (self->view_) {
                // What GTK really gave the view once it is laid out (the
                // overlay does that on the next frame); before its first
                // layout the requested place is the only answer.
                g.browser = self->place_;
                GtkAllocation a;
                gtk_widget_get_allocation(self->view_, &a);
                int x = 0, y = 0;
                if (self->overlay_ && gtk_widget_get_mapped(self->view_) &&
                    gtk_widget_translate_coordinates(self->view_, self->overlay_, 0, 0, &x, &y))
                    g.browser = Rect{double(x), double(y), double(a.width), double(a.height)};
            }
            done(g);
        });
    }

    NavigationState navigation() const override {
        std::lock_guard lock(state_mutex_);
        return nav_;
    }

    std::optional<std::string> page_gone() const override {
        std::lock_guard lock(state_mutex_);
        if (page_gone_.empty()) return std::nullopt;
        return page_gone_;
    }

    void check_responsive(int timeout_ms, std::function<void(bool)> done) override {
        post_to_main_thread([self = shared_from_this(), timeout_ms, done = std::move(done)] {
            self->ping_now(timeout_ms, std::move(done));
        });
    }

    void set_agent_driving(bool driving) override { agent_driving_ = driving; }

    std::optional<std::string> user_dialog() const override {
        std::lock_guard lock(state_mutex_);
        if (waiting_dialogs_.empty()) return std::nullopt;
        return waiting_dialogs_.front().second;
    }

    std::vector<std::string> take_notices() override {
        std::lock_guard lock(state_mutex_);
        std::vector<std::string> out;
        for (auto& n : notices_)
            out.push_back(n.repeats > 1 ? fmt::format("{} (repeated {} times)", n.text, n.repeats) : n.text);
        if (dropped_notices_ > 0) out.push_back(fmt::format("({} more notices left out)", dropped_notices_));
        notices_.clear();
        dropped_notices_ = 0;
        return out;
    }

private:
    struct Notice {
        std::string text;
        std::size_t repeats = 1;
    };

    void set_page_gone(std::string why) {
        std::lock_guard lock(state_mutex_);
        page_gone_ = std::move(why);
    }

    void add_notice(std::string text) {
        MAVO_LOG_INFO(kPlatformBrowserViewLog, "Browser notice: {}", text);
        // What happens while the user browses is the user's own business,
        // not news for the agent's next call.
        if (!agent_driving_) return;
        std::lock_guard lock(state_mutex_);
        for (auto& n : notices_)
            if (n.text == text) {
                ++n.repeats;
                return;
            }
        if (notices_.size() >= kMaxNotices) {
            ++dropped_notices_;
            return;
        }
        notices_.push_back({std::move(text)});
    }

    // Fails the navigation in progress (if any) with a reason of ours.
    void fail_navigation(const std::string& reason) {
        std::lock_guard lock(state_mutex_);
        using P = NavigationState::Phase;
        if (nav_.phase == P::Requested || nav_.phase == P::Started || nav_.phase == P::Committed) {
            nav_.phase = P::Failed;
            nav_.error = reason;
        }
    }

    void start_load(const std::string& url) {
        {
            std::lock_guard lock(state_mutex_);
            ++nav_.id;
            nav_.phase = NavigationState::Phase::Requested;
            nav_.uri.clear();
            nav_.error.clear();
            nav_.requested = url;
            nav_.login_asked = false;
            nav_.login_realm.clear();
            nav_.requested_at = std::chrono::steady_clock::now();
            page_gone_.clear();  // a load starts a new web process
        }
        proxy_refused_ = false;
        proxy_401_unsure_ = false;
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), url.c_str());
    }

    // Forgets the view first (so nothing can reach it any more), then stops
    // its web process: a page in a busy loop or with a script pending would
    // otherwise keep the widget, and its process, alive.
    void drop_view() {
        has_view_ = false;
        GtkWidget* view = view_;
        view_ = nullptr;
        ++generation_;
        // A dialog of the closed view's page goes with it, unanswered.
        for (auto pending = user_dialogs_; GtkWidget* box : pending) gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
        fail_navigation("the browser view was closed");
        set_page_gone("");
        if (!view) return;
        g_signal_handlers_disconnect_by_data(view, this);
        if (ucm_) g_signal_handlers_disconnect_by_data(ucm_, this);
        if (context_) g_signal_handlers_disconnect_by_data(context_, this);
        ucm_ = nullptr;
        context_ = nullptr;
        webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view));
        if (overlay_ && gtk_widget_get_parent(view) == overlay_) gtk_container_remove(GTK_CONTAINER(overlay_), view);
    }

    // On the GTK thread: see `check_responsive`. The wait is counted in the
    // page's own time, not the wall clock's: time its web process waited
    // for a processor (a busy machine) does not count, and any sign of
    // progress (its load advancing, a load event, a dialog answered, within
    // kDialogLifeLimitMs in all; its memory growing, within
    // kWorkingPageWaitMs) starts the count afresh. A page in a busy loop
    // runs, or sleeps, through the whole wait and is stopped; a large page
    // that a busy machine parses and lays out slowly is waited for.
    void ping_now(int timeout_ms, std::function<void(bool)> done) {
        if (!view_ || page_gone() || !user_dialogs_.empty()) return done(true);
        using Clock = std::chrono::steady_clock;
        struct Ping {
            bool finished = false;
            std::uint64_t generation = 0;
            std::uint64_t dialogs = 0;  // the surface's count when the wait (re)started
            Clock::time_point started, tick;
            std::chrono::nanoseconds own{0};  // the page's own time since its last progress
            std::chrono::milliseconds limit{0};
            double load_progress = 0;
            std::uint64_t load_events = 0;
            std::map<int, WebProcessCounts> counts;  // per web process, at the last tick
            std::uint64_t fresh_pages = 0;           // touched since the count (re)started
            std::function<void(bool)> done;
            std::weak_ptr<GtkBrowserSurface> surface;
        };
        auto ping = std::make_shared<Ping>();
        ping->generation = generation_;
        ping->dialogs = dialogs_answered_;
        ping->started = ping->tick = Clock::now();
        ping->limit = std::chrono::milliseconds(std::max(1, timeout_ms));
        ping->load_progress = webkit_web_view_get_estimated_load_progress(WEBKIT_WEB_VIEW(view_));
        ping->load_events = load_events_;
        ping->counts = browser_web_process_counts();
        ping->done = std::move(done);
        ping->surface = weak_from_this();
        std::string world = world_name();
        webkit_web_view_evaluate_javascript(
            WEBKIT_WEB_VIEW(view_), "0", -1, world.c_str(), nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<Ping>> held(static_cast<std::shared_ptr<Ping>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (value) g_object_unref(value);
                const bool failed = error != nullptr;
                if (error) g_error_free(error);
                auto& p = **held;
                if (p.finished) return;
                p.finished = true;
                // A script that failed because the page was stopped meanwhile
                // (by the view's own unresponsive check) is no answer.
                auto s = p.surface.lock();
                p.done(!(failed && s && s->page_gone()));
            },
            new std::shared_ptr<Ping>(ping));
        // Kept until the wait ends (the source is removed then).
        auto* held = new std::shared_ptr<Ping>(ping);
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(std::min(250, std::max(1, timeout_ms))),
            +[](gpointer data) -> gboolean {
                auto& p = **static_cast<std::shared_ptr<Ping>*>(data);
                if (p.finished) return G_SOURCE_REMOVE;
                auto s = p.surface.lock();
                const bool current = s && s->view_ && s->generation_ == p.generation;
                if (!current) {
                    p.finished = true;
                    p.done(false);
                    return G_SOURCE_REMOVE;
                }
                const auto now = Clock::now();
                const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - p.tick);
                p.tick = now;
                // The longest any of the view's web processes waited for a
                // processor since the last tick: the page's own process is
                // the one that waits when the machine is busy.
                auto counts = s->browser_web_process_counts();
                std::uint64_t waited = 0, fresh = 0;
                for (const auto& [pid, c] : counts)
                    if (auto before = p.counts.find(pid); before != p.counts.end()) {
                        if (c.waited > before->second.waited)
                            waited = std::max(waited, c.waited - before->second.waited);
                        if (c.faults > before->second.faults) fresh += c.faults - before->second.faults;
                    }
                p.counts = std::move(counts);
                p.fresh_pages += fresh;
                p.own += elapsed - std::min(elapsed, std::chrono::nanoseconds(waited));
                const double progress = webkit_web_view_get_estimated_load_progress(WEBKIT_WEB_VIEW(s->view_));
                const bool dialog = s->dialogs_answered_ != p.dialogs &&
                                    now - p.started < std::chrono::milliseconds(kDialogLifeLimitMs);
                // A page waiting for its user to answer a dialog is alive.
                if (!s->user_dialogs_.empty()) {
                    p.finished = true;
                    p.done(true);
                    return G_SOURCE_REMOVE;
                }
                if (progress != p.load_progress || s->load_events_ != p.load_events || dialog) {
                    p.load_progress = progress;
                    p.load_events = s->load_events_;
                    p.dialogs = s->dialogs_answered_;
                    p.own = std::chrono::nanoseconds(0);
                    p.fresh_pages = 0;
                }
                // The page's main thread taking memory it never touched
                // before: the parser building a large document, the layout
                // of it. A script loop holds the thread without that. The
                // answer waits behind such work and is waited for, up to
                // kWorkingPageWaitMs; past it the page is left working, and
                // the caller hears it did not answer yet.
                if (p.fresh_pages >= kWorkingPageFreshPages) {
                    if (now - p.started >= std::chrono::milliseconds(kWorkingPageWaitMs)) {
                        p.finished = true;
                        MAVO_LOG_INFO(kPlatformBrowserViewLog, "Browser page still working after {} ms; left working",
                                      kWorkingPageWaitMs);
                        p.done(true);
                        return G_SOURCE_REMOVE;
                    }
                    p.own = std::chrono::nanoseconds(0);
                    p.fresh_pages = 0;
                }
                if (p.own < p.limit) return G_SOURCE_CONTINUE;
                p.finished = true;
                MAVO_LOG_WARN(kPlatformBrowserViewLog, "Browser page gave no answer in {} ms of its own time ({} ms in all)",
                              p.limit.count(),
                              std::chrono::duration_cast<std::chrono::milliseconds>(now - p.started).count());
                s->stop_stuck_page();
                p.done(false);
                return G_SOURCE_REMOVE;
            },
            held, +[](gpointer data) { delete static_cast<std::shared_ptr<Ping>*>(data); });
    }

    // The view's own web processes: those below this process that were not
    // there before the view was made (the main view's are).
    std::map<int, WebProcessCounts> browser_web_process_counts() const {
        auto all = web_process_counts();
        for (int pid : other_web_processes_) all.erase(pid);
        return all;
    }

    void stop_stuck_page() {
        if (!view_) return;
        MAVO_LOG_WARN(kPlatformBrowserViewLog, "Browser page not responding: stopping its web process");
        fail_navigation(kStoppedText);
        add_notice(kStoppedText);
        set_page_gone(kStoppedText);
        webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view_));
    }

    static void on_responsive_changed(GObject* object, GParamSpec*, gpointer data) {
        auto* self = static_cast<GtkBrowserSurface*>(data);
        if (GTK_WIDGET(object) != self->view_ || webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(object)))
            return;
        // Given a few seconds: a page that comes back is left alone. One
        // still called unresponsive then must also fail to answer a trivial
        // script in its own time before it is stopped: WebKit's own call
        // comes after a few seconds without an answer, which a working page
        // on a busy machine can take.
        if (self->unresponsive_check_) return;
        self->unresponsive_check_ = true;
        struct Check {
            std::weak_ptr<GtkBrowserSurface> surface;
            std::uint64_t generation;
        };
        auto* check = new Check{self->weak_from_this(), self->generation_};
        g_timeout_add(kUnresponsiveGraceMs, +[](gpointer d) -> gboolean {
            std::unique_ptr<Check> c(static_cast<Check*>(d));
            auto s = c->surface.lock();
            if (!s) return G_SOURCE_REMOVE;
            if (!s->view_ || s->generation_ != c->generation ||
                webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(s->view_))) {
                s->unresponsive_check_ = false;
                return G_SOURCE_REMOVE;
            }
            MAVO_LOG_INFO(kPlatformBrowserViewLog, "Browser page called unresponsive for a while: asking it for an answer");
            std::weak_ptr<GtkBrowserSurface> weak = s;
            s->ping_now(kStuckPageGraceMs, [weak](bool) {
                if (auto again = weak.lock()) again->unresponsive_check_ = false;
            });
            return G_SOURCE_REMOVE;
        }, check);
    }

    static void on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* self = static_cast<GtkBrowserSurface*>(data);
        if (GTK_WIDGET(view) != self->view_ || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        std::string text = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                               ? "The page used too much memory; its web process was stopped"
                               : "The page's web process crashed";
        self->fail_navigation(text);
        self->add_notice(text);
        self->set_page_gone(text + " (the page is gone, open it again to retry)");
    }

    static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
        auto* self = static_cast<GtkBrowserSurface*>(data);
        if (GTK_WIDGET(view) != self->view_) return TRUE;
        // The user's own browsing: the user answers, in a box of ours (so
        // the page is known to be waiting for the user, not stuck).
        if (!self->agent_driving_ && self->window_) {
            self->ask_user(dialog);
            return TRUE;
        }
        // Nobody is there to answer a dialog of a page the agent drives, and
        // an open one stops the page: each is answered at once, the way a
        // user who does not want it would, and the agent is told.
        ++self->dialogs_answered_;
        std::string text = quoted_excerpt(webkit_script_dialog_get_message(dialog));
        switch (webkit_script_dialog_get_dialog_type(dialog)) {
            case WEBKIT_SCRIPT_DIALOG_ALERT: self->add_notice("The page showed an alert (dismissed): " + text); break;
            case WEBKIT_SCRIPT_DIALOG_CONFIRM:
                webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
                self->add_notice("The page asked to confirm (answered Cancel): " + text);
                break;
            case WEBKIT_SCRIPT_DIALOG_PROMPT:
                self->add_notice("The page asked for input (answered Cancel): " + text);
                break;
            case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
                self->add_notice("The page asked before being left; it was left");
                break;
        }
        return TRUE;
    }

    // A page's dialog shown to the user, who answers it when they like; the
    // page waits meanwhile and is not taken for stuck.
    struct UserDialog {
        std::weak_ptr<GtkBrowserSurface> surface;
        WebKitScriptDialog* dialog;  // held until answered
        GtkWidget* entry = nullptr;  // a prompt's
    };

    void ask_user(WebKitScriptDialog* dialog) {
        const auto type = webkit_script_dialog_get_dialog_type(dialog);
        // The page's words and address, with their direction controls shown
        // as marks: the page wrote them, and they must not read as another text.
        const char* message = webkit_script_dialog_get_message(dialog);
        const std::string shown_message = mavo_base::text::show_bidi_controls(message ? message : "");
        GtkWidget* box = gtk_message_dialog_new(
            GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT,
            type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
            type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM ? "Leave this page? Changes you made may not be saved."
                                                               : shown_message.c_str());
        const char* uri = view_ ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_)) : nullptr;
        gtk_window_set_title(GTK_WINDOW(box), mavo_base::text::show_bidi_controls(uri ? uri : "").c_str());
        auto* held = new UserDialog{weak_from_this(), webkit_script_dialog_ref(dialog)};
        switch (type) {
            case WEBKIT_SCRIPT_DIALOG_ALERT: gtk_dialog_add_button(GTK_DIALOG(box), "_OK", GTK_RESPONSE_OK); break;
            case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                gtk_dialog_add_button(GTK_DIALOG(box), "_Stay", GTK_RESPONSE_CANCEL);
                gtk_dialog_add_button(GTK_DIALOG(box), "_Leave", GTK_RESPONSE_OK);
                break;
            case WEBKIT_SCRIPT_DIALOG_PROMPT: {
                held->entry = gtk_entry_new();
                const char* initial = webkit_script_dialog_prompt_get_default_text(dialog);
                gtk_entry_set_text(GTK_ENTRY(held->entry), initial ? initial : "");
                gtk_entry_set_activates_default(GTK_ENTRY(held->entry), TRUE);
                gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), held->entry,
                                 FALSE, FALSE, 0);
                [[fallthrough]];
            }
            default:
                gtk_dialog_add_button(GTK_DIALOG(box), "_Cancel", GTK_RESPONSE_CANCEL);
                gtk_dialog_add_button(GTK_DIALOG(box), "_OK", GTK_RESPONSE_OK);
        }
        gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
        g_signal_connect_data(box, "response", G_CALLBACK(&GtkBrowserSurface::on_user_answer), held,
                              +[](gpointer d, GClosure*) { delete static_cast<UserDialog*>(d); }, GConnectFlags(0));
        user_dialogs_.push_back(box);
        {
            const char* kind = type == WEBKIT_SCRIPT_DIALOG_ALERT     ? "an alert"
                               : type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? "a confirm"
                               : type == WEBKIT_SCRIPT_DIALOG_PROMPT  ? "a prompt"
                                                                      : "a question before leaving the page";
            std::string what = type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM
                                   ? std::string(kind)
                                   : std::string(kind) + " " + quoted_excerpt(message);
            std::lock_guard lock(state_mutex_);
            waiting_dialogs_.emplace_back(box, std::move(what));
        }
        gtk_widget_show_all(box);
    }

    static void on_user_answer(GtkDialog* box, gint response, gpointer data) {
        auto* held = static_cast<UserDialog*>(data);
        if (!held->dialog) return;
        const bool yes = response == GTK_RESPONSE_OK;
        switch (webkit_script_dialog_get_dialog_type(held->dialog)) {
            case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                webkit_script_dialog_confirm_set_confirmed(held->dialog, yes);
                break;
            case WEBKIT_SCRIPT_DIALOG_PROMPT:
                if (yes) webkit_script_dialog_prompt_set_text(held->dialog, gtk_entry_get_text(GTK_ENTRY(held->entry)));
                break;
            default: break;
        }
        WebKitScriptDialog* dialog = held->dialog;
        held->dialog = nullptr;
        webkit_script_dialog_close(dialog);
        webkit_script_dialog_unref(dialog);
        if (auto s = held->surface.lock()) {
            std::erase(s->user_dialogs_, GTK_WIDGET(box));
            {
                std::lock_guard lock(s->state_mutex_);
                std::erase_if(s->waiting_dialogs_, [box](const auto& w) { return w.first == GTK_WIDGET(box); });
            }
            ++s->load_events_;  // the page goes on: progress for a wait
        }
        gtk_widget_destroy(GTK_WIDGET(box));
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<GtkBrowserSurface*>(data);
        if (GTK_WIDGET(view) != self->view_) return;
        using P = NavigationState::Phase;
        ++self->load_events_;
        std::lock_guard lock(self->state_mutex_);
        auto& n = self->nav_;
        switch (event) {
            case WEBKIT_LOAD_STARTED:
                if (n.phase == P::Requested) n.phase = P::Started;
                break;
            case WEBKIT_LOAD_COMMITTED:
                if (n.phase == P::Started) {
                    n.phase = P::Committed;
                    const char* uri = webkit_web_view_get_uri(view);
                    n.uri = uri ? uri : "";
                }
                break;
            case WEBKIT_LOAD_FINISHED:
                if (n.phase == P::Committed) n.phase = P::Finished;
                break;
            default: break;
        }
    }

    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                   gpointer data) {
        auto* self = static_cast<GtkBrowserSurface*>(data);
        if (GTK_WIDGET(view) != self->view_) return FALSE;
        const std::string uri = failing_uri ? failing_uri : "";
        const std::string cause = error && error->message && *error->message ? error->message : "the page failed to load";
        MAVO_LOG_INFO(kPlatformBrowserViewLog, "Browser load failed: {}: {}", uri, cause);
        // A load replaced by a newer one is not a failure of that one.
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
        using P = NavigationState::Phase;
        std::lock_guard lock(self->state_mutex_);
        auto& n = self->nav_;
        // Before its start was reported too (a refused connection can fail
        // the load before the view ever says it started), but then only a
        // network failure of its own address: the load it replaced (a
        // refused download of the same address among them) can still
        // report its end.
        auto same_address = [](std::string_view x, std::string_view y) {
            if (x.ends_with('/')) x.remove_suffix(1);
            if (y.ends_with('/')) y.remove_suffix(1);
            return x == y;
        };
        const bool early = n.phase == P::Requested && same_address(uri, n.requested) && error &&
                           error->domain != WEBKIT_POLICY_ERROR;
        if (early || n.phase == P::Started || n.phase == P::Committed) {
            const bool ours = n.phase != P::Committed;
            n.phase = P::Failed;
            n.error = uri.empty() ? cause : uri + ": " + cause;
            // The view's own error page would be taken for the page asked
            // for (its address is the failed one); the agent has the reason,
            // and the view keeps what it showed.
            if (ours) return TRUE;
        }
        return FALSE;
    }

    // Responses the view cannot show would become downloads; the view never
    // saves a file, so they are refused and the agent hears why.
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<GtkBrowserSurface*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE || GTK_WIDGET(view) != self->view_) return FALSE;
        auto* d = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIResponse* response = webkit_response_policy_decision_get_response(d);
        const bool main = webkit_response_policy_decision_is_main_frame_main_resource(d);
        const char* uri_c = webkit_uri_response_get_uri(response);
        std::string uri = uri_c ? uri_c : "";
        const char* mime_c = webkit_uri_response_get_mime_type(response);
        std::string mime = mime_c && *mime_c ? mime_c : "unknown";
        bool attachment = false;
        if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
            char* disposition = nullptr;
            if (soup_message_headers_get_content_disposition(headers, &disposition, nullptr) && disposition)
                attachment = g_ascii_strcasecmp(disposition, "attachment") == 0;
            g_free(disposition);
        }
        // A 401 in the proxy's realm through the proxy: a proxy that carries
        // a site's answer adds itself to its "Via" header, so an answer
        // without one is the proxy's own, turning our login down. Its page
        // is not shown in place of the page before.
        if (webkit_uri_response_get_status_code(response) == 401 && self->proxy_401_unsure_) {
            self->proxy_401_unsure_ = false;
            SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
            if (!headers || !soup_message_headers_get_list(headers, "Via")) {
                webkit_policy_decision_ignore(decision);
                self->proxy_refused_ = true;
                self->fail_navigation(kProxyRefused401);
                self->add_notice(std::string("The proxy refused the login: ") + kProxyRefused401);
                return TRUE;
            }
            // The site's own: as any site that asks for a login.
            if (self->agent_driving_) {
                std::string realm;
                if (const char* challenge = soup_message_headers_get_list(headers, "WWW-Authenticate"))
                    realm = realm_of(challenge);
                self->add_notice(fmt::format("The site asks for a login (401, realm \"{}\") at {}; the page went on "
                                             "without one",
                                             realm, host_of(uri)));
            }
        }
        if (main && webkit_uri_response_get_status_code(response) == 401 && self->proxy_refused_) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // A site's login page (the answer it gives without credentials) is
        // shown, and the navigation says the site asks for a login.
        if (main && webkit_uri_response_get_status_code(response) == 401) {
            std::string realm;
            if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response))
                if (const char* challenge = soup_message_headers_get_list(headers, "WWW-Authenticate"))
                    realm = realm_of(challenge);
            std::lock_guard lock(self->state_mutex_);
            using P = NavigationState::Phase;
            if (self->nav_.phase == P::Requested || self->nav_.phase == P::Started) {
                self->nav_.login_asked = true;
                self->nav_.login_realm = realm;
            }
        }
        if (main && webkit_uri_response_get_status_code(response) == 407) {
            webkit_policy_decision_ignore(decision);
            self->fail_navigation(kProxyRefused);
            self->add_notice(std::string("The proxy refused the login: ") + kProxyRefused);
            return TRUE;
        }
        const bool supported = webkit_response_policy_decision_is_mime_type_supported(d);
        if (!attachment && supported) return FALSE;
        webkit_policy_decision_ignore(decision);
        if (main) {
            std::string reason =
                attachment ? fmt::format("{} is a download (attachment); downloads the user did not start are refused",
                                         uri)
                           : fmt::format("{} cannot be displayed in the browser (content type {})", uri, mime);
            self->fail_navigation(reason);
            self->add_notice(attachment ? "A download the user did not start was refused: " + uri : reason);
        } else {
            self->add_notice("A download the user did not start was refused: " + uri);
        }
        return TRUE;
    }

    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
        auto* self = static_cast<GtkBrowserSurface*>(data);
        WebKitURIRequest* request = webkit_download_get_request(download);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        self->add_notice(std::string("A download the user did not start was refused: ") + (uri ? uri : "(unknown)"));
        // Refused before it has a destination: nothing is ever written.
        g_signal_connect(download, "decide-destination", G_CALLBACK(+[](WebKitDownload* d, gchar*, gpointer) -> gboolean {
                             webkit_download_cancel(d);
                             return TRUE;
                         }),
                         nullptr);
        webkit_download_cancel(download);
    }

    static gboolean on_authenticate(WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer data) {
        auto* self = static_cast<GtkBrowserSurface*>(data);
        if (GTK_WIDGET(view) != self->view_) return FALSE;
        const char* realm_c = webkit_authentication_request_get_realm(request);
        std::string realm = realm_c ? realm_c : "";
        if (!webkit_authentication_request_is_for_proxy(request)) {
            // A site's own challenge is the page's business: the proxy's
            // credentials are never offered to it. A challenge in the realm
            // the proxy itself asked in is the proxy turning our login down.
            // A site the view reaches directly (loopback, which the proxy
            // never carries) is never the proxy, whatever its realm.
            const char* site_host = webkit_authentication_request_get_host(request);
            const std::string_view direct_host = site_host ? site_host : "";
            const bool direct = direct_host == "localhost" || direct_host == "127.0.0.1" || direct_host == "::1" ||
                                direct_host == "[::1]";
            // Which of the two asks is told by the answer's source, seen in
            // its head: the load goes on without credentials, and the
            // response's policy decides (see `on_decide_policy`).
            if (!direct && !self->proxy_username_.empty() && self->proxy_realm_ && *self->proxy_realm_ == realm) {
                self->proxy_401_unsure_ = true;
                webkit_authentication_request_authenticate(request, nullptr);
                return TRUE;
            }
            // The user's own browsing: the user may log in, in the view.
            if (!self->agent_driving_) return FALSE;
            // The agent has no login to give, and a login box would hold
            // the load (and stay over the view): the site's own answer
            // without credentials is taken, and the agent is told.
            const char* host = webkit_authentication_request_get_host(request);
            self->add_notice(fmt::format("The site asks for a login (401, realm \"{}\") at {}; the page went on "
                                         "without one",
                                         realm, host ? host : ""));
            webkit_authentication_request_authenticate(request, nullptr);
            return TRUE;
        }
        self->proxy_realm_ = realm;
        if (webkit_authentication_request_is_retry(request) || self->proxy_username_.empty()) {
            webkit_authentication_request_cancel(request);
            self->fail_navigation(kProxyRefused);
            self->add_notice(std::string("The proxy refused the login: ") + kProxyRefused);
            return TRUE;
        }
        WebKitCredential* credential = webkit_credential_new(self->proxy_username_.c_str(), self->proxy_password_.c_str(),
                                                             WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
        webkit_authentication_request_authenticate(request, credential);
        webkit_credential_free(credential);
        return TRUE;
    }

    std::optional<WindowMetrics> metrics() const {
        if (!window_ || !main_view_) return std::nullopt;
        WindowMetrics m;
        m.scale_factor = gtk_widget_get_scale_factor(window_);
        GtkAllocation a;
        gtk_widget_get_allocation(main_view_, &a);
        m.main_view = Rect{double(a.x), double(a.y), double(a.width), double(a.height)};
        m.physical_width = a.width * m.scale_factor;
        m.physical_height = a.height * m.scale_factor;
        return m;
    }

    std::expected<void, std::string> create_now(const BrowserViewOptions& o) {
        if (!overlay_) return std::unexpected("the main window is gone");
        if (view_) return {};
        other_web_processes_.clear();
        for (const auto& [pid, counts] : web_process_counts()) other_web_processes_.insert(pid);
        keep_web_data_private(o.data_directory, true);
        std::string data_dir = o.data_directory.string();
        std::string cache_dir = web_cache_directory(o.data_directory).string();
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        g_signal_connect(context, "download-started", G_CALLBACK(&GtkBrowserSurface::on_download_started), this);
        if (!o.proxy.empty()) {
            // The loopback addresses stay direct: the local file server is
            // there, and a proxy elsewhere cannot reach it.
            const char* ignore[] = {"localhost", "127.0.0.1", "::1", nullptr};
            WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(o.proxy.c_str(), ignore);
            webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
            webkit_network_proxy_settings_free(proxy);
        } else {
            webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
        }
        WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data);
        std::string cookie_file = (o.data_directory / "cookies.sqlite").string();
        webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(),
                                                     WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

        // Only the isolated world gets a handler: the pages' own scripts see
        // no message handler at all, so they can neither call commands nor
        // forge results.
        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        std::string world = world_name();
        std::string handler(kBrowserResultHandler);
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler.c_str(), world.c_str());
        std::string signal = "script-message-with-reply-received::" + handler;
        g_signal_connect(ucm, signal.c_str(), G_CALLBACK(&GtkBrowserSurface::on_result_message), this);
        WebKitUserScript* script = webkit_user_script_new_for_world(
            o.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            world.c_str(), nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);

        GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                  "user-content-manager", ucm, nullptr));
        g_object_unref(ucm);
        g_object_unref(context);
        WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
        webkit_settings_set_user_agent(settings, o.user_agent.c_str());
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        // A page that asks for a new window gets its address in this view.
        g_signal_connect(view, "create", G_CALLBACK(&GtkBrowserSurface::on_create_window), this);
        g_signal_connect(view, "script-dialog", G_CALLBACK(&GtkBrowserSurface::on_script_dialog), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(&GtkBrowserSurface::on_load_changed), this);
        g_signal_connect(view, "load-failed", G_CALLBACK(&GtkBrowserSurface::on_load_failed), this);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkBrowserSurface::on_decide_policy), this);
        g_signal_connect(view, "authenticate", G_CALLBACK(&GtkBrowserSurface::on_authenticate), this);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkBrowserSurface::on_process_terminated), this);
        g_signal_connect(view, "notify::is-web-process-responsive",
                         G_CALLBACK(&GtkBrowserSurface::on_responsive_changed), this);
        proxy_username_ = o.proxy_username;
        proxy_password_ = o.proxy_password;
        proxy_realm_.reset();
        new_window_address_ = o.new_window_address;
        ucm_ = ucm;
        context_ = context;

        place_ = Rect{o.x, o.y, std::max(1.0, o.width), std::max(1.0, o.height)};
        // The overlay asks us for the child's rectangle; with any alignment
        // but FILL, GTK then shrinks the allocation to the view's natural
        // size (a few pixels for a web view), so the view would never take
        // the size asked for.
        gtk_widget_set_halign(view, GTK_ALIGN_FILL);
        gtk_widget_set_valign(view, GTK_ALIGN_FILL);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), view);
        gtk_widget_show(view);
        view_ = view;
        ++generation_;
        has_view_ = true;
        start_load(o.first_url);
        g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                             auto* self = static_cast<GtkBrowserSurface*>(data);
                             if (self->view_ != w) return;
                             self->view_ = nullptr;
                             self->has_view_ = false;
                         }),
                         this);
        return {};
    }

    static gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* rect, gpointer data) {
        auto* self = static_cast<GtkBrowserSurface*>(data);
        if (child != self->view_) return FALSE;
        rect->x = static_cast<int>(std::lround(self->place_.x));
        rect->y = static_cast<int>(std::lround(self->place_.y));
        rect->width = static_cast<int>(std::lround(self->place_.width));
        rect->height = static_cast<int>(std::lround(self->place_.height));
        return TRUE;
    }

    static void on_evaluated(GObject* view, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value) g_object_unref(value);
        if (error) {
            MAVO_LOG_DEBUG(kPlatformBrowserViewLog, "browser script failed: {}", error->message);
            g_error_free(error);
        }
    }

    // A page that asks for a new window gets its address in this view, but
    // only an http or https one that passes the checks of an open: a page
    // must never bring a local file, a directory listing or an internal page
    // into the view (WebKit refuses those to the page itself).
    static GtkWidget* on_create_window(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
        auto* self = static_cast<GtkBrowserSurface*>(data);
        if (GTK_WIDGET(view) != self->view_) return nullptr;
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        const std::string address = uri ? uri : "";
        if (address.empty() || g_ascii_strncasecmp(address.c_str(), "javascript:", 11) == 0) return nullptr;
        auto checked = self->new_window_address_ ? self->new_window_address_(address)
                                                 : std::expected<std::string, std::string>(
                                                       std::unexpected("no address may be opened from a page"));
        if (!checked) {
            self->add_notice(fmt::format("The page asked for a new window at {}; refused: {}", short_address(address),
                                         checked.error()));
            return nullptr;
        }
        self->add_notice(fmt::format("The page asked for a new window at {}; it was opened in this view",
                                     short_address(address)));
        webkit_web_view_load_uri(view, checked->c_str());
        return nullptr;
    }

    static gboolean on_result_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* self = static_cast<GtkBrowserSurface*>(data);
        Value parsed;
        if (gchar* json = jsc_value_to_json(message, 0)) {
            // A page's text may hold half of a UTF-16 pair: read as U+FFFD.
            parsed = Value::parse(mavo_base::json::mend_lone_surrogates(json), nullptr, false);
            g_free(json);
        }
        // Answered here, on the GTK thread, with a value of the message's own
        // context.
        JSCValue* null_value = jsc_value_new_null(jsc_value_get_context(message));
        webkit_script_message_reply_return_value(reply, null_value);
        g_object_unref(null_value);
        std::function<void(const Value&)> sink;
        {
            std::lock_guard lock(self->sink_mutex_);
            sink = self->sink_;
        }
        if (sink && !parsed.is_discarded()) sink(parsed);
        return TRUE;
    }

    GtkWidget* window_;
    GtkWidget* overlay_;
    GtkWidget* main_view_;
    GtkWidget* view_ = nullptr;
    WebKitUserContentManager* ucm_ = nullptr;  // the view's; not owned
    WebKitWebContext* context_ = nullptr;      // the view's; not owned
    std::uint64_t generation_ = 0;             // counts the views made and dropped
    std::uint64_t dialogs_answered_ = 0;       // by the view's pages, ever
    bool unresponsive_check_ = false;          // one runs for WebKit's call
    std::uint64_t load_events_ = 0;            // reported by the view's pages, ever
    std::vector<GtkWidget*> user_dialogs_;     // the page's dialogs the user has not answered yet
    std::set<int> other_web_processes_;        // there before the view was made
    std::atomic<bool> has_view_{false};
    std::string proxy_username_, proxy_password_;
    std::optional<std::string> proxy_realm_;  // of the proxy's own challenge to this view
    bool proxy_refused_ = false;              // the proxy turned the login of this load down
    bool proxy_401_unsure_ = false;           // a 401 in the proxy's realm is on its way
    std::function<std::expected<std::string, std::string>(const std::string&)> new_window_address_;
    std::atomic<bool> agent_driving_{false};
    mutable std::mutex state_mutex_;  // the navigation and the notices
    NavigationState nav_;
    std::string page_gone_;  // why the page's web process is gone; empty: it is there
    std::deque<Notice> notices_;
    // The dialogs of `user_dialogs_`, in words for the agent.
    std::vector<std::pair<GtkWidget*, std::string>> waiting_dialogs_;
    std::size_t dropped_notices_ = 0;
    Rect place_;
    std::mutex sink_mutex_;
    std::function<void(const Value&)> sink_;
};

std::shared_ptr<BrowserSurface> make_gtk_browser_surface(void* window, void* overlay, void* main_view) {
    return std::make_shared<GtkBrowserSurface>(static_cast<GtkWidget*>(window), static_cast<GtkWidget*>(overlay),
                                               static_cast<GtkWidget*>(main_view));
}

void detach_gtk_browser_surface(const std::shared_ptr<BrowserSurface>& surface) {
    if (auto* s = dynamic_cast<GtkBrowserSurface*>(surface.get())) s->detach();
}

}  // namespace mavo_agent_lib::platform

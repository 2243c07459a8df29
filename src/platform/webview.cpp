#include "src/platform/webview.hpp"

#include "src/platform/global_scripts.hpp"
#include "src/platform/window_icon.hpp"

#include "src/platform/browser_view_gtk.hpp"
#include "src/platform/child_window.hpp"
#include "src/platform/caret_blink.hpp"
#include "src/platform/dialogs.hpp"
#include "src/platform/page_api_modules.hpp"
#include "src/platform/restart_budget.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "mavo_base/fs/folders.hpp"
#include "mavo_base/json/reader.hpp"
#include "mavo_base/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>

#include <csignal>
#include <unistd.h>

namespace mavo_agent_lib::platform {

namespace {

constexpr const char* kPlatformWebviewLog = "mavo_agent_lib::platform::webview";

// Runs `fn` on the GTK main thread: at once when called there while the loop
// runs, else queued to the loop. (g_main_context_invoke would run it on the
// calling thread whenever that thread can acquire the main context, as a
// worker can before the loop starts or after it ends.) Queued work that the
// loop never reaches is dropped with the process.
void on_main_thread(std::function<void()> fn) {
    if (g_main_context_is_owner(g_main_context_default())) {
        fn();
        return;
    }
    auto* boxed = new std::function<void()>(std::move(fn));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

std::string uri_path_after_host(std::string_view uri, std::string_view scheme_and_host) {
    if (!uri.starts_with(scheme_and_host)) return {};
    auto rest = uri.substr(scheme_and_host.size());
    if (!rest.empty() && rest.front() != '/') return {};
    return std::string(rest.empty() ? "/" : rest);
}

void finish_with_status(WebKitURISchemeRequest* request, int status, const char* reason) {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(resp, status, reason);
    webkit_uri_scheme_response_set_content_type(resp, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(empty);
}

// How much memory the page's process may count as its own before the engine
// takes itself to be under pressure. The engine's fixed default (3 GB, with a
// third of it as the first threshold) is reached by a conversation holding
// two or three megabyte answers; from then on, every 30 s, the engine dropped
// its caches and collected, and each time the window froze for 2.5-5 s. The
// limit is the machine's memory instead, so the thresholds stay a third and a
// half of what the machine has; never below the engine's own default.
guint page_memory_limit_mb() {
    constexpr guint kEngineDefaultMb = 3072;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return kEngineDefaultMb;
    const unsigned long long mb = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size) >> 20;
    return static_cast<guint>(std::clamp<unsigned long long>(mb, kEngineDefaultMb, G_MAXUINT));
}

}  // namespace

void post_to_main_thread(std::function<void()> fn) { on_main_thread(std::move(fn)); }

std::string event_script(const std::string& event, const Value& payload) {
    // The page's sink first, then the page-API object's listeners; the
    // payload's text appears once however large it is.
    return "(function (n, p) { window.__TARNEL_EVENT__ && window.__TARNEL_EVENT__(n, p); "
           "window.__TARNEL_API_EVENT__ && window.__TARNEL_API_EVENT__(n, p); })(" +
           page_json(event) + ", " + page_json(payload) + ")";
}

namespace {

// A joined piece of text stops growing here, so no event carries much to
// the page at once.
constexpr std::size_t kJoinedPieceLimit = 64 * 1024;

// Whether `payload` is a piece of text under `key` and nothing else but the
// fields in `same`, which `last` holds with the same values, and whether
// `last`'s piece may take it.
bool text_piece_of(const Value& last, const Value& payload, const char* key, std::initializer_list<const char*> same) {
    if (!payload.is_object() || !last.is_object() || payload.size() != same.size() + 1 || last.size() != payload.size())
        return false;
    auto text = payload.find(key);
    auto before = last.find(key);
    if (text == payload.end() || !text->is_string() || before == last.end() || !before->is_string()) return false;
    if (before->get_ref<const std::string&>().size() + text->get_ref<const std::string&>().size() > kJoinedPieceLimit)
        return false;
    for (const char* field : same) {
        auto a = payload.find(field);
        auto b = last.find(field);
        if (a == payload.end() || b == last.end() || *a != *b) return false;
    }
    return true;
}

}  // namespace

bool PageEventQueue::push(const std::string& event, const Value& payload) {
    std::lock_guard lock(mutex_);
    if (!events_.empty() && events_.back().first == event) {
        Value& last = events_.back().second;
        const char* key = nullptr;
        if (event == "message_update" && text_piece_of(last, payload, "content", {}))
            key = "content";
        else if (event == "tool_call_chunk" && text_piece_of(last, payload, "chunk", {"toolCallId"}))
            key = "chunk";
        if (key) last[key].get_ref<std::string&>() += payload[key].get_ref<const std::string&>();
        else events_.emplace_back(event, payload);
    } else {
        events_.emplace_back(event, payload);
    }
    if (sending_) return false;
    sending_ = true;
    return true;
}

std::optional<std::string> PageEventQueue::take() {
    std::vector<std::pair<std::string, Value>> events;
    {
        std::lock_guard lock(mutex_);
        if (events_.empty()) {
            sending_ = false;
            return std::nullopt;
        }
        events.swap(events_);
    }
    if (events.size() == 1) return event_script(events.front().first, events.front().second);
    // One listener's failure does not keep the later events from the page.
    std::string script =
        "(function (d) { for (const [n, p] of d) { "
        "try { window.__TARNEL_EVENT__ && window.__TARNEL_EVENT__(n, p); } catch (e) { console.error(e); } "
        "try { window.__TARNEL_API_EVENT__ && window.__TARNEL_API_EVENT__(n, p); } catch (e) { console.error(e); } "
        "} })([";
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i > 0) script += ",";
        script += "[";
        append_page_json_string(script, events[i].first);
        script += ",";
        script += page_json(events[i].second);
        script += "]";
    }
    script += "])";
    return script;
}

AppContext build_application_context(const AssetTable& assets) {
    AppContext ctx;
    ctx.assets = &assets;
    ctx.asset_scope = AssetScope::standard();
    ctx.default_icon = default_window_icon();
    ctx.global_scripts = page_api_scripts(ctx.product_name, ctx.version, ctx.identifier);
    return ctx;
}

// Lives as long as anything holds an AppHandle; the GTK objects inside are
// used on the main thread only.
class Runtime final : public AppHost, public std::enable_shared_from_this<Runtime> {
public:
    AppContext context;
    AppOptions options;
    CommandHandler handler;
    WebKitWebContext* web_context = nullptr;
    WebKitWebView* main_view = nullptr;
    GtkWidget* window = nullptr;
    std::atomic<int> exit_code{0};
    std::atomic<bool> quitting{false};
    std::atomic<bool> loop_running{false};
    // Answers for the dialogs when a test drives the window.
    std::optional<ScriptedDialogs> scripted;
    // The embedded browser's layer over the main view.
    std::shared_ptr<BrowserSurface> browser;
    // When the page was loaded again after its process ended.
    RestartBudget page_restarts{3, std::chrono::seconds(60)};
    // Events waiting for the page (see send_page_events).
    PageEventQueue page_events;
    // Asked before the window manager's close or a signal ends the program.
    CloseRequestHook close_request;
    // A signal has come and is being answered: the next one ends at once.
    bool signalled = false;

    std::shared_ptr<BrowserSurface> browser_surface() override { return browser; }

    void emit(const std::string& event, const Value& payload) override {
        if (!page_events.push(event, payload)) return;
        on_main_thread([self = shared_from_this()] { self->send_page_events(); });
    }

    // Sends the waiting events as one script; the next batch goes when the
    // page has run this one, so the page's queue never holds more than one
    // (and what comes meanwhile gathers into the next). Main thread only.
    void send_page_events() {
        while (auto script = page_events.take()) {
            if (!main_view || quitting) continue;
            const char* uri = webkit_web_view_get_uri(main_view);
            if (!uri || !is_app_origin(uri)) continue;
            auto* held = new std::shared_ptr<Runtime>(shared_from_this());
            webkit_web_view_evaluate_javascript(
                main_view, script->data(), static_cast<gssize>(script->size()), nullptr, nullptr, nullptr,
                +[](GObject* view, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<std::shared_ptr<Runtime>> self(static_cast<std::shared_ptr<Runtime>*>(data));
                    GError* error = nullptr;
                    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
                        g_object_unref(value);
                    if (error) g_error_free(error);
                    (*self)->send_page_events();
                },
                held);
            return;
        }
    }

    void exit(int code) override {
        exit_code = code;
        quitting = true;
        on_main_thread([] {
            if (gtk_main_level() > 0) gtk_main_quit();
        });
    }

    // --- dialogs ---------------------------------------------------------
    // Shown on the window's thread; the answer goes to `done` from there.
    void pick_files(FileDialogOptions options,
                    std::function<void(std::optional<std::vector<std::string>>)> done) override {
        if (scripted) return done(scripted->open(options));
        on_main_thread([self = shared_from_this(), options = std::move(options), done = std::move(done)]() mutable {
            if (self->quitting) return done(std::nullopt);
            show_file_chooser(self->window, std::move(options), false, std::move(done));
        });
    }

    void pick_save_path(FileDialogOptions options, std::function<void(std::optional<std::string>)> done) override {
        if (scripted) return done(scripted->save(options));
        on_main_thread([self = shared_from_this(), options = std::move(options), done = std::move(done)]() mutable {
            if (self->quitting) return done(std::nullopt);
            show_file_chooser(self->window, std::move(options), true,
                              [done = std::move(done)](std::optional<std::vector<std::string>> paths) {
                                  if (paths && !paths->empty()) return done(paths->front());
                                  done(std::nullopt);
                              });
        });
    }

    void message_dialog(MessageDialogOptions options, std::function<void(bool)> done) override {
        if (scripted) return done(scripted->message(options));
        on_main_thread([self = shared_from_this(), options = std::move(options), done = std::move(done)]() mutable {
            if (self->quitting) return done(false);
            show_message_dialog(self->window, std::move(options), std::move(done));
        });
    }

    // --- schemes -------------------------------------------------------
    static void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Runtime*>(data);
        std::string path = uri_path_after_host(webkit_uri_scheme_request_get_uri(request), kAppOrigin);
        if (path.empty() || !self->context.assets) {
            finish_with_status(request, 404, "Not Found");
            return;
        }
        auto answer = serve_asset(*self->context.assets, path, self->context.content_security_policy);
        if (!answer) {
            finish_with_status(request, 404, "Not Found");
            return;
        }
        gsize size = answer->bytes.size();
        auto* held = new std::string(std::move(answer->bytes));
        GBytes* bytes = g_bytes_new_with_free_func(held->data(), size,
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, held);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_status(resp, 200, "OK");
        webkit_uri_scheme_response_set_content_type(resp, answer->content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
        if (answer->content_security_policy)
            soup_message_headers_append(headers, "Content-Security-Policy",
                                        answer->content_security_policy->c_str());
        webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
        webkit_uri_scheme_request_finish_with_response(request, resp);
        g_object_unref(resp);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static void serve_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Runtime*>(data);
        // Local files are for the app's own page only.
        if (webkit_uri_scheme_request_get_web_view(request) != self->main_view) {
            finish_with_status(request, 403, "Forbidden");
            return;
        }
        std::string path =
            uri_path_after_host(webkit_uri_scheme_request_get_uri(request), "tarnel-asset://localhost");
        auto file = self->context.asset_scope.resolve(path);
        if (!file) {
            finish_with_status(request, file.error() == "asset not found" ? 404 : 403,
                               file.error() == "asset not found" ? "Not Found" : "Forbidden");
            return;
        }
        // Opened once and judged by where the descriptor leads; the stream
        // reads that same open file (its /proc/self/fd entry), so a link put
        // in after the check cannot redirect it.
        auto opened = self->context.asset_scope.open_resolved(*file);
        if (!opened) {
            finish_with_status(request, 403, "Forbidden");
            return;
        }
        const std::string held = "/proc/self/fd/" + std::to_string(opened->fd());
        GFile* gfile = g_file_new_for_path(held.c_str());
        GError* error = nullptr;
        GFileInputStream* stream = g_file_read(gfile, nullptr, &error);
        if (!stream) {
            g_clear_error(&error);
            g_object_unref(gfile);
            finish_with_status(request, 404, "Not Found");
            return;
        }
        const auto size = opened->size();
        gboolean uncertain = FALSE;
        gchar* type = g_content_type_guess(file->c_str(), nullptr, 0, &uncertain);
        gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
        WebKitURISchemeResponse* resp =
            webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), static_cast<gint64>(size));
        webkit_uri_scheme_response_set_status(resp, 200, "OK");
        webkit_uri_scheme_response_set_content_type(resp, mime ? mime : "application/octet-stream");
        webkit_uri_scheme_request_finish_with_response(request, resp);
        g_free(mime);
        g_free(type);
        g_object_unref(resp);
        g_object_unref(stream);
        g_object_unref(gfile);
    }

    // --- navigation ----------------------------------------------------
    void open_elsewhere(const std::string& uri) {
        // A controlled (test) session never starts outside programs.
        if (options.automation || !is_web_address(uri)) return;
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) g_clear_error(&error);
    }

    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* self = static_cast<Runtime*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        std::string uri = webkit_uri_request_get_uri(req);
        const char* current = webkit_web_view_get_uri(view);
        auto start = is_form_submission(action) ? NavigationStart::form
                     : webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED
                         ? NavigationStart::link
                         : NavigationStart::other;
        auto verdict = main_view_navigation(uri, current ? current : "",
                                            type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, start);
        if (verdict == Navigation::stay) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        if (verdict == Navigation::open_elsewhere) self->open_elsewhere(uri);
        else if (start != NavigationStart::other)
            MAVO_LOG_WARN(kPlatformWebviewLog, "Refused a {} in the window that would leave its page",
                          start == NavigationStart::form ? "submitted form" : "link");
        return TRUE;
    }

    // --- IPC -----------------------------------------------------------
    // WebKit reads every reply value through one script context of its own,
    // the one the page's messages arrive in, whatever context the value was
    // made in: a value from any other context (another engine instance) is
    // walked with the wrong heap and corrupts both. That shared context is
    // dropped after 10 s without use and a new one is made at the next use,
    // so a reply is built in the context of the latest message or script
    // result, and only while that context is certainly still the live one.
    // All of this runs on the main thread.
    static constexpr gint64 kSharedContextFreshUs = 8 * G_USEC_PER_SEC;  // WebKit's limit is 10 s

    JSCContext* shared_js = nullptr;  // held by reference
    gint64 shared_js_used_at = 0;     // monotonic time of the last use known to us

    struct PendingReply {
        WebKitScriptMessageReply* reply;  // held by reference
        std::string text;
    };
    std::deque<PendingReply> waiting_replies;
    bool refreshing_js = false;

    // WebKit has just used its shared context to give us `value`.
    void note_shared_context(JSCValue* value) {
        JSCContext* js = jsc_value_get_context(value);
        if (js != shared_js) {
            if (shared_js) g_object_unref(shared_js);
            shared_js = JSC_CONTEXT(g_object_ref(js));
        }
        shared_js_used_at = g_get_monotonic_time();
    }

    JSCContext* live_shared_context() {
        if (shared_js && g_get_monotonic_time() - shared_js_used_at < kSharedContextFreshUs) return shared_js;
        return nullptr;
    }

    void return_in(JSCContext* js, WebKitScriptMessageReply* reply, const std::string& text) {
        JSCValue* v = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        // Reading the value used the shared context: it stays alive from now.
        shared_js_used_at = g_get_monotonic_time();
    }

    void send_reply(WebKitScriptMessageReply* reply, std::string text) {
        if (waiting_replies.empty()) {
            if (JSCContext* js = live_shared_context()) return return_in(js, reply, text);
        }
        // The context may be gone: wait (in order) for a fresh one.
        waiting_replies.push_back({webkit_script_message_reply_ref(reply), std::move(text)});
        refresh_shared_context();
    }

    void flush_waiting_replies() {
        while (!waiting_replies.empty()) {
            JSCContext* js = live_shared_context();
            if (!js) return refresh_shared_context();
            PendingReply next = std::move(waiting_replies.front());
            waiting_replies.pop_front();
            return_in(js, next.reply, next.text);
            webkit_script_message_reply_unref(next.reply);
        }
    }

    // Without a view to ask, the waiting calls are told so instead: an error
    // reply carries no script value.
    void fail_waiting_replies(const char* why) {
        while (!waiting_replies.empty()) {
            PendingReply next = std::move(waiting_replies.front());
            waiting_replies.pop_front();
            webkit_script_message_reply_return_error_message(next.reply, why);
            webkit_script_message_reply_unref(next.reply);
        }
    }

    // A trivial script's result comes back as a value of the (possibly new)
    // shared context.
    void refresh_shared_context() {
        if (refreshing_js) return;
        if (!main_view) return fail_waiting_replies("the window is gone");
        refreshing_js = true;
        webkit_web_view_evaluate_javascript(main_view, "0", -1, nullptr, nullptr, nullptr, &Runtime::on_refreshed,
                                            new std::shared_ptr<Runtime>(shared_from_this()));
    }

    static void on_refreshed(GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Runtime>> holder(static_cast<std::shared_ptr<Runtime>*>(data));
        Runtime& self = **holder;
        self.refreshing_js = false;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (!value) {
            MAVO_LOG_WARN(kPlatformWebviewLog, "cannot renew the script context for {} replies: {}",
                          self.waiting_replies.size(), error ? error->message : "unknown error");
            g_clear_error(&error);
            return self.fail_waiting_replies("the reply could not be delivered to the page");
        }
        self.note_shared_context(value);
        g_object_unref(value);
        MAVO_LOG_DEBUG(kPlatformWebviewLog, "script context renewed for {} waiting replies", self.waiting_replies.size());
        self.flush_waiting_replies();
    }

    // Answers whatever still waits and lets the context go; the loop has ended.
    void release_script_objects() {
        fail_waiting_replies("the window is gone");
        if (shared_js) g_object_unref(shared_js);
        shared_js = nullptr;
    }

    // Keeps the call's reply until it is answered; released on the main thread.
    struct ReplyTarget {
        std::shared_ptr<Runtime> runtime;
        WebKitScriptMessageReply* reply;
        ReplyTarget(std::shared_ptr<Runtime> rt, WebKitScriptMessageReply* r)
            : runtime(std::move(rt)), reply(webkit_script_message_reply_ref(r)) {}
        ReplyTarget(const ReplyTarget&) = delete;
        ReplyTarget& operator=(const ReplyTarget&) = delete;
        ~ReplyTarget() {
            auto* r = reply;
            on_main_thread([r] { webkit_script_message_reply_unref(r); });
        }
    };

    static gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                   gpointer data) {
        auto* self = static_cast<Runtime*>(data);
        // The message is a value of the shared context, just used by WebKit.
        self->note_shared_context(message);
        self->flush_waiting_replies();
        auto target = std::make_shared<ReplyTarget>(self->shared_from_this(), reply);
        // Any thread; the reply is built and sent on the main thread.
        auto send = [target](std::string text) {
            on_main_thread([target, text = std::move(text)]() mutable {
                target->runtime->send_reply(target->reply, std::move(text));
            });
        };
        Value parsed;
        if (gchar* json = jsc_value_to_json(message, 0)) {
            // Text the user typed or pasted can hold half of a UTF-16 pair,
            // which no UTF-8 text can carry: it arrives as U+FFFD rather than
            // making the whole call unreadable.
            parsed = Value::parse(mavo_base::json::mend_lone_surrogates(json), nullptr, false);
            g_free(json);
        }
        const char* uri = webkit_web_view_get_uri(self->main_view);
        CallerInfo caller{self->context.main_window.label, uri ? uri : ""};
        deliver_message(parsed, std::move(caller), AppHandle(self->shared_from_this()), self->combined_handler(),
                        std::move(send));
        return TRUE;
    }

    // The framework's own window commands come before the program's table.
    CommandHandler combined_handler() {
        return [self = shared_from_this()](std::shared_ptr<Invocation> call) {
            if (self->handle_builtin(call)) return true;
            return self->handler ? self->handler(std::move(call)) : false;
        };
    }

    bool handle_builtin(const std::shared_ptr<Invocation>& call) {
        const std::string& name = call->command();
        if (name.starts_with("plugin:window|")) return handle_window(call, name.substr(14));
        if (name.starts_with("plugin:dialog|")) return handle_dialog(call, name.substr(14));
        if (name.starts_with("plugin:clipboard-manager|")) return handle_clipboard(call, name.substr(25));
        if (name == "plugin:shell|open") return handle_open(call);
        if (name == "plugin:webview|create_webview_window") return handle_create_window(call);
        if (name == "plugin:webview|get_all_webviews" || name == "plugin:webview|webview_position" ||
            name == "plugin:webview|webview_size")
            return handle_webview(call, name.substr(15));
        if (name == "plugin:event|emit" || name == "plugin:event|emit_to") return handle_emit(call);
        if (is_page_api_module_command(name)) {
            on_main_thread([self = shared_from_this(), call] {
                auto done = run_page_api_module_command(call->command(), call->args(), self->module_context());
                if (!done) return call->reject(done.error());
                call->resolve(std::move(*done));
            });
            return true;
        }
        return false;
    }

    PageApiModuleContext module_context() {
        std::weak_ptr<Runtime> weak = shared_from_this();
        PageApiModuleContext c;
        c.identifier = context.identifier;
        c.window = [weak]() -> void* {
            auto self = weak.lock();
            return self && !self->quitting ? self->window : nullptr;
        };
        c.emit = [weak](const std::string& event, const Value& payload) {
            if (auto self = weak.lock()) self->emit(event, payload);
        };
        return c;
    }

    // An event the page emits reaches the page's listeners (its own sink and
    // the page-API object's), as a native event does; no native code
    // listens. Only the main view listens, so an event sent to another
    // target reaches no one.
    bool handle_emit(const std::shared_ptr<Invocation>& call) {
        const Value& args = call->args();
        const std::string command = call->command().substr(13);
        if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
            call->reject("invalid args `event` for command `" + command + "`: expected a string");
            return true;
        }
        const std::string event = args["event"].get<std::string>();
        const bool well_formed = !event.empty() && std::all_of(event.begin(), event.end(), [](char c) {
            return g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
        });
        if (!well_formed) {
            call->reject("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
            return true;
        }
        if (command == "emit_to") {
            const Value target = args.contains("target") ? args["target"] : Value();
            const Value label = target.is_object() && target.contains("label") ? target["label"] : target;
            if (!label.is_string() || label.get<std::string>() != kMainViewLabel) {
                call->resolve(nullptr);
                return true;
            }
        }
        emit(event, args.contains("payload") ? args["payload"] : Value());
        call->resolve(nullptr);
        return true;
    }

    // The program's web views: the main view, the embedded browser's view
    // over it, and the separate windows' views; positions and sizes in
    // physical pixels.
    bool handle_webview(const std::shared_ptr<Invocation>& call, std::string op) {
        on_main_thread([self = shared_from_this(), call, op] {
            if (!self->main_view || self->quitting) return call->reject("window is gone");
            const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(self->main_view));
            const bool has_browser = self->browser && self->browser->exists();
            if (op == "get_all_webviews") {
                Value all = Value::array();
                all.push_back(Value{{"label", kMainViewLabel}, {"windowLabel", kMainViewLabel}});
                if (has_browser) all.push_back(Value{{"label", kBrowserViewLabel}, {"windowLabel", kMainViewLabel}});
                for (const auto& place : child_window_places())
                    all.push_back(Value{{"label", place.label}, {"windowLabel", place.label}});
                return call->resolve(std::move(all));
            }
            const Value& args = call->args();
            const std::string label = args.is_object() && args.contains("label") && args["label"].is_string()
                                          ? args["label"].get<std::string>()
                                          : std::string(kMainViewLabel);
            auto answer = [call, op](double s, double x, double y, double w, double h) {
                if (op == "webview_position") return call->resolve(Value{{"x", x * s}, {"y", y * s}});
                call->resolve(Value{{"width", w * s}, {"height", h * s}});
            };
            if (label == kMainViewLabel) {
                GtkAllocation a;
                gtk_widget_get_allocation(GTK_WIDGET(self->main_view), &a);
                return answer(scale, a.x, a.y, a.width, a.height);
            }
            if (label == kBrowserViewLabel && has_browser) {
                return self->browser->geometry([answer, call](BrowserViewGeometry g) {
                    if (!g.browser) return call->reject("webview not found");
                    answer(g.window.scale_factor, g.browser->x, g.browser->y, g.browser->width, g.browser->height);
                });
            }
            for (const auto& place : child_window_places())
                if (place.label == label)
                    return answer(place.scale, place.x, place.y, place.width, place.height);
            call->reject("webview not found");
        });
        return true;
    }

    bool handle_window(const std::shared_ptr<Invocation>& call, std::string op) {
        if (op != "minimize" && op != "toggle_maximize" && op != "close" && op != "start_dragging" &&
            op != "is_maximized")
            return false;
        // The window facility's calls name their target window; the page's
        // own window is the default.
        std::string label{kMainViewLabel};
        if (const Value& args = call->args(); args.is_object() && args.contains("label") && args["label"].is_string())
            label = args["label"].get<std::string>();
        if (label != kMainViewLabel) {
            if (op != "close") return false;
            on_main_thread([call, label] {
                if (!close_child_window(label)) return call->reject("window not found");
                call->resolve(nullptr);
            });
            return true;
        }
        on_main_thread([self = shared_from_this(), call, op] {
            GtkWindow* w = self->window ? GTK_WINDOW(self->window) : nullptr;
            if (!w) return call->reject("window is gone");
            if (op == "minimize") {
                gtk_window_iconify(w);
            } else if (op == "toggle_maximize") {
                if (gtk_window_is_maximized(w))
                    gtk_window_unmaximize(w);
                else
                    gtk_window_maximize(w);
            } else if (op == "close") {
                self->exit(0);
            } else if (op == "start_dragging") {
                GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
                GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
                gint x = 0, y = 0;
                if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
                gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
            } else if (op == "is_maximized") {
                return call->resolve(static_cast<bool>(gtk_window_is_maximized(w)));
            }
            call->resolve(nullptr);
        });
        return true;
    }

    bool handle_dialog(const std::shared_ptr<Invocation>& call, const std::string& op) {
        const Value& args = call->args();
        if (op == "open") {
            auto options = file_dialog_options_from_page(args.is_object() ? args.value("options", Value()) : Value());
            bool multiple = options.multiple;
            pick_files(std::move(options), [call, multiple](std::optional<std::vector<std::string>> paths) {
                if (!paths || paths->empty()) return call->resolve(nullptr);
                if (multiple) return call->resolve(Value(*paths));
                call->resolve(Value(paths->front()));
            });
            return true;
        }
        if (op == "save") {
            auto options = file_dialog_options_from_page(args.is_object() ? args.value("options", Value()) : Value());
            pick_save_path(std::move(options), [call](std::optional<std::string> path) {
                call->resolve(path ? Value(*path) : Value());
            });
            return true;
        }
        if (op == "message" || op == "ask" || op == "confirm") {
            bool confirm = op != "message";
            message_dialog(message_options_from_page(args, confirm), [call, confirm](bool ok) {
                call->resolve(confirm ? Value(ok) : Value());
            });
            return true;
        }
        return false;
    }

    // A separate top-level window with a document of the page's (the
    // printable copy of a message). Its closing is told to the page.
    bool handle_create_window(const std::shared_ptr<Invocation>& call) {
        auto options = child_window_options_from_page(call->args());
        if (!options) {
            call->reject(options.error());
            return true;
        }
        on_main_thread([self = shared_from_this(), call, options = std::move(*options)] {
            if (self->quitting || !self->web_context) return call->reject("window is gone");
            std::weak_ptr<Runtime> weak = self;
            ChildWindowHooks hooks;
            hooks.destroyed = [weak](const std::string& label) {
                if (auto rt = weak.lock()) rt->emit(kChildWindowDestroyedEvent, Value{{"label", label}});
            };
            hooks.print = [weak](const std::string& label, void* operation) {
                auto rt = weak.lock();
                if (!rt || !rt->scripted) return false;  // the system's print dialog
                if (auto path = rt->scripted->print(label)) print_to_pdf_file(operation, *path);
                return true;
            };
            hooks.open_elsewhere = [weak](const std::string& uri) {
                if (auto rt = weak.lock()) rt->open_elsewhere(uri);
            };
            auto opened = open_child_window(self->web_context, self->options.automation, options, std::move(hooks));
            if (!opened) return call->reject(opened.error());
            call->resolve(nullptr);
        });
        return true;
    }

    bool handle_clipboard(const std::shared_ptr<Invocation>& call, const std::string& op) {
        if (op == "write_text") {
            const Value& args = call->args();
            if (!args.is_object() || !args.contains("text") || !args["text"].is_string()) {
                call->reject("invalid args `text` for command `write_text`: expected a string");
                return true;
            }
            std::string text = args["text"].get<std::string>();
            on_main_thread([call, text = std::move(text)] {
                clipboard_write_text(text);
                call->resolve(nullptr);
            });
            return true;
        }
        if (op == "read_text") {
            on_main_thread([call] {
                clipboard_read_text([call](std::optional<std::string> text) {
                    if (!text) return call->reject("The clipboard contents were not available or were in a "
                                                   "different format than expected.");
                    call->resolve(Value(*text));
                });
            });
            return true;
        }
        return false;
    }

    bool handle_open(const std::shared_ptr<Invocation>& call) {
        const Value& args = call->args();
        std::string target = args.is_object() && args.contains("path") && args["path"].is_string()
                                 ? args["path"].get<std::string>()
                                 : std::string();
        if (!may_open_externally(target)) {
            call->reject("Scoped command argument at position 0 was found, but failed regex validation");
            return true;
        }
        on_main_thread([self = shared_from_this(), call, target] {
            self->open_elsewhere(target);
            call->resolve(nullptr);
        });
        return true;
    }

    // --- automation ----------------------------------------------------
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
        return static_cast<Runtime*>(data)->main_view;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* self = static_cast<Runtime*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->context.product_name.c_str());
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
    }
};

void AppHandle::emit(const std::string& event, const Value& payload) const {
    if (host_) host_->emit(event, payload);
}

void AppHandle::exit(int code) const {
    if (host_) host_->exit(code);
}

void keep_web_data_private(const std::filesystem::path& data_directory, bool create) {
    for (const auto& dir : {data_directory, web_cache_directory(data_directory)}) {
        if (create) {
            if (auto made = mavo_base::fs::create_private_dirs(dir); !made) {
                MAVO_LOG_WARN(kPlatformWebviewLog, "Could not create {}: {}", dir.string(), made.error().text());
                continue;
            }
        }
        if (auto narrowed = mavo_base::fs::make_private(dir); !narrowed) {
            MAVO_LOG_WARN(kPlatformWebviewLog, "Could not make {} private: {}", dir.string(), narrowed.error().text());
        } else if (*narrowed) {
            MAVO_LOG_INFO(kPlatformWebviewLog, "Made {} private to its owner", dir.string());
        }
    }
}

std::expected<int, std::string> AppBuilder::run(AppContext context) {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");

    auto rt = std::make_shared<Runtime>();
    rt->context = std::move(context);
    rt->options = options_;
    rt->handler = handler_;
    rt->scripted = scripted_dialogs_from_env(options_.automation);
    Runtime* raw = rt.get();

    // Persistent storage (local storage, caches) so the page's keys survive
    // a restart.
    keep_web_data_private(options_.data_directory, true);
    std::string data_dir = options_.data_directory.string();
    std::string cache_dir = web_cache_directory(options_.data_directory).string();
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, page_memory_limit_mb());
    rt->web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager,
                                                      "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(data_manager);

    webkit_web_context_register_uri_scheme(rt->web_context, "tarnel", &Runtime::serve_app_scheme, raw, nullptr);
    webkit_web_context_register_uri_scheme(rt->web_context, "tarnel-asset", &Runtime::serve_asset_scheme, raw,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(rt->web_context);
    for (const char* scheme : {"tarnel", "tarnel-asset"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }

    if (options_.automation) {
        webkit_web_context_set_automation_allowed(rt->web_context, TRUE);
        g_signal_connect(rt->web_context, "automation-started", G_CALLBACK(&Runtime::on_automation_started), raw);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ipc", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::ipc", G_CALLBACK(&Runtime::on_ipc_message), raw);
    for (const auto& source : rt->context.global_scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
    }

    rt->main_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", rt->web_context,
                                                 "user-content-manager", ucm, "is-controlled-by-automation",
                                                 options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    g_signal_connect(rt->main_view, "decide-policy", G_CALLBACK(&Runtime::on_decide_policy), raw);
    follow_caret_blink_timeout(GTK_WIDGET(rt->main_view));
    // The page's process going away would leave a blank window: the log says
    // why and the page is loaded again, where it reads the program's state
    // (conversation, settings, a run in progress) anew. A page that keeps
    // dying right after its load is left alone after a few tries.
    g_signal_connect(rt->main_view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
                         if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
                         auto* self = static_cast<Runtime*>(data);
                         const bool reload = !self->quitting && self->page_restarts.allow(std::chrono::steady_clock::now());
                         MAVO_LOG_ERROR(kPlatformWebviewLog, "The window's web process {}; {}",
                                        reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                            ? "was stopped for using too much memory"
                                            : "crashed",
                                        reload ? "loading the page again"
                                               : "it ended too often in a short time, so the page is not loaded again");
                         if (reload) webkit_web_view_load_uri(view, self->context.main_window.url.c_str());
                     }),
                     raw);

    const WindowConfig& wc = rt->context.main_window;
    // The default icon of every window the program opens.
    if (rt->context.default_icon.size() == std::size_t(kWindowIconSize) * kWindowIconSize * 4) {
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(rt->context.default_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                   kWindowIconSize, kWindowIconSize, kWindowIconSize * 4, nullptr,
                                                   nullptr);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
    rt->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(rt->window), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(rt->window), wc.width, wc.height);
    GdkGeometry geometry{};
    geometry.min_width = wc.min_width;
    geometry.min_height = wc.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(rt->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(GTK_WINDOW(rt->window), wc.decorations);
    // The main view fills an overlay whose upper layer holds the browser view.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(rt->main_view));
    gtk_container_add(GTK_CONTAINER(rt->window), overlay);
    rt->browser = make_gtk_browser_surface(rt->window, overlay, rt->main_view);
    g_signal_connect(rt->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<Runtime*>(data);
                         self->window = nullptr;
                         self->main_view = nullptr;
                         if (self->browser) detach_gtk_browser_surface(self->browser);
                         self->quitting = true;
                         if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     raw);
    if (wc.maximized) gtk_window_maximize(GTK_WINDOW(rt->window));

    // The window manager's close and an end asked for by signal go through
    // the hook, which may have work to finish first (what the session could
    // not save yet); the window stays until the hook ends the loop.
    std::vector<guint> signal_sources;
    struct SignalSource {
        Runtime* runtime;
        int signal;
    };
    std::vector<std::unique_ptr<SignalSource>> signal_data;
    if (close_request_) {
        rt->close_request = close_request_;
        g_signal_connect(rt->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             auto* self = static_cast<Runtime*>(data);
                             if (self->quitting || !self->close_request) return FALSE;
                             self->close_request(AppHandle(self->shared_from_this()), CloseRequest::Window);
                             return TRUE;
                         }),
                         raw);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            auto& data = signal_data.emplace_back(std::make_unique<SignalSource>(SignalSource{raw, sig}));
            signal_sources.push_back(g_unix_signal_add(
                sig,
                [](gpointer p) -> gboolean {
                    auto* source = static_cast<SignalSource*>(p);
                    Runtime* self = source->runtime;
                    if (self->signalled || self->quitting) {
                        // Asked again: no more waiting.
                        std::signal(source->signal, SIG_DFL);
                        std::raise(source->signal);
                        return G_SOURCE_CONTINUE;
                    }
                    self->signalled = true;
                    MAVO_LOG_INFO(kPlatformWebviewLog, "Signal {} received; ending the program",
                                  strsignal(source->signal));
                    self->close_request(AppHandle(self->shared_from_this()), CloseRequest::Signal);
                    return G_SOURCE_CONTINUE;
                },
                data.get()));
        }
    }

    webkit_web_view_load_uri(rt->main_view, wc.url.c_str());
    gtk_widget_show_all(rt->window);

    // The set-up hook runs once the loop has started; an exit asked for
    // before that point is honoured there too.
    auto* start = new std::function<void()>([setup = setup_, handle = AppHandle(rt), raw] {
        if (setup) setup(handle);
        if (raw->quitting) gtk_main_quit();
    });
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        start, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });

    rt->loop_running = true;
    gtk_main();
    rt->loop_running = false;
    rt->quitting = true;
    for (guint id : signal_sources) g_source_remove(id);
    rt->release_script_objects();
    close_all_child_windows();
    int code = rt->exit_code;
    if (rt->window) gtk_widget_destroy(rt->window);
    return code;
}

}  // namespace mavo_agent_lib::platform

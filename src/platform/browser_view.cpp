#include "src/platform/browser_view.hpp"

#include "src/platform/browser_view_gtk.hpp"
#include "src/platform/webview.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "mavo_base/log/log.hpp"

#include <cmath>
#include <system_error>

namespace mavo_agent_lib::platform {

namespace {

constexpr const char* kLogTarget = "mavo_agent_lib::platform::browser_view";

std::string world_name() { return std::string(kBrowserScriptWorld); }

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
            if (self->view_ && self->overlay_) gtk_container_remove(GTK_CONTAINER(self->overlay_), self->view_);
            self->view_ = nullptr;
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
            webkit_web_view_load_uri(WEBKIT_WEB_VIEW(self->view_), url.c_str());
            done({});
        });
    }

    void evaluate(std::string script, Done done) override {
        post_to_main_thread([self = shared_from_this(), script = std::move(script), done = std::move(done)] {
            if (!self->view_) return done(std::unexpected("the browser view is gone"));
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

private:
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
        std::error_code ec;
        std::filesystem::create_directories(o.data_directory, ec);
        std::string data_dir = o.data_directory.string();
        std::string cache_dir = (o.data_directory / "cache").string();
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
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
        g_signal_connect(view, "create", G_CALLBACK(&GtkBrowserSurface::on_create_window), nullptr);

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
        has_view_ = true;
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), o.first_url.c_str());
        g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                             auto* self = static_cast<GtkBrowserSurface*>(data);
                             if (self->view_ == w) self->view_ = nullptr;
                             self->has_view_ = self->view_ != nullptr;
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
            MAVO_LOG_DEBUG(kLogTarget, "browser script failed: {}", error->message);
            g_error_free(error);
        }
    }

    static GtkWidget* on_create_window(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (uri && *uri && !g_str_has_prefix(uri, "javascript:")) webkit_web_view_load_uri(view, uri);
        return nullptr;
    }

    static gboolean on_result_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* self = static_cast<GtkBrowserSurface*>(data);
        Value parsed;
        if (gchar* json = jsc_value_to_json(message, 0)) {
            parsed = Value::parse(json, nullptr, false);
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
    std::atomic<bool> has_view_{false};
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

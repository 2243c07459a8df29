/*
 * Opens, tracks, prints and closes extra top-level GTK windows, each holding one WebKit view on
 * one HTML document given as a data: address. child_window_options_from_page turns the page's JSON
 * into checked options or an error text, and open_child_window builds the view and window from
 * such options. Every open window has a record in the map behind windows(), which lookup,
 * printing, placement and closing work from. Print requests reach print_view by two routes, a
 * script message and WebKit's own print signal. Cleanup sits in on_destroy alone, run by GTK's
 * destroy signal, so closing a window means destroying its widget.
 */
#include "src/platform/child_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <map>
#include <memory>

namespace mavo_agent_lib::platform {

namespace {

// The error text in child_window_options_from_page spells this bound out as 16384, so the two have
// to change together.
constexpr int kMaxSide = 16384;

// Plain ASCII ranges keep the result independent of the locale; a byte of a multi-byte UTF-8
// character falls outside them and is refused.
bool label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ':' || c == '/';
}

// Absent or null gives the fallback, while a wrong type or a number out of range gives nothing,
// which the caller turns into an error. Fractions are cut: 800.9 becomes 800, but 0.5 is refused
// because the range test comes before the cast.
std::optional<int> side(const Value& options, const char* key, int fallback) {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return fallback;
    if (!it->is_number()) return std::nullopt;
    double v = it->get<double>();
    // Written as a negation so that NaN, which fails both comparisons, is refused too; the cast
    // below is then always within int's range.
    if (!(v >= 1 && v <= kMaxSide)) return std::nullopt;
    return static_cast<int>(v);
}

}  // namespace

std::expected<ChildWindowOptions, std::string> child_window_options_from_page(const Value& args) {
    // Members may come wrapped or bare: {"options": {"label": "a"}} and {"label": "a"} read the
    // same. Once an "options" member exists it is used, even if it turns out not to be an object
    // and ends in the error.
    const Value* options = &args;
    if (args.is_object() && args.contains("options")) options = &args["options"];
    if (!options->is_object()) return std::unexpected("invalid args `options`: expected an object");
    ChildWindowOptions o;
    // A missing label becomes the empty string and so fails the length test below.
    o.label = options->value("label", "");
    if (o.label.empty() || o.label.size() > 128 ||
        !std::all_of(o.label.begin(), o.label.end(), label_char))
        return std::unexpected("window labels must be 1 to 128 letters, digits, `-`, `/`, `:` or `_`");
    // The map in open_child_window holds child windows alone, so a clash with the two fixed views
    // has to be caught here.
    if (o.label == kMainViewLabel || o.label == kBrowserViewLabel)
        return std::unexpected("a window with label `" + o.label + "` already exists");
    auto url = options->find("url");
    if (url == options->end() || !url->is_string())
        return std::unexpected("invalid args `url`: expected a string");
    o.url = url->get<std::string>();
    // The page opens only documents it built itself.
    if (!o.url.starts_with("data:text/html"))
        return std::unexpected("a separate window shows only an HTML document given as a data: address");
    // A title or center of the wrong type is skipped and keeps its default, unlike the sizes
    // below, where a wrong type is an error.
    if (auto t = options->find("title"); t != options->end() && t->is_string()) o.title = t->get<std::string>();
    auto w = side(*options, "width", 800);
    auto h = side(*options, "height", 600);
    if (!w || !h) return std::unexpected("window width and height must be numbers from 1 to 16384");
    o.width = *w;
    o.height = *h;
    if (auto c = options->find("center"); c != options->end() && c->is_boolean()) o.center = c->get<bool>();
    return o;
}

// A resubmission, such as reloading a page that a form produced, counts as a submission as well.
bool is_form_submission(void* navigation_action) {
    auto type = webkit_navigation_action_get_navigation_type(static_cast<WebKitNavigationAction*>(navigation_action));
    return type == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED || type == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
}

namespace {

// Allocated by open_child_window and freed by on_destroy. Signal handlers carry its raw address as
// their data, so it must outlive their connections.
struct ChildWindow {
    std::string label;
    std::string url;
    ChildWindowHooks hooks;
    GtkWidget* window = nullptr;
    // Held so their signals can be let go of when the window goes.
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* ucm = nullptr;
};

// Main thread only.
std::map<std::string, ChildWindow*>& windows() {
    // The pointers do not own their records; on_destroy takes an entry out before the record is
    // freed.
    static std::map<std::string, ChildWindow*> all;
    return all;
}

// TRUE tells WebKit that the decision was made here; FALSE, returned for response decisions,
// leaves it to WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* child = static_cast<ChildWindow*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    // With a window address of data:text/html,ab, the address data:text/html,ab#top is the
    // window's own, while data:text/html,abc is not, since c and not # follows the prefix.
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The window's own document (and places inside it) only.
    bool own = uri == child->url || (uri.starts_with(child->url) && uri[child->url.size()] == '#');
    auto verdict = child_window_navigation(uri, own, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                                           is_form_submission(action));
    if (verdict == Navigation::stay) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (verdict == Navigation::open_elsewhere && child->hooks.open_elsewhere) child->hooks.open_elsewhere(uri);
    return TRUE;
}

// The document's print request goes to WebKit's print operation: answered
// by the hook (scripted runs) or through the system's print dialog. WebKit
// ignores window.print() in a view driven by a test driver, so the request
// arrives through the window's own message handler instead.
void print_view(ChildWindow* child, WebKitWebView* view) {
    WebKitPrintOperation* op = webkit_print_operation_new(view);
    // Kept until the operation reports that it finished.
    g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* o, gpointer) { g_object_unref(o); }),
                     nullptr);
    // A hook that returns true takes over the operation: it must run it to "finished", which
    // releases it, or release it itself.
    if (child->hooks.print && child->hooks.print(child->label, op)) return;
    auto response = webkit_print_operation_run_dialog(op, GTK_WINDOW(child->window));
    // A cancelled dialog starts no printing, so the "finished" handler above cannot be relied on
    // to drop the reference.
    if (response == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) g_object_unref(op);
}

// Queues a copy of the label instead of the record's address: if the window is destroyed before
// the idle callback runs, the lookup finds nothing and the request is dropped.
void on_print_message(WebKitUserContentManager*, gpointer, gpointer data) {
    auto* child = static_cast<ChildWindow*>(data);
    // Out of WebKit's signal first: the dialog runs a loop of its own.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
            auto* label = static_cast<std::string*>(p);
            auto& all = windows();
            if (auto it = all.find(*label); it != all.end()) {
                print_view(it->second, it->second->view);
            }
            return G_SOURCE_REMOVE;
        },
        new std::string(child->label), +[](gpointer p) { delete static_cast<std::string*>(p); });
}

// print_view creates its own operation, so the one offered here goes unused; returning TRUE keeps
// WebKit from showing a second dialog.
gboolean on_print(WebKitWebView* view, WebKitPrintOperation*, gpointer data) {
    print_view(static_cast<ChildWindow*>(data), view);
    return TRUE;
}

// The handler name print has to match the name registered in open_child_window and the detail of
// the signal connected there.
constexpr const char* kPrintScript =
    "window.print = function () { window.webkit.messageHandlers.print.postMessage(null); };";

void on_destroy(GtkWidget*, gpointer data) {
    // Frees the record on leaving the function, after the last hook call has used its label.
    std::unique_ptr<ChildWindow> child(static_cast<ChildWindow*>(data));
    // WebKit may keep the view and its content manager a while longer.
    g_signal_handlers_disconnect_by_data(child->view, child.get());
    g_signal_handlers_disconnect_by_data(child->ucm, child.get());
    g_object_unref(child->view);
    g_object_unref(child->ucm);
    auto& all = windows();
    // The entry goes before the hook runs, so within the hook has_child_window already says false
    // and the label can be used again.
    if (auto it = all.find(child->label); it != all.end() && it->second == child.get()) all.erase(it);
    if (child->hooks.destroyed) child->hooks.destroyed(child->label);
}

}  // namespace

std::expected<void, std::string> open_child_window(void* web_context, bool automation,
                                                   const ChildWindowOptions& options, ChildWindowHooks hooks) {
    auto& all = windows();
    if (all.contains(options.label))
        return std::unexpected("a window with label `" + options.label + "` already exists");
    auto* child = new ChildWindow{options.label, options.url, std::move(hooks)};

    // No channel to the program: the document's one message is its print request.
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(ucm, "print");
    g_signal_connect(ucm, "script-message-received::print", G_CALLBACK(on_print_message), child);
    // Injected at document start so that the document's own scripts already find the replaced
    // window.print; only the top frame gets it.
    WebKitUserScript* script = webkit_user_script_new(kPrintScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    // These three properties can be set only during construction, hence g_object_new with all of
    // them at once.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", ucm, "is-controlled-by-automation",
                                              automation ? TRUE : FALSE, nullptr));
    child->ucm = ucm;  // the reference of its creation
    // A new widget's reference is floating; sinking it gives the record one of its own, apart from
    // the container's, which on_destroy returns.
    child->view = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), child);
    g_signal_connect(view, "print", G_CALLBACK(on_print), child);

    child->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(child->window);
    gtk_window_set_title(w, options.title.c_str());
    gtk_window_set_default_size(w, options.width, options.height);
    if (options.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(child->window), GTK_WIDGET(view));
    g_signal_connect(child->window, "destroy", G_CALLBACK(on_destroy), child);
    // Entered before loading begins, so a print request from the document's first script can find
    // its window.
    all[options.label] = child;
    webkit_web_view_load_uri(view, options.url.c_str());
    gtk_widget_show_all(child->window);
    return {};
}

bool close_child_window(const std::string& label) {
    auto& all = windows();
    auto it = all.find(label);
    if (it == all.end()) return false;
    // on_destroy runs inside this call and erases the entry, so the iterator must not be used
    // afterwards.
    gtk_widget_destroy(it->second->window);
    return true;
}

bool has_child_window(const std::string& label) { return windows().contains(label); }

std::vector<ChildWindowPlace> child_window_places() {
    std::vector<ChildWindowPlace> out;
    // Map order makes the result sorted by label, whatever the order of opening.
    for (const auto& [label, child] : windows()) {
        ChildWindowPlace place{label};
        gtk_window_get_position(GTK_WINDOW(child->window), &place.x, &place.y);
        gtk_window_get_size(GTK_WINDOW(child->window), &place.width, &place.height);
        place.scale = gtk_widget_get_scale_factor(child->window);
        out.push_back(std::move(place));
    }
    return out;
}

// Starts from begin() each time because destroying a window erases its entry, which would
// invalidate a running iterator.
void close_all_child_windows() {
    while (!windows().empty()) gtk_widget_destroy(windows().begin()->second->window);
}

// The path must be absolute: g_filename_to_uri gives null for a relative one, and then no output
// address is set.
void print_to_pdf_file(void* print_operation, const std::string& path) {
    auto* op = WEBKIT_PRINT_OPERATION(print_operation);
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, "Print to File");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri) gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
    webkit_print_operation_set_print_settings(op, settings);
    g_object_unref(settings);
    webkit_print_operation_print(op);
}

}  // namespace mavo_agent_lib::platform

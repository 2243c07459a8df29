// A bare WebKitGTK window showing a small static page, for as long as it is
// left running: the reference the idle program's processor time is measured
// against. Nothing is focused; with --text-field the page holds a text field
// at the window's top left (20,20 to 420,120) holding a word, focused, for a
// click there to give it the keyboard and its caret; with --empty-field the
// same field empty, focused by the page's script at its start as the
// program's message field is. Its caret stops blinking after the desktop's
// blink timeout the way the program's does (the same code), so both settle to
// a still caret. Prints nothing.
//
// With --page FILE it shows that HTML file instead (a reference for drawing a
// long document) and ends once the page sets its title to "DONE " and its
// figures, which it prints on a line of their own.
//
//   bench_bare_webview [--text-field | --empty-field | --page FILE]

#include "src/platform/caret_blink.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
    const char* title = webkit_web_view_get_title(view);
    if (title == nullptr || std::strncmp(title, "DONE ", 5) != 0) return;
    std::printf("%s\n", title + 5);
    std::fflush(stdout);
    gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
    const bool text_field = argc > 1 && std::strcmp(argv[1], "--text-field") == 0;
    const bool empty_field = argc > 1 && std::strcmp(argv[1], "--empty-field") == 0;
    const char* page_file = argc > 2 && std::strcmp(argv[1], "--page") == 0 ? argv[2] : nullptr;
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    const char* field = "<!doctype html><html><body style=\"font-family: sans-serif; margin: 0\">"
                        "<textarea id=\"field\" style=\"position: absolute; left: 20px; top: 20px; width: 400px; "
                        "height: 100px; box-sizing: border-box\">%s</textarea>"
                        "<p style=\"position: absolute; top: 140px; left: 20px\">A static page with a focused "
                        "text field.</p><script>document.getElementById('field').focus();</script></body></html>";
    if (page_file != nullptr) {
        gchar* uri = g_filename_to_uri(page_file, nullptr, nullptr);
        if (uri == nullptr) return 1;
        g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
        g_free(uri);
        gtk_widget_show_all(window);
        gtk_main();
        return 0;
    }
    gchar* page = text_field || empty_field
                      ? g_strdup_printf(field, text_field ? "Idle" : "")
                      : g_strdup("<!doctype html><html><body style=\"font-family: sans-serif\">"
                                 "<h1>Idle</h1><p>A static page with nothing focused.</p></body></html>");
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
    g_free(page);
    if (text_field || empty_field) mavo_agent_lib::platform::follow_caret_blink_timeout(view);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

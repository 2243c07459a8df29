#include "src/platform/caret_blink.hpp"

#include <initializer_list>

namespace mavo_agent_lib::platform {

namespace {

struct BlinkState {
    guint timer = 0;
    GtkWidget* view = nullptr;
    void (*show_caret)(GtkWidget*) = nullptr;
    // Blinking is off because of us (the timeout ran out), not by the desktop.
    bool stopped_by_us = false;
};

BlinkState& state() {
    static auto* s = new BlinkState();
    return *s;
}

gint blink_timeout_seconds() {
    gint seconds = 10;
    g_object_get(gtk_settings_get_default(), "gtk-cursor-blink-timeout", &seconds, nullptr);
    return seconds;
}

gboolean on_timeout(gpointer) {
    BlinkState& s = state();
    s.timer = 0;
    gboolean blink = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &blink, nullptr);
    if (blink) {
        s.stopped_by_us = true;
        g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
        if (s.view && s.show_caret) s.show_caret(s.view);
    }
    return G_SOURCE_REMOVE;
}

void restart() {
    BlinkState& s = state();
    if (s.stopped_by_us) {
        s.stopped_by_us = false;
        g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", TRUE, nullptr);
    }
    if (s.timer) g_source_remove(s.timer);
    gint seconds = blink_timeout_seconds();
    s.timer = seconds > 0 && seconds < G_MAXINT / 2 ? g_timeout_add_seconds(guint(seconds), &on_timeout, nullptr) : 0;
}

gboolean on_input(GtkWidget*, GdkEvent*, gpointer) {
    restart();
    return FALSE;  // the view still gets the event
}

}  // namespace

void follow_caret_blink_timeout(GtkWidget* view, void (*show_caret)(GtkWidget*)) {
    gboolean blink = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &blink, nullptr);
    if (!blink) return;
    state().view = view;
    state().show_caret = show_caret;
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&state().view));
    for (const char* signal : {"key-press-event", "button-press-event", "focus-in-event"})
        g_signal_connect(view, signal, G_CALLBACK(&on_input), nullptr);
    restart();
}

}  // namespace mavo_agent_lib::platform

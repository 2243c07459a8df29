#include "src/platform/caret_blink.hpp"

#include <initializer_list>

namespace mavo_agent_lib::platform {

namespace {

struct BlinkState {
    guint timer = 0;
    // The desktop's blink period, put back when the user's input brings the
    // blink back.
    gint desktop_blink_time = 1200;
    // The blink is stopped because of us (the timeout ran out).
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
    s.stopped_by_us = true;
    // The caret keeps the half it is in: the stop falls in a drawn half.
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-time", kStillCaretBlinkTime, nullptr);
    return G_SOURCE_REMOVE;
}

void restart() {
    BlinkState& s = state();
    // Before the view sees the input: the caret it moves blinks again.
    if (s.stopped_by_us) {
        s.stopped_by_us = false;
        g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-time", s.desktop_blink_time, nullptr);
    }
    if (s.timer) g_source_remove(s.timer);
    gint seconds = blink_timeout_seconds();
    gint delay = seconds > 0 && seconds < G_MAXINT / 2000 ? caret_blink_stop_delay_ms(seconds, s.desktop_blink_time) : 0;
    s.timer = delay > 0 ? g_timeout_add(guint(delay), &on_timeout, nullptr) : 0;
}

gboolean on_input(GtkWidget*, GdkEvent*, gpointer) {
    restart();
    return FALSE;  // the view still gets the event
}

}  // namespace

gint caret_blink_stop_delay_ms(gint timeout_seconds, gint blink_time_ms) {
    const gint64 period = blink_time_ms > 0 ? blink_time_ms : 1200;
    // Late in the drawn half: the caret's halves only run late (each one is
    // timed from when the last was drawn), some tens of milliseconds a
    // period, so the drawn half is found later than the input's clock
    // says; an eighth of a period is left for this timer running late.
    const gint64 offset = period / 2 - period / 8;
    const gint64 timeout = gint64(timeout_seconds) * 1000;
    const gint64 periods = timeout <= offset ? 0 : (timeout - offset + period - 1) / period;
    const gint64 delay = periods * period + offset;
    return delay > G_MAXINT ? G_MAXINT : gint(delay);
}

void follow_caret_blink_timeout(GtkWidget* view) {
    GtkSettings* settings = gtk_settings_get_default();
    gboolean blink = FALSE;
    gint blink_time = 1200;
    g_object_get(settings, "gtk-cursor-blink", &blink, "gtk-cursor-blink-time", &blink_time, nullptr);
    if (!blink) {
        // Never blinking, as the desktop asks, without turning blinking off.
        g_object_set(settings, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", kStillCaretBlinkTime, nullptr);
        return;
    }
    state().desktop_blink_time = blink_time;
    for (const char* signal : {"key-press-event", "button-press-event", "focus-in-event"})
        g_signal_connect(view, signal, G_CALLBACK(&on_input), nullptr);
    restart();
}

}  // namespace mavo_agent_lib::platform

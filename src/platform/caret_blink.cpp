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
    // The desktop does not blink: the caret stays still whatever the input.
    bool desktop_still = false;
    // Our own change of the settings is under way (its notifications are ours).
    bool setting = false;
    bool watching = false;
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

void set_blink_time(gint ms) {
    BlinkState& s = state();
    s.setting = true;
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-time", ms, nullptr);
    s.setting = false;
}

// Blinking on with a period that never ends: a caret that stays drawn.
void hold_still() {
    BlinkState& s = state();
    s.desktop_still = true;
    s.stopped_by_us = false;
    if (s.timer) g_source_remove(s.timer);
    s.timer = 0;
    s.setting = true;
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", kStillCaretBlinkTime,
                 nullptr);
    s.setting = false;
}

gboolean on_timeout(gpointer) {
    BlinkState& s = state();
    s.timer = 0;
    s.stopped_by_us = true;
    // The caret keeps the half it is in: the stop falls in a drawn half.
    set_blink_time(kStillCaretBlinkTime);
    return G_SOURCE_REMOVE;
}

void restart() {
    BlinkState& s = state();
    if (s.desktop_still) return;
    // Before the view sees the input: the caret it moves blinks again.
    if (s.stopped_by_us) {
        s.stopped_by_us = false;
        set_blink_time(s.desktop_blink_time);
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

// The desktop's settings can change while the program runs (a settings
// daemon): blinking turned off there would reach WebKit as blinking off, so
// it is answered the way a desktop that never blinked is; a new period is
// the one the input brings back.
void on_desktop_change(GObject* settings, GParamSpec* property, gpointer) {
    BlinkState& s = state();
    if (s.setting) return;
    if (g_strcmp0(property->name, "gtk-cursor-blink") == 0) {
        gboolean blink = TRUE;
        g_object_get(settings, "gtk-cursor-blink", &blink, nullptr);
        if (!blink) hold_still();
        return;
    }
    gint ms = 0;
    g_object_get(settings, "gtk-cursor-blink-time", &ms, nullptr);
    if (ms <= 0 || ms == kStillCaretBlinkTime) return;
    s.desktop_blink_time = ms;
    // Stopped or still, the caret stays so until the next input.
    if (s.stopped_by_us || s.desktop_still) set_blink_time(kStillCaretBlinkTime);
}

void watch_desktop() {
    BlinkState& s = state();
    if (s.watching) return;
    s.watching = true;
    GtkSettings* settings = gtk_settings_get_default();
    g_signal_connect(settings, "notify::gtk-cursor-blink", G_CALLBACK(&on_desktop_change), nullptr);
    g_signal_connect(settings, "notify::gtk-cursor-blink-time", G_CALLBACK(&on_desktop_change), nullptr);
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
    watch_desktop();
    for (const char* signal : {"key-press-event", "button-press-event", "focus-in-event"})
        g_signal_connect(view, signal, G_CALLBACK(&on_input), nullptr);
    if (!blink) {
        // Never blinking, as the desktop asks, without turning blinking off.
        hold_still();
        return;
    }
    if (blink_time > 0 && blink_time != kStillCaretBlinkTime) state().desktop_blink_time = blink_time;
    restart();
}

}  // namespace mavo_agent_lib::platform

// The window's caret is still: its blink is off before any view starts and
// no input (key, click, focus) brings it back. A real GTK widget on an Xvfb
// display of the test's own, the desktop asking for a blink.

#include "src/platform/caret_blink.hpp"
#include "src/tests/browser_rig.hpp"

#include <gtest/gtest.h>

namespace mavo_agent_lib::platform {
namespace caret_blink_test {

bool blinking() {
    gboolean blink = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &blink, nullptr);
    return blink;
}

void pump() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

TEST(CaretBlink, TheCaretStaysStillWhateverTheInput) {
    testing::Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << "no display (is Xvfb installed?)";
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // The desktop blinks, with a timeout.
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", TRUE, "gtk-cursor-blink-timeout", 1, nullptr);
    ASSERT_TRUE(blinking());

    hold_caret_still();
    EXPECT_FALSE(blinking()) << "off before any view exists";

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    pump();

    for (GdkEventType type : {GDK_KEY_PRESS, GDK_BUTTON_PRESS, GDK_FOCUS_CHANGE}) {
        GdkEvent* event = gdk_event_new(type);
        event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
        const char* signal = "focus-in-event";
        if (type == GDK_KEY_PRESS) {
            event->key.keyval = GDK_KEY_a;
            signal = "key-press-event";
        } else if (type == GDK_BUTTON_PRESS) {
            event->button.button = 1;
            signal = "button-press-event";
        } else {
            event->focus_change.in = TRUE;
        }
        gboolean handled = FALSE;
        g_signal_emit_by_name(view, signal, event, &handled);
        gdk_event_free(event);
        pump();
        EXPECT_FALSE(blinking()) << signal << " brought the blink back";
    }
    gtk_widget_destroy(window);
}

}  // namespace caret_blink_test
}  // namespace mavo_agent_lib::platform

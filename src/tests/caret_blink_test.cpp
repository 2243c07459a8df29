// The caret's blink follows the user's input: it stops after the desktop's
// blink timeout, the caret is then drawn again, and the next input brings
// the blink back. A real GTK widget on an Xvfb display of the test's own.

#include "src/platform/caret_blink.hpp"
#include "src/tests/browser_rig.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace mavo_agent_lib::platform {
namespace caret_blink_test {

int shown = 0;
void count_shown(GtkWidget*) { ++shown; }

bool blinking() {
    gboolean blink = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &blink, nullptr);
    return blink;
}

// The timeout is a whole-second timer, which the main loop may run up to a
// second late (it batches such timers), later still on a loaded machine:
// waits for the blink to stop; `limit` only bounds a hang.
void pump_until_blink_stops(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && blinking()) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        g_usleep(10000);
    }
}

void pump_for(std::chrono::milliseconds ms) {
    auto end = std::chrono::steady_clock::now() + ms;
    while (std::chrono::steady_clock::now() < end) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        g_usleep(10000);
    }
}

TEST(CaretBlink, StopsAfterTheTimeoutIsDrawnAgainAndComesBackWithInput) {
    testing::Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << "no display (is Xvfb installed?)";
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkSettings* settings = gtk_settings_get_default();
    g_object_set(settings, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-timeout", 1, nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    follow_caret_blink_timeout(view, &count_shown);

    // The timeout runs only from the loop: until the loop is pumped, it
    // blinks, however slow the machine.
    EXPECT_TRUE(blinking()) << "blinks until the timeout";
    EXPECT_EQ(shown, 0);
    pump_until_blink_stops(std::chrono::seconds(60));
    EXPECT_FALSE(blinking()) << "no input for the desktop's timeout: the blink stops";
    EXPECT_EQ(shown, 1) << "the caret is drawn again where the blink stopped";

    // A key brings the blink back, and the timeout starts again from it.
    GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
    key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    key->key.keyval = GDK_KEY_a;
    gboolean handled = FALSE;
    g_signal_emit_by_name(view, "key-press-event", key, &handled);
    gdk_event_free(key);
    EXPECT_TRUE(blinking()) << "input brings the blink back";
    EXPECT_EQ(shown, 1);
    pump_until_blink_stops(std::chrono::seconds(60));
    EXPECT_FALSE(blinking());
    EXPECT_EQ(shown, 2);

    // The desktop's own choice is never overridden: blinking turned off by
    // the user stays off through input.
    g_object_set(settings, "gtk-cursor-blink", TRUE, nullptr);
    gboolean again = FALSE;
    GdkEvent* click = gdk_event_new(GDK_BUTTON_PRESS);
    click->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    click->button.button = 1;
    g_signal_emit_by_name(view, "button-press-event", click, &again);
    gdk_event_free(click);
    g_object_set(settings, "gtk-cursor-blink", FALSE, nullptr);
    pump_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(blinking());
    EXPECT_EQ(shown, 2) << "a blink the desktop turned off is not the timeout's";
    gtk_widget_destroy(window);
}

}  // namespace caret_blink_test
}  // namespace mavo_agent_lib::platform

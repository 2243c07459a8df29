// The caret's blink follows the user's input: it stops after the desktop's
// blink timeout by a period long enough never to blink again (blinking is
// never turned off: WebKit's caret then keeps asking for frames), in a half
// of the blink where the caret is drawn, and the next input brings the
// desktop's period back. A real GTK widget on an Xvfb display of the test's
// own.

#include "tarnel_testsupport/process_env.hpp"
#include "src/platform/caret_blink.hpp"
#include "src/tests/browser_rig.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace mavo_agent_lib::platform {
namespace caret_blink_test {

bool blinking() {
    gboolean blink = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &blink, nullptr);
    return blink;
}

gint blink_time() {
    gint ms = 0;
    g_object_get(gtk_settings_get_default(), "gtk-cursor-blink-time", &ms, nullptr);
    return ms;
}

// The stop is a timer run by the main loop, late on a loaded machine: waits
// for it; `limit` only bounds a hang.
void pump_until_still(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && blink_time() != kStillCaretBlinkTime) {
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

TEST(CaretBlink, StopsLateInADrawnHalfAtOrAfterTheTimeout) {
    struct Case {
        gint timeout_s, blink_ms, delay_ms;
    };
    // The caret is drawn in the first half of each period from the input;
    // its halves run later than the clock, hence late in the half.
    for (const Case& c : {Case{10, 1200, 10050}, Case{1, 1200, 1650}, Case{10, 1000, 10375}, Case{3, 1200, 4050},
                          Case{1, 4000, 1500}, Case{1, 100, 1038}})
        EXPECT_EQ(caret_blink_stop_delay_ms(c.timeout_s, c.blink_ms), c.delay_ms) << c.timeout_s << " s, " << c.blink_ms;
}

TEST(CaretBlink, StopsAfterTheTimeoutWithoutTurningBlinkingOffAndComesBackWithInput) {
    testing::Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << "no display (is Xvfb installed?)";
    tarnel_testsupport::set_process_env("DISPLAY", xvfb.display().c_str());
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkSettings* settings = gtk_settings_get_default();
    g_object_set(settings, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-timeout", 1, "gtk-cursor-blink-time", 1200,
                 nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    follow_caret_blink_timeout(view);

    // The timeout runs only from the loop: until the loop is pumped, it
    // blinks, however slow the machine.
    EXPECT_TRUE(blinking());
    EXPECT_EQ(blink_time(), 1200) << "blinks as the desktop does until the timeout";
    pump_until_still(std::chrono::seconds(60));
    EXPECT_EQ(blink_time(), kStillCaretBlinkTime) << "no input for the desktop's timeout: the blink stops";
    EXPECT_TRUE(blinking()) << "stopped by its period, never by turning blinking off";

    // A key brings the desktop's blink back at once (before the view handles
    // it), and the timeout starts again from it.
    auto press = [&](guint keyval) {
        GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
        key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
        key->key.keyval = keyval;
        gboolean handled = FALSE;
        g_signal_emit_by_name(view, "key-press-event", key, &handled);
        gdk_event_free(key);
    };
    press(GDK_KEY_a);
    EXPECT_EQ(blink_time(), 1200) << "input brings the blink back";
    EXPECT_TRUE(blinking());
    pump_until_still(std::chrono::seconds(60));
    EXPECT_EQ(blink_time(), kStillCaretBlinkTime);
    EXPECT_TRUE(blinking());

    // The desktop turns blinking off while the program runs (a settings
    // daemon), here while the caret blinks after a key: the caret stays
    // drawn and still, without blinking turned off, and input no longer
    // brings a blink back.
    press(GDK_KEY_b);
    ASSERT_EQ(blink_time(), 1200);
    g_object_set(settings, "gtk-cursor-blink", FALSE, nullptr);
    EXPECT_TRUE(blinking()) << "blinking turned off by the desktop reaches the view as a still caret";
    EXPECT_EQ(blink_time(), kStillCaretBlinkTime);
    press(GDK_KEY_b);
    g_object_set(settings, "gtk-cursor-blink-time", 1000, nullptr);
    pump_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(blinking());
    EXPECT_EQ(blink_time(), kStillCaretBlinkTime) << "neither input nor a new period brings the blink back";

    // A desktop that does not blink gets a caret that never blinks: the
    // long period from the start, and blinking left on.
    g_object_set(settings, "gtk-cursor-blink", FALSE, "gtk-cursor-blink-time", 1200, nullptr);
    GtkWidget* other = gtk_entry_new();
    g_object_ref_sink(other);
    follow_caret_blink_timeout(other);
    EXPECT_TRUE(blinking());
    EXPECT_EQ(blink_time(), kStillCaretBlinkTime) << "a desktop without blinking gets a caret that stays drawn";
    g_object_unref(other);
    gtk_widget_destroy(window);
}

}  // namespace caret_blink_test
}  // namespace mavo_agent_lib::platform

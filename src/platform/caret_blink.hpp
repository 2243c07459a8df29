#pragma once
// The text caret stops blinking a while after the user's last input, as the
// desktop's own text fields do ("gtk-cursor-blink-timeout"). WebKitGTK
// blinks a focused field's caret for as long as the window is open, and
// every blink repaints the page: an idle window with the chat's field
// focused kept the web process busy for nothing.
//
// The blink is stopped by making its period very long, never by turning
// blinking off: WebKit's caret, once blinking is off while it is shown,
// asks for a new frame at every frame (a web process busy for good, the
// same in a bare WebKitGTK window), and stays hidden when blinking went off
// in its dark half. A desktop that does not blink gets the same long period
// from the start: a caret that is always drawn, as it asked.

#include <gtk/gtk.h>

namespace mavo_agent_lib::platform {

// Follows the user's input on `view` (keys, clicks, focus): the caret blinks
// from each input on and stops after the desktop's timeout, late in a half
// where it is drawn (the blink runs from the input that moved the caret). A desktop that does not blink keeps a caret that never blinks,
// and so does one that turns blinking off while the program runs.
// Main thread only; changes the process's GTK settings.
void follow_caret_blink_timeout(GtkWidget* view);

// The blink period that stands for "not blinking" (milliseconds): a day,
// small enough for GTK's own fields' arithmetic on it.
inline constexpr gint kStillCaretBlinkTime = 24 * 60 * 60 * 1000;

// How long after the input the blink stops (milliseconds): the first point
// at or after `timeout_seconds` three eighths into a period of
// `blink_time_ms`, late in its first half, where the caret is drawn.
gint caret_blink_stop_delay_ms(gint timeout_seconds, gint blink_time_ms);

}  // namespace mavo_agent_lib::platform

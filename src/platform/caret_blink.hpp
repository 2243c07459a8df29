#pragma once
// The text caret stops blinking a while after the user's last input, as the
// desktop's own text fields do ("gtk-cursor-blink-timeout"). WebKitGTK
// blinks a focused field's caret for as long as the window is open, and
// every blink repaints the page: an idle window with the chat's field
// focused kept the web process busy for nothing.

#include <gtk/gtk.h>

namespace mavo_agent_lib::platform {

// Follows the user's input on `view` (keys, clicks, focus): the caret blinks
// from each input on and stops after the desktop's timeout. A desktop that
// does not blink at all is left alone. Main thread only.
// Blinking stops wherever the caret is in its blink; `show_caret` is then
// asked to draw it again (the caret stays drawn once blinking is off).
void follow_caret_blink_timeout(GtkWidget* view, void (*show_caret)(GtkWidget* view));

}  // namespace mavo_agent_lib::platform

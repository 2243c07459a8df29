#pragma once
// The window's text caret is drawn still, never blinking. WebKitGTK (2.50)
// redraws the page at the display's rate for as long as a focused field's
// caret blinks, and a caret that has blinked once keeps that rate after
// blinking is turned off while it is shown (turned off while it is hidden,
// it stays hidden); only a caret placed while blinking is off is drawn once
// and left alone. So the desktop's blink timeout cannot be followed: an idle
// window with a focused field either kept a core's few percent busy or lost
// its caret, by the blink's phase.

#include <gtk/gtk.h>

namespace mavo_agent_lib::platform {

// Turns the caret's blink off for this process's views, before any web
// process starts (each is told the setting when it starts). Main thread only.
void hold_caret_still();

}  // namespace mavo_agent_lib::platform

#include "src/platform/caret_blink.hpp"

namespace mavo_agent_lib::platform {

void hold_caret_still() {
    // An application's own value outranks the desktop's (XSETTINGS), so a
    // later change of the desktop's blink does not bring it back.
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
}

}  // namespace mavo_agent_lib::platform

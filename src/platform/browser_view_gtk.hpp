#pragma once
// The window's side of the browser surface: made by the runtime once the
// main window exists (GTK thread).

#include "src/platform/browser_view.hpp"

#include <memory>

namespace mavo_agent_lib::platform {

// `window` is the GtkWindow, `overlay` the GtkOverlay that holds the main
// view, `main_view` the main WebKitWebView.
std::shared_ptr<BrowserSurface> make_gtk_browser_surface(void* window, void* overlay, void* main_view);
// Forgets the widgets; the window is gone.
void detach_gtk_browser_surface(const std::shared_ptr<BrowserSurface>& surface);

}  // namespace mavo_agent_lib::platform

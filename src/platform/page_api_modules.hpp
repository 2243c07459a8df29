#pragma once
// The page-API object's path, image, menu and tray modules on what GTK and
// GLib offer here: folders and path names, decoded images, GTK pop-up menus
// and a status icon where the desktop has a tray. The page holds images,
// menus, items and tray icons by number ("rid") until it closes them
// ("plugin:resources|close").

#include "src/platform/ipc.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace mavo_agent_lib::platform {

// Sent to the main view when an item of a shown menu or of a tray icon's
// menu is chosen: {id} (the item's id).
inline constexpr const char* kMenuEvent = "menu-event";
// Sent when a tray icon is clicked: {id, button: "Left" | "Right"}.
inline constexpr const char* kTrayIconEvent = "tray-icon-event";

// The refusal where the desktop offers no tray (or the call has no meaning
// on this desktop, such as a macOS application menu).
inline constexpr const char* kNotOnThisDesktop = "not available on this desktop";

struct PageApiModuleContext {
    // The application's identifier: its own folders are named after it.
    std::string identifier;
    // The main window (a GtkWidget*), or null when it is gone.
    std::function<void*()> window;
    // Sends an event to the main view.
    std::function<void(const std::string& event, const Value& payload)> emit;
};

// True for the commands of these modules that this platform answers; the
// others fall through to "Command {name} not found".
bool is_page_api_module_command(std::string_view command);

// Runs one such command. GTK thread only (menus and tray icons are GTK
// objects; images and the resource table are kept there too).
std::expected<Value, std::string> run_page_api_module_command(std::string_view command, const Value& args,
                                                              const PageApiModuleContext& context);

// The menu shown last by "plugin:menu|popup" (a GtkWidget*), for tests that
// choose an item; null when none is shown.
void* shown_page_menu();

}  // namespace mavo_agent_lib::platform

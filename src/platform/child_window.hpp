#pragma once
// Separate top-level windows that the page opens through the framework's
// web-view facility ("plugin:webview|create_webview_window"): the chat
// view's printable copy of a message. Such a window shows a document the
// page built itself (a data: address); it has no IPC channel, loads nothing
// else and closes with the program.

#include "src/platform/ipc.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mavo_agent_lib::platform {

struct ChildWindowOptions {
    std::string label;
    std::string url;
    std::string title;
    int width = 800;
    int height = 600;
    bool center = false;
};

// Reads the page's {options: {label, url, title, width, height, center}}.
// The label must be free of the two fixed labels and made of letters,
// digits, "-", "_", ":" and "/"; the address must be an HTML data: address.
std::expected<ChildWindowOptions, std::string> child_window_options_from_page(const Value& args);

// Whether a navigation (a WebKitNavigationAction) was started by submitting a form.
bool is_form_submission(void* navigation_action);

// GTK side, main thread only.
struct ChildWindowHooks {
    // The window is gone (closed by the user, by the page or with the program).
    std::function<void(const std::string& label)> destroyed;
    // The page asked to print. Return true when the request was handled here;
    // false lets WebKit show the system's print dialog.
    std::function<bool(const std::string& label, void* print_operation)> print;
    // An address the window may not show (a link the user followed).
    std::function<void(const std::string& uri)> open_elsewhere;
};

// Creates and shows the window; an error when the label is already taken.
// `web_context` is the program's WebKitWebContext; `automation` marks the
// view as driven by the test driver when the main view is.
std::expected<void, std::string> open_child_window(void* web_context, bool automation,
                                                   const ChildWindowOptions& options, ChildWindowHooks hooks);
// Closes the labelled window; false when there is none.
bool close_child_window(const std::string& label);
bool has_child_window(const std::string& label);
// Each open window's label, position and size (logical pixels) and scale.
struct ChildWindowPlace {
    std::string label;
    int x = 0, y = 0, width = 0, height = 0, scale = 1;
};
std::vector<ChildWindowPlace> child_window_places();
// Closes every child window (at the end of the run).
void close_all_child_windows();
// Prints the view's document to a PDF file without a dialog (scripted runs).
void print_to_pdf_file(void* print_operation, const std::string& path);

}  // namespace mavo_agent_lib::platform

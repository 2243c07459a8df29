#pragma once
// The web-view application framework over GTK 3 and WebKitGTK: the main
// window with its view, the app and asset schemes, the IPC channel and
// events. GTK and WebKit objects are touched on the main thread only; the
// handle below may be used from any thread.

#include "src/platform/asset_scope.hpp"
#include "src/platform/assets.hpp"
#include "src/platform/ipc.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mavo_agent_lib::platform {

// Sent to the main view when a separate window has closed: {label}.
inline constexpr const char* kChildWindowDestroyedEvent = "window_destroyed";

struct WindowConfig {
    std::string label{kMainViewLabel};
    std::string title = "Tarnel";
    std::string url = "tarnel://localhost/";
    int width = 1200;
    int height = 800;
    int min_width = 800;
    int min_height = 600;
    bool maximized = true;
    bool decorations = false;  // the page draws its own title strip
};

// Everything the framework needs to start, built once before the loop runs.
struct AppContext {
    std::string product_name = "Tarnel";
    std::string version = "1.0.2";
    std::string identifier = "dev.mavo.tarnel";
    std::string description = "An AI Agent";
    WindowConfig main_window;
    std::string content_security_policy{kContentSecurityPolicy};
    const AssetTable* assets = nullptr;
    AssetScope asset_scope{std::vector<std::filesystem::path>{}};
    // Given to every window: kWindowIconSize square, RGBA rows.
    std::span<const unsigned char> default_icon;
    // Injected into the main view at document start, in this order.
    std::vector<std::string> global_scripts;
};

AppContext build_application_context(const AssetTable& assets);

// Where a request to end the program came from, other than the page.
enum class CloseRequest {
    Window,  // the window manager closes the main window (its close button, Alt+F4)
    Signal,  // SIGTERM, SIGINT or SIGHUP to the process
};
// Called on the main thread for such a request; the program goes on until
// the hook ends it through the handle's exit().
using CloseRequestHook = std::function<void(AppHandle, CloseRequest)>;

struct AppOptions {
    bool automation = false;                 // WebDriver may drive the main view
    std::filesystem::path data_directory;    // persistent web storage
};

// Where a web view's data manager keeps its caches: inside its data folder.
inline std::filesystem::path web_cache_directory(const std::filesystem::path& data_directory) {
    return data_directory / "cache";
}

// Makes the folder a web view's data manager keeps its data in (cookies, the
// pages' storage) and the cache folder inside it private to the user: made
// 0700 when `create` and missing, and narrowed to the owner when an earlier
// version or the umask left them open. The web engine creates its files
// with the process umask; these folders are what keeps them from others.
// A failure is logged; the view still works, as before.
void keep_web_data_private(const std::filesystem::path& data_directory, bool create);

// Runs `fn` on the GTK thread (at once when already there while the loop runs).
void post_to_main_thread(std::function<void()> fn);

// The script run when an event is sent; kept here so tests can check it.
std::string event_script(const std::string& event, const Value& payload);

// Events on their way to the page. They go in batches, one script for all
// the events that came while the last batch was with the page, so a model
// streaming thousands of pieces a second costs the window one script per
// batch instead of one per piece (each a task of the window's loop and of
// the page's, which starved both of drawing and input). Adjacent pieces of
// one answer's text or of one tool call's arguments travel as one piece.
// Thread-safe.
class PageEventQueue {
public:
    // Adds an event. True when the caller must start sending: no batch is
    // waiting to be sent or with the page.
    bool push(const std::string& event, const Value& payload);
    // The script of every waiting event, in order; nullopt when none waits,
    // and then sending has stopped until the next push says to start it.
    std::optional<std::string> take();

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, Value>> events_;
    bool sending_ = false;
};

class AppBuilder {
public:
    AppBuilder& options(AppOptions o) {
        options_ = std::move(o);
        return *this;
    }
    AppBuilder& invoke_handler(CommandHandler h) {
        handler_ = std::move(h);
        return *this;
    }
    AppBuilder& setup(std::function<void(AppHandle)> s) {
        setup_ = std::move(s);
        return *this;
    }
    // Without a hook the window manager's close and those signals end the
    // program at once; with one they ask it. A second signal while the first
    // is being answered ends the program at once.
    AppBuilder& on_close_request(CloseRequestHook h) {
        close_request_ = std::move(h);
        return *this;
    }
    // Creates the main window and runs the event loop on the calling thread.
    // Returns the exit code once the loop ends, or an error when the window
    // system cannot be opened.
    std::expected<int, std::string> run(AppContext context);

private:
    AppOptions options_;
    CommandHandler handler_;
    std::function<void(AppHandle)> setup_;
    CloseRequestHook close_request_;
};

}  // namespace mavo_agent_lib::platform

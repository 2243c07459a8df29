#pragma once
// The embedded browser's web view: a second WebKitWebView laid over the main
// view in the main window, with its own persistent profile. Pages it shows
// can reach nothing native except the result channel, and that only from an
// isolated script world that the pages' own scripts cannot see.
//
// Every operation may be called from any thread; the work runs on the GTK
// thread and `done` is called there once.

#include "src/platform/ipc.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace mavo_agent_lib::platform {

// The script world of the page script and of every script the native side
// runs in the browser view.
inline constexpr std::string_view kBrowserScriptWorld = "tarnel-browser";
// The message handler of that world, through which scripts report results.
inline constexpr std::string_view kBrowserResultHandler = "tarnelResult";
// Where a hidden browser view sits, in logical pixels.
inline constexpr double kBrowserOffscreen = -10000.0;

struct BrowserViewOptions {
    std::string first_url;
    std::string user_agent;
    std::filesystem::path data_directory;
    std::string page_script;  // top frame, document start, isolated world
    std::string proxy;        // "scheme://host:port"; empty: no proxy
    double x = kBrowserOffscreen, y = kBrowserOffscreen, width = 800, height = 600;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

// Sizes of the main window; logical = physical / scale.
struct WindowMetrics {
    double scale_factor = 1.0;
    double physical_width = 0, physical_height = 0;
    Rect main_view;  // logical, relative to the client area
};

struct BrowserViewGeometry {
    WindowMetrics window;
    std::optional<Rect> browser;  // logical; none without a view
};

using Done = std::function<void(std::expected<void, std::string>)>;

class BrowserSurface {
public:
    virtual ~BrowserSurface() = default;
    // Receives every message the result world posts (its JSON value), on the
    // GTK thread.
    virtual void set_result_sink(std::function<void(const Value&)> sink) = 0;
    virtual void window_metrics(std::function<void(std::optional<WindowMetrics>)> done) = 0;
    virtual void create(BrowserViewOptions options, Done done) = 0;
    virtual void close(Done done) = 0;
    virtual bool exists() const = 0;
    virtual void move(double x, double y, Done done) = 0;
    virtual void resize(double width, double height, Done done) = 0;
    virtual void load(std::string url, Done done) = 0;
    // Runs the script in the result world; its value is not read.
    virtual void evaluate(std::string script, Done done) = 0;
    virtual void current_url(std::function<void(std::optional<std::string>)> done) = 0;
    virtual void geometry(std::function<void(BrowserViewGeometry)> done) = 0;
};

// The surface of the window behind an application handle, or null (tests,
// a handle without a window).
std::shared_ptr<BrowserSurface> browser_surface(const AppHandle& app);

}  // namespace mavo_agent_lib::platform

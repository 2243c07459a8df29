#pragma once
// The embedded browser's operations and its process-wide state: the view's
// life and place, opening addresses, and every read and action on its page.
// The page's commands and the agent's browser tool are both made of these.

#include "src/browser/records.hpp"
#include "src/platform/ipc.hpp"
#include "src/support/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mavo_agent_lib::browser {

using platform::Value;
using runtime::Task;
using R = std::expected<Value, std::string>;
using Void = std::expected<void, std::string>;

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";

// Runs a script in the browser view and waits for its reported text.
Task<std::expected<std::string, std::string>> run_script(platform::AppHandle app, std::string script,
                                                         std::uint64_t timeout_ms);

Task<Void> create_webview(platform::AppHandle app);
// Closes the view (nothing when there is none).
Task<Void> close_webview(platform::AppHandle app);
// The browser view's profile folder.
std::filesystem::path browser_data_dir();
// Whether the browser view exists.
bool is_initialized(const platform::AppHandle& app);
// Whether the page last said that its Browser tab is showing (the view may
// then be shown over it).
bool page_shows_browser();
Task<Void> show_webview(platform::AppHandle app);

// The page's Browser tab shows (the view is placed where the tab last put
// it) or hides (the view goes off-screen).
Task<Void> show_for_page(platform::AppHandle app);
Task<Void> hide_for_page(platform::AppHandle app);
// The tab's place for the view; it moves there at once when shown.
Task<Void> sync_position(platform::AppHandle app, double x, double y, double width, double height);
// A `BrowserBounds` record from the page.
Task<Void> set_bounds(platform::AppHandle app, Value bounds);
// Draws the welcome page anew in the settings' language and theme, when the
// view still shows it.
Task<R> reload_welcome(platform::AppHandle app);
// The view's and the window's places, for diagnostics.
Task<R> debug_geometry(platform::AppHandle app);
// A snapshot list a page script reported (the last one without an id).
Task<Void> store_snapshot_result(Value result, std::optional<std::string> request_id);
// Each element of a snapshot keeps its keys in field order.
std::string snapshot_list_json(const std::vector<ElementInfo>& list);
Task<std::expected<std::vector<ElementInfo>, std::string>> snapshot_records(platform::AppHandle app,
                                                                         std::string options);

// --- what the page's commands share with the agent's browser tool --------------
// Each needs the view ("Browser not initialized" without one).

// Opens an address (a file address through the local file server) and waits
// for the page; the status record. `started_with_url`: a page that does not
// load in time answers its address instead of null.
Task<R> open_address(platform::AppHandle app, std::string url, bool started_with_url);
// A typed absolute local path ("/tmp/a#1.html") as the file address that
// names it, every byte but letters, digits, "-._~" and "/" percent-encoded,
// so that "#", "?", "%" and "[" stay part of the name; other text as it is.
std::string local_path_address(std::string_view text);
// What a page that asks for a new window may load in the view: an http or
// https address that passes an open's checks; else why it is refused.
std::expected<std::string, std::string> page_window_address(const std::string& url);
// Who drives the view: the agent (its tool calls) or the user (the Browser
// tab's own commands); see BrowserSurface::set_agent_driving.
void set_agent_driving(const platform::AppHandle& app, bool driving);
// How long an open waits for its page before it answers "Navigation
// started" (5 s). Tests on a loaded machine give their pages longer.
void set_open_wait(std::chrono::milliseconds wait);
// Runs "window.MAVO_BROWSER.<expression>" as the named action; the status
// record, or the page's message when it refused. `remember` records the
// status's address as the last known one.
Task<std::expected<Value, std::string>> run_action(platform::AppHandle app, std::string action,
                                                   std::string expression, bool remember);
// A text script run for `limit` ms, read by the "ERROR: " rule.
Task<std::expected<std::string, std::string>> run_text(platform::AppHandle app, std::string script,
                                                       std::uint64_t limit);
// The value of a page expression as text (2,000 ms).
Task<std::expected<std::string, std::string>> eval_value(platform::AppHandle app, std::string expression);
Task<std::expected<std::string, std::string>> element_text(platform::AppHandle app, std::string ref);
Task<std::expected<std::string, std::string>> page_url(platform::AppHandle app);
Task<std::expected<std::string, std::string>> page_title(platform::AppHandle app);

struct ContentCut {
    std::string text;  // the kept characters
    std::size_t kept = 0, total = 0;
    bool truncated = false;
};
Task<std::expected<ContentCut, std::string>> page_content(platform::AppHandle app, std::size_t max_chars);

// The options record of a snapshot as compact JSON, null for what is absent.
std::string snapshot_options(std::optional<std::uint64_t> limit, std::optional<std::string> selector,
                             std::optional<bool> include_urls, std::optional<std::uint64_t> max_text_len,
                             std::optional<bool> interactive_only);
// The element list of a snapshot.
Task<R> snapshot_elements(platform::AppHandle app, std::string options);

// Probe loops: true when found within the limit, false after it.
Task<R> wait_probe(platform::AppHandle app, std::string what, std::string script, std::uint32_t timeout_ms,
                   std::string_view label);
Task<R> wait_for_text(platform::AppHandle app, std::string text, std::uint32_t timeout_ms);
Task<R> wait_for_element(platform::AppHandle app, std::string selector, std::uint32_t timeout_ms);
// The navigation record.
Task<R> wait_navigation(platform::AppHandle app, std::optional<std::uint32_t> timeout_ms,
                        std::optional<std::string> previous_url, std::optional<std::string> expected,
                        std::optional<bool> require_change);

// Reading the records the page reports.
std::expected<Value, std::string> read_action_status(const std::string& text);
std::expected<Value, std::string> read_element_list(const Value& list);
// A list read from a script's text (where a repeated key can be seen).
std::expected<std::vector<ElementInfo>, std::string> read_element_list_text(const std::string& text);

}  // namespace mavo_agent_lib::browser

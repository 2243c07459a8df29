#pragma once
// The embedded browser's IPC commands and its process-wide state.

#include "src/commands/browser/records.hpp"
#include "src/commands/command.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mavo_agent_lib::commands::browser {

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

Task<Void> browser_init(CommandContext ctx);
Task<Void> browser_init_at(CommandContext ctx, double x, double y, double width, double height);
Task<Void> browser_show(CommandContext ctx);
Task<Void> browser_hide(CommandContext ctx);
Task<Void> browser_close(CommandContext ctx);
Task<R> browser_is_initialized(CommandContext ctx);
Task<R> browser_is_linux(CommandContext ctx);
Task<Void> browser_sync_position(CommandContext ctx, double x, double y, double width, double height);
Task<Void> browser_set_bounds(CommandContext ctx, Value bounds);
Task<R> browser_reload_welcome(CommandContext ctx);
Task<R> browser_debug_geometry(CommandContext ctx);
Task<Void> browser_text_result(CommandContext ctx, std::string text, std::optional<std::string> request_id);
Task<Void> save_snapshot_result(CommandContext ctx, Value result, std::optional<std::string> request_id);

Task<R> browser_open(CommandContext ctx, std::string url);
Task<R> browser_click(CommandContext ctx, std::string ref);
Task<R> browser_fill(CommandContext ctx, std::string ref, std::string text);
Task<R> browser_back(CommandContext ctx);
Task<R> browser_forward(CommandContext ctx);
Task<R> browser_scroll(CommandContext ctx, std::string direction);
Task<R> browser_get_text(CommandContext ctx, std::string ref);
Task<R> browser_get_content(CommandContext ctx);
Task<R> browser_get_url(CommandContext ctx);
Task<R> browser_get_title(CommandContext ctx);
Task<R> browser_snapshot(CommandContext ctx);
Task<R> browser_wait_for_text(CommandContext ctx, std::string text, std::optional<std::uint32_t> timeout_ms);
Task<R> browser_wait_for_element(CommandContext ctx, std::string selector, std::optional<std::uint32_t> timeout_ms);
Task<R> browser_wait_for_navigation(CommandContext ctx, std::optional<std::uint32_t> timeout_ms,
                                    std::optional<std::string> previous_url,
                                    std::optional<std::string> expected_url_contains,
                                    std::optional<bool> require_url_change);

// --- what the commands share with the agent's browser tool ---------------------
// Each needs the view ("Browser not initialized" without one).

// Opens an address (a file address through the local file server) and waits
// for the page; the status record. `started_with_url`: a page that does not
// load in time answers its address instead of null.
Task<R> open_address(platform::AppHandle app, std::string url, bool started_with_url);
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

}  // namespace mavo_agent_lib::commands::browser

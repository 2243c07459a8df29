/*
 * Takes the page's browser requests, calls the matching browser operation and shapes the outcome
 * into a value, raw JSON or an error text. Actions inside the shown page are built as
 * window.MAVO_BROWSER calls with quoted arguments, run by run_action and written out by
 * as_written. Two commands carry data the other way: they take text and snapshot results that are
 * reported back, matched by a request id. Opening an address and going back or forward first turn
 * agent driving off. The proxy commands check what the form sent before change_proxy gets it.
 */
#include "src/commands/browser/browser.hpp"

#include "src/browser/actions.hpp"
#include "src/browser/bridge.hpp"
#include "src/browser/scripts.hpp"

#include "mavo_base/log/log.hpp"

#include <fmt/format.h>

namespace mavo_agent_lib::commands::browser {

namespace {

constexpr const char* kBrowserCommandsLog = "mavo_agent_lib::commands::browser";

// A command answers a record as its writer spells it, keys in field order
// (a JSON object value would put them in name order).
R as_written(R record, std::string (*write)(const Value&)) {
    // A failure passes with its error text unchanged; the writer needs a record, and there is none
    // to read here.
    if (!record) return record;
    return platform::raw_json(write(*record));
}

}  // namespace

Task<Void> browser_init(CommandContext ctx) { co_return co_await create_webview(ctx.app); }

// The position and size are accepted but not used: the view is created just as browser_init does
// it. Placement comes through browser_sync_position and browser_set_bounds.
Task<Void> browser_init_at(CommandContext ctx, double, double, double, double) {
    co_return co_await create_webview(ctx.app);
}

Task<Void> browser_show(CommandContext ctx) { co_return co_await show_for_page(ctx.app); }

Task<Void> browser_hide(CommandContext ctx) { co_return co_await hide_for_page(ctx.app); }

Task<Void> browser_close(CommandContext ctx) {
    auto closed = co_await close_webview(ctx.app);
    // The prefix tells the page which step failed. The log line below is reached only after a
    // successful close.
    if (!closed) co_return std::unexpected("Failed to close browser webview: " + closed.error());
    MAVO_LOG_INFO(kBrowserCommandsLog, "Browser webview closed");
    co_return Void{};
}

Task<R> browser_is_initialized(CommandContext ctx) { co_return Value(is_initialized(ctx.app)); }

// On this platform the panel measures its page area and places the view there.
Task<R> browser_is_linux(CommandContext) { co_return Value(true); }

Task<Void> browser_sync_position(CommandContext ctx, double x, double y, double width, double height) {
    co_return co_await sync_position(ctx.app, x, y, width, height);
}

// The bounds go on as the JSON value the page sent, unread here.
Task<Void> browser_set_bounds(CommandContext ctx, Value bounds) {
    co_return co_await set_bounds(ctx.app, std::move(bounds));
}

Task<R> browser_reload_welcome(CommandContext ctx) { co_return co_await reload_welcome(ctx.app); }

Task<R> browser_debug_geometry(CommandContext ctx) { co_return co_await debug_geometry(ctx.app); }

Task<Void> browser_text_result(CommandContext, std::string text, std::optional<std::string> request_id) {
    // Text without a request id cannot be matched to a waiting request, so it is dropped and the
    // command still succeeds.
    if (request_id) accept_text(*request_id, std::move(text));
    co_return Void{};
}

// Unlike browser_text_result, this hands on a missing request id too and leaves that case to
// store_snapshot_result, whose failure reaches the page.
Task<Void> save_snapshot_result(CommandContext, Value result, std::optional<std::string> request_id) {
    co_return co_await store_snapshot_result(std::move(result), std::move(request_id));
}

Task<R> browser_open(CommandContext ctx, std::string url) {
    // The user's own address: the user answers a site's login.
    set_agent_driving(ctx.app, false);
    // The agent-driving flag is already off when this wait begins, so a login asked for during
    // loading meets the right setting.
    co_return as_written(co_await open_address(ctx.app, url, false), status_json);
}

Task<R> browser_click(CommandContext ctx, std::string ref) {
    // Quoting makes the ref a string literal of the script: e5 becomes
    // window.MAVO_BROWSER.click("e5"), and a quote mark inside a ref does not end the literal
    // early. The final true has the resulting address remembered, since a click can lead to
    // another page.
    co_return as_written(co_await run_action(ctx.app, "click",
                                             fmt::format("window.MAVO_BROWSER.click({})", json_quote(ref)), true),
                         status_json);
}

Task<R> browser_fill(CommandContext ctx, std::string ref, std::string text) {
    // Both arguments are quoted, so quote marks and line breaks in the text do not break the
    // script. The address is not remembered, unlike after a click.
    co_return as_written(
        co_await run_action(ctx.app, "fill",
                            fmt::format("window.MAVO_BROWSER.fill({}, {})", json_quote(ref), json_quote(text)), false),
        status_json);
}

Task<R> browser_back(CommandContext ctx) {
    // Turned off before the action runs, as in browser_open: this step in the history is the
    // user's own.
    set_agent_driving(ctx.app, false);
    co_return as_written(co_await run_action(ctx.app, "back", "window.MAVO_BROWSER.back()", true), status_json);
}

Task<R> browser_forward(CommandContext ctx) {
    // Same order as in browser_back: the flag first, then the action, whose resulting address is
    // remembered.
    set_agent_driving(ctx.app, false);
    co_return as_written(co_await run_action(ctx.app, "forward", "window.MAVO_BROWSER.forward()", true),
                         status_json);
}

// The direction is not checked here; it reaches the page's script as a quoted argument.
Task<R> browser_scroll(CommandContext ctx, std::string direction) {
    co_return as_written(co_await run_action(ctx.app, "scroll",
                                             fmt::format("window.MAVO_BROWSER.scroll({})", json_quote(direction)),
                                             false),
                         status_json);
}

// Answers the element's text as a plain JSON string, so no record writer is needed.
Task<R> browser_get_text(CommandContext ctx, std::string ref) {
    auto text = co_await element_text(ctx.app, std::move(ref));
    if (!text) co_return std::unexpected(text.error());
    co_return Value(*text);
}

Task<R> browser_get_content(CommandContext ctx) {
    // Asks for at most 12,000 characters. The reply holds only the kept text; the cut's counts and
    // its truncated flag are not passed on.
    auto cut = co_await page_content(ctx.app, 12000);
    if (!cut) co_return std::unexpected(cut.error());
    co_return Value(std::move(cut->text));
}

Task<R> browser_get_url(CommandContext ctx) {
    auto url = co_await page_url(ctx.app);
    if (!url) co_return std::unexpected(url.error());
    co_return Value(*url);
}

Task<R> browser_get_title(CommandContext ctx) {
    auto text = co_await page_title(ctx.app);
    if (!text) co_return std::unexpected(text.error());
    co_return Value(*text);
}

Task<R> browser_snapshot(CommandContext ctx) {
    // No element limit and no selector, addresses included, a text length limit of 100,
    // interactive elements only.
    auto list = co_await snapshot_records(ctx.app, snapshot_options(std::nullopt, std::nullopt, true, 100, true));
    if (!list) co_return std::unexpected(list.error());
    // Sent as raw JSON for the same reason as in as_written: the keys keep the order the writer
    // gave them.
    co_return platform::raw_json(snapshot_list_json(*list));
}

// Waits 5,000 ms when the page names no limit. A limit of 0 is a given value and is passed on as
// 0.
Task<R> browser_wait_for_text(CommandContext ctx, std::string text, std::optional<std::uint32_t> timeout_ms) {
    co_return co_await wait_for_text(ctx.app, std::move(text), timeout_ms.value_or(5000));
}

Task<R> browser_wait_for_element(CommandContext ctx, std::string selector, std::optional<std::uint32_t> timeout_ms) {
    co_return co_await wait_for_element(ctx.app, std::move(selector), timeout_ms.value_or(5000));
}

// The optional arguments go on as they came, so an absent timeout is not replaced here as it is in
// the two waits above. The answer is a navigation record and has its own writer.
Task<R> browser_wait_for_navigation(CommandContext ctx, std::optional<std::uint32_t> timeout_ms,
                                    std::optional<std::string> previous_url,
                                    std::optional<std::string> expected, std::optional<bool> require_change) {
    co_return as_written(co_await wait_navigation(ctx.app, timeout_ms, std::move(previous_url), std::move(expected),
                                                  require_change),
                         navigation_json);
}

Task<R> get_browser_proxy(CommandContext) { co_return co_await proxy_for_page(); }

// Both proxies are read and the host is checked before change_proxy is called, so a refusal at any
// of these steps changes nothing.
Task<R> set_browser_proxy(CommandContext ctx, Value config, std::optional<Value> expected) {
    auto p = read_proxy_config(config);
    if (!p) co_return std::unexpected("invalid args `config` for command `set_browser_proxy`: " + p.error());
    std::optional<ProxySettings> opened;
    if (expected && !expected->is_null()) {
        // An unreadable expected proxy is refused. Taking it as absent would silently skip the
        // comparison the caller asked for.
        auto e = read_proxy_config(*expected);
        if (!e) co_return std::unexpected("invalid args `expected` for command `set_browser_proxy`: " + e.error());
        opened = std::move(*e);
    }
    // Logged before the host check, so an attempt refused there shows in the log as well.
    MAVO_LOG_INFO(kBrowserCommandsLog, "[PROXY] set_browser_proxy called with config: enabled={}, type={}, host:{}, port:{}",
                  p->enabled, p->proxy_type, p->host, p->port);
    // Saved as it stands, such a proxy would be left out of the browser
    // without a word while the settings show it on.
    if (p->enabled && p->host.find_first_not_of(" \t") == std::string::npos)
        co_return std::unexpected(std::string("An enabled proxy needs a host; nothing was saved."));
    // A disabled proxy may come this far with an empty host; only an enabled one needs it.
    co_return co_await change_proxy(std::move(ctx.app), std::move(*p), std::move(opened));
}

// Passes no proxy at all, which differs from a disabled one that keeps its fields, and no expected
// proxy.
Task<R> clear_browser_proxy(CommandContext ctx) {
    MAVO_LOG_INFO(kBrowserCommandsLog, "[PROXY] clear_browser_proxy called");
    co_return co_await change_proxy(std::move(ctx.app), std::nullopt);
}

}  // namespace mavo_agent_lib::commands::browser

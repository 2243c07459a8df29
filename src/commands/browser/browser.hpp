#pragma once
// The page's browser commands: each reads its arguments, calls the
// browser's operations and shapes the reply the page reads.

#include "src/browser/operations.hpp"
#include "src/browser/proxy.hpp"
#include "src/commands/command.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace mavo_agent_lib::commands::browser {

// The browser's operations are named from here too, as the commands' own.
using namespace mavo_agent_lib::browser;
using mavo_agent_lib::browser::R;
using mavo_agent_lib::browser::Void;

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

Task<R> get_browser_proxy(CommandContext ctx);
// `expected`: the proxy as the form was read (see change_proxy); absent or
// null, no check. An enabled proxy without a host is refused.
Task<R> set_browser_proxy(CommandContext ctx, Value config, std::optional<Value> expected = std::nullopt);
Task<R> clear_browser_proxy(CommandContext ctx);

}  // namespace mavo_agent_lib::commands::browser

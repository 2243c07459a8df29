#pragma once
// The agent's browser tool's actions: each works on the current page of the
// browser view through the browser's operations and answers the text
// the model reads, or a failure message.

#include "src/browser/operations.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace mavo_agent_lib::browser {

using TextResult = std::expected<std::string, std::string>;

// The records as the model reads them: compact JSON, keys in record order.
std::string status_json(const Value& status);
std::string navigation_json(const Value& result);
// A snapshot's element list as text; `limit` cuts the lines when given.
std::string snapshot_text(const Value& elements, std::optional<std::uint64_t> limit);

Task<TextResult> tool_open(platform::AppHandle app, std::string url);
// An element action: "window.MAVO_BROWSER.<expression>" run as `action`.
Task<TextResult> tool_element_action(platform::AppHandle app, std::string action, std::string expression,
                                     bool remember);
Task<TextResult> tool_get_text(platform::AppHandle app, std::string ref);
Task<TextResult> tool_eval(platform::AppHandle app, std::string expression);
Task<TextResult> tool_get_url(platform::AppHandle app);
Task<TextResult> tool_get_title(platform::AppHandle app);
Task<TextResult> tool_snapshot(platform::AppHandle app, std::optional<std::uint64_t> limit,
                               std::optional<std::string> selector, std::optional<bool> include_urls,
                               std::optional<std::uint64_t> max_text_len, std::optional<bool> interactive_only);
Task<TextResult> tool_get_content(platform::AppHandle app, std::uint64_t max_chars);
Task<TextResult> tool_wait_for_element(platform::AppHandle app, std::string selector, std::uint32_t timeout_ms);
Task<TextResult> tool_wait_for_text(platform::AppHandle app, std::string text, std::uint32_t timeout_ms);
Task<TextResult> tool_wait_for_navigation(platform::AppHandle app, std::optional<std::uint32_t> timeout_ms,
                                          std::optional<std::string> previous_url,
                                          std::optional<std::string> expected,
                                          std::optional<bool> require_change);

}  // namespace mavo_agent_lib::browser

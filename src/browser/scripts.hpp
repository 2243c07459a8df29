#pragma once
// The texts the native side puts into the browser view: the page script, the
// welcome page, the bridge's wrapper and the action and probe scripts.

#include <string>
#include <string_view>

namespace mavo_agent_lib::browser {

// Defines window.MAVO_BROWSER in every top-level document (isolated world).
extern const std::string_view kPageScript;

// The welcome page as a data address.
std::string welcome_page_html(std::string_view language, std::string_view theme);

// A text as a JSON string literal.
std::string json_quote(std::string_view text);

// Wraps a script so that its "browser_text_result" report reaches the
// waiter of `request_id` through the result channel.
std::string wrap_script(std::string_view request_id, std::string_view script);

// What a read or an action of the page object answers when the view holds
// no document with it: a fresh web process whose first load failed has no
// page at all, and the script's own error ("undefined is not an object")
// would say nothing of that.
inline constexpr std::string_view kNoPageText = "No page is loaded in the browser view; open an address first";
// A statement that throws kNoPageText when the page object is missing.
std::string page_object_guard();

// The action script: runs the expression, reports a status as JSON text.
std::string action_script(std::string_view action, std::string_view expression);

// A script of one try block: `statements`, then reports `report` (a script
// expression); the catch reports "ERROR: " and the message.
std::string text_script(std::string_view statements, std::string_view report);

}  // namespace mavo_agent_lib::browser

/*
 * Turns one JSON tool call from the model into one browser operation and its outcome back into
 * text. A call takes a process-wide lock, collects notices left from earlier, creates the web view
 * if there is none, and then passes the action to dispatch, racing it against cancellation.
 * dispatch checks the arguments and either calls a browser operation directly or builds a script
 * call on window.MAVO_BROWSER. Action names stand in dispatch, in the read-only list, in the
 * description and in the schema, so a new action has to be added in each place that applies.
 */
#include "src/tools/browser.hpp"

#include "src/browser/actions.hpp"
#include "src/browser/operations.hpp"
#include "src/browser/scripts.hpp"
#include "src/platform/browser_view.hpp"

#include "mavo_base/log/log.hpp"
#include "mavo_base/runtime/async_mutex.hpp"
#include "mavo_base/runtime/cancel.hpp"

#include <algorithm>
#include <string_view>
#include <fmt/format.h>

namespace mavo_agent_lib::tools {

namespace {

constexpr std::string_view kToolsBrowserLog = "mavo_agent_lib::tools::browser";
using mavo_ai_core::tools::Value;
using mavo_base::runtime::Task;
namespace b = mavo_agent_lib::browser;

// Browser tool calls run strictly one at a time, process-wide.
mavo_base::runtime::AsyncMutex& tool_lock() {
    // Created at first use and kept for the life of the process, so all BrowserTool objects queue
    // on the same lock.
    static mavo_base::runtime::AsyncMutex lock;
    return lock;
}

// A missing key and a value of another type look the same to the caller: {"ref": 5} is reported as
// a missing ref. An empty string counts as present.
std::optional<std::string> text_arg(const Value& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Only a JSON integer that is not negative counts; strings, fractions and
// negative numbers read as absent.
std::optional<std::uint64_t> count_arg(const Value& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // A non-negative number can also be held as a signed integer, so it is accepted here after the
    // sign check; the cast then cannot change its value.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// Only a real JSON boolean counts. "true" or 1 reads as absent, which leaves the choice of a
// default to the operation.
std::optional<bool> flag_arg(const Value& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<std::uint32_t> timeout_arg(const Value& args) {
    auto v = count_arg(args, "timeout_ms");
    if (!v) return std::nullopt;
    // Only the low 32 bits are kept, so a larger number wraps instead of being capped: 4294972296
    // becomes 5000.
    return static_cast<std::uint32_t>(*v & 0xFFFFFFFFu);
}

Value property(std::string type, std::string description) {
    return Value{{"type", std::move(type)}, {"description", std::move(description)}};
}

// Whatever is not listed counts as driving the page, and that includes unknown names and calls
// that dispatch later turns down for a missing argument. A new action that only looks or waits
// must be added here, or using it would hand the user's page to the agent.
bool reads_only(const std::string& action) {
    static constexpr std::string_view kReads[] = {
        "snapshot", "get_text",         "get_value",     "get_attr",           "count",
        "get_url",  "get_title",        "get_content",   "wait_for_element",   "wait_for_text",
        "wait_for_navigation"};
    return std::ranges::find(kReads, std::string_view(action)) != std::end(kReads);
}

// Tests the action names one after another and answers the first match. Required arguments are
// checked before the page is touched, so a missing one costs no script call. The parameters are
// references, so the caller has to keep the action and arguments alive until the task has ended;
// execute_with_cancel holds them in its own frame.
Task<b::TextResult> dispatch(const platform::AppHandle& app, const std::string& action, const Value& args) {
    // Arguments go into script source as JSON string literals. A text such as say "hi" gets its
    // quotes escaped and stays one argument instead of ending the literal early.
    auto q = [](const std::string& s) { return b::json_quote(s); };
    auto missing = [](std::string text) -> b::TextResult { return std::unexpected(std::move(text)); };
    // Read once for all branches, but its absence is an error only in those that act on an
    // element.
    auto ref = text_arg(args, "ref");
    if (action == "open") {
        auto url = text_arg(args, "url");
        if (!url) co_return missing("url is required for open action");
        co_return co_await b::tool_open(app, *url);
    }
    if (action == "snapshot") {
        // The optional values are passed on unfilled, so the snapshot operation can tell an
        // argument that was not given from an explicit one and apply its own defaults.
        auto limit = count_arg(args, "limit");
        auto selector = text_arg(args, "selector");
        auto include_urls = flag_arg(args, "include_urls");
        auto max_text_len = count_arg(args, "max_text_len");
        auto interactive_only = flag_arg(args, "interactive_only");
        co_return co_await b::tool_snapshot(app, limit, selector, include_urls, max_text_len, interactive_only);
    }
    if (action == "click") {
        if (!ref) co_return missing("ref is required for click action");
        // The last argument is true for click, back and forward, the actions after which the
        // schema says the previous URL is remembered for wait_for_navigation. The other element
        // actions pass false.
        co_return co_await b::tool_element_action(app, "click", fmt::format("window.MAVO_BROWSER.click({})", q(*ref)),
                                                  true);
    }
    if (action == "fill" || action == "type") {
        if (!ref) co_return missing(fmt::format("ref is required for {} action", action));
        auto text = text_arg(args, "text");
        if (!text) co_return missing(fmt::format("text is required for {} action", action));
        // The action name doubles as the script method, which works because this branch admits
        // only "fill" and "type". Filling @e1 with hi gives window.MAVO_BROWSER.fill("@e1", "hi").
        co_return co_await b::tool_element_action(
            app, action, fmt::format("window.MAVO_BROWSER.{}({}, {})", action, q(*ref), q(*text)), false);
    }
    if (action == "press") {
        auto key = text_arg(args, "key");
        // Models sometimes put the key in "text", so {"action": "press", "text": "Enter"} is
        // accepted too. A given "key" wins over it.
        if (!key) key = text_arg(args, "text");
        if (!key) co_return missing("key is required for press action");
        co_return co_await b::tool_element_action(app, "press", fmt::format("window.MAVO_BROWSER.press({})", q(*key)),
                                                  false);
    }
    if (action == "focus" || action == "hover") {
        if (!ref) co_return missing(fmt::format("ref is required for {} action", action));
        co_return co_await b::tool_element_action(app, action,
                                                  fmt::format("window.MAVO_BROWSER.{}({})", action, q(*ref)), false);
    }
    if (action == "check" || action == "uncheck") {
        if (!ref) co_return missing(fmt::format("ref is required for {} action", action));
        // Both actions share one script method and differ in its second argument: uncheck on @e3
        // becomes window.MAVO_BROWSER.check("@e3", false). The original action name is still
        // passed along.
        co_return co_await b::tool_element_action(
            app, action,
            fmt::format("window.MAVO_BROWSER.check({}, {})", q(*ref), action == "check" ? "true" : "false"), false);
    }
    if (action == "select") {
        if (!ref) co_return missing("ref is required for select action");
        auto value = text_arg(args, "value");
        // Falls back to "text" only when "value" is absent or not a string. An empty "value" is
        // present and is used as it is.
        if (!value) value = text_arg(args, "text");
        if (!value) co_return missing("value is required for select action");
        co_return co_await b::tool_element_action(
            app, "select", fmt::format("window.MAVO_BROWSER.select({}, {})", q(*ref), q(*value)), false);
    }
    if (action == "get_text") {
        if (!ref) co_return missing("ref is required for get_text action");
        co_return co_await b::tool_get_text(app, *ref);
    }
    if (action == "get_value") {
        if (!ref) co_return missing("ref is required for get_value action");
        // get_value, get_attr and count evaluate an expression and answer its result, instead of
        // going through the element action used for clicks and input.
        co_return co_await b::tool_eval(app, fmt::format("window.MAVO_BROWSER.getValue({})", q(*ref)));
    }
    if (action == "get_attr") {
        if (!ref) co_return missing("ref is required for get_attr action");
        auto attr = text_arg(args, "attr");
        if (!attr) co_return missing("attr is required for get_attr action");
        co_return co_await b::tool_eval(app, fmt::format("window.MAVO_BROWSER.getAttr({}, {})", q(*ref), q(*attr)));
    }
    if (action == "count") {
        auto selector = text_arg(args, "selector");
        // Counting works on a CSS selector rather than a ref, so no snapshot has to be taken
        // first.
        if (!selector) co_return missing("selector is required for count action");
        co_return co_await b::tool_eval(app, fmt::format("window.MAVO_BROWSER.count({})", q(*selector)));
    }
    if (action == "get_url") co_return co_await b::tool_get_url(app);
    if (action == "get_title") co_return co_await b::tool_get_title(app);
    if (action == "back" || action == "forward")
        co_return co_await b::tool_element_action(app, action, fmt::format("window.MAVO_BROWSER.{}()", action), true);
    if (action == "scroll") {
        // A missing or non-string direction scrolls down. Other strings are passed on quoted,
        // without a check against the schema's list.
        auto direction = text_arg(args, "direction").value_or("down");
        co_return co_await b::tool_element_action(app, "scroll",
                                                  fmt::format("window.MAVO_BROWSER.scroll({})", q(direction)), false);
    }
    if (action == "wait_for_element") {
        auto selector = text_arg(args, "selector");
        if (!selector) co_return missing("selector is required for wait_for_element action");
        // The default applies only when no usable number was given; an explicit 0 is passed on as
        // 0. The 5000 is also stated in the schema, as are the defaults of the other waits, so
        // change both together.
        co_return co_await b::tool_wait_for_element(app, *selector, timeout_arg(args).value_or(5000));
    }
    if (action == "wait_for_text") {
        auto text = text_arg(args, "text");
        if (!text) co_return missing("text is required for wait_for_text action");
        co_return co_await b::tool_wait_for_text(app, *text, timeout_arg(args).value_or(5000));
    }
    if (action == "wait_for_navigation") {
        auto timeout = timeout_arg(args).value_or(10000);
        auto previous = text_arg(args, "previous_url");
        auto expected = text_arg(args, "expected_url_contains");
        // Kept optional on purpose: leaving it out lets the operation decide from the previous and
        // expected URLs, while an explicit false switches the requirement off.
        auto require = flag_arg(args, "require_url_change");
        co_return co_await b::tool_wait_for_navigation(app, timeout, previous, expected, require);
    }
    // The limit of 12000 is repeated in the schema text for max_chars.
    if (action == "get_content")
        co_return co_await b::tool_get_content(app, count_arg(args, "max_chars").value_or(12000));
    // The schema's list of actions is not enforced before this point, so an unknown name ends
    // here. Names are matched exactly; "Click" is unknown.
    co_return missing(fmt::format("Unknown action: {}", action));
}

}  // namespace

// This text instructs the model. Its single-flight rule is also enforced by tool_lock, so parallel
// calls queue up rather than overlap, though in an order the model may not expect. When an action
// or the meaning of a wait result changes, this text has to change with it, because the model
// plans its steps from it.
std::string BrowserTool::description() const {
    return R"(Browser automation tool for navigating websites, interacting with elements, and extracting data.

IMPORTANT - Single-flight rule:
- Run browser actions one at a time. Do not issue multiple browser tool calls in parallel.
- After open/back/forward/click that may navigate, wait for that action to return before calling get_title, get_url, snapshot, or get_content.
- If a page is still loading or the expected state is uncertain, call wait_for_navigation, wait_for_element, or wait_for_text before interacting with refs.

IMPORTANT - When to use which action:
- snapshot: Get compact interactive elements with refs. Use limit/selector/max_text_len/include_urls to reduce tokens.
- get_content: Get main page text content with truncation metadata. Use max_chars to control token usage.

Usage workflow (for interaction):
1. browser.open(url) - Navigate to a URL
2. browser.wait_for_navigation() - Wait for page to load. Check the returned JSON and continue only when ok=true.
3. browser.snapshot() - Get interactive elements with refs (@e1, @e2...)
4. browser.click("@e1") - Click element by ref
5. browser.wait_for_navigation() - If the click should navigate, verify the returned JSON has ok=true and urlChanged=true, or pass expected_url_contains when you know the target URL.
6. browser.fill("@e1", "text") - Fill input field
7. browser.get_text("@e1") - Get element text

Or use get_content to read page content directly without interaction.

Available actions:
- open: Navigate to URL
- snapshot: Get interactive elements for click/fill operations
- click: Click element by ref
- fill: Fill input field with text
- type: Append text to input field
- press: Press a key such as Enter
- focus/hover: Focus or hover an element
- check/uncheck: Toggle checkbox-like controls
- select: Select dropdown value
- get_text: Get text content of element
- get_value/get_attr/count: Low-token reads without a full snapshot
- get_content: Get main page text content (for reading only, no interaction)
- get_url: Get current page URL
- get_title: Get page title
- back: Go back in history
- forward: Go forward in history
- scroll: Scroll page (up/down) or jump to top/bottom
- wait_for_element: Wait for an element to appear (CSS selector)
- wait_for_navigation: Wait for page navigation to complete. Supports expected_url_contains, previous_url, and require_url_change.
- wait_for_text: Wait for specific text to appear on page

Completion rule:
- For browser tasks, do not claim the task is complete until you have verified the expected page state with wait_for_text, wait_for_element, get_url, get_title, or get_content.
- wait_for_navigation returns JSON with ok, message, url, previousUrl, title, readyState, and urlChanged. Treat ok=false as not verified, even when the page has a URL/title.
- After click/back/forward, wait_for_navigation automatically compares against the URL recorded before the action. If the action is expected to stay on the same URL, pass require_url_change=false and verify with wait_for_text or wait_for_element.
- When the expected destination is known, pass expected_url_contains so navigation is verified against the target page, not just any completed load.
- If a wait action reports timeout/not found or ok=false, the browser state is not verified. Continue with another action or report that the task could not be completed.

If you only need to read page content, use get_content instead of snapshot + click/fill to save tokens.)";
}

// Builds the JSON schema for the arguments. Properties are flat and shared between actions, so
// "text" serves fill, type and wait_for_text, and which ones an action needs is decided in
// dispatch.
Value BrowserTool::parameters() const {
    Value action = property("string", "The browser action to perform");
    // These names must match the comparisons in dispatch: one missing here is not offered to the
    // model, and one missing there is answered as an unknown action.
    action["enum"] = Value::array({"open",     "snapshot", "click",     "fill",        "type",
                                   "press",    "focus",    "hover",     "check",       "uncheck",
                                   "select",   "get_text", "get_value", "get_attr",    "count",
                                   "get_url",  "get_title", "back",     "forward",     "scroll",
                                   "wait_for_element", "wait_for_navigation", "wait_for_text", "get_content"});
    Value direction =
        property("string", "Scroll direction (for 'scroll' action). Use bottom/top to jump to page end/start.");
    direction["enum"] = Value::array({"up", "down", "top", "bottom"});
    // Defaults appear here only as text for the model. The values that take effect are set in
    // dispatch or in the operations it calls.
    Value properties{
        {"action", action},
        {"url", property("string", "URL to navigate to (for 'open' action)")},
        {"ref", property("string", "Element reference like @e1, @e2 (from snapshot)")},
        {"text", property("string", "Text to fill/type or text to wait for")},
        {"key", property("string", "Key to press, such as Enter")},
        {"value", property("string", "Value for select action")},
        {"attr", property("string", "Attribute name for get_attr")},
        {"selector", property("string", "CSS selector for wait_for_element, count, or scoped snapshot")},
        {"limit", property("integer", "Maximum elements for snapshot output. Default 50.")},
        {"max_text_len", property("integer", "Maximum label/text length per snapshot element. Default 80.")},
        {"max_chars", property("integer", "Maximum characters returned by get_content. Default 12000.")},
        {"include_urls", property("boolean", "Include href/url values in snapshot. Default true.")},
        {"interactive_only", property("boolean", "Only include interactive elements in snapshot. Default true.")},
        {"timeout_ms", property("integer", "Timeout in milliseconds. Defaults: wait_for_navigation=10000, "
                                           "wait_for_element=5000, wait_for_text=5000.")},
        {"previous_url",
         property("string", "Previous URL to compare against for wait_for_navigation. If omitted, the browser "
                            "remembers the URL from the last click/back/forward action.")},
        {"expected_url_contains",
         property("string", "Expected substring that the final URL must contain for wait_for_navigation")},
        {"require_url_change",
         property("boolean", "Whether wait_for_navigation must verify URL changed from previous_url. Defaults to "
                             "true when a previous URL is known and no expected URL substring is provided.")},
        {"direction", direction},
    };
    // Only "action" is required, since every other property matters to some actions and not to
    // others. dispatch reports what a particular action lacks.
    return Value{{"type", "object"}, {"properties", properties}, {"required", Value::array({"action"})}};
}

// Passes a fresh token that nobody else holds, so a call made this way cannot be stopped from
// outside and runs until the action ends by itself.
Task<mavo_ai_core::tools::ToolResult> BrowserTool::execute(Value arguments) const {
    co_return co_await execute_with_cancel(std::move(arguments), mavo_base::runtime::CancelToken());
}

Task<mavo_ai_core::tools::ToolResult> BrowserTool::execute_with_cancel(Value arguments,
                                                                      mavo_base::runtime::CancelToken token) const {
    // The guard lives until the coroutine returns, by whichever path. Creating the view, running
    // the action and collecting its notices therefore belong to one call and cannot mix with
    // another. Only the action itself is raced against the token; waiting for the lock and
    // creating the view are not.
    auto guard = co_await tool_lock().lock();
    // What the page did between the agent's calls is told apart from what
    // happened during this one.
    std::vector<std::string> earlier;
    // There may be no surface yet, as before the view is first created; the list of earlier
    // notices then stays empty.
    if (auto surface = platform::browser_surface(app_)) earlier = surface->take_notices();
    if (!b::is_initialized(app_)) {
        MAVO_LOG_INFO(kToolsBrowserLog, "Browser not initialized, auto-initializing...");
        // A failure here ends the call before any action runs. The next call finds the browser
        // still uninitialized and tries again.
        auto made = co_await b::create_webview(app_);
        if (!made) co_return mavo_ai_core::tools::fail("Failed to initialize browser: " + made.error());
        // The view lies over the page: it is shown only where the page's
        // Browser tab is showing, never over the chat or another tab (the
        // tab shows it when the user opens it).
        if (b::page_shows_browser()) {
            auto shown = co_await b::show_webview(app_);
            if (!shown) {
                const std::string& why = shown.error();
                // The reason may already carry the prefix, which is then not added twice: "no
                // window" becomes "Failed to show browser: no window", and a reason that starts
                // that way is passed on unchanged.
                co_return mavo_ai_core::tools::fail(
                    why.starts_with("Failed to show browser: ") ? why : "Failed to show browser: " + why);
            }
            MAVO_LOG_INFO(kToolsBrowserLog, "Browser initialized and shown successfully");
        } else {
            MAVO_LOG_INFO(kToolsBrowserLog, "Browser initialized; it stays hidden until the Browser tab shows it");
        }
    }
    // Checked only after the view is set up, so even a call without an action can create the
    // browser. From here on the name is known to be a string, though not yet a known action.
    auto action = text_arg(arguments, "action");
    if (!action) co_return mavo_ai_core::tools::fail("action is required");
    // An action that moves or changes the page makes it the agent's: from
    // then on a site's login is answered for the agent and the view's notices
    // are kept for it. A read or a wait leaves a page the user browsed to the
    // user, so what that page does on its own stays the user's business.
    if (!reads_only(*action)) b::set_agent_driving(app_, true);
    // Stopped, the action's waits end (as at a time limit) and the view is
    // free for the next call.
    auto raced = co_await mavo_base::runtime::with_cancel(token, dispatch(app_, *action, arguments));
    // Two results are nested here. The outer one is empty when the token stopped the call; the
    // inner one is the text or error that dispatch produced.
    if (!raced) co_return mavo_ai_core::tools::fail("Stopped before it finished.");
    auto result = std::move(*raced);
    // What the page did meanwhile (dialogs answered, downloads refused, a
    // page stopped) goes to the model with this result.
    std::string notes;
    // The surface is looked up again rather than reused, because the view may have been created
    // since the lookup at the start of this call.
    if (auto surface = platform::browser_surface(app_))
        for (const auto& n : surface->take_notices()) notes += "\n- " + n;
    // The heading is added only when there is something to list, so a quiet page leaves the result
    // text untouched.
    if (!notes.empty()) notes = "\n\nBrowser notices:" + notes;
    std::string before;
    for (const auto& n : earlier) before += "\n- " + n;
    // Older notices go in front, so the model reads them in the order they happened: first those
    // from before the call, then those raised during it.
    if (!before.empty()) notes = "\n\nBrowser notices from before this call (the page on its own):" + before + notes;
    // A failed action carries the notices as well, since an answered dialog or a refused download
    // may explain the failure.
    if (!result) co_return mavo_ai_core::tools::fail(result.error() + notes);
    mavo_ai_core::tools::ToolOutput out;
    out.content.push_back(mavo_ai_core::tools::text_block(std::move(*result) + notes));
    // dispatch only had a reference to the arguments, so they are still complete and are returned
    // as the model sent them, without any defaults filled in.
    out.details = arguments;
    co_return out;
}

}  // namespace mavo_agent_lib::tools

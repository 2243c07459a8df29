/*
 * Binds the names the page uses for the shell session and the embedded browser to the functions
 * that carry them out. Each entry pairs a name with a callable body, and the strings after the
 * function name its arguments. The list is plain data: the Dispatcher moves the names and bodies
 * into its lookup map once, then finds a body by name for every call. The functions are only
 * referred to here, and nothing in the list keeps state between calls.
 */
#include "src/app/command_families.hpp"

#include "src/commands/browser/browser.hpp"
#include "src/commands/shell.hpp"

namespace mavo_agent_lib::command_families {

// Hands back a new vector on each call, so the caller may move the entries apart, as the
// Dispatcher's constructor does with each name and body. The order of entries gives no priority
// between different names; it matters only if a name occurs twice, since the map keeps the first
// one it meets.
std::vector<CommandEntry> shell_and_browser() {
    // The command name is text compared at run time. Renaming a function breaks the build here,
    // but altering its string still compiles and leaves callers of the old name unanswered by any
    // body: with "browser_fill" listed, a call to "Browser_fill" makes invoke_handler return
    // false.
    return {
        // shared shell session and terminal
        command("shell_spawn", commands::shell::shell_spawn),
        command("shell_execute", commands::shell::shell_execute, "command", "cwd"),
        command("shell_input", commands::shell::shell_input, "input", "reply"),
        command("shell_resize", commands::shell::shell_resize, "rows", "cols"),
        command("shell_interrupt", commands::shell::shell_interrupt),
        command("shell_terminate", commands::shell::shell_terminate),
        command("shell_output_snapshot", commands::shell::shell_output_snapshot, "offset"),
        command("shell_subscribe_output", commands::shell::shell_subscribe_output, "replayInitial", "streamOutput"),
        // embedded browser
        command("browser_init", commands::browser::browser_init),
        command("browser_init_at", commands::browser::browser_init_at, "x", "y", "width", "height"),
        command("browser_show", commands::browser::browser_show),
        command("browser_hide", commands::browser::browser_hide),
        command("browser_close", commands::browser::browser_close),
        command("browser_is_initialized", commands::browser::browser_is_initialized),
        command("browser_is_linux", commands::browser::browser_is_linux),
        command("browser_sync_position", commands::browser::browser_sync_position, "x", "y", "width", "height"),
        command("browser_set_bounds", commands::browser::browser_set_bounds, "bounds"),
        command("browser_reload_welcome", commands::browser::browser_reload_welcome),
        command("browser_debug_geometry", commands::browser::browser_debug_geometry),
        command("browser_text_result", commands::browser::browser_text_result, "text", "requestId"),
        command("save_snapshot_result", commands::browser::save_snapshot_result, "result", "requestId"),
        command("browser_open", commands::browser::browser_open, "url"),
        command("browser_click", commands::browser::browser_click, "refElem"),
        command("browser_fill", commands::browser::browser_fill, "refElem", "text"),
        command("browser_back", commands::browser::browser_back),
        command("browser_forward", commands::browser::browser_forward),
        command("browser_scroll", commands::browser::browser_scroll, "direction"),
        command("browser_get_text", commands::browser::browser_get_text, "refElem"),
        command("browser_get_content", commands::browser::browser_get_content),
        command("browser_get_url", commands::browser::browser_get_url),
        command("browser_get_title", commands::browser::browser_get_title),
        command("browser_snapshot", commands::browser::browser_snapshot),
        command("browser_wait_for_text", commands::browser::browser_wait_for_text, "text", "timeoutMs"),
        command("browser_wait_for_element", commands::browser::browser_wait_for_element, "selector", "timeoutMs"),
        command("browser_wait_for_navigation", commands::browser::browser_wait_for_navigation, "timeoutMs",
                "previousUrl", "expectedUrlContains", "requireUrlChange"),
        command("get_browser_proxy", commands::browser::get_browser_proxy),
        command("set_browser_proxy", commands::browser::set_browser_proxy, "config", "expected"),
        command("clear_browser_proxy", commands::browser::clear_browser_proxy),
    };
}

}  // namespace mavo_agent_lib::command_families

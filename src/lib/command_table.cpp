#include "src/lib/dispatcher.hpp"

#include "src/commands/config.hpp"
#include "src/commands/editor.hpp"
#include "src/commands/agent.hpp"
#include "src/commands/browser/commands.hpp"
#include "src/commands/mod.hpp"
#include "src/commands/session.hpp"
#include "src/commands/status.hpp"

namespace mavo_agent_lib {

// One line per command; later issues add their families here.
std::vector<CommandEntry> command_table() {
    return {
        // initialisation, status and appearance
        command("initialize", commands::initialize),
        command("get_status", commands::status::get_status),
        command("get_current_identity", commands::get_current_identity),
        command("get_ui_theme", commands::get_ui_theme),
        command("set_ui_theme", commands::set_ui_theme, "theme"),
        command("get_ui_language", commands::get_ui_language),
        command("set_ui_language", commands::set_ui_language, "language"),
        command("quit_app", commands::quit_app),
        // chat driver
        command("send_gui_message", commands::send_gui_message, "message", "images"),
        command("stop_streaming", commands::stop_streaming),
        command("set_tool_mode", commands::set_tool_mode, "mode"),
        command("set_model", commands::set_model, "provider", "modelId", "apiType"),

        // memory
        command("read_memory", commands::read_memory),
        command("write_memory", commands::write_memory, "content"),
        command("append_to_memory", commands::append_to_memory, "content"),
        command("read_today_memory", commands::read_today_memory),
        command("append_daily_memory", commands::append_daily_memory, "content"),
        command("read_memory_for_session", commands::read_memory_for_session),
        command("get_memory_file_path_cmd", commands::get_memory_file_path_cmd),
        command("get_today_memory_path_cmd", commands::get_today_memory_path_cmd),
        command("list_memory_files", commands::list_memory_files),
        command("read_memory_file", commands::read_memory_file, "path"),
        command("search_memory", commands::search_memory, "query", "limit"),

        // sessions
        command("session_compact", commands::session::session_compact),
        command("get_agent_messages", commands::session::get_agent_messages),

        // configuration and models
        raw_command("get_settings", commands::config::get_settings),
        raw_command("get_models_config", commands::config::get_models_config),
        raw_command("set_compaction_enabled", commands::config::set_compaction_enabled),
        raw_command("add_custom_model", commands::config::add_custom_model),
        raw_command("update_model", commands::config::update_model),
        raw_command("delete_model", commands::config::delete_model),

        // editor and file dialogs
        command("save_file", commands::editor::save_file, "path", "content"),
        command("save_html", commands::editor::save_html, "path", "content"),
        command("save_as_pdf", commands::editor::save_as_pdf, "defaultName", "content"),
        command("open_file_dialog", commands::editor::open_file_dialog),
        command("save_file_dialog", commands::editor::save_file_dialog, "defaultName", "content"),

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
    };
}

}  // namespace mavo_agent_lib

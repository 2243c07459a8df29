/*
 * Ties the command names the page uses to the functions that carry them out, grouped by area from
 * start-up and chat to the wiki, shell and embedded browser. An entry made with command() gives
 * the name, the function and then the argument keys, while the configuration and model entries use
 * raw_command() and list no keys. The table holds no state: it is built anew and returned by value
 * on each call. Names and keys are plain strings, so the compiler does not notice a misspelt one,
 * and a change here has to be matched by the page.
 */
#include "src/lib/dispatcher.hpp"

#include "src/commands/config.hpp"
#include "src/commands/editor.hpp"
#include "src/commands/feishu.hpp"
#include "src/commands/agent.hpp"
#include "src/commands/browser/commands.hpp"
#include "src/commands/browser/proxy.hpp"
#include "src/commands/mod.hpp"
#include "src/commands/session.hpp"
#include "src/commands/skills.hpp"
#include "src/commands/tasks.hpp"
#include "src/commands/shell.hpp"
#include "src/commands/status.hpp"
#include "src/commands/wiki.hpp"
#include "src/commands/wiki_query.hpp"
#include "src/commands/wiki_edit.hpp"
#include "src/commands/wiki_import.hpp"
#include "src/commands/wiki_workflow.hpp"

namespace mavo_agent_lib {

// One line per command; later issues add their families here.
std::vector<CommandEntry> command_table() {
    // The strings after the function are argument keys: set_model lists provider, modelId and
    // apiType, and get_skills lists none. Keys are written in camelCase, as in modelId, although
    // the command names use underscores. The braces build the vector from an initializer list,
    // which copies its elements, so CommandEntry has to stay copyable.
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
        command("session_list", commands::session::session_list),
        command("get_current_session_info", commands::session::get_current_session_info),
        command("session_load", commands::session::session_load, "path"),
        command("session_resume", commands::session::session_resume),
        command("session_new", commands::session::session_new),
        command("session_new_with_options", commands::session::session_new_with_options, "options"),
        command("session_save", commands::session::session_save),
        command("session_fork", commands::session::session_fork),
        command("session_fork_at", commands::session::session_fork_at, "entryId"),
        command("session_navigate_to", commands::session::session_navigate_to, "entryId"),
        command("session_navigate_with_summary", commands::session::session_navigate_with_summary, "entryId"),
        command("session_get_tree", commands::session::session_get_tree),
        command("export_session", commands::session::export_session),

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

        // skills
        command("get_skills", commands::skills::get_skills),
        command("create_skill", commands::skills::create_skill, "name", "location", "template", "fileName"),
        command("execute_skill", commands::skills::execute_skill, "skillName", "args"),

        // Feishu bridge
        command("start_feishu", commands::feishu::start_feishu, "enabled", "appId", "appSecret", "domain",
                "allowedSenders"),
        command("stop_feishu", commands::feishu::stop_feishu),
        command("get_feishu_status", commands::feishu::get_feishu_status),
        command("get_feishu_config", commands::feishu::get_feishu_config),
        command("send_feishu_message", commands::feishu::send_feishu_message, "chatId", "text"),

        // scheduled tasks
        command("get_tasks", commands::tasks::get_tasks),
        command("save_tasks", commands::tasks::save_tasks, "tasks"),
        command("create_task_session", commands::tasks::create_task_session, "taskId", "taskName", "tools"),
        command("is_task_running", commands::tasks::is_task_running),
        command("get_current_task_session_id", commands::tasks::get_current_task_session_id),
        command("execute_task_message", commands::tasks::execute_task_message, "task"),
        // wiki reading
        command("wiki_root", commands::wiki::wiki_root),
        command("wiki_list", commands::wiki::wiki_list, "path"),
        command("wiki_list_pages", commands::wiki::wiki_list_pages),
        command("wiki_index_progress", commands::wiki::wiki_index_progress),
        command("wiki_get_page", commands::wiki::wiki_get_page, "page"),
        command("wiki_outline", commands::wiki::wiki_outline, "page"),
        command("wiki_get_block", commands::wiki::wiki_get_block, "id", "includeSubtree"),
        command("wiki_read", commands::wiki::wiki_read, "page"),
        // wiki search, links, statistics, review and health
        command("wiki_search", commands::wiki::wiki_search, "query"),
        command("wiki_query", commands::wiki::wiki_query, "query"),
        command("wiki_search_unified", commands::wiki::wiki_search_unified, "query"),
        command("wiki_review_history", commands::wiki::wiki_review_history, "blockId"),
        command("wiki_review_queue", commands::wiki::wiki_review_queue, "status"),
        command("wiki_health", commands::wiki::wiki_health),
        command("wiki_orphans", commands::wiki::wiki_orphans, "limit"),
        command("wiki_graph", commands::wiki::wiki_graph, "scope"),
        command("wiki_neighbors", commands::wiki::wiki_neighbors, "id", "depth", "limit"),
        command("wiki_list_attachments", commands::wiki::wiki_list_attachments, "page"),
        command("wiki_backlinks", commands::wiki::wiki_backlinks, "target"),
        command("wiki_query_properties", commands::wiki::wiki_query_properties, "filters"),
        command("wiki_stats", commands::wiki::wiki_stats),
        command("wiki_dead_refs", commands::wiki::wiki_dead_refs),
        command("wiki_ambiguous_links", commands::wiki::wiki_ambiguous_links),
        command("wiki_duplicate_anchors", commands::wiki::wiki_duplicate_anchors),
        command("wiki_unanchored_pages", commands::wiki::wiki_unanchored_pages),
        // wiki workflows
        command("wiki_workflow_list", commands::wiki::wiki_workflow_list, "limit"),
        command("wiki_workflow_status", commands::wiki::wiki_workflow_status, "taskId"),
        command("wiki_workflow_apply", commands::wiki::wiki_workflow_apply, "taskId"),
        command("wiki_workflow_cancel", commands::wiki::wiki_workflow_cancel, "taskId"),
        command("wiki_workflow_resume", commands::wiki::wiki_workflow_resume, "taskId"),
        command("wiki_ingest_start", commands::wiki::wiki_ingest_start, "sourcePath", "instructions", "autoApply"),
        command("wiki_ingest", commands::wiki::wiki_ingest, "sourcePath"),
        command("wiki_maintenance_start", commands::wiki::wiki_maintenance_start, "instructions", "autoApply",
                "fullReindex"),
        command("wiki_fix_duplicate_anchor", commands::wiki::wiki_fix_duplicate_anchor, "anchor"),
        // wiki editing
        command("wiki_write", commands::wiki::wiki_write, "page", "content", "expectedHash"),
        command("wiki_replace_page", commands::wiki::wiki_replace_page, "page", "content", "expectedHash"),
        command("wiki_set_property", commands::wiki::wiki_set_property, "blockId", "key", "value"),
        command("wiki_write_block", commands::wiki::wiki_write_block, "op"),
        command("wiki_update_block", commands::wiki::wiki_update_block, "op"),
        command("wiki_move_block", commands::wiki::wiki_move_block, "op"),
        command("wiki_delete_block", commands::wiki::wiki_delete_block, "op"),
        command("wiki_set_block_meta", commands::wiki::wiki_set_block_meta, "blockId", "update"),
        command("wiki_assign_anchors", commands::wiki::wiki_assign_anchors, "page"),
        command("wiki_rename_page", commands::wiki::wiki_rename_page, "from", "to"),
        command("wiki_delete_page", commands::wiki::wiki_delete_page, "page"),
        command("wiki_rewrite_ref", commands::wiki::wiki_rewrite_ref, "from", "to"),
        command("wiki_new_daily", commands::wiki::wiki_new_daily, "content"),
        command("wiki_reindex", commands::wiki::wiki_reindex, "full"),
        // wiki import, attachments and the metadata backup
        command("wiki_import", commands::wiki::wiki_import, "sourcePath"),
        command("wiki_attach_media", commands::wiki::wiki_attach_media, "page", "sourcePath"),
        command("wiki_attach_media_bytes", commands::wiki::wiki_attach_media_bytes, "page", "fileName", "bytes"),
        command("wiki_rename_attachment", commands::wiki::wiki_rename_attachment, "page", "relativePath", "newName"),
        command("wiki_delete_attachment", commands::wiki::wiki_delete_attachment, "page", "relativePath"),
        command("wiki_media_data_url", commands::wiki::wiki_media_data_url, "page", "path"),
        command("wiki_export_metadata", commands::wiki::wiki_export_metadata, "path"),
        command("wiki_import_metadata", commands::wiki::wiki_import_metadata, "path", "replace", "dryRun"),
        // shared shell session and terminal
        command("shell_spawn", commands::shell::shell_spawn),
        command("shell_execute", commands::shell::shell_execute, "command", "cwd"),
        command("shell_input", commands::shell::shell_input, "input"),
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
        command("set_browser_proxy", commands::browser::set_browser_proxy, "config"),
        command("clear_browser_proxy", commands::browser::clear_browser_proxy),
    };
}

}  // namespace mavo_agent_lib

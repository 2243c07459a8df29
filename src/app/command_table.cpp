/*
 * Builds the list of commands the application offers, each entry tying a command name to the
 * function that handles it and to the names of its arguments. The core family is written out here;
 * the wiki family and the shell and browser family come from functions declared in
 * command_families.hpp. command_table() calls the three in turn and joins their entries into one
 * vector, core first. It keeps no state between calls, so each call builds the whole list anew.
 */
#include "src/app/dispatcher.hpp"

#include "src/app/command_families.hpp"

#include "src/commands/config/config.hpp"
#include "src/commands/editor.hpp"
#include "src/commands/feishu.hpp"
#include "src/commands/agent.hpp"
#include "src/commands/mod.hpp"
#include "src/commands/session.hpp"
#include "src/commands/skills.hpp"
#include "src/commands/tasks.hpp"
#include "src/commands/status.hpp"

namespace mavo_agent_lib {

namespace command_families {

// A plain line gives the command name, the handler and then the argument names: set_model takes
// "provider", "modelId" and "apiType". These strings are what a caller has to use, so renaming one
// changes the interface even though the C++ still compiles. Lines made with raw_command list no
// argument names, so for those commands the names cannot be read from this table. A new command of
// these families needs one line here; a handler without a line does not become part of the table.
std::vector<CommandEntry> core() {
    // The braces form an initializer list, whose elements are constant, so the vector copies the
    // entries out of it. CommandEntry therefore has to stay copyable, even though the joining step
    // further down only moves.
    return {
        // initialisation, status and appearance
        command("initialize", commands::initialize),
        command("get_status", commands::status::get_status),
        command("get_notices", commands::status::get_notices, "after"),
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
        command("write_memory", commands::write_memory, "content", "expected"),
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
        command("save_file", commands::editor::save_file, "path", "content", "expectedHash", "overwrite"),
        command("save_html", commands::editor::save_html, "path", "content"),
        command("save_as_pdf", commands::editor::save_as_pdf, "defaultName", "content"),
        command("open_file_dialog", commands::editor::open_file_dialog),
        command("read_file_content", commands::editor::read_file_content, "path"),
        command("save_file_dialog", commands::editor::save_file_dialog, "defaultName", "content"),

        // skills
        command("get_skills", commands::skills::get_skills),
        command("get_skill_content", commands::skills::get_skill_content, "name"),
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
        command("put_task", commands::tasks::put_task, "task", "expected"),
        command("remove_task", commands::tasks::remove_task, "id"),
        command("set_task_run_times", commands::tasks::set_task_run_times, "id", "lastRunAt", "nextRunAt",
                "expectedNextRunAt"),
        command("create_task_session", commands::tasks::create_task_session, "taskId", "taskName", "tools"),
        command("is_task_running", commands::tasks::is_task_running),
        command("get_current_task_session_id", commands::tasks::get_current_task_session_id),
        command("execute_task_message", commands::tasks::execute_task_message, "task"),
    };
}

}  // namespace command_families

// One line per command, in the file of its family.
std::vector<CommandEntry> command_table() {
    // The core entries become the start of the result directly; the other families are added
    // behind them, so the order of the table is the order of these calls.
    std::vector<CommandEntry> all = command_families::core();
    // Takes the part by value, so it owns the entries and may move them out one by one; the
    // emptied vector is dropped when the call returns. The result is captured by reference, which
    // is fine because the lambda is used only within this function. Names are not compared here: a
    // command listed in two families would give two entries.
    auto append = [&all](std::vector<CommandEntry> part) {
        for (auto& entry : part) all.push_back(std::move(entry));
    };
    // A family that returns an empty vector adds nothing and needs no special case. A further
    // family needs its own append line here as well as its declaration in the header.
    append(command_families::wiki());
    append(command_families::shell_and_browser());
    // Returning the local by name lets the compiler build it in place or move it, so the joined
    // entries are not copied again.
    return all;
}

}  // namespace mavo_agent_lib

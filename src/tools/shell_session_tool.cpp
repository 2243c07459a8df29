#include "src/tools/shell_session_tool.hpp"

#include "src/shell_session/operations.hpp"
#include "src/support/page_text.hpp"
#include "src/support/working_folder.hpp"

#include "mavo_base/log/log.hpp"

namespace mavo_agent_lib::tools {

namespace {

constexpr std::string_view kTarget = "mavo_agent_lib::tools::shell_session_tool";
using mavo_ai_core::tools::Value;
// The session's verdict for a command ended by Ctrl+C.
constexpr std::int32_t kInterruptedCode = 130;

}  // namespace

std::string ShellSessionTool::description() const {
    return "Send one input command to the persistent shared shell session. The session maintains state (e.g., cd, ssh, "
           "psql, environment variables) across commands. Use the syntax for the shell that is currently active in "
           "this shared terminal: the initial local shell is PowerShell on Windows and bash on Linux/macOS; after ssh "
           "into a remote Linux/Unix host, use that remote shell's syntax, usually bash/sh. On local Windows "
           "PowerShell, use PowerShell syntax, including here-strings or temporary .ps1 files for multi-line scripts; "
           "do not use bash heredoc syntax unless the current session is actually a Unix shell, such as after ssh. Use "
           "at most one shell tool call per assistant response, then inspect the result before sending another shell "
           "command. Returns the PTY output observed until the terminal prompt returns; exact process exit codes are "
           "not available in shared PTY mode.";
}

Value ShellSessionTool::parameters() const {
    return {{"type", "object"},
            {"properties",
             {{"command",
               {{"type", "string"},
                {"description",
                 "The command to execute in the currently active shared terminal shell. Local Windows starts in "
                 "PowerShell; local Linux/macOS starts in bash; after ssh, use the remote shell syntax."}}}}},
            {"required", Value::array({"command"})}};
}

mavo_base::runtime::Task<mavo_ai_core::tools::ToolResult> ShellSessionTool::execute(Value arguments) const {
    co_return co_await execute_with_cancel(std::move(arguments), mavo_base::runtime::CancelToken());
}

mavo_base::runtime::Task<mavo_ai_core::tools::ToolResult> ShellSessionTool::execute_with_cancel(
    Value arguments, mavo_base::runtime::CancelToken token) const {
    const Value* cmd = arguments.is_object() && arguments.contains("command") ? &arguments["command"] : nullptr;
    if (!cmd || !cmd->is_string()) co_return mavo_ai_core::tools::fail("command must be a string");
    std::string command = cmd->get<std::string>();
    // Commands may carry secrets (tokens in variables): the length only.
    MAVO_LOG_DEBUG(kTarget, "ShellSessionTool executing command: {} bytes", command.size());
    auto live = co_await shell_session::ensure_session(working_folder());
    if (!live) co_return mavo_ai_core::tools::fail(live.error());
    auto session = live->session;
    auto outcome = co_await session->execute(command);
    if (!outcome) co_return mavo_ai_core::tools::fail(outcome.error());
    // Every view gets the record, the window's page included: a flood's
    // output goes as its head and tail (the tool's result below keeps it
    // whole for the session file).
    app_.emit("shell_output", shell_session::output_record_json(command, bounded_text_for_page(outcome->output),
                                                                outcome->exit_code, mavo_base::time::now()));

    // An interrupt (Ctrl+C) leaves nothing waiting: the session takes the
    // next command. And when it was the run's own Stop (the run is cancelled
    // before the shell is interrupted), nobody typed into the terminal. Told
    // otherwise, the model would wait for input that nobody is asked for.
    bool waiting = outcome->waiting_for_input;
    bool user_input = outcome->user_intervened;
    const bool interrupted = outcome->exit_code == kInterruptedCode;
    if (interrupted) {
        waiting = false;
        if (token.is_cancelled()) user_input = false;
    }
    // A command refused before it was typed did not run: "completed" would
    // tell the model it had.
    std::string status = outcome->not_run ? "not_run"
                         : interrupted    ? "interrupted"
                         : waiting        ? "waiting_for_input"
                         : user_input     ? "completed_with_user_input"
                                          : "completed";
    std::string text = "Observed status: " + status;
    if (!outcome->output.empty()) text += "\n\n" + outcome->output;
    if (waiting) text += "\n\nStatus: waiting for user input in the shared Terminal tab.";
    if (user_input) text += "\n\nStatus: user input was detected while this command was running.";
    if (outcome->timed_out) text += "\n\nStatus: timed out while waiting for the command marker.";
    if (outcome->incomplete && !interrupted && waiting)
        text += "\n\nStatus: the shell waited for more lines to complete the command (an unclosed quote or "
                "here-document, or a trailing backslash), and Ctrl+C did not cancel it (the shell ignores it): the "
                "unfinished command still waits in the Terminal tab, and whatever is typed there next becomes part of "
                "it. Complete lines before it did run.";
    else if (outcome->incomplete && !interrupted)
        text += "\n\nStatus: the shell waited for more lines to complete the command (an unclosed quote or "
                "here-document, or a trailing backslash), so the unfinished command was cancelled with Ctrl+C and did "
                "not run; complete lines before it did run.";

    mavo_ai_core::tools::ToolOutput result;
    result.content.push_back(mavo_ai_core::tools::text_block(std::move(text)));
    result.details = Value{{"status", status},
                           {"exit_code", outcome->exit_code},
                           {"exit_code_note", "Exact process exit codes are not available in shared PTY mode."},
                           {"waiting_for_input", waiting},
                           {"user_intervened", user_input},
                           {"timed_out", outcome->timed_out}};
    co_return result;
}

}  // namespace mavo_agent_lib::tools

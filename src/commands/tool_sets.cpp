// Which tools exist under which names, which each tool mode gets, and the
// model API key lookup. Every agent's tools are built here, with the mode
// they are built for (scripts/check_one_way.py finds any other road).

#include "src/commands/mod.hpp"
#include "src/state/app_state.hpp"
#include "src/support/api_key.hpp"

#include "src/tools/tool_adapter.hpp"
#include "src/tools/browser.hpp"
#include "src/tools/code_analyzer_tool.hpp"
#include "src/tools/editor.hpp"
#include "src/tools/shell_session_tool.hpp"
#include "src/tools/wiki_tool.hpp"

#include "mavo_ai_core/tools/edit.hpp"
#include "mavo_ai_core/tools/glob.hpp"
#include "mavo_ai_core/tools/grep.hpp"
#include "mavo_ai_core/tools/read.hpp"
#include "mavo_ai_core/tools/write.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace mavo_agent_lib::commands {

namespace {

// The tool mode the user has chosen now.
Task<std::string> current_tool_mode() {
    auto mode = co_await app_state().tool_mode->lock();
    co_return std::string(*mode);
}

// A tool of an agent built outside plan mode, checked against the mode at
// each call: a run already under way when the user picks plan mode (a
// task's, the chat's, a chat platform's) follows the switch at its next tool
// call, not at its end. In plan mode the call goes to the tool's plan form
// (the read-only wiki and analyzer, or the same tool for one that only
// reads); a tool the plan set lacks refuses.
class ModeCheckedTool final : public mavo_ai_agent::AgentTool {
public:
    ModeCheckedTool(mavo_ai_agent::AgentToolPtr full, mavo_ai_agent::AgentToolPtr read_only)
        : full_(std::move(full)), read_only_(std::move(read_only)) {}

    std::string debug_string() const override { return full_->debug_string(); }
    std::string name() const override { return full_->name(); }
    std::string display_name() const override { return full_->display_name(); }
    std::string description() const override { return full_->description(); }
    const mavo_base::json::Value& parameters() const override { return full_->parameters(); }

    Task<mavo_ai_agent::ToolExecutionResult> execute(std::string tool_call_id, mavo_base::json::Value arguments,
                                                     mavo_base::runtime::CancelToken cancel,
                                                     std::optional<mavo_ai_agent::ToolUpdateCallback> on_update) override {
        const std::string mode = co_await current_tool_mode();
        const mavo_ai_agent::AgentToolPtr tool = mode == "plan" ? read_only_ : full_;
        if (!tool) {
            MAVO_LOG_INFO(kLogTarget, "Tool call refused, plan mode was chosen during the run: {}", name());
            co_return std::unexpected(mavo_ai_agent::ToolError::execution_failed(fmt::format(
                "{} is not allowed in plan mode: plan mode is read only (the user switched to it during this run)",
                name())));
        }
        co_return co_await tool->execute(std::move(tool_call_id), std::move(arguments), std::move(cancel),
                                         std::move(on_update));
    }

private:
    mavo_ai_agent::AgentToolPtr full_;
    mavo_ai_agent::AgentToolPtr read_only_;
};

}  // namespace

std::vector<std::string> tool_names_for_mode(std::string_view mode) {
    if (mode == "plan") return {"read", "grep", "glob", "browser", "wiki", "code_analyzer"};
    return {"read", "write", "edit", "shell", "grep", "glob", "browser", "wiki", "editor", "code_analyzer"};
}

std::vector<std::string> default_tools() { return {"read", "write", "edit", "shell", "grep", "glob"}; }

std::vector<mavo_ai_agent::AgentToolPtr> tools_for_mode(std::string_view mode, const std::filesystem::path& cwd,
                                                        const platform::AppHandle& app) {
    return tools_from_names(mode, tool_names_for_mode(mode), cwd, app);
}

std::vector<std::string> tool_names_allowed(std::string_view mode, const std::vector<std::string>& names) {
    if (mode != "plan") return names;
    const std::vector<std::string> plan_names = tool_names_for_mode("plan");
    const std::vector<std::string> build_names = tool_names_for_mode("build");
    auto listed = [](const std::vector<std::string>& list, const std::string& name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    std::vector<std::string> out;
    for (const auto& name : names) {
        // A tool's name that the plan set lacks is left out; a name that
        // is no tool's goes on, to be skipped with its own warning.
        if (listed(plan_names, name) || !(name == "bash" || listed(build_names, name))) out.push_back(name);
    }
    return out;
}

namespace {

// The agent tool of one name, in its read-only form or not; none for a name
// that is no tool's (with a warning when `warn`).
mavo_ai_agent::AgentToolPtr make_tool(const std::string& name, bool read_only, const std::filesystem::path& cwd,
                                      const platform::AppHandle& app, bool warn) {
    namespace t = mavo_ai_core::tools;
    const std::string folder = cwd.string();
    if (name == "code_analyzer") {
        // Its own adapter: the analysis honours the run's stop token.
        tools::CodeAnalyzerPlace place{read_only, cwd, tools::code_analyzer_data_cache_dir()};
        return std::make_shared<tools::CodeAnalyzerAgentTool>(
            std::make_shared<const tools::CodeAnalyzerTool>(std::move(place)));
    }
    t::ToolPtr tool;
    if (name == "read")
        tool = std::make_shared<t::ReadTool>(folder, false, t::kReadMaxBytes, t::kReadMaxLines);
    else if (name == "write")
        tool = std::make_shared<t::WriteTool>(folder);
    else if (name == "edit")
        tool = std::make_shared<t::EditTool>(folder);
    else if (name == "grep")
        tool = std::make_shared<t::GrepTool>(folder);
    else if (name == "glob")
        tool = std::make_shared<t::GlobTool>(folder);
    else if (name == "editor")
        tool = std::make_shared<tools::EditorTool>();
    else if (name == "shell" || name == "bash")
        tool = std::make_shared<tools::ShellSessionTool>(app);
    else if (name == "browser")
        tool = std::make_shared<tools::BrowserTool>(app);
    else if (name == "wiki")
        tool = std::make_shared<tools::WikiTool>(read_only, app);
    if (!tool) {
        if (warn) MAVO_LOG_WARN(kLogTarget, "Unknown tool name: {}", name);
        return nullptr;
    }
    auto wrapped = tool_adapter::wrap_tools({std::move(tool)});
    return wrapped.empty() ? nullptr : std::move(wrapped.front());
}

}  // namespace

std::vector<mavo_ai_agent::AgentToolPtr> tools_from_names(std::string_view mode, const std::vector<std::string>& names,
                                                          const std::filesystem::path& cwd,
                                                          const platform::AppHandle& app) {
    // Plan mode is announced to the model as read only, and so it is on
    // every road that gives an agent tools: whatever names were asked for
    // (a session's options, a task's list), only the plan set's tools are
    // built, and the wiki and the analyzer in their read-only forms. Built
    // for another mode, each tool checks the mode again at every call, so
    // a switch to plan made while a run is under way holds from its next
    // tool call on.
    const bool read_only = mode == "plan";
    std::vector<mavo_ai_agent::AgentToolPtr> out;
    const std::vector<std::string> allowed = tool_names_allowed(mode, names);
    const std::vector<std::string> plan_names = tool_names_allowed("plan", names);
    for (const auto& name : names)
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
            MAVO_LOG_INFO(kLogTarget, "Tool left out in plan mode (read only): {}", name);
    for (const auto& name : allowed) {
        auto tool = make_tool(name, read_only, cwd, app, true);
        if (!tool) continue;
        if (!read_only) {
            const bool in_plan = std::find(plan_names.begin(), plan_names.end(), name) != plan_names.end();
            auto plan_form = in_plan ? make_tool(name, true, cwd, app, false) : nullptr;
            tool = std::make_shared<ModeCheckedTool>(std::move(tool), std::move(plan_form));
        }
        out.push_back(std::move(tool));
    }
    return out;
}

}  // namespace mavo_agent_lib::commands

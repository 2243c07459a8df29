// Which tools exist under which names, which each tool mode gets, and the
// model API key lookup. Every agent's tools are built here, with the mode
// they are built for (scripts/check_one_way.py finds any other road).

#include "src/commands/mod.hpp"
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

#include <algorithm>
#include <cstdlib>

namespace mavo_agent_lib::commands {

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

std::vector<mavo_ai_agent::AgentToolPtr> tools_from_names(std::string_view mode, const std::vector<std::string>& names,
                                                          const std::filesystem::path& cwd,
                                                          const platform::AppHandle& app) {
    // Plan mode is announced to the model as read only, and so it is on
    // every road that gives an agent tools: whatever names were asked for
    // (a session's options, a task's list), only the plan set's tools are
    // built, and the wiki and the analyzer in their read-only forms.
    const bool read_only = mode == "plan";
    namespace t = mavo_ai_core::tools;
    const std::string folder = cwd.string();
    std::vector<mavo_ai_agent::AgentToolPtr> out;
    const std::vector<std::string> allowed = tool_names_allowed(mode, names);
    for (const auto& name : names)
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
            MAVO_LOG_INFO(kLogTarget, "Tool left out in plan mode (read only): {}", name);
    for (const auto& name : allowed) {
        if (name == "code_analyzer") {
            // Its own adapter: the analysis honours the run's stop token.
            tools::CodeAnalyzerPlace place{read_only, cwd, tools::code_analyzer_data_cache_dir()};
            out.push_back(std::make_shared<tools::CodeAnalyzerAgentTool>(
                std::make_shared<const tools::CodeAnalyzerTool>(std::move(place))));
            continue;
        }
        std::vector<t::ToolPtr> tools;
        if (name == "read")
            tools.push_back(std::make_shared<t::ReadTool>(folder, false, t::kReadMaxBytes, t::kReadMaxLines));
        else if (name == "write")
            tools.push_back(std::make_shared<t::WriteTool>(folder));
        else if (name == "edit")
            tools.push_back(std::make_shared<t::EditTool>(folder));
        else if (name == "grep")
            tools.push_back(std::make_shared<t::GrepTool>(folder));
        else if (name == "glob")
            tools.push_back(std::make_shared<t::GlobTool>(folder));
        else if (name == "editor")
            tools.push_back(std::make_shared<tools::EditorTool>());
        else if (name == "shell" || name == "bash")
            tools.push_back(std::make_shared<tools::ShellSessionTool>(app));
        else if (name == "browser")
            tools.push_back(std::make_shared<tools::BrowserTool>(app));
        else if (name == "wiki")
            tools.push_back(std::make_shared<tools::WikiTool>(read_only, app));
        else
            MAVO_LOG_WARN(kLogTarget, "Unknown tool name: {}", name);
        for (auto& a : tool_adapter::wrap_tools(tools)) out.push_back(std::move(a));
    }
    return out;
}

std::string api_key_from_env(std::string_view api_key_env) { return resolve_api_key(api_key_env).key; }

}  // namespace mavo_agent_lib::commands

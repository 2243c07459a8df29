#pragma once
// The agent's "shell" tool: one command into the shared terminal session that
// the window's terminal shows, answered with the observed status, the cleaned
// output and the session's verdict.

#include "src/platform/ipc.hpp"

#include "mavo_ai_core/tools/tool.hpp"

namespace mavo_agent_lib::tools {

class ShellSessionTool final : public mavo_ai_core::tools::Tool {
public:
    explicit ShellSessionTool(platform::AppHandle app) : app_(std::move(app)) {}
    std::string name() const override { return "shell"; }
    std::string description() const override;
    mavo_ai_core::tools::Value parameters() const override;
    mavo_base::runtime::Task<mavo_ai_core::tools::ToolResult> execute(
        mavo_ai_core::tools::Value arguments) const override;
    // The token tells whether an interrupt that ended the command was the
    // run's own Stop, which is no input in the terminal.
    mavo_base::runtime::Task<mavo_ai_core::tools::ToolResult> execute_with_cancel(
        mavo_ai_core::tools::Value arguments, mavo_base::runtime::CancelToken token) const override;

private:
    platform::AppHandle app_;
};

}  // namespace mavo_agent_lib::tools

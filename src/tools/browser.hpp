#pragma once
// The agent's "browser" tool: drives the same browser view the user sees, one
// call at a time, creating and showing the view when it is missing.

#include "src/platform/ipc.hpp"

#include "mavo_ai_core/tools/tool.hpp"

namespace mavo_agent_lib::tools {

class BrowserTool final : public mavo_ai_core::tools::Tool {
public:
    explicit BrowserTool(platform::AppHandle app) : app_(std::move(app)) {}
    std::string name() const override { return "browser"; }
    std::string description() const override;
    mavo_ai_core::tools::Value parameters() const override;
    mavo_base::runtime::Task<mavo_ai_core::tools::ToolResult> execute(
        mavo_ai_core::tools::Value arguments) const override;
    // A stop of the run ends the action at once (a wait, a load, a script
    // that never answers), so the next call does not wait for it.
    mavo_base::runtime::Task<mavo_ai_core::tools::ToolResult> execute_with_cancel(
        mavo_ai_core::tools::Value arguments, mavo_base::runtime::CancelToken token) const override;

private:
    platform::AppHandle app_;
};

}  // namespace mavo_agent_lib::tools

#pragma once

// The bridge between the core's tools and the agent: every tool the agent
// runs is a ToolAdapter around a core `Tool`.

#include <memory>
#include <string>
#include <vector>

#include "mavo_ai_agent/tool.hpp"
#include "mavo_ai_core/tools/tool.hpp"

namespace mavo_agent_lib::tool_adapter {

class ToolAdapter final : public mavo_ai_agent::AgentTool {
public:
    // Takes the tool's schema once; `parameters` returns that copy.
    explicit ToolAdapter(mavo_ai_core::tools::ToolPtr tool);

    std::string debug_string() const override;
    std::string name() const override { return tool_->name(); }
    std::string display_name() const override { return tool_->name(); }
    std::string description() const override { return tool_->description(); }
    const mavo_base::json::Value& parameters() const override { return parameters_; }

    // Runs the tool with the run's token; a failure becomes the
    // execution-failed tool error with the tool's message. The id and
    // callback are not consulted.
    mavo_base::runtime::Task<mavo_ai_agent::ToolExecutionResult> execute(
        std::string tool_call_id, mavo_base::json::Value arguments, mavo_base::runtime::CancelToken cancel,
        std::optional<mavo_ai_agent::ToolUpdateCallback> on_update) override;

private:
    mavo_base::json::Value parameters_;
    mavo_ai_core::tools::ToolPtr tool_;
};

// One adapter per tool, in order.
std::vector<mavo_ai_agent::AgentToolPtr> wrap_tools(const std::vector<mavo_ai_core::tools::ToolPtr>& tools);

}  // namespace mavo_agent_lib::tool_adapter

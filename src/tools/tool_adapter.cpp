/*
 * Wraps core tools so that the agent can run them: wrap_tools builds one adapter for each tool,
 * and execute awaits the tool, then turns its failure into the agent's error type or moves its
 * output through.
 */
#include "tool_adapter.hpp"

namespace mavo_agent_lib::tool_adapter {

// The member order matters: parameters_ is declared before tool_, so the schema is read while the
// pointer is still set, before it is moved away.
ToolAdapter::ToolAdapter(mavo_ai_core::tools::ToolPtr tool)
    : parameters_(tool->parameters()), tool_(std::move(tool)) {}

std::string ToolAdapter::debug_string() const {
    // The name as a quoted text with its escapes, as JSON writes it.
    return "ToolAdapter { tool: " + mavo_base::json::Value(tool_->name()).dump() + " }";
}

mavo_base::runtime::Task<mavo_ai_agent::ToolExecutionResult> ToolAdapter::execute(
    std::string tool_call_id, mavo_base::json::Value arguments, mavo_base::runtime::CancelToken cancel,
    std::optional<mavo_ai_agent::ToolUpdateCallback> on_update) {
    // A copy held in the coroutine's frame, so the tool outlives the wait even if this adapter is
    // gone by then.
    const auto tool = tool_;
    mavo_ai_core::tools::ToolResult r = co_await tool->execute_with_cancel(std::move(arguments), std::move(cancel));
    (void)tool_call_id;
    (void)on_update;
    if (!r) co_return std::unexpected(mavo_ai_agent::ToolError::execution_failed(r.error().to_string()));
    co_return std::move(*r);
}

std::vector<mavo_ai_agent::AgentToolPtr> wrap_tools(const std::vector<mavo_ai_core::tools::ToolPtr>& tools) {
    std::vector<mavo_ai_agent::AgentToolPtr> out;
    out.reserve(tools.size());
    for (const auto& t : tools) out.push_back(std::make_shared<ToolAdapter>(t));
    return out;
}

}  // namespace mavo_agent_lib::tool_adapter

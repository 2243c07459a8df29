// The tool interface the agent loop calls, and what one execution yields.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <mavo_base/json/value.hpp>
#include <mavo_base/runtime/cancel.hpp>
#include <mavo_base/runtime/executor.hpp>

#include "mavo_ai_llm/lib/types.hpp"

namespace mavo_ai_agent {

// The result of one successful tool execution. `content` is what the model
// reads (as a rule one text block); `details` is structured data for the
// window and the history, null when the tool has nothing to add.
struct ToolOutput {
    std::vector<mavo_ai_llm::ContentBlock> content;
    mavo_base::json::Value details;
    bool operator==(const ToolOutput&) const = default;
};

// A tool execution's failure as the agent sees it.
class ToolError {
public:
    enum class Kind { NotFound, ExecutionFailed, ValidationFailed, Aborted };

    static ToolError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
    static ToolError execution_failed(std::string message) { return {Kind::ExecutionFailed, std::move(message)}; }
    static ToolError validation_failed(std::string message) { return {Kind::ValidationFailed, std::move(message)}; }
    static ToolError aborted() { return {Kind::Aborted, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The payload text (empty for Aborted).
    const std::string& message() const noexcept { return message_; }

    // "Tool not found: {}", "Tool execution failed: {}",
    // "Tool validation failed: {}" or "Tool was aborted".
    std::string to_string() const {
        switch (kind_) {
            case Kind::NotFound: return "Tool not found: " + message_;
            case Kind::ExecutionFailed: return "Tool execution failed: " + message_;
            case Kind::ValidationFailed: return "Tool validation failed: " + message_;
            case Kind::Aborted: break;
        }
        return "Tool was aborted";
    }

    bool operator==(const ToolError&) const = default;

private:
    ToolError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

// What one execution yields.
using ToolExecutionResult = std::expected<ToolOutput, ToolError>;

// Progress report of a running tool: a partial result as a JSON value. No
// tool reports progress today; the loop passes no callback.
using ToolUpdateCallback = std::function<void(mavo_base::json::Value partial_result)>;

// The agent's tool interface. Held through shared handles and used from
// several tasks at once: implementations must be safe to share.
class AgentTool {
public:
    virtual ~AgentTool() = default;

    // A one-line description of the tool for logs.
    virtual std::string debug_string() const { return "AgentTool { name: \"" + name() + "\" }"; }
    // The name the model calls the tool by; a tool call is matched to its
    // tool by comparing this with the call's name.
    virtual std::string name() const = 0;
    // A second name for display; the same as `name` unless a tool says
    // otherwise.
    virtual std::string display_name() const { return name(); }
    // The long plain-text description for the model.
    virtual std::string description() const = 0;
    // The JSON Schema of the arguments, held by the tool (no copy per call).
    virtual const mavo_base::json::Value& parameters() const = 0;

    // Runs one call. `tool_call_id` is the model's id of the call,
    // `arguments` the call's arguments as the model gave them (unchecked),
    // `cancel` a child of the running prompt's token, `on_update` an optional
    // progress callback. Awaited inside a task started by the runtime.
    virtual mavo_base::runtime::Task<ToolExecutionResult> execute(std::string tool_call_id,
                                                                  mavo_base::json::Value arguments,
                                                                  mavo_base::runtime::CancelToken cancel,
                                                                  std::optional<ToolUpdateCallback> on_update) = 0;
};

using AgentToolPtr = std::shared_ptr<AgentTool>;

}  // namespace mavo_ai_agent

#pragma once

// The interface every action of the model goes through: a named operation
// with a description, a JSON Schema of its arguments and an asynchronous
// execution. The agent holds tools through its own `AgentTool`; the
// application's tool adapter bridges the two.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "mavo_ai_agent/tool.hpp"
#include "mavo_base/json/value.hpp"
#include "mavo_base/runtime/cancel.hpp"
#include "mavo_base/runtime/executor.hpp"

namespace mavo_ai_core::tools {

using ToolOutput = mavo_ai_agent::ToolOutput;
using Value = mavo_base::json::Value;

// The one general error of a tool's execution: a message text, shown as is.
class ToolFailure {
public:
    explicit ToolFailure(std::string message) : message_(std::move(message)) {}
    const std::string& to_string() const noexcept { return message_; }
    bool operator==(const ToolFailure&) const = default;

private:
    std::string message_;
};

using ToolResult = std::expected<ToolOutput, ToolFailure>;

inline std::unexpected<ToolFailure> fail(std::string message) {
    return std::unexpected(ToolFailure(std::move(message)));
}

// Text of a blocking task that did not complete.
inline constexpr std::string_view kBackgroundTaskFailedText = "background task failed";

class Tool {
public:
    virtual ~Tool() = default;
    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
    // A fresh JSON Schema object on each call.
    virtual Value parameters() const = 0;
    // Awaited inside a task started by the runtime; the arguments come as the
    // model gave them and the tool checks them itself.
    virtual mavo_base::runtime::Task<ToolResult> execute(Value arguments) const = 0;

    // `execute`, with the token of the run that asked for it: a tool may end
    // early when the run is stopped, or tell in its answer that it was. The
    // default ignores the token (the tool then ends early only when the task
    // awaiting it is dropped).
    virtual mavo_base::runtime::Task<ToolResult> execute_with_cancel(Value arguments,
                                                                     mavo_base::runtime::CancelToken token) const;
};

using ToolPtr = std::shared_ptr<const Tool>;

// Runs `fn` (returning ToolResult) on the runtime's blocking threads; an
// exception escaping it gives "background task failed".
mavo_base::runtime::Task<ToolResult> run_tool_blocking(std::function<ToolResult()> fn);

// A text block with no signature.
mavo_ai_llm::ContentBlock text_block(std::string text);

}  // namespace mavo_ai_core::tools

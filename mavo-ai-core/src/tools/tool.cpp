/*
 * Shared helpers for tools: a cancellable call that runs the plain one to its end whatever the
 * token says, a wrapper for blocking work, and a text block maker.
 */
#include "mavo_ai_core/tools/tool.hpp"

namespace mavo_ai_core::tools {

mavo_base::runtime::Task<ToolResult> Tool::execute_with_cancel(Value arguments,
                                                               mavo_base::runtime::CancelToken token) const {
    ToolResult r = co_await execute(std::move(arguments));
    (void)token;
    co_return r;
}

mavo_base::runtime::Task<ToolResult> run_tool_blocking(std::function<ToolResult()> fn) {
    try {
        ToolResult r = co_await mavo_base::runtime::run_blocking(std::move(fn));
        co_return r;
    } catch (...) {
        // A throw from fn becomes a failed result here; its own message is dropped.
        co_return fail(std::string(kBackgroundTaskFailedText));
    }
}

mavo_ai_llm::ContentBlock text_block(std::string text) {
    return mavo_ai_llm::ContentBlock(mavo_ai_llm::TextContent{std::move(text), std::nullopt});
}

}  // namespace mavo_ai_core::tools

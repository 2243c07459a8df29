/*
 * Tests the adapter that puts a core tool behind the agent's tool interface, by wrapping a probe
 * tool that records how it was called. Each test keeps its own shared pointer to the probe, so
 * after a call through the adapter it can look at what reached the tool. The calls are coroutines,
 * run to their end with block_on before anything is checked.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "mavo_ai_core/tools/read.hpp"
#include "mavo_base/runtime/runtime.hpp"
#include "src/tools/tool_adapter.hpp"

namespace rt = mavo_base::runtime;
using mavo_agent_lib::tool_adapter::ToolAdapter;
using mavo_agent_lib::tool_adapter::wrap_tools;
using mavo_ai_core::tools::ToolOutput;
using mavo_ai_core::tools::ToolResult;
using mavo_ai_core::tools::Value;

namespace tool_adapter_test {

// A tool that counts schema requests and answers from its arguments.
class ProbeTool final : public mavo_ai_core::tools::Tool {
public:
    // Mutable because name, schema and execute calls are const in the tool interface, yet the
    // probe has to record them.
    mutable std::atomic<int> schema_calls{0};
    mutable Value last_args;

    std::string name() const override { return "probe"; }
    std::string description() const override { return "probe tool"; }
    Value parameters() const override {
        ++schema_calls;
        return Value{{"type", "object"}, {"required", Value::array({"action"})}};
    }
    rt::Task<ToolResult> execute(Value arguments) const override {
        // Recorded before the check below, so that even a refused call leaves its arguments to
        // compare.
        last_args = arguments;
        if (!arguments.contains("action")) co_return mavo_ai_core::tools::fail("path is required for open action");
        ToolOutput out;
        out.content.push_back(mavo_ai_core::tools::text_block("one"));
        out.content.push_back(mavo_ai_core::tools::text_block("two"));
        out.details = Value{{"n", 2}};
        co_return out;
    }
};

TEST(ToolAdapter, FailureBecomesExecutionFailed) {
    auto tool = std::make_shared<ProbeTool>();
    ToolAdapter adapter(tool);
    // Arguments that violate the schema still reach the tool.
    auto r = rt::block_on(adapter.execute("call-1", Value{{"wrong", 1}}, rt::CancelToken{}, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), mavo_ai_agent::ToolError::Kind::ExecutionFailed);
    // The tool's own message follows the prefix word for word; the prefix belongs to the error's
    // text, not to the tool.
    EXPECT_EQ(r.error().to_string(), "Tool execution failed: path is required for open action");
    EXPECT_EQ(tool->last_args, (Value{{"wrong", 1}}));
}

TEST(ToolAdapter, SuccessPassesOutputUnchanged) {
    auto tool = std::make_shared<ProbeTool>();
    ToolAdapter adapter(tool);
    auto r = rt::block_on(adapter.execute("call-2", Value{{"action", "x"}}, rt::CancelToken{}, std::nullopt));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->content.size(), 2u);
    EXPECT_EQ(r->details, (Value{{"n", 2}}));
}

TEST(ToolAdapter, SchemaTakenOnceAndNamesForwarded) {
    auto tool = std::make_shared<ProbeTool>();
    ToolAdapter adapter(tool);
    // Already 1 before any call to parameters(): the constructor itself takes the schema.
    EXPECT_EQ(tool->schema_calls.load(), 1);
    const Value& a = adapter.parameters();
    const Value& b = adapter.parameters();
    // Equal addresses show that the adapter hands out one stored schema; a copy made per call
    // would have an address of its own.
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(tool->schema_calls.load(), 1);
    EXPECT_EQ(adapter.name(), "probe");
    EXPECT_EQ(adapter.display_name(), adapter.name());
    EXPECT_EQ(adapter.description(), "probe tool");
}

TEST(ToolAdapter, DebugTextAndWrapping) {
    auto read = std::make_shared<mavo_ai_core::tools::ReadTool>("/tmp");
    auto wrapped = wrap_tools({read, std::make_shared<ProbeTool>()});
    ASSERT_EQ(wrapped.size(), 2u);
    // Wrapping keeps the order of the list given, so index 0 is the read tool and index 1 the
    // probe.
    EXPECT_EQ(wrapped[0]->debug_string(), "ToolAdapter { tool: \"read\" }");
    EXPECT_EQ(wrapped[1]->name(), "probe");
}

}  // namespace tool_adapter_test

/*
 * Checks the texts and kinds of tool errors, then drives a small AgentTool subclass to completion
 * with block_on. The tool is held as an AgentToolPtr, so the calls reach both the overrides and
 * the defaults of the base class. One execute call succeeds, one fails on its arguments and one
 * finds its token already cancelled, which shows how output, updates and errors come back.
 */
#include "mavo_ai_agent/tool.hpp"

#include <gtest/gtest.h>

#include <mavo_base/runtime/runtime.hpp>

namespace mavo_ai_agent {
namespace tool_test {

namespace rt = mavo_base::runtime;
using mavo_base::json::Value;

TEST(ToolError, DisplayTexts) {
    EXPECT_EQ(ToolError::not_found("zap").to_string(), "Tool not found: zap");
    EXPECT_EQ(ToolError::execution_failed("path is required for open action").to_string(),
              "Tool execution failed: path is required for open action");
    EXPECT_EQ(ToolError::validation_failed("bad").to_string(), "Tool validation failed: bad");
    EXPECT_EQ(ToolError::aborted().to_string(), "Tool was aborted");
    EXPECT_EQ(ToolError::aborted().kind(), ToolError::Kind::Aborted);
}

class EchoTool : public AgentTool {
public:
    std::string name() const override { return "echo"; }
    std::string description() const override { return "Echoes its arguments."; }
    const Value& parameters() const override { return schema_; }
    rt::Task<ToolExecutionResult> execute(std::string id, Value arguments, rt::CancelToken cancel,
                                          std::optional<ToolUpdateCallback> on_update) override {
        // Cancellation is tested before anything else, so a stopped call sends no update and
        // returns Aborted even when its arguments are good, as c3 does below.
        if (cancel.is_cancelled()) co_return std::unexpected(ToolError::aborted());
        // The update goes out before the argument check, so a call with bad arguments still
        // reports its id when a callback is given.
        if (on_update) (*on_update)(Value{{"seen", id}});
        if (!arguments.is_object()) co_return std::unexpected(ToolError::execution_failed("object expected"));
        co_return ToolOutput{{mavo_ai_llm::ContentBlock::text(arguments.dump())}, Value{{"id", id}}};
    }

private:
    Value schema_ = Value{{"type", "object"}};
};

TEST(AgentTool, DefaultsAndExecution) {
    AgentToolPtr tool = std::make_shared<EchoTool>();
    EXPECT_EQ(tool->display_name(), "echo");
    EXPECT_EQ(tool->debug_string(), "AgentTool { name: \"echo\" }");
    // Equal addresses show that parameters() hands out one stored object and not a fresh one per
    // call.
    EXPECT_EQ(&tool->parameters(), &tool->parameters());

    Value seen;
    ToolUpdateCallback cb = [&](Value v) { seen = std::move(v); };
    auto ok = rt::block_on(tool->execute("c1", Value{{"a", 1}}, rt::CancelToken{}, cb));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->content.size(), 1u);
    EXPECT_EQ(ok->details, (Value{{"id", "c1"}}));
    EXPECT_EQ(seen, (Value{{"seen", "c1"}}));

    auto bad = rt::block_on(tool->execute("c2", Value::array(), rt::CancelToken{}, std::nullopt));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(), "Tool execution failed: object expected");

    rt::CancelToken stopped;
    stopped.cancel();
    auto aborted = rt::block_on(tool->execute("c3", Value::object(), stopped, std::nullopt));
    ASSERT_FALSE(aborted.has_value());
    EXPECT_EQ(aborted.error().kind(), ToolError::Kind::Aborted);
}

}  // namespace tool_test
}  // namespace mavo_ai_agent

/*
 * Checks that tool calls written as text inside thinking blocks become real calls with a name,
 * arguments and an id. Arguments come either as one key=value pair after a comma or as pairs of
 * arg_key and arg_value tags. A table sets texts against the calls they should give, and a second
 * test covers other block kinds and repeated calls.
 */
#include "mavo_ai_agent/loop/thinking_calls.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace mavo_ai_agent {
namespace thinking_calls_test {

using namespace mavo_ai_llm;

std::vector<ToolCall> from_thinking(std::string text) {
    return extract_tool_calls_from_thinking({ContentBlock::Thinking{std::move(text), std::nullopt}});
}

struct Case {
    const char* text;
    std::vector<std::pair<std::string, Value>> calls;  // name, arguments
};

TEST(ToolCallsInThinking, FormsFound) {
    // The text after the first comma is a single pair split at its first "=", so "pattern=a,b=c"
    // gives pattern the value "a,b=c". Without "=" the call stays with no arguments, but a bare
    // name such as "shell" gives no call. In the tag form values stay strings ("20"), and a
    // repeated key keeps its last value.
    const std::vector<Case> cases = {
        {"<tool_call>read, path=/tmp/a.txt</tool_call>", {{"read", Value{{"path", "/tmp/a.txt"}}}}},
        {"<tool_call>grep,pattern=a,b=c</tool_call>", {{"grep", Value{{"pattern", "a,b=c"}}}}},
        {"<tool_call>glob,**/*.rs</tool_call>", {{"glob", Value::object()}}},
        {"<tool_call>shell</tool_call>", {}},
        {"<tool_call>edit,path = a.txt = b</tool_call>", {{"edit", Value{{"path", "a.txt = b"}}}}},
        {"<tool_call>,x=1</tool_call>", {{"", Value{{"x", "1"}}}}},
        {"<tool_call>read\n, path=a</tool_call>", {}},
        {"no tags at all", {}},
        {"<tool_call>read<arg_key>limit</arg_key><arg_value>20</arg_value></tool_call>",
         {{"read", Value{{"limit", "20"}}}}},
        {"<tool_call>read<arg_key>p</arg_key><arg_value>1</arg_value><arg_key>p</arg_key><arg_value>2</arg_value>"
         "</tool_call>",
         {{"read", Value{{"p", "2"}}}}},
        {"<tool_call>read,a=b<arg_key></arg_key><arg_value>v</arg_value></tool_call>",
         {{"read", Value{{"a", "b<arg_key></arg_key><arg_value>v</arg_value>"}}}}},
        {"<tool_call>read<arg_key>path</arg_key><arg_value></arg_value></tool_call>", {{"read", Value{{"path", ""}}}}},
        {"a <tool_call>read,p=1</tool_call> b <tool_call>grep,q=2</tool_call>",
         {{"read", Value{{"p", "1"}}}, {"grep", Value{{"q", "2"}}}}},
        {"<tool_call></tool_call>x</tool_call>", {}},
    };
    const std::regex id_form("call_[0-9a-f]{8}");
    for (const auto& c : cases) {
        auto calls = from_thinking(c.text);
        // Has to stop the test on a mismatch, since the loop below uses one index for both lists.
        ASSERT_EQ(calls.size(), c.calls.size()) << c.text;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].name, c.calls[i].first) << c.text;
            EXPECT_EQ(calls[i].arguments, c.calls[i].second) << c.text;
            EXPECT_TRUE(std::regex_match(calls[i].id, id_form)) << calls[i].id;
        }
    }
}

TEST(ToolCallsInThinking, OnlyThinkingIsSearchedAndIdsAreFresh) {
    // The same tags in an ordinary text block are left alone.
    EXPECT_TRUE(extract_tool_calls_from_thinking({ContentBlock::text("<tool_call>read,p=1</tool_call>")}).empty());
    auto calls = from_thinking("<tool_call>read,p=1</tool_call><tool_call>read,p=1</tool_call>");
    ASSERT_EQ(calls.size(), 2u);
    // The two calls are identical in text, so their ids cannot come from the content alone.
    EXPECT_NE(calls[0].id, calls[1].id);
}

}  // namespace thinking_calls_test
}  // namespace mavo_ai_agent

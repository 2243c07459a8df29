/*
 * Checks the clean-up of a message list: tool results without a matching call and assistant
 * messages with nothing in them go, while the rest stays in order. Small builders make the
 * messages, and a table case names the input indices that survive, so the expected list comes from
 * the input itself. Further tests take the empty-assistant filter alone, the recognition of tool
 * order errors by their text, and the rule for blank content.
 */
#include "mavo_ai_agent/loop/sanitize.hpp"

#include <gtest/gtest.h>

namespace mavo_ai_agent {
namespace sanitize_test {

using namespace mavo_ai_llm;

LlmMessage msg(LlmRole role, std::vector<ContentBlock> content, std::optional<std::string> call_id = std::nullopt) {
    LlmMessage m;
    m.role = role;
    m.content = std::move(content);
    m.tool_call_id = std::move(call_id);
    return m;
}
// Name and arguments are fixed because only the id matters for pairing a call with its result.
LlmMessage call(std::string id) {
    return msg(LlmRole::Assistant, {ContentBlock::ToolCall{std::move(id), "read", Value::object(), std::nullopt}});
}
LlmMessage result(std::optional<std::string> id) {
    return msg(LlmRole::ToolResult, {ContentBlock::text("r")}, std::move(id));
}
LlmMessage text(LlmRole role, std::string t) { return msg(role, {ContentBlock::text(std::move(t))}); }

struct Case {
    const char* name;
    std::vector<LlmMessage> input;
    std::vector<std::size_t> kept;  // indices of the input that stay
};

TEST(SanitizeMessages, KeepsWhatTheServicesAccept) {
    LlmMessage blank_assistant =
        msg(LlmRole::Assistant, {ContentBlock::Thinking{"   ", std::nullopt}, ContentBlock::text("\n")});
    // It has no blocks, just like the "no blocks goes" case; the error mark alone keeps it. The
    // tool name does the same for the next message.
    LlmMessage error_assistant = msg(LlmRole::Assistant, {});
    error_assistant.is_error = true;
    LlmMessage named_assistant = msg(LlmRole::Assistant, {});
    named_assistant.tool_name = "read";
    // A result placed before its call still counts as matched, so pairing goes by id over the
    // whole list and not by position.
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"users unchanged", {text(LlmRole::User, "a"), text(LlmRole::User, "b"), text(LlmRole::User, "c")}, {0, 1, 2}},
        {"result before its call stays", {result("c1"), call("c1")}, {0, 1}},
        {"two orphans with one id both go", {text(LlmRole::User, "u"), result("x"), result("x")}, {0}},
        {"result without id stays", {result(std::nullopt)}, {0}},
        {"call without result stays", {call("c9")}, {0}},
        {"blank thinking and line feed go", {text(LlmRole::User, "u"), blank_assistant}, {0}},
        {"no blocks goes", {msg(LlmRole::Assistant, {})}, {}},
        {"image stays", {msg(LlmRole::Assistant, {ContentBlock::Image{"AAAA", "image/png", std::nullopt}})}, {0}},
        {"error mark stays", {error_assistant}, {0}},
        {"tool name stays", {named_assistant}, {0}},
        {"empty user text stays", {text(LlmRole::User, "")}, {0}},
        {"ideographic space is blank", {text(LlmRole::Assistant, "\xE3\x80\x80")}, {}},
    };
    for (const auto& c : cases) {
        std::vector<LlmMessage> expected;
        for (auto i : c.kept) expected.push_back(c.input[i]);
        EXPECT_EQ(sanitize_messages(c.input), expected) << c.name;
    }
}

TEST(SanitizeMessages, FilterRemovesOnlyEmptyAssistantMessages) {
    std::vector<LlmMessage> in = {text(LlmRole::User, ""), text(LlmRole::Assistant, " \t"), result("orphan"),
                                  text(LlmRole::Assistant, "x")};
    auto out = filter_empty_assistant_messages(in);
    ASSERT_EQ(out.size(), 3u);
    // The blank assistant message at index 1 is gone, so the orphan moves up from index 2.
    EXPECT_EQ(out[1], in[2]);  // orphans are not this filter's business
}

TEST(SanitizeMessages, ToolSequenceErrors) {
    // Either a known phrase or "(2013)" amid other text is enough. The phrases are matched with
    // case, so the upper-case one is not recognised.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"LLM request failed: tool call result does not follow tool call", true},
        {"anything (2013) else", true},
        {"400 invalid params, tool call id missing", true},
        {"TOOL CALL RESULT DOES NOT FOLLOW TOOL CALL", false},
        {"LLM request failed: 500", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_tool_sequence_error(text), expected) << text;
}

TEST(SanitizeMessages, BlankContent) {
    EXPECT_TRUE(content_is_blank({}));
    EXPECT_TRUE(content_is_blank({ContentBlock::text("\xE3\x80\x80")}));
    // An image counts as content even when its data is empty.
    EXPECT_FALSE(content_is_blank({ContentBlock::Image{"", "image/png", std::nullopt}}));
    // One block with something in it is enough, whatever stands beside it.
    EXPECT_FALSE(content_is_blank({ContentBlock::text(" "), ContentBlock::Thinking{"x", std::nullopt}}));
    EXPECT_FALSE(content_is_blank({ContentBlock::ToolCall{"c", "n", Value::object(), std::nullopt}}));
}

}  // namespace sanitize_test
}  // namespace mavo_ai_agent

/*
 * Pins down the JSON form of agent messages and the rewriting of tool results in LLM messages.
 * Table rows hold JSON with a bare TS in place of the timestamp, which with_ts fills in before the
 * row is used. Most rows then go through two readers, read_agent_message for text and
 * agent_message_from_value for a parsed value, and the tests state where the two must agree and
 * where they differ. The later tests feed LlmMessage objects to unwrap_tool_result_content and
 * default_convert_messages and compare whole messages, so a change to an untouched field would
 * show.
 */
#include "mavo_ai_agent/types.hpp"

#include <gtest/gtest.h>

namespace mavo_ai_agent {
namespace types_test {

namespace json = mavo_base::json;
using mavo_ai_llm::LlmRole;

// The quotes are part of the constant, so a pattern writes TS without quotes and still becomes
// valid JSON.
constexpr const char* kTs = "\"2025-03-01T08:15:30.250Z\"";
// The same instant as kTs, so messages built with ts() compare equal to those read from a
// filled-in pattern.
Timestamp ts() { return *mavo_base::time::parse_rfc3339("2025-03-01T08:15:30.250Z"); }
// The result is dereferenced unchecked, so the text must be valid JSON. Rows that are refused are
// therefore well-formed JSON with a wrong shape.
Value parse(std::string_view text) { return *json::parse(text); }
// Each search starts again from the front, which ends only because kTs itself does not contain
// "TS". A pattern must not use these two capitals for anything else, since they would be replaced
// as well.
std::string with_ts(std::string text) {
    for (auto pos = text.find("TS"); pos != std::string::npos; pos = text.find("TS")) text.replace(pos, 2, kTs);
    return text;
}

TEST(AgentMessageJson, WrittenFormsOfEveryKindReadBack) {
    // Expected texts are compared byte for byte, so member order counts: role comes first and the
    // rest follow in a fixed order. Empty optionals of a message are written as null and not left
    // out. Free-form details come out with sorted keys: {"b":[1],"a":null} is written as
    // {"a":null,"b":[1]}.
    const std::vector<std::pair<AgentMessage, std::string>> cases = {
        {AgentMessage::User{{ContentBlock::text("Hi")}, ts()},
         R"({"role":"User","content":[{"type":"text","text":"Hi"}],"timestamp":TS})"},
        {AgentMessage::Assistant{{}, ts(), std::nullopt, std::nullopt},
         R"({"role":"Assistant","content":[],"timestamp":TS,"provider":null,"model":null})"},
        {AgentMessage::Assistant{{ContentBlock::Thinking{"t", "s"}}, ts(), "deepseek", "deepseek-chat"},
         R"({"role":"Assistant","content":[{"type":"thinking","thinking":"t","signature":"s"}],"timestamp":TS,)"
         R"("provider":"deepseek","model":"deepseek-chat"})"},
        {AgentMessage::ToolResult{"c1", "read", {ContentBlock::text("ok")}, false, ts()},
         R"({"role":"ToolResult","tool_call_id":"c1","tool_name":"read","content":[{"type":"text","text":"ok"}],)"
         R"("is_error":false,"timestamp":TS})"},
        {AgentMessage::BranchSummary{"s", "e1", ts()},
         R"({"role":"BranchSummary","summary":"s","from_id":"e1","timestamp":TS})"},
        {AgentMessage::CompactionSummary{"s", 12000, ts()},
         R"({"role":"CompactionSummary","summary":"s","tokens_before":12000,"timestamp":TS})"},
        {AgentMessage::Custom{"note", CustomMessageContent{std::string("Hi")}, true, std::nullopt, ts()},
         R"({"role":"Custom","custom_type":"note","content":"Hi","display":true,"details":null,"timestamp":TS})"},
        {AgentMessage::Custom{"note", CustomMessageContent{std::vector<ContentBlock>{ContentBlock::text("x")}},
                              false, parse(R"({"b":[1],"a":null})"), ts()},
         R"({"role":"Custom","custom_type":"note","content":[{"type":"text","text":"x"}],"display":false,)"
         R"("details":{"a":null,"b":[1]},"timestamp":TS})"},
        {AgentMessage::BashExecution{"dir", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                     ts()},
         R"({"role":"BashExecution","command":"dir","output":null,"exit_code":null,"cancelled":null,)"
         R"("truncated":null,"full_output_path":null,"timestamp":TS})"},
        {AgentMessage::BashExecution{"ls", "a\nb", -1, false, true, "/tmp/out.txt", ts()},
         R"({"role":"BashExecution","command":"ls","output":"a\nb","exit_code":-1,"cancelled":false,)"
         R"("truncated":true,"full_output_path":"/tmp/out.txt","timestamp":TS})"},
    };
    for (const auto& [message, pattern] : cases) {
        std::string text = with_ts(pattern);
        EXPECT_EQ(write_agent_message(message), text);
        // Reading back what was just written must give an equal message, by the text reader here
        // and by the value reader below. This catches a field that is written but lost on reading.
        auto from_text = read_agent_message(text);
        // ASSERT leaves the test at once, which is needed because the next line dereferences the
        // result.
        ASSERT_TRUE(from_text.has_value()) << text << ": " << from_text.error().message;
        EXPECT_EQ(*from_text, message) << text;
        auto from_value = agent_message_from_value(parse(text));
        ASSERT_TRUE(from_value.has_value()) << text;
        EXPECT_EQ(*from_value, message) << text;
    }
}

// Reading is looser than writing: several spellings, layouts and omissions are accepted, and the
// writer brings them all to one form.
TEST(AgentMessageJson, AcceptedSpellings) {
    struct Case {
        std::string input;
        // The name role_name() must return, which is the capitalised spelling whatever the input
        // used.
        std::string_view role;
        std::string rewritten;  // empty: not checked
    };
    // Members may come in any order, unknown ones are dropped, and names are case-sensitive, so
    // "Role" counts as unknown beside "role". Optional members may be missing and come back as
    // null. An array gives the role first and then the fields by position. The number rows sit on
    // the limits: 18446744073709551615 is the largest u64 and -2147483648 the smallest i32. An
    // offset time is turned into UTC, so 16:15:30.250+08:00 is written as 08:15:30.250Z.
    const std::vector<Case> cases = {
        {R"({"content":[],"timestamp":TS,"role":"user"})", "User", R"({"role":"User","content":[],"timestamp":TS})"},
        {R"({"role":"assistant","content":[],"timestamp":TS})", "Assistant",
         R"({"role":"Assistant","content":[],"timestamp":TS,"provider":null,"model":null})"},
        {R"({"role":"toolResult","tool_call_id":"c","tool_name":"t","content":[],"is_error":true,"timestamp":TS})",
         "ToolResult", ""},
        {R"({"role":"toolresult","tool_call_id":"c","tool_name":"t","content":[],"is_error":true,"timestamp":TS})",
         "ToolResult", ""},
        {R"({"role":"branchSummary","summary":"s","from_id":"f","timestamp":TS})", "BranchSummary", ""},
        {R"({"role":"branchsummary","summary":"s","from_id":"f","timestamp":TS})", "BranchSummary", ""},
        {R"({"role":"compactionSummary","summary":"s","tokens_before":18446744073709551615,"timestamp":TS})",
         "CompactionSummary",
         R"({"role":"CompactionSummary","summary":"s","tokens_before":18446744073709551615,"timestamp":TS})"},
        {R"({"role":"compactionsummary","summary":"s","tokens_before":0,"timestamp":TS})", "CompactionSummary", ""},
        {R"({"role":"custom","custom_type":"n","content":"Hi","display":false,"timestamp":TS})", "Custom",
         R"({"role":"Custom","custom_type":"n","content":"Hi","display":false,"details":null,"timestamp":TS})"},
        {R"({"role":"bashExecution","command":"dir","timestamp":TS})", "BashExecution",
         R"({"role":"BashExecution","command":"dir","output":null,"exit_code":null,"cancelled":null,)"
         R"("truncated":null,"full_output_path":null,"timestamp":TS})"},
        {R"({"role":"bashexecution","command":"x","exit_code":-2147483648,"timestamp":TS})", "BashExecution", ""},
        {R"({"role":"User","content":[],"timestamp":TS,"extra":1,"Role":"Assistant"})", "User",
         R"({"role":"User","content":[],"timestamp":TS})"},
        {R"({"role":"Assistant","content":[],"timestamp":TS,"provider":null})", "Assistant", ""},
        {R"(["User",[],TS])", "User", R"({"role":"User","content":[],"timestamp":TS})"},
        {R"(["BranchSummary","s","f",TS])", "BranchSummary", ""},
        {R"(["Assistant",[],TS,null,"m"])", "Assistant",
         R"({"role":"Assistant","content":[],"timestamp":TS,"provider":null,"model":"m"})"},
        {R"({"role":"User","content":[],"timestamp":"2025-03-01T16:15:30.250+08:00"})", "User",
         R"({"role":"User","content":[],"timestamp":TS})"},
    };
    for (const auto& c : cases) {
        std::string input = with_ts(c.input);
        // Both readers must accept the same rows with the same outcome, so each input runs twice.
        for (bool from_text : {true, false}) {
            auto r = from_text ? read_agent_message(input) : agent_message_from_value(parse(input));
            ASSERT_TRUE(r.has_value()) << input << ": " << r.error().message;
            EXPECT_EQ(r->role_name(), c.role) << input;
            if (!c.rewritten.empty()) {
                EXPECT_EQ(write_agent_message(*r), with_ts(c.rewritten)) << input;
            }
        }
    }
}

// The list appears word for word in the error, in this order, so a new spelling or a new kind of
// message has to be added here too.
const char* kEighteen =
    "expected one of `User`, `user`, `Assistant`, `assistant`, `ToolResult`, `toolResult`, `toolresult`, "
    "`BranchSummary`, `branchSummary`, `branchsummary`, `CompactionSummary`, `compactionSummary`, "
    "`compactionsummary`, `Custom`, `custom`, `BashExecution`, `bashExecution`, `bashexecution`";

TEST(AgentMessageJson, RefusedForms) {
    // The role is judged before the other members, so {"role":"USER"} reports the role and not the
    // missing content. Numbers are not converted: 12.0 is refused for a u64 although it is whole,
    // and 3000000000 is refused because an i32 ends at 2147483647. Array lengths leave out the
    // role, so ["User",[]] has length 1. Unlike objects, arrays must give every field, with null
    // for an empty optional: six fields after "BashExecution" are one too few.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"role":"Toolresult","content":[],"timestamp":TS})",
         std::string("unknown variant `Toolresult`, ") + kEighteen},
        {R"({"role":"tool_result","content":[],"timestamp":TS})",
         std::string("unknown variant `tool_result`, ") + kEighteen},
        {R"({"role":"TOOLRESULT"})", std::string("unknown variant `TOOLRESULT`, ") + kEighteen},
        {R"({"role":"USER"})", std::string("unknown variant `USER`, ") + kEighteen},
        {R"({"role":"bash"})", std::string("unknown variant `bash`, ") + kEighteen},
        {R"({"content":[],"timestamp":TS})", "missing field `role`"},
        {R"({"role":"User","content":"Hi","timestamp":TS})", "invalid type: string \"Hi\", expected a sequence"},
        {R"({"role":"User","timestamp":TS})", "missing field `content`"},
        {R"({"role":"User","content":[]})", "missing field `timestamp`"},
        {R"({"role":"User","content":null,"timestamp":TS})", "invalid type: null, expected a sequence"},
        {R"({"role":"ToolResult","tool_call_id":"c1","tool_name":"read","content":[],"timestamp":TS})",
         "missing field `is_error`"},
        {R"({"role":"ToolResult","tool_call_id":"c1","tool_name":"read","content":[],"is_error":null,"timestamp":TS})",
         "invalid type: null, expected a boolean"},
        {R"({"role":"ToolResult","tool_call_id":"c1","tool_name":"read","content":[],"is_error":0,"timestamp":TS})",
         "invalid type: integer `0`, expected a boolean"},
        {R"({"role":"CompactionSummary","summary":"s","tokens_before":-1,"timestamp":TS})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"role":"CompactionSummary","summary":"s","tokens_before":12.0,"timestamp":TS})",
         "invalid type: floating point `12.0`, expected u64"},
        {R"({"role":"BashExecution","command":"x","exit_code":3000000000,"timestamp":TS})",
         "invalid value: integer `3000000000`, expected i32"},
        {R"({"role":"Custom","custom_type":"n","content":{},"display":true,"timestamp":TS})",
         "data did not match any variant of untagged enum CustomMessageContent"},
        {R"({"role":"Custom","custom_type":"n","content":5,"display":true,"timestamp":TS})",
         "data did not match any variant of untagged enum CustomMessageContent"},
        {R"({"role":"User","content":[{"type":"Text","text":"x"}],"timestamp":TS})",
         "unknown variant `Text`, expected one of `text`, `thinking`, `image`, `toolCall`"},
        {R"({"role":"User","content":[],"timestamp":1740816930250})",
         "invalid type: integer `1740816930250`, expected a string"},
        {R"({"role":"User","content":[],"timestamp":null})", "invalid type: null, expected a string"},
        {R"(["User",[]])", "invalid length 1, expected struct UserMessageData with 2 elements"},
        {R"(["Assistant",[],TS])", "invalid length 2, expected struct AssistantMessageData with 4 elements"},
        {R"(["ToolResult","c","t",[]])", "invalid length 3, expected struct ToolResultMessageData with 5 elements"},
        {R"(["BranchSummary","s"])",
         "invalid length 1, expected struct variant AgentMessage::BranchSummary with 3 elements"},
        {R"(["CompactionSummary"])",
         "invalid length 0, expected struct variant AgentMessage::CompactionSummary with 3 elements"},
        {R"(["Custom","n","c",true,null])",
         "invalid length 4, expected struct variant AgentMessage::Custom with 5 elements"},
        {R"(["BashExecution","c",null,null,null,null,null])",
         "invalid length 6, expected struct variant AgentMessage::BashExecution with 7 elements"},
        {R"(["User",[],TS,1])", "invalid length 3, expected 2 elements in sequence"},
        {R"([])", "missing field `role`"},
        {R"("User")", "invalid type: string \"User\", expected internally tagged enum AgentMessage"},
        {R"(true)", "invalid type: boolean `true`, expected internally tagged enum AgentMessage"},
    };
    for (const auto& [pattern, message] : cases) {
        std::string input = with_ts(pattern);
        // The value reader has no position to report, so its message must match the table exactly.
        auto from_value = agent_message_from_value(parse(input));
        ASSERT_FALSE(from_value.has_value()) << input;
        EXPECT_EQ(from_value.error().message, message) << input;
        auto from_text = read_agent_message(input);
        ASSERT_FALSE(from_text.has_value()) << input;
        // rfind with start 0 finds a match only at the front, so this is a prefix test. The text
        // reader gives the same message followed by " at line " and a position, which is left
        // unchecked.
        EXPECT_EQ(from_text.error().message.rfind(message + " at line ", 0), 0u) << from_text.error().message;
    }
}

// A repeated key is an error for the text reader, both for the role and for an ordinary member,
// even when the two values are the same.
TEST(AgentMessageJson, TextOnlyDuplicates) {
    auto role = read_agent_message(with_ts(R"({"role":"User","role":"User","content":[],"timestamp":TS})"));
    ASSERT_FALSE(role.has_value());
    EXPECT_EQ(role.error().message.rfind("duplicate field `role`", 0), 0u);
    auto member = read_agent_message(with_ts(R"({"role":"User","content":[],"content":[],"timestamp":TS})"));
    ASSERT_FALSE(member.has_value());
    EXPECT_EQ(member.error().message.rfind("duplicate field `content`", 0), 0u);
}

// A parsed value may give the role as an index counted from zero, where 0 is User and 3 is
// BranchSummary. The text reader refuses the very same input, so the two readers differ here on
// purpose.
TEST(AgentMessageJson, NumericRoleOnlyFromAParsedValue) {
    std::string input = with_ts(R"({"role":3,"summary":"s","from_id":"f","timestamp":TS})");
    auto from_value = agent_message_from_value(parse(input));
    ASSERT_TRUE(from_value.has_value());
    EXPECT_TRUE(from_value->is<AgentMessage::BranchSummary>());
    auto from_text = read_agent_message(input);
    ASSERT_FALSE(from_text.has_value());
    EXPECT_EQ(from_text.error().message.rfind("invalid type: integer `3`, expected variant identifier", 0), 0u);

    // There are seven kinds, so 6 is the last index and 7 is the first one out of range. That is
    // an invalid value, while the negative and fractional roles below are invalid types because
    // they cannot be an index at all.
    auto seven = agent_message_from_value(parse(R"({"role":7})"));
    ASSERT_FALSE(seven.has_value());
    EXPECT_EQ(seven.error().message, "invalid value: integer `7`, expected variant index 0 <= i < 7");
    auto negative = agent_message_from_value(parse(R"({"role":-1})"));
    ASSERT_FALSE(negative.has_value());
    EXPECT_EQ(negative.error().message, "invalid type: integer `-1`, expected variant identifier");
    auto fraction = agent_message_from_value(parse(R"({"role":1.5})"));
    ASSERT_FALSE(fraction.has_value());
    EXPECT_EQ(fraction.error().message, "invalid type: floating point `1.5`, expected variant identifier");
    // The index also works as the first element of the array form.
    auto positional = agent_message_from_value(parse(with_ts(R"([0,[],TS])")));
    ASSERT_TRUE(positional.has_value());
    EXPECT_TRUE(positional->is<AgentMessage::User>());
}

// The content carries no tag, so its JSON type alone decides: a string is text and an array is a
// list of blocks.
TEST(CustomMessageContentJson, Forms) {
    auto text = custom_message_content_from_value(parse(R"("hi")"));
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->is_text());
    // An empty array must stay a list of blocks. If it turned into empty text, it would be written
    // back as "" and not as [].
    auto empty = custom_message_content_from_value(parse("[]"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->is_text());
    EXPECT_EQ(write_custom_message_content(*empty), "[]");
    // Every failure gives the same general message. In the third input the array is right and only
    // the block type is unknown, yet the inner reason is not passed on.
    for (auto bad : {"{}", "5", R"([{"type":"nope"}])", "null"}) {
        auto r = custom_message_content_from_value(parse(bad));
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum CustomMessageContent");
    }
    CustomMessageContent blocks{
        std::vector<ContentBlock>{ContentBlock::text("a"), ContentBlock::Image{"d", "m", {}}}};
    // The image's third member is empty here and leaves no trace in the output, unlike the empty
    // optionals of a message, which become null.
    EXPECT_EQ(write_custom_message_content(blocks),
              R"([{"type":"text","text":"a"},{"type":"image","data":"d","mime_type":"m"}])");
    // Blocks are joined without a separator, and an image adds the marker [Image] in place of its
    // data.
    EXPECT_EQ(blocks.to_text(), "a[Image]");
    EXPECT_EQ(CustomMessageContent{std::string("plain")}.to_text(), "plain");
}

// ---------------------------------------------------------------------------

LlmMessage tool_result(std::vector<ContentBlock> content) {
    // The call id, tool name and error flag are set so that the table test can see them survive
    // the unwrapping.
    LlmMessage m;
    m.role = LlmRole::ToolResult;
    m.content = std::move(content);
    m.tool_call_id = "c1";
    m.tool_name = "read";
    m.is_error = false;
    return m;
}

TEST(UnwrapToolResultContent, Table) {
    struct Case {
        std::string text;
        std::optional<std::string> unwrapped;  // none: unchanged
    };
    // A bare JSON object is unwrapped when its content is a string; other types, arrays and
    // trailing text leave the message alone. Text starting with "Tool" is cut at ": " into at most
    // three pieces, and the third must be the object. So "Tool read: ok: {...}" is unwrapped, and
    // the ": " inside "x: y" survives because the third piece is not cut again. With only one ": "
    // there is no third piece, and nothing changes.
    const std::vector<Case> cases = {
        {R"({"content":"done","ok":true})", "done"},
        {R"({"content": "done"})", "done"},
        {R"(  {"content":"done"}  )", "done"},
        {R"(Tool read: ok: {"content":"x"})", "x"},
        {R"(Tool read: a: b: {"content":"x"})", std::nullopt},  // the third piece keeps "b: "
        {R"(Tool read: {"content":"x"})", std::nullopt},
        {R"(Tool read: ok: {"content":"x: y"})", "x: y"},
        {R"({"content":5})", std::nullopt},
        {R"({"content":{"a":1}})", std::nullopt},
        {R"(["content"])", std::nullopt},
        {R"({"other":"x"})", std::nullopt},
        {R"({"content":"x"} trailing)", std::nullopt},
        {"Tool", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The image behind the text tells the two outcomes apart: unwrapping replaces the whole
        // content list by one text block, so the image goes, while an unchanged message keeps it.
        LlmMessage in = tool_result({ContentBlock::text(c.text), ContentBlock::Image{"d", "image/png", {}}});
        LlmMessage out = unwrap_tool_result_content(in);
        if (c.unwrapped) {
            ASSERT_EQ(out.content.size(), 1u) << c.text;
            EXPECT_EQ(out.content[0], ContentBlock::text(*c.unwrapped)) << c.text;
            EXPECT_EQ(out.tool_call_id, in.tool_call_id);
            EXPECT_EQ(out.tool_name, in.tool_name);
            EXPECT_EQ(out.is_error, in.is_error);
        } else {
            // Whole messages are compared, so an input that cannot be unwrapped must come back
            // with every block and field as it was.
            EXPECT_EQ(out, in) << c.text;
        }
    }
}

TEST(UnwrapToolResultContent, OnlyToolResultsWithATextFirst) {
    // Only the first block is looked at. The text behind the image could be unwrapped by itself,
    // but its place rules it out.
    LlmMessage image_first =
        tool_result({ContentBlock::Image{"d", "image/png", {}}, ContentBlock::text(R"({"content":"x"})")});
    EXPECT_EQ(unwrap_tool_result_content(image_first), image_first);
    LlmMessage empty = tool_result({});
    EXPECT_EQ(unwrap_tool_result_content(empty), empty);
    // The same text that would be unwrapped in a tool result is left alone under the other roles.
    for (auto role : {LlmRole::User, LlmRole::Assistant, LlmRole::System}) {
        LlmMessage m{role, {ContentBlock::text(R"({"content":"x"})")}};
        EXPECT_EQ(unwrap_tool_result_content(m), m);
    }
    // Arrays nested 128 deep put a load on the JSON parser. Deep nesting must end in an unchanged
    // message and not in a failure.
    std::string deep = std::string(128, '[') + std::string(128, ']');
    LlmMessage too_deep = tool_result({ContentBlock::text(deep)});
    EXPECT_EQ(unwrap_tool_result_content(too_deep), too_deep);
}

// Each input message gives one output message at the same place. The tool result is unwrapped to
// "done", while the assistant's text stays as it is although it has the same JSON shape.
TEST(DefaultConvertMessages, KeepsCountAndOrder) {
    EXPECT_TRUE(default_convert_messages({}).empty());
    std::vector<LlmMessage> in = {
        LlmMessage{LlmRole::User, {ContentBlock::text("q")}},
        tool_result({ContentBlock::text(R"({"content":"done"})")}),
        LlmMessage{LlmRole::Assistant, {ContentBlock::text(R"({"content":"x"})")}},
    };
    auto out = default_convert_messages(in);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], in[0]);
    EXPECT_EQ(out[1].content, std::vector<ContentBlock>{ContentBlock::text("done")});
    EXPECT_EQ(out[2], in[2]);
}

}  // namespace types_test
}  // namespace mavo_ai_agent

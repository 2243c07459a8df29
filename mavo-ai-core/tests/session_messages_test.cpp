/*
 * Checks how session records become model messages and back, how a history is cleaned of unmatched
 * tool calls, and how stored entries are turned into text. The message functions are called
 * directly with agent messages, while the last two tests go through entries and the command
 * helpers, whose wording and timestamps differ in places. The tests share no state: each builds
 * its input from the small builders here and those in the support header. Expected texts are
 * compared in full, so a changed space or newline in a prefix fails here.
 */
#include <gtest/gtest.h>

#include "mavo_ai_core/session/command_utils.hpp"
#include "mavo_ai_core/session/messages.hpp"
#include "session_test_support.hpp"

namespace session_messages_test {

using namespace tarnel_test;
namespace msg = mavo_ai_core::session::messages;
using am::AgentMessage;

// A function that returns a value can't use an ASSERT macro, so a wrong block count is only
// recorded here. If the message is empty, at(0) throws, and std::get throws if the block is not
// text, so a wrong shape still fails the test.
std::string only_text(const LlmMessage& m) {
    EXPECT_EQ(m.content.size(), 1u);
    return std::get<ContentBlock::Text>(m.content.at(0)).text;
}

// The fixed time in these three builders makes two messages built from the same arguments equal,
// which the sanitize checks need when they compare whole vectors.
AgentMessage assistant(std::vector<ContentBlock> c) { return am::AssistantMessageData{std::move(c), at(0), {}, {}}; }
AgentMessage result(std::string id) { return am::ToolResultMessageData{std::move(id), "read", {}, false, at(0)}; }
AgentMessage user(std::string t) { return am::UserMessageData{{ContentBlock::text(std::move(t))}, at(0)}; }

TEST(SessionMessages, ConversionTable) {
    auto c = msg::convert_to_llm(am::CompactionSummaryMessage{"S", 900, at(5)});
    EXPECT_EQ(c->role, LlmRole::User);
    EXPECT_EQ(only_text(*c), "[Context Compacted - 900 tokens before]\nS");
    EXPECT_EQ(c->timestamp, at(5));
    EXPECT_EQ(only_text(*msg::convert_to_llm(am::BranchSummaryMessage{"B", "f", at(0)})), "[Branch Summary]\nB");
    // Mixed blocks are joined into one text block with nothing between them, and the image leaves
    // only a marker: "a", image, "b" gives "a[Image]b".
    am::CustomMessage custom{"k",
                             std::vector<ContentBlock>{ContentBlock::text("a"),
                                                       ContentBlock::Image{"d", "image/png", std::nullopt},
                                                       ContentBlock::text("b")},
                             true, std::nullopt, at(0)};
    EXPECT_EQ(only_text(*msg::convert_to_llm(custom)), "a[Image]b");
    // The call id and the error flag must survive the conversion, since the id is what ties a
    // result to its call.
    auto tr = msg::convert_to_llm(am::ToolResultMessageData{"id1", "grep", {ContentBlock::text("x")}, true, at(0)});
    EXPECT_EQ(tr->role, LlmRole::ToolResult);
    EXPECT_EQ(tr->tool_call_id, std::optional<std::string>("id1"));
    EXPECT_EQ(tr->is_error, std::optional<bool>(true));
}

TEST(SessionMessages, BashExecutionText) {
    // No output at all gives the "(no output)" line, whereas an empty string, as in the last two
    // cases, gives an empty fenced block.
    EXPECT_EQ(msg::bash_execution_text("ls", std::nullopt, 2, false, false, std::nullopt),
              "Ran `ls`\n(no output)\n\nCommand exited with code 2");
    // Cancellation wins over the exit code: code 2 is passed again, but only the cancel note is
    // written.
    EXPECT_EQ(msg::bash_execution_text("ls", std::nullopt, 2, true, false, std::nullopt),
              "Ran `ls`\n(no output)\n\n(command cancelled)");
    EXPECT_EQ(msg::bash_execution_text("ls", "x", 0, false, false, std::nullopt), "Ran `ls`\n```\nx\n```");
    // A negative code is reported like other non-zero codes, and the truncation note comes after
    // it.
    EXPECT_EQ(msg::bash_execution_text("ls", "", -1, false, true, "/p"),
              "Ran `ls`\n```\n\n```\n\nCommand exited with code -1\n\n[Output truncated. Full output: /p]");
    // The truncated flag alone adds nothing; the note needs a path to point to.
    EXPECT_EQ(msg::bash_execution_text("ls", "", std::nullopt, false, true, std::nullopt), "Ran `ls`\n```\n\n```");
}

TEST(SessionMessages, FromLlmMessage) {
    // System and developer messages both come back as user messages, so the original role can't be
    // recovered from the result.
    EXPECT_TRUE(msg::from_llm_message(llm(LlmRole::System, "s")).is<am::UserMessageData>());
    EXPECT_TRUE(msg::from_llm_message(llm(LlmRole::Developer, "s")).is<am::UserMessageData>());
    EXPECT_TRUE(msg::from_llm_message(llm(LlmRole::Assistant, "s")).is<am::AssistantMessageData>());
    // The llm() builder sets no tool fields, so this shows what stands in for absent ones: empty
    // strings and false.
    auto t = msg::from_llm_message(llm(LlmRole::ToolResult, "s"));
    auto r = t.get_if<am::ToolResultMessageData>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->tool_call_id, "");
    EXPECT_EQ(r->tool_name, "");
    EXPECT_FALSE(r->is_error);
}

TEST(SessionMessages, SanitizeCases) {
    EXPECT_TRUE(msg::sanitize({}).empty());
    std::vector<AgentMessage> paired = {user("q"), assistant({tool_call("c1")}), result("c1")};
    EXPECT_EQ(msg::sanitize(paired), paired);
    // Result before its call still counts.
    std::vector<AgentMessage> reversed = {result("c1"), assistant({tool_call("c1")})};
    EXPECT_EQ(msg::sanitize(reversed), reversed);

    // Removing the unanswered call leaves the last assistant message empty, and at the end of the
    // history such a message is dropped.
    auto trailing = msg::sanitize({user("q"), assistant({tool_call("c1")})});
    ASSERT_EQ(trailing.size(), 1u);
    // With text beside the call, only the call is removed and the message stays.
    auto kept_text = msg::sanitize({user("q"), assistant({ContentBlock::text("t"), tool_call("c1")})});
    ASSERT_EQ(kept_text.size(), 2u);
    EXPECT_EQ(kept_text[1].get_if<am::AssistantMessageData>()->content.size(), 1u);
    // An emptied assistant message that is not last is kept with no content, so the user messages
    // on both sides stay separated.
    auto middle = msg::sanitize({user("q"), assistant({tool_call("longer-than-eight")}), user("r")});
    ASSERT_EQ(middle.size(), 3u);
    EXPECT_TRUE(middle[1].get_if<am::AssistantMessageData>()->content.empty());
    // A result whose call appears nowhere is removed as a whole message.
    auto orphan = msg::sanitize({user("q"), result("nowhere"), user("r")});
    EXPECT_EQ(orphan, (std::vector<AgentMessage>{user("q"), user("r")}));
}

TEST(SessionCommandUtils, EntryToLlmMessage) {
    // Converting the entry itself gives "42 tokens" without "before", and the empty summary still
    // leaves the newline after the bracket. The message does not carry the entry's own time.
    ses::CompactionEntry c{"c", std::nullopt, at(0), "", std::nullopt, 42, std::nullopt, false, std::nullopt};
    auto m = ses::entry_to_llm_message(c);
    EXPECT_EQ(only_text(*m), "[Context Compacted - 42 tokens]\n");
    EXPECT_NE(m->timestamp, at(0));
    // The same compaction wrapped as a message takes the message route: the word "before" is back,
    // and the time is the inner at(2), not the entry's at(1).
    ses::SessionEntry as_msg = ses::MessageEntry{"m", std::nullopt, at(1), am::CompactionSummaryMessage{"", 42, at(2)}};
    auto mm = ses::entry_to_llm_message(as_msg);
    EXPECT_EQ(only_text(*mm), "[Context Compacted - 42 tokens before]\n");
    EXPECT_EQ(mm->timestamp, at(2));
    ses::BranchSummaryEntry b{"b", std::nullopt, at(0), "S", "f", std::nullopt, false};
    EXPECT_EQ(only_text(*ses::entry_to_llm_message(b)), "[Branch Summary]\nS");
    // Neither a custom message entry, even with its display flag set, nor a state entry yields a
    // model message.
    ses::CustomMessageEntry cm{"e", std::nullopt, at(0), "k", std::string("x"), true, std::nullopt};
    EXPECT_FALSE(ses::entry_to_llm_message(cm));
    EXPECT_FALSE(ses::entry_to_llm_message(state_entry("x")));
}

TEST(SessionCommandUtils, UserMessageTextAndReadOnlyTools) {
    // The text is returned untrimmed.
    EXPECT_EQ(ses::user_message_text(user_entry("u", std::nullopt, "  hi\n")), std::optional<std::string>("  hi\n"));
    // Assistant entries are answered too, with thinking wrapped in tags.
    ses::SessionEntry think = assistant_entry("a", std::nullopt, {ContentBlock::Thinking{"t", std::nullopt}});
    EXPECT_EQ(ses::user_message_text(think), std::optional<std::string>("<thinking>t</thinking>"));
    // Only the first block counts: the image marker is returned and the "x" after it is ignored.
    ses::SessionEntry img = ses::MessageEntry{
        "u", std::nullopt, at(0),
        am::UserMessageData{{ContentBlock::Image{"d", "image/png", std::nullopt}, ContentBlock::text("x")}, at(0)}};
    EXPECT_EQ(ses::user_message_text(img), std::optional<std::string>("[Image]"));
    // A message with no blocks gives no value rather than an empty string, and a tool result gives
    // none although it holds text.
    EXPECT_FALSE(ses::user_message_text(ses::MessageEntry{"u", std::nullopt, at(0), am::UserMessageData{{}, at(0)}}));
    EXPECT_FALSE(ses::user_message_text(tool_result_entry("t", std::nullopt, "c")));
    // Names are compared with case: "edit" is not read-only but "Edit" is, and so is the empty
    // name. Callers must therefore pass the exact lower-case tool name.
    for (auto name : {"read", "grep", "glob", "browser", "wiki", "code_analyzer", "Edit", "Bash", ""})
        EXPECT_TRUE(ses::is_read_only_tool(name)) << name;
    for (auto name : {"edit", "bash", "write", "shell", "editor"}) EXPECT_FALSE(ses::is_read_only_tool(name)) << name;
}

}  // namespace session_messages_test

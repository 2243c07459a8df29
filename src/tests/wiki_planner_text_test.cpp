// The planners' shared text services: the reply text of a run, the first
// JSON object of a reply, marked cuts, slugs and tags.
#include "mavo_ai_core/wiki/planner/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mavo_agent_lib::commands::wiki {
namespace wiki_planner_text_test {

using namespace mavo_ai_core::wiki::planner;

using mavo_ai_llm::ContentBlock;
using mavo_ai_llm::LlmMessage;
using mavo_ai_llm::LlmRole;

// Sets just the role and the content and leaves the other fields at their defaults. The blocks are
// taken by value and moved in, so a test can pass a braced list of mixed block types.
LlmMessage message(LlmRole role, std::vector<ContentBlock> content) {
    LlmMessage m;
    m.role = role;
    m.content = std::move(content);
    return m;
}

TEST(PlannerText, LastAssistantTextJoinsTextAndThinkingOfTheLastReplyOnly) {
    // The fourth message is the one that counts: it has a reply before it and a user message after
    // it, so neither "first reply" nor "last message" would give the expected text.
    std::vector<LlmMessage> run = {
        message(LlmRole::User, {ContentBlock::text("prompt")}),
        message(LlmRole::Assistant, {ContentBlock::text("earlier")}),
        message(LlmRole::ToolResult, {ContentBlock::text("tool output")}),
        message(LlmRole::Assistant, {mavo_ai_llm::ThinkingContent{"let me think {", std::nullopt},
                                     mavo_ai_llm::ImageContent{"AAAA", "image/png", std::nullopt},
                                     ContentBlock::text("{\"a\":1}")}),
        message(LlmRole::User, {ContentBlock::text("later user text")}),
    };
    // Thinking and text are joined by a single newline, and the image between them adds nothing,
    // not even an empty line. The stray brace in the thinking part comes through unchanged.
    EXPECT_EQ(last_assistant_text(run), "let me think {\n{\"a\":1}");
    // A last reply made only of a tool call is empty, earlier text is not used.
    run.push_back(message(LlmRole::Assistant, {mavo_ai_llm::ToolCallContent{"c1", "wiki", {}, std::nullopt}}));
    EXPECT_EQ(last_assistant_text(run), "");
    EXPECT_EQ(last_assistant_text({message(LlmRole::User, {ContentBlock::text("x")})}), "");
    EXPECT_EQ(last_assistant_text({}), "");
}

TEST(PlannerText, ExtractJsonObjectFindsTheFirstBalancedObject) {
    struct Case {
        std::string reply;
        std::optional<std::string> object;
    };
    // An object ends where the brace depth returns to zero, with braces inside strings left
    // uncounted. In the sixth row the depth goes 1, 2 and back to 1, so the result is empty: the
    // scan does not start again at the inner object, though that one is balanced.
    const Case cases[] = {
        {"Here is the plan:\n```json\n{\"a\": {\"b\": [1, 2]}}\n```\nDone.", "{\"a\": {\"b\": [1, 2]}}"},
        {"} {}", "{}"},
        {"{\"x\": \"}\"}", "{\"x\": \"}\"}"},
        {R"({"x": "say \"}\" here"} tail)", R"({"x": "say \"}\" here"})"},
        {"{\"open\": 1", std::nullopt},
        {"{\"a\": 1 and then {\"b\": 2}", std::nullopt},
        // An inch mark leaves the scan inside a string until the next quote.
        {"A 12\" screen: {\"a\": 1}", std::nullopt},
        {"A 12\" screen\" then {\"a\": 1}", "{\"a\": 1}"},
        // Outside strings a backslash is an ordinary character.
        {"path C:\\dir {\"a\": \"\\\\\"}", "{\"a\": \"\\\\\"}"},
        {"", std::nullopt},
        {"no braces at all", std::nullopt},
        {"{\"k\": \"中文 😀\"} after", "{\"k\": \"中文 😀\"}"},
        {"{}{\"second\": 1}", "{}"},
    };
    for (const auto& c : cases) {
        auto got = extract_json_object(c.reply);
        // The result is a view, so it is copied into a string before it is compared with the
        // optional in the table.
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.object) << c.reply;
        if (got) EXPECT_GE(got->data(), c.reply.data());  // a view into the reply
    }
}

TEST(PlannerText, TruncateCharsCountsCharactersAndMarksTheCut) {
    EXPECT_EQ(truncate_chars("abcde", 5), "abcde");
    // The mark comes on top of the limit: 5 characters kept plus 13 of mark make 18, longer than
    // the 6 that went in. Callers with a hard size bound must allow for it.
    EXPECT_EQ(truncate_chars("abcdef", 5), "abcde\n\n[truncated]");
    EXPECT_EQ(truncate_chars("", 0), "");
    EXPECT_EQ(truncate_chars("a", 0), "\n\n[truncated]");
    // Multi-byte characters are counted whole and never split.
    EXPECT_EQ(truncate_chars("中文字符", 2), "中文\n\n[truncated]");
    EXPECT_EQ(truncate_chars("😀😀😀", 3), "😀😀😀");
    EXPECT_EQ(truncate_chars("é😀x", 2), "é😀\n\n[truncated]");
    std::string long_text(1300, 'x');
    EXPECT_EQ(truncate_chars(long_text, 1200), std::string(1200, 'x') + "\n\n[truncated]");
    EXPECT_EQ(kTruncatedMark.size(), 13u);
}

TEST(PlannerText, SlugifyKeepsAsciiLettersAndDigits) {
    struct Case {
        std::string title;
        std::string slug;
    };
    // A run of other characters becomes one hyphen, so " + " gives a single "-", and hyphens at
    // the ends are trimmed. A title with nothing left falls back to "imported-source". The last
    // row is 79 letters plus "-b", cut at 80 just after the hyphen.
    const Case cases[] = {
        {"Attention Is All You Need!", "attention-is-all-you-need"},
        {"Q&A + Notes", "q-a-notes"},
        {"Café", "caf"},
        {"机器学习", "imported-source"},
        {"!!!", "imported-source"},
        {"", "imported-source"},
        {"  GPT-4 vs. Llama 2  ", "gpt-4-vs-llama-2"},
        {"über 2024", "ber-2024"},
        {std::string(100, 'A'), std::string(80, 'a')},
        // The cut follows the trim, so a slug may end in "-".
        {std::string(79, 'a') + " b", std::string(79, 'a') + "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(slugify(c.title), c.slug) << c.title;
}

TEST(PlannerText, NormalizeTagsCleansDeduplicatesAndKeepsTwelve) {
    // Duplicates are found after cleaning: the first two inputs both become "machine-learning".
    // "#" and " " clean to nothing and are dropped, while the slash in "AI/ML" stays.
    EXPECT_EQ(normalize_tags({"#Machine Learning", "machine-learning", "#", " ", "x++", "AI/ML"}),
              (std::vector<std::string>{"machine-learning", "x", "ai/ml"}));
    // Lower-casing touches ASCII letters alone, so "Ünïcode" keeps its capital. Underscores are
    // kept as they are, and a dot turns into a hyphen.
    EXPECT_EQ(normalize_tags({"##Deep__Net", "Ünïcode", "中文 标签", "a.b", "-x-"}),
              (std::vector<std::string>{"deep__net", "Ünïcode", "中文-标签", "a-b", "x"}));
    std::vector<std::string> thirteen;
    for (int i = 0; i < 13; ++i) thirteen.push_back("tag" + std::to_string(i));
    auto kept = normalize_tags(thirteen);
    ASSERT_EQ(kept.size(), 12u);
    // The first twelve are kept in input order: tag0 to tag11 stay and tag12 is dropped.
    EXPECT_EQ(kept.back(), "tag11");
    // Duplicates do not count towards the twelve.
    std::vector<std::string> repeats(20, "same");
    repeats.push_back("other");
    EXPECT_EQ(normalize_tags(repeats), (std::vector<std::string>{"same", "other"}));
}

}  // namespace wiki_planner_text_test
}  // namespace mavo_agent_lib::commands::wiki

#include "src/commands/status.hpp"
#include "src/tests/app_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace mavo_agent_lib::commands::status {
namespace status_test {

namespace session = mavo_ai_core::session;

session::SessionEntry message(std::string id, std::optional<std::string> parent, mavo_ai_agent::AgentMessage msg) {
    session::MessageEntry e;
    e.id = std::move(id);
    e.parent_id = std::move(parent);
    e.message = std::move(msg);
    return e;
}

// A branch root -> ... -> leaf built from the entries in order.
session::SessionTree chain(std::vector<session::SessionEntry> entries) {
    session::SessionTree tree;
    for (auto& e : entries) {
        std::string id = std::visit([](const auto& x) { return x.id; }, static_cast<session::SessionEntry::Variant&>(e));
        if (tree.root_id.empty()) tree.root_id = id;
        tree.current_leaf_id = id;
        tree.entries.emplace(id, std::move(e));
    }
    return tree;
}

mavo_ai_agent::AgentMessage user(std::vector<mavo_ai_llm::ContentBlock> content) {
    mavo_ai_agent::UserMessageData u;
    u.content = std::move(content);
    return u;
}

mavo_ai_agent::AgentMessage assistant(std::string text) {
    mavo_ai_agent::AssistantMessageData a;
    a.content = {mavo_ai_llm::ContentBlock::text(std::move(text))};
    return a;
}

TEST(StatusEstimate, QuarterBytesPerEntryAndFiftyForOthers) {
    session::CustomEntry custom;
    custom.id = "c0000000-aaaa";
    custom.custom_type = "x";
    auto tree = chain({custom, message("u1", "c0000000-aaaa", user({mavo_ai_llm::ContentBlock::text("0123456789")})),
                       message("a1", "u1", assistant("abcdefg"))});
    // 50 + 10/4 + 7/4, each remainder dropped on its own.
    EXPECT_EQ(estimate_branch_tokens(tree), 53u);
}

TEST(StatusEstimate, BlocksInTheirTextForm) {
    mavo_ai_llm::ImageContent image;
    image.data = "AAAA";
    image.mime_type = "image/png";
    mavo_ai_llm::ThinkingContent thinking;
    thinking.thinking = "hm";  // "\n<thinking>hm</thinking>" is 24 bytes
    auto tree = chain({message("u1", std::nullopt, user({image, image, image, image})),  // 4 x "[Image]" = 28
                       message("u2", "u1", user({thinking}))});
    EXPECT_EQ(estimate_branch_tokens(tree), 7u + 6u);
}

TEST(StatusEstimate, CompactionCountsItsSummaryAndNoLeafCountsNothing) {
    session::CompactionEntry c;
    c.id = "k1";
    c.summary = std::string(41, 's');
    session::BranchSummaryEntry b;
    b.id = "b1";
    b.parent_id = "k1";
    b.summary = std::string(4000, 'b');
    EXPECT_EQ(estimate_branch_tokens(chain({c, b})), 10u + 50u);
    auto tree = chain({c});
    tree.current_leaf_id.reset();
    EXPECT_EQ(estimate_branch_tokens(tree), 0u);
}

TEST(StatusEstimate, Percentage) {
    EXPECT_EQ(context_stats(96000, 128000), (ContextStats{96000, 128000, 75.0f}));
    EXPECT_EQ(context_stats(200, 100).percentage, 200.0f);
    EXPECT_EQ(context_stats(5, 0).percentage, 0.0f);
}

TEST(GetStatus, NeverWaitsForABusySession) {
    const AppState& state = app_state();
    {
        std::lock_guard l(state.context_stats->mutex);
        state.context_stats->last = ContextStats{10, 100, 10.0f};
    }
    // Another task holds the session (as the end of a run does while it
    // compacts); the poll answers at once with the last figures.
    std::optional held{testing::run(state.session_manager->lock())};
    auto host = std::make_shared<testing::RecordingHost>();
    auto handle = mavo_base::runtime::spawn_with_handle(get_status(testing::context_with(host)));
    // It answers while the session is still held; the limit only bounds a
    // poll that would wait for the session (which then fails, not hangs).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!handle.finished() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool answered_while_held = handle.finished();
    held.reset();
    ASSERT_TRUE(answered_while_held) << "the poll waited for the busy session";
    Value v = handle.wait().value();
    EXPECT_EQ(v["context_stats"], (Value{{"current_tokens", 10}, {"max_tokens", 100}, {"percentage", 10.0}}));
    EXPECT_EQ(v["is_streaming"], false);
}

TEST(GetStatus, WaitsForTheSessionWhileNoFiguresExist) {
    const AppState& state = app_state();
    auto created = session::SessionManager::create();
    ASSERT_TRUE(created.has_value());
    *testing::run(state.session_manager->lock()) = std::move(*created);
    {
        std::lock_guard l(state.context_stats->mutex);
        state.context_stats->last.reset();
    }
    // Right after start the page's start-up holds the session; the first
    // poll has no last figures to fall back on, so it waits for its turn.
    std::optional held{testing::run(state.session_manager->lock())};
    // Two polls at once: both wait, and both answer.
    auto host = std::make_shared<testing::RecordingHost>();
    auto first = mavo_base::runtime::spawn_with_handle(get_status(testing::context_with(host)));
    auto second = mavo_base::runtime::spawn_with_handle(get_status(testing::context_with(host)));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!first.finished() && !second.finished() && state.session_manager->waiting() < 2 &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool answered_while_held = first.finished() || second.finished();
    held.reset();
    Value a = first.wait().value();
    Value b = second.wait().value();
    *testing::run(state.session_manager->lock()) = std::nullopt;
    EXPECT_FALSE(answered_while_held) << "a first poll answered without figures";
    // A new session: its start entry only, no model, no settings.
    const Value figures{{"current_tokens", 0}, {"max_tokens", 64000}, {"percentage", 0.0}};
    EXPECT_EQ(a["context_stats"], figures);
    EXPECT_EQ(b["context_stats"], figures);
}

}  // namespace status_test
}  // namespace mavo_agent_lib::commands::status

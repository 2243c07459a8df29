// Boost.Asio coroutine frames trip a false g++ 12 warning on their sized delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <algorithm>

#include "mavo_ai_core/session/manager.hpp"
#include "session_test_support.hpp"
#include "temp_home.hpp"

namespace session_manager_test {

using namespace tarnel_test;
using mavo_base::runtime::block_on;
using ses::SessionManager;
using ses::SessionPersistence;
namespace fs = std::filesystem;

// Drives a SessionManager through its life and checks that the tree in memory and the JSONL file
// agree. Messages go in through append, tree takes the state after each step, and the file is
// judged by its line count, its last line or a reload into a second manager. The line counts rest
// on one layout: a header, the entries, then a state entry naming the active leaf. Order matters
// in these tests, because the file appears only with the first assistant message; until then there
// is nothing to read back.
class SessionManagerTest : public TempHome {
protected:
    // Returns the tree by value, so a result is a snapshot: call it again after an append, load or
    // navigation to see the change.
    static ses::SessionTree tree(SessionManager& m) { return block_on(m.current_session()); }
    // Gives back the new entry's id for use as a parent or navigation target. A refused append
    // marks the test failed but does not stop it; the id is then the empty string.
    static std::string append(SessionManager& m, LlmRole role, std::string text) {
        auto r = block_on(m.append_message(llm(role, std::move(text))));
        EXPECT_TRUE(r) << r.error().to_string();
        return r.value_or("");
    }
    // Loads the manager's own file into a second manager.
    static ses::SessionTree reload(const fs::path& f) {
        auto m = SessionManager::create();
        auto p = SessionPersistence::load(f);
        auto e = SessionPersistence::load_entries(f);
        // The fresh manager's own session is replaced here, so the tree returned shows what the
        // file holds and nothing left in memory by the writer.
        block_on(m->load_session(std::move(*e), std::move(*p)));
        return tree(*m);
    }
};

TEST_F(SessionManagerTest, NewManagerHoldsSessionStartOnly) {
    auto m = SessionManager::create();
    ASSERT_TRUE(m);
    auto t = tree(*m);
    ASSERT_EQ(t.entries.size(), 1u);
    const auto& root = t.entries.at(t.root_id);
    auto c = root.get_if<ses::CustomEntry>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->custom_type, "session_start");
    EXPECT_EQ(c->content["session_id"], m->session_id());
    // The root exists but is not a leaf: with no message yet, there is no active position in the
    // conversation.
    EXPECT_FALSE(t.current_leaf_id);
    EXPECT_EQ(m->session_id(), m->persistence()->session_id());
    EXPECT_TRUE(m->persistence()->file_path().filename().string().ends_with(m->session_id().substr(0, 8) + ".jsonl"));
    // Creating a manager prepares the folder but not the file, so a session that never gets an
    // answer leaves no file behind.
    EXPECT_FALSE(fs::exists(m->persistence()->file_path()));
    EXPECT_TRUE(fs::is_directory(m->persistence()->file_path().parent_path()));
    EXPECT_EQ(m->name, fs::current_path().filename().string());
    EXPECT_EQ(m->context_window, 128000u);
}

TEST_F(SessionManagerTest, FileComesIntoBeingWithFirstAssistantMessage) {
    auto m = SessionManager::create();
    fs::path f = m->persistence()->file_path();
    auto root = tree(*m).root_id;
    auto u = append(*m, LlmRole::User, "q");
    // With no active leaf the first message hangs from the root; later ones hang from the message
    // before them.
    EXPECT_EQ(tree(*m).entries.at(u).parent_id(), std::optional<std::string>(root));
    EXPECT_FALSE(fs::exists(f));
    auto a = append(*m, LlmRole::Assistant, "r");
    EXPECT_EQ(tree(*m).entries.at(a).parent_id(), std::optional<std::string>(u));
    auto all = lines(f);
    // The first assistant message also brings out what was held back: header, root, question,
    // answer and state make 5 lines.
    ASSERT_EQ(all.size(), 5u);
    auto header = SessionPersistence::load_header(f);
    EXPECT_EQ((*header)->id, m->session_id());
    EXPECT_EQ((*header)->cwd, ses::current_dir_or_dot());
    EXPECT_FALSE((*header)->parent_session);
    EXPECT_NE(all[4].find("\"active_leaf_id\":\"" + a + "\""), std::string::npos);
    auto t = append(*m, LlmRole::ToolResult, "out");
    // Once the file exists an append adds two lines, the entry and a new state entry, so 5 becomes
    // 7.
    EXPECT_EQ(lines(f).size(), 7u);
    EXPECT_EQ(t.size(), 36u);

    // What was written reads back as the same tree.
    auto back = reload(f);
    auto now = tree(*m);
    EXPECT_EQ(back.entries, now.entries);
    EXPECT_EQ(back.root_id, now.root_id);
    EXPECT_EQ(back.current_leaf_id, now.current_leaf_id);
}

TEST_F(SessionManagerTest, FailedFirstWriteIsRepeatedInFull) {
    auto m = SessionManager::create();
    fs::path f = m->persistence()->file_path();
    append(*m, LlmRole::User, "q");
    // Taking the folder away makes the first write fail, since the file has nowhere to be created.
    fs::remove_all(f.parent_path());
    auto r = block_on(m->append_message(llm(LlmRole::Assistant, "a1")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), mavo_ai_core::CoreError::Kind::Io);
    // The failed append still leaves its entry in the tree: root, q and a1. The caller gets an
    // error, yet the message is not lost.
    EXPECT_EQ(tree(*m).entries.size(), 3u);
    // The manager must not count the file as begun after the failure; otherwise the next append
    // would add only its own lines and the header and earlier entries would be missing.
    EXPECT_FALSE(m->persistence()->persisting());
    fs::create_directories(f.parent_path());
    append(*m, LlmRole::Assistant, "a2");
    EXPECT_EQ(lines(f).size(), 6u);  // header, root, q, a1, a2, state
}

TEST_F(SessionManagerTest, LoadRepairsLinksAndChoosesLeaf) {
    auto m = SessionManager::create();
    fs::path dummy = agent() / "x.jsonl";
    struct Case {
        std::string name;
        std::vector<ses::SessionEntry> entries;
        std::string root;
        std::optional<std::string> leaf;
        std::vector<std::pair<std::string, std::optional<std::string>>> parents;
    };
    // Leaf choice: the last state entry that names an id wins, even if a null one follows, so U
    // beats the later V. If the named id is not in the tree, the newest timestamp decides, not
    // file order: U at 3 beats W at 2, though W comes after it. Link repair: a parent that cannot
    // be found, or that lies on a cycle, is cleared. In the pair cycle A and B both lose their
    // parent, while C, which only hangs from the cycle, keeps A.
    std::vector<Case> cases = {
        {"chain", {custom_entry("R", std::nullopt, "session_start"), user_entry("U", "R", "q", at(1)),
                   assistant_entry("A", "U", {}, at(2))}, "R", "A", {{"A", "U"}}},
        {"broken parent", {custom_entry("R", std::nullopt, "s"), user_entry("X", "gone", "q", at(5)), state_entry("R")},
         "R", "R", {{"X", std::nullopt}}},
        {"parent is a state entry", {custom_entry("R", std::nullopt, "s"), user_entry("X", "state-none", "q"),
                                     state_entry(std::nullopt)}, "R", "X", {{"X", std::nullopt}}},
        {"self cycle", {custom_entry("R", std::nullopt, "s"), user_entry("S", "S", "q", at(9))}, "R", "S",
         {{"S", std::nullopt}}},
        {"pair cycle with child", {custom_entry("R", std::nullopt, "s"), user_entry("A", "B", "a"),
                                   user_entry("B", "A", "b"), user_entry("C", "A", "c", at(7))}, "R", "C",
         {{"A", std::nullopt}, {"B", std::nullopt}, {"C", "A"}}},
        {"last string state wins", {custom_entry("R", std::nullopt, "s"), user_entry("U", "R", "q", at(1)),
                                    user_entry("V", "U", "q", at(2)), state_entry("U"), state_entry(std::nullopt)},
         "R", "U", {}},
        {"stale preferred leaf", {custom_entry("R", std::nullopt, "s"), user_entry("U", "R", "q", at(3)),
                                  user_entry("W", "R", "q", at(2)), state_entry("removed")}, "R", "U", {}},
        {"duplicate id keeps the later", {custom_entry("R", std::nullopt, "s"), user_entry("U", "R", "old", at(1)),
                                          user_entry("U", "R", "new", at(1))}, "R", "U", {}},
        {"only state entries", {state_entry("x")}, "", std::nullopt, {}},
    };
    for (auto& c : cases) {
        // One manager takes all the cases in turn, so each load must replace the tree and session
        // id of the case before.
        block_on(m->load_session(c.entries, SessionPersistence(dummy, "loaded-" + c.name, true, true)));
        auto t = tree(*m);
        EXPECT_EQ(t.root_id, c.root) << c.name;
        EXPECT_EQ(t.current_leaf_id, c.leaf) << c.name;
        for (const auto& [id, parent] : c.parents) EXPECT_EQ(t.entries.at(id).parent_id(), parent) << c.name << " " << id;
        EXPECT_EQ(m->session_id(), "loaded-" + c.name);
        for (const auto& [id, e] : t.entries) EXPECT_FALSE(e.is_session_state()) << c.name;
    }
    auto t = tree(*m);
    // The table compares ids and links only, so the surviving copy of a duplicate is told apart
    // here by its text.
    block_on(m->load_session({custom_entry("R", std::nullopt, "s"), user_entry("U", "R", "old"),
                              user_entry("U", "R", "new")}, SessionPersistence(dummy, "d", true, true)));
    t = tree(*m);
    EXPECT_EQ(t.entries.size(), 2u);
    EXPECT_EQ(std::get<am::UserMessageData>(std::get<ses::MessageEntry>(t.entries.at("U")).message).content[0],
              ContentBlock::text("new"));
}

TEST_F(SessionManagerTest, NavigationCutsTreeAndRewritesFile) {
    auto m = SessionManager::create();
    fs::path f = m->persistence()->file_path();
    auto root = tree(*m).root_id;
    auto u1 = append(*m, LlmRole::User, "u1");
    auto a1 = append(*m, LlmRole::Assistant, "a1");
    auto u2 = append(*m, LlmRole::User, "u2");
    auto a2 = append(*m, LlmRole::Assistant, "a2");

    auto msgs = block_on(m->get_messages_to_leaf(u2));
    ASSERT_TRUE(msgs);
    // The path to u2 has four entries, but the root is a custom entry and yields no message: u1,
    // a1 and u2 remain.
    EXPECT_EQ(msgs->size(), 3u);

    auto nav = block_on(m->navigate_to(u2));
    ASSERT_TRUE(nav);
    // Going to a user message stops just before it, so that it can be asked anew: u2 and a2 are
    // cut, a1 becomes the leaf, and u1 and a1 are returned.
    ASSERT_EQ(nav->size(), 2u);
    EXPECT_EQ((*nav)[1].role, LlmRole::Assistant);
    auto t = tree(*m);
    EXPECT_EQ(t.entries.size(), 3u);
    EXPECT_EQ(t.current_leaf_id, std::optional<std::string>(a1));
    auto all = lines(f);
    // The file is rewritten, not appended to: header, three entries and one state line.
    EXPECT_EQ(all.size(), 5u);
    EXPECT_NE(all.back().find("\"active_leaf_id\":\"" + a1 + "\""), std::string::npos);
    auto back = reload(f);
    EXPECT_EQ(back.entries, t.entries);
    EXPECT_EQ(back.current_leaf_id, t.current_leaf_id);
    (void)a2;

    auto to_user = block_on(m->navigate_to(u1));
    ASSERT_TRUE(to_user);
    EXPECT_TRUE(to_user->empty());
    EXPECT_EQ(tree(*m).entries.size(), 1u);
    // The parent of u1 is the root, yet the leaf becomes empty rather than the root, as in a new
    // session.
    EXPECT_FALSE(tree(*m).current_leaf_id);
    EXPECT_NE(lines(f).back().find("\"active_leaf_id\":null"), std::string::npos);

    auto to_root = block_on(m->navigate_to(root));
    ASSERT_TRUE(to_root);
    auto missing = block_on(m->navigate_to("nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Session error: Entry nope not found");
    EXPECT_FALSE(block_on(m->get_messages_to_leaf("nope")));
}

TEST_F(SessionManagerTest, MessagesToLeafUseCompactionAndBranchSummaries) {
    auto m = SessionManager::create();
    ses::CompactionEntry c{"C", "R", at(1), "S", std::nullopt, 900, std::nullopt, false, std::nullopt};
    ses::BranchSummaryEntry b{"B", "C", at(2), "left", "x", std::nullopt, false};
    ses::ModelChangeEntry mc{"M", "B", at(3), "p", "m"};
    block_on(m->load_session({custom_entry("R", std::nullopt, "s"), c, b, mc,
                              assistant_entry("A", "M", {ContentBlock::text("t"), tool_call("open")}, at(4))},
                             SessionPersistence(agent() / "y.jsonl", "s", true, true)));
    auto msgs = block_on(m->get_messages_to_leaf("A"));
    ASSERT_TRUE(msgs);
    // Five entries give three messages: the root and the model change add none, while the two
    // summaries turn into text messages.
    ASSERT_EQ(msgs->size(), 3u);
    EXPECT_EQ(std::get<ContentBlock::Text>((*msgs)[0].content[0]).text, "[Context Compacted - 900 tokens before]\nS");
    EXPECT_EQ((*msgs)[0].timestamp, at(1));
    EXPECT_EQ(std::get<ContentBlock::Text>((*msgs)[1].content[0]).text, "[Branch Summary]\nleft");
    // The unanswered tool call is dropped; the text stays.
    EXPECT_EQ((*msgs)[2].content.size(), 1u);
}

TEST_F(SessionManagerTest, NewSessionLeavesPreviousFileAlone) {
    auto m = SessionManager::create();
    fs::path f = m->persistence()->file_path();
    append(*m, LlmRole::User, "q");
    append(*m, LlmRole::Assistant, "a");
    std::string before = read(f);
    auto id = block_on(m->create_new_session(std::nullopt));
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, m->session_id());
    auto t = tree(*m);
    ASSERT_EQ(t.entries.size(), 1u);
    EXPECT_EQ(t.entries.at(t.root_id).get_if<ses::CustomEntry>()->content["session_id"], *id);
    EXPECT_NE(t.root_id, *id);
    // Unlike the first session's file, this name does not end in the id's first 8 characters, so a
    // file cannot be matched to its session by name alone.
    EXPECT_FALSE(m->persistence()->file_path().filename().string().ends_with(id->substr(0, 8) + ".jsonl"));
    EXPECT_NE(m->persistence()->file_path(), f);
    // An assistant message is used because it triggers writing; a user message alone would not
    // show that the new session leaves the old file untouched.
    append(*m, LlmRole::Assistant, "b");
    EXPECT_EQ(read(f), before);
}

}  // namespace session_manager_test

/*
 * Checks walks over a session's entries, which are held by id and linked through parent ids: the
 * path from root to entry, the shortened path used for a fork, the leaves, and the active leaf
 * named by a state entry. The trees are built in memory and no session file is read. Broken links
 * and cycles are covered too, since a walk must end on both.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "mavo_ai_core/session/tree.hpp"
#include "session_test_support.hpp"

namespace session_tree_test {

using namespace tarnel_test;
using ses::SessionTree;
using ses::TreeNavigator;
using Ids = std::vector<std::string>;

SessionTree tree_of(std::vector<ses::SessionEntry> entries) {
    SessionTree t;
    for (auto& e : entries) {
        // The id is copied out before the entry is moved into the map. If two entries share an id,
        // the later one replaces the earlier.
        std::string id = e.id();
        t.entries.insert_or_assign(id, std::move(e));
    }
    return t;
}

// R, U and A form a line, and both the tool result T and the label L hang from A.
SessionTree chain() {
    ses::LabelEntry label{"L", "A", at(3), "A", "x"};
    return tree_of({custom_entry("R", std::nullopt, "session_start"), user_entry("U", "R", "q"),
                    assistant_entry("A", "U", {ContentBlock::text("a")}), tool_result_entry("T", "A", "c1"), label});
}

TEST(SessionTree, PathsAndForkPaths) {
    SessionTree t = chain();
    struct Case {
        std::string id;
        Ids path;
        Ids fork;
    };
    // The third column shows where a fork differs: at a user message it stops before that message,
    // so U gives only R, and a label is left out, so L gives the path to A.
    const Case cases[] = {
        {"R", {"R"}, {"R"}},
        {"U", {"R", "U"}, {"R"}},
        {"A", {"R", "U", "A"}, {"R", "U", "A"}},
        {"T", {"R", "U", "A", "T"}, {"R", "U", "A", "T"}},
        {"L", {"R", "U", "A", "L"}, {"R", "U", "A"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(*TreeNavigator(t).get_path_to(c.id), c.path) << c.id;
        auto fork = t.fork_path(c.id);
        EXPECT_EQ(*fork, c.fork) << c.id;
    }
    // A fork path holding only the root gives no leaf; a longer one gives its last id.
    EXPECT_EQ(ses::leaf_after_fork({"R"}), std::nullopt);
    EXPECT_EQ(ses::leaf_after_fork({"R", "U", "A"}), std::optional<std::string>("A"));
}

TEST(SessionTree, MissingEntriesAndCycles) {
    SessionTree empty;
    auto e = TreeNavigator(empty).get_path_to("x");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), "Session error: Entry x not found");
    EXPECT_TRUE(empty.find_leaves().empty());
    EXPECT_EQ(empty.get_entry("x"), nullptr);

    // The error names the missing parent P, not the entry X where the walk began.
    SessionTree broken = tree_of({user_entry("X", "P", "q")});
    EXPECT_EQ(TreeNavigator(broken).get_path_to("X").error().to_string(), "Session error: Entry P not found");

    // The walk from A goes to B and stops on meeting A again. Paths run root first, hence B, A. An
    // entry that is its own parent gives just itself.
    SessionTree pair = tree_of({user_entry("A", "B", "a"), user_entry("B", "A", "b")});
    EXPECT_EQ(*TreeNavigator(pair).get_path_to("A"), (Ids{"B", "A"}));
    SessionTree self = tree_of({user_entry("S", "S", "s")});
    EXPECT_EQ(*TreeNavigator(self).get_path_to("S"), (Ids{"S"}));
}

TEST(SessionTree, LeavesAndStateEntries) {
    SessionTree t = tree_of({custom_entry("R", std::nullopt, "session_start"), user_entry("U1", "R", "a"),
                             user_entry("U2", "R", "b")});
    Ids leaves = t.find_leaves();
    // Sorting keeps the check independent of the order in which leaves are returned.
    std::sort(leaves.begin(), leaves.end());
    EXPECT_EQ(leaves, (Ids{"U1", "U2"}));

    EXPECT_EQ(SessionTree::active_leaf_from_state(state_entry("zz")), std::optional<std::string>("zz"));
    EXPECT_EQ(SessionTree::active_leaf_from_state(state_entry(std::nullopt)), std::nullopt);
    // A leaf that is not a string counts as none, and a proper string is ignored when the custom
    // type is not "session_state".
    ses::Value c = ses::Value::object();
    c["active_leaf_id"] = 5;
    EXPECT_EQ(SessionTree::active_leaf_from_state(custom_entry("s", std::nullopt, "session_state", c)), std::nullopt);
    c["active_leaf_id"] = "x";
    EXPECT_EQ(SessionTree::active_leaf_from_state(custom_entry("s", std::nullopt, "other", c)), std::nullopt);
}

}  // namespace session_tree_test

// Branch summaries: the entries of the branch left, their prompt, and the
// navigation that keeps the model's summary (and refuses to drop a branch
// whose summary cannot be had).

#include "mavo_ai_core/session/branch_summarization.hpp"

#include <gtest/gtest.h>

#include "mavo_ai_core/session/persistence.hpp"
#include "mavo_base/runtime/runtime.hpp"
#include "session_test_support.hpp"
#include "tarnel_testsupport/stand_in_model_server.hpp"
#include "temp_home.hpp"

namespace fs = std::filesystem;
namespace ses = mavo_ai_core::session;
namespace bs = mavo_ai_core::session::branch_summarization;
using mavo_base::runtime::block_on;
using namespace tarnel_test;
using tarnel_testsupport::ScriptedResponse;
using tarnel_testsupport::StandInModelServer;

namespace session_branch_summary_test {

ses::SessionEntry answer(std::string id, std::string parent, std::string text) {
    return assistant_entry(std::move(id), std::move(parent), {ContentBlock::text(std::move(text))});
}

class BranchSummary : public TempHome {
protected:
    // The model that load() sets up has its base URL here, so a summary request gets the scripted
    // answer queued by the test and is kept for inspection.
    StandInModelServer server;
    fs::path file;

    // root - u1 - a1 - u2 - a2 (left branch)
    //                \ u3 - a3 (sibling, target a3)
    std::unique_ptr<ses::SessionManager> load() {
        // The tree is written to disk and read back rather than built in memory, so manager and
        // file start out alike and a test can compare both. The closing state entry makes a2 the
        // current leaf, although a3 comes later in the list.
        file = home_ / "b.jsonl";
        ses::SessionHeader h;
        h.id = "sess";
        h.timestamp = "2025-03-01T10:20:30+00:00";
        std::vector<ses::SessionEntry> entries = {
            custom_entry("root", std::nullopt, "session_start"), user_entry("u1", "root", "q1"),
            answer("a1", "u1", "r1"), user_entry("u2", "a1", "left question"),
            answer("a2", "u2", "left answer"), user_entry("u3", "a1", "right question"),
            answer("a3", "u3", "right answer"), state_entry("a2"),
        };
        ses::SessionPersistence p(file, "sess", true, true);
        EXPECT_TRUE(p.write_all(h, entries));
        auto m = std::make_unique<ses::SessionManager>(*ses::SessionManager::create());
        block_on(m->load_session(*ses::SessionPersistence::load_entries(file), *ses::SessionPersistence::load(file)));
        mavo_ai_llm::Model model;
        model.id = "m";
        model.base_url = server.base_url();
        model.api = mavo_ai_llm::Api::OpenAiCompletions;
        m->model = model;
        m->api_key = "k";
        return m;
    }
};

TEST_F(BranchSummary, SiblingBranchIsSummarisedBelowTheNewLeaf) {
    auto m = load();
    // Leaving a2 for a3 collects u2 and a2, oldest first. The shared ancestor a1 stays on the new
    // path and is not part of the branch left.
    auto branch = bs::collect_branch_entries(*m, std::string("a2"), "a3");
    ASSERT_EQ(branch.entries.size(), 2u);
    EXPECT_EQ(branch.entries[0].id(), "u2");
    EXPECT_EQ(branch.common_ancestor, "a1");

    // The reply has a space at both ends, and the summary expected below has none: the text is
    // trimmed before it is stored.
    server.enqueue("/chat/completions",
                   ScriptedResponse::json(200, R"({"choices":[{"message":{"content":" Tried the left way. "}}]})"));
    auto r = block_on(bs::navigate_with_summary(*m, "a3", true));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->summary, "Tried the left way.");
    // The summary hangs below the target a3, not below the common ancestor a1, and becomes the new
    // leaf. Its from_id keeps the leaf that was left, which is no longer in the tree.
    EXPECT_EQ((*r)->entry.parent_id, "a3");
    EXPECT_EQ((*r)->entry.from_id, "a2");
    auto tree = block_on(m->current_session());
    EXPECT_EQ(tree.current_leaf_id, (*r)->entry.id);
    EXPECT_FALSE(tree.get_entry("u2"));
    EXPECT_NE(read(file).find("Tried the left way."), std::string::npos);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The request body is JSON text, so the doubled backslashes look for the two-character escape
    // for a line break, not for a real one.
    EXPECT_NE(reqs[0].body.find("User: left question\\n\\nAssistant: left answer"), std::string::npos);
}

TEST_F(BranchSummary, FailedSummaryNavigatesNothing) {
    auto m = load();
    // Navigation drops u2 and a2, so without a summary their content would be lost. Hence a
    // refused request has to leave the file byte for byte and the leaf at a2.
    std::string before = read(file);
    server.enqueue("/chat/completions", ScriptedResponse::json(401, R"({"error":{"message":"bad key"}})"));
    auto r = block_on(bs::navigate_with_summary(*m, "a3", true));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("401"), std::string::npos);
    EXPECT_EQ(read(file), before);
    auto tree = block_on(m->current_session());
    EXPECT_EQ(tree.current_leaf_id, "a2");
    EXPECT_TRUE(tree.get_entry("u2"));
}

TEST(BranchPrompt, CutsToolResultsThenMessages) {
    // 600 characters are above the 500 that a tool result may fill, so 500 and three dots are
    // expected.
    am::ToolResultMessageData tr{"c", "grep", {ContentBlock::text(std::string(600, 'x'))}, false, at(0)};
    ses::SessionEntry tool = ses::MessageEntry{"t", std::nullopt, at(0), tr};
    auto thinking = assistant_entry("a", std::nullopt,
                                    {ContentBlock::Thinking{"plan", std::nullopt}, ContentBlock::text(std::string(1500, 'y'))});
    ses::BranchSummaryEntry earlier;
    earlier.summary = "before";
    std::string p = bs::build_branch_summary_prompt({tool, thinking, earlier});
    EXPECT_NE(p.find("grep: " + std::string(500, 'x') + "...\n\n"), std::string::npos);
    // The limit of 1000 covers the whole rendered message, thinking included. The thinking part
    // takes 16 characters, which leaves room for 984 of the 1500 y.
    std::string a = "[Thinking]\nplan\n" + std::string(1500, 'y');
    EXPECT_NE(p.find("Assistant: " + a.substr(0, 1000) + "...\n\n"), std::string::npos);
    EXPECT_NE(p.find("[Branch Summary: before]\n\n"), std::string::npos);
    EXPECT_TRUE(p.ends_with("## Summary:"));
}

}  // namespace session_branch_summary_test

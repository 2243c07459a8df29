#include "src/commands/wiki_workflow.hpp"
#include "src/tests/app_test_support.hpp"

#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_ai_core/wiki/paths.hpp"

#include <gtest/gtest.h>

namespace mavo_agent_lib::commands::wiki {
namespace {

namespace core = mavo_ai_core::wiki;
using testing::run;

CommandContext ctx() { return testing::context_with(std::make_shared<testing::RecordingHost>()); }

core::WikiIndex& wiki() {
    static core::WikiIndex* ix = [] {
        if (!::getenv("MAVO_WIKI_ROOT")) {
            char tmpl[] = "/tmp/wiki-wfcmd-XXXXXX";
            ::setenv("MAVO_WIKI_ROOT", mkdtemp(tmpl), 1);
        }
        auto g = core::global_index();
        EXPECT_TRUE(g.has_value());
        return g->get();
    }();
    return *ix;
}

TEST(WikiWorkflowCommands, ListsStoredTasksNewestFirst) {
    auto& ix = wiki();
    for (int i = 0; i < 60; ++i) {
        core::WikiWorkflowTask t;
        t.id = "wiki-maintenance-" + std::to_string(i);
        t.kind = core::WikiWorkflowKind::Maintenance;
        t.status = core::WikiWorkflowStatus::AwaitingConfirmation;
        t.title = "Wiki maintenance";
        t.plan.operations.push_back(core::index::workflow::manual_operation("m", "Check", "Look"));
        t.created_at = i;
        t.updated_at = 1000 + i;
        ASSERT_TRUE(core::index::workflow::save_task(ix, t).has_value());
    }
    auto all = run(wiki_workflow_list(ctx(), std::nullopt));
    ASSERT_TRUE(all.has_value()) << all.error();
    ASSERT_EQ(all->size(), 50u);
    EXPECT_EQ((*all)[0]["id"], "wiki-maintenance-59");
    EXPECT_EQ((*all)[0]["status"], "awaiting_confirmation");
    EXPECT_EQ((*all)[0]["plan"]["operations"][0]["status"], "skipped");
    EXPECT_EQ((*all)[0]["report"]["applied"], 0);
    EXPECT_TRUE((*all)[0]["source_path"].is_null());
    EXPECT_EQ(run(wiki_workflow_list(ctx(), 0u))->size(), 1u);
    EXPECT_EQ(run(wiki_workflow_list(ctx(), 3u))->back()["id"], "wiki-maintenance-57");
    EXPECT_EQ(run(wiki_workflow_list(ctx(), 4294967295u))->size(), 60u);
}

}  // namespace
}  // namespace mavo_agent_lib::commands::wiki

/*
 * Runs the wiki workflow commands end to end against a scratch wiki on disk: listing stored tasks,
 * planning and applying maintenance, importing source files, repairing a repeated anchor, and
 * applying while another writer saves the same page. Pages are written straight to the file
 * system, commands are driven through run, and their JSON answers are checked beside the resulting
 * files. The tests of one process share a single index and root, so they use page names of their
 * own and filter out tasks or operations that others may have left.
 */
#include "src/commands/wiki/workflow.hpp"
#include "src/commands/wiki/edit.hpp"
#include "src/tests/app_test_support.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_ai_core/wiki/paths.hpp"

#include <gtest/gtest.h>

namespace mavo_agent_lib::commands::wiki {
namespace wiki_workflow_commands_test {

namespace core = mavo_ai_core::wiki;
using testing::run;

// Every call gets a new recording host, so a task that a later command finds again was carried by
// the wiki, not by the context.
CommandContext ctx() { return testing::context_with(std::make_shared<testing::RecordingHost>()); }

// The initialiser runs once per process, at the first call. The pointer refers to the global
// index, which this function does not own.
core::WikiIndex& wiki() {
    static core::WikiIndex* ix = [] {
        // The scratch root has to be chosen before the global index is first asked for, otherwise
        // the index would open on some other root.
        testing::use_scratch_wiki_root("wiki-wfcmd");
        auto g = core::global_index();
        EXPECT_TRUE(g.has_value());
        return g->get();
    }();
    return *ix;
}

TEST(WikiWorkflowCommands, ListsStoredTasksNewestFirst) {
    auto& ix = wiki();
    // Sixty tasks exceed the default page of 50, so the size check below shows the cap at work.
    // Number 59 has the latest times and must come first.
    for (int i = 0; i < 60; ++i) {
        core::WikiWorkflowTask t;
        t.id = "wiki-maintenance-" + std::to_string(i);
        t.kind = core::WikiWorkflowKind::Maintenance;
        t.status = core::WikiWorkflowStatus::AwaitingConfirmation;
        t.title = "Wiki maintenance";
        t.plan.operations.push_back(core::index::workflow::manual_operation("m", "Check", "Look"));
        // Later than any task another test in the same process stores.
        t.created_at = 4'000'000'000'000 + i;
        // Both times grow with i, so the expected order is the same whether tasks are sorted by
        // creation or by update.
        t.updated_at = 4'000'000'001'000 + i;
        ASSERT_TRUE(core::index::workflow::save_task(ix, t).has_value());
    }
    auto all = run(wiki_workflow_list(ctx(), std::nullopt));
    ASSERT_TRUE(all.has_value()) << all.error();
    ASSERT_EQ(all->size(), 50u);
    EXPECT_EQ((*all)[0]["id"], "wiki-maintenance-59");
    EXPECT_EQ((*all)[0]["status"], "awaiting_confirmation");
    // An operation from manual_operation is stored as skipped from the start; nothing has run
    // here, which is also why the report counts 0 applied.
    EXPECT_EQ((*all)[0]["plan"]["operations"][0]["status"], "skipped");
    EXPECT_EQ((*all)[0]["report"]["applied"], 0);
    EXPECT_TRUE((*all)[0]["source_path"].is_null());
    // A limit of 0 is raised to one task instead of answering none. A limit of 3 gives tasks 59,
    // 58 and 57, so the last one is 57.
    EXPECT_EQ(run(wiki_workflow_list(ctx(), 0u))->size(), 1u);
    EXPECT_EQ(run(wiki_workflow_list(ctx(), 3u))->back()["id"], "wiki-maintenance-57");
    // The largest 32-bit limit must neither overflow nor fail. It may also bring in tasks of other
    // tests, so only this test's own are counted.
    auto every = run(wiki_workflow_list(ctx(), 4294967295u));
    ASSERT_TRUE(every.has_value()) << every.error();
    std::size_t ours = 0;
    // The id prefix alone is not enough, because maintenance runs in other tests use it too; the
    // far-future creation time singles out the sixty stored here.
    for (const auto& t : *every)
        ours += t["id"].get<std::string>().starts_with("wiki-maintenance-") && t["title"] == "Wiki maintenance" &&
                t["created_at"].get<std::int64_t>() >= 4'000'000'000'000;
    EXPECT_EQ(ours, 60u);
}

// Writes behind the index's back, creating parent folders as needed. Binary mode keeps each
// newline a single byte, and the temporary stream is closed at the end of the statement, so the
// next command reads a complete file.
void put(const std::string& rel, const std::string& text) {
    auto p = wiki().root() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Reads the bytes unchanged, matching put. A file that cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> event_messages(const Value& view) {
    std::vector<std::string> out;
    for (const auto& e : view["events"]) out.push_back(e["message"].get<std::string>());
    return out;
}

TEST(WikiWorkflowCommands, MaintenanceStartStatusApply) {
    auto& ix = wiki();
    // The three pages yield exactly two operations: m1 has a paragraph without an anchor, and m2
    // repeats the anchor that belongs to the heading of m0.
    put("pages/m0.md", "# M0 ^b-mmmmmm01\n");
    put("pages/m1.md", "# M1 ^b-mmmmmm02\n\nplain paragraph\n");
    put("pages/m2.md", "# M2 ^b-mmmmmm03\n\ncopy ^b-mmmmmm01\n");
    auto started = run(wiki_maintenance_start(ctx(), std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(started.has_value()) << started.error();
    const std::string id = (*started)["id"];
    EXPECT_TRUE(id.starts_with("wiki-maintenance-"));
    EXPECT_EQ((*started)["status"], "awaiting_confirmation");
    EXPECT_EQ((*started)["auto_apply"], false);
    auto view = run(wiki_workflow_status(ctx(), id));
    ASSERT_TRUE(view.has_value()) << view.error();
    // The window's road runs the model planner; without a chat agent it falls
    // back to the deterministic plan and says why.
    EXPECT_EQ(event_messages(*view),
              (std::vector<std::string>{"Maintenance workflow created", "Maintenance plan ready",
                                        "LLM maintenance planner failed; using deterministic plan"}));
    EXPECT_EQ((*view)["events"][2]["details"], (Value{{"error", "Agent not initialized"}}));
    EXPECT_EQ((*view)["events"][2]["status"], "awaiting_confirmation");
    // The plan covers the whole wiki. When the test program runs in one
    // process, every test shares one wiki and other tests' pages bring
    // operations (and failures) of their own: this test's two operations
    // are checked in any case, the whole task only in a wiki of its own.
    auto own_status = [](const Value& task) {
        std::vector<std::string> out;
        for (const auto& o : task["plan"]["operations"])
            if (o["id"] == "assign-anchors-pages-m1-md" || o["id"] == "fix-duplicate-b-mmmmmm01")
                out.push_back(o["id"].get<std::string>() + ":" + o["status"].get<std::string>());
        // Sorting makes the comparison independent of the plan's order: "assign-..." comes before
        // "fix-..." whichever was planned first.
        std::sort(out.begin(), out.end());
        return out;
    };
    // True when the plan holds nothing beyond this test's own operations. Checks on the whole
    // task, such as its status or applied count, hold only then.
    const bool alone = (*view)["task"]["plan"]["operations"].size() == own_status((*view)["task"]).size();
    EXPECT_EQ(own_status((*view)["task"]),
              (std::vector<std::string>{"assign-anchors-pages-m1-md:pending", "fix-duplicate-b-mmmmmm01:pending"}));

    auto applied = run(wiki_workflow_apply(ctx(), id));
    ASSERT_TRUE(applied.has_value()) << applied.error();
    EXPECT_EQ(own_status(*applied),
              (std::vector<std::string>{"assign-anchors-pages-m1-md:applied", "fix-duplicate-b-mmmmmm01:applied"}));
    const std::string text = slurp(ix.root() / "pages/m1.md");
    // The search includes the newline: once an anchor is appended to the paragraph, the text is no
    // longer directly followed by a line end.
    EXPECT_EQ(text.find("plain paragraph\n"), std::string::npos) << text;
    EXPECT_EQ(slurp(ix.root() / "pages/m2.md").find("copy ^b-mmmmmm01"), std::string::npos);
    // Each entry is searched as text, so the anchor is found in whatever field it stands.
    for (const auto& d : (*applied)["report"]["health_after"]["duplicate_anchors"])
        EXPECT_EQ(mavo_base::json::to_text(d).find("b-mmmmmm01"), std::string::npos) << mavo_base::json::to_text(d);
    if (alone) {
        EXPECT_EQ((*applied)["status"], "completed");
        EXPECT_EQ((*applied)["report"]["applied"], 2);
        EXPECT_TRUE((*applied)["report"]["health_after"]["duplicate_anchors"].empty());
        // Applied twice, cancelled, resumed: the completed task stays as it is.
        EXPECT_EQ((*run(wiki_workflow_apply(ctx(), id)))["updated_at"], (*applied)["updated_at"]);
        EXPECT_EQ((*run(wiki_workflow_cancel(ctx(), id)))["status"], "completed");
        EXPECT_EQ((*run(wiki_workflow_resume(ctx(), id)))["status"], "completed");
        // Three events came from the start. The count is read after the repeated apply, cancel and
        // resume, so one more logged event from any of them would change it.
        EXPECT_EQ(event_messages(*run(wiki_workflow_status(ctx(), id))).size(), 8u);
    }

    // The leading space makes the id a different one: ids are matched as given, without trimming.
    // The error quotes it unchanged, hence the two spaces after the colon.
    for (auto* cmd : {&wiki_workflow_status, &wiki_workflow_apply, &wiki_workflow_cancel, &wiki_workflow_resume}) {
        auto missing = run((*cmd)(ctx(), " " + id));
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error(), "other: wiki workflow task not found:  " + id);
    }
    // Auto-apply answers the applied task; the stored flag stays off.
    put("pages/m3.md", "# M3 ^b-mmmmmm04\n\nanother plain one\n");
    // The blanks around the instructions are deliberate; the last check of this test expects them
    // back untrimmed.
    auto at_once = run(wiki_maintenance_start(ctx(), std::string("  keep "), true, true));
    ASSERT_TRUE(at_once.has_value()) << at_once.error();
    if (alone) EXPECT_EQ((*at_once)["status"], "completed");
    EXPECT_EQ(slurp(ix.root() / "pages/m3.md").find("another plain one\n"), std::string::npos);
    EXPECT_EQ((*at_once)["auto_apply"], false);
    EXPECT_EQ((*at_once)["instructions"], "  keep ");
}

// Follows a readable file through start, status and auto-apply, then a file that yields no page, a
// file with a non-ASCII name, and a path that does not exist.
TEST(WikiWorkflowCommands, IngestRoad) {
    auto& ix = wiki();
    const std::filesystem::path outside = testing::scratch_dir("wiki-wfsrc");
    std::ofstream(outside / "Trip Notes.md") << "# Trip Notes\n\nWe walked to the lake <early>.\n";
    std::ofstream(outside / "blob.bin") << std::string("\x01\x02binary", 8);

    auto task = run(wiki_ingest_start(ctx(), (outside / "Trip Notes.md").string(), std::nullopt, std::nullopt));
    ASSERT_TRUE(task.has_value()) << task.error();
    EXPECT_TRUE((*task)["id"].get<std::string>().starts_with("wiki-ingest-"));
    EXPECT_EQ((*task)["status"], "awaiting_confirmation");
    EXPECT_EQ((*task)["source_path"], (outside / "Trip Notes.md").string());
    ASSERT_EQ((*task)["plan"]["operations"].size(), 2u);
    EXPECT_EQ((*task)["plan"]["operations"][0]["id"], "source-summary");
    auto view = run(wiki_workflow_status(ctx(), (*task)["id"].get<std::string>()));
    EXPECT_EQ(event_messages(*view),
              (std::vector<std::string>{"Ingest workflow created", "Ingest plan ready",
                                        "LLM ingest planner failed; using deterministic plan"}));
    EXPECT_EQ((*view)["events"][2]["details"], (Value{{"error", "Agent not initialized"}}));

    // Starting again with the same file makes a new task rather than returning the waiting one.
    // With auto-apply on, the answer is already the completed task.
    auto applied = run(wiki_ingest_start(ctx(), (outside / "Trip Notes.md").string(), std::string("x"), true));
    ASSERT_TRUE(applied.has_value()) << applied.error();
    EXPECT_EQ((*applied)["status"], "completed");
    EXPECT_NE((*applied)["id"], (*task)["id"]);

    // A file whose import makes no page: the manual plan, the first time and
    // again when the same content comes back as a duplicate.
    for (int round = 0; round < 2; ++round) {
        auto blob = run(wiki_ingest(ctx(), (outside / "blob.bin").string()));
        ASSERT_TRUE(blob.has_value()) << "round " << round << ": " << blob.error();
        EXPECT_TRUE((*blob)["source_page"].is_null()) << round;
        EXPECT_EQ((*blob)["plan"]["operations"][0]["id"], "inspect-source") << round;
        EXPECT_EQ((*blob)["status"], "awaiting_confirmation");
    }
    // A name and text of CJK, emoji and "<": the slug falls back, the
    // title keeps the text, the apply writes both pages.
    std::ofstream(outside / "旅行 <笔记> 🙂.md") << "# 旅行 <笔记> 🙂\n\n湖边 <早上> 🙂\n";
    auto cjk = run(wiki_ingest_start(ctx(), (outside / "旅行 <笔记> 🙂.md").string(), std::nullopt, true));
    ASSERT_TRUE(cjk.has_value()) << cjk.error();
    EXPECT_EQ((*cjk)["status"], "completed");
    EXPECT_EQ((*cjk)["title"], "Ingest 旅行 <笔记> 🙂");
    // The page is looked up under the fallback slug, and its text must keep the angle brackets
    // unescaped.
    EXPECT_NE(slurp(ix.root() / "concepts/imported-source.md").find("湖边 <早上> 🙂"), std::string::npos);

    auto missing = run(wiki_ingest(ctx(), (outside / "nope.md").string()));
    ASSERT_FALSE(missing.has_value());
    // This message carries no "other: " prefix, unlike the errors for an unknown task or anchor.
    EXPECT_EQ(missing.error(), "source not found: " + (outside / "nope.md").string());
    std::filesystem::remove_all(outside);
}

TEST(WikiWorkflowCommands, FixDuplicateAnchorAnswer) {
    // The heading and the paragraph both define the anchor, while the link only refers to it. The
    // repair must tell a definition from a reference.
    put("pages/d1.md", "# D1 ^b-dupfix01\n\ncopy ^b-dupfix01 and [[pages/d1#^b-dupfix01]]\n");
    auto r = run(wiki_fix_duplicate_anchor(ctx(), "b-dupfix01"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)["anchor"], "b-dupfix01");
    EXPECT_EQ((*r)["changed"], 1);
    EXPECT_FALSE(r->contains("pages"));
    // The new id is not known in advance, so the expected file is built from the answer. The first
    // holder keeps its anchor, and the link therefore still points at the heading.
    const std::string new_id = (*r)["new_ids"][0];
    EXPECT_EQ(slurp(wiki().root() / "pages/d1.md"),
              "# D1 ^b-dupfix01\n\ncopy ^" + new_id + " and [[pages/d1#^b-dupfix01]]\n");
    // After the repair a single holder is left, so the same request is refused as having no
    // duplicate.
    auto again = run(wiki_fix_duplicate_anchor(ctx(), "b-dupfix01"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "other: duplicate anchor not found: b-dupfix01");
}

// The panel saves a page (whole text, with the hash it last saw, reloading
// and trying again on a mismatch) while a maintenance run writes the same
// page: both changes end up in the file.
TEST(WikiWorkflowCommands, ApplyBesidePanelSavesLosesNothing) {
    auto& ix = wiki();
    std::string body = "# Shared ^b-shared01\n";
    for (int i = 0; i < 30; ++i) body += "\nparagraph " + std::to_string(i) + "\n";
    put("pages/shared.md", body);
    // put bypasses the index, so the page is scanned in before get_page and the write operations
    // refer to it.
    ASSERT_TRUE(ix.scan().has_value());
    core::WikiWorkflowTask t;
    t.id = "wiki-maintenance-shared";
    t.status = core::WikiWorkflowStatus::AwaitingConfirmation;
    t.title = "Wiki maintenance";
    for (int i = 0; i < 8; ++i) {
        core::WriteBlockOp op;
        op.page = "pages/shared.md";
        op.content = "workflow line " + std::to_string(i);
        core::WikiWorkflowOperation s;
        s.id = "w" + std::to_string(i);
        s.action = "write-block";
        s.title = "Write " + std::to_string(i);
        s.payload = mavo_base::json::to_value(op);
        t.plan.operations.push_back(s);
    }
    t.plan.operations.push_back(core::index::workflow::manual_operation("m", "M", "D"));
    // manual_operation gives a skipped step; setting it to pending leaves the run a ninth step to
    // deal with besides the eight writes.
    t.plan.operations.back().status = core::WikiWorkflowStepStatus::Pending;
    ASSERT_TRUE(core::index::workflow::save_task(ix, t).has_value());
    // The lambda captures by reference, so t must stay alive and unchanged until the join below.
    std::thread runner([&] {
        auto r = run(wiki_workflow_apply(ctx(), t.id));
        EXPECT_TRUE(r.has_value());
    });
    int saved = 0;
    for (int i = 0; i < 8; ++i) {
        // The bound turns endless collisions into a failed count of saves instead of a hanging
        // test.
        for (int attempt = 0; attempt < 200; ++attempt) {
            // The hash is taken before the text. If the run writes in between, the hash is stale
            // and the save is refused. In the opposite order, old text could go in with a fresh
            // hash and wipe out the run's line.
            auto page = ix.get_page("pages/shared.md");
            ASSERT_TRUE(page.has_value());
            std::string text = slurp(ix.root() / "pages/shared.md");
            auto r = replace_page(ix, "pages/shared.md", text + "\npanel line " + std::to_string(i) + "\n",
                                  page->content_hash);
            if (r) {
                ++saved;
                break;
            }
            // A hash mismatch is the one refusal expected here, and it leads to another attempt
            // with reloaded text.
            ASSERT_TRUE(r.error().starts_with("content hash mismatch")) << r.error();
        }
    }
    // The file is judged only after the run has ended, so all sixteen lines must be in it by then.
    runner.join();
    EXPECT_EQ(saved, 8);
    const std::string final_text = slurp(ix.root() / "pages/shared.md");
    for (int i = 0; i < 8; ++i) {
        EXPECT_NE(final_text.find("workflow line " + std::to_string(i)), std::string::npos) << final_text;
        EXPECT_NE(final_text.find("panel line " + std::to_string(i)), std::string::npos) << final_text;
    }
}

}  // namespace wiki_workflow_commands_test
}  // namespace mavo_agent_lib::commands::wiki

// Workflow planning, apply, verification, cancel and resume on small wikis
// written by the tests, and the duplicate-anchor repair.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "mavo_ai_core/wiki/edit.hpp"
#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_ai_core/wiki/index/workflow_texts.hpp"
#include "tarnel_test_paths.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace w = mavo_ai_core::wiki;
namespace wf = mavo_ai_core::wiki::index::workflow;
namespace fs = std::filesystem;
namespace json = mavo_base::json;
using S = w::WikiWorkflowStatus;
using Step = w::WikiWorkflowStepStatus;

namespace wiki_workflow_apply_test {

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::size_t count(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto i = hay.find(needle); i != std::string_view::npos; i = hay.find(needle, i + 1)) ++n;
    return n;
}

// Block ids are random: golden comparisons see them as "b-########".
std::string mask_ids(const std::string& s) { return std::regex_replace(s, std::regex("b-[A-Za-z0-9]{8}"), "b-########"); }

class WikiWorkflowRun : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tarnel_testsupport::temp_folder("wiki-wfrun-");
    }
    void TearDown() override {
        wf::set_before_step_hook({});
        ix_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    w::WikiIndex& ix() {
        if (!ix_) {
            auto r = w::WikiIndex::open(root_);
            EXPECT_TRUE(r.has_value());
            ix_ = *r;
        }
        return *ix_;
    }
    void page(const std::string& id, std::string_view text) { write(root_ / id, text); }
    void scan() { ASSERT_TRUE(ix().scan().has_value()); }
    std::string text(const std::string& id) { return read(root_ / id); }

    // A stored task with the given steps, in the given status.
    std::string stored(std::vector<w::WikiWorkflowOperation> ops, S status = S::AwaitingConfirmation,
                       std::string id = "wiki-maintenance-t") {
        w::WikiWorkflowTask t;
        t.id = id;
        t.kind = w::WikiWorkflowKind::Maintenance;
        t.status = status;
        t.title = "Wiki maintenance";
        t.plan.summary = "test";
        t.plan.operations = std::move(ops);
        t.created_at = t.updated_at = 100;
        EXPECT_TRUE(wf::save_task(ix(), t).has_value());
        return id;
    }
    static w::WikiWorkflowOperation step(std::string id, std::string action, json::Value payload) {
        w::WikiWorkflowOperation s;
        s.id = id;
        s.action = std::move(action);
        s.title = "Step " + id;
        s.description = "Does " + id;
        s.payload = std::move(payload);
        s.requires_confirmation = true;
        return s;
    }
    static w::WikiWorkflowOperation write_step(std::string id, const std::string& page, const std::string& content) {
        w::WriteBlockOp op;
        op.page = page;
        op.kind = w::BlockKind::Paragraph;
        op.content = content;
        return step(std::move(id), "write-block", json::to_value(op));
    }
    std::vector<std::string> messages(const std::string& id) {
        std::vector<std::string> out;
        auto ev = ix().workflow_events(id);
        EXPECT_TRUE(ev.has_value());
        for (auto& e : *ev) out.push_back(e.message);
        return out;
    }

    void golden(const std::string& name, const std::string& actual) {
        const fs::path file = fs::path(TARNEL_SOURCE_DIR) / "mavo-ai-core" / "tests" / "golden" / name;
        if (::getenv("TARNEL_UPDATE_GOLDEN")) write(file, actual);
        EXPECT_EQ(actual, read(file)) << "golden " << name << " (TARNEL_UPDATE_GOLDEN=1 rewrites it)";
    }

    fs::path root_;
    std::shared_ptr<w::WikiIndex> ix_;
};

// ---------------------------------------------------------------------------
// Planning

TEST(WikiWorkflowPlan, Slug) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"My Notes: 2024 (rev B).md", "my-notes-2024-rev-b-md"},
        {"...", "imported-source"},
        {"中文标题", "imported-source"},
        {"", "imported-source"},
        {"--a--b--", "a-b"},
        {"Ünïcode Name", "n-code-name"},
        {std::string(100, 'A'), std::string(80, 'a')},
        {std::string(79, 'a') + " b", std::string(79, 'a') + "-"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(wf::slug(in), want) << in;
}

TEST_F(WikiWorkflowRun, IngestPlanMatchesGolden) {
    page("raw/report.md",
         "---\ntitle: Quarterly Report\n---\nsource:: upload\nmethod:: pandoc\nformat:: docx\n\n# Quarterly Report\n\n"
         "The quarter went well <mostly>.\n\n## Results\n\n- Revenue 中文 up 🙂\n");
    scan();
    w::IngestWorkflowRequest req;
    req.source_path = "/home/u/Quarterly Report.docx";
    req.source_page = "raw/report.md";
    req.title_hint = "Quarterly Report";
    auto t = wf::create_ingest(ix(), req);
    ASSERT_TRUE(t.has_value()) << t.error().display();
    EXPECT_EQ(t->status, S::AwaitingConfirmation);
    EXPECT_EQ(t->title, "Ingest Quarterly Report");
    EXPECT_TRUE(t->id.starts_with("wiki-ingest-"));
    golden("workflow_ingest_plan.json", json::to_text_pretty(t->plan) + "\n");
    EXPECT_EQ(messages(t->id), (std::vector<std::string>{"Ingest workflow created", "Ingest plan ready"}));
}

TEST_F(WikiWorkflowRun, MaintenancePlanMatchesGolden) {
    page("pages/a.md", "# A ^b-aaaaaaa1\n\nFirst copy ^b-dupdup01\n\nSee [[Missing Page]] and [[Topic]] ^b-aaaaaaa2\n");
    page("pages/b.md", "# B ^b-bbbbbbb1\n\nSecond copy ^b-dupdup01\n\nLinks [[a#^b-dupdup01]] ^b-bbbbbbb2\n\nNo anchor\n");
    page("concepts/topic.md", "---\ntitle: Topic\n---\n# Topic ^b-ccccccc1\n");
    page("pages/topic.md", "---\ntitle: Topic\n---\n# Topic ^b-ccccccc2\n");
    page("pages/c d.md", "# C ^b-ccccccc3\n\nNo anchor here\n\n- nor here\n");
    w::MaintenanceWorkflowRequest req;
    auto t = wf::create_maintenance(ix(), req);
    ASSERT_TRUE(t.has_value()) << t.error().display();
    EXPECT_EQ(t->status, S::AwaitingConfirmation);
    EXPECT_EQ(t->title, "Wiki maintenance");
    golden("workflow_maintenance_plan.json", json::to_text_pretty(t->plan) + "\n");
    EXPECT_EQ(messages(t->id), (std::vector<std::string>{"Maintenance workflow created", "Maintenance plan ready"}));
}

TEST_F(WikiWorkflowRun, MaintenanceWithoutFindingsAndManyDeadRefs) {
    page("pages/ok.md", "# Fine ^b-fine0001\n");
    auto t = wf::create_maintenance(ix(), {});
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->plan.operations.empty());
    EXPECT_EQ(t->plan.summary, "No automatic maintenance operations are needed.");
    EXPECT_EQ(t->plan.warnings.size(), 1u);

    std::string many = "# Many ^b-many0001\n\n";
    for (int i = 0; i < 60; ++i) many += "Dead [[gone" + std::to_string(i) + "]] ^b-dead" + fmt::format("{:04}", i) + "\n\n";
    page("pages/many.md", many);
    auto m = wf::create_maintenance(ix(), {});
    ASSERT_TRUE(m.has_value());
    std::size_t dead = 0;
    for (auto& op : m->plan.operations) {
        if (op.id.starts_with("dead-ref-")) {
            ++dead;
            EXPECT_EQ(op.status, Step::Skipped);
            EXPECT_EQ(op.action, "manual");
        }
    }
    EXPECT_EQ(dead, 50u);
}

TEST_F(WikiWorkflowRun, IngestRequests) {
    page("raw/results.md", "# \n\n## Results\n");
    scan();
    // Not indexed: the plan takes its name from the task title.
    page("raw/empty-title.md", "source:: x\n---\nmethod:: y\nformat:: z\n---\n");
    struct Case {
        const char* what;
        w::IngestWorkflowRequest req;
        std::string title;
        std::optional<std::string> source_page;
        std::string first_step;
        std::string error;  // a failing creation
    };
    auto req = [](std::optional<std::string> page, std::optional<std::string> hint, std::optional<std::string> path,
                  std::optional<json::Value> import) {
        w::IngestWorkflowRequest r;
        r.source_page = std::move(page);
        r.title_hint = std::move(hint);
        r.source_path = std::move(path);
        r.import = std::move(import);
        return r;
    };
    const std::vector<Case> cases = {
        {"nothing given", req({}, {}, {}, {}), "Ingest source", {}, "inspect-source", ""},
        {"blank page, null page_id beats extracted_path",
         req("  ", {}, "/x/doc.pdf", json::Value{{"page_id", nullptr}, {"extracted_path", "raw/empty-title.md"}}),
         "Ingest /x/doc.pdf", {}, "inspect-source", ""},
        {"extracted_path without page_id", req({}, {}, {}, json::Value{{"extracted_path", "raw/results.md"}}),
         "Ingest raw/results.md", "raw/results.md", "source-summary", ""},
        {"empty title hint", req({}, "", "/x/folder", json::Value{{"page_id", nullptr}}), "Ingest ", {}, "inspect-source", ""},
        {"repeated import of a file that made no page",
         req({}, "", "/x/a.bin", json::Value{{"page_id", "raw/20260101-a.bin"}, {"duplicate", true}}), "Ingest ", {},
         "inspect-source", ""},
        {"given page that is not Markdown", req("raw/a.bin", {}, {}, {}), "", {}, "",
         "other: page must be a markdown file: raw/a.bin"},
        {"given page outside the root", req("../x.md", {}, {}, {}), "", {}, "", "other: invalid page path: ../x.md"},
    };
    for (const auto& c : cases) {
        auto t = wf::create_ingest(ix(), c.req);
        if (!c.error.empty()) {
            ASSERT_FALSE(t.has_value()) << c.what;
            EXPECT_EQ(t.error().display(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(t.has_value()) << c.what << ": " << t.error().display();
        EXPECT_EQ(t->title, c.title) << c.what;
        EXPECT_EQ(t->source_page, c.source_page) << c.what;
        ASSERT_FALSE(t->plan.operations.empty()) << c.what;
        EXPECT_EQ(t->plan.operations[0].id, c.first_step) << c.what;
        EXPECT_EQ(t->status, S::AwaitingConfirmation) << c.what;
    }
    // A page the index does not know gives the name from the task title, and a
    // page of front matter and provenance lines only the fallback summary.
    auto t = wf::create_ingest(ix(), req("raw/empty-title.md", "Report 7", {}, {}));
    ASSERT_TRUE(t.has_value());
    auto op = json::from_value<w::WriteBlockOp>(t->plan.operations[1].payload);
    ASSERT_TRUE(op.has_value());
    EXPECT_EQ(op->page, "concepts/report-7.md");
    EXPECT_EQ(op->content, "Report 7");
    EXPECT_EQ(op->children.at(0).content,
              "Imported content needs manual summarization.\n\nSupporting source: [[sources/report-7]]");
    auto r = wf::create_ingest(ix(), req("raw/results.md", "R", {}, {}));
    ASSERT_TRUE(r.has_value());
    auto rop = json::from_value<w::WriteBlockOp>(r->plan.operations[1].payload);
    EXPECT_TRUE(rop->children.at(0).content.starts_with(" Results\n\nSupporting source: [[sources/"))
        << rop->children.at(0).content;
}

// ---------------------------------------------------------------------------
// Apply

TEST_F(WikiWorkflowRun, IngestAppliesAndVerifies) {
    page("raw/note.md", "# Field Note\n\nBirds seen at dawn.\n");
    scan();
    w::IngestWorkflowRequest req;
    req.source_page = "raw/note.md";
    req.auto_apply = true;
    auto t = wf::create_ingest(ix(), req);
    ASSERT_TRUE(t.has_value()) << t.error().display();
    EXPECT_EQ(t->status, S::Completed);
    EXPECT_EQ(t->report.applied, 2u);
    EXPECT_EQ(t->report.pages_changed, (std::vector<std::string>{"concepts/field-note.md", "sources/field-note.md"}));
    ASSERT_TRUE(t->report.health_after.has_value());
    EXPECT_NE(text("sources/field-note.md").find("Imported source: [[raw/note]]"), std::string::npos);
    EXPECT_NE(text("concepts/field-note.md").find("Birds seen at dawn."), std::string::npos);
    auto ev = ix().workflow_events(t->id);
    ASSERT_TRUE(ev.has_value());
    // The plan-ready event carries the status the task moved on with.
    EXPECT_EQ((*ev)[1].status, S::Applying);
    EXPECT_EQ(messages(t->id),
              (std::vector<std::string>{"Ingest workflow created", "Ingest plan ready", "Workflow apply started",
                                        "Applied: Create or extend sources/field-note.md",
                                        "Applied: Create or extend concepts/field-note.md",
                                        "Workflow verification started", "Workflow completed"}));
    EXPECT_EQ(ev->back().status, S::Completed);
    // The stored row is what apply answered.
    EXPECT_EQ(*ix().workflow_task(t->id), *t);
}

TEST_F(WikiWorkflowRun, StepActionsAndPayloadErrors) {
    page("pages/a.md", "# A ^b-aaaaaaa1\n\nno anchor\n\nlink [[old]] ^b-aaaaaaa2\n");
    page("pages/old.md", "# Old ^b-old00001\n");
    scan();
    w::WikiWorkflowOperation settled = step("settled", "write-block", json::Value::object());
    settled.status = Step::Applied;
    auto id = stored({
        write_step("w1", "pages/a.md", "written one"),
        write_step("w2", "pages/a.md", "written two"),
        step("bad-write", "write-block", json::Value{{"page", 5}}),
        step("rr-no-to", "rewrite-ref", json::Value{{"from", "old"}}),
        step("rr-no-from", "rewrite-ref", json::Value{{"to", "new"}}),
        step("aa", "assign-anchors", json::Value{{"page", "pages/a.md"}}),
        step("aa-missing", "assign-anchors", json::Value::object()),
        step("fix-missing", "fix-duplicate-anchor", json::Value{{"anchor", 7}}),
        step("fix-none", "fix-duplicate-anchor", json::Value{{"anchor", "b-nothing1"}}),
        step("del", "delete-block", json::Value::object()),
        step("case", "Manual", json::Value::object()),
        step("manual", "manual", json::Value::object()),
        wf::manual_operation("later", "Look later", "A person looks"),
        settled,
    });
    auto t = wf::apply(ix(), id);
    ASSERT_TRUE(t.has_value()) << t.error().display();
    struct Want {
        std::string id;
        Step status;
        std::string error;
    };
    const std::vector<Want> wants = {
        {"w1", Step::Applied, ""},
        {"w2", Step::Applied, ""},
        {"bad-write", Step::Failed, "other: json: "},
        {"rr-no-to", Step::Failed, "other: rewrite-ref operation missing to"},
        {"rr-no-from", Step::Failed, "other: rewrite-ref operation missing from"},
        {"aa", Step::Applied, ""},
        {"aa-missing", Step::Failed, "other: assign-anchors operation missing page"},
        {"fix-missing", Step::Failed, "other: fix-duplicate-anchor operation missing anchor"},
        {"fix-none", Step::Failed, "other: duplicate anchor not found: b-nothing1"},
        {"del", Step::Failed, "other: unsupported workflow operation: delete-block"},
        {"case", Step::Failed, "other: unsupported workflow operation: Manual"},
        {"manual", Step::Applied, ""},
        {"later", Step::Skipped, ""},
        {"settled", Step::Applied, ""},
    };
    ASSERT_EQ(t->plan.operations.size(), wants.size());
    for (std::size_t i = 0; i < wants.size(); ++i) {
        const auto& op = t->plan.operations[i];
        EXPECT_EQ(op.id, wants[i].id);
        EXPECT_EQ(op.status, wants[i].status) << op.id;
        if (wants[i].error.empty())
            EXPECT_FALSE(op.error.has_value()) << op.id << ": " << op.error.value_or("");
        else
            EXPECT_TRUE(op.error && op.error->starts_with(wants[i].error)) << op.id << ": " << op.error.value_or("none");
    }
    // The rewrite step without "to" read its payload before touching anything.
    EXPECT_NE(text("pages/a.md").find("[[old]]"), std::string::npos);
    EXPECT_EQ(t->status, S::Partial);
    EXPECT_EQ(t->report.applied, 4u);
    EXPECT_EQ(t->report.failed, 8u);
    EXPECT_EQ(t->report.skipped, 1u);
    EXPECT_EQ(t->report.pages_changed, (std::vector<std::string>{"pages/a.md"}));
    EXPECT_EQ(t->report.messages.at(0).rfind("Step bad-write: other: json: ", 0), 0u);
    EXPECT_EQ(t->plan.operations[11].result, (json::Value{{"manual", true}, {"message", "Does manual"}}));
    EXPECT_EQ((*t->plan.operations[5].result)["page"], "pages/a.md");
    EXPECT_EQ((*t->plan.operations[5].result)["assigned"].size(), 1u);
    EXPECT_EQ(count(text("pages/a.md"), "written"), 2u);

    // Again: nothing is pending, the failed count carries over, partial again.
    auto again = wf::resume(ix(), id);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->status, S::Partial);
    EXPECT_EQ(again->report.failed, 8u);
    EXPECT_EQ(again->report.applied, 4u);
    EXPECT_TRUE(again->report.pages_changed.empty());
    EXPECT_EQ(count(text("pages/a.md"), "written"), 2u);
}

TEST_F(WikiWorkflowRun, StatusTable) {
    page("pages/a.md", "# A ^b-aaaaaaa1\n");
    scan();
    // What apply, cancel and resume make of each status (a plan of one
    // pending manual step).
    struct Row {
        S before;
        S apply, cancel, resume;
    };
    const std::vector<Row> rows = {
        {S::Importing, S::Completed, S::Cancelled, S::Importing},
        {S::Analyzing, S::Completed, S::Cancelled, S::Analyzing},
        {S::Planning, S::Completed, S::Cancelled, S::Planning},
        {S::AwaitingConfirmation, S::Completed, S::Cancelled, S::AwaitingConfirmation},
        {S::Applying, S::Completed, S::Cancelled, S::Completed},
        {S::Verifying, S::Completed, S::Cancelled, S::Completed},
        {S::Completed, S::Completed, S::Completed, S::Completed},
        {S::Partial, S::Completed, S::Partial, S::Completed},
        {S::Failed, S::Completed, S::Failed, S::Completed},
        {S::Cancelled, S::Cancelled, S::Cancelled, S::Cancelled},
    };
    int n = 0;
    for (const auto& r : rows) {
        const std::string name(w::workflow_status_text(r.before));
        auto ops = [] { return std::vector{step("m", "manual", json::Value::object())}; };
        std::string a = stored(ops(), r.before, "wiki-maintenance-a" + std::to_string(n));
        std::string c = stored(ops(), r.before, "wiki-maintenance-c" + std::to_string(n));
        std::string s = stored(ops(), r.before, "wiki-maintenance-r" + std::to_string(n));
        ++n;
        auto applied = wf::apply(ix(), a);
        ASSERT_TRUE(applied.has_value());
        EXPECT_EQ(applied->status, r.apply) << "apply from " << name;
        auto cancelled = wf::cancel(ix(), c);
        ASSERT_TRUE(cancelled.has_value());
        EXPECT_EQ(cancelled->status, r.cancel) << "cancel from " << name;
        auto resumed = wf::resume(ix(), s);
        ASSERT_TRUE(resumed.has_value());
        EXPECT_EQ(resumed->status, r.resume) << "resume from " << name;
        // An unchanged task gets no event.
        if (r.apply == r.before) EXPECT_TRUE(messages(a).empty()) << name;
        if (r.cancel == r.before) EXPECT_TRUE(messages(c).empty()) << name;
        if (r.resume == r.before) EXPECT_TRUE(messages(s).empty()) << name;
        if (r.before == S::Failed)
            EXPECT_EQ(messages(s).at(0), "Workflow resumed after failure");
        if (r.cancel == S::Cancelled && r.before != S::Cancelled)
            EXPECT_EQ(messages(c), std::vector<std::string>{"Workflow cancelled"});
    }
    // A cancelled task stays cancelled for a later apply; an unknown id fails.
    EXPECT_EQ(wf::apply(ix(), "wiki-maintenance-c3")->status, S::Cancelled);
    for (auto* op : {&wf::apply, &wf::cancel, &wf::resume}) {
        auto r = (*op)(ix(), " wiki-maintenance-a0");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "other: wiki workflow task not found:  wiki-maintenance-a0");
    }
}

// ---------------------------------------------------------------------------
// Duplicate anchors

TEST_F(WikiWorkflowRun, FixDuplicateAnchor) {
    page("pages/a.md", "# A ^b-dupdup01\n\nsecond ^b-dupdup01\r\n\nlink [[pages/c#^b-dupdup01]] third ^b-dupdup01\n");
    page("pages/c.md", "# C ^b-ccccccc1\n\n- item ^b-dupdup01\n- item ^b-dupdup011\n");
    page("pages/once.md", "# Once ^b-once0001\n\nsee [[pages/once#^b-once0001]]\n");
    scan();
    auto before = ix().duplicate_anchors();
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(before->size(), 1u);
    ASSERT_EQ(before->at(0).locations.size(), 4u);

    auto once = wf::fix_duplicate_anchor(ix(), "b-once0001");
    ASSERT_FALSE(once.has_value());
    EXPECT_EQ(once.error().display(), "other: duplicate anchor not found: b-once0001");

    auto r = wf::fix_duplicate_anchor(ix(), "b-dupdup01");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->changed, 3u);
    EXPECT_EQ(r->new_ids.size(), 3u);
    EXPECT_EQ(r->pages, (std::vector<std::string>{"pages/a.md", "pages/c.md"}));
    const std::string a = text("pages/a.md");
    // The first occurrence keeps its id, the link keeps its fragment, the
    // block's own anchor after it gets the new id; "\r\n" became "\n".
    EXPECT_TRUE(a.starts_with("# A ^b-dupdup01\n\nsecond ^" + r->new_ids[0] + "\n\nlink [[pages/c#^b-dupdup01]] third ^" +
                              r->new_ids[1] + "\n"))
        << a;
    // A longer id that starts with the anchor is another id.
    EXPECT_EQ(text("pages/c.md"), "# C ^b-ccccccc1\n\n- item ^" + r->new_ids[2] + "\n- item ^b-dupdup011\n");
    auto after = ix().duplicate_anchors();
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->empty());
    // The page the index could not take while it shared the id is indexed now.
    EXPECT_TRUE(ix().get_page("pages/c.md").has_value());
    EXPECT_EQ(ix().get_block(r->new_ids[2], false)->page_id, "pages/c.md");

    // The repair works from the files as they are now, not as last indexed.
    page("pages/d.md", "# D ^b-dddddd01\n\nx ^b-dddddd01\n");
    page("pages/e.md", "# E ^b-dddddd01\n");
    scan();
    page("pages/e.md", "# E moved\n");
    auto partial = wf::fix_duplicate_anchor(ix(), "b-dddddd01");
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(partial->changed, 1u);
    EXPECT_EQ(text("pages/e.md"), "# E moved\n");
}

// ---------------------------------------------------------------------------
// Concurrency and crashes

TEST_F(WikiWorkflowRun, TwoAppliesRunEachStepOnce) {
    page("pages/a.md", "# A ^b-aaaaaaa1\n");
    scan();
    std::vector<w::WikiWorkflowOperation> ops;
    for (int i = 0; i < 6; ++i) ops.push_back(write_step("w" + std::to_string(i), "pages/a.md", "line " + std::to_string(i)));
    auto id = stored(std::move(ops));
    wf::set_before_step_hook([](const std::string&, const w::WikiWorkflowOperation&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    std::vector<std::expected<w::WikiWorkflowTask, w::WikiError>> results(2);
    std::thread a([&] { results[0] = wf::apply(ix(), id); });
    std::thread b([&] { results[1] = wf::apply(ix(), id); });
    a.join();
    b.join();
    for (auto& r : results) {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, S::Completed);
    }
    const std::string body = text("pages/a.md");
    for (int i = 0; i < 6; ++i) EXPECT_EQ(count(body, "line " + std::to_string(i) + " ^"), 1u) << body;
    EXPECT_EQ(ix().workflow_task(id)->report.applied, 6u);
}

TEST_F(WikiWorkflowRun, CancelDuringApplyStopsBeforeNextStep) {
    page("pages/a.md", "# A ^b-aaaaaaa1\n");
    scan();
    std::vector<w::WikiWorkflowOperation> ops;
    for (int i = 0; i < 5; ++i) ops.push_back(write_step("w" + std::to_string(i), "pages/a.md", "line " + std::to_string(i)));
    auto id = stored(std::move(ops));
    // The second step is held until the cancel is waiting for the run (the
    // cancel then blocks on the task's lock, so it cannot be waited for
    // directly); the run must stop right after that step. The 60 s bound
    // only ends a hang.
    std::atomic<int> started{0};
    std::atomic<bool> saw_cancel{false};
    wf::set_before_step_hook([&](const std::string& task, const w::WikiWorkflowOperation&) {
        if (++started != 2) return;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!wf::cancel_pending(ix(), task) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        saw_cancel = wf::cancel_pending(ix(), task);
    });
    std::expected<w::WikiWorkflowTask, w::WikiError> run;
    std::thread runner([&] { run = wf::apply(ix(), id); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (started.load() < 2 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(started.load(), 2) << "the run never reached its second step";
    auto c = wf::cancel(ix(), id);
    runner.join();
    EXPECT_TRUE(saw_cancel.load());
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(c->status, S::Cancelled);
    EXPECT_EQ(run->status, S::Cancelled);
    auto stored_task = ix().workflow_task(id);
    EXPECT_EQ(stored_task->status, S::Cancelled);
    const auto& steps = stored_task->plan.operations;
    EXPECT_EQ(steps[0].status, Step::Applied);
    EXPECT_EQ(steps[1].status, Step::Applied);
    for (std::size_t i = 2; i < steps.size(); ++i) EXPECT_EQ(steps[i].status, Step::Pending) << i;
    auto msgs = messages(id);
    EXPECT_EQ(msgs.back(), "Workflow cancelled");
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Workflow cancelled"), 1);
    // A later apply leaves the cancelled task alone.
    wf::set_before_step_hook({});
    EXPECT_EQ(wf::apply(ix(), id)->status, S::Cancelled);
    EXPECT_EQ(count(text("pages/a.md"), "line "), 2u);
}

// Many callers at once (the window, the agent, double clicks): applies,
// cancels and resumes of one task interleave freely; no step ever runs twice
// and the stored counts agree with the page.
TEST_F(WikiWorkflowRun, ManyCallersOnOneTask) {
    page("pages/a.md", "# A ^b-aaaaaaa1\n");
    scan();
    std::vector<w::WikiWorkflowOperation> ops;
    for (int i = 0; i < 12; ++i)
        ops.push_back(write_step("w" + std::to_string(i), "pages/a.md", "line " + std::to_string(i) + " <中文> 🙂"));
    auto id = stored(std::move(ops));
    std::atomic<int> errors{0};
    std::vector<std::thread> callers;
    for (int k = 0; k < 6; ++k) {
        callers.emplace_back([&, k] {
            for (int n = 0; n < 25; ++n) {
                auto r = (k + n) % 5 == 0 ? wf::cancel(ix(), id) : (k + n) % 2 ? wf::resume(ix(), id) : wf::apply(ix(), id);
                if (!r) ++errors;
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(errors.load(), 0);
    auto t = ix().workflow_task(id);
    ASSERT_TRUE(t.has_value());
    const std::string body = text("pages/a.md");
    std::uint64_t applied = 0;
    for (std::size_t i = 0; i < t->plan.operations.size(); ++i) {
        const bool done = t->plan.operations[i].status == Step::Applied;
        applied += done;
        EXPECT_EQ(count(body, "line " + std::to_string(i) + " <"), done ? 1u : 0u) << i;
    }
    EXPECT_EQ(t->report.applied, applied);
    EXPECT_TRUE(t->status == S::Completed || t->status == S::Cancelled) << w::workflow_status_text(t->status);
}

TEST_F(WikiWorkflowRun, KilledApplyResumesWithoutRepeatingSteps) {
    page("pages/a.md", "# A ^b-aaaaaaa1\n");
    scan();
    std::vector<w::WikiWorkflowOperation> ops;
    for (int i = 0; i < 5; ++i) ops.push_back(write_step("w" + std::to_string(i), "pages/a.md", "line " + std::to_string(i)));
    auto id = stored(std::move(ops));
    ix_.reset();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto cix = w::WikiIndex::open(root_);
        if (!cix) _exit(3);
        // Killed as it is about to run the fourth step.
        wf::set_before_step_hook([](const std::string&, const w::WikiWorkflowOperation& s) {
            if (s.id == "w3") ::kill(::getpid(), SIGKILL);
        });
        (void)wf::apply(**cix, id);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    auto left = ix().workflow_task(id);
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->status, S::Applying);
    EXPECT_EQ(left->plan.operations[2].status, Step::Applied);
    EXPECT_EQ(left->plan.operations[3].status, Step::Pending);
    auto done = wf::resume(ix(), id);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(done->status, S::Completed);
    EXPECT_EQ(done->report.applied, 5u);
    const std::string body = text("pages/a.md");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(count(body, "line " + std::to_string(i) + " ^"), 1u) << body;
}

TEST(WikiWorkflowTexts, ConstantsAreInTheList) {
    namespace t = w::workflow_texts;
    auto listed = [](std::string_view text) {
        for (const auto& e : t::kAll)
            if (e.text == text) return true;
        return false;
    };
    for (auto text : {t::kTitleMaintenance, t::kTitleIngest, t::kOpCreateOrExtend, t::kOpExtendExisting,
                      t::kOpAssignAnchors, t::kOpFixDuplicateAnchor, t::kOpResolveDeadRef, t::kOpDisambiguate,
                      t::kOpRewriteRef, t::kOpReview, t::kOpInspectSource, t::kDescSourcePage, t::kDescConceptSeed,
                      t::kDescExtendExistingConcept, t::kDescAssignAnchors, t::kDescFixDuplicateAnchor,
                      t::kDescInspectSource, t::kDescResolveDeadRef, t::kDescDisambiguate, t::kEvIngestCreated,
                      t::kEvIngestPlanReady, t::kEvMaintenanceCreated, t::kEvMaintenancePlanReady,
                      t::kEvLlmIngestPlanReady, t::kEvLlmIngestPlanFailed, t::kEvLlmMaintenancePlanReady,
                      t::kEvLlmMaintenancePlanFailed, t::kEvCancelled, t::kEvResumedAfterFailure, t::kEvApplyStarted,
                      t::kEvVerificationStarted, t::kEvCompleted, t::kEvApplied, t::kEvFailed,
                      t::kSumNoImportedMarkdown, t::kSumNoMaintenanceNeeded, t::kSumIngestPlan, t::kSumMaintenancePlan,
                      t::kSumNoLlmMaintenanceNeeded, t::kSumLlmMaintenancePlan, t::kSumLlmIngestPlanWithContext,
                      t::kSumLlmIngestPlan})
        EXPECT_TRUE(listed(text)) << text;
    // The file form other tools read: one entry a line, no quote or
    // backslash inside a text, every entry of the list found.
    const std::string header = read(fs::path(TARNEL_SOURCE_DIR) / "mavo-ai-core" / "include" / "mavo_ai_core" /
                                    "wiki" / "index" / "workflow_texts.hpp");
    const std::regex line_re(R"re(^\s*\{"([A-Za-z]+)", "([A-Za-z]+)", "([^"\\]*)"\},$)re");
    std::vector<std::tuple<std::string, std::string, std::string>> parsed;
    std::istringstream in(header);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, line_re)) parsed.emplace_back(m[1], m[2], m[3]);
    }
    ASSERT_EQ(parsed.size(), std::size(t::kAll));
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        EXPECT_EQ(std::get<0>(parsed[i]), t::kAll[i].group);
        EXPECT_EQ(std::get<1>(parsed[i]), t::kAll[i].key);
        EXPECT_EQ(std::get<2>(parsed[i]), t::kAll[i].text);
    }
}

// The page recognises native texts by their wording; its tests
// (ui/src/wiki/workflowTexts.test.ts) read the lines of kAll and require the
// page's list to hold exactly the same texts under the same keys.

}  // namespace wiki_workflow_apply_test

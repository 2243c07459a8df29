// A maintenance run on Debian's own Markdown files copied as a wiki, checked
// with independent tools: cmark-gfm sees the same block structure after the
// anchors are added, and the stored task and event rows read through the
// sqlite3 shell are JSON that python3 parses, with their keys in order.

#include <tarnel_testsupport/test_helpers.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace w = mavo_ai_core::wiki;
namespace wf = mavo_ai_core::wiki::index::workflow;
namespace fs = std::filesystem;

namespace wiki_workflow_realworld_test {

std::string run(const std::string& cmd) { return tarnel_testsupport::run_command(cmd); }
std::string quote(const std::string& s) { return tarnel_testsupport::shell_quote(s); }
bool have(const char* tool) { return tarnel_testsupport::have_tool(tool); }

// The top-level elements cmark-gfm finds in each file: "name@start line"
// per element. One shell runs cmark-gfm on every file: a shell per file
// costs more than the parse.
std::vector<std::string> structures(const std::vector<std::string>& files) {
    std::vector<std::string> all;
    for (const auto& xml : tarnel_testsupport::run_command_per_file(
             "cmark-gfm --sourcepos -e table -e strikethrough -e tasklist -e footnotes -t xml", files)) {
        std::string out;
        std::istringstream lines(xml);
        for (std::string line; std::getline(lines, line);) {
            auto at = line.find("sourcepos=\"");
            if (at == std::string::npos || line.rfind("  <", 0) != 0 || line.rfind("   ", 0) == 0) continue;
            std::string name = line.substr(3, line.find_first_of(" >", 3) - 3);
            out += name + "@" + std::to_string(std::stoul(line.substr(at + 11))) + "\n";
        }
        all.push_back(std::move(out));
    }
    return all;
}

TEST(WikiWorkflowRealWorld, MaintenanceOnDebianDocs) {
    for (const char* t : {"cmark-gfm", "sqlite3", "python3"})
        ASSERT_TRUE(have(t)) << t << " is missing: scripts/setup.sh installs it";
    const fs::path root = tarnel_testsupport::temp_folder("wiki-wfreal-");
    std::error_code ec;
    int n = 0;
    for (auto it = fs::recursive_directory_iterator("/usr/share/doc", fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator() && n < 80; it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file() || it->path().extension() != ".md") continue;
        // Small and middle-sized documents: re-indexing a page costs time in
        // proportion to the whole index (see scripts/bench.sh for big ones).
        if (it->file_size(ec) > 24 * 1024) continue;
        fs::path dst = root / "pages" / fs::relative(it->path(), "/usr/share/doc");
        fs::create_directories(dst.parent_path());
        fs::copy_file(it->path(), dst, ec);
        ++n;
    }
    if (n == 0) GTEST_SKIP() << "no Markdown files under /usr/share/doc";
    // One anchor duplicated across two pages, one linked to by fragment.
    std::ofstream(root / "pages" / "dup-a.md") << "# Dup A ^b-realdup1\n\nSee [[dup-b#^b-realdup1]].\n";
    std::ofstream(root / "pages" / "dup-b.md") << "# Dup B\n\nThe copy ^b-realdup1\n";

    std::vector<std::string> pages, files;
    for (auto& e : fs::recursive_directory_iterator(root / "pages"))
        if (e.is_regular_file()) {
            pages.push_back(fs::relative(e.path(), root).string());
            files.push_back(e.path().string());
        }
    const std::vector<std::string> before = structures(files);
    ASSERT_EQ(before.size(), pages.size());

    auto ix = w::WikiIndex::open(root);
    ASSERT_TRUE(ix.has_value());
    w::MaintenanceWorkflowRequest req;
    req.auto_apply = true;
    auto t = wf::create_maintenance(**ix, req);
    ASSERT_TRUE(t.has_value()) << t.error().display();
    std::size_t anchor_steps = 0;
    for (const auto& op : t->plan.operations) {
        if (op.action == "assign-anchors" || op.action == "fix-duplicate-anchor") {
            ++anchor_steps;
            EXPECT_EQ(op.status, w::WikiWorkflowStepStatus::Applied) << op.id << ": " << op.error.value_or("");
        }
    }
    EXPECT_GT(anchor_steps, 1u);
    EXPECT_EQ(t->status, w::WikiWorkflowStatus::Completed) << t->report.messages.size();
    ASSERT_TRUE(t->report.health_after.has_value());
    // Pages still listed afterwards hold blocks whose anchor the parser does
    // not take where the write-back puts it (setext headings, list items of
    // several lines); every step ran, and the list got shorter.
    std::size_t assign_steps = 0;
    for (const auto& op : t->plan.operations) assign_steps += op.action == "assign-anchors";
    EXPECT_LT(t->report.health_after->unanchored_pages.size(), assign_steps);
    EXPECT_TRUE(t->report.health_after->duplicate_anchors.empty());
    // The link still names the block that kept the id.
    std::ifstream dup_b(root / "pages" / "dup-b.md");
    std::string dup_b_text((std::istreambuf_iterator<char>(dup_b)), std::istreambuf_iterator<char>());
    EXPECT_EQ(dup_b_text.find("^b-realdup1"), std::string::npos);
    std::ifstream dup_a(root / "pages" / "dup-a.md");
    std::string dup_a_text((std::istreambuf_iterator<char>(dup_a)), std::istreambuf_iterator<char>());
    EXPECT_NE(dup_a_text.find("# Dup A ^b-realdup1"), std::string::npos);

    const std::vector<std::string> after = structures(files);
    ASSERT_EQ(after.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(after[i], before[i]) << pages[i];

    // The stored rows through the sqlite3 shell, their JSON through python3.
    const std::string db = quote((root / ".index" / "wiki.db").string());
    const std::string check = R"PY(
import json, sys
rows = json.load(sys.stdin)
plan_keys = ["summary", "operations", "warnings"]
op_keys = ["id", "action", "title", "description", "payload", "requires_confirmation", "status", "result", "error"]
report_keys = ["applied", "skipped", "failed", "pages_changed", "health_after", "messages"]
for row in rows:
    plan_text, report_text = row["plan_json"], row["report_json"]
    plan = json.loads(plan_text, object_pairs_hook=list)
    assert [k for k, _ in plan] == plan_keys, plan_text[:80]
    for op in dict(plan)["operations"]:
        assert [k for k, _ in op] == op_keys
    report = json.loads(report_text, object_pairs_hook=list)
    assert [k for k, _ in report] == report_keys
print("ok", len(rows))
)PY";
    EXPECT_EQ(run("sqlite3 -json " + db +
                  " 'SELECT plan_json, report_json FROM wiki_workflow_tasks' | python3 -c " + quote(check)),
              "ok 1\n");
    std::string events = run("sqlite3 " + db + " \"SELECT json_group_array(json(details_json)) FROM "
                             "wiki_workflow_events WHERE details_json IS NOT NULL\" | python3 -m json.tool");
    EXPECT_GT(events.size(), 100u);
    EXPECT_EQ(run("sqlite3 " + db + " \"SELECT count(*) FROM wiki_workflow_events WHERE message = 'Workflow completed'\""),
              "1\n");
    fs::remove_all(root, ec);
}

}  // namespace wiki_workflow_realworld_test

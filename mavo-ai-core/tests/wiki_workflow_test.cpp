/*
 * Checks the wiki workflow records and the database rows that hold them. The record tests turn
 * plans, reports, tasks and events into JSON and back with no database, pinning which input shapes
 * are accepted and the exact bytes written. The store tests share a fixture with a fresh wiki
 * folder per test. They write through save_task and add_event, or through raw SQL for rows those
 * calls would not produce, and read back through the index's workflow_task, workflow_list and
 * workflow_events. A task has to be saved before events are logged for it, because an event
 * without its task is refused.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <thread>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace w = mavo_ai_core::wiki;
namespace wf = mavo_ai_core::wiki::index::workflow;
namespace fs = std::filesystem;
namespace json = mavo_base::json;

namespace wiki_workflow_test {

// Exact text of a default report. The expected task text splices it in as well, so a changed
// default or key order shows up in both places.
const std::string kEmptyReport =
    R"({"applied":0,"skipped":0,"failed":0,"pages_changed":[],"health_after":null,"messages":[]})";
// The health lists without outer braces and without rejected_blocks, so a case can close the
// object with that last list (accepted) or without it (refused).
const std::string kHealthLists =
    R"("dead_refs":[],"orphans":[],"duplicate_anchors":[],"ambiguous_links":[],"unanchored_pages":[],"flagged_blocks":[])";

// ---------------------------------------------------------------------------
// Reading the stored records

struct ReadCase {
    // Label that names the case in a failure message.
    const char* what;
    std::string text;
    // Whether the text must parse at all; the values that come out are checked in other tests.
    bool ok;
};

// Parses each text as T and compares only success or failure. The check does not stop the loop, so
// one wrong case does not hide the ones after it.
template <class T>
void check_reads(const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) {
        auto r = json::from_text<T>(c.text);
        // The error is read only when the parse failed, since a successful result has none to
        // read.
        EXPECT_EQ(r.has_value(), c.ok) << c.what << ": " << c.text << (r ? "" : " -> " + r.error().message);
    }
}

// A record may come as an object or as an array in field order. A missing plan field takes its
// default, but an explicit null does not count as missing. Unknown keys are skipped, while a known
// key given twice is refused. An operation has nine fields and the first five are required: an
// array of five passes, four lacks the payload and ten is one too many. Payload and result take
// any JSON value, so a null payload passes where an absent one fails.
TEST(WikiWorkflowRecords, PlanReads) {
    check_reads<w::WikiWorkflowPlan>({
        {"empty object", "{}", true},
        {"empty array", "[]", true},
        {"three elements", R"(["s",[],["w"]])", true},
        {"four elements", R"(["s",[],[],1])", false},
        {"operations null", R"({"operations":null})", false},
        {"summary null", R"({"summary":null})", false},
        {"unknown key skipped", R"({"later":{"x":[1]},"summary":"s"})", true},
        {"duplicate key", R"({"summary":"a","summary":"b"})", false},
        {"a string", R"("plan")", false},
        {"warning not a string", R"({"warnings":[1]})", false},
        {"operation without payload",
         R"({"operations":[{"id":"m","action":"manual","title":"T","description":"D"}]})", false},
        {"operation with null payload",
         R"({"operations":[{"id":"m","action":"manual","title":"T","description":"D","payload":null}]})", true},
        {"operation as five elements", R"({"operations":[["m","manual","T","D",{}]]})", true},
        {"operation as four elements", R"({"operations":[["m","manual","T","D"]]})", false},
        {"operation as ten elements", R"({"operations":[["m","manual","T","D",{},false,"pending",null,null,1]]})",
         false},
        {"status Applied", R"({"operations":[["m","manual","T","D",{},false,"Applied"]]})", false},
        {"status done", R"({"operations":[["m","manual","T","D",{},false,"done"]]})", false},
        {"status as object", R"({"operations":[["m","manual","T","D",{},false,{"applied":null}]]})", true},
        {"requires_confirmation as number", R"({"operations":[["m","manual","T","D",{},1]]})", false},
        {"requires_confirmation null", R"({"operations":[["m","manual","T","D",{},null]]})", false},
        {"error not text", R"({"operations":[["m","manual","T","D",{},false,"failed",null,5]]})", false},
        {"result any value", R"({"operations":[["m","manual","T","D",{},false,"applied",[1,{"a":2}],null]]})", true},
    });
}

// The counters are unsigned 64-bit integers: 18446744073709551615 fits and one more is refused.
// The number must also be written as an integer, so 1e2 fails although it equals 100. A null
// health_after means no health report, but once an object is given, a missing list makes the whole
// report fail. The array form runs applied, skipped, failed, pages_changed, health_after,
// messages.
TEST(WikiWorkflowRecords, ReportReads) {
    check_reads<w::WikiWorkflowReport>({
        {"empty object", "{}", true},
        {"empty array", "[]", true},
        {"applied 0", R"({"applied":0})", true},
        {"applied max", R"({"applied":18446744073709551615})", true},
        {"applied above max", R"({"applied":18446744073709551616})", false},
        {"applied -1", R"({"applied":-1})", false},
        {"applied 1.5", R"({"applied":1.5})", false},
        {"applied 1e2", R"({"applied":1e2})", false},
        {"applied null", R"({"applied":null})", false},
        {"pages_changed null", R"({"pages_changed":null})", false},
        {"health_after null", R"({"health_after":null})", true},
        {"health_after complete", R"({"health_after":{)" + kHealthLists + R"(,"rejected_blocks":[]}})", true},
        {"health_after lacks a list", R"({"health_after":{)" + kHealthLists + "}}", false},
        {"six elements", R"([1,0,2,["a.md"],null,["x"]])", true},
        {"seven elements", R"([1,0,2,[],null,[],0])", false},
    });
}

// Looks at the values behind the accepted short forms: the four optional fields of an operation
// become false, pending, absent and absent.
TEST(WikiWorkflowRecords, ShortOperationTakesDefaults) {
    auto plan = json::from_text<w::WikiWorkflowPlan>(
        R"({"operations":[{"id":"m","action":"manual","title":"T","description":"D","payload":{}}]})");
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    // Stops here on a wrong count, because the next line indexes the first element.
    ASSERT_EQ(plan->operations.size(), 1u);
    const auto& op = plan->operations[0];
    EXPECT_FALSE(op.requires_confirmation);
    EXPECT_EQ(op.status, w::WikiWorkflowStepStatus::Pending);
    EXPECT_FALSE(op.result.has_value());
    EXPECT_FALSE(op.error.has_value());
    EXPECT_EQ(op.payload, json::Value::object());

    // A status may also be an object whose single key is the status name, with null as its
    // content. It reads the same as the plain text "applied".
    auto obj = json::from_text<w::WikiWorkflowPlan>(R"({"operations":[["m","manual","T","D",{},false,{"applied":null}]]})");
    ASSERT_TRUE(obj.has_value());
    EXPECT_EQ(obj->operations[0].status, w::WikiWorkflowStepStatus::Applied);

    auto missing = json::from_text<w::WikiWorkflowPlan>(
        R"({"operations":[{"id":"m","action":"manual","title":"T","description":"D"}]})");
    ASSERT_FALSE(missing.has_value());
    // The message has to name the missing key, so that a reader of the error can tell which field
    // to look at.
    EXPECT_NE(missing.error().message.find("payload"), std::string::npos) << missing.error().message;
}

// A plan with one operation in each starting state: a pending one that has a payload and needs
// confirmation, and a manual one that is already skipped. The byte-exact tests spell out these
// values, so a change here means changing their expected texts too.
w::WikiWorkflowPlan sample_plan() {
    w::WikiWorkflowPlan p;
    // Angle brackets, two three-byte characters and one four-byte character, given as UTF-8 bytes.
    // The expected texts show them written as they are, without escapes.
    p.summary = "Repair <links> \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x99\x82";
    w::WikiWorkflowOperation a;
    a.id = "assign-anchors-a";
    a.action = "assign-anchors";
    a.title = "Anchor a";
    a.description = "Give anchors";
    a.payload = json::Value::object();
    a.payload["page"] = "a.md";
    a.requires_confirmation = true;
    p.operations.push_back(a);
    p.operations.push_back(wf::manual_operation("inspect", "Inspect", "Look at it"));
    p.warnings = {"dead refs left"};
    return p;
}

// Writing a record straight to text keeps the keys in field order, prints absent optionals as null
// and keeps empty lists as []. Compare the value form in the next test, which orders the keys
// differently.
TEST(WikiWorkflowRecords, CompactTextIsByteExact) {
    auto p = sample_plan();
    EXPECT_EQ(json::to_text(p),
              R"({"summary":"Repair <links> 中文 🙂","operations":[{"id":"assign-anchors-a","action":"assign-anchors",)"
              R"("title":"Anchor a","description":"Give anchors","payload":{"page":"a.md"},"requires_confirmation":true,)"
              R"("status":"pending","result":null,"error":null},{"id":"inspect","action":"manual","title":"Inspect",)"
              R"("description":"Look at it","payload":{},"requires_confirmation":false,"status":"skipped","result":null,)"
              R"("error":null}],"warnings":["dead refs left"]})");
    EXPECT_EQ(json::to_text(w::WikiWorkflowReport{}), kEmptyReport);

    w::WikiWorkflowTask t;
    t.id = "wiki-maintenance-x";
    t.kind = w::WikiWorkflowKind::Maintenance;
    t.status = w::WikiWorkflowStatus::AwaitingConfirmation;
    t.title = "Wiki maintenance";
    t.created_at = 100;
    t.updated_at = 200;
    EXPECT_EQ(json::to_text(t),
              R"({"id":"wiki-maintenance-x","kind":"maintenance","status":"awaiting_confirmation",)"
              R"("title":"Wiki maintenance","source_path":null,"source_page":null,"instructions":null,)"
              R"("auto_apply":false,"plan":{"summary":"","operations":[],"warnings":[]},"report":)" +
                  kEmptyReport + R"(,"error":null,"created_at":100,"updated_at":200})");

    // The task inside the view is compared with the task's own text, which the check above has
    // already pinned, so only the wrapper is new here.
    w::WikiWorkflowStatusView view{t, {}};
    EXPECT_EQ(json::to_text(view), R"({"task":)" + json::to_text(t) + R"(,"events":[]})");
    w::WikiWorkflowEvent e{7, "wiki-maintenance-x", w::WikiWorkflowStatus::Applying, "Workflow apply started",
                           std::nullopt, 300};
    EXPECT_EQ(json::to_text(e),
              R"({"id":7,"task_id":"wiki-maintenance-x","status":"applying","message":"Workflow apply started",)"
              R"("details":null,"created_at":300})");
}

// Going through json::Value sorts the keys at every level: the same operation that starts with
// "id" in the direct text starts with "action" here. Event details are stored in this form, so one
// plan has two valid texts depending on the path it took.
TEST(WikiWorkflowRecords, JsonValueFormListsKeysInByteOrder) {
    auto p = sample_plan();
    p.operations[0].status = w::WikiWorkflowStepStatus::Applied;
    json::Value result = json::Value::object();
    // Inserted as page, then assigned; the expected text lists assigned first, so insertion order
    // does not matter.
    result["page"] = "a.md";
    result["assigned"] = json::Value::array({"b-1", "b-2"});
    p.operations[0].result = result;
    // Drops the manual operation to keep the expected text short.
    p.operations.resize(1);
    EXPECT_EQ(json::to_text(json::to_value(p)),
              R"({"operations":[{"action":"assign-anchors","description":"Give anchors","error":null,)"
              R"("id":"assign-anchors-a","payload":{"page":"a.md"},"requires_confirmation":true,)"
              R"("result":{"assigned":["b-1","b-2"],"page":"a.md"},"status":"applied","title":"Anchor a"}],)"
              R"("summary":"Repair <links> 中文 🙂","warnings":["dead refs left"]})");
    EXPECT_EQ(json::to_text(json::to_value(w::WikiWorkflowReport{})),
              R"({"applied":0,"failed":0,"health_after":null,"messages":[],"pages_changed":[],"skipped":0})");
    w::FixDuplicateAnchorWorkflowResult fix{"b-x", 1, {"b-y"}, {"a.md"}};
    EXPECT_EQ(json::to_text(json::to_value(fix)), R"({"anchor":"b-x","changed":1,"new_ids":["b-y"],"pages":["a.md"]})");
}

// Only the second operation gets a result and an error, so both the filled and the absent state of
// these optionals go through the text and back.
TEST(WikiWorkflowRecords, RoundTripKeepsValuesAndOrder) {
    auto p = sample_plan();
    p.operations[1].result = json::parse(R"({"z":[1,2.5,"x"],"a":{"k":null}})").value();
    p.operations[1].error = "other: boom";
    auto back = json::from_text<w::WikiWorkflowPlan>(json::to_text(p));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, p);

    w::WikiWorkflowReport r;
    // The largest 64-bit value would not survive a detour through a double or a signed integer.
    r.applied = 18446744073709551615ull;
    r.failed = 2;
    r.pages_changed = {"a.md", "b/c.md"};
    // A default health report that is present differs from none at all. It must be written with
    // its full set of lists, because the reader refuses an object that lacks one.
    r.health_after = w::WikiHealthReport{};
    r.messages = {"Anchor a: other: x"};
    auto rb = json::from_text<w::WikiWorkflowReport>(json::to_text(r));
    ASSERT_TRUE(rb.has_value()) << rb.error().message;
    EXPECT_EQ(*rb, r);
}

// Each status has one spelling, shared by the parser, the text function and the JSON form, where
// it only gains quotes.
TEST(WikiWorkflowRecords, StatusTexts) {
    const std::vector<std::pair<std::string, w::WikiWorkflowStatus>> all = {
        {"importing", w::WikiWorkflowStatus::Importing},
        {"analyzing", w::WikiWorkflowStatus::Analyzing},
        {"planning", w::WikiWorkflowStatus::Planning},
        {"awaiting_confirmation", w::WikiWorkflowStatus::AwaitingConfirmation},
        {"applying", w::WikiWorkflowStatus::Applying},
        {"verifying", w::WikiWorkflowStatus::Verifying},
        {"completed", w::WikiWorkflowStatus::Completed},
        {"partial", w::WikiWorkflowStatus::Partial},
        {"failed", w::WikiWorkflowStatus::Failed},
        {"cancelled", w::WikiWorkflowStatus::Cancelled},
    };
    for (const auto& [text, s] : all) {
        EXPECT_EQ(w::parse_workflow_status(text), s) << text;
        EXPECT_EQ(w::workflow_status_text(s), text);
        EXPECT_EQ(json::to_text(s), "\"" + text + "\"");
    }
    // Matching is exact: a capital, a single l, a trailing space or a hyphen for the underscore
    // each give no status instead of a near match.
    for (const char* bad : {"Completed", "canceled", "", "applying ", "awaiting-confirmation"})
        EXPECT_FALSE(w::parse_workflow_status(bad).has_value()) << bad;
}

// A manual step starts as skipped, not as the pending default of other operations, and its payload
// is an empty object, not null.
TEST(WikiWorkflowRecords, ManualOperation) {
    auto op = wf::manual_operation("inspect-source", "Inspect", "Read the source");
    EXPECT_EQ(op.action, "manual");
    EXPECT_EQ(op.status, w::WikiWorkflowStepStatus::Skipped);
    EXPECT_FALSE(op.requires_confirmation);
    EXPECT_EQ(op.payload, json::Value::object());
    EXPECT_FALSE(op.result.has_value());
    EXPECT_FALSE(op.error.has_value());
}

// ---------------------------------------------------------------------------
// The store

class WikiWorkflowStore : public ::testing::Test {
protected:
    // Only the folder is made here; the index is opened by the first call to ix(), so a test can
    // decide when that happens.
    void SetUp() override {
        root_ = tarnel_testsupport::temp_folder("wiki-workflow-");
    }
    // The index is released before its folder is deleted, so the database files are not removed
    // under an open connection. The error code overload keeps a failed removal from throwing out
    // of the teardown.
    void TearDown() override {
        ix_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Opens the index on first use and keeps it until reopen() or the teardown. The check and the
    // assignment take no lock, so a test with threads must call this once before it starts them.
    // The returned reference must not be kept across reopen().
    w::WikiIndex& ix() {
        if (!ix_) {
            auto r = w::WikiIndex::open(root_);
            EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
            ix_ = *r;
        }
        return *ix_;
    }
    // Only drops the fixture's handle; the next ix() call opens the same folder again, so later
    // reads come from what was stored.
    void reopen() { ix_.reset(); }
    // Runs a statement directly on the connection, past the store's own functions. A failed
    // assertion leaves only this helper, and the calling test goes on.
    void sql(const std::string& s) {
        auto c = ix().connection();
        auto r = (*c)->exec(s);
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    // An unsaved ingest task in the planning state. The caller picks both times, because the list
    // order depends on them.
    w::WikiWorkflowTask task(const std::string& id, std::int64_t created, std::int64_t updated) {
        w::WikiWorkflowTask t;
        t.id = id;
        t.kind = w::WikiWorkflowKind::Ingest;
        t.status = w::WikiWorkflowStatus::Planning;
        t.title = "Ingest notes.md";
        t.source_path = "/tmp/notes.md";
        t.source_page = "sources/notes.md";
        t.created_at = created;
        t.updated_at = updated;
        return t;
    }
    void save(const w::WikiWorkflowTask& t) {
        auto r = wf::save_task(ix(), t);
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    // Returns an empty list after a failed query, with the failure already recorded, so the
    // caller's comparison stays valid.
    std::vector<std::string> listed_ids(std::uint32_t limit) {
        auto r = ix().workflow_list(limit);
        EXPECT_TRUE(r.has_value()) << r.error().display();
        std::vector<std::string> ids;
        if (r)
            for (auto& t : *r) ids.push_back(t.id);
        return ids;
    }
    // A row written behind the store's back, as another writer or damage
    // may leave it.
    void raw_row(const std::string& id, const std::string& kind, const std::string& status,
                 const std::string& plan_json, const std::string& report_json, std::int64_t updated = 50) {
        auto c = ix().connection();
        // Six values are bound in the order of the question marks; the title, auto_apply and the
        // creation time 1 are fixed in the statement.
        auto s = (*c)->prepare(
            "INSERT INTO wiki_workflow_tasks (id, kind, status, title, auto_apply, plan_json, report_json, created_at, "
            "updated_at) VALUES (?, ?, ?, 'T', 0, ?, ?, 1, ?)");
        ASSERT_TRUE(s.has_value());
        s->bind(1, id).bind(2, kind).bind(3, status).bind(4, plan_json).bind(5, report_json).bind(6, updated);
        ASSERT_TRUE(s->run().has_value());
    }

    // The folder must outlast the index that is open on it.
    fs::path root_;
    // Null while the index is closed, which is what makes ix() open it.
    std::shared_ptr<w::WikiIndex> ix_;
};

// Saves a task, logs events, changes the task, saves it again under the same id and then reads
// everything after a reopen. The second save must not disturb the two events logged before it.
TEST_F(WikiWorkflowStore, TaskAndEventsSurviveReopenAndResave) {
    auto t = task("wiki-ingest-1", 10, 10);
    t.plan = sample_plan();
    t.instructions = "keep it short";
    save(t);
    ASSERT_TRUE(wf::add_event(ix(), t.id, w::WikiWorkflowStatus::Planning, "Ingest workflow created", std::nullopt));
    ASSERT_TRUE(wf::add_event(ix(), t.id, w::WikiWorkflowStatus::AwaitingConfirmation, "Ingest plan ready",
                              json::to_value(t.plan)));
    // Saving again overwrites the row in place and keeps the log.
    t.status = w::WikiWorkflowStatus::Applying;
    t.plan.operations[0].status = w::WikiWorkflowStepStatus::Applied;
    t.report.applied = 1;
    t.report.pages_changed = {"a.md"};
    // Set in the first save and absent in the second, so the overwrite also has to clear a column,
    // which the NULL check below confirms.
    t.instructions.reset();
    t.updated_at = 20;
    save(t);
    ASSERT_TRUE(wf::add_event(ix(), t.id, w::WikiWorkflowStatus::Applying, "Workflow apply started", std::nullopt));
    reopen();

    auto back = ix().workflow_task(t.id);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    // Compares the whole task, so the row must give back the second version with nothing left over
    // from the first.
    EXPECT_EQ(*back, t);
    auto events = ix().workflow_events(t.id);
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(events->size(), 3u);
    EXPECT_EQ((*events)[0].message, "Ingest workflow created");
    EXPECT_FALSE((*events)[0].details.has_value());
    EXPECT_EQ((*events)[1].status, w::WikiWorkflowStatus::AwaitingConfirmation);
    ASSERT_TRUE((*events)[1].details.has_value());
    auto plan_back = json::from_value<w::WikiWorkflowPlan>(*(*events)[1].details);
    ASSERT_TRUE(plan_back.has_value());
    EXPECT_EQ(plan_back->operations.size(), 2u);
    EXPECT_EQ((*events)[2].message, "Workflow apply started");
    // Ids grow in the order of logging, which gives the log its order even when events carry the
    // same second.
    EXPECT_LT((*events)[0].id, (*events)[1].id);
    EXPECT_LT((*events)[1].id, (*events)[2].id);
    // The event takes its time from the clock in Unix seconds, not from the task, whose times here
    // are only 10 and 20.
    EXPECT_GT((*events)[0].created_at, 1700000000);

    // The stored columns hold the compact texts and NULL for absent texts.
    auto c = ix().connection();
    // Parameters are bound from 1 but result columns are read from 0, so text(0) is report_json.
    auto s = (*c)->prepare("SELECT report_json, instructions, auto_apply FROM wiki_workflow_tasks WHERE id = ?");
    s->bind(1, t.id);
    // A database error and a missing row both count as false here and stop the test before any
    // column is read.
    ASSERT_TRUE(s->step().value_or(false));
    EXPECT_EQ(s->text(0), R"({"applied":1,"skipped":0,"failed":0,"pages_changed":["a.md"],"health_after":null,)"
                          R"("messages":[]})");
    EXPECT_TRUE(s->is_null(1));
    EXPECT_EQ(s->int64(2), 0);
    auto d = (*c)->prepare("SELECT details_json FROM wiki_workflow_events WHERE message = 'Ingest plan ready'");
    ASSERT_TRUE(d->step().value_or(false));
    // The plan was logged as a JSON value, so its sorted text begins with operations, where the
    // plan_json column would begin with summary.
    EXPECT_EQ(d->text(0).rfind(R"({"operations":[{"action":"assign-anchors",)", 0), 0u) << d->text(0);
}

// An unknown id gives an error for the task but an empty list for its events, so an empty log
// alone does not prove that the task exists.
TEST_F(WikiWorkflowStore, UnknownTaskAndOrphanEvent) {
    auto r = ix().workflow_task("wiki-ingest-missing");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "other: wiki workflow task not found: wiki-ingest-missing");
    auto e = ix().workflow_events("wiki-ingest-missing");
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->empty());
    // The log belongs to a task: an event for no task is refused.
    auto add = wf::add_event(ix(), "wiki-ingest-missing", w::WikiWorkflowStatus::Planning, "x", std::nullopt);
    ASSERT_FALSE(add.has_value());
    EXPECT_EQ(add.error().kind, w::WikiError::Kind::Sqlite);
}

// Rows come newest update first, and equal update times are settled by the later creation time:
// tie-late (3) precedes tie-early (2), both updated at 9. The limit is held between 1 and 200, so
// 0 still returns one row.
TEST_F(WikiWorkflowStore, ListLimitsAndOrder) {
    save(task("old", 1, 5));
    save(task("tie-early", 2, 9));
    save(task("tie-late", 3, 9));
    save(task("newest", 4, 12));
    EXPECT_EQ(listed_ids(50), (std::vector<std::string>{"newest", "tie-late", "tie-early", "old"}));
    EXPECT_EQ(listed_ids(0), (std::vector<std::string>{"newest"}));
    EXPECT_EQ(listed_ids(2), (std::vector<std::string>{"newest", "tie-late"}));
    // With the four tasks above this makes 214 rows, enough to see the cap of 200 take effect.
    for (int i = 0; i < 210; ++i) save(task("bulk-" + std::to_string(i), 0, 0));
    EXPECT_EQ(listed_ids(1000).size(), 200u);
    // The largest 32-bit limit must be capped as well; turned into a signed -1 it would mean no
    // limit to SQLite.
    EXPECT_EQ(listed_ids(4294967295u).size(), 200u);
}

// Each column falls back on its own, so one damaged text does not lose the task. An unknown kind
// loads as maintenance, an unknown status as failed, and a plan or report that does not parse is
// replaced as a whole by an empty one. In ops-null the readable summary "s" is dropped along with
// the bad operations, while the report keeps applied 3. In report-bad-health the applied 1 is lost
// because the health object lacks its lists.
TEST_F(WikiWorkflowStore, RowsWithUnknownTextsLoadWithDefaults) {
    // Holds just the five required keys, so the row loads with one operation whose other fields
    // are defaults.
    const std::string op5 = R"({"id":"m","action":"manual","title":"T","description":"D","payload":{}})";
    struct Case {
        const char* id;
        std::string kind, status, plan, report;
        w::WikiWorkflowKind want_kind;
        w::WikiWorkflowStatus want_status;
        std::size_t want_ops;
        bool want_default_report;
    };
    const std::vector<Case> cases = {
        {"capital-kind", "Ingest", "planning", "{}", "{}", w::WikiWorkflowKind::Maintenance,
         w::WikiWorkflowStatus::Planning, 0, true},
        {"unknown-status", "ingest", "Done", "{}", "{}", w::WikiWorkflowKind::Ingest, w::WikiWorkflowStatus::Failed, 0,
         true},
        {"short-step", "ingest", "applying", R"({"operations":[)" + op5 + "]}", "{}", w::WikiWorkflowKind::Ingest,
         w::WikiWorkflowStatus::Applying, 1, true},
        {"ops-null", "maintenance", "partial", R"({"summary":"s","operations":null})", R"({"applied":3})",
         w::WikiWorkflowKind::Maintenance, w::WikiWorkflowStatus::Partial, 0, false},
        {"plan-not-json", "maintenance", "failed", "{not json", "[1,2,3]", w::WikiWorkflowKind::Maintenance,
         w::WikiWorkflowStatus::Failed, 0, false},
        {"report-not-json", "maintenance", "completed", "{}", "\xff\xfe", w::WikiWorkflowKind::Maintenance,
         w::WikiWorkflowStatus::Completed, 0, true},
        {"report-bad-health", "maintenance", "completed", "{}", R"({"applied":1,"health_after":{}})",
         w::WikiWorkflowKind::Maintenance, w::WikiWorkflowStatus::Completed, 0, true},
    };
    for (const auto& c : cases) raw_row(c.id, c.kind, c.status, c.plan, c.report);
    // Asks for the maximum, so the count shows that no damaged row was left out of the list.
    auto all = ix().workflow_list(200);
    ASSERT_TRUE(all.has_value()) << all.error().display();
    EXPECT_EQ(all->size(), cases.size());
    for (const auto& c : cases) {
        auto t = ix().workflow_task(c.id);
        ASSERT_TRUE(t.has_value()) << c.id;
        EXPECT_EQ(t->kind, c.want_kind) << c.id;
        EXPECT_EQ(t->status, c.want_status) << c.id;
        EXPECT_EQ(t->plan.operations.size(), c.want_ops) << c.id;
        // A plan that fell back must not keep its summary, which would show a half-read plan.
        if (c.want_ops == 0) EXPECT_TRUE(t->plan.summary.empty()) << c.id;
        EXPECT_EQ(t->report == w::WikiWorkflowReport{}, c.want_default_report) << c.id;
    }
    auto step = ix().workflow_task("short-step");
    EXPECT_EQ(step->plan.operations[0].status, w::WikiWorkflowStepStatus::Pending);
    EXPECT_EQ(ix().workflow_task("ops-null")->report.applied, 3u);
}

// Separates damage that is absorbed from damage that is reported. Cut-off details and an unknown
// status still give an event, without details and marked failed, whereas a wrongly typed time
// makes the task row unreadable.
TEST_F(WikiWorkflowStore, CorruptColumnsAndDetails) {
    save(task("good", 1, 1));
    ASSERT_TRUE(wf::add_event(ix(), "good", w::WikiWorkflowStatus::Planning, "ok", json::Value(1)));
    sql("INSERT INTO wiki_workflow_events (task_id, status, message, details_json, created_at) "
        "VALUES ('good', 'Weird', 'bad details', '{\"a\":', 5)");
    auto events = ix().workflow_events("good");
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ((*events)[0].details, json::Value(1));
    EXPECT_EQ((*events)[1].status, w::WikiWorkflowStatus::Failed);
    EXPECT_FALSE((*events)[1].details.has_value());

    // A creation time stored as text is no task row: loading it is "not found",
    // listing fails with the database error.
    sql("INSERT INTO wiki_workflow_tasks (id, kind, status, title, auto_apply, plan_json, report_json, created_at, "
        "updated_at) VALUES ('broken', 'ingest', 'planning', 'T', 0, '{}', '{}', 'soon', 2)");
    auto broken = ix().workflow_task("broken");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().display(), "other: wiki workflow task not found: broken");
    // One unreadable row fails the whole list, not just its own entry, yet loading the good task
    // by id still works.
    auto list = ix().workflow_list(50);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().kind, w::WikiError::Kind::Sqlite);
    EXPECT_TRUE(ix().workflow_task("good").has_value());
}

// Eight threads append 40 events each through one shared index while the main thread keeps saving
// the task, so 320 events must come out.
TEST_F(WikiWorkflowStore, ConcurrentEventAppends) {
    // Has to come before the threads: it opens the index, which ix() does without a lock, and it
    // creates the row that the events need.
    save(task("busy", 1, 1));
    constexpr int kThreads = 8;
    constexpr int kEach = 40;
    std::vector<std::thread> threads;
    // Atomic because all threads add to it; it is checked once, after they have joined.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                json::Value d = json::Value::object();
                d["thread"] = t;
                d["i"] = i;
                if (!wf::add_event(ix(), "busy", w::WikiWorkflowStatus::Applying, "step", d)) ++failures;
            }
        });
    // A writer of the task row at the same time keeps every event.
    for (int i = 0; i < 20; ++i) {
        auto t = task("busy", 1, 2 + i);
        t.status = w::WikiWorkflowStatus::Applying;
        save(t);
    }
    // Every thread must finish before the counts are read and before the fixture closes the index
    // they use.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto events = ix().workflow_events("busy");
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(events->size(), static_cast<std::size_t>(kThreads * kEach));
    // The list holds 320 events; if the set of (thread, i) pairs also reaches 320, none was lost
    // or stored twice.
    std::set<std::pair<int, int>> seen;
    // Starts at -1 so that a thread's first event, with i = 0, passes the greater-than check.
    std::vector<int> last(kThreads, -1);
    for (std::size_t k = 0; k < events->size(); ++k) {
        if (k > 0) EXPECT_LT((*events)[k - 1].id, (*events)[k].id);
        const auto& d = *(*events)[k].details;
        int th = d["thread"].get<int>(), i = d["i"].get<int>();
        seen.insert({th, i});
        // Each thread's own events stay in the order it logged them.
        EXPECT_GT(i, last[th]);
        last[th] = i;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace wiki_workflow_test

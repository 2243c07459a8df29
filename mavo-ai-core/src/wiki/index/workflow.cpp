/*
 * Stores workflow tasks and their event log in the index's SQLite database and reads them back.
 * Enum fields are kept as text, and the plan, report and event details as JSON, so saving turns
 * each into text and the row readers turn it back. Reads share one path: take the connection,
 * prepare, step, then build the struct through column helpers that check each SQLite type.
 * Database errors come back as WikiError values, and the WikiIndex methods at the end forward to
 * the free functions.
 */
#include "mavo_ai_core/wiki/index/workflow.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>

#include "mavo_ai_core/wiki/index/index.hpp"

namespace mavo_ai_core::wiki {

namespace json = mavo_base::json;

namespace {

// Indexed by the numeric value of WikiWorkflowStatus, so the order here must match the enum's.
// These words are also what the database stores: changing one makes rows already saved with it
// read back as Failed.
constexpr std::array<std::string_view, 10> kStatusTexts = {
    "importing", "analyzing", "planning", "awaiting_confirmation", "applying",
    "verifying", "completed", "partial",  "failed",                "cancelled"};

}  // namespace

// The lookup has no bounds check, so the value must be one of the ten statuses.
std::string_view workflow_status_text(WikiWorkflowStatus s) { return kStatusTexts[static_cast<std::size_t>(s)]; }

// The reverse lookup, by position: "planning" is found at 2 and becomes the status whose value is
// 2. The match is exact, case included, and other text gives nullopt, leaving the fallback to the
// caller.
std::optional<WikiWorkflowStatus> parse_workflow_status(std::string_view text) {
    for (std::size_t i = 0; i < kStatusTexts.size(); ++i)
        if (kStatusTexts[i] == text) return static_cast<WikiWorkflowStatus>(i);
    return std::nullopt;
}

std::string_view workflow_kind_text(WikiWorkflowKind k) {
    return k == WikiWorkflowKind::Ingest ? "ingest" : "maintenance";
}

namespace index::workflow {

namespace {

WikiError column_error(std::string_view col) {
    return WikiError::sqlite("column " + std::string(col) + " has an unexpected type");
}

// Finds a column by name. A missing one gives a negative index and fills err; otherwise err is
// left alone, so callers test the index and not err.
int column(const Stmt& s, std::string_view name, WikiError& err) {
    int i = s.column_index(name);
    if (i < 0) err = WikiError::sqlite("no such column: " + std::string(name));
    return i;
}

// Accepts nothing but a value stored as TEXT. SQLite could convert an integer on request, but here
// a number or NULL is an error naming the column.
std::expected<std::string, WikiError> text_col(const Stmt& s, std::string_view name) {
    WikiError err;
    int i = column(s, name, err);
    if (i < 0) return std::unexpected(err);
    if (s.column_type(i) != SQLITE_TEXT) return std::unexpected(column_error(name));
    return s.text(i);
}

// Like text_col, except that NULL is a valid answer and becomes an empty optional. An empty string
// stays a present value.
std::expected<std::optional<std::string>, WikiError> opt_text_col(const Stmt& s, std::string_view name) {
    WikiError err;
    int i = column(s, name, err);
    if (i < 0) return std::unexpected(err);
    if (s.column_type(i) == SQLITE_NULL) return std::optional<std::string>{};
    if (s.column_type(i) != SQLITE_TEXT) return std::unexpected(column_error(name));
    return std::optional<std::string>{s.text(i)};
}

std::expected<std::int64_t, WikiError> int_col(const Stmt& s, std::string_view name) {
    WikiError err;
    int i = column(s, name, err);
    if (i < 0) return std::unexpected(err);
    if (s.column_type(i) != SQLITE_INTEGER) return std::unexpected(column_error(name));
    return s.int64(i);
}

// Unwraps an expected into lhs, or returns its error from the enclosing function, so it fits only
// functions that return a std::expected with a WikiError error. The do/while makes it one
// statement, and the block keeps tmp_ local so that it can be used many times in a function.
#define TRY_ASSIGN(lhs, expr)                                       \
    do {                                                            \
        auto tmp_ = (expr);                                         \
        if (!tmp_) return std::unexpected(std::move(tmp_).error()); \
        lhs = std::move(*tmp_);                                     \
    } while (0)

// Absent values are written as NULL and not as "", which lets opt_text_col tell the two apart on
// reading.
void bind_opt(Stmt& s, int i, const std::optional<std::string>& v) {
    if (v)
        s.bind(i, *v);
    else
        s.bind_null(i);
}

}  // namespace

// Columns are fetched by name, so the order that SELECT * yields does not matter. A missing or
// wrongly typed column fails the whole row, while an unexpected value in a well-typed column falls
// back to a default.
std::expected<WikiWorkflowTask, WikiError> task_from_row(const Stmt& s) {
    WikiWorkflowTask t;
    std::string text;
    TRY_ASSIGN(t.id, text_col(s, "id"));
    TRY_ASSIGN(text, text_col(s, "kind"));
    // Any text other than "ingest" reads as Maintenance, without an error.
    t.kind = text == "ingest" ? WikiWorkflowKind::Ingest : WikiWorkflowKind::Maintenance;
    TRY_ASSIGN(text, text_col(s, "status"));
    // An unknown status reads as Failed, a state that resume accepts and cancel treats as
    // finished.
    t.status = parse_workflow_status(text).value_or(WikiWorkflowStatus::Failed);
    TRY_ASSIGN(t.title, text_col(s, "title"));
    TRY_ASSIGN(t.source_path, opt_text_col(s, "source_path"));
    TRY_ASSIGN(t.source_page, opt_text_col(s, "source_page"));
    TRY_ASSIGN(t.instructions, opt_text_col(s, "instructions"));
    std::int64_t auto_apply = 0;
    TRY_ASSIGN(auto_apply, int_col(s, "auto_apply"));
    t.auto_apply = auto_apply != 0;
    // Stored records that no longer read give way to empty ones: the task
    // itself stays listable and can be cancelled or re-planned.
    TRY_ASSIGN(text, text_col(s, "plan_json"));
    if (auto plan = json::from_text<WikiWorkflowPlan>(text)) t.plan = std::move(*plan);
    TRY_ASSIGN(text, text_col(s, "report_json"));
    if (auto report = json::from_text<WikiWorkflowReport>(text)) t.report = std::move(*report);
    TRY_ASSIGN(t.error, opt_text_col(s, "error"));
    TRY_ASSIGN(t.created_at, int_col(s, "created_at"));
    TRY_ASSIGN(t.updated_at, int_col(s, "updated_at"));
    return t;
}

std::expected<WikiWorkflowEvent, WikiError> event_from_row(const Stmt& s) {
    WikiWorkflowEvent e;
    TRY_ASSIGN(e.id, int_col(s, "id"));
    TRY_ASSIGN(e.task_id, text_col(s, "task_id"));
    std::string text;
    TRY_ASSIGN(text, text_col(s, "status"));
    e.status = parse_workflow_status(text).value_or(WikiWorkflowStatus::Failed);
    TRY_ASSIGN(e.message, text_col(s, "message"));
    std::optional<std::string> details;
    TRY_ASSIGN(details, opt_text_col(s, "details_json"));
    // NULL and text that does not parse both leave details empty; the event is still returned.
    if (details) {
        if (auto v = json::parse(*details)) e.details = std::move(*v);
    }
    TRY_ASSIGN(e.created_at, int_col(s, "created_at"));
    return e;
}

// Connection errors are passed on as they are. After that, a failed prepare or step, no matching
// row and a row that does not convert all give the same "not found" error with the id.
std::expected<WikiWorkflowTask, WikiError> load_task(WikiIndex& ix, const std::string& id) {
    auto conn = ix.connection();
    if (!conn) return std::unexpected(conn.error());
    auto not_found = [&] { return std::unexpected(WikiError::other("wiki workflow task not found: " + id)); };
    auto s = (*conn)->prepare("SELECT * FROM wiki_workflow_tasks WHERE id = ?");
    if (!s) return not_found();
    s->bind(1, id);
    auto row = s->step();
    if (!row || !*row) return not_found();
    auto t = task_from_row(*s);
    if (!t) return not_found();
    return t;
}

std::expected<void, WikiError> save_task(WikiIndex& ix, const WikiWorkflowTask& t) {
    auto conn = ix.connection();
    if (!conn) return std::unexpected(conn.error());
    // An upsert, not a replace: replacing deletes the row first, and the
    // events' foreign key would take the task's log with it.
    auto s = (*conn)->prepare(
        "INSERT INTO wiki_workflow_tasks (id, kind, status, title, source_path, source_page, instructions, "
        "auto_apply, plan_json, report_json, error, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, status = excluded.status, title = excluded.title, "
        "source_path = excluded.source_path, source_page = excluded.source_page, "
        "instructions = excluded.instructions, auto_apply = excluded.auto_apply, plan_json = excluded.plan_json, "
        "report_json = excluded.report_json, error = excluded.error, created_at = excluded.created_at, "
        "updated_at = excluded.updated_at");
    if (!s) return std::unexpected(s.error());
    // The bind numbers follow the column list of the INSERT, 1 for id up to 13 for updated_at, so
    // a new column means renumbering those after it. created_at is overwritten on conflict too, so
    // a caller must pass on the value it loaded.
    s->bind(1, t.id)
        .bind(2, workflow_kind_text(t.kind))
        .bind(3, workflow_status_text(t.status))
        .bind(4, t.title);
    bind_opt(*s, 5, t.source_path);
    bind_opt(*s, 6, t.source_page);
    bind_opt(*s, 7, t.instructions);
    s->bind(8, t.auto_apply).bind(9, json::to_text(t.plan)).bind(10, json::to_text(t.report));
    bind_opt(*s, 11, t.error);
    s->bind(12, t.created_at).bind(13, t.updated_at);
    return s->run();
}

std::expected<std::vector<WikiWorkflowTask>, WikiError> list_tasks(WikiIndex& ix, std::uint32_t limit) {
    // A limit of 0 becomes 1 and one of 500 becomes 200.
    limit = std::clamp<std::uint32_t>(limit, 1, 200);
    auto conn = ix.connection();
    if (!conn) return std::unexpected(conn.error());
    auto s = (*conn)->prepare("SELECT * FROM wiki_workflow_tasks ORDER BY updated_at DESC, created_at DESC LIMIT ?");
    if (!s) return std::unexpected(s.error());
    s->bind(1, limit);
    std::vector<WikiWorkflowTask> out;
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        // One row that does not convert fails the whole list; rows read before it are dropped.
        auto t = task_from_row(*s);
        if (!t) return std::unexpected(t.error());
        out.push_back(std::move(*t));
    }
    return out;
}

// The status is passed in and not read from the task's row, so the log keeps the state as it was
// at this moment. The id is left for the database to assign.
std::expected<void, WikiError> add_event(WikiIndex& ix, const std::string& task_id, WikiWorkflowStatus status,
                                         const std::string& message, const std::optional<json::Value>& details) {
    auto conn = ix.connection();
    if (!conn) return std::unexpected(conn.error());
    auto s = (*conn)->prepare(
        "INSERT INTO wiki_workflow_events (task_id, status, message, details_json, created_at)\n"
        "         VALUES (?, ?, ?, ?, ?)");
    if (!s) return std::unexpected(s.error());
    s->bind(1, task_id).bind(2, workflow_status_text(status)).bind(3, message);
    if (details)
        s->bind(4, json::to_text(*details));
    else
        s->bind_null(4);
    s->bind(5, now_secs());
    return s->run();
}

// Ordered by id and not by created_at, because events written in quick succession can carry the
// same time. A task without events, or an unknown task id, gives an empty list and no error.
std::expected<std::vector<WikiWorkflowEvent>, WikiError> list_events(WikiIndex& ix, const std::string& task_id) {
    auto conn = ix.connection();
    if (!conn) return std::unexpected(conn.error());
    auto s = (*conn)->prepare(
        "SELECT id, task_id, status, message, details_json, created_at\n"
        "         FROM wiki_workflow_events\n"
        "         WHERE task_id = ?\n"
        "         ORDER BY id");
    if (!s) return std::unexpected(s.error());
    s->bind(1, task_id);
    std::vector<WikiWorkflowEvent> out;
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto e = event_from_row(*s);
        if (!e) return std::unexpected(e.error());
        out.push_back(std::move(*e));
    }
    return out;
}

// Builds a step that is a note for a person. It starts as Skipped, so an apply run, which picks up
// Pending steps, passes it by and counts it in the report's skipped total.
WikiWorkflowOperation manual_operation(std::string id, std::string title, std::string description) {
    WikiWorkflowOperation op;
    op.id = std::move(id);
    op.action = "manual";
    op.title = std::move(title);
    op.description = std::move(description);
    op.payload = json::Value::object();
    op.requires_confirmation = false;
    op.status = WikiWorkflowStepStatus::Skipped;
    return op;
}

}  // namespace index::workflow

std::expected<WikiWorkflowTask, WikiError> WikiIndex::workflow_task(const std::string& id) {
    return index::workflow::load_task(*this, id);
}
std::expected<std::vector<WikiWorkflowTask>, WikiError> WikiIndex::workflow_list(std::uint32_t limit) {
    return index::workflow::list_tasks(*this, limit);
}
std::expected<std::vector<WikiWorkflowEvent>, WikiError> WikiIndex::workflow_events(const std::string& task_id) {
    return index::workflow::list_events(*this, task_id);
}

}  // namespace mavo_ai_core::wiki

/*
 * Drives both workflow starts through the same sequence: create the task on the blocking pool,
 * await the planner step if its conditions hold, then finish in after_planner. Index work is
 * packed into closures that on_pool runs with the process's index, while the model call is awaited
 * outside the pool. A failure to create the task, to record the fallback event or to apply ends
 * the road with an error text; a planner failure does not.
 */
#include "src/wiki/workflow_start.hpp"

#include "mavo_ai_core/wiki/import.hpp"
#include "mavo_ai_core/wiki/index/workflow_texts.hpp"
#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/runtime/executor.hpp"
#include "src/wiki/planner_step.hpp"

namespace mavo_agent_lib::wiki {

namespace core = mavo_ai_core::wiki;
namespace texts = mavo_ai_core::wiki::workflow_texts;
using core::WikiWorkflowTask;
using mavo_ai_core::wiki::imports::import_source_file;
using Value = mavo_base::json::Value;

namespace {

// The log target these lines have always been written under.
constexpr std::string_view kWikiWorkflowStartLog = "mavo_agent_lib::commands::wiki";

// Brings the core's WikiError down to the plain text that the roads return, leaving a success
// value as it is.
template <class T>
std::expected<T, std::string> text_error(std::expected<T, core::WikiError> r) {
    if (!r) return std::unexpected(r.error().display());
    return std::move(*r);
}

// A blocking step of a road on the blocking pool, with the process's index.
template <class F>
Task<std::expected<WikiWorkflowTask, std::string>> on_pool(F fn) {
    // The closure owns fn, and fn in turn should own what it uses, as it runs on another thread
    // while the coroutine is suspended. An index that cannot be had is returned as an error before
    // fn is called.
    auto body = [fn = std::move(fn)]() -> std::expected<WikiWorkflowTask, std::string> {
        auto ix = core::global_index();
        if (!ix) return std::unexpected(ix.error());
        return fn(**ix);
    };
    co_return co_await mavo_base::runtime::run_blocking(std::move(body));
}

// What follows the planner step of both roads: on a planner failure the
// warning and the fallback event (the deterministic plan stands), then the
// apply when asked.
Task<std::expected<WikiWorkflowTask, std::string>> after_planner(WikiWorkflowTask task, PlannerStepResult planned,
                                                                 std::string_view tag, std::string_view what,
                                                                 std::string_view fallback_event, bool auto_apply) {
    // The outer test asks whether a planner ran, the inner one whether it succeeded. An empty
    // `planned` matches neither branch, so the task passes through unchanged and no event is
    // written.
    if (planned && *planned) {
        task = std::move(**planned);
    } else if (planned) {
        const std::string error = planned->error();
        MAVO_LOG_WARN(kWikiWorkflowStartLog, "[{}] LLM {} planner failed for {}: {}", tag, what, task.id, error);
        // Captures copies of the id, status and task. The event is written under the status the
        // task already has, so falling back does not move the workflow on; the task is returned
        // only to fit on_pool's result type.
        auto record = [id = task.id, status = task.status, message = std::string(fallback_event), error,
                       task](core::WikiIndex& ix) -> std::expected<WikiWorkflowTask, std::string> {
            auto r = core::index::workflow::add_event(ix, id, status, message, Value{{"error", error}});
            if (!r) return std::unexpected(r.error().display());
            return task;
        };
        auto recorded = co_await on_pool(std::move(record));
        // Here the road stops even though the deterministic plan exists: a fallback that could not
        // be recorded is reported and nothing is applied.
        if (!recorded) co_return std::unexpected(recorded.error());
    }
    if (!auto_apply) co_return task;
    // Applies by id, so the index works from its stored task and not from the copy held here; the
    // caller then gets the task that the apply returns.
    auto apply = [id = task.id](core::WikiIndex& ix) { return text_error(ix.workflow_apply(id)); };
    co_return co_await on_pool(std::move(apply));
}

}  // namespace

Task<std::expected<WikiWorkflowTask, std::string>> start_ingest_workflow(std::optional<platform::AppHandle> app,
                                                                         std::string source_path,
                                                                         std::optional<std::string> instructions,
                                                                         bool auto_apply) {
    // Path and instructions are captured by copy, since the instructions are needed again for the
    // planner step after this closure has run.
    auto create = [source_path, instructions](core::WikiIndex& ix) -> std::expected<WikiWorkflowTask, std::string> {
        auto imported = import_source_file(ix, source_path);
        // A failed import returns before any workflow task has been created.
        if (!imported) return std::unexpected(imported.error());
        core::IngestWorkflowRequest req;
        req.source_path = source_path;
        // A repeated import of a file whose first import made no page names
        // its raw copy, no Markdown page: it then has no source page, as the
        // first time (the core reads the import's page the same way).
        if (imported->page_id && core::validate_page_path(*imported->page_id)) req.source_page = imported->page_id;
        req.title_hint = imported->title_guess;
        req.instructions = instructions;
        req.import = mavo_base::json::to_value(*imported);
        // Kept false whatever the caller asked for: the apply has to wait for the planner step,
        // and after_planner does it from the caller's own flag. Passing true here would ask the
        // core to apply before the model's plan exists.
        req.auto_apply = false;
        return text_error(ix.start_ingest_workflow(req));
    };
    auto created = co_await on_pool(std::move(create));
    if (!created) co_return std::unexpected(created.error());
    PlannerStepResult planned;
    // For example, an import without a valid Markdown page leaves source_page empty, so `planned`
    // stays empty and the deterministic plan goes straight to after_planner.
    if (app && created->source_page) {
        // The step gets a copy of the task, because the original is what after_planner falls back
        // on if the planner fails.
        auto step = ingest_planner_step(app, *created, instructions);
        planned = co_await std::move(step);
    }
    auto rest = after_planner(std::move(*created), std::move(planned), "wiki_ingest_start", "ingest",
                              texts::kEvLlmIngestPlanFailed, auto_apply);
    co_return co_await std::move(rest);
}

Task<std::expected<WikiWorkflowTask, std::string>> start_maintenance_workflow(std::optional<platform::AppHandle> app,
                                                                              std::optional<std::string> instructions,
                                                                              bool auto_apply, bool full_reindex) {
    // Unlike ingest there is no import and no source page, so the request carries only the
    // instructions and the re-index choice.
    auto create = [instructions, full_reindex](core::WikiIndex& ix) {
        core::MaintenanceWorkflowRequest req;
        req.instructions = instructions;
        // Held back for the same reason as in the ingest road: the planner may still replace the
        // plan.
        req.auto_apply = false;
        req.full_reindex = full_reindex;
        return text_error(ix.start_maintenance_workflow(req));
    };
    auto created = co_await on_pool(std::move(create));
    if (!created) co_return std::unexpected(created.error());
    PlannerStepResult planned;
    // The application handle is the only condition here; without it the deterministic plan is used
    // and no fallback event is written.
    if (app) {
        auto step = maintenance_planner_step(app, *created, instructions);
        planned = co_await std::move(step);
    }
    // The created task is moved only now, after the planner step has finished with its copy.
    auto rest = after_planner(std::move(*created), std::move(planned), "wiki_maintenance_start", "maintenance",
                              texts::kEvLlmMaintenancePlanFailed, auto_apply);
    co_return co_await std::move(rest);
}

}  // namespace mavo_agent_lib::wiki

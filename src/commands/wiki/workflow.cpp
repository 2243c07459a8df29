/*
 * Connects the workflow commands to the operations that do the work, and turns their outcomes into
 * JSON or an error text. There are two paths. Commands on stored tasks and the anchor repair
 * block, so they go through on_index to the blocking pool. The start commands instead await a
 * coroutine that is given the application handle, and task_answer converts the task it yields.
 */
#include "src/commands/wiki/workflow.hpp"

#include "src/commands/wiki/wiki.hpp"

namespace mavo_agent_lib::commands::wiki {

namespace core = mavo_ai_core::wiki;
using core::WikiWorkflowTask;

Task<std::expected<Value, std::string>> wiki_workflow_list(CommandContext, std::optional<std::uint32_t> limit) {
    auto f = [n = limit.value_or(50)](core::WikiIndex& ix) { return answer(ix.workflow_list(n)); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_workflow_status(CommandContext, std::string task_id) {
    // The operation's error is already text, so the result is unpacked here instead of through
    // answer, which takes a WikiError.
    auto f = [task_id](core::WikiIndex& ix) -> std::expected<Value, std::string> {
        auto r = workflow_status(ix, task_id);
        if (!r) return std::unexpected(r.error());
        return mavo_base::json::to_value(*r);
    };
    co_return co_await on_index(std::move(f));
}

namespace {

// The shared body of apply, cancel and resume: op is called on the blocking pool with the index
// and the task id. It must return an expected whose error converts to a string and whose value
// converts to JSON. Op is deduced from the function's address, so an operation passed in this way
// cannot be an overloaded name.
template <class Op>
Task<std::expected<Value, std::string>> task_command(std::string task_id, Op op) {
    auto f = [task_id, op](core::WikiIndex& ix) -> std::expected<Value, std::string> {
        auto r = op(ix, task_id);
        if (!r) return std::unexpected(r.error());
        return mavo_base::json::to_value(*r);
    };
    co_return co_await on_index(std::move(f));
}

// Takes the finished result, not the coroutine, so each start command awaits first and converts
// afterwards.
std::expected<Value, std::string> task_answer(std::expected<WikiWorkflowTask, std::string> r) {
    if (!r) return std::unexpected(r.error());
    return mavo_base::json::to_value(*r);
}

}  // namespace

Task<std::expected<Value, std::string>> wiki_workflow_apply(CommandContext, std::string task_id) {
    auto t = task_command(std::move(task_id), &workflow_apply);
    co_return co_await std::move(t);
}

Task<std::expected<Value, std::string>> wiki_workflow_cancel(CommandContext, std::string task_id) {
    auto t = task_command(std::move(task_id), &workflow_cancel);
    co_return co_await std::move(t);
}

Task<std::expected<Value, std::string>> wiki_workflow_resume(CommandContext, std::string task_id) {
    auto t = task_command(std::move(task_id), &workflow_resume);
    co_return co_await std::move(t);
}

// Does not go through on_index: the start coroutine is awaited directly and gets the arguments by
// move. Unless auto_apply is given as true, it is passed as false.
Task<std::expected<Value, std::string>> wiki_ingest_start(CommandContext ctx, std::string source_path,
                                                          std::optional<std::string> instructions,
                                                          std::optional<bool> auto_apply) {
    auto road = start_ingest_workflow(ctx.app, std::move(source_path), std::move(instructions),
                                      auto_apply.value_or(false));
    co_return task_answer(co_await std::move(road));
}

// The short form of wiki_ingest_start: the same call with no instructions and auto_apply off, so
// both give the same kind of answer.
Task<std::expected<Value, std::string>> wiki_ingest(CommandContext ctx, std::string source_path) {
    auto road = start_ingest_workflow(ctx.app, std::move(source_path), std::nullopt, false);
    co_return task_answer(co_await std::move(road));
}

// Both switches count as off when absent, so a full re-index has to be asked for explicitly.
Task<std::expected<Value, std::string>> wiki_maintenance_start(CommandContext ctx,
                                                               std::optional<std::string> instructions,
                                                               std::optional<bool> auto_apply,
                                                               std::optional<bool> full_reindex) {
    auto road = start_maintenance_workflow(ctx.app, std::move(instructions), auto_apply.value_or(false),
                                           full_reindex.value_or(false));
    co_return task_answer(co_await std::move(road));
}

// The anchor is passed on unchecked, and a failed repair comes back as the operation's own error
// text.
Task<std::expected<Value, std::string>> wiki_fix_duplicate_anchor(CommandContext, std::string anchor) {
    auto f = [anchor](core::WikiIndex& ix) -> std::expected<Value, std::string> {
        auto r = fix_duplicate_anchor(ix, anchor);
        if (!r) return std::unexpected(r.error());
        return mavo_base::json::to_value(*r);
    };
    co_return co_await on_index(std::move(f));
}

}  // namespace mavo_agent_lib::commands::wiki

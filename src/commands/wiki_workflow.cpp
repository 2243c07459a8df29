/*
 * Serves the stored-task listing: a callable holding the limit goes to on_index, which supplies
 * the index, and answer shapes what the query returns.
 */
#include "src/commands/wiki_workflow.hpp"

#include "mavo_ai_core/wiki/index/index.hpp"
#include "src/commands/wiki.hpp"

namespace mavo_agent_lib::commands::wiki {

namespace core = mavo_ai_core::wiki;

Task<std::expected<Value, std::string>> wiki_workflow_list(CommandContext, std::optional<std::uint32_t> limit) {
    auto f = [n = limit.value_or(50)](core::WikiIndex& ix) { return answer(ix.workflow_list(n)); };
    co_return co_await on_index(std::move(f));
}

}  // namespace mavo_agent_lib::commands::wiki

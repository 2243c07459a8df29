#pragma once
// The wiki's workflow commands: stored ingest and maintenance tasks.

#include "src/lib/dispatcher.hpp"

#include <cstdint>
#include <expected>
#include <optional>

namespace mavo_agent_lib::commands::wiki {

// The stored tasks, most recently updated first; `limit` 50 when not given
// (the index bounds it to 1..200).
Task<std::expected<Value, std::string>> wiki_workflow_list(CommandContext ctx, std::optional<std::uint32_t> limit);

}  // namespace mavo_agent_lib::commands::wiki

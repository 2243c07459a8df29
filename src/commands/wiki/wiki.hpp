#pragma once
// The wiki's reading commands and the pieces every wiki command shares: the
// page-path check, reading a page's raw text and the start-up scan.

#include "src/commands/command.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_ai_core/wiki/operations.hpp"
#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_base/runtime/executor.hpp"

namespace mavo_agent_lib::commands::wiki {

// Index work blocks; it runs on the blocking pool, never on a worker.
template <class F>
Task<std::expected<Value, std::string>> on_index(F fn) {
    auto body = [fn = std::move(fn)]() -> std::expected<Value, std::string> {
        auto ix = mavo_ai_core::wiki::global_index();
        if (!ix) return std::unexpected(ix.error());
        return fn(**ix);
    };
    co_return co_await mavo_base::runtime::run_blocking(std::move(body));
}

// A result as its JSON value, a wiki error as its display text.
template <class T>
std::expected<Value, std::string> answer(std::expected<T, mavo_ai_core::wiki::WikiError> r) {
    if (!r) return std::unexpected(r.error().display());
    if constexpr (std::is_void_v<T>)
        return Value(nullptr);
    else
        return mavo_base::json::to_value(*r);
}

// The page-path check and the metadata backup file, shared with the agent's
// tool (mavo_ai_core/wiki/operations.hpp).
using mavo_ai_core::wiki::operations::export_metadata;
using mavo_ai_core::wiki::operations::import_metadata;
using mavo_ai_core::wiki::operations::kMetadataBackupName;
using mavo_ai_core::wiki::operations::resolve_metadata_path;
using mavo_ai_core::wiki::operations::validate_page_path;
// The page file's whole text: "Failed to read {}: {}" on failure.
using mavo_ai_core::wiki::read_page_text;

using mavo_ai_core::wiki::MetadataExportResult;

Task<std::expected<std::string, std::string>> wiki_root(CommandContext ctx);
Task<std::expected<Value, std::string>> wiki_list(CommandContext ctx, std::string path);
Task<std::expected<Value, std::string>> wiki_list_pages(CommandContext ctx);
// How far the running scan or full re-index is ({running, phase, done, total}).
Task<std::expected<Value, std::string>> wiki_index_progress(CommandContext ctx);
Task<std::expected<Value, std::string>> wiki_get_page(CommandContext ctx, std::string page);
Task<std::expected<Value, std::string>> wiki_outline(CommandContext ctx, std::string page);
Task<std::expected<Value, std::string>> wiki_get_block(CommandContext ctx, std::string id,
                                                       std::optional<bool> include_subtree);
Task<std::expected<std::string, std::string>> wiki_read(CommandContext ctx, std::string page);

// The body of the start-up thread: the incremental scan of the process-wide
// index; a failure is one warning.
void wiki_startup_sync();

}  // namespace mavo_agent_lib::commands::wiki

#pragma once
// The wiki's reading commands and the pieces every wiki command shares: the
// page-path check, reading a page's raw text and the start-up scan.

#include "src/lib/dispatcher.hpp"

#include <expected>
#include <optional>
#include <string>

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

// "other: invalid page path: {}" / "other: page must be a markdown file: {}".
std::expected<void, std::string> validate_page_path(const std::string& page);
// The page file's whole text: "Failed to read {}: {}" on failure.
std::expected<std::string, std::string> read_page_text(const std::string& page);

Task<std::expected<std::string, std::string>> wiki_root(CommandContext ctx);
Task<std::expected<Value, std::string>> wiki_list(CommandContext ctx, std::string path);
Task<std::expected<Value, std::string>> wiki_list_pages(CommandContext ctx);
Task<std::expected<Value, std::string>> wiki_get_page(CommandContext ctx, std::string page);
Task<std::expected<Value, std::string>> wiki_outline(CommandContext ctx, std::string page);
Task<std::expected<Value, std::string>> wiki_get_block(CommandContext ctx, std::string id,
                                                       std::optional<bool> include_subtree);
Task<std::expected<std::string, std::string>> wiki_read(CommandContext ctx, std::string page);

// The body of the start-up thread: the incremental scan of the process-wide
// index; a failure is one warning.
void wiki_startup_sync();

}  // namespace mavo_agent_lib::commands::wiki

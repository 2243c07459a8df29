/*
 * Offers each change to the wiki as a coroutine that ends in a JSON value or an error text, so a
 * caller handles all of them alike. Arguments are taken by value because a coroutine can outlive
 * the call that started it, and a reference could dangle once it suspends. The library steps named
 * at the end are brought into this namespace, so the commands call them unqualified.
 */
#pragma once
// The wiki commands that change pages: whole-page writes, block writes,
// updates, moves and deletes, properties, metadata, anchors, page rename
// and delete, reference rewrites, the daily note and the re-index.

#include "src/commands/wiki/wiki.hpp"

#include "mavo_ai_core/wiki/edit.hpp"
#include "mavo_ai_core/wiki/index/index.hpp"

namespace mavo_agent_lib::commands::wiki {

namespace core = mavo_ai_core::wiki;

// Gives the same result as wiki_replace_page for the same arguments.
Task<std::expected<Value, std::string>> wiki_write(CommandContext ctx, std::string page, std::string content,
                                                   std::optional<std::string> expected_hash);
Task<std::expected<Value, std::string>> wiki_replace_page(CommandContext ctx, std::string page, std::string content,
                                                          std::optional<std::string> expected_hash);
Task<std::expected<Value, std::string>> wiki_set_property(CommandContext ctx, std::string block_id, std::string key,
                                                          std::optional<std::string> value);
// The op carries its own page, and a page path that fails validate_page_path is refused before the
// index is opened.
Task<std::expected<Value, std::string>> wiki_write_block(CommandContext ctx, core::WriteBlockOp op);
Task<std::expected<Value, std::string>> wiki_update_block(CommandContext ctx, core::UpdateBlockOp op);
Task<std::expected<Value, std::string>> wiki_move_block(CommandContext ctx, core::MoveBlockOp op);
Task<std::expected<Value, std::string>> wiki_delete_block(CommandContext ctx, core::DeleteBlockOp op);
Task<std::expected<Value, std::string>> wiki_set_block_meta(CommandContext ctx, std::string block_id,
                                                            core::BlockMetaUpdate update);
Task<std::expected<Value, std::string>> wiki_assign_anchors(CommandContext ctx, std::string page);
Task<std::expected<Value, std::string>> wiki_rename_page(CommandContext ctx, std::string from, std::string to);
Task<std::expected<Value, std::string>> wiki_delete_page(CommandContext ctx, std::string page);
// On success the JSON value is what the library's rewrite_ref returned, with no object around it.
Task<std::expected<Value, std::string>> wiki_rewrite_ref(CommandContext ctx, std::string from, std::string to);
Task<std::expected<Value, std::string>> wiki_new_daily(CommandContext ctx, std::optional<std::string> content);
// Leaving out full asks for a scan, not a full re-index.
Task<std::expected<Value, std::string>> wiki_reindex(CommandContext ctx, std::optional<bool> full);

// The steps shared with the agent's tool (mavo_ai_core/wiki/operations.hpp).
using mavo_ai_core::wiki::operations::daily_page_id;
using mavo_ai_core::wiki::operations::new_daily;
using mavo_ai_core::wiki::operations::replace_page;
using mavo_ai_core::wiki::operations::rewrite_ref;

}  // namespace mavo_agent_lib::commands::wiki

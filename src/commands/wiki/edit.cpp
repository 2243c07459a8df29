/*
 * Carries each wiki change from a command to the shared index. A command packs its arguments into
 * a lambda that owns them and hands it to on_index, which opens the index on the blocking pool and
 * runs the lambda there; if the index cannot be opened, the lambda never runs and that error is
 * the reply. The change itself is made by the wiki library, and its result comes back as a JSON
 * value or an error text. Commands that check a page path do so before on_index, so a refused path
 * costs no pool work.
 */
#include "src/commands/wiki/edit.hpp"

#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "mavo_ai_core/wiki/index/writeback.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_agent_lib::commands::wiki {

namespace fs = std::filesystem;
namespace wb = mavo_ai_core::wiki::writeback;

// The result of replace_page goes back without answer(), so it must already convert to a JSON
// value or an error text. An absent expected_hash is passed on as absent, not turned into an empty
// string.
Task<std::expected<Value, std::string>> wiki_replace_page(CommandContext, std::string page, std::string content,
                                                          std::optional<std::string> expected_hash) {
    if (auto r = validate_page_path(page); !r) co_return std::unexpected(r.error());
    auto f = [page, content = std::move(content), expected_hash](core::WikiIndex& ix) {
        return replace_page(ix, page, content, expected_hash);
    };
    co_return co_await on_index(std::move(f));
}

// A second command name for wiki_replace_page: the path check and the handling of expected_hash
// happen there, so a change to either holds for both commands.
Task<std::expected<Value, std::string>> wiki_write(CommandContext ctx, std::string page, std::string content,
                                                   std::optional<std::string> expected_hash) {
    co_return co_await wiki_replace_page(std::move(ctx), std::move(page), std::move(content), std::move(expected_hash));
}

Task<std::expected<Value, std::string>> wiki_set_property(CommandContext, std::string block_id, std::string key,
                                                          std::optional<std::string> value) {
    // The lambda runs later and on another thread, so it holds its own copies; capturing by
    // reference would tie it to this coroutine's frame. An absent value reaches set_property as
    // absent, which keeps it distinct from an empty string.
    auto f = [block_id, key, value](core::WikiIndex& ix) { return answer(wb::set_property(ix, block_id, key, value)); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_write_block(CommandContext, core::WriteBlockOp op) {
    // The check has to come first: the next step moves op into the lambda, and op.page must not be
    // read here after that.
    if (auto r = validate_page_path(op.page); !r) co_return std::unexpected(r.error());
    auto f = [op = std::move(op)](core::WikiIndex& ix) { return answer(wb::write_block(ix, op)); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_update_block(CommandContext, core::UpdateBlockOp op) {
    auto f = [op = std::move(op)](core::WikiIndex& ix) { return answer(wb::update_block(ix, op)); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_move_block(CommandContext, core::MoveBlockOp op) {
    auto f = [op = std::move(op)](core::WikiIndex& ix) { return answer(wb::move_block(ix, op)); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_delete_block(CommandContext, core::DeleteBlockOp op) {
    auto f = [op = std::move(op)](core::WikiIndex& ix) { return answer(wb::delete_block(ix, op)); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_set_block_meta(CommandContext, std::string block_id,
                                                            core::BlockMetaUpdate update) {
    // Block metadata goes through the library's metadata functions, not through writeback like the
    // other block commands, but its wiki error becomes display text in the same way.
    auto f = [block_id, update = std::move(update)](core::WikiIndex& ix) {
        return answer(mavo_ai_core::wiki::metadata::set_block_meta(ix, block_id, update));
    };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_assign_anchors(CommandContext, std::string page) {
    if (auto r = validate_page_path(page); !r) co_return std::unexpected(r.error());
    auto f = [page](core::WikiIndex& ix) { return answer(wb::assign_anchors(ix, page)); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_rename_page(CommandContext, std::string from, std::string to) {
    // Both arguments are plain strings, so swapping them would still compile; the order is the old
    // page first, then the new one.
    auto f = [from, to](core::WikiIndex& ix) { return answer(wb::rename_page(ix, from, to)); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_delete_page(CommandContext, std::string page) {
    auto f = [page](core::WikiIndex& ix) { return answer(wb::delete_page(ix, page)); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_rewrite_ref(CommandContext, std::string from, std::string to) {
    auto f = [from, to](core::WikiIndex& ix) -> std::expected<Value, std::string> {
        // The error here goes on as it stands, whereas answer() takes a WikiError and calls
        // display() on it. That is why the result is unpacked by hand.
        auto n = rewrite_ref(ix, from, to);
        if (!n) return std::unexpected(n.error());
        return Value(*n);
    };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_new_daily(CommandContext, std::optional<std::string> content) {
    // With no content given, new_daily receives the empty optional and decides itself what the
    // page holds. On success the reply is the page value it returned.
    auto f = [content](core::WikiIndex& ix) -> std::expected<Value, std::string> {
        auto page = new_daily(ix, content);
        if (!page) return std::unexpected(page.error());
        return Value(*page);
    };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_reindex(CommandContext, std::optional<bool> full) {
    // An absent flag counts as false: no value or false runs scan(), and only an explicit true
    // runs reindex_full(). Both calls must return the same kind of result, since one answer()
    // wraps whichever was chosen.
    auto f = [full = full.value_or(false)](core::WikiIndex& ix) { return answer(full ? ix.reindex_full() : ix.scan()); };
    co_return co_await on_index(std::move(f));
}

}  // namespace mavo_agent_lib::commands::wiki

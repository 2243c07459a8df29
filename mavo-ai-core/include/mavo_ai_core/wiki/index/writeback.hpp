#pragma once

// Every change the wiki makes to a page goes through its Markdown file: read,
// changed as text, written beside and renamed into place, then indexed
// again. Writers of one page are serialised by a per-page lock held across
// the read, the hash check, the write and the re-index.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mavo_ai_core/wiki/ast.hpp"
#include "mavo_ai_core/wiki/edit.hpp"
#include "mavo_ai_core/wiki/error.hpp"
#include "mavo_ai_core/wiki/index/index.hpp"

namespace mavo_ai_core::wiki::writeback {

inline constexpr std::size_t kToEnd = std::numeric_limits<std::size_t>::max();

struct RenderResult {
    std::string text;
    std::vector<std::string> own_ids;
    std::vector<std::vector<std::string>> child_ids;
};

struct CommitResult {
    std::string diff;
    bool changed = false;
};

// Holds the lock of one page (recursive: a holder may call any writer of
// the same page). Released when it goes out of scope.
class PageLock {
public:
    struct Entry;
    PageLock() = default;
    PageLock(PageLock&&) noexcept;
    PageLock& operator=(PageLock&&) noexcept;
    ~PageLock();

private:
    friend PageLock lock_page(const WikiIndex& ix, std::string_view page_id);
    std::string key_;
    Entry* entry_ = nullptr;
};
PageLock lock_page(const WikiIndex& ix, std::string_view page_id);

// Lines split at line feeds, a carriage return before one dropped; a final
// line feed makes no empty last line.
std::vector<std::string> split_lines(std::string_view text);

RenderResult render_block(const std::string& id, const WriteBlockOp& op, std::size_t indent);
// (first line index, exclusive end or kToEnd).
std::expected<std::pair<std::size_t, std::size_t>, WikiError> block_line_range(
    const std::vector<ast::ParsedBlock>& blocks, std::string_view id, bool include_children);
std::size_t indent_width(std::string_view line);
std::string leading_whitespace(std::string_view line);
std::expected<void, WikiError> check_expected_hash(std::string_view page_id, std::string_view text,
                                                   const std::optional<std::string>& expected);
std::string unified_diff(std::string_view before, std::string_view after);
// Writes `text` beside `path` and renames it into place (an existing file
// keeps its mode, a new one gets the user's umask), under the lock of its
// folder, whatever the file held: for files made whole again (an export, an
// extracted document's page), not for a change of what is there. With
// `root` (the wiki's), the file is written only inside it, through its
// folder's handle: a link swapped in on the way leads nowhere else.
std::expected<void, WikiError> replace_file(const std::filesystem::path& path, std::string_view text,
                                            const std::filesystem::path& root = {});
// What a change makes of a file's text (none: no file): the new text,
// nullopt to leave it as it is, or a refusal.
using FileChangeResult = std::expected<std::optional<std::string>, std::string>;
using FileChange = std::function<FileChangeResult(std::optional<std::string_view> current)>;
// Changes a file of the wiki the one way a user's file is changed
// (mavo_base's update_user_file): `change` runs on its text as it stands
// under the lock of its folder, again on a fresh read should an outside
// program save it meanwhile, so no such save is undone. A file that is not
// UTF-8 text is refused. True when it was written. `root` as for
// replace_file.
std::expected<bool, WikiError> change_file(const std::filesystem::path& path, const FileChange& change,
                                           const std::filesystem::path& root = {});
// Makes a page's new text from its current one (none: no file yet).
using Remake = std::function<std::expected<std::string, WikiError>(const std::optional<std::string>& current)>;
// Writes `remake(before)` over the page file and brings the index in line:
// the two change together or neither does (a failed index update puts the
// file back). When the file no longer holds `before` just before it is
// replaced (another program saved it meanwhile), the new text is made again
// from what it holds now, so that edit is never lost.
std::expected<CommitResult, WikiError> commit_page_change(WikiIndex& ix, const std::filesystem::path& file,
                                                          std::optional<std::string> before, const Remake& remake,
                                                          bool dry_run);
// Replaces a page's whole text (creating the page when missing), guarded as
// commit_page_change is. With `expected_hash` (not blank), only while the
// file's text has that hash, checked again just before the rename: else
// Other "content hash mismatch ..." (or "page not found: {id}" when there
// is no file), and nothing is written.
std::expected<void, WikiError> write_page(WikiIndex& ix, const std::string& page_id, std::string_view text,
                                          const std::optional<std::string>& expected_hash = std::nullopt);
// As write_page for a page that must not exist yet: the file appears whole
// and only if nothing (another program's file included) took its name first;
// else Other "page already exists: {id}".
std::expected<void, WikiError> create_page(WikiIndex& ix, const std::string& page_id, std::string_view text);
// The page's file under the root, once the id passes the page-path rule and
// the path, folder links followed, stays under the real root.
std::expected<std::filesystem::path, WikiError> page_file(const WikiIndex& ix, std::string_view page_id);
std::filesystem::path assets_dir(const std::filesystem::path& root, std::string_view page_id);

// Block operations.
std::expected<WriteBlockResult, WikiError> write_block(WikiIndex& ix, const WriteBlockOp& op);
// The page text write_block makes of `text` (no file, index or hash is
// touched): the new text and the rendered block with its ids.
struct PlannedWrite {
    std::string text;
    RenderResult rendered;
};
std::expected<PlannedWrite, WikiError> plan_write(const std::string& text, const WriteBlockOp& op,
                                                  const std::string& new_id);
std::expected<BlockChangeResult, WikiError> update_block(WikiIndex& ix, const UpdateBlockOp& op);
std::expected<BlockChangeResult, WikiError> move_block(WikiIndex& ix, const MoveBlockOp& op);
std::expected<BlockChangeResult, WikiError> delete_block(WikiIndex& ix, const DeleteBlockOp& op);

// Properties and anchors.
std::expected<void, WikiError> set_property(WikiIndex& ix, const std::string& block_id, std::string_view key,
                                            const std::optional<std::string>& value);
std::expected<std::vector<std::string>, WikiError> assign_anchors(WikiIndex& ix, const std::string& page_id);

// Pages and references.
// rewrite_block_refs, then rewrite_page_links, with the same two texts: the
// sum of their counts. When a page cannot be rewritten, the pages already
// rewritten are put back and the error is returned.
std::expected<std::uint64_t, WikiError> rewrite_references(WikiIndex& ix, const std::string& from,
                                                           const std::string& to);
std::expected<DeletePageResult, WikiError> delete_page(WikiIndex& ix, const std::string& page_id);
std::expected<RenamePageResult, WikiError> rename_page(WikiIndex& ix, const std::string& from, const std::string& to);
// Finishes the renames a stopped process left half done (their links still
// naming the old page): the number of links rewritten.
std::expected<std::uint64_t, WikiError> resume_renames(WikiIndex& ix);
// Finishes or undoes the page deletes a stopped process left half done (a
// page gone while its attachments stay, or the reverse), and removes what
// they staged: the number of deletes finished.
std::expected<std::uint64_t, WikiError> resume_deletes(WikiIndex& ix);
std::expected<std::uint64_t, WikiError> rewrite_block_refs(WikiIndex& ix, const std::string& old_id,
                                                           const std::string& new_id);
std::expected<std::uint64_t, WikiError> rewrite_page_links(WikiIndex& ix, const std::string& old_name,
                                                           const std::string& new_name);
std::vector<std::string> link_names_for_page(std::string_view page_id);
std::expected<std::int64_t, WikiError> count_inbound_refs(WikiIndex& ix, const std::string& page_id);
std::expected<void, WikiError> rewrite_asset_prefix(const std::filesystem::path& file, std::string_view old_id,
                                                    std::string_view new_id);
// A LIKE pattern that matches `text` literally (escape character "\").
std::string like_literal(std::string_view text);

}  // namespace mavo_ai_core::wiki::writeback

namespace mavo_ai_core::wiki::metadata {

std::expected<void, WikiError> set_block_meta(WikiIndex& ix, const std::string& block_id,
                                              const BlockMetaUpdate& update);
std::expected<WikiMetadataBackup, WikiError> export_backup(WikiIndex& ix);
std::expected<MetadataImportReport, WikiError> import_backup(WikiIndex& ix, const WikiMetadataBackup& backup,
                                                             bool replace, bool dry_run);
std::expected<void, WikiError> delete_review_note(index::Connection& c, const std::string& block_id);

}  // namespace mavo_ai_core::wiki::metadata

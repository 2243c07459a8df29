#include "mavo_ai_core/wiki/operations.hpp"

#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "mavo_ai_core/wiki/index/workflow.hpp"
#include "mavo_ai_core/wiki/index/writeback.hpp"
#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/text/ascii.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_ai_core::wiki::operations {

namespace fs = std::filesystem;
namespace json = mavo_base::json;
namespace wb = mavo_ai_core::wiki::writeback;
using json::Value;

namespace {

// A result as its JSON value, a wiki error as its display text.
template <class T>
std::expected<Value, std::string> answer(std::expected<T, WikiError> r) {
    if (!r) return std::unexpected(r.error().display());
    if constexpr (std::is_void_v<T>)
        return Value(nullptr);
    else
        return json::to_value(*r);
}

template <class T>
std::expected<T, std::string> text_error(std::expected<T, WikiError> r) {
    if (!r) return std::unexpected(r.error().display());
    return std::move(*r);
}

}  // namespace

std::expected<void, std::string> validate_page_path(const std::string& page) {
    if (auto r = wiki::validate_page_path(page); !r) return std::unexpected(r.error().display());
    return {};
}

std::expected<fs::path, std::string> resolve_metadata_path(const std::optional<std::string>& path,
                                                           std::string_view fallback, bool inside_root) {
    const std::string value(mavo_base::text::trim(path ? std::string_view(*path) : fallback));
    if (value.empty()) return std::unexpected("metadata path is empty");
    // A NUL would cut the name the system call sees short of what is checked
    // here (".index/wiki.db\0.json").
    if (wiki::has_control_char(value)) return std::unexpected("invalid metadata path: " + wiki::printable_path(value));
    const fs::path p(value);
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
    if (!mavo_base::text::ascii_iequals(ext, "json")) return std::unexpected("metadata path must be a .json file");
    auto ix = wiki::global_index();
    if (!ix) return std::unexpected(ix.error());
    const fs::path root = (*ix)->root();
    if (p.is_absolute()) {
        if (inside_root) {
            // Whole components after cleaning: "/w/wiki2" is not inside "/w/wiki".
            const fs::path clean = p.lexically_normal(), base = root.lexically_normal();
            auto c = clean.begin();
            for (auto b = base.begin(); b != base.end(); ++b) {
                if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
                if (c == clean.end() || *c != *b) return std::unexpected("metadata path is outside the wiki root: " + value);
                ++c;
            }
            if (c == clean.end()) return std::unexpected("metadata path is outside the wiki root: " + value);
        }
        if (wiki::inside_index_folder(root, p)) return std::unexpected("invalid metadata path: " + value);
        // The agent's file stays in the wiki: no step through a link out.
        if (inside_root && !wiki::resolve_no_links(root, p.lexically_normal().lexically_relative(root.lexically_normal()).generic_string()))
            return std::unexpected("metadata path is outside the wiki root: " + value);
        return p;
    }
    if (!wiki::is_safe_relative_path(value) || wiki::inside_index_folder(root, root / p))
        return std::unexpected("invalid metadata path: " + value);
    if (inside_root && !wiki::resolve_no_links(root, value))
        return std::unexpected("metadata path is outside the wiki root: " + value);
    return root / p;
}

std::expected<MetadataExportResult, std::string> export_metadata(WikiIndex& ix,
                                                                 const std::optional<std::string>& path,
                                                                 bool inside_root) {
    auto backup = wiki::metadata::export_backup(ix);
    if (!backup) return std::unexpected(backup.error().display());
    auto target = resolve_metadata_path(path, kMetadataBackupName, inside_root);
    if (!target) return std::unexpected(target.error());
    // A path inside the wiki is made and written there only, through the
    // folders' handles: a folder traded for a link meanwhile leads nowhere
    // else. One the user chose elsewhere is theirs, links and all.
    const fs::path within = inside_root ? ix.root() : fs::path();
    if (target->has_parent_path()) {
        if (auto made = mavo_base::fs::make_folders(target->parent_path(), {.within = within, .create_folders = true,
                                                                             .folder_mode = 0777});
            !made)
            return std::unexpected(made.error().text());
    }
    if (auto w = wb::replace_file(*target, json::to_text_pretty(*backup), within); !w)
        return std::unexpected(w.error().display());
    return MetadataExportResult{mavo_base::text::decode_utf8_lossy(target->string()), backup->block_meta.size(),
                                backup->review_history.size(), backup->raw_imports.size()};
}

std::expected<MetadataImportReport, std::string> import_metadata(WikiIndex& ix,
                                                                       const std::optional<std::string>& path,
                                                                       bool replace, bool dry_run, bool inside_root) {
    auto source = resolve_metadata_path(path, kMetadataBackupName, inside_root);
    if (!source) return std::unexpected(source.error());
    auto text = mavo_base::error::read_regular_text_file(*source, UINT64_MAX);
    if (!text) return std::unexpected(text.error().text());
    auto backup = json::from_text<WikiMetadataBackup>(*text);
    if (!backup) return std::unexpected(backup.error().message);
    auto report = wiki::metadata::import_backup(ix, *backup, replace, dry_run);
    if (!report) return std::unexpected(report.error().display());
    return std::move(*report);
}

// The hash the window last saw is compared with the file on disk, read under
// the page's lock: a change another program made since (which the index may
// not have seen yet) is never overwritten unnoticed.
std::expected<Value, std::string> replace_page(WikiIndex& ix, const std::string& page, const std::string& content,
                                               const std::optional<std::string>& expected_hash) {
    auto file = wb::page_file(ix, page);
    if (!file) return std::unexpected(file.error().display());
    auto lock = wb::lock_page(ix, page);
    const std::string want =
        expected_hash ? std::string(mavo_base::text::trim(*expected_hash)) : std::string();
    if (!want.empty()) {
        auto text = mavo_base::error::read_regular_text_file(*file, UINT64_MAX);
        if (!text) {
            if (text.error().is_not_found()) return std::unexpected("page not found: " + page);
            return std::unexpected("Failed to read " + page + ": " + text.error().text());
        }
        if (auto r = wb::check_expected_hash(page, *text, want); !r) {
            // The index learns of the outside change, so the next look at
            // the page shows it.
            (void)ix.upsert_page(*file);
            return std::unexpected(r.error().text);
        }
    }
    // Checked again inside the write, just before its rename: a save that
    // lands after the check above is refused, not lost.
    auto written = wb::write_page(ix, page, content, want.empty() ? std::nullopt : std::optional<std::string>(want));
    if (!written && written.error().kind == WikiError::Kind::Other) {
        (void)ix.upsert_page(*file);
        return std::unexpected(written.error().text);
    }
    return answer(std::move(written));
}

std::expected<std::uint64_t, std::string> rewrite_ref(WikiIndex& ix, const std::string& from,
                                                      const std::string& to) {
    // The new name is written into every page that links to the old one: a
    // NUL or another control character would go into the user's files.
    for (const std::string* name : {&from, &to})
        if (wiki::has_control_char(*name)) return std::unexpected("invalid link target: " + wiki::printable_path(*name));
    auto n = wb::rewrite_references(ix, from, to);
    if (!n) return std::unexpected(n.error().display());
    return *n;
}

std::string daily_page_id() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    return fmt::format("daily/{}.md", date);
}

std::expected<std::string, std::string> new_daily(WikiIndex& ix, const std::optional<std::string>& content) {
    const std::string page = daily_page_id();
    const std::string date = page.substr(6, page.size() - 9);
    auto file = wb::page_file(ix, page);
    if (!file) return std::unexpected(file.error().display());
    auto lock = wb::lock_page(ix, page);
    const std::string text = content ? *content : fmt::format("# Daily Note: {}\n\n- \n", date);
    // Created only if the name is free at the moment of creation: a note
    // another program wrote meanwhile is kept and opened instead.
    auto created = wb::create_page(ix, page, text);
    if (!created) {
        std::error_code ec;
        if (fs::symlink_status(*file, ec).type() == fs::file_type::not_found) return std::unexpected(created.error().display());
        if (auto r = ix.upsert_page(*file); !r) return std::unexpected(r.error().display());
        return page;
    }
    if (auto r = wb::assign_anchors(ix, page); !r) return std::unexpected(r.error().display());
    return page;
}

std::expected<SearchResults, std::string> search_unified_step(WikiIndex& ix,
                                                                     const UnifiedSearchQuery& query) {
    // The index reads the text itself (phrases, operators, punctuation) and
    // filters inside its query, so a cut never hides a match.
    auto r = ix.search_unified(query);
    if (!r) return std::unexpected(r.error().display());
    return std::move(*r);
}

std::expected<void, std::string> check_graph_scope(std::string_view scope) {
    while (!scope.empty() && scope.front() == '/') scope.remove_prefix(1);
    while (!scope.empty() && scope.back() == '/') scope.remove_suffix(1);
    if (!wiki::is_safe_relative_path(scope)) return std::unexpected("invalid wiki graph scope: " + std::string(scope));
    return {};
}

std::expected<WikiWorkflowStatusView, std::string> workflow_status(WikiIndex& ix,
                                                                         const std::string& task_id) {
    auto task = ix.workflow_task(task_id);
    if (!task) return std::unexpected(task.error().display());
    auto events = ix.workflow_events(task_id);
    if (!events) return std::unexpected(events.error().display());
    return WikiWorkflowStatusView{std::move(*task), std::move(*events)};
}

std::expected<WikiWorkflowTask, std::string> workflow_apply(WikiIndex& ix, const std::string& task_id) {
    return text_error(ix.workflow_apply(task_id));
}

std::expected<WikiWorkflowTask, std::string> workflow_cancel(WikiIndex& ix, const std::string& task_id) {
    return text_error(ix.workflow_cancel(task_id));
}

std::expected<WikiWorkflowTask, std::string> workflow_resume(WikiIndex& ix, const std::string& task_id) {
    return text_error(ix.workflow_resume(task_id));
}

std::expected<FixDuplicateAnchorResult, std::string> fix_duplicate_anchor(WikiIndex& ix,
                                                                          const std::string& anchor) {
    auto r = wiki::index::workflow::fix_duplicate_anchor(ix, anchor);
    if (!r) return std::unexpected(r.error().display());
    return FixDuplicateAnchorResult{anchor, r->changed, std::move(r->new_ids)};
}

}  // namespace mavo_ai_core::wiki::operations

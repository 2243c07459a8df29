#pragma once
// The wiki's operations as the page's commands and the agent's wiki tool
// both call them: each runs on its caller's thread against one index and
// answers a wiki error as its display text (the text both show).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_ai_core/wiki/index/query.hpp"
#include "mavo_ai_core/wiki/index/workflow.hpp"
#include "mavo_ai_core/wiki/model.hpp"
#include "mavo_base/json/json.hpp"

namespace mavo_ai_core::wiki::operations {

// "other: invalid page path: {}" / "other: page must be a markdown file: {}".
std::expected<void, std::string> validate_page_path(const std::string& page);

// --- metadata backup ------------------------------------------------------

// Where a metadata backup is read or written: the given path (else the
// default) trimmed, a .json name, absolute as is or safe relative joined to
// the wiki root. With `inside_root` (the agent's tool) an absolute path must
// lie inside the wiki root, compared by whole components after cleaning.
inline constexpr std::string_view kMetadataBackupName = "wiki-metadata-backup.json";
std::expected<std::filesystem::path, std::string> resolve_metadata_path(const std::optional<std::string>& path,
                                                                         std::string_view fallback, bool inside_root);
// The backup read from the index and written as pretty JSON to its file.
std::expected<MetadataExportResult, std::string> export_metadata(WikiIndex& ix, const std::optional<std::string>& path,
                                                                 bool inside_root);
// The backup file read and imported (or only counted with `dry_run`).
std::expected<MetadataImportReport, std::string> import_metadata(WikiIndex& ix, const std::optional<std::string>& path,
                                                                 bool replace, bool dry_run, bool inside_root);

// --- pages ----------------------------------------------------------------

// A whole-page write, the expected hash compared under the page's lock; the
// answer is the page command's one (null).
std::expected<mavo_base::json::Value, std::string> replace_page(WikiIndex& ix, const std::string& page,
                                                                const std::string& content,
                                                                const std::optional<std::string>& expected_hash);
// Block references, then page links; the sum of both counts.
std::expected<std::uint64_t, std::string> rewrite_ref(WikiIndex& ix, const std::string& from, const std::string& to);
// The page id of today's daily note in the local time zone.
std::string daily_page_id();
// Today's note written when missing (and anchored), else re-indexed; its id.
std::expected<std::string, std::string> new_daily(WikiIndex& ix, const std::optional<std::string>& content);

// --- search ---------------------------------------------------------------

// The unified search.
std::expected<SearchResults, std::string> search_unified_step(WikiIndex& ix, const UnifiedSearchQuery& query);
// A graph scope stripped of "/" at both ends must be a safe relative path.
std::expected<void, std::string> check_graph_scope(std::string_view scope);

// --- workflow tasks -------------------------------------------------------

// What the duplicate-anchor fix answers (the repaired pages left out).
struct FixDuplicateAnchorResult {
    std::string anchor;
    std::uint64_t changed = 0;
    std::vector<std::string> new_ids;

    static constexpr std::string_view json_name = "FixDuplicateAnchorResult";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = FixDuplicateAnchorResult;
        return std::tuple{field("anchor", &T::anchor), field("changed", &T::changed), field("new_ids", &T::new_ids)};
    }
};

// The task and its events, oldest first; fails as a whole when either read
// fails.
std::expected<WikiWorkflowStatusView, std::string> workflow_status(WikiIndex& ix, const std::string& task_id);
std::expected<WikiWorkflowTask, std::string> workflow_apply(WikiIndex& ix, const std::string& task_id);
std::expected<WikiWorkflowTask, std::string> workflow_cancel(WikiIndex& ix, const std::string& task_id);
std::expected<WikiWorkflowTask, std::string> workflow_resume(WikiIndex& ix, const std::string& task_id);
// Keeps the first occurrence, gives the later block anchors new ids.
std::expected<FixDuplicateAnchorResult, std::string> fix_duplicate_anchor(WikiIndex& ix, const std::string& anchor);

}  // namespace mavo_ai_core::wiki::operations

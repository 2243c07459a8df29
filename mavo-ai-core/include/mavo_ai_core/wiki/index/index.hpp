#pragma once

// The wiki index: the wiki root and a pool of connections to
// "<root>/.index/wiki.db". Every operation blocks its calling thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "mavo_ai_core/wiki/error.hpp"
#include "mavo_ai_core/wiki/index/db.hpp"
#include "mavo_ai_core/wiki/index/query.hpp"
#include "mavo_ai_core/wiki/index/workflow.hpp"
#include "mavo_ai_core/wiki/model.hpp"

namespace mavo_ai_core::wiki {

struct ScanResult {
    std::uint64_t scanned = 0;
    std::uint64_t unchanged = 0;
    std::uint64_t updated = 0;
    std::uint64_t deleted = 0;
    std::uint64_t errors = 0;
    std::uint64_t blocks = 0;
    std::uint64_t refs = 0;
    friend bool operator==(const ScanResult&, const ScanResult&) = default;

    static constexpr std::string_view json_name = "ScanResult";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ScanResult;
        return std::tuple{field("scanned", &T::scanned), field("unchanged", &T::unchanged),
                          field("updated", &T::updated), field("deleted", &T::deleted),
                          field("errors", &T::errors),   field("blocks", &T::blocks),
                          field("refs", &T::refs)};
    }
};

// How far the running scan or full re-index is: pages done of the pages it
// found. `phase` is "scan" or "reindex"; nothing runs when `running` is false
// (the counts then tell the last run's end).
struct IndexProgress {
    bool running = false;
    std::string phase;
    std::uint64_t done = 0;
    std::uint64_t total = 0;

    static constexpr std::string_view json_name = "IndexProgress";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = IndexProgress;
        return std::tuple{field("running", &T::running), field("phase", &T::phase), field("done", &T::done),
                          field("total", &T::total)};
    }
};

struct UpsertUnchanged {
    friend bool operator==(const UpsertUnchanged&, const UpsertUnchanged&) = default;
};
struct UpsertUpdated {
    std::uint64_t blocks = 0;
    std::uint64_t refs = 0;
    friend bool operator==(const UpsertUpdated&, const UpsertUpdated&) = default;
};
struct UpsertRemoved {
    friend bool operator==(const UpsertRemoved&, const UpsertRemoved&) = default;
};
using UpsertOutcome = std::variant<UpsertUnchanged, UpsertUpdated, UpsertRemoved>;

namespace index {
struct FragmentCache;
}

// How much of a page an outline holds: at most `blocks` blocks and `depth`
// levels (a sub-tree answer is cut at the same depth).
inline constexpr std::size_t kOutlineBlocks = 10000;
inline constexpr std::size_t kSubtreeDepth = 200;
struct OutlineBounds {
    std::size_t blocks = kOutlineBlocks;
    std::size_t depth = kSubtreeDepth;
};

class WikiIndex {
public:
    static std::expected<std::shared_ptr<WikiIndex>, WikiError> open(const std::filesystem::path& root,
                                                                     index::PoolOptions options = {});
    ~WikiIndex();

    const std::filesystem::path& root() const { return root_; }
    index::Pool& pool() { return *pool_; }
    // A connection, or WikiError Pool.
    std::expected<index::PooledConnection, WikiError> connection();

    // Ingest (one page file; a path under the root).
    std::expected<UpsertOutcome, WikiError> upsert_page(const std::filesystem::path& path);
    std::expected<void, WikiError> remove_page(const std::filesystem::path& path);
    std::expected<ScanResult, WikiError> scan();
    std::expected<ScanResult, WikiError> reindex_full();
    // Brings into the index every page file that changed since it was read
    // (its time or size differ from its row's) or that it has not read yet,
    // whatever a running scan has reached: for a command that must find
    // what is on disk. The number of pages brought in.
    std::expected<std::uint64_t, WikiError> catch_up();
    // The running scan's or re-index's progress (safe from any thread).
    IndexProgress progress() const;

    // Reads.
    std::expected<std::vector<Page>, WikiError> list_pages();
    std::expected<Page, WikiError> get_page(const std::string& id);
    std::expected<Block, WikiError> get_block(const std::string& id, bool include_subtree);
    // The page's blocks as a tree under one node standing for the page. A
    // page beyond `bounds` gets a cut outline (its first blocks in page
    // order, its shallower levels) and the page node's note says what was
    // left out: a 20 MB page would otherwise build 100 MB of answer.
    std::expected<BlockTreeNode, WikiError> outline(const std::string& page_id, OutlineBounds bounds = {});

    // Searches, review and property queries, attachments, links, health.
    std::expected<std::vector<SearchHit>, WikiError> search(const SearchQuery& q);
    std::expected<SearchResults, WikiError> search_unified(const UnifiedSearchQuery& q);
    std::expected<std::vector<Block>, WikiError> review_queue(const std::optional<std::string>& status);
    std::expected<std::vector<ReviewHistoryEntry>, WikiError> review_history(const std::string& block_id);
    std::expected<std::vector<Block>, WikiError> query_properties(const std::vector<PropertyFilter>& filters);
    std::expected<std::vector<AttachmentInfo>, WikiError> list_attachments(const std::string& page_id);
    std::expected<void, WikiError> delete_attachment(const std::string& page_id, const std::string& path);
    std::expected<std::vector<Backlink>, WikiError> backlinks(const std::string& target);
    std::expected<WikiGraph, WikiError> graph(const std::optional<std::string>& scope);
    std::expected<WikiGraph, WikiError> neighbors(const std::string& id, std::optional<std::uint32_t> depth,
                                                  std::optional<std::uint32_t> limit);
    std::expected<std::vector<DeadRef>, WikiError> dead_refs();
    std::expected<std::vector<Block>, WikiError> orphans(std::uint32_t limit);
    std::expected<std::vector<DuplicateAnchor>, WikiError> duplicate_anchors();
    std::expected<std::vector<AmbiguousLink>, WikiError> ambiguous_links();
    std::expected<std::vector<Page>, WikiError> unanchored_pages();
    std::expected<WikiStats, WikiError> stats();
    std::expected<WikiHealthReport, WikiError> health();
    // The most used tag texts, ties in text order.
    std::expected<std::vector<std::string>, WikiError> tag_usage(std::uint32_t limit);

    // Stored workflows (index::workflow).
    std::expected<WikiWorkflowTask, WikiError> workflow_task(const std::string& id);
    std::expected<std::vector<WikiWorkflowTask>, WikiError> workflow_list(std::uint32_t limit);
    std::expected<std::vector<WikiWorkflowEvent>, WikiError> workflow_events(const std::string& task_id);
    std::expected<WikiWorkflowTask, WikiError> start_ingest_workflow(const IngestWorkflowRequest& req);
    std::expected<WikiWorkflowTask, WikiError> start_maintenance_workflow(const MaintenanceWorkflowRequest& req);
    std::expected<WikiWorkflowTask, WikiError> workflow_apply(const std::string& id);
    std::expected<WikiWorkflowTask, WikiError> workflow_cancel(const std::string& id);
    std::expected<WikiWorkflowTask, WikiError> workflow_resume(const std::string& id);

    // The resolution pass over every reference (the reference the quicker,
    // change-driven resolution is tested against). Runs in the caller's
    // transaction.
    static std::expected<void, WikiError> resolve_refs(index::Connection& c);

    // Internal state of the change-driven resolution.
    index::FragmentCache& fragments() { return *fragments_; }

private:
    WikiIndex() = default;
    void set_progress(bool running, std::string_view phase, std::uint64_t done, std::uint64_t total);
    std::filesystem::path root_;
    mutable std::mutex progress_mu_;
    IndexProgress progress_;
    std::unique_ptr<index::Pool> pool_;
    std::unique_ptr<index::FragmentCache> fragments_;
    // ".index/open.lock", held shared while this index is open: a process
    // that can take it alone knows no other writer is at work.
    int open_lock_ = -1;
};

namespace index {

// The current UTC time in whole seconds.
std::int64_t now_secs();
// The page id of a file under the root: the relative path with "\" made "/",
// or OutsideRoot.
std::expected<std::string, WikiError> page_id_for_path(const std::filesystem::path& root,
                                                       const std::filesystem::path& path);
// Brings the database to the current schema version (5); a file of a later version is left as it is.
std::expected<void, WikiError> migrate(Connection& c);
// The stored target of a parsed reference on page `page_id`.
std::string ref_target(RefKind kind, std::string_view raw_text, std::string_view parser_target,
                       std::string_view page_id);

// Row mappers.
std::expected<Page, WikiError> page_from_row(const Stmt& s);
std::expected<Block, WikiError> block_from_row(const Stmt& s);
std::expected<Ref, WikiError> ref_from_row(const Stmt& s);
std::expected<BlockMeta, WikiError> block_meta_from_row(const Stmt& s);

// Sibling order of an outline (by position; an unknown id counts as 0).
bool outline_child_order(const std::unordered_map<std::string, Block>& table, const std::string& a,
                         const std::string& b);

}  // namespace index

}  // namespace mavo_ai_core::wiki

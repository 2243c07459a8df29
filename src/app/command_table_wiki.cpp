/*
 * Lists the wiki commands the page may call, from reading and search through workflows and editing
 * to import, attachments and metadata. A call goes from its name through the Dispatcher's map to
 * the body stored here, which runs with a context and the call's arguments; its outcome, value or
 * error, goes back to the same call. The grouping is for readers only, as lookup uses the name
 * alone. Whatever order related commands need, such as starting a workflow before asking for its
 * status, has to come from the caller or from the commands themselves.
 */
#include "src/app/command_families.hpp"

#include "src/commands/wiki/wiki.hpp"
#include "src/commands/wiki/query.hpp"
#include "src/commands/wiki/edit.hpp"
#include "src/commands/wiki/import.hpp"
#include "src/commands/wiki/workflow.hpp"

namespace mavo_agent_lib::command_families {

// Builds its vector from an initializer list, whose elements are const, so the entries are copied
// into the vector rather than moved. CommandEntry and the body inside it must therefore stay
// copyable: a body holding a std::unique_ptr by value would stop this from compiling. The cost is
// paid at start only, since run() builds the command table once.
std::vector<CommandEntry> wiki() {
    // Argument names differ between entries that look alike, so a caller has to use those on the
    // entry itself: wiki_get_block and wiki_neighbors take "id", whereas wiki_review_history,
    // wiki_set_property and wiki_set_block_meta take "blockId". Calls sent one after another may
    // finish in either order, because the dispatcher gives each a strand of its own. A wiki_write
    // followed at once by wiki_rename_page is not ordered by it; a caller that depends on the
    // order waits for the first answer.
    return {
        // wiki reading
        command("wiki_root", commands::wiki::wiki_root),
        command("wiki_list", commands::wiki::wiki_list, "path"),
        command("wiki_list_pages", commands::wiki::wiki_list_pages),
        command("wiki_index_progress", commands::wiki::wiki_index_progress),
        command("wiki_get_page", commands::wiki::wiki_get_page, "page"),
        command("wiki_outline", commands::wiki::wiki_outline, "page"),
        command("wiki_get_block", commands::wiki::wiki_get_block, "id", "includeSubtree"),
        command("wiki_read", commands::wiki::wiki_read, "page"),
        // wiki search, links, statistics, review and health
        command("wiki_search", commands::wiki::wiki_search, "query"),
        command("wiki_query", commands::wiki::wiki_query, "query"),
        command("wiki_search_unified", commands::wiki::wiki_search_unified, "query"),
        command("wiki_review_history", commands::wiki::wiki_review_history, "blockId"),
        command("wiki_review_queue", commands::wiki::wiki_review_queue, "status"),
        command("wiki_health", commands::wiki::wiki_health),
        command("wiki_orphans", commands::wiki::wiki_orphans, "limit"),
        command("wiki_graph", commands::wiki::wiki_graph, "scope"),
        command("wiki_neighbors", commands::wiki::wiki_neighbors, "id", "depth", "limit"),
        command("wiki_list_attachments", commands::wiki::wiki_list_attachments, "page"),
        command("wiki_backlinks", commands::wiki::wiki_backlinks, "target"),
        command("wiki_query_properties", commands::wiki::wiki_query_properties, "filters"),
        command("wiki_stats", commands::wiki::wiki_stats),
        command("wiki_dead_refs", commands::wiki::wiki_dead_refs),
        command("wiki_ambiguous_links", commands::wiki::wiki_ambiguous_links),
        command("wiki_duplicate_anchors", commands::wiki::wiki_duplicate_anchors),
        command("wiki_unanchored_pages", commands::wiki::wiki_unanchored_pages),
        // wiki workflows
        command("wiki_workflow_list", commands::wiki::wiki_workflow_list, "limit"),
        command("wiki_workflow_status", commands::wiki::wiki_workflow_status, "taskId"),
        command("wiki_workflow_apply", commands::wiki::wiki_workflow_apply, "taskId"),
        command("wiki_workflow_cancel", commands::wiki::wiki_workflow_cancel, "taskId"),
        command("wiki_workflow_resume", commands::wiki::wiki_workflow_resume, "taskId"),
        command("wiki_ingest_start", commands::wiki::wiki_ingest_start, "sourcePath", "instructions", "autoApply"),
        command("wiki_ingest", commands::wiki::wiki_ingest, "sourcePath"),
        command("wiki_maintenance_start", commands::wiki::wiki_maintenance_start, "instructions", "autoApply",
                "fullReindex"),
        command("wiki_fix_duplicate_anchor", commands::wiki::wiki_fix_duplicate_anchor, "anchor"),
        // wiki editing
        command("wiki_write", commands::wiki::wiki_write, "page", "content", "expectedHash"),
        command("wiki_replace_page", commands::wiki::wiki_replace_page, "page", "content", "expectedHash"),
        command("wiki_set_property", commands::wiki::wiki_set_property, "blockId", "key", "value"),
        command("wiki_write_block", commands::wiki::wiki_write_block, "op"),
        command("wiki_update_block", commands::wiki::wiki_update_block, "op"),
        command("wiki_move_block", commands::wiki::wiki_move_block, "op"),
        command("wiki_delete_block", commands::wiki::wiki_delete_block, "op"),
        command("wiki_set_block_meta", commands::wiki::wiki_set_block_meta, "blockId", "update"),
        command("wiki_assign_anchors", commands::wiki::wiki_assign_anchors, "page"),
        command("wiki_rename_page", commands::wiki::wiki_rename_page, "from", "to"),
        command("wiki_delete_page", commands::wiki::wiki_delete_page, "page"),
        command("wiki_rewrite_ref", commands::wiki::wiki_rewrite_ref, "from", "to"),
        command("wiki_new_daily", commands::wiki::wiki_new_daily, "content"),
        command("wiki_reindex", commands::wiki::wiki_reindex, "full"),
        // wiki import, attachments and the metadata backup
        command("wiki_import", commands::wiki::wiki_import, "sourcePath"),
        command("wiki_attach_media", commands::wiki::wiki_attach_media, "page", "sourcePath"),
        command("wiki_attach_media_bytes", commands::wiki::wiki_attach_media_bytes, "page", "fileName", "bytes"),
        command("wiki_rename_attachment", commands::wiki::wiki_rename_attachment, "page", "relativePath", "newName"),
        command("wiki_delete_attachment", commands::wiki::wiki_delete_attachment, "page", "relativePath"),
        command("wiki_media_data_url", commands::wiki::wiki_media_data_url, "page", "path"),
        command("wiki_export_metadata", commands::wiki::wiki_export_metadata, "path"),
        command("wiki_import_metadata", commands::wiki::wiki_import_metadata, "path", "replace", "dryRun"),
    };
}

}  // namespace mavo_agent_lib::command_families

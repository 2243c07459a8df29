// The one way the wiki views reach the wiki commands: each operation sends one
// command with a fixed argument object and hands back its result unchanged.
// Nothing is cached or retried; an argument left undefined is omitted, so the
// native side sees the key as absent.
import { invoke, type InvokeArgs } from "./ipc";

export interface WikiPage {
  id: string;
  title?: string | null;
  kind?: string | null;
  has_unanchored_blocks?: boolean;
  content_hash?: string;
  [key: string]: unknown;
}

export interface WikiBlock {
  id: string;
  page_id: string;
  kind: string;
  content: string;
  src_line?: number;
  properties?: [string, string][];
  refs?: { target: string; kind: string; raw_text?: string }[];
  meta?: Record<string, unknown> | null;
  children?: WikiBlock[];
  [key: string]: unknown;
}

export interface WikiOutlineNode {
  block?: WikiBlock;
  children: WikiOutlineNode[];
}

function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const sent: InvokeArgs = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) sent[k] = v;
  return invoke<T>(cmd, sent);
}

export const wikiClient = {
  root: () => call<string>("wiki_root"),
  list: (path?: string) => call<unknown>("wiki_list", { path }),
  listPages: () => call<WikiPage[]>("wiki_list_pages"),
  indexProgress: () => call<WikiIndexProgress>("wiki_index_progress"),
  getPage: (page: string) => call<WikiPage>("wiki_get_page", { page }),
  read: (page: string) => call<string>("wiki_read", { page }),
  write: (page: string, content: string, expectedHash?: string) =>
    call<unknown>("wiki_write", { page, content, expectedHash }),
  replacePage: (page: string, content: string, expectedHash?: string) =>
    call<unknown>("wiki_replace_page", { page, content, expectedHash }),
  outline: (page: string) => call<WikiOutlineNode>("wiki_outline", { page }),
  getBlock: (id: string, includeSubtree = true) => call<WikiBlock>("wiki_get_block", { id, includeSubtree }),
  search: (query: string) => call<unknown>("wiki_search", { query }),
  searchUnified: (query: unknown) => call<unknown>("wiki_search_unified", { query }),
  backlinks: (target: string) => call<WikiBacklink[]>("wiki_backlinks", { target }),
  deadRefs: () => call<unknown>("wiki_dead_refs"),
  health: () => call<WikiHealthReport>("wiki_health"),
  orphans: (limit = 100) => call<unknown>("wiki_orphans", { limit }),
  duplicateAnchors: () => call<unknown>("wiki_duplicate_anchors"),
  ambiguousLinks: () => call<unknown>("wiki_ambiguous_links"),
  unanchoredPages: () => call<unknown>("wiki_unanchored_pages"),
  queryProperties: (filters: unknown) => call<unknown>("wiki_query_properties", { filters }),
  graph: (scope?: string) => call<unknown>("wiki_graph", { scope }),
  neighbors: (id: string, depth = 2, limit = 120) => call<unknown>("wiki_neighbors", { id, depth, limit }),
  reviewQueue: (status?: string) => call<unknown>("wiki_review_queue", { status }),
  reviewHistory: (blockId: string) => call<unknown>("wiki_review_history", { blockId }),
  writeBlock: (op: unknown) => call<unknown>("wiki_write_block", { op }),
  updateBlock: (op: unknown) => call<unknown>("wiki_update_block", { op }),
  deleteBlock: (op: unknown) => call<unknown>("wiki_delete_block", { op }),
  moveBlock: (op: unknown) => call<unknown>("wiki_move_block", { op }),
  renamePage: (from: string, to: string) => call<unknown>("wiki_rename_page", { from, to }),
  deletePage: (page: string) => call<unknown>("wiki_delete_page", { page }),
  assignAnchors: (page: string) => call<unknown>("wiki_assign_anchors", { page }),
  rewriteRef: (from: string, to: string) => call<number>("wiki_rewrite_ref", { from, to }),
  setMeta: (blockId: string, update: unknown) => call<unknown>("wiki_set_block_meta", { blockId, update }),
  setProperty: (blockId: string, key: string, value?: string) =>
    call<unknown>("wiki_set_property", { blockId, key, value }),
  attachMedia: (page: string, sourcePath: string) => call<unknown>("wiki_attach_media", { page, sourcePath }),
  attachMediaBytes: (page: string, fileName: string, bytes: number[]) =>
    call<unknown>("wiki_attach_media_bytes", { page, fileName, bytes }),
  listAttachments: (page: string) => call<WikiAttachment[]>("wiki_list_attachments", { page }),
  mediaDataUrl: (page: string, path: string) =>
    call<{ path: string; data_url: string }>("wiki_media_data_url", { page, path }),
  deleteAttachment: (page: string, relativePath: string) =>
    call<unknown>("wiki_delete_attachment", { page, relativePath }),
  renameAttachment: (page: string, relativePath: string, newName: string) =>
    call<unknown>("wiki_rename_attachment", { page, relativePath, newName }),
  fixDuplicateAnchor: (anchor: string) => call<unknown>("wiki_fix_duplicate_anchor", { anchor }),
  reindex: (full = false) => call<unknown>("wiki_reindex", { full }),
  stats: () => call<WikiStats>("wiki_stats"),
  newDaily: (content?: string) => call<string>("wiki_new_daily", { content }),
  import: (sourcePath: string) => call<unknown>("wiki_import", { sourcePath }),
  ingest: (sourcePath: string) => call<unknown>("wiki_ingest", { sourcePath }),
  ingestStart: (sourcePath: string, instructions?: string, autoApply = false) =>
    call<unknown>("wiki_ingest_start", { sourcePath, instructions, autoApply }),
  maintenanceStart: (instructions?: string, autoApply = false, fullReindex = false) =>
    call<unknown>("wiki_maintenance_start", { instructions, autoApply, fullReindex }),
  workflowList: (limit = 50) => call<unknown[]>("wiki_workflow_list", { limit }),
  workflowStatus: (taskId: string) => call<unknown>("wiki_workflow_status", { taskId }),
  workflowApply: (taskId: string) => call<unknown>("wiki_workflow_apply", { taskId }),
  workflowCancel: (taskId: string) => call<unknown>("wiki_workflow_cancel", { taskId }),
  workflowResume: (taskId: string) => call<unknown>("wiki_workflow_resume", { taskId }),
  exportMetadata: (path?: string) => call<unknown>("wiki_export_metadata", { path }),
  importMetadata: (path: string, replace = false, dryRun = false) =>
    call<unknown>("wiki_import_metadata", { path, replace, dryRun }),
};

export interface WikiBacklink {
  src_block: WikiBlock;
  page_title: string;
  kind: string;
  raw_text: string;
}

export interface WikiAttachment {
  name: string;
  relative_path: string;
  size_bytes: number;
  referenced: boolean;
}

export interface WikiDeadRef {
  src_block_id: string;
  src_page: string;
  src_line: number;
  target: string;
  kind: string;
  raw_text: string;
}

export interface WikiAmbiguousLink {
  src_block_id: string;
  src_page: string;
  src_line: number;
  target: string;
  candidates: string[];
  raw_text: string;
}

export interface WikiHealthReport {
  dead_refs: WikiDeadRef[];
  orphans: WikiBlock[];
  duplicate_anchors: { id: string; locations: { page: string; line: number }[] }[];
  ambiguous_links: WikiAmbiguousLink[];
  unanchored_pages: WikiPage[];
  flagged_blocks: WikiBlock[];
  rejected_blocks: WikiBlock[];
}

/** How far the running scan or full re-index is. */
export interface WikiIndexProgress {
  running: boolean;
  phase: string;
  done: number;
  total: number;
}

export interface WikiStats {
  pages: number;
  blocks: number;
  dead_refs: number;
  unanchored_pages: number;
  [key: string]: unknown;
}

export type WikiClient = typeof wikiClient;

// The wiki panel's state and page flows. It lives outside the panel so that
// the open page survives switching workspace tabs (the panel unmounts).
import { create } from "zustand";
import {
  wikiClient,
  type WikiAttachment,
  type WikiBacklink,
  type WikiBlock,
  type WikiHealthReport,
  type WikiIndexProgress,
  type WikiOutlineNode,
  type WikiPage,
  type WikiStats,
} from "../native/wiki";
import { translate } from "../texts/i18n";
import { buildMediaMap, mapAddress, type MediaMap } from "./media";
import { FIRST_BLOCKS, flushDocumentChange } from "./editorFlush";
import { tooLargeToEdit } from "./render";
import { convertPage, documentToPage, restoreFrontMatter, type DocBlock, type PageConversion, type SourceMap } from "./convert";

export type WikiViewTab = "editor" | "read" | "graph" | "review";

/** The wiki dialog: a confirmation or a one-line question, answered through `resolve`. */
export interface WikiDialog {
  kind: "confirm" | "input";
  /** An input answered in a text area (Ctrl+Enter confirms, Enter breaks the line). */
  multiline?: boolean;
  title: string;
  message?: string;
  danger?: boolean;
  placeholder?: string;
  confirmText?: string;
  resolve: (answer: string | boolean | null) => void;
}

export interface WikiState {
  started: boolean;
  root: string | null;
  pages: WikiPage[];
  stats: WikiStats | null;
  openPage: string | null;
  loadedText: string;
  outline: WikiOutlineNode | null;
  attachments: WikiAttachment[];
  mediaMap: MediaMap;
  contentHash: string;
  selectedBlock: string | null;
  blockToFocus: string | null;
  viewTab: WikiViewTab;
  loadCounter: number;
  pageListShown: boolean;
  expandedFolders: string[];
  busy: boolean;
  saving: boolean;
  syncing: boolean;
  reindexing: boolean;
  /** The running scan's or re-index's progress; null when none runs. */
  progress: WikiIndexProgress | null;
  error: string | null;
  notice: string | null;
  // The editor's document: its initial blocks, the source map of the load,
  // the Markdown at load (baseline) and now, and whether they differ.
  docBlocks: DocBlock[];
  // A large page's conversion while it goes on: `docBlocks` is its list,
  // which grows as the editor loads the page (null once the page is whole).
  docStream: PageConversion | null;
  // The open page is too large or too deeply nested for the block editor:
  // the editor tab shows its text read-only and nothing is saved from it.
  tooLarge: boolean;
  sourceById: SourceMap;
  baselineMarkdown: string;
  currentMarkdown: string;
  dirty: boolean;
  justLoaded: boolean;
  selectedBlockType: string | null;
  // The language of the code block under the cursor ("text" when none).
  codeLanguage: string;
  dialog: WikiDialog | null;
  dialogInput: string;
  health: WikiHealthReport | null;
  backlinks: WikiBacklink[];
  inspectedBlock: WikiBlock | null;

  start(): Promise<void>;
  loadWiki(): Promise<void>;
  openPageNow(id: string): Promise<void>;
  guardedOpen(id: string): Promise<boolean>;
  focusBlock(id: string): void;
  openBlock(pageId: string, blockId: string): Promise<void>;
  refreshPageList(): Promise<void>;
  toggleFolder(path: string): void;
  setViewTab(tab: WikiViewTab): void;
  setPageListShown(shown: boolean): void;
  setError(error: string | null): void;
  setNotice(notice: string | null): void;
  clearFocus(): void;
  onDocumentChange(blocks: unknown[]): void;
  editorReady(blocks: unknown[]): void;
  /** The editor holds the whole page; with `changed`, the user changed it while it loaded. */
  pageWhole(changed: boolean): void;
  /** Cursor facts: the block type, the wiki block id (undefined keeps the current one) and a code block's language. */
  setSelection(type: string | null, blockId: string | null | undefined, codeLanguage?: string): void;
  setCodeLanguageText(text: string): void;
  ask(d: Omit<WikiDialog, "resolve">, initial?: string): Promise<string | boolean | null>;
  answerDialog(answer: string | boolean | null): void;
  confirmDiscard(): Promise<boolean>;
  save(blocks: unknown[]): Promise<boolean>;
  reindex(full: boolean, blocks: unknown[]): Promise<void>;
  /** Follows a running scan or re-index until it ends, then shows the list it built. */
  watchProgress(): Promise<void>;
  createPage(): Promise<void>;
  dailyNote(): Promise<void>;
  renamePage(blocks: unknown[]): Promise<void>;
  deletePage(): Promise<void>;
  selectBlock(id: string | null): void;
  refreshHealth(): Promise<void>;
  refreshAttachments(page?: string): Promise<void>;
  rewriteRef(target: string, suggestion: string): Promise<void>;
  fixAnchors(): Promise<void>;
  fixDuplicateAnchor(anchor: string): Promise<void>;
  fixDuplicateIds(): Promise<void>;
}

/** A page name as typed turned into a page id: "My Topic" gives "pages/my-topic.md". */
export function normalisePagePath(name: string): string {
  let p = name.trim().replace(/\\/g, "/").replace(/^\/+/, "").replace(/\s+/g, "-").toLowerCase();
  if (!p) return "";
  if (!p.endsWith(".md")) p += ".md";
  if (!p.includes("/")) p = `pages/${p}`;
  return p;
}

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** The outline's blocks in document order (the page's own id-less record at the top is no block). */
export function flattenOutline(node: WikiOutlineNode | null): WikiBlock[] {
  const out: WikiBlock[] = [];
  const walk = (n: WikiOutlineNode) => {
    if (n.block?.id) out.push(n.block);
    for (const c of n.children ?? []) walk(c);
  };
  if (node) walk(node);
  return out;
}

/** Every folder on a page's path: "a/b/c.md" gives "a" and "a/b". */
function foldersOf(id: string): string[] {
  const parts = id.split("/");
  parts.pop();
  return parts.map((_, i) => parts.slice(0, i + 1).join("/"));
}

const PROGRESS_POLL_MS = 500;
let watchingProgress = false;
// Re-indexes asked for from here and not yet answered: the progress is
// followed until they end, even when the first look comes before the
// native side has started (it then says nothing runs).
let progressHolds = 0;

export const initialWikiState = {
  started: false,
  root: null,
  pages: [],
  stats: null,
  openPage: null,
  loadedText: "",
  outline: null,
  attachments: [],
  mediaMap: {} as MediaMap,
  contentHash: "",
  selectedBlock: null,
  blockToFocus: null,
  viewTab: "editor" as WikiViewTab,
  loadCounter: 0,
  pageListShown: true,
  expandedFolders: [],
  busy: false,
  saving: false,
  syncing: false,
  reindexing: false,
  progress: null as WikiIndexProgress | null,
  error: null,
  notice: null,
  docBlocks: [] as DocBlock[],
  docStream: null as PageConversion | null,
  tooLarge: false,
  sourceById: {} as SourceMap,
  baselineMarkdown: "",
  currentMarkdown: "",
  dirty: false,
  justLoaded: false,
  selectedBlockType: null,
  codeLanguage: "text",
  dialog: null,
  dialogInput: "",
  health: null,
  backlinks: [],
  inspectedBlock: null,
} satisfies Partial<WikiState>;

export const useWikiStore = create<WikiState>()((set, get) => ({
  ...initialWikiState,

  async start() {
    if (get().started) return;
    set({ started: true });
    try {
      await get().loadWiki();
    } catch (e) {
      set({ error: translate("wiki.errors.loadWiki", { error: errorText(e) }) });
    }
    // The start-up scan may still be filling the index.
    void get().watchProgress();
    await get().refreshHealth();
  },

  async watchProgress() {
    if (watchingProgress) return;
    watchingProgress = true;
    let sawRunning = false;
    try {
      for (;;) {
        const p = await wikiClient.indexProgress().catch(() => null);
        if (!p || !p.running) {
          if (progressHolds === 0) break;
          await new Promise((r) => setTimeout(r, PROGRESS_POLL_MS));
          continue;
        }
        sawRunning = true;
        set({ progress: p });
        await new Promise((r) => setTimeout(r, PROGRESS_POLL_MS));
      }
    } finally {
      watchingProgress = false;
      set({ progress: null });
    }
    // What the scan found is shown without a manual refresh.
    if (sawRunning && !get().reindexing && !get().syncing) {
      await get().loadWiki().catch(() => undefined);
      await get().refreshHealth();
    }
  },

  async loadWiki() {
    // The statistics command may be missing from an older native side; the
    // page list must not depend on it (the last figures stay shown).
    const [root, pages, stats] = await Promise.all([
      wikiClient.root(),
      wikiClient.listPages(),
      wikiClient.stats().catch(() => undefined),
    ]);
    set({ root, pages: Array.isArray(pages) ? pages : [], ...(stats !== undefined ? { stats } : {}) });
    const { openPage } = get();
    if (!openPage && pages.length > 0) set({ openPage: pages[0].id });
  },

  async openPageNow(id) {
    set({ busy: true, error: null, notice: null });
    try {
      const [text, attachments, page] = await Promise.all([
        wikiClient.read(id),
        wikiClient.listAttachments(id).catch(() => []),
        wikiClient.getPage(id).catch(() => null),
      ]);
      const loaded = typeof text === "string" ? text : "";
      // A page the editor cannot take is shown as text alone: its outline
      // (a tree of every block, 100 MB of reply for a 20 MB page, or
      // thousands of levels deep) would hold the window and show nothing.
      // It stands as the page's node without blocks.
      const tooLarge = tooLargeToEdit(loaded);
      const outline: WikiOutlineNode = tooLarge ? { children: [] } : await wikiClient.outline(id);
      const blocks = flattenOutline(outline);
      const list = Array.isArray(attachments) ? attachments : [];
      // Local images show as data addresses; one that cannot be read, through its asset address.
      const mediaMap = await buildMediaMap(get().root ?? "", id, loaded, list);
      // Only the blocks the editor starts with are converted now; a large
      // page's rest is converted as the editor loads it. A page the editor
      // cannot take whole (its conversion and element tree grow with the
      // depth and size) is not converted at all: flattening it there would
      // be written back on save.
      const conv = convertPage(tooLarge ? "" : loaded, get().root ?? "", id, (p) => mapAddress(mediaMap, p));
      conv.step(FIRST_BLOCKS + 1);
      const whole = conv.done();
      // A page that comes in steps gets its baseline once it is whole.
      const markdown = whole ? documentToPage(conv.blocks, { sourceById: conv.sourceById }) : "";
      set((s) => ({
        docBlocks: conv.blocks,
        docStream: whole ? null : conv,
        tooLarge,
        sourceById: conv.sourceById,
        baselineMarkdown: markdown,
        currentMarkdown: markdown,
        dirty: false,
        justLoaded: true,
        openPage: id,
        expandedFolders: [...new Set([...s.expandedFolders, ...foldersOf(id)])],
        loadedText: typeof text === "string" ? text : "",
        outline,
        attachments: list,
        mediaMap,
        contentHash: page?.content_hash ?? "",
        selectedBlock: blocks[0]?.id ?? null,
        loadCounter: s.loadCounter + 1,
      }));
    } catch (e) {
      set({ error: translate("wiki.errors.openPage", { error: errorText(e) }) });
    } finally {
      set({ busy: false });
    }
  },

  async guardedOpen(id) {
    // Reloading the open page drops its unsaved changes as surely as opening
    // another one: both ask first.
    if (!(await get().confirmDiscard())) return false;
    await get().openPageNow(id);
    if (get().viewTab !== "read") set({ viewTab: "editor" });
    return get().openPage === id;
  },

  focusBlock(id) {
    set((s) => ({ selectedBlock: id, blockToFocus: id, viewTab: s.viewTab === "read" ? "read" : "editor" }));
  },

  onDocumentChange(blocks) {
    let markdown: string;
    try {
      markdown = documentToPage(blocks, { sourceById: get().sourceById });
    } catch {
      set({ currentMarkdown: "" });
      return;
    }
    if (get().justLoaded) set({ currentMarkdown: markdown, justLoaded: false, dirty: false });
    else set({ currentMarkdown: markdown, dirty: markdown !== get().baselineMarkdown });
  },

  editorReady(blocks) {
    // The editor's own first form of the loaded page is the baseline, so a
    // single change made right after the load (one pasted image) counts.
    if (!get().justLoaded) return;
    try {
      const markdown = documentToPage(blocks, { sourceById: get().sourceById });
      set({ baselineMarkdown: markdown, currentMarkdown: markdown, dirty: false, justLoaded: false });
    } catch {
      // The first change report settles it.
    }
  },

  pageWhole(changed) {
    const stream = get().docStream;
    if (!stream) return;
    set({ docStream: null });
    // The baseline a change made while loading is measured against: the page as loaded.
    if (changed) set({ baselineMarkdown: documentToPage(stream.blocks, { sourceById: get().sourceById }) });
  },

  setSelection(type, blockId, codeLanguage) {
    set((s) => ({
      selectedBlockType: type,
      selectedBlock: blockId === undefined ? s.selectedBlock : blockId,
      codeLanguage: codeLanguage ?? s.codeLanguage,
    }));
  },

  setCodeLanguageText: (text) => set({ codeLanguage: text }),

  ask(d, initial = "") {
    return new Promise((resolve) => set({ dialog: { ...d, resolve }, dialogInput: initial }));
  },

  answerDialog(answer) {
    const d = get().dialog;
    set({ dialog: null });
    d?.resolve(answer);
  },

  async confirmDiscard() {
    // A large page's change handling may still wait for a pause in typing.
    flushDocumentChange();
    const { dirty, openPage } = get();
    if (!dirty) return true;
    const ok = await get().ask({
      kind: "confirm",
      danger: true,
      title: translate("wiki.dialogs.unsavedTitle"),
      message: translate("wiki.dialogs.discardChanges", { page: openPage ?? "" }),
    });
    return ok === true;
  },

  async save(blocks) {
    const { openPage, outline } = get();
    if (!openPage || !outline) return false;
    // The editor does not hold such a page: nothing of it is written.
    if (get().tooLarge) return false;
    set({ saving: true, error: null, notice: null });
    try {
      let expected: string | undefined = get().contentHash || undefined;
      if (expected) {
        const page = await wikiClient.getPage(openPage).catch(() => null);
        if (page?.content_hash && page.content_hash !== expected) {
          const ok = await get().ask({
            kind: "confirm",
            danger: true,
            title: "External wiki change detected",
            message: translate("wiki.dialogs.externalChanged", { page: openPage }),
          });
          if (ok !== true) return false;
          expected = page.content_hash;
        }
      }
      const markdown = documentToPage(blocks, { sourceById: get().sourceById });
      const text = restoreFrontMatter(get().loadedText, markdown);
      await wikiClient.write(openPage, text, expected);
      await wikiClient.assignAnchors(openPage);
      set({ dirty: false });
      await get().openPageNow(openPage);
      await get().loadWiki();
      return true;
    } catch (e) {
      set({ error: translate("wiki.errors.save", { error: errorText(e) }) });
      return false;
    } finally {
      set({ saving: false });
    }
  },

  async reindex(full, blocks) {
    if (get().dirty && !(await get().save(blocks))) return;
    set({ busy: true, error: null, notice: null, ...(full ? { reindexing: true } : { syncing: true }) });
    progressHolds++;
    try {
      const running = wikiClient.reindex(full).finally(() => progressHolds--);
      void get().watchProgress();
      const r = (await running) as Record<string, number>;
      await get().loadWiki();
      const open = get().openPage;
      if (open) await get().openPageNow(open);
      const counts = { scanned: r.scanned, updated: r.updated, deleted: r.deleted, blocks: r.blocks };
      set({ notice: translate(full ? "wiki.notices.reindexed" : "wiki.notices.syncedIndex", counts) });
    } catch (e) {
      set({ error: translate("wiki.errors.reindex", { error: errorText(e) }) });
    } finally {
      set({ busy: false, syncing: false, reindexing: false });
    }
  },

  async createPage() {
    if (!(await get().confirmDiscard())) return;
    const answer = await get().ask({
      kind: "input",
      title: translate("wiki.createPage"),
      message: translate("wiki.dialogs.createPageMessage"),
      placeholder: "pages/topic.md",
      confirmText: translate("wiki.createPage"),
    });
    if (typeof answer !== "string" || !answer.trim()) return;
    const path = normalisePagePath(answer);
    if (!path) return;
    // The title as the user typed it; only the file name is made a slug.
    const typed = answer.trim().replace(/\\/g, "/");
    const title = (typed.split("/").pop() || typed).replace(/\.md$/i, "").trim() || (path.split("/").pop() ?? path).replace(/\.md$/i, "");
    try {
      await wikiClient.write(path, `# ${title}\n\n`);
      await wikiClient.assignAnchors(path);
      await get().loadWiki();
      set({ dirty: false });
      await get().openPageNow(path);
    } catch {
      // The panel stays as it was.
    }
  },

  async dailyNote() {
    if (!(await get().confirmDiscard())) return;
    try {
      const id = await wikiClient.newDaily();
      await get().loadWiki();
      set({ dirty: false });
      await get().openPageNow(id);
    } catch {
      // The panel stays as it was.
    }
  },

  async renamePage(blocks) {
    const { openPage } = get();
    if (!openPage) return;
    if (get().dirty && !(await get().save(blocks))) return;
    const answer = await get().ask(
      { kind: "input", title: translate("wiki.dialogs.renamePage"), placeholder: "pages/topic.md", confirmText: translate("wiki.save") },
      openPage,
    );
    if (typeof answer !== "string" || !answer.trim() || answer === openPage) return;
    set({ busy: true, error: null, notice: null });
    try {
      const target = answer.endsWith(".md") ? answer : `${answer}.md`;
      const r = (await wikiClient.renamePage(openPage, target)) as { to: string; rewritten_refs: number };
      await Promise.all([get().loadWiki(), get().refreshHealth()]);
      await get().openPageNow(r.to);
      if (r.rewritten_refs > 0) set({ notice: translate("wiki.notices.renamedPage", { count: r.rewritten_refs }) });
    } catch (e) {
      set({ error: translate("wiki.errors.renamePage", { error: errorText(e) }) });
    } finally {
      set({ busy: false });
    }
  },

  async deletePage() {
    const { openPage } = get();
    if (!openPage) return;
    if (!(await get().confirmDiscard())) return;
    const bare = openPage.replace(/\.md$/, "");
    const names = [...new Set([openPage, bare, bare.split("/").pop() ?? bare])];
    const seen = new Set<string>();
    for (const n of names) {
      const refs = await wikiClient.backlinks(n).catch(() => [] as WikiBacklink[]);
      for (const r of Array.isArray(refs) ? refs : []) seen.add(`${r.src_block?.id ?? ""}\u0000${r.raw_text ?? ""}`);
    }
    const count = seen.size;
    const ok = await get().ask({
      kind: "confirm",
      danger: true,
      title: translate("wiki.dialogs.deletePageTitle"),
      message: translate("wiki.dialogs.deletePageMessage", {
        page: openPage,
        count,
        warning: count > 0 ? translate("wiki.dialogs.deletePageWarning") : "",
      }),
    });
    if (ok !== true) return;
    set({ busy: true, error: null, notice: null });
    try {
      await wikiClient.deletePage(openPage);
      set({
        openPage: null,
        outline: null,
        loadedText: "",
        contentHash: "",
        baselineMarkdown: "",
        currentMarkdown: "",
        docBlocks: [],
        docStream: null,
        tooLarge: false,
        sourceById: {},
        dirty: false,
        selectedBlock: null,
        inspectedBlock: null,
        backlinks: [],
        attachments: [],
        mediaMap: {},
      });
      await Promise.all([get().loadWiki(), get().refreshHealth()]);
    } catch (e) {
      set({ error: translate("wiki.errors.deletePage", { error: errorText(e) }) });
    } finally {
      set({ busy: false });
    }
  },

  async openBlock(pageId, blockId) {
    if (await get().guardedOpen(pageId)) get().focusBlock(blockId);
  },

  async refreshPageList() {
    try {
      await Promise.all([get().loadWiki(), get().refreshHealth()]);
    } catch (e) {
      set({ error: translate("wiki.errors.reindex", { error: errorText(e) }) });
    }
  },

  toggleFolder(path) {
    set((s) => ({
      expandedFolders: s.expandedFolders.includes(path)
        ? s.expandedFolders.filter((p) => p !== path)
        : [...s.expandedFolders, path],
    }));
  },

  setViewTab: (viewTab) => set({ viewTab }),
  setPageListShown: (pageListShown) => set({ pageListShown }),
  setError: (error) => set({ error }),
  setNotice: (notice) => set({ notice }),
  clearFocus: () => set({ blockToFocus: null }),
  selectBlock: (selectedBlock) => set({ selectedBlock }),

  async refreshHealth() {
    // Failures keep the last report and statistics.
    const [health, stats] = await Promise.all([
      wikiClient.health().catch(() => undefined),
      wikiClient.stats().catch(() => undefined),
    ]);
    if (health !== undefined) set({ health });
    if (stats !== undefined) set({ stats });
  },

  async rewriteRef(target, suggestion) {
    if (!(await get().confirmDiscard())) return;
    const answer = await get().ask(
      {
        kind: "input",
        title: translate("wiki.dialogs.rewriteRef"),
        message: translate("wiki.dialogs.currentTarget", { target }),
        confirmText: translate("wiki.save"),
      },
      suggestion,
    );
    if (typeof answer !== "string") return;
    const to = answer.trim();
    if (!to || to === target) return;
    set({ busy: true, error: null, notice: null });
    try {
      const count = await wikiClient.rewriteRef(target, to);
      await reloadAfterRepair();
      set({ notice: translate("wiki.notices.rewroteRefs", { count, from: target, to }) });
    } catch (e) {
      set({ error: translate("wiki.errors.rewriteRef", { error: errorText(e) }) });
    } finally {
      set({ busy: false });
    }
  },

  async fixAnchors() {
    const pages = get().health?.unanchored_pages ?? [];
    if (pages.length === 0) return;
    if (!(await get().confirmDiscard())) return;
    set({ busy: true, error: null, notice: null });
    try {
      await Promise.all(pages.map((p) => wikiClient.assignAnchors(p.id)));
      await reloadAfterRepair();
    } catch (e) {
      set({ error: translate("wiki.errors.assignAnchors", { error: errorText(e) }) });
    } finally {
      set({ busy: false });
    }
  },

  async fixDuplicateAnchor(anchor) {
    if (!(await get().confirmDiscard())) return;
    set({ busy: true, error: null, notice: null });
    try {
      const r = (await wikiClient.fixDuplicateAnchor(anchor)) as { changed?: number } | null;
      await reloadAfterRepair();
      set({ notice: translate("wiki.notices.fixedDuplicateAnchor", { count: r?.changed ?? 0, anchor }) });
    } catch (e) {
      set({ error: translate("wiki.errors.fixDuplicateAnchor", { error: errorText(e) }) });
    } finally {
      set({ busy: false });
    }
  },

  async fixDuplicateIds() {
    const anchors = get().health?.duplicate_anchors ?? [];
    if (anchors.length === 0) return;
    if (!(await get().confirmDiscard())) return;
    const ok = await get().ask({
      kind: "confirm",
      danger: true,
      title: translate("wiki.dialogs.fixDuplicateIds"),
      message: translate("wiki.dialogs.fixDuplicateIdsMessage", { count: anchors.length }),
    });
    if (ok !== true) return;
    set({ busy: true, error: null, notice: null });
    try {
      // One after another in the report's order: each repair re-indexes the
      // pages the next one may touch.
      let changed = 0;
      for (const a of anchors) {
        const r = (await wikiClient.fixDuplicateAnchor(a.id)) as { changed?: number } | null;
        changed += r?.changed ?? 0;
      }
      await reloadAfterRepair();
      set({ notice: translate("wiki.notices.fixedDuplicateAnchors", { count: changed }) });
    } catch (e) {
      set({ error: translate("wiki.errors.fixDuplicateAnchors", { error: errorText(e) }) });
    } finally {
      set({ busy: false });
    }
  },

  async refreshAttachments(page) {
    const id = page ?? get().openPage;
    const attachments = id ? await wikiClient.listAttachments(id).catch(() => []) : [];
    set({ attachments: Array.isArray(attachments) ? attachments : [] });
  },
}));

/** After a repair: the health report, statistics and page list, then the open page (unsaved changes were settled before). */
async function reloadAfterRepair() {
  const store = useWikiStore.getState();
  await Promise.all([store.loadWiki(), store.refreshHealth()]);
  const open = useWikiStore.getState().openPage;
  if (open) {
    useWikiStore.setState({ dirty: false });
    await useWikiStore.getState().openPageNow(open);
  }
}

// The selected block's backlinks and record follow the selection. A late
// answer of an older request may still land; the next change replaces it.
useWikiStore.subscribe((s, prev) => {
  if (s.selectedBlock === prev.selectedBlock) return;
  const id = s.selectedBlock;
  if (!id) {
    useWikiStore.setState({ backlinks: [], inspectedBlock: null });
    return;
  }
  useWikiStore.setState({ inspectedBlock: null });
  Promise.all([wikiClient.backlinks(id), wikiClient.getBlock(id, false)]).then(
    ([backlinks, block]) => useWikiStore.setState({ backlinks: Array.isArray(backlinks) ? backlinks : [], inspectedBlock: block }),
    () => useWikiStore.setState({ backlinks: [], inspectedBlock: null }),
  );
});

// The wiki panel's state and page flows. It lives outside the panel so that
// the open page survives switching workspace tabs (the panel unmounts).
import { create } from "zustand";
import {
  wikiClient,
  type WikiAttachment,
  type WikiBacklink,
  type WikiBlock,
  type WikiHealthReport,
  type WikiOutlineNode,
  type WikiPage,
  type WikiStats,
} from "../native/wiki";
import { translate } from "../texts/i18n";

export type WikiViewTab = "editor" | "read" | "graph" | "review";

export interface WikiState {
  started: boolean;
  root: string | null;
  pages: WikiPage[];
  stats: WikiStats | null;
  openPage: string | null;
  loadedText: string;
  outline: WikiOutlineNode | null;
  attachments: WikiAttachment[];
  contentHash: string;
  selectedBlock: string | null;
  blockToFocus: string | null;
  viewTab: WikiViewTab;
  loadCounter: number;
  pageListShown: boolean;
  expandedFolders: string[];
  busy: boolean;
  error: string | null;
  notice: string | null;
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
  selectBlock(id: string | null): void;
  refreshHealth(): Promise<void>;
  refreshAttachments(page?: string): Promise<void>;
}

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** The outline's blocks in document order. */
export function flattenOutline(node: WikiOutlineNode | null): WikiBlock[] {
  const out: WikiBlock[] = [];
  const walk = (n: WikiOutlineNode) => {
    if (n.block) out.push(n.block);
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

export const initialWikiState = {
  started: false,
  root: null,
  pages: [],
  stats: null,
  openPage: null,
  loadedText: "",
  outline: null,
  attachments: [],
  contentHash: "",
  selectedBlock: null,
  blockToFocus: null,
  // The block editor is not in the panel yet: pages open in the read tab.
  viewTab: "read" as WikiViewTab,
  loadCounter: 0,
  pageListShown: true,
  expandedFolders: [],
  busy: false,
  error: null,
  notice: null,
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
    await get().refreshHealth();
  },

  async loadWiki() {
    const [root, pages, stats] = await Promise.all([wikiClient.root(), wikiClient.listPages(), wikiClient.stats()]);
    set({ root, pages: Array.isArray(pages) ? pages : [], stats });
    const { openPage } = get();
    if (!openPage && pages.length > 0) set({ openPage: pages[0].id });
  },

  async openPageNow(id) {
    set({ busy: true, error: null, notice: null });
    try {
      const [text, outline, attachments, page] = await Promise.all([
        wikiClient.read(id),
        wikiClient.outline(id),
        wikiClient.listAttachments(id).catch(() => []),
        wikiClient.getPage(id).catch(() => null),
      ]);
      const blocks = flattenOutline(outline);
      set((s) => ({
        openPage: id,
        expandedFolders: [...new Set([...s.expandedFolders, ...foldersOf(id)])],
        loadedText: typeof text === "string" ? text : "",
        outline,
        attachments: Array.isArray(attachments) ? attachments : [],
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
    // Nothing can be unsaved while pages only open for reading.
    await get().openPageNow(id);
    set({ viewTab: "read" });
    return get().openPage === id;
  },

  focusBlock(id) {
    set({ selectedBlock: id, blockToFocus: id, viewTab: "read" });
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

  async refreshAttachments(page) {
    const id = page ?? get().openPage;
    const attachments = id ? await wikiClient.listAttachments(id).catch(() => []) : [];
    set({ attachments: Array.isArray(attachments) ? attachments : [] });
  },
}));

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

// The search row's state and flows. The panel resets it when it is created.
import { create } from "zustand";
import { wikiClient, type WikiPage } from "../native/wiki";
import { translate } from "../texts/i18n";
import { isFiltered, nextLimit, parseQuery, queryObject, targetQuery, type SearchHit, type SearchResults } from "./search";
import { errorText, useWikiStore } from "./wikiStore";

export interface SearchState {
  query: string;
  pages: WikiPage[];
  blocks: SearchHit[];
  limit: number;
  more: boolean;
  setQuery(text: string): void;
  run(limit?: number): Promise<void>;
  loadMore(): Promise<void>;
  clear(): void;
  searchForTarget(target: string): Promise<void>;
  openPage(id: string): Promise<void>;
  openHit(hit: SearchHit): Promise<void>;
}

export const initialSearchState = { query: "", pages: [], blocks: [], limit: 50, more: false };

const asResults = (r: unknown): SearchResults => {
  const v = (r ?? {}) as Partial<SearchResults>;
  return { pages: Array.isArray(v.pages) ? v.pages : [], blocks: Array.isArray(v.blocks) ? v.blocks : [] };
};

export const useSearchStore = create<SearchState>()((set, get) => ({
  ...initialSearchState,

  setQuery(query) {
    if (!query.trim()) set({ query, pages: [], blocks: [], more: false });
    else set({ query });
  },

  async run(given) {
    const parsed = parseQuery(get().query);
    const filtered = isFiltered(parsed);
    if (!parsed.fts.trim() && !filtered) {
      set({ pages: [], blocks: [], more: false });
      return;
    }
    const wiki = useWikiStore.getState();
    wiki.setError(null);
    const limit = given ?? (filtered ? 100 : 50);
    set({ limit });
    try {
      const r = asResults(await wikiClient.searchUnified(queryObject(parsed, limit)));
      set({ pages: r.pages, blocks: r.blocks, more: r.pages.length + r.blocks.length >= limit });
      if (r.pages.length === 0 && r.blocks.length === 0) wiki.setNotice(translate("wiki.noSearchResults"));
    } catch (e) {
      wiki.setError(translate("wiki.errors.search", { error: errorText(e) }));
    }
  },

  loadMore: () => get().run(nextLimit(get().limit)),

  clear: () => set({ query: "", pages: [], blocks: [], more: false }),

  async searchForTarget(target) {
    const text = targetQuery(target);
    set({ query: text });
    const wiki = useWikiStore.getState();
    wiki.setError(null);
    try {
      const r = asResults(
        await wikiClient.searchUnified({ fts: text, limit: 20, include_pages: true, include_blocks: true }),
      );
      set({ pages: r.pages, blocks: r.blocks });
    } catch (e) {
      wiki.setError(translate("wiki.errors.search", { error: errorText(e) }));
    }
  },

  async openPage(id) {
    if (await useWikiStore.getState().guardedOpen(id)) set({ pages: [], blocks: [], more: false });
  },

  async openHit(hit) {
    const wiki = useWikiStore.getState();
    if (await wiki.guardedOpen(hit.block.page_id)) {
      set({ pages: [], blocks: [], more: false });
      useWikiStore.getState().focusBlock(hit.block.id);
    }
  },
}));

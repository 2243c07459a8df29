// The graph tab's state and flows.
import { create } from "zustand";
import { wikiClient, type WikiBlock } from "../native/wiki";
import { translate } from "../texts/i18n";
import { LAYERS, REF_KINDS, clampZoom, readPan, readZoom, resolveNode, type GraphEdge, type WikiGraph } from "./graph";
import { resolveLinkTarget } from "./markup";
import { useWikiStore } from "./wikiStore";

export type GraphMode = "global" | "page" | "selected";

export interface GraphState {
  graph: WikiGraph | null;
  mode: GraphMode;
  query: string;
  kinds: string[];
  layers: string[];
  focusId: string | null;
  focusedBlock: WikiBlock | null;
  selectedEdge: GraphEdge | null;
  zoom: number;
  pan: { x: number; y: number };
  loadGraph(mode?: GraphMode): Promise<void>;
  graphAroundRef(blockId: string, target?: string): Promise<void>;
  openNode(id: string): Promise<void>;
  focusNode(id: string | null): void;
  selectEdge(edge: GraphEdge | null): void;
  toggleKind(kind: string): void;
  toggleLayer(layer: string): void;
  setKinds(kinds: string[]): void;
  setLayers(layers: string[]): void;
  setQuery(query: string): void;
  setZoom(zoom: number): void;
  setPan(pan: { x: number; y: number }): void;
  resetViewport(): void;
  focusCurrent(): void;
}

const storage = (): Storage | null => {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
};

const asGraph = (g: unknown): WikiGraph => {
  const v = (g ?? {}) as Partial<WikiGraph>;
  return { nodes: Array.isArray(v.nodes) ? v.nodes : [], edges: Array.isArray(v.edges) ? v.edges : [] };
};

const toggled = (list: string[], item: string) =>
  list.includes(item) ? list.filter((x) => x !== item) : [...list, item];

let focusSeq = 0;

export const useGraphStore = create<GraphState>()((set, get) => ({
  graph: null,
  mode: "global",
  query: "",
  kinds: [...REF_KINDS],
  layers: [...LAYERS],
  focusId: null,
  focusedBlock: null,
  selectedEdge: null,
  zoom: storage() ? readZoom(storage()!) : 1,
  pan: storage() ? readPan(storage()!) : { x: 0, y: 0 },

  async loadGraph(mode = "global") {
    const wiki = useWikiStore.getState();
    wiki.setViewTab("graph");
    set({ mode });
    try {
      if (mode === "selected" && wiki.selectedBlock) {
        const g = asGraph(await wikiClient.neighbors(wiki.selectedBlock, 2, 120));
        set({ graph: g, selectedEdge: null });
        get().focusNode(wiki.selectedBlock);
      } else if (mode === "page" && wiki.openPage) {
        const g = asGraph(await wikiClient.neighbors(wiki.openPage, 2, 160));
        set({ graph: g, selectedEdge: null });
        get().focusNode(wiki.openPage);
      } else {
        const g = asGraph(await wikiClient.graph());
        set({ graph: g, selectedEdge: null });
        get().focusNode(wiki.selectedBlock ?? wiki.openPage ?? null);
      }
    } catch {
      // The tab and mode have changed; the last graph stays.
    }
  },

  async graphAroundRef(blockId, target) {
    useWikiStore.getState().setViewTab("graph");
    set({ mode: "selected", query: target ?? "" });
    get().focusNode(blockId);
    try {
      const g = asGraph(await wikiClient.neighbors(blockId, 2, 160));
      const edge =
        g.edges.find(
          (e) =>
            e.src_block_id === blockId &&
            (!target || e.target === target || e.raw_text === target || (e.raw_text ?? "").includes(target)),
        ) ?? null;
      set({ graph: g, selectedEdge: edge });
    } catch {
      // nothing shown
    }
  },

  async openNode(id) {
    set({ focusId: id });
    const wiki = useWikiStore.getState();
    try {
      const to = resolveNode(id, get().graph, (t) => resolveLinkTarget(wiki.pages, t));
      if (!to) throw new Error("unresolved");
      if ("page" in to) {
        await wiki.guardedOpen(to.page);
        return;
      }
      const block = await wikiClient.getBlock(to.block, false);
      await wiki.openBlock(block.page_id, to.block);
    } catch {
      wiki.setError(translate("wiki.errors.openGraphNode", { id }));
    }
  },

  focusNode(id) {
    const seq = ++focusSeq;
    set({ focusId: id, focusedBlock: null });
    if (!id || !/^b-[A-Za-z0-9_-]+$/.test(id)) return;
    // Only this request drops a late answer: the focus may have moved on.
    wikiClient.getBlock(id, false).then(
      (b) => {
        if (seq === focusSeq && get().focusId === id) set({ focusedBlock: b });
      },
      () => undefined,
    );
  },

  selectEdge: (selectedEdge) => set({ selectedEdge }),
  toggleKind: (kind) => set((s) => ({ kinds: toggled(s.kinds, kind) })),
  toggleLayer: (layer) => set((s) => ({ layers: toggled(s.layers, layer) })),
  setKinds: (kinds) => set({ kinds }),
  setLayers: (layers) => set({ layers }),
  setQuery: (query) => set({ query }),
  setZoom(zoom) {
    const z = clampZoom(zoom);
    set({ zoom: z });
    storage()?.setItem("wiki.graph.zoom", String(z));
  },
  setPan(pan) {
    set({ pan });
    storage()?.setItem("wiki.graph.pan", JSON.stringify(pan));
  },
  resetViewport() {
    get().setZoom(1);
    get().setPan({ x: 0, y: 0 });
  },
  focusCurrent() {
    const wiki = useWikiStore.getState();
    const id = wiki.selectedBlock ?? wiki.openPage;
    if (!id) return;
    set({ query: "" });
    get().focusNode(id);
  },
}));

// The graph view's pure parts: colours, layers, filtering, compaction, the
// deterministic force layout and the stored zoom and pan.

export interface GraphNode {
  id: string;
  label: string;
  kind: string;
  verification?: string | null;
  review_risk: boolean;
}

export interface GraphEdge {
  source: string;
  target: string;
  kind: string;
  raw_text?: string | null;
  src_block_id?: string | null;
  src_page?: string | null;
  src_line?: number | null;
}

export interface WikiGraph {
  nodes: GraphNode[];
  edges: GraphEdge[];
}

export const REF_KINDS = ["page_link", "block_ref", "embed", "media", "tag", "heading", "contains"] as const;
export const LAYERS = ["page", "concept", "source", "tag", "ref"] as const;

const EDGE_COLORS: Record<string, string> = {
  page_link: "#60a5fa",
  block_ref: "#f59e0b",
  embed: "#a78bfa",
  media: "#22d3ee",
  tag: "#34d399",
  heading: "#94a3b8",
  contains: "#475569",
};

const NODE_COLORS: Record<string, string> = {
  daily: "#14532d",
  concept: "#1d4ed8",
  source: "#7c2d12",
  page: "#111827",
  raw: "#3f3f46",
  heading: "#312e81",
  paragraph: "#111827",
  image: "#155e75",
  math: "#581c87",
  target: "#27272a",
};

export function edgeColor(kind: string): string {
  return EDGE_COLORS[kind] ?? "#64748b";
}

export function nodeColor(node: GraphNode): string {
  if (node.review_risk) return node.verification === "rejected" ? "#7f1d1d" : "#a16207";
  return NODE_COLORS[node.kind] ?? "#27272a";
}

const isPageId = (id: string) => id.endsWith(".md") || id.includes("/");

export function nodeLayer(node: { id: string; kind: string }): string {
  if (node.kind === "concept") return "concept";
  if (node.kind === "source" || node.kind === "raw") return "source";
  if (node.kind === "tag" || node.id.startsWith("#")) return "tag";
  if (isPageId(node.id) || node.kind === "daily" || node.kind === "page") return "page";
  return "ref";
}

/** 32-bit FNV-1a over the UTF-16 code units, scaled to 0..1. */
export function fnvUnit(id: string): number {
  let h = 2166136261;
  for (let i = 0; i < id.length; i++) {
    h ^= id.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h / 4294967295;
}

export function filterGraph(
  graph: WikiGraph | null,
  kinds: readonly string[],
  layers: readonly string[],
  query: string,
): WikiGraph {
  if (!graph) return { nodes: [], edges: [] };
  const q = query.trim().toLowerCase();
  const byId = new Map(graph.nodes.map((n) => [n.id, n]));
  const nodeText = (n: GraphNode) =>
    [n.id, n.label, n.kind, n.verification ?? "", n.review_risk ? "review_risk" : ""].join("\n").toLowerCase();
  const matching = new Set(
    graph.nodes.filter((n) => layers.includes(nodeLayer(n)) && (!q || nodeText(n).includes(q))).map((n) => n.id),
  );
  const endLayer = (id: string, edge: GraphEdge, isTarget: boolean) => {
    const n = byId.get(id);
    if (n) return nodeLayer(n);
    return nodeLayer({ id, kind: isTarget && edge.kind === "tag" ? "tag" : "target" });
  };
  const edges = graph.edges.filter((e) => {
    if (!kinds.includes(e.kind)) return false;
    if (!layers.includes(endLayer(e.source, e, false)) || !layers.includes(endLayer(e.target, e, true))) return false;
    if (!q) return true;
    if (matching.has(e.source) || matching.has(e.target)) return true;
    return [e.kind, e.source, e.target, e.raw_text ?? ""].join("\n").toLowerCase().includes(q);
  });
  const keep = new Set<string>(matching);
  for (const e of edges) {
    if (byId.has(e.source)) keep.add(e.source);
    if (byId.has(e.target)) keep.add(e.target);
  }
  return { nodes: graph.nodes.filter((n) => keep.has(n.id)), edges };
}

export interface Layout {
  compact: boolean;
  nodeLimit: number;
  edgeLimit: number;
  hiddenNodes: number;
  hiddenEdges: number;
  nodes: (GraphNode & { x: number; y: number })[];
  edges: GraphEdge[];
  iterations: number;
}

export const CANVAS = { width: 920, height: 520 };

export function layoutGraph(graph: WikiGraph): Layout {
  const compact = graph.nodes.length > 160 || graph.edges.length > 320;
  const nodeLimit = compact ? 90 : 120;
  const edgeLimit = compact ? 180 : 260;
  const iterations = compact ? 70 : 140;
  const degree = new Map<string, number>();
  for (const e of graph.edges) {
    degree.set(e.source, (degree.get(e.source) ?? 0) + 1);
    degree.set(e.target, (degree.get(e.target) ?? 0) + 1);
  }
  const deg = (id: string) => degree.get(id) ?? 0;
  const chosen = new Set<string>();
  [...graph.edges]
    .sort((a, b) => deg(b.source) + deg(b.target) - (deg(a.source) + deg(a.target)))
    .slice(0, edgeLimit)
    .forEach((e) => {
      chosen.add(e.source);
      chosen.add(e.target);
    });
  const candidates = [
    ...graph.nodes.filter((n) => chosen.has(n.id)),
    ...graph.nodes.filter((n) => !chosen.has(n.id)),
  ].sort((a, b) => deg(b.id) - deg(a.id));
  const drawn = candidates.slice(0, nodeLimit);
  const index = new Map(drawn.map((n, i) => [n.id, i]));
  const edges = graph.edges.filter((e) => index.has(e.source) && index.has(e.target)).slice(0, edgeLimit);

  const cx = CANVAS.width / 2;
  const cy = CANVAS.height / 2;
  const base = Math.min(CANVAS.width, CANVAS.height) / 2 - 80;
  const n = drawn.length;
  const px = new Float64Array(n);
  const py = new Float64Array(n);
  const vx = new Float64Array(n);
  const vy = new Float64Array(n);
  drawn.forEach((node, i) => {
    const factor = node.kind === "target" ? 1.05 : isPageId(node.id) ? 0.55 : 0.82;
    const angle = 2 * Math.PI * fnvUnit(node.id) + (2 * Math.PI * i) / n;
    px[i] = cx + Math.cos(angle) * base * factor;
    py[i] = cy + Math.sin(angle) * base * factor;
  });
  const ends = edges.map((e) => [index.get(e.source)!, index.get(e.target)!, e.kind === "contains" ? 75 : 125]);
  for (let it = 0; it < iterations; it++) {
    for (let a = 0; a < n; a++)
      for (let b = a + 1; b < n; b++) {
        const dx = px[a] - px[b];
        const dy = py[a] - py[b];
        const d2 = Math.max(80, dx * dx + dy * dy);
        const d = Math.sqrt(d2);
        const f = 2200 / d2;
        vx[a] += (dx / d) * f;
        vy[a] += (dy / d) * f;
        vx[b] -= (dx / d) * f;
        vy[b] -= (dy / d) * f;
      }
    for (const [s, t, rest] of ends) {
      const dx = px[t] - px[s];
      const dy = py[t] - py[s];
      const l = Math.max(1, Math.sqrt(dx * dx + dy * dy));
      const pull = (l - rest) * 0.012;
      vx[s] += (dx / l) * pull;
      vy[s] += (dy / l) * pull;
      vx[t] -= (dx / l) * pull;
      vy[t] -= (dy / l) * pull;
    }
    for (let i = 0; i < n; i++) {
      vx[i] += (cx - px[i]) * 0.004;
      vy[i] += (cy - py[i]) * 0.004;
      px[i] = Math.min(CANVAS.width - 180, Math.max(30, px[i] + vx[i]));
      py[i] = Math.min(CANVAS.height - 30, Math.max(30, py[i] + vy[i]));
      vx[i] *= 0.72;
      vy[i] *= 0.72;
    }
  }
  return {
    compact,
    nodeLimit,
    edgeLimit,
    hiddenNodes: Math.max(0, graph.nodes.length - nodeLimit),
    hiddenEdges: Math.max(0, graph.edges.length - edgeLimit),
    nodes: drawn.map((node, i) => ({ ...node, x: px[i], y: py[i] })),
    edges,
    iterations,
  };
}

export const ZOOM_MIN = 0.55;
export const ZOOM_MAX = 2.2;
export const clampZoom = (z: number) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z));

export function readZoom(storage: Pick<Storage, "getItem">): number {
  const raw = storage.getItem("wiki.graph.zoom");
  const z = raw === null ? NaN : Number(raw);
  return Number.isFinite(z) ? clampZoom(z) : 1;
}

export function readPan(storage: Pick<Storage, "getItem">): { x: number; y: number } {
  try {
    const v = JSON.parse(storage.getItem("wiki.graph.pan") ?? "null") as { x?: unknown; y?: unknown } | null;
    const num = (n: unknown) => (typeof n === "number" && Number.isFinite(n) ? n : 0);
    return { x: num(v?.x), y: num(v?.y) };
  } catch {
    return { x: 0, y: 0 };
  }
}

/** The id an open-node request leads to: a page id, a block id, or none. */
export function resolveNode(
  id: string,
  graph: WikiGraph | null,
  resolvePage: (target: string) => string | null,
): { page: string } | { block: string } | null {
  const t = id.trim();
  if (!t) return null;
  const page = resolvePage(t);
  if (page) return { page };
  const node = graph?.nodes.find((n) => n.id === t);
  if (node && node.label !== t) {
    const byLabel = resolvePage(node.label);
    if (byLabel) return { page: byLabel };
  }
  if (/^b-[A-Za-z0-9_-]+$/.test(t)) return { block: t };
  const edges = graph?.edges ?? [];
  const withSrc = edges.find((e) => e.target === t && e.src_block_id);
  if (withSrc?.src_block_id) return { block: withSrc.src_block_id };
  const fromBlock = edges.find((e) => e.target === t && /^b-[A-Za-z0-9_-]+$/.test(e.source));
  if (fromBlock) return { block: fromBlock.source };
  return null;
}

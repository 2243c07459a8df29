import { describe, expect, it } from "vitest";
import { LAYERS, REF_KINDS, filterGraph, fnvUnit, layoutGraph, nodeColor, nodeLayer, readPan, readZoom, resolveNode, type WikiGraph } from "./graph";

const store = (items: Record<string, string>) => ({ getItem: (k: string) => items[k] ?? null });

const node = (id: string, kind: string, extra: Partial<WikiGraph["nodes"][number]> = {}) => ({ id, label: id, kind, review_risk: false, ...extra });

describe("graph view", () => {
  it("reads zoom and pan back within bounds", () => {
    expect(readZoom(store({ "wiki.graph.zoom": "5" }))).toBe(2.2);
    expect(readZoom(store({ "wiki.graph.zoom": "0.1" }))).toBe(0.55);
    expect(readZoom(store({ "wiki.graph.zoom": "abc" }))).toBe(1);
    expect(readZoom(store({}))).toBe(1);
    expect(readPan(store({ "wiki.graph.pan": "{bad" }))).toEqual({ x: 0, y: 0 });
    expect(readPan(store({ "wiki.graph.pan": '{"x":5,"y":"7"}' }))).toEqual({ x: 5, y: 0 });
  });

  it("gives layers and colours by kind and review state", () => {
    const cases: [string, string, string][] = [
      ["concepts/a.md", "concept", "concept"],
      ["raw/x.md", "raw", "source"],
      ["#tag", "target", "tag"],
      ["project", "tag", "tag"],
      ["notes/x.md", "target", "page"],
      ["b-abc", "paragraph", "ref"],
    ];
    for (const [id, kind, layer] of cases) expect(nodeLayer({ id, kind })).toBe(layer);
    expect(nodeColor(node("a", "concept"))).toBe("#1d4ed8");
    expect(nodeColor(node("a", "whatever"))).toBe("#27272a");
    expect(nodeColor(node("a", "concept", { review_risk: true, verification: "rejected" }))).toBe("#7f1d1d");
    expect(nodeColor(node("a", "concept", { review_risk: true, verification: null }))).toBe("#a16207");
    // FNV-1a of "a" is 0xe40c292c.
    expect(fnvUnit("a")).toBeCloseTo(0xe40c292c / 4294967295, 12);
  });

  it("filters by kind, layer and text", () => {
    const g: WikiGraph = {
      nodes: [node("pages/a.md", "page"), node("b-1", "paragraph", { review_risk: true, verification: "flagged" }), node("project", "tag")],
      edges: [
        { source: "pages/a.md", target: "b-1", kind: "contains" },
        { source: "b-1", target: "project", kind: "tag", raw_text: "#project" },
        { source: "b-1", target: "missing", kind: "page_link", raw_text: "[[missing]]" },
      ],
    };
    const all = filterGraph(g, REF_KINDS, LAYERS, "");
    expect(all.edges).toHaveLength(3);
    const noPages = filterGraph(g, REF_KINDS, LAYERS.filter((l) => l !== "page"), "");
    expect(noPages.edges.map((e) => e.kind)).toEqual(["tag", "page_link"]);
    expect(noPages.nodes.map((n) => n.id)).toEqual(["b-1", "project"]);
    const risk = filterGraph(g, REF_KINDS, LAYERS, "review_risk");
    expect(risk.nodes.map((n) => n.id)).toEqual(["pages/a.md", "b-1", "project"]);
    expect(filterGraph(g, ["tag"], LAYERS, "").edges).toHaveLength(1);
    expect(filterGraph(g, REF_KINDS, ["tag"], "").edges).toHaveLength(0);
    expect(filterGraph(null, REF_KINDS, LAYERS, "")).toEqual({ nodes: [], edges: [] });
  });

  it("lays out deterministically and compacts large graphs", () => {
    const nodes = Array.from({ length: 200 }, (_, i) => node(`b-${i}`, "paragraph"));
    const edges = nodes.slice(1).map((n) => ({ source: "b-0", target: n.id, kind: "block_ref" }));
    const big = layoutGraph({ nodes, edges });
    expect(big.compact).toBe(true);
    expect(big.nodes).toHaveLength(90);
    expect(big.iterations).toBe(70);
    expect(big.hiddenNodes).toBe(110);
    expect(big.nodes[0].id).toBe("b-0");
    const small = { nodes: nodes.slice(0, 10), edges: edges.slice(0, 9) };
    const a = layoutGraph(small);
    expect(a.compact).toBe(false);
    expect(layoutGraph(small).nodes).toEqual(a.nodes);
    for (const n of a.nodes) {
      expect(n.x).toBeGreaterThanOrEqual(30);
      expect(n.x).toBeLessThanOrEqual(740);
      expect(n.y).toBeGreaterThanOrEqual(30);
      expect(n.y).toBeLessThanOrEqual(490);
    }
  });

  it("resolves nodes to pages and blocks", () => {
    const g: WikiGraph = {
      nodes: [node("ideas", "target", { label: "Ideas page" })],
      edges: [{ source: "pages/a.md", target: "pages/a.md#b-x", kind: "block_ref", src_block_id: "b-src" }],
    };
    const pages = (t: string) => (t === "Ideas page" || t === "a" ? "pages/a.md" : null);
    expect(resolveNode(" a ", g, pages)).toEqual({ page: "pages/a.md" });
    expect(resolveNode("ideas", g, pages)).toEqual({ page: "pages/a.md" });
    expect(resolveNode("b-q_1", g, pages)).toEqual({ block: "b-q_1" });
    expect(resolveNode("pages/a.md#b-x", g, pages)).toEqual({ block: "b-src" });
    expect(resolveNode("#tag", g, pages)).toBeNull();
    expect(resolveNode("  ", g, pages)).toBeNull();
  });
});

// The Graph tab: the link graph drawn by a small deterministic force layout,
// with filters, a focus node and its details, and the edge list.
import { useMemo, type WheelEvent } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { Link2, RefreshCw, Search, X } from "lucide-react";
import { CANVAS, LAYERS, REF_KINDS, edgeColor, filterGraph, layoutGraph, nodeColor, type GraphEdge } from "./graph";
import { useGraphStore } from "./graphStore";
import { typeset } from "./markup";
import { useWikiStore } from "./wikiStore";
import { i18n } from "../texts/i18n";
import { showBidiControls } from "../format/text";

const cut = (s: string, n: number) => (Array.from(s).length > n ? Array.from(s).slice(0, n).join("") : s);

function formulaText(s: string): string {
  return s
    .replace(/^```math[^\n]*\n/, "")
    .replace(/\n?```\s*$/, "")
    .replace(/^\s*\$\$/, "")
    .replace(/\$\$\s*$/, "")
    .trim();
}

// Kinds and review states are shown in the interface's language; a kind the
// tables do not know is shown as the index names it.
const refKind = (t: TFunction, kind: string) => t(`wiki.graph.kinds.${kind}`, { defaultValue: kind });

function nodeKind(t: TFunction, kind: string): string {
  for (const table of ["pageKinds", "blockKinds", "graph.kinds"])
    if (i18n.exists(`wiki.${table}.${kind}`)) return t(`wiki.${table}.${kind}`);
  return kind === "target" ? t("wiki.graph.targetNode") : kind;
}

const verification = (t: TFunction, value: string) => t(`wiki.verification.${value}`, { defaultValue: value });

export function WikiGraphView() {
  const { t } = useTranslation();
  const g = useGraphStore();
  const openPage = useWikiStore((s) => s.openPage);
  const selectedBlock = useWikiStore((s) => s.selectedBlock);

  const filtered = useMemo(() => filterGraph(g.graph, g.kinds, g.layers, g.query), [g.graph, g.kinds, g.layers, g.query]);
  const layout = useMemo(() => layoutGraph(filtered), [filtered]);
  const pos = useMemo(() => new Map(layout.nodes.map((n) => [n.id, n])), [layout]);
  const related = useMemo(() => {
    const out = new Set<string>();
    if (!g.focusId) return out;
    out.add(g.focusId);
    for (const e of filtered.edges) {
      if (e.source === g.focusId) out.add(e.target);
      if (e.target === g.focusId) out.add(e.source);
    }
    return out;
  }, [filtered, g.focusId]);
  const degree = useMemo(() => {
    const d = new Map<string, number>();
    for (const e of filtered.edges) {
      d.set(e.source, (d.get(e.source) ?? 0) + 1);
      d.set(e.target, (d.get(e.target) ?? 0) + 1);
    }
    return d;
  }, [filtered]);

  const focusNode = g.focusId ? filtered.nodes.find((n) => n.id === g.focusId) ?? g.graph?.nodes.find((n) => n.id === g.focusId) : undefined;
  const touches = (e: GraphEdge) => !!g.focusId && (e.source === g.focusId || e.target === g.focusId);
  const clickEdge = (e: GraphEdge) => {
    g.selectEdge(e);
    g.focusNode(e.src_block_id ?? e.source);
  };
  const scope =
    g.mode === "selected"
      ? selectedBlock ?? t("wiki.graph.selectedBlock")
      : g.mode === "page"
        ? openPage ?? t("wiki.graph.selectedPage")
        : t("wiki.graph.global");
  const vb = [
    g.pan.x + (CANVAS.width - CANVAS.width / g.zoom) / 2,
    g.pan.y + (CANVAS.height - CANVAS.height / g.zoom) / 2,
    CANVAS.width / g.zoom,
    CANVAS.height / g.zoom,
  ].join(" ");
  const onWheel = (e: WheelEvent<SVGSVGElement>) => {
    e.preventDefault();
    g.setZoom(g.zoom + (e.deltaY < 0 ? 0.12 : -0.12));
  };
  const inbound = focusNode ? filtered.edges.filter((e) => e.target === focusNode.id) : [];
  const outbound = focusNode ? filtered.edges.filter((e) => e.source === focusNode.id) : [];
  const isMath = focusNode && (focusNode.kind === "math" || g.focusedBlock?.kind === "math");

  return (
    <div className="wiki-graph" data-testid="wiki-graph-panel">
      <div className="wiki-graph-head">
        <div className="wiki-title">{t("wiki.graph.title")}</div>
        <div className="wiki-graph-scope">
          {scope} / {t("wiki.graph.nodesRefs", { nodes: filtered.nodes.length, refs: filtered.edges.length })}
          {layout.compact && ` / ${t("wiki.graph.compact", { nodes: layout.nodeLimit, refs: layout.edgeLimit })}`}
        </div>
      </div>
      <div className="wiki-graph-row">
        {(["global", "page", "selected"] as const).map((m) => (
          <button
            key={m}
            type="button"
            className={g.mode === m ? "active" : undefined}
            disabled={(m === "page" && !openPage) || (m === "selected" && !selectedBlock)}
            onClick={() => void g.loadGraph(m)}
          >
            {m === "global" ? t("wiki.graph.global") : m === "page" ? t("wiki.toolbar.page") : t("wiki.toolbar.block")}
          </button>
        ))}
        <button type="button" onClick={() => void g.loadGraph(g.mode)}>
          <RefreshCw size={12} aria-hidden /> {t("wiki.refresh")}
        </button>
        <button type="button" disabled={!selectedBlock && !openPage} onClick={() => g.focusCurrent()}>
          {t("wiki.graph.focusCurrent")}
        </button>
      </div>
      <div className="wiki-graph-row">
        <label className="wiki-search-box">
          <Search size={12} aria-hidden />
          <input value={g.query} placeholder={t("wiki.graph.findNodes")} onChange={(e) => g.setQuery(e.target.value)} />
          {g.query && (
            <button type="button" className="wiki-icon-button" title={t("wiki.clear")} onClick={() => g.setQuery("")}>
              <X size={12} aria-hidden />
            </button>
          )}
        </label>
        <button type="button" onClick={() => g.setKinds([...REF_KINDS])}>
          {t("wiki.graph.allRefs")}
        </button>
        <button type="button" onClick={() => g.setKinds([])}>
          {t("wiki.graph.none")}
        </button>
        <button type="button" onClick={() => g.setQuery("review_risk")}>
          {t("wiki.graph.risk")}
        </button>
        <button type="button" onClick={() => g.setZoom(g.zoom - 0.15)}>
          -
        </button>
        <button type="button" onClick={() => g.resetViewport()}>
          {Math.round(g.zoom * 100)}%
        </button>
        <button type="button" onClick={() => g.setZoom(g.zoom + 0.15)}>
          +
        </button>
        <button type="button" onClick={() => g.setPan({ ...g.pan, y: g.pan.y - 40 })}>
          {t("wiki.graph.up")}
        </button>
        <button type="button" onClick={() => g.setPan({ ...g.pan, x: g.pan.x - 50 })}>
          {t("wiki.graph.left")}
        </button>
        <button type="button" onClick={() => g.setPan({ ...g.pan, x: g.pan.x + 50 })}>
          {t("wiki.graph.right")}
        </button>
        <button type="button" onClick={() => g.setPan({ ...g.pan, y: g.pan.y + 40 })}>
          {t("wiki.graph.down")}
        </button>
      </div>
      <div className="wiki-graph-row">
        {REF_KINDS.map((k) => (
          <button
            key={k}
            type="button"
            className={`wiki-chip${g.kinds.includes(k) ? " active" : " dim"}`}
            onClick={() => g.toggleKind(k)}
          >
            <span className="wiki-dot" style={{ background: edgeColor(k) }} />
            {refKind(t, k)}
          </button>
        ))}
      </div>
      <div className="wiki-graph-row">
        <button type="button" className="wiki-chip" onClick={() => g.setLayers([...LAYERS])}>
          {t("wiki.graph.allLayers")}
        </button>
        {LAYERS.map((l) => (
          <button
            key={l}
            type="button"
            className={`wiki-chip${g.layers.includes(l) ? " active" : " dim"}`}
            onClick={() => g.toggleLayer(l)}
          >
            {t(`wiki.graph.layers.${l}`)}
          </button>
        ))}
      </div>
      {filtered.nodes.length === 0 && filtered.edges.length === 0 ? (
        <div className="wiki-empty">{t("wiki.graph.noData")}</div>
      ) : (
        <>
          {(layout.hiddenNodes > 0 || layout.hiddenEdges > 0) && (
            <div className="wiki-graph-notice">
              {t("wiki.graph.compactNotice", { nodes: layout.hiddenNodes, refs: layout.hiddenEdges })}
            </div>
          )}
          <div className="wiki-graph-body">
            <svg className="wiki-graph-svg" height={420} viewBox={vb} onWheel={onWheel} data-testid="wiki-graph-svg">
              {layout.edges.map((e, i) => {
                const a = pos.get(e.source)!;
                const b = pos.get(e.target)!;
                const near = touches(e);
                return (
                  <line
                    key={i}
                    x1={a.x}
                    y1={a.y}
                    x2={b.x}
                    y2={b.y}
                    stroke={edgeColor(e.kind)}
                    strokeOpacity={g.focusId ? (near ? 0.9 : 0.18) : 0.45}
                    strokeWidth={near ? 2.2 : 1}
                    onClick={() => clickEdge(e)}
                  >
                    <title>
                      {showBidiControls(
                        `${e.source} -- ${refKind(t, e.kind)} -- ${e.target}` +
                          (e.raw_text ? `\n${e.raw_text}` : "") +
                          (e.src_page ? `\n${e.src_page}:${e.src_line ?? ""}` : ""),
                      )}
                    </title>
                  </line>
                );
              })}
              {layout.nodes.map((n) => {
                const focus = n.id === g.focusId;
                const rel = !focus && related.has(n.id);
                return (
                  <g
                    key={n.id}
                    className="wiki-graph-node"
                    data-testid="wiki-graph-node"
                    data-id={n.id}
                    opacity={g.focusId && !focus && !rel ? 0.35 : 1}
                    onClick={() => g.focusNode(n.id)}
                    onDoubleClick={() => void g.openNode(n.id)}
                  >
                    <title>
                      {showBidiControls([n.label || n.id, n.id, nodeKind(t, n.kind), n.verification ? verification(t, n.verification) : ""].join("\n"))}
                    </title>
                    <circle
                      cx={n.x}
                      cy={n.y}
                      r={focus ? 14 : rel ? 12 : 10}
                      fill={nodeColor(n)}
                      stroke={focus ? "#facc15" : rel ? "#60a5fa" : "#475569"}
                      strokeWidth={focus ? 2.5 : 1.5}
                    />
                    <text x={n.x + 14} y={n.y + 4} fontSize={11} fill="#111827" stroke="#ffffff" strokeWidth={3} paintOrder="stroke">
                      {cut(showBidiControls(n.label || n.id), 28)}
                    </text>
                    <text x={n.x + 14} y={n.y + 17} fontSize={9} fill="#111827" stroke="#ffffff" strokeWidth={2} paintOrder="stroke">
                      {n.verification ? verification(t, n.verification) : nodeKind(t, n.kind)}
                    </text>
                  </g>
                );
              })}
            </svg>
            <aside className="wiki-graph-details">
              <div className="wiki-caption">{t("wiki.graph.nodeDetails")}</div>
              {focusNode ? (
                <div>
                  <div className="wiki-graph-node-title">{showBidiControls(focusNode.label || focusNode.id)}</div>
                  <div className="wiki-search-sub">{showBidiControls(focusNode.id)}</div>
                  <div className="wiki-search-sub">
                    {nodeKind(t, focusNode.kind)}
                    {focusNode.verification && (
                      <span className={focusNode.review_risk ? "wiki-risk" : undefined}> / {verification(t, focusNode.verification)}</span>
                    )}
                  </div>
                  <div className="wiki-search-sub">
                    {t("wiki.graph.inboundOutbound", { inbound: inbound.length, outbound: outbound.length })}
                  </div>
                  {isMath && (
                    <div className="wiki-graph-formula">
                      <div className="wiki-caption">{t("wiki.graph.formulaPreview")}</div>
                      <div
                        dangerouslySetInnerHTML={{
                          __html: typeset(formulaText(g.focusedBlock?.content ?? focusNode.label), true),
                        }}
                      />
                    </div>
                  )}
                  <button type="button" onClick={() => void g.openNode(focusNode.id)}>
                    {t("wiki.open")}
                  </button>
                  {[...outbound, ...inbound].slice(0, 16).map((e, i) => {
                    const other = e.source === focusNode.id ? e.target : e.source;
                    return (
                      <button
                        key={i}
                        type="button"
                        className="wiki-graph-link"
                        onClick={() => g.focusNode(other)}
                        onDoubleClick={() => void g.openNode(other)}
                      >
                        <span className="wiki-dot" style={{ background: edgeColor(e.kind) }} /> {refKind(t, e.kind)} {showBidiControls(other)}
                        {e.raw_text && <div className="wiki-search-sub">{showBidiControls(e.raw_text)}</div>}
                        {e.src_page && <div className="wiki-search-sub">{showBidiControls(`${e.src_page}:${e.src_line ?? ""}`)}</div>}
                      </button>
                    );
                  })}
                </div>
              ) : (
                <div>
                  <div className="wiki-search-sub">{t("wiki.graph.focusHint")}</div>
                  {[...filtered.nodes]
                    .sort((a, b) => (degree.get(b.id) ?? 0) - (degree.get(a.id) ?? 0))
                    .slice(0, 8)
                    .map((n) => (
                      <button key={n.id} type="button" className="wiki-graph-link" onClick={() => g.focusNode(n.id)}>
                        {showBidiControls(n.label || n.id)} ({degree.get(n.id) ?? 0})
                      </button>
                    ))}
                </div>
              )}
              {g.selectedEdge && (
                <div className="wiki-graph-selected" data-testid="wiki-graph-selected-edge">
                  <div className="wiki-caption">{t("wiki.graph.selectedRef")}</div>
                  <div>{refKind(t, g.selectedEdge.kind)}</div>
                  <div className="wiki-search-sub">{t("wiki.graph.from", { value: showBidiControls(g.selectedEdge.source) })}</div>
                  <div className="wiki-search-sub">{t("wiki.graph.to", { value: showBidiControls(g.selectedEdge.target) })}</div>
                  {g.selectedEdge.src_page && (
                    <div className="wiki-search-sub">{showBidiControls(`${g.selectedEdge.src_page}:${g.selectedEdge.src_line ?? ""}`)}</div>
                  )}
                  {g.selectedEdge.raw_text && <pre className="wiki-graph-raw">{showBidiControls(g.selectedEdge.raw_text)}</pre>}
                  {g.selectedEdge.src_block_id && (
                    <button type="button" onClick={() => void g.openNode(g.selectedEdge!.src_block_id!)}>
                      {t("wiki.graph.openSourceBlock")}
                    </button>
                  )}
                  <button type="button" onClick={() => void g.openNode(g.selectedEdge!.target)}>
                    {t("wiki.graph.openTarget")}
                  </button>
                  <button type="button" onClick={() => g.selectEdge(null)}>
                    {t("wiki.graph.clearRef")}
                  </button>
                </div>
              )}
            </aside>
          </div>
          <div className="wiki-graph-edges">
            {filtered.edges.slice(0, 120).map((e, i) => (
              <div
                key={i}
                className={`wiki-graph-edge-row${touches(e) ? " active" : ""}`}
                data-testid="wiki-graph-edge-row"
                onClick={() => clickEdge(e)}
              >
                <Link2 size={11} aria-hidden />
                <button type="button" onClick={(ev) => (ev.stopPropagation(), void g.openNode(e.source))}>
                  {showBidiControls(e.source)}
                </button>
                <span>-- {refKind(t, e.kind)} --</span>
                <button type="button" onClick={(ev) => (ev.stopPropagation(), void g.openNode(e.target))}>
                  {showBidiControls(e.target)}
                </button>
                {e.raw_text && <span className="wiki-graph-edge-raw">{showBidiControls(e.raw_text)}</span>}
                <button type="button" onClick={(ev) => (ev.stopPropagation(), g.focusNode(e.source))}>
                  {t("wiki.graph.focus")}
                </button>
              </div>
            ))}
          </div>
        </>
      )}
    </div>
  );
}

// The wiki panel's right sidebar: the selected block's backlinks, its record,
// and the health panel with the report's counts and first findings.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { HeartPulse, Link2 } from "lucide-react";
import { flattenOutline, useWikiStore } from "./wikiStore";
import { useGraphStore } from "./graphStore";
import { useSearchStore } from "./searchStore";
import { showBidiControls } from "../format/text";

function Backlinks() {
  const { t } = useTranslation();
  const backlinks = useWikiStore((s) => s.backlinks);
  const openBlock = useWikiStore((s) => s.openBlock);
  return (
    <section className="wiki-side-section" data-testid="wiki-backlinks">
      <div className="wiki-side-head">
        <Link2 size={12} aria-hidden /> {t("wiki.backlinks")}
      </div>
      {backlinks.length === 0 ? (
        <div className="wiki-side-hint">{t("wiki.noBacklinks")}</div>
      ) : (
        backlinks.map((b, i) => (
          <button
            key={`${b.src_block.id}-${i}`}
            type="button"
            className="wiki-side-item"
            data-testid="wiki-backlink"
            onClick={() => void openBlock(b.src_block.page_id, b.src_block.id)}
          >
            <span className="wiki-accent">{showBidiControls(b.page_title || b.src_block.page_id)}</span>
            <span className="wiki-side-sub">{showBidiControls(b.raw_text)}</span>
          </button>
        ))
      )}
    </section>
  );
}

function BlockRecord() {
  const { t } = useTranslation();
  const selected = useWikiStore((s) => s.selectedBlock);
  const inspected = useWikiStore((s) => s.inspectedBlock);
  const outline = useWikiStore((s) => s.outline);
  const block =
    inspected && inspected.id === selected
      ? inspected
      : selected
        ? flattenOutline(outline).find((b) => b.id === selected) ?? null
        : null;
  const meta = (block?.meta ?? null) as { verification?: string; source?: string; confidence?: number | null } | null;
  return (
    <section className="wiki-side-section" data-testid="wiki-block-record">
      <div className="wiki-side-head">{t("wiki.properties")}</div>
      {block ? (
        <div className="wiki-record">
          <span>id</span>
          <button type="button" className="wiki-link-button" onClick={() => useWikiStore.getState().focusBlock(block.id)}>
            {block.id}
          </button>
          <span>{t("wiki.kind")}</span>
          <span>{block.kind}</span>
          <span>{t("wiki.line")}</span>
          <span>{block.src_line || "-"}</span>
          <span>{t("wiki.refs")}</span>
          <span>{block.refs?.length ?? 0}</span>
        </div>
      ) : (
        <div className="wiki-side-hint">{t("wiki.clickBlockToInspect")}</div>
      )}
      {block && (block.properties?.length ?? 0) > 0 ? (
        <>
          <div className="wiki-caption">{t("wiki.customProperties")}</div>
          <div className="wiki-record">
            {block.properties!.map(([k, v], i) => (
              <span key={i} className="wiki-record-pair">
                <span className="wiki-side-sub">{k}</span>
                <span className="wiki-ellipsis">{v}</span>
              </span>
            ))}
          </div>
        </>
      ) : (
        block && <div className="wiki-side-hint">{t("wiki.noCustomProperties")}</div>
      )}
      {meta && (
        <div className="wiki-record">
          <span>{t("wiki.verificationLabel")}</span>
          <span>{meta.verification}</span>
          <span>{t("wiki.sourceLabel")}</span>
          <span>{meta.source}</span>
          {meta.confidence != null && (
            <>
              <span>{t("wiki.confidence")}</span>
              <span>{Math.round(meta.confidence * 100)}%</span>
            </>
          )}
        </div>
      )}
    </section>
  );
}

function HealthPanel() {
  const { t } = useTranslation();
  const health = useWikiStore((s) => s.health);
  const openBlock = useWikiStore((s) => s.openBlock);
  const guardedOpen = useWikiStore((s) => s.guardedOpen);
  const refresh = useWikiStore((s) => s.refreshHealth);
  const busy = useWikiStore((s) => s.busy);
  const rewriteRef = useWikiStore((s) => s.rewriteRef);
  const fixAnchors = useWikiStore((s) => s.fixAnchors);
  const fixDuplicateAnchor = useWikiStore((s) => s.fixDuplicateAnchor);
  const fixDuplicateIds = useWikiStore((s) => s.fixDuplicateIds);
  const searchFor = useSearchStore((s) => s.searchForTarget);
  const graphAround = useGraphStore((s) => s.graphAroundRef);
  const counters = health
    ? [
        ["deadRefs", health.dead_refs.length, ""],
        ["orphans", health.orphans.length, ""],
        ["dupIds", health.duplicate_anchors.length, ""],
        ["unanchored", health.unanchored_pages.length, ""],
        ["flagged", health.flagged_blocks.length, " warn"],
        ["rejected", health.rejected_blocks.length, " bad"],
      ]
    : [];
  return (
    <section className="wiki-side-section" data-testid="wiki-health-panel">
      <div className="wiki-side-head wiki-health-head">
        <HeartPulse size={12} aria-hidden /> <span className="wiki-grow">{t("wiki.health")}</span>
        <button
          type="button"
          className="wiki-small-button"
          data-testid="wiki-health-fix-anchors"
          disabled={busy || !health || health.unanchored_pages.length === 0}
          onClick={() => void fixAnchors()}
        >
          {t("wiki.fixAnchors")}
        </button>
        <button
          type="button"
          className="wiki-small-button"
          data-testid="wiki-health-fix-dup-ids"
          disabled={busy || !health || health.duplicate_anchors.length === 0}
          onClick={() => void fixDuplicateIds()}
        >
          {t("wiki.fixDupIds")}
        </button>
        <button type="button" className="wiki-small-button" onClick={() => void refresh()}>
          {t("wiki.refresh")}
        </button>
      </div>
      {!health ? (
        <div className="wiki-side-hint">{t("wiki.healthNotLoaded")}</div>
      ) : (
        <>
          <div className="wiki-health-grid">
            {counters.map(([key, count, tone]) => (
              <div key={key} className={`wiki-health-counter${tone}`} data-testid={`wiki-health-count-${key}`}>
                <span>{t(`wiki.healthLabels.${key}`)}</span>
                <strong>{count}</strong>
              </div>
            ))}
          </div>
          {health.dead_refs.slice(0, 8).map((d, i) => (
            <div key={`d${i}`} className="wiki-health-item warn" data-testid="wiki-health-dead-ref">
              <button type="button" className="wiki-side-item" onClick={() => void openBlock(d.src_page, d.src_block_id)}>
                <span className="wiki-warn">{showBidiControls(d.target)}</span>
                <span className="wiki-side-sub">{showBidiControls(`${d.src_page}:${d.src_line}`)}</span>
              </button>
              <div className="wiki-health-actions">
                <button type="button" className="wiki-small-button" data-testid="wiki-health-rewrite" onClick={() => void rewriteRef(d.target, "")}>
                  {t("wiki.rewrite")}
                </button>
                <button type="button" className="wiki-small-button" onClick={() => void searchFor(d.target)}>
                  {t("wiki.search")}
                </button>
                <button type="button" className="wiki-small-button" onClick={() => void graphAround(d.src_block_id, d.target)}>
                  {t("wiki.tabs.graph")}
                </button>
              </div>
            </div>
          ))}
          {health.duplicate_anchors.slice(0, 6).map((a) => (
            <div key={a.id} className="wiki-health-item bad" data-testid="wiki-health-duplicate">
              <span className="wiki-bad">{a.id}</span>
              <span className="wiki-side-sub">{showBidiControls(a.locations.map((l) => `${l.page}:${l.line}`).join(", "))}</span>
              <div className="wiki-health-actions">
                <button
                  type="button"
                  className="wiki-small-button"
                  data-testid="wiki-health-fix-duplicate"
                  disabled={busy}
                  onClick={() => void fixDuplicateAnchor(a.id)}
                >
                  {t("wiki.fixDuplicates")}
                </button>
              </div>
            </div>
          ))}
          {health.ambiguous_links.slice(0, 6).map((l, i) => (
            <div key={`a${i}`} className="wiki-health-item">
              <button type="button" className="wiki-side-item" onClick={() => void openBlock(l.src_page, l.src_block_id)}>
                <span className="wiki-accent">{showBidiControls(l.target)}</span>
                <span className="wiki-side-sub">{showBidiControls(l.candidates.join(", "))}</span>
              </button>
              <div className="wiki-health-actions">
                <button
                  type="button"
                  className="wiki-small-button"
                  data-testid="wiki-health-resolve"
                  onClick={() => void rewriteRef(l.target, l.candidates[0] ?? "")}
                >
                  {t("wiki.resolve")}
                </button>
                {l.candidates[0] && (
                  <button type="button" className="wiki-small-button" onClick={() => void searchFor(l.candidates[0])}>
                    {t("wiki.search")}
                  </button>
                )}
                <button type="button" className="wiki-small-button" onClick={() => void graphAround(l.src_block_id, l.target)}>
                  {t("wiki.tabs.graph")}
                </button>
              </div>
            </div>
          ))}
          {[...health.flagged_blocks.slice(0, 4), ...health.rejected_blocks.slice(0, 4)].map((b) => {
            const verification = (b.meta as { verification?: string } | null)?.verification;
            return (
              <button
                key={b.id}
                type="button"
                className="wiki-side-item wiki-health-item warn"
                onClick={() => void openBlock(b.page_id, b.id)}
              >
                <span className="wiki-warn">{`${verification ?? "review risk"} / ${b.id}`}</span>
                <span className="wiki-side-sub">{showBidiControls(`${b.page_id}:${b.src_line ?? ""}`)}</span>
                <span className="wiki-ellipsis">{showBidiControls(b.content)}</span>
              </button>
            );
          })}
          {health.unanchored_pages.slice(0, 8).map((p) => (
            <button
              key={p.id}
              type="button"
              className="wiki-side-item wiki-health-item"
              data-testid="wiki-health-unanchored"
              onClick={() => void guardedOpen(p.id)}
            >
              <span className="wiki-warn">{showBidiControls(p.title || p.id)}</span>
              <span className="wiki-side-sub">{showBidiControls(p.id)}</span>
            </button>
          ))}
        </>
      )}
    </section>
  );
}

/** The right sidebar; `children` (the editor's block inspector) come first. */
export function WikiSidebar({ children, editing = false }: { children?: ReactNode; editing?: boolean }) {
  return (
    <aside className={editing ? "wiki-right wiki-right-editing" : "wiki-right"} data-testid="wiki-right-sidebar">
      {children}
      <Backlinks />
      <BlockRecord />
      <HealthPanel />
    </aside>
  );
}

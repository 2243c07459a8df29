// The Wiki tab's Review view: the review queue with its filters, groups and
// per-document cards, and the approve / flag / reject / note / history
// actions on one block or on every visible block.
import { useMemo } from "react";
import { useTranslation } from "react-i18next";
import { Search } from "lucide-react";
import {
  REVIEW_GROUPINGS,
  REVIEW_STATUSES,
  confidenceOf,
  groupItems,
  reviewNoteOf,
  reviewReasonKey,
  sourceCards,
  sourceOf,
  sourceOptions,
  statusCounts,
  verificationOf,
  visibleItems,
  type ReviewItem,
} from "./review";
import { useReviewStore } from "./reviewStore";
import { useWikiStore } from "./wikiStore";
import "./review.css";
import { showBidiControls } from "../format/text";

const GROUPING_KEYS = {
  source: "wiki.review.groupBySource",
  page: "wiki.review.groupByPage",
  status: "wiki.review.groupByStatus",
  none: "wiki.review.noGrouping",
} as const;

const localTime = (seconds: number) => new Date(seconds * 1000).toLocaleString();

function ReviewCard({ item }: { item: ReviewItem }) {
  const { t } = useTranslation();
  const r = useReviewStore();
  const history = r.histories[item.id];
  const v = verificationOf(item);
  const confidence = confidenceOf(item);
  const note = reviewNoteOf(item);
  const meta = item.meta ?? null;
  const openBlock = () => void useWikiStore.getState().openBlock(item.page_id, item.id);
  return (
    <div className="wiki-review-item" data-testid={`wiki-review-item-${item.id}`}>
      <div className="wiki-review-item-head">
        <button type="button" className="wiki-link-button" onClick={openBlock}>
          {showBidiControls(item.page_id)}
        </button>
        <span className={`wiki-review-badge ${v}`} data-testid="wiki-review-verification">
          {v}
        </span>
      </div>
      <div className="wiki-review-facts">
        <span>{item.id}</span>
        <span>{item.kind}</span>
        <button type="button" className="wiki-link-button" onClick={() => r.setFilter({ source: sourceOf(item) })}>
          {showBidiControls(sourceOf(item))}
        </button>
        <span className="wiki-warn">{t(reviewReasonKey(item))}</span>
        {confidence !== null && <span>{t("wiki.review.confidencePercent", { value: Math.round(confidence * 100) })}</span>}
        {meta?.model_id && <span>{meta.model_id}</span>}
        {meta?.source_locator && (
          <span className="wiki-review-locator" title={showBidiControls(meta.source_locator)}>
            {showBidiControls(meta.source_locator)}
          </span>
        )}
        {typeof meta?.reviewed_at === "number" && <span>{t("wiki.review.reviewedAt", { value: localTime(meta.reviewed_at) })}</span>}
      </div>
      {note && (
        <div className="wiki-review-note" data-testid="wiki-review-note">
          {showBidiControls(note)}
        </div>
      )}
      <div className="wiki-review-content">{showBidiControls(item.content)}</div>
      <div className="wiki-review-buttons">
        <button type="button" data-testid="wiki-review-approve" onClick={() => void r.review(item, "approved")}>
          {t("wiki.review.approve")}
        </button>
        <button type="button" data-testid="wiki-review-flag" onClick={() => void r.review(item, "flagged")}>
          {t("wiki.review.flag")}
        </button>
        <button type="button" data-testid="wiki-review-reject" onClick={() => void r.review(item, "rejected")}>
          {t("wiki.review.reject")}
        </button>
        <button type="button" data-testid="wiki-review-note-button" onClick={() => void r.editNote(item)}>
          {t("wiki.review.note")}
        </button>
        <button type="button" onClick={() => r.similar(item)}>
          {t("wiki.review.similar")}
        </button>
        <button type="button" data-testid="wiki-review-evidence" onClick={() => void r.evidence(item)}>
          {t("wiki.review.evidence")}
        </button>
        <button type="button" data-testid="wiki-review-history" onClick={() => void r.toggleHistory(item)}>
          {t("wiki.review.history")}
        </button>
        <button type="button" data-testid="wiki-review-open" onClick={openBlock}>
          {t("wiki.open")}
        </button>
      </div>
      {history && (
        <div className="wiki-review-history" data-testid="wiki-review-history-box">
          <div className="wiki-caption">{t("wiki.review.reviewHistory")}</div>
          {history.length === 0 ? (
            <div className="wiki-side-hint">{t("wiki.review.noHistory")}</div>
          ) : (
            history.map((h) => (
              <div key={h.id} className="wiki-review-history-entry" data-testid="wiki-review-history-entry">
                <span>{`${h.from_verification || "none"} -> ${h.to_verification}`}</span>
                <span className="wiki-side-sub">{showBidiControls(h.reviewed_by || "unknown")}</span>
                <span className="wiki-side-sub">{localTime(h.reviewed_at)}</span>
                {h.note && <div className="wiki-review-note">{showBidiControls(h.note)}</div>}
              </div>
            ))
          )}
        </div>
      )}
    </div>
  );
}

export function WikiReview() {
  const { t, i18n } = useTranslation();
  const r = useReviewStore();
  const busy = useWikiStore((s) => s.busy);
  const counts = useMemo(() => statusCounts(r.items), [r.items]);
  const sources = useMemo(() => sourceOptions(r.items), [r.items]);
  const cards = useMemo(() => sourceCards(r.items), [r.items]);
  const visible = useMemo(
    () => visibleItems(r.items, r),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [r.items, r.status, r.source, r.minConfidence, r.text],
  );
  const groups = useMemo(() => groupItems(visible, r.grouping, i18n.language), [visible, r.grouping, i18n.language]);
  const none = visible.length === 0 || busy;
  return (
    <div className="wiki-review" data-testid="wiki-review-panel">
      <div className="wiki-review-head">
        <div className="wiki-grow">
          <div className="wiki-title">{t("wiki.review.queue")}</div>
          <div className="wiki-side-sub" data-testid="wiki-review-counts">
            {t("wiki.review.shownLoaded", { shown: visible.length, loaded: r.items.length })}
          </div>
        </div>
        <button type="button" data-testid="wiki-review-approve-visible" disabled={none} onClick={() => void r.batch("approved")}>
          {t("wiki.review.approveVisible")}
        </button>
        <button type="button" data-testid="wiki-review-flag-visible" disabled={none} onClick={() => void r.batch("flagged")}>
          {t("wiki.review.flagVisible")}
        </button>
        <button type="button" data-testid="wiki-review-reject-visible" disabled={none} onClick={() => void r.batch("rejected")}>
          {t("wiki.review.rejectVisible")}
        </button>
        <button type="button" data-testid="wiki-review-refresh" onClick={() => void r.load()}>
          {t("wiki.refresh")}
        </button>
      </div>
      <div className="wiki-review-filters">
        {REVIEW_STATUSES.map((s) => (
          <button
            key={s}
            type="button"
            data-testid={`wiki-review-status-${s}`}
            className={r.status === s ? "active" : undefined}
            onClick={() => r.setFilter({ status: s })}
          >
            {`${t(`wiki.verification.${s}`)} ${counts[s] ?? 0}`}
          </button>
        ))}
        <select data-testid="wiki-review-source" value={r.source} onChange={(e) => r.setFilter({ source: e.target.value })}>
          {sources.map((s) => (
            <option key={s} value={s}>
              {s === "all" ? t("wiki.review.allSources") : showBidiControls(s)}
            </option>
          ))}
        </select>
        <select
          data-testid="wiki-review-grouping"
          value={r.grouping}
          onChange={(e) => r.setFilter({ grouping: e.target.value as (typeof REVIEW_GROUPINGS)[number] })}
        >
          {REVIEW_GROUPINGS.map((g) => (
            <option key={g} value={g}>
              {t(GROUPING_KEYS[g])}
            </option>
          ))}
        </select>
        <input
          className="wiki-review-min"
          data-testid="wiki-review-min-confidence"
          placeholder={t("wiki.review.minConfidence")}
          value={r.minConfidence}
          onChange={(e) => r.setFilter({ minConfidence: e.target.value })}
        />
        <label className="wiki-review-text">
          <Search size={12} aria-hidden />
          <input
            data-testid="wiki-review-text"
            placeholder={t("wiki.review.filterItems")}
            value={r.text}
            onChange={(e) => r.setFilter({ text: e.target.value })}
          />
        </label>
      </div>
      <div className="wiki-review-policy">{t("wiki.review.policy")}</div>
      {cards.length > 0 && (
        <section className="wiki-review-sources">
          <div className="wiki-review-caption">
            <span className="wiki-grow">{t("wiki.review.sourceReview")}</span>
            <button type="button" onClick={() => r.setFilter({ grouping: "source" })}>
              {t("wiki.review.groupBySource")}
            </button>
          </div>
          <div className="wiki-review-cards">
            {cards.map((c) => (
              <button
                key={c.label}
                type="button"
                className="wiki-review-card"
                data-testid="wiki-review-source-card"
                onClick={() => r.setFilter({ source: c.source, text: c.label !== c.source ? c.label : "" })}
              >
                <span className="wiki-accent wiki-ellipsis" title={showBidiControls(c.label)}>
                  {showBidiControls(c.label)}
                </span>
                <span className="wiki-review-card-counts">
                  <span>{t("wiki.stats.blocks", { count: c.total })}</span>
                  <span className="ok">{t("wiki.review.okCount", { count: c.approved })}</span>
                  <span className="wiki-warn">{t("wiki.review.flaggedCount", { count: c.flagged })}</span>
                  <span className="wiki-bad">{t("wiki.review.rejectedCount", { count: c.rejected })}</span>
                  <span>{t("wiki.review.todoCount", { count: c.unreviewed })}</span>
                  {c.confidenceCount > 0 && (
                    <span>{t("wiki.review.avgConfidence", { value: Math.round((c.confidenceSum / c.confidenceCount) * 100) })}</span>
                  )}
                </span>
              </button>
            ))}
          </div>
        </section>
      )}
      {groups.map(([key, items]) => (
        <section key={key} className="wiki-review-group" data-testid="wiki-review-group">
          <div className="wiki-review-group-head">
            <span className="wiki-grow">{showBidiControls(key)}</span>
            <span className="wiki-side-sub">{items.length}</span>
            {r.grouping === "source" && key !== "all" && (
              <button type="button" onClick={() => r.setFilter({ source: key })}>
                {t("wiki.filter")}
              </button>
            )}
          </div>
          {items.map((item) => (
            <ReviewCard key={item.id} item={item} />
          ))}
        </section>
      ))}
      {visible.length === 0 && (
        <div className="wiki-side-hint" data-testid="wiki-review-empty">
          {t("wiki.review.noItems")}
        </div>
      )}
    </div>
  );
}

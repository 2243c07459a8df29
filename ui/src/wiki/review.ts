// The review view's data: the merged review queue, its filters, groups and
// per-document cards, the reason shown beside each item, the verification
// update sent for a change and the dry-run text of a batch.
import type { WikiBlock } from "../native/wiki";

export type ReviewStatus = "all" | "unreviewed" | "flagged" | "rejected" | "approved";
export type ReviewGrouping = "source" | "page" | "status" | "none";
export type Verdict = "approved" | "flagged" | "rejected";

export const REVIEW_STATUSES: ReviewStatus[] = ["all", "unreviewed", "flagged", "rejected", "approved"];
export const REVIEW_GROUPINGS: ReviewGrouping[] = ["source", "page", "status", "none"];

export interface ReviewMeta {
  verification?: string;
  source?: string;
  source_doc?: string | null;
  source_locator?: string | null;
  confidence?: number | null;
  model_id?: string | null;
  reviewed_at?: number | null;
  [key: string]: unknown;
}

export type ReviewItem = WikiBlock & { meta?: ReviewMeta | null };

export interface ReviewHistoryEntry {
  id: number;
  from_verification?: string | null;
  to_verification: string;
  reviewed_by?: string | null;
  reviewed_at: number;
  note?: string | null;
}

export interface ReviewFilters {
  status: ReviewStatus;
  source: string;
  minConfidence: string;
  text: string;
}

export interface SourceCard {
  label: string;
  source: string;
  total: number;
  approved: number;
  flagged: number;
  rejected: number;
  unreviewed: number;
  confidenceSum: number;
  confidenceCount: number;
}

export const verificationOf = (item: ReviewItem): string => item.meta?.verification || "unreviewed";
export const sourceOf = (item: ReviewItem): string => item.meta?.source || "no_source";
export const confidenceOf = (item: ReviewItem): number | null =>
  typeof item.meta?.confidence === "number" ? item.meta.confidence : null;

export function reviewNoteOf(item: ReviewItem): string {
  const p = (item.properties ?? []).find(([k]) => k === "review_note");
  return p ? p[1] : "";
}

/** The four queue answers as one list: first place of an id, last record of it. */
export function mergeQueues(answers: unknown[]): ReviewItem[] {
  const order: string[] = [];
  const byId = new Map<string, ReviewItem>();
  for (const answer of answers) {
    if (!Array.isArray(answer)) continue;
    for (const item of answer as ReviewItem[]) {
      if (!item || typeof item.id !== "string") continue;
      if (!byId.has(item.id)) order.push(item.id);
      byId.set(item.id, item);
    }
  }
  return order.map((id) => byId.get(id)!);
}

export function statusCounts(items: ReviewItem[]): Record<string, number> {
  const counts: Record<string, number> = { all: items.length };
  for (const item of items) {
    const v = verificationOf(item);
    counts[v] = (counts[v] ?? 0) + 1;
  }
  return counts;
}

export function sourceOptions(items: ReviewItem[]): string[] {
  return ["all", ...[...new Set(items.map(sourceOf))].sort()];
}

/** The minimum confidence as a fraction, or null when the text sets no limit. */
export function minConfidenceOf(text: string): number | null {
  if (!text.trim()) return null;
  const n = Number(text.trim());
  return Number.isFinite(n) ? n / 100 : null;
}

export function visibleItems(items: ReviewItem[], f: ReviewFilters): ReviewItem[] {
  const min = minConfidenceOf(f.minConfidence);
  const needle = f.text.trim().toLowerCase();
  return items.filter((item) => {
    if (f.status !== "all" && verificationOf(item) !== f.status) return false;
    if (f.source !== "all" && sourceOf(item) !== f.source) return false;
    if (min !== null) {
      const c = confidenceOf(item);
      if (c === null || c < min) return false;
    }
    if (needle) {
      const hay = [item.page_id, item.id, item.kind, sourceOf(item), item.content].join("\n").toLowerCase();
      if (!hay.includes(needle)) return false;
    }
    return true;
  });
}

export function groupItems(items: ReviewItem[], grouping: ReviewGrouping, locale?: string): [string, ReviewItem[]][] {
  const groups = new Map<string, ReviewItem[]>();
  for (const item of items) {
    const key =
      grouping === "source"
        ? sourceOf(item)
        : grouping === "page"
          ? item.page_id
          : grouping === "status"
            ? verificationOf(item)
            : "review_items";
    const list = groups.get(key);
    if (list) list.push(item);
    else groups.set(key, [item]);
  }
  return [...groups.entries()].sort(([a], [b]) => a.localeCompare(b, locale));
}

/** One card per source document over every loaded item, most open items first, at most 12. */
export function sourceCards(items: ReviewItem[]): SourceCard[] {
  const cards = new Map<string, SourceCard>();
  for (const item of items) {
    const label = item.meta?.source_doc || sourceOf(item);
    let card = cards.get(label);
    if (!card) {
      card = { label, source: sourceOf(item), total: 0, approved: 0, flagged: 0, rejected: 0, unreviewed: 0, confidenceSum: 0, confidenceCount: 0 };
      cards.set(label, card);
    }
    card.total += 1;
    const v = verificationOf(item);
    if (v === "approved" || v === "flagged" || v === "rejected") card[v] += 1;
    else card.unreviewed += 1;
    const c = confidenceOf(item);
    if (c !== null) {
      card.confidenceSum += c;
      card.confidenceCount += 1;
    }
  }
  const open = (c: SourceCard) => c.flagged + c.rejected + c.unreviewed;
  // Array sort is stable: ties keep first-seen order.
  return [...cards.values()].sort((a, b) => open(b) - open(a)).slice(0, 12);
}

/** The text key of the reason shown beside an item. */
export function reviewReasonKey(item: ReviewItem): string {
  const v = verificationOf(item);
  if (v === "flagged") return "wiki.reviewReasons.flagged";
  if (v === "rejected") return "wiki.reviewReasons.rejected";
  if (!item.meta) return "wiki.reviewReasons.noMetadata";
  if (v === "unreviewed") return "wiki.reviewReasons.notReviewed";
  if (!item.meta.source_doc && sourceOf(item) !== "user_created") return "wiki.reviewReasons.noSourceDocument";
  const c = confidenceOf(item);
  if (c !== null && c < 0.7) return "wiki.reviewReasons.lowConfidence";
  return "wiki.reviewReasons.reviewed";
}

export interface VerificationUpdate {
  verification: Verdict;
  reviewed_by: "user";
  reviewed_at: number;
  review_note?: string;
  clear_review_note: boolean;
}

export function verificationUpdate(verification: Verdict, note: string, nowMs = Date.now()): VerificationUpdate {
  return {
    verification,
    reviewed_by: "user",
    reviewed_at: Math.floor(nowMs / 1000),
    ...(note ? { review_note: note } : {}),
    clear_review_note: verification === "approved",
  };
}

type Translate = (key: string, vars?: Record<string, unknown>) => string;

/** The text of a batch's dry run, shown before anything changes. */
export function dryRunText(visible: ReviewItem[], target: Verdict, t: Translate): string {
  const named = (v: string) => {
    const key = `wiki.verification.${v}`;
    const text = t(key);
    return text === key ? v : text;
  };
  const current = new Map<string, number>();
  for (const item of visible) current.set(verificationOf(item), (current.get(verificationOf(item)) ?? 0) + 1);
  const statuses = [...current.entries()].map(([v, n]) => `${named(v)}=${n}`).join(", ");
  const lines = [
    t("wiki.review.dryRunItems", { count: visible.length, verification: named(target) }),
    t("wiki.review.pagesTouched", { count: new Set(visible.map((i) => i.page_id)).size }),
    t("wiki.review.currentStatuses", { value: statuses || t("wiki.none") }),
    "",
    t("wiki.review.preview"),
    ...visible
      .slice(0, 12)
      .map(
        (i) =>
          `- ${i.id}: ${verificationOf(i)} -> ${target} / ${i.page_id}:${i.src_line ?? ""} / ${i.meta?.source_doc || i.meta?.source || "no source"}`,
      ),
  ];
  if (visible.length > 12) lines.push(`- ... ${t("wiki.moreCount", { count: visible.length - 12 })}`);
  lines.push("", t("wiki.review.applyBatch"));
  return lines.join("\n");
}

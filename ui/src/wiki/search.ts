// The search row's pure parts: the prefix parser of the search box, the query
// object sent to the native search, and the context line and snippet of a
// block hit.
import type { WikiBlock, WikiPage } from "../native/wiki";

export const BLOCK_KINDS = ["heading", "paragraph", "list_item", "code", "quote", "table", "image", "math"];
export const PAGE_KINDS = ["daily", "concept", "source", "page", "raw"];
export const SEARCH_STEP = 50;
export const SEARCH_MAX = 500;

export interface ParsedQuery {
  fts: string;
  tags: string[];
  kind: string | null;
  pageKind: string | null;
  property: { key: string; value?: string } | null;
}

export interface SearchHit {
  block: WikiBlock;
  page_title?: string;
  page_kind?: string | null;
  verification: string;
  review_risk: boolean;
  parent_heading?: string | null;
  src_line?: number;
  props_count?: number;
  refs_count?: number;
  score?: number | null;
  highlights?: string[];
}

export interface SearchResults {
  pages: WikiPage[];
  blocks: SearchHit[];
}

export function parseQuery(text: string): ParsedQuery {
  const out: ParsedQuery = { fts: "", tags: [], kind: null, pageKind: null, property: null };
  const free: string[] = [];
  for (const piece of text.trim().split(/\s+/).filter(Boolean)) {
    const colon = piece.indexOf(":");
    const prefix = colon < 0 ? piece : piece.slice(0, colon).toLowerCase();
    const value = colon < 0 ? "" : piece.slice(colon + 1).trim();
    if (!value) {
      free.push(piece);
      continue;
    }
    if (prefix === "tag" || prefix === "#") {
      out.tags.push(value.startsWith("#") ? value.slice(1) : value);
    } else if (prefix === "kind") {
      if (BLOCK_KINDS.includes(value)) out.kind = value;
      else free.push(piece);
    } else if (prefix === "page" || prefix === "page_kind") {
      if (PAGE_KINDS.includes(value)) out.pageKind = value;
      else free.push(piece);
    } else if (prefix === "prop" || prefix === "property") {
      const eq = value.indexOf("=");
      const key = eq < 0 ? value : value.slice(0, eq);
      const val = eq < 0 ? "" : value.slice(eq + 1);
      if (key) out.property = val ? { key, value: val } : { key };
    } else {
      free.push(piece);
    }
  }
  out.fts = free.join(" ");
  return out;
}

export function isFiltered(q: ParsedQuery): boolean {
  return !!q.pageKind || !!q.kind || q.tags.length > 0 || !!q.property;
}

/** The query object of the unified search; keys left out when unset. */
export function queryObject(q: ParsedQuery, limit: number): Record<string, unknown> {
  const tags = [...new Set(q.tags)];
  const out: Record<string, unknown> = {};
  const fts = q.fts.trim();
  if (fts) out.fts = fts;
  out.limit = limit;
  out.include_pages = !q.kind && tags.length === 0 && !q.property;
  out.include_blocks = true;
  if (q.pageKind) out.page_kind = q.pageKind;
  if (q.kind) out.kind = q.kind;
  if (tags.length > 0) out.tags = tags;
  if (q.property) out.property = q.property.value ? { key: q.property.key, value: q.property.value } : { key: q.property.key };
  return out;
}

export function nextLimit(current: number): number {
  return Math.min(current + SEARCH_STEP, SEARCH_MAX);
}

type Translate = (key: string, options?: Record<string, unknown>) => string;

export function contextLine(hit: SearchHit, t: Translate): string {
  const parts: string[] = [];
  if (hit.parent_heading) parts.push(t("wiki.searchContext.under", { heading: hit.parent_heading }));
  if (hit.src_line) parts.push(t("wiki.searchContext.line", { line: hit.src_line }));
  if (hit.props_count) parts.push(t("wiki.searchContext.props", { count: hit.props_count }));
  if (hit.refs_count) parts.push(t("wiki.searchContext.refs", { count: hit.refs_count }));
  return parts.filter(Boolean).join(" / ");
}

/** Characters, not UTF-16 units, so a cut never splits an emoji. */
function chars(s: string): string[] {
  return Array.from(s);
}

export function snippet(content: string, needle: string): string {
  const text = chars(content.replace(/\s+/g, " ").trim());
  const trimmed = needle.trim();
  const lower = text.map((c) => c.toLowerCase());
  const hay = lower.join("");
  const want = trimmed.toLowerCase();
  if (!trimmed || !hay.includes(want)) return text.slice(0, 220).join("");
  // Position in characters of the first occurrence.
  let i = 0;
  for (let acc = 0; i < lower.length; i++) {
    if (hay.startsWith(want, acc)) break;
    acc += lower[i].length;
  }
  const start = Math.max(0, i - 80);
  const end = Math.min(text.length, i + chars(needle).length + 140);
  return (start > 0 ? "..." : "") + text.slice(start, end).join("") + (end < text.length ? "..." : "");
}

/** A target as the search box shows it: a trailing ".md" (any case) removed. */
export function targetQuery(target: string): string {
  return target.replace(/\.md$/i, "");
}

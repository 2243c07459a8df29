// The wiki's own markup as the page sees it: block anchors, table runs,
// image paths, formulas, and the page names that links and the page tree use.
import { convertFileSrc } from "../native";
import { escapeHtml, formulaHtml } from "../format/html";
import { showBidiControls } from "../format/text";

export const BLOCK_ID = "b-[A-Za-z0-9_-]+";
const TRAILING_ANCHOR = new RegExp(`\\s\\^(${BLOCK_ID})\\s*$`);
const TABLE_ROW_ANCHOR = new RegExp(`\\s\\^(${BLOCK_ID})\\s*(\\|?)\\s*$`);
const DELIMITER_ROW = /^\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)+\|?$/;

/** Splits a trailing " ^b-..." off a text: the text before it (trimmed at the end) and the id. */
export function splitTrailingAnchor(text: string): { text: string; id: string | null } {
  const m = TRAILING_ANCHOR.exec(text);
  if (!m) return { text, id: null };
  return { text: text.slice(0, m.index).trimEnd(), id: m[1] };
}

/** Removes a table-row anchor from a line; the "|" it stood before stays. */
export function removeTableRowAnchor(line: string): { line: string; id: string | null } {
  const m = TABLE_ROW_ANCHOR.exec(line);
  if (!m) return { line, id: null };
  return { line: (line.slice(0, m.index) + (m[2] ? " |" : "")).trimEnd(), id: m[1] };
}

export function isDelimiterRow(line: string): boolean {
  return DELIMITER_ROW.test(line.trim());
}

/** The cells of a table row, or null when the line is no row. */
export function splitRow(line: string): string[] | null {
  const trimmed = removeTableRowAnchor(line).line.trim();
  if (trimmed.length < 2 || !trimmed.startsWith("|") || !trimmed.endsWith("|")) return null;
  const inner = trimmed.slice(1, -1);
  const cells: string[] = [];
  let cell = "";
  for (let i = 0; i < inner.length; i++) {
    const c = inner[i];
    if (c === "\\") {
      cell += c;
      if (i + 1 < inner.length) cell += inner[++i];
    } else if (c === "|") {
      cells.push(cell.trim());
      cell = "";
    } else cell += c;
  }
  cells.push(cell.trim());
  return cells.length >= 2 ? cells : null;
}

/** Rewrites every run of table rows as a regular table, its anchor inside the last cell. */
export function normalizeTables(text: string): string {
  const lines = text.replace(/\r\n/g, "\n").split("\n");
  const out: string[] = [];
  let i = 0;
  while (i < lines.length) {
    if (!splitRow(lines[i])) {
      out.push(lines[i++]);
      continue;
    }
    const run: string[] = [];
    let j = i;
    while (j < lines.length) {
      if (splitRow(lines[j])) run.push(lines[j++]);
      else if (run.length > 0 && lines[j].trim() === "" && j + 1 < lines.length && splitRow(lines[j + 1])) j++;
      else break;
    }
    if (run.length < 2) {
      out.push(lines[i++]);
      continue;
    }
    let anchor: string | null = null;
    const rows = run.map((line) => {
      const r = removeTableRowAnchor(line);
      if (r.id && !anchor) anchor = r.id;
      return r.line;
    });
    const hasDelimiter = isDelimiterRow(rows[1]);
    const header = splitRow(rows[0])!;
    const body = rows.slice(hasDelimiter ? 2 : 1).map((r) => splitRow(r)!);
    const columns = Math.max(2, header.length, ...body.map((r) => r.length));
    const delimiter = hasDelimiter ? splitRow(rows[1])!.slice(0, columns) : [];
    const write = (cells: string[], fill: string) => {
      const padded = [...cells];
      while (padded.length < columns) padded.push(fill);
      return "| " + padded.join(" | ") + " |";
    };
    const written = [write(header, ""), write(delimiter.length ? delimiter : [], "---"), ...body.map((r) => write(r, ""))];
    if (anchor) {
      const last = written.length - 1;
      written[last] = written[last].replace(/\s*\|$/, ` ^${anchor} |`);
    }
    out.push(...written);
    i = j;
  }
  return out.join("\n");
}

const ADDRESS_SCHEME = /^(https?:|data:|blob:|asset:|file:)/i;

export function hasAddressScheme(path: string): boolean {
  return ADDRESS_SCHEME.test(path);
}

/** An image path as the page wrote it, made a path under the wiki root. Throws on a malformed percent-escape. */
export function resolveImagePath(root: string, pageId: string | null | undefined, path: string): string {
  if (hasAddressScheme(path) || !root) return path;
  const base = root.replace(/\\/g, "/").replace(/\/+$/, "");
  let p = decodeURIComponent(path).replace(/\\/g, "/");
  if (p.startsWith("/")) p = p.slice(1);
  else if (pageId) {
    const slash = pageId.lastIndexOf("/");
    if (slash >= 0) p = pageId.slice(0, slash + 1) + p;
  }
  return `${base}/${p}`;
}

/** What the page shows for an image path: addresses stay, local files go through the asset scheme. */
export function displayAddress(path: string): string {
  return hasAddressScheme(path) || /^tarnel-asset:/i.test(path) ? path : convertFileSrc(path);
}

// Typesetting one formula takes milliseconds in the window, and a page
// repeats its formulas: the recent results are kept.
const typesetCache = new Map<string, string>();
const TYPESET_CACHE = 2000;

/** LaTeX to HTML; an empty text gives nothing, faults are marked by the typesetter, anything it throws falls back to the escaped source. */
export function typeset(latex: string, display: boolean): string {
  const key = `${display ? "D" : "I"}${latex}`;
  const hit = typesetCache.get(key);
  if (hit !== undefined) return hit;
  const html = typesetNow(latex, display);
  if (typesetCache.size >= TYPESET_CACHE) typesetCache.delete(typesetCache.keys().next().value!);
  typesetCache.set(key, html);
  return html;
}

function typesetNow(latex: string, display: boolean): string {
  const tex = latex.trim();
  if (!tex) return "";
  try {
    return formulaHtml(tex, display);
  } catch {
    return `<span class="${display ? "wiki-math-fallback" : "wiki-inline-math-fallback"}">${escapeHtml(tex)}</span>`;
  }
}

/** The anchor element that shows a block id. */
export function anchorElement(id: string): string {
  return `<span class="wiki-anchor" data-block-id="${escapeHtml(id)}">^${escapeHtml(id)}</span>`;
}

export interface PageLike {
  id: string;
  title?: string | null;
  kind?: string | null;
}

function fileStem(id: string): string {
  const name = id.slice(id.lastIndexOf("/") + 1);
  return name.toLowerCase().endsWith(".md") ? name.slice(0, -3) : name;
}

/** The page a link's text names, or null. */
export function resolveLinkTarget(pages: PageLike[], text: string): string | null {
  let name = text.trim();
  const md = /^\[[^\]\n]*\]\(([^)\n]*)\)$/.exec(name);
  if (md) name = md[1].trim();
  if (name.startsWith("![[")) name = name.slice(3);
  else if (name.startsWith("[[")) name = name.slice(2);
  if (name.endsWith("]]")) name = name.slice(0, -2);
  if (name.startsWith("<")) name = name.slice(1);
  if (name.endsWith(">")) name = name.slice(0, -1);
  name = name.replace(/\\/g, "/").replace(/^\/+/, "");
  const hash = name.indexOf("#");
  if (hash >= 0) name = name.slice(0, hash);
  name = name.trim();
  if (!name) return null;
  const byId = (id: string) => pages.find((p) => p.id === id)?.id ?? null;
  if (name.includes("/")) return byId(name) ?? (name.endsWith(".md") ? null : byId(name + ".md"));
  if (name.endsWith(".md")) return byId(name);
  const lower = name.toLowerCase();
  const hit = pages.find(
    (p) =>
      (p.title ?? "").toLowerCase() === lower ||
      p.id.toLowerCase() === lower + ".md" ||
      fileStem(p.id).toLowerCase() === lower,
  );
  return hit?.id ?? null;
}

/** The page id a typed name becomes, or "" when nothing is left. */
export function normalizePagePath(name: string): string {
  let p = name.trim().replace(/\\/g, "/").replace(/^\/+/, "").replace(/\s+/g, "-").toLowerCase();
  if (!p) return "";
  if (!p.endsWith(".md")) p += ".md";
  if (!p.includes("/")) p = "pages/" + p;
  return p;
}

export const PAGE_GROUPS = [
  { key: "daily", root: "daily", label: "wiki.pageGroups.daily" },
  { key: "concept", root: "concepts", label: "wiki.pageGroups.concepts" },
  { key: "source", root: "sources", label: "wiki.pageGroups.sources" },
  { key: "page", root: "pages", label: "wiki.pageGroups.pages" },
  { key: "raw", root: "raw", label: "wiki.pageGroups.raw" },
] as const;

/** Pages of no standard folder (a wiki made of an existing "docs/" folder): listed by their own folders. */
export const OTHER_PAGE_GROUP = { key: "other", root: "", label: "wiki.pageGroups.other" } as const;

/** The group a page is listed in. */
export function pageGroupOf(page: { kind?: string | null }): string {
  return PAGE_GROUPS.some((g) => g.key === page.kind) ? (page.kind as string) : OTHER_PAGE_GROUP.key;
}

export interface TreeFolder<P extends PageLike = PageLike> {
  name: string;
  path: string;
  folders: TreeFolder<P>[];
  pages: P[];
}

export function shownTitle(page: PageLike): string {
  return showBidiControls(page.title || fileStem(page.id));
}

/** One group's pages as folders and pages, sorted by the locale's collation at every level. */
export function buildPageTree<P extends PageLike>(pages: P[], rootFolder: string, locale?: string): TreeFolder<P> {
  const root: TreeFolder<P> = { name: rootFolder, path: rootFolder, folders: [], pages: [] };
  for (const page of pages) {
    const parts = page.id.split("/");
    parts.pop();
    if (parts[0] === rootFolder) parts.shift();
    let folder = root;
    let path = rootFolder;
    for (const part of parts) {
      path = path ? `${path}/${part}` : part;
      let next = folder.folders.find((f) => f.name === part);
      if (!next) {
        next = { name: part, path, folders: [], pages: [] };
        folder.folders.push(next);
      }
      folder = next;
    }
    folder.pages.push(page);
  }
  const collator = new Intl.Collator(locale);
  const sort = (f: TreeFolder<P>) => {
    f.folders.sort((a, b) => collator.compare(a.name, b.name));
    f.pages.sort((a, b) => collator.compare(a.title || a.id, b.title || b.id));
    f.folders.forEach(sort);
  };
  sort(root);
  return root;
}

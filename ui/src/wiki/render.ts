// The read tab's renderer: a page's Markdown to sanitised HTML, with the
// wiki's markup (anchors, block references, page links, embeds, formulas)
// turned into elements the reading view can act on.
import { unified } from "unified";
import { normalizeIdentifier } from "micromark-util-normalize-identifier";
import remarkParse from "remark-parse";
import remarkGfm from "remark-gfm";
import type { Nodes, Parents, Root, Table } from "mdast";
import hljs from "highlight.js";
import {
  BLOCK_ID,
  anchorElement,
  isDelimiterRow,
  normalizeTables,
  removeTableRowAnchor,
  resolveImagePath,
  splitRow,
  typeset,
} from "./markup";
import { escapeHtml } from "../format/html";
import { showBidiControls } from "../format/text";
import { cleanHtmlFragment, fragmentHtml } from "../format/untrustedHtml";
import { translate } from "../texts/i18n";

const parser = unified().use(remarkParse).use(remarkGfm);

const ONE_LINE_FORMULA = new RegExp(`^\\$\\$\\s+(.+?)\\s+\\$\\$(?:\\s*\\^(${BLOCK_ID}))?\\s*$`);
const FENCE_LINE = new RegExp(`^\\$\\$(?:\\s*\\^(${BLOCK_ID}))?\\s*$`);
const PARAGRAPH_FORMULA = new RegExp(`^\\$\\$\\s+([\\s\\S]+?)\\s+\\$\\$(?:\\s*\\^(${BLOCK_ID}))?$`);
const ANCHOR_LINE = new RegExp(`^\\s*\\^(${BLOCK_ID})\\s*$`);
const ONLY_ANCHOR = new RegExp(`^\\^(${BLOCK_ID})$`);
const TRAILING_ANCHOR = new RegExp(`\\s\\^(${BLOCK_ID})\\s*$`);
const INFO_ANCHOR = new RegExp(`\\^(${BLOCK_ID})`);
const IMAGE_EMBED = /\.(png|jpe?g|gif|webp|svg|bmp|avif)$/i;

const PLACEHOLDER = (n: number) => `WIKI_MATH_BLOCK_${n}_PLACEHOLDER`;

// The typesetter's HTML lays a formula out with style attributes, which no
// page text may carry: while a page renders, each formula is set aside and a
// mark stands in its place, and the formulas come back once the page's HTML
// is clean. The mark holds a token of this render, so page text cannot name one.
let kept: { token: string; html: string[] } | null = null;

function keep(html: string): string {
  if (!kept) return html;
  return `WIKIKEEP${kept.token}N${kept.html.push(html) - 1}E`;
}

function putKeptBack(html: string, from: { token: string; html: string[] }): string {
  const re = new RegExp(`WIKIKEEP${from.token}N(\\d+)E`, "g");
  return html.replace(re, (m, n: string) => from.html[Number(n)] ?? m);
}

function mathBlock(formula: string, anchor: string | null): string {
  const lines = formula.split("\n");
  let id = anchor;
  const takeAnchor = (line: string | undefined) => {
    const m = line === undefined ? null : ANCHOR_LINE.exec(line);
    if (m && !id) id = m[1];
    return !!m;
  };
  while (lines.length && takeAnchor(lines[0])) lines.shift();
  while (lines.length && takeAnchor(lines[lines.length - 1])) lines.pop();
  const div = `<div class="wiki-math">${keep(typeset(lines.join("\n").trim(), true))}</div>`;
  return id ? `${div} ${anchorElement(id)}` : div;
}

/** Takes a table's anchor out of its rows and puts the anchor element after the table. */
function moveTableAnchors(text: string, blocks: string[]): string {
  const lines = text.split("\n");
  const out: string[] = [];
  let i = 0;
  while (i < lines.length) {
    const first = removeTableRowAnchor(lines[i]);
    if (first.line.includes("|") && i + 1 < lines.length && isDelimiterRow(removeTableRowAnchor(lines[i + 1]).line)) {
      let anchor = first.id;
      out.push(first.line);
      let j = i + 1;
      while (j < lines.length) {
        const row = removeTableRowAnchor(lines[j]);
        if (!row.line.includes("|")) break;
        if (row.id) anchor = row.id;
        out.push(row.line);
        j++;
      }
      if (anchor) {
        out.push("", PLACEHOLDER(blocks.length), "");
        blocks.push(anchorElement(anchor));
      }
      i = j;
    } else out.push(lines[i++]);
  }
  return out.join("\n");
}

/** Lifts display formulas out of the text before parsing; each becomes a placeholder line. */
function liftFormulas(text: string, blocks: string[]): string {
  const lines = text.split("\n");
  const out: string[] = [];
  for (let i = 0; i < lines.length; i++) {
    const one = ONE_LINE_FORMULA.exec(lines[i]);
    if (one) {
      out.push(PLACEHOLDER(blocks.length));
      blocks.push(mathBlock(one[1], one[2] ?? null));
      continue;
    }
    const open = FENCE_LINE.exec(lines[i]);
    if (open) {
      let close = -1;
      for (let j = i + 1; j < lines.length; j++) {
        if (FENCE_LINE.test(lines[j])) {
          close = j;
          break;
        }
      }
      if (close > 0) {
        const closing = FENCE_LINE.exec(lines[close])!;
        out.push(PLACEHOLDER(blocks.length));
        blocks.push(mathBlock(lines.slice(i + 1, close).join("\n"), closing[1] ?? open[1] ?? null));
        i = close;
        continue;
      }
    }
    out.push(lines[i]);
  }
  return out.join("\n");
}

const LIST_LINE = /^( *)([-*+]|\d{1,9}[.)])(?: (.*))?$/;
const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})/;
const TASK = /^\[([ xX])\] (.*)$/;

/** Letters and digits in words with single spaces between: no markup, no entity, no link. */
const PLAIN_ITEM = /^[\p{L}\p{N}]+(?: [\p{L}\p{N}]+)*$/u;

/** Nesting from which a plain list is rendered here instead of by the Markdown parser. */
export const DEEP_LIST_DEPTH = 16;

interface ListLine {
  indent: number;
  marker: string;
  text: string;
}

/** The HTML of a run of list lines, or null when the run needs the full parser. */
function renderListRun(run: ListLine[], minDepth: number, clean: (html: string) => string): string | null {
  // The shape alone decides; items are parsed and sanitised only for a run
  // this road takes (a long shallow list goes to the parser whole, and
  // rendering its items here first cost several times the parser's work).
  if (listRunShape(run, null) < minDepth) return null;
  let html = "";
  listRunShape(run, (piece) => (html += piece), clean);
  return html;
}

/**
 * Walks a run of list lines: the deepest nesting, or -1 when the run needs
 * the full parser. With `emit`, also gives the run's HTML in pieces.
 */
function listRunShape(
  run: ListLine[],
  emit: ((html: string) => void) | null,
  clean: (html: string) => string = (h) => h,
): number {
  interface Level {
    markerIndent: number;
    contentIndent: number;
    ordered: boolean;
    kind: string;
  }
  const stack: Level[] = [];
  const html = (piece: string) => emit?.(piece);
  let deepest = 0;
  const close = () => {
    const top = stack.pop()!;
    html(top.ordered ? "</li></ol>" : "</li></ul>");
  };
  for (const line of run) {
    const ordered = !/^[-*+]$/.test(line.marker);
    while (stack.length && line.indent < stack[stack.length - 1].markerIndent) close();
    const top = stack[stack.length - 1];
    // A list changes with its bullet character or its number delimiter.
    const kind = ordered ? line.marker.slice(-1) : line.marker;
    const level = { markerIndent: line.indent, contentIndent: line.indent + line.marker.length + 1, ordered, kind };
    if (!top) {
      if (line.indent > 3) return -1;
      stack.push(level);
      html(ordered ? "<ol><li>" : "<ul><li>");
    } else if (line.indent >= top.contentIndent) {
      // Four more columns would make an indented code block.
      if (line.indent - top.contentIndent > 3) return -1;
      stack.push(level);
      html(ordered ? "<ol><li>" : "<ul><li>");
    } else if (top.kind !== kind) {
      return -1;
    } else {
      html("</li><li>");
    }
    deepest = Math.max(deepest, stack.length);
    if (!emit) continue;
    const task = TASK.exec(line.text);
    // As the sanitiser writes the parser road's check box.
    const box = task ? `<input type="checkbox" disabled=""${task[1] === " " ? "" : ' checked=""'}> ` : "";
    const body = task ? task[2] : line.text;
    // Each item is sanitised alone: the sanitiser's work on one deeply
    // nested tree grows with the square of its depth. Words and single
    // spaces alone are one paragraph of the same text whatever the parser
    // and sanitiser do, so they skip both (an outline's usual item).
    const item = PLAIN_ITEM.test(body) ? `<p>${body}</p>` : body.trim() ? clean(renderNode(parser.parse(body) as Root)) : "";
    html(box + item);
  }
  while (stack.length) close();
  return deepest;
}

const blank = (line: string) => !line.trim();
const indented = (line: string) => /^[ \t]/.test(line);

/** Nothing before line i can make it part of an earlier list: a blank line, then a block of plain unindented lines. */
function standsAlone(lines: string[], i: number): boolean {
  if (i === 0) return true;
  if (!blank(lines[i - 1])) return false;
  let k = i - 1;
  while (k >= 0 && blank(lines[k])) k--;
  for (; k >= 0 && !blank(lines[k]); k--) if (LIST_LINE.test(lines[k]) || indented(lines[k])) return false;
  return true;
}

/** The first line after the blank lines at j neither continues an item nor starts another one. */
function endsList(lines: string[], j: number, first: ListLine | undefined): boolean {
  let k = j;
  while (k < lines.length && blank(lines[k])) k++;
  if (k === lines.length || !first) return true;
  if (LIST_LINE.test(lines[k]) || /^\t/.test(lines[k])) return false;
  return (/^ */.exec(lines[k])?.[0].length ?? 0) < first.indent + first.marker.length + 1;
}

/**
 * Deeply nested plain lists (an outline many levels deep) make the Markdown
 * parser's work grow much faster than the text; such a list, with one item
 * per line and blank lines around it, is rendered here in one pass, each
 * item's own text still parsed as Markdown.
 */
function liftDeepLists(
  text: string,
  lists: string[],
  placeholder: (n: number) => string,
  minDepth: number,
  clean: (html: string) => string,
): string {
  const lines = text.split("\n");
  const out: string[] = [];
  let fence: string | null = null;
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    const f = FENCE_OPEN.exec(line);
    if (fence) {
      if (f && f[1][0] === fence[0] && f[1].length >= fence.length && !line.slice(f[0].length).trim()) fence = null;
      out.push(lines[i++]);
      continue;
    }
    if (f) {
      fence = f[1];
      out.push(lines[i++]);
      continue;
    }
    const before = standsAlone(lines, i);
    const run: ListLine[] = [];
    let j = i;
    for (; j < lines.length; j++) {
      const m = LIST_LINE.exec(lines[j]);
      if (!m || /\t/.test(lines[j])) break;
      run.push({ indent: m[1].length, marker: m[2], text: m[3] ?? "" });
    }
    const after = (j === lines.length || !lines[j].trim()) && endsList(lines, j, run[0]);
    const html = before && after && run.length > 1 ? renderListRun(run, minDepth, clean) : null;
    if (html === null) {
      if (run.length === 0) out.push(lines[i++]);
      else {
        out.push(...lines.slice(i, j));
        i = j;
      }
      continue;
    }
    out.push(placeholder(lists.length));
    lists.push(html);
    i = j;
  }
  return out.join("\n");
}

/** The text rule: escaping, formulas, anchors, block references, embeds and page links in one text node. */
export function renderText(value: string): string {
  const slots: string[] = [];
  const slot = (html: string) => `\u0000${slots.push(html) - 1}\u0000`;
  let s = escapeHtml(value);
  s = s.replace(/\$\$([\s\S]+?)\$\$/g, (_m, tex: string) => slot(`<div class="wiki-math">${keep(typeset(tex, true))}</div>`));
  s = s.replace(/(?<!\\)\$(?=[^\s$\d])((?:\\.|[^\\$\n])+?)\$/g, (m, tex: string) =>
    tex !== tex.trim() ? m : slot(`<span class="wiki-inline-math">${keep(typeset(tex, false))}</span>`),
  );
  s = s.replace(new RegExp(`\\^(${BLOCK_ID})`, "g"), (_m, id: string) => slot(anchorElement(id)));
  s = s.replace(new RegExp(`\\(\\((${BLOCK_ID})\\)\\)`, "g"), (_m, id: string) =>
    slot(`<span class="wiki-block-ref" data-block-id="${id}">((${id}))</span>`),
  );
  s = s.replace(/!\[\[([^\]]*)\]\]/g, (_m, raw: string) => {
    const target = raw.trim();
    const bare = target.replace(/[?#].*$/, "");
    if (IMAGE_EMBED.test(bare)) {
      const file = bare.slice(bare.lastIndexOf("/") + 1).replace(/\.[^.]*$/, "") || "image";
      return slot(`<img src="${target}" alt="${file}">`);
    }
    return slot(`<span class="wiki-embed" data-target="${target}">![[${target}]]</span>`);
  });
  s = s.replace(/\[\[([^\]]*)\]\]/g, (_m, target: string) =>
    slot(`<span class="wiki-page-link" data-target="${target}">[[${target}]]</span>`),
  );
  // Slots may hold slots (an embed shows its target, which was escaped before); expand until none is left.
  let prev = "";
  while (prev !== s) {
    prev = s;
    s = s.replace(/\u0000(\d+)\u0000/g, (_m, n: string) => slots[Number(n)]);
  }
  return s;
}

function plainText(node: Nodes): string {
  if ("value" in node && typeof node.value === "string") return node.value;
  if ("children" in node) return (node.children as Nodes[]).map(plainText).join("");
  if (node.type === "break") return "\n";
  return "";
}

function highlight(code: string, lang: string): string {
  const name = lang.trim().toLowerCase();
  try {
    return name && hljs.getLanguage(name)
      ? hljs.highlight(code, { language: name, ignoreIllegals: true }).value
      : hljs.highlightAuto(code).value;
  } catch {
    return escapeHtml(code);
  }
}

function children(node: Parents): string {
  return (node.children as Nodes[]).map(renderNode).join("");
}

function lastTextOf(node: Nodes): { value: string } | null {
  if (node.type === "text") return node;
  if ("children" in node) {
    const kids = node.children as Nodes[];
    for (let i = kids.length - 1; i >= 0; i--) {
      const hit = lastTextOf(kids[i]);
      if (hit) return hit;
    }
  }
  return null;
}

function renderTable(node: Table): string {
  let anchor: string | null = null;
  const lastRow = node.children[node.children.length - 1];
  const lastCell = lastRow?.children[lastRow.children.length - 1];
  if (lastCell) {
    const only = ONLY_ANCHOR.exec(plainText(lastCell).trim());
    if (only) {
      anchor = only[1];
      lastRow.children = lastRow.children.slice(0, -1);
    } else {
      const text = lastTextOf(lastCell);
      const m = text ? TRAILING_ANCHOR.exec(text.value) : null;
      if (text && m) {
        anchor = m[1];
        text.value = text.value.slice(0, m.index).trimEnd();
      }
    }
  }
  const rows = node.children
    .map((row, r) => `<tr>${row.children.map((cell) => (r === 0 ? `<th>${children(cell)}</th>` : `<td>${children(cell)}</td>`)).join("")}</tr>`)
    .join("");
  return `<table>${rows}</table>${anchor ? anchorElement(anchor) : ""}`;
}

function renderNode(node: Nodes): string {
  switch (node.type) {
    case "root":
      return children(node);
    case "paragraph": {
      const m = PARAGRAPH_FORMULA.exec(plainText(node).trim());
      if (m) return mathBlock(m[1], m[2] ?? null);
      return `<p>${children(node)}</p>`;
    }
    case "heading": {
      const level = Math.min(6, Math.max(1, node.depth));
      return `<h${level}>${children(node)}</h${level}>`;
    }
    case "text":
      return renderText(node.value);
    case "emphasis":
      return `<em>${children(node)}</em>`;
    case "strong":
      return `<strong>${children(node)}</strong>`;
    case "delete":
      return `<del>${children(node)}</del>`;
    case "inlineCode":
      return `<code>${escapeHtml(node.value)}</code>`;
    case "code": {
      const anchor = INFO_ANCHOR.exec(node.meta ?? "")?.[1] ?? null;
      if ((node.lang ?? "").toLowerCase() === "math") return mathBlock(node.value, anchor);
      const lang = (node.lang ?? "").trim();
      const cls = lang ? `code-highlight language-${escapeHtml(lang)}` : "code-highlight";
      const pre = `<pre><code class="${cls}">${highlight(node.value, lang)}</code></pre>`;
      return anchor ? `${pre} ${anchorElement(anchor)}` : pre;
    }
    case "blockquote":
      return `<blockquote>${children(node)}</blockquote>`;
    case "list":
      return node.ordered ? `<ol>${children(node)}</ol>` : `<ul>${children(node)}</ul>`;
    case "listItem": {
      const box =
        typeof node.checked === "boolean" ? `<input type="checkbox" disabled${node.checked ? " checked" : ""}> ` : "";
      return `<li>${box}${children(node)}</li>`;
    }
    case "table":
      return renderTable(node);
    case "link": {
      const external = /^https?:\/\//i.test(node.url) ? ' class="wiki-external-link"' : "";
      return `<a href="${escapeHtml(node.url)}"${external}>${children(node)}</a>`;
    }
    case "image":
      return `<img src="${escapeHtml(node.url)}" alt="${escapeHtml(node.alt ?? "")}">`;
    case "break":
      return "<br>";
    case "thematicBreak":
      return "<hr>";
    case "html":
      return node.value;
    default:
      return "value" in node && typeof node.value === "string" ? renderText(node.value) : "";
  }
}

export type AddressMapper = (path: string) => string;

/** Deepest nesting of quotes and list items shown as such; deeper levels are shown at this depth, as browsers and other Markdown readers do. */
export const MAX_NESTING = 32;
/** Leading spaces kept on a line: deeper indentation only nests further. */
export const MAX_INDENT = 4 * MAX_NESTING;
/** A page longer than this, or holding more links, is shown whole only in its first part. */
export const LARGE_PAGE_CHARS = 1_000_000;
export const LARGE_PAGE_LINKS = 20_000;
/** How much of a large page is rendered as Markdown before the rest follows as plain text. */
export const LARGE_PAGE_SHOWN = 200_000;
export const LARGE_PAGE_SHOWN_LINKS = 5_000;
/** The notice between a large page's rendered part and its rest, in the window's language. */
export const tooLargeNotice = (): string => translate("wiki.tooLargeToShow");

/** Whether the editor cannot take the page: nested beyond the reader's bounds, or too large to show whole. */
export function tooLargeToEdit(text: string): boolean {
  return boundNesting(text) !== text || largePageCut(text) !== null;
}

/** The line with its container markers (quotes, list items) beyond `max` levels removed and its indentation capped. */
export function flattenLine(line: string, max = MAX_NESTING, maxIndent = MAX_INDENT): string {
  let lead = 0;
  while (lead < line.length && line[lead] === " ") lead++;
  let i = lead;
  let depth = 0;
  let cut = -1;
  for (;;) {
    let j = i;
    while (j < line.length && line[j] === " " && j - i < 3) j++;
    const c = line[j];
    let len = 0;
    if (c === ">") len = 1;
    else if ((c === "-" || c === "*" || c === "+") && (j + 1 === line.length || line[j + 1] === " ")) len = 1;
    else if (c !== undefined && c >= "0" && c <= "9") {
      let k = j;
      while (k < line.length && k - j < 9 && line[k] >= "0" && line[k] <= "9") k++;
      if ((line[k] === "." || line[k] === ")") && (k + 1 === line.length || line[k + 1] === " ")) len = k + 1 - j;
    }
    if (!len) break;
    depth++;
    j += len;
    if (line[j] === " ") j++;
    if (depth === max) cut = j;
    i = j;
  }
  let out = depth > max ? line.slice(0, cut) + line.slice(i) : line;
  if (lead > maxIndent) out = out.slice(lead - maxIndent);
  return out;
}

const FENCE_ANY = /^ *(`{3,}|~{3,})/;

/**
 * The page with nesting deeper than the reader shows cut to that depth. The
 * Markdown parser's work and the page's element tree grow with the depth
 * (a 10,000-level list, 20 KB of text, took minutes and gigabytes), so
 * deeper levels are shown at the deepest one. Fenced code is left as it is;
 * a page within the bounds comes back unchanged.
 */
export function boundNesting(text: string, max = MAX_NESTING, maxIndent = MAX_INDENT): string {
  const lines = text.split("\n");
  let fence: string | null = null;
  let changed = false;
  for (let n = 0; n < lines.length; n++) {
    const line = lines[n];
    const f = FENCE_ANY.exec(line);
    if (fence) {
      if (f && f[1][0] === fence[0] && f[1].length >= fence.length && !line.slice(f[0].length).trim()) fence = null;
      continue;
    }
    if (f) {
      fence = f[1];
      continue;
    }
    const flat = flattenLine(line, max, maxIndent);
    if (flat !== line) {
      lines[n] = flat;
      changed = true;
    }
  }
  return changed ? lines.join("\n") : text;
}

/** Where the n-th link ("](" or "[[") starts, or -1 when there are fewer. */
function nthLink(text: string, n: number): number {
  // Each kind is looked for again only once its last find is passed: a kind
  // the page lacks is scanned for once, not once per link of the other.
  let a = text.indexOf("](");
  let b = text.indexOf("[[");
  for (let count = 1; ; count++) {
    const at = a < 0 ? b : b < 0 ? a : Math.min(a, b);
    if (at < 0) return -1;
    if (count >= n) return at;
    if (at === a) a = text.indexOf("](", at + 2);
    if (at === b) b = text.indexOf("[[", at + 2);
  }
}

/** For a page too large to render whole: the length of the first part to render (ending at a blank line), else null. */
export function largePageCut(text: string): number | null {
  if (text.length <= LARGE_PAGE_CHARS && nthLink(text, LARGE_PAGE_LINKS + 1) < 0) return null;
  let end = Math.min(text.length, LARGE_PAGE_SHOWN);
  const link = nthLink(text.slice(0, end), LARGE_PAGE_SHOWN_LINKS);
  if (link >= 0) end = link;
  const blankLine = text.lastIndexOf("\n\n", end);
  if (blankLine > 0) return blankLine + 1;
  const lineEnd = text.lastIndexOf("\n", end);
  return lineEnd > 0 ? lineEnd + 1 : 0;
}

/** A page's Markdown as sanitised HTML for the read tab. */
export function renderWikiPage(
  markdown: string,
  root = "",
  pageId: string | null = null,
  mapAddress: AddressMapper = (p) => p,
): string {
  const { html, rest } = renderWikiPageParts(markdown, root, pageId, mapAddress);
  return rest ? `${html}<pre class="wiki-render-rest">${escapeHtml(showBidiControls(rest))}</pre>` : html;
}

/**
 * The page as HTML and, for a page too large to show whole, the rest as plain
 * text apart: the reading view adds it piece by piece, since laying out
 * megabytes of text at once holds the window.
 */
export function renderWikiPageParts(
  markdown: string,
  root = "",
  pageId: string | null = null,
  mapAddress: AddressMapper = (p) => p,
): { html: string; rest: string } {
  try {
    // Sized once its nesting is bounded: deep indentation alone makes a page long.
    const bounded = boundNesting(markdown);
    const cut = largePageCut(bounded);
    if (cut === null) return { html: renderPage(bounded, root, pageId, mapAddress, DEEP_LIST_DEPTH), rest: "" };
    // The first part rendered, the rest as text: escaped, so it needs no sanitising.
    const head = cut > 0 ? renderPage(bounded.slice(0, cut), root, pageId, mapAddress, DEEP_LIST_DEPTH) : "";
    return { html: `${head}<div class="wiki-too-large">${escapeHtml(tooLargeNotice())}</div>`, rest: bounded.slice(cut) };
  } catch {
    // Nesting deep enough to exhaust the stack: the page still reads, as its text.
    return { html: `<pre class="wiki-render-fallback">${escapeHtml(showBidiControls(markdown))}</pre>`, rest: "" };
  }
}

/** About how many characters of a page one step of the reading view parses, renders and sanitises. */
export const READ_STEP_CHARS = 8 * 1024;

const LIST_START = /^(?:[-*+]|\d{1,9}[.)])(?:[ \t]|$)/;
/** Raw HTML blocks that run on past blank lines, with what ends each. */
const LONG_HTML_BLOCKS: [RegExp, RegExp][] = [
  [/^ {0,3}<(?:script|pre|style|textarea)(?:[\s>]|$)/i, /<\/(?:script|pre|style|textarea)>/i],
  [/^ {0,3}<!--/, /-->/],
  [/^ {0,3}<\?/, /\?>/],
  [/^ {0,3}<![A-Za-z]/, />/],
  [/^ {0,3}<!\[CDATA\[/, /\]\]>/],
];
/**
 * A line that may define a link or a footnote, inside quotes or list items
 * too; not one indented as code (a guess that fails costs a second render).
 */
const DEFINITION_LINE = /^ {0,3}(?:(?:>|[-*+][ \t]|\d{1,9}[.)][ \t]) {0,4})*\[((?:[^[\]\\]|\\.){1,999})\]:/;

/**
 * Where a page may be cut into parts that render, each alone, to the same
 * HTML as the page does whole: before an unindented line after a blank one,
 * that neither goes on with a list or a table nor lies inside fenced code, a
 * formula or a raw HTML block that blank lines do not end. Also gives the
 * labels of the lines that look like definitions, which reach across parts.
 */
function readCuts(lines: string[]): { cuts: number[]; labels: string[] } {
  const closes = new Array<boolean>(lines.length).fill(false);
  // Formula fences pair as the formula pass pairs them: each with the next one.
  for (let i = 0, open = -1; i < lines.length; i++) {
    if (!FENCE_LINE.test(lines[i])) continue;
    if (open < 0) open = i;
    else {
      for (let k = open + 1; k <= i; k++) closes[k] = true;
      open = -1;
    }
  }
  const cuts: number[] = [];
  const labels: string[] = [];
  let fence: string | null = null;
  let html: RegExp | null = null;
  let lastText = -1;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (fence) {
      const f = FENCE_OPEN.exec(line);
      if (f && f[1][0] === fence[0] && f[1].length >= fence.length && !line.slice(f[0].length).trim()) fence = null;
      continue;
    }
    if (html) {
      if (html.test(line)) html = null;
      continue;
    }
    const isBlank = blank(line);
    if (
      !isBlank &&
      i > 0 &&
      blank(lines[i - 1]) &&
      !indented(line) &&
      !closes[i] &&
      !LIST_START.test(line) &&
      !(lastText >= 0 && splitRow(lines[lastText]) && splitRow(line))
    )
      cuts.push(i);
    if (!isBlank) lastText = i;
    const f = FENCE_OPEN.exec(line);
    if (f && !(f[1][0] === "`" && line.slice(f[0].length).includes("`"))) {
      fence = f[1];
      continue;
    }
    for (const [start, end] of LONG_HTML_BLOCKS) {
      const m = start.exec(line);
      if (m) {
        if (!end.test(line.slice(m[0].length))) html = end;
        break;
      }
    }
    const d = DEFINITION_LINE.exec(line);
    if (d) labels.push(d[1]);
  }
  return { cuts, labels };
}

const VOID_TAGS = new Set(
  "area base br col embed hr img input keygen link meta param source track wbr".split(" "),
);

/**
 * Whether raw HTML leaves nothing open for the text after it: its elements
 * closed in the order they were opened. What is not (an element left open, a
 * raw text element such as a script run on) changes how the rest is read,
 * so such a part is sanitised together with the parts after it.
 */
function htmlOpenAfter(values: string[], open: string[]): void {
  const text = values.join("").replace(/<!--[\s\S]*?-->/g, "");
  if (text.includes("<!--")) {
    open.push("!--");
    return;
  }
  for (const m of text.matchAll(/<(\/?)([A-Za-z][A-Za-z0-9-]*)(?:[^>"']|"[^"]*"|'[^']*')*>/g)) {
    const name = m[2].toLowerCase();
    if (VOID_TAGS.has(name)) continue;
    if (!m[1]) open.push(name);
    else if (open[open.length - 1] === name) open.pop();
    else if (open.includes(name)) open.push("/" + name);
  }
}

/** The page's own definitions in a tree, leaving out those added with `mark`. */
function definitionsIn(node: Nodes, mark: string, into: Map<string, string>): void {
  const ours = node.type === "definition" ? node.url === mark : node.type === "footnoteDefinition" && plainText(node).trim() === mark;
  if ((node.type === "definition" || node.type === "footnoteDefinition") && !ours) {
    const label = node.type === "footnoteDefinition" ? `^${node.label ?? node.identifier}` : (node.label ?? node.identifier);
    into.set(normalizeIdentifier(label), label);
  }
  if ("children" in node) for (const child of node.children as Nodes[]) definitionsIn(child, mark, into);
}

function rawHtmlIn(node: Nodes, into: string[]): void {
  if (node.type === "html") into.push(node.value);
  else if ("children" in node) for (const child of node.children as Nodes[]) rawHtmlIn(child, into);
}

/** One step of the reading view's render: HTML to add, or to put in place of all added so far. */
export interface ReadStep {
  html: string;
  fresh: boolean;
  /** The page's characters this step parsed, rendered and sanitised. */
  chars: number;
}

/** A page's render in steps, and the rest of a page too large to render whole. */
export interface ReadSteps {
  /** The next step, or null once the page's HTML is whole. */
  next(): ReadStep | null;
  rest: string;
}

/**
 * The page as `renderWikiPageParts` gives it, in steps of about `stepChars`
 * characters of Markdown each, from the top: a large page parsed, rendered
 * and sanitised in one task holds the window for seconds. Once the last step
 * is taken, the steps' HTML is the whole render's.
 */
export function renderWikiPageSteps(
  markdown: string,
  root = "",
  pageId: string | null = null,
  mapAddress: AddressMapper = (p) => p,
  stepChars = READ_STEP_CHARS,
): ReadSteps {
  const whole = (): ReadSteps => {
    const parts = renderWikiPageParts(markdown, root, pageId, mapAddress);
    let given = false;
    return {
      next: () => (given ? null : ((given = true), { html: parts.html, fresh: true, chars: markdown.length })),
      rest: parts.rest,
    };
  };
  let bounded: string;
  let cut: number | null;
  try {
    bounded = boundNesting(markdown);
    cut = largePageCut(bounded);
  } catch {
    return whole();
  }
  if (bounded.length <= stepChars) return whole();
  const head = cut === null ? bounded : bounded.slice(0, cut);
  const tail = cut === null ? "" : `<div class="wiki-too-large">${escapeHtml(tooLargeNotice())}</div>`;
  const lines = head.split("\n");
  const { cuts, labels } = readCuts(lines);
  // Parts of about stepChars, each ending just before a cut.
  const parts: string[] = [];
  let from = 0;
  let size = 0;
  let c = 0;
  for (let i = 0; i < lines.length; i++) {
    if (c < cuts.length && cuts[c] === i) {
      c++;
      if (size >= stepChars) {
        parts.push(lines.slice(from, i).join("\n") + "\n");
        from = i;
        size = 0;
      }
    }
    size += lines[i].length + 1;
  }
  parts.push(lines.slice(from).join("\n"));
  const guessed = new Map(labels.map((l) => [normalizeIdentifier(l), l]));

  // Each part is parsed with every definition the page seems to hold put
  // before it, so that a reference reads the same whichever part holds it.
  // The definitions found on the way are checked against that guess at the
  // end; should it prove wrong, the page is rendered again with what was found.
  const run = function* (known: Map<string, string>, check: boolean): Generator<ReadStep, Map<string, string>> {
    const mark = `WIKIDEF${Math.random().toString(36).slice(2, 10)}`;
    const definitions = [...known.values()].map((l) => `[${l}]: ${mark}`).join("\n");
    // Before the part: it starts where a block may start, and may end inside
    // fenced code that runs to the page's end.
    const withDefinitions = (text: string) => (definitions ? `${definitions}\n\n${text}` : text);
    const found = new Map<string, string>();
    const open: string[] = [];
    const inspect = (tree: Root) => {
      if (check) definitionsIn(tree, mark, found);
      const raw: string[] = [];
      rawHtmlIn(tree, raw);
      htmlOpenAfter(raw, open);
    };
    let pending = "";
    let fresh = true;
    for (let p = 0; p < parts.length; p++) {
      const last = p + 1 === parts.length;
      let html: string;
      if (!pending) {
        html = renderPage(withDefinitions(parts[p]), root, pageId, mapAddress, DEEP_LIST_DEPTH, inspect);
        if (open.length > 0 && !last) {
          // Left open: what follows is sanitised with it, as one.
          pending = parts[p];
          continue;
        }
      } else {
        pending += parts[p];
        inspect(parser.parse(withDefinitions(parts[p])) as Root);
        if (open.length > 0 && !last) continue;
        html = renderPage(withDefinitions(pending), root, pageId, mapAddress, DEEP_LIST_DEPTH);
      }
      const chars = pending ? pending.length : parts[p].length;
      pending = "";
      open.length = 0;
      yield { html: last ? html + tail : html, fresh, chars };
      fresh = false;
    }
    return found;
  };

  let steps = run(guessed, true);
  let checking = true;
  let failed = false;
  return {
    rest: cut === null ? "" : bounded.slice(cut),
    next() {
      if (failed) return null;
      try {
        for (;;) {
          const r = steps.next();
          if (!r.done) return r.value;
          if (!checking) return null;
          checking = false;
          const found = r.value;
          const same = found.size === guessed.size && [...found.keys()].every((k) => guessed.has(k));
          if (same) return null;
          steps = run(found, false);
        }
      } catch {
        // As the whole render: a page that exhausts the stack reads as its text.
        failed = true;
        return {
          html: `<pre class="wiki-render-fallback">${escapeHtml(showBidiControls(markdown))}</pre>`,
          fresh: true,
          chars: markdown.length,
        };
      }
    },
  };
}

/** Pieces of about `size` characters, each ending at a line end where one is near. */
export function textPieces(text: string, size = 64 * 1024): string[] {
  const out: string[] = [];
  let at = 0;
  while (at < text.length) {
    let end = Math.min(text.length, at + size);
    if (end < text.length) {
      const nl = text.lastIndexOf("\n", end - 1);
      if (nl >= at + size / 2) end = nl + 1;
      // Never between the two halves of a character outside the BMP.
      else if (/[\uD800-\uDBFF]/.test(text[end - 1])) end -= 1;
    }
    out.push(text.slice(at, end));
    at = end;
  }
  return out;
}

/** Runs `f` at the next frame (a timer where there are no frames); the id for cancelFrame. */
export function nextFrame(f: () => void): number {
  return typeof requestAnimationFrame === "function" ? requestAnimationFrame(f) : (setTimeout(f, 16) as unknown as number);
}

export function cancelFrame(id: number): void {
  if (typeof cancelAnimationFrame === "function") cancelAnimationFrame(id);
  else clearTimeout(id);
}

/**
 * Adds `text` to `host` as `<pre class="wiki-render-rest">` pieces, one a
 * frame: laid out at once, megabytes of text hold the window. Answers the
 * function that stops the adding and takes the pieces away.
 */
export function appendTextInPieces(host: HTMLElement, text: string): () => void {
  const pieces = textPieces(text);
  const added: HTMLElement[] = [];
  const later = nextFrame;
  const cancel = cancelFrame;
  let next = 0;
  let frame = 0;
  const step = () => {
    if (next >= pieces.length) return;
    const pre = document.createElement("pre");
    pre.className = "wiki-render-rest";
    pre.textContent = showBidiControls(pieces[next++]);
    host.appendChild(pre);
    added.push(pre);
    frame = later(step) as number;
  };
  frame = later(step) as number;
  return () => {
    cancel(frame);
    for (const el of added) el.remove();
  };
}

/** The renderer with a chosen depth for the list pass (tests compare both roads). */
export function renderWikiPageAt(markdown: string, deepListDepth: number): string {
  return renderPage(markdown, "", null, (p) => p, deepListDepth);
}

function renderPage(
  markdown: string,
  root: string,
  pageId: string | null,
  mapAddress: AddressMapper,
  deepListDepth: number,
  inspect?: (tree: Root) => void,
): string {
  const clean = (html: string): string => {
    const fragment = cleanHtmlFragment(html, "wiki");
    // Looking up elements readies a selector engine for the sanitiser's new
    // document each time: only where an image may be ("<image" is read as one).
    const images = /<im/i.test(html) ? Array.from(fragment.querySelectorAll("img")) : [];
    for (const img of images) {
      const src = img.getAttribute("src");
      if (!src) continue;
      try {
        img.setAttribute("src", mapAddress(resolveImagePath(root, pageId, src)));
      } catch {
        // A malformed percent-escape: the image keeps the source as written
        // rather than taking the whole page down with it.
      }
    }
    return fragmentHtml(fragment);
  };
  const outer = kept;
  const formulas = { token: Math.random().toString(36).slice(2, 10), html: [] as string[] };
  kept = formulas;
  try {
    const blocks: string[] = [];
    const lists: string[] = [];
    // Lists are put back after sanitising; a token of this run keeps page text from naming one.
    const token = Math.random().toString(36).slice(2, 10);
    const listPlaceholder = (n: number) => `WIKILIST${token}N${n}E`;
    let text = moveTableAnchors(normalizeTables(boundNesting(markdown)), blocks);
    text = liftFormulas(text, blocks);
    text = liftDeepLists(text, lists, listPlaceholder, deepListDepth, clean);
    const tree = parser.parse(text) as Root;
    inspect?.(tree);
    let out = clean(renderNode(tree));
    if (lists.length > 0) {
      const re = new RegExp(`<p>\\s*WIKILIST${token}N(\\d+)E\\s*</p>|WIKILIST${token}N(\\d+)E`, "g");
      out = out.replace(re, (m, a, b) => lists[Number(a ?? b)] ?? m);
    }
    // Lifted blocks hold formulas and anchors made here, not page text.
    out = out.replace(/<p>\s*WIKI_MATH_BLOCK_(\d+)_PLACEHOLDER\s*<\/p>|WIKI_MATH_BLOCK_(\d+)_PLACEHOLDER/g, (m, a, b) => {
      const n = Number(a ?? b);
      return n < blocks.length ? blocks[n] : m;
    });
    return formulas.html.length > 0 ? putKeptBack(out, formulas) : out;
  } finally {
    kept = outer;
  }
}

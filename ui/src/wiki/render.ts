// The read tab's renderer: a page's Markdown to sanitised HTML, with the
// wiki's markup (anchors, block references, page links, embeds, formulas)
// turned into elements the reading view can act on.
import { unified } from "unified";
import remarkParse from "remark-parse";
import remarkGfm from "remark-gfm";
import type { Nodes, Parents, Root, Table } from "mdast";
import DOMPurify from "dompurify";
import hljs from "highlight.js";
import {
  BLOCK_ID,
  anchorElement,
  escapeHtml,
  isDelimiterRow,
  normalizeTables,
  removeTableRowAnchor,
  resolveImagePath,
  typeset,
} from "./markup";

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
  const div = `<div class="wiki-math">${typeset(lines.join("\n").trim(), true)}</div>`;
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

/** The text rule: escaping, formulas, anchors, block references, embeds and page links in one text node. */
export function renderText(value: string): string {
  const slots: string[] = [];
  const slot = (html: string) => `\u0000${slots.push(html) - 1}\u0000`;
  let s = escapeHtml(value);
  s = s.replace(/\$\$([\s\S]+?)\$\$/g, (_m, tex: string) => slot(`<div class="wiki-math">${typeset(tex, true)}</div>`));
  s = s.replace(/(?<!\\)\$(?=[^\s$\d])((?:\\.|[^\\$\n])+?)\$/g, (m, tex: string) =>
    tex !== tex.trim() ? m : slot(`<span class="wiki-inline-math">${typeset(tex, false)}</span>`),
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

const EXTRA_TAGS = [
  "span", "div", "img", "math", "semantics", "annotation", "mrow", "mi", "mn", "mo", "msup", "msub", "msubsup",
  "mfrac", "msqrt", "mroot", "mtext", "ms", "mtable", "mtr", "mtd", "munder", "mover", "munderover", "mpadded",
  "mspace", "menclose", "none",
];
const EXTRA_ATTRS = [
  "class", "src", "alt", "title", "data-block-id", "data-target", "xmlns", "encoding", "aria-hidden", "checked",
  "disabled", "type", "mathvariant", "stretchy", "fence", "separator", "accent", "accentunder", "rowspan",
  "columnspan", "columnalign", "scriptlevel",
];

export type AddressMapper = (path: string) => string;

/** A page's Markdown as sanitised HTML for the read tab. */
export function renderWikiPage(
  markdown: string,
  root = "",
  pageId: string | null = null,
  mapAddress: AddressMapper = (p) => p,
): string {
  try {
    return renderPage(markdown, root, pageId, mapAddress);
  } catch {
    // Nesting deep enough to exhaust the stack: the page still reads, as its text.
    return `<pre class="wiki-render-fallback">${escapeHtml(markdown)}</pre>`;
  }
}

function renderPage(markdown: string, root: string, pageId: string | null, mapAddress: AddressMapper): string {
  const blocks: string[] = [];
  let text = moveTableAnchors(normalizeTables(markdown), blocks);
  text = liftFormulas(text, blocks);
  let html = renderNode(parser.parse(text) as Root);
  html = html.replace(/<p>\s*WIKI_MATH_BLOCK_(\d+)_PLACEHOLDER\s*<\/p>|WIKI_MATH_BLOCK_(\d+)_PLACEHOLDER/g, (m, a, b) => {
    const n = Number(a ?? b);
    return n < blocks.length ? blocks[n] : m;
  });
  const fragment = DOMPurify.sanitize(html, {
    ADD_TAGS: EXTRA_TAGS,
    ADD_ATTR: EXTRA_ATTRS,
    RETURN_DOM_FRAGMENT: true,
  }) as DocumentFragment;
  for (const img of Array.from(fragment.querySelectorAll("img"))) {
    const src = img.getAttribute("src");
    if (!src) continue;
    try {
      img.setAttribute("src", mapAddress(resolveImagePath(root, pageId, src)));
    } catch {
      // A malformed percent-escape: the image keeps the source as written
      // rather than taking the whole page down with it.
    }
  }
  const holder = document.createElement("div");
  holder.appendChild(fragment);
  return holder.innerHTML;
}

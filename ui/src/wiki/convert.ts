// The two conversions the block editor rests on: a page's Markdown to the
// editor's document (one editor block per wiki block, the page's anchors as
// block ids) and the document back to Markdown in the wiki's own markup.
// A block the user did not touch is written back exactly as it stood.
import { unified, type Processor } from "unified";
import remarkParse from "remark-parse";
import remarkGfm from "remark-gfm";
import remarkStringify from "remark-stringify";

export type InlineItem =
  | { type: "text"; text: string; styles?: Record<string, boolean> }
  | { type: "link"; href: string; content: string }
  | { type: "wikiInlineMath"; props: { latex: string } };

export interface TableCell {
  type: "tableCell";
  content: InlineItem[] | string;
  props: { colspan: number; rowspan: number; textColor: string; backgroundColor: string; textAlignment: string };
}

export interface DocBlock {
  id?: string;
  type: string;
  props?: Record<string, unknown>;
  content?: string | InlineItem[] | { type: "tableContent"; rows: { cells: (TableCell | InlineItem[] | string)[] }[] };
  children?: DocBlock[];
}

export interface SourceEntry {
  raw: string;
  serialized: string;
}
export type SourceMap = Record<string, SourceEntry>;

export interface Conversion {
  blocks: DocBlock[];
  sourceById: SourceMap;
}

type MdNode = {
  type: string;
  children?: MdNode[];
  value?: string;
  depth?: number;
  lang?: string | null;
  meta?: string | null;
  url?: string;
  alt?: string | null;
  ordered?: boolean;
  checked?: boolean | null;
  align?: (string | null)[];
  position?: { start: { offset?: number }; end: { offset?: number } };
};

const ID = "b-[A-Za-z0-9_-]+";
const TRAILING_ANCHOR = new RegExp(`\\s\\^(${ID})\\s*$`);
const ANCHOR_ONLY = new RegExp(`^\\s*\\^(${ID})\\s*$`);

/** The text before a trailing anchor (trailing white space removed) and the anchor's id. */
export function splitAnchor(text: string): [string, string | undefined] {
  const m = TRAILING_ANCHOR.exec(text);
  if (!m) return [text, undefined];
  return [text.slice(0, m.index).replace(/\s+$/, ""), m[1]];
}

// ---------------------------------------------------------------------------
// Front matter

function frontMatterEnd(text: string): number {
  if (!(text.startsWith("---\n") || text.startsWith("---\r\n"))) return -1;
  const t = text.replace(/\r\n/g, "\n");
  const close = t.indexOf("\n---\n", 3);
  const closeAtEnd = t.endsWith("\n---") && t.length - 4 >= 3 ? t.length - 4 : -1;
  if (close < 0 && closeAtEnd < 0) return -1;
  return close >= 0 ? close + 5 : t.length;
}

/** [front matter with its closing line, the rest with the line feeds after it removed]. */
export function splitFrontMatter(text: string): [string, string] {
  const end = frontMatterEnd(text);
  if (end < 0) return ["", text];
  const t = text.replace(/\r\n/g, "\n");
  let head = t.slice(0, end);
  if (!head.endsWith("\n")) head += "\n";
  return [head, t.slice(end).replace(/^\n+/, "")];
}

/** The text to save: the loaded page's front matter, a blank line, then the document's Markdown. */
export function restoreFrontMatter(loaded: string, markdown: string): string {
  const [head] = splitFrontMatter(loaded);
  if (!head) return markdown;
  return `${head}\n${markdown}`;
}

// ---------------------------------------------------------------------------
// Inline reader and writer

const INLINE = new RegExp(
  [
    "`([^`\\n]+)`", // 1 code
    "\\$([^\\s$\\d](?:\\\\.|[^\\\\$\\n])*?)\\$", // 2 formula
    "!?\\[([^\\]\\n]*)\\]\\(([^)\\s]*)\\)", // 3, 4 link (an image keeps its text)
    "\\*\\*((?:\\\\[^\\n]|[^*\\\\\\n])+)\\*\\*", // 5 bold
    "~~((?:\\\\[^\\n]|[^~\\\\\\n])+)~~", // 6 strike
    "\\*((?:\\\\[^\\n]|[^*\\\\\\n])+)\\*", // 7 italic
    "(?<![\\w])_((?:\\\\[^\\n]|[^_\\\\\\n])+)_(?![\\w])", // 8 italic
  ].join("|"),
  "g",
);

// A backslash before an ASCII punctuation character makes it a plain
// character: the editor shows "\<fast\>" as "<fast>" and "\*" as "*", and no
// token starts at an escaped character. The writer puts back the escapes
// that reading its text back needs, and before a "<" that would open a tag;
// an untouched block keeps its own text anyway.
const PUNCT = /[!-/:-@[-`{-~]/;
const TOKEN_START = new Set(["`", "$", "[", "!", "*", "~", "_"]);
const TOKEN = new RegExp(INLINE.source, "y");

function unescapeMarkdown(text: string): string {
  return text.includes("\\") ? text.replace(/\\([!-/:-@[-`{-~])/g, "$1") : text;
}

export function readInline(text: string): InlineItem[] {
  const out: InlineItem[] = [];
  const push = (t: string, styles?: Record<string, boolean>) => {
    if (!t) return;
    out.push(styles ? { type: "text", text: t, styles } : { type: "text", text: t });
  };
  let plain = "";
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === "\\" && i + 1 < text.length && PUNCT.test(text[i + 1])) {
      plain += text[i + 1];
      i += 2;
      continue;
    }
    if (TOKEN_START.has(c)) {
      TOKEN.lastIndex = i;
      const m = TOKEN.exec(text);
      if (m) {
        if (m[0].startsWith("![")) {
          // An image inside text stays as it is written.
          plain += m[0];
          i += m[0].length;
          continue;
        }
        push(plain);
        plain = "";
        if (m[1] !== undefined) push(m[1], { code: true });
        else if (m[2] !== undefined) out.push({ type: "wikiInlineMath", props: { latex: m[2] } });
        else if (m[3] !== undefined) out.push({ type: "link", href: m[4], content: m[3] });
        else if (m[5] !== undefined) push(unescapeMarkdown(m[5]), { bold: true });
        else if (m[6] !== undefined) push(unescapeMarkdown(m[6]), { strike: true });
        else if (m[7] !== undefined) push(unescapeMarkdown(m[7]), { italic: true });
        else if (m[8] !== undefined) push(unescapeMarkdown(m[8]), { italic: true });
        i += m[0].length;
        continue;
      }
    }
    plain += c;
    i++;
  }
  push(plain);
  return out;
}

/** Escapes a backslash that would escape what follows it. */
function escapeLoose(text: string, last: boolean): string {
  let out = "";
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    const next = text[i + 1];
    if (c === "\\" && (next === undefined ? !last : PUNCT.test(next))) out += "\\\\";
    else out += c;
  }
  return out;
}

/**
 * A paragraph's lines that would open another kind of block ("# ", "> ",
 * "- ", "1. ", a fence, a rule) with their first marker escaped, so that the
 * paragraph reads back as a paragraph.
 */
export function escapeLineStarts(text: string): string {
  return text
    .split("\n")
    .map((line) => {
      if (/^(#{1,6}(\s|$)|>|[-+*](\s|$)|`{3,}|~{3,}|=+\s*$|([-*_])\s*(\4\s*){2,}$)/.test(line)) return "\\" + line;
      const ordered = /^(\d{1,9})([.)])(\s|$)/.exec(line);
      return ordered ? `${ordered[1]}\\${line.slice(ordered[1].length)}` : line;
    })
    .join("\n");
}

/** Plain text as Markdown that the reader gives back as that same plain text. */
export function escapeText(text: string, last = true): string {
  if (!/[\\`$[*~_<]/.test(text)) return text;
  let out = "";
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    const next = text[i + 1];
    if (TOKEN_START.has(c)) {
      TOKEN.lastIndex = i;
      const m = TOKEN.exec(text);
      if (m && c === "!") {
        // The reader keeps an image inside text as it stands.
        out += m[0];
        i += m[0].length - 1;
        continue;
      }
      if (m) {
        out += "\\" + c;
        continue;
      }
    }
    if (c === "\\" && (next === undefined ? !last : PUNCT.test(next))) out += "\\\\";
    // "<" before a letter, "/", "!" or "?" would read back as an HTML tag or
    // an address; "a < b" stays as typed.
    else if (c === "<" && next !== undefined && /[A-Za-z/!?]/.test(next)) out += "\\<";
    else out += c;
  }
  const back = readInline(out);
  if (back.length === 1 && back[0].type === "text" && !back[0].styles && back[0].text === text) return out;
  // A mix of markup the steps above miss: every character that can start markup is escaped.
  return text.replace(/[\\`$[\]*~_]/g, "\\$&");
}

function inlineContent(text: string): string | InlineItem[] {
  const items = readInline(text);
  if (items.length === 0) return "";
  if (items.length === 1 && items[0].type === "text" && !items[0].styles) return items[0].text;
  return items;
}

type AnyInline = { type: string; text?: string; styles?: Record<string, unknown>; href?: string; content?: unknown; props?: Record<string, unknown> };

export function writeInline(content: unknown): string {
  if (content === undefined || content === null) return "";
  if (typeof content === "string") return escapeText(content);
  if (!Array.isArray(content)) return "";
  let out = "";
  const items = content as AnyInline[];
  for (const item of items) {
    if (item.type === "text") {
      let t = item.text ?? "";
      const s = item.styles ?? {};
      if (!t) continue;
      const last = item === items[items.length - 1];
      if (s.code) t = "`" + t + "`";
      else if (!s.bold && !s.italic && !s.strike) t = escapeText(t, last);
      else {
        // Inside a style its own marker is escaped too.
        t = escapeLoose(t, true);
        if (s.bold || s.italic) t = t.replace(/\*/g, "\\*");
        if (s.strike) t = t.replace(/~/g, "\\~");
        if (s.bold) t = `**${t}**`;
        if (s.italic) t = `*${t}*`;
        if (s.strike) t = `~~${t}~~`;
      }
      out += t;
    } else if (item.type === "link") {
      // The reader keeps a link's label as written.
      const label = typeof item.content === "string" ? item.content : writeInline(item.content);
      out += `[${label}](${item.href ?? ""})`;
    } else if (item.type === "wikiInlineMath") {
      out += `$${String(item.props?.latex ?? "")}$`;
    }
  }
  return out;
}

/** The plain text of a block's content (its inline texts joined). */
export function plainText(content: unknown): string {
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  return (content as AnyInline[])
    .map((i) => (i.type === "text" ? i.text ?? "" : i.type === "link" ? plainText(i.content) : ""))
    .join("");
}

// ---------------------------------------------------------------------------
// Page to document

const parser = unified().use(remarkParse).use(remarkGfm);
// The conversion reads a block's text from the page itself; the parser's
// inline work (emphasis, links, code spans) is only needed to see whether a
// paragraph opens with an image, and it costs most of the parse, growing
// faster than the paragraph (a 200 KB paragraph took tens of seconds). Block
// structure does not depend on it, so the page's blocks are found with the
// inline constructs switched off.
const INLINE_CONSTRUCTS = [
  "attention", "autolink", "characterReference", "codeText", "emailAutolink", "gfmFootnoteCall", "gfmPotentialFootnoteCall",
  "hardBreakEscape", "htmlText", "labelEnd", "labelStartImage", "labelStartLink", "protocolAutolink", "strikethrough", "wwwAutolink",
];
const blockParser = unified()
  .use(remarkParse)
  .use(remarkGfm)
  .use(function withoutInline(this: Processor) {
    const data = this.data() as { micromarkExtensions?: unknown[] };
    (data.micromarkExtensions ??= []).push({ disable: { null: INLINE_CONSTRUCTS } });
  });
const serializer = unified()
  .use(remarkGfm)
  .use(remarkStringify, { bullet: "-", fences: true, listItemIndent: "one", rule: "-", ruleSpaces: false });

function source(text: string, node: MdNode): string {
  const s = node.position?.start.offset;
  const e = node.position?.end.offset;
  if (s === undefined || e === undefined) return String(serializer.stringify({ type: "root", children: [node] } as never)).trimEnd();
  return text.slice(s, e);
}

const PROPERTY = /^([A-Za-z_][A-Za-z0-9_-]*)::\s*([\s\S]*)$/;
const CALLOUT = /^\\?\[!(note|source|warning|todo)\]\s*/i;

function displayFormula(t: string): string | undefined {
  const s = splitAnchor(t)[0].trim();
  if (s.length < 4 || !s.startsWith("$$") || !s.endsWith("$$")) return undefined;
  let inner = s.slice(2, -2);
  inner = inner.replace(new RegExp(`^\\s*\\^${ID}`), "");
  return inner
    .trim()
    .split("\n")
    .filter((l, i, a) => !((i === 0 || i === a.length - 1) && ANCHOR_ONLY.test(l)))
    .join("\n")
    .trim();
}

export function resolveImagePath(root: string, pageId: string | null, path: string): string {
  if (/^[a-z][a-z0-9+.-]*:/i.test(path) || path.startsWith("/")) return path;
  const parts = (pageId ?? "").split("/");
  parts.pop();
  for (const seg of path.split("/")) {
    if (seg === "..") parts.pop();
    else if (seg !== "." && seg !== "") parts.push(seg);
  }
  const rel = parts.join("/");
  return root ? `${root.replace(/\/+$/, "")}/${rel}` : rel;
}

interface Ctx {
  text: string;
  root: string;
  pageId: string | null;
  mapper?: (path: string) => string;
}

/** A path as a link destination: one with white space goes in angle brackets, or the link would end there. */
export function linkDestination(path: string): string {
  return /\s/.test(path) && !/^<.*>$/.test(path) ? `<${path}>` : path;
}

function convertParagraph(ctx: Ctx, src: string): DocBlock {
  const [t, anchor] = splitAnchor(src);
  // Only a paragraph that opens with "![" can be an image: its inline parse.
  const kids = /^\s*!\[/.test(src) ? (((parser.parse(src) as MdNode).children ?? [])[0]?.children ?? []) : [];
  const id = anchor;
  const first = kids[0];
  const restIsAnchor = (from: number) =>
    kids.slice(from).every((k) => k.type === "text" && (/^\s*$/.test(k.value ?? "") || ANCHOR_ONLY.test(k.value ?? "")));
  if (first?.type === "image" && restIsAnchor(1)) {
    const name = first.url ?? "";
    const resolved = resolveImagePath(ctx.root, ctx.pageId, name);
    return {
      id,
      type: "image",
      props: { name, url: ctx.mapper ? ctx.mapper(resolved) : resolved, caption: first.alt ?? "", showPreview: true },
    };
  }
  if (/^\s*</.test(t)) return { id, type: "wikiRawMarkdown", props: { raw: src.trimEnd() } };
  const formula = displayFormula(t);
  if (formula !== undefined) return { id, type: "wikiFormula", content: formula };
  const prop = PROPERTY.exec(t.trim());
  if (prop) return { id, type: "wikiProperty", props: { key: prop[1] }, content: inlineContent(prop[2]) };
  return { id, type: "paragraph", content: inlineContent(t) };
}

function convertList(ctx: Ctx, list: MdNode): { block: DocBlock; src: string }[] {
  const out: { block: DocBlock; src: string }[] = [];
  for (const item of list.children ?? []) {
    const src = source(ctx.text, item);
    const [firstPara, ...rest] = item.children ?? [];
    let text = "";
    let id: string | undefined;
    let others = rest;
    if (firstPara?.type === "paragraph") {
      [text, id] = splitAnchor(source(ctx.text, firstPara));
      text = text.replace(/\n\s*/g, "\n");
    } else {
      others = item.children ?? [];
    }
    text = text.replace(/^\[[ xX]\]\s*/, "");
    const type =
      item.checked === true || item.checked === false
        ? "checkListItem"
        : list.ordered
          ? "numberedListItem"
          : "bulletListItem";
    const children: DocBlock[] = [];
    for (const o of others) for (const c of convertNode(ctx, o)) children.push(c.block);
    const block: DocBlock = { id, type, content: inlineContent(text), children };
    if (type === "checkListItem") block.props = { checked: item.checked === true };
    out.push({ block, src });
  }
  return out;
}

function convertTable(ctx: Ctx, node: MdNode, src: string): DocBlock {
  let id = splitAnchor(src)[1];
  const align = node.align ?? [];
  const rows = (node.children ?? []).map((row) =>
    (row.children ?? []).map((cell) => {
      const s = cell.position ? source(ctx.text, cell) : "";
      return s.trim().replace(/^\|/, "").replace(/(?<!\\)\|$/, "").trim();
    }),
  );
  const last = rows[rows.length - 1];
  if (last && last.length > 0) {
    const cell = last[last.length - 1];
    const only = ANCHOR_ONLY.exec(cell);
    if (only) {
      id = id ?? only[1];
      last.pop();
    } else {
      const [before, a] = splitAnchor(cell);
      if (a) {
        id = id ?? a;
        last[last.length - 1] = before;
      }
    }
  }
  return {
    id,
    type: "table",
    content: {
      type: "tableContent",
      rows: rows.map((cells) => ({
        cells: cells.map((c, i) => ({
          type: "tableCell" as const,
          content: readInline(c),
          props: {
            colspan: 1,
            rowspan: 1,
            textColor: "default",
            backgroundColor: "default",
            textAlignment: align[i] ?? "left",
          },
        })),
      })),
    },
  };
}

function convertNode(ctx: Ctx, node: MdNode): { block: DocBlock; src: string }[] {
  const src = source(ctx.text, node);
  const [t, anchor] = splitAnchor(src);
  switch (node.type) {
    case "heading": {
      const inner = t.replace(/^\s*#{1,6}\s*/, "").replace(/\s*#+\s*$/, "");
      return [
        {
          block: { id: anchor, type: "heading", props: { level: Math.min(3, Math.max(1, node.depth ?? 1)) }, content: inlineContent(inner) },
          src,
        },
      ];
    }
    case "code": {
      const meta = (node.meta ?? "").trim();
      const fenceAnchor = new RegExp(`^\\^(${ID})$`).exec(meta)?.[1] ?? (node.lang?.startsWith("^") ? new RegExp(`^\\^(${ID})$`).exec(node.lang)?.[1] : undefined);
      const lang = node.lang && !node.lang.startsWith("^") ? node.lang : undefined;
      const id = anchor ?? fenceAnchor;
      const code = node.value ?? "";
      if (lang === "math") return [{ block: { id, type: "wikiFormula", content: code }, src }];
      return [{ block: { id, type: "codeBlock", props: { language: lang ?? "text" }, content: code }, src }];
    }
    case "blockquote": {
      const parts = (node.children ?? []).map((c) => source(ctx.text, c).replace(/^\s*>\s?/gm, ""));
      const [body, id] = splitAnchor(parts.join("\n\n"));
      const callout = CALLOUT.exec(body.trim());
      if (callout) {
        const rest = body.trim().slice(callout[0].length).trim();
        return [{ block: { id: id ?? anchor, type: "wikiCallout", props: { kind: callout[1].toLowerCase() }, content: inlineContent(rest) }, src }];
      }
      return [{ block: { id: id ?? anchor, type: "quote", content: inlineContent(body) }, src }];
    }
    case "list":
      return convertList(ctx, node);
    case "table":
      return [{ block: convertTable(ctx, node, src), src }];
    case "paragraph":
      return [{ block: convertParagraph(ctx, src), src }];
    default:
      return [{ block: { id: anchor ?? rawId(src), type: "wikiRawMarkdown", props: { raw: src.trimEnd() } }, src }];
  }
}

function rawId(raw: string): string {
  let h = 2166136261;
  for (let i = 0; i < raw.length; i++) h = Math.imul(h ^ raw.charCodeAt(i), 16777619) >>> 0;
  return `raw-${h.toString(36)}`;
}

// The Markdown parser's cost grows faster than the page (a 200 KB page took
// seconds, a 900 KB one minutes), while the conversion only needs each
// top-level block on its own. So the page is parsed in pieces cut where a
// new top-level block must begin: a line at the left margin after a blank
// line, outside a fenced code block. Only fenced code and the HTML blocks
// that run over blank lines can reach across such a line, so a piece that
// holds one is checked against a parse of it together with the next piece
// and joined with it when the two disagree.

const RISKY = /```|~~~|<(?:script|pre|style|textarea|!|\?)/i;
const FENCE_AT_MARGIN = /^(`{3,}|~{3,})(.*)$/;
const LIST_ITEM_AT_MARGIN = /^([-+*]|\d{1,9}[.)])[ \t]+\S/;
/** Pieces are parsed together in runs of about this many characters: each parse has a cost of its own. */
const PARSE_RUN = 8192;
/** A run goes on to the end of a list up to this many times its length. */
const LIST_RUN = 2;

interface Piece {
  start: number;
  end: number;
  /** Its end must be checked: it holds a line whose block may reach past it, or it ends inside a run of lines. */
  risky: boolean;
  /** It holds a line whose block may reach past its end. */
  reaching?: boolean;
}

/** Pieces of the text, each starting at a line where a top-level block must begin. */
export function topLevelPieces(text: string): Piece[] {
  return [...pieceStream(text)];
}

/** The pieces of `topLevelPieces`, found as they are asked for. */
function* pieceStream(text: string): Generator<Piece> {
  let start = 0;
  let risky = false;
  let fence: { ch: string; len: number } | null = null;
  let prevBlank = false;
  let any = false;
  let o = 0;
  while (o < text.length) {
    let nl = text.indexOf("\n", o);
    if (nl < 0) nl = text.length;
    const line = text.slice(o, nl);
    const blank = line.trim() === "";
    if (!fence && prevBlank && !blank && o > start && !/^\s/.test(line)) {
      any = true;
      yield { start, end: o, risky, reaching: risky };
      start = o;
      risky = false;
    } else if (!fence && !prevBlank && o > start && LIST_ITEM_AT_MARGIN.test(line)) {
      // A list item at the margin right after another line mostly starts the
      // next item of one long list; a piece cut there is always checked.
      any = true;
      yield { start, end: o, risky: true, reaching: risky };
      start = o;
      risky = false;
    }
    // A fence at the margin is followed exactly above; any other fence or
    // long HTML block may reach past the end of its piece.
    if (!blank && RISKY.test(line) && !FENCE_AT_MARGIN.test(line)) risky = true;
    const f = FENCE_AT_MARGIN.exec(line);
    if (f) {
      const ch = f[1][0];
      if (fence) {
        if (ch === fence.ch && f[1].length >= fence.len && f[2].trim() === "") fence = null;
      } else if (ch !== "`" || !f[2].includes("`")) fence = { ch, len: f[1].length };
    }
    prevBlank = blank;
    o = nl + 1;
  }
  if (start < text.length || !any) yield { start, end: text.length, risky, reaching: risky };
}

/** What the conversion takes from a parse: the top-level blocks, a list as its items, with their extents. */
function units(nodes: MdNode[], shift: number): string[] {
  const out: string[] = [];
  const at = (n: MdNode) => `${(n.position?.start.offset ?? -1) + shift}-${(n.position?.end.offset ?? -1) + shift}`;
  for (const n of nodes) {
    if (n.type === "list") for (const item of n.children ?? []) out.push(`item ${n.ordered ? 1 : 0} ${at(item)}`);
    else out.push(`${n.type} ${at(n)}`);
  }
  return out;
}

function parseNodes(text: string): MdNode[] {
  return ((blockParser.parse(text) as MdNode).children ?? []) as MdNode[];
}

/** The page's top-level nodes, parsed piece by piece; each piece with its own text. */
export function parseTopLevel(text: string, run = PARSE_RUN): { text: string; nodes: MdNode[] }[] {
  return [...parseStream(text, run)];
}

/** Pieces joined into runs of about `run` characters, as they are asked for. */
function* runStream(text: string, run: number): Generator<Piece> {
  let last: Piece | null = null;
  // Whether the run's end is a cut between two items of a list.
  let inList = false;
  for (const p of pieceStream(text)) {
    // A run that would end between two items of a list goes on to the list's
    // end (within bounds): such an end must be checked by parsing the run
    // together with the next one, which costs as much again.
    if (last && (last.end - last.start < run || (inList && last.end - last.start < LIST_RUN * run))) {
      // The run's end is checked when its last piece's end is, or when an earlier piece may reach it.
      last.end = p.end;
      last.reaching = last.reaching || p.reaching;
      last.risky = p.risky || !!last.reaching;
    } else {
      if (last) yield last;
      last = { ...p };
    }
    inList = p.risky && !p.reaching;
  }
  if (last) yield last;
}

/** The parts of `parseTopLevel`, each parsed when it is asked for. */
function* parseStream(text: string, run = PARSE_RUN): Generator<{ text: string; nodes: MdNode[] }> {
  const runs = runStream(text, run);
  const first = runs.next();
  if (first.done) return;
  let cur = first.value;
  let curNodes = parseNodes(text.slice(cur.start, cur.end));
  for (let r = runs.next(); !r.done; r = runs.next()) {
    const next = r.value;
    const nextNodes = parseNodes(text.slice(next.start, next.end));
    if (cur.risky) {
      const both = parseNodes(text.slice(cur.start, next.end));
      const apart = [...units(curNodes, 0), ...units(nextNodes, next.start - cur.start)];
      const together = units(both, 0);
      if (apart.length !== together.length || apart.some((u, i) => u !== together[i])) {
        cur = { start: cur.start, end: next.end, risky: true, reaching: true };
        curNodes = both;
        continue;
      }
    }
    yield { text: text.slice(cur.start, cur.end), nodes: curNodes };
    cur = next;
    curNodes = nextNodes;
  }
  yield { text: text.slice(cur.start, cur.end), nodes: curNodes };
}

/** A block with the blocks nested in it: what drawing it costs the editor. */
export function blockWeight(block: { children?: unknown[] }): number {
  let n = 1;
  for (const c of block.children ?? []) n += blockWeight(c as { children?: unknown[] });
  return n;
}

/**
 * A page's conversion done in steps: `blocks` and `sourceById` grow with
 * each step, in the page's order; once `done()`, they are those of
 * `pageToDocument`. A large page's first blocks can so be shown before the
 * rest of it is even parsed.
 */
export interface PageConversion extends Conversion {
  /**
   * Converts the page further: stops once `minBlocks` more blocks (nested
   * ones counted) are there or after about `ms` of work (at least one part
   * either way).
   * Gives whether some of the page remains.
   */
  step(minBlocks: number, ms?: number): boolean;
  done(): boolean;
}

export function convertPage(
  markdown: string,
  root = "",
  pageId: string | null = null,
  mapper?: (path: string) => string,
): PageConversion {
  const [, body] = splitFrontMatter(markdown);
  const text = body.replace(/\r\n/g, "\n");
  const blocks: DocBlock[] = [];
  const sourceById: SourceMap = {};
  const parts = parseStream(text);
  let finished = false;
  const step = (minBlocks: number, ms = Infinity) => {
    let gained = 0;
    const until = performance.now() + ms;
    while (!finished) {
      const part = parts.next();
      if (part.done) {
        finished = true;
        if (blocks.length === 0) blocks.push({ type: "paragraph", content: "" });
        break;
      }
      const ctx: Ctx = { text: part.value.text, root, pageId, mapper };
      for (const node of part.value.nodes) {
        for (const { block, src } of convertNode(ctx, node)) {
          blocks.push(block);
          gained += blockWeight(block);
          const raw = src.trimEnd();
          if (typeof block.id === "string" && block.id && raw) {
            sourceById[block.id] = { raw, serialized: serializeBlock(block as AnyBlock, 0).trimEnd() };
          }
        }
      }
      if (gained >= minBlocks || performance.now() >= until) break;
    }
    return !finished;
  };
  return { blocks, sourceById, step, done: () => finished };
}

export function pageToDocument(
  markdown: string,
  root = "",
  pageId: string | null = null,
  mapper?: (path: string) => string,
): Conversion {
  const conv = convertPage(markdown, root, pageId, mapper);
  conv.step(Infinity);
  return { blocks: conv.blocks, sourceById: conv.sourceById };
}

// ---------------------------------------------------------------------------
// Document to page

type AnyBlock = { id?: unknown; type: string; props?: Record<string, unknown>; content?: unknown; children?: AnyBlock[] };

function cellText(cell: unknown): string {
  const content =
    cell && typeof cell === "object" && !Array.isArray(cell) && (cell as { type?: string }).type === "tableCell"
      ? (cell as { content?: unknown }).content
      : cell;
  return writeInline(content).replace(/\|/g, "\\|").replace(/\n/g, "<br>");
}

const LIST_TYPES = new Set(["bulletListItem", "numberedListItem", "checkListItem"]);

/**
 * One block and its children at depth `depth` (rule of the wiki's markup).
 * What a list item holds is indented to the item's text column ("- " takes
 * two, "1. " three), so that it stays inside the item: at the left margin a
 * nested heading or paragraph would end the list, and two spaces under "1. "
 * would make a nested item a list of its own.
 */
function serializeBlock(block: AnyBlock, depth: number, ind = "  ".repeat(depth)): string {
  const p = block.props ?? {};
  const [text, textAnchor] = splitAnchor(writeInline(block.content));
  const anchor = textAnchor ?? (typeof block.id === "string" && block.id.startsWith("b-") ? block.id : undefined);
  const a = anchor ? ` ^${anchor}` : "";
  const blank = text.trim() === "";
  let own = "";
  switch (block.type) {
    case "heading":
      if (!blank) own = `${"#".repeat(Math.min(6, Math.max(1, Number(p.level ?? 1))))} ${text}${a}`;
      break;
    case "bulletListItem":
      if (!blank) own = `${ind}- ${text}${a}`;
      break;
    case "numberedListItem":
      if (!blank) own = `${ind}1. ${text}${a}`;
      break;
    case "checkListItem":
      if (!blank) own = `${ind}- [${p.checked ? "x" : " "}] ${text}${a}`;
      break;
    case "codeBlock":
      own = "```" + String(p.language ?? "text") + a + "\n" + plainText(block.content) + "\n```";
      break;
    case "table": {
      const rows = ((block.content as { rows?: { cells: unknown[] }[] })?.rows ?? []).map((r) => r.cells.map(cellText));
      if (rows.length === 0) break;
      const width = Math.max(1, ...rows.map((r) => r.length));
      const line = (cells: string[]) => `| ${[...cells, ...Array(width - cells.length).fill("")].join(" | ")} |`;
      const out = [line(rows[0]), line(Array(width).fill("---")), ...rows.slice(1).map(line)];
      if (a) out[out.length - 1] = out[out.length - 1].replace(/ \|$/, `${a} |`);
      own = out.join("\n");
      break;
    }
    case "image": {
      const path = String(p.name || p.url || "");
      if (!path) break;
      const stem = (path.split(/[\\/]/).pop() ?? "").replace(/\.[^.]*$/, "");
      const label = String(p.caption || text || stem || "image");
      own = `![${label}](${linkDestination(path)})${a}`;
      break;
    }
    case "wikiFormula": {
      const lines = plainText(block.content).replace(/\r\n/g, "\n").trim().split("\n");
      let fa: string | undefined;
      if (lines.length && ANCHOR_ONLY.test(lines[0])) fa = ANCHOR_ONLY.exec(lines.shift() ?? "")?.[1];
      if (lines.length && ANCHOR_ONLY.test(lines[lines.length - 1])) lines.pop();
      const suffix = fa ? ` ^${fa}` : a;
      own = `$$\n${lines.join("\n").trim()}\n$$${suffix}`;
      break;
    }
    case "wikiProperty":
      own = `${String(p.key ?? "").trim() || "property"}:: ${text}${a}`.trimEnd();
      break;
    case "wikiCallout": {
      const kind = String(p.kind ?? "").trim() || "note";
      const lines = text.split("\n");
      const first = `> [!${kind}]${lines[0] ? ` ${lines[0]}` : ""}`;
      own = [first, ...lines.slice(1).map((l) => `> ${l}`)].join("\n") + a;
      break;
    }
    case "wikiProvenance": {
      const parts: string[] = [];
      const add = (k: string, v: unknown) => {
        const t = String(v ?? "").trim();
        if (t) parts.push(`${k}:: ${t}`);
      };
      add("source", p.source || "direct_extract");
      add("source_doc", p.sourceDoc);
      add("source_locator", p.sourceLocator);
      add("confidence", p.confidence);
      add("model_id", p.modelId);
      add("agent_session_id", p.agentSessionId);
      if (String(p.extraProps ?? "").trim()) parts.push(String(p.extraProps));
      add("note", text);
      own = parts.join("\n") + a;
      break;
    }
    case "wikiAttachment": {
      const path = String(p.path ?? "").trim();
      if (!path) break;
      const name = (String(p.name ?? "") || path.split(/[\\/]/).pop() || "attachment").trim();
      own = `[${name}](${linkDestination(path)})${a}`;
      break;
    }
    case "wikiRawMarkdown":
      own = String(p.raw ?? "").trimEnd();
      break;
    case "quote":
      if (!blank) own = text.split("\n").map((l) => `> ${l}`).join("\n") + a;
      break;
    case "paragraph":
      if (!blank) own = `${escapeLineStarts(text)}${a}`.trimEnd();
      break;
    default:
      if (!blank) own = `${text}${a}`.trimEnd();
  }
  const inner = LIST_TYPES.has(block.type) ? ind + (block.type === "numberedListItem" ? "   " : "  ") : null;
  const child = (c: AnyBlock) => {
    if (inner === null) return serializeBlock(c, LIST_TYPES.has(c.type) ? depth + 1 : 0);
    if (LIST_TYPES.has(c.type)) return serializeBlock(c, depth + 1, inner);
    return serializeBlock(c, 0).replace(/^(?=.)/gm, inner);
  };
  const parts = [own, ...(block.children ?? []).map(child)];
  return parts.filter((t) => t !== "").join("\n\n");
}

function serializeList(blocks: AnyBlock[], sources: SourceMap): string {
  const out: string[] = [];
  for (const b of blocks) {
    let text = serializeBlock(b, 0);
    const entry = typeof b.id === "string" ? sources[b.id] : undefined;
    // Untouched since the page was loaded: the page's own text.
    if (entry && (entry.serialized === text.trimEnd() || (b.type === "table" && !text.trim() && entry.raw)))
      text = entry.raw;
    if (text.trim() !== "") out.push(text.trimEnd());
  }
  return out.join("\n\n");
}

/** Markdown of the document, always ending in one line feed. */
export function documentToPage(blocks: unknown[], opts: { sourceById?: SourceMap } = {}): string {
  const text = serializeList(blocks as AnyBlock[], opts.sourceById ?? {});
  return text.replace(/\s+$/, "") + "\n";
}

// Message text to safe HTML: GitHub-flavoured Markdown with line breaks and
// highlighted code blocks, cleaned by the sanitiser with one of two
// allow-lists before it reaches the page. Nothing is typeset: TeX shows as
// written, and "\[" is an escaped bracket as in any Markdown. The basic list is the
// user's own text, which is shown as typed: Markdown applies, but raw HTML and
// entities in it are text, never markup. Braces and "${...}" are text in both:
// no template engine reads this HTML, so the sanitiser keeps them as written.
import { Lexer, Marked, type Links, type Token, type Tokens, type TokensList } from "marked";
import hljs from "highlight.js";
import { escapeHtml } from "../format/html";
import { cutEnd, showBidiControls } from "../format/text";
import { cleanHtml } from "../format/untrustedHtml";
import { highlightCode } from "./highlight";
import { AROUND_RAW, fewFormatting, frameHtml, joinSplit, openSlots, slotMark, type SplitHtml } from "./htmlBatches";
import HighlightWorker from "./highlightWorker?worker";

export type AllowList = "basic" | "extended";

/** Cleans HTML with the basic (user text) or extended (assistant text) allow-list. */
export function sanitizeHtml(html: string, list: AllowList): string {
  renderStats.longestSanitised = Math.max(renderStats.longestSanitised, html.length);
  return cleanHtml(html, list);
}

// sanitizeHtml for the nodes of a parse already made (they are copied, not changed).
function sanitizeNodes(nodes: DocumentFragment, list: AllowList): string {
  return cleanHtml(nodes, list);
}

/** The language a fenced block's whole info string names, or "plaintext". */
export function codeLanguage(info: string | undefined): string {
  const name = (info ?? "").trim();
  return name && hljs.getLanguage(name) ? name : "plaintext";
}

// --- A long code block highlighted away from the page's thread ----------------
//
// Highlighting a megabyte of code took the page's thread a second and more (in the
// page's engine about 4 ms a kilobyte: 60 KB held it a quarter of a second). A
// streaming answer's code block at least OFF_THREAD_CODE_MIN long is therefore
// handed to a worker running the same highlighter with the same options; the
// answer's render waits for it (the block stays drawn as it was meanwhile) and
// then takes the worker's HTML in place of its own call, so the HTML is the
// same. Where no worker can run, the block is highlighted in place as before.

/** A code block at least this long is highlighted by the worker (when there is one). */
export const OFF_THREAD_CODE_MIN = 16 * 1024;

/** Highlights code elsewhere: `done` gets the highlighter's HTML, null where it failed, or
 * undefined when it could not highlight (the block is then highlighted in place). */
export interface CodeHighlighter {
  highlight(code: string, language: string, done: (html: string | null | undefined) => void): void;
}

function workerHighlighter(): CodeHighlighter | null {
  if (typeof Worker !== "function") return null;
  let worker: Worker;
  try {
    worker = new HighlightWorker();
  } catch {
    return null;
  }
  const waiting = new Map<number, (html: string | null | undefined) => void>();
  let next = 0;
  worker.onmessage = (event: MessageEvent<{ id: number; html: string | null }>) => {
    const done = waiting.get(event.data.id);
    waiting.delete(event.data.id);
    done?.(event.data.html);
  };
  worker.onerror = () => {
    offThread.highlighter = null;
    for (const done of waiting.values()) done(undefined);
    waiting.clear();
  };
  return {
    highlight(code, language, done) {
      waiting.set(next, done);
      worker.postMessage({ id: next++, code, language });
    },
  };
}

/** The highlighter of long blocks (a worker, made when first needed), and from what length a
 * block goes to it (tests put their own). */
export const offThread: { highlighter: CodeHighlighter | null | undefined; min: number } = {
  highlighter: undefined,
  min: OFF_THREAD_CODE_MIN,
};

// Highlights made by it, by language and code (null: the highlighter failed), the latest few.
const highlighted = new Map<string, string | null>();
const highlighting = new Set<string>();
const HIGHLIGHTS_KEPT = 8;

function highlightKey(code: string, language: string): string {
  return `${language}\n${code}`;
}

// A long block's highlight through the sanitiser a group of lines at a time (see codeGroups),
// by allow-list and highlight: what the render puts in place of the block's lines once every
// group is clean. Cleaning a megabyte of highlighted code in one call held the page for a
// second and more. Cleaning each group alone gives exactly the whole call's output: a group
// is the highlighter's spans, balanced, and escaped text, which parses to the same nodes alone
// as inside its `pre` and `code` (no rule of the parser looks past them, and a `code-lines`
// block closes nothing), the sanitiser decides each node by itself, and serialised nodes
// read the same wherever they stand. A group goes through in parts of about codeLines.clean
// lines, cut after a line break where no span is open (one group of highlighted code still
// took the sanitiser 40-130 ms): such a part too is balanced spans and escaped text.
interface CleanCode {
  key: string;
  list: AllowList;
  groups: string[] | null;
  clean: string[];
  // The parts of the group being cleaned, and those cleaned so far.
  parts: string[] | null;
  cleanParts: string[];
}
const cleanCode = new Map<string, CleanCode>();

// The last piece awaitedHighlights read that is one fenced code block and nothing else, with
// its tokens: its render takes them instead of reading the megabyte again (twice more: the
// cutting into pieces, then the renderer's own reading), which held the page a sixth of a
// second once the block's highlight was ready. The tokens are the renderer's own, read with
// its options, and rendering leaves a code block's token as it is.
let lexedCode: { piece: string; list: AllowList; tokens: TokensList } | null = null;

/**
 * The long code blocks of the text `piece` whose highlight is not ready (highlighted and
 * cleaned), each handed to the highlighter (once): the caller draws the piece once none is
 * left (highlightsReady). Empty when there is no highlighter (the render highlights in place).
 */
export function awaitedHighlights(piece: string, list: AllowList): string[] {
  if (piece.length < offThread.min || !/^ {0,3}(?:`{3,}|~{3,})/m.test(piece)) return [];
  if (offThread.highlighter === undefined) offThread.highlighter = workerHighlighter();
  const highlighter = offThread.highlighter;
  if (!highlighter) return [];
  const keys: string[] = [];
  const instance = list === "basic" ? userMarked : marked;
  const tokens = new Lexer({ ...instance.defaults }).lex(piece);
  const codes = tokens.filter((token) => token.type === "code").length;
  if (codes === 1 && tokens.every((token) => token.type === "code" || token.type === "space"))
    lexedCode = { piece, list, tokens };
  instance.walkTokens(tokens, (token) => {
    if (token.type !== "code" || token.text.length < offThread.min) return;
    const code = token.text as string;
    const language = codeLanguage(token.lang as string | undefined);
    const key = highlightKey(code, language);
    const clean = `${list}\n${key}`;
    const made = cleanCode.get(clean);
    if (made?.groups && made.clean.length === made.groups.length) return;
    // A highlight that failed leaves the code as text, cheap to clean whole.
    if (highlighted.get(key) === null) return;
    keys.push(clean);
    if (!made) {
      cleanCode.set(clean, { key, list, groups: null, clean: [], parts: null, cleanParts: [] });
      while (cleanCode.size > HIGHLIGHTS_KEPT) cleanCode.delete(cleanCode.keys().next().value!);
    }
    if (highlighted.has(key) || highlighting.has(key)) return;
    highlighting.add(key);
    highlighter.highlight(code, language, (html) => {
      highlighting.delete(key);
      if (html === undefined) return;
      highlighted.set(key, html);
      while (highlighted.size > HIGHLIGHTS_KEPT) highlighted.delete(highlighted.keys().next().value!);
    });
  });
  return keys;
}

/**
 * Whether the highlights `keys` (awaitedHighlights) are made and cleaned, or will be made in
 * place. Cleans their groups meanwhile, at least one a call and more while `more()` says so.
 */
export function highlightsReady(keys: readonly string[], more: () => boolean = () => true): boolean {
  if (offThread.highlighter === null) return true;
  let ready = true;
  let cleaned = 0;
  for (const clean of keys) {
    const made = cleanCode.get(clean);
    // Dropped for later blocks: the render highlights it in place.
    if (!made) continue;
    const html = highlighted.get(made.key);
    if (html === undefined) {
      if (highlighting.has(made.key)) ready = false;
      continue;
    }
    if (html === null) continue;
    made.groups ??= codeGroups(html, codeLines.group);
    while (made.clean.length < made.groups.length) {
      if (cleaned > 0 && !more()) return false;
      const i = made.clean.length;
      made.parts ??= balancedParts(made.groups[i], codeLines.clean);
      made.cleanParts.push(sanitizeHtml(made.parts[made.cleanParts.length], made.list));
      cleaned++;
      if (made.cleanParts.length < made.parts.length) continue;
      const lines = made.cleanParts.join("");
      made.clean.push(i < made.groups.length - 1 ? `<div class="code-lines">${lines}</div>` : lines);
      made.parts = null;
      made.cleanParts = [];
    }
  }
  return ready;
}

/** How many lines of a long code block stand in one group, and go through the sanitiser in
 * one call where they can (tests lower them). */
export const codeLines = { group: 200, clean: 50 };

// The highlighted code `html` cut after every line break that ends the `lines`th line or more
// since the last cut and stands where no span is open.
function balancedParts(html: string, lines: number): string[] {
  const parts: string[] = [];
  const mark = /<span[^>]*>|<\/span>|\n/g;
  let start = 0;
  let open = 0;
  let count = 0;
  for (let m = mark.exec(html); m; m = mark.exec(html)) {
    if (m[0] === "\n") {
      if (++count < lines || open > 0) continue;
      parts.push(html.slice(start, m.index + 1));
      start = m.index + 1;
      count = 0;
    } else open += m[0] === "</span>" ? -1 : 1;
  }
  if (start < html.length || parts.length === 0) parts.push(html.slice(start));
  return parts;
}

/**
 * The highlighted code `html` (escaped text and the highlighter's spans) cut after every
 * `lines`th line break, one part when it has no more lines. The spans still open at a cut are
 * closed at the end of its part and opened again at the start of the next, so that a token
 * over several lines (a long string, a comment) keeps its colour.
 */
export function codeGroups(html: string, lines: number): string[] {
  const groups: string[] = [];
  const open: string[] = [];
  const mark = /<span[^>]*>|<\/span>|\n/g;
  let start = 0;
  let reopen = "";
  let count = 0;
  for (let m = mark.exec(html); m; m = mark.exec(html)) {
    if (m[0] === "\n") {
      if (++count < lines) continue;
      const end = m.index + 1;
      groups.push(reopen + html.slice(start, end) + "</span>".repeat(open.length));
      reopen = open.join("");
      start = end;
      count = 0;
    } else if (m[0] === "</span>") open.pop();
    else open.push(m[0]);
  }
  if (start < html.length || groups.length === 0) groups.push(reopen + html.slice(start));
  return groups;
}

// Group `i` of a code block's `groups` as the HTML inside its `code`: a block of its own, but
// for the last, whose lines follow the blocks as they are. The text of the block, copied or
// read, is then the code as typed: the line break that ends a group stays in it, and the page
// writes no line break of its own after a block that ends with one; after the last block
// there would be one more.
function lineGroupHtml(groups: readonly string[], i: number): string {
  return i < groups.length - 1 ? `<div class="code-lines">${groups[i]}</div>` : groups[i];
}

// The HTML of a code block whose lines are `body` (in `groups` of lines, or one).
function codeBlockHtml(language: string, body: string, grouped: boolean): string {
  const shown = escapeHtml(language.toLowerCase());
  return (
    `<div class="code-block-shell"><div class="code-block-header"><span>${shown}</span></div>` +
    `<pre class="code-highlight${grouped ? " code-grouped" : ""}"><code class="language-${escapeHtml(language)}">` +
    `${body}</code></pre></div>\n`
  );
}

function renderCode(token: Tokens.Code, list: AllowList): string {
  const language = codeLanguage(token.lang);
  const long = token.text.length >= offThread.min;
  const key = long ? highlightKey(token.text, language) : "";
  const made = long ? cleanCode.get(`${list}\n${key}`) : undefined;
  if (made?.groups && made.clean.length === made.groups.length) {
    // Its lines, cleaned already, go in after the sanitiser.
    const lines = slotPlaceholder(made.clean.join(""));
    return codeBlockHtml(language, lines, made.groups.length > 1);
  }
  const ready = long ? highlighted.get(key) : undefined;
  const body = (ready !== undefined ? ready : highlightCode(token.text, language)) ?? escapeHtml(token.text);
  const groups = codeGroups(body, codeLines.group);
  return codeBlockHtml(language, groups.map((_, i) => lineGroupHtml(groups, i)).join(""), groups.length > 1);
}

// HTML made before the render (a long code block's cleaned lines) goes in after the sanitiser
// has run: the renderer leaves a placeholder carrying a per-render random mark, and the HTML
// replaces it afterwards.
let slots: string[] = [];
let slotsMark = "";

function slotPlaceholder(html: string): string {
  const index = slots.push(html) - 1;
  return `<div class="made-slot-${slotsMark}-${index}"></div>`;
}

// A setext heading ("Title" over a line of "=" or "-") needs such a line before the paragraph's
// first blank line. The renderer's own rule steps through the paragraph a character at a time
// in a pattern the page's engine runs without compiling it: a few microseconds a character, the
// bulk of rendering prose (a 300-character paragraph took a millisecond and a half). Where no
// line of the paragraph can be an underline, no setext heading starts here; else the rule
// decides, as always.
const SETEXT_UNDERLINE = /^ {0,3}(?:=+|-+)[ \t]*$/;
const BLANK_LINE = /^\s*$/;
const FENCE_OPENS = /^ {0,3}(?:`{3}|~{3})/;
export const setextCheck = { on: true };
function mayBeSetext(src: string): boolean {
  let start = src.indexOf("\n");
  while (start >= 0) {
    const end = src.indexOf("\n", start + 1);
    const line = src.slice(start + 1, end < 0 ? src.length : end);
    if (SETEXT_UNDERLINE.test(line)) return true;
    // (The paragraph ends before a blank line or a fence.)
    if (BLANK_LINE.test(line) || FENCE_OPENS.test(line)) return false;
    start = end;
  }
  return false;
}
// false: the renderer's own rule reads the text; undefined: no setext heading here.
const setextTokenizer = { lheading: (src: string) => (!setextCheck.on || mayBeSetext(src) ? false : undefined) };

// Whether the renderer let raw HTML through since this was last cleared, other than comments
// standing alone (one whole comment holding no tag, nothing around it in the raw text).
const rawPassed = { seen: false };
const LONE_COMMENT = /^<!--(?:(?!--!?>)[^<])*-->$/;

const marked = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    code: (token: Tokens.Code) => renderCode(token, "extended"),
    html(token: Tokens.HTML | Tokens.Tag): string {
      if (!LONE_COMMENT.test(token.text)) rawPassed.seen = true;
      return token.text;
    },
  },
  tokenizer: setextTokenizer,
});

// The user's text: tags, comments and entities the user typed are shown as
// typed. Raw HTML tokens are rendered escaped (a block of it as a paragraph
// keeping its lines), "<address>" keeps its brackets around the link, and text
// is escaped whole, "&" included.
const userMarked = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    code: (token: Tokens.Code) => renderCode(token, "basic"),
    html(token: Tokens.HTML | Tokens.Tag): string {
      if ("block" in token && token.block)
        return `<p>${escapeHtml(token.text.replace(/\n+$/, "")).replace(/\n/g, "<br>")}</p>\n`;
      return escapeHtml(token.text);
    },
    text(token: Tokens.Text | Tokens.Escape): string {
      if ("tokens" in token && token.tokens) return this.parser.parseInline(token.tokens);
      return escapeHtml(token.type === "escape" ? token.text : token.raw);
    },
    link(token: Tokens.Link): string | false {
      if (!/^<[^<>\s]+>$/.test(token.raw)) return false;
      return `&lt;<a href="${escapeHtml(token.href)}">${escapeHtml(token.text)}</a>&gt;`;
    },
  },
  tokenizer: setextTokenizer,
});

/** The link definitions of a text, by label, as the renderer collects them (the first of a label holds). */
export type LinkDefinitions = Links;

/** The configured renderer's entry point (an object so that tests can make it fail). With
 * `links`, the text is rendered as if those definitions stood in it before its own ones: a
 * part of a long text is rendered with the definitions of the whole. With `tokens`, the
 * renderer's reading of `content` made before, which is rendered as it is. */
export const markdownParser = {
  parse: (content: string, list: AllowList = "extended", links?: LinkDefinitions | null, tokens?: TokensList): string => {
    const instance = list === "basic" ? userMarked : marked;
    if (tokens) return instance.parser(tokens);
    if (!links) return instance.parse(content, { async: false });
    const lexer = new Lexer({ ...instance.defaults });
    Object.assign(lexer.tokens.links, links);
    return instance.parser(lexer.lex(content));
  },
};

/**
 * Adds the link definitions of `text` to `into` (a label defined there already keeps its
 * place). Only the block structure is read, as the renderer reads it before any link.
 */
export function collectLinkDefinitions(text: string, list: AllowList, into: LinkDefinitions): void {
  const lexer = new Lexer({ ...(list === "basic" ? userMarked : marked).defaults });
  lexer.blockTokens(text);
  for (const [label, link] of Object.entries(lexer.tokens.links)) if (!(label in into)) into[label] = link;
}

/**
 * The text with its line ends as the renderer reads them: it takes "\r\n" and a lone "\r"
 * for "\n" before anything else, and the cutting into pieces must see the same lines.
 */
export function normalLineEnds(content: string): string {
  return content.includes("\r") ? content.replace(/\r\n?/g, "\n") : content;
}

/** normalLineEnds for a text that only grows: each call reads only what was added. */
export class LineEnds {
  private raw = "";
  private text = "";
  private changed = false; // whether the text held a carriage return

  normal(content: string): string {
    if (!continuesFrom(content, this.raw)) {
      this.raw = this.text = "";
      this.changed = false;
    }
    let from = this.raw.length;
    let kept = this.text;
    // A carriage return at the end may be the first half of "\r\n": read it again with what follows.
    if (this.raw.endsWith("\r")) {
      from--;
      kept = kept.slice(0, -1);
    }
    const added = content.slice(from);
    if (added.includes("\r")) this.changed = true;
    this.text = this.changed ? kept + added.replace(/\r\n?/g, "\n") : content;
    this.raw = content;
    return this.text;
  }
}

function fillSlots(html: string, made: readonly string[], mark: string): string {
  if (made.length === 0) return html;
  const pattern = new RegExp(`<div class="made-slot-${mark}-(\\d+)"></div>`, "g");
  return html.replace(pattern, (whole, index) => made[Number(index)] ?? whole);
}

/** Counts of Markdown renders and the longest HTML the sanitiser was given in one call, for
 * tests and the speed check. */
export const renderStats = { renders: 0, longestSanitised: 0 };

/**
 * An assistant's text at least this long is rendered piece by piece when its
 * pieces join like the whole: in the page's engine the renderer's time grows
 * with the square of a long text's length (200 KB took 6 s, 1 MB minutes).
 */
export const PIECEWISE_MIN = 16384;

// --- A long message of the user's ---------------------------------------------
//
// The user's text is shown as typed; a long one (a pasted log, a file) is
// drawn as plain text in small pieces instead of going through the renderer,
// whose time in the page's engine (tens of microseconds a character, more
// for long paragraphs) would hold the page for seconds. Each
// piece ends after a line break where one is near, so the pieces stack as the
// lines would; only a line longer than a piece is cut inside.

/** A user's text at least this long is drawn as plain text. */
export const USER_PLAIN_MIN = 8 * 1024;
const PLAIN_PIECE = 2048;

/** The user's long text as pieces of escaped plain text, each a block that keeps its blanks and
 * line breaks, direction controls shown as marks as the sanitiser shows them in shorter text. */
export function plainTextPieces(content: string): string[] {
  const pieces: string[] = [];
  let at = 0;
  while (at < content.length) {
    let end = Math.min(content.length, at + PLAIN_PIECE);
    if (end < content.length) {
      let cut = end;
      while (cut > at && content.charCodeAt(cut - 1) !== 10) cut--;
      if (cut > at) end = cut;
      else end = cutEnd(content, end);
    }
    pieces.push(`<div class="plain-text">${showBidiControls(escapeHtml(content.slice(at, end)))}</div>`);
    at = end;
  }
  return pieces;
}

/** Renders message text to cleaned HTML (with `links`: see markdownParser). */
export function renderMarkdown(content: string, list: AllowList, links?: LinkDefinitions | null): string {
  return piecesOf(content, list, links, false).join("");
}

/**
 * renderMarkdown's HTML, as the pieces it was rendered in (one, unless the text is long), for
 * the page: a table longer than frameBudget.openTable is drawn as the parts of rows a
 * streamed answer draws it in (tableParts), not as one table (laying out a table of 100,000
 * cells at once held the page for seconds).
 */
export function renderMarkdownPieces(content: string, list: AllowList, links?: LinkDefinitions | null): string[] {
  return piecesOf(content, list, links, true);
}

function piecesOf(content: string, list: AllowList, links: LinkDefinitions | null | undefined, tables: boolean): string[] {
  renderStats.renders++;
  if (list === "basic" && content.length >= USER_PLAIN_MIN) return plainTextPieces(content);
  // A piece that is one long code block, read already: rendered from its tokens, at once (a
  // code block's render does not grow with the square of its length).
  const lexed = lexedCode;
  if (!links && lexed && lexed.list === list && lexed.piece === content)
    return [renderMarkdownAtOnce(content, list, null, lexed.tokens)];
  if (list === "extended" && content.length >= (tables ? Math.min(PIECEWISE_MIN, frameBudget.openTable) : PIECEWISE_MIN)) {
    const text = normalLineEnds(content);
    const pieces = splitMarkdownBlocks(text).map(pieceForRender);
    const table = tables && pieces.length === 1 ? tableParts(pieces[0], list, links) : null;
    if (table) return table;
    // A long table whose cells hold raw tags is drawn in parts if they reach nothing (read here
    // without the text's links; again with them, where it defines some).
    const parted = new Map<number, string[] | null>();
    const partedAt = (i: number) => {
      if (!tables || pieces[i].length <= frameBudget.openTable) return null;
      if (!parted.has(i)) parted.set(i, tableParts(pieces[i], list, links));
      return parted.get(i)!;
    };
    const { groups, apart } = joinPlanAroundTables(text, pieces, (i) => partedAt(i) !== null);
    // Apart when the groups are several or the Markdown of the one group is read in parts.
    if (groups.length > 1 || apart.includes(true)) {
      const starts = pieceStarts(text, pieces);
      // A reference in one group may be defined in another: every group gets the whole text's definitions.
      if (!links && text.includes("]:")) {
        links = {};
        for (let g = 0; g < groups.length; g++) {
          const part = groupText(text, pieces, starts, groups[g], g + 1 < groups.length ? groups[g + 1] : pieces.length);
          if (part.includes("]:")) collectLinkDefinitions(part, list, links);
        }
      }
      return groups.flatMap((from, g) => {
        const to = g + 1 < groups.length ? groups[g + 1] : pieces.length;
        const table = tables && to - from === 1 ? (parted.has(from) && !links ? parted.get(from)! : tableParts(pieces[from], list, links)) : null;
        if (table) return table;
        if (to - from > 1 || (to === pieces.length && text.endsWith("\n"))) {
          const parts = groupParts(text, pieces, starts, from, to, apart);
          if (parts.length === 1) return renderMarkdownAtOnce(parts[0], list, links);
          const parted = new PartedRender(parts, list, links);
          let html = parted.step();
          while (html === null) html = parted.step();
          return html;
        }
        return renderWithPlainStart(pieces[from], new PlainStart().update(pieces[from]), list, links);
      });
    }
  }
  return [renderMarkdownAtOnce(content, list, links)];
}

/** renderMarkdown, the whole text in one pass of the renderer (from `tokens`, its reading made before). */
export function renderMarkdownAtOnce(
  content: string,
  list: AllowList,
  links?: LinkDefinitions | null,
  tokens?: TokensList,
): string {
  if (content === "") return "";
  const made: string[] = (slots = []);
  const mark = (slotsMark = Math.random().toString(36).slice(2, 10));
  let html: string;
  try {
    html = markdownParser.parse(content, list, links, tokens);
  } catch (e) {
    console.error("Markdown parse error:", e);
    // The user's text is never markup, not even when the renderer fails.
    return list === "basic" ? `<p>${showBidiControls(escapeHtml(content))}</p>` : sanitizeHtml(content, list);
  }
  return fillSlots(sanitizeHtml(html, list), made, mark);
}

/**
 * Splits text into top-level pieces at blank lines outside code fences, so that a streaming answer re-renders only its last piece.
 * A blank line followed by an indented line or by another list item does not
 * split (the list or the code would otherwise break apart).
 */
// The cutting's state after the lines taken so far.
interface CutState {
  fence: string | null; // the run that opened the code fence we are in
  previous: string | undefined; // the last line of the current piece that is not blank
}

const LIST_ITEM = /^\s*(?:[-*+]|\d+[.)])\s/;

function newCut(): CutState {
  return { fence: null, previous: undefined };
}

// Takes a line into the current piece; true when it is a blank line outside
// every construct, after which the piece may end (decided by the next line).
function takeLine(state: CutState, line: string): boolean {
  const trimmed = line.trim();
  if (trimmed !== "") state.previous = line;
  if (state.fence !== null) {
    if (trimmed.startsWith(state.fence) && trimmed.replace(/[`~]/g, "") === "") state.fence = null;
    return false;
  }
  const open = /^\s{0,3}(`{3,}|~{3,})/.exec(line);
  if (open) {
    state.fence = open[1];
    return false;
  }
  return trimmed === "";
}

// Whether the piece ends at the blank line just taken, `next` being the line after it.
function endsBefore(state: CutState, next: string): boolean {
  if (next.trim() === "" || /^\s/.test(next)) return false;
  const previous = state.previous;
  return !(LIST_ITEM.test(next) && previous !== undefined && (LIST_ITEM.test(previous) || /^\s/.test(previous)));
}

export function splitMarkdownBlocks(content: string): string[] {
  const lines = content.split("\n");
  const blocks: string[] = [];
  let current: string[] = [];
  let state = newCut();
  for (let i = 0; i < lines.length; i++) {
    current.push(lines[i]);
    if (!takeLine(state, lines[i])) continue;
    const next = lines[i + 1];
    if (next === undefined || !endsBefore(state, next)) continue;
    blocks.push(current.join("\n"));
    current = [];
    state = newCut();
  }
  if (current.length > 0) blocks.push(current.join("\n"));
  return blocks;
}

/** A piece without the blank lines that ended it: they belong to no block,
 * and a renderer reads them into an indented code block at the end of its input. */
export function pieceForRender(piece: string): string {
  let end = piece.length;
  while (end > 0 && piece.charCodeAt(end - 1) === 10) end--;
  return end === piece.length ? piece : piece.slice(0, end);
}

/** Whether `text` begins with `start`. Comparing equal strings runs at memory
 * speed, several times faster than startsWith over a long text, and a growing
 * answer is compared with its last frame every frame. */
function continuesFrom(text: string, start: string): boolean {
  return text.length >= start.length && text.slice(0, start.length) === start;
}

/**
 * How much newly arrived text the cutting reads in one frame: a fast model
 * can leave hundreds of kilobytes between two frames, and reading them all at
 * once held the page. The rest is read in the next frames.
 */
export const CUT_PER_FRAME = 32 * 1024;

/**
 * splitMarkdownBlocks for a text that only grows (a streaming answer): the
 * cutting goes on line by line from where it stopped, so each update costs
 * the text added since the last one, not the answer or its open tail. A piece
 * ends at a blank line on the strength of the line after it, so a piece is
 * settled only once that line is complete (it cannot change). A text that
 * does not continue the last one starts over. split() gives exactly
 * splitMarkdownBlocks(content); renderPieces() the same pieces through
 * pieceForRender, the settled ones as the same strings from call to call.
 */
export class StreamingBlockSplitter {
  private seen = "";
  private settled: string[] = [];
  private settledForRender: string[] = [];
  private offset = 0; // where the text after the settled pieces starts
  private scanned = 0; // where the next line not yet taken starts
  private waiting = false; // the line before `scanned` is blank and may end the piece
  private state = newCut();
  private fenceAt = -1; // where the line that opened the code fence we are in starts
  private behind = false;
  private restarts = 0;

  split(content: string): string[] {
    const open = this.update(content);
    return this.settled.concat(open);
  }

  renderPieces(content: string): string[] {
    return this.settledForRender.concat(this.openForRender(content));
  }

  /** The pieces of `content` not yet settled, through pieceForRender; the settled
   * ones are settledForRenderList(). With a `budget`, at most that many newly
   * arrived characters are read (at least one line): when more are left,
   * isBehind() is true and no open piece is given. */
  openForRender(content: string, budget = Infinity): string[] {
    return this.update(content, budget).map(pieceForRender);
  }

  /** Whether the last call left text unread (its budget ran out). */
  isBehind(): boolean {
    return this.behind;
  }

  /** The settled pieces through pieceForRender. The same array only grows while
   * the text goes on; a text that starts over gets a new one. */
  settledForRenderList(): readonly string[] {
    return this.settledForRender;
  }

  /** How many leading pieces of the last call are settled (they never change). */
  settledCount(): number {
    return this.settled.length;
  }

  /** Where the text not yet settled starts. */
  openStart(): number {
    return this.offset;
  }

  /** Where the line that opened the code fence still open at the end of the text read so far
   * starts, or -1 (no fence open, or text left unread). */
  openFenceAt(): number {
    return this.state.fence !== null && !this.behind ? this.fenceAt : -1;
  }

  /** How many times the text did not continue the last one and the cutting started over. */
  restartCount(): number {
    return this.restarts;
  }

  // Settles what can be settled; gives the pieces still open.
  private update(content: string, budget = Infinity): string[] {
    if (!continuesFrom(content, this.seen)) {
      this.settled = [];
      this.settledForRender = [];
      this.offset = this.scanned = 0;
      this.waiting = false;
      this.state = newCut();
      this.restarts++;
    }
    this.seen = content;
    const stop = this.scanned + budget;
    this.behind = false;
    for (;;) {
      const end = content.indexOf("\n", this.scanned);
      if (end < 0) break; // the last line is not complete yet
      if (this.waiting) {
        // The line after a blank one is complete: the piece ends there or goes on.
        this.waiting = false;
        if (endsBefore(this.state, content.slice(this.scanned, end))) this.settle(content.slice(this.offset, this.scanned - 1));
        continue;
      }
      if (this.scanned >= stop) {
        this.behind = true;
        return [];
      }
      const fence = this.state.fence;
      this.waiting = takeLine(this.state, content.slice(this.scanned, end));
      if (fence === null && this.state.fence !== null) this.fenceAt = this.scanned;
      this.scanned = end + 1;
    }
    // The open text: one piece, or two when a blank line's next line, still
    // arriving, ends the piece before it for now.
    if (this.waiting && endsBefore(this.state, content.slice(this.scanned)))
      return [content.slice(this.offset, this.scanned - 1), content.slice(this.scanned)];
    return [content.slice(this.offset)];
  }

  private settle(piece: string): void {
    this.settled.push(piece);
    this.settledForRender.push(pieceForRender(piece));
    this.offset += piece.length + 1;
    this.state = newCut();
  }
}

// --- A long paragraph that is still arriving --------------------------------
//
// A paragraph of plain prose renders to its own text: nothing in it opens a
// construct, so its start can be rendered once and the rest alone. The start
// of the open piece that is plain is replaced, for the renderer, by a stand-in
// of three characters (its first letter, a private-use mark and its last
// character): every rule of the renderer that looks at the start reads only
// the first character (is this a paragraph, a list, a table row), every rule
// that looks back from the rest reads only the last one (emphasis and link
// boundaries), and plain characters in between change nothing. The render of
// the short text then holds the stand-in exactly once, where the plain start
// goes back in as it is (it holds no character that HTML escapes). When the
// stand-in does not come out whole and once (the sanitiser's template rules
// wiped it, the rest made the line into something else), the piece is
// rendered whole.

const STAND_IN_MARK = "\uE000";
/** A plain start shorter than this is rendered with the rest: nothing to save. */
export const PLAIN_START_MIN = 2048;
const PLAIN_ASCII = new Uint8Array(128);
for (const ch of "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 ,.;?'\"()/-") PLAIN_ASCII[ch.charCodeAt(0)] = 1;
// Letters, digits and marks of every script, pictographs, and the CJK
// punctuation that has no meaning to the renderer.
const PLAIN_OTHER = /^[\p{L}\p{N}\p{M}\p{Extended_Pictographic}\u200d\ufe0f，。、；：？！「」『』（）《》…—]$/u;
// Where a plain start may end: after a blank or CJK punctuation, never inside a word.
const PLAIN_END = new Set([" ", "，", "。", "、", "；", "：", "？", "！"]);
const LETTER = /^\p{L}$/u;

/**
 * Follows the plain start of a piece that only grows: the longest start that
 * begins with a letter, holds plain characters only (no line break, nothing
 * Markdown or HTML reads, no "www." that would become a link) and ends after
 * a blank or CJK punctuation with more text after it. Each call scans only
 * the characters added since the last one.
 */
export class PlainStart {
  private text = "";
  private scanned = 0;
  private stopped = false;
  private ends: [number, number] = [0, 0]; // the last two places a plain start may end

  /** The length of the plain start of `piece` (0 when it has none). */
  update(piece: string): number {
    if (!continuesFrom(piece, this.text)) {
      this.scanned = 0;
      this.stopped = false;
      this.ends = [0, 0];
    }
    this.text = piece;
    if (this.scanned === 0 && !this.stopped) {
      const first = piece.codePointAt(0);
      // Nothing yet, or half a character: wait for more.
      if (first === undefined || (first >= 0xd800 && first <= 0xdbff && piece.length === 1)) return 0;
      if (!LETTER.test(String.fromCodePoint(first))) this.stopped = true;
    }
    let i = this.scanned;
    while (!this.stopped && i < piece.length) {
      const code = piece.charCodeAt(i);
      let width = 1;
      if (code < 0x80) {
        if (!PLAIN_ASCII[code] || (code === 46 && i >= 3 && piece.slice(i - 3, i).toLowerCase() === "www")) {
          this.stopped = true;
          break;
        }
      } else {
        if (code >= 0xd800 && code <= 0xdbff) {
          if (i + 1 >= piece.length) break; // the other half has not arrived
          width = 2;
        }
        if (!PLAIN_OTHER.test(piece.slice(i, i + width))) {
          this.stopped = true;
          break;
        }
      }
      if (PLAIN_END.has(piece[i])) this.ends = [this.ends[1], i + 1];
      i += width;
    }
    this.scanned = i;
    const [before, last] = this.ends;
    return last < piece.length ? last : before;
  }
}

/**
 * Renders a piece whose plain start `plain` characters long is known: the
 * short text with the stand-in, the start put back. Gives exactly
 * renderMarkdown(piece, list); renders the piece whole when the stand-in does
 * not come out whole and once.
 */
export function renderWithPlainStart(
  piece: string,
  plain: number,
  list: AllowList,
  links?: LinkDefinitions | null,
): string {
  const rest = piece.slice(plain);
  if (plain < PLAIN_START_MIN || rest.includes(STAND_IN_MARK)) return renderMarkdown(piece, list, links);
  const standIn = String.fromCodePoint(piece.codePointAt(0)!) + STAND_IN_MARK + piece[plain - 1];
  const html = renderMarkdown(standIn + rest, list, links);
  const at = html.indexOf(standIn);
  // Once, and in text (after a tag's end), never inside a tag.
  if (at < 0 || html.indexOf(standIn, at + 1) >= 0 || html.lastIndexOf(">", at) < html.lastIndexOf("<", at))
    return renderMarkdown(piece, list, links);
  return html.slice(0, at) + piece.slice(0, plain) + html.slice(at + standIn.length);
}

// --- The finished answer from its pieces --------------------------------------

const RAW_TAG = /<[A-Za-z/!?]/;
const LINE_BREAK_TAG = /<br\s*\/?>/gi;
const LIST_LINE = /^[ \t>]*(?:[-*+]|\d{1,9}[.)])(?:[ \t]|$)/m;
const FENCE_LIKE = /^\s*(?:`{3,}|~{3,})/;
const FENCE_LINE = /^ {0,3}(?:`{3,}[^`\t]*|~{3,}[^\t]*)$/;

// Elements that never hold anything: an opening tag of theirs opens nothing.
const VOID_ELEMENTS = new Set([
  "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source", "track", "wbr",
]);
const TAG_START = /<[A-Za-z/!?]/g;
const OPENING_NAME = /^<([A-Za-z][\w-]*)/;
const CLOSING_NAME = /^<\/([A-Za-z][\w:-]*)/;

// Elements whose raw HTML block goes on, blank lines and all, until their closing tag: the
// renderer's Markdown reads across the blank lines inside them.
const RAW_BLOCK_ELEMENTS = new Set(["script", "pre", "style", "textarea"]);
// Elements whose content the HTML parser reads as text up to their closing tag (a comment mark
// there opens no comment).
const RAW_TEXT_ELEMENTS = new Set(["script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript", "plaintext"]);
// What may stand before "<!" or "<?" on a line that starts a raw HTML block with it (blanks,
// quote marks, list markers): there the block may go on across blank lines to its end mark.
const BLOCK_LEAD = /^[ \t>]*(?:(?:[-*+]|\d{1,9}[.)])[ \t>]*)*$/;
// What stands before "<!" or "<?" where it starts a raw HTML block for certain, whatever the
// lines before: at most three blanks (a line indented more may be code, or go on a paragraph).
const RAW_LEAD = /^ {0,3}$/;
// The blanks, quote marks and list markers a line's block may stand behind.
const CONTAINER_LEAD = /^[ \t>]*(?:(?:[-*+]|\d{1,9}[.)])[ \t>]*)*/;
const BLOCK_HTML = Lexer.rules.block.gfm.html;
// Whether a line may start a raw HTML block of tags, one that goes on at least to the next
// blank line (as the renderer's rule reads the line behind its containers).
function startsTagBlock(line: string): boolean {
  const text = line.replace(CONTAINER_LEAD, "");
  return text.startsWith("<") && !/^<[!?]/.test(text) && BLOCK_HTML.test(text + "\n");
}

/**
 * Where the markup that "<!" or "<?" opens at `at` of `text` ends: `markdown` after the mark
 * that ends the raw HTML block it starts at the start of a line (the block then ends with the
 * mark's line; the same mark ends it inside a line), `html` after the mark where the page's
 * HTML parser ends the comment it reads it as (a declaration, an instruction and any other
 * "<!" are comments up to the first ">" to it, and a comment also ends at "--!>"); -1 where
 * `text` holds no such mark. `block`: whether the renderer starts a raw HTML block with it at
 * the start of a line. The HTML comment never ends after the block's mark.
 */
function markupEnd(text: string, at: number): { markdown: number; html: number; block: boolean } {
  const after = (i: number, mark: string) => (i < 0 ? -1 : i + mark.length);
  const toGt = after(text.indexOf(">", at + 2), ">");
  if (text.startsWith("<!--", at)) {
    if (text[at + 4] === ">") return { markdown: at + 5, html: at + 5, block: true };
    if (text.startsWith("->", at + 4)) return { markdown: at + 6, html: at + 6, block: true };
    const markdown = after(text.indexOf("-->", at + 4), "-->");
    const bang = after(text.indexOf("--!>", at + 4), "--!>");
    return { markdown, html: bang >= 0 && (markdown < 0 || bang < markdown) ? bang : markdown, block: true };
  }
  if (text[at + 1] === "?") return { markdown: after(text.indexOf("?>", at + 2), "?>"), html: toGt, block: true };
  if (text.startsWith("<![CDATA[", at)) return { markdown: after(text.indexOf("]]>", at + 9), "]]>"), html: toGt, block: true };
  return { markdown: toGt, html: toGt, block: /[A-Za-z]/.test(text[at + 2] ?? "") };
}

/** Where a line sits, for the raw HTML blocks a "<!" or "<?" at its very start may open. */
interface LineAt {
  content: string;
  start: number;
  // Whether such a block starts there for certain, and its comment is one to the HTML parser:
  // no raw block of an element going on to its closing tag, no element open whose content the
  // parser reads as text, no block of raw HTML going on to the next blank line, no link
  // definition whose title might hold it, no code fence.
  opens: boolean;
  // Whether such a block starts there for certain in the Markdown (the same, but that an
  // element whose content the parser reads as text may be open: its comment is then no
  // comment to the HTML parser, whose reading goes on as the open element says).
  starts?: boolean;
  // Whether the text read is the line from its start (not what follows a block's end mark on
  // it), and whether a list item may hold the line (its piece holds a list line).
  whole?: boolean;
  listed?: boolean;
}

/**
 * Whether the raw element's opening tag at `at` of the line `text` (`after`: the character
 * after its name) may start a raw HTML block that the renderer reads across blank lines to
 * its closing tag: the renderer starts one only at a block's start, the name followed by a
 * blank, ">" or the line's end. Before it, then, nothing but blanks (at most three, unless a
 * list item may hold the line, its content indented further), quote marks and list markers.
 * Named inside a code span, escaped or after text, it is a tag inside a line (or text): the
 * Markdown around it is read as usual, and only the HTML's parse may reach past the line.
 */
function mayOpenRawBlock(text: string, at: number, after: string | undefined, where?: LineAt): boolean {
  if (!where?.whole) return true;
  if (after !== undefined && !/[\s>]/.test(after)) return false;
  const lead = text.slice(0, at);
  if (!BLOCK_LEAD.test(lead)) return false;
  return RAW_LEAD.test(lead) || /[^ \t]/.test(lead) || where.listed === true;
}

/**
 * What a line of text may reach beyond the blank line after it with: "rest" (an HTML comment,
 * declaration or instruction at the start of a block whose end is not known, a closing
 * tag of no name: to the end, in the Markdown as in the HTML), "after" (such a comment,
 * declaration or instruction inside a line of text: it reaches to the end in the HTML only, the
 * Markdown around it reads as usual), "tags" (raw tags, counted by name into `open`: they reach
 * until every element they open is closed; `raw.block` is set when one of them is an element
 * whose raw block the Markdown reads across blank lines), a place in `where.content` (a raw
 * HTML block that a comment, declaration or instruction opens at the line's very start, and
 * that ends, the HTML comment with it, on a later line: the rest of the line holding that
 * place is to be read as the line's continuation), or "" (nothing).
 *
 * A comment, declaration or instruction that ends on its line reaches nothing beyond it: the
 * renderer ends it there, as a block or inside a line of text, and the HTML parser's comment
 * ends there too (or before, what follows being raw HTML of the line). Where the renderer may
 * read it as text (escaped, in code), what lies inside it is skipped only when it holds no "<",
 * and so no tag either reading could take. `raw.top` is set when one starts a block of raw HTML
 * (at most three blanks before it), where it is a node of its own at the top of the HTML. A line
 * break tag inside a line is the one tag that reaches nothing beyond itself;
 * a line that starts with a tag starts raw HTML. A name followed by anything
 * but a blank, "/" or ">" is no tag to the renderer ("<https://…>",
 * "<a@b.c>", "i<n;").
 */
function lineReach(
  line: string,
  trimmed: string,
  open: Map<string, number>,
  raw: { block: boolean; top?: boolean },
  where?: LineAt,
): "" | "tags" | "after" | "rest" | number {
  const text = trimmed.startsWith("<") ? line : line.replace(LINE_BREAK_TAG, "");
  if (!RAW_TAG.test(text)) return "";
  let tags: "" | "tags" = "";
  const starts = new RegExp(TAG_START.source, "g");
  for (let m = starts.exec(text); m; m = starts.exec(text)) {
    const at = text.slice(m.index);
    const kind = at[1];
    if (kind === "!" || kind === "?") {
      const lead = text.slice(0, m.index);
      const end = markupEnd(text, m.index);
      if (end.markdown >= 0) {
        // Ends on this line: what it holds is skipped where no reading of it finds a tag there,
        // or where it is raw HTML for certain (what follows the HTML's comment is read on).
        const top = end.block && RAW_LEAD.test(lead);
        if (!text.slice(m.index + 1, end.markdown).includes("<")) {
          if (top) raw.top = true;
          starts.lastIndex = end.markdown;
          continue;
        }
        if (top && text === line && (where?.opens || where?.starts)) {
          // (Where an element read as text is open, the HTML stays joined until it is closed.)
          raw.top = true;
          starts.lastIndex = where.opens ? end.html : end.markdown;
          continue;
        }
      } else if ((where?.opens || where?.starts) && end.block && m.index === 0 && text === line) {
        // A raw HTML block from the line's start: the renderer reads it to the line holding its
        // end mark, the HTML parser's comment ends there too, unless raw HTML follows the
        // comment in the block, or a line in it looks like a code fence (where the cutting
        // might take it for one). Where an element read as text is open, only the Markdown is
        // bounded so: the HTML stays joined until that element is closed.
        const block = markupEnd(where.content, where.start);
        const lineEnd = where.start + line.length;
        if (block.markdown >= 0) {
          const markLine = where.content.indexOf("\n", block.markdown);
          const inside = where.content.slice(lineEnd, markLine < 0 ? where.content.length : markLine);
          if ((!where.opens || !where.content.slice(block.html, block.markdown).includes("<")) && !FENCE_IN_LINES.test(inside))
            return block.markdown;
        }
      }
      return BLOCK_LEAD.test(lead) || text !== line ? "rest" : "after";
    }
    if (kind === "/") {
      const name = CLOSING_NAME.exec(at);
      if (!name) return "rest";
      const n = name[1].toLowerCase();
      open.set(n, (open.get(n) ?? 0) - 1);
      tags = "tags";
      continue;
    }
    const name = OPENING_NAME.exec(at)![1];
    const after = at[name.length + 1];
    if (after !== undefined && !/[\s/>]/.test(after)) continue;
    tags = "tags";
    const n = name.toLowerCase();
    if (RAW_BLOCK_ELEMENTS.has(n) && mayOpenRawBlock(text, m.index, after, where)) raw.block = true;
    if (!VOID_ELEMENTS.has(n)) open.set(n, (open.get(n) ?? 0) + 1);
  }
  return tags;
}
const FENCE_IN_LINES = /^\s*(?:`{3,}|~{3,})/m;
const DEFINITION_START = /^ {0,3}\[/;

/** Where each piece of `content` begins (the pieces as splitMarkdownBlocks cut
 * it, each through pieceForRender: the next piece begins at the first character
 * after a piece's end that is no line break). */
function pieceStarts(content: string, pieces: readonly string[]): number[] {
  const starts: number[] = [];
  let at = 0;
  for (let i = 0; i < pieces.length; i++) {
    if (i > 0) while (content.charCodeAt(at) === 10) at++;
    starts.push(at);
    at += pieces[i].length;
  }
  return starts;
}

/**
 * The pieces of `content` (splitMarkdownBlocks, each through pieceForRender)
 * grouped so that the groups, each rendered alone, give exactly the whole
 * text's render: the index of each group's first piece. Pieces join when no
 * construct reaches across the blank line between them. The text is followed
 * as the cutting does (fences); wherever the renderer may read it otherwise,
 * the pieces from the one before on to the end are one group: fence lines the
 * cutting takes differently from the renderer (indented four or more, tabs,
 * backticks in a backtick fence's info, a closing line the renderer would not
 * take), lines of a fenced block in a list item indented less than its fence. Raw HTML joins the pieces from the one before its first tag to the
 * one after the line where every element it opened is closed again (to the
 * end when that never happens); a list item starting a piece after a piece
 * that holds a list joins that piece (the list may go on). Code in fences is
 * the renderer's text, whatever it holds. Link definitions join nothing: each
 * group is to be rendered with the whole text's definitions (a definition
 * never spans a blank line). The text's line ends are the renderer's
 * (normalLineEnds); a carriage return left in it makes the whole one group.
 */
export function joinGroups(content: string, pieces: readonly string[]): number[] {
  return joinAnalysis(content, pieces).groups;
}

/**
 * joinGroups' groups, and where inside a group the renderer's Markdown may be read apart:
 * `apart[i]` says that piece i's Markdown (with the blank lines before it left to the piece
 * before) renders alone as it does in the whole text. Raw HTML that stays open across pieces
 * joins them only for the sanitiser, whose parse of the HTML takes in what follows; the
 * Markdown is read across a blank line only by lists and fences the cutting may
 * take otherwise, comments and declarations that start a block, and the elements whose raw
 * block goes on to their closing tag ("<pre>", "<script>", "<style>", "<textarea>").
 */
export interface JoinPlan {
  groups: number[];
  apart: boolean[];
}

export function joinPlan(content: string, pieces: readonly string[]): JoinPlan {
  const { groups, apart } = joinAnalysis(content, pieces);
  return { groups, apart };
}

// joinGroups, and whether nothing at all reaches across a blank line (so that
// even a text of one piece renders in pieces as a whole, with no definition
// of another piece's).
// `apart[i]`: the renderer's Markdown reads piece i apart from the one before it, even where
// the two are in one group for the HTML's sake (see JoinPlan).
function joinAnalysis(content: string, pieces: readonly string[]): JoinPlan & { clean: boolean } {
  const whole = { groups: [0], apart: new Array<boolean>(pieces.length).fill(false), clean: false };
  if (content.includes("\r")) return whole;
  const starts = pieceStarts(content, pieces);
  // joins[i]: piece i is rendered with the one before it; readJoins[i]: the Markdown reads across.
  const joins = new Array<boolean>(pieces.length).fill(false);
  const readJoins = new Array<boolean>(pieces.length).fill(false);
  const joinRange = (from: number, to: number, into = joins) => {
    for (let i = Math.max(1, from + 1); i <= Math.min(to, pieces.length - 1); i++) into[i] = true;
  };
  let rest = -1; // the group to the end begins here
  let readRest = -1; // the Markdown reads across every blank line from here to the end
  let rawBlock = false; // whether the raw HTML not yet closed holds an element the Markdown reads across blank lines
  let fence: string | null = null;
  let fenceIndent = 0;
  const open = new Map<string, number>(); // raw elements opened and not yet closed, by name
  let htmlFrom = -1; // the first piece of the raw HTML not yet closed
  let reached = false; // whether raw HTML reached across pieces (or might have)
  let defines = false; // whether a line may define a link
  let piece = 0;
  let at = 0; // where the line starts
  // Where the raw HTML block of a comment, declaration or instruction that began on an earlier
  // line ends (after its end mark), while its lines are read.
  let blockEnd = -1;
  // Whether the lines since the last blank one may be a raw HTML block that goes on to it.
  let tagRun = false;
  // Whether piece `i` holds a list line (read once a piece).
  const listed: boolean[] = [];
  const listedPiece = (i: number) => (listed[i] ??= LIST_LINE.test(pieces[i]));
  for (const line of content.split("\n")) {
    while (piece + 1 < starts.length && at >= starts[piece + 1]) piece++;
    const lineStart = at;
    at += line.length + 1;
    const here = Math.max(0, piece - 1);
    // The rest is one group already, and the Markdown is read across it: nothing left to find.
    if (readRest >= 0) continue;
    // A line inside such a block is its raw HTML, and the HTML parser's comment: nothing to read.
    // The line holding its end mark goes on after the mark as raw HTML.
    let tail: string | null = null;
    if (blockEnd >= 0) {
      if (blockEnd > lineStart + line.length) continue;
      tail = line.slice(blockEnd - lineStart);
      blockEnd = -1;
    }
    // A line the renderer may read otherwise than the cutting: the rest is one group. `read`:
    // the Markdown too is read across the blank lines from here (else only the HTML is).
    const toEnd = (read = true) => {
      const from = Math.min(here, htmlFrom >= 0 ? htmlFrom : here);
      if (rest < 0) rest = from;
      if (read) readRest = rawBlock ? from : here;
    };
    const text = (read = line): void => {
      const definedBefore = defines;
      if (read.includes("]:")) defines = true;
      const raw = { block: false, top: false };
      const rawText = [...open].some(([name, n]) => n > 0 && RAW_TEXT_ELEMENTS.has(name));
      const where = {
        content,
        start: lineStart,
        opens: read === line && !rawBlock && !rawText && !tagRun && !definedBefore,
        starts: read === line && !rawBlock && !tagRun && !definedBefore,
        whole: read === line,
        listed: listedPiece(piece),
      };
      const reach = lineReach(read, read.trim(), open, raw, where);
      if (raw.block) rawBlock = true;
      // A comment, declaration or instruction that starts a block is never the first node of a
      // group's HTML: the HTML parser puts such a node, at the start of a document, before the
      // body (the blanks after it then go, and a declaration sets how the rest is parsed). (After
      // the first line of a piece, the piece's HTML starts with what that line draws; a piece
      // that starts with what may draw nothing, a link definition, starts no group.)
      if ((raw.top || typeof reach === "number") && (lineStart === starts[piece] || DEFINITION_START.test(pieces[piece])))
        joinRange(here, piece);
      if (typeof reach === "number") {
        // The pieces the block spans are one group, its Markdown read as one.
        let last = piece;
        while (last + 1 < starts.length && starts[last + 1] < reach) last++;
        joinRange(here, last);
        joinRange(piece, last, readJoins);
        blockEnd = reach;
      } else if (reach === "rest") toEnd();
      else if (reach === "after") toEnd(false);
      else if (reach === "tags") {
        if (rest >= 0) {
          // Only the Markdown is still followed: an element it reads across blank lines ends that.
          if (rawBlock) toEnd();
          return;
        }
        if (htmlFrom < 0) htmlFrom = here;
        const counts = [...open.values()];
        // A closing tag with nothing to close changes what the parser holds open: to the end.
        if (counts.some((n) => n < 0)) toEnd(rawBlock);
        else if (counts.every((n) => n === 0)) {
          joinRange(htmlFrom, piece + 1);
          if (rawBlock) joinRange(htmlFrom, piece + 1, readJoins);
          reached = true;
          htmlFrom = -1;
          rawBlock = false;
          open.clear();
        }
      }
    };
    if (tail !== null) {
      text(tail);
      continue;
    }
    const trimmed = line.trim();
    if (trimmed === "") tagRun = false;
    const indent = line.length - line.trimStart().length;
    // A fence indented into a list item ends with the item: a line inside it
    // indented less may have ended the item, and the code with it.
    if (fence !== null && trimmed !== "" && indent < fenceIndent) {
      toEnd();
      continue;
    }
    if (FENCE_LIKE.test(line)) {
      // (In a raw HTML block the renderer takes it for a line of raw HTML, the cutting for a fence.)
      if (!FENCE_LINE.test(line) || (fence === null && tagRun)) {
        toEnd();
        continue;
      }
      const run = /^(`{3,}|~{3,})/.exec(trimmed)![1]; // as the cutting takes it
      if (fence === null) {
        fence = run;
        fenceIndent = indent;
      } else {
        // The cutting closes a fence on any run of fence characters that starts
        // with the opening run; the renderer only on a run of its own character.
        const cuttingCloses = trimmed.startsWith(fence) && trimmed.replace(/[`~]/g, "") === "";
        const closes = trimmed.startsWith(fence) && /^(`+|~+) *$/.test(trimmed);
        if (cuttingCloses !== closes) {
          toEnd();
          continue;
        }
        if (closes) fence = null;
      }
      continue;
    }
    if (fence !== null) continue;
    text();
    if (startsTagBlock(line)) tagRun = true;
  }
  if (htmlFrom >= 0) {
    rest = rest >= 0 ? Math.min(rest, htmlFrom) : htmlFrom;
    if (rawBlock) readRest = readRest >= 0 ? Math.min(readRest, htmlFrom) : htmlFrom;
  }
  if (rest >= 0) joinRange(rest, pieces.length - 1);
  if (readRest >= 0) joinRange(readRest, pieces.length - 1, readJoins);
  let clean = rest < 0 && !reached && !defines;
  for (let i = 1; i < pieces.length; i++) {
    if (LIST_LINE.test(pieces[i].split("\n", 1)[0]) && LIST_LINE.test(pieces[i - 1])) joins[i] = readJoins[i] = true;
  }
  // A piece that starts with a link definition may draw nothing: no group of several pieces
  // starts with it, as raw HTML of the pieces joined to it would then be the first nodes of the
  // group's HTML (where the HTML parser drops the blanks after them).
  for (let i = pieces.length - 2; i >= 1; i--) if (joins[i + 1] && DEFINITION_START.test(pieces[i])) joins[i] = true;
  const groups = [0];
  for (let i = 1; i < pieces.length; i++) {
    if (joins[i]) clean = false;
    else groups.push(i);
  }
  return { groups, apart: readJoins.map((j, i) => i > 0 && !j), clean };
}

/** Whether the pieces of `content` (splitMarkdownBlocks, each through
 * pieceForRender), rendered one by one, give exactly the whole text's render
 * (see joinGroups). */
export function piecesJoinLikeWhole(content: string, pieces: readonly string[]): boolean {
  return joinAnalysis(content, pieces).clean;
}

/** The text of the pieces `from` up to `to` (not included) of `content`, as one piece for the
 * renderer. The last group keeps the line breaks that end the text: the whole text's render
 * reads them too (into a code block left open at the end). */
function groupText(content: string, pieces: readonly string[], starts: number[], from: number, to: number): string {
  if (to >= pieces.length) return content.slice(starts[from]);
  return pieceForRender(content.slice(starts[from], starts[to]));
}

/** The text of the group of pieces `from` up to `to` (groupText) as the parts its Markdown is
 * read in (JoinPlan.apart): each part but the last keeps the blank lines after it. */
function groupParts(
  content: string,
  pieces: readonly string[],
  starts: number[],
  from: number,
  to: number,
  apart: readonly boolean[],
): string[] {
  const whole = groupText(content, pieces, starts, from, to);
  const parts: string[] = [];
  let at = 0;
  for (let k = from + 1; k < to; k++) {
    if (!apart[k]) continue;
    const cut = starts[k] - starts[from];
    parts.push(whole.slice(at, cut));
    at = cut;
  }
  parts.push(whole.slice(at));
  return parts;
}

/**
 * The render of a group whose Markdown is read in parts (groupParts): a step renders one part;
 * then the parts' HTML goes through the sanitiser as the whole group's HTML goes (the
 * sanitiser's parse of an element left open takes in all that follows it): in batches of
 * parts, a batch a step, where the group's raw HTML lets its parse be made in batches
 * (CleanInBatches), else at once; the HTML made before the render is filled in. Gives exactly
 * renderMarkdownAtOnce(the group), its render of the Markdown bounded by the longest part
 * instead of the group, and mostly its cleaning too.
 */
class PartedRender {
  private readonly html: string[] = [];
  // Whether each part's HTML holds raw HTML (else it is the renderer's own).
  private readonly raw: boolean[] = [];
  private readonly slots: string[] = [];
  private readonly mark = Math.random().toString(36).slice(2, 10);
  private next = 0;
  private cleaning: CleanInBatches | null | undefined;

  constructor(
    private readonly parts: readonly string[],
    private readonly list: AllowList,
    private readonly links: LinkDefinitions | null | undefined,
  ) {}

  /** Renders the next part, or after the last one cleans a batch: the group's HTML once done, else null. */
  step(): string | null {
    if (this.next === this.parts.length) {
      const fill = (html: string) => fillSlots(html, this.slots, this.mark);
      if (this.cleaning === undefined) {
        this.cleaning = CleanInBatches.start(this.html, this.raw, this.list, fill);
        if (this.cleaning) return null;
      }
      if (!this.cleaning) return fill(sanitizeHtml(this.html.join(""), this.list));
      return this.cleaning.step() ? this.cleaning.html() : null;
    }
    slots = this.slots;
    slotsMark = this.mark;
    try {
      rawPassed.seen = false;
      this.html.push(markdownParser.parse(this.parts[this.next], this.list, this.links));
      this.raw.push(rawPassed.seen);
    } catch {
      // What the whole group's render shows when the renderer fails.
      this.next = this.parts.length;
      this.cleaning = null;
      return renderMarkdownAtOnce(this.parts.join(""), this.list, this.links);
    }
    this.next++;
    return null;
  }
}

/** How much of the renderer's HTML goes through the sanitiser in one batch, and how long the
 * frame of a group cleaned in batches may be (tests lower them). */
export const cleanBatch = { size: 16 * 1024, frame: 256 * 1024 };

// The group HTML cleaned in batches, and their pieces (the latest few), for the page's parse.
const splits: { html: string; split: SplitHtml }[] = [];

/** How the sanitised group HTML `html` was put together from batches, when it was (see
 * htmlBatches): its parse can be made in the same batches. */
export function splitOf(html: string): SplitHtml | undefined {
  return splits.find((s) => s.html === html)?.split;
}

/**
 * A group's HTML through the sanitiser in batches (see htmlBatches): its raw parts and its first
 * part are its frame, cleaned at once with a stand-in in each slot; each run of the renderer's
 * parts between them is cleaned a batch at a time. The HTML
 * made before the render is filled in per batch (a placeholder lies whole in one).
 */
class CleanInBatches {
  private readonly out: string[][];
  private slot = 0;
  private part = 0;

  private constructor(
    private readonly parts: readonly string[],
    private readonly runs: number[][],
    private readonly between: string[],
    private readonly list: AllowList,
    private readonly fill: (html: string) => string,
  ) {
    this.out = runs.map(() => []);
  }

  /** The cleaning of the parts `html` (raw[i]: part i holds raw HTML) in batches, or null
   * where it cannot be done so. */
  static start(
    html: readonly string[],
    raw: readonly boolean[],
    list: AllowList,
    fill: (html: string) => string,
  ): CleanInBatches | null {
    // Where each part goes: into a run, or into the frame as it is (raw HTML, and what does not
    // start with an element: a run starts with one, as the stand-in is). The renderer's part may
    // hold comments standing alone (see rawPassed), each then followed by an element or nothing:
    // one that starts with such a comment goes on a run it follows. A comment parses in place
    // as a node of its own, at the start of a batch as a node before the body, what follows it
    // the same; the sanitiser drops it either way.
    const frame: string[] = [""];
    const runs: number[][] = [];
    let inRun = false;
    let framed = false;
    for (let i = 0; i < html.length; i++) {
      if (html[i] === "") continue;
      if (raw[i] || !(inRun ? /^<[A-Za-z!]/ : /^<[A-Za-z]/).test(html[i])) {
        frame[frame.length - 1] += html[i];
        inRun = false;
        framed = true;
        continue;
      }
      if (!inRun) {
        runs.push([]);
        frame.push("");
        inRun = true;
      }
      runs[runs.length - 1].push(i);
    }
    // A short run before the first raw part is as cheap in the frame, and needs no slot, where
    // the frame can still be parsed so; a long one there would make the frame as long, cleaned
    // and parsed at once.
    if (framed && frame[0] === "" && runs.length > 0) {
      const lead = runs[0].map((i) => html[i]).join("");
      if (lead.length <= cleanBatch.size && fewFormatting(lead + frame.join(""))) {
        frame.splice(0, 2, lead + frame[1]);
        runs.shift();
      }
    }
    if (runs.length === 0 || frame.reduce((n, f) => n + f.length, 0) > cleanBatch.frame) return null;
    // Without raw HTML the parts are runs from the start: nothing to parse first.
    if (!framed) return new CleanInBatches(html, runs, frame, list, fill);
    const mark = slotMark();
    const source = frameHtml(frame, mark);
    if (source === null) return null;
    // A slot at the very start of the HTML: an element before it keeps its comment in the
    // body, where the parser puts the run that stands there (taken out again).
    const before = frame[0] === "" ? "<div></div>" : "";
    const doc = new DOMParser().parseFromString(before + source, "text/html");
    if (before !== "") doc.body.firstChild!.remove();
    const slots = openSlots(doc.body, mark, runs.length, AROUND_RAW);
    if (!slots) return null;
    slots.forEach((slot, k) => {
      const standIn = doc.createElement("span");
      standIn.className = `${mark}-${k}`;
      slot.replaceWith(standIn);
    });
    const nodes = doc.createDocumentFragment();
    nodes.append(...doc.body.childNodes);
    // The blanks the HTML starts with: the parser drops them, the sanitiser given the HTML as
    // text keeps them.
    const lead = /^[\r\n\t ]+/.exec(source);
    if (lead) nodes.prepend(doc.createTextNode(lead[0]));
    const clean = sanitizeNodes(nodes, list);
    const between: string[] = [];
    let at = 0;
    for (let k = 0; k < runs.length; k++) {
      const standIn = `<span class="${mark}-${k}"></span>`;
      const found = clean.indexOf(standIn, at);
      if (found < 0) return null;
      between.push(fill(clean.slice(at, found)));
      at = found + standIn.length;
    }
    between.push(fill(clean.slice(at)));
    if (between.some((b) => b.includes(mark))) return null;
    return new CleanInBatches(html, runs, between, list, fill);
  }

  /** Cleans the next batch: true once all are clean. */
  step(): boolean {
    while (this.slot < this.runs.length && this.part === this.runs[this.slot].length) {
      this.slot++;
      this.part = 0;
    }
    if (this.slot === this.runs.length) return true;
    const run = this.runs[this.slot];
    let batch = "";
    do batch += this.parts[run[this.part++]];
    while (this.part < run.length && batch.length + this.parts[run[this.part]].length <= cleanBatch.size);
    this.out[this.slot].push(this.fill(sanitizeHtml(batch, this.list)));
    return false;
  }

  /** The group's HTML, once every batch is clean. */
  html(): string {
    const split = { between: this.between, slots: this.out };
    const html = joinSplit(split);
    splits.unshift({ html, split });
    splits.length = Math.min(splits.length, 2);
    return html;
  }
}

/**
 * The render of one streaming answer: its settled pieces rendered once and
 * kept, the open pieces rendered again as they grow (their plain start once),
 * and the finished answer assembled from the pieces when that gives exactly
 * the whole text's render, else rendered whole. A table longer than the bound
 * stays in the parts of rows it was drawn in, as a table never streamed is
 * drawn (renderMarkdownPieces): several tables, each cell the whole render's.
 */
/**
 * How long a frame may spend rendering pieces that settled: a model that
 * streams faster than the page renders (a megabyte in seconds, where the
 * page's renderer needs tens of microseconds a character) leaves many pieces
 * at once, and rendering them all in one frame held the page for seconds.
 * The rest go to the next frames; at least one piece is rendered each frame.
 */
export const FRAME_BUDGET_MS = 8;
/**
 * A code block still open in the streaming answer is drawn as plain text once its code is
 * longer than this: highlighting the whole block again every frame would cost a frame the
 * block's length (a block of 60 KB held the page a quarter of a second every frame). It is
 * highlighted as a whole once it closes, or the answer ends (away from the page's thread,
 * OFF_THREAD_CODE_MIN being no longer).
 */
export const OPEN_CODE_PLAIN_MIN = 16 * 1024;
/**
 * A table still arriving is drawn in parts of rows once it is longer than this: rendering the
 * whole table again every frame cost a frame the table's length (a megabyte table held the page
 * for seconds a frame). Its rows are cut into parts of about a sixteenth of this, each
 * rendered once and kept; only the last part changes from frame to frame.
 */
export const OPEN_TABLE_PARTS_MIN = 16 * 1024;
/**
 * A list still arriving is drawn in parts of whole items once it is longer than this: a list is
 * one piece, and rendering all of it again every frame cost a frame the list's length (8,000
 * items held the page three quarters of a second a frame, a megabyte list over a minute). Its
 * items are cut into parts of about a sixteenth of this, each rendered once and kept.
 */
export const OPEN_LIST_PARTS_MIN = 16 * 1024;
/** The budgets new renders get: time, text cut, the longest open code block highlighted and
 * the longest open table or list rendered whole (tests that look at whole frames lift them; the
 * plain code is drawn in parts a quarter of that, the table's rows and the list's items a
 * sixteenth). */
export const frameBudget = {
  ms: FRAME_BUDGET_MS,
  cut: CUT_PER_FRAME,
  openCode: OPEN_CODE_PLAIN_MIN,
  openTable: OPEN_TABLE_PARTS_MIN,
  openList: OPEN_LIST_PARTS_MIN,
};

// A line of a table that is a row to the renderer whatever follows it: one starting with a
// pipe starts no other block. Rows such as these, with no raw HTML, are rendered as they come;
// any other line is a row only where the renderer reads it as one (see tableRowsHtml).
const TABLE_ROW_LINE = /^ {0,3}\|/;
function plainTableRows(rows: string): boolean {
  for (const line of rows.split("\n")) if (line !== "" && (!TABLE_ROW_LINE.test(line) || RAW_TAG.test(line))) return false;
  return true;
}

// A table's second line, its column marks (without a leading pipe the head's first line is a
// row only when this follows it).
const TABLE_DELIMITER = /^ {0,3}\|? *:?-+:? *(?:\| *:?-+:? *)*\|? *$/;

// Raw tags a cell may hold: elements that hold nothing, and inline ones, each closed again in
// the same cell. Their effect ends with the cell (the page's parse closes what a cell leaves
// open at its end), and the renderer's own reading of the rows after them is not changed by
// them (an "<a>" or "<code>" left open would change it: it reads no links, or no escapes, up to
// its closing tag, in whatever cell or row that comes). Any other tag ("</table>", "<tr>", a
// comment or "<textarea>" left open) may reach past its row.
const CELL_VOID_TAGS = new Set(["br", "wbr", "img"]);
const CELL_INLINE_TAGS = new Set([
  "a", "abbr", "b", "cite", "code", "del", "dfn", "em", "i", "ins", "kbd", "mark", "q", "s", "samp", "small", "span",
  "strong", "sub", "sup", "u", "var",
]);
const CELL_TAG = /^<(\/?)([A-Za-z][A-Za-z0-9-]*)(?=[\s/>])[^<>]*>$/;

// Whether the raw tags among a cell's tokens are all such tags, closed in order within it.
function cellTagsClosed(tokens: readonly Token[]): boolean {
  const open: string[] = [];
  const walk = (list: readonly Token[]): boolean => {
    for (const token of list) {
      if (token.type === "html") {
        const tag = CELL_TAG.exec(token.text);
        const name = tag?.[2].toLowerCase() ?? "";
        if (tag && tag[1] === "" && CELL_VOID_TAGS.has(name)) continue;
        if (!tag || !CELL_INLINE_TAGS.has(name)) return false;
        if (tag[1] === "") open.push(name);
        else if (open.pop() !== name) return false;
      }
      if ("tokens" in token && token.tokens && !walk(token.tokens)) return false;
    }
    return true;
  };
  return walk(tokens) && open.length === 0;
}

// Whether every cell of `table` keeps its raw tags to itself (cellTagsClosed).
function tableTagsClosed(table: Tokens.Table): boolean {
  return table.header.every((cell) => cellTagsClosed(cell.tokens)) && table.rows.every((row) => row.every((cell) => cellTagsClosed(cell.tokens)));
}

// Whether the raw tags in the blocks `tokens` reach nothing beyond the run of text that holds
// them (a paragraph, an item's text, a heading, a cell): no block of raw HTML, and in each run
// only the tags a cell may hold, closed in order within it (cellTagsClosed). A list item, unlike
// a cell, does not end what its text left open: the page's parse opens it again in the items
// after it, so the rule is kept to each run of text.
function blockTagsClosed(tokens: readonly Token[]): boolean {
  for (const token of tokens) {
    switch (token.type) {
      case "space":
      case "code":
      case "hr":
      case "def":
        continue;
      case "paragraph":
      case "heading":
      case "text":
        if (!cellTagsClosed(token.tokens ?? [])) return false;
        continue;
      case "list":
        if (!(token as Tokens.List).items.every((item) => blockTagsClosed(item.tokens))) return false;
        continue;
      case "blockquote":
        if (!blockTagsClosed(token.tokens ?? [])) return false;
        continue;
      case "table":
        if (!tableTagsClosed(token as Tokens.Table)) return false;
        continue;
      default:
        // (Anything else only without tags.)
        if (RAW_TAG.test(token.raw)) return false;
    }
  }
  return true;
}

// The renderer's reading of `text`, with the link definitions `links` before its own.
function lexed(text: string, list: AllowList, links?: LinkDefinitions | null): TokensList {
  const lexer = new Lexer({ ...(list === "basic" ? userMarked : marked).defaults });
  if (links) Object.assign(lexer.tokens.links, links);
  return lexer.lex(text);
}

// Whether `tokens` are one table of `rows` rows (the head's one, when `rows` is 0) whose cells'
// raw tags reach nothing beyond their cell.
function loneTable(tokens: TokensList, rows: number): boolean {
  if (tokens.length !== 1 || tokens[0].type !== "table") return false;
  const table = tokens[0] as Tokens.Table;
  if (table.rows.length !== rows) return false;
  return tableTagsClosed(table);
}

// The head (its first two lines) of the table that starts at `at` in `text`, when they are a
// table's head whose cells' raw tags reach nothing beyond them; else null.
function tableHead(text: string, at: number, list: AllowList): string | null {
  const first = text.indexOf("\n", at);
  const second = first < 0 ? -1 : text.indexOf("\n", first + 1);
  if (second < 0) return null;
  if (!TABLE_ROW_LINE.test(text.slice(at, at + 4)) && !TABLE_DELIMITER.test(text.slice(first + 1, second))) return null;
  const head = text.slice(at, second + 1);
  return loneTable(lexed(head, list), 0) ? head : null;
}

// A line of text and, on the next line, a table's column marks: where a table may start under
// text it interrupts.
const TABLE_UNDER_TEXT = /\n[^\n]*\n {0,3}\|? *:?-+:? *(?:\| *:?-+:? *)*\|? *(?=\n)/;

// The lines of a quote that are all "> " and text, as the quote holds them; null when a line is
// not so (a line without its mark goes on no table in the quote: it ends the quote's table).
function unquotedLines(text: string): string | null {
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; i++) {
    if (lines[i].startsWith("> ")) lines[i] = lines[i].slice(2);
    else if (lines[i] !== "" || i + 1 < lines.length) return null;
  }
  return lines.join("\n");
}
function unquoted(text: string): string {
  return unquotedLines(text) ?? "";
}

/**
 * Where the table of the piece at `at` in `text` starts: at once, or after a short text the
 * table interrupts (a line of text, "Here are the results:"), which is then rendered alone:
 * the table's head, the length of the text before it, and that text's HTML (none when the table
 * starts at once). The text before must read the same alone as with the table's head after it
 * (the renderer reads blocks from the start, and a block that the table interrupts ends there
 * whatever follows), and hold no raw HTML. Null when the piece starts with no such table;
 * "text" when a table's head follows text that does not read so.
 */
function tableStart(
  text: string,
  at: number,
  list: AllowList,
  links?: LinkDefinitions | null,
): { head: string; length: number; rows: number; html: string[]; quoted: boolean } | "text" | null {
  const head = tableHead(text, at, list);
  if (head) return { head, length: 0, rows: at + head.length, html: [], quoted: false };
  // A table that is a quote of its own: every line of it is "> " and a line of the table.
  if (text.startsWith("> ", at)) {
    const first = text.indexOf("\n", at);
    const quoted = first < 0 ? "" : text.slice(at, text.indexOf("\n", first + 1) + 1);
    if (!quoted.endsWith("\n") || !text.startsWith("> ", first + 1)) return null;
    const inner = tableHead(unquoted(quoted), 0, list);
    return inner ? { head: inner, length: 0, rows: at + quoted.length, html: [], quoted: true } : null;
  }
  const start = text.slice(at, at + 2048);
  const line = TABLE_UNDER_TEXT.exec(start);
  if (!line) return null;
  const under = tableHead(text, at + line.index + 1, list);
  if (!under) return null;
  const before = start.slice(0, line.index + 1);
  if (RAW_TAG.test(before)) return "text";
  const blocks = (source: string) => lexed(source, list, links).filter((t) => t.type !== "space");
  const alone = blocks(before);
  const joined = blocks(before + under);
  const same = (a: Token, b: Token) => a.type === b.type && a.raw.replace(/\n+$/, "") === b.raw.replace(/\n+$/, "");
  if (joined.length !== alone.length + 1 || joined[alone.length].type !== "table" || alone.some((t, k) => !same(t, joined[k])))
    return "text";
  const html = renderMarkdownAtOnce(pieceForRender(before), list, links);
  return { head: under, length: before.length, rows: at + before.length + under.length, html: [html], quoted: false };
}

// Where the part of a long table's rows starting at `from` in `text` ends: at the first line
// break a sixteenth of the `bound` on (-1: none yet). The streamed table and the one drawn at
// once are cut at the same rows, so that both are drawn as the same parts.
function tablePartEnd(text: string, from: number, bound: number): number {
  return text.indexOf("\n", from + (bound >> 4) - 1);
}

// The render of a table's head and `rows` (complete lines) as the table's start, its rows and
// its end: the whole table's render is the start, every part's rows in order, then the end.
// Null when the render is no lone table with rows. Rows that start with a pipe and hold no raw
// HTML are rows whatever they hold; any other line must be read as a row of the table, and
// its raw tags reach nothing beyond its cells.
function tableRowsHtml(
  head: string,
  quotedRows: string,
  list: AllowList,
  links?: LinkDefinitions | null,
  quoted = false,
): { start: string; rows: string; end: string } | null {
  const rows = quoted ? unquotedLines(quotedRows) : quotedRows;
  if (rows === null) return null;
  const text = head + pieceForRender(rows);
  let html: string;
  if (plainTableRows(rows)) html = renderMarkdown(text, list, links);
  else {
    const tokens = lexed(text, list, links);
    if (!loneTable(tokens, pieceForRender(rows).split("\n").length)) return null;
    html = renderMarkdownAtOnce(text, list, null, tokens);
  }
  const open = html.indexOf("<tbody>");
  const close = html.lastIndexOf("</tbody>");
  if (!html.startsWith("<table>") || open < 0 || close < open || html.indexOf("<table", 1) >= 0) return null;
  return { start: html.slice(0, open + 7), rows: html.slice(open + 7, close), end: html.slice(close) };
}

// A part of a long table still arriving, as drawn: the first with the head, the others rows
// alone. Each part is a table of its own, so the parts are laid out with one fixed width of
// columns (class table-open) to read as one table.
function openTablePart(html: string, first: boolean, quoted = false): string {
  const part = first ? html.replace("<table>", '<table class="table-open table-open-first">') : (() => {
    const head = html.indexOf("<thead>");
    const headEnd = html.indexOf("</thead>\n");
    const body = head >= 0 && headEnd > head ? html.slice(0, head) + html.slice(headEnd + 9) : html;
    return body.replace("<table>", '<table class="table-open table-open-more">');
  })();
  // A quoted table's parts are quotes of their own, that read as one quote.
  return quoted ? `<blockquote class="quote-open quote-open-${first ? "first" : "more"}">\n${part}</blockquote>\n` : part;
}

// The parts of a finished long table: the last one ends the table (its bottom margin).
function lastTablePart(parts: string[]): string[] {
  const i = parts.length - 1;
  parts[i] = parts[i]
    .replace('<blockquote class="quote-open ', '<blockquote class="quote-open quote-open-last ')
    .replace('<table class="table-open ', '<table class="table-open table-open-last ');
  return parts;
}

/**
 * The HTML of the finished table `piece` (a piece of the answer) when it is longer than
 * frameBudget.openTable: the parts of rows a streamed answer draws it in, each a table of its
 * own (openTablePart), the head in the first, cut after the same rows (tablePartEnd). Every
 * cell's HTML is the one pass's; only the table is cut in several. Null when the piece is not
 * that long, or not a lone table whose lines are all plain rows (it is then rendered whole).
 */
export function tableParts(piece: string, list: AllowList, links?: LinkDefinitions | null): string[] | null {
  const steps = tablePartSteps(piece, list, links);
  let step = steps.next();
  while (!step.done) step = steps.next();
  return step.value;
}

// tableParts a part a step.
function* tablePartSteps(piece: string, list: AllowList, links?: LinkDefinitions | null): Generator<void, string[] | null> {
  const bound = frameBudget.openTable;
  if (piece.length <= bound) return null;
  const start = tableStart(piece, 0, list, links);
  if (!start || start === "text") return null;
  const head = start.head;
  const text = piece + "\n";
  const parts: string[] = [];
  for (let at = start.rows; at < text.length; ) {
    let cut = tablePartEnd(text, at, bound);
    if (cut < 0) cut = text.length - 1;
    const rows = text.slice(at, cut + 1);
    const html = tableRowsHtml(head, rows, list, links, start.quoted);
    if (!html) return null;
    parts.push(openTablePart(html.start + html.rows + html.end, parts.length === 0, start.quoted));
    at = cut + 1;
    yield;
  }
  return parts.length > 0 ? [...start.html, ...lastTablePart(parts)] : null;
}

// joinPlan for `pieces` of `text` where `parted(i)` says piece i is a long table drawn in parts
// (tableParts), or a long list drawn in parts whose tags were read likewise (blockTagsClosed):
// its raw tags close within their cells (runs of text) and reach nothing, so they hold no group
// together. The plan is made as if those pieces held no tag; what else reaches across them
// still joins them.
function joinPlanAroundTables(text: string, pieces: readonly string[], parted: (i: number) => boolean): JoinPlan {
  if (!pieces.some((piece, i) => piece.includes("<") && parted(i))) return joinPlan(text, pieces);
  const starts = pieceStarts(text, pieces);
  const masked = pieces.slice();
  let from = 0;
  const out: string[] = [];
  for (let i = 0; i < pieces.length; i++) {
    if (!pieces[i].includes("<") || !parted(i)) continue;
    masked[i] = pieces[i].replace(/</g, " ");
    out.push(text.slice(from, starts[i]), masked[i]);
    from = starts[i] + pieces[i].length;
  }
  out.push(text.slice(from));
  return joinPlan(out.join(""), masked);
}

// `html` in the place of a piece's HTML `was`: as many strings as it had (see
// StreamingRender.finished).
function keepSpan(was: string | string[], html: string): string | string[] {
  return typeof was === "string" ? html : [html, ...new Array<string>(was.length - 1).fill("")];
}

// A part of a long code block still arriving, as plain text in the code block's frame; the
// first part carries the header (the language), the others go on from the one before.
function openCodeHtml(code: string, language: string, first: boolean): string {
  const body = `<pre class="code-highlight"><code class="language-${escapeHtml(language)}">${showBidiControls(escapeHtml(code))}</code></pre></div>`;
  return first
    ? `<div class="code-block-shell code-open-first"><div class="code-block-header"><span>${escapeHtml(language.toLowerCase())}</span></div>${body}`
    : `<div class="code-block-shell code-open-more">${body}`;
}

// A line that is a rule (a thematic break): three or more of one of "-", "*", "_", spaces
// between them.
const RULE_LINE = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;

// The first line of a list: its indent, its marker (a bullet, or a number and its delimiter).
const LIST_START = /^( {0,3})([-*+]|\d{1,9}[.)])(?=[ \t\n])/;
// An item's raw text that ends with a blank line: the renderer makes the list loose (every
// item a paragraph) when another item follows it.
const ENDS_BLANK = /\n[ \t]*\n[ \t]*$/;

// What a long list still arriving keeps (StreamingRender.openList).
interface OpenList extends ListKind {
  index: number;
  restarts: number;
  at: number;
  // Whether `at` and `end` are places in the piece's own text (a list that was not drawn in
  // parts while it arrived: see listHtml), not in the answer's.
  own: boolean;
  // The HTML of what comes before the list in its piece: the text before the first list
  // (listHead), and each list that ended in the piece with the text after it (a heading, a
  // list of another marker starts there: see cutList); and the same as drawn, each string once.
  head: string;
  shownBefore: string[];
  // Whether every part so far renders as the whole list's items (else the piece is rendered
  // whole), and whether the list is loose so far.
  plain: boolean;
  loose: boolean;
  // The whole list's opening tag and the number its first item shows.
  open: string;
  first: number;
  parts: ListPart[];
  // Where the text not yet cut starts, and whether text or parts are left for the next frames.
  end: number;
  behind: boolean;
  // Whether the list's last part is cut (the list ended in the piece), and whether no list
  // follows it yet (the text after it is then rendered whole).
  ended: boolean;
  over: boolean;
  // The long table in the item at `end` whose rows are cut in parts (see cutItemRows).
  rows: ItemRows | null;
  // Where each list that ended in the piece ends in shownBefore (the index of its last string).
  ends: number[];
  // Whether an item's table had rows cut (see listDrawn).
  tables: boolean;
}

// A long table inside an item of a long list, its rows cut in parts as a long table's are: the
// item is one element, so the parts after the first are drawn as an item of their own, with no
// marker, that the count skips (listContinued).
interface ItemRows {
  // Where the item starts, the indent of its text (the renderer reads the item's lines with it
  // taken off), the spaces that start each row, and the table's head so read.
  at: number;
  indent: number;
  spaces: number;
  head: string;
  // Where the first part of rows ends (-1: none cut yet) and where the rows cut end; the table's
  // start and the first part's rows as the table alone renders them; the later parts' rows.
  first: number;
  end: number;
  start: string;
  firstRows: string;
  rows: string[];
  // As drawn: the item with its first rows, then each later part of rows.
  shown: string[];
  // Whether a line after the rows cut is not such a row (no more are cut: the rest is read as
  // the renderer reads it, with the item).
  stopped: boolean;
  // How the item with its first rows was drawn: loose or not, and the items before it in its part
  // with it.
  loose: boolean;
  items: number;
}

// The rows cut out of an item's text (ItemRows), by place in the part that holds the item.
interface RowsCut {
  from: number;
  to: number;
  start: string;
  firstRows: string;
  rows: string;
}

// A part of a long list: its text, its items as rendered in the whole list (inner HTML, whether
// rendered loose), how many, and how it is drawn while the list arrives.
interface ListPart {
  text: string;
  inner: string;
  loose: boolean;
  items: number;
  shown: string[];
  // The rows of a long table in its item cut out of its text (its item drawn in several).
  cut: RowsCut | null;
  // Whether `shown` holds exactly `inner`'s items (else the finished list is its one render).
  exact: boolean;
}

// A list's kind, as its first item gives it: the item's indent and marker as typed, whether it
// is numbered, what starts a new item of the list at that indent (after a line break), and what
// starts an item of any list there (`next`, after a line break: an item of another marker ends
// the list, or is read as a line of the item before it).
interface ListKind {
  indent: string;
  marker: string;
  ordered: boolean;
  item: RegExp;
  next: RegExp;
}

// The kind of the list `text` starts with, or null when it starts with no list item.
function listKind(text: string): ListKind | null {
  const start = LIST_START.exec(text.slice(0, 16));
  if (!start) return null;
  const [, indent, marker] = start;
  const ordered = !/^[-*+]$/.test(marker);
  const mark = ordered ? `\\d{1,9}\\${marker.slice(-1)}` : `\\${marker}`;
  return {
    indent,
    marker,
    ordered,
    item: new RegExp(`^${indent}${mark}(?=[ \\t\\n])`),
    next: new RegExp(`\\n${indent}(?:[-*+]|\\d{1,9}[.)])(?=[ \\t\\n])`, "g"),
  };
}

// Whether the renderer reads the line at `at`, the last of the list text `text` (whole lines
// from an item of a list of kind `kind` on), as an item of that list.
function startsItem(kind: ListKind, text: string, at: number, list: AllowList): boolean {
  const instance = list === "basic" ? userMarked : marked;
  const first = new Lexer({ ...instance.defaults }).lex(text)[0];
  if (first?.type !== "list" || (first as Tokens.List).ordered !== kind.ordered) return false;
  const items = (first as Tokens.List).items;
  return items.length > 1 && items[items.length - 1].raw.startsWith(text.slice(at).replace(/\n$/, ""));
}

/**
 * Where the list of kind `kind` that the list text `text` starts with ends in it, as the
 * renderer reads it: the start of the first line after the list that is not blank, a block of
 * another kind (a heading, a rule, a fence, a list of another marker) starting there. -1 when the
 * list does not end in the text (or the text starts with no such list). A list's end is decided
 * by its own lines and the line that ends it, so the whole text's list ends there too, and the
 * renderer reads the text after it anew, as it reads a piece.
 */
function listEnd(kind: ListKind, text: string, list: AllowList): number {
  const instance = list === "basic" ? userMarked : marked;
  const tokens = new Lexer({ ...instance.defaults }).lex(text);
  if (RAW_TAG.test(text) && !blockTagsClosed(tokens)) return -1;
  const first = tokens[0];
  if (first?.type !== "list" || (first as Tokens.List).ordered !== kind.ordered || !tokens.some((t, k) => k > 0 && t.type !== "space"))
    return -1;
  let end = text.lastIndexOf("\n", first.raw.length - 1) + 1;
  if (end < first.raw.length) end = text.indexOf("\n", first.raw.length) + 1;
  for (let next = text.indexOf("\n", end); end > 0 && next >= 0 && /^[ \t]*$/.test(text.slice(end, next)); next = text.indexOf("\n", end))
    end = next + 1;
  return end > 0 && end < text.length && text.slice(0, end).startsWith(first.raw.replace(/\n+$/, "")) ? end : -1;
}

// How far into a piece the text above its list is looked at: that text is read with the list's
// first line, and rendered alone, once (the list is then tracked); no more than a frame's cut.
const LIST_HEAD_REACH = CUT_PER_FRAME;

/**
 * Where the list of the piece at `at` in `text` starts: at once, or after text the list interrupts
 * (a line of text, a heading, "Here are the steps:"), which is then rendered alone:
 * its HTML, and its length. The text before the list must read the same alone as with the
 * list's first line after it (the renderer reads blocks from the start, and a block that the list
 * interrupts ends there whatever follows), and hold no raw HTML; it is looked for in
 * the piece's first LIST_HEAD_REACH characters. "text" when the lines there do not read so;
 * null when no line there looks like an item's, or the list's first line has not all arrived.
 */
function listHead(text: string, at: number, list: AllowList): { length: number; html: string } | "text" | null {
  const start = text.slice(at, at + LIST_HEAD_REACH);
  const firstLine = start.indexOf("\n");
  if (listKind(start.slice(0, 16)) && !RULE_LINE.test(firstLine < 0 ? start : start.slice(0, firstLine))) return { length: 0, html: "" };
  const line = /\n {0,3}(?:[-*+]|\d{1,9}[.)])(?=[ \t\n])/.exec(start);
  let lineEnd = line ? start.indexOf("\n", line.index + 1) : -1;
  if (!line || lineEnd < 0) return null;
  let head = start.slice(0, line.index + 1);
  if (RAW_TAG.test(head)) return null;
  const defaults = (list === "basic" ? userMarked : marked).defaults;
  const blocks = (source: string) => new Lexer({ ...defaults }).lex(source).filter((t) => t.type !== "space");
  // (Read with the line break that ends it, as in the whole text: an indented code block's
  // text keeps it.)
  const same = (a: Token, b: Token) => a.type === b.type && a.raw === b.raw;
  const interrupts = (head: string, lineEnd: number) => {
    const alone = blocks(head);
    const joined = blocks(start.slice(0, lineEnd + 1));
    return joined.length === alone.length + 1 && joined[alone.length].type === "list" && alone.every((t, k) => same(t, joined[k]));
  };
  if (!interrupts(head, lineEnd)) {
    // The first line that looks like an item may be none (a number that cannot interrupt a
    // paragraph, a line of a code block): the list is then the first one the renderer reads in
    // the text's complete lines (the blocks before it end where they end whatever follows).
    const reading = new Lexer({ ...defaults }).lex(start.slice(0, start.lastIndexOf("\n") + 1));
    const k = reading.findIndex((t) => t.type === "list");
    if (k <= 0) return "text";
    const from = reading.slice(0, k).reduce((n, t) => n + t.raw.length, 0);
    const first = reading[k].raw.slice(0, reading[k].raw.indexOf("\n") + 1);
    if (from <= head.length || first === "" || !start.startsWith(first, from)) return "text";
    head = start.slice(0, from);
    lineEnd = from + first.length - 1;
    if (RAW_TAG.test(head) || !interrupts(head, lineEnd)) return "text";
  }
  return { length: head.length, html: renderMarkdownAtOnce(head, list) };
}

// The renderer's reading of the list text `text` (whole lines from an item of a list of kind
// `kind` on), loose when `loose` (see listItems): the tokens and the list, or null when the text
// is not one list of that kind alone, or holds raw tags that may reach past it (blockTagsClosed;
// unless not `checked`: a text drawn only while it arrives, whose last tag may not have come).
function listTokens(kind: ListKind, text: string, list: AllowList, loose: boolean, checked = true) {
  const source = loose ? `${kind.indent}${kind.marker} x\n\n${text}` : text;
  const instance = list === "basic" ? userMarked : marked;
  const tokens = new Lexer({ ...instance.defaults }).lex(source);
  if (checked && RAW_TAG.test(text) && !blockTagsClosed(tokens)) return null;
  const token = tokens[0];
  if (token?.type !== "list" || tokens.some((t, k) => k > 0 && t.type !== "space")) return null;
  const read = token as Tokens.List;
  if (loose) read.items.shift();
  if (read.items.length === 0 || read.ordered !== kind.ordered) return null;
  return { source, tokens, read };
}

// The HTML of a list's reading (listTokens) as its opening tag and its items, or null.
function listItemsHtml(kind: ListKind, reading: NonNullable<ReturnType<typeof listTokens>>, list: AllowList) {
  const html = renderMarkdownAtOnce(reading.source, list, null, reading.tokens);
  const tag = kind.ordered ? "ol" : "ul";
  const open = new RegExp(`^<${tag}\\b[^>]*>\\n`).exec(html);
  const close = `</${tag}>\n`;
  if (!open || !html.endsWith(close)) return null;
  return { open: open[0], inner: html.slice(open[0].length, -close.length) };
}

/**
 * The items of the list text `text` (whole lines from an item of a list of kind `kind` on)
 * rendered as they are in the whole list: its inner HTML, loose when `loose` (a blank line
 * elsewhere in the list makes every item a paragraph: an item of the list's own marker and a
 * blank line before the text give the renderer that reading, and is left out), how many items,
 * and whether the text alone reads as loose. Null when the text is not one list of that kind
 * alone, or holds raw HTML. An item's reading depends on its own lines only, and a line of the
 * list's marker at its first item's indent ends any item before it, so the whole list's items
 * are its parts' items.
 */
function listItems(kind: ListKind, text: string, list: AllowList, loose: boolean, checked = true) {
  const reading = listTokens(kind, text, list, loose, checked);
  const html = reading && listItemsHtml(kind, reading, list);
  if (!reading || !html) return null;
  return { ...html, items: reading.read.items.length, loose: reading.read.loose };
}

/**
 * listItems for a part whose item holds a table with rows cut out (`cut`, places in `text`): the
 * part is read without those rows, and their HTML goes in after the rows left there. The rows cut
 * are complete lines, each of the same spaces then a pipe, no raw tag, in the table's body after
 * its first part of rows: taking them out changes neither where the item, the table or anything
 * after them ends (each line is a row to the table and a line of the item whatever stands around
 * it), and each row renders by itself. The part's first table must start as the first rows
 * alone render it (the table's start, then those rows), else null.
 */
function listItemsCut(kind: ListKind, text: string, list: AllowList, loose: boolean, cut: RowsCut | null, checked = true) {
  if (!cut) return listItems(kind, text, list, loose, checked);
  if (text.length < cut.to - 1) return null;
  const joined = text.slice(0, cut.from) + text.slice(cut.to);
  const items = listItems(kind, text.endsWith("\n") ? joined : pieceForRender(joined), list, loose, checked);
  if (!items) return null;
  const mark = cut.start + cut.firstRows;
  const at = items.inner.indexOf(mark);
  if (at < 0 || items.inner.indexOf("<table") !== at) return null;
  const end = at + mark.length;
  return { ...items, inner: items.inner.slice(0, end) + cut.rows + items.inner.slice(end) };
}

// The first line of an item whose text starts on it: its indent, its marker and the spaces after
// it (more than four start indented code: no such item here).
const ITEM_FIRST_LINE = /^( {0,3})([-*+]|\d{1,9}[.)])( {1,4})[^ \t\n][^\t\n]*$/;

// The rows cut so far out of an item's table, by place in the part that starts with the item.
function rowsCut(rows: ItemRows): RowsCut {
  return { from: rows.first - rows.at, to: rows.end - rows.at, start: rows.start, firstRows: rows.firstRows, rows: rows.rows.join("") };
}

// A part of an item's table drawn after the item's first element: an item of a list of its own
// (of the list's kind, indented as it is) with no marker, which the count skips: the parts after
// it carry their own first number (see chat.css).
function listContinued(kind: ListKind, html: string): string {
  const tag = kind.ordered ? "ol" : "ul";
  return `<${tag} class="list-open list-open-more list-open-cont">\n<li>${html}</li>\n</${tag}>\n`;
}

// The line breaks that end `text`.
function endingBreaks(text: string): string {
  let at = text.length;
  while (at > 0 && text.charCodeAt(at - 1) === 10) at--;
  return text.slice(at);
}

// A part of a long list still arriving, as drawn: a list of its own holding the part's items,
// numbered on from the parts before; the parts after the first add no gap between them (see
// chat.css).
function openListPart(list: OpenList, inner: string, before: number, place: "first" | "more" | "last"): string {
  const tag = list.ordered ? "ol" : "ul";
  const start = list.ordered ? ` start="${list.first + before}"` : "";
  return `<${tag}${start} class="list-open list-open-${place}">\n${inner}</${tag}>\n`;
}

// The last string a finished list is drawn in, `html`: it ends the list (its bottom margin); a
// list drawn in one part is drawn as a list alone.
function lastListPart(html: string): string {
  if (html.includes(' class="list-open list-open-first"'))
    return html.replace(' class="list-open list-open-first"', "").replace(/^<ol start="1">/, "<ol>");
  return html.replace(' class="list-open list-open-more', ' class="list-open list-open-last');
}

const TABLE_END = "</tbody></table>\n";

/**
 * A part whose item holds a long table with rows cut (`cut`), drawn as `shown` (the item with its
 * first rows, each later part of rows), as the whole list renders it (its inner HTML `inner`,
 * `items` items): the strings drawn, the last table part ending the table, then the rows after
 * those cut and the item's text after the table as `inner` holds them, in an unmarked item of its
 * own (listContinued). Null when the part holds items after the table's (not as many as `drawn`,
 * those drawn with the first rows) or the table's rows do not end after the rows cut.
 */
function rowsFinished(kind: ListKind, shown: readonly string[], inner: string, cut: RowsCut, items: number, drawn: number): string[] | null {
  const mark = cut.start + cut.firstRows + cut.rows;
  const at = inner.indexOf(mark);
  if (items !== drawn || at < 0 || shown.length === 0 || !inner.endsWith("</li>\n")) return null;
  const rest = inner.slice(at + mark.length, -"</li>\n".length);
  const close = rest.indexOf(TABLE_END);
  if (close < 0) return null;
  const rows = rest.slice(0, close);
  const after = rest.slice(close + TABLE_END.length);
  const out = shown.slice();
  let item = after;
  if (rows === "") {
    const i = out.length - 1;
    out[i] = out[i].replace('<table class="table-open ', '<table class="table-open table-open-last ');
  } else item = `<table class="table-open table-open-more table-open-last">\n<tbody>${rows}${TABLE_END}${after}`;
  if (item !== "") out.push(listContinued(kind, item));
  return out;
}

export class StreamingRender {
  private splitter = new StreamingBlockSplitter();
  private lineEnds = new LineEnds();
  private restarts = 0;
  // When the frame being made started.
  private frameStarted = 0;
  // The open pieces of the last frame, and how many settled pieces were before them.
  private drawnOpen: readonly string[] = [];
  private drawnSettled = 0;
  // The settled pieces' HTML, as drawn: one string a piece, but a long table's parts each
  // (tableHtml); how many pieces it holds, and how many strings each piece that is not one has.
  private settledHtml: string[] = [];
  private settledCount = 0;
  private spans = new Map<number, number>();
  // The open pieces of the last call and their HTML, by piece index. (Not a map
  // by text: hashing a long open piece each frame would cost its length.)
  private lastOpen: { index: number; piece: string; html: string | string[] }[] = [];
  private plain = new Map<number, PlainStart>(); // by piece index, for the pieces not yet settled
  private lastPieces: string[] = [];
  private readonly cutBudget = frameBudget.cut;
  private readonly openCodeBudget = frameBudget.openCode;
  private readonly openTableBudget = frameBudget.openTable;
  private readonly openListBudget = frameBudget.openList;
  // The open piece's long list still arriving, as drawn (openList).
  private openListParts: OpenList | null = null;
  // The pieces drawn as long lists (listHtml) whose raw tags reach nothing beyond their runs of
  // text: they hold no pieces together at the finish (see finished).
  private listsApart = new Set<number>();
  // The pieces whose finished HTML is the parts their long lists are drawn in (listDrawn).
  private listsDrawn = new Set<number>();
  // Where listHead last found text that does not read as a list's head (see listHeadAt).
  private noListHead: { index: number; restarts: number; own: boolean; at: number; length: number } | null = null;
  // Whether the last piece, rendered again as the answer ended, is a long table or list made from
  // its parts (with the line breaks that end the text, where the renderer reads them).
  private lastIsTable = false;
  // The piece whose long code blocks the highlighter still works on: what it waits for, and
  // what shows meanwhile (the code block as last drawn still arriving, else the plain text).
  private waiting: { index: number; piece: string; keys: string[]; shown: string[] } | null = null;
  // The open piece's long code block still arriving, as drawn (openCode).
  private openCodeParts: {
    index: number;
    fenceAt: number;
    restarts: number;
    head: string[];
    language: string;
    cut: string[];
    end: number;
    // Its last frame's HTML, and whether code that arrived is left for the next frames.
    shown: string[];
    behind: boolean;
  } | null = null;
  // The open piece's long table still arriving, as drawn (openTable).
  private openTableParts: {
    index: number;
    restarts: number;
    at: number;
    // Whether `at` and `end` are places in the piece's own text (a table that was long before
    // it was drawn in parts: see tableHtml), not in the answer's.
    own: boolean;
    // The HTML of the text before the table (see tableStart), the table's head (its first two
    // lines), and whether every row cut so far is read as a row (else the piece is rendered
    // whole).
    intro: string[];
    head: string;
    quoted: boolean;
    plain: boolean;
    // The parts cut, as drawn, and where the uncut rows start.
    cut: string[];
    end: number;
    shown: string[];
    behind: boolean;
    // The finished table's parts, once all are cut.
    done: string[] | null;
  } | null = null;
  // The finished text's groups while they are rendered.
  private joined: {
    content: string;
    frame: StreamingFrame;
    pieces: string[];
    starts: number[];
    groups: number[];
    apart: boolean[];
    // Each piece's HTML: a string, or a long table's parts (their number kept, so that no
    // piece after it moves).
    html: (string | string[])[];
    next: number;
    // The group being rendered: its parts' render, or its text when it is rendered at once.
    parted: PartedRender | Generator<void, string[] | null> | string | null;
    // The whole text's link definitions, and the group whose own ones are read next.
    links: LinkDefinitions | null;
    linksNext: number;
    // Whether a frame was left for putting the last groups into the page.
    shown: boolean;
  } | null = null;

  constructor(
    private readonly list: AllowList,
    // (what a frame shared with other answers drawn at once has left lowers it)
    public budgetMs = frameBudget.ms,
    private readonly now: () => number = () => performance.now(),
  ) {}

  /**
   * The HTML of the open piece `index` while a long code block in it is still open: the text
   * before the block rendered once, then the code so far as plain text in parts cut after a
   * line break, each kept once cut; only the last part changes from frame to frame. A frame
   * adds about the cutting's budget of code (at least a part): a fast model leaves hundreds of
   * kilobytes between two frames, and laying out 230 KB of new lines at once held the page for
   * a second. The rest waits for the next frames (openCodeParts.behind), the last part with it.
   */
  private openCode(content: string, index: number, fenceAt: number, from: number): string[] {
    let parts = this.openCodeParts;
    if (!parts || parts.index !== index || parts.fenceAt !== fenceAt || parts.restarts !== this.restarts) {
      const head = pieceForRender(content.slice(this.splitter.openStart(), fenceAt));
      const info = content.slice(fenceAt, from).trim().replace(/^(`+|~+)/, "");
      parts = this.openCodeParts = {
        index,
        fenceAt,
        restarts: this.restarts,
        head: head === "" ? [] : [renderMarkdown(head, this.list)],
        language: codeLanguage(info),
        cut: [],
        end: from,
        shown: [],
        behind: false,
      };
    }
    const start = parts.end;
    parts.behind = false;
    for (;;) {
      const cut = content.indexOf("\n", parts.end + (this.openCodeBudget >> 2) - 1);
      if (cut < 0) break;
      if (parts.end > start && cut + 1 - start > this.cutBudget) {
        parts.behind = true;
        return (parts.shown = [...parts.head, ...parts.cut]);
      }
      parts.cut.push(openCodeHtml(content.slice(parts.end, cut + 1), parts.language, parts.cut.length === 0));
      parts.end = cut + 1;
    }
    const last = openCodeHtml(content.slice(parts.end), parts.language, parts.cut.length === 0);
    return (parts.shown = [...parts.head, ...parts.cut, last]);
  }

  /**
   * The table tracked for the open piece `index`, starting at `at` in `content`, when the piece
   * is a long table whose rows are all plain (see openTable); else null.
   */
  private tableOf(content: string, index: number, at: number, own = false): NonNullable<typeof this.openTableParts> | null {
    let parts = this.openTableParts;
    if (!parts || parts.index !== index || parts.restarts !== this.restarts || parts.own !== own || parts.at !== at) {
      this.openTableParts = null;
      if (content.length - at <= this.openTableBudget) return null;
      const start = tableStart(content, at, this.list);
      if (!start) return null;
      // (A head under text that does not read so is kept as no table: it is not read again.)
      const found = start !== "text";
      parts = this.openTableParts = {
        index,
        restarts: this.restarts,
        at,
        own,
        intro: found ? start.html : [],
        head: found ? start.head : "",
        quoted: found && start.quoted,
        plain: found,
        cut: [],
        end: found ? start.rows : at,
        shown: [],
        behind: false,
        done: null,
      };
    }
    return parts.plain ? parts : null;
  }

  // Cuts the table's complete rows up to `to` into parts of about a sixteenth of the budget,
  // rendering each once; when `bounded`, at most about the cutting's budget a call and for
  // about the frame's time (at least a part): the page's renderer takes tens of microseconds a
  // character, and rendering 32 KB of rows in one frame held the page for half a second.
  // False when a row is not plain (the piece is then rendered whole).
  private cutTable(parts: NonNullable<typeof this.openTableParts>, content: string, to: number, bounded: boolean): boolean {
    const start = parts.end;
    parts.behind = false;
    for (;;) {
      let cut = tablePartEnd(content, parts.end, this.openTableBudget);
      if (cut < 0 || cut >= to) {
        // While the table arrives, rows short of a part stay in the last part.
        if (bounded) return true;
        cut = content.lastIndexOf("\n", to - 1);
      }
      if (cut < parts.end) return true;
      if (bounded && parts.end > start && (cut + 1 - start > this.cutBudget || this.now() - this.frameStarted >= this.budgetMs)) {
        parts.behind = true;
        return true;
      }
      const rows = content.slice(parts.end, cut + 1);
      const html = tableRowsHtml(parts.head, rows, this.list, null, parts.quoted);
      if (!html) {
        parts.plain = false;
        return false;
      }
      parts.cut.push(openTablePart(html.start + html.rows + html.end, parts.cut.length === 0, parts.quoted));
      parts.end = cut + 1;
    }
  }

  /**
   * The HTML of the open piece `index` while it is a long table: its rows so far in parts cut
   * after a row, each rendered once and kept; only the last part (the rows after the last cut,
   * the one still arriving with them) is rendered again each frame. A frame cuts about the
   * cutting's budget of rows (at least a part); the rest waits for the next frames. Null when
   * the piece is not such a table.
   */
  private openTable(content: string, index: number, at: number): string[] | null {
    const parts = this.tableOf(content, index, at);
    if (!parts) return null;
    const lineStart = content.lastIndexOf("\n") + 1;
    if (!this.cutTable(parts, content, lineStart, true)) return null;
    if (parts.behind) return (parts.shown = [...parts.intro, ...parts.cut]);
    const rest = content.slice(parts.end);
    if (rest === "") return (parts.shown = [...parts.intro, ...parts.cut]);
    const last = renderMarkdown(parts.head + (parts.quoted ? rest.replace(/^> ?/gm, "") : rest), this.list);
    return (parts.shown = [...parts.intro, ...parts.cut, openTablePart(last, parts.cut.length === 0, parts.quoted)]);
  }

  /**
   * The HTML of piece `i`, the text `piece` (whole: no line of it is still arriving), when it
   * is a table longer than the bound: the parts it was drawn in while it arrived, the same
   * strings, and its rows not yet cut in parts after them, about the cutting's budget a call
   * ("later" when more are left: ask again); the parts tableParts gives. A table that was not
   * drawn in parts (it came at once) is cut from its start, in its own text. Undefined when the
   * piece is no such table (it is then rendered whole), or not `whole`.
   */
  private tableHtml(content: string, piece: string, i: number, whole = true): string[] | "later" | undefined {
    if (!whole || piece.length <= this.openTableBudget) return undefined;
    const tracked = this.openTableParts;
    const drawn = tracked && tracked.index === i && tracked.restarts === this.restarts && !tracked.own;
    const base = drawn ? content : piece;
    const at = drawn ? tracked.at : 0;
    if (drawn && base.slice(at, at + piece.length) !== piece) return undefined;
    const end = at + piece.length;
    const text = base.slice(0, end) + "\n";
    const parts = this.tableOf(text, i, at, !drawn);
    if (!parts || parts.end > end + 1) return undefined;
    if (parts.done) return parts.end === end + 1 ? parts.done : undefined;
    if (!this.cutTable(parts, text, end + 1, true)) return undefined;
    if (parts.behind) return "later";
    if (!this.cutTable(parts, text, end + 1, false) || parts.cut.length === 0) return undefined;
    return (parts.done = [...parts.intro, ...lastTablePart(parts.cut.slice())]);
  }

  /**
   * The list tracked for the open piece `index`, starting at `at` in `content`, when the piece is
   * a long list drawn in parts (see openList); else null.
   */
  private listOf(content: string, index: number, at: number, own = false): OpenList | null {
    let list = this.openListParts;
    if (!list || list.index !== index || list.restarts !== this.restarts || list.own !== own || list.at !== at) {
      this.openListParts = null;
      if (content.length - at <= this.openListBudget) return null;
      const head = this.listHeadAt(content, index, at, own);
      const kind = head && listKind(content.slice(at + head.length, at + head.length + 16));
      if (!head || !kind) return null;
      list = this.openListParts = {
        ...kind,
        index,
        restarts: this.restarts,
        at,
        own,
        head: head.html,
        shownBefore: head.html === "" ? [] : [head.html],
        plain: true,
        loose: false,
        open: "",
        first: 1,
        parts: [],
        end: at + head.length,
        behind: false,
        ended: false,
        over: false,
        rows: null,
        ends: [],
        tables: false,
      };
    }
    return list.plain ? list : null;
  }

  // listHead for the piece `index` at `at` in `content`, null when none is found. A text there
  // that does not read as one is not read again until it has grown by a quarter (or up to the
  // reach): past 2 KB, reading it every frame would cost as much as the frame (a long code
  // block with lines like items).
  private listHeadAt(content: string, index: number, at: number, own: boolean) {
    const length = Math.min(content.length - at, LIST_HEAD_REACH);
    const memo = this.noListHead;
    if (memo && memo.index === index && memo.restarts === this.restarts && memo.own === own && memo.at === at) {
      if (memo.length >= LIST_HEAD_REACH || (length < memo.length + (memo.length >> 2) && length < LIST_HEAD_REACH)) return null;
    }
    const head = listHead(content, at, this.list);
    if (head !== "text") return head;
    this.noListHead = length > 2048 ? { index, restarts: this.restarts, own, at, length } : null;
    return null;
  }

  // Renders the part `text` of the list into `list.parts[k]` (a new part when k is the count),
  // loose when the list is; notes when the text shows the list loose (a blank line that ends it
  // does, unless it is the list's `last` part). False when the part does not render as the
  // list's items.
  // A part whose item holds a long table has its rows cut (the first time, those of list.rows;
  // its item is drawn as the rows were, and the rows after them as they are read in the item).
  private renderListPart(list: OpenList, k: number, text: string, last = false): boolean {
    const rows = k === list.parts.length ? this.rowsAt(list) : null;
    const cut = rows ? rowsCut(rows) : (list.parts[k]?.cut ?? null);
    const items = listItemsCut(list, pieceForRender(text), this.list, list.loose, cut);
    if (!items) return false;
    if (k === 0) {
      list.open = items.open;
      list.first = Number(/ start="(\d+)"/.exec(items.open)?.[1] ?? 1);
    }
    const loose = list.loose || items.loose;
    // A blank line that ends a part makes the whole list loose: an item follows it.
    if (items.loose || (!last && ENDS_BLANK.test(text))) list.loose = true;
    const before = list.parts.slice(0, k).reduce((n, part) => n + part.items, 0);
    // (The item with its first rows was drawn as the list read then: loose or not.)
    const finished = rows && rows.loose === loose ? rowsFinished(list, rows.shown, items.inner, cut!, items.items, rows.items) : null;
    const shown = rows
      ? (finished ?? [...rows.shown, ...this.rowsRest(list, rows, text.slice(cut!.to))])
      : cut
        ? list.parts[k].shown
        : [openListPart(list, items.inner, before, k === 0 ? "first" : "more")];
    const exact = rows ? finished !== null : cut ? list.parts[k].exact && list.parts[k].loose === loose : true;
    list.parts[k] = { text, inner: items.inner, loose, items: items.items, shown, cut, exact };
    if (rows) list.rows = null;
    return true;
  }

  // `read`(text, shift) for the list text `text` from the list's end, which is read without the
  // rows cut from its item's table where there are some (a long table read again for each line
  // after it held the page): places it gives after them (> 0) are moved back by their length.
  // Taking them out changes no place where the renderer ends a block (see listItemsCut).
  private readCut(list: OpenList, text: string, read: (text: string, shift: number) => number): number {
    const rows = this.rowsAt(list);
    if (!rows || text.length < rows.end - rows.at) return read(text, 0);
    const from = rows.first - rows.at;
    const shift = rows.end - rows.first;
    const at = read(text.slice(0, from) + text.slice(from + shift), shift);
    return at > from ? at + shift : at;
  }

  // The table of the item at the list's end whose rows are cut, once a part of them is.
  private rowsAt(list: OpenList): ItemRows | null {
    const rows = list.rows;
    return rows && rows.at === list.end && rows.first >= 0 && !list.over ? rows : null;
  }

  // The long table in the item at the list's end (its text in `content` up to `to`, complete
  // lines): its head is the first line in the item's first part that starts with the item's
  // indent and up to three spaces more, then a pipe, and the line after it, which the item's
  // lines taken out of that indent make a table's head. Null when there is none (yet).
  private itemRowsOf(list: OpenList, content: string, to: number): ItemRows | null {
    if (list.rows && list.rows.at === list.end) return list.rows;
    list.rows = null;
    if (list.over || to - list.end <= this.openListBudget >> 2) return null;
    const lineEnd = content.indexOf("\n", list.end);
    if (lineEnd < 0 || lineEnd >= to) return null;
    const item = ITEM_FIRST_LINE.exec(content.slice(list.end, lineEnd));
    if (!item || !list.item.test(item[0])) return null;
    const indent = item[1].length + item[2].length + item[3].length;
    const reach = content.slice(lineEnd, Math.min(to, lineEnd + 2048));
    const line = new RegExp(`\\n( {${indent},${indent + 3}})\\|`).exec(reach);
    if (!line) return null;
    // (The lines before it may hold items of the list, cut with it, but no other list's item or
    // rule at the list's indent: that ends the list before the table.)
    const before = reach.slice(0, line.index + 1);
    list.next.lastIndex = 0;
    for (let m = list.next.exec(before); m; m = list.next.exec(before)) {
      const lineOf = before.slice(m.index + 1, before.indexOf("\n", m.index + 1));
      if (!list.item.test(lineOf) || RULE_LINE.test(lineOf)) return null;
    }
    const headAt = lineEnd + line.index + 1;
    const first = content.indexOf("\n", headAt);
    const second = first < 0 ? -1 : content.indexOf("\n", first + 1);
    if (second < 0 || second >= to) return null;
    const marks = content.slice(first + 1, second);
    if (!marks.startsWith(" ".repeat(indent)) || content.slice(headAt, second).includes("\t")) return null;
    const head = tableHead(content.slice(headAt + indent, first + 1) + marks.slice(indent) + "\n", 0, this.list);
    if (!head) return null;
    return (list.rows = {
      at: list.end,
      indent,
      spaces: line[1].length,
      head,
      first: -1,
      end: second + 1,
      start: "",
      firstRows: "",
      rows: [],
      shown: [],
      stopped: false,
      loose: list.loose,
      items: 0,
    });
  }

  // Cuts the complete rows up to `to` of the long table in the item at the list's end into parts
  // of about a sixteenth of the budget, each rendered once, the rows alone; the first part with
  // the item, as drawn. A row is a line of the table's spaces, a pipe, no tab and no raw tag; at
  // another line no more are cut. At most about the cutting's budget a call and for about the
  // frame's time (at least a part): the rest waits (list.behind).
  private cutItemRows(list: OpenList, content: string, to: number): void {
    const rows = this.itemRowsOf(list, content, to);
    if (!rows || rows.stopped) return;
    const start = rows.end;
    const lead = " ".repeat(rows.spaces) + "|";
    for (;;) {
      const cut = tablePartEnd(content, rows.end, this.openListBudget);
      if (cut < 0 || cut >= to) return;
      if (rows.end > start && (cut + 1 - start > this.cutBudget || this.now() - this.frameStarted >= this.budgetMs)) {
        list.behind = true;
        return;
      }
      const lines = content.slice(rows.end, cut).split("\n");
      if (lines.some((line) => !line.startsWith(lead) || line.includes("\t") || RAW_TAG.test(line))) {
        rows.stopped = true;
        return;
      }
      const html = tableRowsHtml(rows.head, lines.map((line) => line.slice(rows.indent)).join("\n") + "\n", this.list);
      if (!html) {
        rows.stopped = true;
        return;
      }
      if (rows.first < 0) {
        const item = listItems(list, pieceForRender(content.slice(list.end, cut + 1)), this.list, list.loose);
        if (!item) {
          rows.stopped = true;
          return;
        }
        const before = list.parts.reduce((n, part) => n + part.items, 0);
        // (The list's first part counts from the list's own first number.)
        if (list.parts.length === 0) list.first = Number(/ start="(\d+)"/.exec(item.open)?.[1] ?? 1);
        const inner = item.inner.replace("<table>", '<table class="table-open table-open-first">');
        rows.shown.push(openListPart(list, inner, before, list.parts.length === 0 ? "first" : "more"));
        rows.loose = list.loose || item.loose;
        rows.items = item.items;
        list.tables = true;
        rows.start = html.start;
        rows.firstRows = html.rows;
        rows.first = cut + 1;
      } else {
        rows.rows.push(html.rows);
        rows.shown.push(listContinued(list, openTablePart(html.start + html.rows + html.end, false)));
      }
      rows.end = cut + 1;
    }
  }

  // The item's text after its rows cut, `rest`, as drawn while it arrives: the rows under the
  // table's head and what follows them in the item, taken out of its indent, up to a line that
  // starts an item at the list's indent.
  private rowsRest(list: OpenList, rows: ItemRows, rest: string): string[] {
    list.next.lastIndex = 0;
    const next = list.next.exec("\n" + rest);
    const own = next ? rest.slice(0, next.index) : rest;
    if (own.trim() === "") return [];
    const text = own.replace(new RegExp(`^ {1,${rows.indent}}`, "gm"), "");
    const html = renderMarkdown(rows.head + text, this.list);
    return [listContinued(list, html.startsWith("<table>") ? openTablePart(html, false) : html)];
  }

  // Cuts the list's complete lines up to `to` into parts of about a sixteenth of the budget, each
  // ending before a new item of the list, and renders each once; when the list turned loose,
  // renders the parts rendered tight again. Where the list ends (the renderer reads a heading, a
  // rule, a fence or a list of another marker after its items), its last part is cut there, and
  // the list that follows (at once, or under a short text it interrupts) is cut on the same way.
  // At most about the cutting's budget a call and for about the frame's time (at least a part):
  // the rest waits (list.behind). False when a part does not render as the list's items.
  private cutList(list: OpenList, content: string, to: number): boolean {
    const started = list.end;
    let done = 0;
    list.behind = false;
    const over = () => done > 0 && (list.end - started > this.cutBudget || this.now() - this.frameStarted >= this.budgetMs);
    const fails = () => {
      list.plain = false;
      return false;
    };
    for (;;) {
      const again = list.loose ? list.parts.findIndex((part) => !part.loose) : -1;
      if (again >= 0) {
        if (over()) return (list.behind = true);
        if (!this.renderListPart(list, again, list.parts[again].text)) return fails();
        done++;
        continue;
      }
      if (list.ended) this.endList(list);
      if (list.over && !this.nextList(list, content)) return true;
      // (The rows of an item's table cut already hold no item.)
      list.next.lastIndex = Math.max(list.end + (this.openListBudget >> 4), list.rows?.at === list.end ? list.rows.end : 0) - 1;
      let found = list.next.exec(content);
      // The part ends before an item of the list; an item of another marker ends the list before
      // it, unless the renderer reads it as a line of the item before it.
      let end = -1;
      let last = false;
      for (; found && found.index + 1 < to; found = list.next.exec(content)) {
        const line = content.indexOf("\n", found.index + 1);
        // (A line of the list's own marker may be a rule, "* * *": the renderer reads a rule
        // first, and it ends the list.)
        if (list.item.test(content.slice(found.index + 1, found.index + 17)) && !RULE_LINE.test(content.slice(found.index + 1, line))) {
          // (A list whose first item is indented may have later items less indented, whose
          // content holds such a line: it is then an item of a list inside the item.)
          if (list.indent !== "" && !this.readCut(list, content.slice(list.end, line + 1), (text, shift) => startsItem(list, text, found!.index + 1 - list.end - shift, this.list) ? 1 : 0)) continue;
          end = found.index + 1;
          break;
        }
        const ends = this.readCut(list, content.slice(list.end, line + 1), (text) => listEnd(list, text, this.list));
        if (ends > 0) {
          end = list.end + ends;
          last = true;
          break;
        }
      }
      // An item still arriving that holds a long table: its rows are cut in parts; and all of
      // them before the item is (an item longer than a part may hold one).
      if (end < 0 || this.rowsAt(list) || end - list.end > this.openListBudget >> 2) {
        this.cutItemRows(list, content, end < 0 ? to : end);
        if (end < 0 || list.behind) return true;
      }
      if (over()) return (list.behind = true);
      const text = content.slice(list.end, end);
      if (!this.renderListPart(list, list.parts.length, text, last)) {
        // A heading, rule or fence after the list's last item ends it inside the part.
        const ends = last ? -1 : this.readCut(list, text, (text) => listEnd(list, text, this.list));
        if (ends < 0 || !this.renderListPart(list, list.parts.length, text.slice(0, ends), true)) return fails();
        end = list.end + ends;
        last = true;
      }
      list.end = end;
      list.ended = last;
      done++;
    }
  }

  // The list ended: its whole HTML and its parts as drawn go before what follows.
  private endList(list: OpenList) {
    const close = list.ordered ? "</ol>\n" : "</ul>\n";
    list.head += list.open + list.parts.map((part) => part.inner).join("") + close;
    list.shownBefore.push(...list.parts.flatMap((part) => part.shown));
    list.ends.push(list.parts.every((part) => part.exact) ? list.shownBefore.length - 1 : -1);
    Object.assign(list, { parts: [], loose: false, open: "", first: 1, ended: false, over: true, rows: null });
  }

  // Starts the list that follows the one that ended, at once or under a short text it interrupts;
  // false when none does (yet: the text after the list may still be arriving).
  private nextList(list: OpenList, content: string): boolean {
    const head = this.listHeadAt(content, list.index, list.end, list.own);
    const kind = head && listKind(content.slice(list.end + head.length, list.end + head.length + 16));
    if (!head || !kind) return false;
    Object.assign(list, kind);
    if (head.html !== "") {
      list.head += head.html;
      list.shownBefore.push(head.html);
    }
    list.end += head.length;
    list.over = false;
    return true;
  }

  // The list's text after its parts, `rest` (whole lines), as its items (listRest) and, where
  // the list ends in it (see cutList), the text after its end rendered alone (`after`); null
  // when it does not render so.
  private listTail(list: OpenList, rest: string, checked = true) {
    if (list.over) return { items: null, after: renderMarkdownAtOnce(rest, this.list) };
    const items = this.listRest(list, rest, checked);
    if (items) return { items, after: "" };
    const ends = this.readCut(list, rest, (text) => listEnd(list, text, this.list));
    const until = ends > 0 ? this.listRest(list, rest.slice(0, ends)) : null;
    return until && { items: until, after: renderMarkdownAtOnce(rest.slice(ends), this.list) };
  }

  // The HTML of the list's text after its parts, `rest` (whole items), as drawn while it arrives
  // (`shown`), and its items as in the whole list; null when it does not render as the list's
  // items. Its reading may make the list loose: the parts are then rendered again.
  private listRest(list: OpenList, rest: string, checked = true) {
    const rows = this.rowsAt(list);
    const cut = rows ? rowsCut(rows) : null;
    let items = listItemsCut(list, rest, this.list, list.loose, cut, checked);
    if (items?.loose && !list.loose) {
      list.loose = true;
      items = listItemsCut(list, rest, this.list, true, cut, checked);
    }
    if (!items) return null;
    const before = list.parts.reduce((n, part) => n + part.items, 0);
    // (A list drawn in this part alone counts from its own first number.)
    if (list.parts.length === 0) list.first = Number(/ start="(\d+)"/.exec(items.open)?.[1] ?? 1);
    // (Whole, as the answer ends, the item is drawn as the list reads it.)
    const finished = rows && checked && rows.loose === (list.loose || items.loose) ? rowsFinished(list, rows.shown, items.inner, cut!, items.items, rows.items) : null;
    const shown = rows
      ? (finished ?? [...rows.shown, ...this.rowsRest(list, rows, rest.slice(cut!.to))])
      : [openListPart(list, items.inner, before, list.parts.length === 0 ? "first" : "last")];
    return { inner: items.inner, open: items.open, shown, exact: !rows || finished !== null };
  }

  /**
   * The HTML of the open piece `index` while it is a long list: its items so far in parts cut
   * before an item of the list, each rendered once and kept (the same string from frame to frame);
   * only the last part (the items after the last cut, the one still arriving with them) is
   * rendered again each frame. Each part is a list of its own, numbered on from the parts before.
   * A frame cuts about the cutting's budget of items (at least a part); the rest waits for the next
   * frames. Null when the piece is not such a list: it is then rendered whole.
   */
  private openList(content: string, index: number, at: number): string[] | null {
    const list = this.listOf(content, index, at);
    if (!list) return null;
    const lineStart = content.lastIndexOf("\n") + 1;
    if (!this.cutList(list, content, lineStart)) return null;
    const rows = this.rowsAt(list);
    const cut = [...list.shownBefore, ...list.parts.flatMap((part) => part.shown), ...(rows ? rows.shown : [])];
    if (list.behind) return cut;
    // An item still arriving whose table's rows are cut: its rows after them (read with the item
    // once it is whole).
    if (rows) return [...cut, ...this.rowsRest(list, rows, content.slice(rows.end))];
    const rest = pieceForRender(content.slice(list.end));
    if (rest === "") return cut;
    // (Its raw tags are read when it is cut: a tag may still be arriving in its last line, and
    // one left open there would go on in the items after it: that line then waits for its end.)
    const complete = rest.slice(0, rest.lastIndexOf("\n") + 1);
    const last = this.listTail(list, rest, false) ?? (RAW_TAG.test(rest) && complete !== "" ? this.listTail(list, pieceForRender(complete), false) : null);
    if (!last && RAW_TAG.test(rest) && complete === "") return cut;
    if (!last) {
      list.plain = false;
      return null;
    }
    // The rest showed the list loose: its parts are rendered loose over the next frames.
    if (list.parts.some((part) => !part.loose) && list.loose) {
      list.behind = true;
      return cut;
    }
    return [...cut, ...(last.items ? last.items.shown : []), ...(last.after === "" ? [] : [last.after])];
  }

  /**
   * The HTML of piece `i`, the text `piece`, when it is a list longer than the bound: the parts
   * it is drawn in (listDrawn), the same strings, and its items not yet cut after them, rendered
   * now (with the line breaks that end the text when `last`, the piece being the answer's last,
   * as the whole text's reading gives them to the list's last item); where its parts cannot be
   * kept, as its whole render gives it: the list's opening tag, every part's items, the items
   * not yet cut, and the closing tag. A list drawn in parts while it arrived keeps its parts; one
   * that was not (it came at once, or the answer was read from disk) is cut from its start, in
   * its own text, when the piece is `whole` (no line of it still arriving). Parts are cut for
   * about the frame's time a call ("later" when more are left: ask again). Undefined when the
   * piece is no such list or a part does not render as its items (it is then rendered whole).
   */
  private listHtml(content: string, piece: string, i: number, whole: boolean, last: boolean): string | string[] | "later" | undefined {
    this.listsApart.delete(i);
    this.listsDrawn.delete(i);
    const tracked = this.openListParts;
    const drawn = tracked !== null && tracked.index === i && tracked.restarts === this.restarts && !tracked.own;
    if (drawn ? !tracked.plain : !whole || piece.length <= this.openListBudget) return undefined;
    const base = drawn ? content : piece;
    const at = drawn ? tracked.at : 0;
    if (drawn && base.slice(at, at + piece.length) !== piece) return undefined;
    const end = at + piece.length;
    const text = base.slice(0, end) + "\n";
    const list = this.listOf(text, i, at, !drawn);
    if (!list || list.end > end) return undefined;
    if (!this.cutList(list, text, end + 1)) return undefined;
    if (list.behind) return "later";
    const rest = list.end < end ? base.slice(list.end, end) + (last ? endingBreaks(content) : "") : "";
    const tail = rest === "" ? { items: null, after: "" } : this.listTail(list, rest);
    if (!tail) {
      list.plain = false;
      return undefined;
    }
    if (list.parts.some((part) => !part.loose) && list.loose && !list.over) return "later";
    // Its raw tags were all read to reach nothing but the text after its last list's end, which
    // is rendered as it is.
    if (tail.after !== "" && RAW_TAG.test(rest)) this.listsApart.delete(i);
    else this.listsApart.add(i);
    const drawnParts = this.listDrawn(list, tail);
    if (drawnParts) {
      this.listsDrawn.add(i);
      return drawnParts;
    }
    if (list.over) return list.head + tail.after;
    const open = list.parts.length > 0 ? list.open : tail.items!.open;
    const close = list.ordered ? "</ol>\n" : "</ul>\n";
    return list.head + open + list.parts.map((part) => part.inner).join("") + (tail.items?.inner ?? "") + close + tail.after;
  }

  /**
   * A finished list piece as drawn: the text before its lists, each list's parts and the text
   * between them as they were drawn, the items after the last part (`tail`, see listTail), the
   * last string of each list ending it (lastListPart). Each part is a list of its own holding
   * exactly the items the whole list renders there (numbered on from the part before), a long
   * table in an item parts of the table in unmarked items of their own: read as one list, they
   * are the one pass's HTML, and keeping them spares the page the whole list going in again as
   * the answer ends. Null when no list of the piece was drawn in parts, or a part was drawn
   * otherwise than the whole list reads it (ListPart.exact); and for a list with no item's table
   * cut in parts: the page, far behind a fast stream, then put the parts not yet drawn in at the
   * finish half a megabyte a frame, and laid out what it had skipped once they were all in
   * (seconds), where the one string goes in over frames of its own (a huge piece). An item's
   * table has no such way in (a table goes in whole): its parts are kept. A list that was not
   * drawn in parts (read from disk) is drawn whole: drawing its parts as they were cut drew it
   * whole later, with the page's longest stall no lower where the answers before it hold a long
   * table.
   */
  private listDrawn(list: OpenList, tail: { items: { shown: string[]; exact: boolean } | null; after: string }): string[] | null {
    if (list.own || !list.tables) return null;
    if (list.ends.some((at) => at < 0) || list.parts.some((part) => !part.exact) || (tail.items && !tail.items.exact)) return null;
    if (list.ends.length === 0 && list.parts.length === 0 && (tail.items?.shown.length ?? 0) < 2) return null;
    const out = list.shownBefore.slice();
    for (const at of list.ends) out[at] = lastListPart(out[at]);
    if (!list.over) {
      out.push(...list.parts.flatMap((part) => part.shown), ...(tail.items?.shown ?? []));
      out[out.length - 1] = lastListPart(out[out.length - 1]);
    }
    if (tail.after !== "") out.push(tail.after);
    return out;
  }

  /**
   * Whether piece `i` is to be drawn later, its long code blocks being highlighted elsewhere
   * (see awaitedHighlights): meanwhile this.waiting.shown stands for it. A piece whose HTML is
   * kept from the last frame waits for nothing.
   */
  private waits(piece: string, i: number): boolean {
    const last = this.lastOpen.find((o) => o.index === i);
    if (last && last.piece === piece) return false;
    // A long list drawn in parts renders its code where it renders its parts (reading the whole
    // piece for its code blocks again each frame held the page for seconds).
    const list = this.openListParts;
    if (list && list.index === i && list.restarts === this.restarts && list.plain) return false;
    let waiting = this.waiting;
    if (!waiting || waiting.index !== i || waiting.piece !== piece) {
      const keys = awaitedHighlights(piece, this.list);
      if (keys.length === 0) {
        this.waiting = null;
        return false;
      }
      const code = this.openCodeParts;
      const shown = code && code.index === i && code.restarts === this.restarts ? code.shown : plainTextPieces(piece);
      waiting = this.waiting = { index: i, piece, keys, shown };
    }
    // A block's groups are cleaned within the frame's budget (the rest in the next frames).
    if (!highlightsReady(waiting.keys, () => this.now() - this.frameStarted < this.budgetMs)) return true;
    this.waiting = null;
    return false;
  }

  private render(piece: string, i: number): string {
    let plain = this.plain.get(i);
    if (!plain) this.plain.set(i, (plain = new PlainStart()));
    return renderWithPlainStart(piece, plain.update(piece), this.list);
  }

  private rendered(piece: string, i: number): string | string[] {
    const last = this.lastOpen.find((o) => o.index === i);
    return last && last.piece === piece ? last.html : this.render(piece, i);
  }

  /**
   * The HTML of the streaming text `content`, as its settled pieces (an array
   * that only grows while the text goes on, replaced when the text starts
   * over) and its open ones. `fresh`: the last piece is rendered again even if
   * unchanged. A frame costs the pieces that changed, not the answer's length,
   * and renders settled pieces for about budgetMs: while some wait, the frame
   * holds the settled pieces rendered so far, the open ones of the last frame
   * while no piece settled since (else none), and is `pending` (ask again,
   * with the same text or a longer one).
   */
  frame(content: string, fresh = false): StreamingFrame {
    return this.frameOf(this.lineEnds.normal(content), fresh);
  }

  private frameOf(content: string, fresh: boolean): StreamingFrame {
    const started = (this.frameStarted = this.now());
    const openPieces = this.splitter.openForRender(content, this.cutBudget);
    const settledPieces = this.splitter.settledForRenderList();
    if (this.splitter.restartCount() !== this.restarts) {
      this.restarts = this.splitter.restartCount();
      this.settledHtml = [];
      this.settledCount = 0;
      this.spans = new Map();
      this.drawnOpen = [];
      this.lastOpen = [];
      this.plain = new Map();
      this.joined = null;
      this.waiting = null;
      this.listsApart.clear();
      this.listsDrawn.clear();
    }
    const settled = settledPieces.length;
    const first = this.settledCount;
    for (let i = first; i < settled; i++) {
      if (i > first && this.now() - started >= this.budgetMs)
        return this.held();
      if (this.waits(settledPieces[i], i))
        return this.shows({ settled: this.settledHtml, open: this.waiting!.shown, pending: true });
      const table = this.tableHtml(content, settledPieces[i], i) ?? this.listHtml(content, settledPieces[i], i, true, false);
      if (table === "later") return this.held();
      const html = table ?? this.rendered(settledPieces[i], i);
      if (typeof html === "string") this.settledHtml.push(html);
      else {
        this.settledHtml.push(...html);
        this.spans.set(i, html.length);
      }
      this.settledCount++;
      this.plain.delete(i);
    }
    // Text not yet cut waits for the next frames, and the open pieces with it.
    if (this.splitter.isBehind()) return this.held();
    if (openPieces.length <= 2 && !fresh) {
      // (Two open pieces: the table or the list has ended, the line after it is still arriving.)
      const at = this.splitter.openStart();
      const text = openPieces.length === 1 ? content : content.slice(0, at + openPieces[0].length) + "\n";
      const table = this.openTable(text, settled, at);
      const parts = table ?? this.openList(text, settled, at);
      if (parts) {
        this.lastOpen = [];
        this.lastPieces = openPieces;
        const behind = (table ? this.openTableParts : this.openListParts)!.behind;
        const open = openPieces.length === 1 || behind ? parts : [...parts, this.render(openPieces[1], settled + 1)];
        return this.shows({ settled: this.settledHtml, open, ...(behind ? { pending: true } : {}) });
      }
    }
    const fenceAt = fresh ? -1 : this.splitter.openFenceAt();
    if (fenceAt >= 0 && openPieces.length === 1) {
      const code = content.indexOf("\n", fenceAt) + 1;
      if (content.length - code > this.openCodeBudget) {
        this.lastOpen = [];
        this.lastPieces = openPieces;
        const open = this.openCode(content, settled, fenceAt, code);
        return this.shows({ settled: this.settledHtml, open, ...(this.openCodeParts!.behind ? { pending: true } : {}) });
      }
    }
    const open: { index: number; piece: string; html: string | string[] }[] = [];
    for (const [k, piece] of openPieces.entries()) {
      const i = settled + k;
      const again = fresh && k === openPieces.length - 1;
      if ((again || !this.lastOpen.some((o) => o.index === i && o.piece === piece)) && this.waits(piece, i)) {
        // Drawn once its code is highlighted; the pieces after it with it.
        this.lastOpen = open;
        this.lastPieces = openPieces;
        const shown = [...open.flatMap((o) => o.html), ...this.waiting!.shown];
        return this.shows({ settled: this.settledHtml, open: shown, pending: true });
      }
      const last = again ? undefined : this.lastOpen.find((o) => o.index === i && o.piece === piece);
      // (An open piece is whole when a piece follows it, or the answer ended.)
      const whole = again || k + 1 < openPieces.length;
      const table = last
        ? undefined
        : (this.tableHtml(content, piece, i, whole) ?? this.listHtml(content, piece, i, whole, k + 1 === openPieces.length));
      if (table === "later") return this.held();
      if (again) this.lastIsTable = table !== undefined;
      const html = last?.html ?? table ?? this.render(piece, i);
      if (typeof html === "string") this.spans.delete(i);
      else this.spans.set(i, html.length);
      open.push({ index: i, piece, html });
    }
    this.openCodeParts = null;
    this.lastOpen = open;
    this.lastPieces = openPieces;
    return this.shows({ settled: this.settledHtml, open: open.flatMap((o) => o.html) });
  }

  // Notes what `frame` shows.
  private shows(frame: StreamingFrame): StreamingFrame {
    this.drawnOpen = frame.open;
    this.drawnSettled = frame.settled.length;
    return frame;
  }

  // A frame that waits for its text to be cut or its settled pieces to be rendered: the settled
  // pieces rendered so far, and while no piece settled since, the open pieces as last drawn.
  // (Without them, a long open piece, such as a code block still arriving, left the page and
  // came back a frame later, and the page laid all of it out anew each time.)
  private held(): StreamingFrame {
    const open = this.settledHtml.length === this.drawnSettled ? this.drawnOpen : [];
    return { settled: this.settledHtml, open, pending: true };
  }

  /** The HTML of each piece of the streaming text `content` (see frame). */
  pieces(content: string, fresh = false): string[] {
    let frame = this.frame(content, fresh);
    while (frame.pending) frame = this.frame(content, fresh);
    const { settled, open } = frame;
    return settled.concat(open);
  }

  /**
   * The HTML of the finished text `content`, joined exactly renderMarkdown(content,
   * list) but for a table longer than the bound, which is the parts of rows it was
   * drawn in (the same strings) and its rows not yet cut in parts after them, about
   * the cutting's budget a frame, as renderMarkdownPieces draws it: its pieces (the
   * settled ones as kept by the frames) when they join like the whole; else the pieces grouped as joinGroups says, each group of
   * more than one piece rendered as one text in place of its first piece (the
   * others left empty, so that no piece after it moves). Groups are rendered
   * for about budgetMs a frame, at least one a frame; meanwhile the frame shows
   * the pieces as they were and is `pending`. A text that defines links has
   * its definitions read first, a group at a time, and then every piece that
   * may refer to one (it holds a "]") rendered again with them all.
   */
  finished(content: string): StreamingFrame {
    const text = this.lineEnds.normal(content);
    let joined = this.joined;
    if (!joined || joined.content !== text) {
      // The last piece is rendered once more as the answer ends; the others are kept.
      const frame = this.frameOf(text, true);
      if (frame.pending) return frame;
      const pieces = this.splitter.settledForRenderList().concat(this.lastPieces);
      const byPiece = this.byPiece(frame, pieces.length);
      const { groups, apart } = joinPlanAroundTables(text, pieces, (i) => (typeof byPiece[i] !== "string" && !this.listsDrawn.has(i)) || this.listsApart.has(i));
      const defines = text.includes("]:");
      // The last piece was rendered without the line breaks that end the text (a table reads
      // none of them).
      const tail = text.endsWith("\n") && !this.lastIsTable;
      if (groups.length === pieces.length && !defines && !tail) return frame;
      joined = this.joined = {
        content: text,
        frame,
        pieces,
        starts: pieceStarts(text, pieces),
        groups,
        apart,
        html: byPiece,
        next: 0,
        parted: null,
        links: defines ? {} : null,
        linksNext: defines ? 0 : groups.length,
        shown: false,
      };
    }
    const started = this.now();
    const { groups, pieces, html, starts } = joined;
    const end = (g: number) => (g + 1 < groups.length ? groups[g + 1] : pieces.length);
    let done = 0;
    const over = () => done > 0 && this.now() - started >= this.budgetMs;
    for (; joined.linksNext < groups.length; joined.linksNext++) {
      const part = groupText(text, pieces, starts, groups[joined.linksNext], end(joined.linksNext));
      if (!part.includes("]:")) continue;
      if (over()) return { ...joined.frame, pending: true };
      collectLinkDefinitions(part, this.list, joined.links!);
      done++;
    }
    const links = joined.links && Object.keys(joined.links).length > 0 ? joined.links : null;
    for (; joined.next < groups.length; joined.next++) {
      const from = groups[joined.next];
      const to = end(joined.next);
      const last = to === pieces.length && text.endsWith("\n") && !(this.lastIsTable && to - from === 1);
      if (to - from === 1 && !last && !(links && pieces[from].includes("]"))) continue;
      if (over()) return { ...joined.frame, pending: true };
      // A group whose Markdown is read in parts is rendered a part a step, over frames; a long
      // table read again with the answer's links, in its parts of rows.
      joined.parted ??= to - from === 1 && typeof html[from] !== "string" && !this.listsDrawn.has(from) ? tablePartSteps(pieces[from], this.list, links) : (() => {
        const parts = groupParts(text, pieces, starts, from, to, joined.apart);
        return parts.length > 1 ? new PartedRender(parts, this.list, links) : parts[0];
      })();
      if (typeof joined.parted === "string") {
        html[from] = keepSpan(html[from], renderMarkdownAtOnce(joined.parted, this.list, links));
      } else if (!(joined.parted instanceof PartedRender)) {
        let step = joined.parted.next();
        for (; !step.done; step = joined.parted.next()) {
          done++;
          if (over()) return { ...joined.frame, pending: true };
        }
        html[from] = step.value ?? keepSpan(html[from], renderMarkdownAtOnce(pieces[from], this.list, links));
      } else {
        let out = joined.parted.step();
        for (; out === null; out = joined.parted.step()) {
          done++;
          if (over()) return { ...joined.frame, pending: true };
        }
        html[from] = keepSpan(html[from], out);
      }
      joined.parted = null;
      for (let i = from + 1; i < to; i++) html[i] = keepSpan(html[i], "");
      done++;
    }
    // A frame whose budget went on the last groups shows them in the next one: putting a long
    // group's HTML into the page is work of its own.
    if (done > 0 && this.now() - started >= this.budgetMs && !joined.shown) {
      joined.shown = true;
      return { ...joined.frame, pending: true };
    }
    return { settled: html.flat(), open: [] };
  }

  // The HTML of each of the `count` pieces of `frame` (see spans).
  private byPiece(frame: StreamingFrame, count: number): (string | string[])[] {
    const all = frame.settled.concat(frame.open);
    const html: (string | string[])[] = [];
    for (let i = 0, at = 0; i < count; i++) {
      const span = this.spans.get(i);
      html.push(span === undefined ? all[at] : all.slice(at, at + span));
      at += span ?? 1;
    }
    return html;
  }

  /** The HTML of the finished text `content`: exactly renderMarkdown(content, list), but for
   * a table longer than the bound (see finished). */
  whole(content: string): string {
    let frame = this.finished(content);
    while (frame.pending) frame = this.finished(content);
    return frame.settled.join("") + frame.open.join("");
  }
}

/** A streaming text's HTML: the settled pieces (kept from frame to frame) and the open ones. */
export interface StreamingFrame {
  settled: readonly string[];
  open: readonly string[];
  /** Settled pieces wait to be rendered: the frame is to be asked for again. */
  pending?: boolean;
}

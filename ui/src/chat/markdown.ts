// Message text to safe HTML: GitHub-flavoured Markdown with line breaks,
// highlighted code blocks and typeset formulas, cleaned by the sanitiser with
// one of two allow-lists before it reaches the page. The basic list is the
// user's own text, which is shown as typed: Markdown applies, but raw HTML,
// entities and template markers in it are text, never markup.
import { Marked, type Tokens, type TokenizerAndRendererExtension } from "marked";
import DOMPurify, { type Config } from "dompurify";
import hljs from "highlight.js";
import katex from "katex";

export type AllowList = "basic" | "extended";

const BASIC_TAGS = [
  "p", "strong", "em", "code", "pre", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li", "blockquote",
  "br", "a", "span", "div", "del", "ins", "sub", "sup", "hr", "table", "thead", "tbody", "tr", "td", "th",
];
const EXTENDED_TAGS = [...BASIC_TAGS, "img", "details", "summary", "kbd", "samp", "var"];
const BASIC_ATTRS = ["href", "target", "rel", "class", "id"];
const EXTENDED_ATTRS = [...BASIC_ATTRS, "src", "alt", "width", "height", "title", "loading"];
const FORBIDDEN_TAGS = ["script", "object", "embed", "iframe", "form", "input", "button"];
// Addresses keep only these schemes (or none); data: survives only as an image source.
const ALLOWED_URI =
  /^(?:(?:https?|ftps?|mailto|tel|callto|sms|cid|xmpp|matrix):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i;

function purifyConfig(list: AllowList): Config {
  return {
    ALLOWED_TAGS: list === "basic" ? BASIC_TAGS : EXTENDED_TAGS,
    ALLOWED_ATTR: list === "basic" ? BASIC_ATTRS : EXTENDED_ATTRS,
    ALLOW_DATA_ATTR: false,
    FORBID_ATTR: ["style"],
    FORBID_TAGS: FORBIDDEN_TAGS,
    ALLOWED_URI_REGEXP: ALLOWED_URI,
    SANITIZE_DOM: true,
    // Template-safe mode cuts "${...}" and "{{...}}" out of the text. In the
    // user's text they are the user's words (shell variables, template
    // examples), and its raw HTML arrives escaped: there is nothing to guard.
    SAFE_FOR_TEMPLATES: list !== "basic",
  };
}

/** Cleans HTML with the basic (user text) or extended (assistant text) allow-list. */
export function sanitizeHtml(html: string, list: AllowList): string {
  return DOMPurify.sanitize(html, { ...purifyConfig(list), RETURN_TRUSTED_TYPE: false }) as string;
}

function escapeHtml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

/** The language a fenced block's whole info string names, or "plaintext". */
export function codeLanguage(info: string | undefined): string {
  const name = (info ?? "").trim();
  return name && hljs.getLanguage(name) ? name : "plaintext";
}

function renderCode(token: Tokens.Code): string {
  const language = codeLanguage(token.lang);
  let body: string;
  try {
    body = hljs.highlight(token.text, { language, ignoreIllegals: true }).value;
  } catch {
    body = escapeHtml(token.text);
  }
  const shown = escapeHtml(language.toLowerCase());
  return (
    `<div class="code-block-shell"><div class="code-block-header"><span>${shown}</span></div>` +
    `<pre class="code-highlight"><code class="language-${escapeHtml(language)}">${body}</code></pre></div>\n`
  );
}

// Formulas are typeset after the sanitiser has run: the sanitiser would strip
// the typesetter's inline styles, and template-safe mode would eat TeX braces.
// The renderer leaves a placeholder carrying a per-render random mark, and the
// typeset HTML (which the typesetter escapes itself) replaces it afterwards.
interface MathSlot {
  tex: string;
  display: boolean;
}
let mathSlots: MathSlot[] = [];
let mathMark = "";

function mathPlaceholder(tex: string, display: boolean): string {
  const index = mathSlots.push({ tex, display }) - 1;
  const tag = display ? "div" : "span";
  return `<${tag} class="math-slot-${mathMark}-${index}"></${tag}>`;
}

const blockMath: TokenizerAndRendererExtension = {
  name: "blockMath",
  level: "block",
  start: (src) => src.match(/^ {0,3}(\$\$|\\\[)/m)?.index,
  tokenizer(src) {
    const match =
      /^ {0,3}\$\$[ \t]*\n([\s\S]+?)\n[ \t]*\$\$[ \t]*(?:\n+|$)/.exec(src) ??
      /^ {0,3}\$\$([^\n$]+?)\$\$[ \t]*(?:\n+|$)/.exec(src) ??
      /^ {0,3}\\\[([\s\S]+?)\\\][ \t]*(?:\n+|$)/.exec(src);
    if (!match) return undefined;
    return { type: "blockMath", raw: match[0], text: match[1].trim() };
  },
  renderer: (token) => `${mathPlaceholder(token.text as string, true)}\n`,
};

const inlineMath: TokenizerAndRendererExtension = {
  name: "inlineMath",
  level: "inline",
  start: (src) => src.match(/\$|\\\(/)?.index,
  tokenizer(src) {
    const display = /^\$\$((?:\\.|[^\\$])+?)\$\$/.exec(src);
    if (display) return { type: "inlineMath", raw: display[0], text: display[1].trim(), display: true };
    // "$x$": no blank just inside the dollars and no digit right after the
    // closing one, so prices such as "$5 and $10" stay text.
    const inline = /^\$(?![\s$])((?:\\.|[^\\$\n])+?)(?<!\s)\$(?!\d)/.exec(src);
    if (inline) return { type: "inlineMath", raw: inline[0], text: inline[1], display: false };
    const paren = /^\\\(((?:\\.|[^\\\n])+?)\\\)/.exec(src);
    if (paren) return { type: "inlineMath", raw: paren[0], text: paren[1].trim(), display: false };
    return undefined;
  },
  renderer: (token) => mathPlaceholder(token.text as string, Boolean(token.display)),
};

const marked = new Marked({
  gfm: true,
  breaks: true,
  renderer: { code: renderCode },
  extensions: [blockMath, inlineMath],
});

// The user's text: tags, comments and entities the user typed are shown as
// typed. Raw HTML tokens are rendered escaped (a block of it as a paragraph
// keeping its lines), "<address>" keeps its brackets around the link, and text
// is escaped whole, "&" included.
const userMarked = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    code: renderCode,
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
  extensions: [blockMath, inlineMath],
});

/** The configured renderer's entry point (an object so that tests can make it fail). */
export const markdownParser = {
  parse: (content: string, list: AllowList = "extended"): string =>
    (list === "basic" ? userMarked : marked).parse(content, { async: false }),
};

function typeset(slot: MathSlot): string {
  const html = katex.renderToString(slot.tex, {
    displayMode: slot.display,
    throwOnError: false,
    trust: false,
    output: "html",
    strict: "ignore",
  });
  return slot.display ? `<div class="math-display">${html}</div>` : `<span class="math-inline">${html}</span>`;
}

function fillMath(html: string, slots: MathSlot[], mark: string): string {
  if (slots.length === 0) return html;
  const pattern = new RegExp(`<(span|div) class="math-slot-${mark}-(\\d+)"></\\1>`, "g");
  return html.replace(pattern, (whole, _tag, index) => {
    const slot = slots[Number(index)];
    return slot ? typeset(slot) : whole;
  });
}

/** Counts of Markdown renders, for tests and the speed check. */
export const renderStats = { renders: 0 };

/** Renders message text to cleaned HTML. */
export function renderMarkdown(content: string, list: AllowList): string {
  renderStats.renders++;
  if (content === "") return "";
  mathSlots = [];
  mathMark = Math.random().toString(36).slice(2, 10);
  const slots = mathSlots;
  const mark = mathMark;
  let html: string;
  try {
    html = markdownParser.parse(content, list);
  } catch (e) {
    console.error("Markdown parse error:", e);
    // The user's text is never markup, not even when the renderer fails.
    return list === "basic" ? `<p>${escapeHtml(content)}</p>` : sanitizeHtml(content, list);
  }
  return fillMath(sanitizeHtml(html, list), slots, mark);
}

/**
 * Splits text into top-level pieces at blank lines outside code fences and
 * display formulas, so that a streaming answer re-renders only its last piece.
 * A blank line followed by an indented line or by another list item does not
 * split (the list or the code would otherwise break apart).
 */
export function splitMarkdownBlocks(content: string): string[] {
  const lines = content.split("\n");
  const blocks: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  let mathOpen = false;
  const listItem = /^\s*(?:[-*+]|\d+[.)])\s/;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    current.push(line);
    const trimmed = line.trim();
    if (fence !== null) {
      if (trimmed.startsWith(fence) && trimmed.replace(/[`~]/g, "") === "") fence = null;
      continue;
    }
    const open = /^\s{0,3}(`{3,}|~{3,})/.exec(line);
    if (open) {
      fence = open[1];
      continue;
    }
    if (trimmed === "$$") {
      mathOpen = !mathOpen;
      continue;
    }
    if (mathOpen || trimmed !== "") continue;
    const next = lines[i + 1];
    if (next === undefined || next.trim() === "" || /^\s/.test(next)) continue;
    const previous = current.slice(0, -1).reverse().find((l) => l.trim() !== "");
    if (listItem.test(next) && previous !== undefined && (listItem.test(previous) || /^\s/.test(previous))) continue;
    blocks.push(current.join("\n"));
    current = [];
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

/**
 * splitMarkdownBlocks for a text that only grows (a streaming answer): the
 * pieces already settled are kept and only the text after them is split
 * again, so each update costs the open tail, not the whole answer. A text
 * that does not continue the last one starts over. split() gives exactly
 * splitMarkdownBlocks(content); renderPieces() the same pieces through
 * pieceForRender, the settled ones as the same strings from call to call.
 */
export class StreamingBlockSplitter {
  private seen = "";
  private settled: string[] = [];
  private settledForRender: string[] = [];
  private offset = 0; // where the text after the settled pieces starts

  split(content: string): string[] {
    const open = this.update(content);
    return this.settled.concat(open);
  }

  renderPieces(content: string): string[] {
    const open = this.update(content).map(pieceForRender);
    return this.settledForRender.concat(open);
  }

  // Settles what can be settled; gives the pieces still open.
  private update(content: string): string[] {
    if (!content.startsWith(this.seen)) {
      this.settled = [];
      this.settledForRender = [];
      this.offset = 0;
    }
    this.seen = content;
    const tail = splitMarkdownBlocks(content.slice(this.offset));
    // A piece ends at a blank line on the strength of the line after it; a
    // piece is settled only once that line is complete (it cannot change).
    // The last piece is still open; the one before it waits while the last
    // one's first line is unfinished.
    let keep = tail.length - 1;
    if (keep > 0 && !tail[keep].includes("\n")) keep--;
    for (let i = 0; i < keep; i++) {
      this.settled.push(tail[i]);
      this.settledForRender.push(pieceForRender(tail[i]));
      this.offset += tail[i].length + 1;
    }
    return keep > 0 ? tail.slice(keep) : tail;
  }
}

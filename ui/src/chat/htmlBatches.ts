// A long HTML parsed in batches that give, put together, exactly the nodes of its one parse.
//
// A finished answer held together by raw HTML left open (a <div> near its start, a slanted run
// never closed) is one HTML of megabytes: the sanitiser's parse, walk and serialisation of it,
// and then the page's parse, each held the page for a second and more. Most of such an HTML is
// the renderer's own: runs of balanced elements with escaped text. Only a few of its parts hold
// raw HTML. Its "frame" is the raw parts as they are, with a comment (a slot) followed by a
// canary in the place of each run of the renderer's parts; the frame is small and parsed in
// one go, the runs are parsed apart, a batch at a time, and their nodes stand in the slots.
//
// Why a run parses apart into the nodes it makes in place. The parser reads a run's tags with
// rules that look only at elements the run opened itself, unless the parser is in one of a few
// states when the run starts: inside a tag, a comment or raw text; in a table, a select, a
// template, foreign content or after the body; with a paragraph open (a block closes it), a
// heading as the current element (a heading closes it), formatting elements to reopen (text
// reopens them), a link open (a link closes it) or three alike open (a fourth drops the
// first). In none of these states a run parses as at the start of a document body, and it
// leaves the parser's state as it found it (its elements closed, its formatting entries gone),
// so the raw parts after it parse as in the one parse too. The frame's parse shows whether
// any of these states holds at a slot, and a frame where one may is not used:
// - the slot's comment is there, whole and in order (else the slot fell inside a tag, a
//   comment or raw text);
// - every element around it, up to the body, is one of a few plain elements (no table, select,
//   template, foreign element, paragraph, heading or link: `around`), so it is in the body;
// - the canary after it parses as alone, next to it: a paragraph (closes an open paragraph;
//   its text reopens pending formatting elements; its link closes an open one), a heading
//   (closes a heading) and a table (closes a table the parser is in, which a plain element
//   put before it hides from the comment's ancestors);
// - the frame holds fewer than three start tags of each formatting element a run opens itself.
// Each batch then goes through the sanitiser alone, which decides each node by itself, its
// attributes and its own subtree; the frame goes through it with a stand-in element in each
// slot, so that each element around a slot still has an element child, as it has in place. A
// serialised node reads the same wherever it stands. Whatever a check misses, every string put
// together is the sanitiser's output, and the page gets nothing else.

/** A canary in a slot: parsed as alone only where a run of the renderer's parts would be. */
export const CANARY = "<p>x<a>x</a></p><h1>x</h1><table><tbody><tr><td>x</td></tr></tbody></table>";
const CANARY_NODES = 3;

/** The elements a slot may stand in, in raw HTML and in the sanitiser's output. */
export const AROUND_RAW: ReadonlySet<string> = new Set([
  "div", "blockquote", "section", "article", "aside", "header", "footer", "nav", "main", "address", "center",
  "details", "summary", "figure", "figcaption", "ul", "ol", "li", "dl", "dd", "dt", "span", "i", "b", "u", "s",
  "small", "big", "tt", "strike", "font", "sub", "sup", "kbd", "samp", "var", "mark", "abbr", "cite", "dfn",
  "q", "ins", "del", "pre",
]);
export const AROUND_CLEAN: ReadonlySet<string> = new Set([
  "div", "blockquote", "details", "summary", "ul", "ol", "li", "span", "sub", "sup", "kbd", "samp", "var",
  "ins", "del", "pre",
]);

const XHTML = "http://www.w3.org/1999/xhtml";
const RUN_FORMATTING = /<(a|code|em|strong)(?=[\s/>]|$)/gi;

/** Whether `html` opens fewer than three of each formatting element a run may open. */
export function fewFormatting(html: string): boolean {
  const seen = new Map<string, number>();
  for (const m of html.matchAll(RUN_FORMATTING)) {
    const name = m[1].toLowerCase();
    const n = (seen.get(name) ?? 0) + 1;
    if (n >= 3) return false;
    seen.set(name, n);
  }
  return true;
}

/** A mark no text can hold by chance (a comment's and a stand-in's name). */
export function slotMark(): string {
  return "slot-" + Math.random().toString(36).slice(2, 10) + Math.random().toString(36).slice(2, 10);
}

/** The frame of an HTML whose pieces between the slots are `between` (one more than the slots). */
export function frameHtml(between: readonly string[], mark: string): string | null {
  if (!fewFormatting(between.join(""))) return null;
  let html = between[0];
  for (let k = 1; k < between.length; k++) html += `<!--${mark}-${k - 1}-->${CANARY}${between[k]}`;
  return html;
}

/**
 * The slots of the parsed frame under `top` (the body, or the element it was parsed into), in
 * order, their canaries taken out; null when the parser may have been elsewhere than where a
 * run parses as alone at one of them (see above).
 */
export function openSlots(top: Node, mark: string, count: number, around: ReadonlySet<string>): Comment[] | null {
  const slots: Comment[] = [];
  // From the top: a comment the parser put outside it is missing.
  const walk = top.ownerDocument!.createTreeWalker(top, NodeFilter.SHOW_COMMENT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const data = (n as Comment).data;
    if (!data.includes(mark)) continue;
    if (data !== `${mark}-${slots.length}`) return null;
    slots.push(n as Comment);
  }
  if (slots.length !== count) return null;
  for (const slot of slots) {
    for (let p = slot.parentNode; p !== top; p = p.parentNode) {
      if (!p || p.nodeType !== Node.ELEMENT_NODE) return null;
      const e = p as Element;
      if (e.namespaceURI !== XHTML || !around.has(e.localName)) return null;
    }
    const canary: Element[] = [];
    let html = "";
    for (let n = slot.nextSibling; n && canary.length < CANARY_NODES; n = n.nextSibling) {
      if (n.nodeType !== Node.ELEMENT_NODE) return null;
      canary.push(n as Element);
      html += (n as Element).outerHTML;
    }
    if (html !== CANARY) return null;
    for (const n of canary) n.remove();
  }
  return slots;
}

/** A long HTML as its frame's pieces (`between`, one more than the slots) and each slot's
 * batches: the HTML is between[0] + slots[0].join("") + between[1] + … */
export interface SplitHtml {
  between: readonly string[];
  slots: readonly (readonly string[])[];
}

export function joinSplit(split: SplitHtml): string {
  let html = split.between[0];
  for (let k = 0; k < split.slots.length; k++) html += split.slots[k].join("") + split.between[k + 1];
  return html;
}

/**
 * Parses a SplitHtml of the sanitiser's output into `box` in steps: the frame first, then the
 * batches, each into a scratch element whose nodes go where its slot is. Ends with exactly the
 * nodes `box.innerHTML = joinSplit(split)` makes, or says at once that it cannot (start null).
 */
export class SplitParse {
  private slot = 0;
  private batch = 0;

  private constructor(
    private readonly box: HTMLElement,
    private readonly slots: Comment[],
    private readonly batches: readonly (readonly string[])[],
  ) {}

  static start(box: HTMLElement, split: SplitHtml): SplitParse | null {
    const mark = slotMark();
    const frame = frameHtml(split.between, mark);
    if (frame === null) return null;
    box.innerHTML = frame;
    const slots = openSlots(box, mark, split.slots.length, AROUND_CLEAN);
    if (!slots) {
      box.replaceChildren();
      return null;
    }
    return new SplitParse(box, slots, split.slots);
  }

  /** Parses batches while `more()` says so (at least one): true once all are in. */
  step(more: () => boolean): boolean {
    const scratch = this.box.ownerDocument.createElement("div");
    for (let done = 0; this.slot < this.slots.length; ) {
      const slot = this.slots[this.slot];
      const batches = this.batches[this.slot];
      if (this.batch === batches.length) {
        const before = slot.previousSibling;
        slot.remove();
        joinText(before);
        this.slot++;
        this.batch = 0;
        continue;
      }
      if (done > 0 && !more()) return false;
      scratch.innerHTML = batches[this.batch++];
      const before = slot.previousSibling;
      const nodes = this.box.ownerDocument.createDocumentFragment();
      nodes.append(...scratch.childNodes);
      slot.parentNode!.insertBefore(nodes, slot);
      joinText(before);
      done++;
    }
    return true;
  }
}

// The parser adds text to the text node before it: text that met across a slot is one node.
function joinText(node: Node | null) {
  const next = node?.nextSibling;
  if (node?.nodeType === Node.TEXT_NODE && next?.nodeType === Node.TEXT_NODE) {
    (node as Text).appendData((next as Text).data);
    next.remove();
  }
}

// Rendered message text. A finished text is rendered once per content; a text
// that is still streaming is cut into top-level pieces, and only the piece
// that changed (the last one) is rendered again, its plain start once. The
// cutting itself goes on from the pieces already settled, so a frame's cost
// does not grow with the answer's length. When the answer ends, the pieces
// already drawn stay whenever together they give exactly the whole text's
// render.
//
// The pieces of a long answer number in the tens of thousands; handing React
// one element per piece each frame would make every frame cost the whole
// answer again, and so would the page's layout and painting of one container
// holding them all (every child is visited when one is added). The pieces are
// therefore drawn through a fixed tree of groups, FAN wide and GROUP_LEVELS
// deep, each a plain block element: a group whose pieces are all settled is
// skipped without looking inside, so a frame visits the few groups on the way
// to the open pieces, and the page lays out only those. A piece's place in the
// tree depends on its index alone, so no piece is ever drawn anew because the
// answer grew.
//
// A frame renders pieces for a bounded time; when pieces are left (a fast
// model sent much text at once), the next animation frame asks again. That
// time is one for all the answers drawn at once (drawSchedule).
//
// One piece's HTML can be megabytes (a finished answer held together by raw
// HTML left open near its start is one piece): parsing it and laying it out
// at once held the page for seconds. Such a piece is parsed into a detached
// element in a frame of its own and its nodes are then moved into the page a
// few thousand a frame, in order; a block container too big to move at once
// goes in as a copy without its children, which follow it (inline content such
// as a paragraph goes in whole; a long code block's lines, a group of lines at a
// time). The page ends up holding exactly the nodes the one parse made, the
// blocks of a huge plain container held in boxes the page can skip while out
// of sight (PieceInsert). Likewise, when a finished answer's groups take the
// place of its streamed pieces, the pieces change a part a frame (taking a
// megabyte of them out in one go held the page too).
import {
  createContext,
  memo,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactElement,
} from "react";
import { SplitParse } from "./htmlBatches";
import {
  frameBudget,
  plainTextPieces,
  renderMarkdownPieces,
  splitOf,
  StreamingRender,
  USER_PLAIN_MIN,
  type AllowList,
  type StreamingFrame,
} from "./markdown";
import { animationFrameScheduler, type FrameScheduler } from "./stream";

const FAN = 16;
const GROUP_LEVELS = 3;
const TOP_SPAN = FAN ** GROUP_LEVELS;
const NOTHING_SETTLED: readonly string[] = [];
const LONG_ANSWER_PIECES = FAN * FAN;
/** From this length on, a text that was never streamed is rendered over frames too (tests lower it). */
export const loadedInFrames = { min: 32 * 1024 };

/**
 * How much text the bodies that mount in one render draw at once (tests change it): a session
 * loaded puts all its messages into one render, and drawing each at once held the page for
 * seconds (34 answers of 445 KB in all, 3 to 4.7 s). The first ones, the ones in sight as a
 * session is shown from its top, are drawn at once while this lasts; the others wait for their
 * turns over frames (drawSchedule, the ones in sight first), each drawn as a long text is.
 */
export const drawnAtOnce = { chars: 8 * 1024 };
let atOnceLeft: number | null = null;
// Whether a body mounting now may draw `length` characters at once (the budget is one render's:
// it is given anew after the task that renders).
function takeAtOnce(length: number): boolean {
  if (atOnceLeft === null) {
    atOnceLeft = drawnAtOnce.chars;
    queueMicrotask(() => void (atOnceLeft = null));
  }
  if (length > atOnceLeft) {
    atOnceLeft = 0;
    return false;
  }
  atOnceLeft -= length;
  return true;
}
// After an answer is let go, the list follows it until its height stayed the same for this
// many frames (a scroll to the end and the layout of a group that comes in sight take
// some), starting over at most FOLLOW_TAIL times: a bound on what keeps following a body
// whose height never settles.
const QUIET_FRAMES = 20;
const FOLLOW_TAIL = 60;
/** How much of a long plain text a frame adds to the page (laying out a
 * megabyte of text at once held the page). */
export const PLAIN_PER_FRAME = 8 * 1024;

/** When a piece's HTML is put into the page over several frames: from this length on, with
 * about this many nodes and this many ms of moving a frame (of a long code block's groups of
 * lines, about codeNodes, a group or so: 4,000 nodes of highlighted code a frame held the page
 * for a second and more near the block's end, 500 for a quarter of a second); and how much of a finished
 * answer's HTML a frame changes when its groups take the place of the streamed pieces
 * (taking a megabyte answer's pieces out at once held the page for a second; putting in 512 KB
 * of a long table's parts, which a model faster than the page leaves all to its end, held it
 * 1.0-1.5 s a frame, about 2.5 ms a KB of rendering and layout), and how much a body's first
 * drawing puts in (nothing to take out; a text long enough to matter is drawn over frames by
 * its render, see loadedInFrames). Tests lower them. */
export const pieceInsert = {
  huge: 256 * 1024,
  nodes: 4000,
  codeNodes: 500,
  ms: 8,
  change: 64 * 1024,
  first: 512 * 1024,
  part: 4000,
  partChildren: 64,
};

function flat(frame: StreamingFrame): readonly string[] {
  if (frame.open.length === 0) return frame.settled;
  return frame.settled.length === 0 ? frame.open : frame.settled.concat(frame.open);
}

/**
 * What to draw of the finished answer's `frame` after `before` (the pieces drawn last): the
 * pieces that changed, in order, until about pieceInsert.change of HTML went in or out
 * (pieceInsert.first where nothing was drawn yet; at least one piece), the others as they were;
 * `frame` itself once every change fits.
 */
function changeOf(before: readonly string[], frame: StreamingFrame): StreamingFrame {
  const target = flat(frame);
  const n = Math.max(before.length, target.length);
  let budget = before.length === 0 ? pieceInsert.first : pieceInsert.change;
  let out: string[] | null = null;
  for (let i = 0; i < n; i++) {
    const was = i < before.length ? before[i] : "";
    const now = i < target.length ? target[i] : "";
    if (was === now) continue;
    if (budget > 0) {
      // A huge piece goes in over frames of its own.
      budget -= was.length + Math.min(now.length, pieceInsert.huge);
      continue;
    }
    out ??= Array.from({ length: n }, (_, k) => (k < target.length ? target[k] : ""));
    out[i] = was;
  }
  return out ? { settled: out, open: [], pending: true } : frame;
}

// Elements whose children the page lays out one by one, each a box of its own: appending
// one more to such an element lays out only the new one. Any other element holds inline
// content (a paragraph, a code block's lines) or is laid out as a whole (a table), and the
// page lays all of it out again whenever a node is added: putting a 1 MB code block's lines
// in a few thousand nodes a frame laid the whole block out again every frame, ten times the
// cost of putting it in at once.
const BLOCK_CONTAINERS = new Set([
  "ADDRESS", "ARTICLE", "ASIDE", "BLOCKQUOTE", "CENTER", "DD", "DETAILS", "DIV", "DL", "FIGURE",
  "FOOTER", "HEADER", "LI", "MAIN", "NAV", "OL", "SECTION", "UL",
]);
const BLOCKS = new Set([
  ...BLOCK_CONTAINERS, "DT", "FIGCAPTION", "H1", "H2", "H3", "H4", "H5", "H6", "HR", "P", "PRE",
  "SUMMARY", "TABLE",
]);

// A long code block whose lines stand in groups: its `pre`, and the `code` in it whose own box
// the page leaves out (chat.css), so that its groups are blocks of the `pre`.
function linesInGroups(node: Element): boolean {
  const pre = node.tagName === "CODE" ? node.parentElement : node;
  return pre !== null && pre.tagName === "PRE" && pre.classList.contains("code-grouped");
}

// Whether the children of `node` can go into the page a part at a time: a block container
// holding only blocks (blanks and comments between them draw nothing), or the `code` of a code
// block in groups (its last group's lines, after the blocks, are no more than a group).
function inParts(node: Node): boolean {
  if (node.nodeType !== Node.ELEMENT_NODE) return false;
  if (linesInGroups(node as Element)) return true;
  if (!BLOCK_CONTAINERS.has((node as Element).tagName)) return false;
  for (let child = node.firstChild; child; child = child.nextSibling) {
    if (child.nodeType === Node.COMMENT_NODE) continue;
    if (child.nodeType === Node.TEXT_NODE ? /\S/.test(child.nodeValue ?? "") : !BLOCKS.has((child as Element).tagName))
      return false;
  }
  return true;
}

// The nodes of the subtree at `root`, counted up to just past `limit`.
function nodesUpTo(root: Node, limit: number): number {
  let n = 1;
  const walk = root.ownerDocument!.createTreeWalker(root, NodeFilter.SHOW_ALL);
  while (n <= limit && walk.nextNode()) n++;
  return n;
}

// Containers whose blocks may be held in parts (see PARTED): a plain box around blocks
// draws as they would. Definition lists, details (whose summary must stay its child) and
// figures are left alone.
const PARTED_CONTAINERS = new Set([
  "ADDRESS", "ARTICLE", "ASIDE", "BLOCKQUOTE", "CENTER", "DIV", "FOOTER", "HEADER", "MAIN", "NAV", "SECTION",
]);
// Lists too: in the page's engine a box inside a list keeps its items' markers and numbers, but
// a box it may skip scopes the numbers (each would count from one) and clips the markers drawn
// left of the items. A list's box therefore reaches over the list's left padding (chat.css) and
// a numbered list's box carries on the count from the items before it.
const LISTS = new Set(["OL", "UL"]);
const HEADINGS = new Set(["H1", "H2", "H3", "H4", "H5", "H6"]);

// Whether the blocks of `node`, a container too big to go in at once, go into parts: only
// a plain container or a list of many blocks (pieceInsert.partChildren; a code block's frame,
// say, holds two and stays as it is). A list counting down is left as it is.
function parted(node: Element): boolean {
  if (node.childElementCount < pieceInsert.partChildren) return false;
  return PARTED_CONTAINERS.has(node.tagName) || (LISTS.has(node.tagName) && !node.hasAttribute("reversed"));
}

/** The box that holds a part of a huge container's blocks. */
export const PART_CLASS = "markdown-part";

// Where the children of a huge container go: the container's copy, or (PARTED) the part
// filled last, a new one once it holds enough nodes.
interface Target {
  from: Node;
  into: Node;
  copy?: Node;
  held?: number;
  // (a list's copy) the items moved into it so far
  items?: number;
}

/**
 * Puts the HTML of one piece into `into` a part a step: the first step parses it into a
 * detached element as the page would parse it in place, each later one moves its nodes in,
 * in order. Nodes move as they are; a block container holding more than a step's worth of
 * blocks goes in as its shallow copy (same name and attributes), and its children move into
 * the copy; any other element goes in whole, however big (see inParts).
 *
 * PARTED: the page spends time on every frame in proportion to all that is drawn in one
 * container when anything in it changes (measured: adding 10 nodes to a container already
 * holding 300,000 cost 200–700 ms a frame, and all the answer's frames together over a
 * minute, whatever the style sheets), and the page then skips nothing out of sight. So
 * the blocks of a huge plain container go into boxes of about pieceInsert.part nodes each
 * (class PART_CLASS), which the page skips while out of sight and lays out alone: a frame
 * then costs what it adds. A box ends, once full, before a heading (then its last block's
 * bottom margin is dropped, the heading's top margin being the larger: the gap stays what it
 * was), or anywhere once it holds four times as much. The text, the elements and their order
 * are the one parse's; only these boxes are added.
 */
export class PieceInsert {
  // The element whose children move next, and where to; the innermost last.
  private stack: Target[] | null = null;
  // The detached element the piece is parsed into, and its parse in batches.
  private box: HTMLElement | null = null;
  private parse: SplitParse | null | undefined;

  constructor(
    private readonly html: string,
    private readonly into: HTMLElement,
    private readonly now: () => number = () => performance.now(),
  ) {}

  /** One frame's work, for about `ms`: true once the whole piece is in. */
  step(ms = pieceInsert.ms): boolean {
    const started = this.now();
    if (!this.stack) {
      // The parse: in one go, or when the sanitiser made the HTML in batches, in the same
      // batches a step (see htmlBatches).
      if (!this.box) {
        this.box = this.into.ownerDocument.createElement("div");
        const split = splitOf(this.html);
        this.parse = split && SplitParse.start(this.box, split);
        if (this.parse) return false;
        this.box.innerHTML = this.html;
      } else if (this.parse && !this.parse.step(() => this.now() - started < ms)) return false;
      this.stack = [{ from: this.box, into: this.into }];
      return false;
    }
    let moved = 0;
    while (this.stack.length > 0) {
      const top = this.stack[this.stack.length - 1];
      const node = top.from.firstChild;
      if (!node) {
        this.stack.pop();
        continue;
      }
      const limit = linesInGroups(top.into as Element) ? pieceInsert.codeNodes : pieceInsert.nodes;
      if (moved > 0 && (moved >= limit || this.now() - started >= ms)) return false;
      const size = nodesUpTo(node, limit);
      if (top.copy) this.partFor(top, node);
      if (size <= limit || !inParts(node)) {
        top.into.appendChild(node);
        moved += size;
      } else {
        const copy = top.into.appendChild(node.cloneNode(false));
        top.from.removeChild(node);
        this.stack.push(parted(node as Element) ? { from: node, into: copy, copy, held: 0, items: 0 } : { from: node, into: copy });
        moved++;
      }
      // (a node bigger than a step is counted on, up to where it no longer matters)
      if (top.copy) top.held! += size > pieceInsert.nodes ? nodesUpTo(node, 4 * pieceInsert.part) : size;
      if (top.copy && (node as Element).tagName === "LI") top.items!++;
    }
    return true;
  }

  // Makes `top.into` the part `node` goes into (see PARTED).
  private partFor(top: Target, node: Node) {
    const element = node.nodeType === Node.ELEMENT_NODE;
    const full = top.held! >= pieceInsert.part && element;
    const heading = full && HEADINGS.has((node as Element).tagName);
    if (top.into !== top.copy && !heading && !(full && top.held! >= 4 * pieceInsert.part)) return;
    if (heading) (top.into as Element).classList.add(PART_CLASS + "-cut");
    const part = top.copy!.ownerDocument!.createElement("div");
    part.className = PART_CLASS;
    const list = top.copy as Element;
    if (LISTS.has(list.tagName)) {
      part.classList.add(PART_CLASS + "-list");
      // The box's own count starts where the items before it left the list's.
      if (list.tagName === "OL") part.style.counterReset = `list-item ${(Number(list.getAttribute("start")) || 1) - 1 + top.items!}`;
    }
    top.into = top.copy!.appendChild(part);
    top.held = 0;
  }
}

/** A share of the frames that draw answers (see drawSchedule). */
export interface DrawTurn {
  /** The answer's body it draws into. */
  owner: Element | null;
  /** Its own place in the page (an answer's turns go in the order of its text). */
  at: Element | null;
  /** Does a frame's work, for about `ms` (at least a step); true while work is left. */
  run(ms: number): boolean;
}

/**
 * One schedule for the work of all the answers drawn over frames at once (a session loaded
 * with several long answers, the huge pieces going in): each frame's budget (frameBudget.ms)
 * is shared among them, not spent by each: a session of ten long answers held the page ten
 * budgets a frame. The answer the user looks at goes first, then the newer ones; a turn
 * starts only while the frame has time left, and the first one of a frame does at least a
 * step, so a frame costs about the budget and one step whatever the number of answers.
 *
 * What is out of sight does not wait for frames alone: a window that paints nothing new (all
 * that changes is out of sight) is given frames far less often than it could draw, and a
 * session of eight long answers was still not drawn whole after 25 minutes, the process mostly
 * idle. While no answer in sight waits, the turns also go on in tasks of the same budget
 * (drawTasks), each yielding to input and painting before the next. Where the page cannot tell
 * what is in sight, any answer may be: frames alone draw.
 */
class DrawSchedule {
  private readonly turns = new Set<DrawTurn>();
  private handle: unknown = null;
  private task: unknown = null;
  // The answers in sight, as the page last told (none where it cannot tell).
  private readonly seen = new Set<Element>();
  private observer: IntersectionObserver | undefined;

  want(turn: DrawTurn) {
    this.turns.add(turn);
    if (turn.owner) this.watch()?.observe(turn.owner);
    this.ask();
  }

  drop(turn: DrawTurn) {
    this.turns.delete(turn);
    if (this.turns.size > 0) return;
    if (this.handle !== null) animationFrameScheduler.cancel(this.handle);
    if (this.task !== null) drawTasks.cancel(this.task);
    this.handle = this.task = null;
  }

  /** The answer `owner` is gone from the page. */
  forget(owner: Element) {
    this.observer?.unobserve(owner);
    this.seen.delete(owner);
  }

  private watch(): IntersectionObserver | null {
    if (!this.observer && typeof IntersectionObserver === "function")
      this.observer = new IntersectionObserver((entries) => {
        for (const e of entries) {
          if (e.isIntersecting) this.seen.add(e.target);
          else this.seen.delete(e.target);
        }
      });
    return this.observer ?? null;
  }

  // Which of two turns goes first: the answer in sight, then the newer answer, then the
  // earlier place in one answer.
  private order = (a: DrawTurn, b: DrawTurn): number => {
    const seen = Number(this.seenTurn(b)) - Number(this.seenTurn(a));
    if (seen !== 0) return seen;
    if (a.owner !== b.owner) return a.owner && b.owner ? (a.owner.compareDocumentPosition(b.owner) & Node.DOCUMENT_POSITION_FOLLOWING ? 1 : -1) : a.owner ? -1 : 1;
    if (!a.at || !b.at || a.at === b.at) return 0;
    return a.at.compareDocumentPosition(b.at) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1;
  };

  private seenTurn(turn: DrawTurn): boolean {
    return turn.owner !== null && this.seen.has(turn.owner);
  }

  // Asks for the next frame, and for a task while nothing in sight waits (see above).
  private ask() {
    if (this.turns.size === 0) return;
    this.handle ??= animationFrameScheduler.request(() => {
      this.handle = null;
      this.slice();
    });
    if (this.task !== null || !this.observer || [...this.turns].some((t) => this.seenTurn(t))) return;
    this.task = drawTasks.request(() => {
      this.task = null;
      // (an answer that came in sight since then waits for its frame, drawn first)
      if (![...this.turns].some((t) => this.seenTurn(t))) this.slice();
      else this.ask();
    });
  }

  private slice() {
    const budget = frameBudget.ms;
    const started = performance.now();
    let ran = 0;
    try {
      for (const turn of [...this.turns].sort(this.order)) {
        const left = budget - (performance.now() - started);
        if (left <= 0 && ran > 0) break;
        this.turns.delete(turn);
        ran++;
        if (turn.run(Math.max(left, 0))) this.turns.add(turn);
      }
    } finally {
      this.ask();
    }
  }
}

/** Tasks of their own for the drawing between frames (see DrawSchedule; tests replace it): a
 * message posted to itself runs after what is queued already (input among it), with none of the
 * lower bound of nested timeouts. */
export const drawTasks: FrameScheduler = (() => {
  const waiting = new Map<number, () => void>();
  let next = 0;
  let port: MessagePort | null = null;
  const post = (id: number) => {
    if (!port && typeof MessageChannel === "function") {
      const channel = new MessageChannel();
      channel.port1.onmessage = (e: MessageEvent<number>) => waiting.get(e.data)?.();
      // (a port listened to keeps a test runner's process alive; a browser has no such call)
      (channel.port1 as MessagePort & { unref?: () => void }).unref?.();
      port = channel.port2;
    }
    if (port) port.postMessage(id);
    else setTimeout(() => waiting.get(id)?.(), 0);
  };
  return {
    request(run) {
      const id = ++next;
      waiting.set(id, () => {
        waiting.delete(id);
        run();
      });
      post(id);
      return id;
    },
    cancel: (handle) => void waiting.delete(handle as number),
  };
})();
export const drawSchedule = new DrawSchedule();

// Tells the body that a piece starts (+1) or ends (-1) being put into the page over frames.
const Inserting = createContext<(change: number) => void>(() => {});

/** Tells the chat what becomes of a streamed answer's body drawn after its text stopped
 * growing (its finished pieces, or a huge piece, going in over frames): it starts being drawn,
 * it is drawn and let go (told just before its height is free again; still settling as the
 * page lays out the groups that come in sight), and it has settled. */
export type AnswerDrawn = "drawing" | "let go" | "settled";
export const AnswerDrawing = createContext<(state: AnswerDrawn) => void>(() => {});

// Tells the body where a huge piece goes in over frames (its box), so that the groups holding
// it are laid out while it fills (see MarkdownBody).
const Filling = createContext<(box: Element) => void>(() => {});
const GROUP_CLASS = "markdown-group";
/** A group laid out even while out of sight (chat.css), as a huge piece fills it. */
const FILLED = "markdown-filled";

function HugeHtml({ html }: { html: string }) {
  const box = useRef<HTMLDivElement>(null);
  const inserting = useContext(Inserting);
  const filling = useContext(Filling);
  // In the commit that mounts the empty piece, not in a later effect: whoever looks at the
  // page in between must see that the body is still drawing.
  useLayoutEffect(() => {
    const into = box.current!;
    const insert = new PieceInsert(html, into);
    let done = false;
    inserting(1);
    filling(into);
    const turn: DrawTurn = {
      owner: into.closest(".markdown-content"),
      at: into,
      run: (ms) => {
        if (!insert.step(Math.min(ms, pieceInsert.ms))) return true;
        done = true;
        inserting(-1);
        return false;
      },
    };
    // The parse too waits for a frame: the one that mounted this piece did work enough.
    drawSchedule.want(turn);
    return () => {
      drawSchedule.drop(turn);
      into.replaceChildren();
      if (!done) inserting(-1);
    };
  }, [html, inserting, filling]);
  return <div className="markdown-piece" ref={box} />;
}

// Whether the answer is still streaming (its open pieces change from frame to frame).
const Streaming = createContext(false);

const Html = memo(function Html({ html, open }: { html: string; open: boolean }) {
  const streaming = useContext(Streaming);
  // A huge piece that stays is put in over frames; one still changing every frame is set at
  // once, as starting it over each frame would never show it whole. A piece keeps the way it
  // was drawn while its HTML stays the same (an open piece that settles is not drawn again).
  const drawn = useRef<{ html: string; huge: boolean } | null>(null);
  if (drawn.current?.html !== html) drawn.current = { html, huge: html.length >= pieceInsert.huge && !(streaming && open) };
  if (drawn.current.huge) return <HugeHtml html={html} />;
  return <div className="markdown-piece" dangerouslySetInnerHTML={{ __html: html }} />;
});

// Runs `run` in the animation frame `n` frames from now, unless cancelled first.
function afterFrames(n: number, run: () => void): { cancel(): void } {
  let handle: unknown = null;
  const frame = (left: number) => {
    handle = animationFrameScheduler.request(() => (left > 1 ? frame(left - 1) : run()));
  };
  frame(n);
  return { cancel: () => animationFrameScheduler.cancel(handle) };
}

// Whether the pieces of `frame` hold together at least a huge piece's worth of HTML.
function holdsMuch(frame: StreamingFrame): boolean {
  let size = 0;
  for (const pieces of [frame.settled, frame.open])
    for (const html of pieces) if ((size += html.length) >= pieceInsert.huge) return true;
  return false;
}

function pieceAt(frame: StreamingFrame, i: number): string {
  return i < frame.settled.length ? frame.settled[i] : frame.open[i - frame.settled.length];
}

function count(frame: StreamingFrame): number {
  return frame.settled.length + frame.open.length;
}

interface GroupProps {
  frame: StreamingFrame;
  start: number;
  span: number;
  /** Whether every piece of the group was settled when it was drawn (the settled array grows in place). */
  settled: boolean;
}

function group(frame: StreamingFrame, start: number, span: number): ReactElement {
  const settled = start + span <= frame.settled.length;
  return <Group key={start} frame={frame} start={start} span={span} settled={settled} />;
}

const Group = memo(
  function Group({ frame, start, span }: GroupProps) {
    const end = Math.min(start + span, count(frame));
    const out: ReactElement[] = [];
    if (span === FAN)
      for (let i = start; i < end; i++) out.push(<Html key={i} html={pieceAt(frame, i)} open={i >= frame.settled.length} />);
    else for (let s = start; s < end; s += span / FAN) out.push(group(frame, s, span / FAN));
    return <div className={GROUP_CLASS}>{out}</div>;
  },
  // Settled pieces of one text never change while it goes on (the same
  // settled array only grows); a text that starts over has a new array.
  (a, b) => a.settled && b.settled && a.start === b.start && a.span === b.span && a.frame.settled === b.frame.settled,
);

export const MarkdownBody = memo(function MarkdownBody({
  content,
  list,
  streaming = false,
}: {
  content: string;
  list: AllowList;
  streaming?: boolean;
}) {
  // Kept from the streaming frames to the finished text, and for a text that was never streamed, absent.
  const stream = useRef<{ list: AllowList; render: StreamingRender } | null>(null);
  // A long plain text's pieces, and the ones drawn so far (an array that only grows).
  const plain = useRef<{ content: string; pieces: string[]; shown: string[] } | null>(null);
  // Counts the frames that asked again for pieces left over.
  const [more, setMore] = useState(0);
  // How many huge pieces are still being put into the page (the ref as of now: a piece that
  // mounts counts in the same commit).
  const [inserting, setInserting] = useState(0);
  const insertingNow = useRef(0);
  const countInserting = useMemo(
    () => (change: number) => {
      insertingNow.current += change;
      setInserting((n) => n + change);
    },
    [],
  );
  // The frame of `content` (ms: the time it may take; null in a render, the whole budget, where
  // a long text never streamed draws nothing yet and waits for its turns).
  const draw = useMemo(
    () =>
      (content: string, streaming: boolean, list: AllowList, ms: number | null): StreamingFrame => {
        if (stream.current && stream.current.list !== list) stream.current = null;
        // A text drawn in a render (not in its turn) past what one render draws at once waits
        // for its turn: nothing of it is drawn yet.
        const waits = () => ms === null && !stream.current && !takeAtOnce(content.length);
        if (!streaming && list === "basic" && content.length >= USER_PLAIN_MIN) {
          // A long text of the user's is drawn a part a frame.
          if (plain.current?.content !== content) plain.current = { content, pieces: plainTextPieces(content), shown: [] };
          const { pieces, shown } = plain.current;
          for (let size = 0; shown.length < pieces.length && size < PLAIN_PER_FRAME; ) {
            const piece = pieces[shown.length];
            shown.push(piece);
            size += piece.length;
          }
          return { settled: shown, open: [], pending: shown.length < pieces.length };
        }
        plain.current = null;
        if (!streaming) {
          // A long text never streamed (an answer drawn from disk) is rendered over frames as a
          // finished stream is: rendering a megabyte answer in one go held the page for seconds.
          // It starts at its first turn: a session loads all its answers in one render.
          if (!stream.current && list === "extended" && (content.length >= loadedInFrames.min || waits())) {
            stream.current = { list, render: new StreamingRender(list) };
            if (ms === null) return { settled: NOTHING_SETTLED, open: [], pending: true };
          }
          // (the user's text, shorter than a long one: drawn at once in its turn)
          if (list === "basic" && waits()) return { settled: NOTHING_SETTLED, open: [], pending: true };
          if (stream.current) stream.current.render.budgetMs = ms ?? frameBudget.ms;
          const frame = stream.current
            ? stream.current.render.finished(content)
            : { settled: NOTHING_SETTLED, open: renderMarkdownPieces(content, list) };
          if (!frame.pending) stream.current = null;
          return frame;
        }
        stream.current ??= { list, render: new StreamingRender(list) };
        stream.current.render.budgetMs = ms ?? frameBudget.ms;
        return stream.current.render.frame(content);
      },
    [],
  );
  // The props as of the last render, and a frame the schedule drew for them (the next render's).
  const props = useRef({ content, streaming, list });
  props.current = { content, streaming, list };
  const ahead = useRef<{ content: string; streaming: boolean; list: AllowList; frame: StreamingFrame } | null>(null);
  const frame = useMemo((): StreamingFrame => {
    const early = ahead.current;
    ahead.current = null;
    if (early && early.content === content && early.streaming === streaming && early.list === list) return early.frame;
    return draw(content, streaming, list, null);
    // `more` takes the frame drawn in the body's turn.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [content, streaming, list, more]);
  const body = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!frame.pending) return;
    const turn: DrawTurn = {
      owner: body.current,
      at: body.current,
      run: (ms) => {
        const { content, streaming, list } = props.current;
        ahead.current = { content, streaming, list, frame: draw(content, streaming, list, ms) };
        setMore((n) => n + 1);
        return false;
      },
    };
    drawSchedule.want(turn);
    return () => drawSchedule.drop(turn);
  }, [frame, draw]);
  // What the page shows: a finished answer's change goes in over frames (drawn: the pieces
  // drawn last, or the streaming frame they are).
  const drawn = useRef<readonly string[] | StreamingFrame>([]);
  const [changing, setChanging] = useState(0);
  const shown = useMemo((): StreamingFrame => {
    if (streaming || frame.pending) {
      drawn.current = frame;
      return frame;
    }
    const before = Array.isArray(drawn.current) ? drawn.current : flat(drawn.current as StreamingFrame);
    const next = changeOf(before, frame);
    drawn.current = next === frame ? frame : next.settled;
    return next;
    // `changing` asks again for the same frame.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [frame, streaming, changing]);
  useEffect(() => {
    if (shown === frame || !shown.pending) return;
    const next = animationFrameScheduler.request(() => setChanging((n) => n + 1));
    return () => animationFrameScheduler.cancel(next);
  }, [shown, frame]);
  const groups: ReactElement[] = [];
  for (let s = 0; s < count(shown); s += TOP_SPAN) groups.push(group(shown, s, TOP_SPAN));
  // A long answer's groups out of sight are skipped by the page's layout and
  // painting (scrolling a megabyte answer one step cost a third of a second).
  // Short answers are drawn as they always were: a skipped group clips what
  // overflows it, such as a formula wider than the column. An answer is long
  // too from the frame whose pieces hold a huge piece's worth of HTML (a huge
  // piece's nodes are then still to go in): changing the class later, with a
  // megabyte code block in the page, laid all of it out again (a fifth to a
  // third of a second), and a code block still arriving reached the count of
  // pieces with a megabyte of lines drawn.
  const long = count(shown) > LONG_ANSWER_PIECES || holdsMuch(shown);

  // A streamed answer is never shorter, while it is drawn over frames (parts left for the next
  // frames, a huge piece going in) or while it streams long, than it was last laid out. Drawn
  // content is taken out before what takes its place is all in: a finished answer's pieces
  // change a part a frame, a huge piece starts from an empty box, a long answer's groups out
  // of sight are skipped at the height they last had (and an answer whose open table went into
  // kept parts shrank from 12,645 to 944 px). The answer would shrink for those frames, and the
  // scroll list clamp its place (a view that followed the end, or a place the user scrolled
  // to, taken to the answer's top) and keep it there as the answer grows back. The height held
  // is the one the user's place was set against (min-height, nothing else drawn or laid out for
  // it); it goes once the body is drawn, or when its width changes (the text reflows: the old
  // height no longer stands for it). Nothing is held for a text that was never streamed, nor
  // for a short one that streams and only grows.
  //
  // The groups holding a huge piece that fills are laid out even while out of sight (FILLED):
  // a group the page skips keeps the height it had, so a piece filling above a view held at
  // the old end would never reach it, and the answer would drop to the old height once let
  // go. Only those: the groups whose pieces were taken out are gone once the finished pieces
  // are in, and keeping every changed group laid out made a megabyte answer's finish take
  // minutes.
  const streamed = useRef(false);
  streamed.current ||= streaming;
  const sized = useRef<{ observer: ResizeObserver; width: number; height: number } | null>(null);
  const held = useRef<number | null>(null);
  const filled = useRef<Element[]>([]);
  const filling = useMemo(
    () => (box: Element) => {
      if (!streamed.current) return;
      for (let e = box.parentElement; e && e !== body.current; e = e.parentElement) {
        if (!e.classList.contains(GROUP_CLASS) || e.classList.contains(FILLED)) continue;
        e.classList.add(FILLED);
        filled.current.push(e);
      }
    },
    [],
  );
  const reportDrawing = useContext(AnswerDrawing);
  const reported = useRef(false);
  const settling = useRef<{ cancel(): void } | null>(null);
  // Frames left in which the list may still follow a body that grows once let go (see below).
  const tail = useRef(0);
  const streamingNow = useRef(streaming);
  streamingNow.current = streaming;
  // Whether the body streamed at its last commit: the commit that ends the stream settles it
  // even when nothing is left to draw over frames (its last text may come with its end, and
  // a long answer's groups out of sight take their heights a frame or so later).
  const streamedBefore = useRef(streaming);
  // Ends the drawing for the list, and stops watching the body's size once it no longer streams.
  const ended = useRef(() => {});
  ended.current = () => {
    settling.current = null;
    tail.current = 0;
    if (reported.current) reportDrawing("settled");
    reported.current = false;
    if (!streamingNow.current) {
      sized.current?.observer.disconnect();
      sized.current = null;
    }
  };
  // After every commit, once the children's effects (a huge piece that mounts) have run.
  useLayoutEffect(() => {
    const element = body.current!;
    if (streaming && !sized.current) {
      // The size of a streamed body as the page last laid it out.
      const observer = new ResizeObserver((entries) => {
        const { width, height } = entries[entries.length - 1].contentRect;
        const last = sized.current;
        if (!last) return;
        if (held.current !== null && width !== last.width) {
          held.current = null;
          element.style.removeProperty("min-height");
        }
        if (tail.current > 0 && height !== last.height) {
          tail.current--;
          settling.current?.cancel();
          settling.current = afterFrames(QUIET_FRAMES, () => ended.current());
        }
        last.width = width;
        last.height = height;
      });
      sized.current = { observer, width: -1, height: 0 };
      observer.observe(element);
    }
    // A text drawn over frames after it came (an answer drawn from disk, a finished answer's
    // change going in a part a frame) is laid out in the commit that puts its part in. Left
    // to the frame's own layout, one early frame of a loaded megabyte table (after its first
    // 130-190 KB of parts) took 200-400 ms, where laying out each part as it goes in keeps
    // every frame of it near 100 ms (measured in the window, six loads each).
    if (!streaming && (frame.pending || shown.pending)) void element.offsetHeight;
    const inserting = insertingNow.current > 0;
    const drawing =
      streamed.current && (inserting || frame.pending === true || shown.pending === true || (streaming && long));
    const streamEnded = streamedBefore.current && !streaming;
    streamedBefore.current = streaming;
    if (drawing) {
      settling.current?.cancel();
      settling.current = null;
      tail.current = 0;
      const height = sized.current?.height ?? 0;
      if (height > (held.current ?? 0)) {
        held.current = height;
        element.style.minHeight = `${height}px`;
      }
      // The list follows the messages while they stream; this, what grows with no message.
      if (!reported.current && (inserting || !streaming)) {
        reportDrawing("drawing");
        reported.current = true;
      }
      return;
    }
    if (settling.current || (held.current === null && !reported.current && filled.current.length === 0 && !streamEnded))
      return;
    if (streamEnded && !reported.current) {
      reportDrawing("drawing");
      reported.current = true;
    }
    // The commit that ends the drawing may still add to the answer (its last pieces): what
    // stood for the drawing goes once a frame has laid that out. The list follows the answer
    // until its height has stayed the same for a while (QUIET_FRAMES): groups the page skipped
    // until then (drawn while out of sight, at a height that is not theirs) are laid out as
    // the view that follows the end reaches them, a frame or so after it does, and the answer
    // grows.
    // The list hears of it first, while the answer still holds its height: a view that does not
    // follow it is kept where it is should the answer be shorter without the hold.
    settling.current = afterFrames(2, () => {
      if (reported.current) reportDrawing("let go");
      for (const group of filled.current) group.classList.remove(FILLED);
      filled.current = [];
      if (held.current !== null) element.style.removeProperty("min-height");
      held.current = null;
      tail.current = FOLLOW_TAIL;
      settling.current = afterFrames(QUIET_FRAMES, () => ended.current());
    });
  });
  useLayoutEffect(() => {
    const element = body.current!;
    return () => {
      settling.current?.cancel();
      settling.current = null;
      tail.current = 0;
      sized.current?.observer.disconnect();
      sized.current = null;
      if (reported.current) reportDrawing("settled");
      reported.current = false;
      drawSchedule.forget(element);
    };
  }, [reportDrawing]);

  return (
    // data-rendering: parts are still to be drawn in the next frames (what a test or a
    // measurement waits for before it takes the text as shown whole).
    <div
      ref={body}
      className={long ? "markdown-content markdown-long" : "markdown-content"}
      data-testid="markdown-body"
      data-rendering={frame.pending || shown.pending || inserting > 0 ? "true" : undefined}
    >
      {/* A finished answer whose pieces join like its whole render keeps them
          as they are drawn (drawing a long answer anew costs seconds of
          layout); otherwise the whole render takes the first piece's place. */}
      <Streaming.Provider value={streaming}>
        <Inserting.Provider value={countInserting}>
          <Filling.Provider value={filling}>{groups}</Filling.Provider>
        </Inserting.Provider>
      </Streaming.Provider>
    </div>
  );
});

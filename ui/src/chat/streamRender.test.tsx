// A streaming answer is cut into pieces that are rendered one by one; the
// cutting goes on from the pieces already settled. On a corpus of answers:
// the incremental cutting gives the whole cutting at every step, whatever the
// size of the deltas; the pieces rendered one by one give the whole text's
// HTML; and the finished message shows exactly the whole text's render.
// One difference is known and accepted while an answer streams: a reference
// link whose definition lies in a later piece shows as text until the answer
// is finished (the last text of the corpus). And one for good: a table longer
// than the bound is drawn, streamed or not, as several tables of its rows, its
// cells exactly the whole render's.
// A long open paragraph renders its plain start once: the piece's HTML is
// exactly its whole render, whatever follows the plain start. The finished
// answer is assembled from its pieces only when that gives exactly the whole
// text's render (random documents of awkward blocks).
import { act, render, waitFor } from "@testing-library/react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { drawTasks, drawnAtOnce, loadedInFrames, MarkdownBody, PART_CLASS, PieceInsert, pieceInsert, PLAIN_PER_FRAME } from "./MarkdownBody";
import {
  markdownParser,
  pieceForRender,
  piecesJoinLikeWhole,
  PIECEWISE_MIN,
  PLAIN_START_MIN,
  PlainStart,
  renderMarkdown,
  renderMarkdownAtOnce,
  renderMarkdownPieces,
  normalLineEnds,
  renderWithPlainStart,
  splitMarkdownBlocks,
  StreamingBlockSplitter,
  StreamingRender,
  frameBudget,
  FRAME_BUDGET_MS,
  CUT_PER_FRAME,
  joinGroups,
  joinPlan,
  OPEN_CODE_PLAIN_MIN,
  OPEN_TABLE_PARTS_MIN,
  OPEN_LIST_PARTS_MIN,
  OFF_THREAD_CODE_MIN,
  offThread,
  codeLines,
  renderStats,
  cleanBatch,
  splitOf,
  type StreamingFrame,
} from "./markdown";
import { highlightCode } from "./highlight";
import { laidOutHeight, laidOutPage } from "../test/laidOutPage";
import { ABSENT, swapGlobal } from "../test/globalState";
import hljs from "highlight.js";
import { Lexer } from "marked";

// The sanitiser walks each HTML it cleans with a node iterator, and the test page holds every
// document so walked (through weak references) until the test yields: a long test that renders
// case after case without yielding held gigabytes. Such tests yield between cases.
const released = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

// A page that tells which answer is in sight: the one whose wrapper's data-answer is `inSight`.
const sight: { answer: string | null } = { answer: null };
class SightObserver {
  constructor(private readonly told: IntersectionObserverCallback) {}
  observe(target: Element) {
    const seen = target.parentElement!.getAttribute("data-answer") === sight.answer;
    this.told([{ target, isIntersecting: seen } as IntersectionObserverEntry], this as unknown as IntersectionObserver);
  }
  unobserve() {}
  disconnect() {}
}

// These tests look at whole frames; the budget's own test sets its clock.
beforeEach(() => {
  frameBudget.ms = Infinity;
  frameBudget.cut = Infinity;
});
afterEach(() => {
  frameBudget.ms = FRAME_BUDGET_MS;
  frameBudget.cut = CUT_PER_FRAME;
  frameBudget.openCode = OPEN_CODE_PLAIN_MIN;
  frameBudget.openTable = OPEN_TABLE_PARTS_MIN;
  frameBudget.openList = OPEN_LIST_PARTS_MIN;
  Object.assign(pieceInsert, hugePiece);
  offThread.highlighter = undefined;
  offThread.min = OFF_THREAD_CODE_MIN;
  codeLines.group = linesPerGroup;
  // A spy keeps every call's arguments and result (megabytes of text here) after its restore.
  vi.clearAllMocks();
});
const hugePiece = { ...pieceInsert };
const linesPerGroup = codeLines.group;

const corpus: string[] = [
  "plain answer with one paragraph",
  "# Title\n\nFirst paragraph with `code` and **bold**.\n\nSecond one, <b>not a tag</b> & 1 < 2.\n",
  "Steps:\n\n1. one\n2. two\n\n3. three, loose\n\n   indented continuation\n\n- a\n- b\n\n  - nested\n\n- c\n\nAfter the list.",
  "```python\ndef f(x):\n\n    return x < 3\n```\n\nText between.\n\n~~~\nplain fence\n\n~~~\n\n````md\n```\ninner\n```\n````\n\nend",
  "Inline $a^2 + b^2$ and display:\n\n$$\n\\int_0^1 x\\,dx\n\n= \\frac12\n$$\n\nAfter math, $$e^{i\\pi}$$ inline.",
  "| a | b |\n|---|---|\n| 1 | 2 |\n\n> quoted\n>\n> still quoted\n\n    indented code\n\n    more code\n\nend",
  "中文段落，包含表情😀和<标签>。\n\n第二段：`代码`\n\n- 项目一\n- 项目二\n\n结束🎉",
  "Unclosed fence at the end:\n\n```js\nconst x = 1;\n\nconst y = 2;",
  "* star\n\n+ plus\n\n10) paren\n\n11) next\n\ntext\n\n---\n\nafter rule\n\nsetext\n===\n\nend",
  "trailing\n\n\n\nmany blank lines\n\n\n",
  "Before:\n\\[\na\n\nb\n\\]\n\nAfter \\[ mid.\n\n\\[ one line \\]\n\n\\[\\]\n\nnever closed\n\nend",
  "Ref [link][r] and [other].\n\n[r]: https://example.com\n\n[other]: https://example.org \"t\"\n\ntrailing\n\n\n\nmany blank lines\n",
];

// Cuts of a text into deltas: one character, a fixed size, and sizes that vary.
function deltas(text: string, kind: number): string[] {
  const out: string[] = [];
  let i = 0;
  let k = 1;
  while (i < text.length) {
    const n = kind === 0 ? 1 : kind === 1 ? 7 : 1 + ((k = (k * 37 + 11) % 61) % 23);
    out.push(text.slice(i, i + n));
    i += n;
  }
  return out;
}


// The cells of `html`'s tables in order, as their HTML.
function tableCells(html: string): string[] {
  const box = document.createElement("div");
  box.innerHTML = html;
  return [...box.querySelectorAll("th, td")].map((c) => c.outerHTML);
}

/**
 * The HTML `html` read as one: the parts a long list or table is drawn in joined again (a list
 * part's items on the list before it, an unmarked item's content on the item before it, a table
 * part's rows on the table before it), without the classes and the first number the parts
 * carry; its line breaks between elements as one.
 */
function joinedParts(html: string): string {
  const box = document.createElement("div");
  box.innerHTML = html;
  for (const cont of box.querySelectorAll(":is(ul, ol).list-open-cont")) {
    cont.previousElementSibling!.lastElementChild!.append(...cont.firstElementChild!.childNodes);
    cont.remove();
  }
  for (const part of box.querySelectorAll(":is(ul, ol):is(.list-open-more, .list-open-last)")) {
    part.previousElementSibling!.append(...part.childNodes);
    part.remove();
  }
  for (const part of box.querySelectorAll("table.table-open:not(.table-open-first)")) {
    part.previousElementSibling!.querySelector("tbody")!.append(...part.querySelector("tbody")!.childNodes);
    part.remove();
  }
  for (const element of box.querySelectorAll("[class]")) {
    for (const name of [...element.classList]) if (/^(?:list|table)-open/.test(name)) element.classList.remove(name);
    if (element.classList.length === 0) element.removeAttribute("class");
  }
  for (const list of box.querySelectorAll("ol[start='1']")) list.removeAttribute("start");
  return box.innerHTML.replace(/\n+/g, "\n");
}

/**
 * Ends a streamed answer frame by frame: its last frame, how many frames it
 * took and the longest text the watched parser was given (the watch ends).
 */
function finishWatchingParser(
  stream: StreamingRender,
  text: string,
  parse: { mock: { calls: unknown[][] }; mockRestore(): void },
) {
  let frame = stream.finished(text);
  let frames = 1;
  for (; frame.pending; frames++) frame = stream.finished(text);
  const longest = Math.max(...parse.mock.calls.map(([c]) => (c as string).length));
  parse.mockRestore();
  return { frame, frames, longest };
}

describe("streaming render", () => {
  it("cuts the growing text into the whole text's pieces at every step", () => {
    for (const text of corpus) {
      for (const kind of [0, 1, 2]) {
        const splitter = new StreamingBlockSplitter();
        let seen = "";
        for (const d of deltas(text, kind)) {
          seen += d;
          const whole = splitMarkdownBlocks(seen);
          expect(splitter.split(seen)).toEqual(whole);
          expect(splitter.renderPieces(seen)).toEqual(whole.map(pieceForRender));
        }
      }
      // A text that does not continue the last one starts over.
      const splitter = new StreamingBlockSplitter();
      splitter.split(text);
      expect(splitter.split("other\n\ntext")).toEqual(["other\n", "text"]);
    }
  });

  it("renders the pieces one by one into the whole text's HTML", () => {
    const html = (s: string) => {
      const div = document.createElement("div");
      div.innerHTML = s;
      // Formula markup is typeset alike; only the slots' random names differ.
      return div.innerHTML;
    };
    for (const text of corpus.slice(0, -1)) {
      const pieces = splitMarkdownBlocks(text).map(pieceForRender);
      expect(html(pieces.map((p) => renderMarkdown(p, "extended")).join(""))).toBe(html(renderMarkdown(text, "extended")));
    }
  });

  it("shows the finished message exactly as the whole text renders", () => {
    for (const text of corpus) {
      const { container, rerender, unmount } = render(<MarkdownBody content="" list="extended" streaming />);
      let seen = "";
      for (const d of deltas(text, 2)) {
        seen += d;
        act(() => rerender(<MarkdownBody content={seen} list="extended" streaming />));
      }
      const pieces = [...container.querySelectorAll(".markdown-piece")].map((p) => p.innerHTML).join("");
      const whole = document.createElement("div");
      whole.innerHTML = renderMarkdown(text, "extended");
      if (text !== corpus.at(-1)) expect(pieces).toBe(whole.innerHTML);
      const drawn = [...container.querySelectorAll(".markdown-piece")];
      const drawnHtml = drawn.map((p) => p.innerHTML);
      act(() => rerender(<MarkdownBody content={text} list="extended" />));
      const shown = [...container.querySelectorAll(".markdown-piece")];
      expect(shown.map((p) => p.innerHTML).join("")).toBe(whole.innerHTML);
      // Pieces that join like the whole stay as drawn; otherwise each group of
      // pieces that do not is rendered in its first piece's place, the others
      // left empty, and every piece whose HTML did not change stays as drawn.
      const joins = piecesJoinLikeWhole(text, splitMarkdownBlocks(text).map(pieceForRender));
      if (joins) expect(shown.slice(0, -1)).toEqual(drawn.slice(0, shown.length - 1));
      else {
        expect(shown).toHaveLength(drawn.length);
        shown.forEach((p, i) => {
          if (i < shown.length - 1 && p.innerHTML === drawnHtml[i]) expect(p).toBe(drawn[i]);
        });
      }
      unmount();
    }
  });
});

// Prose of plain characters long enough for its start to be rendered once.
function prose(seed: number, words: string[] = ["lorem", "ipsum", "dolor,", "sit", "amet.", "(consectetur)", "it's", "\"quoted\"", "a/b", "x-y", "42", "Ünïcødé", "中文", "😀"]): string {
  let out = "Start";
  let k = seed;
  while (out.length < PLAIN_START_MIN + 100) {
    k = (k * 1103515245 + 12345) % 2147483648;
    out += " " + words[k % words.length];
  }
  return out + " ";
}

// What may follow a plain start: everything the renderer or the sanitiser reads.
const tails = [
  "plain end", "**bold** and *em* and _under_ end", "*open emphasis", "`code span` end", "[link](http://a.b) end",
  "[ref] end\n\n[ref]: http://example.com", "www.example.com end", "mail me@example.com end", "https://example.com end",
  "$x^2$ and \\(y\\) end", "~~gone~~ end", "<b>tag</b> end", "&amp; &copy; & end", "wiped }} end", "{{ template end",
  "${x} end", "<% erb %> end", "two spaces  \nhard break", "line\n===", "line\n---", "| a | b |\n|---|---|\n| 1 | 2 |",
  "x\n- list", "x\n# heading", "x\n```js\nlet a = 1;\n```", "x\n$$\n\\frac12\n$$", "。中文结束", "😀 emoji",
  "mark \uE000 inside", "'single' \"double\"", "non\u00a0breaking", "\\*escaped\\* end", "! [not image](x)", "![img](x.png)",
  "a_b_c snake", "_", "*", "`", "www.", "\n\nnext paragraph", " leading blank", "\ttab",
];

describe("a long open paragraph", () => {
  it("finds the plain start as the text grows, and only there", () => {
    const plain = new PlainStart();
    expect(plain.update("Hello world and more")).toBe("Hello world and ".length);
    expect(plain.update("Hello world and more words")).toBe("Hello world and more ".length);
    // A start may not end where nothing follows it yet.
    expect(plain.update("Hello world and more words ")).toBe("Hello world and more ".length);
    expect(plain.update("Hello world and more words *x")).toBe("Hello world and more words ".length);
    // Past a character the renderer reads, the start grows no more.
    expect(plain.update("Hello world and more words *x and even more")).toBe("Hello world and more words ".length);
    // A text that does not continue the last one starts over.
    expect(plain.update("中文，句子。更多")).toBe("中文，句子。".length);
    for (const text of ["# Heading text", "- item text", "1. item", " indented text", "`code` text", "> quote text"])
      expect(new PlainStart().update(text)).toBe(0);
    expect(new PlainStart().update("go to www.example.com now")).toBe("go to ".length);
    // A letter outside the first plane, its halves arriving apart.
    const split = new PlainStart();
    expect(split.update("\ud840")).toBe(0);
    expect(split.update("\ud840\udc00 and more")).toBe("\ud840\udc00 and ".length);
    expect(new PlainStart().update("a backslash\\n stops it")).toBe("a ".length);
    // A line break ends the run; whether the blank before it may end the start, the render decides.
    expect(new PlainStart().update("line one \nline two")).toBe("line one ".length);
  });

  it("renders a piece with its plain start exactly as the whole piece, at every length", () => {
    for (const [seed, tail] of tails.entries()) {
      const text = prose(seed) + tail;
      const plain = new PlainStart();
      // The piece as it arrives: from just before the plain start's end to the whole tail.
      for (let end = PLAIN_START_MIN; end <= text.length; end += end < text.length - 40 ? 13 : 1) {
        const piece = text.slice(0, end);
        const n = plain.update(piece);
        expect(renderWithPlainStart(piece, n, "extended"), JSON.stringify(piece.slice(n - 20))).toBe(
          renderMarkdown(piece, "extended"),
        );
      }
    }
  });

  it("renders only the text after the plain start while the paragraph grows", () => {
    const parse = vi.spyOn(markdownParser, "parse");
    try {
      const text = prose(7) + "and the end";
      const stream = new StreamingRender("extended");
      const { container, rerender } = render(<MarkdownBody content="" list="extended" streaming />);
      for (let end = 100; end < text.length; end += 97) {
        parse.mockClear();
        const seen = text.slice(0, end);
        act(() => rerender(<MarkdownBody content={seen} list="extended" streaming />));
        expect(stream.pieces(seen)).toEqual([renderMarkdown(seen, "extended")]);
        const longest = Math.max(...parse.mock.calls.map(([c]) => c.length));
        if (end > PLAIN_START_MIN + 200) expect(longest).toBeLessThan(200);
      }
      parse.mockClear();
      act(() => rerender(<MarkdownBody content={text} list="extended" />));
      expect(Math.max(...parse.mock.calls.map(([c]) => c.length))).toBeLessThan(200);
      expect(container.querySelector(".markdown-piece")!.innerHTML).toBe(renderMarkdown(text, "extended"));
    } finally {
      parse.mockRestore();
    }
  });
});

describe("the finished answer on the page", () => {
  it("keeps the elements of a one-piece answer whose HTML did not change", () => {
    const text = prose(9) + "end";
    const { container, rerender } = render(<MarkdownBody content={text} list="extended" streaming />);
    const piece = container.querySelector(".markdown-piece");
    act(() => rerender(<MarkdownBody content={text} list="extended" />));
    expect(container.querySelectorAll(".markdown-piece")).toHaveLength(1);
    expect(container.querySelector(".markdown-piece")).toBe(piece);
    expect(piece!.innerHTML).toBe(renderMarkdown(text, "extended"));
  });
});

// The nodes under `root`, itself not counted.
function descendants(root: Node): number {
  let n = 0;
  for (const walk = document.createTreeWalker(root); walk.nextNode(); ) n++;
  return n;
}

// A copy of `root` without the boxes PieceInsert holds a huge container's blocks in (their
// children in their place).
function unparted(root: Element): Element {
  const copy = root.cloneNode(true) as Element;
  for (const part of [...copy.querySelectorAll("." + PART_CLASS)]) part.replaceWith(...part.childNodes);
  return copy;
}

describe("a long answer on the page", () => {
  // Short paragraphs, one piece each, past the sizes where the page groups its pieces.
  const paragraphs = (n: number, tag: string) => Array.from({ length: n }, (_, i) => `${tag} ${i} *x*`).join("\n\n");
  const shown = (container: HTMLElement) => [...container.querySelectorAll(".markdown-piece")].map((e) => e.innerHTML);

  // Thousands of pieces rendered in jsdom: on a busy or two-core machine this
  // runs for well over the suite's usual limit.
  it("shows every piece in order and keeps the elements of settled pieces as the answer grows", () => {
    const text = paragraphs(4200, "para");
    const { container, rerender } = render(<MarkdownBody content="" list="extended" streaming />);
    const kept = new Map<number, Element>();
    const rendered = new Map<string, string>(); // each piece's render, made once
    const render1 = (p: string) => rendered.get(p) ?? rendered.set(p, renderMarkdown(p, "extended")).get(p)!;
    for (const end of [10, 300, 4000, 40_000, 58_000, text.length]) {
      const seen = text.slice(0, end);
      act(() => rerender(<MarkdownBody content={seen} list="extended" streaming />));
      const elements = [...container.querySelectorAll(".markdown-piece")];
      expect(shown(container)).toEqual(splitMarkdownBlocks(seen).map((p) => render1(pieceForRender(p))));
      // A piece settled in an earlier frame is the same element now.
      for (const [i, element] of kept) expect(elements[i], `piece ${i} at ${end}`).toBe(element);
      for (const i of [0, 15, 16, 255, 256, 4095, 4096]) if (i < elements.length - 2) kept.set(i, elements[i]);
      // Only a long answer lets the page skip its groups out of sight.
      const long = container.querySelector(".markdown-content")!.classList.contains("markdown-long");
      expect(long, `at ${end}`).toBe(elements.length > 256);
    }
    expect(kept.size).toBe(7);
    act(() => rerender(<MarkdownBody content={text} list="extended" />));
    expect(shown(container).join("")).toBe(renderMarkdown(text, "extended"));
    const elements = [...container.querySelectorAll(".markdown-piece")];
    for (const [i, element] of kept) expect(elements[i], `piece ${i} at the end`).toBe(element);
  }, 180_000);

  it("renders the pieces that settled at once over several frames, each within its budget, to the same end", () => {
    const text = paragraphs(60, "many");
    const whole = splitMarkdownBlocks(text).map((p) => renderMarkdown(pieceForRender(p), "extended"));
    let clock = 0;
    const stream = new StreamingRender("extended", 5, () => clock++);
    let frame = stream.frame(text.slice(0, 20));
    expect(frame.pending).toBeFalsy();
    // The whole answer at once: no frame renders more than its budget's worth, each at least one piece.
    const counts: number[] = [];
    let last = 0;
    for (frame = stream.frame(text); frame.pending; frame = stream.frame(text)) {
      expect(frame.open).toEqual([]);
      expect(frame.settled).toEqual(whole.slice(0, frame.settled.length));
      counts.push(frame.settled.length - last);
      last = frame.settled.length;
    }
    expect(counts.length).toBeGreaterThan(5);
    expect(Math.min(...counts)).toBeGreaterThanOrEqual(1);
    expect(Math.max(...counts)).toBeLessThanOrEqual(6);
    expect([...frame.settled, ...frame.open]).toEqual(whole);
    // The finished answer waits for its pieces the same way.
    const ended = new StreamingRender("extended", 5, () => clock++);
    ended.frame(text.slice(0, 20));
    let done = ended.finished(text);
    let frames = 1;
    for (; done.pending; frames++) done = ended.finished(text);
    expect(frames).toBeGreaterThan(5);
    expect(done.settled.join("") + done.open.join("")).toBe(renderMarkdown(text, "extended"));
  });

  it("draws a long answer that was never streamed over frames too, to the whole render", async () => {
    frameBudget.ms = 0;
    const min = loadedInFrames.min;
    loadedInFrames.min = 1024;
    onTestFinished(() => void (loadedInFrames.min = min));
    // Drawn from disk: no streaming frame before it. Some pieces join with the next (a list
    // loosened by a blank line), so the finish's groups are rendered over frames as well.
    const text = paragraphs(150, "loaded") + "\n\n- a\n\n- b\n\nafter";
    expect(text.length).toBeGreaterThan(loadedInFrames.min);
    const { container } = render(<MarkdownBody content={text} list="extended" />);
    const body = container.querySelector("[data-testid=markdown-body]")!;
    expect(body.getAttribute("data-rendering")).toBe("true");
    expect(shown(container).length).toBeLessThan(10);
    await waitFor(() => expect(body.getAttribute("data-rendering")).toBeNull(), { timeout: 20_000, interval: 20 });
    expect(shown(container).join("")).toBe(renderMarkdown(text, "extended"));
    // A shorter one is drawn at once, as before.
    const short = paragraphs(20, "short");
    expect(short.length).toBeLessThan(loadedInFrames.min);
    const drawn = render(<MarkdownBody content={short} list="extended" />);
    expect(drawn.container.querySelector("[data-rendering]")).toBeNull();
    expect(shown(drawn.container).join("")).toBe(renderMarkdown(short, "extended"));
  });

  it("draws the messages of a session loaded at once up to a bound, the others over frames to the whole render", async () => {
    // Twelve short answers and messages of the user's, 3 KB each: together past what one render draws.
    const texts = Array.from({ length: 12 }, (_, i) => paragraphs(150, `message${i}`));
    expect(texts.every((t) => t.length < loadedInFrames.min)).toBe(true);
    const lists = texts.map((_, i): "extended" | "basic" => (i % 3 === 2 ? "basic" : "extended"));
    const { container } = render(
      <>
        {texts.map((t, i) => (
          <MarkdownBody key={i} content={t} list={lists[i]} />
        ))}
      </>,
    );
    const bodies = [...container.querySelectorAll("[data-testid=markdown-body]")];
    const waiting = bodies.map((b) => b.getAttribute("data-rendering") === "true");
    const atOnce = texts.filter((_, i) => !waiting[i]).reduce((n, t) => n + t.length, 0);
    // The first ones are drawn at once, within the bound; the others wait with nothing drawn.
    expect(waiting.indexOf(true)).toBeGreaterThan(0);
    expect(waiting.slice(waiting.indexOf(true)).every(Boolean)).toBe(true);
    expect(atOnce).toBeLessThanOrEqual(drawnAtOnce.chars);
    bodies.forEach((b, i) => waiting[i] && expect(b.textContent).toBe(""));
    await waitFor(() => expect(container.querySelector("[data-rendering]")).toBeNull(), { timeout: 20_000, interval: 20 });
    bodies.forEach((b, i) => expect(shown(b as HTMLElement).join("")).toBe(renderMarkdown(texts[i], lists[i])));
    // Once that render is done, a message that comes is drawn at once again.
    await Promise.resolve();
    const next = render(<MarkdownBody content={texts[0]} list="extended" />);
    expect(next.container.querySelector("[data-rendering]")).toBeNull();
  });

  it("shares a frame among the long answers of a session drawn at once, the one in sight first, then the newest", () => {
    const min = loadedInFrames.min;
    loadedInFrames.min = 1024;
    const page = laidOutPage();
    // A clock that moves a millisecond each time the renderer reads Markdown: a frame's work is
    // what it reads.
    let clock = 0;
    vi.spyOn(performance, "now").mockImplementation(() => clock);
    const read = markdownParser.parse;
    const parse = vi.spyOn(markdownParser, "parse").mockImplementation(function (this: unknown, ...args) {
      clock += 1;
      return read.apply(this, args);
    });
    onTestFinished(() => {
      loadedInFrames.min = min;
      page.restore();
      vi.restoreAllMocks();
    });
    frameBudget.ms = 4;
    // (some pieces join with the next, so the finish's own groups are drawn too)
    const answer = (i: number) => paragraphs(90, `answer${i}`) + "\n\n- a\n\n- b\n\nafter";
    // Draws `n` answers loaded at once: the pieces read in each frame (the mount's first), and
    // the frame in which each answer was drawn whole.
    const session = (n: number, inSight?: number) => {
      // (put back, or removed again, when the test finishes)
      sight.answer = String(inSight);
      swapGlobal("IntersectionObserver", inSight === undefined ? ABSENT : SightObserver);
      const texts = Array.from({ length: n }, (_, i) => answer(i));
      const reads: number[] = [];
      let before = parse.mock.calls.length;
      const { container, unmount } = render(
        <>
          {texts.map((t, i) => (
            <div key={i} data-answer={i}>
              <MarkdownBody content={t} list="extended" />
            </div>
          ))}
        </>,
      );
      const bodies = [...container.querySelectorAll("[data-testid=markdown-body]")];
      const drawnAt: number[] = [];
      for (let f = 0; f < 2000 && drawnAt.filter((d) => d !== undefined).length < n; f++) {
        reads.push(parse.mock.calls.length - before);
        bodies.forEach((b, i) => void (b.hasAttribute("data-rendering") || (drawnAt[i] ??= f)));
        before = parse.mock.calls.length;
        page.frame();
      }
      bodies.forEach((b, i) => expect(b.innerHTML.includes(`answer${i} 89`), `answer ${i}`).toBe(true));
      expect(container.querySelectorAll("[data-rendering]")).toHaveLength(0);
      unmount();
      return { most: Math.max(...reads), drawnAt };
    };
    const one = session(1);
    const six = session(6);
    // Six answers read in a frame no more than one does (and a step of a second one).
    expect(one.most).toBeGreaterThan(2);
    expect(six.most).toBeLessThanOrEqual(one.most + 1);
    // The newest first, down to the oldest.
    expect(six.drawnAt).toEqual([...six.drawnAt].sort((a, b) => b - a));
    // The one the user looks at before all others.
    const seen = session(6, 2);
    expect(Math.min(...seen.drawnAt)).toBe(seen.drawnAt[2]);
    expect(seen.drawnAt[2]).toBeLessThan(seen.drawnAt[5]);
  });

  it("draws the answers out of sight in tasks between frames, each within a frame's budget, to the same HTML", () => {
    const min = loadedInFrames.min;
    loadedInFrames.min = 1024;
    const page = laidOutPage();
    let clock = 0;
    vi.spyOn(performance, "now").mockImplementation(() => clock);
    const read = markdownParser.parse;
    const parse = vi.spyOn(markdownParser, "parse").mockImplementation(function (this: unknown, ...args) {
      clock += 1;
      return read.apply(this, args);
    });
    // Tasks wait until the test runs them, as frames do.
    const tasks = new Map<number, () => void>();
    let handles = 0;
    vi.spyOn(drawTasks, "request").mockImplementation((run) => tasks.set(++handles, run) && handles);
    vi.spyOn(drawTasks, "cancel").mockImplementation((handle) => void tasks.delete(handle as number));
    onTestFinished(() => {
      loadedInFrames.min = min;
      sight.answer = null;
      page.restore();
      vi.restoreAllMocks();
    });
    frameBudget.ms = 4;
    swapGlobal("IntersectionObserver", SightObserver);
    const texts = Array.from({ length: 4 }, (_, i) => paragraphs(90, `answer${i}`) + "\n\n- a\n\n- b\n\nafter");
    // Runs the tasks asked for until none is left: the most Markdown one of them read.
    const runTasks = () => {
      let most = 0;
      for (let k = 0; k < 5000 && tasks.size > 0; k++) {
        const [handle, run] = tasks.entries().next().value!;
        tasks.delete(handle);
        const before = parse.mock.calls.length;
        act(run);
        page.layout();
        most = Math.max(most, parse.mock.calls.length - before);
      }
      return most;
    };
    const session = () =>
      render(
        <>
          {texts.map((t, i) => (
            <div key={i} data-answer={i}>
              <MarkdownBody content={t} list="extended" />
            </div>
          ))}
        </>,
      );
    const drawnWhole = (container: HTMLElement) => {
      expect(container.querySelectorAll("[data-rendering]")).toHaveLength(0);
      container.querySelectorAll("[data-testid=markdown-body]").forEach((b, i) =>
        expect(shown(b as HTMLElement).join(""), `answer ${i}`).toBe(renderMarkdown(texts[i], "extended")),
      );
    };
    // Nothing in sight: no frame is needed at all, and a task reads what a frame may.
    sight.answer = null;
    const out = session();
    const most = runTasks();
    drawnWhole(out.container);
    expect(most).toBeGreaterThan(1);
    expect(most).toBeLessThanOrEqual(frameBudget.ms + 1);
    out.unmount();
    // An answer in sight waits for no task: frames draw it first, then tasks the rest.
    sight.answer = "1";
    const seen = session();
    const bodies = [...seen.container.querySelectorAll("[data-testid=markdown-body]")];
    expect(runTasks()).toBe(0);
    for (let f = 0; f < 2000 && bodies[1].hasAttribute("data-rendering"); f++) page.frame();
    expect(bodies[1].hasAttribute("data-rendering")).toBe(false);
    expect(bodies.filter((b) => b.hasAttribute("data-rendering")).length).toBeGreaterThan(0);
    runTasks();
    drawnWhole(seen.container);
    seen.unmount();
  });

  it("a message drawn over several frames shows all of it, and the finished message the whole render", async () => {
    frameBudget.ms = 0;
    const text = paragraphs(40, "framed");
    const { container, rerender } = render(<MarkdownBody content={text.slice(0, 10)} list="extended" streaming />);
    act(() => rerender(<MarkdownBody content={text} list="extended" streaming />));
    // One piece a frame: the rest comes with the next frames, and the body says so.
    expect(shown(container).length).toBeLessThan(40);
    expect(container.querySelector("[data-testid=markdown-body]")?.getAttribute("data-rendering")).toBe("true");
    const whole = splitMarkdownBlocks(text).map((p) => renderMarkdown(pieceForRender(p), "extended"));
    await waitFor(() => expect(shown(container)).toEqual(whole), { timeout: 10_000, interval: 20 });
    await waitFor(() => expect(container.querySelector("[data-rendering]")).toBeNull(), { timeout: 10_000, interval: 20 });
    act(() => rerender(<MarkdownBody content={text + "\n\nlast"} list="extended" />));
    await waitFor(() => expect(shown(container).join("")).toBe(renderMarkdown(text + "\n\nlast", "extended")), {
      timeout: 10_000,
      interval: 20,
    });
  });

  it("puts a huge piece into the page a part a frame, ending with exactly the nodes its one parse makes", async () => {
    // One piece (a short text is rendered whole) held open by raw HTML, with tables, code,
    // lists, formulas and slanted runs never closed; bounds lowered to fit it.
    Object.assign(pieceInsert, { huge: 2000, nodes: 40 });
    const blocks = Array.from({ length: 20 }, (_, i) =>
      [`Para ${i} *em* and <i>raw`, "- a\n- b\n\n  c", "```js\nlet a = 1 < 2;\n```", "| a | b |\n|---|---|\n| 1 | $x_i$ |", "$$\ny = 2\n$$"][i % 5],
    );
    const text = ["Intro.", '<div class="note">\n<blockquote>', ...blocks, "The end."].join("\n\n");
    const html = renderMarkdown(text, "extended");
    expect(html.length).toBeGreaterThan(pieceInsert.huge);
    const parsed = document.createElement("div");
    parsed.innerHTML = html;
    const nodes = descendants;
    // Step by step: the parse alone first, then no step moves more than its share.
    const into = document.createElement("div");
    // (steps end by their count of nodes alone: on a busy machine the clock ends them elsewhere)
    const insert = new PieceInsert(html, into, () => 0);
    expect(insert.step()).toBe(false);
    expect(into.childNodes.length).toBe(0);
    let steps = 0;
    for (let before = 0, done = false; !done; steps++) {
      done = insert.step();
      const now = nodes(into);
      expect(now - before).toBeLessThanOrEqual(2 * pieceInsert.nodes);
      before = now;
    }
    expect(steps).toBeGreaterThan(nodes(parsed) / (2 * pieceInsert.nodes));
    expect(unparted(into).innerHTML).toBe(parsed.innerHTML);
    expect(unparted(into).isEqualNode(parsed)).toBe(true);
    // On the page: the body says it is drawing until the piece is whole.
    const { container } = render(<MarkdownBody content={text} list="extended" />);
    const body = container.querySelector("[data-testid=markdown-body]")!;
    const piece = container.querySelector(".markdown-piece")!;
    expect(body.getAttribute("data-rendering")).toBe("true");
    expect(nodes(piece)).toBeLessThan(nodes(parsed));
    await waitFor(() => expect(body.getAttribute("data-rendering")).toBeNull(), { timeout: 10_000, interval: 20 });
    expect(unparted(piece).innerHTML).toBe(parsed.innerHTML);
    expect(unparted(piece).isEqualNode(Object.assign(parsed.cloneNode(true) as HTMLElement, { className: "markdown-piece" }))).toBe(true);
    // A huge piece still changing while the answer streams is set at once, and stays as drawn once finished.
    const long = "A paragraph that goes on " + "and on ".repeat(400) + "to its end.";
    const streamed = render(<MarkdownBody content={long} list="extended" streaming />);
    const open = streamed.container.querySelector(".markdown-piece")!;
    expect(open.innerHTML).toBe(renderMarkdown(long, "extended"));
    expect(open.innerHTML.length).toBeGreaterThan(pieceInsert.huge);
    act(() => streamed.rerender(<MarkdownBody content={long} list="extended" />));
    expect(streamed.container.querySelector(".markdown-piece")).toBe(open);
    expect(streamed.container.querySelector("[data-rendering]")).toBeNull();
    expect(open.innerHTML).toBe(renderMarkdown(long, "extended"));
  });

  it("puts a huge piece's code blocks, paragraphs and tables in whole, only its block containers a part a step", () => {
    // The page lays inline content (a code block's lines, a paragraph) and a table out whole
    // whenever a node is added to it: such an element goes in at once, however many nodes.
    Object.assign(pieceInsert, { huge: 2000, nodes: 40 });
    const code = Array.from({ length: 40 }, (_, i) => `let x${i} = "s" + ${i}; // note ${i}`).join("\n");
    const rows = Array.from({ length: 12 }, (_, i) => `| ${i} | *${i}* |`).join("\n");
    const text = [
      "Intro.",
      "<div>\n<blockquote>",
      "```js\n" + code + "\n```",
      "A paragraph with " + "*em* and `code` ".repeat(20) + "its end.",
      "| a | b |\n|---|---|\n" + rows,
      "- one\n\n  more\n- two",
      "Para *b*.\n\n".repeat(12) + "The end.",
    ].join("\n\n");
    const html = renderMarkdown(text, "extended");
    expect(html.length).toBeGreaterThan(pieceInsert.huge);
    const parsed = document.createElement("div");
    parsed.innerHTML = html;
    const size = (root: Node) => 1 + descendants(root);
    const whole = "p, pre, table";
    const wholes = [...parsed.querySelectorAll(whole)];
    // The fixture has them bigger than a step, and a container of blocks bigger than a step.
    for (const sel of ["pre", "p", "table"])
      expect(Math.max(...[...parsed.querySelectorAll(sel)].map(size))).toBeGreaterThan(2 * pieceInsert.nodes);
    expect(size(parsed.querySelector("blockquote")!)).toBeGreaterThan(4 * pieceInsert.nodes);
    const largest = Math.max(...wholes.map(size));
    const into = document.createElement("div");
    const insert = new PieceInsert(html, into);
    expect(insert.step()).toBe(false);
    let steps = 0;
    for (let before = 0, done = false; !done; steps++) {
      done = insert.step();
      // What is in is whole: each such element equals its counterpart in the one parse.
      const shown = [...into.querySelectorAll(whole)];
      shown.forEach((e, k) => expect(e.isEqualNode(wholes[k])).toBe(true));
      const now = size(into) - 1;
      expect(now - before).toBeLessThanOrEqual(pieceInsert.nodes + largest);
      before = now;
    }
    // The containers went in a part a step.
    expect(steps).toBeGreaterThan(size(parsed) / (pieceInsert.nodes + largest));
    expect(unparted(into).isEqualNode(parsed)).toBe(true);
  });

  it("holds a huge plain container's blocks in parts of bounded size, cut before headings where it can", () => {
    // The page spends time on each frame in proportion to all that one container holds: a huge
    // div's or blockquote's blocks go into boxes the page can skip, nothing else changes.
    Object.assign(pieceInsert, { huge: 2000, nodes: 40, part: 40, partChildren: 8 });
    const section = (i: number) =>
      [`## Head ${i}`, ...Array.from({ length: 4 }, (_, j) => `Para ${i}.${j} with *em*.`), "- a\n- b"].join("\n\n");
    const text = [
      "Intro.",
      "<div>",
      ...Array.from({ length: 6 }, (_, i) => section(i)),
      // A stretch without headings, a long list and a details block (neither goes in parts).
      ...Array.from({ length: 60 }, (_, i) => `Plain ${i}.`),
      Array.from({ length: 40 }, (_, i) => `- item ${i}`).join("\n"),
      "<blockquote>",
      ...Array.from({ length: 6 }, (_, i) => section(10 + i)),
      "<details>\n<summary>More</summary>",
      ...Array.from({ length: 30 }, (_, i) => `Hidden ${i}.`),
    ].join("\n\n");
    const html = renderMarkdown(text, "extended");
    expect(html.length).toBeGreaterThan(pieceInsert.huge);
    const parsed = document.createElement("div");
    parsed.innerHTML = html;
    const into = document.createElement("div");
    const insert = new PieceInsert(html, into);
    let steps = 0;
    while (!insert.step()) steps++;
    expect(steps).toBeGreaterThan(5);
    expect(unparted(into).isEqualNode(parsed)).toBe(true);
    const parts = [...into.querySelectorAll<HTMLElement>("." + PART_CLASS)];
    const holders = new Set(parts.map((p) => p.parentElement!));
    // Only the div, the blockquote and the long list hold parts, and only parts (the details is as parsed).
    expect([...holders].map((h) => h.tagName).sort()).toEqual(["BLOCKQUOTE", "DIV", "UL"]);
    for (const holder of holders) expect([...holder.childNodes].every((n) => parts.includes(n as HTMLElement))).toBe(true);
    expect(unparted(into.querySelector("details")!).isEqualNode(parsed.querySelector("details"))).toBe(true);
    expect(into.querySelector("details ." + PART_CLASS)).toBeNull();
    // Each part but a container's last holds at least a part's worth, and at most four times
    // that and one block more.
    const size = (n: Node) => 1 + descendants(n);
    for (const part of parts) {
      const blocks = [...part.children].map(size);
      if (part.nextElementSibling) expect(size(part) - 1).toBeGreaterThanOrEqual(pieceInsert.part);
      expect(size(part) - 1 - Math.max(...blocks)).toBeLessThanOrEqual(4 * pieceInsert.part);
    }
    // Cut before a heading where one comes (and then marked, for its last block's margin), elsewhere
    // only once a part is four times full.
    const startsWithHeading = (p: Element | null) => !!p && /^H[1-6]$/.test(p.firstElementChild?.tagName ?? "");
    const cut = parts.filter((p) => p.classList.contains(PART_CLASS + "-cut"));
    expect(cut.length).toBeGreaterThan(2);
    for (const part of parts) expect(part.classList.contains(PART_CLASS + "-cut")).toBe(startsWithHeading(part.nextElementSibling));
    const elsewhere = parts.filter((p) => p.previousElementSibling && !startsWithHeading(p));
    expect(elsewhere.length).toBeGreaterThan(0);
    for (const p of elsewhere) expect(size(p.previousElementSibling!) - 1).toBeGreaterThanOrEqual(4 * pieceInsert.part);
  });

  it("holds a huge list's items in parts that keep the markers and carry the count on", () => {
    // A box the page may skip scopes the list's numbers and clips its markers: each part of a
    // list reaches over the list's padding (its class) and a numbered list's part starts its
    // count where the items before it left it.
    Object.assign(pieceInsert, { huge: 2000, nodes: 40, part: 10, partChildren: 8 });
    for (const text of [
      Array.from({ length: 120 }, (_, i) => `${i + 1}. item ${i}`).join("\n"),
      Array.from({ length: 120 }, (_, i) => `- item ${i}\n  - sub ${i}`).join("\n"),
    ]) {
      const html = renderMarkdown(text, "extended");
      const parsed = document.createElement("div");
      parsed.innerHTML = html;
      const into = document.createElement("div");
      const insert = new PieceInsert(html, into);
      while (!insert.step());
      expect(unparted(into).isEqualNode(parsed)).toBe(true);
      const list = into.firstElementChild!;
      const parts = [...list.children] as HTMLElement[];
      expect(parts.length).toBeGreaterThan(3);
      let before = 0;
      for (const part of parts) {
        expect(part.className).toBe(`${PART_CLASS} ${PART_CLASS}-list`);
        expect(part.style.counterReset).toBe(list.tagName === "OL" ? `list-item ${before}` : "");
        // Only the list's own items, whole.
        expect([...part.children].every((li) => li.tagName === "LI")).toBe(true);
        before += part.children.length;
      }
      expect(before).toBe(120);
    }
  });

  it("says it is still drawing from the very commit that mounts a huge piece, not from a later effect", async () => {
    // A reader that looks between the commit and React's later effects (a test's poll, a
    // measurement) must never see an empty huge piece and no data-rendering.
    Object.assign(pieceInsert, { huge: 2000 });
    const text = "Intro.\n\n<div>\n\n" + Array.from({ length: 120 }, (_, i) => `Para ${i} with *em*.`).join("\n\n");
    expect(Math.max(...renderMarkdownPieces(text, "extended").map((h) => h.length))).toBeGreaterThan(pieceInsert.huge);
    const host = document.body.appendChild(document.createElement("div"));
    const env = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    const actEnvironment = env.IS_REACT_ACT_ENVIRONMENT;
    env.IS_REACT_ACT_ENVIRONMENT = false;
    const seen: (string | null)[] = [];
    // Looked at once the commit's own work and the microtasks after it are done, before any
    // later task (such as the one that runs React's effects).
    const later = (n: number, run: () => void): void => (n === 0 ? run() : queueMicrotask(() => later(n - 1, run)));
    const observer = new MutationObserver(() => {
      if (seen.length > 0 || !host.querySelector(".markdown-piece")) return;
      seen.push(null);
      later(3, () => (seen[0] = host.querySelector("[data-testid=markdown-body]")!.getAttribute("data-rendering")));
    });
    observer.observe(host, { childList: true, subtree: true });
    const root = createRoot(host);
    try {
      root.render(<MarkdownBody content={text} list="extended" />);
      await waitFor(() => expect(seen.length).toBe(1), { timeout: 10_000, interval: 5 });
      await Promise.resolve();
      expect(seen[0]).toBe("true");
      await waitFor(() => expect(host.querySelector("[data-rendering]")).toBeNull(), { timeout: 10_000, interval: 20 });
      const pieces = [...host.querySelectorAll(".markdown-piece")].map((p) => p.innerHTML);
      expect(pieces.join("")).toBe(renderMarkdown(text, "extended"));
    } finally {
      observer.disconnect();
      root.unmount();
      host.remove();
      env.IS_REACT_ACT_ENVIRONMENT = actEnvironment;
    }
  });

  it("lets the page skip an answer out of sight from the frame that holds a huge piece's worth of HTML", async () => {
    Object.assign(pieceInsert, { huge: 2000 });
    const code = Array.from({ length: 80 }, (_, i) => `let x${i} = ${i};`).join("\n");
    const text = "Intro.\n\n```js\n" + code + "\n```\n\nThe end.";
    const { container, rerender } = render(<MarkdownBody content={text.slice(0, 40)} list="extended" streaming />);
    const body = () => container.querySelector(".markdown-content")!;
    expect(body().classList.contains("markdown-long")).toBe(false);
    act(() => rerender(<MarkdownBody content={text} list="extended" />));
    // Three pieces, one of them huge: long while its nodes are still to go in.
    expect(body().getAttribute("data-rendering")).toBe("true");
    expect(body().classList.contains("markdown-long")).toBe(true);
    await waitFor(() => expect(container.querySelector("[data-rendering]")).toBeNull(), { timeout: 10_000, interval: 20 });
    expect(body().classList.contains("markdown-long")).toBe(true);
    expect(shown(container).join("")).toBe(renderMarkdown(text, "extended"));
    // Pieces that hold that much together, none of them huge, while the answer streams.
    const many = Array.from({ length: 40 }, (_, i) => `Paragraph ${i}: ` + "word ".repeat(20)).join("\n\n");
    act(() => rerender(<MarkdownBody content={many.slice(0, 500)} list="extended" streaming />));
    expect(body().classList.contains("markdown-long")).toBe(false);
    act(() => rerender(<MarkdownBody content={many} list="extended" streaming />));
    expect(container.querySelectorAll(".markdown-piece").length).toBe(40);
    expect(body().classList.contains("markdown-long")).toBe(true);
  });

  it("changes a finished answer's pieces into its groups a part a frame", async () => {
    const text = "Intro.\n\n<div>\n\n" + paragraphs(40, "held");
    const { container, rerender } = render(<MarkdownBody content={text.slice(0, 20)} list="extended" streaming />);
    act(() => rerender(<MarkdownBody content={text} list="extended" streaming />));
    const streamed = shown(container);
    expect(streamed.length).toBe(42);
    pieceInsert.change = 200;
    act(() => rerender(<MarkdownBody content={text} list="extended" />));
    // The group held by the <div> takes the second piece's place; the pieces after it go later.
    const first = shown(container);
    expect(first.slice(2)).toEqual(streamed.slice(2));
    expect(container.querySelector("[data-testid=markdown-body]")?.getAttribute("data-rendering")).toBe("true");
    await waitFor(() => expect(container.querySelector("[data-rendering]")).toBeNull(), { timeout: 10_000, interval: 20 });
    expect(shown(container).join("")).toBe(renderMarkdown(text, "extended"));
  });

  it("keeps a long table's parts on the page as the answer ends, never taking them out", async () => {
    frameBudget.openTable = 1024;
    const table = "| id | name |\n|---|---|\n" + Array.from({ length: 100 }, (_, i) => `| ${i} | row *${i}* |\n`).join("");
    const text = "Intro.\n\n" + table + "\nThe end.";
    const { container, rerender } = render(<MarkdownBody content="" list="extended" streaming />);
    for (let end = 50; end < text.indexOf("| 70 |"); end += 150)
      act(() => rerender(<MarkdownBody content={text.slice(0, end)} list="extended" streaming />));
    const streamed = [...container.querySelectorAll("table")];
    expect(streamed.length).toBeGreaterThan(10);
    act(() => rerender(<MarkdownBody content={text} list="extended" />));
    const kept = () => streamed.slice(0, -1).every((t) => t.isConnected);
    expect(kept()).toBe(true);
    await waitFor(() => expect(container.querySelector("[data-rendering]")).toBeNull(), { timeout: 10_000, interval: 20 });
    expect(kept()).toBe(true);
    const tables = [...container.querySelectorAll("table")];
    expect(streamed.slice(0, -1).every((t, k) => tables[k] === t)).toBe(true);
    expect(tableCells(tables.map((t) => t.outerHTML).join(""))).toEqual(tableCells(renderMarkdownAtOnce(text, "extended")));
  });

  it("puts a long table that came whole before it was drawn into the page a bounded part a frame", async () => {
    // A model faster than the page: the table's rows all arrive before any of its parts is
    // drawn, and every part goes in as the answer ends. The page takes about 2.5 ms a KB of a
    // table's HTML to render and lay out; a frame puts in no more than 80 KB (200 ms).
    const rows = Array.from({ length: 2600 }, (_, i) => `| ${i} | item ${i} | ${(i * 7) % 1000} | some note text |\n`);
    const text = "Intro.\n\n| id | name | value | note |\n|---|---|---|---|\n" + rows.join("") + "\nThe end.";
    const { container, rerender } = render(<MarkdownBody content={text.slice(0, 30)} list="extended" streaming />);
    const added: number[] = [];
    const watch = new MutationObserver((records) => {
      let size = 0;
      for (const r of records)
        for (const node of r.addedNodes) if (node instanceof Element) size += node.innerHTML.length;
      added.push(size);
    });
    watch.observe(container, { childList: true, subtree: true });
    act(() => rerender(<MarkdownBody content={text} list="extended" />));
    await waitFor(() => expect(container.querySelector("[data-rendering]")).toBeNull(), { timeout: 60_000, interval: 5 });
    watch.disconnect();
    const tables = [...container.querySelectorAll("table")];
    expect(tables.length).toBeGreaterThan(20);
    expect(tableCells(tables.map((t) => t.outerHTML).join(""))).toEqual(tableCells(renderMarkdownAtOnce(text, "extended")));
    expect(added.filter((n) => n > 0).length).toBeGreaterThan(2);
    expect(Math.max(...added)).toBeLessThanOrEqual(80 * 1024);
  }, 120_000);

  it("is never shorter while a finished answer's pieces take the place of the streamed ones, and lets go once they are in", () => {
    // One group held together by raw HTML: a huge piece, put in over frames, takes the place of
    // the streamed pieces, which go a part a frame.
    Object.assign(pieceInsert, { huge: 1000, nodes: 20, change: 300 });
    const text = "Intro.\n\n<div>\n\n" + paragraphs(60, "held");
    const page = laidOutPage();
    try {
      for (const widened of [false, true]) {
        const { container, rerender, unmount } = render(<MarkdownBody content={text.slice(0, 20)} list="extended" streaming />);
        act(() => rerender(<MarkdownBody content={text} list="extended" streaming />));
        const body = container.querySelector<HTMLElement>("[data-testid=markdown-body]")!;
        page.layout();
        const streamed = laidOutHeight(body);
        expect(shown(container)).toHaveLength(62);
        act(() => rerender(<MarkdownBody content={text} list="extended" />));
        const heights: number[] = [];
        const texts: number[] = [];
        let frames = 0;
        for (; page.pending() > 0 && frames < 500; frames++) {
          page.layout();
          heights.push(laidOutHeight(body));
          texts.push(body.textContent!.length);
          if (widened && frames === 3) {
            // A text that reflows (the window made wider) is not held at the height of its old lines.
            expect(body.style.minHeight).not.toBe("");
            page.width += 200;
            page.layout();
            expect(body.style.minHeight).toBe("");
            page.width -= 200;
          }
          page.frame();
        }
        // Drawn over frames, holding for a while less text than the streamed pieces did: the
        // body stays as tall all the while.
        expect(frames).toBeGreaterThan(5);
        expect(Math.min(...texts)).toBeLessThan(streamed / 2);
        if (!widened) expect(Math.min(...heights)).toBeGreaterThanOrEqual(streamed);
        // Once drawn, the body is as tall as what it holds.
        expect(body.getAttribute("data-rendering")).toBeNull();
        expect(body.style.minHeight).toBe("");
        expect(container.querySelector(".markdown-filled")).toBeNull();
        expect(shown(container).join("")).toBe(renderMarkdown(text, "extended"));
        unmount();
      }
    } finally {
      page.restore();
    }
  });

  it("holds nothing for a short answer, nor for a long text that was not streamed", () => {
    Object.assign(pieceInsert, { huge: 1000, nodes: 20, change: 300 });
    const long = "Intro.\n\n<div>\n\n" + paragraphs(60, "held");
    const page = laidOutPage();
    try {
      for (const [text, streamed] of [
        ["Short *answer* with `code`.\n\n```js\nlet a = 1;\n```\n", true],
        [long, false],
      ] as const) {
        const { container, rerender, unmount } = render(
          <MarkdownBody content={streamed ? text.slice(0, 10) : text} list="extended" streaming={streamed} />,
        );
        page.layout();
        if (streamed) {
          act(() => rerender(<MarkdownBody content={text} list="extended" streaming />));
          page.layout();
          act(() => rerender(<MarkdownBody content={text} list="extended" />));
        }
        const body = container.querySelector<HTMLElement>("[data-testid=markdown-body]")!;
        for (let frames = 0; frames < 500 && (frames < 5 || page.pending() > 0); frames++) {
          expect(body.style.minHeight, text.slice(0, 10)).toBe("");
          expect(container.querySelector(".markdown-filled")).toBeNull();
          page.frame();
        }
        expect(shown(container).join("")).toBe(renderMarkdown(text, "extended"));
        unmount();
      }
    } finally {
      page.restore();
    }
  });

  it("draws a long code block still arriving as plain text in kept parts, and highlights it whole once it ends", () => {
    const line = (i: number) => `    total += weights[${i}] * values[${i}]  # a <term> & more\n`;
    frameBudget.openCode = 4096;
    const code = Array.from({ length: 400 }, (_, i) => line(i)).join("");
    const start = "Here it is:\n```python\n";
    const texts = [start + code + "```\n\nAfter the code.", start + code.slice(0, -1)];
    for (const text of texts) {
      const closes = text.indexOf("```\n\n") > 0 ? text.indexOf("```\n\n") : text.length;
      const parse = vi.spyOn(markdownParser, "parse");
      const stream = new StreamingRender("extended");
      let previous: readonly string[] = [];
      let kept = 0;
      for (let end = 1001; end < closes; end += 1501) {
        const frame = stream.frame(text.slice(0, end));
        const arrived = text.slice(0, end);
        const box = document.createElement("div");
        box.innerHTML = frame.open.join("");
        if (end - start.length > frameBudget.openCode) {
          // The code so far, as typed, after the text before the block.
          expect(box.querySelector(".code-block-header")?.textContent).toBe("python");
          expect(box.textContent).toBe("Here it is:\npython" + arrived.slice(start.length));
          // The parts already cut are the same strings as in the frame before; only the last one is new.
          for (let k = 0; k + 1 < previous.length && k + 1 < frame.open.length; k++, kept++) expect(frame.open[k]).toBe(previous[k]);
        }
        previous = frame.open;
      }
      const longest = Math.max(...parse.mock.calls.map(([c]) => c.length));
      parse.mockRestore();
      // No frame rendered much more than the bound while the block was open.
      expect(longest).toBeLessThan(frameBudget.openCode + 1600);
      expect(kept).toBeGreaterThan(20);
      expect(stream.whole(text)).toBe(renderMarkdownAtOnce(text, "extended"));
    }
  });

  it("highlights a long code block that ended away from the page, drawing it then exactly as in place", () => {
    frameBudget.openCode = 4096;
    offThread.min = 4096;
    const line = (i: number) => `    total += weights[${i}] * values[${i}]  # a <term> & more\n`;
    const code = Array.from({ length: 300 }, (_, i) => line(i)).join("");
    const texts = ["Here it is:\n```python\n" + code + "```\n\nAfter the code.\n\nThe end.", "Unknown:\n\n```nolang\n" + code];
    for (const [k, text] of texts.entries()) {
      // What the page's own highlighter makes of it, before any highlight comes from elsewhere.
      const inPlace = renderMarkdownAtOnce(text, "extended");
      const asked: { code: string; answer: () => void }[] = [];
      offThread.highlighter = {
        highlight: (code, language, done) =>
          // The second one's highlighter gives up: that block is highlighted in place after all.
          asked.push({ code, answer: () => done(k === 1 ? undefined : highlightCode(code, language)) }),
      };
      const highlight = vi.spyOn(hljs, "highlight");
      const stream = new StreamingRender("extended");
      const closed = k === 0 ? text.indexOf("```\n\n") + 4 : text.length;
      for (let end = 3001; end < closed; end += 3001) stream.frame(text.slice(0, end));
      // Once the block is whole: its code still shows as typed, and it waits for the highlight.
      for (const seen of k === 0 ? [text.slice(0, closed), text] : []) {
        const frame = stream.frame(seen);
        expect(frame.pending).toBe(true);
        const box = document.createElement("div");
        box.innerHTML = frame.settled.join("") + frame.open.join("");
        expect(box.textContent).toContain(code.slice(0, 2000));
        expect(box.querySelector(".hljs-keyword, .hljs-comment")).toBeNull();
      }
      // The finished answer waits too, and the block is asked for once.
      expect(stream.finished(text).pending).toBe(true);
      expect(stream.finished(text).pending).toBe(true);
      expect(asked.map((a) => a.code)).toEqual([code.slice(0, -1)]);
      expect(highlight.mock.calls.filter(([c]) => c.length > 4096)).toEqual([]);
      asked[0].answer();
      const before = highlight.mock.calls.length;
      expect(stream.whole(text)).toBe(inPlace);
      const inPage = highlight.mock.calls.slice(before).filter(([c]) => c.length > 4096);
      expect(inPage.length > 0).toBe(k === 1);
      highlight.mockRestore();
    }
  });

  it("never highlights more than a few pages of code in the page while a code block streams or ends", () => {
    // About 19 KB of code, streamed in deltas of 4 KB, with the budgets the page runs with; the
    // page's engine highlights 16 KB in about 60 ms.
    const most = 16 * 1024;
    const code = Array.from({ length: 400 }, (_, i) => `    total += weights[${i}] * values[${i}]  # term\n`).join("");
    expect(code.length).toBeGreaterThan(most + 2048);
    const text = "Here it is:\n\n```python\n" + code + "```\n\nAfter the code.";
    const inPlace = renderMarkdownAtOnce(text, "extended");
    const asked: (() => void)[] = [];
    offThread.highlighter = { highlight: (code, language, done) => asked.push(() => done(highlightCode(code, language))) };
    const highlight = vi.spyOn(hljs, "highlight");
    const stream = new StreamingRender("extended");
    for (let end = 4000; end < text.length; end += 4000) stream.pieces(text.slice(0, end));
    for (let k = 0; k < 3; k++) stream.finished(text);
    const longest = Math.max(...highlight.mock.calls.map(([c]) => c.length));
    highlight.mockRestore();
    expect(longest).toBeLessThanOrEqual(most);
    // The whole block goes to the highlighter away from the page once it ends.
    expect(asked.length).toBe(1);
    asked[0]();
    expect(stream.whole(text)).toBe(inPlace);
  });

  it("draws a long code block's lines in groups, reading as the code, each character in the colours of one block", () => {
    codeLines.group = 4;
    const string = 's = """first\nsecond <b>&amp;</b>\n\nthird\nfourth\nfifth"""  # note\n';
    const codes: [string, string][] = [
      ["python", "x = 1\n" + string + "\n\n\ny = [\n  1,\n  2]\n" + string + "z = 3\n\n"],
      ["cpp", "/* one\n two\n three\n\n five\n six */ int x = 1;\n\n\n\nint y; // <i>\nchar *s = \"a\\\nb\";"],
      ["nolang", "plain <b>\n\n\n\n\nline &lt;\n   indented\n\n"],
    ];
    // Each character of the code with the highlighter's classes around it, outermost first.
    const colours = (code: Element): string[] => {
      const out: string[] = [];
      const walk = document.createTreeWalker(code, NodeFilter.SHOW_TEXT);
      for (let node = walk.nextNode(); node; node = walk.nextNode()) {
        const classes: string[] = [];
        for (let e = node.parentElement; e && e !== code; e = e.parentElement)
          if (!e.classList.contains("code-lines")) classes.unshift(e.className);
        for (const c of node.nodeValue!) out.push(`${c}:${classes.join(">")}`);
      }
      return out;
    };
    for (const [language, code] of codes)
      for (const list of ["extended", "basic"] as const) {
        const text = "Here:\n\n```" + language + "\n" + code + "\n```\n\nAfter.";
        // The code as one block holds it, its lines not in groups.
        codeLines.group = Infinity;
        const whole = document.createElement("div");
        whole.innerHTML = renderMarkdown(text, list);
        const one = whole.querySelector("pre > code")!;
        expect(one.textContent!.startsWith(code)).toBe(true);
        codeLines.group = 4;
        const box = document.createElement("div");
        box.innerHTML = renderMarkdown(text, list);
        const shown = box.querySelector("pre > code")!;
        expect(shown.textContent).toBe(one.textContent);
        expect(colours(shown)).toEqual(colours(one));
        expect(box.querySelector("pre")!.classList.contains("code-grouped")).toBe(true);
        // Blocks of four lines each, the line break that ends one kept in it, then the last
        // lines as they are (after a block the page would write a line break of its own).
        const lines = one.textContent!.split("\n").length;
        const blocks = [...shown.children].filter((e) => e.matches("div.code-lines"));
        expect(blocks.length).toBe(Math.ceil(lines / 4) - 1);
        expect([...shown.childNodes].slice(0, blocks.length)).toEqual(blocks);
        for (const block of blocks) expect(block.textContent!.match(/\n/g)!.length).toBe(4);
        for (const block of blocks) expect(block.textContent!.endsWith("\n")).toBe(true);
        const last = [...shown.childNodes].slice(blocks.length);
        expect(last.every((n) => !(n instanceof Element) || !n.matches("div, .code-lines"))).toBe(true);
        expect(last.map((n) => n.textContent).join("").split("\n").length).toBe(lines - 4 * blocks.length);
        // A token over lines in two groups: the group after the cut opens it again.
        const starts = [...blocks.map((b) => b.firstChild), last[0]];
        if (language !== "nolang")
          expect(starts.some((n) => n instanceof Element && n.matches(".hljs-string, .hljs-comment"))).toBe(true);
      }
    // A block of no more lines than a group is drawn as before: its text right in its code.
    const box = document.createElement("div");
    box.innerHTML = renderMarkdown("```python\na = 1\nb = 2\nc = 3\nd = 4\n```", "extended");
    expect(box.querySelector("pre")!.className).toBe("code-highlight");
    expect(box.querySelector(".code-lines")).toBeNull();
    expect(box.querySelector("code")!.textContent).toBe("a = 1\nb = 2\nc = 3\nd = 4");
  });

  // Streams `text` 3,001 characters a frame, highlighting in place of the worker, then finishes it
  // with a clock that moves on at each look, so every frame's budget is spent after its first
  // step: the render and the frames the finishing took after its first.
  const streamThenFinish = (text: string) => {
    offThread.highlighter = { highlight: (code, language, done) => done(highlightCode(code, language)) };
    let clock = 0;
    const stream = new StreamingRender("extended", 1, () => clock++);
    for (let end = 3001; end < text.length; end += 3001) stream.frame(text.slice(0, end));
    renderStats.longestSanitised = 0;
    let frames = 0;
    for (let frame = stream.finished(text); frame.pending; frame = stream.finished(text)) frames++;
    return { stream, frames };
  };

  it("cleans a long code block's highlight a group of lines a frame, drawing it exactly as in place", () => {
    offThread.min = 4096;
    codeLines.group = 20;
    const line = (i: number) => `    s${i} = """a <term> & more\n  ${i} \u202E"""  # note ${i}\n`;
    const code = Array.from({ length: 150 }, (_, i) => line(i)).join("");
    const text = "Here it is:\n```python\n" + code + "```\n\nAfter the code.\n\nThe end.";
    const inPlace = renderMarkdownAtOnce(text, "extended");
    const { stream, frames } = streamThenFinish(text);
    // The code's 300 lines in 15 groups, each cleaned alone, a frame each (the first perhaps as
    // the block closed).
    expect(frames).toBeGreaterThanOrEqual(14);
    expect(renderStats.longestSanitised).toBeLessThan(highlightCode(code, "python")!.length / 5);
    expect(stream.whole(text)).toBe(inPlace);
    const box = document.createElement("div");
    box.innerHTML = inPlace;
    expect(box.querySelectorAll(".code-lines").length).toBe(14);
    expect(box.querySelector("code")!.textContent).toBe(code.slice(0, -1).replace(/\u202E/g, "[U+202E]"));
  });

  it("cleans a group of a long code block's lines in parts, never cutting a token over lines", () => {
    offThread.min = 2048;
    Object.assign(codeLines, { group: 40, clean: 4 });
    // Strings over three lines, a comment over five, and a bidi control inside them.
    const line = (i: number) =>
      i % 9 === 0 ? `    s${i} = """a <term>\n  ${i} \u202E &\n end"""\n` : i % 13 === 0 ? `    /* c\n\n\n ${i}\n */ x = ${i};\n` : `    t${i} = ${i}  # <b>\n`;
    const code = Array.from({ length: 200 }, (_, i) => line(i)).join("");
    expect(code.length).toBeGreaterThan(offThread.min);
    for (const language of ["python", "cpp"]) {
      const text = "Here it is:\n```" + language + "\n" + code + "```\n\nAfter the code.";
      const inPlace = renderMarkdownAtOnce(text, "extended");
      const { stream, frames } = streamThenFinish(text);
      // About 250 lines in 7 groups, each cleaned in parts of about 4 lines: far more frames than groups.
      expect(frames).toBeGreaterThan(25);
      expect(renderStats.longestSanitised).toBeLessThan(highlightCode(code, language)!.length / 20);
      expect(stream.whole(text)).toBe(inPlace);
    }
  });

  it("renders a long code block's piece from the reading made while its highlight was awaited", () => {
    offThread.min = 4096;
    codeLines.group = 20;
    const code = Array.from({ length: 200 }, (_, i) => `    s${i} = "a <term> & more"  # note ${i}\n`).join("");
    // The block as a piece of its own (then as the last piece), and a piece that holds more than the block.
    const texts = [
      "Here it is:\n\n```python\n" + code + "```\n\nAfter the code.\n\nThe end.",
      "Here it is:\n\n```python\n" + code + "```\n",
      "Here it is:\n\n```python\n" + code + "```\nRight after it.\n\nThe end.",
    ];
    for (const [k, text] of texts.entries()) {
      const inPlace = renderMarkdownAtOnce(text, "extended");
      offThread.highlighter = { highlight: (code, language, done) => done(highlightCode(code, language)) };
      const stream = new StreamingRender("extended");
      for (let end = 3001; end < text.length; end += 3001) stream.frame(text.slice(0, end));
      const lex = vi.spyOn(Lexer.prototype, "lex");
      expect(stream.whole(text)).toBe(inPlace);
      // The piece's megabyte is read by the renderer once from its end on, not again to be drawn.
      const reads = lex.mock.calls.filter(([src]) => src.length >= code.length).length;
      lex.mockRestore();
      expect(reads).toBe(k === 0 ? 1 : 2);
    }
  });

  it("puts a huge code block's groups of lines in a few a step, never half a group", () => {
    Object.assign(pieceInsert, { huge: 2000, nodes: 400, codeNodes: 100 });
    codeLines.group = 5;
    const code = Array.from({ length: 60 }, (_, i) => `let x${i} = "s" + ${i}; // note ${i}`).join("\n");
    const html = renderMarkdown("Intro.\n\n```js\n" + code + "\n```\n\nThe end.", "extended");
    expect(html.length).toBeGreaterThan(pieceInsert.huge);
    const parsed = document.createElement("div");
    parsed.innerHTML = html;
    const groups = [...parsed.querySelectorAll(".code-lines")];
    expect(groups.length).toBe(11);
    const size = (root: Node) => 1 + descendants(root);
    const largest = Math.max(...groups.map(size));
    expect(largest).toBeLessThan(pieceInsert.codeNodes);
    expect(size(parsed.querySelector("pre")!)).toBeGreaterThan(pieceInsert.nodes);
    const into = document.createElement("div");
    const insert = new PieceInsert(html, into);
    expect(insert.step()).toBe(false);
    let growing = 0;
    for (let before = 0, in_ = 0, done = false; !done; ) {
      done = insert.step();
      const shown = [...into.querySelectorAll(".code-lines")];
      shown.forEach((e, k) => expect(e.isEqualNode(groups[k])).toBe(true));
      if (shown.length > in_ && shown.length < groups.length) growing++;
      in_ = shown.length;
      // About codeNodes a step, fewer than the nodes of other elements.
      const now = size(into) - 1;
      expect(now - before).toBeLessThanOrEqual(pieceInsert.codeNodes + largest);
      before = now;
    }
    // The code went in over several steps, its pre and code first as empty copies.
    expect(growing).toBeGreaterThanOrEqual(4);
    expect(into.isEqualNode(parsed)).toBe(true);
  });

  it("keeps a long code block still arriving drawn as it was while a large delta waits to be cut, then adds it a part a frame", () => {
    frameBudget.openCode = 4096;
    frameBudget.cut = 4096;
    const code = Array.from({ length: 2000 }, (_, i) => `    total += weights[${i}]  # term ${i}\n`).join("");
    const text = "Intro.\n\n```python\n" + code + "```\n\nThe end.";
    const stream = new StreamingRender("extended");
    let frame = stream.frame(text.slice(0, 10));
    for (let end = 2000; end <= 20_000; end += 2000) frame = stream.frame(text.slice(0, end));
    expect(frame.pending).toBeFalsy();
    const drawn = frame.open;
    expect(drawn.length).toBeGreaterThan(3);
    // A large delta at once: the frames that wait for its cutting show the block as drawn, the
    // same strings (the page keeps their elements), never a page without it.
    const arrived = text.slice(0, 60_000);
    const last = (open: readonly string[]) => open[open.length - 1];
    let waited = 0;
    for (frame = stream.frame(arrived); frame.pending && last(frame.open) === last(drawn); frame = stream.frame(arrived), waited++) {
      expect(frame.settled.length).toBe(1);
      expect(frame.open).toEqual(drawn);
      frame.open.forEach((html, k) => expect(html).toBe(drawn[k]));
    }
    expect(waited).toBeGreaterThan(5);
    // Then the code goes in about the cutting's budget a frame (laying out all of it at once held
    // the page), the parts drawn before unchanged.
    const codeLength = (open: readonly string[]) => {
      const box = document.createElement("div");
      box.innerHTML = open.join("");
      return box.textContent!.length;
    };
    let adding = 0;
    for (let before = drawn; frame.pending; before = frame.open, frame = stream.frame(arrived), adding++) {
      for (let k = 0; k + 1 < before.length; k++) expect(frame.open[k]).toBe(before[k]);
      expect(codeLength(frame.open) - codeLength(before)).toBeLessThanOrEqual(frameBudget.cut + 2 * (frameBudget.openCode >> 2));
    }
    expect(adding).toBeGreaterThan(5);
    // Then the block as far as it arrived, its parts drawn before unchanged.
    const box = document.createElement("div");
    box.innerHTML = frame.open.join("");
    expect(box.textContent).toBe("python" + arrived.slice(arrived.indexOf("```python\n") + 10));
    for (let k = 0; k + 1 < drawn.length; k++) expect(frame.open[k]).toBe(drawn[k]);
  });

  it("draws a long table still arriving in kept parts of rows, a frame rendering no more than a part, and ends with the one pass's cells", async () => {
    frameBudget.openTable = 8192;
    frameBudget.cut = 8192;
    const row = (i: number) => `| ${i} | item ${i} | ${(i * 7) % 1000} | some *note* text |\n`;
    const rows = (n: number) => Array.from({ length: n }, (_, i) => row(i)).join("");
    const head = "| id | name | value | note |\n|---|:--|--:|---|\n";
    // Longer and longer tables: what a frame renders does not grow with the table.
    for (const n of [400, 1600]) {
      const texts = [
        "Here is the table.\n\n" + head + rows(n) + "\nThe last words.",
        "Here is the table.\n\n" + head + rows(n).slice(0, -1),
        "Here is the table.\n\n" + head + rows(n) + "\n",
      ];
      for (const text of texts) {
        await released();
        const parse = vi.spyOn(markdownParser, "parse");
        const stream = new StreamingRender("extended");
        let previous: readonly string[] = [];
        let kept = 0;
        let longest = 0;
        // About sixty frames, each a delta of whole 7-character pieces.
        for (let end = 7, frames = 0; end < text.length; end += 7 * Math.ceil(text.length / 420), frames++) {
          parse.mockClear();
          let frame = stream.frame(text.slice(0, end));
          for (; frame.pending; frame = stream.frame(text.slice(0, end)))
            longest = Math.max(longest, ...parse.mock.calls.map(([c]) => c.length));
          longest = Math.max(longest, ...parse.mock.calls.map(([c]) => c.length));
          // The parts already cut are the same strings as in the frame before; only the last one is new.
          if (frame.open.length > 2 && previous.length > 2)
            for (let k = 0; k + 1 < previous.length && k + 1 < frame.open.length; k++, kept++) expect(frame.open[k]).toBe(previous[k]);
          if (frame.open.length > 2 && frames % 16 === 0) {
            // One head, the rows as typed (inline Markdown and all).
            const box = document.createElement("div");
            box.innerHTML = frame.open.join("");
            expect(box.querySelectorAll("thead").length).toBe(1);
            expect(box.querySelectorAll("th")[1].textContent).toBe("name");
            const cells = box.querySelectorAll("tbody tr");
            expect(cells.length).toBeGreaterThan(100);
            expect(cells[cells.length >> 1].querySelector("em")?.textContent).toBe("note");
          }
          previous = frame.open;
        }
        expect(kept).toBeGreaterThan(50);
        // Whatever the table's length, a frame renders no more than a table not yet long, or a part
        // and the rows a frame's delta added.
        expect(longest).toBeLessThan(frameBudget.openTable + 2000);
        parse.mockClear();
        const html = stream.whole(text);
        // Ending the answer renders no more than the rows not yet cut (it never renders the table whole).
        expect(Math.max(...parse.mock.calls.map(([c]) => c.length))).toBeLessThan((frameBudget.openTable >> 4) + 1000);
        parse.mockRestore();
        expect(tableCells(html)).toEqual(tableCells(renderMarkdownAtOnce(text, "extended")));
      }
    }
  });

  it("ends a long table as the parts it was drawn in, adds the rows not yet cut a few parts a frame, and draws it so when never streamed", async () => {
    // Parts of 64 characters (two or three rows), a frame cutting about 256.
    frameBudget.openTable = 1024;
    frameBudget.cut = 256;
    const row = (i: number, tag = "item") => `| ${i} | ${tag} ${i} | *${(i * 7) % 1000}* |\n`;
    const table = (n: number, tag?: string) => "| id | name | value |\n|---|:---:|--:|\n" + Array.from({ length: n }, (_, i) => row(i, tag)).join("");
    const intro = "Here is the table.\n\n";
    const texts = {
      "followed by text": intro + table(90) + "\nThe last words.",
      "ending the answer": intro + table(90).slice(0, -1),
      "with a trailing newline": intro + table(90) + "\n",
      "then another": intro + table(90) + "\n" + table(40, "other") + "\nEnd.",
      "stopped inside a row": intro + table(90) + "| 90 | cut in",
      "alone": table(90),
      // Read again with the links the answer defines: the table's cells refer to one.
      "with links": intro + table(90, "[ref]") + "\nSee [ref].\n\n[ref]: https://example.com/r\n",
      // Rows the renderer reads as rows though they are no plain ones.
      "with tags in its cells": intro + table(90, "one<br>two <b>bold</b>") + "\nThe last words.",
      "without pipes at the rows' ends": intro + table(90).replace(/^\| (.*) \|$/gm, "$1") + "\nThe last words.",
      // Under the line of text it interrupts, with no blank line between.
      "under its text": "Here is the table:\n" + table(90) + "\nThe last words.",
      // A quote of its own: drawn as quotes of parts.
      "in a quote": intro + table(90).replace(/^(?=.)/gm, "> ") + "\nThe last words.",
    };
    for (const [name, text] of Object.entries(texts)) {
      await released();
      // A frame's time is spent at its first step.
      const stream = new StreamingRender("extended", 0, () => 0);
      // Two thirds of the first table arrive over frames; the rest at once as the answer ends.
      const stop = (name === "alone" ? table(60) : intro + table(60)).length;
      for (let end = 7; end < stop; end += 7 * 40) stream.pieces(text.slice(0, end));
      const drawn = stream.pieces(text.slice(0, stop));
      expect(drawn.filter((h) => /^<(?:table class="table-open|blockquote class="quote-open)/.test(h)).length, name).toBeGreaterThan(12);
      const parse = vi.spyOn(markdownParser, "parse");
      let frame = stream.finished(text);
      let frames = 1;
      // (With the links read, the parts drawn are drawn again, their references now links.)
      const links = name === "with links";
      for (; frame.pending; frame = stream.finished(text), frames++) {
        // Meanwhile the parts drawn stay, and each frame renders about the cutting's budget of rows.
        expect(frame.settled.concat(frame.open).slice(0, drawn.length - 1), name).toEqual(drawn.slice(0, -1));
        expect(parse.mock.calls.reduce((n, [c]) => n + c.length, 0), name).toBeLessThan(3 * 256);
        parse.mockClear();
      }
      expect(parse.mock.calls.reduce((n, [c]) => n + c.length, 0), name).toBeLessThan(3 * 256);
      parse.mockRestore();
      expect(frames, name).toBeGreaterThan(3);
      // The parts drawn are the same strings; the rows not yet cut follow in parts.
      const done = frame.settled.concat(frame.open);
      if (links) expect(done.join("")).toContain('<td align="center"><a href="https://example.com/r">ref</a> 89</td>');
      else expect(done.slice(0, drawn.length - 1), name).toEqual(drawn.slice(0, -1));
      // A table of one head, the one pass's cells, drawn alike when the answer is read from disk.
      const html = done.join("");
      expect(tableCells(html), name).toEqual(tableCells(renderMarkdownAtOnce(text, "extended")));
      expect(renderMarkdownPieces(text, "extended"), name).toEqual(done);
      // Drawn from disk over frames (a part a frame), to the same strings.
      const loaded = new StreamingRender("extended", 0, () => 0);
      let read = loaded.finished(text);
      while (read.pending) read = loaded.finished(text);
      expect(read.settled.concat(read.open), name).toEqual(done);
      const box = document.createElement("div");
      box.innerHTML = html;
      expect(box.querySelectorAll("thead").length, name).toBe(name === "then another" ? 2 : 1);
      expect(box.querySelectorAll("table.table-open-last").length, name).toBe(name === "then another" ? 2 : 1);
      for (const t of box.querySelectorAll("table")) t.remove();
      const outside = document.createElement("div");
      outside.innerHTML = renderMarkdownAtOnce(text, "extended");
      for (const t of outside.querySelectorAll("table")) t.remove();
      // (The quote of a quoted table is cut with it: the one quote and its parts' quotes are left out.)
      for (const q of box.querySelectorAll("blockquote.quote-open")) q.remove();
      if (name === "in a quote") for (const q of outside.querySelectorAll("blockquote")) q.remove();
      expect(box.innerHTML.replace(/\n+/g, "\n"), name).toBe(outside.innerHTML.replace(/\n+/g, "\n"));
    }
    // A table no longer than the bound keeps the one pass, streamed or not; one a character
    // longer is drawn in parts.
    let rows = "| a | b |\n|---|---|";
    for (let i = 0; rows.length < 1000; i++) rows += `\n| ${i} | r |`;
    const short = rows + "\n| x | " + "y".repeat(1024 - rows.length - 9) + " |";
    expect(short.length).toBe(1024);
    for (const table of [short, short.replace("| x |", "| xx |")]) {
      const text = "Intro.\n\n" + table + "\n\nEnd.";
      const stream = new StreamingRender("extended");
      for (let end = 7; end < text.length; end += 7 * 11) stream.pieces(text.slice(0, end));
      const html = stream.whole(text);
      expect(renderMarkdownPieces(text, "extended").join("")).toBe(html);
      if (table === short) expect(html).toBe(renderMarkdownAtOnce(text, "extended"));
      else expect(html).toContain("table-open-last");
    }
  });

  it("renders a long table whole where a line of it is not a plain row, to the same end", async () => {
    frameBudget.openTable = 4096;
    const row = (i: number) => `| ${i} | item ${i} |\n`;
    const rows = Array.from({ length: 800 }, (_, i) => row(i));
    const head = "| id | name |\n|---|---|\n";
    const odd = ["| <b>open | tag |\n", "- a list item\n", "    | indented |\n", "| <a href=\"u\">open | link |\n"];
    for (const line of odd) {
      await released();
      const text = "Intro.\n\n" + head + rows.slice(0, 500).join("") + line + rows.slice(500).join("") + "\nEnd.";
      const stream = new StreamingRender("extended");
      for (let end = 7; end < text.length; end += 7 * 199) stream.pieces(text.slice(0, end));
      expect(stream.whole(text)).toBe(renderMarkdownAtOnce(text, "extended"));
    }
  });

  it("draws a long list still arriving in kept parts of items, numbered on, a frame rendering no more than a part, and ends as the one pass, read as one where its parts are kept", async () => {
    frameBudget.openList = 2048;
    frameBudget.cut = 2048;
    const items = (n: number, item: (i: number) => string) => Array.from({ length: n }, (_, i) => item(i)).join("");
    const bullets = (n: number) => items(n, (i) => `- item ${i} with *some* words 中文😀\n`);
    const intro = ("Some words of an introduction, *more* than a part of them. ".repeat(6) + "\n").repeat(9);
    const tableRows = (n: number, pad: string) => items(n, (i) => `${pad}| row ${i} | *cell* 中文😀 | ${i} |\n`);
    // The list as the answer's end, followed by text, by a trailing line break; numbered from 7
    // with ")" (the page counts from one, as the one pass shows it); loose from a blank line near
    // its end; nested items, continuation lines, code in items, tasks; CRLF line ends; under a line
    // of text or a heading that it interrupts.
    const cases: [string, string][] = [
      ["bullets", "Here is the list.\n\n" + bullets(150) + "\nThe last words."],
      ["longer bullets", "Here is the list.\n\n" + bullets(450) + "\nThe last words."],
      ["ending the answer", "Here is the list.\n\n" + bullets(150).slice(0, -1)],
      ["a line break after", "Here is the list.\n\n" + bullets(150) + "\n"],
      ["stopped inside an emoji", "Here is the list.\n\n" + bullets(150).slice(0, -2)],
      ["numbered from 7", "Steps:\n\n" + items(300, (i) => `${i + 7}) step ${i}\n`) + "\nDone."],
      ["numbered, all ones", "Steps:\n\n" + items(200, (i) => `1. step ${i}\n`) + "\nDone."],
      ["loose near the end", "List:\n\n" + items(300, (i) => `1. item ${i}\n`) + "\n1. after a blank line\n\nEnd."],
      ["paragraphs in items", "List:\n\n" + items(120, (i) => `- item ${i}\n\n  more of item ${i}\n`) + "\nEnd."],
      ["nested 5 deep", "List:\n\n" + items(120, (i) => `- a ${i}\n  - b\n    - c\n      1. d\n         - e\n`) + "\nEnd."],
      ["continuation lines", "List:\n\n" + items(120, (i) => `- item ${i}\n  indented more\nlazy line ${i}\n`) + "\nEnd."],
      ["code in items", "List:\n\n" + items(60, (i) => `- item ${i}\n  \`\`\`js\n  let x = ${i};\n\n  - not an item\n  \`\`\`\n`) + "\nEnd."],
      ["tasks and formulas", "List:\n\n" + items(150, (i) => `- [${i % 2 ? "x" : " "}] task $x_${i}$\n`) + "\nEnd."],
      ["CRLF", ("List:\n\n" + bullets(150) + "\nEnd.").replace(/\n/g, "\r\n")],
      ["under a line of text", "Here is the list:\n" + bullets(150) + "\nThe last words."],
      ["under a heading", "## Steps\n" + items(200, (i) => `1. step ${i}\n`) + "\nDone."],
      // A list that ends inside its piece, a block or another list after it: each list in parts.
      ["markers change", "List:\n\n" + bullets(60) + bullets(60).replace(/^-/gm, "*") + "\nEnd."],
      ["numbered, the delimiter changes", "Steps:\n\n" + items(100, (i) => `${i + 1}. step ${i}\n`) + items(100, (i) => `${i + 1}) step ${i}\n`) + "\nDone."],
      ["a blank line, then another marker", "List:\n\n" + bullets(60) + "\n" + bullets(60).replace(/^-/gm, "+") + "\nEnd."],
      ["a heading between", "List:\n\n" + bullets(60) + "# Head\n" + bullets(60) + "\nEnd."],
      ["a rule between", "List:\n\n" + bullets(60) + "***\n" + bullets(60) + "\nEnd."],
      ["a fence between", "List:\n\n" + bullets(60) + "```\ncode\n- not an item\n```\n" + bullets(60) + "\nEnd."],
      ["a heading, then a paragraph", "List:\n\n" + bullets(100) + "## Head\nA paragraph after it.\n\nEnd."],
      ["under a short list of another marker", "List:\n\n- a\n- b\n" + items(200, (i) => `${i + 1}. step ${i}\n`) + "\nEnd."],
      ["indented, after a paragraph", "Here is the list.\n\n" + items(150, (i) => `  - item ${i} with *words*\n`) + "\nEnd."],
      // Another marker the renderer reads as a line of the item before it (it cannot interrupt it).
      ["another marker inside an item", "List:\n\n" + items(150, (i) => `- item ${i}\n${i + 2}) lazy ${i}\n`) + "\nEnd."],
      // Under more text than a part (its one render is the text's own cost), paragraphs and a
      // line that looks like an item but cannot interrupt them.
      ["under more than a part of text", "## Intro\n" + intro + "- first\n" + bullets(300) + "\nThe last words."],
      ["under text with a line that is no item", "Intro\n3) no item\n" + intro + "1. first\n" + items(400, (i) => `1. step ${i}\n`) + "\nDone."],
      // Raw tags closed within the item's text reach nothing beyond it.
      ["raw HTML", "List:\n\n" + items(200, (i) => `- item ${i} <b>bold</b>\n`) + "\nEnd."],
      ["raw HTML of several kinds", "List:\n\n" + items(90, (i) => `1. <code>x</code> a<br>b <a href="https://e.x/${i}">l</a> \`<i>\`\n   <sub>2</sub> **<b>z**</b>\n`) + "\nEnd."],
      // A rule made of the list's own marker ends it (the renderer reads the rule first).
      ["a rule of the list's marker", "List:\n\n" + bullets(60).replace(/^-/gm, "*") + "* * *\n" + bullets(60).replace(/^-/gm, "*") + "\nEnd."],
      ["a rule of the list's marker, spaced", "List:\n\n" + bullets(60) + "-  - -\n" + bullets(60) + "\nEnd."],
      // A long table inside an item: its rows in parts, the item drawn in several, the count going
      // on after it; tight or loose, text after the table in the item, the answer's last item.
      ["a table in an item", "Results:\n\n- Results:\n  | a | b | c |\n  |---|:-:|--:|\n" + tableRows(300, "  ") + "- next\n- last\n\nEnd."],
      ["a table in a loose item, text after it", "- first\n\n- Results:\n\n  | a | b | c |\n  |---|---|---|\n" + tableRows(300, "  ") + "\n  After the table.\n\n- next\n\nEnd."],
      ["a table in a numbered item", "Steps:\n\n" + items(20, (i) => `${i + 1}. step ${i}\n`) + "21. Results:\n    | a | b | c |\n    |---|---|---|\n" + tableRows(300, "    ") + "22. next\n23. last\n\nDone."],
      ["a table in the answer's last item", "List:\n\n- Results:\n  | a | b | c |\n  |---|---|---|\n" + tableRows(300, "  ").slice(0, -1)],
      // Where the parts cannot stand for the whole (tags that reach past the item's text, an item
      // read inside another, a table in an item whose rows hold tags), the piece is rendered whole.
      ["raw HTML left open across items", "List:\n\n" + items(90, (i) => (i % 30 === 5 ? `- item <b>open\n` : i % 30 === 9 ? `- item closed</b>\n` : `- item ${i}\n`)) + "\nEnd."],
      ["raw HTML blocks in items", "List:\n\n" + items(90, (i) => `- item ${i}\n  <div>\n  block\n  </div>\n`) + "\nEnd."],
      // (Its later items less indented: a line at the first item's indent is inside an item.)
      ["first item indented", "List:\n\n  - item first\n" + items(150, (i) => `- item ${i}\n  - nested ${i}\n`) + "\nEnd."],
      ["numbered from 2 under text (no list)", "Text\n" + items(200, (i) => `${i + 2}. step ${i}\n`) + "\nEnd."],
      ["a table in an item, tags in its rows", "List:\n\n- Results:\n  | a | b |\n  |---|---|\n" + items(300, (i) => `  | <b>${i}</b> | x |\n`) + "- next\n\nEnd."],
    ];
    const parted: string[] = [];
    const longest: Record<string, number> = {};
    const longestRead: Record<string, number> = {};
    const loadedCalls: Record<string, number> = {};
    const keptAtEnd: Record<string, number> = {};
    for (const [name, text] of cases) {
      await released();
      const parse = vi.spyOn(markdownParser, "parse");
      const stream = new StreamingRender("extended");
      let previous: readonly string[] = [];
      let kept = 0;
      let most = 0;
      // About thirty frames, each a delta of whole 7-character pieces.
      for (let end = 7; end < text.length; end += 7 * Math.ceil(text.length / 210)) {
        parse.mockClear();
        let frame = stream.frame(text.slice(0, end));
        while (frame.pending) frame = stream.frame(text.slice(0, end));
        most = Math.max(most, ...parse.mock.calls.map(([c]) => c.length));
        const lists = frame.open.filter((html) => html.includes("list-open"));
        // The parts drawn before are the same strings; only the last one is new.
        const before = previous.filter((html) => html.includes("list-open"));
        if (lists.length > 2 && before.length > 2)
          for (let k = 0; k + 1 < before.length && k + 1 < lists.length; k++, kept++) expect(lists[k]).toBe(before[k]);
        if (lists.length > 1 && lists[0].startsWith("<ol")) {
          // One list to read: the numbers go on from part to part (a list after it counts anew).
          const box = document.createElement("div");
          box.innerHTML = lists.join("");
          let next = 1;
          // (A long table's parts after its item's first stand in unmarked items the count skips.)
          for (const list of box.querySelectorAll(":scope > ol:not(.list-open-cont)")) {
            // (The first part starts where the text does: the one-pass checks below hold it.)
            if (list.classList.contains("list-open-first")) next = Number(list.getAttribute("start") ?? 1);
            expect(Number(list.getAttribute("start") ?? 1)).toBe(next);
            next += list.querySelectorAll(":scope > li").length;
          }
        }
        previous = frame.open;
      }
      longest[name] = most;
      if (kept > 0) parted.push(name);
      parse.mockClear();
      let end = stream.finished(text);
      while (end.pending) end = stream.finished(text);
      const done = end.settled.concat(end.open);
      const html = done.join("");
      // Ending the answer renders no more than the items not yet cut.
      if (kept > 0) expect(Math.max(0, ...parse.mock.calls.map(([c]) => c.length)), name).toBeLessThan(frameBudget.openList);
      parse.mockRestore();
      // A list whose item's table was drawn in parts ends in the parts it was drawn in, the same
      // strings (but the last of each list, which ends it), and the items not yet cut in parts
      // after them: read as one, the one pass's HTML. Any other list streamed ends as the one pass.
      const once = renderMarkdownAtOnce(text, "extended");
      const itemTable = name.startsWith("a table in") && parted.includes(name);
      expect(joinedParts(html), name).toBe(joinedParts(once));
      if (!itemTable) expect(html, name).toBe(once);
      const drawnParts = previous.filter((h) => h.includes("list-open"));
      keptAtEnd[name] = drawnParts.filter((h) => done.includes(h)).length / Math.max(1, drawnParts.length);
      // Drawn from the finished text (never streamed: an answer read from disk), the list is cut
      // in parts over the calls too, a part a call (a frame's time spent at its first step), to
      // the one pass.
      const loaded = new StreamingRender("extended", 0, () => 0);
      const read = vi.spyOn(markdownParser, "parse");
      let calls = 0;
      let frame: StreamingFrame;
      longestRead[name] = 0;
      do {
        read.mockClear();
        frame = loaded.finished(text);
        calls++;
        longestRead[name] = Math.max(longestRead[name], read.mock.calls.reduce((n, [c]) => n + c.length, 0));
      } while (frame.pending);
      read.mockRestore();
      expect(frame.settled.join("") + frame.open.join(""), name).toBe(once);
      loadedCalls[name] = calls;
    }
    const whole = 5;
    expect(parted).toEqual(cases.slice(0, -whole).map(([name]) => name));
    // Whatever the list's length, a frame renders no more than a part and the items a frame's
    // delta added (or the text above the list, once).
    const bound = (text: string) => frameBudget.openList + (text.includes(intro) ? intro.length + 100 : 0) + 200;
    for (const [name, text] of cases.slice(0, -whole)) expect(longest[name], name).toBeLessThan(bound(text));
    expect(longest["longer bullets"]).toBeLessThanOrEqual(longest["bullets"] + 100);
    // Read from disk, no call renders more than about a part, over many calls.
    for (const [name, text] of cases.slice(0, -whole)) {
      await released();
      expect(longestRead[name], name).toBeLessThan(bound(text));
      expect(loadedCalls[name], name).toBeGreaterThan(text.length / frameBudget.openList);
    }
    // Streamed, the parts of a list with an item's table drawn in the last frame before the end
    // stay as the answer ends.
    const itemTables = cases.filter(([name]) => name.startsWith("a table in") && parted.includes(name));
    expect(itemTables.length).toBe(4);
    for (const [name] of itemTables) expect(keptAtEnd[name], name).toBeGreaterThan(0.8);
  });

  it("ends a long list that ends inside its piece, and what follows it, as the one pass, streamed or read from disk (random mixes)", async () => {
    frameBudget.openList = 1024;
    frameBudget.cut = 1024;
    // Runs of items of one marker, and lines that may end a list or go on in an item: other
    // markers (some that cannot interrupt an item's text), headings, rules (one made of the
    // list's own marker), fences, blank lines, nested items, lazy and indented lines, quotes.
    const runs = ["- ", "* ", "+ ", "1. ", "1) ", "7. "];
    const lines = [
      "# Head", "### Head *x*", "***", "* * *", "- - -", "---", "```", "```js", "  ```", "~~~", "", "", "  - nested",
      "    1. deeper", "   more of the item", "lazy words", "2) not a start", "3. nor this", "> quoted", "    code?",
      "Text under", "| a | b |", "$$", "\\[",
      // Raw tags: closed in the line, left open, closed lines later, a block; a long paragraph.
      "- with <b>tags</b> a<br>b <code>c</code>", "  <sub>x</sub> more of it", "<i>left open", "closed</i> later", "<div>",
      "Long text ".repeat(250),
    ];
    let k = 7;
    const next = (n: number) => {
      k = (k * 1103515245 + 12345) % 2147483648;
      return (k >> 8) % n;
    };
    let parted = 0;
    for (let doc = 0; doc < 40; doc++) {
      await released();
      let text = "Intro.\n\n";
      while (text.length < 6000) {
        const marker = runs[next(runs.length)];
        for (let n = 5 + next(60); n > 0; n--) text += `${marker}item ${text.length} with *words*\n`;
        for (let n = next(3); n > 0; n--) text += lines[next(lines.length)] + "\n";
      }
      text += next(2) ? "\nThe end." : "\n".repeat(next(3));
      const once = renderMarkdownAtOnce(text, "extended");
      const stream = new StreamingRender("extended");
      const step = 7 * (50 + next(200));
      for (let end = 7; end < text.length; end += step) {
        const frame = stream.pieces(text.slice(0, end));
        if (frame.some((html) => html.includes("list-open-more"))) parted++;
      }
      // (A list whose item's table was drawn in parts keeps them: read as one, the one pass.)
      expect(joinedParts(stream.whole(text)), JSON.stringify(text)).toBe(joinedParts(once));
      const loaded = new StreamingRender("extended", 0, () => 0);
      expect(loaded.whole(text), JSON.stringify(text)).toBe(once);
      // Stopped at any line.
      const stop = text.lastIndexOf("\n", next(text.length)) + 1 + next(5);
      expect(joinedParts(new StreamingRender("extended").whole(text.slice(0, stop))), JSON.stringify(text.slice(0, stop))).toBe(
        joinedParts(renderMarkdownAtOnce(text.slice(0, stop), "extended")),
      );
    }
    // Lists were drawn in parts.
    expect(parted).toBeGreaterThan(40);
  });

  it("never reads a long list with a code block in it whole for its code, streamed or at its finish", () => {
    frameBudget.openList = 2048;
    frameBudget.cut = 2048;
    // A highlighter away from the page: the long code blocks of a piece are looked for first.
    offThread.highlighter = { highlight: () => {} };
    offThread.min = 1024;
    const bullets = (n: number) => Array.from({ length: n }, (_, i) => `- item ${i} with *words*\n`).join("");
    const fence = "```\ncode line\n```\n";
    for (const text of ["List:\n\n" + bullets(150) + fence + bullets(150) + "\nEnd.", "List:\n\n" + bullets(150) + "- in an item:\n  " + fence.replace(/\n(?=.)/g, "\n  ") + bullets(150) + "\nEnd."]) {
      const stream = new StreamingRender("extended");
      const lex = vi.spyOn(Lexer.prototype, "lex");
      for (let end = 7; end < text.length; end += 7 * 40) stream.pieces(text.slice(0, end));
      const html = stream.whole(text);
      const longest = Math.max(...lex.mock.calls.map(([c]) => c.length));
      lex.mockRestore();
      expect(longest).toBeLessThan(frameBudget.openList + 200);
      expect(html).toBe(renderMarkdownAtOnce(text, "extended"));
    }
  });

  it("cuts a large arrived text a part a frame, to the same pieces", () => {
    const cut = 4096;
    const text = paragraphs(4000, "cut");
    expect(text.length).toBeGreaterThan(10 * cut);
    const splitter = new StreamingBlockSplitter();
    splitter.split(text.slice(0, 50));
    let calls = 0;
    for (; splitter.openForRender(text, cut) && splitter.isBehind(); calls++) {
      // No more than a frame's part of the text (and the line that crosses its end) is cut:
      // each piece and the blank line after it ("cut 123 *x*\n\n") is 11 characters or more.
      expect(splitter.settledCount() * 11).toBeLessThanOrEqual((calls + 1) * cut + 100);
    }
    expect(calls).toBeGreaterThanOrEqual(Math.floor(text.length / cut) - 1);
    expect(splitter.renderPieces(text)).toEqual(splitMarkdownBlocks(text).map(pieceForRender));
    // The render waits for the cutting as it waits for its pieces: pending, no open piece, the same end.
    frameBudget.cut = cut;
    const stream = new StreamingRender("extended");
    stream.frame(text.slice(0, 50));
    let frame = stream.frame(text);
    expect(frame.pending).toBe(true);
    expect(frame.open).toEqual([]);
    let frames = 1;
    for (; frame.pending; frames++) frame = stream.frame(text);
    expect(frames).toBeGreaterThanOrEqual(Math.floor(text.length / cut) - 1);
    expect(frame.settled.length + frame.open.length).toBe(splitMarkdownBlocks(text).length);
  });

  it("draws a long message of the user's a part a frame, reading as typed", async () => {
    const typed = "a line of a pasted log <b>&amp;</b> ${HOME} invoice\u202Etxt.exe \u2066x\u2069\n".repeat(Math.ceil((4 * PLAIN_PER_FRAME) / 64));
    // As typed, but for direction controls, shown as marks as in a short message.
    const seen = typed.replace(/\u202E/g, "[U+202E]").replace(/\u2066/g, "[U+2066]").replace(/\u2069/g, "[U+2069]");
    const { container } = render(<MarkdownBody content={typed} list="basic" />);
    const drawn = () => [...container.querySelectorAll(".plain-text")].map((e) => e.textContent).join("");
    expect(drawn().length).toBeGreaterThan(0);
    expect(drawn().length).toBeLessThanOrEqual(PLAIN_PER_FRAME + 2048);
    expect(seen.startsWith(drawn())).toBe(true);
    await waitFor(() => expect(drawn()).toBe(seen), { timeout: 10_000, interval: 20 });
  });

  it("shows direction controls as marks in an answer drawn as plain text while its code is highlighted", () => {
    offThread.min = 1024;
    offThread.highlighter = { highlight: () => {} };
    const text = "Named invoice\u202Etxt.exe:\n\n```python\n" + "x = 1  # \u202Eevil\n".repeat(200) + "```\n\nAfter.";
    const stream = new StreamingRender("extended");
    for (const frame of [stream.frame(text), stream.finished(text)]) {
      expect(frame.pending).toBe(true);
      const box = document.createElement("div");
      box.innerHTML = frame.settled.join("") + frame.open.join("");
      expect(box.textContent).toContain("x = 1  # [U+202E]evil");
      expect(box.textContent).not.toMatch(/\u202E/);
    }
  });

  it("draws a text that does not continue the last one from its own pieces", () => {
    const first = paragraphs(40, "old");
    const second = paragraphs(60, "new");
    const { container, rerender } = render(<MarkdownBody content={first} list="extended" streaming />);
    act(() => rerender(<MarkdownBody content={second} list="extended" streaming />));
    expect(shown(container)).toEqual(splitMarkdownBlocks(second).map((p) => renderMarkdown(pieceForRender(p), "extended")));
    const stream = new StreamingRender("extended");
    stream.pieces(first);
    expect(stream.pieces(second)).toEqual(splitMarkdownBlocks(second).map((p) => renderMarkdown(pieceForRender(p), "extended")));
    expect(stream.whole(second)).toBe(renderMarkdown(second, "extended"));
  });
});

// Random documents made of blocks that are awkward to cut: lists that go on
// after a lazy line, fences and formulas with blank lines inside, raw HTML,
// link definitions, tables, quotes.
const blocks = [
  "Plain paragraph.", "- a\n- b", "- a\nlazy", "1. one\n2. two", "3) three", "  - indented item", "    indented code",
  "```\ncode\n\nafter blank\n```", "```js\nx\n    ```\n\nstill code?\n```", "~~~\ntilde\n\n~~~", "````\n```\n\n````",
  "$$\n\\int x\n\n= 1\n$$", "\\[\nx\n\ny\n\\]", "<div>\n\nhtml\n\n</div>", "<!--\n\ncomment\n\n-->", "<b>bold", "text</b>",
  "[r]: http://example.com", "see [r] here", "| a | b |\n|---|---|\n| 1 | 2 |", "> quote\nlazy", "> - quoted item",
  "Title\n===", "---", "* * *", "text with `code` and **bold**", "$$x$$", "trailing  ", "- [ ] task\n- [x] done",
  "10. ten\n11. eleven", "+ plus", "   ```\n   indented fence\n\n   ```", "```\nunclosed", "$$\nunclosed",
  "```py\nd[k]: int\n\n\\[ x\n```", "```\nnot closed by\n```~~~\n\nstill code\n```", "- item\n  ```\n  code\n\n```",
  "- item\n  ```\n  code\nout of the item\n\n  ```", "see [d] here\n\n```\n[d]: http://example.com\n```",
  "| a<br>b | c |\n|---|---|\n| 1<br/>2 | 3<BR /> |", "one<br>two", "<br>", "<br><b>bold",
  "\\[ x \\]", "\\[\\]", "\\[\n```\n\n$$\n\\]", "\\[\na \\] b\n\nc \\]", "$$\n$$", "$$\n\\[\n\n$$", "text \\[x\\] mid",
  "<details>\n<summary>more</summary>", "</details>", "<hr>\n<b@x>after a void tag", "mail <a@b.c> or <https://x.y/z>",
  "`Vec<String>` and i<n; i++", "</p>", "<i>open", "<em>closed</em> inline", "<pre>\nraw\n\nstill raw\n</pre>",
  "<div\nclass=\"x\">", "<!-- note -->",
  "[R]:\n  http://example.org/R \"title\"", "*see* [r][] and [R], [text][r] and ![img][R]", "[r]: http://other.example",
  "para\n[r]: http://in-a-paragraph.example", "> [q]: http://quoted.example\n\nsee [q]", "- [l]: http://listed.example\n- [l]",
];
const glue = ["\n", "\n\n", "\n\n\n", "\n\n"];

function randomDocument(seed: number): string {
  let k = seed;
  const next = (n: number) => {
    k = (k * 1103515245 + 12345) % 2147483648;
    return k % n;
  };
  const parts: string[] = [];
  const count = 2 + next(6);
  for (let i = 0; i < count; i++) parts.push(blocks[next(blocks.length)] + (i < count - 1 ? glue[next(glue.length)] : ""));
  return parts.join("");
}

// Ten of those blocks, a blank line between each two.
function paragraphsOf(seed: number, count: number): string {
  let k = seed;
  const parts: string[] = [];
  for (let i = 0; i < count; i++) {
    k = (k * 1103515245 + 12345) % 2147483648;
    parts.push(blocks[(k >> 8) % blocks.length]);
  }
  return parts.join("\n\n");
}

describe("the finished answer from its pieces", () => {
  it("is assembled only when that gives exactly the whole text's render", () => {
    let joined = 0;
    for (let seed = 1; seed <= 1500; seed++) {
      const text = randomDocument(seed);
      const pieces = splitMarkdownBlocks(text).map(pieceForRender);
      if (!piecesJoinLikeWhole(text, pieces)) continue;
      joined++;
      expect(pieces.map((p) => renderMarkdown(p, "extended")).join(""), JSON.stringify(text)).toBe(
        renderMarkdown(text, "extended"),
      );
    }
    // The rule is not so strict that it never assembles.
    expect(joined).toBeGreaterThan(100);
  });

  it("renders the groups of pieces that do not join, each alone, into exactly the whole text's render", () => {
    let grouped = 0;
    for (let seed = 1; seed <= 400; seed++) {
      // Every third text has its lines ended as another system ends them.
      const text = paragraphsOf(seed, 10).replace(/\n/g, ["\n", "\r\n", "\r"][seed % 3]);
      const normal = normalLineEnds(text);
      const pieces = splitMarkdownBlocks(normal).map(pieceForRender);
      const groups = joinGroups(normal, pieces);
      expect(groups[0]).toBe(0);
      if (groups.length > 1 && groups.length < pieces.length) grouped++;
      // A long text that was never streamed: its groups as the page draws them.
      const long = "word ".repeat(PIECEWISE_MIN / 5) + "\n\n" + text;
      expect(renderMarkdownPieces(long, "extended").join(""), JSON.stringify(text)).toBe(renderMarkdownAtOnce(long, "extended"));
      const stream = new StreamingRender("extended");
      stream.pieces(text.slice(0, text.length >> 1));
      expect(stream.whole(text), JSON.stringify(text)).toBe(renderMarkdownAtOnce(text, "extended"));
    }
    // Groups of some pieces, neither one piece each nor the whole text.
    expect(grouped).toBeGreaterThan(60);
  });

  it("renders a long finished answer with raw HTML near its end a group a frame, never the whole text at once", () => {
    frameBudget.ms = 0;
    const paragraphs = Array.from({ length: 300 }, (_, i) => `Paragraph ${i} with *emphasis*.`);
    const late = [
      "<details>\n<summary>Details</summary>",
      "Hidden text.",
      "</details>",
      "More prose.",
      "- a list\n- of two",
      "- and a third item",
      "The end <i>slanted",
      "still slanted.",
    ];
    const text = [...paragraphs, ...late].join("\n\n");
    const pieces = splitMarkdownBlocks(text).map(pieceForRender);
    const groups = joinGroups(text, pieces);
    expect(groups.slice(0, 299)).toEqual(paragraphs.slice(0, 299).map((_, i) => i));
    expect(groups.length).toBeLessThan(pieces.length);
    const parse = vi.spyOn(markdownParser, "parse");
    const stream = new StreamingRender("extended", 0, () => 0);
    stream.pieces(text.slice(0, text.length - 3));
    parse.mockClear();
    const kept = stream.pieces(text.slice(0, text.length - 3)).slice(0, 299);
    let frame = stream.finished(text);
    let frames = 1;
    for (; frame.pending; frames++) {
      // Meanwhile the answer shows as it was.
      expect(frame.settled.slice(0, 299)).toEqual(kept);
      frame = stream.finished(text);
    }
    expect(frames).toBeGreaterThan(1);
    const longest = Math.max(...parse.mock.calls.map(([c]) => c.length));
    parse.mockRestore();
    expect(longest).toBeLessThan(text.length / 10);
    expect(frame.settled.slice(0, 299)).toEqual(kept);
    expect(frame.settled.length + frame.open.length).toBe(pieces.length);
    expect(frame.settled.join("") + frame.open.join("")).toBe(renderMarkdownAtOnce(text, "extended"));
  });

  it("renders a long finished answer that defines links or ends its lines with carriage returns a part a frame", () => {
    frameBudget.ms = 0;
    const paragraphs = Array.from({ length: 400 }, (_, i) => `Paragraph ${i} cites [source ${i % 7}] and [the notes][n].`);
    const definitions = ["[n]: https://example.com/notes", "[Source 3]: https://example.com/3 \"Three\"", "[n]: https://example.com/not-first"];
    const texts = [
      // Definitions near the start and at the end, a reference before its definition.
      [paragraphs[0], definitions[0], ...paragraphs.slice(1), definitions[1], definitions[2]].join("\n\n"),
      [...paragraphs, ...definitions].join("\r\n\r\n") + "\r\n",
      [...paragraphs.slice(0, 200), definitions[1], ...paragraphs.slice(200)].join("\r\r"),
    ];
    for (const text of texts) {
      const parse = vi.spyOn(markdownParser, "parse");
      const stream = new StreamingRender("extended", 0, () => 0);
      // Streamed in parts, some of them ending between "\r" and "\n".
      for (let end = 1000; end < text.length; end += 997) stream.pieces(text.slice(0, end));
      const { frame, frames, longest } = finishWatchingParser(stream, text, parse);
      expect(frames).toBeGreaterThan(1);
      expect(longest).toBeLessThan(text.length / 10);
      const html = frame.settled.join("") + frame.open.join("");
      expect(html).toBe(renderMarkdownAtOnce(text, "extended"));
      if (text.includes(definitions[0])) expect(html).toContain('<a href="https://example.com/notes">the notes</a>');
      expect(html).toContain('<a href="https://example.com/3" title="Three">source 3</a>');
      // A text that was never streamed, the same way.
      const once = vi.spyOn(markdownParser, "parse");
      expect(renderMarkdownPieces(text, "extended").join("")).toBe(html);
      expect(Math.max(...once.mock.calls.map(([c]) => c.length))).toBeLessThan(text.length / 10);
      once.mockRestore();
    }
  });

  it("renders a group held together by raw HTML left open a part at a time, into exactly the whole text's render", () => {
    // Elements left open early, comments inside a line, and the blocks whose Markdown reads across blank lines.
    const openers = ["<div>", "<details>\n<summary>s</summary>", "Some <i>slanted", "note <!-- never closed", "<div class=\"x\">\n<span>"];
    let parted = 0;
    for (let seed = 1; seed <= 60; seed++) {
      const opener = openers[seed % openers.length];
      const text = `Intro.\n\n${opener}\n\n${paragraphsOf(seed * 7, 8)}`.replace(/\n/g, seed % 4 === 0 ? "\r\n" : "\n");
      const normal = normalLineEnds(text);
      const pieces = splitMarkdownBlocks(normal).map(pieceForRender);
      const { groups, apart } = joinPlan(normal, pieces);
      const last = groups[groups.length - 1];
      if (apart.slice(last + 1).some(Boolean)) parted++;
      const whole = renderMarkdownAtOnce(text, "extended");
      const stream = new StreamingRender("extended", 0, () => 0);
      stream.pieces(text.slice(0, text.length >> 1));
      expect(stream.whole(text), JSON.stringify(text)).toBe(whole);
    }
    // Most of them are read in parts, not as one text.
    expect(parted).toBeGreaterThan(30);
  });

  it("renders a long finished answer inside raw HTML left open near its start a part a frame, never the whole at once", () => {
    frameBudget.ms = 0;
    // Prose, lists, code with blank lines, now and then a formula.
    const words = " and a few more words that make the line long enough".repeat(5);
    const body = Array.from({ length: 100 }, (_, i) =>
      i % 20 === 3
        ? "$$\ny\n\n= 2\n$$"
        : [`Paragraph ${i} with *emphasis*${i % 10 ? "" : ", $x_i$"}${words}.`,
           `- item ${i}${words}\n- next${words}`, "```js\nlet a = 1;\n\nlet b = 2;\n" + "b += a;\n".repeat(20) + "```"][i % 3],
    );
    const openers = ["<div>", "<details>\n<summary>More</summary>", "The start <i>slanted", "A note <!-- never closed"];
    for (const [k, opener] of openers.entries()) {
      // The first one long enough to be rendered apart when never streamed too.
      const never = k === 0;
      const text = ["Intro.", opener, ...body.slice(0, never ? body.length : 30), "The end."].join(k === 1 ? "\r\n\r\n" : "\n\n");
      if (never) expect(text.length).toBeGreaterThan(PIECEWISE_MIN);
      const parse = vi.spyOn(markdownParser, "parse");
      const stream = new StreamingRender("extended", 0, () => 0);
      stream.pieces(text.slice(0, text.length >> 1));
      stream.pieces(text.slice(0, text.length - 5));
      const { frame, frames, longest } = finishWatchingParser(stream, text, parse);
      expect(frames).toBeGreaterThan(1);
      expect(longest, opener).toBeLessThan(text.length / 10);
      const html = frame.settled.join("") + frame.open.join("");
      expect(html, opener).toBe(renderMarkdownAtOnce(text, "extended"));
      if (!never) continue;
      // A text that was never streamed, the same way.
      const once = vi.spyOn(markdownParser, "parse");
      expect(renderMarkdownPieces(text, "extended").join("")).toBe(html);
      expect(Math.max(...once.mock.calls.map(([c]) => c.length))).toBeLessThan(text.length / 10);
      once.mockRestore();
    }
  });

  it("joins the pieces of common answers and refuses where the renderer reads across them", () => {
    const cases: [string, boolean][] = [
      ["Intro:\n\\[\nx^2\n\n+ y\n\\]\n\nAfter.", true],
      ["Intro:\n$$\nx^2\n$$\n\nAfter.", true],
      ["| a | b |\n|---|---|\n| x<br>y | z |\n\nAfter.", true],
      ["```ts\nconst a: Record<string, number[]> = {};\nx[0]: 1 \\[\n```\n\nAfter.", true],
      ["1. Run:\n   ```sh\n   make\n   ```\n\nDone.", true],
      // "$$" and "\\[" are text: they hold nothing together across a blank line.
      ["- step\n  $$\n  x\n  $$\n\nAfter.", true],
      ["> quoted\n\\[\nx\n\n\\]", true],
      ["Title\n$$\nx\n$$\n===\n\nAfter.", true],
      ["see [d]\n\n[d]: http://example.com", false],
      ["<details>\n\nhidden\n\n</details>", false],
      ["\\[\\]\n\nsee [d]\n\n[d]: http://example.com", false],
    ];
    for (const [text, joins] of cases) {
      const pieces = splitMarkdownBlocks(text).map(pieceForRender);
      expect(piecesJoinLikeWhole(text, pieces), JSON.stringify(text)).toBe(joins);
      if (joins) expect(pieces.map((p) => renderMarkdown(p, "extended")).join("")).toBe(renderMarkdown(text, "extended"));
    }
  });

  it("renders a long text piece by piece exactly as in one pass, and in one pass only when no group stands apart", () => {
    let piecewise = 0;
    // Blocks whose pieces join (a list is always followed by a paragraph).
    const joining = [
      "Paragraph with *em*, `code` and $x^2$.", "```js\nlet a = 1;\n\nlet b = 2;\n```", "$$\n\\int x\n\n= 1\n$$",
      "| a | b |\n|---|---|\n| 1 | 2 |", "> quote\nlazy", "Title\n===", "- a\n- b\n\nafter the list", "## Heading", "$$x$$",
    ];
    for (let seed = 1; seed <= 8; seed++) {
      let text = seed % 4 === 0 ? prose(seed) + "\n\n" : ""; // a long plain start too
      // Odd seeds: random documents, which seldom join; even seeds: blocks that do.
      for (let k = 0; text.length < PIECEWISE_MIN; k++)
        text += (seed % 2 ? randomDocument(seed + 1500 * k) : joining[(seed + k) % joining.length]) + "\n\n";
      const parse = vi.spyOn(markdownParser, "parse");
      const html = renderMarkdown(text, "extended");
      const longest = Math.max(...parse.mock.calls.map(([c]) => c.length));
      parse.mockRestore();
      const atOnce = renderMarkdownAtOnce(text, "extended");
      expect(html, JSON.stringify(text.slice(0, 200))).toBe(atOnce);
      const pieces = splitMarkdownBlocks(text).map(pieceForRender);
      const joins = piecesJoinLikeWhole(text, pieces);
      const apart = joinGroups(text, pieces).length > 1;
      if (joins) piecewise++;
      // Piece by piece (or group by group, or a group's Markdown read in parts), no call of the
      // renderer gets the whole text.
      expect(longest < text.length).toBe(apart || joinPlan(text, pieces).apart.includes(true));
      if (seed > 2) continue;
      // A message that never streamed, drawn at once, shows the same pieces.
      const chars = drawnAtOnce.chars;
      drawnAtOnce.chars = Infinity;
      onTestFinished(() => void (drawnAtOnce.chars = chars));
      const { container, unmount } = render(<MarkdownBody content={text} list="extended" />);
      const shown = [...container.querySelectorAll(".markdown-piece")];
      const whole = document.createElement("div");
      whole.innerHTML = atOnce;
      expect(shown.map((p) => p.innerHTML).join("")).toBe(whole.innerHTML);
      expect(shown.length > 1).toBe(apart);
      unmount();
    }
    expect(piecewise).toBeGreaterThan(2);
  });

  it("gives exactly the whole text's render, streamed in deltas of any size", () => {
    const texts = [...corpus, prose(3) + "**end**\n\nNext paragraph.", "Intro.\n\n" + prose(4) + "tail `x`", prose(5)];
    for (const text of texts) {
      for (const kind of [1, 2]) {
        const stream = new StreamingRender("extended");
        let seen = "";
        for (const d of deltas(text, kind)) {
          seen += d;
          if (seen.length % 5 === 0 || seen === text) {
            const whole = splitMarkdownBlocks(seen).map((p) => renderMarkdown(pieceForRender(p), "extended"));
            expect(stream.pieces(seen)).toEqual(whole);
          }
        }
        expect(stream.whole(text)).toBe(renderMarkdown(text, "extended"));
      }
    }
  });
});

describe("a group held open by raw HTML, cleaned and parsed in batches", () => {
  // The renderer's own blocks, awkward ones included: a display formula inside emphasis (its
  // block closes the paragraph), code holding tags, links and images the sanitiser cleans, a
  // table with a direction override, a task list, entities.
  const renderer = [
    "Para with *em $$x^2$$ more* and **bold**, `a<b>c`.",
    "```html\n<script>alert(1)</script></div></blockquote><i>\n```",
    "[click](javascript:alert(1)) and ![pic](javascript:x \"t\") and <https://ex.com/a?b=1&c=2>",
    "| a | b |\n|---|---|\n| 1 | evil\u202Eexe |",
    "- [x] done\n- [ ] open\n\n  more",
    "&copy; &#x3c;div&#x3e; 1 < 2 & 3",
    "## A heading with $x_i$",
    "> quoted *text*",
  ];
  const body = (n: number) => Array.from({ length: n }, (_, i) => renderer[i % renderer.length]);
  const textOf = (...raw: string[]) => {
    const parts = ["Intro."];
    for (const r of raw) parts.push(r, ...body(10));
    return parts.join("\n\n");
  };
  // Raw HTML after which the renderer's parts parse as alone: containers left open (nested,
  // with attributes the sanitiser drops), slanted and bold runs never closed, scripts and
  // handlers, closed comments and closing tags.
  const batched: string[][] = [
    ['<div class="note" onclick="alert(1)" style="color:red" id="message-input">\n<blockquote>', '<section data-x="1">', "<details open>\n<summary>More <b>bold</b></summary>"],
    ["<div>", "Some <i>slanted words, never closed", "And <b>bold <u>under"],
    ["<DIV title='a>b'>", 'Go <button onclick=alert(1)>now</button> <iframe src="javascript:alert(1)"></iframe>',
      'Look <img src=x onerror=alert(1)> <a href="javascript:alert(1)">here</a>', "A line with <!-- a note --> inside", "</div>"],
    ["<div><div>\n<div class=x>", "</div>", "<ul><li>", "<span onmouseover=alert(1)>"],
  ];
  // Raw HTML after which they would not: the one pass is taken, to the same HTML.
  const whole = [
    textOf("<div>", 'See <a href="javascript:alert(1)">the link'),
    textOf("<div>", "<script>alert(1)</script>"),
    textOf("<div>\n<p>"),
    textOf("<div>", "<h3>"),
    textOf("<table><tr><td>"),
    textOf("<div>", "<textarea>"),
    textOf("<div>", "a <em>b <em>c <em>d"),
    textOf("<div>", "<svg><foreignObject>"),
    textOf("<div>", "<select><option>"),
    textOf("<table>\n<div>"),
  ];

  it("cleans them a batch of parts at a time, to exactly the one pass's HTML, and the page parses them in the same batches", () => {
    Object.assign(cleanBatch, { size: 300 });
    try {
      for (const [k, text] of [...batched.map((raw) => textOf(...raw)), ...whole].entries()) {
        const one = renderMarkdownAtOnce(text, "extended");
        renderStats.longestSanitised = 0;
        const stream = new StreamingRender("extended", 0, () => 0);
        stream.pieces(text.slice(0, text.length >> 1));
        const html = stream.whole(text);
        expect(html, text).toBe(one);
        const parsed = document.createElement("div");
        parsed.innerHTML = one;
        const unsafe = "script, iframe, button, [onclick], [onerror], [onmouseover], [id], [href^=javascript], [src^=javascript]";
        expect(parsed.querySelector(unsafe)).toBeNull();
        // Cleaned in batches exactly where the raw HTML lets the parts parse apart.
        expect(renderStats.longestSanitised < one.length / 3, text).toBe(k < batched.length);
        const split = splitOf(html);
        expect(split !== undefined, text).toBe(k < batched.length);
        // A slot for each run of the renderer's parts between raw ones, not one a part.
        if (split) expect(split.slots.length).toBeLessThanOrEqual(batched[k].length);
        // The page: the frame, then the batches a step, to the nodes of the one parse.
        const into = document.createElement("div");
        let clock = 0;
        const insert = new PieceInsert(html, into, () => (clock += pieceInsert.ms));
        let steps = 0;
        while (!insert.step()) steps++;
        expect(unparted(into).isEqualNode(parsed), text).toBe(true);
        if (k < batched.length) expect(steps).toBeGreaterThan(10);
      }
    } finally {
      Object.assign(cleanBatch, { size: 16 * 1024 });
    }
  });
});

describe("the text above a long list", () => {
  it("is not read again every frame where it holds lines like items that start no list", () => {
    // A long code block still arriving whose lines look like items: longer than the list bound
    // and than the text looked at above a list (read whole every frame, it cost as much as the
    // frame; the old reach of 2 KB read a little of it every frame).
    const code = "```\n" + Array.from({ length: 1200 }, (_, i) => `- not an item ${i}, a line of code\n`).join("");
    const stream = new StreamingRender("extended");
    const lex = vi.spyOn(Lexer.prototype, "lex");
    let frames = 0;
    for (let end = 7; end < code.length; end += 7 * 20, frames++) stream.pieces(code.slice(0, end));
    const read = lex.mock.calls.reduce((n, [c]) => n + c.length, 0);
    lex.mockRestore();
    expect(frames).toBeGreaterThan(250);
    expect(read).toBeLessThan(40 * code.length);
    expect(stream.whole(code)).toBe(renderMarkdownAtOnce(code, "extended"));
  });
});

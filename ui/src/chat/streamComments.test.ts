// HTML comments, declarations and instructions in an answer. The renderer reads a raw HTML
// block that one of them starts up to the line holding its end mark, and the page's HTML parser
// ends its comment there too: the finished answer's groups join only the pieces such a block
// spans, never the rest of the answer. Documents converted to Markdown carry such lines between
// their lists ("<!-- -->"), and a long one is drawn a bounded part at a time, to exactly the
// whole text's render, whether it streamed or was read from disk.
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  FRAME_BUDGET_MS,
  frameBudget,
  joinPlan,
  markdownParser,
  pieceForRender,
  renderMarkdownAtOnce,
  renderMarkdownPieces,
  renderStats,
  splitMarkdownBlocks,
  StreamingRender,
} from "./markdown";

afterEach(() => {
  frameBudget.ms = FRAME_BUDGET_MS;
  vi.restoreAllMocks();
});

// The pieces of `text` as the finished answer groups them, each group as its text.
function groupsOf(text: string): string[] {
  const pieces = splitMarkdownBlocks(text).map(pieceForRender);
  const { groups } = joinPlan(text, pieces);
  return groups.map((from, g) => pieces.slice(from, g + 1 < groups.length ? groups[g + 1] : pieces.length).join("\n\n"));
}

// Comments, declarations and instructions of every shape, and blocks around them.
const shapes = [
  "<!-- -->", "<!---->", "<!-->", "<!--->", "<!-- note -->", "<!--\nmulti\n\nline\n-->", "<!--\n\n- x\n\n-->",
  "<!-- never closed", "<!--", "- item\n\n  <!-- in an item -->\n\n  more", "- item\n  <!-- x\n\n  y -->",
  "- <!-- a\n\n  b -->\n- c", "   <!-- indented -->", "    <!-- four blanks -->", "  <!-- two\n\nx -->",
  "> <!-- quoted\n\n> -->", "<!-- <b>bold</b> -->", "<!-- a --!> <div>", "<!-- a --> <b>bold", "<!-- a --> b",
  "text <!-- inline --> more", "text <!-- open\n\ncontinued -->", "<?php echo 1; ?>", "<?x\n\ny ?>",
  "<?php if ($a > 1)\n\n{ ?>", "<?php echo '<b>'; ?>", "<!DOCTYPE html>", "<!DOCTYPE\n\nhtml>", "<![CDATA[ a < b ]]>",
  "<![CDATA[\n\nx ]]>", "<!x>", "<!-x -->", "`<!--` code `-->`", "\\<!-- <b> -->", "<div>x</div>\n<!-- a\n\nb -->",
  "[a]: /u \"t\n<!-- x\n\ny\n\"", "```\n<!-- in code\n```", "<!--\n```\n-->", "-->", "--!>", "?>", "]]>",
];
const around = [
  "Plain paragraph.", "- a\n- b", "1. one\n2. two", "<div>", "</div>", "```\ncode\n\nmore\n```", "> quote",
  "| a | b |\n|---|---|\n| 1 | 2 |", "Title\n===", "    indented code", "[r]: http://example.com", "see [r] and [a]",
  "<b>bold", "text</b>", "<pre>\nraw\n\nstill raw\n</pre>",
];
const glue = ["\n", "\n\n", "\n\n\n", "\n\n"];

function randomDocument(seed: number): string {
  let k = seed;
  const next = (n: number) => {
    k = (k * 1103515245 + 12345) % 2147483648;
    return (k >> 8) % n;
  };
  const parts: string[] = [];
  const count = 3 + next(6);
  for (let i = 0; i < count; i++) {
    const from = next(3) === 0 ? around : shapes;
    parts.push(from[next(from.length)] + (i < count - 1 ? glue[next(glue.length)] : ""));
  }
  return parts.join("");
}

describe("comments, declarations and instructions in a finished answer", () => {
  it("are drawn exactly as the whole text renders, streamed or read from disk, whatever their shape", () => {
    for (let seed = 1; seed <= 700; seed++) {
      const text = randomDocument(seed);
      const whole = renderMarkdownAtOnce(text, "extended");
      const streamed = new StreamingRender("extended");
      streamed.pieces(text.slice(0, text.length >> 1));
      expect(streamed.whole(text), JSON.stringify(text)).toBe(whole);
      expect(new StreamingRender("extended").whole(text), JSON.stringify(text)).toBe(whole);
    }
  });

  it("join only the pieces their block spans", () => {
    // [text, the groups of its pieces]
    const cases: [string, string[]][] = [
      // A comment standing alone joins the piece before it (it is never the first node of a
      // group's HTML), and nothing after.
      ["A\n\n<!-- -->\n\nB\n\nC", ["A\n\n<!-- -->", "B", "C"]],
      ["- a\n- b\n\n<!-- -->\n\n- c\n- d\n\nE", ["- a\n- b\n\n<!-- -->", "- c\n- d", "E"]],
      ["A\n\n<!--\nnote\n\nmore\n-->\n\nB\n\nC", ["A\n\n<!--\nnote\n\nmore\n-->", "B", "C"]],
      ["A\n\n<!-- x --> <b>y</b>\n\nB\n\nC\n\nD", ["A\n\n<!-- x --> <b>y</b>\n\nB", "C", "D"]],
      ["A\n\n<?php\n\necho 1; ?>\n\nB\n\nC", ["A\n\n<?php\n\necho 1; ?>", "B", "C"]],
      ["A\n\n<!DOCTYPE\n\nhtml>\n\nB\n\nC", ["A\n\n<!DOCTYPE\n\nhtml>", "B", "C"]],
      ["A\n\n<![CDATA[ x\n\n]]>\n\nB\n\nC", ["A\n\n<![CDATA[ x\n\n]]>", "B", "C"]],
      ["A\n\nText <!-- inline --> more.\n\nB", ["A", "Text <!-- inline --> more.", "B"]],
      ["A\n\n- item\n\n  <!-- in an item -->\n\nB", ["A", "- item\n\n  <!-- in an item -->", "B"]],
      ["A\n\n- item\n- item\n\n  <!-- -->\n\n  - nested\n\nB", ["A", "- item\n- item\n\n  <!-- -->\n\n  - nested", "B"]],
      // Raw HTML after the comment, in the HTML parser's view, still counts.
      ["A\n\n<!-- a --!> <div>\n\nb -->\n\nB\n\nC", ["A\n\n<!-- a --!> <div>\n\nb -->\n\nB\n\nC"]],
      // Where the block's end is not known for certain, the rest is one group.
      ["A\n\n<!-- never closed\n\nB\n\nC", ["A\n\n<!-- never closed\n\nB\n\nC"]],
      ["A\n\n- item\n\n  <!-- x\n\n  y -->\n\nB\n\nC", ["A\n\n- item\n\n  <!-- x\n\n  y -->\n\nB\n\nC"]],
      ["A\n\n<div>x</div>\n<!-- a\n\nb\n\n-->\n\nB", ["A\n\n<div>x</div>\n<!-- a\n\nb\n\n-->\n\nB"]],
      ["A\n\n<!--\n```\n-->\n\n```\ncode\n\nmore\n```\n\nC", ["A\n\n<!--\n```\n-->\n\n```\ncode\n\nmore\n```\n\nC"]],
    ];
    for (const [text, groups] of cases) {
      expect(groupsOf(text), JSON.stringify(text)).toEqual(groups);
      expect(new StreamingRender("extended").whole(text), JSON.stringify(text)).toBe(renderMarkdownAtOnce(text, "extended"));
    }
  });
});

// A manual page as a converter writes it: option paragraphs, lists parted by "<!-- -->" lines,
// and now and then a comment of another shape; about `size` characters, a comment never closed
// near the end.
function manualPage(size: number): string {
  const parts: string[] = ["# NAME", "tool - does things with files", "# OPTIONS"];
  let length = 0;
  const other = [
    "<!--\nA note of the converter.\n\n- not a list\n\n-->",
    "- an item\n\n  <!-- -->\n\n  - a nested item",
    "   <!-- indented -->",
    "<!-- <b>commented out</b> -->",
    "Text with <!-- an inline note --> inside.",
    "<?xml version=\"1.0\"?>",
    "<!---->",
  ];
  for (let i = 0; length < size; i++) {
    const block = [
      `**--option-${i}** *value*  \nSets the ${i}th value. The *value* is read as a number; see **--other** for more.`,
      `- first point of ${i}\n- second point, with \`code ${i}\``,
      "<!-- -->",
      `1. step ${i}\n2. the next step`,
      i % 5 === 0 ? other[(i / 5) % other.length] : "<!-- -->",
    ];
    parts.push(...block);
    length += block.join("\n\n").length + 2;
  }
  parts.push("<!-- never closed", "A last paragraph.", "THE END.");
  return parts.join("\n\n") + "\n";
}

describe("a long answer with comment lines between its lists", () => {
  it("is drawn in small groups, a bounded part a frame, to exactly the whole text's render", () => {
    frameBudget.ms = 0;
    const text = manualPage(300 * 1024);
    const whole = renderMarkdownAtOnce(text, "extended");
    const bound = 4096;
    // Each group of pieces is small; only the comment never closed holds the last few together.
    const groups = groupsOf(text);
    expect(Math.max(...groups.map((g) => g.length))).toBeLessThan(bound);
    for (const streamed of [true, false]) {
      const parse = vi.spyOn(markdownParser, "parse");
      renderStats.longestSanitised = 0;
      // An answer that streamed (its pieces drawn as they came), or one read from disk.
      const stream = new StreamingRender("extended", 0, () => 0);
      if (streamed) for (let end = 4096; end < text.length; end += 65536) stream.pieces(text.slice(0, end));
      let frame = stream.finished(text);
      let frames = 1;
      for (; frame.pending; frames++) frame = stream.finished(text);
      expect(frames).toBeGreaterThan(100);
      expect(Math.max(...parse.mock.calls.map(([c]) => c.length))).toBeLessThan(bound);
      expect(renderStats.longestSanitised).toBeLessThan(4 * bound);
      expect(frame.settled.join("") + frame.open.join("")).toBe(whole);
      parse.mockRestore();
    }
    // Drawn at once where the page draws it so, the same groups.
    const parse = vi.spyOn(markdownParser, "parse");
    expect(renderMarkdownPieces(text, "extended").join("")).toBe(whole);
    expect(Math.max(...parse.mock.calls.map(([c]) => c.length))).toBeLessThan(bound);
  });

  it("cleans a group held together in its HTML alone a batch at a time, its comment lines and all", () => {
    frameBudget.ms = 0;
    // A name in brackets read as a tag never closed (escaped for the renderer, a tag to the
    // cutting's reading): the HTML from there to the end is one group, its Markdown read apart.
    const page = manualPage(150 * 1024);
    const text = page.replace("# OPTIONS", "# OPTIONS\n\n**--file** \\<file name\\>  \nReads the file.");
    expect(text).not.toBe(page);
    const whole = renderMarkdownAtOnce(text, "extended");
    for (const streamed of [true, false]) {
      renderStats.longestSanitised = 0;
      const stream = new StreamingRender("extended", 0, () => 0);
      if (streamed) stream.pieces(text.slice(0, text.length >> 1));
      expect(stream.whole(text)).toBe(whole);
      expect(renderStats.longestSanitised).toBeLessThan(text.length / 10);
    }
  });
});

// Raw elements whose block the renderer reads across blank lines to their closing tag, named
// where they open no block, and opening blocks in every kind of place.
const rawShapes = [
  "HTML inside `<pre>` blocks is removed.", "Use `<script>` and `</script>`.", "`<style>` or `<textarea>`", "\\<pre\\> escaped",
  "\\<pre> half escaped", "Mid-line <pre> tag.", "a <<<word and <<<pre>", "`<T =` later", "`<T =`\n\nthen `<pre>`",
  "<pre>\nraw *x*\n\nstill raw\n</pre>", "<PRE>\nupper\n\nraw\n</PRE>", "<script type=x>\na\n\nb\n</script>", "<pre>\nnever closed",
  "    <style>\n\n    code", "   <style>\nthree blanks\n\n</style>", "- <pre>\n\n  in an item\n  </pre>", "- item\n\n    <pre>\n\n    x",
  "> <pre>\n>\n> quoted\n> </pre>", "> <textarea>\n\nafter", "para\n<pre>\ninterrupts\n\n</pre>", "para\n <pre>\nnot quite\n\nx",
  "<pre/>\n\nself closed", "<pre\nattr=1>\n\nx</pre>", "<prefix>\n\nx", "text `<pre>\n<pre>` code", "```\n<pre>\n```",
];

describe("raw elements named in a finished answer", () => {
  it("are drawn exactly as the whole text renders, whatever their place", () => {
    for (let seed = 1; seed <= 300; seed++) {
      let k = seed;
      const next = (n: number) => {
        k = (k * 1103515245 + 12345) % 2147483648;
        return (k >> 8) % n;
      };
      const count = 3 + next(5);
      const parts = Array.from({ length: count }, () => {
        const from = next(2) === 0 ? around : rawShapes;
        return from[next(from.length)];
      });
      const text = parts.join(glue[next(glue.length)]);
      const whole = renderMarkdownAtOnce(text, "extended");
      const streamed = new StreamingRender("extended");
      streamed.pieces(text.slice(0, text.length >> 1));
      expect(streamed.whole(text), JSON.stringify(text)).toBe(whole);
      expect(new StreamingRender("extended").whole(text), JSON.stringify(text)).toBe(whole);
      expect(renderMarkdownPieces(text, "extended").join(""), JSON.stringify(text)).toBe(whole);
    }
  });

  it.each([
    "HTML inside `<pre>` blocks is removed.",
    "Use `<script>` to run code, `<style>` and `<textarea>` too.",
    "Escaped: \\<pre> and \\<body\\>.",
    "A tag mid-line <pre> opens no block.",
    "Arrows <<<word and <<<pre> are text.",
    "Generic `<T =` types, and later `<PRE>`.",
  ])("a long answer whose first line names one is read a bounded part at a time (%s)", (line) => {
    frameBudget.ms = 0;
    const text = line + "\n\n" + manualPage(48 * 1024);
    const whole = renderMarkdownAtOnce(text, "extended");
    const bound = 4096;
    for (const streamed of [true, false]) {
      const parse = vi.spyOn(markdownParser, "parse");
      renderStats.longestSanitised = 0;
      const stream = new StreamingRender("extended", 0, () => 0);
      if (streamed) for (let end = 4096; end < text.length; end += 16384) stream.pieces(text.slice(0, end));
      expect(stream.whole(text)).toBe(whole);
      expect(Math.max(...parse.mock.calls.map(([c]) => c.length))).toBeLessThan(bound);
      expect(renderStats.longestSanitised).toBeLessThan(text.length / 3);
      parse.mockRestore();
    }
    const parse = vi.spyOn(markdownParser, "parse");
    expect(renderMarkdownPieces(text, "extended").join("")).toBe(whole);
    expect(Math.max(...parse.mock.calls.map(([c]) => c.length))).toBeLessThan(bound);
  });
});

describe("a raw element's block at the start of a long answer", () => {
  it.each(["<pre>\nraw *x*\n\nstill raw\n</pre>", "<PRE class=a>\nraw *x*\n\nstill raw"])("is one block of raw HTML, as the whole text renders it (%s)", (block) => {
    const text = block + "\n\n" + manualPage(24 * 1024);
    const whole = renderMarkdownAtOnce(text, "extended");
    const box = document.createElement("div");
    box.innerHTML = whole;
    expect(box.firstElementChild!.tagName).toBe("PRE");
    expect(box.firstElementChild!.textContent).toMatch(/^raw \*x\*\n\nstill raw/);
    const streamed = new StreamingRender("extended", 0, () => 0);
    streamed.pieces(text.slice(0, 4096));
    expect(streamed.whole(text)).toBe(whole);
    expect(new StreamingRender("extended", 0, () => 0).whole(text)).toBe(whole);
    expect(renderMarkdownPieces(text, "extended").join("")).toBe(whole);
  });
});

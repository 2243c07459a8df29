// A streaming answer is cut into pieces that are rendered one by one; the
// cutting goes on from the pieces already settled. On a corpus of answers:
// the incremental cutting gives the whole cutting at every step, whatever the
// size of the deltas; the pieces rendered one by one give the whole text's
// HTML; and the finished message shows exactly the whole text's render.
// One difference is known and accepted while an answer streams: a reference
// link whose definition lies in a later piece shows as text until the answer
// is finished (the last text of the corpus).
import { act, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { MarkdownBody } from "./MarkdownBody";
import { pieceForRender, renderMarkdown, splitMarkdownBlocks, StreamingBlockSplitter } from "./markdown";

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
      act(() => rerender(<MarkdownBody content={text} list="extended" />));
      expect(container.querySelectorAll(".markdown-piece")).toHaveLength(1);
      expect(container.querySelector(".markdown-piece")!.innerHTML).toBe(whole.innerHTML);
      unmount();
    }
  });
});

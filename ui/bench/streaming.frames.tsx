// A 1 MB answer streamed into the chat's Markdown view, a frame at a time,
// with real rendering (React, the Markdown renderer, the sanitiser, code
// highlighting and formulas) under jsdom. Prints the time per frame at each
// tenth of the answer: flat when a frame's cost does not grow with the
// answer's length. jsdom is far slower than the window's engine; the shape of
// the figures is what matters.
import { act, render } from "@testing-library/react";
import { it } from "vitest";
import { MarkdownBody } from "../src/chat/MarkdownBody";
import { splitMarkdownBlocks, StreamingBlockSplitter, StreamingRender } from "../src/chat/markdown";

function answer(bytes: number): string {
  const parts: string[] = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    let p: string;
    switch (i % 6) {
      case 0: p = `## Section ${i}\n\nSome prose about item ${i}, with \`inline code\`, **bold** text and a formula $x_${i}^2$.`; break;
      case 1: p = "```ts\nfunction f" + i + "(x: number): number {\n  return x < 3 ? x : f" + i + "(x - 1);\n}\n```"; break;
      case 2: p = `- first point ${i}\n- second point\n  - nested detail\n- third point`; break;
      case 3: p = `$$\n\\sum_{k=0}^{${i}} k = \\frac{${i}(${i}+1)}{2}\n$$`; break;
      case 4: p = `| a | b |\n|---|---|\n| ${i} | 中文😀 |`; break;
      default: p = `A longer paragraph ${i}: ` + "words of an answer that goes on ".repeat(8).trim() + ".";
    }
    parts.push(p);
    size += p.length + 2;
  }
  return parts.join("\n\n");
}

const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

// Per tenth of the frames: the median and the largest time.
function tenths(times: number[]): string[] {
  const out: string[] = [];
  for (let d = 0; d < 10; d++) {
    const part = times.slice(Math.floor((d * times.length) / 10), Math.floor(((d + 1) * times.length) / 10));
    out.push(`  ${(d + 1) * 10}% of the answer: median ${median(part).toFixed(3)} ms a frame, max ${Math.max(...part).toFixed(3)} ms`);
  }
  return out;
}

it("prints the time per frame of cutting the answer into pieces, whole and from the settled pieces", () => {
  const text = answer(Number(process.env.ANSWER_BYTES ?? 1 << 20));
  const whole: number[] = [];
  const incremental: number[] = [];
  const splitter = new StreamingBlockSplitter();
  // One pass each, so that the garbage one leaves is not collected in the other's time.
  for (let end = 1000; end < text.length + 1000; end += 1000) {
    const content = text.slice(0, Math.min(end, text.length));
    const t = performance.now();
    splitMarkdownBlocks(content);
    whole.push(performance.now() - t);
  }
  for (let end = 1000; end < text.length + 1000; end += 1000) {
    const content = text.slice(0, Math.min(end, text.length));
    const t = performance.now();
    splitter.openForRender(content);
    incremental.push(performance.now() - t);
  }
  console.log(
    [`cutting alone, the whole text every frame:`, ...tenths(whole),
     `cutting alone, from the settled pieces (as the view does):`, ...tenths(incremental)].join("\n"),
  );
});

const PER_FRAME = 1000; // characters a frame brings (about 20 deltas of 50)

// The time of `frame(content)` for each frame of `text` arriving PER_FRAME characters at a time.
function frameTimes(text: string, frame: (content: string) => void): number[] {
  const times: number[] = [];
  for (let end = PER_FRAME; end < text.length + PER_FRAME; end += PER_FRAME) {
    const content = text.slice(0, Math.min(end, text.length));
    const t = performance.now();
    frame(content);
    times.push(performance.now() - t);
  }
  return times;
}

it("prints the time per frame as the answer grows", () => {
  const text = answer(Number(process.env.ANSWER_BYTES ?? 1 << 20));
  const { rerender, unmount } = render(<MarkdownBody content="" list="extended" streaming />);
  const times = frameTimes(text, (content) => act(() => rerender(<MarkdownBody content={content} list="extended" streaming />)));
  unmount();
  console.log(
    [`answer (${text.length} characters) in ${times.length} frames of ${PER_FRAME} characters, rendered:`, ...tenths(times)].join("\n"),
  );
});

it("prints the time per frame of the answer to HTML, without the page", () => {
  const stream = new StreamingRender("extended");
  const times = frameTimes(answer(Number(process.env.ANSWER_BYTES ?? 1 << 20)), (content) => stream.frame(content));
  console.log([`answer to HTML alone (${times.length} frames of ${PER_FRAME} characters):`, ...tenths(times)].join("\n"));
});

// A model that writes one paragraph without end: the whole answer is the open piece.
function paragraph(bytes: number): string {
  let out = "";
  for (let i = 0; out.length < bytes; i++)
    out += `w${String(i).padStart(5, "0")} lorem ipsum dolor sit amet, consectetur adipiscing elit sed do eiusmod tempor `;
  return out.slice(0, bytes - 8) + "THE-END.";
}

it("prints the time per frame of one paragraph growing to the answer's length", () => {
  const text = paragraph(Number(process.env.ANSWER_BYTES ?? 1 << 20));
  const stream = new StreamingRender("extended");
  const times = frameTimes(text, (content) => stream.frame(content));
  const t = performance.now();
  stream.finished(text);
  const finish = performance.now() - t;
  console.log(
    [`one paragraph (${text.length} characters) in ${times.length} frames of ${PER_FRAME} characters, to HTML:`,
     ...tenths(times), `  the finished answer: ${finish.toFixed(3)} ms`].join("\n"),
  );
});

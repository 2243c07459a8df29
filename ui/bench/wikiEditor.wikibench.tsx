// Opening a large generated page in the Wiki tab's block editor under jsdom:
// the page-to-document conversion per size, the editor's first render, and
// what one change of the document costs afterwards. jsdom is slower than the
// window's engine; the figures show where the time goes and how it grows.
import { act, render } from "@testing-library/react";
import { it } from "vitest";
import { documentToPage, pageToDocument } from "../src/wiki/convert";
import { WikiBlockEditor } from "../src/wiki/WikiEditor";
import { initialWikiState, useWikiStore } from "../src/wiki/wikiStore";

/**
 * A page of about `bytes` bytes mixing the common kinds of block, all
 * anchored; with `formulas`, its text also holds inline formulas, which the
 * editor draws with React one by one.
 */
export function generatedPage(bytes: number, formulas = false): string {
  let seed = 7;
  const rnd = () => (seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32;
  const words = ["alpha", "beta", "wiki", "block", "**bold**", "*it*", "`code`", "[web](https://e.x/a)", "[[Other Page]]", "#tag", "\\<fast\\>", "\\*", "中文", "😀"];
  if (formulas) words.push("$x^2$");
  const sentence = (n: number) => Array.from({ length: n }, () => words[Math.floor(rnd() * words.length)]).join(" ");
  const out = ["---", "title: Generated", "---", ""];
  let size = 40;
  let n = 0;
  const id = () => ` ^b-${(n++).toString(36)}`;
  while (size < bytes) {
    const k = Math.floor(rnd() * 10);
    let b: string;
    if (k === 0) b = `## Heading ${n}${id()}`;
    else if (k <= 4) b = sentence(12 + Math.floor(rnd() * 20)) + id();
    else if (k <= 6) b = Array.from({ length: 4 }, () => `- ${sentence(6)}${id()}\n  - nested ${sentence(3)}${id()}`).join("\n");
    else if (k === 7) b = "```ts" + id() + "\nconst x = 1;\nfunction f() { return x; }\n```";
    else if (k === 8) b = `| a | b |\n| --- | --- |\n| ${sentence(2)} | ${sentence(2)}${id()} |`;
    else b = `> ${sentence(8)}${id()}`;
    out.push(b, "");
    size += b.length + 2;
  }
  return out.join("\n");
}

const count = (blocks: { children?: unknown[] }[]): number =>
  blocks.reduce((n, b) => n + 1 + count((b.children ?? []) as { children?: unknown[] }[]), 0);

const SIZES = (process.env.WIKI_BENCH_KB ?? "100,200,900").split(",").map(Number);
const FORMULA_SIZES = (process.env.WIKI_BENCH_FORMULA_KB ?? "100,200").split(",").filter(Boolean).map(Number);
const CASES: [number, boolean][] = [...SIZES.map((kb): [number, boolean] => [kb, false]), ...FORMULA_SIZES.map((kb): [number, boolean] => [kb, true])];
const label = (kb: number, formulas: boolean) => `${kb} KB${formulas ? " with inline formulas" : ""}`;

it("prints the conversion time per page size", () => {
  pageToDocument(generatedPage(20_000)); // warm-up
  for (const [kb, formulas] of CASES) {
    const text = generatedPage(kb * 1024, formulas);
    let t = performance.now();
    const conv = pageToDocument(text, "/wiki", "pages/big.md");
    const toDoc = performance.now() - t;
    t = performance.now();
    documentToPage(conv.blocks, { sourceById: conv.sourceById });
    const toPage = performance.now() - t;
    console.log(`conversion ${label(kb, formulas)} (${count(conv.blocks)} blocks): page to document ${toDoc.toFixed(0)} ms, document to page ${toPage.toFixed(0)} ms`);
  }
});

it("prints the time to open a page in the block editor and the cost of one change", async () => {
  for (const [kb, formulas] of CASES) {
    useWikiStore.setState({ ...initialWikiState });
    const text = generatedPage(kb * 1024, formulas);
    const t0 = performance.now();
    const conv = pageToDocument(text, "/wiki", "pages/big.md");
    const markdown = documentToPage(conv.blocks, { sourceById: conv.sourceById });
    useWikiStore.setState((s) => ({
      docBlocks: conv.blocks,
      sourceById: conv.sourceById,
      baselineMarkdown: markdown,
      currentMarkdown: markdown,
      justLoaded: true,
      openPage: "pages/big.md",
      loadedText: text,
      outline: { block: null, children: [] } as never,
      loadCounter: s.loadCounter + 1,
    }));
    const t1 = performance.now();
    let view!: ReturnType<typeof render>;
    view = render(<WikiBlockEditor />);
    const t2 = performance.now();
    // Top-level blocks in the editor, read from its document (cheaper than asking jsdom).
    const pmEditor = () =>
      (view.container.querySelector(".ProseMirror") as unknown as { editor?: { state: { doc: { firstChild: { childCount: number } | null } } } }).editor;
    const shown = () => pmEditor()?.state.doc.firstChild?.childCount ?? 0;
    const first = shown();
    const total = conv.blocks.length;
    let longest = 0;
    let before = performance.now();
    while (shown() < total && performance.now() - t2 < 600_000) {
      await new Promise((r) => setTimeout(r, 0));
      const now = performance.now();
      longest = Math.max(longest, now - before);
      before = now;
    }
    const t3 = performance.now();
    console.log(
      `open ${label(kb, formulas)}: conversion ${(t1 - t0).toFixed(0)} ms, editor shows the first ${first} top-level blocks after ${(t2 - t1).toFixed(0)} ms, ` +
        `all ${shown()} of ${total} (${count(conv.blocks)} blocks with the nested ones) after ${(t3 - t1).toFixed(0)} ms (longest step ${longest.toFixed(0)} ms)`,
    );

    // One typed character: the editor's own update, then the page's change handling.
    const pm = view.container.querySelector(".ProseMirror") as unknown as { editor?: { view: { state: { tr: { insertText(t: string, pos: number): unknown } }; dispatch(tr: unknown): void } } };
    const store = useWikiStore.getState();
    let handling = 0;
    const original = store.onDocumentChange;
    useWikiStore.setState({
      onDocumentChange: (blocks: unknown[]) => {
        const t = performance.now();
        original(blocks);
        handling = performance.now() - t;
      },
    });
    const pmView = pm.editor?.view;
    if (pmView) {
      const t4 = performance.now();
      await act(async () => {
        pmView.dispatch(pmView.state.tr.insertText("x", 3));
      });
      const t5 = performance.now();
      await act(async () => {
        await new Promise((r) => setTimeout(r, 400));
      });
      console.log(
        `change ${label(kb, formulas)}: the editor's update ${(t5 - t4).toFixed(0)} ms, the change handling (document read and converted) ${handling.toFixed(0)} ms, dirty ${useWikiStore.getState().dirty}`,
      );
    }
    view.unmount();
  }
});

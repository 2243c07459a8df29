import { afterEach, describe, expect, it, vi } from "vitest";
import { BlockNoteEditor } from "@blocknote/core";
import { blockWeight, convertPage, documentToPage, pageToDocument, restoreFrontMatter, type DocBlock } from "./convert";
import { attachLoader, FIRST_BLOCKS, pageLoader, wholeDocument } from "./editorLoad";
import { installNativeMock } from "../native/mock";
import { initialWikiState, useWikiStore } from "./wikiStore";
import { wikiSchema } from "./WikiEditor";

afterEach(() => vi.useRealTimers());

// A page of every common kind of block, long lists and fences among them, with front matter and CRLF here and there.
function page(blocks: number): string {
  const out = ["---", "title: Big", "---", ""];
  for (let i = 0; i < blocks; i++) {
    switch (i % 9) {
      case 0:
        out.push(`## Heading ${i} ^b-h${i}`);
        break;
      case 1:
        out.push(`- item ${i} **bold** 中文 ^b-l${i}\n  - nested $x^2$ 😀 ^b-n${i}\n- next \\<b\\> ^b-m${i}`);
        break;
      case 2:
        out.push("```ts ^b-c" + i + "\nconst a = 1;\n\n\nfunction f() {}\n```");
        break;
      case 3:
        out.push(`| a | b |\r\n| --- | --- |\r\n| x ${i} | y ^b-t${i} |`);
        break;
      case 4:
        out.push(`> quoted ${i} [web](https://e.x/a) ^b-q${i}`);
        break;
      case 5:
        out.push(`1. one ${i} ^b-o${i}\n2. two ^b-p${i}\n\n3. three after a blank ^b-r${i}`);
        break;
      case 6:
        out.push(`<div>\n\nraw ${i}\n\n</div>`);
        break;
      default:
        out.push(`Paragraph ${i} with *it* and \`code\` and [[Other Page]] #tag ^b-a${i}`);
    }
    out.push("");
  }
  return out.join("\n");
}

describe("converting a page in steps", () => {
  it("gives, step by step, exactly the blocks and sources of the whole conversion", () => {
    const text = page(400);
    const whole = pageToDocument(text, "/w", "pages/big.md");
    const conv = convertPage(text, "/w", "pages/big.md");
    let steps = 0;
    while (conv.step(7)) steps++;
    expect(steps).toBeGreaterThan(1);
    expect(conv.done()).toBe(true);
    expect(conv.blocks).toEqual(whole.blocks);
    expect(conv.sourceById).toEqual(whole.sourceById);
  });

  it("stops once the blocks asked for are there, and an empty page still ends as one empty paragraph", () => {
    const conv = convertPage(page(2000));
    expect(conv.step(FIRST_BLOCKS + 1)).toBe(true);
    expect(conv.blocks.length).toBeGreaterThan(FIRST_BLOCKS);
    expect(conv.blocks.length).toBeLessThan(1000);
    const empty = convertPage("---\ntitle: x\n---\n");
    expect(empty.step(1)).toBe(false);
    expect(empty.blocks).toEqual([{ type: "paragraph", content: "" }]);
  });
});

describe("loading a page while it is converted", () => {
  it("appends the rest as it is converted; an edit made while loading changes only its block in the saved text", () => {
    vi.useFakeTimers();
    const text = page(300);
    const conv = convertPage(text);
    conv.step(11);
    const loader = pageLoader(conv.blocks, 10, 25, conv);
    expect(loader.first).toEqual(conv.blocks.slice(0, loader.first.length));
    const size = (bs: unknown[]) => bs.reduce((n: number, b) => n + blockWeight(b as DocBlock), 0);
    expect(size(loader.first)).toBeGreaterThanOrEqual(10);
    expect(size(loader.first.slice(0, -1))).toBeLessThan(10);
    const editor = BlockNoteEditor.create({ schema: wikiSchema, initialContent: loader.first as never }) as unknown as BlockNoteEditor;
    attachLoader(editor, loader);
    const ready = vi.fn();
    loader.start(editor, ready);
    vi.advanceTimersByTime(0);
    vi.advanceTimersByTime(0);
    expect(loader.pending()).toBe(true);
    editor.updateBlock("b-a7", { content: "typed 中文 😀 <b>" });
    const doc = wholeDocument(editor);
    expect(ready).toHaveBeenCalledTimes(1);
    expect(loader.pending()).toBe(false);
    const whole = pageToDocument(text);
    // Blocks without an anchor get an id of the editor's own.
    expect(doc.map((b, i) => (whole.blocks[i]?.id ? (b as { id: string }).id : "-"))).toEqual(whole.blocks.map((b) => b.id ?? "-"));
    const saved = restoreFrontMatter(text, documentToPage(doc, { sourceById: conv.sourceById }));
    // The save of the untouched page, but for the one block.
    const untouched = restoreFrontMatter(text, documentToPage(whole.blocks, { sourceById: whole.sourceById }));
    const expected = untouched.replace("Paragraph 7 with *it* and `code` and [[Other Page]] #tag ^b-a7", "typed 中文 😀 \\<b> ^b-a7");
    expect(expected).not.toBe(untouched);
    expect(saved).toBe(expected);
    vi.runAllTimers();
    expect(editor.document).toHaveLength(whole.blocks.length);
  });
});

describe("loading deeply nested blocks", () => {
  it("counts nested blocks in the first part and in each batch", () => {
    vi.useFakeTimers();
    let text = "";
    for (let i = 0; i < 200; i++) text += "  ".repeat(i % 40) + `- item ${i} 中文 ^b-i${i}\n`;
    const conv = convertPage(text);
    conv.step(30);
    const loader = pageLoader(conv.blocks, 30, 30, conv);
    const editor = BlockNoteEditor.create({ schema: wikiSchema, initialContent: loader.first as never }) as unknown as BlockNoteEditor;
    const sizes: number[] = [];
    (editor as unknown as { _tiptapEditor: { on(e: string, f: (p: { transaction: { docChanged: boolean; steps: { slice?: { content: { size: number } } }[] } }) => void): void } })._tiptapEditor.on(
      "transaction",
      () => sizes.push(editor.document.length),
    );
    loader.start(editor, () => {});
    vi.runAllTimers();
    // 200 items nested 40 deep in turn: five top-level items of 40 blocks, one at a time.
    expect(loader.first).toHaveLength(1);
    expect(sizes).toEqual([2, 3, 4, 5]);
    expect(documentToPage(editor.document, { sourceById: conv.sourceById })).toBe(documentToPage(pageToDocument(text).blocks, { sourceById: conv.sourceById }));
  });
});

describe("opening a large page", () => {
  it("converts only the first blocks at once; once whole, a change made meanwhile is measured against the page as loaded", async () => {
    const text = page(1500);
    installNativeMock({
      wiki_root: () => "/w",
      wiki_read: () => text,
      wiki_outline: () => ({ children: [] }),
      wiki_get_page: ({ page: p }) => ({ id: p, content_hash: "h" }),
      wiki_list_attachments: () => [],
    });
    useWikiStore.setState({ ...initialWikiState });
    await useWikiStore.getState().openPageNow("pages/big.md");
    const s = useWikiStore.getState();
    expect(s.docStream).not.toBeNull();
    expect(s.docBlocks.length).toBeGreaterThan(FIRST_BLOCKS);
    const whole = pageToDocument(text, "/w", "pages/big.md");
    expect(s.docBlocks.length).toBeLessThan(whole.blocks.length);
    s.docStream!.step(Infinity);
    useWikiStore.getState().pageWhole(true);
    const after = useWikiStore.getState();
    expect(after.docStream).toBeNull();
    expect(after.baselineMarkdown).toBe(documentToPage(whole.blocks, { sourceById: whole.sourceById }));
    useWikiStore.setState({ justLoaded: false });
    after.onDocumentChange(whole.blocks);
    expect(useWikiStore.getState().dirty).toBe(false);
    after.onDocumentChange(whole.blocks.slice(1));
    expect(useWikiStore.getState().dirty).toBe(true);
  });
});

describe("the wiki editor's code block", () => {
  it("keeps its keys and input rule but has no colouring step walking the document on each change", () => {
    const editor = BlockNoteEditor.create({
      schema: wikiSchema,
      initialContent: [{ type: "codeBlock", props: { language: "ts" }, content: "const a = 1;" }] as never,
    }) as unknown as BlockNoteEditor;
    const keys = editor.prosemirrorState.plugins.map((p) => (p as unknown as { key: string }).key);
    expect(keys.some((k) => k.startsWith("prosemirror-highlight"))).toBe(false);
    const names = (wikiSchema.blockSpecs.codeBlock.extensions ?? []).map((make) => (make as () => { key: string })().key);
    expect(names).toEqual(["code-block-keyboard-shortcuts"]);
    expect(editor.document[0]).toMatchObject({ type: "codeBlock", props: { language: "ts" } });
  });
});

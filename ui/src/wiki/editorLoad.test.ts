import { afterEach, describe, expect, it, vi } from "vitest";
import { BlockNoteEditor } from "@blocknote/core";
import { attachLoader, documentChanged, pageLoader, SETTLE_BLOCKS, takeChangedWhileLoading, wholeDocument } from "./editorLoad";

const page = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `b-${i}`, type: "paragraph" as const, content: `block ${i} 中文 😀` }));
const ids = (e: BlockNoteEditor) => e.document.map((b) => b.id);

afterEach(() => vi.useRealTimers());

describe("loading a large page in steps", () => {
  it("creates the editor with the first blocks and appends the rest in order, outside the undo history", () => {
    vi.useFakeTimers();
    const blocks = page(23);
    const loader = pageLoader(blocks, 5, 7);
    expect(loader.first).toHaveLength(5);
    const editor = BlockNoteEditor.create({ initialContent: loader.first as never });
    attachLoader(editor, loader);
    const appends: unknown[] = [];
    (editor as unknown as { _tiptapEditor: { on(e: string, f: (p: { transaction: { docChanged: boolean; getMeta(k: string): unknown } }) => void): void } })._tiptapEditor.on(
      "transaction",
      ({ transaction }) => transaction.docChanged && appends.push(transaction.getMeta("addToHistory")),
    );
    const ready = vi.fn();
    loader.start(editor, ready);
    expect(ids(editor)).toHaveLength(5);
    expect(loader.pending()).toBe(true);
    vi.advanceTimersByTime(0);
    expect(ids(editor)).toHaveLength(12);
    vi.runAllTimers();
    expect(ids(editor)).toEqual(blocks.map((b) => b.id));
    expect(ready).toHaveBeenCalledTimes(1);
    expect(loader.pending()).toBe(false);
    // Undo can take back the user's edits, never the load.
    expect(appends).toEqual([false, false, false]);
  });

  it("gives the whole document at once when it is asked for while loading; a block added meanwhile keeps its place", () => {
    vi.useFakeTimers();
    const blocks = page(40);
    const loader = pageLoader(blocks, 10, 10);
    const editor = BlockNoteEditor.create({ initialContent: loader.first as never });
    attachLoader(editor, loader);
    const ready = vi.fn();
    loader.start(editor, ready);
    vi.advanceTimersByTime(0);
    editor.insertBlocks([{ id: "typed", type: "paragraph", content: "typed" }], "b-19", "after");
    const whole = wholeDocument(editor).map((b) => (b as { id: string }).id);
    expect(whole).toEqual([...blocks.slice(0, 20).map((b) => b.id), "typed", ...blocks.slice(20).map((b) => b.id)]);
    expect(ready).toHaveBeenCalledTimes(1);
    vi.runAllTimers();
    expect(ids(editor)).toHaveLength(41);
  });

  it("keeps its own appends out of the change handling and reports a change made while loading once the page is whole", () => {
    vi.useFakeTimers();
    const loader = pageLoader(page(30), 10, 10);
    const editor = BlockNoteEditor.create({ initialContent: loader.first as never });
    attachLoader(editor, loader);
    const handle = vi.fn();
    const early = vi.fn();
    editor.onChange(() => documentChanged(editor, handle, early));
    loader.start(editor, () => {});
    vi.advanceTimersByTime(0);
    expect(handle).not.toHaveBeenCalled();
    expect(early).not.toHaveBeenCalled();
    editor.updateBlock("b-1", { content: "typed while loading" });
    expect(early).toHaveBeenCalledTimes(1);
    expect(handle).not.toHaveBeenCalled();
    vi.runAllTimers();
    expect(takeChangedWhileLoading(editor)).toBe(true);
    expect(takeChangedWhileLoading(editor)).toBe(false);
    editor.updateBlock("b-2", { content: "typed after" });
    expect(handle).toHaveBeenCalledTimes(1);
    expect((handle.mock.calls[0][0] as unknown[]).length).toBe(30);
  });

  it("handles a change of a very large document once typing pauses", () => {
    vi.useFakeTimers();
    const editor = BlockNoteEditor.create({ initialContent: page(SETTLE_BLOCKS + 1) as never });
    const handle = vi.fn();
    for (let i = 0; i < 5; i++) documentChanged(editor, handle, () => {});
    expect(handle).not.toHaveBeenCalled();
    vi.runAllTimers();
    expect(handle).toHaveBeenCalledTimes(1);
  });
});

import { describe, expect, it } from "vitest";
import { BlockNoteEditor } from "@blocknote/core";
import { indexBlockLookups } from "./editorSpeed";

describe("indexed block look-ups", () => {
  it("answer as the editor's own look-up, also after the document changed", () => {
    const content = [
      { id: "b-1", type: "heading" as const, content: "Title" },
      { id: "b-2", type: "bulletListItem" as const, content: "item", children: [{ id: "b-3", type: "bulletListItem" as const, content: "nested 中文 😀" }] },
      { id: "b-4", type: "paragraph" as const, content: [{ type: "text" as const, text: "bold", styles: { bold: true } }] },
    ];
    const plain = BlockNoteEditor.create({ initialContent: content });
    const fast = BlockNoteEditor.create({ initialContent: content });
    indexBlockLookups(fast);
    indexBlockLookups(fast); // a second call changes nothing
    for (const id of ["b-1", "b-2", "b-3", "b-4", "missing"]) expect(fast.getBlock(id)).toEqual(plain.getBlock(id));

    for (const e of [plain, fast]) {
      e.updateBlock("b-3", { content: "changed" });
      e.insertBlocks([{ id: "b-5", type: "paragraph", content: "new" }], "b-1", "after");
      e.removeBlocks(["b-4"]);
    }
    for (const id of ["b-3", "b-4", "b-5"]) expect(fast.getBlock(id)).toEqual(plain.getBlock(id));
    expect(fast.getBlock("b-3")?.content).toEqual([{ type: "text", text: "changed", styles: {} }]);
    expect(fast.getBlock({ id: "b-5" })?.type).toBe("paragraph");
  });
});

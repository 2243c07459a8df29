import { describe, expect, it } from "vitest";
import { documentToPage, pageToDocument } from "./convert";

type Shape = [string, unknown, Shape[]];
const shape = (blocks: { type: string; content?: unknown; children?: unknown[] }[]): Shape[] =>
  blocks.map((b) => [b.type, typeof b.content === "string" ? b.content : "", shape((b.children ?? []) as never)]);

// What a list item holds must stay inside it when the page is written back,
// also when the item was edited (no source reuse) or has no anchor.
describe("blocks nested in list items", () => {
  it.each([
    ["heading and paragraph under a bullet", "- item\n\n  ## Sub\n\n  body\n\n- next\n"],
    ["heading under an anchored item", "- item ^b-item0001\n\n  ## Sub ^b-sub00001\n\n- next\n"],
    ["bullet under a numbered item", "1. a\n\n   - b\n\n     # H\n\n1. c\n"],
    ["code with a blank line under a bullet", "- a\n\n  ```js\n  x\n\n  y\n  ```\n\n- b\n"],
    ["paragraph under a task item", "- [ ] t\n\n  para 中文 🙂 1 < 2\n"],
    ["three levels", "- a\n\n  - b\n\n    ### deep\n\n    - c\n"],
  ])("%s keeps its place after an edit", (_, md) => {
    const loaded = pageToDocument(md);
    const blocks = JSON.parse(JSON.stringify(loaded.blocks));
    // Without the source map nothing is reused: every block is written anew.
    const written = documentToPage(blocks);
    expect(written).toBe(md);
    expect(shape(pageToDocument(written).blocks as never)).toEqual(shape(loaded.blocks as never));
  });

  it("an edited item writes its nested heading inside the list", () => {
    const loaded = pageToDocument("- item ^b-item0001\n\n  ## Sub\n\n- next\n");
    const blocks = JSON.parse(JSON.stringify(loaded.blocks));
    blocks[0].content = "item edited";
    expect(documentToPage(blocks, { sourceById: loaded.sourceById })).toBe("- item edited ^b-item0001\n\n  ## Sub\n\n- next\n");
  });
});

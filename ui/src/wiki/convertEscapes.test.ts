import { describe, expect, it } from "vitest";
import { documentToPage, pageToDocument, plainText, readInline, writeInline, type DocBlock } from "./convert";
import { renderWikiPage } from "./render";

const PAGE = [
  "Pandoc wrote \\<fast\\> and 2 \\* 3 \\* 4 and snake\\_case\\_name. ^b-esc00001",
  "\\# not a heading, \\[not a link\\](x) and \\$5 ^b-esc00002",
  "- an item with \\*stars\\* ^b-esc00003",
  "| a \\| b | c |\n| --- | --- |\n| \\_x\\_ | y ^b-esc00004 |",
  "> quoted \\> text ^b-esc00005",
  "C:\\Users\\me and a\\\\b ^b-esc00006",
  "",
].join("\n\n");

describe("backslash escapes", () => {
  it("show as the characters they stand for", () => {
    const { blocks } = pageToDocument(PAGE);
    expect(blocks.map((b) => (b.type === "table" ? "" : plainText(b.content)))).toEqual([
      "Pandoc wrote <fast> and 2 * 3 * 4 and snake_case_name.",
      "# not a heading, [not a link](x) and $5",
      "an item with *stars*",
      "",
      "quoted > text",
      "C:\\Users\\me and a\\b",
    ]);
    const rows = (blocks[3].content as { rows: { cells: { content: unknown }[] }[] }).rows;
    expect(rows.map((r) => r.cells.map((c) => plainText(c.content)))).toEqual([["a | b", "c"], ["_x_", "y"]]);
  });

  it("leave an untouched page byte for byte, and an edited block reads back as it was shown", () => {
    const conv = pageToDocument(PAGE);
    expect(documentToPage(conv.blocks, conv)).toBe(PAGE.trimEnd() + "\n");
    // Each block edited in turn (a word appended): only that block is written anew, and it reads back the same.
    conv.blocks.forEach((block, i) => {
      if (block.type === "table") return;
      const edited: DocBlock = { ...block, content: plainText(block.content) + " more" };
      const blocks = conv.blocks.map((b, j) => (j === i ? edited : b));
      const md = documentToPage(blocks, conv);
      const again = pageToDocument(md).blocks;
      expect(again.map((b) => b.type)).toEqual(conv.blocks.map((b) => b.type));
      expect(plainText(again[i].content)).toBe(plainText(edited.content));
      expect(again[i].id).toBe(block.id);
      const others = md.trimEnd().split("\n\n").filter((_, j) => j !== i);
      expect(others).toEqual(PAGE.trimEnd().split("\n\n").filter((_, j) => j !== i));
    });
  });

  it.each([
    "*a*", "**b**", "`c`", "$d$", "[e](f)", "a_b_c", "_x_", "\\*", "a\\", "\\", "~~s~~", "cost $5 and $6", "x $y$ z",
    "# not heading", "1. not list", "- not item", "> not quote", "```js", "---", "中文 😀 <tag>", "a * b * c", "[[Page]] #tag",
    "![i](p.png) x", "\\\\\\", "_", "*", "[", "$", "`",
  ])("text %j is written so that it reads back the same, in a paragraph too", (text) => {
    const md = writeInline([{ type: "text", text }]);
    expect(readInline(md)).toEqual([{ type: "text", text }]);
    const page = documentToPage([{ type: "paragraph", content: [{ type: "text", text }] }]);
    const back = pageToDocument(page).blocks;
    expect(back).toHaveLength(1);
    expect(back[0].type).toBe("paragraph");
    expect(plainText(back[0].content)).toBe(text);
  });

  it("keep the styles' text, links and formulas as they were", () => {
    const items = readInline("**a \\* b** and *c\\_d* [l\\_1](u) $x\\$y$ `co\\*de`");
    expect(items).toEqual([
      { type: "text", text: "a * b", styles: { bold: true } },
      { type: "text", text: " and " },
      { type: "text", text: "c_d", styles: { italic: true } },
      { type: "text", text: " " },
      { type: "link", href: "u", content: "l\\_1" },
      { type: "text", text: " " },
      { type: "wikiInlineMath", props: { latex: "x\\$y" } },
      { type: "text", text: " " },
      { type: "text", text: "co\\*de", styles: { code: true } },
    ]);
    expect(readInline(writeInline(items))).toEqual(items);
  });

  it.each(["added <x> 中文", "</b> closes nothing", "<!-- not a comment -->", "<https://example.com> as typed", "a < b and c<d"])(
    "typed text %j shows as typed in the read tab, not as markup",
    (text) => {
      const page = documentToPage([{ type: "paragraph", content: [{ type: "text", text }] }]);
      const shown = document.createElement("div");
      shown.innerHTML = renderWikiPage(page);
      expect(shown.textContent?.trim()).toBe(text);
      expect(plainText(pageToDocument(page).blocks[0].content)).toBe(text);
    },
  );
});

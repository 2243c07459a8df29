import { describe, expect, it } from "vitest";
import { documentToPage, pageToDocument, readInline, restoreFrontMatter, splitFrontMatter, writeInline, type DocBlock } from "./convert";

const GOLDEN = `---
title: Golden
tags: [a, b]
---

# Golden page ^b-head0001

A paragraph with **bold**, *italic*, \`code\`, a [[page link]], a [web](https://example.com) link and $x^2$ math. ^b-para0001

- first item ^b-item0001
  - nested item ^b-item0002

- [ ] a task ^b-task0001

- [x] done task ^b-task0002

1. numbered ^b-numb0001

\`\`\`cpp ^b-code0001
int main() { return 0; }
\`\`\`

> quoted text ^b-quot0001

> [!warning] Be careful ^b-call0001

$$
e = mc^2
$$ ^b-form0001

status:: draft ^b-prop0001

![A picture](Golden.assets/pic.png) ^b-imag0001

| a | b |
| --- | :---: |
| 1 | 2 ^b-tabl0001 |

<div>raw html</div>

中文 <tag> 😀 ^b-cjk00001
`;

describe("page conversion", () => {
  it("writes an untouched page back byte for byte", () => {
    const conv = pageToDocument(GOLDEN, "/wiki", "pages/Golden.md");
    const md = documentToPage(conv.blocks, { sourceById: conv.sourceById });
    expect(restoreFrontMatter(GOLDEN, md)).toBe(GOLDEN);
  });

  it("reads every kind with its anchor as the block id", () => {
    const { blocks } = pageToDocument(GOLDEN, "/wiki", "pages/Golden.md");
    const kinds = blocks.map((b) => [b.type, b.id]);
    expect(kinds).toEqual([
      ["heading", "b-head0001"],
      ["paragraph", "b-para0001"],
      ["bulletListItem", "b-item0001"],
      ["checkListItem", "b-task0001"],
      ["checkListItem", "b-task0002"],
      ["numberedListItem", "b-numb0001"],
      ["codeBlock", "b-code0001"],
      ["quote", "b-quot0001"],
      ["wikiCallout", "b-call0001"],
      ["wikiFormula", "b-form0001"],
      ["wikiProperty", "b-prop0001"],
      ["image", "b-imag0001"],
      ["table", "b-tabl0001"],
      ["wikiRawMarkdown", expect.stringMatching(/^raw-/)],
      ["paragraph", "b-cjk00001"],
    ]);
    expect(blocks[2].children?.[0]).toMatchObject({ type: "bulletListItem", id: "b-item0002", content: "nested item" });
    expect(blocks[4].props).toEqual({ checked: true });
    expect(blocks[6]).toMatchObject({ props: { language: "cpp" }, content: "int main() { return 0; }" });
    expect(blocks[8]).toMatchObject({ props: { kind: "warning" }, content: "Be careful" });
    expect(blocks[9].content).toBe("e = mc^2");
    expect(blocks[11].props).toMatchObject({ name: "Golden.assets/pic.png", url: "/wiki/pages/Golden.assets/pic.png", caption: "A picture" });
  });

  it("writes changed and new blocks in the wiki's markup", () => {
    const conv = pageToDocument(GOLDEN);
    const blocks: DocBlock[] = conv.blocks.slice(0, 2);
    blocks[0] = { ...blocks[0], content: "Renamed" };
    blocks.push({ type: "paragraph", content: [{ type: "text", text: "new " }, { type: "link", href: "https://x.org", content: "x" }] });
    blocks.push({ type: "codeBlock", props: { language: "text" }, content: "a\nb" });
    blocks.push({ type: "wikiProperty", props: { key: "owner" }, content: "me" });
    const md = documentToPage(blocks, { sourceById: conv.sourceById });
    expect(md).toBe(
      "# Renamed ^b-head0001\n\n" +
        GOLDEN.split("\n")[7] +
        "\n\nnew [x](https://x.org)\n\n```text\na\nb\n```\n\nowner:: me\n",
    );
  });

  it("handles front matter, empty pages and inline forms", () => {
    expect(splitFrontMatter("---\r\na: 1\r\n---\r\n\r\nbody")).toEqual(["---\na: 1\n---\n", "body"]);
    expect(splitFrontMatter("---\nno close")).toEqual(["", "---\nno close"]);
    expect(pageToDocument("").blocks).toEqual([{ type: "paragraph", content: "" }]);
    expect(documentToPage([])).toBe("\n");
    const items = readInline("a **b** `c` $d$ [e](f) ~~g~~");
    expect(writeInline(items)).toBe("a **b** `c` $d$ [e](f) ~~g~~");
    expect(readInline("cost $5 and $6")).toEqual([{ type: "text", text: "cost $5 and $6" }]);
  });
});

import { describe, expect, it } from "vitest";
import { cleanStats } from "../format/untrustedHtml";
import {
  LARGE_PAGE_CHARS,
  MAX_INDENT,
  MAX_NESTING,
  tooLargeNotice,
  tooLargeToEdit,
  boundNesting,
  renderText,
  renderWikiPage,
  renderWikiPageAt,
} from "./render";
import { i18n } from "../texts/i18n";

function dom(html: string): HTMLElement {
  const div = document.createElement("div");
  div.innerHTML = html;
  return div;
}

describe("reading renderer", () => {
  it("renders a one-line display formula with inner spaces as a math block followed by its anchor", () => {
    const root = dom(renderWikiPage("Intro\n\n$$ E = mc^2 $$ ^b-eq1\n"));
    const math = root.querySelector("div.wiki-math")!;
    expect(math.parentElement).toBe(root);
    expect(root.querySelectorAll("p")).toHaveLength(1);
    expect(math.querySelector(".katex")).not.toBeNull();
    expect(math.nextElementSibling?.className).toBe("wiki-anchor");
    expect((math.nextElementSibling as HTMLElement).dataset.blockId).toBe("b-eq1");
  });

  it("keeps a formula without inner spaces inside its paragraph, typeset by the text rule", () => {
    const root = dom(renderWikiPage("$$E=mc^2$$\n"));
    const math = root.querySelector("div.wiki-math")!;
    expect(math).not.toBeNull();
    // The paragraph stays (the parser closes it before the block-level formula).
    expect(root.querySelector("p")).not.toBeNull();
  });

  it("renders a fenced formula run with the closing line's anchor", () => {
    const root = dom(renderWikiPage("$$\n\\frac{a}{b}\n$$ ^b-frac\n\nafter\n"));
    expect(root.querySelectorAll("div.wiki-math .katex")).toHaveLength(1);
    expect(root.querySelector(".wiki-anchor")?.getAttribute("data-block-id")).toBe("b-frac");
    expect(root.textContent).toContain("after");
  });

  it("leaves an unclosed $$ line as text", () => {
    const root = dom(renderWikiPage("$$\nx + y\n"));
    expect(root.querySelector(".wiki-math")).toBeNull();
    expect(root.textContent).toContain("$$");
  });

  it("moves a table's anchor out of its last cell to after the table", () => {
    const root = dom(renderWikiPage("| a | b |\n| --- | --- |\n| 1 | 2 ^b-tab |\n"));
    const table = root.querySelector("table")!;
    expect(table.textContent).not.toContain("b-tab");
    expect(table.querySelectorAll("th")).toHaveLength(2);
    expect(table.querySelectorAll("td")).toHaveLength(2);
    const anchors = [...root.querySelectorAll<HTMLElement>(".wiki-anchor")].map((a) => a.dataset.blockId);
    expect(anchors).toEqual(["b-tab"]);
  });

  it("marks block references, page links and embeds for the reading view", () => {
    const root = dom(renderWikiPage("See ((b-abc_1)) and [[pages/Other.md#Section]] and ![[notes/doc.pdf]] ^b-p1\n"));
    const ref = root.querySelector<HTMLElement>(".wiki-block-ref")!;
    expect(ref.dataset.blockId).toBe("b-abc_1");
    expect(ref.textContent).toBe("((b-abc_1))");
    const link = root.querySelector<HTMLElement>(".wiki-page-link")!;
    expect(link.dataset.target).toBe("pages/Other.md#Section");
    expect(link.textContent).toBe("[[pages/Other.md#Section]]");
    const embed = root.querySelector<HTMLElement>(".wiki-embed")!;
    expect(embed.dataset.target).toBe("notes/doc.pdf");
    expect(embed.textContent).toBe("![[notes/doc.pdf]]");
    expect(root.querySelectorAll(".wiki-page-link")).toHaveLength(1);
    expect(root.querySelector<HTMLElement>(".wiki-anchor")!.dataset.blockId).toBe("b-p1");
  });

  it.each(["bmp", "avif", "PNG"])("renders an embed of a .%s file as an image under the wiki root", (ext) => {
    const root = dom(renderWikiPage(`![[img/pic.${ext}]]\n`, "/w", "pages/a.md", (p) => `mapped:${p}`));
    const img = root.querySelector("img")!;
    expect(img.getAttribute("src")).toBe(`mapped:/w/pages/img/pic.${ext}`);
    expect(img.getAttribute("alt")).toBe("pic");
  });

  it("resolves image paths against the page folder or, with a leading slash, the wiki root", () => {
    const root = dom(renderWikiPage("![a](sub/x%20y.png)\n\n![b](/top.png)\n\n![c](https://h/x.png)\n", "C:\\w\\", "p/q.md"));
    expect([...root.querySelectorAll("img")].map((i) => i.getAttribute("src"))).toEqual([
      "C:/w/p/sub/x y.png",
      "C:/w/top.png",
      "https://h/x.png",
    ]);
  });

  it("keeps an image with a malformed percent-escape instead of failing the page", () => {
    const root = dom(renderWikiPage("![a](bad%zz.png)\n\ntext\n", "/w", "a.md"));
    expect(root.querySelector("img")?.getAttribute("src")).toBe("bad%zz.png");
    expect(root.textContent).toContain("text");
  });

  it("marks only http and https links as external", () => {
    const root = dom(renderWikiPage("[a](https://x.org) [b](HTTP://y.org) [c](other.md)\n"));
    const classes = [...root.querySelectorAll("a")].map((a) => a.className);
    expect(classes).toEqual(["wiki-external-link", "wiki-external-link", ""]);
  });

  it("highlights code with its language and keeps the anchor from the info string", () => {
    const root = dom(renderWikiPage("```ts ^b-code\nconst x: number = 1;\n```\n"));
    const code = root.querySelector("pre > code")!;
    expect(code.className).toBe("code-highlight language-ts");
    expect(code.querySelector("span[class^=hljs]")).not.toBeNull();
    expect(root.querySelector<HTMLElement>(".wiki-anchor")!.dataset.blockId).toBe("b-code");
  });

  it("renders a math code block as a formula", () => {
    const root = dom(renderWikiPage("```Math ^b-m\na^2+b^2\n```\n"));
    expect(root.querySelector("pre")).toBeNull();
    expect(root.querySelector(".wiki-math .katex")).not.toBeNull();
    expect(root.querySelector<HTMLElement>(".wiki-anchor")!.dataset.blockId).toBe("b-m");
  });

  it("typesets inline formulas but not prices or spaced dollars", () => {
    const html = renderText("cost $5 and $x^2$ and $ y $ and \\$z$");
    const root = dom(html);
    expect(root.querySelectorAll(".wiki-inline-math")).toHaveLength(1);
    expect(root.textContent).toContain("$ y $");
    expect(root.textContent).toContain("cost $5");
  });

  it("renders task items with disabled check boxes", () => {
    const root = dom(renderWikiPage("- [x] done\n- [ ] open\n"));
    const boxes = [...root.querySelectorAll<HTMLInputElement>("li > input[type=checkbox]")];
    expect(boxes.map((b) => [b.disabled, b.checked])).toEqual([
      [true, true],
      [true, false],
    ]);
  });

  it("sanitises raw HTML and hostile text", () => {
    const root = dom(
      renderWikiPage('<img src=x onerror="alert(1)"><script>alert(2)</script>\n\n[x](javascript:alert(3)) <b>&lt;ok&gt;</b> 中文 🙂\n'),
    );
    expect(root.innerHTML).not.toMatch(/onerror|<script|javascript:/i);
    expect(root.textContent).toContain("中文 🙂");
  });

  it("escapes markup-looking text in page links", () => {
    const root = dom(renderWikiPage('[[Tom & "Jerry" > x]]\n'));
    const link = root.querySelector<HTMLElement>(".wiki-page-link")!;
    expect(link.dataset.target).toBe('Tom & "Jerry" > x');
    expect(link.textContent).toBe('[[Tom & "Jerry" > x]]');
  });

  it("shows a page nested too deeply at the deepest level shown, with its text", () => {
    const page = ">".repeat(3000) + " deep <b>\n";
    const root = dom(renderWikiPage(page));
    expect(root.textContent).toContain("deep");
    expect(root.querySelectorAll("blockquote").length).toBe(MAX_NESTING);
  });

  it("renders a large page", () => {
    const page = Array.from({ length: 300 }, (_, i) => `Line ${i} with $x_${i}$ and [[p${i}]] ^b-l${i}`).join("\n\n");
    const root = dom(renderWikiPage(page));
    expect(root.querySelectorAll(".wiki-page-link")).toHaveLength(300);
  });

  // The parser road of the comparisons is slow by nature: a generous guard.
  it("renders deep outlines like the Markdown parser does, and a 1000-deep one flattened below the deepest level", { timeout: 180_000 }, () => {
    const outline = (depth: number, item = (i: number) => `item ${i} ^b-x${i}`) =>
      Array.from({ length: depth }, (_, i) => "  ".repeat(i) + "- " + item(i)).join("\n") + "\n";
    const cases = [
      "# T\n\n" + outline(17) + "\nafter\n",
      outline(16, (i) => (i % 3 ? `[${i % 2 ? "x" : " "}] task **${i}** [[p${i}]] $x_${i}$ <b>no</b>` : `plain <img src=x onerror=alert(1)>`)),
      // Siblings, returns to outer levels and ordered lists.
      outline(17) + "  - back at two\n- top again\n\n" + "1. one\n   1. one.one\n      - " + "deep\n",
      // Shapes the own pass leaves to the parser: a continuation after a
      // blank line, a lazy line, a changed bullet, a list right after text.
      outline(17) + "\n  continued paragraph\n",
      outline(17) + "lazy line\n",
      outline(17) + "* other bullet\n",
      "text\n" + outline(17),
      "```\n" + outline(17) + "```\n",
    ];
    for (const md of cases) expect(renderWikiPageAt(md, 16)).toBe(renderWikiPageAt(md, Infinity));
    const deep = dom(renderWikiPage(outline(1000)));
    let depth = 0;
    for (let el: Element | null = deep.querySelector("ul"); el; el = el.querySelector(":scope > li > ul")) depth++;
    // Two columns a level: the levels past the indentation kept are shown at the last one.
    expect(depth).toBe(MAX_INDENT / 2 + 1);
    expect(deep.querySelectorAll(".wiki-anchor")).toHaveLength(1000);
    expect(deep.querySelector("img")?.getAttribute("onerror") ?? null).toBeNull();
  });
});

describe("list work", () => {
  // A list's items were each parsed and sanitised on their own before the
  // list was known to be deep enough for that road; the parser then did the
  // whole list again. Counted in sanitiser passes, not in time.
  it("parses and sanitises a shallow list once, as the parser road does", () => {
    const md = Array.from({ length: 60 }, (_, i) => `- item ${i} **b** [[p${i}]]`).join("\n") + "\n";
    const before = cleanStats.passes;
    const html = renderWikiPage(md);
    expect(cleanStats.passes - before).toBe(1);
    expect(html).toBe(renderWikiPageAt(md, Infinity));
    expect(dom(html).querySelectorAll("li")).toHaveLength(60);
  });

  it("shows a deep outline of plain words without a sanitiser pass per item, as the parser shows it", () => {
    const words = ["item 3", "第3层", "𠮷 x 2", "Ünïcode 12 ab", "a  b", "x & y", "a.b", "tail ", "1 2"];
    const md =
      Array.from({ length: 20 }, (_, i) => "  ".repeat(i) + "- " + words[i % words.length]).join("\n") + "\n";
    const before = cleanStats.passes;
    const html = renderWikiPage(md);
    // The page once, and each item that is more than words ("a  b", "x & y", "a.b", "tail ": 8 of 20).
    expect(cleanStats.passes - before).toBe(1 + 8);
    expect(html).toBe(renderWikiPageAt(md, Infinity));
  });
});

/** The deepest run of nested lists and quotes in the rendered page. */
function nesting(root: HTMLElement): number {
  let deepest = 0;
  const stack: [Element, number][] = [[root, 0]];
  while (stack.length) {
    const [el, d] = stack.pop()!;
    const here = /^(UL|OL|BLOCKQUOTE)$/.test(el.tagName) ? d + 1 : d;
    deepest = Math.max(deepest, here);
    for (const child of Array.from(el.children)) stack.push([child, here]);
  }
  return deepest;
}

describe("pages at the reader's bounds", () => {
  it("shows a 10,000-level list on one line at the deepest level, with its text", () => {
    const root = dom(renderWikiPage(`${"- ".repeat(10000)}deep item\n`));
    expect(nesting(root)).toBeLessThanOrEqual(MAX_NESTING);
    expect(root.textContent).toContain("deep item");
  });

  it("shows 10,000 nested quotes at the deepest level", () => {
    const root = dom(renderWikiPage(`${">".repeat(10000)} quoted\n`));
    expect(nesting(root)).toBeLessThanOrEqual(MAX_NESTING);
    expect(root.textContent).toContain("quoted");
  });

  it("flattens a 1,500-level indented list below the deepest level and keeps every item", () => {
    const lines: string[] = [];
    for (let i = 0; i < 1500; i++) lines.push(`${"  ".repeat(i)}- item ${i}`);
    const root = dom(renderWikiPage(`${lines.join("\n")}\n`));
    expect(nesting(root)).toBeLessThanOrEqual(MAX_NESTING * 2 + 1);
    expect(root.textContent).toContain("item 0");
    expect(root.textContent).toContain("item 1499");
  });

  it("leaves pages within the bounds as written, fenced code included", () => {
    const page = `# T\n\n- a\n  - b\n    - c\n\n\`\`\`\n${" ".repeat(300)}- - - - x\n\`\`\`\n> > quoted\n`;
    expect(boundNesting(page)).toBe(page);
    const deepCode = `\`\`\`\n${"- ".repeat(100)}x\n\`\`\`\n`;
    expect(boundNesting(deepCode)).toBe(deepCode);
  });

  it("shows a page too large to render whole: its first part rendered, the rest as text, with a notice", () => {
    const para = "A paragraph of the long page with **bold** words.\n\n";
    const page = `# Big\n\n${para.repeat(Math.ceil(LARGE_PAGE_CHARS / para.length) + 10)}The very last words.\n`;
    const root = dom(renderWikiPage(page));
    expect(root.querySelector(".wiki-too-large")?.textContent).toBe("Page too large to show whole: the rest is shown as plain text.");
    expect(root.querySelector("h1")?.textContent).toBe("Big");
    expect(root.querySelector("strong")).not.toBeNull();
    expect(root.querySelector(".wiki-render-rest")?.textContent).toContain("The very last words.");
    // The notice is in the window's language.
    void i18n.changeLanguage("zh");
    try {
      expect(dom(renderWikiPage(page)).querySelector(".wiki-too-large")?.textContent).toBe(tooLargeNotice());
      expect(tooLargeNotice()).toBe("页面过大，无法完整显示：其余部分以纯文本显示。");
    } finally {
      void i18n.changeLanguage("en");
    }
  });

  it("tells which pages the editor cannot take", () => {
    expect(tooLargeToEdit("# T\n\n- a\n  - b\n")).toBe(false);
    expect(tooLargeToEdit("- ".repeat(10000) + "x\n")).toBe(true);
    expect(tooLargeToEdit("> ".repeat(10000) + "x\n")).toBe(true);
    expect(tooLargeToEdit("x\n\n".repeat(LARGE_PAGE_CHARS))).toBe(true);
    expect(tooLargeToEdit("[l](x) ".repeat(30000))).toBe(true);
  });

  it("shows a page of 100,000 links in part, the rest as text", () => {
    const page = `${"[l](x) ".repeat(100000)}\n\nend of links\n`;
    const root = dom(renderWikiPage(page));
    expect(root.querySelector(".wiki-too-large")).not.toBeNull();
    expect(root.querySelectorAll("a").length).toBeLessThan(10000);
    expect(root.textContent).toContain("end of links");
  });
});

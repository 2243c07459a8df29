import { describe, expect, it } from "vitest";
import { READ_STEP_CHARS, renderWikiPageParts, renderWikiPageSteps, type ReadStep } from "./render";

/** Takes every step; answers the HTML they leave and each step's share of the page's characters. */
function takeSteps(page: string, stepChars?: number): { html: string; steps: ReadStep[] } {
  const steps: ReadStep[] = [];
  const walk = renderWikiPageSteps(page, "", null, (p) => p, stepChars);
  let html = "";
  for (let step = walk.next(); step; step = walk.next()) {
    steps.push(step);
    html = step.fresh ? step.html : html + step.html;
  }
  return { html, steps };
}

const whole = (page: string) => renderWikiPageParts(page).html;

// A long page of the kinds a converted manual holds, with the wiki's own
// markup and a reference defined at its end; the rarer kinds (code, tables,
// formulas) now and then, as their render here is slow and shows nothing
// the cases below do not.
function longPage(bytes: number): string {
  const words = "the option sets how the program reads its files and what it writes back ".repeat(6);
  const section = (n: number) =>
    [
      `## Section ${n} ^b-s${n}`,
      `Some **bold** text with \`<pre>\` in code, a [link](https://example.org/${n}), a [ref][defined] and [[pages/P${n}.md]]. ${words}`,
      `${words}\n${words}`,
      "- item one\n- item two\n\n- loose item\n  continued",
      "<!-- -->",
      n % 10 === 0 ? `| a | b |\n| --- | --- |\n| ${n} | x |\n\n| ${n + 1} | y ^b-t${n} |` : "",
      n % 25 === 0 ? `\`\`\`sh\nls -la\n\n\`\`\`\n\n$$\n\\frac{${n}}{2}\n\n$$ ^b-f${n}` : "",
      `Text with a footnote[^n1].`,
    ]
      .filter(Boolean)
      .join("\n\n");
  const out: string[] = [];
  let size = 0;
  for (let n = 0; size < bytes; n++) {
    const s = section(n);
    out.push(s);
    size += s.length + 2;
  }
  return `# Manual\n\n${out.join("\n\n")}\n\n[defined]: https://example.org/defined\n\n[^n1]: The note.\n`;
}

describe("reading view in steps", () => {
  it("renders a 300 KB page in bounded steps to the same HTML as the whole render", () => {
    const page = longPage(300 * 1024);
    const { html, steps } = takeSteps(page);
    expect(html).toBe(whole(page));
    // Each step parses, renders and sanitises about READ_STEP_CHARS of the
    // page: one section more at most, where the next cut falls.
    const section = page.indexOf("## Section 26 ") - page.indexOf("## Section 25 ");
    expect(Math.max(...steps.map((s) => s.chars))).toBeLessThanOrEqual(READ_STEP_CHARS + section);
    expect(steps.reduce((n, s) => n + s.chars, 0)).toBe(page.length);
    expect(steps.slice(1).every((s) => !s.fresh)).toBe(true);
  });

  it("gives a small page in one step", () => {
    const page = "# T\n\nshort\n";
    const { html, steps } = takeSteps(page);
    expect(steps).toHaveLength(1);
    expect(html).toBe(whole(page));
  });

  // Cut wherever a cut is allowed (a step of one character): each case joins like the whole.
  it.each([
    ["fenced code across blank lines", "a\n\n```\nx\n\ny\n\n```\n\nb\n"],
    ["fence whose info holds a backtick is no fence", "a\n\n``` x`y\n\nb\n\n```\n\nc\n\n```\n"],
    ["fence left open to the end", "a\n\n[r]\n\n```\nx\n\n[r]: u\n"],
    ["formula across blank lines", "a\n\n$$\nx\n\ny\n$$\n\nb\n"],
    ["comment across blank lines", "a\n\n<!--\n\nx\n\n-->\n\nb\n"],
    ["raw pre across blank lines", "a\n\n<pre>\n\nx\n\n</pre>\n\nb\n"],
    ["a div around paragraphs", "<div>\n\na\n\nb\n\n</div>\n\nc\n"],
    ["bold opened in one paragraph, closed in a later one", "a <b>b\n\nc\n\nd</b> e\n\nf\n"],
    ["an unclosed bold", "a <b>b\n\nc\n\nd\n"],
    ["a script never closed", "a <script>x\n\nb\n\nc\n"],
    ["a comment never closed", "a\n\n<!-- x\n\nb\n"],
    ["a reference defined after use", "[a] and [b][] and ![c]\n\nx\n\n[a]: u\n[b]: v\n\n[c]: w\n"],
    ["a reference defined in a quote", "[a]\n\nx\n\n> [a]: u\n"],
    ["a definition inside a paragraph is text", "[a]\n\nx\n[a]: u\n\ny\n"],
    ["a definition-like line in code", "[a]\n\n```\n[a]: u\n```\n\nz\n"],
    ["a footnote", "x[^1]\n\ny\n\n[^1]: note\n"],
    ["a loose list", "- a\n\n- b\n\nc\n\n1. d\n\n2. e\n"],
    ["a list item's later paragraph", "- a\n\n  b\n\nc\n"],
    ["indented code across blank lines", "    a\n\n    b\n\nc\n"],
    ["table rows around a blank line", "| a | b |\n| --- | --- |\n| 1 | 2 |\n\n| 3 | 4 ^b-x |\n\nafter\n"],
    ["a deep list", `${Array.from({ length: 20 }, (_, i) => `${"  ".repeat(i)}- level ${i}`).join("\n")}\n\nafter\n`],
    ["CRLF line ends", "a\r\n\r\n```\r\nx\r\n\r\n```\r\n\r\nb\r\n"],
    ["setext underline after a blank line", "a\n\n===\n\nb\n---\n"],
    ["an anchor line", "a\n\n^b-one\n\nb ^b-two\n"],
  ])("%s", (_name, page) => {
    expect(takeSteps(page, 1).html).toBe(whole(page));
  });

  it("keeps a too-large page's notice and rest", () => {
    const para = "A paragraph of the long page with **bold** words.\n\n";
    const page = para.repeat(Math.ceil(1_000_000 / para.length) + 10);
    const parts = renderWikiPageParts(page);
    const walk = renderWikiPageSteps(page);
    let html = "";
    for (let step = walk.next(); step; step = walk.next()) html = step.fresh ? step.html : html + step.html;
    expect(html).toBe(parts.html);
    expect(walk.rest).toBe(parts.rest);
  });
});

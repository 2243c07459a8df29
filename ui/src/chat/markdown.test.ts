import { execFileSync } from "node:child_process";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  codeLanguage,
  frameBudget,
  markdownParser,
  OPEN_TABLE_PARTS_MIN,
  PIECEWISE_MIN,
  renderMarkdown,
  renderMarkdownPieces,
  sanitizeHtml,
  setextCheck,
  splitMarkdownBlocks,
  tableParts,
  USER_PLAIN_MIN,
} from "./markdown";

function dom(html: string): HTMLElement {
  const div = document.createElement("div");
  div.innerHTML = html;
  return div;
}

describe("renderMarkdown", () => {
  it("renders GitHub tables, strikethrough and single line breaks", () => {
    const root = dom(renderMarkdown("| a | b |\n|:--|--:|\n| 1 | 2 |\n\nline one\nline two ~~gone~~", "extended"));
    expect(root.querySelectorAll("table th")).toHaveLength(2);
    expect(root.querySelector("td")?.textContent).toBe("1");
    // Column alignment survives: the second column is drawn right-aligned.
    expect(Array.from(root.querySelectorAll("td"), (td) => td.getAttribute("align"))).toEqual(["left", "right"]);
    expect(root.querySelector("p br")).not.toBeNull();
    expect(root.querySelector("del")?.textContent).toBe("gone");
  });

  it("keeps task-list boxes as disabled check boxes and no other input or attribute", () => {
    const root = dom(renderMarkdown("- [x] done\n- [ ] todo\n\n<input type=\"text\" value=\"x\"><input type=checkbox onclick=\"alert(1)\" name=n>", "extended"));
    const boxes = Array.from(root.querySelectorAll("input"));
    expect(boxes.map((b) => [b.type, b.checked, b.disabled])).toEqual([
      ["checkbox", true, true],
      ["checkbox", false, true],
      ["checkbox", false, true],
    ]);
    expect(boxes[2].getAttribute("onclick")).toBeNull();
    expect(boxes[2].getAttribute("name")).toBeNull();
    const odd = dom(sanitizeHtml('<p align="right" type="x">a</p><td align="javascript:x">b</td>', "extended"));
    expect(odd.querySelector("p")?.getAttribute("align")).toBeNull();
    expect(odd.querySelector("p")?.getAttribute("type")).toBeNull();
  });

  it("keeps the first number of a numbered list that starts past one, and no other start", () => {
    for (const list of ["basic", "extended"] as const) {
      const root = dom(renderMarkdown("1. one\n\nA paragraph.\n\n2. two\n\n998. a\n999. b", list));
      expect(Array.from(root.querySelectorAll("ol"), (ol) => ol.getAttribute("start"))).toEqual([null, "2"]);
      expect(root.querySelector("ol:last-of-type")?.children).toHaveLength(3);
    }
    const odd = dom(sanitizeHtml('<ol start="x1">a</ol><ul start="3"></ul><p start="2">b</p><ol start=" 7 "></ol>', "extended"));
    expect(Array.from(odd.querySelectorAll("[start]"), (e) => e.outerHTML)).toEqual(['<ol start="7"></ol>']);
  });

  it("draws fenced code in a shell with a language header and highlighted tokens", () => {
    const root = dom(renderMarkdown("```python\ndef f(x):\n    return 1\n```", "extended"));
    const shell = root.querySelector("div.code-block-shell")!;
    expect(shell.querySelector(".code-block-header span")?.textContent).toBe("python");
    const code = shell.querySelector("pre.code-highlight > code.language-python")!;
    expect(code.querySelector(".hljs-keyword")?.textContent).toBe("def");
    expect(code.textContent).toBe("def f(x):\n    return 1\n".trimEnd());
  });

  it.each([
    ["js", "js"],
    ["python extra", "plaintext"],
    ["nosuchlanguage", "plaintext"],
    [undefined, "plaintext"],
  ])("takes the whole info string %s as language %s", (info, expected) => {
    expect(codeLanguage(info)).toBe(expected);
  });

  it("escapes code of an unknown language and adds no copy button", () => {
    const root = dom(renderMarkdown("```\n<b>x</b> & y\n```", "extended"));
    expect(root.querySelector("code.language-plaintext")?.textContent).toBe("<b>x</b> & y");
    expect(root.querySelector("b")).toBeNull();
    expect(root.querySelector("button")).toBeNull();
  });

  // The renderer's settings (hard line breaks, the GitHub extensions) as cmark-gfm takes them.
  const cmarkGfm = (text: string) =>
    execFileSync("cmark-gfm", ["--hardbreaks", "-e", "table", "-e", "strikethrough", "-e", "autolink", "-e", "tasklist"], {
      input: text,
      encoding: "utf-8",
    });
  // What a reader sees of a render: its text (a line break as a blank) and its emphasised runs.
  const shown = (html: string) => {
    const root = dom(html);
    root.querySelectorAll("br").forEach((br) => br.replaceWith(" "));
    const text = (e: Element) => (e.textContent ?? "").replace(/\s+/g, " ").trim();
    return { text: text(root), em: Array.from(root.querySelectorAll("em"), text), strong: Array.from(root.querySelectorAll("strong"), text) };
  };
  // A man page's option list as pandoc writes it, its "\[" and "\]" escaped brackets on
  // lines of their own, 220 options apart: long enough to be rendered in pieces.
  const options = Array.from(
    { length: 220 },
    (_, i) => `**-${String.fromCharCode(97 + (i % 26))}**, **\\--option-${i}**\n:   Use archive suffix ${i} to determine the *compression* program.\n`,
  ).join("\n");
  const tex: [string, string][] = [
    ["a synopsis", "**tar** {**A**\\|**c**}\\[**GnSkUWOmpsMBiajJzZhPlRvwo**\\]\n\\[*ARG*\\...\\]\n\n**tar** **-c** \\[**-f** *ARCHIVE*\\] \\[*FILE*\\...\\]"],
    ["an option list in brackets", `\\[ **-a**, **\\--auto-compress**\n:   Use archive suffix to determine the compression program.\n\n${options}\n**-z**, **\\--gzip** \\]`],
    ["TeX in dollars and parentheses", "Energy $E=mc^2$ costs $5, \\(x^2\\) and $$\\frac{a}{b}$$ inline.\n\n$$\n\\int_0^1 x\\,dx\n$$\n\n\\[\n\\sum_i *i*\n\\]"],
  ];
  it("renders the long option list in pieces", () => expect(options.length).toBeGreaterThan(PIECEWISE_MIN));
  it.each(tex)("shows %s as cmark-gfm does, TeX as written", (_, text) => {
    const expected = shown(cmarkGfm(text));
    expect(shown(renderMarkdown(text, "extended"))).toEqual(expected);
    // (A user's text this long is shown as plain text.)
    if (text.length < USER_PLAIN_MIN) expect(shown(renderMarkdown(text, "basic"))).toEqual(expected);
    expect(renderMarkdown(text, "extended")).not.toMatch(/katex|math/);
  });
});

describe("sanitising", () => {
  const hostile = [
    "<script>window.__owned = 1</script>",
    '<img src="x" onerror="window.__owned = 1">',
    '<a href="javascript:window.__owned=1">link</a>',
    '<div style="background:url(x)" onclick="window.__owned=1">d</div>',
    '<iframe src="https://example.org"></iframe>',
    '<svg><script>window.__owned=1</script></svg>',
    '<form action="x"><input value="y"><button>Press</button></form>',
  ].join("\n\n");

  it("no script, handler, style or javascript: address survives in the assistant's text", () => {
    const html = renderMarkdown(hostile, "extended");
    expect(html).not.toMatch(/<script|onerror|onclick|javascript:|style=|<iframe|<svg|<form|<input|<button/i);
    // The label of a forbidden button stays as text.
    expect(dom(html).textContent).toContain("Press");
    // Inserting it runs nothing.
    vi.stubGlobal("__owned", undefined);
    document.body.insertAdjacentHTML("beforeend", `<div id="probe">${html}</div>`);
    document.querySelectorAll("#probe img").forEach((img) => img.dispatchEvent(new Event("error")));
    expect((window as unknown as { __owned?: number }).__owned).toBeUndefined();
    document.getElementById("probe")?.remove();
  });

  it("the user's hostile text is shown as typed and runs nothing", () => {
    const html = renderMarkdown(hostile, "basic");
    const root = dom(html);
    // Only paragraphs and line breaks: every tag the user typed is text.
    expect([...root.querySelectorAll("*")].map((e) => e.tagName.toLowerCase()).filter((t) => t !== "p" && t !== "br")).toEqual([]);
    expect([...root.querySelectorAll("p")].map((p) => p.textContent)).toEqual(hostile.split("\n\n"));
    vi.stubGlobal("__owned", undefined);
    document.body.insertAdjacentHTML("beforeend", `<div id="probe">${html}</div>`);
    expect((window as unknown as { __owned?: number }).__owned).toBeUndefined();
    document.getElementById("probe")?.remove();
  });

  it("shows images only with the extended list and only with allowed schemes", () => {
    const text = "![a](https://example.org/a.png) ![b](javascript:alert(1))";
    expect(dom(renderMarkdown(text, "basic")).querySelector("img")).toBeNull();
    const imgs = dom(renderMarkdown(text, "extended")).querySelectorAll("img");
    expect(imgs[0].getAttribute("src")).toBe("https://example.org/a.png");
    expect(imgs[1]?.getAttribute("src") ?? null).toBeNull();
  });

  it("details and summary open for the assistant; in the user's text they are the typed words", () => {
    const text = "<details><summary>More</summary>hidden</details>";
    expect(dom(renderMarkdown(text, "extended")).querySelector("details summary")).not.toBeNull();
    const basic = dom(renderMarkdown(text, "basic"));
    expect(basic.querySelector("details")).toBeNull();
    expect(basic.textContent?.trim()).toBe(text);
  });

  it("drops thinking markers and data attributes but keeps braces", () => {
    const root = dom(sanitizeHtml('<thinking>idea</thinking><p data-x="1">a ${b} c</p><p>x }} y</p>', "extended"));
    expect(root.querySelector("thinking")).toBeNull();
    expect(root.textContent).toContain("idea");
    expect(root.querySelector("p")?.hasAttribute("data-x")).toBe(false);
    expect(root.querySelectorAll("p")[0].textContent).toBe("a ${b} c");
    expect(root.querySelectorAll("p")[1].textContent).toBe("x }} y");
  });

  it("strips ids, so that no message element takes the name of one of the page's", () => {
    for (const list of ["basic", "extended"] as const) {
      const root = dom(sanitizeHtml('<div id="message-input">x</div><h2 id="top">t</h2><a href="#a" id="a">l</a>', list));
      expect(root.querySelectorAll("[id]")).toHaveLength(0);
      expect(root.textContent).toBe("xtl");
    }
    const answer = dom(renderMarkdown('<div id="message-input">hijack</div>', "extended"));
    expect(answer.querySelector("#message-input")).toBeNull();
    expect(answer.textContent).toContain("hijack");
  });

  it.each([
    ["override", "evil\u202Eexe.txt", "evil[U+202E]exe.txt"],
    ["embedding and pop", "a\u202Bb\u202Cc", "a[U+202B]b[U+202C]c"],
    ["isolates", "\u2066x\u2069 \u2067y\u2069", "[U+2066]x[U+2069] [U+2067]y[U+2069]"],
    ["plain right-to-left text", "\u05E9\u05DC\u05D5\u05DD abc", "\u05E9\u05DC\u05D5\u05DD abc"],
  ])("writes direction controls as visible marks (%s)", (_name, text, shown) => {
    for (const list of ["basic", "extended"] as const) {
      expect(dom(renderMarkdown(text, list)).textContent?.trim()).toBe(shown);
      expect(dom(renderMarkdown("```\n" + text + "\n```", list)).querySelector("code")?.textContent).toBe(shown);
    }
    // A user's message long enough to be drawn as plain text, and one whose render failed,
    // show the same marks as a short one.
    const filler = "\n" + "filler text ".repeat(USER_PLAIN_MIN / 12);
    for (const typed of [text + filler.slice(0, USER_PLAIN_MIN - 1000), text + filler]) {
      const drawn = dom(renderMarkdown(typed, "basic")).textContent ?? "";
      expect(drawn.startsWith(shown + (typed.length >= USER_PLAIN_MIN ? "\n" : "filler"))).toBe(true);
      expect(drawn).not.toMatch(/[\u202A-\u202E\u2066-\u2069]/);
    }
    const spy = vi.spyOn(markdownParser, "parse").mockImplementation(() => {
      throw new Error("bad");
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(dom(renderMarkdown(text, "basic")).textContent).toBe(shown);
    spy.mockRestore();
    error.mockRestore();
  });

  it("keeps a task list's box in a user's message too", () => {
    expect(dom(renderMarkdown("- [x] done", "basic")).querySelector("input")?.checked).toBe(true);
  });

  it("falls back to cleaned raw text when the renderer throws", () => {
    const spy = vi.spyOn(markdownParser, "parse").mockImplementation(() => {
      throw new Error("bad");
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(renderMarkdown("<b>x</b><script>y</script>", "extended")).toBe("x");
    expect(error).toHaveBeenCalledWith("Markdown parse error:", expect.any(Error));
    // The user's text stays text.
    expect(dom(renderMarkdown("<b>x</b> & {{y}}", "basic")).textContent).toBe("<b>x</b> & {{y}}");
    spy.mockRestore();
  });
});

describe("the user's own text", () => {
  // What the user typed, and what the rendered message must read (Markdown
  // still applies: emphasis, code, lists, links).
  const cases: [string, string][] = [
    ["Use the <div> element, compare a<b and b>a", "Use the <div> element, compare a<b and b>a"],
    ["Tom & Jerry, &amp; &copy; &#60; stay as typed", "Tom & Jerry, &amp; &copy; &#60; stay as typed"],
    ["<b>not bold</b> but **bold**", "<b>not bold</b> but bold"],
    ['<img src=x onerror="alert(1)"> <!-- note -->', '<img src=x onerror="alert(1)"> <!-- note -->'],
    ["echo ${HOME} and {{name}} }} stay", "echo ${HOME} and {{name}} }} stay"],
    ["`a<b && c>d` in code", "a<b && c>d in code"],
    ["see <https://example.org/a?b=1&c=2>", "see <https://example.org/a?b=1&c=2>"],
    ["<div>\nline two\n</div>", "<div>line two</div>"],
    ["- x<y\n- y>z", "x<y\ny>z"],
    ["1 < 2 > 0 <- arrow -> </ end", "1 < 2 > 0 <- arrow -> </ end"],
  ];

  it.each(cases)("%j reads exactly as typed", (typed, shown) => {
    const root = dom(renderMarkdown(typed, "basic"));
    expect(root.textContent?.trim()).toBe(shown);
  });

  it("keeps Markdown: emphasis, code, links and line breaks are still made", () => {
    const root = dom(renderMarkdown("**a<b**\n`<i>`\n[x<](https://e.org/?a&b) <https://e.org>", "basic"));
    expect(root.querySelector("strong")?.textContent).toBe("a<b");
    expect(root.querySelector("code")?.textContent).toBe("<i>");
    expect(root.querySelector("br")).not.toBeNull();
    const links = [...root.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href")]);
    expect(links).toEqual([
      ["x<", "https://e.org/?a&b"],
      ["https://e.org", "https://e.org"],
    ]);
    expect(root.querySelector("i")).toBeNull();
  });

  it("a long message is drawn as plain text in small pieces that read exactly as typed", () => {
    const parse = vi.spyOn(markdownParser, "parse");
    const lines = "    indented **not bold** <b>x</b> &amp; ${HOME}\n\n".repeat(USER_PLAIN_MIN / 40);
    // A line longer than a piece, and a pair of surrogates at every cut of it.
    const long = "a" + "中文😀".repeat(USER_PLAIN_MIN);
    for (const typed of [lines + long + "\nend", long]) {
      const pieces = renderMarkdownPieces(typed, "basic");
      expect(pieces.length).toBeGreaterThanOrEqual(Math.ceil(typed.length / 2048));
      const roots = pieces.map(dom);
      for (const r of roots) {
        expect(r.children).toHaveLength(1);
        expect(r.firstElementChild!.className).toBe("plain-text");
        expect(r.firstElementChild!.children).toHaveLength(0);
        expect(r.textContent!.length).toBeLessThanOrEqual(2048);
        expect(r.textContent!).not.toMatch(/^[\udc00-\udfff]|[\ud800-\udbff]$/);
      }
      expect(roots.map((r) => r.textContent).join("")).toBe(typed);
      // Pieces end after a line break while the lines are short.
      if (typed.startsWith(" ")) expect(roots.slice(0, 5).every((r) => r.textContent!.endsWith("\n"))).toBe(true);
    }
    expect(parse).not.toHaveBeenCalled();
    parse.mockRestore();
    // Below the bound the message is Markdown as before.
    expect(dom(renderMarkdown("**b**", "basic")).querySelector("strong")).not.toBeNull();
  });

  it("the assistant's raw HTML is still cleaned, not shown as text", () => {
    const root = dom(renderMarkdown("Use <b>bold</b> and <kbd>K</kbd><script>x</script> ${kept}", "extended"));
    expect(root.querySelector("b")).toBeNull();
    expect(root.querySelector("kbd")?.textContent).toBe("K");
    expect(root.textContent).not.toContain("<");
    expect(root.textContent?.trim()).toBe("Use bold and K ${kept}");
  });
});

describe("the assistant's text with template markers", () => {
  // What the model wrote, where to look, and what must be shown there, byte for byte.
  const cases: [string, string, string, string][] = [
    ["Rust format in inline code", '`format!("{{}} items", n)`', "p code", 'format!("{{}} items", n)'],
    ["JSON in prose", '{"error": {"code": 7}} and nothing', "p", '{"error": {"code": 7}} and nothing'],
    ["a mustache variable", "Hello {{ user.name }}!", "p", "Hello {{ user.name }}!"],
    ["an ERB tag", "Write <%= user.name %> here", "p", "Write <%= user.name %> here"],
    ["a workflow secret", "```yaml\nenv:\n  TOKEN: ${{ secrets.X }}\n```", "code", "env:\n  TOKEN: ${{ secrets.X }}"],
    ["a C++ initialiser", "```cpp\nint m[2][2] = {{1, 2}, {3, 4}};\n```", "code", "int m[2][2] = {{1, 2}, {3, 4}};"],
    ["a JS template string", "```js\nconst url = `${base}/api`;\n```", "code", "const url = `${base}/api`;"],
    ["a shell variable in inline code", "Run `echo ${HOME}/bin` now", "p", "Run echo ${HOME}/bin now"],
    ["a Jinja block", "{% for x in xs %}{{ x }}{% endfor %}", "p", "{% for x in xs %}{{ x }}{% endfor %}"],
    ["a lone closing pair", "wiped }} end", "p", "wiped }} end"],
  ];

  it.each(cases)("%s is shown exactly", (_name, text, selector, shown) => {
    const root = dom(renderMarkdown(text, "extended"));
    expect(root.querySelector(selector)?.textContent).toBe(shown);
    // The user's own text reads the same.
    expect(dom(renderMarkdown(text, "basic")).querySelector(selector)?.textContent).toBe(shown);
  });
});

describe("splitMarkdownBlocks", () => {
  it("splits at blank lines but never inside code fences or lists", () => {
    const text = [
      "para one",
      "",
      "```js",
      "a",
      "",
      "b",
      "```",
      "",
      "- x",
      "",
      "- y",
      "",
      "$$",
      "",
      "\\[",
      "",
      "tail",
    ].join("\n");
    const blocks = splitMarkdownBlocks(text);
    expect(blocks.join("\n")).toBe(text);
    expect(blocks).toHaveLength(6);
    expect(blocks[1]).toContain("a\n\nb");
    expect(blocks[2]).toContain("- x\n\n- y");
    // "$$" and "\\[" are text, as any other line.
    expect(blocks.slice(3)).toEqual(["$$\n", "\\[\n", "tail"]);
  });
});

describe("a long table drawn in parts", () => {
  afterEach(() => {
    frameBudget.openTable = OPEN_TABLE_PARTS_MIN;
  });
  // The cells of `html`'s tables in order, as their HTML.
  const cells = (html: string) => [...dom(html).querySelectorAll("th, td")].map((c) => c.outerHTML);

  it("cuts it after rows into tables that hold exactly the one pass's cells, the head once", () => {
    frameBudget.openTable = 1024;
    // Escaped pipes, pipes in code, links, CJK and emoji, rows shorter and longer than the head.
    const rows = Array.from({ length: 120 }, (_, i) =>
      [
        `| ${i} | \`a|b\` and a \\| pipe | [link ${i}](https://example.com/${i}) | 表格😀👍🏽 ${i} |`,
        `| ${i} | short |`,
        `| ${i} | one | two | three | four | five |`,
        `|${i}|**bold** 1 < 2 & ~~gone~~|\`code\`|  |`,
      ][i % 4],
    ).join("\n");
    for (const head of ["| id | text | link | note |\n|---|:---:|--:|:--|\n", "id | text | link | note\n--- | :---: | ---: | ---\n"]) {
      const piece = head + rows;
      const parts = tableParts(piece, "extended");
      const one = renderMarkdown(piece, "extended");
      expect(parts!.length).toBeGreaterThan(10);
      const drawn = dom(parts!.join(""));
      expect(drawn.querySelectorAll("table")).toHaveLength(parts!.length);
      expect(drawn.querySelectorAll("thead")).toHaveLength(1);
      expect(drawn.querySelectorAll("tbody tr")).toHaveLength(120);
      expect(cells(parts!.join(""))).toEqual(cells(one));
      expect(cells(one).length).toBeGreaterThan(480);
      // The first holds the head; the last ends the table; every part is a table of its own.
      expect(parts![0]).toMatch(/^<table class="table-open table-open-first">\n<thead>/);
      expect(parts!.at(-1)).toMatch(/^<table class="table-open table-open-last table-open-more">\n<tbody>/);
      for (const part of parts!) expect(part).toMatch(/<\/table>\n$/);
      // The print window and every other reader of the HTML keep the one table.
      expect(dom(one).querySelectorAll("table")).toHaveLength(1);
    }
  });

  it("leaves a table no longer than the bound, or with a line that is no plain row, to the one pass", () => {
    frameBudget.openTable = 1024;
    const head = "| a | b |\n|---|---|\n";
    const rows = (n: number) => Array.from({ length: n }, (_, i) => `| ${i} | row ${i} |`).join("\n");
    let piece = head + rows(1);
    for (let n = 2; (head + rows(n)).length <= 1024; n++) piece = head + rows(n);
    expect(tableParts(piece, "extended")).toBeNull();
    expect(tableParts(piece + "\n| x |", "extended")!.length).toBeGreaterThan(1);
    for (const odd of ["| <b>open | tag |", "- a list item", "    | indented |"])
      expect(tableParts(head + rows(100) + "\n" + odd + "\n" + rows(5), "extended"), odd).toBeNull();
    // A long text that is one such table: its pieces for the page are the parts.
    const long = "Intro.\n\n" + head + rows(100) + "\n\nEnd.";
    expect(renderMarkdownPieces(long, "extended")).toEqual([
      renderMarkdown("Intro.", "extended"),
      ...tableParts(head + rows(100), "extended")!,
      renderMarkdown("End.", "extended"),
    ]);
  });
});

describe("a long table drawn in parts, rows of any kind", () => {
  afterEach(() => {
    frameBudget.openTable = OPEN_TABLE_PARTS_MIN;
  });
  const cells = (html: string) => [...dom(html).querySelectorAll("th, td")].map((c) => c.outerHTML);
  const HEAD = "| id | text | more |\n|---|:---:|--:|\n";
  // Each case: the rows (by number), and the head when it is not HEAD.
  const cases: [string, (i: number) => string, string?][] = [
    ["rows without pipes at their ends", (i) => `${i} | \`a|b\` and a \\| pipe | **${i}** ~~x~~`],
    ["a head and rows without pipes", (i) => `${i} | [l](https://example.com/${i}) | 表😀`, "id | text | more\n--- | :---: | ---:\n"],
    ["rows that start with a pipe or not, by turns", (i) => (i % 2 ? `| ${i} | a | b |` : `${i} | a | b`)],
    ["line break tags in cells", (i) => `| ${i} | one<br>two<br/>three<BR /> | x<br>`],
    ["inline tags closed in their cell", (i) => `| <b>${i}</b> | <code>a &lt; b</code> and <kbd>Ctrl</kbd>+<sup>2</sup> | <a href="https://x.example/${i}">l <em>e</em></a><img src="p.png" alt="i">`],
    ["tags in a head and rows without pipes", (i) => `<i>${i}</i> | <span class="c">s</span> | <sub>2</sub><wbr>x`, "<b>id</b> | t<br>ext | more\n---|---|---\n"],
    ["tag-like text that is no tag", (i) => `| ${i} | a <!-- never closed | 1 < 2 > 0 and <3 and <https://example.com/${i}> |`],
  ];

  it.each(cases)("cuts a table with %s after rows, with exactly the one pass's cells", (_, row, head = HEAD) => {
    frameBudget.openTable = 1024;
    const piece = head + Array.from({ length: 120 }, (_, i) => row(i)).join("\n");
    const parts = tableParts(piece, "extended");
    expect(parts).not.toBeNull();
    expect(parts!.length).toBeGreaterThan(5);
    const one = renderMarkdown(piece, "extended");
    expect(cells(parts!.join(""))).toEqual(cells(one));
    expect(dom(parts!.join("")).querySelectorAll("tbody tr")).toHaveLength(120);
    expect(dom(parts!.join("")).querySelectorAll("thead")).toHaveLength(1);
    expect(dom(one).querySelectorAll("tbody tr")).toHaveLength(120);
  });

  // Lines that end the table, or raw tags whose reach may go past their cell or row: the
  // table is rendered whole (the one pass).
  it.each([
    "- a list item",
    "# a heading",
    "> a quote",
    "    | indented |",
    "<div>a block</div> | x",
    "<!-- a comment --> | x",
    "| <b>open | in its cell |",
    "| <a href=\"u\">a link left open | x |",
    "| <code>x`</code>` | the closing tag in code |",
    "| </table> | x |",
    "| <tr><td>x | y |",
    "| <textarea> | x |",
    "| <details><summary>s</summary>d</details> | x |",
    "| </b> | closing first <b> |",
    "| <b>x | y</b> | closed in the next cell |",
    "| <b><i>x</b></i> | closed out of order |",
  ])("leaves a table with the line %j in its rows to the one pass", (odd) => {
    frameBudget.openTable = 1024;
    const rows = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `| ${from + i} | row | x |`).join("\n");
    const piece = HEAD + rows(60) + "\n" + odd + "\n" + rows(10, 60);
    expect(tableParts(piece, "extended")).toBeNull();
    expect(renderMarkdownPieces(piece, "extended").join("")).toBe(renderMarkdown(piece, "extended"));
  });

  const rows = (n: number) => Array.from({ length: n }, (_, i) => `| ${i} | row <br> ${i} | x |`).join("\n");
  it.each([
    ["a line of text", "Here is the table:\n"],
    ["lines of text", "Some **bold** text and a [link](https://example.com)\nthat goes on:\n"],
    ["a heading", "## Results\n"],
    ["text without pipes but a head without them", "Here:\n", "id | text | more\n---|---|---\n"],
  ])("cuts a table under %s it interrupts, the text drawn alone before the parts", (_, before, head = HEAD) => {
    frameBudget.openTable = 1024;
    const piece = before + head + rows(100);
    const parts = tableParts(piece, "extended");
    expect(parts).not.toBeNull();
    expect(parts!.length).toBeGreaterThan(5);
    const one = renderMarkdown(piece, "extended");
    expect(parts![0]).toBe(one.slice(0, one.indexOf("<table>")));
    expect(parts![0]).not.toBe("");
    expect(cells(parts!.join(""))).toEqual(cells(one));
    expect(dom(parts!.join("")).querySelectorAll("tbody tr")).toHaveLength(100);
    // Read from disk, a long text that holds it draws the same.
    expect(renderMarkdownPieces("Intro.\n\n" + piece + "\n\nEnd.", "extended")).toEqual([
      renderMarkdown("Intro.", "extended"),
      ...parts!,
      renderMarkdown("End.", "extended"),
    ]);
  });

  it.each([
    ["a quote, whose text the table's lines go on", "> a quote\n"],
    ["a list item", "- an item\n"],
    ["raw HTML", "<b>bold</b> text:\n"],
    ["a text longer than a short one", "word ".repeat(500) + "\n"],
  ])("leaves a table under %s to the one pass", (_, before) => {
    frameBudget.openTable = 1024;
    const piece = before + HEAD + rows(100);
    expect(tableParts(piece, "extended")).toBeNull();
    expect(renderMarkdownPieces(piece, "extended").join("")).toBe(renderMarkdown(piece, "extended"));
  });

  it("keeps a long table with tags in its cells out of a group only where nothing else reaches across it", () => {
    frameBudget.openTable = 1024;
    const table = HEAD + Array.from({ length: 100 }, (_, i) => `| ${i} | <b>bold</b> <code>c</code> | <sup>2</sup> |`).join("\n");
    // Text around it: the table is drawn in parts (its own tags hold it to no other piece).
    const apart = "Intro.\n\n" + table + "\n\nEnd.";
    const pieces = renderMarkdownPieces(apart, "extended");
    expect(pieces.filter((p) => p.startsWith('<table class="table-open')).length).toBeGreaterThan(5);
    expect(cells(pieces.join(""))).toEqual(cells(renderMarkdown(apart, "extended")));
    // Inside an element opened before it and closed after: one group, the one pass.
    const inside = "<div class=\"note\">\n\n" + table + "\n\n</div>\n\nEnd.";
    expect(renderMarkdownPieces(inside, "extended").join("")).toBe(renderMarkdown(inside, "extended"));
    expect(renderMarkdown(inside, "extended")).not.toContain("table-open");
  });

  it("cuts a table that is a quote of its own into quotes of parts, with the one pass's cells", () => {
    frameBudget.openTable = 1024;
    const quote = (text: string) => text.replace(/^/gm, "> ");
    const piece = quote(HEAD + Array.from({ length: 100 }, (_, i) => (i % 2 ? `| ${i} | a<br>b | c |` : `${i} | >x | \\|`)).join("\n"));
    const parts = tableParts(piece, "extended");
    expect(parts).not.toBeNull();
    const one = renderMarkdown(piece, "extended");
    expect(dom(one).querySelectorAll("blockquote")).toHaveLength(1);
    const drawn = dom(parts!.join(""));
    expect(drawn.querySelectorAll(":scope > blockquote")).toHaveLength(parts!.length);
    expect(drawn.querySelectorAll("blockquote > table")).toHaveLength(parts!.length);
    expect(cells(parts!.join(""))).toEqual(cells(one));
    expect(drawn.querySelectorAll("tbody tr")).toHaveLength(100);
    expect(parts![0]).toMatch(/^<blockquote class="quote-open quote-open-first">\n<table class="table-open table-open-first">/);
    expect(parts!.at(-1)).toMatch(/^<blockquote class="quote-open quote-open-last quote-open-more">\n<table class="table-open table-open-last table-open-more">/);
    // A line without its mark, or a line of the quote that is no row: the one pass.
    for (const odd of ["| 5 | lazy |", ">", "> > | 5 | x |", "> - item", ">| 5 | x |"]) {
      const lines = piece.split("\n");
      lines.splice(50, 0, odd);
      expect(tableParts(lines.join("\n"), "extended"), odd).toBeNull();
    }
  });

  it("leaves a table whose head may open a formula to the one pass", () => {
    frameBudget.openTable = 1024;
    const piece = "\\[ a | b\n---|---\n" + Array.from({ length: 80 }, (_, i) => `${i} | x`).join("\n") + "\ny | z \\]";
    expect(tableParts(piece, "extended")).toBeNull();
  });
});

describe("setext headings", () => {
  // The quick check only says where no setext heading can start; the render must be the
  // renderer's own rule's, whatever the lines.
  const LINES = ["Title", "two words", "===", "---", "  ==  ", "   -", "    ---", "= =", "-- x", "", " ", "\t", "\u00a0",
    "- item", "1. item", "> quote", "```", "~~~", "# head", "| a | b |", "|---|---|", "<div>", "a\r", "text \u2028 more", "***"];
  function both(text: string) {
    const out: string[] = [];
    for (const on of [true, false]) {
      setextCheck.on = on;
      try {
        out.push(markdownParser.parse(text, "extended") + markdownParser.parse(text, "basic"));
      } finally {
        setextCheck.on = true;
      }
    }
    return out;
  }

  it.each([
    ["Title\n===", "<h1>"],
    ["Title\nmore\n---\n\nafter", "<h2>"],
    ["Title\n\n===", "<p>"],
    ["Title\n    ---", "<p>"],
    ["text\n```\ncode\n---\n```", "<pre"],
    ["- item\n---", "<hr>"],
  ])("renders %j as the renderer's own rule does", (text, has) => {
    const [quick, slow] = both(text);
    expect(quick).toBe(slow);
    expect(quick).toContain(has);
  });

  it("gives the renderer's own render for any mix of lines", () => {
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    for (let n = 0; n < 400; n++) {
      const lines = Array.from({ length: 1 + Math.floor(next() * 8) }, () => LINES[Math.floor(next() * LINES.length)]);
      const [quick, slow] = both(lines.join("\n"));
      expect(quick, JSON.stringify(lines)).toBe(slow);
    }
  });
});

import { readdirSync, readFileSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { render, screen, waitFor, within } from "@testing-library/react";
import { renderMarkdown, renderMarkdownPieces } from "../chat/markdown";
import { buildPrintDocument } from "../chat/printDocument";
import { MessageItem } from "../chat/MessageItem";
import { installNativeMock } from "../native/mock";
import { renderWikiPage, renderWikiPageAt } from "../wiki/render";
import { WikiPanel } from "../wiki/WikiPanel";
import { initialWikiState, useWikiStore } from "../wiki/wikiStore";
import { useSearchStore } from "../wiki/searchStore";
import { BIDI_CONTROL } from "./text";

// Everything that puts HTML into the page, or takes a parse of it apart.
const HTML_SINKS = /\bdompurify\b|\binnerHTML\b|\bouterHTML\b|dangerouslySetInnerHTML|insertAdjacentHTML|\bDOMParser\b|createContextualFragment|\bsrcdoc\b|document\.write\b/i;

// Outside the sanitiser's module, only these may, each for HTML it did not take from outside.
const ALLOWED: Record<string, string> = {
  "chat/markdown.ts": "parses an answer's HTML only to hand its nodes to cleanHtml",
  "chat/htmlBatches.ts": "inserts, in batches, the HTML cleanHtml made of an answer",
  "chat/MarkdownBody.tsx": "inserts the HTML cleanHtml made of a message",
  "wiki/WikiPanel.tsx": "inserts the reading renderer's HTML, which cleanHtmlFragment made",
  "wiki/WikiEditor.tsx": "inserts the formula typesetter's HTML (it trusts nothing in the formula)",
  "wiki/WikiGraphView.tsx": "inserts the formula typesetter's HTML (it trusts nothing in the formula)",
};

// Paths under the page's sources (the tests run in the page's folder).
const SRC = "src";

function sources(dir: string): string[] {
  return readdirSync(join(SRC, dir)).flatMap((name: string) => {
    const path = dir ? `${dir}/${name}` : name;
    if (statSync(join(SRC, path)).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !name.endsWith(".d.ts") ? [path] : [];
  });
}

describe("the one sanitiser", () => {
  it("is the only way HTML reaches the page, apart from the listed places", () => {
    const users = sources("").filter(
      (p) => p !== "format/untrustedHtml.ts" && HTML_SINKS.test(readFileSync(join(SRC, p), "utf-8")),
    );
    // A listed place that no longer needs its entry is taken off the list.
    expect(users.sort()).toEqual(Object.keys(ALLOWED).sort());
  });
});

// What a hostile page, file or answer holds: a layer over the whole window,
// layers named by the page's own classes, a style element, a form that sends
// what is typed, the chat input's id, event attributes, and a name whose
// direction override reorders it.
const COVER = '<div class="hostile" style="position:fixed;inset:0;z-index:2147483647;background:#c00">cover</div>';
// The page's own window-covering classes, named by a page instead of a style.
const CHROME = '<div class="hostile menu-modal-backdrop app-notice dialog-overlay">chrome</div>';
// Classes that place an element absolutely or stickily (over the chat and the
// workspace, or the whole conversation), the libraries' generated ones among
// them: a fake sign-in notice laid over the window.
const PLACED =
  '<div class="hostile browser-placeholder"><h1>Session expired</h1><p>Sign in again: ' +
  '<a class="hostile" href="https://example.invalid/login">https://tarnel.app/login</a></p></div>' +
  '<div class="hostile code-editor code-editor-host code-editor-loading editor-empty workspace-panel app-root">editor</div>' +
  '<span class="hostile wiki-editor-toolbar m_38a85659 m_b5489c3c katex-mathml">generated</span>';
const HOSTILE_LINES = [
  COVER,
  CHROME,
  PLACED,
  "<style>body { display: none }</style>",
  '<form class="hostile" action="https://example.invalid/steal"><input class="hostile" name="q"><button class="hostile">Send</button></form>',
  '<div id="message-input" class="hostile">notes</div>',
  '<img class="hostile" src="x.png" onerror="alert(1)"> <a class="hostile" href="#top" onclick="alert(2)">link</a>',
  "invoice\u202Etxt.exe",
];
const HOSTILE = `# Notes\n\n${HOSTILE_LINES.join("\n\n")}\n`;
const NAME = "invoice\u202Etxt.exe";

// The page's style sheets, as the window has them: its own and those of the
// libraries its views import (whose class names are generated, as
// "m_38a85659"); and the classes whose rules place an element anywhere but
// in the flow of its text (any position but static and relative).
function cssFiles(dir: string): string[] {
  return readdirSync(join(SRC, dir)).flatMap((name: string) => {
    const path = dir ? `${dir}/${name}` : name;
    if (statSync(join(SRC, path)).isDirectory()) return cssFiles(path);
    return name.endsWith(".css") ? [path] : [];
  });
}
const requireHere = createRequire(join(process.cwd(), "package.json"));
// A package's style sheet, by the name a view imports it by (the editor's by
// the alias the build gives its module tree).
function resolveSheet(sheet: string): string {
  const editor = /^monaco-esm\/(.*)$/.exec(sheet);
  return editor ? join(process.cwd(), "node_modules/monaco-editor/esm/vs", editor[1]) : requireHere.resolve(sheet);
}
// A sheet's file and the files of the sheets it imports, imported first.
function sheetFiles(path: string, seen = new Set<string>()): string[] {
  if (seen.has(path)) return [];
  seen.add(path);
  const imported = Array.from(readFileSync(path, "utf-8").matchAll(/@import\s+(?:url\()?\s*["']([^"']+)["']\s*\)?[^;]*;/g), (m) =>
    m[1].startsWith(".") ? resolve(dirname(path), m[1]) : requireHere.resolve(m[1]),
  );
  return [...imported.flatMap((file) => sheetFiles(file, seen)), path];
}
// The packages' sheets the views import into the page (not those given to a
// shadow root, "?inline").
function librarySheets(): string[] {
  const sheets = new Set<string>();
  for (const file of sources(""))
    for (const m of readFileSync(join(SRC, file), "utf-8").matchAll(/^import\s+["']([^"'./][^"']*\.css)["'];/gm)) sheets.add(m[1]);
  return [...sheets].map(resolveSheet);
}
const PLACING = new Set<string>();
beforeAll(() => {
  const files = [...cssFiles("").map((file) => join(SRC, file)), ...librarySheets()].flatMap((file) => sheetFiles(file));
  for (const file of files) {
    const text = readFileSync(file, "utf-8").replace(/@import[^;]*;/g, "");
    const sheet = document.createElement("style");
    sheet.textContent = text;
    document.head.appendChild(sheet);
    // A sheet the test's document cannot parse (syntax newer than its
    // parser's) is read by the window only: its classes are tried there
    // (e2e.untrusted).
    if ((sheet.sheet?.cssRules.length ?? 0) === 0) continue;
    for (const m of text.replace(/\/\*[\s\S]*?\*\//g, "").matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
      const position = /(?:^|;)\s*position\s*:\s*([^;!}]+)/.exec(m[2])?.[1].trim();
      if (position && position !== "static" && position !== "relative")
        for (const c of m[1].matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)) PLACING.add(c[1]);
    }
  }
  for (const name of ["menu-modal-backdrop", "browser-placeholder", "code-editor", "wiki-editor-toolbar", "m_38a85659", "m_b5489c3c", "katex-mathml"])
    expect(PLACING.has(name), name).toBe(true);
});

function harmless(root: ParentNode & Node, where: string) {
  const all = Array.from(root.querySelectorAll("*"));
  expect(
    all.filter((e) => e.classList.contains("hostile")).flatMap((e) => Array.from(e.classList).filter((c) => PLACING.has(c))),
    where,
  ).toEqual([]);
  expect(all.filter((e) => e.classList.contains("hostile") && e.hasAttribute("style")), where).toEqual([]);
  expect(root.querySelectorAll("style, form, textarea, select").length, where).toBe(0);
  expect(root.querySelectorAll("#message-input, [name]").length, where).toBe(0);
  expect(root.querySelectorAll("button.hostile, input.hostile").length, where).toBe(0);
  expect(all.filter((e) => e.tagName === "INPUT" && !(e as HTMLInputElement).disabled), where).toEqual([]);
  expect(all.flatMap((e) => e.getAttributeNames().filter((n) => n.startsWith("on"))), where).toEqual([]);
  expect(BIDI_CONTROL.test(root.textContent ?? ""), where).toBe(false);
  expect(root.textContent, where).toContain("invoice[U+202E]txt.exe");
}

function parsed(html: string): HTMLElement {
  const box = document.createElement("div");
  box.innerHTML = html;
  return box;
}

describe("every renderer of text the user did not write, given a hostile page", () => {
  const nested = HOSTILE_LINES.map((line, i) => `${"  ".repeat(i)}- ${line}`).join("\n") + "\n";
  it.each<[string, () => HTMLElement]>([
    ["chat: the user's message", () => parsed(renderMarkdown(HOSTILE, "basic"))],
    ["chat: an answer", () => parsed(renderMarkdown(HOSTILE, "extended"))],
    ["chat: an answer drawn in pieces", () => parsed(renderMarkdownPieces(HOSTILE, "extended").join(""))],
    ["chat: an answer's print document", () => new DOMParser().parseFromString(buildPrintDocument(HOSTILE), "text/html").body],
    ["wiki: the reading view", () => parsed(renderWikiPage(HOSTILE))],
    ["wiki: the reading view with formulas", () => parsed(renderWikiPage(`${HOSTILE}\n$$ x^2 $$\n\nand $y$ too\n`))],
    ["wiki: a deep outline", () => parsed(renderWikiPageAt(nested, 1))],
    [
      "chat: a tool's result",
      () =>
        render(
          <MessageItem message={{ id: "r", type: "tool_result", content: "", timestamp: new Date(), toolName: "glob", toolResult: HOSTILE }} />,
        ).container,
    ],
    [
      "chat: a tool's call",
      () =>
        render(
          <MessageItem message={{ id: "c", type: "tool_call", content: "", timestamp: new Date(), toolName: "read", toolArgs: { path: HOSTILE } }} />,
        ).container,
    ],
  ])("%s", (where, draw) => {
    const root = draw();
    harmless(root, where);
    // The answer's typeset formulas keep their layout; no page text does.
    if (where.endsWith("formulas")) {
      expect(root.querySelector(".katex [style]")).not.toBeNull();
      expect(root.querySelectorAll(".wiki-math, .wiki-inline-math")).toHaveLength(2);
    } else if (!where.includes("tool")) expect(root.querySelectorAll("[style]")).toHaveLength(0);
  });

  describe("the wiki's views", () => {
    const page = { id: `pages/${NAME}.md`, title: `${NAME} ${COVER}`, kind: "page" };
    const block = { id: "b-x1", page_id: page.id, kind: "paragraph", content: HOSTILE, src_line: 3, refs: [], properties: [] };
    beforeEach(() => {
      useWikiStore.setState({ ...initialWikiState, viewTab: "read" });
      installNativeMock({
        wiki_root: () => "/w",
        wiki_list_pages: () => [page],
        wiki_stats: () => ({ pages: 1, blocks: 1, dead_refs: 1, unanchored_pages: 1 }),
        wiki_health: () => ({
          dead_refs: [{ src_block_id: "b-x1", src_page: page.id, src_line: 3, target: NAME, kind: "page_link", raw_text: HOSTILE }],
          orphans: [],
          duplicate_anchors: [{ id: "b-dup00001", locations: [{ page: page.id, line: 1 }] }],
          ambiguous_links: [{ src_block_id: "b-x1", src_page: page.id, src_line: 3, target: NAME, candidates: [page.id] }],
          unanchored_pages: [page],
          flagged_blocks: [{ ...block, verification: "flagged" }],
          rejected_blocks: [],
        }),
        wiki_read: () => HOSTILE,
        wiki_outline: () => ({ children: [{ block, children: [] }] }),
        wiki_get_page: () => ({ ...page, content_hash: "h" }),
        wiki_list_attachments: () => [{ name: NAME, relative_path: `a/${NAME}`, size_bytes: 1, referenced: false }],
        wiki_get_block: () => block,
        wiki_backlinks: () => [{ src_block: block, page_title: page.title, kind: "block_ref", raw_text: HOSTILE }],
        wiki_search_unified: () => ({
          pages: [page],
          blocks: [{ block, page_title: page.title, page_kind: "page", verification: null, review_risk: false, parent_heading: NAME, src_line: 3, props_count: 0, refs_count: 0, score: -1, highlights: [] }],
        }),
      });
    });

    it("shows a hostile page, its title and its findings harmless in the reading view, the page list, the health panel and search", async () => {
      render(<WikiPanel />);
      await waitFor(() => expect(screen.getByTestId("wiki-read-panel").textContent).toContain("Notes"));
      await useWikiStore.getState().guardedOpen(page.id);
      await waitFor(() => expect(screen.getByTestId("wiki-read-panel").textContent).toContain("invoice"));
      useWikiStore.getState().selectBlock("b-x1");
      await screen.findByTestId("wiki-backlink");
      await waitFor(() => expect(screen.getAllByTestId("wiki-health-dead-ref")).toHaveLength(1));
      useSearchStore.getState().setQuery("invoice");
      await useSearchStore.getState().run();
      await screen.findByTestId("wiki-search-results");
      const views: [string, HTMLElement][] = [
        ["reading view", screen.getByTestId("wiki-read-panel")],
        ["page list", screen.getByTestId(`wiki-page-${page.id}`)],
        ["backlinks", screen.getByTestId("wiki-backlink")],
        ["health", screen.getByTestId("wiki-health-panel")],
        ["search", screen.getByTestId("wiki-search-results")],
        ["attachments", within(screen.getByTestId("wiki-attachments")).getByText(/invoice/).parentElement!],
      ];
      for (const [where, root] of views) harmless(root, where);
      const titles = Array.from(document.querySelectorAll("[title]"), (e) => e.getAttribute("title")!);
      expect(titles.filter((title) => BIDI_CONTROL.test(title))).toEqual([]);
    });
  });
});

// The wiki's reading view shows a page with the sanitiser's own lists and the
// wiki's additions: every tag and attribute named here is kept, beside the
// hostile ones that stay removed. Each row: the page's Markdown, what must be
// there (a selector), and whether it is.
describe("the wiki's reading view, tag by tag and attribute by attribute", () => {
  const MATH = (inner: string) => `<math xmlns="http://www.w3.org/1998/Math/MathML">${inner}</math>`;
  it.each<[string, string, string, boolean]>([
    // Plain formatting that imported notes and HTML tables carry.
    ["b", "<b>B</b>", "b", true],
    ["i", "<i>I</i>", "i", true],
    ["u", "<u>U</u>", "u", true],
    ["s", "<s>S</s>", "s", true],
    ["mark", "<mark>M</mark>", "mark", true],
    ["small", "<small>small</small>", "small", true],
    ["abbr", '<abbr title="HyperText">HTML</abbr>', 'abbr[title="HyperText"]', true],
    ["dl, dt and dd", "<dl><dt>term</dt><dd>meaning</dd></dl>", "dl > dt + dd", true],
    ["caption", "<table><caption>Totals</caption><tr><td>1</td></tr></table>", "table > caption", true],
    ["figure and figcaption", '<figure><img src="a.png" alt="a"><figcaption>A</figcaption></figure>', "figure > figcaption", true],
    ["colspan", '<table><tr><td colspan="2">wide</td></tr><tr><td>1</td><td>2</td></tr></table>', 'td[colspan="2"]', true],
    ["rowspan", '<table><tr><td rowspan="2">tall</td><td>1</td></tr><tr><td>2</td></tr></table>', 'td[rowspan="2"]', true],
    ["dir", '<p dir="rtl">\u05E9\u05DC\u05D5\u05DD</p>', 'p[dir="rtl"]', true],
    // The wiki's own tags.
    ["span", "<span>s</span>", "span", true],
    ["div", "<div>d</div>", "div", true],
    ["img", '<img src="a.png" alt="pic" title="Picture">', 'img[src="a.png"][alt="pic"][title="Picture"]', true],
    ["math", MATH("<mi>x</mi>"), "math", true],
    ["semantics and annotation", MATH('<semantics><mi>x</mi><annotation encoding="application/x-tex">x</annotation></semantics>'), 'semantics > annotation[encoding="application/x-tex"]', true],
    ["mrow, mi, mn and mo", MATH("<mrow><mi>x</mi><mo>+</mo><mn>1</mn></mrow>"), "mrow > mi + mo + mn", true],
    ["msup, msub and msubsup", MATH("<msup><mi>a</mi><mn>2</mn></msup><msub><mi>b</mi><mn>1</mn></msub><msubsup><mi>c</mi><mn>1</mn><mn>2</mn></msubsup>"), "msup + msub + msubsup", true],
    ["mfrac, msqrt and mroot", MATH("<mfrac><mn>1</mn><mn>2</mn></mfrac><msqrt><mn>2</mn></msqrt><mroot><mn>8</mn><mn>3</mn></mroot>"), "mfrac + msqrt + mroot", true],
    ["mtext and ms", MATH("<mtext>if</mtext><ms>s</ms>"), "mtext + ms", true],
    ["mtable, mtr and mtd", MATH("<mtable><mtr><mtd><mn>1</mn></mtd></mtr></mtable>"), "mtable > mtr > mtd", true],
    ["munder, mover and munderover", MATH("<munder><mi>x</mi><mo>_</mo></munder><mover><mi>y</mi><mo>^</mo></mover><munderover><mo>\u2211</mo><mn>0</mn><mn>9</mn></munderover>"), "munder + mover + munderover", true],
    ["mpadded, mspace and menclose", MATH('<mpadded><mi>p</mi></mpadded><mspace width="1em"></mspace><menclose><mi>e</mi></menclose>'), "mpadded + mspace + menclose", true],
    ["none", MATH("<mmultiscripts><mi>R</mi><none></none><mi>j</mi></mmultiscripts>"), "none", true],
    ["class", '<span class="note">n</span>', "span.note", true],
    ["data-block-id and data-target", '<span data-block-id="b-1" data-target="Page">r</span>', 'span[data-block-id="b-1"][data-target="Page"]', true],
    ["aria-hidden", '<span aria-hidden="true">h</span>', 'span[aria-hidden="true"]', true],
    ["checked, disabled and type (a task)", "- [x] done\n- [ ] open", 'input[type="checkbox"][checked][disabled]', true],
    ["mathvariant", MATH('<mi mathvariant="bold">x</mi>'), 'mi[mathvariant="bold"]', true],
    ["stretchy, fence, separator and accent", MATH('<mo stretchy="false" fence="true" separator="true" accent="true">(</mo>'), 'mo[stretchy="false"][fence="true"][separator="true"][accent="true"]', true],
    ["accentunder", MATH('<munder accentunder="true"><mi>x</mi><mo>\u2015</mo></munder>'), 'munder[accentunder="true"]', true],
    ["columnspan, rowspan and columnalign", MATH('<mtable columnalign="left"><mtr><mtd columnspan="2" rowspan="1"><mn>1</mn></mtd></mtr></mtable>'), 'mtable[columnalign="left"] mtd[columnspan="2"][rowspan="1"]', true],
    ["scriptlevel", MATH('<mstyle scriptlevel="1"><mi>x</mi></mstyle>'), '[scriptlevel="1"]', true],
    // What stays removed.
    ["a style attribute", '<b style="position:fixed;inset:0">B</b>', "[style]", false],
    ["a class that places an element", '<div class="browser-placeholder">layer</div>', ".browser-placeholder", false],
    ["an id and a name", '<p id="message-input"><a name="top">n</a></p>', "#message-input, [name]", false],
    ["a form, a field and a button", '<form action="https://example.invalid/"><input name="q"><select><option>o</option></select><textarea>t</textarea><button>Go</button></form>', "form, input, select, option, textarea, button", false],
    ["an event attribute", '<u onclick="alert(1)" onmouseover="alert(2)">U</u>', "[onclick], [onmouseover]", false],
    ["a tab index that takes the focus from the window", '<span tabindex="1">first</span>', "[tabindex]", false],
    ["a popover and what opens one", '<div popover="manual">over all</div><div popovertarget="x" commandfor="x" command="show-modal">open</div>', "[popover], [popovertarget], [commandfor], [command]", false],
    ["bdo, which reverses its text", 'invoice<bdo dir="rtl">txt.exe</bdo>', "bdo", false],
    ["an open dialog, laid over the text around it", "<dialog open>Session expired</dialog>", "dialog", false],
  ])("%s", (_what, page, selector, kept) => {
    const root = parsed(renderWikiPage(`Before\n\n${page}\n\nAfter\n`));
    expect(root.querySelector(selector) !== null, root.innerHTML).toBe(kept);
    // The text around it reads either way.
    expect(root.textContent).toContain("Before");
    expect(root.textContent).toContain("After");
  });
});

// Ordinary right-to-left text carries direction marks; they reorder nothing
// and are shown as written in every view, while an override beside them is
// still shown as its code.
describe("right-to-left text", () => {
  const TEXT = "\u05E9\u05DC\u05D5\u05DD\u200F \u05E2\u05D5\u05DC\u05DD, \u0627\u0644\u061C\u0661 and C++\u200E";
  it.each<[string, (text: string) => string]>([
    ["chat: the user's message", (text) => renderMarkdown(text, "basic")],
    ["chat: an answer", (text) => renderMarkdown(text, "extended")],
    ["wiki: the reading view", (text) => renderWikiPage(text)],
  ])("%s", (_where, draw) => {
    expect(parsed(draw(TEXT)).textContent).toContain(TEXT);
    expect(parsed(draw(`${TEXT} ${NAME}`)).textContent).toContain(`${TEXT} invoice[U+202E]txt.exe`);
  });
});

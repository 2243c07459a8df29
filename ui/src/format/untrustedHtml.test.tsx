import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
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
// a style element, a form that sends what is typed, the chat input's id,
// event attributes, and a name whose direction override reorders it.
const COVER = '<div class="hostile" style="position:fixed;inset:0;z-index:2147483647;background:#c00">cover</div>';
// The page's own window-covering classes, named by a page instead of a style.
const CHROME = '<div class="hostile menu-modal-backdrop app-notice dialog-overlay">chrome</div>';
const HOSTILE_LINES = [
  COVER,
  CHROME,
  "<style>body { display: none }</style>",
  '<form class="hostile" action="https://example.invalid/steal"><input class="hostile" name="q"><button class="hostile">Send</button></form>',
  '<div id="message-input" class="hostile">notes</div>',
  '<img class="hostile" src="x.png" onerror="alert(1)"> <a class="hostile" href="#top" onclick="alert(2)">link</a>',
  "invoice\u202Etxt.exe",
];
const HOSTILE = `# Notes\n\n${HOSTILE_LINES.join("\n\n")}\n`;
const NAME = "invoice\u202Etxt.exe";

// The page's style sheets, as the window has them, and the classes whose
// rules place an element on the window (position: fixed).
function cssFiles(dir: string): string[] {
  return readdirSync(join(SRC, dir)).flatMap((name: string) => {
    const path = dir ? `${dir}/${name}` : name;
    if (statSync(join(SRC, path)).isDirectory()) return cssFiles(path);
    return name.endsWith(".css") ? [path] : [];
  });
}
const WINDOW_PLACED = new Set<string>();
beforeAll(() => {
  for (const file of cssFiles("")) {
    const text = readFileSync(join(SRC, file), "utf-8");
    const sheet = document.createElement("style");
    sheet.textContent = text;
    document.head.appendChild(sheet);
    for (const m of text.replace(/\/\*[\s\S]*?\*\//g, "").matchAll(/([^{}]+)\{([^{}]*)\}/g))
      if (/(^|;)\s*position\s*:\s*fixed\b/.test(m[2]))
        for (const c of m[1].matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)) WINDOW_PLACED.add(c[1]);
  }
  expect(WINDOW_PLACED.has("menu-modal-backdrop")).toBe(true);
});

function harmless(root: ParentNode & Node, where: string) {
  const all = Array.from(root.querySelectorAll("*"));
  expect(
    all.filter((e) => e.classList.contains("hostile")).flatMap((e) => Array.from(e.classList).filter((c) => WINDOW_PLACED.has(c))),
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

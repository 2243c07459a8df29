import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installNativeMock, type NativeMock } from "../native/mock";
import { useAppStore } from "../store/appStore";
import { WikiPanel, wikiEditorModule } from "./WikiPanel";
import { flattenOutline, initialWikiState, useWikiStore } from "./wikiStore";
import { renderWikiPage } from "./render";

const PAGES = [
  { id: "concepts/Energy.md", title: "Energy", kind: "concept", has_unanchored_blocks: false },
  { id: "pages/notes/Intro.md", title: "Intro", kind: "page", has_unanchored_blocks: true },
  { id: "README.md", title: "Readme", kind: null, has_unanchored_blocks: false },
];
const TEXTS: Record<string, string> = {
  "concepts/Energy.md":
    "# Energy ^b-h1\n\n$$ E = mc^2 $$ ^b-eq\n\nSee [[Intro]] and ((b-intro1)) and [[Nowhere]].\n\n" +
    "```python\nprint(1)\n```\n\n[web](https://example.org/x) [rel](../pages/notes/Intro.md)\n",
  "pages/notes/Intro.md": "# Intro ^b-intro0\n\nFirst words. ^b-intro1\n",
};
const BLOCKS: Record<string, string> = { "b-intro1": "pages/notes/Intro.md", "b-eq": "concepts/Energy.md" };

let mock: NativeMock;
const STATS = { pages: 3, blocks: 12, dead_refs: 1, unanchored_pages: 2 };
const NO_FINDINGS = {
  dead_refs: [], orphans: [], duplicate_anchors: [], ambiguous_links: [], unanchored_pages: [], flagged_blocks: [], rejected_blocks: [],
};

function outline(page: string) {
  const ids = Object.entries(BLOCKS).filter(([, p]) => p === page).map(([id]) => id);
  return { children: ids.map((id) => ({ block: { id, page_id: page, kind: "paragraph", content: "" }, children: [] })) };
}

// The editor is loaded when the tab is first shown; these checks are about
// the panel once it is there.
beforeAll(() => wikiEditorModule.load());

beforeEach(() => {
  // These cases read pages; the editor tab has tests of its own.
  useWikiStore.setState({ ...initialWikiState, viewTab: "read" });
  useAppStore.setState({ rightPaneActiveTab: "wiki", workspaceCollapsedPane: "tabs", pendingBrowserUrl: null });
  mock = installNativeMock({
    wiki_root: () => "/home/u/wiki",
    wiki_stats: () => STATS,
    wiki_health: () => NO_FINDINGS,
    wiki_backlinks: () => [],
    wiki_list_pages: () => PAGES,
    wiki_read: ({ page }) => {
      if (!(String(page) in TEXTS)) throw `io error: ${page}`;
      return TEXTS[String(page)];
    },
    wiki_outline: ({ page }) => outline(String(page)),
    wiki_get_page: ({ page }) => ({ ...PAGES.find((p) => p.id === page), content_hash: "h" }),
    wiki_get_block: ({ id }) => {
      const page = BLOCKS[String(id)];
      if (!page) throw `block not found: ${id}`;
      return { id, page_id: page, kind: "paragraph", content: "" };
    },
  });
});

const readPanel = () => screen.getByTestId("wiki-read-panel");

async function started() {
  render(<WikiPanel />);
  await waitFor(() => expect(readPanel().textContent).toContain("Energy"));
}

describe("wiki panel", () => {
  it("loads the wiki, lists pages by group and opens the first page in the read tab", async () => {
    await started();
    expect(screen.getByTestId("wiki-root").textContent).toBe("/home/u/wiki");
    expect(screen.getByTestId("wiki-page-group-concept").textContent).toContain("Energy");
    // A page of no standard folder is listed too, in a group of its own.
    expect(screen.getByTestId("wiki-page-group-other").textContent).toContain("Readme");
    expect(screen.getByTestId("wiki-page-group-concept").textContent).not.toContain("Readme");
    expect(screen.getByTestId("wiki-view-tab-read").className).toBe("active");
    expect(readPanel().querySelector(".wiki-math .katex")).not.toBeNull();
    expect(readPanel().querySelector("pre code.language-python")).not.toBeNull();
    // Only the selected block's record is fetched, without its sub-tree.
    await waitFor(() => expect(mock.argsOf("wiki_get_block")).toEqual([{ id: "b-eq", includeSubtree: false }]));
    expect(mock.argsOf("wiki_read")).toEqual([{ page: "concepts/Energy.md" }]);
    expect(screen.getByTestId("wiki-stats").textContent).toBe("3 pages12 blocks1 dead refs2 unanchored pages");
    expect(screen.queryByTestId("wiki-error")).toBeNull();
  });

  it("explains unanchored pages once, at the foot of the page list, until hidden", async () => {
    localStorage.removeItem("tarnel.wiki.unanchoredNoteHidden");
    await started();
    const note = await screen.findByTestId("wiki-unanchored-note");
    expect(screen.getByTestId("wiki-page-list").contains(note)).toBe(true);
    expect(note.textContent).toContain("have no anchor (the \"^b-…\" id at a block's end): 2.");
    // No per-page marks, and the note adds no second "Dismiss".
    expect(screen.getByTestId("wiki-page-list").querySelector(".wiki-tree-warning")).toBeNull();
    expect(screen.queryAllByText("Dismiss")).toHaveLength(0);
    fireEvent.click(screen.getByTestId("wiki-unanchored-hide"));
    expect(screen.queryByTestId("wiki-unanchored-note")).toBeNull();
    // More such pages bring it back; a running scan keeps it out of the way.
    act(() => useWikiStore.setState({ stats: { ...STATS, unanchored_pages: 3 } }));
    expect(screen.getByTestId("wiki-unanchored-note")).toBeTruthy();
    act(() => useWikiStore.setState({ progress: { running: true, phase: "scan", done: 1, total: 9 } }));
    expect(screen.queryByTestId("wiki-unanchored-note")).toBeNull();
    expect(screen.getByTestId("wiki-index-progress").textContent).toContain("1 of 9 pages");
    // Before the walk has counted the pages, the banner says they are being looked for.
    act(() => useWikiStore.setState({ progress: { running: true, phase: "scan", done: 0, total: 0 } }));
    expect(screen.getByTestId("wiki-index-progress").textContent).toContain("Looking for pages to index");
    act(() => useWikiStore.setState({ progress: null, stats: { ...STATS, unanchored_pages: 0 } }));
    expect(screen.queryByTestId("wiki-unanchored-note")).toBeNull();
    localStorage.removeItem("tarnel.wiki.unanchoredNoteHidden");
  });

  it("expands folders on the page's path when a page opens from the tree", async () => {
    await started();
    fireEvent.click(screen.getByTestId("wiki-folder-pages/notes"));
    fireEvent.click(screen.getByTestId("wiki-page-pages/notes/Intro.md"));
    await waitFor(() => expect(readPanel().textContent).toContain("First words."));
    expect(screen.getByTestId("wiki-page-pages/notes/Intro.md").className).toContain("active");
  });

  it("follows a page link, a block reference and a relative link; reports ones that lead nowhere", async () => {
    await started();
    fireEvent.click(readPanel().querySelector(".wiki-page-link")!);
    await waitFor(() => expect(readPanel().textContent).toContain("First words."));

    act(() => useWikiStore.setState({ outline: null, openPage: "concepts/Energy.md" }));
    await waitFor(() => expect(readPanel().textContent).toContain("Energy"));
    fireEvent.click(readPanel().querySelector(".wiki-block-ref")!);
    await waitFor(() => expect(useWikiStore.getState().openPage).toBe("pages/notes/Intro.md"));
    expect(mock.argsOf("wiki_get_block")).toContainEqual({ id: "b-intro1", includeSubtree: false });
    expect(useWikiStore.getState().selectedBlock).toBe("b-intro1");

    act(() => useWikiStore.setState({ outline: null, openPage: "concepts/Energy.md" }));
    await waitFor(() => expect(readPanel().textContent).toContain("Energy"));
    const links = readPanel().querySelectorAll(".wiki-page-link");
    fireEvent.click(links[links.length - 1]);
    await waitFor(() => expect(screen.getByTestId("wiki-error").textContent).toContain("Page not found: Nowhere"));

    const rel = [...readPanel().querySelectorAll("a")].find((a) => a.textContent === "rel")!;
    fireEvent.click(rel);
    await waitFor(() => expect(useWikiStore.getState().openPage).toBe("pages/notes/Intro.md"));
  });

  it("shows a block reference to a missing block as an error", async () => {
    TEXTS["concepts/Energy.md"] += "\nGone ((b-gone))\n";
    try {
      await started();
      fireEvent.click(readPanel().querySelectorAll(".wiki-block-ref")[1]);
      await waitFor(() =>
        expect(screen.getByTestId("wiki-error").textContent).toContain("Cannot open graph node: b-gone"),
      );
      fireEvent.click(screen.getByText("Dismiss"));
      expect(screen.queryByTestId("wiki-error")).toBeNull();
    } finally {
      TEXTS["concepts/Energy.md"] = TEXTS["concepts/Energy.md"].replace("\nGone ((b-gone))\n", "");
    }
  });

  it("opens web links in the browser tab", async () => {
    await started();
    const web = readPanel().querySelector<HTMLAnchorElement>("a.wiki-external-link")!;
    fireEvent.click(web);
    const app = useAppStore.getState();
    expect(app.pendingBrowserUrl).toBe("https://example.org/x");
    expect(app.rightPaneActiveTab).toBe("browser");
    expect(app.workspaceCollapsedPane).toBe("none");
  });

  it("shows load and open failures in the error banner", async () => {
    mock.fail("wiki_list_pages", "failed to open wiki index: disk");
    render(<WikiPanel />);
    await waitFor(() =>
      expect(screen.getByTestId("wiki-error").textContent).toBe("Failed to load wiki: failed to open wiki index: diskDismiss"),
    );
    expect(screen.getByText("Select or create a page.")).toBeTruthy();

    mock.handle("wiki_list_pages", () => PAGES);
    mock.fail("wiki_outline", "sqlite error: busy");
    act(() => useWikiStore.setState({ error: null }));
    fireEvent.click(screen.getByTestId("wiki-page-tree-refresh-button"));
    await waitFor(() =>
      expect(screen.getByTestId("wiki-error").textContent).toBe("Failed to open page: sqlite error: busyDismiss"),
    );
  });

  it("shows statistics and the collapsed page list", async () => {
    mock.handle("wiki_stats", () => ({ pages: 4, blocks: 12, dead_refs: 0, unanchored_pages: 2 }));
    await started();
    expect(screen.getByTestId("wiki-stats").textContent).toBe("4 pages12 blocks0 dead refs2 unanchored pages");
    fireEvent.click(screen.getByTestId("wiki-page-tree-toggle"));
    expect(screen.queryByTestId("wiki-page-group-concept")).toBeNull();
    expect(screen.getByTitle("Intro")).toBeTruthy();
  });

  it("lists every page outside the standard folders by its own folders", async () => {
    const docs = Array.from({ length: 30 }, (_, i) => ({ id: `docs/guide/p${i}.md`, title: `Guide ${i}`, kind: null, has_unanchored_blocks: false }));
    mock.handle("wiki_list_pages", () => [...PAGES, ...docs, { id: "notes.md", title: "Loose notes", kind: null, has_unanchored_blocks: false }]);
    await started();
    const other = screen.getByTestId("wiki-page-group-other");
    expect(other.textContent).toContain("Other folders");
    expect(other.textContent).toContain("Readme");
    expect(other.textContent).toContain("Loose notes");
    fireEvent.click(screen.getByTestId("wiki-folder-docs"));
    fireEvent.click(screen.getByTestId("wiki-folder-docs/guide"));
    for (const d of docs) expect(screen.getByTestId(`wiki-page-${d.id}`).textContent).toBe(d.title);
  });

  it("shows a re-index's progress even when its first look comes before the re-index starts", async () => {
    let finish: (v: unknown) => void = () => {};
    let asked = false;
    let looks = 0;
    mock.handle("wiki_index_progress", () => {
      if (asked) looks++;
      // The native side has not started yet at the first look after the ask.
      return looks >= 2 ? { running: true, phase: "reindex", done: 3, total: 10 } : { running: false, phase: "", done: 0, total: 0 };
    });
    mock.handle("wiki_reindex", () => {
      asked = true;
      return new Promise((r) => (finish = r));
    });
    await started();
    // The start-up look is over before the re-index is asked for.
    await waitFor(() => expect(mock.argsOf("wiki_index_progress").length).toBeGreaterThan(0));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 50));
    });
    let done: Promise<void> = Promise.resolve();
    act(() => {
      done = useWikiStore.getState().reindex(true, []);
    });
    await waitFor(() => expect(screen.getByTestId("wiki-index-progress").textContent).toContain("Re-indexing: 3 of 10 pages"), {
      timeout: 10000,
    });
    mock.handle("wiki_index_progress", () => ({ running: false, phase: "", done: 0, total: 0 }));
    await act(async () => {
      finish({ scanned: 10, updated: 10, deleted: 0, blocks: 40 });
      await done;
    });
    await waitFor(() => expect(screen.queryByTestId("wiki-index-progress")).toBeNull(), { timeout: 10000 });
  });

  it("draws a large page from the top in steps, to the whole render's HTML", async () => {
    const big = Array.from({ length: 400 }, (_, i) => `## Part ${i}\n\nWords of part ${i}, **bold** and [a link](https://x.org/${i}).`).join("\n\n");
    mock.handle("wiki_read", ({ page }) => (page === "pages/big.md" ? big : TEXTS[String(page)] ?? ""));
    await started();
    await act(async () => {
      await useWikiStore.getState().openPageNow("pages/big.md");
    });
    const panel = readPanel();
    // The top is there at once, the end not yet: one step is all a frame draws.
    expect(panel.textContent).toContain("Part 0");
    expect(panel.textContent).not.toContain("Part 399");
    await waitFor(() => expect(panel.textContent).toContain("Words of part 399"), { timeout: 60000 });
    expect(panel.innerHTML).toBe(renderWikiPage(big));
  }, 120000);

  it("adds the rest of a page too large to show whole piece by piece, all of it", async () => {
    const big = "# Big\n\n" + Array.from({ length: 60000 }, (_, i) => `第${i}行 line ${i}`).join("\n\n") + "\n";
    mock.handle("wiki_read", ({ page }) => (page === "pages/big.md" ? big : TEXTS[String(page)] ?? ""));
    await started();
    await act(async () => {
      await useWikiStore.getState().openPageNow("pages/big.md");
      useWikiStore.getState().setViewTab("read");
    });
    const panel = await screen.findByTestId("wiki-read-panel");
    await waitFor(() => expect(panel.textContent).toContain("Page too large to show whole"), { timeout: 60000 });
    await waitFor(() => expect(panel.textContent).toContain("第59999行 line 59999"), { timeout: 60000 });
    const rest = Array.from(panel.querySelectorAll("pre.wiki-render-rest"));
    expect(rest.length).toBeGreaterThan(1);
    // Every line once, in order, none cut between pieces.
    const lines = rest.map((p) => p.textContent).join("").split("\n").filter((l) => l);
    const first = Number(/第(\d+)行/.exec(lines[0])![1]);
    expect(lines).toEqual(Array.from({ length: 60000 - first }, (_, k) => `第${first + k}行 line ${first + k}`));
    // The editor's read-only view of it likewise, whole.
    act(() => useWikiStore.getState().setViewTab("editor"));
    const view = await screen.findByTestId("wiki-editor-too-large");
    await waitFor(() => expect(view.textContent).toContain("第59999行 line 59999"), { timeout: 60000 });
    const pieces = Array.from(view.querySelectorAll("pre"));
    expect(pieces.length).toBeGreaterThan(1);
    expect(pieces.map((p) => p.textContent).join("")).toBe(big);
  }, 120000);

  it("shows a page too deep or too large for the editor as read-only text and never saves it", async () => {
    const deep = "- ".repeat(10000) + "deepest words\n";
    mock.handle("wiki_read", ({ page }) => (page === "pages/deep.md" ? deep : TEXTS[String(page)] ?? ""));
    mock.handle("wiki_write", () => {
      throw "must not be written";
    });
    await started();
    await act(async () => {
      await useWikiStore.getState().openPageNow("pages/deep.md");
      useWikiStore.getState().setViewTab("editor");
    });
    const view = await screen.findByTestId("wiki-editor-too-large");
    expect(view.textContent).toContain("Page too large or too deeply nested to edit here");
    await waitFor(() => expect(view.querySelector("pre")?.textContent).toBe(deep));
    expect(screen.queryByTestId("wiki-block-editor")).toBeNull();
    let saved = true;
    await act(async () => {
      saved = await useWikiStore.getState().save([]);
    });
    expect(saved).toBe(false);
    expect(mock.argsOf("wiki_write")).toEqual([]);
    // Nor is its outline asked for: for a page of 20 MB it is a reply of
    // 100 MB that the window would have to take in.
    expect(mock.argsOf("wiki_outline")).not.toContainEqual({ page: "pages/deep.md" });
    // A page within the bounds opens in the editor again, with its outline.
    await act(async () => {
      await useWikiStore.getState().openPageNow("pages/notes/Intro.md");
    });
    expect(useWikiStore.getState().tooLarge).toBe(false);
    expect(mock.argsOf("wiki_outline")).toContainEqual({ page: "pages/notes/Intro.md" });
    expect(flattenOutline(useWikiStore.getState().outline).length).toBeGreaterThan(0);
  });
});

import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { installNativeMock, type NativeMock } from "../native/mock";
import { WikiPanel } from "./WikiPanel";
import { WikiDialogView } from "./WikiEditor";
import { initialWikiState, useWikiStore } from "./wikiStore";

const PAGES = [
  { id: "concepts/Energy.md", title: "Energy", kind: "concept" },
  { id: "pages/Intro.md", title: "Intro", kind: "page" },
];
const TEXTS: Record<string, string> = {
  "concepts/Energy.md": "# Energy ^b-h1\n\nSee ((b-intro1)). ^b-e2\n",
  "pages/Intro.md": "# Intro ^b-intro0\n\nFirst words. ^b-intro1\n",
};
const BLOCKS: Record<string, string> = { "b-h1": "concepts/Energy.md", "b-e2": "concepts/Energy.md", "b-intro0": "pages/Intro.md", "b-intro1": "pages/Intro.md" };
const block = (id: string) => ({ id, page_id: BLOCKS[id], kind: "paragraph", content: `content of ${id}`, src_line: 3, refs: [], properties: [["status", "done"]] });
const HEALTH = {
  dead_refs: [{ src_block_id: "b-e2", src_page: "concepts/Energy.md", src_line: 3, target: "missing", kind: "page_link", raw_text: "[[missing]]" }],
  orphans: [block("b-h1")],
  duplicate_anchors: [{ id: "b-dup00001", locations: [{ page: "a.md", line: 1 }, { page: "b.md", line: 2 }] }],
  ambiguous_links: [],
  unanchored_pages: [{ id: "pages/loose.md", title: "Loose" }],
  flagged_blocks: [],
  rejected_blocks: [],
};
const hit = (id: string) => ({ block: block(id), page_title: "Intro", page_kind: "page", verification: "flagged", review_risk: true, parent_heading: "Intro", src_line: 3, props_count: 1, refs_count: 0, score: -1, highlights: [] });

let mock: NativeMock;

beforeEach(() => {
  // These views are checked on the reading view; the editor has its own tests.
  useWikiStore.setState({ ...initialWikiState, viewTab: "read" });
  mock = installNativeMock({
    wiki_root: () => "/w",
    wiki_list_pages: () => PAGES,
    wiki_stats: () => ({ pages: 2, blocks: 4, dead_refs: 1, unanchored_pages: 1 }),
    wiki_health: () => HEALTH,
    wiki_read: ({ page }) => TEXTS[String(page)],
    wiki_outline: ({ page }) => ({
      children: Object.keys(BLOCKS).filter((id) => BLOCKS[id] === page).map((id) => ({ block: block(id), children: [] })),
    }),
    wiki_get_page: ({ page }) => ({ ...PAGES.find((p) => p.id === page), content_hash: "h" }),
    wiki_list_attachments: ({ page }) =>
      page === "concepts/Energy.md"
        ? [
            { name: "used.png", relative_path: "Energy.assets/used.png", size_bytes: 2049, referenced: true },
            { name: "old.png", relative_path: "Energy.assets/old.png", size_bytes: 1, referenced: false },
            { name: "empty.txt", relative_path: "Energy.assets/empty.txt", size_bytes: 0, referenced: false },
          ]
        : [],
    wiki_get_block: ({ id }) => block(String(id)),
    wiki_backlinks: ({ target }) =>
      target === "b-intro1" ? [{ src_block: block("b-e2"), page_title: "Energy", kind: "block_ref", raw_text: "((b-intro1))" }] : [],
    wiki_search_unified: ({ query }) => {
      const q = query as { limit: number };
      return { pages: [], blocks: Array.from({ length: Math.min(q.limit, 120) }, (_, i) => ({ ...hit("b-intro1"), block: { ...block("b-intro1"), id: `b-hit${i}`, page_id: "pages/Intro.md" } })) };
    },
    wiki_graph: () => ({
      nodes: [
        { id: "concepts/Energy.md", label: "Energy", kind: "concept", verification: "unreviewed", review_risk: false },
        { id: "pages/Intro.md", label: "Intro", kind: "page", verification: "approved", review_risk: false },
      ],
      edges: [{ source: "concepts/Energy.md", target: "pages/Intro.md", kind: "page_link", raw_text: "[[Intro]]", src_block_id: "b-e2", src_page: "concepts/Energy.md", src_line: 3 }],
    }),
  });
});

async function started() {
  render(<WikiPanel />);
  await waitFor(() => expect(screen.getByTestId("wiki-read-panel").textContent).toContain("Energy"));
}

describe("wiki views", () => {
  it("searches with filters, loads more and opens a block hit with the block selected", async () => {
    await started();
    const input = screen.getByTestId("wiki-search-input");
    fireEvent.change(input, { target: { value: "kind:heading tag:alpha first words" } });
    // The Enter that confirms an input method's composition does not search yet.
    fireEvent.keyDown(input, { key: "Enter", isComposing: true });
    fireEvent.keyDown(input, { key: "Enter", keyCode: 229 });
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(mock.argsOf("wiki_search_unified")).toEqual([]);
    fireEvent.click(screen.getByTestId("wiki-search-button"));
    await waitFor(() => expect(screen.getAllByTestId("wiki-search-block-result")).toHaveLength(100));
    expect(mock.argsOf("wiki_search_unified")[0]).toEqual({
      query: { fts: "first words", limit: 100, include_pages: false, include_blocks: true, kind: "heading", tags: ["alpha"] },
    });
    const first = screen.getAllByTestId("wiki-search-block-result")[0];
    expect(first.textContent).toContain("flagged");
    expect(first.textContent).toContain("under Intro / line 3 / 1 props");
    const more = screen.getByTestId("wiki-search-load-more");
    expect(more.textContent).toBe("Load more results (next 150)");
    fireEvent.click(more);
    await waitFor(() => expect(screen.getAllByTestId("wiki-search-block-result")).toHaveLength(120));
    expect((mock.argsOf("wiki_search_unified")[1].query as { limit: number }).limit).toBe(150);
    expect(screen.queryByTestId("wiki-search-load-more")).toBeNull();

    fireEvent.click(screen.getAllByTestId("wiki-search-block-result")[5]);
    await waitFor(() => expect(useWikiStore.getState().openPage).toBe("pages/Intro.md"));
    await waitFor(() => expect(useWikiStore.getState().selectedBlock).toBe("b-hit5"));
    expect(screen.queryByTestId("wiki-search-results")).toBeNull();

    // A blank box closes the results without a request.
    fireEvent.change(input, { target: { value: "   " } });
    fireEvent.click(screen.getByTestId("wiki-search-button"));
    expect(mock.argsOf("wiki_search_unified")).toHaveLength(2);
  });

  it("shows the selected block's backlinks and record, and the health findings", async () => {
    await started();
    useWikiStore.getState().selectBlock("b-intro1");
    const back = await screen.findByTestId("wiki-backlink");
    expect(back.textContent).toBe("Energy((b-intro1))");
    const record = screen.getByTestId("wiki-block-record");
    await waitFor(() => expect(record.textContent).toContain("b-intro1"));
    expect(record.textContent).toContain("status");
    fireEvent.click(back);
    await waitFor(() => expect(useWikiStore.getState().openPage).toBe("concepts/Energy.md"));
    await waitFor(() => expect(useWikiStore.getState().selectedBlock).toBe("b-e2"));

    const health = screen.getByTestId("wiki-health-panel");
    expect(within(health).getByTestId("wiki-health-count-deadRefs").textContent).toBe("Dead refs1");
    expect(within(health).getByTestId("wiki-health-count-orphans").textContent).toBe("Orphans1");
    expect(within(health).getByTestId("wiki-health-dead-ref").textContent).toContain("missingconcepts/Energy.md:3");
    expect(within(health).getByTestId("wiki-health-duplicate").textContent).toBe("b-dup00001a.md:1, b.md:2Fix duplicates");
    expect(within(health).getByTestId("wiki-health-unanchored").textContent).toBe("Loosepages/loose.md");
    // "Search" on a dead reference searches for its target.
    fireEvent.click(within(within(health).getByTestId("wiki-health-dead-ref")).getByText("Search"));
    await waitFor(() => expect(mock.argsOf("wiki_search_unified")).toHaveLength(1));
    expect(mock.argsOf("wiki_search_unified")[0].query).toEqual({ fts: "missing", limit: 20, include_pages: true, include_blocks: true });
  });

  it("repairs from the health panel: rewrite a dead reference, resolve an ambiguous link, fix anchors", async () => {
    mock.handle("wiki_health", () => ({
      ...HEALTH,
      ambiguous_links: [{ src_block_id: "b-e2", src_page: "concepts/Energy.md", src_line: 3, target: "Intro", candidates: ["pages/Intro.md", "notes/Intro.md"] }],
    }));
    mock.handle("wiki_rewrite_ref", () => 1);
    mock.handle("wiki_assign_anchors", () => []);
    await started();
    const health = screen.getByTestId("wiki-health-panel");
    await waitFor(() => expect(within(health).getByTestId("wiki-health-resolve")).toBeTruthy());

    fireEvent.click(within(health).getByTestId("wiki-health-rewrite"));
    const input = (await screen.findByTestId("wiki-dialog-input")) as HTMLInputElement;
    expect(screen.getByTestId("wiki-dialog").textContent).toContain("Current target: missing");
    expect(input.value).toBe("");
    fireEvent.change(input, { target: { value: "pages/Intro.md" } });
    fireEvent.click(screen.getByTestId("wiki-dialog-confirm"));
    await waitFor(() => expect(mock.argsOf("wiki_rewrite_ref")).toEqual([{ from: "missing", to: "pages/Intro.md" }]));
    expect((await screen.findByTestId("wiki-notice")).textContent).toContain("Rewrote 1 refs from missing to pages/Intro.md.");

    fireEvent.click(within(health).getByTestId("wiki-health-resolve"));
    expect(((await screen.findByTestId("wiki-dialog-input")) as HTMLInputElement).value).toBe("pages/Intro.md");
    fireEvent.click(screen.getByTestId("wiki-dialog-cancel"));
    await waitFor(() => expect(screen.queryByTestId("wiki-dialog")).toBeNull());
    expect(mock.argsOf("wiki_rewrite_ref")).toHaveLength(1);

    const fix = within(health).getByTestId("wiki-health-fix-anchors") as HTMLButtonElement;
    expect(fix.disabled).toBe(false);
    fireEvent.click(fix);
    await waitFor(() => expect(mock.argsOf("wiki_assign_anchors")).toEqual([{ page: "pages/loose.md" }]));
  });

  it("fixes duplicate anchors one by one or all at once", async () => {
    const dup = (id: string) => ({ id, locations: [{ page: "a.md", line: 1 }, { page: "b.md", line: 2 }] });
    let duplicates = [dup("b-dup00001"), dup("b-dup00002"), dup("b-dup00003")];
    mock.handle("wiki_health", () => ({ ...HEALTH, duplicate_anchors: duplicates }));
    mock.handle("wiki_fix_duplicate_anchor", ({ anchor }) => {
      if (anchor === "b-bad") throw "duplicate anchor not found: b-bad";
      return { anchor, changed: anchor === "b-dup00002" ? 2 : 1, new_ids: [] };
    });
    await started();
    const health = screen.getByTestId("wiki-health-panel");
    await waitFor(() => expect(within(health).getAllByTestId("wiki-health-duplicate")).toHaveLength(3));

    fireEvent.click(within(within(health).getAllByTestId("wiki-health-duplicate")[1]).getByTestId("wiki-health-fix-duplicate"));
    expect((await screen.findByTestId("wiki-notice")).textContent).toContain("Fixed 2 duplicate anchors for b-dup00002.");
    expect(mock.argsOf("wiki_fix_duplicate_anchor")).toEqual([{ anchor: "b-dup00002" }]);

    fireEvent.click(within(health).getByTestId("wiki-health-fix-dup-ids"));
    await waitFor(() => expect(screen.getByTestId("wiki-dialog-title").textContent).toBe("Fix duplicate block IDs"));
    expect(screen.getByTestId("wiki-dialog").textContent).toContain("3 duplicate IDs will be processed.");
    fireEvent.click(screen.getByTestId("wiki-dialog-confirm"));
    await waitFor(() => expect(screen.getByTestId("wiki-notice").textContent).toContain("Fixed 4 duplicate anchor locations."));
    expect(mock.argsOf("wiki_fix_duplicate_anchor").slice(1).map((a) => a.anchor)).toEqual(["b-dup00001", "b-dup00002", "b-dup00003"]);

    // The first failing repair ends the run.
    duplicates = [dup("b-bad"), dup("b-dup00001")];
    fireEvent.click(within(health).getByText("Refresh"));
    await waitFor(() => expect(within(health).getAllByTestId("wiki-health-duplicate")).toHaveLength(2));
    fireEvent.click(within(health).getByTestId("wiki-health-fix-dup-ids"));
    fireEvent.click(await screen.findByTestId("wiki-dialog-confirm"));
    await waitFor(() =>
      expect(screen.getByTestId("wiki-error").textContent).toContain("Fix duplicate anchors failed: duplicate anchor not found: b-bad"),
    );
    expect(mock.argsOf("wiki_fix_duplicate_anchor")).toHaveLength(5);

    duplicates = [];
    fireEvent.click(within(health).getByText("Refresh"));
    await waitFor(() => expect((within(health).getByTestId("wiki-health-fix-dup-ids") as HTMLButtonElement).disabled).toBe(true));
  });

  it("draws the graph and opens a node's page on double click", async () => {
    await started();
    fireEvent.click(screen.getByTestId("wiki-view-tab-graph"));
    await waitFor(() => expect(screen.getAllByTestId("wiki-graph-node")).toHaveLength(2));
    expect(screen.getByTestId("wiki-graph-panel").textContent).toContain("2 nodes / 1 refs");
    fireEvent.click(screen.getByTestId("wiki-graph-edge-row"));
    expect(screen.getByTestId("wiki-graph-selected-edge").textContent).toContain("[[Intro]]");
    const intro = screen.getAllByTestId("wiki-graph-node").find((n) => n.getAttribute("data-id") === "pages/Intro.md")!;
    fireEvent.doubleClick(intro);
    await waitFor(() => expect(useWikiStore.getState().openPage).toBe("pages/Intro.md"));
  });

  it("lists the open page's attachments with their use and size", async () => {
    await started();
    const rows = await screen.findAllByTestId("wiki-attachment");
    const shown = (r: HTMLElement) => `${r.querySelector(".wiki-ellipsis")?.textContent}${r.querySelector(".wiki-side-sub")?.textContent}`;
    expect(rows.map(shown)).toEqual(["used.png3 KB", "old.png1 KB", "empty.txt0 KB"]);
    expect(rows[0].querySelector(".wiki-dot.ok")).not.toBeNull();
    expect(rows[1].querySelector(".wiki-dot.unused")).not.toBeNull();
    // A referenced attachment cannot be deleted; "Delete unused" shows while any is unused.
    expect(within(rows[0]).getByTestId("wiki-attachment-delete")).toHaveProperty("disabled", true);
    expect(within(rows[1]).getByTestId("wiki-attachment-delete")).toHaveProperty("disabled", false);
    expect(screen.getByTestId("wiki-attachments-delete-unused")).toBeTruthy();
    fireEvent.click(within(screen.getByTestId("wiki-attachments")).getByText("Refresh"));
    await waitFor(() => expect(mock.argsOf("wiki_list_attachments")).toHaveLength(2));
  });
});

describe("the wiki dialog and the keyboard", () => {
  it.each([
    ["a confirmation", { kind: "confirm", title: "Delete page", danger: true }, "wiki-dialog-cancel", false],
    ["a question", { kind: "input", title: "New page" }, "wiki-dialog-input", null],
    ["a long question", { kind: "input", multiline: true, title: "Ask" }, "wiki-dialog-input", null],
  ] as const)("%s takes the focus on its first control, keeps Tab inside and answers Escape as Cancel, once", (_name, dialog, first, cancelled) => {
    const resolve = vi.fn();
    useWikiStore.setState({ dialog: { ...dialog, resolve }, dialogInput: "" });
    render(
      <>
        <button data-testid="outside">outside</button>
        <WikiDialogView />
      </>,
    );
    expect(document.activeElement).toBe(screen.getByTestId(first));
    // Shift+Tab from the first control wraps to the last one inside the dialog, not out of it.
    fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey: true });
    expect(screen.getByTestId("wiki-dialog").contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(resolve.mock.calls).toEqual([[cancelled]]);
    expect(screen.queryByTestId("wiki-dialog")).toBeNull();
  });
});

import { beforeEach, describe, expect, it } from "vitest";
import { installNativeMock, type NativeMock } from "../native/mock";
import { initialWikiState, normalisePagePath, useWikiStore } from "./wikiStore";

let files: Record<string, string>;
let hashes: Record<string, string>;
let mock: NativeMock;

beforeEach(() => {
  files = { "pages/a.md": "---\ntitle: A\n---\n\n# A ^b-aaaaaaaa\n\nold text ^b-pppppppp\n" };
  hashes = { "pages/a.md": "h1" };
  useWikiStore.setState({ ...initialWikiState });
  mock = installNativeMock({
    wiki_root: () => "/w",
    wiki_list_pages: () => Object.keys(files).map((id) => ({ id, title: id, kind: "page" })),
    wiki_read: ({ page }) => files[String(page)],
    wiki_outline: () => ({ children: [] }),
    wiki_get_page: ({ page }) => ({ id: page, content_hash: hashes[String(page)] }),
    wiki_write: ({ page, content }) => {
      files[String(page)] = String(content);
      hashes[String(page)] = `h${Math.random()}`;
      return null;
    },
    wiki_assign_anchors: () => [],
    wiki_list_attachments: () => [],
  });
});

async function openA() {
  await useWikiStore.getState().openPageNow("pages/a.md");
  const s = useWikiStore.getState();
  expect(s.openPage).toBe("pages/a.md");
  return s.docBlocks;
}

// Answers the next dialog as soon as it shows.
function answerNext(answer: string | boolean | null) {
  const unsub = useWikiStore.subscribe((s) => {
    if (s.dialog) {
      unsub();
      queueMicrotask(() => useWikiStore.getState().answerDialog(answer));
    }
  });
}

// Answers the next dialog and gives back its message.
function messageThenAnswer(answer: string | boolean | null): Promise<string> {
  return new Promise((resolve) => {
    const unsub = useWikiStore.subscribe((s) => {
      if (!s.dialog) return;
      unsub();
      resolve(s.dialog.message ?? "");
      queueMicrotask(() => useWikiStore.getState().answerDialog(answer));
    });
  });
}

describe("wiki page flows", () => {
  it("tracks unsaved changes against the loaded page", async () => {
    const blocks = await openA();
    const store = useWikiStore.getState();
    store.onDocumentChange(blocks); // the editor's first change after a load
    expect(useWikiStore.getState().dirty).toBe(false);
    const edited = blocks.map((b) => (b.id === "b-pppppppp" ? { ...b, content: "new text" } : b));
    store.onDocumentChange(edited);
    expect(useWikiStore.getState().dirty).toBe(true);
    store.onDocumentChange(blocks); // undone
    expect(useWikiStore.getState().dirty).toBe(false);
  });

  it("asks before reloading the open page or opening another one with unsaved changes", async () => {
    const blocks = await openA();
    useWikiStore.getState().onDocumentChange(blocks);
    useWikiStore.getState().onDocumentChange([...blocks, { type: "paragraph", content: "more" }]);
    answerNext(false);
    expect(await useWikiStore.getState().guardedOpen("pages/a.md")).toBe(false);
    expect(useWikiStore.getState().dirty).toBe(true);
    expect(mock.argsOf("wiki_read")).toHaveLength(1);
    answerNext(true);
    expect(await useWikiStore.getState().guardedOpen("pages/a.md")).toBe(true);
    expect(useWikiStore.getState().dirty).toBe(false);
  });

  it("saves the document with its front matter and the hash it was loaded with", async () => {
    const blocks = await openA();
    const edited = [...blocks, { type: "paragraph", content: "added <x> 中文" }];
    expect(await useWikiStore.getState().save(edited)).toBe(true);
    expect(files["pages/a.md"]).toBe("---\ntitle: A\n---\n\n# A ^b-aaaaaaaa\n\nold text ^b-pppppppp\n\nadded \\<x> 中文\n");
    expect(mock.argsOf("wiki_write")[0]).toMatchObject({ expectedHash: "h1" });
    expect(mock.argsOf("wiki_assign_anchors")).toEqual([{ page: "pages/a.md" }]);
  });

  it("asks before overwriting a change made outside the editor", async () => {
    const blocks = await openA();
    hashes["pages/a.md"] = "changed-outside";
    answerNext(false);
    expect(await useWikiStore.getState().save(blocks)).toBe(false);
    expect(mock.argsOf("wiki_write")).toEqual([]);
    expect(useWikiStore.getState().dialog).toBeNull();
    answerNext(true);
    expect(await useWikiStore.getState().save(blocks)).toBe(true);
    expect(mock.argsOf("wiki_write")[0]).toMatchObject({ expectedHash: "changed-outside" });
  });

  it("counts a page's incoming references once over its three names before deleting it", async () => {
    await openA();
    const ref = (id: string, raw: string) => ({ src_block: { id }, page_title: "", kind: "page_link", raw_text: raw });
    mock.handle("wiki_backlinks", ({ target }) =>
      ({
        "pages/a.md": [ref("b-1", "[[pages/a.md]]")],
        "pages/a": [ref("b-1", "[[pages/a.md]]"), ref("b-2", "[[pages/a]]")],
        a: [ref("b-3", "[[a]]"), ref("b-2", "[[pages/a]]")],
      })[String(target)] ?? [],
    );
    const first = messageThenAnswer(false);
    await useWikiStore.getState().deletePage();
    expect(await first).toBe(
      "Delete wiki page and its local assets?\n\npages/a.md\n\nIncoming refs: 3\nDeleting will leave dead refs until rewritten.",
    );
    expect(mock.argsOf("wiki_backlinks").map((a) => a.target)).toEqual(["pages/a.md", "pages/a", "a"]);
    expect(mock.argsOf("wiki_delete_page")).toHaveLength(0);
    mock.fail("wiki_backlinks", "index gone"); // a failed query counts as none
    mock.handle("wiki_delete_page", () => null);
    mock.handle("wiki_health", () => ({ unanchored_pages: [] }));
    const shown = messageThenAnswer(true);
    await useWikiStore.getState().deletePage();
    expect(await shown).toBe("Delete wiki page and its local assets?\n\npages/a.md\n\nIncoming refs: 0");
    expect(mock.argsOf("wiki_delete_page")).toEqual([{ page: "pages/a.md" }]);
    expect(mock.commands()).toContain("wiki_health");
  });

  it("shows the incoming count with the dead-reference warning", async () => {
    await openA();
    mock.handle("wiki_backlinks", ({ target }) =>
      target === "a" ? [{ src_block: { id: "b-1" }, raw_text: "[[a]]" }, { src_block: { id: "b-2" }, raw_text: "[[a]]" }] : [],
    );
    const asked = messageThenAnswer(false);
    await useWikiStore.getState().deletePage();
    expect(await asked).toBe(
      "Delete wiki page and its local assets?\n\npages/a.md\n\nIncoming refs: 2\nDeleting will leave dead refs until rewritten.",
    );
  });

  it("rewrites a reference to the typed target and reloads health, list and page", async () => {
    await openA();
    mock.handle("wiki_health", () => ({ unanchored_pages: [] }));
    mock.handle("wiki_rewrite_ref", () => 2);
    const reads = mock.argsOf("wiki_read").length;
    answerNext("  pages/b.md  ");
    await useWikiStore.getState().rewriteRef("missing <x>", "");
    expect(mock.argsOf("wiki_rewrite_ref")).toEqual([{ from: "missing <x>", to: "pages/b.md" }]);
    expect(useWikiStore.getState().notice).toBe("Rewrote 2 refs from missing <x> to pages/b.md.");
    expect(mock.commands()).toContain("wiki_health");
    expect(mock.argsOf("wiki_read").length).toBe(reads + 1);
    expect(useWikiStore.getState().busy).toBe(false);
  });

  it.each([
    ["a cancelled question", null],
    ["a blank answer", "   "],
    ["the same target", "b-old"],
  ])("leaves references alone on %s", async (_, answer) => {
    await openA();
    answerNext(answer);
    await useWikiStore.getState().rewriteRef("b-old", "b-old");
    expect(mock.argsOf("wiki_rewrite_ref")).toHaveLength(0);
  });

  it("asks about unsaved changes before a repair and reports a failed rewrite", async () => {
    const blocks = await openA();
    useWikiStore.getState().onDocumentChange(blocks);
    useWikiStore.getState().onDocumentChange([...blocks, { type: "paragraph", content: "more" }]);
    answerNext(false);
    await useWikiStore.getState().rewriteRef("x", "y");
    expect(useWikiStore.getState().dialog).toBeNull();
    expect(mock.argsOf("wiki_rewrite_ref")).toHaveLength(0);
    expect(useWikiStore.getState().dirty).toBe(true);

    mock.fail("wiki_rewrite_ref", "database is locked");
    answerNext(true); // discard
    const asked = useWikiStore.getState().rewriteRef("x", "y");
    await new Promise((r) => setTimeout(r, 0));
    expect(useWikiStore.getState().dialog?.title).toBe("Rewrite reference target to");
    expect(useWikiStore.getState().dialogInput).toBe("y");
    useWikiStore.getState().answerDialog("y2");
    await asked;
    expect(useWikiStore.getState().error).toBe("Rewrite ref failed: database is locked");
    expect(useWikiStore.getState().busy).toBe(false);
  });

  it("anchors every unanchored page of the health report", async () => {
    await openA();
    mock.handle("wiki_health", () => ({ unanchored_pages: [] }));
    await useWikiStore.getState().fixAnchors(); // nothing listed: nothing done
    expect(mock.argsOf("wiki_assign_anchors")).toHaveLength(0);

    useWikiStore.setState({ health: { unanchored_pages: [{ id: "pages/a.md" }, { id: "notes/日本.md" }] } as never });
    await useWikiStore.getState().fixAnchors();
    expect(mock.argsOf("wiki_assign_anchors").map((a) => a.page).sort()).toEqual(["notes/日本.md", "pages/a.md"]);
    expect(useWikiStore.getState().health?.unanchored_pages).toEqual([]);
    expect(useWikiStore.getState().error).toBeNull();

    useWikiStore.setState({ health: { unanchored_pages: [{ id: "pages/a.md" }] } as never });
    mock.fail("wiki_assign_anchors", "page changed on disk");
    await useWikiStore.getState().fixAnchors();
    expect(useWikiStore.getState().error).toBe("Assign anchors failed: page changed on disk");
    expect(useWikiStore.getState().busy).toBe(false);
  });

  it("normalises new page names", () => {
    expect(normalisePagePath("  My Topic ")).toBe("pages/my-topic.md");
    expect(normalisePagePath("Notes\\Deep Dive.md")).toBe("notes/deep-dive.md");
    expect(normalisePagePath("   ")).toBe("");
  });
});

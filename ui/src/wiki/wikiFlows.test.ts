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
    expect(files["pages/a.md"]).toBe("---\ntitle: A\n---\n\n# A ^b-aaaaaaaa\n\nold text ^b-pppppppp\n\nadded <x> 中文\n");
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

  it("normalises new page names", () => {
    expect(normalisePagePath("  My Topic ")).toBe("pages/my-topic.md");
    expect(normalisePagePath("Notes\\Deep Dive.md")).toBe("notes/deep-dive.md");
    expect(normalisePagePath("   ")).toBe("");
  });
});

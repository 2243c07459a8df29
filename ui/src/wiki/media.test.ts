import { beforeEach, describe, expect, it } from "vitest";
import { installNativeMock, type NativeMock } from "../native/mock";
import type { WikiAttachment } from "../native/wiki";
import { swapProperty } from "../test/globalState";
import {
  attachFile,
  buildMediaMap,
  deleteUnusedAttachments,
  importFile,
  isLocalImagePath,
  mapAddress,
  normaliseMediaPath,
  pageImagePaths,
  pickImageFile,
  referenceAttachment,
  renameAttachment,
  setEditorBridge,
  takeImage,
} from "./media";
import { initialWikiState, useWikiStore } from "./wikiStore";
import { documentToPage, pageToDocument } from "./convert";

const att = (relative_path: string, referenced = false, size_bytes = 1): WikiAttachment => ({
  name: relative_path.split("/").pop() ?? "",
  relative_path,
  size_bytes,
  referenced,
});

function answerNext(...answers: (string | boolean | null)[]) {
  const unsub = useWikiStore.subscribe((s, prev) => {
    if (s.dialog && s.dialog !== prev.dialog) {
      const a = answers.shift();
      if (answers.length === 0) unsub();
      queueMicrotask(() => useWikiStore.getState().answerDialog(a ?? null));
    }
  });
}

describe("media paths", () => {
  it("normalises percent-encoding and back slashes", () => {
    expect(normaliseMediaPath("a%20b\\c.png")).toBe("a b/c.png");
    expect(normaliseMediaPath("bad%zz\\c.png")).toBe("bad%zz/c.png");
  });

  it("knows local image paths", () => {
    const cases: [string, boolean][] = [
      ["x.assets/a.PNG", true],
      ["a.jpeg?v=2#top", true],
      ["a.svg", true],
      ["a.pdf", false],
      ["a.png.bak", false],
      ["https://example.com/a.png", false],
      ["data:image/png;base64,AA==", false],
      ["", false],
    ];
    for (const [p, want] of cases) expect(isLocalImagePath(p), p).toBe(want);
  });

  it("collects a page's image paths once each: attachments, whole lines, embeds, inline images", () => {
    const text = [
      "# T ^b-1",
      "![pic](p.assets/a.png) ^b-2",
      "Inline ![x](<p.assets/b.gif> \"title\") and ![s](p.assets/with space.png) and ![y](https://e.com/y.png) and ![z](p.assets/a.png)",
      "Embed ![[p.assets/c.webp]] and [[not-an-image]] ![[doc.pdf]]",
    ].join("\n");
    expect(pageImagePaths(text, [att("p.assets/z.jpg"), att("p.assets/notes.txt"), att("p.assets/a.png")])).toEqual([
      "p.assets/z.jpg",
      "p.assets/a.png",
      "p.assets/c.webp",
      "p.assets/b.gif",
    ]);
  });

  it("keeps an image whose name has a space a working link, both ways", () => {
    const md = documentToPage([{ type: "image", props: { name: "p.assets/my shot 图.png", url: "data:,", caption: "" } }], {});
    expect(md.trimEnd()).toBe("![my shot 图](<p.assets/my shot 图.png>)");
    const back = pageToDocument(md, "/w", "pages/p.md", (x) => x).blocks[0] as { type: string; props: Record<string, unknown> };
    expect(back.type).toBe("image");
    expect(back.props.name).toBe("p.assets/my shot 图.png");
    expect(pageImagePaths(`${md} ^b-1\n`, [])).toEqual(["p.assets/my shot 图.png"]);
  });

  it("maps images to data addresses under three keys; a failed one keeps its asset address", async () => {
    const mock = installNativeMock({
      wiki_media_data_url: ({ path }) => {
        if (String(path).includes("gone")) throw "media not found";
        return { path: `pages/${String(path)}`, data_url: `data:image/png;base64,${String(path).length}` };
      },
    });
    const map = await buildMediaMap("/w", "pages/p.md", "![a](p.assets/a%20b.png)\n![g](p.assets/gone.png)\n", []);
    expect(mock.argsOf("wiki_media_data_url")).toHaveLength(2);
    expect(map["p.assets/a b.png"]).toMatch(/^data:/);
    expect(map["pages/p.assets/a b.png"]).toMatch(/^data:/);
    expect(mapAddress(map, "/w/pages/p.assets/a%20b.png")).toMatch(/^data:/);
    expect(mapAddress(map, "/w/pages/p.assets/gone.png")).toMatch(/^tarnel-asset:/);
    expect(mapAddress(map, "https://e.com/x.png")).toBe("https://e.com/x.png");
  });
});

// The test DOM's files have no arrayBuffer(); the window's have.
beforeEach(() => {
  if ("arrayBuffer" in File.prototype) return;
  swapProperty(File.prototype, "arrayBuffer", function (this: File) {
    return new Promise<ArrayBuffer>((resolve) => {
      const r = new FileReader();
      r.onload = () => resolve(r.result as ArrayBuffer);
      r.readAsArrayBuffer(this);
    });
  });
});

describe("media flows", () => {
  let mock: NativeMock;
  let inserted: Record<string, unknown>[];
  let attachments: WikiAttachment[];

  beforeEach(() => {
    inserted = [];
    attachments = [att("p.assets/a.png", true), att("p.assets/old.png"), att("p.assets/notes.txt")];
    setEditorBridge({ insertAfterCursor: (b) => inserted.push(b) });
    useWikiStore.setState({ ...initialWikiState, root: "/w", openPage: "pages/p.md" });
    mock = installNativeMock({
      wiki_attach_media_bytes: ({ fileName }) => ({ relative_path: `p.assets/${String(fileName)}`, media_path: "", content_hash: "h" }),
      wiki_attach_media: () => ({ relative_path: "p.assets/picked.jpg", media_path: "", content_hash: "h" }),
      wiki_media_data_url: ({ path }) => ({ path: String(path), data_url: "data:image/png;base64,AAAA" }),
      wiki_list_attachments: () => attachments,
      wiki_delete_attachment: ({ relativePath }) => {
        attachments = attachments.filter((a) => a.relative_path !== relativePath);
        return null;
      },
      wiki_rename_attachment: ({ newName }) => ({ ...att(`p.assets/${String(newName)}`) }),
      wiki_read: () => "# P\n",
      wiki_outline: () => ({ children: [] }),
      wiki_get_page: () => ({ id: "pages/p.md", content_hash: "h" }),
      wiki_root: () => "/w",
      wiki_list_pages: () => [{ id: "pages/p.md" }, { id: "raw/x.docx.md" }],
      wiki_stats: () => ({ pages: 2, blocks: 1, dead_refs: 0, unanchored_pages: 0 }),
      wiki_health: () => null,
      wiki_import: () => ({ raw_path: "raw/x.docx", extracted_path: "raw/x.docx.md", page_id: "raw/x.docx.md", duplicate: false, blocks: 3, title_guess: "" }),
    });
  });

  it("attaches a pasted image by its bytes and shows it; an unnamed one is image.png", async () => {
    const file = new File([new Uint8Array([137, 80, 78, 71, 0, 255])], "", { type: "image/png" });
    expect(await attachFile(file)).toBe(true);
    const sent = mock.argsOf("wiki_attach_media_bytes")[0];
    expect(sent).toEqual({ page: "pages/p.md", fileName: "image.png", bytes: [137, 80, 78, 71, 0, 255] });
    expect(inserted).toEqual([
      { type: "image", props: { url: "data:image/png;base64,AAAA", caption: "image", name: "p.assets/image.png", showPreview: true } },
    ]);
    expect(useWikiStore.getState().attachments).toHaveLength(3);
    expect(await attachFile(new File(["x"], "a.txt", { type: "text/plain" }))).toBe(false);
    useWikiStore.setState({ openPage: null });
    expect(await attachFile(file)).toBe(false);
    expect(mock.argsOf("wiki_attach_media_bytes")).toHaveLength(1);
  });

  it("one image inserted right after a load marks the page unsaved", async () => {
    await useWikiStore.getState().openPageNow("pages/p.md");
    const blocks = useWikiStore.getState().docBlocks as unknown[];
    useWikiStore.getState().editorReady(blocks);
    useWikiStore.getState().onDocumentChange([...blocks, { type: "image", props: { name: "p.assets/a.png", url: "data:," } }]);
    expect(useWikiStore.getState().dirty).toBe(true);
    expect(useWikiStore.getState().currentMarkdown).toContain("![a](p.assets/a.png)");
  });

  it("takes image pastes from the editor and leaves text pastes alone", async () => {
    let prevented = 0;
    const event = { preventDefault: () => prevented++, stopPropagation: () => undefined };
    const text = { files: [], items: [] } as unknown as DataTransfer;
    takeImage(event, text, "wiki.errors.pasteImage");
    expect(prevented).toBe(0);
    const image = { files: [new File(["x"], "shot.png", { type: "image/png" })], items: [] } as unknown as DataTransfer;
    mock.fail("wiki_attach_media_bytes", "disk full");
    takeImage(event, image, "wiki.errors.pasteImage");
    expect(prevented).toBe(1);
    for (let i = 0; i < 100 && !useWikiStore.getState().error; i++) await new Promise((r) => setTimeout(r, 20));
    expect(useWikiStore.getState().error).toBe("Paste image failed: disk full");
    expect(inserted).toHaveLength(0);
  });

  it("picks an image with the dialog; cancel is quiet, a failure is shown", async () => {
    mock.handle("plugin:dialog|open", () => ["/home/u/picked.jpg"]);
    await pickImageFile();
    expect(mock.argsOf("plugin:dialog|open")[0]).toEqual({
      options: { multiple: false, filters: [{ name: "Images", extensions: ["png", "jpg", "jpeg", "gif", "webp", "svg"] }] },
    });
    expect(mock.argsOf("wiki_attach_media")).toEqual([{ page: "pages/p.md", sourcePath: "/home/u/picked.jpg" }]);
    expect(inserted[0]).toMatchObject({ type: "image", props: { name: "p.assets/picked.jpg", caption: "picked" } });
    mock.handle("plugin:dialog|open", () => null);
    await pickImageFile();
    expect(mock.argsOf("wiki_attach_media")).toHaveLength(1);
    expect(useWikiStore.getState().error).toBeNull();
    mock.handle("plugin:dialog|open", () => "/x.png");
    mock.fail("wiki_attach_media", "media source not found: /x.png");
    await pickImageFile();
    expect(useWikiStore.getState().error).toBe("Attach image failed: media source not found: /x.png");
  });

  it("references an image as an image block and any other file as an attachment block", async () => {
    await referenceAttachment(att("p.assets/old.png"));
    await referenceAttachment(att("p.assets/notes.txt"));
    expect(inserted).toEqual([
      { type: "image", props: { url: "data:image/png;base64,AAAA", caption: "old", name: "p.assets/old.png", showPreview: true } },
      { type: "wikiAttachment", props: { name: "notes.txt", path: "p.assets/notes.txt" } },
    ]);
  });

  it("renames an attachment and tells the new name; an unchanged name does nothing", async () => {
    answerNext("old.png");
    await renameAttachment(att("p.assets/old.png"));
    expect(mock.argsOf("wiki_rename_attachment")).toHaveLength(0);
    answerNext(" new 图.png ");
    await renameAttachment(att("p.assets/old.png"));
    expect(mock.argsOf("wiki_rename_attachment")).toEqual([{ page: "pages/p.md", relativePath: "p.assets/old.png", newName: "new 图.png" }]);
    expect(useWikiStore.getState().notice).toBe("Renamed attachment to new 图.png. Updated references in this page only.");
  });

  it("deletes the unused attachments in order; the first failure stops the loop", async () => {
    useWikiStore.setState({ attachments });
    answerNext(true);
    await deleteUnusedAttachments();
    expect(mock.argsOf("wiki_delete_attachment").map((a) => a.relativePath)).toEqual(["p.assets/old.png", "p.assets/notes.txt"]);
    expect(useWikiStore.getState().notice).toBe("Deleted 2 unused attachment(s).");
    expect(useWikiStore.getState().attachments).toHaveLength(1);

    attachments = [att("p.assets/x.png"), att("p.assets/y.png")];
    useWikiStore.setState({ attachments, notice: null });
    mock.fail("wiki_delete_attachment", "attachment not found: p.assets/x.png");
    answerNext(true);
    await deleteUnusedAttachments();
    expect(mock.argsOf("wiki_delete_attachment")).toHaveLength(3);
    expect(useWikiStore.getState().error).toBe("Delete unused attachments failed: attachment not found: p.assets/x.png");
    expect(useWikiStore.getState().attachments).toHaveLength(2);
  });

  it("imports the picked document and opens its extracted page", async () => {
    mock.handle("plugin:dialog|open", () => ["/home/u/report.docx", "/other"]);
    await importFile();
    expect(mock.argsOf("plugin:dialog|open")[0]).toEqual({ options: { multiple: false } });
    expect(mock.argsOf("wiki_import")).toEqual([{ sourcePath: "/home/u/report.docx" }]);
    expect(useWikiStore.getState().openPage).toBe("raw/x.docx.md");
    expect(useWikiStore.getState().busy).toBe(false);
    mock.fail("wiki_import", "unsupported document type: .xyz");
    await importFile();
    expect(useWikiStore.getState().error).toBe("Import failed: unsupported document type: .xyz");
    expect(useWikiStore.getState().busy).toBe(false);
  });
});

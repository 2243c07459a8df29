import { afterEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { BlockNoteEditor } from "@blocknote/core";
import { wikiSchema } from "./WikiEditor";
import { plainText } from "./convert";
import {
  blockSuggestionItems,
  completeSuggestion,
  completeText,
  focusBlockElement,
  InsertButtons,
  insertAfterCursor,
  knownTags,
  NEW_BLOCKS,
  pageSuggestionItems,
  placeBlock,
  slashMenuItems,
  TABLE_TEXT,
  tagSuggestionItems,
  tagsInText,
  wikiSlashItems,
  type InsertAction,
  type MenuEditor,
} from "./editorMenus";
import type { WikiBlock, WikiPage } from "../native/wiki";
import en from "../texts/locales/en.json";

// The English texts, so that the items show what the user reads.
const t = (key: string) => {
  const v = key.split(".").reduce<unknown>((o, k) => (o as Record<string, unknown> | undefined)?.[k], en);
  if (typeof v !== "string") throw new Error(`no text for ${key}`);
  return v;
};

describe("slash menu", () => {
  it("holds the Wiki group's eight items with their texts and aliases", () => {
    const items = wikiSlashItems(t, () => {});
    expect(items.map((i) => [i.title, i.subtext, i.aliases, i.group])).toEqual([
      ["Formula", "Insert display math", ["math", "latex", "equation"], "Wiki"],
      ["Page Link", "Insert [[page]] with page autocomplete", ["page", "wiki", "link"], "Wiki"],
      ["Block Reference", "Insert ((block)) with block autocomplete", ["block", "reference", "ref"], "Wiki"],
      ["#Tag", "Insert #tag with tag autocomplete", ["tag", "label"], "Wiki"],
      ["Property", "Insert key:: value metadata", ["property", "metadata", "key"], "Wiki"],
      ["Callout", "Insert a note/source/warning callout", ["callout", "note", "source", "warning"], "Wiki"],
      ["Provenance", "Insert source metadata lines", ["provenance", "source", "confidence"], "Wiki"],
      ["Image", "Copy an image into the page assets folder", ["image", "asset", "media"], "Wiki"],
    ]);
  });

  it("passes each item's action", () => {
    const run = vi.fn<(a: InsertAction) => void>();
    for (const i of wikiSlashItems(t, run)) i.onItemClick();
    expect(run.mock.calls.map(([a]) => a)).toEqual([
      { kind: "block", block: { type: "wikiFormula", props: { display: true }, content: "E = mc^2" } },
      { kind: "trigger", trigger: "[[" },
      { kind: "trigger", trigger: "((" },
      { kind: "trigger", trigger: "#" },
      { kind: "block", block: { type: "wikiProperty", props: { key: "status" }, content: "" } },
      { kind: "block", block: { type: "wikiCallout", props: { kind: "note" }, content: "Important note" } },
      { kind: "block", block: NEW_BLOCKS.provenance },
      { kind: "image" },
    ]);
    expect(NEW_BLOCKS.provenance.props).toEqual({
      source: "direct_extract",
      sourceDoc: "",
      sourceLocator: "",
      confidence: "",
      modelId: "",
      agentSessionId: "",
      extraProps: "",
    });
  });

  const defaults = [
    { title: "Heading 1", aliases: ["h1", "title"] },
    { title: "Table", aliases: ["grid"] },
  ];
  it.each([
    ["", ["Formula", "Page Link", "Block Reference", "#Tag", "Property", "Callout", "Provenance", "Image", "Heading 1", "Table"]],
    ["EQUA", ["Formula"]],
    ["source", ["Callout", "Provenance"]],
    ["ref", ["Block Reference"]],
    ["tab", ["Table"]],
    ["key", ["Property"]],
    ["title", ["Heading 1"]],
    ["wiki", ["Page Link"]],
    ["中文", []],
  ])("typed %j keeps %j, the Wiki group first", (query, titles) => {
    expect(slashMenuItems(wikiSlashItems(t, () => {}), defaults as never, query).map((i) => i.title)).toEqual(titles);
  });
});

const page = (id: string, title?: string | null): WikiPage => ({ id, title });

describe("page suggestions", () => {
  const pages = [page("pages/intro.md", "Intro"), page("concepts/Energy.MD", "Énergie 能量"), page("pages/notitle.md", null)];
  it.each([
    ["", ["Intro", "Énergie 能量", "pages/notitle.md"]],
    ["  INTRO ", ["Intro"]],
    ["concepts/", ["Énergie 能量"]],
    ["能量", ["Énergie 能量"]],
    ["notitle", ["pages/notitle.md"]],
    ["missing", []],
  ])("typed %j shows %j", (query, titles) => {
    expect(pageSuggestionItems(pages, query, t, () => {}).map((i) => i.title)).toEqual(titles);
  });

  it("gives the page id, group and link without .md of any case", () => {
    const pick = vi.fn();
    const [item] = pageSuggestionItems(pages, "energy", t, pick);
    expect([item.subtext, item.aliases, item.group]).toEqual(["concepts/Energy.MD", ["concepts/Energy.MD", "Énergie 能量"], "Pages"]);
    item.onItemClick();
    expect(pick).toHaveBeenCalledWith("page", "[[concepts/Energy]]");
  });

  it("keeps the first 20 in list order", () => {
    const many = Array.from({ length: 30 }, (_, i) => page(`pages/p${i}.md`, `P ${i}`));
    expect(pageSuggestionItems(many, "p", t, () => {}).map((i) => i.subtext)).toEqual(many.slice(0, 20).map((p) => p.id));
  });
});

const block = (id: string, kind: string, content: string, tags: string[] = []): WikiBlock => ({
  id,
  page_id: "pages/a.md",
  kind,
  content,
  refs: tags.map((target) => ({ target, kind: "tag" })),
});

describe("block suggestions", () => {
  const blocks = [block("b-head0001", "heading", "Intro"), block("b-code0001", "code", "x < 1"), block("b-empty001", "paragraph", "")];
  it.each([
    ["", ["Intro", "x < 1", "b-empty001"]],
    ["CODE", ["x < 1"]],
    ["b-head", ["Intro"]],
    ["<", ["x < 1"]],
    ["paragraph", ["b-empty001"]],
  ])("typed %j shows %j", (query, titles) => {
    expect(blockSuggestionItems(blocks, query, t, () => {}).map((i) => i.title)).toEqual(titles);
  });

  it("shows kind and id and completes a block reference", () => {
    const pick = vi.fn();
    const [item] = blockSuggestionItems(blocks, "code", t, pick);
    expect([item.subtext, item.aliases, item.group]).toEqual(["code / b-code0001", ["b-code0001", "x < 1"], "Blocks"]);
    item.onItemClick();
    expect(pick).toHaveBeenCalledWith("block", "((b-code0001))");
  });

  it("keeps the first 20", () => {
    const many = Array.from({ length: 25 }, (_, i) => block(`b-${i}`, "paragraph", `text ${i}`));
    expect(blockSuggestionItems(many, "text", t, () => {})).toHaveLength(20);
  });
});

describe("tag suggestions", () => {
  it("knows each tag of the page once, without #, in the language's order", () => {
    const blocks = [block("b-1", "paragraph", "", ["#zeta", "#Alpha", "beta"]), block("b-2", "paragraph", "", ["#zeta", "#中文", "#"])];
    expect(knownTags(blocks, "en")).toEqual(["Alpha", "beta", "zeta", "中文"]);
  });

  it.each([
    ["#todo first, then #a/b-c_d and #x<y", ["todo", "a/b-c_d", "x"]],
    ["no#tag here, #1st, # alone, #中文, #🙂", []],
    ["[[page#frag]] ![[img #x]] ((b-#id)) but #real", ["real"]],
    ["line\n#next\t#tab", ["next", "tab"]],
  ])("reads the tags of %j from the block's text", (text, tags) => {
    expect(tagsInText(text)).toEqual(tags);
  });

  it("reads the tags of outline blocks, which come without references", () => {
    expect(knownTags([block("b-1", "paragraph", "see #zeta and #Alpha"), block("b-2", "list_item", "#zeta again", ["#beta"])], "en")).toEqual([
      "Alpha",
      "beta",
      "zeta",
    ]);
  });

  it.each([
    ["", ["#alpha", "#Beta", "#x<y", "#中文", "#🙂"], []],
    ["#BE", ["#Create-tag:BE", "#Beta"], ["Create tag", "Tag"]],
    ["beta", ["#Beta"], ["Tag"]],
    ["  #x<  ", ["#Create-tag:x<", "#x<y"], ["Create tag", "Tag"]],
    ["中", ["#Create-tag:中", "#中文"], ["Create tag", "Tag"]],
    ["🙂", ["#🙂"], ["Tag"]],
    ["new", ["#Create-tag:new"], ["Create tag"]],
  ])("typed %j shows %j", (query, titles, subtexts) => {
    const items = tagSuggestionItems(["alpha", "Beta", "x<y", "中文", "🙂"], query, t, () => {});
    expect(items.map((i) => (i.subtext === "Create tag" ? `#Create-tag:${i.title.slice(1)}` : i.title))).toEqual(titles);
    if (subtexts.length) expect(items.map((i) => i.subtext)).toEqual(subtexts);
    for (const i of items) expect(i.group).toBe("Tags");
  });

  it("offers at most 18 known tags, with Create tag before them", () => {
    const tags = knownTags([block("b-1", "paragraph", "", Array.from({ length: 500 }, (_, i) => `#t${i}`))], "en");
    expect(tags).toHaveLength(500);
    expect(tagSuggestionItems(tags, "", t, () => {})).toHaveLength(18);
    const items = tagSuggestionItems(tags, "1", t, () => {});
    expect(items).toHaveLength(19);
    expect(items[0].title).toBe("#1");
    expect(items[0].subtext).toBe("Create tag");
    expect(items.slice(1).every((i) => i.subtext === "Tag" && i.title.includes("1"))).toBe(true);
    // A known tag typed exactly gets no Create tag item.
    expect(tagSuggestionItems(tags, "T499", t, () => {}).map((i) => i.title)).toEqual(["#t499"]);
  });

  it("completes the chosen tag", () => {
    const pick = vi.fn();
    tagSuggestionItems(["a b"], "", t, pick)[0].onItemClick();
    expect(pick).toHaveBeenCalledWith("tag", "#a b");
  });
});

describe("text insertion rule", () => {
  it.each([
    ["page", "see [[ener", "[[concepts/energy]]", "see [[concepts/energy]]"],
    ["page", "a [[x]] and [[", "[[b]]", "a [[x]] and [[b]]"],
    ["page", "plain ", "[[b]]", "plain [[b]]"],
    ["page", "", "[[b]]", "[[b]]"],
    ["block", "ref ((b-1", "((b-2))", "ref ((b-2))"],
    ["block", "ref", "((b-2))", "ref((b-2))"],
    ["tag", "#", "#todo", "#todo"],
    ["tag", "word #to", "#todo", "word #todo"],
    ["tag", "word\t#中", "#中文", "word #中文"],
    ["tag", "a#b", "#todo", "a#b #todo"],
    ["tag", "note", "#todo", "note #todo"],
    ["tag", "note ", "#todo", "note #todo"],
    ["tag", "", "#todo", "#todo"],
    ["tag", "done #todo", "#todo", "done #todo"],
    ["tag", "path #a/b-c_d", "#x", "path #x"],
  ] as const)("%s in %j with %j gives %j", (kind, current, inserted, result) => {
    expect(completeText(kind, current, inserted)).toBe(result);
  });
});

function editorWith(blocks: unknown[], cursor: number | null) {
  const editor = BlockNoteEditor.create({ schema: wikiSchema, initialContent: blocks as never });
  const host = document.createElement("div");
  document.body.appendChild(host);
  editor.mount(host);
  if (cursor !== null) editor.setTextCursorPosition(editor.document[cursor], "end");
  return editor as unknown as MenuEditor & { document: { type: string; content?: unknown; props?: Record<string, unknown> }[] };
}

const shape = (e: MenuEditor) => e.document.map((b) => `${b.type}:${plainText(b.content)}`);

describe("placing a new block", () => {
  afterEach(() => {
    document.body.innerHTML = "";
  });

  it.each([
    ["an empty block is replaced", [{ type: "paragraph", content: "a" }, { type: "paragraph", content: "" }], 1, ["paragraph:a", "wikiCallout:Important note"], "wikiCallout"],
    ["a block holding only / is replaced", [{ type: "paragraph", content: " / " }, { type: "paragraph", content: "b" }], 0, ["wikiCallout:Important note", "paragraph:b"], "wikiCallout"],
    ["a block with text gets it after", [{ type: "paragraph", content: "a" }, { type: "paragraph", content: "b" }], 0, ["paragraph:a", "wikiCallout:Important note", "paragraph:b"], "wikiCallout"],
    ["an image block takes nothing", [{ type: "image", props: { url: "x.png" } }, { type: "paragraph", content: "b" }], 0, ["image:", "paragraph:b"], "image"],
  ])("%s", (_, blocks, cursor, after, cursorType) => {
    const editor = editorWith(blocks, cursor);
    placeBlock(editor, NEW_BLOCKS.callout, plainText);
    expect(shape(editor)).toEqual(after);
    expect(editor.getTextCursorPosition().block.type).toBe(cursorType);
    for (const b of editor.document) if (b.type === "wikiCallout") expect(b.props?.kind).toBe("note");
  });

  it("keeps the children of a replaced block", () => {
    const editor = editorWith([{ type: "bulletListItem", content: "", children: [{ type: "bulletListItem", content: "child" }] }], 0);
    placeBlock(editor, { type: "paragraph", content: "[[" }, plainText);
    expect(shape(editor)).toEqual(["paragraph:[["]);
    expect(plainText(editor.document[0].children?.[0].content)).toBe("child");
  });

  it("puts toolbar blocks after the cursor block, or after the last block without a cursor", () => {
    const editor = editorWith([{ type: "paragraph", content: "" }, { type: "paragraph", content: "b" }], 0);
    insertAfterCursor(editor, NEW_BLOCKS.table);
    expect(shape(editor)).toEqual(["paragraph:", `paragraph:${TABLE_TEXT}`, "paragraph:b"]);
  });

  it("completes a suggestion in the cursor block as plain text", () => {
    const editor = editorWith([{ type: "paragraph", content: [{ type: "text", text: "bold ", styles: { bold: true } }, { type: "text", text: "see [[en", styles: {} }] }], 0);
    completeSuggestion(editor, "page", "[[concepts/energy]]", plainText);
    expect(editor.document[0].content).toEqual([{ type: "text", text: "bold see [[concepts/energy]]", styles: {} }]);
  });
});

describe("insert buttons", () => {
  it("shows the nine buttons in order and runs the Table button's paragraph", () => {
    const run = vi.fn<(a: InsertAction) => void>();
    render(<InsertButtons t={t} run={run} />);
    const buttons = [...document.querySelectorAll("button")];
    expect(buttons.map((b) => [b.dataset.testid, b.textContent, b.title])).toEqual([
      ["wiki-toolbar-image", "Image", "Insert attached image"],
      ["wiki-toolbar-formula", "Formula", "Insert display formula"],
      ["wiki-toolbar-page-link", "Page Link", "Insert wiki page link"],
      ["wiki-toolbar-block-ref", "Block Reference", "Insert block reference"],
      ["wiki-toolbar-tag", "#Tag", "Insert tag"],
      ["wiki-toolbar-property", "Property", "Insert block property"],
      ["wiki-toolbar-callout", "Callout", "Insert callout block"],
      ["wiki-toolbar-provenance", "Provenance", "Insert provenance block"],
      ["wiki-toolbar-table", "Table", "Insert markdown table"],
    ]);
    fireEvent.click(screen.getByTestId("wiki-toolbar-table"));
    expect(run).toHaveBeenLastCalledWith({
      kind: "block",
      block: { type: "paragraph", content: "| Column A | Column B |\n| --- | --- |\n|  |  |" },
    });
  });
});

describe("block focus", () => {
  it("marks a rendered block for a moment and reports a missing one", () => {
    vi.useFakeTimers();
    try {
      document.body.innerHTML = `<div id="root"><div data-id="b-a&quot;\\1">x</div></div>`;
      const root = document.getElementById("root");
      expect(focusBlockElement(root, "b-missing")).toBe(false);
      expect(focusBlockElement(root, 'b-a"\\1')).toBe(true);
      const el = root!.firstElementChild!;
      expect(el.classList.contains("wiki-focused-block")).toBe(true);
      vi.advanceTimersByTime(1800);
      expect(el.classList.contains("wiki-focused-block")).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});

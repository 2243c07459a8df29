// The block editor's menus and insert actions: the slash menu's "Wiki" group,
// the "[[", "((" and "#" suggestions, the toolbar's insert buttons, the text
// a chosen suggestion leaves in its block, and where a new block goes.
// The item builders are pure; the editor operations take the editor.
import { useEffect, type ReactElement, type RefObject } from "react";
import { FileText, Hash, ImageIcon, Info, KeyRound, Link2, Quote, Sigma, SquareStack, Table } from "lucide-react";
import type { WikiBlock, WikiPage } from "../native/wiki";

/** One menu entry, in the shape the editor's suggestion menus take. */
export interface MenuItem {
  title: string;
  subtext?: string;
  aliases?: string[];
  group?: string;
  icon?: ReactElement;
  onItemClick: () => void;
}

export type Translate = (key: string) => string;

export type SuggestionKind = "page" | "block" | "tag";
export type Trigger = "[[" | "((" | "#";

/** A new block as the editor takes it. */
export interface NewBlock {
  type: string;
  props?: Record<string, unknown>;
  content?: string;
}

export const TABLE_TEXT = "| Column A | Column B |\n| --- | --- |\n|  |  |";

/** The blocks that the insert buttons and slash items create, with their starting text. */
export const NEW_BLOCKS = {
  formula: { type: "wikiFormula", props: { display: true }, content: "E = mc^2" },
  property: { type: "wikiProperty", props: { key: "status" }, content: "" },
  callout: { type: "wikiCallout", props: { kind: "note" }, content: "Important note" },
  provenance: {
    type: "wikiProvenance",
    props: { source: "direct_extract", sourceDoc: "", sourceLocator: "", confidence: "", modelId: "", agentSessionId: "", extraProps: "" },
    content: "",
  },
  table: { type: "paragraph", content: TABLE_TEXT },
  emptyParagraph: { type: "paragraph", content: "" },
} satisfies Record<string, NewBlock>;

/** What a slash item or an insert button does. */
export type InsertAction =
  | { kind: "block"; block: NewBlock }
  | { kind: "trigger"; trigger: Trigger }
  | { kind: "image" };

/** Keeps the items whose title or one of whose aliases contains the typed text, ignoring case. */
export function filterMenuItems<T extends { title: string; aliases?: readonly string[] }>(items: T[], query: string): T[] {
  const q = query.toLowerCase();
  return items.filter((i) => i.title.toLowerCase().includes(q) || (i.aliases ?? []).some((a) => a.toLowerCase().includes(q)));
}

const SLASH_ROWS: { title: string; subtext: string; aliases: string[]; action: InsertAction; icon: ReactElement }[] = [
  { title: "wiki.insert.formula", subtext: "wiki.slash.insertDisplayMath", aliases: ["math", "latex", "equation"], action: { kind: "block", block: NEW_BLOCKS.formula }, icon: <Sigma size={16} /> },
  { title: "wiki.insert.pageLink", subtext: "wiki.slash.insertPageLink", aliases: ["page", "wiki", "link"], action: { kind: "trigger", trigger: "[[" }, icon: <Link2 size={16} /> },
  { title: "wiki.insert.blockRef", subtext: "wiki.slash.insertBlockRef", aliases: ["block", "reference", "ref"], action: { kind: "trigger", trigger: "((" }, icon: <SquareStack size={16} /> },
  { title: "wiki.insert.tag", subtext: "wiki.slash.insertTag", aliases: ["tag", "label"], action: { kind: "trigger", trigger: "#" }, icon: <Hash size={16} /> },
  { title: "wiki.insert.property", subtext: "wiki.slash.insertProperty", aliases: ["property", "metadata", "key"], action: { kind: "block", block: NEW_BLOCKS.property }, icon: <KeyRound size={16} /> },
  { title: "wiki.insert.callout", subtext: "wiki.slash.insertCallout", aliases: ["callout", "note", "source", "warning"], action: { kind: "block", block: NEW_BLOCKS.callout }, icon: <Info size={16} /> },
  { title: "wiki.insert.provenance", subtext: "wiki.slash.insertProvenance", aliases: ["provenance", "source", "confidence"], action: { kind: "block", block: NEW_BLOCKS.provenance }, icon: <FileText size={16} /> },
  { title: "wiki.insert.image", subtext: "wiki.slash.attachImageSubtext", aliases: ["image", "asset", "media"], action: { kind: "image" }, icon: <ImageIcon size={16} /> },
];

/** The slash menu's own "Wiki" group. */
export function wikiSlashItems(t: Translate, run: (action: InsertAction) => void): MenuItem[] {
  return SLASH_ROWS.map((r) => ({
    title: t(r.title),
    subtext: t(r.subtext),
    aliases: r.aliases,
    group: t("wiki.title"),
    icon: r.icon,
    onItemClick: () => run(r.action),
  }));
}

/** The slash menu: the "Wiki" group first, then the editor's own items, filtered by the typed text. */
export function slashMenuItems<T extends { title: string; aliases?: readonly string[] }>(wiki: T[], defaults: T[], query: string): T[] {
  return filterMenuItems([...wiki, ...defaults], query);
}

const SUGGESTION_LIMIT = 20;
export const TAG_LIMIT = 18;

/** Pages whose id or title holds the typed text; choosing one completes "[[" + id without ".md" + "]]". */
export function pageSuggestionItems(pages: WikiPage[], query: string, t: Translate, pick: (kind: SuggestionKind, text: string) => void): MenuItem[] {
  const q = query.trim().toLowerCase();
  const out: MenuItem[] = [];
  for (const p of pages) {
    if (out.length >= SUGGESTION_LIMIT) break;
    const title = p.title ?? "";
    if (q && !`${p.id}\n${title}`.toLowerCase().includes(q)) continue;
    const link = `[[${p.id.replace(/\.md$/i, "")}]]`;
    out.push({
      title: title || p.id,
      subtext: p.id,
      aliases: [p.id, title],
      group: t("wiki.pages"),
      icon: <FileText size={16} />,
      onItemClick: () => pick("page", link),
    });
  }
  return out;
}

/** Blocks of the open page whose id, text or kind holds the typed text; choosing one completes "((" + id + "))". */
export function blockSuggestionItems(blocks: WikiBlock[], query: string, t: Translate, pick: (kind: SuggestionKind, text: string) => void): MenuItem[] {
  const q = query.toLowerCase();
  const out: MenuItem[] = [];
  for (const b of blocks) {
    if (out.length >= SUGGESTION_LIMIT) break;
    if (!`${b.id}\n${b.content}\n${b.kind}`.toLowerCase().includes(q)) continue;
    out.push({
      title: b.content || b.id,
      subtext: `${b.kind} / ${b.id}`,
      aliases: [b.id, b.content],
      group: t("wiki.blocks"),
      icon: <Quote size={16} />,
      onItemClick: () => pick("block", `((${b.id}))`),
    });
  }
  return out;
}

// A tag as the index reads one from a block's text: "#" at the start or
// after white space, a letter, then letters, digits, "_", "/" or "-"; not
// inside a page link, an embed or a block reference.
const TAG_IN_TEXT = /(?:^|\s)#([A-Za-z][A-Za-z0-9_/-]*)/g;
const LINK_SPANS = /!?\[\[[^\]]+\]\]|\(\([^()\s]+\)\)/g;

/** The tags a block's text refers to, without "#", in text order. */
export function tagsInText(text: string): string[] {
  const spans = [...text.matchAll(LINK_SPANS)].map((m) => [m.index, m.index + m[0].length]);
  const out: string[] = [];
  for (const m of text.matchAll(TAG_IN_TEXT)) {
    const end = m.index + m[0].length;
    const start = end - m[1].length;
    if (!spans.some(([a, b]) => start < b && a < end)) out.push(m[1]);
  }
  return out;
}

/**
 * The distinct tags the open page's blocks refer to, without "#", in the
 * language's order. The outline's blocks come without their references, so
 * each block's text is read for tags as the index reads it.
 */
export function knownTags(blocks: WikiBlock[], locale?: string): string[] {
  const tags = new Set<string>();
  for (const b of blocks) {
    for (const r of b.refs ?? []) if (r.kind === "tag" && r.target) tags.add(r.target.replace(/^#/, ""));
    for (const tag of tagsInText(b.content ?? "")) tags.add(tag);
  }
  tags.delete("");
  const collator = new Intl.Collator(locale);
  return [...tags].sort(collator.compare);
}

/** Known tags holding the typed text (at most 18), with "Create tag" first for a new one. */
export function tagSuggestionItems(tags: string[], query: string, t: Translate, pick: (kind: SuggestionKind, text: string) => void): MenuItem[] {
  const text = query.trim().replace(/^#/, "");
  const lower = text.toLowerCase();
  const item = (tag: string, subtext: string): MenuItem => ({
    title: `#${tag}`,
    subtext,
    aliases: [tag],
    group: t("wiki.tags"),
    icon: <span className="wiki-tag-glyph">#</span>,
    onItemClick: () => pick("tag", `#${tag}`),
  });
  const out = tags
    .filter((tag) => tag.toLowerCase().includes(lower))
    .slice(0, TAG_LIMIT)
    .map((tag) => item(tag, t("wiki.slash.tagSubtext")));
  if (text && !tags.some((tag) => tag.toLowerCase() === lower)) out.unshift(item(text, t("wiki.slash.createTag")));
  return out;
}

const TRAILING_TAG = /(^|\s)#[\p{L}\p{N}_\-/]*$/u;

/** The block's text once a suggestion of `kind` has put `inserted` into it. */
export function completeText(kind: SuggestionKind, current: string, inserted: string): string {
  if (kind === "tag") {
    const m = TRAILING_TAG.exec(current);
    if (m) return current.slice(0, m.index) + (m[1] ? " " : "") + inserted;
    if (current.endsWith(inserted)) return current;
    // The menu takes the typed "#" away with the query, leaving the space before it.
    return current && !/\s$/.test(current) ? `${current} ${inserted}` : current + inserted;
  }
  const open = kind === "page" ? "[[" : "((";
  const at = current.lastIndexOf(open);
  return at >= 0 ? current.slice(0, at) + inserted : current + inserted;
}

/** Where a new block goes: in place of an empty block (or one holding only "/"), else after it; nowhere in a block without text. */
export function placement(block: { content?: unknown } | undefined, text: string): "replace" | "after" | null {
  if (!block || !Array.isArray(block.content)) return null;
  const t = text.trim();
  return t === "" || t === "/" ? "replace" : "after";
}

/** The toolbar's insert buttons, in order. */
export const TOOLBAR_INSERTS: { testId: string; label: string; tooltip: string; action: InsertAction; icon: ReactElement }[] = [
  { testId: "wiki-toolbar-image", label: "wiki.insert.image", tooltip: "wiki.toolbar.insertAttachedImage", action: { kind: "image" }, icon: <ImageIcon size={13} /> },
  { testId: "wiki-toolbar-formula", label: "wiki.insert.formula", tooltip: "wiki.toolbar.insertDisplayFormula", action: { kind: "block", block: NEW_BLOCKS.formula }, icon: <Sigma size={13} /> },
  { testId: "wiki-toolbar-page-link", label: "wiki.insert.pageLink", tooltip: "wiki.toolbar.insertPageLink", action: { kind: "trigger", trigger: "[[" }, icon: <Link2 size={13} /> },
  { testId: "wiki-toolbar-block-ref", label: "wiki.insert.blockRef", tooltip: "wiki.toolbar.insertBlockReference", action: { kind: "trigger", trigger: "((" }, icon: <SquareStack size={13} /> },
  { testId: "wiki-toolbar-tag", label: "wiki.insert.tag", tooltip: "wiki.toolbar.insertTag", action: { kind: "trigger", trigger: "#" }, icon: <Hash size={13} /> },
  { testId: "wiki-toolbar-property", label: "wiki.insert.property", tooltip: "wiki.toolbar.insertBlockProperty", action: { kind: "block", block: NEW_BLOCKS.property }, icon: <KeyRound size={13} /> },
  { testId: "wiki-toolbar-callout", label: "wiki.insert.callout", tooltip: "wiki.toolbar.insertCallout", action: { kind: "block", block: NEW_BLOCKS.callout }, icon: <Info size={13} /> },
  { testId: "wiki-toolbar-provenance", label: "wiki.insert.provenance", tooltip: "wiki.toolbar.insertProvenance", action: { kind: "block", block: NEW_BLOCKS.provenance }, icon: <FileText size={13} /> },
  { testId: "wiki-toolbar-table", label: "wiki.insert.table", tooltip: "wiki.toolbar.insertTable", action: { kind: "block", block: NEW_BLOCKS.table }, icon: <Table size={13} /> },
];

/** The toolbar's second row: the insert buttons, always enabled. */
export function InsertButtons({ t, run }: { t: Translate; run: (action: InsertAction) => void }) {
  return (
    <div className="wiki-toolbar-row wiki-toolbar-inserts">
      {TOOLBAR_INSERTS.map((b) => (
        <button key={b.testId} type="button" data-testid={b.testId} title={t(b.tooltip)} onClick={() => run(b.action)}>
          {b.icon}
          {t(b.label)}
        </button>
      ))}
    </div>
  );
}

// ---------------------------------------------------------------------------
// Editor operations. They take the few editor calls they use, so that the
// placement rules can run against a real editor in tests.

export interface EditorBlock {
  id: string;
  type: string;
  content?: unknown;
  children?: EditorBlock[];
}

export interface MenuEditor {
  document: EditorBlock[];
  getTextCursorPosition(): { block: EditorBlock };
  getSelection(): { blocks: EditorBlock[] } | undefined;
  insertBlocks(blocks: unknown[], reference: EditorBlock | string, placement: "before" | "after"): EditorBlock[];
  replaceBlocks(remove: (EditorBlock | string)[], insert: unknown[]): { insertedBlocks: EditorBlock[] };
  updateBlock(block: EditorBlock | string, update: unknown): EditorBlock;
  setTextCursorPosition(block: EditorBlock | string, placement: "start" | "end"): void;
}

/** The block under the text cursor, else the first selected block. */
export function cursorBlock(editor: MenuEditor): EditorBlock | undefined {
  try {
    return editor.getTextCursorPosition().block;
  } catch {
    return editor.getSelection()?.blocks[0];
  }
}

/** Inserts after the cursor block, or after the last block when there is no cursor. */
export function insertAfterCursor(editor: MenuEditor, block: NewBlock): EditorBlock | undefined {
  const cur = cursorBlock(editor) ?? editor.document[editor.document.length - 1];
  if (!cur) return undefined;
  return editor.insertBlocks([block], cur, "after")[0];
}

/**
 * Puts a block in place of the cursor block when that one is empty or holds
 * only "/", else right after it, and moves the cursor into it. A cursor block
 * without text (an image) takes nothing: the result is undefined.
 */
export function placeBlock(editor: MenuEditor, block: NewBlock, textOf: (content: unknown) => string): EditorBlock | undefined {
  const cur = cursorBlock(editor);
  const where = placement(cur, cur ? textOf(cur.content) : "");
  if (!cur || !where) return undefined;
  const placed =
    where === "replace"
      ? editor.replaceBlocks([cur], [{ ...block, children: cur.children ?? [] }]).insertedBlocks[0]
      : editor.insertBlocks([block], cur, "after")[0];
  if (placed && Array.isArray(placed.content)) {
    try {
      editor.setTextCursorPosition(placed, "end");
    } catch {
      // An editor that is not shown has no cursor to move.
    }
  }
  return placed;
}

/** Sets the cursor block's whole content to plain text; without one, or when that fails, adds a paragraph. */
export function replaceCurrentText(editor: MenuEditor, text: string): void {
  const cur = cursorBlock(editor);
  try {
    if (!cur) throw new Error("no block");
    editor.updateBlock(cur, { content: text });
    try {
      editor.setTextCursorPosition(cur, "end");
    } catch {
      // As above.
    }
  } catch {
    insertAfterCursor(editor, { type: "paragraph", content: text });
  }
}

/** A chosen suggestion: the cursor block's text completed by the insertion rule of its kind. */
export function completeSuggestion(editor: MenuEditor, kind: SuggestionKind, inserted: string, textOf: (content: unknown) => string): void {
  const cur = cursorBlock(editor);
  replaceCurrentText(editor, completeText(kind, cur ? textOf(cur.content) : "", inserted));
}

/**
 * Scrolls the editor block with this id into the middle and marks it for a
 * moment; false when it is not rendered. `quietly` runs the class changes
 * where the editor does not see them: it would take the changed element for
 * an edit, redraw it and drop the mark at once.
 */
export function focusBlockElement(root: ParentNode | null | undefined, id: string, quietly: (change: () => void) => void = (f) => f()): boolean {
  const quoted = id.replace(/["\\]/g, "\\$&").replace(/\n/g, "\\a ");
  const el = root?.querySelector<HTMLElement>(`[data-id="${quoted}"]`);
  if (!el) return false;
  el.scrollIntoView?.({ block: "center", behavior: "smooth" });
  quietly(() => el.classList.add("wiki-focused-block"));
  setTimeout(() => quietly(() => el.classList.remove("wiki-focused-block")), 1800);
  return true;
}

/**
 * Focuses the asked-for block once the editor shows it: 80 ms after the
 * request (or a load, tab change or selection change), and again whenever
 * the editor adds elements until the block is there: a long page is still
 * being drawn when it opens. `done` clears the request.
 */
export function useBlockFocus(
  area: RefObject<HTMLElement | null>,
  blockToFocus: string | null,
  shown: boolean,
  selectedBlock: string | null,
  quietly: (change: () => void) => void,
  done: () => void,
) {
  useEffect(() => {
    if (!blockToFocus || !shown) return;
    let found = false;
    let observer: MutationObserver | undefined;
    let pending: ReturnType<typeof setTimeout> | undefined;
    const attempt = () => {
      if (found || !focusBlockElement(area.current, blockToFocus, quietly)) return;
      found = true;
      observer?.disconnect();
      done();
    };
    const timer = setTimeout(() => {
      attempt();
      const root = area.current;
      if (found || !root || typeof MutationObserver === "undefined") return;
      observer = new MutationObserver(() => {
        pending ??= setTimeout(() => {
          pending = undefined;
          attempt();
        }, 80);
      });
      observer.observe(root, { childList: true, subtree: true });
    }, 80);
    return () => {
      clearTimeout(timer);
      if (pending) clearTimeout(pending);
      observer?.disconnect();
    };
    // `quietly` and `done` act on the same editor and store for the hook's life.
  }, [blockToFocus, shown, selectedBlock]);
}

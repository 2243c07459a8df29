// The Wiki tab's editor: the block editor with the wiki's own blocks, its
// toolbar (save, rename, delete, index sync and rebuild, insert buttons),
// the "/", "[[", "((" and "#" menus, and the wiki dialog.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { createRoot, type Root } from "react-dom/client";
import {
  BlockNoteSchema,
  createInlineContentSpec,
  defaultBlockSpecs,
  defaultInlineContentSpecs,
  SideMenuExtension,
  SuggestionMenu,
} from "@blocknote/core";
import {
  createReactBlockSpec,
  getDefaultReactSlashMenuItems,
  SideMenu,
  SideMenuController,
  SuggestionMenuController,
  useBlockNoteEditor,
  useCreateBlockNote,
  type SideMenuProps,
  type DefaultReactSuggestionItem,
} from "@blocknote/react";
import { BlockNoteView } from "@blocknote/mantine";
import { MantineProvider } from "@mantine/core";
import "@blocknote/core/fonts/inter.css";
import "@blocknote/mantine/style.css";
import { Code, FileText, Link2, RefreshCw, Save, Sigma } from "lucide-react";
import { appendTextInPieces } from "./render";
import { plainText } from "./convert";
import { typeset } from "./markup";
import { flattenOutline, useWikiStore } from "./wikiStore";
import { i18n, translate } from "../texts/i18n";
import { pickImageFile, setEditorBridge, takeImage } from "./media";
import { WikiImage } from "./wikiImageBlock";
import {
  blockSuggestionItems,
  completeSuggestion,
  cursorBlock,
  InsertButtons,
  insertAfterCursor as insertAfter,
  knownTags,
  NEW_BLOCKS,
  pageSuggestionItems,
  placeBlock,
  slashMenuItems,
  tagSuggestionItems,
  useBlockFocus,
  wikiSlashItems,
  type InsertAction,
  type MenuEditor,
  type Trigger,
} from "./editorMenus";
import { indexBlockLookups } from "./editorSpeed";
import { placeholderMarks, placeholderStyle } from "./editorPlaceholder";
import { isComposingKey } from "../dialogs/modal";
export { WikiDialogView } from "./WikiDialog";
import {
  attachLoader,
  BATCH_BLOCKS,
  documentChanged,
  dropEditor,
  FIRST_BLOCKS,
  pageLoader,
  takeChangedWhileLoading,
  wholeDocument,
} from "./editorLoad";

const Formula = createReactBlockSpec(
  { type: "wikiFormula", propSchema: { display: { default: true } }, content: "inline" },
  {
    render: ({ block, contentRef }) => (
      <div className="wiki-custom-block wiki-formula-block">
        <div className="wiki-custom-label" contentEditable={false}>
          <Sigma size={13} aria-hidden /> {translate("wiki.insert.formula")}
        </div>
        <div
          className="wiki-formula-preview"
          contentEditable={false}
          dangerouslySetInnerHTML={{ __html: typeset(plainText(block.content), block.props.display) }}
        />
        <div className="wiki-custom-inline wiki-formula-source" ref={contentRef} />
      </div>
    ),
  },
);

const Property = createReactBlockSpec(
  { type: "wikiProperty", propSchema: { key: { default: "status" } }, content: "inline" },
  {
    render: ({ block, editor, contentRef }) => (
      <div className="wiki-custom-block wiki-property-block">
        <input
          className="wiki-property-key"
          spellCheck={false}
          value={block.props.key}
          onChange={(e) => editor.updateBlock(block, { props: { key: e.target.value } })}
        />
        <span className="wiki-property-separator" contentEditable={false}>
          ::
        </span>
        <div className="wiki-custom-inline wiki-property-value" ref={contentRef} />
      </div>
    ),
  },
);

const CALLOUT_KINDS = ["note", "source", "warning", "todo"] as const;

const Callout = createReactBlockSpec(
  {
    type: "wikiCallout",
    propSchema: { kind: { default: "note", values: CALLOUT_KINDS } },
    content: "inline",
  },
  {
    render: ({ block, editor, contentRef }) => (
      <div className={`wiki-custom-block wiki-callout-block wiki-callout-${block.props.kind}`}>
        <select
          className="wiki-callout-kind"
          value={block.props.kind}
          onChange={(e) => editor.updateBlock(block, { props: { kind: e.target.value as (typeof CALLOUT_KINDS)[number] } })}
        >
          {CALLOUT_KINDS.map((k) => (
            <option key={k} value={k}>
              {translate(`wiki.callout.${k}`)}
            </option>
          ))}
        </select>
        <div className="wiki-custom-inline wiki-callout-content" ref={contentRef} />
      </div>
    ),
  },
);

const RawMarkdown = createReactBlockSpec(
  { type: "wikiRawMarkdown", propSchema: { raw: { default: "" } }, content: "none" },
  {
    render: ({ block, editor }) => (
      <div className="wiki-custom-block wiki-raw-markdown-block">
        <div className="wiki-custom-label">
          <Code size={13} aria-hidden /> {translate("wiki.rawMarkdown")}
        </div>
        <textarea
          spellCheck={false}
          value={block.props.raw}
          rows={Math.min(12, Math.max(2, block.props.raw.split("\n").length))}
          onChange={(e) => editor.updateBlock(block, { props: { raw: e.target.value } })}
        />
      </div>
    ),
  },
);

const PROVENANCE_PLACEHOLDERS = {
  sourceDoc: () => translate("wiki.provenance.sourceDoc"),
  sourceLocator: () => translate("wiki.provenance.sourceLocator"),
  confidence: () => translate("wiki.confidence"),
  modelId: () => "model_id",
  agentSessionId: () => "agent_session_id",
  extraProps: () => translate("wiki.provenance.extraProps"),
};

const Provenance = createReactBlockSpec(
  {
    type: "wikiProvenance",
    propSchema: {
      source: { default: "direct_extract" },
      sourceDoc: { default: "" },
      sourceLocator: { default: "" },
      confidence: { default: "" },
      modelId: { default: "" },
      agentSessionId: { default: "" },
      extraProps: { default: "" },
    },
    content: "inline",
  },
  {
    render: ({ block, editor, contentRef }) => {
      const field = (key: keyof typeof PROVENANCE_PLACEHOLDERS) => (
        <input
          spellCheck={false}
          placeholder={PROVENANCE_PLACEHOLDERS[key]()}
          value={block.props[key]}
          onChange={(e) => editor.updateBlock(block, { props: { [key]: e.target.value } })}
        />
      );
      return (
        <div className="wiki-custom-block wiki-provenance-block">
          <div className="wiki-custom-label">
            <FileText size={13} aria-hidden /> {translate("wiki.insert.provenance")}
          </div>
          <div className="wiki-provenance-fields">
            <select value={block.props.source} onChange={(e) => editor.updateBlock(block, { props: { source: e.target.value } })}>
              {["direct_extract", "llm_generated", "user_created"].map((s) => (
                <option key={s}>{s}</option>
              ))}
            </select>
            {field("sourceDoc")}
            {field("sourceLocator")}
            {field("confidence")}
            {field("modelId")}
            {field("agentSessionId")}
            {field("extraProps")}
          </div>
          <div className="wiki-custom-inline wiki-provenance-note" ref={contentRef} />
        </div>
      );
    },
  },
);

const Attachment = createReactBlockSpec(
  { type: "wikiAttachment", propSchema: { name: { default: "attachment" }, path: { default: "" } }, content: "none" },
  {
    render: ({ block, editor }) => (
      <div className="wiki-custom-block wiki-attachment-block">
        <Link2 size={14} aria-hidden />
        <input className="wiki-attachment-name" value={block.props.name} onChange={(e) => editor.updateBlock(block, { props: { name: e.target.value } })} />
        <input className="wiki-attachment-path" value={block.props.path} onChange={(e) => editor.updateBlock(block, { props: { path: e.target.value } })} />
      </div>
    ),
  },
);

/**
 * An inline formula: its typeset form, and on a click a popover with the
 * LaTeX in a text box. Enter or leaving the box commits a changed, non-empty
 * text; Escape restores the current one.
 */
export function InlineMathView({ latex, onCommit, startEditing = false }: { latex: string; onCommit: (latex: string) => void; startEditing?: boolean }) {
  const [editing, setEditing] = useState(startEditing);
  const [value, setValue] = useState(latex);
  const input = useRef<HTMLInputElement>(null);
  const wrapper = useRef<HTMLSpanElement>(null);
  // The editor must not see a press on the formula: it would select the
  // formula and take the focus back from the box as it opens.
  useEffect(() => {
    const el = wrapper.current;
    if (!el) return;
    const onDown = (e: MouseEvent) => {
      e.stopPropagation();
      if (!(e.target instanceof HTMLInputElement)) e.preventDefault();
    };
    el.addEventListener("mousedown", onDown);
    return () => el.removeEventListener("mousedown", onDown);
  }, []);
  // While not editing the box follows the formula.
  useEffect(() => {
    if (!editing) setValue(latex);
  }, [latex, editing]);
  useEffect(() => {
    if (!editing) return;
    // After the editor has handled the click that opened the popover. The caret goes after the
    // formula, nothing selected: a selection the page makes takes the X primary selection.
    const timer = setTimeout(() => {
      const el = input.current;
      if (!el) return;
      el.focus();
      el.setSelectionRange(el.value.length, el.value.length);
    }, 0);
    return () => clearTimeout(timer);
  }, [editing]);
  // Enter closes the box, and a browser may then also report it blurred.
  const open = useRef(false);
  open.current = editing;
  const commit = (text: string) => {
    if (!open.current) return;
    open.current = false;
    setEditing(false);
    const next = text.trim();
    if (next && next !== latex) onCommit(next);
    else setValue(latex);
  };
  return (
    <span
      ref={wrapper}
      className={`wiki-inline-math-wrapper${editing ? " wiki-inline-math-editing" : ""}`}
      data-testid="wiki-inline-math-editor"
      title={`$${latex}$`}
      contentEditable={false}
      onClick={(e) => {
        e.preventDefault();
        e.stopPropagation();
        setEditing(true);
      }}
    >
      <span className="wiki-inline-math wiki-inline-math-editor" dangerouslySetInnerHTML={{ __html: typeset(latex, false) }} />
      {editing && (
        <span className="wiki-inline-math-popover" onClick={(e) => e.stopPropagation()} onMouseDown={(e) => e.stopPropagation()}>
          <input
            ref={input}
            data-testid="wiki-inline-math-input"
            aria-label="LaTeX"
            spellCheck={false}
            value={value}
            onChange={(e) => setValue(e.target.value)}
            onBlur={(e) => commit(e.target.value)}
            onKeyDown={(e) => {
              e.stopPropagation();
              // Enter and Escape finish or cancel an input method's composition first.
              if (isComposingKey(e.nativeEvent)) return;
              if (e.key === "Enter") {
                e.preventDefault();
                commit(e.currentTarget.value);
              } else if (e.key === "Escape") {
                e.preventDefault();
                open.current = false;
                setValue(latex);
                setEditing(false);
              }
            }}
          />
        </span>
      )}
    </span>
  );
}

/** What `InlineMathView` draws while the formula is not being edited. */
export function closedInlineMath(latex: string): HTMLElement {
  const wrapper = document.createElement("span");
  wrapper.className = "wiki-inline-math-wrapper";
  wrapper.dataset.testid = "wiki-inline-math-editor";
  wrapper.title = `$${latex}$`;
  wrapper.setAttribute("contenteditable", "false");
  const inner = document.createElement("span");
  inner.className = "wiki-inline-math wiki-inline-math-editor";
  inner.innerHTML = typeset(latex, false);
  wrapper.appendChild(inner);
  return wrapper;
}

// An inline formula is drawn as plain elements and becomes an
// `InlineMathView` of its own only once it is clicked. Drawn with React
// through the editor, every formula was one more item in a list the editor
// copies and draws again whenever an item is added: a page with thousands
// of formulas spent most of its load (45 s of 65 s for 900 KB) on that.
const InlineMath = createInlineContentSpec(
  { type: "wikiInlineMath", propSchema: { latex: { default: "" } }, content: "none" } as const,
  {
    render: (inlineContent, updateInlineContent) => {
      const latex = inlineContent.props.latex;
      const host = document.createElement("span");
      host.className = "wiki-inline-math-host";
      host.setAttribute("contenteditable", "false");
      host.appendChild(closedInlineMath(latex));
      let root: Root | null = null;
      // The editor must not see a press on the formula (see InlineMathView).
      host.addEventListener("mousedown", (e) => {
        e.stopPropagation();
        if (!(e.target instanceof HTMLInputElement)) e.preventDefault();
      });
      host.addEventListener("click", (e) => {
        if (root) return;
        e.preventDefault();
        e.stopPropagation();
        host.textContent = "";
        root = createRoot(host);
        root.render(
          <InlineMathView
            latex={latex}
            startEditing
            onCommit={(next) => {
              updateInlineContent({ type: "wikiInlineMath", props: { latex: next } });
              window.dispatchEvent(new Event("wiki-inline-math-updated"));
            }}
          />,
        );
      });
      return {
        dom: host,
        destroy: () => {
          const r = root;
          root = null;
          // Not while React may be drawing (the editor can drop a formula from inside its own update).
          if (r) setTimeout(() => r.unmount(), 0);
        },
      };
    },
    toExternalHTML: (inlineContent) => {
      const span = document.createElement("span");
      span.className = "wiki-inline-math";
      span.innerHTML = typeset(inlineContent.props.latex, false);
      return { dom: span };
    },
  },
);

// The wiki's code blocks are drawn without colouring (no highlighter is
// given to the editor), yet the editor's colouring step walked the whole
// document for code blocks on every change: 50 ms a key press in a page of
// 9,000 blocks in the window, and as much again for each batch of a large
// page's load. The code block goes without that step.
const CODE_BLOCK = {
  ...defaultBlockSpecs.codeBlock,
  extensions: defaultBlockSpecs.codeBlock.extensions?.filter((make) => (make as () => { key?: string })().key !== "code-block-highlighter"),
} as typeof defaultBlockSpecs.codeBlock;

export const wikiSchema = BlockNoteSchema.create({
  blockSpecs: {
    ...defaultBlockSpecs,
    codeBlock: CODE_BLOCK,
    image: WikiImage(),
    wikiFormula: Formula(),
    wikiProperty: Property(),
    wikiCallout: Callout(),
    wikiRawMarkdown: RawMarkdown(),
    wikiProvenance: Provenance(),
    wikiAttachment: Attachment(),
  },
  inlineContentSpecs: { ...defaultInlineContentSpecs, wikiInlineMath: InlineMath },
});

type Editor = typeof wikiSchema.BlockNoteEditor;

const ops = (editor: Editor) => editor as unknown as MenuEditor;

/** The page's change handling for a change of the editor's document. */
function changed(editor: Editor) {
  documentChanged(
    editor,
    (doc) => useWikiStore.getState().onDocumentChange(doc),
    // The first change after a load is the editor's own, as for a page that comes in whole.
    () => useWikiStore.setState((s) => (s.justLoaded ? { justLoaded: false } : { dirty: true })),
  );
}

function currentBlock(editor: Editor) {
  return cursorBlock(ops(editor)) as Editor["document"][number] | undefined;
}

function insertAfterCursor(editor: Editor, block: Parameters<typeof insertAfter>[1]) {
  insertAfter(ops(editor), block);
  setTimeout(() => trackCursor(editor), 0);
}

/** Runs a change of the editor's own elements that the editor should not take for an edit. */
function outsideEditorWatch(editor: Editor, change: () => void) {
  let observer: { stop(): void; start(): void } | undefined;
  try {
    observer = (editor.prosemirrorView as unknown as { domObserver?: { stop(): void; start(): void } } | undefined)?.domObserver;
  } catch {
    observer = undefined;
  }
  observer?.stop();
  try {
    change();
  } finally {
    observer?.start();
  }
}

/** A toolbar button's action: blocks go after the cursor block. */
function runToolbarAction(editor: Editor, action: InsertAction) {
  if (action.kind === "image") void pickImageFile();
  else if (action.kind === "trigger") startTrigger(editor, action.trigger);
  else insertAfterCursor(editor, action.block);
}

/** A slash item's action: blocks go in place of an empty cursor block, else after it. */
function runSlashAction(editor: Editor, action: InsertAction) {
  if (action.kind === "trigger") return startTrigger(editor, action.trigger);
  const placed = placeBlock(ops(editor), action.kind === "image" ? NEW_BLOCKS.emptyParagraph : action.block, plainText);
  setTimeout(() => trackCursor(editor), 0);
  if (placed && action.kind === "image") void pickImageFile();
}

function Toolbar({ editor }: { editor: Editor }) {
  const { t } = useTranslation();
  const s = useWikiStore();
  const blocks = flattenOutline(s.outline);
  const selected = blocks.find((b) => b.id === s.selectedBlock);
  const doc = () => wholeDocument(editor);
  return (
    <div className="wiki-editor-toolbar" data-testid="wiki-editor-toolbar">
      <div className="wiki-toolbar-row">
        <div className="wiki-toolbar-page">
          <div className="wiki-toolbar-page-id">{s.openPage}</div>
          <div className="wiki-toolbar-selected">
            {selected ? t("wiki.selectedBlock", { id: selected.id }) : t("wiki.noBlockSelected")}
          </div>
        </div>
        <span className="wiki-toolbar-count">{t("wiki.indexedBlocks", { count: blocks.length })}</span>
        <span className={s.dirty ? "wiki-save-state dirty" : "wiki-save-state"} data-testid="wiki-save-state">
          {s.dirty ? t("wiki.unsavedChanges") : t("wiki.saved")}
        </span>
        <button
          type="button"
          data-testid="wiki-save-button"
          className={s.dirty ? "accent" : undefined}
          title={s.dirty ? t("wiki.saveUnsaved") : t("wiki.savePage")}
          disabled={!s.openPage || s.saving || s.syncing || s.reindexing}
          onClick={() => void s.save(doc())}
        >
          <Save size={13} aria-hidden /> {s.saving ? t("wiki.saving") : t("wiki.save")}
        </button>
        <button type="button" data-testid="wiki-rename-page-button" title={t("wiki.rename")} disabled={!s.openPage || s.busy || s.saving} onClick={() => void s.renamePage(doc())}>
          {t("wiki.rename")}
        </button>
        <button
          type="button"
          data-testid="wiki-delete-page-button"
          className="danger"
          title={t("wiki.delete")}
          disabled={!s.openPage || s.busy || s.saving}
          onClick={() => void s.deletePage()}
        >
          {t("wiki.delete")}
        </button>
        <span className="wiki-toolbar-separator" />
        <button
          type="button"
          data-testid="wiki-sync-index-button"
          title={t("wiki.syncKnowledgeBaseIndex")}
          disabled={s.busy || s.saving}
          onClick={() => void s.reindex(false, doc())}
        >
          <RefreshCw size={13} className={s.syncing ? "spin" : undefined} aria-hidden /> {s.syncing ? t("wiki.indexing") : t("wiki.syncIndex")}
        </button>
        <button
          type="button"
          data-testid="wiki-reindex-button"
          title={t("wiki.reindexKnowledgeBase")}
          disabled={s.busy || s.saving}
          onClick={() => void s.reindex(true, doc())}
        >
          <RefreshCw size={13} className={s.reindexing ? "spin" : undefined} aria-hidden /> {s.reindexing ? t("wiki.indexing") : t("wiki.reindex")}
        </button>
      </div>
      <InsertButtons t={t} run={(action) => runToolbarAction(editor, action)} />
      {s.selectedBlockType === "codeBlock" && <CodeLanguageControl onLanguage={(l) => setCodeLanguage(editor, l)} />}
    </div>
  );
}

/** Puts the trigger text at the cursor (in place of an empty block, else after it) and opens its menu. */
function startTrigger(editor: Editor, trigger: Trigger) {
  if (!placeBlock(ops(editor), { type: "paragraph", content: trigger }, plainText)) return;
  setTimeout(() => {
    try {
      editor.getExtension(SuggestionMenu)?.openSuggestionMenu(trigger);
    } catch {
      // The menu stays closed.
    }
  }, 0);
}

/** The wiki block kind an editor block type stands for. */
export function wikiKindOf(type: string): string {
  switch (type) {
    case "heading":
      return "heading";
    case "codeBlock":
      return "code";
    case "quote":
      return "quote";
    case "table":
      return "table";
    case "image":
      return "image";
    case "bulletListItem":
    case "numberedListItem":
    case "checkListItem":
    case "toggleListItem":
      return "list_item";
    default:
      return "paragraph";
  }
}

type CursorBlock = { id?: unknown; type: string; props?: Record<string, unknown>; content?: unknown };

/** The cursor facts of a block: its type, its wiki block id (anchor, else the indexed block with its kind and text) and a code block's language. */
export function cursorFacts(cur: CursorBlock, indexed: { id: string; kind: string; content: string }[]) {
  const language = cur.type === "codeBlock" ? String(cur.props?.language ?? "").trim() || "text" : undefined;
  let id: string | null = null;
  if (typeof cur.id === "string" && cur.id.startsWith("b-")) id = cur.id;
  else {
    const text = plainText(cur.content).trim();
    const kind = wikiKindOf(cur.type);
    if (text) id = indexed.find((b) => b.kind === kind && b.content.trim() === text)?.id ?? null;
  }
  return { type: cur.type, id, language };
}

function trackCursor(editor: Editor) {
  const cur = currentBlock(editor);
  const store = useWikiStore.getState();
  if (!cur) return store.setSelection(null, undefined);
  const f = cursorFacts(cur as CursorBlock, flattenOutline(store.outline));
  store.setSelection(f.type, f.id, f.language);
}

/** The block of a clicked element: the nearest editor block around it, searched for in the document. */
function trackClicked(editor: Editor, target: EventTarget | null): boolean {
  const el = target instanceof Element ? target.closest("[data-id]") : null;
  const id = el?.getAttribute("data-id");
  if (!id) return false;
  const found = editor.getBlock(id);
  if (!found) return false;
  const store = useWikiStore.getState();
  const language = found.type === "codeBlock" ? String((found.props as { language?: unknown }).language ?? "").trim() || "text" : undefined;
  store.setSelection(found.type, found.id.startsWith("b-") ? found.id : undefined, language);
  return true;
}

export const CODE_LANGUAGES = ["text", "ts", "js", "tsx", "jsx", "python", "rust", "json", "markdown", "bash", "powershell", "sql", "yaml"];

/** Sets `language` on the code block under the cursor, else on the selected block when that is a code block. */
function setCodeLanguage(editor: Editor, language: string) {
  const lang = language.trim() || "text";
  const cur = currentBlock(editor);
  let target = cur && cur.type === "codeBlock" ? cur : undefined;
  if (!target) {
    const sel = useWikiStore.getState().selectedBlock;
    const b = sel ? editor.getBlock(sel) : undefined;
    if (b && b.type === "codeBlock") target = b;
  }
  if (!target) return;
  editor.updateBlock(target, { props: { language: lang } } as never);
  setTimeout(() => changed(editor), 0);
}

/** The language select of the code block under the cursor, with a text box for other languages. */
export function CodeLanguageControl({ onLanguage }: { onLanguage: (language: string) => void }) {
  const { t } = useTranslation();
  const language = useWikiStore((s) => s.codeLanguage);
  const known = CODE_LANGUAGES.includes(language);
  return (
    <div className="wiki-toolbar-row wiki-code-language">
      <label htmlFor="wiki-code-language-select">{t("wiki.codeBlock.language")}</label>
      <select
        id="wiki-code-language-select"
        data-testid="wiki-code-language-select"
        value={known ? language : "__custom__"}
        onChange={(e) => {
          const v = e.target.value;
          if (v === "__custom__") {
            // The block keeps its language until one is typed.
            useWikiStore.getState().setCodeLanguageText("");
            return;
          }
          useWikiStore.getState().setCodeLanguageText(v);
          onLanguage(v);
        }}
      >
        {CODE_LANGUAGES.map((l) => (
          <option key={l} value={l}>
            {l}
          </option>
        ))}
        <option value="__custom__">{t("wiki.codeBlock.customLanguage")}</option>
      </select>
      {!known && (
        <input
          data-testid="wiki-code-language-input"
          placeholder={t("wiki.codeBlock.languagePlaceholder")}
          spellCheck={false}
          style={{ width: "7rem" }}
          value={language}
          onChange={(e) => {
            const v = e.target.value;
            useWikiStore.getState().setCodeLanguageText(v);
            if (v.trim()) onLanguage(v.trim());
          }}
        />
      )}
    </div>
  );
}

/** The editor's side menu, kept shown while the pointer or the focus is on it. */
function BridgedSideMenu(props: SideMenuProps) {
  const editor = useBlockNoteEditor();
  const menu = () => editor.getExtension(SideMenuExtension);
  const freeze = () => menu()?.freezeMenu();
  const unfreeze = () => menu()?.unfreezeMenu();
  return (
    <div
      className="wiki-block-editor-side-menu-bridge"
      onFocus={freeze}
      onBlur={unfreeze}
      onMouseEnter={freeze}
      onMouseLeave={unfreeze}
      onPointerEnter={freeze}
      onPointerLeave={unfreeze}
    >
      <SideMenu {...props} />
    </div>
  );
}

export function WikiBlockEditor() {
  const { t } = useTranslation();
  const loadCounter = useWikiStore((s) => s.loadCounter);
  const tooLarge = useWikiStore((s) => s.tooLarge);
  const text = useWikiStore((s) => s.loadedText);
  const host = useRef<HTMLDivElement>(null);
  // Plain text in pieces, one a frame: no depth to lay out, and no size that
  // holds the window (20 MB at once held it for 40 s).
  useEffect(() => {
    if (!tooLarge || !host.current) return;
    return appendTextInPieces(host.current, text);
  }, [tooLarge, text]);
  if (tooLarge)
    return (
      <div className="wiki-block-editor" data-testid="wiki-editor-too-large" ref={host}>
        <div className="wiki-too-large" role="status">
          {t("wiki.tooLargeToEdit")}
        </div>
      </div>
    );
  return <EditorInstance key={loadCounter} placeholder={t("wiki.selectOrCreatePage")} />;
}

function EditorInstance({ placeholder }: { placeholder: string }) {
  const { t } = useTranslation();
  // A large page comes in steps: the first blocks now, the rest appended in the background.
  const loader = useMemo(() => {
    const s = useWikiStore.getState();
    return pageLoader(s.docBlocks, FIRST_BLOCKS, BATCH_BLOCKS, s.docStream ?? undefined);
  }, []);
  const initial = loader.first;
  const pages = useWikiStore((s) => s.pages);
  const outline = useWikiStore((s) => s.outline);
  const blockToFocus = useWikiStore((s) => s.blockToFocus);
  const viewTab = useWikiStore((s) => s.viewTab);
  const selectedBlock = useWikiStore((s) => s.selectedBlock);
  const area = useRef<HTMLDivElement>(null);
  const editor = useCreateBlockNote({
    schema: wikiSchema,
    initialContent: (initial.length ? initial : [{ type: "paragraph", content: "" }]) as never,
    placeholders: { default: placeholder },
    // Neither the editing core nor the placeholders write style sheets of their own as an
    // editor comes and goes (see editorPlaceholder.ts); the page's style has their rules.
    disableExtensions: ["placeholder"],
    extensions: [placeholderMarks],
    _tiptapOptions: { injectCSS: false },
  }) as Editor;
  indexBlockLookups(editor);
  attachLoader(editor, loader);

  // The page's own change handling on every change of the document.
  useEffect(() => {
    const onMath = () => changed(editor);
    window.addEventListener("wiki-inline-math-updated", onMath);
    return () => window.removeEventListener("wiki-inline-math-updated", onMath);
  }, [editor]);

  // The loaded page's baseline is the editor's first document; the
  // attachments section inserts its images and files through the editor.
  useEffect(() => {
    loader.start(editor, () => {
      const changedMeanwhile = takeChangedWhileLoading(editor);
      useWikiStore.getState().pageWhole(changedMeanwhile);
      if (changedMeanwhile) {
        useWikiStore.setState({ justLoaded: false });
        useWikiStore.getState().onDocumentChange(editor.document as unknown[]);
      } else useWikiStore.getState().editorReady(editor.document as unknown[]);
    });
    setEditorBridge({ insertAfterCursor: (block) => insertAfterCursor(editor, block as never) });
    return () => {
      setEditorBridge(null);
      dropEditor(editor);
    };
  }, [editor]);

  // Focus a block asked for by another view, once the editor shows it.
  useBlockFocus(
    area,
    blockToFocus,
    viewTab === "editor",
    selectedBlock,
    (change) => outsideEditorWatch(editor, change),
    () => useWikiStore.getState().clearFocus(),
  );

  // A trigger typed inside another menu's query ("/" in "[[concepts/",
  // "#" in "[[page#part") is text of that query, not a new menu.
  const noOtherMenu = useCallback(() => !editor.getExtension(SuggestionMenu)?.shown(), [editor]);
  const pick = (kind: "page" | "block" | "tag", text: string) => completeSuggestion(ops(editor), kind, text, plainText);
  const translate = (key: string) => t(key);
  const slashItems = (query: string) =>
    slashMenuItems<DefaultReactSuggestionItem>(
      wikiSlashItems(translate, (action) => runSlashAction(editor, action)),
      getDefaultReactSlashMenuItems(editor),
      query,
    );

  // "[[" and "((" typed anywhere in a line open their menus.
  const onKeyUp = (e: ReactKeyboardEvent) => {
    setTimeout(() => trackCursor(editor), 0);
    if (e.key !== "[" && e.key !== "(") return;
    const cur = currentBlock(editor);
    const text = cur ? plainText(cur.content) : "";
    const menu = editor.getExtension(SuggestionMenu);
    if (!menu || menu.shown()) return;
    if (text.endsWith("[[")) menu.openSuggestionMenu("[[");
    else if (text.endsWith("((")) menu.openSuggestionMenu("((");
  };

  return (
    <div
      className="wiki-block-editor"
      data-testid="wiki-block-editor"
      onKeyDownCapture={(e) => {
        // Ctrl+S (Cmd+S) saves the page as the Save button does, instead of
        // reaching the editor or the web view's own page save.
        if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "s") {
          e.preventDefault();
          e.stopPropagation();
          const st = useWikiStore.getState();
          if (st.openPage && !st.saving && !st.syncing && !st.reindexing) void st.save(wholeDocument(editor));
        }
      }}
    >
      <Toolbar editor={editor} />
      <div
        ref={area}
        className="wiki-editor-area"
        style={placeholderStyle({ ...editor.dictionary.placeholders, default: placeholder })}
        onKeyUp={onKeyUp}
        onClick={(e) => {
          if (!trackClicked(editor, e.target)) setTimeout(() => trackCursor(editor), 0);
        }}
        onPasteCapture={(e) => takeImage(e, e.clipboardData, "wiki.errors.pasteImage")}
        onDragOver={(e) => e.preventDefault()}
        onDropCapture={(e) => takeImage(e, e.dataTransfer, "wiki.errors.dropImage")}
      >
        {/* The view's controls library needs a provider; the view would make its own, which
            writes a style element at each page opened and takes it out again (each a restyle of
            the whole page beside a long conversation). This one writes none: the classes it
            would write are for layout props the view's controls do not use. */}
        <MantineProvider withCssVariables={false} withGlobalClasses={false} getRootElement={() => undefined}>
          <BlockNoteView
            editor={editor}
            theme="dark"
            slashMenu={false}
            sideMenu={false}
            onChange={() => changed(editor)}
            onSelectionChange={() => trackCursor(editor)}
          >
            <SideMenuController sideMenu={BridgedSideMenu} />
            <SuggestionMenuController triggerCharacter="/" shouldOpen={noOtherMenu} getItems={async (q) => slashItems(q)} />
            <SuggestionMenuController triggerCharacter="[[" shouldOpen={noOtherMenu} getItems={async (q) => pageSuggestionItems(pages, q, translate, pick)} />
            <SuggestionMenuController
              triggerCharacter="(("
              shouldOpen={noOtherMenu}
              getItems={async (q) => blockSuggestionItems(flattenOutline(outline), q, translate, pick)}
            />
            <SuggestionMenuController
              triggerCharacter="#"
              shouldOpen={noOtherMenu}
              getItems={async (q) => tagSuggestionItems(knownTags(flattenOutline(outline), i18n.language), q, translate, pick)}
            />
          </BlockNoteView>
        </MantineProvider>
      </div>
    </div>
  );
}

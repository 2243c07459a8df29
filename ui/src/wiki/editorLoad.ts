// A large page goes into the block editor in steps: the editor is created
// with the page's first blocks, and the rest are appended a batch at a time
// between the window's other work, so that a page of thousands of blocks
// shows at once and the window never stops answering. A large page is also
// converted in steps (the page's engine converts about 200 KB a second):
// only its first blocks before the editor is created, the rest in short
// steps that take turns with the appends. Every block is a
// normal editor block once appended. The appends are not edits: they are
// kept out of the undo history and out of the change handling, and the
// loaded page's baseline is taken once the whole page is in. Whatever needs
// the whole document (save, rename, index sync) first appends the rest at
// once.
import { insertBlocks, type BlockNoteEditor } from "@blocknote/core";
import { blockWeight } from "./convert";
import { FIRST_BLOCKS, setPendingFlush } from "./editorFlush";

export { FIRST_BLOCKS, flushDocumentChange } from "./editorFlush";
export const BATCH_BLOCKS = 400;

type AnyEditor = BlockNoteEditor<any, any, any>;

export interface PageLoader {
  /** The blocks the editor is created with. */
  readonly first: unknown[];
  /** True while blocks of the page remain to be appended. */
  pending(): boolean;
  /** True while the loader itself changes the document. */
  appending(): boolean;
  /** Starts appending in the background; `ready` runs once the whole page is in. */
  start(editor: AnyEditor, ready: () => void): void;
  /** Appends everything that remains now. */
  finish(): void;
  /** Stops appending (the editor goes away). */
  stop(): void;
}

/** The part of a page still being converted, as the loader reads it: `blocks` grows with each `step`. */
export interface BlockStream {
  readonly blocks: unknown[];
  step(minBlocks: number, ms?: number): boolean;
  done(): boolean;
}

/** Longest stretch of conversion between two appends, so that the window keeps answering. */
export const CONVERT_MS = 40;

/**
 * The loader of a page's `blocks`; with `stream`, `blocks` is the stream's
 * own list, which the loader converts further between its appends.
 */
export function pageLoader(blocks: unknown[], first = FIRST_BLOCKS, batch = BATCH_BLOCKS, stream?: BlockStream): PageLoader {
  // Sizes count nested blocks too: a list item holding hundreds costs as much to draw.
  const weights: number[] = [];
  const weightOf = (i: number) => {
    while (weights.length <= i) weights.push(blockWeight(blocks[weights.length] as { children?: unknown[] }));
    return weights[i];
  };
  /** How many blocks from `from` on make up about `size` (at least one, if there is one). */
  const span = (from: number, size: number) => {
    let end = from;
    let taken = 0;
    while (end < blocks.length && (end === from || taken < size)) taken += weightOf(end++);
    return end - from;
  };
  const head = blocks.slice(0, span(0, first));
  // The next block to append.
  let next = head.length;
  /** The size of the converted blocks waiting to be appended. */
  const waiting = () => {
    let n = 0;
    for (let i = next; i < blocks.length && n < batch; i++) n += weightOf(i);
    return n;
  };
  let editor: AnyEditor | null = null;
  let onReady: (() => void) | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let busy = false;

  const converting = () => !!stream && !stream.done();
  const left = () => next < blocks.length || converting();
  const append = (size: number) => {
    if (!editor || next >= blocks.length) return;
    const part = blocks.slice(next, next + span(next, size));
    next += part.length;
    busy = true;
    try {
      editor.transact((tr) => {
        // After the document's last top-level block, wherever the user has got to meanwhile.
        const group = tr.doc.firstChild;
        const last = group?.lastChild?.attrs.id as string | undefined;
        if (!last) return;
        insertBlocks(tr, part as never, last, "after");
        tr.setMeta("addToHistory", false);
      });
    } finally {
      busy = false;
    }
  };
  const done = () => {
    const ready = onReady;
    onReady = null;
    ready?.();
  };
  const step = () => {
    timer = undefined;
    // Converting and appending take turns, each a short step of its own.
    const ready = waiting();
    if (ready < batch && converting()) {
      stream!.step(batch - ready, CONVERT_MS);
    } else append(batch);
    if (left()) timer = setTimeout(step, 0);
    else done();
  };

  return {
    first: head,
    pending: left,
    appending: () => busy,
    start(e, ready) {
      editor = e;
      onReady = ready;
      if (!left()) done();
      else timer = setTimeout(step, 0);
    },
    finish() {
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
      if (converting()) stream!.step(Infinity);
      if (next < blocks.length) append(Infinity);
      done();
    },
    stop() {
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
      onReady = null;
      editor = null;
    },
  };
}

const loaders = new WeakMap<object, PageLoader>();
const changeTimers = new WeakMap<object, ReturnType<typeof setTimeout>>();
const changedWhileLoading = new WeakSet<object>();

/** Above this many top-level blocks the change handling runs once typing pauses, not on every key. */
export const SETTLE_BLOCKS = 1500;
export const SETTLE_MS = 150;

export function attachLoader(editor: object, loader: PageLoader): void {
  loaders.set(editor, loader);
}

/** The editor's whole document: blocks still waiting to be appended are appended first. */
export function wholeDocument(editor: AnyEditor): unknown[] {
  loaders.get(editor)?.finish();
  const timer = changeTimers.get(editor);
  if (timer !== undefined) clearTimeout(timer);
  changeTimers.delete(editor);
  setPendingFlush(null);
  return editor.document as unknown[];
}

/**
 * Runs `handle` with the editor's document for a change of it: not for the
 * loader's own appends; once the page is whole for a change made while it
 * loads; after a short pause in typing for a large document, where reading
 * the document costs more than a key press should.
 */
export function documentChanged(editor: AnyEditor, handle: (doc: unknown[]) => void, early: () => void): void {
  const loader = loaders.get(editor);
  if (loader?.appending()) return;
  if (loader?.pending()) {
    // Counted as unsaved at once, so that leaving the page asks first.
    changedWhileLoading.add(editor);
    early();
    return;
  }
  const old = changeTimers.get(editor);
  if (old !== undefined) clearTimeout(old);
  changeTimers.delete(editor);
  const top = editor.transact((tr) => tr.doc.firstChild?.childCount ?? 0);
  if (top <= SETTLE_BLOCKS) {
    handle(editor.document as unknown[]);
    return;
  }
  const run = () => {
    clearTimeout(timer);
    changeTimers.delete(editor);
    setPendingFlush(null);
    handle(editor.document as unknown[]);
  };
  const timer = setTimeout(run, SETTLE_MS);
  changeTimers.set(editor, timer);
  setPendingFlush(run);
}

/** Whether the user changed the document while the page was still loading (asked once the page is whole). */
export function takeChangedWhileLoading(editor: object): boolean {
  const changed = changedWhileLoading.has(editor);
  changedWhileLoading.delete(editor);
  return changed;
}

/** Stops the loader and any pending change handling of an editor that goes away. */
export function dropEditor(editor: object): void {
  loaders.get(editor)?.stop();
  loaders.delete(editor);
  const timer = changeTimers.get(editor);
  if (timer !== undefined) clearTimeout(timer);
  changeTimers.delete(editor);
  setPendingFlush(null);
}

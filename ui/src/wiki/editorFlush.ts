// What the wiki's store needs of the block editor's page loading, apart from
// the editor itself (whose code is loaded when the editor is first shown).

/** Blocks (nested ones counted) the editor is created with; the rest follow in batches. */
export const FIRST_BLOCKS = 150;

let pendingFlush: (() => void) | null = null;

/** The change handling that waits for a pause in typing, if any (set by the editor's loader). */
export function setPendingFlush(run: (() => void) | null): void {
  pendingFlush = run;
}

/** Runs a change handling that waits for a pause in typing now (before asking about unsaved changes). */
export function flushDocumentChange(): void {
  pendingFlush?.();
}

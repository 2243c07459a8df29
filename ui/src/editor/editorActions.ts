// What the editor panel does with the native side: open by dialog, save,
// reload from disk, and the agent's editor events. Every failure goes to the
// page's log; the panel shows none itself. The agent's events change the
// store, not the panel: they are heard for as long as the page lives, so a
// file the agent opens while another tab is shown is there when the Editor
// tab comes back.
import {
  CHANGED_ON_DISK,
  emit,
  listen,
  openFileDialog,
  readFileContent,
  saveFile,
  textHash,
  type OpenedFile,
  type UnlistenFn,
} from "../native";
import type { AppStore } from "../store/appStore";
import type { OpenFile } from "../store/types";
import { fileNameOf, languageForPath } from "./languages";

export const EDITOR_EVENT = "editor_state_changed";
export const EDITOR_RESPONSE_EVENT = "editor_state_response";

function recordOf(file: OpenedFile, isDirty = false): OpenFile {
  return {
    path: file.path,
    name: fileNameOf(file.path),
    content: file.content,
    // The native side labels the file; a missing label is read from the name.
    language: typeof file.language === "string" && file.language !== "" ? file.language : languageForPath(file.path),
    isDirty,
    baseContent: file.content,
  };
}

export async function openByDialog(store: AppStore): Promise<void> {
  let file: OpenedFile | null;
  try {
    file = await openFileDialog();
  } catch (e) {
    store.getState().addLog("error", "Failed to open file", e);
    return;
  }
  if (file === null || file === undefined) return;
  store.getState().openEditorFile(recordOf(file));
}

export async function saveActive(store: AppStore): Promise<void> {
  const s = store.getState();
  const file = s.editorFiles.find((f) => f.path === s.activeEditorFile);
  if (!file) return;
  // The text as it stands at the click; edits made while the write runs stay dirty.
  const { path, content, baseContent } = file;
  // Only over the text last read or saved, unless the user saves again after
  // being told the file changed on disk.
  const overwrite = file.saveProblem?.changedOnDisk === true;
  try {
    const expectedHash = baseContent === undefined || overwrite ? undefined : await textHash(baseContent);
    await saveFile(path, content, overwrite ? { overwrite } : { expectedHash });
  } catch (e) {
    const error = e instanceof Error ? e.message : String(e);
    store.getState().updateEditorFile(path, { saveProblem: { error, changedOnDisk: error.includes(CHANGED_ON_DISK) } });
    store.getState().addLog("error", "Failed to save file", e);
    return;
  }
  const now = store.getState().editorFiles.find((f) => f.path === path);
  if (!now) return;
  store.getState().updateEditorFile(path, {
    baseContent: content,
    saveProblem: undefined,
    ...(now.content === content ? { isDirty: false } : {}),
  });
  store.getState().addLog("info", `Saved: ${now.name}`);
}

export async function refreshActive(store: AppStore): Promise<void> {
  const s = store.getState();
  const file = s.editorFiles.find((f) => f.path === s.activeEditorFile);
  if (!file) return;
  try {
    const fresh = await readFileContent(file.path);
    const now = store.getState().editorFiles.find((f) => f.path === file.path);
    if (!now) return;
    store.getState().updateEditorFile(file.path, {
      content: fresh.content,
      language: now.language || fresh.language,
      baseContent: fresh.content,
      saveProblem: undefined,
    });
    store.getState().addLog("info", `Refreshed: ${now.name}`);
  } catch (e) {
    store.getState().addLog("error", "Failed to refresh file", e);
  }
}

export function chooseLanguage(store: AppStore, language: string): void {
  const path = store.getState().activeEditorFile;
  if (path !== null) store.getState().updateEditorFile(path, { language });
}

function respond(payload: unknown): void {
  // Nothing on the native side has to be listening; a refusal only goes to the console.
  emit(EDITOR_RESPONSE_EVENT, payload).catch((e) => console.debug("editor_state_response not delivered:", e));
}

function isOpenedFile(value: unknown): value is OpenedFile & { name?: unknown; isDirty?: unknown } {
  if (value === null || typeof value !== "object") return false;
  const f = value as Record<string, unknown>;
  return typeof f.path === "string" && typeof f.content === "string";
}

/** Handles one "editor_state_changed" payload from the agent's editor tool. */
export function handleEditorEvent(store: AppStore, payload: unknown): void {
  if (payload === null || typeof payload !== "object") return;
  const p = payload as Record<string, unknown>;
  const s = store.getState();
  switch (p.action) {
    case "open": {
      if (!isOpenedFile(p.file)) return;
      const file = p.file;
      const record = recordOf(file, file.isDirty === true);
      if (typeof file.name === "string" && file.name !== "") record.name = file.name;
      s.openEditorFile(record);
      s.addLog("info", `AI Agent opened: ${record.name}`);
      return;
    }
    case "close": {
      if (typeof p.path === "string") {
        s.closeEditorFile(p.path);
        s.addLog("info", `AI Agent closed: ${p.path}`);
      } else if (s.activeEditorFile !== null) {
        s.closeEditorFile(s.activeEditorFile);
        s.addLog("info", "AI Agent closed current file");
      }
      return;
    }
    case "list":
      respond({ action: "list", files: s.editorFiles.map((f) => f.path) });
      return;
    case "get_current":
      respond({ action: "get_current", file: s.activeEditorFile });
      return;
    default:
      return;
  }
}

/**
 * Hears the agent's editor events into the store until the returned function
 * is called (which also covers a subscription still being made).
 */
export function listenEditorEvents(store: AppStore): () => void {
  let unlisten: UnlistenFn | null = null;
  let alive = true;
  void listen(EDITOR_EVENT, ({ payload }) => handleEditorEvent(store, payload)).then(
    (fn) => {
      if (alive) unlisten = fn;
      else fn();
    },
    (e) => console.error("Failed to listen for editor events:", e),
  );
  return () => {
    alive = false;
    unlisten?.();
    unlisten = null;
  };
}

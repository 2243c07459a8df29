// Images and files of the open page: the media map that shows local images
// as data addresses, adding images by paste, drop or file pick (stored in the
// page's assets folder), the attachments section's actions, and importing a
// document into the wiki.
import { dialog } from "../native/framework";
import { wikiClient, type WikiAttachment } from "../native/wiki";
import { translate } from "../texts/i18n";
import { displayAddress, hasAddressScheme, resolveImagePath, splitTrailingAnchor } from "./markup";
import { errorText, useWikiStore } from "./wikiStore";

export type MediaMap = Record<string, string>;

export const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "gif", "webp", "svg"];
const IMAGE_PATH = new RegExp(`\\.(${IMAGE_EXTENSIONS.join("|")})$`, "i");

/** A path percent-decoded with "\" turned into "/"; only the slashes when it is no valid percent-encoding. */
export function normaliseMediaPath(path: string): string {
  try {
    return decodeURIComponent(path).replace(/\\/g, "/");
  } catch {
    return path.replace(/\\/g, "/");
  }
}

/** A local path (no address scheme) naming an image file, query and fragment aside. */
export function isLocalImagePath(path: string): boolean {
  if (!path || hasAddressScheme(path)) return false;
  return IMAGE_PATH.test(path.replace(/[?#].*$/, ""));
}

const WHOLE_LINE_IMAGE = /^!\[[^\]\n]*\]\(\s*(?:<([^<>\n]+)>|([^()\s<>]+))(?:\s+(?:"[^"]*"|'[^']*'))?\s*\)$/;
const EMBED = /!\[\[([^\]\n]+?)\]\]/g;
const INLINE_IMAGE = /!\[[^\]\n]*\]\(\s*<?([^()\s<>]+)>?(?:\s+(?:"[^"]*"|'[^']*'))?\s*\)/g;

/** The image paths of a page, each once: attachments, whole-line images, embeds, inline images. */
export function pageImagePaths(text: string, attachments: WikiAttachment[]): string[] {
  const out: string[] = [];
  const add = (p: string) => {
    if (isLocalImagePath(p) && !out.includes(p)) out.push(p);
  };
  for (const a of attachments) add(a.relative_path);
  for (const line of text.split("\n")) {
    const m = WHOLE_LINE_IMAGE.exec(splitTrailingAnchor(line.trim()).text.trim());
    if (m) add(m[1] ?? m[2]);
  }
  for (const m of text.matchAll(EMBED)) add(m[1].trim());
  for (const m of text.matchAll(INLINE_IMAGE)) add(m[1]);
  return out;
}

function resolvedKey(root: string, page: string | null, path: string): string | null {
  try {
    return normaliseMediaPath(resolveImagePath(root, page, path));
  } catch {
    return null;
  }
}

function remember(map: MediaMap, root: string, page: string | null, path: string, answer: { path: string; data_url: string }) {
  map[normaliseMediaPath(path)] = answer.data_url;
  if (answer.path) map[normaliseMediaPath(answer.path)] = answer.data_url;
  const key = resolvedKey(root, page, path);
  if (key) map[key] = answer.data_url;
}

/** Every image of the page as a data address; a path whose request fails is left out. */
export async function buildMediaMap(root: string, page: string, text: string, attachments: WikiAttachment[]): Promise<MediaMap> {
  const map: MediaMap = {};
  await Promise.all(
    pageImagePaths(text, attachments).map(async (p) => {
      try {
        remember(map, root, page, p, await wikiClient.mediaDataUrl(page, p));
      } catch {
        // shown through its asset address instead
      }
    }),
  );
  return map;
}

/** The address the editor shows for an image path. */
export function mapAddress(map: MediaMap, path: string): string {
  return map[normaliseMediaPath(path)] ?? map[path] ?? displayAddress(path);
}

/** The address of an image being inserted: its data address, else the asset address of the resolved path. */
export async function resolveMedia(path: string): Promise<string> {
  const { root, openPage } = useWikiStore.getState();
  const resolved = (() => {
    try {
      return resolveImagePath(root ?? "", openPage, path);
    } catch {
      return path;
    }
  })();
  if (!openPage) return displayAddress(resolved);
  try {
    const answer = await wikiClient.mediaDataUrl(openPage, path);
    const map = { ...useWikiStore.getState().mediaMap };
    remember(map, root ?? "", openPage, path, answer);
    useWikiStore.setState({ mediaMap: map });
    return answer.data_url;
  } catch {
    return displayAddress(resolved);
  }
}

/** What the editor lends the panel: inserting a block after the cursor block. */
export interface EditorBridge {
  insertAfterCursor(block: Record<string, unknown>): void;
}

let bridge: EditorBridge | null = null;

export function setEditorBridge(next: EditorBridge | null) {
  bridge = next;
}

const stemOf = (path: string) => (path.split("/").pop() ?? "").replace(/\.[^.]*$/, "");

async function insertImage(relativePath: string) {
  const url = await resolveMedia(relativePath);
  bridge?.insertAfterCursor({
    type: "image",
    props: { url, caption: stemOf(relativePath) || "image", name: relativePath, showPreview: true },
  });
}

/** Stores a pasted or dropped image in the page's assets folder and shows it; false when nothing was done. */
export async function attachFile(file: File): Promise<boolean> {
  const page = useWikiStore.getState().openPage;
  if (!page || !file.type.startsWith("image/")) return false;
  const data = new Uint8Array(await file.arrayBuffer());
  const bytes = new Array<number>(data.length);
  for (let i = 0; i < data.length; i++) bytes[i] = data[i];
  const r = (await wikiClient.attachMediaBytes(page, file.name || "image.png", bytes)) as { relative_path: string };
  await insertImage(r.relative_path);
  await useWikiStore.getState().refreshAttachments();
  return true;
}

/** The first image file of a paste or drop, if any. */
export function firstImageFile(data: DataTransfer | null): File | null {
  if (!data) return null;
  for (const f of Array.from(data.files ?? [])) if (f.type.startsWith("image/")) return f;
  for (const item of Array.from(data.items ?? [])) {
    if (item.kind === "file" && item.type.startsWith("image/")) {
      const f = item.getAsFile();
      if (f) return f;
    }
  }
  return null;
}

/** Paste and drop: an image file is taken from the editor and attached; anything else is left to it. */
export function takeImage(event: { preventDefault(): void; stopPropagation(): void }, data: DataTransfer | null, errorKey: string) {
  const file = firstImageFile(data);
  if (!file || !useWikiStore.getState().openPage) return;
  event.preventDefault();
  event.stopPropagation();
  attachFile(file).catch((e) => useWikiStore.getState().setError(translate(errorKey, { error: errorText(e) })));
}

/** Picks an image file with the native dialog, copies it into the page's assets folder and shows it. */
export async function pickImageFile(): Promise<void> {
  const page = useWikiStore.getState().openPage;
  if (!page) return;
  useWikiStore.setState({ error: null, notice: null });
  try {
    const chosen = await dialog.open({ multiple: false, filters: [{ name: "Images", extensions: IMAGE_EXTENSIONS }] });
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!path) return;
    const r = (await wikiClient.attachMedia(page, path)) as { relative_path: string };
    await insertImage(r.relative_path);
    await useWikiStore.getState().refreshAttachments();
  } catch (e) {
    useWikiStore.getState().setError(translate("wiki.errors.attachImage", { error: errorText(e) }));
  }
}

/** "Reference": an image block for an image, an attachment block for any other file. */
export async function referenceAttachment(a: WikiAttachment): Promise<void> {
  if (isLocalImagePath(a.relative_path)) {
    const url = await resolveMedia(a.relative_path);
    bridge?.insertAfterCursor({
      type: "image",
      props: { url, caption: a.name.replace(/\.[^.]*$/, ""), name: a.relative_path, showPreview: true },
    });
  } else {
    bridge?.insertAfterCursor({ type: "wikiAttachment", props: { name: a.name, path: a.relative_path } });
  }
}

export async function renameAttachment(a: WikiAttachment): Promise<void> {
  const store = useWikiStore.getState();
  const page = store.openPage;
  if (!page) return;
  if (!(await store.confirmDiscard())) return;
  const answer = await store.ask(
    {
      kind: "input",
      title: translate("wiki.dialogs.renameAttachment"),
      message: a.relative_path,
      placeholder: a.name,
      confirmText: translate("wiki.save"),
    },
    a.name,
  );
  if (typeof answer !== "string" || !answer.trim() || answer.trim() === a.name) return;
  useWikiStore.setState({ error: null, notice: null });
  try {
    const r = (await wikiClient.renameAttachment(page, a.relative_path, answer.trim())) as { name?: string };
    await store.refreshAttachments(page);
    useWikiStore.setState({ dirty: false });
    await useWikiStore.getState().openPageNow(page);
    useWikiStore.setState({ notice: translate("wiki.notices.renamedAttachment", { name: r?.name ?? answer.trim() }) });
  } catch (e) {
    useWikiStore.getState().setError(translate("wiki.errors.renameAttachment", { error: errorText(e) }));
  }
}

export async function deleteAttachment(a: WikiAttachment): Promise<void> {
  const store = useWikiStore.getState();
  const page = store.openPage;
  if (!page || a.referenced) return;
  const ok = await store.ask({
    kind: "confirm",
    danger: true,
    title: translate("wiki.dialogs.deleteAttachment"),
    message: translate("wiki.dialogs.deleteAttachmentMessage", { path: a.relative_path }),
  });
  if (ok !== true) return;
  useWikiStore.setState({ error: null, notice: null });
  try {
    await wikiClient.deleteAttachment(page, a.relative_path);
    await store.refreshAttachments(page);
    useWikiStore.setState({ notice: translate("wiki.notices.deletedAttachment", { name: a.name }) });
  } catch (e) {
    useWikiStore.getState().setError(translate("wiki.errors.deleteAttachment", { error: errorText(e) }));
  }
}

export async function deleteUnusedAttachments(): Promise<void> {
  const store = useWikiStore.getState();
  const page = store.openPage;
  const unused = store.attachments.filter((a) => !a.referenced);
  if (!page || unused.length === 0) return;
  const ok = await store.ask({
    kind: "confirm",
    danger: true,
    title: translate("wiki.dialogs.deleteUnusedAttachments"),
    message: translate("wiki.dialogs.deleteUnusedAttachmentsMessage", { count: unused.length }),
  });
  if (ok !== true) return;
  useWikiStore.setState({ error: null, notice: null });
  for (const a of unused) {
    try {
      await wikiClient.deleteAttachment(page, a.relative_path);
    } catch (e) {
      // The ones after it stay; the list is not reloaded.
      useWikiStore.getState().setError(translate("wiki.errors.deleteUnusedAttachments", { error: errorText(e) }));
      return;
    }
  }
  await store.refreshAttachments(page);
  useWikiStore.setState({ notice: translate("wiki.notices.deletedUnusedAttachments", { count: unused.length }) });
}

/** "Import file": a document picked with the native dialog becomes a raw copy and an extracted page, which opens. */
export async function importFile(): Promise<void> {
  const store = useWikiStore.getState();
  if (!(await store.confirmDiscard())) return;
  useWikiStore.setState({ error: null, notice: null });
  try {
    const chosen = await dialog.open({ multiple: false });
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!path) return;
    useWikiStore.setState({ busy: true });
    const r = (await wikiClient.import(path)) as { extracted_path?: string | null; page_id?: string | null };
    await Promise.all([store.loadWiki(), store.refreshHealth()]);
    const target = r?.extracted_path || r?.page_id;
    if (target) {
      useWikiStore.setState({ dirty: false });
      await useWikiStore.getState().openPageNow(target);
      if (useWikiStore.getState().viewTab !== "read") useWikiStore.setState({ viewTab: "editor" });
    }
  } catch (e) {
    useWikiStore.getState().setError(translate("wiki.errors.import", { error: errorText(e) }));
  } finally {
    useWikiStore.setState({ busy: false });
  }
}

// The native side's notices: session files left out of the list, damaged or
// unfinished lines kept aside, refused skills. Each reaches the Debug Logs
// once: those told before the page listened are asked for, later ones come
// as "notice" events, and a notice both ways is shown by its number once.
import { invoke } from "../native";
import { listen } from "../native/events";
import type { AppStore } from "../store/appStore";

export const NOTICE_EVENT = "notice";

export interface NoticeRecord {
  seq: number;
  target?: string;
  text: string;
  time?: string;
}

/** Shows every notice in the store's log from now on; returns the teardown. */
export async function followNotices(store: AppStore): Promise<() => void> {
  const shown = new Set<number>();
  const show = (n: unknown) => {
    if (!n || typeof n !== "object") return;
    const { seq, text } = n as NoticeRecord;
    if (typeof seq !== "number" || typeof text !== "string" || shown.has(seq)) return;
    shown.add(seq);
    store.getState().addLog("warn", text);
  };
  // Listening first: a notice told while the earlier ones are read is not missed.
  const unlisten = await listen<NoticeRecord>(NOTICE_EVENT, ({ payload }) => show(payload));
  try {
    const told = await invoke<NoticeRecord[]>("get_notices", { after: 0 });
    for (const n of Array.isArray(told) ? told : []) show(n);
  } catch (e) {
    console.error("Failed to read the notices:", e);
  }
  return unlisten;
}

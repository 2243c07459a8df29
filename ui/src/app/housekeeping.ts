// Bounds on the message list and the log, and reloading the conversation when
// the window wakes with an empty list.
import { getAgentMessages } from "../native";
import type { AppStore } from "../store/appStore";
import { convertRestoredMessages, mergeMessages } from "./restore";

export const MAX_MESSAGES = 1000;
export const MAX_LOGS = 500;
export const HOUSEKEEPING_MS = 60_000;

export function trimToBounds(store: AppStore): void {
  const s = store.getState();
  if (s.messages.length > MAX_MESSAGES) s.trimMessages(MAX_MESSAGES);
  if (s.logs.length > MAX_LOGS) s.trimLogs(MAX_LOGS);
}

/**
 * Trims a list within HOUSEKEEPING_MS of its growing past its bound. Only a
 * list that grew sets the timer: an idle page is not woken for nothing.
 */
export function startHousekeeping(store: AppStore): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const arm = () => {
    const s = store.getState();
    if (timer !== null || (s.messages.length <= MAX_MESSAGES && s.logs.length <= MAX_LOGS)) return;
    timer = setTimeout(() => {
      // Each list's trim is a change of its own: none sets a timer while both are trimmed.
      trimToBounds(store);
      timer = null;
    }, HOUSEKEEPING_MS);
  };
  const unsubscribe = store.subscribe(arm);
  arm();
  return () => {
    unsubscribe();
    if (timer !== null) clearTimeout(timer);
  };
}

/** Returns the wake handler; it runs at most one restore at a time. */
export function createWakeRestore(store: AppStore): () => Promise<void> {
  let running = false;
  return async () => {
    const s = store.getState();
    if (running || s.messages.length > 0 || s.isStreaming) return;
    running = true;
    try {
      const views = await getAgentMessages();
      if (views.length > 0) {
        store.getState().setMessages(mergeMessages(convertRestoredMessages(views), store.getState().messages));
        store.getState().addLog("info", `Conversation restored after wake: ${views.length} messages loaded`);
      }
    } catch (e) {
      store.getState().addLog("error", "Failed to restore conversation after wake", e);
    } finally {
      running = false;
    }
  };
}

// Window-wide keys: model selector, help, interrupting an answer, tool mode.
import { setToolMode, stopStreaming } from "../native";
import type { AppStore } from "../store/appStore";
import { anyDialogOpen, isTabKey, modalOpen } from "../dialogs/modal";

/** The chat input's field: the one text field where Tab switches the mode instead of moving on. */
export const CHAT_INPUT_ID = "message-input";

/**
 * Whether Tab on this target switches the tool mode: only on the page body or
 * in the chat input, and never while a dialog is open. Anywhere else (a
 * dialog's field, a menu, a form, the terminal, the editors) Tab moves the
 * focus or belongs to the widget, so a keyboard user never changes the
 * agent's access by walking through a form. While a panel such as the log
 * is open, a Tab that walked past its last control lands on the page body:
 * it moves on there too.
 */
export function isModeToggleTarget(target: EventTarget | null): boolean {
  if (modalOpen()) return false;
  if (target === null || target === document.body || target === document.documentElement || target === document)
    return !anyDialogOpen();
  return target instanceof HTMLElement && target.id === CHAT_INPUT_ID && target.tagName === "TEXTAREA";
}

export function isEditableTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable;
}

export function isTerminalTarget(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return (
    target.closest(".xterm") !== null ||
    target.classList.contains("xterm-helper-textarea") ||
    target.closest("[data-terminal]") !== null
  );
}

/** The key-down listener the App root installs on the window in the capture phase. */
export function createShortcutHandler(store: AppStore): (event: KeyboardEvent) => Promise<void> {
  return async (event: KeyboardEvent) => {
    const s = store.getState();
    const isEscape = event.key === "Escape";
    console.debug("[Keyboard] Key pressed:", event.key, "isEscape:", isEscape);

    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "m") {
      event.preventDefault();
      s.setShowModelSelector(!s.showModelSelector);
      return;
    }

    if (event.key === "F1") {
      event.preventDefault();
      s.setShowHelp(true);
      return;
    }

    if (isEscape) {
      console.debug("[ESC] Key detected, isStreaming:", s.isStreaming);
      if (s.isStreaming) {
        event.preventDefault();
        event.stopPropagation();
        console.debug("[ESC] Interrupting streaming...");
        s.addLog("info", "Interrupted by user (ESC)");
        try {
          await stopStreaming();
          store.getState().setIsStreaming(false);
          store.getState().dropQueuedMessages();
        } catch (e) {
          store.getState().addLog("error", "Failed to interrupt streaming", e);
        }
      } else if (!isEditableTarget(event.target) && !modalOpen()) {
        // An open dialog closes itself on Escape, as its Cancel does.
        s.setShowModelSelector(false);
        s.setShowHelp(false);
        s.setShowSessionInfo(false);
      }
      return;
    }

    if (
      isTabKey(event) &&
      !event.ctrlKey &&
      !event.metaKey &&
      !event.altKey &&
      isModeToggleTarget(event.target)
    ) {
      event.preventDefault();
      event.stopPropagation();
      console.debug("[Tab] Toggling mode");
      const mode = s.agentStatus.toolMode === "plan" ? "build" : "plan";
      try {
        await setToolMode(mode);
        store.getState().setAgentStatus({ toolMode: mode });
        store.getState().addLog("info", `Switched to ${mode.toUpperCase()} mode`);
      } catch (e) {
        store.getState().addLog("error", "Failed to toggle mode", e);
      }
    }
  };
}

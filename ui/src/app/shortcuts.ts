// Window-wide keys: model selector, help, interrupting an answer, tool mode.
import { setToolMode, stopStreaming } from "../native";
import type { AppStore } from "../store/appStore";
import { anyDialogOpen, isComposingKey, isTabKey } from "../dialogs/modal";

/** Whether one of the menu bar's menus is open. */
export function menuOpen(): boolean {
  return document.querySelector('[data-testid="menu-dropdown"]') !== null;
}

/**
 * Whether Tab on this target switches the tool mode: only when nothing has
 * the focus (the target is the page body), and never while a dialog, a panel
 * or a menu is open. On every element that takes the focus (the chat input,
 * a button, a tab, a menu entry, a dialog's field) Tab moves the focus as
 * usual, so a keyboard user walks the whole page without ever changing the
 * agent's access by accident.
 */
export function isModeToggleTarget(target: EventTarget | null): boolean {
  if (anyDialogOpen() || menuOpen()) return false;
  return target === null || target === document.body || target === document.documentElement || target === document;
}

export function isEditableTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable;
}

/** Whether the target is the Shell terminal: its widget or the area around it. */
export function isTerminalTarget(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return (
    target.closest(".xterm") !== null ||
    target.classList.contains("xterm-helper-textarea") ||
    target.closest("[data-terminal]") !== null
  );
}

/**
 * Where a key was typed: the first of the event's path, so that a field inside a widget's shadow
 * root (the code editor's) is told as itself, not as the root's host, the event's target.
 */
function typedInto(event: Event): EventTarget | null {
  return event.composedPath?.()[0] ?? event.target;
}

/** The key-down listener the App root installs on the window in the capture phase. */
export function createShortcutHandler(store: AppStore): (event: KeyboardEvent) => Promise<void> {
  return async (event: KeyboardEvent) => {
    const s = store.getState();
    const isEscape = event.key === "Escape";
    console.debug("[Keyboard] Key pressed:", event.key, "isEscape:", isEscape);

    // A key that an input method is composing with is the input method's:
    // Escape there cancels the composition, never the run.
    if (isComposingKey(event)) return;
    // A key pressed in the terminal belongs to the program running there
    // (Escape to vim, Ctrl+M as Return, F1 to a program's help). The stop
    // button and the menus still work, and Ctrl+Tab leaves the terminal.
    if (isTerminalTarget(event.target)) return;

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
      // The topmost dialog, panel or menu takes Escape first and closes
      // itself; only with none open does Escape stop a run.
      if (anyDialogOpen() || menuOpen()) return;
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
      } else if (!isEditableTarget(typedInto(event))) {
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

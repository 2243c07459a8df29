// Window-wide keys: model selector, help, interrupting an answer, tool mode.
import { setToolMode, stopStreaming } from "../native";
import type { AppStore } from "../store/appStore";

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
        } catch (e) {
          store.getState().addLog("error", "Failed to interrupt streaming", e);
        }
      } else if (!isEditableTarget(event.target)) {
        s.setShowModelSelector(false);
        s.setShowHelp(false);
        s.setShowSessionInfo(false);
      }
      return;
    }

    if (
      event.key === "Tab" &&
      !event.ctrlKey &&
      !event.metaKey &&
      !event.altKey &&
      !isEditableTarget(event.target) &&
      !isTerminalTarget(event.target)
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

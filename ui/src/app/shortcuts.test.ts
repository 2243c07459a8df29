// The window-wide keys and where they were typed.
import { describe, expect, it } from "vitest";
import { createAppStore } from "../store/appStore";
import { createShortcutHandler } from "./shortcuts";

describe("Escape and where it was typed", () => {
  it("leaves the shown panels alone when typed in a field inside a widget's shadow root, as in any field", async () => {
    const store = createAppStore();
    const handler = createShortcutHandler(store);
    const host = document.createElement("div");
    const button = document.createElement("button");
    document.body.append(host, button);
    const field = document.createElement("textarea");
    host.attachShadow({ mode: "open" }).append(field);
    const escapeFrom = async (at: Element) => {
      const heard: Promise<void>[] = [];
      const listener = (e: KeyboardEvent) => heard.push(handler(e));
      window.addEventListener("keydown", listener, true);
      at.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, composed: true }));
      window.removeEventListener("keydown", listener, true);
      await Promise.all(heard);
    };
    try {
      store.getState().setShowHelp(true);
      await escapeFrom(field);
      expect(store.getState().showHelp).toBe(true);
      // From a control of the page that takes no text, Escape closes them.
      await escapeFrom(button);
      expect(store.getState().showHelp).toBe(false);
    } finally {
      host.remove();
      button.remove();
    }
  });
});

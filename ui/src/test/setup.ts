import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";

// jsdom lays nothing out and has no ResizeObserver; the resizable panes only
// need one that exists.
if (!("ResizeObserver" in globalThis)) {
  class NoLayoutResizeObserver {
    observe(): void {}
    unobserve(): void {}
    disconnect(): void {}
  }
  (globalThis as unknown as { ResizeObserver: unknown }).ResizeObserver = NoLayoutResizeObserver;
}

afterEach(() => {
  cleanup();
  localStorage.clear();
  delete window.webkit;
  document.documentElement.classList.remove("light");
});

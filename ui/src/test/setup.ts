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
  // A test of the build runs in Node, with no page.
  if (typeof window === "undefined") return;
  cleanup();
  localStorage.clear();
  delete window.webkit;
  document.documentElement.classList.remove("light");
});

// The block editor's widgets ask for media queries, which jsdom lacks.
if (typeof window !== "undefined" && !window.matchMedia) {
  window.matchMedia = ((query: string) => ({
    matches: false,
    media: query,
    onchange: null,
    addListener() {},
    removeListener() {},
    addEventListener() {},
    removeEventListener() {},
    dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
}

import { afterAll, afterEach, vi } from "vitest";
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

// The files of a worker share its process and its page (see vite.config.ts):
// what one file set up must not reach the next. Its modules are dropped, so
// the next file loads the page's code anew; timers, stubbed globals,
// environment variables, storage and the document go back to what a fresh
// file starts with.
afterAll(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.unstubAllEnvs();
  vi.resetModules();
  if (typeof window === "undefined") return;
  localStorage.clear();
  sessionStorage.clear();
  document.title = "";
  document.body.replaceChildren();
  for (const element of [document.documentElement, document.body]) {
    for (const name of element.getAttributeNames()) element.removeAttribute(name);
  }
});

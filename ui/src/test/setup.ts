import { afterAll, afterEach, vi } from "vitest";
import { cleanup } from "@testing-library/react";
import { checkGlobalsKept, recordGlobals, recordPrototypes } from "./globalState";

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

// What the testing library sets before a worker's first file (it loads once
// per worker), set alike for every file: React is told its updates are
// awaited with act().
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A file that fails while its modules load runs none of its hooks, the
// put-back below included, and a module whose loading failed stays failed
// for every file after it in the worker: each file starts from modules not
// yet loaded, whatever the one before it left.
vi.resetModules();

// Nothing a file does to the global object may reach the next file (see
// ./globalState.ts). Recorded once the stand-ins above are in place; checked
// after every other hook of the file, the put-back of vi.stubGlobal included
// (the hooks after a file run last-registered first).
// What the page's modules and the block editor hang on the window (the hook
// the native side calls with events, where the code editor starts its
// workers, the last block editor made) belongs to modules each file loads
// anew; work of an earlier file that ended late may set it again, so every
// file starts without it and it goes when the file ends.
const PAGE_HUNG = ["__TARNEL_EVENT__", "MonacoEnvironment", "ProseMirror"];
for (const name of PAGE_HUNG) Reflect.deleteProperty(globalThis, name);
const globalsAtStart = recordGlobals();
const prototypesAtStart = recordPrototypes();
afterAll(({}, suite) => checkGlobalsKept(globalsAtStart, suite.file.name, globalThis, prototypesAtStart));

afterEach(() => {
  // A test of the build runs in Node, with no page.
  if (typeof window === "undefined") return;
  cleanup();
  localStorage.clear();
  delete window.webkit;
  document.documentElement.classList.remove("light");
});

// The files of a worker share its process and its page (see vite.config.ts):
// what one file set up must not reach the next. Its modules are dropped, so
// the next file loads the page's code anew; timers, stubbed globals,
// environment variables, storage and the document go back to what a fresh
// file starts with.
afterAll(async () => {
  // A part of the page loaded when first needed (the terminal, the editors)
  // may still be loading: it finishes within this file, not in the next one.
  await vi.dynamicImportSettled();
  // (restoreMocks takes spies back before each test, so the last test's stay)
  vi.restoreAllMocks();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.unstubAllEnvs();
  vi.resetModules();
  for (const name of PAGE_HUNG) Reflect.deleteProperty(globalThis, name);
  if (typeof window === "undefined") return;
  localStorage.clear();
  sessionStorage.clear();
  document.title = "";
  document.body.replaceChildren();
  for (const element of [document.documentElement, document.body]) {
    for (const name of element.getAttributeNames()) element.removeAttribute(name);
  }
});

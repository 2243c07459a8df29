/// <reference types="vitest/config" />
import { realpathSync } from "node:fs";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { licencesPlugin } from "./build/licences.mjs";
import { asciiOutputPlugin } from "./build/asciiOutput.mjs";
import { CSS_TARGET, focusRulesPlugin } from "./build/focusRules.mjs";
import { monacoStylePlacePlugin } from "./build/monacoStylePlace.mjs";

const repositoryRoot = decodeURIComponent(new URL("..", import.meta.url).pathname);

// The page is served from tarnel://localhost/ with index.html at "/" and the
// bundle under "/assets/"; everything it needs is in the bundle (no outside
// network), and index.html carries no inline script so the content security
// policy needs no 'unsafe-inline' for scripts.
type ModuleInfoOf = (id: string) => { isEntry: boolean; importedIds: readonly string[] } | null;
const startModules = new WeakMap<object, Set<string>>();

// The modules the page's entry reaches through static imports.
function loadedAtStart(getModuleIds: () => IterableIterator<string>, getModuleInfo: ModuleInfoOf): Set<string> {
  const known = startModules.get(getModuleInfo);
  if (known) return known;
  const reached = new Set<string>();
  const next = [...getModuleIds()].filter((id) => getModuleInfo(id)?.isEntry);
  while (next.length) {
    const id = next.pop()!;
    if (reached.has(id)) continue;
    reached.add(id);
    next.push(...(getModuleInfo(id)?.importedIds ?? []));
  }
  startModules.set(getModuleInfo, reached);
  return reached;
}

// The page's test files in the reverse order of their paths, for a developer's
// check that the suite passes whatever order its files share a worker in
// (scripts/ui_test_orders.sh; TARNEL_UI_FILES=reverse).
class ReversedFiles<File extends { moduleId: string }> {
  async shard(files: File[]): Promise<File[]> {
    return files;
  }
  async sort(files: File[]): Promise<File[]> {
    return [...files].sort((a, b) => (a.moduleId < b.moduleId ? 1 : a.moduleId > b.moduleId ? -1 : 0));
  }
}

export default defineConfig({
  // The licences dialog lists the packages of this build, read from its package lists.
  // Style rules that would make each focus change walk the page are written in a cheap form
  // of the same look (build/focusRules.mjs). The code editor widget's shared style sheets go to
  // a place the page gives, not the document's head (build/monacoStylePlace.mjs).
  plugins: [react(), licencesPlugin(repositoryRoot), asciiOutputPlugin(), focusRulesPlugin(), monacoStylePlacePlugin()],
  base: "/",
  resolve: {
    // The code editor widget's module tree, for picking its parts one by one
    // (the package's export map does not reach its style sheets).
    alias: [
      {
        find: /^monaco-esm\//,
        replacement: decodeURIComponent(new URL("./node_modules/monaco-editor/esm/vs/", import.meta.url).pathname),
      },
    ],
  },
  // Scripts and style sheets come out as plain ASCII, every other character
  // written as an escape (see build/asciiOutput.mjs for why).
  esbuild: { charset: "ascii" },
  // The widget's background workers are emitted as module scripts under
  // /assets/ and started from there (never from blob: addresses).
  worker: { format: "es", plugins: () => [asciiOutputPlugin()] },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // The build's size report would compress every output file once more
    // only to print its compressed size; the files written are the same.
    reportCompressedSize: false,
    target: "es2022",
    // (style sheets: nested rules written out, see build/focusRules.mjs)
    cssTarget: CSS_TARGET,
    // One style sheet for the whole page, the rules of the parts loaded when first needed (the
    // code editor's) included, read at the page's start. A sheet that arrives later, when a long
    // conversation is on the page, makes the engine restyle every element of it (seconds).
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        // Everything the page loads at its start stays one script and one
        // style sheet, its rules in the order the modules import them; only
        // the parts loaded when first needed (dynamic imports) are chunks of
        // their own. Left alone, the bundler would split the modules shared
        // with those parts into further chunks, each with its own style sheet,
        // and change the order of the rules.
        manualChunks(id, { getModuleIds, getModuleInfo }) {
          return loadedAtStart(getModuleIds, getModuleInfo).has(id) ? "index" : undefined;
        },
      },
    },
  },
  server: {
    port: 1420,
    strictPort: true,
    // A package's file read whole into a module (the terminal widget's style sheet, `?inline`)
    // is served from where the packages really are: the package folder may be a link to
    // another checkout's.
    fs: { allow: [repositoryRoot, realpathSync(`${repositoryRoot}ui/node_modules`)] },
  },
  test: {
    environment: "jsdom",
    // A worker process runs one file after another in one page. The
    // packages under node_modules are loaded once per worker and shared by
    // its files; the page's own modules (stores, services, components) are
    // loaded anew for every file, as src/test/setup.ts drops them after each
    // file, and each test's rendering is removed after it. Loading every
    // package again for each file, in a fresh context, cost about a seventh of
    // the suite's processor time.
    pool: "forks",
    isolate: false,
    // Node's garbage collector on the worker's own thread only (see
    // cmake/tarnel_ui.cmake: the same for the build and `npm test`).
    execArgv: ["--single-threaded-gc"],
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    ...(process.env.TARNEL_UI_FILES === "reverse" ? { sequence: { sequencer: ReversedFiles } } : {}),
    restoreMocks: true,
    // The suite shares the machine with the native build and tests; a loaded
    // machine must not turn slow renders into failures (the long render
    // checks of the chat take minutes on two busy cores). The limit only
    // catches a test that hangs.
    testTimeout: 180000,
    // The same for set-up hooks (a file that loads a part of the page once
    // before its tests, for instance).
    hookTimeout: 180000,
  },
});

// @vitest-environment node
// (the bundler's own style sheet pass runs here as in the build: it needs Node's own types)
// Rules the page's engine makes costly for a page of any size: under them each focus change
// (a click into a field, a menu opened, Tab) walks the whole page, half a second and more for
// a long conversation. See build/focusRules.mjs.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { transform } from "esbuild";
import { CSS_TARGET, cheapFocusRules, costlyFocusSelectors } from "../../build/focusRules.mjs";

function cssFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name: string) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? cssFiles(path) : path.endsWith(".css") ? [path] : [];
  });
}

// (the tests run in the page's folder)
const ui = ".";
const costlyIn = (files: string[], transform = (css: string) => css) =>
  files.flatMap((file) => costlyFocusSelectors(transform(readFileSync(file, "utf-8"))).map((s) => `${file}: ${s}`));

describe("the page's style rules", () => {
  it("finds the costly form", () => {
    for (const [css, costly] of [
      [".panel:not(:focus-within) .hint {}", [".panel:not(:focus-within) .hint"]],
      [".a, .panel:not(:focus-within) > .hint { color: red }", [".panel:not(:focus-within) > .hint"]],
      [".panel:not(:focus-within)~.hint{}", [".panel:not(:focus-within)~.hint"]],
      [".panel:not(:focus-within).locked .hint:after {}", [".panel:not(:focus-within).locked .hint:after"]],
      ["/* .panel:not(:focus-within) .hint {} */ .panel:focus-within .hint {}", []],
      [".panel { color: red; &:focus-within .hint { color: blue } }", ["color: red; &:focus-within .hint"]],
      [".panel:not(:focus-within) {} .panel:not(:focus-within).locked {} .panel:not(:focus) .hint {}", []],
      [".panel { &:focus-within { color: blue } &:hover .hint {} }", []],
    ] as const)
      expect([css, costlyFocusSelectors(css)]).toEqual([css, costly]);
  });

  it("writes the editor's hover rule in the cheap form only where the focused rule follows it", () => {
    const locked = ".workbench-hover-container:not(:focus-within).locked .workbench-hover-pointer:after{border-right-width:2px;border-bottom-width:2px}";
    const focused = ".workbench-hover-container:focus-within .workbench-hover-pointer:after{border-right:1px solid red;border-bottom:1px solid red}";
    expect(cheapFocusRules(locked + focused)).toBe(
      ".workbench-hover-container.locked .workbench-hover-pointer:after{border-right-width:2px;border-bottom-width:2px}" + focused,
    );
    // (without it, or before it, the rule's look would change: left as it is)
    expect(cheapFocusRules(locked)).toBe(locked);
    expect(cheapFocusRules(focused + locked)).toBe(focused + locked);
  });

  it("of the page style nothing under an element not focused within", () => {
    const own = cssFiles(join(ui, "src"));
    expect(own.length).toBeGreaterThan(3);
    expect(costlyIn(own)).toEqual([]);
  });

  it("of the widgets the page carries are left with none once built", async () => {
    const carried = [
      ...cssFiles(join(ui, "node_modules/monaco-editor/esm")),
      join(ui, "node_modules/@xterm/xterm/css/xterm.css"),
      join(ui, "node_modules/katex/dist/katex.min.css"),
      ...cssFiles(join(ui, "node_modules/@blocknote/mantine/src")),
      ...cssFiles(join(ui, "node_modules/@blocknote/core/src")),
    ];
    // (as the build writes them: nested rules out in full, then the cheap forms)
    const built = async (css: string) => cheapFocusRules((await transform(css, { loader: "css", target: CSS_TARGET })).code);
    const costly = async (write: (css: string) => Promise<string> | string) =>
      (await Promise.all(carried.map(async (file) => costlyFocusSelectors(await write(readFileSync(file, "utf-8"))).map((s) => `${file}: ${s}`)))).flat();
    expect((await costly((css) => css)).length).toBeGreaterThan(1);
    expect(await costly(built)).toEqual([]);
  });
});

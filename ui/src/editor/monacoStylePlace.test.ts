// The build's change to the code editor widget's style module (build/monacoStylePlace.mjs).
import { readFileSync, realpathSync } from "node:fs";
import { describe, expect, it, vi } from "vitest";
import { STYLE_MODULE, monacoStylePlacePlugin, withStylePlace } from "../../build/monacoStylePlace.mjs";

// (tests run in the page's folder; the packages may be another checkout's, as the build sees them)
const MODULE = realpathSync("node_modules/monaco-editor/esm/vs/base/browser/domStylesheets.js");

describe("the widget's style module as built", () => {
  it("names the place given wherever it named the head, and the head only where no place is given", () => {
    const code = readFileSync(MODULE, "utf-8");
    expect(STYLE_MODULE.test(MODULE)).toBe(true);
    const built = withStylePlace(code)!;
    expect(built.split("mainWindow.document.head")).toHaveLength(2);
    expect(built).toContain("function stylePlace() { return givenPlace?.() ?? mainWindow.document.head; }");
    expect(built).toContain("export function setStylePlace(place)");
    // The sheets made without a container of their own, and the one of the widget's ghost text.
    expect(built).toMatch(/function createStyleSheet\(container = stylePlace\(\),/);
    expect(built).toContain("createStyleSheet(stylePlace(), ");
    expect(withStylePlace("const a = 1;")).toBeNull();
  });

  it("leaves other modules alone and stops the build when the module no longer names the head", () => {
    const plugin = monacoStylePlacePlugin();
    const error = vi.fn((message: string): never => {
      throw new Error(message);
    });
    expect(plugin.transform.call({ error }, "mainWindow.document.head", "/x/node_modules/monaco-editor/esm/vs/base/browser/dom.js")).toBeNull();
    expect(() => plugin.transform.call({ error }, "const a = 1;", MODULE)).toThrow(/no longer names/);
  });
});

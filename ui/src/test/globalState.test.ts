// The check that no file leaves the global object changed (./globalState.ts),
// on objects of its own, and the swap of a global that puts an absent one
// back as absent.
import { describe, expect, it } from "vitest";
import { ABSENT, changedGlobals, checkGlobalsKept, recordGlobals, restoreGlobals, swapGlobal } from "./globalState";

// An object shaped like the environment's global object: plain values, and a
// getter and setter pair over another object (as the page's window is), whose
// assignments leave the descriptor as it was.
function fakeGlobal() {
  const window: Record<string, unknown> = { innerWidth: 1024 };
  const target: Record<PropertyKey, unknown> = { kept: 1, Observer: class {} };
  Object.defineProperty(target, "innerWidth", {
    get: () => window.innerWidth,
    set: (v) => void (window.innerWidth = v),
    configurable: true,
  });
  target[Symbol.for("mark")] = "m";
  return target;
}

describe("the global object's check", () => {
  const cases: [string, (g: Record<PropertyKey, unknown>) => void, string[]][] = [
    ["nothing done", () => undefined, []],
    ["the same value assigned again", (g) => void (g.kept = 1), []],
    // The fault this check is for: "restored" by assigning what was read.
    ["an absent one assigned undefined", (g) => void (g.IntersectionObserver = undefined), ["IntersectionObserver (added)"]],
    ["one removed", (g) => void delete g.Observer, ["Observer (removed)"]],
    ["a value changed", (g) => void (g.kept = 2), ["kept (changed)"]],
    ["a descriptor changed", (g) => void Object.defineProperty(g, "kept", { enumerable: false }), ["kept (changed)"]],
    ["an assignment through a setter", (g) => void (g.innerWidth = 640), ["innerWidth (changed)"]],
    ["a symbol's value changed", (g) => void (g[Symbol.for("mark")] = "n"), ["Symbol(mark) (changed)"]],
  ];
  it.each(cases)("%s: named, then put back", (_, change, named) => {
    const g = fakeGlobal();
    const before = recordGlobals(g);
    change(g);
    expect(changedGlobals(before, g)).toEqual(named);
    expect(restoreGlobals(before, g)).toEqual([]);
    expect(changedGlobals(before, g)).toEqual([]);
    expect("IntersectionObserver" in g).toBe(false);
    expect(g.innerWidth).toBe(1024);
    expect(g.kept).toBe(1);
  });

  it("fails naming the file and what changed, after putting it back", () => {
    const g = fakeGlobal();
    const before = recordGlobals(g);
    g.IntersectionObserver = undefined;
    expect(() => checkGlobalsKept(before, "src/x.test.ts", g)).toThrow(
      /^src\/x\.test\.ts left the global object changed: IntersectionObserver \(added\)\./,
    );
    expect("IntersectionObserver" in g).toBe(false);
    expect(() => checkGlobalsKept(before, "src/x.test.ts", g)).not.toThrow();
  });

  it("names what it cannot put back", () => {
    const g = fakeGlobal();
    const before = recordGlobals(g);
    Object.defineProperty(g, "fixed", { value: 1, configurable: false });
    expect(() => checkGlobalsKept(before, "src/y.test.ts", g)).toThrow(/could not put back: fixed \(added\)/);
  });
});

describe("swapping a global", () => {
  it("puts an absent one back as absent, and a present one as it was", () => {
    const g = globalThis as Record<string, unknown>;
    expect("TarnelSwapProbe" in g).toBe(false);
    const putBack = swapGlobal("TarnelSwapProbe", 1);
    expect(g.TarnelSwapProbe).toBe(1);
    swapGlobal("TarnelSwapProbe", ABSENT);
    expect("TarnelSwapProbe" in g).toBe(false);
    swapGlobal("TarnelSwapProbe", undefined);
    expect("TarnelSwapProbe" in g).toBe(true);
    putBack();
    expect("TarnelSwapProbe" in g).toBe(false);

    const before = Object.getOwnPropertyDescriptor(g, "ResizeObserver");
    const again = swapGlobal("ResizeObserver", ABSENT);
    expect("ResizeObserver" in g).toBe(false);
    again();
    expect(Object.getOwnPropertyDescriptor(g, "ResizeObserver")).toEqual(before);
  });
});

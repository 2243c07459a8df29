// The check that no file leaves the global object changed (./globalState.ts),
// on objects of its own, and the swap of a global that puts an absent one
// back as absent.
import { describe, expect, it } from "vitest";
import {
  ABSENT,
  changedGlobals,
  changedPrototypes,
  checkGlobalsKept,
  recordGlobals,
  recordPrototypes,
  restoreGlobals,
  restorePrototypes,
  swapDescriptor,
  swapGlobal,
  swapProperty,
} from "./globalState";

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

describe("the prototypes' check", () => {
  // A global object naming a class whose prototype has a method and a getter, as jsdom's do.
  function fakeClasses() {
    class Widget {
      scroll(): string {
        return "real";
      }
      get width(): number {
        return 0;
      }
    }
    const target: Record<string, unknown> = { Widget, Alias: Widget, notAClass: 1 };
    return { target, proto: Widget.prototype as unknown as Record<PropertyKey, unknown> };
  }
  const cases: [string, (p: Record<PropertyKey, unknown>) => void, string[]][] = [
    ["nothing done", () => undefined, []],
    // What jsdom lacks, assigned by a test and never taken back.
    ["a member added", (p) => void (p.scrollIntoView = () => undefined), ["Widget.prototype.scrollIntoView (added)"]],
    ["a method replaced", (p) => void (p.scroll = () => "fake"), ["Widget.prototype.scroll (changed)"]],
    [
      "a getter replaced",
      (p) => void Object.defineProperty(p, "width", { configurable: true, get: () => 800 }),
      ["Widget.prototype.width (changed)"],
    ],
    ["a member removed", (p) => void delete p.scroll, ["Widget.prototype.scroll (removed)"]],
  ];
  it.each(cases)("%s: named once, then put back", (_, change, named) => {
    const { target, proto } = fakeClasses();
    const before = recordPrototypes(target);
    change(proto);
    expect(changedPrototypes(before)).toEqual(named);
    expect(restorePrototypes(before)).toEqual([]);
    expect("scrollIntoView" in proto).toBe(false);
    const widget = proto as unknown as { scroll(): string; width: number };
    expect(Object.create(widget).scroll()).toBe("real");
    expect(Object.create(widget).width).toBe(0);
  });

  it("fails the file naming the member, beside the globals' changes", () => {
    const { target, proto } = fakeClasses();
    const globals = recordGlobals(target);
    const before = recordPrototypes(target);
    proto.scrollIntoView = () => undefined;
    target.added = 1;
    expect(() => checkGlobalsKept(globals, "src/z.test.ts", target, before)).toThrow(
      /^src\/z\.test\.ts left the global object changed: added \(added\), Widget\.prototype\.scrollIntoView \(added\)\./,
    );
    expect(() => checkGlobalsKept(globals, "src/z.test.ts", target, before)).not.toThrow();
  });

  it("covers the page's own classes", () => {
    const before = recordPrototypes();
    expect([...before.values()].map((entry) => entry.name)).toEqual(
      expect.arrayContaining(["Element.prototype", "HTMLElement.prototype", "File.prototype"]),
    );
  });
});

describe("swapping a prototype's member", () => {
  it("puts an absent member back as absent and a getter back as it was", () => {
    const proto = Element.prototype as unknown as Record<string, unknown>;
    const had = "tarnelProbe" in proto;
    expect(had).toBe(false);
    const putBack = swapProperty(proto, "tarnelProbe", () => 1);
    expect(typeof proto.tarnelProbe).toBe("function");
    putBack();
    expect("tarnelProbe" in proto).toBe(false);

    const before = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "clientWidth");
    const element = document.createElement("div");
    const again = swapDescriptor(HTMLElement.prototype, "clientWidth", { get: () => 800 });
    expect(element.clientWidth).toBe(800);
    again();
    expect(Object.getOwnPropertyDescriptor(HTMLElement.prototype, "clientWidth")).toEqual(before);
    expect(element.clientWidth).toBe(0);
  });
});

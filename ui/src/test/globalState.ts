// The files of a worker share one global object (vite.config.ts). A file that
// assigns a global directly and "restores" it by assigning the old value back
// leaves a property that was absent present (as `undefined`), and code that
// asks `"name" in window` then takes the wrong path in a later file. So
// src/test/setup.ts records the global object's own properties when a file
// starts and, when it ends, fails the file if one was added, removed or
// changed, after putting each back. The same holds for the prototypes of the
// classes the global object names (`Element.prototype.scrollIntoView`, a
// getter of `HTMLElement.prototype`): jsdom lacks some of their members, and
// one a file defined stays for every file after it.
//
// A test that swaps a global does it through `vi.stubGlobal` (put back after
// the file) or `swapGlobal` below (put back when the test finishes); one that
// swaps a prototype's member, through `vi.spyOn` or `swapProperty`.
import * as tslib from "tslib";
import { onTestFinished } from "vitest";

// Globals that packages of the page define once, when first loaded in a
// worker, and that stay with the worker's one copy of the package: the
// helpers of the TypeScript runtime library (its plain script build sets
// each on the global object too), the block editor's shared-types library's
// mark of being loaded, and the code editor's window number (defined for
// good: it cannot be removed). The first file to load such a package did not
// change them; they are neither checked nor put back.
const LOADED_ONCE = new Set<PropertyKey>([
  ...Object.keys(tslib).filter((name) => name.startsWith("__")),
  "__ $YJS$ __",
  "vscodeWindowId",
]);

interface Entry {
  descriptor: PropertyDescriptor;
  // What reading the property gives, for a getter with a setter: the
  // environment's globals are such pairs over the page's window, so an
  // assignment changes what they give while their descriptor stays the same.
  // (A getter alone may build a new object on every read.)
  value: unknown;
}

export type GlobalRecord = Map<PropertyKey, Entry>;

const THREW = Symbol("the getter threw");

function read(target: object, key: PropertyKey): unknown {
  try {
    return Reflect.get(target, key);
  } catch {
    return THREW;
  }
}

/** The own properties of `target`, with their descriptors and what reading each gives. */
export function recordGlobals(target: object = globalThis): GlobalRecord {
  // Read every property once before recording: Node defines some of its
  // globals as getters that replace themselves with a plain value when first
  // read, which must not count as a change made by whichever file read it.
  for (const key of Reflect.ownKeys(target)) read(target, key);
  const record: GlobalRecord = new Map();
  for (const key of Reflect.ownKeys(target)) {
    if (LOADED_ONCE.has(key)) continue;
    const descriptor = Object.getOwnPropertyDescriptor(target, key)!;
    record.set(key, { descriptor, value: descriptor.set ? read(target, key) : descriptor.value });
  }
  return record;
}

function sameEntry(a: Entry, b: Entry): boolean {
  const x = a.descriptor;
  const y = b.descriptor;
  return (
    x.configurable === y.configurable &&
    x.enumerable === y.enumerable &&
    x.writable === y.writable &&
    x.get === y.get &&
    x.set === y.set &&
    Object.is(x.value, y.value) &&
    Object.is(a.value, b.value)
  );
}

function nameOf(key: PropertyKey): string {
  return typeof key === "symbol" ? key.toString() : String(key);
}

/** Each property of `target` added, removed or changed since `before`, as "name (added)" and so on. */
export function changedGlobals(before: GlobalRecord, target: object = globalThis): string[] {
  const now = recordGlobals(target);
  const changes: string[] = [];
  for (const [key, entry] of before) {
    const later = now.get(key);
    if (!later) changes.push(`${nameOf(key)} (removed)`);
    else if (!sameEntry(entry, later)) changes.push(`${nameOf(key)} (changed)`);
  }
  for (const key of now.keys()) if (!before.has(key)) changes.push(`${nameOf(key)} (added)`);
  return changes;
}

/** Puts every property of `target` back as `before` recorded it; names those it could not. */
export function restoreGlobals(before: GlobalRecord, target: object = globalThis): string[] {
  const now = recordGlobals(target);
  for (const key of now.keys()) if (!before.has(key)) Reflect.deleteProperty(target, key);
  for (const [key, entry] of before) {
    const later = now.get(key);
    if (later && sameEntry(entry, later)) continue;
    try {
      Object.defineProperty(target, key, entry.descriptor);
      // A setter over the window keeps the assigned value on its own side:
      // give it back the value it gave.
      if (entry.descriptor.set && entry.value !== THREW && !Object.is(read(target, key), entry.value)) {
        Reflect.set(target, key, entry.value);
      }
    } catch {
      // (reported below: a property that cannot be redefined)
    }
  }
  return changedGlobals(before, target);
}

/** The own members of each prototype of a class the global object names, by prototype. */
export type PrototypeRecord = Map<object, { name: string; members: Map<PropertyKey, PropertyDescriptor> }>;

/**
 * The members of the prototypes of the classes `target` names (its own
 * properties holding a function with a prototype of its own), descriptors
 * only: a prototype's getters throw when read without an instance.
 */
export function recordPrototypes(target: object = globalThis): PrototypeRecord {
  const record: PrototypeRecord = new Map();
  for (const key of Reflect.ownKeys(target)) {
    if (typeof key !== "string" || LOADED_ONCE.has(key)) continue;
    // (the environment's window classes are getters over the window)
    const descriptor = Object.getOwnPropertyDescriptor(target, key)!;
    const value = descriptor.get ? read(target, key) : descriptor.value;
    if (typeof value !== "function") continue;
    const prototype = Object.getOwnPropertyDescriptor(value, "prototype")?.value;
    if (prototype === null || typeof prototype !== "object" || record.has(prototype)) continue;
    const members = new Map<PropertyKey, PropertyDescriptor>();
    for (const member of Reflect.ownKeys(prototype)) {
      members.set(member, Object.getOwnPropertyDescriptor(prototype, member)!);
    }
    record.set(prototype, { name: `${key}.prototype`, members });
  }
  return record;
}

function sameDescriptor(x: PropertyDescriptor, y: PropertyDescriptor): boolean {
  return sameEntry({ descriptor: x, value: undefined }, { descriptor: y, value: undefined });
}

/** Each member of a recorded prototype added, removed or changed since `before`. */
export function changedPrototypes(before: PrototypeRecord): string[] {
  const changes: string[] = [];
  for (const [prototype, { name, members }] of before) {
    for (const [member, descriptor] of members) {
      const now = Object.getOwnPropertyDescriptor(prototype, member);
      if (!now) changes.push(`${name}.${nameOf(member)} (removed)`);
      else if (!sameDescriptor(descriptor, now)) changes.push(`${name}.${nameOf(member)} (changed)`);
    }
    for (const member of Reflect.ownKeys(prototype)) {
      if (!members.has(member)) changes.push(`${name}.${nameOf(member)} (added)`);
    }
  }
  return changes;
}

/** Puts every recorded prototype's members back as `before` recorded them; names those it could not. */
export function restorePrototypes(before: PrototypeRecord): string[] {
  for (const [prototype, { members }] of before) {
    for (const member of Reflect.ownKeys(prototype)) {
      if (!members.has(member)) Reflect.deleteProperty(prototype, member);
    }
    for (const [member, descriptor] of members) {
      const now = Object.getOwnPropertyDescriptor(prototype, member);
      if (now && sameDescriptor(descriptor, now)) continue;
      try {
        Object.defineProperty(prototype, member, descriptor);
      } catch {
        // (reported below)
      }
    }
  }
  return changedPrototypes(before);
}

/**
 * Fails naming `file` when the global object, or a prototype `prototypes`
 * recorded, differs from what was recorded, after putting back what it can.
 */
export function checkGlobalsKept(
  before: GlobalRecord,
  file: string,
  target: object = globalThis,
  prototypes?: PrototypeRecord,
): void {
  const changes = [...changedGlobals(before, target), ...(prototypes ? changedPrototypes(prototypes) : [])];
  if (changes.length === 0) return;
  const kept = [...restoreGlobals(before, target), ...(prototypes ? restorePrototypes(prototypes) : [])];
  throw new Error(
    `${file} left the global object changed: ${changes.join(", ")}` +
      (kept.length > 0 ? `; could not put back: ${kept.join(", ")}` : "") +
      ". Swap a global with vi.stubGlobal or swapGlobal, a prototype's member with vi.spyOn or swapProperty" +
      " (src/test/globalState.ts), which put it back.",
  );
}

/** What `swapGlobal` and `swapProperty` put in place of a property to make it absent. */
export const ABSENT = Symbol("absent");

/**
 * Gives `target`'s own property `name` the descriptor `descriptor` (or
 * removes it, for `ABSENT`) until the running test finishes, or until the
 * function it returns is called; then it is as before: a property that was
 * absent is removed again, not set to `undefined`. Several swaps of one
 * property in a test put back what was there before the first.
 */
export function swapDescriptor(target: object, name: PropertyKey, descriptor: PropertyDescriptor | typeof ABSENT): () => void {
  let ofTarget = swapped.get(target);
  if (!ofTarget) swapped.set(target, (ofTarget = new Map()));
  const swaps = ofTarget;
  let putBack = swaps.get(name);
  if (!putBack) {
    const original = Object.getOwnPropertyDescriptor(target, name);
    const restore = () => {
      if (swaps.get(name) !== restore) return;
      swaps.delete(name);
      if (original) Object.defineProperty(target, name, original);
      else Reflect.deleteProperty(target, name);
    };
    swaps.set(name, (putBack = restore));
    onTestFinished(restore);
  }
  if (descriptor === ABSENT) Reflect.deleteProperty(target, name);
  else Object.defineProperty(target, name, { configurable: true, ...descriptor });
  return putBack;
}

/** `swapDescriptor` with a plain value (or `ABSENT`). */
export function swapProperty(target: object, name: PropertyKey, value: unknown): () => void {
  return swapDescriptor(target, name, value === ABSENT ? ABSENT : { value, writable: true, enumerable: false });
}

/** `swapProperty` of the global object. */
export function swapGlobal(name: string, value: unknown): () => void {
  return swapProperty(globalThis, name, value);
}

const swapped = new WeakMap<object, Map<PropertyKey, () => void>>();

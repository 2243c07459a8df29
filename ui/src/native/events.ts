// Native -> page events. The native side evaluates
//   window.__TARNEL_EVENT__ && window.__TARNEL_EVENT__("<name>", <payload>)
// in the main view; this module installs that function when it is loaded and
// hands each event to the handlers registered with `listen`.

export interface NativeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}
export type EventHandler<T = unknown> = (event: NativeEvent<T>) => void;
export type UnlistenFn = () => void;

declare global {
  interface Window {
    __TARNEL_EVENT__?: (event: string, payload: unknown) => void;
  }
}

interface Registration {
  id: number;
  handler: EventHandler<never>;
}

const registry = new Map<string, Registration[]>();
let nextId = 0;
const watchers = new Set<(event: string) => void>();

/** Calls `fn` with the name of every native event, listened to or not. */
export function watchEvents(fn: (event: string) => void): UnlistenFn {
  watchers.add(fn);
  return () => void watchers.delete(fn);
}

export function dispatchEvent(event: string, payload: unknown): void {
  for (const w of [...watchers]) {
    try {
      w(event);
    } catch (e) {
      console.error(`[events] watcher of "${event}" failed:`, e);
    }
  }
  const list = registry.get(event);
  if (!list) return;
  // A handler may unlisten (itself or others) while we walk the list.
  for (const reg of [...list]) {
    try {
      (reg.handler as EventHandler)({ event, id: reg.id, payload });
    } catch (e) {
      console.error(`[events] handler for "${event}" failed:`, e);
    }
  }
}

export function installEventSink(): void {
  window.__TARNEL_EVENT__ = dispatchEvent;
}

installEventSink();

/**
 * Subscribes to a native event. Resolves, like the framework's listen, to the
 * function that removes this one listener.
 */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const reg: Registration = { id: ++nextId, handler: handler as EventHandler<never> };
  const list = registry.get(event) ?? [];
  list.push(reg);
  registry.set(event, list);
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    const current = registry.get(event);
    if (!current) return;
    const rest = current.filter((r) => r !== reg);
    if (rest.length) registry.set(event, rest);
    else registry.delete(event);
  };
}

/** Number of listeners currently registered for an event (used by tests and diagnostics). */
export function listenerCount(event?: string): number {
  if (event !== undefined) return registry.get(event)?.length ?? 0;
  let n = 0;
  for (const list of registry.values()) n += list.length;
  return n;
}

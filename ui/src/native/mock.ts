// A stand-in for the native side: answers the page's commands from handlers
// through the same message channel and reply format the program uses, and
// sends events the way the program does. Used by the page tests and by the
// mock build that previews the page in an ordinary browser.
import { installEventSink } from "./events";
import type { InvokeArgs } from "./ipc";

export type MockHandler = (args: InvokeArgs) => unknown | Promise<unknown>;

export interface MockCall {
  cmd: string;
  args: InvokeArgs;
}

export interface NativeMock {
  /** Every command the page sent, in order. */
  readonly calls: MockCall[];
  /** Names of the commands sent, in order. */
  commands(): string[];
  /** Arguments of the calls of one command, in order. */
  argsOf(cmd: string): InvokeArgs[];
  /** Sets (or replaces) the handler of a command. */
  handle(cmd: string, handler: MockHandler): void;
  /** Makes a command fail with the given error text. */
  fail(cmd: string, error: string): void;
  /** Sends an event to the page as the native side does. */
  emit(event: string, payload: unknown): void;
  /** Removes the mock channel. */
  uninstall(): void;
}

function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export function installNativeMock(handlers: Record<string, MockHandler> = {}): NativeMock {
  const table = new Map<string, MockHandler>(Object.entries(handlers));
  const calls: MockCall[] = [];
  installEventSink();
  window.webkit = {
    messageHandlers: {
      ipc: {
        async postMessage(message: { cmd: string; args: InvokeArgs }) {
          // The native side sees a copy of the arguments, never the page's objects.
          const args = JSON.parse(JSON.stringify(message.args ?? {})) as InvokeArgs;
          calls.push({ cmd: message.cmd, args });
          const handler = table.get(message.cmd);
          if (!handler) return JSON.stringify({ ok: false, error: `Command ${message.cmd} not found` });
          try {
            const value = await handler(args);
            return JSON.stringify({ ok: true, value: value === undefined ? null : value });
          } catch (e) {
            return JSON.stringify({ ok: false, error: errorText(e) });
          }
        },
      },
    },
  };
  return {
    calls,
    commands: () => calls.map((c) => c.cmd),
    argsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    handle: (cmd, handler) => void table.set(cmd, handler),
    fail: (cmd, error) =>
      void table.set(cmd, () => {
        throw error;
      }),
    emit: (event, payload) => {
      const sink = window.__TARNEL_EVENT__;
      if (sink) sink(event, JSON.parse(JSON.stringify(payload ?? null)));
    },
    uninstall: () => {
      delete window.webkit;
    },
  };
}

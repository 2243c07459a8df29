// Page -> native commands. The native side registers a script message handler
// named "ipc" that answers every message with a JSON text:
//   {"ok":true,"value":<result>} or {"ok":false,"error":"<error text>"}.
// `invoke` resolves with the value or rejects with the error text (a string),
// the way the page's views expect a failed command to arrive.

export type InvokeArgs = Record<string, unknown>;

interface IpcHandler {
  postMessage(message: { cmd: string; args: InvokeArgs }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ipc?: IpcHandler } };
  }
}

export const BRIDGE_MISSING = "native bridge unavailable";

function ipcHandler(): IpcHandler | undefined {
  return window.webkit?.messageHandlers?.ipc;
}

/** Tells whether the page runs inside the program's window (or under the mock). */
export function hasNativeBridge(): boolean {
  return ipcHandler() !== undefined;
}

function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

/** Reads the handler's answer: a JSON text, or (defensively) an already parsed object. */
export function parseReply<T>(reply: unknown): T {
  let record: unknown = reply;
  if (typeof reply === "string") {
    try {
      record = JSON.parse(reply);
    } catch {
      throw `invalid reply from native side: ${reply.slice(0, 200)}`;
    }
  }
  if (record === null || typeof record !== "object" || !("ok" in record)) {
    throw "invalid reply from native side";
  }
  const r = record as { ok: boolean; value?: unknown; error?: unknown };
  if (r.ok) return (r.value ?? null) as T;
  throw typeof r.error === "string" ? r.error : errorText(r.error);
}

export async function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  const handler = ipcHandler();
  if (!handler) throw BRIDGE_MISSING;
  let reply: unknown;
  try {
    reply = await handler.postMessage({ cmd, args });
  } catch (e) {
    throw errorText(e);
  }
  return parseReply<T>(reply);
}

// The web-view framework's own facilities (window, dialogs, clipboard, opener,
// page-to-native events, asset addresses), reached through the same IPC
// channel under "plugin:<facility>|<command>" names.
import { invoke } from "./ipc";
import { listen, type UnlistenFn } from "./events";

export const FRAMEWORK_COMMANDS = {
  windowMinimize: "plugin:window|minimize",
  windowToggleMaximize: "plugin:window|toggle_maximize",
  windowClose: "plugin:window|close",
  windowStartDragging: "plugin:window|start_dragging",
  dialogMessage: "plugin:dialog|message",
  dialogConfirm: "plugin:dialog|confirm",
  dialogAsk: "plugin:dialog|ask",
  dialogOpen: "plugin:dialog|open",
  dialogSave: "plugin:dialog|save",
  clipboardReadText: "plugin:clipboard-manager|read_text",
  clipboardWriteText: "plugin:clipboard-manager|write_text",
  shellOpen: "plugin:shell|open",
  eventEmit: "plugin:event|emit",
  webviewCreateWindow: "plugin:webview|create_webview_window",
} as const;

/** Sent by the native side when a separate window has closed: {label}. */
export const WINDOW_DESTROYED_EVENT = "window_destroyed";

export interface PhysicalSize {
  width: number;
  height: number;
}

/** The page's own window, as the framework's window facility offers it. */
export interface AppWindow {
  label: string;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  startDragging(): Promise<void>;
  scaleFactor(): Promise<number>;
  innerSize(): Promise<PhysicalSize>;
}

const mainWindow: AppWindow = {
  label: "main",
  minimize: () => invoke<void>(FRAMEWORK_COMMANDS.windowMinimize),
  toggleMaximize: () => invoke<void>(FRAMEWORK_COMMANDS.windowToggleMaximize),
  close: () => invoke<void>(FRAMEWORK_COMMANDS.windowClose),
  startDragging: () => invoke<void>(FRAMEWORK_COMMANDS.windowStartDragging),
  // The view knows its own scale and size; no round trip is needed for them.
  scaleFactor: async () => window.devicePixelRatio || 1,
  innerSize: async () => {
    const scale = window.devicePixelRatio || 1;
    return { width: Math.round(window.innerWidth * scale), height: Math.round(window.innerHeight * scale) };
  },
};

export function getCurrentWindow(): AppWindow {
  return mainWindow;
}

export type DialogKind = "info" | "warning" | "error";

export interface MessageDialogOptions {
  title?: string;
  kind?: DialogKind;
}

export const dialog = {
  message: (message: string, options: MessageDialogOptions = {}) =>
    invoke<void>(FRAMEWORK_COMMANDS.dialogMessage, { message, ...options }),
  confirm: (message: string, options: MessageDialogOptions = {}) =>
    invoke<boolean>(FRAMEWORK_COMMANDS.dialogConfirm, { message, ...options }),
  ask: (message: string, options: MessageDialogOptions = {}) =>
    invoke<boolean>(FRAMEWORK_COMMANDS.dialogAsk, { message, ...options }),
  open: (options: Record<string, unknown> = {}) =>
    invoke<string | string[] | null>(FRAMEWORK_COMMANDS.dialogOpen, { options }),
  save: (options: Record<string, unknown> = {}) => invoke<string | null>(FRAMEWORK_COMMANDS.dialogSave, { options }),
};

export const clipboard = {
  readText: () => invoke<string>(FRAMEWORK_COMMANDS.clipboardReadText),
  writeText: (text: string) => invoke<void>(FRAMEWORK_COMMANDS.clipboardWriteText, { text }),
};

/** Opens a path or address with the system's default program. */
export function openExternal(pathOrUrl: string): Promise<void> {
  return invoke<void>(FRAMEWORK_COMMANDS.shellOpen, { path: pathOrUrl });
}

/** Sends an event from the page to the native side. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke<void>(FRAMEWORK_COMMANDS.eventEmit, { event, payload: payload ?? null });
}

/** Turns a local file path into an address that the asset scheme serves. */
export function convertFileSrc(filePath: string, protocol = "tarnel-asset"): string {
  return `${protocol}://localhost/${encodeURIComponent(filePath)}`;
}

export interface WebviewWindowOptions {
  url: string;
  title?: string;
  width?: number;
  height?: number;
  center?: boolean;
}

export interface WebviewWindowEvents {
  /** The window is gone (closed by the user or by `close`). */
  onDestroyed?: () => void;
  /** The window could not be created. */
  onError?: (error: unknown) => void;
}

/** A separate top-level window, created at once and reported on through the callbacks. */
export interface WebviewWindow {
  readonly label: string;
  close(): Promise<void>;
}

export function createWebviewWindow(
  label: string,
  options: WebviewWindowOptions,
  events: WebviewWindowEvents = {},
): WebviewWindow {
  let unlisten: UnlistenFn | undefined;
  let gone = false;
  const finish = () => {
    gone = true;
    unlisten?.();
  };
  const watching = listen<{ label?: string }>(WINDOW_DESTROYED_EVENT, (e) => {
    if (e.payload?.label !== label || gone) return;
    finish();
    events.onDestroyed?.();
  }).then((fn) => {
    unlisten = fn;
    if (gone) fn();
  });
  void watching
    .then(() => invoke<void>(FRAMEWORK_COMMANDS.webviewCreateWindow, { options: { label, ...options } }))
    .catch((e) => {
      finish();
      events.onError?.(e);
    });
  return {
    label,
    close: () => invoke<void>(FRAMEWORK_COMMANDS.windowClose, { label }),
  };
}

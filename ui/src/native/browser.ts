// The page's wrappers of the embedded browser's commands: each sends one
// command with exactly the argument keys the native side reads.
import { invoke } from "./ipc";

/** A rectangle in the page's logical pixels, relative to the window's client area. */
export interface BrowserRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** One interactive element of a snapshot. */
export interface BrowserElement {
  ref: string;
  tag: string;
  type?: string;
  role?: string;
  name?: string;
  value?: string;
  url?: string;
  text?: string;
  disabled?: boolean;
}

const rect = (r: BrowserRect) => ({ x: r.x, y: r.y, width: r.width, height: r.height });

export const browserClient = {
  isInitialized: () => invoke<boolean>("browser_is_initialized"),
  isLinux: () => invoke<boolean>("browser_is_linux"),
  init: () => invoke<void>("browser_init"),
  initAt: (r: BrowserRect) => invoke<void>("browser_init_at", rect(r)),
  syncPosition: (r: BrowserRect) => invoke<void>("browser_sync_position", rect(r)),
  show: () => invoke<void>("browser_show"),
  hide: () => invoke<void>("browser_hide"),
  open: (url: string) => invoke<void>("browser_open", { url }),
  snapshot: () => invoke<BrowserElement[]>("browser_snapshot"),
  click: (refElem: string) => invoke<unknown>("browser_click", { refElem }),
  back: () => invoke<unknown>("browser_back"),
  forward: () => invoke<unknown>("browser_forward"),
  scroll: (direction: "up" | "down") => invoke<unknown>("browser_scroll", { direction }),
  reloadWelcome: () => invoke<void>("browser_reload_welcome"),
  debugGeometry: () => invoke<unknown>("browser_debug_geometry"),
};

// The terminal widget brings its scroll area up to date (scroll height and
// position, each a state change of its scrollbar) on every line that
// scrolls: a flood of short lines spent about half of its parsing time
// there, in tasks of hundreds of milliseconds on a busy machine. Only the
// state at the next frame is ever seen, so the update is made once per
// frame instead. The widget's scroll area is not part of its public
// interface: when it is not found (another version of the widget), nothing
// changes.
import type { Terminal } from "@xterm/xterm";

interface ViewportInternals {
  _sync?: (ydisp?: number) => void;
}

interface RenderInternals {
  addRefreshCallback?: (callback: FrameRequestCallback) => number;
}

interface TerminalInternals {
  _core?: { _viewport?: ViewportInternals; _renderService?: RenderInternals };
}

/**
 * Makes the widget update its scroll area once per frame when lines scroll.
 * An update asked for a given line (the widget scrolling to it) still comes
 * at once. Returns whether the widget's scroll area was found.
 */
export function syncViewportPerFrame(term: Terminal): boolean {
  const core = (term as unknown as TerminalInternals)._core;
  const viewport = core?._viewport;
  const render = core?._renderService;
  const sync = viewport?._sync;
  if (!viewport || typeof sync !== "function" || typeof render?.addRefreshCallback !== "function") return false;
  let queued = false;
  viewport._sync = function (this: ViewportInternals, ...args: [number?]) {
    // Called with a line, it follows a frame or a scroll the user made: as before.
    if (args.length > 0) return sync.apply(this, args);
    if (queued) return;
    queued = true;
    render.addRefreshCallback!(() => {
      queued = false;
      // Without a line the widget takes the buffer's position at that moment.
      sync.call(viewport);
    });
  };
  return true;
}

// A page for tests of what the chat does from frame to frame as its layout changes. jsdom
// lays nothing out and runs no animation frames on its own: here the frames the page asks
// for (animationFrameScheduler) wait until the test runs them, and each frame ends with a
// layout in which an element is as tall as the text it holds (a pixel a character) or as its
// min-height, reported to the page's resize observers as a browser does after its layout.
import { act } from "@testing-library/react";
import { vi } from "vitest";
import { animationFrameScheduler } from "../chat/stream";
import { swapGlobal } from "./globalState";

export const LAID_OUT_WIDTH = 600;

/** The height the layout gives `element`. */
export function laidOutHeight(element: Element): number {
  const min = parseFloat((element as HTMLElement).style.minHeight);
  return Math.max((element.textContent ?? "").length, Number.isNaN(min) ? 0 : min);
}

export interface LaidOutPage {
  /** Runs the frames asked for so far, then the layout. */
  frame(): void;
  /** The layout alone: observers hear of every element they watch whose size changed. */
  layout(): void;
  /** Frames still asked for. */
  pending(): number;
  /** The width the layout gives (a window made narrower or wider). */
  width: number;
  /** Puts back what the page replaced (done anyway when the test finishes). */
  restore(): void;
}

export function laidOutPage(): LaidOutPage {
  const frames = new Map<number, () => void>();
  let handles = 0;
  const request = vi.spyOn(animationFrameScheduler, "request").mockImplementation((run) => {
    frames.set(++handles, run);
    return handles;
  });
  const cancel = vi.spyOn(animationFrameScheduler, "cancel").mockImplementation((handle) => {
    frames.delete(handle as number);
  });
  const observers = new Set<Observer>();
  class Observer {
    readonly sizes = new Map<Element, string>();
    constructor(private readonly callback: ResizeObserverCallback) {
      observers.add(this);
    }
    observe(target: Element) {
      this.sizes.set(target, "");
    }
    unobserve(target: Element) {
      this.sizes.delete(target);
    }
    disconnect() {
      observers.delete(this);
    }
    deliver() {
      const entries: ResizeObserverEntry[] = [];
      for (const [target, size] of this.sizes) {
        const height = laidOutHeight(target);
        if (`${page.width}x${height}` === size) continue;
        this.sizes.set(target, `${page.width}x${height}`);
        entries.push({ target, contentRect: { width: page.width, height } as DOMRectReadOnly } as ResizeObserverEntry);
      }
      if (entries.length > 0) this.callback(entries, this as unknown as ResizeObserver);
    }
  }
  const putBackObserver = swapGlobal("ResizeObserver", Observer);
  const page: LaidOutPage = {
    width: LAID_OUT_WIDTH,
    layout: () => act(() => [...observers].forEach((o) => o.deliver())),
    frame: () => {
      act(() => {
        const runs = [...frames.values()];
        frames.clear();
        for (const run of runs) run();
      });
      page.layout();
    },
    pending: () => frames.size,
    restore: () => {
      putBackObserver();
      request.mockRestore();
      cancel.mockRestore();
    },
  };
  return page;
}

import { afterEach, describe, expect, it } from "vitest";
import { Terminal } from "@xterm/xterm";
import { syncViewportPerFrame } from "./viewportSync";

// The widget's scroll area, as the widget keeps it.
type Area = { setScrollDimensions: (d: { scrollHeight: number }) => void };
const areaOf = (t: Terminal) =>
  (t as unknown as { _core: { _viewport: { _scrollableElement: Area } } })._core._viewport._scrollableElement;

const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));

let widgets: Terminal[] = [];
afterEach(() => {
  for (const w of widgets) w.dispose();
  widgets = [];
  document.body.innerHTML = "";
});

/** A widget on the page whose scroll-area updates are recorded. */
function widget(perFrame: boolean) {
  const el = document.createElement("div");
  document.body.appendChild(el);
  const t = new Terminal({ rows: 10, cols: 20, scrollback: 100 });
  widgets.push(t);
  t.open(el);
  const found = perFrame ? syncViewportPerFrame(t) : false;
  const heights: number[] = [];
  const area = areaOf(t);
  const set = area.setScrollDimensions.bind(area);
  area.setScrollDimensions = (d) => {
    heights.push(d.scrollHeight);
    set(d);
  };
  const write = (text: string) => new Promise<void>((r) => t.write(text, r));
  return { t, found, heights, write };
}

describe("the scroll area of the terminal widget", () => {
  it("is brought up to date once per frame, not once per scrolled line", async () => {
    const w = widget(true);
    expect(w.found).toBe(true);
    await w.write("y\r\n".repeat(500));
    // Hundreds of lines scrolled; the scroll area waits for the frame.
    expect(w.heights.length).toBeLessThanOrEqual(1);
    await frame();
    expect(w.heights.length).toBeGreaterThanOrEqual(1);
    expect(w.heights.length).toBeLessThanOrEqual(2);
    // And the widget follows the end of the output, scrollback full.
    expect(w.t.buffer.active.length).toBe(110);
    expect(w.t.buffer.active.viewportY).toBe(w.t.buffer.active.baseY);
  });

  it("shows the same text as the widget left alone", async () => {
    const text = Array.from({ length: 300 }, (_, i) => `line ${i}\r\n`).join("") + "\x1b[31mend\x1b[0m$ ";
    const rows = (t: Terminal) =>
      Array.from({ length: t.buffer.active.length }, (_, i) => t.buffer.active.getLine(i)!.translateToString(true));
    const a = widget(true);
    const b = widget(false);
    await a.write(text);
    await b.write(text);
    await frame();
    expect(rows(a.t)).toEqual(rows(b.t));
    expect(rows(a.t).at(-1)).toBe("end$ ");
    // Left alone, the widget updates its scroll area on every line.
    expect(b.heights.length).toBeGreaterThan(100);
  });

  it("leaves a widget without the expected scroll area as it is", () => {
    expect(syncViewportPerFrame({} as Terminal)).toBe(false);
    expect(syncViewportPerFrame({ _core: { _viewport: {} } } as unknown as Terminal)).toBe(false);
  });
});

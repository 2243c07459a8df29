import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createAppStore } from "../store/appStore";
import { HOUSEKEEPING_MS, MAX_LOGS, MAX_MESSAGES, startHousekeeping } from "./housekeeping";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("housekeeping", () => {
  it("sets no timer while the lists stay within their bounds, and trims within a minute of one growing past", () => {
    const store = createAppStore();
    const stop = startHousekeeping(store);
    const now = new Date();
    store.getState().setMessages(Array.from({ length: 10 }, (_, i) => ({ id: `m${i}`, type: "user" as const, content: "", timestamp: now })));
    // An idle page is not woken.
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(5 * HOUSEKEEPING_MS);
    expect(store.getState().messages).toHaveLength(10);
    store.getState().setMessages(
      Array.from({ length: MAX_MESSAGES + 200 }, (_, i) => ({ id: `m${i}`, type: "user" as const, content: "", timestamp: now })),
    );
    for (let i = 0; i < MAX_LOGS + 20; i++) store.getState().addLog("debug", `l${i}`);
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(HOUSEKEEPING_MS - 1);
    expect(store.getState().messages).toHaveLength(MAX_MESSAGES + 200);
    vi.advanceTimersByTime(1);
    expect(store.getState().messages).toHaveLength(MAX_MESSAGES);
    expect(store.getState().messages[0].id).toBe("m200");
    expect(store.getState().logs).toHaveLength(MAX_LOGS);
    // Trimmed, the page is left asleep again; once stopped, nothing is set.
    expect(vi.getTimerCount()).toBe(0);
    stop();
    for (let i = 0; i < MAX_LOGS + 20; i++) store.getState().addLog("debug", `again${i}`);
    expect(vi.getTimerCount()).toBe(0);
  });
});

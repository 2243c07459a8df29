import { describe, expect, it, vi } from "vitest";
import { InputQueue, OUTPUT_LIMIT, SnapshotFollower, acceptsGeneration, badge, newRecord, recordChunk } from "./terminalModel";

describe("output record", () => {
  it("keeps the last 2,000,000 characters of one huge piece and drops every older piece", () => {
    const rec = newRecord(["old", "older"]);
    const huge = "a".repeat(2_400_000) + "b".repeat(100_000);
    recordChunk(rec, huge);
    expect(rec.chunks.length).toBe(1);
    expect(rec.chunks[0].length).toBe(OUTPUT_LIMIT);
    expect(rec.chunks[0].endsWith("b".repeat(100_000))).toBe(true);
    expect(rec.total).toBe(OUTPUT_LIMIT);
  });

  it("drops whole old pieces, so the kept output can shrink far below the cap", () => {
    const rec = newRecord();
    recordChunk(rec, "x".repeat(1_900_000));
    recordChunk(rec, "y".repeat(200_000));
    expect(rec.chunks).toEqual(["y".repeat(200_000)]);
    expect(rec.total).toBe(200_000);
  });
});

describe("status badge", () => {
  it.each([
    [false, false, "running", false, "shell.status.connecting", "blue"],
    [false, true, "terminated", false, "shell.status.resetting", "red"],
    [true, false, "running", true, "shell.status.agentWithInput", "blue"],
    [true, false, "running", false, "shell.status.agentRunning", "blue"],
    [true, false, "waiting_for_input", false, "shell.status.waitingForInput", "amber"],
    [true, false, "terminated", false, "shell.status.terminated", "red"],
    [true, false, "idle", false, "shell.status.idle", "neutral"],
  ] as const)("connected=%s resetting=%s %s", (c, r, s, u, key, tone) => {
    expect(badge(c, r, s, u)).toEqual({ key, tone });
  });
});

describe("generation filter", () => {
  it("takes everything while no generation is known, then only the current one", () => {
    expect(acceptsGeneration(null, 7)).toBe(true);
    expect(acceptsGeneration(3, 3)).toBe(true);
    expect(acceptsGeneration(3, 2)).toBe(false);
  });
});

describe("snapshot follower", () => {
  it("writes only what is new, restarts on a shorter buffer and survives a trimmed front", () => {
    const f = new SnapshotFollower();
    expect(f.next("abc")).toBe("abc");
    expect(f.next("abcdef")).toBe("def");
    expect(f.next("abcdef")).toBe("");
    expect(f.next("xy")).toBe("xy");
    // A buffer at its cap: same length, front trimmed, new text at the end.
    const g = new SnapshotFollower();
    const full = "0123456789".repeat(100);
    g.next(full);
    const shifted = full.slice(5) + "NEW!!";
    expect(shifted.length).toBe(full.length);
    expect(g.next(shifted)).toBe("NEW!!");
  });

  it("starts after an offset taken from an earlier snapshot", () => {
    const f = new SnapshotFollower();
    f.reset(3, "abc");
    expect(f.next("abcd")).toBe("d");
  });
});

describe("input queue", () => {
  it("sends in order, one call at a time, batching keys typed meanwhile and Ctrl+C alone", async () => {
    const calls: string[] = [];
    let inFlight = 0;
    let maxInFlight = 0;
    const errors: unknown[] = [];
    const q = new InputQueue(async (text) => {
      inFlight++;
      maxInFlight = Math.max(maxInFlight, inFlight);
      calls.push(text);
      await Promise.resolve();
      inFlight--;
      if (text === "boom") throw new Error("no session");
    }, (e) => errors.push(e));
    q.push("e");
    q.push("c");
    q.push("h");
    q.push("o\r");
    q.push("ab\x03cd");
    q.push("\x03");
    await vi.waitFor(() => expect(calls.join("")).toBe("echo\rab\x03cd\x03"));
    expect(maxInFlight).toBe(1);
    expect(calls[0]).toBe("e");
    for (const c of calls) if (c.includes("\x03")) expect(c).toBe("\x03");
    q.push("boom");
    await vi.waitFor(() => expect(errors.length).toBe(1));
    q.push("after");
    await vi.waitFor(() => expect(calls[calls.length - 1]).toBe("after"));
  });
});

import { describe, expect, it, vi } from "vitest";
import {
  InputQueue,
  OUTPUT_LIMIT,
  OutputPuller,
  SnapshotFollower,
  acceptsGeneration,
  badge,
  newRecord,
  recordChunk,
  splitPieces,
  type OutputSlice,
} from "./terminalModel";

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

  it("sends the widget's answers in order with the keys but never in one call with them", async () => {
    const calls: Array<[string, boolean]> = [];
    const q = new InputQueue(async (text, reply) => {
      calls.push([text, reply]);
      await Promise.resolve();
    }, () => {});
    q.push("l");
    q.push("s");
    q.push("\x1b[24;1R", true);
    q.push("\x1b[?1;2c", true);
    q.push("\r");
    q.push("\x1bP1$r\x03m\x1b\\", true);
    await vi.waitFor(() => expect(calls.map((c) => c[0]).join("")).toBe("ls\x1b[24;1R\x1b[?1;2c\r\x1bP1$r\x03m\x1b\\"));
    for (const [text, reply] of calls) expect(reply).toBe(text.startsWith("\x1b"));
    expect(calls.filter((c) => c[1]).map((c) => c[0])).toContain("\x1bP1$r\x03m\x1b\\");
  });
});

/** A session's output as the native side keeps it: positions count bytes. */
function fakeSession(opts: { generation?: number; limit?: number } = {}) {
  const state = { text: "", dropped: 0, generation: opts.generation ?? 1, fetches: [] as number[], inFlight: 0, maxInFlight: 0 };
  const limit = opts.limit ?? 4;
  const fetch = async (offset: number): Promise<OutputSlice> => {
    state.fetches.push(offset);
    state.inFlight++;
    state.maxInFlight = Math.max(state.maxInFlight, state.inFlight);
    await Promise.resolve();
    state.inFlight--;
    const total = state.dropped + state.text.length;
    const from = offset < state.dropped ? state.dropped : Math.min(offset, total);
    const output = state.text.slice(from - state.dropped, from - state.dropped + limit);
    return { generation: state.generation, output, start: from, end: from + output.length, total };
  };
  return { state, fetch };
}

function puller(session: ReturnType<typeof fakeSession>, extra: { visible?: () => boolean; current?: () => number | null } = {}) {
  const shown: string[] = [];
  const newer: number[] = [];
  const errors: unknown[] = [];
  const p = new OutputPuller({
    fetch: session.fetch,
    write: async (text) => void shown.push(text),
    generation: extra.current ?? (() => 1),
    visible: extra.visible ?? (() => true),
    newerSession: (g) => void newer.push(g),
    onError: (e) => void errors.push(e),
  });
  return { p, shown, newer, errors };
}

describe("output puller", () => {
  it("reads nothing until told, then only what is new, in pieces, one read at a time", async () => {
    const session = fakeSession();
    const { p, shown } = puller(session);
    session.state.text = "0123456789";
    await new Promise((r) => setTimeout(r, 20));
    expect(session.state.fetches).toEqual([]);
    p.ring();
    await vi.waitFor(() => expect(shown.join("")).toBe("0123456789"));
    expect(session.state.fetches).toEqual([0, 4, 8]);
    expect(session.state.maxInFlight).toBe(1);
    session.state.text += "ab";
    // Rings during a read ask for one more read, not one each.
    p.ring();
    p.ring();
    p.ring();
    await vi.waitFor(() => expect(shown.join("")).toBe("0123456789ab"));
    await new Promise((r) => setTimeout(r, 10));
    expect(session.state.fetches.slice(3)).toEqual([10, 12]);
    expect(p.offset).toBe(12);
  });

  it("goes on after output the session no longer holds", async () => {
    const session = fakeSession({ limit: 100 });
    const { p, shown } = puller(session);
    session.state.text = "abc";
    p.ring();
    await vi.waitFor(() => expect(p.offset).toBe(3));
    session.state.text = "WXYZ";
    session.state.dropped = 10;
    p.ring();
    await vi.waitFor(() => expect(shown).toEqual(["abc", "WXYZ"]));
    expect(p.offset).toBe(14);
  });

  it("reads nothing while hidden and catches up when shown", async () => {
    const session = fakeSession({ limit: 100 });
    let visible = false;
    const { p, shown } = puller(session, { visible: () => visible });
    session.state.text = "hidden";
    p.ring();
    await new Promise((r) => setTimeout(r, 10));
    expect(session.state.fetches).toEqual([]);
    visible = true;
    p.ring();
    await vi.waitFor(() => expect(shown).toEqual(["hidden"]));
  });

  it("shows nothing of another session and reports a newer one", async () => {
    const session = fakeSession({ generation: 2, limit: 100 });
    const { p, shown, newer } = puller(session);
    session.state.text = "$ ";
    p.ring();
    await vi.waitFor(() => expect(newer).toEqual([2]));
    expect(shown).toEqual([]);
    session.state.generation = 0;
    p.ring();
    await vi.waitFor(() => expect(session.state.fetches.length).toBe(2));
    expect(newer).toEqual([2]);
    expect(shown).toEqual([]);
  });

  it("drops a read answered after a reset and reads again from the new position", async () => {
    const session = fakeSession({ limit: 100 });
    const { p, shown } = puller(session);
    session.state.text = "old output";
    p.ring();
    p.reset(4);
    await vi.waitFor(() => expect(shown).toEqual(["output"]));
    expect(session.state.fetches).toEqual([0, 4]);
  });

  it("reports a failed read and reads again at the next ring", async () => {
    const session = fakeSession({ limit: 100 });
    let fail = true;
    const errors: unknown[] = [];
    const shown: string[] = [];
    const p = new OutputPuller({
      fetch: (o) => (fail ? Promise.reject(new Error("no session")) : session.fetch(o)),
      write: async (t) => void shown.push(t),
      generation: () => null,
      visible: () => true,
      newerSession: () => {},
      onError: (e) => void errors.push(e),
    });
    session.state.text = "x";
    p.ring();
    await vi.waitFor(() => expect(errors.length).toBe(1));
    fail = false;
    p.ring();
    await vi.waitFor(() => expect(shown).toEqual(["x"]));
  });
});

describe("splitPieces", () => {
  it("cuts in order into bounded pieces, never inside a surrogate pair", () => {
    const cases: Array<[string, number]> = [
      ["", 4],
      ["abc", 4],
      ["y\n".repeat(10), 4],
      ["a😀b😀😀c", 2],
      ["😀😀", 1],
    ];
    for (const [text, size] of cases) {
      const pieces = splitPieces(text, size);
      expect(pieces.join("")).toBe(text);
      for (const p of pieces) {
        expect(p.length).toBeGreaterThan(0);
        // A piece one character long may hold a lone half only when the limit is below a pair.
        expect(p.length <= size).toBe(true);
        if (size > 1) expect(/[\ud800-\udbff]$/.test(p)).toBe(false);
      }
    }
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installNativeMock, type NativeMock } from "../native/mock";
import { subscribeNativeEvents } from "../native/subscribe";
import { createAppStore, type AppStore } from "../store/appStore";
import { createChatStream, pacedScheduler, type ChatStream, type FrameScheduler } from "./stream";

/** A frame scheduler the test fires by hand. */
function manualFrames(): FrameScheduler & { fire(): void; requested: number } {
  let queued: (() => void) | null = null;
  const frames = {
    requested: 0,
    request(run: () => void) {
      frames.requested++;
      queued = run;
      return frames.requested;
    },
    cancel() {
      queued = null;
    },
    fire() {
      const run = queued;
      queued = null;
      run?.();
    },
  };
  return frames;
}

let mock: NativeMock;
let store: AppStore;
let frames: ReturnType<typeof manualFrames>;
let stream: ChatStream;
let teardown: () => void;

beforeEach(async () => {
  for (const m of ["log", "debug", "error"] as const) vi.spyOn(console, m).mockImplementation(() => {});
  mock = installNativeMock({
    get_status: () => ({
      tool_mode: "plan",
      current_operation: "Idle",
      status: "Ready",
      debug_info: "Compaction complete",
      is_streaming: true,
      context_stats: { current_tokens: 1000, max_tokens: 8000, percentage: 12.5 },
    }),
  });
  store = createAppStore();
  frames = manualFrames();
  stream = createChatStream(store, frames);
  teardown = await subscribeNativeEvents(stream);
});

afterEach(() => teardown());

const messages = () => store.getState().messages;
const byType = (type: string) => messages().filter((m) => m.type === type);
const logs = () => store.getState().logs.map((l) => `${l.level}:${l.message}`);

describe("assistant text", () => {
  it("builds one assistant record from start, deltas and end", () => {
    mock.emit("message_start", { messageId: "native-id" });
    expect(store.getState().isStreaming).toBe(true);
    const [record] = messages();
    expect(record).toMatchObject({ type: "assistant", content: "", isStreaming: true });
    expect(record.id).toMatch(/^assistant-\d+$/);

    mock.emit("message_update", { content: "Hel" });
    mock.emit("message_update", { content: "" });
    mock.emit("message_update", { content: "lo <thinking>hm</thinking>" });
    // Deltas wait for the next frame...
    expect(messages()[0].content).toBe("");
    frames.fire();
    expect(messages()[0].content).toBe("Hello <thinking>hm</thinking>");

    mock.emit("message_update", { content: "!" });
    // ...and "message_end" writes what is still gathered before it finishes.
    mock.emit("message_end", {});
    expect(messages()[0]).toMatchObject({ content: "Hello <thinking>hm</thinking>!", isStreaming: false });
    // The streaming flag is left to the status poll.
    expect(store.getState().isStreaming).toBe(true);
  });

  it("drops deltas before any start and after the end", () => {
    mock.emit("message_update", { content: "lost" });
    frames.fire();
    expect(messages()).toEqual([]);
    mock.emit("message_start", {});
    mock.emit("message_end", {});
    mock.emit("message_update", { content: "late" });
    frames.fire();
    expect(messages()[0].content).toBe("");
  });

  it("a new start finalises the record an earlier start left open", () => {
    mock.emit("message_start", {});
    mock.emit("message_update", { content: "first" });
    mock.emit("message_start", {});
    mock.emit("message_update", { content: "second" });
    frames.fire();
    const [a, b] = byType("assistant");
    expect(a).toMatchObject({ content: "first", isStreaming: false });
    expect(b).toMatchObject({ content: "second", isStreaming: true });
    expect(a.id).not.toBe(b.id);
  });

  it("2,000 deltas of a 200 KB answer cost one store write per frame, not per delta", () => {
    mock.emit("message_start", {});
    const writes = vi.fn();
    const unsubscribe = store.subscribe(writes);
    const delta = "x".repeat(99) + "\n";
    for (let frame = 0; frame < 20; frame++) {
      for (let i = 0; i < 100; i++) mock.emit("message_update", { content: delta });
      frames.fire();
    }
    unsubscribe();
    expect(messages()[0].content.length).toBe(200_000);
    expect(writes).toHaveBeenCalledTimes(20);
  });

  it("a delta for a record that was removed meanwhile is dropped", () => {
    mock.emit("message_start", {});
    mock.emit("message_update", { content: "abc" });
    store.getState().setMessages([]);
    frames.fire();
    expect(messages()).toEqual([]);
  });
});

describe("tool calls and results", () => {
  it("streams argument chunks, parses them when they form JSON and takes the final arguments at the end", () => {
    mock.emit("message_start", {});
    mock.emit("tool_call_start", { toolCallId: "c1", toolName: "read" });
    const call = () => messages().find((m) => m.id === "tool-call-c1")!;
    expect(call()).toMatchObject({ type: "tool_call", toolName: "read", toolCallId: "c1", isStreaming: true });

    mock.emit("tool_call_chunk", { toolCallId: "c1", chunk: '{"path":' });
    frames.fire();
    expect(call().toolArgs).toEqual({ _partial: '{"path":' });
    mock.emit("tool_call_chunk", { toolCallId: "c1", chunk: '"/a.txt"}' });
    frames.fire();
    expect(call().toolArgs).toEqual({ path: "/a.txt" });

    mock.emit("tool_call_chunk", { toolCallId: "c1", chunk: " " });
    // The end comes after the gathered chunk, whatever the frames do.
    mock.emit("tool_call_end", { toolCallId: "c1", args: { path: "/b.txt" }, isError: false });
    expect(call()).toMatchObject({ isStreaming: false, isError: false, toolArgs: { path: "/b.txt" } });
    expect(call()._toolArgsStr).toBe('{"path":"/a.txt"} ');

    mock.emit("message_end", {});
    mock.emit("tool_execution_start", { toolCallId: "c1", toolName: "read", args: {} });
    mock.emit("tool_result", { toolCallId: "c1", toolName: "read", result: { content: "hi" }, isError: false });
    expect(messages().map((m) => m.type)).toEqual(["assistant", "tool_call", "tool_result"]);
    const result = byType("tool_result")[0];
    expect(result.id).toMatch(/^tool-result-/);
    expect(result).toMatchObject({ toolCallId: "c1", toolName: "read", toolResult: { content: "hi" }, isError: false });
  });

  it("chunks and ends for an unknown call change nothing; a result without a call still shows", () => {
    mock.emit("tool_call_chunk", { toolCallId: "nope", chunk: "{" });
    mock.emit("tool_call_end", { toolCallId: "nope", args: {}, isError: true });
    frames.fire();
    expect(messages()).toEqual([]);
    mock.emit("tool_result", { toolCallId: "nope", toolName: "bash", result: "out", isError: true });
    expect(messages()).toHaveLength(1);
    expect(messages()[0]).toMatchObject({ type: "tool_result", isError: true, toolResult: "out" });
  });
});

describe("stop, run end and queue", () => {
  it("streaming_stopped ends the streaming state and finalises what was still streaming", () => {
    mock.emit("message_start", {});
    mock.emit("message_update", { content: "partial" });
    mock.emit("tool_call_start", { toolCallId: "c9", toolName: "bash" });
    mock.emit("streaming_stopped", { reason: "interrupted" });
    expect(store.getState().isStreaming).toBe(false);
    expect(messages().every((m) => !m.isStreaming)).toBe(true);
    expect(messages()[0].content).toBe("partial");
    expect(logs()).toContain("info:Session interrupted");
    // Nothing extends the stopped answer afterwards.
    mock.emit("message_update", { content: " more" });
    frames.fire();
    expect(messages()[0].content).toBe("partial");
    expect(stream.currentAssistantId()).toBeNull();
  });

  it("a running call takes progress reports (never backwards) and is marked stopped by a stop; an answered one is not", () => {
    mock.emit("tool_call_start", { toolCallId: "a", toolName: "code_analyzer" });
    mock.emit("tool_call_end", { toolCallId: "a", args: { action: "symbols" }, isError: false });
    mock.emit("tool_call_start", { toolCallId: "b", toolName: "read" });
    mock.emit("tool_call_end", { toolCallId: "b", args: {}, isError: false });
    const call = (id: string) => messages().find((m) => m.id === `tool-call-${id}`)!;
    // An update before the call runs changes nothing.
    mock.emit("tool_execution_update", { toolCallId: "b", toolName: "read", partialResult: { files_done: 1, files_total: 2 } });
    expect(call("b").toolProgress).toBeUndefined();
    mock.emit("tool_execution_start", { toolCallId: "b", toolName: "read", args: {} });
    mock.emit("tool_result", { toolCallId: "b", toolName: "read", result: { content: "x" }, isError: false });
    expect(call("b").toolRunning).toBe(false);
    mock.emit("tool_execution_start", { toolCallId: "a", toolName: "code_analyzer", args: {} });
    const update = (done: unknown, total: unknown) =>
      mock.emit("tool_execution_update", {
        toolCallId: "a",
        toolName: "code_analyzer",
        partialResult: { files_done: done, files_total: total },
      });
    update(10, 40);
    update(30, 40);
    update(20, 40);
    update("x", 40);
    expect(call("a").toolProgress).toEqual({ done: 30, total: 40 });
    mock.emit("streaming_stopped", { reason: "interrupted" });
    expect(call("a")).toMatchObject({ toolRunning: false, toolCancelled: true });
    expect(call("b").toolCancelled).toBeUndefined();
  });

  it("a call that answers as stopped is marked stopped even when its answer comes before the run's stop", () => {
    const call = (id: string) => messages().find((m) => m.id === `tool-call-${id}`)!;
    for (const id of ["s", "t"]) {
      mock.emit("tool_call_start", { toolCallId: id, toolName: "code_analyzer" });
      mock.emit("tool_call_end", { toolCallId: id, args: {}, isError: false });
      mock.emit("tool_execution_start", { toolCallId: id, toolName: "code_analyzer", args: {} });
    }
    mock.emit("tool_result", {
      toolCallId: "s",
      toolName: "code_analyzer",
      result: { content: "Stopped by the user while it ran." },
      isError: true,
      stopped: true,
    });
    mock.emit("tool_result", { toolCallId: "t", toolName: "code_analyzer", result: { content: "x" }, isError: true, stopped: false });
    expect(call("s")).toMatchObject({ toolRunning: false, toolCancelled: true });
    expect(call("t").toolCancelled).toBeUndefined();
    mock.emit("streaming_stopped", { reason: "interrupted" });
    expect(call("s").toolCancelled).toBe(true);
    expect(call("t").toolCancelled).toBeUndefined();
  });

  it("agent_ready finalises any record left streaming and clears the flag", () => {
    mock.emit("message_start", {});
    mock.emit("message_update", { content: "done" });
    mock.emit("agent_ready", { message: "Ready for input" });
    expect(messages()[0]).toMatchObject({ content: "done", isStreaming: false });
    expect(store.getState().isStreaming).toBe(false);
  });

  it("a queued message moves down to its answer, whose start reuses the placeholder", () => {
    mock.emit("message_start", {});
    mock.emit("message_update", { content: "answer one" });
    // The input marks a message sent while an answer runs as queued.
    store.getState().addMessage({ id: "user-1", type: "user", content: "next please", timestamp: new Date(), queued: true });
    mock.emit("message_queued", { queue_length: 1, message: "Message queued" });
    mock.emit("message_end", {});
    mock.emit("queue_process", { source: "gui", content: "next please", queue_remaining: 0 });
    mock.emit("message_start", {});
    mock.emit("message_update", { content: "answer two" });
    mock.emit("message_end", {});

    expect(messages().map((m) => [m.type, m.content, Boolean(m.isStreaming)])).toEqual([
      ["assistant", "answer one", false],
      ["user", "next please", false],
      ["assistant", "answer two", false],
    ]);
    expect(messages()[1]).toMatchObject({ id: "user-1", queued: undefined });
    expect(logs()).toEqual(["info:Message queued (1 waiting)", "info:Processing queued message (0 remaining)"]);
  });

  it("a queued message that the page did not show is added with the queue's id", () => {
    mock.emit("queue_process", { source: "feishu", content: "from chat", queue_remaining: 2 });
    const [user, assistant] = messages();
    expect(user).toMatchObject({ type: "user", content: "from chat", source: "feishu" });
    expect(user.id).toMatch(/^queued-feishu-\d+$/);
    expect(assistant).toMatchObject({ type: "assistant", content: "", isStreaming: true });
    mock.emit("message_update", { content: "x" });
    frames.fire();
    expect(messages()[1].content).toBe("x");
  });

  it("a stop marks the messages it drops from the queue as not sent; a stream that ended keeps them waiting", () => {
    const add = (id: string, queued: boolean) =>
      store.getState().addMessage({ id, type: "user", content: id, timestamp: new Date(), queued: queued || undefined });
    add("sent", false);
    add("waiting-1", true);
    add("waiting-2", true);
    mock.emit("streaming_stopped", { reason: "stream_ended" });
    expect(messages().map((m) => [m.id, Boolean(m.queued), m.notSent])).toEqual([
      ["sent", false, undefined],
      ["waiting-1", true, undefined],
      ["waiting-2", true, undefined],
    ]);
    mock.emit("streaming_stopped", { reason: "interrupted" });
    expect(messages().map((m) => [m.id, Boolean(m.queued), m.notSent])).toEqual([
      ["sent", false, undefined],
      ["waiting-1", false, {}],
      ["waiting-2", false, {}],
    ]);
  });
});

describe("a queued message that fails", () => {
  it("is marked failed with the provider's words, its empty answer goes, and the queue keeps waiting", () => {
    const add = (id: string, queued: boolean) =>
      store.getState().addMessage({ id, type: "user", content: id, timestamp: new Date(), queued: queued || undefined });
    store.getState().setIsStreaming(true);
    add("sent", false);
    add("second", true);
    add("third", true);
    mock.emit("queue_process", { source: "gui", content: "second", queue_remaining: 1 });
    mock.emit("streaming_stopped", {
      reason: "error",
      error:
        'LLM request failed: LLM request failed: API request failed: OpenAI-compatible API error (401): {"error":{"message":"Incorrect API key provided: sk-***","code":"invalid_api_key"}}',
    });
    expect(messages().map((m) => [m.id, m.type, Boolean(m.queued), m.notSent, m.failed])).toEqual([
      ["sent", "user", false, undefined, undefined],
      ["third", "user", true, undefined, undefined],
      ["second", "user", false, undefined, { error: "Incorrect API key provided: sk-***" }],
    ]);
    expect(logs()).toContain("error:Failed to send message");
    expect(logs()).not.toContain("info:Session interrupted");
    expect(store.getState().isStreaming).toBe(true);

    // The next queued run fails too: its own record is marked, once; the list is then idle.
    mock.emit("queue_process", { source: "gui", content: "third", queue_remaining: 0 });
    mock.emit("streaming_stopped", { reason: "error", error: "LLM request failed: LLM request failed: Rate limit exceeded" });
    mock.emit("streaming_stopped", { reason: "error", error: "LLM request failed: Rate limit exceeded" });
    expect(messages().map((m) => [m.id, m.failed?.error])).toEqual([
      ["sent", undefined],
      ["second", "Incorrect API key provided: sk-***"],
      ["third", "LLM request failed: Rate limit exceeded"],
    ]);
    expect(store.getState().isStreaming).toBe(false);
  });
});

describe("Feishu, compaction and progress", () => {
  it("adds Feishu messages and follows the bot status", () => {
    mock.emit("feishu_message", { sender_name: "", sender_id: "ou_1", content: "hi", message_id: "m" });
    expect(messages()[0]).toMatchObject({ type: "user", content: "hi", source: "feishu" });
    expect(messages()[0].id).toMatch(/^feishu-user-/);
    mock.emit("feishu_status", { connected: true, bot_name: "Bot", bot_open_id: "ou_b", error: null });
    expect(store.getState().feishuStatus).toEqual({ connected: true, botName: "Bot", botOpenId: "ou_b", error: null });
    mock.emit("feishu_status", { connected: false, bot_name: null, bot_open_id: null, error: "boom" });
    expect(logs()).toEqual(["info:Feishu message from ou_1", "info:Feishu connected (Bot)", "error:Feishu connection error"]);
  });

  it("logs a compaction and refreshes the status without touching the streaming flag", async () => {
    mock.emit("compact_complete", { entries_removed: 4, tokens_saved: 900, tokens_before: 2000, tokens_after: 1100 });
    await vi.waitFor(() => expect(store.getState().agentStatus.toolMode).toBe("plan"));
    expect(store.getState().agentStatus.contextStats).toEqual({ currentTokens: 1000, maxTokens: 8000, percentage: 12.5 });
    expect(store.getState().isStreaming).toBe(false);
    expect(logs()).toEqual(["info:Context compacted: removed 4 messages, saved ~900 tokens"]);
  });

  it("a failed status refresh after compaction only writes the console error", async () => {
    mock.fail("get_status", "down");
    mock.emit("compact_complete", { entries_removed: 1, tokens_saved: 1 });
    await vi.waitFor(() =>
      expect(console.error).toHaveBeenCalledWith("Failed to update status after compaction:", "down"),
    );
  });

  it("progress notes go straight to the status bar's progress text", () => {
    mock.emit("debug_info", { step: "memory_saving", message: "Saving memory..." });
    expect(store.getState().agentStatus.debugInfo).toBe("Saving memory...");
  });

  it("a failed compaction stays in the log as well as in the status", () => {
    mock.emit("debug_info", { step: "compaction_failed", message: "Compaction failed: Network error: stalled" });
    expect(store.getState().agentStatus.debugInfo).toBe("Compaction failed: Network error: stalled");
    expect(logs()).toEqual(["error:Compaction failed: Network error: stalled"]);
    mock.emit("debug_info", { step: "agent_ended", message: "Compaction failed: Network error: stalled" });
    expect(logs()).toHaveLength(1);
  });
});

describe("paced frames", () => {
  // Frames fired by hand on a clock the test moves; every request waits for the next frame.
  function clockFrames() {
    let clock = 0;
    let waiting: (() => void)[] = [];
    const frames: FrameScheduler = {
      request(run) {
        waiting.push(run);
        return run;
      },
      cancel(handle) {
        waiting = waiting.filter((r) => r !== handle);
      },
    };
    return {
      frames,
      now: () => clock,
      // One frame `ms` after the last; `work` is how long the runs of this frame take.
      frame(ms: number, work = 0) {
        clock += ms;
        const runs = waiting;
        waiting = [];
        for (const r of runs) r();
        clock += work;
      },
      pending: () => waiting.length,
    };
  }

  it("writes at every frame while frames are cheap and pauses in proportion after a costly one, up to a ceiling", () => {
    const c = clockFrames();
    const paced = pacedScheduler(c.frames, c.now);
    const at: number[] = [];
    const ask = () => paced.request(() => at.push(c.now()));
    for (let i = 0; i < 6; i++) {
      ask();
      c.frame(16);
    }
    expect(at).toEqual([16, 32, 48, 64, 80, 96]);
    // A write whose rendering takes `work` ms (16 more to the next frame):
    // the next write waits that long and twice what passes the cheap 20 ms,
    // but never more than 250 ms beyond the frame itself.
    for (const [work, pause] of [
      [50, 2 * (66 - 20)],
      [100, 2 * (116 - 20)],
      [200, 250],
      [3000, 250],
    ]) {
      ask();
      c.frame(16, work);
      ask();
      const before = at.length;
      while (at.length === before) c.frame(16);
      const gap = at[before] - at[before - 1];
      expect(gap, `after ${work} ms`).toBeGreaterThanOrEqual(work + 16 + pause);
      expect(gap, `after ${work} ms`).toBeLessThan(work + 16 + pause + 16 + 1);
    }
    // Cheap again: back to every frame.
    ask();
    c.frame(16);
    ask();
    c.frame(16);
    expect(at[at.length - 1] - at[at.length - 2]).toBe(16);
  });

  it("can be cancelled while it waits", () => {
    const c = clockFrames();
    const paced = pacedScheduler(c.frames, c.now);
    let writes = 0;
    paced.request(() => writes++);
    c.frame(16, 500);
    c.frame(16);
    const handle = paced.request(() => writes++);
    c.frame(16);
    c.frame(16);
    paced.cancel(handle);
    for (let i = 0; i < 200; i++) c.frame(16);
    expect(writes).toBe(1);
    expect(c.pending()).toBe(0);
  });
});

describe("a turn the session file did not take", () => {
  it("marks the turn with why and logs it; a later save that writes it clears the marks", () => {
    store.getState().addMessage({ id: "u1", type: "user", content: "question", timestamp: new Date() });
    mock.emit("message_start", { messageId: "m1" });
    mock.emit("message_update", { content: "answer" });
    mock.emit("message_end", {});
    const cause = "IO error: No space left on device (os error 28)";
    mock.emit("session_save_failed", {
      role: "assistant",
      file: "/h/s.jsonl",
      error: cause,
      message: `The answer was not saved to /h/s.jsonl: ${cause}`,
    });
    mock.emit("session_save_failed", { role: "user", file: "/h/s.jsonl", error: cause, message: "The message was not saved" });
    expect(byType("assistant")[0].notSaved).toEqual({ error: cause });
    expect(byType("user")[0].notSaved).toEqual({ error: cause });
    expect(logs()).toContain(`error:The answer was not saved to /h/s.jsonl: ${cause}`);

    mock.emit("session_saved", { file: "/h/s.jsonl", recovered: 2 });
    expect(messages().filter((m) => m.notSaved)).toEqual([]);
    expect(logs()).toContain("info:Saved 2 entries kept in memory to the session file");
  });
});

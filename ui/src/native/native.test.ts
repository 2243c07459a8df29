import { describe, expect, it, vi } from "vitest";
import { invoke, listen, convertFileSrc, initializeAgent, stopStreaming, subscribeNativeEvents, NATIVE_EVENT_ORDER } from ".";
import { listenerCount } from "./events";
import { installNativeMock } from "./mock";
import type { NativeEventCallbacks } from "./subscribe";

describe("invoke", () => {
  it("sends the command with its arguments and resolves with the value", async () => {
    const mock = installNativeMock({ session_load: (a) => ({ loaded: a.path }) });
    await expect(invoke("session_load", { path: "/s/a.jsonl" })).resolves.toEqual({ loaded: "/s/a.jsonl" });
    expect(mock.calls).toEqual([{ cmd: "session_load", args: { path: "/s/a.jsonl" } }]);
  });

  it("rejects with the native error text as a string", async () => {
    const mock = installNativeMock();
    mock.fail("set_ui_theme", "Invalid theme. Use 'dark' or 'light'");
    await expect(invoke("set_ui_theme", { theme: "blue" })).rejects.toBe("Invalid theme. Use 'dark' or 'light'");
    await expect(invoke("no_such_command")).rejects.toBe("Command no_such_command not found");
  });

  it("reads the reply as JSON text and refuses a malformed one", async () => {
    window.webkit = { messageHandlers: { ipc: { postMessage: async () => '{"ok":true,"value":[1,2]}' } } };
    await expect(invoke("x")).resolves.toEqual([1, 2]);
    window.webkit = { messageHandlers: { ipc: { postMessage: async () => "not json" } } };
    await expect(invoke("x")).rejects.toMatch(/^invalid reply from native side/);
    window.webkit = { messageHandlers: { ipc: { postMessage: async () => '{"ok":true}' } } };
    await expect(invoke("x")).resolves.toBeNull();
  });

  it("fails when the page runs outside the program", async () => {
    await expect(invoke("get_status")).rejects.toBe("native bridge unavailable");
  });
});

describe("events", () => {
  it("hands events the native side sends to their listeners, until unlistened", async () => {
    const mock = installNativeMock();
    const seen: unknown[] = [];
    const unlisten = await listen("feishu_status", (e) => seen.push([e.event, e.payload]));
    mock.emit("feishu_status", { connected: true });
    mock.emit("other_event", { x: 1 });
    unlisten();
    mock.emit("feishu_status", { connected: false });
    expect(seen).toEqual([["feishu_status", { connected: true }]]);
    expect(listenerCount("feishu_status")).toBe(0);
  });

  it("keeps dispatching when one handler throws", async () => {
    const mock = installNativeMock();
    vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: number[] = [];
    const a = await listen("e", () => {
      throw new Error("boom");
    });
    const b = await listen("e", () => seen.push(1));
    mock.emit("e", {});
    expect(seen).toEqual([1]);
    a();
    b();
  });
});

describe("convertFileSrc", () => {
  it("percent-encodes the absolute path under the asset scheme", () => {
    expect(convertFileSrc("/home/u/.tarnel/wiki/a b#.png")).toBe(
      "tarnel-asset://localhost/%2Fhome%2Fu%2F.tarnel%2Fwiki%2Fa%20b%23.png",
    );
  });
});

describe("command wrappers", () => {
  it("initializeAgent asks for status and identity only after initialize succeeded", async () => {
    const mock = installNativeMock({
      initialize: () => null,
      get_status: () => ({ provider: "p", model: "m", status: "Ready" }),
      get_current_identity: () => "work",
    });
    vi.spyOn(console, "log").mockImplementation(() => {});
    await expect(initializeAgent()).resolves.toMatchObject({ provider: "p", model: "m", identity: "work" });
    expect(mock.commands()[0]).toBe("initialize");
    expect(mock.commands().slice(1).sort()).toEqual(["get_current_identity", "get_status"]);

    const failing = installNativeMock({ get_status: () => ({}), get_current_identity: () => "x" });
    failing.fail("initialize", "Failed to load settings");
    await expect(initializeAgent()).rejects.toBe("Failed to load settings");
    expect(failing.commands()).toEqual(["initialize"]);
  });

  it("stopStreaming passes the failure on", async () => {
    const mock = installNativeMock();
    vi.spyOn(console, "log").mockImplementation(() => {});
    mock.fail("stop_streaming", "Agent not initialized");
    await expect(stopStreaming()).rejects.toBe("Agent not initialized");
  });
});

function requiredCallbacks(log: string[]): NativeEventCallbacks {
  const cb = (name: string) => (p: Record<string, unknown>) => void log.push(`${name}:${JSON.stringify(p)}`);
  return {
    onMessageStart: cb("start"),
    onMessageUpdate: cb("update"),
    onMessageEnd: cb("end"),
    onToolCallStart: cb("toolCallStart"),
    onToolCallChunk: cb("toolCallChunk"),
    onToolCallEnd: cb("toolCallEnd"),
    onToolExecutionStart: cb("toolExecutionStart"),
    onToolResult: cb("toolResult"),
  };
}

describe("subscribeNativeEvents", () => {
  it("with only the required callbacks subscribes exactly the eight chat events, and the teardown removes them", async () => {
    const mock = installNativeMock();
    vi.spyOn(console, "debug").mockImplementation(() => {});
    const log: string[] = [];
    const teardown = await subscribeNativeEvents(requiredCallbacks(log));
    expect(listenerCount()).toBe(8);
    for (const e of NATIVE_EVENT_ORDER.slice(0, 8)) expect(listenerCount(e)).toBe(1);
    mock.emit("memory_saved", { message: "Memory saved" });
    mock.emit("message_update", { content: "" });
    expect(log).toEqual(['update:{"content":""}']);
    teardown();
    expect(listenerCount()).toBe(0);
  });

  it("subscribes all sixteen events in order, one at a time, and routes each payload", async () => {
    const mock = installNativeMock();
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    const log: string[] = [];
    const cb = (name: string) => (p: Record<string, unknown>) => void log.push(`${name}:${JSON.stringify(p)}`);
    const teardown = await subscribeNativeEvents({
      ...requiredCallbacks(log),
      onFeishuMessage: cb("feishuMessage"),
      onFeishuStatus: cb("feishuStatus"),
      onMessageQueued: cb("queued"),
      onQueueProcess: cb("queueProcess"),
      onStreamingStopped: cb("stopped"),
      onCompactComplete: cb("compacted"),
      onMemorySaved: cb("memory"),
      onTaskCompleted: cb("task"),
    });
    expect(NATIVE_EVENT_ORDER).toEqual([
      "message_start", "message_update", "message_end", "tool_call_start", "tool_call_chunk", "tool_call_end",
      "tool_execution_start", "tool_result", "feishu_message", "feishu_status", "message_queued", "queue_process",
      "streaming_stopped", "compact_complete", "memory_saved", "task_completed", "agent_ready", "debug_info",
      "tool_execution_update", "session_save_failed", "session_saved",
    ]);
    expect(listenerCount()).toBe(16);
    mock.emit("message_update", { content: "Hel" });
    mock.emit("task_completed", { message: 'Task "x" completed' });
    mock.emit("streaming_stopped", { reason: "interrupted" });
    expect(log).toEqual([
      'update:{"content":"Hel"}',
      'task:{"message":"Task \\"x\\" completed"}',
      'stopped:{"reason":"interrupted"}',
    ]);
    // "Event listeners ready" comes between the twelfth and thirteenth subscription.
    const lines = debug.mock.calls.map((c) => c.join(" "));
    expect(lines.some((l) => l.endsWith("Event listeners ready"))).toBe(true);
    expect(lines.some((l) => l.includes("message_update received, delta length: 3"))).toBe(true);
    teardown();
    expect(listenerCount()).toBe(0);
  });

  it("an event during the set-up reaches only the listeners already in place", async () => {
    const mock = installNativeMock();
    vi.spyOn(console, "debug").mockImplementation(() => {});
    const log: string[] = [];
    const pending = subscribeNativeEvents({
      ...requiredCallbacks(log),
      onMemorySaved: (p) => void log.push(`memory:${p.message}`),
    });
    // The first subscription is in place synchronously; later ones await their turn.
    mock.emit("memory_saved", { message: "early" });
    const teardown = await pending;
    mock.emit("memory_saved", { message: "late" });
    expect(log).toEqual(["memory:late"]);
    teardown();
  });
});

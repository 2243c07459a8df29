import { beforeEach, describe, expect, it, vi } from "vitest";
import { createAppStore, type AppStore } from "../store/appStore";
import { installNativeMock, type MockHandler, type NativeMock } from "../native/mock";
import { dispatchEvent, listenerCount } from "../native/events";
import { i18n } from "../texts/i18n";
import {
  applyStatusRecord,
  cleanupStartup,
  runStartup,
  startStatusPoll,
  STATUS_IDLE_POLL_MS,
  STATUS_IDLE_POLLS,
  STATUS_POLL_MS,
  STATUS_QUIET_POLLS,
  STATUS_SETTLED_POLL_MS,
  type StartupHandles,
} from "./startup";
import { idleChatStream } from "./App";
import type { NativeEventCallbacks } from "../native";

const STATUS = {
  provider: "openai",
  model: "gpt-4o",
  tool_mode: "plan",
  is_streaming: false,
  current_operation: "Idle",
  status: "Ready",
  debug_info: "",
  context_stats: null,
};

function nativeSide(overrides: Record<string, MockHandler> = {}): NativeMock {
  return installNativeMock({
    initialize: () => null,
    get_status: () => STATUS,
    get_current_identity: () => "work",
    get_models_config: () => ({ providers: { openai: { models: [{ id: "gpt-4o", api_type: "openai-completions" }] } } }),
    get_ui_theme: () => "dark",
    set_ui_theme: () => null,
    get_ui_language: () => "zh",
    set_ui_language: () => null,
    get_settings: () => ({ compaction: { enabled: false } }),
    set_compaction_enabled: () => null,
    get_feishu_status: () => ({ connected: true, bot_name: "Bot", bot_open_id: "ou", error: null }),
    get_skills: () => [{ name: "s1" }],
    get_tasks: () => [{ id: "t1", name: "T" }],
    get_notices: () => [],
    browser_init: () => null,
    browser_show: () => null,
    browser_hide: () => null,
    get_agent_messages: () => [
      { id: "r1", type: "user", content: "hello", timestamp: "2024-06-03T10:00:00Z", tool_call_id: null, tool_name: null, tool_args: null, tool_result: null, is_error: null },
      { id: "r2", type: "tool_result", content: "ok", timestamp: "2024-06-03T10:00:01Z", tool_call_id: "c1", tool_name: "read", tool_args: { path: "/a" }, tool_result: "x", is_error: false },
    ],
    ...overrides,
  });
}

function callbacks(): NativeEventCallbacks {
  return { ...idleChatStream(), onMemorySaved: () => {}, onTaskCompleted: () => {} };
}

let store: AppStore;
let handles: StartupHandles;

beforeEach(async () => {
  store = createAppStore();
  handles = {};
  await i18n.changeLanguage("en");
  for (const m of ["log", "debug", "error"] as const) vi.spyOn(console, m).mockImplementation(() => {});
});

async function start(alive: () => boolean = () => true, extensions = {}) {
  await runStartup({ store, callbacks: callbacks(), isAlive: alive, extensions }, handles);
}

describe("start-up sequence", () => {
  it("calls the native side in order and copies its state into the store", async () => {
    const mock = nativeSide();
    await start();
    cleanupStartup(handles);
    expect(mock.commands()).toEqual([
      "initialize",
      "get_status",
      "get_current_identity",
      "get_models_config",
      "get_ui_theme",
      "set_ui_theme",
      "get_ui_language",
      "set_ui_language",
      "get_settings",
      "set_compaction_enabled",
      "get_feishu_status",
      "get_skills",
      "get_tasks",
      "get_notices",
      "get_agent_messages",
      "browser_init",
      "browser_hide",
    ]);
    const s = store.getState();
    expect([s.currentProvider, s.currentModel, s.currentApiType, s.currentIdentity]).toEqual([
      "openai", "gpt-4o", "openai-completions", "work",
    ]);
    expect(s.theme).toBe("dark");
    expect(document.documentElement.classList.contains("light")).toBe(false);
    expect(s.language).toBe("zh");
    expect(i18n.t("tabs.shell")).toBe("终端");
    expect(s.compactionEnabled).toBe(false);
    expect(s.feishuStatus).toEqual({ connected: true, botName: "Bot", botOpenId: "ou", error: null });
    expect(s.skills).toHaveLength(1);
    expect(s.tasks).toHaveLength(1);
    expect(s.messages.map((m) => [m.id, m.type, m.toolCallId, m.toolName, m.isError])).toEqual([
      ["r1", "user", undefined, undefined, undefined],
      ["r2", "tool_result", "c1", "read", false],
    ]);
    expect(s.messages[0].timestamp).toEqual(new Date("2024-06-03T10:00:00Z"));
    expect(s.logs.map((l) => l.message)).toEqual([
      "Agent initialized",
      "Event listeners ready",
      "Conversation restored: 2 messages loaded",
      "Browser initialized",
    ]);
  });

  it("shows the browser's view only where the page shows its tab, with nothing drawn over it", async () => {
    const cases: [Partial<ReturnType<AppStore["getState"]>>, string][] = [
      [{ rightPaneActiveTab: "browser" }, "browser_show"],
      [{ rightPaneActiveTab: "browser", workspaceCollapsedPane: "chat" }, "browser_show"],
      [{ rightPaneActiveTab: "browser", workspaceCollapsedPane: "tabs" }, "browser_hide"],
      [{ rightPaneActiveTab: "browser", browserSurfaceBlockedByDialog: true }, "browser_hide"],
      [{ rightPaneActiveTab: "shell" }, "browser_hide"],
    ];
    for (const [layout, shown] of cases) {
      store = createAppStore();
      store.setState(layout);
      const mock = nativeSide();
      await start();
      cleanupStartup(handles);
      const cmds = mock.commands();
      expect(cmds.slice(cmds.indexOf("browser_init")), JSON.stringify(layout)).toEqual(["browser_init", shown]);
    }
  });

  it("goes on past a browser that cannot be made, and past a refused show", async () => {
    let mock = nativeSide();
    mock.fail("browser_init", "Main window not found");
    const scheduler = { start: vi.fn(), stop: vi.fn() };
    await start(() => true, { scheduler });
    expect(store.getState().logs.slice(-2).map((l) => [l.level, l.message, l.data])).toEqual([
      ["error", "Failed to initialize browser", "Main window not found"],
      ["info", "Task scheduler started", undefined],
    ]);
    expect(mock.commands()).not.toContain("browser_hide");
    cleanupStartup(handles);

    store = createAppStore();
    store.setState({ rightPaneActiveTab: "browser" });
    mock = nativeSide();
    mock.fail("browser_show", "Browser not initialized");
    await start();
    cleanupStartup(handles);
    expect(store.getState().logs.map((l) => l.message)).toContain("Browser initialized");
    expect(store.getState().logs.map((l) => l.level)).not.toContain("error");
  });

  it("the status's own API type wins over the registry; a failed registry keeps the status's", async () => {
    nativeSide({ get_status: () => ({ ...STATUS, api_type: "openai-responses" }) });
    await start();
    cleanupStartup(handles);
    expect(store.getState().currentApiType).toBe("openai-responses");

    store = createAppStore();
    const mock = nativeSide();
    mock.fail("get_models_config", "bad registry");
    await start();
    cleanupStartup(handles);
    expect([store.getState().currentModel, store.getState().currentApiType]).toEqual(["gpt-4o", null]);
    expect(console.error).toHaveBeenCalledWith("Failed to load models config for api_type:", "bad registry");
  });

  it("falls back to the page's storage when theme and language cannot be read", async () => {
    localStorage.setItem("mavo_theme", "light");
    localStorage.setItem("mavo_language", "zh");
    const mock = nativeSide();
    mock.fail("get_ui_theme", "Settings not loaded");
    mock.fail("get_ui_language", "Settings not loaded");
    await start();
    cleanupStartup(handles);
    expect(store.getState().theme).toBe("light");
    expect(document.documentElement.classList.contains("light")).toBe(true);
    expect(store.getState().language).toBe("zh");
    expect(mock.argsOf("set_ui_language")).toEqual([{ language: "zh" }]);
  });

  it("takes over a stored language it has no table for, showing English texts", async () => {
    localStorage.setItem("mavo_language", "fr");
    const mock = nativeSide();
    mock.fail("get_ui_language", "Settings not loaded");
    mock.fail("set_ui_language", "Invalid language. Use 'en' or 'zh'");
    await start();
    cleanupStartup(handles);
    expect(store.getState().language).toBe("fr");
    expect(i18n.t("menu.file")).toBe("File");
    expect(console.error).toHaveBeenCalledWith(
      "Failed to save language to settings.json:",
      "Invalid language. Use 'en' or 'zh'",
    );
    expect(store.getState().logs.map((l) => l.level)).not.toContain("error");
  });

  it("leaves the language alone when the native side fails and nothing is stored", async () => {
    const mock = nativeSide();
    mock.fail("get_ui_language", "Settings not loaded");
    await start();
    cleanupStartup(handles);
    expect(store.getState().language).toBe("en");
    expect(mock.commands()).not.toContain("set_ui_language");
  });

  it("with Feishu status, skills and tasks failing, still subscribes, restores and polls", async () => {
    vi.useFakeTimers();
    try {
      const mock = nativeSide();
      mock.fail("get_feishu_status", "x");
      mock.fail("get_skills", "Skill manager not initialized");
      mock.fail("get_tasks", "Failed to read tasks file: bad");
      await start();
      expect(listenerCount()).toBe(11);
      expect(store.getState().logs.map((l) => [l.level, l.message])).toEqual([
        ["info", "Agent initialized"],
        ["error", "Failed to load skills"],
        ["error", "Failed to load tasks"],
        ["info", "Event listeners ready"],
        ["info", "Conversation restored: 2 messages loaded"],
        ["info", "Browser initialized"],
      ]);
      const before = mock.argsOf("get_status").length;
      await vi.advanceTimersByTimeAsync(1000);
      expect(mock.argsOf("get_status").length - before).toBe(2);
      expect(store.getState().agentStatus.toolMode).toBe("plan");
      cleanupStartup(handles);
      expect(listenerCount()).toBe(0);
      await vi.advanceTimersByTimeAsync(1000);
      expect(mock.argsOf("get_status").length - before).toBe(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it("shows the start-up notices of initialize as warnings in the log, one line each", async () => {
    const settingsLine =
      "Failed to load settings, using defaults: Serialization error: EOF while parsing an object at line 1 column 9; " +
      "the unreadable file was kept as /h/.tarnel/agent/settings.json.corrupt-20250301-081502";
    const modelsLine = "Failed to load models config: Serialization error: expected value at line 1 column 1; models.json was left unchanged";
    nativeSide({ initialize: () => [settingsLine, 7, modelsLine] });
    await start();
    cleanupStartup(handles);
    expect(store.getState().logs.slice(0, 3).map((l) => [l.level, l.message])).toEqual([
      ["info", "Agent initialized"],
      ["warn", settingsLine],
      ["warn", modelsLine],
    ]);
  });

  it("shows each native notice once in the log: those told before it listened and those told after", async () => {
    const early = { seq: 1, target: "mavo_agent_lib::commands::skills", text: "Skill file /p/SKILL.md: Skill not loaded: File too large" };
    const during = { seq: 2, target: "mavo_ai_core::session", text: "Session file left out of the list: /s/x.jsonl: no header" };
    const mock = nativeSide({
      // A notice told while the page reads the earlier ones arrives both ways.
      get_notices: () => {
        mock.emit("notice", during);
        return [early, during];
      },
    });
    await start();
    mock.emit("notice", { seq: 3, text: "Line 2 of /s/y.jsonl reads as no entry: kept as it is" });
    mock.emit("notice", during);
    mock.emit("notice", { seq: "4", text: "not a notice" });
    const warnings = () => store.getState().logs.filter((l) => l.level === "warn").map((l) => l.message);
    expect(warnings()).toEqual([during.text, early.text, "Line 2 of /s/y.jsonl reads as no entry: kept as it is"]);
    expect(mock.argsOf("get_notices")).toEqual([{ after: 0 }]);
    cleanupStartup(handles);
    mock.emit("notice", { seq: 5, text: "after the page went away" });
    expect(warnings()).toHaveLength(3);
  });

  it("a failed initialize ends the sequence with one error", async () => {
    const mock = nativeSide();
    mock.fail("initialize", "Failed to load models");
    await start();
    expect(mock.commands()).toEqual(["initialize"]);
    expect(store.getState().logs.map((l) => [l.level, l.message, l.data])).toEqual([
      ["error", "Failed to initialize", "Failed to load models"],
    ]);
    expect(listenerCount()).toBe(0);
  });

  it("stops after bringing the agent up when the root was removed meanwhile, and logs nothing", async () => {
    const mock = nativeSide();
    await start(() => false);
    expect(mock.commands()).toEqual(["initialize", "get_status", "get_current_identity"]);
    expect(store.getState().logs).toEqual([]);
  });

  it("tears the subscription down at once when the root goes away during it", async () => {
    nativeSide();
    let alive = true;
    const original = store.getState().setTasks;
    store.setState({ setTasks: (t) => { original(t); alive = false; } });
    await start(() => alive);
    expect(listenerCount()).toBe(0);
    expect(handles.teardown).toBeUndefined();
  });

  it("records arriving before the restore stay after the restored ones", async () => {
    nativeSide({
      get_agent_messages: () => {
        store.getState().addMessage({ id: "assistant-1", type: "assistant", content: "live", timestamp: new Date() });
        return [{ id: "r1", type: "user", content: "old", timestamp: "2024-06-03T10:00:00Z" }];
      },
    });
    await start();
    cleanupStartup(handles);
    expect(store.getState().messages.map((m) => m.id)).toEqual(["r1", "assistant-1"]);
  });

  it("runs the browser proxy, browser and scheduler steps in their places when the page has them", async () => {
    const mock = nativeSide({ get_browser_proxy: () => ({ host: "127.0.0.1", port: 8080 }) });
    const scheduler = { start: vi.fn(), stop: vi.fn() };
    await start(() => true, {
      loadBrowserProxy: () => import("../native").then(({ invoke }) => invoke("get_browser_proxy")),
      scheduler,
    });
    const cmds = mock.commands();
    expect(cmds.indexOf("get_browser_proxy")).toBe(cmds.indexOf("get_models_config") + 1);
    expect(cmds.indexOf("browser_init")).toBe(cmds.indexOf("get_agent_messages") + 1);
    expect(store.getState().proxyConfig).toEqual({ host: "127.0.0.1", port: 8080 });
    expect(scheduler.start).toHaveBeenCalledOnce();
    expect(store.getState().logs.at(-1)?.message).toBe("Task scheduler started");
    cleanupStartup(handles);
    expect(scheduler.stop).toHaveBeenCalledOnce();
  });

  it("wakes the scheduler when this page's tasks change, and stops watching at clean-up", async () => {
    nativeSide();
    const scheduler = { start: vi.fn(), stop: vi.fn(), wake: vi.fn() };
    await start(() => true, { scheduler });
    expect(scheduler.wake).not.toHaveBeenCalled();
    store.getState().setTasks([]);
    expect(scheduler.wake).toHaveBeenCalledOnce();
    // Other changes of the store leave it asleep.
    store.getState().addLog("info", "x");
    expect(scheduler.wake).toHaveBeenCalledOnce();
    cleanupStartup(handles);
    store.getState().setTasks([]);
    expect(scheduler.wake).toHaveBeenCalledOnce();
  });
});

describe("status poll pace", () => {
  it("spaces out while the record stays the same and comes back at once on an event, an input or a change", async () => {
    vi.useFakeTimers();
    try {
      const mock = nativeSide({ get_status: () => STATUS });
      const stop = startStatusPoll(store);
      const polls = () => mock.argsOf("get_status").length;
      const quiet = STATUS_POLL_MS * (STATUS_QUIET_POLLS + 2);
      await vi.advanceTimersByTimeAsync(quiet);
      const settled = polls();
      expect(settled).toBeGreaterThanOrEqual(STATUS_QUIET_POLLS);
      // Idle: one poll per idle interval.
      await vi.advanceTimersByTimeAsync(STATUS_IDLE_POLL_MS * 3);
      expect(polls() - settled).toBe(3);
      // A native event polls at once and restores the pace.
      let before = polls();
      dispatchEvent("message_start", { messageId: "m" });
      await vi.advanceTimersByTimeAsync(1);
      expect(polls() - before).toBe(1);
      await vi.advanceTimersByTimeAsync(STATUS_POLL_MS * 4);
      expect(polls() - before).toBe(5);
      // Quiet again, then a key press wakes it.
      await vi.advanceTimersByTimeAsync(quiet + STATUS_IDLE_POLL_MS);
      before = polls();
      await vi.advanceTimersByTimeAsync(STATUS_POLL_MS * 4);
      expect(polls() - before).toBeLessThanOrEqual(1);
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));
      await vi.advanceTimersByTimeAsync(1 + STATUS_POLL_MS * 2);
      expect(polls() - before).toBeGreaterThanOrEqual(3);
      // A record that keeps changing keeps the pace.
      let n = 0;
      stop();
      const mock2 = nativeSide({ get_status: () => ({ ...STATUS, debug_info: `step ${n++}` }) });
      const stop2 = startStatusPoll(store);
      await vi.advanceTimersByTimeAsync(STATUS_POLL_MS * 30);
      expect(mock2.argsOf("get_status").length).toBe(30);
      expect(store.getState().agentStatus.debugInfo).toBe(`step ${n - 1}`);
      stop2();
      await vi.advanceTimersByTimeAsync(STATUS_IDLE_POLL_MS * 2);
      expect(mock2.argsOf("get_status").length).toBe(30);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("status poll while idle", () => {
  it("wakes the processes no more than once a minute once nothing changes", async () => {
    vi.useFakeTimers();
    try {
      const mock = nativeSide({ get_status: () => STATUS });
      const stop = startStatusPoll(store);
      await vi.advanceTimersByTimeAsync(STATUS_POLL_MS * (STATUS_QUIET_POLLS + 2));
      const settled = mock.argsOf("get_status").length;
      await vi.advanceTimersByTimeAsync(10 * 60_000);
      expect(mock.argsOf("get_status").length - settled).toBeLessThanOrEqual(10);
      stop();
    } finally {
      vi.useRealTimers();
    }
  });

  it("keeps the minute pace a few minutes after the last change, then polls only as a rare guard", async () => {
    vi.useFakeTimers();
    try {
      let record: Record<string, unknown> = STATUS;
      const mock = nativeSide({ get_status: () => record });
      const stop = startStatusPoll(store);
      const polls = () => mock.argsOf("get_status").length;
      await vi.advanceTimersByTimeAsync(STATUS_POLL_MS * (STATUS_QUIET_POLLS + 2));
      // A change that comes late, with no event, is still seen within a minute.
      record = { ...STATUS, context_stats: { current_tokens: 9, max_tokens: 100, percentage: 9 } };
      await vi.advanceTimersByTimeAsync(STATUS_IDLE_POLL_MS);
      expect(store.getState().agentStatus.contextStats?.currentTokens).toBe(9);
      // Settled: an hour costs a few polls, not sixty.
      await vi.advanceTimersByTimeAsync(STATUS_IDLE_POLL_MS * (STATUS_IDLE_POLLS + STATUS_QUIET_POLLS));
      const settled = polls();
      await vi.advanceTimersByTimeAsync(60 * 60_000);
      expect(polls() - settled).toBeLessThanOrEqual(60 / (STATUS_SETTLED_POLL_MS / 60_000));
      expect(polls() - settled).toBeGreaterThanOrEqual(1);
      // An event brings the pace back at once.
      const before = polls();
      dispatchEvent("agent_ready", {});
      await vi.advanceTimersByTimeAsync(1 + STATUS_POLL_MS * 2);
      expect(polls() - before).toBeGreaterThanOrEqual(3);
      stop();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("status poll record", () => {
  it("leaves the store alone while the record does not change", () => {
    const record = { ...STATUS, context_stats: { current_tokens: 5, max_tokens: 100, percentage: 5 } };
    applyStatusRecord(store, record);
    let changes = 0;
    const off = store.subscribe(() => changes++);
    for (let i = 0; i < 5; i++) applyStatusRecord(store, JSON.parse(JSON.stringify(record)));
    expect(changes).toBe(0);
    applyStatusRecord(store, { ...record, debug_info: "Turn started" });
    expect(changes).toBe(1);
    expect(store.getState().agentStatus.debugInfo).toBe("Turn started");
    applyStatusRecord(store, { ...record, debug_info: "Turn started", context_stats: null });
    expect(store.getState().agentStatus.contextStats).toBeNull();
    applyStatusRecord(store, { ...record, debug_info: "Turn started", context_stats: null, is_streaming: true });
    expect(store.getState().isStreaming).toBe(true);
    expect(changes).toBe(3);
    off();
  });

  it("maps the native status into the store", () => {
    applyStatusRecord(store, {
      ...STATUS,
      is_streaming: true,
      current_operation: "Tool: read",
      status: "Active",
      debug_info: "Tool started",
      context_stats: { current_tokens: 12345, max_tokens: 128000, percentage: 9.6 },
    });
    const s = store.getState();
    expect(s.isStreaming).toBe(true);
    expect(s.agentStatus).toMatchObject({
      toolMode: "plan",
      currentOperation: "Tool: read",
      status: "Active",
      debugInfo: "Tool started",
      contextStats: { currentTokens: 12345, maxTokens: 128000, percentage: 9.6 },
    });
  });
});

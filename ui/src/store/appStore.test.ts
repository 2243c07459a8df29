import { beforeEach, describe, expect, it, vi } from "vitest";
import { createAppStore, type AppStore } from "./appStore";
import { LAYOUT_STORAGE_KEY } from "./layout";
import { SECRET_MASK } from "./feishu";
import { installNativeMock, type NativeMock } from "../native/mock";
import { i18n } from "../texts/i18n";
import type { OpenFile, TaskRecord } from "./types";
import { taskFileFake } from "../tasks/taskFileFake";

let store: AppStore;
let mock: NativeMock;

beforeEach(() => {
  mock = installNativeMock({ save_tasks: () => null });
  store = createAppStore();
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

const s = () => store.getState();

function task(fields: Partial<TaskRecord>): TaskRecord {
  return {
    id: "t1",
    name: "Daily Report",
    description: "",
    cronExpression: "0 9 * * *",
    enabled: true,
    tools: [],
    actionType: "message",
    message: "hi",
    ...fields,
  };
}

function file(path: string): OpenFile {
  return { path, name: path.split("/").pop()!, content: `content of ${path}`, language: "plaintext", isDirty: false };
}

describe("initial state", () => {
  it("has the documented defaults", () => {
    expect(s().currentIdentity).toBe("default");
    expect(s().agentStatus).toEqual({
      status: "Ready",
      currentOperation: "Idle",
      toolMode: "build",
      provider: null,
      model: null,
      contextStats: null,
      debugInfo: "",
    });
    expect(s().theme).toBe("light");
    expect(s().language).toBe("en");
    expect(s().compactionEnabled).toBe(true);
    expect(s().panelCollapsed).toBe(true);
    expect(s().taskGroup).toBe("all");
    expect(s().feishuConfig).toEqual({ enabled: false, appId: "", appSecret: "", domain: "feishu" });
    expect(s().showModelSelector).toBe(false);
    expect(s().showMemoryDialog).toBe(false);
    expect([s().leftPaneSize, s().workspaceCollapsedPane, s().rightPaneActiveTab]).toEqual([50, "none", "skills"]);
  });
});

describe("messages", () => {
  it("numbers messages without an id msg-1, msg-2; a given id does not advance the counter", () => {
    const now = new Date();
    s().addMessage({ type: "user", content: "a", timestamp: now });
    s().addMessage({ id: "user-123", type: "user", content: "b", timestamp: now });
    s().addMessage({ id: "", type: "assistant", content: "c", timestamp: now });
    expect(s().messages.map((m) => m.id)).toEqual(["msg-1", "user-123", "msg-2"]);
  });

  it("updates, merges and finalises only the record with the id", () => {
    const now = new Date();
    s().setMessages([
      { id: "a", type: "assistant", content: "x", timestamp: now, isStreaming: true },
      { id: "b", type: "tool_call", content: "", timestamp: now, toolArgs: { _partial: '{"pa' }, toolName: "read" },
    ]);
    s().updateMessage("a", "xy");
    s().updateMessageFields("b", { toolArgs: { path: "/x" }, isError: false });
    s().finalizeMessage("a");
    s().updateMessage("missing", "z");
    expect(s().messages).toEqual([
      { id: "a", type: "assistant", content: "xy", timestamp: now, isStreaming: false },
      { id: "b", type: "tool_call", content: "", timestamp: now, toolArgs: { path: "/x" }, toolName: "read", isError: false },
    ]);
  });

  it("trims to the last n records and log entries", () => {
    for (let i = 0; i < 5; i++) s().addMessage({ type: "user", content: String(i), timestamp: new Date() });
    for (let i = 0; i < 4; i++) s().addLog("info", `l${i}`);
    s().trimMessages(2);
    s().trimLogs(3);
    expect(s().messages.map((m) => m.content)).toEqual(["3", "4"]);
    expect(s().logs.map((l) => [l.id, l.message])).toEqual([
      ["log-2", "l1"],
      ["log-3", "l2"],
      ["log-4", "l3"],
    ]);
  });
});

describe("tasks", () => {
  it("addTask of a disabled task stores no nextRunAt; enabling it computes one; each change sends its task only", async () => {
    const file = taskFileFake();
    mock = installNativeMock(file.handlers);
    await s().addTask(task({ enabled: false, nextRunAt: "2020-01-01T00:00:00.000Z" }));
    expect(s().tasks[0].nextRunAt).toBeUndefined();
    await s().updateTask("t1", { enabled: true });
    const next = new Date(s().tasks[0].nextRunAt!);
    expect(next.getTime()).toBeGreaterThan(Date.now());
    expect([next.getHours(), next.getMinutes()]).toEqual([9, 0]);
    expect(mock.argsOf("put_task").map((a) => (a.task as TaskRecord).id)).toEqual(["t1", "t1"]);
    expect(mock.commands()).not.toContain("save_tasks");
    await s().updateTask("t1", { enabled: false });
    expect(s().tasks[0].nextRunAt).toBeUndefined();
  });

  it("a change never writes back what the page holds of other tasks: run times and other windows' tasks stay", async () => {
    const yearly = task({ id: "y", name: "Yearly", cronExpression: "0 9 1 1 *", nextRunAt: "2020-01-01T09:00:00.000Z" });
    const file = taskFileFake([yearly]);
    mock = installNativeMock(file.handlers);
    s().setTasks([yearly]);
    // The scheduler ran the yearly task and another window added a task,
    // while this page still holds the old list.
    file.stored = [
      { ...yearly, lastRunAt: "2020-01-01T09:00:01.000Z", nextRunAt: "2021-01-01T09:00:00.000Z" },
      task({ id: "w2", name: "From window two" }),
    ];
    await s().addTask(task({ id: "new", name: "Added here" }));
    await s().updateTask("y", { description: "edited" });
    expect(file.stored.map((t) => t.id)).toEqual(["y", "w2", "new"]);
    expect(file.stored[0]).toMatchObject({
      description: "edited",
      lastRunAt: "2020-01-01T09:00:01.000Z",
      nextRunAt: "2021-01-01T09:00:00.000Z",
    });
    // The page shows the list as stored now.
    expect(s().tasks.map((t) => t.id)).toEqual(["y", "w2", "new"]);
    await s().deleteTask("new");
    expect(mock.argsOf("remove_task")).toEqual([{ id: "new" }]);
    expect(file.stored.map((t) => t.id)).toEqual(["y", "w2"]);
  });

  it("a change that had to keep an unreadable list aside tells the log where", async () => {
    const notice = "The unreadable tasks file was kept as /h/.tarnel/agent/default/tasks.json.corrupt-20250301-081502";
    mock = installNativeMock(taskFileFake([], notice).handlers);
    await s().addTask(task({}));
    expect(s().logs.map((l) => [l.level, l.message])).toEqual([["warn", notice]]);
    expect(s().tasks).toHaveLength(1);
  });

  it("an expression without a match gives no nextRunAt", async () => {
    mock = installNativeMock(taskFileFake().handlers);
    await s().addTask(task({ cronExpression: "0 0 31 2 *" }));
    expect(s().tasks[0]).not.toHaveProperty("nextRunAt");
  });

  it("an added or changed task shows only once saved; a failed save changes nothing shown and reports the failure", async () => {
    mock = installNativeMock(taskFileFake().handlers);
    await s().addTask(task({ enabled: false }));
    const listed: string[][] = [];
    mock.handle("put_task", () => {
      listed.push(s().tasks.map((t) => `${t.id}:${t.enabled}`));
      throw "Failed to write tasks file: Is a directory (os error 21)";
    });
    mock.fail("remove_task", "Failed to write tasks file: Is a directory (os error 21)");
    await expect(s().addTask(task({ id: "t2", name: "Second" }))).rejects.toBe(
      "Failed to write tasks file: Is a directory (os error 21)",
    );
    await expect(s().updateTask("t1", { enabled: true })).rejects.toBeDefined();
    expect(listed).toEqual([["t1:false"], ["t1:false"]]);
    expect(s().tasks.map((t) => [t.id, t.enabled])).toEqual([["t1", false]]);
    // A delete that was not saved leaves the task listed (it still runs on
    // its schedule), and its caller hears why.
    let shownWhileSaving: string[] = [];
    mock.handle("remove_task", () => {
      shownWhileSaving = s().tasks.map((t) => t.id);
      throw "Failed to write tasks file: No space left on device (os error 28)";
    });
    await expect(s().deleteTask("t1")).rejects.toBe("Failed to write tasks file: No space left on device (os error 28)");
    expect(shownWhileSaving).toEqual(["t1"]);
    expect(s().tasks.map((t) => t.id)).toEqual(["t1"]);
    expect(s().logs.map((l) => [l.level, l.message])).toEqual([
      ["error", "Failed to save task to file"],
      ["error", "Failed to save task to file"],
      ["error", "Failed to save task to file"],
    ]);
  });

  it("a change carries the task it was made on; one made on an older copy is refused and the list put back", async () => {
    const file = taskFileFake([task({ enabled: false })]);
    mock = installNativeMock(file.handlers);
    s().setTasks(file.stored);
    // Another window renames the task while this page still shows the old one.
    file.stored = [task({ name: "Renamed elsewhere", enabled: false })];
    await expect(s().updateTask("t1", { enabled: true })).rejects.toMatch(/changed since this form was opened/);
    expect(mock.argsOf("put_task")[0].expected).toMatchObject({ name: "Daily Report", enabled: false });
    expect(s().tasks.map((t) => [t.name, t.enabled])).toEqual([["Daily Report", false]]);
    expect(file.stored.map((t) => [t.name, t.enabled])).toEqual([["Renamed elsewhere", false]]);
    // A form passes the task as it opened it, whatever the list holds now.
    const opened = task({ name: "Renamed elsewhere", enabled: false });
    s().setTasks([task({ name: "Renamed elsewhere", enabled: false, lastRunAt: "2020-01-01T09:00:00.000Z" })]);
    await s().updateTask("t1", { message: "edited" }, opened);
    expect(mock.argsOf("put_task")[1].expected).toEqual(opened);
    expect(file.stored.map((t) => [t.name, t.message])).toEqual([["Renamed elsewhere", "edited"]]);
  });

  it("task names are unique without regard to case, leaving one task out", () => {
    s().setTasks([task({ id: "a", name: "daily report" }), task({ id: "b", name: "Other" })]);
    expect(s().isTaskNameUnique("Daily Report")).toBe(false);
    expect(s().isTaskNameUnique("Daily Report", "a")).toBe(true);
    expect(s().isTaskNameUnique("New one")).toBe(true);
  });

  it("setEditingTask opens the task dialog", () => {
    s().setEditingTask(task({}));
    expect(s().showNewTaskDialog).toBe(true);
    expect(s().editingTask?.id).toBe("t1");
  });

  it("executeTask creates the task session then runs the message; a failure is logged and passed on", async () => {
    mock.handle("create_task_session", () => "session-1");
    mock.handle("execute_task_message", () => null);
    const t = task({ tools: undefined as unknown as string[] });
    await s().executeTask(t);
    expect(mock.commands()).toEqual(["create_task_session", "execute_task_message"]);
    expect(mock.argsOf("create_task_session")[0]).toEqual({ taskId: "t1", taskName: "Daily Report", tools: [] });

    mock.fail("create_task_session", "A task is already running");
    await expect(s().executeTask(task({}))).rejects.toBe("A task is already running");
    expect(s().logs.at(-1)).toMatchObject({ level: "error", message: 'Task "Daily Report" failed', data: "A task is already running" });
  });
});

describe("models", () => {
  it("setCurrentModel takes the API type from the loaded registry when none is given", () => {
    s().setModelsConfig({
      providers: { openai: { models: [{ id: "gpt-4o", api_type: "openai-completions" }] } },
    });
    s().setCurrentModel("openai", "gpt-4o");
    expect(s().currentApiType).toBe("openai-completions");
    s().setCurrentModel("openai", "unknown-model");
    expect(s().currentApiType).toBeNull();
    s().setCurrentModel("openai", "gpt-4o", "anthropic-messages");
    expect(s().currentApiType).toBe("anthropic-messages");
  });
});

describe("editor files", () => {
  it("closing the active file of three activates the last remaining one; closing the only one leaves none", () => {
    ["/a", "/b", "/c"].forEach((p) => s().openEditorFile(file(p)));
    s().setActiveEditorFile("/b");
    s().closeEditorFile("/b");
    expect(s().activeEditorFile).toBe("/c");
    s().closeEditorFile("/nope");
    expect(s().editorFiles.map((f) => f.path)).toEqual(["/a", "/c"]);
    s().closeEditorFile("/a");
    expect(s().activeEditorFile).toBe("/c");
    s().closeEditorFile("/c");
    expect(s().activeEditorFile).toBeNull();
  });

  it("opening an open path only activates it and keeps its content", () => {
    s().openEditorFile(file("/a"));
    s().updateEditorContent("/a", "edited");
    s().openEditorFile(file("/b"));
    s().openEditorFile(file("/a"));
    expect(s().editorFiles.map((f) => [f.path, f.content, f.isDirty])).toEqual([
      ["/a", "edited", true],
      ["/b", "content of /b", false],
    ]);
    expect(s().activeEditorFile).toBe("/a");
    s().updateEditorFile("/a", { isDirty: false, language: "markdown" });
    expect(s().editorFiles[0]).toMatchObject({ isDirty: false, language: "markdown" });
    expect(s().activeEditorFile).toBe("/a");
  });
});

describe("feishu", () => {
  it("refreshFeishuStatus maps the bot's keys; a failure keeps the field", async () => {
    mock.handle("get_feishu_status", () => ({ connected: true, bot_name: "Helper", bot_open_id: "ou_1", error: null }));
    await s().refreshFeishuStatus();
    expect(s().feishuStatus).toEqual({ connected: true, botName: "Helper", botOpenId: "ou_1", error: null });
    mock.fail("get_feishu_status", "boom");
    await s().refreshFeishuStatus();
    expect(s().feishuStatus.botName).toBe("Helper");
  });

  it("startFeishu sends the configuration and logs the outcome", async () => {
    s().setFeishuConfig({ enabled: true, appId: "cli_1", appSecret: "sec", domain: "lark" });
    mock.handle("start_feishu", () => null);
    await s().startFeishu();
    expect(mock.argsOf("start_feishu")).toEqual([{ enabled: true, appId: "cli_1", appSecret: "sec", domain: "lark" }]);
    mock.fail("stop_feishu", "Feishu is not running");
    await s().stopFeishu();
    expect(s().logs.map((l) => [l.level, l.message])).toEqual([
      ["info", "Feishu connection started"],
      ["error", "Failed to stop Feishu connection"],
    ]);
  });
});

describe("feishu saves", () => {
  const typed = { enabled: true, appId: "cli_2", appSecret: "typed-secret", domain: "feishu", allowedSenders: ["ou_a"] };
  it.each([
    ["saved and connected", null, { saved: true, started: true }],
    ["not saved", "Failed to save settings: IO error: No space left on device (os error 28)", { saved: false, started: false }],
    ["saved, not connected", "Failed to get WebSocket URL: timed out", { saved: true, started: false }],
    ["saved, already running", "Feishu is already running", { saved: true, started: false }],
  ])("%s: the page takes the values only once settings.json has them", async (_case, failure, outcome) => {
    const before = { enabled: false, appId: "cli_1", appSecret: SECRET_MASK, domain: "lark" };
    s().setFeishuConfig(before);
    localStorage.setItem("mavo_feishu_config", JSON.stringify(before));
    let shownWhileSaving: unknown = null;
    mock.handle("start_feishu", () => {
      shownWhileSaving = s().feishuConfig;
      if (failure !== null) throw failure;
      return null;
    });
    expect(await s().startFeishu(typed)).toMatchObject(outcome);
    expect(shownWhileSaving).toEqual(before);
    const stored = localStorage.getItem("mavo_feishu_config") ?? "";
    expect(stored).not.toContain("typed-secret");
    if (outcome.saved) {
      expect(s().feishuConfig).toEqual({ ...typed, appSecret: SECRET_MASK });
      expect(JSON.parse(stored)).toEqual({ ...typed, appSecret: SECRET_MASK });
    } else {
      expect(s().feishuConfig).toEqual(before);
      expect(JSON.parse(stored)).toEqual(before);
    }
  });
});

describe("appearance", () => {
  it("setTheme switches the class on the root element, remembers it and saves it natively", async () => {
    mock.handle("set_ui_theme", () => null);
    await s().setTheme("light");
    expect(document.documentElement.classList.contains("light")).toBe(true);
    await s().setTheme("dark");
    expect(document.documentElement.classList.contains("light")).toBe(false);
    expect(localStorage.getItem("mavo_theme")).toBe("dark");
    expect(mock.argsOf("set_ui_theme")).toEqual([{ theme: "light" }, { theme: "dark" }]);
  });

  // A switch shows only once settings.json has it: while the save is out
  // and after it failed, the page shows what is saved, and the caller gets why.
  it.each([
    ["theme", () => s().setTheme("dark"), "set_ui_theme", () => [s().theme, document.documentElement.classList.contains("light"), localStorage.getItem("mavo_theme")]],
    ["language", () => s().setLanguage("zh"), "set_ui_language", () => [s().language, i18n.t("menu.file"), localStorage.getItem("mavo_language")]],
    ["compaction", () => s().setCompactionEnabled(false), "set_compaction_enabled", () => [s().compactionEnabled]],
  ] as const)("a %s switch whose save fails changes nothing and answers why", async (_name, choose, command, shown) => {
    mock.handle("set_ui_theme", () => null);
    await s().setTheme("light", "restore");
    await s().setLanguage("en", "restore");
    const before = shown();
    let whileSaving: unknown[] = [];
    const full = "Failed to save settings: IO error: No space left on device (os error 28)";
    mock.handle(command, () => {
      whileSaving = shown();
      throw full;
    });
    expect(await choose()).toBe(full);
    expect(whileSaving).toEqual(before);
    expect(shown()).toEqual(before);
    // Saved, it shows.
    mock.handle(command, () => null);
    expect(await choose()).toBeNull();
    expect(shown()).not.toEqual(before);
    await i18n.changeLanguage("en");
  });

  it("the start-up's restore shows a saved value at once, whatever its write-back does", async () => {
    mock.fail("set_ui_theme", "Invalid theme. Use 'dark' or 'light'");
    expect(await s().setTheme("blue", "restore")).toBe("Invalid theme. Use 'dark' or 'light'");
    expect(document.documentElement.classList.contains("light")).toBe(false);
    expect(s().theme).toBe("blue");
    expect(localStorage.getItem("mavo_theme")).toBe("blue");
    expect(console.error).toHaveBeenCalledWith("Failed to save theme to settings.json:", "Invalid theme. Use 'dark' or 'light'");
    mock.fail("set_ui_language", "Settings not loaded");
    await s().setLanguage("zh", "restore");
    expect(i18n.t("menu.file")).toBe("文件");
    mock.fail("set_compaction_enabled", "Settings not loaded");
    await s().setCompactionEnabled(false, "restore");
    expect(s().compactionEnabled).toBe(false);
    expect(s().logs).toEqual([]);
    await i18n.changeLanguage("en");
  });

  it("setLanguage saves natively first, then switches the texts", async () => {
    mock.handle("set_ui_language", () => null);
    await s().setLanguage("zh");
    expect(s().language).toBe("zh");
    expect(i18n.t("menu.file")).toBe("文件");
    expect(localStorage.getItem("mavo_language")).toBe("zh");
    await s().setLanguage("en");
    expect(i18n.t("menu.file")).toBe("File");
    expect(mock.commands()).toEqual(["set_ui_language", "set_ui_language"]);
  });

  it("setCompactionEnabled sets the flag and sends it", async () => {
    mock.handle("set_compaction_enabled", () => null);
    await s().setCompactionEnabled(false);
    expect(s().compactionEnabled).toBe(false);
    expect(mock.argsOf("set_compaction_enabled")).toEqual([{ enabled: false }]);
  });
});

describe("workspace layout", () => {
  it.each([
    [{ leftPaneSize: 95 }, 80],
    [{ leftPaneSize: 5 }, 20],
    [{ leftPaneSize: "abc" }, 50],
    [{}, 50],
    [{ leftPaneSize: "30" }, 30],
    [{ leftPaneSize: null }, 50],
  ])("a stored pane size %j starts at %d", (stored, expected) => {
    localStorage.setItem(LAYOUT_STORAGE_KEY, JSON.stringify(stored));
    expect(createAppStore().getState().leftPaneSize).toBe(expected);
  });

  it.each([
    ['{"workspaceCollapsedPane":"both","rightPaneActiveTab":"chat"}', ["none", "skills"]],
    ['{"workspaceCollapsedPane":"chat","rightPaneActiveTab":"wiki"}', ["chat", "wiki"]],
    ["not json", ["none", "skills"]],
    ["[1,2]", ["none", "skills"]],
    ['"text"', ["none", "skills"]],
  ])("stored %s gives %j", (text, [pane, tab]) => {
    localStorage.setItem(LAYOUT_STORAGE_KEY, text);
    const st = createAppStore().getState();
    expect([st.workspaceCollapsedPane, st.rightPaneActiveTab]).toEqual([pane, tab]);
  });

  it("every setter writes the whole normalised record, which a new store reads back", () => {
    s().setLeftPaneSize(33.5);
    s().setRightPaneActiveTab("browser");
    s().setWorkspaceCollapsedPane("chat");
    s().setRightPaneActiveTab("nonsense");
    s().setLeftPaneSize(100);
    expect(JSON.parse(localStorage.getItem(LAYOUT_STORAGE_KEY)!)).toEqual({
      version: 1,
      leftPaneSize: 80,
      workspaceCollapsedPane: "chat",
      rightPaneActiveTab: "skills",
    });
    const reloaded = createAppStore().getState();
    expect([reloaded.leftPaneSize, reloaded.workspaceCollapsedPane, reloaded.rightPaneActiveTab]).toEqual([80, "chat", "skills"]);
  });

  it("a refusing storage still changes the store", () => {
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("QuotaExceededError");
    });
    s().setRightPaneActiveTab("tasks");
    expect(s().rightPaneActiveTab).toBe("tasks");
    setItem.mockRestore();
  });
});

describe("skills", () => {
  it("refreshSkills stores the list or logs the failure", async () => {
    mock.handle("get_skills", () => [{ name: "pdf", description: "", filePath: "", source: "user", content: "", autoInject: false, readWhen: [] }]);
    await s().refreshSkills();
    expect(s().skills.map((k) => k.name)).toEqual(["pdf"]);
    mock.fail("get_skills", "Skill manager not initialized");
    await s().refreshSkills();
    expect(s().skills.map((k) => k.name)).toEqual(["pdf"]);
    expect(s().logs.at(-1)).toMatchObject({ level: "error", message: "Failed to refresh skills" });
  });
});

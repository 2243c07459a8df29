import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { installNativeMock, type MockHandler, type NativeMock } from "../native/mock";
import { listenerCount } from "../native/events";
import { useAppStore } from "../store/appStore";
import { i18n } from "../texts/i18n";
import { App } from "./App";
import { HOUSEKEEPING_MS } from "./housekeeping";
import { STARTUP_STATUS, startupHandlers } from "../test/appNative";

const pristine = useAppStore.getState();
let mock: NativeMock;

const STATUS = STARTUP_STATUS;

function nativeSide(overrides: Record<string, MockHandler> = {}): NativeMock {
  return installNativeMock({ ...startupHandlers(), ...overrides });
}

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeEach(async () => {
  useAppStore.setState(pristine, true);
  await i18n.changeLanguage("en");
  for (const m of ["log", "debug", "error"] as const) vi.spyOn(console, m).mockImplementation(() => {});
  vi.useFakeTimers();
  return () => vi.useRealTimers();
});

describe("App root", () => {
  it("shows the workspace frame, finishes start-up and polls until removed", async () => {
    mock = nativeSide();
    const { unmount } = render(<App />);
    expect(screen.getByTestId("workspace-tabs-panel")).toBeTruthy();
    expect(screen.getByTestId("workspace-chat-panel")).toBeTruthy();
    await settle();
    // The sixteen events of the chat stream, queue, compaction, Feishu and
    // notices, the run-end and progress events, a tool's progress updates
    // and a turn's failed and recovered saves; the native side's notices for
    // the Debug Logs; and the agent's
    // editor events, heard whichever tab is shown; the Feishu dialog's own
    // status listener, kept while the page runs.
    expect(listenerCount("notice")).toBe(1);
    expect(listenerCount() - listenerCount("editor_state_changed") - listenerCount("feishu_status")).toBe(21);
    expect(listenerCount("feishu_status")).toBe(2);
    expect(listenerCount("editor_state_changed")).toBe(1);
    expect(useAppStore.getState().logs.map((l) => l.message)).toContain("Conversation restored: 0 messages loaded");
    expect(document.documentElement.classList.contains("light")).toBe(true);
    const polls = mock.argsOf("get_status").length;
    await settle(1500);
    expect(mock.argsOf("get_status").length - polls).toBe(3);
    unmount();
    expect(listenerCount()).toBe(0);
    await settle(1500);
    expect(mock.argsOf("get_status").length - polls).toBe(3);
  });

  it("logs one error and starts nothing when the native side cannot initialise", async () => {
    mock = nativeSide();
    mock.fail("initialize", "Command initialize not found");
    render(<App />);
    await settle(2000);
    expect(useAppStore.getState().logs.map((l) => [l.level, l.message])).toEqual([["error", "Failed to initialize"]]);
    expect(mock.commands().filter((c) => c === "get_status")).toEqual([]);
    // Only the Feishu dialog's status listener, which lives with the page.
    expect(listenerCount() - listenerCount("editor_state_changed")).toBe(1);
    expect(listenerCount("feishu_status")).toBe(1);
    expect(screen.getByTestId("workspace")).toBeTruthy();
  });

  it("a second memory notice 2 s after the first is shown for 1 s only", async () => {
    mock = nativeSide();
    render(<App />);
    await settle();
    act(() => mock.emit("memory_saved", { message: "Memory saved" }));
    expect(screen.getByTestId("memory-notice").textContent).toBe("Memory saved");
    await settle(2000);
    act(() => mock.emit("memory_saved", { message: "记忆已保存" }));
    expect(screen.getByTestId("memory-notice").textContent).toBe("记忆已保存");
    await settle(1000);
    expect(screen.queryByTestId("memory-notice")).toBeNull();
  });

  it("keeps the task notification for 5 s", async () => {
    mock = nativeSide();
    render(<App />);
    await settle();
    act(() => mock.emit("task_completed", { message: 'Task "x" completed' }));
    expect(screen.getByTestId("app-root").getAttribute("data-task-notification")).toBe('Task "x" completed');
    await settle(5000);
    expect(screen.getByTestId("app-root").getAttribute("data-task-notification")).toBeNull();
  });

  it("shows the resume notice while the store holds one", async () => {
    mock = nativeSide();
    render(<App />);
    act(() => useAppStore.getState().setResumeToast("Resuming..."));
    expect(screen.getByTestId("resume-notice").textContent).toBe("Resuming...");
    act(() => useAppStore.getState().setResumeToast(null));
    expect(screen.queryByTestId("resume-notice")).toBeNull();
  });

  it("marks the browser surface blocked while any dialog is open", async () => {
    mock = nativeSide();
    const { unmount } = render(<App />);
    act(() => useAppStore.getState().setShowMemoryDialog(true));
    expect(useAppStore.getState().browserSurfaceBlockedByDialog).toBe(true);
    act(() => useAppStore.getState().setShowHelp(true));
    act(() => useAppStore.getState().setShowMemoryDialog(false));
    expect(useAppStore.getState().browserSurfaceBlockedByDialog).toBe(true);
    act(() => useAppStore.getState().setShowHelp(false));
    expect(useAppStore.getState().browserSurfaceBlockedByDialog).toBe(false);
    act(() => useAppStore.getState().setShowHelp(true));
    unmount();
    expect(useAppStore.getState().browserSurfaceBlockedByDialog).toBe(false);
  });

  it("shows the editor panel in the Editor tab", async () => {
    mock = nativeSide();
    useAppStore.setState({ rightPaneActiveTab: "editor" });
    render(<App views={{ chat: () => null }} />);
    await settle();
    expect(screen.getByTestId("editor-panel")).toBeTruthy();
    expect(screen.getByTestId("editor-empty").textContent).toContain("No file open");
    expect(listenerCount("editor_state_changed")).toBe(1);
  });

  it("hears the agent's editor events while another tab is shown, until it is removed", async () => {
    mock = nativeSide();
    useAppStore.setState({ rightPaneActiveTab: "skills" });
    const { unmount } = render(<App views={{ chat: () => null }} />);
    await settle();
    expect(screen.queryByTestId("editor-panel")).toBeNull();
    expect(listenerCount("editor_state_changed")).toBe(1);
    const file = { path: "/w/a.ts", name: "a.ts", content: "let a = 1;\n", language: "typescript" };
    act(() => mock.emit("editor_state_changed", { action: "open", file }));
    expect(useAppStore.getState().editorFiles).toEqual([{ ...file, isDirty: false, baseContent: file.content }]);
    expect(useAppStore.getState().activeEditorFile).toBe("/w/a.ts");
    act(() => useAppStore.getState().setRightPaneActiveTab("editor"));
    await settle();
    expect(screen.getByTestId("editor-filetab").textContent).toContain("a.ts");
    unmount();
    expect(listenerCount("editor_state_changed")).toBe(0);
  });

  it("trims the message list to 1,000 and the log to 500 every minute", async () => {
    mock = nativeSide();
    // Drawing 1,200 items is not what this is about.
    render(<App views={{ chat: () => null }} />);
    await settle();
    const now = new Date();
    act(() => {
      useAppStore.getState().setMessages(
        Array.from({ length: 1200 }, (_, i) => ({ id: `m${i}`, type: "user" as const, content: "", timestamp: now })),
      );
      for (let i = 0; i < 520; i++) useAppStore.getState().addLog("debug", `l${i}`);
    });
    await settle(HOUSEKEEPING_MS);
    const s = useAppStore.getState();
    expect(s.messages).toHaveLength(1000);
    expect(s.messages[0].id).toBe("m200");
    expect(s.logs).toHaveLength(500);
  });

  it("reloads the conversation on focus only when the list is empty and nothing streams", async () => {
    let stored = [{ id: "r1", type: "user", content: "earlier", timestamp: "2024-06-03T10:00:00Z" }];
    mock = nativeSide({ get_agent_messages: () => stored });
    render(<App />);
    await settle();
    const restores = () => mock.argsOf("get_agent_messages").length;
    expect(useAppStore.getState().messages).toHaveLength(1);
    const before = restores();
    fireEvent.focus(window);
    await settle();
    expect(restores()).toBe(before);

    act(() => useAppStore.getState().clearMessages());
    stored = [{ id: "r2", type: "user", content: "again", timestamp: "2024-06-03T10:00:00Z" }];
    fireEvent.focus(window);
    await settle();
    expect(restores()).toBe(before + 1);
    expect(useAppStore.getState().messages.map((m) => m.id)).toEqual(["r2"]);
    expect(useAppStore.getState().logs.at(-1)?.message).toBe("Conversation restored after wake: 1 messages loaded");
  });
});

describe("keyboard shortcuts", () => {
  async function mounted() {
    mock = nativeSide({ set_tool_mode: () => null, stop_streaming: () => null });
    render(
      <>
        <App />
        <input data-testid="field" />
        <div data-terminal="true">
          <textarea className="xterm-helper-textarea" data-testid="terminal-input" />
        </div>
        <div data-testid="plain" tabIndex={0} />
      </>,
    );
    await settle();
  }

  it("Ctrl+M toggles the model selector, also from a text field; F1 shows help", async () => {
    await mounted();
    fireEvent.keyDown(screen.getByTestId("field"), { key: "m", ctrlKey: true });
    expect(useAppStore.getState().showModelSelector).toBe(true);
    fireEvent.keyDown(screen.getByTestId("plain"), { key: "M", metaKey: true });
    expect(useAppStore.getState().showModelSelector).toBe(false);
    fireEvent.keyDown(screen.getByTestId("plain"), { key: "F1" });
    expect(useAppStore.getState().showHelp).toBe(true);
  });

  it("Escape closes the open dialog as its Cancel does, from its fields too, and interrupts nothing while idle", async () => {
    await mounted();
    act(() => useAppStore.getState().setShowSessionInfo(true));
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    expect(useAppStore.getState().showSessionInfo).toBe(false);
    act(() => useAppStore.getState().setShowNewTaskDialog(true));
    const field = screen.getByTestId("task-dialog").querySelector("input")!;
    fireEvent.keyDown(field, { key: "Escape" });
    expect(useAppStore.getState().showNewTaskDialog).toBe(false);
    // With nothing open, Escape in a text field changes nothing.
    fireEvent.keyDown(screen.getByTestId("field"), { key: "Escape" });
    expect(mock.commands()).not.toContain("stop_streaming");
  });

  it("Escape while streaming interrupts from anywhere outside the terminal", async () => {
    await mounted();
    act(() => useAppStore.getState().setIsStreaming(true));
    fireEvent.keyDown(screen.getByTestId("field"), { key: "Escape" });
    await settle();
    expect(mock.commands()).toContain("stop_streaming");
    expect(useAppStore.getState().isStreaming).toBe(false);
    expect(useAppStore.getState().logs.map((l) => l.message)).toContain("Interrupted by user (ESC)");
  });

  it("leaves Escape, Ctrl+M and F1 to the program in the terminal, also while an answer streams", async () => {
    await mounted();
    act(() => useAppStore.getState().setIsStreaming(true));
    const terminal = screen.getByTestId("terminal-input");
    for (const key of [
      { key: "Escape" },
      { key: "m", ctrlKey: true },
      { key: "M", metaKey: true },
      { key: "F1" },
    ]) {
      const e = fireEvent.keyDown(terminal, key);
      expect(e).toBe(true); // not taken from the terminal
    }
    await settle();
    expect(mock.commands()).not.toContain("stop_streaming");
    expect(useAppStore.getState()).toMatchObject({ isStreaming: true, showModelSelector: false, showHelp: false });
  });

  it("an input method's Escape cancels its composition: it neither stops the run nor closes the dialog", async () => {
    await mounted();
    act(() => useAppStore.getState().setIsStreaming(true));
    // As engines mark it: composing, or key code 229 (the key the input method took).
    const composing = [
      { key: "Escape", isComposing: true },
      { key: "Escape", keyCode: 229 },
      { key: "Process", keyCode: 229 },
    ];
    for (const key of composing) fireEvent.keyDown(screen.getByTestId("field"), key);
    await settle();
    expect(mock.commands()).not.toContain("stop_streaming");
    expect(useAppStore.getState().isStreaming).toBe(true);
    act(() => useAppStore.getState().setShowNewTaskDialog(true));
    const field = screen.getByTestId("task-dialog").querySelector("input")!;
    for (const key of composing) fireEvent.keyDown(field, key);
    await settle();
    expect(useAppStore.getState().showNewTaskDialog).toBe(true);
    // The composition over, Escape closes the dialog, then stops the run.
    fireEvent.keyDown(field, { key: "Escape", keyCode: 27 });
    expect(useAppStore.getState().showNewTaskDialog).toBe(false);
    fireEvent.keyDown(screen.getByTestId("field"), { key: "Escape", keyCode: 27 });
    await settle();
    expect(mock.commands()).toContain("stop_streaming");
  });

  it("the session list's filter leaves Enter to an input method's composition", async () => {
    const row = { id: "s1", name: "", path: "/s/1.jsonl", cwd: "/w", created: "", modified: "", first_message: "中文", message_count: 1 };
    await mounted();
    mock.handle("session_list", () => [row]);
    act(() => useAppStore.getState().setShowSessionSelector(true));
    await settle();
    const filter = screen.getByTestId("session-selector").querySelector("input")!;
    fireEvent.keyDown(filter, { key: "Enter", isComposing: true });
    fireEvent.keyDown(filter, { key: "Enter", keyCode: 229 });
    await settle();
    expect(mock.argsOf("session_load")).toEqual([]);
    fireEvent.keyDown(filter, { key: "Enter", keyCode: 13 });
    await settle();
    expect(mock.argsOf("session_load")).toEqual([{ path: row.path }]);
  });

  it("a failed interrupt is logged and the flag stays set", async () => {
    await mounted();
    mock.fail("stop_streaming", "Agent not initialized");
    act(() => useAppStore.getState().setIsStreaming(true));
    fireEvent.keyDown(screen.getByTestId("plain"), { key: "Escape" });
    await settle();
    expect(useAppStore.getState().isStreaming).toBe(true);
    expect(useAppStore.getState().logs.at(-1)).toMatchObject({ level: "error", message: "Failed to interrupt streaming" });
  });

  it("Tab toggles the tool mode on the page body only: in the chat input, on buttons and tabs it moves the focus", async () => {
    await mounted();
    fireEvent.keyDown(screen.getByTestId("field"), { key: "Tab" });
    fireEvent.keyDown(screen.getByTestId("terminal-input"), { key: "Tab" });
    fireEvent.keyDown(screen.getByTestId("plain"), { key: "Tab" });
    fireEvent.keyDown(document.body, { key: "Tab", ctrlKey: true });
    // The chat input, a menu button, a tab and a tool's header: Tab is the browser's.
    for (const target of [
      document.getElementById("message-input")!,
      screen.getByTestId("menu-session"),
      screen.getByTestId("workspace-tab-wiki"),
    ]) {
      fireEvent.keyDown(target, { key: "Tab" });
      fireEvent.keyDown(target, { key: "Tab", shiftKey: true });
      fireEvent.keyDown(target, { key: "Unidentified", code: "Tab", shiftKey: true });
    }
    await settle();
    expect(mock.argsOf("set_tool_mode")).toEqual([]);
    fireEvent.keyDown(document.body, { key: "Tab", shiftKey: true });
    await settle();
    expect(mock.argsOf("set_tool_mode")).toEqual([{ mode: "plan" }]);
    expect(useAppStore.getState().agentStatus.toolMode).toBe("plan");
    expect(useAppStore.getState().logs.at(-1)?.message).toBe("Switched to PLAN mode");
    // Not while a menu is open, whatever has the focus.
    fireEvent.click(screen.getByTestId("menu-help"));
    await settle(500);
    expect(screen.getByTestId("menu-dropdown")).toBeTruthy();
    fireEvent.keyDown(document.body, { key: "Tab" });
    await settle();
    expect(mock.argsOf("set_tool_mode")).toEqual([{ mode: "plan" }]);
    fireEvent.mouseDown(document.body);
    await settle();
    mock.fail("set_tool_mode", "Invalid mode. Use 'plan' or 'build'");
    const before = useAppStore.getState().agentStatus.toolMode;
    fireEvent.keyDown(document.body, { key: "Tab" });
    await settle();
    expect(useAppStore.getState().agentStatus.toolMode).toBe(before);
    expect(useAppStore.getState().logs.at(-1)?.message).toBe("Failed to toggle mode");
  });

  it("Escape inside a dialog or a menu while a run goes on closes it and leaves the run; the next Escape stops it", async () => {
    mock = nativeSide({
      get_status: () => ({ ...STATUS, is_streaming: true }),
      set_tool_mode: () => null,
      stop_streaming: () => null,
      get_session_info: () => null,
    });
    render(<App />);
    await settle();
    act(() => useAppStore.getState().setIsStreaming(true));
    act(() => useAppStore.getState().setShowSessionInfo(true));
    await settle();
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    await settle();
    expect(useAppStore.getState().showSessionInfo).toBe(false);
    expect(mock.commands()).not.toContain("stop_streaming");
    fireEvent.click(screen.getByTestId("menu-session"));
    await settle(500);
    fireEvent.keyDown(screen.getByTestId("menu-dropdown"), { key: "Escape" });
    await settle();
    expect(screen.queryByTestId("menu-dropdown")).toBeNull();
    expect(mock.commands()).not.toContain("stop_streaming");
    expect(useAppStore.getState().isStreaming).toBe(true);
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    await settle();
    expect(mock.commands()).toContain("stop_streaming");
    expect(useAppStore.getState().isStreaming).toBe(false);
  });

  it("gives the focus back to the chat input itself when a shown page carries the input's id", async () => {
    mock = nativeSide({ set_tool_mode: () => null, get_browser_proxy: () => null });
    // A page in the wiki's reading view comes earlier in the document than the chat.
    const page = document.createElement("div");
    page.id = "message-input";
    page.textContent = "notes";
    document.body.prepend(page);
    try {
      render(<App />);
      await settle();
      const chat = screen.getByPlaceholderText("Type a message...");
      fireEvent.click(screen.getByTestId("menu-settings"));
      await settle(500);
      const entry = screen.getByText("Set Proxy...");
      entry.focus();
      fireEvent.click(entry);
      await settle();
      fireEvent.keyDown(document.activeElement!, { key: "Escape" });
      await settle();
      expect(document.activeElement).toBe(chat);
      fireEvent.keyDown(document.activeElement!, { key: "Tab" });
      await settle();
      expect(mock.argsOf("set_tool_mode")).toEqual([]);
    } finally {
      page.remove();
    }
  });

  it("a dialog opened from a menu gives the focus to the chat input when it closes, so the next Tab moves on", async () => {
    mock = nativeSide({ set_tool_mode: () => null, get_browser_proxy: () => null });
    render(<App />);
    await settle();
    for (const close of ["Escape", "Cancel", "×"] as const) {
      fireEvent.click(screen.getByTestId("menu-settings"));
      await settle(500);
      const entry = screen.getByText("Set Proxy...");
      entry.focus();
      fireEvent.click(entry);
      await settle();
      const dialog = screen.getByTestId("proxy-dialog");
      expect(dialog.contains(document.activeElement)).toBe(true);
      if (close === "Escape") fireEvent.keyDown(document.activeElement!, { key: "Escape" });
      else if (close === "Cancel") fireEvent.click(screen.getByText("Cancel"));
      else fireEvent.click(dialog.querySelector<HTMLElement>('[aria-label="Close"]')!);
      await settle();
      expect(screen.queryByTestId("proxy-dialog")).toBeNull();
      expect(document.activeElement).toBe(document.getElementById("message-input"));
    }
    fireEvent.keyDown(document.activeElement!, { key: "Tab" });
    await settle();
    expect(mock.argsOf("set_tool_mode")).toEqual([]);
  });

  it("a menu opened from the keyboard is walked with the arrows, left with Escape or Tab, and its entry acts on Enter", async () => {
    mock = nativeSide({ set_tool_mode: () => null, set_ui_theme: () => null });
    render(<App />);
    await settle();
    const button = screen.getByTestId("menu-mode");
    button.focus();
    // Enter on a button is a click without a pointer (detail 0).
    fireEvent.click(button, { detail: 0 });
    await settle(500);
    const menu = screen.getByTestId("menu-dropdown");
    expect(menu.getAttribute("role")).toBe("menu");
    const entries = Array.from(menu.querySelectorAll<HTMLElement>('[role="menuitem"]:not([disabled])'));
    expect(entries.every((e) => e.tabIndex === -1)).toBe(true);
    expect(document.activeElement).toBe(entries[0]);
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    expect(document.activeElement).toBe(entries[1]);
    fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" });
    fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" });
    expect(document.activeElement).toBe(entries[entries.length - 1]);
    fireEvent.keyDown(document.activeElement!, { key: "Home" });
    expect(document.activeElement).toBe(entries[0]);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    await settle();
    expect(screen.queryByTestId("menu-dropdown")).toBeNull();
    expect(document.activeElement).toBe(button);
    // Down on the button opens it again; Right goes to the next menu; Tab leaves for the button.
    fireEvent.keyDown(button, { key: "ArrowDown" });
    await settle(500);
    fireEvent.keyDown(document.activeElement!, { key: "ArrowRight" });
    await settle();
    expect(screen.getByTestId("menu-dropdown").textContent).toContain("Keyboard Shortcuts");
    expect(screen.getByTestId("menu-dropdown").contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Tab" });
    await settle();
    expect(screen.queryByTestId("menu-dropdown")).toBeNull();
    expect(document.activeElement).toBe(screen.getByTestId("menu-help"));
    // An entry acts on Enter (a click); the focus then goes to the chat input, not the page body.
    fireEvent.keyDown(button, { key: "ArrowDown" });
    await settle(500);
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    fireEvent.click(screen.getByText("Dark Theme"), { detail: 0 });
    await settle(10);
    expect(screen.queryByTestId("menu-dropdown")).toBeNull();
    expect(document.activeElement).toBe(document.getElementById("message-input"));
    expect(mock.argsOf("set_tool_mode")).toEqual([]);
  });

  // Each dialog the menus open, with the store flag that opens it.
  const DIALOGS: [string, keyof ReturnType<typeof useAppStore.getState>, string][] = [
    ["new session", "showNewSessionDialog", "new-session-dialog"],
    ["load session", "showSessionSelector", "session-selector"],
    ["session tree", "showSessionTree", "session-tree"],
    ["session info", "showSessionInfo", "session-info"],
    ["new skill", "showNewSkillDialog", "new-skill-dialog"],
    ["new task", "showNewTaskDialog", "task-dialog"],
    ["select model", "showModelSelector", "model-selector"],
    ["new model", "showNewModelDialog", "model-config-dialog"],
    ["proxy", "showProxyDialog", "proxy-dialog"],
    ["feishu", "showFeishuDialog", "feishu-dialog"],
    ["memory", "showMemoryDialog", "memory-dialog"],
    ["keyboard shortcuts", "showHelp", "help-dialog"],
    ["licences", "showCredits", "credits-dialog"],
  ];

  it.each(DIALOGS)(
    "the %s dialog takes the focus, keeps Tab inside without touching the mode, and closes on Escape",
    async (_name, flag, testId) => {
      mock = nativeSide({
        set_tool_mode: () => null,
        list_sessions: () => [],
        get_session_tree: () => ({ nodes: [], current_leaf_id: null }),
        get_session_info: () => null,
        get_memory: () => ({ content: "", path: "/m.md" }),
        get_browser_proxy: () => null,
        get_feishu_config: () => null,
      });
      render(<App />);
      await settle();
      act(() => (useAppStore.getState()[`set${flag[0].toUpperCase()}${flag.slice(1)}` as never] as (v: boolean) => void)(true));
      await settle();
      const dialog = screen.getByTestId(testId);
      expect(dialog.contains(document.activeElement)).toBe(true);
      const stops = new Set<Element>();
      for (let i = 0; i < 40; i++) {
        const at = document.activeElement ?? document.body;
        fireEvent.keyDown(at, { key: "Tab", shiftKey: i % 3 === 2 });
        // jsdom does not move the focus itself: do what the browser would between the trap's wraps.
        if (dialog.contains(document.activeElement)) stops.add(document.activeElement!);
        const items = Array.from(dialog.querySelectorAll<HTMLElement>("input, select, textarea, button"));
        const next = items[(items.indexOf(document.activeElement as HTMLElement) + 1) % items.length];
        if (next && document.activeElement === at) next.focus();
      }
      await settle();
      expect(mock.argsOf("set_tool_mode")).toEqual([]);
      expect(dialog.contains(document.activeElement)).toBe(true);
      fireEvent.keyDown(document.activeElement!, { key: "Escape" });
      await settle();
      expect(useAppStore.getState()[flag]).toBe(false);
      expect(screen.queryByTestId(testId)).toBeNull();
    },
  );

  it("Shift+Tab as WebKitGTK names it (key Unidentified, code Tab) switches the mode on the page body too", async () => {
    mock = nativeSide({ set_tool_mode: () => null });
    render(<App />);
    await settle();
    fireEvent.keyDown(document.body, { key: "Unidentified", code: "Tab", shiftKey: true });
    fireEvent.keyDown(document.body, { key: "Unidentified", code: "KeyQ" });
    await settle();
    expect(mock.argsOf("set_tool_mode")).toEqual([{ mode: "plan" }]);
  });

  it("the debug logs take the focus on their list; a Tab that walks past them onto the page body moves on, and Escape closes them", async () => {
    mock = nativeSide({ set_tool_mode: () => null });
    render(<App />);
    await settle();
    const input = document.getElementById("message-input")!;
    input.focus();
    fireEvent.click(screen.getByTestId("menu-help"));
    await settle(500);
    fireEvent.click(screen.getByText("Debug Logs"));
    await settle();
    const panel = screen.getByTestId("log-panel");
    expect(panel.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Tab" });
    fireEvent.keyDown(document.body, { key: "Tab" });
    await settle();
    expect(mock.argsOf("set_tool_mode")).toEqual([]);
    fireEvent.keyDown(panel, { key: "Escape" });
    await settle();
    expect(screen.queryByTestId("log-panel")).toBeNull();
    // The focus goes back where it was; with the panel gone the body's Tab is the mode key again.
    expect(document.activeElement).toBe(input);
    input.blur();
    fireEvent.keyDown(document.body, { key: "Tab" });
    await settle();
    expect(mock.argsOf("set_tool_mode")).toEqual([{ mode: "plan" }]);
  });
});

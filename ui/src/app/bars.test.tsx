import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { TFunction } from "i18next";
import { installNativeMock, type NativeMock } from "../native/mock";
import { useAppStore } from "../store/appStore";
import { i18n } from "../texts/i18n";
import { MenuBar } from "./MenuBar";
import { contextLabel, contextTone, modelLabel, operationText, progressText, StatusBar } from "./StatusBar";
import { ChatInput } from "../chat/ChatInput";

const pristine = useAppStore.getState();
let mock: NativeMock;
const s = () => useAppStore.getState();
const logs = () => s().logs.map((l) => `${l.level}:${l.message}`);
const t = ((key: string) => i18n.t(key)) as unknown as TFunction;

beforeEach(async () => {
  useAppStore.setState(pristine, true);
  await i18n.changeLanguage("en");
  for (const m of ["log", "debug", "error", "warn"] as const) vi.spyOn(console, m).mockImplementation(() => {});
  mock = installNativeMock({ browser_hide: () => null, set_tool_mode: () => null, set_ui_theme: () => null });
});

describe("status bar", () => {
  it.each([
    ["openai", "x".repeat(23), `openai:${"x".repeat(19)}...`],
    ["openai", "y".repeat(22), `openai:${"y".repeat(22)}`],
    [null, "m", "m"],
    [null, null, "No Model"],
    // The cut falls before a character of two code units, never inside it.
    ["openai", `${"x".repeat(18)}𠮷${"z".repeat(4)}`, `openai:${"x".repeat(18)}...`],
    ["openai", `${"x".repeat(17)}😀${"z".repeat(5)}`, `openai:${"x".repeat(17)}😀...`],
  ])("model chip for %s / %s reads %s", (provider, model, label) => {
    expect(modelLabel(provider, model, "No Model")).toBe(label);
  });

  it("context figures: rounded label, tone from the unrounded percentage", () => {
    const stats = { currentTokens: 12345, maxTokens: 128000, percentage: 9.6 };
    expect(contextLabel(stats, t)).toBe("12k / 128k (10%)");
    expect(contextTone({ ...stats, percentage: 69.6 })).toBe("success");
    expect(contextTone({ ...stats, percentage: 70 })).toBe("warning");
    expect(contextTone({ ...stats, percentage: 85 })).toBe("error");
    expect(contextTone(null)).toBe("muted");
    expect(contextLabel(null, t)).toBe("Ctx: N/A");
  });

  it("operation and progress texts are translated and cut", () => {
    expect(operationText("Idle", t)).toBe("Idle");
    expect(operationText("Tool: a_very_long_tool_name_here", t)).toBe("Tool started: a_very_...");
    expect(progressText("", t)).toBe("Ready");
    expect(progressText("Receiving response", t)).toBe("Receiving response");
    expect(progressText("Saving memory...", t)).toBe("Saving memory...");
  });

  it("a failed run's reason reads in the interface's language, or once per layer", async () => {
    await i18n.changeLanguage("zh");
    const zh = i18n.getFixedT("zh");
    expect(progressText("Authentication failed", zh)).toBe("认证失败");
    expect(progressText("Agent ended", zh)).toBe("智能体已结束");
    expect(progressText("LLM request failed: LLM request failed: 500", zh)).toBe("LLM 请求失败：500");
    await i18n.changeLanguage("en");
  });

  it.each([
    ["Compaction failed", "Compaction failed: Incorrect API key provided: sk-***"],
    ["压缩失败", "压缩失败: Incorrect API key provided: sk-***"],
  ])("a failed automatic compaction says so before its reason (%s)", (label, shown) => {
    const reason =
      'LLM request failed: API request failed: OpenAI-compatible API error (401): {"error":{"message":"Incorrect API key provided: sk-***"}}';
    expect(progressText(`${label}: ${reason}`, t)).toBe(shown);
    s().setAgentStatus({ status: "Ready", currentOperation: "Idle", debugInfo: `${label}: ${reason}` });
    render(<StatusBar />);
    expect(screen.getByTestId("status-text").textContent).toBe(`Idle - ${shown}`);
    expect(screen.getByTestId("status-text").title).toBe(shown);
    expect(progressText("Compaction failed: LLM request failed: LLM request failed: 500", t)).toBe(
      "Compaction failed: LLM request failed: 500",
    );
  });

  it("the status text's tooltip gives a failure's whole reason, each layer once", () => {
    s().setAgentStatus({
      status: "Error",
      currentOperation: "Idle",
      debugInfo: 'LLM request failed: LLM request failed: API request failed: OpenAI-compatible API error (401): {"error":{"message":"Incorrect API key provided: sk-***"}}',
    });
    render(<StatusBar />);
    expect(screen.getByTestId("status-text").title).toBe("Incorrect API key provided: sk-***");
  });

  it("the status text and the chat hints, cut in a narrow window, carry their whole text as a tooltip", () => {
    s().setAgentStatus({ status: "Active", currentOperation: "Streaming", debugInfo: "Turn started" });
    render(<StatusBar />);
    const text = screen.getByTestId("status-text");
    expect(text.title).toBe(text.textContent);
    expect(text.title).not.toBe("");
    render(<ChatInput />);
    for (const hint of document.querySelectorAll<HTMLElement>(".chat-hint, .chat-hint-copy"))
      expect(hint.title).toBe(hint.textContent?.trim());
    expect(document.querySelectorAll(".chat-hint, .chat-hint-copy")).toHaveLength(2);
  });

  it("opens the model list from the No Model chip, which a model makes a plain label", () => {
    const { unmount } = render(<StatusBar />);
    const chip = screen.getByTestId("status-model");
    expect(chip.textContent).toBe("No Model");
    expect(chip.tagName).toBe("BUTTON");
    fireEvent.click(chip);
    expect(s().showModelSelector).toBe(true);
    unmount();
    s().setShowModelSelector(false);
    s().setCurrentModel("openai", "gpt-4o", "openai-completions");
    render(<StatusBar />);
    expect(screen.getByTestId("status-model").tagName).toBe("SPAN");
  });

  it("shows the chips of the store and the task notification", () => {
    s().setCurrentModel("openai", "gpt-4o", "openai-completions");
    s().setAgentStatus({ toolMode: "plan", status: "Active", currentOperation: "Streaming", debugInfo: "Turn started" });
    render(<StatusBar taskNotification='Task "x" completed' />);
    expect(screen.getByTestId("status-model").textContent).toBe("openai:gpt-4o");
    expect(screen.getByTestId("status-api").textContent).toBe("API openai");
    expect(screen.getByTestId("status-mode").textContent).toBe("PLAN");
    expect(screen.getByTestId("status-mode").className).toContain("tone-warning");
    expect(screen.getByTestId("status-feishu").textContent).toBe("Feishu Disconnected");
    expect(screen.getByTestId("status-compaction").textContent).toBe("Auto-compact");
    expect(screen.getByTestId("status-agent").textContent).toBe("Active");
    expect(screen.getByTestId("status-text").textContent).toBe("Streaming - Turn started");
    expect(screen.getByTestId("status-task").textContent).toBe('Task "x" completed');
  });
});

describe("menu bar", () => {
  const openMenu = async (name: string) => {
    fireEvent.click(screen.getByTestId(`menu-${name}`));
    await waitFor(() => expect(screen.getByTestId("menu-dropdown")).toBeTruthy());
  };

  it("opens, switches and closes menus; Escape and outside presses close", async () => {
    render(<MenuBar />);
    await openMenu("session");
    expect(s().browserSurfaceBlockedByMenu).toBe(true);
    fireEvent.click(screen.getByTestId("menu-help"));
    expect(screen.getByTestId("menu-dropdown").textContent).toContain("Keyboard Shortcuts");
    fireEvent.click(screen.getByTestId("menu-help"));
    expect(screen.queryByTestId("menu-dropdown")).toBeNull();
    expect(s().browserSurfaceBlockedByMenu).toBe(false);
    await openMenu("file");
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByTestId("menu-dropdown")).toBeNull();
    await openMenu("file");
    fireEvent.mouseDown(document.body);
    expect(screen.queryByTestId("menu-dropdown")).toBeNull();
    expect(mock.commands()).toEqual([]);
  });

  it("hides the shown browser first and opens after 400 ms when it does not answer", async () => {
    vi.useFakeTimers();
    mock.handle("browser_hide", () => new Promise(() => {}));
    s().setRightPaneActiveTab("browser");
    render(<MenuBar />);
    fireEvent.click(screen.getByTestId("menu-mode"));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(399);
    });
    expect(screen.queryByTestId("menu-dropdown")).toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(screen.getByTestId("menu-dropdown")).toBeTruthy();
    expect(mock.commands()).toEqual(["browser_hide"]);
    vi.useRealTimers();
  });

  it("switches the tool mode and the theme, with ticks that follow the store", async () => {
    render(<MenuBar />);
    await openMenu("mode");
    expect(screen.getByText("Build (Full Access) ✓")).toBeTruthy();
    fireEvent.click(screen.getByText("Plan (Read-only)"));
    await waitFor(() => expect(logs()).toContain("info:Switched to PLAN mode"));
    expect(mock.argsOf("set_tool_mode")).toEqual([{ mode: "plan" }]);
    expect(s().agentStatus.toolMode).toBe("plan");
    await openMenu("mode");
    expect(screen.getByText("Plan (Read-only) ✓")).toBeTruthy();
    fireEvent.click(screen.getByText("Dark Theme"));
    await waitFor(() => expect(logs()).toContain("info:Theme changed"));
    expect(mock.argsOf("set_ui_theme")).toEqual([{ theme: "dark" }]);
  });

  // The native side may answer late on a busy machine: the menu the user
  // opened meanwhile stays open when the earlier entry's work ends.
  it.each([
    ["Dark Theme", "set_ui_theme"],
    ["Plan (Read-only)", "set_tool_mode"],
  ])("choosing %s closes its menu at once, and its late answer leaves the next menu open", async (entry, command) => {
    let answer: () => void = () => undefined;
    mock.handle(command, () => new Promise<null>((done) => (answer = () => done(null))));
    render(<MenuBar />);
    await openMenu("mode");
    fireEvent.click(screen.getByText(entry));
    await waitFor(() => expect(mock.commands()).toContain(command));
    expect(screen.queryByTestId("menu-dropdown")).toBeNull();
    await openMenu("session");
    await act(async () => answer());
    await waitFor(() => expect(logs().some((l) => l.startsWith("info:"))).toBe(true));
    expect(screen.getByTestId("menu-dropdown").textContent).toContain("New");
  });

  it("a theme, language or compaction change whose save failed is told where the user looks, and shows nothing changed", async () => {
    const full = "Failed to save settings: IO error: Could not save /h/.tarnel/agent/settings.json: No space left on device (os error 28)";
    const shown = () => [s().theme, document.documentElement.classList.contains("light"), s().language, s().compactionEnabled];
    for (const [entry, command, failed] of [
      ["Dark Theme", "set_ui_theme", "Failed to save theme to settings.json"],
      ["中文", "set_ui_language", "Failed to save language to settings.json"],
      ["Manual-compact", "set_compaction_enabled", "Failed to save compaction setting"],
    ]) {
      mock.fail(command, full);
      const before = shown();
      const view = render(<MenuBar />);
      await openMenu("mode");
      fireEvent.click(screen.getByText(entry));
      await waitFor(() => expect(logs()).toContain(`error:${failed}`));
      expect(logs().filter((l) => l.startsWith("info:"))).toEqual([]);
      expect(s().resumeToast).toBe(`${failed}: ${full}`);
      expect(shown()).toEqual(before);
      view.unmount();
      s().clearLogs();
      s().setResumeToast(null);
    }
  });

  it("a failed mode switch is logged", async () => {
    mock.fail("set_tool_mode", "Invalid mode. Use 'plan' or 'build'");
    render(<MenuBar />);
    await openMenu("mode");
    fireEvent.click(screen.getByText("Plan (Read-only)"));
    await waitFor(() => expect(logs()).toEqual(["error:Failed to switch to PLAN mode"]));
    expect(s().agentStatus.toolMode).toBe("build");
  });

  it("Connect Feishu keeps the page's settings until saved and says why a connect fell short", async () => {
    const stored = { enabled: false, appId: "cli_1", appSecret: "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022", domain: "feishu" };
    localStorage.setItem("mavo_feishu_config", JSON.stringify(stored));
    const full = "Failed to save settings: IO error: No space left on device (os error 28)";
    mock.fail("start_feishu", full);
    render(<MenuBar />);
    await openMenu("mode");
    fireEvent.click(screen.getByText("Connect Feishu"));
    await waitFor(() => expect(s().resumeToast).toBe(`Failed to save the Feishu settings: ${full}`));
    expect(JSON.parse(localStorage.getItem("mavo_feishu_config") ?? "")).toEqual(stored);
    expect(s().feishuConfig.enabled).toBe(false);

    mock.fail("start_feishu", "Failed to fetch bot info: timed out");
    await openMenu("mode");
    fireEvent.click(screen.getByText("Connect Feishu"));
    await waitFor(() =>
      expect(s().resumeToast).toBe("The settings were saved, but Feishu could not connect: Failed to fetch bot info: timed out"),
    );
    expect(JSON.parse(localStorage.getItem("mavo_feishu_config") ?? "").enabled).toBe(true);
    s().setResumeToast(null);
  });

  it("Connect Feishu without a secret shows the not-configured box and calls nothing", async () => {
    localStorage.setItem("mavo_feishu_config", JSON.stringify({ enabled: false, appId: "cli_1", appSecret: "", domain: "feishu" }));
    render(<MenuBar />);
    await openMenu("mode");
    expect(s().feishuConfig.appId).toBe("cli_1");
    fireEvent.click(screen.getByText("Connect Feishu"));
    expect(screen.getByTestId("feishu-not-configured")).toBeTruthy();
    fireEvent.mouseDown(screen.getByTestId("feishu-not-configured"));
    expect(screen.getByTestId("menu-dropdown")).toBeTruthy();
    fireEvent.click(screen.getByText("Feishu Settings...", { selector: "button" }));
    expect(s().showFeishuDialog).toBe(true);
    expect(mock.commands().filter((c) => c !== "browser_hide")).toEqual([]);
  });

  it.each([
    ["File > Exit", async () => {
      await openMenu("file");
      fireEvent.click(screen.getByText("Exit"));
    }],
    ["the window's close button", async () => {
      fireEvent.click(screen.getByTitle("Close"));
    }],
  ])("quitting through %s while the session cannot save what it holds asks before dropping it", async (_route, quit) => {
    const why = "Session error: 1 entry of this session could not be saved to /h/s.jsonl and is kept in memory (No space left on device (os error 28)); free some space, then try again";
    mock.fail("quit_app", why);
    let asked = "";
    mock.handle("plugin:dialog|ask", (args) => {
      asked = String((args as { message?: unknown })?.message);
      return false;
    });
    render(<MenuBar />);
    await quit();
    await waitFor(() => expect(asked).toContain("No space left on device"));
    expect(asked).toContain("Quit anyway? What was not saved is lost.");
    expect(mock.commands()).not.toContain("plugin:window|close");
    mock.handle("plugin:dialog|ask", () => true);
    mock.handle("plugin:window|close", () => null);
    await quit();
    await waitFor(() => expect(mock.commands()).toContain("plugin:window|close"));
    expect(mock.argsOf("quit_app")).toHaveLength(2);
  });

  it("compacts: system note while running, the restored list and the result logged after", async () => {
    mock.handle("session_compact", () => "Compacted: 3 entries removed, 100 tokens saved (500 -> 400)");
    mock.handle("get_agent_messages", () => [{ id: "a", type: "user", content: "hi", timestamp: "2024-06-01T00:00:00Z" }]);
    render(<MenuBar />);
    await openMenu("session");
    fireEvent.click(screen.getByText("Compact"));
    expect(s().isCompacting).toBe(true);
    expect(s().messages[0]).toMatchObject({ type: "system", content: "Compacting context..." });
    await waitFor(() => expect(s().isCompacting).toBe(false));
    expect(s().messages.map((m) => m.id)).toEqual(["a"]);
    expect(logs()).toEqual(["info:Compacted: 3 entries removed, 100 tokens saved (500 -> 400)"]);
  });

  const BUSY = "An answer is still being written in this session: stop it, or wait until it has ended, before ";
  it.each([
    ["Resume Recent", "session_resume", "No recent session found", "Failed to resume: No recent session found", "error:Failed to resume session"],
    ["Resume Recent", "session_resume", `${BUSY}resuming the latest session.`, `Failed to resume: ${BUSY}resuming the latest session.`, "error:Failed to resume session"],
    ["Fork", "session_fork", `${BUSY}forking the session.`, `Failed to fork session: ${BUSY}forking the session.`, "error:Failed to fork session"],
    ["Compact", "session_compact", `${BUSY}compacting the session.`, `Compaction failed: ${BUSY}compacting the session.`, "error:Compaction failed"],
  ])("%s failing shows why for 5 seconds (%s: %s)", async (label, command, reason, notice, log) => {
    vi.useFakeTimers();
    mock.fail(command, reason);
    render(<MenuBar />);
    fireEvent.click(screen.getByTestId("menu-session"));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    fireEvent.click(screen.getByText(label));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(s().resumeToast).toBe(notice);
    expect(logs()).toEqual([log]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5000);
    });
    expect(s().resumeToast).toBeNull();
    vi.useRealTimers();
  });


  it("menu entries open their dialogs and the log panel", async () => {
    const onShowLogs = vi.fn();
    render(<MenuBar onShowLogs={onShowLogs} />);
    await openMenu("settings");
    fireEvent.click(screen.getByText("Select Model..."));
    expect(s().showModelSelector).toBe(true);
    await openMenu("settings");
    fireEvent.click(screen.getByText("Memory Management..."));
    expect(s().showMemoryDialog).toBe(true);
    await openMenu("help");
    fireEvent.click(screen.getByText("Debug Logs"));
    expect(onShowLogs).toHaveBeenCalled();
    expect(screen.queryByTestId("menu-dropdown")).toBeNull();
  });
});

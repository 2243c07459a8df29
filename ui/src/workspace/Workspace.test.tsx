import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { installNativeMock, type NativeMock } from "../native/mock";
import { useAppStore } from "../store/appStore";
import { Workspace, checkPortrait } from "./Workspace";

let mock: NativeMock;

function resetLayout() {
  useAppStore.setState({
    leftPaneSize: 50,
    workspaceCollapsedPane: "none",
    rightPaneActiveTab: "skills",
    browserSurfaceBlockedByMenu: false,
    browserSurfaceBlockedByDialog: false,
  });
}

function setWindow(width: number, height: number, scale = 1) {
  vi.stubGlobal("innerWidth", width);
  vi.stubGlobal("innerHeight", height);
  vi.stubGlobal("devicePixelRatio", scale);
}

const flush = () => act(async () => {
  await new Promise((r) => setTimeout(r, 0));
});

beforeEach(() => {
  mock = installNativeMock({ browser_show: () => null, browser_hide: () => null, get_skills: () => [] });
  resetLayout();
  setWindow(1200, 800);
});

describe("orientation", () => {
  it("is portrait only when the logical height exceeds 1.2 times the width", async () => {
    setWindow(1000, 1200, 2);
    expect(await checkPortrait()).toBe(false);
    setWindow(1000, 1201, 2);
    expect(await checkPortrait()).toBe(true);
  });

  it("re-checks once, 100 ms after the last of a burst of resize events", async () => {
    vi.useFakeTimers();
    try {
      render(<Workspace />);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(0);
      });
      expect(screen.getByTestId("workspace").className).toContain("landscape");
      setWindow(600, 1000);
      for (let i = 0; i < 5; i++) {
        fireEvent(window, new Event("resize"));
        await act(async () => {
          await vi.advanceTimersByTimeAsync(50);
        });
      }
      expect(screen.getByTestId("workspace").className).toContain("landscape");
      await act(async () => {
        await vi.advanceTimersByTimeAsync(100);
      });
      expect(screen.getByTestId("workspace").className).toContain("portrait");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("tabs and panes", () => {
  it("shows the six tabs in order and switches the active one, persisting it", async () => {
    render(<Workspace />);
    await flush();
    const tabs = screen.getAllByRole("tab").map((b) => b.getAttribute("data-testid"));
    expect(tabs).toEqual([
      "workspace-tab-shell",
      "workspace-tab-browser",
      "workspace-tab-editor",
      "workspace-tab-skills",
      "workspace-tab-tasks",
      "workspace-tab-wiki",
    ]);
    expect(screen.getByTestId("workspace-tab-skills").getAttribute("aria-selected")).toBe("true");
    fireEvent.click(screen.getByTestId("workspace-tab-wiki"));
    expect(useAppStore.getState().rightPaneActiveTab).toBe("wiki");
    expect(screen.getByTestId("workspace-panel-wiki")).toBeTruthy();
    expect(JSON.parse(localStorage.getItem("mavo_workspace_layout")!).rightPaneActiveTab).toBe("wiki");
  });

  it("hides and shows either pane", async () => {
    render(<Workspace />);
    await flush();
    expect(screen.getByTestId("workspace-tabs-panel")).toBeTruthy();
    expect(screen.getByTestId("workspace-chat-panel")).toBeTruthy();
    fireEvent.click(screen.getByTestId("workspace-hide-tabs"));
    expect(screen.queryByTestId("workspace-tabs-panel")).toBeNull();
    expect(screen.getByTestId("workspace-chat-panel")).toBeTruthy();
    fireEvent.click(screen.getByTestId("workspace-show-tabs"));
    fireEvent.click(screen.getByTestId("workspace-hide-chat"));
    expect(screen.queryByTestId("workspace-chat-panel")).toBeNull();
    expect(useAppStore.getState().workspaceCollapsedPane).toBe("chat");
    fireEvent.click(screen.getByTestId("workspace-show-chat"));
    expect(useAppStore.getState().workspaceCollapsedPane).toBe("none");
  });

  it("keeps the terminal panel across tab switches and rebuilds other panels", async () => {
    let created = 0;
    function Counter({ name }: { name: string }) {
      const [id] = useState(() => ++created);
      return <span data-testid={`${name}-instance`}>{id}</span>;
    }
    const views = { tabs: { shell: () => <Counter name="shell" />, editor: () => <Counter name="editor" /> } };
    render(<Workspace views={views} />);
    await flush();
    expect(screen.queryByTestId("workspace-panel-shell")).toBeNull();
    fireEvent.click(screen.getByTestId("workspace-tab-shell"));
    const shellId = screen.getByTestId("shell-instance").textContent;
    fireEvent.click(screen.getByTestId("workspace-tab-editor"));
    const editorId = screen.getByTestId("editor-instance").textContent;
    expect((screen.getByTestId("workspace-panel-shell") as HTMLElement).style.display).toBe("none");
    fireEvent.click(screen.getByTestId("workspace-tab-shell"));
    fireEvent.click(screen.getByTestId("workspace-tab-editor"));
    expect(screen.getByTestId("shell-instance").textContent).toBe(shellId);
    expect(screen.getByTestId("editor-instance").textContent).not.toBe(editorId);
  });

  it("prepares a tab as its button is pointed at or focused, before it is chosen", async () => {
    const shell = vi.fn();
    render(<Workspace views={{ prepare: { shell } }} />);
    await flush();
    fireEvent.pointerEnter(screen.getByTestId("workspace-tab-wiki"));
    expect(shell).not.toHaveBeenCalled();
    fireEvent.pointerEnter(screen.getByTestId("workspace-tab-shell"));
    expect(shell).toHaveBeenCalledTimes(1);
    fireEvent.focus(screen.getByTestId("workspace-tab-shell"));
    expect(shell).toHaveBeenCalledTimes(2);
    expect(useAppStore.getState().rightPaneActiveTab).not.toBe("shell");
  });

  it("refreshes the skills when the skills tab is chosen from another tab only", async () => {
    render(<Workspace />);
    await flush();
    expect(mock.commands()).not.toContain("get_skills");
    fireEvent.click(screen.getByTestId("workspace-tab-skills"));
    await flush();
    expect(mock.argsOf("get_skills")).toHaveLength(0);
    fireEvent.click(screen.getByTestId("workspace-tab-tasks"));
    fireEvent.click(screen.getByTestId("workspace-tab-skills"));
    await flush();
    expect(mock.argsOf("get_skills")).toHaveLength(1);
  });
});

describe("browser surface", () => {
  const surfaceCalls = () => mock.commands().filter((c) => c === "browser_show" || c === "browser_hide");

  it("shows the browser only while its tab is visible and nothing is drawn over it, in order", async () => {
    useAppStore.setState({ rightPaneActiveTab: "browser" });
    render(<Workspace />);
    await flush();
    act(() => useAppStore.getState().setBrowserSurfaceBlockedByDialog(true));
    await flush();
    act(() => useAppStore.getState().setBrowserSurfaceBlockedByDialog(false));
    await flush();
    act(() => useAppStore.getState().setBrowserSurfaceBlockedByMenu(true));
    await flush();
    act(() => useAppStore.getState().setBrowserSurfaceBlockedByMenu(false));
    await flush();
    fireEvent.click(screen.getByTestId("workspace-hide-chat"));
    await flush();
    fireEvent.click(screen.getByTestId("workspace-show-chat"));
    fireEvent.click(screen.getByTestId("workspace-hide-tabs"));
    await flush();
    expect(surfaceCalls()).toEqual([
      "browser_show",
      "browser_hide",
      "browser_show",
      "browser_hide",
      "browser_show",
      "browser_show",
      "browser_show",
      "browser_hide",
    ]);
  });

  it("keeps going after a failed request", async () => {
    mock.fail("browser_hide", "Browser not initialized");
    render(<Workspace />);
    await flush();
    fireEvent.click(screen.getByTestId("workspace-tab-browser"));
    await flush();
    expect(surfaceCalls()).toEqual(["browser_hide", "browser_show"]);
  });
});

import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installNativeMock, type NativeMock } from "../native/mock";
import { useAppStore } from "../store/appStore";
import { Workspace } from "../workspace/Workspace";
import { BrowserPanel, initRect, syncRect } from "./BrowserPanel";

// jsdom lays nothing out: each measured part of the panel gets a rectangle of the test's choosing.
type R = { x: number; y: number; width: number; height: number };
let rects: Record<string, R>;
const box = ({ x, y, width, height }: R) =>
  ({ x, y, width, height, left: x, top: y, right: x + width, bottom: y + height, toJSON: () => ({}) }) as DOMRect;

// A resize observer the test can fire.
let observers: { cb: () => void; targets: Element[] }[];
class FakeResizeObserver {
  entry: { cb: () => void; targets: Element[] };
  constructor(cb: () => void) {
    this.entry = { cb, targets: [] };
    observers.push(this.entry);
  }
  observe(el: Element) {
    this.entry.targets.push(el);
  }
  unobserve() {}
  disconnect() {
    observers = observers.filter((o) => o !== this.entry);
  }
}

let mock: NativeMock;
let initialised: boolean;

beforeEach(() => {
  rects = {
    "browser-panel": { x: 10, y: 40, width: 800, height: 600 },
    toolbar: { x: 10, y: 40, width: 800, height: 41 },
    "browser-page-area": { x: 10, y: 81, width: 760, height: 559 },
  };
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    const id = this.dataset.testid ?? (this.classList.contains("browser-toolbar") ? "toolbar" : "");
    return box(rects[id] ?? { x: 0, y: 0, width: 0, height: 0 });
  });
  observers = [];
  vi.stubGlobal("ResizeObserver", FakeResizeObserver);
  useAppStore.setState({
    rightPaneActiveTab: "browser",
    workspaceCollapsedPane: "none",
    browserSurfaceBlockedByMenu: false,
    browserSurfaceBlockedByDialog: false,
    panelCollapsed: true,
    pendingBrowserUrl: null,
  });
  initialised = true;
  mock = installNativeMock({
    browser_is_initialized: () => initialised,
    browser_is_linux: () => true,
    browser_init: () => void (initialised = true),
    browser_init_at: () => void (initialised = true),
    browser_sync_position: () => null,
    browser_show: () => null,
    browser_hide: () => null,
    browser_open: () => null,
    browser_reload_welcome: () => null,
    browser_debug_geometry: () => ({ view: "ok" }),
    browser_snapshot: () => [
      { ref: "e1", tag: "a", type: "", name: "Go to second", text: "Go to second" },
      { ref: "e2", tag: "input", type: "password", name: "", text: "" },
    ],
    browser_click: () => ({ ok: true, message: "ok" }),
    browser_back: () => ({ ok: true, message: "ok" }),
    get_skills: () => [],
  });
  vi.spyOn(console, "log").mockImplementation(() => undefined);
});

const syncs = () => mock.argsOf("browser_sync_position");
const pageArea = () => ({ x: 10, y: 81, width: 760, height: 559 });

describe("rectangle rules", () => {
  it("covers the page area in the measured mode, else the space under the tool bar left of the list", () => {
    const c = box(rects["browser-panel"]);
    const tb = box(rects.toolbar);
    const pa = box(rects["browser-page-area"]);
    expect(syncRect(true, c, tb, pa, 40)).toEqual(pageArea());
    expect(syncRect(false, c, tb, pa, 288)).toEqual({ x: 10, y: 81, width: 512, height: 559 });
    expect(syncRect(false, c, null, null, 40)).toEqual({ x: 10, y: 88, width: 760, height: 552 });
    expect(syncRect(true, null, tb, pa, 40)).toBeNull();
    // A tiny window still reports 100 by 100.
    const tiny = box({ x: 0, y: 0, width: 30, height: 20 });
    expect(syncRect(true, tiny, tiny, tiny, 40)).toEqual({ x: 0, y: 0, width: 100, height: 100 });
    expect(initRect(null, null, null)).toEqual({ x: 0, y: 48, width: 100, height: 100 });
    expect(initRect(c, tb, null)).toEqual({ x: 10, y: 81, width: 800, height: 559 });
  });
});

describe("browser panel", () => {
  it("places an existing view over the page area on mount and reloads the welcome page", async () => {
    render(<BrowserPanel />);
    await waitFor(() => expect(syncs()).toContainEqual(pageArea()));
    expect(mock.commands()).not.toContain("browser_init_at");
    expect(mock.commands()).not.toContain("browser_init");
    expect(mock.commands()).toContain("browser_reload_welcome");
    expect(mock.commands()).toContain("browser_debug_geometry");
    expect(screen.getByTestId("browser-close")).toHaveProperty("disabled", true);
  });

  it("creates the view at the measured page area when it does not exist, then places and shows it", async () => {
    initialised = false;
    render(<BrowserPanel />);
    await waitFor(() => expect(mock.commands()).toContain("browser_show"));
    expect(mock.argsOf("browser_init_at")).toEqual([pageArea()]);
    expect(syncs()).toContainEqual(pageArea());
    const cmds = mock.commands();
    expect(cmds.indexOf("browser_init_at")).toBeLessThan(cmds.lastIndexOf("browser_sync_position"));
    expect(screen.queryByText("Browser not initialized")).toBeNull();
  });

  it("hides instead of showing after its own creation when a dialog lies over the browser", async () => {
    initialised = false;
    useAppStore.setState({ browserSurfaceBlockedByDialog: true });
    render(<BrowserPanel />);
    await waitFor(() => expect(mock.commands()).toContain("browser_hide"));
    expect(mock.commands()).not.toContain("browser_show");
  });

  it("shows a failed creation in the placeholder and retries with the button", async () => {
    initialised = false;
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    mock.fail("browser_init_at", "no display <x>");
    render(<BrowserPanel />);
    await waitFor(() => expect(screen.getByTestId("browser-error").textContent).toBe("no display <x>"));
    expect(screen.getByText("Browser not initialized")).toBeTruthy();
    expect(syncs()).toEqual([]);
    mock.handle("browser_init_at", () => void (initialised = true));
    fireEvent.click(screen.getByTestId("browser-init"));
    await waitFor(() => expect(syncs()).toContainEqual(pageArea()));
    expect(screen.queryByTestId("browser-error")).toBeNull();
  });

  it("re-reports the rectangle when the panel or the window is resized", async () => {
    render(<BrowserPanel />);
    await waitFor(() => expect(syncs().length).toBeGreaterThan(0));
    await waitFor(() => expect(observers.length).toBe(1));
    expect(observers[0].targets.map((t) => (t as HTMLElement).dataset.testid)).toEqual([
      "browser-panel",
      "browser-page-area",
    ]);
    rects["browser-page-area"] = { x: 10, y: 81, width: 500, height: 300 };
    act(() => observers[0].cb());
    await waitFor(() => expect(syncs()).toContainEqual({ x: 10, y: 81, width: 500, height: 300 }));
    rects["browser-page-area"] = { x: 10, y: 81, width: 20, height: 700 };
    act(() => void window.dispatchEvent(new Event("resize")));
    await waitFor(() => expect(syncs()).toContainEqual({ x: 10, y: 81, width: 100, height: 700 }));
  });

  it("uses the element list's target width at once when it collapses or expands", async () => {
    mock.handle("browser_is_linux", () => false);
    Object.defineProperty(navigator, "userAgent", { configurable: true, value: "Mozilla/5.0 (Windows NT 10.0)" });
    try {
      render(<BrowserPanel />);
      await waitFor(() => expect(syncs()).toContainEqual({ x: 10, y: 81, width: 760, height: 559 }));
      fireEvent.click(screen.getByTestId("browser-expand"));
      await waitFor(() => expect(syncs().at(-1)).toEqual({ x: 10, y: 81, width: 512, height: 559 }));
      fireEvent.click(screen.getByTestId("browser-collapse"));
      await waitFor(() => expect(syncs().at(-1)).toEqual({ x: 10, y: 81, width: 760, height: 559 }));
    } finally {
      delete (navigator as unknown as Record<string, unknown>).userAgent;
    }
  });

  it("opens the typed address on Enter and ignores an address of spaces", async () => {
    render(<BrowserPanel />);
    const input = screen.getByTestId("browser-url-input");
    await waitFor(() => expect(screen.getByTestId("browser-go")).toHaveProperty("disabled", false));
    fireEvent.change(input, { target: { value: "   " } });
    fireEvent.keyDown(input, { key: "Enter" });
    fireEvent.click(screen.getByTestId("browser-go"));
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(mock.commands()).not.toContain("browser_open");
    fireEvent.change(input, { target: { value: " 127.0.0.1:8080/第二?a=<b> " } });
    // The Enter that confirms an input method's composition does not go yet.
    fireEvent.keyDown(input, { key: "Enter", isComposing: true });
    fireEvent.keyDown(input, { key: "Enter", keyCode: 229 });
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(mock.commands()).not.toContain("browser_open");
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(mock.argsOf("browser_open")).toEqual([{ url: " 127.0.0.1:8080/第二?a=<b> " }]));
  });

  it.each([
    ["typed address", (url: string) => {
      const input = screen.getByTestId("browser-url-input");
      fireEvent.change(input, { target: { value: url } });
      fireEvent.keyDown(input, { key: "Enter" });
    }],
    ["address handed over", (url: string) => act(() => useAppStore.getState().setPendingBrowserUrl(url))],
  ])("shows a failed open's error over the page area, until an open succeeds (%s)", async (_route, open) => {
    const missing = "file:///tmp/x/report.html";
    mock.handle("browser_open", ({ url }) => {
      if (url === missing) throw "File URL does not point to a file: /tmp/x/report.html";
      return null;
    });
    render(<BrowserPanel />);
    await waitFor(() => expect(screen.getByTestId("browser-go")).toHaveProperty("disabled", false));
    await act(async () => open(missing));
    await waitFor(() =>
      expect(screen.getByTestId("browser-error").textContent).toBe("File URL does not point to a file: /tmp/x/report.html"),
    );
    // Above the page area, which the view covers, not inside it.
    expect(screen.getByTestId("browser-page-area").contains(screen.getByTestId("browser-error"))).toBe(false);
    await act(async () => open("https://example.org/"));
    await waitFor(() => expect(screen.queryByTestId("browser-error")).toBeNull());
  });

  it("lists the snapshot's elements and clicks the chosen one", async () => {
    render(<BrowserPanel />);
    await waitFor(() => expect(screen.getByTestId("browser-snapshot")).toHaveProperty("disabled", false));
    fireEvent.click(screen.getByTestId("browser-snapshot"));
    await waitFor(() => expect(screen.getByTestId("browser-elements-title").textContent).toBe("Interactive Elements (2)"));
    expect(useAppStore.getState().panelCollapsed).toBe(false);
    expect(screen.getByTestId("browser-element-e1").textContent).toBe("@e1 aGo to second");
    expect(screen.getByTestId("browser-element-e2").textContent).toBe("@e2 input [password]");
    fireEvent.click(screen.getByTestId("browser-element-e2"));
    await waitFor(() => expect(mock.argsOf("browser_click")).toEqual([{ refElem: "e2" }]));
    fireEvent.click(screen.getByTestId("browser-back"));
    await waitFor(() => expect(mock.commands()).toContain("browser_back"));
  });

  it("opens an address handed over by another view once the view exists", async () => {
    initialised = false;
    // One timer for both, so none is left to flip the next test's view.
    mock.handle(
      "browser_init_at",
      () =>
        new Promise((r) =>
          setTimeout(() => {
            initialised = true;
            r(undefined);
          }, 250),
        ),
    );
    useAppStore.setState({ pendingBrowserUrl: "https://example.org/x" });
    render(<BrowserPanel />);
    await waitFor(() => expect(mock.argsOf("browser_open")).toEqual([{ url: "https://example.org/x" }]), {
      timeout: 3000,
    });
    await waitFor(() => expect(useAppStore.getState().pendingBrowserUrl).toBeNull());
    expect((screen.getByTestId("browser-url-input") as HTMLInputElement).value).toBe("https://example.org/x");
  });

  it("is hidden when its tab leaves and shown when it comes back", async () => {
    render(<Workspace views={{ tabs: { browser: () => <BrowserPanel /> } }} />);
    const surface = () => mock.commands().filter((c) => c === "browser_show" || c === "browser_hide");
    await waitFor(() => expect(surface().at(-1)).toBe("browser_show"));
    await waitFor(() => expect(syncs().length).toBeGreaterThan(0));
    fireEvent.click(screen.getByTestId("workspace-tab-skills"));
    await waitFor(() => expect(surface().at(-1)).toBe("browser_hide"));
    expect(screen.queryByTestId("browser-panel")).toBeNull();
    const before = syncs().length;
    fireEvent.click(screen.getByTestId("workspace-tab-browser"));
    await waitFor(() => expect(surface().at(-1)).toBe("browser_show"));
    // The panel is created anew and places the view again.
    await waitFor(() => expect(syncs().length).toBeGreaterThan(before));
  });
});

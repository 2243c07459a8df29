import { beforeEach, describe, expect, it, vi } from "vitest";
import { Terminal } from "@xterm/xterm";
import { act, fireEvent, render, waitFor } from "@testing-library/react";
import { installNativeMock, type NativeMock } from "../native/mock";
import { createAppStore } from "../store/appStore";
import { createShortcutHandler } from "../app/shortcuts";
import { i18n } from "../texts/i18n";
import { TerminalPanel } from "./TerminalPanel";
import { swapDescriptor } from "../test/globalState";

// The native side's sessions: each keeps its output; positions count bytes
// (the texts here are ASCII, so characters).
function nativeShell() {
  const sessions = new Map<number, { output: string; alive: boolean }>();
  let current = 1;
  sessions.set(1, { output: "gen1$ ", alive: true });
  const live = () => {
    if (!sessions.get(current)!.alive) {
      current += 1;
      sessions.set(current, { output: `gen${current}$ `, alive: true });
    }
    return current;
  };
  const typed: Array<[number, string]> = [];
  const mock = installNativeMock({
    shell_subscribe_output: () => live(),
    shell_output_snapshot: (args) => {
      // A read by position reads the current session even after it ended.
      const g = typeof args.offset === "number" ? current : live();
      const out = sessions.get(g)!.output;
      if (typeof args.offset !== "number") return { generation: g, output: out };
      const from = Math.min(args.offset, out.length);
      return { generation: g, output: out.slice(from), start: from, end: out.length, total: out.length };
    },
    shell_input: (args) => {
      const s = sessions.get(current)!;
      if (!s.alive) throw "Failed to send input command: channel closed";
      typed.push([current, String(args.input)]);
      s.output += String(args.input);
      return null;
    },
    shell_resize: () => null,
  });
  return { mock, sessions, typed, current: () => current, live };
}

const wait = (ms: number) =>
  act(async () => {
    await new Promise((r) => setTimeout(r, ms));
  });

function snapshots(mock: NativeMock) {
  return mock.argsOf("shell_output_snapshot");
}

// The widget lives in the area's shadow root.
const widgetInput = (area: HTMLElement) => area.shadowRoot!.querySelector("textarea")!;
// The element holding the focus, inside shadow roots too (the page sees their host).
function focused(): Element | null {
  let at = document.activeElement;
  while (at?.shadowRoot?.activeElement) at = at.shadowRoot.activeElement;
  return at;
}

let shell: ReturnType<typeof nativeShell>;
beforeEach(() => {
  // jsdom lays nothing out: the panel counts as shown when it has a size.
  swapDescriptor(HTMLElement.prototype, "clientWidth", { get: () => 800 });
  swapDescriptor(HTMLElement.prototype, "clientHeight", { get: () => 400 });
  shell = nativeShell();
});

describe("terminal panel in Linux mode", () => {
  it("reads the output only when told there is more, and only what is new", async () => {
    render(<TerminalPanel store={createAppStore()} linuxMode />);
    await waitFor(() => expect(snapshots(shell.mock)).toEqual([{ offset: 0 }]), { timeout: 30000 });
    expect(shell.mock.argsOf("shell_subscribe_output")).toEqual([{ replayInitial: true, streamOutput: false }]);
    // Nothing new: nothing asked, however long the panel sits there.
    await wait(700);
    expect(snapshots(shell.mock).length).toBe(1);
    shell.sessions.get(1)!.output += "hello\r\n";
    act(() => shell.mock.emit("shell_output_stream", { generation: 1, output: "" }));
    await waitFor(() => expect(snapshots(shell.mock)).toEqual([{ offset: 0 }, { offset: 6 }]), { timeout: 30000 });
  });

  it("shows an error after the output that came before it", async () => {
    const store = createAppStore();
    const { unmount } = render(<TerminalPanel store={store} linuxMode />);
    await wait(50);
    shell.sessions.get(1)!.output += "exit\r\n";
    act(() => shell.mock.emit("shell_error", { generation: 1, message: "PTY reader disconnected" }));
    await wait(50);
    unmount();
    const shown = store.getState().terminalBuffer.join("");
    expect(shown.indexOf("exit")).toBeGreaterThan(0);
    expect(shown.indexOf("exit")).toBeLessThan(shown.indexOf("PTY reader disconnected"));
  });

  it("gives the widget a flood in small pieces, whole and in order", async () => {
    const writes = vi.spyOn(Terminal.prototype, "write");
    try {
      render(<TerminalPanel store={createAppStore()} linuxMode />);
      await wait(50);
      const flood = "y\r\n".repeat(3000) + "TAIL\r\n";
      const from = writes.mock.calls.length;
      shell.sessions.get(1)!.output += flood;
      act(() => shell.mock.emit("shell_output_stream", { generation: 1, output: "" }));
      const pieces = () => writes.mock.calls.slice(from).map((c) => String(c[0]));
      await waitFor(() => expect(pieces().join("")).toBe(flood), { timeout: 5000, interval: 20 });
      // The widget parses a piece in one go: a long one holds the page.
      expect(Math.max(...pieces().map((p) => p.length))).toBeLessThanOrEqual(1024);
    } finally {
      writes.mockRestore();
    }
  });

  it("follows the new shell after an exit, so typing goes where the user sees it", async () => {
    const store = createAppStore();
    const { unmount } = render(<TerminalPanel store={store} linuxMode />);
    await wait(50);
    shell.sessions.get(1)!.output += "exit\r\nlast words\r\n";
    shell.sessions.get(1)!.alive = false;
    act(() => shell.mock.emit("shell_exit", { generation: 1, code: -1 }));
    await waitFor(() => expect(snapshots(shell.mock).length).toBe(3), { timeout: 30000 });
    expect(shell.mock.argsOf("shell_subscribe_output").length).toBe(2);
    expect(shell.current()).toBe(2);
    // The ended shell's last output was read first, then the new session's
    // from its start.
    expect(snapshots(shell.mock).slice(1)).toEqual([{ offset: 6 }, { offset: 0 }]);
    const read = shell.mock.calls.filter((c) => c.cmd === "shell_output_snapshot").length;
    // A newer session started elsewhere (the agent's tool) is followed too.
    shell.sessions.get(2)!.alive = false;
    shell.live();
    act(() => shell.mock.emit("shell_output_stream", { generation: 2, output: "" }));
    await waitFor(
      () => {
        expect(shell.current()).toBe(3);
        expect(snapshots(shell.mock).length).toBeGreaterThan(read);
        expect(snapshots(shell.mock).at(-1)).toEqual({ offset: 0 });
      },
      { timeout: 30000 },
    );
    expect(shell.mock.argsOf("shell_subscribe_output").length).toBe(3);
    expect(snapshots(shell.mock).length).toBeGreaterThan(read);
    expect(snapshots(shell.mock).at(-1)).toEqual({ offset: 0 });
    unmount();
    const shown = store.getState().terminalBuffer.join("");
    expect(shown.indexOf("last words")).toBeLessThan(shown.indexOf("Shell exited with code: -1"));
    expect(shown.indexOf("Shell exited with code: -1")).toBeLessThan(shown.indexOf("gen2$ "));
  });
});

describe("terminal panel answers", () => {
  it("sends the widget's answers to queries in the output as answers, the user's keys as keys", async () => {
    const { getByTestId } = render(<TerminalPanel store={createAppStore()} linuxMode />);
    await wait(50);
    // The cursor's place, the terminal's kind, a mode's state.
    shell.sessions.get(1)!.output += "\x1b[6nasked\x1b[c\x1b[?25$p\r\n";
    act(() => shell.mock.emit("shell_output_stream", { generation: 1, output: "" }));
    const inputs = () => shell.mock.argsOf("shell_input");
    await waitFor(() => expect(inputs().length).toBeGreaterThanOrEqual(1), { timeout: 5000, interval: 20 });
    fireEvent.keyDown(getByTestId("terminal-area"), { key: "l" });
    await waitFor(() => expect(inputs().at(-1)).toEqual({ input: "l" }), { timeout: 5000, interval: 20 });
    const answers = inputs().filter((a) => a.reply === true).map((a) => String(a.input));
    expect(answers.join("")).toMatch(/^\x1b\[\d+;\d+R\x1b\[\?[\d;]+c\x1b\[\?25;\d\$y$/);
    expect(inputs().filter((a) => a.reply !== true)).toEqual([{ input: "l" }]);
  });

  it("answers no query in output drawn again: read from the session's start at a page's load, or the record of a panel made anew", async () => {
    const inputs = () => shell.mock.argsOf("shell_input");
    const store = createAppStore();
    shell.sessions.get(1)!.output += "old\x1b[6n\x1b[c\r\n";
    const first = render(<TerminalPanel store={store} linuxMode />);
    await waitFor(() => expect(snapshots(shell.mock).some((a) => a.offset === 0)).toBe(true), { timeout: 5000, interval: 20 });
    await wait(300);
    expect(inputs()).toEqual([]);
    // Asked now: answered.
    shell.sessions.get(1)!.output += "new\x1b[6n";
    act(() => shell.mock.emit("shell_output_stream", { generation: 1, output: "" }));
    await waitFor(() => expect(inputs().length).toBe(1), { timeout: 5000, interval: 20 });
    expect(inputs()[0]).toMatchObject({ reply: true });
    first.unmount();
    render(<TerminalPanel store={store} linuxMode />);
    await wait(300);
    expect(inputs().length).toBe(1);
  });

  it("sends the focus reports a program asked for as answers: the one at once, and each on a focus change", async () => {
    const { getByTestId } = render(<TerminalPanel store={createAppStore()} linuxMode />);
    await wait(50);
    const inputs = () => shell.mock.argsOf("shell_input");
    shell.sessions.get(1)!.output += "\x1b[?1004h";
    act(() => shell.mock.emit("shell_output_stream", { generation: 1, output: "" }));
    await waitFor(() => expect(inputs().length).toBe(1), { timeout: 5000, interval: 20 });
    const input = widgetInput(getByTestId("terminal-area"));
    act(() => input.blur());
    act(() => input.focus());
    fireEvent.keyDown(getByTestId("terminal-area"), { key: "l" });
    await waitFor(() => expect(inputs().at(-1)).toEqual({ input: "l" }), { timeout: 5000, interval: 20 });
    const reports = inputs().slice(0, -1);
    expect(reports.map((a) => a.input).join("")).toMatch(/^\x1b\[[IO]\x1b\[O\x1b\[I$/);
    expect(reports.every((a) => a.reply === true)).toBe(true);
  });
});

describe("terminal panel after exits in quick succession", () => {
  const settles = { timeout: 5000, interval: 20 };
  const exitShown = async (g: number) => {
    shell.sessions.get(g)!.alive = false;
    act(() => shell.mock.emit("shell_exit", { generation: g, code: -1 }));
    await wait(50);
  };

  it("sends keys typed after a second exit to a live shell the tab follows", async () => {
    const { getByTestId } = render(<TerminalPanel store={createAppStore()} linuxMode />);
    await wait(50);
    await exitShown(1);
    expect(shell.current()).toBe(2);
    // A second exit this soon is not followed by itself...
    await exitShown(2);
    expect(shell.mock.argsOf("shell_subscribe_output").length).toBe(2);
    expect(getByTestId("terminal-status").dataset.state).toBe("terminated");
    // ...but what the user types goes to a shell the tab shows.
    fireEvent.keyDown(getByTestId("terminal-area"), { key: "l" });
    fireEvent.keyDown(getByTestId("terminal-area"), { key: "s" });
    await waitFor(() => expect(shell.typed.map(([, k]) => k).join("")).toBe("ls"), settles);
    expect(shell.typed.every(([g]) => g === 3)).toBe(true);
    expect(shell.mock.argsOf("shell_subscribe_output").length).toBe(3);
    expect(getByTestId("terminal-status").dataset.state).toBe("idle");
  });

  it("follows the shell that an agent's command started after the shown one ended", async () => {
    render(<TerminalPanel store={createAppStore()} linuxMode />);
    await wait(50);
    await exitShown(1);
    await exitShown(2);
    expect(shell.mock.argsOf("shell_subscribe_output").length).toBe(2);
    // The agent's tool started the next shell and ran a command in it.
    shell.live();
    shell.sessions.get(3)!.output += "echo agent\r\nagent\r\ngen3$ ";
    act(() => shell.mock.emit("shell_output", { command: "echo agent", output: "agent", exit_code: 0 }));
    await waitFor(() => expect(shell.mock.argsOf("shell_subscribe_output").length).toBe(3), settles);
    await waitFor(() => expect(snapshots(shell.mock).at(-1)).toEqual({ offset: 0 }), settles);
  });
});

describe("terminal panel style", () => {
  it("keeps the widget's style sheets in the area's shadow root, so its resizes and theme changes leave the page's own", async () => {
    const opened = vi.spyOn(Terminal.prototype, "open");
    const store = createAppStore();
    const { getByTestId } = render(<TerminalPanel store={store} linuxMode />);
    const area = getByTestId("terminal-area");
    const widget = opened.mock.contexts[0] as Terminal;
    // The style elements of the document's own tree (not those of shadow roots) and their texts.
    const pageSheets = () => [...document.querySelectorAll("style")].map((style) => [style, style.textContent]);
    const before = pageSheets();
    // The widget rewrites its size sheet at each size change, its colour sheets at a theme
    // change: a sheet changed in the document restyles the whole page.
    act(() => widget.resize(97, 31));
    shell.mock.handle("set_ui_theme", () => null);
    await act(() => store.getState().setTheme(store.getState().theme === "dark" ? "light" : "dark"));
    expect(pageSheets()).toEqual(before);
    const own = [...area.shadowRoot!.querySelectorAll("style")].map((s) => s.textContent ?? "");
    expect(own.some((text) => text.includes(".xterm-rows span"))).toBe(true);
    expect(widget.element && area.shadowRoot!.contains(widget.element)).toBe(true);
  });
});

describe("terminal panel cursor", () => {
  it("blinks for a while after a keystroke, then stays lit", async () => {
    const { getByTestId } = render(<TerminalPanel store={createAppStore()} linuxMode cursorBlinkMs={150} />);
    const area = getByTestId("terminal-area");
    // Waits for the blink's end rather than sleeping a fixed time: a loaded
    // machine may run the timer late, never early.
    const settles = { timeout: 5000, interval: 20 };
    // The blink is the area's own: the widget's style sheets are neither rewritten nor
    // replaced for it (a sheet changed at run time restyles the whole page).
    const sheets = () => [...document.styleSheets].map((sheet) => [sheet, sheet.ownerNode?.textContent]);
    const before = sheets();
    expect(area.dataset.cursorBlink).toBe("true");
    await waitFor(() => expect(area.dataset.cursorBlink).toBe("false"), settles);
    fireEvent.keyDown(area, { key: "a" });
    expect(area.dataset.cursorBlink).toBe("true");
    await waitFor(() => expect(shell.typed.at(-1)).toEqual([1, "a"]), settles);
    await waitFor(() => expect(area.dataset.cursorBlink).toBe("false"), settles);
    expect(sheets()).toEqual(before);
  });

  it("idling changes nothing in the hidden input: its text and caret stay as they were", async () => {
    const { getByTestId } = render(<TerminalPanel store={createAppStore()} linuxMode cursorBlinkMs={150} />);
    const area = getByTestId("terminal-area");
    const input = widgetInput(area);
    const settles = { timeout: 5000, interval: 20 };
    act(() => input.focus());
    const before = [input.value, input.selectionStart, input.selectionEnd];
    await waitFor(() => expect(area.dataset.cursorBlink).toBe("false"), settles);
    // A selection made here would become the system's primary selection.
    expect([input.value, input.selectionStart, input.selectionEnd]).toEqual(before);
    expect(input.selectionStart).toBe(input.selectionEnd);
    fireEvent.keyDown(input, { key: "b", keyCode: 66 });
    await waitFor(() => expect(shell.typed.at(-1)).toEqual([1, "b"]), settles);
  });
});

describe("terminal panel focus", () => {
  it("takes the keyboard when made and once connected, never from a field the user types in", async () => {
    // Where the focus is when the panel is made, where it goes while the
    // shell connects, and who holds it after.
    const cases = [
      { before: "chat", during: null, after: "chat" },
      { before: null, during: "chat", after: "chat" },
      { before: "tab", during: null, after: "terminal" },
      { before: null, during: null, after: "terminal" },
    ] as const;
    for (const c of cases) {
      shell = nativeShell();
      let connect: () => void = () => {};
      const subscribed = new Promise<void>((r) => (connect = r));
      shell.mock.handle("shell_subscribe_output", async () => {
        await subscribed;
        return shell.live();
      });
      const outside = document.createElement("div");
      outside.innerHTML = '<textarea data-testid="chat"></textarea><button data-testid="tab">Shell</button>';
      document.body.appendChild(outside);
      const held = { chat: outside.querySelector("textarea")!, tab: outside.querySelector("button")! };
      if (c.before) held[c.before].focus();
      const { getByTestId, unmount } = render(<TerminalPanel store={createAppStore()} linuxMode />);
      const input = widgetInput(getByTestId("terminal-area"));
      await waitFor(() => expect(shell.mock.commands()).toContain("shell_subscribe_output"));
      // The user clicks into the chat and types while the shell connects.
      if (c.during) act(() => held[c.during].focus());
      act(() => connect());
      await waitFor(() => expect(snapshots(shell.mock).length).toBeGreaterThan(0), { timeout: 30000 });
      await wait(50);
      expect(focused()).toBe(c.after === "chat" ? held.chat : input);
      unmount();
      outside.remove();
    }
  });
});

describe("terminal panel paste", () => {
  const paste = (target: Element, text: string | null) => {
    // (as the engine's: it reaches the area from the widget's input in the shadow root)
    const e = new Event("paste", { bubbles: true, cancelable: true, composed: true }) as ClipboardEvent;
    Object.defineProperty(e, "clipboardData", {
      value: text === null ? null : { getData: (type: string) => (type === "text/plain" ? text : "") },
    });
    target.dispatchEvent(e);
    return e;
  };

  it("a middle click sends the primary selection the engine pastes, not the clipboard; Ctrl+V the clipboard", async () => {
    shell.mock.handle("plugin:clipboard-manager|read_text", () => "CLIPBOARD");
    const { getByTestId } = render(<TerminalPanel store={createAppStore()} linuxMode />);
    const area = getByTestId("terminal-area");
    const input = widgetInput(area);
    const settles = { timeout: 5000, interval: 20 };
    await waitFor(() => expect(shell.mock.argsOf("shell_subscribe_output").length).toBe(1), settles);
    fireEvent.mouseDown(input, { button: 1 });
    // The engine's paste of the primary selection: the event (whose data is the clipboard's), then the text put in.
    expect(paste(input, "CLIPBOARD").defaultPrevented).toBe(false);
    input.value = "PRIMARY";
    fireEvent.input(input, { inputType: "insertFromPaste" });
    await waitFor(() => expect(shell.typed.at(-1)).toEqual([1, "PRIMARY"]), settles);
    expect(input.value).toBe("");
    fireEvent.keyDown(input, { key: "v", ctrlKey: true });
    expect(paste(input, null).defaultPrevented).toBe(true);
    await waitFor(() => expect(shell.typed.at(-1)).toEqual([1, "CLIPBOARD"]), settles);
    expect(shell.typed.map(([, text]) => text).filter((t) => t === "PRIMARY" || t === "CLIPBOARD")).toEqual([
      "PRIMARY",
      "CLIPBOARD",
    ]);
  });

  it("a paste is marked as one while the shell's line editor asks for that, so its tabs and lines stay text", async () => {
    const pasted = "printf '%s' 'a\tb'\necho second";
    const settles = { timeout: 5000, interval: 20 };
    for (const c of [
      // The line editor turns the mode on as it starts reading a line.
      { mode: "\x1b[?2004h", sent: "\x1b[200~printf '%s' 'a\tb'\recho second\x1b[201~" },
      { mode: "", sent: "printf '%s' 'a\tb'\recho second" },
    ]) {
      shell = nativeShell();
      shell.mock.handle("plugin:clipboard-manager|read_text", () => pasted);
      shell.sessions.get(1)!.output = c.mode + "gen1$ ";
      const { getByTestId, unmount } = render(<TerminalPanel store={createAppStore()} linuxMode />);
      const input = widgetInput(getByTestId("terminal-area"));
      await waitFor(() => expect(snapshots(shell.mock).length).toBeGreaterThan(0), settles);
      await wait(300);
      // A middle click's paste of the primary selection, then Ctrl+V's of the clipboard.
      fireEvent.mouseDown(input, { button: 1 });
      paste(input, "CLIPBOARD");
      input.value = pasted;
      fireEvent.input(input, { inputType: "insertFromPaste" });
      await waitFor(() => expect(shell.typed.at(-1)).toEqual([1, c.sent]), settles);
      fireEvent.keyDown(input, { key: "v", ctrlKey: true });
      paste(input, null);
      await waitFor(() => expect(shell.typed.length).toBe(2), settles);
      expect(shell.typed.at(-1)).toEqual([1, c.sent]);
      unmount();
    }
  });
});

describe("terminal panel and the keyboard", () => {
  const settles = { timeout: 5000, interval: 20 };
  // The panel between two controls of the page, as in the window.
  // (A kept but hidden panel after it is skipped.)
  const page = () =>
    render(
      <div>
        <button data-testid="before">before</button>
        <TerminalPanel store={createAppStore()} linuxMode />
        <div style={{ display: "none" }}>
          <button data-testid="hidden">hidden</button>
        </div>
        <button data-testid="after">after</button>
      </div>,
    );

  it("keeps Tab and Shift+Tab for the shell, and Ctrl+Tab / Ctrl+Shift+Tab leave it from the widget and from the area", async () => {
    const { getByTestId } = page();
    const area = getByTestId("terminal-area");
    const input = widgetInput(area);
    await waitFor(() => expect(shell.mock.argsOf("shell_subscribe_output").length).toBe(1), settles);
    act(() => input.focus());
    // Completion: Tab goes to the shell and the focus stays.
    fireEvent.keyDown(input, { key: "Tab", code: "Tab", keyCode: 9 });
    await waitFor(() => expect(shell.typed.at(-1)).toEqual([1, "\t"]), settles);
    expect(focused()).toBe(input);
    fireEvent.keyDown(input, { key: "Tab", code: "Tab", keyCode: 9, shiftKey: true });
    await waitFor(() => expect(shell.typed.at(-1)).toEqual([1, "\x1b[Z"]), settles);
    expect(focused()).toBe(input);
    const typed = shell.typed.length;
    // Each way out, as the engine names it (Shift+Tab's key is "Unidentified" in WebKitGTK).
    const ways: Array<[Element, Record<string, unknown>, string]> = [
      [input, { key: "Tab", code: "Tab", keyCode: 9, ctrlKey: true }, "after"],
      [input, { key: "Tab", code: "Tab", keyCode: 9, ctrlKey: true, shiftKey: true }, "terminal-reset"],
      [input, { key: "Unidentified", code: "Tab", keyCode: 9, ctrlKey: true, shiftKey: true }, "terminal-reset"],
      [area, { key: "Tab", code: "Tab", keyCode: 9, ctrlKey: true }, "after"],
      [area, { key: "Unidentified", code: "Tab", keyCode: 9, ctrlKey: true, shiftKey: true }, "terminal-reset"],
    ];
    for (const [from, key, to] of ways) {
      act(() => (from as HTMLElement).focus());
      const e = fireEvent.keyDown(from, key);
      expect(e).toBe(false); // the engine's own Ctrl+Tab does nothing more
      expect(focused()).toBe(getByTestId(to));
    }
    await wait(50);
    expect(shell.typed.length).toBe(typed);
    // Plain Tab on the area (the widget not focused) still goes to the shell.
    act(() => area.focus());
    fireEvent.keyDown(area, { key: "Tab", code: "Tab", keyCode: 9 });
    await waitFor(() => expect(shell.typed.at(-1)).toEqual([1, "\t"]), settles);
    expect(focused()).toBe(area);
  });

  it("goes round the page's ends and tells screen readers the keys", async () => {
    const { getByTestId } = render(<TerminalPanel store={createAppStore()} linuxMode />);
    const area = getByTestId("terminal-area");
    const input = widgetInput(area);
    await waitFor(() => expect(getByTestId("terminal-clear").hasAttribute("disabled")).toBe(false), settles);
    // Nothing after the terminal: Ctrl+Tab goes to the page's first control.
    act(() => input.focus());
    fireEvent.keyDown(input, { key: "Tab", code: "Tab", ctrlKey: true });
    expect(focused()).toBe(getByTestId("terminal-clear"));
    const hint = getByTestId("terminal-leave-hint");
    expect(hint.textContent).toBe("Ctrl+Tab leaves the terminal, Ctrl+Shift+Tab goes back");
    expect(input.getAttribute("aria-description")).toBe(hint.textContent);
    expect(area.getAttribute("aria-describedby")).toBe(hint.id);
    // (and in the interface's language when it changes)
    try {
      await act(() => i18n.changeLanguage("zh"));
      expect(hint.textContent).not.toContain("Ctrl+Tab leaves");
      expect(input.getAttribute("aria-description")).toBe(hint.textContent);
    } finally {
      await act(() => i18n.changeLanguage("en"));
    }
  });

  it("keeps Escape, Ctrl+M and F1 for the program in the terminal while an answer runs; Escape outside it still stops the run", async () => {
    const store = createAppStore();
    shell.mock.handle("stop_streaming", () => null);
    const { getByTestId } = render(
      <div>
        <button data-testid="before">before</button>
        <TerminalPanel store={store} linuxMode />
      </div>,
    );
    // The window-wide keys, heard first, as the App root installs them.
    const handler = createShortcutHandler(store);
    const listener = (e: KeyboardEvent) => void handler(e);
    window.addEventListener("keydown", listener, true);
    try {
      const area = getByTestId("terminal-area");
      const input = widgetInput(area);
      await waitFor(() => expect(shell.mock.argsOf("shell_subscribe_output").length).toBe(1), settles);
      act(() => store.getState().setIsStreaming(true));
      // vim's Escape, from the widget's input and from the area around it.
      for (const from of [input, area]) {
        act(() => (from as HTMLElement).focus());
        const before = shell.typed.length;
        fireEvent.keyDown(from, { key: "Escape", code: "Escape", keyCode: 27 });
        await waitFor(() => expect(shell.typed.slice(before)).toEqual([[1, "\x1b"]]), settles);
      }
      // Ctrl+M is Return to the shell; F1 is a program's own key.
      act(() => input.focus());
      fireEvent.keyDown(input, { key: "m", code: "KeyM", keyCode: 77, ctrlKey: true });
      await waitFor(() => expect(shell.typed.at(-1)).toEqual([1, "\r"]), settles);
      fireEvent.keyDown(input, { key: "F1", code: "F1", keyCode: 112 });
      await waitFor(() => expect(shell.typed.at(-1)).toEqual([1, "\x1bOP"]), settles);
      await wait(50);
      expect(shell.mock.commands()).not.toContain("stop_streaming");
      expect(store.getState().isStreaming).toBe(true);
      expect(store.getState().showModelSelector).toBe(false);
      expect(store.getState().showHelp).toBe(false);
      expect(focused()).toBe(input);
      // Escape on a control beside the terminal stops the run.
      const typed = shell.typed.length;
      act(() => getByTestId("before").focus());
      fireEvent.keyDown(getByTestId("before"), { key: "Escape", code: "Escape", keyCode: 27 });
      await waitFor(() => expect(store.getState().isStreaming).toBe(false), settles);
      expect(shell.mock.commands()).toContain("stop_streaming");
      expect(shell.typed.length).toBe(typed);
    } finally {
      window.removeEventListener("keydown", listener, true);
    }
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installNativeMock, type NativeMock } from "../native/mock";
import { subscribeNativeEvents } from "../native/subscribe";
import { useAppStore } from "../store/appStore";
import type { ChatMessage } from "../store/types";
import { i18n } from "../texts/i18n";
import { ChatView } from "./ChatView";
import { attachFiles, isRefusal, LONG_PASTE_CHARS, MAX_IMAGE_BYTES } from "./ChatInput";
import { failureText } from "./failure";
import { frameBudget, FRAME_BUDGET_MS, renderStats } from "./markdown";
import { toolResultText } from "./MessageItem";
import { pieceInsert } from "./MarkdownBody";
import { laidOutHeight, laidOutPage } from "../test/laidOutPage";
import { swapProperty } from "../test/globalState";
import { createChatStream, type FrameScheduler } from "./stream";
import { convertRestoredMessages } from "../app/restore";

const pristine = useAppStore.getState();
let mock: NativeMock;

beforeEach(async () => {
  useAppStore.setState(pristine, true);
  // Whole frames: the render budget has its own tests.
  frameBudget.ms = Infinity;
  await i18n.changeLanguage("en");
  for (const m of ["log", "debug", "error"] as const) vi.spyOn(console, m).mockImplementation(() => {});
  mock = installNativeMock({ send_gui_message: () => null, stop_streaming: () => null });
});

afterEach(() => {
  frameBudget.ms = FRAME_BUDGET_MS;
});

const s = () => useAppStore.getState();
let seq = 0;
function record(fields: Partial<ChatMessage> & Pick<ChatMessage, "type">): ChatMessage {
  return { id: `r-${++seq}`, content: "", timestamp: new Date(), ...fields };
}
const logs = () => s().logs.map((l) => `${l.level}:${l.message}`);
const field = () => screen.getByRole("textbox") as HTMLTextAreaElement;


// The list's scroll box, of the given heights, scrolled where `top` says.
function scrollBox(height: number, client: number, top: () => number): HTMLElement {
  const box = screen.getByTestId("chat-scroll");
  Object.defineProperty(box, "scrollHeight", { configurable: true, get: () => height });
  Object.defineProperty(box, "clientHeight", { configurable: true, get: () => client });
  Object.defineProperty(box, "scrollTop", { configurable: true, get: top });
  return box;
}
describe("message list", () => {
  it("shows the empty state, and an empty padded list for records of unknown kinds", () => {
    const { unmount } = render(<ChatView />);
    expect(screen.getByText("No messages yet")).toBeTruthy();
    expect(screen.getByText("Start a conversation by typing a message below")).toBeTruthy();
    unmount();
    s().setMessages([record({ type: "other" as ChatMessage["type"], content: "x" })]);
    render(<ChatView />);
    expect(screen.queryByTestId("chat-empty")).toBeNull();
    expect(screen.getByTestId("chat-messages").querySelectorAll("[data-testid^=message-]")).toHaveLength(0);
  });

  it("draws user, Feishu, assistant and system records by kind", () => {
    s().setMessages([
      record({ type: "user", content: "**hi** ![x](https://e.org/x.png)" }),
      record({ type: "user", content: "from chat", source: "feishu" }),
      record({ type: "assistant", content: "# Title\n\n![x](https://e.org/x.png)" }),
      record({ type: "system", content: "Compacting **context**..." }),
    ]);
    render(<ChatView />);
    const [user, feishu] = screen.getAllByTestId("message-user");
    expect(user.textContent).toContain("You");
    expect(user.querySelector("strong")?.textContent).toBe("hi");
    expect(user.querySelector("img")).toBeNull();
    expect(feishu.textContent).toContain("飞书");
    const assistant = screen.getByTestId("message-assistant");
    expect(assistant.querySelector("h1")?.textContent).toBe("Title");
    expect(assistant.querySelector("img")?.getAttribute("src")).toBe("https://e.org/x.png");
    expect(screen.getByTestId("message-system").textContent).toBe("Compacting **context**...");
  });

  it("the user's message reads exactly as typed; the assistant's raw HTML is still cleaned", () => {
    const typed = "Use the <div> element, compare a<b and b>a & x &amp; y <script>z</script> ${HOME}";
    s().setMessages([
      record({ type: "user", content: typed }),
      record({ type: "assistant", content: "Use the <div>block</div> <b>b</b><script>z</script>" }),
    ]);
    render(<ChatView />);
    const user = screen.getByTestId("message-user").querySelector("[data-testid=markdown-body]");
    expect(user?.textContent?.trim()).toBe(typed);
    expect(user?.querySelectorAll("p *")).toHaveLength(0);
    const assistant = screen.getByTestId("message-assistant").querySelector("[data-testid=markdown-body]");
    expect(assistant?.textContent).not.toContain("<");
    expect(assistant?.querySelector("script, b")).toBeNull();
  });

  it("an assistant record shows Thinking with a cursor until text arrives", () => {
    s().setMessages([record({ id: "a", type: "assistant", isStreaming: true })]);
    render(<ChatView />);
    expect(screen.getByText("Thinking...")).toBeTruthy();
    expect(screen.getByTestId("streaming-cursor")).toBeTruthy();
    act(() => s().updateMessage("a", "Some `code`"));
    expect(screen.queryByTestId("streaming-cursor")).toBeNull();
    expect(screen.getByText("(streaming...)")).toBeTruthy();
    expect(screen.getByTestId("message-assistant").querySelector("code")?.textContent).toBe("code");
  });

  it("a finished turn that held only tool calls shows no Thinking", () => {
    s().setMessages([
      record({ id: "a", type: "assistant", content: "", isStreaming: false }),
      record({ id: "b", type: "tool_call", toolName: "read", toolArgs: { path: "x" } }),
    ]);
    render(<ChatView />);
    expect(screen.queryByText("Thinking...")).toBeNull();
    act(() => s().updateMessageFields("a", { isStreaming: true }));
    expect(screen.getByText("Thinking...")).toBeTruthy();
  });

  it("follows the streaming answer only while the view is at its end", () => {
    const scrolled = vi.fn();
    swapProperty(Element.prototype, "scrollIntoView", scrolled);
    s().setMessages([record({ id: "a", type: "assistant", content: "start", isStreaming: true })]);
    s().setIsStreaming(true);
    render(<ChatView />);
    let top = 1000;
    const box = scrollBox(2000, 1000, () => top);
    fireEvent.scroll(box);
    act(() => s().updateMessage("a", "start, more"));
    expect(scrolled).toHaveBeenCalled();
    // The user scrolls up to read (a wheel): the growing answer leaves the view alone.
    fireEvent.wheel(box);
    top = 300;
    fireEvent.scroll(box);
    scrolled.mockClear();
    act(() => s().updateMessage("a", "start, more, and more"));
    act(() => s().updateMessage("a", "start, more, and more, still"));
    expect(scrolled).not.toHaveBeenCalled();
    // Back at the end, the following resumes.
    top = 990;
    fireEvent.scroll(box);
    act(() => s().updateMessage("a", "start, more, and more, still, end"));
    expect(scrolled).toHaveBeenCalled();
    // The user scrolls up in the frame the next text comes in, before the page tells of the
    // scroll: the list leaves the view where the user took it.
    // (a key pressed with the focus on the page's body, after a click in the list)
    scrolled.mockClear();
    fireEvent.keyDown(document.body, { key: "PageUp" });
    top = 400;
    act(() => s().updateMessage("a", "start, more, and more, still, end, again"));
    expect(scrolled).not.toHaveBeenCalled();
    fireEvent.scroll(box);
    act(() => s().updateMessage("a", "start, more, and more, still, end, again, and on"));
    expect(scrolled).not.toHaveBeenCalled();
  });

  it("keeps the newest text of a streaming answer in view in the frame it comes in, also after its end or the view moved up by itself", () => {
    // The engine's scroll: a smooth one moves the view a step a frame toward where it was
    // asked to go (and starts over when asked again); any other goes there at once.
    let height = 2000;
    let top = 1000;
    let target: number | null = null;
    swapProperty(Element.prototype, "scrollIntoView", function (this: Element, options?: boolean | ScrollIntoViewOptions) {
      if (typeof options === "object" && options.behavior === "smooth") target = height - 1000;
      else top = height - 1000;
    });
    s().setMessages([record({ id: "a", type: "assistant", content: "start", isStreaming: true })]);
    s().setIsStreaming(true);
    render(<ChatView />);
    const box = scrollBox(0, 1000, () => top);
    Object.defineProperty(box, "scrollHeight", { configurable: true, get: () => height });
    fireEvent.scroll(box);
    let text = "start";
    const behind: number[] = [];
    for (let frame = 0; frame < 40; frame++) {
      // A frame: the text grows by a screen and a half. In some, the answer's end is first a
      // little higher (its last piece drawn anew) and grows only after the list followed it;
      // in others the engine moves the view up by itself (what is in sight kept in place as a
      // group it skipped above takes its height) before the answer grows on.
      const shrinks = frame % 7 === 3;
      height += shrinks ? -17 : 1500;
      text += ` more ${frame}`;
      act(() => s().updateMessage("a", text));
      if (target !== null) top = Math.min(target, top + 300);
      behind.push(height - 1000 - top);
      if (shrinks) height += 1517;
      if (frame % 7 === 5) {
        top -= 484;
        height += 1500;
      }
      fireEvent.scroll(box);
    }
    expect(Math.max(...behind)).toBeLessThanOrEqual(48);
  });

  it("brings a view that followed a streamed answer to its end once its finished pieces are drawn over frames, or once its last text came with its end, and leaves a view scrolled up alone", () => {
    // One group held together by raw HTML: a huge piece, put in over frames, takes the place of
    // the streamed pieces once the answer ends, with no change to the messages.
    const saved = { ...pieceInsert };
    Object.assign(pieceInsert, { huge: 1000, nodes: 20, change: 300 });
    const text = "Intro.\n\n<div>\n\n" + Array.from({ length: 60 }, (_, i) => `held ${i} *x*`).join("\n\n");
    const page = laidOutPage();
    // Whether the answer was still drawn at each call.
    const calls: boolean[] = [];
    swapProperty(Element.prototype, "scrollIntoView", () =>
      void calls.push(screen.getByTestId("markdown-body").getAttribute("data-rendering") !== null),
    );
    // A clock that runs a second a frame.
    let clock = 0;
    const now = vi.spyOn(performance, "now").mockImplementation(() => clock);
    try {
      // At the end; scrolled up before the end; moved up by the page while drawn; scrolled up
      // by the user while drawn, with a wheel, or with the scroll bar held pressed for seconds
      // before the thumb moves. Or a short answer whose last text comes in the render that
      // ends it (a busy page), nothing of it left to draw over frames: at the end, or scrolled up.
      for (const mode of ["end", "up", "moved", "scrolled", "held", "last", "last up"] as const) {
        const last = mode.startsWith("last");
        s().setMessages([record({ id: "a", type: "assistant", content: last ? "Start." : text, isStreaming: true })]);
        s().setIsStreaming(true);
        const { unmount } = render(<ChatView />);
        let top = 1000;
        const box = scrollBox(2000, 1000, () => top);
        fireEvent.scroll(box);
        if (mode === "up" || mode === "last up") {
          fireEvent.wheel(box);
          top = 300;
          fireEvent.scroll(box);
        }
        page.layout();
        act(() => {
          if (last) s().updateMessage("a", "Start.\n\n" + Array.from({ length: 30 }, (_, i) => `Line ${i}.`).join("\n\n"));
          s().updateMessageFields("a", { isStreaming: false });
          s().setIsStreaming(false);
        });
        calls.length = 0;
        let frames = 0;
        for (; page.pending() > 0 && frames < 500; frames++) {
          if (frames === 1 && mode === "held") {
            // (the press takes the focus from the field)
            fireEvent.pointerDown(box, { buttons: 1 });
            fireEvent.blur(field());
          }
          if (frames === 3 && mode !== "end" && mode !== "up") {
            if (mode === "scrolled") fireEvent.wheel(box);
            top = 300;
            fireEvent.scroll(box);
          }
          if (frames === 5 && mode === "held") fireEvent.pointerUp(window);
          clock += 1000;
          page.frame();
          // The settling answer grows as the groups that come in sight take their heights.
          if (calls.length === 1) {
            page.width += 1;
            page.layout();
          }
        }
        expect(frames).toBeGreaterThan(5);
        expect(screen.getByTestId("markdown-body").getAttribute("data-rendering")).toBeNull();
        // Nothing moves the view while the answer is drawn; one that followed goes to the end
        // once it is, and is kept there as it settles.
        expect(calls.filter((drawn) => drawn), mode).toEqual([]);
        expect(calls.length, mode).toBe(mode === "end" || mode === "moved" || mode === "last" ? 2 : 0);
        // Once the answer has settled, nothing that changes the list's size moves it.
        calls.length = 0;
        page.width += 100;
        page.layout();
        expect(calls).toEqual([]);
        unmount();
      }
    } finally {
      now.mockRestore();
      page.restore();
      Object.assign(pieceInsert, saved);
    }
  });

  it("keeps a view that does not follow an answer where it is when the answer, let go, is shorter than it was held", () => {
    // Links to a definition at the end show as their text while the answer streams and as
    // links once it is finished, drawn over frames: the finished answer is shorter.
    const text = Array.from({ length: 40 }, (_, i) => `Point ${i}, see [the note ${i}][r].`).join("\n\n") + "\n\n[r]: https://example.com/n";
    const page = laidOutPage();
    let clock = 0;
    const now = vi.spyOn(performance, "now").mockImplementation(() => clock);
    // A scroll box laid out as the page would: the list as tall as its text or its min-height;
    // a place past the end is clamped to it.
    let client = 300;
    let wanted = 0;
    const items = () => screen.getByTestId("chat-messages");
    const body = () => screen.getByTestId("markdown-body");
    // (the answer's height held, or its text's)
    const natural = () => (items().textContent ?? "").length - (body().textContent ?? "").length + laidOutHeight(body());
    const height = () => Math.max(natural(), laidOutHeight(items()));
    const top = () => (wanted = Math.max(0, Math.min(wanted, height() - client)));
    const rect = vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      const box = screen.getByTestId("chat-scroll");
      const at = this === box ? 0 : this === items() ? -top() : this.classList.contains("chat-end") ? natural() - top() : 0;
      const bottom = this === box ? client : at;
      return { top: at, bottom, height: bottom - at } as DOMRect;
    });
    try {
      // A view that keeps some of the answer in sight at the end, and one in which nothing of it
      // is left (it goes to the answer's new end).
      for (const kept of [true, false]) {
        client = kept ? 300 : 100;
        frameBudget.ms = Infinity;
        s().setMessages([record({ id: "a", type: "assistant", content: text, isStreaming: true })]);
        s().setIsStreaming(true);
        frameBudget.ms = 0;
        const { unmount } = render(<ChatView />);
        for (let frames = 0; page.pending() > 0 && frames < 100; frames++) page.frame();
        const box = screen.getByTestId("chat-scroll");
        Object.defineProperty(box, "scrollHeight", { configurable: true, get: height });
        Object.defineProperty(box, "clientHeight", { configurable: true, get: () => client });
        Object.defineProperty(box, "scrollTop", { configurable: true, get: top });
        wanted = Infinity;
        fireEvent.scroll(box);
        // The user scrolls up a little, to read the answer's last lines.
        const streamed = height();
        wanted = streamed - client - 60;
        fireEvent.wheel(box);
        fireEvent.scroll(box);
        act(() => {
          s().updateMessageFields("a", { isStreaming: false });
          s().setIsStreaming(false);
        });
        let frames = 0;
        let letGo = -1;
        for (; page.pending() > 0 && frames < 500; frames++) {
          clock += 1000;
          page.frame();
          if (letGo < 0 && body().style.minHeight === "") letGo = frames;
          if (kept || letGo < 0) expect(top(), `frame ${frames}`).toBe(streamed - client - 60);
          // (at once, not once the answer has settled)
          else if (frames === letGo + 1) expect(top(), `frame ${frames}`).toBe(natural() - client);
        }
        expect(frames).toBeGreaterThan(5);
        if (!kept) {
          // Nothing of the answer was left where the user looked: the view is at its end.
          expect(items().style.minHeight).toBe("");
          expect(top()).toBe(natural() - client);
          unmount();
          continue;
        }
        expect(body().getAttribute("data-rendering")).toBeNull();
        expect(body().style.minHeight).toBe("");
        expect(body().querySelectorAll("a")).toHaveLength(40);
        // The answer is shorter than it was, and the view, kept, reaches past its end.
        expect((items().textContent ?? "").length).toBeLessThan(streamed - 100);
        // Once the user scrolls up to where the answer reaches the view's bottom, the list is as
        // tall as what it holds.
        wanted = (items().textContent ?? "").length - client - 10;
        fireEvent.wheel(box);
        fireEvent.scroll(box);
        expect(items().style.minHeight).toBe("");
        expect(height()).toBe((items().textContent ?? "").length);
        unmount();
      }
    } finally {
      rect.mockRestore();
      now.mockRestore();
      page.restore();
    }
  });

  it("a large tool result shows a bounded preview of its head and tail with its size, and a text handed over as JSON as text", () => {
    const big = "x".repeat(569_990) + "0123456789";
    s().setMessages([
      record({ id: "r1", type: "tool_result", toolName: "code_analyzer", toolResult: { content: [{ type: "text", text: big }] } }),
      record({ id: "r2", type: "tool_result", toolName: "code_analyzer", toolResult: { content: JSON.stringify("# Report\n\n- one") } }),
    ]);
    render(<ChatView />);
    const [first, second] = screen.getAllByTestId("message-tool-result");
    const boxes = first.querySelectorAll(".tool-box");
    expect(boxes.length).toBe(2);
    expect(boxes[0].textContent!.length).toBe(12_000);
    expect(boxes[1].textContent!.length).toBe(8_000);
    expect(boxes[1].textContent!.endsWith("0123456789")).toBe(true);
    expect(screen.getByTestId("tool-preview-note").textContent).toContain("12,000 and the last 8,000 of 570,000");
    expect(second.querySelector(".tool-box")!.textContent).toBe("# Report\n\n- one");
  });

  it("a large tool result's preview never cuts a character in two", () => {
    // Characters of two code units, from the first to the last: each cut falls inside one.
    const big = "x" + "𠮷".repeat(300_000) + "y";
    s().setMessages([
      record({ id: "r1", type: "tool_result", toolName: "shell", toolResult: { content: [{ type: "text", text: big }] } }),
    ]);
    render(<ChatView />);
    const boxes = screen.getByTestId("message-tool-result").querySelectorAll(".tool-box");
    expect(boxes.length).toBe(2);
    for (const box of boxes) {
      const shown = box.textContent!;
      expect(shown.length).toBeGreaterThan(0);
      expect(shown.replace(/^x|y$/g, "").replaceAll("𠮷", "")).toBe("");
    }
  });

  it("model output with script or event handlers never runs", () => {
    const owned = window as unknown as { __owned?: number };
    vi.stubGlobal("__owned", undefined);
    s().setMessages([
      record({
        type: "assistant",
        content: 'Hi <script>window.__owned=1</script><img src="x" onerror="window.__owned=2"> <a href="javascript:window.__owned=3">l</a>',
      }),
    ]);
    render(<ChatView />);
    const body = screen.getByTestId("message-assistant");
    const img = body.querySelector("img")!;
    expect(img.getAttribute("onerror")).toBeNull();
    img.dispatchEvent(new Event("error"));
    body.querySelector("a")?.dispatchEvent(new MouseEvent("click"));
    expect(body.querySelector("script")).toBeNull();
    expect(owned.__owned).toBeUndefined();
  });

  it("images of a user message open full size and close from the backdrop but not the image", () => {
    s().setMessages([
      record({ type: "user", content: "", images: [{ id: "i", data: "AAAA", mimeType: "image/png", name: "p.png", size: 3 }] }),
    ]);
    render(<ChatView />);
    fireEvent.click(screen.getByAltText("p.png"));
    const viewer = screen.getByTestId("image-viewer");
    expect(screen.getByAltText("Full size").getAttribute("src")).toBe("data:image/png;base64,AAAA");
    fireEvent.click(screen.getByAltText("Full size"));
    expect(screen.queryByTestId("image-viewer")).not.toBeNull();
    fireEvent.click(viewer);
    expect(screen.queryByTestId("image-viewer")).toBeNull();
  });

  it("a tool call shows partial argument text, then indented JSON, and folds", () => {
    s().setMessages([record({ id: "c", type: "tool_call", toolName: "read", isStreaming: true, toolArgs: { _partial: '{"pa' } })]);
    render(<ChatView />);
    const item = screen.getByTestId("message-tool-call");
    expect(item.querySelector("pre")?.textContent).toBe('{"pa');
    act(() => s().updateMessageFields("c", { toolArgs: { path: "/a" }, isStreaming: false }));
    expect(item.querySelector("pre")?.textContent).toBe('{\n  "path": "/a"\n}');
    fireEvent.click(screen.getByText("read"));
    expect(item.querySelector("pre")).toBeNull();
  });

  it("a running tool call shows its files done of total; a stopped one says it was stopped", () => {
    s().setMessages([record({ id: "r", type: "tool_call", toolName: "code_analyzer", toolRunning: true, toolArgs: {} })]);
    render(<ChatView />);
    const item = screen.getByTestId("message-tool-call");
    expect(screen.queryByTestId("tool-progress")).toBeNull();
    act(() => s().updateMessageFields("r", { toolProgress: { done: 1200, total: 25480 } }));
    expect(screen.getByTestId("tool-progress").textContent).toBe("1,200 of 25,480 files");
    act(() => s().updateMessageFields("r", { toolRunning: false, toolCancelled: true }));
    expect(screen.queryByTestId("tool-progress")).toBeNull();
    expect(item.querySelector("[data-testid=tool-stopped]")?.textContent).toBe("Stopped before it answered");
  });

  it.each([
    [{ content: "  " }, '{\n  "content": "  "\n}'],
    [{ content: [{ type: "text", text: "a" }, { type: "image", data: "x" }, { type: "text", text: "b" }] }, "a\nb"],
    [{ content: "done" }, "done"],
    ["plain", "plain"],
    [42, "42"],
  ])("shows tool result %j as %j", (result, shown) => {
    expect(toolResultText(result)).toBe(shown);
  });

  it("a message sent while scrolled up brings the view to the end, and the answer is followed from there", async () => {
    const scrolled = vi.fn();
    swapProperty(Element.prototype, "scrollIntoView", scrolled);
    s().setMessages([record({ id: "old", type: "assistant", content: "a long answer" })]);
    render(<ChatView />);
    let top = 50_000;
    const box = scrollBox(70_000, 600, () => top);
    fireEvent.scroll(box);
    top = 2_000; // the user scrolls up to read
    fireEvent.scroll(box);
    scrolled.mockClear();
    fireEvent.change(field(), { target: { value: "next question" } });
    // The Enter that confirms an input method's composition sends nothing (WebKit marks it 229).
    fireEvent.keyDown(field(), { key: "Enter", isComposing: true });
    fireEvent.keyDown(field(), { key: "Enter", keyCode: 229 });
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(mock.commands()).not.toContain("send_gui_message");
    fireEvent.keyDown(field(), { key: "Enter" });
    await waitFor(() => expect(logs()).toContain("info:Message sent to agent"));
    expect(scrolled).toHaveBeenCalled();
    // The answer streams in below: followed, although no scroll event said the view reached the end.
    scrolled.mockClear();
    act(() => {
      s().setIsStreaming(true);
      s().addMessage(record({ id: "answer", type: "assistant", content: "partial", isStreaming: true }));
    });
    act(() => s().updateMessage("answer", "partial, more"));
    expect(scrolled).toHaveBeenCalled();
    // A message from Feishu does not move the view.
    top = 2_000;
    fireEvent.scroll(box);
    act(() => s().setIsStreaming(false));
    scrolled.mockClear();
    act(() => s().addMessage(record({ type: "user", content: "from the bot", source: "feishu" })));
    expect(scrolled).not.toHaveBeenCalled();
  });

  it("a tool result's header folds and unfolds on Enter and Space, not when its copy button has the key", () => {
    s().setMessages([record({ type: "tool_result", toolName: "bash", toolResult: "out" })]);
    render(<ChatView />);
    const item = screen.getByTestId("message-tool-result");
    const header = item.querySelector<HTMLElement>(".tool-header")!;
    expect(header.getAttribute("aria-expanded")).toBe("true");
    fireEvent.keyDown(header, { key: "Enter" });
    expect(item.querySelector("pre")).toBeNull();
    expect(header.getAttribute("aria-expanded")).toBe("false");
    fireEvent.keyDown(header, { key: " " });
    expect(item.querySelector("pre")?.textContent).toBe("out");
    fireEvent.keyDown(header, { key: "a" });
    fireEvent.keyDown(screen.getByTestId("tool-copy"), { key: "Enter" });
    expect(item.querySelector("pre")?.textContent).toBe("out");
  });

  it("copies the result's JSON form and shows the copied mark for 2 seconds", async () => {
    vi.useFakeTimers();
    mock.handle("plugin:clipboard-manager|write_text", () => null);
    s().setMessages([record({ type: "tool_result", toolName: "bash", toolResult: "out" })]);
    render(<ChatView />);
    await act(async () => {
      fireEvent.click(screen.getByTestId("tool-copy"));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(mock.argsOf("plugin:clipboard-manager|write_text")).toEqual([{ text: '"out"' }]);
    // The copy button does not fold the item.
    expect(screen.getByTestId("message-tool-result").querySelector("pre")?.textContent).toBe("out");
    expect(screen.getByTestId("tool-copy").querySelector(".lucide-check")).not.toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(screen.getByTestId("tool-copy").querySelector(".lucide-check")).toBeNull();
    vi.useRealTimers();
  });

  it("a streaming answer of 2,000 deltas renders only its own last piece, never the finished history", async () => {
    const history = Array.from({ length: 50 }, (_, i) =>
      record({ type: i % 2 ? "assistant" : "user", content: `message ${i}\n\n\`\`\`js\nlet x = ${i};\n\`\`\`` }),
    );
    s().setMessages(history);
    let queued: (() => void) | null = null;
    const frames: FrameScheduler = { request: (run) => (queued = run), cancel: () => (queued = null) };
    const stream = createChatStream(useAppStore, frames);
    const teardown = await subscribeNativeEvents(stream);
    render(<ChatView />);
    const before = renderStats.renders;
    act(() => mock.emit("message_start", {}));
    // 200 KB: twenty frames of a hundred 100-byte deltas, paragraphs every 10 deltas.
    const delta = (i: number) => "word ".repeat(19) + (i % 10 === 9 ? "\n\n" : "word");
    for (let frame = 0; frame < 20; frame++) {
      for (let i = 0; i < 100; i++) mock.emit("message_update", { content: delta(i) });
      act(() => {
        const run = queued;
        queued = null;
        run?.();
      });
    }
    const streamingRenders = renderStats.renders - before;
    const content = s().messages.at(-1)!.content;
    expect(content.length).toBeGreaterThan(195_000);
    // Each frame renders the piece that grew plus the pieces that were completed in it.
    expect(streamingRenders).toBeLessThanOrEqual(20 + 200 + 1);
    act(() => mock.emit("message_end", {}));
    // The finished answer is rendered once as a whole; nothing else is rendered again.
    expect(renderStats.renders - before - streamingRenders).toBe(1);
    teardown();
    // jsdom's sanitising of 200 KB is far slower than a browser's.
  }, 30_000);
});

describe("a turn failed for want of a key", () => {
  // The note names what the failure says to set (the model's own variable),
  // and the built-in providers' list only when the failure names none.
  it.each([
    ["LLM request failed: API request failed: API key not found in model config or options", ["DEEPSEEK_API_KEY", "OPENAI_API_KEY"], []],
    ["LLM request failed: API request failed: DeepSeek API key not found. Set DEEPSEEK_API_KEY env var", ["DEEPSEEK_API_KEY"], ["OPENAI_API_KEY"]],
    ["LLM request failed: API request failed: API key not found. Set RESELLER_API_KEY env var", ["RESELLER_API_KEY"], ["ANTHROPIC_API_KEY", "DEEPSEEK_API_KEY"]],
    ["LLM request failed: API request failed: API key not found. Set relay_api_key env var", ["relay_api_key"], ["OPENAI_API_KEY"]],
    ["LLM request failed: API request failed: API key not found. Set QWEN_API_KEY or DASHSCOPE_API_KEY env var", ["QWEN_API_KEY or DASHSCOPE_API_KEY"], ["MINIMAX_API_KEY"]],
    ['LLM request failed: Provider error: 500 {"error": {"code": 7}}', null, []],
  ])("says where a key goes: %s", async (error, named, unnamed) => {
    mock.fail("send_gui_message", error);
    render(<ChatView />);
    fireEvent.change(field(), { target: { value: "hello" } });
    fireEvent.keyDown(field(), { key: "Enter" });
    await waitFor(() => expect(screen.queryByTestId("message-failed")).not.toBeNull());
    const text = screen.queryByTestId("message-key-hint")?.textContent ?? null;
    if (named === null) return expect(text).toBeNull();
    for (const name of named) expect(text).toContain(name);
    for (const name of unnamed) expect(text).not.toContain(name);
    expect(text).toContain("Settings > Select Model... > Edit");
  });
});

describe("a failed turn read back", () => {
  // What the agent answered a failed request with (the live call fails with the same error).
  const errors = [
    'LLM request failed: API request failed: OpenAI-compatible API error: {"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}}',
    'LLM request failed: Provider error: 500 {"error": {"code": 7}}',
    'LLM request failed: Provider error: 502 <html><body><a href="https://proxy.example/">Bad gateway</a></body></html>',
  ];

  it.each(errors)("is marked on its message the same way as live, as text: %s", async (error) => {
    mock.fail("send_gui_message", error);
    const { unmount } = render(<ChatView />);
    fireEvent.change(field(), { target: { value: "hi" } });
    fireEvent.keyDown(field(), { key: "Enter" });
    await waitFor(() => expect(screen.queryByTestId("message-failed")).not.toBeNull());
    const live = screen.getByTestId("message-failed").textContent;
    unmount();

    const views = [
      { id: "u", type: "user" as const, content: "hi", timestamp: "2026-01-01T00:00:00+00:00" },
      { id: "a", type: "assistant" as const, content: `[Error] ${error}`, timestamp: "2026-01-01T00:00:01+00:00", is_error: true },
      { id: "b", type: "assistant" as const, content: "a later answer", timestamp: "2026-01-01T00:00:02+00:00", is_error: null },
    ];
    act(() => s().setMessages(convertRestoredMessages(views)));
    render(<ChatView />);
    expect(s().messages.map((m) => m.type)).toEqual(["user", "assistant"]);
    expect(screen.getByTestId("message-failed").textContent).toBe(live);
    expect(screen.getAllByTestId("message-assistant")).toHaveLength(1);
    expect(screen.getByTestId("message-failed").querySelector("a")).toBeNull();
  });
});

describe("a failed turn in a Chinese interface", () => {
  it("shows the native side's known texts in Chinese, the provider's own as it came, and English again after a switch", async () => {
    await i18n.changeLanguage("zh");
    mock.fail("send_gui_message", "LLM request failed: Provider error: 502 <html><body>Bad gateway</body></html>");
    render(<ChatView />);
    fireEvent.change(field(), { target: { value: "hi" } });
    fireEvent.keyDown(field(), { key: "Enter" });
    await waitFor(() => expect(screen.queryByTestId("message-failed")).not.toBeNull());
    expect(screen.getByTestId("message-failed").textContent).toBe(
      "失败: LLM 请求失败：服务商错误：502 <html><body>Bad gateway</body></html>",
    );
    await act(async () => {
      await i18n.changeLanguage("en");
    });
    expect(screen.getByTestId("message-failed").textContent).toBe(
      "Failed: LLM request failed: Provider error: 502 <html><body>Bad gateway</body></html>",
    );
  });
});

describe("chat input", () => {
  it("sends the text as typed on Enter, indentation and all, adds the user record and clears the field", async () => {
    const typed = "    def indented():\n        return 1\n";
    render(<ChatView />);
    expect(document.activeElement).toBe(field());
    fireEvent.change(field(), { target: { value: typed } });
    fireEvent.keyDown(field(), { key: "Enter" });
    await waitFor(() => expect(logs()).toContain("info:Message sent to agent"));
    expect(mock.argsOf("send_gui_message")).toEqual([{ message: typed }]);
    expect(s().messages[0]).toMatchObject({ type: "user", content: typed });
    expect(screen.getByTestId("message-user").querySelector("pre code")?.textContent).toContain("def indented():");
    expect(s().messages[0].id).toMatch(/^user-\d+$/);
    expect(s().messages[0].images).toBeUndefined();
    expect(field().value).toBe("");
  });

  it("idling leaves the focused field's text and selection alone", () => {
    vi.useFakeTimers();
    try {
      render(<ChatView />);
      for (const [typed, start, end] of [["", 0, 0], ["abc", 3, 3], ["abc", 1, 1], ["abc", 0, 2]] as const) {
        fireEvent.change(field(), { target: { value: typed } });
        field().setSelectionRange(start, end);
        act(() => vi.advanceTimersByTime(60_000));
        expect([field().value, field().selectionStart, field().selectionEnd]).toEqual([typed, start, end]);
        expect(document.activeElement).toBe(field());
      }
    } finally {
      vi.useRealTimers();
    }
  });

  it("a long paste goes in at the selection as it came; a short one, or a middle click's, is left to the engine", async () => {
    const long = "\tindented\r\nline  \n".repeat(Math.ceil(LONG_PASTE_CHARS / 18)) + "\n\n";
    for (const c of [
      { text: long, taken: true, value: "a" + long.replace(/\r\n/g, "\n") + "d" },
      { text: "short\tpaste\n", taken: false, value: "abcd" },
      // (the event's data is the clipboard's; the engine pastes the primary selection)
      { text: long, middle: true, taken: false, value: "abcd" },
    ]) {
      const { unmount } = render(<ChatView />);
      fireEvent.change(field(), { target: { value: "abcd" } });
      field().setSelectionRange(1, 3);
      if (c.middle) fireEvent.mouseDown(field(), { button: 1 });
      const e = new Event("paste", { bubbles: true, cancelable: true });
      Object.defineProperty(e, "clipboardData", { value: { getData: (t: string) => (t === "text/plain" ? c.text : "") } });
      act(() => void field().dispatchEvent(e));
      expect(e.defaultPrevented).toBe(c.taken);
      expect(field().value).toBe(c.value);
      expect(s().inputValue).toBe(c.value);
      if (c.taken) expect([field().selectionStart, field().selectionEnd]).toEqual([c.value.length - 1, c.value.length - 1]);
      if (c.taken) {
        fireEvent.keyDown(field(), { key: "Enter" });
        await waitFor(() => expect(mock.argsOf("send_gui_message").at(-1)).toEqual({ message: c.value }));
      }
      unmount();
      s().setInputValue("");
    }
  });

  it("blank text does nothing; Shift, Ctrl and Meta with Enter do not send", () => {
    render(<ChatView />);
    fireEvent.change(field(), { target: { value: "   " } });
    expect((screen.getByTestId("send-button") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(field(), { key: "Enter" });
    fireEvent.change(field(), { target: { value: "x" } });
    for (const mod of ["shiftKey", "ctrlKey", "metaKey"]) fireEvent.keyDown(field(), { key: "Enter", [mod]: true });
    expect(mock.commands()).toEqual([]);
  });

  it("a refused send is marked not sent with the reason and gives the text and images back, not selected", async () => {
    mock.fail("send_gui_message", "Agent not initialized");
    const image = { id: "img-1", data: "QQ==", mimeType: "image/png", name: "a.png", size: 1 };
    s().addImage(image);
    render(<ChatView />);
    fireEvent.change(field(), { target: { value: "keep me " } });
    fireEvent.click(screen.getByTestId("send-button"));
    await waitFor(() => expect(logs()).toContain("error:Failed to send message"));
    expect(mock.argsOf("send_gui_message")).toEqual([{ message: "keep me ", images: [{ data: "QQ==", mime_type: "image/png" }] }]);
    expect(s().logs.at(-1)?.data).toBe("Agent not initialized");
    expect(field().value).toBe("keep me ");
    // Nothing selected: a selection the page makes takes the X primary selection.
    expect([field().selectionStart, field().selectionEnd]).toEqual(["keep me ".length, "keep me ".length]);
    expect(s().images).toEqual([image]);
    expect(s().messages).toHaveLength(1);
    expect(s().messages[0].notSent).toEqual({ error: "Agent not initialized" });
    expect(screen.getByTestId("message-not-sent").textContent).toBe("not sent: Agent not initialized");
  });

  it("an agent error about a message it received marks the turn failed with the provider's message, once", async () => {
    mock.fail(
      "send_gui_message",
      'LLM request failed: LLM request failed: API request failed: OpenAI-compatible API error: {"error":{"message":"Incorrect API key provided: sk-12***89.","type":"invalid_request_error","code":"invalid_api_key"}}',
    );
    render(<ChatView />);
    fireEvent.change(field(), { target: { value: "hello" } });
    fireEvent.keyDown(field(), { key: "Enter" });
    await waitFor(() => expect(logs()).toContain("error:Failed to send message"));
    expect(s().messages[0].notSent).toBeUndefined();
    expect(screen.queryByTestId("message-not-sent")).toBeNull();
    expect(screen.getAllByTestId("message-failed").map((e) => e.textContent)).toEqual([
      "Failed: Incorrect API key provided: sk-12***89.",
    ]);
    // The message is in the conversation already: it is not handed back for a second send.
    expect(field().value).toBe("");
  });

  it.each([
    ["LLM request failed: LLM request failed: API request failed: OpenAI-compatible API error: 500 Internal Server Error",
      "LLM request failed: API request failed: OpenAI-compatible API error: 500 Internal Server Error"],
    ['Anthropic API error: {"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}', "invalid x-api-key"],
    ["LLM request failed: HTTP 422 {\"msg\":\"Sensitive content\"}", "Sensitive content"],
    ["LLM request failed: Authentication failed", "LLM request failed: Authentication failed"],
    ["broken {json", "broken {json"],
    [`LLM request failed: LLM request failed: API request failed: 502: <html>${"<p>gateway 网关</p>".repeat(400)}</html>`,
      `LLM request failed: API request failed: 502: <html>${"<p>gateway 网关</p>".repeat(400)}`.slice(0, 500) + "…"],
  ])("the failure %j reads %j", (error, shown) => {
    expect(failureText(error)).toBe(shown);
  });

  it.each([
    ["Message queue is full, please try again later", true],
    ["Agent not initialized", true],
    ["Failed to save user message to session: disk full", true],
    ["invalid args `message` for command `send_gui_message`: missing field", true],
    ["native bridge unavailable", true],
    ["Rate limit exceeded", false],
    ["Context window exceeds limit", false],
    ["Message queue is full, please try again later, or not", false],
  ])("%j is a refusal: %s", (error, refused) => {
    expect(isRefusal(error)).toBe(refused);
  });

  it("a refusal arriving while the user types a new message leaves the field alone", async () => {
    let refuse: (reason: string) => void = () => undefined;
    mock.handle("send_gui_message", () => new Promise((_, reject) => (refuse = reject)));
    s().setIsStreaming(true);
    render(<ChatView />);
    fireEvent.change(field(), { target: { value: "first" } });
    fireEvent.keyDown(field(), { key: "Enter" });
    await waitFor(() => expect(mock.argsOf("send_gui_message")).toHaveLength(1));
    fireEvent.change(field(), { target: { value: "draft in progress" } });
    await act(async () => refuse("Message queue is full, please try again later"));
    await waitFor(() => expect(logs()).toContain("error:Failed to send message"));
    expect(field().value).toBe("draft in progress");
    expect(s().messages[0]).toMatchObject({
      content: "first",
      queued: undefined,
      notSent: { error: "Message queue is full, please try again later" },
    });
  });

  it("queue full: refused messages are marked, nothing is glued, and Stop marks the ones it drops", async () => {
    // The native queue: ten messages wait, the eleventh and later are refused.
    let waiting = 0;
    mock.handle("send_gui_message", () => {
      if (waiting >= 10) throw "Message queue is full, please try again later";
      waiting++;
      mock.emit("message_queued", { message: "Message queued", queue_length: waiting });
      return null;
    });
    const stream = createChatStream(useAppStore, { request: (run) => run(), cancel: () => undefined });
    const teardown = await subscribeNativeEvents(stream);
    s().setIsStreaming(true);
    render(<ChatView />);
    // Typing as the browser does: the keys replace the selection. A text handed back is
    // not selected; the user who writes another message selects it first (Ctrl+A).
    const typeKeys = (text: string) => {
      const el = field();
      if (el.value !== "") el.setSelectionRange(0, el.value.length);
      const value = el.value.slice(0, el.selectionStart) + text + el.value.slice(el.selectionEnd);
      fireEvent.change(el, { target: { value } });
    };
    for (let i = 1; i <= 12; i++) {
      typeKeys(`typed message ${i}`);
      fireEvent.keyDown(field(), { key: "Enter" });
      await waitFor(() => expect(mock.argsOf("send_gui_message")).toHaveLength(i));
      await waitFor(() => expect(logs().filter((l) => l.endsWith("Failed to send message") || l.endsWith("Message sent to agent"))).toHaveLength(i));
    }
    expect(mock.argsOf("send_gui_message").map((a) => a.message)).toEqual(
      Array.from({ length: 12 }, (_, i) => `typed message ${i + 1}`),
    );
    const users = () => s().messages.filter((m) => m.type === "user");
    expect(users().map((m) => [m.content, Boolean(m.queued), m.notSent?.error ?? null])).toEqual([
      ...Array.from({ length: 10 }, (_, i) => [`typed message ${i + 1}`, true, null]),
      ["typed message 11", false, "Message queue is full, please try again later"],
      ["typed message 12", false, "Message queue is full, please try again later"],
    ]);
    // The last refused text is back in the field, whole, the caret after it.
    expect(field().value).toBe("typed message 12");
    expect([field().selectionStart, field().selectionEnd]).toEqual([16, 16]);
    expect(screen.getByTestId("queued-count").textContent).toBe("10 queued");
    const marks = screen.getAllByTestId("message-not-sent").map((e) => e.textContent);
    expect(marks).toEqual(Array(2).fill("not sent: Message queue is full, please try again later"));
    expect(logs()).toContain("info:Message queued (10 waiting)");

    // Stop: the native side empties its queue and reports the stop.
    fireEvent.click(screen.getByTestId("stop-button"));
    await waitFor(() => expect(logs()).toContain("info:Streaming stopped"));
    // The stop alone marks them: between two runs no run is left to report it.
    expect(users().every((m) => !m.queued && m.notSent)).toBe(true);
    act(() => mock.emit("streaming_stopped", { reason: "interrupted" }));
    expect(users().every((m) => !m.queued && m.notSent)).toBe(true);
    expect(screen.queryByTestId("queued-count")).toBeNull();
    const after = screen.getAllByTestId("message-not-sent").map((e) => e.textContent);
    expect(after.filter((t) => t === "not sent: stopped while it waited in the queue")).toHaveLength(10);
    expect(screen.getAllByTestId("message-user").every((e) => e.classList.contains("not-sent"))).toBe(true);
    teardown();
  });

  it("text typed while the answer runs is queued: stop and queue buttons, queued mark and count", async () => {
    s().setIsStreaming(true);
    render(<ChatView />);
    expect(screen.getByTestId("stop-button")).toBeTruthy();
    expect(screen.queryByTestId("queue-button")).toBeNull();
    expect(field().disabled).toBe(false);
    fireEvent.change(field(), { target: { value: "later" } });
    fireEvent.click(screen.getByTestId("queue-button"));
    await waitFor(() => expect(mock.argsOf("send_gui_message")).toEqual([{ message: "later" }]));
    expect(s().messages[0]).toMatchObject({ content: "later", queued: true });
    expect(screen.getByTestId("queued-count").textContent).toBe("1 queued");
    expect(screen.getByTestId("message-user").textContent).toContain("(queued)");

    fireEvent.click(screen.getByTestId("stop-button"));
    await waitFor(() => expect(logs()).toContain("info:Streaming stopped"));
    expect(mock.commands()).toContain("stop_streaming");
  });

  it("a failed stop is logged and the flag stays", async () => {
    mock.fail("stop_streaming", "Agent not initialized");
    s().setIsStreaming(true);
    render(<ChatView />);
    fireEvent.click(screen.getByTestId("stop-button"));
    await waitFor(() => expect(logs()).toContain("error:Failed to stop streaming"));
    expect(s().isStreaming).toBe(true);
  });

  it("the field is disabled with its own placeholder while compacting", () => {
    s().setIsCompacting(true);
    s().setInputValue("typed before");
    render(<ChatView />);
    expect(field().disabled).toBe(true);
    expect(field().placeholder).toBe("Compacting context...");
    expect(field().value).toBe("typed before");
  });

  it("the image button follows the current model's vision flag", () => {
    s().setModelsConfig({
      providers: {
        p: { models: [{ id: "m", api_type: "a", vision: false }, { id: "m", api_type: "b", vision: true }] },
      },
    });
    s().setCurrentModel("p", "m", "a");
    const { rerender } = render(<ChatView />);
    const button = () => screen.getByTestId("image-button") as HTMLButtonElement;
    expect(button().disabled).toBe(true);
    expect(button().title).toBe("Current model does not support vision");
    act(() => s().setCurrentModel("p", "m", "b"));
    rerender(<ChatView />);
    expect(button().disabled).toBe(false);
    expect(button().title).toBe("Upload image");
  });
});

describe("attaching images", () => {
  const file = (name: string, size: number, type = "image/png") => {
    const f = new File(["x"], name, { type });
    Object.defineProperty(f, "size", { value: size });
    return f;
  };

  it("accepts up to ten, refuses large and non-image files with a warning each", async () => {
    for (let i = 0; i < 8; i++) s().addImage({ id: `k${i}`, data: "", mimeType: "image/png", name: "k", size: 1 });
    await attachFiles([
      file("big.png", MAX_IMAGE_BYTES + 1),
      file("exact.png", MAX_IMAGE_BYTES),
      file("notes.txt", 10, "text/plain"),
      file("two.png", 10),
      file("three.png", 10),
    ]);
    expect(s().images.map((i) => i.name).slice(8).sort()).toEqual(["exact.png", "two.png"]);
    expect(logs()).toEqual([
      "warn:Image big.png exceeds 4MB limit",
      "warn:File notes.txt is not an image",
      "warn:Maximum 10 images allowed",
    ]);
    const added = s().images[8];
    expect(added.id).toMatch(/^img-\d+-[a-z0-9]{1,9}$/);
    expect(added.mimeType).toBe("image/png");
    expect(atob(added.data)).toBe("x");
  });
});

describe("save as PDF/HTML", () => {
  const decode = (url: string) => {
    const b64 = url.replace(/^data:text\/html;base64,/, "");
    return new TextDecoder().decode(Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)));
  };

  it("opens one print window per item with the cleaned message, and closes it when the item goes", async () => {
    mock.handle("plugin:webview|create_webview_window", () => null);
    mock.handle("plugin:window|close", () => null);
    s().setMessages([
      record({ id: "a1", type: "assistant", content: "# Title 鸭 🦆\n\n<img src=x onerror=alert(1)> a < b" }),
      record({ id: "a2", type: "assistant", content: "", isStreaming: true }),
    ]);
    render(<ChatView />);
    // Only a finished answer with text has the button.
    expect(screen.getAllByTestId("message-print")).toHaveLength(1);
    const button = screen.getByTitle("Save as PDF/HTML");
    fireEvent.click(button);
    await waitFor(() => expect(mock.argsOf("plugin:webview|create_webview_window")).toHaveLength(1));
    const { options } = mock.argsOf("plugin:webview|create_webview_window")[0] as {
      options: { label: string; url: string; title: string; width: number; height: number; center: boolean };
    };
    expect(options.label).toMatch(/^print-\d+$/);
    expect([options.title, options.width, options.height, options.center]).toEqual(["Print Message", 800, 600, true]);
    const doc = decode(options.url);
    expect(doc).toContain("<title>Message</title>");
    expect(doc).toContain("Title 鸭 🦆</h1>");
    expect(doc).toContain("a &lt; b");
    expect(doc).not.toContain("onerror");
    expect(doc).toContain("window.print()");

    // A second click closes the first window before opening the next.
    await new Promise((r) => setTimeout(r, 2));
    fireEvent.click(button);
    await waitFor(() => expect(mock.argsOf("plugin:webview|create_webview_window")).toHaveLength(2));
    expect(mock.argsOf("plugin:window|close")).toEqual([{ label: options.label }]);
    const second = (mock.argsOf("plugin:webview|create_webview_window")[1] as { options: { label: string } }).options;

    // The item leaves the list: its window is closed.
    act(() => s().setMessages([]));
    await waitFor(() => expect(mock.argsOf("plugin:window|close")).toHaveLength(2));
    expect(mock.argsOf("plugin:window|close")[1]).toEqual({ label: second.label });
  });

  it("forgets a window that closed or failed; failures reach only the console", async () => {
    mock.fail("plugin:webview|create_webview_window", "no display");
    mock.handle("plugin:window|close", () => null);
    s().setMessages([record({ id: "a1", type: "assistant", content: "text" })]);
    const { unmount } = render(<ChatView />);
    fireEvent.click(screen.getByTestId("message-print"));
    await waitFor(() =>
      expect(console.error).toHaveBeenCalledWith("Failed to create print window:", "no display"),
    );
    // Nothing is open, so nothing is closed next time.
    mock.handle("plugin:webview|create_webview_window", () => null);
    fireEvent.click(screen.getByTestId("message-print"));
    await waitFor(() => expect(mock.argsOf("plugin:webview|create_webview_window")).toHaveLength(2));
    expect(mock.argsOf("plugin:window|close")).toHaveLength(0);
    const label = (mock.argsOf("plugin:webview|create_webview_window")[1] as { options: { label: string } }).options
      .label;
    // The user closes it: it is forgotten, and leaving the list closes nothing.
    act(() => mock.emit("window_destroyed", { label }));
    unmount();
    await new Promise((r) => setTimeout(r, 10));
    expect(mock.argsOf("plugin:window|close")).toHaveLength(0);
    expect(logs()).toEqual([]);
  });
});

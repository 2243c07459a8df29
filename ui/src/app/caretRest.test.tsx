import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render } from "@testing-library/react";
import { installNativeMock } from "../native/mock";
import { useAppStore } from "../store/appStore";
import { i18n } from "../texts/i18n";
import { ChatView } from "../chat/ChatView";
import {
  CARET_REST_MS,
  REST_PLACEHOLDER,
  followCaretRest,
  followFocusedFields,
  restField,
  wakeField,
} from "./caretRest";

function field(value = ""): HTMLTextAreaElement {
  const box = document.createElement("div");
  const f = document.createElement("textarea");
  f.placeholder = "Type here";
  f.value = value;
  box.appendChild(f);
  document.body.appendChild(box);
  return f;
}

const drawn = (f: HTMLTextAreaElement) => f.parentElement!.querySelectorAll(".caret-rest-caret").length;
const hint = (f: HTMLTextAreaElement) => f.parentElement!.querySelector(".caret-rest-hint")?.textContent;

afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = "";
});

describe("a resting caret", () => {
  it("holds a selection instead of a caret, draws one, and wakes where it was", () => {
    // [text, caret, selection held at rest]
    const cases: [string, number, [number, number]][] = [
      ["", 0, [0, 1]],
      ["hello", 2, [2, 3]],
      ["hello", 5, [4, 5]],
      ["hello", 0, [0, 1]],
      ["\u00e9t\u00e9\nline", 4, [4, 5]],
    ];
    for (const [text, at, held] of cases) {
      const f = field(text);
      f.focus();
      f.setSelectionRange(at, at);
      const rest = restField(f)!;
      expect(rest).not.toBeNull();
      // A caret would keep the page drawing; a selection does not.
      expect([f.selectionStart, f.selectionEnd]).toEqual(held);
      expect(f.value).toBe(text || REST_PLACEHOLDER);
      expect(f.dataset.caretRest).toBe("true");
      expect(drawn(f)).toBe(1);
      expect(hint(f)).toBe(text ? undefined : "Type here");
      wakeField(f, rest);
      expect(f.value).toBe(text);
      expect([f.selectionStart, f.selectionEnd]).toEqual([at, at]);
      expect(f.dataset.caretRest).toBeUndefined();
      expect(drawn(f) + (hint(f) === undefined ? 0 : 1)).toBe(0);
      f.parentElement!.remove();
    }
  });

  it("rests only a focused field's collapsed caret, and leaves what others set meanwhile", () => {
    const f = field("some text");
    expect(restField(f)).toBeNull();
    f.focus();
    f.setSelectionRange(1, 4);
    expect(restField(f)).toBeNull();
    f.setSelectionRange(9, 9);
    const rest = restField(f)!;
    // The page selects the text while the caret rests: the wake keeps it.
    f.setSelectionRange(0, 9);
    wakeField(f, rest);
    expect([f.selectionStart, f.selectionEnd]).toEqual([0, 9]);
    expect(drawn(f)).toBe(0);
  });

  it("draws no caret where the field has scrolled it out of view", () => {
    const f = field("line\n".repeat(40));
    Object.defineProperty(f, "clientHeight", { value: 40 });
    Object.defineProperty(f, "scrollTop", { value: 400 });
    f.focus();
    f.setSelectionRange(2, 2);
    const rest = restField(f)!;
    expect(f.dataset.caretRest).toBe("true");
    expect(drawn(f)).toBe(0);
    wakeField(f, rest);
    expect([f.selectionStart, f.selectionEnd]).toEqual([2, 2]);
  });

  it("rests after the quiet time, and any key or click wakes it before the page sees the event", () => {
    vi.useFakeTimers();
    const f = field("");
    const seen: [string, string, number | null, number | null][] = [];
    for (const name of ["keydown", "mousedown", "paste", "compositionstart"])
      f.addEventListener(name, () => seen.push([name, f.value, f.selectionStart, f.selectionEnd]), true);
    const stop = followCaretRest(f, 1000);
    f.focus();
    vi.advanceTimersByTime(999);
    expect(f.dataset.caretRest).toBeUndefined();
    vi.advanceTimersByTime(2);
    expect(f.dataset.caretRest).toBe("true");
    for (const name of ["keydown", "mousedown", "paste", "compositionstart"]) {
      vi.advanceTimersByTime(1001);
      expect(f.dataset.caretRest).toBe("true");
      const event = name === "keydown" ? new KeyboardEvent(name, { key: "a", bubbles: true }) : new Event(name, { bubbles: true });
      f.dispatchEvent(event);
      expect(f.dataset.caretRest).toBeUndefined();
    }
    expect(seen).toEqual([
      ["keydown", "", 0, 0],
      ["mousedown", "", 0, 0],
      ["paste", "", 0, 0],
      ["compositionstart", "", 0, 0],
    ]);
    // A field that lost the focus does not rest, and one at rest wakes when it goes.
    vi.advanceTimersByTime(1001);
    expect(f.dataset.caretRest).toBe("true");
    f.blur();
    expect(f.dataset.caretRest).toBeUndefined();
    expect(f.value).toBe("");
    vi.advanceTimersByTime(5000);
    expect(f.dataset.caretRest).toBeUndefined();
    stop();
  });
});

describe("the focused text field", () => {
  it("rests whichever text field has the focus, and leaves the terminal's own input alone", () => {
    vi.useFakeTimers();
    const address = document.createElement("input");
    address.type = "url";
    address.value = "http://127.0.0.1/";
    const box = document.createElement("input");
    box.type = "checkbox";
    const terminal = document.createElement("textarea");
    terminal.className = "xterm-helper-textarea";
    const notes = field("notes");
    for (const e of [address, box, terminal]) document.body.appendChild(e);
    const stop = followFocusedFields(document, 1000);
    address.focus();
    vi.advanceTimersByTime(1001);
    expect(address.dataset.caretRest).toBe("true");
    expect([address.selectionStart, address.selectionEnd]).toEqual([16, 17]);
    // The focus moves on: the rest ends and the next field is followed.
    notes.focus();
    expect(address.dataset.caretRest).toBeUndefined();
    expect([address.selectionStart, address.selectionEnd]).toEqual([17, 17]);
    vi.advanceTimersByTime(1001);
    expect(notes.dataset.caretRest).toBe("true");
    for (const other of [terminal, box]) {
      other.focus();
      vi.advanceTimersByTime(1001);
      expect(other.dataset.caretRest).toBeUndefined();
    }
    expect(notes.dataset.caretRest).toBeUndefined();
    expect(notes.value).toBe("notes");
    stop();
  });
});

describe("the chat's message field", () => {
  beforeEach(async () => {
    await i18n.changeLanguage("en");
    installNativeMock({});
  });

  it("rests its caret when idle and takes typing after the rest whole", () => {
    vi.useFakeTimers();
    const { container } = render(<ChatView />);
    const input = container.querySelector<HTMLTextAreaElement>("#message-input")!;
    act(() => input.focus());
    act(() => void vi.advanceTimersByTime(CARET_REST_MS + 1));
    expect(input.dataset.caretRest).toBe("true");
    expect(input.selectionStart).not.toBe(input.selectionEnd);
    fireEvent.keyDown(input, { key: "h" });
    expect(input.value).toBe("");
    expect(input.selectionStart).toBe(input.selectionEnd);
    fireEvent.change(input, { target: { value: "hi" } });
    expect(useAppStore.getState().inputValue).toBe("hi");
    act(() => void vi.advanceTimersByTime(CARET_REST_MS + 1));
    expect(input.dataset.caretRest).toBe("true");
    expect(input.value).toBe("hi");
    expect([input.selectionStart, input.selectionEnd]).toEqual([1, 2]);
  });
});

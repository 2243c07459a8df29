// A text field's caret at rest. WebKit keeps drawing frame after frame for as
// long as a focused field holds a text caret, blinking or not: an idle window
// with the chat's message field (or any text field) focused kept its
// processes busy for nothing.
// A while after the last input the field therefore holds a one-character
// selection instead (drawn invisible), and a still caret is drawn over the
// field where the real one was. Any key, click, paste, composition or loss of
// focus puts the real caret back where it was before the event is handled.
// An empty field holds a selected zero-width placeholder, and its hint text
// is drawn with the still caret.

/** A text field whose caret can rest: a text area or a one-line text input. */
export type RestingField = HTMLTextAreaElement | HTMLInputElement;

/** How long after the last input the caret rests: the desktop's usual blink timeout. */
export const CARET_REST_MS = 10_000;
export const REST_PLACEHOLDER = "\u200b";
const CARET_CLASS = "caret-rest-caret";
const HINT_CLASS = "caret-rest-hint";

export interface CaretRest {
  /** Where the caret was. */
  at: number;
  /** The selection held instead. */
  start: number;
  end: number;
  /** The field was empty and holds the placeholder. */
  placeholder: boolean;
  drawn: HTMLElement[];
}

// Copied to the measuring copy of the field, so its text wraps the same way.
const MIRRORED = [
  "boxSizing",
  "width",
  "borderTopWidth",
  "borderRightWidth",
  "borderBottomWidth",
  "borderLeftWidth",
  "borderStyle",
  "paddingTop",
  "paddingRight",
  "paddingBottom",
  "paddingLeft",
  "fontStyle",
  "fontVariant",
  "fontWeight",
  "fontStretch",
  "fontSize",
  "fontFamily",
  "lineHeight",
  "textAlign",
  "textTransform",
  "textIndent",
  "letterSpacing",
  "wordSpacing",
  "tabSize",
  "wordBreak",
] as const;

function lineHeight(style: CSSStyleDeclaration): number {
  const line = parseFloat(style.lineHeight);
  if (Number.isFinite(line)) return line;
  const size = parseFloat(style.fontSize);
  return Number.isFinite(size) ? size * 1.25 : 16;
}

/** Where the caret at `at` is drawn, in the field's own box (its border's outer corner). */
export function caretPoint(field: RestingField, at: number): { left: number; top: number; height: number } {
  const doc = field.ownerDocument;
  const style = getComputedStyle(field);
  const mirror = doc.createElement("div");
  for (const name of MIRRORED) mirror.style[name] = style[name];
  const oneLine = field instanceof HTMLInputElement;
  Object.assign(mirror.style, {
    position: "absolute",
    visibility: "hidden",
    top: "0",
    left: "-10000px",
    whiteSpace: oneLine ? "pre" : "pre-wrap",
    overflowWrap: oneLine ? "normal" : "break-word",
    overflow: "hidden",
  });
  mirror.textContent = field.value.slice(0, at);
  const mark = doc.createElement("span");
  mark.textContent = field.value.slice(at) || ".";
  mirror.appendChild(mark);
  doc.body.appendChild(mirror);
  const height = lineHeight(style);
  const point = {
    left: field.clientLeft + mark.offsetLeft - field.scrollLeft,
    // A one-line input centres its line.
    top: oneLine
      ? field.clientTop + Math.max(0, (field.clientHeight - height) / 2)
      : field.clientTop + mark.offsetTop - field.scrollTop,
    height,
  };
  mirror.remove();
  return point;
}

function draw(field: RestingField, at: number, hint: string | null): HTMLElement[] {
  const parent = field.parentElement;
  if (!parent) return [];
  const doc = field.ownerDocument;
  const style = getComputedStyle(field);
  const point = caretPoint(field, at);
  const left = field.offsetLeft + point.left;
  const top = field.offsetTop + point.top;
  const drawn: HTMLElement[] = [];
  if (hint) {
    const text = doc.createElement("div");
    text.className = HINT_CLASS;
    text.textContent = hint;
    text.setAttribute("aria-hidden", "true");
    // Its colour is the field's placeholder's (the page's style sheet).
    Object.assign(text.style, {
      position: "absolute",
      pointerEvents: "none",
      // An empty field's caret is where its first line starts.
      left: `${left}px`,
      top: `${top}px`,
      width: `${Math.max(0, field.clientWidth - (parseFloat(style.paddingLeft) || 0) - (parseFloat(style.paddingRight) || 0))}px`,
      font: style.font,
      fontSize: style.fontSize,
      lineHeight: style.lineHeight,
      whiteSpace: "pre-wrap",
      overflow: "hidden",
    });
    drawn.push(text);
  }
  // A caret scrolled out of the field's view is not drawn, as the real one
  // would not be.
  const view = field.clientHeight;
  if (view > 0 && (point.top + point.height <= field.clientTop || point.top >= field.clientTop + view)) {
    for (const e of drawn) parent.appendChild(e);
    return drawn;
  }
  const caret = doc.createElement("div");
  caret.className = CARET_CLASS;
  caret.setAttribute("aria-hidden", "true");
  const caretColor = style.caretColor && style.caretColor !== "auto" ? style.caretColor : style.color;
  Object.assign(caret.style, {
    position: "absolute",
    pointerEvents: "none",
    left: `${left}px`,
    top: `${top}px`,
    width: "1px",
    height: `${point.height}px`,
    background: caretColor || "currentColor",
  });
  drawn.push(caret);
  for (const e of drawn) parent.appendChild(e);
  return drawn;
}

/**
 * Puts a focused field's caret at rest: a selection instead of the caret, a
 * still caret drawn in its place. Only a collapsed caret in the focused
 * field rests; returns null otherwise.
 */
export function restField(field: RestingField): CaretRest | null {
  const doc = field.ownerDocument;
  if (doc.activeElement !== field || field.disabled || field.readOnly) return null;
  const at = field.selectionStart;
  if (at === null || at !== field.selectionEnd) return null;
  const placeholder = field.value === "";
  const drawn = draw(field, at, placeholder ? field.placeholder : null);
  if (placeholder) field.value = REST_PLACEHOLDER;
  const length = field.value.length;
  // The character after the caret, or the one before it at the end.
  const start = at < length ? at : at - 1;
  field.setSelectionRange(start, start + 1, "forward");
  field.dataset.caretRest = "true";
  return { at, start, end: start + 1, placeholder, drawn };
}

/** Whether the field still holds the selection its rest made. */
export function stillResting(field: RestingField, rest: CaretRest): boolean {
  return field.selectionStart === rest.start && field.selectionEnd === rest.end;
}

/** Ends a rest: the drawing goes, the placeholder goes, the caret is back where it was. */
export function wakeField(field: RestingField, rest: CaretRest): void {
  for (const e of rest.drawn) e.remove();
  delete field.dataset.caretRest;
  const ours = stillResting(field, rest);
  if (rest.placeholder && field.value === REST_PLACEHOLDER) field.value = "";
  // Text or selection set by someone else meanwhile is theirs to keep.
  if (ours) field.setSelectionRange(rest.at, rest.at);
}

// Input that ends a rest before anything else sees it: window listeners in
// the capture phase run before the page's own handlers.
const WAKE_EVENTS = [
  "keydown",
  "pointerdown",
  "mousedown",
  "touchstart",
  "paste",
  "cut",
  "copy",
  "beforeinput",
  "compositionstart",
  "dragenter",
  "drop",
  "wheel",
  "resize",
] as const;

/**
 * Keeps `field`'s caret resting whenever it has been focused without input
 * for `restMs`. Returns the function that stops it (ending a rest on the way).
 */
export function followCaretRest(field: RestingField, restMs = CARET_REST_MS): () => void {
  const doc = field.ownerDocument;
  field.dataset.caretFollowed = "true";
  const win = doc.defaultView ?? window;
  let rest: CaretRest | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const arm = () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      timer = undefined;
      if (rest || !doc.hasFocus()) return;
      rest = restField(field);
    }, restMs);
  };
  const wake = () => {
    if (rest) {
      const was = rest;
      rest = null;
      wakeField(field, was);
    }
  };
  const onInput = () => {
    wake();
    if (doc.activeElement === field) arm();
    else clearTimeout(timer);
  };
  // A selection set by anyone else (the page, the user's keys) ends the rest.
  const onSelection = () => {
    if (rest && stillResting(field, rest)) return;
    onInput();
  };
  const onFocus = (e: Event) => {
    if (e.target === field || e.target === win) onInput();
  };
  const onBlur = (e: Event) => {
    if (e.target === field || e.target === win) {
      wake();
      clearTimeout(timer);
    }
  };

  for (const name of WAKE_EVENTS) win.addEventListener(name, onInput, true);
  win.addEventListener("blur", onBlur, true);
  win.addEventListener("focus", onFocus, true);
  field.addEventListener("input", onInput);
  field.addEventListener("scroll", onInput);
  doc.addEventListener("selectionchange", onSelection);
  if (doc.activeElement === field) arm();

  return () => {
    clearTimeout(timer);
    wake();
    delete field.dataset.caretFollowed;
    for (const name of WAKE_EVENTS) win.removeEventListener(name, onInput, true);
    win.removeEventListener("blur", onBlur, true);
    win.removeEventListener("focus", onFocus, true);
    field.removeEventListener("input", onInput);
    field.removeEventListener("scroll", onInput);
    doc.removeEventListener("selectionchange", onSelection);
  };
}

const TEXT_INPUTS = new Set(["text", "search", "url", "email", "tel"]);

/**
 * Whether a focused element is a text field this page rests the caret of:
 * text areas and one-line text inputs, except those that rest their own (the
 * terminal's hidden input) or are followed already.
 */
export function restsItsCaret(e: EventTarget | null): e is RestingField {
  if (e instanceof HTMLTextAreaElement) {
    return !e.classList.contains("xterm-helper-textarea") && e.dataset.caretFollowed === undefined;
  }
  return e instanceof HTMLInputElement && TEXT_INPUTS.has(e.type) && e.dataset.caretFollowed === undefined;
}

/**
 * Rests the caret of whichever text field has the focus (see followCaretRest),
 * for as long as it has it. Returns the function that stops it.
 */
export function followFocusedFields(doc: Document = document, restMs = CARET_REST_MS): () => void {
  let current: { field: RestingField; stop: () => void } | null = null;
  const release = () => {
    if (!current) return;
    const was = current;
    current = null;
    was.stop();
  };
  const onFocusIn = (e: Event) => {
    if (current?.field === e.target) return;
    if (!restsItsCaret(e.target)) return;
    release();
    current = { field: e.target, stop: followCaretRest(e.target, restMs) };
  };
  const onFocusOut = (e: Event) => {
    if (current && e.target === current.field) release();
  };
  doc.addEventListener("focusin", onFocusIn, true);
  doc.addEventListener("focusout", onFocusOut, true);
  if (restsItsCaret(doc.activeElement)) onFocusIn({ target: doc.activeElement } as unknown as Event);
  return () => {
    release();
    doc.removeEventListener("focusin", onFocusIn, true);
    doc.removeEventListener("focusout", onFocusOut, true);
  };
}

// What every dialog shares with the keyboard: it takes the focus on its first
// field when it opens, keeps Tab inside itself, closes on Escape as its Cancel
// does, and gives the focus back to where it was when it closes.
import { useEffect, useRef, type MouseEvent, type ReactNode } from "react";

interface OpenModal {
  root: HTMLElement;
  cancel: () => void;
  /** Whether Tab is kept inside (a modal dialog), or only Escape applies (a panel). */
  trap: boolean;
}

// The chat input's field, where the focus goes when a dialog closes with
// nowhere to return to. Held by reference: a page, file or answer shown in the
// window may carry any id, "message-input" included.
let chatField: HTMLTextAreaElement | null = null;

/** The chat input hands over its field when it is made, and null when it goes. */
export function setChatInputField(field: HTMLTextAreaElement | null): void {
  chatField = field;
}

function chatInput(): HTMLElement | null {
  const field = chatField;
  return field && field.isConnected && !field.disabled && visible(field) ? field : null;
}

/**
 * The element that holds the focus, looked for inside shadow roots too (the code editor's and
 * the terminal's widgets live in one): the page's active element is then the root's host.
 */
export function focusedElement(): Element | null {
  let at = document.activeElement;
  while (at?.shadowRoot?.activeElement) at = at.shadowRoot.activeElement;
  return at;
}

/**
 * Puts the focus on the chat input when nothing holds it and no dialog is
 * open (a menu entry that had the focus is gone): a Tab on the bare page
 * would otherwise be the mode key.
 */
export function refocusChatInputIfLost(): void {
  const now = document.activeElement;
  if ((now === null || now === document.body) && open.length === 0) chatInput()?.focus();
}

// The open dialogs, the one on top last.
const open: OpenModal[] = [];

const FIELDS = 'input:not([type="hidden"]):not([disabled]), select:not([disabled]), textarea:not([disabled])';
const FOCUSABLE =
  'input:not([type="hidden"]):not([disabled]), select:not([disabled]), textarea:not([disabled]), button:not([disabled]), a[href], [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

function visible(el: HTMLElement): boolean {
  return !el.closest("[hidden]") && getComputedStyle(el).display !== "none";
}

export function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(visible);
}

/**
 * Moves the focus to the next control after `root` in the page's order (or
 * the one before it, `backward`), going round at the ends; what lies inside
 * `root` is skipped. For a widget that keeps Tab for itself, so the keyboard
 * can still leave it. Returns whether the focus moved.
 */
export function focusPastElement(root: HTMLElement, backward: boolean): boolean {
  // A control inside a panel kept but not shown (the hidden Shell tab) is no place to go.
  const shown = (el: HTMLElement) => {
    for (let at: HTMLElement | null = el; at && at !== document.body; at = at.parentElement) {
      const style = getComputedStyle(at);
      if (style.display === "none" || style.visibility === "hidden") return false;
    }
    return true;
  };
  const outside = focusables(document.body).filter((el) => !root.contains(el) && !el.contains(root) && shown(el));
  const after = outside.filter((el) => (root.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0);
  const before = outside.filter((el) => (root.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_PRECEDING) !== 0);
  // In order from root, going round at the page's ends; the first that takes the focus.
  const order = backward ? [...before.reverse(), ...after.reverse()] : [...after, ...before];
  for (const target of order) {
    target.focus();
    if (document.activeElement === target) return true;
  }
  return false;
}

/**
 * The element a dialog focuses when it opens: the one it marks with
 * `data-autofocus`, else its first field, else its first control, else itself.
 */
function firstTarget(root: HTMLElement): HTMLElement {
  const marked = root.querySelector<HTMLElement>("[data-autofocus]");
  if (marked && visible(marked)) return marked;
  const field = Array.from(root.querySelectorAll<HTMLElement>(FIELDS)).find(visible);
  if (field) return field;
  const control = focusables(root)[0];
  if (control) return control;
  if (!root.hasAttribute("tabindex")) root.tabIndex = -1;
  return root;
}

/** Whether a modal dialog (one that keeps the focus) is open. */
export function modalOpen(): boolean {
  return open.some((m) => m.trap);
}

/** Whether any dialog or panel is open, a modal one or not. */
export function anyDialogOpen(): boolean {
  return open.length > 0;
}

/** Whether the element lies inside an open dialog or panel. */
export function insideModal(target: EventTarget | null): boolean {
  return target instanceof Node && open.some((m) => m.root.contains(target));
}

/**
 * Whether the key is Tab. WebKitGTK names Shift+Tab's key "Unidentified" (the
 * keyboard sends it as a left tab); its code still says Tab.
 */
export function isTabKey(e: KeyboardEvent | { key: string; code?: string }): boolean {
  return e.key === "Tab" || e.code === "Tab";
}

/**
 * Whether the key belongs to an open input-method composition (Chinese,
 * Japanese, … input): the input method takes it (Escape cancels the
 * composition, Enter confirms it), so no shortcut may act on it. WebKit marks
 * such keys with key code 229 even when the composition has just ended.
 */
export function isComposingKey(e: { isComposing?: boolean; keyCode?: number }): boolean {
  return e.isComposing === true || e.keyCode === 229;
}

// Escape is heard as the key comes back up, so that a field or a widget
// inside the dialog that uses it itself (and says so) keeps it.
function onKeyDown(e: KeyboardEvent) {
  const top = open[open.length - 1];
  if (!top) return;
  if (e.key === "Escape") {
    if (e.defaultPrevented || isComposingKey(e)) return;
    e.preventDefault();
    top.cancel();
  }
}

// Tab is held on its way down: a dialog drawn inside a panel whose own key
// handling stops the key would otherwise let it leave the dialog.
function onTabDown(e: KeyboardEvent) {
  if (!isTabKey(e) || e.ctrlKey || e.metaKey || e.altKey) return;
  const trap = [...open].reverse().find((m) => m.trap);
  if (!trap) return;
  const items = focusables(trap.root);
  const active = document.activeElement;
  if (items.length === 0) {
    e.preventDefault();
    trap.root.focus();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  if (!(active instanceof Node) || !trap.root.contains(active) || active === trap.root) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  } else if (e.shiftKey && active === first) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && active === last) {
    e.preventDefault();
    first.focus();
  }
}

function register(entry: OpenModal): () => void {
  if (open.length === 0) {
    window.addEventListener("keydown", onKeyDown);
    window.addEventListener("keydown", onTabDown, true);
  }
  open.push(entry);
  return () => {
    const at = open.indexOf(entry);
    if (at >= 0) open.splice(at, 1);
    if (open.length === 0) {
      window.removeEventListener("keydown", onKeyDown);
      window.removeEventListener("keydown", onTabDown, true);
    }
  };
}

/**
 * Makes the element a dialog for the keyboard while it is mounted: focus on
 * its first field (unless `autoFocus` is false), Tab kept inside (unless
 * `trap` is false: a panel beside the work), Escape calls `onCancel`.
 */
export function useModal<T extends HTMLElement>(onCancel: () => void, options: { trap?: boolean; autoFocus?: boolean } = {}) {
  const ref = useRef<T>(null);
  const cancel = useRef(onCancel);
  cancel.current = onCancel;
  const trap = options.trap ?? true;
  const autoFocus = options.autoFocus ?? true;
  useEffect(() => {
    const root = ref.current;
    if (!root) return;
    // (a field inside a widget's shadow root is where the focus goes back to, not the root's host)
    const focused = focusedElement();
    const before = focused instanceof HTMLElement ? focused : null;
    const unregister = register({ root, trap, cancel: () => cancel.current() });
    if (autoFocus && !root.contains(document.activeElement)) firstTarget(root).focus();
    return () => {
      unregister();
      // Give the focus back when it was inside the closing dialog or panel (or
      // lost to the page body): to where it was, or, when that is gone (the
      // menu entry that opened the dialog) or was nowhere, to the chat input,
      // so that the next Tab walks on from there.
      const now = document.activeElement;
      const lost = now === null || now === document.body || root.contains(now) || !now.isConnected;
      if (!lost) return;
      const usable = before && before.isConnected && before !== document.body && !root.contains(before);
      const back = usable ? before : open.length === 0 ? chatInput() : null;
      back?.focus();
    };
  }, [trap, autoFocus]);
  return ref;
}

/** The dimmed layer under a dialog; a click on it (not on the dialog) cancels when `closeOnBackdrop`. */
export function ModalOverlay({
  testId,
  onCancel,
  className = "dialog-overlay",
  closeOnBackdrop = false,
  label,
  children,
}: {
  testId?: string;
  onCancel: () => void;
  className?: string;
  closeOnBackdrop?: boolean;
  label?: string;
  children: ReactNode;
}) {
  const ref = useModal<HTMLDivElement>(onCancel);
  const onClick = (e: MouseEvent<HTMLDivElement>) => {
    if (closeOnBackdrop && e.target === e.currentTarget) onCancel();
  };
  return (
    <div ref={ref} className={className} data-testid={testId} role="dialog" aria-modal="true" aria-label={label} onClick={onClick}>
      {children}
    </div>
  );
}

// The Shell tab: a terminal widget on the one shared shell session that the
// agent's shell tool also types into. The user watches and types; the badge
// shows the session's state; Clear empties the screen; Reset ends the session
// and follows a new one.
import { useEffect, useRef, useState, type CSSProperties } from "react";
import { useTranslation } from "react-i18next";
import { Loader2, RotateCcw, SquareTerminal, Trash2 } from "lucide-react";
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
// The widget's style and ours for it, put into the terminal's shadow root (see below).
import widgetStyle from "@xterm/xterm/css/xterm.css?inline";
import screenStyle from "./terminalScreen.css?inline";
import { clipboard, dialog, invoke, listen, type UnlistenFn } from "../native";
import { translate } from "../texts/i18n";
import { nativeText } from "../texts/nativeText";
import { useAppStore, type AppStore } from "../store/appStore";
import {
  END_OF_OUTPUT,
  InputQueue,
  LINUX_MODE,
  OutputPuller,
  splitPieces,
  acceptsGeneration,
  badge,
  newRecord,
  recordChunk,
  watchAnswers,
  type OutputRecord,
  type OutputSlice,
  type SessionState,
} from "./terminalModel";
import { syncViewportPerFrame } from "./viewportSync";
import { focusedElement, focusPastElement, isTabKey } from "../dialogs/modal";
import "./terminal.css";

const THEMES = {
  dark: { background: "#1e1e1e", foreground: "#d4d4d4", cursor: "#ffffff", selectionBackground: "#264f78" },
  light: { background: "#ffffff", foreground: "#000000", cursor: "#000000", selectionBackground: "#add6ff" },
};
const themeFor = (theme: string) => (theme === "dark" ? THEMES.dark : THEMES.light);
// The lit cursor's colours, for the area's style that holds the blink (the widget's own
// cursor text colour when none is given).
const cursorColours = (theme: string) =>
  ({ "--terminal-cursor": themeFor(theme).cursor, "--terminal-cursor-text": "#000000" }) as CSSProperties;

// A session that ends this soon after the panel followed a new one is not
// followed again (a shell that cannot start would otherwise be restarted
// for ever); Reset is the way on then.
const FOLLOW_AGAIN_AFTER_MS = 3000;
// The cursor blinks for this long after the last keystroke or focus, then
// stays lit: a blink never ends by itself and keeps the window drawing
// twice a second while nothing happens.
export const CURSOR_BLINK_MS = 10_000;
/** The hint that tells how to leave the terminal; the widget's input points to it for screen readers. */
export const LEAVE_HINT_ID = "terminal-leave-hint";

/**
 * Tab belongs to the shell (completion) while the terminal has the keys, so
 * Ctrl+Tab leaves it for the next control and Ctrl+Shift+Tab for the one
 * before. WebKitGTK names Shift+Tab's key "Unidentified"; its code says Tab.
 */
export function isLeaveKey(e: { key: string; code?: string; ctrlKey: boolean; altKey: boolean; metaKey: boolean }): boolean {
  return isTabKey(e) && e.ctrlKey && !e.altKey && !e.metaKey;
}

/**
 * The place the widget is opened in: a shadow root on the area. The widget rewrites its own
 * style sheets at every size change (and theme change); in the page's engine a sheet rewritten
 * in the document restyles the whole page (seconds beside a long conversation), one inside a
 * shadow root only that root's tree. The widget's sheet and ours for it are given to the root,
 * as the page's sheets do not reach into it.
 */
function widgetPlace(area: HTMLElement): HTMLElement {
  const root = area.shadowRoot ?? area.attachShadow({ mode: "open" });
  const style = document.createElement("style");
  style.textContent = widgetStyle + "\n" + screenStyle;
  const place = document.createElement("div");
  place.className = "terminal-screen";
  root.replaceChildren(style, place);
  return place;
}

// Whether the terminal may take the keyboard on its own (when it is made,
// when its shell has connected): not from a field the user types in
// elsewhere (the chat, a dialog), whose keys must not land in the shell; the
// tab's own button, the page or the terminal itself give it up.
function mayTakeKeyboard(area: HTMLElement): boolean {
  const top = document.activeElement;
  if (!top || top === document.body || area.contains(top)) return true;
  // (the code editor's field is inside its widget's shadow root)
  const holder = focusedElement() as HTMLElement | null;
  return !(holder instanceof HTMLInputElement || holder instanceof HTMLTextAreaElement || !!holder?.isContentEditable);
}

// `printedBefore` before the first read from a session's start has told it.
const FIRST_READ_TELLS = Number.MAX_SAFE_INTEGER;

export function TerminalPanel({
  store = useAppStore,
  linuxMode = LINUX_MODE,
  cursorBlinkMs = CURSOR_BLINK_MS,
}: {
  store?: AppStore;
  linuxMode?: boolean;
  cursorBlinkMs?: number;
}) {
  const { t } = useTranslation();
  const theme = store((s) => s.theme);
  const area = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  const record = useRef<OutputRecord>(newRecord(store.getState().terminalBuffer));
  const generation = useRef<number | null>(null);
  const areaVisible = () => {
    const el = area.current;
    return !!el && el.clientWidth > 0 && el.clientHeight > 0 && document.visibilityState !== "hidden";
  };
  // Linux mode: the output is read from the session's buffer by position,
  // when the session says there is more (see OutputPuller).
  const puller = useRef<OutputPuller | null>(null);
  if (!puller.current) {
    puller.current = new OutputPuller({
      fetch: (offset) => invoke<OutputSlice>("shell_output_snapshot", { offset }),
      // The widget parses each piece it is given in one go and yields to
      // the page only between pieces: a large read goes in small pieces, so
      // the window stays responsive while it is drawn.
      write: (text, { start, total }) =>
        new Promise<void>((resolve) => {
          const widget = term.current;
          if (!widget) return resolve();
          recordChunk(record.current, text);
          const pieces = splitPieces(text);
          // The first read after the panel subscribed tells how much was printed before.
          if (printedBefore.current === FIRST_READ_TELLS) printedBefore.current = total;
          const again = start < printedBefore.current;
          if (again) redrawing.current++;
          const done = () => {
            if (again) redrawing.current--;
            resolve();
          };
          pieces.forEach((piece, i) => widget.write(piece, i === pieces.length - 1 ? done : undefined));
          if (!pieces.length) done();
        }),
      generation: () => generation.current,
      // Nothing is read before the subscription says which session to follow.
      visible: () => generation.current !== null && areaVisible() && !busy.current.resetting,
      newerSession: () => void follow(),
      onError: (e) => console.error("Failed to poll shell output snapshot:", e),
    });
  }
  // Output drawn again (the panel made anew, or a page loaded again reading
  // the session's output from its start) holds queries asked long ago: the
  // widget's answers to those are not sent, as the program that asked is
  // gone or reads other things now (a stale cursor report typed into an
  // editor). `redrawing` counts such writes the widget has not drawn yet;
  // `printedBefore` is where the output the panel follows live begins.
  const redrawing = useRef(0);
  const printedBefore = useRef(0);
  const following = useRef({ busy: false, last: 0 });
  const [connected, setConnected] = useState(false);
  const [resetting, setResetting] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [state, setState] = useState<SessionState>("idle");
  const [command, setCommand] = useState<string | null>(null);
  const [userIntervened, setUserIntervened] = useState(false);
  const busy = useRef({ resetting: false, confirming: false });

  const write = (text: string) => {
    term.current?.write(text);
    recordChunk(record.current, text);
  };
  const writeLine = (text: string) => write(text + "\r\n");
  const writeRed = (message: string) => write("\r\n\x1b[1;31m" + message + "\x1b[0m\r\n\r\n");
  const input = useRef(
    new InputQueue(
      (text, reply) => invoke("shell_input", reply ? { input: text, reply } : { input: text }),
      (e) => console.error("Failed to send shell input:", e),
    ),
  );
  const blinkTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const [blinking, setBlinking] = useState(true);
  // The blink is stopped by the area's own style (data-cursor-blink), not by the widget's
  // option: the widget answers an option change by rewriting its style sheets, and the engine
  // answers that by restyling the whole page (seconds beside a long conversation).
  const blinkAgain = () => {
    clearTimeout(blinkTimer.current);
    if (!term.current) return;
    setBlinking(true);
    blinkTimer.current = setTimeout(() => {
      if (!term.current) return;
      setBlinking(false);
    }, cursorBlinkMs);
  };
  // The shown shell has ended: keys typed now are held, a live shell is
  // followed (started when there is none) and the keys go to it, so nothing
  // typed runs in a shell the tab does not show.
  const ended = useRef(false);
  const heldKeys = useRef("");
  const send = (text: string, reply = false) => {
    if (reply) {
      // The shell that asked is gone with its output.
      if (!ended.current && !redrawing.current) input.current.push(text, true);
      return Promise.resolve();
    }
    blinkAgain();
    if (ended.current) {
      heldKeys.current += text;
      void follow();
      return Promise.resolve();
    }
    return input.current.push(text);
  };
  // The subscription's arguments: in Linux mode the page reads the output
  // itself and is only told that there is more.
  const subscribeArgs = (replayInitial: boolean) =>
    linuxMode ? { replayInitial, streamOutput: false } : { replayInitial };

  // Follows the session that replaced the one shown (after the shell
  // exited), so what the user types next goes to a shell they can see.
  const follow = async () => {
    const f = following.current;
    if (f.busy || busy.current.resetting || !term.current) return;
    f.busy = true;
    f.last = Date.now();
    try {
      const next = await invoke<number>("shell_subscribe_output", subscribeArgs(true));
      if (busy.current.resetting || !term.current) return;
      generation.current = next;
      printedBefore.current = 0;
      puller.current!.reset(0);
      ended.current = false;
      const keys = heldKeys.current;
      heldKeys.current = "";
      if (keys) void input.current.push(keys);
      setState("idle");
      setCommand(null);
      setUserIntervened(false);
      setConnected(true);
      if (linuxMode) puller.current!.ring();
    } catch (e) {
      console.error("Failed to initialize shell:", e);
      if (term.current) writeRed(translate("shell.initError", { error: nativeText(String(e)) }));
    } finally {
      f.busy = false;
    }
  };

  useEffect(() => {
    const el = area.current!;
    let removed = false;
    const unlisten: UnlistenFn[] = [];
    let fitTimer: ReturnType<typeof setTimeout> | undefined;
    let resizeTimer: ReturnType<typeof setTimeout> | undefined;
    let lastSize: { rows: number; cols: number } | null = null;

    // The widget's own texts (its input's label, read by screen readers) follow the interface's language.
    Terminal.strings.promptLabel = t("shell.inputLabel");
    Terminal.strings.tooMuchOutput = t("shell.tooMuchOutput");
    const widget = new Terminal({
      cursorBlink: true,
      fontSize: 14,
      fontFamily: 'Consolas, "Courier New", monospace',
      scrollback: 50_000,
      theme: themeFor(store.getState().theme),
    });
    const fit = new FitAddon();
    widget.loadAddon(fit);
    widget.open(widgetPlace(el));
    syncViewportPerFrame(widget);
    term.current = widget;
    widget.textarea?.addEventListener("focus", blinkAgain);
    if (mayTakeKeyboard(el)) widget.focus();
    blinkAgain();

    const answering = watchAnswers(widget);
    widget.onData((data) => void send(data, answering(data)));
    // Ctrl+V is left to the paste event below, so a paste is sent once. The
    // leave keys never reach the shell.
    widget.attachCustomKeyEventHandler((e) => {
      if (isLeaveKey(e)) {
        if (e.type === "keydown") {
          e.preventDefault();
          leave(e.shiftKey);
        }
        return false;
      }
      return !(e.ctrlKey && (e.key === "v" || e.key === "V"));
    });
    // Ctrl+V's paste sends the clipboard. A middle click's paste is the
    // primary selection's, which only the engine's own paste brings (the
    // event's data holds the clipboard's text here): the engine puts it into
    // the widget's hidden input, and what it put there is sent and taken
    // out again. Both go as the widget's paste: marked as one when the
    // program asked for that (the shell's line editor does), so a pasted
    // tab or line break is text on the line, not a completion or a command
    // run before the user pressed Enter.
    let middlePress = false;
    let primaryPaste = false;
    const onPress = (e: Event) => {
      middlePress = e.type === "mousedown" && (e as MouseEvent).button === 1;
    };
    const onPaste = (e: ClipboardEvent) => {
      e.stopPropagation();
      const input = widget.textarea;
      if (middlePress && input) {
        middlePress = false;
        primaryPaste = true;
        input.value = "";
        return;
      }
      e.preventDefault();
      clipboard
        .readText()
        .then((text) => {
          if (text && term.current === widget) widget.paste(text);
        })
        .catch(() => {});
    };
    const onPasted = (e: Event) => {
      const input = widget.textarea;
      if (!primaryPaste || !input) return;
      primaryPaste = false;
      e.stopPropagation();
      const text = input.value;
      input.value = "";
      if (text) widget.paste(text);
    };
    el.addEventListener("mousedown", onPress, true);
    el.addEventListener("keydown", onPress, true);
    el.addEventListener("paste", onPaste, true);
    el.addEventListener("input", onPasted, true);
    // Input starts the cursor's blink again.
    const wakeEvents = ["keydown", "compositionstart", "beforeinput", "mousedown", "paste"] as const;
    for (const name of wakeEvents) el.addEventListener(name, blinkAgain, true);

    const doFit = () => {
      if (el.clientWidth === 0 || el.clientHeight === 0) return;
      // Shown again (or resized): read what came while hidden.
      if (linuxMode) puller.current!.ring();
      fit.fit();
      if (lastSize && lastSize.rows === widget.rows && lastSize.cols === widget.cols) return;
      lastSize = { rows: widget.rows, cols: widget.cols };
      clearTimeout(resizeTimer);
      const size = lastSize;
      resizeTimer = setTimeout(() => {
        invoke("shell_resize", size).catch((e) => console.error("Failed to resize shell:", e));
      }, 150);
    };
    doFit();

    const startEmpty = record.current.chunks.length === 0;
    if (!startEmpty) {
      redrawing.current++;
      const chunks = record.current.chunks;
      chunks.forEach((c, i) => widget.write(c, i === chunks.length - 1 ? () => redrawing.current-- : undefined));
      widget.scrollToBottom();
    } else {
      writeLine(`\x1b[1;36m${translate("shell.banner")}\x1b[0m`);
      writeLine(translate("shell.connectingLine"));
      writeLine("");
    }

    const onVisibility = () => {
      if (linuxMode) puller.current!.ring();
    };
    document.addEventListener("visibilitychange", onVisibility);

    const start = async () => {
      try {
        const on = async (name: string, fn: (p: any) => void) => {
          const off = await listen<any>(name, ({ payload }) => {
            if (!payload || !acceptsGeneration(generation.current, payload.generation)) return;
            fn(payload);
          });
          if (removed) off();
          else unlisten.push(off);
        };
        await on("shell_output_stream", (p) => {
          if (linuxMode) return puller.current!.ring();
          if (!term.current || !p.output) return;
          write(p.output);
        });
        await on("shell_exit", (p) => {
          ended.current = true;
          setState("terminated");
          setCommand(null);
          setUserIntervened(false);
          void (async () => {
            // The ended shell's last output first, then the message.
            if (linuxMode) await puller.current!.drain();
            writeRed(translate("shell.exited", { code: String(p.code) }));
            if (Date.now() - following.current.last >= FOLLOW_AGAIN_AFTER_MS) await follow();
          })();
        });
        await on("shell_error", (p) => {
          void (async () => {
            // The output that came before the error first, as with an exit.
            if (linuxMode) await puller.current!.drain();
            writeRed(translate("shell.error", { message: p.message }));
          })();
        });
        // A command of the agent ran (in a shell it may have started after
        // the shown one ended): the tab goes to that shell.
        const offRecord = await listen<any>("shell_output", () => {
          if (ended.current) void follow();
        });
        if (removed) offRecord();
        else unlisten.push(offRecord);
        await on("shell_state_changed", (p) => {
          setState(p.state);
          setCommand(p.command ?? null);
          setUserIntervened(!!p.user_intervened);
        });
        if (removed) return;
        // The output printed before now is read from its start, as it was.
        if (startEmpty) printedBefore.current = FIRST_READ_TELLS;
        generation.current = await invoke<number>("shell_subscribe_output", subscribeArgs(startEmpty));
        if (linuxMode) {
          // A panel made again goes on from the output's present end.
          if (startEmpty) puller.current!.reset(0);
          else {
            const end = await invoke<OutputSlice>("shell_output_snapshot", { offset: END_OF_OUTPUT });
            puller.current!.reset(end.total ?? 0);
          }
          puller.current!.ring();
        }
        if (removed) return;
        setConnected(true);
        if (mayTakeKeyboard(el)) widget.focus();
      } catch (e) {
        console.error("Failed to initialize shell:", e);
        if (!removed) writeRed(translate("shell.initError", { error: nativeText(String(e)) }));
      }
    };
    void start();

    const observer = new ResizeObserver(() => {
      clearTimeout(fitTimer);
      fitTimer = setTimeout(doFit, 100);
    });
    observer.observe(el);

    return () => {
      removed = true;
      store.getState().setTerminalBuffer([...record.current.chunks]);
      clearTimeout(fitTimer);
      clearTimeout(resizeTimer);
      clearTimeout(blinkTimer.current);
      widget.textarea?.removeEventListener("focus", blinkAgain);
      document.removeEventListener("visibilitychange", onVisibility);
      for (const off of unlisten) off();
      observer.disconnect();
      el.removeEventListener("mousedown", onPress, true);
      el.removeEventListener("keydown", onPress, true);
      el.removeEventListener("paste", onPaste, true);
      el.removeEventListener("input", onPasted, true);
      for (const name of wakeEvents) el.removeEventListener(name, blinkAgain, true);
      widget.dispose();
      el.shadowRoot?.replaceChildren();
      term.current = null;
    };
    // The panel is made once; its handlers read the latest values through refs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (term.current) term.current.options.theme = themeFor(theme);
  }, [theme]);

  // The widget's input tells screen readers how to leave it: in the text itself, as a reference
  // to the hint by its id does not reach into the shadow root.
  useEffect(() => {
    term.current?.textarea?.setAttribute("aria-description", t("shell.leaveHint"));
  }, [t]);

  const leave = (backward: boolean) => {
    const el = area.current;
    if (el) focusPastElement(el, backward);
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLDivElement>) => {
    // Keys typed into the widget (in the area's shadow root: the event's target is the area
    // then, its first step the widget's input) are the widget's business.
    if (e.nativeEvent.composedPath()[0] !== e.currentTarget) return;
    if (isLeaveKey(e)) {
      e.preventDefault();
      leave(e.shiftKey);
      return;
    }
    let input: string | null = null;
    if (e.key === "Enter") input = "\r";
    else if (e.key === "Backspace") input = "\x7f";
    else if (e.key === "Tab") input = "\t";
    else if (e.key === "Escape") input = "\x1b";
    else if (e.key.length === 1 && !e.metaKey && !e.altKey) input = e.key;
    if (input === null) return;
    e.preventDefault();
    void send(input);
  };

  const clear = () => {
    term.current?.clear();
    record.current = newRecord();
  };

  const reset = async () => {
    if (busy.current.resetting || busy.current.confirming) return;
    busy.current.confirming = true;
    setConfirming(true);
    let ok = false;
    try {
      ok = await dialog.confirm(t("shell.resetConfirm"), { title: t("tabs.shell"), kind: "warning" });
    } catch {
      ok = false;
    } finally {
      busy.current.confirming = false;
      setConfirming(false);
    }
    if (!ok) return;
    busy.current.resetting = true;
    setResetting(true);
    setConnected(false);
    setState("terminated");
    setCommand(null);
    setUserIntervened(false);
    generation.current = null;
    printedBefore.current = 0;
    puller.current!.reset(0);
    try {
      await invoke("shell_terminate");
      if (term.current) {
        term.current.clear();
        term.current.reset();
        record.current = newRecord();
        writeLine(`\x1b[1;36m${translate("shell.banner")}\x1b[0m`);
        writeLine(translate("shell.resettingLine"));
        writeLine("");
      }
      generation.current = await invoke<number>("shell_subscribe_output", subscribeArgs(true));
      ended.current = false;
      heldKeys.current = "";
      setState("idle");
      setConnected(true);
    } catch (e) {
      console.error("Failed to restart shell:", e);
      if (term.current) writeRed(translate("shell.restartError", { error: nativeText(String(e)) }));
    } finally {
      busy.current.resetting = false;
      setResetting(false);
    }
    if (linuxMode) puller.current!.ring();
  };

  const b = badge(connected, resetting, state, userIntervened);
  return (
    <div className="terminal-panel" data-testid="terminal-panel">
      <div className="terminal-header">
        <SquareTerminal size={16} className="terminal-icon" />
        <span className="terminal-title">{t("tabs.shell")}</span>
        <span
          className={`terminal-badge terminal-badge-${b.tone}`}
          data-testid="terminal-status"
          data-state={state}
          title={command ?? undefined}
        >
          {t(b.key)}
        </span>
        <span className="terminal-gap" />
        <span className="terminal-hint" id={LEAVE_HINT_ID} data-testid="terminal-leave-hint" title={t("shell.leaveHint")}>
          {t("shell.leaveHint")}
        </span>
        <button
          type="button"
          className="terminal-button"
          title={t("shell.clear")}
          data-testid="terminal-clear"
          disabled={!connected}
          onClick={clear}
        >
          <Trash2 size={15} />
        </button>
        <button
          type="button"
          className="terminal-button"
          title={t("shell.restart")}
          data-testid="terminal-reset"
          disabled={resetting || confirming}
          onClick={() => void reset()}
        >
          {resetting ? <Loader2 size={15} className="terminal-spin" /> : <RotateCcw size={15} />}
        </button>
      </div>
      <div
        className="terminal-area"
        data-testid="terminal-area"
        data-terminal
        data-cursor-blink={blinking ? "true" : "false"}
        style={cursorColours(theme)}
        tabIndex={0}
        aria-describedby={LEAVE_HINT_ID}
        ref={area}
        onMouseDown={() => term.current?.focus()}
        onKeyDown={onKeyDown}
      />
    </div>
  );
}

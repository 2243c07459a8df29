// The chat pane: the conversation as a scrolling list over the chat input.
import { useEffect, useMemo, useRef, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { MessageSquare } from "lucide-react";
import { useAppStore } from "../store/appStore";
import { ChatInput } from "./ChatInput";
import { AnswerDrawing, type AnswerDrawn } from "./MarkdownBody";
import { MessageItem } from "./MessageItem";
import { animationFrameScheduler } from "./stream";
import "./chat.css";

// How close to the end (in pixels) still counts as being at the end.
const AT_END_SLACK = 48;
// How long after the user touched the list a scroll counts as theirs.
const USER_SCROLL_MS = 1000;

function MessageList({ scroller }: { scroller: RefObject<HTMLDivElement | null> }) {
  const { t } = useTranslation();
  const messages = useAppStore((s) => s.messages);
  const isStreaming = useAppStore((s) => s.isStreaming);
  const end = useRef<HTMLDivElement>(null);
  // Whether the view shows the end of the list: the answer is followed only
  // then, so that a user who scrolled up to read is left where they are.
  const following = useRef(true);
  // When the user last touched the list (wheel, touch, pointer, keys), and whether a pointer
  // button pressed on it is still held (a press on the scroll bar may wait any time before
  // the thumb moves).
  const touched = useRef(-Infinity);
  const pressed = useRef(false);
  const touchedLately = () => pressed.current || performance.now() - touched.current < USER_SCROLL_MS;

  // Where the view was when its place was last taken into account.
  const lastTop = useRef<number | null>(null);
  const noteScroll = useRef((_untold?: boolean) => {});
  noteScroll.current = (untold = false) => {
    const el = scroller.current;
    if (!el) return;
    const top = el.scrollTop;
    // (no scroll to tell of: the list changing size under a view that stays is not one)
    if (untold && top === lastTop.current) return;
    const distance = el.scrollHeight - top - el.clientHeight;
    // Reaching the end resumes the following; only the user's own scroll away from it (a
    // wheel, a touch, a press on the list or its scroll bar, a key) stops it. The page moves
    // the view up too, by itself: a long answer's groups the engine skips out of sight take
    // their heights as they come in sight, and the engine keeps what is in sight in place,
    // so a view just brought to the end moves up by a group's worth while the answer grows
    // on (taken for the user's scroll, that stopped the following for the rest of a long
    // answer).
    if (distance <= AT_END_SLACK) following.current = true;
    else if (lastTop.current !== null && top < lastTop.current && touchedLately()) following.current = false;
    lastTop.current = top;
  };

  // The list's own move to the end. Where the end is a little higher than the view (an
  // answer's last piece drawn anew, shorter for a moment), that is a move up: the place it
  // leaves is noted as the view's, so that it is not taken for the user's scroll away from
  // the end.
  const toEnd = () => {
    end.current?.scrollIntoView?.({ block: "end" });
    if (scroller.current) lastTop.current = scroller.current.scrollTop;
  };

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    lastTop.current = el.scrollTop;
    const onScroll = () => {
      noteScroll.current();
      unpin.current();
    };
    const onTouch = () => void (touched.current = performance.now());
    const touches = ["wheel", "touchstart", "touchmove", "pointerdown"] as const;
    // A key scrolls the list also where the focus is outside it (on the page's body, after a
    // click in the list): any key pressed outside a field counts.
    const onKey = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement | null;
      if (!target?.closest?.("input, textarea, select, [contenteditable]")) onTouch();
    };
    const onPress = () => void (pressed.current = true);
    // The release may come anywhere (the pointer left the list while dragging): the window hears
    // it; a pointer that moves with no button down tells it too, where no release came.
    // (the window's own blur: the press that takes the focus from a field blurs that field)
    const onRelease = (e: Event) => {
      if (!pressed.current || (e.type === "pointermove" && (e as PointerEvent).buttons !== 0)) return;
      if (e.type === "blur" && e.target !== window) return;
      pressed.current = false;
      touched.current = performance.now();
    };
    const releases = ["pointerup", "pointercancel", "mouseup", "pointermove", "blur"] as const;
    el.addEventListener("scroll", onScroll, { passive: true });
    for (const name of touches) el.addEventListener(name, onTouch, { passive: true });
    el.addEventListener("pointerdown", onPress, { passive: true });
    for (const name of releases) window.addEventListener(name, onRelease, { passive: true, capture: true });
    window.addEventListener("keydown", onKey, { passive: true, capture: true });
    return () => {
      el.removeEventListener("scroll", onScroll);
      for (const name of touches) el.removeEventListener(name, onTouch);
      el.removeEventListener("pointerdown", onPress);
      for (const name of releases) window.removeEventListener(name, onRelease, { capture: true });
      window.removeEventListener("keydown", onKey, { capture: true });
    };
  }, [scroller]);

  // An answer let go may be shorter than it was held (a text drawn as it finished differs
  // from its streamed form): the list would shrink under a view that does not follow it, and
  // the page move that view up. The list is kept as tall as the view's bottom until the
  // content reaches it again or the user scrolls away from that blank; where nothing of the
  // content is left in the view, the view goes to the end of what is left.
  const list = useRef<HTMLDivElement>(null);
  const pinned = useRef(false);
  const pin = () => {
    const box = scroller.current;
    const element = list.current;
    if (!box || !element) return;
    const need = box.getBoundingClientRect().bottom - element.getBoundingClientRect().top;
    if (need <= 0) return;
    element.style.minHeight = `${need}px`;
    pinned.current = true;
  };
  const unpin = useRef((_always?: boolean) => {});
  unpin.current = (always = false) => {
    const box = scroller.current;
    const element = list.current;
    if (!pinned.current || !box || !element || !end.current) return;
    const reach = end.current.getBoundingClientRect().bottom;
    const view = box.getBoundingClientRect();
    if (!always && reach < view.bottom && reach > view.top) return;
    element.style.removeProperty("min-height");
    pinned.current = false;
  };

  // (another conversation shown: nothing of the one held for is left)
  const first = messages.length > 0 ? messages[0].id : null;
  useEffect(() => unpin.current(true), [first]);

  // A message the user sends brings the view to the end, wherever it was
  // scrolled to, and the answer to it is followed from there.
  const lastSent = useRef<string | null>(null);
  useEffect(() => {
    const last = messages[messages.length - 1];
    if (!last || last.type !== "user" || last.source === "feishu" || last.id === lastSent.current) return;
    lastSent.current = last.id;
    unpin.current(true);
    following.current = true;
    toEnd();
  }, [messages]);

  // Follow a streaming answer while the view is at its end; nothing moves the
  // list while nothing streams (an answer that ended is brought in sight as it settles).
  // The view goes to the end at once, in the frame the text comes in: a smooth scroll
  // started anew at every frame never reached an end that kept moving (the view stayed
  // thousands of pixels behind the newest text), and each of its steps cost the page time in
  // proportion to the whole answer (every code block and list box that scrolls on its own is
  // moved with the view): a megabyte answer's frames came to cost three times what they did
  // at its start, and the page fell behind the model.
  useEffect(() => {
    if (!isStreaming) return;
    // A scroll the page has not told of yet (the user's, since the last frame) counts
    // before the list moves the view: it may have taken the view away from the end.
    noteScroll.current(true);
    if (following.current) toEnd();
  }, [messages, isStreaming]);

  // A streamed answer may go on growing after its last text came: its finished pieces take
  // the place of the streamed ones over frames, with no change to the messages, for a minute
  // and more for a megabyte answer. Meanwhile the view stays where it was (the answer holds its
  // height): what the page draws out of sight costs it little, and a view kept at the end of
  // what it draws has it lay out and paint that every frame (measured: the drawing took half as
  // long again). Once the answer is drawn, a view that followed its end is brought to the new
  // end, and kept there while the answer settles (the groups that come in sight take their
  // heights); then nothing moves the list.
  const settling = useRef(0);
  const reportDrawn = useMemo(
    () => (state: AnswerDrawn) => {
      if (state === "let go") {
        settling.current++;
        // (told before the answer's height is free: the view goes to the end as it then is)
        if (following.current && !touchedLately()) toEnd();
        else {
          pin();
          // (the list, held, does not change size as the answer shrinks: looked at once laid out)
          animationFrameScheduler.request(() => unpin.current());
        }
      } else if (state === "settled") {
        if (settling.current > 0) settling.current--;
        unpin.current();
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  const shown = messages.length > 0;
  useEffect(() => {
    const element = list.current;
    if (!element) return;
    const observer = new ResizeObserver(() => {
      unpin.current();
      // (not while the user scrolls: their scroll wins)
      if (following.current && settling.current > 0 && !touchedLately()) toEnd();
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [shown]);

  if (messages.length === 0) {
    return (
      <div className="chat-empty" data-testid="chat-empty">
        <div className="chat-empty-tile">
          <MessageSquare size={24} aria-hidden />
        </div>
        <div className="chat-empty-title">{t("chat.noMessages")}</div>
        <div className="chat-empty-hint">{t("chat.startConversation")}</div>
      </div>
    );
  }
  return (
    <div className="chat-messages text-selectable" data-testid="chat-messages" ref={list}>
      <AnswerDrawing.Provider value={reportDrawn}>
        {messages.map((m) => (
          <MessageItem key={m.id} message={m} />
        ))}
      </AnswerDrawing.Provider>
      <div ref={end} className="chat-end" />
    </div>
  );
}

export function ChatView() {
  const scroller = useRef<HTMLDivElement>(null);
  return (
    <div className="chat-view" data-testid="chat-view">
      <div className="chat-scroll" ref={scroller} data-testid="chat-scroll">
        <MessageList scroller={scroller} />
      </div>
      <ChatInput />
    </div>
  );
}

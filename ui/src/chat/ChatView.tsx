// The chat pane: the conversation as a scrolling list over the chat input.
import { useEffect, useRef, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { MessageSquare } from "lucide-react";
import { useAppStore } from "../store/appStore";
import { ChatInput } from "./ChatInput";
import { MessageItem } from "./MessageItem";
import "katex/dist/katex.min.css";
import "./chat.css";

// How close to the end (in pixels) still counts as being at the end.
const AT_END_SLACK = 48;

function MessageList({ scroller }: { scroller: RefObject<HTMLDivElement | null> }) {
  const { t } = useTranslation();
  const messages = useAppStore((s) => s.messages);
  const isStreaming = useAppStore((s) => s.isStreaming);
  const end = useRef<HTMLDivElement>(null);
  // Whether the view shows the end of the list: the answer is followed only
  // then, so that a user who scrolled up to read is left where they are.
  const following = useRef(true);

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    let last = el.scrollTop;
    const onScroll = () => {
      const distance = el.scrollHeight - el.scrollTop - el.clientHeight;
      // Moving up away from the end stops the following (the list's own smooth
      // scroll only ever moves down); reaching the end again resumes it.
      if (distance <= AT_END_SLACK) following.current = true;
      else if (el.scrollTop < last) following.current = false;
      last = el.scrollTop;
    };
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => el.removeEventListener("scroll", onScroll);
  }, [scroller]);

  // A message the user sends brings the view to the end, wherever it was
  // scrolled to, and the answer to it is followed from there.
  const lastSent = useRef<string | null>(null);
  useEffect(() => {
    const last = messages[messages.length - 1];
    if (!last || last.type !== "user" || last.source === "feishu" || last.id === lastSent.current) return;
    lastSent.current = last.id;
    following.current = true;
    end.current?.scrollIntoView?.({ block: "end" });
  }, [messages]);

  // Follow a streaming answer while the view is at its end; nothing moves the
  // list while nothing streams.
  useEffect(() => {
    if (isStreaming && following.current) end.current?.scrollIntoView?.({ behavior: "smooth", block: "end" });
  }, [messages, isStreaming]);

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
    <div className="chat-messages text-selectable" data-testid="chat-messages">
      {messages.map((m) => (
        <MessageItem key={m.id} message={m} />
      ))}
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

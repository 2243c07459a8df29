// The chat pane: the conversation as a scrolling list over the chat input.
import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { MessageSquare } from "lucide-react";
import { useAppStore } from "../store/appStore";
import { ChatInput } from "./ChatInput";
import { MessageItem } from "./MessageItem";
import "katex/dist/katex.min.css";
import "./chat.css";

function MessageList() {
  const { t } = useTranslation();
  const messages = useAppStore((s) => s.messages);
  const isStreaming = useAppStore((s) => s.isStreaming);
  const end = useRef<HTMLDivElement>(null);

  // Follow a streaming answer; nothing moves the list while nothing streams.
  useEffect(() => {
    if (isStreaming) end.current?.scrollIntoView?.({ behavior: "smooth" });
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
  return (
    <div className="chat-view" data-testid="chat-view">
      <div className="chat-scroll">
        <MessageList />
      </div>
      <ChatInput />
    </div>
  );
}

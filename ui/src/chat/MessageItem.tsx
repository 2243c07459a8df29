// One item of the message list, drawn by the kind of its record. Items are
// memoised on their record: a store change that leaves a record as it was
// does not draw its item again.
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import {
  AlertCircle,
  Bot,
  Check,
  CheckCircle,
  ChevronDown,
  ChevronRight,
  Copy,
  FileText,
  MessageCircle,
  User,
  Wrench,
  X,
} from "lucide-react";
import { clipboard, createWebviewWindow, type WebviewWindow } from "../native";
import type { AttachedImage, ChatMessage } from "../store/types";
import { MarkdownBody } from "./MarkdownBody";
import { printDocumentUrl } from "./printDocument";
import { nativeText } from "../texts/nativeText";
import { cutEnd, cutStart, showBidiControls } from "../format/text";

export const COPIED_MS = 2000;

export function imageDataUrl(image: Pick<AttachedImage, "mimeType" | "data">): string {
  return `data:${image.mimeType};base64,${image.data}`;
}

/** The argument text of a tool call: the partial text while it does not parse, else indented JSON. */
export function toolArgsText(args: ChatMessage["toolArgs"] | unknown): string {
  if (args === undefined || args === null) return "";
  if (typeof args === "object" && typeof (args as { _partial?: unknown })._partial === "string")
    return (args as { _partial: string })._partial;
  return JSON.stringify(args, null, 2);
}

// A tool whose answer is a text (a Markdown report) may hand it over written
// as a JSON string; it is shown as the text it holds, not as a quoted literal.
function unquoted(text: string): string {
  const trimmed = text.trim();
  if (trimmed.length < 2 || trimmed[0] !== '"' || trimmed[trimmed.length - 1] !== '"') return text;
  try {
    const value: unknown = JSON.parse(trimmed);
    return typeof value === "string" ? value : text;
  } catch {
    return text;
  }
}

/** The most of a tool result's text drawn in its card; the copy button still gives the whole result. */
export const TOOL_PREVIEW_CHARS = 20_000;
// A longer result shows its head and its tail (how a command ended).
export const TOOL_PREVIEW_TAIL_CHARS = 8_000;

/** The shown text of a tool result: its text content when it has one, else the JSON form. */
export function toolResultText(result: unknown): string {
  if (typeof result === "object" && result !== null) {
    const content = (result as { content?: unknown }).content;
    if (typeof content === "string" && content.trim() !== "") return unquoted(content);
    if (Array.isArray(content)) {
      const texts = content
        .filter(
          (c): c is { type: "text"; text: string } =>
            typeof c === "object" && c !== null && c.type === "text" && typeof c.text === "string",
        )
        .map((c) => c.text);
      if (texts.length > 0) return unquoted(texts.join("\n"));
    }
    return JSON.stringify(result, null, 2);
  }
  return String(result);
}

/** The turn is shown but its save to the session file failed: why, where the user looks. */
function NotSavedNote({ message }: { message: ChatMessage }) {
  const { t } = useTranslation();
  if (!message.notSaved) return null;
  return (
    <div className="message-not-sent" data-testid="message-not-saved" role="alert">
      <AlertCircle size={13} aria-hidden />
      <span>{`${t("chat.notSaved")}: ${nativeText(message.notSaved.error)}`}</span>
    </div>
  );
}

/** Whether a run failed for want of a key (each provider words it its own way). */
export function lacksApiKey(error: string): boolean {
  return /API key not found/.test(error);
}

/**
 * The variables a failure for want of a key says to set ("Set X env var",
 * "Set X or Y env var"): the model's own, which the note then names instead
 * of the built-in providers' list. Empty when the failure names none.
 */
export function missingKeyVariables(error: string): string[] {
  const names = /\bSet ([A-Za-z][A-Za-z0-9_]*(?: or [A-Za-z][A-Za-z0-9_]*)*) env var/.exec(error);
  return names ? names[1].split(" or ") : [];
}

function KeyHint({ error }: { error: string }) {
  const { t } = useTranslation();
  const variables = missingKeyVariables(error);
  return (
    <div className="message-not-sent" data-testid="message-key-hint">
      <span>
        {variables.length > 0
          ? t("chat.apiKeyHintFor", { variables: variables.join(t("chat.apiKeyHintOr")) })
          : t("chat.apiKeyHint")}
      </span>
    </div>
  );
}

function UserItem({ message }: { message: ChatMessage }) {
  const { t } = useTranslation();
  const [fullSize, setFullSize] = useState<string | null>(null);
  const feishu = message.source === "feishu";
  return (
    <div className={message.notSent || message.failed ? "message-user not-sent" : "message-user"} data-testid="message-user">
      <div className={`message-header ${feishu ? "feishu" : "user"}`}>
        {feishu ? <MessageCircle size={14} aria-hidden /> : <User size={14} aria-hidden />}
        <span className={feishu ? "label strong" : "label"}>{feishu ? t("chat.feishu") : t("chat.user")}</span>
        {message.queued && <span className="message-queued">({t("chat.queued")})</span>}
      </div>
      {message.notSent && (
        <div className="message-not-sent" data-testid="message-not-sent">
          <AlertCircle size={13} aria-hidden />
          <span>
            {message.notSent.error !== undefined
              ? `${t("chat.notSent")}: ${nativeText(message.notSent.error)}`
              : t("chat.droppedByStop")}
          </span>
        </div>
      )}
      {message.failed && !message.notSent && (
        <div className="message-not-sent" data-testid="message-failed" role="alert">
          <AlertCircle size={13} aria-hidden />
          <span>{`${t("chat.failed")}: ${nativeText(message.failed.error)}`}</span>
        </div>
      )}
      <NotSavedNote message={message} />
      {message.failed && !message.notSent && lacksApiKey(message.failed.error) && (
        <KeyHint error={message.failed.error} />
      )}
      <MarkdownBody content={message.content} list="basic" />
      {message.images && message.images.length > 0 && (
        <div className="message-images">
          {message.images.map((image) => (
            <img
              key={image.id}
              src={imageDataUrl(image)}
              alt={image.name}
              className="message-thumb"
              onClick={() => setFullSize(imageDataUrl(image))}
            />
          ))}
        </div>
      )}
      {fullSize !== null && (
        <div className="image-viewer" data-testid="image-viewer" onClick={() => setFullSize(null)}>
          <img src={fullSize} alt={t("chat.fullSize")} onClick={(e) => e.stopPropagation()} />
          <button type="button" className="image-viewer-close" title={t("dialog.close")} onClick={() => setFullSize(null)}>
            <X size={20} aria-hidden />
          </button>
        </div>
      )}
    </div>
  );
}

/** The item's print window: opened on demand, closed when the item goes. */
function usePrintWindow(): [boolean, (content: string, title: string) => Promise<void>] {
  const current = useRef<WebviewWindow | null>(null);
  const [opening, setOpening] = useState(false);
  useEffect(
    () => () => {
      const open = current.current;
      current.current = null;
      open?.close().catch((e) => console.error("Failed to close print window:", e));
    },
    [],
  );
  const print = async (content: string, title: string) => {
    const previous = current.current;
    if (previous) {
      current.current = null;
      try {
        await previous.close();
      } catch (e) {
        console.error("Failed to close previous print window:", e);
      }
    }
    setOpening(true);
    try {
      const forget = () => {
        if (current.current === win) current.current = null;
      };
      const win: WebviewWindow = createWebviewWindow(
        `print-${Date.now()}`,
        { url: printDocumentUrl(content), title, width: 800, height: 600, center: true },
        {
          onDestroyed: forget,
          onError: (e) => {
            console.error("Failed to create print window:", e);
            forget();
          },
        },
      );
      current.current = win;
    } catch (e) {
      console.error("Failed to open print window:", e);
      current.current = null;
    } finally {
      setOpening(false);
    }
  };
  return [opening, print];
}

function AssistantItem({ message }: { message: ChatMessage }) {
  const { t } = useTranslation();
  const [opening, print] = usePrintWindow();
  return (
    <div className="message-assistant" data-testid="message-assistant">
      <div className="message-header assistant">
        <Bot size={14} aria-hidden />
        <span className="label">{t("chat.assistant")}</span>
        {message.isStreaming && <span className="muted">({t("chat.streaming")})</span>}
        {!message.isStreaming && message.content !== "" && (
          <button
            type="button"
            className="message-print"
            data-testid="message-print"
            title={t("chat.saveAsPdf")}
            disabled={opening}
            onClick={() => void print(message.content, t("chat.printMessage"))}
          >
            <FileText size={13} aria-hidden />
          </button>
        )}
      </div>
      <NotSavedNote message={message} />
      {message.content === "" ? (
        // "Thinking..." only while this turn is still streaming: a finished turn
        // that held only tool calls has no text of its own.
        message.isStreaming && (
          <div className="markdown-content">
            <span className="muted">{t("chat.thinking")}</span>
            <span className="streaming-cursor" data-testid="streaming-cursor" />
          </div>
        )
      ) : (
        <MarkdownBody content={message.content} list="extended" streaming={Boolean(message.isStreaming)} />
      )}
    </div>
  );
}

function ToolCallItem({ message }: { message: ChatMessage }) {
  const { t } = useTranslation();
  const [expanded, setExpanded] = useState(true);
  const Chevron = expanded ? ChevronDown : ChevronRight;
  const progress = message.toolRunning ? message.toolProgress : undefined;
  return (
    <div className="message-tool-call" data-testid="message-tool-call">
      <button type="button" className="tool-header" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
        <Chevron size={14} aria-hidden />
        {message.isError || message.toolCancelled ? (
          <AlertCircle size={14} className="tone-error" aria-hidden />
        ) : (
          <Wrench size={14} className="tone-amber" aria-hidden />
        )}
        {/* The tool's own name, as the model called it: not a word of the interface. */}
        <span className={message.isError || message.toolCancelled ? "tool-name tone-error" : "tool-name tone-amber"} translate="no">
          {showBidiControls(message.toolName ?? "")}
        </span>
        {progress && (
          <span className="tool-progress muted" data-testid="tool-progress">
            {t("chat.toolProgress", {
              done: progress.done.toLocaleString("en-US"),
              total: progress.total.toLocaleString("en-US"),
            })}
          </span>
        )}
        {message.toolCancelled && (
          <span className="tool-stopped tone-error" data-testid="tool-stopped">
            {t("chat.toolStopped")}
          </span>
        )}
      </button>
      {expanded && (
        <pre className="tool-box">
          {showBidiControls(toolArgsText(message.toolArgs))}
          {message.isStreaming && <span className="streaming-cursor" />}
        </pre>
      )}
    </div>
  );
}

function ToolResultBody({ result }: { result: unknown }) {
  const { t } = useTranslation();
  const text = useMemo(() => toolResultText(result), [result]);
  if (text.length <= TOOL_PREVIEW_CHARS) return <pre className="tool-box">{showBidiControls(text)}</pre>;
  const head = TOOL_PREVIEW_CHARS - TOOL_PREVIEW_TAIL_CHARS;
  // The cuts fall between characters: a character outside the first plane
  // (an emoji, "𠮷") is two code units, and half of one shows as a broken mark.
  const headEnd = cutEnd(text, head);
  const tailStart = cutStart(text, text.length - TOOL_PREVIEW_TAIL_CHARS);
  return (
    <>
      <pre className="tool-box">{showBidiControls(text.slice(0, headEnd))}</pre>
      <div className="tool-preview-note muted" data-testid="tool-preview-note">
        {t("chat.resultPreview", {
          head: head.toLocaleString("en-US"),
          tail: TOOL_PREVIEW_TAIL_CHARS.toLocaleString("en-US"),
          total: text.length.toLocaleString("en-US"),
        })}
      </div>
      <pre className="tool-box">{showBidiControls(text.slice(tailStart))}</pre>
    </>
  );
}

function ToolResultItem({ message }: { message: ChatMessage }) {
  const { t } = useTranslation();
  const [expanded, setExpanded] = useState(true);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const Chevron = expanded ? ChevronDown : ChevronRight;
  const copy = async (e: React.MouseEvent) => {
    e.stopPropagation();
    try {
      await clipboard.writeText(JSON.stringify(message.toolResult, null, 2));
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), COPIED_MS);
    } catch (err) {
      console.error("Failed to copy:", err);
    }
  };
  return (
    <div className={message.isError ? "message-tool-result error" : "message-tool-result"} data-testid="message-tool-result">
      <div
        className="tool-header"
        role="button"
        tabIndex={0}
        aria-expanded={expanded}
        onClick={() => setExpanded(!expanded)}
        onKeyDown={(e) => {
          // The row acts as a button does: Enter and Space toggle it (not when its copy button has the key).
          if (e.target !== e.currentTarget || (e.key !== "Enter" && e.key !== " ")) return;
          e.preventDefault();
          setExpanded(!expanded);
        }}
      >
        <Chevron size={14} aria-hidden />
        {message.isError ? (
          <AlertCircle size={14} className="tone-error" aria-hidden />
        ) : (
          <CheckCircle size={14} className="tone-success" aria-hidden />
        )}
        <span className={message.isError ? "tool-name tone-error" : "tool-name tone-success"} translate="no">
          {showBidiControls(message.toolName ?? "")}
        </span>
        <button type="button" className="tool-copy" data-testid="tool-copy" title={t("chat.copy")} aria-label={t("chat.copy")} onClick={copy}>
          {copied ? <Check size={13} aria-hidden /> : <Copy size={13} aria-hidden />}
        </button>
      </div>
      <NotSavedNote message={message} />
      {expanded && <ToolResultBody result={message.toolResult} />}
    </div>
  );
}

export const MessageItem = memo(function MessageItem({ message }: { message: ChatMessage }) {
  switch (message.type) {
    case "user":
      return <UserItem message={message} />;
    case "assistant":
      return <AssistantItem message={message} />;
    case "system":
      return (
        <div className="message-system" data-testid="message-system">
          {message.content}
        </div>
      );
    case "tool_call":
      return <ToolCallItem message={message} />;
    case "tool_result":
      return <ToolResultItem message={message} />;
    default:
      return null;
  }
});

// The box at the bottom of the chat view: text, attached images, send and stop.
// A message sent while an answer is running waits in the native queue (at
// most 10); the field stays usable for that. A message the native side
// refuses (a full queue, an agent not ready) stays in the list marked as not
// sent with the reason, and gives the text and the images back when the field
// is empty, the caret after the text. The text is not selected: a selection
// made by the page would take the X primary selection from whoever holds it,
// and the user asked for no such thing. A message the agent took but could not answer (the provider
// refused the key, a server error) is part of the conversation already: it is
// marked failed with the reason and its text is not handed back.
import { useEffect, useRef, type ChangeEvent, type ClipboardEvent, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { ImageIcon, ListPlus, Send, Square, X } from "lucide-react";
import { invoke } from "../native";
import { BRIDGE_MISSING } from "../native/ipc";
import { useAppStore } from "../store/appStore";
import type { AttachedImage, ChatMessage, ModelsConfig } from "../store/types";
import { imageDataUrl } from "./MessageItem";
import { failureText } from "./failure";
import { isComposingKey, setChatInputField } from "../dialogs/modal";

export const MAX_IMAGE_BYTES = 4 * 1024 * 1024;
export const MAX_IMAGES = 10;
/**
 * From this many characters on, a pasted text goes into the field as its
 * value: the engine's own paste lays a text out line by line in time that
 * grows faster than the text (820 KB held the window for 9 s, 5 MB for a
 * minute). A shorter paste stays the engine's, undone as typing is.
 */
export const LONG_PASTE_CHARS = 64 * 1024;

// A middle click's paste is the primary selection's, which only the engine's
// own paste brings (the event's data holds the clipboard's text then): it is
// left to the engine whatever its length.
let middlePress = false;
function notePress(e: { type: string; button?: number }): void {
  middlePress = e.type === "mousedown" && e.button === 1;
}

/** Puts a long pasted text at the field's selection, as it came, its line breaks as the field keeps them (LF). */
export function pasteLongText(e: ClipboardEvent<HTMLTextAreaElement>): void {
  const primary = middlePress;
  middlePress = false;
  const text = e.clipboardData?.getData("text/plain") ?? "";
  if (primary || text.length < LONG_PASTE_CHARS) return;
  e.preventDefault();
  const el = e.currentTarget;
  el.setRangeText(text.replace(/\r\n?/g, "\n"), el.selectionStart, el.selectionEnd, "end");
  useAppStore.getState().setInputValue(el.value);
}

export function supportsVision(
  config: ModelsConfig | null,
  provider: string | null,
  model: string | null,
  apiType: string | null,
): boolean {
  if (!config || !provider || !model) return false;
  const entry = config.providers?.[provider]?.models?.find(
    (m) => m.id === model && (!apiType || m.api_type === apiType),
  );
  return Boolean(entry && entry.vision === true);
}

function attachmentId(): string {
  return `img-${Date.now()}-${Math.random().toString(36).slice(2, 11)}`;
}

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ""));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

// Failures that come before the native side takes the message: it was
// neither queued nor saved, so the agent never sees it. Any other failure is
// the agent's own error about an answer to a message it did receive.
const REFUSALS: (string | RegExp)[] = [
  "Message queue is full, please try again later",
  "Agent not initialized",
  /^Failed to save user message to session: /,
  /^invalid args `/,
  /^Command \S+ not allowed by ACL$/,
  BRIDGE_MISSING,
];

/** Whether a send_gui_message failure means the message never reached the agent. */
export function isRefusal(error: unknown): boolean {
  const text = typeof error === "string" ? error : String(error);
  return REFUSALS.some((r) => (typeof r === "string" ? r === text : r.test(text)));
}

/** Sends the store's text and attachments (the Send of the input). */
export async function sendMessage(): Promise<void> {
  const s = useAppStore.getState();
  // Sent as typed: leading indentation and trailing lines are the user's
  // (code, a quoted block); blanks only decide whether there is a message.
  const text = s.inputValue;
  const images = s.images;
  if ((text.trim() === "" && images.length === 0) || s.isCompacting) return;
  const queued = s.isStreaming;
  const id = `user-${Date.now()}`;
  s.addMessage({
    id,
    type: "user",
    content: text,
    timestamp: new Date(),
    ...(images.length > 0 ? { images } : {}),
    ...(queued ? { queued: true } : {}),
  });
  s.setInputValue("");
  s.clearImages();
  const args: Record<string, unknown> = { message: text };
  if (images.length > 0) args.images = images.map((i) => ({ data: i.data, mime_type: i.mimeType }));
  try {
    await invoke("send_gui_message", args);
    useAppStore.getState().addLog("info", "Message sent to agent");
  } catch (e) {
    const now = useAppStore.getState();
    const refused = isRefusal(e);
    const reason = failureText(e);
    now.addLog("error", "Failed to send message", e);
    if (now.messages.some((m) => m.id === id)) {
      const fields: Partial<ChatMessage> = { queued: undefined };
      if (refused) fields.notSent = { error: typeof e === "string" ? e : String(e) };
      else fields.failed = { error: reason };
      now.updateMessageFields(id, fields);
    }
    if (!refused) return;
    // Give the user the text back to retry, only into an empty field: never
    // mixed into something typed meanwhile.
    if (now.inputValue.trim() === "" && text.trim() !== "") {
      now.setInputValue(s.inputValue);
    }
    if (now.images.length === 0) images.forEach((image) => now.addImage(image));
  }
}

export async function stopAnswer(): Promise<void> {
  try {
    await invoke("stop_streaming");
    // The stop has emptied the native queue even when it came between two
    // runs, where no run is left to report it.
    useAppStore.getState().dropQueuedMessages();
    useAppStore.getState().addLog("info", "Streaming stopped");
  } catch (e) {
    useAppStore.getState().addLog("error", "Failed to stop streaming", e);
  }
}

/** Adds the chosen files as attachments, with a warning for each one refused. */
export async function attachFiles(files: File[]): Promise<void> {
  const s = useAppStore.getState();
  let count = s.images.length;
  const reads: Promise<void>[] = [];
  for (const file of files) {
    if (count >= MAX_IMAGES) {
      s.addLog("warn", `Maximum ${MAX_IMAGES} images allowed`);
      break;
    }
    if (file.size > MAX_IMAGE_BYTES) {
      s.addLog("warn", `Image ${file.name} exceeds ${MAX_IMAGE_BYTES / (1024 * 1024)}MB limit`);
      continue;
    }
    if (!file.type.startsWith("image/")) {
      s.addLog("warn", `File ${file.name} is not an image`);
      continue;
    }
    count++;
    reads.push(
      readAsDataUrl(file).then(
        (url) => {
          const comma = url.indexOf(",");
          const image: AttachedImage = {
            id: attachmentId(),
            data: comma >= 0 ? url.slice(comma + 1) : "",
            mimeType: file.type,
            name: file.name,
            size: file.size,
          };
          useAppStore.getState().addImage(image);
        },
        (e) => console.error("Failed to read image:", e),
      ),
    );
  }
  await Promise.all(reads);
}

export function ChatInput() {
  const { t } = useTranslation();
  const inputValue = useAppStore((s) => s.inputValue);
  const images = useAppStore((s) => s.images);
  const isStreaming = useAppStore((s) => s.isStreaming);
  const isCompacting = useAppStore((s) => s.isCompacting);
  const queuedCount = useAppStore((s) => s.messages.reduce((n, m) => (m.queued ? n + 1 : n), 0));
  const vision = useAppStore((s) => supportsVision(s.modelsConfig, s.currentProvider, s.currentModel, s.currentApiType));
  const setInputValue = useAppStore((s) => s.setInputValue);
  const removeImage = useAppStore((s) => s.removeImage);
  const field = useRef<HTMLTextAreaElement>(null);
  const chooser = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const own = field.current;
    setChatInputField(own);
    own?.focus();
    return () => setChatInputField(null);
  }, []);

  const canSend = (inputValue.trim() !== "" || images.length > 0) && !isCompacting;

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    notePress(e);
    // Enter that confirms an input-method composition (Chinese input) is not a send.
    if (e.key === "Enter" && !e.shiftKey && !e.ctrlKey && !e.metaKey && !isComposingKey(e.nativeEvent)) {
      e.preventDefault();
      void sendMessage();
    }
  };

  const onChoose = (e: ChangeEvent<HTMLInputElement>) => {
    const files = Array.from(e.target.files ?? []);
    e.target.value = "";
    void attachFiles(files);
  };

  return (
    <div className="chat-input-bar">
      <div className="chat-input-box">
        {images.length > 0 && (
          <div className="chat-attachments" data-testid="chat-attachments">
            {images.map((image) => (
              <div key={image.id} className="chat-attachment">
                <img src={imageDataUrl(image)} alt={image.name} />
                <button type="button" aria-label={t("chat.removeImage")} onClick={() => removeImage(image.id)}>
                  <X size={10} aria-hidden />
                </button>
              </div>
            ))}
          </div>
        )}
        <div className="chat-input-row">
          <textarea
            ref={field}
            id="message-input"
            name="message"
            rows={3}
            value={inputValue}
            placeholder={isCompacting ? t("chat.compacting") : t("chat.placeholder")}
            disabled={isCompacting}
            onChange={(e) => setInputValue(e.target.value)}
            onMouseDown={notePress}
            onPaste={pasteLongText}
            onKeyDown={onKeyDown}
          />
          <div className="chat-actions">
            {isStreaming && canSend && (
              <button
                type="button"
                className="chat-action queue"
                data-testid="queue-button"
                title={t("chat.queueSend")}
                onClick={() => void sendMessage()}
              >
                <ListPlus size={16} aria-hidden />
              </button>
            )}
            {isStreaming ? (
              <button type="button" className="chat-action stop" data-testid="stop-button" title={t("chat.stop")} onClick={() => void stopAnswer()}>
                <Square size={14} aria-hidden />
              </button>
            ) : (
              <button
                type="button"
                className="chat-action send"
                data-testid="send-button"
                title={t("chat.send")}
                disabled={!canSend}
                onClick={() => void sendMessage()}
              >
                <Send size={16} aria-hidden />
              </button>
            )}
          </div>
        </div>
        <input ref={chooser} type="file" accept="image/*" multiple hidden data-testid="image-chooser" onChange={onChoose} />
        <div className="chat-footer">
          <button
            type="button"
            className="chat-image-button"
            data-testid="image-button"
            disabled={!vision || isStreaming || isCompacting}
            title={vision ? t("chat.uploadImage") : t("chat.visionNotSupported")}
            onClick={() => chooser.current?.click()}
          >
            <ImageIcon size={14} aria-hidden />
          </button>
          <span className="chat-hint" title={t("chat.hintEnter")}>
            {t("chat.hintEnter")}
          </span>
          {queuedCount > 0 && (
            <span className="chat-queued" data-testid="queued-count">
              {queuedCount} {t("chat.queued")}
            </span>
          )}
          <span className="chat-hint-copy" title={t("chat.hintCopy")}>
            {t("chat.hintCopy")}
          </span>
        </div>
      </div>
    </div>
  );
}

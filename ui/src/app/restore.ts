// Turning the native side's conversation into the page's message records.
import type { SessionMessageView } from "../native";
import type { ChatMessage } from "../store/types";
import { failureText } from "../chat/failure";

// How the agent's answer of a failed turn begins.
const FAILED_TURN_PREFIX = "[Error] ";

export function convertRestoredMessage(view: SessionMessageView): ChatMessage {
  const record: ChatMessage = {
    id: view.id,
    type: view.type,
    content: view.content,
    timestamp: new Date(view.timestamp),
  };
  if (view.tool_call_id != null) record.toolCallId = view.tool_call_id;
  if (view.tool_name != null) record.toolName = view.tool_name;
  if (view.tool_args != null) record.toolArgs = view.tool_args as ChatMessage["toolArgs"];
  if (view.tool_result != null) record.toolResult = view.tool_result;
  if (view.is_error != null) record.isError = view.is_error;
  return record;
}

/** The restored records in their order, then the current ones whose id they do not carry. */
export function mergeMessages(restored: ChatMessage[], current: ChatMessage[]): ChatMessage[] {
  const ids = new Set(restored.map((m) => m.id));
  return [...restored, ...current.filter((m) => !ids.has(m.id))];
}

/**
 * The native side's conversation as message records, a failed turn shown as
 * it was live: its answer (flagged as an error, "[Error] ..." text) is no
 * message of its own but the failure mark of the user's message before it,
 * as plain text.
 */
export function convertRestoredMessages(views: SessionMessageView[]): ChatMessage[] {
  const out: ChatMessage[] = [];
  for (const view of views) {
    const record = convertRestoredMessage(view);
    if (record.type === "assistant" && record.isError) {
      let user: ChatMessage | undefined;
      for (let i = out.length - 1; i >= 0 && !user; i--) if (out[i].type === "user") user = out[i];
      if (user) {
        const error = record.content.startsWith(FAILED_TURN_PREFIX) ? record.content.slice(FAILED_TURN_PREFIX.length) : record.content;
        if (!user.failed) user.failed = { error: failureText(error) };
        continue;
      }
    }
    out.push(record);
  }
  return out;
}

// Turning the native side's conversation into the page's message records.
import type { SessionMessageView } from "../native";
import type { ChatMessage } from "../store/types";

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

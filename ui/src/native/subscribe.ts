// One subscription for the chat stream, tool activity, queue, compaction,
// memory, task, Feishu, run-end and progress events; returns one teardown for all of them.
import { listen, type UnlistenFn } from "./events";
import { LOG_PREFIX } from "./commands";

// Payloads are JSON objects whose keys are as the native side sends them.
export type Payload = Record<string, any>;
type Callback = (payload: Payload) => void;

export interface NativeEventCallbacks {
  onMessageStart: Callback;
  onMessageUpdate: Callback;
  onMessageEnd: Callback;
  onToolCallStart: Callback;
  onToolCallChunk: Callback;
  onToolCallEnd: Callback;
  onToolExecutionStart: Callback;
  /** A running tool's progress, {toolCallId, toolName, partialResult}. */
  onToolExecutionUpdate?: Callback;
  onToolResult: Callback;
  onFeishuMessage?: Callback;
  onFeishuStatus?: Callback;
  onMessageQueued?: Callback;
  onQueueProcess?: Callback;
  onStreamingStopped?: Callback;
  onCompactComplete?: Callback;
  onMemorySaved?: Callback;
  onTaskCompleted?: Callback;
  /** The run is over and nothing waits: lets the page end what still streams without waiting for the poll. */
  onAgentReady?: Callback;
  /** A progress note of the chat driver, {step, message}. */
  onDebugInfo?: Callback;
  /** A turn's save to the session file failed, {role, file, error, message}. */
  onSessionSaveFailed?: Callback;
  /** A save also wrote what earlier failed saves kept in memory, {file, recovered}. */
  onSessionSaved?: Callback;
}

interface Subscription {
  event: string;
  callback: keyof NativeEventCallbacks;
  always: boolean;
  /** The console line written when the event arrives. */
  note: (p: Payload) => unknown[];
  /** The console line written after the callback returns, when there is one. */
  done?: string;
}

const SUBSCRIPTIONS: Subscription[] = [
  { event: "message_start", callback: "onMessageStart", always: true, note: (p) => ["message_start received:", p] },
  {
    event: "message_update",
    callback: "onMessageUpdate",
    always: true,
    note: (p) => ["message_update received, delta length:", typeof p?.content === "string" ? p.content.length : 0],
    done: "message_update handler completed",
  },
  {
    event: "message_end",
    callback: "onMessageEnd",
    always: true,
    note: () => ["message_end received"],
    done: "message_end handler completed",
  },
  { event: "tool_call_start", callback: "onToolCallStart", always: true, note: (p) => ["tool_call_start received:", p?.toolName] },
  { event: "tool_call_chunk", callback: "onToolCallChunk", always: true, note: () => ["tool_call_chunk received"] },
  { event: "tool_call_end", callback: "onToolCallEnd", always: true, note: () => ["tool_call_end received"] },
  {
    event: "tool_execution_start",
    callback: "onToolExecutionStart",
    always: true,
    note: (p) => ["tool_execution_start received:", p?.toolName],
  },
  { event: "tool_result", callback: "onToolResult", always: true, note: (p) => ["tool_result received:", p?.toolName] },
  { event: "feishu_message", callback: "onFeishuMessage", always: false, note: (p) => ["feishu_message received:", p] },
  { event: "feishu_status", callback: "onFeishuStatus", always: false, note: (p) => ["feishu_status received:", p] },
  { event: "message_queued", callback: "onMessageQueued", always: false, note: (p) => ["message_queued received:", p] },
  { event: "queue_process", callback: "onQueueProcess", always: false, note: (p) => ["queue_process received:", p] },
  {
    event: "streaming_stopped",
    callback: "onStreamingStopped",
    always: false,
    note: (p) => ["streaming_stopped received:", p],
  },
  {
    event: "compact_complete",
    callback: "onCompactComplete",
    always: false,
    note: (p) => ["compact_complete received:", p],
  },
  { event: "memory_saved", callback: "onMemorySaved", always: false, note: (p) => ["memory_saved received:", p] },
  { event: "task_completed", callback: "onTaskCompleted", always: false, note: (p) => ["task_completed received:", p] },
  { event: "agent_ready", callback: "onAgentReady", always: false, note: (p) => ["agent_ready received:", p] },
  { event: "debug_info", callback: "onDebugInfo", always: false, note: (p) => ["debug_info received:", p] },
  {
    event: "tool_execution_update",
    callback: "onToolExecutionUpdate",
    always: false,
    note: (p) => ["tool_execution_update received:", p?.toolName],
  },
  {
    event: "session_save_failed",
    callback: "onSessionSaveFailed",
    always: false,
    note: (p) => ["session_save_failed received:", p],
  },
  { event: "session_saved", callback: "onSessionSaved", always: false, note: (p) => ["session_saved received:", p] },
];

/** The events, in subscription order (for tests and diagnostics). */
export const NATIVE_EVENT_ORDER = SUBSCRIPTIONS.map((s) => s.event);

export async function subscribeNativeEvents(callbacks: NativeEventCallbacks): Promise<() => void> {
  console.debug(`${LOG_PREFIX} Setting up event listeners...`);
  const unlisteners: UnlistenFn[] = [];
  for (const sub of SUBSCRIPTIONS) {
    if (sub.event === "streaming_stopped") console.debug(`${LOG_PREFIX} Event listeners ready`);
    const callback = callbacks[sub.callback];
    if (!callback) {
      if (sub.always) throw new Error(`missing callback ${sub.callback}`);
      continue;
    }
    // One at a time: an event arriving during the set-up reaches only the
    // listeners already in place, the chat stream ones first.
    const unlisten = await listen<Payload>(sub.event, ({ payload }) => {
      console.debug(LOG_PREFIX, ...sub.note(payload));
      callback(payload);
      if (sub.done) console.debug(`${LOG_PREFIX} ${sub.done}`);
    });
    unlisteners.push(unlisten);
  }
  return () => {
    console.debug(`${LOG_PREFIX} Cleaning up event listeners`);
    for (const unlisten of unlisteners) unlisten();
  };
}

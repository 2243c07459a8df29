// The chat stream callbacks: native chat events become records of the store's
// message list and entries of the page's log. Text deltas and tool-argument
// chunks are gathered and written to the store once per animation frame, so a
// long answer arriving in thousands of pieces costs one store update (and one
// render of its own item) per frame; every other event first writes what is
// gathered, so records always change in the order the events came.
import { getAgentStatus, type Payload } from "../native";
import { agentStatusFromRecord, type AppStore } from "../store/appStore";
import type { ChatMessage } from "../store/types";
import type { NativeEventCallbacks } from "../native/subscribe";
import { failureText } from "./failure";

/** The callbacks that turn chat events into records (all but the two notices of the App root). */
export type ChatStreamCallbacks = Omit<NativeEventCallbacks, "onMemorySaved" | "onTaskCompleted">;

/** When gathered pieces are written: by default at the next animation frame, paced by their cost. */
export interface FrameScheduler {
  request(run: () => void): unknown;
  cancel(handle: unknown): void;
}

export const animationFrameScheduler: FrameScheduler = {
  request: (run) =>
    typeof requestAnimationFrame === "function" ? requestAnimationFrame(run) : setTimeout(run, 16),
  cancel: (handle) => {
    if (typeof cancelAnimationFrame === "function") cancelAnimationFrame(handle as number);
    else clearTimeout(handle as ReturnType<typeof setTimeout>);
  },
};

/**
 * Frames paced by their cost: a write whose frame took long (an answer whose
 * open piece is long to render again) is followed by a pause in proportion,
 * twice what passes a cheap frame but at most a quarter of a second, so that
 * a long open piece does not take the whole page; cheap frames come at every
 * animation frame. The pause has a ceiling because a frame is also costly
 * when much new text came at once: holding such a frame back lets more text
 * gather for the next one, and a page paced without end would fall ever
 * further behind a fast stream. `now` and `frames` are for tests.
 */
export function pacedScheduler(
  frames: FrameScheduler = animationFrameScheduler,
  now: () => number = () => performance.now(),
): FrameScheduler {
  const cheap = 20; // ms: a frame up to this long costs no pause
  const longestPause = 250; // ms
  let lastRun = -Infinity;
  let lastCost = 0;
  return {
    request(run) {
      const handle: { current: unknown } = { current: null };
      const tick = () => {
        const t = now();
        if (t < lastRun + lastCost + Math.min(longestPause, 2 * Math.max(0, lastCost - cheap))) {
          handle.current = frames.request(tick);
          return;
        }
        lastRun = t;
        run();
        // From the write to the next frame: its rendering, layout and paint.
        frames.request(() => {
          lastCost = now() - t;
        });
      };
      handle.current = frames.request(tick);
      return handle;
    },
    cancel(handle) {
      frames.cancel((handle as { current: unknown }).current);
    },
  };
}

export interface ChatStream extends ChatStreamCallbacks {
  /** Writes gathered deltas and chunks to the store now. */
  flush(): void;
  /** The id of the assistant record that the next delta extends, if any. */
  currentAssistantId(): string | null;
}

function tryParse(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

export function createChatStream(store: AppStore, scheduler: FrameScheduler = pacedScheduler()): ChatStream {
  const s = () => store.getState();
  let currentId: string | null = null;
  // The empty assistant record put up when a queued message is taken; the
  // answer's own start reuses it instead of adding a second one.
  let placeholderId: string | null = null;
  // The user record of the queued message now running: the page sent no call
  // for it, so its failure comes as an event and is marked on this record.
  let queuedRunUserId: string | null = null;
  let pendingText: { id: string; text: string } | null = null;
  const pendingChunks = new Map<string, string>();
  let frame: unknown = null;

  const find = (id: string): ChatMessage | undefined => s().messages.find((m) => m.id === id);

  const flush = () => {
    if (frame !== null) {
      scheduler.cancel(frame);
      frame = null;
    }
    if (pendingText) {
      const { id, text } = pendingText;
      pendingText = null;
      const record = find(id);
      // A record trimmed away or replaced by a session load is not brought back.
      if (record) s().updateMessage(id, record.content + text);
    }
    if (pendingChunks.size > 0) {
      const chunks = [...pendingChunks];
      pendingChunks.clear();
      for (const [toolCallId, chunk] of chunks) {
        const id = `tool-call-${toolCallId}`;
        const record = find(id);
        if (!record) continue;
        const argsText = (record._toolArgsStr ?? "") + chunk;
        const parsed = tryParse(argsText);
        const toolArgs = (parsed.ok ? parsed.value : { _partial: argsText }) as ChatMessage["toolArgs"];
        s().updateMessageFields(id, { toolArgs, _toolArgsStr: argsText });
      }
    }
  };

  const schedule = () => {
    if (frame === null)
      frame = scheduler.request(() => {
        frame = null;
        flush();
      });
  };

  const finalizeIfStreaming = (id: string | null) => {
    if (id === null) return;
    if (find(id)?.isStreaming) s().finalizeMessage(id);
  };

  /** Ends every record still marked as receiving: the run is over. */
  const finalizeAll = () => {
    for (const m of s().messages) {
      if (m.isStreaming && (m.type === "assistant" || m.type === "tool_call")) s().finalizeMessage(m.id);
    }
    currentId = null;
    placeholderId = null;
  };

  const appendAssistant = (): string => {
    const id = `assistant-${Date.now()}`;
    // Two records made within the same millisecond must not share an id.
    const unique = find(id) ? `${id}-${s().messages.length}` : id;
    s().addMessage({ id: unique, type: "assistant", content: "", timestamp: new Date(), isStreaming: true });
    return unique;
  };

  /**
   * A queued message's run failed (the provider refused it, a server error):
   * its record is marked failed with the reason, the empty answer put up for
   * it goes, and the messages still queued keep waiting, since the agent goes
   * on with them.
   */
  const queuedRunFailed = (error: unknown) => {
    const text = typeof error === "string" ? error : String(error ?? "");
    s().addLog("error", "Failed to send message", text);
    const answer = currentId !== null ? find(currentId) : undefined;
    finalizeAll();
    const list = s().messages;
    if (answer && answer.content === "" && list[list.length - 1]?.id === answer.id) s().setMessages(list.slice(0, -1));
    const user = queuedRunUserId !== null ? find(queuedRunUserId) : undefined;
    queuedRunUserId = null;
    if (user && !user.failed) s().updateMessageFields(user.id, { failed: { error: failureText(text) } });
    if (!s().messages.some((m) => m.queued)) s().setIsStreaming(false);
  };

  const withFlush =
    <A extends unknown[]>(fn: (...args: A) => void) =>
    (...args: A) => {
      flush();
      fn(...args);
    };

  return {
    flush,
    currentAssistantId: () => currentId,

    onMessageStart: withFlush(() => {
      const placeholder = placeholderId !== null ? find(placeholderId) : undefined;
      if (placeholder && placeholder.id === currentId && placeholder.content === "" && placeholder.isStreaming) {
        // The answer to a queued message goes into the record put up for it.
        placeholderId = null;
      } else {
        // The record of an earlier start that never ended stops receiving.
        finalizeIfStreaming(currentId);
        placeholderId = null;
        currentId = appendAssistant();
      }
      s().setIsStreaming(true);
    }),

    onMessageUpdate: (p: Payload) => {
      const content = typeof p?.content === "string" ? p.content : "";
      if (currentId === null || content === "") return;
      if (pendingText && pendingText.id !== currentId) flush();
      if (pendingText) pendingText.text += content;
      else pendingText = { id: currentId, text: content };
      schedule();
    },

    onMessageEnd: withFlush(() => {
      if (currentId !== null) {
        if (find(currentId)) s().finalizeMessage(currentId);
        currentId = null;
      }
      placeholderId = null;
    }),

    onToolCallStart: withFlush((p: Payload) => {
      s().addMessage({
        id: `tool-call-${p.toolCallId}`,
        type: "tool_call",
        content: "",
        timestamp: new Date(),
        toolCallId: p.toolCallId,
        toolName: p.toolName,
        isStreaming: true,
      });
    }),

    onToolCallChunk: (p: Payload) => {
      const chunk = typeof p?.chunk === "string" ? p.chunk : "";
      const key = String(p?.toolCallId);
      if (!find(`tool-call-${key}`)) return;
      pendingChunks.set(key, (pendingChunks.get(key) ?? "") + chunk);
      schedule();
    },

    onToolCallEnd: withFlush((p: Payload) => {
      const id = `tool-call-${p.toolCallId}`;
      if (!find(id)) return;
      s().updateMessageFields(id, { isStreaming: false, isError: p.isError, toolArgs: p.args });
    }),

    onToolExecutionStart: withFlush((p: Payload) => {
      const id = `tool-call-${p?.toolCallId}`;
      if (find(id)) s().updateMessageFields(id, { toolRunning: true });
    }),

    onToolExecutionUpdate: (p: Payload) => {
      const id = `tool-call-${p?.toolCallId}`;
      const record = find(id);
      const r = p?.partialResult;
      if (!record || !record.toolRunning || !r || typeof r !== "object") return;
      const done = Number(r.files_done);
      const total = Number(r.files_total);
      if (!Number.isFinite(done) || !Number.isFinite(total) || total < 0) return;
      // Reports may overtake each other on their way: the count never runs back.
      if (record.toolProgress && record.toolProgress.total === total && record.toolProgress.done > done) return;
      s().updateMessageFields(id, { toolProgress: { done, total } });
    },

    onToolResult: withFlush((p: Payload) => {
      const call = `tool-call-${p.toolCallId}`;
      // A call stopped while it ran answers before the run reports its stop:
      // the answer itself says that its card is a stopped one.
      if (p.stopped === true && find(call)) s().updateMessageFields(call, { toolRunning: false, toolCancelled: true });
      else if (find(call)?.toolRunning) s().updateMessageFields(call, { toolRunning: false });
      s().addMessage({
        id: `tool-result-${Date.now()}-${p.toolCallId}`,
        type: "tool_result",
        content: "",
        timestamp: new Date(),
        toolCallId: p.toolCallId,
        toolName: p.toolName,
        toolResult: p.result,
        isError: p.isError,
      });
    }),

    onFeishuMessage: withFlush((p: Payload) => {
      s().addLog("info", `Feishu message from ${p.sender_name || p.sender_id}`);
      s().addMessage({
        id: `feishu-user-${Date.now()}`,
        type: "user",
        content: p.content,
        timestamp: new Date(),
        source: "feishu",
        // Arriving while an answer runs, it waits in the native queue.
        queued: s().isStreaming || undefined,
      });
    }),

    onFeishuStatus: (p: Payload) => {
      s().setFeishuStatus({ connected: p.connected, botName: p.bot_name, botOpenId: p.bot_open_id, error: p.error });
      if (p.connected) s().addLog("info", `Feishu connected${p.bot_name ? ` (${p.bot_name})` : ""}`);
      else if (p.error) s().addLog("error", "Feishu connection error", p.error);
    },

    onMessageQueued: (p: Payload) => {
      s().addLog("info", `Message queued (${p.queue_length} waiting)`);
    },

    onQueueProcess: withFlush((p: Payload) => {
      s().addLog("info", `Processing queued message (${p.queue_remaining} remaining)`);
      const source = p.source === "feishu" ? "feishu" : "gui";
      const sameSource = (m: ChatMessage) => (m.source === "feishu" ? "feishu" : "gui") === source;
      const waiting = s().messages.find(
        (m) => m.type === "user" && m.queued && m.content === p.content && sameSource(m),
      );
      if (waiting) {
        // The message shown when it was sent moves down to where its answer begins.
        s().setMessages([...s().messages.filter((m) => m.id !== waiting.id), { ...waiting, queued: undefined }]);
        queuedRunUserId = waiting.id;
      } else {
        queuedRunUserId = `queued-${p.source}-${Date.now()}`;
        s().addMessage({
          id: queuedRunUserId,
          type: "user",
          content: p.content,
          timestamp: new Date(),
          source,
        });
      }
      finalizeIfStreaming(currentId);
      currentId = appendAssistant();
      placeholderId = currentId;
    }),

    onStreamingStopped: withFlush((p: Payload) => {
      if (p?.reason === "error") {
        queuedRunFailed(p.error);
        return;
      }
      s().setIsStreaming(false);
      s().addLog("info", "Session interrupted");
      finalizeAll();
      // A call still running when the run stopped never answers: its card says it was stopped.
      for (const m of s().messages)
        if (m.type === "tool_call" && m.toolRunning)
          s().updateMessageFields(m.id, { toolRunning: false, toolCancelled: true });
      // A stream that merely ended leaves the queue to the next run, so its
      // messages keep waiting.
      if (p?.reason !== "stream_ended") s().dropQueuedMessages();
    }),

    onCompactComplete: (p: Payload) => {
      s().addLog("info", `Context compacted: removed ${p.entries_removed} messages, saved ~${p.tokens_saved} tokens`);
      getAgentStatus().then(
        (record) => s().setAgentStatus(agentStatusFromRecord(record)),
        (e) => console.error("Failed to update status after compaction:", e),
      );
    },

    onAgentReady: withFlush(() => {
      finalizeAll();
      s().setIsStreaming(false);
    }),

    onSessionSaveFailed: withFlush((p: Payload) => {
      const error = typeof p?.error === "string" ? p.error : String(p?.error ?? "");
      s().addLog("error", typeof p?.message === "string" ? p.message : "Failed to save to the session file", error);
      // The turn it belongs to: the newest record of its kind (the answer
      // being received, the message just sent, the last tool result).
      const type = p?.role === "user" ? "user" : p?.role === "toolResult" ? "tool_result" : "assistant";
      const list = s().messages;
      const current = type === "assistant" && currentId !== null ? find(currentId) : undefined;
      const record = current ?? [...list].reverse().find((m) => m.type === type);
      if (record) s().updateMessageFields(record.id, { notSaved: { error } });
    }),

    onSessionSaved: (p: Payload) => {
      const marked = s().messages.filter((m) => m.notSaved);
      for (const m of marked) s().updateMessageFields(m.id, { notSaved: undefined });
      s().addLog("info", `Saved ${Number(p?.recovered) || 0} entries kept in memory to the session file`);
    },

    onDebugInfo: (p: Payload) => {
      if (typeof p?.message !== "string") return;
      s().setAgentStatus({ debugInfo: p.message });
      // A failed compaction leaves the context over its limit: the log keeps it.
      if (p.step === "compaction_failed") s().addLog("error", p.message);
    },
  };
}

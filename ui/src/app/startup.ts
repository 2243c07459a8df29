// The page's start-up sequence: bring the agent up, copy the native state into
// the store, subscribe to the native events, restore the conversation, bring
// the embedded browser up and start the status poll. Every step is awaited
// before the next one begins.
import { getAgentMessages, getAgentStatus, getUiLanguage, getUiTheme, initializeAgent, invoke } from "../native";
import { subscribeNativeEvents, type NativeEventCallbacks } from "../native/subscribe";
import { watchEvents } from "../native/events";
import type { StatusRecord } from "../native/commands";
import type { AppStore } from "../store/appStore";
import { agentStatusFromRecord, browserSurfaceShown, feishuStatusFromView } from "../store/appStore";
import { readStored } from "../store/layout";
import type { FeishuStatusView, ModelsConfig, SkillRecord, TaskRecord } from "../store/types";
import { followNotices } from "./notices";
import { convertRestoredMessages, mergeMessages } from "./restore";

export const STATUS_POLL_MS = 500;
/**
 * The poll's pace once nothing has changed for STATUS_QUIET_POLLS polls. Every
 * change of the status comes with native events, which bring the poll back to
 * its pace at once; idle, it only guards against a change missed, and each
 * poll costs both processes a round trip (every five seconds, that was most
 * of what the idle window did).
 */
export const STATUS_IDLE_POLL_MS = 60_000;
export const STATUS_QUIET_POLLS = 10;
/**
 * After STATUS_IDLE_POLLS polls at the idle pace, the poll settles to this. The
 * idle pace covers a change that comes late after the last event (the end of a
 * run frees the session only after saving memory or compacting); past that, no
 * change comes without an event or the user's own input, and the poll is only a
 * last guard.
 */
export const STATUS_SETTLED_POLL_MS = 10 * 60_000;
export const STATUS_IDLE_POLLS = 5;

/** Features that join the sequence when the page gains them. */
export interface StartupExtensions {
  /** After the identity: the embedded browser's proxy settings (null when none). */
  loadBrowserProxy?: () => Promise<unknown | null>;
  /** After the embedded browser: the page's task scheduler (woken when this page changes the tasks). */
  scheduler?: { start(): void; stop(): void; wake?(): void };
}

export interface StartupContext {
  store: AppStore;
  callbacks: NativeEventCallbacks;
  isAlive: () => boolean;
  extensions?: StartupExtensions;
}

/** What the clean-up has to undo. */
export interface StartupHandles {
  teardown?: () => void;
  stopNotices?: () => void;
  stopPoll?: () => void;
  scheduler?: { stop(): void };
  unwatchTasks?: () => void;
}

export function applyStatusRecord(store: AppStore, record: StatusRecord): void {
  const next = agentStatusFromRecord(record);
  // The poll answers the same record again and again while nothing happens:
  // an unchanged record leaves the store (and every view drawn from it) alone.
  const s = store.getState();
  const now = s.agentStatus;
  const same =
    now.toolMode === next.toolMode &&
    now.currentOperation === next.currentOperation &&
    now.status === next.status &&
    now.debugInfo === next.debugInfo &&
    (!now.contextStats || !next.contextStats
      ? (now.contextStats ?? null) === next.contextStats
      : now.contextStats.currentTokens === next.contextStats.currentTokens &&
        now.contextStats.maxTokens === next.contextStats.maxTokens &&
        now.contextStats.percentage === next.contextStats.percentage);
  if (!same) s.setAgentStatus(next);
  if (s.isStreaming !== record.is_streaming) s.setIsStreaming(record.is_streaming);
}

/**
 * Polls the status every `intervalMs`. An idle agent answers the same record
 * poll after poll, and each poll wakes both processes: once the record has
 * stayed the same (and nothing streams) for STATUS_QUIET_POLLS polls, the
 * poll spaces out to `idleMs`, after STATUS_IDLE_POLLS more to `settledMs`,
 * and the next native event or user input brings it back to its pace at once.
 */
export function startStatusPoll(
  store: AppStore,
  intervalMs = STATUS_POLL_MS,
  idleMs = STATUS_IDLE_POLL_MS,
  settledMs = STATUS_SETTLED_POLL_MS,
): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let stopped = false;
  let quiet = 0;
  let last = "";
  const schedule = (ms: number) => {
    if (stopped) return;
    clearTimeout(timer);
    timer = setTimeout(tick, ms);
  };
  function tick() {
    // A poll does not wait for the previous one; each answer overwrites the fields.
    getAgentStatus().then(
      (record) => {
        if (stopped) return;
        applyStatusRecord(store, record);
        const seen = JSON.stringify(record);
        quiet = seen === last && !record.is_streaming && !store.getState().isStreaming ? quiet + 1 : 0;
        last = seen;
      },
      (e) => console.error("Failed to get status:", e),
    );
    schedule(
      quiet >= STATUS_QUIET_POLLS + STATUS_IDLE_POLLS ? settledMs : quiet >= STATUS_QUIET_POLLS ? idleMs : intervalMs,
    );
  }
  const wake = () => {
    const slow = quiet >= STATUS_QUIET_POLLS;
    quiet = 0;
    if (slow) schedule(0);
  };
  const unwatch = watchEvents(wake);
  const inputs = ["keydown", "pointerdown"] as const;
  for (const name of inputs) window.addEventListener(name, wake, { capture: true, passive: true });
  schedule(intervalMs);
  return () => {
    stopped = true;
    clearTimeout(timer);
    unwatch();
    for (const name of inputs) window.removeEventListener(name, wake, { capture: true });
  };
}

export async function runStartup(ctx: StartupContext, handles: StartupHandles): Promise<void> {
  const { store, isAlive } = ctx;
  const s = () => store.getState();
  try {
    // The agent.
    const record = await initializeAgent();
    if (!isAlive()) return;
    // The skills and tasks panels wait for this before their own first load:
    // asked earlier, the native side has no skills or tasks loaded yet.
    s().setAgentReady(true);

    // The current model, with its API type from the registry when the status has none.
    if (record.provider && record.model) {
      try {
        const config = await invoke<ModelsConfig>("get_models_config");
        s().setModelsConfig(config);
        const apiType =
          record.api_type ??
          config?.providers?.[record.provider]?.models?.find((m) => m.id === record.model)?.api_type ??
          null;
        s().setCurrentModel(record.provider, record.model, apiType);
      } catch (e) {
        console.error("Failed to load models config for api_type:", e);
        s().setCurrentModel(record.provider, record.model, record.api_type ?? null);
      }
    }

    // The identity.
    if (record.identity) s().setCurrentIdentity(record.identity);

    // The embedded browser's proxy.
    if (ctx.extensions?.loadBrowserProxy) {
      const proxy = await ctx.extensions.loadBrowserProxy();
      if (proxy != null) s().setProxyConfig(proxy);
    }

    // Then what the start-up could not read, so the user knows why the
    // defaults or an empty model list are in use.
    s().addLog("info", "Agent initialized");
    for (const notice of record.notices ?? []) s().addLog("warn", notice);

    // Theme, falling back to the page's own memory of it.
    let theme: string | null = null;
    try {
      const answer = await getUiTheme();
      if (answer === "dark" || answer === "light") theme = answer;
    } catch {
      theme = readStored("mavo_theme");
    }
    if (theme) await s().setTheme(theme, "restore");

    // Language, the same way.
    let language: string | null = null;
    try {
      const answer = await getUiLanguage();
      if (answer === "en" || answer === "zh") language = answer;
    } catch {
      language = readStored("mavo_language");
    }
    if (language) await s().setLanguage(language, "restore");

    // Compaction switch.
    try {
      const settings = await invoke<{ compaction?: { enabled?: boolean } }>("get_settings");
      const enabled = settings?.compaction?.enabled;
      if (typeof enabled === "boolean") await s().setCompactionEnabled(enabled, "restore");
    } catch (e) {
      console.error("Failed to load compaction setting:", e);
    }

    // Feishu bot status.
    try {
      s().setFeishuStatus(feishuStatusFromView(await invoke<FeishuStatusView>("get_feishu_status")));
    } catch {
      // The status arrives again with the next "feishu_status" event.
    }

    // Skills.
    try {
      s().setSkills(await invoke<SkillRecord[]>("get_skills"));
    } catch (e) {
      s().addLog("error", "Failed to load skills", e);
    }

    // Tasks.
    try {
      s().setTasks(await invoke<TaskRecord[]>("get_tasks"));
    } catch (e) {
      s().addLog("error", "Failed to load tasks", e);
    }

    // Native events.
    const teardown = await subscribeNativeEvents(ctx.callbacks);
    if (!isAlive()) {
      teardown();
      return;
    }
    handles.teardown = teardown;
    s().addLog("info", "Event listeners ready");

    // What the native side could not read or load (skills among them, just
    // listed), and from now on as it happens.
    const stopNotices = await followNotices(store);
    if (!isAlive()) {
      stopNotices();
      return;
    }
    handles.stopNotices = stopNotices;

    // The conversation; records that arrived meanwhile stay after it.
    try {
      const views = await getAgentMessages();
      s().setMessages(mergeMessages(convertRestoredMessages(views), s().messages));
      s().addLog("info", `Conversation restored: ${views.length} messages loaded`);
    } catch (e) {
      s().addLog("error", "Failed to restore conversation history", e);
    }

    // Removed while restoring: start nothing that would outlive the page's root.
    if (!isAlive()) return;

    // The embedded browser: its view is made now, off the screen, and shown
    // only where the page shows its tab. Its failure leaves the rest going.
    try {
      await invoke("browser_init");
      await invoke(browserSurfaceShown(s()) ? "browser_show" : "browser_hide").catch(() => undefined);
      s().addLog("info", "Browser initialized");
    } catch (e) {
      s().addLog("error", "Failed to initialize browser", e);
    }

    // The task scheduler.
    if (ctx.extensions?.scheduler) {
      const scheduler = ctx.extensions.scheduler;
      scheduler.start();
      handles.scheduler = scheduler;
      // The scheduler sleeps until the next task is due: a task added,
      // changed or removed here may move that time.
      if (scheduler.wake) {
        handles.unwatchTasks = store.subscribe((now, before) => {
          if (now.tasks !== before.tasks) scheduler.wake?.();
        });
      }
      s().addLog("info", "Task scheduler started");
    }

    // The status poll.
    handles.stopPoll = startStatusPoll(store);
  } catch (e) {
    if (isAlive()) s().addLog("error", "Failed to initialize", e);
  }
}

export function cleanupStartup(handles: StartupHandles): void {
  handles.stopPoll?.();
  handles.teardown?.();
  handles.stopNotices?.();
  handles.unwatchTasks?.();
  handles.scheduler?.stop();
  handles.unwatchTasks = undefined;
  handles.stopPoll = undefined;
  handles.teardown = undefined;
  handles.stopNotices = undefined;
  handles.scheduler = undefined;
}

// The page's root view: the workspace between the window's strips, the
// notices, and the start-up sequence that brings the page in line with the
// native side.
import { useEffect, useMemo, useRef, useState } from "react";
import { Brain, RefreshCw } from "lucide-react";
import { invoke, type NativeEventCallbacks, type Payload } from "../native";
import { DIALOG_FLAGS, useAppStore, type AppStore } from "../store/appStore";
import type { ModelsConfig } from "../store/types";
import { Workspace, type WorkspaceViews } from "../workspace/Workspace";
import { WikiPanel } from "../wiki/WikiPanel";
import { BrowserPanel } from "../browser/BrowserPanel";
import { ChatView } from "../chat/ChatView";
import { createChatStream } from "../chat/stream";
import { ModelSelector, type SelectorEntry } from "../dialogs/ModelSelector";
import { ModelConfigDialog, type ModelUpdate } from "../dialogs/ModelConfigDialog";
import { MemoryDialog } from "../dialogs/MemoryDialog";
import { FeishuSettingsDialog } from "../dialogs/FeishuSettingsDialog";
import { ProxyDialog } from "../dialogs/ProxyDialog";
import { NewSessionDialog, SessionInfoDialog, SessionSelector, SessionTreeDialog } from "../dialogs/SessionDialogs";
import { LogPanel } from "../dialogs/LogPanel";
import { CreditsDialog, HelpDialog } from "../dialogs/HelpDialogs";
import { EditorPanel } from "../editor/EditorPanel";
import { SkillsPanel } from "../tasks/SkillsPanel";
import { TasksPanel } from "../tasks/TasksPanel";
import { NewSkillDialog, TaskDialog } from "../tasks/TaskDialogs";
import { listenEditorEvents } from "../editor/editorActions";
// The Shell tab's terminal is loaded when the tab is first shown; its panel's
// style sheet stays here, in the page's main sheet and in its old order (the
// widget's own style lives in the terminal's shadow root).
import "../terminal/terminal.css";
import { lazyModule, lazyView } from "./lazyModule";
import { MenuBar } from "./MenuBar";
import { StatusBar } from "./StatusBar";
import "./bars.css";
import { cleanupStartup, runStartup, type StartupExtensions, type StartupHandles } from "./startup";
import { createShortcutHandler } from "./shortcuts";
import { createWakeRestore, startHousekeeping } from "./housekeeping";
import { showBidiControls } from "../format/text";

export const terminalModule = lazyModule(() => import("../terminal/TerminalPanel"));
const TerminalPanel = lazyView(terminalModule, (m) => m.TerminalPanel);

export const MEMORY_NOTICE_MS = 3000;
export const TASK_NOTICE_MS = 5000;

/** The callbacks that turn chat events into records of the store (all but the two notices). */
export type ChatStreamCallbacks = Omit<NativeEventCallbacks, "onMemorySaved" | "onTaskCompleted">;

/** Callbacks that ignore the chat events (for tests of the rest of the root). */
export function idleChatStream(): ChatStreamCallbacks {
  const ignore = (_payload: Payload) => undefined;
  return {
    onMessageStart: ignore,
    onMessageUpdate: ignore,
    onMessageEnd: ignore,
    onToolCallStart: ignore,
    onToolCallChunk: ignore,
    onToolCallEnd: ignore,
    onToolExecutionStart: ignore,
    onToolResult: ignore,
  };
}

export interface AppProps {
  chatStream?: (store: AppStore) => ChatStreamCallbacks;
  extensions?: StartupExtensions;
  views?: WorkspaceViews;
}

function useTimedNotice(): [string | null, (text: string, ms: number) => void] {
  const [text, setText] = useState<string | null>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const live = timers.current;
    return () => live.forEach(clearTimeout);
  }, []);
  const show = (value: string, ms: number) => {
    setText(value);
    // Each timer clears whatever is shown when it fires, a newer text too.
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setText(null);
    }, ms);
    timers.current.add(timer);
  };
  return [text, show];
}

const liveChatStream = (store: AppStore): ChatStreamCallbacks => createChatStream(store);

export function App({ chatStream = liveChatStream, extensions, views }: AppProps) {
  const store: AppStore = useAppStore;
  const [memoryNotice, showMemoryNotice] = useTimedNotice();
  // Handed to the status bar, which shows it for a few seconds.
  const [taskNotification, showTaskNotification] = useTimedNotice();
  const resumeToast = store((s) => s.resumeToast);
  const [editingModel, setEditingModel] = useState<SelectorEntry | null>(null);
  const [selectorKey, setSelectorKey] = useState(0);
  const [logPanelOpen, setLogPanelOpen] = useState(false);
  const showNewModelDialog = store((s) => s.showNewModelDialog);
  const anyFlagOpen = store((s) => DIALOG_FLAGS.some((flag) => s[flag]));
  const anyDialogOpen = anyFlagOpen || logPanelOpen || editingModel !== null;
  const setBlockedByDialog = store((s) => s.setBrowserSurfaceBlockedByDialog);
  const shownViews = useMemo<WorkspaceViews>(
    () => ({
      ...views,
      chat: views?.chat ?? (() => <ChatView />),
      tabs: { editor: () => <EditorPanel />, skills: () => <SkillsPanel />, tasks: () => <TasksPanel />, shell: () => <TerminalPanel />, wiki: () => <WikiPanel />, browser: () => <BrowserPanel />, ...views?.tabs },
      // The terminal's code starts loading as the Shell tab is pointed at or
      // focused, so that the terminal takes the keyboard as the tab opens.
      prepare: { shell: () => void terminalModule.load(), ...views?.prepare },
    }),
    [views],
  );

  const onModelUpdated = async (update: ModelUpdate) => {
    const s = store.getState();
    if (
      s.currentProvider !== update.provider ||
      s.currentModel !== update.id ||
      s.currentApiType !== update.original_api_type
    )
      return;
    try {
      await invoke("set_model", { provider: update.provider, modelId: update.id, apiType: update.api_type });
      store.getState().setCurrentModel(update.provider, update.id, update.api_type);
      store.getState().addLog("info", `Current model reloaded: ${update.provider}:${update.id}`);
    } catch (e) {
      store.getState().addLog("error", "Failed to reload current model", e);
    }
  };

  const onModelDialogClose = async () => {
    setEditingModel(null);
    store.getState().setShowNewModelDialog(false);
    try {
      store.getState().setModelsConfig(await invoke<ModelsConfig>("get_models_config"));
      setSelectorKey((k) => k + 1);
    } catch (e) {
      console.error("Failed to reload models config:", e);
    }
  };

  const noticeRef = useRef({ showMemoryNotice, showTaskNotification });
  noticeRef.current = { showMemoryNotice, showTaskNotification };

  const callbacks = useMemo<NativeEventCallbacks>(
    () => ({
      ...chatStream(store),
      onMemorySaved: (p) => noticeRef.current.showMemoryNotice(String(p?.message ?? ""), MEMORY_NOTICE_MS),
      onTaskCompleted: (p) => noticeRef.current.showTaskNotification(String(p?.message ?? ""), TASK_NOTICE_MS),
    }),
    // The subscription is made once per mount with the callbacks of that moment.
    [],
  );

  // Start-up sequence, once per mount.
  useEffect(() => {
    let alive = true;
    const handles: StartupHandles = {};
    void runStartup({ store, callbacks, isAlive: () => alive, extensions }, handles);
    return () => {
      alive = false;
      cleanupStartup(handles);
    };
  }, []);

  // Bounded lists.
  useEffect(() => startHousekeeping(store), [store]);

  // The agent's editor tool opens and closes files whichever tab is shown.
  useEffect(() => listenEditorEvents(store), [store]);

  // Reload the conversation when the window wakes with an empty list.
  useEffect(() => {
    const restore = createWakeRestore(store);
    const onFocus = () => void restore();
    const onVisibility = () => {
      if (document.visibilityState === "visible") void restore();
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [store]);

  // Window-wide keys, seen before the focused element gets them.
  useEffect(() => {
    const handler = createShortcutHandler(store);
    const listener = (e: KeyboardEvent) => void handler(e);
    window.addEventListener("keydown", listener, true);
    return () => window.removeEventListener("keydown", listener, true);
  }, [store]);

  // The embedded browser is drawn above the page: keep it hidden under dialogs.
  useEffect(() => setBlockedByDialog(anyDialogOpen), [anyDialogOpen, setBlockedByDialog]);
  useEffect(() => () => store.getState().setBrowserSurfaceBlockedByDialog(false), [store]);

  return (
    <div className="app-root" data-testid="app-root" data-task-notification={taskNotification ?? undefined}>
      <MenuBar onShowLogs={() => setLogPanelOpen(true)} />
      <div className="app-body">
        <Workspace views={shownViews} />
      </div>
      <StatusBar taskNotification={taskNotification} />
      <ModelSelector
        key={selectorKey}
        onClose={() => store.getState().setShowModelSelector(false)}
        onEdit={(entry) => {
          setEditingModel(entry);
          store.getState().setShowModelSelector(false);
        }}
      />
      <ModelConfigDialog
        open={showNewModelDialog || editingModel !== null}
        mode={editingModel !== null ? "edit" : "add"}
        model={editingModel}
        onUpdated={(u) => void onModelUpdated(u)}
        onClose={() => void onModelDialogClose()}
      />
      <MemoryDialog />
      <FeishuSettingsDialog />
      <ProxyDialog />
      <NewSkillDialog />
      <TaskDialog />
      <SessionSelector />
      <SessionTreeDialog />
      <SessionInfoDialog />
      <NewSessionDialog />
      <HelpDialog />
      <CreditsDialog />
      <LogPanel open={logPanelOpen} onClose={() => setLogPanelOpen(false)} />
      {memoryNotice !== null && (
        <div className="app-notice" role="status" data-testid="memory-notice">
          <Brain size={18} aria-hidden />
          <span>{showBidiControls(memoryNotice)}</span>
        </div>
      )}
      {resumeToast !== null && (
        <div className="app-notice" role="status" data-testid="resume-notice">
          <RefreshCw size={18} className="spin" aria-hidden />
          <span>{showBidiControls(resumeToast)}</span>
        </div>
      )}
    </div>
  );
}

// The application store: every piece of state that more than one view needs,
// with the actions that change it. Views read fields and call actions only.
import { create, type StoreApi, type UseBoundStore } from "zustand";
import { invoke } from "../native";
import type { StatusRecord } from "../native/commands";
import { nextMatch } from "../app/cron";
import { changeLanguage } from "../texts/i18n";
import {
  readLayout,
  writeLayout,
  writeStored,
  type CollapsedPane,
  type WorkspaceTab,
} from "./layout";
import type {
  AgentStatus,
  AttachedImage,
  ChatMessage,
  FeishuConfig,
  FeishuStatus,
  FeishuStatusView,
  LogEntry,
  ModelsConfig,
  OpenFile,
  SkillRecord,
  TaskRecord,
} from "./types";
import { FEISHU_CONFIG_KEY, storableFeishuConfig } from "./feishu";

export const THEME_STORAGE_KEY = "mavo_theme";
/** A user's switch ("switch"), or the start-up taking over a saved value ("restore"). */
export type SettingChange = "switch" | "restore";
/**
 * What the native side says when a form's save is refused because its entry
 * changed (or went) since the form was opened.
 */
export const CHANGED_SINCE_OPENED = "since this form was opened";
export const changedSinceOpened = (e: unknown) => String(e).includes(CHANGED_SINCE_OPENED);
export const LANGUAGE_KEY = "mavo_language";

/**
 * How the native side's Feishu start begins its answer when settings.json did
 * not take the settings; any other failure came after they were saved.
 */
export const FEISHU_NOT_SAVED = "Failed to save settings: ";
/** The start's answer to settings saved with "enabled" unticked. */
export const FEISHU_NOT_ENABLED = "Feishu is not enabled";
/** What a save of the Feishu settings came to; `error` says why it fell short. */
export interface FeishuSaveOutcome {
  saved: boolean;
  started: boolean;
  error?: unknown;
}

export type DialogFlag =
  | "showModelSelector"
  | "showSessionSelector"
  | "showSessionTree"
  | "showSessionInfo"
  | "showNewSessionDialog"
  | "showHelp"
  | "showCredits"
  | "showNewSkillDialog"
  | "showNewTaskDialog"
  | "showNewModelDialog"
  | "showProxyDialog"
  | "showFeishuDialog"
  | "showMemoryDialog";

export const DIALOG_FLAGS: DialogFlag[] = [
  "showModelSelector",
  "showSessionSelector",
  "showSessionTree",
  "showSessionInfo",
  "showNewSessionDialog",
  "showHelp",
  "showCredits",
  "showNewSkillDialog",
  "showNewTaskDialog",
  "showNewModelDialog",
  "showProxyDialog",
  "showFeishuDialog",
  "showMemoryDialog",
];

type DialogSetterName<F extends string> = F extends `show${infer R}` ? `setShow${R}` : never;
type DialogSetters = { [F in DialogFlag as DialogSetterName<F>]: (value: boolean) => void };

export interface AppState extends Record<DialogFlag, boolean>, DialogSetters {
  messages: ChatMessage[];
  skills: SkillRecord[];
  tasks: TaskRecord[];
  modelsConfig: ModelsConfig | null;
  currentProvider: string | null;
  currentModel: string | null;
  currentApiType: string | null;
  currentIdentity: string;
  agentStatus: AgentStatus;
  isStreaming: boolean;
  isCompacting: boolean;
  /** Set once the start-up has brought the agent up: the panels' own loads wait for it. */
  agentReady: boolean;
  inputValue: string;
  images: AttachedImage[];
  logs: LogEntry[];
  editorFiles: OpenFile[];
  activeEditorFile: string | null;
  editingTask: TaskRecord | null;
  taskGroup: string;
  proxyConfig: unknown | null;
  feishuConfig: FeishuConfig;
  feishuStatus: FeishuStatus;
  resumeToast: string | null;
  theme: string;
  language: string;
  compactionEnabled: boolean;
  leftPaneSize: number;
  rightPaneActiveTab: WorkspaceTab;
  workspaceCollapsedPane: CollapsedPane;
  pendingBrowserUrl: string | null;
  browserSurfaceBlockedByMenu: boolean;
  browserSurfaceBlockedByDialog: boolean;
  panelCollapsed: boolean;
  terminalBuffer: string[];

  addMessage(message: Omit<ChatMessage, "id"> & { id?: string }): void;
  updateMessage(id: string, content: string): void;
  updateMessageFields(id: string, updates: Partial<ChatMessage>): void;
  finalizeMessage(id: string): void;
  setMessages(messages: ChatMessage[]): void;
  /** A stop empties the native queue: the messages still waiting there are never sent, and say so. */
  dropQueuedMessages(): void;
  clearMessages(): void;
  trimMessages(n: number): void;

  addLog(level: LogEntry["level"], message: string, data?: unknown): void;
  clearLogs(): void;
  trimLogs(n: number): void;

  setSkills(skills: SkillRecord[]): void;
  refreshSkills(): Promise<void>;
  setTasks(tasks: TaskRecord[]): void;
  addTask(task: TaskRecord): Promise<void>;
  /**
   * Saves the change only while the stored task is still the one it was made
   * on: `opened` (a form's task as it was opened), else the task as listed.
   */
  updateTask(id: string, updates: Partial<TaskRecord>, opened?: TaskRecord): Promise<void>;
  /** The task stays listed until the file has lost it; a failure is thrown, with the task still listed. */
  deleteTask(id: string): Promise<void>;
  setEditingTask(task: TaskRecord | null): void;
  setTaskGroup(group: string): void;
  isTaskNameUnique(name: string, excludeId?: string | null): boolean;
  executeTask(task: TaskRecord): Promise<void>;

  setModelsConfig(config: ModelsConfig | null): void;
  setCurrentModel(provider: string | null, model: string | null, apiType?: string | null): void;
  setCurrentIdentity(name: string): void;
  setAgentStatus(partial: Partial<AgentStatus>): void;
  setIsStreaming(flag: boolean): void;
  setIsCompacting(flag: boolean): void;
  setAgentReady(ready: boolean): void;

  setInputValue(text: string): void;
  addImage(image: AttachedImage): void;
  removeImage(id: string): void;
  clearImages(): void;

  openEditorFile(file: OpenFile): void;
  closeEditorFile(path: string): void;
  updateEditorContent(path: string, content: string): void;
  setActiveEditorFile(path: string | null): void;
  updateEditorFile(path: string, fields: Partial<OpenFile>): void;

  setProxyConfig(config: unknown | null): void;
  setResumeToast(text: string | null): void;

  setFeishuConfig(config: FeishuConfig): void;
  setFeishuStatus(status: FeishuStatus): void;
  /**
   * Saves the Feishu settings (`config`, else the store's) and starts the
   * connection with them. The store and the page's storage take the values
   * (the secret as the mask) only once settings.json took them; a failure
   * is logged and answered, with whether the save happened.
   */
  startFeishu(config?: FeishuConfig): Promise<FeishuSaveOutcome>;
  /** Stops the connection; the stored settings stay as they are. */
  stopFeishu(): Promise<void>;
  refreshFeishuStatus(): Promise<void>;

  /**
   * Each answers null when settings.json took the change, else why not (for
   * the caller to tell the user). A user's switch shows only once saved: a
   * failed save changes nothing on the page. `restore` is the start-up's
   * taking over of a value already saved (or kept by the page): shown at
   * once, then written back.
   */
  setTheme(theme: string, how?: SettingChange): Promise<unknown>;
  setLanguage(language: string, how?: SettingChange): Promise<unknown>;
  setCompactionEnabled(flag: boolean, how?: SettingChange): Promise<unknown>;

  setLeftPaneSize(size: number): void;
  setRightPaneActiveTab(tab: WorkspaceTab | string): void;
  setWorkspaceCollapsedPane(pane: CollapsedPane | string): void;
  setPendingBrowserUrl(url: string | null): void;
  setBrowserSurfaceBlockedByMenu(flag: boolean): void;
  setBrowserSurfaceBlockedByDialog(flag: boolean): void;
  setPanelCollapsed(flag: boolean): void;
  setTerminalBuffer(buffer: string[]): void;
}

/**
 * Whether the embedded browser's native view may be shown: it is drawn above
 * the page, so only while its tab is visible and no menu or dialog of the
 * page lies over it.
 */
export function browserSurfaceShown(
  s: Pick<
    AppState,
    "rightPaneActiveTab" | "workspaceCollapsedPane" | "browserSurfaceBlockedByMenu" | "browserSurfaceBlockedByDialog"
  >,
): boolean {
  return (
    s.rightPaneActiveTab === "browser" &&
    s.workspaceCollapsedPane !== "tabs" &&
    !s.browserSurfaceBlockedByMenu &&
    !s.browserSurfaceBlockedByDialog
  );
}

export function feishuStatusFromView(view: FeishuStatusView): FeishuStatus {
  return { connected: view.connected, botName: view.bot_name, botOpenId: view.bot_open_id, error: view.error };
}

/** The fields of a `get_status` answer that the status bar shows (provider and model are kept apart). */
export function agentStatusFromRecord(record: StatusRecord): Omit<AgentStatus, "provider" | "model"> {
  const stats = record.context_stats;
  return {
    toolMode: record.tool_mode,
    currentOperation: record.current_operation,
    status: record.status,
    contextStats: stats
      ? { currentTokens: stats.current_tokens, maxTokens: stats.max_tokens, percentage: stats.percentage }
      : null,
    debugInfo: record.debug_info,
  };
}

/** The next run of an enabled task as ISO text; none for a disabled task or an expression without a match. */
function withNextRun(task: TaskRecord): TaskRecord {
  const { nextRunAt: _old, ...rest } = task;
  if (!task.enabled) return rest;
  const next = nextMatch(task.cronExpression);
  return next ? { ...rest, nextRunAt: next.toISOString() } : rest;
}

function applyThemeClass(theme: string): void {
  const root = document.documentElement;
  if (theme === "light") root.classList.add("light");
  else root.classList.remove("light");
}

export type AppStore = UseBoundStore<StoreApi<AppState>>;

export function createAppStore(): AppStore {
  // Counters for generated ids, raised just before each use.
  let messageCounter = 0;
  let logCounter = 0;
  const layout = readLayout();

  return create<AppState>()((set, get) => {
    // Each change is one task's: the native side re-reads the stored list,
    // changes that task alone and answers with the list as it now stands, so
    // a run time the scheduler stored or a task another window added is never
    // written over by the copy this page holds.
    const changeTask = async (command: string, args: Record<string, unknown>) => {
      try {
        const answer = await invoke<{ tasks: TaskRecord[]; notice: string | null }>(command, args);
        // A notice when the stored list could not be read and was kept aside
        // before being replaced.
        if (typeof answer?.notice === "string" && answer.notice) get().addLog("warn", answer.notice);
        if (Array.isArray(answer?.tasks)) set({ tasks: answer.tasks });
      } catch (e) {
        get().addLog("error", "Failed to save task to file", e);
        throw e;
      }
    };
    const dialogSetters = Object.fromEntries(
      DIALOG_FLAGS.map((flag) => [`set${flag[0].toUpperCase()}${flag.slice(1)}`, (v: boolean) => set({ [flag]: v })]),
    ) as unknown as DialogSetters;
    const dialogFlags = Object.fromEntries(DIALOG_FLAGS.map((f) => [f, false])) as Record<DialogFlag, boolean>;

    const setLayoutField = (field: "leftPaneSize" | "rightPaneActiveTab" | "workspaceCollapsedPane", value: unknown) => {
      const s = get();
      const next = writeLayout({
        leftPaneSize: s.leftPaneSize,
        rightPaneActiveTab: s.rightPaneActiveTab,
        workspaceCollapsedPane: s.workspaceCollapsedPane,
        [field]: value,
      });
      set({ [field]: next[field] });
    };

    return {
      messages: [],
      skills: [],
      tasks: [],
      modelsConfig: null,
      currentProvider: null,
      currentModel: null,
      currentApiType: null,
      currentIdentity: "default",
      agentStatus: {
        status: "Ready",
        currentOperation: "Idle",
        toolMode: "build",
        provider: null,
        model: null,
        contextStats: null,
        debugInfo: "",
      },
      isStreaming: false,
      isCompacting: false,
      agentReady: false,
      inputValue: "",
      images: [],
      logs: [],
      editorFiles: [],
      activeEditorFile: null,
      editingTask: null,
      taskGroup: "all",
      proxyConfig: null,
      feishuConfig: { enabled: false, appId: "", appSecret: "", domain: "feishu" },
      feishuStatus: { connected: false, botName: null, botOpenId: null, error: null },
      resumeToast: null,
      theme: "light",
      language: "en",
      compactionEnabled: true,
      leftPaneSize: layout.leftPaneSize,
      rightPaneActiveTab: layout.rightPaneActiveTab,
      workspaceCollapsedPane: layout.workspaceCollapsedPane,
      pendingBrowserUrl: null,
      browserSurfaceBlockedByMenu: false,
      browserSurfaceBlockedByDialog: false,
      panelCollapsed: true,
      terminalBuffer: [],
      ...dialogFlags,
      ...dialogSetters,

      addMessage: (message) => {
        const id = message.id ? message.id : `msg-${++messageCounter}`;
        set((s) => ({ messages: [...s.messages, { ...message, id } as ChatMessage] }));
      },
      updateMessage: (id, content) => {
        console.log("[Store] updateMessage called, id:", id, "content_len:", content.length);
        set((s) => ({ messages: s.messages.map((m) => (m.id === id ? { ...m, content } : m)) }));
        console.log("[Store] updateMessage done");
      },
      updateMessageFields: (id, updates) => {
        console.log(
          "[Store] updateMessageFields called, id:",
          id,
          "updates:",
          JSON.stringify({
            toolArgs: updates.toolArgs,
            _toolArgsStr: updates._toolArgsStr !== undefined ? `${updates._toolArgsStr.length} chars` : undefined,
          }),
        );
        set((s) => ({
          messages: s.messages.map((m) => {
            if (m.id !== id) return m;
            const merged = { ...m, ...updates };
            const partial = merged.toolArgs?._partial;
            console.log(
              "[Store] updating message, new toolArgs._partial:",
              typeof partial === "string" ? `${partial.length} chars` : undefined,
            );
            return merged;
          }),
        }));
        console.log("[Store] updateMessageFields done");
      },
      finalizeMessage: (id) =>
        set((s) => ({ messages: s.messages.map((m) => (m.id === id ? { ...m, isStreaming: false } : m)) })),
      setMessages: (messages) => set({ messages }),
      dropQueuedMessages: () =>
        set((s) =>
          s.messages.some((m) => m.queued)
            ? { messages: s.messages.map((m) => (m.queued ? { ...m, queued: undefined, notSent: {} } : m)) }
            : {},
        ),
      clearMessages: () => set({ messages: [] }),
      trimMessages: (n) => set((s) => ({ messages: n > 0 ? s.messages.slice(-n) : [] })),

      addLog: (level, message, data) => {
        const entry: LogEntry = { id: `log-${++logCounter}`, timestamp: new Date(), level, message, data };
        set((s) => ({ logs: [...s.logs, entry] }));
      },
      clearLogs: () => set({ logs: [] }),
      trimLogs: (n) => set((s) => ({ logs: n > 0 ? s.logs.slice(-n) : [] })),

      setSkills: (skills) => set({ skills }),
      refreshSkills: async () => {
        try {
          const skills = await invoke<SkillRecord[]>("get_skills");
          set({ skills });
        } catch (e) {
          get().addLog("error", "Failed to refresh skills", e);
        }
      },
      setTasks: (tasks) => set({ tasks }),
      addTask: async (task) => {
        const added = withNextRun(task);
        // Listed once the file has it (the answer's list): a failed add
        // never shows.
        await changeTask("put_task", { task: added });
      },
      updateTask: async (id, updates, opened) => {
        const current = get().tasks.find((t) => t.id === id);
        if (!current) return;
        const changed = withNextRun({ ...current, ...updates });
        // With the task the change was made on: a change made from an older
        // copy (another window saved the task since) is refused, not written
        // over the newer one.
        await changeTask("put_task", { task: changed, expected: opened ?? current });
      },
      deleteTask: async (id) => {
        // Listed until the file has lost it: a task whose delete was not
        // saved still runs on its schedule, so it must still show.
        await changeTask("remove_task", { id });
      },
      setEditingTask: (task) => set({ editingTask: task, showNewTaskDialog: true }),
      setTaskGroup: (taskGroup) => set({ taskGroup }),
      isTaskNameUnique: (name, excludeId) => {
        const wanted = name.toLowerCase();
        return !get().tasks.some((t) => t.id !== excludeId && t.name.toLowerCase() === wanted);
      },
      executeTask: async (task) => {
        try {
          await invoke("create_task_session", { taskId: task.id, taskName: task.name, tools: task.tools ?? [] });
          await invoke("execute_task_message", { task });
        } catch (e) {
          get().addLog("error", `Task "${task.name}" failed`, e);
          throw e;
        }
      },

      setModelsConfig: (modelsConfig) => set({ modelsConfig }),
      setCurrentModel: (provider, model, apiType) => {
        let currentApiType: string | null = apiType ?? null;
        if (!apiType) {
          const config = get().modelsConfig;
          const entry = provider ? config?.providers?.[provider] : undefined;
          currentApiType = entry ? (entry.models.find((m) => m.id === model)?.api_type ?? null) : null;
        }
        set({ currentProvider: provider, currentModel: model, currentApiType });
      },
      setCurrentIdentity: (currentIdentity) => set({ currentIdentity }),
      setAgentStatus: (partial) => set((s) => ({ agentStatus: { ...s.agentStatus, ...partial } })),
      setIsStreaming: (isStreaming) => set({ isStreaming }),
      setIsCompacting: (isCompacting) => set({ isCompacting }),
      setAgentReady: (agentReady) => set({ agentReady }),

      setInputValue: (inputValue) => set({ inputValue }),
      addImage: (image) => set((s) => ({ images: [...s.images, image] })),
      removeImage: (id) => set((s) => ({ images: s.images.filter((i) => i.id !== id) })),
      clearImages: () => set({ images: [] }),

      openEditorFile: (file) =>
        set((s) =>
          s.editorFiles.some((f) => f.path === file.path)
            ? { activeEditorFile: file.path }
            : { editorFiles: [...s.editorFiles, file], activeEditorFile: file.path },
        ),
      closeEditorFile: (path) =>
        set((s) => {
          if (!s.editorFiles.some((f) => f.path === path)) return {};
          const editorFiles = s.editorFiles.filter((f) => f.path !== path);
          const activeEditorFile =
            s.activeEditorFile === path ? (editorFiles.at(-1)?.path ?? null) : s.activeEditorFile;
          return { editorFiles, activeEditorFile };
        }),
      updateEditorContent: (path, content) =>
        set((s) => ({
          editorFiles: s.editorFiles.map((f) => (f.path === path ? { ...f, content, isDirty: true } : f)),
        })),
      setActiveEditorFile: (activeEditorFile) => set({ activeEditorFile }),
      updateEditorFile: (path, fields) =>
        set((s) =>
          s.editorFiles.some((f) => f.path === path)
            ? { editorFiles: s.editorFiles.map((f) => (f.path === path ? { ...f, ...fields, path } : f)) }
            : {},
        ),

      setProxyConfig: (proxyConfig) => set({ proxyConfig }),
      setResumeToast: (resumeToast) => set({ resumeToast }),

      setFeishuConfig: (feishuConfig) => set({ feishuConfig }),
      setFeishuStatus: (feishuStatus) => set({ feishuStatus }),
      startFeishu: async (config = get().feishuConfig) => {
        const { enabled, appId, appSecret, domain, allowedSenders } = config;
        // Taken once saved: the native side holds the secret now, the page
        // keeps only its mask.
        const keep = () => {
          const kept = storableFeishuConfig(config, true);
          set({ feishuConfig: kept });
          writeStored(FEISHU_CONFIG_KEY, JSON.stringify(kept));
        };
        try {
          await invoke("start_feishu", {
            enabled,
            appId,
            appSecret,
            domain,
            ...(allowedSenders ? { allowedSenders } : {}),
          });
        } catch (e) {
          if (String(e).startsWith(FEISHU_NOT_SAVED)) {
            get().addLog("error", "Failed to save Feishu settings", e);
            return { saved: false, started: false, error: e };
          }
          keep();
          // Unticked, the settings are saved and nothing is to start.
          if (enabled || String(e) !== FEISHU_NOT_ENABLED) get().addLog("error", "Failed to start Feishu connection", e);
          return { saved: true, started: false, error: e };
        }
        keep();
        get().addLog("info", "Feishu connection started");
        return { saved: true, started: true };
      },
      stopFeishu: async () => {
        try {
          await invoke("stop_feishu");
          get().addLog("info", "Feishu connection stopped");
        } catch (e) {
          get().addLog("error", "Failed to stop Feishu connection", e);
        }
      },
      refreshFeishuStatus: async () => {
        try {
          const view = await invoke<FeishuStatusView>("get_feishu_status");
          set({ feishuStatus: feishuStatusFromView(view) });
        } catch (e) {
          console.error("Failed to refresh Feishu status:", e);
        }
      },

      setTheme: async (theme, how = "switch") => {
        const show = () => {
          set({ theme });
          applyThemeClass(theme);
          writeStored(THEME_STORAGE_KEY, theme);
        };
        if (how === "restore") show();
        try {
          await invoke("set_ui_theme", { theme });
        } catch (e) {
          console.error("Failed to save theme to settings.json:", e);
          return e;
        }
        if (how === "switch") show();
        return null;
      },
      setLanguage: async (language, how = "switch") => {
        const show = async () => {
          set({ language });
          writeStored(LANGUAGE_KEY, language);
          await changeLanguage(language);
        };
        try {
          await invoke("set_ui_language", { language });
        } catch (e) {
          console.error("Failed to save language to settings.json:", e);
          if (how === "restore") await show();
          return e;
        }
        await show();
        return null;
      },
      setCompactionEnabled: async (compactionEnabled, how = "switch") => {
        if (how === "restore") set({ compactionEnabled });
        try {
          await invoke("set_compaction_enabled", { enabled: compactionEnabled });
        } catch (e) {
          console.error("Failed to save compaction setting:", e);
          return e;
        }
        set({ compactionEnabled });
        return null;
      },

      setLeftPaneSize: (size) => setLayoutField("leftPaneSize", size),
      setRightPaneActiveTab: (tab) => setLayoutField("rightPaneActiveTab", tab),
      setWorkspaceCollapsedPane: (pane) => setLayoutField("workspaceCollapsedPane", pane),
      setPendingBrowserUrl: (pendingBrowserUrl) => set({ pendingBrowserUrl }),
      setBrowserSurfaceBlockedByMenu: (browserSurfaceBlockedByMenu) => set({ browserSurfaceBlockedByMenu }),
      setBrowserSurfaceBlockedByDialog: (browserSurfaceBlockedByDialog) => set({ browserSurfaceBlockedByDialog }),
      setPanelCollapsed: (panelCollapsed) => set({ panelCollapsed }),
      setTerminalBuffer: (terminalBuffer) => set({ terminalBuffer }),
    };
  });
}

/** The page's one store, created when the main script loads. */
export const useAppStore: AppStore = createAppStore();

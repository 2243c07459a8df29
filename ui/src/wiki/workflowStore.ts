// The "AI Organize" box's state and flows: the stored ingest and maintenance
// workflows, the shown task's events, and starting, applying, resuming and
// cancelling a workflow. Banners and the page reloads belong to the wiki panel.
import { create } from "zustand";
import { dialog } from "../native";
import { wikiClient } from "../native/wiki";
import { translate } from "../texts/i18n";
import { errorText, useWikiStore } from "./wikiStore";

export interface WorkflowOperation {
  id: string;
  title: string;
  description: string;
  action: string;
  status: string;
  payload?: unknown;
  result?: unknown;
  error?: string | null;
  [key: string]: unknown;
}

export interface WorkflowTask {
  id: string;
  kind: string;
  title: string;
  status: string;
  plan?: { summary?: string; operations?: WorkflowOperation[]; [key: string]: unknown };
  report?: { applied?: number; [key: string]: unknown };
  [key: string]: unknown;
}

export interface WorkflowEvent {
  id: number;
  message: string;
  [key: string]: unknown;
}

interface StatusView {
  task: WorkflowTask;
  events: WorkflowEvent[];
}

export interface WorkflowState {
  workflows: WorkflowTask[];
  selectedWorkflow: string | null;
  workflowEvents: WorkflowEvent[];
  workflowBusy: boolean;
  workflowBusyMessage: string | null;
  workflowBoxOpen: boolean;
  refreshWorkflows(showFailure?: boolean): Promise<void>;
  selectWorkflow(id: string): Promise<void>;
  startIngest(): Promise<void>;
  startMaintenance(): Promise<void>;
  applyWorkflow(): Promise<void>;
  resumeWorkflow(): Promise<void>;
  cancelWorkflow(): Promise<void>;
  setWorkflowBoxOpen(open: boolean): void;
}

export const initialWorkflowState = {
  workflows: [] as WorkflowTask[],
  selectedWorkflow: null as string | null,
  workflowEvents: [] as WorkflowEvent[],
  workflowBusy: false,
  workflowBusyMessage: null as string | null,
  workflowBoxOpen: true,
};

const LIST_LIMIT = 20;

/** The task the box shows: the selected one when listed, else the first. */
export function shownTask(s: Pick<WorkflowState, "workflows" | "selectedWorkflow">): WorkflowTask | null {
  return s.workflows.find((w) => w.id === s.selectedWorkflow) ?? s.workflows[0] ?? null;
}

function asStatus(v: unknown): StatusView {
  const o = (v ?? {}) as Partial<StatusView>;
  if (!o.task || typeof o.task !== "object") throw new Error("workflow status without a task");
  return { task: o.task, events: Array.isArray(o.events) ? o.events : [] };
}

const clearBanners = () => useWikiStore.setState({ error: null, notice: null });
const showFailure = (e: unknown) =>
  useWikiStore.getState().setError(translate("wiki.errors.workflow", { error: errorText(e) }));

/** The page list, statistics and health report after a workflow changed pages. */
async function reloadWiki() {
  const wiki = useWikiStore.getState();
  await Promise.all([wiki.loadWiki(), wiki.refreshHealth()]);
}

export const useWorkflowStore = create<WorkflowState>()((set, get) => {
  /** Stores a status answer: the task replaced in the list (or put first) and its events. */
  const store = (view: StatusView, first: boolean) =>
    set((s) => ({
      workflows: first
        ? [view.task, ...s.workflows.filter((w) => w.id !== view.task.id)]
        : s.workflows.map((w) => (w.id === view.task.id ? view.task : w)),
      workflowEvents: view.events,
    }));

  /** Starts a workflow, selects it and shows its status first in the list. */
  const create_ = async (start: () => Promise<unknown>) => {
    const task = (await start()) as WorkflowTask;
    set({ selectedWorkflow: task.id });
    store(asStatus(await wikiClient.workflowStatus(task.id)), true);
  };

  const askInstructions = (title: string, message: string) =>
    useWikiStore.getState().ask({
      kind: "input",
      multiline: true,
      title: translate(title),
      message: translate(message),
      placeholder: translate("wiki.workflows.instructionsPlaceholder"),
      confirmText: translate("wiki.workflows.createPlan"),
    });

  /** Runs one action on the shown task and stores the task it leaves. */
  const onShown = async (act: (id: string) => Promise<unknown>, after: () => Promise<void>, notice: string) => {
    const task = shownTask(get());
    if (!task) return;
    set({ workflowBusy: true });
    clearBanners();
    try {
      const done = (await act(task.id)) as WorkflowTask;
      store(asStatus(await wikiClient.workflowStatus(done?.id ?? task.id)), false);
      await after();
      useWikiStore.getState().setNotice(translate(notice));
    } catch (e) {
      showFailure(e);
    } finally {
      set({ workflowBusy: false });
    }
  };

  return {
    ...initialWorkflowState,

    async refreshWorkflows(report = false) {
      try {
        const list = await wikiClient.workflowList(LIST_LIMIT);
        const workflows = (Array.isArray(list) ? list : []) as WorkflowTask[];
        const kept = workflows.find((w) => w.id === get().selectedWorkflow);
        const selected = kept?.id ?? workflows[0]?.id ?? null;
        set({ workflows, selectedWorkflow: selected });
        const events = selected ? asStatus(await wikiClient.workflowStatus(selected)).events : [];
        // A later selection has its own refresh; this answer is for the task it asked about.
        if (get().selectedWorkflow === selected) set({ workflowEvents: events });
      } catch (e) {
        if (report) showFailure(e);
      }
    },

    async selectWorkflow(id) {
      set({ selectedWorkflow: id });
      useWikiStore.getState().setError(null);
      try {
        store(asStatus(await wikiClient.workflowStatus(id)), false);
      } catch (e) {
        showFailure(e);
      }
    },

    async startIngest() {
      if (!(await useWikiStore.getState().confirmDiscard())) return;
      clearBanners();
      try {
        const picked = await dialog.open({ multiple: false, directory: false });
        const path = Array.isArray(picked) ? picked[0] : picked;
        if (!path) return;
        const answer = await askInstructions("wiki.workflows.ingestInstructions", "wiki.workflows.ingestInstructionsMessage");
        if (typeof answer !== "string") return;
        set({ workflowBusy: true, workflowBusyMessage: translate("wiki.workflows.generatingIngestPlan") });
        await create_(() => wikiClient.ingestStart(path, answer.trim() || undefined, false));
        await reloadWiki();
        useWikiStore.getState().setNotice(translate("wiki.notices.workflowCreated"));
      } catch (e) {
        showFailure(e);
      } finally {
        set({ workflowBusy: false, workflowBusyMessage: null });
      }
    },

    async startMaintenance() {
      clearBanners();
      try {
        const answer = await askInstructions(
          "wiki.workflows.maintenanceInstructions",
          "wiki.workflows.maintenanceInstructionsMessage",
        );
        if (typeof answer !== "string") return;
        set({ workflowBusy: true, workflowBusyMessage: translate("wiki.workflows.generatingMaintenancePlan") });
        await create_(() => wikiClient.maintenanceStart(answer.trim() || undefined, false, false));
        useWikiStore.getState().setNotice(translate("wiki.notices.workflowCreated"));
      } catch (e) {
        showFailure(e);
      } finally {
        set({ workflowBusy: false, workflowBusyMessage: null });
      }
    },

    async applyWorkflow() {
      // Applying reopens the open page from disk: unsaved edits would be lost
      // without a word, so the user is asked first, as for any reload.
      const wiki = useWikiStore.getState();
      if (wiki.openPage && !(await wiki.confirmDiscard())) return;
      await onShown(
        (id) => wikiClient.workflowApply(id),
        async () => {
          await reloadWiki();
          const open = useWikiStore.getState().openPage;
          if (open) {
            useWikiStore.setState({ dirty: false });
            await useWikiStore.getState().openPageNow(open);
          }
        },
        "wiki.notices.workflowApplied",
      );
    },

    resumeWorkflow: () => onShown((id) => wikiClient.workflowResume(id), reloadWiki, "wiki.notices.workflowResumed"),

    cancelWorkflow: () => onShown((id) => wikiClient.workflowCancel(id), async () => {}, "wiki.notices.workflowCancelled"),

    setWorkflowBoxOpen: (workflowBoxOpen) => set({ workflowBoxOpen }),
  };
});

// The list is fetched again whenever the selected workflow changes, so that a
// task moved on elsewhere (by the agent) shows its current state.
useWorkflowStore.subscribe((s, prev) => {
  if (s.selectedWorkflow !== prev.selectedWorkflow) void useWorkflowStore.getState().refreshWorkflows();
});

// The page's task scheduler: it reads the stored tasks and runs each enabled
// task whose next run has come, moving its times on in the task file once its
// run is reserved. It looks again when the next run is due, not on a fixed
// clock: an idle page with no task due soon is left asleep. It writes to the
// page console only.
import { invoke } from "../native";
import type { TaskRecord } from "../store/types";
import { nextMatch } from "./cron";

/** While a task stays due (another run holds the task session), how soon it is tried again. */
export const CHECK_INTERVAL_MS = 30_000;
/**
 * The longest the scheduler sleeps. Another window of the same home shares the
 * task file and tells this page nothing of what it adds; the wall clock may be
 * set while a timer (which follows the monotonic clock) runs, or the machine
 * may sleep: each is caught up with within this bound.
 */
export const RECHECK_LIMIT_MS = 5 * 60_000;

export class TaskScheduler {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private running = false;
  private checking = false;
  /** A change came while a check was under way: its plan may be stale. */
  private changed = false;
  private readonly onShown = () => {
    if (document.visibilityState === "visible") this.wake();
  };
  private readonly onOnline = () => this.wake();

  start(): void {
    if (this.running) return;
    console.log("[TaskScheduler] Starting...");
    this.running = true;
    // A page coming back into view or onto the network is often a machine
    // waking from sleep, when timers are late: look again then.
    document.addEventListener("visibilitychange", this.onShown);
    window.addEventListener("online", this.onOnline);
    this.schedule(CHECK_INTERVAL_MS);
  }

  stop(): void {
    console.log("[TaskScheduler] Stopping...");
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.running = false;
    document.removeEventListener("visibilitychange", this.onShown);
    window.removeEventListener("online", this.onOnline);
  }

  /** The tasks changed (in this page) or the clock may have moved: look again at once. */
  wake(): void {
    if (!this.running) return;
    if (this.checking) {
      this.changed = true;
      return;
    }
    this.schedule(0);
  }

  private schedule(ms: number): void {
    if (!this.running) return;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.check();
    }, ms);
  }

  /** When to look next, from the list a check read: the next due time, bounded. */
  private plan(tasks: TaskRecord[] | null, stillDue: boolean): void {
    if (!this.running) return;
    if (this.changed) {
      this.changed = false;
      this.schedule(0);
      return;
    }
    if (stillDue || tasks === null) {
      this.schedule(CHECK_INTERVAL_MS);
      return;
    }
    const now = Date.now();
    let next = Number.POSITIVE_INFINITY;
    for (const t of tasks) {
      if (!t.enabled || !t.nextRunAt) continue;
      const at = new Date(t.nextRunAt).getTime();
      if (Number.isFinite(at) && at < next) next = at;
    }
    const wait = next - now;
    this.schedule(Math.max(0, Math.min(wait, RECHECK_LIMIT_MS)));
  }

  isActive(): boolean {
    return this.running;
  }

  /**
   * One pass over the stored tasks. Every due task runs, one after another,
   * the longest overdue first: the next starts when the one before has
   * ended, so none is refused for the one before it. A due task's run is
   * reserved (its task session made) before its times move on, so a task
   * that cannot run now, because another run holds the one task session,
   * stays due, with those after it, and runs at a later check instead of
   * losing this occurrence. While a pass works through its queue, later
   * checks leave it to finish.
   */
  async check(): Promise<void> {
    if (this.checking) return;
    this.checking = true;
    let tasks: TaskRecord[] | null = null;
    let stillDue = false;
    try {
      tasks = await invoke<TaskRecord[]>("get_tasks");
      const now = Date.now();
      const dueAt = (t: TaskRecord) => (t.nextRunAt ? new Date(t.nextRunAt).getTime() : Number.NaN);
      const due = tasks
        .filter((t) => t.enabled && t.nextRunAt && dueAt(t) <= now)
        .sort((a, b) => dueAt(a) - dueAt(b));
      for (const task of due) {
        console.log(`[TaskScheduler] Executing task: ${task.name}`);
        const runAt = new Date();
        const next = nextMatch(task.cronExpression, runAt);
        const nextRunAt = next ? next.toISOString() : null;
        // Another window of this home may have read the same run due: the
        // claim moves the times on only while they are still the ones read,
        // so one of the two runs it.
        const claimed = await this.setTimes(task.id, runAt.toISOString(), nextRunAt, task.nextRunAt ?? null);
        if (claimed === null) {
          stillDue = true;
          continue;
        }
        if (!claimed) {
          console.log(`[TaskScheduler] Task "${task.name}" skipped: its run was taken by another window`);
          continue;
        }
        const started = await this.reserve(task).catch((e) => {
          console.error(`[TaskScheduler] Task "${task.name}" failed:`, e);
          return null;
        });
        if (started !== true) {
          // The run cannot start here: the claim is given back (unless the
          // times moved meanwhile), so the task stays due and is not lost.
          await this.setTimes(task.id, task.lastRunAt ?? null, task.nextRunAt ?? null, nextRunAt);
          stillDue = true;
          // Another run holds the task session: this task and those after
          // it stay due. A task whose run could not be made does not hold up
          // the others.
          if (started === false) break;
          continue;
        }
        // The next look goes by the time just stored, not the one read.
        if (tasks) tasks = tasks.map((t) => (t.id === task.id ? { ...t, nextRunAt: nextRunAt ?? undefined } : t));
        await this.execute(task).catch((e) => console.error(`[TaskScheduler] Task "${task.name}" failed:`, e));
      }
    } catch (e) {
      console.error("[TaskScheduler] Error checking tasks:", e);
    } finally {
      this.checking = false;
    }
    this.plan(tasks, stillDue);
  }

  /**
   * One task's times, changed in the stored list as it stands now, while its
   * next run is still `expected`: whether they moved, or null when the list
   * could not be written (the task is then tried again later, not run).
   */
  private async setTimes(
    id: string,
    lastRunAt: string | null,
    nextRunAt: string | null,
    expected: string | null,
  ): Promise<boolean | null> {
    try {
      const answer = await invoke<{ claimed?: boolean }>("set_task_run_times", {
        id,
        lastRunAt,
        nextRunAt,
        expectedNextRunAt: expected,
      });
      return answer?.claimed !== false;
    } catch (e) {
      console.error("[TaskScheduler] Error updating task times:", e);
      return null;
    }
  }

  /** The task session for a run; false, with the task left due, while another run holds it. */
  private async reserve(task: TaskRecord): Promise<boolean> {
    if (await invoke<boolean>("is_task_running")) {
      console.log(`[TaskScheduler] Task "${task.name}" skipped: another task is running, it stays due`);
      return false;
    }
    const sessionId = await invoke<string>("create_task_session", {
      taskId: task.id,
      taskName: task.name,
      tools: task.tools ?? [],
    });
    console.log(`[TaskScheduler] Created task session: ${sessionId}`);
    return true;
  }

  private async execute(task: TaskRecord): Promise<void> {
    // Fields without a value are left out, as the record was read.
    const record = Object.fromEntries(Object.entries(task).filter(([, v]) => v !== null && v !== undefined));
    await invoke("execute_task_message", { task: record });
    console.log(`[TaskScheduler] Task "${task.name}" completed`);
  }
}

/** The one scheduler of the page. */
export const taskScheduler = new TaskScheduler();

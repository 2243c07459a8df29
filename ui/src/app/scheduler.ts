// The page's task scheduler: every 30 seconds it reads the stored tasks and
// runs each enabled task whose next run has come, moving its times on in the
// task file once its run is reserved. It writes to the page console only.
import { invoke } from "../native";
import type { TaskRecord } from "../store/types";
import { nextMatch } from "./cron";

export const CHECK_INTERVAL_MS = 30_000;

export class TaskScheduler {
  private timer: ReturnType<typeof setInterval> | null = null;
  private running = false;
  private checking = false;

  start(): void {
    if (this.running) return;
    console.log("[TaskScheduler] Starting...");
    this.running = true;
    this.timer = setInterval(() => void this.check(), CHECK_INTERVAL_MS);
  }

  stop(): void {
    console.log("[TaskScheduler] Stopping...");
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    this.running = false;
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
    try {
      const tasks = await invoke<TaskRecord[]>("get_tasks");
      const now = Date.now();
      const dueAt = (t: TaskRecord) => (t.nextRunAt ? new Date(t.nextRunAt).getTime() : Number.NaN);
      const due = tasks
        .filter((t) => t.enabled && t.nextRunAt && dueAt(t) <= now)
        .sort((a, b) => dueAt(a) - dueAt(b));
      for (const task of due) {
        console.log(`[TaskScheduler] Executing task: ${task.name}`);
        const started = await this.reserve(task).catch((e) => {
          console.error(`[TaskScheduler] Task "${task.name}" failed:`, e);
          return null;
        });
        // Another run holds the task session: this task and those after it
        // stay due. A task whose run could not be made does not hold up the
        // others.
        if (started === false) break;
        if (started === null) continue;
        const runAt = new Date();
        const next = nextMatch(task.cronExpression, runAt);
        await this.writeTimes(task.id, runAt.toISOString(), next ? next.toISOString() : null);
        await this.execute(task).catch((e) => console.error(`[TaskScheduler] Task "${task.name}" failed:`, e));
      }
    } catch (e) {
      console.error("[TaskScheduler] Error checking tasks:", e);
    } finally {
      this.checking = false;
    }
  }

  private async writeTimes(id: string, lastRunAt: string, nextRunAt: string | null): Promise<void> {
    try {
      // One task's times, changed in the stored list as it stands now.
      await invoke("set_task_run_times", { id, lastRunAt, nextRunAt });
    } catch (e) {
      console.error("[TaskScheduler] Error updating task times:", e);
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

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
   * One pass over the stored tasks. A due task's run is reserved (its task
   * session made) before its times move on, so a task that cannot run now,
   * because another run holds the one task session, stays due and runs at a
   * later check instead of losing this occurrence.
   */
  async check(): Promise<void> {
    try {
      const tasks = await invoke<TaskRecord[]>("get_tasks");
      const now = Date.now();
      for (const task of tasks) {
        if (!task.enabled || !task.nextRunAt) continue;
        if (new Date(task.nextRunAt).getTime() > now) continue;
        console.log(`[TaskScheduler] Executing task: ${task.name}`);
        const started = await this.reserve(task).catch((e) => {
          console.error(`[TaskScheduler] Task "${task.name}" failed:`, e);
          return false;
        });
        if (!started) continue;
        const runAt = new Date();
        const next = nextMatch(task.cronExpression, runAt);
        await this.writeTimes(task.id, runAt.toISOString(), next ? next.toISOString() : null);
        void this.execute(task).catch((e) => console.error(`[TaskScheduler] Task "${task.name}" failed:`, e));
      }
    } catch (e) {
      console.error("[TaskScheduler] Error checking tasks:", e);
    }
  }

  private async writeTimes(id: string, lastRunAt: string, nextRunAt: string | null): Promise<void> {
    try {
      const tasks = await invoke<TaskRecord[]>("get_tasks");
      const updated = tasks.map((t) => (t.id === id ? { ...t, lastRunAt, nextRunAt } : t));
      await invoke("save_tasks", { tasks: updated });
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

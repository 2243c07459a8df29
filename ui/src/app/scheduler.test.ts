import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installNativeMock, type NativeMock } from "../native/mock";
import type { TaskRecord } from "../store/types";
import { taskFileFake, type TaskFileFake } from "../tasks/taskFileFake";
import { CHECK_INTERVAL_MS, RECHECK_LIMIT_MS, TaskScheduler } from "./scheduler";

const task = (over: Partial<TaskRecord>): TaskRecord => ({
  id: "t1",
  name: "Hourly",
  description: "",
  cronExpression: "0 * * * *",
  enabled: true,
  tools: [],
  actionType: "message",
  message: "hi",
  ...over,
});

const START = new Date("2030-01-07T10:00:00.000Z").getTime();
const at = (ms: number) => new Date(START + ms).toISOString();

let mock: NativeMock;
let file: TaskFileFake;
let busy = false;
let scheduler: TaskScheduler;
const reads = () => mock.argsOf("get_tasks").length;
const runs = () => mock.argsOf("execute_task_message").map((a) => (a.task as TaskRecord).id);

function install(tasks: TaskRecord[]) {
  file = taskFileFake(tasks);
  mock = installNativeMock({
    ...file.handlers,
    is_task_running: () => busy,
    create_task_session: () => "sid",
    execute_task_message: () => null,
  });
}

beforeEach(() => {
  vi.useFakeTimers({ now: START });
  for (const m of ["log", "error"] as const) vi.spyOn(console, m).mockImplementation(() => {});
  busy = false;
  scheduler = new TaskScheduler();
});
afterEach(() => {
  scheduler.stop();
  vi.useRealTimers();
});

describe("task scheduler timing", () => {
  it("sleeps until the next task is due, looking at the file at most every few minutes meanwhile", async () => {
    install([task({ nextRunAt: at(2 * 3600_000) }), task({ id: "off", enabled: false, nextRunAt: at(60_000) })]);
    scheduler.start();
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(reads()).toBe(1);
    // No task due soon: no look every 30 seconds.
    await vi.advanceTimersByTimeAsync(RECHECK_LIMIT_MS - 1);
    expect(reads()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(reads()).toBe(2);
    expect(vi.getTimerCount()).toBe(1);
    // Up to the due time, within the bound; the task runs at its time, not later.
    await vi.advanceTimersByTimeAsync(2 * 3600_000 - CHECK_INTERVAL_MS - RECHECK_LIMIT_MS - 1);
    expect(reads()).toBeLessThanOrEqual(2 + Math.ceil((2 * 3600_000) / RECHECK_LIMIT_MS));
    expect(runs()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(runs()).toEqual(["t1"]);
    // Its next time was stored; the next look is for that time (an hour on), bounded.
    expect(file.stored[0].nextRunAt).toBe(at(3 * 3600_000));
    const afterRun = reads();
    await vi.advanceTimersByTimeAsync(RECHECK_LIMIT_MS - 1);
    expect(reads()).toBe(afterRun);
    expect(runs()).toEqual(["t1"]);
  });

  it("looks at once when this page changes the tasks, so a task due soon runs on time", async () => {
    install([]);
    scheduler.start();
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(reads()).toBe(1);
    file.stored = [task({ nextRunAt: at(CHECK_INTERVAL_MS + 40_000) })];
    scheduler.wake();
    await vi.advanceTimersByTimeAsync(0);
    expect(reads()).toBe(2);
    await vi.advanceTimersByTimeAsync(40_000 - 1);
    expect(runs()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(runs()).toEqual(["t1"]);
  });

  it("takes a change made while a pass runs into the next plan", async () => {
    install([task({ nextRunAt: at(0) })]);
    let finish: () => void = () => {};
    mock = installNativeMock({
      ...file.handlers,
      is_task_running: () => false,
      create_task_session: () => "sid",
      execute_task_message: () => new Promise((resolve) => (finish = () => resolve(null))),
    });
    scheduler.start();
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(mock.argsOf("execute_task_message")).toHaveLength(1);
    // A task due in 20 s is added while the run goes on.
    file.stored = [...file.stored, task({ id: "t2", nextRunAt: at(CHECK_INTERVAL_MS + 20_000) })];
    scheduler.wake();
    finish();
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(mock.argsOf("execute_task_message").map((a) => (a.task as TaskRecord).id)).toEqual(["t1", "t2"]);
  });

  it("finds a task another window wrote within the bound, even with no task of its own", async () => {
    install([]);
    scheduler.start();
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    // The other window's task, due in a minute; nothing tells this page.
    file.stored = [task({ nextRunAt: at(CHECK_INTERVAL_MS + 60_000) })];
    await vi.advanceTimersByTimeAsync(RECHECK_LIMIT_MS);
    expect(runs()).toEqual(["t1"]);
  });

  it("tries a task that stays due again every 30 seconds while another run holds the session", async () => {
    install([task({ nextRunAt: at(0) })]);
    busy = true;
    scheduler.start();
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(reads()).toBe(2);
    expect(runs()).toEqual([]);
    busy = false;
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(runs()).toEqual(["t1"]);
  });

  it("follows the wall clock when it is set forward or back", async () => {
    install([task({ nextRunAt: at(3600_000) })]);
    scheduler.start();
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    // Set an hour and a half forward: the task is overdue; it runs within the bound.
    vi.setSystemTime(START + 90 * 60_000);
    await vi.advanceTimersByTimeAsync(RECHECK_LIMIT_MS);
    expect(runs()).toEqual(["t1"]);
    // Set back two hours: the next run (at 12:00) is far; nothing runs before it.
    vi.setSystemTime(START - 30 * 60_000);
    await vi.advanceTimersByTimeAsync(2 * 3600_000 + 30 * 60_000 - 1);
    expect(runs()).toEqual(["t1"]);
    await vi.advanceTimersByTimeAsync(RECHECK_LIMIT_MS);
    expect(runs()).toEqual(["t1", "t1"]);
  });

  it("looks at once when the page is shown again (a machine waking), and leaves no timer once stopped", async () => {
    install([task({ nextRunAt: at(3600_000) })]);
    scheduler.start();
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    // Asleep for two hours: the timer has not run meanwhile.
    vi.setSystemTime(START + 2 * 3600_000);
    document.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(0);
    expect(runs()).toEqual(["t1"]);
    scheduler.stop();
    expect(vi.getTimerCount()).toBe(0);
    document.dispatchEvent(new Event("visibilitychange"));
    window.dispatchEvent(new Event("online"));
    expect(vi.getTimerCount()).toBe(0);
  });

  it("runs a due task once when two windows read it due at the same instant, and gives a claim back when its run cannot start", async () => {
    install([task({ nextRunAt: at(-60_000), lastRunAt: at(-3600_000) })]);
    // Each window's read takes a moment: both read the list as it was
    // before either run moved its times.
    const read = file.handlers.get_tasks;
    mock.handle("get_tasks", (args) => {
      const seen = read(args);
      return new Promise((resolve) => setTimeout(() => resolve(seen), 10));
    });
    const other = new TaskScheduler();
    try {
      scheduler.start();
      other.start();
      await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS + 10);
      // Both read it due; one claimed the run.
      expect(reads()).toBe(2);
      expect(runs()).toEqual(["t1"]);
      expect(file.stored[0].nextRunAt).toBe(at(3600_000));
    } finally {
      other.stop();
    }
    // A run that cannot start here leaves the task due with its old times.
    install([task({ nextRunAt: at(-60_000), lastRunAt: at(-3600_000) })]);
    busy = true;
    scheduler.wake();
    await vi.advanceTimersByTimeAsync(0);
    expect(runs()).toEqual([]);
    expect(file.stored[0].nextRunAt).toBe(at(-60_000));
    expect(file.stored[0].lastRunAt).toBe(at(-3600_000));
    busy = false;
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(runs()).toEqual(["t1"]);
  });
});

// For page tests: the stored task list as the native side keeps it, answering
// the single-task changes the way the native commands do (each re-reads the
// list and changes one task only).
import type { TaskRecord } from "../store/types";
import type { MockHandler } from "../native/mock";

export interface TaskFileFake {
  stored: TaskRecord[];
  handlers: Record<string, MockHandler>;
}

// What the user edits of a task, in one text: all but its run times.
function editOf(t: TaskRecord): string {
  const { lastRunAt: _l, nextRunAt: _n, ...rest } = t;
  const record = rest as Record<string, unknown>;
  return JSON.stringify(Object.keys(record).sort().filter((k) => record[k] !== undefined).map((k) => [k, record[k]]));
}

export function taskFileFake(initial: TaskRecord[] = [], notice: string | null = null): TaskFileFake {
  const fake: TaskFileFake = { stored: initial, handlers: {} };
  const answer = () => ({ tasks: fake.stored, notice });
  fake.handlers = {
    get_tasks: () => fake.stored,
    put_task: (args) => {
      const { task: t, expected } = args as { task: TaskRecord; expected?: TaskRecord };
      const old = fake.stored.find((x) => x.id === t.id);
      // A form's save carries the task it was opened on: refused when the
      // stored one differs in anything but its run times, or is gone.
      if (expected) {
        const since = "since this form was opened (by another window or another program); nothing was saved.";
        if (!old) throw `Task "${expected.name}" was deleted ${since}`;
        if (editOf(old) !== editOf(expected))
          throw `Task "${expected.name}" was changed ${since} Reload it and make the change again.`;
      }
      if (!old) {
        fake.stored = [...fake.stored, t];
      } else {
        const kept = { ...t, lastRunAt: old.lastRunAt };
        if (old.enabled === t.enabled && old.cronExpression === t.cronExpression) kept.nextRunAt = old.nextRunAt;
        fake.stored = fake.stored.map((x) => (x.id === t.id ? kept : x));
      }
      return answer();
    },
    remove_task: (args) => {
      const id = (args as { id: string }).id;
      fake.stored = fake.stored.filter((x) => x.id !== id);
      return answer();
    },
    set_task_run_times: (args) => {
      const { id, lastRunAt, nextRunAt, expectedNextRunAt } = args as {
        id: string;
        lastRunAt: string | null;
        nextRunAt: string | null;
        expectedNextRunAt?: string | null;
      };
      const old = fake.stored.find((x) => x.id === id);
      // A claim: the times move only while the stored next run is the one expected.
      const claimed = !!old && (expectedNextRunAt == null || (old.nextRunAt ?? null) === expectedNextRunAt);
      if (claimed) {
        fake.stored = fake.stored.map((x) =>
          x.id === id ? { ...x, lastRunAt: lastRunAt ?? undefined, nextRunAt: nextRunAt ?? undefined } : x,
        );
      }
      return { ...answer(), claimed };
    },
  };
  return fake;
}

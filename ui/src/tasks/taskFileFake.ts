// For page tests: the stored task list as the native side keeps it, answering
// the single-task changes the way the native commands do (each re-reads the
// list and changes one task only).
import type { TaskRecord } from "../store/types";
import type { MockHandler } from "../native/mock";

export interface TaskFileFake {
  stored: TaskRecord[];
  handlers: Record<string, MockHandler>;
}

export function taskFileFake(initial: TaskRecord[] = [], notice: string | null = null): TaskFileFake {
  const fake: TaskFileFake = { stored: initial, handlers: {} };
  const answer = () => ({ tasks: fake.stored, notice });
  fake.handlers = {
    get_tasks: () => fake.stored,
    put_task: (args) => {
      const t = (args as { task: TaskRecord }).task;
      const old = fake.stored.find((x) => x.id === t.id);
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

// Five-field cron expressions as the page evaluates them (local time):
// minute, hour, day of month, month, day of week (0 = Sunday).

export type Schedule = [number[], number[], number[], number[], number[]];

const RANGES: Array<[number, number]> = [
  [0, 59],
  [0, 23],
  [1, 31],
  [1, 12],
  [0, 6],
];

const MINUTE_MS = 60_000;
const YEAR_MS = 365 * 24 * 60 * MINUTE_MS;
const MAX_ROUNDS = 525_600;

/** Optional sign and leading digits after leading blanks; NaN when the text does not begin so. */
function readInt(text: string): number {
  return parseInt(text, 10);
}

export function parseField(field: string, lo: number, hi: number): number[] {
  const values: number[] = [];
  if (field === "*") {
    for (let v = lo; v <= hi; v++) values.push(v);
    return values;
  }
  for (const part of field.split(",")) {
    if (part.includes("/")) {
      const [startText, stepText] = part.split("/");
      const start = startText === "*" ? lo : readInt(startText);
      if (Number.isNaN(start)) continue;
      const step = readInt(stepText);
      if (Number.isNaN(step)) {
        values.push(start);
        continue;
      }
      // A step of zero or below never advances: such a part gives nothing.
      if (step <= 0) continue;
      for (let v = start; v <= hi; v += step) values.push(v);
    } else if (part.includes("-")) {
      const [a, b] = part.split("-");
      const first = readInt(a);
      const last = readInt(b);
      if (Number.isNaN(first) || Number.isNaN(last)) continue;
      for (let v = first; v <= last; v++) values.push(v);
    } else {
      values.push(readInt(part));
    }
  }
  return values.filter((v) => !Number.isNaN(v) && v >= lo && v <= hi).sort((x, y) => x - y);
}

export function parseCron(expression: string): Schedule | null {
  const fields = expression.trim().split(/\s+/);
  if (fields.length !== 5) return null;
  return fields.map((f, i) => parseField(f, RANGES[i][0], RANGES[i][1])) as Schedule;
}

export function matches(schedule: Schedule, date: Date): boolean {
  const [minutes, hours, days, months, weekdays] = schedule;
  return (
    minutes.includes(date.getMinutes()) &&
    hours.includes(date.getHours()) &&
    days.includes(date.getDate()) &&
    months.includes(date.getMonth() + 1) &&
    weekdays.includes(date.getDay())
  );
}

/**
 * The next whole minute at which the expression matches after now, or, given
 * a start time, after the start time's own minute (a run at 10:00:05 of
 * "* * * * *" comes next at 10:01, so "every minute" means every minute).
 * None within 365 days gives null.
 */
export function nextMatch(expression: string, start?: Date, now: Date = new Date()): Date | null {
  const schedule = parseCron(expression);
  if (!schedule) return null;
  const limit = now.getTime() + YEAR_MS;
  const candidate = new Date(start ? start.getTime() : now.getTime());
  candidate.setSeconds(0, 0);
  let t = candidate.getTime();
  for (let i = 0; i < MAX_ROUNDS; i++) {
    t += MINUTE_MS;
    if (t > limit) return null;
    const d = new Date(t);
    if (matches(schedule, d)) return d;
  }
  return null;
}

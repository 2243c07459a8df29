// Five-field cron expressions as the page evaluates them (local time):
// minute, hour, day of month, month, day of week (0 = Sunday).
//
// Reading is strict: a part that is not a number, a range or a step of
// numbers inside the field's bounds makes the whole expression invalid, so a
// typing slip is refused in the task dialog instead of being dropped in
// silence.

export type Schedule = [number[], number[], number[], number[], number[]];

const RANGES: Array<[number, number]> = [
  [0, 59],
  [0, 23],
  [1, 31],
  [1, 12],
  [0, 6],
];

// How far the next-match search looks ahead. A 29 February that must also be
// a given weekday can be 40 years away (none in 2100); a century covers every
// expression that matches at all.
export const HORIZON_YEARS = 100;

/** Plain decimal digits as a whole number; null for anything else. */
function readNumber(text: string): number | null {
  return /^[0-9]+$/.test(text) ? Number(text) : null;
}

/**
 * The values of one field, ascending and without repeats; null when the field
 * is not valid: a part that is empty or not a number, a number outside
 * lo..hi, a range whose start is above its end, or a step below 1.
 *
 * A part is "*", a number or a range "a-b", optionally followed by "/step";
 * a number with a step runs from that number to the highest value.
 */
export function parseField(field: string, lo: number, hi: number): number[] | null {
  const values = new Set<number>();
  for (const part of field.split(",")) {
    const pieces = part.split("/");
    if (pieces.length > 2) return null;
    const [rangeText, stepText] = pieces;
    let step = 1;
    if (stepText !== undefined) {
      const s = readNumber(stepText);
      if (s === null || s < 1) return null;
      step = s;
    }
    let first: number;
    let last: number;
    if (rangeText === "*") {
      first = lo;
      last = hi;
    } else if (rangeText.includes("-")) {
      const ends = rangeText.split("-");
      if (ends.length !== 2) return null;
      const a = readNumber(ends[0]);
      const b = readNumber(ends[1]);
      if (a === null || b === null || a > b) return null;
      first = a;
      last = b;
    } else {
      const n = readNumber(rangeText);
      if (n === null) return null;
      first = n;
      last = stepText !== undefined ? hi : n;
    }
    if (first < lo || first > hi || last > hi) return null;
    for (let v = first; v <= last; v += step) values.add(v);
  }
  return [...values].sort((x, y) => x - y);
}

export function parseCron(expression: string): Schedule | null {
  const fields = expression.trim().split(/\s+/);
  if (fields.length !== 5) return null;
  const schedule = fields.map((f, i) => parseField(f, RANGES[i][0], RANGES[i][1]));
  return schedule.some((values) => values === null) ? null : (schedule as Schedule);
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

function daysInMonth(year: number, month: number): number {
  return new Date(Date.UTC(year, month, 0)).getUTCDate();
}

/** The local wall-clock time as an instant (year, month 1-12, ...). */
function localTime(year: number, month: number, day: number, hour: number, minute: number): Date {
  const d = new Date(year, month - 1, day, hour, minute, 0, 0);
  // Years 0-99 would be read as 1900-1999.
  if (year < 100) d.setFullYear(year);
  return d;
}

/**
 * The next minute at which the expression matches after now, or, given a
 * start time, after the start time's own minute (a run at 10:00:05 of
 * "* * * * *" comes next at 10:01, so "every minute" means every minute).
 * None within HORIZON_YEARS gives null.
 *
 * Matching is on the local wall clock. A wall-clock time that a change to
 * summer time skips is run at the time it turns into (02:30 on a night that
 * jumps from 02:00 to 03:00 runs at 03:30), so a daily task is not lost on
 * that day; a wall-clock time that the change back repeats runs once, at its
 * first occurrence, so a daily task does not run twice that night.
 */
export function nextMatch(expression: string, start?: Date, now: Date = new Date()): Date | null {
  const schedule = parseCron(expression);
  if (!schedule) return null;
  const [minutes, hours, days, months, weekdays] = schedule;
  // Cut to the minute on the time line: cutting the local time would move a
  // time in an hour that is repeated to its first occurrence.
  const after = Math.floor((start ?? now).getTime() / 60_000) * 60_000;
  const base = new Date(after);
  // The day before the start's own: a skipped wall-clock time there can turn
  // into a time after the start.
  const from = new Date(base.getFullYear(), base.getMonth(), base.getDate() - 1);
  const fromKey = from.getFullYear() * 10_000 + (from.getMonth() + 1) * 100 + from.getDate();
  const lastYear = from.getFullYear() + HORIZON_YEARS;
  for (let year = from.getFullYear(); year <= lastYear; year++) {
    for (const month of months) {
      if (year * 100 + month < Math.floor(fromKey / 100)) continue;
      const length = daysInMonth(year, month);
      for (const day of days) {
        if (day > length) break;
        if (year * 10_000 + month * 100 + day < fromKey) continue;
        if (!weekdays.includes(new Date(Date.UTC(year, month - 1, day)).getUTCDay())) continue;
        for (const hour of hours) {
          for (const minute of minutes) {
            const candidate = localTime(year, month, day, hour, minute);
            if (candidate.getTime() > after) return candidate;
          }
        }
      }
    }
  }
  return null;
}

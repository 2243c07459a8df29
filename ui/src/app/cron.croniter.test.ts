// The page's next-match search against python3-croniter (Debian) as an outside
// oracle, in several time zones. Left out: the forms the page reads on purpose
// differently (7 for Sunday, names, "?", trailing letters), which croniter
// accepts and the page refuses as invalid.
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { afterAll, describe, expect, it } from "vitest";
import { nextMatch } from "./cron";

const PYTHON = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";

// croniter walks wall-clock time on naive datetimes; each wall-clock match
// becomes an instant the way Python's zoneinfo reads a local time (fold=0): a
// time that summer time skips moves on by the gap, a repeated time is its
// first occurrence. The answer is the first such instant after the start's
// minute, as croniter gives on a zone-aware start (whose own arithmetic puts
// the day after a change back an hour off, so it is not used for the walk).
// An expression croniter refuses, or no match within 100 years, is none.
const ORACLE = `
import json, sys, datetime
from zoneinfo import ZoneInfo
from croniter import croniter
out = []
for case in json.load(sys.stdin):
    zone = ZoneInfo(case["tz"])
    after = case["start"] // 60000 * 60000
    local = datetime.datetime.fromtimestamp(after / 1000, tz=zone).replace(tzinfo=None)
    try:
        it = croniter(case["expr"], local - datetime.timedelta(days=1), day_or=False)
        found = None
        while found is None:
            wall = it.get_next(datetime.datetime)
            if wall.year > local.year + 99:
                break
            ms = int(wall.replace(tzinfo=zone, fold=0).timestamp() * 1000)
            if ms > after:
                found = ms
    except Exception:
        found = None
    out.append(found)
print(json.dumps(out))
`;

// croniter's own zone handling for the first run across a summer-time change.
const AWARE_ORACLE = `
import json, sys, datetime
from zoneinfo import ZoneInfo
from croniter import croniter
out = []
for case in json.load(sys.stdin):
    zone = ZoneInfo(case["tz"])
    start = datetime.datetime.fromtimestamp(case["start"] / 1000, tz=zone)
    out.append(int(croniter(case["expr"], start, day_or=False).get_next(datetime.datetime).timestamp() * 1000))
print(json.dumps(out))
`;

function oracle(program: string, cases: Array<{ expr: string; start: number; tz: string }>): Array<number | null> {
  return JSON.parse(execFileSync(PYTHON, ["-c", program], { input: JSON.stringify(cases), encoding: "utf-8" }));
}

const EXPRESSIONS = [
  "* * * * *",
  "0 * * * *",
  "0 0 * * *",
  "0 9 * * *",
  "0 9 * * 1",
  "0 0 1 * *",
  "*/15 * * * *",
  "5,1,3 * * * *",
  "30 2 * * *",
  "0 12 13 * 5",
  "10-20 8-17 * * 1-5",
  "*/7 */5 1,15 * *",
  "0 0 * * 0",
  "59 23 31 12 *",
  "0 3 * 3,10 0",
  "30 1 * * *",
  "15 2 * * *",
  "*/30 * * * *",
  "0 0 29 2 *",
  "0 0 29 2 1",
  "0 0 31 2 *",
  "1-5/20 * * * *",
  "5/20 * * * *",
  "5-70 * * * *",
  "1,2,x * * * *",
  "*/0 * * * *",
  "0 12-10 * * *",
];

// Start times in UTC milliseconds, with seconds, around month, year, 29
// February and the summer-time changes of 2024 (Europe: 31 March, 27
// October; United States: 10 March, 3 November; Lord Howe Island, half an
// hour: 6 October), some at the moment a task due then has run.
const STARTS = [
  Date.UTC(2024, 2, 10, 6, 30, 0),
  Date.UTC(2024, 10, 3, 5, 10, 0),
  Date.UTC(2024, 10, 3, 6, 10, 0),
  Date.UTC(2024, 10, 5, 14, 50, 0),
  Date.UTC(2024, 9, 27, 0, 30, 20),
  Date.UTC(2024, 2, 31, 1, 30, 9),
  Date.UTC(2028, 1, 28, 23, 0, 7),
  Date.UTC(2024, 0, 1, 0, 0, 0),
  Date.UTC(2024, 5, 3, 8, 59, 30),
  Date.UTC(2024, 1, 28, 23, 59, 59),
  Date.UTC(2024, 2, 30, 23, 30, 5),
  Date.UTC(2024, 9, 26, 23, 45, 10),
  Date.UTC(2024, 11, 31, 23, 59, 0),
  Date.UTC(2025, 6, 15, 12, 34, 56),
];

const ZONES = ["UTC", "Asia/Shanghai", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe"];
const savedTz = process.env.TZ;
afterAll(() => {
  process.env.TZ = savedTz;
});

describe("next match agrees with croniter (day_or=False)", () => {
  it.each(ZONES)("in %s", (tz) => {
    const cases = EXPRESSIONS.flatMap((expr) => STARTS.map((start) => ({ expr, start, tz })));
    const expected = oracle(ORACLE, cases);
    // Node reads TZ again whenever it is assigned.
    process.env.TZ = tz;
    const mismatches = cases.flatMap((c, i) => {
      const got = nextMatch(c.expr, new Date(c.start), new Date(c.start));
      const want = expected[i];
      return (got?.getTime() ?? null) === want
        ? []
        : [`${c.expr} from ${new Date(c.start).toISOString()}: ${got?.toISOString()} vs ${want === null ? null : new Date(want).toISOString()}`];
    });
    expect(mismatches).toEqual([]);
  });
});

describe("a summer-time change agrees with croniter's zone-aware answer", () => {
  // A daily task on the night the clock jumps runs at the time its wall-clock
  // time turns into; on the night it goes back, at the first occurrence.
  const CASES = [
    { expr: "30 2 * * *", start: Date.UTC(2024, 2, 30, 12, 0, 0), tz: "Europe/Berlin" },
    { expr: "0 2 * * *", start: Date.UTC(2024, 2, 30, 12, 0, 0), tz: "Europe/Berlin" },
    { expr: "30 2 * * *", start: Date.UTC(2024, 9, 26, 12, 0, 0), tz: "Europe/Berlin" },
    { expr: "*/30 * * * *", start: Date.UTC(2024, 2, 31, 0, 45, 0), tz: "Europe/Berlin" },
    { expr: "*/30 * * * *", start: Date.UTC(2024, 9, 27, 0, 45, 0), tz: "Europe/Berlin" },
    { expr: "30 2 * * *", start: Date.UTC(2024, 2, 9, 17, 0, 0), tz: "America/New_York" },
    { expr: "30 1 * * *", start: Date.UTC(2024, 10, 2, 17, 0, 0), tz: "America/New_York" },
  ];
  it.each(CASES)("$expr from $start in $tz", (c) => {
    const [want] = oracle(AWARE_ORACLE, [c]);
    process.env.TZ = c.tz;
    expect(nextMatch(c.expr, new Date(c.start), new Date(c.start))?.toISOString()).toBe(new Date(want!).toISOString());
  });

  it("a daily task runs once on the night the clock goes back, and the next day as usual", () => {
    process.env.TZ = "Europe/Berlin";
    const first = nextMatch("30 2 * * *", new Date(Date.UTC(2024, 9, 26, 12)), new Date(Date.UTC(2024, 9, 26, 12)))!;
    expect(first.toISOString()).toBe("2024-10-27T00:30:00.000Z");
    const runAt = new Date(first.getTime() + 20_000);
    expect(nextMatch("30 2 * * *", runAt, runAt)?.toISOString()).toBe("2024-10-28T01:30:00.000Z");
  });
});

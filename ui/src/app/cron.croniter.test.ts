// The page's next-match search against python3-croniter (Debian) as an outside
// oracle, in three time zones. Left out: the forms the page reads on purpose
// differently (a range with a step, 7 for Sunday, names, "?", trailing letters).
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { afterAll, describe, expect, it } from "vitest";
import { nextMatch } from "./cron";

const PYTHON = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";

// croniter walks wall-clock time on naive datetimes; a wall-clock time that a
// summer-time change skips does not exist and is passed over, as the page
// (which steps through real minutes) never meets it. Like the page, a match
// more than 365 days ahead counts as none.
const ORACLE = `
import json, sys, datetime
from zoneinfo import ZoneInfo
from croniter import croniter
UTC = datetime.timezone.utc
out = []
for case in json.load(sys.stdin):
    zone = ZoneInfo(case["tz"])
    start = datetime.datetime.fromtimestamp(case["start"] / 1000, tz=zone)
    it = croniter(case["expr"], start.replace(tzinfo=None), day_or=False)
    while True:
        wall = it.get_next(datetime.datetime)
        aware = wall.replace(tzinfo=zone, fold=0)
        if aware.astimezone(UTC).astimezone(zone).replace(tzinfo=None) == wall:
            break
    ms = int(aware.timestamp() * 1000)
    out.append(ms if ms <= case["start"] + 365 * 86400000 else None)
print(json.dumps(out))
`;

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
];

// Start times in UTC milliseconds, with seconds, around month, year and the
// European summer-time changes (31 March and 27 October 2024).
const STARTS = [
  Date.UTC(2024, 0, 1, 0, 0, 0),
  Date.UTC(2024, 5, 3, 8, 59, 30),
  Date.UTC(2024, 1, 28, 23, 59, 59),
  Date.UTC(2024, 2, 30, 23, 30, 5),
  Date.UTC(2024, 9, 26, 23, 45, 10),
  Date.UTC(2024, 11, 31, 23, 59, 0),
  Date.UTC(2025, 6, 15, 12, 34, 56),
];

const ZONES = ["UTC", "Asia/Shanghai", "Europe/Berlin"];
const savedTz = process.env.TZ;
afterAll(() => {
  process.env.TZ = savedTz;
});

describe("next match agrees with croniter (day_or=False)", () => {
  it.each(ZONES)("in %s", (tz) => {
    const cases = EXPRESSIONS.flatMap((expr) => STARTS.map((start) => ({ expr, start, tz })));
    const expected: Array<number | null> = JSON.parse(
      execFileSync(PYTHON, ["-c", ORACLE], { input: JSON.stringify(cases), encoding: "utf-8" }),
    );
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

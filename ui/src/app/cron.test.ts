import { describe, expect, it } from "vitest";
import { nextMatch, parseCron, parseField } from "./cron";

// Local times, as the page evaluates schedules in the page's local time.
const at = (y: number, mo: number, d: number, h: number, mi: number, s = 0) => new Date(y, mo - 1, d, h, mi, s);

describe("reading fields", () => {
  it.each([
    ["*/15", 0, 59, [0, 15, 30, 45]],
    ["5,1,3", 0, 59, [1, 3, 5]],
    ["1-5/20", 0, 59, [1]],
    ["1-9/4", 0, 59, [1, 5, 9]],
    ["5/20", 0, 59, [5, 25, 45]],
    ["*/60", 0, 59, [0]],
    ["10-12", 0, 23, [10, 11, 12]],
    ["05,5", 0, 59, [5]],
    ["12-10", 0, 23, null],
    ["60", 0, 59, null],
    ["5-70", 0, 59, null],
    ["1,2,x", 0, 59, null],
    ["1,,2", 0, 59, null],
    ["1,", 0, 59, null],
    ["-1", 0, 59, null],
    ["+5", 0, 59, null],
    ["1-2-3", 0, 59, null],
    ["1/2/3", 0, 59, null],
    ["7", 0, 6, null],
    ["5/x", 0, 59, null],
    ["x/5", 0, 59, null],
    ["*/0", 0, 59, null],
    ["3abc", 0, 59, null],
    ["MON", 0, 6, null],
  ])("%s in %d..%d gives %j", (field, lo, hi, values) => {
    expect(parseField(field, lo, hi)).toEqual(values);
  });

  it("needs exactly five fields", () => {
    expect(parseCron("* * * *")).toBeNull();
    expect(parseCron("* * * * * *")).toBeNull();
    expect(parseCron("  0  9 * * 1 ")).not.toBeNull();
  });
});

describe("next match", () => {
  it("the Monday preset, asked before and after 09:00 on a Monday", () => {
    const monday = at(2024, 6, 3, 8, 59, 30); // 3 June 2024 was a Monday
    expect(nextMatch("0 9 * * 1", undefined, monday)).toEqual(at(2024, 6, 3, 9, 0));
    expect(nextMatch("0 9 * * 1", undefined, at(2024, 6, 3, 9, 0, 10))).toEqual(at(2024, 6, 10, 9, 0));
  });

  it("with a start time the earliest result is the first whole minute after its minute", () => {
    const runAt = at(2024, 6, 3, 10, 1, 20);
    expect(nextMatch("* * * * *", runAt, runAt)).toEqual(at(2024, 6, 3, 10, 2));
    expect(nextMatch("* * * * *", at(2024, 6, 3, 10, 0, 5), runAt)).toEqual(at(2024, 6, 3, 10, 1));
    expect(nextMatch("* * * * *", undefined, runAt)).toEqual(at(2024, 6, 3, 10, 2));
  });

  it("day of month and day of week must both hold", () => {
    // The next 1st of a month that is a Monday after 1 June 2024 is 1 July 2024.
    expect(nextMatch("0 0 1 * 1", undefined, at(2024, 6, 1, 12, 0))).toEqual(at(2024, 7, 1, 0, 0));
  });

  it.each(["0 0 31 2 *", "60 * * * *", "* * * * 7", "* * * *", "* * * * * *", "not a cron", "5-70 * * * *", "1,2,x * * * *"])(
    "%s has no next match",
    (expr) => {
      expect(nextMatch(expr, undefined, at(2024, 6, 3, 8, 0))).toBeNull();
    },
  );
});

describe("29 February", () => {
  it("is found in a year without one, and again after a run on it", () => {
    expect(nextMatch("0 0 29 2 *", undefined, at(2025, 3, 1, 0, 0))).toEqual(at(2028, 2, 29, 0, 0));
    const runAt = at(2028, 2, 29, 0, 0, 7);
    expect(nextMatch("0 0 29 2 *", runAt, runAt)).toEqual(at(2032, 2, 29, 0, 0));
  });

  it("on a given weekday can be decades away", () => {
    // 29 February is a Monday in 2044, next in 2072 (2100 has none).
    expect(nextMatch("0 0 29 2 1", undefined, at(2024, 3, 1, 0, 0))).toEqual(at(2044, 2, 29, 0, 0));
    expect(nextMatch("0 0 29 2 1", at(2072, 2, 29, 0, 0), at(2072, 2, 29, 0, 0))?.getFullYear()).toBe(2112);
  });
});

import { describe, expect, it } from "vitest";
import { matchesSession, treeRows } from "./SessionDialogs";
import type { SessionRow, SessionTreeNode } from "../native";

const node = (id: string, parent: string | null, children: string[]): SessionTreeNode => ({
  id, parent_id: parent, entry_type: "user", preview: id, timestamp: "", children,
});

describe("session tree rows", () => {
  it("draws roots in list order, the children of a branch point one level deeper, a single child in its parent's column", () => {
    const nodes = [node("r", null, ["b", "a"]), node("a", "r", ["x"]), node("b", "r", []), node("x", "a", []),
      node("orphan", "gone", [])];
    const rows = treeRows({ root_id: "r", current_leaf_id: "x", nodes });
    expect(rows.map((r) => `${r.node.id}:${r.level}`)).toEqual(["r:0", "b:1", "a:1", "x:1"]);
  });
  it("draws a long linear conversation as one column", () => {
    const n = 20000;
    const nodes = Array.from({ length: n }, (_, i) => node(`e${i}`, i === 0 ? null : `e${i - 1}`, i + 1 < n ? [`e${i + 1}`] : []));
    const rows = treeRows({ root_id: "e0", current_leaf_id: `e${n - 1}`, nodes });
    expect(rows).toHaveLength(n);
    expect(rows.every((r) => r.level === 0)).toBe(true);
    expect(rows.at(-1)?.node.id).toBe(`e${n - 1}`);
  });
  it("survives a child list that loops", () => {
    const nodes = [node("r", null, ["a"]), node("a", "r", ["r"])];
    expect(treeRows({ root_id: "r", current_leaf_id: null, nodes }).length).toBe(2);
  });
});

describe("session filter", () => {
  const row: SessionRow = { id: "ABCdef12", name: "n", path: "/p", cwd: "/Work/Proj", created: "", modified: "",
    first_message: "Hello 世界", message_count: 2 };
  it.each([["abc", true], ["proj", true], ["世界", true], ["zzz", false], ["", true]])("%s", (q, want) => {
    expect(matchesSession(row, q)).toBe(want);
  });
});

// The files of a worker run one after another in one process and one page
// (vite.config.ts). betweenFiles.first.test.ts and betweenFiles.second.test.ts
// each run this check: it finds out whether an earlier file's state reached
// the file, then leaves behind every kind of state a test can leave, so that
// whichever of the two runs second in a worker checks the reset after the
// other.
import { expect, vi } from "vitest";
import { useAppStore } from "../store/appStore";

export function startsFreshThenLeavesState(): void {
  expect(useAppStore.getState().showHelp).toBe(false);
  expect(vi.isFakeTimers()).toBe(false);
  expect((globalThis as { leftByEarlierFile?: unknown }).leftByEarlierFile).toBeUndefined();
  expect(document.body.childNodes.length).toBe(0);
  expect(document.documentElement.getAttributeNames()).toEqual([]);
  expect(document.title).toBe("");
  expect(sessionStorage.length).toBe(0);

  useAppStore.setState({ showHelp: true });
  vi.useFakeTimers();
  vi.stubGlobal("leftByEarlierFile", 1);
  const left = document.createElement("div");
  left.textContent = "left over";
  document.body.append(left);
  document.documentElement.setAttribute("lang", "zh");
  document.title = "left over";
  sessionStorage.setItem("left", "over");
}

// The files of a worker run one after another in one process and one page
// (vite.config.ts). This file and its twin each check that they start as a
// fresh file would, then leave behind every kind of state a test can leave:
// whichever of the two runs second in a worker finds out whether the first
// one's state reached it.
import { expect, test, vi } from "vitest";
import { useAppStore } from "../store/appStore";

test("starts with nothing left by an earlier file, then leaves state behind", () => {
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
});

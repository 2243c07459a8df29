import { beforeEach, expect, it, vi } from "vitest";
import { act, render, waitFor } from "@testing-library/react";
import { WikiBlockEditor } from "./WikiEditor";
import { initialWikiState, useWikiStore } from "./wikiStore";

beforeEach(() => {
  useWikiStore.setState({
    ...initialWikiState,
    openPage: "pages/a.md",
    viewTab: "editor",
    docBlocks: [
      { id: "b-first001", type: "paragraph", content: "first" },
      { id: "b-second01", type: "paragraph", content: "second" },
    ] as never,
  });
});

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

it("focuses a shown block and clears the request", async () => {
  const { container } = render(<WikiBlockEditor />);
  await waitFor(() => expect(container.querySelector('[data-id="b-second01"]')).not.toBeNull());
  act(() => useWikiStore.getState().focusBlock("b-second01"));
  await waitFor(() => expect(useWikiStore.getState().blockToFocus).toBeNull());
  expect(container.querySelector('[data-id="b-second01"]')!.classList.contains("wiki-focused-block")).toBe(true);
});

it("keeps a request for a block not drawn yet and focuses it once the editor draws it", async () => {
  const { container } = render(<WikiBlockEditor />);
  await waitFor(() => expect(container.querySelector('[data-id="b-first001"]')).not.toBeNull());
  // The first try finds nothing and the editor starts watching for new
  // elements: wait for that watch rather than for a while.
  const area = container.querySelector(".wiki-editor-area")!;
  const observe = vi.spyOn(MutationObserver.prototype, "observe");
  try {
    act(() => useWikiStore.getState().focusBlock("b-late0001"));
    await waitFor(() => expect(observe.mock.calls.some(([target]) => target === area)).toBe(true));
  } finally {
    observe.mockRestore();
  }
  expect(useWikiStore.getState().blockToFocus).toBe("b-late0001");

  // The block shows up later (a long page still being drawn).
  const late = document.createElement("div");
  late.setAttribute("data-id", "b-late0001");
  container.querySelector(".wiki-editor-area")!.appendChild(late);
  await waitFor(() => expect(useWikiStore.getState().blockToFocus).toBeNull());
  expect(late.classList.contains("wiki-focused-block")).toBe(true);
});

it("waits while another tab is shown", async () => {
  const { container } = render(<WikiBlockEditor />);
  await waitFor(() => expect(container.querySelector('[data-id="b-first001"]')).not.toBeNull());
  act(() => useWikiStore.setState({ viewTab: "read", blockToFocus: "b-first001" }));
  // Nothing is to happen while another tab shows; the spell is more than
  // twice the editor's 80 ms first try, so a wrong focus would show.
  await act(() => sleep(200));
  expect(useWikiStore.getState().blockToFocus).toBe("b-first001");
  act(() => useWikiStore.setState({ viewTab: "editor" }));
  await waitFor(() => expect(useWikiStore.getState().blockToFocus).toBeNull());
});

import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { CodeLanguageControl, cursorFacts, InlineMathView } from "./WikiEditor";
import { initialWikiState, useWikiStore } from "./wikiStore";

beforeEach(() => useWikiStore.setState({ ...initialWikiState }));

describe("cursor facts", () => {
  const indexed = [
    { id: "b-para0001", kind: "paragraph", content: "Same words" },
    { id: "b-item0001", kind: "list_item", content: "Same words" },
    { id: "b-code0001", kind: "code", content: "x = 1" },
  ];
  it.each([
    [{ id: "b-anchored", type: "paragraph", content: "whatever" }, "b-anchored", undefined],
    [{ id: "local-1", type: "bulletListItem", content: [{ type: "text", text: " Same words " }] }, "b-item0001", undefined],
    [{ id: "local-2", type: "paragraph", content: "Same words" }, "b-para0001", undefined],
    [{ id: "local-3", type: "quote", content: "Same words" }, null, undefined],
    [{ id: "local-4", type: "paragraph", content: "   " }, null, undefined],
    [{ id: "local-5", type: "codeBlock", props: { language: " go " }, content: "x = 1" }, "b-code0001", "go"],
    [{ id: "local-6", type: "codeBlock", props: { language: "" }, content: "y" }, null, "text"],
  ])("%o", (block, id, language) => {
    const f = cursorFacts(block, indexed);
    expect(f.id).toBe(id);
    expect(f.language).toBe(language);
    expect(f.type).toBe(block.type);
  });
});

describe("code language control", () => {
  it("sets a listed language, shows the text box for others and sets the trimmed text", () => {
    const set = vi.fn();
    useWikiStore.setState({ codeLanguage: "python" });
    render(<CodeLanguageControl onLanguage={set} />);
    const select = screen.getByTestId("wiki-code-language-select") as HTMLSelectElement;
    expect(select.value).toBe("python");
    expect(screen.queryByTestId("wiki-code-language-input")).toBeNull();

    fireEvent.change(select, { target: { value: "rust" } });
    expect(set).toHaveBeenLastCalledWith("rust");

    // "Custom..." empties the text only; the block keeps its language.
    set.mockClear();
    fireEvent.change(select, { target: { value: "__custom__" } });
    expect(set).not.toHaveBeenCalled();
    const input = screen.getByTestId("wiki-code-language-input") as HTMLInputElement;
    expect(input.value).toBe("");
    fireEvent.change(input, { target: { value: "  " } });
    expect(set).not.toHaveBeenCalled();
    fireEvent.change(input, { target: { value: " go " } });
    expect(set).toHaveBeenLastCalledWith("go");
    expect((screen.getByTestId("wiki-code-language-select") as HTMLSelectElement).value).toBe("__custom__");
  });

  it("shows Custom... with the language for a language outside the list", () => {
    useWikiStore.setState({ codeLanguage: "go" });
    render(<CodeLanguageControl onLanguage={() => {}} />);
    expect((screen.getByTestId("wiki-code-language-select") as HTMLSelectElement).value).toBe("__custom__");
    expect((screen.getByTestId("wiki-code-language-input") as HTMLInputElement).value).toBe("go");
  });
});

describe("inline formula popover", () => {
  const open = () => {
    fireEvent.click(screen.getByTestId("wiki-inline-math-editor"));
    return screen.getByTestId("wiki-inline-math-input") as HTMLInputElement;
  };
  it("commits a changed formula on Enter and on leaving the box", () => {
    const commit = vi.fn();
    render(<InlineMathView latex="a+b" onCommit={commit} />);
    let input = open();
    expect(input.value).toBe("a+b");
    fireEvent.change(input, { target: { value: " \\frac{1}{2} < x " } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(commit).toHaveBeenCalledWith("\\frac{1}{2} < x");
    expect(screen.queryByTestId("wiki-inline-math-input")).toBeNull();

    input = open();
    fireEvent.change(input, { target: { value: "x^2 \u4e2d" } });
    fireEvent.blur(input);
    expect(commit).toHaveBeenLastCalledWith("x^2 \u4e2d");
  });
  it("leaves the formula as it is on an empty or unchanged text and on Escape", () => {
    const commit = vi.fn();
    render(<InlineMathView latex="a+b" onCommit={commit} />);
    let input = open();
    fireEvent.change(input, { target: { value: "   " } });
    fireEvent.keyDown(input, { key: "Enter" });
    input = open();
    expect(input.value).toBe("a+b");
    fireEvent.keyDown(input, { key: "Enter" });
    input = open();
    fireEvent.change(input, { target: { value: "zzz" } });
    fireEvent.keyDown(input, { key: "Escape" });
    expect(screen.queryByTestId("wiki-inline-math-input")).toBeNull();
    expect(commit).not.toHaveBeenCalled();
    expect(open().value).toBe("a+b");
  });
  it("leaves Enter and Escape to an input method's composition in the box", () => {
    const commit = vi.fn();
    render(<InlineMathView latex="a+b" onCommit={commit} />);
    const input = open();
    fireEvent.change(input, { target: { value: "\\alpha" } });
    for (const key of ["Escape", "Enter"]) {
      fireEvent.keyDown(input, { key, isComposing: true });
      fireEvent.keyDown(input, { key, keyCode: 229 });
    }
    expect(screen.getByTestId("wiki-inline-math-input")).toBe(input);
    expect(input.value).toBe("\\alpha");
    expect(commit).not.toHaveBeenCalled();
    fireEvent.keyDown(input, { key: "Enter", keyCode: 13 });
    expect(commit).toHaveBeenCalledWith("\\alpha");
  });
  it("focuses the box with the caret after its text, nothing selected", async () => {
    vi.useFakeTimers();
    try {
      render(<InlineMathView latex="a+b" onCommit={() => {}} />);
      const input = open();
      await act(async () => {
        vi.runAllTimers();
      });
      expect(document.activeElement).toBe(input);
      expect([input.selectionStart, input.selectionEnd]).toEqual([3, 3]);
    } finally {
      vi.useRealTimers();
    }
  });
});

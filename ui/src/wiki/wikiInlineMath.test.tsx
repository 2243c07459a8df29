import { afterEach, describe, expect, it } from "vitest";
import { act, fireEvent, render } from "@testing-library/react";
import { BlockNoteEditor } from "@blocknote/core";
import katex from "katex";
import { closedInlineMath, InlineMathView, wikiSchema } from "./WikiEditor";
import { typeset } from "./markup";

let editors: BlockNoteEditor[] = [];
afterEach(() => {
  for (const e of editors) e.unmount();
  editors = [];
  document.body.innerHTML = "";
});

function mounted(content: unknown[]) {
  const editor = BlockNoteEditor.create({ schema: wikiSchema, initialContent: content as never }) as unknown as BlockNoteEditor;
  const el = document.createElement("div");
  document.body.appendChild(el);
  editor.mount(el);
  editors.push(editor);
  return { editor, el };
}

describe("inline formulas in the editor", () => {
  it("are drawn as plain elements, like the formula view while closed", () => {
    const formulas = Array.from({ length: 40 }, (_, i) => ({ type: "wikiInlineMath", props: { latex: `x_${i} < \\infty` } }));
    const { el } = mounted([{ type: "paragraph", content: [{ type: "text", text: "a ", styles: {} }, ...formulas] }]);
    const drawn = el.querySelectorAll("[data-testid=wiki-inline-math-editor]");
    expect(drawn).toHaveLength(40);
    expect(drawn[3].outerHTML).toBe(closedInlineMath("x_3 < \\infty").outerHTML);
    expect(drawn[3].querySelector(".katex")).not.toBeNull();
    // The same elements as the formula view draws before it is clicked.
    const view = render(<InlineMathView latex={"x_3 < \\infty"} onCommit={() => {}} />).container.firstElementChild!;
    const attrs = (e: Element) => Object.fromEntries([...e.attributes].map((a) => [a.name, a.value]));
    expect(attrs(drawn[3])).toEqual(attrs(view));
    expect(drawn[3].innerHTML).toBe(view.innerHTML);
  });

  it("open their box on a click and write a committed formula into the document", async () => {
    const { editor, el } = mounted([
      { type: "paragraph", content: [{ type: "text", text: "Mass ", styles: {} }, { type: "wikiInlineMath", props: { latex: "m" } }] },
    ]);
    await act(async () => {
      fireEvent.click(el.querySelector("[data-testid=wiki-inline-math-editor]")!);
    });
    const input = el.querySelector("[data-testid=wiki-inline-math-input]") as HTMLInputElement;
    expect(input.value).toBe("m");
    await act(async () => {
      fireEvent.change(input, { target: { value: "E = mc^2 中文" } });
      fireEvent.keyDown(input, { key: "Enter" });
    });
    const content = editor.document[0].content as unknown as { type: string; props?: { latex: string } }[];
    expect(content[1]).toMatchObject({ type: "wikiInlineMath", props: { latex: "E = mc^2 中文" } });
    expect(el.querySelector("[data-testid=wiki-inline-math-editor]")?.getAttribute("title")).toBe("$E = mc^2 中文$");
  });
});

describe("typesetting", () => {
  it("gives a formula's own typesetting, inline or displayed, also once many others have been typeset", () => {
    const own = (t: string, display: boolean) =>
      katex.renderToString(t, { displayMode: display, throwOnError: false, strict: "ignore", trust: false, output: "html" });
    expect(typeset("x^2", false)).toBe(own("x^2", false));
    expect(typeset("x^2", true)).toBe(own("x^2", true));
    for (let i = 0; i < 2100; i++) typeset(`y_{${i}}`, false);
    expect(typeset("x^2", true)).toBe(own("x^2", true));
    expect(typeset("y_{2099}", false)).toBe(own("y_{2099}", false));
    expect(typeset("  ", false)).toBe("");
  });
});

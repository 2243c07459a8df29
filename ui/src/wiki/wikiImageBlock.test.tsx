import { beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, waitFor } from "@testing-library/react";
import { WikiImageView } from "./wikiImageBlock";
import { WikiBlockEditor } from "./WikiEditor";
import { initialWikiState, useWikiStore } from "./wikiStore";

const base = { textAlignment: "left", url: "", name: "", caption: "" };

describe("image block", () => {
  it.each([
    ["the address", { url: "data:image/png;base64,AAAA", name: "a.assets/x.png" }, "data:image/png;base64,AAAA"],
    ["the name without an address", { name: "a.assets/x.png" }, "a.assets/x.png"],
  ])("shows the picture from %s", (_, props, src) => {
    const { container } = render(<WikiImageView props={{ ...base, ...props, caption: "red 图 <b>" }} onCaption={() => {}} />);
    const img = container.querySelector("figure.wiki-image-block.wiki-image-align-left img") as HTMLImageElement;
    expect(img.getAttribute("src")).toBe(src);
    expect(img.alt).toBe("red 图 <b>");
    expect(img.draggable).toBe(false);
    expect(img.style.width).toBe("");
  });

  it("shows a placeholder without a picture, the preview width and the caption box", () => {
    const onCaption = vi.fn();
    const outer = vi.fn();
    const { container } = render(
      <div onKeyDown={outer}>
        <WikiImageView props={{ ...base, textAlignment: "center" }} onCaption={onCaption} />
      </div>,
    );
    expect(container.querySelector(".wiki-image-align-center .wiki-image-placeholder")!.textContent).toBe("Image");
    const caption = container.querySelector(".wiki-image-caption") as HTMLInputElement;
    expect(caption.placeholder).toBe("Caption");
    fireEvent.change(caption, { target: { value: "a caption" } });
    expect(onCaption).toHaveBeenCalledWith("a caption");
    fireEvent.keyDown(caption, { key: "Backspace" });
    expect(outer).not.toHaveBeenCalled();

    const sized = render(<WikiImageView props={{ ...base, url: "x.png", previewWidth: 120 }} onCaption={() => {}} />);
    const img = sized.container.querySelector("img") as HTMLImageElement;
    expect([img.style.width, img.style.maxWidth]).toEqual(["120px", "100%"]);
  });
});

describe("image block in the editor", () => {
  beforeEach(() => {
    useWikiStore.setState({
      ...initialWikiState,
      openPage: "pages/a.md",
      viewTab: "editor",
      docBlocks: [{ id: "b-img00001", type: "image", props: { url: "data:image/png;base64,AAAA", name: "a.assets/p.png", caption: "pic" } }] as never,
    });
  });

  it("is the wiki's own block", async () => {
    const { container } = render(<WikiBlockEditor />);
    await waitFor(() => expect(container.querySelector('[data-id="b-img00001"] figure.wiki-image-block img')).not.toBeNull());
    expect((container.querySelector(".wiki-image-caption") as HTMLInputElement).value).toBe("pic");
  });
});

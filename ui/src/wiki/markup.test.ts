import { describe, expect, it } from "vitest";
import { buildPageTree, normalizePagePath, normalizeTables, resolveImagePath, resolveLinkTarget } from "./markup";
import { resolveRelative } from "./WikiPanel";

const pages = [
  { id: "pages/Alpha.md", title: "Alpha Page" },
  { id: "Concepts/Beta.md", title: null },
  { id: "daily/2026-01-02.md", title: "Daily" },
  { id: "pages/gamma.md", title: "" },
];

describe("link-target resolution", () => {
  it.each([
    ["alpha page", "pages/Alpha.md"],
    ["[[ALPHA]]", "pages/Alpha.md"],
    ["gamma#Heading", "pages/gamma.md"],
    ["Concepts/Beta", "Concepts/Beta.md"],
    ["concepts/Beta", null],
    ["Concepts/Beta.md#^b-1", "Concepts/Beta.md"],
    ["[label](pages/gamma.md)", "pages/gamma.md"],
    ["![[<\\pages\\Alpha.md>]]", "pages/Alpha.md"],
    ["/pages/Alpha.md", "pages/Alpha.md"],
    ["missing.md", null],
    ["   ", null],
    ["#only-fragment", null],
  ])("%s -> %s", (text, expected) => {
    expect(resolveLinkTarget(pages, text)).toBe(expected);
  });
});

describe("page-path normalisation", () => {
  it.each([
    ["My New  Page", "pages/my-new-page.md"],
    ["Notes/Sub Dir/X.md", "notes/sub-dir/x.md"],
    ["\\a\\b", "a/b.md"],
    ["  ", ""],
  ])("%s -> %s", (name, expected) => {
    expect(normalizePagePath(name)).toBe(expected);
  });
});

describe("table normalisation", () => {
  it("pads rows, adds a missing delimiter row and keeps the first anchor in the last cell", () => {
    const text = "| a | b | c |\n| 1 | x ^b-x |\n\n| 2 | 3 ^b-y |\nafter";
    expect(normalizeTables(text)).toBe("| a | b | c |\n| --- | --- | --- |\n| 1 | x |  |\n| 2 | 3 | ^b-x |\nafter");
  });

  it("leaves a single row and escaped pipes alone", () => {
    expect(normalizeTables("| only ^b-1 |\ntext")).toBe("| only ^b-1 |\ntext");
    expect(normalizeTables("| a \\| b | c |\n|---|---|\n")).toBe("| a \\| b | c |\n| --- | --- |\n");
  });
});

describe("image path resolution", () => {
  it.each([
    ["", "p/a.md", "x.png", "x.png"],
    ["/w/", "p/a.md", "x.png", "/w/p/x.png"],
    ["/w", "a.md", "img/x%20y.png", "/w/img/x y.png"],
    ["/w", "p/a.md", "/x.png", "/w/x.png"],
    ["/w", "p/a.md", "DATA:image/png;base64,AA", "DATA:image/png;base64,AA"],
  ])("(%s, %s, %s) -> %s", (root, page, path, expected) => {
    expect(resolveImagePath(root, page, path)).toBe(expected);
  });

  it("throws on a malformed percent-escape", () => {
    expect(() => resolveImagePath("/w", "a.md", "%zz.png")).toThrow();
  });
});

describe("relative links", () => {
  it.each([
    ["pages/a.md", "b.md", "pages/b.md"],
    ["pages/x/a.md", "../b.md", "pages/b.md"],
    ["a.md", "./sub/b.md", "sub/b.md"],
    ["pages/a.md", "/top.md", "/top.md"],
  ])("from %s, %s -> %s", (page, href, expected) => {
    expect(resolveRelative(page, href)).toBe(expected);
  });
});

describe("page tree", () => {
  it("drops the group's root folder, nests folders and sorts folders and pages", () => {
    const tree = buildPageTree(
      [
        { id: "pages/z.md", title: "Zed" },
        { id: "pages/b/c/deep.md", title: null },
        { id: "pages/a.md", title: "apple" },
        { id: "other/x.md", title: "X" },
        { id: "pages/b/first.md", title: "First" },
      ],
      "pages",
      "en",
    );
    expect(tree.pages.map((p) => p.id)).toEqual(["pages/a.md", "pages/z.md"]);
    expect(tree.folders.map((f) => f.path)).toEqual(["pages/b", "pages/other"]);
    const b = tree.folders[0];
    expect(b.pages.map((p) => p.id)).toEqual(["pages/b/first.md"]);
    expect(b.folders[0].path).toBe("pages/b/c");
    expect(b.folders[0].pages.map((p) => p.id)).toEqual(["pages/b/c/deep.md"]);
  });
});

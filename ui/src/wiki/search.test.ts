import { describe, expect, it } from "vitest";
import { contextLine, nextLimit, parseQuery, queryObject, snippet, targetQuery, isFiltered, type SearchHit } from "./search";

const sent = (text: string, limit?: number) => {
  const q = parseQuery(text);
  return queryObject(q, limit ?? (isFiltered(q) ? 100 : 50));
};

describe("search row", () => {
  it("parses prefixes into filters and keeps everything else as text", () => {
    const cases: [string, Record<string, unknown>][] = [
      ["kind:code sqlite", { fts: "sqlite", limit: 100, include_pages: false, include_blocks: true, kind: "code" }],
      ["kind:Code sqlite", { fts: "kind:Code sqlite", limit: 50, include_pages: true, include_blocks: true }],
      ["prop:status=done", { limit: 100, include_pages: false, include_blocks: true, property: { key: "status", value: "done" } }],
      ["property:owner", { limit: 100, include_pages: false, include_blocks: true, property: { key: "owner" } }],
      ["prop:=x words", { fts: "words", limit: 50, include_pages: true, include_blocks: true }],
      ["tag:#alpha", { limit: 100, include_pages: false, include_blocks: true, tags: ["alpha"] }],
      ["#:beta tag:alpha TAG:alpha", { limit: 100, include_pages: false, include_blocks: true, tags: ["beta", "alpha"] }],
      ["page:source", { limit: 100, include_pages: true, include_blocks: true, page_kind: "source" }],
      ["page_kind:concepts energy", { fts: "page_kind:concepts energy", limit: 50, include_pages: true, include_blocks: true }],
      ["kind:nope kind:math kind:heading", { fts: "kind:nope", limit: 100, include_pages: false, include_blocks: true, kind: "heading" }],
      ["https://example.org/a:b  two   words", { fts: "https://example.org/a:b two words", limit: 50, include_pages: true, include_blocks: true }],
      ["tag: a:", { fts: "tag: a:", limit: 50, include_pages: true, include_blocks: true }],
      ["中文 😀 <b>", { fts: "中文 😀 <b>", limit: 50, include_pages: true, include_blocks: true }],
    ];
    for (const [text, want] of cases) expect(sent(text), text).toEqual(want);
    expect(parseQuery("   ")).toEqual({ fts: "", tags: [], kind: null, pageKind: null, property: null });
  });

  it("steps the limit by 50 up to 500", () => {
    expect([50, 100, 450, 480, 500].map(nextLimit)).toEqual([100, 150, 500, 500, 500]);
  });

  it("builds the context line from the parts that are set", () => {
    const t = (key: string, o?: Record<string, unknown>) => `${key.split(".").pop()}=${Object.values(o ?? {}).join()}`;
    const hit = (h: Partial<SearchHit>) => ({ block: { id: "b", page_id: "p", kind: "paragraph", content: "" }, verification: "unreviewed", review_risk: false, ...h }) as SearchHit;
    expect(contextLine(hit({ parent_heading: "Intro", src_line: 3, props_count: 0, refs_count: 2 }), t)).toBe("under=Intro / line=3 / refs=2");
    expect(contextLine(hit({ src_line: 0 }), t)).toBe("");
  });

  it("cuts snippets around the first match by characters", () => {
    const long = "x".repeat(100) + " needle " + "y".repeat(200);
    const cases: [string, string, string][] = [
      ["a \n\t b", "", "a b"],
      ["short text", "absent", "short text"],
      ["z".repeat(300), "", "z".repeat(220)],
      // The match at 101: from 21 to 101 + 6 + 140.
      [long, "NEEDLE", "..." + "x".repeat(79) + " needle " + "y".repeat(139) + "..."],
      ["😀".repeat(90) + "hit" + "😀".repeat(200), "hit", "..." + "😀".repeat(80) + "hit" + "😀".repeat(140) + "..."],
      ["kind:code text", "kind:code text", "kind:code text"],
    ];
    for (const [content, needle, want] of cases) expect(snippet(content, needle)).toBe(want);
  });

  it("turns a target into search text", () => {
    expect(targetQuery("pages/Topic.MD")).toBe("pages/Topic");
    expect(targetQuery("ideas#Intro")).toBe("ideas#Intro");
  });
});

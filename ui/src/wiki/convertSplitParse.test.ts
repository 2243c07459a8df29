import { describe, expect, it } from "vitest";
import { unified } from "unified";
import remarkParse from "remark-parse";
import remarkGfm from "remark-gfm";
import { parseTopLevel, topLevelPieces } from "./convert";

const whole = unified().use(remarkParse).use(remarkGfm);

type Node = { type: string; children?: Node[]; position?: { start: { offset?: number }; end: { offset?: number } } };

// A list cut between two of its items gives the same items, so lists count item by item.
function extents(nodes: Node[], shift = 0): string[] {
  const at = (n: Node) => `${(n.position?.start.offset ?? 0) + shift}-${(n.position?.end.offset ?? 0) + shift}`;
  return nodes.flatMap((n) => (n.type === "list" ? (n.children ?? []).map((i) => `item ${at(i)}`) : [`${n.type} ${at(n)}`]));
}

// Runs of one piece each, so that every cut between pieces is exercised.
function pieceWise(text: string, run = 0): string[] {
  let shift = 0;
  const out: string[] = [];
  for (const part of parseTopLevel(text, run)) {
    out.push(...extents(part.nodes as Node[], shift));
    shift += part.text.length;
  }
  return out;
}

describe("parsing a page piece by piece", () => {
  it.each([
    ["blank lines and margin text inside a fence", "```\na\n\nb\n\n```\n\nafter\n"],
    ["a fence inside a list item, then one at the margin", "- ```\n  x\n  ```\n\n```\na\n\nb\n```\n\nafter ^b-1\n"],
    ["an unclosed fence in a list item", "- ```\n  x\n\npara\n\n```\ncode\n\nmore\n```\n\nend\n"],
    ["an indented fence", "  ```\n  a\n\nb\n\n  ```\n\nc\n"],
    ["a tilde fence holding backticks", "~~~\n```\n\nx\n~~~\n\ny\n"],
    ["an HTML comment over blank lines", "<!--\n\nx\n\n-->\n\ny\n"],
    ["a pre block over blank lines", "<pre>\n\nx\n\n</pre>\n\nz\n"],
    ["loose lists of both kinds", "- a ^b-1\n\n- b ^b-2\n\n1. c\n\n2. d\n\ntext\n"],
    ["indented code and many blank lines", "a\n\n\n\n\nb\n\n    code\n\n    more\n\nc"],
    ["CRLF-free CJK and emoji", "中文 ^b-1\n\n😀 **粗体**\n\n- 项目\n"],
    ["a tight list nested deep", "- a\n  - b\n    - c\n- d\n  1. e\n- f\n"],
    ["list items right after a paragraph", "para\n- item\ntext\n2. not an item\n1. item\n"],
    ["list items inside an HTML block", "<div>\n- x\n- y\n</div>\n- z\n"],
    ["list items inside a fence", "```\n- x\n- y\n```\n- z\n"],
    ["a setext underline and rules", "Title\n- x\n---\n* * *\n- y\n"],
  ])("%s", (_name, text) => {
    expect(pieceWise(text)).toEqual(extents(((whole.parse(text) as Node).children ?? []) as Node[]));
  });

  it("parses a long tight list in pieces with the same items", () => {
    let text = "";
    for (let i = 0; i < 600; i++) text += "  ".repeat(i % 8) + `- item ${i} 中文 ^b-l${i}\n`;
    expect(parseTopLevel(text).length).toBeGreaterThan(1);
    expect(pieceWise(text)).toEqual(extents(((whole.parse(text) as Node).children ?? []) as Node[]));
    expect(pieceWise(text, 4096)).toEqual(extents(((whole.parse(text) as Node).children ?? []) as Node[]));
  });

  it("cuts a long page into many pieces", () => {
    const text = Array.from({ length: 50 }, (_, i) => `Paragraph ${i} ^b-p${i}`).join("\n\n");
    expect(topLevelPieces(text)).toHaveLength(50);
    expect(pieceWise(text)).toEqual(extents(((whole.parse(text) as Node).children ?? []) as Node[]));
  });
});

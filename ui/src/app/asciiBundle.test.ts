// @vitest-environment node
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { build, type InlineConfig, type Rollup } from "vite";
import config from "../../vite.config";
import { asciiRegexLiterals, escapeRegexLiteral } from "../../build/asciiOutput.mjs";

const NON_ASCII = /[^\x00-\x7f]/;

// A literal evaluated as the page would.
const evaluate = (source: string): unknown => new Function(`return (${source});`)();

describe("regular expression literals in ASCII", () => {
  // Each pattern against texts it must and must not match, before and after.
  const cases: [string, string[]][] = [
    ["/[«»]/g", ["«", "»", "a"]],
    ["/^[₊₋₌]+$/", ["₊₋", "+", ""]],
    ["/[，。、]$/u", ["好，", "好,", "。"]],
    ["/😀+/", ["😀😀", "\ud83d", "x"]],
    ["/[😀-😂]/u", ["😁", "😃", "\ud83d"]],
    ["/\\«/", ["«", "\\«"]],
    ["/\\\\«/", ["\\«", "«"]],
    ["/(?<名>a)/", ["a"]],
    ["/[\\p{L}…—]/v", ["…", "-", "x"]],
    ["/plain/i", ["PLAIN", "plan"]],
  ];

  it.each(cases)("%s keeps its meaning in ASCII", (literal, texts) => {
    const escaped = escapeRegexLiteral(literal);
    expect(escaped).not.toMatch(NON_ASCII);
    const before = evaluate(literal) as RegExp;
    const after = evaluate(escaped) as RegExp;
    expect(after.flags).toBe(before.flags);
    for (const text of texts) {
      before.lastIndex = after.lastIndex = 0;
      expect([text, after.exec(text)?.[0]]).toEqual([text, before.exec(text)?.[0]]);
    }
  });

  it("rewrites only the literals of a script, in place", () => {
    const code = 'const a = "«", b = /[«»]/g, c = `x${"«".replace(/«/u, "")}`; // «\nexport { a, b, c };';
    const out = asciiRegexLiterals(code);
    expect(out).toBe(
      'const a = "«", b = /[\\u00AB\\u00BB]/g, c = `x${"«".replace(/\\u00AB/u, "")}`; // «\nexport { a, b, c };',
    );
    expect(asciiRegexLiterals("const x = /a/;")).toBe("const x = /a/;");
  });
});

describe("the page's build", () => {
  it("writes its scripts in ASCII", async () => {
    const root = mkdtempSync(join(tmpdir(), "tarnel-ascii-"));
    try {
      writeFileSync(
        join(root, "entry.js"),
        [
          'export const port = "端口";',
          "export const punctuation = /^[\\p{L}，。、《》…—]$/u;",
          "export const marks = (s) => s.replace(/[:«»]/g, \"\");",
          "export const face = `😀 ${port}`;",
          "export const 名 = 1;",
        ].join("\n"),
      );
      const inline: InlineConfig = {
        configFile: false,
        logLevel: "silent",
        root,
        plugins: config.plugins,
        esbuild: config.esbuild,
        build: { ...config.build, write: false, lib: { entry: join(root, "entry.js"), formats: ["es"] } },
      };
      const result = (await build(inline)) as Rollup.RollupOutput[] | Rollup.RollupOutput;
      const output = (Array.isArray(result) ? result[0] : result).output;
      const code = output.map((file) => (file.type === "chunk" ? file.code : "")).join("\n");
      expect(code).toContain("export");
      expect(code).not.toMatch(NON_ASCII);
      const page = await import(`data:text/javascript,${encodeURIComponent(code)}`);
      expect(page.port).toBe("端口");
      expect(page.punctuation.test("《")).toBe(true);
      expect(page.marks("a«b»:")).toBe("ab");
      expect(page.face).toBe("😀 端口");
      expect(page["名"]).toBe(1);
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  }, 60_000);
});

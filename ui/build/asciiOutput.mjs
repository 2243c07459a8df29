// Keeps the page's scripts plain ASCII. WebKit holds a script whose bytes are
// all ASCII as its own text; a single other byte makes it decode the whole
// file into a second, two-byte copy, which it drops while unused and decodes
// again each time the engine compiles one of the file's functions for the
// first time (over 100 ms of a core for the main bundle, again and again while
// the window idles). The minifier writes strings, names and templates as ASCII
// escapes (`esbuild.charset`) but leaves regular expression literals as they
// are: this pass writes their other characters as escapes of the same meaning.
import { parseAst } from "rollup/parseAst";

const NON_ASCII = /[^\x00-\x7f]/;

function hex4(unit) {
  return "\\u" + unit.toString(16).toUpperCase().padStart(4, "0");
}

/** One code point as an escape a regular expression with the given flags reads as that code point. */
function escapeCodePoint(cp, unicodeMode) {
  if (cp <= 0xffff) return hex4(cp);
  if (unicodeMode) return "\\u{" + cp.toString(16).toUpperCase() + "}";
  // Without the u or v flag the pattern is read in code units: the pair of
  // surrogates is what the character stood for.
  const v = cp - 0x10000;
  return hex4(0xd800 + (v >> 10)) + hex4(0xdc00 + (v & 0x3ff));
}

/**
 * A regular expression literal (`/body/flags`) with every character outside
 * ASCII written as an escape; the same pattern. A character escaped by a
 * backslash of its own (an identity escape, `\«`) means itself, so the
 * backslash goes with it.
 */
export function escapeRegexLiteral(literal) {
  const end = literal.lastIndexOf("/");
  const flags = literal.slice(end + 1);
  const unicodeMode = flags.includes("u") || flags.includes("v");
  let out = "/";
  let escaped = false;
  for (const ch of literal.slice(1, end)) {
    const cp = ch.codePointAt(0);
    if (cp < 0x80) {
      out += ch;
      escaped = !escaped && ch === "\\";
      continue;
    }
    if (escaped) out = out.slice(0, -1);
    out += escapeCodePoint(cp, unicodeMode);
    escaped = false;
  }
  return out + "/" + flags;
}

function walk(node, visit) {
  if (Array.isArray(node)) {
    for (const item of node) walk(item, visit);
    return;
  }
  if (!node || typeof node !== "object") return;
  if (typeof node.type === "string") visit(node);
  for (const key in node) {
    const value = node[key];
    if (value && typeof value === "object") walk(value, visit);
  }
}

/** The script with its regular expression literals in ASCII; unchanged when it is ASCII already. */
export function asciiRegexLiterals(code) {
  if (!NON_ASCII.test(code)) return code;
  const literals = [];
  walk(parseAst(code), (node) => {
    if (node.type === "Literal" && node.regex && NON_ASCII.test(node.raw)) literals.push(node);
  });
  literals.sort((a, b) => a.start - b.start);
  let out = "";
  let at = 0;
  for (const node of literals) {
    out += code.slice(at, node.start) + escapeRegexLiteral(code.slice(node.start, node.end));
    at = node.end;
  }
  return out + code.slice(at);
}

/** The lines of a script that still hold characters outside ASCII (1-based), at most `limit`. */
export function nonAsciiLines(code, limit = 5) {
  const lines = [];
  code.split("\n").forEach((line, i) => {
    if (lines.length < limit && NON_ASCII.test(line)) lines.push(i + 1);
  });
  return lines;
}

/** The build step: every script chunk in ASCII, with a warning naming what is left. */
export function asciiOutputPlugin() {
  return {
    name: "tarnel:ascii-output",
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type !== "chunk") continue;
        file.code = asciiRegexLiterals(file.code);
        const left = nonAsciiLines(file.code);
        if (left.length) this.warn(`${file.fileName} keeps characters outside ASCII (lines ${left.join(", ")})`);
      }
    },
  };
}

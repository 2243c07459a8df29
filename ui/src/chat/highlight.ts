// A code block's highlighted HTML, the one call the page's render and the
// highlighting worker share (so that both give the same HTML): null where the
// highlighter fails on the code.
import hljs from "highlight.js";

export function highlightCode(code: string, language: string): string | null {
  try {
    return hljs.highlight(code, { language, ignoreIllegals: true }).value;
  } catch {
    return null;
  }
}

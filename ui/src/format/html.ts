// Text to HTML, shared by the chat and the wiki: escaping text for markup
// and typesetting a LaTeX formula, each done one way across the page.
import katex from "katex";

/** Text made safe inside an element or a quoted attribute. */
export function escapeHtml(text: string): string {
  return text
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

/**
 * A formula as HTML, with the settings the whole page typesets with: faults
 * in the formula are marked in the output, nothing the formula asks for is
 * trusted. What the typesetter itself throws reaches the caller.
 */
export function formulaHtml(tex: string, display: boolean): string {
  return katex.renderToString(tex, {
    displayMode: display,
    throwOnError: false,
    strict: "ignore",
    trust: false,
    output: "html",
  });
}

// Text to HTML: escaping text for markup (the chat and the wiki) and
// typesetting a LaTeX formula (the wiki's; chat shows TeX as written), each
// done one way across the page.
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

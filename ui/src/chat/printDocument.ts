// The printable copy of an assistant message: a whole HTML document with its
// own print and screen rules that opens the print dialog once it has loaded,
// handed to a separate window as a data: address.
import { renderMarkdown } from "./markdown";

export const PRINT_DELAY_MS = 500;

const PRINT_STYLES = `
@media print {
  @page { size: A4; margin: 8mm 10mm; marks: none; }
  @page :first { margin-top: 0; margin-bottom: 0; }
  body { -webkit-print-color-adjust: exact; print-color-adjust: exact; margin: 0; padding: 5mm; }
  pre, code { white-space: pre-wrap; word-wrap: break-word; overflow-wrap: break-word; }
  pre { page-break-inside: avoid; break-inside: avoid; }
}
* { box-sizing: border-box; }
body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; font-size: 12pt; line-height: 1.6; padding: 20mm; color: #333; background: #fff; }
h1 { font-size: 24pt; margin-top: 24pt; border-bottom: 1px solid #ccc; padding-bottom: 8pt; }
h2 { font-size: 18pt; margin-top: 18pt; }
h3 { font-size: 14pt; margin-top: 14pt; }
code { font-family: 'Courier New', monospace; font-size: 10pt; background: #f5f5f5; padding: 2px 4px; border-radius: 3px; }
pre { background: #f5f5f5; padding: 12px; border-radius: 5px; overflow-x: auto; font-size: 10pt; page-break-inside: avoid; break-inside: avoid; }
pre code { background: none; padding: 0; }
blockquote { border-left: 3px solid #ccc; padding-left: 12px; margin-left: 0; color: #666; }
ul, ol { padding-left: 24px; }
li { margin-bottom: 6px; }
table { width: 100%; border-collapse: collapse; margin: 12px 0; }
th, td { border: 1px solid #ddd; padding: 8px; text-align: left; }
th { background: #f5f5f5; }
a { color: #0066cc; }
img { max-width: 100%; }
.code-highlight { background: #f5f5f5; padding: 12px; border-radius: 5px; overflow-x: auto; }
`;

const PRINT_SCRIPT = `
let printTimer;
window.addEventListener("load", () => { printTimer = setTimeout(() => window.print(), ${PRINT_DELAY_MS}); });
window.addEventListener("beforeunload", () => clearTimeout(printTimer));
`;

/** The document of the print window: the message rendered and cleaned as in its item. */
export function buildPrintDocument(content: string): string {
  const body = renderMarkdown(content, "extended");
  return `<!DOCTYPE html>
<html>
<head>
<meta charset="UTF-8">
<title>Message</title>
<style>${PRINT_STYLES}</style>
<script>${PRINT_SCRIPT}</script>
</head>
<body>
${body}
</body>
</html>
`;
}

/** Base64 of the text's UTF-8 bytes. */
export function utf8Base64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) binary += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(binary);
}

export function printDocumentUrl(content: string): string {
  return `data:text/html;base64,${utf8Base64(buildPrintDocument(content))}`;
}

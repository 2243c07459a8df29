// Highlights a long code block away from the page's thread (see markdown.ts, awaitedHighlights).
import { highlightCode } from "./highlight";

self.onmessage = (event: MessageEvent<{ id: number; code: string; language: string }>) => {
  const { id, code, language } = event.data;
  self.postMessage({ id, html: highlightCode(code, language) });
};

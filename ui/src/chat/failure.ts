// The reason a turn failed, as the user should read it. The agent wraps a
// provider's failure in layers ("LLM request failed: LLM request failed: API
// request failed: OpenAI-compatible API error: {...}"); what the user needs is
// the provider's own message when its answer carried one, else the text with
// each repeated layer said once.

const MESSAGE_KEYS = ["message", "msg", "error_msg", "detail", "error_description"];

// The human message inside a provider's JSON error answer, when there is one.
function providerMessage(value: unknown, depth = 0): string | null {
  if (depth > 4 || value === null || typeof value !== "object") return null;
  const record = value as Record<string, unknown>;
  for (const key of MESSAGE_KEYS) {
    const v = record[key];
    if (typeof v === "string" && v.trim() !== "") return v.trim();
  }
  const inner = record.error;
  if (typeof inner === "string" && inner.trim() !== "") return inner.trim();
  if (Array.isArray(value)) {
    for (const item of value) {
      const found = providerMessage(item, depth + 1);
      if (found) return found;
    }
    return null;
  }
  return providerMessage(inner, depth + 1);
}

// The first JSON object or array in the text that parses.
function embeddedJson(text: string): unknown {
  let tries = 0;
  for (let at = 0; at < text.length && tries < 16; at++) {
    const open = text[at];
    if (open !== "{" && open !== "[") continue;
    tries++;
    const end = text.lastIndexOf(open === "{" ? "}" : "]");
    if (end <= at) continue;
    try {
      return JSON.parse(text.slice(at, end + 1));
    } catch {
      // not this one
    }
  }
  return undefined;
}

/** Removes a layer said twice in a row ("A: A: B" becomes "A: B"). */
export function collapseRepeatedPrefixes(text: string): string {
  let out = text.trim();
  for (;;) {
    const m = /^([^:{}[\]]{1,80}): \1: /.exec(out);
    if (!m) return out;
    out = out.slice(m[1].length + 2);
  }
}

/** The longest reason shown; the whole error stays in the log's data. */
export const MAX_FAILURE_TEXT = 500;

// A server's error page (a proxy's 502 answers a whole HTML page) would
// otherwise fill the chat: the reason is cut at a character's boundary.
function bounded(text: string): string {
  const chars = Array.from(text);
  return chars.length <= MAX_FAILURE_TEXT ? text : `${chars.slice(0, MAX_FAILURE_TEXT).join("").trimEnd()}…`;
}

/** The text a failed turn shows: the provider's message when present, else the error with its layers once. */
export function failureText(error: unknown): string {
  const raw = error instanceof Error ? error.message : typeof error === "string" ? error : JSON.stringify(error) ?? String(error);
  const message = providerMessage(embeddedJson(raw));
  if (message) return bounded(message);
  const collapsed = collapseRepeatedPrefixes(raw);
  return bounded(collapsed === "" ? String(error) : collapsed);
}

// The native side reports its errors in English ("LLM request failed: API
// request failed: ..."). The texts it is known to write are listed under
// "native" in the text tables, English as the native side writes them: a
// text that matches one is shown in the interface's language, layer by
// layer; what no entry matches (a provider's own message, a path) stays as
// it came.
import en from "./locales/en.json";
import { i18n } from "./i18n";

interface Entry {
  key: string;
  pattern: RegExp;
  names: string[];
}

const PLACEHOLDER = /\{\{(\w+)\}\}/g;
const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// The English texts as patterns: "{{error}}" is the rest of the text (which
// may be a known text again); any other placeholder is a short value on one
// line.
const ENTRIES: Entry[] = Object.entries(en.native as Record<string, string>).map(([key, text]) => {
  const names: string[] = [];
  let source = "";
  let at = 0;
  for (const m of text.matchAll(PLACEHOLDER)) {
    source += escape(text.slice(at, m.index));
    source += m[1] === "error" ? "([\\s\\S]*)" : "([^:\\n]+?)";
    names.push(m[1]);
    at = m.index! + m[0].length;
  }
  source += escape(text.slice(at));
  return { key, pattern: new RegExp(`^${source}$`), names };
});

// Deep enough for every chain the native side builds; a longer one keeps its rest as it came.
const MAX_LAYERS = 8;

/** A native error text in the interface's language (unchanged in English, or when unknown). */
export function nativeText(text: string, layers = 0): string {
  if (i18n.language === "en" || layers >= MAX_LAYERS) return text;
  for (const entry of ENTRIES) {
    const m = entry.pattern.exec(text);
    if (!m) continue;
    const values = new Map(entry.names.map((name, i) => [name, m[i + 1]]));
    // The values are put in here, not by the text library: a value is
    // outside text and never read as a placeholder or a reference.
    const template = i18n.t(`native.${entry.key}`);
    return template.replace(PLACEHOLDER, (whole, name: string) => {
      const value = values.get(name);
      if (value === undefined) return whole;
      return name === "error" ? nativeText(value, layers + 1) : value;
    });
  }
  return text;
}

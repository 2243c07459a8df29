import { describe, expect, it, beforeEach } from "vitest";
import en from "./locales/en.json";
import zh from "./locales/zh.json";
import { changeLanguage, i18n, translate, LANGUAGE_STORAGE_KEY } from "./i18n";

type Table = { [k: string]: string | Table };

function flatten(table: Table, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [k, v] of Object.entries(table)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (typeof v === "string") out.set(key, v);
    else for (const [kk, vv] of flatten(v, key)) out.set(kk, vv);
  }
  return out;
}

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{\{\s*([^}\s]+)\s*\}\}/g)].map((m) => m[1]).sort();
}

const enFlat = flatten(en as Table);
const zhFlat = flatten(zh as Table);

describe("text tables", () => {
  it("hold the same keys in both languages", () => {
    const missingInZh = [...enFlat.keys()].filter((k) => !zhFlat.has(k));
    const missingInEn = [...zhFlat.keys()].filter((k) => !enFlat.has(k));
    expect(missingInZh).toEqual([]);
    expect(missingInEn).toEqual([]);
  });

  it("use the same placeholders in both languages", () => {
    const mismatched = [...enFlat.keys()].filter(
      (k) => JSON.stringify(placeholders(enFlat.get(k)!)) !== JSON.stringify(placeholders(zhFlat.get(k)!)),
    );
    expect(mismatched).toEqual([]);
  });

  it("have no empty text", () => {
    expect([...enFlat].filter(([, v]) => v.trim() === "").map(([k]) => k)).toEqual([]);
    expect([...zhFlat].filter(([, v]) => v.trim() === "").map(([k]) => k)).toEqual([]);
  });

  it("carry the page's namespaces", () => {
    const namespaces = new Set([...enFlat.keys()].map((k) => k.split(".")[0]));
    for (const ns of ["app", "menu", "statusBar", "tabs", "workspace", "task", "memory"]) {
      expect(namespaces.has(ns)).toBe(true);
    }
    expect(enFlat.get("shell.status.agentWithInput")).toBe("Agent + input");
    expect(zhFlat.get("task.cron.monthly1st")).toBe("每月1号 0:00");
  });
});

describe("translate", () => {
  beforeEach(async () => {
    await i18n.changeLanguage("en");
    localStorage.clear();
  });

  it("fills placeholders and keeps the ones without a value", () => {
    expect(translate("sessionMenu.exportError", { error: "disk full" })).toBe("Failed to export session: disk full");
    expect(translate("sessionMenu.exportError")).toBe("Failed to export session: {{error}}");
    expect(translate("tasks.minutes", { count: 5 })).toBe("In 5 minutes");
  });

  it("inserts values unchanged, without escaping", () => {
    expect(translate("skills.executeTitle", { name: "<b>&x</b>" })).toBe("Execute: <b>&x</b>");
  });

  it("keeps line breaks of multi-line texts", () => {
    expect(translate("sessionMenu.exportSuccess", { path: "/tmp/a.html" })).toBe(
      "Session exported successfully!\n\nFile saved to:\n/tmp/a.html",
    );
  });

  it("falls back to the key, or to a given default text", () => {
    expect(translate("no.such.key")).toBe("no.such.key");
    expect(translate("no.such.key", "raw value")).toBe("raw value");
  });

  it("switches to Chinese and remembers the choice", async () => {
    await changeLanguage("zh");
    expect(translate("menu.file")).toBe("文件");
    expect(translate("tasks.minutes", { count: 3 })).toBe("3 分钟后");
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe("zh");
  });

  it("takes English texts for a language it has no table for", async () => {
    await changeLanguage("fr");
    expect(translate("menu.file")).toBe("File");
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe("fr");
  });

  it("gives the document the interface's language", async () => {
    expect(document.documentElement.lang).toBe("en");
    await changeLanguage("zh");
    expect(document.documentElement.lang).toBe("zh-CN");
    await changeLanguage("fr");
    expect(document.documentElement.lang).toBe("en");
    await changeLanguage("en");
    expect(document.documentElement.lang).toBe("en");
  });
});

import { afterEach, describe, expect, it } from "vitest";
import { i18n } from "../texts/i18n";
import { readFileSync } from "node:fs";
import {
  KNOWN_ACTIONS,
  RECOGNISED_NATIVE_TEXTS,
  recognisedKey,
  operationDetails,
  shownAction,
  shownEventMessage,
  shownOperationDescription,
  shownOperationTitle,
  shownStatus,
  shownSummary,
  shownTaskTitle,
} from "./workflowTexts";

afterEach(async () => {
  await i18n.changeLanguage("en");
});

describe("native workflow texts", () => {
  it.each([
    ["maintenance", "Wiki maintenance", "Wiki maintenance", "Wiki 维护"],
    ["ingest", "Ingest raw/notes <1>.md", "Ingest raw/notes <1>.md", "智能导入 raw/notes <1>.md"],
    ["maintenance", "Ingest  中文.md", "Ingest 中文.md", "智能导入 中文.md"],
    // Only a maintenance task's own title is translated as such.
    ["ingest", "Wiki maintenance", "Wiki maintenance", "Wiki maintenance"],
    ["ingest", "Ingest", "Ingest", "Ingest"],
    ["ingest", "Ingested x", "Ingested x", "Ingested x"],
  ])("task %s titled %j", async (kind, title, en, zh) => {
    expect(shownTaskTitle(kind, title)).toBe(en);
    await i18n.changeLanguage("zh");
    expect(shownTaskTitle(kind, title)).toBe(zh);
  });

  it.each([
    ["Create or extend concepts/energy.md", "创建或更新 concepts/energy.md"],
    ["Assign anchors in\tpages/a b.md", "为 pages/a b.md 分配锚点"],
    ["Fix duplicate anchor b-dup00001", "修复重复锚点 b-dup00001"],
    ["Resolve dead ref missing", "解决失效引用 missing"],
    // The source part runs up to the last " to " that has text after it.
    ["Rewrite ref go to town to pages/town.md", "把引用 go to town 改为 pages/town.md"],
    ["Rewrite ref a to", "Rewrite ref a to"],
    ["Review Energy 🙂", "审核 Energy 🙂"],
    ["Inspect source manually", "人工检查来源"],
    ["Inspect source manually now", "Inspect source manually now"],
    ["assign anchors in x", "assign anchors in x"],
  ])("operation title %j", async (title, zh) => {
    await i18n.changeLanguage("zh");
    expect(shownOperationTitle(title)).toBe(zh);
  });

  it("shows the English rewrite title with its own wording", () => {
    expect(shownOperationTitle("Rewrite ref old to new")).toBe("Rewrite reference old to new");
    expect(shownOperationTitle("Resolve dead ref x")).toBe("Resolve dead reference x");
  });

  it.each([
    [
      "Source pages/a.md:12 contains [[gone]]. Search for the intended target before rewriting.",
      "Source pages/a.md:12 contains [[gone]]. Search for the intended target before rewriting.",
    ],
    ["Source pages/a.md:x contains y. Search for the intended target before rewriting.", null],
    ["Source a:b.md:3 has candidates: pages/a.md, notes/a.md", "Source a:b.md:3 has candidates: pages/a.md, notes/a.md"],
    ["Add missing block anchors so future block references are stable.", "Add missing block anchors so future block references are stable."],
  ])("operation description %j in English", (text, en) => {
    expect(shownOperationDescription(text)).toBe(en ?? text);
  });

  it("translates descriptions and keeps unknown ones", async () => {
    await i18n.changeLanguage("zh");
    expect(shownOperationDescription("Source p.md:3 has candidates: a, b")).not.toContain("has candidates");
    expect(shownOperationDescription("Source p.md:3 has candidates: a, b")).toContain("p.md:3");
    expect(shownOperationDescription("Something else.")).toBe("Something else.");
  });

  it.each([
    ["Workflow completed", "Workflow completed.", "工作流已完成。"],
    ["Workflow completed.", "Workflow completed.", "Workflow completed."],
    // The step title inside an apply event is itself translated.
    ["Applied: Assign anchors in pages/a.md", "Applied: Assign anchors in pages/a.md", "已应用：为 pages/a.md 分配锚点"],
    ["Failed:  Fix duplicate anchor b-1", "Failed: Fix duplicate anchor b-1", "执行失败：修复重复锚点 b-1"],
    ["Applied: my own step", "Applied: my own step", "已应用：my own step"],
    ["Applied:", "Applied:", "Applied:"],
  ])("event %j", async (message, en, zh) => {
    expect(shownEventMessage(message)).toBe(en);
    await i18n.changeLanguage("zh");
    expect(shownEventMessage(message)).toBe(zh);
  });

  it.each([
    ["Prepared 3 maintenance operations.", "Prepared 3 maintenance operations.", "已准备 3 个维护操作。"],
    ["Prepared three maintenance operations.", "Prepared three maintenance operations.", "Prepared three maintenance operations."],
    [
      "LLM extracted 2 concepts from raw/a.md using 5 similar candidates. Review the generated source and concept operations before applying.",
      "LLM extracted 2 concepts from raw/a.md using 5 similar candidates. Review the generated source and concept operations before applying.",
      null,
    ],
  ])("summary %j", async (summary, en, zh) => {
    expect(shownSummary(summary)).toBe(en);
    await i18n.changeLanguage("zh");
    if (zh) expect(shownSummary(summary)).toBe(zh);
    else expect(shownSummary(summary)).not.toBe(summary);
  });

  it("tells the two ingest summaries apart", async () => {
    await i18n.changeLanguage("zh");
    const tail = ". Review the generated source and concept operations before applying.";
    expect(shownSummary(`LLM extracted 2 concepts from raw/a.md using 5 similar candidates${tail}`)).toBe(
      "LLM 已结合 5 个相似候选，从 raw/a.md 抽取 2 个概念。请先审核生成的来源和概念操作，再应用。",
    );
    // The shorter form names the page up to the first ". Review".
    expect(shownSummary(`LLM extracted 2 concepts from a.b.md${tail}`)).toBe(
      "LLM 已从 a.b.md 抽取 2 个概念。请先审核生成的来源和概念操作，再应用。",
    );
  });

  it("shows statuses and actions through their keys, unknown ones as written", async () => {
    expect(shownStatus("statuses", "awaiting_confirmation")).toBe("awaiting confirmation");
    expect(shownStatus("statuses", "exploded")).toBe("exploded");
    expect(shownStatus("statuses", "a.b")).toBe("a.b");
    expect(shownAction("manual")).toBe("Manual follow-up");
    expect(shownAction("teleport")).toBe("teleport");
    await i18n.changeLanguage("zh");
    expect(shownStatus("statuses", "cancelled")).toBe("已取消");
    expect(shownStatus("stepStatuses", "skipped")).toBe("已跳过");
    expect(shownAction("rewrite-ref")).toBe("重写引用");
  });

  // Every native text the panel claims to know, its parts filled in, is
  // recognised through its own key and no longer reads as the English in Chinese.
  it("recognises every text of its own list through its key", async () => {
    await i18n.changeLanguage("zh");
    const shown: Record<string, (t: string) => string> = {
      taskTitles: (t) => shownTaskTitle(t.startsWith("Wiki") ? "maintenance" : "ingest", t),
      operationTitles: shownOperationTitle,
      operationDescriptions: shownOperationDescription,
      events: shownEventMessage,
      summaries: shownSummary,
    };
    for (const { group, key, text } of RECOGNISED_NATIVE_TEXTS) {
      const filled = text.replace(/\{\}/g, "7");
      expect([group, recognisedKey(group, filled)]).toEqual([group, key]);
      expect(shown[group](filled)).not.toBe(filled);
    }
    for (const a of KNOWN_ACTIONS) expect(shownAction(a)).not.toBe(a);
  });

  // The native side writes these texts from one list in its sources; the two
  // lists must hold the same texts under the same keys.
  it("knows exactly the texts of the native list", () => {
    // The page's tests run in ui/, beside the native sources.
    const header = readFileSync("../mavo-ai-core/include/mavo_ai_core/wiki/index/workflow_texts.hpp", "utf-8");
    const native = [...header.matchAll(/^\s*\{"(\w+)", "(\w+)", "([^"\\]*)"\},\s*$/gm)].map(
      ([, group, key, text]) => `${group}.${key}: ${text}`,
    );
    expect(native.length).toBeGreaterThan(0);
    const ours = RECOGNISED_NATIVE_TEXTS.map(({ group, key, text }) => `${group}.${key}: ${text}`);
    expect([...ours].sort()).toEqual([...native].sort());
  });
});

describe("operation detail rows", () => {
  it("lists page, target and result in order, numbers and lists shown plainly", () => {
    expect(operationDetails({ target: "x", page: "pages/a.md", confidence: 0.8, from: ["a", "", 3] }, { message: "done" })).toEqual([
      ["page", "pages/a.md"],
      ["from", "a, 3"],
      ["target", "x"],
      ["confidence", "0.8"],
      ["result", "done"],
    ]);
  });

  it("reads provenance from meta and children, drops empty values and repeats", () => {
    const payload = {
      page: "sources/s.md",
      to: null,
      suggested_target: "",
      model_id: Number.NaN,
      meta: { source_doc: "raw/s.pdf", confidence: 1, agent_session_id: { id: 1 } },
      children: [{ meta: { source_doc: "raw/s.pdf", source_locator: "p. 2" } }, "text", null, { model_id: false }],
    };
    expect(operationDetails(payload, "not an object")).toEqual([
      ["page", "sources/s.md"],
      ["source_doc", "raw/s.pdf"],
      ["agent_session_id", '{"id":1}'],
      ["confidence", "1"],
      ["source_locator", "p. 2"],
      ["model_id", "false"],
    ]);
    expect(operationDetails([1, 2], null)).toEqual([]);
    expect(operationDetails({ page: [] }, { message: "" })).toEqual([]);
  });
});

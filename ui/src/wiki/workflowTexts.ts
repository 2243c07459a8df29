// The native side writes workflow titles, step texts, plan summaries and event
// messages in English. The panel recognises the known ones by their exact
// wording and shows them through text keys so that they follow the UI
// language; anything else is shown as written.
import { translate } from "../texts/i18n";

export type TextGroup = "taskTitles" | "operationTitles" | "operationDescriptions" | "events" | "summaries";

/** One native text the panel recognises: "{}" marks a captured part; `key` is under `wiki.workflows.<group>`. */
export interface NativeText {
  group: TextGroup;
  key: string;
  text: string;
}

type Rule = { re: RegExp; key: string; names: string[]; native: string };

// Between a fixed word and a captured part the native text may hold any run of
// white space; captures take the longest text unless written lazily.
const W = "\\s+";

function rule(native: string, pattern: string, key: string, names: string[] = []): Rule {
  return { re: new RegExp(`^${pattern}$`, "s"), key, names, native };
}

function exact(text: string, key: string): Rule {
  return rule(text, text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"), key);
}

function apply(rules: Rule[], text: string, shown: (name: string, value: string) => string = (_, v) => v): string | null {
  for (const r of rules) {
    const m = r.re.exec(text);
    if (!m) continue;
    const values: Record<string, string> = {};
    r.names.forEach((n, i) => (values[n] = shown(n, m[i + 1])));
    return translate(r.key, values);
  }
  return null;
}

const P = "wiki.workflows.";

const OPERATION_TITLES: Rule[] = [
  rule("Create or extend {}", `Create or extend${W}(.+)`, `${P}operationTitles.createOrExtend`, ["target"]),
  rule("Extend existing {}", `Extend existing${W}(.+)`, `${P}operationTitles.extendExisting`, ["target"]),
  rule("Assign anchors in {}", `Assign anchors in${W}(.+)`, `${P}operationTitles.assignAnchors`, ["page"]),
  rule("Fix duplicate anchor {}", `Fix duplicate anchor${W}(.+)`, `${P}operationTitles.fixDuplicateAnchor`, ["anchor"]),
  rule("Resolve dead ref {}", `Resolve dead ref${W}(.+)`, `${P}operationTitles.resolveDeadRef`, ["target"]),
  rule("Disambiguate {}", `Disambiguate${W}(.+)`, `${P}operationTitles.disambiguate`, ["target"]),
  // The greedy source part runs up to the last " to " with text after it.
  rule("Rewrite ref {} to {}", `Rewrite ref${W}(.+)${W}to${W}(.+)`, `${P}operationTitles.rewriteRef`, ["from", "to"]),
  rule("Review {}", `Review${W}(.+)`, `${P}operationTitles.review`, ["title"]),
  exact("Inspect source manually", `${P}operationTitles.inspectSource`),
];

const OPERATION_DESCRIPTIONS: Rule[] = [
  exact("Create a source page entry grounded in the imported raw Markdown.", `${P}operationDescriptions.createSourcePage`),
  exact(
    "Create a reusable concept seed that an agent can refine with more specific claims.",
    `${P}operationDescriptions.createConceptSeed`,
  ),
  exact(
    "Add source-grounded notes to an existing concept instead of creating a duplicate.",
    `${P}operationDescriptions.extendExistingConcept`,
  ),
  exact("Add missing block anchors so future block references are stable.", `${P}operationDescriptions.assignAnchors`),
  exact(
    "Preserve the first occurrence and regenerate duplicate anchors after it.",
    `${P}operationDescriptions.fixDuplicateAnchor`,
  ),
  exact(
    "The source did not produce an indexed Markdown page. Inspect the raw import before organizing knowledge.",
    `${P}operationDescriptions.inspectSource`,
  ),
  rule(
    "Source {}:{} contains {}. Search for the intended target before rewriting.", `Source${W}(.+):(\\d+)${W}contains${W}(.+)\\.${W}Search for the intended target before rewriting\\.`,
    `${P}operationDescriptions.resolveDeadRef`,
    ["page", "line", "text"],
  ),
  rule("Source {}:{} has candidates: {}", `Source${W}(.+):(\\d+)${W}has candidates:${W}(.+)`, `${P}operationDescriptions.disambiguate`, [
    "page",
    "line",
    "candidates",
  ]),
];

const EVENTS: Rule[] = [
  exact("Ingest workflow created", `${P}events.ingestCreated`),
  exact("Ingest plan ready", `${P}events.ingestPlanReady`),
  exact("Maintenance workflow created", `${P}events.maintenanceCreated`),
  exact("Maintenance plan ready", `${P}events.maintenancePlanReady`),
  exact("LLM ingest plan ready", `${P}events.llmIngestPlanReady`),
  exact("LLM ingest planner failed; using deterministic plan", `${P}events.llmIngestPlanFailed`),
  exact("LLM maintenance plan ready", `${P}events.llmMaintenancePlanReady`),
  exact("LLM maintenance planner failed; using deterministic plan", `${P}events.llmMaintenancePlanFailed`),
  exact("Workflow cancelled", `${P}events.cancelled`),
  exact("Workflow resumed after failure", `${P}events.resumedAfterFailure`),
  exact("Workflow apply started", `${P}events.applyStarted`),
  exact("Workflow verification started", `${P}events.verificationStarted`),
  exact("Workflow completed", `${P}events.completed`),
  rule("Applied: {}", `Applied:${W}(.+)`, `${P}events.applied`, ["title"]),
  rule("Failed: {}", `Failed:${W}(.+)`, `${P}events.failed`, ["title"]),
];

const SUMMARIES: Rule[] = [
  exact(
    "No imported Markdown page was produced. The workflow is recorded for manual follow-up.",
    `${P}summaries.noImportedMarkdown`,
  ),
  exact("No automatic maintenance operations are needed.", `${P}summaries.noMaintenanceNeeded`),
  rule(
    "Plan to organize {} into one source page and one concept seed. Agents may inspect and add more write-block operations in later workflow versions.", `Plan to organize${W}(.+)${W}into one source page and one concept seed\\. Agents may inspect and add more write-block operations in later workflow versions\\.`,
    `${P}summaries.ingestPlan`,
    ["page"],
  ),
  rule("Prepared {} maintenance operations.", `Prepared${W}(\\d+)${W}maintenance operations\\.`, `${P}summaries.maintenancePlan`, ["count"]),
  exact("No LLM maintenance recommendations are needed.", `${P}summaries.noLlmMaintenanceNeeded`),
  rule(
    "LLM prepared {} maintenance operations from {} health findings. Review suggested fixes before applying.", `LLM prepared${W}(\\d+)${W}maintenance operations from${W}(\\d+)${W}health findings\\. Review suggested fixes before applying\\.`,
    `${P}summaries.llmMaintenancePlan`,
    ["count", "findings"],
  ),
  rule(
    "LLM extracted {} concepts from {} using {} similar candidates. Review the generated source and concept operations before applying.", `LLM extracted${W}(\\d+)${W}concepts from${W}(.+)${W}using${W}(\\d+)${W}similar candidates\\. Review the generated source and concept operations before applying\\.`,
    `${P}summaries.llmIngestPlanWithContext`,
    ["count", "page", "candidates"],
  ),
  rule(
    "LLM extracted {} concepts from {}. Review the generated source and concept operations before applying.", `LLM extracted${W}(\\d+)${W}concepts from${W}(.+?)\\. Review the generated source and concept operations before applying\\.`,
    `${P}summaries.llmIngestPlan`,
    ["count", "page"],
  ),
];

const RULES: Record<Exclude<TextGroup, "taskTitles">, Rule[]> = {
  operationTitles: OPERATION_TITLES,
  operationDescriptions: OPERATION_DESCRIPTIONS,
  events: EVENTS,
  summaries: SUMMARIES,
};

/**
 * The native English texts the panel recognises, with their text keys. The
 * native side keeps the same texts in one list; a test checks that the two
 * lists are equal, so they cannot drift apart.
 */
export const RECOGNISED_NATIVE_TEXTS: NativeText[] = [
  { group: "taskTitles", key: "maintenance", text: "Wiki maintenance" },
  { group: "taskTitles", key: "ingest", text: "Ingest {}" },
  ...(Object.entries(RULES) as [TextGroup, Rule[]][]).flatMap(([group, rules]) =>
    rules.map((r) => ({ group, key: r.key.slice(`${P}${group}.`.length), text: r.native })),
  ),
];

/** The text key (under its group) by which a native text is shown, or null when it is shown as written. */
export function recognisedKey(group: TextGroup, text: string, kind = "maintenance"): string | null {
  if (group === "taskTitles") {
    if (kind === "maintenance" && text === "Wiki maintenance") return "maintenance";
    return /^Ingest\s+(.+)$/s.test(text) ? "ingest" : null;
  }
  const r = RULES[group].find((x) => x.re.test(text));
  return r ? r.key.slice(`${P}${group}.`.length) : null;
}

export const KNOWN_ACTIONS = ["write-block", "assign-anchors", "fix-duplicate-anchor", "rewrite-ref", "manual"];

export function shownTaskTitle(kind: unknown, title: unknown): string {
  const text = typeof title === "string" ? title : "";
  if (kind === "maintenance" && text === "Wiki maintenance") return translate(`${P}taskTitles.maintenance`);
  const m = /^Ingest\s+(.+)$/s.exec(text);
  if (m) return translate(`${P}taskTitles.ingest`, { source: m[1] });
  return text;
}

export function shownOperationTitle(title: unknown): string {
  const text = typeof title === "string" ? title : "";
  return apply(OPERATION_TITLES, text) ?? text;
}

export function shownOperationDescription(description: unknown): string {
  const text = typeof description === "string" ? description : "";
  return apply(OPERATION_DESCRIPTIONS, text) ?? text;
}

export function shownAction(action: unknown): string {
  const text = typeof action === "string" ? action : "";
  const key = `${P}actions.${text}`;
  // A dot inside the action would be read as a deeper key: such an action is not one of ours.
  if (!text || text.includes(".")) return text;
  return translate(key, text);
}

export function shownEventMessage(message: unknown): string {
  const text = typeof message === "string" ? message : "";
  return apply(EVENTS, text, (name, v) => (name === "title" ? shownOperationTitle(v) : v)) ?? text;
}

export function shownSummary(summary: unknown): string {
  const text = typeof summary === "string" ? summary : "";
  return apply(SUMMARIES, text) ?? text;
}

/** A task or step status through its text key; an unknown status as written. */
export function shownStatus(group: "statuses" | "stepStatuses", status: unknown): string {
  const text = typeof status === "string" ? status : "";
  if (!text || text.includes(".")) return text;
  return translate(`${P}${group}.${text}`, text);
}

const PROVENANCE = ["source_doc", "source_locator", "model_id", "agent_session_id", "confidence"];

function asObject(v: unknown): Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

function shownValue(v: unknown): string {
  if (v === undefined || v === null) return "";
  if (typeof v === "number") return Number.isFinite(v) ? String(v) : "";
  if (typeof v === "boolean") return v ? "true" : "false";
  if (typeof v === "string") return v;
  if (Array.isArray(v)) return v.map(shownValue).filter((s) => s !== "").join(", ");
  return JSON.stringify(v);
}

/** The key and value rows shown under an operation. */
export function operationDetails(payload: unknown, result: unknown): [string, string][] {
  const p = asObject(payload);
  const r = asObject(result);
  const raw: [string, unknown][] = [];
  for (const k of ["page", "from", "to", "target", "suggested_target"]) raw.push([k, p[k]]);
  const provenance = (o: Record<string, unknown>) => {
    for (const k of PROVENANCE) raw.push([k, o[k]]);
  };
  provenance(p);
  provenance(asObject(p.meta));
  if (Array.isArray(p.children)) {
    for (const c of p.children) {
      if (c === null || typeof c !== "object" || Array.isArray(c)) continue;
      provenance(c as Record<string, unknown>);
      provenance(asObject((c as Record<string, unknown>).meta));
    }
  }
  raw.push(["result", r.message]);
  const rows: [string, string][] = [];
  const seen = new Set<string>();
  for (const [k, v] of raw) {
    const shown = shownValue(v);
    if (shown === "") continue;
    const id = `${k}\u0000${shown}`;
    if (seen.has(id)) continue;
    seen.add(id);
    rows.push([k, shown]);
  }
  return rows;
}

import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { installNativeMock, type NativeMock } from "../native/mock";
import { i18n } from "../texts/i18n";
import { WikiPanel } from "./WikiPanel";
import { initialWikiState, useWikiStore } from "./wikiStore";
import { initialWorkflowState, useWorkflowStore, type WorkflowEvent, type WorkflowTask } from "./workflowStore";

const NO_FINDINGS = {
  dead_refs: [], orphans: [], duplicate_anchors: [], ambiguous_links: [], unanchored_pages: [], flagged_blocks: [], rejected_blocks: [],
};

// A small stand-in for the native workflow store: tasks newest first, events per task.
let tasks: WorkflowTask[];
let events: Record<string, WorkflowEvent[]>;
let nextEvent: number;
let mock: NativeMock;

function addEvent(id: string, message: string) {
  (events[id] ??= []).push({ id: nextEvent++, task_id: id, message, status: "", details: null, created_at: 0 });
}

function op(id: string, title: string, action: string, payload: unknown = {}, description = "") {
  return { id, title, description, action, payload, status: "pending", result: null, error: null, requires_confirmation: false };
}

function task(id: string, kind: string, title: string, status: string, operations = [] as ReturnType<typeof op>[], summary = ""): WorkflowTask {
  return { id, kind, title, status, plan: { summary, operations, warnings: [] }, report: { applied: 0 } };
}

function found(id: unknown): WorkflowTask {
  const t = tasks.find((x) => x.id === id);
  if (!t) throw `other: wiki workflow task not found: ${id}`;
  return t;
}

beforeEach(() => {
  nextEvent = 1;
  tasks = [
    task("wiki-ingest-1", "ingest", "Ingest raw/a.md", "awaiting_confirmation", [
      op("source", "Create or extend sources/a.md", "write-block", { page: "sources/a.md" }, "Create a source page entry grounded in the imported raw Markdown."),
    ]),
  ];
  events = {};
  addEvent("wiki-ingest-1", "Ingest workflow created");
  addEvent("wiki-ingest-1", "Ingest plan ready");
  useWikiStore.setState({ ...initialWikiState, viewTab: "read" });
  useWorkflowStore.setState({ ...initialWorkflowState });
  mock = installNativeMock({
    wiki_root: () => "/w",
    wiki_list_pages: () => [{ id: "pages/a.md", title: "A", kind: "page" }],
    wiki_stats: () => ({ pages: 1, blocks: 1, dead_refs: 0, unanchored_pages: 0 }),
    wiki_health: () => NO_FINDINGS,
    wiki_read: () => "# A ^b-aaaaaaaa\n",
    wiki_outline: () => ({ children: [] }),
    wiki_get_page: () => ({ id: "pages/a.md", content_hash: "h" }),
    wiki_list_attachments: () => [],
    wiki_backlinks: () => [],
    wiki_get_block: ({ id }) => ({ id, page_id: "pages/a.md", kind: "heading", content: "A" }),
    wiki_workflow_list: ({ limit }) => tasks.slice(0, Number(limit)),
    wiki_workflow_status: ({ taskId }) => ({ task: found(taskId), events: events[String(taskId)] ?? [] }),
    wiki_maintenance_start: () => {
      const t = task("wiki-maintenance-2", "maintenance", "Wiki maintenance", "awaiting_confirmation", [
        op("assign-anchors-pages/a.md", "Assign anchors in pages/a.md", "assign-anchors", { page: "pages/a.md" }),
        op("manual-1", "Resolve dead ref gone", "manual", { target: "gone", page: "pages/a.md" }),
      ], "Prepared 2 maintenance operations.");
      tasks.unshift(t);
      addEvent(t.id, "Maintenance workflow created");
      addEvent(t.id, "Maintenance plan ready");
      return t;
    },
    wiki_ingest_start: ({ sourcePath }) => {
      const t = task("wiki-ingest-3", "ingest", `Ingest ${sourcePath}`, "awaiting_confirmation");
      tasks.unshift(t);
      return t;
    },
    wiki_workflow_apply: ({ taskId }) => {
      const t = found(taskId);
      addEvent(t.id, "Workflow apply started");
      for (const o of t.plan!.operations!) {
        o.status = o.action === "manual" ? "skipped" : "applied";
        o.result = o.action === "manual" ? { manual: true, message: "look" } : { page: "pages/a.md", assigned: ["b-1"] };
        if (o.status === "applied") addEvent(t.id, `Applied: ${o.title}`);
      }
      addEvent(t.id, "Workflow verification started");
      addEvent(t.id, "Workflow completed");
      t.status = "completed";
      t.report = { applied: t.plan!.operations!.filter((o) => o.status === "applied").length };
      return t;
    },
    wiki_workflow_cancel: ({ taskId }) => {
      const t = found(taskId);
      t.status = "cancelled";
      addEvent(t.id, "Workflow cancelled");
      return t;
    },
  });
});

afterEach(async () => {
  await i18n.changeLanguage("en");
});

const box = () => screen.getByTestId("wiki-workflows-panel");
const button = (id: string) => within(box()).getByTestId(id) as HTMLButtonElement;
const eventTexts = () => within(box()).queryAllByTestId("wiki-workflow-event").map((e) => e.textContent);

async function started() {
  render(<WikiPanel />);
  await waitFor(() => expect(within(box()).getByTestId("wiki-workflow-status").textContent).toBe("awaiting confirmation"));
}

describe("wiki workflows panel", () => {
  it("shows no select without tasks", async () => {
    tasks = [];
    render(<WikiPanel />);
    await waitFor(() => expect(mock.argsOf("wiki_workflow_list")).toEqual([{ limit: 20 }]));
    expect(box().textContent).toContain("No workflow tasks yet.");
    expect(within(box()).queryByTestId("wiki-workflow-select")).toBeNull();
    fireEvent.click(button("wiki-workflow-toggle-button"));
    expect(within(box()).queryByTestId("wiki-workflow-maintenance-button")).toBeNull();
    expect(button("wiki-workflow-toggle-button").title).toBe("Expand AI organize");
  });

  it("loads the list with the first task's plan and events", async () => {
    await started();
    expect((within(box()).getByTestId("wiki-workflow-select") as HTMLSelectElement).value).toBe("wiki-ingest-1");
    expect(within(box()).getByTestId("wiki-workflow-progress").textContent).toBe("0/1");
    const operation = within(box()).getByTestId("wiki-workflow-operation");
    expect(operation.textContent).toBe("Create or extend sources/a.mdpendingWrite blockpagesources/a.md");
    expect(within(operation).getByText("Create or extend sources/a.md").title).toBe(
      "Create a source page entry grounded in the imported raw Markdown.",
    );
    await waitFor(() => expect(eventTexts()).toEqual(["Ingest workflow created.", "Ingest plan ready."]));
    expect(button("wiki-workflow-apply-button").disabled).toBe(false);
    expect(button("wiki-workflow-resume-button").disabled).toBe(true);
    expect(button("wiki-workflow-cancel-button").disabled).toBe(false);
  });

  it("creates a maintenance plan, applies it and shows the result in place", async () => {
    await started();
    fireEvent.click(button("wiki-workflow-maintenance-button"));
    const input = (await screen.findByTestId("wiki-dialog-input")) as HTMLTextAreaElement;
    expect(input.tagName).toBe("TEXTAREA");
    expect(screen.getByTestId("wiki-dialog").textContent).toContain("Optional instructions for link and anchor maintenance.");
    fireEvent.change(input, { target: { value: "  keep <links> 中文\n" } });
    fireEvent.keyDown(input, { key: "Enter" });
    // Nor does Ctrl+Enter that an input method's composition takes.
    fireEvent.keyDown(input, { key: "Enter", ctrlKey: true, keyCode: 229 });
    expect(screen.queryByTestId("wiki-dialog")).not.toBeNull();
    fireEvent.keyDown(input, { key: "Enter", ctrlKey: true });
    await waitFor(() => expect(screen.getByTestId("wiki-notice").textContent).toContain("Workflow plan created."));
    expect(mock.argsOf("wiki_maintenance_start")).toEqual([{ instructions: "keep <links> 中文", autoApply: false, fullReindex: false }]);
    const select = within(box()).getByTestId("wiki-workflow-select") as HTMLSelectElement;
    expect(select.value).toBe("wiki-maintenance-2");
    expect([...select.options].map((o) => o.textContent)).toEqual(["Wiki maintenance", "Ingest raw/a.md"]);
    expect(within(box()).getByTestId("wiki-workflow-summary").textContent).toBe("Prepared 2 maintenance operations.");
    await waitFor(() => expect(eventTexts()).toEqual(["Maintenance workflow created.", "Maintenance plan ready."]));

    fireEvent.click(button("wiki-workflow-apply-button"));
    await waitFor(() => expect(screen.getByTestId("wiki-notice").textContent).toContain("Workflow applied and verified."));
    expect(mock.argsOf("wiki_workflow_apply")).toEqual([{ taskId: "wiki-maintenance-2" }]);
    expect(within(box()).getByTestId("wiki-workflow-status").textContent).toBe("completed");
    expect(within(box()).getByTestId("wiki-workflow-progress").textContent).toBe("1/2");
    expect(within(box()).getAllByTestId("wiki-workflow-step-status").map((e) => e.textContent)).toEqual(["applied", "skipped"]);
    // Only the first four events show, in the order they were written.
    expect(eventTexts()).toEqual([
      "Maintenance workflow created.",
      "Maintenance plan ready.",
      "Workflow apply started.",
      "Applied: Assign anchors in pages/a.md",
    ]);
    const details = within(box()).getAllByTestId("wiki-workflow-operation-details").map((e) => e.textContent);
    expect(details).toEqual(["pagepages/a.md", "pagepages/a.mdtargetgoneresultlook"]);
    expect(button("wiki-workflow-apply-button").disabled).toBe(true);
    expect(button("wiki-workflow-cancel-button").disabled).toBe(true);
    // The open page was read again after the apply, and the index figures too.
    expect(mock.argsOf("wiki_read").length).toBeGreaterThan(1);
    expect(mock.argsOf("wiki_health").length).toBeGreaterThan(1);
  });

  it("asks before an apply would drop unsaved edits of the open page", async () => {
    await started();
    await waitFor(() => expect(useWikiStore.getState().outline).not.toBeNull());
    act(() => useWikiStore.setState({ dirty: true }));
    fireEvent.click(button("wiki-workflow-apply-button"));
    await waitFor(() => expect(screen.getByTestId("wiki-dialog-title").textContent).toBe("Unsaved wiki changes"));
    fireEvent.click(screen.getByTestId("wiki-dialog-cancel"));
    await waitFor(() => expect(screen.queryByTestId("wiki-dialog")).toBeNull());
    expect(mock.argsOf("wiki_workflow_apply")).toEqual([]);
    expect(useWikiStore.getState().dirty).toBe(true);

    fireEvent.click(button("wiki-workflow-apply-button"));
    fireEvent.click(await screen.findByTestId("wiki-dialog-confirm"));
    await waitFor(() => expect(within(box()).getByTestId("wiki-workflow-status").textContent).toBe("completed"));
    expect(mock.argsOf("wiki_workflow_apply")).toEqual([{ taskId: "wiki-ingest-1" }]);
    await waitFor(() => expect(useWikiStore.getState().dirty).toBe(false));
  });

  it("cancelling the instructions creates nothing; an empty answer sends no instructions", async () => {
    await started();
    fireEvent.click(button("wiki-workflow-maintenance-button"));
    await screen.findByTestId("wiki-dialog-input");
    fireEvent.click(screen.getByTestId("wiki-dialog-cancel"));
    await waitFor(() => expect(screen.queryByTestId("wiki-dialog")).toBeNull());
    expect(mock.argsOf("wiki_maintenance_start")).toEqual([]);

    mock.handle("plugin:dialog|open", () => "/home/u/Docs/设计 <v2>.md");
    fireEvent.click(button("wiki-workflow-ingest-button"));
    fireEvent.click(await screen.findByTestId("wiki-dialog-confirm"));
    await waitFor(() => expect(screen.getByTestId("wiki-notice").textContent).toContain("Workflow plan created."));
    expect(mock.argsOf("wiki_ingest_start")).toEqual([{ sourcePath: "/home/u/Docs/设计 <v2>.md", autoApply: false }]);
    expect((within(box()).getByTestId("wiki-workflow-select") as HTMLSelectElement).value).toBe("wiki-ingest-3");

    // Nothing picked in the file dialog: no question, no task.
    mock.handle("plugin:dialog|open", () => null);
    fireEvent.click(button("wiki-workflow-ingest-button"));
    await waitFor(() => expect(mock.argsOf("plugin:dialog|open")).toHaveLength(2));
    expect(screen.queryByTestId("wiki-dialog")).toBeNull();
    expect(mock.argsOf("wiki_ingest_start")).toHaveLength(1);
  });

  it("shows the busy message while a plan is made and failures in the banner", async () => {
    await started();
    let finish!: () => void;
    mock.handle("wiki_maintenance_start", () => new Promise((_, reject) => (finish = () => reject("sqlite error: locked"))));
    fireEvent.click(button("wiki-workflow-maintenance-button"));
    fireEvent.click(await screen.findByTestId("wiki-dialog-confirm"));
    await waitFor(() => expect(within(box()).getByTestId("wiki-workflow-busy-message").textContent).toBe("Generating maintenance plan..."));
    expect(button("wiki-workflow-ingest-button").disabled).toBe(true);
    expect(button("wiki-workflow-refresh-button").disabled).toBe(true);
    expect(button("wiki-workflow-apply-button").disabled).toBe(true);
    finish();
    await waitFor(() => expect(screen.getByTestId("wiki-error").textContent).toContain("Workflow failed: sqlite error: locked"));
    expect(within(box()).queryByTestId("wiki-workflow-busy-message")).toBeNull();
    expect(button("wiki-workflow-ingest-button").disabled).toBe(false);
    expect((within(box()).getByTestId("wiki-workflow-select") as HTMLSelectElement).options).toHaveLength(1);
  });

  it("cancels a task, selects another one and follows the language", async () => {
    tasks.push(task("wiki-maintenance-0", "maintenance", "Wiki maintenance", "partial"));
    await started();
    fireEvent.click(button("wiki-workflow-cancel-button"));
    await waitFor(() => expect(within(box()).getByTestId("wiki-workflow-status").textContent).toBe("cancelled"));
    expect(screen.getByTestId("wiki-notice").textContent).toContain("Workflow cancelled.");
    expect(eventTexts()).toContain("Workflow cancelled.");
    expect(button("wiki-workflow-apply-button").disabled).toBe(true);

    fireEvent.change(within(box()).getByTestId("wiki-workflow-select"), { target: { value: "wiki-maintenance-0" } });
    await waitFor(() => expect(within(box()).getByTestId("wiki-workflow-status").textContent).toBe("partial"));
    expect(mock.argsOf("wiki_workflow_status")).toContainEqual({ taskId: "wiki-maintenance-0" });
    expect(button("wiki-workflow-resume-button").disabled).toBe(false);
    expect(box().textContent).toContain("No events yet.");

    await act(() => i18n.changeLanguage("zh"));
    expect(within(box()).getByTestId("wiki-workflow-status").textContent).toBe("部分完成");
    const select = within(box()).getByTestId("wiki-workflow-select") as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(["智能导入 raw/a.md", "Wiki 维护"]);
    expect(button("wiki-workflow-ingest-button").textContent).toBe("导入");
  });

  it("reports a failed refresh from the refresh button only", async () => {
    await started();
    mock.fail("wiki_workflow_list", "pool error: closed");
    fireEvent.click(button("wiki-workflow-refresh-button"));
    await waitFor(() => expect(screen.getByTestId("wiki-error").textContent).toContain("Workflow failed: pool error: closed"));
    // The list keeps what it showed.
    expect(within(box()).getByTestId("wiki-workflow-status").textContent).toBe("awaiting confirmation");
  });
});

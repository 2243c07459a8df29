import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installNativeMock } from "../native/mock";
import { useAppStore } from "../store/appStore";
import { i18n } from "../texts/i18n";
import { App } from "../app/App";
import { MenuBar } from "../app/MenuBar";
import { StatusBar } from "../app/StatusBar";
import { BrowserPanel } from "../browser/BrowserPanel";
import { LogPanel } from "../dialogs/LogPanel";
import { SessionInfoDialog, SessionSelector, SessionTreeDialog } from "../dialogs/SessionDialogs";
import { SkillsPanel } from "../tasks/SkillsPanel";
import { WikiDialogView } from "../wiki/WikiDialog";
import { WikiGraphView } from "../wiki/WikiGraphView";
import { WikiReview } from "../wiki/WikiReview";
import { useGraphStore } from "../wiki/graphStore";
import { useReviewStore } from "../wiki/reviewStore";
import { WikiWorkflows } from "../wiki/WikiWorkflows";
import { initialWikiState, useWikiStore } from "../wiki/wikiStore";
import { useWorkflowStore } from "../wiki/workflowStore";
import { startupHandlers } from "../test/appNative";
import { BIDI_CONTROL } from "./text";

// A name or text the user did not write, as a file, a page, a repository's
// folder or the model would give it: a direction override turns
// "invoice[RLO]txt.exe" into "invoiceexe.txt" where it is obeyed.
const NAME = "invoice\u202Etxt.exe";
const SHOWN = "invoice[U+202E]txt.exe";

// Every view that shows such text (a row of the table below, or of the
// hostile-page table in untrustedHtml.test.tsx) passes it through
// showBidiControls; the other views are listed here with why they need not.
// The check below finds a view that is in neither list: a new view decides.
const NO_OUTSIDE_TEXT: Record<string, string> = {
  "main.tsx": "mounts the app",
  "app/lazyModule.tsx": "loads a module; shows the program's own texts",
  "chat/ChatInput.tsx": "the user's own input, never changed",
  "chat/ChatView.tsx": "hands each message to MessageItem and MarkdownBody",
  "chat/MarkdownBody.tsx": "inserts what cleanHtml made, which marks direction controls",
  "dialogs/FeishuSettingsDialog.tsx": "the user's own settings, in fields the user edits",
  "dialogs/HelpDialogs.tsx": "the program's own help and licence texts",
  "dialogs/MemoryDialog.tsx": "the memory file in the field the user edits; never changed",
  "dialogs/ModelConfigDialog.tsx": "the user's own model settings, in fields the user edits",
  "dialogs/ModelSelector.tsx": "model names the user configured",
  "dialogs/ProxyDialog.tsx": "the user's own proxy settings, in fields the user edits",
  "dialogs/modal.tsx": "the frame of every dialog; holds no text",
  "editor/CodeEditor.tsx": "the file in the editor the user edits; never changed",
  "tasks/TaskDialogs.tsx": "the user's own task, in fields the user edits",
  "tasks/TasksPanel.tsx": "the tasks the user wrote (the model cannot write the task list)",
  "terminal/TerminalPanel.tsx": "the terminal draws its cells in order and obeys no direction control",
  "wiki/WikiBlockProperties.tsx": "a block's properties in the fields the user edits",
  "wiki/WikiEditor.tsx": "the page in the block editor the user edits; never changed",
  "wiki/editorMenus.tsx": "the block editor's own menus",
  "wiki/wikiImageBlock.tsx": "an image and its address in the block editor",
  "workspace/Workspace.tsx": "the tabs' own names",
};

// Views whose rows are in the hostile-page table of untrustedHtml.test.tsx
// or in their own window test (the editor's tabs, e2e.untrusted).
const ROWS_ELSEWHERE = [
  "chat/MessageItem.tsx",
  "editor/EditorPanel.tsx",
  "wiki/WikiAttachments.tsx",
  "wiki/WikiPanel.tsx",
  "wiki/WikiSearch.tsx",
  "wiki/WikiSidebar.tsx",
];

const SRC = "src";

function views(dir: string): string[] {
  return readdirSync(join(SRC, dir)).flatMap((name: string) => {
    const path = dir ? `${dir}/${name}` : name;
    if (statSync(join(SRC, path)).isDirectory()) return views(path);
    return name.endsWith(".tsx") && !name.endsWith(".test.tsx") ? [path] : [];
  });
}

const usesTheFunction = (path: string) => /\bshowBidiControls\s*\(/.test(readFileSync(join(SRC, path), "utf-8"));

// Nothing shown obeys a direction control: no text and no shown attribute
// holds one, and the name is there as marked.
function harmless(root: ParentNode, where: string) {
  const texts: string[] = [];
  const walker = document.createTreeWalker(root as Node, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) texts.push(n.textContent ?? "");
  expect(texts.filter((t) => BIDI_CONTROL.test(t)), where).toEqual([]);
  const shownAttributes = ["title", "aria-label", "placeholder", "alt"];
  const attributes = Array.from((root as Element).querySelectorAll("*")).flatMap((e) =>
    shownAttributes.map((a) => e.getAttribute(a) ?? ""),
  );
  expect(attributes.filter((a) => BIDI_CONTROL.test(a)), where).toEqual([]);
  expect(texts.join("") + attributes.join(""), where).toContain(SHOWN);
}

const pristine = useAppStore.getState();

beforeEach(async () => {
  useAppStore.setState(pristine, true);
  useWikiStore.setState({ ...initialWikiState });
  await i18n.changeLanguage("en");
  for (const m of ["log", "debug", "error", "warn"] as const) vi.spyOn(console, m).mockImplementation(() => {});
});

type Row = [string, string[], () => Promise<ParentNode>];

// Every view that shows a name or text from outside, with such a text
// where the native side, a page or the model puts one.
const ROWS: Row[] = [
  [
    "Debug Logs: a line, its reason, its tooltip and its data",
    ["dialogs/LogPanel.tsx"],
    async () => {
      useAppStore.getState().addLog("error", `Failed to open ${NAME}`, `No such file: ${NAME}`);
      render(<LogPanel open onClose={() => {}} />);
      fireEvent.click(screen.getByTestId("log-item").querySelector(".log-line")!);
      return screen.getByTestId("log-panel");
    },
  ],
  [
    "status bar: the model, a tool's name, a failure and a finished task",
    ["app/StatusBar.tsx"],
    async () => {
      useAppStore.getState().setCurrentModel("p", NAME, "openai-completions");
      useAppStore.getState().setAgentStatus({ status: "Active", currentOperation: `Tool: ${NAME}`, debugInfo: `No such file: ${NAME}` });
      render(<StatusBar taskNotification={`Task "${NAME}" completed`} />);
      return screen.getByTestId("status-bar");
    },
  ],
  [
    "notices: a saved memory and a failed session change",
    ["app/App.tsx"],
    async () => {
      const mock = installNativeMock(startupHandlers());
      render(<App views={{ chat: () => <div />, tabs: { editor: () => <div />, skills: () => <div />, tasks: () => <div />, shell: () => <div />, wiki: () => <div />, browser: () => <div /> } }} />);
      // Told once the start-up listens for it.
      await waitFor(() => {
        act(() => mock.emit("memory_saved", { message: `Saved to ${NAME}` }));
        expect(screen.getByTestId("memory-notice")).toBeTruthy();
      });
      act(() => useAppStore.getState().setResumeToast(`Failed to resume: ${NAME}`));
      const box = document.createElement("div");
      for (const id of ["memory-notice", "resume-notice"]) box.appendChild((await screen.findByTestId(id)).cloneNode(true));
      expect(box.textContent).toContain(`Saved to ${SHOWN}`);
      return box;
    },
  ],
  [
    "the session menu's export message (a native message box)",
    ["app/MenuBar.tsx"],
    async () => {
      const mock = installNativeMock({ export_session: () => `/home/u/export/${NAME}.html`, "plugin:dialog|message": () => null });
      render(<MenuBar onShowLogs={() => {}} />);
      fireEvent.click(screen.getByTestId("menu-session"));
      fireEvent.click(await screen.findByText("Export HTML"));
      await waitFor(() => expect(mock.commands()).toContain("plugin:dialog|message"));
      const box = document.createElement("div");
      box.textContent = JSON.stringify(mock.argsOf("plugin:dialog|message")).replace(/\\u202e/gi, "\u202E");
      return box;
    },
  ],
  [
    "Browser tab: a page's elements and a failure",
    ["browser/BrowserPanel.tsx"],
    async () => {
      let initialised = false;
      installNativeMock({
        browser_is_initialized: () => initialised,
        browser_is_linux: () => true,
        browser_init_at: () => {
          throw `Failed to load ${NAME}`;
        },
        browser_sync_position: () => null,
        browser_show: () => null,
        browser_hide: () => null,
        browser_reload_welcome: () => null,
        browser_debug_geometry: () => ({}),
        browser_snapshot: () => [{ ref: "e1", tag: "a", type: NAME, name: `Download ${NAME}` }],
      });
      const box = document.createElement("div");
      const failed = render(<BrowserPanel />);
      box.appendChild((await screen.findByTestId("browser-error")).cloneNode(true));
      failed.unmount();
      initialised = true;
      render(<BrowserPanel />);
      fireEvent.click(await screen.findByTestId("browser-snapshot"));
      await screen.findByTestId("browser-element-e1");
      box.appendChild(screen.getByTestId("browser-panel").cloneNode(true));
      expect(box.textContent).toContain(`Failed to load ${SHOWN}`);
      return box;
    },
  ],
  [
    "sessions: the list, the tree and the session's information",
    ["dialogs/SessionDialogs.tsx"],
    async () => {
      installNativeMock({
        session_list: () => [{ id: "s1", name: NAME, path: `/s/${NAME}.jsonl`, cwd: `/w/${NAME}`, created: "", modified: "", message_count: 2, first_message: NAME }],
        session_get_tree: () => ({ root_id: "a", current_leaf_id: "a", nodes: [{ id: "a", parent_id: null, entry_type: "assistant", preview: NAME, timestamp: "", children: [] }] }),
        get_current_session_info: () => ({ id: "s1", name: NAME, path: `/s/${NAME}.jsonl`, created: "" }),
      });
      const s = useAppStore.getState();
      s.setShowSessionSelector(true);
      s.setShowSessionTree(true);
      s.setShowSessionInfo(true);
      const { container } = render(
        <>
          <SessionSelector />
          <SessionTreeDialog />
          <SessionInfoDialog />
        </>,
      );
      await screen.findByTestId("session-row");
      await screen.findByTestId("tree-node");
      await waitFor(() => expect(screen.getByTestId("info-path").textContent).toContain("invoice"));
      return container;
    },
  ],
  [
    "Skills tab: a skill's name, description, file and body",
    ["tasks/SkillsPanel.tsx"],
    async () => {
      const skill = { name: NAME, description: NAME, filePath: `/p/${NAME}/SKILL.md`, source: "project", content: undefined, autoInject: false, readWhen: [NAME] };
      installNativeMock({ get_skills: () => [skill], get_skill_content: () => `Run ${NAME}` });
      useAppStore.getState().setSkills([skill]);
      render(<SkillsPanel />);
      fireEvent.click(await screen.findByTestId("skill-row"));
      await screen.findByTestId("skill-detail");
      await waitFor(() => expect(screen.getByTestId("skill-detail").textContent).toContain("Run"));
      return document.body;
    },
  ],
  [
    "wiki: the workflow box (the planner's plan and events) and the wiki's dialog",
    ["wiki/WikiWorkflows.tsx", "wiki/WikiDialog.tsx"],
    async () => {
      installNativeMock({});
      const op = { id: "o1", title: NAME, description: NAME, action: NAME, status: "pending", payload: { page: NAME } };
      useWorkflowStore.setState({
        workflows: [{ id: "w1", kind: "ingest", title: NAME, status: "awaiting_confirmation", plan: { summary: NAME, operations: [op] } }],
        selectedWorkflow: "w1",
        workflowEvents: [{ id: 1, message: NAME }],
        workflowBusyMessage: NAME,
        workflowBoxOpen: true,
      });
      useWikiStore.setState({ dialog: { kind: "confirm", title: `Delete ${NAME}?`, message: NAME, resolve: () => {} } });
      const { container } = render(
        <>
          <WikiWorkflows />
          <WikiDialogView />
        </>,
      );
      return container;
    },
  ],
  [
    "wiki: the graph (a node in focus) and the review queue",
    ["wiki/WikiGraphView.tsx", "wiki/WikiReview.tsx"],
    async () => {
      installNativeMock({});
      const id = `pages/${NAME}.md`;
      useGraphStore.setState({
        graph: {
          nodes: [
            { id, label: NAME, kind: "page", verification: "unreviewed", review_risk: false },
            { id: "pages/b.md", label: "b", kind: "page", verification: "unreviewed", review_risk: false },
          ],
          edges: [{ source: "pages/b.md", target: id, kind: "page_link", raw_text: `[[${NAME}]]`, src_block_id: "b-1", src_page: "pages/b.md", src_line: 1 }],
        },
        focusId: id,
        selectedEdge: { source: "pages/b.md", target: id, kind: "page_link", raw_text: `[[${NAME}]]`, src_block_id: "b-1", src_page: id, src_line: 1 },
      });
      useReviewStore.setState({
        items: [{ id: "b-1", page_id: id, kind: "paragraph", content: NAME, meta: { verification: "unreviewed", source: NAME, source_locator: NAME } }],
      });
      const { container } = render(
        <>
          <WikiGraphView />
          <WikiReview />
        </>,
      );
      await waitFor(() => expect(screen.getByTestId("wiki-review-panel").textContent).toContain("invoice"));
      return container;
    },
  ],
];

describe("names and texts from outside, shown one way", () => {
  it("every view either shows them through showBidiControls, with a row in a table, or is listed as showing none", () => {
    const all = views("");
    const using = all.filter(usesTheFunction);
    const rows = [...ROWS.flatMap(([, files]) => files), ...ROWS_ELSEWHERE];
    // A view that uses the function has its row; a view with a row uses it.
    expect(using.sort()).toEqual([...new Set(rows)].sort());
    // Every other view is listed with its reason; a listed view that now
    // shows outside text comes off the list.
    expect(all.filter((p) => !using.includes(p)).sort()).toEqual(Object.keys(NO_OUTSIDE_TEXT).sort());
  });

  it.each(ROWS)("%s", async (where, _files, draw) => {
    harmless(await draw(), where);
  });
});

// The Chinese interface, walked through: every dialog, menu and side panel is
// shown in Chinese, and no English text of the page's own shows up in it.
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render } from "@testing-library/react";
import { installNativeMock, type MockHandler, type NativeMock } from "../native/mock";
import { useAppStore, type AppStore } from "../store/appStore";
import { i18n } from "../texts/i18n";
import en from "../texts/locales/en.json";
import zh from "../texts/locales/zh.json";
import { App, terminalModule } from "./App";
import { wikiEditorModule } from "../wiki/WikiPanel";

// The terminal and the wiki's editor are loaded when first shown; loaded
// beforehand here, so that each tab's scan sees them whole.
beforeAll(() => Promise.all([terminalModule.load(), wikiEditorModule.load()]));

type Table = { [k: string]: string | Table };
const flatten = (table: Table, prefix = ""): Map<string, string> => {
  const out = new Map<string, string>();
  for (const [k, v] of Object.entries(table)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (typeof v === "string") out.set(key, v);
    else for (const [kk, vv] of flatten(v, key)) out.set(kk, vv);
  }
  return out;
};

// Words that stay as they are in the Chinese interface: names of the product,
// protocols, formats, keys, and the parts of the sample data below.
const KEPT = new Set(
  (
    "Tarnel HTML PDF API ID URL JSON Markdown Wiki LLM SSH WebSocket App Secret Lark Plan Build PLAN BUILD " +
    "Ctrl Cmd Shift Enter Esc Tab F1 English Cron cron open id key value shell " +
    // the two API families' own names, and sample model and provider ids in placeholders
    "OpenAI Completions Anthropic Messages openai anthropic custom gpt claude opus sk " +
    // the sample data of this test (identity, model, session, skill)
    "default TestModel Proj Hello skill-one Summarize a list topic b-abcdefgh"
  ).split(" "),
);

/**
 * English words of the page's own in a shown text: two or more letters, not
 * kept as they are, not part of a path or address, not an identifier.
 */
function englishWords(text: string): string[] {
  const plain = text.replace(/\S*[/~]\S*/g, " ").replace(/\S*\.\S+/g, " ");
  const words = plain.match(/[A-Za-z][A-Za-z_-]*[A-Za-z]/g) ?? [];
  return words.filter((w) => !KEPT.has(w) && !w.includes("_") && !/^[A-Z0-9]+$/.test(w));
}

function shownTexts(root: HTMLElement): string[] {
  const out: string[] = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const parent = n.parentElement;
    // Code, names of packages and tools, and the terminal widget's measuring
    // strings are not the page's words.
    if (!parent || parent.closest("script, style, code, pre, .credits-name, .credits-licence, [data-no-translate], [translate=no], .xterm-helpers, .xterm-char-measure-element")) continue;
    if (n.textContent?.trim()) out.push(n.textContent.trim());
  }
  for (const el of Array.from(root.querySelectorAll<HTMLElement>("[title], [placeholder], [aria-label]"))) {
    for (const attr of ["title", "placeholder", "aria-label"]) {
      const v = el.getAttribute(attr);
      if (v) out.push(v);
    }
  }
  return out;
}

/** Collects the shown texts with English words, each with where it was first seen. */
function scanner() {
  const found = new Map<string, string>();
  const scan = (where: string) => {
    for (const text of shownTexts(document.body)) {
      if (englishWords(text).length > 0 && !found.has(text)) found.set(text, where);
    }
  };
  return { found, scan };
}

const STATUS = {
  provider: "openai", model: "TestModel", api_type: "openai-completions", tool_mode: "build", is_streaming: false,
  current_operation: "Idle", status: "Ready", debug_info: "Agent ended", context_stats: null,
};

function nativeSide(): NativeMock {
  const handlers: Record<string, MockHandler> = {
    initialize: () => null,
    get_status: () => STATUS,
    get_current_identity: () => "default",
    get_models_config: () => ({
      providers: { openai: { models: [{ id: "TestModel", name: "TestModel", api_type: "openai-completions", api_key_env: "sk-1", context_window: 1000, max_tokens: 100 }] } },
    }),
    get_ui_theme: () => "light",
    set_ui_theme: () => null,
    get_ui_language: () => "zh",
    set_ui_language: () => null,
    get_settings: () => ({ compaction: { enabled: true } }),
    set_compaction_enabled: () => null,
    get_feishu_status: () => ({ connected: false, bot_name: null, bot_open_id: null, error: null }),
    get_feishu_config: () => null,
    get_skills: () => [{ name: "skill-one", description: "Summarize a list", autoInject: true, source: "user", path: "/s.md" }],
    get_tasks: () => [
      { id: "t1", name: "Proj", description: "Hello", cronExpression: "*/5 * * * *", enabled: true, tools: ["read"],
        actionType: "skill", skillName: "skill-one", lastRunAt: "2026-01-01T00:00:00Z", nextRunAt: "2099-01-01T00:00:00Z" },
      { id: "t2", name: "Proj", description: "", cronExpression: "0 9 * * 1", enabled: false, tools: [], actionType: "message", message: "Hello" },
    ],
    get_agent_messages: () => [],
    browser_init: () => null,
    browser_show: () => null,
    browser_hide: () => null,
    get_browser_proxy: () => null,
    session_list: () => [],
    session_get_tree: () => ({
      root_id: "a", current_leaf_id: "c",
      nodes: [
        { id: "a", parent_id: null, entry_type: "user", preview: "Hello", timestamp: "", children: ["b"] },
        { id: "b", parent_id: "a", entry_type: "other", preview: "Entry", timestamp: "", children: ["c"] },
        { id: "c", parent_id: "b", entry_type: "compaction", preview: "Compaction", timestamp: "", children: [] },
      ],
    }),
    get_current_session_info: () => ({ id: "s1", name: "Proj", path: "/p", created: "2026-01-01T00:00:00Z" }),
    read_memory: () => "",
    get_memory_file_path_cmd: () => "/m.md",
    list_memory_files: () => [],
    wiki_root: () => "/w",
    wiki_list: () => [],
    wiki_list_pages: () => [],
    wiki_stats: () => ({ pages: 1, blocks: 2, dead_refs: 0, unanchored_pages: 0 }),
    wiki_health: () => ({ dead_refs: [], orphans: [], duplicate_anchors: [], ambiguous_links: [], unanchored_pages: [], flagged_blocks: [], rejected_blocks: [] }),
    wiki_graph: () => ({
      nodes: [
        { id: "pages/a.md", label: "Proj", kind: "page", review_risk: false },
        { id: "b-abcdefgh", label: "b-abcdefgh", kind: "paragraph", verification: "flagged", review_risk: true },
        { id: "#topic", label: "#topic", kind: "tag", review_risk: false },
      ],
      edges: [
        { source: "pages/a.md", target: "b-abcdefgh", kind: "contains" },
        { source: "b-abcdefgh", target: "#topic", kind: "tag", raw_text: "#topic" },
      ],
    }),
    wiki_review_queue: () => [],
    shell_subscribe_output: () => 1,
    shell_output_snapshot: () => ({ generation: 1, output: "", start: 0, end: 0 }),
    shell_resize: () => null,
    browser_init_at: () => null,
    browser_set_visible: () => null,
  };
  return installNativeMock(handlers);
}

const DIALOG_FLAGS = [
  "showNewSessionDialog", "showSessionSelector", "showSessionTree", "showSessionInfo", "showNewSkillDialog",
  "showNewTaskDialog", "showModelSelector", "showNewModelDialog", "showProxyDialog", "showFeishuDialog",
  "showMemoryDialog", "showHelp", "showCredits",
] as const;

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeEach(() => {
  for (const m of ["log", "debug", "error", "warn"] as const) vi.spyOn(console, m).mockImplementation(() => {});
  vi.useFakeTimers();
  return () => {
    vi.useRealTimers();
    void i18n.changeLanguage("en");
  };
});

describe("the Chinese interface", () => {
  it("the text tables hold the same keys, and no Chinese text carries English words", () => {
    const enFlat = flatten(en as Table);
    const zhFlat = flatten(zh as Table);
    expect([...zhFlat.keys()].sort()).toEqual([...enFlat.keys()].sort());
    const mixed = [...zhFlat]
      .filter(([, v]) => englishWords(v.replace(/\{\{[^}]*\}\}/g, " ")).length > 0)
      .map(([k, v]) => `${k}: ${v}`);
    expect(mixed).toEqual([]);
  });

  it("shows no English text in any dialog, menu or panel", async () => {
    nativeSide();
    await i18n.changeLanguage("zh");
    render(<App />);
    // One status poll: the status bar shows the native progress text.
    await settle(600);
    const { found, scan } = scanner();
    scan("workspace");
    for (const tab of ["skills", "tasks", "editor"] as const) {
      act(() => useAppStore.getState().setRightPaneActiveTab(tab));
      await settle();
      scan(`tab ${tab}`);
      // The lists are scanned filled, not empty.
      if (tab === "tasks") expect(document.body.textContent).toContain("*/5 * * * *");
    }
    const s = () => useAppStore.getState() as AppStore extends { getState(): infer S } ? S : never;
    for (const flag of DIALOG_FLAGS) {
      const setter = `set${flag[0].toUpperCase()}${flag.slice(1)}` as keyof ReturnType<typeof s>;
      act(() => (useAppStore.getState()[setter as never] as (v: boolean) => void)(true));
      await settle();
      scan(flag);
      act(() => (useAppStore.getState()[setter as never] as (v: boolean) => void)(false));
      await settle();
    }
    const menus = Array.from(document.querySelectorAll<HTMLElement>("button.menu-button"));
    expect(menus.length).toBeGreaterThan(3);
    for (const menu of menus) {
      fireEvent.click(menu);
      await settle();
      expect(document.querySelector("[data-testid=menu-dropdown]")).not.toBeNull();
      scan(`menu ${menu.dataset.testid}`);
      fireEvent.click(menu);
      await settle();
    }
    expect(Object.fromEntries(found)).toEqual({});
    // Thirteen dialogs, the menus and the panels: slower than one view's test.
  }, 90_000);
  it("shows no English text in the other tabs, the chat's records or the status bar's states", async () => {
    const mock = nativeSide();
    // The states a status poll brings while an answer runs, after a stop and after a failure.
    const poll = (state: Partial<typeof STATUS>) => mock.handle("get_status", () => ({ ...STATUS, ...state }));
    await i18n.changeLanguage("zh");
    render(<App />);
    await settle(600);
    const { found, scan } = scanner();
    for (const tab of ["shell", "browser", "wiki"] as const) {
      act(() => useAppStore.getState().setRightPaneActiveTab(tab));
      await settle(100);
      scan(`tab ${tab}`);
    }
    for (const view of ["graph", "review", "editor", "read"]) {
      const button = document.querySelector<HTMLElement>(`[data-testid=wiki-view-tab-${view}]`);
      expect(button, view).not.toBeNull();
      fireEvent.click(button!);
      await settle(100);
      scan(`wiki ${view}`);
    }
    const big = "x".repeat(30_000);
    act(() =>
      useAppStore.getState().setMessages([
        { id: "u1", type: "user", content: "Hello", timestamp: new Date(), failed: { error: "Proj" } },
        { id: "u2", type: "user", content: "Hello", timestamp: new Date(), notSent: {} },
        { id: "a1", type: "assistant", content: "", timestamp: new Date(), isStreaming: true },
        { id: "a2", type: "assistant", content: "Hello", timestamp: new Date() },
        { id: "c1", type: "tool_call", content: "", timestamp: new Date(), toolName: "read", toolArgs: {}, toolRunning: true, toolProgress: { done: 1, total: 2 } },
        { id: "c2", type: "tool_call", content: "", timestamp: new Date(), toolName: "read", toolArgs: {}, toolCancelled: true },
        { id: "r1", type: "tool_result", content: "", timestamp: new Date(), toolName: "read", toolResult: big },
      ]),
    );
    for (const state of [
      { status: "Active", current_operation: "Streaming", debug_info: "Receiving response", is_streaming: true },
      { status: "Active", current_operation: "Tool: code_analyzer", debug_info: "Tool started", is_streaming: true },
      { status: "Stopped", current_operation: "Idle", debug_info: "Interrupted by user" },
      { status: "Error", current_operation: "Idle", debug_info: "Authentication failed" },
    ]) {
      poll(state);
      await settle(600);
      scan(`status ${state.status} ${state.current_operation}`);
    }
    // A session without a name or file, and the note a manual compaction leaves in the chat.
    mock.handle("get_current_session_info", () => ({ path: null }));
    act(() => useAppStore.getState().setShowSessionInfo(true));
    await settle();
    scan("session info without a name");
    // Its values are drawn as code, which the scan leaves out: looked at directly.
    expect(document.querySelector("[data-testid=session-info]")?.textContent).toContain(zh.sessionInfo.unnamed);
    act(() => useAppStore.getState().setShowSessionInfo(false));
    mock.handle("session_compact", () => new Promise(() => {}));
    fireEvent.click(document.querySelector<HTMLElement>("[data-testid=menu-session]")!);
    await settle();
    const compactItem = Array.from(document.querySelectorAll<HTMLElement>("[data-testid=menu-dropdown] button")).find(
      (b) => b.textContent?.trim() === zh.sessionMenu.compact,
    );
    expect(compactItem).toBeDefined();
    fireEvent.click(compactItem!);
    await settle();
    expect(useAppStore.getState().messages.some((m) => m.type === "system")).toBe(true);
    scan("compaction note");
    expect(Object.fromEntries(found)).toEqual({});
  }, 60_000);
});

// Answers for previewing the page in an ordinary browser (preview builds only).
// The query string picks the theme (?theme=dark) and the language (?lang=zh);
// ?demo plays a streamed answer with code, a formula and a tool call once the
// page is up. A message sent from the input gets the same answer. ?editor
// shows the Editor tab with two files open, one of them changed (?editor=ts
// adds a TypeScript file, whose language service runs in its own worker); the
// open button offers another file and saving is accepted.
import { installNativeMock, type NativeMock } from "./mock";
import { useAppStore } from "../store/appStore";

const PREVIEW_FILES = {
  "/home/u/project/src/stats.py": [
    "from statistics import fmean",
    "",
    "",
    "def mean(xs: list[float]) -> float:",
    '    """The mean of three or more runs."""',
    "    if len(xs) < 3:",
    '        raise ValueError("measure at least three runs")',
    "    return fmean(xs)",
    "",
    "",
    'if __name__ == "__main__":',
    "    print(mean([1.0, 2.0, 3.0]))",
    "",
  ].join("\n"),
  "/home/u/project/notes.md": "# Notes\n\n- measure three runs\n- report the mean\n",
  "/home/u/project/src/bench.ts": "export function mean(xs: number[]): number {\n  return xs.reduce((a, b) => a + b, 0) / xs.length;\n}\n",
  "/home/u/project/Cargo.toml": '[package]\nname = "bench"\nversion = "0.1.0"\nedition = "2021"\n',
};
const PREVIEW_LANGUAGES: Record<string, string> = {
  "/home/u/project/src/stats.py": "python",
  "/home/u/project/notes.md": "markdown",
  "/home/u/project/src/bench.ts": "typescript",
  "/home/u/project/Cargo.toml": "toml",
};

function previewFile(path: keyof typeof PREVIEW_FILES) {
  return { path, content: PREVIEW_FILES[path], language: PREVIEW_LANGUAGES[path] };
}

function showEditorPreview(withScript: boolean): void {
  const store = useAppStore.getState();
  store.openEditorFile({ ...previewFile("/home/u/project/notes.md"), name: "notes.md", isDirty: false });
  store.openEditorFile({ ...previewFile("/home/u/project/src/stats.py"), name: "stats.py", isDirty: false });
  store.updateEditorContent("/home/u/project/notes.md", PREVIEW_FILES["/home/u/project/notes.md"] + "- compare with last week\n");
  if (withScript) store.openEditorFile({ ...previewFile("/home/u/project/src/bench.ts"), name: "bench.ts", isDirty: false });
  store.setRightPaneActiveTab("editor");
}

const DEMO_ANSWER = [
  "## Reading the file\n\nI will look at `notes.md` first.",
  "\n\nThe mean is $\\bar{x} = \\frac{1}{n}\\sum_{i=1}^{n} x_i$, ",
  "computed below:\n\n```python\ndef mean(xs: list[float]) -> float:\n",
  "    # empty lists have no mean\n    if not xs:\n        raise ValueError(\"empty\")\n",
  "    return sum(xs) / len(xs)\n```\n\n",
  "| input | mean |\n|---|---|\n| [1, 2, 3] | 2 |\n| [4] | 4 |\n",
];

type Step = [event: string, payload: unknown];

function demoSteps(question: string | null): Step[] {
  const steps: Step[] = [];
  if (question !== null) steps.push(["queue_process", { source: "gui", content: question, queue_remaining: 0 }]);
  steps.push(["message_start", { messageId: "m1" }]);
  for (const piece of DEMO_ANSWER) for (const part of piece.match(/[\s\S]{1,12}/g) ?? []) steps.push(["message_update", { content: part }]);
  steps.push(["tool_call_start", { toolCallId: "call_1", toolName: "read" }]);
  for (const chunk of ['{"path":', ' "/home/u/notes.md",', ' "limit": 40}']) steps.push(["tool_call_chunk", { toolCallId: "call_1", chunk }]);
  steps.push(["tool_call_end", { toolCallId: "call_1", args: { path: "/home/u/notes.md", limit: 40 }, isError: false }]);
  steps.push(["message_end", {}]);
  steps.push(["tool_execution_start", { toolCallId: "call_1", toolName: "read", args: {} }]);
  steps.push(["tool_result", { toolCallId: "call_1", toolName: "read", result: { content: [{ type: "text", text: "# Notes\n- measure three runs\n- report the mean" }] }, isError: false }]);
  steps.push(["message_start", { messageId: "m2" }]);
  for (const part of ["The notes ask for ", "the **mean of three runs**, ", "which `mean()` gives."]) steps.push(["message_update", { content: part }]);
  steps.push(["message_end", {}]);
  steps.push(["agent_ready", { message: "Ready for input" }]);
  return steps;
}

function play(mock: NativeMock, steps: Step[], everyMs = 15): Promise<void> {
  return new Promise((resolve) => {
    let i = 0;
    const timer = setInterval(() => {
      if (i >= steps.length) {
        clearInterval(timer);
        resolve();
        return;
      }
      const [event, payload] = steps[i++];
      mock.emit(event, payload);
    }, everyMs);
  });
}

export function installPreviewMock(): void {
  const query = new URLSearchParams(window.location.search);
  const settings = {
    theme: query.get("theme") ?? "light",
    language: query.get("lang") ?? "en",
    compaction: { enabled: true },
  };
  const mock: NativeMock = installNativeMock({
    initialize: () => null,
    get_status: () => ({
      provider: "openai",
      model: "gpt-4o",
      api_type: "openai-completions",
      tool_mode: "build",
      is_streaming: false,
      current_operation: "Idle",
      status: "Ready",
      debug_info: "",
      context_stats: null,
    }),
    get_current_identity: () => "default",
    get_models_config: () => ({
      providers: {
        openai: {
          user_agent: "",
          models: [
            { id: "gpt-4o", name: "GPT-4o", api_type: "openai-completions", context_window: 128000, max_tokens: 16384, vision: true },
          ],
        },
      },
    }),
    set_model: () => "ok",
    set_tool_mode: () => null,
    stop_streaming: () => null,
    send_gui_message: async () => play(mock, demoSteps(null)),
    read_memory: () => "",
    list_memory_files: () => [],
    search_memory: () => [],
    get_ui_theme: () => settings.theme,
    set_ui_theme: (a) => void (settings.theme = String(a.theme)),
    get_ui_language: () => settings.language,
    set_ui_language: (a) => void (settings.language = String(a.language)),
    get_settings: () => ({ compaction: settings.compaction }),
    set_compaction_enabled: (a) => void (settings.compaction.enabled = Boolean(a.enabled)),
    get_feishu_status: () => ({ connected: false, bot_name: null, bot_open_id: null, error: null }),
    get_skills: () => [],
    get_tasks: () => [],
    get_notices: () => [],
    get_agent_messages: () => [],
    browser_show: () => null,
    browser_hide: () => null,
    open_file_dialog: () => previewFile("/home/u/project/Cargo.toml"),
    save_file: () => null,
    "plugin:event|emit": () => null,
  });
  if (query.has("editor")) showEditorPreview(query.get("editor") === "ts");
  if (query.has("demo")) setTimeout(() => void play(mock, demoSteps("How do I compute the mean of my runs?")), 1500);
}

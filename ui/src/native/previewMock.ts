// Answers for previewing the page in an ordinary browser (preview builds only).
// The query string picks the theme (?theme=dark) and the language (?lang=zh);
// ?demo plays a streamed answer with code, a formula and a tool call once the
// page is up. A message sent from the input gets the same answer.
import { installNativeMock, type NativeMock } from "./mock";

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
    get_agent_messages: () => [],
    browser_show: () => null,
    browser_hide: () => null,
  });
  if (query.has("demo")) setTimeout(() => void play(mock, demoSteps("How do I compute the mean of my runs?")), 1500);
}

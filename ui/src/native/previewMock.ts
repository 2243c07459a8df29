// Answers for previewing the page in an ordinary browser (preview builds only).
// The query string picks the theme (?theme=dark) and the language (?lang=zh).
import { installNativeMock } from "./mock";

export function installPreviewMock(): void {
  const query = new URLSearchParams(window.location.search);
  const settings = {
    theme: query.get("theme") ?? "light",
    language: query.get("lang") ?? "en",
    compaction: { enabled: true },
  };
  installNativeMock({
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
      providers: { openai: { user_agent: "", models: [{ id: "gpt-4o", name: "GPT-4o", api_type: "openai-completions" }] } },
    }),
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
}

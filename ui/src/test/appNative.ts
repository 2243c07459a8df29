// What the native side answers while the whole app starts: an agent that is
// ready, no model list, no skills, tasks, notices or messages. Tests that
// render <App /> take these and override what they look at.
import type { MockHandler } from "../native/mock";

export const STARTUP_STATUS = {
  provider: "openai",
  model: "gpt-4o",
  api_type: "openai-completions",
  tool_mode: "build",
  is_streaming: false,
  current_operation: "Idle",
  status: "Ready",
  debug_info: "",
  context_stats: null,
};

export function startupHandlers(): Record<string, MockHandler> {
  return {
    initialize: () => null,
    get_status: () => STARTUP_STATUS,
    get_current_identity: () => "default",
    get_models_config: () => ({ providers: {} }),
    get_ui_theme: () => "light",
    set_ui_theme: () => null,
    get_ui_language: () => "en",
    set_ui_language: () => null,
    get_settings: () => ({ compaction: { enabled: true } }),
    set_compaction_enabled: () => null,
    get_feishu_status: () => ({ connected: false, bot_name: null, bot_open_id: null, error: null }),
    get_skills: () => [],
    get_tasks: () => [],
    get_notices: () => [],
    get_agent_messages: () => [],
    browser_show: () => null,
    browser_hide: () => null,
  };
}

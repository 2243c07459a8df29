import { afterEach, describe, expect, it } from "vitest";
import { i18n } from "./i18n";
import { nativeText } from "./nativeText";

afterEach(async () => {
  await i18n.changeLanguage("en");
});

describe("native error texts", () => {
  // What the native side writes, and what a Chinese interface shows.
  const cases: [string, string][] = [
    [
      "LLM request failed: API request failed: OpenAI-compatible API error: <html><h1>Internal error</h1> {{ broken }}</html>",
      "LLM 请求失败：API 请求失败：OpenAI-compatible API 错误：<html><h1>Internal error</h1> {{ broken }}</html>",
    ],
    [
      "LLM request failed: LLM call failed after 8 attempts: API request failed: HTTP error: connection refused",
      "LLM 请求失败：LLM 调用尝试 8 次后失败：API 请求失败：HTTP 错误：connection refused",
    ],
    [
      "API request failed: Anthropic API error (401): invalid x-api-key",
      "API 请求失败：Anthropic API 错误（401）：invalid x-api-key",
    ],
    ["API key not found in model config or options", "模型配置和选项中都没有 API 密钥"],
    ["Request timeout", "请求超时"],
    ["Agent is already running", "智能体已在运行"],
    [
      "Model gpt-x with api_type openai-completions already exists in provider standin",
      "服务商 standin 中已有 api_type 为 openai-completions 的模型 gpt-x",
    ],
    ["Provider {{error}} not found", "找不到服务商 {{error}}"],
    [
      'Task "Nightly" was changed since this form was opened (by another window or another program); nothing was saved. Reload it and make the change again.',
      "任务「Nightly」在此表单打开后已被更改（另一个窗口或程序所为）；未保存任何内容。请重新载入后再改一次。",
    ],
    [
      "Model gpt-4o was changed or deleted since this form was opened (by another window or another program); nothing was saved. Reload it and make the change again.",
      "模型 gpt-4o 在此表单打开后已被更改或删除（另一个窗口或程序所为）；未保存任何内容。请重新载入后再改一次。",
    ],
    // Unknown texts, and the unknown rest of a known one, stay as they came.
    ["Permission denied (os error 13)", "Permission denied (os error 13)"],
    ["Other error: $t(app.title) {{count}}", "其他错误：$t(app.title) {{count}}"],
    ["Request timeout, then more", "Request timeout, then more"],
  ];

  it.each(cases)("%s", async (native, zh) => {
    await i18n.changeLanguage("zh");
    expect(nativeText(native)).toBe(zh);
    await i18n.changeLanguage("en");
    expect(nativeText(native)).toBe(native);
  });

  it("stops at a depth no native chain reaches, keeping the rest", async () => {
    await i18n.changeLanguage("zh");
    const deep = "Other error: ".repeat(12) + "end";
    const shown = nativeText(deep);
    expect(shown.startsWith("其他错误：".repeat(8))).toBe(true);
    expect(shown.endsWith("Other error: ".repeat(4) + "end")).toBe(true);
  });
});

import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installNativeMock, type NativeMock } from "../native/mock";
import { useAppStore } from "../store/appStore";
import { i18n } from "../texts/i18n";
import { ModelSelector, selectorEntries } from "./ModelSelector";
import { isLiteralKey, leadingInteger, ModelConfigDialog } from "./ModelConfigDialog";
import { MemoryDialog, memoryFileLabel } from "./MemoryDialog";
import { LogPanel } from "./LogPanel";
import { focusedElement, ModalOverlay, useModal } from "./modal";
import { FeishuSettingsDialog, SECRET_MASK, splitSenders } from "./FeishuSettingsDialog";

const pristine = useAppStore.getState();
let mock: NativeMock;
const s = () => useAppStore.getState();
const logs = () => s().logs.map((l) => `${l.level}:${l.message}`);

const CONFIG = {
  providers: {
    openai: {
      models: [
        { id: "gpt-4o", name: "GPT-4o", api_type: "openai-completions", context_window: 131072, max_tokens: 8192, vision: true },
        { id: "dup", name: "Dup A", api_type: "openai-completions", context_window: 1499, max_tokens: 1500 },
        { id: "dup", name: "Dup B", api_type: "anthropic-messages", context_window: 1000, max_tokens: 1000, reasoning: true },
      ],
    },
    local: { models: [{ id: "oc", name: "OpenChat", api_type: "openai-completions", context_window: 4096, max_tokens: 512 }] },
  },
};

beforeEach(async () => {
  useAppStore.setState(pristine, true);
  await i18n.changeLanguage("en");
  for (const m of ["log", "debug", "error"] as const) vi.spyOn(console, m).mockImplementation(() => {});
  mock = installNativeMock({ get_models_config: () => CONFIG, set_model: () => "ok", delete_model: () => "ok" });
});

describe("model selector", () => {
  it("filters by name, id or provider, case-insensitively", () => {
    expect(selectorEntries(CONFIG, "OPEN").map((e) => e.name)).toEqual(["GPT-4o", "Dup A", "Dup B", "OpenChat"]);
    expect(selectorEntries(CONFIG, "local").map((e) => e.id)).toEqual(["oc"]);
    expect(selectorEntries(null, "")).toEqual([]);
  });

  async function openSelector(onClose = vi.fn(), onEdit = vi.fn()) {
    s().setShowModelSelector(true);
    render(<ModelSelector onClose={onClose} onEdit={onEdit} />);
    await waitFor(() => expect(screen.getAllByTestId("model-row")).toHaveLength(4));
    return { onClose, onEdit };
  }

  it("loads the registry on opening and shows badges and rounded figures", async () => {
    s().setCurrentModel("openai", "dup", "anthropic-messages");
    await openSelector();
    expect(mock.commands()).toEqual(["get_models_config"]);
    const rows = screen.getAllByTestId("model-row");
    expect(rows[0].textContent).toContain("Vision");
    expect(rows[0].textContent).toContain("API:openai");
    expect(rows[0].textContent).toContain("[openai] Context: 131K | Max: 8K");
    expect(rows[1].textContent).toContain("Context: 1K | Max: 2K");
    expect(rows[2].textContent).toContain("Reasoning");
    // Only the entry with the same API type is current.
    expect(rows[1].querySelector("[data-testid=current-mark]")).toBeNull();
    expect(rows[2].querySelector("[data-testid=current-mark]")).not.toBeNull();
  });

  it("keys move the highlight and Enter selects; a set model is stored and logged", async () => {
    const { onClose } = await openSelector();
    const filter = screen.getByPlaceholderText("Filter models...");
    expect(document.activeElement).toBe(filter);
    fireEvent.keyDown(filter, { key: "ArrowDown" });
    fireEvent.keyDown(filter, { key: "ArrowDown" });
    fireEvent.keyDown(filter, { key: "Enter" });
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(mock.argsOf("set_model")).toEqual([{ provider: "openai", modelId: "dup", apiType: "anthropic-messages" }]);
    expect([s().currentProvider, s().currentModel, s().currentApiType]).toEqual(["openai", "dup", "anthropic-messages"]);
    expect(logs()).toContain("info:Model set to openai:Dup B");
  });

  it("the input method's keys in the filter (Escape, Enter, arrows while composing) neither close nor select", async () => {
    const { onClose } = await openSelector();
    const filter = screen.getByPlaceholderText("Filter models...");
    for (const key of ["Escape", "Enter", "ArrowDown"]) {
      fireEvent.keyDown(filter, { key, isComposing: true });
      fireEvent.keyDown(filter, { key, keyCode: 229 });
    }
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(onClose).not.toHaveBeenCalled();
    expect(mock.argsOf("set_model")).toEqual([]);
    expect(screen.getAllByTestId("model-row")[0].className).toContain("highlighted");
    fireEvent.keyDown(filter, { key: "Escape", keyCode: 27 });
    expect(onClose).toHaveBeenCalled();
  });

  it("an empty filter result shows the empty line, and Enter does nothing", async () => {
    await openSelector();
    const filter = screen.getByPlaceholderText("Filter models...");
    fireEvent.change(filter, { target: { value: "zzz" } });
    expect(screen.getByText("No models found")).toBeTruthy();
    fireEvent.keyDown(filter, { key: "ArrowDown" });
    fireEvent.keyDown(filter, { key: "Enter" });
    expect(mock.argsOf("set_model")).toEqual([]);
  });

  it("refuses to switch while the agent is busy, and shows a refusal of the native side", async () => {
    const alert = vi.spyOn(window, "alert").mockImplementation(() => {});
    const { onClose } = await openSelector();
    act(() => s().setAgentStatus({ status: "Active" }));
    fireEvent.click(screen.getAllByTestId("model-row")[0]);
    expect(alert).toHaveBeenCalledWith("Agent is busy, cannot change model");
    expect(mock.argsOf("set_model")).toEqual([]);
    act(() => s().setAgentStatus({ status: "Ready" }));
    mock.fail("set_model", "Provider x not found");
    fireEvent.click(screen.getAllByTestId("model-row")[0]);
    await waitFor(() => expect(alert).toHaveBeenCalledWith("Failed to set model: Provider x not found"));
    expect(onClose).not.toHaveBeenCalled();
    expect(logs()).toContain("error:Failed to set model");
  });

  it("deletes in two steps, by the entry's own key", async () => {
    await openSelector();
    const rows = () => screen.getAllByTestId("model-row");
    fireEvent.click(rows()[1].querySelector('[title="Delete"]')!);
    fireEvent.click(rows()[2].querySelector('[title="Delete"]')!);
    expect(rows()[1].querySelector('[title="Confirm delete"]')).toBeNull();
    fireEvent.click(rows()[2].querySelector('[title="Confirm delete"]')!);
    await waitFor(() => expect(logs()).toContain("info:Model deleted: openai:Dup B"));
    expect(mock.argsOf("delete_model")).toEqual([{ provider: "openai", modelId: "dup", apiType: "anthropic-messages" }]);
    expect(mock.argsOf("get_models_config")).toHaveLength(2);
  });
});

describe("model dialogs tell the user what is wrong", () => {
  it("the selector marks a model whose key is missing", async () => {
    mock = installNativeMock({
      get_models_config: () => ({
        providers: {
          p: {
            models: [
              { id: "ok", name: "Has key", api_type: "openai-completions", api_key_env: "sk-1", api_key_missing: false },
              { id: "unset", name: "Unset env", api_type: "openai-completions", api_key_env: "NO_SUCH_KEY", api_key_missing: true },
              { id: "blank", name: "Blank", api_type: "openai-completions", api_key_env: "" },
            ],
          },
        },
      }),
    });
    s().setShowModelSelector(true);
    render(<ModelSelector onClose={vi.fn()} onEdit={vi.fn()} />);
    await waitFor(() => expect(screen.getAllByTestId("model-row")).toHaveLength(3));
    const marked = screen.getAllByTestId("model-row").map((r) => r.querySelector("[data-testid=key-missing]")?.textContent ?? null);
    expect(marked).toEqual([null, "No API key", "No API key"]);
  });

  it("the edit dialog is titled Edit Model, and a failed add stays open with the reason shown", async () => {
    const model = { provider: "openai", ...CONFIG.providers.openai.models[0], api_key_env: "K", base_url: "http://x" };
    // Every text the page held meanwhile: an edit opened from the selector never shows the add
    // form first, not even for one render (a busy machine paints it).
    const seen: string[] = [];
    const watch = new MutationObserver((records) => {
      for (const r of records) {
        if (r.oldValue) seen.push(r.oldValue);
        for (const node of r.addedNodes) seen.push(node.textContent ?? "");
      }
    });
    watch.observe(document.body, { subtree: true, childList: true, characterData: true, characterDataOldValue: true });
    const closed = { open: false, mode: "add" as const, model: null, onUpdated: vi.fn(), onClose: vi.fn() };
    const { rerender, unmount } = render(<ModelConfigDialog {...closed} />);
    rerender(<ModelConfigDialog {...closed} open mode="edit" model={model} />);
    await Promise.resolve();
    watch.disconnect();
    expect(screen.getByTestId("model-config-dialog").querySelector(".dialog-header h2")?.textContent).toBe("Edit Model");
    expect(seen.some((text) => text.includes("Edit Model"))).toBe(true);
    expect(seen.filter((text) => text.includes("Add Model"))).toEqual([]);
    expect(screen.queryByText("Add Model")).toBeNull();
    unmount();
    mock.fail("add_custom_model", "Model gpt-4o with api_type openai-completions already exists in provider openai");
    const onClose = vi.fn();
    render(<ModelConfigDialog open mode="add" model={null} onUpdated={vi.fn()} onClose={onClose} />);
    for (const [name, value] of [["provider", "openai"], ["id", "gpt-4o"], ["baseUrl", "http://x"], ["apiKeyEnv", "K"]])
      fireEvent.change(document.querySelector(`input[name=${name}]`)!, { target: { value } });
    fireEvent.click(screen.getByTestId("model-submit"));
    await waitFor(() => expect(screen.getByTestId("model-error").textContent).toBe(
      "Failed to add model: Model gpt-4o with api_type openai-completions already exists in provider openai",
    ));
    expect(onClose).not.toHaveBeenCalled();
  });

  it("in Chinese, the native side's reason for a failed add reads in Chinese", async () => {
    await i18n.changeLanguage("zh");
    mock.fail("add_custom_model", "Model gpt-4o with api_type openai-completions already exists in provider openai");
    render(<ModelConfigDialog open mode="add" model={null} onUpdated={vi.fn()} onClose={vi.fn()} />);
    for (const [name, value] of [["provider", "openai"], ["id", "gpt-4o"], ["baseUrl", "http://x"], ["apiKeyEnv", "K"]])
      fireEvent.change(document.querySelector(`input[name=${name}]`)!, { target: { value } });
    fireEvent.click(screen.getByTestId("model-submit"));
    await waitFor(() => expect(screen.getByTestId("model-error").textContent).toBe(
      "添加模型失败: 服务商 openai 中已有 api_type 为 openai-completions 的模型 gpt-4o",
    ));
  });
});

describe("model configuration dialog", () => {
  it.each([
    ["", 4096, 4096],
    ["0", 128000, 128000],
    ["  42abc", 1, 42],
    ["-5", 1, -5],
  ])("reads %j as %d-fallback number %d", (text, fallback, expected) => {
    expect(leadingInteger(text, fallback)).toBe(expected);
  });

  it("adds a model with defaults for empty name and limits", async () => {
    mock.handle("add_custom_model", () => "ok");
    const onClose = vi.fn();
    render(<ModelConfigDialog open mode="add" model={null} onUpdated={vi.fn()} onClose={onClose} />);
    const submit = screen.getByTestId("model-submit") as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    const set = (name: string, value: string) => fireEvent.change(document.querySelector(`[name=${name}]`)!, { target: { value } });
    set("provider", "openai");
    set("id", "my-model");
    set("baseUrl", "https://api.example.org/v1");
    set("apiKeyEnv", "OPENAI_API_KEY");
    set("maxTokens", "");
    set("context", "0");
    fireEvent.click(submit);
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(mock.argsOf("add_custom_model")).toEqual([
      {
        provider: "openai", modelId: "my-model", modelName: "my-model", apiKeyEnv: "OPENAI_API_KEY",
        baseUrl: "https://api.example.org/v1", apiType: "openai-completions", contextWindow: 128000,
        maxTokens: 4096, vision: false, reasoning: false,
      },
    ]);
    expect(logs()).toEqual(["info:Model added: my-model to openai"]);
  });

  // The native side's rule: a setting shaped like a variable's name (letters
  // of any case, digits, underscores, a letter first, an underscore inside)
  // is a name; anything else is the key, hidden.
  it.each([
    ["OPENAI_API_KEY", false],
    [" MY_KEY2 ", false],
    ["openai_api_key", false],
    ["relay_api_key", false],
    ["Relay_Api_Key", false],
    ["AIzaSyD_q3Egu7Sample9Key", false],
    ["", false],
    ["   ", false],
    ["SK9ABCDEF0123", true],
    ["AKIAQ3EGUSAMPLEKEY7Q2Z9W4", true],
    ["sk-abc-123", true],
    ["0123_ABC", true],
    ["_KEY2", true],
    ["MY-KEY_2", true],
    ["\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022", true],
  ])("takes %j as a literal key: %s", (setting, literal) => {
    expect(isLiteralKey(setting)).toBe(literal);
  });

  it("draws a pasted key as dots, a variable's name in clear, and sends the stored key's mask back unchanged", async () => {
    mock.handle("update_model", () => "ok");
    const onClose = vi.fn();
    const mask = "\u2022".repeat(8);
    const model = { provider: "openai", base_url: "https://x.org", api_key_env: mask, ...CONFIG.providers.openai.models[0] };
    render(<ModelConfigDialog open mode="edit" model={model} onUpdated={vi.fn()} onClose={onClose} />);
    const key = document.querySelector("[name=apiKeyEnv]") as HTMLInputElement;
    expect(key.type).toBe("password");
    expect(key.value).toBe(mask);
    fireEvent.change(key, { target: { value: "OPENAI_API_KEY" } });
    expect(key.type).toBe("text");
    fireEvent.change(key, { target: { value: "sk-live-123" } });
    expect(key.type).toBe("password");
    // A key of capitals and digits is a key: a name holds an underscore.
    fireEvent.change(key, { target: { value: "AKIAQ3EGUSAMPLEKEY7Q2Z9W4" } });
    expect(key.type).toBe("password");
    fireEvent.change(key, { target: { value: mask } });
    fireEvent.click(screen.getByTestId("model-submit"));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(mock.argsOf("update_model")[0]).toMatchObject({ apiKeyEnv: mask });
  });

  it("edits with the original API type and reports the update; a failure keeps it open", async () => {
    mock.handle("update_model", () => "ok");
    const onUpdated = vi.fn();
    const onClose = vi.fn();
    const model = { provider: "openai", base_url: "https://x.org", api_key_env: "K", ...CONFIG.providers.openai.models[0] };
    render(<ModelConfigDialog open mode="edit" model={model} onUpdated={onUpdated} onClose={onClose} />);
    expect((document.querySelector("[name=provider]") as HTMLInputElement).disabled).toBe(true);
    fireEvent.change(document.querySelector("[name=apiType]")!, { target: { value: "anthropic-messages" } });
    fireEvent.click(screen.getByTestId("model-submit"));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(mock.argsOf("update_model")[0]).toMatchObject({
      provider: "openai", modelId: "gpt-4o", originalApiType: "openai-completions", apiType: "anthropic-messages",
      contextWindow: 131072, maxTokens: 8192, vision: true,
    });
    expect(onUpdated).toHaveBeenCalledWith({ provider: "openai", id: "gpt-4o", api_type: "anthropic-messages", original_api_type: "openai-completions" });

    mock.fail("update_model", "Provider openai not found");
    onClose.mockClear();
    fireEvent.click(screen.getByTestId("model-submit"));
    await waitFor(() => expect(logs()).toContain("error:Failed to update model"));
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe("model form saved from a second window", () => {
  it("carries the entry it was opened on; a refusal is shown with Reload, which puts the stored entry in the form", async () => {
    const first = { id: "m1", name: "First", api_type: "openai-completions", api_key_env: "K", base_url: "http://x", context_window: 1000, max_tokens: 100, vision: false, reasoning: false };
    let stored = { ...first, name: "Renamed elsewhere" };
    mock.handle("get_models_config", () => ({ providers: { p: { models: [stored] } } }));
    mock.handle("update_model", (a) => {
      const expected = a.expected as Record<string, unknown>;
      if (expected.name !== stored.name)
        throw "Model m1 was changed or deleted since this form was opened (by another window or another program); nothing was saved. Reload it and make the change again.";
      stored = { ...stored, max_tokens: Number(a.maxTokens) };
      return null;
    });
    const onClose = vi.fn();
    render(<ModelConfigDialog open mode="edit" model={{ provider: "p", ...first }} onUpdated={vi.fn()} onClose={onClose} />);
    fireEvent.change(document.querySelector("[name=maxTokens]")!, { target: { value: "999" } });
    fireEvent.click(screen.getByTestId("model-submit"));
    await waitFor(() => expect(screen.getByTestId("model-error").textContent).toContain("since this form was opened"));
    expect(mock.argsOf("update_model")[0].expected).toEqual({ provider: "p", ...first });
    expect(stored.max_tokens).toBe(100);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId("model-reload"));
    await waitFor(() => expect((document.querySelector("[name=name]") as HTMLInputElement).value).toBe("Renamed elsewhere"));
    expect(screen.queryByTestId("model-error")).toBeNull();
    expect(s().modelsConfig?.providers.p.models[0].name).toBe("Renamed elsewhere");
    fireEvent.change(document.querySelector("[name=maxTokens]")!, { target: { value: "999" } });
    fireEvent.click(screen.getByTestId("model-submit"));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(stored).toMatchObject({ name: "Renamed elsewhere", max_tokens: 999 });
    expect(mock.argsOf("update_model")[1]).toMatchObject({ modelName: "Renamed elsewhere", expected: { name: "Renamed elsewhere" } });
  });

  it("Reload of a model another window deleted says it is gone", async () => {
    const first = { id: "m1", name: "First", api_type: "openai-completions", api_key_env: "K", base_url: "http://x" };
    mock.handle("get_models_config", () => ({ providers: {} }));
    mock.fail("update_model", "Model m1 was changed or deleted since this form was opened (by another window or another program); nothing was saved. Reload it and make the change again.");
    render(<ModelConfigDialog open mode="edit" model={{ provider: "p", ...first }} onUpdated={vi.fn()} onClose={vi.fn()} />);
    fireEvent.click(screen.getByTestId("model-submit"));
    await waitFor(() => expect(screen.getByTestId("model-reload")).toBeTruthy());
    fireEvent.click(screen.getByTestId("model-reload"));
    await waitFor(() => expect(screen.getByTestId("model-error").textContent?.trim()).toBe(
      "The model is no longer in the list: another window or program deleted it",
    ));
  });
});

describe("memory dialog", () => {
  beforeEach(() => {
    mock.handle("read_memory", () => "");
    mock.handle("list_memory_files", () => ["memory/2024-06-01.md", "memory/2024-06-02.md"]);
    mock.handle("read_memory_file", (a) => (a.path === "memory/2024-06-02.md" ? "day two" : ""));
    mock.handle("search_memory", () => [{ path: "MEMORY.md", snippet: "line a\nline b", score: 1, from_line: 3, to_line: 4 }]);
    mock.handle("write_memory", () => null);
  });

  it("labels daily files by date", () => {
    expect(memoryFileLabel("memory/2024-06-01.md")).toBe("2024-06-01");
  });

  it("loads on opening, searches with the query as typed and limit 5, previews a file", async () => {
    s().setShowMemoryDialog(true);
    render(<MemoryDialog />);
    await waitFor(() => expect(screen.getByText("2024-06-01")).toBeTruthy());
    expect(screen.getByTestId("memory-text").textContent).toBe("No memory files found");
    const query = screen.getByPlaceholderText("Enter search keywords...");
    const button = screen.getByTestId("memory-search") as HTMLButtonElement;
    fireEvent.change(query, { target: { value: "   " } });
    expect(button.disabled).toBe(true);
    expect(screen.getByText("No results found")).toBeTruthy();
    fireEvent.change(query, { target: { value: " rust " } });
    fireEvent.click(button);
    await waitFor(() => expect(screen.getByTestId("memory-hits").textContent).toContain("L3-L4"));
    expect(mock.argsOf("search_memory")).toEqual([{ query: " rust ", limit: 5 }]);
    fireEvent.click(screen.getByText("2024-06-01"));
    await waitFor(() => expect(mock.argsOf("read_memory_file")).toHaveLength(1));
    expect(screen.queryByTestId("memory-preview")).toBeNull();
    fireEvent.click(screen.getByText("2024-06-02"));
    await waitFor(() => expect(screen.getByTestId("memory-preview").textContent).toBe("day two"));
  });

  it("edits and saves the long-term memory; a failed save keeps the editor", async () => {
    s().setShowMemoryDialog(true);
    render(<MemoryDialog />);
    await waitFor(() => expect(screen.getByText("Edit")).toBeTruthy());
    fireEvent.click(screen.getByText("Edit"));
    fireEvent.change(document.querySelector("textarea.memory-editor")!, { target: { value: "remember this" } });
    mock.fail("write_memory", "disk full");
    fireEvent.click(screen.getByText("Save"));
    await waitFor(() => expect(logs()).toContain("error:Failed to save memory"));
    expect(document.querySelector("textarea")).not.toBeNull();
    mock.handle("write_memory", () => null);
    fireEvent.click(screen.getByText("Save"));
    await waitFor(() => expect(screen.getByTestId("memory-text").textContent).toBe("remember this"));
    expect(mock.argsOf("write_memory").at(-1)).toEqual({ content: "remember this", expected: "" });
    expect(logs()).toContain("info:Memory saved successfully");
  });

  it("saves only over the text it read; a refused save says why, offers a reload and keeps what was typed", async () => {
    let onDisk = "fact one";
    mock.handle("read_memory", () => onDisk);
    mock.handle("write_memory", (a) => {
      if (a.expected !== onDisk) throw "Failed to write MEMORY.md: MEMORY.md was changed since it was opened";
      onDisk = String(a.content);
      return null;
    });
    s().setShowMemoryDialog(true);
    render(<MemoryDialog />);
    await waitFor(() => expect(screen.getByTestId("memory-text").textContent).toBe("fact one"));
    fireEvent.click(screen.getByText("Edit"));
    // The agent appends a fact while the editor is open.
    onDisk = "fact one\n\n---\n\nfact two";
    fireEvent.change(document.querySelector("textarea.memory-editor")!, { target: { value: "fact one, edited" } });
    fireEvent.click(screen.getByText("Save"));
    await waitFor(() => expect(screen.getByTestId("memory-save-error").textContent).toContain("changed since it was opened"));
    expect(onDisk).toContain("fact two");
    expect(logs()).not.toContain("info:Memory saved successfully");
    expect(logs()).toContain("error:Failed to save memory");
    fireEvent.click(screen.getByTestId("memory-reload"));
    await waitFor(() => expect((document.querySelector("textarea.memory-editor") as HTMLTextAreaElement).value).toBe(onDisk));
    expect(screen.getByTestId("memory-refused").textContent).toBe("fact one, edited");
    fireEvent.click(screen.getByText("Save"));
    await waitFor(() => expect(logs()).toContain("info:Memory saved successfully"));
    expect(onDisk).toContain("fact two");
  });

  it("never offers to edit a memory file that could not be read, nor shows an earlier opening's text", async () => {
    mock.handle("read_memory", () => "old text");
    s().setShowMemoryDialog(true);
    const view = render(<MemoryDialog />);
    await waitFor(() => expect(screen.getByTestId("memory-text").textContent).toBe("old text"));
    act(() => s().setShowMemoryDialog(false));
    mock.fail("read_memory", "Failed to read MEMORY.md: stream did not contain valid UTF-8");
    act(() => s().setShowMemoryDialog(true));
    await waitFor(() => expect(screen.getByTestId("memory-load-error").textContent).toContain("valid UTF-8"));
    expect(screen.queryByText("Edit")).toBeNull();
    expect(screen.queryByText("old text")).toBeNull();
    expect(mock.argsOf("write_memory")).toEqual([]);
    view.unmount();
  });
});

describe("log panel", () => {
  it("lists entries with a count, unfolds data as JSON and clears", () => {
    s().addLog("info", "plain");
    s().addLog("error", "with data", "disk full");
    const { rerender } = render(<LogPanel open onClose={vi.fn()} />);
    expect(screen.getByTestId("log-count").textContent).toBe("(2 entries)");
    fireEvent.click(screen.getByText("plain"));
    expect(document.querySelector(".log-data")).toBeNull();
    fireEvent.click(screen.getByText("with data"));
    expect(document.querySelector(".log-data")?.textContent).toBe('"disk full"');
    rerender(<LogPanel open={false} onClose={vi.fn()} />);
    expect(screen.queryByTestId("log-panel")).toBeNull();
    rerender(<LogPanel open onClose={vi.fn()} />);
    expect(document.querySelector(".log-data")).not.toBeNull();
    fireEvent.click(screen.getByTitle("Clear logs"));
    expect(screen.getByText("No logs")).toBeTruthy();
    expect(screen.getByTestId("log-count").textContent).toBe("(0 entries)");
  });

  it("shows a reason given as text on the entry's own line", () => {
    s().addLog("error", "Failed to send message", "API key not found in model config or options");
    s().addLog("error", "with an object", { code: 1 });
    render(<LogPanel open onClose={vi.fn()} />);
    const details = screen.getAllByTestId("log-reason").map((e) => e.textContent);
    expect(details).toEqual(["API key not found in model config or options"]);
  });
});

describe("Feishu settings dialog", () => {
  const channel = { enabled: true, app_id: "cli_1", app_secret: SECRET_MASK, domain: "lark", allowed_senders: ["ou_a"] };
  const status = { connected: false, bot_name: null, bot_open_id: null, error: null };

  async function openDialog() {
    render(<FeishuSettingsDialog />);
    act(() => s().setShowFeishuDialog(true));
    await waitFor(() => expect(screen.getByTestId("feishu-dialog")).toBeTruthy());
  }
  const field = (id: string) => document.getElementById(id) as HTMLInputElement;

  it("splits the allowed senders on commas and blanks", () => {
    expect(splitSenders(" ou_a, ou_b,,ou_c，ou_d  ")).toEqual(["ou_a", "ou_b", "ou_c", "ou_d"]);
    expect(splitSenders("")).toEqual([]);
  });

  it("shows the stored channel with its secret masked and keeps only the mask after a typed secret is sent", async () => {
    mock.handle("get_feishu_config", () => channel);
    mock.handle("get_feishu_status", () => status);
    mock.handle("start_feishu", () => null);
    await openDialog();
    await waitFor(() => expect(field("feishu-app-id").value).toBe("cli_1"));
    expect(field("feishu-app-secret").value).toBe(SECRET_MASK);
    expect(field("feishu-allowed-senders").value).toBe("ou_a");
    fireEvent.change(field("feishu-app-secret"), { target: { value: "typed-secret" } });
    fireEvent.change(field("feishu-allowed-senders"), { target: { value: "ou_a, ou_b" } });
    fireEvent.click(screen.getByTestId("feishu-save"));
    await waitFor(() => expect(s().showFeishuDialog).toBe(false));
    expect(mock.argsOf("start_feishu")).toEqual([
      { enabled: true, appId: "cli_1", appSecret: "typed-secret", domain: "lark", allowedSenders: ["ou_a", "ou_b"] },
    ]);
    const stored = localStorage.getItem("mavo_feishu_config") ?? "";
    expect(stored).not.toContain("typed-secret");
    expect(JSON.parse(stored).appSecret).toBe(SECRET_MASK);
    expect(s().feishuConfig.appSecret).toBe(SECRET_MASK);
    expect(logs()).toContain("info:Feishu connection started (lark)");
  });

  it("stores an unticked save natively with its sender list; a failed store is told in the dialog and changes nothing", async () => {
    mock.handle("get_feishu_config", () => channel);
    mock.handle("get_feishu_status", () => status);
    mock.handle("stop_feishu", () => null);
    const full = "Failed to save settings: IO error: Could not save /h/.tarnel/agent/settings.json: No space left on device (os error 28)";
    mock.fail("start_feishu", full);
    const before = { enabled: true, appId: "cli_0", appSecret: SECRET_MASK, domain: "feishu", allowedSenders: ["ou_0"] };
    localStorage.setItem("mavo_feishu_config", JSON.stringify(before));
    await openDialog();
    await waitFor(() => expect(field("feishu-app-id").value).toBe("cli_1"));
    const shown = s().feishuConfig;
    fireEvent.change(field("feishu-allowed-senders"), { target: { value: "ou_b" } });
    fireEvent.click(field("feishu-enabled"));
    fireEvent.click(screen.getByTestId("feishu-save"));
    await waitFor(() => expect(screen.getByTestId("feishu-save-error").textContent).toBe(`Failed to save the Feishu settings: ${full}`));
    expect(logs()).toContain("error:Failed to save Feishu settings");
    expect(logs()).not.toContain("info:Feishu connection disabled");
    expect(mock.commands()).not.toContain("stop_feishu");
    expect(s().showFeishuDialog).toBe(true);
    // Nothing on the page took the values that were not saved.
    expect(s().feishuConfig).toEqual(shown);
    expect(JSON.parse(localStorage.getItem("mavo_feishu_config") ?? "")).toEqual(before);
    expect(field("feishu-enabled").checked).toBe(false);

    mock.fail("start_feishu", "Feishu is not enabled");
    fireEvent.click(screen.getByTestId("feishu-save"));
    await waitFor(() => expect(s().showFeishuDialog).toBe(false));
    expect(mock.argsOf("start_feishu").at(-1)).toEqual({
      enabled: false,
      appId: "cli_1",
      appSecret: SECRET_MASK,
      domain: "lark",
      allowedSenders: ["ou_b"],
    });
    expect(logs()).toContain("info:Feishu connection disabled");
    expect(mock.commands()).toContain("stop_feishu");
    expect(JSON.parse(localStorage.getItem("mavo_feishu_config") ?? "")).toMatchObject({ enabled: false, allowedSenders: ["ou_b"] });
    expect(s().feishuConfig.enabled).toBe(false);
  });

  it("a typed secret whose save failed stays only in the field; a later save that worked keeps just the mask", async () => {
    mock.handle("get_feishu_config", () => null);
    mock.handle("get_feishu_status", () => status);
    mock.fail("start_feishu", "Failed to save settings: IO error: No space left on device (os error 28)");
    await openDialog();
    fireEvent.click(field("feishu-enabled"));
    fireEvent.change(field("feishu-app-id"), { target: { value: "cli_9" } });
    fireEvent.change(field("feishu-app-secret"), { target: { value: "typed-secret" } });
    fireEvent.click(screen.getByTestId("feishu-save"));
    await waitFor(() => expect(screen.getByTestId("feishu-save-error")).toBeTruthy());
    expect(field("feishu-app-secret").value).toBe("typed-secret");
    expect(s().feishuConfig.appId).toBe("");
    expect(localStorage.getItem("mavo_feishu_config")).toBeNull();
    mock.handle("start_feishu", () => null);
    fireEvent.click(screen.getByTestId("feishu-save"));
    await waitFor(() => expect(s().showFeishuDialog).toBe(false));
    expect(s().feishuConfig).toMatchObject({ appId: "cli_9", appSecret: SECRET_MASK });
    expect(localStorage.getItem("mavo_feishu_config")).not.toContain("typed-secret");
  });

  it("keeps what the user changed when the stored channel is read after it", async () => {
    let answer: (c: typeof channel) => void = () => {};
    mock.handle("get_feishu_config", () => new Promise((resolve) => (answer = resolve)));
    mock.handle("get_feishu_status", () => status);
    await openDialog();
    fireEvent.click(field("feishu-enabled"));
    expect(field("feishu-app-id")).toBeTruthy();
    fireEvent.change(field("feishu-app-id"), { target: { value: "cli_typed" } });
    await act(async () => answer({ ...channel, enabled: false, app_id: "cli_stored" }));
    expect(field("feishu-enabled").checked).toBe(true);
    expect(field("feishu-app-id").value).toBe("cli_typed");
  });

  it("a save that was stored but could not connect says so in the dialog and keeps the saved values", async () => {
    mock.handle("get_feishu_config", () => channel);
    mock.handle("get_feishu_status", () => status);
    mock.fail("start_feishu", "Failed to fetch bot info: Token API returned status 400 Bad Request: {}");
    await openDialog();
    await waitFor(() => expect(field("feishu-app-id").value).toBe("cli_1"));
    fireEvent.change(field("feishu-app-id"), { target: { value: "cli_2" } });
    fireEvent.click(screen.getByTestId("feishu-save"));
    await waitFor(() => expect(logs()).toContain("error:Failed to start Feishu connection"));
    expect(screen.getByTestId("feishu-save-error").textContent).toBe(
      "The settings were saved, but Feishu could not connect: Failed to fetch bot info: Token API returned status 400 Bad Request: {}",
    );
    expect(s().showFeishuDialog).toBe(true);
    expect(logs().some((l) => l.includes("Feishu connection started ("))).toBe(false);
    // Saved: the page keeps what settings.json now holds.
    expect(s().feishuConfig).toMatchObject({ appId: "cli_2", appSecret: SECRET_MASK });
    expect(JSON.parse(localStorage.getItem("mavo_feishu_config") ?? "")).toMatchObject({ appId: "cli_2", appSecret: SECRET_MASK });
  });

});

describe("log panel and the keyboard", () => {
  it("closes on Escape but leaves the focus where it was", () => {
    const onClose = vi.fn();
    render(
      <>
        <textarea data-testid="outside" />
        <LogPanel open onClose={onClose} />
      </>,
    );
    const outside = screen.getByTestId("outside");
    outside.focus();
    fireEvent.keyDown(outside, { key: "Tab" });
    expect(document.activeElement).toBe(outside);
    fireEvent.keyDown(outside, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe("the focus after a dialog", () => {
  function Probe({ onCancel }: { onCancel(): void }) {
    const ref = useModal<HTMLDivElement>(onCancel);
    return (
      <div ref={ref} tabIndex={-1}>
        <input data-testid="probe-field" />
      </div>
    );
  }

  it("goes back to the field it was in, inside a widget's shadow root too", () => {
    const host = document.createElement("div");
    document.body.append(host);
    const field = document.createElement("textarea");
    host.attachShadow({ mode: "open" }).append(field);
    field.focus();
    expect(focusedElement()).toBe(field);
    const { rerender } = render(<Probe onCancel={() => undefined} />);
    expect(document.activeElement).toBe(screen.getByTestId("probe-field"));
    rerender(<></>);
    expect(host.shadowRoot!.activeElement).toBe(field);
    expect(focusedElement()).toBe(field);
    host.remove();
  });
});

describe("log panel reasons", () => {
  it("shows an error's reason on its line, the provider's message when it has one", () => {
    s().addLog("error", "Failed to send message", 'LLM request failed: LLM request failed: API request failed: {"error":{"message":"Incorrect API key provided"}}');
    s().addLog("info", "Message sent to agent", "not shown");
    render(<LogPanel open onClose={vi.fn()} />);
    expect(screen.getAllByTestId("log-reason").map((e) => e.textContent)).toEqual(["Incorrect API key provided"]);
  });
});

describe("Tab as the window's engine reports it", () => {
  it("Shift+Tab named Unidentified (code Tab) wraps from a dialog's first control to its last, and Tab back", () => {
    render(
      <>
        <button data-testid="outside">outside</button>
        <ModalOverlay onCancel={vi.fn()}>
          <input data-testid="first" />
          <button data-testid="last">OK</button>
        </ModalOverlay>
      </>,
    );
    expect(document.activeElement).toBe(screen.getByTestId("first"));
    fireEvent.keyDown(document.activeElement!, { key: "Unidentified", code: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(screen.getByTestId("last"));
    fireEvent.keyDown(document.activeElement!, { key: "Tab", code: "Tab" });
    expect(document.activeElement).toBe(screen.getByTestId("first"));
  });
});

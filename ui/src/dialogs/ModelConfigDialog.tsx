// Adds a custom model to a provider of the registry, or edits one.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { X } from "lucide-react";
import { invoke } from "../native";
import { changedSinceOpened, useAppStore } from "../store/appStore";
import type { SelectorEntry } from "./ModelSelector";
import { failureText } from "../chat/failure";
import "./dialogs.css";
import { ModalOverlay } from "./modal";
import { nativeText } from "../texts/nativeText";
import type { ModelsConfig } from "../store/types";

export const API_TYPES = [
  { value: "openai-completions", label: "OpenAI Completions" },
  { value: "anthropic-messages", label: "Anthropic Messages" },
];

export interface ModelUpdate {
  provider: string;
  id: string;
  api_type: string;
  original_api_type: string;
}

/**
 * Whether the key setting is the key itself rather than an environment
 * variable's name, by the native side's rule: a name is ASCII letters, digits
 * and underscores in any case, starts with a letter and holds an underscore
 * (as DEEPSEEK_API_KEY or relay_api_key do); any other setting that is not
 * blank is the key, and is drawn as a secret.
 */
export function isLiteralKey(setting: string): boolean {
  const trimmed = setting.trim();
  if (trimmed === "") return false;
  return !(/^[A-Za-z][A-Za-z0-9_]*$/.test(trimmed) && trimmed.includes("_"));
}

/** The whole number a field's text begins with, or the fallback for none or 0. */
export function leadingInteger(text: string, fallback: number): number {
  const n = Number.parseInt(text, 10);
  return Number.isNaN(n) || n === 0 ? fallback : n;
}

interface Fields {
  provider: string;
  id: string;
  name: string;
  apiKeyEnv: string;
  baseUrl: string;
  apiType: string;
  context: string;
  maxTokens: string;
  vision: boolean;
  reasoning: boolean;
}

const ADD_FIELDS: Fields = {
  provider: "",
  id: "",
  name: "",
  apiKeyEnv: "",
  baseUrl: "",
  apiType: "openai-completions",
  context: "128000",
  maxTokens: "8192",
  vision: false,
  reasoning: false,
};

function fromModel(m: SelectorEntry): Fields {
  return {
    provider: m.provider,
    id: m.id,
    name: String(m.name ?? ""),
    apiKeyEnv: String(m.api_key_env ?? ""),
    baseUrl: String(m.base_url ?? ""),
    apiType: m.api_type,
    context: String(m.context_window ?? ""),
    maxTokens: String(m.max_tokens ?? ""),
    vision: Boolean(m.vision),
    reasoning: Boolean(m.reasoning),
  };
}

export function ModelConfigDialog({
  open,
  mode,
  model,
  onUpdated,
  onClose,
}: {
  open: boolean;
  mode: "add" | "edit";
  model: SelectorEntry | null;
  onUpdated: (update: ModelUpdate) => void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const [f, setF] = useState<Fields>(ADD_FIELDS);
  const [saving, setSaving] = useState(false);
  // Why the last add or update failed, shown in the dialog until the next try.
  const [error, setError] = useState<string | null>(null);
  // The entry the edit form was opened on (or last read again): its save
  // carries it, and is refused when another window saved the model since.
  const [opened, setOpened] = useState<SelectorEntry | null>(null);
  const [stale, setStale] = useState(false);

  const errorBox = useRef<HTMLDivElement>(null);

  // Opened (or given another model): the form is set in the same render, so
  // an edit never shows the empty add form first, not even for a frame.
  const [shownFor, setShownFor] = useState<{ open: boolean; mode: string; model: SelectorEntry | null } | null>(null);
  if (shownFor === null || shownFor.open !== open || shownFor.mode !== mode || shownFor.model !== model) {
    setShownFor({ open, mode, model });
    if (open && mode === "edit" && model) {
      setF(fromModel(model));
      setOpened(model);
    }
    if (open) {
      setError(null);
      setStale(false);
    }
  }

  // In a short window the form scrolls: a reason given after Enter in a top
  // field would sit out of view below it. The buttons come into view with it,
  // right below.
  useEffect(() => {
    if (error !== null) errorBox.current?.nextElementSibling?.scrollIntoView?.({ block: "nearest" });
  }, [error]);

  if (!open) return null;
  const edit = mode === "edit" && opened !== null;
  const set = <K extends keyof Fields>(key: K, value: Fields[K]) => setF((old) => ({ ...old, [key]: value }));
  const incomplete = f.provider === "" || f.id === "" || f.baseUrl === "" || f.apiKeyEnv === "";

  const save = async (e?: FormEvent) => {
    e?.preventDefault();
    if (incomplete) return;
    setSaving(true);
    setError(null);
    setStale(false);
    const log = useAppStore.getState().addLog;
    const common = {
      modelName: f.name === "" ? f.id : f.name,
      apiKeyEnv: f.apiKeyEnv,
      baseUrl: f.baseUrl,
      apiType: f.apiType,
      contextWindow: leadingInteger(f.context, 128000),
      maxTokens: leadingInteger(f.maxTokens, 4096),
      vision: f.vision,
      reasoning: f.reasoning,
    };
    try {
      if (edit) {
        await invoke("update_model", {
          provider: opened.provider,
          modelId: opened.id,
          originalApiType: opened.api_type,
          ...common,
          expected: opened,
        });
        log("info", `${t("model.updated")}: ${opened.id}`);
        onUpdated({ provider: opened.provider, id: opened.id, api_type: f.apiType, original_api_type: opened.api_type });
      } else {
        await invoke("add_custom_model", { provider: f.provider, modelId: f.id, ...common });
        log("info", `${t("model.added")}: ${f.id} ${t("model.addTo")} ${f.provider}`);
      }
      onClose();
    } catch (err) {
      log("error", edit ? t("model.updateError") : t("model.addError"), err);
      setError(`${edit ? t("model.updateError") : t("model.addError")}: ${nativeText(failureText(err))}`);
      setStale(edit && changedSinceOpened(err));
    } finally {
      setSaving(false);
    }
  };

  // The model as the file holds it now, in place of the form's values.
  const reload = async () => {
    if (!opened) return;
    try {
      const config = await invoke<ModelsConfig>("get_models_config");
      useAppStore.getState().setModelsConfig(config);
      const models = config?.providers?.[opened.provider]?.models ?? [];
      const same = models.filter((m) => m.id === opened.id);
      // Found by its API type, or, when another window changed that, as the one model of its id.
      const fresh = same.find((m) => m.api_type === opened.api_type) ?? (same.length === 1 ? same[0] : undefined);
      setStale(false);
      if (!fresh) return setError(t("model.gone"));
      const entry = { ...fresh, provider: opened.provider };
      setOpened(entry);
      setF(fromModel(entry));
      setError(null);
    } catch (e) {
      setError(`${t("model.updateError")}: ${nativeText(failureText(e))}`);
    }
  };

  const text = (key: keyof Fields, label: string, placeholder: string, disabled = false) => (
    <label className="form-field">
      <span>{label}</span>
      <input
        name={key}
        // A key pasted in place of a variable's name is a secret: drawn as dots,
        // and the page only ever gets the mask of a stored one.
        type={key === "apiKeyEnv" && isLiteralKey(f.apiKeyEnv) ? "password" : "text"}
        autoComplete={key === "apiKeyEnv" ? "off" : undefined}
        value={f[key] as string}
        placeholder={placeholder}
        disabled={disabled}
        onChange={(e) => set(key, e.target.value as never)}
      />
    </label>
  );

  return (
    <ModalOverlay testId="model-config-dialog" onCancel={onClose}>
      <div className="dialog-box model-config">
        <div className="dialog-header">
          <h2>{edit ? t("model.editTitle") : t("model.title")}</h2>
          <button type="button" className="icon-button" aria-label={t("dialog.close")} onClick={onClose}>
            <X size={18} aria-hidden />
          </button>
        </div>
        <form className="dialog-form" onSubmit={(e) => void save(e)}>
          {text("provider", t("model.provider"), "openai, anthropic, custom...", edit)}
          {text("id", t("model.id"), "gpt-4, claude-3-opus...", edit)}
          {text("name", t("model.name"), t("model.namePlaceholder"))}
          {text("baseUrl", t("model.baseUrl"), "https://api.openai.com/v1")}
          {text("apiKeyEnv", t("model.apiKeyEnv"), t("model.apiKeyEnvPlaceholder"))}
          <div className="form-hint">{t("model.apiKeyEnvHint")}</div>
          <label className="form-field">
            <span>{t("model.apiType")}</span>
            <select name="apiType" value={f.apiType} onChange={(e) => set("apiType", e.target.value)}>
              {!API_TYPES.some((a) => a.value === f.apiType) && <option value={f.apiType}>{f.apiType}</option>}
              {API_TYPES.map((a) => (
                <option key={a.value} value={a.value}>
                  {a.label}
                </option>
              ))}
            </select>
          </label>
          <div className="form-row">
            <label className="form-field">
              <span>{t("model.context")}</span>
              <input name="context" type="number" value={f.context} onChange={(e) => set("context", e.target.value)} />
            </label>
            <label className="form-field">
              <span>{t("model.maxTokens")}</span>
              <input name="maxTokens" type="number" value={f.maxTokens} onChange={(e) => set("maxTokens", e.target.value)} />
            </label>
          </div>
          <div className="form-row">
            <label className="form-check">
              <input type="checkbox" name="vision" checked={f.vision} onChange={(e) => set("vision", e.target.checked)} />
              {t("model.vision")}
            </label>
            <label className="form-check">
              <input type="checkbox" name="reasoning" checked={f.reasoning} onChange={(e) => set("reasoning", e.target.checked)} />
              {t("model.reasoning")}
            </label>
          </div>
          {error !== null && (
            <div ref={errorBox} className="form-error" role="alert" data-testid="model-error">
              {error}
              {stale && (
                <button type="button" className="link-button" data-testid="model-reload" onClick={() => void reload()}>
                  {t("model.reload")}
                </button>
              )}
            </div>
          )}
          <div className="dialog-buttons">
            <button type="button" onClick={onClose}>
              {t("dialog.cancel")}
            </button>
            <button type="submit" className="primary" data-testid="model-submit" disabled={saving || incomplete}>
              {saving ? (edit ? t("model.updating") : t("model.adding")) : edit ? t("model.update") : t("model.add")}
            </button>
          </div>
        </form>
      </div>
    </ModalOverlay>
  );
}

// Picks the agent's model from the registry, deletes models and hands one to
// the configuration dialog for editing.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { Check, Pencil, Search, Trash2, X } from "lucide-react";
import { invoke } from "../native";
import { useAppStore } from "../store/appStore";
import type { ModelEntry, ModelsConfig } from "../store/types";
import "./dialogs.css";
import { isComposingKey, ModalOverlay } from "./modal";

export type SelectorEntry = ModelEntry & { provider: string };

export const modelKey = (e: SelectorEntry) => `${e.provider}:${e.id}:${e.api_type}`;

export function selectorEntries(config: ModelsConfig | null, filter: string): SelectorEntry[] {
  if (!config) return [];
  const wanted = filter.toLowerCase();
  const all = Object.entries(config.providers ?? {}).flatMap(([provider, p]) =>
    (p.models ?? []).map((m) => ({ ...m, provider })),
  );
  return all.filter((e) =>
    [e.name ?? "", e.id, e.provider].some((text) => text.toLowerCase().includes(wanted)),
  );
}

/**
 * Whether the model has no usable key: none written, or (as the native side
 * reports in `api_key_missing`) an environment variable name that is not set.
 */
export function keyMissing(entry: ModelEntry): boolean {
  return entry.api_key_missing === true || String(entry.api_key_env ?? "").trim() === "";
}

const thousands = (n: unknown) => Math.round(Number(n ?? 0) / 1000);

export async function reloadModelsConfig(): Promise<void> {
  try {
    useAppStore.getState().setModelsConfig(await invoke<ModelsConfig>("get_models_config"));
  } catch (e) {
    useAppStore.getState().addLog("error", "Failed to load models config", e);
  }
}

export function ModelSelector({ onClose, onEdit }: { onClose: () => void; onEdit: (entry: SelectorEntry) => void }) {
  const { t } = useTranslation();
  const open = useAppStore((s) => s.showModelSelector);
  const config = useAppStore((s) => s.modelsConfig);
  const provider = useAppStore((s) => s.currentProvider);
  const model = useAppStore((s) => s.currentModel);
  const apiType = useAppStore((s) => s.currentApiType);
  const [filter, setFilter] = useState("");
  const [highlight, setHighlight] = useState(0);
  const [pending, setPending] = useState<string | null>(null);
  const filterField = useRef<HTMLInputElement>(null);
  const entries = useMemo(() => selectorEntries(config, filter), [config, filter]);

  useEffect(() => {
    if (!open) return;
    void reloadModelsConfig();
    filterField.current?.focus();
  }, [open]);

  if (!open) return null;

  const select = async (entry: SelectorEntry) => {
    const s = useAppStore.getState();
    if (s.agentStatus.status === "Active") {
      window.alert(t("modelSelector.busyError"));
      return;
    }
    try {
      await invoke("set_model", { provider: entry.provider, modelId: entry.id, apiType: entry.api_type });
      useAppStore.getState().setCurrentModel(entry.provider, entry.id, entry.api_type);
      useAppStore.getState().addLog("info", `Model set to ${entry.provider}:${entry.name ?? entry.id}`);
      onClose();
    } catch (e) {
      window.alert(`${t("modelSelector.setModelError")}: ${String(e)}`);
      useAppStore.getState().addLog("error", t("modelSelector.setModelError"), e);
    }
  };

  const remove = async (entry: SelectorEntry) => {
    try {
      await invoke("delete_model", { provider: entry.provider, modelId: entry.id, apiType: entry.api_type });
      useAppStore.getState().addLog("info", `Model deleted: ${entry.provider}:${entry.name ?? entry.id}`);
      setPending(null);
      await reloadModelsConfig();
    } catch (e) {
      useAppStore.getState().addLog("error", "Failed to delete model", e);
      setPending(null);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    // The input method's keys (its candidate list, Enter, Escape) are its own.
    if (isComposingKey(e.nativeEvent)) return;
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setHighlight(Math.min(highlight + 1, entries.length - 1));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setHighlight(Math.max(highlight - 1, 0));
    } else if (e.key === "Enter") {
      const entry = entries[highlight];
      if (entry) void select(entry);
    } else if (e.key === "Escape") {
      e.preventDefault();
      setPending(null);
      onClose();
    }
  };

  return (
    <ModalOverlay testId="model-selector" onCancel={onClose} closeOnBackdrop>
      <div className="dialog-box model-selector">
        <div className="dialog-header">
          <h2>{t("modelSelector.title")}</h2>
          <button type="button" className="icon-button" aria-label={t("dialog.close")} onClick={onClose}>
            <X size={18} aria-hidden />
          </button>
        </div>
        <div className="dialog-search">
          <Search size={14} aria-hidden />
          <input
            ref={filterField}
            id="model-filter"
            name="model-filter"
            value={filter}
            placeholder={t("modelSelector.filter")}
            onChange={(e) => {
              setFilter(e.target.value);
              setHighlight(0);
            }}
            onKeyDown={onKeyDown}
          />
        </div>
        <div className="dialog-list">
          {entries.length === 0 && <div className="dialog-empty">{t("modelSelector.noModels")}</div>}
          {entries.map((entry, i) => {
            const key = modelKey(entry);
            const current = entry.provider === provider && entry.id === model && entry.api_type === apiType;
            const isPending = pending === key;
            const classes = ["model-row", i === highlight ? "highlighted" : "", current ? "current" : ""].join(" ");
            return (
              <div key={key} className={classes} data-testid="model-row" onClick={() => void select(entry)}>
                <div className="model-row-main">
                  <div className="model-row-title">
                    <strong>{entry.name ?? entry.id}</strong>
                    {Boolean(entry.reasoning) && <span className="badge purple">{t("modelSelector.reasoning")}</span>}
                    {Boolean(entry.vision) && <span className="badge green">{t("modelSelector.vision")}</span>}
                    <span className="badge blue">API:{String(entry.api_type).split("-")[0]}</span>
                    {keyMissing(entry) && (
                      <span className="badge red" data-testid="key-missing" title={t("modelSelector.keyMissingHint", { name: String(entry.api_key_env ?? "") })}>
                        {t("modelSelector.keyMissing")}
                      </span>
                    )}
                  </div>
                  <div className="model-row-info">
                    [{entry.provider}] {t("modelSelector.context")} {thousands(entry.context_window)}K | {t("modelSelector.max")}{" "}
                    {thousands(entry.max_tokens)}K
                  </div>
                </div>
                <div className="model-row-actions" onClick={(e) => e.stopPropagation()}>
                  {isPending ? (
                    <>
                      <button type="button" className="icon-button" title={t("dialog.cancel")} onClick={() => setPending(null)}>
                        <X size={14} aria-hidden />
                      </button>
                      <button type="button" className="icon-button tone-error" title={t("modelSelector.confirmDelete")} onClick={() => void remove(entry)}>
                        <Trash2 size={14} aria-hidden />
                      </button>
                    </>
                  ) : (
                    <>
                      <button type="button" className="icon-button" title={t("modelSelector.edit")} onClick={() => onEdit(entry)}>
                        <Pencil size={14} aria-hidden />
                      </button>
                      <button type="button" className="icon-button" title={t("dialog.delete")} onClick={() => setPending(key)}>
                        <Trash2 size={14} aria-hidden />
                      </button>
                    </>
                  )}
                  {current && pending === null && <Check size={16} className="tone-success" data-testid="current-mark" aria-hidden />}
                </div>
              </div>
            );
          })}
        </div>
        <div className="dialog-footer-hint">{t("modelSelector.hint")}</div>
      </div>
    </ModalOverlay>
  );
}

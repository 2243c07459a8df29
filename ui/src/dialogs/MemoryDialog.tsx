// Searches, reads and edits the agent's memory files.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Brain, Calendar, FileText, Loader2, Pencil, Save, Search, X } from "lucide-react";
import { listMemoryFiles, readMemory, readMemoryFile, searchMemory, writeMemory, type MemoryHit } from "../native";
import { useAppStore } from "../store/appStore";
import "./dialogs.css";
import { ModalOverlay } from "./modal";

export const SEARCH_LIMIT = 5;

export const memoryFileLabel = (path: string) => path.replace("memory/", "").replace(".md", "");

export function MemoryDialog() {
  const { t } = useTranslation();
  const open = useAppStore((s) => s.showMemoryDialog);
  const setOpen = useAppStore((s) => s.setShowMemoryDialog);
  const addLog = useAppStore((s) => s.addLog);
  const [query, setQuery] = useState("");
  const [hits, setHits] = useState<MemoryHit[]>([]);
  const [searching, setSearching] = useState(false);
  const [memory, setMemory] = useState("");
  const [loadingMemory, setLoadingMemory] = useState(false);
  // Why MEMORY.md could not be read: a file that was not read is never edited.
  const [loadError, setLoadError] = useState<string | null>(null);
  // Why the last save failed, shown beside the editor; the text the user
  // typed stays there.
  const [saveError, setSaveError] = useState<string | null>(null);
  // The user's text that a reload took out of the editor, to copy from.
  const [refused, setRefused] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState("");
  const [saving, setSaving] = useState(false);
  const [files, setFiles] = useState<string[]>([]);
  const [loadingFiles, setLoadingFiles] = useState(false);
  const [picked, setPicked] = useState<string | null>(null);
  const [pickedText, setPickedText] = useState("");

  const loadMemory = () => {
    setLoadingMemory(true);
    setMemory("");
    setLoadError(null);
    return readMemory()
      .then(
        (text) => {
          setMemory(text);
          return text;
        },
        (e) => {
          setLoadError(String(e));
          setEditing(false);
          addLog("error", t("memory.loadError"), e);
          return null;
        },
      )
      .finally(() => setLoadingMemory(false));
  };

  useEffect(() => {
    if (!open) return;
    setEditing(false);
    setSaveError(null);
    setRefused(null);
    void loadMemory();
    setLoadingFiles(true);
    listMemoryFiles()
      .then(setFiles, (e) => console.error("Failed to list memory files:", e))
      .finally(() => setLoadingFiles(false));
    // Loaded afresh on every opening only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  if (!open) return null;

  const search = async () => {
    if (query.trim() === "") return;
    setSearching(true);
    try {
      setHits(await searchMemory(query, SEARCH_LIMIT));
    } catch (e) {
      addLog("error", t("memory.loadError"), e);
    } finally {
      setSearching(false);
    }
  };

  const save = async () => {
    setSaving(true);
    setSaveError(null);
    try {
      // Only over the text the editor started from: what the agent, another
      // window or another program wrote since is never undone.
      await writeMemory(draft, memory);
      setMemory(draft);
      setEditing(false);
      setRefused(null);
      addLog("info", t("memory.saved"));
    } catch (e) {
      setSaveError(String(e));
      addLog("error", t("memory.saveError"), e);
    } finally {
      setSaving(false);
    }
  };

  // Reads the file again into the editor; the refused text stays shown
  // beside it to be copied over.
  const reload = async () => {
    const typed = draft;
    const text = await loadMemory();
    if (text === null) return;
    setRefused(typed);
    setSaveError(null);
    setDraft(text);
  };

  const pick = async (file: string) => {
    setPicked(file);
    try {
      setPickedText(await readMemoryFile(file));
    } catch (e) {
      console.error("Failed to read memory file:", e);
      setPickedText("");
    }
  };

  const close = () => setOpen(false);

  return (
    <ModalOverlay testId="memory-dialog" onCancel={close}>
      <div className="dialog-box memory-dialog">
        <div className="dialog-header">
          <Brain size={18} className="tone-accent" aria-hidden />
          <h2>{t("memory.title")}</h2>
          <button type="button" className="icon-button" aria-label={t("dialog.close")} onClick={close}>
            <X size={18} aria-hidden />
          </button>
        </div>
        <div className="dialog-body">
          <section>
            <h4>
              <Search size={14} aria-hidden /> {t("memory.search")}
            </h4>
            <div className="form-row">
              <input
                className="grow"
                value={query}
                placeholder={t("memory.searchPlaceholder")}
                onChange={(e) => setQuery(e.target.value)}
              />
              <button type="button" data-testid="memory-search" disabled={searching || query.trim() === ""} onClick={() => void search()}>
                {searching ? <Loader2 size={14} className="spin" aria-hidden /> : <Search size={14} aria-hidden />}
                {t("memory.searchButton")}
              </button>
            </div>
            {hits.length > 0 && (
              <div data-testid="memory-hits">
                <div className="muted">
                  {t("memory.searchResults")} ({hits.length})
                </div>
                {hits.map((hit, i) => (
                  <div key={i} className="memory-hit">
                    <div className="memory-hit-head">
                      <span className="tone-accent">{hit.path}</span>
                      <span className="muted small">
                        L{hit.from_line}-L{hit.to_line}
                      </span>
                    </div>
                    <div className="pre-wrap">{hit.snippet}</div>
                  </div>
                ))}
              </div>
            )}
            {query !== "" && hits.length === 0 && !searching && <div className="muted">{t("memory.noResults")}</div>}
          </section>
          <section>
            <h4>
              <FileText size={14} aria-hidden /> {t("memory.longTermMemory")}
              {!editing && !loadingMemory && loadError === null && (
                <button
                  type="button"
                  className="link-button"
                  onClick={() => {
                    setEditing(true);
                    setSaveError(null);
                    setDraft(memory);
                  }}
                >
                  <Pencil size={12} aria-hidden /> {t("memory.edit")}
                </button>
              )}
            </h4>
            {loadingMemory ? (
              <Loader2 size={24} className="spin" aria-hidden />
            ) : editing ? (
              <div>
                <textarea rows={10} className="memory-editor" value={draft} onChange={(e) => setDraft(e.target.value)} />
                {saveError !== null && (
                  <div className="form-error" role="alert" data-testid="memory-save-error">
                    {t("memory.saveError")}: {saveError}{" "}
                    <button type="button" className="link-button" data-testid="memory-reload" onClick={() => void reload()}>
                      {t("memory.reload")}
                    </button>
                  </div>
                )}
                {refused !== null && (
                  <div className="memory-box pre-wrap" data-testid="memory-refused">
                    {refused}
                  </div>
                )}
                <div className="dialog-buttons">
                  <button
                    type="button"
                    onClick={() => {
                      setEditing(false);
                      setDraft("");
                    }}
                  >
                    {t("memory.cancel")}
                  </button>
                  <button type="button" className="primary" disabled={saving} onClick={() => void save()}>
                    {saving ? <Loader2 size={14} className="spin" aria-hidden /> : <Save size={14} aria-hidden />} {t("memory.save")}
                  </button>
                </div>
              </div>
            ) : loadError !== null ? (
              <div className="form-error" role="alert" data-testid="memory-load-error">
                {t("memory.loadError")}: {loadError}
              </div>
            ) : (
              <div className="memory-box pre-wrap" data-testid="memory-text">
                {memory === "" ? <span className="muted">{t("memory.noMemory")}</span> : memory}
              </div>
            )}
          </section>
          <section>
            <h4>
              <Calendar size={14} aria-hidden /> {t("memory.recentMemories")}
            </h4>
            {loadingFiles ? (
              <Loader2 size={20} className="spin" aria-hidden />
            ) : files.length > 0 ? (
              <div className="memory-files">
                {files.map((file) => (
                  <button key={file} type="button" className={file === picked ? "chip picked" : "chip"} onClick={() => void pick(file)}>
                    {memoryFileLabel(file)}
                  </button>
                ))}
              </div>
            ) : (
              <div className="muted">{t("memory.noMemory")}</div>
            )}
            {picked !== null && pickedText !== "" && (
              <div className="memory-box pre-wrap" data-testid="memory-preview">
                {pickedText}
              </div>
            )}
          </section>
        </div>
        <div className="dialog-footer">
          <button type="button" onClick={close}>
            {t("memory.close")}
          </button>
        </div>
      </div>
    </ModalOverlay>
  );
}

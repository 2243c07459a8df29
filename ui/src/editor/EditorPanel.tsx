// The Editor tab: a tool bar (open, save, reload, language), one tab per open
// file and the code editor showing the active one. The open files live in the
// store, so they outlast this view; the agent's editor events are heard by
// the App root into the store whichever tab is shown (listenEditorEvents).
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ChevronDown, File, FolderOpen, RefreshCw, Save, X } from "lucide-react";
import { useAppStore, type AppStore } from "../store/appStore";
import { CodeEditor } from "./CodeEditor";
import { chooseLanguage, openByDialog, refreshActive, saveActive } from "./editorActions";
import { EDITOR_LANGUAGES, languageLabel } from "./languages";
import "./editor.css";
import { showBidiControls } from "../format/text";

function LanguageMenu({ current, onChoose }: { current: string; onChoose(value: string): void }) {
  return (
    <div className="editor-language-menu" role="menu" data-testid="editor-language-menu">
      {EDITOR_LANGUAGES.map((l) => (
        <button
          key={l.value}
          type="button"
          role="menuitem"
          className={l.value === current ? "editor-language-item active" : "editor-language-item"}
          data-testid={`editor-language-${l.value}`}
          onClick={() => onChoose(l.value)}
        >
          {l.label}
        </button>
      ))}
    </div>
  );
}

export function EditorPanel({ store = useAppStore }: { store?: AppStore }) {
  const { t } = useTranslation();
  const files = store((s) => s.editorFiles);
  const activePath = store((s) => s.activeEditorFile);
  const theme = store((s) => s.theme);
  const [menuOpen, setMenuOpen] = useState(false);
  const menuArea = useRef<HTMLDivElement>(null);
  const active = files.find((f) => f.path === activePath) ?? null;

  useEffect(() => {
    if (!menuOpen) return;
    const onDown = (e: MouseEvent) => {
      if (menuArea.current && !menuArea.current.contains(e.target as Node)) setMenuOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [menuOpen]);

  const open = () => void openByDialog(store);

  return (
    <div className="editor-panel" data-testid="editor-panel">
      <div className="editor-toolbar">
        <button type="button" className="editor-tool" data-testid="editor-open" onClick={open}>
          <FolderOpen size={14} aria-hidden />
          <span>{t("editor.open")}</span>
        </button>
        <button
          type="button"
          className="editor-tool"
          data-testid="editor-save"
          disabled={!active}
          onClick={() => void saveActive(store)}
        >
          <Save size={14} aria-hidden />
          <span>{active?.saveProblem?.changedOnDisk ? t("editor.overwrite") : t("editor.save")}</span>
        </button>
        <button
          type="button"
          className="editor-tool"
          data-testid="editor-refresh"
          title={t("editor.refreshFromDisk")}
          disabled={!active}
          onClick={() => void refreshActive(store)}
        >
          <RefreshCw size={14} aria-hidden />
          <span>{t("editor.refresh")}</span>
        </button>
        <div className="editor-toolbar-gap" />
        {active && (
          <div className="editor-language" ref={menuArea}>
            <button
              type="button"
              className="editor-tool"
              data-testid="editor-language-button"
              title={t("editor.language")}
              aria-haspopup="menu"
              aria-expanded={menuOpen}
              onClick={() => setMenuOpen((o) => !o)}
            >
              <span>{languageLabel(active.language)}</span>
              <ChevronDown size={14} aria-hidden />
            </button>
            {menuOpen && (
              <LanguageMenu
                current={active.language}
                onChoose={(value) => {
                  chooseLanguage(store, value);
                  setMenuOpen(false);
                }}
              />
            )}
          </div>
        )}
      </div>
      {active?.saveProblem && (
        <div className="editor-save-problem" role="alert" data-testid="editor-save-problem">
          {active.saveProblem.changedOnDisk ? t("editor.changedOnDisk", { name: active.name }) : active.saveProblem.error}
        </div>
      )}
      {files.length > 0 && (
        <div className="editor-filetabs" role="tablist" data-testid="editor-filetabs">
          {files.map((f) => (
            <div
              key={f.path}
              role="tab"
              aria-selected={f.path === activePath}
              title={showBidiControls(f.path)}
              className={f.path === activePath ? "editor-filetab active" : "editor-filetab"}
              data-testid="editor-filetab"
              onClick={() => store.getState().setActiveEditorFile(f.path)}
            >
              {f.isDirty && (
                <span className="editor-dirty" data-testid="editor-dirty">
                  ●
                </span>
              )}
              <span className="editor-filetab-name">{showBidiControls(f.name)}</span>
              <button
                type="button"
                className="editor-filetab-close"
                data-testid="editor-filetab-close"
                title={t("editor.close")}
                aria-label={t("editor.close")}
                onClick={(e) => {
                  e.stopPropagation();
                  store.getState().closeEditorFile(f.path);
                }}
              >
                <X size={12} aria-hidden />
              </button>
            </div>
          ))}
        </div>
      )}
      <div className="editor-area">
        {active ? (
          <CodeEditor
            path={active.path}
            value={active.content}
            language={active.language}
            theme={theme}
            onChange={(text) => store.getState().updateEditorContent(active.path, text)}
          />
        ) : (
          <div className="editor-empty" data-testid="editor-empty">
            <File size={48} className="editor-empty-icon" aria-hidden />
            <div className="editor-empty-title">{t("editor.noFile")}</div>
            <div className="editor-empty-hint">{t("editor.openFileHint")}</div>
            <button type="button" className="editor-empty-open" data-testid="editor-empty-open" onClick={open}>
              {t("editor.openFile")}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

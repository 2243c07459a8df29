// One code editor widget for all open files: it shows the given text in the
// given language and reports the user's edits. Putting a file's text into it
// (another file became active, the file was reloaded) is not an edit.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { LoaderCircle } from "lucide-react";
import { loadMonaco, type MonacoApi } from "./monacoLoader";
import { widgetLanguage } from "./languages";
import { editorPlace } from "./editorPlace";

type Widget = ReturnType<MonacoApi["editor"]["create"]>;

export const EDITOR_OPTIONS = {
  minimap: { enabled: false },
  fontSize: 14,
  lineNumbers: "on",
  wordWrap: "on",
  automaticLayout: true,
  scrollBeyondLastLine: false,
  renderWhitespace: "selection",
  tabSize: 2,
} as const;

export function widgetTheme(theme: string): string {
  return theme === "light" ? "vs" : "vs-dark";
}

export interface CodeEditorProps {
  /** Identifies the shown file; a new one always replaces the widget's text. */
  path: string;
  value: string;
  language: string;
  theme: string;
  onChange(text: string): void;
}

export function CodeEditor({ path, value, language, theme, onChange }: CodeEditorProps) {
  const { t } = useTranslation();
  const host = useRef<HTMLDivElement>(null);
  const [api, setApi] = useState<MonacoApi | null>(null);
  const widget = useRef<Widget | null>(null);
  const applying = useRef(false);
  const shownPath = useRef<string | null>(null);
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;

  useEffect(() => {
    let alive = true;
    loadMonaco().then(
      (m) => {
        if (alive) setApi(m);
      },
      (e) => console.error("Failed to load the code editor:", e),
    );
    return () => {
      alive = false;
    };
  }, []);

  // Create the widget once the code is there; it lives as long as this view.
  useEffect(() => {
    if (!api || !host.current) return;
    // The widget lives in the page's one shadow root for it (see editorPlace).
    const { host: shared, root } = editorPlace();
    const box = document.createElement("div");
    box.className = "code-editor-widget";
    root.append(box);
    host.current.append(shared);
    const editor = api.editor.create(box, {
      ...EDITOR_OPTIONS,
      value,
      language: widgetLanguage(language),
      theme: widgetTheme(theme),
    });
    widget.current = editor;
    shownPath.current = path;
    const sub = editor.onDidChangeModelContent(() => {
      if (!applying.current) onChangeRef.current(editor.getValue());
    });
    return () => {
      sub.dispose();
      editor.getModel()?.dispose();
      editor.dispose();
      box.remove();
      shared.remove();
      widget.current = null;
    };
    // The text, language and theme of later renders are applied by the effects below.
  }, [api]);

  useEffect(() => {
    const editor = widget.current;
    if (!editor) return;
    const switched = shownPath.current !== path;
    shownPath.current = path;
    // An edit comes back here as the same text: leave the widget (and its cursor) alone.
    if (!switched && editor.getValue() === value) return;
    applying.current = true;
    try {
      editor.setValue(value);
    } finally {
      applying.current = false;
    }
  }, [api, path, value]);

  useEffect(() => {
    const model = widget.current?.getModel();
    if (api && model) api.editor.setModelLanguage(model, widgetLanguage(language));
  }, [api, language]);

  useEffect(() => {
    if (api) api.editor.setTheme(widgetTheme(theme));
  }, [api, theme]);

  return (
    <div className="code-editor" data-testid="code-editor">
      {!api && (
        <div className="code-editor-loading" data-testid="code-editor-loading">
          <LoaderCircle size={32} className="spin" aria-hidden />
          <span>{t("editor.loading")}</span>
        </div>
      )}
      <div ref={host} className="code-editor-host" style={api ? undefined : { display: "none" }} />
    </div>
  );
}

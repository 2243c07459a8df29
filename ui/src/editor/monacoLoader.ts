// Loads the code editor widget once, the first time an editor is shown; the
// widget's code (several megabytes) stays out of the page's start-up.
import type * as Monaco from "monaco-editor/editor/editor.api";

export type MonacoApi = typeof Monaco;

let loading: Promise<MonacoApi> | null = null;

export function loadMonaco(): Promise<MonacoApi> {
  if (!loading) {
    loading = import("./monacoSetup").then(
      (m) => m.monaco,
      (e) => {
        // A failed load may be retried when the editor is shown again.
        loading = null;
        throw e;
      },
    );
  }
  return loading;
}

// The code editor widget as the page bundles it: the editor core, its editing
// features, the syntax modes of the editor's languages and the language
// services for JSON, style sheets, HTML and script languages. Loaded on demand
// (see monacoLoader), so none of it is parsed at start-up.
//
// Background workers are separate module scripts under /assets/, started from
// their own address: the page's content security policy allows scripts (and so
// workers) only from the page's origin, which rules out the widget's default of
// starting workers from blob: addresses.
import * as monaco from "monaco-editor/editor/editor.api";
import { setStylePlace } from "monaco-esm/base/browser/domStylesheets.js";
import "./monacoContributions";
import { editorPlace } from "./editorPlace";

// The style sheets the widget keeps for all its editors go into the editors' shadow root, not
// the document's head (see editorPlace).
setStylePlace(() => editorPlace().sheets);

import "monaco-esm/languages/definitions/typescript/register.js";
import "monaco-esm/languages/definitions/javascript/register.js";
import "monaco-esm/languages/definitions/python/register.js";
import "monaco-esm/languages/definitions/rust/register.js";
import "monaco-esm/languages/definitions/go/register.js";
import "monaco-esm/languages/definitions/java/register.js";
import "monaco-esm/languages/definitions/cpp/register.js";
import "monaco-esm/languages/definitions/csharp/register.js";
import "monaco-esm/languages/definitions/ruby/register.js";
import "monaco-esm/languages/definitions/php/register.js";
import "monaco-esm/languages/definitions/swift/register.js";
import "monaco-esm/languages/definitions/kotlin/register.js";
import "monaco-esm/languages/definitions/scala/register.js";
import "monaco-esm/languages/definitions/html/register.js";
import "monaco-esm/languages/definitions/css/register.js";
import "monaco-esm/languages/definitions/scss/register.js";
import "monaco-esm/languages/definitions/less/register.js";
import "monaco-esm/languages/definitions/yaml/register.js";
import "monaco-esm/languages/definitions/markdown/register.js";
import "monaco-esm/languages/definitions/xml/register.js";
import "monaco-esm/languages/definitions/sql/register.js";
import "monaco-esm/languages/definitions/shell/register.js";
import "monaco-esm/languages/definitions/dockerfile/register.js";
import "monaco-esm/languages/definitions/ini/register.js";

import "monaco-esm/languages/features/json/register.js";
import "monaco-esm/languages/features/css/register.js";
import "monaco-esm/languages/features/html/register.js";
import "monaco-esm/languages/features/typescript/register.js";

import EditorWorker from "monaco-esm/editor/editor.worker.js?worker";
import JsonWorker from "monaco-esm/languages/features/json/json.worker.js?worker";
import CssWorker from "monaco-esm/languages/features/css/css.worker.js?worker";
import HtmlWorker from "monaco-esm/languages/features/html/html.worker.js?worker";
import TsWorker from "monaco-esm/languages/features/typescript/ts.worker.js?worker";

/** The worker for a label the widget asks for; a new one per request. */
export function workerForLabel(label: string): Worker {
  switch (label) {
    case "json":
      return new JsonWorker();
    case "css":
    case "scss":
    case "less":
      return new CssWorker();
    case "html":
    case "handlebars":
    case "razor":
      return new HtmlWorker();
    case "typescript":
    case "javascript":
      return new TsWorker();
    default:
      return new EditorWorker();
  }
}

(globalThis as unknown as { MonacoEnvironment: unknown }).MonacoEnvironment = {
  getWorker: (_moduleId: string, label: string) => workerForLabel(label),
};

export { monaco };

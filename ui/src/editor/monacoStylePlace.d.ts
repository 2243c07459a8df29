// The code editor widget's style module as the page's build gives it (build/monacoStylePlace.mjs).
declare module "monaco-esm/base/browser/domStylesheets.js" {
  /** Where the sheets the widget would write into the document's head go instead. */
  export function setStylePlace(place: () => HTMLElement): void;
}

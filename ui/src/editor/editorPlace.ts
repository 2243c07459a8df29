// The one place every code editor widget of the page lives in: a shadow root on a host element
// that is made once and kept for the page's life, put into the Editor tab while an editor is
// shown and taken out with it. The widget writes style sheets of its own as it goes (its colours
// when an editor is made, a rule for each colour or hint it decorates, its lists, menus, sashes
// and ghost text) and takes some out as editors go, at every switch away from the tab. In the
// page's engine a sheet put into or taken out of the document restyles the whole page (seconds
// beside a long conversation); one inside a shadow root only that root's tree. The sheets the
// widget keeps for all its editors are written here too (see build/monacoStylePlace.mjs), which
// is why the root outlives each editor. The page's own rules are given to the root, as the
// page's sheets do not reach into it.

export interface EditorPlace {
  /** The element that carries the shadow root, put where an editor is shown. */
  host: HTMLElement;
  root: ShadowRoot;
  /** Where the widget's shared style sheets go. */
  sheets: HTMLElement;
}

let place: EditorPlace | null = null;

// The rules of the page's own style sheets, for the shadow root; the font faces are left to the
// page, which declares and loads them at its start.
function pageStyle(): string {
  return [...document.styleSheets]
    .filter((sheet) => sheet.ownerNode instanceof HTMLLinkElement)
    .flatMap((sheet) => {
      try {
        return [...sheet.cssRules].map((rule) => rule.cssText);
      } catch {
        return [];
      }
    })
    .filter((rule) => !rule.startsWith("@font-face"))
    .join("\n");
}

export function editorPlace(): EditorPlace {
  if (!place) {
    const host = document.createElement("div");
    host.className = "code-editor-root";
    host.dataset.testid = "code-editor-root";
    const root = host.attachShadow({ mode: "open" });
    const style = document.createElement("style");
    style.textContent = pageStyle();
    const sheets = document.createElement("div");
    sheets.hidden = true;
    root.append(style, sheets);
    place = { host, root, sheets };
  }
  return place;
}

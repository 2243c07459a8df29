// The code editor widget writes the style sheets it keeps for all its editors (its menus' motion,
// its ghost text, the rules of its zones, an editor's colours when it is not in a shadow root)
// into the document's head, and puts some in and takes them out as editors come and go. In the
// page's engine each such sheet of the document restyles the whole page: seconds beside a long
// conversation. The widget's one module that writes them is built here with a place the page
// gives instead of the head (`setStylePlace`, see src/editor/editorPlace.ts): a shadow root,
// whose sheets restyle only its own tree.

// The module, as the widget's package lays it out, and the head as it names it there.
export const STYLE_MODULE = /[\\/]monaco-editor[\\/]esm[\\/]vs[\\/]base[\\/]browser[\\/]domStylesheets\.js$/;
const HEAD = "mainWindow.document.head";

/** The module's code with every use of the head made a use of the place given, when one is. */
export function withStylePlace(code) {
  const uses = code.split(HEAD).length - 1;
  if (uses === 0) return null;
  return (
    code.split(HEAD).join("stylePlace()") +
    "\nlet givenPlace = null;\n" +
    `function stylePlace() { return givenPlace?.() ?? ${HEAD}; }\n` +
    "export function setStylePlace(place) { givenPlace = place; }\n"
  );
}

export function monacoStylePlacePlugin() {
  return {
    name: "tarnel:monaco-style-place",
    transform(code, id) {
      if (!STYLE_MODULE.test(id.split("?")[0])) return null;
      const changed = withStylePlace(code);
      // A new version of the widget that writes its sheets elsewhere must not pass unseen.
      if (changed === null) this.error(`the code editor widget's style module no longer names ${HEAD}`);
      return { code: changed, map: null };
    },
  };
}

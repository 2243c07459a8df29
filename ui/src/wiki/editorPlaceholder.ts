// The block editor's placeholders (the hint shown in an empty line) with no style sheet of their
// own. The editor's own placeholder extension writes a style element for every editor it is
// part of and takes it out again when the editor goes: at every page opened and every switch
// away from the Wiki tab. In the page's engine a sheet put into or taken out of the document
// restyles the whole page, seconds beside a long conversation. The page's style sheet holds the
// rules instead (wiki.css), and the texts are style properties of the editor's area.
import { Plugin, PluginKey } from "prosemirror-state";
import { Decoration, DecorationSet } from "prosemirror-view";

const marksKey = new PluginKey("wiki-placeholder-marks");

/**
 * The editor extension that marks the empty block the cursor stands in, as the editor's own
 * placeholder extension does, for the page's rules to show the placeholder there.
 */
export function placeholderMarks({ editor }: { editor: { isEditable: boolean } }) {
  return {
    key: "wikiPlaceholderMarks",
    prosemirrorPlugins: [
      new Plugin({
        key: marksKey,
        props: {
          decorations: (state) => {
            const { doc, selection } = state;
            // No hint inside a code block: its lines keep their white space ("pre").
            if (!editor.isEditable || !selection.empty || selection.$from.parent.type.whitespace === "pre") return undefined;
            const at = selection.$anchor;
            if (at.parent.content.size !== 0) return undefined;
            const start = at.before();
            return DecorationSet.create(doc, [
              Decoration.node(start, start + at.parent.nodeSize, { "data-is-empty-and-focused": "true" }),
            ]);
          },
        },
      }),
    ],
  };
}

/** The block types with a placeholder of their own; wiki.css has a rule for each. */
export const PLACEHOLDER_TYPES = ["heading", "toggleListItem", "bulletListItem", "numberedListItem", "checkListItem"] as const;

/**
 * The placeholders as style properties for the editor's area (`--wiki-placeholder-default`, and
 * one per block type of PLACEHOLDER_TYPES), each a quoted text that the rules show.
 */
export function placeholderStyle(placeholders: Record<string, string | undefined>): Record<string, string> {
  const style: Record<string, string> = {};
  for (const type of ["default", ...PLACEHOLDER_TYPES]) {
    const text = placeholders[type];
    if (text !== undefined) style[`--wiki-placeholder-${type}`] = JSON.stringify(text);
  }
  return style;
}

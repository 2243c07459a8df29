// The block editor looks a block up by id by walking the document from its
// start, and it does so once for every block it draws: opening a page of n
// blocks cost n walks of n blocks, about 30 s for 14,000 blocks. The editor
// of the Wiki tab answers these look-ups from an index of the current
// document instead, built once per document version.
import { getPmSchema, nodeToBlock, type BlockNoteEditor } from "@blocknote/core";
import type { Node as PmNode } from "prosemirror-model";

type Lookup = (ref: string | { id: string }) => unknown;

/** Replaces the editor's block look-up by one that reads an index of the document; same answers. */
export function indexBlockLookups(editor: BlockNoteEditor<any, any, any>): void {
  const target = editor as unknown as { getBlock: Lookup; __wikiIndexed?: boolean };
  if (target.__wikiIndexed) return;
  target.__wikiIndexed = true;
  let indexed: PmNode | null = null;
  let byId = new Map<string, PmNode>();
  target.getBlock = (ref) => {
    const id = typeof ref === "string" ? ref : ref.id;
    const doc = editor.transact((tr) => tr.doc);
    if (doc !== indexed) {
      byId = new Map();
      // The first block with the id wins, as in the editor's own walk.
      doc.firstChild?.descendants((node) => {
        if (node.type.isInGroup("bnBlock") && typeof node.attrs.id === "string" && !byId.has(node.attrs.id)) byId.set(node.attrs.id, node);
        return true;
      });
      indexed = doc;
    }
    const node = byId.get(id);
    return node ? nodeToBlock(node, getPmSchema(doc)) : undefined;
  };
}

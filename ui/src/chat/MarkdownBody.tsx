// Rendered message text. A finished text is rendered once per content; a text
// that is still streaming is cut into top-level pieces, and only the piece
// that changed (the last one) is rendered again. The cutting itself goes on
// from the pieces already settled, so a frame's cost does not grow with the
// answer's length.
import { memo, useMemo, useRef } from "react";
import { renderMarkdown, StreamingBlockSplitter, type AllowList } from "./markdown";

const Html = memo(function Html({ content, list }: { content: string; list: AllowList }) {
  const html = useMemo(() => renderMarkdown(content, list), [content, list]);
  return <div className="markdown-piece" dangerouslySetInnerHTML={{ __html: html }} />;
});

export const MarkdownBody = memo(function MarkdownBody({
  content,
  list,
  streaming = false,
}: {
  content: string;
  list: AllowList;
  streaming?: boolean;
}) {
  const splitter = useRef<StreamingBlockSplitter | null>(null);
  const pieces = useMemo(() => {
    if (!streaming) {
      splitter.current = null;
      return null;
    }
    splitter.current ??= new StreamingBlockSplitter();
    return splitter.current.renderPieces(content);
  }, [content, streaming]);
  return (
    <div className="markdown-content" data-testid="markdown-body">
      {pieces ? pieces.map((piece, i) => <Html key={i} content={piece} list={list} />) : <Html content={content} list={list} />}
    </div>
  );
});

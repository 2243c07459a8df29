// Rendered message text. A finished text is rendered once per content; a text
// that is still streaming is cut into top-level pieces, and only the piece
// that changed (the last one) is rendered again.
import { memo, useMemo } from "react";
import { renderMarkdown, splitMarkdownBlocks, type AllowList } from "./markdown";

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
  const pieces = useMemo(() => (streaming ? splitMarkdownBlocks(content) : null), [content, streaming]);
  return (
    <div className="markdown-content" data-testid="markdown-body">
      {pieces ? pieces.map((piece, i) => <Html key={i} content={piece} list={list} />) : <Html content={content} list={list} />}
    </div>
  );
});

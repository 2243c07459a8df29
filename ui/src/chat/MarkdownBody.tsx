// Rendered message text. A finished text is rendered once per content; a text
// that is still streaming is cut into top-level pieces, and only the piece
// that changed (the last one) is rendered again, its plain start once. The
// cutting itself goes on from the pieces already settled, so a frame's cost
// does not grow with the answer's length. When the answer ends, its HTML is
// assembled from the pieces already rendered whenever that gives exactly the
// whole text's render.
import { memo, useMemo, useRef } from "react";
import { renderMarkdown, StreamingRender, type AllowList } from "./markdown";

const Html = memo(function Html({ html }: { html: string }) {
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
  // Kept from the streaming frames to the finished text, and for a text that was never streamed, absent.
  const stream = useRef<{ list: AllowList; render: StreamingRender } | null>(null);
  const pieces = useMemo(() => {
    if (stream.current && stream.current.list !== list) stream.current = null;
    if (!streaming) {
      const html = stream.current ? stream.current.render.whole(content) : renderMarkdown(content, list);
      stream.current = null;
      return [html];
    }
    stream.current ??= { list, render: new StreamingRender(list) };
    return stream.current.render.pieces(content);
  }, [content, streaming, list]);
  return (
    <div className="markdown-content" data-testid="markdown-body">
      {/* The finished text takes the place of the first piece: an answer of one
          piece whose HTML did not change keeps its page elements as they are. */}
      {pieces.map((html, i) => (
        <Html key={i} html={html} />
      ))}
    </div>
  );
});

// The editor's image block: the picture (or a placeholder) and a caption box
// under it. It takes the place of the editor's own image block, whose upload
// and resize controls have no meaning for a page's assets folder.
import { defaultProps } from "@blocknote/core";
import { createReactBlockSpec } from "@blocknote/react";
import { translate } from "../texts/i18n";

export interface WikiImageProps {
  textAlignment: string;
  url: string;
  name: string;
  caption: string;
  previewWidth?: number;
}

/** The figure as the editor shows it; `onCaption` gets every change of the caption box. */
export function WikiImageView({ props, onCaption }: { props: WikiImageProps; onCaption: (caption: string) => void }) {
  const src = props.url || props.name;
  const width = typeof props.previewWidth === "number" ? { width: `${props.previewWidth}px`, maxWidth: "100%" } : undefined;
  return (
    <figure className={`wiki-image-block wiki-image-align-${props.textAlignment}`} contentEditable={false}>
      {src ? (
        <img src={src} alt={props.caption} draggable={false} style={width} />
      ) : (
        <div className="wiki-image-placeholder">{translate("wiki.insert.image")}</div>
      )}
      <input
        className="wiki-image-caption"
        placeholder={translate("wiki.image.caption")}
        spellCheck={false}
        value={props.caption}
        onChange={(e) => onCaption(e.target.value)}
        // The keys are the box's, not the editor's (Backspace would delete the block).
        onKeyDown={(e) => e.stopPropagation()}
      />
    </figure>
  );
}

export const WikiImage = createReactBlockSpec(
  {
    type: "image",
    propSchema: {
      textAlignment: defaultProps.textAlignment,
      backgroundColor: defaultProps.backgroundColor,
      name: { default: "" },
      url: { default: "" },
      caption: { default: "" },
      showPreview: { default: true },
      previewWidth: { default: undefined, type: "number" },
    },
    content: "none",
  },
  {
    render: ({ block, editor }) => (
      <WikiImageView props={block.props as WikiImageProps} onCaption={(caption) => editor.updateBlock(block, { props: { caption } })} />
    ),
    toExternalHTML: ({ block }) => {
      const src = block.props.url || block.props.name;
      return (
        <figure>
          {src && <img src={src} alt={block.props.caption} />}
          {block.props.caption && <figcaption>{block.props.caption}</figcaption>}
        </figure>
      );
    },
  },
);

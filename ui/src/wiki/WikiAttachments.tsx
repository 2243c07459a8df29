// The open page's attachments: each file of its assets folder, whether the
// page mentions it, and its size; referencing, renaming and deleting them.
import { useTranslation } from "react-i18next";
import { deleteAttachment, deleteUnusedAttachments, pickImageFile, referenceAttachment, renameAttachment } from "./media";
import { useWikiStore } from "./wikiStore";
import "./media.css";
import { showBidiControls } from "../format/text";

export function WikiAttachments({ editing = false }: { editing?: boolean }) {
  const { t } = useTranslation();
  const attachments = useWikiStore((s) => s.attachments);
  const refresh = useWikiStore((s) => s.refreshAttachments);
  const anyUnused = attachments.some((a) => !a.referenced);
  return (
    <section className="wiki-attachments" data-testid="wiki-attachments">
      <div className="wiki-side-head">
        <span className="wiki-grow">{t("wiki.attachments")}</span>
        {anyUnused && (
          <button
            type="button"
            className="wiki-small-button wiki-warn"
            data-testid="wiki-attachments-delete-unused"
            onClick={() => void deleteUnusedAttachments()}
          >
            {t("wiki.deleteUnused")}
          </button>
        )}
        {editing && (
          <button type="button" className="wiki-small-button" data-testid="wiki-attachments-add" onClick={() => void pickImageFile()}>
            {t("wiki.addAttachment")}
          </button>
        )}
        <button type="button" className="wiki-small-button" data-testid="wiki-attachments-refresh" onClick={() => void refresh()}>
          {t("wiki.refresh")}
        </button>
      </div>
      {attachments.length === 0 ? (
        <div className="wiki-side-hint">{t("wiki.noAttachments")}</div>
      ) : (
        attachments.map((a) => (
          <div key={a.relative_path} className="wiki-attachment-row" data-testid="wiki-attachment">
            <span className={`wiki-dot ${a.referenced ? "ok" : "unused"}`} />
            <span className="wiki-ellipsis wiki-grow" title={showBidiControls(a.relative_path)}>
              {showBidiControls(a.name)}
            </span>
            <span className="wiki-side-sub">{Math.ceil(a.size_bytes / 1024)} KB</span>
            {editing && (
              <button
                type="button"
                className="wiki-small-button"
                data-testid="wiki-attachment-reference"
                onClick={() => void referenceAttachment(a)}
              >
                {t("wiki.referenceAttachment")}
              </button>
            )}
            <button type="button" className="wiki-small-button" data-testid="wiki-attachment-rename" onClick={() => void renameAttachment(a)}>
              {t("wiki.rename")}
            </button>
            <button
              type="button"
              className="wiki-small-button"
              data-testid="wiki-attachment-delete"
              disabled={a.referenced}
              onClick={() => void deleteAttachment(a)}
            >
              {t("wiki.delete")}
            </button>
          </div>
        ))
      )}
    </section>
  );
}

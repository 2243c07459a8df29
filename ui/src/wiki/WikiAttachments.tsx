// The open page's attachments: each file of its assets folder, whether the
// page mentions it, and its size.
import { useTranslation } from "react-i18next";
import { useWikiStore } from "./wikiStore";

export function WikiAttachments() {
  const { t } = useTranslation();
  const attachments = useWikiStore((s) => s.attachments);
  const refresh = useWikiStore((s) => s.refreshAttachments);
  return (
    <section className="wiki-attachments" data-testid="wiki-attachments">
      <div className="wiki-side-head">
        <span className="wiki-grow">{t("wiki.attachments")}</span>
        <button type="button" className="wiki-small-button" onClick={() => void refresh()}>
          {t("wiki.refresh")}
        </button>
      </div>
      {attachments.length === 0 ? (
        <div className="wiki-side-hint">{t("wiki.noAttachments")}</div>
      ) : (
        attachments.map((a) => (
          <div key={a.relative_path} className="wiki-attachment-row" data-testid="wiki-attachment">
            <span className={`wiki-dot ${a.referenced ? "ok" : "unused"}`} />
            <span className="wiki-ellipsis" title={a.relative_path}>
              {a.name}
            </span>
            <span className="wiki-side-sub">{Math.ceil(a.size_bytes / 1024)} KB</span>
          </div>
        ))
      )}
    </section>
  );
}

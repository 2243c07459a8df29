// The block inspector of the Wiki tab's right sidebar: the selected block's
// record, its properties and metadata, and the property form.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { wikiClient, type WikiBlock } from "../native/wiki";
import { useWikiStore } from "./wikiStore";

export function WikiBlockProperties() {
  const { t } = useTranslation();
  const selected = useWikiStore((s) => s.selectedBlock);
  const openPage = useWikiStore((s) => s.openPage);
  const [block, setBlock] = useState<WikiBlock | null>(null);
  const [key, setKey] = useState("");
  const [value, setValue] = useState("");

  useEffect(() => {
    setBlock(null);
    if (!selected) return;
    let live = true;
    wikiClient
      .getBlock(selected, false)
      .then((b) => live && setBlock(b))
      .catch(() => live && setBlock(null));
    return () => {
      live = false;
    };
  }, [selected, openPage]);

  const saveProperty = async () => {
    const store = useWikiStore.getState();
    if (!selected || !key.trim()) return;
    if (store.dirty) {
      store.setError(t("wiki.errors.saveBeforeProperties"));
      return;
    }
    try {
      await wikiClient.setProperty(selected, key.trim(), value.trim() || undefined);
    } catch {
      return;
    }
    if (store.openPage) {
      await store.openPageNow(store.openPage);
      useWikiStore.setState({ selectedBlock: selected });
    }
    setBlock(await wikiClient.getBlock(selected, false).catch(() => null));
    setKey("");
    setValue("");
  };

  const meta = block?.meta as { verification?: string; source?: string; confidence?: number | null } | null | undefined;
  return (
    <section className="wiki-inspector" data-testid="wiki-inspector">
      <div className="wiki-caption">{t("wiki.properties")}</div>
      {block ? (
        <div className="wiki-inspector-rows">
          <div>
            <span>id</span>
            <button type="button" className="wiki-link-button" onClick={() => useWikiStore.getState().focusBlock(block.id)}>
              {block.id}
            </button>
          </div>
          <div>
            <span>{t("wiki.kind")}</span>
            <span>{block.kind}</span>
          </div>
          <div>
            <span>{t("wiki.line")}</span>
            <span>{block.src_line ?? "-"}</span>
          </div>
          <div>
            <span>{t("wiki.refs")}</span>
            <span>{block.refs?.length ?? 0}</span>
          </div>
          {block.properties && block.properties.length > 0 ? (
            <>
              <div className="wiki-caption">{t("wiki.customProperties")}</div>
              {block.properties.map(([k, v], i) => (
                <div key={`${k}-${i}`} data-testid="wiki-inspector-property">
                  <span className="wiki-muted">{k}</span>
                  <span className="wiki-ellipsis">{v}</span>
                </div>
              ))}
            </>
          ) : (
            <div className="wiki-muted">{t("wiki.noCustomProperties")}</div>
          )}
          {meta && (
            <>
              <div>
                <span>{t("wiki.verificationLabel")}</span>
                <span>{meta.verification}</span>
              </div>
              <div>
                <span>{t("wiki.sourceLabel")}</span>
                <span>{meta.source}</span>
              </div>
              {typeof meta.confidence === "number" && (
                <div>
                  <span>{t("wiki.confidence")}</span>
                  <span>{Math.round(meta.confidence * 100)}%</span>
                </div>
              )}
            </>
          )}
        </div>
      ) : (
        <div className="wiki-muted">{t("wiki.clickBlockToInspect")}</div>
      )}
      <div className="wiki-property-form">
        <input
          data-testid="wiki-property-key"
          placeholder={t("wiki.propertyKey")}
          value={key}
          disabled={!selected}
          onChange={(e) => setKey(e.target.value)}
        />
        <input
          data-testid="wiki-property-value"
          placeholder={t("wiki.propertyValueEmptyDeletes")}
          value={value}
          disabled={!selected}
          onChange={(e) => setValue(e.target.value)}
        />
        <button type="button" data-testid="wiki-save-property" disabled={!selected || !key.trim()} onClick={() => void saveProperty()}>
          {t("wiki.saveProperty")}
        </button>
      </div>
    </section>
  );
}

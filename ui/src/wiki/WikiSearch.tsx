// The search row in the wiki panel's header and its drop-down results.
import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { FileText, Search, X } from "lucide-react";
import { isComposingKey } from "../dialogs/modal";
import { SEARCH_MAX, contextLine, nextLimit, snippet } from "./search";
import { initialSearchState, useSearchStore } from "./searchStore";
import { showBidiControls } from "../format/text";

export function WikiSearch() {
  const { t } = useTranslation();
  const s = useSearchStore();

  // The search starts empty each time the panel is created.
  useEffect(() => {
    useSearchStore.setState({ ...initialSearchState });
  }, []);

  const count = s.pages.length + s.blocks.length;
  return (
    <div className="wiki-search">
      <div className="wiki-search-row">
        <label className="wiki-search-box">
          <Search size={13} aria-hidden />
          <input
            data-testid="wiki-search-input"
            value={s.query}
            placeholder={t("wiki.searchBlocks")}
            onChange={(e) => s.setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !isComposingKey(e.nativeEvent)) void s.run();
            }}
          />
        </label>
        <button type="button" data-testid="wiki-search-button" onClick={() => void s.run()}>
          {t("wiki.search")}
        </button>
        <button
          type="button"
          data-testid="wiki-clear-search-button"
          title={t("wiki.clearSearchFilters")}
          onClick={() => s.clear()}
        >
          {t("wiki.clear")}
        </button>
      </div>
      {count > 0 && (
        <div className="wiki-search-results" data-testid="wiki-search-results">
          <div className="wiki-search-head">
            <span>{t("wiki.resultsCount", { count })}</span>
            <button
              type="button"
              className="wiki-icon-button"
              title={t("wiki.closeSearchResults")}
              onClick={() => useSearchStore.setState({ pages: [], blocks: [], more: false })}
            >
              <X size={13} aria-hidden />
            </button>
          </div>
          {s.pages.length > 0 && (
            <section>
              <div className="wiki-caption">{t("wiki.pages")}</div>
              {s.pages.map((p) => (
                <button
                  key={p.id}
                  type="button"
                  className="wiki-search-hit"
                  data-testid="wiki-search-page-result"
                  onClick={() => void s.openPage(p.id)}
                >
                  <div className="wiki-search-line">
                    <FileText size={12} aria-hidden />
                    <span className="wiki-search-title">{showBidiControls(p.title || p.id)}</span>
                    <span className="wiki-search-kind">{p.kind ?? "page"}</span>
                  </div>
                  <div className="wiki-search-sub">{showBidiControls(p.id)}</div>
                </button>
              ))}
            </section>
          )}
          {s.blocks.length > 0 && (
            <section>
              <div className="wiki-caption">{t("wiki.blocks")}</div>
              {s.blocks.map((h) => {
                const ctx = contextLine(h, t);
                return (
                  <button
                    key={h.block.id}
                    type="button"
                    className="wiki-search-hit"
                    data-testid="wiki-search-block-result"
                    onClick={() => void s.openHit(h)}
                  >
                    <div className="wiki-search-line">
                      <span className="wiki-search-title">{showBidiControls(h.page_title || h.block.page_id)}</span>
                      <span className={`wiki-badge${h.review_risk ? " risk" : ""}`}>{h.verification}</span>
                      <span className="wiki-badge bordered">{h.block.kind}</span>
                      <span className="wiki-search-kind">{h.page_kind ?? "page"}</span>
                    </div>
                    <div className="wiki-search-sub">
                      {showBidiControls(h.block.page_id)} / {h.block.id}
                      {ctx ? ` / ${showBidiControls(ctx)}` : ""}
                    </div>
                    {h.highlights && h.highlights.length > 0 && (
                      <div className="wiki-search-highlight">{showBidiControls(h.highlights[0])}</div>
                    )}
                    <div className="wiki-search-snippet">{showBidiControls(snippet(h.block.content, s.query))}</div>
                  </button>
                );
              })}
            </section>
          )}
          {s.more && (
            <button
              type="button"
              className="wiki-search-more"
              data-testid="wiki-search-load-more"
              disabled={s.limit >= SEARCH_MAX}
              onClick={() => void s.loadMore()}
            >
              {t("wiki.loadMoreResults", {
                value: s.limit >= SEARCH_MAX ? t("wiki.maxResults") : t("wiki.nextResults", { count: nextLimit(s.limit) }),
              })}
            </button>
          )}
        </div>
      )}
    </div>
  );
}

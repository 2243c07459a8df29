// The Wiki tab: header with the wiki root and statistics, the error and
// notice banners, the page list by group, and the reading view.
import { useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { BookOpen, CalendarDays, ChevronRight, ClipboardCheck, FilePlus, FileText, FileUp, Network, PanelLeftClose, PanelLeftOpen, PenLine, Loader2, RefreshCw, ScrollText } from "lucide-react";
import { useAppStore } from "../store/appStore";
import { wikiClient, type WikiPage } from "../native/wiki";
import { OTHER_PAGE_GROUP, PAGE_GROUPS, buildPageTree, pageGroupOf, displayAddress, resolveLinkTarget, shownTitle, type TreeFolder } from "./markup";
import { appendTextInPieces, cancelFrame, nextFrame, renderWikiPageSteps } from "./render";
import { useWikiStore, type WikiViewTab } from "./wikiStore";
// The block editor is loaded when the Wiki tab is first shown; its style
// sheets stay here, in the page's main sheet and in their old order.
import "@blocknote/core/fonts/inter.css";
import "@blocknote/mantine/style.css";
import { lazyModule, lazyView } from "../app/lazyModule";
import { WikiDialogView } from "./WikiDialog";
import { WikiBlockProperties } from "./WikiBlockProperties";
import { WikiSearch } from "./WikiSearch";
import { WikiGraphView } from "./WikiGraphView";
import { WikiSidebar } from "./WikiSidebar";
import { WikiAttachments } from "./WikiAttachments";
import { WikiWorkflows } from "./WikiWorkflows";
import { useWorkflowStore } from "./workflowStore";
import { useGraphStore } from "./graphStore";
import { WikiReview } from "./WikiReview";
import { importFile } from "./media";
import { useReviewStore } from "./reviewStore";
import "katex/dist/katex.min.css";
import "./wiki.css";
import { showBidiControls } from "../format/text";

export const wikiEditorModule = lazyModule(() => import("./WikiEditor"));
const WikiBlockEditor = lazyView(wikiEditorModule, (m) => m.WikiBlockEditor);

const VIEW_TABS: { key: WikiViewTab; icon: typeof BookOpen }[] = [
  { key: "editor", icon: PenLine },
  { key: "read", icon: BookOpen },
  { key: "graph", icon: Network },
  { key: "review", icon: ClipboardCheck },
];

function PageTree({ folder, depth }: { folder: TreeFolder<WikiPage>; depth: number }) {
  const expanded = useWikiStore((s) => s.expandedFolders);
  const openPage = useWikiStore((s) => s.openPage);
  const toggleFolder = useWikiStore((s) => s.toggleFolder);
  const guardedOpen = useWikiStore((s) => s.guardedOpen);
  return (
    <>
      {folder.folders.map((f) => {
        const open = expanded.includes(f.path);
        return (
          <div key={f.path}>
            <button
              type="button"
              className="wiki-tree-row wiki-tree-folder"
              style={{ paddingLeft: 6 + 12 * depth }}
              onClick={() => toggleFolder(f.path)}
              data-testid={`wiki-folder-${f.path}`}
            >
              <ChevronRight size={12} aria-hidden style={{ transform: open ? "rotate(90deg)" : undefined }} />
              <span>{showBidiControls(f.name)}</span>
            </button>
            {open && <PageTree folder={f} depth={depth + 1} />}
          </div>
        );
      })}
      {folder.pages.map((p) => (
        <button
          key={p.id}
          type="button"
          className={`wiki-tree-row wiki-tree-page${p.id === openPage ? " active" : ""}`}
          style={{ paddingLeft: 22 + 12 * depth }}
          title={showBidiControls(p.id)}
          data-testid={`wiki-page-${p.id}`}
          onClick={() => void guardedOpen(p.id)}
        >
          <FileText size={12} aria-hidden />
          <span className="wiki-tree-title">{shownTitle(p)}</span>
        </button>
      ))}
    </>
  );
}

/** How far a running scan or re-index is, while one runs. */
function IndexProgressBanner() {
  const { t } = useTranslation();
  const progress = useWikiStore((s) => s.progress);
  if (!progress?.running) return null;
  // No total yet: the pages are still being looked for.
  const counting = progress.total === 0;
  const key = counting ? "wiki.indexCounting" : progress.phase === "reindex" ? "wiki.reindexProgress" : "wiki.indexProgress";
  return (
    <div className="wiki-banner wiki-banner-notice" data-testid="wiki-index-progress" role="status">
      <Loader2 size={13} className="spin" aria-hidden />
      <span>{t(key, { done: progress.done, total: progress.total })}</span>
      {counting ? <progress /> : <progress max={progress.total} value={progress.done} />}
    </div>
  );
}

/** Where a hidden note about unanchored pages is remembered, per wiki root. */
const UNANCHORED_HIDDEN_KEY = "tarnel.wiki.unanchoredNoteHidden";

function hiddenAt(root: string | null): number | null {
  try {
    const all = JSON.parse(localStorage.getItem(UNANCHORED_HIDDEN_KEY) ?? "{}") as Record<string, number>;
    return typeof all[root ?? ""] === "number" ? all[root ?? ""] : null;
  } catch {
    return null;
  }
}

function rememberHidden(root: string | null, count: number) {
  try {
    const all = JSON.parse(localStorage.getItem(UNANCHORED_HIDDEN_KEY) ?? "{}") as Record<string, number>;
    all[root ?? ""] = count;
    localStorage.setItem(UNANCHORED_HIDDEN_KEY, JSON.stringify(all));
  } catch {
    // storage unavailable: hidden for this showing only
  }
}

/**
 * One explanation of pages without anchors, with the action that adds them,
 * instead of a mark on every page. It sits at the foot of the page list, out
 * of the way of the header and the reading view, shows only once the index
 * is complete, and stays hidden once hidden until more such pages appear.
 */
function UnanchoredNote() {
  const { t } = useTranslation();
  const stats = useWikiStore((s) => s.stats);
  const root = useWikiStore((s) => s.root);
  const busy = useWikiStore((s) => s.busy);
  const progress = useWikiStore((s) => s.progress);
  const [, setHiddenTick] = useState(0);
  const count = stats?.unanchored_pages ?? 0;
  const hidden = hiddenAt(root);
  if (count === 0 || progress?.running || (hidden !== null && count <= hidden)) return null;
  const add = async () => {
    const store = useWikiStore.getState();
    if (!store.health) await store.refreshHealth();
    await useWikiStore.getState().fixAnchors();
  };
  return (
    <div className="wiki-unanchored-note" data-testid="wiki-unanchored-note">
      <p>{t("wiki.unanchoredExplained", { count })}</p>
      <div className="wiki-unanchored-actions">
        <button type="button" data-testid="wiki-unanchored-add" disabled={busy} onClick={() => void add()}>
          {t("wiki.addAnchors")}
        </button>
        <button
          type="button"
          data-testid="wiki-unanchored-hide"
          onClick={() => {
            rememberHidden(root, count);
            setHiddenTick((n) => n + 1);
          }}
        >
          {t("wiki.hideNote")}
        </button>
      </div>
    </div>
  );
}

function PageList() {
  const { t, i18n } = useTranslation();
  const pages = useWikiStore((s) => s.pages);
  const shown = useWikiStore((s) => s.pageListShown);
  const busy = useWikiStore((s) => s.busy);
  const openPage = useWikiStore((s) => s.openPage);
  const setShown = useWikiStore((s) => s.setPageListShown);
  const refresh = useWikiStore((s) => s.refreshPageList);
  const guardedOpen = useWikiStore((s) => s.guardedOpen);
  const groups = useMemo(
    () =>
      // Every page is listed: those of no standard folder in a last group.
      [...PAGE_GROUPS, OTHER_PAGE_GROUP]
        .map((g) => ({
          ...g,
          tree: buildPageTree(
            pages.filter((p) => pageGroupOf(p) === g.key),
            g.root,
            i18n.language,
          ),
        }))
        .filter((g) => g.key !== OTHER_PAGE_GROUP.key || g.tree.pages.length > 0 || g.tree.folders.length > 0),
    [pages, i18n.language],
  );
  return (
    <aside className={`wiki-sidebar${shown ? "" : " collapsed"}`} data-testid="wiki-page-list">
      <div className="wiki-sidebar-top">
        {shown && <span className="wiki-caption">{t("wiki.pages")}</span>}
        {shown && (
          <button
            type="button"
            className="wiki-icon-button"
            data-testid="wiki-page-tree-refresh-button"
            title={t("wiki.refreshPageTree")}
            disabled={busy}
            onClick={() => void refresh()}
          >
            <RefreshCw size={13} className={busy ? "spin" : undefined} aria-hidden />
          </button>
        )}
        <button
          type="button"
          className="wiki-icon-button"
          data-testid="wiki-page-tree-toggle"
          title={shown ? t("wiki.collapsePageTree") : t("wiki.expandPageTree")}
          onClick={() => setShown(!shown)}
        >
          {shown ? <PanelLeftClose size={13} aria-hidden /> : <PanelLeftOpen size={13} aria-hidden />}
        </button>
      </div>
      {shown && (
        <div className="wiki-create-buttons">
          <button
            type="button"
            className="wiki-create-page"
            data-testid="wiki-create-page-button"
            disabled={busy}
            onClick={() => void useWikiStore.getState().createPage()}
          >
            <FilePlus size={13} aria-hidden /> {t("wiki.createPage")}
          </button>
          <button
            type="button"
            data-testid="wiki-daily-note-button"
            disabled={busy}
            onClick={() => void useWikiStore.getState().dailyNote()}
          >
            <CalendarDays size={13} aria-hidden /> {t("wiki.dailyNote")}
          </button>
          <button type="button" data-testid="wiki-import-file-button" disabled={busy} onClick={() => void importFile()}>
            <FileUp size={13} aria-hidden /> {t("wiki.importFile")}
          </button>
        </div>
      )}
      {shown && <WikiWorkflows />}
      {shown ? (
        <div className="wiki-groups">
          {groups.map((g) => (
            <section key={g.key} data-testid={`wiki-page-group-${g.key}`} className="wiki-group">
              <div className="wiki-caption">{t(g.label)}</div>
              <PageTree folder={g.tree} depth={0} />
            </section>
          ))}
          <UnanchoredNote />
        </div>
      ) : (
        <div className="wiki-collapsed-pages">
          {pages.slice(0, 12).map((p) => (
            <button
              key={p.id}
              type="button"
              className={`wiki-icon-button${p.id === openPage ? " active" : ""}`}
              title={showBidiControls(p.title || p.id)}
              onClick={() => {
                setShown(true);
                void guardedOpen(p.id);
              }}
            >
              <FileText size={14} aria-hidden />
            </button>
          ))}
        </div>
      )}
    </aside>
  );
}

/** A relative link's target as a path from the wiki root, seen from the open page's folder. */
export function resolveRelative(pageId: string | null, href: string): string {
  if (href.startsWith("/")) return href;
  const parts = (pageId ?? "").split("/");
  parts.pop();
  for (const seg of href.split("/")) {
    if (seg === "..") parts.pop();
    else if (seg !== "." && seg !== "") parts.push(seg);
  }
  return parts.join("/");
}

function ReadingView() {
  const { t } = useTranslation();
  const text = useWikiStore((s) => s.loadedText);
  const root = useWikiStore((s) => s.root);
  const openPage = useWikiStore((s) => s.openPage);
  const blockToFocus = useWikiStore((s) => s.blockToFocus);
  const ref = useRef<HTMLDivElement>(null);
  // Bumped once the page's HTML is whole, for what waits on its elements.
  const [drawn, setDrawn] = useState(0);

  // The page in steps, one a frame from the top, so that a large page never
  // holds the window; then the rest of a page too large to show whole.
  useEffect(() => {
    const host = ref.current;
    if (!host) return;
    const steps = renderWikiPageSteps(text, root ?? "", openPage, displayAddress);
    let frame = 0;
    let stopRest: (() => void) | null = null;
    const step = () => {
      const next = steps.next();
      if (next) {
        if (next.fresh) host.innerHTML = next.html;
        else host.insertAdjacentHTML("beforeend", next.html);
        frame = nextFrame(step);
        return;
      }
      if (steps.rest) stopRest = appendTextInPieces(host, steps.rest);
      setDrawn((n) => n + 1);
    };
    step();
    return () => {
      cancelFrame(frame);
      stopRest?.();
    };
  }, [text, root, openPage]);

  useEffect(() => {
    if (!blockToFocus || !ref.current) return;
    const target = Array.from(ref.current.querySelectorAll<HTMLElement>(".wiki-anchor")).find(
      (el) => el.dataset.blockId === blockToFocus,
    );
    if (!target) return;
    target.scrollIntoView?.({ block: "center", behavior: "smooth" });
    target.classList.add("wiki-focused-block");
    const timer = setTimeout(() => target.classList.remove("wiki-focused-block"), 1800);
    useWikiStore.getState().clearFocus();
    return () => clearTimeout(timer);
  }, [blockToFocus, drawn]);

  const onClick = async (event: MouseEvent<HTMLDivElement>) => {
    const el = event.target as HTMLElement;
    const store = useWikiStore.getState();
    const ref = el.closest<HTMLElement>(".wiki-block-ref[data-block-id], .wiki-anchor[data-block-id]");
    const id = ref?.dataset.blockId ?? "";
    if (ref && id) {
      event.preventDefault();
      try {
        const block = await wikiClient.getBlock(id, false);
        await store.openBlock(block.page_id, id);
      } catch {
        store.setError(t("wiki.errors.openGraphNode", { id }));
      }
      return;
    }
    const link = el.closest<HTMLElement>("[data-target]");
    const target = link?.dataset.target ?? "";
    if (link && link.classList.contains("wiki-page-link") && target) {
      event.preventDefault();
      const page = resolveLinkTarget(store.pages, target);
      if (page) await store.guardedOpen(page);
      else store.setError(t("wiki.errors.pageNotFound", { page: target }));
      return;
    }
    const anchor = el.closest<HTMLAnchorElement>("a[href]");
    if (!anchor) return;
    const href = anchor.getAttribute("href") ?? "";
    if (/^[a-z][a-z0-9+.-]*:/i.test(href)) {
      let url: URL;
      try {
        url = new URL(href, window.location.href);
      } catch {
        return;
      }
      if (url.protocol !== "http:" && url.protocol !== "https:") return;
      event.preventDefault();
      event.stopPropagation();
      const app = useAppStore.getState();
      app.setWorkspaceCollapsedPane("none");
      app.setPendingBrowserUrl(url.href);
      app.setRightPaneActiveTab("browser");
      return;
    }
    if (href === "" || href.startsWith("#")) return;
    // A relative link would take the whole window away from the page; in a
    // wiki it names another page.
    event.preventDefault();
    let name = href;
    try {
      name = decodeURIComponent(href);
    } catch {
      // kept as written
    }
    const page = resolveLinkTarget(store.pages, resolveRelative(store.openPage, name));
    if (page) await store.guardedOpen(page);
    else store.setError(t("wiki.errors.pageNotFound", { page: name }));
  };

  return (
    <div
      ref={ref}
      className="wiki-reading"
      data-testid="wiki-read-panel"
      onClick={(e) => void onClick(e)}
    />
  );
}

export function WikiPanel() {
  const { t } = useTranslation();
  const root = useWikiStore((s) => s.root);
  const stats = useWikiStore((s) => s.stats);
  const error = useWikiStore((s) => s.error);
  const notice = useWikiStore((s) => s.notice);
  const openPage = useWikiStore((s) => s.openPage);
  const outline = useWikiStore((s) => s.outline);
  const viewTab = useWikiStore((s) => s.viewTab);
  const start = useWikiStore((s) => s.start);

  // The editor's code loads while the page list is read, so that opening a
  // page in the editor rarely waits for it.
  useEffect(() => {
    void wikiEditorModule.load();
  }, []);

  useEffect(() => {
    // The workflow list loads with the panel's first showing; failures leave it empty.
    if (!useWikiStore.getState().started) void useWorkflowStore.getState().refreshWorkflows();
    void start();
  }, [start]);

  // The page list follows the open page; a page named but not loaded yet is opened.
  const lastOpen = useRef(openPage);
  useEffect(() => {
    const store = useWikiStore.getState();
    if (lastOpen.current !== openPage) {
      lastOpen.current = openPage;
      store.loadWiki().catch((e) => store.setError(t("wiki.errors.loadWiki", { error: String(e) })));
    }
    if (openPage && !outline && !store.busy) void store.openPageNow(openPage);
  }, [openPage, outline, t]);

  return (
    <div className="wiki-panel" data-testid="wiki-tab">
      <header className="wiki-header">
        <ScrollText size={16} aria-hidden />
        <div className="wiki-header-titles">
          <div className="wiki-title">{t("wiki.title")}</div>
          <div className="wiki-root" data-testid="wiki-root" title={root ?? undefined}>
            {root ?? "~/.tarnel/wiki"}
          </div>
        </div>
        <WikiSearch />
        {stats && (
          <div className="wiki-stats" data-testid="wiki-stats">
            <span>{t("wiki.stats.pages", { count: stats.pages })}</span>
            <span>{t("wiki.stats.blocks", { count: stats.blocks })}</span>
            <span>{t("wiki.stats.deadRefs", { count: stats.dead_refs })}</span>
            <span>{t("wiki.stats.unanchoredPages", { count: stats.unanchored_pages })}</span>
          </div>
        )}
      </header>
      <IndexProgressBanner />
      {error && (
        <div className="wiki-banner wiki-banner-error" data-testid="wiki-error" role="alert">
          <span>{error}</span>
          <button type="button" onClick={() => useWikiStore.getState().setError(null)}>
            {t("wiki.dismiss")}
          </button>
        </div>
      )}
      {notice && (
        <div className="wiki-banner wiki-banner-notice" data-testid="wiki-notice">
          <span>{notice}</span>
          <button type="button" onClick={() => useWikiStore.getState().setNotice(null)}>
            {t("wiki.dismiss")}
          </button>
        </div>
      )}
      <div className="wiki-body" data-view={viewTab}>
        <PageList />
        <main className="wiki-main">
          <div className="wiki-view-tabs" data-testid="wiki-view-tabs">
            {VIEW_TABS.map(({ key, icon: Icon }) => (
              <button
                key={key}
                type="button"
                data-testid={`wiki-view-tab-${key}`}
                className={viewTab === key ? "active" : undefined}
                onClick={() =>
                  key === "graph"
                    ? void useGraphStore.getState().loadGraph("global")
                    : key === "review"
                      ? void useReviewStore.getState().load()
                      : useWikiStore.getState().setViewTab(key)
                }
              >
                <Icon size={13} aria-hidden />
                <span>{t(`wiki.tabs.${key}`)}</span>
              </button>
            ))}
          </div>
          {viewTab === "graph" ? (
            <WikiGraphView />
          ) : viewTab === "review" ? (
            <WikiReview />
          ) : openPage && outline ? (
            viewTab === "editor" ? (
              <>
                <WikiBlockEditor />
                <WikiAttachments editing />
              </>
            ) : (
              <div className="wiki-read-column">
                <ReadingView />
                <WikiAttachments />
              </div>
            )
          ) : (
            <div className="wiki-empty">{t("wiki.selectOrCreatePage")}</div>
          )}
        </main>
        <WikiSidebar editing={viewTab === "editor"}>{openPage && viewTab === "editor" && <WikiBlockProperties />}</WikiSidebar>
      </div>
      <WikiDialogView />
    </div>
  );
}

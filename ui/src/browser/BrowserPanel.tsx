// The Browser tab: the controls of the embedded browser and an empty page area
// that the native browser view covers. The native view is not part of the page
// and does not follow its layout, so the panel reports the area's rectangle
// whenever it may have moved or changed size.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { ChevronLeft, ChevronRight, Globe, Loader2, Search, X } from "lucide-react";
import { browserClient, type BrowserElement, type BrowserRect } from "../native/browser";
import { useAppStore } from "../store/appStore";
import { isComposingKey } from "../dialogs/modal";
import { showBidiControls } from "../format/text";
import "./browser.css";

export const SIDE_WIDTH_EXPANDED = 288;
export const SIDE_WIDTH_COLLAPSED = 40;
export const ASSUMED_TOOLBAR_HEIGHT = 48;
export const MIN_REPORTED_SIZE = 100;
export const HANDOVER_POLLS = 30;
export const HANDOVER_POLL_MS = 100;

type Box = DOMRect | null;

const measure = (el: Element | null): Box => (el ? el.getBoundingClientRect() : null);

function nextFrame(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => resolve());
    else setTimeout(resolve, 16);
  });
}

/** Two frames: the page's layout has settled by then. */
async function twoFrames(): Promise<void> {
  await nextFrame();
  await nextFrame();
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

const userAgentIsLinux = () => typeof navigator !== "undefined" && /linux/i.test(navigator.userAgent);

/** The rectangle the native view is to cover (the area right of the tool bar's bottom, left of the element list). */
export function syncRect(linux: boolean, container: Box, toolbar: Box, pageArea: Box, sideWidth: number): BrowserRect | null {
  if (!container) return null;
  let r: BrowserRect;
  if (linux && pageArea) r = { x: pageArea.left, y: pageArea.top, width: pageArea.width, height: pageArea.height };
  else if (toolbar)
    r = {
      x: container.left,
      y: toolbar.bottom,
      width: container.width - sideWidth,
      height: container.bottom - toolbar.bottom,
    };
  else
    r = {
      x: container.left,
      y: container.top + ASSUMED_TOOLBAR_HEIGHT,
      width: container.width - sideWidth,
      height: container.height - ASSUMED_TOOLBAR_HEIGHT,
    };
  return { ...r, width: Math.max(MIN_REPORTED_SIZE, r.width), height: Math.max(MIN_REPORTED_SIZE, r.height) };
}

/** The rectangle the view is created at in the measured-area mode. */
export function initRect(container: Box, toolbar: Box, pageArea: Box): BrowserRect {
  const x = pageArea ? pageArea.left : container ? container.left : 0;
  const y = pageArea ? pageArea.top : toolbar ? toolbar.bottom : (container ? container.top : 0) + ASSUMED_TOOLBAR_HEIGHT;
  const width = pageArea ? pageArea.width : container ? container.width : 100;
  const height = pageArea ? pageArea.height : (container ? container.bottom : 148) - y;
  return { x, y, width: Math.max(MIN_REPORTED_SIZE, width), height: Math.max(MIN_REPORTED_SIZE, height) };
}

function surfaceVisible(): boolean {
  const s = useAppStore.getState();
  return (
    s.rightPaneActiveTab === "browser" &&
    s.workspaceCollapsedPane !== "tabs" &&
    !s.browserSurfaceBlockedByMenu &&
    !s.browserSurfaceBlockedByDialog
  );
}

export function BrowserPanel() {
  const { t } = useTranslation();
  const panelCollapsed = useAppStore((s) => s.panelCollapsed);
  const setPanelCollapsed = useAppStore((s) => s.setPanelCollapsed);
  const activeTab = useAppStore((s) => s.rightPaneActiveTab);
  const pendingUrl = useAppStore((s) => s.pendingBrowserUrl);
  const theme = useAppStore((s) => s.theme);
  const language = useAppStore((s) => s.language);

  const [address, setAddress] = useState("");
  const [busy, setBusy] = useState(false);
  const [initialised, setInitialised] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [elements, setElements] = useState<BrowserElement[]>([]);
  const [linux, setLinux] = useState(userAgentIsLinux);

  const containerRef = useRef<HTMLDivElement>(null);
  const toolbarRef = useRef<HTMLDivElement>(null);
  const pageAreaRef = useRef<HTMLDivElement>(null);
  const mounted = useRef(true);
  const initialisedRef = useRef(false);
  const linuxRef = useRef(linux);
  const collapsedRef = useRef(panelCollapsed);
  collapsedRef.current = panelCollapsed;
  linuxRef.current = linux;

  const markInitialised = (flag: boolean) => {
    initialisedRef.current = flag;
    if (mounted.current) setInitialised(flag);
  };
  const setLinuxMode = (flag: boolean) => {
    linuxRef.current = flag;
    if (mounted.current) setLinux(flag);
  };

  const logGeometry = useCallback(async (label: string) => {
    const box = measure(pageAreaRef.current) ?? measure(containerRef.current);
    const domRect = box ? { x: box.x, y: box.y, width: box.width, height: box.height } : null;
    try {
      const debug = await browserClient.debugGeometry();
      console.log("[BrowserGeometry]", label, {
        isLinuxRuntime: linuxRef.current,
        userAgent: navigator.userAgent,
        domRect,
        debug,
      });
    } catch (e) {
      console.warn("[BrowserGeometry] failed", label, e);
    }
  }, []);

  const sync = useCallback(
    async (forced = false) => {
      if (!(initialisedRef.current || forced) || !containerRef.current) return;
      await twoFrames();
      if (!mounted.current) return;
      const side = collapsedRef.current ? SIDE_WIDTH_COLLAPSED : SIDE_WIDTH_EXPANDED;
      const rect = syncRect(
        linuxRef.current,
        measure(containerRef.current),
        measure(toolbarRef.current),
        measure(pageAreaRef.current),
        side,
      );
      if (!rect) return;
      try {
        await browserClient.syncPosition(rect);
        if (linuxRef.current) await logGeometry("syncPosition");
      } catch (e) {
        console.error("Failed to sync position:", e);
      }
    },
    [logGeometry],
  );

  const initialise = useCallback(async () => {
    setBusy(true);
    setError(null);
    try {
      try {
        setLinuxMode(Boolean(await browserClient.isLinux()));
      } catch {
        // keep the current mode
      }
      if (!linuxRef.current) {
        await browserClient.init();
        markInitialised(true);
      } else {
        await twoFrames();
        const rect = initRect(
          measure(containerRef.current),
          measure(toolbarRef.current),
          measure(pageAreaRef.current),
        );
        await browserClient.initAt(rect);
        await logGeometry("after browser_init_at");
        markInitialised(true);
      }
      await sync(linuxRef.current);
      // A panel taken down meanwhile leaves the surface to the workspace.
      if (!mounted.current) return;
      (surfaceVisible() ? browserClient.show() : browserClient.hide()).catch(() => undefined);
      console.log("Browser initialized");
    } catch (e) {
      console.error("Failed to init browser:", e);
      if (mounted.current) setError(errorText(e));
    } finally {
      if (mounted.current) setBusy(false);
    }
  }, [logGeometry, sync]);

  // Creation: learn the native state; create the view when it does not exist yet.
  useEffect(() => {
    mounted.current = true;
    browserClient.isInitialized().then(
      (v) => markInitialised(Boolean(v)),
      () => markInitialised(false),
    );
    browserClient.isLinux().then(
      (v) => setLinuxMode(Boolean(v)),
      () => undefined,
    );
    browserClient
      .isInitialized()
      .catch(() => false)
      .then((v) => {
        if (!v && mounted.current) void initialise();
      });
    return () => {
      mounted.current = false;
    };
  }, []);

  // The element list's width changes the rectangle at once (its target width is used, not its animation).
  useEffect(() => {
    void sync();
  }, [panelCollapsed, sync]);

  // While initialised: size changes of the panel or the page area, and window resizes.
  useEffect(() => {
    if (!initialised) return;
    let cancelled = false;
    let frame = 0;
    const cancelFrame = () => {
      if (frame && typeof cancelAnimationFrame === "function") cancelAnimationFrame(frame);
      frame = 0;
    };
    const schedule = () => {
      cancelFrame();
      if (typeof requestAnimationFrame !== "function") {
        void sync();
        return;
      }
      frame = requestAnimationFrame(() => {
        frame = requestAnimationFrame(() => {
          frame = 0;
          if (!cancelled) void sync();
        });
      });
    };
    const observer = new ResizeObserver(schedule);
    if (containerRef.current) observer.observe(containerRef.current);
    if (pageAreaRef.current) observer.observe(pageAreaRef.current);
    const onResize = () => void sync();
    window.addEventListener("resize", onResize);
    void sync();
    return () => {
      cancelled = true;
      cancelFrame();
      observer.disconnect();
      window.removeEventListener("resize", onResize);
    };
  }, [initialised, sync]);

  // The welcome page follows the theme and the language.
  useEffect(() => {
    if (!initialised) return;
    browserClient.reloadWelcome().catch((e) => console.error("Failed to reload welcome page:", e));
  }, [initialised, theme, language]);

  // An address handed over by another view.
  useEffect(() => {
    if (activeTab !== "browser" || !pendingUrl) return;
    let stopped = false;
    const live = () => !stopped && mounted.current;
    (async () => {
      setBusy(true);
      setError(null);
      try {
        let ready = await browserClient.isInitialized().catch(() => false);
        for (let i = 0; !ready && i < HANDOVER_POLLS; i++) {
          await sleep(HANDOVER_POLL_MS);
          if (!live()) return;
          ready = await browserClient.isInitialized().catch(() => false);
        }
        if (!live()) return;
        if (!ready) throw new Error("Browser WebView failed to initialize");
        await browserClient.open(pendingUrl);
        if (mounted.current) setAddress(pendingUrl);
        useAppStore.getState().setPendingBrowserUrl(null);
      } catch (e) {
        if (live()) setError(errorText(e));
      } finally {
        if (live()) setBusy(false);
      }
    })();
    return () => {
      stopped = true;
    };
  }, [activeTab, pendingUrl]);

  const navigate = async () => {
    if (!address.trim()) return;
    setBusy(true);
    setError(null);
    try {
      await browserClient.open(address);
    } catch (e) {
      console.error("Failed to navigate:", e);
      if (mounted.current) setError(errorText(e));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const snapshot = async () => {
    setBusy(true);
    try {
      const result = await browserClient.snapshot();
      if (!mounted.current) return;
      setElements(Array.isArray(result) ? result : []);
      setPanelCollapsed(false);
      console.log("Snapshot:", result);
    } catch (e) {
      console.error("Failed to snapshot:", e);
      if (mounted.current) setError(errorText(e));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const clickElement = async (ref: string) => {
    setBusy(true);
    try {
      await browserClient.click(ref);
    } catch (e) {
      console.error("Failed to click element:", e);
      if (mounted.current) setError(errorText(e));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    // Enter that confirms an input method's composition does not go yet.
    if (e.key === "Enter" && !isComposingKey(e.nativeEvent)) {
      e.preventDefault();
      void navigate();
    }
  };

  return (
    <div className="browser-panel" ref={containerRef} data-testid="browser-panel">
      <div className="browser-toolbar" ref={toolbarRef}>
        {initialised && (
          <>
            <button className="browser-btn" disabled title={t("browser.closeDisabled")} data-testid="browser-close">
              <X size={14} />
            </button>
            <button
              className="browser-btn"
              title={t("browser.back")}
              data-testid="browser-back"
              onClick={() => browserClient.back().catch((e) => console.error("Failed to go back:", e))}
            >
              ←
            </button>
            <button
              className="browser-btn"
              title={t("browser.forward")}
              data-testid="browser-forward"
              onClick={() => browserClient.forward().catch((e) => console.error("Failed to go forward:", e))}
            >
              →
            </button>
          </>
        )}
        <input
          className="browser-url"
          data-testid="browser-url-input"
          placeholder={t("browser.enterUrl")}
          value={address}
          onChange={(e) => setAddress(e.target.value)}
          onKeyDown={onKeyDown}
          spellCheck={false}
        />
        <button
          className="browser-btn"
          data-testid="browser-go"
          disabled={busy || !initialised}
          onClick={() => void navigate()}
        >
          {busy ? <Loader2 size={14} className="browser-spin" /> : <Globe size={14} />}
        </button>
        {initialised && (
          <>
            <button
              className="browser-btn"
              title={t("browser.scrollUp")}
              data-testid="browser-scroll-up"
              onClick={() => browserClient.scroll("up").catch((e) => console.error("Failed to scroll:", e))}
            >
              ↑
            </button>
            <button
              className="browser-btn"
              title={t("browser.scrollDown")}
              data-testid="browser-scroll-down"
              onClick={() => browserClient.scroll("down").catch((e) => console.error("Failed to scroll:", e))}
            >
              ↓
            </button>
          </>
        )}
        <button
          className="browser-btn browser-snapshot"
          data-testid="browser-snapshot"
          disabled={busy || !initialised}
          onClick={() => void snapshot()}
        >
          <Search size={14} /> {t("browser.snapshot")}
        </button>
      </div>
      {/* A failed open says so above the view, which now shows the failure in
          place of the page before: neither may be taken for the page asked for.
          Outside the page area, so the view never covers it. */}
      {initialised && error && (
        <div className="browser-error browser-open-error" data-testid="browser-error" role="alert">
          {showBidiControls(error)}
        </div>
      )}
      <div className="browser-body">
        <div className="browser-page-area" ref={pageAreaRef} data-testid="browser-page-area">
          {!initialised && (
            <div className="browser-placeholder">
              <Globe size={48} />
              <div>{t("browser.notInitialized")}</div>
              <button className="browser-init" data-testid="browser-init" disabled={busy} onClick={() => void initialise()}>
                {busy ? (
                  <>
                    <Loader2 size={14} className="browser-spin" /> {t("browser.initializing")}
                  </>
                ) : (
                  t("browser.initialize")
                )}
              </button>
              {error && (
                <div className="browser-error" data-testid="browser-error">
                  {showBidiControls(error)}
                </div>
              )}
            </div>
          )}
        </div>
        {initialised && (
          <div
            className="browser-side"
            data-testid="browser-side"
            style={{ width: panelCollapsed ? SIDE_WIDTH_COLLAPSED : SIDE_WIDTH_EXPANDED }}
          >
            {panelCollapsed ? (
              <button
                className="browser-side-expand"
                title={t("browser.expandPanel")}
                data-testid="browser-expand"
                onClick={() => setPanelCollapsed(false)}
              >
                <ChevronLeft size={16} />
              </button>
            ) : (
              <>
                <div className="browser-side-header">
                  <span data-testid="browser-elements-title">
                    {t("browser.elements")} ({elements.length})
                  </span>
                  <button
                    className="browser-btn"
                    title={t("browser.collapsePanel")}
                    data-testid="browser-collapse"
                    onClick={() => setPanelCollapsed(true)}
                  >
                    <ChevronRight size={16} />
                  </button>
                </div>
                <div className="browser-elements">
                  {elements.length === 0 ? (
                    <div className="browser-hint">{t("browser.clickSnapshot")}</div>
                  ) : (
                    elements.map((el) => {
                      const second = el.name || el.text;
                      return (
                        <button
                          key={el.ref}
                          className="browser-element"
                          data-testid={`browser-element-${el.ref}`}
                          onClick={() => void clickElement(el.ref)}
                        >
                          <div>
                            <span className="browser-ref">@{showBidiControls(el.ref)}</span>{" "}
                            {showBidiControls(el.type ? `${el.tag} [${el.type}]` : el.tag)}
                          </div>
                          {second && <div className="browser-element-name">{showBidiControls(second)}</div>}
                        </button>
                      );
                    })
                  )}
                </div>
              </>
            )}
          </div>
        )}
      </div>
    </div>
  );
}

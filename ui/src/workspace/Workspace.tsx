// The body of the window: the tabs pane (six tools) and the chat pane, side by
// side in a landscape window and stacked in a portrait one, split by a
// draggable separator; either pane can be hidden.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Group, Panel, Separator } from "react-resizable-panels";
import {
  Code,
  Globe,
  PanelBottomClose,
  PanelBottomOpen,
  PanelLeftClose,
  PanelLeftOpen,
  PanelRightClose,
  PanelRightOpen,
  PanelTopClose,
  PanelTopOpen,
  ScrollText,
  Sparkles,
  Terminal,
  Wrench,
  type LucideIcon,
} from "lucide-react";
import { getCurrentWindow, invoke } from "../native";
import { browserSurfaceShown, useAppStore } from "../store/appStore";
import { WORKSPACE_TABS, type WorkspaceTab } from "../store/layout";
import "./workspace.css";

export const PORTRAIT_RATIO = 1.2;
export const ORIENTATION_RECHECK_MS = 100;
// The separator's grab area, as wide as the library's default (the separator draws 5 px);
// workspace.css draws the resize cursor over the same strip.
const SEPARATOR_TARGET = { coarse: 20, fine: 10 };
const MIN_SIZES = {
  landscape: { tabs: 320, chat: 360 },
  portrait: { tabs: 220, chat: 280 },
};

const TAB_ICONS: Record<WorkspaceTab, LucideIcon> = {
  shell: Terminal,
  browser: Globe,
  editor: Code,
  skills: Sparkles,
  tasks: Wrench,
  wiki: ScrollText,
};

/** Content of each tool tab and of the chat pane; tools of later features plug in here. */
export interface WorkspaceViews {
  chat?: () => ReactNode;
  tabs?: Partial<Record<WorkspaceTab, () => ReactNode>>;
  /** Started when a tab's button is pointed at or focused: a tab whose code is loaded when first
   * shown loads it then, so that it is there when the tab opens. */
  prepare?: Partial<Record<WorkspaceTab, () => void>>;
}

/** Portrait when the logical height exceeds 1.2 times the logical width. */
export async function checkPortrait(): Promise<boolean> {
  const win = getCurrentWindow();
  const [scale, size] = await Promise.all([win.scaleFactor(), win.innerSize()]);
  return size.height / scale > (size.width / scale) * PORTRAIT_RATIO;
}

function useOrientation(): boolean {
  const [portrait, setPortrait] = useState(false);
  useEffect(() => {
    let disposed = false;
    let pending: ReturnType<typeof setTimeout> | undefined;
    const check = () => {
      checkPortrait().then(
        (p) => {
          if (!disposed) setPortrait(p);
        },
        (e) => console.error("Failed to check aspect ratio:", e),
      );
    };
    const onResize = () => {
      clearTimeout(pending);
      pending = setTimeout(check, ORIENTATION_RECHECK_MS);
    };
    check();
    window.addEventListener("resize", onResize);
    return () => {
      disposed = true;
      clearTimeout(pending);
      window.removeEventListener("resize", onResize);
    };
  }, []);
  return portrait;
}

function useBrowserSurface(): void {
  const tab = useAppStore((s) => s.rightPaneActiveTab);
  const collapsed = useAppStore((s) => s.workspaceCollapsedPane);
  const menuOpen = useAppStore((s) => s.browserSurfaceBlockedByMenu);
  const dialogOpen = useAppStore((s) => s.browserSurfaceBlockedByDialog);
  const chain = useRef<Promise<void>>(Promise.resolve());
  useEffect(() => {
    // The embedded browser is a native view above the page: show it only when
    // its tab is visible and nothing of the page is drawn over it. Requests go
    // out one at a time, in order.
    const visible = browserSurfaceShown({
      rightPaneActiveTab: tab,
      workspaceCollapsedPane: collapsed,
      browserSurfaceBlockedByMenu: menuOpen,
      browserSurfaceBlockedByDialog: dialogOpen,
    });
    chain.current = chain.current
      .then(() => invoke(visible ? "browser_show" : "browser_hide"))
      .then(
        () => undefined,
        () => undefined,
      );
  }, [tab, collapsed, menuOpen, dialogOpen]);
}

function TabBar({ prepare }: { prepare?: WorkspaceViews["prepare"] }) {
  const { t } = useTranslation();
  const active = useAppStore((s) => s.rightPaneActiveTab);
  const setTab = useAppStore((s) => s.setRightPaneActiveTab);
  return (
    <div className="workspace-tabbar" role="tablist">
      {WORKSPACE_TABS.map((tab) => {
        const Icon = TAB_ICONS[tab];
        return (
          <button
            key={tab}
            type="button"
            role="tab"
            aria-selected={tab === active}
            data-testid={`workspace-tab-${tab}`}
            className={tab === active ? "workspace-tab active" : "workspace-tab"}
            title={t(`tabs.${tab}`)}
            onClick={() => setTab(tab)}
            onPointerEnter={() => prepare?.[tab]?.()}
            onFocus={() => prepare?.[tab]?.()}
          >
            <Icon size={14} aria-hidden />
            <span className="workspace-tab-label">{t(`tabs.${tab}`)}</span>
          </button>
        );
      })}
    </div>
  );
}

function TabsPane({ views, terminalKept }: { views: WorkspaceViews; terminalKept: boolean }) {
  const active = useAppStore((s) => s.rightPaneActiveTab);
  const render = (tab: WorkspaceTab) => views.tabs?.[tab]?.() ?? null;
  return (
    <div className="workspace-tabs" data-testid="workspace-tabs-panel">
      <TabBar prepare={views.prepare} />
      <div className="workspace-tab-content">
        {/* The terminal stays once created so its session and scroll-back survive tab switches. */}
        {terminalKept && (
          <div
            className="workspace-panel"
            data-testid="workspace-panel-shell"
            style={{ display: active === "shell" ? undefined : "none" }}
          >
            {render("shell")}
          </div>
        )}
        {active !== "shell" && (
          <div key={active} className="workspace-panel" data-testid={`workspace-panel-${active}`}>
            {render(active)}
          </div>
        )}
      </div>
    </div>
  );
}

function ChatPane({ views }: { views: WorkspaceViews }) {
  return (
    <div className="workspace-chat" data-testid="workspace-chat-panel">
      {views.chat?.() ?? null}
    </div>
  );
}

export function Workspace({ views = {} }: { views?: WorkspaceViews }) {
  const { t } = useTranslation();
  const portrait = useOrientation();
  const collapsed = useAppStore((s) => s.workspaceCollapsedPane);
  const activeTab = useAppStore((s) => s.rightPaneActiveTab);
  const leftPaneSize = useAppStore((s) => s.leftPaneSize);
  const setCollapsed = useAppStore((s) => s.setWorkspaceCollapsedPane);
  const setLeftPaneSize = useAppStore((s) => s.setLeftPaneSize);
  const refreshSkills = useAppStore((s) => s.refreshSkills);

  const [terminalKept, setTerminalKept] = useState(activeTab === "shell");
  const previousTab = useRef(activeTab);
  useEffect(() => {
    if (activeTab === "shell") setTerminalKept(true);
    if (activeTab === "skills" && previousTab.current !== "skills") void refreshSkills();
    previousTab.current = activeTab;
  }, [activeTab, refreshSkills]);

  useBrowserSurface();

  const orientation = portrait ? "portrait" : "landscape";
  const mins = MIN_SIZES[orientation];

  if (collapsed === "tabs") {
    const ShowIcon = portrait ? PanelTopOpen : PanelLeftOpen;
    return (
      <div className={`workspace ${orientation}`} data-testid="workspace">
        <ChatPane views={views} />
        <button
          type="button"
          className="workspace-float show show-tabs"
          data-testid="workspace-show-tabs"
          title={t("workspace.showTabs")}
          aria-label={t("workspace.showTabs")}
          onClick={() => setCollapsed("none")}
        >
          <ShowIcon size={16} aria-hidden />
        </button>
      </div>
    );
  }

  if (collapsed === "chat") {
    const ShowIcon = portrait ? PanelBottomOpen : PanelRightOpen;
    return (
      <div className={`workspace ${orientation}`} data-testid="workspace">
        <TabsPane views={views} terminalKept={terminalKept} />
        <button
          type="button"
          className="workspace-float show show-chat"
          data-testid="workspace-show-chat"
          title={t("workspace.showChat")}
          aria-label={t("workspace.showChat")}
          onClick={() => setCollapsed("none")}
        >
          <ShowIcon size={16} aria-hidden />
        </button>
      </div>
    );
  }

  const tabsId = portrait ? "top-panel" : "left-panel";
  const chatId = portrait ? "bottom-panel" : "right-panel";
  const HideTabsIcon = portrait ? PanelTopClose : PanelLeftClose;
  const HideChatIcon = portrait ? PanelBottomClose : PanelRightClose;
  return (
    <div className={`workspace ${orientation}`} data-testid="workspace">
      <Group
        className="workspace-group"
        orientation={portrait ? "vertical" : "horizontal"}
        // The library would show its resize cursor by adding a rule for every element of the
        // page while the pointer is near the separator, and taking it out again: each restyles
        // the whole page, seconds over a long conversation. workspace.css shows it instead.
        disableCursor
        resizeTargetMinimumSize={SEPARATOR_TARGET}
        defaultLayout={{ [tabsId]: leftPaneSize, [chatId]: 100 - leftPaneSize }}
      >
        <Panel
          id={tabsId}
          minSize={mins.tabs}
          className="workspace-pane-tabs"
          onResize={(size) => setLeftPaneSize(size.asPercentage)}
        >
          <TabsPane views={views} terminalKept={terminalKept} />
        </Panel>
        <Separator className="workspace-separator">
          <div className="workspace-hide-buttons">
            <button
              type="button"
              className="workspace-float hide"
              data-testid="workspace-hide-tabs"
              title={t("workspace.hideTabs")}
              aria-label={t("workspace.hideTabs")}
              onPointerDown={(e) => e.stopPropagation()}
              onClick={() => setCollapsed("tabs")}
            >
              <HideTabsIcon size={15} aria-hidden />
            </button>
            <button
              type="button"
              className="workspace-float hide"
              data-testid="workspace-hide-chat"
              title={t("workspace.hideChat")}
              aria-label={t("workspace.hideChat")}
              onPointerDown={(e) => e.stopPropagation()}
              onClick={() => setCollapsed("chat")}
            >
              <HideChatIcon size={15} aria-hidden />
            </button>
          </div>
        </Separator>
        <Panel id={chatId} minSize={mins.chat} className="workspace-pane-chat">
          <ChatPane views={views} />
        </Panel>
      </Group>
    </div>
  );
}

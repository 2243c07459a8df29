// The top strip: product mark, the seven drop-down menus, the identity and the
// window buttons; it is also the handle that drags the undecorated window.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import {
  AlertCircle,
  BookOpen,
  Brain,
  Bug,
  Cpu,
  Database,
  Download,
  Eye,
  FileText,
  FolderOpen,
  GitBranch,
  Globe,
  Hammer,
  Info,
  Keyboard,
  List,
  LogOut,
  MessageCircle,
  Minus,
  Moon,
  Plus,
  RotateCcw,
  ScrollText,
  Square,
  Sun,
  Wifi,
  WifiOff,
  X,
  type LucideIcon,
} from "lucide-react";
import { dialog, getAgentMessages, getCurrentWindow, invoke, setToolMode } from "../native";
import { useAppStore } from "../store/appStore";
import { readStored } from "../store/layout";
import type { FeishuConfig } from "../store/types";
import { FEISHU_CONFIG_KEY, readableFeishuConfig } from "../store/feishu";
import { convertRestoredMessages } from "./restore";
import { ModalOverlay, refocusChatInputIfLost } from "../dialogs/modal";
import { nativeText } from "../texts/nativeText";
import { failureText } from "../chat/failure";
import { showBidiControls } from "../format/text";

export { FEISHU_CONFIG_KEY };
export const BROWSER_HIDE_WAIT_MS = 400;
export const RESUME_FAILED_MS = 5000;

export type MenuName = "file" | "session" | "skill" | "task" | "settings" | "mode" | "help";
const MENUS: MenuName[] = ["file", "session", "skill", "task", "settings", "mode", "help"];

interface EntryProps {
  icon: LucideIcon;
  label: string;
  onClick: () => void;
  current?: boolean;
  dimmed?: boolean;
  disabled?: boolean;
  danger?: boolean;
}

function Entry({ icon: Icon, label, onClick, current, dimmed, disabled, danger }: EntryProps) {
  const classes = ["menu-entry", danger ? "danger" : "", dimmed ? "dimmed" : ""].filter(Boolean).join(" ");
  // Entries are reached with the arrow keys, not with Tab (the menu's own keys, below).
  return (
    <button type="button" role="menuitem" tabIndex={-1} className={classes} disabled={disabled} onClick={onClick}>
      <Icon size={14} aria-hidden />
      <span className="menu-entry-label">{current ? `${label} ✓` : label}</span>
    </button>
  );
}

const Separator = () => <hr className="menu-separator" role="separator" />;

// The entries of an open menu that the keyboard can reach.
function menuEntries(menu: HTMLElement | null): HTMLElement[] {
  return menu ? Array.from(menu.querySelectorAll<HTMLButtonElement>('[role="menuitem"]:not([disabled])')) : [];
}

/** Waits for the embedded browser to hide, at most 400 ms; a failure only warns. */
function hideBrowserBriefly(): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, BROWSER_HIDE_WAIT_MS);
    invoke("browser_hide").then(
      () => {
        clearTimeout(timer);
        resolve();
      },
      (e) => {
        console.warn("Failed to hide browser before opening menu:", e);
        clearTimeout(timer);
        resolve();
      },
    );
  });
}

export function MenuBar({ onShowLogs }: { onShowLogs?: () => void }) {
  const { t } = useTranslation();
  const store = useAppStore;
  const identity = useAppStore((s) => s.currentIdentity);
  const toolMode = useAppStore((s) => s.agentStatus.toolMode);
  const theme = useAppStore((s) => s.theme);
  const language = useAppStore((s) => s.language);
  const compaction = useAppStore((s) => s.compactionEnabled);
  const feishuConnected = useAppStore((s) => s.feishuStatus.connected);
  const [open, setOpen] = useState<MenuName | null>(null);
  const [notConfigured, setNotConfigured] = useState(false);
  const generation = useRef(0);
  const buttons = useRef<Partial<Record<MenuName, HTMLButtonElement | null>>>({});
  const dropdown = useRef<HTMLDivElement | null>(null);
  // Which entry takes the focus once the menu opened from the keyboard is drawn.
  const focusOnOpen = useRef<"first" | "last" | null>(null);

  const s = () => store.getState();
  const log = (level: "info" | "error", message: string, data?: unknown) => s().addLog(level, message, data);

  const close = useCallback(() => {
    generation.current++;
    focusOnOpen.current = null;
    // An entry that had the focus goes with the menu: the focus then goes to
    // the dialog the entry opened, or else to the chat input.
    if (dropdown.current?.contains(document.activeElement)) setTimeout(refocusChatInputIfLost, 0);
    setOpen(null);
    store.getState().setBrowserSurfaceBlockedByMenu(false);
  }, [store]);

  useEffect(() => {
    const where = focusOnOpen.current;
    if (open === null || where === null) return;
    focusOnOpen.current = null;
    const items = menuEntries(dropdown.current);
    (where === "first" ? items[0] : items[items.length - 1])?.focus();
  }, [open]);

  // The keys of an open menu: arrows, Home and End walk its entries, Left and
  // Right go to the next menu, Escape and Tab leave it for its button.
  const onMenuKey = (menu: MenuName, e: ReactKeyboardEvent<HTMLDivElement>) => {
    const items = menuEntries(dropdown.current);
    const at = items.indexOf(document.activeElement as HTMLElement);
    const move = (index: number) => items[(index + items.length) % items.length]?.focus();
    switch (e.key) {
      case "ArrowDown":
        move(at + 1);
        break;
      case "ArrowUp":
        move(at < 0 ? -1 : at - 1);
        break;
      case "Home":
        move(0);
        break;
      case "End":
        move(-1);
        break;
      case "ArrowLeft":
      case "ArrowRight": {
        const next = MENUS[(MENUS.indexOf(menu) + (e.key === "ArrowRight" ? 1 : MENUS.length - 1)) % MENUS.length];
        focusOnOpen.current = "first";
        buttons.current[next]?.focus();
        void toggle(next);
        break;
      }
      case "Escape":
      case "Tab":
        buttons.current[menu]?.focus();
        close();
        break;
      default:
        return;
    }
    e.preventDefault();
    e.stopPropagation();
  };

  // A menu button opens its menu on Down (first entry) or Up (last entry).
  const onButtonKey = (menu: MenuName, e: ReactKeyboardEvent<HTMLButtonElement>) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    focusOnOpen.current = e.key === "ArrowDown" ? "first" : "last";
    if (open === menu) {
      const items = menuEntries(dropdown.current);
      (e.key === "ArrowDown" ? items[0] : items[items.length - 1])?.focus();
      focusOnOpen.current = null;
    } else void toggle(menu);
  };

  useEffect(
    () => () => {
      generation.current++;
      store.getState().setBrowserSurfaceBlockedByMenu(false);
    },
    [store],
  );

  // Outside presses and Escape close the open menu; the listeners live only while one is open.
  useEffect(() => {
    if (open === null) return;
    const onPress = (e: MouseEvent) => {
      const target = e.target as Element | null;
      if (target?.closest?.(".menu-button-or-dropdown, .menu-modal")) return;
      close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    document.addEventListener("mousedown", onPress);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPress);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, close]);

  const loadFeishuConfig = () => {
    const text = readStored(FEISHU_CONFIG_KEY);
    if (text === null) return;
    try {
      s().setFeishuConfig(readableFeishuConfig(JSON.parse(text) as FeishuConfig));
    } catch (e) {
      console.error("Failed to parse saved Feishu config:", e);
    }
  };

  const toggle = async (menu: MenuName) => {
    if (open === menu) return close();
    if (menu === "mode") loadFeishuConfig();
    if (open !== null) return setOpen(menu);
    const mine = ++generation.current;
    s().setBrowserSurfaceBlockedByMenu(true);
    const { rightPaneActiveTab, workspaceCollapsedPane } = s();
    if (rightPaneActiveTab === "browser" && workspaceCollapsedPane !== "tabs") await hideBrowserBriefly();
    if (generation.current === mine) setOpen(menu);
  };

  const show = (setter: (v: boolean) => void) => () => {
    setter(true);
    close();
  };

  // Quitting writes first what the session could not save before (a full
  // disk); when that still fails, it is lost only if the user says so.
  const quit = async () => {
    close();
    try {
      await invoke("quit_app");
    } catch (e) {
      log("error", "Failed to quit", e);
      const why = nativeText(failureText(e));
      if (await dialog.ask(`${why}\n\n${t("fileMenu.quitAnyway")}`, { kind: "warning" }).catch(() => false))
        await getCurrentWindow().close().catch(ignore);
    }
  };

  // A session entry of the menu that fails says why where the user looks, not
  // only in the Debug Logs (a change refused while an answer is written).
  const tell = (text: string) => {
    s().setResumeToast(text);
    setTimeout(() => {
      if (s().resumeToast === text) s().setResumeToast(null);
    }, RESUME_FAILED_MS);
  };

  const resume = async () => {
    close();
    s().setResumeToast("Resuming...");
    try {
      await invoke("session_resume");
      s().clearMessages();
      const views = await getAgentMessages();
      s().setMessages(convertRestoredMessages(views));
      s().setResumeToast(null);
      log("info", `Session resumed: ${views.length} messages loaded`);
    } catch (e) {
      tell(`Failed to resume: ${nativeText(failureText(e))}`);
      log("error", "Failed to resume session", e);
    }
  };

  // An entry closes its menu as it is chosen, not once its work ends: a menu
  // the user opens meanwhile must not be closed under them by a late answer.
  const fork = async () => {
    close();
    try {
      await invoke("session_fork");
      log("info", "Session forked. New session created, subsequent messages will be saved to new session.");
    } catch (e) {
      tell(`Failed to fork session: ${nativeText(failureText(e))}`);
      log("error", "Failed to fork session", e);
    }
  };

  const compact = async () => {
    close();
    s().setIsCompacting(true);
    s().addMessage({ id: `compacting-${Date.now()}`, type: "system", content: t("chat.compacting"), timestamp: new Date() });
    try {
      const result = await invoke<string>("session_compact");
      const views = await getAgentMessages();
      s().clearMessages();
      s().setMessages(convertRestoredMessages(views));
      log("info", String(result));
    } catch (e) {
      tell(`Compaction failed: ${nativeText(failureText(e))}`);
      log("error", "Compaction failed", e);
    } finally {
      s().setIsCompacting(false);
    }
  };

  const exportHtml = async () => {
    close();
    try {
      const path = await invoke<string>("export_session");
      log("info", `Session exported to: ${path}`);
      await dialog.message(t("sessionMenu.exportSuccess", { path: showBidiControls(path) }), { title: t("sessionMenu.export"), kind: "info" }).catch(() => undefined);
    } catch (e) {
      log("error", "Failed to export session", e);
      await dialog
        .message(t("sessionMenu.exportError", { error: showBidiControls(nativeText(String(e))) }), { title: t("sessionMenu.export"), kind: "error" })
        .catch(() => undefined);
    }
  };

  const switchMode = async (mode: "plan" | "build") => {
    close();
    try {
      await setToolMode(mode);
      s().setAgentStatus({ toolMode: mode });
      log("info", mode === "plan" ? "Switched to PLAN mode" : "Switched to BUILD mode (full access)");
    } catch (e) {
      log("error", mode === "plan" ? "Failed to switch to PLAN mode" : "Failed to switch to BUILD mode", e);
    }
  };

  // A switch shows only once settings.json has taken it; a save that failed
  // leaves the page as it was and says why where the user looks, not only in
  // the Debug Logs.
  const chooseTheme = async (value: string) => {
    close();
    const failed = await s().setTheme(value);
    if (failed === null) return log("info", t("messages.themeChanged"));
    tell(`Failed to save theme to settings.json: ${nativeText(failureText(failed))}`);
    log("error", "Failed to save theme to settings.json", failed);
  };
  const chooseLanguage = async (value: string) => {
    close();
    const failed = await s().setLanguage(value);
    if (failed === null) return log("info", t("messages.languageChanged"));
    tell(`Failed to save language to settings.json: ${nativeText(failureText(failed))}`);
    log("error", "Failed to save language to settings.json", failed);
  };
  const chooseCompaction = async (on: boolean) => {
    close();
    const failed = await s().setCompactionEnabled(on);
    if (failed === null) return log("info", on ? "Auto-compaction enabled" : "Auto-compaction disabled");
    tell(`Failed to save compaction setting: ${nativeText(failureText(failed))}`);
    log("error", "Failed to save compaction setting", failed);
  };

  // Connecting saves the settings with "enabled" ticked first; the page keeps
  // them only once saved, and a failure says why where the user looks.
  const connectFeishu = async () => {
    const config = s().feishuConfig;
    if (!config.appId || !config.appSecret) {
      setNotConfigured(true);
      return;
    }
    close();
    // The sender list goes with it: the stored one is what stays allowed.
    const outcome = await s().startFeishu({ ...config, enabled: true, allowedSenders: config.allowedSenders ?? [] });
    if (outcome.started) return log("info", t("feishu.connecting"));
    const why = nativeText(failureText(outcome.error));
    tell(outcome.saved ? t("feishu.savedNotConnected", { error: why }) : `${t("feishu.saveError")}: ${why}`);
  };

  // Stopping leaves the stored settings as they are.
  const disconnectFeishu = async () => {
    close();
    await s().stopFeishu();
    log("info", t("feishu.disconnectedStatus"));
  };

  const entries: Record<MenuName, () => ReactNode> = {
    file: () => <Entry icon={LogOut} label={t("fileMenu.exit")} danger onClick={() => void quit()} />,
    session: () => (
      <>
        <Entry icon={FileText} label={t("sessionMenu.new")} onClick={show(s().setShowNewSessionDialog)} />
        <Entry icon={List} label={t("sessionMenu.load")} onClick={show(s().setShowSessionSelector)} />
        <Entry icon={FolderOpen} label={t("sessionMenu.resume")} onClick={() => void resume()} />
        <Entry icon={GitBranch} label={t("sessionMenu.fork")} onClick={() => void fork()} />
        <Separator />
        <Entry icon={GitBranch} label={t("sessionMenu.tree")} onClick={show(s().setShowSessionTree)} />
        <Entry icon={Database} label={t("sessionMenu.compact")} onClick={() => void compact()} />
        <Entry icon={Download} label={t("sessionMenu.export")} onClick={() => void exportHtml()} />
        <Separator />
        <Entry icon={Info} label={t("sessionMenu.info")} onClick={show(s().setShowSessionInfo)} />
      </>
    ),
    skill: () => (
      <>
        <Entry icon={List} label={t("skillMenu.list")} onClick={() => (s().setRightPaneActiveTab("skills"), close())} />
        <Entry icon={Plus} label={t("skillMenu.new")} onClick={show(s().setShowNewSkillDialog)} />
      </>
    ),
    task: () => (
      <>
        <Entry icon={List} label={t("taskMenu.list")} onClick={() => (s().setRightPaneActiveTab("tasks"), close())} />
        <Entry icon={Plus} label={t("taskMenu.new")} onClick={show(s().setShowNewTaskDialog)} />
      </>
    ),
    settings: () => (
      <>
        <Entry icon={Cpu} label={t("settingsMenu.selectModel")} onClick={show(s().setShowModelSelector)} />
        <Entry icon={Plus} label={t("settingsMenu.newModel")} onClick={show(s().setShowNewModelDialog)} />
        <Separator />
        <Entry icon={Globe} label={t("settingsMenu.proxy")} onClick={show(s().setShowProxyDialog)} />
        <Separator />
        <Entry icon={MessageCircle} label={t("settingsMenu.feishu")} onClick={show(s().setShowFeishuDialog)} />
        <Separator />
        <Entry icon={Brain} label={t("settingsMenu.memory")} onClick={show(s().setShowMemoryDialog)} />
      </>
    ),
    mode: () => (
      <>
        <Entry icon={Eye} label={t("modeMenu.plan")} current={toolMode === "plan"} dimmed={toolMode !== "plan"} onClick={() => void switchMode("plan")} />
        <Entry icon={Hammer} label={t("modeMenu.build")} current={toolMode !== "plan"} dimmed={toolMode === "plan"} onClick={() => void switchMode("build")} />
        <Separator />
        <Entry icon={Moon} label={t("modeMenu.darkTheme")} current={theme === "dark"} dimmed={theme !== "dark"} onClick={() => void chooseTheme("dark")} />
        <Entry icon={Sun} label={t("modeMenu.lightTheme")} current={theme === "light"} dimmed={theme !== "light"} onClick={() => void chooseTheme("light")} />
        <Separator />
        <Entry icon={Globe} label={t("modeMenu.english")} current={language === "en"} dimmed={language !== "en"} onClick={() => void chooseLanguage("en")} />
        <Entry icon={Globe} label={t("modeMenu.chinese")} current={language === "zh"} dimmed={language !== "zh"} onClick={() => void chooseLanguage("zh")} />
        <Separator />
        <Entry icon={Database} label={t("modeMenu.compactAuto")} current={compaction} dimmed={!compaction} onClick={() => void chooseCompaction(true)} />
        <Entry icon={RotateCcw} label={t("modeMenu.compactManual")} current={!compaction} dimmed={compaction} onClick={() => void chooseCompaction(false)} />
        <Separator />
        <Entry icon={Wifi} label={t("modeMenu.feishuConnect")} current={feishuConnected} disabled={feishuConnected} onClick={() => void connectFeishu()} />
        <Entry icon={WifiOff} label={t("modeMenu.feishuDisconnect")} current={!feishuConnected} disabled={!feishuConnected} onClick={() => void disconnectFeishu()} />
      </>
    ),
    help: () => (
      <>
        <Entry icon={Keyboard} label={t("helpMenu.keyboard")} onClick={show(s().setShowHelp)} />
        <Entry icon={ScrollText} label={t("helpMenu.credits")} onClick={show(s().setShowCredits)} />
        <Entry icon={Info} label={t("helpMenu.about")} onClick={show(s().setShowHelp)} />
        {onShowLogs && (
          <>
            <Separator />
            <Entry icon={Bug} label={t("helpMenu.logs")} onClick={() => (onShowLogs(), close())} />
          </>
        )}
      </>
    ),
  };

  const win = getCurrentWindow();
  const ignore = () => undefined;
  return (
    <div
      className="menu-bar"
      data-testid="menu-bar"
      onMouseDown={(e) => {
        if (e.button === 0 && !(e.target as Element).closest("button, .menu-dropdown, .menu-modal-backdrop")) void win.startDragging().catch(ignore);
      }}
    >
      <div className="menu-mark">
        <span className="menu-logo">T</span>
        <span className="menu-product">Tarnel</span>
      </div>
      {MENUS.map((menu) => (
        <div key={menu} className="menu-button-or-dropdown">
          <button
            type="button"
            ref={(el) => {
              buttons.current[menu] = el;
            }}
            className={open === menu ? "menu-button open" : "menu-button"}
            data-testid={`menu-${menu}`}
            aria-haspopup="menu"
            aria-expanded={open === menu}
            onKeyDown={(e) => onButtonKey(menu, e)}
            onClick={(e) => {
              // Enter or Space on the button (a click with no pointer) opens the menu on its first entry.
              if (e.detail === 0 && open !== menu) focusOnOpen.current = "first";
              void toggle(menu);
            }}
          >
            {t(`menu.${menu}`)}
          </button>
          {open === menu && (
            <div
              ref={dropdown}
              className="menu-dropdown"
              data-testid="menu-dropdown"
              role="menu"
              aria-label={t(`menu.${menu}`)}
              onKeyDown={(e) => onMenuKey(menu, e)}
            >
              {entries[menu]()}
            </div>
          )}
        </div>
      ))}
      <div className="menu-spacer" />
      <span className="menu-identity" data-testid="menu-identity">
        {identity}
      </span>
      <button type="button" className="window-button" title={t("window.minimize")} onClick={() => void win.minimize().catch(ignore)}>
        <Minus size={14} aria-hidden />
      </button>
      <button type="button" className="window-button" title={t("window.maximize")} onClick={() => void win.toggleMaximize().catch(ignore)}>
        <Square size={12} aria-hidden />
      </button>
      <button type="button" className="window-button close" title={t("window.close")} onClick={() => void quit()}>
        <X size={14} aria-hidden />
      </button>
      {notConfigured && (
        <ModalOverlay className="menu-modal-backdrop" onCancel={() => setNotConfigured(false)}>
          <div className="menu-modal" data-testid="feishu-not-configured">
            <AlertCircle size={24} className="tone-warning" aria-hidden />
            <h3>{t("feishu.notConfigured")}</h3>
            <p>{t("feishu.pleaseConfigureFirst")}</p>
            <div className="menu-modal-buttons">
              <button type="button" onClick={() => setNotConfigured(false)}>
                {t("dialog.cancel")}
              </button>
              <button
                type="button"
                className="primary"
                onClick={() => {
                  setNotConfigured(false);
                  close();
                  s().setShowFeishuDialog(true);
                }}
              >
                <BookOpen size={14} aria-hidden /> {t("settingsMenu.feishu")}
              </button>
            </div>
          </div>
        </ModalOverlay>
      )}
    </div>
  );
}

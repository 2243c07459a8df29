// The help dialog (keyboard shortcuts, product and version) and the licences
// dialog (the open-source packages of this build).
import { useTranslation } from "react-i18next";
import { Keyboard, ScrollText } from "lucide-react";
import licences from "virtual:licences";
import { useAppStore } from "../store/appStore";
import { Header, Overlay } from "./SessionDialogs";
import "./dialogs.css";

export const PRODUCT_VERSION = "1.0.2";

const SHORTCUTS: [string, string][] = [
  ["Enter", "help.sendMessage"],
  ["Shift + Enter", "help.newLine"],
  ["Ctrl + C", "help.copyText"],
  ["Ctrl/Cmd + M", "help.modelSelector"],
  ["Tab", "help.toggleMode"],
  ["Ctrl + Tab / Ctrl + Shift + Tab", "help.leaveTerminal"],
  ["F1", "help.showHelp"],
  ["Esc", "help.closeDialogs"],
];

export function HelpDialog() {
  const { t } = useTranslation();
  const open = useAppStore((st) => st.showHelp);
  if (!open) return null;
  const close = () => useAppStore.getState().setShowHelp(false);
  return (
    <Overlay testId="help-dialog" onClose={close}>
      <div className="dialog-box help-dialog">
        <Header icon={<Keyboard size={18} aria-hidden />} title={t("help.title")} onClose={close} />
        <div className="dialog-body">
          <table className="shortcut-table">
            <tbody>
              {SHORTCUTS.map(([key, text]) => (
                <tr key={key}>
                  <td>
                    <kbd className="key-cap">{key}</kbd>
                  </td>
                  <td>{t(text)}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <hr />
          <h4>{t("help.about")}</h4>
          <p>{t("help.tagline")}</p>
          <p data-testid="help-version">
            {t("help.version")}: {PRODUCT_VERSION}
          </p>
        </div>
        <div className="dialog-footer">
          <button type="button" onClick={close}>
            {t("dialog.close")}
          </button>
        </div>
      </div>
    </Overlay>
  );
}

export function CreditsDialog() {
  const { t } = useTranslation();
  const open = useAppStore((st) => st.showCredits);
  if (!open) return null;
  const close = () => useAppStore.getState().setShowCredits(false);
  return (
    <Overlay testId="credits-dialog" onClose={close}>
      <div className="dialog-box credits-dialog">
        <Header icon={<ScrollText size={18} aria-hidden />} title={t("help.credits")} onClose={close} />
        <div className="dialog-body credits-body">
          <p>{t("help.creditsDescription")}</p>
          <ul className="credits-list">
            {licences.map((row) => (
              <li key={row.name} className="credits-row" data-testid="credits-row">
                <span className="credits-name">
                  {row.name}
                  {row.version && <span className="muted"> {row.version}</span>}
                </span>
                <span className="credits-licence">{row.licence}</span>
              </li>
            ))}
          </ul>
          <p className="muted credits-note">{t("help.creditsNote")}</p>
        </div>
        <div className="dialog-footer">
          <button type="button" onClick={close}>
            {t("dialog.close")}
          </button>
        </div>
      </div>
    </Overlay>
  );
}

// The Feishu bot bridge's settings: credentials, edition, the people allowed
// to talk to the agent, connect and disconnect, and the connection's status.
// A stored App Secret is only ever shown as the native side's mask; the page
// never keeps a typed secret (local storage holds the mask at most).
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Loader2, X } from "lucide-react";
import { invoke, listen } from "../native";
import { useAppStore } from "../store/appStore";
import { readStored } from "../store/layout";
import type { FeishuConfig } from "../store/types";
import { FEISHU_CONFIG_KEY, readableFeishuConfig, SECRET_MASK } from "../store/feishu";
import "./dialogs.css";
import { ModalOverlay } from "./modal";
import { nativeText } from "../texts/nativeText";
import { failureText } from "../chat/failure";
export { SECRET_MASK };

/** The native "feishu" channel record (secret masked). */
interface NativeChannel {
  enabled: boolean;
  app_id: string | null;
  app_secret: string | null;
  domain: string | null;
  allowed_senders?: string[] | null;
}

/** "a, b,,c " → ["a", "b", "c"]. */
export function splitSenders(text: string): string[] {
  return text
    .split(/[,，\s]+/)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

export function FeishuSettingsDialog() {
  const { t } = useTranslation();
  const open = useAppStore((s) => s.showFeishuDialog);
  const setOpen = useAppStore((s) => s.setShowFeishuDialog);
  const status = useAppStore((s) => s.feishuStatus);
  const [enabled, setEnabled] = useState(false);
  const [appId, setAppId] = useState("");
  const [appSecret, setAppSecret] = useState("");
  const [domain, setDomain] = useState("feishu");
  const [senders, setSenders] = useState("");
  const [saving, setSaving] = useState(false);
  // Why the last save fell short, shown in the dialog.
  const [error, setError] = useState<string | null>(null);
  // What the user changed since the dialog opened; the stored channel read
  // on opening may come later, and must not undo it.
  const edited = useRef(false);

  // The status is refreshed on every event, also while the dialog is closed.
  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let gone = false;
    void listen("feishu_status", () => void useAppStore.getState().refreshFeishuStatus()).then((fn) => {
      if (gone) fn();
      else unlisten = fn;
    });
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  const fill = (config: FeishuConfig) => {
    setEnabled(config.enabled);
    setAppId(config.appId);
    setAppSecret(config.appSecret);
    setDomain(config.domain || "feishu");
    setSenders((config.allowedSenders ?? []).join(", "));
  };

  useEffect(() => {
    if (!open) return;
    edited.current = false;
    setError(null);
    const s = useAppStore.getState();
    invoke<NativeChannel | null>("get_feishu_config").then(
      (channel) => {
        if (!channel || edited.current) return;
        const config: FeishuConfig = {
          enabled: channel.enabled,
          appId: channel.app_id ?? "",
          appSecret: channel.app_secret ?? "",
          domain: channel.domain || "feishu",
          allowedSenders: channel.allowed_senders ?? [],
        };
        fill(config);
        useAppStore.getState().setFeishuConfig(config);
      },
      () => undefined,
    );
    if (s.feishuConfig.appId === "") {
      const text = readStored(FEISHU_CONFIG_KEY);
      if (text) {
        try {
          const stored = JSON.parse(text) as FeishuConfig;
          const config = readableFeishuConfig(stored);
          fill(config);
          s.setFeishuConfig(config);
        } catch (e) {
          console.error("Failed to parse saved Feishu config:", e);
        }
      }
    }
    void s.refreshFeishuStatus();
    // Loaded afresh on every opening only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  if (!open) return null;
  const close = () => setOpen(false);

  // The dialog shows the values as saved only once settings.json took them:
  // a save that failed keeps the dialog open with the reason and changes
  // nothing else; one that was saved but could not connect says so.
  const save = async () => {
    const s = useAppStore.getState();
    setError(null);
    if (enabled && (appId.trim() === "" || appSecret.trim() === "")) {
      s.addLog("error", "App ID and App Secret are required when Feishu is enabled");
      setError(t("feishu.required"));
      return;
    }
    setSaving(true);
    try {
      const record: FeishuConfig = {
        enabled,
        appId: appId.trim(),
        appSecret: appSecret.trim(),
        domain,
        allowedSenders: splitSenders(senders),
      };
      const outcome = await s.startFeishu(record);
      const why = outcome.error === undefined ? "" : nativeText(failureText(outcome.error));
      if (!outcome.saved) {
        setError(`${t("feishu.saveError")}: ${why}`);
        return;
      }
      // Saved: the field keeps only the mask of what was typed.
      setAppSecret(useAppStore.getState().feishuConfig.appSecret);
      if (enabled) {
        if (!outcome.started) {
          setError(t("feishu.savedNotConnected", { error: why }));
          return;
        }
        s.addLog("info", `Feishu connection started (${domain})`);
      } else {
        // Saved unticked (the start answers that Feishu is not enabled): a
        // running connection ends too.
        await s.stopFeishu();
        s.addLog("info", "Feishu connection disabled");
      }
      close();
    } finally {
      setSaving(false);
    }
  };

  const disconnect = async () => {
    setSaving(true);
    try {
      await useAppStore.getState().stopFeishu();
      setEnabled(false);
      useAppStore.getState().addLog("info", "Feishu disconnected");
    } finally {
      setSaving(false);
    }
  };

  return (
    <ModalOverlay testId="feishu-dialog" onCancel={close}>
      <div className="dialog-box feishu-dialog">
        <div className="dialog-header">
          <h2>{t("feishu.title")}</h2>
          {status.connected && (
            <span className="badge green" data-testid="feishu-connected">
              {t("feishu.connected")}
            </span>
          )}
          <button type="button" className="icon-button" aria-label={t("dialog.close")} onClick={close}>
            <X size={18} aria-hidden />
          </button>
        </div>
        <div
          className="dialog-body dialog-form"
          onChangeCapture={() => {
            edited.current = true;
          }}
        >
          <label className="form-check">
            <input id="feishu-enabled" type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.target.checked)} />
            {t("feishu.enableFeishu")}
          </label>
          {enabled && (
            <>
              <label className="form-field">
                <span className="form-hint">{t("feishu.domain")}</span>
                <select id="feishu-domain" value={domain} onChange={(e) => setDomain(e.target.value)}>
                  <option value="feishu">{t("feishu.feishuCn")}</option>
                  <option value="lark">{t("feishu.larkIntl")}</option>
                </select>
              </label>
              <label className="form-field">
                <span className="form-hint">{t("feishu.appId")}</span>
                <input id="feishu-app-id" value={appId} placeholder="cli_xxxxxxxxxxxxxxxx" onChange={(e) => setAppId(e.target.value)} />
              </label>
              <label className="form-field">
                <span className="form-hint">{t("feishu.appSecret")}</span>
                <input
                  id="feishu-app-secret"
                  type="password"
                  autoComplete="off"
                  value={appSecret}
                  placeholder={t("feishu.appSecret")}
                  onFocus={() => appSecret === SECRET_MASK && setAppSecret("")}
                  onBlur={() => appSecret === "" && useAppStore.getState().feishuConfig.appSecret === SECRET_MASK && setAppSecret(SECRET_MASK)}
                  onChange={(e) => setAppSecret(e.target.value)}
                />
              </label>
              <label className="form-field">
                <span className="form-hint">{t("feishu.allowedSenders")}</span>
                <input id="feishu-allowed-senders" value={senders} placeholder="ou_xxxxxxxx, ou_yyyyyyyy" onChange={(e) => setSenders(e.target.value)} />
                <span className="form-hint">{t("feishu.allowedSendersHint")}</span>
              </label>
              {status.botName && (
                <div>
                  <span className="muted">{t("feishu.botLabel")}</span> <span data-testid="feishu-bot-name">{status.botName}</span>
                </div>
              )}
            </>
          )}
          {error !== null && (
            <div className="form-error" role="alert" data-testid="feishu-save-error">
              {error}
            </div>
          )}
          {status.error && (
            <div className="feishu-error" data-testid="feishu-error">
              {nativeText(status.error)}
            </div>
          )}
          <p className="form-hint">{t("feishu.instructions")}</p>
        </div>
        <div className="dialog-footer">
          <button type="button" className="danger" disabled={saving || !status.connected} onClick={() => void disconnect()}>
            {t("feishu.disconnect")}
          </button>
          <button type="button" onClick={close}>
            {t("feishu.cancel")}
          </button>
          <button type="button" className="primary" data-testid="feishu-save" disabled={saving} onClick={() => void save()}>
            {saving && <Loader2 size={14} className="spin" aria-hidden />}
            {saving ? t("feishu.saving") : t("feishu.save")}
          </button>
        </div>
      </div>
    </ModalOverlay>
  );
}

// Sets or clears the proxy of the embedded browser. The native side never
// sends a stored password back, so the password field starts empty and a save
// with it empty keeps the stored one.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Globe, X } from "lucide-react";
import { invoke } from "../native";
import { changedSinceOpened, useAppStore } from "../store/appStore";
import { failureText } from "../chat/failure";
import { nativeText } from "../texts/nativeText";
import "./dialogs.css";
import { ModalOverlay } from "./modal";

export interface ProxyRecord {
  enabled: boolean;
  type: string;
  host: string;
  port: number;
  username?: string | null;
  password?: string | null;
}

export const DEFAULT_PORT = "1080";

/** What the native side holds once the proxy is cleared, as `get_browser_proxy` reads it. */
export const CLEARED_PROXY: ProxyRecord = { enabled: false, type: "", host: "", port: 0, username: null, password: null };

/** The record sent to `set_browser_proxy`: host trimmed, port read as a whole number (1080 otherwise). */
export function proxyRecord(f: { enabled: boolean; type: string; host: string; port: string; username: string; password: string }): ProxyRecord {
  const port = /^\s*\d+\s*$/.test(f.port) ? parseInt(f.port, 10) : Number(DEFAULT_PORT);
  const record: ProxyRecord = { enabled: f.enabled, type: f.type, host: f.host.trim(), port };
  if (f.username !== "") record.username = f.username;
  if (f.password !== "") record.password = f.password;
  return record;
}

export function ProxyDialog() {
  const { t } = useTranslation();
  const open = useAppStore((s) => s.showProxyDialog);
  const setOpen = useAppStore((s) => s.setShowProxyDialog);
  const config = useAppStore((s) => s.proxyConfig) as ProxyRecord | null;
  const setConfig = useAppStore((s) => s.setProxyConfig);
  const addLog = useAppStore((s) => s.addLog);
  const [enabled, setEnabled] = useState(false);
  const [type, setType] = useState("http");
  const [host, setHost] = useState("");
  const [port, setPort] = useState(DEFAULT_PORT);
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [saving, setSaving] = useState(false);
  // Why the last save or clear failed, shown in the dialog with the values kept.
  const [error, setError] = useState<string | null>(null);
  // A save refused because another window saved the proxy since this form was read.
  const [stale, setStale] = useState(false);

  useEffect(() => {
    if (open) {
      setError(null);
      setStale(false);
    }
  }, [open]);

  useEffect(() => {
    if (!open || !config) return;
    setEnabled(Boolean(config.enabled));
    setType(config.type || "http");
    setHost(config.host ?? "");
    setPort(config.port ? String(config.port) : DEFAULT_PORT);
    setUsername(config.username ?? "");
    setPassword(config.password ?? "");
  }, [open, config]);

  if (!open) return null;
  const close = () => setOpen(false);

  const save = async () => {
    if (enabled && host.trim() === "") {
      addLog("error", t("proxy.hostRequired"));
      setError(t("proxy.hostRequired"));
      setStale(false);
      return;
    }
    setSaving(true);
    setError(null);
    setStale(false);
    try {
      const record = proxyRecord({ enabled, type, host, port, username, password });
      // The proxy as this form read it: a save over what another window saved since is refused.
      await invoke("set_browser_proxy", config ? { config: record, expected: config } : { config: record });
      // The password stays on the native side only.
      setConfig({ ...record, password: null });
      addLog("info", `${t("proxy.saved")}: ${type}://${host}:${port}`);
      if (enabled) addLog("info", t("proxy.restartBrowser"));
      close();
    } catch (e) {
      addLog("error", t("proxy.saveError"), e);
      setError(`${t("proxy.saveError")}: ${nativeText(failureText(e))}`);
      setStale(changedSinceOpened(e));
    } finally {
      setSaving(false);
    }
  };

  // The proxy as the settings hold it now, in place of the form's values.
  const reload = async () => {
    try {
      const fresh = await invoke<ProxyRecord | null>("get_browser_proxy");
      setStale(false);
      setError(null);
      setPassword("");
      setConfig(fresh ?? CLEARED_PROXY);
    } catch (e) {
      setError(`${t("proxy.saveError")}: ${nativeText(failureText(e))}`);
    }
  };

  const clear = async () => {
    setSaving(true);
    setError(null);
    try {
      await invoke("clear_browser_proxy", {});
      // What the settings hold now, so that a later save from this window is checked against it.
      setConfig(CLEARED_PROXY);
      setEnabled(false);
      setHost("");
      setUsername("");
      setPassword("");
      setPort(DEFAULT_PORT);
      addLog("info", t("proxy.cleared"));
    } catch (e) {
      addLog("error", t("proxy.clearError"), e);
      setError(`${t("proxy.clearError")}: ${nativeText(failureText(e))}`);
    } finally {
      setSaving(false);
    }
  };

  return (
    <ModalOverlay testId="proxy-dialog" onCancel={close}>
      <div className="dialog-box proxy-dialog">
        <div className="dialog-header">
          <Globe size={18} className="tone-accent" aria-hidden />
          <h2>{t("proxy.title")}</h2>
          <button type="button" className="icon-button" aria-label={t("dialog.close")} onClick={close}>
            <X size={18} aria-hidden />
          </button>
        </div>
        <div className="dialog-body">
          <label className="form-check">
            <input id="proxy-enabled" type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.target.checked)} />
            {t("proxy.enable")}
          </label>
          {enabled && (
            <>
              <label className="form-field">
                {t("proxy.type")}
                <select data-testid="proxy-type" value={type} onChange={(e) => setType(e.target.value)}>
                  <option value="http">HTTP</option>
                  <option value="https">HTTPS</option>
                  <option value="socks5">SOCKS5</option>
                </select>
              </label>
              <div className="form-row">
                <label className="form-field" style={{ flex: 2 }}>
                  {t("proxy.host")}
                  <input data-testid="proxy-host" value={host} placeholder="127.0.0.1" onChange={(e) => setHost(e.target.value)} />
                </label>
                <label className="form-field">
                  {t("proxy.port")}
                  <input data-testid="proxy-port" type="number" value={port} placeholder="1080" onChange={(e) => setPort(e.target.value)} />
                </label>
              </div>
              <label className="form-field">
                {t("proxy.usernameOptional")}
                <input
                  data-testid="proxy-username"
                  value={username}
                  placeholder={t("proxy.usernamePlaceholder")}
                  onChange={(e) => setUsername(e.target.value)}
                />
              </label>
              <label className="form-field">
                {t("proxy.passwordOptional")}
                <input
                  data-testid="proxy-password"
                  type="password"
                  value={password}
                  placeholder={t("proxy.passwordPlaceholder")}
                  onChange={(e) => setPassword(e.target.value)}
                />
              </label>
            </>
          )}
        </div>
        {error !== null && (
          <div className="form-error" role="alert" data-testid="proxy-error">
            {error}
            {stale && (
              <button type="button" className="link-button" data-testid="proxy-reload" onClick={() => void reload()}>
                {t("proxy.reload")}
              </button>
            )}
          </div>
        )}
        <div className="dialog-footer">
          <button type="button" className="danger" data-testid="proxy-clear" disabled={saving} onClick={() => void clear()} style={{ marginRight: "auto" }}>
            {t("proxy.clear")}
          </button>
          <button type="button" onClick={close}>
            {t("dialog.cancel")}
          </button>
          <button type="button" className="primary" data-testid="proxy-save" disabled={saving} onClick={() => void save()}>
            {saving ? t("proxy.saving") : t("dialog.save")}
          </button>
        </div>
      </div>
    </ModalOverlay>
  );
}

// The page's own log along the bottom of the window.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { AlertCircle, AlertTriangle, Bug, ChevronDown, ChevronRight, Info, Trash2, X, type LucideIcon } from "lucide-react";
import { useAppStore } from "../store/appStore";
import "./dialogs.css";

const LEVELS: Record<string, { icon: LucideIcon; tone: string }> = {
  debug: { icon: Bug, tone: "muted" },
  info: { icon: Info, tone: "info" },
  warn: { icon: AlertTriangle, tone: "warning" },
  error: { icon: AlertCircle, tone: "error" },
};

export function LogPanel({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const logs = useAppStore((s) => s.logs);
  const clearLogs = useAppStore((s) => s.clearLogs);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  if (!open) return null;
  const toggle = (id: string) =>
    setExpanded((old) => {
      const next = new Set(old);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  return (
    <div className="log-panel" data-testid="log-panel">
      <div className="log-header">
        <Bug size={14} className="tone-accent" aria-hidden />
        <span className="log-title">{t("logPanel.title")}</span>
        <span className="muted small" data-testid="log-count">
          ({logs.length} {t("logPanel.entries")})
        </span>
        <span className="grow" />
        <button
          type="button"
          className="icon-button"
          title={t("logPanel.clear")}
          onClick={() => {
            clearLogs();
            setExpanded(new Set());
          }}
        >
          <Trash2 size={14} aria-hidden />
        </button>
        <button type="button" className="icon-button" aria-label={t("dialog.close")} onClick={onClose}>
          <X size={14} aria-hidden />
        </button>
      </div>
      <div className="log-body">
        {logs.length === 0 && <div className="log-empty">{t("logPanel.noLogs")}</div>}
        {logs.map((entry) => {
          const level = LEVELS[entry.level] ?? LEVELS.debug;
          const hasData = entry.data !== undefined && entry.data !== null;
          const open = expanded.has(entry.id);
          const Chevron = open ? ChevronDown : ChevronRight;
          return (
            <div key={entry.id} className="log-item" data-testid="log-item">
              <div className="log-line" onClick={() => hasData && toggle(entry.id)}>
                {hasData ? <Chevron size={12} aria-hidden /> : <span className="log-gap" />}
                <level.icon size={12} className={`tone-${level.tone}`} aria-hidden />
                <span className="muted">{entry.timestamp.toLocaleTimeString()}</span>
                <span className={`log-message tone-${level.tone}`}>{entry.message}</span>
                {/* A reason given as text reads on the line itself, not only unfolded. */}
                {typeof entry.data === "string" && entry.data !== "" && (
                  <span className="log-detail muted" data-testid="log-detail" title={entry.data}>
                    {entry.data}
                  </span>
                )}
              </div>
              {hasData && open && <pre className="log-data">{JSON.stringify(entry.data, null, 2)}</pre>}
            </div>
          );
        })}
      </div>
    </div>
  );
}

// The page's own log along the bottom of the window. Its lines carry names
// and texts from everywhere (files, pages, the model, the native side's
// errors), shown with their direction controls as marks.
import { useState, type Dispatch, type SetStateAction } from "react";
import { useTranslation } from "react-i18next";
import { AlertCircle, AlertTriangle, Bug, ChevronDown, ChevronRight, Info, Trash2, X, type LucideIcon } from "lucide-react";
import { useAppStore } from "../store/appStore";
import { useModal } from "./modal";
import { failureText } from "../chat/failure";
import { showBidiControls } from "../format/text";
import type { LogEntry } from "../store/types";
import "./dialogs.css";

const LEVELS: Record<string, { icon: LucideIcon; tone: string }> = {
  debug: { icon: Bug, tone: "muted" },
  info: { icon: Info, tone: "info" },
  warn: { icon: AlertTriangle, tone: "warning" },
  error: { icon: AlertCircle, tone: "error" },
};

// An error's text, shown on its line so that the reason is read without unfolding.
function reasonOf(entry: LogEntry): string | null {
  if (entry.level !== "error" && entry.level !== "warn") return null;
  const data = entry.data;
  if (typeof data === "string" && data !== "") return failureText(data);
  if (data instanceof Error) return failureText(data.message);
  return null;
}

export function LogPanel({ open, onClose }: { open: boolean; onClose: () => void }) {
  // Which entries are unfolded survives closing the panel.
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  return open ? <OpenLogPanel onClose={onClose} expanded={expanded} setExpanded={setExpanded} /> : null;
}

// A panel beside the work, not a modal: it takes the focus on its list (which
// the arrow keys then scroll), Escape closes it, Tab is not held in it.
function OpenLogPanel({
  onClose,
  expanded,
  setExpanded,
}: {
  onClose: () => void;
  expanded: Set<string>;
  setExpanded: Dispatch<SetStateAction<Set<string>>>;
}) {
  const { t } = useTranslation();
  const root = useModal<HTMLDivElement>(onClose, { trap: false, autoFocus: true });
  const logs = useAppStore((s) => s.logs);
  const clearLogs = useAppStore((s) => s.clearLogs);
  const toggle = (id: string) =>
    setExpanded((old) => {
      const next = new Set(old);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  return (
    <div ref={root} className="log-panel" data-testid="log-panel">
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
      <div className="log-body" tabIndex={0} data-autofocus aria-label={t("logPanel.title")}>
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
                <span className={`log-message tone-${level.tone}`}>{showBidiControls(entry.message)}</span>
                {reasonOf(entry) && (
                  <span className="log-reason muted" data-testid="log-reason" title={showBidiControls(String(entry.data))}>
                    {showBidiControls(reasonOf(entry) ?? "")}
                  </span>
                )}
              </div>
              {hasData && open && <pre className="log-data">{showBidiControls(JSON.stringify(entry.data, null, 2) ?? String(entry.data))}</pre>}
            </div>
          );
        })}
      </div>
    </div>
  );
}
